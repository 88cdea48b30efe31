// Many starts and rollbacks leave no descriptor and no zombie behind.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { eventually, keeper, openDescriptorCount, ownChildren, zombieChildren } from './helpers.mjs';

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
