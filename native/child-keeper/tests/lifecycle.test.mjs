// observe, members, stopGroup, release, commit and rollbackSync.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  cleanup,
  eventually,
  exists,
  fixture,
  groupMembers,
  isAlive,
  keeper,
  sh,
  tempDir,
  testAddon,
  throwsCode,
  withFreeDescriptors,
} from './helpers.mjs';

const ended = (child) => keeper.observe(child.handle).state === 'exited';
const waitEnded = (child) => eventually(() => ended(child), `child ${child.pid} ended`);
const waitMembers = (child, n) => eventually(() => keeper.members(child.handle) === n, `${n} members`);
const TWO_GRANDCHILDREN = 'sleep 100 & sleep 100 & wait';

// A child collected behind the addon's back.
async function lostChild(script = 'exit 0') {
  const child = sh(script);
  await waitEnded(child);
  assert.equal(testAddon.reap(child.pid), true);
  return child;
}

test('observe reports how the child ended, with "code" and "signal" in that order', async () => {
  const cases = [
    ['exit 0', 'exit 0', null, { state: 'exited', code: 0, signal: null }],
    ['exit 3', 'exit 3', null, { state: 'exited', code: 3, signal: null }],
    ['stopGroup', 'exec sleep 100', 'stopGroup', { state: 'exited', code: null, signal: 9 }],
    ['own SIGTERM', 'kill -TERM $$', null, { state: 'exited', code: null, signal: 15 }],
    ['SIGSEGV, core or not', 'kill -SEGV $$', null, { state: 'exited', code: null, signal: 11 }],
  ];
  for (const [what, script, action, expected] of cases) {
    const child = sh(script);
    if (action) assert.equal(keeper[action](child.handle), true);
    await waitEnded(child);
    const observed = keeper.observe(child.handle);
    assert.deepEqual(observed, expected, what);
    assert.deepEqual(Object.keys(observed), ['state', 'code', 'signal'], what);
    assert.deepEqual(keeper.observe(child.handle), expected, `${what}: observing changes nothing`);
    assert.equal(keeper.release(child.handle), true, what);
  }
});

test('observe: running, committed running, and lost', async () => {
  const child = sh('exec sleep 100');
  assert.deepEqual(keeper.observe(child.handle), { state: 'running' });
  assert.equal(keeper.commit(child.handle), true);
  assert.deepEqual(keeper.observe(child.handle), { state: 'running' }, 'committed');
  process.kill(child.pid, 'SIGKILL');
  assert.equal(testAddon.reap(child.pid), true);
  assert.deepEqual(keeper.observe(child.handle), { state: 'lost' });
});

test('a lost child: members, stopGroup, release and commit throw; rollbackSync gives false', async () => {
  const child = await lostChild();
  for (const method of ['members', 'stopGroup', 'release', 'commit']) {
    throwsCode(() => keeper[method](child.handle), 'ERR_OWNED_CHILD_LOST', method);
  }
  assert.equal(keeper.rollbackSync(child.handle), false);
  assert.equal(keeper.rollbackSync(child.handle), false, 'again: the record stays');
  assert.deepEqual(keeper.observe(child.handle), { state: 'lost' });
});

test('members counts the group without the child, also after it ended', async () => {
  const alone = sh('exec sleep 100');
  assert.equal(keeper.members(alone.handle), 0);
  keeper.stopGroup(alone.handle);
  await waitEnded(alone);
  assert.equal(keeper.members(alone.handle), 0, 'ended');
  assert.equal(keeper.release(alone.handle), true);

  const parent = sh(TWO_GRANDCHILDREN);
  try {
    await waitMembers(parent, 2);
  } finally {
    cleanup(parent);
  }
});

