// spawn and spawnChannel: argument rules, the child's real state, input.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import {
  attempt,
  cleanup,
  eventually,
  fdTargets,
  keeper,
  nulSeparated,
  openDescriptorCount,
  ownChildren,
  procStat,
  settled,
  steadyDescriptors,
  sh,
  statusField,
  tempDir,
  testAddon,
  throwsCode,
  withFreeDescriptors,
} from './helpers.mjs';

const O_CLOEXEC = 0o2000000;
const OK = ['/bin/true', ['true'], [], null];
// glibc keeps signals 32 and 33 for itself; its posix_spawn leaves them
// ignored in the child and no program can name them. Every other signal is
// checked.
const APPLICATION_SIGNALS = ~((1n << 31n) | (1n << 32n)) & 0xffffffffffffffffn;
const signalSet = (pid, field) => BigInt(`0x${statusField(pid, field)}`) & APPLICATION_SIGNALS;

function withArgument(index, value) {
  const args = [...OK];
  args[index] = value;
  return args;
}

// An array whose element `index` is a getter that throws `thrown`.
function throwingAt(values, index, thrown) {
  const array = [...values];
  Object.defineProperty(array, index, {
    get() {
      throw thrown;
    },
  });
  return array;
}

// [case, arguments, the argument named as refused, the reason given]
const REFUSED = [
  ['a relative file', withArgument(0, 'bin/true'), 'file', 'not absolute'],
  ['a file that is no string', withArgument(0, 5), 'file', 'not a string'],
  ['an empty file', withArgument(0, ''), 'file', 'not absolute'],
  ['an empty argv', withArgument(1, []), 'argv', 'empty'],
  ['argv not an array', withArgument(1, 'true'), 'argv', 'not an array'],
  ['argv with a number', withArgument(1, ['true', 1]), 'argv[1]', 'not a string'],
  ['argv of 4097 entries', withArgument(1, Array(4097).fill('a')), 'argv', 'more than 4096 entries'],
  ['environment not an array', withArgument(2, 'A=1'), 'environment', 'not an array'],
  ['an environment entry beginning with =', withArgument(2, ['A=1', '=x']), 'environment[1]', 'begins with "="'],
  ['an environment entry without =', withArgument(2, ['PATH']), 'environment[0]', 'has no "="'],
  ['an environment of 4097 entries', withArgument(2, Array(4097).fill('A=1')), 'environment', 'more than 4096 entries'],
  ['a NUL in the file', withArgument(0, '/bin/tr\0ue'), 'file', 'contains NUL'],
  ['a NUL in argv', withArgument(1, ['true', 'tr\0ue']), 'argv[1]', 'contains NUL'],
  ['a NUL in the environment', withArgument(2, ['A=\0']), 'environment[0]', 'contains NUL'],
  ['a NUL in the input', withArgument(3, 'a\0b'), 'input', 'contains NUL'],
  ['input undefined', withArgument(3, undefined), 'input', 'not a string or null'],
  ['input a number', withArgument(3, 7), 'input', 'not a string or null'],
  ['input of 4097 bytes', withArgument(3, 'x'.repeat(4097)), 'input', 'longer than 4096 bytes'],
  ['input of 4097 UTF-8 bytes from fewer characters', withArgument(3, 'é'.repeat(2048) + 'x'), 'input', 'longer than 4096 bytes'],
  ['a string of 65537 UTF-8 bytes', withArgument(1, ['é'.repeat(32768) + 'x']), 'argv[0]', 'longer than 65536 bytes'],
  // The getter's own exception must not come through instead of the coded one.
  ['argv with a getter that throws', withArgument(1, throwingAt(['true', 'a'], 1, new Error('getter'))), 'argv[1]', 'could not be read'],
  ['argv with a getter that throws no Error', withArgument(1, throwingAt(['true'], 0, 42)), 'argv[0]', 'could not be read'],
  ['an environment with a getter that throws', withArgument(2, throwingAt(['A=1'], 0, new TypeError('env'))), 'environment[0]', 'could not be read'],
  ['argv a proxy of an array', withArgument(1, new Proxy(['true'], {})), 'argv', 'not an array'],
  ['two bad arguments: the first is named', ['bin/true', ['true'], [], 7], 'file', 'not absolute'],
];

