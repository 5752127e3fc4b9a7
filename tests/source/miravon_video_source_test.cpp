// The receiver video source: libx264 clips pushed as packet records come out of the tee as
// frames whose visible pictures match ffmpeg's own per-frame MD5s; pacing against the media
// clock (a timer per early picture, a new anchor that shortens or ends the wait), Stop and
// Start, a late input that gets the last picture at once, and the disposal of what is still
// queued when the source goes. Clock and timers are doubles that the tests drive, so every
// wait here ends on something the source signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/global_context.h"
#include "source/miravon_video_source.h"
#include "source/pin_chain.h"
#include "source/recyclable_memory_buffer.h"
#include "support/h264_test_plugin.h"
#include "support/media_clips.h"
#include "support/picture_sink.h"
#include "support/setup_skip.h"
#include "tests/source/fake_services.h"
#include "tests/source/test_nodes.h"

namespace miravon_video_source_test {

using namespace Corvane;
using miravon::test::h264_test_plugin;
using miravon::test::make_packet_record;
using miravon::test::picture_sink;
using miravon::test::test_node;
using miravon::test::test_packet_record;
using miravon::test::fake_clock;
using miravon::test::fake_schedule;

// Pushes one access unit of the clip as the session's record, presented at `time`.
int32_t push_unit(IMiravonVideoSource* source, const std::vector<uint8_t>& unit, int64_t time) {
    test_packet_record record = make_packet_record(unit, time);
    const int32_t result = source->PushData(&record, sizeof record, 0, 33);
    if (result != CORVANE_OK) av_packet_free(&record.packet);  // not queued: still ours
    return result;
}

// Pushes the access unit and waits until `sink` has seen one more picture. Pictures go out
// one at a time: the source's deliver adaptor hands a consumer that is still busy only the
// newest one.
bool push_and_wait(IMiravonVideoSource* source, picture_sink* sink, const std::vector<uint8_t>& unit,
                   int64_t time) {
    const size_t seen = sink->pictures().size();
    return push_unit(source, unit, time) == CORVANE_OK && sink->wait_for(seen + 1);
}

// A libx264 clip for every test of the source.
struct clip {
    std::vector<std::vector<uint8_t>> units;
    std::vector<std::string> md5s;
};
const clip& test_clip() {
    static const clip made = [] {
        clip c;
        if (!miravon::test::have_ffmpeg_x264()) return c;
        miravon::test::temp_dir dir;
        c.units = miravon::test::make_h264_clip(dir, "clip.h264", 200, 118, 8, "bframes=0", &c.md5s);
        return c;
    }();
    return made;
}

// A source over the libavcodec plug-in with a clock and timers the test drives, an
// allocator whose buffers it counts, and one input on its tee.
class receiver_video_source : public testing::Test {
protected:
    void SetUp() override {
        if (test_clip().units.empty()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
        ASSERT_EQ(test_clip().units.size(), test_clip().md5s.size());
        ASSERT_TRUE(plugin.usable()) << "libavcodec has no H.264 decoder";
        IMemoryBufferAllocator* made = nullptr;
        ASSERT_EQ(CreateRecyclableMemoryBufferAllocator(64, "test", &made), CORVANE_OK);
        allocator = CTvnPtr<IMemoryBufferAllocator>(made);
        IMiravonVideoSource* source_made = nullptr;
        ASSERT_EQ(CreateMiravonVideoSource(&plugin, &plugin, {clock.get(), allocator.get(), schedule.get()},
                                           &source_made),
                  CORVANE_OK);
        source = CTvnPtr<IMiravonVideoSource>(source_made);
        ASSERT_TRUE(VideoPinChain::Connect(source.get(), sink->input()));
    }
    void TearDown() override {
        // The source and its threads go first; then no buffer of the allocator may be out.
        source.Reset();
        if (allocator) {
            EXPECT_EQ(static_cast<CRecyclableMemoryBufferAllocator*>(allocator.get())->GetInUseCount(), 0);
        }
    }
    const std::vector<uint8_t>& unit(size_t i) { return test_clip().units[i]; }
    const std::string& md5(size_t i) { return test_clip().md5s[i]; }

    // Declared before the source, which reaches all of them from its threads.
    h264_test_plugin plugin;
    CTvnPtr<fake_clock> clock = fake_clock::make(10000);
    CTvnPtr<fake_schedule> schedule = fake_schedule::make();
    CTvnPtr<picture_sink> sink = picture_sink::make();
    CTvnPtr<IMemoryBufferAllocator> allocator;
    CTvnPtr<IMiravonVideoSource> source;
};

// ---- the road through the content factory -----------------------------------------------

TEST(receiver_video_source_road, decodes_pushed_access_units_into_frames_equal_to_ffmpegs_own) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    struct clip_case {
        const char* name;
        int width, height;
    };
    const clip_case kClips[] = {{"whole macroblocks", 160, 96}, {"padded to 16", 200, 118}};
    GContent& content = *GetContent(0);
    ASSERT_EQ(content.Init(), CORVANE_OK);
    struct uninit_at_end {
        ~uninit_at_end() { GetContent(0)->Uninit(); }
    } uninit;
    for (const auto& c : kClips) {
        SCOPED_TRACE(c.name);
        miravon::test::temp_dir dir;
        std::vector<std::string> md5s;
        const auto units =
            miravon::test::make_h264_clip(dir, "clip.h264", c.width, c.height, 10, "bframes=0", &md5s);
        ASSERT_FALSE(units.empty());
        ASSERT_EQ(units.size(), md5s.size());

        h264_test_plugin plugin;
        const auto sink = picture_sink::make();
        IMiravonVideoSource* made = nullptr;
        ASSERT_EQ(content.CreateMiravonVideoSource(&plugin, &plugin, &made), CORVANE_OK);
        CTvnPtr<IMiravonVideoSource> source(made);
        ASSERT_EQ(content.GetHelper()->ConnectVideo(source.get(), sink->input()), CORVANE_OK);
        ASSERT_EQ(source->Start(), CORVANE_OK);
        const uint32_t before = CGlobalContext::Instance().GetClock()->Get()->Now();
        for (size_t i = 0; i < units.size(); ++i)
            ASSERT_TRUE(
                push_and_wait(source.get(), sink.get(), units[i], 1000 + 33 * static_cast<int64_t>(i)));
        const uint32_t after = CGlobalContext::Instance().GetClock()->Get()->Now();
        source.Reset();

        const auto pictures = sink->pictures();
        ASSERT_EQ(pictures.size(), units.size()) << "one frame per access unit, none twice";
        const uint32_t stride = (c.width + 15) / 16 * 16, rows = (c.height + 15) / 16 * 16;
        for (size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(pictures[i].md5, md5s[i]);
            EXPECT_EQ(pictures[i].format, VideoPixelFormat_I420);
            EXPECT_EQ(pictures[i].flag, 0u) << "libx264 codes limited range";
            EXPECT_EQ(pictures[i].size.width, stride);
            EXPECT_EQ(pictures[i].size.height, rows);
            EXPECT_EQ(pictures[i].rect.width, c.width);
            EXPECT_EQ(pictures[i].rect.height, c.height);
            // Stamped with the framework clock on delivery, not with the presentation time.
            EXPECT_LE(pictures[i].timestamp - before, after - before);
        }
    }
}

// ---- pushing, starting and stopping ------------------------------------------------------

TEST_F(receiver_video_source, refuses_empty_pushes_and_queues_nothing_for_them) {
    test_packet_record record = make_packet_record(unit(0), 0);
    EXPECT_EQ(source->PushData(nullptr, sizeof record, 0, 33), CORVANE_E_INVALIDARG);
    EXPECT_EQ(source->PushData(&record, 0, 0, 33), CORVANE_E_INVALIDARG);
    av_packet_free(&record.packet);
    source.Reset();
    EXPECT_EQ(plugin.disposes.load(), 0) << "nothing was queued";
    EXPECT_EQ(plugin.decodes.load(), 0);
}

TEST_F(receiver_video_source, runs_one_delivery_thread_that_a_new_start_resumes_over_the_queued_packets) {
    ASSERT_EQ(source->Start(), CORVANE_OK);
    ASSERT_EQ(source->Start(), CORVANE_OK) << "a second Start changes nothing";
    for (size_t i = 0; i < 3; ++i)
        ASSERT_TRUE(push_and_wait(source.get(), sink.get(), unit(i), 1000));
    ASSERT_EQ(source->Stop(), CORVANE_OK);

    // Queued while stopped: nothing decodes them until the next Start, which takes them in
    // order (the adaptor may let a busy sink skip all but the newest).
    for (size_t i = 3; i < 6; ++i)
        ASSERT_EQ(push_unit(source.get(), unit(i), 1000), CORVANE_OK);
    EXPECT_EQ(plugin.decodes.load(), 3);
    ASSERT_EQ(source->Start(), CORVANE_OK);
    ASSERT_TRUE(sink->wait_for_md5(md5(5)));
    ASSERT_EQ(source->Stop(), CORVANE_OK);
    ASSERT_EQ(source->Stop(), CORVANE_OK) << "stopping a stopped source";
    EXPECT_EQ(plugin.decodes.load(), 6);

    const auto pictures = sink->pictures();
    ASSERT_GE(pictures.size(), 4u);
    size_t next = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        while (next < 6 && md5(next) != pictures[i].md5)
            ++next;
        EXPECT_LT(next, 6u) << "a picture of the clip, after the one before";
        if (i < 3) {
            EXPECT_EQ(next, i) << "pushed one at a time: none skipped";
        }
        ++next;
        EXPECT_EQ(pictures[i].timestamp, 10000u) << "pacing off: the clock's time at delivery";
    }
    EXPECT_TRUE(plugin.positions().empty()) << "the observer hears only while pacing";
    EXPECT_EQ(schedule->added(), 0u);
}

