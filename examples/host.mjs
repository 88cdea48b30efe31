#!/usr/bin/env node
// What the desktop host does with the native layer, in one short script:
//
//   1. starts tavrin-file-broker on a throw-away tree through its client,
//      lists the root, reads a file, makes a conditional write, then one
//      whose expectation has gone stale, and recovers from the conflict;
//      then reads a large file in chunks in asset mode;
//   2. starts tavrin-dictate through its client and streams a LibriVox
//      recording into it at the pace a microphone would deliver it,
//      printing transcripts as they come;
//   3. loads child-keeper, starts a child with a channel, reads its line
//      from the channel's stream, verifies that the bytes come from that
//      very child, rolls it back and learns from exited() how it ended.
//
//   node examples/host.mjs [BUILD_DIR]
//
// BUILD_DIR defaults to build/ of this checkout. TAVRIN_FILE_BROKER,
// TAVRIN_DICTATE and CHILD_KEEPER_NODE name a program or the addon directly
// and win over BUILD_DIR. TAVRIN_HOST_WAIT_MS bounds every wait (default
// 20000). The script exits with status 0 once all three have done their part,
// 1 at the first failure.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startBroker } from '../apps/tavrin-file-broker/client/index.js';
import { readWav, startDictation } from '../apps/tavrin-dictate/client/index.js';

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

// One controller per program started: aborting it ends that program (and,
// for dictation, both of its processes). A failure aborts them all.
const running = new Map();