test('a grandchild in a group of its own is neither counted nor killed', async () => {
  const dir = tempDir();
  const pidFile = path.join(dir, 'pid');
  const child = sh(`sleep 100 & setsid sleep 100 & echo $! > ${pidFile}; wait`);
  const outside = await eventually(() => fs.existsSync(pidFile) && Number(fs.readFileSync(pidFile, 'utf8')), 'pid file');
  try {
    await waitMembers(child, 1);
    assert.equal(keeper.rollbackSync(child.handle), true);
    assert.ok(isAlive(outside), 'the grandchild in its own group lives on');
    assert.deepEqual(groupMembers(child.pid), []);
  } finally {
    process.kill(outside, 'SIGKILL');
    fs.rmSync(dir, { recursive: true });
  }
});

test('stopGroup kills the whole group without collecting; twice is fine', async () => {
  const child = sh(TWO_GRANDCHILDREN);
  await waitMembers(child, 2);
  const grandchildren = groupMembers(child.pid).filter((pid) => pid !== child.pid);
  assert.equal(keeper.stopGroup(child.handle), true);
  assert.equal(keeper.stopGroup(child.handle), true, 'again');
  await waitEnded(child);
  await eventually(() => grandchildren.every((pid) => !exists(pid)), 'grandchildren gone');
  assert.equal(keeper.stopGroup(child.handle), true, 'on a group that is already empty');
  assert.ok(exists(child.pid), 'not collected: still a zombie');
  assert.equal(keeper.release(child.handle), true);
  assert.ok(!exists(child.pid));
});

test('stopGroup on a committed child: refused, nothing signalled', () => {
  const child = sh('exec sleep 100');
  keeper.commit(child.handle);
  throwsCode(() => keeper.stopGroup(child.handle), 'ERR_OWNED_CHILD_COMMITTED');
  throwsCode(() => keeper.rollbackSync(child.handle), 'ERR_OWNED_CHILD_COMMITTED');
  assert.deepEqual(keeper.observe(child.handle), { state: 'running' });
  process.kill(child.pid, 'SIGKILL');
});

test('release: false while running or while the group holds others; then true once', async () => {
  const running = sh('exec sleep 100');
  assert.equal(keeper.release(running.handle), false);
  assert.deepEqual(keeper.observe(running.handle), { state: 'running' }, 'nothing changed');
  cleanup(running);

  const child = sh('sleep 100 & exit 0');
  await waitEnded(child);
  await waitMembers(child, 1);
  assert.equal(keeper.release(child.handle), false, 'a grandchild lives in the group');
  assert.ok(exists(child.pid), 'not collected');
  keeper.stopGroup(child.handle);
  await eventually(() => keeper.release(child.handle), 'released once the grandchild ended');
  assert.ok(!exists(child.pid), 'collected');
  throwsCode(() => keeper.release(child.handle), 'ERR_OWNED_CHILD_HANDLE', 'a second release');
  throwsCode(() => keeper.observe(child.handle), 'ERR_OWNED_CHILD_HANDLE');
});

test('release of an ended committed child leaves its grandchildren alone', async () => {
  const dir = tempDir();
  const pidFile = path.join(dir, 'pids');
  const child = sh(`sleep 100 & echo $! > ${pidFile}; wait`);
  const grandchild = await eventually(() => fs.existsSync(pidFile) && Number(fs.readFileSync(pidFile, 'utf8')), 'pid');
  try {
    assert.equal(keeper.commit(child.handle), true);
    process.kill(child.pid, 'SIGTERM');
    await waitEnded(child);
    assert.equal(keeper.release(child.handle), true);
    assert.ok(isAlive(grandchild), 'the grandchild runs on');
  } finally {
    process.kill(grandchild, 'SIGKILL');
    fs.rmSync(dir, { recursive: true });
  }
});

test('commit: only a running child, only once', async () => {
  const child = sh('exec sleep 100');
  assert.equal(keeper.commit(child.handle), true);
  throwsCode(() => keeper.commit(child.handle), 'ERR_OWNED_CHILD_COMMITTED');
  process.kill(child.pid, 'SIGKILL');
  await waitEnded(child);
  assert.equal(keeper.release(child.handle), true);

  const quick = sh('exit 0');
  await waitEnded(quick);
  throwsCode(() => keeper.commit(quick.handle), 'ERR_OWNED_CHILD_EXITED');
  throwsCode(() => keeper.commit(quick.handle), 'ERR_OWNED_CHILD_EXITED', 'stays uncommitted');
  assert.equal(keeper.release(quick.handle), true);
});

