// Starts whose result cannot be delivered, through the tests' own build of
// the addon, in which building a spawn's result can be made to fail.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  attempt,
  keeper,
  loadFaultKeeper,
  MESSAGES,
  openDescriptorCount,
  ownChildren,
  throwsCode,
  withFreeDescriptors,
  withResultFault,
} from './helpers.mjs';

const faulty = loadFaultKeeper();
const SLEEP = ['/bin/sleep', ['sleep', '100'], []];

function assertCoded(error, code, note) {
  assert.ok(error instanceof Error, note);
  assert.equal(error.code, code, note);
  assert.equal(error.message, MESSAGES[code], note);
}

// Two builds of the addon in one environment: the same tag, a list each, and
// serials counted from 1 in each. Only the list a token names tells them apart.
// This test runs first, so that both children have serial 1.
test('a handle is refused by another list, even where a record has its serial', () => {
  const ours = keeper.spawn(...SLEEP, null);
  const theirs = faulty.spawn(...SLEEP, null);
  try {
    for (const [method, ...rest] of [
      ['observe'],
      ['members'],
      ['commit'],
      ['channelClose'],
      ['rollbackSync'],
    ]) {
      throwsCode(() => faulty[method](ours.handle, ...rest), 'ERR_OWNED_CHILD_HANDLE', `${method} of ours there`);
      throwsCode(() => keeper[method](theirs.handle, ...rest), 'ERR_OWNED_CHILD_HANDLE', `${method} of theirs here`);
    }
    assert.deepEqual(keeper.observe(ours.handle), { state: 'running' });
    assert.deepEqual(faulty.observe(theirs.handle), { state: 'running' });
  } finally {
    assert.equal(keeper.rollbackSync(ours.handle), true);
    assert.equal(faulty.rollbackSync(theirs.handle), true);
  }
});

test('without the fault the tests\' build starts children like the addon', () => {
  const child = faulty.spawn(...SLEEP, null);
  assert.deepEqual(Object.keys(child), ['handle', 'pid']);
  assert.deepEqual(faulty.observe(child.handle), { state: 'running' });
  assert.equal(faulty.rollbackSync(child.handle), true);
});

test('a result that cannot be built: the child is rolled back, spawn error, nothing left', () => {
  const children = ownChildren().length;
  const descriptors = openDescriptorCount();
  for (const method of ['spawn', 'spawnChannel']) {
    for (const input of [null, 'some input']) {
      const error = withResultFault(() => attempt(() => faulty[method](...SLEEP, input)));
      assertCoded(error, 'ERR_OWNED_CHILD_SPAWN', `${method} ${input}`);
      assert.equal(ownChildren().length, children, `${method} ${input}: the child was collected`);
    }
  }
  assert.equal(openDescriptorCount(), descriptors, 'no descriptor left open');
  assert.equal(faulty.rollbackUndelivered(), true, 'no record was left undelivered');
});

test('a failed start whose rollback fails stays undelivered until rollbackUndelivered succeeds', () => {
  const delivered = faulty.spawn(...SLEEP, null);
  const children = ownChildren().length;
  // Without a free descriptor the group cannot be listed, so the rollback of
  // the failed start runs into its deadline; the start itself needs none.
  const [error, retried] = withFreeDescriptors(0, () =>
    withResultFault(() => [attempt(() => faulty.spawn(...SLEEP, null)), faulty.rollbackUndelivered()]),
  );
  assertCoded(error, 'ERR_OWNED_CHILD_CLEANUP', 'the failed start');
  assert.equal(retried, false, 'rollbackUndelivered fails while the group cannot be listed');
  assert.equal(ownChildren().length, children + 1, 'the undelivered child is still tracked, uncollected');

  assert.equal(faulty.rollbackUndelivered(), true);
  assert.equal(ownChildren().length, children, 'rolled back and collected');
  assert.equal(faulty.rollbackUndelivered(), true, 'nothing is left to retry');
  assert.deepEqual(faulty.observe(delivered.handle), { state: 'running' }, 'a delivered child is left alone');
  assert.equal(faulty.rollbackSync(delivered.handle), true);
});
