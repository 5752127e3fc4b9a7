// The special method: block maps from masks (classes, serpentine order, grids, scaled
// masks), rectangle fitting, the shared size rules (small inputs, top levels, letterboxed
// scaling), the blends, and the compositions on synthetic green-screen scenes: by the key,
// by block maps (copied, or refined against the base for small inputs), by masks, by the
// colour-key helper, with the refusals that keep every write inside its picture.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_mat_blend.h"
#include "codec/vpp/krv_special_method.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_special_method_test {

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
    mask[0] = 16;                  // (c0 r0): 16 → 0
    mask[16 * 32] = 17;            // (c0 r1): 17 → 1
    for (int y = 16; y < 32; ++y)  // (c1 r1): full → 2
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
        for (const grid g :
             {grid{2, 2, 16, true}, grid{3, 3, 12, true}, grid{3, 3, 16, true}, grid{1, 2, 16, false},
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
        SCOPED_TRACE(testing::Message()
                     << c.rect[0] << "," << c.rect[1] << " " << c.rect[2] << "x" << c.rect[3]);
        ASSERT_EQ(Op(sm, 4, size, rect), c.code);
        if (c.code != 0) continue;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(rect[i], c.want[i]) << i;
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
        for (int x = 0; x < 1280; ++x)
            ASSERT_EQ(dst.at(0, x, y), x >= 160 && x < 1120 ? 200 : 0) << x << "," << y;
    EXPECT_TRUE(dst.Guarded());
}

TEST(special_method, blend_three_and_its_kernel) {
    // The kernel: a = 0 gives the background, a = 255 almost the foreground, chroma by the
    // rounded mean of the block's alpha.
    const uint8_t alpha[4] = {0, 255, 255, 1};  // 2 × 2, mean (511 + 2) >> 2 = 128
    const uint8_t fy[4] = {200, 200, 200, 200}, by[4] = {10, 10, 10, 10}, fu = 250, bu = 50, fv = 20,
                  bv = 120;
    uint8_t oy[4], ou, ov;
    krv_mat_blend_i420(alpha, 2, fy, &fu, &fv, 2, by, &bu, &bv, 2, oy, &ou, &ov, 2, 2, 2);
    EXPECT_EQ(oy[0], (10 * 255 + 128) >> 8);
    EXPECT_EQ(oy[1], (200 * 255 + 128) >> 8);
    EXPECT_EQ(oy[3], (200 + 10 * 254 + 128) >> 8);
    EXPECT_EQ(ou, (250 * 128 + 50 * 127 + 128) >> 8);
    EXPECT_EQ(ov, (20 * 128 + 120 * 127 + 128) >> 8);

    krvCSpecialMethod sm(g_krvCpuFlags);
    picture fg(VIDEOFMT_I420, 6, 4), a(kKrvFormatLuma, 6, 4), bg(VIDEOFMT_I420, 6, 4),
        out(VIDEOFMT_I420, 6, 4);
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

// ---- the compositions ------------------------------------------------------------------

// Scenes: an I420 picture of flat colour, a person as a flat rectangle on it, a side block
// with an overlay or a mask description.
struct yuv {
    uint8_t y, u, v;
};
constexpr yuv kGreen{150, 44, 21};  // u + v below 78: the key colour
constexpr yuv kPerson{200, 128, 128};
constexpr yuv kBase{30, 200, 60};

void Paint(picture& p, yuv c) {
    p.Fill([&](int plane, int, int) { return plane == 0 ? c.y : plane == 1 ? c.u : c.v; });
}
void PaintRect(picture& p, yuv c, int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            p.at(0, x, y) = c.y;
            p.at(1, x / 2, y / 2) = c.u;
            p.at(2, x / 2, y / 2) = c.v;
        }
}
// A mask picture (all three planes the one plane).
struct mask_picture : picture {
    mask_picture(int w, int h) : picture(kKrvFormatLuma, w, h) {
        record.plane[1] = record.plane[2] = record.plane[0];
    }
};

krvOverlayDesc Overlay(int32_t x, int32_t y, int32_t w, int32_t h, int32_t level = 0) {
    krvOverlayDesc d{};
    d.x = x, d.y = y, d.width = w, d.height = h;
    d.map = {0, 0, -1, -1, nullptr};
    d.level = level;
    d.source_id = -1;
    d.reference_width = 1920, d.reference_height = 1080;
    return d;
}
void Attach(krvPicture& p, krvVppSideInfo& side, const krvOverlayDesc* d) {
    side = krvVppSideInfo{};
    side.overlay = d;
    p.side_info = &side;
    p.side_info_size = kKrvSideInfoLongTag;
}

uint8_t Blended(int fg, int bg, int a) {
    return uint8_t((fg * a + bg * (255 - a) + 128) >> 8);
}

// Everything of an I420 picture outside a rectangle is the flat colour c.
void ExpectOutside(picture& p, yuv c, int x0, int y0, int w, int h) {
    for (int y = 0; y < p.record.height; ++y)
        for (int x = 0; x < p.record.width; ++x) {
            if (x >= x0 && x < x0 + w && y >= y0 && y < y0 + h) continue;
            ASSERT_EQ(p.at(0, x, y), c.y) << x << "," << y;
            ASSERT_EQ(p.at(1, x / 2, y / 2), c.u) << x << "," << y;
        }
}

struct overlay_scene {
    picture base{VIDEOFMT_I420, 128, 96}, in{VIDEOFMT_I420, 64, 48}, out{VIDEOFMT_I420, 128, 96};
    krvOverlayDesc d = Overlay(32, 16, 64, 48), od = Overlay(0, 0, 0, 0);
    krvVppSideInfo in_side{}, out_side{};
    overlay_scene() {
        Paint(base, kBase);
        Paint(in, kGreen);
        PaintRect(in, kPerson, 20, 12, 24, 24);
        Paint(out, yuv{1, 2, 3});
        Attach(in.record, in_side, &d);
        Attach(out.record, out_side, &od);
    }
};

TEST(special_method, compose_overlay_by_the_green_key) {
    overlay_scene s;
    krvCSpecialMethod sm(g_krvCpuFlags);
    EXPECT_EQ(Op(sm, 1, &s.in.record, &s.out.record), rc::sm_overlay_no_base);
    ASSERT_EQ(sm.SetParam(2, &s.base.record), 0u);
    ASSERT_EQ(Op(sm, 1, &s.in.record, &s.out.record), 0u);
    ExpectOutside(s.out, kBase, 32, 16, 64, 48);
    // The input lands at the rectangle's origin unscaled: the person by the key mask, the
    // green by the base.
    EXPECT_EQ(s.out.at(0, 32 + 32, 16 + 24), Blended(kPerson.y, kBase.y, 255));
    EXPECT_EQ(s.out.at(1, (32 + 32) / 2, (16 + 24) / 2), Blended(kPerson.u, kBase.u, 255));
    EXPECT_EQ(s.out.at(0, 32 + 4, 16 + 4), Blended(kGreen.y, kBase.y, 0));
    EXPECT_EQ(s.out.at(0, 32 + 24, 16 + 24), Blended(kPerson.y, kBase.y, 255))
        << "4 inside the person's edge";
    EXPECT_TRUE(s.out.Guarded());

    // Level 3 erodes the key mask by 3 half-size samples: 4 inside the edge turns to base,
    // the person's middle stays.
    s.d.level = 3;
    ASSERT_EQ(Op(sm, 1, &s.in.record, &s.out.record), 0u);
    EXPECT_EQ(s.out.at(0, 32 + 24, 16 + 24), Blended(kGreen.y, kBase.y, 0));
    EXPECT_EQ(s.out.at(0, 32 + 32, 16 + 24), Blended(kPerson.y, kBase.y, 255));

    // Refusals leave the output as it was.
    struct refusal {
        const char* what;
        std::function<void(overlay_scene&)> change;
        krv_result code;
    };
    const refusal refusals[] = {
        {"level 4", [](overlay_scene& t) { t.d.level = 4; }, rc::sm_overlay_level},
        {"references differ", [](overlay_scene& t) { t.od.reference_width = 1280; },
         rc::sm_overlay_reference},
        {"odd rectangle", [](overlay_scene& t) { t.d.x = 33; }, rc::sm_bad_rect},
        {"rectangle past the right edge", [](overlay_scene& t) { t.d.x = 70; }, rc::sm_bad_rect},
        {"rectangle below the picture", [](overlay_scene& t) { t.d.y = 50; }, rc::sm_bad_rect},
        {"negative origin", [](overlay_scene& t) { t.d.x = -2; }, rc::sm_bad_rect},
        {"no input side block", [](overlay_scene& t) { t.in.record.side_info = nullptr; },
         rc::sm_overlay_no_side},
        {"a short side block", [](overlay_scene& t) { t.in.record.side_info_size = kKrvSideInfoTag; },
         rc::sm_overlay_no_desc},
        {"no output overlay", [](overlay_scene& t) { t.out_side.overlay = nullptr; },
         rc::sm_overlay_no_out_desc},
        {"no chroma", [](overlay_scene& t) { t.in.record.plane[2] = nullptr; }, rc::sm_overlay_incomplete},
    };
    for (const refusal& r : refusals) {
        overlay_scene t;
        r.change(t);
        ASSERT_EQ(sm.SetParam(2, &t.base.record), 0u);
        EXPECT_EQ(Op(sm, 1, &t.in.record, &t.out.record), r.code) << r.what;
        EXPECT_EQ(t.out.at(0, 64, 40), 1) << r.what;
        EXPECT_TRUE(t.out.Guarded()) << r.what;
    }
    EXPECT_EQ(Op(sm, 1, &s.in.record, nullptr), rc::sm_overlay_no_output);
}

TEST(special_method, compose_overlay_by_block_map_or_source) {
    overlay_scene s;
    krvCSpecialMethod sm(g_krvCpuFlags);
    ASSERT_EQ(sm.SetParam(2, &s.base.record), 0u);
    // A 4 × 3 map of 16-sample blocks over the 64 × 48 rectangle, written column by column
    // (down, up, down, up): foreground at (c1 r0) and (c2 r2), partial at (c3 r1).
    std::vector<uint8_t> map = {0, 0, 0, /* c1 up */ 0, 0, 2, /* c2 */ 0, 0, 2, /* c3 up */ 0, 1, 0};
    s.d.map = {4, 3, 16, 16, map.data()};
    s.d.source_id = s.od.source_id = 5;
    s.in.Random(3);
    ASSERT_EQ(Op(sm, 1, &s.in.record, &s.out.record), 0u);
    EXPECT_EQ(sm.SmallInput(), 0);
    // Large input: its blocks copied as they are, everything else the base.
    const auto in_block = [](int x, int y) {
        return (x / 16 == 1 && y / 16 == 0) || (x / 16 == 2 && y / 16 == 2) || (x / 16 == 3 && y / 16 == 1);
    };
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            ASSERT_EQ(s.out.at(0, 32 + x, 16 + y), in_block(x, y) ? s.in.at(0, x, y) : kBase.y)
                << x << "," << y;
            ASSERT_EQ(s.out.at(2, 16 + x / 2, 8 + y / 2),
                      in_block(x, y) ? s.in.at(2, x / 2, y / 2) : kBase.v);
        }
    ExpectOutside(s.out, kBase, 32, 16, 64, 48);

    // Blocks that are not square: the grid would be built with the width both ways.
    s.d.map.block_height = 12;
    EXPECT_EQ(Op(sm, 1, &s.in.record, &s.out.record), rc::sm_bad_rect);
    s.d.map.block_height = 16;

    // Another picture's map: the whole input, scaled into the rectangle.
    s.od.source_id = 6;
    Paint(s.in, kPerson);
    ASSERT_EQ(Op(sm, 1, &s.in.record, &s.out.record), 0u);
    ExpectOutside(s.out, kBase, 32, 16, 64, 48);
    for (int y = 0; y < 48; y += 5)
        for (int x = 0; x < 64; x += 5)
            ASSERT_EQ(s.out.at(0, 32 + x, 16 + y), kPerson.y);
    EXPECT_TRUE(s.out.Guarded());
}

