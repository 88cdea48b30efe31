// Random sequences of calls to every method with random arguments, each
// checked by random-host.mjs against a model of its records; then teardown of
// the environment that made them (a Worker, a process of its own, a Worker
// terminated midway, or two Workers at once) must leave no process of any
// group they started but what committed children left, and no descriptor.
//
// Replay: CHILD_KEEPER_SEED=<seed> runs that seed alone; CHILD_KEEPER_SEEDS
// sets how many seeds run (from a random first one), CHILD_KEEPER_CALLS how
// many calls each makes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomInt } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';

import {
  attempt,
  collectGivenUp,
  count,
  deadlineMark,
  givenUpSince,
  groupMembers,
  isAlive,
  nulSeparated,
  openDescriptorCount,
  ownChildren,
  procStat,
  sleep,
  startTime,
  testAddon,
} from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const host = path.join(here, 'random-host.mjs');
const FAILURE_LINE = 'Uncommitted child cleanup failed.\n';

const CALLS = Number(process.env.CHILD_KEEPER_CALLS ?? 2000);
const SEED_COUNT = Number(process.env.CHILD_KEEPER_SEEDS ?? 4);
const first = process.env.CHILD_KEEPER_SEED;
const SEEDS =
  first !== undefined
    ? [Number(first) >>> 0]
    : (() => {
        const base = randomInt(2 ** 32 - SEED_COUNT);
        return Array.from({ length: SEED_COUNT }, (_, i) => base + i);
      })();

// A Worker shares this process: the children it leaves are ours to check.
// With `stopAfter` (ms) it is terminated that long after its first call,
// wherever it is then; the report is made of what it told so far.
async function inWorker(seed, calls = CALLS, stopAfter = null, hostMode = 'alone') {
  const mark = deadlineMark();
  const worker = new Worker(host, { workerData: [String(seed), String(calls), hostMode] });
  let report = null;
  const spawned = [];
  const committing = [];
  let timer = null;
  worker.on('message', (message) => {
    if (message.report) report = message.report;
    if (message.spawned) spawned.push(message.spawned);
    if (message.committing) committing.push(message.committing);
    if (message.calling && stopAfter !== null) {
      timer = setTimeout(() => worker.terminate(), stopAfter);
    }
  });
  let failure = null;
  worker.on('error', (error) => {
    failure = error;
  });
  const code = await new Promise((resolve) => worker.on('exit', resolve));
  clearTimeout(timer);
  // Of its calls or of its teardown, all in this process.
  const givenUp = givenUpSince(mark);
  // Any child told of may have been committed: teardown leaves those alone.
  const told = { committed: [], committedGroups: committing, stats: { terminated: stopAfter } };
  if (failure !== null) {
    endCommitted(told, true);
    throw failure;
  }
  if (stopAfter === null || report !== null) {
    assert.equal(code, 0);
    return { report, stderr: null, givenUp };
  }
  return { report: { ...told, seed, groups: spawned }, stderr: null, givenUp };
}

const inTerminatedWorker = (seed) => inWorker(seed, CALLS, 300 + (seed % 2700), 'terminated');

// Two environments at once, each with its own list, both this process's.
async function inTwoWorkers(seed) {
  const runs = await Promise.all([
    inWorker(seed, CALLS / 2, null, 'shared'),
    inWorker((seed ^ 0x9e3779b9) >>> 0, CALLS / 2, null, 'shared'),
  ]);
  const [first, second] = runs.map(({ report }) => report);
  const merged = { ...first, error: first.error ?? second.error, stats: [first.stats, second.stats] };
  for (const key of ['groups', 'committed', 'committedGroups']) merged[key] = [...first[key], ...second[key]];
  return { report: merged, stderr: null, givenUp: runs.flatMap(({ givenUp }) => givenUp) };
}

// A process of its own: what teardown writes to standard error can be read.
function inProcess(seed) {
  const run = spawnSync(process.execPath, [host, String(seed), String(CALLS)], {
    encoding: 'utf8',
    timeout: 150000,
  });
  assert.equal(run.status, 0, run.stderr);
  const report = JSON.parse(run.stdout);
  // After the host's mark only its teardown ran.
  return { report, stderr: run.stderr, givenUp: givenUpSince(report.deadlineMark) };
}