test('bad arguments are refused and start nothing; the error names the argument and why', () => {
  const before = ownChildren().length;
  const descriptors = openDescriptorCount();
  for (const method of ['spawn', 'spawnChannel']) {
    for (const [what, args, argument, reason] of REFUSED) {
      throwsCode(() => keeper[method](...args), 'ERR_OWNED_CHILD_ARGUMENT', `${method}: ${what}`);
      const error = attempt(() => keeper[method](...args));
      assert.deepEqual({ argument: error.argument, reason: error.reason }, { argument, reason }, `${method}: ${what}`);
    }
    const counted = attempt(() => keeper[method](...OK.slice(0, 3)));
    assert.deepEqual([counted.argument, counted.reason], ['arguments', 'expected 4, got 3'], `${method}: count`);
  }
  assert.equal(ownChildren().length, before, 'no process started');
  assert.equal(openDescriptorCount(), descriptors, 'no descriptor left open');
});

test('limits are inclusive: accepted arguments at their bounds', () => {
  const accepted = [
    ['an empty environment', withArgument(2, [])],
    ['an entry with an empty value', withArgument(2, ['A='])],
    ['input of 4096 bytes', withArgument(3, 'x'.repeat(4096))],
    ['an empty input', withArgument(3, '')],
    ['argv of 4096 entries', withArgument(1, Array(4096).fill('a'))],
    ['a string of 65536 UTF-8 bytes', withArgument(1, ['é'.repeat(32768)])],
  ];
  for (const [what, args] of accepted) {
    const child = keeper.spawn(...args);
    assert.ok(child.pid >= 2, what);
    assert.equal(keeper.rollbackSync(child.handle), true, what);
  }
});

test('a program that cannot be started: spawn error with errno, syscall and path; no record, no descriptor', () => {
  const dir = tempDir();
  const notExecutable = path.join(dir, 'plain');
  fs.writeFileSync(notExecutable, '#!/bin/sh\n', { mode: 0o644 });
  const descriptors = openDescriptorCount();
  const stdin = fs.readlinkSync('/proc/self/fd/0');
  const before = ownChildren().length;
  for (const method of ['spawn', 'spawnChannel']) {
    for (const [file, errno] of [
      ['/nonexistent/program', -os.constants.errno.ENOENT],
      [notExecutable, -os.constants.errno.EACCES],
      [dir, -os.constants.errno.EACCES],
    ]) {
      throwsCode(() => keeper[method](file, ['x'], [], 'input'), 'ERR_OWNED_CHILD_SPAWN', `${method} ${file}`);
      const error = attempt(() => keeper[method](file, ['x'], [], null));
      assert.deepEqual(
        { errno: error.errno, syscall: error.syscall, path: error.path },
        { errno, syscall: 'posix_spawn', path: file },
        `${method} ${file}`,
      );
    }
  }
  assert.equal(openDescriptorCount(), descriptors);
  assert.equal(fs.readlinkSync('/proc/self/fd/0'), stdin, 'the host\'s standard input untouched');
  assert.equal(ownChildren().length, before);
  fs.rmSync(dir, { recursive: true });
});

test('the child leads its own session and group, with exactly its argv and environment', async () => {
  const environment = ['A=1', 'B=', 'C=x=y', 'PATH=/nowhere'];
  const argv = ['sleeper', '100', ''];
  for (const method of ['spawn', 'spawnChannel']) {
    const child = keeper[method]('/bin/sleep', argv.slice(0, 2), environment, null);
    try {
      await settled(child.pid);
      const stat = procStat(child.pid);
      assert.equal(stat.pgrp, child.pid, `${method}: group leader`);
      assert.equal(stat.session, child.pid, `${method}: session leader`);
      assert.equal(stat.ppid, process.pid);
      assert.deepEqual(nulSeparated(`/proc/${child.pid}/environ`), environment, method);
      assert.deepEqual(nulSeparated(`/proc/${child.pid}/cmdline`), argv.slice(0, 2), method);
    } finally {
      cleanup(child);
    }
  }
});

