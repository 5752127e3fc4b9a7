// The wave output device on real ALSA: a configuration of the test's own (alsa_pulse.conf)
// makes ALSA's default PCM and control device those of its PulseAudio plug-in, which reach
// the test fixture's server and its null sink "miravon_null". aplay lists the devices,
// parec records the sink's monitor, pactl reads the sink's volume and mute.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "airplay_queue.h"
#include "audio/audio_device_wave.h"
#include "audio/playout_feeder.h"
#include "audio/sarvo_playback.h"
#include "monitor_recording.h"
#include "os/wave_out.h"
#include "support/service_fixture.h"
#include "support/setup_skip.h"
#include "tone_engine.h"

namespace {

using miravon::test::airplay_queue;
using miravon::test::db;
using miravon::test::installed;
using miravon::test::kSink;
using miravon::test::loud_span;
using miravon::test::monitor_recording;
using miravon::test::percents;
using miravon::test::rms;
using miravon::test::run;
using miravon::test::tone_engine;
using miravon::test::tone_share;

// ALSA reads its configuration once it is first used: every test points it at ours first.
#define MIRAVON_REQUIRE_ALSA_ON_PULSE()                                                               \
    do {                                                                                              \
        MIRAVON_REQUIRE_SERVICE("pulse");                                                             \
        ::setenv("ALSA_CONFIG_PATH", MIRAVON_SOURCE_DIR "/tests/audio/alsa_pulse.conf", 1);           \
        if (!installed("aplay") || !installed("parec")) MIRAVON_SKIP_NOT_INSTALLED("aplay or parec"); \
    } while (0)

// aplay -L: a device's name alone on a line, its description on the indented lines after it.
std::vector<std::pair<std::string, std::string>> aplay_devices() {
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& line : run("aplay -L")) {
        if (line.empty()) continue;
        if (line[0] != ' ') {
            found.emplace_back(line, "");
        } else if (!found.empty()) {
            std::string& d = found.back().second;
            d += (d.empty() ? "" : "\n") + line.substr(line.find_first_not_of(' '));
        }
    }
    return found;
}

TEST(alsa_device, names_the_devices_as_aplay_lists_them) {
    MIRAVON_REQUIRE_ALSA_ON_PULSE();
    const auto listed = aplay_devices();
    ASSERT_GE(listed.size(), 2u) << "the default and the null PCM";
    AudioDeviceWindowsWave device(0);
    ASSERT_EQ(device.OutputDeviceCount(), int16_t(listed.size()));
    for (size_t i = 0; i < listed.size(); ++i) {
        char name[128], id[128];
        ASSERT_EQ(device.OutputDeviceName(int16_t(i), name, id), 0);
        EXPECT_EQ(id, listed[i].first);
        EXPECT_EQ(name, listed[i].second);
    }
    char name[128];
    EXPECT_EQ(device.OutputDeviceName(int16_t(listed.size()), name, nullptr), -1);
}

TEST(alsa_wave_out, refuses_a_block_that_does_not_fit_whole_and_counts_what_is_queued) {
    MIRAVON_REQUIRE_ALSA_ON_PULSE();
    const auto devices = os::alsa_wave_devices();
    const std::unique_ptr<os::wave_out> out =
        devices->open(os::wave_out_devices::kDefault, os::wave_format{});
    ASSERT_NE(out, nullptr);
    const std::vector<uint8_t> block(1920);
    EXPECT_FALSE(out->write(block.data(), 1919)) << "whole frames only";
    int accepted = 0;
    while (accepted < 200 && out->write(block.data(), uint32_t(block.size())))
        ++accepted;
    EXPECT_GE(accepted, 40) << "room for far more than the device keeps queued";
    EXPECT_LT(accepted, 200) << "a full buffer refuses the block";
    uint32_t played = 0;
    ASSERT_TRUE(out->position(&played));
    const int queued = out->queued_blocks();
    const uint32_t written = uint32_t(accepted) * 480;
    EXPECT_LE(played, written);
    // The stream plays on between the two readings: a block boundary may pass.
    EXPECT_NEAR(queued, int((written - played + 479) / 480), 1) << "the part-played block counted whole";
    EXPECT_GT(queued, accepted / 2) << "most of it is still queued";
    ASSERT_TRUE(out->reset());
    EXPECT_EQ(out->queued_blocks(), 0) << "dropped";
    EXPECT_EQ(out->mixer_id(), -1) << "a plug-in belongs to no card";
}

