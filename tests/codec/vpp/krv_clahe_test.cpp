// Contrast-limited equalisation: flat pictures against their worked values, the output
// range, the temporal rule between two mappings, bands, chroma and regions, and the checks.
// tests/peers checks the mapping steps against numpy as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_clahe.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_clahe_test {

using namespace ns_vpp;
using namespace ns_util;

// Process gets copies of the two records, so anything it writes into them stays out of the
// pictures; the samples are still shared through the plane pointers.
krv_result Equalise(krvCCLAHE& e, picture& in, picture& out) {
    krvPicture a = in.record, b = out.record;
    return e.Process(&a, &b);
}

TEST(clahe, flat_pictures_and_the_output_range) {
    struct flat_case {
        int level, want;
    };
    // Levels below 16 come out as 16 and those above 235 as 235; 100 and 200 lie inside the range
    // and move by at most one.
    const flat_case cases[] = {{100, 101}, {200, 200}, {5, 16}, {0, 16}, {240, 235}, {255, 235}};
    for (const flat_case& c : cases) {
        SCOPED_TRACE(c.level);
        // A new instance per level: a used one would weigh its previous mapping against the new
        // one, and the result would depend on the order of the cases.
        krvCCLAHE e(0);
        picture in(VIDEOFMT_I420, 200, 200), out(VIDEOFMT_I420, 200, 200);
        // The lambda ignores the plane, so chroma holds the level too and must come out unclamped,
        // even at 0 or 255.
        in.Fill([&](int, int, int) { return uint8_t(c.level); });
        ASSERT_EQ(Equalise(e, in, out), 0u);
        EXPECT_EQ(out.at(0, 0, 0), c.want);
        EXPECT_EQ(out.at(0, 199, 199), c.want);
        EXPECT_EQ(out.at(1, 5, 5), c.level) << "chroma copied";
    }
    // Noise and gradients: every output in the video range; an odd height is accepted.
    krvCCLAHE e(0);
    picture in(VIDEOFMT_I420, 64, 47), out(VIDEOFMT_I420, 64, 47);
    in.Random(9);
    ASSERT_EQ(Equalise(e, in, out), 0u);
    for (int y = 0; y < 47; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_TRUE(out.at(0, x, y) >= 16 && out.at(0, x, y) <= 235) << x << "," << y;
    EXPECT_TRUE(out.Guarded());
}

// The mapping a fresh instance takes whole from a picture.
std::vector<int32_t> MappingOf(picture& p) {
    krvCCLAHE e(0);
    picture out(VIDEOFMT_I420, p.record.width, p.record.height);
    EXPECT_EQ(Equalise(e, p, out), 0u);
    // The 256 entries are copied out because e ends with this function.
    return std::vector<int32_t>(e.Applied(), e.Applied() + 256);
}

TEST(clahe, the_applied_mapping_follows_a_new_one_by_its_distance) {
    // A ramp picture, then the same ramp moved by a few levels: small moves stay, large ones
    // replace the mapping, those between blend by S / 7680.
    const auto ramp = [](int shift) {
        auto p = std::make_unique<picture>(VIDEOFMT_I420, 128, 64);
        // Unshifted, the ramp runs from 40 to 198, and shifted by 40 from 80 to 238, so the clamp
        // never flattens it.
        p->Fill([&](int, int x, int y) { return uint8_t(std::clamp(40 + x + y / 2 + shift, 0, 255)); });
        return p;
    };
    auto base = ramp(0);
    const std::vector<int32_t> first = MappingOf(*base);
    bool seen[3] = {};
    for (const int shift : {0, 1, 2, 3, 5, 8, 12, 20, 40}) {
        SCOPED_TRACE(shift);
        auto moved = ramp(shift);
        const std::vector<int32_t> next = MappingOf(*moved);
        double s = 0;
        // S sums squares over the 220 levels of the video range only. A uniform difference of 2
        // gives 880 and keeps the old mapping, 3 gives 1980 and blends, 6 gives 7920 and replaces
        // it.
        for (int i = 16; i <= 235; ++i) s += std::pow(first[size_t(i)] - next[size_t(i)], 2);
        // Starting afresh for each shift makes the base mapping the previous one; a reused
        // instance would compare against the last blend.
        krvCCLAHE e(0);
        picture out(VIDEOFMT_I420, 128, 64);
        ASSERT_EQ(Equalise(e, *base, out), 0u);
        ASSERT_EQ(Equalise(e, *moved, out), 0u);
        const double a = std::min(1.0, s / 7680.0);
        for (int i = 0; i < 256; ++i) {
            // With S = 1980 the weight is about 0.258, so an entry going from 100 to 103 becomes
            // trunc(100.77 + 0.5) = 101.
            const int32_t want = s <= 1280 ? first[size_t(i)]
                                           : std::min(235, int32_t(std::trunc(next[size_t(i)] * a + first[size_t(i)] * (1 - a) + 0.5)) & 255);
            ASSERT_EQ(e.Applied()[i], want) << "level " << i << ", S " << s;
        }
        // The limits match the rule above: exactly 1280 still keeps the mapping, and 7680 already
        // replaces it because the weight reaches 1.
        seen[s <= 1280 ? 0 : s < 7680 ? 1 : 2] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]) << "every range of S was reached";
}

