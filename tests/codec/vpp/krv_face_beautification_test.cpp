// Face beautification (method 15): its checks and parameters, the default mode against a
// model written straight from the filter's description, its bands, the faces it takes, and
// the strength mode's parameters, rings and flat pictures.
#include "codec/vpp/krv_face_beautification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread_pool.h"
#include "tests/codec/vpp/vpp_test_picture.h"

namespace ns_vpp {
namespace krv_face_beautification_test {

using ns_util::krvCThreadMgrWrapper;
using ns_util::VIDEOFMT_I420;
using ns_util::VIDEOFMT_I444;
using ns_util::VIDEOFMT_NV12;

// Tests the two modes of the face filter, chosen by the strength an object has stored: a new
// object holds 0 and runs the default mode, a stored strength switches to the other. ModelDefault
// computes the default mode's luma from the halved picture, through the recursive smoothing in
// Step, to the blended and sharpened output. The strength mode is tested by stages: parameters,
// rings, the planes of a flat picture and the measurement, with a face list attached where the
// detector must not run. The forced allocation failure and the processor count are shared
// settings, reset to 0 after use.
std::unique_ptr<krvCFaceBeautification> Make(uint32_t flags = ns_util::g_krvCpuFlags) {
    return std::unique_ptr<krvCFaceBeautification>(krvCFaceBeautification::Create(flags));
}

// An accepted strength, even 0, selects the strength mode for the pictures that follow, because
// the smallest value stored is 0.01.
krv_result SetStrength(krvCFaceBeautification& fb, double s) {
    return fb.SetParam(krvCFaceBeautification::kParamStrength, &s);
}

// A picture with texture: smooth ramps, small noise and a few hard edges, so that every
// branch of the recursion and every blend class occurs.
void Texture(picture& p, uint32_t seed) {
    std::mt19937 rng(seed);
    p.Fill([&](int plane, int x, int y) {
        if (plane != 0) return uint8_t(rng());
        // Blocks of 37 × 23 pixels alternate by 60, which gives the hard edges. The luma stays
        // between 86 and 203, so the clamp does not flatten the noise.
        const int edge = ((x / 37 + y / 23) & 1) ? 60 : 0;
        return uint8_t(std::clamp(90 + (x + 2 * y) % 50 + edge + int(rng() % 9) - 4, 0, 255));
    });
}

// ---- the default mode, modelled in picture orientation

struct model_plane {
    int w, h;
    std::vector<int> v;
    model_plane(int w, int h) : w(w), h(h), v(size_t(w) * h) {}
    int& operator()(int x, int y) { return v[size_t(y) * w + x]; }
};

// One step of the recursion: v is pulled towards the previous result by c · m / 32768. With a =
// 1792 and b = 140, a guide difference d = 0 gives 1792 · 16 / 32768 = 0.875, d = 4 gives 1232 · 8
// / 32768 = 0.30 and d = -4 gives 0.60. The response is one-sided: a rise of 8 or more stops the
// pull at once, a fall only when a - b · |d| reaches 0, here at 13. Samples enter scaled by 128,
// at most 32640, so the product still fits an int.
int Step(int g, int gp, int v, int before, int a, int b) {
    const int d = g - gp;
    const int c = std::max(a - b * std::abs(d), 0);
    const int m = d < 0 ? 16 : (d < 8 ? 16 - 2 * d : 0);
    return v - ((c * m * (v - before) + 16384) >> 15);
}

std::vector<uint8_t> ModelDefault(const picture& in, const krvFbCoefs& k) {
    const int W = in.record.region_width, H = in.record.region_height, w = W / 2, h = H / 2;
    const auto& r = in.record;
    const auto px = [&](int x, int y) {
        return int(r.plane[0][int64_t(r.region_y + y) * r.stride[0] + r.region_x + x]);
    };
    // L is the luma at half size, the rounded mean of each 2 × 2 block. It stays the guide for
    // both passes below.
    model_plane L(w, h), across(w, h), S2(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            L(x, y) = (px(2 * x, 2 * y) + px(2 * x + 1, 2 * y) + px(2 * x, 2 * y + 1) + px(2 * x + 1, 2 * y + 1) + 2) >> 2;
    // Each row is run from the left and from the right, either run starting at its own end sample,
    // and the two are averaged; a single run would smear the picture in its direction. The factor
    // 128 keeps fractions for the second pass.
    for (int y = 0; y < h; ++y) {
        std::vector<int> f(w), b(w);
        f[0] = L(0, y) * 128;
        for (int x = 1; x < w; ++x) f[x] = Step(L(x, y), L(x - 1, y), L(x, y) * 128, f[x - 1], k.a_h, k.b_h);
        b[w - 1] = L(w - 1, y) * 128;
        for (int x = w - 2; x >= 0; --x) b[x] = Step(L(x, y), L(x + 1, y), L(x, y) * 128, b[x + 1], k.a_h, k.b_h);
        for (int x = 0; x < w; ++x) across(x, y) = (f[x] + b[x] + 1) >> 1;
    }
    // The columns smooth the result of the rows, but the differences still come from the
    // unsmoothed L, so an edge softened by the first pass keeps its effect. The factor 128 and the
    // sum of two runs make 256, which the shift by 8 removes: (12800 + 12800 + 128) >> 8 = 100.
    for (int x = 0; x < w; ++x) {
        std::vector<int> f(h), b(h);
        f[0] = across(x, 0);
        for (int y = 1; y < h; ++y) f[y] = Step(L(x, y), L(x, y - 1), across(x, y), f[y - 1], k.a_v, k.b_v);
        b[h - 1] = across(x, h - 1);
        for (int y = h - 2; y >= 0; --y) b[y] = Step(L(x, y), L(x, y + 1), across(x, y), b[y + 1], k.a_v, k.b_v);
        for (int y = 0; y < h; ++y) S2(x, y) = std::min((f[y] + b[y] + 128) >> 8, 255);
    }
    // Enlarged: each output pixel from the four source pixels around its centre.
    model_plane S(W, H);
    for (int Y = 0; Y < H; ++Y)
        for (int X = 0; X < W; ++X) {
            // The centre of an output pixel lies a quarter of a source pixel away from its nearest
            // source centre, towards xf and yf. For X = 5 and Y = 4, xn = 2, xf = 3, yn = 2 and yf
            // = 1, weighted 9, 3, 3 and 1 out of 16 inside the picture.
            const int yn = Y / 2, xn = X / 2;  // nearest source pixel
            const int yf = std::clamp(Y & 1 ? yn + 1 : yn - 1, 0, h - 1), xf = std::clamp(X & 1 ? xn + 1 : xn - 1, 0, w - 1);
            if (Y == 0 || Y == H - 1) {
                S(X, Y) = S2(xn, yn);
            } else if (X == 0 || X == W - 1) {
                S(X, Y) = (3 * S2(xn, yn) + S2(xn, yf) + 2) >> 2;
            } else {
                S(X, Y) = (9 * S2(xn, yn) + 3 * S2(xf, yn) + 3 * S2(xn, yf) + S2(xf, yf) + 8) >> 4;
            }
        }
    std::vector<uint8_t> out(size_t(W) * H);
    for (int Y = 0; Y < H; ++Y)
        for (int X = 0; X < W; ++X) {
            const int c = px(X, Y);
            // The outermost pixels lack a neighbour for avg4 on at least one side, so they are
            // passed through.
            if (X == 0 || Y == 0 || X == W - 1 || Y == H - 1) {
                out[size_t(Y) * W + X] = uint8_t(c);
                continue;
            }
            // The difference picks one of four classes 16 steps wide, with 48 and more sharing the
            // last. In the 1280 × 720 table a difference of 10 falls in class 0: 8 · (4096 - 10 ·
            // 128) = 22528, so adj = (225280 + 16384) >> 15 = 7 and the pixel moves 7 of the 10
            // steps towards the smoothed value. Without the floor at 0 a large difference would
            // push it away instead.
            const int s = S(X, Y), o = std::abs(c - s), cls = std::min(o, 63) >> 4;
            const int weight = 8 * std::max(k.table.base[cls] - o * k.table.slope[cls], 0);
            const int adj = (weight * (c - s) + 16384) >> 15;
            // The vertical and horizontal pairs are rounded separately before they are averaged,
            // which shows in the last bit: neighbours 0, 1, 0 and 0 give 1 here, while (1 + 2) >>
            // 2 over all four would give 0.
            const int avg4 = (((px(X, Y - 1) + px(X, Y + 1) + 1) >> 1) + ((px(X - 1, Y) + px(X + 1, Y) + 1) >> 1) + 1) >> 1;
            // Sharpening adds 18/32 of the pixel's distance from its neighbours' average: 100 over
            // an average of 96 gains (72 + 16) >> 5 = 2. It can overshoot near black and white,
            // hence the clamp.
            out[size_t(Y) * W + X] = uint8_t(std::clamp(c - adj + (((c - avg4) * 18 + 16) >> 5), 0, 255));
        }
    return out;
}

// Packs the region without its stride, in the order in which ModelDefault returns its bytes, so
// that the two vectors can be compared directly.
std::vector<uint8_t> Luma(const picture& p) {
    const auto& r = p.record;
    std::vector<uint8_t> out;
    for (int y = 0; y < r.region_height; ++y) {
        const uint8_t* row = r.plane[0] + int64_t(r.region_y + y) * r.stride[0] + r.region_x;
        out.insert(out.end(), row, row + r.region_width);
    }
    return out;
}

TEST(face_beautification, coefficients_by_size) {
    struct coef_case {
        int32_t w, h;
        krvFbCoefs want;
    };
    // In both rows a is 12.8 times b, horizontally and vertically, so the pull in Step has ended
    // at a guide difference of 13 for either size.
    const coef_case cases[] = {
        {1280, 720, {1792, 140, 1664, 130, {{4096, 2326, 3198, 3198}, {128, 15, 42, 42}}}},
        {640, 360, {1664, 130, 1408, 110, {{3584, 2201, 3026, 3026}, {112, 12, 42, 42}}}},
    };
    for (const coef_case& c : cases) {
        SCOPED_TRACE(c.w);
        const krvFbCoefs got = krv_fb_coefficients(c.w, c.h);
        EXPECT_EQ(std::vector<int>({got.a_h, got.b_h, got.a_v, got.b_v}),
                  std::vector<int>({c.want.a_h, c.want.b_h, c.want.a_v, c.want.b_v}));
        EXPECT_EQ(std::vector<int16_t>(got.table.base, got.table.base + 4),
                  std::vector<int16_t>(c.want.table.base, c.want.table.base + 4));
        EXPECT_EQ(std::vector<int16_t>(got.table.slope, got.table.slope + 4),
                  std::vector<int16_t>(c.want.table.slope, c.want.table.slope + 4));
    }
    // Recomputed when the width or the height changes, not for a second picture of a size.
    auto fb = Make();
    // One object goes through all five steps, so updates is the running total and not the number
    // caused by that step.
    struct size_step {
        int32_t w, h, updates;
    };
    for (const size_step c : {size_step{320, 180, 1}, size_step{320, 180, 1}, size_step{320, 184, 2},
                              size_step{324, 184, 3}, size_step{324, 184, 3}}) {
        picture in(VIDEOFMT_I420, c.w, c.h), out(VIDEOFMT_I420, c.w, c.h);
        in.Random(1);
        ASSERT_EQ(fb->Process(&in.record, &out.record), 0u);
        EXPECT_EQ(fb->CoefficientUpdates(), c.updates) << c.w << "x" << c.h;
        EXPECT_EQ(fb->Coefficients().a_v, krv_fb_coefficients(c.w, c.h).a_v);
    }
}

TEST(face_beautification, refuses_bad_pictures_and_leaves_the_output) {
    struct check_case {
        const char* what;
        int32_t format;
        int32_t in_w, in_h, out_w, out_h;
        uint32_t default_rc, strength_rc;
    };
    // A side of 182 fails with a different code than 176 does; the sizes accepted in these tests
    // are multiples of 4. NV12 passes in the default mode only. The small I444 picture breaks two
    // rules and shows the order of the checks: the default mode reports the size, the strength
    // mode the format.
    const check_case cases[] = {
        {"176 x 176", VIDEOFMT_I420, 176, 176, 176, 176, 0xfdbfffbd, 0xf9c9ffbd},
        {"180 x 180", VIDEOFMT_I420, 180, 180, 180, 180, 0, 0},
        {"182 x 180", VIDEOFMT_I420, 182, 180, 182, 180, 0xfdb9ffbd, 0xf9c3ffbd},
        {"180 x 182", VIDEOFMT_I420, 180, 182, 180, 182, 0xfdb9ffbd, 0xf9c3ffbd},
        {"regions differ", VIDEOFMT_I420, 200, 200, 200, 196, 0xfdc6ffbd, 0xf9d0ffbd},
        {"not I420", VIDEOFMT_NV12, 200, 200, 200, 200, 0, 0xf9d6ffba},
        {"not I420 and small", VIDEOFMT_I444, 100, 100, 100, 100, 0xfdbfffbd, 0xf9d6ffba},
    };
    const krvFdResult none{};
    krvFbSideInfo side{{}, &none};  // no faces: the strength mode runs no detector
    for (const check_case& c : cases) {
        for (const bool strength : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (strength ? " strength" : " default"));
            auto fb = Make();
            if (strength) {
                ASSERT_EQ(SetStrength(*fb, 0.5), 0u);
            }
            picture in(c.format, c.in_w, c.in_h), out(c.format, c.in_w, c.in_h);
            in.Random(3);
            out.Random(4);
            in.record.side_info = &side;
            out.record.region_width = c.out_w, out.record.region_height = c.out_h;
            const std::vector<uint8_t> before = out.Bytes();
            const uint32_t want = strength ? c.strength_rc : c.default_rc;
            EXPECT_EQ(fb->Process(&in.record, &out.record), want);
            // An accepted picture is written, so only a refusal can be held against the earlier
            // bytes.
            if (want != 0) {
                EXPECT_EQ(out.Bytes(), before);
            }
            EXPECT_TRUE(out.Guarded());
        }
    }
}

TEST(face_beautification, allocation_failures_leave_the_output) {
    struct alloc_case {
        const char* what;
        bool strength;
        int nth;
        uint32_t want;
    };
    // In the strength mode the square-root table is the first allocation and the planes come
    // second, so the index picks the one that fails and the code tells them apart.
    const alloc_case cases[] = {
        {"default buffers", false, 1, 0xfc89fff0},
        {"square-root table", true, 1, 0xf900ffef},
        {"strength planes", true, 2, 0xf8baffef},
    };
    const krvFdResult none{};
    krvFbSideInfo side{{}, &none};
    for (const alloc_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fb = Make();
        if (c.strength) {
            ASSERT_EQ(SetStrength(*fb, 0.5), 0u);
        }
        picture in(VIDEOFMT_I420, 320, 180), out(VIDEOFMT_I420, 320, 180);
        in.Random(5);
        out.Random(6);
        in.record.side_info = &side;
        const std::vector<uint8_t> before = out.Bytes();
        // Armed only after the object, the strength and the pictures are set up, so that the
        // failure hits an allocation made by Process, and cleared before the second call, which
        // has to succeed.
        ns_util::krv_aligned_malloc_fail_nth(c.nth);
        const krv_result rc = fb->Process(&in.record, &out.record);
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(rc, c.want);
        EXPECT_EQ(out.Bytes(), before);
        // The next picture finds the memory it needs.
        EXPECT_EQ(fb->Process(&in.record, &out.record), 0u);
    }
}

TEST(face_beautification, parameters) {
    auto fb = Make();
    EXPECT_EQ(fb->Strength(), 0.0);
    struct param_case {
        const char* what;
        int32_t id;
        double value;
        uint32_t want;
        double stored;
    };
    // The rows build on each other, since one object takes them in turn: a refused value or id
    // leaves what was stored before, so 0.5 survives 1.5 and -0.1, and 0.01 survives id 3.
    const param_case cases[] = {
        {"0.005 is raised", 0, 0.005, 0, 0.01},
        {"0.5", 0, 0.5, 0, 0.5},
        {"1.5 is refused", 0, 1.5, 0xfecfffba, 0.5},
        {"negative is refused", 0, -0.1, 0xfecfffba, 0.5},
        {"1", 0, 1.0, 0, 1.0},
        {"0 stores the floor", 0, 0.0, 0, 0.01},
        {"another id", 3, 0.5, 0xfec5ffbb, 0.01},
    };
    for (const param_case& c : cases) {
        SCOPED_TRACE(c.what);
        double v = c.value;
        EXPECT_EQ(fb->SetParam(c.id, &v), c.want);
        EXPECT_EQ(fb->Strength(), c.stored);
    }
    EXPECT_EQ(fb->SetParam(0, nullptr), 0xfee2ffbfu);
    EXPECT_EQ(fb->SetParam(0x70001, nullptr), 0xfee2ffbfu);
    // With the floor stored the strength mode runs: a non-I420 input is refused.
    picture in(VIDEOFMT_NV12, 200, 200), out(VIDEOFMT_NV12, 200, 200);
    // This code can only come from the strength mode, as the default mode takes an NV12 picture of
    // this size.
    EXPECT_EQ(fb->Process(&in.record, &out.record), 0xf9d6ffbau);

    // 0x70001 borrows the instance's pool for the bands.
    krvCThreadMgrWrapper::SetTestProcessorCount(4);
    // The lender is declared before the borrower and therefore destroyed after it, so the pool
    // outlives the object that only borrows it.
    krvCThreadMgrWrapper lender;
    krv_result made = 0;
    ASSERT_NE(lender.CreateThreadMgr(4, &made), nullptr);
    auto banded = Make();
    EXPECT_EQ(banded->SetParam(0x70001, &lender), 0u);
    picture big(VIDEOFMT_I420, 1280, 720), big_out(VIDEOFMT_I420, 1280, 720);
    big.Random(2);
    EXPECT_EQ(banded->Process(&big.record, &big_out.record), 0u);
    krvCThreadMgrWrapper::SetTestProcessorCount(0);
    EXPECT_EQ(banded->Workers(), 4);
    EXPECT_FALSE(banded->ThreadMgr().OwnsPool());
}

TEST(face_beautification, default_mode_equals_the_model) {
    struct size_case {
        int32_t w, h;
        int32_t out_format;
    };
    const size_case cases[] = {{180, 180, VIDEOFMT_I420}, {320, 180, VIDEOFMT_I444}, {644, 364, VIDEOFMT_I420}};
    for (const uint32_t flags : {0u, ns_util::g_krvCpuFlags}) {
        for (const size_case& c : cases) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " flags " + std::to_string(flags));
            auto fb = Make(flags);
            // The two pictures differ in size and in region offset, so mixing up the input's
            // position or stride with the output's cannot go unnoticed.
            picture in(c.out_format, c.w + 8, c.h + 6), out(c.out_format, c.w + 4, c.h + 4);
            Texture(in, 7);
            out.Random(8);
            in.record.region_x = 4, in.record.region_y = 2;
            out.record.region_x = 2, out.record.region_y = 4;
            in.record.region_width = out.record.region_width = c.w;
            in.record.region_height = out.record.region_height = c.h;
            ASSERT_EQ(fb->Process(&in.record, &out.record), 0u);
            const std::vector<uint8_t> got = Luma(out), want = ModelDefault(in, krv_fb_coefficients(c.w, c.h));
            ASSERT_EQ(got.size(), want.size());
            size_t differ = 0;
            for (size_t i = 0; i < got.size(); ++i) differ += got[i] != want[i];
            EXPECT_EQ(differ, 0u);
            // The outermost rows and columns are the input's.
            const auto in_at = [&](int x, int y) { return in.at(0, 4 + x, 2 + y); };
            const auto out_at = [&](int x, int y) { return out.at(0, 2 + x, 4 + y); };
            for (int x = 0; x < c.w; ++x) {
                ASSERT_EQ(out_at(x, 0), in_at(x, 0));
                ASSERT_EQ(out_at(x, c.h - 1), in_at(x, c.h - 1));
            }
            for (int y = 0; y < c.h; ++y) {
                ASSERT_EQ(out_at(0, y), in_at(0, y));
                ASSERT_EQ(out_at(c.w - 1, y), in_at(c.w - 1, y));
            }
            // Chroma: full size for I444, halved otherwise, at each picture's region.
            const int div = c.out_format == VIDEOFMT_I444 ? 1 : 2;
            for (int p = 1; p <= 2; ++p)
                for (int y = 0; y < c.h / div; ++y)
                    for (int x = 0; x < c.w / div; ++x)
                        ASSERT_EQ(out.at(p, 2 / div + x, 4 / div + y), in.at(p, 4 / div + x, 2 / div + y))
                            << p << ": " << x << "," << y;
            EXPECT_TRUE(out.Guarded());
        }
    }
}

