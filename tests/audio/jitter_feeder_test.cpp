// Jitter-buffer mode of the playout feeder and the engine, against a recording stand-in of
// the jitter buffer: the set-up calls, the RTP packets the feeder builds with their arrival
// times, the playout clock from the jitter buffer's timestamp, and the 10 ms blocks resampled
// to the device, ending in silence when the jitter buffer gives less.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "audio/playout_feeder.h"
#include "audio/sarvo_playback.h"
#include "jitter_buf_recorder.h"
#include "recording_sink.h"

namespace jitter_feeder_test {

namespace jb = miravon::test::jb;
using miravon::test::played_block;
using miravon::test::recording_sink;

// The feeder takes its tick source as a plain function pointer, which can't carry state, so the
// time the tests set lives in this global.
uint32_t g_tick = 0;
uint32_t fake_tick() {
    return g_tick;
}

// The entry is zeroed first, so the fields not set here stay zero or null.
PlayoutDecoderEntry decoder(int32_t payloadType, int32_t rate, void* ctx = nullptr) {
    PlayoutDecoderEntry e{};
    e.payloadType = payloadType;
    e.sampleRate = rate;
    e.channels = 1;
    e.ctx = ctx;
    return e;
}

// The packet only points into the caller's vector, so the vector must outlive every use of the
// packet.
PlayoutPacket packet(int32_t payloadType, uint16_t sequence, int64_t time,
                     const std::vector<uint8_t>& payload) {
    PlayoutPacket p;
    p.payloadType = payloadType;
    p.sequence = sequence;
    p.timeMs = time;
    p.payload = payload.data();
    p.length = static_cast<uint32_t>(payload.size());
    return p;
}

// A feeder in jitter-buffer mode on a 48 kHz stereo device, with the recorder reset.
struct jb_feeder {
    // The reset comes before the feeder is made, so the journal holds this feeder's calls only,
    // its set-up calls included. The sink is declared ahead of the feeder and so outlives it,
    // which matters as the feeder is given its address.
    jb_feeder() {
        jb::reset();
        feeder = std::make_unique<PlayoutFeeder>(&fake_tick);
        feeder->SetSource(&sink);
        feeder->SetOutputRate(48000);
        feeder->SetOutputChannels(2);
        EXPECT_EQ(feeder->SetMode(PlayoutFeeder::kModeJitterBuffer), 0);
    }
    recording_sink sink;
    std::unique_ptr<PlayoutFeeder> feeder;
};

TEST(jitter_feeder, sets_up_its_jitter_buffer_at_construction) {
    jb::reset();
    PlayoutFeeder feeder;
    const auto& j = jb::journal();
    std::vector<std::string> names;
    for (const auto& c : j)
        names.push_back(c.name);
    // The names are asserted first because the checks below index the journal by position.
    ASSERT_EQ(names,
              (std::vector<std::string>{"AssignSize", "Assign", "GetRecommendedBufferSize", "AssignBuffer",
                                        "Init", "SetPlayoutMode", "SetExtraDelay", "SetBgnMode"}));
    // The Assign call, second in the journal, yields the instance, and each later call must work
    // on that same pointer.
    const void* instance = j[1].pointer;
    for (size_t i = 2; i < j.size(); ++i)
        EXPECT_EQ(j[i].pointer, instance) << j[i].name << " works on the assigned instance";
    // The ids 34 and 35 in this list are the ones under which SILK and Opus are registered later.
    EXPECT_EQ(j[2].args, (std::vector<int64_t>{1, 2, 6, 7, 8, 9, 32, 33, 34, 35, 36, 11, 4}));
    EXPECT_EQ(j[3].args, (std::vector<int64_t>{600, 412800, 1})) << "the recommended memory";
    EXPECT_EQ(j[4].args, (std::vector<int64_t>{8000, 0}));
    EXPECT_EQ(j[5].args, (std::vector<int64_t>{0, 600}));
    EXPECT_EQ(j[6].args, (std::vector<int64_t>{100}));
    EXPECT_EQ(j[7].args, (std::vector<int64_t>{2}));
}

TEST(jitter_feeder, wraps_each_payload_in_an_rtp_header_timed_by_the_decoder_rate) {
    jb_feeder f;
    int opus_state = 0;
    ASSERT_EQ(f.feeder->AddDecoder(decoder(113, 48000, &opus_state)), 0);
    const auto added = jb::calls("CodecDbAdd");
    ASSERT_EQ(added.size(), 1u);
    // The arguments are the codec id, the payload type and the sample rate. The decoder's ctx is
    // handed on unchanged as the codec state.
    EXPECT_EQ(added[0].args, (std::vector<int64_t>{35, 113, 48000}));
    EXPECT_EQ(added[0].pointer, &opus_state);

    const std::vector<uint8_t> payload = {0xAA, 0xBB, 0xCC};
    struct insert_case {
        const char* name;
        int32_t payload_type;
        int64_t time;
        uint32_t tick;
        std::vector<uint8_t> header;
        uint32_t arrival;
    };
    // The expected headers are 0x80 for RTP version 2, the payload type, the sequence number, a
    // big-endian timestamp and a zero SSRC. 1000 ms × 48 is 48000, or 0xBB80, and 1020 ms gives
    // 0xBF40. Keeping 26 bits of the tick lets the arrival time fit 32 bits after the
    // multiplication by 48: 0x3FFFFF0 × 48 is 3221224704. The last case uses type 112, for which
    // no decoder was added, so there is no rate to scale by.
    const insert_case cases[] = {
        {"48 kHz: timestamp 48 per ms, arrival on the tick's low 26 bits",
         113,
         1000,
         0xFFFFFFF0,
         {0x80, 113, 0x12, 0x34, 0x00, 0x00, 0xBB, 0x80, 0, 0, 0, 0},
         48u * 0x3FFFFF0u},
        {"after the tick wrapped",
         113,
         1020,
         0x00000010,
         {0x80, 113, 0x12, 0x34, 0x00, 0x00, 0xBF, 0x40, 0, 0, 0, 0},
         48u * 0x10u},
        {"no decoder: the time's own low bits, arrival 0",
         112,
         0x1122334455,
         0x20,
         {0x80, 112, 0x12, 0x34, 0x22, 0x33, 0x44, 0x55, 0, 0, 0, 0},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_tick = c.tick;
        // The journal grows over the cases, so each one is measured against the count before it.
        const size_t before = jb::calls("RecIn").size();
        ASSERT_EQ(f.feeder->InsertPacket(packet(c.payload_type, 0x1234, c.time, payload)), 0);
        const auto in = jb::calls("RecIn");
        ASSERT_EQ(in.size(), before + 1);
        std::vector<uint8_t> expected = c.header;
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(in.back().bytes, expected);
        // The length of 15 is the 12-byte header plus the 3 payload bytes.
        EXPECT_EQ(in.back().args, (std::vector<int64_t>{15, c.arrival}));
    }
}

TEST(jitter_feeder, refuses_packets_at_time_0_and_longer_than_the_rtp_area) {
    jb_feeder f;
    ASSERT_EQ(f.feeder->AddDecoder(decoder(113, 48000)), 0);
    struct refuse_case {
        int64_t time;
        size_t length;
        int result;
    };
    // With the 12-byte header, 2036 payload bytes make 2048 and just fit, while 2037 make one too
    // many. The last length would look like 100 if it were cut to 16 bits, so it proves the full
    // length is compared. The first case has a harmless length and fails on its time alone.
    const refuse_case cases[] = {{0, 10, -1}, {1000, 2036, 0}, {1000, 2037, -1}, {1000, 65536 + 100, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::vector<uint8_t> payload(c.length, 0x11);
        const size_t before = jb::calls("RecIn").size();
        EXPECT_EQ(f.feeder->InsertPacket(packet(113, 1, c.time, payload)), c.result);
        const auto in = jb::calls("RecIn");
        ASSERT_EQ(in.size(), before + (c.result == 0 ? 1 : 0));
        if (c.result == 0) {
            EXPECT_EQ(in.back().bytes.size(), 12 + c.length);
        }
    }
}

std::vector<int16_t> constant(size_t n, int16_t v) {
    return std::vector<int16_t>(n, v);
}

TEST(jitter_feeder, one_10_ms_block_of_the_jitter_buffer_fills_one_device_request) {
    jb_feeder f;
    ASSERT_EQ(f.feeder->AddDecoder(decoder(112, 32000)), 0);
    const std::vector<uint8_t> payload = {1, 2, 3};
    // The time of 5000 ms at 32 units per ms gives the timestamp 160000, which ties the RTP clock
    // to the caller's time for the clock check at the end.
    ASSERT_EQ(f.feeder->InsertPacket(packet(112, 7, 5000, payload)), 0);  // timestamp 160000
    jb::scripted().recout = constant(320, 1000);                          // 10 ms at 32 kHz
    jb::scripted().timestamp = 160000 + 640;                              // 20 ms later
    int pulls_at_fill = -1;
    // The callback notes how many times audio had been taken out when the source was pulled; a
    // count of 0 in the first request proves the order.
    f.sink.on_pull = [&] { pulls_at_fill = static_cast<int>(jb::calls("RecOut").size()); };

    ASSERT_EQ(f.feeder->RequestPlayoutData(480), 480);
    EXPECT_EQ(pulls_at_fill, 0) << "the source is pulled before audio is taken out";
    ASSERT_EQ(f.feeder->RequestPlayoutData(480), 480);
    EXPECT_EQ(f.sink.pulls(), 2);
    EXPECT_EQ(jb::calls("RecOut").size(), 2u);
    const auto blocks = f.sink.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].rate, 48000);
    EXPECT_EQ(blocks[1].channels, 2);
    EXPECT_EQ(blocks[1].bits, 16);
    // The 320 samples become 480 at 48 kHz, and two channels of two bytes each make 1920 bytes.
    ASSERT_EQ(blocks[1].data.size(), 1920u) << "320 samples at 32 kHz make 480 stereo frames";
    for (size_t i = 0; i < blocks[1].samples(); ++i)
        ASSERT_EQ(blocks[1].sample(i), 1000) << "both channels carry the signal, sample " << i;
    std::vector<uint8_t> device(1920);
    // The device gets 480 frames, byte for byte the block the sink was shown last.
    EXPECT_EQ(f.feeder->GetPlayoutData(device.data()), 480);
    EXPECT_EQ(device, blocks[1].data);

    int64_t clock = 0;
    ASSERT_EQ(f.feeder->GetPlayoutClock(&clock), 0);
    // The scripted timestamp lies 640 units past the inserted one, and 640 / 32 is 20 ms.
    EXPECT_EQ(clock, 5020) << "the inserted time plus 640 timestamps at 32 kHz";
}

TEST(jitter_feeder, staged_audio_serves_later_requests_without_a_fill) {
    jb_feeder f;
    f.feeder->SetOutputRate(96000);
    // One fill grows to 960 frames of 4 bytes. Each request below takes 480 frames, so two
    // requests use up one fill and the third needs a new one.
    jb::scripted().recout = constant(480, 300);         // 10 ms at 48 kHz: 3840 bytes at 96 kHz stereo
    ASSERT_EQ(f.feeder->RequestPlayoutData(480), 480);  // 5 ms: 1920 bytes
    int64_t clock = 0;
    ASSERT_EQ(f.feeder->GetPlayoutClock(&clock), 0);
    ASSERT_EQ(f.feeder->RequestPlayoutData(480), 480);
    EXPECT_EQ(jb::calls("RecOut").size(), 1u) << "the second half came from staging";
    EXPECT_EQ(f.sink.pulls(), 1);
    int64_t later = 0;
    ASSERT_EQ(f.feeder->GetPlayoutClock(&later), 0);
    // No new timestamp is read for staged audio, so the clock moves by the frames handed out: 480
    // at 96 kHz are 5 ms.
    EXPECT_EQ(later, clock + 5) << "a staged request advances the clock by its length";
    ASSERT_EQ(f.feeder->RequestPlayoutData(480), 480);
    EXPECT_EQ(jb::calls("RecOut").size(), 2u);
    EXPECT_EQ(f.sink.blocks()[1].data.size(), 1920u);
}

TEST(jitter_feeder, every_requested_channel_gets_the_first_sample_of_a_frame) {
    jb_feeder f;
    f.feeder->SetOutputChannels(6);
    std::vector<int16_t> ramp(480);
    // Each frame has a value of its own, up to 4790, so a shifted or swapped frame can't go
    // unnoticed. The input is already at the device's 48 kHz, which lets the samples be compared
    // exactly.
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<int16_t>(i * 10);
    jb::scripted().recout = ramp;
    ASSERT_EQ(f.feeder->RequestPlayoutData(480), 480);
    const played_block b = f.sink.blocks().at(0);
    EXPECT_EQ(b.channels, 2) << "at most two channels are made";
    // A frame takes 12 bytes, one 16-bit sample for each of the six requested channels.
    ASSERT_EQ(b.data.size(), 480u * 12);
    for (size_t frame = 0; frame < 480; ++frame)
        for (size_t c = 0; c < 6; ++c)
            ASSERT_EQ(b.sample(frame * 6 + c), ramp[frame]) << "frame " << frame << " channel " << c;
}

TEST(jitter_feeder, a_short_fill_ends_the_block_in_silence) {
    jb_feeder f;
    // At 96 kHz one fill stages 3840 bytes, all taken by a 20 ms request.
    f.feeder->SetOutputRate(96000);
    jb::scripted().recout = constant(480, 500);
    ASSERT_EQ(f.feeder->RequestPlayoutData(960), 960);
    f.feeder->SetOutputRate(48000);
    // A failing jitter buffer does not fail the request; the feeder still returns the full 480
    // frames, filled with zeros.
    jb::scripted().recout_result = -1;
    ASSERT_EQ(f.feeder->RequestPlayoutData(480), 480);
    jb::scripted().recout_result = 0;
    jb::scripted().recout = constant(480, 700);
    // The 960 frames need 3840 bytes and the fill yields 1920, so the first 960 interleaved
    // samples are 700 and the other 960 must be zero.
    ASSERT_EQ(f.feeder->RequestPlayoutData(960), 960);  // 20 ms asked, 10 ms given
    const auto blocks = f.sink.blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].sample(1000), 500);
    EXPECT_EQ(blocks[1].data, std::vector<uint8_t>(1920, 0))
        << "nothing from the jitter buffer: silence, not the previous block";
    ASSERT_EQ(blocks[2].data.size(), 3840u);
    for (size_t i = 0; i < blocks[2].samples(); ++i)
        ASSERT_EQ(blocks[2].sample(i), i < 960 ? 700 : 0)
            << "the fill's 10 ms, then silence, not the stale staging bytes behind it: sample " << i;
}

