// The special method's and the block-map helper's kernels (named values, each family
// against a direct form, every SIMD member against the plain one at every size inside
// guard bytes), and the helper's matte on synthetic scenes: maps without boundary blocks,
// key-coloured boundary blocks, the chroma limit, the default key, half-size working, the
// highlight boost, a bright key with 32-sample blocks, wide pictures, and its result codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_bilinear_2x.h"
#include "codec/vpp/krv_block_map_helper.h"
#include "codec/vpp/krv_sm_kernels.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_block_map_test {

using namespace ns_vpp;
using namespace ns_util;

// The flag words of the levels this processor runs, plain first.
std::vector<uint32_t> Levels() {
    std::vector<uint32_t> levels{0};
    if (g_krvCpuFlags & krv_cpu::sse2) levels.push_back(krv_cpu::sse2);
    const uint32_t avx2 = krv_cpu::sse2 | krv_cpu::avx | krv_cpu::avx2;
    if ((g_krvCpuFlags & avx2) == avx2) levels.push_back(avx2);
    return levels;
}

// A plane of w × h samples with `border` samples around it, in a buffer that ends where the
// last row's border ends (so that reading further is caught by the address sanitizer) and
// guard bytes in the row padding.
struct plane {
    plane(int32_t w, int32_t h, int32_t border = 0, int32_t pad = 5)
        : w(w), h(h), stride(w + 2 * border + pad), bytes(size_t(stride) * (h + 2 * border) - pad, kGuard) {
        origin = bytes.data() + int64_t(border) * stride + border;
    }
    uint8_t& at(int32_t x, int32_t y) { return origin[int64_t(y) * stride + x]; }
    void Fill(const std::function<uint8_t(int32_t, int32_t)>& f, int32_t border = 0) {
        for (int32_t y = -border; y < h + border; ++y)
            for (int32_t x = -border; x < w + border; ++x)
                at(x, y) = f(x, y);
    }
    int32_t w, h, stride;
    std::vector<uint8_t> bytes;
    uint8_t* origin;
};

TEST(sm_kernels, named_values_at_every_level) {
    for (const uint32_t level : Levels()) {
        SCOPED_TRACE("flags " + std::to_string(level));
        const krv_sm_kernels sm = krv_sm_kernels_for(level);
        const krv_bm_kernels bm = krv_bm_kernels_for(level);
        // Green key: (luma of the 2 × 2 block, U, V) → mask; 40 columns reach the vector steps.
        struct green {
            uint8_t y[4], u, v, mask;
        };
        for (const green& g :
             {green{{200, 200, 200, 200}, 40, 30, 0}, green{{200, 200, 200, 200}, 60, 60, 255},
              green{{200, 70, 200, 200}, 60, 60, 0}, green{{77, 200, 200, 200}, 77, 77, 0},
              green{{78, 200, 200, 200}, 77, 77, 255}}) {
            plane y(40, 2), u(20, 1), v(20, 1), m(20, 1);
            y.Fill([&](int32_t x, int32_t r) { return g.y[(r & 1) * 2 + (x & 1)]; });
            u.Fill([&](int32_t, int32_t) { return g.u; });
            v.Fill([&](int32_t, int32_t) { return g.v; });
            EXPECT_EQ(sm.green_key(m.origin, m.stride, y.origin, u.origin, v.origin, 40, 40, 2), 20);
            for (int32_t x = 0; x < 20; ++x)
                ASSERT_EQ(m.at(x, 0), g.mask) << int(g.u) << "," << int(g.v) << " at " << x;
        }
        // Darkening and boost: value → result, over 40 samples of the value.
        struct tone {
            bool boost;
            uint8_t in, out;
        };
        for (const tone& t :
             {tone{false, 128, 128}, tone{false, 129, 129}, tone{false, 255, 224}, tone{false, 0, 0},
              tone{true, 255, 255}, tone{true, 200, 210}, tone{true, 100, 100}}) {
            plane p(40, 3);
            p.Fill([&](int32_t, int32_t) { return t.in; });
            (t.boost ? bm.boost : sm.darken)(p.origin, p.stride, 40, 3);
            for (int32_t y = 0; y < 3; ++y)
                for (int32_t x = 0; x < 40; ++x)
                    ASSERT_EQ(p.at(x, y), t.out) << t.boost << " " << int(t.in);
        }
        // Model apply: single precision, truncated, 0 below 8, 255 from 256.
        struct model {
            float c[4];
            uint8_t y, u, v, out;
        };
        for (const model& c :
             {model{{0, 0, 0, 7.9f}, 10, 20, 30, 0}, model{{0, 0, 0, 300}, 10, 20, 30, 255},
              model{{0, 0, 0, 8.0f}, 0, 0, 0, 8}, model{{0.5f, 0.25f, -1, 40.9f}, 100, 40, 30, 70},
              model{{0, 0, 0, 255.99f}, 0, 0, 0, 255}, model{{1, 0, 0, -1e30f}, 9, 0, 0, 0}}) {
            plane y(18, 2), u(18, 2), v(18, 2), m(18, 2);
            y.Fill([&](int32_t, int32_t) { return c.y; });
            u.Fill([&](int32_t, int32_t) { return c.u; });
            v.Fill([&](int32_t, int32_t) { return c.v; });
            EXPECT_EQ(bm.model_apply(m.origin, m.stride, y.origin, y.stride, u.origin, u.stride, v.origin,
                                     v.stride, c.c, 18, 2),
                      36 * c.out);
            for (int32_t x = 0; x < 18; ++x)
                ASSERT_EQ(m.at(x, 1), c.out) << c.c[3];
        }
        // The 3 × 3 mean of flat areas keeps the level.
        for (const uint8_t level_value : {uint8_t(255), uint8_t(100), uint8_t(0)}) {
            plane src(40, 4, 1), dst(40, 4);
            src.Fill([&](int32_t, int32_t) { return level_value; }, 1);
            bm.mean3(dst.origin, dst.stride, src.origin, src.stride, 40, 4);
            for (int32_t x = 0; x < 40; ++x)
                ASSERT_EQ(dst.at(x, 3), level_value);
        }
    }
}

