#!/usr/bin/env node
// What the desktop host does with the native layer, in one short script:
//
//   1. starts tavrin-file-broker on a throw-away tree, waits for READY, lists
//      the root, reads a file, makes a conditional write, then one whose
//      expectation has gone stale, and recovers from the conflict;
//   2. starts tavrin-dictate and streams a LibriVox recording into it at the
//      pace a microphone would deliver it, printing transcripts as they come;
//   3. loads child-keeper, starts a child with a channel, verifies that the
//      bytes on the channel come from that very child, and rolls it back.
//
//   node examples/host.mjs [BUILD_DIR]
//
// BUILD_DIR defaults to build/ of this checkout. TAVRIN_FILE_BROKER,
// TAVRIN_DICTATE and CHILD_KEEPER_NODE name a program or the addon directly
// and win over BUILD_DIR. TAVRIN_HOST_WAIT_MS bounds every wait (default
// 20000). The script exits with status 0 once all three have done their part,
// 1 at the first failure.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const checkout = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildArgument = process.argv[2];
const buildDir = path.resolve(buildArgument ?? path.join(checkout, 'build'));
const brokerProgram = process.env.TAVRIN_FILE_BROKER || path.join(buildDir, 'bin/tavrin-file-broker');
const dictateProgram = process.env.TAVRIN_DICTATE || path.join(buildDir, 'bin/tavrin-dictate');
const WAIT_MS = Number(process.env.TAVRIN_HOST_WAIT_MS) || 20000;

const CLIP = '/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav';
const CHUNK_BYTES = 3200; // 100 ms of 16 kHz 16-bit mono audio
const CHUNK_MS = 100;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const shown = (bytes) => JSON.stringify(bytes.toString());

// Every process this script starts, so that a failure can end them all.
const started = new Set();

