// Compiled only: the installed declarations are in force, not an untyped module.
import { readWav, startDictation } from 'tavrin-dictate-client';
import type { DictationSession } from 'tavrin-dictate-client';

export async function use(file: Buffer): Promise<string> {
  const session: DictationSession = startDictation();
  // @ts-expect-error audio is bytes
  await session.write('pcm');
  await session.write(readWav(file));
  return session.end();
}
