// The channel on descriptor 3: reading, writing, peer verification, closing.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { test } from 'node:test';

import {
  cleanup,
  eventually,
  fixture,
  keeper,
  loadFaultKeeper,
  sh,
  sleep,
  throwsCode,
  withFault,
} from './helpers.mjs';

const echo = (input = null) => keeper.spawnChannel(fixture, ['fixture', 'channel-echo'], [], input);
const shChannel = (script) => keeper.spawnChannel('/bin/sh', ['sh', '-c', script], [], null);

// Reads until `count` bytes have come, or the end of the stream.
async function readBytes(child, count, addon = keeper) {
  const chunks = [];
  let total = 0;
  for (let i = 0; i < 2000 && total < count; i++) {
    const chunk = addon.channelRead(child.handle, Math.min(65536, count - total));
    if (chunk === null) break;
    if (chunk.length === 0) {
      await sleep(5);
      continue;
    }
    chunks.push(chunk);
    total += chunk.length;
  }
  return Buffer.concat(chunks);
}

async function waitEnd(child) {
  for (let i = 0; i < 500; i++) {
    const chunk = keeper.channelRead(child.handle, 16);
    if (chunk === null) return;
    await sleep(10);
  }
  assert.fail('the stream never ended');
}

test('input reaches a channel child; its answer comes back over descriptor 3', async () => {
  const child = echo('hello through stdin');
  try {
    assert.equal((await readBytes(child, 19)).toString(), 'hello through stdin');
  } finally {
    cleanup(child);
  }
});

test('peer sequence: "no_frame", then "peer" with the spawn\'s pid, then "not_running"', async () => {
  const child = echo('ping');
  try {
    await sleep(50); // time for the child to write
    assert.deepEqual(keeper.channelPeer(child.handle), { state: 'refused', reason: 'no_frame' },
      'nothing read yet, even though the child has written');
    assert.equal((await readBytes(child, 4)).toString(), 'ping');
    const peer = keeper.channelPeer(child.handle);
    assert.deepEqual(Object.keys(peer), ['state', 'pid', 'pidversion', 'token']);
    assert.equal(peer.state, 'peer');
    assert.equal(peer.pid, child.pid);
    assert.equal(typeof peer.pidversion, 'number');
    assert.ok(peer.pidversion > 0);
    assert.ok(Buffer.isBuffer(peer.token));
    assert.equal(peer.token.length, 24);
    assert.equal(peer.token.readInt32LE(0), child.pid);
    assert.equal(peer.token.readUInt32LE(4), process.getuid());
    assert.equal(peer.token.readUInt32LE(8), process.getgid());
    assert.equal(Number(peer.token.readBigInt64LE(16)), peer.pidversion);
    assert.deepEqual(keeper.channelPeer(child.handle), peer, 'asking again changes nothing');

    keeper.stopGroup(child.handle);
    await eventually(() => keeper.observe(child.handle).state === 'exited', 'child ended');
    assert.deepEqual(keeper.channelPeer(child.handle), { state: 'refused', reason: 'not_running' });
  } finally {
    cleanup(child);
  }
});

test('bytes written by another process than the child: "pid_mismatch"', async () => {
  const child = keeper.spawnChannel(fixture, ['fixture', 'grandchild-writes'], [], null);
  try {
    assert.equal((await readBytes(child, 1)).toString(), 'g');
    assert.deepEqual(keeper.channelPeer(child.handle), { state: 'refused', reason: 'pid_mismatch' });
  } finally {
    cleanup(child);
  }
});

test('reading: empty Buffer when nothing is there, null at the end, again and again', async () => {
  const child = shChannel('read line <&3; printf abc >&3');
  try {
    const first = keeper.channelRead(child.handle, 10);
    assert.ok(Buffer.isBuffer(first) && first.length === 0, 'nothing written yet');
    assert.equal(keeper.channelWrite(child.handle, Buffer.from('go\n')), 3);
    assert.equal((await readBytes(child, 3)).toString(), 'abc');
    await waitEnd(child);
    assert.equal(keeper.channelRead(child.handle, 10), null, 'null again: the channel stays open');
    assert.equal(keeper.channelClose(child.handle), true);
  } finally {
    cleanup(child);
  }
});

