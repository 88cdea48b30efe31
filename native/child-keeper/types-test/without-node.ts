// A host without the Node.js types: the declarations compile all the same,
// and a read gives the Uint8Array that a Buffer is. Nothing here runs.
import { channelRead, codes, isChildKeeperError, rollback, spawnChannel } from '../index.js';

export async function host(): Promise<number> {
  const child = spawnChannel('/bin/true', ['true'], [], null);
  const chunk: Uint8Array | null = channelRead(child.handle, 16);
  try {
    await rollback(child.handle);
  } catch (error) {
    if (isChildKeeperError(error) && error.code === codes.ERR_OWNED_CHILD_ARGUMENT) return error.argument.length;
  }
  return chunk === null ? 0 : chunk.length;
}
