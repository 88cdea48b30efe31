// The client as a typed host uses it, compiled under --strict and run
// against the broker that $TAVRIN_FILE_BROKER names.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { DEFAULT_KILL_AFTER_MS, DEFAULT_TERM_AFTER_MS, REQUEST_LIMIT, startBroker } from '../index.js';
import type { AssetChunk, BrokerError, FileBroker, ListEntry, WriteResult } from '../index.js';

const program = process.env.TAVRIN_FILE_BROKER;
if (!program) throw new Error('TAVRIN_FILE_BROKER must name the built broker');

function codeOf(error: unknown): string | undefined {
  return (error as BrokerError).code;
}

async function files(root: string): Promise<void> {
  const broker: FileBroker = await startBroker(root, { program, bound: 1024 });
  const entries: ListEntry[] = await broker.list();
  assert.deepEqual(entries.map((entry) => `${entry.type} ${entry.name}`), ['file notes.txt']);
  const notes: Buffer = await broker.read(entries[0].raw);
  const written: WriteResult = await broker.replace('notes.txt', notes, Buffer.from('new\n'));
  assert.equal(written.ok, true);
  const stale: WriteResult = await broker.replace('notes.txt', notes, Buffer.from('again\n'));
  if (stale.ok) throw new Error('a stale write went through');
  assert.equal(stale.current?.toString(), 'new\n');
  const gone: WriteResult = await broker.delete('notes.txt', Buffer.from('not what it holds'));
  const current: Buffer | null = gone.ok ? null : gone.current;
  assert.equal(current?.toString(), 'new\n');
  assert.equal(codeOf(await broker.read('a\tb').catch((error: unknown) => error)), 'ERR_BROKER_PATH');
  assert.equal(broker.remaining, REQUEST_LIMIT - 7);
  const same: FileBroker = broker.unref().ref();
  assert.equal(same, broker);
  const exit = await broker.close();
  assert.deepEqual(exit, { status: 0, signal: null });
}

async function assets(root: string): Promise<void> {
  const broker = await startBroker(root, { program, mode: 'asset', signal: AbortSignal.timeout(60000) });
  const chunks: AssetChunk[] = [];
  for await (const chunk of broker.readAsset('notes.txt')) chunks.push(chunk);
  const lengths: number[] = chunks.map((chunk) => chunk.length);
  assert.deepEqual(lengths, [4]);
  assert.equal(Buffer.concat(chunks.map((chunk) => chunk.data)).toString(), 'new\n');
  const streamed: Buffer[] = [];
  for await (const data of broker.assetStream('notes.txt', { offset: 1 })) streamed.push(data as Buffer);
  assert.equal(Buffer.concat(streamed).toString(), 'ew\n');
  await broker.close();
}

async function refusals(): Promise<void> {
  const error = await startBroker('relative', { program, termAfterMs: DEFAULT_TERM_AFTER_MS, killAfterMs: DEFAULT_KILL_AFTER_MS }).catch(
    (e: unknown) => e as BrokerError,
  );
  assert.equal(error instanceof Error && error.code, 'ERR_BROKER_START');
  const missing = await startBroker('/nonexistent/root', { program }).catch((e: unknown) => e as BrokerError);
  if (!(missing instanceof Error)) throw new Error('a missing root started');
  const syscall: string | undefined = missing.syscall;
  assert.deepEqual([missing.errno, syscall, missing.path], [-2, 'lstat', '/nonexistent']);
}

async function main(): Promise<void> {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'broker-usage-')));
  try {
    fs.writeFileSync(path.join(root, 'notes.txt'), 'hello\n');
    await files(root);
    await assets(root);
    await refusals();
    console.log('tavrin-file-broker-client: typed usage ran');
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});
