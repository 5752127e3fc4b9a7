// The jitter estimator on scripted arrivals of 20 ms packets at 8 kHz, with the output side
// running 10 ms calls: lateness, cumulative delay, peaks, the target level and its bounds,
// and a histogram that stays a probability distribution.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

#include "audio/jitter_buf_estimator.h"

namespace jitter_buf_estimator_test {

constexpr int32_t kRate = 8000;
constexpr int32_t kPacket = 160;  // 20 ms
constexpr int32_t kCall = 80;     // 10 ms

class arrivals {
public:
    explicit arrivals(int32_t slots = 600, int16_t extraDelayMs = 0) : slots_(slots) {
        e_.extraDelayMs = extraDelayMs;
        JitterBufEstimator_Init(&e_, slots);
        JitterBufEstimator_SetPacketLength(&e_, kPacket, kRate);
    }
    // The next packet after `calls` output calls (2 for one that is on time).
    void packet(int calls = 2) {
        for (int i = 0; i < calls; ++i)
            ASSERT_EQ(JitterBufEstimator_FilterLevel(&e_, 2 * kPacket, kCall, 1, 0), 0);
        // Packet reception restarts the reference at the first packet after a new length.
        if (e_.skip != 0)
            JitterBufEstimator_Restart(&e_, seq_, uint32_t(seq_) * kPacket, true);
        else
            ASSERT_EQ(JitterBufEstimator_Update(&e_, slots_, seq_, uint32_t(seq_) * kPacket, kRate, false), 0);
        ++seq_;
        const int64_t sum = std::accumulate(std::begin(e_.histogram), std::end(e_.histogram), int64_t{0});
        ASSERT_EQ(sum, int64_t{1} << 30) << "after packet " << seq_;
        ASSERT_LE(e_.optimalLevel, slots_ * 192);
    }
    void steady(int packets) {
        for (int i = 0; i < packets; ++i)
            packet();
    }
    const JitterBufEstimator& e() const { return e_; }

private:
    JitterBufEstimator e_{};
    int32_t slots_;
    uint16_t seq_ = 1;
};

TEST(jitter_estimator, steady_packets_keep_no_delay_and_the_40_ms_floor) {
    arrivals a;
    ASSERT_NO_FATAL_FAILURE(a.steady(300));
    EXPECT_EQ(a.e().cumulativeDelay, 0);
    EXPECT_GE(a.e().optimalLevel, 512);
    EXPECT_LE(a.e().optimalLevel, 2 * 256);  // nothing calls for more than the floor
    EXPECT_EQ(a.e().peakIndex, -1);
    EXPECT_EQ(a.e().quality.packetLength, kPacket);
}

TEST(jitter_estimator, extra_delay_raises_the_target) {
    arrivals a(600, 100);
    ASSERT_NO_FATAL_FAILURE(a.steady(50));
    EXPECT_EQ(a.e().optimalLevel, 5 * 256);
}

TEST(jitter_estimator, a_packet_400_ms_late_is_a_peak_of_height_19) {
    arrivals a;
    ASSERT_NO_FATAL_FAILURE(a.steady(50));
    ASSERT_NO_FATAL_FAILURE(a.packet(2 + 40));
    EXPECT_EQ(a.e().cumulativeDelay, 5118);  // 20 packets late, less the drift of 2
    EXPECT_EQ(a.e().largestCumulativeDelay, 5118);
    EXPECT_EQ(a.e().peakThreshold, 9);
    EXPECT_EQ(a.e().peakIndex, 0);
    EXPECT_EQ(a.e().peakHeights[0], 19);
    EXPECT_EQ(a.e().peakModeCounter, 2);
}

TEST(jitter_estimator, three_peaks_5_s_apart_enter_peak_mode) {
    arrivals a;
    ASSERT_NO_FATAL_FAILURE(a.steady(50));
    const int16_t counters[] = {2, 1, 0};
    for (int16_t expected : counters) {
        ASSERT_NO_FATAL_FAILURE(a.packet(2 + 40));
        EXPECT_EQ(a.e().peakModeCounter, expected);
        ASSERT_NO_FATAL_FAILURE(a.steady(250 - 21));  // 5 s between the peaks in all
    }
    EXPECT_EQ(a.e().largestPeakPeriod, 5 * kRate);
    ASSERT_GT(a.e().largestPeakHeight, 19);
    EXPECT_EQ(a.e().optimalLevel, a.e().largestPeakHeight * 256);
    // More than twice the largest period without a peak: back to the histogram's level.
    ASSERT_NO_FATAL_FAILURE(a.steady(260));
    EXPECT_EQ(a.e().optimalLevel, a.e().largestPeakHeight * 256);
    ASSERT_NO_FATAL_FAILURE(a.steady(260));
    EXPECT_LT(a.e().optimalLevel, a.e().largestPeakHeight * 256);
}

TEST(jitter_estimator, eight_slots_cap_the_target_at_six_packets) {
    arrivals a(8, 5000);
    ASSERT_NO_FATAL_FAILURE(a.steady(10));
    EXPECT_EQ(a.e().optimalLevel, 1536);
    ASSERT_NO_FATAL_FAILURE(a.packet(2 + 200));
    EXPECT_EQ(a.e().optimalLevel, 1536);
}

TEST(jitter_estimator, filter_follows_the_level_and_undoes_a_time_stretch) {
    arrivals a;
    JitterBufEstimator e = a.e();
    // Two packets held, factor 253: the level moves 3/256 of the way each call.
    ASSERT_EQ(JitterBufEstimator_FilterLevel(&e, 320, kCall, 1, 0), 0);
    EXPECT_EQ(e.filteredLevel, 3 * 2);
    e.filteredLevel = 2 * 256;
    e.stretchMemory = 160;
    e.stretchFlag = 1;
    ASSERT_EQ(JitterBufEstimator_FilterLevel(&e, 320, kCall, 1, 0), 0);
    EXPECT_EQ(e.filteredLevel, 256);  // one packet compressed away
    EXPECT_EQ(e.holdOff, 16);
    EXPECT_EQ(e.stretchFlag, 0);
    EXPECT_EQ(JitterBufEstimator_FilterLevel(&e, 320, 0, 1, 0), -1);
}

}  // namespace
