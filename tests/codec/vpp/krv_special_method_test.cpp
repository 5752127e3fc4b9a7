// The special method so far: block maps from masks (classes, serpentine order, grids,
// scaled masks), rectangle fitting, the shared size rules (small inputs, top levels,
// letterboxed scaling), the three-picture blend and its kernel, and its result codes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_mat_blend.h"
#include "codec/vpp/krv_special_method.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace {

using namespace ns_vpp;
using namespace ns_util;
namespace rc = krv_vpp_rc;

krv_result Op(krvCSpecialMethod& sm, int32_t op, void* in, void* out) {
    return sm.ProcessEx(op, in, &out);
}

TEST(special_method, block_map_classes_order_and_grids) {
    krvCSpecialMethod sm(g_krvCpuFlags);
    // A 32 × 32 mask in 2 × 2 blocks of 16: block sums 16, 17, full and 0 in mode 2.
    std::vector<uint8_t> mask(32 * 32, 0);
    mask[0] = 16;                                 // (c0 r0): 16 → 0
    mask[16 * 32] = 17;                           // (c0 r1): 17 → 1
    for (int y = 16; y < 32; ++y)                 // (c1 r1): full → 2
        std::memset(&mask[size_t(y * 32 + 16)], 255, 16);
    krvMaskSource src{0, 0, 32, 32, 32, 32, 32, 0, mask.data(), 0, 2};
    std::vector<uint8_t> map(4, 9);
    krvBlockMapDesc desc{2, 2, 16, 16, map.data()};
    ASSERT_EQ(Op(sm, 0, &src, &desc), 0u);
    // Written (c0 r0), (c0 r1), (c1 r1), (c1 r0).
    EXPECT_EQ(map, (std::vector<uint8_t>{0, 1, 2, 0}));
    src.mode = 0;
    ASSERT_EQ(Op(sm, 0, &src, &desc), 0u);
    EXPECT_EQ(map, (std::vector<uint8_t>{1, 1, 1, 0}));

    // Grids: short of the mask, or more than one block over, are refused in both modes.
    struct grid {
        int32_t columns, rows, block;
        bool ok;
    };
    for (const int32_t mode : {2, 0})
        for (const grid g : {grid{2, 2, 16, true}, grid{3, 3, 12, true}, grid{3, 3, 16, true}, grid{1, 2, 16, false},
                             grid{2, 1, 16, false}, grid{5, 2, 16, false}, grid{2, 5, 8, false}}) {
            src.mode = mode;
            std::vector<uint8_t> m(size_t(g.columns * g.rows), 9);
            krvBlockMapDesc d{g.columns, g.rows, g.block, g.block, m.data()};
            const krv_result want = g.ok ? 0 : mode == 2 ? rc::sm_map_grid_mode2 : rc::sm_map_grid;
            EXPECT_EQ(Op(sm, 0, &src, &d), want) << g.columns << "x" << g.rows << " of " << g.block;
            if (!g.ok) {
                EXPECT_EQ(m, std::vector<uint8_t>(m.size(), 9)) << "nothing written";
            }
        }

    // A 16 × 8 mask, full, scaled into a 32 × 32 working size: letterboxed in mode 2 (the
    // top and bottom bands stay empty), stretched otherwise.
    std::vector<uint8_t> full(16 * 8, 255), m4(4 * 4);
    krvMaskSource small{0, 0, 32, 32, 16, 8, 16, 0, full.data(), 0, 2};
    krvBlockMapDesc d4{4, 4, 8, 8, m4.data()};
    ASSERT_EQ(Op(sm, 0, &small, &d4), 0u);
    EXPECT_EQ(m4, (std::vector<uint8_t>{0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2, 0}));
    small.mode = 0;
    ASSERT_EQ(Op(sm, 0, &small, &d4), 0u);
    EXPECT_EQ(m4, std::vector<uint8_t>(16, 1));

    krvBlockMapDesc no_map{2, 2, 16, 16, nullptr};
    EXPECT_EQ(Op(sm, 0, &src, &no_map), rc::sm_map_no_planes);
    EXPECT_EQ(Op(sm, 0, &src, nullptr), rc::sm_map_no_output);
    EXPECT_EQ(sm.ProcessEx(0, nullptr, &desc), rc::sm_null_argument);
    EXPECT_EQ(sm.ProcessEx(0, &src, nullptr), rc::sm_null_argument);
}

