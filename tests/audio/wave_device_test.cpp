// The wave output device over a simulated driver: priming, the blocks it writes in the format
// opened, the buffer control that steers the level the device holds (underruns, the 150 ms
// cap, slow shrinking, the drift check of a device that plays slow, a wrapping driver
// counter), refused writes reaching the source, a stalled timer, and a play thread that
// will not stop. And its mixer over fake mixers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "airplay_queue.h"
#include "audio/audio_device_wave.h"
#include "audio/playout_feeder.h"
#include "audio/wave_out_mixer.h"
#include "sim_wave_driver.h"
#include "support/thread_probe.h"

namespace wave_device_test {

using miravon::test::thread_ended;

using miravon::test::airplay_queue;
using miravon::test::fake_mixers;
using miravon::test::queue_item;
using miravon::test::sim_wave_driver;
using State = AudioDeviceWindowsWave::ControlState;
using os::mixer_control_kind;
using os::mixer_line_kind;

os::mixer_control volume_control(uint32_t id, uint32_t maximum = 65535, uint32_t steps = 65535) {
    return {id, mixer_control_kind::volume, 0, maximum, steps};
}
os::mixer_control mute_control(uint32_t id) {
    return {id, mixer_control_kind::mute, 0, 1, 2};
}
os::mixer_line line(mixer_line_kind kind, std::vector<os::mixer_control> controls,
                    std::vector<os::mixer_line> sources = {}) {
    os::mixer_line l;
    // One id serves for every line: the fake stores values by mixer and control id, so control ids
    // are what must differ within a mixer.
    l.id = 100;
    l.kind = kind;
    l.controls = std::move(controls);
    l.sources = std::move(sources);
    return l;
}
// Speakers with volume 1 and mute 2, fed by the wave output with volume 3 and mute 4.
os::mixer_line usual_speakers() {
    return line(mixer_line_kind::speakers, {volume_control(1), mute_control(2)},
                {line(mixer_line_kind::wave_out, {volume_control(3), mute_control(4)})});
}

// A wave device on the simulated driver and one usual mixer, fed by a feeder whose source
// makes a 1 kHz tone. Declared in this order so that the device (and its thread) goes first.
struct rig {
    rig() {
        mixers->layout = {{usual_speakers()}};
        feeder->SetSource(&source);
        PlayoutDecoderEntry decoder = miravon::test::airplay_decoder();
        feeder->AddDecoder(decoder);
        source.generate(8000, 200);
        device = std::make_unique<AudioDeviceWindowsWave>(0, driver, mixers);
    }
    // Init, the default device, prepared and playing (primed) → 0.
    int start(bool stereo = true) {
        // The order matters: a device has to be chosen before PrepareOutput, and the choice is
        // refused afterwards. Stereo is set before it too, since PrepareOutput opens the device in
        // that format.
        if (device->Init() != 0 || device->UseDefaultOutputDevice(AudioDeviceGeneric::kDefaultDevice) != 0)
            return -1;
        device->AttachDeviceBuffer(feeder.get());
        device->SetStereo(stereo);
        if (device->PrepareOutput() != 0) return -1;
        return device->StartOutput();
    }
    // One play step, the device holding `ms` of what it was given.
    bool step(int ms) {
        // The position is set before the clock moves, so the tick that takes the step sees it.
        // After priming, 1440 frames are written: hold_ms(30) puts the position at 1440 - 30 * 48
        // = 0, hold_ms(0) puts it at 1440, a device run dry.
        driver->hold_ms(ms);
        // Returns after a second reading, when the step on the new time is complete. Ticks go on
        // between calls, but with the clock standing still they must not count as steps: the tests
        // compare step counts and writes exactly.
        return driver->advance(10);
    }
    size_t writes() { return driver->record().writes.size(); }
    State state() const { return device->GetControlState(); }

