// The dictation client against the built program, and against small
// programs that stand in for one gone wrong: events, the end of a run, an
// abort that ends both processes, backpressure, and the two one-line modes.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { probe, requestAuthorization, startDictation } from '../index.js';

const program = process.env.TAVRIN_DICTATE;
assert.ok(program && fs.existsSync(program), 'TAVRIN_DICTATE must name the built program (set by ctest)');
// Go forward ten meters: 2.8 s of 16 kHz 16-bit mono.
const recording = fs.readFileSync('/usr/share/pocketsphinx/test/data/goforward.raw');
// Decoding is slower than real time on a busy machine: no test here waits
// on the clock, only on the program.
const TIMEOUT = { timeout: 300000 };

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'dictate-client-test-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));
let made = 0;
function standIn(body) {
  const file = path.join(scratch, `stand-in-${++made}`);
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return file;
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('expected a rejection');
}

// True once nothing runs as `pid` (a zombie counts as gone).
function gone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

// A run for test `t`, ended when the test ends, however it ends, so that a
// failing test leaves no process running.
function dictation(t, options) {
  const controller = new AbortController();
  t.after(() => controller.abort());
  return startDictation({ program, signal: controller.signal, ...options });
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 20));

// The stand-ins that outlive their wrapper sleep 60 s and hold the run's
// output open: a test of them that takes this long was waiting for a sleep
// that was never sent its signal, and fails, rather than see it end by
// itself and pass a minute late.
const OUTLIVED = { timeout: 20000 };

// Waits until `pid` is gone. A process sent SIGKILL closes its descriptors
// before it is a zombie, so it can still show for a moment once the run's
// output has closed.
async function ends(pid, deadlineMs = 15000) {
  const until = Date.now() + deadlineMs;
  while (!gone(pid)) {
    assert.ok(Date.now() < until, `process ${pid} still runs ${deadlineMs} ms on`);
    await tick();
  }
}

// The pid of the wrapper's child, the worker, once it runs.
async function worker(wrapper) {
  for (;;) {
    const children = fs.readFileSync(`/proc/${wrapper}/task/${wrapper}/children`, 'latin1').trim();
    if (children !== '') return Number(children.split(' ')[0]);
    await tick();
  }
}

// The pid a stand-in wrote into `file`, once it is there.
async function pidIn(file) {
  while (!fs.existsSync(file) || !fs.readFileSync(file, 'utf8').endsWith('\n')) await tick();
  return Number(fs.readFileSync(file, 'utf8'));
}

async function writeAll(session, audio) {
  for (let at = 0; at < audio.length; at += 3200) await session.write(audio.subarray(at, at + 3200));
}

test('a recording gives interim events, then final and stopped, and nothing is left', TIMEOUT, async (t) => {
  const session = dictation(t);
  const heard = [];
  for (const type of ['interim', 'final', 'stopped']) session.on(type, (text) => heard.push([type, text]));
  const iterated = (async () => {
    const events = [];
    for await (const event of session) events.push(event);
    return events;
  })();
  await writeAll(session, recording);
  const text = await session.end();
  assert.match(text, /forward/i);
  assert.ok(heard.length >= 3, JSON.stringify(heard));
  assert.deepEqual(heard.slice(-2), [['final', text], ['stopped', undefined]]);
  assert.ok(heard.slice(0, -2).every(([type]) => type === 'interim'));
  assert.deepEqual((await iterated).map(({ type, text: t }) => [type, t]), heard);
  assert.equal(await session.done, text);
  assert.equal((await rejection(session.write(recording))).code, 'ERR_DICTATE_CLOSED');
  assert.throws(() => process.kill(-session.pid, 0), { code: 'ESRCH' }, 'no process of the group is left');
  // An iterator begun after the end ends at once.
  for await (const event of session) assert.fail(`late event ${event.type}`);
});

test('an end before any audio gives the empty transcript', TIMEOUT, async (t) => {
  assert.equal(await dictation(t).end(), '');
});