// Every family against a direct form written here, at every level.
TEST(sm_kernels, families_against_their_direct_forms) {
    std::mt19937 rng(80);
    const auto random = [&](int32_t, int32_t) { return uint8_t(rng()); };
    for (const uint32_t level : Levels()) {
        SCOPED_TRACE("flags " + std::to_string(level));
        const krv_sm_kernels sm = krv_sm_kernels_for(level);
        const krv_bm_kernels bm = krv_bm_kernels_for(level);
        // Erosion: the minimum over the window, for the tiles (radius 1..3) and the 3 × 3 kernel.
        for (int32_t r = 1; r <= 3; ++r) {
            plane src(32, 16, r), dst(32, 16);
            src.Fill(random, r);
            sm.erode[r](dst.origin, dst.stride, src.origin, src.stride);
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 32; ++x) {
                    uint8_t m = 255;
                    for (int32_t j = -r; j <= r; ++j)
                        for (int32_t i = -r; i <= r; ++i)
                            m = std::min(m, src.at(x + i, y + j));
                    ASSERT_EQ(dst.at(x, y), m) << "radius " << r << " at " << x << "," << y;
                }
        }
        plane src(45, 7, 1), dst(45, 7), mean(45, 7);
        src.Fill(random, 1);
        bm.erode3(dst.origin, dst.stride, src.origin, src.stride, 45, 7);
        bm.mean3(mean.origin, mean.stride, src.origin, src.stride, 45, 7);
        for (int32_t y = 0; y < 7; ++y)
            for (int32_t x = 0; x < 45; ++x) {
                uint8_t m = 255;
                int32_t d = 0;
                for (int32_t j = -1; j <= 1; ++j)
                    for (int32_t i = -1; i <= 1; ++i)
                        m = std::min(m, src.at(x + i, y + j)), d += src.at(x + i, y + j);
                ASSERT_EQ(dst.at(x, y), m) << x << "," << y;
                ASSERT_EQ(mean.at(x, y), (28 * d + d / 2) / 256) << x << "," << y;
            }
        // The integral rows give the summed-area table.
        plane a(37, 9), b(37, 9);
        a.Fill(random);
        b.Fill(random);
        std::vector<int32_t> table(38 * 10, 0);
        EXPECT_EQ(sm.integral(table.data() + 38 + 1, 38, a.origin, a.stride, 37, 9), 37);
        for (int32_t y = 0; y <= 9; ++y)
            for (int32_t x = 0; x <= 37; ++x) {
                int32_t s = 0;
                for (int32_t j = 0; j < y; ++j)
                    for (int32_t i = 0; i < x; ++i)
                        s += a.at(i, j);
                ASSERT_EQ(table[size_t(y * 38 + x)], s) << x << "," << y;
            }
        // Block sum, key deviation, sums of squares and products.
        int64_t sum = 0, squares = 0, products = 0, deviation = 0;
        std::vector<int16_t> dev(37 * 9, -1);
        for (int32_t y = 0; y < 9; ++y)
            for (int32_t x = 0; x < 37; ++x) {
                sum += a.at(x, y);
                squares += a.at(x, y) * a.at(x, y);
                products += a.at(x, y) * b.at(x, y);
                deviation += std::abs(a.at(x, y) - 90);
            }
        EXPECT_EQ(sm.block_sum(a.origin, a.stride, 37, 9), sum);
        EXPECT_EQ(bm.block_sum(a.origin, a.stride, 37, 9), sum);
        EXPECT_EQ(bm.sum_squares(a.origin, a.stride, 37, 9), squares);
        EXPECT_EQ(bm.sum_products(a.origin, a.stride, b.origin, b.stride, 37, 9), products);
        EXPECT_EQ(bm.key_deviation(dev.data(), 37, a.origin, a.stride, 90, 37, 9), deviation);
        for (int32_t y = 0; y < 9; ++y)
            for (int32_t x = 0; x < 37; ++x)
                ASSERT_EQ(dev[size_t(y * 37 + x)], std::abs(a.at(x, y) - 90));
        // Clear where full.
        plane t(37, 9);
        t.Fill(random);
        std::vector<uint8_t> before(t.bytes);
        sm.clear_where_full(t.origin, t.stride, b.origin, b.stride, 37, 9);
        for (int32_t y = 0; y < 9; ++y)
            for (int32_t x = 0; x < 37; ++x)
                ASSERT_EQ(t.at(x, y), b.at(x, y) == 255 ? 0 : before[size_t(y * t.stride + x)]);
    }
}

