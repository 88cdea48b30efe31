// A typed host using child-keeper: it compiles under --strict, and when run
// it checks what the addon answers and leaves no child behind.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

import * as keeper from '../index.js';
import type {
  ChannelHandle,
  ChildHandle,
  ChildKeeperError,
  ChildKeeperErrorCode,
  ChannelReadable,
  ExitOutcome,
  ObserveExited,
  ObserveResult,
  PeerResult,
  SpawnResult,
} from '../index.js';

// What an action throws, or null when it does not throw.
function thrownBy(action: () => unknown): ChildKeeperError | null {
  try {
    action();
    return null;
  } catch (error) {
    if (!keeper.isChildKeeperError(error)) throw error;
    return error;
  }
}

function codeOf(action: () => unknown): ChildKeeperErrorCode | null {
  return thrownBy(action)?.code ?? null;
}

// A line for a log, with what the error tells beyond its code.
function explain(error: ChildKeeperError): string {
  switch (error.code) {
    case 'ERR_OWNED_CHILD_ARGUMENT':
      return `${error.argument}: ${error.reason}`;
    case 'ERR_OWNED_CHILD_SPAWN':
      return `${error.syscall ?? 'start'} ${error.path ?? ''} ${error.errno ?? ''}`.trim();
    case 'ERR_OWNED_CHILD_LOAD':
      return `${error.path}: ${String(error.cause)}`;
    default:
      return error.message;
  }
}

// A line for a log; the switch is exhaustive, or this does not compile.
function describe(result: ObserveResult): string {
  switch (result.state) {
    case 'running':
      return 'running';
    case 'lost':
      return 'lost';
    case 'exited':
      if (result.code !== null) return `exited with status ${result.code}`;
      if (result.signal !== null) return `killed by signal ${result.signal}`;
      return 'ended';
    default: {
      const unexpected: never = result;
      return unexpected;
    }
  }
}

// Waits, a bounded number of times, for the child to end.
async function ended(handle: ChildHandle): Promise<ObserveExited> {
  for (let i = 0; i < 1000; i++) {
    const result = keeper.observe(handle);
    if (result.state === 'exited') return result;
    assert.equal(result.state, 'running', describe(result));
    await sleep(10);
  }
  throw new Error('the child never ended');
}

// Reads until `count` bytes came or the stream ended.
async function readAtLeast(handle: ChannelHandle, count: number): Promise<Buffer> {
  const chunks: Buffer[] = [];
  let total = 0;
  for (let i = 0; i < 1000 && total < count; i++) {
    const chunk = keeper.channelRead(handle, 65536);
    if (chunk === null) break;
    if (chunk.length === 0) {
      await sleep(10);
      continue;
    }
    chunks.push(chunk);
    total += chunk.length;
  }
  return Buffer.concat(chunks);
}

async function exitStatus(): Promise<void> {
  const child: SpawnResult = keeper.spawn('/bin/sh', ['sh', '-c', 'exit 3'], [], null);
  assert.ok(child.pid >= 2);
  const result = await ended(child.handle);
  assert.equal(describe(result), 'exited with status 3');
  assert.equal(keeper.members(child.handle), 0);
  assert.equal(codeOf(() => keeper.commit(child.handle)), 'ERR_OWNED_CHILD_EXITED');
  assert.equal(keeper.release(child.handle), true);
  assert.equal(codeOf(() => keeper.observe(child.handle)), 'ERR_OWNED_CHILD_HANDLE');
}

async function stopAndRelease(): Promise<void> {
  const child = keeper.spawn('/bin/sleep', ['sleep', '100'], ['LC_ALL=C'], null);
  const stopped: true = keeper.stopGroup(child.handle);
  assert.equal(stopped, true);
  assert.equal(describe(await ended(child.handle)), 'killed by signal 9');
  assert.equal(keeper.release(child.handle), true);
}

