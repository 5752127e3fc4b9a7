// Every SIMD member of the colour conversion kernels against its entry's plain member (the
// colour table of the conformance run): on
// random, flat, extreme and alternating planes, at every even width from 2 to 66, at 130,
// 190 and 254 (rows that need every 256-bit step and each narrower one) and 1920,
// with positive and negative strides that exceed the rows, guard bytes after every row and
// around every plane; and which entries have members at each flag word.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "support/sanitizers.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_picture.h"
#include "codec/vpp/krv_color_kernels.h"

namespace krv_color_simd_test {

using namespace ns_vpp;
using namespace ns_util;  // VIDEOFMT values

constexpr uint8_t kGuard = 0x5a;

// The flag words the members are checked at, as far as this processor has their levels.
std::vector<uint32_t> FlagWords() {
    std::vector<uint32_t> words;
    for (const uint32_t w : {1u, 0x101u, 0x100u}) {
        const uint32_t wanted = w & (krv_cpu::sse2 | krv_cpu::avx2);
        if ((wanted & g_krvCpuFlags) == wanted) words.push_back(w);
    }
    return words;
}

// One plane of `rows` rows of `bytes` bytes in a buffer of its own, rows `gap` bytes apart
// beyond their length, guard bytes all around; with a negative stride the first row is the
// buffer's last.
struct plane {
    plane(int32_t bytes, int32_t rows, int32_t gap, bool negative, int pattern, uint32_t seed)
        : bytes(bytes), rows(rows), stride(bytes + gap) {
        mem.assign(size_t(stride) * rows + 64, kGuard);
        uint8_t* first = mem.data() + 32;
        std::mt19937 rng(seed);
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t i = 0; i < bytes; ++i) {
                uint8_t v = 0;
                switch (pattern) {
                    case 0:
                        v = uint8_t(rng());
                        break;
                    case 1:
                        v = 0;
                        break;
                    case 2:
                        v = 255;
                        break;
                    default:
                        v = (i + r) % 2 ? 255 : 0;
                        break;
                }
                first[int64_t(r) * stride + i] = v;
            }
        p = negative ? first + int64_t(rows - 1) * stride : first;
        if (negative) stride = -stride;
    }
    std::vector<uint8_t> mem;
    int32_t bytes, rows, stride;
    uint8_t* p;
};

int32_t PixelBytes(int32_t f) {
    if (f == VIDEOFMT_BGR888 || f == VIDEOFMT_RGB888) return 3;
    if (f == VIDEOFMT_BGRA || f == VIDEOFMT_ARGB || f == VIDEOFMT_RGBA || f == VIDEOFMT_ABGR) return 4;
    return 2;
}

// One call of one entry: the planes it reads (made from the pattern) and writes (guard
// bytes only), width and rows; returns the written planes' buffers.
using call = std::function<std::vector<std::vector<uint8_t>>(
    const krv_color_kernels&, int32_t w, int32_t rows, int32_t gap, bool negative, int pattern)>;

struct entry {
    std::string name;
    call run;
};

std::vector<std::vector<uint8_t>> Outputs(std::initializer_list<plane*> planes) {
    std::vector<std::vector<uint8_t>> all;
    for (plane* p : planes)
        all.push_back(p->mem);
    return all;
}

// An output plane: guard bytes only.
plane Out(int32_t bytes, int32_t rows, int32_t gap, bool negative) {
    plane p(bytes, rows, gap, negative, 1, 0);
    std::fill(p.mem.begin(), p.mem.end(), kGuard);
    return p;
}

