// The chroma up-sampler: its block kernels on blocks built to land on each side of the
// block test and the model's acceptance, every SIMD member against the plain one, and the
// algorithm's codes, speed level, slices and luma pass-through. The whole pipeline is
// checked byte for byte against a numpy model through vppcli (tests/peers).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_chroma_upsample.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_chroma_upsample_test {

using namespace ns_vpp;
using namespace ns_util;

// The kernel sets this processor can run: the plain one first.
std::vector<std::pair<std::string, krv_cu_kernels>> KernelSets() {
    // The plain set is pushed unconditionally and first, so sets[0] exists on every processor and
    // can serve as the reference that the other members are compared with.
    std::vector<std::pair<std::string, krv_cu_kernels>> sets = {{"plain", krv_cu_kernels_for(0)}};
    if (g_krvCpuFlags & krv_cpu::sse2) sets.emplace_back("sse2", krv_cu_kernels_for(krv_cpu::sse2));
    const uint32_t sse42 = krv_cpu::sse2 | krv_cpu::sse41 | krv_cpu::sse42;
    // Comparing with the whole mask demands every bit. A plain non-zero test would let a processor
    // with SSE2 alone through and then run SSE4.2 members on it.
    if ((g_krvCpuFlags & sse42) == sse42) sets.emplace_back("sse4", krv_cu_kernels_for(sse42));
    const uint32_t avx2 = sse42 | krv_cpu::avx | krv_cpu::avx2;
    if ((g_krvCpuFlags & avx2) == avx2) sets.emplace_back("avx2", krv_cu_kernels_for(avx2));
    return sets;
}

// One block with its surroundings: the padded reduced luma and chroma (a one-sample ring
// around the w × h block, 16 bytes of slack after each row), the full-resolution luma, and
// the outputs with guard bytes.
struct block {
    static constexpr int32_t kStride = 8 + 2 + 16;
    int32_t w, h;
    // Members are initialised in declaration order, so y is complete when c copies it. Rows -1 to
    // h take at most 10 of the 12 rows.
    std::vector<uint8_t> y = std::vector<uint8_t>(kStride * 12, 0), c = y;
    std::vector<uint8_t> luma = std::vector<uint8_t>(16 * 16, 0);
    // The largest output is 16 × 16, which leaves a margin of two guard samples on all four sides
    // of the 20 × 20 buffer.
    std::vector<uint8_t> dst = std::vector<uint8_t>(20 * 20, kGuard);
    uint8_t flags[64 + 8];

    block(int32_t w, int32_t h) : w(w), h(h) { std::fill(std::begin(flags), std::end(flags), kGuard); }
    // (row, column) from −1 to h, w.
    uint8_t& Y(int r, int x) { return y[size_t((r + 1) * kStride + x + 1)]; }
    // The ring shifts the origin by one row and one column: C(-1, -1) is index 0 and C(0, 0) is
    // index 27. For an 8 × 8 block the last ring sample, C(8, 8), is index 9 · 26 + 9 = 243.
    uint8_t& C(int r, int x) { return c[size_t((r + 1) * kStride + x + 1)]; }
    uint8_t& L(int r, int x) { return luma[size_t(r * 16 + x)]; }
    // Accepts -2 to 17 in both directions, so the guard margin can be addressed too. D(0, 0) is
    // index 2 · 20 + 2 = 42.
    uint8_t& D(int r, int x) { return dst[size_t((r + 2) * 20 + x + 2)]; }
    // Visits the block and its ring row by row, left to right. The fixed order matters to callers
    // that draw from a random generator, since it decides which sample gets which draw.
    void Ring(const std::function<void(int r, int x)>& f) {
        for (int r = -1; r <= h; ++r)
            for (int x = -1; x <= w; ++x)
                f(r, x);
    }
    // Slot 7 or 8 then slot 4 of a kernel set; the model's return value.
    int32_t Model(const krv_cu_kernels& k) {
        // The five arrays carry the statistics into the model and start uninitialised, so the
        // statistics slot has to run first and fill each entry the model reads.
        alignas(16) uint16_t sy[64], sc[64];
        alignas(16) int32_t vy[64], scc[64], syc[64];
        (w == 8 ? k.stats8 : k.stats)(&Y(0, 0), kStride, &C(0, 0), kStride, sy, vy, sc, scc, syc, w, h);
        // The luma has twice the block's width and height at a pitch of 16, and the output goes
        // into the guarded buffer at a pitch of 20. The flags are packed in rows of w, so a 3 × 5
        // block uses the first 15.
        return k.model(vy, scc, syc, sy, sc, 8, w, h, luma.data(), 16, &D(0, 0), 20, flags);
    }
};

