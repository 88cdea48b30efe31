// Ending a broker in the middle of a large write, by abort or close, at
// seeded random moments: nothing is left in the tree but the names the
// host made, and a broker that can end by itself is never sent SIGKILL.
// TAVRIN_TEST_SEED=<n> replays a run. Also: unref() lets the host exit.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { gone, program, standIn, started, tree } from './support.mjs';

const TIMEOUT = { timeout: 240000 };
const LARGE = 24 << 20;
const BOUND = 32 << 20;

const seed = Number(process.env.TAVRIN_TEST_SEED ?? Math.floor(Math.random() * 2 ** 32)) >>> 0;
console.log(`seed ${seed}`);
// mulberry32: small, seedable, good enough to spread the cut moments.
let state = seed;
function random() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const temporaryIn = (dir) => fs.readdirSync(dir).some((name) => name.startsWith('.tavrin-write-'));

test('an abort or a close in the middle of a large write leaves no temporary file', TIMEOUT, async (t) => {
  const content = Buffer.alloc(LARGE, 0x61);
  // How long one whole create takes here, so that the cuts span all of it.
  const calibration = tree({ 'src/': '' });
  const timed = await started(t, calibration, { bound: BOUND });
  const start = performance.now();
  assert.deepEqual(await timed.create('src/generated.bin', content), { ok: true });
  const whole = performance.now() - start;
  await timed.close();

  const CUTS = 16;
  let cutWithTemporary = 0;
  for (let cut = 0; cut < CUTS; cut++) {
    // An abort with termAfterMs 0 sends SIGTERM as soon as it closes the
    // input: the broker's own removal of its temporary file then does the work.
    const how = ['abort', 'abort with termAfterMs 0', 'abort with termAfterMs 0', 'close'][cut % 4];
    // Every other round of four waits until the broker writes its temporary
    // file, so that some cuts surely fall while it is there.
    const afterTemporary = Math.floor(cut / 4) % 2 === 1;
    const at = random() * whole * (afterTemporary ? 0.5 : 1.5);
    await t.test(`cut ${cut}: ${how} ${at.toFixed(1)} ms after ${afterTemporary ? 'the temporary file appeared' : 'the call'}`, async (t) => {
      const root = tree({ 'src/': '', 'src/keep.txt': 'kept\n' });
      const src = path.join(root, 'src');
      const controller = new AbortController();
      const termAfterMs = how === 'abort' ? undefined : 0;
      const broker = await started(t, root, { bound: BOUND, signal: controller.signal, termAfterMs });
      const write = broker.create('src/generated.bin', content).then(
        (result) => result,
        (error) => error,
      );
      if (afterTemporary) {
        const since = performance.now();
        while (!temporaryIn(src) && performance.now() - since < whole * 4) await new Promise(setImmediate);
        if (temporaryIn(src)) cutWithTemporary++;
      }
      await sleep(at);
      if (how === 'close') broker.close();
      else controller.abort();
      const result = await write;
      const exit = await broker.exited;
      assert.notEqual(exit.signal, 'SIGKILL', 'the broker was let end by itself or by SIGTERM');
      const names = fs.readdirSync(src).sort();
      const made = names.includes('generated.bin') ? ['generated.bin', 'keep.txt'] : ['keep.txt'];
      assert.deepEqual(names, made);
      if (made.length === 2) assert.ok(fs.readFileSync(path.join(src, 'generated.bin')).equals(content), 'a created file is whole');
      if (how === 'close') assert.deepEqual(result, { ok: true }, 'what was sent before a close is answered');
    });
  }
  assert.ok(cutWithTemporary > 0, 'no cut fell while a temporary file was there');
});

test('unref() lets the host exit while the broker runs; ref() undoes it', TIMEOUT, async (t) => {
  const root = tree({ 'a.txt': 'a' });
  const index = JSON.stringify(new URL('../index.js', import.meta.url).href);
  const host = (calls) => `import { startBroker } from ${index};
    const broker = await startBroker(${JSON.stringify(root)}, { program: ${JSON.stringify(program)} });
    ${calls}
    console.log(broker.pid);`;
  await t.test('unref', () => {
    const result = spawnSync(process.execPath, ['--input-type=module', '-e', host('broker.unref();')], {
      encoding: 'utf8',
      timeout: 60000,
    });
    assert.equal(result.signal, null, 'the host exited by itself');
    assert.equal(result.status, 0, result.stderr);
  });
  await t.test('ref after unref', async () => {
    const child = spawn(process.execPath, ['--input-type=module', '-e', host('broker.unref(); broker.ref();')], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const exited = new Promise((resolve) => child.on('exit', (status, signal) => resolve({ status, signal })));
    await new Promise((resolve) => child.stdout.once('data', resolve));
    // The host has nothing left to do but wait on its broker.
    const early = await Promise.race([exited, sleep(500).then(() => 'running')]);
    child.kill('SIGKILL');
    await exited;
    assert.equal(early, 'running');
  });
});

test('a host that exits right after an abort still ends its broker', TIMEOUT, async () => {
  const index = JSON.stringify(new URL('../index.js', import.meta.url).href);
  // A broker that ignores the end of its input, so that only a signal ends it.
  const lingering = standIn('echo READY; exec sleep 60');
  const host = `import { startBroker } from ${index};
    const controller = new AbortController();
    const broker = await startBroker('/', { program: ${JSON.stringify(lingering)}, signal: controller.signal });
    console.log(broker.pid);
    controller.abort();
    process.exit(0);`;
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', host], { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.status, 0, result.stderr);
  const pid = Number(result.stdout);
  for (let i = 0; i < 500 && !gone(pid); i++) await sleep(10);
  const left = !gone(pid);
  if (left) process.kill(pid, 'SIGKILL');
  assert.equal(left, false, `broker ${pid} outlived its host`);
});