TEST(jitter_feeder, decoders_are_kept_once_and_given_to_the_jitter_buffer) {
    jb_feeder f;
    const PlayoutDecoderEntry opus = decoder(113, 48000);
    ASSERT_EQ(f.feeder->AddDecoder(opus), 0);
    EXPECT_EQ(f.feeder->AddDecoder(opus), -1) << "the same payload type, rate and channels";
    // The second registration reaches the jitter buffer even though the feeder's own table refuses
    // it.
    EXPECT_EQ(jb::calls("CodecDbAdd").size(), 2u) << "the jitter buffer judges the duplicate itself";
    // These five join Opus to fill the table of six, so the next new decoder is refused although
    // it is no duplicate.
    for (int pt = 0; pt < 5; ++pt)
        ASSERT_EQ(f.feeder->AddDecoder(decoder(pt, 8000)), 0);
    EXPECT_EQ(f.feeder->AddDecoder(decoder(9, 8000)), -1) << "six at most";
    int32_t rate = 0, channels = 0;
    ASSERT_EQ(f.feeder->GetPayloadFormat(113, &rate, &channels), 0);
    EXPECT_EQ(rate, 48000);
    ASSERT_EQ(f.feeder->RemoveDecoder(opus), 0);
    // Removal names the codec by its id 35, not by its payload type 113.
    EXPECT_EQ(jb::calls("CodecDbRemove").back().args, std::vector<int64_t>{35});
    // Once removed, the decoder is unknown to both a second removal and the format lookup.
    EXPECT_EQ(f.feeder->RemoveDecoder(opus), -1);
    EXPECT_EQ(f.feeder->GetPayloadFormat(113, &rate, &channels), -1);
}