test('every signal at its default action and none blocked, though the host ignores SIGPIPE and its thread blocks signals', async () => {
  const SIGPIPE_BIT = 1n << 12n;
  assert.ok(BigInt(`0x${statusField(process.pid, 'SigIgn')}`) & SIGPIPE_BIT, 'the host ignores SIGPIPE');
  const children = [];
  assert.equal(testAddon.blockSignals(), true);
  try {
    // /proc/PID/status shows the main thread, the one that spawns.
    assert.notEqual(signalSet(process.pid, 'SigBlk'), 0n, 'the spawning thread blocks signals');
    for (const method of ['spawn', 'spawnChannel']) {
      children.push([method, keeper[method]('/bin/sleep', ['sleep', '100'], [], 'x')]);
    }
  } finally {
    testAddon.restoreSignals();
  }
  try {
    for (const [method, child] of children) {
      await settled(child.pid);
      assert.equal(signalSet(child.pid, 'SigIgn'), 0n, `${method}: ignored`);
      assert.equal(signalSet(child.pid, 'SigBlk'), 0n, `${method}: blocked`);
    }
  } finally {
    children.forEach(([, child]) => cleanup(child));
  }
});

test('descriptors 0 to 2: input pipe or /dev/null, output discarded; nothing else', async () => {
  const cases = [
    ['spawn', null, ['0', '1', '2']],
    ['spawn', 'text', ['0', '1', '2']],
    ['spawnChannel', null, ['0', '1', '2', '3']],
    ['spawnChannel', 'text', ['0', '1', '2', '3']],
  ];
  for (const [method, input, expected] of cases) {
    const child = keeper[method]('/bin/sleep', ['sleep', '100'], [], input);
    try {
      assert.deepEqual(await steadyDescriptors(child.pid, expected), expected, `${method} ${input}`);
      const fds = fdTargets(child.pid);
      assert.match(fds[0], input === null ? /^\/dev\/null$/ : /^pipe:/);
      assert.equal(fds[1], '/dev/null');
      assert.equal(fds[2], '/dev/null');
      if (method === 'spawnChannel') assert.match(fds[3], /^socket:/);
    } finally {
      cleanup(child);
    }
  }
});

test('the host\'s descriptors without close-on-exec do not reach the child', async () => {
  const plain = testAddon.openPlain(40);
  try {
    for (const fd of plain) {
      const flags = fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'utf8').match(/flags:\s+([0-7]+)/)[1];
      assert.equal(parseInt(flags, 8) & O_CLOEXEC, 0, 'the fixture is inheritable');
    }
    for (const [method, expected] of [
      ['spawn', ['0', '1', '2']],
      ['spawnChannel', ['0', '1', '2', '3']],
    ]) {
      const child = keeper[method]('/bin/sleep', ['sleep', '100'], [], 'x');
      try {
        assert.deepEqual(await steadyDescriptors(child.pid, expected), expected, method);
      } finally {
        cleanup(child);
      }
    }
  } finally {
    testAddon.closeAll(plain);
  }
});

// The closing of the host's descriptors must start right above the child's
// layout: the host's own low descriptors, made inheritable here as a careless
// library of the host might, stay out of the child too.
test('the host\'s inheritable descriptors 3 to 5 do not reach the child', async () => {
  const low = [3, 4, 5];
  for (const fd of low) assert.ok(fs.existsSync(`/proc/self/fd/${fd}`), `the host holds descriptor ${fd}`);
  for (const [method, expected] of [
    ['spawn', ['0', '1', '2']],
    ['spawnChannel', ['0', '1', '2', '3']],
  ]) {
    let child;
    assert.equal(testAddon.inheritable(low, true), true, 'descriptors 3 to 5 made inheritable');
    try {
      child = keeper[method]('/bin/sleep', ['sleep', '100'], [], null);
    } finally {
      assert.equal(testAddon.inheritable(low, false), true, 'close-on-exec put back');
    }
    try {
      assert.deepEqual(await steadyDescriptors(child.pid, expected), expected, method);
      if (method === 'spawnChannel') assert.match(fdTargets(child.pid)[3], /^socket:/);
    } finally {
      cleanup(child);
    }
  }
});

async function finished(child) {
  await eventually(() => keeper.observe(child.handle).state === 'exited', 'child ended');
  assert.equal(keeper.release(child.handle), true);
}