// A block counts as strong when two things hold together: its range is above 4 and some sample
// lies outside 96..160. The case 200..204 fails on range alone, and 96..160 fails on the bounds
// alone until a single 161 joins it.
TEST(chroma_up_kernels, block_test_takes_strong_colour_only) {
    struct test_case {
        const char* what;
        int lo, hi;   // the block spans lo..hi (a ramp)
        // -1 can mark the absence of an odd sample because real samples are 0 to 255.
        int odd_one;  // one sample of this value, or -1
        int32_t expect;
    };
    const test_case cases[] = {
        {"100..104: range 4", 100, 104, -1, 0},
        {"95..105: below 96", 95, 105, -1, 1},
        {"96..160, range above 4", 96, 160, -1, 0},
        {"96..160 and one 161", 96, 160, 161, 1},
        {"flat 20", 20, 20, -1, 0},
        {"200..204: strong but flat", 200, 204, -1, 0},
    };
    for (const auto& [name, k] : KernelSets())
        for (const int32_t w : {8, 7, 3, 1})
            for (const test_case& c : cases) {
                SCOPED_TRACE(name + " " + c.what + " width " + std::to_string(w));
                block b(w, 8);
                // The divisor is the last sample's index, so the ramp starts at lo and ends
                // exactly at hi. For 95..105 at width 1 the eight samples are 95, 96, 97, 99, 100,
                // 102, 103, 105.
                for (int r = 0; r < 8; ++r)
                    for (int x = 0; x < w; ++x)
                        b.C(r, x) = uint8_t(c.lo + (r * w + x) * (c.hi - c.lo) / (8 * w - 1));
                b.C(0, 0) = uint8_t(c.lo), b.C(7, w - 1) = uint8_t(c.hi);
                // Row 3 holds neither corner that carries lo or hi, so the ramp keeps its full
                // range and one sample alone changes the verdict.
                if (c.odd_one >= 0) b.C(3, w / 2) = uint8_t(c.odd_one);
                // Zero is both below 96 and far from the block's values, so a member that read the
                // ring would answer 1 for the blocks expected to give 0. The flat block of 20
                // would appear to have a range of 20.
                b.Ring([&](int r, int x) {  // the ring is not part of the block
                    if (r < 0 || x < 0 || r == 8 || x == w) b.C(r, x) = 0;
                });
                EXPECT_EQ(k.test(&b.C(0, 0), block::kStride, w, 8), c.expect);
            }
}

