// The package as a host gets it: stages the package with the built addon
// ($CHILD_KEEPER_NODE) in a temporary directory, packs it with npm, installs
// the tarball into a fresh project there, and uses it from that project
// through require, import and the TypeScript declarations. Works offline;
// the checkout is never written to.
import fs from 'node:fs';
import path from 'node:path';

import { TSC_FILE_OPTIONS, fail, inWorkDir, packageDir, runOk, tsc } from './support.mjs';

// What the tarball holds, and nothing else.
const SHIPPED = ['child-keeper.node', 'index.d.ts', 'index.js', 'package.json'];
const NPM_QUIET = ['--offline', '--no-audit', '--no-fund', '--loglevel=error'];

// The environment of the installed package's users: no override of the
// binary, so that the one inside the package is what loads.
function hostEnvironment() {
  const env = { ...process.env };
  delete env.CHILD_KEEPER_NODE;
  return env;
}

function stage(work, addon) {
  const dir = path.join(work, 'stage');
  fs.mkdirSync(dir);
  for (const file of ['package.json', 'index.js', 'index.d.ts']) {
    fs.copyFileSync(path.join(packageDir, file), path.join(dir, file));
  }
  fs.copyFileSync(addon, path.join(dir, 'child-keeper.node'));
  return dir;
}

function pack(work, staged) {
  const out = runOk('npm', ['pack', '--json', '--pack-destination', work, ...NPM_QUIET], { cwd: staged });
  const [packed] = JSON.parse(out);
  const files = packed.files.map((file) => file.path).sort();
  if (JSON.stringify(files) !== JSON.stringify(SHIPPED)) {
    fail(`the tarball holds ${files.join(', ')}; expected ${SHIPPED.join(', ')}`);
  }
  const tarball = path.join(work, packed.filename);
  if (!fs.existsSync(tarball)) fail(`npm pack wrote no ${tarball}`);
  return tarball;
}

// The host's files: the two scripts spawn /bin/true and roll it back;
// typed.ts is only compiled.
const CONSUMERS = {
  'require.cjs': `
const assert = require('node:assert/strict');
const keeper = require('child-keeper');
const child = keeper.spawn('/bin/true', ['true'], [], null);
assert.equal(keeper.rollbackSync(child.handle), true);
assert.equal(keeper.version, require('child-keeper/package.json').version);
const binary = require.resolve('child-keeper').replace(/index\\.js$/, 'child-keeper.node');
assert.ok(require.cache[binary], 'the binary inside the installed package is the one loaded');
console.log('require: rolled back');
`,
  'import.mjs': `
import assert from 'node:assert/strict';
import { spawn, rollbackSync, version } from 'child-keeper';
const child = spawn('/bin/true', ['true'], [], null);
assert.equal(rollbackSync(child.handle), true);
assert.equal(typeof version, 'string');
console.log('import: rolled back');
`,
  'typed.ts': `
import * as keeper from 'child-keeper';
import type { ChildHandle, ObserveResult } from 'child-keeper';
import required = require('child-keeper');
const child = required.spawn('/bin/true', ['true'], [], null);
const handle: ChildHandle = child.handle;
const seen: ObserveResult = keeper.observe(handle);
const rolledBack: boolean = keeper.rollbackSync(handle);
// The installed declarations are in force, not an untyped module.
// @ts-expect-error a plain object is no handle
keeper.observe({});
export { seen, rolledBack };
`,
};

function install(work, tarball) {
  const project = path.join(work, 'host');
  fs.mkdirSync(project);
  const host = { name: 'child-keeper-host', version: '1.0.0', private: true };
  fs.writeFileSync(path.join(project, 'package.json'), `${JSON.stringify(host, null, 2)}\n`);
  // --engine-strict: the install fails unless the package's engines field
  // admits the Node.js these tests run on.
  runOk('npm', ['install', '--engine-strict', ...NPM_QUIET, tarball], { cwd: project });
  const installed = path.join(project, 'node_modules', 'child-keeper');
  const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  for (const field of ['main', 'types']) {
    if (!SHIPPED.includes(manifest[field])) fail(`"${field}" names ${manifest[field]}, which is not shipped`);
  }
  const files = fs.readdirSync(installed).sort();
  if (JSON.stringify(files) !== JSON.stringify(SHIPPED)) {
    fail(`the installed package holds ${files.join(', ')}; expected ${SHIPPED.join(', ')}`);
  }
  for (const [name, text] of Object.entries(CONSUMERS)) {
    fs.writeFileSync(path.join(project, name), text.trimStart());
  }
  return project;
}

function use(project) {
  for (const script of ['require.cjs', 'import.mjs']) {
    process.stdout.write(runOk(process.execPath, [script], { cwd: project, env: hostEnvironment() }));
  }
  runOk(tsc, [...TSC_FILE_OPTIONS, 'typed.ts'], { cwd: project });
  console.log('typed.ts: compiles against the installed declarations');
}

const addon = process.env.CHILD_KEEPER_NODE;
inWorkDir('child-keeper-package', (work) => {
  if (!addon || !fs.existsSync(addon)) fail('CHILD_KEEPER_NODE must name the built addon');
  const tarball = pack(work, stage(work, addon));
  use(install(work, tarball));
});
