// Environment teardown: uncommitted children are rolled back with their
// groups, committed ones are left running, failures get one line each.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { SHARE_ENV, Worker } from 'node:worker_threads';

import {
  attempt,
  collectGivenUp,
  count,
  deadlineMark,
  eventually,
  exists,
  givenUpSince,
  groupMembers,
  isAlive,
  keeper,
  ownChildren,
  rollbackWithin,
  sh,
  tempDir,
  testAddon,
} from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const host = path.join(here, 'teardown-host.mjs');
const FAILURE_LINE = 'Uncommitted child cleanup failed.\n';

// Runs the host in a process of its own and gives its status, its report,
// what it wrote to standard error and the children whose rollback the tests'
// build reported as given up at its deadline.
function runHost(scenario, end, ...rest) {
  const mark = deadlineMark();
  const run = spawnSync(process.execPath, ['--expose-gc', host, scenario, end, ...rest], {
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(run.error, undefined, `${scenario} ${end}: the host ran and ended by itself`);
  const report = run.stdout === '' ? null : JSON.parse(run.stdout);
  // Only the teardown's: those of the host's own calls came before its report.
  return { status: run.status, report, stderr: run.stderr, givenUp: givenUpSince(report?.deadlineMark ?? mark) };
}

// After a teardown that gave up on the children `givenUp` at its deadline,
// before they had ended: waits for every group to end, collecting those of
// them that are ours (`own`).
async function groupsEnd(report, givenUp, own) {
  await eventually(() => {
    if (own) givenUp.forEach(collectGivenUp);
    return report.groups.every((pgid) => groupMembers(pgid).length === 0);
  }, 'the groups end after the teardown');
}

function checkRolledBackAndCommitted(report, children = 1) {
  assert.equal(report.members.length, 3 * children, 'every uncommitted child had two grandchildren');
  for (const pgid of report.groups) {
    assert.deepEqual(groupMembers(pgid), [], `group ${pgid} is gone`);
  }
  assert.ok(report.members.every((pid) => !exists(pid)), 'every grandchild is gone');
  for (const pid of report.committed) assert.ok(isAlive(pid), `the committed child ${pid} runs on`);
}

function killAll(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone already
    }
  }
}

// Every way a host's main thread can end by itself: the exit status is the
// host's own, and the teardown writes nothing when it succeeds.
const ENDS = [
  ['runs out of work', 'return', 0, false],
  ['calls process.exit(3)', 'exit', 3, false],
  ['throws an uncaught exception', 'throw', 1, true],
  ['leaves a rejection unhandled', 'reject', 1, true],
  ['handles SIGTERM with process.exit(3)', 'sigterm', 3, false],
];

for (const [how, end, status, fails] of ENDS) {
  for (const [scenario, children] of [
    ['normal', 1],
    ['withWorker', 2],
  ]) {
    const where = scenario === 'normal' ? '' : ', a Worker with children still alive';
    test(`a host that ${how}${where}: uncommitted groups gone, committed children alive`, async () => {
      const { status: seen, report, stderr, givenUp } = runHost(scenario, end);
      try {
        assert.equal(seen, status, stderr);
        if (givenUp.length > 0) await groupsEnd(report, givenUp, false);
        checkRolledBackAndCommitted(report, children);
        // A child rolled back twice would be lost the second time: a line.
        // Only a child given up at the deadline, not ended yet, gets one.
        assert.equal(count(stderr, FAILURE_LINE), givenUp.length, stderr);
        const rest = stderr.replaceAll(FAILURE_LINE, '');
        if (fails) assert.match(rest, /the host fails/);
        else assert.equal(rest, '');
      } finally {
        killAll(report?.committed ?? []);
      }
    });
  }
}

// A Worker shares this process: its children are ours, and a child that its
// teardown failed to collect would stay behind as our zombie. The
// environment is shared so that the addon sees what the host sets.
async function runWorker(scenario, end = 'return', ...rest) {
  const mark = deadlineMark();
  const worker = new Worker(host, { workerData: [scenario, ...rest], env: SHARE_ENV });
  let report = null;
  worker.once('message', (message) => {
    report = message;
    worker.postMessage(end);
  });
  const code = await new Promise((resolve, reject) => {
    worker.on('exit', resolve);
    worker.on('error', reject);
  });
  assert.equal(code, end === 'exit' ? 3 : 0);
  return { report, givenUp: givenUpSince(report?.deadlineMark ?? mark) };
}

for (const end of ['return', 'exit']) {
  test(`teardown of a worker_threads Worker that ends by ${end}; this thread's children untouched`, async () => {
    const ours = sh('exec sleep 100');
    const { report, givenUp } = await runWorker('normal', end);
    try {
      if (givenUp.length > 0) await groupsEnd(report, givenUp, true);
      checkRolledBackAndCommitted(report);
      assert.deepEqual(keeper.observe(ours.handle), { state: 'running' }, 'a Worker ends only its own');
    } finally {
      killAll(report.committed);
      // The worker's children are this process's children.
      for (const pid of report.committed) assert.equal(testAddon.reap(pid), true);
      assert.equal(rollbackWithin(keeper, ours), true);
    }
  });
}