TEST_F(receiver_video_source, destruction_disposes_of_the_queued_packets_through_the_plugin) {
    for (size_t i = 0; i < 4; ++i)
        ASSERT_EQ(push_unit(source.get(), unit(i), 1000), CORVANE_OK);
    source.Reset();  // never started: all four are still queued
    EXPECT_EQ(plugin.decodes.load(), 0);
    EXPECT_EQ(plugin.disposes.load(), 4);
    EXPECT_EQ(plugin.drops.load(), 1) << "the plug-in is reset once";
    EXPECT_TRUE(sink->pictures().empty());
}

// ---- an input connected later ------------------------------------------------------------

TEST_F(receiver_video_source, an_input_connected_later_gets_the_last_picture_at_once_with_a_fresh_timestamp) {
    const auto early = picture_sink::make();
    ASSERT_TRUE(VideoPinChain::Connect(source.get(), early->input()));
    EXPECT_TRUE(early->pictures().empty()) << "no picture yet, nothing to hand over";

    ASSERT_EQ(source->Start(), CORVANE_OK);
    for (size_t i = 0; i < 3; ++i)  // `early` is the tee's last input
        ASSERT_TRUE(push_and_wait(source.get(), early.get(), unit(i), 1000));
    ASSERT_EQ(sink->pictures().size(), 3u);

    clock->now = 25000;
    const auto late = picture_sink::make();
    ASSERT_TRUE(VideoPinChain::Connect(source.get(), late->input()));
    // Handed over inside Connect, on this thread.
    auto pictures = late->pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].md5, md5(2));
    EXPECT_EQ(pictures[0].timestamp, 25000u);
    EXPECT_EQ(sink->pictures().back().timestamp, 10000u) << "the original keeps its own";

    EXPECT_EQ(source->Connect(late.get()), CORVANE_FALSE);
    EXPECT_EQ(late->pictures().size(), 1u) << "connecting again hands nothing over";
    EXPECT_EQ(source->IsConnected(late.get()), CORVANE_OK);

    // From here it gets the stream like the others.
    ASSERT_TRUE(push_and_wait(source.get(), late.get(), unit(3), 1000));
    EXPECT_EQ(late->pictures()[1].md5, md5(3));
    EXPECT_TRUE(VideoPinChain::Disconnect(source.get(), late->input()));
    EXPECT_EQ(source->IsConnected(late.get()), CORVANE_FALSE);
}

