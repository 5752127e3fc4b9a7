// The packet path, fed like the AirPlay session feeds it: silence until the buffer reaches
// its target, then decoded, layout-converted and resampled 10 ms blocks; the target rising
// with underruns and falling when the buffer stays full; silent frames shortened while the
// buffer runs ahead; what it refuses and drops; and, on the paced dummy device, continuous
// 48 kHz stereo whose loudness the engine reports.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "airplay_queue.h"
#include "audio/audio_device_dummy.h"
#include "audio/playout_feeder.h"
#include "audio/sarvo_playback.h"
#include "fake_clock.h"

namespace packet_path_test {

using miravon::test::airplay_decoder;
using miravon::test::airplay_queue;
using miravon::test::fake_clock;
using miravon::test::queue_item;

constexpr int kLoud = 20000;

PlayoutPacket packet_of(const queue_item& item) {
    PlayoutPacket p;
    p.payloadType = item.payload_type;
    p.sequence = item.sequence;
    p.timeMs = item.time;
    p.payload = item.payload.data();
    p.length = static_cast<uint32_t>(item.payload.size());
    return p;
}

// A feeder with the dummy device's format (48 kHz stereo) and the AirPlay session's set-up:
// its decoder, buffering limits of 0 and 1000 ms, and its queue as the source. The test
// makes the device's requests itself.
struct airplay_feeder {
    airplay_feeder() : source([this](const queue_item& i) { return feeder.InsertPacket(packet_of(i)); }) {
        AudioDeviceDummy device(0);
        device.AttachDeviceBuffer(&feeder);
        feeder.SetSource(&source);
        EXPECT_EQ(feeder.AddDecoder(airplay_decoder()), 0);
        feeder.SetBufferingLimits(0, 1000);
    }
    // One 10 ms request → its block.
    std::vector<int16_t> request(int frames = 480) {
        EXPECT_EQ(feeder.RequestPlayoutData(frames), frames);
        std::vector<int16_t> block(size_t(frames) * 2);
        EXPECT_EQ(feeder.GetPlayoutData(block.data()), frames);
        return block;
    }
    PlayoutFeeder::PacketPathState state() { return feeder.GetPacketPathState(); }

    PlayoutFeeder feeder;
    airplay_queue source;
};

bool silent(const std::vector<int16_t>& block) {
    for (int16_t v : block)
        if (v != 0) return false;
    return true;
}

TEST(packet_path, plays_once_three_packets_are_held_from_the_second_item_on) {
    airplay_feeder f;
    f.source.queue_sine(kLoud);
    f.source.queue_sine(kLoud);
    int64_t clock = 0;
    EXPECT_TRUE(silent(f.request()));
    auto s = f.state();
    EXPECT_TRUE(s.buffering);
    EXPECT_EQ(s.packetsHeld, 2);
    EXPECT_EQ(s.decodedFrames, 0u);
    EXPECT_EQ(f.feeder.GetPlayoutClock(&clock), -1) << "no clock while buffering";
    EXPECT_EQ(s.slots, 750) << "payload type 10";
    EXPECT_EQ(s.memoryBytes, 1024500u);

    f.source.queue_sine(kLoud);
    const std::vector<int16_t> block = f.request();
    s = f.state();
    EXPECT_FALSE(s.buffering);
    EXPECT_EQ(s.decodedFrames, 2u) << "the first item fills no 10 ms chunk, the second one";
    EXPECT_EQ(s.leftoverSamples, 526) << "704 + 704 - 882";
    EXPECT_EQ(s.packetsHeld, 1);
    EXPECT_EQ(s.targetLevel, 3);
    EXPECT_EQ(s.maxLevel, 132) << "1000 ms over frames of 15 ms (all channels counted), × 2 channels";
    EXPECT_FALSE(silent(block));
    EXPECT_EQ(block[0], block[1]) << "both channels carry the sine";
    ASSERT_EQ(f.feeder.GetPlayoutClock(&clock), 0);
    EXPECT_EQ(clock, 5007) << "the time of the packet last picked";

    SCOPED_TRACE("a reset starts over");
    ASSERT_EQ(f.feeder.ResetBuffering(), 0);
    s = f.state();
    EXPECT_TRUE(s.buffering);
    EXPECT_EQ(s.packetsHeld, 0);
    EXPECT_EQ(s.leftoverSamples, 0);
    EXPECT_EQ(s.targetLevel, 3);
}

TEST(packet_path, underruns_raise_the_target_up_to_the_maximum_level) {
    airplay_feeder f;
    f.feeder.SetBufferingLimits(0, 100);  // maximum level 100 / 15 × 2 = 12
    std::vector<int> targets;
    int underruns = 0;
    for (int request = 0; request < 2000 && targets.size() < 14; ++request) {
        const auto before = f.state();
        // A new burst of exactly the target level whenever the path waits for one.
        if (before.buffering && before.packetsHeld == 0)
            for (int i = 0; i < before.targetLevel; ++i)
                f.source.queue_sine(kLoud);
        const bool underrun = !before.buffering && before.packetsHeld == 0 && f.source.queued() == 0;
        f.request();
        const auto after = f.state();
        if (underrun) {
            ++underruns;
            EXPECT_TRUE(after.buffering);
            EXPECT_EQ(after.targetLevel, std::min(before.targetLevel + 1, 12)) << "request " << request;
            targets.push_back(after.targetLevel);
        } else if (before.decodedFrames > 0) {
            EXPECT_EQ(after.targetLevel, before.targetLevel) << "request " << request;
        }
    }
    EXPECT_EQ(targets, (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11, 12, 12, 12, 12, 12, 12}));
}

