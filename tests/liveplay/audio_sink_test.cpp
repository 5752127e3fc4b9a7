// The audio sink between the direct-play engine and the audio playback engine: how it sets
// the engine up, what one pull hands over and how the engine's answers are taken, the decode
// callbacks, the bounded queue, the audio clock for the video sink, and the decoded audio for
// the application's receiver. A recording engine shows the calls; the real engine on its
// paced silent device plays a whole stream through the media session's engine.
#include "liveplay/audio_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <vector>

#include "audio_media.h"
#include "liveplay/directplay.h"
#include "playback_engine_double.h"
#include "video_framework_double.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace audio_sink_test {

using namespace miravon::test;
using ns_liveplay::audio_direct_sink_t;
using ns_liveplay::decoder_base_t;
namespace media = liveplay_media;

// The application's receiver of decoded audio: keeps every item it is handed, on whichever
// thread, and lets the test wait for a condition on them.
class pcm_receiver_double final : public liveplay_data_it {
public:
    // Holds its own copy of the bytes, so a test can look at them after the call that delivered
    // them has returned.
    struct item {
        int32_t rate, channels, bits, length;
        std::vector<uint8_t> bytes;
    };

    // Runs on the thread that delivers the audio, while the test waits or reads on another; the
    // lock covers the list for both.
    int32_t audio_item(const liveplay_audio_item& in) override {
        std::lock_guard hold(lock_);
        // With null data or a length of 0 or less the range is empty, but the length is still
        // recorded as it came.
        items_.push_back({in.rate, in.channels, in.bits, in.length,
                          std::vector<uint8_t>(in.data, in.data + (in.data && in.length > 0 ? in.length : 0))});
        changed_.notify_all();
        return result;
    }
    // Waits up to 10 s for `done` over the items so far; true when it held.
    template <class Done>
    bool wait_for(Done done) {
        std::unique_lock hold(lock_);
        // The condition is checked before the first wait, so items that arrived earlier count. It
        // runs with the lock held: calling items() inside it would deadlock.
        return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return done(items_); });
    }
    std::vector<item> items() {
        // Returns a copy made under the lock, so the caller can walk through it while more items
        // arrive.
        std::lock_guard hold(lock_);
        return items_;
    }

    // The answer given for each item; a test sets it to see whether the sink passes it on.
    int32_t result = 0;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<item> items_;
};

// Builds the form in which the sink hands a packet to the engine: 8 header bytes, the first the
// media type and the rest zero, then the payload. {5, 6} becomes 10 bytes.
std::vector<uint8_t> header_and(int32_t media_type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes(8 + payload.size());
    bytes[0] = static_cast<uint8_t>(media_type);
    std::copy(payload.begin(), payload.end(), bytes.begin() + 8);
    return bytes;
}

class audio_sink : public ::testing::Test {
protected:
    // The engine handed out is a member of the fixture, so destroying it is only counted; deleting
    // it would be wrong. Repeated creation gives the same object, and its call list covers both
    // lives.
    audio_direct_sink_t::engine_factory factory() {
        return {[this] { return &engine; }, [this](ISimpleSarvoPlayback*) { ++destroyed; }};
    }
    // Queues a copy of `payload` as an item of the media type with its sequence and time.
    int32_t push(const std::vector<uint8_t>& payload, int64_t sequence, int64_t time, bool first_of_decoder = false,
                 int32_t media_type = media::pcm) {
        sink_packet packet(payload, media_type);
        // The packet's fields are reused: pos carries the sequence, pts the time, and the key flag
        // marks the first packet of a new decoder.
        packet.packet()->pos = sequence;
        packet.packet()->pts = time;
        packet.packet()->flags = first_of_decoder ? AV_PKT_FLAG_KEY : 0;
        return sink.push(packet.get());
    }
    // Brings the sink to the state where it can pull, then forgets the set-up calls so that a test
    // sees just its own.
    void configure() {
        ASSERT_EQ(sink.create_engine(), 0);
        ASSERT_EQ(sink.configure_engine(2, 44100), 0);
        engine.calls.clear();
    }

    // What the sink reaches lives longer than the sink.
    playback_engine_double engine;
    pcm_receiver_double receiver;
    int destroyed = 0;
    // Members are destroyed in reverse order, so the sink has to stay the last one declared; its
    // initialiser also needs the members above it.
    audio_direct_sink_t sink{&receiver, factory()};
};

