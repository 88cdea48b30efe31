// A host for random.test.mjs, as a process or as a Worker: a seeded random
// sequence of calls to every method, each checked against a model of the
// records it made, then a rollback of every live uncommitted child. It reports
// what teardown is left to do as JSON on standard output (or to the parent
// thread) and ends, so that teardown is what ends the rest.
//
// Arguments: seed, number of calls, and how the host runs: "alone", "shared"
// with other hosts in the same process at the same time (the descriptor table
// is the process's: no call is starved of descriptors, and the count is the
// parent's to check), or "terminated" at any moment (a call starved of
// descriptors would leave the table full).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { inspect, isDeepStrictEqual } from 'node:util';
import v8 from 'node:v8';
import vm from 'node:vm';
import { isMainThread, parentPort, workerData } from 'node:worker_threads';

import {
  DETAIL,
  fixture,
  groupMembers,
  keeper,
  deadlineMark,
  deadlinesSince,
  givenUpSince,
  loadOtherKeeper,
  MESSAGES,
  openDescriptorCount,
  SH,
  sleep,
  startTime,
  testAddon,
  threadId,
  timed,
} from './helpers.mjs';

const [seedText, callsText, hostMode = 'alone'] = isMainThread ? process.argv.slice(2) : workerData;
const SHARED = hostMode === 'shared';
const STARVE = hostMode === 'alone';
const SEED = Number(seedText) >>> 0;
const CALLS = Number(callsText);
const SANITIZED = process.env.CHILD_KEEPER_SANITIZED === '1';
const MAX_LIVE = 16;
const MAX_COMMITTED = 4;
const MAX_LOST = 6;
// Rollbacks of a child at the end of the run, each of which may reach its
// deadline on a loaded machine.
const FINAL_TRIES = 5;

// mulberry32: small, and the same sequence on every machine.
function generator(seed) {
  let state = seed;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = generator(SEED);
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];
const chance = (p) => random() < p;

// Which coded errors each method may throw at all.
const ALLOWED = {
  spawn: ['ERR_OWNED_CHILD_ARGUMENT', 'ERR_OWNED_CHILD_SPAWN', 'ERR_OWNED_CHILD_CLEANUP'],
  observe: ['ERR_OWNED_CHILD_ARGUMENT', 'ERR_OWNED_CHILD_HANDLE'],
  stopGroup: ['ERR_OWNED_CHILD_ARGUMENT', 'ERR_OWNED_CHILD_HANDLE', 'ERR_OWNED_CHILD_SIGNAL',
    'ERR_OWNED_CHILD_COMMITTED', 'ERR_OWNED_CHILD_LOST'],
  members: ['ERR_OWNED_CHILD_ARGUMENT', 'ERR_OWNED_CHILD_HANDLE', 'ERR_OWNED_CHILD_LOST',
    'ERR_OWNED_CHILD_ENUMERATION'],
  release: ['ERR_OWNED_CHILD_ARGUMENT', 'ERR_OWNED_CHILD_HANDLE', 'ERR_OWNED_CHILD_LOST',
    'ERR_OWNED_CHILD_ENUMERATION'],
  commit: ['ERR_OWNED_CHILD_ARGUMENT', 'ERR_OWNED_CHILD_HANDLE', 'ERR_OWNED_CHILD_COMMITTED',
    'ERR_OWNED_CHILD_LOST', 'ERR_OWNED_CHILD_EXITED'],
  rollbackSync: ['ERR_OWNED_CHILD_ARGUMENT', 'ERR_OWNED_CHILD_HANDLE', 'ERR_OWNED_CHILD_COMMITTED'],
  rollbackUndelivered: [],
  channelRead: ['ERR_OWNED_CHILD_ARGUMENT', 'ERR_OWNED_CHILD_HANDLE', 'ERR_OWNED_CHILD_CHANNEL'],
  channelWrite: ['ERR_OWNED_CHILD_ARGUMENT', 'ERR_OWNED_CHILD_HANDLE', 'ERR_OWNED_CHILD_CHANNEL'],
  channelPeer: ['ERR_OWNED_CHILD_ARGUMENT', 'ERR_OWNED_CHILD_HANDLE', 'ERR_OWNED_CHILD_CHANNEL'],
  channelClose: ['ERR_OWNED_CHILD_ARGUMENT', 'ERR_OWNED_CHILD_HANDLE'],
};
ALLOWED.spawnChannel = ALLOWED.spawn;

const COUNTS = {
  spawn: 4, observe: 1, stopGroup: 1, members: 1, release: 1, commit: 1, rollbackSync: 1,
  spawnChannel: 4, channelRead: 2, channelWrite: 2, channelPeer: 1, channelClose: 1,
};