test('rollbackSync kills the group, waits for it and collects the child', async () => {
  const child = sh(TWO_GRANDCHILDREN);
  await waitMembers(child, 2);
  const members = groupMembers(child.pid);
  assert.equal(members.length, 3);
  assert.equal(keeper.rollbackSync(child.handle), true);
  assert.deepEqual(groupMembers(child.pid), [], 'nothing of the group is left');
  assert.ok(members.every((pid) => !exists(pid)));
  throwsCode(() => keeper.rollbackSync(child.handle), 'ERR_OWNED_CHILD_HANDLE', 'the handle is gone');

  const ended = sh('exit 3');
  await waitEnded(ended);
  assert.equal(keeper.rollbackSync(ended.handle), true, 'an ended child alone in its group');
  assert.ok(!exists(ended.pid));
});

test('rollbackSync gives up no sooner than 2 s on a group it cannot empty, keeps the record, and succeeds later', async () => {
  const dir = tempDir();
  const pidFile = path.join(dir, 'stuck-parent');
  const child = keeper.spawn(fixture, ['fixture', 'stuck', pidFile], [], null);
  try {
    // The file appears once the zombie is in the group.
    await eventually(() => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').endsWith('\n'), 'the zombie');
    // Only a lower bound: load makes the call longer, never shorter. The
    // host's clock truncates differently from the addon's: 1 ms of slack.
    const start = process.hrtime.bigint();
    assert.equal(keeper.rollbackSync(child.handle), false);
    const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
    assert.ok(elapsed >= 1999, `gave up after ${elapsed} ms`);
    assert.equal(keeper.observe(child.handle).state, 'exited', 'the group was killed all the same');
    process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGKILL');
    assert.equal(keeper.rollbackSync(child.handle), true, 'once the zombie is collected by its new parent');
  } finally {
    cleanup(child);
    fs.rmSync(dir, { recursive: true });
  }
});

test('a group that cannot be listed: enumeration errors, and a rollback that gives up keeps its record', async () => {
  const running = sh('exec sleep 100');
  const ended = sh('exit 0');
  const committed = sh('exec sleep 100');
  assert.equal(keeper.commit(committed.handle), true);
  process.kill(committed.pid, 'SIGKILL');
  await waitEnded(ended);
  await waitEnded(committed);
  // Without a free descriptor /proc cannot be opened, so no group can be listed.
  const outcomes = withFreeDescriptors(0, () => {
    const attempt = (fn) => {
      try {
        return fn();
      } catch (error) {
        return error.code;
      }
    };
    return [
      attempt(() => keeper.members(running.handle)),
      attempt(() => keeper.release(ended.handle)),
      attempt(() => keeper.observe(running.handle)),
      attempt(() => keeper.release(committed.handle)),
      attempt(() => keeper.rollbackSync(running.handle)),
    ];
  });
  assert.deepEqual(outcomes, [
    'ERR_OWNED_CHILD_ENUMERATION',
    'ERR_OWNED_CHILD_ENUMERATION',
    { state: 'running' },
    true, // a committed child's group is not looked at
    false, // killed, but never seen alone in its group before the deadline
  ]);
  await waitEnded(running);
  assert.deepEqual(keeper.observe(running.handle), { state: 'exited', code: null, signal: 9 },
    'the rollback signalled the group; its record stays');
  assert.equal(keeper.members(ended.handle), 0, 'nothing changed for the ended child');
  assert.equal(keeper.rollbackSync(running.handle), true);
  assert.equal(keeper.release(ended.handle), true);
  assert.ok(!exists(committed.pid), 'the committed child was collected');
});