test('ending a run ends the wrapper and its worker', TIMEOUT, async (t) => {
  await t.test('by abort', async (t) => {
    const controller = new AbortController();
    const session = dictation(t, { signal: controller.signal });
    session.write(recording).catch(() => {});
    const pid = await worker(session.pid);
    controller.abort();
    const error = await rejection(session.done);
    assert.equal(error.name, 'AbortError');
    assert.equal(error.code, 'ABORT_ERR');
    assert.ok(gone(session.pid), `wrapper ${session.pid} is gone`);
    await ends(pid);
    assert.equal((await rejection(session.write(recording))).name, 'AbortError');
  });
  // A worker busy with a long backlog of audio outlives its wrapper's end
  // of input; here, one that never ends by itself.
  await t.test('when the wrapper is killed from outside', OUTLIVED, async (t) => {
    const pidFile = path.join(scratch, 'outlives.pid');
    const session = dictation(t, { program: standIn(`sleep 60 &\necho $! >${pidFile}\nwait`) });
    const pid = await pidIn(pidFile);
    process.kill(session.pid, 'SIGKILL');
    const error = await rejection(session.done);
    assert.equal(error.code, 'ERR_DICTATE_EXIT');
    assert.equal(error.signal, 'SIGKILL');
    await ends(pid);
  });
  await t.test('when the processes ignore SIGTERM', OUTLIVED, async (t) => {
    const pidFile = path.join(scratch, 'ignoring.pid');
    const body = `trap '' TERM\nsleep 60 &\necho $! >${pidFile}\nwait`;
    const controller = new AbortController();
    const session = dictation(t, { program: standIn(body), signal: controller.signal, killAfterMs: 100 });
    const pid = await pidIn(pidFile);
    controller.abort();
    assert.equal((await rejection(session.done)).name, 'AbortError');
    assert.ok(gone(session.pid), `${session.pid} is gone`);
    await ends(pid);
  });
  await t.test('before it starts', async () => {
    let session;
    assert.doesNotThrow(() => (session = startDictation({ program, signal: AbortSignal.abort('early') })));
    assert.equal(session.pid, undefined, 'nothing was started');
    const calls = [session.done, session.end(), session.write(recording), session[Symbol.asyncIterator]().next()];
    for (const call of calls) {
      const error = await rejection(call);
      assert.equal(error.name, 'AbortError');
      assert.equal(error.code, 'ABORT_ERR');
      assert.equal(error.cause, 'early');
    }
  });
});

test('events come from the lines the program writes; the end decides the outcome', TIMEOUT, async (t) => {
  const lines = [
    '{"type":"interim","text":"a \\"quoted\\" word"}',
    '{"text":"a b","type":"interim"}',
    '{"type":"error","message":"audio convert failed: bad chunk"}',
    '{"type":"final","text":"a b\\nc"}',
    '{"type":"stopped"}',
  ];
  // The last lines come in two writes, cut inside a line.
  const joined = `${lines.join('\n')}\n`;
  const cut = joined.length - 30;
  const writer = `cat >/dev/null\nprintf '%s' '${joined.slice(0, cut)}'\nsleep 0.1\nprintf '%s' '${joined.slice(cut)}'`;
  await t.test('events in order, a program error as a coded error', async (t) => {
    const session = dictation(t, { program: standIn(writer) });
    const heard = [];
    for (const type of ['interim', 'final', 'stopped', 'error']) session.on(type, (value) => heard.push([type, value]));
    const text = await session.end();
    assert.equal(text, 'a b\nc');
    assert.deepEqual(heard.map(([type, value]) => [type, value?.code ?? value]), [
      ['interim', 'a "quoted" word'],
      ['interim', 'a b'],
      ['error', 'ERR_DICTATE_CONVERT'],
      ['final', 'a b\nc'],
      ['stopped', undefined],
    ]);
    assert.equal(heard[2][1].message, 'audio convert failed: bad chunk');
  });
  await t.test('without an error listener an error event does not throw', async (t) => {
    const session = dictation(t, { program: standIn(writer) });
    const events = [];
    const iterated = (async () => {
      for await (const event of session) events.push(event);
    })();
    assert.equal(await session.end(), 'a b\nc');
    await iterated;
    assert.deepEqual(events, lines.map((line) => JSON.parse(line)));
  });
  // [case, stand-in, code, details, message]
  const CASES = [
    ['a setup that fails', `echo '{"type":"error","message":"speech setup failed: no model"}'\nexit 1`, 'ERR_DICTATE_SETUP', { status: 1 }, /^speech setup failed: no model$/],
    ['an end without "stopped"', `cat >/dev/null\necho '{"type":"final","text":"x"}'`, 'ERR_DICTATE_EXIT', { status: 0 }, /status 0 before "stopped"/],
    ['"stopped" and a failing status', `cat >/dev/null\necho '{"type":"final","text":"x"}'\necho '{"type":"stopped"}'\nexit 3`, 'ERR_DICTATE_EXIT', { status: 3 }, /after "stopped"/],
    ['a line that is not JSON', 'echo hello\nexec sleep 60', 'ERR_DICTATE_PROTOCOL', { signal: 'SIGTERM' }, /"hello"/],
    ['an unknown event', `echo '{"type":"partial","text":"x"}'\nexec sleep 60`, 'ERR_DICTATE_PROTOCOL', { signal: 'SIGTERM' }, /unknown event/],
    ['a program that is not there', null, 'ERR_DICTATE_START', { errno: -2, syscall: `spawn ${scratch}/missing`, path: `${scratch}/missing`, status: null }],
    ['a program that writes to standard error', 'echo trouble >&2\nexit 2', 'ERR_DICTATE_EXIT', { status: 2, stderr: 'trouble\n' }],
  ];
  for (const [name, body, code, details, message] of CASES) {
    await t.test(name, async (t) => {
      const session = dictation(t, { program: body === null ? `${scratch}/missing` : standIn(body) });
      const emitted = [];
      session.on('error', (error) => emitted.push(error));
      const error = await rejection(session.end());
      // A failed start is an 'error' event too, the same error, as the
      // program's own error event is; the others come from the run's end.
      assert.deepEqual(emitted, ['ERR_DICTATE_START', 'ERR_DICTATE_SETUP'].includes(code) ? [error] : []);
      assert.equal(error.code, code, error.message);
      for (const [key, value] of Object.entries(details)) assert.equal(error[key], value, key);
      if (message) assert.match(error.message, message);
    });
  }
});