// The programs the sequence starts. `end`: how it ends by itself, when that
// is certain; `long`: runs past the test unless killed; `others`: the most
// processes it puts in its group besides itself; `stream`: what it sends on
// descriptor 3 (null: unknown), `echo`: it sends back its input, then what it
// is sent; `own`: every byte on descriptor 3 comes from the child itself.
const EXITED = (code) => ({ state: 'exited', code, signal: null });
const KILLED = (signal) => ({ state: 'exited', code: null, signal });
const PROGRAMS = [
  { name: 'true', file: '/bin/true', argv: ['true'], end: EXITED(0), others: 0, stream: '' },
  { name: 'exit3', file: SH, argv: ['sh', '-c', 'exit 3'], end: EXITED(3), others: 0, stream: '' },
  { name: 'killed', file: SH, argv: ['sh', '-c', 'kill -9 $$'], end: KILLED(9), others: 0, stream: '' },
  { name: 'cat', file: '/bin/cat', argv: ['cat'], end: EXITED(0), others: 0, stream: '' },
  { name: 'sleep', file: '/bin/sleep', argv: ['sleep', '100'], long: true, others: 0, stream: '' },
  { name: 'grandchildren', file: SH, argv: ['sh', '-c', 'sleep 100 & sleep 100 & wait'], long: true,
    others: 2, stream: '' },
  { name: 'orphan', file: SH, argv: ['sh', '-c', 'sleep 100 & exit 0'], end: EXITED(0), others: 1,
    stream: '' },
  { name: 'echo', file: fixture, argv: ['fixture', 'channel-echo'], channel: true, others: 0,
    stream: null, echo: true, own: true },
  // Ignores SIGPIPE: a channel closed before it writes must not end it.
  { name: 'writer', file: SH, argv: ['sh', '-c', "trap '' PIPE; printf abc >&3; exec sleep 100"],
    channel: true, long: true, others: 0, stream: 'abc', own: true },
  { name: 'grandwriter', file: fixture, argv: ['fixture', 'grandchild-writes'], channel: true,
    others: 1, stream: 'g' },
  { name: 'passer', file: fixture, argv: ['fixture', 'pass-descriptors'], channel: true, others: 0,
    stream: 'd'.repeat(20), own: true },
];

const REASONS = ['not_running', 'no_frame', 'not_connected', 'pid_mismatch', 'pidversion_changed'];

const live = []; // records the model holds
const stale = []; // handles of dropped records
const spawnedGroups = [];
const committedGroups = []; // ever committed: their groups are the host's
const stats = { calls: 0, thrown: {}, spawned: 0, lost: 0, reused: 0, starved: 0, undelivered: 0,
  forgotten: 0, deadlines: 0 };
let undelivered = 0; // failed starts whose rollback failed
let ambiguous = false; // a lost child's pid was handed out again
let step = 0;

const where = () => `seed ${SEED}, call ${step}`;
const THREAD = threadId();

// A Worker tells its parent of every child as it goes, and of every commit
// before it is tried: a parent that terminates it midway knows what teardown
// must have rolled back and what it must have left running.
const tell = isMainThread ? () => {} : (message) => parentPort.postMessage(message);

// The other build of the addon: a list of its own, and so handles that are
// real but of another list.
const other = loadOtherKeeper();
const otherChild = other.spawn('/bin/sleep', ['sleep', '100'], [], null);

function notHandles() {
  return [
    {},
    42,
    null,
    undefined,
    'handle',
    Symbol('handle'),
    10n,
    () => {},
    [],
    testAddon.foreign(),
    otherChild.handle,
    otherChild,
    live.length > 0 ? pick(live).result : { handle: {} },
    live.length > 0 ? Object.create(pick(live).handle) : {},
    live.length > 0 ? new Proxy(pick(live).handle, {}) : {},
  ];
}

// The value passed as a handle: a live record, a dropped one, or no handle.
function chooseHandle() {
  const roll = random();
  if (roll < 0.75 && live.length > 0) {
    const record = pick(live);
    return { record, value: record.handle };
  }
  if (roll < 0.88 && stale.length > 0) return { record: null, value: pick(stale) };
  return { record: null, value: pick(notHandles()) };
}

const big = (n, c = 'x') => c.repeat(n);
const bigUtf8 = (bytes) => 'é'.repeat(Math.floor(bytes / 2)) + (bytes % 2 ? 'x' : '');

// Argument variants that break exactly one rule, per position.
const BAD_FILE = () => pick(['bin/true', '', 'true', 42, null, undefined, ['/bin/true'], '/bin/tr\0ue',
  `/${big(65536)}`, { toString: () => '/bin/true' }, Symbol('f'), new String('/bin/true')]);
const BAD_ARGV = () => pick([[], 'true', null, undefined, [1], ['a\0b'], new Array(4097).fill('x'),
  [undefined], new Array(1), [big(65537)], { length: 1, 0: 'true' }, new Proxy(['true'], {}),
  [bigUtf8(65538)], [Symbol('a')], [new String('true')]]);