function started(name) {
  const controller = new AbortController();
  running.set(name, controller);
  return controller.signal;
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

// The error again, naming the program; the clients' errors carry a code.
function named(name, error) {
  return new Error(`${name}: ${error.code ? `${error.code}: ` : ''}${error.message}`);
}

// ---------------------------------------------------------------------------
// The file broker.

async function readFile(broker, name) {
  const content = await bounded(broker.read(name), `a read of ${name}`);
  console.log(`read ${name}: ${content.length} bytes`);
  console.log(`    ${shown(content)}`);
  return content;
}

// Appends `addition` to `name` the way an editor saves: from what it last
// read, on condition that the file still holds it. When another program
// changed the file meanwhile, the client says so with the content it holds
// now, and the edit is applied to that and sent again.
async function appendLine(broker, name, known, addition, tries = 3) {
  for (let attempt = 1; attempt <= tries; attempt++) {
    const wanted = Buffer.concat([known, addition]);
    const result = await bounded(broker.replace(name, known, wanted), `a write of ${name}`);
    console.log(`replace ${name} (${known.length} → ${wanted.length} bytes): ${result.ok ? 'done' : result.reason}`);
    if (result.ok) return wanted;
    console.log(`conflict: another program changed it (${result.current.length} bytes now); applying the edit to the new content`);
    known = result.current;
  }
  throw new Error(`${name} kept changing: gave up after ${tries} tries`);
}

// A small tree like a project's: a file, a source folder, a protected
// name that the broker never shows, and a large asset.
function makeTree() {
  // The broker takes the root only as a path without symbolic links.
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-host-')));
  fs.mkdirSync(path.join(root, 'src'));
  fs.mkdirSync(path.join(root, '.git'));
  fs.writeFileSync(path.join(root, 'notes.txt'), 'hello, world\n');
  fs.writeFileSync(path.join(root, 'src/main.c'), 'int main(void) { return 0; }\n');
  fs.writeFileSync(path.join(root, 'src/logo.bin'), crypto.randomBytes(500000));
  return root;
}

async function files(root) {
  console.log(`$ tavrin-file-broker ${root}`);
  const broker = await bounded(startBroker(root, { program: brokerProgram, signal: started('tavrin-file-broker') }), 'READY');
  console.log('ready');
  const entries = await bounded(broker.list(), 'the listing');
  console.log(`list of the root: ${entries.length} entries`);
  for (const { type, name } of entries) console.log(`    ${type === 'directory' ? 'directory' : 'file     '} ${name}`);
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
  const exit = await bounded(broker.close(), 'tavrin-file-broker to exit');
  if (exit.status !== 0) throw new Error(`ended with ${exit.signal ?? `status ${exit.status}`}`);
  console.log('(tavrin-file-broker ended with status 0)');
}

// The large file, in chunks that each carry the file's identity; a file
// that changed between two of them would fail the read.
async function assets(root) {
  console.log(`$ tavrin-file-broker ${root} --asset-readonly`);
  const broker = await bounded(
    startBroker(root, { program: brokerProgram, mode: 'asset', signal: started('tavrin-file-broker') }),
    'READY',
  );
  const parts = [];
  for await (const chunk of broker.readAsset('src/logo.bin')) {
    console.log(`    chunk at ${chunk.offset}: ${chunk.data.length} of ${chunk.size} bytes, identity ${chunk.identity}`);
    parts.push(chunk.data);
  }
  if (!Buffer.concat(parts).equals(fs.readFileSync(path.join(root, 'src/logo.bin')))) {
    throw new Error('the chunks do not make up src/logo.bin');
  }
  console.log('src/logo.bin read whole, unchanged from its first chunk to its last');
  await bounded(broker.close(), 'tavrin-file-broker to exit');
}

async function fileBroker() {
  const root = makeTree();
  try {
    await files(root);
    await assets(root);
  } catch (error) {
    throw named('tavrin-file-broker', error);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// Dictation.

// Writes the audio as a microphone delivers it: 100 ms every 100 ms.
async function streamAudio(session, audio) {
  const begin = performance.now();
  for (let at = 0, n = 1; at < audio.length; at += CHUNK_BYTES, n++) {
    await bounded(session.write(audio.subarray(at, at + CHUNK_BYTES)), 'room in the audio pipe');
    await sleep(Math.max(0, begin + n * CHUNK_MS - performance.now()));
  }
}

async function dictation() {
  // The clip's samples, once its header says they are what tavrin-dictate reads.
  const audio = readWav(fs.readFileSync(CLIP));
  const seconds = audio.length / 32000;
  console.log(`$ tavrin-dictate < ${path.basename(CLIP)} (${seconds.toFixed(1)} s, paced like a microphone)`);
  console.log('reference: he was not an ill disposed young man');
  const session = startDictation({ program: dictateProgram, signal: started('tavrin-dictate') });
  session.on('interim', (text) => console.log(`  interim  ${text}`));
  session.on('final', (text) => console.log(`  final    ${text}`));
  session.on('stopped', () => console.log('  stopped'));
  session.on('error', (error) => console.log(`  error    ${error.message}`));
  let text;
  try {
    // A run that ends early fails the stream too; its outcome is in `done`.
    const streamed = streamAudio(session, audio);
    streamed.catch(() => {}); // raced below; a late failure is not left unhandled
    await Promise.race([streamed, session.done]);
    console.log('(end of audio: standard input closed)');
    text = await bounded(session.end(), '"final" and "stopped"');
  } catch (error) {
    throw named('tavrin-dictate', error);
  }
  console.log('(tavrin-dictate ended with status 0)');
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

// The first line the child writes on its channel. The stream is woken by
// the socket, so nothing polls; leaving the loop destroys it.
async function firstLine(lines) {
  let text = '';
  for await (const chunk of lines) {
    text += chunk;
    if (text.includes('\n')) return text.slice(0, text.indexOf('\n'));
  }
  throw new Error('the child closed its channel without a line');
}

async function ownedChild() {
  const keeper = loadKeeper();
  // The child leaves a grandchild in its group, writes its pid on descriptor
  // 3 and waits: a small stand-in for a language server or a build.
  const script = 'sleep 60 & echo "hello from $$" >&3; wait';
  console.log(`spawnChannel: /bin/sh -c '${script}'`);
  const child = keeper.spawnChannel('/bin/sh', ['sh', '-c', script], ['PATH=/usr/bin:/bin'], null);
  const signal = started('owned child');
  // Settles when the child ends, woken by its pidfd; aborted with the rest.
  const ended = keeper.exited(child.handle, { signal });
  let owned = true;
  try {
    console.log(`  child ${child.pid}, leader of its own process group`);
    const line = await bounded(firstLine(keeper.channelReadable(child.handle, { signal })), "the child's line");
    console.log(`  channel: ${JSON.stringify(line)}`);
    const peer = keeper.channelPeer(child.handle);
    if (peer.state !== 'peer') throw new Error(`the peer was refused: ${peer.reason}`);
    if (peer.pid !== child.pid) throw new Error(`the peer is ${peer.pid}, not the child ${child.pid}`);
    console.log(`  peer verified: pid ${peer.pid}, pid version ${peer.pidversion}`);
    console.log(`  members besides the child: ${keeper.members(child.handle)}`);

    if (!(await bounded(keeper.rollback(child.handle), 'the rollback'))) {
      throw new Error('the rollback did not complete');
    }
    owned = false;
    const { status, signal: by } = await ended;
    if (groupExists(child.pid)) throw new Error(`group ${child.pid} is still there`);
    if (resolves(keeper, child.handle)) throw new Error('the handle still resolves');
    console.log(`  rolled back: group ${child.pid} is gone, the child ended by ${by ?? `status ${status}`}, and its handle is invalid now`);
  } finally {
    // On any failure above, the child and its group go too.
    if (owned) keeper.rollbackSync(child.handle);
    ended.catch(() => {});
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

main().catch(async (error) => {
  // The addon's errors carry a code beside their fixed sentence.
  console.error(`host: ${error.code?.startsWith('ERR_OWNED_CHILD') ? `${error.code}: ` : ''}${error.message}`);
  for (const controller of running.values()) controller.abort();
  process.exit(1);
});
