// Types of the child-keeper addon: owned child processes for a Node.js host.
//
// Every method but rollback runs on the calling thread and returns once its
// system calls do. Some block it: rollbackSync and rollbackUndelivered for
// about 2 seconds at most per child, a spawn as long again while its input is
// written and again when a failed start is rolled back. rollback does what
// rollbackSync does on a thread of the host's pool and settles a promise.
// Errors are thrown as ChildKeeperError (rollback and exited reject with
// them). exited and channelReadable wait without polling, on a thread of the
// addon's own that sleeps in poll(2) until a pidfd or a socket is ready.
//
// Which binary loads: $CHILD_KEEPER_NODE when set; else, in a checkout (a
// CMakeLists.txt beside index.js), the build's ../../build/lib/
// child-keeper.node, a copy beside index.js being refused; else, installed,
// the child-keeper.node that the package ships beside index.js. A binary
// that is missing or does not load: ERR_OWNED_CHILD_LOAD, with "path" and
// "cause".
//
// Every child that was not committed is rolled back, with its whole group,
// when the environment that started it ends: a Worker that ends, and a host
// that runs out of work, calls process.exit(), dies of an uncaught exception
// or an unhandled rejection, or that native code ends with exit() on any
// thread. For each child that cannot be rolled back then, the line
// "Uncommitted child cleanup failed." goes to standard error. The teardown
// kills every such group before it waits, and waits for all of them against
// one deadline of about 2 seconds (plus what is left of a rollback in
// flight). At exit() on another thread it waits for a call in flight there
// for about 6 seconds at most, then leaves that environment's children alone
// with one such line. No addon can act when the host is killed: by SIGKILL,
// or by any other signal that ends it and that it does not handle (SIGTERM,
// SIGINT, SIGHUP; also SIGABRT from process.abort() or a fatal error). Those
// children live on. A host that handles such a signal, for example with
// process.exit(), ends as above.

// Node's Buffer when the host has the Node.js types, else the Uint8Array
// that a Buffer is: the declarations need no @types/node of their own.
type NodeBuffer = typeof globalThis extends {
  Buffer: { alloc(size: number, ...rest: never[]): infer B };
}
  ? B
  : Uint8Array;

// Node's AbortSignal when the host has the Node.js types; without them no
// signal can be passed.
type HostAbortSignal = typeof globalThis extends { AbortSignal: { prototype: infer S } } ? S : never;

// Only what is marked export leaves this file: the brands stay private, so
// no object made outside the addon passes for a handle.
export {};

declare const handleBrand: unique symbol;
declare const channelBrand: unique symbol;

/**
 * Stands for one owned child of this environment. It carries nothing that
 * can be read, and only the addon makes one: it is valid until the child is
 * released or rolled back, and only in the environment that started it.
 */
export interface ChildHandle {
  readonly [handleBrand]: true;
}

/** The handle of a child started with {@link spawnChannel}: it also has a channel. */
export interface ChannelHandle extends ChildHandle {
  readonly [channelBrand]: true;
}

/** What a start gives: the child's handle and its process id. */
export interface SpawnResult<Handle extends ChildHandle = ChildHandle> {
  readonly handle: Handle;
  readonly pid: number;
}

/** The child runs (or has stopped), and has not ended. */
export interface ObserveRunning {
  readonly state: 'running';
}

/** The child is no longer an uncollected child of this process: somebody else collected it. */
export interface ObserveLost {
  readonly state: 'lost';
}

/** The child ended by calling exit: `code` is its exit status. */
export interface ObserveExitedNormally {
  readonly state: 'exited';
  readonly code: number;
  readonly signal: null;
}

/** The child was killed by a signal (with or without a core dump). */
export interface ObserveKilled {
  readonly state: 'exited';
  readonly code: null;
  readonly signal: number;
}

/** The child ended in a way that is neither an exit nor a kill. */
export interface ObserveEndedOtherwise {
  readonly state: 'exited';
  readonly code: null;
  readonly signal: null;
}

export type ObserveExited = ObserveExitedNormally | ObserveKilled | ObserveEndedOtherwise;

/** The outcome of {@link observe}, told apart by "state". */
export type ObserveResult = ObserveRunning | ObserveLost | ObserveExited;

/** Why {@link channelPeer} did not vouch for the peer. */
export type PeerRefusalReason =
  | 'not_running'
  | 'no_frame'
  | 'not_connected'
  | 'pid_mismatch'
  | 'pidversion_changed';

/**
 * The process at the other end of the channel is the child that was started,
 * unless a process with CAP_SYS_ADMIN claimed its pid (see {@link channelPeer}).
 */
