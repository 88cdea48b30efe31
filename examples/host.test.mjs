// Runs the host example against the built programs (named by ctest through
// TAVRIN_FILE_BROKER, TAVRIN_DICTATE and CHILD_KEEPER_NODE) and checks what it
// says it did, then that each failure of a program ends it with status 1, a
// message naming the program, no process left behind and no tree left over.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const host = path.join(path.dirname(fileURLToPath(import.meta.url)), 'host.mjs');
for (const name of ['TAVRIN_FILE_BROKER', 'TAVRIN_DICTATE', 'CHILD_KEEPER_NODE']) {
  assert.ok(process.env[name], `${name} must name a built file (set by ctest)`);
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-host-test-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// A small program standing in for one of the real ones.
function script(name, body) {
  const file = path.join(scratch, name);
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return file;
}

// Runs the example with `environment` added; gives its status, its output
// and whatever it left in its own temporary folder. Its standard error goes
// to a file: the programs it starts share that descriptor, and one left
// running would hold a pipe open.
async function runHost(environment = {}) {
  const tmp = fs.mkdtempSync(path.join(scratch, 'tmp-'));
  const errorFile = path.join(scratch, 'stderr');
  const errorFd = fs.openSync(errorFile, 'w');
  const child = spawn(process.execPath, [host], {
    env: { ...process.env, TMPDIR: tmp, ...environment },
    stdio: ['ignore', 'pipe', errorFd],
  });
  fs.closeSync(errorFd);
  let stdout = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  const [status] = await Promise.all([
    new Promise((resolve) => child.on('exit', resolve)),
    new Promise((resolve) => child.stdout.on('end', resolve)),
  ]);
  return { status, stdout, stderr: fs.readFileSync(errorFile, 'utf8'), leftOver: fs.readdirSync(tmp) };
}

// The one capture of `pattern` in `text`; fails naming `what`.
function captured(text, pattern, what) {
  const match = pattern.exec(text);
  assert.ok(match, `${what}: no match for ${pattern} in\n${text}`);
  return match[1];
}

test('the example drives all three deliverables and shows each step', async () => {
  const { status, stdout, stderr, leftOver } = await runHost();
  assert.equal(status, 0, stderr);
  assert.equal(stderr, '');
  assert.deepEqual(leftOver, [], 'the throw-away tree is removed');

  // The broker: READY first, a listing without the protected .git.
  assert.match(stdout, /^\$ tavrin-file-broker .*\nready\nlist of the root: 2 entries\n/m);
  const listing = captured(stdout, /^list of the root: \d+ entries\n((?: {4}(?:directory|file) .*\n)*)/m, 'listing');
  assert.deepEqual(listing.trim().split('\n').map((l) => l.trim().split(/ +/)).sort(), [
    ['directory', 'src'],
    ['file', 'notes.txt'],
  ]);
  // The stale write is refused as a change, with the content the file holds
  // now; the edit is applied to that, sent again and accepted.
  assert.match(
    stdout,
    /^replace notes\.txt \(13 → 24 bytes\): done\n(?:.*\n)?replace notes\.txt \(24 → 36 bytes\): changed\nconflict: .*\(42 bytes now\).*\nreplace notes\.txt \(42 → 54 bytes\): done\n/m,
  );
  const last = captured(stdout, /^read notes\.txt: 54 bytes\n {4}(".*")\nnotes\.txt holds/m, 'last read');
  assert.equal(JSON.parse(last), 'hello, world\nfirst edit\nchanged elsewhere\nsecond edit\n');
  assert.match(stdout, /^\(tavrin-file-broker ended with status 0\)$/m);
  // The asset: three chunks of one identity.
  const chunks = [...stdout.matchAll(/^ {4}chunk at (\d+): (\d+) of 500000 bytes, identity (\S+)$/gm)];
  assert.deepEqual(chunks.map(([, at, length]) => [Number(at), Number(length)]), [
    [0, 196608],
    [196608, 196608],
    [393216, 106784],
  ]);
  assert.equal(new Set(chunks.map(([, , , identity]) => identity)).size, 1);
  assert.match(stdout, /^src\/logo\.bin read whole/m);

  // Dictation: growing transcripts (whether they come before the audio ends
  // depends on how fast the model loads), then the final one with words of
  // the recording, then "stopped" and status 0.
  const dictation = captured(stdout, /^== dictation\n([^]*?)\n== /m, 'dictation section');
  assert.match(dictation, /^ {2}interim {2}\S.*\n(?:.*\n)*? {2}final /m, 'an interim before the final');
  const finalText = captured(dictation, /^ {2}final {4}(.*)\n {2}stopped\n\(tavrin-dictate ended with status 0\)$/m, 'final');
  const words = finalText.split(' ');
  for (const word of ['he', 'was', 'not', 'young']) assert.ok(words.includes(word), `"${word}" in "${finalText}"`);

  // The owned child: the channel's line and the verified peer name the
  // spawned pid; the rollback leaves no group behind, and exited() saw the
  // child killed.
  const pid = captured(stdout, /^ {2}child (\d+), leader/m, 'child');
  assert.match(stdout, new RegExp(`^  channel: "hello from ${pid}"$`, 'm'));
  assert.match(stdout, new RegExp(`^  peer verified: pid ${pid}, pid version \\d+$`, 'm'));
  assert.match(stdout, /^ {2}members besides the child: 1$/m);
  assert.match(stdout, new RegExp(`^  rolled back: group ${pid} is gone, the child ended by SIGKILL`, 'm'));
  assert.throws(() => process.kill(-Number(pid), 0), { code: 'ESRCH' });
  assert.match(stdout, /\nhost: done\n$/);
});

// A process that records its pid and then waits for good.
const hanging = (pidFile) => script('hangs', `echo $$ >${pidFile}\nexec sleep 60`);

const isGone = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
};

