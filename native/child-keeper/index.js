'use strict';
// Loads the child-keeper addon and exports its methods as they are, with the
// package's version, the error codes and isChildKeeperError beside them.
//
// Exactly one binary is loaded, chosen by this rule:
//   1. $CHILD_KEEPER_NODE, when set and not empty: that file and no other (a
//      relative name is taken from the working directory), so that a host
//      which names its build never runs a different one by accident;
//   2. in a checkout, known by the CMakeLists.txt beside this file, which the
//      package never ships: the build's ../../build/lib/child-keeper.node. A
//      child-keeper.node beside this file is refused there: a copy would go
//      stale at the next build, and which one ran would be anybody's guess;
//   3. in the installed package (no CMakeLists.txt here): the
//      child-keeper.node beside this file, which the package ships.
// Nothing falls back to another place. A binary that is missing or does not
// load throws an Error with code ERR_OWNED_CHILD_LOAD, the binary's path as
// "path" and what went wrong as "cause".

const fs = require('node:fs');
const path = require('node:path');
const { Readable } = require('node:stream');
const { types } = require('node:util');

const CODES = [
  'ERR_OWNED_CHILD_LOAD',
  'ERR_OWNED_CHILD_ARGUMENT',
  'ERR_OWNED_CHILD_SPAWN',
  'ERR_OWNED_CHILD_CLEANUP',
  'ERR_OWNED_CHILD_HANDLE',
  'ERR_OWNED_CHILD_SIGNAL',
  'ERR_OWNED_CHILD_COMMITTED',
  'ERR_OWNED_CHILD_LOST',
  'ERR_OWNED_CHILD_ENUMERATION',
  'ERR_OWNED_CHILD_EXITED',
  'ERR_OWNED_CHILD_CHANNEL',
  'ERR_OWNED_CHILD_WAIT',
];
const codes = Object.freeze(Object.fromEntries(CODES.map((code) => [code, code])));

function loadError(binary, cause) {
  const error = new Error('Owned child support is unavailable.', { cause });
  error.code = codes.ERR_OWNED_CHILD_LOAD;
  error.path = binary;
  return error;
}

function chosenBinary() {
  const named = process.env.CHILD_KEEPER_NODE;
  if (named !== undefined && named !== '') {
    return path.resolve(named);
  }
  const beside = path.join(__dirname, 'child-keeper.node');
  if (!fs.existsSync(path.join(__dirname, 'CMakeLists.txt'))) {
    return beside;
  }
  if (fs.existsSync(beside)) {
    throw loadError(
      beside,
      new Error(
        `a checkout loads ${path.join(__dirname, '..', '..', 'build', 'lib', 'child-keeper.node')}; ` +
          `remove the copy ${beside}, or name a binary with CHILD_KEEPER_NODE`,
      ),
    );
  }
  return path.join(__dirname, '..', '..', 'build', 'lib', 'child-keeper.node');
}

function load() {
  const binary = chosenBinary();
  try {
    // A binary that is missing, is built for another platform or runtime, or
    // whose registration fails throws from here.
    return require(binary);
  } catch (cause) {
    throw loadError(binary, cause);
  }
}

const addon = load();

// Whether `value` is an error that the addon threw: a native Error (from any
// realm) carrying one of the codes.
function isChildKeeperError(value) {
  return types.isNativeError(value) && typeof value.code === 'string' && Object.hasOwn(codes, value.code);
}

function abortError(signal) {
  return Object.assign(new Error('The operation was aborted', { cause: signal.reason }), {
    name: 'AbortError',
    code: 'ABORT_ERR',
  });
}

function invalidOption(name, expected, value) {
  return Object.assign(new TypeError(`The "options.${name}" property must be ${expected}`), {
    code: 'ERR_INVALID_ARG_TYPE',
    actual: value,
  });
}

// The options object's AbortSignal, or undefined; throws a TypeError for
// anything else, as Node's own calls do.
function signalOption(options) {
  if (options === undefined) return undefined;
  if (options === null || typeof options !== 'object') {
    throw Object.assign(new TypeError('The "options" argument must be of type object'), {
      code: 'ERR_INVALID_ARG_TYPE',
    });
  }
  const { signal } = options;
  if (signal !== undefined && !(signal instanceof AbortSignal)) {
    throw invalidOption('signal', 'an instance of AbortSignal', signal);
  }
  return signal;
}

// One native wait per child, shared by every exited() of it; its outcome is
// kept with the handle object, so that every later call gives the same one,
// also after the child was released or rolled back.
const exits = new WeakMap();

function exitOutcome(result) {
  // A wait that could not be made may be tried again; every other outcome
  // is the child's for good.
  if (types.isNativeError(result)) return result.code === codes.ERR_OWNED_CHILD_WAIT ? null : { error: result };
  return { value: Object.freeze(result) };
}