TEST(face_beautification, bands_give_the_single_band_bytes) {
    picture in(VIDEOFMT_I420, 1280, 720), one(VIDEOFMT_I420, 1280, 720), eight(VIDEOFMT_I420, 1280, 720);
    Texture(in, 9);
    krvCThreadMgrWrapper::SetTestProcessorCount(1);
    auto single = Make();
    ASSERT_EQ(single->Process(&in.record, &one.record), 0u);
    EXPECT_EQ(single->Workers(), 1);
    krvCThreadMgrWrapper::SetTestProcessorCount(8);
    auto banded = Make();
    ASSERT_EQ(banded->Process(&in.record, &eight.record), 0u);
    EXPECT_EQ(banded->Workers(), 8);
    EXPECT_TRUE(banded->ThreadMgr().OwnsPool());
    // 640 × 360 keeps to one band on the calling thread: no pool is made.
    auto small = Make();
    // Eight processors are still set at this point, so the single worker is due to the picture
    // size.
    picture vga(VIDEOFMT_I420, 640, 360), vga_out(VIDEOFMT_I420, 640, 360);
    vga.Random(3);
    ASSERT_EQ(small->Process(&vga.record, &vga_out.record), 0u);
    krvCThreadMgrWrapper::SetTestProcessorCount(0);
    EXPECT_EQ(small->Workers(), 1);
    EXPECT_FALSE(small->ThreadMgr().OwnsPool());
    EXPECT_EQ(eight.Bytes(), one.Bytes());
}

