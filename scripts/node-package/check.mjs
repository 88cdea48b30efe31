// Checks of an ESM npm package of ours with hand-written declarations:
//
//   node check.mjs types PACKAGE_DIR
//     types-test/usage.ts and types-test/misuse.ts compile under --strict
//     with the package's pinned tsc (tsc fails on a @ts-expect-error marker
//     whose line compiles); without its markers, each marked line of
//     misuse.ts fails with exactly the code its marker names, and no other
//     line fails; then the compiled usage.js runs.
//   node check.mjs readme PACKAGE_DIR PROJECT
//     the README.md's example, as below, in PROJECT, where the package is
//     installed already (child-keeper's own package test installs it);
//   node check.mjs tarball PACKAGE_DIR TARBALL
//     the tarball that the build made (build/packages/) holds the "files" of
//     package.json, each the same bytes as in PACKAGE_DIR, and nothing else;
//     it installs offline into a fresh project, where
//     package-test/consumer.mjs runs and package-test/consumer.ts compiles
//     against the installed declarations; the installed README.md's example
//     (its first js block) runs there too and, where a text block follows
//     it, prints exactly that.
//
// Everything is written into a temporary directory, removed at the end; the
// environment passes through, so the programs the package starts can be
// named by the caller.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [what, packageArgument, tarballArgument] = process.argv.slice(2);
const packageDir = path.resolve(packageArgument ?? '.');
const tsc = path.join(packageDir, 'node_modules', '.bin', 'tsc');
const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
const NPM_QUIET = ['--offline', '--no-audit', '--no-fund', '--loglevel=error'];
const TSC_FILE_OPTIONS = [
  '--pretty', 'false', '--strict', '--noEmit', '--skipLibCheck', '--target', 'es2022', '--lib', 'es2022',
  '--module', 'nodenext', '--moduleResolution', 'nodenext',
  '--typeRoots', path.join(packageDir, 'node_modules', '@types'), '--types', 'node',
];

class Failure extends Error {}
const fail = (message) => {
  throw new Failure(message);
};

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.error) fail(`${command} did not run: ${result.error.message}`);
  return result;
}

