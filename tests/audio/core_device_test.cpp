// The shared-mode output device over a scripted sound server: the format search and the
// buffer it asks for, the feeder told the format opened, the render loop's pre-fill, its
// 10 ms blocks and its delay formula, the failures that stop and reset the stream and reach
// the source, letting queued audio play out at a stop, and a render thread that hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device_core.h"
#include "audio/playout_feeder.h"
#include "common/platform/util/mem_log_file.h"
#include "fake_sound_server.h"
#include "recording_sink.h"

namespace core_device_test {

using miravon::test::fake_sound_server;
using miravon::test::recording_sink;
using Waits = AudioDeviceWindowsCore::Waits;

// The first wait is for the samples-ready event and the third for the render thread to end at a
// stop; the tests of those two timeouts shorten just that value.
constexpr Waits kPatient{60000, 10000, 10000};  // nothing in these tests should time out

// A device on the scripted server, attached to a feeder that hands every block to `sink`.
// Declared in this order so that the device (and its render thread) goes first.
struct rig {
    // Leaves the device initialised, on the default output and attached, so a test has only to
    // prepare and start it.
    explicit rig(Waits waits = kPatient) {
        feeder->SetSource(&sink);
        device = std::make_unique<AudioDeviceWindowsCore>(0, server, waits);
        device->Init();
        device->UseDefaultOutputDevice(AudioDeviceGeneric::kDefaultDevice);
        device->AttachDeviceBuffer(feeder.get());
    }
    // The stream asks for data with `room` frames free and the clock at `position_us`.
    void ask(uint32_t room, uint64_t position_us = 0) {
        // The device sees the fill level, not the room: with 1440 frames of buffer, a room of 480
        // becomes a padding of 960. The room must not exceed the buffer.
        server->with([&](auto& script, auto&) {
            script.padding = script.buffer_frames - room;
            script.position_us = position_us;
        });
        // Signalled last, so that the render thread wakes to the padding and position just set and
        // not to the previous ones.
        server->ask_for_data();
    }