// ---- the strength mode

TEST(face_beautification, faces_attached_or_detected) {
    krvFdResult list{};
    for (int i = 0; i < kKrvFdMaxFaces; ++i) list.faces[i] = {0.1f + 0.01f * i, 0.2f, 0.6f, 0.7f, i + 1};
    krvFbSideInfo side{{}, &list};
    picture in(VIDEOFMT_I420, 320, 180), out(VIDEOFMT_I420, 320, 180);
    Texture(in, 10);
    in.record.side_info = &side;
    struct face_case {
        int32_t count;
        int32_t used;
    };
    // A count of 50 drops the whole list instead of cutting it to 49, and Process still returns 0.
    // Changing list.count is enough between the runs, since the side information points to the
    // list.
    for (const face_case c : {face_case{50, 0}, face_case{49, 49}, face_case{1, 1}, face_case{0, 0}}) {
        SCOPED_TRACE(c.count);
        auto fb = Make();
        ASSERT_EQ(SetStrength(*fb, 0.5), 0u);
        list.count = c.count;
        ASSERT_EQ(fb->Process(&in.record, &out.record), 0u);
        EXPECT_EQ(fb->FaceDetector(), nullptr);  // an attached list: no detection
        EXPECT_EQ(fb->Faces().count, c.used);
        if (c.used > 0) {
            EXPECT_EQ(fb->Faces().faces[0].id, 1);
        }
    }
    // Without a list the own detector runs, tracking on, and finds nothing without a model.
    auto fb = Make();
    ASSERT_EQ(SetStrength(*fb, 0.5), 0u);
    in.record.side_info = nullptr;
    ASSERT_EQ(fb->Process(&in.record, &out.record), 0u);
    ASSERT_NE(fb->FaceDetector(), nullptr);
    EXPECT_TRUE(fb->FaceDetector()->TrackingOn());
    EXPECT_EQ(fb->Faces().count, 0);
}