// The return value and the flags tell different things. A refusal by the acceptance test makes the
// model return 1, whereas a prediction that had to be clamped clears its position's flag and
// leaves the return at 0.
TEST(chroma_up_kernels, model_accepts_and_refuses) {
    std::mt19937 rng(3);
    // Textured reduced luma (3 × 3 spreads far above 5625).
    const auto texture = [&](block& b) {
        // The values run from 70 to 179, which keeps linear chroma derived from them within
        // 0..255.
        b.Ring([&](int r, int x) { b.Y(r, x) = uint8_t(70 + rng() % 110); });
    };
    struct model_case {
        const char* what;
        std::function<void(block&)> make;
        int32_t expect_return;
        std::function<void(block&)> check;
    };
    const model_case cases[] = {
        {"flat luma: t = 0, the rounded chroma mean",
         [&](block& b) {
             // With constant luma the covariance with any chroma is zero, so the slope vanishes
             // whatever the random chroma holds.
             b.Ring([&](int r, int x) { b.Y(r, x) = 80, b.C(r, x) = uint8_t(rng()); });
             // Random full-resolution luma shows that a zero slope really removes its influence:
             // the expected output depends on the chroma mean alone.
             for (auto& l : b.luma)
                 l = uint8_t(rng());
         },
         0,
         [](block& b) {
             for (int r = 0; r < 8; ++r)
                 for (int x = 0; x < 8; ++x) {
                     int sum = 0;
                     for (int dy = -1; dy <= 1; ++dy)
                         for (int dx = -1; dx <= 1; ++dx)
                             sum += b.C(r + dy, x + dx);
                     // Adding 4 before dividing by 9 rounds to nearest: a sum of 1004 gives 1008 /
                     // 9 = 112, where plain truncation would give 111. For the border positions
                     // the sum includes ring samples.
                     EXPECT_EQ(b.D(2 * r + 1, 2 * x), (sum + 4) / 9) << r << "," << x;
                     EXPECT_EQ(b.flags[r * 8 + x], 1);
                 }
         }},
        {"chroma = luma / 2 + 10: slope just under one half",
         [&](block& b) {
             // Even luma, so that the chroma follows it exactly; a modest spread, so that
             // 512·VY / (VY + 105.3405) stays visibly below 256.
             b.Ring([&](int r, int x) {
                 // Luma takes the even values 100 to 138, giving chroma 60 to 79. With odd luma
                 // the halving would drop a half and the relation would no longer be exactly
                 // linear.
                 b.Y(r, x) = uint8_t(2 * (50 + rng() % 20));
                 b.C(r, x) = uint8_t(b.Y(r, x) / 2 + 10);
             });
             for (int r = 0; r < 16; ++r)
                 for (int x = 0; x < 16; ++x)
                     b.L(r, x) = x % 2 ? 255 : 0;
         },
         0,
         [](block& b) {
             for (int r = 0; r < 16; ++r)
                 for (int x = 0; x < 16; x += 2) {
                     // A slope of exactly one half would rise by 127.5 over this step, so the
                     // bounds admit slopes from about 0.47 to just under 0.5. Predictions lie near
                     // 10 at luma 0 and near 137 at luma 255, so nothing clamps and all flags stay
                     // 1.
                     const int rise = b.D(r, x + 1) - b.D(r, x);  // over a luma step of 255
                     EXPECT_GE(rise, 120);
                     EXPECT_LE(rise, 127);
                 }
             for (int i = 0; i < 64; ++i)
                 EXPECT_EQ(b.flags[i], 1);
         }},
        {"accepted everywhere, clamped somewhere: returns 0",
         [&](block& b) {
             texture(b);
             // Luma of 70 to 179 gives chroma of 12 to 230, so the upper limit is not reached and
             // the relation stays a straight line of slope 2.
             b.Ring([&](int r, int x) { b.C(r, x) = uint8_t(std::min(255, 2 * (b.Y(r, x) - 64))); });
             for (auto& l : b.luma)
                 l = 128;
             // Luma 128 predicts about 2 · (128 - 64) = 128, but luma 0 predicts about -128.
             // Sample (6, 6) belongs to reduced position (3, 3).
             b.L(6, 6) = 0;  // predicted far below 0
         },
         0,
         [](block& b) {
             EXPECT_EQ(b.D(6, 6), 0);
             // One clamped sample is enough to clear the flag of its whole 2 × 2 group, while the
             // neighbouring position keeps 1.
             EXPECT_EQ(b.flags[3 * 8 + 3], 0);
             EXPECT_EQ(b.flags[3 * 8 + 4], 1);
         }},
        {"near-flat luma under uncorrelated chroma: refused",
         [&](block& b) {
             b.Ring([&](int r, int x) { b.Y(r, x) = 100, b.C(r, x) = (r + x) % 2 ? 0 : 255; });
             // The nine windows that contain this sample get VY = 9 · 1 - 1 · 1 = 8, and all
             // others stay at 0. The window centred here holds five chroma samples of 255, so its
             // covariance term is 9 · 255 - 1275 = 1020.
             b.Y(4, 4) = 101;
             // Luma of 100 lies within a ninth of the window mean, so the cleared flag comes from
             // the acceptance test and not from clamping.
             for (auto& l : b.luma)
                 l = 100;
         },
         1,
         [](block& b) {
             EXPECT_EQ(b.flags[4 * 8 + 4], 0);  // VY = 8, t = 1020: a·t far below 192·VC
             EXPECT_EQ(b.flags[0], 1);          // t = 0
         }},
    };
    for (const auto& [name, k] : KernelSets())
        for (const model_case& c : cases) {
            SCOPED_TRACE(name + ": " + c.what);
            // Reseeding before each case gives every kernel set the same block, independent of how
            // many values earlier cases drew.
            rng.seed(7);
            block b(8, 8);
            c.make(b);
            EXPECT_EQ(b.Model(k), c.expect_return);
            c.check(b);
        }
}