test('maxBytes bounds a read; fractions are dropped', async () => {
  const child = echo('0123456789');
  try {
    await eventually(() => {
      const chunk = keeper.channelRead(child.handle, 1.9);
      if (chunk.length === 0) return false;
      assert.equal(chunk.toString(), '0');
      return true;
    }, 'first byte');
    assert.equal((await readBytes(child, 9)).toString(), '123456789');
  } finally {
    cleanup(child);
  }
});

test('bad maxBytes and bad chunks are refused; the channel stays usable', async () => {
  const child = echo();
  try {
    const throwingValue = { valueOf: () => { throw new Error('valueOf'); } };
    for (const bad of [0, 65537, -1, '1', undefined, null, NaN, Infinity, {}, throwingValue]) {
      throwsCode(() => keeper.channelRead(child.handle, bad), 'ERR_OWNED_CHILD_ARGUMENT', `maxBytes ${bad}`);
    }
    const notChunks = [
      ['an empty Buffer', Buffer.alloc(0)],
      ['a Uint16Array', new Uint16Array(4)],
      ['a Uint8ClampedArray', new Uint8ClampedArray(4)],
      ['a DataView', new DataView(new ArrayBuffer(4))],
      ['an ArrayBuffer', new ArrayBuffer(4)],
      ['a string', 'text'],
      ['65537 bytes', Buffer.alloc(65537)],
      ['a proxy of a Buffer', new Proxy(Buffer.from('x'), { get: () => { throw new Error('get'); } })],
    ];
    for (const [what, chunk] of notChunks) {
      throwsCode(() => keeper.channelWrite(child.handle, chunk), 'ERR_OWNED_CHILD_ARGUMENT', what);
    }
    // A view into the middle of a larger buffer sends exactly its own bytes.
    const whole = Buffer.from('xxABCDyy');
    assert.equal(keeper.channelWrite(child.handle, new Uint8Array(whole.buffer, whole.byteOffset + 2, 4)), 4);
    assert.equal((await readBytes(child, 4)).toString(), 'ABCD');
  } finally {
    cleanup(child);
  }
});

test('a large round trip with partial writes arrives whole and in order', async () => {
  const child = echo();
  try {
    const data = randomBytes(4 * 1024 * 1024);
    const received = [];
    let sent = 0;
    let got = 0;
    let partial = 0;
    for (let i = 0; i < 100000 && got < data.length; i++) {
      // Write until the socket takes less than offered, then drain.
      while (sent < data.length) {
        const chunk = data.subarray(sent, Math.min(sent + 65536, data.length));
        const taken = keeper.channelWrite(child.handle, chunk);
        sent += taken;
        if (taken < chunk.length) {
          partial++;
          break;
        }
      }
      let back;
      while ((back = keeper.channelRead(child.handle, 65536)) !== null && back.length > 0) {
        received.push(back);
        got += back.length;
      }
      assert.notEqual(back, null, 'the stream ended early');
      await sleep(1);
    }
    assert.ok(partial > 0, 'the socket filled up at least once');
    assert.ok(Buffer.concat(received).equals(data));
  } finally {
    cleanup(child);
  }
});

test('writing after the child ended closes the channel for good', async () => {
  const child = shChannel('exit 0');
  await eventually(() => keeper.observe(child.handle).state === 'exited', 'child ended');
  throwsCode(() => keeper.channelWrite(child.handle, Buffer.from('late')), 'ERR_OWNED_CHILD_CHANNEL');
  for (const [method, ...args] of [
    ['channelRead', 10],
    ['channelWrite', Buffer.from('x')],
    ['channelPeer'],
  ]) {
    throwsCode(() => keeper[method](child.handle, ...args), 'ERR_OWNED_CHILD_CHANNEL', `later ${method}`);
  }
  assert.equal(keeper.channelClose(child.handle), true);
  assert.equal(keeper.release(child.handle), true);
});