    std::shared_ptr<sim_wave_driver> driver = sim_wave_driver::make();
    std::shared_ptr<fake_mixers> mixers = std::make_shared<fake_mixers>();
    std::shared_ptr<PlayoutFeeder> feeder = std::make_shared<PlayoutFeeder>();
    // Not a counted reference: the source must not keep the feeder alive, or the test that waits
    // for the thread to let go of it would wait in vain. It also stays usable after that test
    // resets `feeder`.
    PlayoutFeeder* const feeding = feeder.get();  // alive while the play thread holds it
    airplay_queue source{[this](const queue_item& i) {
        PlayoutPacket p;
        p.payloadType = i.payload_type;
        p.sequence = i.sequence;
        p.timeMs = i.time;
        p.payload = i.payload.data();
        p.length = uint32_t(i.payload.size());
        return feeding->InsertPacket(p);
    }};
    std::unique_ptr<AudioDeviceWindowsWave> device;
};

bool silent(const std::vector<uint8_t>& data) {
    return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
}

TEST(wave_device, primes_three_silent_blocks_then_writes_the_feeders_blocks_in_the_format_opened) {
    struct format_case {
        bool stereo;
        int channels;
        size_t block_bytes;
        int bytes_per_second;
    };
    // One block is 10 ms, 480 frames at 48 kHz: 480 * 2 channels * 2 bytes = 1920 bytes in stereo,
    // 960 in mono; 100 blocks a second give 192000 and 96000 bytes.
    for (const auto& c : {format_case{true, 2, 1920, 192000}, format_case{false, 1, 960, 96000}}) {
        SCOPED_TRACE(c.channels);
        rig r;
        ASSERT_EQ(r.start(c.stereo), 0);
        EXPECT_TRUE(r.device->IsPlaying());
        auto rec = r.driver->record();
        ASSERT_FALSE(rec.formats.empty());
        const os::wave_format& f = rec.formats.back();
        EXPECT_EQ(rec.opened.back(), os::wave_out_devices::kDefault);
        EXPECT_EQ(f.rate, 48000);
        EXPECT_EQ(f.bits, 16);
        EXPECT_EQ(f.channels, c.channels);
        EXPECT_EQ(f.block_align, 2 * c.channels);
        EXPECT_EQ(f.bytes_per_second, c.bytes_per_second);
        // The clock has not moved since the start, so the play thread has taken no step and just
        // the 30 ms of priming are there.
        ASSERT_EQ(rec.writes.size(), 3u) << "primed";
        for (const auto& w : rec.writes) {
            EXPECT_EQ(w.data.size(), c.block_bytes);
            EXPECT_TRUE(silent(w.data));
        }
        EXPECT_EQ(r.source.played.block_count(), 0u) << "priming asks the feeder for nothing";

        ASSERT_TRUE(r.step(30));
        rec = r.driver->record();
        ASSERT_EQ(rec.writes.size(), 4u);
        const auto blocks = r.source.played.blocks();
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].rate, 48000);
        EXPECT_EQ(blocks[0].channels, c.channels) << "the feeder makes the channels opened";
        EXPECT_FALSE(silent(blocks[0].data));
        EXPECT_EQ(rec.writes[3].data, blocks[0].data) << "the feeder's block goes to the device whole";
        uint16_t delay = 1;
        EXPECT_EQ(r.device->GetOutputDelay(&delay), 0);
        EXPECT_EQ(delay, 0);
        EXPECT_EQ(r.source.played.thread_name(), "webrtc_audio_mo");
        bool available = false;
        EXPECT_EQ(r.device->OutputAvailable(&available), 0);
        EXPECT_TRUE(available);
        EXPECT_TRUE(r.device->IsPlaying()) << "asking does not stop a playing device";

        const uint32_t tid = r.source.played.threads().front();
        r.device.reset();
        EXPECT_TRUE(thread_ended(tid)) << "deleting a playing device ends its thread first";
        EXPECT_EQ(r.driver->record().open_now, 0) << "and closes the device";
    }
}

