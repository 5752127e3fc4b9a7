// The bilinear up-sampler: every path against an exact integer model of its formula (the
// position j · in / out cut to sixteenths, the last column and row repeated), the cubic
// fallback for the other sizes, codes, tables across changing sizes, and every SIMD member
// against its plain member with guard bytes around the outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_upsample.h"
#include "codec/vpp/krv_upsample_bilinear.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_upscale_test {

using ns_util::krv_result;
using ns_util::krvPicture;
using namespace ns_vpp;
using namespace ns_util;

// Plain, SSE2 and AVX2, as far as this processor has them.
std::vector<uint32_t> FlagWords() {
    std::vector<uint32_t> words = {0};
    if (g_krvCpuFlags & krv_cpu::sse2) words.push_back(krv_cpu::sse2);
    if (g_krvCpuFlags & krv_cpu::avx2) words.push_back(krv_cpu::sse2 | krv_cpu::avx2);
    return words;
}

std::unique_ptr<krvCUpSampleBilinear> UpSampler(uint32_t flags = g_krvCpuFlags) {
    return std::unique_ptr<krvCUpSampleBilinear>(krvCUpSampleBilinear::Create(flags));
}

krv_result Apply(krvIVppAlgoBase& algo, const picture& in, picture& out) {
    krvPicture a = in.record, b = out.record;
    return algo.Process(&a, &b);
}

// The model: output (i, j) of a plane from the source position (j·iw/ow, i·ih/oh), whole
// part and sixteenths in exact integers, neighbours past the plane repeating its edge.
std::vector<uint8_t> Model(picture& in, int p, int32_t pw, int32_t ph, int32_t iw, int32_t ih, int32_t ow,
                           int32_t oh) {
    const int32_t out_w = int32_t(int64_t(pw) * ow / iw), out_h = int32_t(int64_t(ph) * oh / ih);
    std::vector<uint8_t> out;
    const auto px = [&](int32_t y, int32_t x) -> int32_t {
        return in.at(p, std::min(x, pw - 1), std::min(y, ph - 1));
    };
    for (int32_t i = 0; i < out_h; ++i) {
        const int64_t y16 = int64_t(i) * ih * 16 / oh;
        const int32_t a = int32_t(y16 / 16), fy = int32_t(y16 % 16);
        for (int32_t j = 0; j < out_w; ++j) {
            const int64_t x16 = int64_t(j) * iw * 16 / ow;
            const int32_t b = int32_t(x16 / 16), fx = int32_t(x16 % 16);
            out.push_back(uint8_t((fx * (fy * px(a + 1, b + 1) + (16 - fy) * px(a, b + 1)) +
                                   (16 - fx) * (fy * px(a + 1, b) + (16 - fy) * px(a, b))) >>
                                  8));
        }
    }
    return out;
}

std::vector<uint8_t> PlaneBytes(picture& pic, int p) {
    std::vector<uint8_t> bytes;
    for (int32_t y = 0; y < pic.shape[p].rows; ++y)
        for (int32_t x = 0; x < pic.shape[p].bytes; ++x) bytes.push_back(pic.at(p, x, y));
    return bytes;
}

TEST(upsample_bilinear, doubling_defining_values) {
    // 10 20 / 30 50: even samples copy, odd ones are the mean of two or four, the last
    // column and row repeat their source.
    picture in(3328, 2, 2), out(3328, 4, 4);
    in.at(0, 0, 0) = 10, in.at(0, 1, 0) = 20, in.at(0, 0, 1) = 30, in.at(0, 1, 1) = 50;
    ASSERT_EQ(Apply(*UpSampler(), in, out), 0u);
    EXPECT_EQ(PlaneBytes(out, 0), (std::vector<uint8_t>{10, 15, 20, 20, 20, 27, 35, 35, 30, 40, 50, 50, 30, 40, 50, 50}));
    EXPECT_TRUE(out.Guarded());
}

struct path_case {
    int32_t format, iw, ih, ow, oh;
    uint32_t mode;
};