// --- the engine in jitter-buffer mode ---------------------------------------------------------

TEST(jitter_engine, switching_to_jitter_buffer_mode_registers_the_built_in_decoders_once) {
    jb::reset();
    CSarvoPlayback engine;
    EXPECT_EQ(engine.SetMode(1), 0);
    const auto added = jb::calls("CodecDbAdd");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].args, (std::vector<int64_t>{34, 112, 32000})) << "SILK";
    EXPECT_EQ(added[1].args, (std::vector<int64_t>{35, 113, 48000})) << "Opus";
    EXPECT_NE(added[1].pointer, nullptr) << "with the engine's mono Opus decoder";
    // Asking for the current mode returns -1 and leaves the registered codecs alone.
    EXPECT_EQ(engine.SetMode(1), -1);
    EXPECT_EQ(jb::calls("CodecDbAdd").size(), 2u) << "nothing registered again";
}

TEST(jitter_engine, insert_maps_payload_types_and_checks_the_whole_length) {
    jb::reset();
    recording_sink sink;
    CSarvoPlayback engine;
    ASSERT_EQ(engine.Init(&sink, true, true), 0);
    ASSERT_EQ(engine.SetMode(1), 0);
    struct insert_case {
        int32_t payload_type;
        int32_t length;
        int32_t result;
        int stored_type;  // byte 1 of the RTP packet; -1: nothing reaches the jitter buffer
    };
    // Types 110 and 111 are stored as 112 and type 114 as 113, while 96 passes through unmapped.
    // An empty payload is refused, and the oversized lengths are chosen so that a cut to 16 bits
    // would make them look acceptable: 70000 would become 4464.
    const insert_case cases[] = {
        {110, 10, 0, 112},          {111, 10, 0, 112},    {114, 10, 0, 113},
        {113, 10, 0, 113},          {96, 10, 0, 96},      {113, 0, -1, -1},
        {113, 80701, -1, -1},       {113, 70000, -1, -1},  // too long for the RTP area, not cut to 4,464
        {113, 65536 + 100, -1, -1},                        // not cut to 100
        {113, 2036, 0, 113},
    };
    // The buffer is as long as the longest case, so every length passed in is backed by readable
    // bytes.
    const std::vector<uint8_t> payload(80701, 0x5A);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.payload_type) + ", " + std::to_string(c.length) + " bytes");
        const size_t before = jb::calls("RecIn").size();
        EXPECT_EQ(engine.InsertPacketAt(9, 1000, c.payload_type, payload.data(), c.length, 0), c.result);
        const auto in = jb::calls("RecIn");
        if (c.stored_type < 0) {
            EXPECT_EQ(in.size(), before);
            continue;
        }
        ASSERT_EQ(in.size(), before + 1);
        // Byte 1 of the RTP header holds the marker bit and the payload type; the marker is clear
        // here, so the byte equals the type.
        EXPECT_EQ(in.back().bytes[1], c.stored_type);
        EXPECT_EQ(in.back().bytes.size(), 12u + static_cast<size_t>(c.length));
    }
    EXPECT_EQ(engine.InsertPacket(9, 1000, 113, nullptr, 10, 0), -1);
    EXPECT_EQ(engine.InsertPacket(9, -1, 113, payload.data(), 10, 0), 0) << "a negative time is widened";
    const std::vector<uint8_t> rtp = jb::calls("RecIn").back().bytes;
    const std::vector<uint8_t> timestamp(rtp.begin() + 4, rtp.begin() + 8);
    // The sum is unsigned: 48000 × (2^64 − 1) wraps to 2^64 − 48000, a division by 1000 gives
    // 18446744073709503, and its low 32 bits are 0x4BC6A7BF. Signed arithmetic would give −48, or
    // 0xFFFFFFD0, instead.
    EXPECT_EQ(timestamp, (std::vector<uint8_t>{0x4B, 0xC6, 0xA7, 0xBF}))
        << "48000 × time / 1000 over the 64-bit time −1, not over 0xFFFFFFFF";
}

}  // namespace