TEST(face_beautification, strength_parameters) {
    struct strength_case {
        double s;
        int32_t noise, headroom;
        float epsilon, gain;
        int32_t slope, offset, k64;
    };
    // The expected values follow from s and the noise n. Epsilon is 12 · s² · n · (n + 1), so 0.25
    // · 12 · 4 · 5 = 60; the gain is 1 + 2.5 · s² · (1 - s²), which is 1 at full strength. The
    // first two slopes equal -16 / s²; at 0.2 that would be -400, where the row has -128. The
    // offset is 256 - 4 · slope in all three rows.
    const strength_case cases[] = {
        {0.5, 4, 16, 60.0f, 1.46875f, -64, 512, 64},
        {1.0, 4, 32, 240.0f, 1.0f, -16, 320, 73},
        {0.2, 2, 0, 0.04f * 12 * 2 * 3, 0.96f * 2.5f * 0.04f + 1, -128, 768, 64},
    };
    for (const strength_case& c : cases) {
        SCOPED_TRACE(c.s);
        auto fb = Make();
        ASSERT_EQ(SetStrength(*fb, c.s), 0u);
        // In a new object the averages hold just this frame, so noise and headroom enter the
        // formulas as given.
        fb->UpdateStrengthParams(c.noise, c.headroom);
        const krvFbStrengthParams& p = fb->StrengthParams();
        EXPECT_FLOAT_EQ(p.epsilon, c.epsilon);
        EXPECT_FLOAT_EQ(p.gain, c.gain);
        EXPECT_EQ(p.slope, c.slope);
        EXPECT_EQ(p.offset, c.offset);
        EXPECT_EQ(int32_t(64.0f * p.brightening), c.k64);
    }
}

