// Frame production: one call's worth of samples per call at the codec's rate, the decoder's
// failures turned into fades, the cross-fade out of concealment, the DTMF tone, redundant
// payloads, the failures that deliver zeros, master and slave, the voice-activity hook and
// calls without decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "audio/jitter_buf_recout.h"
#include "tests/audio/jitter_buf_fixture.h"
#include "tests/audio/jitter_buf_l16.h"

namespace jitter_buf_recout_test {

using miravon::test::jbuf::rtp;
using namespace miravon::test::l16;

std::vector<int16_t> constant(size_t n, int16_t v) {
    return std::vector<int16_t>(n, v);
}

TEST(frame_production, before_any_packet_conceals_one_call_at_8k) {
    instance jb;
    ASSERT_EQ(jb.out(), 0);
    EXPECT_EQ(jb.last.size(), 80u);
    // The low byte holds the mode; the mask drops flags above it, such as the 0x200 that calls
    // without decoding carry.
    EXPECT_EQ(jb.mode() & 0xFF, 1) << "expand";
    EXPECT_EQ(std::count(jb.last.begin(), jb.last.end(), 0), 80) << "no background noise measured yet";
}

TEST(frame_production, a_new_codec_sets_the_rate_of_every_call) {
    const struct {
        int16_t payloadType;
        int rate;
    } cases[] = {{kL16At8k, 8000}, {kL16At16k, 16000}, {kL16At32k, 32000}, {kL16At48k, 48000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // The instance starts at a rate other than the codec's, 16000 for the 8 kHz case and 8000
        // for the rest, so each case has to go through a rate change.
        instance jb(false, c.rate == 8000 ? 16000 : 8000);
        const size_t perCall = size_t(c.rate / 100);
        // Three packets of one call each carry the values 100, 101 and 102, so a sample's value
        // tells which packet it came from. At 16 kHz their timestamps are 1000, 1160 and 1320.
        for (uint16_t seq = 0; seq < 3; ++seq)
            ASSERT_EQ(jb.in(rtp(c.payloadType, seq, 1000 + uint32_t(seq * perCall),
                                l16_payload(constant(perCall, int16_t(100 + seq))))),
                      0);
        // The stream starts ahead of the end timestamp: calls conceal at the old rate until the
        // decision resynchronises with the codec's record.
        for (int call = 0; call < 20 && jb.signal().sampleRate != c.rate; ++call)
            ASSERT_EQ(jb.out(), 0);
        // The loop ends either on the call that switched the rate or after 20 calls; in the second
        // case the checks below fail instead of the test hanging.
        EXPECT_EQ(jb.last.size(), perCall);
        EXPECT_EQ(jb.signal().sampleRate, c.rate);
        EXPECT_EQ(jb.codec.inits, 1) << "the new codec's decoder is initialised";
        ASSERT_EQ(jb.out(), 0);
        EXPECT_EQ(jb.last.size(), perCall);
        // The overlap scales with the rate: 5 samples at 8 kHz, 10 at 16, 20 at 32 and 30 at 48.
        // The switching call played the first packet, so behind the overlap this next call has to
        // show the second one's 101.
        const int overlap = 5 * c.rate / 8000;
        EXPECT_EQ(jb.last[size_t(overlap)], 101) << "the stream plays in order behind the overlap";
    }
}

// Every call that takes a packet fades to background noise and returns the decoder's code;
// the calls between play the faded history, so the output never stops.
TEST(frame_production, a_decoder_failing_on_every_packet_fades_each_call) {
    instance jb;
    jb.codec.fail = 1;
    jb.codec.errorCode = 77;
    int failures = 0;
    // Here seq counts calls, not packets. A packet of 240 samples lasts three calls of 80, so one
    // is fed at calls 0, 3, 6 and 9, with RTP sequence numbers 0 to 3 and timestamps 0, 240, 480
    // and 720. Twelve calls therefore meet four failing decodes.
    for (uint16_t seq = 0; seq < 12; ++seq) {
        SCOPED_TRACE(seq);
        if (seq % 3 == 0) {
            ASSERT_EQ(jb.in(rtp(kL16At8k, seq / 3, 80u * seq, l16_payload(constant(240, 1000)))), 0);
        }
        // Comparing the decoder's call count before and after out() tells whether this call took a
        // packet, without assuming which of the three calls does so.
        const int calls = jb.codec.calls;
        const int r = jb.out();
        EXPECT_EQ(jb.last.size(), 80u) << "the output is always delivered";
        if (jb.codec.calls == calls) {
            EXPECT_EQ(r, 0);
            continue;
        }
        ++failures;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(jb.error(), 77) << "the decoder's own code";
        EXPECT_EQ(jb.mode() & 0xFF, 13) << "fade to background noise";
        // The payload is 1000 throughout, so finding that value would mean a failed decode had
        // leaked into the output.
        EXPECT_EQ(std::count(jb.last.begin(), jb.last.end(), 1000), 0);
    }
    EXPECT_EQ(failures, 4) << "one per packet";
    jb.codec.errorCode = 0;
    // The decoder still fails but now has no code to give. Packet 4 goes in once, at timestamp
    // 960, and the loop stops as soon as a fifth decode has been tried, or after three calls, so
    // that error() is read right after that failure.
    for (uint16_t seq = 12; seq < 15 && jb.codec.calls == 4; ++seq) {
        if (seq == 12) {
            ASSERT_EQ(jb.in(rtp(kL16At8k, 4, 80u * seq, l16_payload(constant(240, 1000)))), 0);
        }
        jb.out();
    }
    EXPECT_EQ(jb.error(), 2002) << "without a code of its own: RECOUT_ERROR_DECODING";
}

// After concealment at 48 kHz the first 48 decoded samples fade in from the concealment in
// 1/32 steps of one: full weight from the 32nd sample on.
TEST(frame_production, the_cross_fade_after_concealment_reaches_full_weight_after_32_samples) {
    instance jb(false, 48000);
    ASSERT_EQ(jb.in(rtp(kL16At48k, 0, 0, l16_payload(constant(480, 0)))), 0);
    ASSERT_EQ(jb.out(), 0);
    int calls = 0;
    // With a single packet queued the stream runs dry; the bound of five further calls keeps a
    // missed concealment from looping forever, and the assertion after it reports that case.
    while ((jb.mode() & 0xFF) != 1 && calls++ < 5)
        ASSERT_EQ(jb.out(), 0);
    ASSERT_EQ(jb.mode() & 0xFF, 1) << "concealing";
    // The packet that was late but not lost: its timestamp is the one the history ends at.
    const uint32_t next = jb.signal().endTimestamp;
    // Quieter than the background-noise floor, so no gain lowers it: the fade alone shows.
    ASSERT_EQ(jb.in(rtp(kL16At48k, 1, next, l16_payload(constant(480, 256)))), 0);
    ASSERT_EQ(jb.out(), 0);
    ASSERT_EQ(jb.mode() & 0xFF, 0) << "normal";
    const JitterBufSignalHalf& s = jb.signal();
    // Points at the newest 480 samples of the speech buffer, which is the whole block just decoded
    // from the 480-sample packet.
    const int16_t* x = s.speech + s.end - 480;
    for (int i = 0; i < 48; ++i) {
        // The weight w climbs from 1 to 32 and then stays there. For i = 0 the expected value is
        // (256 + 8) >> 5 = 8, for i = 1 it is 16, and for i = 31 it is 8200 >> 5 = 256. The added
        // 8 never changes a result, because 256 * w is a multiple of 32.
        const int w = std::min(32, i + 1);
        ASSERT_EQ(x[i], (256 * w + 8) >> 5) << i;  // the concealment of silence is silence
    }
    EXPECT_EQ(x[31], 256);
    EXPECT_EQ(x[47], 256);
    EXPECT_EQ(x[100], 256);
}

// Amplitude of the component at f Hz, from its correlation with a sine and a cosine.
double amplitude(const std::vector<int16_t>& x, double f, int rate) {
    double c = 0, s = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * M_PI * f * double(i) / rate;
        c += x[i] * std::cos(w);
        s += x[i] * std::sin(w);
    }
    return 2 * std::hypot(c, s) / double(x.size());
}

TEST(frame_production, dtmf_5_at_volume_0_mixes_770_and_1336_hz_the_high_tone_3_db_lower) {
    JitterBufToneGenerator g{};
    g.restart = 1;
    std::vector<int16_t> tone;
    // Twenty frames of 80 make 1600 samples, or 0.2 s. The generator's state lives in g across the
    // calls, so the frames must join into one unbroken tone for the amplitudes to come out. In
    // that window 770 Hz makes exactly 154 cycles but 1336 Hz makes 267.2, which is one reason the
    // checks below allow a margin.
    for (int call = 0; call < 20; ++call) {
        int16_t frame[80];
        ASSERT_EQ(JitterBufTone_Generate(&g, 5, 0, 8000, -1, frame, 80), 80);
        tone.insert(tone.end(), frame, frame + 80);
    }
    const double low = amplitude(tone, 770, 8000);
    const double high = amplitude(tone, 1336, 8000);
    EXPECT_NEAR(low, 16141, 16141 * 0.02) << "full scale less the 0 dB step";
    // A ratio of -3 dB puts the high tone at about 0.708 of the low one, near 11430 for a low tone
    // of 16141.
    EXPECT_NEAR(20 * std::log10(high / low), -3.0, 0.1);
    for (const double other : {697.0, 852.0, 941.0, 1209.0, 1477.0, 1633.0})
        EXPECT_LT(amplitude(tone, other, 8000), 0.05 * low) << other;

    // Each row changes one argument of the accepted call (event 5, volume 0, rate 8000, count -1),
    // so the error it gives can be put down to that argument alone.
    const struct {
        int16_t event, volume;
        int rate, count, expect;
    } bad[] = {{16, 0, 8000, -1, -6001}, {5, 37, 8000, -1, -6001}, {5, 0, 8000, -2, -6001}, {5, 0, 44100, -1, -6003}};
    for (const auto& b : bad) {
        int16_t frame[80];
        EXPECT_EQ(JitterBufTone_Generate(&g, b.event, b.volume, b.rate, b.count, frame, 80), b.expect);
    }
}

// RFC 2198: the block of packet 1 that packet 2 carries, while packet 1 itself is lost.
std::vector<uint8_t> red_with_previous(uint16_t seq, uint32_t ts, int16_t redundantValue, int16_t primaryValue) {
    const std::vector<uint8_t> redundant = l16_payload(constant(80, redundantValue));
    const std::vector<uint8_t> primary = l16_payload(constant(80, primaryValue));
    // Five header bytes: four for the redundant block, then one for the primary, which has no
    // length field because it runs to the end of the packet.
    std::vector<uint8_t> p(5);
    const uint16_t offset = 80;
    // The top bit says that another block header follows; it is clear in p[4], which ends the
    // headers.
    p[0] = uint8_t(0x80 | kL16At8k);
    p[4] = kL16At8k;
    const uint16_t length = uint16_t(redundant.size());
    // A 14-bit timestamp offset and a 10-bit length are packed across three bytes. Offset 80 gives
    // 80 >> 6 = 1 here and (80 & 0x3F) << 2 = 64 in the next byte; the length of 160 bytes adds
    // nothing to that byte and fills the last one.
    p[1] = uint8_t(offset >> 6);
    p[2] = uint8_t(((offset & 0x3F) << 2) | (length >> 8));
    p[3] = uint8_t(length);
    p.insert(p.end(), redundant.begin(), redundant.end());
    p.insert(p.end(), primary.begin(), primary.end());
    return rtp(kRed, seq, ts, p);
}

TEST(frame_production, redundant_payloads_use_the_normal_decoder_when_no_other_is_registered) {
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "with a redundant-payload decoder" : "without");
        instance jb(own);
        ASSERT_EQ(jb.in(rtp(kL16At8k, 0, 0, l16_payload(constant(80, 10)))), 0);
        ASSERT_EQ(jb.out(), 0);
        // The copy's timestamp is 160 - 80 = 80, exactly that of the lost packet, so it fills the
        // gap between the packets at 0 and 160.
        ASSERT_EQ(jb.in(red_with_previous(2, 160, 20, 30)), 0);  // packet 1 (ts 80) lost
        for (int i = 0; i < 4; ++i)
            jb.out();
        EXPECT_EQ(jb.codec.redundantCalls, own ? 1 : 0);
        EXPECT_EQ(jb.signal().counters.redundantDecodes, own ? 1u : 0u);
        EXPECT_EQ(jb.codec.calls, own ? 2 : 3) << "the first packet, the primary and (without) the copy";
        // The three blocks carry 10, 20 and 30, so the value 20 marks the recovered copy in the
        // speech buffer.
        EXPECT_NE(std::find(jb.signal().speech, jb.signal().speech + jb.signal().end, 20),
                  jb.signal().speech + jb.signal().end)
            << "the recovered block played";
    }
}

