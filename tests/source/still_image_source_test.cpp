// The still-image source: which pictures, rectangles and rates it takes, frames that share
// one buffer and carry its description, VFKEY_REPEATED from the second frame of a run, the
// period of its rate (a timer the test fires) and a rate of 0 that only delivers on request.
#include <gtest/gtest.h>

#include <vector>

#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/recyclable_memory_buffer.h"
#include "source/still_image_source.h"
#include "tests/source/fake_services.h"
#include "tests/source/test_nodes.h"

namespace still_image_source_test {

using namespace Corvane;
using miravon::test::fake_clock;
using miravon::test::fake_schedule;
using miravon::test::test_node;

// Checks a source that repeats one caller-supplied picture as video frames. Make creates the
// source on a fake clock, schedule and allocator and connects it to a sink that keeps the frames
// it receives. The tests then either ask for a single frame with DeliverOnce, or call Start and
// fire the armed timers by hand, so no test waits for real time to pass. What arrives is read back
// from the sink. The last test skips these helpers and creates the source through the content
// table.
class still_image_source : public testing::Test {
protected:
    // Returns the creation result unchanged so that a test can expect a refusal. Each call
    // replaces source_, which lets one test create many sources in turn; after a refusal source_
    // is empty and must not be used.
    int32_t Make(const StillImageDesc* desc, const StillImageRect* rect, float rate, uint8_t content = 0) {
        IStillImageSource* made = nullptr;
        const int32_t result = CreateStillImageSource(pixels_.data(), desc, rect, rate, content, clock_.get(),
                                                      allocator_.get(), schedule_.get(), &made);
        source_ = CTvnPtr<IStillImageSource>(made);
        if (made != nullptr) {
            // Set before the sink is connected, so that even the first frame is kept for kept().
            sink_->keep_frames = true;
            EXPECT_EQ(made->Connect(sink_.get()), CORVANE_OK);
        }
        return result;
    }
    // Lets go of the source while the clock, schedule, allocator and sink handed to it still
    // exist. Members are destroyed in reverse order, so declaring source_ last keeps the same
    // order.
    void TearDown() override { source_.Reset(); }