// ---- pictures that come out of one packet together ----------------------------------------

// A plug-in that turns each packet into three 16 x 16 pictures at once, as a decoder gives up
// the pictures it held when its stream ends; each is filled with a value of its own, counted
// from 0. Tests wait on the number of take_output calls.
class burst_plugin final : public IMiravonVideoSourceTranscodePlugin {
public:
    static constexpr uint32_t kSide = 16;
    static constexpr uint32_t kBytes = kSide * kSide * 3 / 2;

    ~burst_plugin() { drop_output(); }

    int32_t check() override { return CORVANE_OK; }
    int32_t drop_output() override {
        std::lock_guard hold(lock_);
        for (IMemoryBuffer* buffer : outputs_)
            buffer->Release();
        outputs_.clear();
        return CORVANE_OK;
    }
    int32_t decode_packet(void* bytes, uint32_t size, uint32_t, uint32_t,
                          IMemoryBufferAllocator* allocator) override {
        release_packet(bytes, size);
        std::lock_guard hold(lock_);
        for (int i = 0; i < 3; ++i) {
            IMemoryBuffer* buffer = nullptr;
            uint8_t* data = nullptr;
            if (allocator->Alloc(kBytes, &buffer) != CORVANE_OK) return CORVANE_E_OUTOFMEMORY;
            buffer->GetData(&data);
            buffer->SetLength(kBytes);
            std::memset(data, next_value_++, kBytes);
            outputs_.push_back(buffer);
        }
        return CORVANE_OK;
    }
    int32_t take_output(IMemoryBuffer** buffer, uint32_t* kind, uint32_t* full_range, uint32_t size[2],
                        uint32_t region[4], uint32_t* time) override {
        std::lock_guard hold(lock_);
        ++takes_;
        changed_.notify_all();
        *buffer = nullptr;
        if (outputs_.empty()) return CORVANE_OK;
        *buffer = outputs_.front();
        outputs_.erase(outputs_.begin());
        *kind = VideoPixelFormat_I420;
        *full_range = 0;
        size[0] = size[1] = kSide;
        const uint32_t whole[4] = {0, 0, kSide, kSide};
        std::copy(whole, whole + 4, region);
        *time = 0;
        return CORVANE_OK;
    }
    int32_t release_packet(void* bytes, uint32_t size) override {
        test_packet_record record;
        if (bytes == nullptr || size != sizeof record) return CORVANE_E_INVALIDARG;
        std::memcpy(&record, bytes, sizeof record);
        av_packet_free(&record.packet);
        std::memset(bytes, 0, sizeof record.packet);
        return CORVANE_OK;
    }