// A small input: 96 × 64 against a 300 × 200 rectangle. The block map marks columns 1-4
// foreground; the person only fills columns 2-3 and differs from the base in luma alone, so
// the refinement clears the blocks beside it where the input looks like the base.
struct small_scene {
    picture base{VIDEOFMT_I420, 320, 200}, in{VIDEOFMT_I420, 96, 64};
    mask_picture mask{96, 64};
    std::vector<uint8_t> map;
    krvOverlayDesc d = Overlay(0, 0, 300, 200), od = Overlay(0, 0, 0, 0);
    krvVppSideInfo in_side{}, out_side{};
    explicit small_scene(uint8_t person_y) {
        const yuv back{40, 100, 160};
        Paint(base, back);
        Paint(in, back);
        PaintRect(in, yuv{person_y, 100, 160}, 32, 0, 32, 64);
        // 6 × 4 blocks of 50 (16 of the input), column by column.
        for (int c = 0; c < 6; ++c)
            for (int r = 0; r < 4; ++r)
                map.push_back(c >= 1 && c <= 4 ? 2 : 0);
        d.map = {6, 4, 50, 50, map.data()};
        d.source_id = od.source_id = 1;
        Attach(in.record, in_side, &d);
        Attach(mask.record, out_side, &od);
    }
};

