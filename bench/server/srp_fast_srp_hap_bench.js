// Times fast-srp-hap's server steps with the RFC 5054 2048-bit group and SHA-1: "start"
// (verifier and B) and "verify" (A, S, K, M1 check, M2). Prints: START_NS VERIFY_NS.
'use strict';
const crypto = require('crypto');
const { SRP, SrpClient, SrpServer } = require('fast-srp-hap');

const params = { N_length_bits: 2048, N: SRP.params[2048].N, g: SRP.params[2048].g, hash: 'sha1' };
const runs = Number(process.argv[2] || 20);
const user = Buffer.from('Pair-Setup');
const pin = Buffer.from('1234');
const salt = crypto.randomBytes(16);
const b = crypto.randomBytes(32);
const client = new SrpClient(params, salt, user, pin, crypto.randomBytes(32), true);
client.setB(new SrpServer(params, salt, user, pin, b).computeB());
const A = client.computeA();
const M1 = client.computeM1();

let t = process.hrtime.bigint();
for (let i = 0; i < runs; i++) new SrpServer(params, salt, user, pin, b).computeB();
const start = Number(process.hrtime.bigint() - t) / runs;

const server = new SrpServer(params, salt, user, pin, b);
t = process.hrtime.bigint();
for (let i = 0; i < runs; i++) {
  server.setA(A);
  server.checkM1(M1);
  server.computeM2();
}
const verify = Number(process.hrtime.bigint() - t) / runs;
console.log(`${Math.round(start)} ${Math.round(verify)}`);
