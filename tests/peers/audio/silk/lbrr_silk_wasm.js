// Real SILK packets from silk-wasm's encoder (an independent build of the SILK SDK), at each
// of its input rates, searched by the product's redundancy search for the copies of the one
// and two packets before. silk-wasm's decoder must take the stream back, so the packets are
// real ones. The product has no SILK parameter decoder: every answer must be count 0.
//
// silk-wasm's encoder keeps in-band FEC off, so its packets carry no redundancy of their own;
// packets with redundancy are laid out here the way the encoder appends it (a packet, then
// the payloads of the one and two before), next to the plain ones, truncated ones and one
// above the 1024-byte limit.
'use strict';
const { loadPeer, runDriver, hex } = require('../../server/driver');
const silk = loadPeer('silk-wasm');

// One second of a voiced sound: a 140 Hz harmonic series under a 3 Hz envelope, with noise.
function speechLike(rate) {
  const n = rate;
  const pcm = Buffer.alloc(n * 2);
  let seed = 45;
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    const envelope = 0.5 + 0.5 * Math.sin(2 * Math.PI * 3 * t);
    let v = 0;
    for (let h = 1; h <= 8; h++) v += Math.sin(2 * Math.PI * 140 * h * t) / h;
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    const noise = (seed / 0x7fffffff - 0.5) * 0.1;
    pcm.writeInt16LE(Math.round(8000 * envelope * (v / 2 + noise)), i * 2);
  }
  return pcm;
}

// The stream: "\x02#!SILK_V3", then each packet as a 16-bit little-endian length and its bytes.
function packetsOf(stream) {
  const packets = [];
  let at = 10;
  while (at + 2 <= stream.length) {
    const length = stream[at] | (stream[at + 1] << 8);
    if (length === 0xffff || at + 2 + length > stream.length) break;
    packets.push(Buffer.from(stream.subarray(at + 2, at + 2 + length)));
    at += 2 + length;
  }
  return packets;
}

async function main() {
  const lines = [];
  let failures = 0;
  for (const rate of [8000, 12000, 16000, 24000, 32000, 44100, 48000]) {
    const encoded = await silk.encode(speechLike(rate), rate);
    const packets = packetsOf(encoded.data);
    const decoded = await silk.decode(encoded.data, rate);
    if (packets.length < 45 || decoded.duration < 900) {
      console.log(`${rate} Hz: silk-wasm made ${packets.length} packets decoding to ${decoded.duration} ms`);
      failures++;
      continue;
    }
    packets.forEach((p, n) => {
      const shaped = [p];
      if (n >= 1) shaped.push(Buffer.concat([p, packets[n - 1]]));
      if (n >= 2) shaped.push(Buffer.concat([p, packets[n - 1], packets[n - 2]]));
      shaped.push(p.subarray(0, Math.ceil(p.length / 2)), p.subarray(0, 1));
      for (const s of shaped) for (const level of [0, 1, 2, 3]) lines.push({ level, bytes: s });
    });
    const long = Buffer.concat(packets).subarray(0, 1025);
    for (const level of [1, 2]) lines.push({ level, bytes: long });
  }

  const answers = runDriver(process.argv[2], lines.map((l) => `${l.level} ${hex(l.bytes)}`));
  if (answers.length !== lines.length) {
    console.log(`driver answered ${answers.length} lines for ${lines.length} packets`);
    process.exit(1);
  }
  answers.forEach((a, i) => {
    if (a !== '0 -' && failures++ < 10) {
      console.log(`level ${lines[i].level} of ${lines[i].bytes.length} bytes: answered ${a.slice(0, 80)}, want 0`);
    }
  });
  console.log(`${lines.length} searches of silk-wasm packets, ${failures} wrong`);
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((e) => {
  console.log(`silk-wasm failed: ${e.message}`);
  process.exit(1);
});
