// Wrong uses that the declarations must refuse. Every statement below its
// marker must fail to compile with the code named there; run.mjs holds
// each to its code, and tsc itself fails on a marker that has no error.
// Nothing here runs.
import * as keeper from '../index.js';
import type {
  ChannelHandle,
  ChildHandle,
  ChildKeeperError,
  ChildKeeperErrorCode,
  PeerRefusalReason,
  SpawnResult,
} from '../index.js';

// @ts-expect-error TS2459 the brand is not exported, so no handle can be forged
import { handleBrand } from '../index.js';

declare const child: SpawnResult<ChildHandle>;
declare const piped: SpawnResult<ChannelHandle>;

export function handles(): void {
  // @ts-expect-error TS2353 a plain object is no handle
  keeper.observe({ serial: 1 });
  // @ts-expect-error TS2345 nor is a number
  keeper.observe(42);
  // @ts-expect-error TS2345 nor null
  keeper.observe(null);
  // @ts-expect-error TS2345 the spawn result is not its handle
  keeper.observe(child);
  // @ts-expect-error TS2741 an empty object cannot stand for a handle
  const forged: ChildHandle = {};
  // @ts-expect-error TS2345 a child started without a channel has none to read
  keeper.channelRead(child.handle, 16);
  // @ts-expect-error TS2345 nor to write
  keeper.channelWrite(child.handle, new Uint8Array(1));
  // @ts-expect-error TS2345 nor a peer to verify
  keeper.channelPeer(child.handle);
  // @ts-expect-error TS2540 the result is read-only
  child.pid = 1;
  void forged;
}

export function argumentCounts(): void {
  // @ts-expect-error TS2554 observe takes exactly the handle
  keeper.observe();
  // @ts-expect-error TS2554 and no second argument
  keeper.observe(child.handle, 1);
  // @ts-expect-error TS2554 input must be given, as null when there is none
  keeper.spawn('/bin/true', ['true'], []);
  // @ts-expect-error TS2554 a spawn takes four arguments, no more
  keeper.spawnChannel('/bin/true', ['true'], [], null, {});
  // @ts-expect-error TS2554 channelRead needs maxBytes
  keeper.channelRead(piped.handle);
  // @ts-expect-error TS2554 rollbackUndelivered takes nothing
  keeper.rollbackUndelivered(child.handle);
}

export function argumentTypes(): void {
  // @ts-expect-error TS2345 undefined is not null
  keeper.spawn('/bin/true', ['true'], [], undefined);
  // @ts-expect-error TS2345 argv holds at least its element 0
  keeper.spawn('/bin/true', [], [], null);
  // @ts-expect-error TS2345 argv is an array, not a command line
  keeper.spawn('/bin/true', 'true', [], null);
  // @ts-expect-error TS2322 environment entries are strings
  keeper.spawn('/bin/true', ['true'], [1], null);
  // @ts-expect-error TS2353 the environment is a list, not an object
  keeper.spawnChannel('/bin/true', ['true'], { PATH: '/bin' }, null);
  // @ts-expect-error TS2345 maxBytes is a number
  keeper.channelRead(piped.handle, '16');
  // @ts-expect-error TS2345 a chunk is bytes, not text
  keeper.channelWrite(piped.handle, 'text');
  // @ts-expect-error TS2345 of single bytes
  keeper.channelWrite(piped.handle, new Uint16Array(1));
  // @ts-expect-error TS2345 in a Uint8Array, not a view
  keeper.channelWrite(piped.handle, new DataView(new ArrayBuffer(1)));
}

export function results(): void {
  const observed = keeper.observe(child.handle);
  // @ts-expect-error TS2339 only an ended child has a code
  void observed.code;
  // @ts-expect-error TS2367 there is no such state
  void (observed.state === 'stopped');
  if (observed.state === 'exited') {
    // @ts-expect-error TS2322 a killed child has no code
    const status: number = observed.code;
    void status;
  }
  const peer = keeper.channelPeer(piped.handle);
  // @ts-expect-error TS2339 only a verified peer has a token
  void peer.token;
  // @ts-expect-error TS2339 only a refusal has a reason
  void peer.reason.length;
  // @ts-expect-error TS2531 the end of the stream is null
  void keeper.channelRead(piped.handle, 16).length;
  // @ts-expect-error TS2322 release may answer false
  const released: true = keeper.release(child.handle);
  // @ts-expect-error TS2322 members is a count
  const many: boolean = keeper.members(child.handle);
  // @ts-expect-error TS2322 stopGroup answers true or throws
  const stopped: false = keeper.stopGroup(child.handle);
  void [released, many, stopped];
}

export function errors(): void {
  // @ts-expect-error TS2820 no such code
  const code: ChildKeeperErrorCode = 'ERR_OWNED_CHILD_GONE';
  // @ts-expect-error TS2820 no such reason
  const reason: PeerRefusalReason = 'not-running';
  // @ts-expect-error TS2322 an error of the addon has its code
  const error: ChildKeeperError = new Error('Owned child call is invalid.');
  void [code, reason, error];
}

export function detail(error: ChildKeeperError): void {
  // @ts-expect-error TS2339 only an argument error names the argument
  void error.argument;
  if (error.code === 'ERR_OWNED_CHILD_SPAWN') {
    // @ts-expect-error TS2322 a start may fail without a system call to name
    const errno: number = error.errno;
    void errno;
  }
  // @ts-expect-error TS2540 the codes are fixed
  keeper.codes.ERR_OWNED_CHILD_LOST = 'ERR_OWNED_CHILD_GONE';
}

export async function asynchronous(): Promise<void> {
  // @ts-expect-error TS2322 rollback gives a promise, not the answer
  const done: boolean = keeper.rollback(child.handle);
  // @ts-expect-error TS2345 a child started without a channel has none to end
  keeper.channelEnd(child.handle);
  // @ts-expect-error TS2322 the promise may give false
  const surely: true = await keeper.rollback(piped.handle);
  void [done, surely];
}

export async function waits(): Promise<void> {
  // @ts-expect-error TS2339 exited gives a promise of the outcome
  void keeper.exited(child.handle).status;
  // @ts-expect-error TS2345 a child started without a channel has no stream
  keeper.channelReadable(child.handle);
  // @ts-expect-error TS2322 a signal is an AbortSignal
  void keeper.exited(piped.handle, { signal: 'now' });
  const end = await keeper.exited(piped.handle);
  // @ts-expect-error TS2322 the status is null for a killed child
  const status: number = end.status;
  // @ts-expect-error TS2322 a signal is given by its name
  const signal: number | null = end.signal;
  void [status, signal];
}

export function exportsAreFixed(): void {
  // @ts-expect-error TS2540 the version is read-only
  keeper.version = '2.0.0';
  // @ts-expect-error TS2540 so are the methods
  keeper.spawn = keeper.spawnChannel;
}