TEST(face_beautification, rings_average_the_last_sixteen_frames) {
    auto fb = Make();
    ASSERT_EQ(SetStrength(*fb, 0.5), 0u);
    // Inputs above the limits enter as 15 and 32.
    fb->UpdateStrengthParams(40, 99);
    EXPECT_EQ(fb->NoiseAverage(), 15);
    EXPECT_EQ(fb->HeadroomAverage(), 32);
    fb->UpdateStrengthParams(2, 0);
    // The average is rounded over the frames seen so far, (sum + n / 2) / n: noise gives (15 + 2 +
    // 1) / 2 = 9 and headroom (32 + 0 + 1) / 2 = 16.
    EXPECT_EQ(fb->NoiseAverage(), (17 + 1) / 2);
    EXPECT_EQ(fb->HeadroomAverage(), (32 + 1) / 2);
    // Fourteen more frames bring the rings to sixteen, with the first frame still counted: noise
    // is 53 / 16 = 3 and headroom 40 / 16 = 2.
    for (int i = 3; i <= 16; ++i) fb->UpdateStrengthParams(2, 0);
    EXPECT_EQ(fb->NoiseAverage(), (15 + 15 * 2 + 8) / 16);
    EXPECT_EQ(fb->HeadroomAverage(), (32 + 8) / 16);
    fb->UpdateStrengthParams(2, 0);  // the 17th drops the first
    EXPECT_EQ(fb->NoiseAverage(), 2);
    EXPECT_EQ(fb->HeadroomAverage(), 0);
}

