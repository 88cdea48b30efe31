// Where index.js finds the addon. Each case lays out a copy of the loader in
// a temporary tree shaped like a checkout (native/child-keeper/index.js and
// build/lib/) and loads it in a fresh node, so that no cache carries over.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const packageDir = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const addon = process.env.CHILD_KEEPER_NODE;
assert.ok(addon && fs.existsSync(addon), 'CHILD_KEEPER_NODE must name the built addon (set by ctest)');

// Prints which binary was loaded and the version it carries.
const PROBE = `
const keeper = require('./native/child-keeper/index.js');
const binary = Object.keys(require.cache).find((file) => file.endsWith('.node'));
console.log(JSON.stringify({ binary, version: keeper.version, keys: Object.keys(keeper).length }));
`;

function layout(binaries) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'child-keeper-loader-'));
  const loaderDir = path.join(root, 'native', 'child-keeper');
  fs.mkdirSync(loaderDir, { recursive: true });
  for (const file of ['index.js', 'package.json']) {
    fs.copyFileSync(path.join(packageDir, file), path.join(loaderDir, file));
  }
  for (const where of binaries) {
    const target = path.join(root, where);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.copyFileSync(addon, target);
  }
  return root;
}

function load(root, named) {
  const env = { ...process.env };
  delete env.CHILD_KEEPER_NODE;
  if (named !== undefined) env.CHILD_KEEPER_NODE = named;
  return spawnSync(process.execPath, ['-e', PROBE], { cwd: root, env, encoding: 'utf8' });
}

const BESIDE = 'native/child-keeper/child-keeper.node';
const BUILD = 'build/lib/child-keeper.node';
const OTHER = 'elsewhere/child-keeper.node';

// [case, binaries laid out, CHILD_KEEPER_NODE, binary expected to load, or
// the paths the error must name]
const CASES = [
  ['the named binary comes first', [BESIDE, BUILD, OTHER], path.join('<root>', OTHER), { loads: OTHER }],
  ['a relative name is taken from the working directory', [BESIDE, OTHER], OTHER, { loads: OTHER }],
  ['without a name, the one beside the loader', [BESIDE, BUILD], undefined, { loads: BESIDE }],
  ['an empty name counts as none', [BESIDE], '', { loads: BESIDE }],
  ['then the checkout build', [BUILD], undefined, { loads: BUILD }],
  ['a name that is missing does not fall back', [BESIDE, BUILD], 'missing.node', { names: ['missing.node'] }],
  ['nothing anywhere names both places', [], undefined, { names: [BESIDE, BUILD] }],
];

test('the loader picks its binary in order, and says where it looked', async (t) => {
  for (const [name, binaries, named, expected] of CASES) {
    await t.test(name, () => {
      const root = layout(binaries);
      try {
        const result = load(root, named?.replace('<root>', root));
        if (expected.loads) {
          assert.equal(result.status, 0, result.stderr);
          const seen = JSON.parse(result.stdout);
          assert.equal(seen.binary, path.join(root, expected.loads));
          assert.equal(seen.version, JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'))).version);
          assert.equal(seen.keys, 13, 'version is not one of the enumerable keys');
        } else {
          assert.notEqual(result.status, 0);
          assert.match(result.stderr, /child-keeper: the addon binary was not found; tried /);
          for (const where of expected.names) {
            assert.ok(result.stderr.includes(path.join(root, where)), `names ${where}:\n${result.stderr}`);
          }
        }
      } finally {
        fs.rmSync(root, { recursive: true, force: true });
      }
    });
  }
});