TEST(frame_production, too_few_or_too_many_samples_give_one_call_of_zeros) {
    const struct {
        const char* name;
        int samples;
        int error;
    } cases[] = {{"underrun", 10, 2003}, {"decoded too much", 3000, 2004}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        instance jb;
        // The packet is an ordinary one of 80 samples; only the number the decoder delivers is
        // forced, to 10, too few for a call of 80, or to 3000.
        jb.codec.forceSamples = c.samples;
        ASSERT_EQ(jb.in(rtp(kL16At8k, 0, 0, l16_payload(constant(80, 1000)))), 0);
        EXPECT_EQ(jb.out(), -1);
        EXPECT_EQ(jb.error(), c.error);
        // Comparing whole vectors checks the length as well as the content: a failed call still
        // delivers 80 samples.
        EXPECT_EQ(jb.last, constant(80, 0));
        EXPECT_EQ(jb.mode() & 0xFF, 16);
    }
}

struct pair_call {
    int master;
    int slave;
};

TEST(frame_production, a_slave_follows_its_master_and_keeps_its_role) {
    instance master;
    instance slave;
    JitterBufMasterSlaveInfo block{};
    std::vector<int16_t> out(480);
    int16_t n = 0;
    // One round of the pair. The master has to go first, because its call fills the block that the
    // slave's call then reads. Both write to the same out and n, so after a round these hold the
    // slave's samples.
    const auto call = [&](int16_t isMasterForSlave = 0) {
        pair_call r{};
        r.master = JitterBuf_RecOutMasterSlave(master.get(), out.data(), &n, &block, 1);
        r.slave = JitterBuf_RecOutMasterSlave(slave.get(), out.data(), &n, &block, isMasterForSlave);
        return r;
    };
    for (uint16_t seq = 0; seq < 8; ++seq) {
        // Dropping packet 4 for both keeps their inputs identical, so the comparison also covers
        // concealment and the recovery from it.
        if (seq != 4) {  // lost for both
            const auto packet = rtp(kL16At8k, seq, 80u * seq, l16_payload(constant(80, int16_t(100 * seq))));
            ASSERT_EQ(master.in(packet), 0);
            ASSERT_EQ(slave.in(packet), 0);
        }
        const pair_call r = call();
        ASSERT_EQ(r.master, 0) << seq;
        ASSERT_EQ(r.slave, 0) << seq;
        uint32_t tm = 0, ts = 0;
        JitterBuf_GetSpeechTimeStamp(master.get(), &tm);
        JitterBuf_GetSpeechTimeStamp(slave.get(), &ts);
        EXPECT_EQ(ts, tm) << "the same play point, call " << seq;
    }
    EXPECT_EQ(master.get()->role, 1);
    EXPECT_EQ(slave.get()->role, 2);

    // Role changes are refused and produce nothing.
    EXPECT_EQ(JitterBuf_RecOutMasterSlave(slave.get(), out.data(), &n, &block, 1), -1);
    EXPECT_EQ(slave.error(), -1006);
    EXPECT_EQ(JitterBuf_RecOutMasterSlave(master.get(), out.data(), &n, &block, 0), -1);
    EXPECT_EQ(master.error(), -1006);
    // The role is the right one this time, so the missing block alone accounts for the refusal,
    // and the code differs from that of a role change.
    EXPECT_EQ(JitterBuf_RecOutMasterSlave(master.get(), out.data(), &n, nullptr, 1), -1);
    EXPECT_EQ(master.error(), -1000);
}

