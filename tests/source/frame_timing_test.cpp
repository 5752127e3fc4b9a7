// Frame timing for the road benchmark: off unless the environment names a new file, which is
// made for the owner alone and never over an existing file or link; receipts found by media
// time until newer ones push them out; one line per frame handed on, the counts at the end;
// the receipt time carried on a frame in full 64 bits.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "source/frame_attributes.h"
#include "source/frame_timing.h"
#include "support/temp_dir.h"

namespace frame_timing_test {

using namespace Corvane;
using miravon::test::temp_dir;

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(frame_timing, is_off_without_the_environment_variable) {
    ASSERT_EQ(std::getenv("MIRAVON_FRAME_TIMING"), nullptr) << "the test must run without it";
    EXPECT_EQ(frame_timing_log::instance(), nullptr);
}

TEST(frame_timing, makes_a_new_file_for_its_owner_and_refuses_what_exists) {
    temp_dir dir;
    {
        auto log = frame_timing_log::create(dir / "timing");
        ASSERT_NE(log, nullptr);
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "timing").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string victim = dir / "victim";
    { std::ofstream(victim) << "kept"; }
    ASSERT_EQ(::symlink(victim.c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(frame_timing_log::create(victim), nullptr) << "an existing file";
    EXPECT_EQ(frame_timing_log::create(dir / "link"), nullptr) << "a link to one";
    EXPECT_EQ(frame_timing_log::create(dir / "timing"), nullptr) << "an earlier log";
    EXPECT_EQ(frame_timing_log::create(dir / "no-folder/timing"), nullptr);
    EXPECT_EQ(contents(victim), "kept");
}

TEST(frame_timing, finds_the_newest_receipt_of_a_media_time_until_newer_ones_push_it_out) {
    temp_dir dir;
    auto log = frame_timing_log::create(dir / "timing");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->frame_delivered(0), 0u) << "nothing received";

    log->frame_received(1000, 5000);
    log->frame_received(1016, 6000);
    log->frame_received(1000, 7000);  // the sender's clock came round again
    EXPECT_EQ(log->frame_delivered(1016), 6000u);
    EXPECT_EQ(log->frame_delivered(1000), 7000u);
    EXPECT_EQ(log->frame_delivered(1033), 0u);

    // 1016 is now the oldest but one; two receipts short of a full ring keep it.
    for (uint32_t i = 0; i < frame_timing_log::kRemembered - 2; ++i)
        log->frame_received(2000 + i, 10000 + i);
    EXPECT_EQ(log->frame_delivered(1016), 6000u);
    log->frame_received(9000, 90000);
    EXPECT_EQ(log->frame_delivered(1016), 0u) << "pushed out";
    EXPECT_EQ(log->frame_delivered(1000), 7000u) << "the newer receipt of 1000 stays";
    EXPECT_EQ(log->frame_delivered(9000), 90000u);
}

TEST(frame_timing, writes_a_line_per_frame_handed_on_and_the_counts_once_at_the_end) {
    temp_dir dir;
    const std::string path = dir / "timing";
    {
        auto log = frame_timing_log::create(path);
        ASSERT_NE(log, nullptr);
        log->frame_received(1000, 1'000'000);
        log->frame_received(1016, 17'000'000);
        log->frame_received(1033, 34'000'000);
        log->frame_delivered(1000);
        log->frame_delivered(1033);
        log->frame_handed_on(1'000'000, 3'500'000, 4'000'000);
        log->frame_handed_on(0, 40'000'000, 41'000'000);           // no known receipt
        log->frame_handed_on(17'000'000, 16'000'000, 18'000'000);  // before its receipt: not ours
        log->frame_handed_on(34'000'000, 34'000'000, 34'000'250);
        log->finish();
        log->frame_handed_on(1'000'000, 2'000'000, 3'000'000);  // after the end: not written
    }
    EXPECT_EQ(contents(path),
              "frame 2500000 3000000\n"
              "frame 0 250\n"
              "received 3 delivered 2 handed_on 4 unmatched 2\n");
}

// The stages before shared memory follow on the line only where all are known and in order:
// a breakdown that does not add up would point at the wrong stage.
TEST(frame_timing, adds_the_decode_and_delivery_stages_where_the_frame_carries_them_all) {
    temp_dir dir;
    const std::string path = dir / "timing";
    {
        auto log = frame_timing_log::create(path);
        ASSERT_NE(log, nullptr);
        using stages = frame_stage_times;
        log->frame_handed_on(1'000'000, 9'000'000, 9'500'000, stages{2'000'000, 6'000'000, 8'000'000});
        log->frame_handed_on(1'000'000, 9'000'000, 9'500'000, stages{0, 6'000'000, 8'000'000});  // no decode start
        log->frame_handed_on(1'000'000, 9'000'000, 9'500'000, stages{500'000, 6'000'000, 8'000'000});
        log->frame_handed_on(1'000'000, 9'000'000, 9'500'000, stages{2'000'000, 6'000'000, 5'000'000});
        log->finish();
    }
    EXPECT_EQ(contents(path),
              "frame 8000000 8500000 1000000 5000000 7000000\n"
              "frame 8000000 8500000\n"
              "frame 8000000 8500000\n"
              "frame 8000000 8500000\n"
              "received 0 delivered 0 handed_on 4 unmatched 0\n");

    IContainer* made = nullptr;
    ASSERT_TRUE(CreateFrameContainer(&made));
    CTvnPtr<IContainer> frame(made);
    uint64_t start = 1, delivered = 1;
    GetVideoFrameDecodeTimes(frame.get(), &start, &delivered);
    EXPECT_EQ(start + delivered, 0u) << "absent";
    ASSERT_TRUE(SetVideoFrameDecodeTimes(frame.get(), 0x1'0000'0001u, 0x2'0000'0002u));
    GetVideoFrameDecodeTimes(frame.get(), &start, &delivered);
    EXPECT_EQ(start, 0x1'0000'0001u);
    EXPECT_EQ(delivered, 0x2'0000'0002u);
}

TEST(frame_timing, carries_the_receipt_time_on_a_frame_in_full) {
    IContainer* made = nullptr;
    ASSERT_TRUE(CreateFrameContainer(&made));
    CTvnPtr<IContainer> frame(made);
    EXPECT_EQ(GetVideoFrameReceivedAt(frame.get()), 0u) << "absent";
    const uint64_t at = 0x0000'1234'8765'4321u;  // more than 32 bits
    ASSERT_TRUE(SetVideoFrameReceivedAt(frame.get(), at));
    EXPECT_EQ(GetVideoFrameReceivedAt(frame.get()), at);
    EXPECT_FALSE(SetVideoFrameReceivedAt(nullptr, at));
    EXPECT_EQ(GetVideoFrameReceivedAt(nullptr), 0u);
}

}  // namespace
