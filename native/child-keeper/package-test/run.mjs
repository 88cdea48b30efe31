// The package as a host gets it: installs the tarball that the build made
// ($CHILD_KEEPER_TARBALL) into a fresh project in a temporary directory,
// checks that what landed there is this checkout's loader and declarations
// with the built addon ($CHILD_KEEPER_NODE), and uses it from that project
// through require, import and the TypeScript declarations. Works offline;
// the checkout is never written to.
import fs from 'node:fs';
import path from 'node:path';

import { TSC_FILE_OPTIONS, fail, inWorkDir, packageDir, runOk, tsc } from './support.mjs';

// What the tarball holds, and nothing else.
const SHIPPED = ['README.md', 'child-keeper.node', 'index.d.ts', 'index.js', 'package.json'];
const NPM_QUIET = ['--offline', '--no-audit', '--no-fund', '--loglevel=error'];

// The environment of the installed package's users: no override of the
// binary, so that the one inside the package is what loads.
function hostEnvironment() {
  const env = { ...process.env };
  delete env.CHILD_KEEPER_NODE;
  return env;
}

// Where each shipped file comes from: the checkout, or the build.
function origin(file, addon) {
  return file === 'child-keeper.node' ? addon : path.join(packageDir, file);
}

// npm run by this very node: its own script when the npm on the PATH is a
// link to it, as npm's own install and Debian's make it; else that npm.
function npmOnThisNode() {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const npm = path.join(dir || '.', 'npm');
    if (!fs.existsSync(npm)) continue;
    const script = fs.realpathSync(npm);
    return script.endsWith('.js') ? [process.execPath, script] : [npm];
  }
  fail('npm is not on the PATH');
}

function checkTarball(tarball) {
  const listed = runOk('tar', ['-tzf', tarball]).split('\n').filter(Boolean).sort();
  const expected = SHIPPED.map((file) => `package/${file}`);
  if (JSON.stringify(listed) !== JSON.stringify(expected)) {
    fail(`${tarball} holds ${listed.join(', ')}; expected ${expected.join(', ')}`);
  }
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

function install(work, tarball, addon) {
  const project = path.join(work, 'host');
  fs.mkdirSync(project);
  const host = { name: 'child-keeper-host', version: '1.0.0', private: true };
  fs.writeFileSync(path.join(project, 'package.json'), `${JSON.stringify(host, null, 2)}\n`);
  // --engine-strict: the install fails unless the package's engines field
  // admits the Node.js that npm runs on, here the one these tests run on.
  const [command, ...args] = npmOnThisNode();
  runOk(command, [...args, 'install', '--engine-strict', ...NPM_QUIET, tarball], { cwd: project });
  const installed = path.join(project, 'node_modules', 'child-keeper');
  const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  for (const field of ['main', 'types']) {
    if (!SHIPPED.includes(manifest[field])) fail(`"${field}" names ${manifest[field]}, which is not shipped`);
  }
  const files = fs.readdirSync(installed).sort();
  if (JSON.stringify(files) !== JSON.stringify(SHIPPED)) {
    fail(`the installed package holds ${files.join(', ')}; expected ${SHIPPED.join(', ')}`);
  }
  // A stale tarball, or one packed from anything but this checkout and this
  // build, differs here.
  for (const file of SHIPPED) {
    if (!fs.readFileSync(path.join(installed, file)).equals(fs.readFileSync(origin(file, addon)))) {
      fail(`the installed ${file} is not ${origin(file, addon)}; rebuild the packages ` +
        '(cmake --build build --target packages)');
    }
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
  // The README's example, run as a host developer who copies it would, by
  // the check that the client packages' READMEs pass.
  const check = path.join(packageDir, '..', '..', 'scripts', 'node-package', 'check.mjs');
  process.stdout.write(runOk(process.execPath, [check, 'readme', packageDir, project], { env: hostEnvironment() }));
}

const addon = process.env.CHILD_KEEPER_NODE;
const tarball = process.env.CHILD_KEEPER_TARBALL;
inWorkDir('child-keeper-package', (work) => {
  if (!addon || !fs.existsSync(addon)) fail('CHILD_KEEPER_NODE must name the built addon');
  if (!tarball || !fs.existsSync(tarball)) {
    fail(`CHILD_KEEPER_TARBALL must name the build's tarball (${tarball || 'unset'}): ` +
      'cmake --build build --target packages makes it');
  }
  checkTarball(tarball);
  use(install(work, tarball, addon));
});
