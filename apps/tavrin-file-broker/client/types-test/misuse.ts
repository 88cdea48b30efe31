// Wrong uses that the declarations must refuse: every statement below its
// marker fails to compile with the code named there. Nothing here runs.
import { FileBroker, startBroker } from '../index.js';
import type { BrokerError, WriteResult } from '../index.js';

declare const broker: FileBroker;
declare const result: WriteResult;
declare const error: BrokerError;

export async function misuse(): Promise<void> {
  // @ts-expect-error TS2345 the root is a string
  await startBroker(Buffer.from('/srv'));
  // @ts-expect-error TS2322 there are two modes, named
  await startBroker('/srv', { mode: 'readonly' });
  // @ts-expect-error TS2322 the bound is a number
  await startBroker('/srv', { bound: '1024' });
  // @ts-expect-error TS2673 brokers come from startBroker
  new FileBroker();
  // @ts-expect-error TS2345 a path is text or bytes
  await broker.read(42);
  // @ts-expect-error TS2345 contents are bytes, not text
  await broker.replace('a', 'old', 'new');
  // @ts-expect-error TS2554 a create has no expected content
  await broker.create('a', Buffer.alloc(0), Buffer.alloc(0));
  // @ts-expect-error TS2554 a delete needs the expected content
  await broker.delete('a');
  // @ts-expect-error TS2540 the request count is the broker's
  broker.remaining = 8192;
  // @ts-expect-error TS2339 only a refused write has current content
  void result.current;
  // @ts-expect-error TS2367 a write has no other refusal than a change
  if (!result.ok && result.reason === 'locked') return;
  // @ts-expect-error TS2367 codes are the client's own
  if (error.code === 'ENOENT') return;
  // @ts-expect-error TS18047 a changed file may be gone
  if (!result.ok) void result.current.length;
  // @ts-expect-error TS2322 the bounds of the end are numbers
  await startBroker('/srv', { killAfterMs: '100' });
  // @ts-expect-error TS2339 unref is the handle's, not the promise's
  startBroker('/srv').unref();
  // @ts-expect-error TS2339 chunks are read through readAsset
  broker.readChunk('a', 0);
  // @ts-expect-error TS2322 an asset offset is a number
  broker.readAsset('a', { offset: 1n });
}
