// The encoder's transform, quantisation and counting kernels against their plain forms: the
// transform-quantisation table of the conformance run (every entry of a level's table on
// random blocks quantised with the flat tables of every QP, and the extremes where the
// biased magnitude saturates), and the 4x4 block sums at every level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/avc/krv_enc_trans_quant.h"
#include "codec/avc/krv_reconstruction.h"
#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"

namespace krv_enc_tq_kernels_test {

using namespace ns_avc;
namespace qt = krv_quant_tables;

krvEncTransQuantKernels table_for(uint32_t word) {
    krvEncTransQuantKernels k;
    krvFillEncTransQuantKernels(&k, word);
    return k;
}

// Source and prediction samples of a kernel trial, by trial number: random, 255 against 0 (both
// ways), equal, random.
void fill_trial_blocks(uint8_t* src, uint8_t* pred, int n, int trial, std::mt19937& rng) {
    const int kind = trial % 4;
    for (int i = 0; i < n; ++i) {
        src[i] = static_cast<uint8_t>(kind == 1 ? 255 * (trial / 4 % 2) : rng());
        pred[i] = static_cast<uint8_t>(kind == 1 ? 255 - src[i] : kind == 2 ? src[i] : rng());
    }
}

// The 4x4 block sums of a 16x16 and an 8x8 block at every level against the plain forms:
// random blocks at odd strides and offsets, 255 against 0 both ways, and equal blocks.
TEST(enc_kernels, block_sums_equal_the_plain_forms_at_every_level) {
    uint8_t white[16 * 16], black[16 * 16] = {};
    std::memset(white, 255, sizeof white);
    uint16_t sads[16];
    int16_t sums[4];
    krv_block_sads4x4_plain(sads, white, 16, black, 16);
    EXPECT_EQ(std::count(sads, sads + 16, 4080), 16);
    krv_block_diffs8x8_plain(sads, sums, black, 16, white, 16);
    EXPECT_EQ(std::count(sads, sads + 4, 4080), 4);
    EXPECT_EQ(std::count(sums, sums + 4, -4080), 4);
    EXPECT_EQ(krvChooseBlockSads4x4(0), krv_block_sads4x4_plain);
    EXPECT_EQ(krvChooseBlockDiffs8x8(0), krv_block_diffs8x8_plain);
    for (const uint32_t level : ns_util::kKrvKernelLevels) {
        if (!(ns_util::g_krvCpuFlags & level)) continue;
        SCOPED_TRACE(level);
        const uint32_t flags = ns_util::g_krvCpuFlags & ((level << 1) - 1);
        const krv_block_sads_fn k = krvChooseBlockSads4x4(flags);
        const krv_block_diffs_fn k8 = krvChooseBlockDiffs8x8(flags);
        std::mt19937 rng(level);
        for (int trial = 0; trial < 500; ++trial) {
            uint8_t src[24 * 20], pred[24 * 20];
            fill_trial_blocks(src, pred, 24 * 20, trial, rng);
            const int off = trial % 7;
            uint16_t a[16], b[16];
            k(a, src + off, 16 + trial % 5, pred + 2 * off, 23);
            krv_block_sads4x4_plain(b, src + off, 16 + trial % 5, pred + 2 * off, 23);
            ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << trial;
            int16_t sa[4], sb[4];
            k8(a, sa, src + off, 8 + trial % 9, pred + off, 19);
            krv_block_diffs8x8_plain(b, sb, src + off, 8 + trial % 9, pred + off, 19);
            ASSERT_EQ(std::memcmp(a, b, 4 * sizeof(uint16_t)), 0) << trial;
            ASSERT_EQ(std::memcmp(sa, sb, sizeof sa), 0) << trial;
        }
    }
}

// Every entry of a level's table against the plain table.
void check_every_entry(const krvEncTransQuantKernels& k, uint32_t level, std::mt19937& rng) {
    const krvEncTransQuantKernels k0 = table_for(0);
    // Transforms: random pixels at odd strides and offsets (rows need no alignment),
    // the extremes 255 against 0 both ways, and equal blocks.
    for (int trial = 0; trial < 2000; ++trial) {
        uint8_t src[24 * 12], pred[24 * 12];
        fill_trial_blocks(src, pred, 24 * 12, trial, rng);
        const int off = 1 + trial % 7;
        alignas(32) int16_t a[64], b[64];
        k.SubDct8x8(a, src + off, 24, pred + 2 * off, 23);
        k0.SubDct8x8(b, src + off, 24, pred + 2 * off, 23);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << trial;
        k.SubDct4x4Quad(a, src + off, 24, pred + off, 24);
        k0.SubDct4x4Quad(b, src + off, 24, pred + off, 24);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << trial;
        k.SubDct4x4(a, src + off, 21, pred, 24);
        k0.SubDct4x4(b, src + off, 21, pred, 24);
        ASSERT_EQ(std::memcmp(a, b, 32), 0) << trial;
        krvChooseScResidual4x4(level)(a, src + off, 21, pred + off, 19);
        krvChooseScResidual4x4(0)(b, src + off, 21, pred + off, 19);
        ASSERT_EQ(std::memcmp(a, b, 32), 0) << trial;
    }
    for (int trial = 0; trial < 2000; ++trial) {
        const int qp = trial % 52;
        const bool intra = trial & 1;
        alignas(32) int16_t a[64], b[64];
        for (int i = 0; i < 64; ++i) {
            const int pick = int(rng() % 16);
            a[i] = pick == 0   ? int16_t(-32768)
                   : pick == 1 ? int16_t(32767)
                   : pick < 8  ? int16_t(int(rng() % 65536) - 32768)
                               : int16_t(int(rng() % 61) - 30);
        }
        std::memcpy(b, a, sizeof a);
        ASSERT_EQ(
            k.Quant8x8(a, qt::kMf8[qp].data(), (intra ? qt::kBias8Intra : qt::kBias8Inter)[qp].data()),
            k0.Quant8x8(b, qt::kMf8[qp].data(), (intra ? qt::kBias8Intra : qt::kBias8Inter)[qp].data()));
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << trial;
        const uint16_t* bias4 = (intra ? qt::kBias4Intra : qt::kBias4Inter)[qp].data();
        ASSERT_EQ(k.Quant4x4(a, qt::kMf4[qp].data(), bias4), k0.Quant4x4(b, qt::kMf4[qp].data(), bias4));
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << trial;
        int32_t fa[4] = {7, 7, 7, 7}, fb[4] = {7, 7, 7, 7};
        if (trial % 3 == 0) std::fill(a + 16 * (trial % 4), a + 16 * (trial % 4) + 16, 0);
        std::memcpy(b, a, sizeof a);
        ASSERT_EQ(k.Quant4x4Quad(a, fa, qt::kMf4[qp].data(), bias4),
                  k0.Quant4x4Quad(b, fb, qt::kMf4[qp].data(), bias4));
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << trial;
        ASSERT_EQ(std::memcmp(fa, fb, sizeof fa), 0) << trial;
        std::memcpy(a, b, sizeof a);
        for (int i = 0; i < 64; i += 7)
            a[i] = static_cast<int16_t>(trial % 2 ? -32768 : int(rng() % 5) - 2);
        std::memcpy(b, a, sizeof a);
        ASSERT_EQ(k.Quant4x4QuadOr(a, fa, qt::kMf4[qp].data(), bias4),
                  k0.Quant4x4QuadOr(b, fb, qt::kMf4[qp].data(), bias4));
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << trial;
        ASSERT_EQ(std::memcmp(fa, fb, sizeof fa), 0) << trial;
        // The DC quantisers: sums past 16 bits wrap where the plain kernel's do.
        alignas(32) int16_t da[16], db[16];
        for (int16_t& v : da)
            v = static_cast<int16_t>(trial % 5 == 0 ? (rng() % 2 ? 32767 : -32768)
                                                    : int(rng() % 8161) - 4080);
        std::memcpy(db, da, sizeof da);
        ASSERT_EQ(k.QuantLumaDc(da, qt::kMf4[qp][0] / 2, bias4[0]),
                  k0.QuantLumaDc(db, qt::kMf4[qp][0] / 2, bias4[0]));
        ASSERT_EQ(std::memcmp(da, db, sizeof da), 0) << trial;
        ASSERT_EQ(k.QuantChromaDc(da, qt::kMf4[qp][0], bias4[0]),
                  k0.QuantChromaDc(db, qt::kMf4[qp][0], bias4[0]));
        ASSERT_EQ(std::memcmp(da, db, sizeof da), 0) << trial;
        alignas(32) int16_t s0[64], s1[64];
        k.Scan8x8(s1, a, qt::kScan8x8.data());
        k0.Scan8x8(s0, a, qt::kScan8x8.data());
        ASSERT_EQ(std::memcmp(s0, s1, sizeof s0), 0) << trial;
        // The CAVLC split ORs into flags it does not clear; a sparse block leaves lists empty.
        for (int i = 0; i < 64; i += 1 + trial % 5)
            s0[i] = 0;
        int32_t f0[4] = {0, 0, trial, 0}, f1[4] = {0, 0, trial, 0};
        alignas(32) int16_t c0[64], c1[64];
        k.Interleave8x8(c1, s0, f1, qt::kInterleave8x8.data());
        k0.Interleave8x8(c0, s0, f0, qt::kInterleave8x8.data());
        ASSERT_EQ(std::memcmp(c0, c1, sizeof c0), 0) << trial;
        ASSERT_EQ(std::memcmp(f0, f1, sizeof f0), 0) << trial;
        // Within-one on sparse ±1 blocks, sometimes with a larger level.
        alignas(32) int16_t w[64] = {};
        for (int i = 0; i < 64; ++i)
            if (rng() % 9 == 0) w[i] = rng() % 2 ? 1 : -1;
        if (trial % 5 == 0) w[rng() % 64] = int16_t(trial % 7 == 0 ? -32768 : 2 + int(rng() % 3));
        ASSERT_EQ(k.IsLevelOne4x4(w), k0.IsLevelOne4x4(w)) << trial;
        ASSERT_EQ(k.IsLevelOne8x8(w), k0.IsLevelOne8x8(w)) << trial;
        // Counting and the CAVLC lists of the same sparse block at every length; the
        // 15-value views start one value into an aligned block. runs[count − 1] and
        // levels past max(count, 3) − 1 carry nothing a reader uses.
        w[rng() % 64] = static_cast<int16_t>(int(rng() % 201) - 100);
        struct view {
            int n;
            krv_count_levels_fn count0, count1;
            krv_run_level_fn run0, run1;
            const int16_t* v;
        };
        const view views[] = {
            {4, k0.CountLevelsChromaDc, k.CountLevelsChromaDc, k0.RunLevelChromaDc, k.RunLevelChromaDc,
             w + 4},
            {15, k0.CountLevelsAc, k.CountLevelsAc, k0.RunLevelAc, k.RunLevelAc, w + 17},
            {16, k0.CountLevels4x4, k.CountLevels4x4, k0.RunLevel4x4, k.RunLevel4x4, w + 32},
            {64, k0.CountLevels8x8, k.CountLevels8x8, k0.RunLevel8x8, k.RunLevel8x8, w},
        };
        for (const view& c : views) {
            int32_t last0 = -1, last1 = -2;
            ASSERT_EQ(c.count1(&last1, c.v), c.count0(&last0, c.v)) << c.n << ' ' << trial;
            ASSERT_EQ(last1, last0) << c.n << ' ' << trial;
            if (std::count(c.v, c.v + c.n, 0) == c.n) continue;  // run/level needs a level
            int16_t l0[64] = {}, l1[64] = {};
            uint8_t r0[64] = {}, r1[64] = {};
            const int n = c.run0(l0, r0, &last0, c.v);
            ASSERT_EQ(c.run1(l1, r1, &last1, c.v), n) << c.n << ' ' << trial;
            ASSERT_EQ(last1, last0);
            ASSERT_EQ(std::memcmp(l0, l1, 2 * std::max(n, 3)), 0) << c.n << ' ' << trial;
            ASSERT_EQ(std::memcmp(r0, r1, n - 1), 0) << c.n << ' ' << trial;
            // The table-driven lists clear their run list before they fill it.
            if (level == ns_util::krv_cpu::sse42 && c.n != 4) {
                std::fill(r1, r1 + 64, 0xee);
                c.run1(l1, r1, &last1, c.v);
                const int cleared = c.n == 64 ? 64 : 16;
                ASSERT_EQ(std::count(r1 + n, r1 + cleared, 0), cleared - n) << c.n << ' ' << trial;
            }
        }
        // Decimation scores of ±1 blocks (the only blocks the owner scores) and the 4x4
        // zig-zag of any block.
        alignas(32) int16_t ones[16] = {};
        for (int16_t& v : ones)
            if (rng() % 4 == 0) v = rng() % 2 ? 1 : -1;
        ASSERT_EQ(k.DecimateScore4x4(ones), k0.DecimateScore4x4(ones)) << trial;
        ASSERT_EQ(k.DecimateScoreAc(ones + 1), k0.DecimateScoreAc(ones + 1)) << trial;
        alignas(32) int16_t z0[16], z1[16];
        k.Scan4x4(z1, w + 16, nullptr);
        k0.Scan4x4(z0, w + 16, nullptr);
        ASSERT_EQ(std::memcmp(z0, z1, sizeof z0), 0) << trial;
        alignas(16) int16_t dc[4];
        for (int16_t& v : dc)
            v = static_cast<int16_t>(trial % 9 == 0 ? (rng() % 2 ? 32767 : -32768)
                                                    : int(rng() % 2001) - 1000);
        const int threshold = int(rng() % 3000);
        ASSERT_EQ(k.ChromaDcHasLevel(dc, threshold), k0.ChromaDcHasLevel(dc, threshold)) << trial;
    }
}

std::vector<krv_parity::parity_case> trans_quant_cases() {
    std::vector<krv_parity::parity_case> cases;
    const krvEncTransQuantKernels plain = table_for(0);
    for (const uint32_t level : ns_util::kKrvKernelLevels) {
        const krvEncTransQuantKernels k = table_for(level);
        if (std::memcmp(&k, &plain, sizeof k) == 0) continue;
        cases.push_back({"trans_quant", "every_entry", level,
                         [level](std::mt19937& rng) { check_every_entry(table_for(level), level, rng); }});
    }
    return cases;
}

}  // namespace

std::vector<krv_parity::parity_case> krv_kernel_tables::trans_quant() {
    return krv_enc_tq_kernels_test::trans_quant_cases();
}