test('a write waits for room in the pipe, and fails once the run is over', TIMEOUT, async (t) => {
  await t.test('it resolves only once the program reads', async (t) => {
    const fifo = path.join(scratch, 'go');
    execFileSync('mkfifo', [fifo]);
    const body = `read go <${fifo}\ncat >/dev/null\necho '{"type":"final","text":"all"}'\necho '{"type":"stopped"}'`;
    const session = dictation(t, { program: standIn(body) });
    let written = false;
    const write = session.write(Buffer.alloc(4 << 20)).then(() => (written = true));
    for (let i = 0; i < 10; i++) await tick();
    assert.equal(written, false, 'no room before the program reads');
    fs.writeFileSync(fifo, 'go\n');
    await write;
    assert.equal(await session.end(), 'all');
  });
  await t.test('a write that waits is rejected when the run ends', async (t) => {
    const controller = new AbortController();
    const session = dictation(t, { program: standIn('exec sleep 60'), signal: controller.signal });
    const write = session.write(Buffer.alloc(4 << 20));
    controller.abort();
    assert.equal((await rejection(write)).name, 'AbortError');
    assert.equal((await rejection(session.write(Buffer.alloc(2)))).name, 'AbortError');
    assert.equal((await rejection(session.write('text'))).code, 'ERR_DICTATE_ARGUMENT');
  });
});

test('the probe and the authorization answer', TIMEOUT, async (t) => {
  assert.equal(await probe({ program }), true);
  assert.equal(await requestAuthorization({ program }), 'authorized');
  const said = (line, status = 0) => standIn(`echo '${line}'\nexit ${status}`);
  // [case, call, program, answer or error code]
  const CASES = [
    ['a refusal with its status', requestAuthorization, said('{"speechRecognition":"restricted"}', 1), 'restricted'],
    ['an answer with a status that contradicts it', requestAuthorization, said('{"speechRecognition":"authorized"}', 1), 'ERR_DICTATE_EXIT'],
    ['an answer outside the list', requestAuthorization, said('{"speechRecognition":"maybe"}', 1), 'ERR_DICTATE_EXIT'],
    ['a probe that says no', probe, said('{"supported":false}'), false],
    ['a probe answer that is not JSON', probe, said('supported'), 'ERR_DICTATE_PROTOCOL'],
    ['a probe ended by a signal', probe, standIn('kill -TERM $$'), 'ERR_DICTATE_EXIT'],
    ['two answers', probe, said('{"supported":true}\n{"supported":true}'), 'ERR_DICTATE_EXIT'],
    ['a program that is not there', probe, `${scratch}/missing`, 'ERR_DICTATE_START'],
  ];
  for (const [name, call, file, expected] of CASES) {
    await t.test(name, async () => {
      if (typeof expected !== 'string' || !expected.startsWith('ERR_')) {
        assert.equal(await call({ program: file }), expected);
      } else {
        assert.equal((await rejection(call({ program: file }))).code, expected);
      }
    });
  }
  await t.test('an abort, midway and before the start', async () => {
    const midway = AbortSignal.timeout(50);
    for (const [call, signal] of [[probe, midway], [requestAuthorization, AbortSignal.abort('early')]]) {
      const error = await rejection(call({ program: standIn('exec sleep 60'), signal }));
      assert.equal(error.name, 'AbortError');
      assert.equal(error.code, 'ABORT_ERR');
      assert.equal(error.cause, signal.reason);
    }
  });
});