TEST(frame_production, a_slave_merges_at_its_masters_lag) {
    instance master;
    instance slave;
    JitterBufMasterSlaveInfo block{};
    std::vector<int16_t> a(480), b(480);
    int16_t n = 0;
    // A voiced stream with packet 6 lost: both conceal, then merge at the packet after it.
    for (uint16_t seq = 0; seq < 12; ++seq) {
        if (seq != 6) {
            std::vector<int16_t> x(80);
            // The index 80 * seq + i runs on across packets, so the sine has no phase jump at
            // their borders. Its period is 8000 / 210, about 38 samples, which gives the lag
            // search something periodic to find.
            for (int i = 0; i < 80; ++i)
                x[size_t(i)] = int16_t(6000 * std::sin(2 * M_PI * 210 * (80 * seq + i) / 8000.0));
            const auto packet = rtp(kL16At8k, seq, 80u * seq, l16_payload(x));
            master.in(packet);
            slave.in(packet);
        }
        ASSERT_EQ(JitterBuf_RecOutMasterSlave(master.get(), a.data(), &n, &block, 1), 0);
        // The master's mode is checked before the slave's call of the same round, so that the
        // slave can be given an altered block for the merge itself.
        if ((master.mode() & 0xFF) == 2) {
            // The slave takes the lag from the block, not from its own search.
            JitterBufMasterSlaveInfo moved = block;
            // Up to this point the pair has played alike, so the slave's own search could well
            // arrive at the master's lag and hide where the value came from. Shifting a copy by 17
            // makes the source visible in the play point.
            moved.stretchLag = static_cast<int16_t>(block.stretchLag + 17);
            ASSERT_EQ(JitterBuf_RecOutMasterSlave(slave.get(), b.data(), &n, &moved, 0), 0);
            EXPECT_EQ(slave.mode() & 0xFF, 2);
            EXPECT_EQ(slave.signal().current, master.signal().current - 17)
                << "17 more samples merged in: the play point stands that much further from the end";
            return;
        }
        ASSERT_EQ(JitterBuf_RecOutMasterSlave(slave.get(), b.data(), &n, &block, 0), 0);
        EXPECT_EQ(a, b) << "the pair plays alike, call " << seq;
    }
    // Reached only if no round merged; without this the test would pass with the lag never
    // checked.
    FAIL() << "the master never merged";
}

