// tavrin-dictate-client: starts tavrin-dictate and turns its JSON lines into
// events. The program runs as two processes, a wrapper that re-executes
// itself and the worker that does the work; the client starts the wrapper
// as leader of a process group of its own, so that ending a run reaches
// every process of it, whichever of them is left.
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';

export const DEFAULT_PROGRAM = '/usr/bin/tavrin-dictate';
export const SAMPLE_RATE = 16000;
export const AUTHORIZATION_ANSWERS = ['authorized', 'restricted', 'denied', 'not-determined', 'unknown'];

const STDERR_KEEP_BYTES = 8192;
const LINE_MAX_BYTES = 1 << 20;
const DEFAULT_KILL_AFTER_MS = 2000;

function coded(code, message, details = {}) {
  return Object.assign(new Error(message), { code }, details);
}

function abortError(signal) {
  return Object.assign(new Error('The operation was aborted', { cause: signal.reason }), {
    name: 'AbortError',
    code: 'ABORT_ERR',
  });
}

// The program chooses its engine and model by these variables; the client
// only passes the host's choice on.
function programEnvironment({ env, engine, model }) {
  const chosen = {};
  for (const [name, value, variable] of [['engine', engine, 'TAVRIN_DICTATE_ENGINE'], ['model', model, 'TAVRIN_DICTATE_MODEL']]) {
    if (value === undefined) continue;
    if (typeof value !== 'string' || value === '') throw coded('ERR_DICTATE_ARGUMENT', `${name} is a non-empty string`);
    chosen[variable] = value;
  }
  return Object.keys(chosen).length === 0 ? env : { ...(env ?? process.env), ...chosen };
}

// Signals every process of the run; one that never started has no group,
// and a group that has emptied has nothing left to end.
function signalGroup(pgid, signal) {
  if (pgid === undefined) return;
  try {
    process.kill(-pgid, signal);
  } catch (error) {
    if (error.code !== 'ESRCH' && error.code !== 'EPERM') throw error;
  }
}

const ended = ({ status, signal }) => (signal ? `signal ${signal}` : `status ${status}`);

// One start of the program: its lines, how it ended, and the means to end
// it. `settled` resolves once the wrapper has exited, its output has closed
// and nothing of its group can be left.
class Run {
  #child;
  #stderr = '';
  #text = '';
  #spawnError = null;
  #killTimer = null;
  #referenced = true;
  failure = null; // set by fail(): what the run ends with, whatever its status
  settled;