function exited(handle, options = undefined) {
  return new Promise((resolve, reject) => {
    const signal = signalOption(options);
    if (signal?.aborted) {
      reject(abortError(signal));
      return;
    }
    const known = typeof handle === 'object' && handle !== null ? exits.get(handle) : undefined;
    if (known?.outcome) {
      if (known.outcome.error) reject(known.outcome.error);
      else resolve(known.outcome.value);
      return;
    }
    const entry = known ?? { outcome: null, waiters: new Set() };
    const waiter = { resolve, reject, done: () => {} };
    if (!known) {
      addon.watchExit(handle, (result) => {
        entry.outcome = exitOutcome(result);
        if (entry.outcome === null) exits.delete(handle);
        for (const each of entry.waiters) {
          each.done();
          if (types.isNativeError(result)) each.reject(result);
          else each.resolve(entry.outcome.value);
        }
        entry.waiters.clear();
      });
      exits.set(handle, entry);
    }
    entry.waiters.add(waiter);
    if (signal) {
      // The last waiter to give up cancels the wait: an aborted exited()
      // keeps the loop alive no longer.
      const onAbort = () => {
        entry.waiters.delete(waiter);
        if (entry.waiters.size === 0 && entry.outcome === null) {
          exits.delete(handle);
          try {
            addon.watchExit(handle, null);
          } catch {
            // The record is gone, and its wait with it.
          }
        }
        reject(abortError(signal));
      };
      signal.addEventListener('abort', onAbort, { once: true });
      waiter.done = () => signal.removeEventListener('abort', onAbort);
    }
  });
}

const MAX_CHANNEL_READ = 65536;

function channelReadable(handle, options = undefined) {
  const signal = signalOption(options);
  const { highWaterMark } = options ?? {};
  if (highWaterMark !== undefined && !(Number.isSafeInteger(highWaterMark) && highWaterMark >= 1)) {
    throw invalidOption('highWaterMark', 'a positive integer', highWaterMark);
  }
  let ended = false;
  const stop = () => {
    if (ended) return;
    ended = true;
    try {
      addon.watchChannel(handle, null);
    } catch {
      // The channel or its record is gone, and the wait with it.
    }
  };
  const fail = (error) => {
    stop();
    stream.destroy(error);
  };
  // Reads what the socket holds through channelRead, so that the peer check
  // sees every byte, until the stream is full or the socket is empty; only
  // then does the addon's thread wait on the socket again.
  const pump = () => {
    while (!ended) {
      let chunk;
      try {
        chunk = addon.channelRead(handle, MAX_CHANNEL_READ);
      } catch (error) {
        // The handle was good when the stream was made: now a rollback is
        // in flight or has dropped the record, and the wait says which,
        // with 'end' or a new wake.
        if (error?.code !== codes.ERR_OWNED_CHILD_HANDLE) fail(error);
        return;
      }
      if (chunk === null) {
        stop();
        stream.push(null);
        return;
      }
      if (chunk.length === 0) {
        try {
          addon.watchChannel(handle, onEvent);
        } catch (error) {
          fail(error);
        }
        return;
      }
      if (!stream.push(chunk)) return;
    }
  };
  // 'end' when the channel was closed or the record dropped (release,
  // rollback): nothing more can come.
  const onEvent = (event) => {
    if (ended) return;
    if (event === 'end') {
      ended = true;
      stream.push(null);
      return;
    }
    // A wake that raced a read which filled the stream: its _read goes on.
    if (stream.readableLength >= stream.readableHighWaterMark) return;
    pump();
  };
  const stream = new Readable({
    highWaterMark,
    signal,
    read: pump,
    destroy(error, callback) {
      stop();
      callback(error);
    },
  });
  // A handle or channel that is of no use throws here, at once.
  addon.watchChannel(handle, onEvent);
  return stream;
}

// Not enumerable: the addon's own keys stay exactly its methods. Defined
// once per binary, as every loader that requires the same file gets the
// same object.
if (!Object.prototype.hasOwnProperty.call(addon, 'version')) {
  Object.defineProperties(addon, {
    version: { value: require('./package.json').version },
    codes: { value: codes },
    isChildKeeperError: { value: isChildKeeperError },
    exited: { value: exited },
    channelReadable: { value: channelReadable },
  });
}

module.exports = addon;

// Names for ES module importers (`import { spawn } from 'child-keeper'`);
// never run.
0 &&
  (module.exports = {
    spawn,
    observe,
    stopGroup,
    members,
    release,
    commit,
    rollbackSync,
    rollbackUndelivered,
    spawnChannel,
    channelRead,
    channelWrite,
    channelPeer,
    channelClose,
    rollback,
    channelEnd,
    watchExit,
    watchChannel,
    exited,
    channelReadable,
    version,
    codes,
    isChildKeeperError,
  });
