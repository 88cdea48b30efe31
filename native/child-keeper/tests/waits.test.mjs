// exited() and channelReadable(): woken by the child's pidfd and by the
// channel's socket on the addon's own waiting thread, never by a timer; how
// they end on release, rollback and teardown; their AbortSignal.
import assert from 'node:assert/strict';
import { createHook } from 'node:async_hooks';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { Worker } from 'node:worker_threads';

import { addonPath, cleanup, eventually, fixture, isAlive, keeper, sh, sleep, tempDir, testAddon } from './helpers.mjs';

// The package's loader, on the binary under test: it adds exited and
// channelReadable to the same module object.
process.env.CHILD_KEEPER_NODE = addonPath;
const packageIndex = new URL('../index.js', import.meta.url).pathname;
const { exited, channelReadable } = createRequire(import.meta.url)(packageIndex);

// The addon's waiting thread, by its name, and how often it has woken.
function waitingThread() {
  const tids = fs.readdirSync('/proc/self/task');
  return tids.find((tid) => fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim() === 'child-keeper');
}
function wakeups(tid) {
  const status = fs.readFileSync(`/proc/self/task/${tid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return field('voluntary_ctxt_switches') + field('nonvoluntary_ctxt_switches');
}

// How many callbacks of each type of resource made meanwhile the event loop
// ran while the promise that `start` gives was pending.
async function callbacksWhile(start) {
  const types = new Map();
  const counts = {};
  const hook = createHook({
    init(id, type) {
      types.set(id, type);
    },
    before(id) {
      const type = types.get(id);
      if (type !== undefined) counts[type] = (counts[type] ?? 0) + 1;
    },
  }).enable();
  try {
    const value = await start();
    return { value, counts };
  } finally {
    hook.disable();
  }
}

// Bounded, so that a wait that never ends fails here and not at the
// runner's timeout.
function within(promise, what, ms = 10000) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const drain = async (stream) => {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks);
};

test('exited gives {status, signal} however the child ended', async () => {
  const cases = [
    ['an exit with status 3', 'exit 3', {}, { status: 3, signal: null }],
    ['an exit with status 0', 'exit 0', {}, { status: 0, signal: null }],
    ['a SIGTERM it sent itself', 'kill -TERM $$; sleep 10', {}, { status: null, signal: 'SIGTERM' }],
    ['stopGroup', 'exec sleep 100', { stop: true }, { status: null, signal: 'SIGKILL' }],
  ];
  for (const [what, script, { stop }, expected] of cases) {
    const child = sh(script);
    try {
      const pending = exited(child.handle);
      if (stop) keeper.stopGroup(child.handle);
      assert.deepEqual(await pending, expected, what);
      assert.equal(keeper.observe(child.handle).state, 'exited', `${what}: not collected by exited`);
      assert.equal(keeper.release(child.handle), true, `${what}: release still collects it`);
    } finally {
      cleanup(child);
    }
  }
});

test('every exited of one child gives the same outcome, before and after it is released', async () => {
  const child = sh('sleep 0.2; exit 7');
  const first = exited(child.handle);
  const second = exited(child.handle);
  const outcome = await first;
  assert.equal(await second, outcome);
  assert.ok(Object.isFrozen(outcome));
  assert.equal(await exited(child.handle), outcome, 'after the end');
  assert.equal(keeper.members(child.handle), 0, 'the record is intact');
  assert.equal(keeper.release(child.handle), true);
  assert.equal(await exited(child.handle), outcome, 'after release');
  // A child that had ended before the first call: settled later, not at once.
  const ended = sh('exit 4');
  await eventually(() => keeper.observe(ended.handle).state === 'exited');
  let settled = false;
  const late = exited(ended.handle).then((value) => {
    settled = true;
    return value;
  });
  assert.equal(settled, false);
  assert.deepEqual(await late, { status: 4, signal: null });
  cleanup(ended);
});

test('a pending exited resolves with what the rollback saw: rollbackSync, rollback, a child that ended first', async () => {
  const running = sh('exec sleep 100');
  const killed = exited(running.handle);
  assert.equal(keeper.rollbackSync(running.handle), true);
  assert.deepEqual(await killed, { status: null, signal: 'SIGKILL' });

  const pooled = sh('exec sleep 100');
  const pooledEnd = exited(pooled.handle);
  assert.equal(await keeper.rollback(pooled.handle), true);
  assert.deepEqual(await within(pooledEnd, 'exited after rollback'), { status: null, signal: 'SIGKILL' });

  const before = sh('exit 5');
  const beforeEnd = exited(before.handle);
  await eventually(() => keeper.observe(before.handle).state === 'exited');
  assert.equal(keeper.rollbackSync(before.handle), true);
  assert.deepEqual(await beforeEnd, { status: 5, signal: null });
  // Dropped: the outcome stays with the handle, which the addon refuses now.
  assert.deepEqual(await exited(before.handle), { status: 5, signal: null });
  assert.throws(() => keeper.observe(before.handle), { code: 'ERR_OWNED_CHILD_HANDLE' });
});

test('exited reports its errors by rejecting: a bad handle, a lost child', async () => {
  for (const value of [{}, 42, null, sh('exit 0')]) {
    const handle = value?.handle ?? value;
    if (value?.handle) {
      await exited(handle);
      keeper.release(handle);
      // The outcome was kept: ask about a handle that never had one.
      continue;
    }
    await assert.rejects(exited(handle), { code: 'ERR_OWNED_CHILD_HANDLE' });
  }
  const lost = sh('exit 0');
  await eventually(() => keeper.observe(lost.handle).state === 'exited');
  assert.equal(testAddon.reap(lost.pid), true);
  await assert.rejects(exited(lost.handle), { code: 'ERR_OWNED_CHILD_LOST' });
  await assert.rejects(exited(lost.handle, { signal: 'no' }), { code: 'ERR_INVALID_ARG_TYPE' });
});

test('exited is woken by the pidfd: a child that sleeps 2 s wakes neither the thread nor the loop on a timer', async () => {
  const child = sh('sleep 2');
  try {
    // Made by the earlier tests' waits.
    const tid = waitingThread();
    const before = tid && wakeups(tid);
    const { value, counts } = await callbacksWhile(() => exited(child.handle));
    assert.deepEqual(value, { status: 0, signal: null });
    // One wake for the end, a few for the arming around it; a 10 ms timer
    // would give some 200 of each.
    const timers = (counts.Timeout ?? 0) + (counts.Immediate ?? 0);
    assert.ok(timers <= 5, `the event loop ran ${timers} timers in 2 s`);
    assert.ok(tid, 'the addon waits on a thread of its own');
    const woken = wakeups(tid) - before;
    assert.ok(woken <= 10, `the waiting thread woke ${woken} times in 2 s`);
  } finally {
    cleanup(child);
  }
});

test('an aborted exited rejects with an AbortError whose cause is the reason, never a throw', async () => {
  const child = sh('exec sleep 100');
  try {
    const reason = new Error('given up');
    const aborted = AbortSignal.abort(reason);
    const early = exited(child.handle, { signal: aborted });
    await assert.rejects(early, (error) => error.name === 'AbortError' && error.code === 'ABORT_ERR' && error.cause === reason);
    const controller = new AbortController();
    const kept = exited(child.handle);
    const midway = exited(child.handle, { signal: controller.signal });
    controller.abort(reason);
    await assert.rejects(midway, (error) => error.code === 'ABORT_ERR' && error.cause === reason);
    keeper.stopGroup(child.handle);
    assert.deepEqual(await kept, { status: null, signal: 'SIGKILL' }, 'one abort leaves the other waiter');
  } finally {
    cleanup(child);
  }
});

// A host of its own: how the loop lives with a pending exited.
function host(script) {
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], {
    env: { ...process.env, CHILD_KEEPER_NODE: addonPath },
    encoding: 'utf8',
    timeout: 30000,
  });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout;
}

test('a pending exited keeps the loop alive, as a ChildProcess does; an aborted one does not', () => {
  const load = `import { createRequire } from 'node:module'; const k = createRequire(import.meta.url)(${JSON.stringify(packageIndex)});`;
  assert.equal(
    host(`${load} const c = k.spawn('/bin/sh', ['sh', '-c', 'sleep 0.5; exit 2'], [], null);
      k.exited(c.handle).then((r) => console.log(JSON.stringify(r)));`),
    '{"status":2,"signal":null}\n',
  );
  const started = Date.now();
  const out = host(`${load} const c = k.spawn('/bin/sleep', ['sleep', '30'], [], null);
    console.log(c.pid);
    const a = new AbortController();
    k.exited(c.handle, { signal: a.signal }).catch((e) => console.log(e.code));
    setTimeout(() => a.abort(), 50);`);
  const [pid, code] = out.trim().split('\n');
  assert.equal(code, 'ABORT_ERR');
  assert.ok(Date.now() - started < 20000, 'the host ended long before its child would have');
  assert.equal(isAlive(Number(pid)), false, 'the teardown rolled the child back');
});

test('channelReadable: the bytes, the peer check as channelRead applies it, the end', async () => {
  const child = keeper.spawnChannel(fixture, ['fixture', 'channel-echo'], [], 'hello');
  try {
    const stream = channelReadable(child.handle);
    const first = await new Promise((resolve) => stream.once('data', resolve));
    assert.equal(first.toString(), 'hello');
    // The stream's reads went through the addon's peer check.
    assert.equal(keeper.channelPeer(child.handle).state, 'peer');
    assert.equal(keeper.channelWrite(child.handle, Buffer.from(' again')), 6);
    keeper.channelEnd(child.handle);
    assert.equal((await drain(stream)).toString(), ' again');
    assert.deepEqual(await exited(child.handle), { status: 0, signal: null });
  } finally {
    cleanup(child);
  }
});

test('channelReadable honours backpressure: a full stream stops waiting on the socket', async () => {
  const total = 4 << 20;
  const child = keeper.spawnChannel(SH_PATH, ['sh', '-c', `head -c ${total} /dev/zero >&3`], [], null);
  try {
    const highWaterMark = 16384;
    const stream = channelReadable(child.handle, { highWaterMark });
    stream.pause();
    await sleep(200);
    const tid = waitingThread();
    const before = wakeups(tid);
    await sleep(300);
    assert.ok(stream.readableLength <= highWaterMark + 65536, `buffered ${stream.readableLength} bytes`);
    assert.ok(wakeups(tid) - before <= 3, 'the waiting thread slept while the stream was full');
    assert.equal((await drain(stream)).length, total);
  } finally {
    cleanup(child);
  }
});

const SH_PATH = '/bin/sh';

test('channelReadable ends on rollback, release and channelClose; exited settles with it', async () => {
  const ends = [
    ['rollbackSync', (handle) => assert.equal(keeper.rollbackSync(handle), true)],
    ['rollback', (handle) => keeper.rollback(handle)],
    ['channelClose', (handle) => keeper.channelClose(handle)],
  ];
  for (const [what, end] of ends) {
    const child = keeper.spawnChannel(SH_PATH, ['sh', '-c', 'echo up >&3; exec sleep 100'], [], null);
    try {
      const stream = channelReadable(child.handle);
      const chunks = [];
      const first = new Promise((resolve) => stream.once('data', resolve));
      stream.on('data', (chunk) => chunks.push(chunk));
      await first;
      const ended = new Promise((resolve, reject) => stream.once('end', resolve).once('error', reject));
      await end(child.handle);
      await ended;
      assert.equal(Buffer.concat(chunks).toString(), 'up\n', `${what}: ended`);
    } finally {
      cleanup(child);
    }
  }
  const released = keeper.spawnChannel(SH_PATH, ['sh', '-c', 'exec sleep 0.2'], [], null);
  const stream = channelReadable(released.handle);
  const got = drain(stream);
  assert.deepEqual(await exited(released.handle), { status: 0, signal: null });
  keeper.release(released.handle);
  assert.equal((await got).length, 0, 'release: ended');
});

test('a dropped record ends its waits even when the numbers of its descriptors are taken again at once', async () => {
  const fifo = `${tempDir()}/fifo`;
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const child = keeper.spawnChannel(SH_PATH, ['sh', '-c', 'exec sleep 100'], [], null);
  const stream = channelReadable(child.handle);
  stream.resume();
  const ended = new Promise((resolve) => stream.once('end', resolve));
  const end = exited(child.handle);
  assert.equal(keeper.rollbackSync(child.handle), true);
  // The channel's and the pidfd's numbers now name FIFOs that never turn
  // readable: only the drop itself can end the waits.
  const fillers = [0, 1, 2].map(() => fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK));
  try {
    await within(ended, 'the stream');
    assert.deepEqual(await within(end, 'exited'), { status: null, signal: 'SIGKILL' });
  } finally {
    for (const fd of fillers) fs.closeSync(fd);
  }
});

test('channelReadable errors: a handle or channel of no use throws at once; an abort destroys it with an AbortError', async () => {
  const plain = sh('exec sleep 100');
  try {
    assert.throws(() => channelReadable(plain.handle), { code: 'ERR_OWNED_CHILD_CHANNEL' });
    assert.throws(() => channelReadable({}), { code: 'ERR_OWNED_CHILD_HANDLE' });
    assert.throws(() => channelReadable(plain.handle, { highWaterMark: 0 }), { code: 'ERR_INVALID_ARG_TYPE' });
  } finally {
    cleanup(plain);
  }
  const child = keeper.spawnChannel(SH_PATH, ['sh', '-c', 'exec sleep 100'], [], null);
  try {
    const reason = new Error('closed by the host');
    const stream = channelReadable(child.handle, { signal: AbortSignal.abort(reason) });
    const error = await new Promise((resolve) => stream.once('error', resolve));
    assert.equal(error.name, 'AbortError');
    assert.equal(error.cause, reason);
    // The destroyed stream's wait is gone: a new stream can wait on the channel.
    const again = channelReadable(child.handle);
    again.destroy();
  } finally {
    cleanup(child);
  }
});

test('a Worker that ends with a pending exited and a waiting stream leaks no thread, descriptor or child', async () => {
  const threads = () => fs.readdirSync('/proc/self/task').length;
  const descriptors = () => fs.readdirSync('/proc/self/fd').length;
  const namedThreads = () => fs.readdirSync('/proc/self/task').filter((tid) => {
    try {
      return fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim() === 'child-keeper';
    } catch {
      return false;
    }
  }).length;
  // This environment's own waiting thread, made by the tests above.
  const ownThreads = namedThreads();
  const beforeDescriptors = descriptors();
  const beforeThreads = threads();
  const worker = new Worker(
    `const k = require(${JSON.stringify(packageIndex)});
     const { parentPort } = require('node:worker_threads');
     const c = k.spawnChannel('/bin/sleep', ['sleep', '100'], [], null);
     k.exited(c.handle).then(() => parentPort.postMessage('settled'));
     k.channelReadable(c.handle).resume();
     parentPort.postMessage(c.pid);`,
    { eval: true },
  );
  const pid = await new Promise((resolve) => worker.once('message', resolve));
  assert.equal(typeof pid, 'number');
  assert.equal(namedThreads(), ownThreads + 1, "the Worker's waits run on a thread of their own");
  let settled = false;
  worker.on('message', () => {
    settled = true;
  });
  await worker.terminate();
  assert.equal(settled, false, 'nothing of the ended Worker runs');
  assert.equal(namedThreads(), ownThreads, 'the waiting thread was joined');
  assert.equal(isAlive(pid), false, 'the child was rolled back');
  await eventually(() => threads() <= beforeThreads, 'threads back');
  assert.equal(descriptors(), beforeDescriptors, 'no descriptor left open');
});