// The SIMD members give the plain member's values for every width and height, write nothing
// outside the target (the row padding keeps its guard bytes) and read nothing after the
// source's last sample (the buffers end there, for the address sanitizer).
TEST(sm_kernels, every_member_gives_the_plain_values_at_every_size) {
    const krv_sm_kernels sm0 = krv_sm_kernels_for(0);
    const krv_bm_kernels bm0 = krv_bm_kernels_for(0);
    std::mt19937 rng(81);
    const auto random = [&](int32_t, int32_t) { return uint8_t(rng()); };
    for (const uint32_t level : Levels()) {
        if (level == 0) continue;
        const krv_sm_kernels sm = krv_sm_kernels_for(level);
        const krv_bm_kernels bm = krv_bm_kernels_for(level);
        for (int32_t w = 1; w <= 70; ++w)
            for (const int32_t h : {1, 2, 3, 5}) {
                SCOPED_TRACE("flags " + std::to_string(level) + " size " + std::to_string(w) + "x" +
                             std::to_string(h));
                plane y(w, h, 1), u(w, h), v(w, h);
                y.Fill(random, 1);
                u.Fill(random);
                v.Fill(random);
                // Green key: chroma rows at half the luma stride, so the luma stride is even.
                {
                    const int32_t ys = 2 * w + 2;
                    std::vector<uint8_t> luma(size_t(ys) * (h - 1) + w), cu(size_t(ys / 2) * (h / 2 + 1)),
                        cv(cu.size());
                    for (auto* buffer : {&luma, &cu, &cv})
                        for (auto& b : *buffer)
                            b = uint8_t(rng() % 160);
                    plane want(w / 2 + 1, h / 2 + 1), got(w / 2 + 1, h / 2 + 1);
                    sm0.green_key(want.origin, want.stride, luma.data(), cu.data(), cv.data(), ys, w, h);
                    sm.green_key(got.origin, got.stride, luma.data(), cu.data(), cv.data(), ys, w, h);
                    ASSERT_EQ(got.bytes, want.bytes) << "green key";
                }
                // In place: darkening and boost.
                for (const bool boost : {false, true}) {
                    plane want(w, h), got(w, h);
                    want.Fill([&](int32_t x, int32_t r) { return y.at(x, r); });
                    got.bytes = want.bytes;
                    (boost ? bm0.boost : sm0.darken)(want.origin, want.stride, w, h);
                    (boost ? bm.boost : sm.darken)(got.origin, got.stride, w, h);
                    ASSERT_EQ(got.bytes, want.bytes) << "highlights " << boost;
                }
                // 3 × 3 filters over a bordered source.
                for (const bool erode : {false, true}) {
                    plane want(w, h), got(w, h);
                    (erode ? bm0.erode3 : bm0.mean3)(want.origin, want.stride, y.origin, y.stride, w, h);
                    (erode ? bm.erode3 : bm.mean3)(got.origin, got.stride, y.origin, y.stride, w, h);
                    ASSERT_EQ(got.bytes, want.bytes) << "filter " << erode;
                }
                // Clear where full, with a mask of many full samples.
                {
                    plane mask(w, h), want(w, h), got(w, h);
                    mask.Fill([&](int32_t, int32_t) { return uint8_t(rng() & 1 ? 255 : rng()); });
                    want.Fill(random);
                    got.bytes = want.bytes;
                    sm0.clear_where_full(want.origin, want.stride, mask.origin, mask.stride, w, h);
                    sm.clear_where_full(got.origin, got.stride, mask.origin, mask.stride, w, h);
                    ASSERT_EQ(got.bytes, want.bytes) << "clear";
                }
                // Model apply with a model that spans 0..255.
                {
                    const float model[4] = {0.9f, -0.7f, 0.45f, 30.3f};
                    plane want(w, h), got(w, h);
                    const int64_t a = bm0.model_apply(want.origin, want.stride, y.origin, y.stride, u.origin,
                                                      u.stride, v.origin, v.stride, model, w, h);
                    const int64_t b = bm.model_apply(got.origin, got.stride, y.origin, y.stride, u.origin,
                                                     u.stride, v.origin, v.stride, model, w, h);
                    ASSERT_EQ(b, a);
                    ASSERT_EQ(got.bytes, want.bytes) << "model";
                }
                // Sums and deviations.
                {
                    std::vector<int16_t> want(size_t(w + 3) * h, 7), got(want);
                    ASSERT_EQ(bm.key_deviation(got.data(), w + 3, u.origin, u.stride, 131, w, h),
                              bm0.key_deviation(want.data(), w + 3, u.origin, u.stride, 131, w, h));
                    ASSERT_EQ(got, want);
                    ASSERT_EQ(bm.sum_squares(u.origin, u.stride, w, h),
                              bm0.sum_squares(u.origin, u.stride, w, h));
                    ASSERT_EQ(bm.sum_products(u.origin, u.stride, v.origin, v.stride, w, h),
                              bm0.sum_products(u.origin, u.stride, v.origin, v.stride, w, h));
                    ASSERT_EQ(sm.block_sum(v.origin, v.stride, w, h),
                              sm0.block_sum(v.origin, v.stride, w, h));
                    std::vector<int32_t> tw(size_t(w + 1) * (h + 1), 0), tg(tw);
                    sm0.integral(tw.data() + w + 2, w + 1, v.origin, v.stride, w, h);
                    sm.integral(tg.data() + w + 2, w + 1, v.origin, v.stride, w, h);
                    ASSERT_EQ(tg, tw);
                }
            }
        // Erosion tiles against the plain tiles.
        for (int32_t r = 1; r <= 3; ++r) {
            plane src(32, 16, r), want(32, 16), got(32, 16);
            src.Fill(random, r);
            sm0.erode[r](want.origin, want.stride, src.origin, src.stride);
            sm.erode[r](got.origin, got.stride, src.origin, src.stride);
            ASSERT_EQ(got.bytes, want.bytes) << "tile radius " << r;
        }
    }
}

