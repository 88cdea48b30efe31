// Types of tavrin-file-broker-client: a host's side of tavrin-file-broker.
//
// Requests are written at once and answered in order, so several may be in
// flight. A broker serves 8192 requests: the 8193rd is refused by the client
// with ERR_BROKER_LIMIT before it is sent (a refused write's own check
// counts as one), and the broker's input is closed after the 8192nd, so it
// answers what was sent and exits; start a new broker for more. When the
// broker ends (exit, crash, closed output, abort) every request still
// waiting is rejected, with ERR_BROKER_CLOSED (or the AbortError).
//
// The client ends a broker (on an abort, a protocol error or a closed
// output) so that the broker can remove the temporary file of a write in
// hand: it closes the broker's input first (a request cut short is
// abandoned; one the broker holds whole is still made), sends SIGTERM
// after termAfterMs (the broker removes its temporary file and dies), and
// SIGKILL only killAfterMs after that. The broker writes nothing to
// standard error; a root it cannot open is told apart by the client's own
// check before it starts the program.

/// <reference types="node" />

import type { Readable } from 'node:stream';

/** A path relative to the root: UTF-8 text, or the bytes of a name as a listing gave them. */
export type BrokerPath = string | Uint8Array;

export type BrokerMode = 'file' | 'asset';

export interface BrokerOptions {
  /** 'file' (read, list, writes; the default) or 'asset' (readAsset). */
  readonly mode?: BrokerMode;
  /** File mode: the largest file in bytes that is read, listed or written, 1 to 33554432 (65536). */
  readonly bound?: number;
  /** The program; /usr/bin/tavrin-file-broker by default. */
  readonly program?: string;
  /**
   * Aborting it ends the broker and rejects what waits, and every later
   * request, with an AbortError (`code` 'ABORT_ERR', `cause` the signal's
   * reason); a signal aborted already rejects startBroker so.
   */
  readonly signal?: AbortSignal;
  /** When the client ends the broker: milliseconds from closing its input to SIGTERM (1000). */
  readonly termAfterMs?: number;
  /** And from SIGTERM to SIGKILL (2000); SIGKILL can leave a write's temporary file behind. */
  readonly killAfterMs?: number;
}

export interface ListEntry {
  readonly type: 'file' | 'directory';
  /** The name decoded as UTF-8. */
  readonly name: string;
  /** The name's bytes as the directory holds them; usable as a path. */
  readonly raw: Buffer;
}

/** The write was made. */
export interface WriteDone {
  readonly ok: true;
}

/**
 * The file is not in the state the write expected. "ERR" gives no reason,
 * so after the broker refused, the client reads the file (one more
 * request): `current` is what that read found, or null when the broker
 * could not read it (it was deleted, grew past the bound, or is no longer
 * a regular file of one link), for a replace or a delete; for a create,
 * the content of the file that exists now. Another program may change the
 * file again between the refusal and that read: `current` is then the
 * later state. When the read finds just what was expected (a locked file,
 * a failure to write) or, for a create, nothing it can read (a protected
 * name, a missing directory, a file over the bound), the write rejects
 * with ERR_BROKER_REFUSED instead.
 */
export interface WriteChanged {
  readonly ok: false;
  readonly reason: 'changed';
  readonly current: Buffer | null;
}

export type WriteResult = WriteDone | WriteChanged;

export interface AssetChunk {
  /** Where in the file `data` begins. */
  readonly offset: number;
  /** The file's size in bytes, as the broker measured it for this chunk. */
  readonly size: number;
  /** The chunk's length in bytes, `data.length`: at most 196608. */
  readonly length: number;
  /** The file's identity string, the same for every chunk of one read. */
  readonly identity: string;
  readonly data: Buffer;
}

export interface AssetOptions {
  /** The first byte to read, 0 to 104857600 (0). */
  readonly offset?: number;
}

export interface BrokerExit {
  /** The exit status, or null when a signal ended it or it never started. */
  readonly status: number | null;
  readonly signal: NodeJS.Signals | null;
}

