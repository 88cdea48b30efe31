// The client as a typed host uses it, compiled under --strict and run
// against the program that $TAVRIN_DICTATE names.
import assert from 'node:assert/strict';

import { SAMPLE_RATE, probe, readWav, requestAuthorization, startDictation } from '../index.js';
import type { AuthorizationAnswer, DictationEngine, DictationError, DictationEvent, DictationSession, WavError } from '../index.js';

const program = process.env.TAVRIN_DICTATE;
if (!program) throw new Error('TAVRIN_DICTATE must name the built program');

function silentWav(): Buffer {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + 3200, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(SAMPLE_RATE, 24);
  header.writeUInt32LE(SAMPLE_RATE * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(3200, 40);
  return Buffer.concat([header, Buffer.alloc(3200)]);
}

async function dictation(): Promise<void> {
  const engine: DictationEngine = 'pocketsphinx';
  const session: DictationSession = startDictation({ program, engine, signal: AbortSignal.timeout(240000) }).unref().ref();
  const texts: string[] = [];
  session.on('interim', (text) => texts.push(text));
  session.on('error', (error: DictationError) => texts.push(error.code));
  const events: DictationEvent[] = [];
  const iterated = (async () => {
    for await (const event of session) events.push(event);
  })();
  await session.write(readWav(silentWav()));
  const text: string = await session.end();
  await iterated;
  assert.deepEqual(events.slice(-2), [{ type: 'final', text }, { type: 'stopped' }]);
}

async function main(): Promise<void> {
  const supported: boolean = await probe({ program });
  assert.equal(supported, true);
  const answer: AuthorizationAnswer = await requestAuthorization({ program });
  assert.equal(answer, 'authorized');
  try {
    readWav(Buffer.from('RIFF'));
  } catch (error) {
    assert.equal((error as WavError).code, 'ERR_WAV_HEADER');
  }
  await dictation();
  console.log('tavrin-dictate-client: typed usage ran');
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});