TEST(special_method, small_inputs_refine_the_block_mask) {
    for (const bool distinct : {true, false}) {
        SCOPED_TRACE(distinct ? "person far from the base" : "person close to the base");
        small_scene s(distinct ? 250 : 60);
        krvCSpecialMethod sm(g_krvCpuFlags);
        ASSERT_EQ(sm.SetParam(2, &s.base.record), 0u);
        ASSERT_EQ(Op(sm, 9, &s.in.record, &s.mask.record), 0u);
        EXPECT_EQ(sm.SmallInput(), 1);
        EXPECT_EQ(s.mask.at(0, 8, 20), 0) << "a background block";
        EXPECT_EQ(s.mask.at(0, 40, 30), 255) << "the person";
        const auto& st = sm.RefineStats();
        if (distinct) {
            EXPECT_GE(st.mean[0][0] - st.mean[1][0], 48);
            EXPECT_GT(st.refined, 0);
            EXPECT_EQ(s.mask.at(0, 18, 20), 0) << "beside the person, like the base";
            EXPECT_EQ(s.mask.at(0, 30, 20), 255) << "its window reaches the person";
        } else {
            EXPECT_LT(st.mean[0][0] - st.mean[1][0], 48);
            EXPECT_EQ(st.refined, 0);
            EXPECT_EQ(s.mask.at(0, 18, 20), 255) << "left as the block map drew it";
        }
        EXPECT_TRUE(s.mask.Guarded());
    }
}