TEST(packet_path, a_buffer_full_for_500_requests_lowers_the_target_to_2) {
    airplay_feeder f;
    f.source.generate(kLoud, UINT64_MAX);  // the queue never runs dry
    std::vector<int> targets;
    for (int request = 1; request <= 600; ++request) {
        f.request();
        targets.push_back(f.state().targetLevel);
    }
    EXPECT_EQ(targets[498], 3) << "request 499";
    EXPECT_EQ(targets[499], 2) << "request 500";
    EXPECT_EQ(targets[599], 2) << "never below 2";
    EXPECT_GE(f.state().packetsHeld, 130) << "held near the maximum level, where the queue is refused";
}

TEST(packet_path, a_silent_frame_plays_at_half_length_while_the_buffer_runs_ahead) {
    struct half_case {
        const char* name;
        int amplitude;
        bool meter_read;  // three frames played first, so the decoded-level meter has read
        int leftover;     // after the request that takes two of five queued frames
        int held;
    };
    const half_case cases[] = {
        {"loud: 348 + 704 - 882", kLoud, true, 170, 4},
        {"silent: 348 + 352, no chunk yet; + 704 - 882", 0, true, 522, 3},
        // Before its first reading the meter says 0 whatever the frames hold.
        {"loud, meter not read yet: 704 + 704 - 882", kLoud, false, 526, 3},
        {"silent, meter not read yet: 352 + 704 - 882", 0, false, 174, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        airplay_feeder f;
        if (c.meter_read) {
            // Three frames set the meter (its third block) and leave 348 samples.
            for (int i = 0; i < 3; ++i)
                f.source.queue_sine(c.amplitude);
            f.request();
            f.request();
            ASSERT_EQ(f.state().leftoverSamples, 348);
            ASSERT_EQ(f.state().packetsHeld, 0);
        }
        for (int i = 0; i < 5; ++i)
            f.source.queue_sine(c.amplitude);
        f.request();
        EXPECT_EQ(f.state().leftoverSamples, c.leftover);
        EXPECT_EQ(f.state().packetsHeld, c.held);
    }
}

TEST(packet_path, refuses_repeats_oversized_payloads_and_a_full_buffer) {
    airplay_feeder f;
    const std::vector<uint8_t> frame(1408, 1);
    struct insert_case {
        uint16_t sequence;
        size_t bytes;
        int result;
    };
    const insert_case cases[] = {
        {17, 1408, 0}, {17, 1408, -3}, {18, 7681, -1}, {19, 7680, 0}, {18, 1408, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sequence) + ", " + std::to_string(c.bytes) + " bytes");
        const std::vector<uint8_t> payload(c.bytes, 2);
        EXPECT_EQ(f.feeder.InsertPacket(packet_of({c.sequence, 1000, 10, payload})), c.result);
    }
    for (uint16_t s = 100; s < 297; ++s)
        ASSERT_EQ(f.feeder.InsertPacket(packet_of({s, 1000, 10, frame})), 0) << s;
    EXPECT_EQ(f.state().packetsHeld, 200);
    EXPECT_EQ(f.feeder.InsertPacket(packet_of({400, 1000, 10, frame})), -4) << "at the maximum level";
}

