// Environment teardown: uncommitted children are rolled back with their
// groups, committed ones are left running, failures get one line each.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { SHARE_ENV, Worker } from 'node:worker_threads';

import { eventually, exists, groupMembers, isAlive, ownChildren, tempDir, testAddon } from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const host = path.join(here, 'teardown-host.mjs');
const FAILURE_LINE = 'Uncommitted child cleanup failed.\n';

function runHost(...args) {
  const run = spawnSync(process.execPath, ['--expose-gc', host, ...args], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  return { report: JSON.parse(run.stdout), stderr: run.stderr };
}

function checkRolledBackAndCommitted(report) {
  assert.equal(report.members.length, 3, 'the uncommitted child had two grandchildren');
  for (const pgid of report.groups) {
    assert.deepEqual(groupMembers(pgid), [], `group ${pgid} is gone`);
  }
  assert.ok(report.members.every((pid) => !exists(pid)));
  assert.ok(isAlive(report.committed), 'the committed child runs on');
}

test('a host that ends normally: uncommitted groups gone, committed child alive, stderr empty', () => {
  const { report, stderr } = runHost('normal');
  try {
    checkRolledBackAndCommitted(report);
    assert.equal(stderr, '');
  } finally {
    process.kill(report.committed, 'SIGKILL');
  }
});

// A Worker shares this process: its children are ours, and a child that its
// teardown failed to collect would stay behind as our zombie. The
// environment is shared so that the addon sees what the host sets.
async function runWorker(scenario) {
  const worker = new Worker(host, { workerData: [scenario], env: SHARE_ENV });
  let report = null;
  worker.on('message', (message) => {
    report = message;
  });
  const code = await new Promise((resolve, reject) => {
    worker.on('exit', resolve);
    worker.on('error', reject);
  });
  assert.equal(code, 0);
  return report;
}

test('teardown of a worker_threads Worker', async () => {
  const report = await runWorker('normal');
  try {
    checkRolledBackAndCommitted(report);
  } finally {
    process.kill(report.committed, 'SIGKILL');
    // The worker's children are this process's children.
    assert.equal(testAddon.reap(report.committed), true);
  }
});

test('a lost uncommitted child: exactly one failure line', () => {
  const { stderr } = runHost('lost');
  assert.equal(stderr, FAILURE_LINE);
});

test('a group that cannot be emptied: one failure line after the rollback gave up', async () => {
  const dir = tempDir();
  const pidFile = path.join(dir, 'stuck-parent');
  let group = 0;
  try {
    const { report, stderr } = runHost('stuck', pidFile);
    group = report.groups[0];
    assert.equal(stderr, FAILURE_LINE);
    assert.ok(groupMembers(group).length > 0, 'the zombie is still in the group');
  } finally {
    process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGKILL');
    fs.rmSync(dir, { recursive: true });
  }
  await eventually(() => groupMembers(group).length === 0, 'the zombie collected by the reaper');
});

test('teardown rolls back a record whose start could not be delivered', async () => {
  const report = await runWorker('undelivered');
  assert.equal(report.code, 'ERR_OWNED_CHILD_CLEANUP');
  assert.equal(report.groups.length, 1, 'the failed start left one child');
  const ours = ownChildren().map(({ pid }) => pid);
  for (const pid of report.groups) {
    assert.ok(!ours.includes(pid), `child ${pid} was collected`);
    assert.deepEqual(groupMembers(pid), []);
  }
});
