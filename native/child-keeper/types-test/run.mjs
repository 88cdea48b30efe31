// The type test of the package's declarations, in three steps:
//   1. usage.ts and misuse.ts compile under --strict with the pinned tsc
//      (into the temporary directory); tsc itself fails on a
//      @ts-expect-error marker whose line compiles;
//   2. without its markers, every line of misuse.ts that was marked fails
//      with exactly the one error code its marker names, and no other line
//      fails: a wrong use refused for the wrong reason does not count;
//   3. without-node.ts compiles in a project that has no @types/node at all;
//   4. usage.ts, compiled, runs against the built addon ($CHILD_KEEPER_NODE).
// Everything it writes goes to a temporary directory, removed at the end.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { TSC_FILE_OPTIONS, fail, packageDir, inWorkDir, run, tsc } from '../package-test/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function compile(args) {
  return run(tsc, ['--pretty', 'false', ...args]);
}

// "TS2345" for each line under a marker, by 1-based line number.
function expectedErrors(source) {
  const expected = new Map();
  source.split('\n').forEach((line, index) => {
    if (!line.includes('@ts-expect-error')) return;
    const marker = /^\s*\/\/ @ts-expect-error (TS\d+) \S/.exec(line);
    if (!marker) fail(`misuse.ts:${index + 1}: a marker names its error code and why`);
    expected.set(index + 2, marker[1]);
  });
  return expected;
}

// { line, code, text } of each error tsc reports for `file`.
function reportedErrors(output, file) {
  const errors = [];
  for (const line of output.split('\n')) {
    const match = /^(.*)\((\d+),\d+\): error (TS\d+): /.exec(line);
    if (match && path.resolve(match[1]) === file) {
      errors.push({ line: Number(match[2]), code: match[3], text: line });
    }
  }
  return errors;
}

// Checks both files, declarations included, and writes their JavaScript
// into `out` for the run.
function checkCompiles(out) {
  const result = compile(['-p', here, '--strict', '--noEmit', 'false', '--rootDir', here,
    '--outDir', path.join(out, 'types-test')]);
  if (result.status !== 0) {
    fail(`the usage example or a marked wrong use is not as expected:\n${result.stdout}${result.stderr}`);
  }
}

function checkMisuseCodes(work) {
  const source = fs.readFileSync(path.join(here, 'misuse.ts'), 'utf8');
  const expected = expectedErrors(source);
  if (expected.size === 0) fail('misuse.ts holds no marked wrong use');
  // The same layout as the package, so that '../index.js' still resolves.
  const copy = path.join(work, 'misuse', 'types-test', 'misuse.ts');
  fs.mkdirSync(path.dirname(copy), { recursive: true });
  fs.copyFileSync(path.join(packageDir, 'index.d.ts'), path.join(work, 'misuse', 'index.d.ts'));
  fs.writeFileSync(copy, source.replaceAll('@ts-expect-error', 'expected:'));
  const result = run(tsc, [...TSC_FILE_OPTIONS, copy]);
  const reported = reportedErrors(result.stdout, copy);
  const problems = [];
  for (const [line, code] of expected) {
    const onLine = reported.filter((error) => error.line === line);
    if (onLine.length !== 1 || onLine[0].code !== code) {
      const got = onLine.map((error) => error.code).join(', ') || 'nothing';
      problems.push(`line ${line}: expected exactly ${code}, got ${got}`);
    }
  }
  for (const error of reported) {
    if (!expected.has(error.line)) problems.push(`unmarked line fails: ${error.text}`);
  }
  if (reported.length === 0 && result.status !== 0) problems.push(`tsc failed:\n${result.stdout}${result.stderr}`);
  if (problems.length > 0) fail(`misuse.ts:\n  ${problems.join('\n  ')}`);
  console.log(`misuse.ts: ${expected.size} wrong uses, each refused with its own error code`);
}

// The declarations need no Node.js types: a project without any type package
// compiles against them.
function checkWithoutNode(work) {
  const dir = path.join(work, 'without-node');
  fs.mkdirSync(path.join(dir, 'types-test'), { recursive: true });
  fs.copyFileSync(path.join(packageDir, 'index.d.ts'), path.join(dir, 'index.d.ts'));
  fs.copyFileSync(path.join(here, 'without-node.ts'), path.join(dir, 'types-test', 'without-node.ts'));
  const compilerOptions = {
    strict: true, noEmit: true, target: 'es2022', lib: ['es2022'], module: 'nodenext',
    moduleResolution: 'nodenext', types: [], typeRoots: [], skipLibCheck: false,
  };
  fs.writeFileSync(path.join(dir, 'tsconfig.json'),
    JSON.stringify({ compilerOptions, files: ['types-test/without-node.ts'] }));
  const result = compile(['-p', dir]);
  if (result.status !== 0) {
    fail(`the declarations do not compile without @types/node:\n${result.stdout}${result.stderr}`);
  }
  console.log('without-node.ts: compiles with no Node.js types installed');
}

function runUsage(out) {
  const addon = process.env.CHILD_KEEPER_NODE;
  if (!addon) fail('CHILD_KEEPER_NODE must name the built addon');
  // The compiled example requires ../index.js: the loader, as the package has it.
  for (const file of ['index.js', 'package.json']) {
    fs.copyFileSync(path.join(packageDir, file), path.join(out, file));
  }
  const usage = run(process.execPath, [path.join(out, 'types-test', 'usage.js')], {
    env: { ...process.env, CHILD_KEEPER_NODE: addon },
  });
  process.stdout.write(usage.stdout);
  if (usage.status !== 0 || !usage.stdout.includes('typed usage ran')) {
    fail(`the compiled usage example failed (status ${usage.status}):\n${usage.stderr}`);
  }
}

inWorkDir('child-keeper-types', (work) => {
  const out = path.join(work, 'usage');
  checkCompiles(out);
  checkMisuseCodes(work);
  checkWithoutNode(work);
  runUsage(out);
});