const BAD_ENV = () => pick([['PATH'], ['=x'], [''], [5], 'A=1', null, undefined,
  new Array(4097).fill('A=1'), ['A=\0'], [null], ['A=1', 'B']]);
const BAD_INPUT = () => pick([undefined, big(4097), bigUtf8(4098), 5, {}, Buffer.from('x'), 'a\0b',
  true, []]);

// Valid but unusual values.
const ODD_ENV = () => pick([[], ['A='], ['A=1', 'A=2'], new Array(4096).fill('K=v'), [`LONG=${big(65530)}`],
  ['UNICODE=ünï\u{1F600}'], ['A==']]);
const ODD_INPUT = (program) => pick([null, '', 'line\n', big(4096), bigUtf8(4096), 'ünï\n',
  program.echo ? 'ping' : '\n']);
const UNSTARTABLE = ['/nonexistent/program', '/etc/passwd', '/', '/dev/null', '/proc/self'];

function withGetter(values, record) {
  // An element getter that calls back into the addon while it copies.
  const array = [...values];
  Object.defineProperty(array, 0, {
    enumerable: true,
    get() {
      if (record !== undefined) keeper.observe(record.handle);
      return values[0];
    },
  });
  return array;
}

// Calls one method; every throw must be a coded error of the table that
// the method may throw. Gives { code, result }.
// With `starving` set the call runs without a free descriptor in the process.
let starving = false;

function call(target, name, args) {
  stats.calls++;
  let result;
  let code = null;
  let error = null;
  const fillers = starving ? testAddon.limitDescriptors(0) : null;
  try {
    result = target[name](...args);
  } catch (thrown) {
    error = thrown;
  } finally {
    if (fillers !== null) testAddon.restoreDescriptors(fillers);
  }
  assert.ok(!starving || Array.isArray(fillers), `${where()}: the descriptor table could be filled`);
  if (error !== null) {
    const coded = error instanceof Error && Object.hasOwn(MESSAGES, error.code);
    assert.ok(coded, `${where()}: ${name} threw something else: ${inspect(error)}`);
    assert.equal(error.message, MESSAGES[error.code], `${where()}: ${name}: message of ${error.code}`);
    assert.ok(
      DETAIL[error.code].some((fields) => isDeepStrictEqual(Object.keys(error).filter((k) => k !== 'code'), fields)),
      `${where()}: ${name}: fields of ${error.code}: ${Object.keys(error)}`,
    );
    assert.ok(ALLOWED[name].includes(error.code), `${where()}: ${name} may not throw ${error.code}`);
    code = error.code;
    stats.thrown[code] = (stats.thrown[code] ?? 0) + 1;
  }
  if (starving) stats.starved++;
  return { code, result };
}

const expectCode = (got, code, what) =>
  assert.equal(got.code, code, `${where()}: ${what}: got ${inspect(got.result)}`);

function expectNoThrow(got, what) {
  assert.equal(got.code, null, `${where()}: ${what}`);
}

// Wrong counts: for every method but rollbackUndelivered the count comes first.
function wrongCount(name) {
  const count = COUNTS[name];
  const n = pick([0, count - 1, count + 1, count + 2, 7].filter((c) => c >= 0 && c !== count));
  const args = [];
  const { value } = chooseHandle();
  for (let i = 0; i < n; i++) args.push(i === 0 ? value : pick([16, Buffer.from('x'), null, [], 'x']));
  expectCode(call(keeper, name, args), 'ERR_OWNED_CHILD_ARGUMENT', `${name} with ${n} arguments`);
}

function drop(record) {
  live.splice(live.indexOf(record), 1);
  stale.push(record.handle);
  if (stale.length > 64) stale.shift();
}

// What /proc says about a child that the model takes for ended: its pid must
// still be reserved (uncollected) unless the model lost it.
function checkEnded(record, observed) {
  if (record.ended !== null) {
    assert.deepEqual(observed, record.ended, `${where()}: an ended child stays ended the same way`);
    return;
  }
  const natural = record.program.end;
  if (record.stopped) {
    const fits = observed.signal === 9 || natural === undefined || isDeepEqual(observed, natural);
    assert.ok(fits, `${where()}: a stopped ${record.program.name} ended as ${inspect(observed)}`);
  } else if (natural !== undefined) {
    assert.deepEqual(observed, natural, `${where()}: ${record.program.name} ended by itself`);
  } else {
    assert.ok(!record.program.long, `${where()}: a long ${record.program.name} ended unkilled`);
  }
  record.ended = observed;
}

function isDeepEqual(a, b) {
  try {
    assert.deepEqual(a, b);
    return true;
  } catch {
    return false;
  }
}

