// Light adaption: its checks, the statistics of one grey level, the smoothing of the three
// values, the region of interest, the levels of manual mode, the curve's limits, chroma
// strides of their own (the SIMD apply kernels against the plain one are in the conformance
// run).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_light_adaption.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_light_adaption_test {

using namespace ns_vpp;
using namespace ns_util;

// Hands Process copies of the two records, so whatever it does to their fields stays out of the
// pictures, while the samples are reached through the copied plane pointers and land in out.
krv_result Adapt(krvCLightAdaption& a, picture& in, picture& out) {
    krvPicture x = in.record, y = out.record;
    return a.Process(&x, &y);
}

// The caller owns the returned picture; the tests put it straight into a unique_ptr. Chroma is
// 128, neutral grey, so only luma carries the level.
picture* Flat(int w, int h, int level) {
    auto* p = new picture(VIDEOFMT_I420, w, h);
    p->Fill([&](int plane, int, int) { return uint8_t(plane == 0 ? level : 128); });
    return p;
}

TEST(light_adaption, checks) {
    krvCLightAdaption a(0);
    picture w30(VIDEOFMT_I420, 30, 8), w30o(VIDEOFMT_I420, 30, 8);
    EXPECT_EQ(Adapt(a, w30, w30o), krv_vpp_rc::light_too_small);
    // Width is what refused the 30 x 8 picture: 32 columns pass even with only two rows.
    picture ok(VIDEOFMT_I420, 32, 2), oko(VIDEOFMT_I420, 32, 2);
    EXPECT_EQ(Adapt(a, ok, oko), 0u);
    picture nv(VIDEOFMT_NV12, 32, 8), nvo(VIDEOFMT_NV12, 32, 8);
    EXPECT_EQ(Adapt(a, nv, nvo), krv_vpp_rc::light_not_i420);
    picture other(VIDEOFMT_I420, 32, 4);
    EXPECT_EQ(Adapt(a, ok, other), krv_vpp_rc::light_sizes_differ);
    picture odd(VIDEOFMT_I420, 34, 8), oddo(VIDEOFMT_I420, 34, 8);
    // Both records get the same odd height, so the size comparison passes and the odd region is
    // what gets reported. The zero height further down is set on both for the same reason.
    odd.record.region_height = oddo.record.region_height = 7;
    EXPECT_EQ(Adapt(a, odd, oddo), krv_vpp_rc::light_odd_region);
    picture none(VIDEOFMT_I420, 32, 8), noneo(VIDEOFMT_I420, 32, 8);
    none.record.region_height = noneo.record.region_height = 0;
    EXPECT_EQ(Adapt(a, none, noneo), krv_vpp_rc::light_too_small) << "no rows, no statistics";
    int32_t any = 0;
    EXPECT_EQ(a.SetParam(krv_vpp_param::thread_mgr, &any), krv_vpp_rc::light_unknown_param);
    // krv_la_log(v) is ln(v + 1) given to six decimals: ln 2 is 0.69314718, which would miss this
    // tolerance unrounded.
    EXPECT_NEAR(krv_la_log(1), 0.693147, 1e-12);
    EXPECT_NEAR(krv_la_log(2), 1.098612, 1e-12);
    EXPECT_NEAR(krv_la_log(255), 5.545177, 1e-12);
}

TEST(light_adaption, statistics_of_one_grey_level) {
    struct grey_case {
        int level, dark, bright, log_average;
    };
    // With a single level the log-average is level + 1, since the logarithm is taken of v + 1. The
    // bright point is 48 above levels 32 and 100, stops at 255 for 230 (230 + 48 = 278), and is 32
    // for the dark levels 0 and 10.
    const grey_case cases[] = {{0, 0, 32, 1}, {10, 10, 32, 11}, {32, 32, 80, 33}, {100, 100, 148, 101}, {230, 230, 255, 231}};
    for (const grey_case& c : cases) {
        SCOPED_TRACE(c.level);
        int32_t histogram[256] = {};
        histogram[c.level] = 2000;
        const krvCLightAdaption::stats s = krvCLightAdaption::Measure(histogram, 2000);
        EXPECT_EQ(s.dark, c.dark);
        EXPECT_EQ(s.bright, c.bright);
        EXPECT_EQ(s.log_average, c.log_average);
    }
}

