// Compiled only: the installed declarations are in force, not an untyped module.
import { startBroker } from 'tavrin-file-broker-client';
import type { FileBroker, WriteResult } from 'tavrin-file-broker-client';

export async function use(root: string): Promise<WriteResult> {
  const broker: FileBroker = await startBroker(root);
  // @ts-expect-error contents are bytes
  await broker.create('a', 'text');
  return broker.create('a', Buffer.from('text'));
}
