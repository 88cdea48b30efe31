// A host project that installed the tarball: the probe and one short
// dictation with the program that $TAVRIN_DICTATE names, through the
// package's own name.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

import { probe, startDictation } from 'tavrin-dictate-client';

const program = process.env.TAVRIN_DICTATE;
assert.equal(await probe({ program }), true);
const session = startDictation({ program });
await session.write(Buffer.alloc(3200));
assert.equal(typeof (await session.end()), 'string');
const { version } = createRequire(import.meta.url)('tavrin-dictate-client/package.json');
console.log(`tavrin-dictate-client ${version}: a dictation through the installed package`);