export interface PeerVerified {
  readonly state: 'peer';
  readonly pid: number;
  readonly pidversion: number;
  /** The peer's identity block as the system gave it: a fresh copy. */
  readonly token: NodeBuffer;
}

/** The peer could not be verified, for `reason`; ask again later. */
export interface PeerRefused {
  readonly state: 'refused';
  readonly reason: PeerRefusalReason;
}

/** The outcome of {@link channelPeer}, told apart by "state". */
export type PeerResult = PeerVerified | PeerRefused;

/** The "code" of every error that the addon throws. */
export type ChildKeeperErrorCode =
  | 'ERR_OWNED_CHILD_LOAD'
  | 'ERR_OWNED_CHILD_ARGUMENT'
  | 'ERR_OWNED_CHILD_SPAWN'
  | 'ERR_OWNED_CHILD_CLEANUP'
  | 'ERR_OWNED_CHILD_HANDLE'
  | 'ERR_OWNED_CHILD_SIGNAL'
  | 'ERR_OWNED_CHILD_COMMITTED'
  | 'ERR_OWNED_CHILD_LOST'
  | 'ERR_OWNED_CHILD_ENUMERATION'
  | 'ERR_OWNED_CHILD_EXITED'
  | 'ERR_OWNED_CHILD_CHANNEL'
  | 'ERR_OWNED_CHILD_WAIT';

interface CodedError<Code extends ChildKeeperErrorCode> extends Error {
  readonly code: Code;
}

/** An argument refused, and why. */
export interface ChildKeeperArgumentError extends CodedError<'ERR_OWNED_CHILD_ARGUMENT'> {
  /**
   * "file", "argv", "argv[1]", "environment", "environment[0]", "input",
   * "maxBytes", "chunk", or "arguments" for their number.
   */
  readonly argument: string;
  /**
   * Why: "not a string", "not absolute", "contains NUL", "longer than 65536
   * bytes", "not an array", "empty", "more than 4096 entries", 'has no "="',
   * 'begins with "="', "not a string or null", "longer than 4096 bytes",
   * "could not be read" (a getter threw), "not a number", "not from 1 to
   * 65536", "not a Uint8Array", "not from 1 to 65536 bytes", or for
   * "arguments" "expected N, got M".
   */
  readonly reason: string;
}

/**
 * A start that failed. When a system call refused it, as Node reports one:
 * "errno" its negated error number (util.getSystemErrorName gives the name),
 * "syscall" the call ("posix_spawn" for the program itself, whose exec
 * error it reports, "pipe2", "socketpair", "fcntl", ...) and, for
 * posix_spawn, "path" the program.
 */
export interface ChildKeeperSpawnError extends CodedError<'ERR_OWNED_CHILD_SPAWN'> {
  readonly errno?: number;
  readonly syscall?: string;
  readonly path?: string;
}

/** The binary could not be loaded (thrown by index.js). */
export interface ChildKeeperLoadError extends CodedError<'ERR_OWNED_CHILD_LOAD'> {
  /** The binary that the loading rule chose. */
  readonly path: string;
  /** What went wrong: require's error, or why a binary was refused. */
  readonly cause: unknown;
}

/** An error thrown by the addon: an Error with one of the codes, told apart by "code". */
export type ChildKeeperError =
  | ChildKeeperArgumentError
  | ChildKeeperSpawnError
  | ChildKeeperLoadError
  | CodedError<
      Exclude<
        ChildKeeperErrorCode,
        'ERR_OWNED_CHILD_ARGUMENT' | 'ERR_OWNED_CHILD_SPAWN' | 'ERR_OWNED_CHILD_LOAD'
      >
    >;

/** Every code, each its own name; frozen. */
export declare const codes: { readonly [Code in ChildKeeperErrorCode]: Code };

/** Whether `value` is an Error (of any realm) with one of the codes. */
export declare function isChildKeeperError(value: unknown): value is ChildKeeperError;

/**
 * Starts `file` as an owned child, leader of a new session and process
 * group, with output discarded and `input` (or nothing) on its standard input.
 * Every string is at most 65536 bytes of UTF-8 and holds no NUL.
 * @param file absolute path of the program; no search along PATH
 * @param argv the whole argument vector, element 0 included: 1 to 4096 strings
 *   (a plain string[] needs `as [string, ...string[]]` once it is known not to be empty)
 * @param environment the whole environment, nothing inherited: 0 to 4096 "NAME=value" strings
 * @param input up to 4096 bytes for standard input, or null for /dev/null
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_SPAWN, ERR_OWNED_CHILD_CLEANUP
 */
export declare function spawn(
  file: string,
  argv: readonly [string, ...string[]],
  environment: readonly string[],
  input: string | null,
): SpawnResult<ChildHandle>;