std::vector<entry> Entries() {
    std::vector<entry> e;
    const int32_t rgb_formats[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (int range = 0; range < 2; ++range) {
        const std::string rn = range ? " full" : " limited";
        for (const int32_t f : rgb_formats) {
            const std::string fn = std::to_string(f);
            e.push_back({"rgb " + fn + " to i420" + rn, [=](const krv_color_kernels& k, int32_t w, int32_t h,
                                                            int32_t gap, bool neg, int pat) {
                             plane s(w * PixelBytes(f), h, gap, neg, pat, 1);
                             plane y = Out(w, h, gap, neg), u = Out(w / 2, h / 2, gap, neg),
                                   v = Out(w / 2, h / 2, gap, neg);
                             k.rgb_to_i420[range][f](s.p, s.stride, y.p, u.p, v.p, w, h, y.stride, u.stride);
                             return Outputs({&y, &u, &v});
                         }});
            e.push_back({"i420 to rgb " + fn + rn, [=](const krv_color_kernels& k, int32_t w, int32_t h,
                                                       int32_t gap, bool neg, int pat) {
                             plane y(w, h, gap, neg, pat, 2), u(w / 2, h / 2, gap, neg, pat, 3),
                                 v(w / 2, h / 2, gap, neg, pat, 4);
                             plane d = Out(w * PixelBytes(f), h, gap, neg);
                             k.i420_to_rgb[range][f](d.p, d.stride, y.p, u.p, v.p, w, h, y.stride, u.stride);
                             return Outputs({&d});
                         }});
            if (PixelBytes(f) != 4) continue;
            e.push_back(
                {"rgb " + fn + " to xyuv" + rn,
                 [=](const krv_color_kernels& k, int32_t w, int32_t h, int32_t gap, bool neg, int pat) {
                     plane s(w * 4, h, gap, neg, pat, 5);
                     plane x = Out(w, h, gap, neg), y = Out(w, h, gap, neg);
                     plane u = Out(w / 2, h / 2, gap, neg), v = Out(w / 2, h / 2, gap, neg);
                     // x and Y share one stride.
                     k.rgb_to_xyuv[range][f](s.p, s.stride, x.p, y.p, u.p, v.p, w, h, y.stride, u.stride);
                     return Outputs({&x, &y, &u, &v});
                 }});
            e.push_back({"rgb " + fn + " to i444" + rn, [=](const krv_color_kernels& k, int32_t w, int32_t h,
                                                            int32_t gap, bool neg, int pat) {
                             plane s(w * 4, h, gap, neg, pat, 6);
                             plane y = Out(w, h, gap, neg), u = Out(w, h, gap, neg), v = Out(w, h, gap, neg);
                             k.rgb_to_i444[range][f](s.p, s.stride, y.p, u.p, v.p, w, h, y.stride, u.stride);
                             return Outputs({&y, &u, &v});
                         }});
        }
        e.push_back(
            {"planar to i420" + rn,
             [=](const krv_color_kernels& k, int32_t w, int32_t h, int32_t gap, bool neg, int pat) {
                 plane r(w, h, gap, neg, pat, 7), g(w, h, gap, neg, pat, 8), b(w, h, gap, neg, pat, 9);
                 plane y = Out(w, h, gap, neg), u = Out(w / 2, h / 2, gap, neg),
                       v = Out(w / 2, h / 2, gap, neg);
                 k.planar_to_i420[range](r.p, g.p, b.p, r.stride, y.p, u.p, v.p, w, h, y.stride, u.stride);
                 return Outputs({&y, &u, &v});
             }});
        e.push_back({"i420 to planar" + rn,
                     [=](const krv_color_kernels& k, int32_t w, int32_t h, int32_t gap, bool neg, int pat) {
                         plane y(w, h, gap, neg, pat, 10), u(w / 2, h / 2, gap, neg, pat, 11),
                             v(w / 2, h / 2, gap, neg, pat, 12);
                         plane r = Out(w, h, gap, neg), g = Out(w, h, gap, neg), b = Out(w, h, gap, neg);
                         k.i420_to_planar[range](r.p, g.p, b.p, r.stride, y.p, u.p, v.p, w, h, y.stride,
                                                 u.stride);
                         return Outputs({&r, &g, &b});
                     }});
        for (int nv = 0; nv < 2; ++nv)
            e.push_back(
                {std::string(nv ? "nv21" : "nv12") + " to planar" + rn,
                 [=](const krv_color_kernels& k, int32_t w, int32_t h, int32_t gap, bool neg, int pat) {
                     plane y(w, h, gap, neg, pat, 13), c(w, h / 2, gap, neg, pat, 14);
                     plane r = Out(w, h, gap, neg), g = Out(w, h, gap, neg), b = Out(w, h, gap, neg);
                     (nv ? k.nv21_to_planar : k.nv12_to_planar)[range](r.p, g.p, b.p, r.stride, y.p, c.p, w,
                                                                       h, y.stride, c.stride);
                     return Outputs({&r, &g, &b});
                 }});
        e.push_back({"brightness" + rn,
                     [=](const krv_color_kernels& k, int32_t w, int32_t h, int32_t gap, bool neg, int pat) {
                         // Output of w / 2 × h / 2 from a w × h picture.
                         plane y(w, h, gap, neg, pat, 15), u(w / 2, h / 2, gap, neg, pat, 16),
                             v(w / 2, h / 2, gap, neg, pat, 17);
                         plane d = Out(w / 2, h / 2, gap, neg);
                         k.brightness[range](d.p, d.stride, y.p, u.p, v.p, w / 2, h / 2, y.stride, u.stride);
                         return Outputs({&d});
                     }});
    }
    for (int i = 0; i < kKrvPacked422; ++i) {
        e.push_back({"packed " + std::to_string(i) + " to i420",
                     [=](const krv_color_kernels& k, int32_t w, int32_t h, int32_t gap, bool neg, int pat) {
                         plane s(2 * w, h, gap, neg, pat, 18);
                         plane y = Out(w, h, gap, neg), u = Out(w / 2, h / 2, gap, neg),
                               v = Out(w / 2, h / 2, gap, neg);
                         k.packed_to_i420[i](s.p, s.stride, y.p, u.p, v.p, w, h, y.stride, u.stride);
                         return Outputs({&y, &u, &v});
                     }});
        e.push_back({"i420 to packed " + std::to_string(i),
                     [=](const krv_color_kernels& k, int32_t w, int32_t h, int32_t gap, bool neg, int pat) {
                         plane y(w, h, gap, neg, pat, 19), u(w / 2, h / 2, gap, neg, pat, 20),
                             v(w / 2, h / 2, gap, neg, pat, 21);
                         plane d = Out(2 * w, h, gap, neg);
                         k.i420_to_packed[i](d.p, d.stride, y.p, u.p, v.p, w, h, y.stride, u.stride);
                         return Outputs({&d});
                     }});
    }
    for (int i = 0; i < 4; ++i)
        e.push_back({"chroma pairing " + std::to_string(i),
                     [=](const krv_color_kernels& k, int32_t w, int32_t h, int32_t gap, bool neg, int pat) {
                         const int32_t n = w / 2, rows = h / 2;
                         if (i < 2) {  // split: the pairs in, U and V out
                             plane pairs(2 * n, rows, gap, neg, pat, 22);
                             plane u = Out(n, rows, gap, neg), v = Out(n, rows, gap, neg);
                             const uint8_t* first = i == 0 ? pairs.p : pairs.p + 1;
                             const uint8_t* second = i == 0 ? pairs.p + 1 : pairs.p;
                             k.chroma_shuffle[i](u.p, v.p, first, second, n, rows, u.stride, pairs.stride, 0);
                             return Outputs({&u, &v});
                         }
                         plane u(n, rows, gap, neg, pat, 23), v(n, rows, gap, neg, pat, 24);
                         plane pairs = Out(2 * n, rows, gap, neg);
                         uint8_t* first = i == 2 ? pairs.p : pairs.p + 1;
                         uint8_t* second = i == 2 ? pairs.p + 1 : pairs.p;
                         k.chroma_shuffle[i](first, second, u.p, v.p, n, rows, pairs.stride, u.stride, 1);
                         return Outputs({&pairs});
                     }});
    for (int i = 0; i < 3; ++i)
        e.push_back({"rgb to planar " + std::to_string(i),
                     [=](const krv_color_kernels& k, int32_t w, int32_t h, int32_t gap, bool neg, int pat) {
                         plane s(w * (i == 2 ? 4 : 3), h, gap, neg, pat, 25);
                         plane r = Out(w, h, gap, neg), g = Out(w, h, gap, neg), b = Out(w, h, gap, neg);
                         k.rgb_to_planar[i](r.p, g.p, b.p, r.stride, s.p, s.stride, w, h);
                         return Outputs({&r, &g, &b});
                     }});
    e.push_back({"planar to rgba",
                 [=](const krv_color_kernels& k, int32_t w, int32_t h, int32_t gap, bool neg, int pat) {
                     plane r(w, h, gap, neg, pat, 26), g(w, h, gap, neg, pat, 27), b(w, h, gap, neg, pat, 28);
                     plane d = Out(4 * w, h, gap, neg);
                     k.planar_to_rgba(r.p, g.p, b.p, r.stride, d.p, d.stride, w, h);
                     return Outputs({&d});
                 }});
    e.push_back({"i444 chroma to i420",
                 [=](const krv_color_kernels& k, int32_t w, int32_t h, int32_t gap, bool neg, int pat) {
                     plane s(w, h, gap, neg, pat, 29);
                     plane d = Out(w / 2, h / 2, gap, neg);
                     k.chroma_444_to_420(s.p, s.stride, d.p, d.stride, w / 2, h / 2);
                     return Outputs({&d});
                 }});
    return e;
}

// Every entry through the table of each level against the plain table, at every width,
// pattern and direction of the rows in one round (the levels' tables differ from the plain
// one in most entries; an entry without a member of the level compares the plain with itself).
std::vector<krv_parity::parity_case> ColourCases() {
    std::vector<int32_t> widths;
    for (int32_t w = 2; w <= 66; w += 2)
        widths.push_back(w);
    for (const int32_t w : {130, 190, 254, 1920})
        widths.push_back(w);
    std::vector<krv_parity::parity_case> cases;
    for (const entry& e : Entries()) {
        std::string name;
        for (const char c : e.name)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        for (const uint32_t level : {krv_cpu::sse2, krv_cpu::avx2}) {
            cases.push_back({"colour", name, level, [e, level, widths](std::mt19937&) {
                                 const krv_color_kernels plain = krv_color_plain_kernels();
                                 const krv_color_kernels simd = krv_color_kernels_for(level);
                                 int failures = 0;
                                 for (const int32_t w : widths)
                                     for (const int pattern : {0, 1, 2, 3})
                                         for (const bool negative : {false, true}) {
                                             const int32_t rows = w == 1920 ? 2 : 4, gap = (w % 4) + 3;
                                             if (e.run(simd, w, rows, gap, negative, pattern) !=
                                                     e.run(plain, w, rows, gap, negative, pattern) &&
                                                 failures++ < 3)
                                                 ADD_FAILURE() << e.name << ", width " << w << ", pattern " << pattern
                                                               << (negative ? ", negative stride" : "");
                                         }
                             }});
        }
    }
    return cases;
}

// I420 to 32-bit RGB at every Y, U and V: the vector members keep their sums in 16-bit lanes
// (limited range splits 149 (Y - 16) to do so), where a random picture may miss the one
// input that overflows. A 512 x 128 picture per V holds U = its chroma column, and each
// chroma sample meets all 256 luma values over the picture's rows. Every V in the plain
// build; under the sanitizers, where each pixel costs tens of times as much, V steps by 15
// (0 and 255 included).
constexpr int kVStep = miravon::test::kAddressSanitizer ? 15 : 1;

TEST(color_kernels_simd, i420_to_rgb_members_match_the_plain_at_every_y_u_and_v) {
    constexpr int32_t w = 512, h = 128, cw = w / 2;
    std::vector<uint8_t> y(size_t(w) * h), u(size_t(cw) * h / 2), v(u.size());
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < w; ++x)
            y[size_t(r) * w + x] = uint8_t(4 * (r / 2 + x / 2) + 2 * (r % 2) + x % 2);
    for (size_t i = 0; i < u.size(); ++i)
        u[i] = uint8_t(i % cw);
    const krv_color_kernels plain = krv_color_plain_kernels();
    std::vector<uint8_t> want(size_t(w) * h * 4), got(want.size());
    for (int range = 0; range < 2; ++range)
        for (int32_t vv = 0; vv < 256; vv += kVStep) {
            std::fill(v.begin(), v.end(), uint8_t(vv));
            plain.i420_to_rgb[range][VIDEOFMT_BGRA](want.data(), w * 4, y.data(), u.data(), v.data(), w, h, w, cw);
            std::vector<krv_yuv_to_rgb_fn> checked{plain.i420_to_rgb[range][VIDEOFMT_BGRA]};
            for (const uint32_t flags : FlagWords()) {
                const auto member = krv_color_kernels_for(flags).i420_to_rgb[range][VIDEOFMT_BGRA];
                if (std::find(checked.begin(), checked.end(), member) != checked.end()) continue;
                checked.push_back(member);
                member(got.data(), w * 4, y.data(), u.data(), v.data(), w, h, w, cw);
                const auto at = std::mismatch(want.begin(), want.end(), got.begin());
                if (at.first == want.end()) continue;
                const size_t pixel = size_t(at.first - want.begin()) / 4;
                const int32_t x = int32_t(pixel % w);
                FAIL() << "range " << range << ", flags " << flags << ": Y " << int(y[pixel]) << ", U " << x / 2
                       << ", V " << vv << " gives " << int(*at.second) << ", not " << int(*at.first);
            }
        }
}

