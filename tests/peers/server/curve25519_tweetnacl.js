// X25519 and Ed25519 against tweetnacl: key agreement, the base point, key derivation from a
// seed, signing and checking (valid, tampered, non-canonical S and random keys) on 1000
// random cases each. tweetnacl is slow, so the cases are split into shards run as separate
// tests: arguments DRIVER [SHARD SHARDS].
'use strict';
const crypto = require('crypto');
const { loadPeer, runDriver, hex } = require('./driver');
const nacl = loadPeer('tweetnacl');

const CASES = 1000;
const shards = Number(process.argv[4] || 1);
const shard = Number(process.argv[3] || 0);
const L = Buffer.from('edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010', 'hex');

function addL(s) {  // S + L, little-endian
  const out = Buffer.alloc(32);
  let carry = 0;
  for (let i = 0; i < 32; i++) {
    const t = s[i] + L[i] + carry;
    out[i] = t & 255;
    carry = t >> 8;
  }
  return out;
}

const lines = [];
const expected = [];
const what = [];
function expect(line, answer, label) {
  lines.push(line);
  expected.push(answer);
  what.push(label);
}

for (let i = shard; i < CASES; i += shards) {
  const scalar = crypto.randomBytes(32);
  const u = crypto.randomBytes(32);
  expect(`x25519 ${hex(scalar)} ${hex(u)}`, hex(nacl.scalarMult(scalar, u)), `x25519 ${i}`);
  expect(`x25519-base ${hex(scalar)}`, hex(nacl.scalarMult.base(scalar)), `x25519-base ${i}`);

  const seed = crypto.randomBytes(32);
  const pair = nacl.sign.keyPair.fromSeed(seed);
  const msg = crypto.randomBytes(crypto.randomInt(0, 300));
  const sig = nacl.sign.detached(msg, pair.secretKey);
  expect(`ed25519-public ${hex(seed)}`, hex(pair.publicKey), `public ${i}`);
  expect(`ed25519-sign ${hex(seed)} ${hex(pair.publicKey)} ${hex(msg)}`, hex(sig), `sign ${i}`);
  expect(`ed25519-check ${hex(pair.publicKey)} ${hex(msg)} ${hex(sig)}`, '0', `check ${i}`);

  const bad = Buffer.from(sig);
  bad[crypto.randomInt(0, 64)] ^= 1 << crypto.randomInt(0, 8);
  const verdict = (m, s, k) => (nacl.sign.detached.verify(m, s, k) ? '0' : '-1');
  expect(`ed25519-check ${hex(pair.publicKey)} ${hex(msg)} ${hex(bad)}`, verdict(msg, bad, pair.publicKey),
         `tampered signature ${i}`);
  const randomKey = crypto.randomBytes(32);
  expect(`ed25519-check ${hex(randomKey)} ${hex(msg)} ${hex(sig)}`, verdict(msg, sig, randomKey), `random key ${i}`);
  const s = Buffer.from(sig.subarray(32));
  const high = addL(s);
  if (high[31] < 0x20) {
    const malleable = Buffer.concat([Buffer.from(sig.subarray(0, 32)), high]);
    expect(`ed25519-check ${hex(pair.publicKey)} ${hex(msg)} ${hex(malleable)}`,
           verdict(msg, malleable, pair.publicKey), `S + L ${i}`);
  }
}

const got = runDriver(process.argv[2], lines);
let differ = 0;
for (let i = 0; i < lines.length; i++) {
  if (got[i] !== expected[i]) {
    if (differ++ < 10) console.log(`${what[i]}: ${lines[i]}\n  ours ${got[i]}\n  tweetnacl ${expected[i]}`);
  }
}
console.log(`${lines.length - differ} agree, ${differ} differ`);
process.exit(differ ? 1 : 0);
