// What the client's tests share: the built broker, throw-away trees and
// small programs that stand in for a broker gone wrong.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startBroker } from '../index.js';

export const program = process.env.TAVRIN_FILE_BROKER;
assert.ok(program && fs.existsSync(program), 'TAVRIN_FILE_BROKER must name the built broker (set by ctest)');

const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'broker-client-test-')));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

let trees = 0;

// A new directory holding `files` (name → content; a name ending in "/" is
// a directory); the broker takes it as its root.
export function tree(files = {}) {
  const root = path.join(scratch, `tree-${++trees}`);
  fs.mkdirSync(root);
  for (const [name, content] of Object.entries(files)) {
    if (name.endsWith('/')) fs.mkdirSync(path.join(root, name), { recursive: true });
    else fs.writeFileSync(path.join(root, name), content);
  }
  return root;
}

// A shell script in place of the broker.
export function standIn(body) {
  const file = path.join(scratch, `stand-in-${++trees}`);
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return file;
}

// The error a promise rejects with; fails when it resolves.
export async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('expected a rejection');
}

// True once nothing runs as `pid` (a zombie counts as gone).
export function gone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

// A broker for test `t`, killed when the test ends, however it ends, so
// that a failing test leaves nothing running.
export async function started(t, root, options = {}) {
  const controller = new AbortController();
  const broker = await startBroker(root, { program, signal: controller.signal, ...options });
  t.after(() => controller.abort());
  return broker;
}