    // Until take_output was asked `n` times (at most 20 s).
    bool wait_takes(int n) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return takes_ >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<IMemoryBuffer*> outputs_;  // one reference each
    uint8_t next_value_ = 0;
    int takes_ = 0;
};

class receiver_video_source_burst : public testing::Test {
protected:
    void SetUp() override {
        IMemoryBufferAllocator* made = nullptr;
        ASSERT_EQ(CreateRecyclableMemoryBufferAllocator(16, "test", &made), CORVANE_OK);
        allocator = CTvnPtr<IMemoryBufferAllocator>(made);
        IMiravonVideoSource* source_made = nullptr;
        ASSERT_EQ(CreateMiravonVideoSource(&plugin, nullptr, {clock.get(), allocator.get(), schedule.get()},
                                           &source_made),
                  CORVANE_OK);
        source = CTvnPtr<IMiravonVideoSource>(source_made);
        input->keep_frames = true;
        input->hold();  // busy with each picture until the test lets it go on
        ASSERT_TRUE(VideoPinChain::Connect(source.get(), static_cast<IVideoInput*>(input.get())));
    }
    void TearDown() override {
        input->release();
        source.Reset();
    }
    // The value each picture the input received was filled with, in order.
    std::vector<uint8_t> values() {
        std::vector<uint8_t> out;
        for (const auto& frame : input->kept()) {
            const uint8_t* data = GetVideoFrameData(frame.get());
            out.push_back(data != nullptr ? data[0] : 0xFF);
        }
        return out;
    }
    int32_t push() {
        test_packet_record record = make_packet_record({0, 0, 0, 1}, 0);
        const int32_t result = source->PushData(&record, sizeof record, 0, 33);
        if (result != CORVANE_OK) av_packet_free(&record.packet);
        return result;
    }

