// The shared-mode output device on a real sound server: the private PulseAudio of the test
// fixture with its null sink "miravon_null". What the device did is measured by the
// server's own tools: parec records the sink's monitor, pactl reads the sink input and the
// sink, sox measures the recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "airplay_queue.h"
#include "audio/audio_device_core.h"
#include "audio/playout_feeder.h"
#include "audio/sarvo_playback.h"
#include "monitor_recording.h"
#include "opus_tone.h"
#include "recording_sink.h"
#include "support/service_fixture.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"
#include "support/thread_probe.h"
#include "tone_engine.h"

namespace pulse_device_test {

using miravon::test::airplay_queue;
using miravon::test::db;
using miravon::test::installed;
using miravon::test::kRate;
using miravon::test::kSink;
using miravon::test::loud_span;
using miravon::test::monitor_recording;
using miravon::test::percents;
using miravon::test::recording_sink;
using miravon::test::rms;
using miravon::test::run;
using miravon::test::temp_dir;
using miravon::test::tone_engine;
using miravon::test::tone_share;
using miravon::test::values;

// Loudness and length are compared between two captures of one run: the blocks the feeder handed
// to the device and what parec took from the sink's monitor. Both are cut to their loud span
// first, since the recording also holds the silence before and after the tone.
TEST(pulse_device, the_engine_plays_a_test_tone_that_the_null_sink_records_whole) {
    MIRAVON_REQUIRE_SERVICE("pulse");
    if (!installed("parec") || !installed("sox")) MIRAVON_SKIP_NOT_INSTALLED("parec or sox");
    temp_dir dir;
    monitor_recording recording(std::string(kSink) + ".monitor");
    // Waiting for the first recorded samples, before the engine exists, means the recorder is
    // already running when the tone starts; otherwise the tone's beginning could be missing and
    // the length check would fail.
    ASSERT_TRUE(recording.wait([](const auto& s) { return !s.empty(); })) << "parec records";

    tone_engine tone(&CSarvoPlayback::ChooseOutputDevice);  // the sound server's device
    airplay_queue& source = tone.source;
    ASSERT_EQ(tone.start(), 0);
    ASSERT_TRUE(tone.wait_done());
    // Stopping now leaves the tone's end queued in the device: it must still be heard.
    ASSERT_EQ(tone.engine().StopPlayout(), 0);
    // Linux keeps at most 15 characters of a thread name, and this one has exactly 15.
    EXPECT_EQ(source.played.thread_name(), "webrtc_core_aud");

    // What was played, at 48 kHz stereo, as the feeder handed it to the device.
    const std::vector<int16_t> played = tone.played();
    // A tenth of the peak is low enough that a 1 kHz sine passes it within one 48 kHz sample of a
    // zero crossing (0.100 rad against 0.131 rad per sample), so the threshold hardly shortens the
    // span.
    const int threshold = tone_engine::kAmplitude / 10;
    // The bounds count frames, not samples, which is why the size of the interleaved stereo
    // recording is halved before it is compared with them.
    const auto [p0, p1] = loud_span(played, threshold);
    ASSERT_GT(p1, p0);
    // The recording holds the tone and 300 ms after it.
    ASSERT_TRUE(recording.wait([&](const std::vector<int16_t>& s) {
        const auto [r0, r1] = loud_span(s, threshold);
        // Quiet after the last loud frame is what shows that the tone is over. While it still
        // sounds, r1 moves along with the end of the recording and the condition stays false.
        return r1 > r0 && s.size() / 2 > r1 + kRate * 3 / 10;
    }));
    recording.stop();
    const std::vector<int16_t> heard = recording.samples();
    const auto [r0, r1] = loud_span(heard, threshold);

    const double played_s = double(p1 - p0) / kRate;
    const double heard_s = double(r1 - r0) / kRate;
    EXPECT_NEAR(heard_s, played_s, played_s * 0.01) << "the whole tone, nothing cut at the stop";
    // The margin comes from the played length and is applied to both spans, so both RMS values
    // leave out the same amount at each edge. A span of 48,000 frames loses 4,800 at either end.
    const size_t margin = (p1 - p0) / 10;  // the middle, away from the edges
    const double played_rms = rms(played, p0 + margin, p1 - margin);
    const double heard_rms = rms(heard, r0 + margin, r1 - margin);
    EXPECT_NEAR(db(heard_rms, played_rms), 0, 1);
    EXPECT_GT(tone_share(heard, r0 + margin, r1 - margin, 1000), 0.95) << "the 1 kHz tone dominates";

    // sox measures the recording on its own: silence trimmed at both ends (3 % of full
    // scale, as the threshold above), then its length and RMS.
    const std::string raw = dir / "monitor.raw";
    {
        // The stream lives in a block of its own so that it is flushed and closed before sox opens
        // the file.
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(heard.data()), std::streamsize(heard.size() * 2));
    }
    // "remix 1" keeps the left channel only. The silence effect, given these arguments, trims just
    // the start, so the sound is reversed, trimmed again and turned back to lose its end too. In
    // "1s" the s stands for samples: a single sample above 3 % ends the trimming.
    const auto stat = run("sox -t raw -r 48000 -e signed -b 16 -c 2 -L '" + raw +
                          "' -n remix 1 silence 1 1s 3% reverse silence 1 1s 3% reverse stat");
    const auto length = values(stat, "Length (seconds)");
    const auto sox_rms = values(stat, "RMS     amplitude");
    ASSERT_EQ(length.size(), 1u) << ::testing::PrintToString(stat);
    ASSERT_EQ(sox_rms.size(), 1u) << ::testing::PrintToString(stat);
    EXPECT_NEAR(std::stod(length[0]), played_s, played_s * 0.01);
    // sox gives the amplitude as a fraction of full scale; times 32768 it is in the 16-bit units
    // of played_rms, so 0.25 becomes 8192.
    EXPECT_NEAR(db(std::stod(sox_rms[0]) * 32768, played_rms), 0, 1);
}

