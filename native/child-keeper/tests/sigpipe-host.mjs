// A host whose SIGPIPE is at its default action, unlike Node's own: every
// write that meets no reader would kill it. Delivers input to children that
// closed their standard input first (the tests' build of the addon holds the
// input back until then), and writes on the channel of a child that ended.
// Prints one JSON report and exits 0 if it survives.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const keeper = require(process.env.CHILD_KEEPER_FAULT_ADDON);
const testAddon = require(process.env.CHILD_KEEPER_TEST_ADDON);

const SIGPIPE_BIT = 1n << 12n;
const ignored = () => {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith('SigIgn:'));
  return (BigInt(`0x${line.slice(7).trim()}`) & SIGPIPE_BIT) !== 0n;
};
const settle = () => new Promise((resolve) => setTimeout(resolve, 10));
const report = { ignoredBefore: ignored(), reset: testAddon.defaultSigpipe() };
report.ignoredAfter = ignored();

process.env.CHILD_KEEPER_FAULT = 'input-after-reader';
report.inputs = [];
for (const method of ['spawn', 'spawnChannel']) {
  const child = keeper[method]('/bin/sh', ['sh', '-c', 'exec 0<&-; exec sleep 100'], [], 'x'.repeat(4096));
  report.inputs.push({ method, state: keeper.observe(child.handle).state, rolledBack: keeper.rollbackSync(child.handle) });
}
delete process.env.CHILD_KEEPER_FAULT;

const ended = keeper.spawnChannel('/bin/true', ['true'], [], null);
while (keeper.observe(ended.handle).state !== 'exited') await settle();
try {
  keeper.channelWrite(ended.handle, Buffer.from('x'));
  report.channelWrite = 'taken';
} catch (error) {
  report.channelWrite = error.code;
}
report.released = keeper.release(ended.handle);
console.log(JSON.stringify(report));