test('input reaches standard input exactly; null and empty input end at once', async () => {
  const dir = tempDir();
  const full = Array.from({ length: 4096 }, (_, i) => String.fromCharCode(32 + (i % 95))).join('');
  for (const [what, input, expected] of [
    ['4096 bytes', full, full],
    ['UTF-8', 'grüße ✓', 'grüße ✓'],
    ['empty', '', ''],
    ['null', null, ''],
  ]) {
    const out = path.join(dir, 'out');
    const child = keeper.spawn('/bin/sh', ['sh', '-c', 'cat > "$1"; echo noise; echo noise >&2', 'sh', out], [], input);
    await finished(child);
    assert.equal(fs.readFileSync(out, 'utf8'), expected, what);
  }
  fs.rmSync(dir, { recursive: true });
});

test('a child that ends before reading its input is delivered all the same', async () => {
  for (const method of ['spawn', 'spawnChannel']) {
    const child = keeper[method]('/bin/true', ['true'], [], 'x'.repeat(4096));
    assert.ok(child.pid >= 2);
    await finished(child);
  }
});

test('the child runs its own program and nothing is written to its output', async () => {
  const child = sh('echo out; echo err >&2; exit 4');
  await eventually(() => keeper.observe(child.handle).state === 'exited', 'child ended');
  assert.deepEqual(keeper.observe(child.handle), { state: 'exited', code: 4, signal: null });
  assert.equal(keeper.release(child.handle), true);
});

test('a host whose SIGPIPE is at its default action survives input and channel writes that meet no reader', () => {
  const host = path.join(path.dirname(new URL(import.meta.url).pathname), 'sigpipe-host.mjs');
  const run = spawnSync(process.execPath, [host], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.signal, null, `the host was killed: ${run.stderr}`);
  assert.equal(run.status, 0, run.stderr);
  const report = JSON.parse(run.stdout);
  assert.deepEqual(report, {
    ignoredBefore: true,
    reset: true,
    ignoredAfter: false,
    inputs: [
      { method: 'spawn', state: 'running', rolledBack: true },
      { method: 'spawnChannel', state: 'running', rolledBack: true },
    ],
    channelWrite: 'ERR_OWNED_CHILD_CHANNEL',
    released: true,
  });
});

// With few descriptors left each step of a start fails in turn. The parent
// needs two for the pipe or the socket pair, and three at once to take a
// channel child's identity (pidfd, /proc and the process's stat file) after
// it has closed its copy of the child's end; the child needs none of its own.
const STARVED = [
  ['spawn: none left is enough without input', 'spawn', null, 0, true],
  ['spawn: none for the input pipe', 'spawn', 'x', 1, false],
  ['spawn: just the pipe', 'spawn', 'x', 2, true],
  ['spawnChannel: none for the socket pair', 'spawnChannel', null, 1, false],
  ['spawnChannel: started, no room for the identity', 'spawnChannel', null, 2, false],
  ['spawnChannel: started, one short for the identity', 'spawnChannel', null, 3, false],
  ['spawnChannel: room for the identity', 'spawnChannel', null, 4, true],
];

test('a start that runs out of descriptors at any step leaves nothing behind', () => {
  for (const [what, method, input, free, starts] of STARVED) {
    const descriptors = openDescriptorCount();
    const children = ownChildren().length;
    const outcome = withFreeDescriptors(free, () => {
      try {
        return keeper[method]('/bin/sleep', ['sleep', '100'], [], input);
      } catch (error) {
        return error;
      }
    });
    if (starts) {
      assert.ok(outcome.pid >= 2, `${what}: ${outcome.code}`);
      assert.equal(keeper.rollbackSync(outcome.handle), true, what);
    } else {
      assert.ok(outcome instanceof Error, `${what}: refused`);
      assert.equal(outcome.code, 'ERR_OWNED_CHILD_SPAWN', what);
      assert.equal(outcome.message, 'Owned child could not be started.', what);
    }
    assert.equal(openDescriptorCount(), descriptors, `${what}: no descriptor left open`);
    assert.equal(ownChildren().length, children, `${what}: no child left, not even a zombie`);
  }
});
