// The file-mode client against the built broker: start, reads, listings,
// conditional writes, what is refused before it is sent, pipelining, the
// request limit and the end of a broker with requests still waiting.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { REQUEST_LIMIT, startBroker } from '../index.js';
import { gone, program, rejection, standIn, started, tree } from './support.mjs';

const TIMEOUT = { timeout: 120000 };

test('a start resolves on READY; a failed one says how the program ended', TIMEOUT, async (t) => {
  const broker = await started(t, tree(), { bound: 100 });
  assert.equal(broker.mode, 'file');
  assert.equal(broker.bound, 100);
  assert.equal(broker.remaining, REQUEST_LIMIT);
  assert.deepEqual(await broker.close(), { status: 0, signal: null });

  const missing = path.join(tree(), 'missing');
  const CASES = [
    ['a program that is not there', { program: missing }, '/', { errno: -2, syscall: `spawn ${missing}`, path: missing, status: null }],
    ['a program that fails with a message', { program: standIn('echo no such thing >&2; exit 3') }, '/', { status: 3, stderr: 'no such thing\n' }],
    ['a program killed before READY', { program: standIn('kill -9 $$') }, '/', { status: null, signal: 'SIGKILL' }],
    // Something else than the broker: ended by the client.
    ['a program that greets otherwise', { program: standIn('echo HELLO; exec sleep 60'), termAfterMs: 100, killAfterMs: 100 }, '/', { signal: 'SIGTERM' }, /HELLO/],
  ];
  for (const [name, options, root, details, message] of CASES) {
    await t.test(name, async () => {
      const error = await rejection(startBroker(root, options));
      assert.equal(error.code, 'ERR_BROKER_START', error.message);
      assert.ok(error instanceof Error);
      for (const [key, value] of Object.entries(details)) assert.equal(error[key], value, key);
      if (message) assert.match(error.message, message);
    });
  }
  await t.test('an abort, before, during the check of the root or while it starts, rejects with an AbortError whose cause is the reason', async () => {
    const marks = tree();
    // A stand-in that says when it runs, then waits to be ended.
    const marking = (name) => standIn(`touch ${marks}/${name}; exec sleep 60`);
    const ends = { termAfterMs: 100, killAfterMs: 100 };
    const whileStarting = new AbortController();
    const starting = rejection(startBroker('/', { program: marking('starting'), signal: whileStarting.signal, ...ends }));
    while (!fs.existsSync(path.join(marks, 'starting'))) await new Promise((resolve) => setTimeout(resolve, 10));
    whileStarting.abort('while');
    // The root's check has begun when startBroker returns.
    const duringCheck = new AbortController();
    const checking = rejection(startBroker('/', { program: marking('checked'), signal: duringCheck.signal, ...ends }));
    duringCheck.abort('during');
    let before;
    assert.doesNotThrow(() => (before = rejection(startBroker('/', { program, signal: AbortSignal.abort('before') }))));
    for (const [promise, reason] of [[starting, 'while'], [checking, 'during'], [before, 'before']]) {
      const error = await promise;
      assert.equal(error.name, 'AbortError');
      assert.equal(error.code, 'ABORT_ERR');
      assert.equal(error.cause, reason);
      assert.ok(error instanceof Error);
    }
    // A stand-in started after all would have marked by now; on a slow
    // machine this can miss one, never see one that is not there.
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.deepEqual(fs.readdirSync(marks), ['starting'], 'a start aborted during the check starts nothing');
  });
  await t.test('options the broker cannot take', async () => {
    for (const options of [{ bound: 0 }, { bound: 33554433 }, { bound: 1.5 }, { mode: 'assets' }, { killAfterMs: -1 }, { termAfterMs: 0.5 }]) {
      assert.equal((await rejection(startBroker('/', { program, ...options }))).code, 'ERR_BROKER_ARGUMENT');
    }
    assert.equal((await rejection(startBroker(42, { program }))).code, 'ERR_BROKER_ARGUMENT');
  });
});