function checkShapeOfEnd(observed) {
  assert.deepEqual(Object.keys(observed), ['state', 'code', 'signal'], `${where()}: exited shape`);
  const { code, signal } = observed;
  assert.ok(code === null || Number.isInteger(code), `${where()}: code ${code}`);
  assert.ok(signal === null || (Number.isInteger(signal) && signal > 0), `${where()}: signal ${signal}`);
  assert.ok(code === null || signal === null, `${where()}: code and signal`);
}

// A lost record whose pid was given out again stands for another process now:
// nothing certain can be said about it any more.
const certain = (record) => !record.reused;

const ops = {
  spawn() {
    const method = chance(0.5) ? 'spawn' : 'spawnChannel';
    const program = pick(PROGRAMS.filter((p) => method === 'spawnChannel' || !p.channel));
    let file = program.file;
    let argv = program.argv;
    let environment = chance(0.7) ? [] : ODD_ENV();
    let input = ODD_INPUT(program);
    let expected = null;
    const roll = random();
    if (live.filter((r) => !r.lost).length >= MAX_LIVE || roll < 0.35) {
      expected = 'ERR_OWNED_CHILD_ARGUMENT';
      const slot = below(4);
      if (slot === 0) file = BAD_FILE();
      if (slot === 1) argv = BAD_ARGV();
      if (slot === 2) environment = BAD_ENV();
      if (slot === 3) input = BAD_INPUT();
    } else if (roll < 0.42) {
      expected = 'ERR_OWNED_CHILD_SPAWN';
      file = pick(UNSTARTABLE);
    } else if (roll < 0.47) {
      argv = withGetter(argv, live.length > 0 ? pick(live) : undefined);
    }
    const got = call(keeper, method, [file, argv, environment, input]);
    if (expected !== null) {
      expectCode(got, expected, `${method} ${inspect([file, argv, environment, input]).slice(0, 200)}`);
      return;
    }
    // Without a free descriptor there is no pipe and no socket; a start that
    // needs none may still succeed.
    const needsDescriptors = method === 'spawnChannel' || input !== null;
    if (starving && needsDescriptors) return expectCode(got, 'ERR_OWNED_CHILD_SPAWN', `starved ${method}`);
    if (starving && got.code === 'ERR_OWNED_CHILD_CLEANUP') {
      undelivered++;
      stats.undelivered++;
      return;
    }
    if (starving && got.code === 'ERR_OWNED_CHILD_SPAWN') return;
    expectNoThrow(got, `${method} of ${program.name}`);
    const { result } = got;
    assert.deepEqual(Object.keys(result), ['handle', 'pid'], `${where()}: result shape`);
    assert.ok(Number.isInteger(result.pid) && result.pid >= 2, `${where()}: pid ${result.pid}`);
    assert.equal(typeof result.handle, 'object');
    assert.deepEqual(Reflect.ownKeys(result.handle), [], `${where()}: a handle has no properties`);
    // Only a pid that nobody holds any more can come back. A lost record
    // with it now names the new child too: neither is certain from here on.
    const holders = live.filter((r) => r.pid === result.pid);
    for (const record of holders) {
      assert.ok(record.lost, `${where()}: pid ${result.pid} of a tracked child handed out again`);
      record.reused = true;
      ambiguous = true;
      stats.reused++;
    }
    stats.spawned++;
    // The child is ours and uncollected: its pid names it alone now.
    const group = { pgid: result.pid, start: startTime(result.pid) };
    spawnedGroups.push(group);
    tell({ spawned: group });
    const stream = program.echo ? Buffer.from(input ?? '') : Buffer.from(program.stream ?? '');
    live.push({
      result,
      handle: result.handle,
      pid: result.pid,
      group,
      program,
      channel: method === 'spawnChannel',
      channelOpen: method === 'spawnChannel',
      committed: false,
      lost: false,
      reused: holders.length > 0,
      stopped: false,
      ended: null,
      readAny: false,
      eof: false,
      stream: method === 'spawnChannel' ? stream : Buffer.alloc(0),
      received: 0,
      // Bytes that it sent on a channel it does not have are unknown.
      streamKnown: method === 'spawnChannel' && (program.echo || program.stream !== null),
    });
  },

  observe(record) {
    const got = call(keeper, 'observe', [record.handle]);
    expectNoThrow(got, 'observe');
    const observed = got.result;
    assert.ok(['running', 'exited', 'lost'].includes(observed.state), `${where()}: state ${observed.state}`);
    if (observed.state !== 'exited') {
      assert.deepEqual(Object.keys(observed), ['state'], `${where()}: ${observed.state} shape`);
    }
    if (!certain(record)) return;
    if (record.lost) {
      assert.equal(observed.state, 'lost', `${where()}: a child reaped elsewhere`);
      return;
    }
    assert.notEqual(observed.state, 'lost', `${where()}: an uncollected child of ours is not lost`);
    if (observed.state === 'running') {
      assert.equal(record.ended, null, `${where()}: running again after ${inspect(record.ended)}`);
      return;
    }
    checkShapeOfEnd(observed);
    checkEnded(record, observed);
  },

  members(record) {
    const got = call(keeper, 'members', [record.handle]);
    if (!certain(record)) return;
    if (record.lost) return expectCode(got, 'ERR_OWNED_CHILD_LOST', 'members of a lost child');
    if (starving) return expectCode(got, 'ERR_OWNED_CHILD_ENUMERATION', 'members without a descriptor');
    expectNoThrow(got, 'members');
    assert.ok(Number.isInteger(got.result) && got.result >= 0, `${where()}: members ${got.result}`);
    // A sanitized fixture checks for leaks at its exit from a process of its own.
    const others = record.program.others + (SANITIZED && record.program.file === fixture ? 1 : 0);
    assert.ok(got.result <= others, `${where()}: ${got.result} members of ${record.program.name}`);
  },

  stopGroup(record) {
    const got = call(keeper, 'stopGroup', [record.handle]);
    if (!certain(record)) return;
    if (record.committed) return expectCode(got, 'ERR_OWNED_CHILD_COMMITTED', 'stopGroup of a committed child');
    if (record.lost) return expectCode(got, 'ERR_OWNED_CHILD_LOST', 'stopGroup of a lost child');
    expectNoThrow(got, 'stopGroup');
    assert.equal(got.result, true);
    record.stopped = true;
  },

  release(record) {
    const got = call(keeper, 'release', [record.handle]);
    if (!certain(record)) {
      if (got.result === true) drop(record);
      return;
    }
    if (record.lost) return expectCode(got, 'ERR_OWNED_CHILD_LOST', 'release of a lost child');
    if (got.code === 'ERR_OWNED_CHILD_ENUMERATION') {
      // Only the group of an ended uncommitted child is listed.
      assert.ok(starving && !record.committed, `${where()}: release could not list the group`);
      assert.ok(!record.program.long || record.stopped, `${where()}: a long child ended by itself`);
      return;
    }
    expectNoThrow(got, 'release');
    assert.equal(typeof got.result, 'boolean');
    if (!got.result) {
      // An ended child alone in its group always goes.
      const alone = record.ended !== null && (record.committed || record.program.others === 0) && !starving;
      assert.ok(!alone, `${where()}: release refused an ended ${record.program.name}`);
      return;
    }
    assert.ok(!record.program.long || record.stopped, `${where()}: released a running ${record.program.name}`);
    assert.ok(!starving || record.committed, `${where()}: a group listed without a descriptor`);
    if (!record.committed) {
      assert.deepEqual(groupMembers(record.pid), [], `${where()}: released with members left`);
    }
    drop(record);
  },

  commit(record) {
    tell({ committing: record.group });
    const got = call(keeper, 'commit', [record.handle]);
    if (!certain(record)) {
      if (got.result === true) {
        record.committed = true;
        committedGroups.push(record.group);
      }
      return;
    }
    if (record.committed) return expectCode(got, 'ERR_OWNED_CHILD_COMMITTED', 'second commit');
    if (record.lost) return expectCode(got, 'ERR_OWNED_CHILD_LOST', 'commit of a lost child');
    if (record.ended !== null) return expectCode(got, 'ERR_OWNED_CHILD_EXITED', 'commit of an ended child');
    if (got.code === 'ERR_OWNED_CHILD_EXITED') {
      assert.ok(!record.program.long || record.stopped, `${where()}: a long child ended by itself`);
      return;
    }
    expectNoThrow(got, 'commit');
    assert.equal(got.result, true);
    record.committed = true;
    committedGroups.push(record.group);
  },

  rollbackSync(record) {
    const mark = deadlineMark();
    const { result: got, ms: took } = timed(() => call(keeper, 'rollbackSync', [record.handle]));
    if (!certain(record)) {
      if (got.result === true) drop(record);
      return;
    }
    if (record.committed) return expectCode(got, 'ERR_OWNED_CHILD_COMMITTED', 'rollback of a committed child');
    expectNoThrow(got, 'rollbackSync');
    if (record.lost) {
      assert.equal(got.result, false, `${where()}: a lost child cannot be rolled back`);
      return;
    }
    if (got.result === false && givenUpSince(mark).includes(record.pid)) {
      // Killed, but not ended by the deadline: the record and the pid stay.
      record.stopped = true;
      stats.deadlines++;
      return;
    }
    assert.equal(got.result, true, `${where()}: rollback of ${record.program.name} (${Math.round(took)} ms)`);
    assert.deepEqual(groupMembers(record.pid), [], `${where()}: rolled back with members left`);
    drop(record);
  },

  rollbackUndelivered() {
    const args = Array.from({ length: below(4) }, () => pick(notHandles()));
    const mark = deadlineMark();
    const got = call(keeper, 'rollbackUndelivered', args);
    expectNoThrow(got, 'rollbackUndelivered');
    // Their pids are unknown here: a deadline that this thread reported.
    const gaveUp = deadlinesSince(mark).some(({ thread }) => thread === THREAD);
    if (got.result === false && undelivered > 0 && gaveUp) {
      stats.deadlines++;
      return false;
    }
    assert.equal(got.result, true, `${where()}: every undelivered start rolled back (${undelivered})`);
    undelivered = 0;
    return true;
  },

  channelRead(record) {
    const valid = chance(0.8);
    const maxBytes = valid
      ? pick([1, 2, 16, 1000, 65536, 1.5, 65536.9, below(65536) + 1])
      : pick([0, -1, 65537, NaN, Infinity, -Infinity, '16', 16n, null, undefined, {}, -0, 2 ** 53,
        1e300, -1e300, new Number(16), 0.5, 2 ** 32 + 1, -(2 ** 63)]);
    const got = call(keeper, 'channelRead', [record.handle, maxBytes]);
    if (!record.channelOpen) return expectCode(got, 'ERR_OWNED_CHILD_CHANNEL', 'read without a channel');
    if (!valid) return expectCode(got, 'ERR_OWNED_CHILD_ARGUMENT', `read of ${inspect(maxBytes)} bytes`);
    if (got.code === 'ERR_OWNED_CHILD_CHANNEL') {
      // A peer that went with bytes unread resets the stream: closed for good.
      record.channelOpen = false;
      return;
    }
    expectNoThrow(got, 'channelRead');
    const chunk = got.result;
    if (chunk === null) {
      record.eof = true;
      return;
    }
    assert.ok(Buffer.isBuffer(chunk), `${where()}: read gave ${inspect(chunk)}`);
    assert.ok(!record.eof || chunk.length === 0 || !certain(record), `${where()}: bytes after the end`);
    assert.ok(chunk.length <= Math.trunc(maxBytes), `${where()}: ${chunk.length} bytes for ${maxBytes}`);
    if (chunk.length === 0) return;
    record.readAny = true;
    if (record.streamKnown) {
      const expected = record.stream.subarray(record.received, record.received + chunk.length);
      assert.ok(expected.equals(chunk), `${where()}: ${record.program.name} sent ${inspect(chunk)}, expected ${inspect(expected)}`);
    }
    record.received += chunk.length;
  },

  channelWrite(record) {
    const valid = chance(0.8);
    let chunk;
    if (valid) {
      const length = pick([1, 3, 100, 4096, below(2048) + 1, 65536]);
      // The bytes need not replay: only their number steers the run.
      const whole = randomBytes(length + 8);
      const offset = below(8);
      chunk = pick([
        () => whole.subarray(offset, offset + length),
        () => new Uint8Array(whole.buffer, whole.byteOffset + offset, length),
        () => {
          const shared = new Uint8Array(new SharedArrayBuffer(length));
          shared.set(whole.subarray(0, length));
          return shared;
        },
      ])();
    } else {
      const detached = new Uint8Array(new ArrayBuffer(4));
      structuredClone(detached.buffer, { transfer: [detached.buffer] });
      chunk = pick([Buffer.alloc(0), new Uint16Array(4), new DataView(new ArrayBuffer(4)), 'text',
        new Uint8ClampedArray(4), new Int8Array(4), Buffer.alloc(65537), new ArrayBuffer(4), [1, 2],
        null, undefined, detached, 7, new Float64Array(1)]);
    }
    const got = call(keeper, 'channelWrite', [record.handle, chunk]);
    if (!record.channelOpen) return expectCode(got, 'ERR_OWNED_CHILD_CHANNEL', 'write without a channel');
    if (!valid) return expectCode(got, 'ERR_OWNED_CHILD_ARGUMENT', `write of ${inspect(chunk).slice(0, 80)}`);
    if (got.code === 'ERR_OWNED_CHILD_CHANNEL') {
      record.channelOpen = false;
      return;
    }
    expectNoThrow(got, 'channelWrite');
    const taken = got.result;
    assert.ok(Number.isInteger(taken) && taken >= 0 && taken <= chunk.length, `${where()}: wrote ${taken}`);
    if (record.program.echo) {
      record.stream = Buffer.concat([record.stream, Buffer.from(chunk.buffer, chunk.byteOffset, taken)]);
    }
  },

  channelPeer(record) {
    const got = call(keeper, 'channelPeer', [record.handle]);
    if (!record.channelOpen) return expectCode(got, 'ERR_OWNED_CHILD_CHANNEL', 'peer without a channel');
    expectNoThrow(got, 'channelPeer');
    const peer = got.result;
    if (peer.state === 'refused') {
      assert.deepEqual(Object.keys(peer), ['state', 'reason'], `${where()}: refusal shape`);
      assert.ok(REASONS.includes(peer.reason), `${where()}: reason ${peer.reason}`);
    } else {
      assert.equal(peer.state, 'peer', `${where()}: peer state`);
      assert.deepEqual(Object.keys(peer), ['state', 'pid', 'pidversion', 'token'], `${where()}: peer shape`);
      assert.equal(peer.pid, record.pid, `${where()}: peer pid`);
      assert.ok(Number.isInteger(peer.pidversion) && peer.pidversion > 0, `${where()}: pidversion`);
      assert.ok(Buffer.isBuffer(peer.token) && peer.token.length === 24, `${where()}: token`);
      assert.equal(peer.token.readInt32LE(0), record.pid, `${where()}: token pid`);
    }
    if (!certain(record)) return;
    const reason = peer.state === 'peer' ? 'peer' : peer.reason;
    if (starving) {
      // The peer's pid version cannot be read then.
      const possible = ['not_running', 'no_frame', 'not_connected'];
      if (!record.program.own) possible.push('pid_mismatch');
      assert.ok(possible.includes(reason), `${where()}: starved peer ${reason}`);
      return;
    }
    if (record.lost || record.ended !== null) {
      assert.equal(reason, 'not_running', `${where()}: peer of an ended child`);
    } else if (!record.readAny) {
      assert.ok(['not_running', 'no_frame'].includes(reason), `${where()}: ${reason} before any byte`);
    } else if (record.program.own) {
      assert.ok(['not_running', 'peer'].includes(reason), `${where()}: ${reason} from ${record.program.name}`);
    }
  },

  channelClose(record) {
    const got = call(keeper, 'channelClose', [record.handle]);
    expectNoThrow(got, 'channelClose');
    assert.equal(got.result, true);
    record.channelOpen = false;
  },
};