TEST(special_method, make_mask_paths) {
    overlay_scene s;
    mask_picture mask(64, 48);
    krvVppSideInfo side{};
    Attach(mask.record, side, &s.od);
    krvCSpecialMethod sm(g_krvCpuFlags);
    ASSERT_EQ(sm.SetParam(2, &s.base.record), 0u);
    // The green key at the input's size.
    ASSERT_EQ(Op(sm, 9, &s.in.record, &mask.record), 0u);
    EXPECT_EQ(mask.at(0, 32, 24), 255);
    EXPECT_EQ(mask.at(0, 4, 4), 0);
    EXPECT_EQ(mask.at(0, 63, 47), 0);
    // Another picture's block map: all foreground; another reference size: all background.
    std::vector<uint8_t> map(12, 0);
    s.d.map = {4, 3, 16, 16, map.data()};
    s.d.source_id = 1, s.od.source_id = 2;
    ASSERT_EQ(Op(sm, 9, &s.in.record, &mask.record), 0u);
    EXPECT_EQ(mask.at(0, 0, 0), 255);
    EXPECT_EQ(mask.at(0, 63, 47), 255);
    s.od.reference_height = 720;
    ASSERT_EQ(Op(sm, 9, &s.in.record, &mask.record), 0u);
    EXPECT_EQ(mask.at(0, 0, 0), 0);
    EXPECT_EQ(mask.at(0, 63, 47), 0);
    EXPECT_TRUE(mask.Guarded());
    // A mask smaller than the input would be written past its plane.
    mask_picture small(32, 48);
    Attach(small.record, side, &s.od);
    EXPECT_EQ(Op(sm, 9, &s.in.record, &small.record), rc::sm_make_incomplete);
    EXPECT_TRUE(small.Guarded());

    // Operation 8 writes the mask, then the input's luma one luma plane later; in the fill
    // path as in the others.
    std::vector<uint8_t> alpha_luma(2 * 64 * 48 + 2 * 32 * 24, 9);
    krvPicture a = s.in.record;
    a.plane[0] = alpha_luma.data();
    a.plane[1] = a.plane[0] + 2 * 64 * 48;
    a.plane[2] = a.plane[1] + 32 * 24;
    a.stride[0] = 64, a.stride[1] = a.stride[2] = 32;
    a.plane_size[0] = 64 * 48;
    krvVppSideInfo aside{};
    Attach(a, aside, &s.od);
    Paint(s.in, kPerson);
    ASSERT_EQ(Op(sm, 8, &s.in.record, &a), 0u);
    EXPECT_EQ(alpha_luma[0], 0);
    EXPECT_EQ(alpha_luma[64 * 48 - 1], 0);
    EXPECT_EQ(alpha_luma[64 * 48], kPerson.y);
    EXPECT_EQ(alpha_luma[2 * 64 * 48 - 1], kPerson.y);
}