function runOk(command, args, options = {}) {
  const result = run(command, args, options);
  if (result.status !== 0) fail(`${command} ${args.join(' ')} failed (status ${result.status}):\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

// 1-based line number of each line under a marker, with the code it names.
function markedLines(source) {
  const expected = new Map();
  source.split('\n').forEach((line, index) => {
    if (!line.includes('@ts-expect-error')) return;
    const marker = /^\s*\/\/ @ts-expect-error (TS\d+) \S/.exec(line);
    if (!marker) fail(`misuse.ts:${index + 1}: a marker names its error code and why`);
    expected.set(index + 2, marker[1]);
  });
  return expected;
}

function checkMisuse(work) {
  const source = fs.readFileSync(path.join(packageDir, 'types-test', 'misuse.ts'), 'utf8');
  const expected = markedLines(source);
  if (expected.size === 0) fail('misuse.ts holds no marked wrong use');
  // The package's layout, so that '../index.js' resolves to the declarations.
  const copy = path.join(work, 'misuse', 'types-test', 'misuse.ts');
  fs.mkdirSync(path.dirname(copy), { recursive: true });
  for (const file of ['index.d.ts', 'package.json']) fs.copyFileSync(path.join(packageDir, file), path.join(work, 'misuse', file));
  fs.writeFileSync(copy, source.replaceAll('@ts-expect-error', 'expected:'));
  const result = run(tsc, [...TSC_FILE_OPTIONS, copy]);
  const reported = [];
  for (const line of result.stdout.split('\n')) {
    const match = /^(.*)\((\d+),\d+\): error (TS\d+): /.exec(line);
    if (match && path.resolve(match[1]) === copy) reported.push({ line: Number(match[2]), code: match[3], text: line });
  }
  const problems = [];
  for (const [line, code] of expected) {
    const got = reported.filter((error) => error.line === line).map((error) => error.code);
    if (got.length !== 1 || got[0] !== code) problems.push(`line ${line}: expected exactly ${code}, got ${got.join(', ') || 'nothing'}`);
  }
  for (const error of reported) if (!expected.has(error.line)) problems.push(`unmarked line fails: ${error.text}`);
  if (reported.length === 0 && result.status !== 0) problems.push(`tsc failed:\n${result.stdout}${result.stderr}`);
  if (problems.length > 0) fail(`misuse.ts:\n  ${problems.join('\n  ')}`);
  console.log(`misuse.ts: ${expected.size} wrong uses, each refused with its own error code`);
}

function types(work) {
  const here = path.join(packageDir, 'types-test');
  const out = path.join(work, 'usage');
  const compiled = run(tsc, ['--pretty', 'false', '-p', here, '--noEmit', 'false', '--rootDir', here, '--outDir', path.join(out, 'types-test')]);
  if (compiled.status !== 0) fail(`usage.ts or a marked wrong use is not as expected:\n${compiled.stdout}${compiled.stderr}`);
  checkMisuse(work);
  // The compiled example imports ../index.js, as the package has it.
  for (const file of ['index.js', 'package.json']) fs.copyFileSync(path.join(packageDir, file), path.join(out, file));
  const usage = run(process.execPath, [path.join(out, 'types-test', 'usage.js')]);
  process.stdout.write(usage.stdout);
  if (usage.status !== 0 || !usage.stdout.includes('typed usage ran')) {
    fail(`the compiled usage example failed (status ${usage.status}):\n${usage.stderr}`);
  }
}

function tarball(work) {
  if (!tarballArgument) fail('usage: check.mjs tarball PACKAGE_DIR TARBALL');
  const packed = path.resolve(tarballArgument);
  const unpacked = path.join(work, 'unpacked');
  fs.mkdirSync(unpacked);
  runOk('tar', ['-xzf', packed, '-C', unpacked]);
  const inside = path.join(unpacked, 'package');
  const shipped = [...manifest.files, 'package.json'].sort();
  const files = fs.readdirSync(inside, { recursive: true }).filter((file) => fs.statSync(path.join(inside, file)).isFile()).sort();
  if (JSON.stringify(files) !== JSON.stringify(shipped)) fail(`the tarball holds ${files.join(', ')}; expected ${shipped.join(', ')}`);
  for (const file of files) {
    if (!fs.readFileSync(path.join(inside, file)).equals(fs.readFileSync(path.join(packageDir, file)))) {
      fail(`the tarball's ${file} is not the checkout's: rebuild the target packages`);
    }
  }
  const project = path.join(work, 'host');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'host', version: '1.0.0', private: true, type: 'module' }));
  // --engine-strict: the install fails unless "engines" admits this Node.js.
  runOk('npm', ['install', '--engine-strict', ...NPM_QUIET, packed], { cwd: project });
  for (const file of ['consumer.mjs', 'consumer.ts']) {
    fs.copyFileSync(path.join(packageDir, 'package-test', file), path.join(project, file));
  }
  process.stdout.write(runOk(process.execPath, ['consumer.mjs'], { cwd: project }));
  runOk(tsc, [...TSC_FILE_OPTIONS, 'consumer.ts'], { cwd: project });
  console.log(`consumer.ts: compiles against the installed ${manifest.name}`);
  readmeExample(project);
}

// The example a host developer copies from the README, run as one would.
function readmeExample(project) {
  const readme = path.join(project, 'node_modules', manifest.name, 'README.md');
  if (!fs.existsSync(readme)) fail('the installed package holds no README.md');
  const blocks = [...fs.readFileSync(readme, 'utf8').matchAll(/^```(\w*)\n([\s\S]*?)^```$/gm)];
  const at = blocks.findIndex(([, language]) => language === 'js');
  if (at < 0) fail('README.md holds no js example');
  fs.writeFileSync(path.join(project, 'readme-example.mjs'), blocks[at][2]);
  const printed = runOk(process.execPath, ['readme-example.mjs'], { cwd: project });
  const shown = blocks[at + 1]?.[1] === 'text' ? blocks[at + 1][2] : null;
  if (shown !== null && printed !== shown) fail(`the README's example printed:\n${printed}\nnot what the README shows:\n${shown}`);
  console.log(`README.md: its example runs${shown === null ? '' : ' and prints what the README shows'}`);
}

const checks = { types, tarball, readme: () => readmeExample(path.resolve(tarballArgument ?? '.')) };
try {
  if (!checks[what]) fail('usage: check.mjs types PACKAGE_DIR | tarball PACKAGE_DIR TARBALL | readme PACKAGE_DIR PROJECT');
  if (!fs.existsSync(tsc)) fail(`TypeScript is not installed (no ${tsc}); run npm ci in ${packageDir}`);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `${manifest.name}-${what}-`));
  try {
    checks[what](work);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
} catch (error) {
  if (!(error instanceof Failure)) throw error;
  console.error(`${manifest.name} ${what}: ${error.message}`);
  process.exitCode = 1;
}