TEST(chroma_up_kernels, partial_blocks_write_their_own_samples_and_merge_only_refused_ones) {
    for (const auto& [name, k] : KernelSets()) {
        SCOPED_TRACE(name);
        // A 3 × 5 block: 6 × 10 samples and 15 flags in rows of 3, nothing else. Run over
        // two fills, the written samples are the same and the rest keeps its fill.
        block first(3, 5);
        std::mt19937 rng(5);
        first.Ring([&](int r, int x) { first.Y(r, x) = uint8_t(rng()), first.C(r, x) = uint8_t(rng()); });
        for (auto& l : first.luma)
            l = uint8_t(rng());
        // The inputs are identical and the fills differ, so a sample left unwritten inside the
        // block shows up as a difference between the two runs. This needs 0x5a to differ from
        // kGuard.
        block second(3, 5);
        second.y = first.y, second.c = first.c, second.luma = first.luma;
        std::fill(second.dst.begin(), second.dst.end(), 0x5a);
        std::fill(std::begin(second.flags), std::end(second.flags), 0x5a);
        first.Model(k);
        second.Model(k);
        for (int r = -2; r < 18; ++r)
            for (int x = -2; x < 18; ++x) {
                // The loop covers the entire 20 × 20 buffer, margin included, and 2 · 5 rows by 2
                // · 3 columns of it belong to the block.
                const bool written = r < 10 && x < 6 && r >= 0 && x >= 0;
                EXPECT_EQ(first.D(r, x), written ? second.D(r, x) : kGuard) << r << "," << x;
                if (!written) {
                    EXPECT_EQ(second.D(r, x), 0x5a) << r << "," << x;
                }
            }
        // The flags are packed at the block's width, so 3 · 5 = 15 entries are written and the
        // other 57 must keep their fill.
        for (int i = 0; i < 72; ++i) {
            EXPECT_EQ(first.flags[i], i < 15 ? second.flags[i] : kGuard) << i;
            if (i < 15) {
                EXPECT_LE(first.flags[i], 1);
            }
        }

        // Merge: positions whose flag is 0 take the scratch's 2 × 2 samples.
        for (const int32_t w : {8, 5, 4, 3}) {
            // Each buffer holds one constant, so an output value tells directly which plane the
            // sample came from.
            std::vector<uint8_t> dst(16 * 16, 1), scratch(16 * 16, 2);
            uint8_t flags[64];
            for (int i = 0; i < 64; ++i)
                flags[i] = uint8_t(rng() % 2);
            // Only 6 rows are merged, although flags and planes extend further. Output rows 12 to
            // 15 must therefore stay 1 whatever the later flags hold.
            k.merge(dst.data(), 16, scratch.data(), 16, flags, w, w, 6);
            for (int r = 0; r < 16; ++r)
                for (int x = 0; x < 16; ++x) {
                    const bool inside = r < 12 && x < 2 * w;
                    // Each flag governs a 2 × 2 group. At width 5, sample (3, 7) is decided by
                    // flags[1 · 5 + 3], which is flags[8].
                    EXPECT_EQ(dst[r * 16 + x], inside && flags[(r / 2) * w + x / 2] == 0 ? 2 : 1)
                        << "width " << w << " at " << r << "," << x;
                }
        }
    }
}

