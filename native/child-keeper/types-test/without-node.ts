// A host without the Node.js types: the declarations compile all the same,
// and a read gives the Uint8Array that a Buffer is. Nothing here runs.
import { channelRead, channelReadable, codes, exited, isChildKeeperError, rollback, spawnChannel } from '../index.js';

export async function host(): Promise<number> {
  const child = spawnChannel('/bin/true', ['true'], [], null);
  const chunk: Uint8Array | null = channelRead(child.handle, 16);
  for await (const bytes of channelReadable(child.handle)) {
    const copy: Uint8Array = bytes;
    void copy;
  }
  const { status } = await exited(child.handle);
  try {
    await rollback(child.handle);
  } catch (error) {
    if (isChildKeeperError(error) && error.code === codes.ERR_OWNED_CHILD_ARGUMENT) return error.argument.length;
  }
  return chunk === null ? (status ?? 0) : chunk.length;
}
