// Sharpening: the unsharp mask against its worked values, its threshold and saturation, the
// border and the region, its checks, and the SIMD kernels against the plain ones.
// tests/peers checks it against numpy's form of the formula as well.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_sharpen.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_sharpen_test {

using namespace ns_vpp;
using namespace ns_util;

// One kernel set to run the sharpener with: the label goes into failure traces, the bits go to the
// krvCSharpen constructor. Zero bits select the plain kernels, which the last test takes as its
// reference.
struct member {
    const char* name;
    uint32_t flags;
};
// The avx2 entry carries the sse2 and avx bits as well, so it runs only where the CPU reports all
// three.
const member kMembers[] = {{"plain", 0}, {"sse2", krv_cpu::sse2}, {"avx2", krv_cpu::sse2 | krv_cpu::avx | krv_cpu::avx2}};
// Compares with the whole set instead of testing for non-zero, so a partial match is skipped,
// while plain passes on any CPU because 0 == 0.
bool Runs(const member& m) { return (g_krvCpuFlags & m.flags) == m.flags; }

// Builds a new sharpener for each call, so no object state carries from one case to the next.
// Process gets copies of the two records, but their plane pointers still lead to the pictures' own
// samples. The result code is handed back because some callers expect a refusal.
krv_result Sharpen(picture& in, picture& out, uint32_t flags) {
    krvCSharpen s(flags);
    krvPicture a = in.record, b = out.record;
    return s.Process(&a, &b);
}

TEST(sharpen, worked_values_threshold_and_saturation) {
    struct luma_case {
        const char* what;
        int32_t w, h;
        std::function<uint8_t(int x, int y)> fill;
        std::function<int(int x, int y)> expect;  // -1: the input sample
    };
    // Column 4, row 3 is the middle of a 9 × 7 picture, so the odd sample and its eight neighbours
    // all lie clear of the border.
    const auto lone = [](int x, int y) { return x == 4 && y == 3; };
    const luma_case cases[] = {
        {"a lone 100 on 50: 119, edges 47, corners 50", 9, 7, [&](int x, int y) { return uint8_t(lone(x, y) ? 100 : 50); },
         [&](int x, int y) {
             // The blur weights are 4 for the centre, 2 for an edge neighbour and 1 for a corner,
             // over 16. Centre: (600 + 400) >> 4 = 62, d = 38, plus 19 gives 119. Edge: (700 +
             // 200) >> 4 = 56, d = −6, minus 3 gives 47. Corner: (750 + 100) >> 4 = 53, d = −3 is
             // under the threshold, so 50 stays.
             const int dx = std::abs(x - 4), dy = std::abs(y - 3);
             return dx + dy == 0 ? 119 : dx + dy == 1 ? 47 : 50;
         }},
        {"flat", 20, 9, [](int, int) { return uint8_t(77); }, [](int, int) { return 77; }},
        {"one row", 20, 1, [](int x, int) { return uint8_t(x * 13); }, [](int, int) { return -1; }},
        {"two rows", 20, 2, [](int x, int y) { return uint8_t(x * 13 + y * 90); }, [](int, int) { return -1; }},
        {"one column", 1, 9, [](int, int y) { return uint8_t(y * 29); }, [](int, int) { return -1; }},
        {"two columns", 2, 9, [](int x, int y) { return uint8_t(y * 29 + x * 70); }, [](int, int) { return -1; }},
        // 255 in a field of 0: d = 255 − 63 = 192, 255 + 96 saturates; its edge neighbours
        // 0 − 31 saturate at 0.
        {"saturation", 9, 7, [&](int x, int y) { return uint8_t(lone(x, y) ? 255 : 0); },
         [&](int x, int y) { return lone(x, y) ? 255 : 0; }},
    };
    for (const member& m : kMembers) {
        if (!Runs(m)) continue;
        for (const luma_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + m.name);
            picture in(VIDEOFMT_I420, c.w, c.h), out(VIDEOFMT_I420, c.w, c.h);
            in.Fill([&](int p, int x, int y) { return p == 0 ? c.fill(x, y) : uint8_t(30 + p); });
            ASSERT_EQ(Sharpen(in, out, m.flags), 0u);
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    // Pictures with fewer than three rows or columns have no sample with all eight
                    // neighbours, so their cases use −1 and expect the input back unchanged.
                    const int want = c.expect(x, y) < 0 ? in.at(0, x, y) : c.expect(x, y);
                    ASSERT_EQ(out.at(0, x, y), want) << x << "," << y;
                }
            EXPECT_TRUE(out.Guarded());
        }
    }
    // A centre c in a field of 50 blurs to (12·50 + 4·c) >> 4: d = ±3 stays, d = 4 adds 2,
    // d = 5 adds 2 (64·5 >> 7), d = −4 takes 2, d = −5 takes 3 (rounded down).
    struct diff_case {
        int centre, field, want;
    };
    // The blur is rounded down, so d is not simply proportional to the centre: 46 blurs to 49 and
    // 45 to 48, both giving d = −3, and 44 also blurs to 48, which gives the first d = −4.
    const diff_case diffs[] = {{54, 50, 54}, {55, 50, 57}, {56, 50, 58}, {46, 50, 46},
                               {45, 50, 45}, {44, 50, 42}, {43, 50, 40}};
    for (const member& m : kMembers) {
        if (!Runs(m)) continue;
        for (const diff_case& d : diffs) {
            SCOPED_TRACE(std::string(m.name) + " centre " + std::to_string(d.centre));
            picture in(VIDEOFMT_I420, 5, 5), out(VIDEOFMT_I420, 5, 5);
            in.Fill([&](int p, int x, int y) { return uint8_t(p == 0 && x == 2 && y == 2 ? d.centre : d.field); });
            ASSERT_EQ(Sharpen(in, out, m.flags), 0u);
            EXPECT_EQ(out.at(0, 2, 2), d.want);
        }
    }
}