// ---- the helper

constexpr uint8_t kKey[3] = {60, 160, 80};

// An I420 picture of the key colour, and a block map over it.
struct scene {
    scene(int32_t w, int32_t h, int32_t block, int32_t columns = 0, int32_t rows = 0)
        : in(VIDEOFMT_I420, w, h),
          out(VIDEOFMT_I420, w, h),
          map(size_t(columns ? columns : (w + block - 1) / block) *
              size_t(rows ? rows : (h + block - 1) / block)) {
        in.Fill([](int p, int, int) { return kKey[p]; });
        out.Fill([](int, int, int) { return uint8_t(77); });
        desc = {columns ? columns : (w + block - 1) / block, rows ? rows : (h + block - 1) / block, block,
                block, map.data()};
    }
    uint8_t& cls(int32_t c, int32_t r) { return map[size_t(r * desc.columns + c)]; }
    krv_result Run(krvCBlockMapHelper& helper, bool key = true) {
        if (key) helper.SetKeyColour(kKey[0], kKey[1], kKey[2]);
        helper.SetBlockMap(&desc);
        helper.SetInput(&in.record);
        return helper.Run(&out.record);
    }
    picture in, out;
    std::vector<uint8_t> map;
    krvBlockMapDesc desc;
};

// The union of the class-2 blocks, eroded and smoothed with replicated edges.
std::vector<uint8_t> UnionMatte(scene& s, int32_t w, int32_t h, int32_t block) {
    const auto at = [&](const std::vector<uint8_t>& m, int32_t x, int32_t y) {
        return m[size_t(std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1))];
    };
    std::vector<uint8_t> m(size_t(w) * h), e(m.size()), out(m.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            m[size_t(y * w + x)] = s.cls(x / block, y / block) == 2 ? 255 : 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t v = 255;
            for (int32_t j = -1; j <= 1; ++j)
                for (int32_t i = -1; i <= 1; ++i)
                    v = std::min(v, at(m, x + i, y + j));
            e[size_t(y * w + x)] = v;
        }
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t d = 0;
            for (int32_t j = -1; j <= 1; ++j)
                for (int32_t i = -1; i <= 1; ++i)
                    d += at(e, x + i, y + j);
            out[size_t(y * w + x)] = uint8_t((28 * d + d / 2) >> 8);
        }
    return out;
}

