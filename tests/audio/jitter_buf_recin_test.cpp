// Packet reception: RTP parsing, stream resets, late packets, cutting packets into blocks,
// RED, timestamp scaling, comfort noise, DTMF, a full buffer, take-out order and the RTCP
// figures.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/audio/jitter_buf_fixture.h"

namespace jitter_buf_recin_test {

using namespace miravon::test::jbuf;

// Hand-built RTP packets go into the jitter buffer, and the tests check the return code, the
// recorded error and what the slots hold, without fetching audio. Each table row sends its packets
// in order into a fresh instance and gives back the last result, so the packets before it set up
// state. The separate tests look at counters, flushes, take-out order, RTCP figures, timestamp
// scaling and the DTMF queue. The play point matters in many cases: the first packet of a stream
// sets it, and blocks behind it are dropped as late.
struct reception_case {
    const char* name;
    std::function<int(jitter_instance&)> feed;  // the result of the last RecIn
    int result;
    int error;                   // recorded when result is -1
    std::vector<held> contents;  // what the buffer holds afterwards
};

std::vector<uint8_t> with_header_extras() {
    // Two contributing sources, a one-word extension and three bytes of padding around a
    // 5-byte payload.
    std::vector<uint8_t> p = rtp(kWhole, 1, 1000, {});
    // Version 2 with the padding and extension bits set and a source count of 2. The header then
    // takes 12 + 2 x 4 + 4 + 4 = 28 bytes; of 36 in all, less 3 of padding, 5 remain, the length
    // the table expects. The last padding byte holds the padding's length, itself included.
    p[0] = 0x80 | 0x20 | 0x10 | 0x02;
    const std::vector<uint8_t> rest = {0, 0, 0, 1, 0, 0, 0, 2,  // CSRCs
                                       0xBE, 0xDE, 0, 1, 9, 9, 9, 9,  // extension of one word
                                       1, 2, 3, 4, 5,                 // payload
                                       0, 0, 3};                      // padding
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// RFC 2198: one redundant block of `redundantBytes` `offset` timestamps back, then the primary.
std::vector<uint8_t> red(int redundantType, uint16_t offset, int blockLength, int redundantBytes, int primaryType,
                         int primaryBytes) {
    // The block header packs a bit saying that another header follows, 7 bits of type, 14 of
    // offset and 10 of length. Offset 160 becomes the byte 2 and then 32 << 2 = 128, whose low two
    // bits are free for the top of the length. The primary's header is one byte with the first bit
    // clear.
    std::vector<uint8_t> p = {uint8_t(0x80 | redundantType), uint8_t(offset >> 6),
                              uint8_t(((offset & 0x3F) << 2) | (blockLength >> 8)), uint8_t(blockLength),
                              uint8_t(primaryType)};
    // `blockLength` is what the header claims and `redundantBytes` what is really there; keeping
    // them apart lets a row claim 1000 bytes and send 20.
    p.resize(p.size() + redundantBytes + primaryBytes, 0x11);
    return p;
}

const reception_case kReception[] = {
    {"11 bytes", [](jitter_instance& jb) { return jb.in(bytes(11, 0x80)); }, -1, 7003, {}},
    {"version 1",
     [](jitter_instance& jb) {
         auto p = rtp(kPcmu, 1, 1000, bytes(160));
         // 0x40 puts 1 in the two version bits.
         p[0] = 0x40;
         return jb.in(p);
     },
     -1, 7004, {}},
    {"extension running past the packet",
     [](jitter_instance& jb) {
         // Once the extension bit is set, the first four payload bytes are read as the extension's
         // header: 200 words, or 800 bytes, where two follow.
         auto p = rtp(kWhole, 1, 1000, {0, 0, 0, 200, 1, 2});
         p[0] |= 0x10;
         return jb.in(p);
     },
     -1, 7004, {}},
    {"padding eating the payload",
     [](jitter_instance& jb) {
         // The last byte, 4, becomes the padding count and covers all four payload bytes, so no
         // payload is left.
         auto p = rtp(kWhole, 1, 1000, {1, 2, 3, 4});
         p[0] |= 0x20;
         return jb.in(p);
     },
     -1, 7004, {}},
    {"unregistered payload type", [](jitter_instance& jb) { return jb.in(rtp(55, 1, 1000, bytes(20))); }, -1, 5004,
     {}},
    {"CSRCs, extension and padding move the payload",
     [](jitter_instance& jb) { return jb.in(with_header_extras()); }, 0, 0, {{1000, 5, kWhole, 0}}},
    {"a new SSRC empties the buffer",
     [](jitter_instance& jb) {
         jb.in(rtp(kWhole, 1, 1000, bytes(20)));
         jb.in(rtp(kWhole, 2, 1160, bytes(20)));
         // The new source's sequence number and timestamp have no relation to the old ones, so it
         // cannot be ordered among the packets held.
         return jb.in(rtp(kWhole, 7, 50000, bytes(30), 0x9999));
     },
     0, 0, {{50000, 30, kWhole, 0}}},
    {"a packet 320 behind the playout timestamp is dropped",
     [](jitter_instance& jb) {
         // This packet puts the play point at 1000, and 1000 - 680 = 320. Dropping the late one is
         // not a failure, so the call still gives 0.
         jb.in(rtp(kWhole, 10, 1000, bytes(20)));
         return jb.in(rtp(kWhole, 8, 680, bytes(20)));
     },
     0, 0, {{1000, 20, kWhole, 0}}},
    {"960 bytes under (-12, 2): two blocks 240 apart",
     [](jitter_instance& jb) { return jb.in(rtp(kWide, 1, 1000, bytes(960))); }, 0, 0,
     {{1000, 480, kWide, 0}, {1240, 480, kWide, 0}}},
    {"25 bytes under (10, 80): two frames and a remainder",
     [](jitter_instance& jb) { return jb.in(rtp(kFramed, 1, 1000, bytes(25))); }, 0, 0,
     {{1000, 10, kFramed, 0}, {1080, 10, kFramed, 0}, {1160, 5, kFramed, 0}}},
    {"iLBC frame size from the packet, and refusal of an ambiguous one",
     [](jitter_instance& jb) {
         // iLBC frames are 38 bytes for 20 ms or 50 for 30 ms. 76 bytes make two frames of 38, 160
         // timestamps apart; 77 is a multiple of neither, so it is refused and the two frames
         // already held stay.
         EXPECT_EQ(jb.in(rtp(kIlbc, 1, 1000, bytes(76))), 0);
         return jb.in(rtp(kIlbc, 2, 1320, bytes(77)));
     },
     -1, 4010, {{1000, 38, kIlbc, 0}, {1160, 38, kIlbc, 0}}},
    {"RED: primary and a redundant block 160 back",
     [](jitter_instance& jb) {
         // With the play point at 1680, the redundant block at 2000 - 160 = 1840 is still in time.
         // The next row sends the same RED packet without this one before it, and the block is
         // late.
         jb.in(rtp(kWhole, 3, 1680, bytes(10)));
         return jb.in(rtp(kRed, 5, 2000, red(kWhole, 160, 20, 20, kWhole, 30)));
     },
     0, 0, {{1680, 10, kWhole, 0}, {1840, 20, kWhole, 1}, {2000, 30, kWhole, 0}}},
    {"RED: a redundant block behind the playout point is late",
     [](jitter_instance& jb) { return jb.in(rtp(kRed, 5, 2000, red(kWhole, 160, 20, 20, kWhole, 30))); }, 0, 0,
     {{2000, 30, kWhole, 0}}},
    {"RED: a redundant block of another codec is dropped",
     [](jitter_instance& jb) { return jb.in(rtp(kRed, 5, 2000, red(kPcmu, 160, 20, 20, kWhole, 30))); }, 0, 0,
     {{2000, 30, kWhole, 0}}},
    {"RED: primary only", [](jitter_instance& jb) { return jb.in(rtp(kRed, 5, 2000, {kWhole, 1, 2, 3})); }, 0, 0,
     {{2000, 3, kWhole, 0}}},
    {"RED: block length past the payload",
     [](jitter_instance& jb) { return jb.in(rtp(kRed, 5, 2000, red(kWhole, 160, 1000, 20, kWhole, 30))); }, -1,
     7002, {}},
    {"RED: F bit without room for the headers",
     [](jitter_instance& jb) { return jb.in(rtp(kRed, 5, 2000, {0x80 | kWhole, 0, 0})); }, -1, 7002, {}},
    {"comfort noise above 8 kHz at 8 kHz flushes",
     [](jitter_instance& jb) {
         // Both speech packets are dropped when the 16 kHz noise arrives, and the noise alone
         // remains.
         jb.in(rtp(kWhole, 1, 1000, bytes(20)));
         jb.in(rtp(kWhole, 2, 1160, bytes(20)));
         return jb.in(rtp(kCn16, 3, 1320, bytes(4)));
     },
     0, 0, {{1320, 4, kCn16, 0}}},
    {"comfort noise at the current rate joins the stream",
     [](jitter_instance& jb) {
         jb.in(rtp(kWhole, 1, 1000, bytes(20)));
         return jb.in(rtp(kCn8, 2, 1160, bytes(4)));
     },
     0, 0, {{1000, 20, kWhole, 0}, {1160, 4, kCn8, 0}}},
    {"an Opus packet after a gap brings its FEC copy of the lost one",
     [](jitter_instance& jb) {
         // Sequence number 2 is missing. Its copy takes packet 3's payload and the timestamp 2920
         // - 960 = 1960. The 0x40 in the second byte is the FEC flag; it is clear in this first
         // packet.
         jb.in(rtp(kOpus, 1, 1000, {0x08, 0x00, 0x12, 0x34}));
         return jb.in(rtp(kOpus, 3, 2920, {0x08, 0x40, 0x12, 0x34}));
     },
     0, 0, {{1000, 4, kOpus, 0}, {1960, 4, kOpus, 1}, {2920, 4, kOpus, 0}}},
    {"a payload the instruction message cannot carry",
     [](jitter_instance& jb) { return jb.in(rtp(kWhole, 1, 1000, bytes(6000))); }, -1, 4006, {}},
};

TEST(jitter_buffer_reception, handles_each_packet_kind) {
    for (const reception_case& c : kReception) {
        SCOPED_TRACE(c.name);
        // A new instance for each row, since the play point, the source and the recorded error
        // outlast a packet.
        jitter_instance jb;
        EXPECT_EQ(c.feed(jb), c.result);
        // Rows that succeed carry 0 as a filler for the error, so it is compared only after a
        // failure.
        if (c.result != 0) {
            EXPECT_EQ(jb.error(), c.error);
        }
        // Checked after failures too: a refused packet must leave no blocks of its own and must
        // not disturb those already held.
        EXPECT_EQ(jb.contents(), c.contents);
    }
}

TEST(jitter_buffer_reception, counts_late_packets_as_discarded) {
    jitter_instance jb;
    ASSERT_EQ(jb.in(rtp(kWhole, 10, 1000, bytes(20))), 0);
    ASSERT_EQ(jb.in(rtp(kWhole, 8, 680, bytes(20))), 0);
    // The late packet gave 0 like any other, so the counters are what shows the drop.
    EXPECT_EQ(jb.buffer().discardedInInterval, 1);
    EXPECT_EQ(jb.buffer().discardedTotal, 1);
}

TEST(jitter_buffer_reception, one_packet_past_a_full_buffer_flushes_and_stays) {
    jitter_instance jb(4, 2000);
    // Four packets of 20 bytes use up the slots while the 2000 bytes still have payload room, so
    // it is the slot count that forces the flush.
    for (uint16_t s = 0; s < 4; ++s)
        ASSERT_EQ(jb.in(rtp(kWhole, s, 1000 + 160u * s, bytes(20))), 0);
    // Cleared by hand, so the 1 checked at the end shows that the flush set it again.
    jb.decision().firstPacket = 0;
    ASSERT_EQ(jb.in(rtp(kWhole, 4, 1640, bytes(30))), 0);
    EXPECT_EQ(jb.contents(), (std::vector<held>{{1640, 30, kWhole, 0}}));
    // The four packets held are counted, but not the new one that caused the flush.
    EXPECT_EQ(jb.buffer().flushedTotal, 4);
    EXPECT_EQ(jb.decision().firstPacket, 1);
}

TEST(jitter_buffer_reception, payload_memory_wraps_and_flushes_when_it_would_overwrite) {
    // 300 bytes hold a few slots and about 230 bytes of payload: 100-byte payloads wrap.
    jitter_instance jb(4, 300);
    // Payload memory is counted in 16-bit words. The two bounds keep the test meaningful: more
    // than 200 bytes take two payloads of 100, and fewer than 300 cannot take a third.
    const int32_t words = jb.buffer().payloadWords;
    ASSERT_GT(words * 2, 200);
    ASSERT_LT(words * 2, 300);
    ASSERT_EQ(jb.in(rtp(kWhole, 1, 1000, bytes(100, 1))), 0);
    ASSERT_EQ(jb.in(rtp(kWhole, 2, 1160, bytes(100, 2))), 0);
    ASSERT_EQ(jb.contents().size(), 2u);
    // No room behind the second payload, and the first still holds the start: flush.
    ASSERT_EQ(jb.in(rtp(kWhole, 3, 1320, bytes(100, 3))), 0);
    EXPECT_EQ(jb.contents(), (std::vector<held>{{1320, 100, kWhole, 0}}));
}

TEST(jitter_buffer_reception, takes_out_primary_before_redundant_and_lowest_first) {
    jitter_instance jb;
    // Same timestamp twice: the redundant copy of a RED packet with offset 0 and its primary.
    ASSERT_EQ(jb.in(rtp(kWhole, 4, 1840, bytes(10))), 0);
    // Offset 0 gives the redundant block the primary's timestamp, 2000, so the level alone decides
    // which of them comes out first.
    ASSERT_EQ(jb.in(rtp(kRed, 5, 2000, red(kWhole, 0, 20, 20, kWhole, 30))), 0);
    JitterBufPacketBuffer& b = jb.buffer();
    std::vector<std::pair<uint32_t, int16_t>> order;
    uint8_t out[kJitterBufMaxPayloadBytes];
    for (;;) {
        uint32_t ts = 0;
        int32_t slot = -1;
        int16_t pt = -1;
        // 1800 lies before all timestamps held, so none of them is late. A negative slot with
        // result 0 means that nothing is left; each take-out frees a slot, so the loop gets there.
        ASSERT_EQ(JitterBufPacketBuffer_FindLowest(&b, 1800, true, &ts, &slot, &pt), 0);
        if (slot < 0) break;
        int16_t length = 0, level = 0;
        uint16_t seq = 0;
        ASSERT_EQ(JitterBufPacketBuffer_TakeOut(&b, slot, out, &length, &pt, &seq, &ts, &level), 0);
        order.emplace_back(ts, level);
    }
    EXPECT_EQ(order, (std::vector<std::pair<uint32_t, int16_t>>{{1840, 0}, {2000, 0}, {2000, 1}}));
    EXPECT_EQ(b.packetsHeld, 0);
    // The length starts at 1, so the 0 checked below must have been written by the call on an
    // empty slot.
    int16_t length = 1, pt = 0, level = 0;
    uint16_t seq = 0;
    uint32_t ts = 0;
    EXPECT_EQ(JitterBufPacketBuffer_TakeOut(&b, 0, out, &length, &pt, &seq, &ts, &level), -4008);
    EXPECT_EQ(length, 0);
    // Slots run from 0 to slots - 1, so this index is one past the end and gets a different code
    // from an empty slot.
    EXPECT_EQ(JitterBufPacketBuffer_TakeOut(&b, b.slots, out, &length, &pt, &seq, &ts, &level), -1);
}

TEST(jitter_buffer_reception, rtcp_figures_follow_rfc_3550) {
    jitter_instance jb;
    // Arrival equals timestamp for each packet, so the transit time is constant and the jitter
    // stays 0. Sequence number 3 is left out: 4 expected, 3 received, and 1 x 256 / 4 = 64 for the
    // fraction lost.
    for (uint16_t s : {1, 2, 4})
        ASSERT_EQ(jb.in(rtp(kWhole, s, 160u * s, bytes(20)), 160u * s), 0);
    JitterBufRtcpStats stats{};
    ASSERT_EQ(JitterBuf_GetRtcpStatistics(jb.get(), &stats), 0);
    EXPECT_EQ(stats.fractionLost, 64);
    EXPECT_EQ(stats.cumulativeLost, 1u);
    EXPECT_EQ(stats.extendedHighest, 4u);
    EXPECT_EQ(stats.jitter, 0u);
    // A new interval with nothing lost, then a sequence wrap.
    ASSERT_EQ(jb.in(rtp(kWhole, 5, 800, bytes(20)), 800 + 32), 0);
    // The earlier statistics call closed its interval, so the fraction now covers packet 5 alone.
    // This variant leaves the interval open.
    ASSERT_EQ(JitterBuf_GetRtcpStatisticsNoReset(jb.get(), &stats), 0);
    EXPECT_EQ(stats.fractionLost, 0);
    EXPECT_EQ(stats.jitter, 2u);  // (16 x 32 + 8) >> 4 sixteenths
    ASSERT_EQ(jb.in(rtp(kWhole, 0, 960, bytes(20))), 0);  // 5 → 0 is a step back, not a wrap
    ASSERT_EQ(JitterBuf_GetRtcpStatisticsNoReset(jb.get(), &stats), 0);
    EXPECT_EQ(stats.extendedHighest, 5u);
}

TEST(jitter_buffer_reception, half_clock_timestamps_are_scaled_and_reported_back) {
    jitter_instance jb;
    // The first packet ties external 1000 to internal 1000; from there each external step counts
    // twice.
    ASSERT_EQ(jb.in(rtp(kHalfClock, 1, 1000, bytes(320))), 0);
    ASSERT_EQ(jb.in(rtp(kHalfClock, 2, 1160, bytes(320))), 0);
    const auto contents = jb.contents();
    ASSERT_FALSE(contents.empty());
    EXPECT_EQ(contents.front().timestamp, 1000u);
    EXPECT_EQ(jb.decision().scaling.lastInternal, 1320u);  // 1000 + 2 x 160
    // Written directly, with no audio fetched. 80 internal timestamps past 1320 are 40 external
    // ones past 1160, so 1200 is reported.
    jb.get()->signal.playoutTimestamp = 1320 + 80;  // the play point
    uint32_t external = 0;
    ASSERT_EQ(JitterBuf_GetSpeechTimeStamp(jb.get(), &external), 0);
    EXPECT_EQ(external, 1160u + 40);
}

TEST(jitter_buffer_reception, queues_dtmf_events_of_four_bytes) {
    jitter_instance jb;
    ASSERT_EQ(JitterBuf_SetDtmfPlayout(jb.get(), 1), 0);
    // The four bytes are the event, the end bit with the volume, and a 16-bit duration: 0x0140 is
    // 320 and 0x0320 is 800. The second packet has the same timestamp, so it updates this entry
    // and adds none.
    ASSERT_EQ(jb.in(rtp(kDtmf, 1, 4000, {5, 10, 0x01, 0x40})), 0);            // event 5, 320 long
    ASSERT_EQ(jb.in(rtp(kDtmf, 2, 4000, {5, 0x80 | 12, 0x03, 0x20})), 0);     // its end, 800 long
    ASSERT_EQ(jb.in(rtp(kDtmf, 3, 5000, {16, 10, 0x01, 0x40})), 0);           // event 16: ignored
    ASSERT_EQ(jb.in(rtp(kDtmf, 4, 5000, {7, 40, 0x01, 0x40})), 0);            // volume 40: ignored
    const JitterBufDtmfQueue& q = jb.decision().dtmf;
    // The ignored events gave 0 as well, so the count is what shows that they were not queued.
    ASSERT_EQ(q.count, 1);
    EXPECT_EQ(q.entries[0].event, 5);
    EXPECT_EQ(q.entries[0].volume, 12);
    EXPECT_EQ(q.entries[0].ended, 1);
    // The start at 4000 plus the final duration of 800.
    EXPECT_EQ(q.entries[0].end, 4800u);
    // Events go into the queue and take up no packet slot.
    EXPECT_TRUE(jb.contents().empty());
    // A fifth byte makes the payload invalid, which is an error, unlike an event that is ignored.
    EXPECT_EQ(jb.in(rtp(kDtmf, 5, 6000, {5, 10, 0x01, 0x40, 0})), -1);
    EXPECT_EQ(jb.error(), 6002);
}

}  // namespace
