// Picture statistics as the encoder core drives them: which arrays a frame step fills for
// which consumers, the change threshold from the reference's noise level, the split over
// worker threads (any job count gives the same arrays), the class and kernels the CPU-flag
// word picks, and the error paths. The values themselves are checked against numpy by the
// statistics peer (tests/peers/codec/avc/analysis_numpy.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/avc/krv_pic_stats.h"
#include "codec/util/krv_cpu.h"
#include "tests/codec/avc/analysis_pictures.h"

namespace krv_pic_stats_test {

using namespace ns_avc;
using analysis_test::layer_config;
using analysis_test::make_pool;
using analysis_test::picture;

const krvLayerEncodeConfig kAllConsumers = layer_config(1, 3, 1, 1);
const krvLayerEncodeConfig kRateControlOnly = layer_config(1, 0, 0, 0);

// The arrays of a record copied out, for comparing two runs.
struct snapshot {
    std::vector<uint16_t> sad, sum, over;
    std::vector<uint32_t> ssd, sum_sq;
    std::vector<int16_t> diff;
    std::vector<uint8_t> max_diff;
    int32_t total = 0;
    bool operator==(const snapshot&) const = default;
};

template <class T>
std::vector<T> copy(const T* array, size_t n, bool wanted) {
    return wanted && array ? std::vector<T>(array, array + n) : std::vector<T>();
}

// The arrays of `kind` (the others left empty) and the frame total.
snapshot take(const krvCPicStats& s, uint32_t kind) {
    const size_t n = size_t(s.mb_width()) * s.mb_height();
    const krvPicStatsRecord& r = s.record();
    return {copy(r.block_sad, 4 * n, kind & 0x01),      copy(r.mb_sum, n, kind & 0x04),
            copy(r.mb_over_count, n, kind & 0x40),      copy(r.mb_ssd, n, kind & 0x02),
            copy(r.mb_sum_sq, n, kind & 0x08),          copy(r.block_diff_sum, 4 * n, kind & 0x10),
            copy(r.block_max_diff, 4 * n, kind & 0x20), s.frame_total()};
}

// The portable all-in-one kernel over the whole picture, taken as `take` does.
snapshot expected(const picture& cur, const picture& ref, uint32_t kind) {
    const int mbw = cur.width() / 16, mbh = cur.height() / 16;
    const size_t n = size_t(mbw) * mbh;
    std::vector<uint16_t> sad(4 * n), sum(n), over(n);
    std::vector<uint32_t> ssd(n), sum_sq(n);
    std::vector<int16_t> diff(4 * n);
    std::vector<uint8_t> max_diff(4 * n);
    int32_t total = 0;
    krvPicStatsAll(cur.plane(0), cur.stride(0), ref.plane(0), ref.stride(0), mbw, mbh, &total, sad.data(),
                   sum.data(), sum_sq.data(), ssd.data(), diff.data(), max_diff.data(), over.data(),
                   krvChangeThreshold(krvPictureNoiseLevel(*ref.get())));
    return {copy(sad.data(), 4 * n, kind & 0x01),      copy(sum.data(), n, kind & 0x04),
            copy(over.data(), n, kind & 0x40),         copy(ssd.data(), n, kind & 0x02),
            copy(sum_sq.data(), n, kind & 0x08),       copy(diff.data(), 4 * n, kind & 0x10),
            copy(max_diff.data(), 4 * n, kind & 0x20), (kind & 0x01) ? total : 0};
}

// Whether every kept array is zero.
bool all_zero(const krvCPicStats& s) {
    const snapshot all = take(s, 0x7f);
    auto zero = [](const auto& v) { return std::all_of(v.begin(), v.end(), [](auto x) { return x == 0; }); };
    return zero(all.sad) && zero(all.sum) && zero(all.over) && zero(all.ssd) && zero(all.sum_sq) && zero(all.diff) &&
           zero(all.max_diff) && all.total == 0;
}

std::unique_ptr<krvCPicStats> make_stats(uint32_t flags, ns_util::krvCThreadMgrWrapper* pool, int width,
                                         int height) {
    krv_result rc = 1;
    auto stats = krvCPicStats::Create(flags, pool, &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(stats->PrepareThreads(), 0u);
    EXPECT_EQ(stats->Alloc(0x7f, width, height), 0u);
    return stats;
}

TEST(picture_statistics, change_threshold_follows_the_noise_level) {
    const struct {
        uint32_t level, threshold;
    } cases[] = {{0, 6}, {255, 6}, {300, 7}, {1000, 23}, {10922, 255}, {10923, 255}, {65535, 255}};
    for (const auto& c : cases) EXPECT_EQ(krvChangeThreshold(c.level), c.threshold) << c.level;
}

TEST(picture_statistics, frame_steps_compute_the_kinds_their_consumers_need) {
    const struct {
        krvLayerEncodeConfig layer;
        uint32_t compute, kind;
    } cases[] = {
        {kAllConsumers, 0, 0},      {kAllConsumers, 2, 1},      {kAllConsumers, 5, 12},
        {kAllConsumers, 12, 15},    {kAllConsumers, 13, 15},    {kAllConsumers, 14, 15},
        {kAllConsumers, 30, 127},   {kAllConsumers, 31, 127},   {kRateControlOnly, 30, 1},
        {kRateControlOnly, 12, 0},  {layer_config(0, 2, 0, 0), 2, 1},       {layer_config(0, 1, 0, 0), 2, 0},
        {layer_config(0, 1, 1, 0), 30, 15},     {layer_config(0, 1, 0, 1), 30, 113},    {layer_config(0, 1, 1, 1), 28, 125},
    };
    std::mt19937 rng(1201);
    picture cur(64, 48), ref(64, 48);
    cur.randomise(rng);
    ref.randomise(rng);
    auto pool = make_pool(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "compute " << c.compute << " rc " << c.layer.rc_mode << " aq "
                                        << c.layer.aq << " bgd " << c.layer.bgd);
        auto stats = make_stats(0, pool.get(), 64, 48);
        // Arrays left over from a previous frame must be zeroed by a step that computes nothing.
        ASSERT_EQ(stats->Compute(cur.get(), ref.get(), kAllConsumers, 31, 31), 0u);
        ASSERT_EQ(stats->Compute(cur.get(), ref.get(), c.layer, 31, c.compute), 0u);
        if (c.kind == 0)
            EXPECT_TRUE(all_zero(*stats));
        else
            EXPECT_TRUE(take(*stats, c.kind) == expected(cur, ref, c.kind));
    }
}

TEST(picture_statistics, arrays_follow_the_requests_and_a_missing_one_fails) {
    auto pool = make_pool(3);
    std::mt19937 rng(1202);
    picture cur(48, 96), ref(48, 96);
    cur.randomise(rng);
    ref.randomise(rng);
    krv_result rc = 1;
    auto stats = krvCPicStats::Create(0, pool.get(), &rc);
    // Threads are prepared before the size is known: the rows are split once it is.
    ASSERT_EQ(stats->PrepareThreads(), 0u);
    EXPECT_EQ(stats->job_count(), 1);
    ASSERT_EQ(stats->Alloc(0x01, 48, 96), 0u);
    EXPECT_EQ(stats->job_count(), 3);
    ASSERT_EQ(stats->Compute(cur.get(), ref.get(), kRateControlOnly, 0x02, 0x02), 0u);
    const int32_t total = stats->frame_total();
    EXPECT_GT(total, 0);
    // Sample statistics were asked for without their arrays being requested.
    EXPECT_EQ(stats->Compute(cur.get(), ref.get(), kRateControlOnly, 0x02, 0x01), kPicStatsNotAllocated);
    EXPECT_EQ(stats->allocated_bits(), 0x01u);
    EXPECT_EQ(stats->record().mb_sum, nullptr);
    EXPECT_EQ(stats->frame_total(), total);
    // Requesting them grows the arrays to exactly what the request needs.
    ASSERT_EQ(stats->Compute(cur.get(), ref.get(), kAllConsumers, 0x10, 0x10), 0u);
    EXPECT_EQ(stats->allocated_bits(), 0x71u);
    EXPECT_TRUE(take(*stats, 113) == expected(cur, ref, 113));
}

TEST(picture_statistics, identical_pictures_measure_no_difference) {
    std::mt19937 rng(1203);
    picture cur(80, 48);
    cur.randomise(rng);
    auto pool = make_pool(2);
    auto stats = make_stats(ns_util::g_krvCpuFlags, pool.get(), 80, 48);
    ASSERT_EQ(stats->Compute(cur.get(), cur.get(), kAllConsumers, 31, 31), 0u);
    const snapshot s = take(*stats, 0x7f);
    for (const auto& v : {s.sad, s.over}) EXPECT_EQ(std::count(v.begin(), v.end(), 0), std::ssize(v));
    EXPECT_EQ(std::count(s.ssd.begin(), s.ssd.end(), 0u), std::ssize(s.ssd));
    EXPECT_EQ(std::count(s.diff.begin(), s.diff.end(), 0), std::ssize(s.diff));
    EXPECT_EQ(std::count(s.max_diff.begin(), s.max_diff.end(), 0), std::ssize(s.max_diff));
    EXPECT_EQ(s.total, 0);
    EXPECT_NE(std::count(s.sum.begin(), s.sum.end(), 0), std::ssize(s.sum));  // the samples themselves count
}

// Each job writes its own rows and total: 1, 2, 3, 5 and 8 jobs give the same record, for
// the plain class and the vector class, with an odd number of macroblock columns and at
// 720p. The change threshold comes from the reference's noise level.
TEST(picture_statistics, every_job_count_and_class_gives_the_same_record) {
    std::mt19937 rng(1204);
    const struct {
        int width, height;
        uint16_t noise;
        std::vector<uint32_t> kinds;
    } sizes[] = {{1296, 720, 300, {0x02, 0x05, 0x0c, 0x10, 0x1c, 0x1e}}, {1280, 720, 10923, {0x1e}}};
    for (const auto& size : sizes) {
        picture ref(size.width, size.height), cur(size.width, size.height);
        ref.randomise(rng);
        cur.copy_with_noise(ref, rng, 9);
        ref.info().noise_level = size.noise;
        for (const uint32_t compute : size.kinds) {
            const uint32_t kind = krvMapPicStatsFlags(compute);
            const snapshot want = expected(cur, ref, kind);
            for (const uint32_t flags : {0u, ns_util::g_krvCpuFlags})
                for (const int jobs : {1, 2, 3, 5, 8}) {
                    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " kind " << kind
                                                    << " flags " << flags << " jobs " << jobs);
                    auto pool = make_pool(jobs);
                    auto stats = make_stats(flags, pool.get(), size.width, size.height);
                    EXPECT_EQ(stats->job_count(), jobs);
                    ASSERT_EQ(stats->Compute(cur.get(), ref.get(), kAllConsumers, 31, compute), 0u);
                    EXPECT_TRUE(take(*stats, kind) == want);
                }
        }
    }
}

