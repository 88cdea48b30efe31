// Types of tavrin-dictate-client: a host's side of tavrin-dictate.
//
// A run is two processes, the wrapper the client starts and the worker it
// re-executes; the client starts the wrapper as leader of its own process
// group. Ending a run by abort sends SIGTERM to that group and SIGKILL after
// killAfterMs; a wrapper that ends by a signal (so without waiting for its
// worker) has its group killed at once. A run is over, `done` settled, only
// once the wrapper has exited and the output has closed.

/// <reference types="node" />

import { EventEmitter } from 'node:events';

/** The recognisers the program can run. */
export type DictationEngine = 'pocketsphinx' | 'whisper';

export interface ProgramOptions {
  /** The program; /usr/bin/tavrin-dictate by default. */
  readonly program?: string;
  /** The environment of the program (the host's by default); `engine` and `model` are set on top of it. */
  readonly env?: NodeJS.ProcessEnv;
  /**
   * The recogniser, passed to the program as TAVRIN_DICTATE_ENGINE; unset,
   * the environment's choice or the program's default holds.
   */
  readonly engine?: DictationEngine;
  /**
   * The model, passed as TAVRIN_DICTATE_MODEL: a Hugging Face hub model
   * name such as 'openai/whisper-base.en', or a folder that holds one.
   */
  readonly model?: string;
  /**
   * Aborting it ends the run and both processes; what waits rejects with an
   * AbortError (`code` 'ABORT_ERR', `cause` the signal's reason). A signal
   * aborted already starts nothing: the calls reject so, and none throws.
   */
  readonly signal?: AbortSignal;
  /** After an abort, how long SIGTERM has before SIGKILL (2000). */
  readonly killAfterMs?: number;
}

/** The events of a run, as the program writes them. */
export type DictationEvent =
  | { readonly type: 'interim'; readonly text: string }
  | { readonly type: 'final'; readonly text: string }
  | { readonly type: 'stopped' }
  | { readonly type: 'error'; readonly message: string };

export type DictationErrorCode =
  | 'ERR_DICTATE_START'
  | 'ERR_DICTATE_SETUP'
  | 'ERR_DICTATE_TRANSCRIBER'
  | 'ERR_DICTATE_CONVERT'
  | 'ERR_DICTATE_EVENT'
  | 'ERR_DICTATE_EXIT'
  | 'ERR_DICTATE_PROTOCOL'
  | 'ERR_DICTATE_CLOSED'
  | 'ERR_DICTATE_ARGUMENT';

/**
 * Errors of the client. The three error events of the program come as
 * ERR_DICTATE_SETUP, ERR_DICTATE_TRANSCRIBER and ERR_DICTATE_CONVERT with
 * the program's message. Errors that end a run carry how it ended (`status`,
 * `signal`, `stderr`); ERR_DICTATE_START also `errno`, `syscall` and `path`.
 */
export interface DictationError extends Error {
  readonly code: DictationErrorCode;
  readonly status?: number | null;
  readonly signal?: NodeJS.Signals | null;
  readonly stderr?: string;
  readonly errno?: number;
  readonly syscall?: string;
  readonly path?: string;
}

export interface WavFormat {
  readonly encoding: string;
  readonly channels: number;
  readonly sampleRate: number;
  readonly bitsPerSample: number;
  readonly blockAlign: number;
}

/** ERR_WAV_HEADER: not a well-formed RIFF/WAVE file; ERR_WAV_FORMAT: another format than 16 kHz 16-bit mono PCM. */
export interface WavError extends Error {
  readonly code: 'ERR_WAV_HEADER' | 'ERR_WAV_FORMAT' | 'ERR_DICTATE_ARGUMENT';
  /** ERR_WAV_FORMAT: what the file holds. */
  readonly format?: WavFormat;
}

export declare const DEFAULT_PROGRAM: string;
export declare const SAMPLE_RATE: 16000;
export type AuthorizationAnswer = 'authorized' | 'restricted' | 'denied' | 'not-determined' | 'unknown';
export declare const AUTHORIZATION_ANSWERS: readonly AuthorizationAnswer[];

/**
 * One dictation run. Events: 'interim' and 'final' with the whole transcript
 * so far, 'stopped', and 'error' with a DictationError. A start that fails
 * (ERR_DICTATE_START: a missing program, say) is an 'error' event as on a
 * ChildProcess, which, with no listener, throws as EventEmitter does; the
 * program's own error events are emitted only while a listener is attached.
 */
export declare class DictationSession extends EventEmitter {
  private constructor();
  /** The wrapper's process id, also the id of the run's process group. */
  readonly pid: number | undefined;
  /**
   * Resolves with the final transcript once "stopped" came and the program
   * exited with status 0; rejects otherwise (ERR_DICTATE_SETUP,
   * ERR_DICTATE_EXIT, ERR_DICTATE_PROTOCOL, ERR_DICTATE_START, AbortError).
   */
  readonly done: Promise<string>;

  /** Writes raw audio; resolves once the pipe takes more, rejects once the run is over. */
  write(pcm: Uint8Array): Promise<void>;
  /** Ends the audio; the same promise as `done`. */
  end(): Promise<string>;
  /** Lets the host exit while the run goes on, as ChildProcess.unref(); the run then ends with the host's end of its input. */
  unref(): this;
  /** Undoes unref(). */
  ref(): this;

  on(event: 'interim' | 'final', listener: (text: string) => void): this;
  on(event: 'stopped', listener: () => void): this;
  on(event: 'error', listener: (error: DictationError) => void): this;
  once(event: 'interim' | 'final', listener: (text: string) => void): this;
  once(event: 'stopped', listener: () => void): this;
  once(event: 'error', listener: (error: DictationError) => void): this;
  off(event: 'interim' | 'final', listener: (text: string) => void): this;
  off(event: 'stopped', listener: () => void): this;
  off(event: 'error', listener: (error: DictationError) => void): this;

  /** The events from now on, ending after the run's end; throws as `done` rejects. */
  [Symbol.asyncIterator](): AsyncGenerator<DictationEvent, void, undefined>;
}

/**
 * Starts tavrin-dictate in dictation mode. Throws only for an option of the
 * wrong type (ERR_DICTATE_ARGUMENT).
 */
export declare function startDictation(options?: ProgramOptions): DictationSession;

/** The answer of "--probe". */
export declare function probe(options?: ProgramOptions): Promise<boolean>;

/** The answer of "--request-authorization" (status 0 for 'authorized', 1 otherwise). */
export declare function requestAuthorization(options?: ProgramOptions): Promise<AuthorizationAnswer>;

/**
 * The samples of a WAV file (a view of `file`, no copy), after checking that
 * it is 16000 Hz, 16-bit, one-channel PCM; throws a WavError otherwise.
 */
export declare function readWav(file: Uint8Array): Buffer;
