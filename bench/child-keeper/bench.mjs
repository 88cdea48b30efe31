// The figures: spawn cost against child_process.spawn, rollbackSync latency
// with two grandchildren, and members cost with 1000 extra processes.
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

async function rollbackLatency() {
  const samples = [];
  for (let i = 0; i < ROLLBACK_RUNS; i++) {
    const child = keeper.spawn('/bin/sh', ['sh', '-c', 'sleep 100 & sleep 100 & wait'], [], null);
    await waitFor(() => keeper.members(child.handle) === 2);
    const start = nowMs();
    const done = keeper.rollbackSync(child.handle);
    samples.push(nowMs() - start);
    if (!done) throw new Error('rollback failed');
  }
  return summary(samples);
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
    for (let i = 0; i < MEMBERS_RUNS; i++) {
      const start = nowMs();
      if (keeper.members(child.handle) !== 0) throw new Error('unexpected members');
      samples.push(nowMs() - start);
    }
    keeper.rollbackSync(child.handle);
    return { ...summary(samples), total };
  } finally {
    process.kill(-crowd.pid, 'SIGKILL');
    await new Promise((resolve) => crowd.on('exit', resolve));
  }
}

const ours = await keeperSpawn();
const theirs = await nodeSpawnCost();
const rollback = await rollbackLatency();
const members = await membersCost();

const ms = (value) => `${value.toFixed(3)} ms`.padStart(11);
const row = (name, s, goal = '') => `${name.padEnd(44)}${ms(s.median)}${ms(s.worst)}   ${goal}`;
const ratio = (a, b) => (a / b).toFixed(2);
console.log(`child-keeper benchmark: node ${process.version}, ${os.cpus().length} cpus, ${os.release()}`);
console.log(`${'measure'.padEnd(44)}${'median'.padStart(11)}${'worst'.padStart(11)}   goal`);
console.log(row(`spawn /bin/true, child-keeper (${SPAWN_RUNS})`, ours));
console.log(row(`child_process.spawn detached (${SPAWN_RUNS})`, theirs));
console.log(
  `${'  ratio child-keeper / child_process'.padEnd(44)}${ratio(ours.median, theirs.median).padStart(11)}` +
    `${ratio(ours.worst, theirs.worst).padStart(11)}   median <= 0.5`,
);
console.log(row(`rollbackSync, 2 grandchildren (${ROLLBACK_RUNS})`, rollback, 'median <= 15 ms'));
console.log(row(`members, ${members.total} processes on the machine (${MEMBERS_RUNS})`, members, 'median <= 2 ms'));