TEST(block_map_helper, a_map_without_boundary_blocks_gives_the_smoothed_union_of_the_foreground) {
    // Full size, and half size at a width whose working picture exceeds 1920 samples.
    struct size {
        int32_t w, h, block;
    };
    for (const size z : {size{96, 64, 16}, size{4000, 36, 32}}) {
        SCOPED_TRACE(z.w);
        for (const uint32_t level : Levels()) {
            scene s(z.w, z.h, z.block);
            for (int32_t r = 0; r < s.desc.rows; ++r)
                for (int32_t c = 0; c < s.desc.columns; ++c)
                    s.cls(c, r) = (c * 7 + r * 3) % 4 == 1 ? 2 : 0;
            krvCBlockMapHelper helper(level);
            ASSERT_EQ(s.Run(helper), 0u);
            const bool half = z.w >= 640;
            EXPECT_EQ(helper.HalfSize(), half);
            EXPECT_EQ(helper.BoundaryCount(), 0);
            const int32_t ww = half ? z.w / 2 : z.w, wh = half ? z.h / 2 : z.h;
            std::vector<uint8_t> want = UnionMatte(s, ww, wh, half ? z.block / 2 : z.block);
            if (half) {
                std::vector<uint8_t> doubled(size_t(z.w) * z.h);
                krv_bilinear_upsample_2x(doubled.data(), z.w, want.data(), ww, ww, wh);
                want.swap(doubled);
            }
            for (int32_t y = 0; y < z.h; ++y)
                for (int32_t x = 0; x < z.w; ++x)
                    ASSERT_EQ(s.out.at(0, x, y), want[size_t(y * z.w + x)])
                        << x << "," << y << " level " << level;
            EXPECT_TRUE(s.out.Guarded());
        }
    }
}

