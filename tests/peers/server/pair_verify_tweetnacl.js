// Pair-verify against a sender built on tweetnacl (X25519, Ed25519) and node's AES-128-CTR
// and SHA-512: the receiver's signature over (its key | the sender's key) under the key
// stream from its start verifies with tweetnacl, the stored shared secret is tweetnacl's,
// and the sender's signature over (its key | the receiver's key), enciphered with the key
// stream running on after those 64 bytes, is accepted; the reverse order, the key stream
// from its start and another signer are refused, and step-1 bodies of 67 or 69 bytes are
// refused without touching the agreed secret.
'use strict';
const crypto = require('crypto');
const { loadPeer, openDriver, hex } = require('./driver');
const nacl = loadPeer('tweetnacl');

const RUNS = 20;
const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

function derived(label, secret) {
  return crypto.createHash('sha512').update(label).update(secret).digest().subarray(0, 16);
}

// `bytes` through AES-128-CTR of the shared secret, `offset` bytes into the key stream.
function ctr(secret, offset, bytes) {
  const c = crypto.createCipheriv('aes-128-ctr', derived('Pair-Verify-AES-Key', secret),
                                  derived('Pair-Verify-AES-IV', secret));
  c.update(Buffer.alloc(offset));
  return c.update(bytes);
}

async function main() {
  const driver = openDriver(process.argv[2]);
  const seed = crypto.randomBytes(32);
  const identity = Buffer.from(nacl.sign.keyPair.fromSeed(seed).publicKey);
  check((await driver.ask(`identity ${hex(seed)}`)) === hex(identity), 'identity key differs from tweetnacl');

  for (let run = 0; run < RUNS; run++) {
    const curvePrivate = crypto.randomBytes(32);
    const curvePublic = Buffer.from(nacl.scalarMult.base(curvePrivate));
    const signer = nacl.sign.keyPair.fromSeed(crypto.randomBytes(32));
    const body = Buffer.concat([Buffer.from([run & 255, 0, 0, 0]), curvePublic, Buffer.from(signer.publicKey)]);

    const reply = Buffer.from(await driver.ask(`verify1 ${hex(body)}`), 'hex');
    if (reply.length !== 96) {
      failures.push(`run ${run}: step 1 answered ${reply.length} bytes`);
      continue;
    }
    const receiverKey = reply.subarray(0, 32);
    const secret = Buffer.from(nacl.scalarMult(curvePrivate, receiverKey));
    check((await driver.ask('shared-secret')) === hex(secret), `run ${run}: stored secret is not tweetnacl's`);
    const receiverSignature = ctr(secret, 0, reply.subarray(32));
    check(nacl.sign.detached.verify(Buffer.concat([receiverKey, curvePublic]), receiverSignature, identity),
          `run ${run}: the receiver's signature does not verify with tweetnacl`);

    const proof = (message, offset, keys) => {
      const sig = Buffer.from(nacl.sign.detached(message, keys.secretKey));
      return hex(Buffer.concat([Buffer.alloc(4), ctr(secret, offset, sig)]));
    };
    const senderFirst = Buffer.concat([curvePublic, receiverKey]);
    const refused = [
      ['receiver key first', proof(Buffer.concat([receiverKey, curvePublic]), 64, signer)],
      ['key stream from its start', proof(senderFirst, 0, signer)],
      ['another signer', proof(senderFirst, 64, nacl.sign.keyPair())],
    ];
    for (const [what, step2] of refused)
      check((await driver.ask(`verify2 ${step2}`)) === '-1', `run ${run}: step 2 with ${what} was accepted`);
    check((await driver.ask(`verify2 ${proof(senderFirst, 64, signer)}`)) === '0',
          `run ${run}: the sender's proof was refused`);

    for (const length of [67, 69]) {
      const odd = Buffer.alloc(length, 7);
      body.copy(odd, 0, 0, Math.min(length, 68));
      check((await driver.ask(`verify1 ${hex(odd)}`)) === 'fail', `run ${run}: a ${length}-byte step 1 was answered`);
    }
    check((await driver.ask('shared-secret')) === hex(secret), `run ${run}: a refused step 1 changed the secret`);
  }
  driver.close();
  failures.slice(0, 10).forEach((f) => console.log(f));
  console.log(`${RUNS} exchanges, ${failures.length} failures`);
  process.exit(failures.length ? 1 : 0);
}

main();
