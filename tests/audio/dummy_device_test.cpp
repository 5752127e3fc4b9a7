// The paced dummy device: on an engine in packet mode it takes 10 ms of 48 kHz stereo from
// the feeder for every whole 10 ms of its clock, on its own time-critical play thread, where
// the source's Pull and OnPlayoutData arrive; stopping, terminating and destroying end all
// calls.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "audio/audio_device_dummy.h"
#include "audio/playout_feeder.h"
#include "audio/sarvo_playback.h"
#include "fake_clock.h"
#include "recording_sink.h"
#include "support/thread_probe.h"

namespace dummy_device_test {

using miravon::test::thread_ended;

using miravon::test::fake_clock;
using miravon::test::recording_sink;

// The engine takes this as its device factory and passes on the dummy flag given to Init. The
// tests use it with the flag set; without it there is no device.
std::unique_ptr<AudioDeviceGeneric> dummy_on_fake_clock(bool dummy) {
    if (!dummy) return nullptr;
    return std::make_unique<AudioDeviceDummy>(0, &fake_clock::counter, fake_clock::kFrequency);
}

TEST(dummy_device, paces_the_feeder_by_whole_10_ms_periods_of_its_clock) {
    // Set before the engine starts, because the first period is counted from the clock at the
    // start. The steps below are on the same scale, so 1035 means 35 ms of play.
    fake_clock::set(1000);
    recording_sink sink;
    auto engine = std::make_unique<CSarvoPlayback>(&dummy_on_fake_clock);
    ASSERT_EQ(engine->Init(&sink, true, true), 0);
    ASSERT_EQ(engine->StartPlayout(), 0);
    // Waiting for two clock reads gives the play thread time to act on the current value before
    // the blocks are counted. Without it, a count of 0 could merely mean that the thread had not
    // run yet.
    ASSERT_TRUE(fake_clock::wait_reads(2));
    EXPECT_EQ(sink.block_count(), 0u) << "no whole period yet";

    struct step {
        int64_t clock_ms;
        size_t blocks;  // in all, once the play thread has seen the reading
        const char* why;
    };
    // Each period taken moves the start by 10 ms, so remainders are kept. At 1035 three periods
    // move it to 1030; 1039 is 9 ms on and gives none; 1040 gives the fourth; 1100 is 60 ms on and
    // gives six more, ten in all.
    const step steps[] = {
        {1035, 3, "35 ms after the start: three periods"},
        {1039, 3, "the start moved by 30 ms only: 9 ms is no period"},
        {1040, 4, "the carried 5 ms and 5 more make one"},
        {1100, 10, "a late tick catches up every period"},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.why);
        fake_clock::set(s.clock_ms);
        ASSERT_TRUE(fake_clock::wait_reads(2));
        EXPECT_EQ(sink.block_count(), s.blocks);
    }

    const auto blocks = sink.blocks();
    for (const auto& b : blocks) {
        EXPECT_EQ(b.rate, 48000);
        EXPECT_EQ(b.channels, 2);
        EXPECT_EQ(b.bits, 16);
        // 480 frames of 2 channels at 2 bytes each.
        ASSERT_EQ(b.data.size(), 1920u);
        EXPECT_EQ(b.data, std::vector<uint8_t>(1920, 0)) << "packet mode plays silence";
    }
    EXPECT_EQ(sink.pulls(), 10) << "each request pulls until the source is empty (once here)";
    const auto threads = sink.threads();
    ASSERT_EQ(threads.size(), 1u) << "every call comes from one thread";
    EXPECT_NE(threads[0], tvn::calling_thread_id());
    EXPECT_EQ(sink.thread_name(), "webrtc_audio_mo");

    ASSERT_EQ(engine->StopPlayout(), 0);
    EXPECT_TRUE(thread_ended(threads[0])) << "stopping ends the play thread";
    // The clock jumps while playout is stopped. The new start is taken from 2000, so the 900 ms
    // since the last step are not made up: 2010 brings one block, the eleventh, and not
    // ninety-one.
    fake_clock::set(2000);
    ASSERT_EQ(engine->StartPlayout(), 0) << "and it starts again";
    ASSERT_TRUE(fake_clock::wait_reads(2));
    fake_clock::set(2010);
    ASSERT_TRUE(sink.wait_blocks(11));
    EXPECT_EQ(engine->Terminate(), 0);
    engine.reset();
    // Read after the engine is gone, which works because the sink belongs to the test and outlives
    // it.
    EXPECT_EQ(sink.block_count(), 11u) << "terminate and destroy end all calls";
}

TEST(dummy_device, a_device_deleted_while_playing_stops_its_thread_first) {
    fake_clock::set(0);
    recording_sink sink;
    auto feeder = std::make_shared<PlayoutFeeder>();
    feeder->SetSource(&sink);
    // Driven without an engine, the device needs its feeder attached and Init and PrepareOutput
    // done before StartOutput.
    auto device = std::make_unique<AudioDeviceDummy>(0, &fake_clock::counter, fake_clock::kFrequency);
    device->AttachDeviceBuffer(feeder.get());
    ASSERT_EQ(device->Init(), 0);
    ASSERT_EQ(device->PrepareOutput(), 0);
    ASSERT_EQ(device->StartOutput(), 0);
    EXPECT_TRUE(device->IsPlaying());
    fake_clock::set(10);
    ASSERT_TRUE(sink.wait_blocks(1));
    // The thread's number is copied while it runs, since after the reset there is only the number
    // left to check.
    const uint32_t play_thread = sink.threads().at(0);
    device.reset();
    EXPECT_TRUE(thread_ended(play_thread));
    feeder.reset();  // nothing uses it any more
}

TEST(dummy_device, answers_the_slots_it_does_not_support_neutrally) {
    PlayoutFeeder feeder;
    // This device is never started successfully, so it needs no fake clock.
    AudioDeviceDummy device(0);
    device.AttachDeviceBuffer(&feeder);
    char name[AudioDeviceGeneric::kNameBytes];
    char id[AudioDeviceGeneric::kNameBytes];
    // Filled with a non-zero byte so that the checks below prove the call clears both whole arrays
    // and does not merely put a terminator at the front.
    std::memset(name, 'x', sizeof name);
    std::memset(id, 'x', sizeof id);
    EXPECT_EQ(device.OutputDeviceCount(), 1);
    EXPECT_EQ(device.OutputDeviceName(0, name, id), 0);
    EXPECT_EQ(std::string(name, sizeof name), std::string(sizeof name, '\0'));
    EXPECT_EQ(std::string(id, sizeof id), std::string(sizeof id, '\0'));
    EXPECT_EQ(device.OutputDeviceName(1, name, id), -1);
    EXPECT_EQ(device.UseOutputDevice(1), -1);
    EXPECT_EQ(device.UseOutputDevice(0), 0);
    EXPECT_EQ(device.SetStereo(true), -1) << "although the feeder was given 2 channels";
    EXPECT_EQ(device.SetStereo(false), 0);
    // Starts as true, so that reading false shows the call wrote its answer.
    bool available = true;
    EXPECT_EQ(device.VolumeAvailable(&available), 0);
    EXPECT_FALSE(available);
    EXPECT_EQ(device.StartOutput(), -1) << "not prepared";
    ASSERT_EQ(device.PrepareOutput(), 0);
    // Device 0 was accepted a moment ago; preparing is what locks the choice.
    EXPECT_EQ(device.UseOutputDevice(0), -1) << "prepared";
}

}  // namespace