TEST(chroma_up_kernels, every_member_equals_its_plain_slot) {
    const auto sets = KernelSets();
    const krv_cu_kernels& plain = sets[0].second;
    std::mt19937 rng(11);
    // Starts after the plain set; on a processor with no other set the loop has nothing to
    // compare.
    for (size_t s = 1; s < sets.size(); ++s) {
        const krv_cu_kernels& k = sets[s].second;
        for (int32_t h = 1; h <= 8; ++h)
            for (int32_t w = 1; w <= 8; ++w) {
                SCOPED_TRACE(sets[s].first + " " + std::to_string(w) + "x" + std::to_string(h));
                for (int round = 0; round < 4; ++round) {
                    block a(w, h);
                    // Correlated or not, strong or weak: every branch of the model occurs.
                    const int mode = round;
                    // Luma must be set before chroma, because modes 1 and 2 derive the chroma from
                    // it. Mode 1 yields 0 to 134 and mode 2 yields 165 to 250, so neither wraps;
                    // modes 0 and 3 use unrelated chroma, the latter over nearly flat luma.
                    a.Ring([&](int r, int x) {
                        a.Y(r, x) = uint8_t(mode == 3 ? 100 + rng() % 3 : rng());
                        a.C(r, x) = uint8_t(mode == 1   ? a.Y(r, x) / 2 + rng() % 8
                                            : mode == 2 ? 250 - a.Y(r, x) / 3
                                                        : rng());
                    });
                    for (auto& l : a.luma)
                        l = uint8_t(rng());
                    block b(w, h);
                    // Only the inputs are copied. The output and flags of b keep their own guard
                    // fill, so comparing whole buffers also catches writes outside the block.
                    b.y = a.y, b.c = a.c, b.luma = a.luma;
                    EXPECT_EQ(b.Model(k), a.Model(plain));
                    EXPECT_EQ(b.dst, a.dst);
                    EXPECT_TRUE(std::equal(a.flags, a.flags + 72, b.flags));
                    // The block test, the repeat and the doubling of the same chroma.
                    EXPECT_EQ(k.test(&a.C(0, 0), block::kStride, w, h),
                              plain.test(&a.C(0, 0), block::kStride, w, h));
                    std::vector<uint8_t> x(20 * 20, kGuard), y(x);
                    k.replicate(&x[42], 20, &a.C(0, 0), block::kStride, w, h);
                    plain.replicate(&y[42], 20, &a.C(0, 0), block::kStride, w, h);
                    EXPECT_EQ(x, y);
                    // The buffers are not refilled. Both hold the same repeated samples at this
                    // point, so a later difference comes from this call.
                    k.upsample(&x[42], 20, &a.C(0, 0), block::kStride, w, h);
                    plain.upsample(&y[42], 20, &a.C(0, 0), block::kStride, w, h);
                    EXPECT_EQ(x, y);
                }
            }
        // The luma reduction over rows of every length to 40.
        for (int32_t w = 1; w <= 40; ++w) {
            // The source is exactly two rows of 2w samples for each of the two output rows, with
            // no slack, so a member may not read past the last pair.
            std::vector<uint8_t> luma(size_t(2 * w) * 4);
            for (auto& v : luma)
                v = uint8_t(rng());
            // Each output row is followed by four guard bytes, which reveal a vector store that
            // runs past the row's end.
            std::vector<uint8_t> x(size_t(w + 4) * 2, kGuard), y(x);
            k.reduce(x.data(), w + 4, luma.data(), 2 * w, w, 2);
            plain.reduce(y.data(), w + 4, luma.data(), 2 * w, w, 2);
            EXPECT_EQ(x, y) << sets[s].first << " width " << w;
        }
    }
}

// ---- the algorithm

// Facts that rate the processor at level 2 for the tests of the algorithm itself.
krv_vpp_cpu_facts FastFacts() {
    krv_vpp_cpu_facts f;
    f.processors = f.logical_processors = 4;
    f.ghz = 3.0f;
    f.cpu_flags = krv_cpu::sse2 | krv_cpu::sse42;
    return f;
}