TEST(light_adaption, smoothing_region_of_interest_and_curve) {
    // From (4, 251, 200), 1/32 of the way to (100, 148, 101) on a grey picture of 100.
    std::unique_ptr<picture> grey(Flat(128, 96, 100)), out(Flat(128, 96, 0));
    krvCLightAdaption plain(0);
    ASSERT_EQ(Adapt(plain, *grey, *out), 0u);
    // One step gives 4 + 96/32 = 7 for dark, 251 - 103/32 = 247.78125 for bright and 200 - 99/32 =
    // 196.90625 for the key.
    EXPECT_DOUBLE_EQ(plain.SmoothedDark(), 4 + (100 - 4) / 32.0);
    EXPECT_DOUBLE_EQ(plain.SmoothedBright(), 251 + (148 - 251) / 32.0);
    EXPECT_DOUBLE_EQ(plain.SmoothedKey(), 200 + (101 - 200) / 32.0);
    EXPECT_EQ(plain.Gain()[0], 0);
    // Gains are fixed point with 8 fractional bits, so 256 leaves a sample unchanged.
    EXPECT_EQ(out->at(0, 5, 5), (100 * plain.Gain()[100]) >> 8);

    // An empty region of interest (right <= left): its log-average is 1, which pulls the key
    // to (101 + 3) >> 2 = 26, and keeps doing so on pictures without a region.
    krvFaceRecord roi{};
    // The order is left, top, right, bottom; 0.6 to 0.5 makes the width negative. The region count
    // is written separately, at byte 1000 of the record.
    const float box[4] = {0.6f, 0.1f, 0.5f, 0.9f};
    std::memcpy(&roi, box, sizeof box);
    const int32_t count = 1;
    std::memcpy(reinterpret_cast<uint8_t*>(&roi) + 1000, &count, 4);
    krvVppSideInfo side{};
    side.roi = &roi;
    krvCLightAdaption steered(0);
    // The side info hangs on this local copy only, so the later Adapt call on the same grey
    // picture passes none.
    krvPicture x = grey->record, y = out->record;
    x.side_info = &side;
    // The size field carries a tag here, not the byte size of side.
    x.side_info_size = kKrvSideInfoTag;
    ASSERT_EQ(steered.Process(&x, &y), 0u);
    EXPECT_DOUBLE_EQ(steered.SmoothedKey(), 200 + (26 - 200) / 32.0);
    ASSERT_EQ(Adapt(steered, *grey, *out), 0u);
    // The plain instance takes its second picture too, so both have smoothed twice when their keys
    // are compared.
    ASSERT_EQ(Adapt(plain, *grey, *out), 0u);
    // First step: 200 - 174/32 = 194.5625; the second moves 1/32 of the remaining way to 26, about
    // 189.295.
    const double key = 200 + (26 - 200) / 32.0;
    EXPECT_DOUBLE_EQ(steered.SmoothedKey(), key + (26 - key) / 32.0) << "the region keeps steering";
    EXPECT_NE(steered.SmoothedKey(), plain.SmoothedKey());
}

