// The receiver's SRP-6a server against a client run by fast-srp-hap with the RFC 5054
// 2048-bit group and SHA-1 (whose session key for SHA-1 is the same two-digest form).
//
// fast-srp-hap hashes A and S in their padded 256-byte form where this engine uses the
// minimal form (M1, M2 and K). The two agree whenever A and S have no leading zero byte;
// otherwise the receiver refuses the client's proof, and this check expects exactly that.
'use strict';
const crypto = require('crypto');
const { loadPeer, runDriver, hex } = require('./driver');
const { SRP, SrpClient, SrpServer } = loadPeer('fast-srp-hap');

const params = { N_length_bits: 2048, N: SRP.params[2048].N, g: SRP.params[2048].g, hash: 'sha1' };
const RUNS = 40;

function withTopBit(b) {
  const out = Buffer.from(b);
  out[0] |= 0x80;
  return out;
}

function cipherKey(K, add) {
  const key = crypto.createHash('sha512').update('Pair-Setup-AES-Key').update(K).digest().subarray(0, 16);
  const iv = Buffer.from(crypto.createHash('sha512').update('Pair-Setup-AES-IV').update(K).digest().subarray(0, 16));
  iv[15] = (iv[15] + add) & 255;
  return { key, iv };
}

function openFromReceiver(K, add, ct, tag) {
  const { key, iv } = cipherKey(K, add);
  try {
    const d = crypto.createDecipheriv('aes-128-gcm', key, iv);
    d.setAuthTag(tag);
    return Buffer.concat([d.update(ct), d.final()]);
  } catch (e) {
    return null;
  }
}

const cases = [];
function addCase(label, user, pin, salt, b, a, clientPin) {
  cases.push({ label, user, pin, salt: withTopBit(salt), b: withTopBit(b), a, clientPin: clientPin || pin });
}

addCase('fixed values', Buffer.from('Pair-Setup'), Buffer.from('1234'), Buffer.alloc(16, 0x11),
        Buffer.alloc(32, 0x22), Buffer.alloc(32, 0x33));
addCase('wrong code', Buffer.from('Pair-Setup'), Buffer.from('1234'), Buffer.alloc(16, 0x11),
        Buffer.alloc(32, 0x22), Buffer.alloc(32, 0x33), Buffer.from('4321'));
// H("Pair-Setup:3035") begins with a zero byte; both sides hash all 20 bytes of it.
addCase('code whose inner digest begins with 0', Buffer.from('Pair-Setup'), Buffer.from('3035'),
        Buffer.alloc(16, 0x66), Buffer.alloc(32, 0x77), Buffer.alloc(32, 0x88));
// g^a mod N is 255 bytes for this a: the padded A in fast-srp-hap's proof is refused.
addCase('A with a leading zero byte', Buffer.from('Pair-Setup'), Buffer.from('0000'), Buffer.alloc(16, 0x44),
        Buffer.alloc(32, 0x55),
        Buffer.from('8000000000000000000000000000000000000000000000000000000000000004', 'hex'));
for (let i = 0; i < RUNS; i++) {
  const pin = Buffer.from(String(crypto.randomInt(0, 10000)).padStart(4, '0'));
  addCase(`random ${i}`, Buffer.from('Pair-Setup'), pin, crypto.randomBytes(16), crypto.randomBytes(32),
          withTopBit(crypto.randomBytes(32)));
}

// First pass: the receiver's salt and B. Its start refuses a B shorter than 256 bytes
// (about one in 256), which fast-srp-hap's server, from the same salt and b, shows as a
// padded B with a leading zero.
const starts = runDriver(process.argv[2],
                         cases.map((c) => `srp-start ${hex(c.user)} ${hex(c.pin)} ${hex(c.salt)} ${hex(c.b)}`));
let differ = 0;
const usable = [];
for (let i = 0; i < cases.length; i++) {
  const c = cases[i];
  const peerB = new SrpServer(params, c.salt, c.user, c.pin, c.b).computeB();
  const expected = peerB[0] === 0 ? 'fail' : `${hex(c.salt)} ${hex(peerB)}`;
  if (starts[i] !== expected) {
    if (differ++ < 10) console.log(`${c.label}: start answered ${starts[i]}, fast-srp-hap's server ${expected}`);
  } else if (expected !== 'fail') {
    usable.push(c);
  }
}

// Second pass: a fresh driver repeats each start (the same fixed values) and checks the
// client's proof.
const message = crypto.randomBytes(32);
const round = [];
const expectations = [];
for (const c of usable) {
  const client = new SrpClient(params, c.salt, c.user, c.clientPin, c.a, true);
  client.setB(new SrpServer(params, c.salt, c.user, c.pin, c.b).computeB());
  const A = client.computeA();
  const padded = A[0] === 0 || client._S[0] === 0;
  const accept = c.clientPin.equals(c.pin) && !padded;
  round.push(`srp-start ${hex(c.user)} ${hex(c.pin)} ${hex(c.salt)} ${hex(c.b)}`);
  round.push(`srp-verify ${hex(A)} ${hex(client.computeM1())}`);
  round.push(`srp-encrypt ${hex(message)}`);
  expectations.push({ c, client, accept, padded });
}
const answers = runDriver(process.argv[2], round);
let agreed = 0, refusedPadded = 0;
for (let i = 0; i < expectations.length; i++) {
  const { c, client, accept, padded } = expectations[i];
  const verify = answers[3 * i + 1];
  const enc = answers[3 * i + 2];
  let ok;
  if (!accept) {
    ok = verify === 'fail' && enc === 'fail';
    if (ok && padded) refusedPadded++;
  } else {
    const [M2, K] = verify.split(' ');
    let proofOk = true;
    try {
      client.checkM2(Buffer.from(M2 || '', 'hex'));
    } catch (e) {
      proofOk = false;
    }
    const [ct, tag] = enc.split(' ');
    const K_client = client.computeK();
    const opened = openFromReceiver(K_client, 2, Buffer.from(ct, 'hex'), Buffer.from(tag, 'hex'));
    const wrongIv = openFromReceiver(K_client, 1, Buffer.from(ct, 'hex'), Buffer.from(tag, 'hex'));
    ok = proofOk && K === hex(K_client) && opened !== null && opened.equals(message) && wrongIv === null;
  }
  if (ok) {
    agreed++;
  } else if (differ++ < 10) {
    console.log(`${c.label}: expected ${accept ? 'acceptance' : 'refusal'}; verify answered ${verify}, encrypt ${enc}`);
  }
}
console.log(`${agreed} agree (${refusedPadded} refused for the padded encoding), ${differ} differ`);
process.exit(differ ? 1 : 0);