test('a child of spawn has no channel; channelClose works on it and twice', () => {
  const child = sh('exec sleep 100');
  try {
    throwsCode(() => keeper.channelRead(child.handle, 10), 'ERR_OWNED_CHILD_CHANNEL');
    throwsCode(() => keeper.channelWrite(child.handle, Buffer.from('x')), 'ERR_OWNED_CHILD_CHANNEL');
    throwsCode(() => keeper.channelPeer(child.handle), 'ERR_OWNED_CHILD_CHANNEL');
    assert.equal(keeper.channelClose(child.handle), true);
    assert.equal(keeper.channelClose(child.handle), true);
  } finally {
    cleanup(child);
  }
});

test('channelClose ends the stream for the child; later channel calls throw', async () => {
  const child = echo();
  assert.equal(keeper.channelClose(child.handle), true);
  await eventually(() => keeper.observe(child.handle).state === 'exited', 'the echo child saw the end');
  assert.deepEqual(keeper.observe(child.handle), { state: 'exited', code: 0, signal: null });
  throwsCode(() => keeper.channelPeer(child.handle), 'ERR_OWNED_CHILD_CHANNEL');
  assert.equal(keeper.channelClose(child.handle), true, 'twice');
  assert.equal(keeper.release(child.handle), true);
});

test('a peer whose pid now names another process, or bytes that came without credentials: refused', async () => {
  const faulty = loadFaultKeeper();
  const peer = (child) => faulty.channelPeer(child.handle);
  const CASES = [
    // The pid is the child's, its start time another process's: pid reuse.
    ['pid-reused', (child) => withFault('pid-reused', () => peer(child)), 'pidversion_changed'],
    // Bytes that the kernel attached no credentials to vouch for nobody,
    // also after earlier bytes did.
    ['bare-read', async (child) => {
      const late = withFault('bare-read', () => faulty.channelRead(child.handle, 2));
      assert.equal(late.toString(), 'ng');
      return peer(child);
    }, 'not_connected'],
  ];
  for (const [fault, refusedPeer, reason] of CASES) {
    const child = faulty.spawnChannel(fixture, ['fixture', 'channel-echo'], [], 'ping');
    try {
      assert.equal((await readBytes(child, 2, faulty)).toString(), 'pi', fault);
      assert.equal(peer(child).state, 'peer', `${fault}: verified before the fault`);
      assert.deepEqual(await refusedPeer(child), { state: 'refused', reason }, fault);
    } finally {
      faulty.rollbackSync(child.handle);
    }
  }
});

test('channelEnd: the child reads the end of its stream while the host still reads the answer', async () => {
  const child = echo();
  try {
    assert.equal(keeper.channelWrite(child.handle, Buffer.from('question')), 8);
    assert.equal(keeper.channelEnd(child.handle), true);
    throwsCode(() => keeper.channelWrite(child.handle, Buffer.from('late')), 'ERR_OWNED_CHILD_CHANNEL', 'writing is over');
    assert.equal(keeper.channelEnd(child.handle), true, 'twice');
    assert.equal((await readBytes(child, 8)).toString(), 'question', 'the answer still comes back');
    await waitEnd(child);
    // The echo ends with 0 only once it has read the end of descriptor 3.
    await eventually(() => keeper.observe(child.handle).state === 'exited', 'the echo saw the end');
    assert.deepEqual(keeper.observe(child.handle), { state: 'exited', code: 0, signal: null });
    assert.equal(keeper.channelRead(child.handle, 10), null, 'the channel stays open for reading');
  } finally {
    cleanup(child);
  }
});

test('channelEnd errors: a child of spawn, a closed channel, bad arguments', () => {
  const plain = sh('exec sleep 100');
  const closed = keeper.spawnChannel('/bin/sleep', ['sleep', '100'], [], null);
  try {
    keeper.channelClose(closed.handle);
    throwsCode(() => keeper.channelEnd(plain.handle), 'ERR_OWNED_CHILD_CHANNEL', 'a child of spawn');
    throwsCode(() => keeper.channelEnd(closed.handle), 'ERR_OWNED_CHILD_CHANNEL', 'a closed channel');
    throwsCode(() => keeper.channelEnd(), 'ERR_OWNED_CHILD_ARGUMENT', 'no handle');
    throwsCode(() => keeper.channelEnd({}), 'ERR_OWNED_CHILD_HANDLE', 'not a handle');
  } finally {
    cleanup(plain);
    cleanup(closed);
  }
});
