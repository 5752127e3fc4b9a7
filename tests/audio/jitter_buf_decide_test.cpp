// The playout decision driven by a stub of the signal half that writes each call's status
// block: the instruction word, the timestamp advance and the payload list it writes, and the
// counters it keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tests/audio/jitter_buf_fixture.h"

namespace jitter_buf_decide_test {

using namespace miravon::test::jbuf;

// Checks the playout decision by acting as the signal half: `call` writes a status into the
// message buffer, lets JitterBuf_Decide overwrite it, and parses the answer back into a
// message_view. What follows the three fixed words depends on the instruction word, so the parser
// moves a position over optional blocks to the payload list. The table runs a short scenario per
// row on a fresh instance and compares the last message; the later tests also read the decision's
// own state. Scenarios about a running stream begin with `start`, because a first packet brings a
// codec record with it.
struct message_view {
    uint16_t word0 = 0;
    uint32_t advance = 0;
    std::vector<int> payloads;  // length words, bit 15 for a redundant payload
    JitterBufCodecRecord record{};
    void* comfortNoiseState = nullptr;
    std::vector<int16_t> dtmf;  // 4, event, volume
};

class decisions : public jitter_instance {
public:
    // One call: the status the signal half reports, then the decision; its result in *result.
    message_view call(uint32_t end, uint16_t samplesLeft = 0, int16_t lastMode = 0, int16_t frameLength = 160,
                      int16_t decoderInfo = 0, int* result = nullptr) {
        std::vector<int16_t>& m = message_;
        // Resetting to a non-zero pattern removes the message before and keeps an unwritten word
        // from passing for the list's end: 0x7777 would be read as a payload of 30,583 bytes.
        m.assign(kJitterBufMessageWords, 0x7777);
        JitterBufStatus_Write(m.data(), {end, samplesLeft, decoderInfo, lastMode, frameLength});
        const int r = JitterBuf_Decide(get(), m.data());
        if (result != nullptr) *result = r;
        EXPECT_EQ(r, 0);
        message_view v;
        v.word0 = uint16_t(m[0]);
        // The high half comes first. Each word goes through uint16_t, or a low word such as 0x9000
        // would sign-extend and set all the high bits.
        v.advance = (uint32_t(uint16_t(m[1])) << 16) | uint16_t(m[2]);
        int pos = 3;
        if (v.word0 & jbinstr::kDtmfFollows) {
            v.dtmf.assign(m.begin() + 3, m.begin() + 6);
            pos = 6;
        }
        if ((v.word0 & 0x0F00) == jbinstr::kNewCodec) {
            // Each block opens with its size in bytes, while pos counts 16-bit words, hence the
            // halved step. The copy is by memcpy because words at this position need not be
            // aligned for pointers.
            EXPECT_EQ(m[pos], int16_t(sizeof(JitterBufCodecRecord)));
            std::memcpy(&v.record, &m[pos + 1], sizeof v.record);
            pos += 1 + int(sizeof v.record / 2);
            EXPECT_EQ(m[pos], int16_t(sizeof(void*)));
            std::memcpy(&v.comfortNoiseState, &m[pos + 1], sizeof(void*));
            pos += 1 + int(sizeof(void*) / 2);
        }
        while (pos < kJitterBufMessageWords && m[pos] != 0) {
            const int length = uint16_t(m[pos]);
            v.payloads.push_back(length);
            // The low 15 bits are the byte count, and an odd count is padded to a whole word: 5
            // bytes take 1 + 3 = 4 words, 20 bytes take 1 + 10 = 11.
            pos += 1 + ((length & 0x7FFF) + 1) / 2;
        }
        return v;
    }
    // A running stream: its first packet (timestamp 1000) taken out by a resynchronisation.
    void start() {
        ASSERT_EQ(in(rtp(kWhole, 1, 1000, bytes(20))), 0);
        const message_view v = call(1000);
        ASSERT_EQ(v.word0, jbinstr::kNewCodec | jbinstr::kNormal);
        ASSERT_EQ(decision().firstPacket, 0);
    }
    // The estimator's state that asks for compression: well above the target, no hold-off.
    void above_target() {
        // Levels count packets in steps of 1/256, so this is 40 packets held against a target of
        // 2.
        decision().estimator.filteredLevel = 40 * 256;
        decision().estimator.optimalLevel = 2 * 256;
        decision().estimator.holdOff = 0;
    }

private:
    std::vector<int16_t> message_;
};

int decode_stub(void*, const uint8_t*, int16_t, int16_t*, int16_t*) {
    return 0;
}

// One row: `run` plays the scenario, and the other fields are what its last message must hold.
// Checks inside `run` have to be EXPECTs, because ASSERT can't be used in a function that returns
// a value.
struct decision_case {
    const char* name;
    std::function<message_view(decisions&)> run;  // the calls before, returning the last one's message
    uint16_t word0;
    uint32_t advance;
    std::vector<int> payloads;
};

const decision_case kDecisions[] = {
    {"the first packet brings a new codec record",
     [](decisions& jb) {
         jb.in(rtp(kWhole, 1, 1000, bytes(20)));
         // The position 1500 is unrelated to the packet's timestamp 1000. The first packet sets
         // the position anew, so the advance is 0 and not the difference of the two.
         return jb.call(1500);
     },
     jbinstr::kNewCodec | jbinstr::kNormal, 0, {20}},
    {"25 ms of history and a normal decision take nothing",
     [](decisions& jb) {
         jb.start();
         jb.in(rtp(kWhole, 2, 1160, bytes(20)));
         return jb.call(1160, 200);
     },
     jbinstr::kNormal, 0, {}},
    {"the next packet in order is decoded",
     [](decisions& jb) {
         jb.start();
         jb.in(rtp(kWhole, 2, 1160, bytes(22)));
         return jb.call(1160);
     },
     jbinstr::kNormal, 0, {22}},
    {"a gap conceals until the packet is one call away, then merges up to it",
     [](decisions& jb) {
         jb.start();
         jb.in(rtp(kWhole, 3, 1320, bytes(20)));
         EXPECT_EQ(jb.call(1160).word0, jbinstr::kExpand);
         EXPECT_EQ(jb.call(1160, 0, 1).word0, jbinstr::kExpand);
         // The same arguments as in the call before give another answer, so progress through the
         // gap is kept inside the instance. The reported end stays at 1160 during concealment, and
         // the merge advances by 1320 - 1160 = 160.
         return jb.call(1160, 0, 1);
     },
     jbinstr::kMerge, 160, {20}},
    {"no packet conceals",
     [](decisions& jb) {
         jb.start();
         return jb.call(1160);
     },
     jbinstr::kExpand, 0, {}},
    {"accelerate with 35 ms of history compresses what is there",
     [](decisions& jb) {
         jb.start();
         jb.in(rtp(kWhole, 2, 1160, bytes(20)));
         jb.above_target();
         return jb.call(1160, 280);
     },
     jbinstr::kAccelerate, 0, {}},
    {"10 ms packets and a two-call need take two packets",
     [](decisions& jb) {
         jb.start();
         // Each packet covers 80 timestamps, so a need of 160 takes both. Their different sizes
         // show that they come out in order.
         jb.in(rtp(kWhole, 2, 1080, bytes(10)));
         jb.in(rtp(kWhole, 3, 1160, bytes(12)));
         jb.above_target();
         return jb.call(1080, 0, 0, 80);
     },
     jbinstr::kNormal, 0, {10, 12}},
    {"101 concealment calls then a packet reset the decoder",
     [](decisions& jb) {
         jb.start();
         // At 10 ms a call this conceals 1,010 ms. Timestamp 1160 is still the due one afterwards,
         // because the reported end does not move.
         for (int i = 0; i < 101; ++i)
             EXPECT_EQ(jb.call(1160, 0, 1).word0, jbinstr::kExpand);
         jb.in(rtp(kWhole, 40, 1160, bytes(20)));
         return jb.call(1160, 0, 1);
     },
     jbinstr::kResetDecoder | jbinstr::kNormal, 0, {20}},
    {"playout mode 2 repeats when the packet is missing",
     [](decisions& jb) {
         jb.start();
         JitterBuf_SetPlayoutMode(jb.get(), 2, 600);
         return jb.call(1160);
     },
     jbinstr::kRepeat, 0, {}},
    {"playout mode 1 conceals with the codec over a gap",
     [](decisions& jb) {
         jb.start();
         JitterBuf_SetPlayoutMode(jb.get(), 1, 600);
         jb.in(rtp(kWhole, 3, 1320, bytes(20)));
         return jb.call(1160);
     },
     jbinstr::kCodecConcealAdvance, 0, {}},
    {"a due comfort-noise packet is played as comfort noise",
     [](decisions& jb) {
         jb.start();
         jb.in(rtp(kCn8, 2, 1160, bytes(5)));
         return jb.call(1160);
     },
     jbinstr::kComfortNoise, 0, {5}},
    {"comfort noise continues without a packet",
     [](decisions& jb) {
         jb.start();
         jb.in(rtp(kCn8, 2, 1160, bytes(5)));
         jb.call(1160);
         // The first call used up the packet, and mode 5 reports comfort noise as the last mode.
         // The end has moved by one call, 1160 + 80 = 1240.
         return jb.call(1240, 0, 5);
     },
     jbinstr::kComfortNoise, 0, {}},
    {"codec-internal comfort noise continues without a packet",
     [](decisions& jb) {
         jb.start();
         return jb.call(1160, 0, 9);
     },
     jbinstr::kCodecComfortNoise, 0, {}},
    {"a queued DTMF event plays instead of concealment",
     [](decisions& jb) {
         JitterBuf_SetDtmfPlayout(jb.get(), 1);
         jb.start();
         // Event 3 at volume 20, with a duration of 0x0320 = 800 timestamps, 100 ms at 8 kHz. The
         // event travels in words of its own, so the payload list stays empty.
         jb.in(rtp(kDtmf, 2, 1160, {3, 20, 0x03, 0x20}));
         return jb.call(1160);
     },
     jbinstr::kDtmfFollows | jbinstr::kDtmf, 0, {}},
};

TEST(jitter_buffer_decision, writes_the_instruction_for_each_situation) {
    for (const decision_case& c : kDecisions) {
        SCOPED_TRACE(c.name);
        decisions jb;
        const message_view v = c.run(jb);
        EXPECT_EQ(v.word0, c.word0) << std::hex << v.word0;
        EXPECT_EQ(v.advance, c.advance);
        EXPECT_EQ(v.payloads, c.payloads);
    }
}

TEST(jitter_buffer_decision, streaming_prefill_expands_until_ten_packets_are_held) {
    decisions jb;
    ASSERT_EQ(JitterBuf_SetPlayoutMode(jb.get(), 3, 600), 0);
    for (uint16_t s = 0; s < 9; ++s) {
        ASSERT_EQ(jb.in(rtp(kWhole, s, 1000 + 160u * s, bytes(20))), 0);
        EXPECT_EQ(jb.call(1000).word0, jbinstr::kExpand) << s;
        EXPECT_EQ(jb.decision().waiting, 1);
    }
    uint32_t ts = 1;
    EXPECT_EQ(JitterBuf_GetSpeechTimeStamp(jb.get(), &ts), -1);
    EXPECT_EQ(ts, 0u);
    ASSERT_EQ(jb.in(rtp(kWhole, 9, 1000 + 160u * 9, bytes(20))), 0);
    const message_view v = jb.call(1000);
    EXPECT_EQ(v.word0, jbinstr::kNewCodec | jbinstr::kNormal);
    EXPECT_EQ(jb.decision().waiting, 0);
    EXPECT_EQ(jb.decision().consecutiveExpands, 0);  // pre-fill is no concealment
    EXPECT_EQ(jb.decision().stats.gapsOver120Ms + jb.decision().stats.gapsOver250Ms, 0);
}

TEST(jitter_buffer_decision, new_codec_record_carries_the_codec_and_its_start) {
    decisions jb;
    JitterBufCodecDef def;
    def.codecType = 4;
    def.payloadType = 18;
    def.sampleRate = 16000;
    def.decode = &decode_stub;
    int state = 0;
    def.state = &state;
    ASSERT_EQ(JitterBuf_CodecDbAdd(jb.get(), &def), 0);
    ASSERT_EQ(jb.in(rtp(18, 1, 5000, bytes(20))), 0);
    // The position 6000 differs from the packet's 5000, so the start and playout timestamps
    // checked below can only come from the packet.
    const message_view v = jb.call(6000);
    EXPECT_EQ(v.word0, jbinstr::kNewCodec | jbinstr::kNormal);
    EXPECT_EQ(v.record.codec.decode, &decode_stub);
    EXPECT_EQ(v.record.codec.state, &state);
    EXPECT_EQ(v.record.codec.sampleRate, 16000);
    EXPECT_EQ(v.record.startTimestamp, 5000u);
    EXPECT_EQ(v.comfortNoiseState, nullptr);  // the fixture's comfort-noise codec has no state
    EXPECT_EQ(jb.decision().timestampsPerCall, 160);
    EXPECT_EQ(jb.decision().playoutTimestamp, 5000u);
}

TEST(jitter_buffer_decision, counts_a_concealment_period_once_by_its_length) {
    decisions jb;
    ASSERT_NO_FATAL_FAILURE(jb.start());
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(jb.call(1160, 0, 1).word0, jbinstr::kExpand);
    ASSERT_EQ(jb.in(rtp(kWhole, 30, 1160, bytes(20))), 0);
    EXPECT_EQ(jb.call(1160, 0, 1).word0, jbinstr::kNormal);
    // This is the first status after the loss whose last mode is not concealment. The counters are
    // read after it, when the period that ended must show once and the new one not yet.
    EXPECT_EQ(jb.call(1240, 0, 0).word0, jbinstr::kExpand);
    const JitterBufDecisionStats& s = jb.decision().stats;
    EXPECT_EQ(s.gapsOver250Ms, 1);
    // The classes exclude each other: 30 calls of 10 ms are 300 ms, which is over 120 too but
    // counts only under the highest limit it passes.
    EXPECT_EQ(s.gapsOver120Ms + s.gapsOver500Ms + s.gapsOver2000Ms, 0);
    EXPECT_EQ(s.longestGapMs, 300);
}

TEST(jitter_buffer_decision, takes_out_only_what_the_message_can_hold) {
    // Three payloads of 2,500 bytes in one sample-based stream would overrun the message's
    // 2,880 words: extraction stops short and leaves the rest in the buffer.
    decisions jb;
    ASSERT_NO_FATAL_FAILURE(jb.start());
    ASSERT_EQ(jb.in(rtp(kWhole, 2, 1080, bytes(2500))), 0);
    ASSERT_EQ(jb.in(rtp(kWhole, 3, 1090, bytes(2500))), 0);
    ASSERT_EQ(jb.in(rtp(kWhole, 4, 1100, bytes(2500))), 0);
    // Each payload needs 1 + 1250 = 1251 words. After the 3 fixed words, two of them reach 2,505
    // and a third would reach 3,756.
    const message_view v = jb.call(1080, 0, 0, 10);
    EXPECT_EQ(v.payloads, (std::vector<int>{2500, 2500}));
    EXPECT_EQ(jb.buffer().packetsHeld, 1);
}

}  // namespace
