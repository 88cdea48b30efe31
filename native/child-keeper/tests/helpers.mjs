// Shared by the addon's tests: the addon, its fixtures, and what /proc says
// about the children.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';

const require = createRequire(import.meta.url);

function required(name) {
  const value = process.env[name];
  assert.ok(value, `${name} must name a built file (set by ctest)`);
  return value;
}

const shippedPath = required('CHILD_KEEPER_ADDON');
const faultPath = required('CHILD_KEEPER_FAULT_ADDON');
// Tests that must allow for a rollback that gave up at its deadline on a
// loaded machine (CHILD_KEEPER_REPORT_DEADLINES=1) run their children through
// the tests' own build, which reports each one: a line "<thread> <pid>" in the
// file CHILD_KEEPER_DEADLINES names. The first process makes the file; its
// hosts and Workers inherit the name.
const reporting = process.env.CHILD_KEEPER_REPORT_DEADLINES === '1';
if (reporting && process.env.CHILD_KEEPER_DEADLINES === undefined) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'child-keeper-deadlines-'));
  process.env.CHILD_KEEPER_DEADLINES = path.join(dir, 'deadlines');
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
}
const deadlineFile = reporting ? process.env.CHILD_KEEPER_DEADLINES : null;

export const addonPath = reporting ? faultPath : shippedPath;
export const fixture = required('CHILD_KEEPER_FIXTURE');
// The test addon first: its exit handler then runs after child-keeper's.
export const testAddon = require(required('CHILD_KEEPER_TEST_ADDON'));
export const keeper = require(addonPath);
// The tests' own build of the addon, which fails where CHILD_KEEPER_FAULT
// says (faults.hpp); loaded only where it is used.
export const loadFaultKeeper = () => require(faultPath);
// The build that `keeper` is not: a list of its own.
export const loadOtherKeeper = () => require(reporting ? shippedPath : faultPath);

// Runs `body` with the failure `point` of that build injected.
export function withFault(point, body) {
  process.env.CHILD_KEEPER_FAULT = point;
  try {
    return body();
  } finally {
    delete process.env.CHILD_KEEPER_FAULT;
  }
}

// Runs `body` with building a spawn's result failing in that build.
export const withResultFault = (body) => withFault('result', body);

// What `fn` returns, or the error it throws.
export function attempt(fn) {
  try {
    return fn();
  } catch (error) {
    return error;
  }
}

export const MESSAGES = {
  ERR_OWNED_CHILD_ARGUMENT: 'Owned child call is invalid.',
  ERR_OWNED_CHILD_SPAWN: 'Owned child could not be started.',
  ERR_OWNED_CHILD_CLEANUP: 'Owned child cleanup did not complete.',
  ERR_OWNED_CHILD_HANDLE: 'Owned child handle is invalid.',
  ERR_OWNED_CHILD_SIGNAL: 'Owned child could not be signaled.',
  ERR_OWNED_CHILD_COMMITTED: 'Owned child is committed and cannot be stopped.',
  ERR_OWNED_CHILD_LOST: 'Owned child ownership was lost.',
  ERR_OWNED_CHILD_ENUMERATION: 'Owned child group could not be enumerated.',
  ERR_OWNED_CHILD_EXITED: 'Owned child exited before commit.',
  ERR_OWNED_CHILD_CHANNEL: 'Owned child channel is unavailable.',
  ERR_OWNED_CHILD_WAIT: 'Owned child could not be waited for.',
};

// The fields an error carries besides "code": one of the sets listed for its
// code. A start that a system call refused names it; the program's own start
// also names the program.
export const DETAIL = Object.fromEntries(
  Object.keys(MESSAGES).map((code) => [
    code,
    {
      ERR_OWNED_CHILD_ARGUMENT: [['argument', 'reason']],
      ERR_OWNED_CHILD_SPAWN: [[], ['errno', 'syscall'], ['errno', 'syscall', 'path']],
    }[code] ?? [[]],
  ]),
);

export function throwsCode(fn, code, note) {
  assert.throws(
    fn,
    (error) => {
      assert.ok(error instanceof Error, 'a JavaScript Error');
      assert.equal(error.code, code);
      assert.equal(error.message, MESSAGES[code]);
      return true;
    },
    note,
  );
}

// How many times `part` occurs in `text`.
export const count = (text, part) => text.split(part).length - 1;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A child that got SIGKILL still needs a CPU to end. On a loaded machine a
// kernel that schedules each session as a group of its own (autogroup) has
// left a killed session leader waiting over 2 s for one; a rollback then
// gives false at its deadline, as it must. A test takes that outcome only for
// a child whose rollback the tests' build reported as given up at its
// deadline, never for one that merely took long.

// Where the report stands now: deadlinesSince() gives what came after.
export function deadlineMark() {
  if (deadlineFile === null) return 0;
  try {
    return fs.statSync(deadlineFile).size;
  } catch {
    return 0;
  }
}

// The rollbacks that gave up at their deadline since `mark`: the thread that
// ran each and the child's pid. Always none from the shipped build.
export function deadlinesSince(mark) {
  if (deadlineFile === null) return [];
  let text;
  try {
    text = fs.readFileSync(deadlineFile, 'latin1').slice(mark);
  } catch {
    return [];
  }
  return text
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => {
      const [thread, pid] = line.split(' ').map(Number);
      return { thread, pid };
    });
}

// The pids given up since `mark`, each once.
export const givenUpSince = (mark) => [...new Set(deadlinesSince(mark).map(({ pid }) => pid))];