    std::shared_ptr<fake_sound_server> server = fake_sound_server::make();
    recording_sink sink;
    std::shared_ptr<PlayoutFeeder> feeder = std::make_shared<PlayoutFeeder>();
    std::unique_ptr<AudioDeviceWindowsCore> device;
};

// Serves both as an endpoint that accepts any 16-bit PCM and as the check on what the device asked
// for.
bool pcm16(const os::sound_format& f) {
    return f.kind == os::sample_kind::pcm16;
}

TEST(core_device, format_search_takes_the_first_candidate_the_endpoint_accepts) {
    struct format_case {
        const char* name;
        os::sound_format mix;
        std::function<bool(const os::sound_format&)> accepts;
        bool stereo;
        int rate, channels;  // opened; rate 0: preparing fails
        uint32_t buffer_us;
        size_t tries;
    };
    const os::sound_format float48{os::sample_kind::float32, 48000, 2, 32, 8};
    const auto none = [](const os::sound_format&) { return false; };
    // The number of tries pins the search order. With stereo wanted, the first 44.1 kHz candidate
    // is the third and 16 kHz mono is the sixth. When all 12 are refused, the device falls back on
    // the mix format, which works for a float mix but not for the 24-bit one.
    const format_case cases[] = {
        {"48 kHz stereo float mix: 48 kHz stereo PCM at the first try", float48, pcm16, true, 48000, 2, 0, 1},
        {"SetStereo(false): mono first", float48, pcm16, false, 48000, 1, 0, 1},
        {"a 44.1 kHz device asks for a 30 ms buffer", float48,
         [](const os::sound_format& f) { return pcm16(f) && f.rate == 44100; }, true, 44100, 2, 30000, 3},
        {"a 16 kHz mono-only device", float48,
         [](const os::sound_format& f) { return pcm16(f) && f.rate == 16000 && f.channels == 1; }, true,
         16000, 1, 0, 6},
        {"no candidate: the float mix made 16-bit in place", float48, none, true, 48000, 2, 0, 12},
        {"no candidate: a 44.1 kHz 6-channel float mix",
         {os::sample_kind::float32, 44100, 6, 32, 24},
         none,
         true,
         44100,
         6,
         30000,
         12},
        {"no candidate and a 24-bit mix: nothing to open",
         {os::sample_kind::other, 48000, 2, 24, 6},
         none,
         true,
         0,
         0,
         0,
         12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig r;
        r.server->with([&](auto& script, auto&) {
            // Both the endpoint's script and the stereo choice must be in place before
            // PrepareOutput, which runs the search.
            script.mix = c.mix;
            script.accepts = c.accepts;
        });
        ASSERT_EQ(r.device->SetStereo(c.stereo), 0);
        if (c.rate == 0) {
            EXPECT_EQ(r.device->PrepareOutput(), -1);
            EXPECT_FALSE(r.device->OutputPrepared());
            EXPECT_EQ(r.server->record().asked.size(), c.tries);
            continue;
        }
        ASSERT_EQ(r.device->PrepareOutput(), 0);
        const auto rec = r.server->record();
        EXPECT_EQ(rec.asked.size(), c.tries);
        // The endpoint is asked about 16-bit PCM only, even where the mix is float. A frame takes
        // two bytes per channel, so stereo has a block_align of 4.
        for (const auto& f : rec.asked) {
            EXPECT_TRUE(pcm16(f));
            EXPECT_EQ(f.bits, 16);
            EXPECT_EQ(f.block_align, 2 * f.channels);
        }
        ASSERT_TRUE(rec.opened);
        EXPECT_EQ(rec.format.kind, os::sample_kind::pcm16);
        EXPECT_EQ(rec.format.bits, 16);
        EXPECT_EQ(rec.format.rate, c.rate);
        EXPECT_EQ(rec.format.channels, c.channels);
        EXPECT_EQ(rec.format.block_align, 2 * c.channels);
        EXPECT_EQ(rec.buffer_us, c.buffer_us);
        // The answer follows the format opened, not the earlier SetStereo call: the mono-only
        // device and the 6-channel one both report false after stereo was requested.
        bool stereo = false;
        r.device->GetStereo(&stereo);
        EXPECT_EQ(stereo, c.channels == 2);

        // The feeder makes blocks in the format opened.
        ASSERT_EQ(r.device->StartOutput(), 0);
        // Frames in 10 ms: 480 at 48 kHz, 441 at 44.1 kHz, 160 at 16 kHz. The scripted buffer is
        // three such blocks, so asking with room for one sets the padding to two blocks, 882
        // frames at 44.1 kHz.
        const uint32_t block = uint32_t(c.rate / 100);
        r.server->with([&](auto& script, auto&) { script.buffer_frames = 3 * block; });
        r.ask(block);
        // The block is made on the render thread, so the test has to wait for it before looking at
        // the sink.
        ASSERT_TRUE(r.sink.wait_blocks(1));
        const auto b = r.sink.blocks().front();
        EXPECT_EQ(b.rate, c.rate);
        // In the 6-channel case the sink is told 2 channels, while the data still covers all six:
        // 441 frames of 2 bytes by 6 channels, 5292 bytes.
        EXPECT_EQ(b.channels, std::min(c.channels, 2))
            << "the feeder makes up to two, and copies for the rest";
        EXPECT_EQ(b.data.size(), size_t(block) * 2 * c.channels) << "a block of the device's frames";
        EXPECT_EQ(r.device->StopOutput(), 0);
    }
}

TEST(core_device, render_thread_prefills_then_fills_whole_10_ms_blocks_and_tracks_the_delay) {
    rig r;
    ASSERT_EQ(r.device->PrepareOutput(), 0);
    ASSERT_EQ(r.device->StartOutput(), 0);
    EXPECT_TRUE(r.device->IsPlaying());
    // At 48 kHz, 1440 frames are 30 ms or three blocks. Both calls are on record by the time
    // StartOutput returns, so no wait is needed here.
    EXPECT_EQ(r.server->record().calls, (std::vector<std::string>{"silence 1440", "start"}))
        << "the whole buffer silent, then the stream started";
    uint16_t delay = 0;
    r.device->GetOutputDelay(&delay);
    EXPECT_EQ(delay, 50) << "10 ms latency + 10 ms period + 3 blocks of buffer";

    r.ask(479);  // less than a block
    // Waiting for this padding call makes sure the first request was handled on its own before the
    // second changes the script. With 479 frames free it writes nothing and does not read the
    // position.
    ASSERT_TRUE(r.server->wait_calls("padding", 1));
    // 1000 free frames hold two blocks of 480; the remaining 40 stay unfilled until a later
    // request.
    r.ask(1000, 20300);  // two whole blocks and a rest
    ASSERT_TRUE(r.server->wait_calls("position", 1));
    // The padding is read once per request, and the position once after the last write, so the
    // delay counts the blocks just written.
    EXPECT_EQ(r.server->record().calls,
              (std::vector<std::string>{"silence 1440", "start", "padding", "padding", "write 480",
                                        "write 480", "position"}));
    // The render thread stores the delay after the position call returns: wait for it.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for at most ten seconds. If the value never arrives, the loop ends and the check below
    // fails instead of hanging.
    do {
        r.device->GetOutputDelay(&delay);
        if (delay == 30) break;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < settle);
    // The 2400 frames are the 1440 of silence from the start plus two blocks of 480. That gives 50
    // - 20.3 = 29.7 ms, which rounds to 30.
    EXPECT_EQ(delay, 30) << "2400 frames written at 48 kHz = 50 ms, less 20.3 ms played, rounded";
    EXPECT_EQ(r.sink.block_count(), 2u);
    EXPECT_EQ(r.sink.thread_name(), "webrtc_core_aud") << "the feeder is asked on the render thread";
    EXPECT_NE(r.sink.threads().front(), tvn::calling_thread_id());

    ASSERT_EQ(r.device->StopOutput(), 0);
    // An ordinary stop does not reset the stream; the reset belongs to the failure path, which is
    // why the tests of lost streams wait for it.
    EXPECT_EQ(r.server->count("reset"), 0u);
    EXPECT_EQ(r.server->record().streams_alive, 0) << "stopping releases the stream";
    EXPECT_FALSE(r.device->IsPlaying());
    EXPECT_FALSE(r.device->OutputPrepared());
    r.device->GetOutputDelay(&delay);
    EXPECT_EQ(delay, 0);
    EXPECT_TRUE(r.sink.device_errors().empty());
}

TEST(core_device, a_lost_stream_is_stopped_and_reset_and_reported_to_the_source) {
    struct failure_case {
        const char* name;
        Waits waits;
        std::function<void(rig&)> cause;
    };
    // Each case has one way to fail. The first never asks for data and lets a 300 ms wait run out;
    // the others use the long waits, so that a timeout cannot be what ended the stream.
    const failure_case cases[] = {
        {"no samples-ready event within the wait", {300, 10000, 10000}, [](rig&) {}},
        {"a write the stream refuses", kPatient,
         [](rig& r) {
             // Set before the request, so that the first write after the silent pre-fill is the
             // one refused.
             r.server->with([](auto& script, auto&) { script.refuse_writes = true; });
             r.ask(480);
         }},
        {"a request the feeder refuses", kPatient,
         [](rig& r) {
             // An output rate of 0 leaves the feeder unable to make a block, so the request fails
             // before anything is written.
             r.feeder->SetOutputRate(0);
             r.ask(480);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig r(c.waits);
        ASSERT_EQ(r.device->PrepareOutput(), 0);
        ASSERT_EQ(r.device->StartOutput(), 0);
        c.cause(r);
        ASSERT_TRUE(r.server->wait_calls("reset", 1));
        const auto calls = r.server->record().calls;
        // Guards the index below: with fewer than two calls, size() - 2 would wrap round or run
        // off the list. Counting from the end is needed because the earlier calls differ from case
        // to case.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "stop");
        EXPECT_EQ(calls.back(), "reset");
        // The report follows the reset on the render thread; it has ended once StopOutput
        // returns.
        EXPECT_TRUE(r.device->IsPlaying()) << "playing until StopOutput";
        ASSERT_EQ(r.device->StopOutput(), 0);
        // Exactly one report per lost stream, although StopOutput runs after the failure as well.
        EXPECT_EQ(r.sink.device_errors(), std::vector<int>{1});
        EXPECT_EQ(r.device->GetError(), 0) << "the error flag is set only while it is reported";
        EXPECT_EQ(r.server->record().streams_alive, 0);
        // The device does not restart a lost stream by itself; the source is told and the rest is
        // left to it.
        EXPECT_EQ(r.server->count("start"), 1u);
    }
}

TEST(core_device, stopping_lets_the_buffer_play_out_before_the_stream_stops) {
    rig r;
    ASSERT_EQ(r.device->PrepareOutput(), 0);
    ASSERT_EQ(r.device->StartOutput(), 0);
    // Taken before the call, so that the measured time includes the whole wait. Only a lower bound
    // is checked, since a loaded machine may take longer.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(r.device->StopOutput(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(30))
        << "the 1440-frame buffer holds 30 ms";
    EXPECT_EQ(r.server->record().calls, (std::vector<std::string>{"silence 1440", "start", "stop"}));
}

// Counts a text in the in-memory log. The pieces handed to the callback are joined before the
// search, so a text split between two pieces is still found. The log may hold matches from earlier
// tests, so callers compare against a count taken beforehand.
size_t log_mentions(const std::string& what) {
    std::string text;
    tvn::mem_log_file::instance()->dump(&text, [](void* c, const char* data, uint32_t length) {
        static_cast<std::string*>(c)->append(data, length);
    });
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Opens a hung stream call when the scope ends, so that no early return leaves the render
// thread (and the device waiting for it) hanging.
struct release_at_exit {
    fake_sound_server& server;
    ~release_at_exit() { server.release_padding(); }
};

TEST(core_device, a_hung_render_thread_keeps_what_it_uses_until_it_ends) {
    // Only the stop wait is short, so the first StopOutput gives up after 200 ms while nothing
    // else can time out.
    rig r({60000, 10000, 200});
    release_at_exit release{*r.server};
    ASSERT_EQ(r.device->PrepareOutput(), 0);
    ASSERT_EQ(r.device->StartOutput(), 0);
    // The hold is set before the request, so the very first padding call hangs. Once that call is
    // on record, the render thread is known to be inside the stream.
    r.server->with([](auto& script, auto&) { script.hold_in_padding = true; });
    r.ask(480);
    ASSERT_TRUE(r.server->wait_calls("padding", 1));

    // A stop that times out changes nothing the thread relies on: the device still counts as
    // playing and prepared, Terminate is refused too, and the stream stays alive.
    EXPECT_EQ(r.device->StopOutput(), -1) << "the thread did not end within the stop wait";
    EXPECT_TRUE(r.device->IsPlaying());
    EXPECT_TRUE(r.device->OutputPrepared());
    EXPECT_EQ(r.device->Terminate(), -1);
    EXPECT_EQ(r.server->record().streams_alive, 1) << "the stream stays while its thread may use it";

    r.server->release_padding();
    EXPECT_EQ(r.device->StopOutput(), 0) << "a later stop finishes the job";
    EXPECT_EQ(r.server->record().streams_alive, 0);
    EXPECT_FALSE(r.device->IsPlaying());
    // The released call reports room for 480 frames, so the thread still renders that one block
    // before it notices the stop.
    EXPECT_EQ(r.sink.block_count(), 1u) << "the hung call went on to its block";
    // Two StopOutput calls and a Terminate still stop the stream only once.
    EXPECT_EQ(r.server->count("stop"), 1u);
}

TEST(core_device, the_destructor_waits_for_a_hung_render_thread) {
    // A feeder the device does not share in: only waiting keeps it safe from the thread.
    recording_sink sink;
    PlayoutFeeder feeder;
    feeder.SetSource(&sink);
    auto server = fake_sound_server::make();
    auto device = std::make_unique<AudioDeviceWindowsCore>(0, server, Waits{60000, 10000, 100});
    release_at_exit release{*server};
    device->Init();
    ASSERT_EQ(device->UseDefaultOutputDevice(AudioDeviceGeneric::kDefaultDevice), 0);
    device->AttachDeviceBuffer(&feeder);
    ASSERT_EQ(device->PrepareOutput(), 0);
    ASSERT_EQ(device->StartOutput(), 0);
    server->with([](auto& script, auto&) {
        // Without the rig's helper the padding is set by hand: room for 480 frames, one block.
        script.hold_in_padding = true;
        script.padding = script.buffer_frames - 480;
    });
    server->ask_for_data();
    ASSERT_TRUE(server->wait_calls("padding", 1));

    // Let the render thread go only once the destructor has waited out its stop wait.
    const size_t warned = log_mentions("render thread did not end");
    // A second thread has to do the release, because the reset below blocks this one until the
    // render thread ends. The deadline lets the hung call go even if the warning never appears.
    std::thread releaser([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log_mentions("render thread did not end") == warned &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server->release_padding();
    });
    device.reset();
    releaser.join();
    EXPECT_EQ(server->count("stop"), 1u) << "the thread ran to its end before the device went";
    EXPECT_EQ(sink.block_count(), 1u);
    EXPECT_EQ(server->record().streams_alive, 0);
}

}  // namespace