std::unique_ptr<krvCChromaUpsample> Upsampler(uint32_t flags = g_krvCpuFlags) {
    // The override lives until this function returns, so the up-sampler has to take its speed
    // level while it is being created. Later calls to Process run without the override.
    krv_vpp_cpu_facts_override fast(FastFacts());
    return std::unique_ptr<krvCChromaUpsample>(krvCChromaUpsample::Create(flags));
}

krv_result Apply(krvCChromaUpsample& up, const picture& in, picture& out) {
    // Process gets copies of the records, so the pictures' own descriptions stay as they were
    // while the samples are shared through the plane pointers.
    krvPicture a = in.record, b = out.record;
    return up.Process(&a, &b);
}

TEST(chroma_up, speed_level_from_injected_facts) {
    const uint32_t both = krv_cpu::sse2 | krv_cpu::sse42;
    struct level_case {
        const char* what;
        int32_t cores;
        float ghz;
        uint32_t flags;
        const char* brand;
        int32_t expect;
    };
    // Neighbouring cases straddle the limits: two cores need more than 2.0 GHz for level 1, and
    // four cores reach level 2 at 2.4 but not at 2.3. The brand is a separate route that ignores
    // clock and SIMD flags: an Intel i7 passes with one core, an i5 needs more than two, and
    // letter case does not matter.
    const level_case cases[] = {
        {"2 cores at 2.1 with SSE2 and SSE4.2", 2, 2.1f, both, nullptr, 1},
        {"4 cores at 2.4", 4, 2.4f, both, nullptr, 2},
        {"4 cores at 2.3", 4, 2.3f, both, nullptr, 1},
        {"no SSE4.2", 8, 3.5f, krv_cpu::sse2, nullptr, 0},
        {"2.0 GHz", 2, 2.0f, both, nullptr, 0},
        {"1 core, an Intel i7", 1, 1.0f, 0, "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz", 2},
        {"2 cores, an Intel i5", 2, 3.0f, 0, "Intel(R) Core(TM) i5-4570 CPU", 0},
        {"4 cores, an Intel i5", 4, 1.5f, 0, "INTEL CORE I5", 2},
        {"i7 of another maker", 1, 1.0f, 0, "Some i7 chip", 0},
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(c.what);
        krv_vpp_cpu_facts f;
        f.processors = f.logical_processors = c.cores;
        f.ghz = c.ghz;
        f.cpu_flags = c.flags;
        f.has_brand = c.brand != nullptr;
        if (c.brand) std::snprintf(f.brand, sizeof f.brand, "%s", c.brand);
        // Must be in force before the up-sampler below is constructed, since the rating is read
        // from these facts.
        krv_vpp_cpu_facts_override in_force(f);
        krvCChromaUpsample up(g_krvCpuFlags);
        // Starts at a value that is no level, so a call that succeeds without storing anything is
        // caught.
        int32_t level = -1;
        EXPECT_EQ(up.GetParam(0, &level), 0u);
        EXPECT_EQ(level, c.expect);
        if (c.expect == 0) {
            // The picture is otherwise valid, so the code returned can come only from the rating.
            picture in(VIDEOFMT_I420, 16, 16), out(VIDEOFMT_I444, 16, 16);
            EXPECT_EQ(Apply(up, in, out), krv_vpp_rc::chroma_up_slow_processor);
        }
    }
}

