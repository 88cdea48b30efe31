// The figures, each beside what a host would do with Node alone: spawn cost
// against child_process.spawn; rollbackSync of a child with two grandchildren
// against killing the group and waiting for its end; members with 1000 extra
// processes on the machine against a scan of /proc from JavaScript.
import { spawn as nodeSpawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';

const require = createRequire(import.meta.url);
const keeper = require(process.argv[2]);

const SPAWN_RUNS = 1000;
const ROLLBACK_RUNS = 200;
const MEMBERS_RUNS = 200;
const EXTRA_PROCESSES = 1000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], worst: sorted[sorted.length - 1] };
}

async function waitFor(condition, tries = 3000) {
  for (let i = 0; i < tries; i++) {
    if (condition()) return;
    await sleep(1);
  }
  throw new Error('benchmark setup did not settle');
}

async function keeperSpawn() {
  const samples = [];
  for (let i = 0; i < SPAWN_RUNS; i++) {
    const start = nowMs();
    const child = keeper.spawn('/bin/true', ['true'], [], null);
    samples.push(nowMs() - start);
    await waitFor(() => keeper.observe(child.handle).state === 'exited');
    if (!keeper.release(child.handle)) throw new Error('release failed');
  }
  return summary(samples);
}

async function nodeSpawnCost() {
  const samples = [];
  for (let i = 0; i < SPAWN_RUNS; i++) {
    const start = nowMs();
    const child = nodeSpawn('/bin/true', [], { detached: true, stdio: 'ignore' });
    samples.push(nowMs() - start);
    await new Promise((resolve) => child.on('exit', resolve));
  }
  return summary(samples);
}

const TWO_GRANDCHILDREN = ['-c', 'sleep 100 & sleep 100 & wait'];

async function rollbackLatency() {
  const samples = [];
  for (let i = 0; i < ROLLBACK_RUNS; i++) {
    const child = keeper.spawn('/bin/sh', ['sh', ...TWO_GRANDCHILDREN], [], null);
    await waitFor(() => keeper.members(child.handle) === 2);
    const start = nowMs();
    const done = keeper.rollbackSync(child.handle);
    samples.push(nowMs() - start);
    if (!done) throw new Error('rollback failed');
  }
  return summary(samples);
}

// True while any process, a zombie included, is left in group `pgid`.
function groupLeft(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (error) {
    if (error.code === 'ESRCH') return false;
    throw error;
  }
}

// Node alone: SIGKILL to the group, the child's exit event, then the group
// polled until the kernel knows none of it (the leader is collected by then,
// so the cheap test is exact).
async function nodeRollback() {
  const samples = [];
  for (let i = 0; i < ROLLBACK_RUNS; i++) {
    const child = nodeSpawn('/bin/sh', TWO_GRANDCHILDREN, { detached: true, stdio: 'ignore' });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    await waitFor(() => scanGroup(child.pid).length === 3);
    const start = nowMs();
    process.kill(-child.pid, 'SIGKILL');
    await exited;
    while (groupLeft(child.pid)) await new Promise((resolve) => setImmediate(resolve));
    samples.push(nowMs() - start);
  }
  return summary(samples);
}

// Node alone: every /proc/PID/stat read, its process group compared.
function scanGroup(pgid) {
  const members = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[1-9][0-9]*$/.test(name)) continue;
    let text;
    try {
      text = fs.readFileSync(`/proc/${name}/stat`, 'latin1');
    } catch {
      continue; // gone while listed
    }
    if (Number(text.slice(text.lastIndexOf(')') + 2).split(' ')[2]) === pgid) members.push(Number(name));
  }
  return members;
}

const processCount = () => fs.readdirSync('/proc').filter((name) => /^[0-9]+$/.test(name)).length;

async function membersCost() {
  const before = processCount();
  const crowd = nodeSpawn('/bin/sh', ['-c', `i=0; while [ $i -lt ${EXTRA_PROCESSES} ]; do sleep 1000 & i=$((i+1)); done; wait`], {
    detached: true,
    stdio: 'ignore',
  });
  try {
    await waitFor(() => processCount() >= before + EXTRA_PROCESSES, 30000);
    const total = processCount();
    const child = keeper.spawn('/bin/sleep', ['sleep', '100'], [], null);
    const samples = [];
    const theirs = [];
    for (let i = 0; i < MEMBERS_RUNS; i++) {
      let start = nowMs();
      if (keeper.members(child.handle) !== 0) throw new Error('unexpected members');
      samples.push(nowMs() - start);
      if (i % 10 === 0) {
        start = nowMs();
        if (scanGroup(child.pid).length !== 1) throw new Error('unexpected members');
        theirs.push(nowMs() - start);
      }
    }
    keeper.rollbackSync(child.handle);
    return { ours: summary(samples), theirs: summary(theirs), total, load: os.loadavg()[0] };
  } finally {
    process.kill(-crowd.pid, 'SIGKILL');
    await new Promise((resolve) => crowd.on('exit', resolve));
  }
}

const load = os.loadavg()[0];
const ours = await keeperSpawn();
const theirs = await nodeSpawnCost();
const rollback = await rollbackLatency();
const nodeRollbackCost = await nodeRollback();
const members = await membersCost();

const ms = (value) => `${value.toFixed(3)} ms`.padStart(11);
const row = (name, s, goal = '') => `${name.padEnd(50)}${ms(s.median)}${ms(s.worst)}   ${goal}`;
const ratio = (a, b) => (a / b).toFixed(2);
const ratioRow = (name, a, b, goal = '') =>
  `${`  ratio ${name}`.padEnd(50)}${ratio(a.median, b.median).padStart(11)}` +
  `${ratio(a.worst, b.worst).padStart(11)}   ${goal}`;
console.log(`child-keeper benchmark: node ${process.version}, ${os.cpus().length} cpus, ${os.release()}, ` +
  `load ${load.toFixed(2)} at the start, ${members.load.toFixed(2)} with the crowd`);
console.log(`${'measure'.padEnd(50)}${'median'.padStart(11)}${'worst'.padStart(11)}   goal`);
console.log(row(`spawn /bin/true, child-keeper (${SPAWN_RUNS})`, ours));
console.log(row(`child_process.spawn detached (${SPAWN_RUNS})`, theirs));
console.log(ratioRow('child-keeper / child_process', ours, theirs, 'median <= 0.5'));
console.log(row(`rollbackSync, 2 grandchildren (${ROLLBACK_RUNS})`, rollback, 'median <= 2 ms'));
console.log(row(`Node: kill group, exit event, group gone (${ROLLBACK_RUNS})`, nodeRollbackCost));
console.log(ratioRow('rollbackSync / Node', rollback, nodeRollbackCost));
console.log(row(`members, ${members.total} processes on the machine (${MEMBERS_RUNS})`, members.ours,
  'median <= 1.5 ms (1 ms)'));
console.log(row(`Node: /proc scan of stat files (${MEMBERS_RUNS / 10})`, members.theirs));
console.log(ratioRow('members / Node', members.ours, members.theirs));