TEST(upsample_bilinear, every_path_gives_the_formula_at_every_level) {
    constexpr uint32_t F = krvCUpSampleBilinear::kModeFixed, T = krvCUpSampleBilinear::kModeTwoPass;
    const path_case cases[] = {
        {VIDEOFMT_I420, 64, 36, 64, 36, F},          // a copy
        {VIDEOFMT_I420, 46, 30, 92, 60, F | 1},      // ×2, 23-sample chroma rows
        {VIDEOFMT_I444, 38, 10, 114, 30, F | 2},     // ×3: weights (16, 0), (11, 5), (6, 10)
        {VIDEOFMT_RGB_PLANAR, 34, 8, 136, 32, F | 3},
        {VIDEOFMT_I420, 64, 36, 320, 180, T},        // ×5: two passes, whole numbers
        {VIDEOFMT_I420, 64, 36, 64, 108, T},         // ×1 across, ×3 down
        {VIDEOFMT_I420, 64, 36, 96, 54, T | 1},      // halves, c = 3 both ways
        {VIDEOFMT_I420, 64, 36, 128, 54, T | 1},     // c = 4 across, 3 down
        {VIDEOFMT_I444, 36, 20, 126, 50, T | 1},     // c = 7 across, 5 down
        {3328, 36, 20, 180, 50, T | 1},              // c = 10 across (whole), 5 down
    };
    for (const path_case& c : cases) {
        picture in(c.format, c.iw, c.ih);
        in.Random(uint32_t(c.ow * c.oh));
        for (const uint32_t flags : FlagWords()) {
            SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.iw) + "x" + std::to_string(c.ih) + " -> " +
                         std::to_string(c.ow) + "x" + std::to_string(c.oh) + " flags " + std::to_string(flags));
            picture out(c.format, c.ow, c.oh);
            auto up = UpSampler(flags);
            ASSERT_EQ(Apply(*up, in, out), 0u);
            EXPECT_EQ(up->Mode(), c.mode);
            const int s = c.format == VIDEOFMT_I420 ? 1 : 0;
            for (int p = 0; p < in.nplanes; ++p) {
                const int sh = p == 0 ? 0 : s;
                EXPECT_EQ(PlaneBytes(out, p), Model(in, p, c.iw >> sh, c.ih >> sh, c.iw, c.ih, c.ow, c.oh)) << p;
            }
            EXPECT_TRUE(out.Guarded());
        }
    }
}

TEST(upsample_bilinear, regions_and_the_luma_format) {
    // Regions at even origins inside bigger pictures; both chroma origins by the second
    // stride. Format 3328 on I420-shaped planes scales plane 0 and leaves the others alone.
    for (const int32_t format : {int32_t(VIDEOFMT_I420), int32_t(3328)}) {
        SCOPED_TRACE(format);
        picture in(VIDEOFMT_I420, 40, 24), out(VIDEOFMT_I420, 100, 60), whole(VIDEOFMT_I420, 16, 12);
        in.Random(3);
        out.Fill([](int, int, int) { return uint8_t(0x33); });
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < whole.shape[p].rows; ++y)
                for (int x = 0; x < whole.shape[p].bytes; ++x)
                    whole.at(p, x, y) = in.at(p, x + (p ? 4 : 8), y + (p ? 2 : 4));
        in.record.format = out.record.format = format;
        in.record.region_x = 8, in.record.region_y = 4, in.record.region_width = 16, in.record.region_height = 12;
        out.record.region_x = 20, out.record.region_y = 10, out.record.region_width = 32, out.record.region_height = 24;
        ASSERT_EQ(Apply(*UpSampler(), in, out), 0u);
        for (int p = 0; p < 3; ++p) {
            const int sh = p == 0 ? 0 : 1;
            const std::vector<uint8_t> want = Model(whole, p, 16 >> sh, 12 >> sh, 16, 12, 32, 24);
            for (int y = 0; y < out.shape[p].rows; ++y)
                for (int x = 0; x < out.shape[p].bytes; ++x) {
                    const int rx = x - (20 >> sh), ry = y - (10 >> sh);
                    const bool inside = (p == 0 || format != 3328) && rx >= 0 && ry >= 0 && rx < (32 >> sh) &&
                                        ry < (24 >> sh);
                    ASSERT_EQ(out.at(p, x, y), inside ? want[size_t(ry * (32 >> sh) + rx)] : 0x33)
                        << p << " " << x << "," << y;
                }
        }
        EXPECT_TRUE(out.Guarded());
    }
}