TEST(light_adaption, manual_mode_and_levels) {
    krvCLightAdaption a(0);
    struct level_case {
        double level, stored;
        int32_t key;
        double highlight;
    };
    // Up to level 0.9 the key follows (50^(1 - level/0.9) - 1) / 49 * 500 + 2, truncated: 502 at
    // 0, 63 at 0.45, 2 at 0.9. At 1.0 the key stays at 2 and the highlight multiplier drops to
    // 0.9. Levels outside 0 to 1 are clamped before they are stored.
    const level_case cases[] = {{0.0, 0.0, 502, 1.0}, {0.9, 0.9, 2, 1.0}, {1.0, 1.0, 2, 0.9},
                                {-3.0, 0.0, 502, 1.0}, {7.0, 1.0, 2, 0.9}, {0.45, 0.45, int32_t((std::sqrt(50.0) - 1) / 49 * 500 + 2), 1.0}};
    for (const level_case& c : cases) {
        SCOPED_TRACE(c.level);
        double level = c.level;
        EXPECT_EQ(a.SetParam(krvCLightAdaption::kParamLevel, &level), 0u);
        EXPECT_DOUBLE_EQ(a.Level(), c.stored);
        EXPECT_EQ(a.ManualKey(), c.key);
        EXPECT_NEAR(a.HighlightMultiplier(), c.highlight, 1e-12);
    }
    std::unique_ptr<picture> grey(Flat(64, 64, 60)), out(Flat(64, 64, 0));
    ASSERT_EQ(Adapt(a, *grey, *out), 0u);
    uint8_t automatic = 0;
    EXPECT_EQ(a.SetParam(krvCLightAdaption::kParamAutomatic, &automatic), 0u);
    EXPECT_TRUE(a.Manual());
    // Taken after one automatic picture, so the key has already left its start value. The next
    // picture, in manual mode, must leave it alone while the bright point goes on moving.
    const double key = a.SmoothedKey(), bright = a.SmoothedBright();
    ASSERT_EQ(Adapt(a, *grey, *out), 0u);
    EXPECT_EQ(a.SmoothedKey(), key) << "manual mode holds the key";
    EXPECT_NE(a.SmoothedBright(), bright);
    automatic = 1;
    EXPECT_EQ(a.SetParam(krvCLightAdaption::kParamAutomatic, &automatic), 0u);
    EXPECT_FALSE(a.Manual());
    EXPECT_EQ(a.SmoothedKey(), key) << "nothing reset";
    // A null value is accepted and reported as success.
    EXPECT_EQ(a.SetParam(krvCLightAdaption::kParamAutomatic, nullptr), 0u);

    // Manual key 2 after many black pictures (dark point near 0): the curve rises steeply
    // from black, and the gain stops at seven times; black stays black.
    krvCLightAdaption steep(0);
    uint8_t manual = 0;
    double top = 1.0;
    steep.SetParam(krvCLightAdaption::kParamAutomatic, &manual);
    steep.SetParam(krvCLightAdaption::kParamLevel, &top);
    std::unique_ptr<picture> black(Flat(64, 64, 0));
    // Each picture leaves 31/32 of the distance to the measured value, so after 100 about 4%
    // remains: a dark point starting at 4 ends near 0.17.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Adapt(steep, *black, *out), 0u);
    int32_t highest = 0;
    for (int i = 0; i < 256; ++i) highest = std::max(highest, steep.Gain()[i]);
    // Seven times in 8-bit fixed point: 7 * 256 = 1792.
    EXPECT_EQ(highest, 1792);
    EXPECT_EQ(steep.Gain()[0], 0);
    EXPECT_EQ(out->at(0, 3, 3), 0);
}

TEST(light_adaption, chroma_strides_of_their_own) {
    // The same picture with chroma rows longer than half the luma rows, in and out: the same
    // samples come out.
    picture in(VIDEOFMT_I420, 64, 32), out(VIDEOFMT_I420, 64, 32);
    in.Random(14);
    // Two fresh instances, because every picture moves the smoothed values: a second run on the
    // same one would apply another curve and the samples could differ for that reason alone.
    krvCLightAdaption a(g_krvCpuFlags), b(g_krvCpuFlags);
    ASSERT_EQ(Adapt(a, in, out), 0u);
    std::vector<uint8_t> wide_in[2], wide_out[2];
    krvPicture x = in.record, y = out.record;
    for (int p = 1; p < 3; ++p) {
        // Rows of 32 samples at strides of 48 in and 40 out, against 16 rows; the two differ so
        // that using one stride for the other side shows up as well.
        wide_in[p - 1].assign(size_t(48 * 16), 0);
        wide_out[p - 1].assign(size_t(40 * 16), 0);
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 32; ++c) wide_in[p - 1][size_t(r * 48 + c)] = in.at(p, c, r);
        x.plane[p] = wide_in[p - 1].data(), x.stride[p] = 48;
        y.plane[p] = wide_out[p - 1].data(), y.stride[p] = 40;
    }
    // Chroma now goes to wide_out, so planes 1 and 2 of out still hold the first run's result to
    // compare with. Luma still points into out and is written again.
    ASSERT_EQ(b.Process(&x, &y), 0u);
    for (int p = 1; p < 3; ++p)
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 32; ++c) ASSERT_EQ(wide_out[p - 1][size_t(r * 40 + c)], out.at(p, c, r)) << p << " " << c << "," << r;
}

}  // namespace