// The failure line, once for the child and after anything the host wrote.
function checkOneFailureLine({ status: seen, stderr }, status, fails) {
  assert.equal(seen, status, stderr);
  assert.equal(count(stderr, FAILURE_LINE), 1, stderr);
  assert.ok(stderr.endsWith(FAILURE_LINE), stderr);
  if (!fails) assert.equal(stderr, FAILURE_LINE);
}

for (const [how, end, status, fails] of ENDS) {
  test(`a lost uncommitted child in a host that ${how}: exactly one failure line`, () => {
    const run = runHost('lost', end);
    checkOneFailureLine(run, status, fails);
    assert.deepEqual(run.givenUp, [], 'a lost child fails at once, not at the deadline');
  });
}

for (const [how, end, status, fails] of ENDS.filter(([, end]) => end !== 'reject')) {
  test(`a group that cannot be emptied in a host that ${how}: one failure line after the rollback gave up`, async () => {
    const dir = tempDir();
    const pidFile = path.join(dir, 'stuck-parent');
    let group = 0;
    try {
      const run = runHost('stuck', end, pidFile);
      group = run.report.groups[0];
      checkOneFailureLine(run, status, fails);
      assert.deepEqual(run.givenUp, [group], 'the teardown gave up on it at the deadline');
      assert.ok(groupMembers(group).length > 0, 'the zombie is still in the group');
    } finally {
      process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGKILL');
      fs.rmSync(dir, { recursive: true });
    }
    await eventually(() => groupMembers(group).length === 0, 'the zombie collected by the reaper');
  });
}

// Native code may call exit() on any thread. Here a Worker does while the
// main thread is inside rollbackSync: the teardown that exit() runs must wait
// for the call to end, so that the child is rolled back once, by the call.
test('exit() on another thread during a rollback: the teardown waits for the call', () => {
  const dir = tempDir();
  const pidFile = path.join(dir, 'stuck-parent');
  let lateChild = 0;
  try {
    const run = spawnSync(process.execPath, [host, 'exitDuringCall', 'return', pidFile], {
      encoding: 'utf8',
      timeout: 60000,
    });
    const [report, outcomes = ''] = run.stdout.trimEnd().split('\n');
    const [outcome, late = 0] = outcomes.split(' ').map(Number);
    const lateLeft = late === 0 ? [] : groupMembers(late);
    // Still running, the pid is that child's: the test may end it.
    if (lateLeft.includes(late)) lateChild = late;
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stderr, '', 'no rollback failed');
    // 1: the call rolled the child back. 0: the teardown came first, and the
    // call waited for it. 2, a failed call, means the two met.
    assert.ok([1, 0].includes(outcome), `the call's outcome ${outcome}`);
    assert.deepEqual(groupMembers(JSON.parse(report).groups[0]), [], 'the group is gone');
    // A late start that ended came before the teardown, which ended its child.
    assert.deepEqual(lateLeft, [], 'the late child was rolled back');
  } finally {
    killStuckParent(pidFile);
    killAll(lateChild === 0 ? [] : [lateChild]);
    fs.rmSync(dir, { recursive: true });
  }
});

test('many groups that cannot be emptied: one deadline for all of them, one line each', async () => {
  const dir = tempDir();
  const groups = 8;
  let report = null;
  try {
    const run = runHost('stuckMany', 'exit', dir, String(groups));
    const ended = Date.now();
    report = run.report;
    assert.equal(run.status, 3, run.stderr);
    assert.equal(count(run.stderr, FAILURE_LINE), groups, run.stderr);
    assert.equal(run.stderr, FAILURE_LINE.repeat(groups));
    assert.deepEqual(
      [...run.givenUp].sort(),
      [...report.groups].sort(),
      'the teardown gave up on each group at its deadline',
    );
    // One after the other they would take a 2 s deadline each.
    const took = ended - report.ending;
    assert.ok(took < (groups * 2000) / 2, `the teardown of ${groups} groups took ${took} ms`);
  } finally {
    for (let i = 0; i < groups; i++) {
      const file = path.join(dir, `stuck-${i}`);
      if (fs.existsSync(file)) killAll([Number(fs.readFileSync(file, 'utf8'))]);
    }
    fs.rmSync(dir, { recursive: true });
  }
  for (const group of report?.groups ?? []) {
    await eventually(() => groupMembers(group).length === 0, 'the zombie collected by the reaper');
  }
});

// Kills what is left of a stuck fixture whose pid file is `pidFile`. Most
// runs have the zombie's parent killed, and its pid may be another process's
// by now: only one that names this run's file is it.
function killStuckParent(pidFile) {
  if (!fs.existsSync(pidFile)) return;
  const stuckParent = Number(fs.readFileSync(pidFile, 'utf8'));
  const cmdline = attempt(() => fs.readFileSync(`/proc/${stuckParent}/cmdline`, 'utf8'));
  if (typeof cmdline === 'string' && cmdline.includes(pidFile)) killAll([stuckParent]);
}