TEST(upsample_bilinear, other_sizes_and_reductions_give_the_cubic_result) {
    picture in(VIDEOFMT_I420, 640, 360);
    in.Random(11);
    for (const auto& [w, h] : {std::pair{1000, 600}, std::pair{320, 180}, std::pair{1280, 180}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        picture got(VIDEOFMT_I420, w, h), want(VIDEOFMT_I420, w, h);
        auto up = UpSampler();
        ASSERT_EQ(Apply(*up, in, got), 0u);
        EXPECT_EQ(up->Mode(), krvCUpSampleBilinear::kModeFallback);
        std::unique_ptr<krvCUpsample> cubic(krvCUpsample::Create(g_krvCpuFlags));
        ASSERT_EQ(Apply(*cubic, in, want), 0u);
        EXPECT_EQ(got.Bytes(), want.Bytes());
    }
    // The fallback's own refusal comes back as it is: it checks the picture sizes, which
    // the up-sampler does not read.
    picture small(VIDEOFMT_I420, 32, 18);
    in.record.width = 0;
    std::unique_ptr<krvCUpsample> cubic(krvCUpsample::Create(g_krvCpuFlags));
    const krv_result cubic_code = Apply(*cubic, in, small);
    ASSERT_NE(cubic_code & 0xffff, 0u);
    EXPECT_EQ(Apply(*UpSampler(), in, small), cubic_code);
}

TEST(upsample_bilinear, codes_leave_the_output_alone) {
    struct code_case {
        const char* what;
        int32_t in_format, out_format, iw, ih, ow, oh;
        bool null_in, null_out;
        krv_result code;
    };
    const code_case cases[] = {
        {"null input", VIDEOFMT_I420, VIDEOFMT_I420, 64, 36, 128, 72, true, false, krv_vpp_rc::upsampler_null_plane},
        {"null output", VIDEOFMT_I420, VIDEOFMT_I420, 64, 36, 128, 72, false, true, krv_vpp_rc::upsampler_null_plane},
        {"empty", VIDEOFMT_I420, VIDEOFMT_I420, 64, 0, 128, 72, false, false, krv_vpp_rc::upsampler_empty_region},
        {"formats", VIDEOFMT_I420, VIDEOFMT_I444, 64, 36, 128, 72, false, false,
         krv_vpp_rc::upsampler_formats_differ},
        {"odd", VIDEOFMT_I420, VIDEOFMT_I420, 64, 36, 128, 71, false, false, krv_vpp_rc::upsampler_odd_region},
        // Refused before the size test: a reduction does not reach the fallback.
        {"nv12", VIDEOFMT_NV12, VIDEOFMT_NV12, 64, 36, 32, 18, false, false,
         krv_vpp_rc::upsampler_unsupported_format},
        {"bgra", VIDEOFMT_BGRA, VIDEOFMT_BGRA, 64, 36, 128, 72, false, false,
         krv_vpp_rc::upsampler_unsupported_format},
    };
    for (const code_case& c : cases) {
        SCOPED_TRACE(c.what);
        picture in(c.in_format, 64, 36), out(c.out_format, 128, 72);
        in.Random(1);
        in.record.region_width = c.iw, in.record.region_height = c.ih;
        out.record.region_width = c.ow, out.record.region_height = c.oh;
        krvPicture a = in.record, b = out.record;
        if (c.null_in) a.plane[0] = nullptr;
        if (c.null_out) b.plane[0] = nullptr;
        const std::vector<uint8_t> before = out.Bytes();
        EXPECT_EQ(UpSampler()->Process(&a, &b), c.code);
        EXPECT_EQ(out.Bytes(), before);
    }
}

TEST(upsample_bilinear, failed_allocations_are_reported_and_the_next_call_recovers) {
    picture in(VIDEOFMT_I420, 64, 36), out(VIDEOFMT_I420, 320, 180);
    in.Random(2);
    auto up = UpSampler();
    // The tables: the first of six blocks, then the last.
    for (const int nth : {1, 6}) {
        krv_aligned_malloc_fail_nth(nth);
        EXPECT_EQ(Apply(*up, in, out), krv_vpp_rc::upsampler_no_tables) << nth;
        krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(up->TableWidth(), 0);
    }
    // The tables made, then the padded source fails.
    krv_aligned_malloc_fail_nth(7);
    EXPECT_EQ(Apply(*up, in, out), krv_vpp_rc::upsampler_no_padded_source);
    krv_aligned_malloc_fail_nth(0);
    ASSERT_EQ(Apply(*up, in, out), 0u);
    EXPECT_EQ(PlaneBytes(out, 0), Model(in, 0, 64, 36, 64, 36, 320, 180));
}

TEST(upsample_bilinear, changing_sizes_refill_the_tables_and_never_shrink_them) {
    // The SIMD members read their fractions from the tables: stale ones would show.
    auto up = UpSampler();
    picture in(VIDEOFMT_I420, 64, 36);
    in.Random(9);
    const struct {
        int32_t w, h, table_w, table_h, fraction1;
    } steps[] = {
        {320, 180, 320, 180, 3},   // ×5: 1/5 of sixteen
        {96, 54, 320, 180, 10},    // ×1.5 within the tables: refilled, not made again
        {128, 72, 320, 180, 10},   // ×2 passes by the tables
        {640, 360, 640, 360, 1},   // ×10 grows them
        {320, 180, 640, 360, 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        picture out(VIDEOFMT_I420, s.w, s.h);
        ASSERT_EQ(Apply(*up, in, out), 0u);
        EXPECT_EQ(up->TableWidth(), s.table_w);
        EXPECT_EQ(up->TableHeight(), s.table_h);
        EXPECT_EQ(up->XFractions()[1], s.fraction1);
        for (int p = 0; p < 3; ++p) {
            const int sh = p ? 1 : 0;
            EXPECT_EQ(PlaneBytes(out, p), Model(in, p, 64 >> sh, 36 >> sh, 64, 36, s.w, s.h)) << p;
        }
    }
}

// The kernels alone on sources of one extra column and row, outputs with guard bytes.
TEST(upsample_bilinear, every_member_gives_the_plain_bytes) {
    std::mt19937 rng(4);
    krv_upsample_fixed_fn pf[4], sf[4];
    krv_upsample_across_fn pa[2], sa[2];
    krv_upsample_down_fn pd[2], sd[2];
    krv_upsample_bilinear_kernels(0, pf, pa, pd);
    for (const uint32_t flags : FlagWords()) {
        if (flags == 0) continue;
        krv_upsample_bilinear_kernels(flags, sf, sa, sd);
        for (const int32_t w : {1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 47}) {
            const int32_t h = 3, ss = w + 5;
            std::vector<uint8_t> src(size_t(ss) * (h + 1));
            for (auto& v : src) v = uint8_t(rng());
            for (int32_t r = 2; r <= 4; ++r) {
                SCOPED_TRACE("fixed " + std::to_string(flags) + " w " + std::to_string(w) + " r " + std::to_string(r));
                const int32_t ds = w * r + 3;
                std::vector<uint8_t> want(size_t(ds) * h * r + 8, kGuard), got(want);
                pf[r - 1](want.data() + 4, ds, src.data(), ss, w, h, r);
                sf[r - 1](got.data() + 4, ds, src.data(), ss, w, h, r);
                EXPECT_EQ(got, want);
            }
            // Whole ratios c (k = 0) and doubled ratios (k = 1), odd c included.
            for (int32_t k = 0; k < 2; ++k)
                for (const int32_t c : {1, 2, 3, 4, 5, 7, 9, 10, 17, 33}) {
                    if (k == 1 && c < 2) continue;
                    SCOPED_TRACE("passes " + std::to_string(flags) + " w " + std::to_string(w) + " c " +
                                 std::to_string(c) + " k " + std::to_string(k));
                    const int32_t n = k ? w * c / 2 : w * c, row = n + 2;
                    std::vector<int16_t> fractions(size_t(n) + 16);
                    for (int32_t j = 0; j < n; ++j) fractions[j] = int16_t((int64_t(j) * 16 * (k ? 2 : 1) / c) % 16);
                    std::vector<int16_t> mid_want(size_t(row) * (h + 1) + 4, 0x5a5a), mid_got(mid_want);
                    pa[k](mid_want.data() + 2, row, src.data(), ss, w, h, c, fractions.data(), k);
                    sa[k](mid_got.data() + 2, row, src.data(), ss, w, h, c, fractions.data(), k);
                    EXPECT_EQ(mid_got, mid_want);
                    // Down over five source rows of an intermediate, its extra row filled.
                    const int32_t rows_in = 5, rows = k ? rows_in * c / 2 : rows_in * c, ds = n + 3;
                    std::vector<int16_t> mid(size_t(row) * (rows_in + 1));
                    for (auto& v : mid) v = int16_t(rng() % 4081);
                    std::vector<uint8_t> want(size_t(ds) * rows + 8, kGuard), got(want);
                    std::vector<int16_t> yf(size_t(rows) + 16);
                    for (int32_t i = 0; i < rows; ++i) yf[i] = int16_t((int64_t(i) * 16 * (k ? 2 : 1) / c) % 16);
                    pd[k](want.data() + 4, ds, mid.data(), row, n, rows_in, c, yf.data(), k);
                    sd[k](got.data() + 4, ds, mid.data(), row, n, rows_in, c, yf.data(), k);
                    EXPECT_EQ(got, want);
                }
        }
    }
}

}  // namespace