TEST(chroma_up, codes_leave_the_output_alone) {
    struct code_case {
        const char* what;
        int32_t in_format, out_format;
        int32_t iw, ih, ow, oh;  // regions
        int null_plane;          // 0..5: in 0..2, out 3..5; -1 none
        krv_result code;
    };
    const code_case cases[] = {
        {"7 x 8", VIDEOFMT_I420, VIDEOFMT_I444, 7, 8, 7, 8, -1, krv_vpp_rc::chroma_up_too_small},
        {"8 x 6", VIDEOFMT_I420, VIDEOFMT_I444, 8, 6, 8, 6, -1, krv_vpp_rc::chroma_up_too_small},
        {"NV12 input", VIDEOFMT_NV12, VIDEOFMT_I444, 16, 16, 16, 16, -1,
         krv_vpp_rc::chroma_up_unsupported_format},
        {"I420 output", VIDEOFMT_I420, VIDEOFMT_I420, 16, 16, 16, 16, -1,
         krv_vpp_rc::chroma_up_unsupported_format},
        {"sizes differ", VIDEOFMT_I420, VIDEOFMT_I444, 16, 16, 16, 14, -1,
         krv_vpp_rc::chroma_up_sizes_differ},
        {"no input V", VIDEOFMT_I420, VIDEOFMT_I444, 16, 16, 16, 16, 2, krv_vpp_rc::chroma_up_null_plane},
        {"no output luma", VIDEOFMT_I420, VIDEOFMT_I444, 16, 16, 16, 16, 3, krv_vpp_rc::chroma_up_null_plane},
    };
    for (const code_case& c : cases) {
        SCOPED_TRACE(c.what);
        picture in(c.in_format, 16, 16), out(c.out_format, 16, 16);
        in.Random(1);
        // The buffers stay 16 × 16 and only the regions change, so the size checks are exercised
        // without small allocations.
        in.record.region_width = c.iw, in.record.region_height = c.ih;
        out.record.region_width = c.ow, out.record.region_height = c.oh;
        krvPicture a = in.record, b = out.record;
        // Values 0 to 2 select an input plane and 3 to 5 an output plane; 3 becomes plane 0 of the
        // output. The pointer is cleared in the copied record, so the picture can still be read
        // for the comparison.
        if (c.null_plane >= 0) (c.null_plane < 3 ? a : b).plane[c.null_plane % 3] = nullptr;
        const std::vector<uint8_t> before = out.Bytes();
        EXPECT_EQ(Upsampler()->Process(&a, &b), c.code);
        EXPECT_EQ(out.Bytes(), before);
    }
    auto up = Upsampler();
    int32_t value = 0;
    EXPECT_EQ(up->SetParam(0x70001, nullptr), krv_vpp_rc::chroma_up_null_value);
    EXPECT_EQ(up->SetParam(0x70003, &value), krv_vpp_rc::chroma_up_unknown_param);
    EXPECT_EQ(up->GetParam(0, nullptr), krv_vpp_rc::chroma_up_get_null_value);
    EXPECT_EQ(up->GetParam(1, &value), krv_vpp_rc::chroma_up_get_unknown_param);

    // Work planes that cannot be had: none kept, the next call makes them.
    picture in(VIDEOFMT_I420, 32, 32), out(VIDEOFMT_I444, 32, 32);
    in.Random(2);
    // The same object meets a failure on the first plane and then on the third, when two have
    // already been obtained. Both calls must return the same code and leave the object able to
    // start again.
    for (const int nth : {1, 3}) {
        krv_aligned_malloc_fail_nth(nth);
        EXPECT_EQ(Apply(*up, in, out), krv_vpp_rc::chroma_up_no_planes) << nth;
        // Disarms the injected failure so that it cannot hit a later allocation.
        krv_aligned_malloc_fail_nth(0);
    }
    EXPECT_EQ(Apply(*up, in, out), 0u);
}

