// A sender's SRP-6a side run by fast-srp-hap (RFC 5054 2048-bit group, SHA-1), for a peer
// script that drives the receiver: one command per line on standard input, one answer line
// on standard output, byte strings in hexadecimal. fast-srp-hap hashes A and S padded to
// 256 bytes.
//
//   answer SALT B PRIVATE CODE   -> A M1 K   (A padded to 256 bytes; a new client)
//   check M2                     -> ok | fail
//
// The first line written is "ready", or the reason the peer cannot run.
'use strict';
const readline = require('readline');
const { loadPeer } = require('./driver');
const { SRP, SrpClient } = loadPeer('fast-srp-hap');

const params = { N_length_bits: 2048, N: SRP.params[2048].N, g: SRP.params[2048].g, hash: 'sha1' };
const hex = (b) => Buffer.from(b).toString('hex');
let client = null;

console.log('ready');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [cmd, ...args] = line.trim().split(' ');
  const bytes = args.map((a) => Buffer.from(a, 'hex'));
  if (cmd === 'answer') {
    const [salt, B, secret, code] = bytes;
    client = new SrpClient(params, salt, Buffer.from('Pair-Setup'), code, secret, true);
    client.setB(B);
    console.log(`${hex(client.computeA())} ${hex(client.computeM1())} ${hex(client.computeK())}`);
  } else if (cmd === 'check' && client) {
    try {
      client.checkM2(bytes[0]);
      console.log('ok');
    } catch (e) {
      console.log('fail');
    }
  } else {
    console.log('error');
  }
});