// A device on the fixture's server, attached to a feeder whose blocks reach `sink`.
struct pulse_rig {
    pulse_rig() {
        feeder->SetSource(&sink);
        device.Init();
    }
    // Opens the default endpoint and plays (silence) → 0.
    int play() {
        // The steps depend on their order: endpoint chosen, feeder attached, then open, prepare
        // and start. The first failing one ends the attempt with -1.
        if (device.UseDefaultOutputDevice(AudioDeviceGeneric::kDefaultDevice) != 0) return -1;
        device.AttachDeviceBuffer(feeder.get());
        if (device.OpenSpeaker() != 0 || device.PrepareOutput() != 0 || device.StartOutput() != 0) return -1;
        // A result of 0 therefore means that audio is really being requested, not just that the
        // start succeeded. Tests rely on it when they take the last block or the first thread from
        // the sink without checking for an empty list.
        return sink.wait_blocks(3) ? 0 : -1;
    }
    // Members are destroyed in reverse order: the device goes first, and the sink, which the
    // feeder was given a pointer to, goes last.
    recording_sink sink;
    std::shared_ptr<PlayoutFeeder> feeder = std::make_shared<PlayoutFeeder>();
    AudioDeviceWindowsCore device{0};
};

// The share's audio: Opus in the engine's jitter-buffer mode, limits as the share sets them,
// from a source that hands the packets over as the device asks for audio.
TEST(pulse_device, share_opus_in_jitter_buffer_mode_is_recorded_on_the_null_sink) {
    MIRAVON_REQUIRE_SERVICE("pulse");
    if (!installed("parec")) MIRAVON_SKIP_NOT_INSTALLED("parec");
    monitor_recording recording(std::string(kSink) + ".monitor");
    ASSERT_TRUE(recording.wait([](const auto& s) { return !s.empty(); })) << "parec records";

    constexpr int kAmplitude = 8000;
    const auto packets = miravon::test::encode_tone(50, 1000, kAmplitude, false);  // 1 s
    recording_sink source;
    std::unique_ptr<CSarvoPlayback> engine;
    struct end_engine {
        std::unique_ptr<CSarvoPlayback>& e;
        ~end_engine() { e.reset(); }
    } end{engine};
    std::atomic<size_t> next{0};
    source.pull_result = -26;
    source.on_pull = [&] {
        // Three packets (60 ms) ahead of the blocks played.
        const size_t want = std::min(packets.size(), source.block_count() / 2 + 3);
        // The counter outlives the call and holds the first packet not yet inserted, so each pull
        // continues where the last one stopped. The first pull inserts packets 0 to 2 and leaves
        // it at 3.
        for (size_t n = next.load(); n < want; n = next.fetch_add(1) + 1)
            engine->InsertPacketAt(uint32_t(n), 1000 + 20 * int64_t(n), 113, packets[n].data(),
                                   int32_t(packets[n].size()), 0);
    };
    // The pull callback reaches the engine through this pointer, so it has to be filled before
    // playout starts asking for audio.
    engine = std::make_unique<CSarvoPlayback>();
    ASSERT_EQ(engine->SetMode(1), 0);
    ASSERT_EQ(engine->SetBufferingLimits(300, 1000), 0);
    ASSERT_EQ(engine->Init(&source, false, true), 0) << "the sound server's device, not the dummy";
    ASSERT_EQ(engine->StartPlayout(), 0);
    // The last packet is due by block 94, so the remaining requests let the buffer drain and the
    // concealment fade out.
    ASSERT_TRUE(source.wait_blocks(160)) << "1.6 s of requests";

    const int threshold = kAmplitude / 10;
    ASSERT_TRUE(recording.wait([&](const std::vector<int16_t>& s) {
        const auto [r0, r1] = loud_span(s, threshold);
        return r1 > r0 && s.size() / 2 > r1 + kRate / 5;
    })) << "the tone and 200 ms after it";
    ASSERT_EQ(engine->StopPlayout(), 0);
    recording.stop();
    const std::vector<int16_t> heard = recording.samples();
    const auto [r0, r1] = loud_span(heard, threshold);
    // The whole second, stretched while the buffer settles and followed by the concealment
    // that fades out after the last packet.
    const double heard_s = double(r1 - r0) / kRate;
    EXPECT_GE(heard_s, 0.97);
    EXPECT_LE(heard_s, 1.35);
    // A fifth at each end, twice the share cut in the tone test, keeps the stretched beginning and
    // the fading end out of the figures. A span of 1.2 s leaves its middle 0.72 s.
    const size_t margin = (r1 - r0) / 5;
    EXPECT_GT(tone_share(heard, r0 + margin, r1 - margin, 1000), 0.8) << "the 1 kHz tone dominates";
    // The RMS of a sine is its peak over the square root of 2, here about 5657; 3 dB either way
    // allows roughly 4000 to 7990.
    EXPECT_NEAR(db(rms(heard, r0 + margin, r1 - margin), kAmplitude / std::sqrt(2.0)), 0, 3);
}

