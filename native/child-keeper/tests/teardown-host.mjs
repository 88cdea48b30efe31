// A host for teardown.test.mjs, as a process or as a Worker: starts children in
// the way named by its argument, reports them as JSON on standard output (or
// to the parent thread), then simply ends, so that teardown is what ends them.
import fs from 'node:fs';
import { isMainThread, parentPort, workerData } from 'node:worker_threads';

import {
  attempt,
  fixture,
  groupMembers,
  keeper,
  loadFaultKeeper,
  ownChildren,
  sh,
  testAddon,
  withResultFault,
} from './helpers.mjs';

const settle = () => new Promise((resolve) => setTimeout(resolve, 10));

async function withGrandchildren() {
  const child = sh('sleep 100 & sleep 100 & wait');
  for (let i = 0; i < 500 && keeper.members(child.handle) !== 2; i++) await settle();
  return child;
}

async function normal() {
  const uncommitted = await withGrandchildren();
  const channel = keeper.spawnChannel('/bin/sleep', ['sleep', '100'], [], null);
  const committed = sh('exec sleep 100');
  keeper.commit(committed.handle);
  // A child whose handle object is collected: only teardown can reach it.
  let forgotten = sh('exec sleep 100');
  const forgottenPid = forgotten.pid;
  forgotten = null;
  globalThis.gc?.();
  return {
    groups: [uncommitted.pid, channel.pid, forgottenPid],
    members: groupMembers(uncommitted.pid),
    committed: committed.pid,
  };
}

async function lost() {
  const child = sh('exit 0');
  while (keeper.observe(child.handle).state !== 'exited') await settle();
  testAddon.reap(child.pid);
  return { groups: [child.pid] };
}

async function stuck(pidFile) {
  const child = keeper.spawn(fixture, ['fixture', 'stuck', pidFile], [], null);
  // The file appears once the zombie is in the group.
  for (let i = 0; i < 500 && !fs.existsSync(pidFile); i++) await settle();
  return { groups: [child.pid] };
}

// A start whose rollback failed: its record stays undelivered, and only
// teardown is left to roll it back. The tests' build of the addon fails to
// build the result, and without a free descriptor the group cannot be listed.
async function undelivered() {
  const faulty = loadFaultKeeper();
  const before = new Set(ownChildren().map(({ pid }) => pid));
  const fillers = testAddon.limitDescriptors(0);
  let error;
  try {
    error = withResultFault(() => attempt(() => faulty.spawn('/bin/sleep', ['sleep', '100'], [], null)));
  } finally {
    testAddon.restoreDescriptors(fillers);
  }
  return {
    code: error.code,
    groups: ownChildren()
      .map(({ pid }) => pid)
      .filter((pid) => !before.has(pid)),
  };
}

const scenarios = { normal, lost, stuck, undelivered };
const [scenario, argument] = isMainThread ? process.argv.slice(2) : workerData;
const report = await scenarios[scenario](argument);
if (isMainThread) {
  process.stdout.write(JSON.stringify(report));
} else {
  parentPort.postMessage(report);
}