// A handle method with what chooseHandle gives: a dropped or false handle
// throws the handle error whatever else is passed.
function handleCall(name) {
  const { record, value } = chooseHandle();
  if (record !== null) return ops[name](record);
  const args = [value];
  if (name === 'channelRead') args.push(pick([16, 0, 'x']));
  if (name === 'channelWrite') args.push(pick([Buffer.from('x'), Buffer.alloc(0), 'x']));
  expectCode(call(keeper, name, args), 'ERR_OWNED_CHILD_HANDLE', `${name} of ${inspect(value).slice(0, 60)}`);
}

// Writes to a child that reads descriptor 3 slowly or not at all until the
// socket is full: then a write takes nothing (0), or the child is gone and
// the write fails. The buffers of both ends are far smaller than the bound.
const FLOOD_CHUNKS = 256;

function flood() {
  const slow = live.filter((r) => r.channelOpen && !['passer', 'grandwriter'].includes(r.program.name));
  if (slow.length === 0) return;
  const record = pick(slow);
  const chunk = randomBytes(65536);
  for (let i = 0; i < FLOOD_CHUNKS; i++) {
    const got = call(keeper, 'channelWrite', [record.handle, chunk]);
    if (got.code === 'ERR_OWNED_CHILD_CHANNEL') {
      record.channelOpen = false;
      return;
    }
    expectNoThrow(got, 'flood');
    const taken = got.result;
    assert.ok(Number.isInteger(taken) && taken >= 0 && taken <= chunk.length, `${where()}: flood wrote ${taken}`);
    if (record.program.echo) record.stream = Buffer.concat([record.stream, chunk.subarray(0, taken)]);
    if (taken === 0) return;
  }
  assert.fail(`${where()}: ${FLOOD_CHUNKS} chunks of 64 KiB and the socket to ${record.program.name} never filled`);
}

