// Many starts, round trips and rollbacks leave no descriptor and no zombie
// behind.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  eventually,
  fixture,
  keeper,
  openDescriptorCount,
  ownChildren,
  sleep,
  throwsCode,
  zombieChildren,
} from './helpers.mjs';

const CYCLES = 300;

test(`${CYCLES} spawn and rollback cycles, with and without channel and input`, () => {
  const descriptors = openDescriptorCount();
  const children = ownChildren().length;
  for (let i = 0; i < CYCLES; i++) {
    const method = i % 2 === 0 ? 'spawn' : 'spawnChannel';
    const input = i % 3 === 0 ? null : 'some input';
    const child = keeper[method]('/bin/sleep', ['sleep', '100'], [], input);
    assert.equal(keeper.rollbackSync(child.handle), true, `cycle ${i}`);
  }
  assert.equal(openDescriptorCount(), descriptors, 'no descriptor left open');
  assert.equal(ownChildren().length, children, 'no child left');
  assert.deepEqual(zombieChildren(), []);
});

test('children that end by themselves, observed and released, leave nothing either', async () => {
  const descriptors = openDescriptorCount();
  for (let i = 0; i < 100; i++) {
    const child = keeper.spawnChannel('/bin/true', ['true'], [], 'x');
    await eventually(() => keeper.observe(child.handle).state === 'exited', 'ended');
    assert.equal(keeper.release(child.handle), true);
  }
  assert.equal(openDescriptorCount(), descriptors);
  assert.deepEqual(zombieChildren(), []);
});

// How a cycle of the long run lets its child go; each leaves nothing open.
const ENDINGS = [
  ['rollback', (child) => assert.equal(keeper.rollbackSync(child.handle), true)],
  [
    'close, end, release',
    async (child) => {
      assert.equal(keeper.channelClose(child.handle), true);
      await eventually(() => keeper.observe(child.handle).state === 'exited', 'the echo saw the end');
      assert.equal(keeper.release(child.handle), true);
    },
  ],
  [
    'stop, release',
    async (child) => {
      assert.equal(keeper.stopGroup(child.handle), true);
      await eventually(() => keeper.observe(child.handle).state === 'exited', 'stopped');
      assert.equal(keeper.release(child.handle), true);
    },
  ],
  [
    'commit, stop by pid, release',
    async (child) => {
      assert.equal(keeper.commit(child.handle), true);
      process.kill(child.pid, 'SIGKILL');
      await eventually(() => keeper.observe(child.handle).state === 'exited', 'killed');
      assert.equal(keeper.release(child.handle), true);
    },
  ],
];

// Starts that fail after their descriptors were made, and calls refused
// before anything is made.
const REFUSED = [
  ['spawnChannel', ['/nonexistent/program', ['x'], [], 'input'], 'ERR_OWNED_CHILD_SPAWN'],
  ['spawn', ['/etc/passwd', ['x'], [], 'input'], 'ERR_OWNED_CHILD_SPAWN'],
  ['spawnChannel', ['relative', ['x'], [], 'input'], 'ERR_OWNED_CHILD_ARGUMENT'],
];

const LONG_CYCLES = 400;

test(`a long run: ${LONG_CYCLES} channel round trips with every ending, and failed starts`, async (t) => {
  const descriptors = openDescriptorCount();
  const children = ownChildren().length;
  let operations = 0;
  const counted = (value) => {
    operations++;
    return value;
  };
  for (let i = 0; i < LONG_CYCLES; i++) {
    const child = counted(keeper.spawnChannel(fixture, ['fixture', 'channel-echo'], [], `in${i}`));
    const expected = `in${i}out${i}`;
    assert.equal(counted(keeper.channelWrite(child.handle, Buffer.from(`out${i}`))), `out${i}`.length);
    let got = '';
    // A deadline, not a count of polls: a 1 ms sleep lasts far longer on a
    // busy machine, and the echo may wait for the child to be scheduled.
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && got.length < expected.length) {
      const chunk = counted(keeper.channelRead(child.handle, 65536));
      assert.notEqual(chunk, null, `cycle ${i}: the stream ended early`);
      got += chunk.toString();
      if (chunk.length === 0) await sleep(1);
    }
    assert.equal(got, expected, `cycle ${i}`);
    assert.equal(counted(keeper.channelPeer(child.handle)).state, 'peer', `cycle ${i}`);
    assert.equal(counted(keeper.observe(child.handle)).state, 'running', `cycle ${i}`);
    assert.equal(counted(keeper.members(child.handle)), 0, `cycle ${i}`);
    const [, end] = ENDINGS[i % ENDINGS.length];
    await end(child);
    operations += 3;
    const [method, args, code] = REFUSED[i % REFUSED.length];
    throwsCode(() => keeper[method](...args), code, `cycle ${i}: ${method}`);
    operations++;
  }
  t.diagnostic(`${operations} calls`);
  assert.equal(openDescriptorCount(), descriptors, 'no descriptor left open');
  assert.equal(ownChildren().length, children, 'no child left');
  assert.deepEqual(zombieChildren(), []);
});