// Which entries hold which members, per flag word.
TEST(color_kernels_simd, entries_hold_the_members_of_their_level) {
    const krv_color_kernels plain = krv_color_plain_kernels();
    const krv_color_kernels sse2 = krv_color_kernels_for(1), avx2 = krv_color_kernels_for(0x100),
                            both = krv_color_kernels_for(0x101);
    for (int range = 0; range < 2; ++range) {
        SCOPED_TRACE(range);
        // 32-bit RGB to I420 and xYUV, planar to I420: both levels in both ranges.
        EXPECT_NE(sse2.rgb_to_i420[range][VIDEOFMT_BGRA], plain.rgb_to_i420[range][VIDEOFMT_BGRA]);
        EXPECT_NE(avx2.rgb_to_i420[range][VIDEOFMT_ABGR], plain.rgb_to_i420[range][VIDEOFMT_ABGR]);
        EXPECT_NE(avx2.rgb_to_xyuv[range][VIDEOFMT_RGBA], sse2.rgb_to_xyuv[range][VIDEOFMT_RGBA]);
        EXPECT_NE(avx2.planar_to_i420[range], plain.planar_to_i420[range]);
        // 24- and 16-bit RGB to I420 and 32-bit RGB to I444: SSE2 only; AVX2 alone keeps the plain.
        EXPECT_NE(sse2.rgb_to_i420[range][VIDEOFMT_RGB565], plain.rgb_to_i420[range][VIDEOFMT_RGB565]);
        EXPECT_EQ(avx2.rgb_to_i420[range][VIDEOFMT_RGB888], plain.rgb_to_i420[range][VIDEOFMT_RGB888]);
        EXPECT_EQ(both.rgb_to_i420[range][VIDEOFMT_RGB888], sse2.rgb_to_i420[range][VIDEOFMT_RGB888]);
        EXPECT_EQ(avx2.rgb_to_i444[range][VIDEOFMT_BGRA], plain.rgb_to_i444[range][VIDEOFMT_BGRA]);
        // No members: I444 and I420 to 16-bit RGB.
        EXPECT_EQ(both.i444_to_rgb[range][VIDEOFMT_BGRA], plain.i444_to_rgb[range][VIDEOFMT_BGRA]);
        EXPECT_EQ(both.i420_to_rgb[range][VIDEOFMT_RGB565], plain.i420_to_rgb[range][VIDEOFMT_RGB565]);
    }
    // YUV to RGB members: SSE2 for full range only, AVX2 for 32-bit RGB in both.
    EXPECT_NE(sse2.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_BGRA],
              plain.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_BGRA]);
    EXPECT_EQ(sse2.i420_to_rgb[kKrvRangeLimitedIndex][VIDEOFMT_BGRA],
              plain.i420_to_rgb[kKrvRangeLimitedIndex][VIDEOFMT_BGRA]);
    EXPECT_NE(both.i420_to_rgb[kKrvRangeLimitedIndex][VIDEOFMT_BGRA],
              plain.i420_to_rgb[kKrvRangeLimitedIndex][VIDEOFMT_BGRA]);
    // AVX2 alone: the 32-bit layouts only.
    EXPECT_NE(avx2.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_BGRA],
              sse2.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_BGRA]);
    EXPECT_NE(avx2.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_ABGR],
              plain.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_ABGR]);
    EXPECT_EQ(avx2.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_RGB888],
              plain.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_RGB888]);
    EXPECT_NE(avx2.brightness[kKrvRangeFullIndex], sse2.brightness[kKrvRangeFullIndex]);
    EXPECT_EQ(both.brightness[kKrvRangeLimitedIndex], plain.brightness[kKrvRangeLimitedIndex]);
    // Rearrangements: both levels, but the 4:4:4 reduction SSE2 only, the pair swap none.
    EXPECT_NE(avx2.packed_to_i420[2], sse2.packed_to_i420[2]);
    EXPECT_NE(avx2.chroma_shuffle[3], plain.chroma_shuffle[3]);
    EXPECT_EQ(avx2.chroma_444_to_420, plain.chroma_444_to_420);
    EXPECT_NE(sse2.chroma_444_to_420, plain.chroma_444_to_420);
    EXPECT_EQ(both.chroma_swap, plain.chroma_swap);
}