// The broker says nothing when it cannot open its root; the client opens
// it as the broker would and says why.
test('a root that cannot be served is refused with the reason, before the broker starts', TIMEOUT, async (t) => {
  const base = tree({ 'file.txt': 'x', 'dir/': '' });
  fs.symlinkSync(path.join(base, 'dir'), path.join(base, 'link'));
  const ENOENT = -os.constants.errno.ENOENT;
  const ENOTDIR = -os.constants.errno.ENOTDIR;
  const ELOOP = -os.constants.errno.ELOOP;
  // [case, root, errno, syscall, path that failed]; a program that is not
  // there shows that nothing was started.
  const CASES = [
    ['a root that does not exist', `${base}/missing`, ENOENT, 'lstat', `${base}/missing`],
    ['a file', `${base}/file.txt`, ENOTDIR, 'open', `${base}/file.txt`],
    ['a path through a file', `${base}/file.txt/x`, ENOTDIR, 'open', `${base}/file.txt`],
    ['a symbolic link', `${base}/link`, ELOOP, 'open', `${base}/link`],
    ['a path through a symbolic link', `${base}/link/`, ELOOP, 'open', `${base}/link`],
    ['a relative root', 'relative/root', undefined, undefined, 'relative/root'],
  ];
  const notThere = path.join(base, 'no-program');
  for (const [name, root, errno, syscall, failed] of CASES) {
    await t.test(name, async () => {
      const error = await rejection(startBroker(root, { program: notThere }));
      assert.equal(error.code, 'ERR_BROKER_START', error.message);
      assert.equal(error.errno, errno);
      assert.equal(error.syscall, syscall);
      assert.equal(error.path, failed);
      assert.equal(error.status, null);
      assert.match(error.message, new RegExp(root.replaceAll('/', '\\/')));
    });
  }
  await t.test('a directory that may not be read', async () => {
    const closed = tree({ 'inner/': '' });
    fs.chmodSync(closed, 0o700);
    const root = path.join(closed, 'inner');
    // The client and this node in a folder the user may read: the checkout,
    // and the node lines the build put in it, may lie under a home that is
    // closed to the user (/root is 0700).
    const open = fs.mkdtempSync(path.join(os.tmpdir(), 'broker-client-'));
    fs.chmodSync(open, 0o755);
    t.after(() => fs.rmSync(open, { recursive: true, force: true }));
    fs.copyFileSync(new URL('../index.js', import.meta.url), path.join(open, 'index.js'));
    fs.writeFileSync(path.join(open, 'package.json'), '{"type": "module"}\n');
    const node = path.join(open, 'node');
    try {
      fs.linkSync(process.execPath, node);
    } catch {
      fs.copyFileSync(process.execPath, node);
      fs.chmodSync(node, 0o755);
    }
    for (const name of ['index.js', 'package.json']) fs.chmodSync(path.join(open, name), 0o644);
    const script = `import { startBroker } from ${JSON.stringify(new URL(`file://${open}/index.js`).href)};
      const e = await startBroker(${JSON.stringify(root)}, { program: '/nonexistent' }).catch((error) => error);
      console.log(JSON.stringify({ code: e.code, errno: e.errno, syscall: e.syscall, path: e.path }));`;
    // As root every directory may be read: the check runs as nobody then,
    // to whom the 0700 directory of another user is closed.
    if (process.getuid() !== 0) fs.chmodSync(closed, 0o000);
    t.after(() => fs.chmodSync(closed, 0o700));
    const asUser = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {};
    // A root made for a chroot may be closed to every other user (mode 0700):
    // there the user cannot start a program at all, and the check cannot be
    // made as that user.
    const probe = spawnSync(node, ['-e', ''], { cwd: open, ...asUser });
    if (probe.error?.code === 'EACCES') {
      t.skip(`the user ${asUser.uid ?? process.getuid()} cannot start ${node} here: ${probe.error.message}`);
      return;
    }
    const result = spawnSync(node, ['--input-type=module', '-e', script], { encoding: 'utf8', cwd: open, ...asUser });
    assert.equal(result.status, 0, result.error?.message ?? result.stderr);
    const error = JSON.parse(result.stdout);
    assert.equal(error.code, 'ERR_BROKER_START');
    assert.equal(error.errno, -os.constants.errno.EACCES);
    assert.ok(root.startsWith(error.path), `${error.path} is on the way to the root`);
  });
});

test('reads and listings; a name in any bytes can be sent back', TIMEOUT, async (t) => {
  const root = tree({ 'notes.txt': 'hello\n', 'src/': '', 'empty.txt': '' });
  const odd = Buffer.from([0x66, 0xff, 0x2e, 0x63]);
  fs.writeFileSync(Buffer.concat([Buffer.from(`${root}/`), odd]), 'odd\n');
  const broker = await started(t, root);
  const entries = await broker.list();
  const shown = entries.map(({ type, raw }) => `${type} ${raw.toString('hex')}`).sort();
  assert.deepEqual(shown, ['directory 737263', 'file 656d7074792e747874', `file ${odd.toString('hex')}`, 'file 6e6f7465732e747874']);
  assert.equal(entries.find((entry) => entry.raw.equals(Buffer.from('src'))).name, 'src');
  const oddEntry = entries.find((entry) => entry.raw.equals(odd));
  assert.equal((await broker.read(oddEntry.raw)).toString(), 'odd\n');
  assert.equal((await broker.read('notes.txt')).toString(), 'hello\n');
  assert.equal((await broker.read('empty.txt')).length, 0);
  assert.deepEqual(await broker.list('src'), []);
  const refused = await rejection(broker.read('missing.txt'));
  assert.equal(refused.code, 'ERR_BROKER_REFUSED');
  assert.equal(refused.command, 'R');
  assert.equal(refused.path, 'missing.txt');
  assert.equal((await rejection(broker.list('notes.txt'))).code, 'ERR_BROKER_REFUSED');
  await broker.close();
});

// Holds an exclusive flock on `file` until `release()`.
async function locked(file) {
  const holder = spawn('flock', ['-x', file, '-c', 'echo locked; exec cat'], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  return () => {
    holder.stdin.end();
    return new Promise((resolve) => holder.on('close', resolve));
  };
}

test('a write is made, refused as a change, or fails', TIMEOUT, async (t) => {
  const root = tree({ 'a.txt': 'one\n', 'empty.txt': '', 'dir/': '' });
  const broker = await started(t, root);
  const onDisk = (name) => (fs.existsSync(path.join(root, name)) ? fs.readFileSync(path.join(root, name), 'utf8') : null);
  const b = (text) => Buffer.from(text);
  // [case, write, result ({ok} or the current content of a change), what the file holds after]
  const CASES = [
    ['create a new file', () => broker.create('new.txt', b('fresh\n')), { ok: true }, ['new.txt', 'fresh\n']],
    ['create over an existing file', () => broker.create('a.txt', b('x')), 'one\n', ['a.txt', 'one\n']],
    ['replace what is expected', () => broker.replace('a.txt', b('one\n'), b('two\n')), { ok: true }, ['a.txt', 'two\n']],
    ['replace a stale expectation', () => broker.replace('a.txt', b('one\n'), b('three\n')), 'two\n', ['a.txt', 'two\n']],
    ['replace an expectation one byte short', () => broker.replace('a.txt', b('two'), b('x')), 'two\n', ['a.txt', 'two\n']],
    ['replace an empty file', () => broker.replace('empty.txt', b(''), b('filled\n')), { ok: true }, ['empty.txt', 'filled\n']],
    ['delete a stale expectation', () => broker.delete('new.txt', b('old\n')), 'fresh\n', ['new.txt', 'fresh\n']],
    ['delete what is expected', () => broker.delete('new.txt', b('fresh\n')), { ok: true }, ['new.txt', null]],
  ];
  for (const [name, write, expected, [file, after]] of CASES) {
    await t.test(name, async () => {
      const result = await write();
      if (typeof expected === 'string') {
        assert.equal(result.ok, false);
        assert.equal(result.reason, 'changed');
        assert.equal(result.current.toString(), expected);
      } else {
        assert.deepEqual(result, expected);
      }
      assert.equal(onDisk(file), after);
    });
  }
  // Refused although nothing differs from what was expected: a failure, not a change.
  await t.test('a locked file, a missing directory and a name the broker refuses fail', async () => {
    const release = await locked(path.join(root, 'a.txt'));
    try {
      const error = await rejection(broker.replace('a.txt', b('two\n'), b('four\n')));
      assert.equal(error.code, 'ERR_BROKER_REFUSED');
      assert.equal(error.command, 'W');
    } finally {
      await release();
    }
    assert.equal((await rejection(broker.create('nowhere/a.txt', b('x')))).code, 'ERR_BROKER_REFUSED');
    assert.equal((await rejection(broker.create('.env', b('x')))).code, 'ERR_BROKER_REFUSED');
    assert.equal(onDisk('a.txt'), 'two\n');
    assert.deepEqual(await broker.replace('a.txt', b('two\n'), b('five\n')), { ok: true });
  });
  await broker.close();
});

test('an outside change gives every write the same answer: changed, with what the file holds now', TIMEOUT, async (t) => {
  const bound = 64;
  const root = tree({ 'f.txt': 'mine\n' });
  const broker = await started(t, root, { bound });
  const file = path.join(root, 'f.txt');
  const mine = Buffer.from('mine\n');
  // [case, the change another program makes, write, what the file holds after the refusal (null: gone)]
  const CASES = [
    ['replace after it was deleted', () => fs.rmSync(file), () => broker.replace('f.txt', mine, Buffer.from('x')), null],
    ['delete after it was deleted', () => fs.rmSync(file), () => broker.delete('f.txt', mine), null],
    ['replace after it grew past the bound', () => fs.appendFileSync(file, 'y'.repeat(bound)), () => broker.replace('f.txt', mine, Buffer.from('x')), null],
    ['delete after it grew past the bound', () => fs.appendFileSync(file, 'y'.repeat(bound)), () => broker.delete('f.txt', mine), null],
    ['replace after it changed', () => fs.writeFileSync(file, 'theirs\n'), () => broker.replace('f.txt', mine, Buffer.from('x')), 'theirs\n'],
    ['delete after it changed', () => fs.writeFileSync(file, 'theirs\n'), () => broker.delete('f.txt', mine), 'theirs\n'],
    ['create after it was made', () => fs.writeFileSync(file, 'theirs\n'), () => broker.create('f.txt', mine), 'theirs\n'],
  ];
  for (const [name, change, write, current] of CASES) {
    await t.test(name, async () => {
      fs.rmSync(file, { force: true });
      if (!name.startsWith('create')) fs.writeFileSync(file, mine);
      change();
      const before = fs.existsSync(file) ? fs.readFileSync(file) : null;
      const result = await write();
      assert.deepEqual({ ...result, current: result.current?.toString() ?? null }, { ok: false, reason: 'changed', current });
      assert.deepEqual(fs.existsSync(file) ? fs.readFileSync(file) : null, before, 'the refused write changed nothing');
    });
  }
  await broker.close();
});

test('what the wire cannot carry is refused before it is sent', TIMEOUT, async (t) => {
  const broker = await started(t, tree({ 'a.txt': 'a' }), { bound: 16 });
  const CASES = [
    ['read', ''],
    ['read', 'a\tb'],
    ['read', 'a\nb'],
    ['read', 'a\0b'],
    ['read', '/a.txt'],
    ['read', 'a'.repeat(4096)],
    ['read', Buffer.from('x\ty')],
    ['read', 42],
    ['list', 'dir\n'],
    ['list', '/'],
    ['create', 'b\0', Buffer.from('x')],
    ['replace', 'b\tc', Buffer.from('x'), Buffer.from('y')],
    ['delete', '', Buffer.from('x')],
  ];
  for (const [method, ...args] of CASES) {
    const error = await rejection(broker[method](...args));
    assert.equal(error.code, 'ERR_BROKER_PATH', `${method} ${JSON.stringify(args[0])}: ${error.message}`);
  }
  // A write over the bound would end the broker: its payload could not be followed.
  const big = Buffer.alloc(17);
  for (const write of [() => broker.create('b', big), () => broker.replace('a.txt', Buffer.from('a'), big), () => broker.delete('a.txt', big)]) {
    assert.equal((await rejection(write())).code, 'ERR_BROKER_BOUND');
  }
  assert.equal((await rejection(broker.readAsset('a.txt').next())).code, 'ERR_BROKER_MODE');
  assert.equal(broker.remaining, REQUEST_LIMIT, 'nothing was sent');
  // The broker still serves, and judges what the wire can carry.
  assert.equal((await rejection(broker.read('a'.repeat(4095)))).code, 'ERR_BROKER_REFUSED');
  assert.deepEqual(await broker.replace('a.txt', Buffer.from('a'), Buffer.alloc(16, 0x62)), { ok: true });
  assert.equal((await broker.read('a.txt')).toString(), 'b'.repeat(16));
  await broker.close();
});

test('requests written ahead are answered in order', TIMEOUT, async (t) => {
  const files = {};
  for (let i = 0; i < 300; i++) files[`f${i}`] = `${i}:`.repeat(i + 1);
  files.big = Buffer.alloc(700000, 7); // its reply spans many reads of the pipe
  const root = tree({ ...files, 'd/': '', 'd/x': '' });
  const broker = await started(t, root, { bound: 1 << 20 });
  const requests = [];
  for (let i = 0; i < 300; i++) {
    requests.push([broker.read(`f${i}`), files[`f${i}`]]);
    if (i % 50 === 0) requests.push([broker.read('big'), files.big]);
    if (i % 60 === 0) requests.push([broker.read('missing').catch((error) => error.code), 'ERR_BROKER_REFUSED']);
    if (i % 70 === 0) requests.push([broker.list('d').then((entries) => entries.map((entry) => entry.name)), ['x']]);
    if (i === 150) requests.push([broker.replace('f7', Buffer.from(files.f7), Buffer.from('seven')), { ok: true }]);
  }
  const answers = await Promise.all(requests.map(([reply]) => reply));
  answers.forEach((answer, index) => {
    const expected = requests[index][1];
    if (Buffer.isBuffer(answer)) assert.ok(answer.equals(Buffer.from(expected)), `request ${index}`);
    else assert.deepEqual(answer, expected, `request ${index}`);
  });
  assert.equal(fs.readFileSync(path.join(root, 'f7'), 'utf8'), 'seven');
  await broker.close();
});

test('after 8192 requests the client refuses the next one, and the broker ends', TIMEOUT, async (t) => {
  const root = tree({ 'a.txt': 'a', 'empty/': '' });
  await t.test('the 8193rd request', async (t) => {
    const broker = await started(t, root);
    const replies = [];
    for (let i = 0; i < REQUEST_LIMIT; i++) replies.push(broker.list('empty'));
    assert.equal(broker.remaining, 0);
    const refused = await rejection(broker.read('a.txt'));
    assert.equal(refused.code, 'ERR_BROKER_LIMIT');
    assert.equal((await Promise.all(replies)).length, REQUEST_LIMIT);
    assert.deepEqual(await broker.exited, { status: 0, signal: null });
  });
  await t.test('a refused write with no request left to tell why', async (t) => {
    const broker = await started(t, root);
    for (let i = 0; i < REQUEST_LIMIT - 1; i++) broker.list('empty');
    const error = await rejection(broker.replace('a.txt', Buffer.from('stale'), Buffer.from('b')));
    assert.equal(error.code, 'ERR_BROKER_LIMIT');
    assert.deepEqual(await broker.exited, { status: 0, signal: null });
  });
});

test('every request still waiting is rejected when the broker ends', TIMEOUT, async (t) => {
  // [case, stand-in after READY, expected code, details, message]
  const CASES = [
    ['it exits', 'read line; exit 0', 'ERR_BROKER_CLOSED', { status: 0, signal: null }, /ended \(status 0\)/],
    ['it is killed', 'read line; kill -9 $$', 'ERR_BROKER_CLOSED', { status: null, signal: 'SIGKILL' }],
    ['it ends within a reply', "read line; printf 'OK 9\\nab'", 'ERR_BROKER_CLOSED', { status: 0 }, /in the middle of a reply/],
    ['it closes its output and lives on', 'exec >&-; exec sleep 60', 'ERR_BROKER_CLOSED', { signal: 'SIGTERM' }],
    ['it answers nonsense', 'read line; echo WHAT; exec sleep 60', 'ERR_BROKER_PROTOCOL', {}, /"WHAT"/],
    ['it answers more than the bound', "read line; printf 'OK 65537\\n'; exec sleep 60", 'ERR_BROKER_PROTOCOL', {}],
  ];
  for (const [name, body, code, details, message] of CASES) {
    await t.test(name, async (t) => {
      const broker = await started(t, '/', { program: standIn(`echo READY\n${body}`), termAfterMs: 100, killAfterMs: 100 });
      const waiting = [broker.read('a'), broker.list(''), broker.replace('b', Buffer.from('x'), Buffer.from('y'))];
      for (const reply of waiting) {
        const error = await rejection(reply);
        assert.equal(error.code, code, error.message);
        for (const [key, value] of Object.entries(details)) assert.equal(error[key], value, key);
        if (message) assert.match(error.message, message);
      }
      assert.equal((await rejection(broker.read('later'))).code, code, 'and so is every later request');
      await broker.exited;
      assert.ok(gone(broker.pid));
    });
  }
  // An abort closes the broker's input, then sends SIGTERM, and SIGKILL
  // only to a broker that outlives SIGTERM. [case, stand-in after READY, exit]
  const ENDINGS = [
    ['it is aborted and exits at the end of its input', 'cat >/dev/null', { status: 0, signal: null }],
    ['it is aborted and lives on', 'exec sleep 60', { status: null, signal: 'SIGTERM' }],
    ['it is aborted and ignores SIGTERM', "trap '' TERM; exec sleep 60", { status: null, signal: 'SIGKILL' }],
  ];
  for (const [name, body, exit] of ENDINGS) {
    await t.test(name, async (t) => {
      const controller = new AbortController();
      const options = { program: standIn(`echo READY; ${body}`), signal: controller.signal, termAfterMs: 100, killAfterMs: 100 };
      const broker = await started(t, '/', options);
      const waiting = [broker.read('a'), broker.list('')];
      controller.abort('enough');
      for (const reply of waiting) {
        const error = await rejection(reply);
        assert.equal(error.name, 'AbortError');
        assert.equal(error.cause, 'enough');
      }
      assert.deepEqual(await broker.exited, exit);
    });
  }
  await t.test('it was closed', async (t) => {
    const broker = await started(t, tree({ a: 'a' }));
    const last = broker.read('a');
    const exit = broker.close();
    assert.equal((await last).toString(), 'a', 'what was sent before is still answered');
    assert.equal((await rejection(broker.read('a'))).code, 'ERR_BROKER_CLOSED');
    assert.deepEqual(await exit, { status: 0, signal: null });
  });
});