TEST_F(audio_sink, sets_the_engine_up_once_for_payload_type_10_and_plays_silently_for_a_receiver) {
    // The engine has to be created before it is configured; the order the other way round is
    // refused with -28.
    EXPECT_EQ(sink.configure_engine(2, 44100), -28) << "no engine yet";
    ASSERT_EQ(sink.create_engine(), 0);
    EXPECT_EQ(sink.configure_engine(2, 44100), 0);
    // Order matters in this list: the decoder and payload format are registered before playout
    // starts. With a receiver the device is the silent one, dummy=1.
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"Init dummy=1 adaptive=1", "SetBufferingLimits 0 1000",
                                                       "AddDecoder 10 44100 2", "SetPayloadFormat 10 44100 2",
                                                       "StartPlayout"}));
    EXPECT_EQ(engine.source, static_cast<IDataSink*>(&sink));
    // The callbacks are plain functions, so the context pointer is how they find their sink.
    EXPECT_EQ(engine.decoder.ctx, &sink);
    EXPECT_NE(engine.decoder.directDecode, nullptr);
    EXPECT_NE(engine.decoder.decode, nullptr);
    engine.calls.clear();
    // The different rate is ignored, not applied: a configured engine answers 0 without a single
    // call.
    EXPECT_EQ(sink.configure_engine(2, 48000), 0);
    EXPECT_TRUE(engine.calls.empty()) << "configured already";

    // A new engine replaces the old one, which is stopped and destroyed first.
    EXPECT_EQ(sink.create_engine(), 0);
    // Both calls belong to the old engine. The new one gets none until it is configured, which is
    // why the sink no longer counts as configured.
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"StopPlayout", "Terminate"}));
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(sink.engine_configured());
}

TEST(audio_sink_engine, plays_to_the_device_without_a_receiver_and_maps_a_failed_start) {
    playback_engine_double engine;
    // A refused start has to come back as an error: -431 - (-1) = -430.
    engine.start_result = -1;
    audio_direct_sink_t sink(nullptr, {[&] { return &engine; }, [](ISimpleSarvoPlayback*) {}});
    ASSERT_EQ(sink.create_engine(), 0);
    EXPECT_EQ(sink.configure_engine(1, 48000), -430) << "-431 minus the engine's -1";
    // Without a receiver the sound has to be heard, so the real device is chosen.
    EXPECT_EQ(engine.calls.front(), "Init dummy=0 adaptive=1");
    EXPECT_EQ(sink.OnPlayoutData(48000, 2, 16, "ab", 2), -28) << "no receiver";

    // A factory that gives no engine is reported by create_engine itself.
    audio_direct_sink_t no_engine(nullptr, {[] { return nullptr; }, [](ISimpleSarvoPlayback*) {}});
    EXPECT_EQ(no_engine.create_engine(), -5);
}

TEST_F(audio_sink, each_pull_hands_the_oldest_packet_over_with_its_header_sequence_and_time) {
    configure();
    const std::vector<uint8_t> a = {1, 2, 3, 4}, b = {5, 6}, c = {7, 8, 9, 10, 11, 12};
    // Three reasons for an empty hand: no decoder and nothing ever queued both give -28, while a
    // queue that has run empty gives -26 at the end of this test.
    EXPECT_EQ(sink.Pull(), -28) << "no decoder yet";
    sink.set_decoder(std::make_shared<decoder_base_t>());
    EXPECT_EQ(sink.Pull(), -28) << "nothing was ever queued";
    ASSERT_EQ(push(a, 100, 40), 0);
    ASSERT_EQ(push(b, 101, 48), 0);
    // Both values need more than 32 bits. The low halves, 0x66 and 0x38, are what the engine must
    // get.
    ASSERT_EQ(push(c, 0x1'0000'0066, 0x1'0000'0038), 0);
    EXPECT_EQ(sink.queued(), 3u);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sink.Pull(), 0);
    ASSERT_EQ(engine.packets.size(), 3u);
    EXPECT_EQ(engine.packets[0].sequence, 100u);
    EXPECT_EQ(engine.packets[0].time, 40);
    // The payload type under which the sink registered its decoder; the engine uses it to find the
    // callbacks.
    EXPECT_EQ(engine.packets[0].payload_type, 10);
    EXPECT_EQ(engine.packets[0].bytes, header_and(media::pcm, a));
    EXPECT_EQ(engine.packets[1].bytes, header_and(media::pcm, b));
    EXPECT_EQ(engine.packets[2].sequence, 0x66u) << "cut to 32 bits";
    EXPECT_EQ(engine.packets[2].time, 0x38);
    // The queue is empty by now, but the sink counts as drained only after a pull has found
    // nothing.
    EXPECT_FALSE(sink.is_drained());
    EXPECT_EQ(sink.Pull(), -26);
    EXPECT_TRUE(sink.is_drained());
    EXPECT_EQ(sink.queued(), 0u);
}