// Starts a program with piped standard input and output. The result records
// how the process ended (`exited` resolves with "status N" or "signal S") and
// keeps a write error to itself, so that a program that goes away early
// shows up as a failed wait, not as an unhandled error.
function start(name, file, args) {
  const child = spawn(file, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  child.name = name;
  started.add(child);
  child.stdin.on('error', (error) => {
    child.inputError = error;
  });
  child.exited = new Promise((resolve) => {
    child.on('error', (error) => resolve(`not started (${error.code ?? error.message})`));
    child.on('exit', (code, signal) => resolve(signal ? `signal ${signal}` : `status ${code}`));
  });
  child.exited.then(() => started.delete(child));
  child.reader = new Reader(child.stdout);
  return child;
}

// Waits for `promise`, at most WAIT_MS; fails naming `what`.
async function bounded(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${WAIT_MS} ms waiting for ${what}`)), WAIT_MS);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// The error again, naming the program and, once it has gone, how it ended.
async function named(child, error) {
  const how = await Promise.race([child.exited, sleep(1000).then(() => 'still running')]);
  return new Error(`${child.name}: ${error.message} (${how})`);
}

// Waits, bounded, for what `promise` takes from the child's output.
async function from(child, promise, what) {
  try {
    return await bounded(promise, what);
  } catch (error) {
    throw await named(child, error);
  }
}

// Collects a child's standard output so that it can be taken a line or a
// counted number of bytes at a time. A take fails once the output has ended
// without what it waits for.
class Reader {
  #buffer = Buffer.alloc(0);
  #ended = false;
  #wake = null;

  constructor(stream) {
    stream.on('data', (chunk) => {
      this.#buffer = Buffer.concat([this.#buffer, chunk]);
      this.#notify();
    });
    // An output that fails is as good as ended: nothing more will come.
    for (const event of ['end', 'close', 'error']) {
      stream.on(event, () => {
        this.#ended = true;
        this.#notify();
      });
    }
  }

  #notify() {
    const wake = this.#wake;
    this.#wake = null;
    wake?.();
  }

  // Resolves with take()'s first answer other than undefined.
  async #until(take, what) {
    for (;;) {
      const value = take();
      if (value !== undefined) return value;
      if (this.#ended) throw new Error(`output ended before ${what}`);
      await new Promise((resolve) => {
        this.#wake = resolve;
      });
    }
  }

  #cut(count) {
    const head = this.#buffer.subarray(0, count);
    this.#buffer = this.#buffer.subarray(count);
    return head;
  }

  line(what = 'a line') {
    return this.#until(() => {
      const end = this.#buffer.indexOf(0x0a);
      return end < 0 ? undefined : this.#cut(end + 1).subarray(0, end).toString();
    }, what);
  }

  bytes(count, what = `${count} bytes`) {
    return this.#until(() => (this.#buffer.length >= count ? this.#cut(count) : undefined), what);
  }
}

// Ends the process's input, then waits for it to end by itself.
async function finish(child) {
  child.stdin.end();
  const how = await bounded(child.exited, `${child.name} to exit`);
  if (how !== 'status 0') throw new Error(`${child.name} ended with ${how}`);
  console.log(`(${child.name} ended with status 0)`);
}

// ---------------------------------------------------------------------------
// The file broker.

// One request and its reply: { ok: false } for "ERR", else { ok: true, payload }.
async function request(broker, line, payloads = []) {
  console.log(`> ${line.replaceAll('\t', ' → ')}`);
  broker.stdin.write(Buffer.concat([Buffer.from(`${line}\n`), ...payloads]));
  const status = await from(broker, broker.reader.line('a reply'), `the reply to ${line.split('\t')[0]}`);
  if (status === 'ERR') {
    console.log('< ERR');
    return { ok: false };
  }
  const match = /^OK (\d+)$/.exec(status);
  if (!match) throw new Error(`${broker.name} answered ${JSON.stringify(status)}`);
  console.log(`< ${status}`);
  const payload = await from(broker, broker.reader.bytes(Number(match[1]), 'the payload'), 'a payload');
  return { ok: true, payload };
}

// A listing: type byte ("D" or "F"), name, NUL, back to back.
function listing(payload) {
  const entries = [];
  for (let at = 0; at < payload.length; ) {
    const end = payload.indexOf(0, at);
    if (end < 0) throw new Error('a listing record without its NUL');
    entries.push({ type: String.fromCharCode(payload[at]), name: payload.subarray(at + 1, end).toString() });
    at = end + 1;
  }
  return entries;
}

async function readFile(broker, name) {
  const reply = await request(broker, `R\t${name}`);
  if (!reply.ok) throw new Error(`could not read ${name}`);
  console.log(`    ${shown(reply.payload)}`);
  return reply.payload;
}

// Replaces `name`, but only while it still holds `expected`.
async function writeIf(broker, name, expected, replacement) {
  const line = `W\t${name}\t${expected.length}\t${replacement.length}`;
  return (await request(broker, line, [expected, replacement])).ok;
}

// Appends `addition` to `name` the way an editor saves: from what it last
// read. When the broker refuses, the file is read again; if it changed, that
// is a conflict, and the edit is applied to the fresh content and sent again.
// A refusal without a change, or more conflicts than tries, is a failure.
async function appendLine(broker, name, known, addition, tries = 3) {
  for (let attempt = 1; attempt <= tries; attempt++) {
    const wanted = Buffer.concat([known, addition]);
    if (await writeIf(broker, name, known, wanted)) return wanted;
    console.log(`    refused: ${name} may have changed since it was read; reading it again`);
    const fresh = await readFile(broker, name);
    if (fresh.equals(known)) throw new Error(`the broker refused a write to ${name} that was not stale`);
    console.log('conflict: another program changed it; applying the edit to the new content');
    known = fresh;
  }
  throw new Error(`${name} kept changing: gave up after ${tries} tries`);
}

// A small tree like a project's: a file, a source folder and a protected
// name that the broker never shows.
function makeTree() {
  // The broker takes the root only as a path without symbolic links.
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-host-')));
  fs.mkdirSync(path.join(root, 'src'));
  fs.mkdirSync(path.join(root, '.git'));
  fs.writeFileSync(path.join(root, 'notes.txt'), 'hello, world\n');
  fs.writeFileSync(path.join(root, 'src/main.c'), 'int main(void) { return 0; }\n');
  return root;
}

async function fileBroker() {
  const root = makeTree();
  try {
    console.log(`$ tavrin-file-broker ${root}`);
    const broker = start('tavrin-file-broker', brokerProgram, [root]);
    const ready = await from(broker, broker.reader.line('READY'), 'READY');
    if (ready !== 'READY') throw new Error(`tavrin-file-broker started with ${JSON.stringify(ready)}`);
    console.log('< READY');

    const top = await request(broker, 'L\t');
    if (!top.ok) throw new Error('could not list the root');
    const entries = listing(top.payload);
    for (const { type, name } of entries) {
      console.log(`    ${type === 'D' ? 'directory' : 'file     '} ${name}`);
    }
    if (entries.some(({ name }) => name === '.git')) throw new Error('the listing shows .git');
    console.log('    (.git is a protected name: never listed, read or written)');

    let notes = await readFile(broker, 'notes.txt');
    notes = await appendLine(broker, 'notes.txt', notes, Buffer.from('first edit\n'));

    // Another program changes the file behind the broker's back; the copy
    // the host holds is now stale.
    fs.appendFileSync(path.join(root, 'notes.txt'), 'changed elsewhere\n');
    console.log('(another program appends a line to notes.txt)');
    notes = await appendLine(broker, 'notes.txt', notes, Buffer.from('second edit\n'));

    const last = await readFile(broker, 'notes.txt');
    if (!last.equals(notes)) throw new Error('notes.txt does not hold what was written');
    console.log('notes.txt holds both edits and the other change');
    await finish(broker);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// Dictation.

// The clip's samples: the 44 bytes of its RIFF/WAVE header skipped, after
// checking that they describe the raw audio that tavrin-dictate reads.
function clipSamples() {
  const file = fs.readFileSync(CLIP);
  const header = file.subarray(0, 44);
  const pcm16kMono =
    header.toString('latin1', 0, 4) === 'RIFF' &&
    header.toString('latin1', 8, 16) === 'WAVEfmt ' &&
    header.readUInt16LE(20) === 1 && // PCM
    header.readUInt16LE(22) === 1 && // one channel
    header.readUInt32LE(24) === 16000 &&
    header.readUInt16LE(34) === 16 &&
    header.toString('latin1', 36, 40) === 'data';
  if (file.length <= 44 || !pcm16kMono) throw new Error(`${CLIP} is not 16 kHz 16-bit mono PCM`);
  return file.subarray(44);
}

// Writes the audio as a microphone delivers it: 100 ms every 100 ms.
async function streamAudio(dictate, audio) {
  const begin = performance.now();
  for (let at = 0, n = 1; at < audio.length; at += CHUNK_BYTES, n++) {
    if (dictate.exitCode !== null || dictate.signalCode !== null || dictate.inputError) return;
    if (!dictate.stdin.write(audio.subarray(at, at + CHUNK_BYTES))) {
      const drained = new Promise((resolve) => dictate.stdin.once('drain', resolve));
      await bounded(Promise.race([drained, dictate.exited]), 'room in the audio pipe');
    }
    await sleep(Math.max(0, begin + n * CHUNK_MS - performance.now()));
  }
  console.log('(end of audio: standard input closed)');
  dictate.stdin.end();
}

// Prints each JSON line as it arrives; resolves with the final text once
// "stopped" has come.
async function transcripts(dictate) {
  let finalText = null;
  for (;;) {
    const line = await dictate.reader.line('"stopped"');
    const event = JSON.parse(line);
    switch (event.type) {
      case 'interim':
        console.log(`  interim  ${event.text}`);
        break;
      case 'final':
        finalText = event.text;
        console.log(`  final    ${event.text}`);
        break;
      case 'error':
        console.log(`  error    ${event.message}`);
        if (event.message.startsWith('speech setup failed: ')) throw new Error('dictation could not start');
        break;
      case 'stopped':
        console.log('  stopped');
        if (finalText === null) throw new Error('"stopped" came without "final"');
        return finalText;
      default:
        throw new Error(`unexpected line from tavrin-dictate: ${line}`);
    }
  }
}

async function dictation() {
  const audio = clipSamples();
  const seconds = audio.length / 32000;
  console.log(`$ tavrin-dictate < ${path.basename(CLIP)} (${seconds.toFixed(1)} s, paced like a microphone)`);
  console.log('reference: he was not an ill disposed young man');
  const dictate = start('tavrin-dictate', dictateProgram, []);
  const heard = transcripts(dictate);
  heard.catch(() => {}); // raced below; an early failure is not left unhandled meanwhile
  let text;
  try {
    await Promise.race([streamAudio(dictate, audio), heard]);
    dictate.stdin.end();
    text = await bounded(heard, '"final" and "stopped"');
  } catch (error) {
    throw await named(dictate, error);
  }
  await finish(dictate);
  if (text.trim() === '') throw new Error('the final transcript is empty');
}

// ---------------------------------------------------------------------------
// Owned children.

// Loaded only here, so that the two programs above run without it. An
// explicit BUILD_DIR points the loader at that build's addon.
function loadKeeper() {
  if (buildArgument !== undefined && !process.env.CHILD_KEEPER_NODE) {
    process.env.CHILD_KEEPER_NODE = path.join(buildDir, 'lib/child-keeper.node');
  }
  const require = createRequire(import.meta.url);
  try {
    return require('../native/child-keeper/index.js');
  } catch (error) {
    throw new Error(`child-keeper could not be loaded: ${error.message.split('\n')[0]}`);
  }
}

// True while any process, a zombie included, still has `pgid` as group.
function groupExists(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (error) {
    if (error.code === 'ESRCH') return false;
    throw error;
  }
}

// False once the addon has dropped the child that `handle` stood for.
function resolves(keeper, handle) {
  try {
    keeper.observe(handle);
    return true;
  } catch (error) {
    if (error.code === 'ERR_OWNED_CHILD_HANDLE') return false;
    throw error;
  }
}

// Reads the channel until a whole line has come; the channel never waits,
// so the host polls it.
async function channelLine(keeper, handle) {
  const chunks = [];
  const deadline = performance.now() + WAIT_MS;
  while (performance.now() < deadline) {
    const chunk = keeper.channelRead(handle, 4096);
    if (chunk === null) throw new Error('the child closed its channel without a line');
    chunks.push(chunk);
    const text = Buffer.concat(chunks).toString();
    if (text.includes('\n')) return text.slice(0, text.indexOf('\n'));
    await sleep(10);
  }
  throw new Error(`timed out after ${WAIT_MS} ms waiting for the child's line`);
}

async function ownedChild() {
  const keeper = loadKeeper();
  // The child leaves a grandchild in its group, writes its pid on descriptor
  // 3 and waits: a small stand-in for a language server or a build.
  const script = 'sleep 60 & echo "hello from $$" >&3; wait';
  console.log(`spawnChannel: /bin/sh -c '${script}'`);
  const child = keeper.spawnChannel('/bin/sh', ['sh', '-c', script], ['PATH=/usr/bin:/bin'], null);
  let owned = true;
  try {
    console.log(`  child ${child.pid}, leader of its own process group`);
    const line = await channelLine(keeper, child.handle);
    console.log(`  channel: ${JSON.stringify(line)}`);
    const peer = keeper.channelPeer(child.handle);
    if (peer.state !== 'peer') throw new Error(`the peer was refused: ${peer.reason}`);
    if (peer.pid !== child.pid) throw new Error(`the peer is ${peer.pid}, not the child ${child.pid}`);
    console.log(`  peer verified: pid ${peer.pid}, pid version ${peer.pidversion}`);
    console.log(`  members besides the child: ${keeper.members(child.handle)}`);

    if (!keeper.rollbackSync(child.handle)) throw new Error('the rollback did not complete');
    owned = false;
    if (groupExists(child.pid)) throw new Error(`group ${child.pid} is still there`);
    if (resolves(keeper, child.handle)) throw new Error('the handle still resolves');
    console.log(`  rolled back: group ${child.pid} is gone, and its handle is invalid now`);
  } finally {
    // On any failure above, the child and its group go too.
    if (owned) keeper.rollbackSync(child.handle);
  }
}

// ---------------------------------------------------------------------------

async function main() {
  console.log('== the file broker');
  await fileBroker();
  console.log('\n== dictation');
  await dictation();
  console.log('\n== an owned child');
  await ownedChild();
  console.log('\nhost: done');
}

main().catch((error) => {
  // The addon's errors carry a code beside their fixed sentence.
  console.error(`host: ${error.code?.startsWith('ERR_OWNED_CHILD') ? `${error.code}: ` : ''}${error.message}`);
  for (const child of started) child.kill('SIGTERM');
  process.exit(1);
});
