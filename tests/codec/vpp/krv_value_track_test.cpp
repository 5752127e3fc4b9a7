// The background extraction's frame-to-frame statistics: the bounded histogram, the value
// tracker over its last 128 pushes and the 32-frame vote, each against a plain model kept
// by the test (a deque of the values, a count of the window).
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <numeric>
#include <random>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_value_track.h"

namespace ns_vpp {
namespace krv_value_track_test {

TEST(value_histogram, counts_out_of_range_values_in_the_end_bins_and_keeps_their_sum) {
    krvValueHistogram h;
    EXPECT_EQ(h.top(), -1);
    EXPECT_EQ(h.bins(), nullptr);
    ASSERT_EQ(h.Init(10), 0u);
    EXPECT_EQ(h.capacity(), 11);
    struct add_case {
        int32_t value;
        int32_t bin;
    };
    // The end bins catch what lies outside 0..10: -7 counts in bin 0, while 11 and 500 count in
    // bin 10 beside the 10 itself. The sum takes the raw values, so it ends at -7 + 0 + 3 + 10 +
    // 11 + 500 = 517.
    const add_case cases[] = {{-7, 0}, {0, 0}, {3, 3}, {10, 10}, {11, 10}, {500, 10}};
    int32_t sum = 0;
    for (const add_case& c : cases) {
        SCOPED_TRACE(c.value);
        // Bins 0 and 10 are hit more than once, so each step compares against the count just
        // before the Add.
        const uint32_t before = h.bins()[c.bin];
        h.Add(c.value);
        sum += c.value;
        EXPECT_EQ(h.bins()[c.bin], before + 1);
        EXPECT_EQ(h.weightedSum(), sum) << "a negative or clipped value still adds itself";
    }
    EXPECT_EQ(h.count(), 6);
    EXPECT_EQ(h.maxValue(), 500);

    // A smaller top reuses the bins, all of them zeroed; a larger one makes new ones.
    const uint32_t* bins = h.bins();
    ASSERT_EQ(h.Init(4), 0u);
    EXPECT_EQ(h.bins(), bins);
    EXPECT_EQ(h.capacity(), 11);
    // The loop covers all 11 bins, not just the 5 that a top of 4 uses: the capacity stays 11, and
    // counts left above the new top would come back with a later, larger Init.
    for (int32_t i = 0; i < 11; ++i)
        EXPECT_EQ(h.bins()[i], 0u);
    EXPECT_EQ(h.count() + h.weightedSum() + h.maxValue(), 0);
    h.Add(9);
    EXPECT_EQ(h.bins()[4], 1u) << "the new top catches what lies above it";
    ASSERT_EQ(h.Init(40), 0u);
    EXPECT_EQ(h.capacity(), 41);
}

TEST(value_histogram, halves_only_past_its_limit_and_a_bin_of_one_stays_one) {
    krvValueHistogram h;
    ASSERT_EQ(h.Init(4), 0u);
    // One Add of a huge value reaches the limit with a single count, so the bin holds 1 while the
    // weighted sum holds 0x3F000000.
    h.Add(0x3F000000);  // in bin 4; exactly the limit
    h.Rescale();
    EXPECT_EQ(h.weightedSum(), 0x3F000000) << "at the limit nothing happens";
    EXPECT_EQ(h.bins()[4], 1u);

    ASSERT_EQ(h.Init(4), 0u);
    for (int32_t i = 0; i < 3; ++i)
        h.Add(2);
    h.Add(1);
    // The earlier adds weigh 3 · 2 + 1 = 7; this value brings the sum to exactly one past the
    // limit, the smallest sum that halves.
    h.Add(0x3F000001 - 7);  // the sum is now 0x3F000001
    ASSERT_EQ(h.weightedSum(), 0x3F000001);
    h.Rescale();
    EXPECT_EQ(h.bins()[1], 1u) << "a bin of 1 stays 1";
    EXPECT_EQ(h.bins()[2], 2u) << "3 halves up to 2";
    EXPECT_EQ(h.bins()[4], 1u);
    EXPECT_EQ(h.count(), 4) << "the count is the halved bins'";
    // After halving, the sum is rebuilt from bin index times count, so the huge value in bin 4 now
    // weighs only 4: 1 · 1 + 2 · 2 + 4 · 1 = 9.
    EXPECT_EQ(h.weightedSum(), 1 + 2 * 2 + 4) << "the sum is the halved bins'";
}

TEST(value_histogram, init_failure_leaves_no_bins_and_a_later_init_succeeds) {
    krvValueHistogram h;
    ns_util::krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(h.Init(8), 0xfffffff0u);
    ns_util::krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(h.bins(), nullptr);
    EXPECT_EQ(h.capacity(), 0);
    EXPECT_EQ(h.Init(8), 0u);
    EXPECT_NE(h.bins(), nullptr);

    // The tracker's Init makes two blocks, so failing the first and then the second covers both.
    // The same object must then initialise without being rebuilt, whatever the failed call left
    // behind.
    for (int nth = 1; nth <= 2; ++nth) {
        SCOPED_TRACE(nth);  // values' bins first, then the deltas'
        krvValueTrack t;
        ns_util::krv_aligned_malloc_fail_nth(nth);
        EXPECT_EQ(t.Init(255), 0xfffffff0u);
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(t.Init(255), 0u);
    }
}

TEST(value_track, means_follow_the_last_128_pushes_and_changes_are_histogrammed) {
    krvValueTrack t;
    ASSERT_EQ(t.Init(255), 0u);
    std::mt19937 rng(181);
    std::deque<int32_t> window;
    int32_t previous = 0;
    for (int32_t i = 0; i < 300; ++i) {
        const int32_t v = int32_t(rng() % 256);
        t.Push(v, v);
        window.push_back(v);
        if (window.size() > 128) window.pop_front();
        const int32_t n = int32_t(window.size());
        const int32_t sum = std::accumulate(window.begin(), window.end(), 0);
        ASSERT_EQ(t.sum, sum) << "push " << i;
        ASSERT_EQ(t.pushes, n);
        // A partly filled window divides by the pushes so far, with half of them added to round:
        // three values summing to 10 give (1 + 10) / 3 = 3. From the 128th push on, the divisor is
        // fixed at 128: a sum of 200 gives (200 + 64) >> 7 = 2.
        ASSERT_EQ(t.mean, n < 128 ? (n / 2 + sum) / n : (sum + 64) >> 7) << "push " << i;
        // The first push has no predecessor, so its change is 0 and not the value itself.
        ASSERT_EQ(t.lastDelta, i == 0 ? 0 : v - previous);
        ASSERT_EQ(t.cursor->value, v);
        previous = v;
    }
    // Unlike the sum and the mean, the two histograms do not forget: they count all 300 pushes,
    // also those that have left the window.
    EXPECT_EQ(t.values.count(), 300);
    EXPECT_EQ(t.deltas.count(), 300);
    EXPECT_EQ(t.cursor->next->value, window.front()) << "the node after the cursor is the oldest";

    // Negative means truncate towards zero before the ring is full.
    krvValueTrack n;
    ASSERT_EQ(n.Init(255), 0u);
    n.Push(-3, 0);
    n.Push(-4, 0);
    EXPECT_EQ(n.mean, (1 - 7) / 2);
    EXPECT_EQ(n.values.bins()[0], 2u) << "negative values count in bin 0";
    EXPECT_EQ(n.MeanChange(), 1) << "(|0| + |-1| + 1) / 2";
}

// The trend carries the sign of value minus reference and grows by one while that sign holds.
// Equality sets it to 0, and a change of side starts at once at 1 or -1: after three pushes of 10
// against 5, a reference of 20 takes it from 3 to -1.
TEST(value_track, trend_counts_runs_of_the_value_against_its_reference) {
    krvValueTrack t;
    ASSERT_EQ(t.Init(255), 0u);
    struct step {
        int32_t value, reference, trend;
    };
    const step steps[] = {
        {10, 5, 1},  {10, 5, 2},   {10, 5, 3}, {10, 20, -1}, {10, 20, -2},
        {10, 10, 0}, {10, 20, -1}, {10, 5, 1}, {10, 10, 0},  {10, 5, 1},
    };
    for (const step& s : steps) {
        t.Push(s.value, s.reference);
        EXPECT_EQ(t.trend, s.trend);
        EXPECT_EQ(t.cursor->reference, s.reference);
    }
}

TEST(vote32, follows_the_latest_input_for_32_calls_then_the_majority_or_the_force) {
    krvVote32 v;
    v.Reset();
    EXPECT_EQ(v.threshold, 20);
    std::mt19937 rng(7);
    std::deque<int32_t> window;
    for (int32_t i = 0; i < 200; ++i) {
        // Runs long enough to carry the window over and under its threshold.
        const int32_t b = (i / 40) % 2 == 0 ? int32_t(rng() % 8 != 0) : int32_t(rng() % 8 == 0);
        v.Add(b);
        window.push_back(b);
        if (window.size() > 32) window.pop_front();
        const int32_t ones = std::accumulate(window.begin(), window.end(), 0);
        ASSERT_EQ(v.ones, ones) << "call " << i;
        // Call 31 already fills the window but still answers with its own input; the vote starts
        // at call 32.
        if (i < 32) {
            ASSERT_EQ(v.Decide(0), b) << "call " << i;
            ASSERT_EQ(v.Decide(1), b) << "call " << i << ": no force before the window is full";
        } else {
            // The comparison is strict: 20 ones out of 32 still give 0, 21 give 1. With the force
            // set the answer is 1 whatever the count.
            ASSERT_EQ(v.Decide(0), ones > 20 ? 1 : 0) << "call " << i;
            ASSERT_EQ(v.Decide(1), 1);
        }
    }
}

TEST(rect, differs_in_any_field) {
    const krvBgRect a{2, 4, 6, 8};
    EXPECT_EQ(krv_rect_differs(a, a), 0);
    // One field at a time is changed, so a comparison that left a field out would fail at exactly
    // that field.
    for (int32_t krvBgRect::*field : {&krvBgRect::x, &krvBgRect::y, &krvBgRect::width, &krvBgRect::height}) {
        krvBgRect b = a;
        b.*field += 1;
        EXPECT_NE(krv_rect_differs(a, b), 0);
    }
}

}  // namespace
}  // namespace ns_vpp