TEST(wave_device, grows_the_target_after_underruns_and_holds_it_at_150_ms) {
    rig r;
    ASSERT_EQ(r.start(), 0);
    const State s0 = r.state();
    EXPECT_EQ(s0.adaptiveSizeMs, 80);
    EXPECT_EQ(s0.minimumMs, 25);
    EXPECT_EQ(s0.steps, 1700);
    EXPECT_TRUE(s0.steady);

    struct row {
        const char* why;
        int steps;
        int hold_ms;
        int size, minimum, period, underruns, step_count;
        bool writes;
    };
    // From a target of 80 and a minimum of 25, holding nothing raises the target by 15 to 95, by
    // 15 to 110, then by 30 to 140, and the minimum to 35, 55 and 65. The first two underruns set
    // the step count to 50; the third clears it and the underrun count. In the 30 steps after that
    // even an empty device changes neither value. Later increases stop at 150.
    const row rows[] = {
        {"ran dry: first underrun", 1, 0, 95, 35, 5, 1, 50, true},
        {"dry again: second underrun", 1, 0, 110, 55, 5, 2, 50, true},
        {"third: the minimum falls back to the floor", 1, 0, 140, 65, 5, 0, 0, true},
        {"30 dry steps within the grace", 30, 0, 140, 65, 5, 0, 30, true},
        {"below the minimum after the grace", 1, 40, 150, 65, 5, 0, 31, true},
        {"dry: a first underrun again, the size held at 150", 1, 0, 150, 65, 5, 1, 50, true},
        {"target + 9 changes nothing", 1, 159, 150, 65, 5, 1, 51, false},
        {"above target + 9: no block, the period 2 ms", 1, 160, 150, 65, 2, 0, 52, false},
        {"below the target: a block every 5 ms", 1, 100, 150, 65, 5, 0, 53, true},
        {"near the target: every 10 ms", 1, 145, 150, 65, 10, 0, 54, true},
    };
    // The rows share one rig and each starts from the state the one before left, so their order
    // cannot change.
    for (const row& w : rows) {
        SCOPED_TRACE(w.why);
        const size_t before = r.writes();
        for (int i = 0; i < w.steps; ++i)
            ASSERT_TRUE(r.step(w.hold_ms));
        const State s = r.state();
        EXPECT_EQ(s.lastDelayMs, w.hold_ms);
        EXPECT_EQ(s.adaptiveSizeMs, w.size);
        EXPECT_EQ(s.minimumMs, w.minimum);
        EXPECT_EQ(s.playPeriodMs, w.period);
        EXPECT_EQ(s.underruns, w.underruns);
        EXPECT_EQ(s.steps, w.step_count);
        EXPECT_EQ(r.writes() - before, w.writes ? size_t(w.steps) : 0u);
        EXPECT_TRUE(s.steady);
    }
    EXPECT_EQ(r.state().bufferTooSmall, 0);
}

TEST(wave_device, shrinks_the_target_every_11_steps_once_steady_never_below_the_minimum) {
    rig r;
    ASSERT_EQ(r.start(), 0);
    // 30 ms held: above the minimum, below every target, so every step writes a block.
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(r.step(30));
    // The step count starts at 1700, so 300 steps bring it to exactly 2000, where the target still
    // stands; step 2001 takes the first millisecond off and ends the steady phase.
    EXPECT_EQ(r.state().adaptiveSizeMs, 80);
    EXPECT_TRUE(r.state().steady);
    ASSERT_TRUE(r.step(30));
    EXPECT_EQ(r.state().adaptiveSizeMs, 79) << "past 2000 steps";
    EXPECT_FALSE(r.state().steady);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(r.step(30));
    EXPECT_EQ(r.state().adaptiveSizeMs, 79);
    ASSERT_TRUE(r.step(30));
    EXPECT_EQ(r.state().adaptiveSizeMs, 78) << "11 steps later";
    // From 78 down to 25 takes 53 decrements of 11 steps; the extra 22 would allow two more if the
    // minimum did not stop them.
    for (int i = 0; i < 53 * 11 + 22; ++i)
        ASSERT_TRUE(r.step(30));
    const State s = r.state();
    EXPECT_EQ(s.adaptiveSizeMs, 25) << "the minimum";
    EXPECT_EQ(s.minimumMs, 25);
    EXPECT_EQ(s.bufferTooSmall, 0) << "a device that keeps time";
}