async function channel(): Promise<void> {
  // Greets over descriptor 3, then answers the first line it is sent.
  const script = 'printf hello >&3; read line <&3; printf "got %s" "$line" >&3';
  const child = keeper.spawnChannel('/bin/sh', ['sh', '-c', script], [], null);
  try {
    const first: PeerResult = keeper.channelPeer(child.handle);
    assert.deepEqual(first, { state: 'refused', reason: 'no_frame' });
    assert.equal((await readAtLeast(child.handle, 5)).toString(), 'hello');

    const peer = keeper.channelPeer(child.handle);
    if (peer.state !== 'peer') throw new Error(`peer refused: ${peer.reason}`);
    assert.equal(peer.pid, child.pid);
    assert.ok(Buffer.isBuffer(peer.token) && peer.token.length > 0);

    const line = Buffer.from('ping\n');
    assert.equal(keeper.channelWrite(child.handle, line), line.length);
    assert.equal((await readAtLeast(child.handle, 8)).toString(), 'got ping');
    assert.equal(keeper.channelClose(child.handle), true);
    assert.equal(codeOf(() => keeper.channelRead(child.handle, 1)), 'ERR_OWNED_CHILD_CHANNEL');
  } finally {
    assert.equal(keeper.rollbackSync(child.handle), true);
  }
}

async function halfClose(): Promise<void> {
  // Answers once its input has ended.
  const child = keeper.spawnChannel('/bin/sh', ['sh', '-c', 'wc -c <&3 >&3'], [], null);
  try {
    assert.equal(keeper.channelWrite(child.handle, Buffer.from('four')), 4);
    assert.equal(keeper.channelEnd(child.handle), true);
    assert.equal((await readAtLeast(child.handle, 2)).toString().trim(), '4');
  } finally {
    assert.equal(keeper.rollbackSync(child.handle), true);
  }
}

async function rollback(): Promise<void> {
  const child = keeper.spawn('/bin/true', ['true'], [], 'ignored input');
  assert.equal(keeper.rollbackSync(child.handle), true);
  assert.equal(codeOf(() => keeper.release(child.handle)), 'ERR_OWNED_CHILD_HANDLE');
  const later = keeper.spawn('/bin/sleep', ['sleep', '100'], [], null);
  const rolledBack: boolean = await keeper.rollback(later.handle);
  assert.equal(rolledBack, true);
  await assert.rejects(keeper.rollback(later.handle), (error: unknown) => keeper.isChildKeeperError(error));
  assert.equal(keeper.rollbackUndelivered(), true);
}

async function waits(): Promise<void> {
  const child = keeper.spawnChannel('/bin/sh', ['sh', '-c', 'echo up >&3; exit 3'], [], null);
  const stream: ChannelReadable = keeper.channelReadable(child.handle, { highWaterMark: 1024 });
  let text = '';
  for await (const chunk of stream) text += chunk.toString('utf8');
  assert.equal(text, 'up\n');
  const end: ExitOutcome = await keeper.exited(child.handle);
  const status: number | null = end.status;
  assert.equal(status, 3);
  assert.equal(end.signal, null);
  assert.equal(keeper.release(child.handle), true);
  const reason = new Error('given up');
  await assert.rejects(keeper.exited(child.handle, { signal: AbortSignal.abort(reason) }), (error: unknown) => {
    return error instanceof Error && error.name === 'AbortError' && error.cause === reason;
  });
  const sleeper = keeper.spawn('/bin/sleep', ['sleep', '100'], [], null);
  const killed = keeper.exited(sleeper.handle);
  assert.equal(keeper.rollbackSync(sleeper.handle), true);
  const { signal } = await killed;
  if (signal !== null) {
    const name: `SIG${string}` = signal;
    assert.equal(name, 'SIGKILL');
  }
}

function details(): void {
  const refused = thrownBy(() => keeper.spawn('bin/true', ['true'], [], null));
  assert.equal(refused && explain(refused), 'file: not absolute');
  const missing = thrownBy(() => keeper.spawn('/nonexistent', ['x'], [], null));
  assert.equal(missing && explain(missing), 'posix_spawn /nonexistent -2');
  assert.equal(keeper.codes.ERR_OWNED_CHILD_LOST, 'ERR_OWNED_CHILD_LOST');
}

async function main(): Promise<void> {
  assert.equal(typeof keeper.version, 'string');
  await exitStatus();
  await stopAndRelease();
  await channel();
  await halfClose();
  await rollback();
  await waits();
  details();
  console.log(`child-keeper ${keeper.version}: typed usage ran`);
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});