/**
 * Tells whether the child runs, has ended (and how) or was lost; changes nothing.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE
 */
export declare function observe(handle: ChildHandle): ObserveResult;

/**
 * Sends SIGKILL once to the child's whole group; waits for nothing.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_COMMITTED,
 *   ERR_OWNED_CHILD_LOST, ERR_OWNED_CHILD_SIGNAL
 */
export declare function stopGroup(handle: ChildHandle): true;

/**
 * Counts the processes in the child's group other than the child.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_LOST,
 *   ERR_OWNED_CHILD_ENUMERATION
 */
export declare function members(handle: ChildHandle): number;

/**
 * Collects an ended child and drops it (true), or gives false while it runs
 * or, uncommitted, still has company in its group. Never signals.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_LOST,
 *   ERR_OWNED_CHILD_ENUMERATION
 */
export declare function release(handle: ChildHandle): boolean;

/**
 * Lets a running child live on: it can no longer be stopped or rolled back,
 * and survives the environment's teardown, however the host ends.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_COMMITTED,
 *   ERR_OWNED_CHILD_LOST, ERR_OWNED_CHILD_EXITED
 */
export declare function commit(handle: ChildHandle): true;

/**
 * Kills the child's whole group, waits until nothing of it is left and
 * collects it (true, handle dropped), or gives up after about 2 seconds
 * (false, handle kept).
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_COMMITTED
 */
export declare function rollbackSync(handle: ChildHandle): boolean;

/**
 * Retries the rollback of every start that failed and could not be rolled
 * back; true when none is left. Never throws.
 */
export declare function rollbackUndelivered(): boolean;

/**
 * Like {@link spawn}, and the child also gets one end of a local stream
 * socket as descriptor 3; its identity is taken before it runs.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_SPAWN, ERR_OWNED_CHILD_CLEANUP
 */
export declare function spawnChannel(
  file: string,
  argv: readonly [string, ...string[]],
  environment: readonly string[],
  input: string | null,
): SpawnResult<ChannelHandle>;

/**
 * Reads at most `maxBytes` (1 to 65536) without waiting: the bytes, an empty
 * Buffer when none are there yet, or null at the end of the stream.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_CHANNEL
 */
export declare function channelRead(handle: ChannelHandle, maxBytes: number): NodeBuffer | null;

/**
 * Writes 1 to 65536 bytes without waiting; gives how many the socket took,
 * 0 when it is full. The caller writes the rest later.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_CHANNEL
 */
export declare function channelWrite(handle: ChannelHandle, chunk: Uint8Array): number;

/**
 * Checks that the process at the other end of the channel is the child that
 * was started; every doubt is a refusal with its reason, not an error.
 *
 * The peer is the process that the kernel names as the sender of the bytes
 * read last, and the check holds against unprivileged processes. A process
 * with CAP_SYS_ADMIN may send credentials that name another pid: such a
 * process, a grandchild of the child for example, can claim the child's pid
 * while the child runs and pass as the child.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_CHANNEL
 */
export declare function channelPeer(handle: ChannelHandle): PeerResult;

/**
 * Closes the parent's end of the channel, which ends the child's stream;
 * true also when it was closed already or never existed.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE
 */
export declare function channelClose(handle: ChildHandle): true;

/**
 * {@link rollbackSync} on a thread of the host's pool: the promise of the
 * same answer, true (rolled back, handle dropped) or false (gave up after
 * about 2 seconds, handle kept). While it runs the handle is of no use:
 * every call with it throws ERR_OWNED_CHILD_HANDLE, so that nothing else
 * collects the child. Each rollback in flight holds one thread of the pool.
 * Errors reject the promise; nothing is thrown.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_COMMITTED (as rejections)
 */
export declare function rollback(handle: ChildHandle): Promise<boolean>;

/**
 * Shuts the host's side of the channel for writing, as socket.end() does:
 * the child reads the end of its stream, and the host still reads its
 * answer. Later writes throw ERR_OWNED_CHILD_CHANNEL and leave the channel
 * open for reading. True, also when it was ended before.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_CHANNEL
 */
export declare function channelEnd(handle: ChannelHandle): true;

/** The version of this package. */
export declare const version: string;

/**
 * How a child ended, as ChildProcess's 'exit' event tells it: `status` the
 * exit status of a child that called exit, `signal` the name of the signal
 * that killed it ("SIGKILL"); the other one null. Both null for an end that
 * is neither. Frozen; every exited() of one child gives the same object.
 */
export type ExitOutcome =
  | { readonly status: number; readonly signal: null }
  | { readonly status: null; readonly signal: `SIG${string}` }
  | { readonly status: null; readonly signal: null };