TEST(packet_path, a_packet_nothing_can_decode_is_dropped_with_silence) {
    struct drop_case {
        const char* name;
        int32_t payload_type;
        int32_t channels;  // of the decoder entry
    };
    const drop_case cases[] = {
        {"no decoder for the payload type", 96, 2},
        {"a decoder of 0 channels", 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        airplay_feeder f;
        ASSERT_EQ(f.feeder.SetPayloadFormat(10, 44100, c.channels), 0);
        for (int i = 0; i < 3; ++i)
            f.source.queue_sine(kLoud, c.payload_type);
        EXPECT_TRUE(silent(f.request()));
        EXPECT_EQ(f.state().packetsHeld, 2) << "one packet dropped per request";
        EXPECT_TRUE(silent(f.request()));
        EXPECT_EQ(f.state().packetsHeld, 1);
        EXPECT_EQ(f.state().decodedFrames, 0u);
    }
}

// Decodes a first packet into 960 samples and every later one into 61,440, counting up
// whatever the packets hold.
struct counting_decoder {
    int16_t next = 0;
    int calls = 0;
    static int decode(void* ctx, const uint8_t*, int, int16_t* out, int capacity) {
        auto& d = *static_cast<counting_decoder*>(ctx);
        const int samples = d.calls++ == 0 ? 960 : capacity;
        for (int i = 0; i < samples; ++i)
            out[i] = d.next++;
        return samples;
    }
};

TEST(packet_path, a_huge_decode_is_cut_to_what_the_staging_and_conversion_areas_hold) {
    airplay_feeder f;
    counting_decoder counter;
    PlayoutDecoderEntry mono{};
    mono.directDecode = &counting_decoder::decode;
    mono.ctx = &counter;
    mono.sampleRate = 48000;  // copied, not resampled
    mono.channels = 1;
    mono.payloadType = 11;
    ASSERT_EQ(f.feeder.AddDecoder(mono), 0);
    f.feeder.SetBufferingLimits(0, 19999);  // levels of such long frames stay above 0
    const std::vector<uint8_t> payload(4, 0);
    for (uint16_t s = 1; s <= 3; ++s)
        ASSERT_EQ(f.feeder.InsertPacket(packet_of({s, 1000, 11, payload})), 0);

    // A 100 ms request: 960 frames from the first packet, then the second one doubled to
    // stereo (122,880 samples) into the 74,880 the staging area has left.
    const int frames = 4800;
    std::vector<int16_t> block = f.request(frames);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 0);
    EXPECT_EQ(block[2 * frames - 1], frames - 1);
    EXPECT_EQ(f.state().leftoverSamples, 122880 - (76800 - 1920));
    // Staging serves the next seven requests; the one after them decodes the third packet
    // behind the leftover.
    int16_t expected = frames;
    for (int r = 1; r < 9; ++r) {
        block = f.request(frames);
        ASSERT_EQ(block[0], expected) << "request " << r;
        ASSERT_EQ(block[2 * frames - 1], int16_t(expected + frames - 1)) << "request " << r;
        expected = int16_t(expected + frames);
    }
    EXPECT_EQ(counter.calls, 3);
    EXPECT_EQ(f.state().leftoverSamples, 122880 - 76800) << "only what fitted behind the leftover";
}

// --- the engine on the paced dummy device -----------------------------------------------------

std::unique_ptr<AudioDeviceGeneric> dummy_on_fake_clock(bool dummy) {
    if (!dummy) return nullptr;
    return std::make_unique<AudioDeviceDummy>(0, &fake_clock::counter, fake_clock::kFrequency);
}