TEST(special_method, compose_with_masks) {
    // Operation 3: the input blended by its own mask into the rectangle of the base.
    picture base(VIDEOFMT_I420, 64, 64), in(VIDEOFMT_I420, 32, 32), out(VIDEOFMT_I420, 64, 64);
    Paint(base, kBase);
    Paint(in, kPerson);
    std::vector<uint8_t> m(32 * 32);
    for (int i = 0; i < 32 * 32; ++i)
        m[size_t(i)] = i % 32 < 16 ? 255 : 0;
    krvMaskDesc md{};
    md.x = 16, md.y = 16, md.width = 32, md.height = 32;
    md.mask_width = md.mask_height = md.mask_stride = 32;
    md.mask = m.data();
    krvVppSideInfo side{};
    side.mask = &md;
    in.record.side_info = &side;
    in.record.side_info_size = kKrvSideInfoTag;
    krvCSpecialMethod sm(g_krvCpuFlags);
    EXPECT_EQ(Op(sm, 3, &in.record, &out.record), rc::sm_mask_no_base);
    ASSERT_EQ(sm.SetParam(2, &base.record), 0u);
    ASSERT_EQ(Op(sm, 3, &in.record, &out.record), 0u);
    ExpectOutside(out, kBase, 16, 16, 32, 32);
    EXPECT_EQ(out.at(0, 20, 30), Blended(kPerson.y, kBase.y, 255));
    EXPECT_EQ(out.at(0, 40, 30), Blended(kPerson.y, kBase.y, 0));
    md.mask_width = 30;
    EXPECT_EQ(Op(sm, 3, &in.record, &out.record), rc::sm_mask_size);
    md.mask_width = 32, md.x = 40;
    EXPECT_EQ(Op(sm, 3, &in.record, &out.record), rc::sm_bad_rect);
    EXPECT_TRUE(out.Guarded());

    // Operation 11: the parameter-13 mask (scaled) in the parameter-12 rectangle.
    krvCSpecialMethod ext(g_krvCpuFlags);
    mask_picture full(16, 16);
    full.Fill([](int, int x, int) { return uint8_t(x < 8 ? 255 : 0); });
    Paint(out, yuv{1, 2, 3});
    EXPECT_EQ(Op(ext, 11, &in.record, &out.record), rc::sm_external_no_base);
    ASSERT_EQ(ext.SetParam(2, &base.record), 0u);
    EXPECT_EQ(Op(ext, 11, &in.record, &out.record), rc::sm_external_no_mask);
    EXPECT_EQ(ext.SetParam(13, nullptr), rc::sm_mask_picture_null);
    ASSERT_EQ(ext.SetParam(13, &full.record), 0u);
    struct rect_case {
        int32_t r[4];
        krv_result code;
    };
    for (const rect_case c : {rect_case{{8, 8, 32, 32}, 0}, rect_case{{48, 8, 32, 32}, rc::sm_external_rect},
                              rect_case{{8, 40, 32, 32}, rc::sm_external_rect},
                              rect_case{{9, 8, 32, 32}, rc::sm_external_rect}}) {
        int32_t r[4] = {c.r[0], c.r[1], c.r[2], c.r[3]};
        ASSERT_EQ(ext.SetParam(12, r), 0u);
        EXPECT_EQ(Op(ext, 11, &in.record, &out.record), c.code) << r[0] << "," << r[1];
        EXPECT_TRUE(out.Guarded());
    }
    int32_t r[4] = {8, 8, 32, 32};
    ASSERT_EQ(ext.SetParam(12, r), 0u);
    ASSERT_EQ(Op(ext, 11, &in.record, &out.record), 0u);
    ExpectOutside(out, kBase, 8, 8, 32, 32);
    EXPECT_EQ(out.at(0, 10, 20), Blended(kPerson.y, kBase.y, 255));
    EXPECT_EQ(out.at(0, 36, 20), Blended(kPerson.y, kBase.y, 0));
}

