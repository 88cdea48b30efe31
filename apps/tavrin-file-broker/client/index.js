// tavrin-file-broker-client: starts tavrin-file-broker and speaks its
// protocol. Requests are written as soon as they are made and their replies
// matched in order; the broker judges paths and files, the client only keeps
// out of a request what the wire cannot carry.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { Readable } from 'node:stream';

export const DEFAULT_PROGRAM = '/usr/bin/tavrin-file-broker';
/** Requests one broker serves; it ends at the next line after these. */
export const REQUEST_LIMIT = 8192;
export const PATH_MAX_BYTES = 4095;
export const DEFAULT_BOUND = 65536;
export const MAX_BOUND = 33554432;
export const ASSET_CHUNK_BYTES = 196608;
export const ASSET_MAX_OFFSET = 104857600;
/** When the client ends a broker: how long it has to exit once its input is closed before SIGTERM. */
export const DEFAULT_TERM_AFTER_MS = 1000;
/** And how long after SIGTERM before SIGKILL. */
export const DEFAULT_KILL_AFTER_MS = 2000;

const LISTING_MAX_BYTES = 65536;
const ASSET_HEADER_MAX_BYTES = 287;
const STDERR_KEEP_BYTES = 8192;
// "OK " and a byte count fit well within this; anything longer is not a reply.
const REPLY_LINE_MAX_BYTES = 32;

function coded(code, message, details = {}) {
  return Object.assign(new Error(message), { code }, details);
}

function abortError(signal) {
  return Object.assign(new Error('The operation was aborted', { cause: signal.reason }), {
    name: 'AbortError',
    code: 'ABORT_ERR',
  });
}

function startOptions({
  mode = 'file',
  bound = DEFAULT_BOUND,
  program = DEFAULT_PROGRAM,
  signal,
  termAfterMs = DEFAULT_TERM_AFTER_MS,
  killAfterMs = DEFAULT_KILL_AFTER_MS,
} = {}) {
  if (mode !== 'file' && mode !== 'asset') throw coded('ERR_BROKER_ARGUMENT', `mode is 'file' or 'asset', not ${mode}`);
  if (!Number.isInteger(bound) || bound < 1 || bound > MAX_BOUND) {
    throw coded('ERR_BROKER_ARGUMENT', `bound is a whole number of bytes from 1 to ${MAX_BOUND}, not ${bound}`);
  }
  for (const [name, ms] of Object.entries({ termAfterMs, killAfterMs })) {
    if (!Number.isInteger(ms) || ms < 0) throw coded('ERR_BROKER_ARGUMENT', `${name} is a whole number of milliseconds, not ${ms}`);
  }
  return { mode, bound, program, signal, termAfterMs, killAfterMs };
}