TEST(frame_production, a_slave_without_its_block_cannot_merge) {
    instance master;
    instance slave;
    JitterBufMasterSlaveInfo block{};
    std::vector<int16_t> out(480);
    int16_t n = 0;
    // These rounds pass 0 as the last argument, which gives the second instance the slave role. It
    // keeps that role in the later call, which has no such argument.
    for (uint16_t seq = 0; seq < 2; ++seq) {
        const auto packet = rtp(kL16At8k, seq, 80u * seq, l16_payload(constant(80, 500)));
        master.in(packet);
        slave.in(packet);
        ASSERT_EQ(JitterBuf_RecOutMasterSlave(master.get(), out.data(), &n, &block, 1), 0);
        ASSERT_EQ(JitterBuf_RecOutMasterSlave(slave.get(), out.data(), &n, &block, 0), 0);
    }
    for (int i = 0; i < 2; ++i) {  // concealment until the gap closes
        ASSERT_EQ(JitterBuf_RecOutMasterSlave(master.get(), out.data(), &n, &block, 1), 0);
        ASSERT_EQ(JitterBuf_RecOutMasterSlave(slave.get(), out.data(), &n, &block, 0), 0);
    }
    // Merging follows concealment, so the slave has to be concealing before the next packet
    // arrives. The history ends at 160 and that packet starts at 240, which leaves packet 2
    // missing.
    ASSERT_EQ(slave.mode() & 0xFF, 1);
    // A later packet after the gap: the slave merges, and merging needs the master's lag.
    slave.in(rtp(kL16At8k, 3, 240, l16_payload(constant(80, 500))));
    // This entry point has no parameter for the block, so a slave has no way to receive the lag
    // through it.
    EXPECT_EQ(JitterBuf_RecOutNoDecode(slave.get(), out.data(), &n), -1);
    EXPECT_EQ(slave.error(), 1007);
}