// Named cases, one row each, at every level the host runs: each reaches a step boundary or a
// rounding rule of the vector members.
TEST(color_kernels_simd, named_edge_cases) {
    struct named {
        const char* name;
        std::function<void(const krv_color_kernels&)> check;
    };
    const krv_color_kernels plain = krv_color_plain_kernels();
    const named rows[] = {
        {"2:1 reduction: 0 0 0 1 gives 0, 1 2 2 2 gives 2",
         [](const krv_color_kernels& k) {
             std::vector<uint8_t> src(64 * 2), dst(32, 9);
             for (int x = 0; x < 64; ++x) {
                 const bool second = (x / 2) % 2 == 1;
                 src[size_t(x)] = uint8_t(second ? (x % 2 ? 2 : 1) : 0);
                 src[size_t(64 + x)] = uint8_t(second ? 2 : x % 2);
             }
             k.chroma_444_to_420(src.data(), 64, dst.data(), 32, 32, 1);
             for (int j = 0; j < 32; ++j)
                 ASSERT_EQ(dst[size_t(j)], j % 2 ? 2 : 0) << j;
         }},
        {"grey I420's maximum-channel map is its luma (full range)",
         [](const krv_color_kernels& k) {
             std::mt19937 rng(74);
             std::vector<uint8_t> y(64 * 4), c(32 * 2, 128), out(32 * 2, 9);
             for (auto& v : y)
                 v = uint8_t(rng());
             k.brightness[kKrvRangeFullIndex](out.data(), 32, y.data(), c.data(), c.data(), 32, 2, 64, 32);
             for (int i = 0; i < 2; ++i)
                 for (int j = 0; j < 32; ++j)
                     ASSERT_EQ(out[size_t(i * 32 + j)], y[size_t(2 * i * 64 + 2 * j + 1)]) << i << "," << j;
         }},
        {"33 chroma pairs split into U and V (32, then 1)",
         [](const krv_color_kernels& k) {
             std::vector<uint8_t> pairs(66), u(34, 9), v(34, 9);
             for (int i = 0; i < 66; ++i)
                 pairs[size_t(i)] = uint8_t(3 * i + 1);
             k.chroma_shuffle[0](u.data(), v.data(), pairs.data(), pairs.data() + 1, 33, 1, 34, 66, 0);
             for (int i = 0; i < 33; ++i) {
                 ASSERT_EQ(u[size_t(i)], 6 * i + 1) << i;
                 ASSERT_EQ(v[size_t(i)], 6 * i + 4) << i;
             }
             EXPECT_EQ(u[33], 9);
             EXPECT_EQ(v[33], 9);
         }},
        {"I444 chroma at the ends of its sums (blue, yellow, red, cyan: ±32640)",
         [&plain](const krv_color_kernels& k) {
             // Pixels whose U or V sum before rounding is 128 × 255 or its negative.
             const uint8_t rgb[4][3] = {{0, 0, 255}, {255, 255, 0}, {255, 0, 0}, {0, 255, 255}};
             for (const int32_t f : {VIDEOFMT_BGRA, VIDEOFMT_ARGB, VIDEOFMT_RGBA, VIDEOFMT_ABGR}) {
                 const int r = f == VIDEOFMT_BGRA ? 2 : f == VIDEOFMT_ARGB ? 1 : f == VIDEOFMT_RGBA ? 0 : 3;
                 const int g = f == VIDEOFMT_ABGR ? 2 : f == VIDEOFMT_ARGB ? 2 : 1;
                 const int b = f == VIDEOFMT_BGRA ? 0 : f == VIDEOFMT_ARGB ? 3 : f == VIDEOFMT_RGBA ? 2 : 1;
                 std::vector<uint8_t> src(4 * 36);
                 for (int x = 0; x < 36; ++x) {
                     const uint8_t* c = rgb[(x + x / 4) % 4];
                     src[size_t(4 * x + r)] = c[0], src[size_t(4 * x + g)] = c[1],
                                        src[size_t(4 * x + b)] = c[2];
                 }
                 for (int range = 0; range < 2; ++range) {
                     std::vector<uint8_t> want(36 * 3, 9), got(want);
                     plain.rgb_to_i444[range][f](src.data(), 4 * 36, want.data(), want.data() + 36,
                                                 want.data() + 72, 36, 1, 36, 36);
                     k.rgb_to_i444[range][f](src.data(), 4 * 36, got.data(), got.data() + 36, got.data() + 72,
                                             36, 1, 36, 36);
                     ASSERT_EQ(got, want) << "format " << f << ", range " << range;
                     // Full-range blue's U and red's V reach the top of the byte range.
                     if (range == kKrvRangeFullIndex) {
                         EXPECT_EQ(want[36], 255) << "format " << f;
                     }
                 }
             }
         }},
        {"BGRA to I420 10 wide: 8 pixels, then a pair",
         [&plain](const krv_color_kernels& k) {
             std::mt19937 rng(10);
             std::vector<uint8_t> src(40 * 2);
             for (auto& v : src)
                 v = uint8_t(rng());
             for (int range = 0; range < 2; ++range) {
                 std::vector<uint8_t> want(10 * 2 + 2 * 5, 9), got(want);
                 plain.rgb_to_i420[range][VIDEOFMT_BGRA](src.data(), 40, want.data(), want.data() + 20,
                                                         want.data() + 25, 10, 2, 10, 5);
                 k.rgb_to_i420[range][VIDEOFMT_BGRA](src.data(), 40, got.data(), got.data() + 20,
                                                     got.data() + 25, 10, 2, 10, 5);
                 ASSERT_EQ(got, want) << "range " << range;
             }
         }},
    };
    std::vector<uint32_t> levels{0};
    if (g_krvCpuFlags & krv_cpu::sse2) levels.push_back(1);
    if ((g_krvCpuFlags & (krv_cpu::avx | krv_cpu::avx2)) == (krv_cpu::avx | krv_cpu::avx2))
        levels.push_back(0x141);
    for (const named& row : rows)
        for (const uint32_t level : levels) {
            SCOPED_TRACE(testing::Message() << row.name << ", flags " << level);
            row.check(krv_color_kernels_for(level));
        }
}