TEST(block_map_helper, boundary_blocks_by_their_thresholds) {
    for (const uint32_t level : Levels()) {
        SCOPED_TRACE(level);
        // A boundary block of the key colour without foreground neighbours is background.
        {
            scene s(96, 64, 16);
            s.cls(2, 2) = 1;
            krvCBlockMapHelper helper(level);
            ASSERT_EQ(s.Run(helper), 0u);
            EXPECT_EQ(helper.BoundaryCount(), 1);
            EXPECT_EQ(helper.ProcessedCount(), 1);
            for (int32_t y = 32; y < 48; ++y)
                for (int32_t x = 32; x < 48; ++x)
                    ASSERT_EQ(s.out.at(0, x, y), 0) << x << "," << y;
        }
        // A 7 × 7 patch whose U is 17 off the key is foreground whatever its luma (here the
        // key's luma); 640 wide, so the working U is the input's chroma.
        {
            scene s(640, 64, 32);
            s.cls(5, 0) = 1;
            for (int32_t y = 5; y < 12; ++y)
                for (int32_t x = 85; x < 92; ++x)
                    s.in.at(1, x, y) = kKey[1] + 17;
            krvCBlockMapHelper helper(level);
            ASSERT_EQ(s.Run(helper), 0u);
            EXPECT_EQ(s.out.at(0, 2 * 88, 2 * 8), 255);
            EXPECT_EQ(s.out.at(0, 2 * 81, 2 * 8), 0);
        }
        // Without a key colour the backdrop is white: a white boundary block is background, a
        // green one foreground.
        for (const bool white : {true, false}) {
            scene s(96, 64, 16);
            s.in.Fill([&](int p, int, int) { return white ? uint8_t(p == 0 ? 255 : 128) : kKey[p]; });
            s.cls(2, 2) = 1;
            krvCBlockMapHelper helper(level);
            ASSERT_EQ(s.Run(helper, false), 0u);
            EXPECT_EQ(s.out.at(0, 40, 40), white ? 0 : 255);
        }
    }
}

TEST(block_map_helper, working_size_and_highlight_boost) {
    for (const int32_t w : {640, 638}) {
        scene s(w, 32, 16);
        s.in.Fill([](int p, int, int) { return p == 0 ? uint8_t(200) : kKey[p]; });
        for (uint8_t& c : s.map)
            c = 2;
        krvCBlockMapHelper helper(g_krvCpuFlags);
        ASSERT_EQ(s.Run(helper), 0u);
        EXPECT_EQ(helper.HalfSize(), w == 640);
        EXPECT_EQ(helper.WorkWidth(), w == 640 ? 320 : 638);
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < w; ++x) {
                ASSERT_EQ(s.out.at(0, x, y), 255) << x << "," << y;
                ASSERT_EQ(s.in.at(0, x, y), 210) << x << "," << y;
            }
        EXPECT_TRUE(s.out.Guarded());
        EXPECT_TRUE(s.in.Guarded());
    }
}

// A bright key with blocks of 32: the key's ΣY² alone comes near 2^31 and a bright
// foreground's sums pass it. The fitted model still separates key from foreground (here by
// luma alone).
TEST(block_map_helper, a_bright_key_with_large_blocks_fits_its_model) {
    scene s(160, 96, 32);
    s.in.Fill([](int p, int x, int) {
        if (p == 0) return uint8_t(x < 80 ? 250 : 180);
        return uint8_t(p == 1 ? 240 : 235);
    });
    s.cls(2, 1) = 1;
    s.cls(3, 0) = s.cls(3, 1) = s.cls(3, 2) = s.cls(4, 0) = s.cls(4, 1) = s.cls(4, 2) = 2;
    krvCBlockMapHelper helper(g_krvCpuFlags);
    helper.SetKeyColour(250, 240, 235);
    helper.SetBlockMap(&s.desc);
    helper.SetInput(&s.in.record);
    ASSERT_EQ(helper.Run(&s.out.record), 0u);
    // Block (2, 1) covers columns 64..95: key up to 79, foreground from 80.
    EXPECT_EQ(s.out.at(0, 68, 48), 0);
    EXPECT_EQ(s.out.at(0, 90, 48), 255);
}