TEST(special_method, fit_region) {
    struct fit {
        int32_t pw, ph;
        int32_t rect[4];
        krv_result code;
        int32_t want[4];
    };
    const fit cases[] = {
        {1281, 721, {0, 0, 1920, 1080}, 0, {0, 0, 1280, 720}},
        {1281, 721, {100, 50, 640, 360}, 0, {100, 50, 640, 360}},
        {1281, 721, {1000, 600, 640, 360}, 0, {640, 360, 640, 360}},
        {1281, 721, {-5, -3, 640, 360}, 0, {0, 0, 640, 360}},
        {1281, 721, {0, 0, 4097, 1080}, rc::sm_fit_too_large, {}},
        {1281, 721, {0, 0, 640, 2196}, 0, {0, 0, 208, 720}},
        {1281, 721, {0, 0, 640, 2197}, rc::sm_fit_too_large, {}},
        {2, 721, {0, 0, 640, 360}, rc::sm_fit_too_small, {}},
        {1281, 721, {0, 0, 1, 360}, rc::sm_fit_too_small, {}},
    };
    krvCSpecialMethod sm(0);
    for (const fit& c : cases) {
        int32_t size[2] = {c.pw, c.ph}, rect[4];
        std::memcpy(rect, c.rect, sizeof rect);
        SCOPED_TRACE(testing::Message() << c.rect[0] << "," << c.rect[1] << " " << c.rect[2] << "x" << c.rect[3]);
        ASSERT_EQ(Op(sm, 4, size, rect), c.code);
        if (c.code != 0) continue;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(rect[i], c.want[i]) << i;
    }
    int32_t size[2] = {640, 360};
    EXPECT_EQ(Op(sm, 4, size, nullptr), rc::sm_fit_no_output);
}

TEST(special_method, size_rules) {
    struct small {
        int32_t a, b, want;
    };
    for (const small s : {small{320, 960, 0}, small{319, 960, 1}, small{639, 1280, 1}, small{640, 1280, 0},
                          small{1279, 1920, 1}, small{1280, 1920, 0}, small{100, 961, 1}, small{481, 961, 0}})
        EXPECT_EQ(krvCSpecialMethod::IsSmallInput(s.a, s.b), s.want) << s.a << " " << s.b;

    std::vector<int32_t> hist(256, 0);
    hist[10] = 100, hist[200] = 1;
    EXPECT_EQ(krvCSpecialMethod::TopLevel(hist.data(), 256, 1000), 10);
    // Neighbouring bins form one run: its top bin is the level.
    hist[11] = 5;
    EXPECT_EQ(krvCSpecialMethod::TopLevel(hist.data(), 256, 1000), 11);
    // A large count keeps walking down to the last run's top.
    EXPECT_EQ(krvCSpecialMethod::TopLevel(hist.data(), 256, 1000000), 11);
    std::vector<int32_t> one(256, 0);
    one[42] = 7;
    EXPECT_EQ(krvCSpecialMethod::TopLevel(one.data(), 256, 7), 42);

    // A 640 × 480 mask letterboxed into 1280 × 720: 960 × 720 at (160, 0), the rest 0.
    krvCSpecialMethod sm(g_krvCpuFlags);
    picture src(kKrvFormatLuma, 640, 480), dst(kKrvFormatLuma, 1280, 720);
    src.Fill([](int, int, int) { return uint8_t(200); });
    dst.Fill([](int, int, int) { return uint8_t(7); });
    krvPicture s = src.record, d = dst.record;
    krvPicture scale_in = s, scale_out = d;
    ASSERT_EQ(Op(sm, 14, &scale_in, &scale_out), 0u);  // makes the scalers
    ASSERT_EQ(sm.ScaleLetterboxed(&s, &d), 0u);
    EXPECT_EQ(d.region_x, 0);
    EXPECT_EQ(d.region_width, 1280);
    for (int y = 0; y < 720; y += 7)
        for (int x = 0; x < 1280; ++x) ASSERT_EQ(dst.at(0, x, y), x >= 160 && x < 1120 ? 200 : 0) << x << "," << y;
    EXPECT_TRUE(dst.Guarded());
}

