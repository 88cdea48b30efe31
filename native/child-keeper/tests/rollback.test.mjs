// rollback: the promise form of rollbackSync, which waits on another thread.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  cleanup,
  eventually,
  fixture,
  groupMembers,
  keeper,
  MESSAGES,
  ownChildren,
  sh,
  tempDir,
  throwsCode,
} from './helpers.mjs';

// A child whose group cannot be emptied while the zombie's parent, outside
// the group, lives: the rollback keeps killing until that parent is gone.
async function stuckChild(dir) {
  const pidFile = path.join(dir, 'stuck-parent');
  const child = keeper.spawn(fixture, ['fixture', 'stuck', pidFile], [], null);
  const text = await eventually(
    () => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').endsWith('\n') && fs.readFileSync(pidFile, 'utf8'),
    'the zombie is in the group',
  );
  return { child, stuckParent: Number(text) };
}

function killQuietly(pid) {
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // gone already
  }
}

async function rejectsWith(promise, code, note) {
  await assert.rejects(
    promise,
    (error) => {
      assert.ok(error instanceof Error, note);
      assert.equal(error.code, code, note);
      assert.equal(error.message, MESSAGES[code], note);
      return true;
    },
    note,
  );
}

test('timers run while a group that resists is rolled back; then it is gone as after rollbackSync', async () => {
  const dir = tempDir();
  const { child, stuckParent } = await stuckChild(dir);
  let ticks = 0;
  // Only a timer of this thread frees the group: if the rollback blocked the
  // thread, it would give up with false.
  const timer = setInterval(() => {
    ticks++;
    if (ticks === 20) killQuietly(stuckParent);
  }, 10);
  try {
    const pending = keeper.rollback(child.handle);
    assert.ok(pending instanceof Promise);
    // While it runs, no other call may collect the child behind its back.
    throwsCode(() => keeper.observe(child.handle), 'ERR_OWNED_CHILD_HANDLE', 'in flight');
    throwsCode(() => keeper.rollbackSync(child.handle), 'ERR_OWNED_CHILD_HANDLE', 'in flight');
    await rejectsWith(keeper.rollback(child.handle), 'ERR_OWNED_CHILD_HANDLE', 'a second rollback in flight');
    assert.equal(await pending, true);
    assert.ok(ticks >= 20, `the timer ran during the rollback (${ticks} ticks)`);
    assert.deepEqual(groupMembers(child.pid), [], 'the group is gone');
    assert.ok(!ownChildren().some(({ pid }) => pid === child.pid), 'the child was collected');
    throwsCode(() => keeper.observe(child.handle), 'ERR_OWNED_CHILD_HANDLE', 'dropped afterwards');
  } finally {
    clearInterval(timer);
    killQuietly(stuckParent);
    cleanup(child);
    fs.rmSync(dir, { recursive: true });
  }
});

test('a running child with grandchildren: true, group gone, handle dropped', async () => {
  const child = sh('sleep 100 & sleep 100 & wait');
  await eventually(() => keeper.members(child.handle) === 2, 'two grandchildren');
  const members = groupMembers(child.pid);
  assert.equal(await keeper.rollback(child.handle), true);
  assert.deepEqual(groupMembers(child.pid), []);
  assert.ok(members.every((pid) => !fs.existsSync(`/proc/${pid}`)), 'every member is gone');
  throwsCode(() => keeper.release(child.handle), 'ERR_OWNED_CHILD_HANDLE');
});

test('a rollback that gives up resolves false and gives the handle back', async () => {
  const dir = tempDir();
  const { child, stuckParent } = await stuckChild(dir);
  try {
    assert.equal(await keeper.rollback(child.handle), false);
    assert.deepEqual(keeper.observe(child.handle), { state: 'exited', code: null, signal: 9 }, 'the record stays');
    assert.ok(keeper.members(child.handle) > 0, 'the zombie is still in the group');
    killQuietly(stuckParent);
    await eventually(() => keeper.members(child.handle) === 0, 'the zombie collected by the reaper');
    assert.equal(await keeper.rollback(child.handle), true, 'a later rollback succeeds');
  } finally {
    killQuietly(stuckParent);
    cleanup(child);
    fs.rmSync(dir, { recursive: true });
  }
});

test('errors reject the promise and change nothing', async () => {
  const committed = sh('exec sleep 100');
  const released = sh('exit 0');
  keeper.commit(committed.handle);
  await eventually(() => keeper.observe(released.handle).state === 'exited', 'ended');
  assert.equal(keeper.release(released.handle), true);
  try {
    for (const [what, args, code] of [
      ['no argument', [], 'ERR_OWNED_CHILD_ARGUMENT'],
      ['two arguments', [committed.handle, 1], 'ERR_OWNED_CHILD_ARGUMENT'],
      ['the spawn result itself', [committed], 'ERR_OWNED_CHILD_HANDLE'],
      ['a released handle', [released.handle], 'ERR_OWNED_CHILD_HANDLE'],
      ['a committed child', [committed.handle], 'ERR_OWNED_CHILD_COMMITTED'],
    ]) {
      let settled;
      assert.doesNotThrow(() => {
        settled = keeper.rollback(...args);
      }, what);
      await rejectsWith(settled, code, what);
    }
    assert.deepEqual(keeper.observe(committed.handle), { state: 'running' }, 'nothing signalled');
  } finally {
    process.kill(committed.pid, 'SIGKILL');
    await eventually(() => keeper.observe(committed.handle).state === 'exited', 'committed child ended');
    keeper.release(committed.handle);
  }
});