TEST(wave_device, a_device_that_plays_slow_raises_the_minimum_twice) {
    rig r;
    ASSERT_EQ(r.start(), 0);
    // 8 ms played for every 10 ms of the clock.
    int first = -1, second = -1;
    for (int k = 0; k < 200 && second < 0; ++k) {
        // 384 frames are 8 ms. hold_ms would not do, because it ties the position to what was
        // written and hides the lag. Here the position follows the clock alone, and the level
        // grows by 2 ms per step while a block is written in each: 20 ms at k = 0, 40 ms at k =
        // 10.
        r.driver->with([k](auto& script, auto&) { script.played = 480 + uint32_t(k) * 384; });
        ASSERT_TRUE(r.driver->advance(10));
        const State s = r.state();
        if (s.bufferTooSmall == 1 && first < 0) {
            first = k;
            EXPECT_EQ(s.minimumMs, 80);
            EXPECT_EQ(r.device->GetWarning(), 1);
            // The level now comes from the driver's count of queued blocks, which rounds up: 2112
            // frames, 44 ms, are 5 blocks and read as 50 ms.
            EXPECT_EQ(s.lastDelayMs % 10, 0) << "the queued blocks from now on";
            // Cleared so that the warning expected at the second raise must be a new one.
            r.device->ClearWarning();
        }
        if (s.bufferTooSmall == 2) {
            second = k;
            EXPECT_EQ(s.minimumMs, 100);
            EXPECT_EQ(r.device->GetWarning(), 1);
        }
    }
    // Both start at -1, so a raise that did not come within the 200 steps fails here or on the
    // next line.
    EXPECT_GE(first, 20) << "not before the delay has settled";
    EXPECT_GT(second, first);
}

TEST(wave_device, corrects_a_driver_position_that_wraps) {
    rig r;
    r.driver->with([](auto& script, auto&) { script.wrap = 65536; });
    ASSERT_EQ(r.start(), 0);
    // Each step adds 480 frames to the 1440 primed, so the loop ends after 143 steps at 70080. The
    // frames written pass 65536 before the position does, since it trails by 1440; the level must
    // read 30 ms before, between and after the two.
    while (r.driver->record().frames_written < 70000) {
        ASSERT_TRUE(r.step(30));
        ASSERT_EQ(r.state().lastDelayMs, 30) << "at " << r.driver->record().frames_written << " frames";
    }
    // Here 70080 - 65536 = 4544: the device has lowered its own count by one wrap to match the
    // position.
    EXPECT_EQ(r.state().samplesWritten, r.driver->record().frames_written - 65536)
        << "counted as the driver does";
}

TEST(wave_device, reports_every_write_failure_after_the_tenth_in_a_row) {
    rig r;
    ASSERT_EQ(r.start(), 0);
    // Refusal begins after the start, so the three priming writes are accepted. Refused blocks
    // leave frames_written at 1440, so step(30) keeps the position at 0 and the device tries one
    // block per step.
    r.driver->with([](auto& script, auto&) { script.refuse_writes = true; });
    for (int i = 1; i <= 12; ++i) {
        ASSERT_TRUE(r.step(30));
        EXPECT_EQ(r.source.played.device_errors().size(), size_t(i > 10 ? i - 10 : 0)) << "failure " << i;
    }
    EXPECT_EQ(r.source.played.device_errors(), (std::vector<int>{1, 1}));
    EXPECT_EQ(r.device->GetError(), 0) << "set only while reporting";
    // One accepted write is enough to clear the run of failures.
    r.driver->with([](auto& script, auto&) { script.refuse_writes = false; });
    ASSERT_TRUE(r.step(30));
    EXPECT_EQ(r.state().writeFailures, 0);
}

TEST(wave_device, restarts_a_stalled_timer_twice_at_most) {
    rig r;
    ASSERT_EQ(r.start(), 0);
    // The clock gains 10 ms with each reading, whatever real time has passed, so the ticks keep
    // looking late; 200 of them give a third restart ample chance to show.
    r.driver->with([](auto& script, auto&) { script.clock_step = 10; });  // every tick 10 ms late
    ASSERT_TRUE(r.driver->wait_reads(200));
    EXPECT_EQ(r.state().timerRestarts, 2);
    r.driver->with([](auto& script, auto&) { script.clock_step = 0; });
    // The last reading under the old script still moved the clock by 10, so the first of these
    // three sees a gap, the second sees none, and the third tells that the second's tick is
    // finished.
    ASSERT_TRUE(r.driver->wait_reads(3));
    EXPECT_EQ(r.state().timerRestarts, 0) << "regular ticks again";
    EXPECT_EQ(r.state().tickGaps, 0);
}