TEST(pulse_device, lists_the_sinks_as_pactl_does) {
    MIRAVON_REQUIRE_SERVICE("pulse");
    pulse_rig r;
    const auto sinks = run("pactl list sinks");
    const auto ids = values(sinks, "Name");
    const auto names = values(sinks, "Description");
    // Names and descriptions are paired by index below, which only works if pactl printed one of
    // each per sink.
    ASSERT_EQ(ids.size(), names.size());
    ASSERT_NE(std::find(ids.begin(), ids.end(), kSink), ids.end()) << "the fixture's null sink";
    ASSERT_EQ(r.device.OutputDeviceCount(), int16_t(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) {
        char name[128], id[128];
        ASSERT_EQ(r.device.OutputDeviceName(int16_t(i), name, id), 0);
        EXPECT_EQ(id, ids[i]);
        EXPECT_EQ(name, names[i]);
    }
    char name[128], id[128];
    // Index -1 selects the default endpoint, while real sinks run from 0 to the count less one.
    // The first index past the end must be refused both for naming and for selecting.
    ASSERT_EQ(r.device.OutputDeviceName(-1, name, id), 0);
    EXPECT_EQ(std::vector<std::string>{id}, run("pactl get-default-sink")) << "the default endpoint";
    EXPECT_EQ(r.device.OutputDeviceName(int16_t(ids.size()), name, id), -1);
    EXPECT_EQ(r.device.UseOutputDevice(int16_t(ids.size())), -1);
}

TEST(pulse_device, opens_48_khz_in_the_channels_asked_for_and_tells_the_feeder) {
    MIRAVON_REQUIRE_SERVICE("pulse");
    struct channel_case {
        bool stereo;
        int channels;
        const char* spec;
    };
    for (const auto& c :
         {channel_case{true, 2, "s16le 2ch 48000Hz"}, channel_case{false, 1, "s16le 1ch 48000Hz"}}) {
        SCOPED_TRACE(c.spec);
        pulse_rig r;
        // The channel choice has to be made before play() opens the stream.
        ASSERT_EQ(r.device.SetStereo(c.stereo), 0);
        ASSERT_EQ(r.play(), 0);
        // Comparing with a one-element list also checks that the server has exactly one stream, so
        // none is left from the previous case.
        EXPECT_EQ(values(run("pactl list sink-inputs"), "Sample Specification"),
                  std::vector<std::string>{c.spec});
        const auto block = r.sink.blocks().back();
        EXPECT_EQ(block.rate, 48000);
        EXPECT_EQ(block.channels, c.channels);
        // 10 ms at 48 kHz is 480 frames of 2-byte samples: 1920 bytes in stereo, 960 in mono.
        EXPECT_EQ(block.data.size(), size_t(480 * 2 * c.channels));
        uint16_t delay = 0;
        r.device.GetOutputDelay(&delay);
        EXPECT_GT(delay, 0);
        ASSERT_EQ(r.device.StopOutput(), 0);
        EXPECT_TRUE(values(run("pactl list sink-inputs"), "Sample Specification").empty())
            << "the stream is gone";
    }
}

TEST(pulse_device, session_volume_and_endpoint_mute_reach_the_server) {
    MIRAVON_REQUIRE_SERVICE("pulse");
    pulse_rig r;
    ASSERT_EQ(r.play(), 0);
    bool available = false;
    EXPECT_EQ(r.device.VolumeAvailable(&available), 0);
    EXPECT_TRUE(available);
    available = false;
    EXPECT_EQ(r.device.MuteAvailable(&available), 0);
    EXPECT_TRUE(available);
    // The starting values are wrong on purpose, as are the flags reset to false above: a getter
    // that returns 0 without writing its result fails the checks.
    uint32_t maximum = 0, minimum = 1;
    uint16_t step = 0;
    ASSERT_EQ(r.device.GetMaxVolume(&maximum), 0);
    ASSERT_EQ(r.device.GetMinVolume(&minimum), 0);
    ASSERT_EQ(r.device.GetVolumeStep(&step), 0);
    EXPECT_EQ(maximum, 255u);
    EXPECT_EQ(minimum, 0u);
    EXPECT_EQ(step, 1);
    // The device counts volume from 0 to 255 and the server in percent: 128 / 255 is 50.2 %, shown
    // as 50 for each of the two channels. One step above the maximum, 256, is refused.
    ASSERT_EQ(r.device.SetVolume(128), 0);
    const auto volume = values(run("pactl list sink-inputs"), "Volume");
    ASSERT_EQ(volume.size(), 1u);
    EXPECT_EQ(percents(volume[0]), (std::vector<int>{50, 50})) << volume[0];
    uint32_t level = 0;
    ASSERT_EQ(r.device.GetVolume(&level), 0);
    EXPECT_EQ(level, 128u);
    EXPECT_EQ(r.device.SetVolume(256), -1);

    struct mute_case {
        bool mute;
        const char* pactl;
    };
    // Unmuting comes second, so that the sink, which the other tests use as well, is left audible.
    for (const auto& c : {mute_case{true, "Mute: yes"}, mute_case{false, "Mute: no"}}) {
        SCOPED_TRACE(c.pactl);
        ASSERT_EQ(r.device.SetMute(c.mute), 0);
        EXPECT_EQ(run(std::string("pactl get-sink-mute ") + kSink), std::vector<std::string>{c.pactl});
        bool muted = !c.mute;
        ASSERT_EQ(r.device.GetMute(&muted), 0);
        EXPECT_EQ(muted, c.mute);
    }
    ASSERT_EQ(r.device.StopOutput(), 0);

    // The session's volume holds for the next stream too.
    ASSERT_EQ(r.device.SetVolume(51), 0);
    ASSERT_EQ(r.device.PrepareOutput(), 0);
    ASSERT_EQ(r.device.StartOutput(), 0);
    const auto again = values(run("pactl list sink-inputs"), "Volume");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(percents(again[0]), (std::vector<int>{20, 20})) << again[0];
    ASSERT_EQ(r.device.GetVolume(&level), 0);
    EXPECT_EQ(level, 51u);
    ASSERT_EQ(r.device.StopOutput(), 0);
}

// A private server of the same fixture script in the test's own folder, stopped at the end
// of the scope whatever happens.
class private_server {
public:
    // The script reports through files in the folder: pulse.skip holds the reason why no server
    // could run, pulse.env the address after "PULSE_SERVER=", which is 13 characters long.
    explicit private_server(const std::string& folder) : folder_(folder) {
        run(script() + " start pulse '" + folder_ + "'");
        std::ifstream skip(folder_ + "/pulse.skip");
        if (skip) std::getline(skip, unavailable_);
        std::ifstream env(folder_ + "/pulse.env");
        for (std::string line; std::getline(env, line);)
            if (line.rfind("PULSE_SERVER=", 0) == 0) address_ = line.substr(13);
        // After this line an empty unavailable() guarantees a non-empty address(), so callers need
        // to check only the former.
        if (unavailable_.empty() && address_.empty()) unavailable_ = "the fixture script named no server";
    }
    // This also runs after an explicit stop(), so the script may be asked to stop the same folder
    // twice.
    ~private_server() { stop(); }
    void stop() { run(script() + " stop pulse '" + folder_ + "'"); }
    const std::string& unavailable() const { return unavailable_; }
    const std::string& address() const { return address_; }

private:
    static std::string script() { return std::string(MIRAVON_SOURCE_DIR) + "/tests/fixtures/service"; }
    std::string folder_;
    std::string unavailable_;
    std::string address_;
};

// The test kills its server, so it brings its own instead of taking the fixture's away from the
// other tests. The folder is declared first and thus outlives the server, whose destructor still
// names it to the script.
TEST(pulse_device, a_server_that_dies_while_playing_ends_the_loop_and_reaches_the_source) {
    temp_dir dir;
    private_server server(dir.path());
    if (!server.unavailable().empty()) GTEST_SKIP() << server.unavailable();
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    // The rig comes after PULSE_SERVER is set because its constructor already initialises the
    // device, and the PulseAudio client library finds its server through that variable.
    pulse_rig r;
    ASSERT_EQ(r.play(), 0);
    // Noted while the device still plays, so that the end of this very thread can be checked after
    // the stop.
    const uint32_t render_thread = r.sink.threads().front();

    server.stop();
    ASSERT_TRUE(r.sink.wait_device_errors(1)) << "the source hears of it";
    // The wait is satisfied by one error or more; the comparison then requires that there was just
    // one.
    EXPECT_EQ(r.sink.device_errors(), std::vector<int>{1});
    EXPECT_TRUE(r.device.IsPlaying()) << "playing until StopOutput";
    EXPECT_EQ(r.device.StopOutput(), 0);
    EXPECT_TRUE(miravon::test::thread_ended(render_thread)) << "the render thread has ended";
    EXPECT_FALSE(r.device.IsPlaying());
    EXPECT_EQ(r.device.OutputDeviceCount(), -1) << "the server is gone";
}

}  // namespace
