// The playout feeder apart from its input paths: buffering limits within their ranges, no
// block before the device set the format, and no playout clock while packet mode buffers.
#include <gtest/gtest.h>

#include "audio/playout_feeder.h"
#include "recording_sink.h"

namespace feeder_test {

TEST(feeder, buffering_limits_keep_only_values_in_range) {
    PlayoutFeeder feeder;
    EXPECT_EQ(feeder.MinBufferingMs(), 100);
    EXPECT_EQ(feeder.MaxBufferingMs(), 4000);
    struct limits_case {
        int min_ms, max_ms;
        int expect_min, expect_max;  // in turn, each case on the state the one before left
    };
    const limits_case cases[] = {
        {300, 1000, 300, 1000},
        {10000, 5000, 300, 5000},  // the minimum is out of range; the maximum still fits above 300
        {0, 0, 0, 5000},           // a maximum must exceed the minimum
        {-1, 19999, 0, 19999},
        {50, 20000, 50, 19999},  // below 20000 only
        {200, 150, 200, 19999},
        {-1, 100, 200, 19999},  // never below the minimum in effect
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.min_ms) + ", " + std::to_string(c.max_ms));
        EXPECT_EQ(feeder.SetBufferingLimits(c.min_ms, c.max_ms), 0);
        EXPECT_EQ(feeder.MinBufferingMs(), c.expect_min);
        EXPECT_EQ(feeder.MaxBufferingMs(), c.expect_max);
    }
}

TEST(feeder, gives_no_block_before_the_device_set_the_format) {
    miravon::test::recording_sink sink;
    PlayoutFeeder feeder;
    feeder.SetSource(&sink);
    EXPECT_EQ(feeder.RequestPlayoutData(480), -1);
    feeder.SetOutputRate(48000);
    EXPECT_EQ(feeder.RequestPlayoutData(480), -1) << "no channels yet";
    feeder.SetOutputChannels(2);
    EXPECT_EQ(feeder.RequestPlayoutData(480), 480);
    EXPECT_EQ(feeder.RequestPlayoutData(38401), -1) << "more than the staging area holds";
    EXPECT_EQ(sink.block_count(), 1u);
    int64_t clock = 0;
    EXPECT_EQ(feeder.GetPlayoutClock(&clock), -1) << "packet mode is buffering";
    EXPECT_EQ(feeder.ReportDeviceError(1), 0);
    EXPECT_EQ(sink.device_errors(), std::vector<int>{1});
}

}  // namespace