TEST(alsa_device, the_engine_plays_a_test_tone_that_the_null_sink_records) {
    MIRAVON_REQUIRE_ALSA_ON_PULSE();
    monitor_recording recording(std::string(kSink) + ".monitor");
    ASSERT_TRUE(recording.wait([](const auto& s) { return !s.empty(); })) << "parec records";

    tone_engine tone([](bool) { return std::make_unique<AudioDeviceWindowsWave>(0); });
    airplay_queue& source = tone.source;
    ASSERT_EQ(tone.start(), 0);
    ASSERT_TRUE(tone.wait_done());
    EXPECT_EQ(source.played.thread_name(), "webrtc_audio_mo");

    // What was played, at 48 kHz stereo, as the feeder handed it to the device.
    const std::vector<int16_t> played = tone.played();
    const int threshold = tone_engine::kAmplitude / 10;
    const auto [p0, p1] = loud_span(played, threshold);
    ASSERT_GT(p1, p0);
    // Most of the tone heard (a stop drops what the device still holds), then stop.
    const size_t most = (p1 - p0) * 8 / 10;
    ASSERT_TRUE(recording.wait([&](const std::vector<int16_t>& s) {
        const auto [r0, r1] = loud_span(s, threshold);
        return r1 - r0 >= most;
    }));
    ASSERT_EQ(tone.engine().StopPlayout(), 0);
    recording.stop();
    const std::vector<int16_t> heard = recording.samples();
    const auto [r0, r1] = loud_span(heard, threshold);

    const size_t margin = (r1 - r0) / 10;  // the middle, away from the edges
    const double played_rms = rms(played, p0 + margin, p1 - margin);
    const double heard_rms = rms(heard, r0 + margin, r1 - margin);
    EXPECT_NEAR(db(heard_rms, played_rms), 0, 1);
    EXPECT_GT(tone_share(heard, r0 + margin, r1 - margin, 1000), 0.95) << "the 1 kHz tone dominates";
}

TEST(alsa_device, speaker_volume_and_mute_on_the_plugins_control_device_reach_the_sink) {
    MIRAVON_REQUIRE_ALSA_ON_PULSE();
    struct restore {
        ~restore() {
            run(std::string("pactl set-sink-volume ") + kSink + " 100%");
            run(std::string("pactl set-sink-mute ") + kSink + " 0");
        }
    } put_back;
    AudioDeviceWindowsWave device(0, os::alsa_wave_devices(), os::alsa_mixers({"default"}));
    ASSERT_EQ(device.UseDefaultOutputDevice(AudioDeviceGeneric::kDefaultDevice), 0);
    ASSERT_EQ(device.OpenSpeaker(), 0) << "the plug-in's Master is the speaker line";
    uint32_t maximum = 0, minimum = 1;
    ASSERT_EQ(device.GetMaxVolume(&maximum), 0);
    ASSERT_EQ(device.GetMinVolume(&minimum), 0);
    EXPECT_EQ(maximum, 65536u) << "the server's 100 %";
    EXPECT_EQ(minimum, 0u);

    ASSERT_EQ(device.SetVolume(maximum / 2), 0);
    const auto volume = run(std::string("pactl get-sink-volume ") + kSink);
    ASSERT_FALSE(volume.empty());
    EXPECT_EQ(percents(volume[0]), (std::vector<int>{50, 50})) << volume[0];
    uint32_t level = 0;
    ASSERT_EQ(device.GetVolume(&level), 0);
    EXPECT_EQ(level, maximum / 2);

    struct mute_case {
        bool mute;
        const char* pactl;
    };
    for (const auto& c : {mute_case{true, "Mute: yes"}, mute_case{false, "Mute: no"}}) {
        SCOPED_TRACE(c.pactl);
        ASSERT_EQ(device.SetMute(c.mute), 0);
        EXPECT_EQ(run(std::string("pactl get-sink-mute ") + kSink), std::vector<std::string>{c.pactl});
        bool muted = !c.mute;
        ASSERT_EQ(device.GetMute(&muted), 0);
        EXPECT_EQ(muted, c.mute);
    }
}

}  // namespace