TEST(picture_statistics, flag_word_picks_class_and_kernels) {
    using namespace ns_util::krv_cpu;
    const struct {
        uint32_t flags;
        bool vector_class;
        krv_pic_stats_all_fn all;
    } cases[] = {
        {0, false, krvPicStatsAll},
        {sse2, false, krvPicStatsAll},                      // detection has not run
        {detected, false, krvPicStatsAll},                  // no SSE2
        {detected | sse2, true, krv_pic_stats_all_sse2},    // nibble 1
        {2 * detected | sse2 | avx | avx2, true, krv_pic_stats_all_avx2},  // nibble 2
        {3 * detected | sse2 | avx | avx2, false, krvPicStatsAll},         // nibble 3
    };
    auto pool = make_pool(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        krv_result rc = 1;
        auto stats = krvCPicStats::Create(c.flags, pool.get(), &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(dynamic_cast<krvCPicStatsASM*>(stats.get()) != nullptr, c.vector_class);
        EXPECT_EQ(stats->kernels().all, c.all);
        EXPECT_EQ(stats->Run(nullptr), c.vector_class ? kPicStatsAsmNoJob : kPicStatsNoJob);
    }
}

TEST(picture_statistics, missing_pool_and_failed_allocation_are_reported) {
    krv_result rc = 1;
    auto stats = krvCPicStats::Create(0, nullptr, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(stats->PrepareThreads(), kPicStatsNoPool);
    ASSERT_EQ(stats->Alloc(0x7f, 32, 32), 0u);
    picture p(32, 32);
    EXPECT_EQ(stats->Compute(p.get(), p.get(), kAllConsumers, 31, 2), kPicStatsComputeNoPool);
    EXPECT_EQ(stats->Compute(p.get(), p.get(), kAllConsumers, 31, 0), 0u);  // clearing needs no pool

    ns_util::krv_aligned_malloc_fail_nth(3);
    EXPECT_EQ(stats->Alloc(0x7f, 32, 32), kPicStatsAllocFailed);
    EXPECT_EQ(stats->allocated_bits(), 0u);
    EXPECT_EQ(stats->record().block_sad, nullptr);
    ns_util::krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(stats->Compute(p.get(), p.get(), kAllConsumers, 0x10, 0), kPicStatsReallocFailed);
    ns_util::krv_aligned_malloc_fail_nth(0);
}

}  // namespace