TEST_F(audio_sink, the_first_packet_of_a_new_decoder_resets_the_engine_before_it_goes_in) {
    configure();
    sink.set_decoder(std::make_shared<decoder_base_t>());
    // The last argument sets the key flag on this packet alone.
    ASSERT_EQ(push({1, 2}, 7, 10, true), 0);
    ASSERT_EQ(push({3, 4}, 8, 20), 0);
    EXPECT_EQ(sink.Pull(), 0);
    EXPECT_EQ(sink.Pull(), 0);
    // The reset has to come before the insertion, or it would throw away the new decoder's first
    // packet. Packet 8 has no flag and causes no reset.
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"ResetBuffering 0", "Insert 7", "Insert 8"}));
}

TEST_F(audio_sink, a_duplicate_the_engine_drops_makes_way_for_the_next_packet_and_a_refusal_is_mapped) {
    configure();
    sink.set_decoder(std::make_shared<decoder_base_t>());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(push({uint8_t(i)}, 20 + i, 0), 0);
    // One answer for each insertion: the first pull uses up -3 for packet 20 and 0 for packet 21,
    // the second gets -4 for packet 22.
    engine.insert_results = {-3, 0, -4};
    EXPECT_EQ(sink.Pull(), 0) << "the duplicate was skipped";
    ASSERT_EQ(engine.packets.size(), 1u);
    EXPECT_EQ(engine.packets[0].sequence, 21u);
    // -431 - (-4) = -427. Unlike the duplicate's -3, this answer ends the pull with an error.
    EXPECT_EQ(sink.Pull(), -427) << "-431 minus the engine's -4";
    // A refused packet is not put back, so one that the engine will not take cannot block those
    // behind it.
    EXPECT_EQ(sink.queued(), 0u) << "the refused packet is gone";
    EXPECT_EQ(sink.Pull(), -26);
}

TEST_F(audio_sink, every_pull_and_an_empty_one_too_reports_the_audio_clock_to_the_video_sink) {
    framework_double framework;
    ns_liveplay::video_sink_t video;
    liveplay_observer_list observers;
    observers.count = 1;
    observers.observers[0] = node(0);
    ASSERT_EQ(video.open(observers), 0);
    configure();
    sink.set_decoder(std::make_shared<decoder_base_t>());
    // From here on the sink passes the engine's playout time on to the video sink after a pull.
    sink.set_clock_follower(&video);

    EXPECT_EQ(sink.Pull(), -28) << "no queue yet: nothing reported";
    EXPECT_EQ(framework.source()->audio_clock, 0u);
    ASSERT_EQ(push({1, 2}, 1, 1), 0);
    engine.playout_time = 0;
    EXPECT_EQ(sink.Pull(), 0);
    EXPECT_EQ(framework.source()->audio_clock, 0u) << "no playout time yet";
    engine.playout_time = 1234;
    // The pull finds no packet and says so, yet the clock moves on to 1234: video must keep its
    // time while audio runs short.
    EXPECT_EQ(sink.Pull(), -26);
    EXPECT_EQ(framework.source()->audio_clock, 1234u);
    ASSERT_EQ(push({3, 4}, 2, 2), 0);
    engine.playout_time = 1250;
    EXPECT_EQ(sink.Pull(), 0);
    EXPECT_EQ(framework.source()->audio_clock, 1250u);
    // The video sink is a local and dies before the fixture's sink, which would otherwise keep a
    // pointer to it.
    sink.set_clock_follower(nullptr);
}

