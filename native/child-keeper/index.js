'use strict';
// Loads the child-keeper addon and exports it as it is, with the package's
// version beside the thirteen methods.
//
// Where the binary is looked for, in order:
//   1. $CHILD_KEEPER_NODE, when set: that file and no other, so that a host
//      which names its build never runs a different one by accident;
//   2. child-keeper.node beside this file (the installed package);
//   3. ../../build/lib/child-keeper.node (a checkout's default build).

const fs = require('node:fs');
const path = require('node:path');

function candidates() {
  const named = process.env.CHILD_KEEPER_NODE;
  if (named !== undefined && named !== '') {
    return [path.resolve(named)];
  }
  return [
    path.join(__dirname, 'child-keeper.node'),
    path.join(__dirname, '..', '..', 'build', 'lib', 'child-keeper.node'),
  ];
}

function load() {
  const tried = candidates();
  const found = tried.find((file) => fs.existsSync(file));
  if (found === undefined) {
    throw new Error(
      `child-keeper: the addon binary was not found; tried ${tried.join(', ')}` +
        ' (build the project, or set CHILD_KEEPER_NODE to the built child-keeper.node)',
    );
  }
  // A binary that exists but does not load (wrong platform, missing
  // runtime, failed registration) throws its own error from here.
  return require(found);
}

const addon = load();

// Not enumerable: the addon's own keys stay exactly its methods. Defined
// once per binary, as every loader that requires the same file gets the
// same object.
if (!Object.prototype.hasOwnProperty.call(addon, 'version')) {
  Object.defineProperty(addon, 'version', { value: require('./package.json').version });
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
    version,
  });