  // A signal aborted already starts nothing: the run is over at once, with
  // its AbortError. onStartError hears a failed spawn as it happens.
  constructor(program, args, { signal, killAfterMs = DEFAULT_KILL_AFTER_MS, ...options }, onLine, onStartError) {
    const env = programEnvironment(options);
    this.program = program;
    this.killAfterMs = killAfterMs;
    if (signal?.aborted) {
      this.#child = null;
      this.failure = abortError(signal);
      this.settled = Promise.resolve({ status: null, signal: null, stderr: '' });
      return;
    }
    this.#child = spawn(program, args, { env, detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
    this.#child.on('error', (error) => {
      if (this.#child.pid !== undefined) return;
      this.#spawnError = error;
      const { errno, syscall, path } = error;
      this.failure ??= coded('ERR_DICTATE_START', `${program} could not be started (${error.code})`, {
        status: null,
        signal: null,
        stderr: '',
        errno,
        syscall,
        path,
        cause: error,
      });
      if (this.failure.code === 'ERR_DICTATE_START') onStartError?.(this.failure);
    });
    this.#child.stdin.on('error', () => {}); // a run that went away shows as its exit
    this.#child.stderr.on('data', (chunk) => {
      if (this.#stderr.length < STDERR_KEEP_BYTES) this.#stderr += chunk.toString().slice(0, STDERR_KEEP_BYTES);
    });
    this.#child.stdout.setEncoding('utf8');
    this.#child.stdout.on('data', (chunk) => {
      const lines = (this.#text + chunk).split('\n');
      this.#text = lines.pop();
      if (this.#text.length > LINE_MAX_BYTES) this.fail(coded('ERR_DICTATE_PROTOCOL', `${program} wrote a line of over ${LINE_MAX_BYTES} bytes`));
      for (const line of lines) if (this.failure === null) onLine(line);
    });
    // A wrapper that did not exit by itself (a signal ended it) did not wait
    // for its worker: whatever is left of the group goes too.
    this.#child.on('exit', (status, how) => {
      if (how !== null || this.failure !== null) signalGroup(this.#child.pid, 'SIGKILL');
    });
    const onAbort = () => this.fail(abortError(signal));
    signal?.addEventListener('abort', onAbort, { once: true });
    this.settled = new Promise((resolve) => {
      this.#child.on('close', (status, how) => {
        clearTimeout(this.#killTimer);
        signal?.removeEventListener('abort', onAbort);
        resolve({ status: this.#spawnError ? null : status, signal: how, stderr: this.#stderr });
      });
    });
  }

  get pid() {
    return this.#child?.pid;
  }

  // null when nothing was started.
  get stdin() {
    return this.#child?.stdin ?? null;
  }

  // As ChildProcess.unref(), and for the pipes and the kill timer too, each
  // of which would keep the host's event loop alive on its own.
  reference(on) {
    this.#referenced = on;
    if (this.#child === null) return;
    this.#child[on ? 'ref' : 'unref']();
    for (const stream of [this.#child.stdin, this.#child.stdout, this.#child.stderr]) stream?.[on ? 'ref' : 'unref']?.();
    this.#killTimer?.[on ? 'ref' : 'unref']();
  }

  // Ends the run with `error`: SIGTERM to the group (the worker ends at
  // once on it, the wrapper passes it on), SIGKILL if it is still there
  // after killAfterMs.
  fail(error) {
    this.failure ??= error;
    const child = this.#child;
    if (child === null || child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return;
    signalGroup(child.pid, 'SIGTERM');
    this.#killTimer ??= setTimeout(() => signalGroup(child.pid, 'SIGKILL'), this.killAfterMs);
    if (!this.#referenced) this.#killTimer.unref();
  }
}

function parseLine(run, line) {
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    value = null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    run.fail(coded('ERR_DICTATE_PROTOCOL', `${run.program} wrote ${JSON.stringify(line.slice(0, 200))}, not a JSON object`));
    return null;
  }
  return value;
}

const ERROR_CODES = [
  ['speech setup failed: ', 'ERR_DICTATE_SETUP'],
  ['transcriber stream error: ', 'ERR_DICTATE_TRANSCRIBER'],
  ['audio convert failed: ', 'ERR_DICTATE_CONVERT'],
];

function eventError(message) {
  const code = ERROR_CODES.find(([prefix]) => message.startsWith(prefix))?.[1] ?? 'ERR_DICTATE_EVENT';
  return coded(code, message);
}

export class DictationSession extends EventEmitter {
  #run;
  #stopped = false;
  #finalText = null;
  #setupError = null;
  #waiters = new Set(); // writes waiting for room in the pipe
  #sinks = new Set(); // open iterators
  #finished = null; // once the run is over: what a write is rejected with
  #done;

  /** @internal Use startDictation(). */
  constructor({ program = DEFAULT_PROGRAM, ...options } = {}) {
    super();
    // A failed start is an 'error' event, as ChildProcess emits one: with
    // no listener it throws, as EventEmitter does.
    this.#run = new Run(
      program,
      [],
      options,
      (line) => this.#line(line),
      (error) => this.emit('error', error),
    );
    this.#run.stdin?.on('drain', () => this.#wake(null));
    this.#done = this.#run.settled.then((exit) => {
      const failure = this.#outcome(exit);
      this.#finished = failure ?? coded('ERR_DICTATE_CLOSED', 'the dictation has ended');
      this.#wake(this.#finished);
      for (const sink of this.#sinks) sink(null);
      if (failure) throw failure;
      return this.#finalText;
    });
    this.#done.catch(() => {});
  }

  get pid() {
    return this.#run.pid;
  }

  /** Resolves with the final transcript once the run has ended well. */
  get done() {
    return this.#done;
  }

  #outcome(exit) {
    if (this.#run.failure) return Object.assign(this.#run.failure, { ...exit, ...this.#run.failure });
    if (this.#setupError) return Object.assign(this.#setupError, exit);
    if (this.#stopped && exit.status === 0) return null;
    const what = this.#stopped ? 'after "stopped"' : 'before "stopped"';
    return coded('ERR_DICTATE_EXIT', `${this.#run.program} ended with ${ended(exit)} ${what}`, exit);
  }

  #line(line) {
    const event = parseLine(this.#run, line);
    if (event === null) return;
    const { type } = event;
    const text = typeof event.text === 'string' ? event.text : undefined;
    if ((type === 'interim' || type === 'final') && text !== undefined) {
      if (type === 'final') this.#finalText = text;
      this.#deliver({ type, text }, text);
    } else if (type === 'stopped') {
      this.#stopped = true;
      this.#deliver({ type });
    } else if (type === 'error' && typeof event.message === 'string') {
      const error = eventError(event.message);
      if (error.code === 'ERR_DICTATE_SETUP') this.#setupError = error;
      this.#deliver({ type, message: event.message }, error);
    } else {
      this.#run.fail(coded('ERR_DICTATE_PROTOCOL', `${this.#run.program} wrote an unknown event: ${line.slice(0, 200)}`));
    }
  }

  // 'error' is emitted only to a listener: a host that follows the run
  // through the iterator or `done` is not thrown at for a dropped chunk.
  #deliver(event, ...args) {
    for (const sink of this.#sinks) sink(event);
    if (event.type !== 'error' || this.listenerCount('error') > 0) this.emit(event.type, ...args);
  }

  #wake(error) {
    for (const waiter of this.#waiters) waiter(error);
    this.#waiters.clear();
  }

  /**
   * Writes 16 kHz 16-bit mono PCM. Resolves once the pipe can take more
   * (at once, or after 'drain'); rejects when the run has ended.
   */
  write(pcm) {
    if (!(pcm instanceof Uint8Array)) return Promise.reject(coded('ERR_DICTATE_ARGUMENT', 'audio is a Uint8Array'));
    const stdin = this.#run.stdin;
    if (this.#finished || this.#run.failure || stdin === null || stdin.writableEnded || stdin.destroyed) {
      return Promise.reject(this.#finished ?? this.#run.failure ?? coded('ERR_DICTATE_CLOSED', 'the audio input has been ended'));
    }
    if (stdin.write(pcm)) return Promise.resolve();
    return new Promise((resolve, reject) => this.#waiters.add((error) => (error ? reject(error) : resolve())));
  }

  /** Ends the audio; resolves with the final transcript (as `done`). */
  end() {
    this.#run.stdin?.end();
    return this.#done;
  }

  /** Lets the host exit while the run goes on, as ChildProcess.unref() does. */
  unref() {
    this.#run.reference(false);
    return this;
  }

  /** Undoes unref(). */
  ref() {
    this.#run.reference(true);
    return this;
  }

  /** The events as the program wrote them, from now on; throws as `done` does. */
  async *[Symbol.asyncIterator]() {
    const queue = this.#finished ? [null] : [];
    let wake = null;
    const sink = (event) => {
      queue.push(event);
      wake?.();
    };
    this.#sinks.add(sink);
    try {
      for (;;) {
        while (queue.length > 0) {
          const event = queue.shift();
          if (event === null) {
            await this.#done;
            return;
          }
          yield event;
        }
        await new Promise((resolve) => (wake = resolve));
      }
    } finally {
      this.#sinks.delete(sink);
    }
  }
}

/**
 * Starts a dictation run. It throws only for an option of the wrong type;
 * an aborted signal and a failed start show in the session.
 */
export function startDictation(options) {
  return new DictationSession(options);
}

// Runs a mode that answers with one line, and gives that line's object.
async function answer(args, { program = DEFAULT_PROGRAM, ...options } = {}, accepted) {
  const lines = [];
  const run = new Run(program, args, options, (line) => lines.push(line));
  run.stdin?.end();
  const exit = await run.settled;
  const value = run.failure === null && lines.length === 1 ? parseLine(run, lines[0]) : null;
  if (value !== null && accepted(value, exit.status)) return value;
  if (run.failure) throw Object.assign(run.failure, { ...exit, ...run.failure });
  throw coded('ERR_DICTATE_EXIT', `${program} ${args[0]} ended with ${ended(exit)} and ${lines.length} line(s), not its answer`, exit);
}

/** Whether dictation is supported ("--probe"). */
export async function probe(options) {
  const value = await answer(['--probe'], options, (v, status) => typeof v.supported === 'boolean' && status === 0);
  return value.supported;
}

/** The speech-recognition authorization ("--request-authorization"): 'authorized' or why not. */
export async function requestAuthorization(options) {
  const value = await answer(['--request-authorization'], options, (v, status) =>
    AUTHORIZATION_ANSWERS.includes(v.speechRecognition) && status === (v.speechRecognition === 'authorized' ? 0 : 1),
  );
  return value.speechRecognition;
}

const WAVE_FORMATS = { 1: 'PCM', 3: 'float', 6: 'A-law', 7: 'mu-law' };
const EXTENSIBLE = 0xfffe;

function wavError(code, message, details) {
  return coded(code, `not audio tavrin-dictate can take: ${message}`, details);
}

/**
 * The samples of a RIFF/WAVE file, as a view of `file`, once its format is
 * the one tavrin-dictate reads: 16000 Hz, 16-bit, one channel, PCM.
 */
export function readWav(file) {
  if (!(file instanceof Uint8Array)) throw coded('ERR_DICTATE_ARGUMENT', 'a WAV file is a Uint8Array');
  const bytes = Buffer.from(file.buffer, file.byteOffset, file.byteLength);
  if (bytes.length < 12 || bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE') {
    throw wavError('ERR_WAV_HEADER', 'no RIFF/WAVE header');
  }
  let format = null;
  for (let at = 12; at + 8 <= bytes.length; ) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    const body = at + 8;
    if (body + size > bytes.length) throw wavError('ERR_WAV_HEADER', `the "${id}" chunk runs past the end of the file`);
    if (id === 'fmt ') {
      if (size < 16) throw wavError('ERR_WAV_HEADER', 'the "fmt " chunk is too short');
      let tag = bytes.readUInt16LE(body);
      // WAVE_FORMAT_EXTENSIBLE names its encoding in the first two bytes of its sub-format.
      if (tag === EXTENSIBLE && size >= 40) tag = bytes.readUInt16LE(body + 24);
      format = {
        encoding: WAVE_FORMATS[tag] ?? `format 0x${tag.toString(16)}`,
        channels: bytes.readUInt16LE(body + 2),
        sampleRate: bytes.readUInt32LE(body + 4),
        bitsPerSample: bytes.readUInt16LE(body + 14),
        blockAlign: bytes.readUInt16LE(body + 12),
      };
    } else if (id === 'data') {
      if (format === null) throw wavError('ERR_WAV_HEADER', 'the "data" chunk comes before any "fmt " chunk');
      const { encoding, channels, sampleRate, bitsPerSample, blockAlign } = format;
      if (encoding !== 'PCM' || channels !== 1 || sampleRate !== SAMPLE_RATE || bitsPerSample !== 16 || blockAlign !== 2) {
        throw wavError(
          'ERR_WAV_FORMAT',
          `${sampleRate} Hz, ${channels} channel(s), ${bitsPerSample}-bit ${encoding}; ` +
            'tavrin-dictate takes 16000 Hz, 1 channel, 16-bit PCM',
          { format },
        );
      }
      return bytes.subarray(body, body + size);
    }
    at = body + size + (size & 1); // chunks are padded to an even length
  }
  throw wavError('ERR_WAV_HEADER', format === null ? 'no "fmt " chunk' : 'no "data" chunk');
}
