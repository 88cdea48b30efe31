// A host for teardown.test.mjs, as a process or as a Worker: starts children in
// the way named by its first argument and reports them, so that teardown is
// what ends them. A process reports on standard output and then ends in the
// way named by its second argument:
//   return   runs out of work (a natural end)
//   exit     process.exit(3)
//   throw    an uncaught exception
//   reject   an unhandled rejection
//   sigterm  SIGTERM, which the host handles with process.exit(3)
// A Worker posts its report to its parent and ends when the parent answers:
// "return" lets it run out of work, "exit" calls process.exit(3); until then
// it stays alive.
import { spawn as startProcess } from 'node:child_process';
import fs from 'node:fs';
import { isMainThread, parentPort, Worker, workerData } from 'node:worker_threads';

import {
  attempt,
  fixture,
  groupMembers,
  keeper,
  loadFaultKeeper,
  ownChildren,
  deadlineMark,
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
    committed: [committed.pid],
  };
}

function startWorker(data) {
  const worker = new Worker(new URL(import.meta.url), { workerData: data });
  const report = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  return { worker, report };
}

// The children of "normal" twice: once from a Worker that is still alive
// when this thread ends, and once from this thread.
async function withWorker() {
  const { worker, report } = startWorker(['normal']);
  const theirs = await report;
  // Alive, but not what keeps the process running.
  worker.unref();
  const ours = await normal();
  return {
    groups: [...theirs.groups, ...ours.groups],
    members: [...theirs.members, ...ours.members],
    committed: [...theirs.committed, ...ours.committed],
  };
}

async function lost() {
  const child = sh('exit 0');
  while (keeper.observe(child.handle).state !== 'exited') await settle();
  testAddon.reap(child.pid);
  return { groups: [child.pid] };
}

async function stuckChild(pidFile) {
  // The test may have the fixture take its time over the pid file.
  const hold = process.env.CHILD_KEEPER_FIXTURE_HOLD;
  const environment = hold === undefined ? [] : [`CHILD_KEEPER_FIXTURE_HOLD=${hold}`];
  const child = keeper.spawn(fixture, ['fixture', 'stuck', pidFile], environment, null);
  // The file appears once the zombie is in the group.
  for (let i = 0; i < 500 && !fs.existsSync(pidFile); i++) await settle();
  return child;
}

// The pid of the zombie's parent. Anything but a pid of 2 or more would
// have `kill` signal this host's own group, or every process.
function stuckParentOf(pidFile) {
  const text = fs.readFileSync(pidFile, 'utf8');
  const pid = Number(text);
  if (!Number.isInteger(pid) || pid < 2) throw new Error(`no pid in ${pidFile}: ${JSON.stringify(text)}`);
  return pid;
}

async function stuck(pidFile) {
  const child = await stuckChild(pidFile);
  return { groups: [child.pid] };
}

// Several groups that cannot be emptied, one pid file each in `dir`; the
// report says when the host was about to end.
async function stuckMany(dir, count) {
  const groups = [];
  for (let i = 0; i < Number(count); i++) {
    groups.push((await stuckChild(`${dir}/stuck-${i}`)).pid);
  }
  return { groups, ending: Date.now() };
}

// A rollback still on the pool's thread when the host ends: the group
// empties only once another process kills the zombie's parent, half a second
// on. The teardown must wait for the rollback and not roll the child back a
// second time. process.exit() and a Worker's end wait for the pool's work
// themselves; exit() from native code on another thread ("native") does not,
// and this thread goes on to complete the rollback's work while the teardown
// waits for it. That Worker is ready before the rollback starts, and what
// empties the group starts only as it calls exit(), so that the rollback is
// still in flight then.
async function inFlight(pidFile, how) {
  const child = await stuckChild(pidFile);
  const stuckParent = stuckParentOf(pidFile);
  const report = { groups: [child.pid] };
  if (how !== 'native') {
    startProcess('/bin/sh', ['-c', `sleep 0.5; kill -KILL ${stuckParent}`], { stdio: 'ignore' });
    keeper.rollback(child.handle);
    return report;
  }
  const cells = new Int32Array(new SharedArrayBuffer(8));
  Atomics.store(cells, 1, 1);
  const { report: ready } = startWorker(['exitSoon', cells, stuckParent, 3]);
  await ready;
  keeper.rollback(child.handle);
  fs.writeSync(1, `${JSON.stringify(report)}\n`);
  Atomics.store(cells, 0, 1);
  Atomics.notify(cells, 0);
  return null;
}

// The same with a group that cannot be emptied: the teardown takes the
// record over once the rollback has given up, and fails once more.
async function inFlightStuck(pidFile) {
  const child = await stuckChild(pidFile);
  keeper.rollback(child.handle);
  return { groups: [child.pid] };
}