TEST(face_beautification, flat_grey_is_only_brightened) {
    const krvFdResult none{};
    krvFbSideInfo side{{}, &none};
    struct grey_case {
        int32_t w, h;
        double s;
        uint8_t value, want;
        int32_t headroom_avg;
    };
    // One object throughout: its rings carry on across the size changes.
    auto fb = Make();
    // The brightening works in 64ths and drops the fraction: 100 · 73 / 64 = 114 and 30 · 70 / 64
    // = 32, while 240 ends at the limit of 255. The order of the rows matters, because each adds
    // one headroom value to the same ring; the last average is (32 + 32 + 0 + 32 + 2) / 4 = 24.
    const grey_case cases[] = {
        {320, 180, 0.5, 100, 100, 32},   // headroom 32, ⌊64k⌋ = 64
        {640, 360, 1.0, 100, 114, 32},   // ⌊64k⌋ = 73
        {320, 184, 1.0, 240, 255, 21},   // headroom 0 enters: (32 + 32 + 0 + 1) / 3
        {1280, 720, 1.0, 30, 32, 24},    // ⌊64k⌋ = 70 for an average of 24
    };
    for (const grey_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " value " + std::to_string(c.value));
        ASSERT_EQ(SetStrength(*fb, c.s), 0u);
        picture in(VIDEOFMT_I420, c.w, c.h), out(VIDEOFMT_I420, c.w, c.h);
        in.Fill([&](int p, int x, int y) { return p == 0 ? c.value : uint8_t(x * 3 + y); });
        in.record.side_info = &side;
        ASSERT_EQ(fb->Process(&in.record, &out.record), 0u);
        EXPECT_EQ(fb->HeadroomAverage(), c.headroom_avg);
        // Variance, mean and both coefficients are kept at a quarter of the width and height, the
        // smoothed and detail planes at half. Without variance CoefA is 0 and CoefB the mean, so
        // smoothing returns the input value, and 128 in the detail plane stands for no detail.
        const size_t q = size_t(c.w / 4) * (c.h / 4), half = size_t(c.w / 2) * (c.h / 2);
        EXPECT_EQ(std::vector<int16_t>(fb->Variance(), fb->Variance() + q), std::vector<int16_t>(q, 0));
        EXPECT_EQ(std::vector<uint8_t>(fb->QuarterMean(), fb->QuarterMean() + q), std::vector<uint8_t>(q, c.value));
        EXPECT_EQ(std::vector<uint8_t>(fb->CoefA(), fb->CoefA() + q), std::vector<uint8_t>(q, 0));
        EXPECT_EQ(std::vector<uint8_t>(fb->CoefB(), fb->CoefB() + q), std::vector<uint8_t>(q, c.value));
        EXPECT_EQ(std::vector<uint8_t>(fb->Smoothed(), fb->Smoothed() + half), std::vector<uint8_t>(half, c.value));
        EXPECT_EQ(std::vector<uint8_t>(fb->Detail(), fb->Detail() + half), std::vector<uint8_t>(half, 128));
        EXPECT_EQ(Luma(out), std::vector<uint8_t>(size_t(c.w) * c.h, c.want));
        for (int y = 0; y < c.h / 2; ++y) ASSERT_EQ(out.at(1, 5, y), in.at(1, 5, y));
    }
}