TEST(special_method, blank_background) {
    krvCSpecialMethod sm(g_krvCpuFlags);
    std::vector<uint8_t> m(32 * 32);
    for (int i = 0; i < 32 * 32; ++i)
        m[size_t(i)] = i % 32 < 16 ? 255 : 0;
    const auto run = [&](int32_t level, int32_t rw, int32_t rh, const std::vector<uint8_t>& mask,
                         picture& p) {
        Paint(p, yuv{100, 110, 120});
        krvMaskDesc md{};
        md.mask_width = md.mask_height = md.mask_stride = 32;
        md.mask = mask.data();
        md.level = level;
        md.reference_width = rw, md.reference_height = rh;
        EXPECT_EQ(sm.SetParam(6, &md), 0u);
        return Op(sm, 7, &p.record, &p.record);
    };
    picture p0(VIDEOFMT_I420, 32, 32), p9(VIDEOFMT_I420, 32, 32), p3(VIDEOFMT_I420, 32, 32);
    ASSERT_EQ(run(0, 32, 32, m, p0), 0u);
    EXPECT_EQ(p0.at(0, 4, 10), 100);
    EXPECT_EQ(p0.at(1, 2, 5), 110);
    EXPECT_EQ(p0.at(0, 28, 10), 0);
    EXPECT_EQ(p0.at(2, 14, 5), 0);
    // The description served that call.
    EXPECT_EQ(Op(sm, 7, &p0.record, &p0.record), rc::sm_blank_mask);
    // A level past the three erosions erodes nothing; level 3 erodes the background.
    ASSERT_EQ(run(9, 32, 32, m, p9), 0u);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            ASSERT_EQ(p9.at(0, x, y), p0.at(0, x, y)) << x << "," << y;
    ASSERT_EQ(run(3, 32, 32, m, p3), 0u);
    EXPECT_EQ(p3.at(0, 18, 10), 100) << "background near the edge kept";
    EXPECT_EQ(p0.at(0, 18, 10), 0);
    // A 16:9 reference on a square picture: outside the centred 32 × 18 band is background.
    const std::vector<uint8_t> all(32 * 32, 255);
    ASSERT_EQ(run(0, 64, 36, all, p0), 0u);
    EXPECT_EQ(p0.at(0, 16, 2), 0);
    EXPECT_EQ(p0.at(0, 16, 16), 100);
    EXPECT_EQ(p0.at(0, 16, 29), 0);
    EXPECT_TRUE(p0.Guarded());
    krvCSpecialMethod fresh(g_krvCpuFlags);
    EXPECT_EQ(Op(fresh, 7, &p0.record, &p0.record), rc::sm_blank_mask) << "no description";
    EXPECT_EQ(Op(fresh, 7, &p0.record, nullptr), rc::sm_blank_no_output);
}