const FAILURES = [
  {
    what: 'a broker that is not there',
    environment: () => ({ TAVRIN_FILE_BROKER: path.join(scratch, 'missing') }),
    message: /^host: tavrin-file-broker: ERR_BROKER_START: \S*\/missing could not be started \(ENOENT\)$/m,
  },
  {
    what: 'a broker that exits before READY',
    environment: () => ({ TAVRIN_FILE_BROKER: script('exits', 'exit 1') }),
    message: /^host: tavrin-file-broker: ERR_BROKER_START: \S*\/exits ended with status 1 before READY$/m,
  },
  {
    what: 'a broker that never answers',
    environment: () => ({ TAVRIN_FILE_BROKER: hanging(path.join(scratch, 'broker.pid')), TAVRIN_HOST_WAIT_MS: '300' }),
    message: /^host: tavrin-file-broker: timed out after 300 ms waiting for READY$/m,
    pidFile: path.join(scratch, 'broker.pid'),
  },
  {
    what: 'a broker that ends in the middle of a reply',
    environment: () => ({ TAVRIN_FILE_BROKER: script('cut', "echo READY\nread line\nprintf 'OK 9\\nab'") }),
    message: /^host: tavrin-file-broker: ERR_BROKER_CLOSED: the broker ended in the middle of a reply \(status 0\)$/m,
  },
  {
    what: 'a dictation whose setup fails',
    environment: () => ({
      TAVRIN_DICTATE: script('nosetup', `echo '{"type":"error","message":"speech setup failed: no model"}'\nexit 1`),
    }),
    message: /^host: tavrin-dictate: ERR_DICTATE_SETUP: speech setup failed: no model$/m,
    after: /^ {2}error {4}speech setup failed: no model$/m,
  },
  {
    what: 'a dictation that ends without "stopped"',
    environment: () => ({ TAVRIN_DICTATE: script('quits', `echo '{"type":"final","text":"x"}'`) }),
    message: /^host: tavrin-dictate: ERR_DICTATE_EXIT: \S*\/quits ended with status 0 before "stopped"$/m,
  },
  {
    what: 'a dictation that never ends',
    // Long enough for the real broker's replies before it on a busy machine.
    environment: () => ({ TAVRIN_DICTATE: hanging(path.join(scratch, 'dictate.pid')), TAVRIN_HOST_WAIT_MS: '2000' }),
    // Where the audio backs up first depends on the socket buffer sizes.
    message: /^host: tavrin-dictate: timed out after 2000 ms waiting for (?:room in the audio pipe|"final" and "stopped")$/m,
    pidFile: path.join(scratch, 'dictate.pid'),
  },
];

test('a failing program ends the example with status 1 and a message naming it', async (t) => {
  for (const failure of FAILURES) {
    await t.test(failure.what, async () => {
      const { status, stdout, stderr, leftOver } = await runHost(failure.environment());
      assert.equal(status, 1, stdout);
      assert.match(stderr, failure.message);
      if (failure.after) assert.match(stdout, failure.after);
      assert.doesNotMatch(stdout, /host: done/);
      assert.deepEqual(leftOver, [], 'the throw-away tree is removed');
      if (failure.pidFile) {
        const pid = Number(fs.readFileSync(failure.pidFile, 'utf8'));
        // The host ends what it started; the subreaper collects it soon after.
        let gone = false;
        for (let i = 0; i < 500 && !gone; i++) {
          gone = isGone(pid);
          if (!gone) await new Promise((resolve) => setTimeout(resolve, 10));
        }
        if (!gone) process.kill(pid, 'SIGKILL');
        assert.ok(gone, `process ${pid} still runs`);
      }
    });
  }
});