    // 12288 bytes, more than the largest accepted picture below needs (64 x 47 x 2 = 6016). One
    // value throughout lets a test recognise copied bytes at any offset.
    std::vector<uint8_t> pixels_ = std::vector<uint8_t>(64 * 48 * 4, 0x5a);
    CTvnPtr<fake_clock> clock_ = fake_clock::make(2000);
    CTvnPtr<fake_schedule> schedule_ = fake_schedule::make();
    CTvnPtr<IMemoryBufferAllocator> allocator_ = [] {
        IMemoryBufferAllocator* made = nullptr;
        CreateRecyclableMemoryBufferAllocator(16, "still test", &made);
        return CTvnPtr<IMemoryBufferAllocator>(made);
    }();
    CTvnPtr<test_node> sink_ = test_node::make();
    CTvnPtr<IStillImageSource> source_;
};

TEST_F(still_image_source, takes_the_formats_with_a_size_rectangles_inside_and_rates_up_to_30) {
    // The description is format, flag, width and height. Planar formats need both sides even, the
    // packed YUY2 and UYVY only the width. 24-bit rows are padded to 4 bytes: 33 x 3 = 99 becomes
    // 100. In the wrapping case 0xFFFFFFF0 + 32 is 16 in 32 bits, which a plain sum would accept
    // as inside a width of 64.
    const struct {
        const char* name;
        StillImageDesc desc;
        bool hasRect;
        StillImageRect rect;
        float rate;
        bool ok;
        uint32_t bytes;
    } cases[] = {
        {"I420", {1, 0, 64, 48}, false, {}, 30.0f, true, 64 * 48 * 3 / 2},
        {"YV12 full range", {2, 1, 64, 48}, false, {}, 15.0f, true, 64 * 48 * 3 / 2},
        {"NV12", {11, 0, 64, 48}, false, {}, 30.0f, true, 64 * 48 * 3 / 2},
        {"I420 odd width", {1, 0, 63, 48}, false, {}, 30.0f, false, 0},
        {"NV12 odd height", {11, 0, 64, 47}, false, {}, 30.0f, false, 0},
        {"YUY2 odd height", {3, 0, 64, 47}, false, {}, 30.0f, true, 64 * 47 * 2},
        {"UYVY odd width", {4, 0, 63, 48}, false, {}, 30.0f, false, 0},
        {"BGR24 rows padded", {5, 0, 33, 7}, false, {}, 30.0f, true, 7 * 100},
        {"RGB24 upside down", {8, 0, 33, 7}, false, {}, 30.0f, true, 7 * 100},
        {"no format", {0, 0, 64, 48}, false, {}, 30.0f, false, 0},
        {"RGBA32", {9, 0, 64, 48}, false, {}, 30.0f, false, 0},
        {"BGRA32", {10, 0, 64, 48}, false, {}, 30.0f, false, 0},
        {"NV21", {12, 0, 64, 48}, false, {}, 30.0f, false, 0},
        {"I420 with alpha", {13, 0, 64, 48}, false, {}, 30.0f, false, 0},
        {"flag 2", {1, 2, 64, 48}, false, {}, 30.0f, false, 0},
        {"empty", {1, 0, 0, 48}, false, {}, 30.0f, false, 0},
        {"rate 30.5", {1, 0, 64, 48}, false, {}, 30.5f, false, 0},
        {"rate 0", {1, 0, 64, 48}, false, {}, 0.0f, true, 64 * 48 * 3 / 2},
        {"negative rate", {1, 0, 64, 48}, false, {}, -1.0f, false, 0},
        {"a rectangle inside", {1, 0, 64, 48}, true, {16, 8, 48, 40}, 30.0f, true, 64 * 48 * 3 / 2},
        {"x + width beyond the picture", {1, 0, 64, 48}, true, {40, 0, 40, 48}, 30.0f, false, 0},
        {"y + height beyond the picture", {1, 0, 64, 48}, true, {0, 10, 64, 40}, 30.0f, false, 0},
        {"a sum that wraps", {1, 0, 64, 48}, true, {0xFFFFFFF0u, 0, 32, 48}, 30.0f, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t result = Make(&c.desc, c.hasRect ? &c.rect : nullptr, c.rate);
        ASSERT_EQ(result, c.ok ? CORVANE_OK : CORVANE_E_FAIL);
        if (!c.ok) continue;
        // Delivers without Start and before returning, so the frame can be read from the sink on
        // the next line.
        ASSERT_EQ(source_->DeliverOnce(), CORVANE_OK);
        IContainer* frame = sink_->kept().back().get();
        EXPECT_EQ(GetVideoFrameDataSize(frame), c.bytes);
        // For the 33x7 pictures the last byte, 699, is padding of the last row, so the caller's
        // padding is carried over too.
        EXPECT_EQ(GetVideoFrameData(frame)[c.bytes - 1], 0x5a) << "the caller's bytes, copied";
        EXPECT_EQ(GetVideoFrameValidRect(frame).width, int32_t(c.hasRect ? c.rect.width : c.desc.width));
        EXPECT_EQ(GetVideoFrameFormatFlag(frame), c.desc.flag);
    }
    // A missing out pointer has its own error code; a missing or unacceptable description gives
    // CORVANE_E_FAIL.
    EXPECT_EQ(CreateStillImageSource(nullptr, &cases[0].desc, nullptr, 30, 0, clock_.get(), allocator_.get(),
                                     schedule_.get(), nullptr),
              CORVANE_E_INVALIDARG);
    EXPECT_EQ(Make(nullptr, nullptr, 30), CORVANE_E_FAIL);
}

TEST_F(still_image_source, its_thread_sends_one_shared_buffer_every_period_repeated_after_the_first) {
    const StillImageDesc desc{1, 0, 64, 48};
    const StillImageRect rect{16, 8, 32, 32};
    ASSERT_EQ(Make(&desc, &rect, 30.0f, 1), CORVANE_OK);
    ASSERT_EQ(source_->Start(), CORVANE_OK);
    ASSERT_EQ(source_->Start(), CORVANE_OK) << "already running: one thread";
    // Blocks until the source's thread has armed its first timer; firing before that would have
    // nothing to fire.
    EXPECT_EQ(schedule_->wait_added(1).due, 33u) << "1000 / 30, truncated";
    schedule_->fire(1);
    ASSERT_TRUE(sink_->wait_for(1));
    // Moved only once the first frame has arrived and before the second timer fires, which fixes
    // the stamps at 2000 and 2033 whatever the thread timing.
    clock_->now = 2033;
    // Still 33 although the clock has moved on: due is a delay, not a point in time.
    ASSERT_EQ(schedule_->wait_added(2).due, 33u);
    schedule_->fire(2);
    ASSERT_TRUE(sink_->wait_for(2));
    ASSERT_EQ(source_->Stop(), CORVANE_OK);
    ASSERT_EQ(source_->Start(), CORVANE_OK) << "a new run";
    // The stopped run armed its third timer before it saw the stop.
    ASSERT_NE(schedule_->wait_added(4).sink, nullptr);
    // Timer 4 belongs to the new run. Timer 3 is never fired, so the third frame can only come
    // from the new run, and Stop has returned without needing that timer.
    schedule_->fire(4);
    ASSERT_TRUE(sink_->wait_for(3));

    const auto got = sink_->received();
    const auto kept = sink_->kept();
    // The third frame is the first of the second run, so it is not marked as repeated although it
    // shows the same picture. Its stamp stays 2033 because the clock was not moved again.
    const bool repeated[] = {false, true, false};
    const uint32_t stamps[] = {2000, 2033, 2033};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].repeated, repeated[i]);
        EXPECT_EQ(got[i].id, stamps[i]);
        // Compares addresses, not contents: the buffer is shared within a run and across Stop and
        // Start.
        EXPECT_EQ(GetVideoFrameData(kept[i].get()), GetVideoFrameData(kept[0].get())) << "one buffer";
        const TvnRect valid = GetVideoFrameValidRect(kept[i].get());
        EXPECT_EQ(valid.x, 16);
        EXPECT_EQ(valid.height, 32);
        float rate = 0;
        EXPECT_EQ(kept[i]->GetFloat(VFKEY_FRAME_RATE, &rate), CORVANE_OK);
        EXPECT_EQ(rate, 30.0f);
        uint8_t content = 0;
        EXPECT_EQ(kept[i]->GetBool(VFKEY_CONTENT_FLAG, &content), CORVANE_OK);
        EXPECT_TRUE(IsValidVideoFrame(kept[i].get(), VideoFrameCheck_Memory));
    }
}

