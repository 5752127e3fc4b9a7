// Adaptive quantisation on statistics records made to order: frames it leaves alone, the
// thresholds and offsets of a uniform picture, the range the temporal measure adds per mode,
// the odd last macroblock in every kernel form, QP ceilings, the class the flag word picks
// and the error paths. The variances of real pictures are checked against numpy by the
// analysis peer (tests/peers/codec/avc/analysis_numpy.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/avc/krv_adapt_quant.h"
#include "codec/avc/krv_pic_stats.h"
#include "codec/avc/krv_rate_ctrl.h"
#include "codec/util/krv_cpu.h"

namespace krv_adapt_quant_test {

using namespace ns_avc;
using ns_util::g_krvCpuFlags;
namespace cpu = ns_util::krv_cpu;

krvLayerEncodeConfig aq_mode(int mode) {
    krvLayerEncodeConfig c{};
    c.aq = mode;
    return c;
}

// Statistics of n macroblocks with the given spatial and temporal variances: sample mean
// 128 and SAD mean 4 per sample, squares chosen to give the variance exactly.
struct made_stats {
    made_stats(const std::vector<uint16_t>& spatial, const std::vector<uint16_t>& temporal)
        : sad(4 * spatial.size(), 256), sum(spatial.size(), 128 * 256), sum_sq(spatial.size()),
          ssd(spatial.size()) {
        for (size_t i = 0; i < spatial.size(); ++i) {
            sum_sq[i] = (uint32_t(spatial[i]) + 128 * 128) * 256;
            ssd[i] = (uint32_t(temporal[i]) + 4 * 4) * 256;
        }
        record.block_sad = sad.data();
        record.mb_sum = sum.data();
        record.mb_sum_sq = sum_sq.data();
        record.mb_ssd = ssd.data();
    }
    std::vector<uint16_t> sad, sum;
    std::vector<uint32_t> sum_sq, ssd;
    krvPicStatsRecord record;
};

std::unique_ptr<krvCAdaptQuant> make_aq(uint32_t flags, int mode, int mb_width, int mb_height) {
    krv_result rc = 1;
    auto aq = krvCAdaptQuant::Create(flags, 0, &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(aq->Alloc(aq_mode(mode), mb_width * 16, mb_height * 16), 0u);
    return aq;
}

std::vector<int8_t> offsets(const krvCAdaptQuant& aq, int n) {
    return {aq.map(), aq.map() + n};
}

TEST(adaptive_quant, fine_and_skipped_frames_get_no_offsets) {
    std::mt19937 rng(1261);
    std::vector<uint16_t> spatial(12), temporal(12);
    for (auto& v : spatial) v = uint16_t(rng() % 3000);
    for (auto& v : temporal) v = uint16_t(rng() % 500);
    made_stats stats(spatial, temporal);
    auto aq = make_aq(g_krvCpuFlags, 2, 4, 3);
    for (const auto& [type, qp] : {std::pair{0, 23}, std::pair{4, 30}}) {
        SCOPED_TRACE(testing::Message() << "type " << type << " qp " << qp);
        ASSERT_EQ(aq->Analyse(aq_mode(2), 0, &stats.record, 0, 30), 0u);
        ASSERT_NE(offsets(*aq, 12), std::vector<int8_t>(12, 0));
        ASSERT_EQ(aq->Analyse(aq_mode(2), 0, &stats.record, type, qp), 0u);
        EXPECT_EQ(offsets(*aq, aq->map_length()), std::vector<int8_t>(size_t(aq->map_length()), 0));
        EXPECT_EQ(aq->mean_offset(), 0);
    }
}

TEST(adaptive_quant, a_uniform_picture_sits_at_the_middle_threshold) {
    made_stats stats(std::vector<uint16_t>(20, 100), std::vector<uint16_t>(20, 0));
    for (const uint32_t flags : {0u, g_krvCpuFlags}) {
        SCOPED_TRACE(flags);
        auto aq = make_aq(flags, 1, 5, 4);
        ASSERT_EQ(aq->Analyse(aq_mode(1), 1, &stats.record, 0, 30), 0u);
        EXPECT_EQ(std::vector<uint16_t>(aq->spatial_thresholds(), aq->spatial_thresholds() + 8),
                  (std::vector<uint16_t>{8, 33, 71, 142, 312, 1317, 0xFFFF, 0xFFFF}));
        EXPECT_EQ(offsets(*aq, 20), std::vector<int8_t>(20, 0));
        EXPECT_EQ(aq->mean_offset(), 0);
    }
}

// Nineteen flat, still macroblocks and one busy, moving one: mode 1 counts three temporal
// levels, mode 2 six. The mean truncates towards zero.
TEST(adaptive_quant, the_temporal_measure_adds_levels_by_mode) {
    std::vector<uint16_t> measure(20, 10);
    measure[7] = 60000;
    made_stats stats(measure, measure);
    const struct {
        int mode;
        int8_t highest, mean;
        uint16_t temporal_thresholds[6];
    } cases[] = {
        {1, 3, -5, {73, 292, 640, 0xFFFF, 0xFFFF, 0xFFFF}},  // (3 - 19 x 6) / 20
        {2, 6, -5, {73, 292, 640, 1276, 2817, 11886}},        // (6 - 19 x 6) / 20
    };
    for (const auto& c : cases)
        for (const uint32_t flags : {0u, g_krvCpuFlags}) {
            SCOPED_TRACE(testing::Message() << "mode " << c.mode << " flags " << flags);
            auto aq = make_aq(flags, c.mode, 5, 4);
            ASSERT_EQ(aq->Analyse(aq_mode(c.mode), 0, &stats.record, 0, 30), 0u);
            std::vector<int8_t> want(20, -6);
            want[7] = c.highest;
            EXPECT_EQ(offsets(*aq, 20), want);
            EXPECT_EQ(std::vector<uint16_t>(aq->temporal_thresholds(), aq->temporal_thresholds() + 6),
                      std::vector<uint16_t>(c.temporal_thresholds, c.temporal_thresholds + 6));
            EXPECT_EQ(aq->mean_offset(), c.mean);
        }
}

// The core's step after the analysis: the mean offset goes to rate control, whose frame QP
// then follows it; the next analysis sees that QP.
TEST(adaptive_quant, the_mean_offset_moves_the_frame_qp) {
    std::vector<uint16_t> measure(20, 10);
    measure[7] = 60000;
    made_stats stats(measure, measure);
    krvLayerEncodeConfig layer = aq_mode(2);
    layer.fixed_qp = 30;
    layer.ra_qp = -1;
    layer.frame_rate = 30.0f;
    layer.temporal_layers = 1;
    krvCDisableRateCtrl rate(0);
    ASSERT_EQ(rate.Init(&layer), 0u);
    rate.StartFrame(&layer, 0, 0, 0, 0, 0, 0);
    auto aq = make_aq(g_krvCpuFlags, 2, 5, 4);
    ASSERT_EQ(aq->Analyse(layer, 0, &stats.record, 0, rate.GetFrameQp()), 0u);
    rate.SetQpOffset(aq->mean_offset());
    EXPECT_EQ(rate.GetFrameQp(), 30 - 5);
    // Below 24 the frame is left alone: no offsets, and a mean of 0 restores the QP.
    layer.fixed_qp = 23;
    rate.StartFrame(&layer, 0, 0, 0, 0, 0, 0);
    rate.SetQpOffset(0);
    ASSERT_EQ(aq->Analyse(layer, 0, &stats.record, 0, rate.GetFrameQp()), 0u);
    rate.SetQpOffset(aq->mean_offset());
    EXPECT_EQ(rate.GetFrameQp(), 23);
}

// The vector variance kernels work on pairs: an odd count leaves one macroblock to the
// owner, which must still measure it and count it in the mean.
TEST(adaptive_quant, an_odd_last_macroblock_has_its_own_variance_in_every_form) {
    std::vector<uint16_t> spatial(15, 50), temporal(15, 10);
    spatial[14] = 4321;
    temporal[14] = 987;
    made_stats stats(spatial, temporal);
    for (const uint32_t flags : {0u, cpu::detected, cpu::detected | cpu::sse2, cpu::detected | cpu::sse2 | cpu::sse41,
                                 g_krvCpuFlags}) {
        if ((flags & g_krvCpuFlags & 0xffff) != (flags & 0xffff)) continue;  // a level this processor lacks
        SCOPED_TRACE(flags);
        auto aq = make_aq(flags, 2, 5, 3);
        ASSERT_EQ(aq->Analyse(aq_mode(2), 0, &stats.record, 0, 40), 0u);
        EXPECT_EQ(std::vector<uint16_t>(aq->spatial_variances(), aq->spatial_variances() + 15), spatial);
        EXPECT_EQ(std::vector<uint16_t>(aq->temporal_variances(), aq->temporal_variances() + 15), temporal);
        EXPECT_EQ(aq->map()[14], 6);  // above all thresholds of both measures
    }
}

TEST(adaptive_quant, ceiling_and_arrays_by_mode) {
    krvCAdaptQuant aq(0);
    EXPECT_EQ(aq.qp_ceiling(), 51);
    const struct {
        int mode, ceiling;
        bool map, variances;
    } cases[] = {{0, 51, false, false}, {1, 36, true, true}, {2, 37, true, true}, {3, 51, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(aq.Alloc(aq_mode(c.mode), 48, 32), 0u);
        EXPECT_EQ(aq.qp_ceiling(), c.ceiling);
        EXPECT_EQ(aq.map() != nullptr, c.map);
        EXPECT_EQ(aq.spatial_variances() != nullptr, c.variances);
        EXPECT_EQ(aq.map_length(), 6 + 7);
        // A mode without thresholds gives no offsets and no error.
        if (!c.variances) {
            made_stats none({}, {});
            EXPECT_EQ(aq.Analyse(aq_mode(c.mode), 0, &none.record, 0, 30), 0u);
            EXPECT_EQ(aq.mean_offset(), 0);
        }
    }
    // A layer whose mode changes is reallocated by the next analysis.
    made_stats stats(std::vector<uint16_t>(6, 100), std::vector<uint16_t>(6, 5));
    ASSERT_EQ(aq.Analyse(aq_mode(1), 1, &stats.record, 0, 30), 0u);
    EXPECT_EQ(aq.mode(), 1);
    EXPECT_EQ(aq.qp_ceiling(), 36);
}

TEST(adaptive_quant, flag_word_picks_class_and_kernels) {
    const struct {
        uint32_t flags;
        bool vector_class;
        krv_aq_variance_fn spatial;
        krv_aq_offset_two_fn classify2;
    } cases[] = {
        {cpu::sse2 | cpu::sse41, false, krvAqSpatialVariance, krvAqClassify2},
        {cpu::detected, true, krvAqSpatialVariance, krvAqClassify2},
        {cpu::detected | cpu::sse2, true, krv_aq_mb_variance_sse2, krvAqClassify2},
        {2 * cpu::detected | cpu::sse2 | cpu::sse41, true, krv_aq_mb_variance_sse2, krv_aq_offset_two_sse41},
        {3 * cpu::detected | cpu::sse2 | cpu::sse41, false, krvAqSpatialVariance, krvAqClassify2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        krv_result rc = 1;
        auto aq = krvCAdaptQuant::Create(c.flags, 0, &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(dynamic_cast<krvCAdaptQuantASM*>(aq.get()) != nullptr, c.vector_class);
        EXPECT_EQ(aq->kernels().spatial_variance, c.spatial);
        EXPECT_EQ(aq->kernels().classify2, c.classify2);
    }
}

TEST(adaptive_quant, thresholds_and_errors) {
    const double factors[6] = {0.5, 1.0, -1.0, 70000.0, 0.0, 2.0};
    uint16_t out[6];
    ASSERT_EQ(krvAqThresholds(factors, 1000, 3, out), 0u);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 6), (std::vector<uint16_t>{167, 334, 0xFFFF, 0xFFFF, 1, 667}));
    EXPECT_EQ(krvAqThresholds(factors, 1000, 0, out), kAqThresholdsNoMacroblocks);

    // A layer of no whole macroblock: the analysis fails and keeps what it had.
    krvCAdaptQuant aq(0);
    ASSERT_EQ(aq.Alloc(aq_mode(1), 8, 8), 0u);
    made_stats none({}, {});
    EXPECT_EQ(aq.Analyse(aq_mode(1), 1, &none.record, 0, 30), kAqThresholdsNoMacroblocks);
    EXPECT_EQ(aq.Analyse(aq_mode(1), 0, &none.record, 0, 30), kAqThresholdsNoMacroblocks);
    EXPECT_EQ(aq.mean_offset(), 0);

    ns_util::krv_aligned_malloc_fail_nth(3);
    EXPECT_EQ(aq.Alloc(aq_mode(2), 64, 64), kAqAllocFailed);
    EXPECT_EQ(aq.map(), nullptr);
    ns_util::krv_aligned_malloc_fail_nth(0);
}

}  // namespace
