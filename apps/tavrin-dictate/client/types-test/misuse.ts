// Wrong uses that the declarations must refuse: every statement below its
// marker fails to compile with the code named there. Nothing here runs.
import { DictationSession, probe, readWav, startDictation } from '../index.js';
import type { DictationError, DictationEvent } from '../index.js';

declare const session: DictationSession;
declare const event: DictationEvent;
declare const error: DictationError;

export async function misuse(): Promise<void> {
  // @ts-expect-error TS2322 the engines are named
  startDictation({ engine: 'vosk' });
  // @ts-expect-error TS2322 a model is named by text
  startDictation({ model: 42 });
  // @ts-expect-error TS2673 sessions come from startDictation
  new DictationSession();
  // @ts-expect-error TS2559 options are an object
  startDictation('/usr/bin/tavrin-dictate');
  // @ts-expect-error TS2740 the signal is an AbortSignal, not its controller
  startDictation({ signal: new AbortController() });
  // @ts-expect-error TS2345 audio is bytes
  await session.write('pcm');
  // @ts-expect-error TS2345 audio is bytes, not samples as numbers
  await session.write([1, 2, 3]);
  // @ts-expect-error TS2769 an interim carries text
  session.on('interim', (text: number) => text);
  // @ts-expect-error TS2769 there is no such event
  session.on('partial', () => {});
  // @ts-expect-error TS2554 the end takes no audio
  await session.end(Buffer.alloc(2));
  // @ts-expect-error TS2339 only text events have text
  if (event.type === 'stopped') void event.text;
  // @ts-expect-error TS2367 codes are the client's own
  if (error.code === 'ENOENT') return;
  // @ts-expect-error TS2345 a WAV file is bytes, not a path
  readWav('/tmp/a.wav');
  // @ts-expect-error TS2322 the probe answers a boolean
  const answer: string = await probe();
  // @ts-expect-error TS2540 done is the session's
  session.done = Promise.resolve('');
  void answer;
}