TEST_F(still_image_source, at_rate_0_only_a_request_delivers) {
    const StillImageDesc desc{1, 0, 64, 48};
    ASSERT_EQ(Make(&desc, nullptr, 0.0f), CORVANE_OK);
    ASSERT_EQ(source_->Start(), CORVANE_OK);
    ASSERT_EQ(source_->DeliverOnce(), CORVANE_OK);
    ASSERT_EQ(source_->Stop(), CORVANE_OK);
    // Read after Stop, when the run is over and can no longer arm a timer.
    EXPECT_EQ(schedule_->added(), 0u) << "no period to wait for";
    const auto got = sink_->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].repeated);
}

// The table's function takes no clock, allocator or schedule. Init comes before the first use, and
// whatever was created is released before Uninit.
TEST(still_image_source_content, answers_in_the_content_table) {
    ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK);
    const std::vector<uint8_t> pixels(64 * 48 * 3 / 2);
    StillImageDesc desc{1, 0, 64, 48};
    IStillImageSource* made = nullptr;
    EXPECT_EQ(GetContent(0)->CreateStillImageSource(pixels.data(), &desc, nullptr, 30.5f, 0, &made), CORVANE_E_FAIL);
    // Each refusal differs from the accepted call in one argument only, so the width is put back
    // to 64 before the next check.
    desc.width = 63;
    EXPECT_EQ(GetContent(0)->CreateStillImageSource(pixels.data(), &desc, nullptr, 30.0f, 0, &made), CORVANE_E_FAIL);
    desc.width = 64;
    EXPECT_EQ(GetContent(0)->CreateStillImageSource(pixels.data(), &desc, nullptr, 30.0f, 0, nullptr),
              CORVANE_E_INVALIDARG);
    ASSERT_EQ(GetContent(0)->CreateStillImageSource(pixels.data(), &desc, nullptr, 30.0f, 0, &made), CORVANE_OK);
    CTvnPtr<IVideoOutput> output;
    EXPECT_EQ(output.Query(made, IID_IVideoOutput), CORVANE_OK);
    // The queried interface holds its own reference, which has to go as well before Uninit.
    output.Reset();
    made->Release();
    GetContent(0)->Uninit();
}

}  // namespace