// Least squares of a 1 kHz sine at 48 kHz over x → signal-to-residual ratio in dB.
double sine_snr_db(const std::vector<double>& x) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * std::numbers::pi * 1000 * double(i) / 48000;
        ss += std::sin(w) * std::sin(w);
        sc += std::sin(w) * std::cos(w);
        cc += std::cos(w) * std::cos(w);
        xs += x[i] * std::sin(w);
        xc += x[i] * std::cos(w);
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double signal = 0, residual = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * std::numbers::pi * 1000 * double(i) / 48000;
        const double fit = a * std::sin(w) + b * std::cos(w);
        signal += fit * fit;
        residual += (x[i] - fit) * (x[i] - fit);
    }
    return 10 * std::log10(signal / residual);
}

TEST(packet_path, airplay_shaped_audio_plays_continuously_on_the_dummy_device) {
    fake_clock::set(0);
    CSarvoPlayback engine(&dummy_on_fake_clock);
    airplay_queue source([&](const queue_item& i) {
        return engine.InsertPacketAt(i.sequence, i.time, i.payload_type, i.payload.data(),
                                     static_cast<int32_t>(i.payload.size()), 0);
    });
    ASSERT_EQ(engine.Init(&source, true, true), 0);
    const PlayoutDecoderEntry decoder = airplay_decoder();
    ASSERT_EQ(engine.AddDecoder(&decoder), 0);
    ASSERT_EQ(engine.SetBufferingLimits(0, 1000), 0);
    ASSERT_EQ(engine.StartPlayout(), 0);
    ASSERT_TRUE(fake_clock::wait_reads(2));
    int64_t ms = 0;
    // Plays `blocks` blocks, then waits for the play thread's next clock reading: the tick
    // that played them has then ended (its block callback and level reading included), so the
    // test may change the source and read the level without racing it.
    auto play = [&](size_t blocks) {
        const size_t goal = source.played.block_count() + blocks;
        fake_clock::set(ms += 10 * int64_t(blocks));
        EXPECT_TRUE(source.played.wait_blocks(goal));
        EXPECT_TRUE(fake_clock::wait_reads(1));
    };

    source.queue_sine(kLoud);
    source.queue_sine(kLoud);
    play(1);
    int64_t time = 0;
    EXPECT_EQ(engine.GetPlayoutTime(&time), -2) << "buffering";
    uint32_t level = 7;
    EXPECT_EQ(engine.GetOutputLevel(&level), 0);
    EXPECT_EQ(level, 0u);

    // From now on the queue is kept a few items ahead of the device, as a sender would.
    source.generate(kLoud, 3);
    source.on_block = [&] { source.generate(kLoud, 5 + source.played.block_count() * 441 / 352); };
    play(200);
    const auto blocks = source.played.blocks();
    ASSERT_EQ(blocks.size(), 201u);
    EXPECT_EQ(blocks[0].data, std::vector<uint8_t>(1920, 0)) << "two packets held: silence";
    std::vector<double> left, right;
    for (size_t b = 1; b < blocks.size(); ++b) {
        ASSERT_EQ(blocks[b].rate, 48000);
        ASSERT_EQ(blocks[b].channels, 2);
        ASSERT_EQ(blocks[b].data.size(), 1920u);
        // The first block after the start rises out of the silence the filter began on.
        for (size_t i = b == 1 ? 480 : 0; i < 960; i += 2) {
            left.push_back(blocks[b].sample(i));
            right.push_back(blocks[b].sample(i + 1));
        }
    }
    EXPECT_GE(sine_snr_db(left), 60.0) << "one unbroken 1 kHz sine";
    EXPECT_GE(sine_snr_db(right), 60.0);
    EXPECT_EQ(engine.GetPlayoutTime(&time), 0);
    EXPECT_GT(time, 5000);
    EXPECT_EQ(engine.GetOutputLevel(&level), 0);
    EXPECT_EQ(level, 8u) << "a peak of 20,000";

    source.on_block = [&] { source.generate(0, 5 + source.played.block_count() * 441 / 352); };
    play(50);
    EXPECT_EQ(engine.GetOutputLevel(&level), 0);
    EXPECT_EQ(level, 0u) << "silence played";
    EXPECT_EQ(engine.Terminate(), 0);
}

}  // namespace