// exit() on another thread while this one is stuck in a getter inside a
// spawn: the teardown gives up waiting for the call after its bound, with
// one failure line, and leaves the list (and its child) alone.
async function exitDuringGetter() {
  const child = sh('exec sleep 100');
  const cells = new Int32Array(new SharedArrayBuffer(8));
  const { report } = startWorker(['exitWhenStuck', cells]);
  await report;
  fs.writeSync(1, `${JSON.stringify({ groups: [child.pid] })}\n`);
  const argv = ['sleep'];
  Object.defineProperty(argv, 1, {
    enumerable: true,
    get() {
      Atomics.store(cells, 0, 1);
      Atomics.notify(cells, 0);
      Atomics.wait(cells, 0, 1, 30000);
      return '100';
    },
  });
  keeper.spawn('/bin/sleep', argv, [], null);
  return null;
}

// The Worker of exitDuringGetter.
async function exitWhenStuck(cells) {
  parentPort.postMessage(null);
  Atomics.wait(cells, 0, 0, 60000);
  Atomics.store(cells, 1, 1);
  testAddon.exit(0, cells, 0);
}

// Another thread calls exit() while this one is inside a rollback that can
// only succeed once the zombie's parent is killed, about a second later.
// The process's teardown must wait for the rollback and then find the
// record gone; a start a little later must wait until the process is gone,
// or, if it came before the teardown after all, be rolled back by it.
// Once exit() has begun, this thread must not run any more of Node: it
// tells the rollback's outcome (1 for success, 2 for failure) and the late
// child's pid through shared memory, which the test addon writes out after
// the teardown, 0 for what never came.
async function exitDuringCall(pidFile) {
  const child = await stuckChild(pidFile);
  const stuckParent = stuckParentOf(pidFile);
  const cells = new Int32Array(new SharedArrayBuffer(12));
  fs.writeSync(1, `${JSON.stringify({ groups: [child.pid] })}\n`);
  const { report } = startWorker(['exitSoon', cells, stuckParent]);
  await report;
  Atomics.store(cells, 0, 1);
  Atomics.notify(cells, 0);
  const rolledBack = keeper.rollbackSync(child.handle);
  Atomics.store(cells, 1, rolledBack ? 1 : 2);
  Atomics.wait(cells, 0, 1, 300);
  const late = keeper.spawn('/bin/sleep', ['sleep', '100'], [], null);
  Atomics.store(cells, 2, late.pid);
  Atomics.wait(cells, 0, 1, 60000);
  return null;
}

// The Worker of exitDuringCall and of inFlight's "native": once told, it
// starts what empties the group a second later and calls exit(code).
async function exitSoon(cells, stuckParent, code = 0) {
  parentPort.postMessage(null);
  Atomics.wait(cells, 0, 0, 60000);
  Atomics.wait(cells, 0, 1, 200);
  startProcess('/bin/sh', ['-c', `sleep 1; kill -KILL ${stuckParent}`], { stdio: 'ignore' });
  testAddon.exit(code, cells, 3000);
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

const scenarios = {
  normal,
  withWorker,
  lost,
  stuck,
  stuckMany,
  inFlight,
  inFlightStuck,
  exitDuringCall,
  exitSoon,
  exitDuringGetter,
  exitWhenStuck,
  undelivered,
};

const processEnds = {
  return() {},
  exit() {
    process.exit(3);
  },
  throw() {
    setTimeout(() => {
      throw new Error('the host fails');
    });
  },
  reject() {
    setTimeout(() => Promise.reject(new Error('the host fails')));
  },
  sigterm() {
    process.on('SIGTERM', () => process.exit(3));
    setInterval(() => {}, 1000);
    process.kill(process.pid, 'SIGTERM');
  },
};

if (isMainThread) {
  const [scenario, end, ...rest] = process.argv.slice(2);
  const report = await scenarios[scenario](...rest);
  // Written at once: some ends leave no turn of the event loop.
  // `ending`: when the teardown began, near enough; `deadlineMark`: where the
  // report of deadlines stood then, so that the test can tell the teardown's.
  if (report !== null) {
    fs.writeSync(1, JSON.stringify({ ending: Date.now(), deadlineMark: deadlineMark(), ...report }));
  }
  processEnds[end]();
} else {
  const [scenario, ...rest] = workerData;
  const report = await scenarios[scenario](...rest);
  parentPort.postMessage({ deadlineMark: deadlineMark(), ...report });
  parentPort.once('message', (end) => {
    if (end === 'exit') process.exit(3);
    parentPort.close();
  });
}