// The kernel's id of the calling thread, as the report names it.
export const threadId = () => Number(fs.readlinkSync('/proc/thread-self').split('/')[2]);

// `fn`'s result and how many milliseconds it took.
export function timed(fn) {
  const started = performance.now();
  const result = fn();
  return { result, ms: performance.now() - started };
}

// rollbackSync of `child` ({handle, pid}), which can be rolled back, called
// again while a call gives false and was reported to have given up at its
// deadline, at most `tries` times.
export function rollbackWithin(target, child, tries = 5) {
  let result = false;
  for (let i = 0; i < tries; i++) {
    const mark = deadlineMark();
    result = target.rollbackSync(child.handle);
    if (result !== false || !givenUpSince(mark).includes(child.pid)) break;
  }
  return result;
}

// Polls every 10 ms, a bounded number of times; fails the test if the
// condition never holds.
export async function eventually(condition, note = 'condition', tries = 1000) {
  for (let i = 0; i < tries; i++) {
    const value = condition();
    if (value) return value;
    await sleep(10);
  }
  assert.fail(`never true: ${note}`);
}

// Fields 3 to 6 of /proc/PID/stat, or null once the process is gone.
export function procStat(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
  } catch {
    return null;
  }
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return {
    state: fields[0],
    ppid: Number(fields[1]),
    pgrp: Number(fields[2]),
    session: Number(fields[3]),
  };
}

// Field 22 of /proc/PID/stat, the start time in clock ticks: with the pid it
// names one process, also after the pid was given out again. Null once gone.
export function startTime(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    return Number(text.slice(text.lastIndexOf(')') + 2).split(' ')[19]);
  } catch {
    return null;
  }
}

export const isAlive = (pid) => {
  const stat = procStat(pid);
  return stat !== null && stat.state !== 'Z';
};

export const exists = (pid) => procStat(pid) !== null;

function allPids() {
  return fs
    .readdirSync('/proc')
    .filter((name) => /^[1-9][0-9]*$/.test(name))
    .map(Number);
}

// Every process, zombies included, whose process group is `pgid`.
export function groupMembers(pgid) {
  return allPids().filter((pid) => procStat(pid)?.pgrp === pgid);
}

// After a teardown that gave up on it: collects the child `pid` once it has
// ended alone in its group. It is then this process's zombie, which nobody
// else will collect.
export function collectGivenUp(pid) {
  const stat = procStat(pid);
  if (stat?.state === 'Z' && stat.ppid === process.pid && isDeepStrictEqual(groupMembers(pid), [pid])) {
    testAddon.reap(pid);
  }
}

// Children of this process, with their states.
export function ownChildren() {
  return allPids()
    .map((pid) => ({ pid, stat: procStat(pid) }))
    .filter(({ stat }) => stat?.ppid === process.pid);
}

export const zombieChildren = () => ownChildren().filter(({ stat }) => stat.state === 'Z');

export function fdTargets(pid) {
  const dir = `/proc/${pid}/fd`;
  const result = {};
  for (const name of fs.readdirSync(dir)) {
    try {
      result[name] = fs.readlinkSync(path.join(dir, name));
    } catch {
      // closed while listed
    }
  }
  return result;
}

// The descriptors of a fresh child once its program runs: right after the
// start, the dynamic loader of the program may still hold a file of its own
// open. Polls until the list equals `expected` (bounded) and gives the last
// one seen, for the caller to compare.
export async function steadyDescriptors(pid, expected) {
  let seen = [];
  for (let i = 0; i < 200; i++) {
    seen = Object.keys(fdTargets(pid)).sort();
    if (JSON.stringify(seen) === JSON.stringify(expected)) break;
    await sleep(10);
  }
  return seen;
}

export const openDescriptorCount = () => fs.readdirSync('/proc/self/fd').length;

export function nulSeparated(file) {
  const text = fs.readFileSync(file, 'utf8');
  return text === '' ? [] : text.replace(/\0$/, '').split('\0');
}

// The parent of a vfork-style start resumes while the kernel is still
// setting up the new program: descriptors marked close-on-exec may still be
// open and the argument area may still be empty. The argument vector is
// filled in last, so a non-empty /proc/PID/cmdline means the start is over.
export function settled(pid) {
  return eventually(() => fs.readFileSync(`/proc/${pid}/cmdline`).length > 0, `exec of ${pid} done`);
}

export function statusField(pid, name) {
  const line = fs
    .readFileSync(`/proc/${pid}/status`, 'utf8')
    .split('\n')
    .find((l) => l.startsWith(`${name}:`));
  return line.slice(name.length + 1).trim();
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'child-keeper-'));
}

export const SH = '/bin/sh';
export const sh = (script, input = null, environment = []) =>
  keeper.spawn(SH, ['sh', '-c', script], environment, input);

// Ends an owned child and its group for good, whatever state it is in.
export function cleanup(child) {
  try {
    keeper.rollbackSync(child.handle);
  } catch {
    // already dropped or committed
  }
}

// Fills the descriptor table so that exactly `free` more can be opened, runs
// `body` and always restores the table. Nothing in `body` may wait.
export function withFreeDescriptors(free, body) {
  const fillers = testAddon.limitDescriptors(free);
  assert.ok(Array.isArray(fillers), 'the descriptor table could be filled');
  try {
    return body();
  } finally {
    testAddon.restoreDescriptors(fillers);
  }
}