TEST(chroma_up, weak_colour_repeats_and_regions_keep_their_place) {
    // Flat grey: every chroma sample repeated 2 × 2.
    picture in(VIDEOFMT_I420, 40, 24), out(VIDEOFMT_I444, 40, 24);
    std::mt19937 rng(1);
    in.Fill([&](int p, int, int) { return uint8_t(p ? 128 : rng()); });
    ASSERT_EQ(Apply(*Upsampler(), in, out), 0u);
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 40; ++x)
                ASSERT_EQ(out.at(p, x, y), 128) << p << " " << x << "," << y;

    // An even region offset: the chroma lands where the luma does; the rest stays.
    picture in2(VIDEOFMT_I420, 48, 32), out2(VIDEOFMT_I444, 48, 32);
    // Chroma stays within 100..123 and 110..125, so the block test calls it weak even where a
    // block's range exceeds 4. The gradients make each position distinguishable along one axis.
    in2.Fill([](int p, int x, int y) { return uint8_t(p == 0 ? 3 * x + y : p == 1 ? 100 + x : 110 + y); });
    for (picture* pic : {&in2, &out2}) {
        // The offset is even because one chroma sample covers two luma samples: luma (6, 4)
        // corresponds to chroma (3, 2).
        pic->record.region_x = 6, pic->record.region_y = 4;
        pic->record.region_width = 20, pic->record.region_height = 16;
    }
    ASSERT_EQ(Apply(*Upsampler(), in2, out2), 0u);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x) {
            const bool inside = x >= 6 && x < 26 && y >= 4 && y < 20;
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            EXPECT_EQ(out2.at(0, x, y), inside ? in2.at(0, x, y) : 0);
            // Weak colour: each output chroma sample is the input's at half the position.
            EXPECT_EQ(out2.at(1, x, y), inside ? in2.at(1, x / 2, y / 2) : 0);
            EXPECT_EQ(out2.at(2, x, y), inside ? in2.at(2, x / 2, y / 2) : 0);
        }
    EXPECT_TRUE(out2.Guarded());
}

TEST(chroma_up, slices_equal_one_pass) {
    picture in(VIDEOFMT_I420, 1920, 1080), one(VIDEOFMT_I444, 1920, 1080), eight(VIDEOFMT_I444, 1920, 1080);
    // Textured luma with strong, partly correlated colour, so that every path is taken.
    std::mt19937 rng(4);
    // Plane 1 alternates between stripes 37 samples wide that follow v and stripes of noise, which
    // gives the model both blocks it can fit and blocks it should refuse. v stays within 0..238.
    in.Fill([&](int p, int x, int y) {
        const int v = (x * 5 + y * 3) % 200 + int(rng() % 40);
        return uint8_t(p == 0 ? v : p == 1 ? (x / 37 % 2 ? v / 2 + 20 : rng()) : 255 - (v + y) % 256);
    });
    // The processor count has to be set before the up-sampler is created, because the number of
    // slices is settled then.
    krvCThreadMgrWrapper::SetTestProcessorCount(1);
    auto single = Upsampler();
    ASSERT_EQ(Apply(*single, in, one), 0u);
    EXPECT_EQ(single->Slices(), 1);
    krvCThreadMgrWrapper::SetTestProcessorCount(8);
    auto sliced = Upsampler();
    ASSERT_EQ(Apply(*sliced, in, eight), 0u);
    krvCThreadMgrWrapper::SetTestProcessorCount(0);
    EXPECT_EQ(sliced->Slices(), 8);
    // The 3 × 3 windows reach one row beyond a slice's edge, so a seam that used different
    // neighbours would show up here.
    EXPECT_EQ(eight.Bytes(), one.Bytes());
}

TEST(chroma_up, the_luma_is_copied_after_a_pool_failure) {
    // Eight slices on a pool of its own: the three work planes, then the first worker's
    // record, which cannot be had.
    krvCThreadMgrWrapper::SetTestProcessorCount(8);
    auto up = Upsampler();
    krvCThreadMgrWrapper::SetTestProcessorCount(0);
    picture in(VIDEOFMT_I420, 1280, 720), out(VIDEOFMT_I444, 1280, 720);
    in.Random(6);
    // The count starts here, after creation, so the first three allocations succeed for the work
    // planes and the fourth fails.
    krv_aligned_malloc_fail_nth(4);
    const krv_result rc = Apply(*up, in, out);
    krv_aligned_malloc_fail_nth(0);
    // Any failure code is accepted; what matters is that the error reaches the caller.
    EXPECT_TRUE(krv_failed(rc)) << std::hex << rc;
    EXPECT_EQ(up->Slices(), 8);
    // Despite the failure the whole luma plane must have arrived. The chroma is not checked.
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x)
            ASSERT_EQ(out.at(0, x, y), in.at(0, x, y)) << x << "," << y;
}

}  // namespace