// Holds the play thread inside the feeder until opened. Opening waits (up to 10 s) until the
// thread has let go of the feeder; the gate opens itself at the end of its scope, so that
// the source the thread calls is still there whatever the test did.
class feeder_gate {
public:
    // After an open that succeeded this returns at once, the feeder being gone already.
    ~feeder_gate() { open(); }
    // Called by the play thread: waits (up to 30 s) for the gate to open.
    void hold() {
        std::unique_lock<std::mutex> lock(m_);
        inside_ = true;
        cv_.notify_all();
        // `open_` stays true, so blocks asked for after the opening pass straight through.
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }
    bool wait_inside() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_; });
    }
    // A weak reference, so that watching does not itself keep the feeder alive.
    void watch(std::weak_ptr<PlayoutFeeder> feeder) { feeder_ = std::move(feeder); }
    bool feeder_alive() const { return !feeder_.expired(); }
    // → whether the thread let go of the feeder in time.
    bool open() {
        {
            // Changed under the lock so that a thread between testing `open_` and going to sleep
            // cannot miss the notification.
            std::lock_guard<std::mutex> lock(m_);
            open_ = true;
        }
        cv_.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The end of the feeder's last reference signals nobody here, so it is polled, with a
        // deadline.
        while (!feeder_.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return feeder_.expired();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool inside_ = false;
    bool open_ = false;
    std::weak_ptr<PlayoutFeeder> feeder_;
};

TEST(wave_device, a_play_thread_that_will_not_stop_keeps_what_it_uses_until_it_ends) {
    rig r;
    feeder_gate gate;  // opens before the rig goes
    ASSERT_EQ(r.start(), 0);
    gate.watch(r.feeder);
    // The clock stands still, so no step is calling the source while its callback is replaced.
    r.source.on_block = [&gate] { gate.hold(); };
    r.driver->hold_ms(30);
    // Not step(): advance waits for two readings, and a thread held in the gate after the first
    // makes no second one.
    r.driver->with([](auto& script, auto&) { script.clock_ms += 10; });
    ASSERT_TRUE(gate.wait_inside());
    // Drops the test's own reference, so that once the device is deleted too, the feeder's life
    // shows whether the thread still holds it.
    r.feeder.reset();

    EXPECT_EQ(r.device->Terminate(), -1) << "it did not stop within 2 s";
    r.device.reset();
    EXPECT_EQ(r.driver->record().open_now, 0) << "the device is closed under it";
    EXPECT_TRUE(gate.feeder_alive()) << "the thread still holds the feeder";
    EXPECT_TRUE(gate.open()) << "the thread ended and let go of it";
    // The three are the priming blocks; the one the thread was fetching when held comes back after
    // the device was closed and is dropped.
    EXPECT_EQ(r.driver->record().writes.size(), 3u) << "nothing written after the device was closed";
}

TEST(wave_device, names_the_drivers_devices_and_opens_the_one_chosen) {
    rig r;
    ASSERT_EQ(r.device->Init(), 0);
    ASSERT_EQ(r.device->OutputDeviceCount(), 2);
    char name[128], id[128];
    ASSERT_EQ(r.device->OutputDeviceName(1, name, id), 0);
    EXPECT_STREQ(name, "Headphones (simulated)");
    EXPECT_STREQ(id, "sim:1");
    EXPECT_EQ(r.device->OutputDeviceName(2, name, id), -1);
    EXPECT_EQ(r.device->OutputDeviceName(0, nullptr, id), -1);
    // A refused choice must leave no device chosen, which the failing PrepareOutput then shows.
    EXPECT_EQ(r.device->UseOutputDevice(2), -1);
    EXPECT_EQ(r.device->PrepareOutput(), -1) << "no device chosen";
    ASSERT_EQ(r.device->UseOutputDevice(1), 0);
    ASSERT_EQ(r.device->PrepareOutput(), 0);
    EXPECT_EQ(r.driver->record().opened.back(), 1);
    EXPECT_TRUE(r.device->SpeakerOpen());
    EXPECT_EQ(r.device->UseOutputDevice(0), -1) << "not once prepared";
    EXPECT_EQ(r.device->StopOutput(), 0);
    EXPECT_EQ(r.driver->record().open_now, 0);
    EXPECT_EQ(r.device->Terminate(), 0);
    EXPECT_FALSE(r.device->Initialized());
}

// --- the mixer ------------------------------------------------------------------------------

struct mixer_rig {
    std::shared_ptr<sim_wave_driver> driver = sim_wave_driver::make();
    std::shared_ptr<fake_mixers> mixers = std::make_shared<fake_mixers>();
    WaveOutMixer mixer{mixers, driver};
};

TEST(wave_mixer, finds_the_first_connected_speaker_line_that_something_feeds) {
    struct layout_case {
        const char* why;
        std::vector<os::mixer_line> lines;
        // -1 lets the fake report the size of its layout. 41 is more than the one mixer laid out,
        // so that refusal rests on the count alone.
        int reported_count;
        int found;
    };
    auto inactive = usual_speakers();
    inactive.active = false;
    auto disconnected = usual_speakers();
    disconnected.disconnected = true;
    auto unfed = usual_speakers();
    // The line keeps its own volume and mute; only the missing sources rule it out.
    unfed.sources.clear();
    auto headphones = usual_speakers();
    headphones.kind = mixer_line_kind::headphones;
    // In the third case the usual speakers are nested as a source of another line, where they do
    // not count: the search takes destination lines. The last case shows that it goes on past
    // unfit lines to the next, and that headphones serve as well as speakers.
    const layout_case cases[] = {
        {"speakers", {usual_speakers()}, -1, 0},
        {"41 mixers: none looked at", {usual_speakers()}, 41, -1},
        {"only a line to elsewhere",
         {line(mixer_line_kind::other, {volume_control(1)}, {usual_speakers()})},
         -1,
         -1},
        {"inactive, disconnected and unfed lines passed over", {inactive, disconnected, unfed}, -1, -1},
        {"headphones after them", {inactive, disconnected, unfed, headphones}, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        mixer_rig r;
        r.mixers->layout = {c.lines};
        r.mixers->reported_count = c.reported_count;
        EXPECT_EQ(r.mixer.FindSpeakers(), c.found);
        EXPECT_EQ(r.mixer.OpenForRole(AudioDeviceGeneric::kDefaultDevice), c.found);
    }
}

TEST(wave_mixer, a_line_without_its_own_volume_takes_the_wave_out_sources) {
    mixer_rig r;
    // Control 7 stands ahead of control 3, so taking the first source that has a volume would set
    // the wrong one.
    r.mixers->layout = {
        {line(mixer_line_kind::speakers, {mute_control(2)},
              {line(mixer_line_kind::other, {volume_control(7)}),
               line(mixer_line_kind::wave_out, {volume_control(3, 1000, 100), mute_control(4)})})}};
    ASSERT_EQ(r.mixer.FindSpeakers(), 0);
    ASSERT_EQ(r.mixer.OpenForRole(AudioDeviceGeneric::kDefaultCommunicationDevice), 0);
    ASSERT_EQ(r.mixer.SetVolume(500), 0);
    // The extra parentheses keep the macro from splitting its arguments at the comma in the
    // braces.
    EXPECT_EQ((r.mixers->values[{0, 3}]), 500u);
    // Unlike the [] above, count does not create the entry it looks for.
    EXPECT_EQ(r.mixers->values.count({0, 7}), 0u) << "not another source's";
    uint32_t v = 0;
    ASSERT_EQ(r.mixer.GetVolume(&v), 0);
    EXPECT_EQ(v, 500u);
    ASSERT_EQ(r.mixer.GetMaxVolume(&v), 0);
    EXPECT_EQ(v, 1000u);
    ASSERT_EQ(r.mixer.GetMinVolume(&v), 0);
    EXPECT_EQ(v, 0u);
    uint16_t steps = 0;
    ASSERT_EQ(r.mixer.GetVolumeStep(&steps), 0);
    EXPECT_EQ(steps, 100);
    // The wave output source has a mute too, control 4; the line's control 2 goes first.
    ASSERT_EQ(r.mixer.SetMute(true), 0);
    EXPECT_EQ((r.mixers->values[{0, 2}]), 1u) << "the line's own mute";
}

TEST(wave_mixer, every_volume_and_mute_call_fails_while_no_mixer_is_open) {
    mixer_rig r;
    r.mixers->layout = {{usual_speakers()}};
    // The open and close that end the first round set up the second, which then meets a mixer that
    // was open and has been closed.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "never opened" : "closed");
        uint32_t v = 0;
        uint16_t steps = 0;
        bool b = false;
        EXPECT_EQ(r.mixer.SetVolume(10), -1);
        EXPECT_EQ(r.mixer.GetVolume(&v), -1);
        EXPECT_EQ(r.mixer.GetMaxVolume(&v), -1);
        EXPECT_EQ(r.mixer.GetMinVolume(&v), -1);
        EXPECT_EQ(r.mixer.GetVolumeStep(&steps), -1);
        EXPECT_EQ(r.mixer.VolumeAvailable(&b), -1);
        EXPECT_EQ(r.mixer.MuteAvailable(&b), -1);
        EXPECT_EQ(r.mixer.SetMute(true), -1);
        EXPECT_EQ(r.mixer.GetMute(&b), -1);
        EXPECT_EQ(r.mixer.Close(), -1);
        ASSERT_EQ(r.mixer.FindSpeakers(), 0);
        ASSERT_EQ(r.mixer.OpenForRole(AudioDeviceGeneric::kDefaultDevice), 0);
        ASSERT_EQ(r.mixer.SetVolume(10), 0);
        ASSERT_EQ(r.mixer.Close(), 0);
    }
}

TEST(wave_mixer, reports_muted_when_the_line_or_a_wave_out_source_is) {
    struct mute_case {
        uint32_t line, source;
        bool muted;
    };
    for (const auto& c : {mute_case{0, 0, false}, mute_case{0, 1, true}, mute_case{1, 0, true}}) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << ", source " << c.source);
        mixer_rig r;
        r.mixers->layout = {{usual_speakers()}};
        // Controls 2 and 4 are the mutes of the line and of its source. Both are given a value,
        // zeros included, because the fake's `value` fails for a control that has none.
        r.mixers->values = {{{0, 2}, c.line}, {{0, 4}, c.source}};
        ASSERT_EQ(r.mixer.FindSpeakers(), 0);
        ASSERT_EQ(r.mixer.OpenForRole(AudioDeviceGeneric::kDefaultDevice), 0);
        // Starts as the wrong answer, so a call that succeeds without storing one is caught.
        bool muted = !c.muted;
        ASSERT_EQ(r.mixer.GetMute(&muted), 0);
        EXPECT_EQ(muted, c.muted);
    }
}

TEST(wave_mixer, opens_the_mixer_that_the_wave_device_belongs_to) {
    struct device_case {
        const char* why;
        int mixer_id;  // the driver names for the device
        int opened;    // the mixer the volume reaches
    };
    const device_case cases[] = {
        {"the second mixer", 1, 1},
        {"none named: the first", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        mixer_rig r;
        r.mixers->layout = {{usual_speakers()}, {usual_speakers()}};
        r.driver->with([&](auto& script, auto&) { script.mixer_id = c.mixer_id; });
        ASSERT_EQ(r.mixer.FindSpeakers(), 0);
        ASSERT_EQ(r.mixer.OpenForDevice(1), 0);
        EXPECT_EQ(r.driver->record().opened, std::vector<int>{1}) << "the device opened to ask";
        EXPECT_EQ(r.driver->record().open_now, 0) << "and closed again";
        ASSERT_EQ(r.mixer.SetVolume(42), 0);
        // Both mixers have a control 1, so the mixer half of the key tells which one the volume
        // reached.
        EXPECT_EQ((r.mixers->values[{c.opened, 1}]), 42u);
    }
}

}  // namespace