TEST(clahe, two_bands_give_the_bytes_of_one) {
    // Each count must be set before its constructor runs: it is back at 0 when the frames are
    // processed, yet Jobs() must still report 1 and 2.
    krvCThreadMgrWrapper::SetTestProcessorCount(1);
    krvCCLAHE one(0);
    krvCThreadMgrWrapper::SetTestProcessorCount(2);
    krvCCLAHE two(0);
    krvCThreadMgrWrapper::SetTestProcessorCount(0);
    picture in(VIDEOFMT_I420, 1280, 720), a(VIDEOFMT_I420, 1280, 720), b(VIDEOFMT_I420, 1280, 720);
    // Smooth gradients with noise: pairs of levels one apart occur across every band border.
    std::mt19937 rng(11);
    // The second round shifts the levels by 9, so both instances also have to carry the same
    // mapping over from the first.
    for (int round = 0; round < 2; ++round) {
        in.Fill([&](int p, int x, int y) { return uint8_t((x / 7 + y / 5 + round * 9 + p + rng() % 2) & 255); });
        ASSERT_EQ(Equalise(one, in, a), 0u);
        ASSERT_EQ(Equalise(two, in, b), 0u);
        EXPECT_EQ(one.Jobs(), 1);
        EXPECT_EQ(two.Jobs(), 2);
        for (int y = 0; y < 720; ++y)
            ASSERT_EQ(std::memcmp(&a.at(0, 0, y), &b.at(0, 0, y), 1280), 0) << "row " << y;
    }
}

TEST(clahe, regions_chroma_and_checks) {
    krvCCLAHE e(0);
    // Shared chroma planes: only luma is written.
    picture in(VIDEOFMT_I420, 32, 16), out(VIDEOFMT_I420, 32, 16);
    in.Random(12);
    out.Fill([](int, int, int) { return uint8_t(7); });
    krvPicture a = in.record, b = out.record;
    // The output record now points at the input's chroma, so nothing refers to out's own chroma
    // planes and they keep the fill value 7.
    b.plane[1] = a.plane[1], b.plane[2] = a.plane[2], b.stride[1] = a.stride[1], b.stride[2] = a.stride[2];
    ASSERT_EQ(e.Process(&a, &b), 0u);
    EXPECT_EQ(out.at(1, 3, 3), 7);
    // Luma output is at least 16, so a 7 here could only be an unwritten sample.
    EXPECT_NE(out.at(0, 3, 3), 7);
    // NV12: the region's chroma pairs reach the output region.
    picture nv_in(VIDEOFMT_NV12, 48, 32), nv_out(VIDEOFMT_NV12, 48, 32);
    nv_in.Random(13);
    nv_out.Fill([](int, int, int) { return uint8_t(7); });
    nv_in.record.region_x = 8, nv_in.record.region_y = 8, nv_in.record.region_width = 32, nv_in.record.region_height = 16;
    nv_out.record.region_x = 4, nv_out.record.region_y = 16, nv_out.record.region_width = 32, nv_out.record.region_height = 16;
    ASSERT_EQ(Equalise(e, nv_in, nv_out), 0u);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 48; ++x) {
            // Chroma has half the rows but as many bytes per row as luma: output rows 16 to 31
            // become chroma rows 8 to 15. Output byte (4, 8) comes from input byte (8, 4), hence x
            // + 4 and y - 4.
            const bool inside = y >= 8 && y < 16 && x >= 4 && x < 36;
            ASSERT_EQ(nv_out.at(1, x, y), inside ? nv_in.at(1, x + 4, y - 4) : 7) << x << "," << y;
        }

    // The two narrow pictures agree in size, so only their width can be refused; the third differs
    // from in by its height alone.
    picture w6(VIDEOFMT_I420, 6, 8), w6o(VIDEOFMT_I420, 6, 8), other(VIDEOFMT_I420, 32, 8);
    EXPECT_EQ(Equalise(e, w6, w6o), krv_vpp_rc::clahe_bad_width);
    EXPECT_EQ(Equalise(e, in, other), krv_vpp_rc::clahe_sizes_differ);
    picture empty(VIDEOFMT_I420, 32, 16), empty_out(VIDEOFMT_I420, 32, 16);
    // Both heights are cleared so that the sizes still agree; an empty region shares the result
    // code of a bad width.
    empty.record.region_height = empty_out.record.region_height = 0;
    EXPECT_EQ(Equalise(e, empty, empty_out), krv_vpp_rc::clahe_bad_width) << "no samples to divide by";

    // Starting at 0 shows that the 1 read at the end was written by GetParam.
    int32_t value = 0;
    EXPECT_EQ(e.SetParam(krv_vpp_param::thread_mgr, nullptr), krv_vpp_rc::clahe_null_value);
    EXPECT_EQ(e.SetParam(krv_vpp_param::err_help, &value), krv_vpp_rc::clahe_unknown_param);
    EXPECT_EQ(e.GetParam(krv_vpp_param::luma_only, nullptr), krv_vpp_rc::clahe_get_null_value);
    EXPECT_EQ(e.GetParam(2, &value), krv_vpp_rc::clahe_get_unknown_param);
    EXPECT_EQ(e.GetParam(krv_vpp_param::luma_only, &value), 0u);
    EXPECT_EQ(value, 1);
}

}  // namespace