// The calls whose outcome depends on a free descriptor, and some that must
// not, run once without any.
const STARVED = ['spawn', 'members', 'release', 'channelPeer', 'channelRead', 'observe', 'commit',
  'stopGroup', 'channelClose'];

function starvedCall() {
  const name = pick(STARVED);
  starving = true;
  try {
    if (name === 'spawn') ops.spawn();
    else handleCall(name);
  } finally {
    starving = false;
  }
}

// Garbage collection on demand: a collected handle frees only its token.
const collectGarbage =
  globalThis.gc ??
  (() => {
    v8.setFlagsFromString('--expose-gc');
    return vm.runInNewContext('gc');
  })();

// Drops every reference to an uncommitted child's handle without letting it
// go: only teardown can reach its record then, and must roll it back.
let forgottenChannels = 0;
function forgetOne() {
  const candidates = live.filter((r) => !r.committed && !r.lost);
  if (candidates.length === 0) return;
  const record = pick(candidates);
  live.splice(live.indexOf(record), 1);
  if (record.channelOpen) forgottenChannels++;
  stats.forgotten++;
}

// Collects an ended child alone in its group behind the addon's back.
function loseOne() {
  const candidates = live.filter((r) => !r.lost && r.ended !== null);
  if (candidates.length === 0 || stats.lost >= MAX_LOST) return;
  const record = pick(candidates);
  if (!isDeepEqual(groupMembers(record.pid), [record.pid])) return;
  assert.equal(testAddon.reap(record.pid), true, `${where()}: reap ${record.pid}`);
  record.lost = true;
  stats.lost++;
}

