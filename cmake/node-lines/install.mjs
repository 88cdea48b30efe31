// node install.mjs NPM SOURCE DEST
//
// Installs the Node.js lines that SOURCE/package-lock.json pins into
// DEST/node_modules/<alias>/bin/node, downloading into DEST/cache. Does
// nothing when DEST already holds an install of this very lock and every
// line there reports its pinned version; a changed lock, a missing or
// different node starts again with npm ci, which takes each tarball from the
// cache when it is there and checks it against the lock's sha512 either way.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { npmCi, pinnedLines, wrongLines } from './lines.mjs';

const [npm, source, dest] = process.argv.slice(2);
if (!dest) {
  console.error('usage: node install.mjs NPM SOURCE DEST');
  process.exit(2);
}

const FILES = ['package.json', 'package-lock.json'];
const digest = crypto.createHash('sha256');
for (const file of FILES) digest.update(fs.readFileSync(path.join(source, file)));
const wanted = digest.digest('hex');
const stamp = path.join(dest, 'installed.sha256');
const lines = pinnedLines(source);
const names = lines.map((line) => line.version).join(', ');

const installed = fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8').trim() === wanted;
if (installed && wrongLines(dest, lines).length === 0) {
  console.log(`node lines ${names}: present in ${dest}`);
  process.exit(0);
}

console.log(`node lines ${names}: installing into ${dest}`);
fs.mkdirSync(dest, { recursive: true });
fs.rmSync(stamp, { force: true });
for (const file of FILES) fs.copyFileSync(path.join(source, file), path.join(dest, file));
// --prefer-offline: a tarball in the cache is used without asking the
// registry again; npm ci verifies its sha512 all the same.
const run = npmCi(npm, dest, path.join(dest, 'cache'), ['--prefer-offline']);
if (run.status !== 0) {
  console.error(`npm ci of the node lines failed (status ${run.status}):\n${run.stdout}${run.stderr}`);
  process.exit(1);
}
const wrong = wrongLines(dest, lines);
if (wrong.length > 0) {
  console.error(`the installed node lines are not the pinned ones:\n  ${wrong.join('\n  ')}`);
  process.exit(1);
}
fs.writeFileSync(stamp, `${wanted}\n`);
