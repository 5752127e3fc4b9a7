// The RTP and RTCP helpers against npm's werift-rtp, both ways:
//  - packets werift serialises (RTP with one-byte header extensions; a compound of SR, SDES,
//    generic NACK and PLI) read through our readers, FindExtensionElement and the RTCP
//    parser's callbacks (the tool prints them as JSON);
//  - werift's parsers read the packets our builders make from the tool's fixed inputs.
// Exits 0 on agreement, 1 on a difference, 77 when werift-rtp is not installed.
"use strict";
const { execFileSync } = require("child_process");
const path = require("path");

let w;
try {
  w = require(path.join(__dirname, "..", "node_modules", "werift-rtp"));
} catch (e) {
  require(path.join(__dirname, "..", "..", "support", "setup_skip.js")).notInstalled("npm package werift-rtp");
}
const tool = process.argv[2];
let passed = 0, failed = 0;

function expect(name, got, want) {
  const g = JSON.stringify(got), e = JSON.stringify(want);
  if (g === e) { passed++; return; }
  failed++;
  console.log(`${name}: got ${g}, want ${e}`);
}
const run = (...args) => execFileSync(tool, args, { encoding: "utf8" });

// werift writes, we read. -----------------------------------------------------------------

const frameInfo = Buffer.from([0x8c, 0xd2, 0x00, 0x07, 0x00, 0x05]);  // element 3's six data bytes
const header = new w.RtpHeader({
  payloadType: 99, marker: true, sequenceNumber: 65535, timestamp: 0xfffffff0, ssrc: 0x1234,
  csrc: [7, 8], csrcLength: 2, extension: true, extensionProfile: w.ExtensionProfiles.OneByte,
  extensions: [
    { id: 3, payload: frameInfo },
    { id: 6, payload: Buffer.from([0x05, 0x00, 0x02, 0xd0]) },
    { id: 7, payload: Buffer.from([0x00]) },
  ],
});
const rtp = new w.RtpPacket(header, Buffer.from("6588840021ff", "hex")).serialize();
const read = JSON.parse(run("read-rtp", rtp.toString("hex")));
expect("rtp fields", [read.valid, read.pt, read.marker, read.seq, read.ts, read.ssrc, read.csrc, read.payload],
  [true, 99, 1, 65535, 0xfffffff0, 0x1234, [7, 8], "6588840021ff"]);
expect("rtp extension elements", read.elements,
  { 3: frameInfo.toString("hex"), 6: "050002d0", 7: "00" });
expect("rtp frame info packet", read.frame_info, 1);

const sr = new w.RtcpSrPacket({
  ssrc: 0x1234,
  senderInfo: new w.RtcpSenderInfo({ ntpTimestamp: 0xe123456789abcdefn, rtpTimestamp: 90000,
                                     packetCount: 100, octetCount: 120000 }),
  reports: [new w.RtcpReceiverInfo({ ssrc: 0x5678, fractionLost: 5, packetsLost: 10, highestSequence: 70000,
                                     jitter: 33, lsr: 0x11112222, dlsr: 0x3333 })],
});
const sdes = new w.RtcpSourceDescriptionPacket({
  chunks: [new w.SourceDescriptionChunk({ source: 0x1234,
                                          items: [new w.SourceDescriptionItem({ type: 1, text: "miravon" })] })],
});
const nack = new w.RtcpTransportLayerFeedback({
  feedback: new w.GenericNack({ senderSsrc: 10, mediaSourceSsrc: 11, lost: [16, 17, 32, 100] }),
});
const pli = new w.RtcpPayloadSpecificFeedback({
  feedback: new w.PictureLossIndication({ senderSsrc: 10, mediaSsrc: 11 }),
});
const compound = Buffer.concat([sr.serialize(), sdes.serialize(), nack.serialize(), pli.serialize()]);
const calls = JSON.parse(run("read-rtcp", compound.toString("hex")));
expect("rtcp calls", calls.map((c) => c.call), ["sr", "nack", "pli"]);
expect("sr", calls[0], {
  call: "sr", ssrc: 0x1234, ntp_msw: 0xe1234567, ntp_lsw: 0x89abcdef, rtp: 90000, packets: 100, octets: 120000,
  has_block: 1,
  block: { ssrc: 0x5678, fraction: 5, cumulative: 10, highest: 70000, jitter: 33, lsr: 0x11112222, dlsr: 0x3333 },
});
// 16 with 17 and 32 in its bitmask, then 100 alone: two FCI words.
expect("nack", calls[1], { call: "nack", sender: 10, media: 11, fci: [(16 << 16) | 0x8001, 100 << 16] });
expect("pli", calls[2], { call: "pli", sender: 10, media: 11 });

// We write, werift reads. -----------------------------------------------------------------

const built = Object.fromEntries(run("build").trim().split("\n").map((l) => l.split(" ")));
const ours = w.RtpPacket.deSerialize(Buffer.from(built.rtp, "hex"));
expect("our rtp", [ours.header.payloadType, ours.header.marker, ours.header.sequenceNumber, ours.header.timestamp,
  ours.header.ssrc, ours.payload.toString("hex")], [99, true, 4660, 90000, 0x1234, "6588840021ff"]);
expect("our extensions", ours.header.extensions.map((e) => [e.id, e.payload.toString("hex")]),
  [[3, "00e201020101"], [6, "07800438"], [7, "00"]]);

// werift reads an SDES past its own packet in a compound, so each packet goes alone.
const ourRtcp = Buffer.from(built.rtcp, "hex");
const parsed = [];
for (let at = 0; at < ourRtcp.length;) {
  const length = (ourRtcp.readUInt16BE(at + 2) + 1) * 4;
  const type = ourRtcp[at + 1];
  if (type !== 203 && type !== 204)  // werift has no BYE or APP packet; tshark reads those
    parsed.push(...w.RtcpPacketConverter.deSerialize(ourRtcp.subarray(at, at + length)));
  at += length;
}
expect("our rtcp types", parsed.map((p) => p.type), [200, 201, 202, 205, 206]);
const report = { ssrc: 0x5678, fractionLost: 5, packetsLost: 10, highestSequence: 70000, jitter: 33,
                 lsr: 0x11112222, dlsr: 0x3333 };
const plain = (r) => ({ ssrc: r.ssrc, fractionLost: r.fractionLost, packetsLost: r.packetsLost,
                        highestSequence: r.highestSequence, jitter: r.jitter, lsr: r.lsr, dlsr: r.dlsr });
expect("our sr", [parsed[0].ssrc, parsed[0].senderInfo.ntpTimestamp.toString(16), parsed[0].senderInfo.rtpTimestamp,
  parsed[0].senderInfo.packetCount, parsed[0].senderInfo.octetCount, parsed[0].reports.map(plain)],
  [0x1234, "e123456789abcdef", 90000, 100, 120000, [report]]);
expect("our rr", [parsed[1].ssrc, parsed[1].reports.map(plain)], [0x9abc, [report]]);
expect("our sdes", parsed[2].chunks.map((c) => [c.source, c.items.map((i) => [i.type, i.text])]),
  [[0x1234, [[1, "miravon"]]]]);
expect("our nack", [parsed[3].feedback.senderSsrc, parsed[3].feedback.mediaSourceSsrc, parsed[3].feedback.lost],
  [10, 11, [16, 17, 32]]);
expect("our pli", [parsed[4].feedback.count, parsed[4].feedback.senderSsrc, parsed[4].feedback.mediaSsrc],
  [1, 10, 11]);

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