    burst_plugin plugin;
    CTvnPtr<fake_clock> clock = fake_clock::make(10000);  // stands still unless a test moves it
    CTvnPtr<fake_schedule> schedule = fake_schedule::make();
    CTvnPtr<test_node> input = test_node::make();
    CTvnPtr<IMemoryBufferAllocator> allocator;
    CTvnPtr<IMiravonVideoSource> source;
};

// The adaptor would let the newest picture replace the one a busy input has not taken; the
// pictures of one packet are a stream's last and all of them go on. WaitIdle returns once
// the input has the last one.
TEST_F(receiver_video_source_burst, every_picture_of_one_packet_reaches_a_busy_input_in_order) {
    EXPECT_EQ(source->WaitIdle(1000), CORVANE_FALSE) << "no delivery thread yet";
    ASSERT_EQ(source->Start(), CORVANE_OK);
    EXPECT_EQ(source->WaitIdle(1000), CORVANE_OK) << "nothing queued: idle at once";

    ASSERT_EQ(push(), CORVANE_OK);
    ASSERT_TRUE(input->wait_for(1)) << "the first is with the input, which is busy with it";
    ASSERT_TRUE(plugin.wait_takes(2)) << "the source has the second in hand";
    EXPECT_EQ(source->WaitIdle(0), CORVANE_FALSE) << "not idle while the input is busy";
    input->release();
    EXPECT_EQ(source->WaitIdle(1000), CORVANE_OK);
    EXPECT_EQ(values(), (std::vector<uint8_t>{0, 1, 2}))
        << "all three were handed on when it returned";
}

// An input that stays busy holds the delivery thread only for a while of the source's clock
// after the picture before went out; then the pictures go on, and the adaptor keeps the
// newest for when the input is back.
TEST_F(receiver_video_source_burst, an_input_that_stays_busy_holds_the_delivery_thread_only_for_a_while) {
    ASSERT_EQ(source->Start(), CORVANE_OK);
    ASSERT_EQ(push(), CORVANE_OK);
    ASSERT_TRUE(input->wait_for(1));
    ASSERT_TRUE(plugin.wait_takes(2));
    clock->now += 1000;
    ASSERT_TRUE(plugin.wait_takes(3)) << "the second went on after the wait";
    clock->now += 1000;
    ASSERT_TRUE(plugin.wait_takes(4)) << "and the third: the packet is done";
    input->release();
    EXPECT_EQ(source->WaitIdle(1000), CORVANE_OK);
    EXPECT_EQ(values(), (std::vector<uint8_t>{0, 2}));
}

// ---- pacing ------------------------------------------------------------------------------

// SetMode(1000) at clock 10000; the picture is presented at 1200 and decoded at 10050, when
// the media position is 1050: it waits 150 ms.
class receiver_video_source_pacing : public receiver_video_source {
protected:
    void SetUp() override {
        receiver_video_source::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(source->SetMode(1000), CORVANE_OK);
        clock->now = 10050;
        ASSERT_EQ(source->Start(), CORVANE_OK);
        ASSERT_EQ(push_unit(source.get(), unit(0), 1200), CORVANE_OK);
        const fake_schedule::timer first = schedule->wait_added(1);
        ASSERT_NE(first.sink, nullptr) << "no pacing timer";
        ASSERT_EQ(first.due, 150u);
    }
};

