// Where index.js finds the addon. Each case lays out a copy of the loader in
// a temporary tree shaped like a checkout or like an installed package and
// loads it in a fresh node, so that no cache carries over.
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

// Prints which binary was loaded with what the loader adds beside it, or the
// load error.
const PROBE = `
let keeper;
try {
  keeper = require('./native/child-keeper/index.js');
} catch (error) {
  console.log(JSON.stringify({ error: {
    isError: error instanceof Error, code: error.code, message: error.message, path: error.path,
    cause: error.cause instanceof Error ? error.cause.code ?? error.cause.message : null,
  } }));
  process.exit(1);
}
const binary = Object.keys(require.cache).find((file) => file.endsWith('.node'));
const thrown = (() => { try { keeper.observe({}); } catch (error) { return error; } })();
const coded = (code) => Object.assign(new Error('x'), { code });
console.log(JSON.stringify({
  binary,
  version: keeper.version,
  keys: Object.keys(keeper).length,
  codes: Object.isFrozen(keeper.codes) && Object.entries(keeper.codes).every(([k, v]) => k === v) && Object.keys(keeper.codes),
  guard: [thrown, coded('ERR_OWNED_CHILD_LOST'), coded('ERR_OTHER'), new Error('plain'),
    { code: 'ERR_OWNED_CHILD_LOST' }, null].map(keeper.isChildKeeperError),
}));
`;

// A tree shaped like a checkout (native/child-keeper/ with its
// CMakeLists.txt, and build/lib/), or, without the CMakeLists.txt, like an
// installed package, with the binaries at the places given.
function layout(checkout, binaries) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'child-keeper-loader-'));
  const loaderDir = path.join(root, 'native', 'child-keeper');
  fs.mkdirSync(loaderDir, { recursive: true });
  for (const file of ['index.js', 'package.json', ...(checkout ? ['CMakeLists.txt'] : [])]) {
    fs.copyFileSync(path.join(packageDir, file), path.join(loaderDir, file));
  }
  for (const where of binaries) {
    const target = path.join(root, where);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    if (where === NOT_A_BINARY) fs.writeFileSync(target, 'not a shared object\n');
    else fs.copyFileSync(addon, target);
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
const NOT_A_BINARY = 'broken/child-keeper.node';

// [case, a checkout?, binaries laid out, CHILD_KEEPER_NODE, the binary
// expected to load, or the path the load error names and its cause]
const CASES = [
  ['a checkout loads its build', true, [BUILD], undefined, { loads: BUILD }],
  ['an empty name counts as none', true, [BUILD], '', { loads: BUILD }],
  ['a name comes first', true, [BUILD, OTHER], path.join('<root>', OTHER), { loads: OTHER }],
  ['a relative name is taken from the working directory', false, [BESIDE, OTHER], OTHER, { loads: OTHER }],
  ['a package loads the binary beside the loader, never a build', false, [BESIDE, BUILD], undefined, { loads: BESIDE }],
  ['a checkout refuses a binary beside the loader', true, [BESIDE, BUILD], undefined, { refuses: BESIDE, cause: /remove the copy/ }],
  ['a checkout without a build does not fall back', true, [], undefined, { refuses: BUILD, cause: /^MODULE_NOT_FOUND$/ }],
  ['a package without its binary does not fall back', false, [BUILD], undefined, { refuses: BESIDE, cause: /^MODULE_NOT_FOUND$/ }],
  ['a name that is missing does not fall back', false, [BESIDE], 'missing.node', { refuses: 'missing.node', cause: /^MODULE_NOT_FOUND$/ }],
  ['a file that does not load', false, [NOT_A_BINARY], NOT_A_BINARY, { refuses: NOT_A_BINARY, cause: /^ERR_DLOPEN_FAILED$/ }],
];

test('the loader loads exactly one binary by its rule, or throws ERR_OWNED_CHILD_LOAD', async (t) => {
  const { version } = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json')));
  for (const [name, checkout, binaries, named, expected] of CASES) {
    await t.test(name, () => {
      const root = layout(checkout, binaries);
      try {
        const result = load(root, named?.replace('<root>', root));
        const seen = JSON.parse(result.stdout);
        if (expected.loads) {
          assert.equal(result.status, 0, result.stderr);
          assert.equal(seen.binary, path.join(root, expected.loads));
          assert.equal(seen.version, version);
          assert.equal(seen.keys, 17, 'what the loader adds is not among the enumerable keys');
          assert.equal(seen.codes.length, 12, 'every code, frozen, each its own name');
          // A guard by code: an Error with one of the codes, not any object.
          assert.deepEqual(seen.guard, [true, true, false, false, false, false]);
        } else {
          assert.equal(result.status, 1, result.stderr);
          const { cause, ...error } = seen.error;
          assert.deepEqual(error, {
            isError: true,
            code: 'ERR_OWNED_CHILD_LOAD',
            message: 'Owned child support is unavailable.',
            path: path.join(root, expected.refuses),
          });
          assert.match(cause, expected.cause);
        }
      } finally {
        fs.rmSync(root, { recursive: true, force: true });
      }
    });
  }
});