test('a rollback in flight when the host exits: the teardown waits for it, no second rollback', () => {
  const dir = tempDir();
  const pidFile = path.join(dir, 'stuck-parent');
  try {
    const { status, report, stderr } = runHost('inFlight', 'exit', pidFile);
    assert.equal(status, 3, stderr);
    assert.equal(stderr, '', 'the rollback in flight succeeded, and nothing else rolled the child back');
    assert.deepEqual(groupMembers(report.groups[0]), [], 'the group was gone before the host ended');
  } finally {
    killStuckParent(pidFile);
    fs.rmSync(dir, { recursive: true });
  }
});

// Each order of the teardown at exit() and the completion of the rollback on
// the host's main thread, held in place by the tests' build (faults.hpp):
// by chance; with the completion finding the job taken; with it waiting for
// the list before the teardown took the job, and after; and with it running
// while exit() has not gone on. And once with the fixture slow to write its
// pid file, which the host must never read before it is whole: an empty one
// had it kill its own process group.
const HOLDS = [
  ['', {}],
  [' (completion-late)', { CHILD_KEEPER_FAULT: 'completion-late' }],
  [' (completion-first)', { CHILD_KEEPER_FAULT: 'completion-first' }],
  [' (settle-late)', { CHILD_KEEPER_FAULT: 'settle-late' }],
  [' (exit-late)', { CHILD_KEEPER_FAULT: 'exit-late' }],
  [' (a pid file slow to be written)', { CHILD_KEEPER_FIXTURE_HOLD: '1' }],
];
for (const [held, environment] of HOLDS) {
  test(`a rollback in flight when native code calls exit() on another thread${held}: the teardown waits for it`, () => {
    const dir = tempDir();
    const pidFile = path.join(dir, 'stuck-parent');
    try {
      const run = spawnSync(process.execPath, [host, 'inFlight', 'return', pidFile, 'native'], {
        encoding: 'utf8',
        timeout: 60000,
        env: { ...process.env, ...environment },
      });
      assert.equal(run.error, undefined, 'the host ended by itself');
      assert.equal(run.signal, null, `the host ended by ${run.signal}`);
      assert.equal(run.status, 3, run.stderr);
      assert.equal(run.stderr, '', 'the rollback in flight succeeded, and nothing else rolled the child back');
      const group = JSON.parse(run.stdout.split('\n')[0]).groups[0];
      assert.deepEqual(groupMembers(group), [], 'the group was gone before the host ended');
    } finally {
      killStuckParent(pidFile);
      fs.rmSync(dir, { recursive: true });
    }
  });
}

test('a rollback in flight that gives up when the host exits: the teardown tries again, one line', async () => {
  const dir = tempDir();
  const pidFile = path.join(dir, 'stuck-parent');
  let group = 0;
  try {
    const run = runHost('inFlightStuck', 'exit', pidFile);
    group = run.report.groups[0];
    checkOneFailureLine(run, 3, false);
    assert.deepEqual(run.givenUp, [group], 'both rollbacks gave up at their deadline');
    assert.ok(groupMembers(group).length > 0, 'the zombie is still in the group');
  } finally {
    killStuckParent(pidFile);
    fs.rmSync(dir, { recursive: true });
  }
  await eventually(() => groupMembers(group).length === 0, 'the zombie collected by the reaper');
});

test('a rollback in flight when a Worker exits: its teardown waits for it', async () => {
  const dir = tempDir();
  const pidFile = path.join(dir, 'stuck-parent');
  try {
    const { report } = await runWorker('inFlight', 'exit', pidFile);
    assert.deepEqual(groupMembers(report.groups[0]), [], 'the group was gone before the Worker ended');
    const ours = ownChildren().map(({ pid }) => pid);
    assert.ok(!ours.includes(report.groups[0]), 'the child was collected');
  } finally {
    killStuckParent(pidFile);
    fs.rmSync(dir, { recursive: true });
  }
});

// The teardown at exit() waits for a call in flight on another thread only
// so long: here the call is stuck in the host's own JavaScript for 30 s.
test('exit() on another thread while a call is stuck in a getter: the teardown gives up on that list', () => {
  const run = spawnSync(process.execPath, [host, 'exitDuringGetter', 'return'], { encoding: 'utf8', timeout: 60000 });
  const child = JSON.parse(run.stdout.split('\n')[0]).groups[0];
  try {
    assert.equal(run.error, undefined, 'the host ended by itself');
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stderr, FAILURE_LINE, 'one line for the list left alone');
    assert.ok(isAlive(child), 'its child was not touched');
  } finally {
    killAll([child]);
  }
});

test('teardown rolls back a record whose start could not be delivered', async () => {
  const { report, givenUp } = await runWorker('undelivered');
  assert.equal(report.code, 'ERR_OWNED_CHILD_CLEANUP');
  assert.equal(report.groups.length, 1, 'the failed start left one child');
  if (givenUp.length > 0) await groupsEnd(report, givenUp, true);
  const ours = ownChildren().map(({ pid }) => pid);
  for (const pid of report.groups) {
    assert.ok(!ours.includes(pid), `child ${pid} was collected`);
    assert.deepEqual(groupMembers(pid), []);
  }
});