TEST(special_method, colour_background_and_base_copies) {
    krvCSpecialMethod sm(g_krvCpuFlags);
    picture in(VIDEOFMT_I420, 32, 32), out(VIDEOFMT_I420, 32, 32);
    std::vector<uint8_t> none(32 * 32, 0);
    krvMaskDesc md{};
    md.mask_width = md.mask_height = md.mask_stride = 32;
    md.mask = none.data();
    md.fill[0] = 81, md.fill[1] = 90, md.fill[2] = 240;
    ASSERT_EQ(sm.SetParam(6, &md), 0u);
    EXPECT_EQ(Op(sm, 16, &in.record, &out.record), rc::sm_colour_mode);
    md.mode = 2;
    ASSERT_EQ(sm.SetParam(6, &md), 0u);
    Paint(in, kPerson);
    ASSERT_EQ(Op(sm, 16, &in.record, &out.record), 0u);
    EXPECT_EQ(out.at(0, 5, 5), Blended(0, 81, 0));
    EXPECT_EQ(out.at(2, 5, 5), Blended(0, 240, 0));
    EXPECT_EQ(sm.FillCount(), 1);
    ASSERT_EQ(Op(sm, 16, &in.record, &out.record), 0u);
    EXPECT_EQ(sm.FillCount(), 1) << "same colour and size: not refilled";
    md.fill[0] = 82;
    ASSERT_EQ(sm.SetParam(6, &md), 0u);
    ASSERT_EQ(Op(sm, 16, &in.record, &out.record), 0u);
    EXPECT_EQ(sm.FillCount(), 2);
    EXPECT_EQ(out.at(0, 5, 5), Blended(0, 82, 0));

    // An NV12 base is copied: later changes of the caller's picture are not seen, and the
    // solid-colour picture does not replace it.
    picture nv(VIDEOFMT_NV12, 128, 96);
    nv.Fill([](int p, int x, int) { return uint8_t(p == 0 ? 50 : x % 2 == 0 ? 100 : 150); });
    ASSERT_EQ(sm.SetParam(2, &nv.record), 0u);
    nv.Fill([](int, int, int) { return uint8_t(7); });
    ASSERT_EQ(Op(sm, 16, &in.record, &out.record), 0u);
    overlay_scene s;
    s.d.map = {4, 3, 16, 16, nullptr};
    s.d.source_id = 1, s.od.source_id = 2;  // another picture's map: the base copied around the input
    ASSERT_EQ(Op(sm, 1, &s.in.record, &s.out.record), 0u);
    ExpectOutside(s.out, yuv{50, 100, 150}, 32, 16, 64, 48);

    EXPECT_EQ(sm.SetParam(2, nullptr), rc::sm_base_null);
    nv.record.plane[1] = nullptr;
    EXPECT_EQ(sm.SetParam(2, &nv.record), rc::sm_base_incomplete);
    EXPECT_EQ(sm.SetParam(6, nullptr), rc::sm_mask_desc_null);
    EXPECT_EQ(sm.SetParam(12, nullptr), rc::sm_rect_null);
}