TEST_F(audio_sink, the_decode_callbacks_decode_with_the_current_decoder_into_the_engines_buffer) {
    configure();
    const std::vector<int16_t> tone = stereo_sine(352, 1000, 9000);
    const std::vector<uint8_t> alac_frame = ffmpeg_alac_frame(tone.data(), 352, 2, {});
    ASSERT_FALSE(alac_frame.empty());
    // 20,000 bytes fit a large engine buffer but exceed the 19,200 bytes of the callback that is
    // told no room.
    std::vector<uint8_t> large(20000, 0x11);

    sink.set_decoder(std::make_shared<decoder_base_t>());
    ASSERT_EQ(push(pcm_bytes(tone), 1, 0, false, media::pcm), 0);
    ASSERT_EQ(push(large, 2, 0, false, media::pcm), 0);
    ASSERT_EQ(push(alac_frame, 3, 0, false, media::alac), 0);
    // Pulling does not decode, so the ALAC packet goes through although the current decoder is the
    // PCM one. The loop ends with the -26 of the empty queue.
    while (sink.Pull() == 0) {
    }
    ASSERT_EQ(engine.packets.size(), 3u);

    std::vector<int16_t> out;
    // Room and result are counted in 16-bit samples over both channels, not bytes: 352 * 2 = 704.
    EXPECT_EQ(engine.decode(0, &out, 10000), 704);
    EXPECT_EQ(out, tone) << "PCM passes through";
    EXPECT_EQ(engine.decode(1, &out, 10000), 10000) << "20,000 bytes are 10,000 samples";
    EXPECT_EQ(engine.decode(1, &out, 9999), -26) << "never beyond the engine's buffer";
    // The media type in the packet's header is compared with the decoder's, so compressed bytes
    // are not played as PCM.
    EXPECT_EQ(engine.decode(2, &out, 10000), -27) << "an ALAC packet is not the PCM decoder's";

    // With kind: 9,600 samples of room whatever the engine has, and normal audio.
    std::vector<int16_t> buffer(20000);
    int16_t kind = 0;
    const auto& with_kind = engine.decoder.decode;
    const auto& p = engine.packets;
    EXPECT_EQ(with_kind(&sink, p[0].bytes.data(), int16_t(p[0].bytes.size()), buffer.data(), &kind), 704);
    EXPECT_EQ(kind, 1);
    // The buffer here holds 20,000 samples, but this form of the callback is given no size and
    // must keep to its fixed 9,600; 10,000 samples are refused.
    EXPECT_EQ(with_kind(&sink, p[1].bytes.data(), int16_t(p[1].bytes.size()), buffer.data(), &kind), -26);

    // The decoder is replaced on the session's thread; the next decode uses the new one.
    auto alac = std::make_shared<ns_liveplay::alac_t>();
    audio_format format = airplay_alac_format();
    ASSERT_EQ(alac->init(media::alac, format.data()), 0);
    // The same packet that gave -27 above now decodes, since the decoder is looked up at the time
    // of the call.
    sink.set_decoder(alac);
    EXPECT_EQ(engine.decode(2, &out, 10000), 704);
    EXPECT_EQ(out, tone);
    // The top three bits of 0xE0 are 111, element kind 7, which the ALAC decoder refuses with
    // -430; the callback passes that code on unchanged.
    const std::vector<uint8_t> bad = header_and(media::alac, {0xE0, 0, 0, 0});
    EXPECT_EQ(engine.decoder.directDecode(&sink, bad.data(), int(bad.size()), buffer.data(), 10000), -430);
    // Seven bytes are less than the 8-byte header, so there is no media type to read and no
    // payload.
    EXPECT_EQ(engine.decoder.directDecode(&sink, bad.data(), 7, buffer.data(), 10000), -28) << "no whole header";
    sink.set_decoder(nullptr);
    EXPECT_EQ(engine.decode(2, &out, 10000), -28) << "no decoder";
}

TEST_F(audio_sink, a_full_queue_refuses_the_packet_with_minus_26_and_keeps_what_it_holds) {
    // No engine: nothing is pulled.
    for (uint32_t i = 0; i + 1 < audio_direct_sink_t::kQueueNodes; ++i)
        ASSERT_EQ(push({uint8_t(i), 0}, i, i), 0) << i;
    // The new packet is the one turned away; what was queued earlier stays.
    EXPECT_EQ(push({1, 0}, 99999, 0), -26);
    EXPECT_EQ(sink.queued(), 16383u);
    EXPECT_EQ(sink.push(nullptr), -28);
    // Works without an engine too, and gives the queue its whole capacity back.
    sink.reset();
    EXPECT_EQ(sink.queued(), 0u);
    EXPECT_EQ(push({1, 0}, 1, 0), 0) << "room again";
}