// Every entry of the table, read back as raw pointers: SSE2 alone takes the plain or an
// SSE2 member; AVX2 alone takes the plain or an AVX2 member, never the SSE2 one; both take
// the AVX2 member where there is one and the SSE2 member (or the plain) elsewhere. Entries
// that are empty in the plain table stay empty.
TEST(color_kernels_simd, every_entry_takes_the_member_of_its_level) {
    using entry = void (*)();
    static_assert(sizeof(krv_color_kernels) % sizeof(entry) == 0);
    constexpr size_t kEntries = sizeof(krv_color_kernels) / sizeof(entry);
    const auto read = [](const krv_color_kernels& k) {
        std::array<entry, kEntries> out;
        std::memcpy(out.data(), &k, sizeof k);
        return out;
    };
    const auto plain = read(krv_color_plain_kernels()), none = read(krv_color_kernels_for(0)),
               sse2 = read(krv_color_kernels_for(1)), avx2 = read(krv_color_kernels_for(0x100)),
               both = read(krv_color_kernels_for(0x101));
    int with_sse2 = 0, with_avx2 = 0;
    for (size_t e = 0; e < kEntries; ++e) {
        SCOPED_TRACE(e);
        EXPECT_EQ(none[e], plain[e]);
        if (plain[e] == nullptr) {
            EXPECT_EQ(sse2[e], nullptr);
            EXPECT_EQ(both[e], nullptr);
            continue;
        }
        ASSERT_NE(sse2[e], nullptr);
        ASSERT_NE(avx2[e], nullptr);
        const bool has_sse2 = sse2[e] != plain[e], has_avx2 = avx2[e] != plain[e];
        with_sse2 += has_sse2, with_avx2 += has_avx2;
        if (has_avx2) {
            EXPECT_NE(avx2[e], sse2[e]);
        }
        EXPECT_EQ(both[e], has_avx2 ? avx2[e] : sse2[e]);
    }
    // Both levels fill entries in each direction.
    EXPECT_GT(with_sse2, 0);
    EXPECT_GT(with_avx2, 0);
    std::printf("%zu entries: %d with an SSE2 member, %d with an AVX2 member\n", kEntries, with_sse2,
                with_avx2);
}

// The brightness map of a row narrower than a vector step stays inside the row.
TEST(color_kernels_simd, a_narrow_brightness_row_stays_inside) {
    for (const uint32_t flags : FlagWords()) {
        const krv_color_kernels k = krv_color_kernels_for(flags);
        std::vector<uint8_t> y(12 * 2, 200), u(6, 128), v(6, 128), out(6 + 16, kGuard);
        k.brightness[kKrvRangeFullIndex](out.data(), 6, y.data(), u.data(), v.data(), 6, 1, 12, 6);
        EXPECT_EQ(std::count(out.begin(), out.begin() + 6, 200), 6) << flags;
        EXPECT_EQ(std::count(out.begin() + 6, out.end(), kGuard), 16) << flags;
    }
}

}  // namespace

std::vector<krv_parity::parity_case> krv_kernel_tables::colour() { return krv_color_simd_test::ColourCases(); }