/** What {@link exited} and {@link channelReadable} take. */
export interface WaitOptions {
  /**
   * Aborting it gives up the wait: an exited() rejects with an AbortError
   * ("code" 'ABORT_ERR') whose "cause" is the signal's reason, also when the
   * signal has already fired (never a synchronous throw); a stream is
   * destroyed with that error.
   */
  readonly signal?: HostAbortSignal;
}

/**
 * The end of the child, woken by its pidfd on the event loop, not by a
 * timer. It does not collect the child: observe, members and release work
 * as before, and the child stays an ended, uncollected child until release
 * or a rollback. Every call for one child gives the same outcome, also after
 * release; a rollback that collects the child gives what the rollback saw
 * (SIGKILL for a child that it killed, the exit status of one that had
 * ended). While it is pending it keeps the event loop alive, as a running
 * ChildProcess does; abort its signal to let the host end (the teardown then
 * rolls an uncommitted child back). When the environment itself ends (a
 * Worker terminated, process.exit()) a pending exited is never settled, as no
 * JavaScript of it runs any more; the wait's thread and descriptors are freed.
 * Errors reject: ERR_OWNED_CHILD_HANDLE (also while a rollback is in flight,
 * and for a record dropped before its end was seen), ERR_OWNED_CHILD_LOST
 * (collected elsewhere), ERR_OWNED_CHILD_WAIT (no thread or pidfd could be
 * had; a later call tries again), ERR_OWNED_CHILD_ARGUMENT, and a TypeError
 * with code ERR_INVALID_ARG_TYPE for bad options.
 */
export declare function exited(handle: ChildHandle, options?: WaitOptions): Promise<ExitOutcome>;

/** What {@link channelReadable} takes. */
export interface ChannelReadableOptions extends WaitOptions {
  /** The bytes the stream buffers before it stops reading; Node's default when unset. */
  readonly highWaterMark?: number;
}

/**
 * The Readable (node:stream) that {@link channelReadable} gives, declared by
 * what it offers, so that these declarations need no Node.js types.
 */
export interface ChannelReadable extends AsyncIterable<NodeBuffer> {
  read(size?: number): NodeBuffer | null;
  pause(): this;
  resume(): this;
  isPaused(): boolean;
  destroy(error?: Error): this;
  readonly destroyed: boolean;
  readonly readableEnded: boolean;
  readonly readableLength: number;
  on(event: 'data', listener: (chunk: NodeBuffer) => void): this;
  on(event: 'error', listener: (error: Error) => void): this;
  on(event: 'end' | 'close' | 'readable' | 'pause' | 'resume', listener: () => void): this;
  once(event: 'data', listener: (chunk: NodeBuffer) => void): this;
  once(event: 'error', listener: (error: Error) => void): this;
  once(event: 'end' | 'close' | 'readable' | 'pause' | 'resume', listener: () => void): this;
  off(event: string, listener: (...args: never[]) => void): this;
  pipe<Destination>(destination: Destination, options?: { end?: boolean }): Destination;
}

/**
 * The channel's bytes as a Readable, woken by the socket on the event loop.
 * Every byte goes through channelRead, so channelPeer vouches for the
 * sender after the first chunk as it does for channelRead. While the stream
 * is full the socket is not waited on. It ends at the end of the channel's
 * stream, and when the channel is closed or the record dropped (release, a
 * rollback); a read error destroys it with ERR_OWNED_CHILD_CHANNEL. While it
 * waits for bytes it keeps the event loop alive, as a socket does. Writing
 * stays channelWrite.
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_CHANNEL,
 *   ERR_OWNED_CHILD_WAIT at once; a TypeError (ERR_INVALID_ARG_TYPE) for bad options
 */
export declare function channelReadable(
  handle: ChannelHandle,
  options?: ChannelReadableOptions,
): ChannelReadable;

/**
 * The addon's wait beneath {@link exited}: `callback` gets the outcome or an
 * error once, on the event loop; null cancels. One callback per child, the
 * last one given. Hosts use exited().
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_WAIT
 */
export declare function watchExit(
  handle: ChildHandle,
  callback: ((outcome: ExitOutcome | ChildKeeperError) => void) | null,
): true;

/**
 * The addon's wait beneath {@link channelReadable}: `callback` gets
 * 'readable' once the socket has bytes or its end, and 'end' when the
 * channel is closed or the record dropped; null cancels. Hosts use
 * channelReadable().
 * @throws ERR_OWNED_CHILD_ARGUMENT, ERR_OWNED_CHILD_HANDLE, ERR_OWNED_CHILD_CHANNEL,
 *   ERR_OWNED_CHILD_WAIT
 */
export declare function watchChannel(
  handle: ChannelHandle,
  callback: ((event: 'readable' | 'end') => void) | null,
): true;