TEST_F(audio_sink, volume_resume_point_and_device_reach_the_engine_and_reset_empties_the_queue) {
    sink.set_volume(10);  // no engine: nothing happens
    configure();
    sink.set_volume(128);
    sink.set_resume_sequence(77);
    // A negative device number is passed on as it is, without a check by the sink.
    sink.set_output_device(-2);
    ASSERT_EQ(push({1, 2}, 1, 0), 0);
    // A reset concerns both sides: the sink's own queue and what the engine has already buffered.
    sink.reset();
    EXPECT_EQ(sink.queued(), 0u);
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"SetVolume 128", "SetLastSequence 77", "SelectOutputDevice -2",
                                                       "ResetBuffering 0"}));
}

TEST_F(audio_sink, played_blocks_reach_the_receiver_as_rate_channels_bits_length_and_samples) {
    const uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    receiver.result = 0;
    // The length is in bytes: 8 bytes are two stereo samples of 16 bits.
    EXPECT_EQ(sink.OnPlayoutData(48000, 2, 16, block, sizeof block), 0);
    receiver.result = -3;
    // The engine gets the receiver's own answer, not mapped to another code.
    EXPECT_EQ(sink.OnPlayoutData(44100, 1, 16, block, 4), -3) << "the receiver's result";
    const auto items = receiver.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].rate, 48000);
    EXPECT_EQ(items[0].channels, 2);
    EXPECT_EQ(items[0].bits, 16);
    EXPECT_EQ(items[0].length, 8);
    EXPECT_EQ(items[0].bytes, std::vector<uint8_t>(block, block + 8));
    EXPECT_EQ(items[1].length, 4);
    EXPECT_EQ(sink.OnDeviceError(1), 0);
}

// ---- through the real playback engine, on its paced silent device