TEST(sharpen, regions_chroma_and_checks) {
    // A region inside larger pictures at different places: the same bytes as the region
    // alone, nothing outside it touched; chroma copied from region to region.
    picture alone_in(VIDEOFMT_I420, 20, 10), alone_out(VIDEOFMT_I420, 20, 10);
    alone_in.Random(4);
    ASSERT_EQ(Sharpen(alone_in, alone_out, g_krvCpuFlags), 0u);
    picture in(VIDEOFMT_I420, 40, 30), out(VIDEOFMT_I420, 36, 24);
    in.Fill([&](int p, int x, int y) {
        const int s = p ? 1 : 0;
        // Chroma uses halved origins and sizes: the 20 × 10 region at (6, 8) becomes 10 × 5 at (3,
        // 4). The 3s around it differ from the random content, so a filter reading past the
        // region's edge would tend to stray from the result of the region alone.
        const int rx = x - (6 >> s), ry = y - (8 >> s);
        return rx >= 0 && ry >= 0 && rx < (20 >> s) && ry < (10 >> s) ? alone_in.at(p, rx, ry) : uint8_t(3);
    });
    // 201 marks the output beforehand; outside the region it must still be there afterwards.
    out.Fill([](int, int, int) { return uint8_t(201); });
    in.record.region_x = 6, in.record.region_y = 8, in.record.region_width = 20, in.record.region_height = 10;
    out.record.region_x = 14, out.record.region_y = 4, out.record.region_width = 20, out.record.region_height = 10;
    ASSERT_EQ(Sharpen(in, out, g_krvCpuFlags), 0u);
    for (int p = 0; p < 3; ++p) {
        const int s = p ? 1 : 0;
        for (int y = 0; y < out.shape[p].rows; ++y)
            for (int x = 0; x < out.shape[p].bytes; ++x) {
                const int rx = x - (14 >> s), ry = y - (4 >> s);
                const bool inside = rx >= 0 && ry >= 0 && rx < (20 >> s) && ry < (10 >> s);
                ASSERT_EQ(out.at(p, x, y), inside ? alone_out.at(p, rx, ry) : 201) << p << " " << x << "," << y;
            }
    }
    EXPECT_TRUE(out.Guarded());

    // Shared chroma planes: only luma is written. NV12: its pairs plane is copied.
    picture shared(VIDEOFMT_I420, 16, 8);
    shared.Random(5);
    picture luma_out(VIDEOFMT_I420, 16, 8);
    // The output record now points at the input's chroma, so a chroma write would land in the
    // input picture.
    luma_out.record.plane[1] = shared.record.plane[1], luma_out.record.plane[2] = shared.record.plane[2];
    luma_out.record.stride[1] = shared.record.stride[1], luma_out.record.stride[2] = shared.record.stride[2];
    picture before(VIDEOFMT_I420, 16, 8);
    // The same seed as for the shared picture, which makes this a copy of its contents before the
    // call.
    before.Random(5);
    ASSERT_EQ(Sharpen(shared, luma_out, g_krvCpuFlags), 0u);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(shared.at(1, x, y), before.at(1, x, y));
    picture nv_in(VIDEOFMT_NV12, 16, 8), nv_out(VIDEOFMT_NV12, 16, 8);
    nv_in.Random(6);
    ASSERT_EQ(Sharpen(nv_in, nv_out, g_krvCpuFlags), 0u);
    // Eight U and V pairs make 16 bytes in each of the four chroma rows.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(nv_out.at(1, x, y), nv_in.at(1, x, y));

    // Regions that differ, or lie outside a picture, are refused; height 0 writes nothing.
    picture a(VIDEOFMT_I420, 16, 8), b(VIDEOFMT_I420, 16, 6);
    EXPECT_EQ(Sharpen(a, b, 0), krv_vpp_rc::sharpen_bad_region);
    // The region heights now agree at 8, but this picture has only 6 rows, so the refusal comes
    // from the bounds and not from a mismatch.
    b.record.region_height = 8;
    EXPECT_EQ(Sharpen(a, b, 0), krv_vpp_rc::sharpen_bad_region);
    picture c(VIDEOFMT_I420, 16, 8), d(VIDEOFMT_I420, 16, 8);
    c.Random(7);
    d.Fill([](int, int, int) { return uint8_t(9); });
    // An empty region counts as success, not as a bad region, and the 9s stay.
    c.record.region_height = d.record.region_height = 0;
    EXPECT_EQ(Sharpen(c, d, 0), 0u);
    EXPECT_EQ(d.at(0, 3, 0), 9);

    krvCSharpen s(0);
    int32_t value = 0;
    // Each refusal has a single cause: a known parameter with no place to write, then an unknown
    // one with a valid place.
    EXPECT_EQ(s.GetParam(krv_vpp_param::luma_only, nullptr), krv_vpp_rc::sharpen_null_value);
    EXPECT_EQ(s.GetParam(1, &value), krv_vpp_rc::sharpen_unknown_param);
    EXPECT_EQ(s.GetParam(krv_vpp_param::luma_only, &value), 0u);
    EXPECT_EQ(value, 1);
}

