// The asset-mode client against the built broker: a large file read in
// chunks, as an iterator and as a stream, and a file that changes between
// two chunks.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ASSET_CHUNK_BYTES } from '../index.js';
import { rejection, started, tree } from './support.mjs';

const TIMEOUT = { timeout: 120000 };
const content = crypto.randomBytes(500000);

async function collect(iterable) {
  const chunks = [];
  for await (const chunk of iterable) chunks.push(chunk);
  return chunks;
}

test('a large file comes in chunks of one identity, from any offset', TIMEOUT, async (t) => {
  const root = tree({ 'asset.bin': content, 'empty.bin': '' });
  const broker = await started(t, root, { mode: 'asset' });
  await t.test('as an iterator', async () => {
    const chunks = await collect(broker.readAsset('asset.bin'));
    assert.deepEqual(chunks.map(({ offset, data }) => [offset, data.length]), [
      [0, ASSET_CHUNK_BYTES],
      [ASSET_CHUNK_BYTES, ASSET_CHUNK_BYTES],
      [2 * ASSET_CHUNK_BYTES, content.length - 2 * ASSET_CHUNK_BYTES],
    ]);
    assert.equal(new Set(chunks.map((chunk) => chunk.identity)).size, 1);
    assert.match(chunks[0].identity, /^\d+(:\d+){6}$/);
    assert.ok(chunks.every((chunk) => chunk.size === content.length));
    assert.ok(Buffer.concat(chunks.map((chunk) => chunk.data)).equals(content));
  });
  await t.test('as a stream', async () => {
    assert.ok(Buffer.concat(await collect(broker.assetStream('asset.bin'))).equals(content));
  });
  // [offset, bytes expected]
  const OFFSETS = [
    [400000, content.subarray(400000)],
    [content.length, Buffer.alloc(0)],
  ];
  for (const [offset, expected] of OFFSETS) {
    await t.test(`from byte ${offset}`, async () => {
      const chunks = await collect(broker.readAsset('asset.bin', { offset }));
      assert.ok(Buffer.concat(chunks.map((chunk) => chunk.data)).equals(expected));
    });
  }
  await t.test('an empty file, a missing one and offsets out of range', async () => {
    assert.deepEqual(await collect(broker.readAsset('empty.bin')), []);
    assert.equal((await rejection(collect(broker.readAsset('missing.bin')))).code, 'ERR_BROKER_REFUSED');
    assert.equal((await rejection(collect(broker.assetStream('missing.bin')))).code, 'ERR_BROKER_REFUSED');
    assert.equal((await rejection(collect(broker.readAsset('asset.bin', { offset: content.length + 1 })))).code, 'ERR_BROKER_REFUSED');
    for (const offset of [-1, 0.5, 104857601]) {
      assert.equal((await rejection(collect(broker.readAsset('asset.bin', { offset })))).code, 'ERR_BROKER_ARGUMENT');
    }
    assert.equal((await rejection(broker.read('asset.bin'))).code, 'ERR_BROKER_MODE');
  });
  await broker.close();
});

test('a file that changes between two chunks fails the read', TIMEOUT, async (t) => {
  const root = tree({ 'asset.bin': content });
  const file = path.join(root, 'asset.bin');
  const broker = await started(t, root, { mode: 'asset' });
  const chunks = broker.readAsset('asset.bin');
  const first = await chunks.next();
  assert.equal(first.value.data.length, ASSET_CHUNK_BYTES);
  // Changed in place, so that the broker's kept file is still the one; a
  // fixed past time makes the change show whatever the clock's grain.
  const fd = fs.openSync(file, 'r+');
  fs.writeSync(fd, Buffer.from('changed'), 0, 7, 300000);
  fs.futimesSync(fd, 1000000, 1000000);
  fs.closeSync(fd);
  const error = await rejection(chunks.next());
  assert.equal(error.code, 'ERR_BROKER_CHANGED');
  assert.equal(error.path, 'asset.bin');
  assert.equal(error.expectedIdentity, first.value.identity);
  assert.notEqual(error.identity, first.value.identity);
  // A new read starts over on the file as it is now.
  const again = await collect(broker.readAsset('asset.bin'));
  assert.equal(Buffer.concat(again.map((chunk) => chunk.data)).toString('latin1', 300000, 300007), 'changed');
  await broker.close();
});