TEST_F(receiver_video_source_pacing, holds_an_early_picture_until_its_timer_fires) {
    EXPECT_TRUE(sink->pictures().empty()) << "nothing goes out before the timer";
    clock->now = 10200;
    schedule->fire(1);
    ASSERT_TRUE(sink->wait_for(1));
    EXPECT_TRUE(schedule->wait_removed(1));
    const auto pictures = sink->pictures();
    EXPECT_EQ(pictures[0].md5, md5(0));
    EXPECT_EQ(pictures[0].timestamp, 10200u) << "the clock's time at delivery";
    EXPECT_EQ(plugin.positions(), std::vector<uint32_t>{1050}) << "the media position the wait began from";
}

TEST_F(receiver_video_source_pacing, a_new_anchor_paces_a_waiting_picture_again) {
    struct anchor_case {
        const char* name;
        bool clear;         // ClearMode instead of SetMode
        int32_t behind;     // the new anchor: the picture's time minus this
        uint32_t next_due;  // 0: released at once
    };
    const anchor_case kCases[] = {
        {"anchor at the picture's time releases it", false, 0, 0},
        {"anchor past it releases it", false, -250, 0},
        {"anchor closer shortens the wait", false, 100, 100},
        {"pacing off releases it", true, 0, 0},
    };
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        SCOPED_TRACE(c.name);
        // Every case starts from a picture waiting 150 ms (the first one from SetUp).
        const uint32_t time = i == 0 ? 1200 : 1150 + 100 * static_cast<uint32_t>(i);
        if (i > 0) {
            ASSERT_EQ(source->SetMode(time - 150), CORVANE_OK);
            const size_t timers = schedule->added();
            ASSERT_EQ(push_unit(source.get(), unit(i), time), CORVANE_OK);
            ASSERT_EQ(schedule->wait_added(timers + 1).due, 150u);
        }
        const size_t waiting = schedule->added();
        ASSERT_EQ(c.clear ? source->ClearMode() : source->SetMode(time - c.behind), CORVANE_OK);
        ASSERT_TRUE(schedule->wait_removed(waiting)) << "the old timer goes";
        if (c.next_due != 0) {
            EXPECT_EQ(schedule->wait_added(waiting + 1).due, c.next_due);
            EXPECT_TRUE(sink->pictures().size() == i) << "still waiting";
            schedule->fire(waiting + 1);
        }
        ASSERT_TRUE(sink->wait_for(i + 1));
        EXPECT_EQ(sink->pictures()[i].md5, md5(i));
    }
    // Pacing is off now: the next picture goes out as soon as it is decoded.
    const size_t timers = schedule->added();
    ASSERT_TRUE(push_and_wait(source.get(), sink.get(), unit(4), 99999));
    EXPECT_EQ(schedule->added(), timers);
}

TEST_F(receiver_video_source_pacing, stop_during_the_wait_drops_the_picture_and_start_resumes) {
    ASSERT_EQ(source->Stop(), CORVANE_OK);
    EXPECT_TRUE(schedule->wait_removed(1));
    EXPECT_TRUE(sink->pictures().empty()) << "the waiting picture is not delivered";
    EXPECT_TRUE(plugin.positions().empty());

    // A late picture (presented before the media position) goes out without a timer. The
    // plug-in never goes back in time, so it is presented at 1233, and the media position is
    // 1300 by now.
    ASSERT_EQ(push_unit(source.get(), unit(1), 900), CORVANE_OK);
    clock->now = 10300;
    ASSERT_EQ(source->Start(), CORVANE_OK);
    ASSERT_TRUE(sink->wait_for(1));
    EXPECT_EQ(sink->pictures()[0].md5, md5(1));
    EXPECT_EQ(sink->pictures()[0].timestamp, 10300u);
    EXPECT_EQ(schedule->added(), 1u);
    EXPECT_EQ(plugin.positions(), std::vector<uint32_t>{1300});
}

TEST_F(receiver_video_source_pacing, a_timer_that_cannot_be_added_lets_the_picture_go_at_once) {
    schedule->fire(1);
    ASSERT_TRUE(sink->wait_for(1));
    schedule->refuse = true;
    // Presented at 1300, 250 ms after the media position.
    ASSERT_TRUE(push_and_wait(source.get(), sink.get(), unit(1), 1300));
    EXPECT_EQ(sink->pictures()[1].md5, md5(1));
}

}  // namespace
