// Runs the pairing driver once with a list of command lines and hands back its answer lines.
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');

function loadPeer(name) {
  try {
    return require(name);
  } catch (e) {
    console.log(`peer unavailable: npm package ${name} is not installed (${e.message})`);
    process.exit(77);
  }
}

function runDriver(driver, lines) {
  if (!driver || !fs.existsSync(driver)) {
    console.log(`pairing driver missing: ${driver}`);
    process.exit(1);
  }
  const r = spawnSync(driver, [], { input: lines.join('\n') + '\n', maxBuffer: 1 << 28 });
  if (r.status !== 0) {
    console.log(`driver failed: status ${r.status} ${r.stderr}`);
    process.exit(1);
  }
  return r.stdout.toString().trim().split('\n');
}

const hex = (b) => (b.length ? Buffer.from(b).toString('hex') : '-');

module.exports = { loadPeer, runDriver, hex };