// Ends what committed children left behind, the children themselves
// included, and collects those that are still this process's own.
function endCommitted(report, own) {
  for (const group of report.committedGroups) {
    for (const pid of leftIn(group)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
  }
  for (const { pid } of report.committed) {
    if (own) assert.equal(testAddon.reap(pid), true, `committed child ${pid} was ours to collect`);
  }
  // After a termination some of the children told of were never committed
  // and were rolled back; committed ones are still ours to collect.
  if (own && report.stats.terminated !== undefined) {
    for (const { pgid } of report.committedGroups) testAddon.reap(pgid);
  }
}

// A process's arguments, for a failure's message; it may be gone already.
const cmdline = (pid) => attempt(() => nulSeparated(`/proc/${pid}/cmdline`));

// Processes left in a group that a run started. The machine may give the
// group's id out again once the group is empty, and a new session leader with
// it is no process of ours: the leader of the group is known by its start.
function leftIn({ pgid, start }) {
  const members = groupMembers(pgid);
  if (members.includes(pgid) && startTime(pgid) !== start) return [];
  return members;
}

const HOSTS = [
  ['Worker', inWorker, true],
  ['process', inProcess, false],
  ['Worker terminated midway', inTerminatedWorker, true],
  ['pair of Workers at once', inTwoWorkers, true],
];

test('a Worker that loads the addon and ends leaves no descriptor', async () => {
  const before = openDescriptorCount();
  await inWorker(0, 0);
  assert.equal(openDescriptorCount(), before);
});

// The seed picks the host too, so that a replay runs where the run failed.
for (const seed of SEEDS) {
  const [where, run, own] = HOSTS[seed % HOSTS.length];
  test(`seed ${seed}: ${CALLS} random calls in a ${where}, then teardown leaves nothing`, async (t) => {
    t.diagnostic(`seed ${seed}; replay with CHILD_KEEPER_SEED=${seed} CHILD_KEEPER_CALLS=${CALLS}`);
    const descriptors = openDescriptorCount();
    const children = ownChildren().map(({ pid }) => pid);
    const { report, stderr, givenUp } = await run(seed);
    t.diagnostic(`seed ${seed}: ${JSON.stringify(report.stats)}`);
    // Only a child that the tests' build reported as given up at a deadline
    // may have been dropped before it ended.
    if (givenUp.length > 0) t.diagnostic(`seed ${seed}: given up at a deadline: ${givenUp.join(' ')}`);
    try {
      assert.equal(report.error, undefined, `seed ${seed}: ${report.error}`);
      for (const { pid, running } of report.committed) {
        if (running) assert.ok(isAlive(pid), `teardown left the committed child ${pid} running`);
      }
    } finally {
      endCommitted(report, own);
    }
    if (stderr !== null && !report.ambiguous) {
      // There givenUp holds the teardown's alone: one line for each of them.
      const lines = report.lostUncommitted + givenUp.length;
      assert.equal(stderr, FAILURE_LINE.repeat(lines), 'one line per lost or given-up uncommitted child');
    }
    for (const group of report.groups) {
      for (let i = 0; i < 1000 && leftIn(group).length > 0; i++) {
        // A teardown that reached its deadline dropped a child that had not ended yet.
        if (own && givenUp.includes(group.pgid) && startTime(group.pgid) === group.start) {
          collectGivenUp(group.pgid);
        }
        await sleep(10);
      }
      const left = leftIn(group).map((pid) => ({ pid, stat: procStat(pid), cmdline: cmdline(pid) }));
      assert.deepEqual(left, [], `group ${group.pgid} is empty`);
    }
    if (own) {
      // Also one that a terminated Worker started but never told of.
      for (const pid of givenUp) if (!children.includes(pid)) collectGivenUp(pid);
      assert.deepEqual(
        ownChildren().filter(({ pid }) => !children.includes(pid)),
        [],
        'no child of the run is left uncollected',
      );
    }
    assert.equal(openDescriptorCount(), descriptors, 'no descriptor left open');
  });
}