TEST(face_beautification, measures_a_face_or_the_picture) {
    std::vector<uint8_t> table(65536);
    // The entries checked hold the root whose square is nearest: 12 is 3 away from 9 and 4 from
    // 16, so it gives 3, while 13 gives 4. For 65535 the nearest root is 256, which does not fit a
    // byte, so the entry is 255.
    krv_fb_fill_sqrt_table(table.data());
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[2], 1);  // 1 is nearer than 4
    EXPECT_EQ(table[3], 2);
    EXPECT_EQ(table[12], 3);
    EXPECT_EQ(table[13], 4);
    EXPECT_EQ(table[65535], 255);

    // An 80 × 45 quarter picture of value 60 with a bright 20 × 20 square at (30, 10) and a
    // variance of 16 (deviation 4) inside it, 0 outside.
    const int w = 80, h = 45;
    std::vector<uint8_t> luma(size_t(w) * h, 60);
    std::vector<int16_t> var(luma.size(), 0);
    for (int y = 10; y < 30; ++y)
        for (int x = 30; x < 50; ++x) luma[size_t(y) * w + x] = 200, var[size_t(y) * w + x] = 16;
    krvFdResult faces{};
    const krvFbMeasure whole = krv_fb_measure_frame(luma.data(), w, var.data(), w, w, h, faces, table.data());
    // The picture: 400 of 3600 pixels at deviation 4, the rest 0: n = (1600 + 1800) / 3601 + 2.
    EXPECT_EQ(whole.noise, 2);
    // 400 pixels ≥ P/10 at bin 200: h = min(55, 255 − 242) = 13, M = 60.
    EXPECT_EQ(whole.headroom, 13);

    faces.count = 1;
    // Corners are fractions of the picture, and the right and bottom ones count as inside: columns
    // 30 to 49 and rows 10 to 29 are exactly the 20 × 20 square.
    faces.faces[0] = {30.0f / w, 10.0f / h, 49.0f / w, 29.0f / h, 1};
    const krvFbMeasure face = krv_fb_measure_frame(luma.data(), w, var.data(), w, w, h, faces, table.data());
    // Every face pixel at deviation 4: m = 400, n = (1600 + 200) / 401 + 2 = 6, spread
    // 0.00333 · ⌊403 / 7⌋ + 0.33333 = 0.5232: ⌊6 · 0.5232⌋ = 3.
    EXPECT_EQ(face.noise, 3);
    // G = 220 − 200 = 20 leaves 13; M = max(60, 200): 255 · (1 − 200/170) < 0 gives 0.
    EXPECT_EQ(face.headroom, 0);

    // A face too small to count (9 quarter pixels wide) measures the whole picture.
    faces.faces[0] = {30.0f / w, 10.0f / h, 38.0f / w, 29.0f / h, 1};
    const krvFbMeasure small = krv_fb_measure_frame(luma.data(), w, var.data(), w, w, h, faces, table.data());
    EXPECT_EQ(small.noise, whole.noise);
    EXPECT_EQ(small.headroom, whole.headroom);
}

}  // namespace
}  // namespace ns_vpp