export type BrokerErrorCode =
  | 'ERR_BROKER_START'
  | 'ERR_BROKER_CLOSED'
  | 'ERR_BROKER_PROTOCOL'
  | 'ERR_BROKER_REFUSED'
  | 'ERR_BROKER_CHANGED'
  | 'ERR_BROKER_LIMIT'
  | 'ERR_BROKER_PATH'
  | 'ERR_BROKER_BOUND'
  | 'ERR_BROKER_MODE'
  | 'ERR_BROKER_ARGUMENT';

/**
 * Every error the client makes. ERR_BROKER_START carries the program's
 * `status`, `signal` and `stderr`; when the root failed the client's check
 * or the program could not be spawned, `errno` (negative, as Node's),
 * `syscall` and `path` of the call that failed (ENOENT, ENOTDIR, EACCES,
 * ELOOP for a symbolic link on the way; no errno for a relative root), and
 * that error as `cause`; ERR_BROKER_CLOSED the same of the ended broker;
 * ERR_BROKER_REFUSED the `command` and request `path` that got "ERR".
 */
export interface BrokerError extends Error {
  readonly code: BrokerErrorCode;
  readonly status?: number | null;
  readonly signal?: NodeJS.Signals | null;
  readonly stderr?: string;
  readonly errno?: number;
  readonly syscall?: string;
  readonly path?: string;
  readonly command?: 'R' | 'L' | 'W' | 'A';
}

export declare const DEFAULT_PROGRAM: string;
export declare const REQUEST_LIMIT: 8192;
export declare const PATH_MAX_BYTES: 4095;
export declare const DEFAULT_BOUND: 65536;
export declare const MAX_BOUND: 33554432;
export declare const ASSET_CHUNK_BYTES: 196608;
export declare const ASSET_MAX_OFFSET: 104857600;
export declare const DEFAULT_TERM_AFTER_MS: 1000;
export declare const DEFAULT_KILL_AFTER_MS: 2000;

/**
 * One running broker. Paths that the wire cannot carry (empty where a file
 * is named, absolute, over 4095 bytes, holding a TAB, a line feed or a NUL)
 * are refused with ERR_BROKER_PATH, and write contents over the bound with
 * ERR_BROKER_BOUND, before anything is sent; the broker judges the rest.
 */
export declare class FileBroker {
  private constructor();
  readonly pid: number | undefined;
  readonly mode: BrokerMode;
  readonly bound: number;
  /** Requests this broker can still take. */
  readonly remaining: number;
  /** Settles once the process has ended; never rejects. */
  readonly exited: Promise<BrokerExit>;

  /** A file's whole content; ERR_BROKER_REFUSED when the broker answers "ERR". */
  read(path: BrokerPath): Promise<Buffer>;
  /** A directory's entries in the directory's order; '' (the default) is the root. */
  list(path?: BrokerPath): Promise<ListEntry[]>;
  /** Creates `path`, which must not exist. */
  create(path: BrokerPath, data: Uint8Array): Promise<WriteResult>;
  /** Replaces `path`, which must still hold exactly `expected`. */
  replace(path: BrokerPath, expected: Uint8Array, data: Uint8Array): Promise<WriteResult>;
  /** Deletes `path`, which must still hold exactly `expected`. */
  delete(path: BrokerPath, expected: Uint8Array): Promise<WriteResult>;

  /**
   * Asset mode: the file's chunks in order, each checked against the first
   * one's identity; ERR_BROKER_CHANGED when the file changed between chunks,
   * ERR_BROKER_REFUSED when the broker refuses a chunk (it also refuses one
   * during which the file changed, or a file deleted or replaced meanwhile).
   */
  readAsset(path: BrokerPath, options?: AssetOptions): AsyncGenerator<AssetChunk, void, undefined>;
  /** The bytes of readAsset as a stream, which fails with the same errors. */
  assetStream(path: BrokerPath, options?: AssetOptions): Readable;

  /** Ends the broker's input; what was sent is answered first. */
  close(): Promise<BrokerExit>;
  /** Lets the host exit although this broker runs, as ChildProcess.unref(); the broker ends with the host's end of its input. */
  unref(): this;
  /** Undoes unref(). */
  ref(): this;
}

/**
 * Starts tavrin-file-broker on `root`, an absolute path without symbolic
 * links; resolves on READY. It never throws: bad options, a root that
 * fails the check, a failed start and an abort all reject.
 */
export declare function startBroker(root: string, options?: BrokerOptions): Promise<FileBroker>;