test('a start failure is an error event, which throws with no listener, as EventEmitter does', TIMEOUT, () => {
  const index = JSON.stringify(new URL('../index.js', import.meta.url).href);
  const host = `import { startDictation } from ${index};
    const session = startDictation({ program: '/nonexistent/x' });
    session.on('final', () => {});
    process.on('exit', () => console.log('exited'));`;
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', host], { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.status, 1, 'the host died of the unhandled error');
  assert.match(result.stderr, /ERR_DICTATE_START/);
});

test('engine and model reach the program as TAVRIN_DICTATE_ENGINE and TAVRIN_DICTATE_MODEL', TIMEOUT, async (t) => {
  const tell = standIn(`cat >/dev/null
printf '{"type":"final","text":"%s|%s|%s"}\\n' "$TAVRIN_DICTATE_ENGINE" "$TAVRIN_DICTATE_MODEL" "$EXTRA"
echo '{"type":"stopped"}'`);
  // [options, what the program saw]
  const CASES = [
    [{ engine: 'whisper', model: 'openai/whisper-base.en' }, 'whisper|openai/whisper-base.en|'],
    [{ engine: 'pocketsphinx', env: { EXTRA: 'kept' } }, 'pocketsphinx||kept'],
    [{ model: '/srv/models/whisper-small', env: { EXTRA: 'x', TAVRIN_DICTATE_MODEL: 'overridden' } }, '|/srv/models/whisper-small|x'],
    [{ env: { EXTRA: 'alone' } }, '||alone'],
  ];
  for (const [options, seen] of CASES) {
    const env = { ...options.env, PATH: process.env.PATH };
    assert.equal(await dictation(t, { program: tell, ...options, env }).end(), seen, JSON.stringify(options));
  }
  for (const wrong of [{ engine: 7 }, { model: '' }]) {
    assert.throws(() => startDictation({ program: tell, ...wrong }), { code: 'ERR_DICTATE_ARGUMENT' });
    assert.equal((await rejection(probe({ program: tell, ...wrong }))).code, 'ERR_DICTATE_ARGUMENT');
  }
});

test('unref() lets the host exit while the run goes on; ref() undoes it', TIMEOUT, async (t) => {
  const index = JSON.stringify(new URL('../index.js', import.meta.url).href);
  const host = (calls) => `import { startDictation } from ${index};
    const session = startDictation({ program: ${JSON.stringify(program)} });
    ${calls}
    console.log(session.pid);`;
  await t.test('unref', () => {
    const result = spawnSync(process.execPath, ['--input-type=module', '-e', host('session.unref();')], {
      encoding: 'utf8',
      timeout: 60000,
    });
    assert.equal(result.signal, null, 'the host exited by itself');
    assert.equal(result.status, 0, result.stderr);
  });
  await t.test('ref after unref', async () => {
    const child = spawn(process.execPath, ['--input-type=module', '-e', host('session.unref().ref();')], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    const pid = await new Promise((resolve) => child.stdout.once('data', (data) => resolve(Number(data))));
    const early = await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 500, 'running'))]);
    child.kill('SIGKILL');
    await exited;
    // The host's end closed the run's input; its group ends by itself.
    signalGroupQuietly(pid);
    assert.equal(early, 'running');
  });
});

function signalGroupQuietly(pid) {
  try {
    process.kill(-pid, 'SIGKILL');
  } catch {}
}
