// Shared by the package's test scripts: the pinned tsc, running a tool,
// failing with a message, and a temporary directory for all they write.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const packageDir = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
export const tsc = path.join(packageDir, 'node_modules', '.bin', 'tsc');

// Checks one file outside any tsconfig, as strictly as types-test does; the
// Node.js types come from the package's own devDependencies.
export const TSC_FILE_OPTIONS = [
  '--pretty', 'false', '--strict', '--noEmit', '--skipLibCheck', '--target', 'es2022',
  '--lib', 'es2022', '--module', 'nodenext', '--moduleResolution', 'nodenext',
  '--typeRoots', path.join(packageDir, 'node_modules', '@types'), '--types', 'node',
];

class Failure extends Error {}

export function fail(message) {
  throw new Failure(message);
}

// The finished process, whatever its status.
export function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.error) fail(`${command} did not run: ${result.error.message}`);
  return result;
}

// Standard output of a process that must succeed.
export function runOk(command, args, options = {}) {
  const result = run(command, args, options);
  if (result.status !== 0) {
    fail(`${command} ${args.join(' ')} failed (status ${result.status}):\n${result.stdout}${result.stderr}`);
  }
  return result.stdout;
}

// Runs body(work) in a new temporary directory, removed afterwards. A
// failure is printed under `label` and fails the process.
export function inWorkDir(label, body) {
  try {
    if (!fs.existsSync(tsc)) {
      fail(`TypeScript is not installed (no ${tsc}); run scripts/setup.sh, which installs the ` +
        'pinned version with npm ci in native/child-keeper');
    }
    const work = fs.mkdtempSync(path.join(os.tmpdir(), `${label}-`));
    try {
      body(work);
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  } catch (error) {
    if (!(error instanceof Failure)) throw error;
    console.error(`${label}: ${error.message}`);
    process.exitCode = 1;
  }
}