TEST(sharpen, every_member_gives_the_plain_bytes) {
    // One generator runs on through both loops, so the widths and kernel sets get different
    // samples, yet the fixed seed repeats them from run to run.
    std::mt19937 rng(10);
    for (const member& m : kMembers) {
        // Plain is left out because it would only be compared with itself.
        if (m.flags == 0 || !Runs(m)) continue;
        // Widths 1 and 2 have no inner samples and 3 has one per row; 17, 18 and 33 leave 15, 16
        // and 31, close to the 16 and 32 bytes of the SSE2 and AVX2 registers.
        for (const int32_t w : {1, 2, 3, 9, 17, 18, 33, 40, 1921}) {
            SCOPED_TRACE(std::string(m.name) + " width " + std::to_string(w));
            picture in(VIDEOFMT_I420, w, 7), want(VIDEOFMT_I420, w, 7), got(VIDEOFMT_I420, w, 7);
            // Near values as well as far ones, so that every branch of the mask occurs.
            const int base = int(rng() % 200);
            // About two samples in three fall within 12 values of each other, giving differences
            // around the threshold; the rest range over all bytes. The near values reach at most
            // 199 + 11 = 210, so they do not wrap.
            in.Fill([&](int, int, int) { return uint8_t(rng() % 3 ? base + rng() % 12 : rng()); });
            ASSERT_EQ(Sharpen(in, want, 0), 0u);
            ASSERT_EQ(Sharpen(in, got, m.flags), 0u);
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < w; ++x) ASSERT_EQ(got.at(0, x, y), want.at(0, x, y)) << x << "," << y;
            EXPECT_TRUE(got.Guarded());
        }
    }
}

}  // namespace
