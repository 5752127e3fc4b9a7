// The interpolation table's SIMD entries against its portable ones through the kernel-parity
// harness: every entry at every fraction, random, constant and 0/255 blocks, the heights the
// callers use, source areas that end where the portable kernel stops reading, and guard
// bytes around every destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/krv_interpolate.h"
#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"

namespace ns_avc {
namespace krv_interpolate_simd_test {

using krv_parity::guarded;
using krv_parity::pixel_area;
using krv_parity::uniform;

// One table per flag word, made once.
const krvCInterPolate& table(uint32_t word) {
    // The third argument is 17, as wide as the widest entries compared below. Word 0 selects the
    // portable kernels, which the ChromaHV cases and the vertical plane test rely on.
    return krv_parity::owner_for<krvCInterPolate>(word, [](uint32_t w) { return krvCInterPolate::Create(0, nullptr, 17, w); });
}

// The mode is drawn once per area, so one area keeps one character throughout. Draws 3, 4 and 5
// all fall to the default branch, which makes about half of the areas plain noise.
void paint(pixel_area& a, std::mt19937& rng) {
    const int mode = uniform(rng, 0, 5), base = uniform(rng, 0, 255);
    a.fill([&] {
        switch (mode) {
            case 0: return base;                          // constant
            // Runs of 0 and 255 push the 6-tap sums towards their ends, where a kernel that
            // saturates or clips an intermediate value too early differs from the portable one.
            case 1: return uniform(rng, 0, 1) * 255;      // extremes in any arrangement
            case 2: return uniform(rng, 0, 3) ? 255 : 0;  // mostly bright, sharp holes
            default: return uniform(rng, 0, 255);
        }
    });
}

int draw_height(std::mt19937& rng) {
    static constexpr int kHeights[] = {1, 2, 4, 8, 16};
    // uniform includes both ends, so 0..4 covers the five heights; a height added to the list
    // needs the upper bound raised with it.
    return kHeights[uniform(rng, 0, 4)];
}

// A source block of width × height with `left`..`right` extra columns and `above`..`below`
// extra rows, the last readable byte being the portable kernel's last read.
struct source {
    pixel_area area;
    int left, above;
    // The stride exceeds the readable width by 0 to 20 bytes, so a kernel that takes the width for
    // the stride reads the wrong samples.
    source(int width, int height, int l, int r, int a, int b, std::mt19937& rng)
        : area(width + l + r, height + a + b, width + l + r + uniform(rng, 0, 20)), left(l), above(a) {
        paint(area, rng);
    }
    // The first sample of the block itself, past the extra rows and columns: with 2 rows above, 2
    // columns left and a stride of 30 it lies 62 bytes after the origin.
    const uint8_t* at() { return area.origin() + above * area.stride() + left; }
    int stride() const { return area.stride(); }
};

// Runs plain and member into two copies of one destination and compares them.
template <class Call>
void compare(int width, int height, std::mt19937& rng, Call call, int align = 1) {
    int stride = width + uniform(rng, 0, 24);
    // Rounds up to a multiple of align: 21 with align 16 becomes 32, and with align 1 the stride
    // stays as drawn. It never falls below the width.
    stride = (stride + align - 1) / align * align;
    // Both destinations start as copies of the same bytes, so a difference between them can come
    // only from the two calls, and dst stays as the picture of what was there before.
    const pixel_area dst(width, height, stride);
    pixel_area a(dst), b(dst);
    call(false, a.origin(), stride);
    call(true, b.origin(), stride);
    EXPECT_TRUE(a == b) << "width " << width << " height " << height << " stride " << stride;
    // Equality alone would let through a write beside the block that both kernels make, so the
    // member's area is also held against the untouched original.
    EXPECT_TRUE(b.only_block_changed(dst));
}

std::vector<krv_parity::parity_case> interp_cases() {
    std::vector<krv_parity::parity_case> cases;
    // One case per entry and level whose kernel differs from the portable one.
    auto add = [&cases](const std::string& entry, auto get, auto checker) {
        krv_parity::add_owner_entry(cases, "interp", entry, table, get, checker);
    };
    // The lambdas take w by value because the cases are returned from this function and the loop
    // variable is gone by then.
    for (const int w : {4, 8, 16}) {
        const std::string ws = std::to_string(w);
        // Averaging needs no neighbours, so each source is exactly the block. The two sources draw
        // their strides separately, which shows up a kernel that steps both by the same one.
        add("Avg" + ws, [w](const krvCInterPolate& t) { return t.Avg[w]; }, [w](krv_avg_fn p, krv_avg_fn m, std::mt19937& rng) {
            const int h = draw_height(rng);
            source s1(w, h, 0, 0, 0, 0, rng), s2(w, h, 0, 0, 0, 0, rng);
            compare(w, h, rng, [&](bool member, uint8_t* d, int ds) {
                (member ? m : p)(s1.at(), s2.at(), s1.stride(), s2.stride(), d, ds, h);
            });
        });
        // The destination comes first here, yet the source stride comes before the destination
        // stride. The 16 at the end makes compare round the destination stride to a multiple of
        // 16.
        add("Copy" + ws, [w](const krvCInterPolate& t) { return t.Copy[w]; }, [w](krv_copy_fn p, krv_copy_fn m, std::mt19937& rng) {
            const int h = draw_height(rng);
            source s(w, h, 0, 0, 0, 0, rng);
            compare(w, h, rng, [&](bool member, uint8_t* d, int ds) { (member ? m : p)(d, s.at(), s.stride(), ds, h); },
                    16);
        });
        add("LumaV" + ws, [w](const krvCInterPolate& t) { return t.LumaV[w]; }, [w](krv_luma_fn p, krv_luma_fn m, std::mt19937& rng) {
            const int h = draw_height(rng);
            // The 6-tap filter reaches from two rows above a sample to three below it, and no
            // column beside the block is needed.
            source s(w, h, 0, 0, 2, 3, rng);
            compare(w, h, rng, [&](bool member, uint8_t* d, int ds) { (member ? m : p)(d, ds, s.at(), s.stride(), w, h); });
        });
        for (const int k : {0, 1}) {
            // One checker serves both pairs, as the I, K, F and Q entries share a signature. Index
            // k picks the kernel within a pair: 0 gives LumaI or LumaF, 1 gives LumaK or LumaQ.
            auto luma2 = [w](krv_luma2_fn p, krv_luma2_fn m, std::mt19937& rng) {
                const int h = draw_height(rng);
                source s(w, h, 2, 3, 2, 3, rng);
                // The two calls use this buffer in turn and its contents are not compared, since
                // kernels may lay out their intermediate sums differently; what counts is that
                // they stay between the guards.
                guarded<int16_t> scratch(40 * 32);
                compare(w, h, rng, [&](bool member, uint8_t* d, int ds) {
                    (member ? m : p)(d, ds, s.at(), s.stride(), scratch.data(), 2 * 32 + 16, w, h);
                });
                EXPECT_TRUE(scratch.guards_intact());
            };
            add(std::string(k ? "LumaK" : "LumaI") + ws, [w, k](const krvCInterPolate& t) { return t.LumaIK[w][k]; }, luma2);
            add(std::string(k ? "LumaQ" : "LumaF") + ws, [w, k](const krvCInterPolate& t) { return t.LumaFQ[w][k]; }, luma2);
        }
    }
    for (const int w : {4, 8, 9, 16, 17}) {
        const std::string ws = std::to_string(w);
        // Filtering along the row needs two columns to the left and three to the right, and no
        // extra rows.
        add("LumaH" + ws, [w](const krvCInterPolate& t) { return t.LumaH[w]; }, [w](krv_luma_fn p, krv_luma_fn m, std::mt19937& rng) {
            const int h = draw_height(rng);
            source s(w, h, 2, 3, 0, 0, rng);
            compare(w, h, rng, [&](bool member, uint8_t* d, int ds) { (member ? m : p)(d, ds, s.at(), s.stride(), w, h); });
        });
        add("LumaHV" + ws, [w](const krvCInterPolate& t) { return t.LumaHV[w]; }, [w](krv_luma2_fn p, krv_luma2_fn m, std::mt19937& rng) {
            const int h = draw_height(rng);
            source s(w, h, 2, 3, 2, 3, rng);
            guarded<int16_t> scratch(40 * 32);
            // The scratch pitch is 2 * 32 here and 2 * 32 + 16 for the I, K, F and Q entries, so a
            // kernel has to follow the argument and not assume one fixed pitch.
            compare(w, h, rng, [&](bool member, uint8_t* d, int ds) {
                (member ? m : p)(d, ds, s.at(), s.stride(), scratch.data(), 2 * 32, w, h);
            });
            EXPECT_TRUE(scratch.guards_intact());
        });
    }
    for (const int w : {9, 17}) {
        const std::string ws = std::to_string(w);
        // The kept sums must match too: the centre kernel reads them.
        add("LumaHKeep" + ws, [w](const krvCInterPolate& t) { return t.LumaHKeep[w]; },
            [w](krv_luma_keep_fn p, krv_luma_keep_fn m, std::mt19937& rng) {
                // Height 1 comes up in about three draws of five: half of them directly, and a
                // fifth of the rest through draw_height.
                const int h = uniform(rng, 0, 1) ? 1 : draw_height(rng);
                // The entry is handed the top of h + 6 rows, not the top of the block, so no extra
                // rows are asked for above or below. Height 1 still means seven rows of sums.
                source s(w, h + 6, 2, 3, 0, 0, rng);
                guarded<int16_t> kp((h + 6) * kInterpKeepPitch), km((h + 6) * kInterpKeepPitch);
                // Both buffers start with the same value, so places in the row pitch that neither
                // kernel writes compare equal, while a stray write by one of them shows as a
                // difference.
                std::fill(kp.data(), kp.data() + kp.size(), int16_t{0x1234});
                std::fill(km.data(), km.data() + km.size(), int16_t{0x1234});
                compare(w, h, rng, [&](bool member, uint8_t* d, int ds) {
                    (member ? m : p)(d, ds, s.at(), s.stride(), w, h, member ? km.data() : kp.data());
                });
                EXPECT_TRUE(std::equal(kp.data(), kp.data() + kp.size(), km.data()));
                EXPECT_TRUE(km.guards_intact());
            });
        add("LumaHVKeep" + ws, [w](const krvCInterPolate& t) { return t.LumaHVKeep[w]; },
            [w](krv_luma_from_keep_fn p, krv_luma_from_keep_fn m, std::mt19937& rng) {
                const int h = draw_height(rng);
                // Sums of 6-tap rows lie in −2550 .. 10710; the ends are drawn often.
                std::vector<int16_t> keep((h + 6) * kInterpKeepPitch);
                // The taps are 1, −5, 20, 20, −5, 1. The positive ones add up to 42 and 42 × 255
                // is 10710; the negative ones add up to −10 and give −2550. One value in four is
                // an end.
                for (int16_t& v : keep)
                    v = static_cast<int16_t>(uniform(rng, 0, 3) == 0 ? (uniform(rng, 0, 1) ? -2550 : 10710)
                                                                     : uniform(rng, -2550, 10710));
                compare(w, h, rng, [&](bool member, uint8_t* d, int ds) { (member ? m : p)(d, ds, w, h, keep.data()); });
            });
    }
    for (const int w : {4, 8}) {
        const std::string ws = std::to_string(w);
        auto chroma1 = [w](bool vertical) {
            return [w, vertical](krv_chroma1_fn p, krv_chroma1_fn m, std::mt19937& rng) {
                const int h = 2 << uniform(rng, 0, 3);  // pairs of rows
                // The two-tap filter needs one more column for the horizontal entry or one more
                // row for the vertical one, never both, so a read in the other direction leaves
                // the area.
                source s(w, h, 0, vertical ? 0 : 1, 0, vertical ? 1 : 0, rng);
                // Fraction 0 is left out: it is a whole position, where the second tap would have
                // no weight.
                const int f = uniform(rng, 1, 7);
                compare(w, h, rng, [&](bool member, uint8_t* d, int ds) { (member ? m : p)(d, ds, s.at(), s.stride(), w, h, f); });
            };
        };
        add("ChromaH" + ws, [w](const krvCInterPolate& t) { return t.ChromaH[w]; }, chroma1(false));
        add("ChromaV" + ws, [w](const krvCInterPolate& t) { return t.ChromaV[w]; }, chroma1(true));
        add("ChromaHV" + ws, [w](const krvCInterPolate& t) { return t.ChromaHV[w]; },
            [w](krv_chroma2_fn p, krv_chroma2_fn m, std::mt19937& rng) {
                const int h = 2 << uniform(rng, 0, 3);  // pairs of rows
                source s(w, h, 0, 1, 0, 1, rng);
                const int xf = uniform(rng, 1, 7), yf = uniform(rng, 1, 7);
                // Both kernels get the same packed word, indexed by yf * 8 + xf: xf 3 and yf 5
                // select entry 43.
                const uint32_t weights = table(0).ChromaWeights[yf * 8 + xf];
                compare(w, h, rng, [&](bool member, uint8_t* d, int ds) {
                    (member ? m : p)(d, ds, s.at(), s.stride(), w, h, xf, yf, weights);
                });
            });
    }
    return cases;
}


// Whole blocks through the dispatcher at every fraction: the SIMD table equals the portable
// one, the entries chained by each position included.
TEST(interp_kernels, every_fraction_through_the_dispatcher) {
    // The table below is built from the sse2 flag whatever the processor has, so the check has to
    // come before its kernels are run.
    if (!(ns_util::g_krvCpuFlags & ns_util::krv_cpu::sse2)) GTEST_SKIP() << "this processor has no SSE2";
    std::unique_ptr<krvCInterPolate> plain(krvCInterPolate::Create(0, nullptr, 16, 0));
    std::unique_ptr<krvCInterPolate> simd(krvCInterPolate::Create(0, nullptr, 16, ns_util::krv_cpu::sse2));
    std::mt19937 rng(3);
    for (const int w : {4, 8, 16})
        for (int yf = 0; yf < 4; ++yf)
            for (int xf = 0; xf < 4; ++xf) {
                SCOPED_TRACE("width " + std::to_string(w) + " fraction " + std::to_string(xf) + "," + std::to_string(yf));
                source s(w, w, 2, 3, 2, 3, rng);
                // The rows lie 16 bytes apart in a 16-byte aligned array, so each destination row
                // is aligned.
                alignas(16) uint8_t a[16 * 16], b[16 * 16];
                plain->InterpolateLuma(s.at(), s.stride(), a, 16, xf, yf, w, w, nullptr);
                simd->InterpolateLuma(s.at(), s.stride(), b, 16, xf, yf, w, w, nullptr);
                // Blocks narrower than 16 leave the rest of each row uninitialised, so the
                // comparison stops after w samples.
                for (int y = 0; y < w; ++y)
                    ASSERT_TRUE(std::equal(a + 16 * y, a + 16 * y + w, b + 16 * y)) << "row " << y;
            }
}

// The vertical pass over whole planes (the motion search's are two columns wider than the
// block): every width from 1 to 70 and a picture row's, at the heights the callers use and
// odd strides, against the portable kernel. The source ends at the portable kernel's last read.
TEST(interp_kernels, vertical_plane_of_any_width_equals_the_portable_pass) {
    const krv_luma_fn plain = table(0).LumaVAny;
    std::vector<int> widths;
    for (int w = 1; w <= 70; ++w)
        widths.push_back(w);
    widths.push_back(1280);
    std::mt19937 rng(29);
    int levels = 0;
    for (const uint32_t level : ns_util::kKrvKernelLevels) {
        const krv_luma_fn member = table(level).LumaVAny;
        // A level that holds the portable pointer would compare the kernel with itself, and one
        // this processor lacks cannot run, so neither is counted in levels.
        if (member == plain || !krv_parity::missing_level(level).empty()) continue;
        ++levels;
        for (const int w : widths)
            for (const int h : {1, 2, 9, 16, 17}) {
                // Setting the lowest bit keeps a stride at least as large as w, as 8 becomes 9 and
                // 11 stays 11. An odd stride also gives neighbouring rows different alignments.
                const int ss = (w + uniform(rng, 0, 20)) | 1, ds = (w + uniform(rng, 0, 20)) | 1;
                SCOPED_TRACE("level " + std::to_string(level) + " width " + std::to_string(w) + " height " +
                             std::to_string(h) + " strides " + std::to_string(ss) + ", " + std::to_string(ds));
                // Five rows more than the block: two above, which the calls below skip with 2 *
                // ss, and three below.
                pixel_area src(w, h + 5, ss);
                paint(src, rng);
                const pixel_area before(w, h, ds);
                pixel_area a(before), b(before);
                plain(a.origin(), ds, src.origin() + 2 * ss, ss, w, h);
                member(b.origin(), ds, src.origin() + 2 * ss, ss, w, h);
                ASSERT_TRUE(a == b);
                ASSERT_TRUE(b.only_block_changed(before));
            }
    }
    // With no level compared the loops prove nothing, so the test reports a skip instead of a
    // pass.
    if (levels == 0) GTEST_SKIP() << "this processor has no SIMD level with its own vertical pass";
}

}  // namespace
}  // namespace ns_avc

std::vector<krv_parity::parity_case> krv_kernel_tables::interpolation() { return ns_avc::krv_interpolate_simd_test::interp_cases(); }
