// Registration, the argument convention and handle resolution.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { cleanup, eventually, fixture, keeper, sleep, testAddon, sh, throwsCode } from './helpers.mjs';

const METHODS = [
  ['spawn', 4],
  ['observe', 1],
  ['stopGroup', 1],
  ['members', 1],
  ['release', 1],
  ['commit', 1],
  ['rollbackSync', 1],
  ['rollbackUndelivered', null],
  ['spawnChannel', 4],
  ['channelRead', 2],
  ['channelWrite', 2],
  ['channelPeer', 1],
  ['channelClose', 1],
  ['rollback', 1],
  ['channelEnd', 1],
  ['watchExit', 2],
  ['watchChannel', 2],
];
// rollback reports through its promise: its own tests are in rollback.test.mjs.
const SYNC_METHODS = METHODS.filter(([name]) => name !== 'rollback');
const HANDLE_METHODS = SYNC_METHODS.filter(([, count]) => count !== null && count < 4);

const THROWING_TRAPS = Object.fromEntries(
  ['get', 'has', 'getPrototypeOf', 'getOwnPropertyDescriptor', 'ownKeys'].map((trap) => [
    trap,
    () => {
      throw new Error(`trap ${trap}`);
    },
  ]),
);

// Arguments that pass every test but the handle's, for each method.
function argsFor(name, handle) {
  if (name === 'channelRead') return [handle, 16];
  if (name === 'channelWrite') return [handle, Buffer.from('x')];
  if (name.startsWith('watch')) return [handle, () => {}];
  return [handle];
}

test('the methods, in order, enumerable, neither writable nor configurable', () => {
  assert.deepEqual(
    Object.keys(keeper),
    METHODS.map(([name]) => name),
  );
  for (const [name] of METHODS) {
    const descriptor = Object.getOwnPropertyDescriptor(keeper, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.equal(descriptor.enumerable, true, name);
    assert.equal(descriptor.writable, false, name);
    assert.equal(descriptor.configurable, false, name);
  }
});

test('a wrong number of arguments is refused before anything else is looked at', () => {
  const child = sh('exec sleep 100');
  try {
    for (const [name, count] of SYNC_METHODS.filter(([, c]) => c !== null)) {
      const good = name.startsWith('spawn')
        ? ['/bin/true', ['true'], [], null]
        : argsFor(name, child.handle);
      throwsCode(() => keeper[name](...good.slice(0, count - 1)), 'ERR_OWNED_CHILD_ARGUMENT', `${name}: one too few`);
      throwsCode(() => keeper[name](...good, 1), 'ERR_OWNED_CHILD_ARGUMENT', `${name}: one too many`);
      if (count === 1) {
        throwsCode(() => keeper[name](undefined, undefined), 'ERR_OWNED_CHILD_ARGUMENT', `${name}: count before handle`);
      }
    }
    assert.deepEqual(keeper.observe(child.handle), { state: 'running' }, 'nothing changed');
  } finally {
    cleanup(child);
  }
});

test('anything but a live handle of this environment is refused', () => {
  const child = sh('exec sleep 100');
  const dropped = sh('exit 0');
  try {
    while (keeper.observe(dropped.handle).state === 'running');
    assert.equal(keeper.release(dropped.handle), true);
    const notHandles = [
      ['the spawn result itself', child],
      ['a plain object', {}],
      ['a number', 42],
      ['null', null],
      ['a string', 'handle'],
      ['a function', () => {}],
      ['an object with another tag', testAddon.foreign()],
      ['the handle of a released child', dropped.handle],
      // Every trap throws: none may run, nor let its exception through.
      ['a proxy of a live handle', new Proxy(child.handle, THROWING_TRAPS)],
    ];
    for (const [name] of HANDLE_METHODS) {
      for (const [what, value] of notHandles) {
        throwsCode(() => keeper[name](...argsFor(name, value)), 'ERR_OWNED_CHILD_HANDLE', `${name}: ${what}`);
      }
    }
    assert.deepEqual(keeper.observe(child.handle), { state: 'running' }, 'nothing changed');
  } finally {
    cleanup(child);
  }
});

test('a result object holds exactly "handle" then "pid"; the handle has no properties', () => {
  const child = sh('exec sleep 100');
  try {
    assert.deepEqual(Object.keys(child), ['handle', 'pid']);
    assert.equal(typeof child.pid, 'number');
    assert.ok(child.pid >= 2);
    assert.deepEqual(Object.getOwnPropertyNames(child.handle), []);
  } finally {
    cleanup(child);
  }
});

test('rollbackUndelivered with nothing undelivered gives true and ignores arguments', () => {
  assert.equal(keeper.rollbackUndelivered(), true);
  assert.equal(keeper.rollbackUndelivered(1, 'two', {}), true);
});

// Every property name a result carries. A setter for it on Object.prototype
// would run the host's JavaScript in the middle of a method, here one that
// rolls back records behind the method's back.
const RESULT_PROPERTIES = ['handle', 'pid', 'state', 'code', 'signal', 'reason', 'pidversion', 'token'];

function withPrototypeSetters(calls, body) {
  for (const name of RESULT_PROPERTIES) {
    Object.defineProperty(Object.prototype, name, {
      configurable: true,
      set() {
        calls.push(name);
        keeper.rollbackUndelivered();
      },
    });
  }
  try {
    return body();
  } finally {
    for (const name of RESULT_PROPERTIES) delete Object.prototype[name];
  }
}

test('results get own properties: setters on Object.prototype never run', async () => {
  const calls = [];
  const ended = sh('exit 3');
  await eventually(() => keeper.observe(ended.handle).state === 'exited', 'child ended');
  const [child, channel, silent] = withPrototypeSetters(calls, () => [
    sh('exec sleep 100'),
    keeper.spawnChannel(fixture, ['fixture', 'channel-echo'], [], 'ping'),
    keeper.spawnChannel('/bin/sleep', ['sleep', '100'], [], null),
  ]);
  try {
    for (const spawned of [child, channel, silent]) {
      assert.deepEqual(Object.keys(spawned), ['handle', 'pid']);
      assert.deepEqual(keeper.observe(spawned.handle), { state: 'running' });
    }
    let got = 0;
    for (let i = 0; i < 1000 && got < 4; i++) {
      got += keeper.channelRead(channel.handle, 4 - got).length;
      if (got < 4) await sleep(5);
    }
    assert.equal(got, 4, 'the echo arrived');
    const results = withPrototypeSetters(calls, () => [
      keeper.observe(child.handle),
      keeper.observe(ended.handle),
      keeper.channelPeer(silent.handle),
      keeper.channelPeer(channel.handle),
    ]);
    assert.deepEqual(calls, [], 'no setter ran');
    assert.deepEqual(results.slice(0, 3), [
      { state: 'running' },
      { state: 'exited', code: 3, signal: null },
      { state: 'refused', reason: 'no_frame' },
    ]);
    assert.deepEqual(Object.keys(results[3]), ['state', 'pid', 'pidversion', 'token']);
    assert.equal(results[3].pid, channel.pid);
  } finally {
    for (const spawned of [child, channel, silent, ended]) cleanup(spawned);
  }
});
