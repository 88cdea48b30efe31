// Random sequences of calls to every method with random arguments, each
// checked by random-host.mjs against a model of its records; then teardown of
// the environment that made them, in a Worker or a process of its own, must
// leave no process of any group they started and no descriptor open.
//
// Replay: CHILD_KEEPER_SEED=<seed> runs that seed alone; CHILD_KEEPER_SEEDS
// sets how many seeds run (from a random first one), CHILD_KEEPER_CALLS how
// many calls each makes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomInt } from 'node:crypto';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';

import {
  eventually,
  groupMembers,
  isAlive,
  openDescriptorCount,
  ownChildren,
  startTime,
  testAddon,
} from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const host = path.join(here, 'random-host.mjs');
const FAILURE_LINE = 'Uncommitted child cleanup failed.\n';

const CALLS = Number(process.env.CHILD_KEEPER_CALLS ?? 2000);
const SEED_COUNT = Number(process.env.CHILD_KEEPER_SEEDS ?? 3);
const first = process.env.CHILD_KEEPER_SEED;
const SEEDS =
  first !== undefined
    ? [Number(first) >>> 0]
    : (() => {
        const base = randomInt(2 ** 32 - SEED_COUNT);
        return Array.from({ length: SEED_COUNT }, (_, i) => base + i);
      })();

// A Worker shares this process: the children it leaves are ours to check.
// With `stopAfter` (ms) it is terminated then, wherever it is; the report is
// made of what it told so far.
async function inWorker(seed, calls = CALLS, stopAfter = null) {
  const worker = new Worker(host, { workerData: [String(seed), String(calls)] });
  let report = null;
  const spawned = [];
  const committing = [];
  worker.on('message', (message) => {
    if (message.report) report = message.report;
    if (message.spawned) spawned.push(message.spawned);
    if (message.committing) committing.push(message.committing);
  });
  const timer = stopAfter === null ? null : setTimeout(() => worker.terminate(), stopAfter);
  let failure = null;
  worker.on('error', (error) => {
    failure = error;
  });
  const code = await new Promise((resolve) => worker.on('exit', resolve));
  clearTimeout(timer);
  // Any child told of may have been committed: teardown leaves those alone.
  const committed = [...new Set(committing)].map((pid) => ({ pid, running: false }));
  if (failure !== null) {
    endCommitted({ committed, stats: { terminated: true } }, true);
    throw failure;
  }
  if (stopAfter === null || report !== null) {
    assert.equal(code, 0);
    return { report, stderr: null };
  }
  return { report: { seed, stats: { terminated: stopAfter }, groups: spawned, committed }, stderr: null };
}

const inTerminatedWorker = (seed) => inWorker(seed, CALLS, 300 + (seed % 2700));

// A process of its own: what teardown writes to standard error can be read.
function inProcess(seed) {
  const run = spawnSync(process.execPath, [host, String(seed), String(CALLS)], {
    encoding: 'utf8',
    timeout: 150000,
  });
  assert.equal(run.status, 0, run.stderr);
  return { report: JSON.parse(run.stdout), stderr: run.stderr };
}

// Ends the committed children that teardown left alone, and collects those
// that are this process's own.
function endCommitted(report, own) {
  for (const { pid } of report.committed) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // the group is already empty
    }
    // After a termination the list is only a superset: some were never
    // committed and are collected already.
    const reaped = own ? testAddon.reap(pid) : null;
    if (own && report.stats.terminated === undefined) {
      assert.equal(reaped, true, `committed child ${pid} was ours to collect`);
    }
  }
}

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
    const { report, stderr } = await run(seed);
    t.diagnostic(`seed ${seed}: ${JSON.stringify(report.stats)}`);
    try {
      assert.equal(report.error, undefined, `seed ${seed}: ${report.error}`);
      for (const { pid, running } of report.committed) {
        if (running) assert.ok(isAlive(pid), `teardown left the committed child ${pid} running`);
      }
    } finally {
      endCommitted(report, own);
    }
    if (stderr !== null && !report.ambiguous) {
      assert.equal(stderr, FAILURE_LINE.repeat(report.lostUncommitted), 'one line per lost uncommitted child');
    }
    for (const group of report.groups) {
      await eventually(() => leftIn(group).length === 0, `group ${group.pgid} is empty`);
    }
    if (own) {
      assert.deepEqual(
        ownChildren().filter(({ pid }) => !children.includes(pid)),
        [],
        'no child of the run is left uncollected',
      );
    }
    assert.equal(openDescriptorCount(), descriptors, 'no descriptor left open');
  });
}