// The hooks are passed as plain function pointers, so they report through these globals. They keep
// their values between cases, and each case has to set them again before its first call.
int vad_calls = 0;
int vad_answer = 0;
std::vector<int> vad_blocks;
int vad_init(void*) {
    return 0;
}
int vad_mode(void*, int32_t) {
    return 0;
}
int vad_detect(void*, int32_t, const int16_t*, int16_t length) {
    ++vad_calls;
    vad_blocks.push_back(length);
    return vad_answer;
}

TEST(frame_production, the_voice_activity_detector_judges_decoded_blocks_up_to_16k) {
    const struct {
        const char* name;
        int16_t payloadType;
        size_t samples;
        int answer;
        // The expected block lengths, in order. A decode of 400 samples is judged as 240 and then
        // 160, that is 30 ms and 20 ms at 8 kHz; an active answer ends the judging after the first
        // block.
        std::vector<int> blocks;
        int type;
    } cases[] = {
        {"passive 50 ms at 8 kHz", kL16At8k, 400, 0, {240, 160}, 4},
        {"active at once", kL16At8k, 400, 1, {240}, 0},
        {"above 16 kHz it is off", kL16At32k, 1280, 0, {}, 0},
    };
    int marker = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        instance jb;
        vad_calls = 0;
        vad_answer = c.answer;
        vad_blocks.clear();
        // The marker only provides an address to register; the hooks above ignore that argument.
        ASSERT_EQ(JitterBuf_SetVadInstance(jb.get(), &marker, &vad_init, &vad_mode, &vad_detect), 0);
        // Set before the packet goes in, because its payload holds just 160 samples while the case
        // needs 400 or 1280 from a single decode.
        jb.codec.forceSamples = int(c.samples);  // one decode of that many samples
        ASSERT_EQ(jb.in(rtp(c.payloadType, 0, 0, l16_payload(constant(160, 900)))), 0);
        ASSERT_EQ(jb.out(), 0);
        EXPECT_EQ(vad_blocks, c.blocks);
        int32_t type = -1;
        ASSERT_EQ(JitterBuf_GetSpeechOutputType(jb.get(), &type), 0);
        EXPECT_EQ(type, c.type);
    }
}

