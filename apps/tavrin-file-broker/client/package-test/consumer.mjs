// A host project that installed the tarball: one exchange with the broker
// that $TAVRIN_FILE_BROKER names, through the package's own name.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { startBroker } from 'tavrin-file-broker-client';

const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'broker-consumer-')));
try {
  fs.writeFileSync(path.join(root, 'a.txt'), 'installed\n');
  const broker = await startBroker(root, { program: process.env.TAVRIN_FILE_BROKER });
  assert.equal((await broker.read('a.txt')).toString(), 'installed\n');
  assert.deepEqual(await broker.close(), { status: 0, signal: null });
  const { version } = createRequire(import.meta.url)('tavrin-file-broker-client/package.json');
  console.log(`tavrin-file-broker-client ${version}: read a file through the installed package`);
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