// The strength of `hz` in the samples of one channel relative to their whole energy (1 for a
// pure tone of that frequency).
double tone_share(const std::vector<int16_t>& samples, double hz, int rate) {
    // The angle the tone advances per sample; 1000 Hz at 48,000 gives about 0.131.
    const double w = 2 * std::numbers::pi * hz / rate;
    double s1 = 0, s2 = 0, energy = 0;
    for (int16_t v : samples) {
        // The Goertzel recurrence: it gathers one frequency in two running values, with no need
        // for a whole transform.
        const double s0 = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(v) * v;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    // For a sine of level A over N samples the power is (A * N / 2) squared and the energy A * A *
    // N / 2, so the quotient is 1. Silence or an empty list gives 0 instead of a division by zero.
    return energy > 0 ? 2 * power / (energy * samples.size()) : 0;
}

// Tells blocks with the tone, which peaks at 12000, from the silence the device plays before and
// after it. One sample above 2000 in either channel is enough.
bool loud(const pcm_receiver_double::item& item) {
    for (size_t i = 0; i + 1 < item.bytes.size(); i += 2)
        if (std::abs(static_cast<int16_t>(item.bytes[i] | item.bytes[i + 1] << 8)) > 2000) return true;
    return false;
}

class audio_session : public ::testing::Test {
protected:
    // The eleven values are the sender's format line alone; the channel count that leads an
    // audio_format goes into its own field.
    liveplay_config config(std::array<int32_t, 11> params) {
        liveplay_config c;
        c.media_type = 1;
        c.channels = 2;
        c.sample_rate = 44100;
        c.pcm_receiver = &receiver;
        std::copy(params.begin(), params.end(), c.codec_params);
        return c;
    }
    int32_t push(int32_t media_type, const std::vector<uint8_t>& data) {
        liveplay_item_info info;
        info.sequence = sequence_;
        // Milliseconds, computed from the sequence each time so that rounding does not add up:
        // 1000 gives 5000 + 7981 = 12981 and 1001 gives 12989. The 64-bit product is needed, as 32
        // bits would overflow from sequence 6101 on.
        info.timestamp = 5000 + int64_t(sequence_) * 352 * 1000 / 44100;
        ++sequence_;
        liveplay_item item;
        item.media_type = media_type;
        item.sample_bits = media_type == media::pcm ? 16 : 8;
        item.info = &info;
        item.data = data.data();
        item.length = static_cast<int32_t>(data.size());
        return engine.push(&item);
    }
    // The left channel of the loud blocks, once `blocks` of them have arrived.
    std::vector<int16_t> wait_for_loud_blocks(size_t blocks) {
        // Blocks arrive at the pace of the device, so the test waits for a number of loud ones
        // rather than for a fixed time.
        const bool arrived = receiver.wait_for([&](const auto& items) {
            return size_t(std::count_if(items.begin(), items.end(), loud)) >= blocks;
        });
        EXPECT_TRUE(arrived) << "no sound within 10 s";
        std::vector<int16_t> left;
        for (const auto& item : receiver.items()) {
            // The format is checked on silent blocks as well, before they are skipped. The device
            // runs at 48 kHz in stereo whatever the stream's rate, and 480 * 2 * 2 = 1920 bytes.
            EXPECT_EQ(item.rate, 48000);
            EXPECT_EQ(item.channels, 2);
            EXPECT_EQ(item.bits, 16);
            EXPECT_EQ(item.length, 1920) << "10 ms of the device";
            if (!loud(item)) continue;
            // Steps over one stereo pair of 4 bytes at a time and takes the first two, the left
            // sample.
            for (size_t i = 0; i + 3 < item.bytes.size(); i += 4)
                left.push_back(static_cast<int16_t>(item.bytes[i] | item.bytes[i + 1] << 8));
        }
        return left;
    }

    pcm_receiver_double receiver;  // outlives the engine's playout thread
    ns_liveplay::directplay_t engine;
    int32_t sequence_ = 1000;
};

TEST_F(audio_session, alac_items_play_through_the_playback_engine_to_the_pcm_receiver) {
    liveplay_config c = config({352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100});
    ASSERT_EQ(engine.open(&c), 0);
    ASSERT_NE(engine.audio_sink(), nullptr);
    // 60 frames are 21,120 samples, about 0.48 s or 47 blocks of the device, well above the 20
    // waited for.
    for (int i = 0; i < 60; ++i) {
        // The start at i * 352 continues the sine where the last frame ended. Starting each frame
        // at 0 would put a jump at every border and lower the tone's share.
        const std::vector<int16_t> pcm = stereo_sine(352, 1000, 12000, i * 352);
        ASSERT_EQ(push(media::alac, ffmpeg_alac_frame(pcm.data(), 352, 2, {})), 0);
    }
    const std::vector<int16_t> left = wait_for_loud_blocks(20);
    EXPECT_GT(tone_share(left, 1000, 48000), 0.9) << "the 1 kHz tone, resampled to 48 kHz";
    // The condition is looked at again as further blocks arrive. The device goes on delivering
    // them after the stream has ended, so the draining is noticed.
    EXPECT_TRUE(receiver.wait_for([&](const auto&) { return engine.audio_sink()->is_drained(); }));
    EXPECT_EQ(engine.close(), 0);
}

TEST_F(audio_session, a_stream_whose_decoder_cannot_be_set_up_is_dropped_and_the_session_keeps_serving) {
    liveplay_config c = config({352, 0, 24, 40, 10, 14, 2, 255, 0, 0, 44100});  // 24-bit: not ours
    // Opening succeeds although the format is unsupported; the refusal comes with the first item,
    // when its decoder is set up.
    ASSERT_EQ(engine.open(&c), 0);
    const std::vector<int16_t> pcm = stereo_sine(352, 1000, 12000);
    const std::vector<uint8_t> frame = ffmpeg_alac_frame(pcm.data(), 352, 2, {});
    EXPECT_EQ(push(media::alac, frame), -27);
    // The failure is not remembered as final: the same -27 shows that the set-up was attempted
    // again.
    EXPECT_EQ(push(media::alac, frame), -27) << "tried again, dropped again";
    // An item without a decoder must not be queued, or the engine would later be handed a packet
    // it cannot decode.
    EXPECT_EQ(engine.audio_sink()->queued(), 0u);
    // The sender's PCM still plays.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(push(media::pcm, pcm_bytes(stereo_sine(352, 1000, 12000, i * 352))), 0);
    // The 30 PCM items last about 0.24 s, some 23 blocks, so five loud ones are enough to show
    // that sound comes through. The samples returned are not needed.
    wait_for_loud_blocks(5);
    EXPECT_EQ(engine.close(), 0);
}

}  // namespace