const WEIGHTS = [
  ['spawn', 14],
  ['observe', 12],
  ['members', 6],
  ['stopGroup', 6],
  ['release', 7],
  ['commit', 4],
  ['rollbackSync', 6],
  ['rollbackUndelivered', 2],
  ['channelRead', 12],
  ['channelWrite', 8],
  ['channelPeer', 6],
  ['channelClose', 3],
  ['wrongCount', 4],
  ['lose', 1],
  ['starved', 3],
  ['forget', 1],
  ['flood', 1],
  ['gc', 1],
  ['wait', 4],
];
const TOTAL_WEIGHT = WEIGHTS.reduce((sum, [, w]) => sum + w, 0);

function chooseOp() {
  let roll = below(TOTAL_WEIGHT);
  for (const [name, weight] of WEIGHTS) {
    if (roll < weight) return name;
    roll -= weight;
  }
  return 'wait';
}

async function run() {
  const descriptors = openDescriptorCount();
  for (step = 0; step < CALLS; step++) {
    let name = chooseOp();
    const committed = live.filter((r) => r.committed).length;
    if (name === 'commit' && committed >= MAX_COMMITTED) name = 'observe';
    if (name === 'starved' && !STARVE) name = 'observe';
    if (name === 'spawn') ops.spawn();
    else if (name === 'rollbackUndelivered') ops.rollbackUndelivered();
    else if (name === 'wrongCount') wrongCount(pick(Object.keys(COUNTS)));
    else if (name === 'lose') loseOne();
    else if (name === 'starved') starvedCall();
    else if (name === 'forget') forgetOne();
    else if (name === 'flood') flood();
    else if (name === 'gc') collectGarbage();
    else if (name === 'wait') await sleep(below(5));
    else handleCall(name);
  }

  // Every live uncommitted child rolled back; committed ones stay for
  // teardown, which must leave them running.
  for (const record of [...live]) {
    if (record.committed) continue;
    step = 'final rollback';
    const tries = certain(record) && !record.lost ? FINAL_TRIES : 1;
    for (let i = 0; i < tries && live.includes(record); i++) ops.rollbackSync(record);
    if (tries > 1) {
      assert.ok(!live.includes(record), `${where()}: ${record.program.name} still there after ${tries} deadlines`);
    }
  }
  step = 'final rollback of undelivered starts';
  for (let i = 0; i < FINAL_TRIES; i++) {
    if (ops.rollbackUndelivered()) break;
  }
  assert.equal(undelivered, 0, `${where()}: undelivered starts left after ${FINAL_TRIES} deadlines`);
  // The other build may not report its deadlines: its child is stopped and
  // then released once it has ended, however long that takes.
  assert.equal(other.stopGroup(otherChild.handle), true);
  let released = false;
  for (let i = 0; i < 1000 && !released; i++) {
    released = other.release(otherChild.handle);
    if (!released) await sleep(10);
  }
  assert.ok(released, `${where()}: the other build's child ended`);
  // Only the channels of the records left are still open; teardown closes them.
  collectGarbage();
  const channels = live.filter((r) => r.channelOpen).length + forgottenChannels;
  if (!SHARED) {
    assert.equal(openDescriptorCount(), descriptors + channels, `seed ${SEED}: descriptors after the run`);
  }
  return summary();
}

// What teardown is left with.
function summary() {
  const kept = live.filter((r) => !r.lost);
  return {
    seed: SEED,
    stats,
    groups: spawnedGroups,
    // Committed children still held, which teardown must leave alone.
    committed: kept.filter((r) => r.committed).map((r) => ({ pid: r.pid, running: r.program.long && !r.stopped })),
    // What a committed child leaves in its group, released or not, is the
    // host's to end.
    committedGroups,
    // Each lost uncommitted child gets one failure line at teardown.
    lostUncommitted: live.filter((r) => r.lost && !r.committed).length,
    ambiguous,
  };
}

// A failed check still ends the host normally, so that teardown runs: an
// uncaught exception would end the process without it.
let report;
// A parent that terminates this Worker midway counts from here: terminated
// while Node still loads its modules, a Worker leaves a descriptor of Node's
// own open.
tell({ calling: true });
try {
  report = await run();
} catch (error) {
  report = { ...summary(), error: inspect(error) };
}
// Where the report of deadlines stood as the teardown began, so that the
// parent can tell which of them were the teardown's.
report.deadlineMark = deadlineMark();
if (isMainThread) {
  process.stdout.write(JSON.stringify(report));
} else {
  parentPort.postMessage({ report });
}
