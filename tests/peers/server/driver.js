// Runs the pairing driver once with a list of command lines and hands back its answer lines,
// or keeps it running to answer one line at a time.
'use strict';
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const readline = require('readline');
const {notInstalled} = require('../../support/setup_skip.js');

function loadPeer(name) {
  try {
    return require(name);
  } catch (e) {
      notInstalled(`npm package ${name} (${e.message})`);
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

// A running driver: ask(line) resolves to its answer line.
function openDriver(driver) {
  if (!driver || !fs.existsSync(driver)) {
    console.log(`pairing driver missing: ${driver}`);
    process.exit(1);
  }
  const child = spawn(driver, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const answers = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async ask(line) {
      child.stdin.write(line + '\n');
      const next = await answers.next();
      return next.done ? '' : next.value;
    },
    close() {
      child.stdin.end();
    },
  };
}

const hex = (b) => (b.length ? Buffer.from(b).toString('hex') : '-');

module.exports = { loadPeer, runDriver, openDriver, hex };
