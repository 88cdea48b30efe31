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

// Not enumerable: the addon's own keys stay exactly its methods. Defined
// once per binary, as every loader that requires the same file gets the
// same object.
if (!Object.prototype.hasOwnProperty.call(addon, 'version')) {
  Object.defineProperties(addon, {
    version: { value: require('./package.json').version },
    codes: { value: codes },
    isChildKeeperError: { value: isChildKeeperError },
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
    version,
    codes,
    isChildKeeperError,
  });