// The broker opens its root one component at a time, each as a directory
// and never through a symbolic link, and says nothing when it cannot. The
// same opens here, before it starts, give the reason as Node's own error.
async function checkRoot(root, signal) {
  if (typeof root !== 'string') throw coded('ERR_BROKER_ARGUMENT', 'the root is a string');
  const refuse = (why, details) =>
    coded('ERR_BROKER_START', `cannot serve ${JSON.stringify(root)}: ${why}`, { status: null, signal: null, stderr: '', ...details });
  if (!root.startsWith('/')) throw refuse('the root is not an absolute path', { path: root });
  const { O_RDONLY, O_DIRECTORY, O_NOFOLLOW } = fs.constants;
  // Not path.join: the broker opens "." and ".." as they are.
  const prefixes = ['/'];
  let prefix = '';
  for (const part of root.split('/')) {
    if (part === '') continue;
    prefix += `/${part}`;
    prefixes.push(prefix);
  }
  for (const at of prefixes) {
    try {
      // An open with O_NOFOLLOW and O_DIRECTORY calls a link ENOTDIR.
      if ((await fs.promises.lstat(at)).isSymbolicLink()) {
        const { ELOOP } = os.constants.errno;
        throw Object.assign(new Error(`ELOOP: too many symbolic links encountered, open '${at}'`), {
          errno: -ELOOP,
          code: 'ELOOP',
          syscall: 'open',
          path: at,
        });
      }
      const handle = await fs.promises.open(at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      await handle.close();
    } catch (error) {
      if (error.code === undefined) throw error;
      const why = { ELOOP: `${at} is a symbolic link`, ENOTDIR: `${at} is not a directory` }[error.code] ?? error.message;
      throw Object.assign(refuse(why, { errno: error.errno, syscall: error.syscall, path: error.path }), { cause: error });
    }
    if (signal?.aborted) throw abortError(signal);
  }
}

function shownPath(path) {
  return typeof path === 'string' ? path : Buffer.from(path).toString();
}

// The path as the bytes that go on the wire, or a coded error for one that
// would break the request line or that the broker never serves.
function wirePath(path, allowEmpty) {
  if (typeof path !== 'string' && !(path instanceof Uint8Array)) {
    throw coded('ERR_BROKER_PATH', 'a path is a string or a Uint8Array');
  }
  const bytes = Buffer.from(path);
  const refuse = (why) => coded('ERR_BROKER_PATH', `${JSON.stringify(shownPath(path))}: ${why}`, { path: shownPath(path) });
  if (bytes.length === 0 && !allowEmpty) throw refuse('the path is empty');
  if (bytes.length > PATH_MAX_BYTES) throw refuse(`the path is longer than ${PATH_MAX_BYTES} bytes`);
  if (bytes[0] === 0x2f) throw refuse('the path is absolute; paths are relative to the root');
  for (const [byte, name] of [[0x09, 'a TAB'], [0x0a, 'a line feed'], [0x00, 'a NUL byte']]) {
    if (bytes.includes(byte)) throw refuse(`the path holds ${name}`);
  }
  return bytes;
}

function content(bytes, bound, what) {
  if (!(bytes instanceof Uint8Array)) throw coded('ERR_BROKER_ARGUMENT', `the ${what} content is a Uint8Array`);
  if (bytes.length > bound) {
    throw coded('ERR_BROKER_BOUND', `the ${what} content is ${bytes.length} bytes, more than the broker's bound of ${bound}`);
  }
  return bytes;
}

// Bytes from the broker's output, taken a line or a counted number at a time.
class ByteQueue {
  #chunks = [];
  length = 0;

  push(chunk) {
    this.#chunks.push(chunk);
    this.length += chunk.length;
  }

  // The next line without its line feed, undefined until it is complete,
  // null when more than `max` bytes come without one.
  line(max) {
    let seen = 0;
    for (const chunk of this.#chunks) {
      const end = chunk.indexOf(0x0a);
      if (end >= 0 && seen + end < max) return this.take(seen + end + 1).subarray(0, -1).toString('latin1');
      seen += chunk.length;
      if (seen >= max) return null;
    }
    return undefined;
  }

  take(count) {
    const parts = [];
    let wanted = count;
    while (wanted > 0) {
      const head = this.#chunks[0];
      if (head.length <= wanted) {
        parts.push(this.#chunks.shift());
        wanted -= head.length;
      } else {
        parts.push(head.subarray(0, wanted));
        this.#chunks[0] = head.subarray(wanted);
        wanted = 0;
      }
    }
    this.length -= count;
    return parts.length === 1 ? parts[0] : Buffer.concat(parts, count);
  }
}

// Brokers that the client has begun to end. A host that exits meanwhile
// (process.exit() after an abort) takes the timers with it: each such
// broker is sent SIGTERM on the way out, which it survives no longer than
// the removal of its temporary file.
const ending = new Set();
let endingOnExit = false;

function endOnExit(child) {
  ending.add(child);
  child.once('exit', () => ending.delete(child));
  if (endingOnExit) return;
  endingOnExit = true;
  process.once('exit', () => {
    for (const broker of ending) if (broker.exitCode === null && broker.signalCode === null) broker.kill('SIGTERM');
  });
}

function parseListing(payload) {
  const entries = [];
  for (let at = 0; at < payload.length; ) {
    const end = payload.indexOf(0, at);
    const type = { D: 'directory', F: 'file' }[String.fromCharCode(payload[at])];
    if (end <= at + 1 || type === undefined) return null;
    const raw = payload.subarray(at + 1, end);
    entries.push({ type, name: raw.toString(), raw });
    at = end + 1;
  }
  return entries;
}

export class FileBroker {
  #child;
  #mode;
  #bound;
  #program;
  #sent = 0;
  #pending = [];
  #output = new ByteQueue();
  #stderr = '';
  #ready = false;
  #failure = null; // the error every later request gets
  #closing = false;
  #spawnError = null;
  #started;
  #startedSettle;
  #exited;
  #termAfterMs;
  #killAfterMs;
  #endTimer = null;
  #referenced = true;

  /** @internal Use startBroker(). */
  constructor(root, options) {
    const { mode, bound, program, signal, termAfterMs, killAfterMs } = startOptions(options);
    this.#mode = mode;
    this.#bound = bound;
    this.#program = program;
    this.#termAfterMs = termAfterMs;
    this.#killAfterMs = killAfterMs;
    const args = [root, ...(mode === 'asset' ? ['--asset-readonly'] : bound !== DEFAULT_BOUND ? [String(bound)] : [])];
    this.#child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let started;
    this.#started = new Promise((resolve, reject) => (started = { resolve, reject }));
    this.#startedSettle = started;
    this.#started.catch(() => {});
    this.#exited = new Promise((resolve) => {
      this.#child.on('close', (status, how) => {
        clearTimeout(this.#endTimer);
        this.#ended(status, how, started);
        resolve({ status: this.#spawnError ? null : status, signal: how });
      });
    });
    this.#child.on('error', (error) => {
      if (this.#child.pid === undefined) this.#spawnError = error;
    });
    this.#child.stdin.on('error', () => {}); // a broker that went away shows as its exit
    this.#child.stderr.on('data', (chunk) => {
      if (this.#stderr.length < STDERR_KEEP_BYTES) this.#stderr += chunk.toString().slice(0, STDERR_KEEP_BYTES);
    });
    this.#child.stdout.on('data', (chunk) => {
      this.#output.push(chunk);
      this.#take(started);
    });
    // Nothing more can be answered; a broker that closed its output but
    // lives on is ended, so that its exit settles what waits.
    this.#child.stdout.on('end', () => this.#end());
    const onAbort = () => this.#fail(abortError(signal));
    signal?.addEventListener('abort', onAbort, { once: true });
    if (signal?.aborted) onAbort();
    this.#exited.then(() => signal?.removeEventListener('abort', onAbort));
  }

  get pid() {
    return this.#child.pid;
  }

  get mode() {
    return this.#mode;
  }

  get bound() {
    return this.#bound;
  }

  /** Requests this broker can still take before a new one is needed. */
  get remaining() {
    return REQUEST_LIMIT - this.#sent;
  }

  /** Resolves with the exit status or signal once the process has ended. */
  get exited() {
    return this.#exited;
  }

  /** @internal */
  get started() {
    return this.#started.then(() => this);
  }

  #running() {
    return this.#child.pid !== undefined && this.#child.exitCode === null && this.#child.signalCode === null;
  }

  // Ends the broker so that it can remove the temporary file of a write in
  // hand: its input closed first (what Node still buffers is dropped; the
  // broker abandons a request cut short, or finishes the one it holds, and
  // exits), SIGTERM if it is still there after termAfterMs (the broker
  // removes its temporary file and dies), SIGKILL only killAfterMs later,
  // which may leave the file of a write whose last system call (a sync to
  // storage) outlasts it.
  #end() {
    this.#child.stdin.destroy();
    if (this.#endTimer !== null || !this.#running()) return;
    endOnExit(this.#child);
    const after = (ms, signal, then) => {
      this.#endTimer = setTimeout(() => {
        if (!this.#running()) return;
        this.#child.kill(signal);
        then?.();
      }, ms);
      if (!this.#referenced) this.#endTimer.unref();
    };
    after(this.#termAfterMs, 'SIGTERM', () => after(this.#killAfterMs, 'SIGKILL'));
  }

  // Ends the broker and fails every request that waits, and every later
  // one, at once: the broker's exit may take a moment.
  #fail(error) {
    if (this.#failure === null) this.#failure = error;
    // A start that fails otherwise rejects once the program's exit says how.
    if (!this.#ready && this.#failure.code === 'ABORT_ERR') this.#startedSettle.reject(this.#failure);
    for (const request of this.#pending.splice(0)) request.reject(this.#failure);
    this.#end();
  }

  // As ChildProcess.unref(), and for the pipes and the end's timer too,
  // each of which would keep the host's event loop alive on its own.
  #reference(on) {
    this.#referenced = on;
    const how = on ? 'ref' : 'unref';
    this.#child[how]();
    for (const stream of [this.#child.stdin, this.#child.stdout, this.#child.stderr]) stream?.[how]?.();
    this.#endTimer?.[how]();
    return this;
  }

  /** Lets the host exit while this broker runs, as ChildProcess.unref() does. */
  unref() {
    return this.#reference(false);
  }

  /** Undoes unref(). */
  ref() {
    return this.#reference(true);
  }

  #take(started) {
    // After a failure nothing more is read: the replies no longer match.
    while (this.#failure === null) {
      if (!this.#ready) {
        const line = this.#output.line(REPLY_LINE_MAX_BYTES);
        if (line === undefined) return;
        if (line !== 'READY') {
          this.#fail(coded('ERR_BROKER_PROTOCOL', `${this.#program} began with ${JSON.stringify(line)}, not READY`));
          return;
        }
        this.#ready = true;
        started.resolve();
        continue;
      }
      const head = this.#pending[0];
      if (head === undefined) {
        if (this.#output.length > 0) this.#fail(coded('ERR_BROKER_PROTOCOL', 'the broker wrote without a request'));
        return;
      }
      if (head.size === undefined) {
        const line = this.#output.line(REPLY_LINE_MAX_BYTES);
        if (line === undefined) return;
        const size = line === 'ERR' ? -1 : /^OK (0|[1-9]\d*)$/.exec(line)?.[1];
        if (size === undefined || Number(size) > head.max) {
          this.#fail(coded('ERR_BROKER_PROTOCOL', `the reply ${JSON.stringify(line)} is not one to ${head.command}`));
          return;
        }
        head.size = Number(size);
      }
      if (this.#output.length < head.size) return;
      this.#pending.shift();
      head.resolve(head.size < 0 ? null : this.#output.take(head.size));
    }
  }

  #ended(status, how, started) {
    const spawnError = this.#spawnError;
    const details = { status: spawnError ? null : status, signal: how, stderr: this.#stderr };
    if (!this.#ready) {
      const why = spawnError
        ? `${this.#program} could not be started (${spawnError.code})`
        : (this.#failure?.message ?? `${this.#program} ended with ${how ? `signal ${how}` : `status ${status}`} before READY`);
      const startError = coded('ERR_BROKER_START', why, details);
      if (spawnError) Object.assign(startError, { errno: spawnError.errno, syscall: spawnError.syscall, path: spawnError.path });
      startError.cause = spawnError ?? this.#failure ?? undefined;
      started.reject(this.#failure?.code === 'ABORT_ERR' ? this.#failure : startError);
      this.#failure ??= startError;
    }
    const cut = this.#pending.length > 0 && this.#output.length > 0 ? ' in the middle of a reply' : '';
    this.#failure ??= coded(
      'ERR_BROKER_CLOSED',
      `the broker ended${cut} (${how ? `signal ${how}` : `status ${status}`})`,
      details,
    );
    for (const request of this.#pending.splice(0)) request.reject(this.#failure);
  }

  // Sends one request; resolves with its payload, or null for ERR.
  #request(command, line, payloads, max) {
    if (this.#failure !== null || this.#closing) {
      return Promise.reject(this.#failure ?? coded('ERR_BROKER_CLOSED', 'the broker is closed'));
    }
    if (this.#sent >= REQUEST_LIMIT) {
      return Promise.reject(
        coded('ERR_BROKER_LIMIT', `a broker serves ${REQUEST_LIMIT} requests; start a new one for more`),
      );
    }
    this.#sent++;
    const reply = new Promise((resolve, reject) => this.#pending.push({ command, max, resolve, reject }));
    this.#child.stdin.write(Buffer.concat([Buffer.from(`${command}\t`), ...line, Buffer.from('\n'), ...payloads]));
    // The broker drops the line after its last; ending its input lets it
    // answer everything sent and exit.
    if (this.#sent === REQUEST_LIMIT) this.#child.stdin.end();
    return reply;
  }

  #needMode(mode, what) {
    if (this.#mode !== mode) throw coded('ERR_BROKER_MODE', `${what} needs a broker in ${mode} mode`);
  }

  async #served(command, path, line, payloads, max) {
    const payload = await this.#request(command, line, payloads, max);
    if (payload === null) {
      throw coded('ERR_BROKER_REFUSED', `the broker refused ${command} ${JSON.stringify(shownPath(path))}`, {
        command,
        path: shownPath(path),
      });
    }
    return payload;
  }

  /** The whole content of a file. */
  async read(path) {
    this.#needMode('file', 'read');
    return this.#served('R', path, [wirePath(path, false)], [], this.#bound);
  }

  /** The entries of a directory; '' is the root. */
  async list(path = '') {
    this.#needMode('file', 'list');
    const payload = await this.#served('L', path, [wirePath(path, true)], [], LISTING_MAX_BYTES);
    const entries = parseListing(payload);
    if (entries === null) {
      this.#fail(coded('ERR_BROKER_PROTOCOL', 'a listing record is malformed'));
      throw this.#failure;
    }
    return entries;
  }

  /** Creates a file that must not exist. */
  async create(path, data) {
    return this.#write(path, null, content(data, this.#bound, 'new'));
  }

  /** Replaces a file that must still hold `expected`. */
  async replace(path, expected, data) {
    return this.#write(path, content(expected, this.#bound, 'expected'), content(data, this.#bound, 'new'));
  }

  /** Deletes a file that must still hold `expected`. */
  async delete(path, expected) {
    return this.#write(path, content(expected, this.#bound, 'expected'), null);
  }

  // "ERR" gives no reason, so a refused write is told apart by reading the
  // file again: a file that holds something other than what was expected
  // (or, for a create, any file) is a change; anything else is a failure.
  async #write(path, expected, data) {
    this.#needMode('file', 'a write');
    const bytes = wirePath(path, false);
    const lengths = `\t${expected ? expected.length : -1}\t${data ? data.length : -1}`;
    const reply = await this.#request('W', [bytes, Buffer.from(lengths)], [expected ?? [], data ?? []].map(Buffer.from), 0);
    if (reply !== null) return { ok: true };
    const current = await this.#request('R', [bytes], [], this.#bound).catch((error) => {
      if (error.code !== 'ERR_BROKER_LIMIT') throw error;
      throw coded('ERR_BROKER_LIMIT', `the write to ${JSON.stringify(shownPath(path))} was refused, and no request is left to tell why`);
    });
    // A file that the broker no longer reads (deleted, grown past the bound,
    // no longer a plain file) changed as surely as one that holds other
    // bytes; for a create, only a file that it reads shows that one is there.
    if (current === null ? expected !== null : expected === null || !current.equals(expected)) {
      return { ok: false, reason: 'changed', current };
    }
    throw coded('ERR_BROKER_REFUSED', `the broker refused to write ${JSON.stringify(shownPath(path))}`, {
      command: 'W',
      path: shownPath(path),
    });
  }

  /**
   * Chunks of a file in asset mode, from `offset` on; fails with
   * ERR_BROKER_CHANGED once a chunk shows another identity than the first.
   */
  async *readAsset(path, { offset = 0 } = {}) {
    this.#needMode('asset', 'readAsset');
    const bytes = wirePath(path, false);
    if (!Number.isInteger(offset) || offset < 0 || offset > ASSET_MAX_OFFSET) {
      throw coded('ERR_BROKER_ARGUMENT', `an asset offset is a whole number from 0 to ${ASSET_MAX_OFFSET}, not ${offset}`);
    }
    let first = null;
    for (;;) {
      const payload = await this.#served('A', path, [bytes, Buffer.from(`\t${offset}`)], [], ASSET_CHUNK_BYTES + ASSET_HEADER_MAX_BYTES);
      const end = payload.indexOf(0x0a);
      const header = /^(0|[1-9]\d*)\t(\S+)$/.exec(payload.subarray(0, Math.max(end, 0)).toString('latin1'));
      const size = Number(header?.[1]);
      const data = payload.subarray(end + 1);
      if (header === null || data.length !== Math.min(size - offset, ASSET_CHUNK_BYTES)) {
        this.#fail(coded('ERR_BROKER_PROTOCOL', 'an asset reply does not match its header'));
        throw this.#failure;
      }
      const identity = header[2];
      first ??= { size, identity };
      if (identity !== first.identity) {
        throw coded('ERR_BROKER_CHANGED', `${shownPath(path)} changed while it was read (at byte ${offset})`, {
          path: shownPath(path),
          identity,
          expectedIdentity: first.identity,
        });
      }
      if (data.length > 0) yield { offset, size, length: data.length, identity, data };
      offset += data.length;
      if (offset >= size) return;
    }
  }

  /** The same chunks' bytes as a Readable stream. */
  assetStream(path, options) {
    const chunks = this.readAsset(path, options);
    return Readable.from(
      (async function* () {
        for await (const chunk of chunks) yield chunk.data;
      })(),
      { objectMode: false },
    );
  }

  /**
   * Ends the broker's input: what was sent is still answered, then the
   * broker exits. Resolves with how it ended.
   */
  close() {
    this.#closing = true;
    this.#child.stdin.end();
    return this.#exited;
  }
}

/**
 * Starts a broker on `root` and resolves once it is ready. Every failure,
 * an aborted signal included, is a rejection.
 */
export async function startBroker(root, options = {}) {
  const { signal } = startOptions(options);
  if (signal?.aborted) throw abortError(signal);
  await checkRoot(root, signal);
  return new FileBroker(root, options).started;
}