TEST(frame_production, calls_without_decoding_never_reach_the_decoder) {
    instance jb;
    for (uint16_t seq = 0; seq < 4; ++seq)
        ASSERT_EQ(jb.in(rtp(kL16At8k, seq, 80u * seq, l16_payload(constant(80, 1000)))), 0);
    std::vector<int16_t> out(480);
    // The four queued packets would cover these four calls, so concealment here comes from the
    // choice of entry point and not from an empty buffer.
    for (int i = 0; i < 4; ++i) {
        int16_t n = 0;
        ASSERT_EQ(JitterBuf_RecOutNoDecode(jb.get(), out.data(), &n), 0);
        EXPECT_EQ(n, 80);
        EXPECT_EQ(jb.mode() & 0x200, 0x200) << "marked as a call without decoding";
        int32_t type = -1;
        JitterBuf_GetSpeechOutputType(jb.get(), &type);
        EXPECT_EQ(type, 3);
    }
    EXPECT_EQ(jb.codec.calls, 0);
    EXPECT_EQ(std::count(out.begin(), out.begin() + 80, 1000), 0) << "concealment, not the payloads";
}

TEST(frame_production, a_changed_instance_is_refused) {
    instance jb;
    std::vector<int16_t> out(480);
    int16_t n = 0;
    // An intact instance holds its own address in this field, as the last line of the test
    // restores it; clearing it imitates an overwritten instance.
    jb.get()->signal.self = nullptr;
    EXPECT_EQ(JitterBuf_RecOut(jb.get(), out.data(), &n), -1);
    EXPECT_EQ(jb.error(), -1005);
    // Put back before jb goes out of scope, so that its destruction meets an intact instance.
    jb.get()->signal.self = jb.get();
}

}  // namespace