TEST(special_method, key_matte_through_the_helper) {
    overlay_scene s;
    mask_picture matte(64, 48);
    matte.Fill([](int, int, int) { return uint8_t(77); });
    krvCSpecialMethod sm(g_krvCpuFlags);
    // Without a block map nothing is written, not even the input's highlights.
    Paint(s.in, yuv{250, 128, 128});
    ASSERT_EQ(Op(sm, 10, &s.in.record, &matte.record), 0u);
    EXPECT_EQ(matte.at(0, 10, 10), 77);
    EXPECT_EQ(s.in.at(0, 10, 10), 250);

    // With one: the helper's own matte of the same map, input and key.
    Paint(s.in, kGreen);
    PaintRect(s.in, kPerson, 16, 16, 32, 16);
    std::vector<uint8_t> serpentine = {0, 1, 0, /* up */ 1, 2, 1, 1, 2, 1, /* up */ 0, 1, 0};
    s.d.map = {4, 3, 16, 16, serpentine.data()};
    s.d.key[0] = kGreen.y, s.d.key[1] = kGreen.u, s.d.key[2] = kGreen.v;
    picture copy(VIDEOFMT_I420, 64, 48);
    copy.Fill([&](int p, int x, int y) { return s.in.at(p, x, y); });
    ASSERT_EQ(Op(sm, 10, &s.in.record, &matte.record), 0u);
    std::vector<uint8_t> rows = {0, 1, 1, 0, 1, 2, 2, 1, 0, 1, 1, 0};
    krvBlockMapDesc by_rows{4, 3, 16, 16, rows.data()};
    krvCBlockMapHelper helper(g_krvCpuFlags);
    mask_picture direct(64, 48);
    helper.SetBlockMap(&by_rows);
    helper.SetInput(&copy.record);
    helper.SetKeyColour(kGreen.y, kGreen.u, kGreen.v);
    ASSERT_EQ(helper.Run(&direct.record), 0u);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(matte.at(0, x, y), direct.at(0, x, y)) << x << "," << y;
    EXPECT_EQ(matte.at(0, 32, 24), 255);
    EXPECT_EQ(matte.at(0, 2, 2), 0);

    // The colour mode of operation 1 composes by that matte.
    picture base(VIDEOFMT_I420, 128, 96), out(VIDEOFMT_I420, 128, 96);
    Paint(base, kBase);
    krvVppSideInfo oside{};
    Attach(out.record, oside, &s.od);
    s.d.colour_mode = 1;
    s.in.Fill([&](int p, int x, int y) { return copy.at(p, x, y); });
    ASSERT_EQ(sm.SetParam(2, &base.record), 0u);
    ASSERT_EQ(Op(sm, 1, &s.in.record, &out.record), 0u);
    ExpectOutside(out, kBase, 32, 16, 64, 48);
    EXPECT_EQ(out.at(0, 32 + 2, 16 + 2), Blended(kGreen.y, kBase.y, 0));
    // The helper brightens the input's highlights in place.
    EXPECT_GT(s.in.at(0, 32, 24), kPerson.y);
    EXPECT_EQ(out.at(0, 32 + 32, 16 + 24), Blended(s.in.at(0, 32, 24), kBase.y, 255));
    EXPECT_EQ(Op(sm, 10, &s.in.record, nullptr), rc::sm_matte_no_output);
}

}  // namespace