TEST(block_map_helper, result_codes_and_allocation_failures) {
    scene s(96, 64, 16);
    s.cls(1, 1) = 1, s.cls(2, 1) = 2;
    krvCBlockMapHelper helper(g_krvCpuFlags);
    krvPicture no_luma = s.out.record, no_chroma = s.in.record;
    no_luma.plane[0] = nullptr;
    no_chroma.plane[2] = nullptr;
    helper.SetBlockMap(&s.desc);
    helper.SetInput(&s.in.record);
    EXPECT_EQ(helper.Run(nullptr), krv_vpp_rc::bm_missing);
    EXPECT_EQ(helper.Run(&no_luma), krv_vpp_rc::bm_missing);
    helper.SetInput(&no_chroma);
    EXPECT_EQ(helper.Run(&s.out.record), krv_vpp_rc::bm_missing);
    helper.SetInput(nullptr);
    EXPECT_EQ(helper.Run(&s.out.record), krv_vpp_rc::bm_missing);
    helper.SetInput(&s.in.record);
    helper.SetBlockMap(nullptr);
    EXPECT_EQ(helper.Run(&s.out.record), krv_vpp_rc::bm_missing);

    // Grids: (columns, rows, block) → result, over the 96 × 64 picture.
    struct grid {
        int32_t columns, rows, block;
        krv_result want;
    };
    for (const grid g :
         {grid{6, 4, 16, 0}, grid{5, 4, 16, krv_vpp_rc::bm_grid_mismatch},
          grid{7, 4, 16, krv_vpp_rc::bm_grid_mismatch}, grid{6, 3, 16, krv_vpp_rc::bm_grid_mismatch},
          grid{6, 5, 16, krv_vpp_rc::bm_grid_mismatch}, grid{4, 3, 26, 0},
          grid{0, 4, 16, krv_vpp_rc::bm_zero_size}, grid{6, 4, 0, krv_vpp_rc::bm_zero_size}}) {
        std::vector<uint8_t> map(size_t(std::max(g.columns * g.rows, 1)), 0);
        const krvBlockMapDesc d{g.columns, g.rows, g.block, g.block, map.data()};
        helper.SetBlockMap(&d);
        EXPECT_EQ(helper.Run(&s.out.record), g.want) << g.columns << "x" << g.rows << " of " << g.block;
    }
    helper.SetBlockMap(&s.desc);
    krvPicture small = s.out.record;
    small.region_width = 95;
    EXPECT_EQ(helper.Run(&small), krv_vpp_rc::bm_output_too_small);
    small.region_width = 0;
    EXPECT_EQ(helper.Run(&small), krv_vpp_rc::bm_zero_size);

    // Allocation failures: the work buffers, then the block records, each time on a fresh
    // helper (buffers only grow); the next Run of the same helper tries again.
    for (const int nth : {1, 2, 3}) {
        krvCBlockMapHelper fresh(g_krvCpuFlags);
        fresh.SetBlockMap(&s.desc);
        fresh.SetInput(&s.in.record);
        krv_aligned_malloc_fail_nth(nth);
        EXPECT_EQ(fresh.Run(&s.out.record),
                  nth == 3 ? krv_vpp_rc::bm_no_block_memory : krv_vpp_rc::bm_no_work_memory);
        krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(fresh.Run(&s.out.record), 0u);
    }
    int dummy = 0;
    EXPECT_EQ(helper.ProcessEx(0, &dummy, &dummy), 0u);
    EXPECT_EQ(helper.ProcessEx(0, &dummy, nullptr), krv_vpp_rc::bm_process_ex_null);
    EXPECT_EQ(helper.ProcessEx(0, nullptr, &dummy), krv_vpp_rc::bm_process_ex_null);
}

}  // namespace