TEST(special_method, blend_three_and_its_kernel) {
    // The kernel: a = 0 gives the background, a = 255 almost the foreground, chroma by the
    // rounded mean of the block's alpha.
    const uint8_t alpha[4] = {0, 255, 255, 1};  // 2 × 2, mean (511 + 2) >> 2 = 128
    const uint8_t fy[4] = {200, 200, 200, 200}, by[4] = {10, 10, 10, 10}, fu = 250, bu = 50, fv = 20, bv = 120;
    uint8_t oy[4], ou, ov;
    krv_mat_blend_i420(alpha, 2, fy, &fu, &fv, 2, by, &bu, &bv, 2, oy, &ou, &ov, 2, 2, 2);
    EXPECT_EQ(oy[0], (10 * 255 + 128) >> 8);
    EXPECT_EQ(oy[1], (200 * 255 + 128) >> 8);
    EXPECT_EQ(oy[3], (200 + 10 * 254 + 128) >> 8);
    EXPECT_EQ(ou, (250 * 128 + 50 * 127 + 128) >> 8);
    EXPECT_EQ(ov, (20 * 128 + 120 * 127 + 128) >> 8);

    krvCSpecialMethod sm(g_krvCpuFlags);
    picture fg(VIDEOFMT_I420, 6, 4), a(kKrvFormatLuma, 6, 4), bg(VIDEOFMT_I420, 6, 4), out(VIDEOFMT_I420, 6, 4);
    fg.Fill([](int p, int, int) { return uint8_t(p == 0 ? 240 : 60); });
    bg.Fill([](int p, int, int) { return uint8_t(p == 0 ? 16 : 200); });
    a.Fill([](int, int x, int) { return uint8_t(x < 2 ? 255 : x < 4 ? 0 : 128); });
    krvPicture three[3] = {fg.record, a.record, bg.record};
    ASSERT_EQ(Op(sm, 15, three, &out.record), 0u);
    for (int y = 0; y < 4; ++y) {
        EXPECT_EQ(out.at(0, 0, y), (240 * 255 + 128) >> 8);
        EXPECT_EQ(out.at(0, 2, y), (16 * 255 + 128) >> 8);
        EXPECT_EQ(out.at(0, 5, y), (240 * 128 + 16 * 127 + 128) >> 8);
    }
    EXPECT_EQ(out.at(1, 1, 1), (200 * 255 + 128) >> 8);
    EXPECT_TRUE(out.Guarded());

    three[1].format = VIDEOFMT_I420;
    EXPECT_EQ(Op(sm, 15, three, &out.record), rc::sm_blend_formats);
    three[1].format = kKrvFormatLuma;
    three[2].region_width = 4;
    EXPECT_EQ(Op(sm, 15, three, &out.record), rc::sm_blend_sizes);
    EXPECT_EQ(Op(sm, 15, three, nullptr), rc::sm_blend_no_output);
}

TEST(special_method, parameters_and_operations_not_built) {
    krvCSpecialMethod sm(0);
    EXPECT_EQ(sm.SetParam(12, nullptr), rc::sm_rect_null);
    int32_t rect[4] = {0, 0, 64, 64};
    EXPECT_EQ(sm.SetParam(12, rect), 0u);
    picture p(VIDEOFMT_I420, 16, 16);
    for (const int32_t op : {1, 3, 7, 8, 9, 10, 11, 16}) EXPECT_EQ(Op(sm, op, &p.record, &p.record), rc::sm_not_built);
    EXPECT_EQ(Op(sm, 2, &p.record, &p.record), 0u);
    EXPECT_EQ(Op(sm, 14, &p.record, nullptr), rc::sm_scale_no_output);
}

}  // namespace
