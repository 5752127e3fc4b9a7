// Reconstruction objects: creation and list set-up with their failures, the matrix object
// that reconstructs nothing until its lists are set, and every shortcut against the full
// process of the same object (a single level against the full transform, a single luma DC
// level against the Hadamard, four blocks at once against one by one). The full process
// itself is checked against a model of the standard's scaling and transforms by the numpy
// peer, which also runs the shortcuts.
#include "codec/avc/krv_reconstruction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace krv_reconstruction_test {

using namespace ns_avc;

struct blocks {
    alignas(32) int16_t luma_levels[17 * 16] = {};
    alignas(32) int16_t chroma_levels[10 * 16] = {};
    krvCoeffBlock luma[17];
    krvCoeffBlock chroma[10];
    blocks() {
        for (int i = 0; i < 17; ++i)
            luma[i] = {luma_levels + 16 * i, 0, 0};
        for (int i = 0; i < 10; ++i)
            chroma[i] = {chroma_levels + 16 * i, 0, 0};
    }
    void clear() {
        std::memset(luma_levels, 0, sizeof luma_levels);
        std::memset(chroma_levels, 0, sizeof chroma_levels);
    }
    // Block `k` holds `level` at `position` only.
    void single(int k, int position, int16_t level) {
        std::memset(luma_levels + 16 * k, 0, 32);
        luma_levels[16 * k + position] = level;
        luma[k].last = static_cast<uint8_t>(position);
        luma[k].count = 1;
    }
};

using object = std::unique_ptr<krvCReconstruction>;

object create(const blocks& b, int matrices, uint32_t flags = 0, int kind = 0) {
    return object(krvCreateReconstruction(0, kind, flags, matrices, b.luma, b.chroma));
}

struct pixels {
    alignas(32) uint8_t pred[16 * 16];
    alignas(32) uint8_t dst[16 * 16];
    explicit pixels(uint32_t seed) {
        std::mt19937 rng(seed);
        for (uint8_t& p : pred)
            p = static_cast<uint8_t>(rng());
        std::memset(dst, 7, sizeof dst);
    }
};

// Weight lists: flat 16 everywhere, or seeded random ones up to 255.
struct lists {
    uint8_t w4[6][16];
    uint8_t w8[2][64];
    const uint8_t* l4[6];
    const uint8_t* l8[2];
    explicit lists(uint32_t seed, int heaviest = 64) {
        std::mt19937 rng(seed);
        for (auto& l : w4)
            for (uint8_t& w : l)
                w = static_cast<uint8_t>(seed ? 1 + rng() % heaviest : 16);
        for (auto& l : w8)
            for (uint8_t& w : l)
                w = static_cast<uint8_t>(seed ? 1 + rng() % heaviest : 16);
        for (int i = 0; i < 6; ++i)
            l4[i] = w4[i];
        for (int i = 0; i < 2; ++i)
            l8[i] = w8[i];
    }
};

TEST(reconstruction, creation_fails_cleanly_when_memory_runs_out) {
    blocks b;
    for (int variant : {0, 1, 2})  // flat, matrices, screen content
        for (int nth : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "variant " << variant << " allocation " << nth);
            ns_util::krv_aligned_malloc_fail_nth(nth);  // the object, then its two scratch buffers
            auto r = create(b, variant == 1, 0, variant == 2 ? 1 : 0);
            ns_util::krv_aligned_malloc_fail_nth(0);
            EXPECT_EQ(r, nullptr);
        }
}

// Block 0 holding one level 3 at position 0, at QP 28 onto a flat prediction of 100; the
// top-left pixel. The level is set again each time: reconstruction scales it in place.
int reconstruct(krvCReconstruction& r, blocks& b) {
    b.single(0, 0, 3);
    uint8_t pred[16], dst[16];
    std::memset(pred, 100, sizeof pred);
    std::memset(dst, 7, sizeof dst);
    r.ReconstructIntra4x4(dst, 4, pred, 4, 0, 28);
    return dst[0];
}

TEST(reconstruction, matrix_object_reconstructs_only_after_its_lists_are_set) {
    blocks b;
    auto flat = create(b, 0);
    auto qm = create(b, 1);
    ASSERT_TRUE(flat && qm);
    const int expected = reconstruct(*flat, b);
    ASSERT_NE(expected, 7);
    EXPECT_EQ(reconstruct(*qm, b), 7) << "no lists yet";

    lists sixteen(0);
    const uint8_t* lists4[6] = {sixteen.w4[0], sixteen.w4[1], sixteen.w4[2], sixteen.w4[3], nullptr, sixteen.w4[5]};
    uint32_t rc = 0;
    struct failure { int nth; uint32_t rc; };
    for (const failure f : {failure{1, kScalingNoMemory4x4}, failure{2, kScalingNoMemory8x8}}) {
        ns_util::krv_aligned_malloc_fail_nth(f.nth);
        qm->SetScalingMatrices(&rc, lists4, sixteen.l8);
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(rc, f.rc);
        EXPECT_EQ(reconstruct(*qm, b), 7);
    }

    qm->SetScalingMatrices(&rc, lists4, sixteen.l8);
    EXPECT_EQ(rc, kScalingMissingList);
    EXPECT_EQ(reconstruct(*qm, b), 7) << "a missing 4x4 list sets nothing";

    lists4[4] = sixteen.w4[4];
    qm->SetScalingMatrices(&rc, lists4, sixteen.l8);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(reconstruct(*qm, b), expected) << "weights of 16 are the flat scaling";

    // Doubled intra Y weights double the scaled level; a later failing call keeps them.
    uint8_t doubled[16];
    std::memset(doubled, 32, sizeof doubled);
    const uint8_t* lists4b[6] = {doubled, lists4[1], lists4[2], lists4[3], lists4[4], lists4[5]};
    qm->SetScalingMatrices(&rc, lists4b, nullptr);
    ASSERT_EQ(rc, 0u);
    const int twice = reconstruct(*qm, b);
    EXPECT_NE(twice, expected);
    lists4b[2] = nullptr;
    qm->SetScalingMatrices(&rc, lists4b, nullptr);
    EXPECT_EQ(rc, kScalingMissingList);
    EXPECT_EQ(reconstruct(*qm, b), twice);

    // The flat object ignores lists.
    flat->SetScalingMatrices(&rc, lists4b, nullptr);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(reconstruct(*flat, b), expected);
}

TEST(reconstruction, empty_macroblocks_copy_the_prediction_or_leave_it) {
    blocks b;
    auto r = create(b, 0, ns_util::g_krvCpuFlags);
    ASSERT_TRUE(r);
    pixels p(1);
    uint8_t before[256];
    std::memcpy(before, p.pred, sizeof before);
    r->ReconstructInterLuma(p.pred, 16, p.pred, 16, 30, 0, 0);
    r->ReconstructIntra16x16(p.pred, 16, p.pred, 16, 30, 0);
    r->ReconstructChroma(p.pred, 16, p.pred, 16, 0, 30, 0, 1);
    EXPECT_EQ(std::memcmp(before, p.pred, sizeof before), 0) << "dst is pred: untouched";

    r->ReconstructInterLuma(p.dst, 16, p.pred, 16, 30, 0, 0);
    EXPECT_EQ(std::memcmp(p.dst, p.pred, sizeof p.dst), 0);
    std::memset(p.dst, 7, sizeof p.dst);
    r->ReconstructIntra16x16(p.dst, 16, p.pred, 16, 30, 0);
    EXPECT_EQ(std::memcmp(p.dst, p.pred, sizeof p.dst), 0);
    std::memset(p.dst, 7, sizeof p.dst);
    r->ReconstructChroma(p.dst, 16, p.pred, 16, 5, 30, 0, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(p.dst[16 * y + x], x < 8 && y < 8 ? p.pred[16 * y + x] : 7) << x << "," << y;
}

// A block with one level takes its shortcut by its count of 1; the same levels with a count
// of 2 take the full scaling and transform. Every position, every QP, levels whose scaled
// values have every pattern of low bits, flat and with matrices (heavy weights included).
TEST(reconstruction, single_level_shortcut_equals_the_full_transform) {
    blocks b;
    lists heavy(5, 256);
    for (const uint32_t flags : {0u, ns_util::g_krvCpuFlags})
        for (int matrices : {0, 1}) {
            auto r = create(b, matrices, flags);
            ASSERT_TRUE(r);
            uint32_t rc = 0;
            r->SetScalingMatrices(&rc, heavy.l4, heavy.l8);
            ASSERT_EQ(rc, 0u);
            pixels p(2);
            for (int qp = 0; qp < 52; ++qp)
                for (int f = 0; f < 16; ++f)
                    for (int level : {-1, 1, -2, 2, 3, -3, 5, -7, 9, 13, -30}) {
                        // Scaled values of a conforming stream fit 16 bits.
                        const int weight = matrices ? heavy.w4[0][f] : 16;
                        if ((std::abs(level) * weight * 29 << (qp / 6)) / 16 > 30000) continue;
                        uint8_t out[2][16];
                        for (int count : {1, 2}) {
                            b.single(0, f, static_cast<int16_t>(level));
                            b.luma[0].count = static_cast<uint8_t>(count);
                            r->ReconstructIntra4x4(out[count - 1], 4, p.pred, 16, 0, qp);
                        }
                        ASSERT_EQ(std::memcmp(out[0], out[1], 16), 0)
                            << "flags " << flags << " matrices " << matrices << " qp " << qp << " position " << f
                            << " level " << level;
                    }
        }
}

// One Intra 16x16 DC level at position e: the sign-row shortcut against the Hadamard kernel
// (the same level with a count of 2), flat and with matrices, every QP and position.
TEST(reconstruction, single_luma_dc_level_equals_the_hadamard) {
    blocks b;
    lists weights(9);
    for (int matrices : {0, 1}) {
        auto r = create(b, matrices, ns_util::g_krvCpuFlags);
        ASSERT_TRUE(r);
        uint32_t rc = 0;
        r->SetScalingMatrices(&rc, weights.l4, weights.l8);
        pixels p(3);
        for (int qp = 0; qp < 52; ++qp)
            for (int e = 0; e < 16; ++e)
                for (int level : {1, -1, 3, -5, 11}) {
                    uint8_t out[2][256];
                    for (int count : {1, 2}) {
                        b.clear();
                        b.luma_levels[256 + e] = static_cast<int16_t>(level);
                        b.luma[16] = {b.luma_levels + 256, static_cast<uint8_t>(e), static_cast<uint8_t>(count)};
                        r->ReconstructIntra16x16(out[count - 1], 16, p.pred, 16, qp, 0);
                    }
                    ASSERT_EQ(std::memcmp(out[0], out[1], 256), 0)
                        << "matrices " << matrices << " qp " << qp << " position " << e << " level " << level;
                }
    }
    // The tie the correction exists for: flat QP 3 scales a level of 1 by 14, and 14 is 2
    // mod 4. The blocks' DCs are (14 + 2) >> 2 = 4 and (−14 + 2) >> 2 = −3, not −4.
    auto r = create(b, 0, ns_util::g_krvCpuFlags);
    ASSERT_TRUE(r);
    for (int count : {1, 2}) {
        b.clear();
        b.luma_levels[256 + 5] = 1;
        b.luma[16] = {b.luma_levels + 256, 5, static_cast<uint8_t>(count)};
        r->InverseLumaDc(&b.luma[16], 3);
        int positive = 0;
        for (int k = 0; k < 16; ++k) {
            const int16_t dc = b.luma_levels[16 * k];
            EXPECT_TRUE(dc == 4 || dc == -3) << "count " << count << " block " << k << ": " << dc;
            positive += dc == 4;
        }
        EXPECT_EQ(positive, 8);
    }
}

// Four blocks at once and one by one give the same pixels: the four-block dequantisation and
// transform, and the four DC constants.
TEST(reconstruction, joint_quadrants_equal_block_by_block) {
    blocks b;
    auto r = create(b, 0, ns_util::g_krvCpuFlags);
    ASSERT_TRUE(r);
    std::mt19937 rng(11);
    pixels p(4);
    for (int round = 0; round < 300; ++round) {
        const int qp = static_cast<int>(rng() % 52);
        const int limit = std::max(1, 1500 / (29 << (qp / 6)));
        int16_t levels[64];
        for (int16_t& l : levels)
            l = static_cast<int16_t>(rng() % 3 ? 0 : static_cast<int>(rng() % (2 * limit + 1)) - limit);
        uint8_t joint[256], alone[256];
        std::memcpy(b.luma_levels, levels, sizeof levels);
        for (int i = 0; i < 4; ++i)
            b.luma[i].count = 2;  // every block dense: one four-block transform
        r->ReconstructInter8x8(joint, 16, p.pred, 16, 0, qp, 0);
        std::memcpy(b.luma_levels, levels, sizeof levels);
        for (int i = 0; i < 4; ++i) {
            const int at = (i >> 1) * 64 + (i & 1) * 4;
            r->ReconstructIntra4x4(alone + at, 16, p.pred + at, 16, i, qp);
        }
        for (int y = 0; y < 8; ++y)
            ASSERT_EQ(std::memcmp(joint + 16 * y, alone + 16 * y, 8), 0) << "qp " << qp << " row " << y;

        // Four dequantised DCs: more than one visible takes the four-constant kernel; as AC
        // blocks without AC levels the same values go block by block.
        for (int i = 0; i < 4; ++i) {
            b.chroma_levels[16 * i] = static_cast<int16_t>(static_cast<int>(rng() % 400) - 200);
            b.chroma[i].count = 0;
        }
        r->ReconstructDcQuad(joint, 16, p.pred, 16, b.chroma, qp);
        r->ReconstructAcQuad(alone, 16, p.pred, 16, b.chroma, qp);
        for (int y = 0; y < 8; ++y)
            ASSERT_EQ(std::memcmp(joint + 16 * y, alone + 16 * y, 8), 0) << "DC row " << y;
    }
}

// Heavy weights scale by 32768 and more at low QPs; the vector kernels read multipliers as
// signed, so the object must keep the plain kernels for such tables.
TEST(reconstruction, heavy_weights_give_the_plain_pixels_at_every_kernel_level) {
    blocks b;
    lists heavy(21, 256);
    for (auto& l : heavy.w4)
        std::fill(std::begin(l), std::end(l), uint8_t{250});
    for (auto& l : heavy.w8)
        std::fill(std::begin(l), std::end(l), uint8_t{250});
    auto plain = create(b, 1, 0);
    auto best = create(b, 1, ns_util::g_krvCpuFlags);
    ASSERT_TRUE(plain && best);
    uint32_t rc = 0;
    plain->SetScalingMatrices(&rc, heavy.l4, heavy.l8);
    best->SetScalingMatrices(&rc, heavy.l4, heavy.l8);
    pixels p(5);
    uint8_t out[2][256];
    for (int qp : {0, 10, 17, 23}) {
        for (int i = 0; i < 2; ++i) {
            b.clear();
            for (int k = 0; k < 16; ++k)
                b.luma_levels[k] = static_cast<int16_t>(k % 3 - 1);
            b.luma[0].count = 10;
            for (int k = 64; k < 128; k += 5)
                b.luma_levels[k] = 1;
            b.luma[4].count = 13;
            krvCReconstruction& r = i ? *best : *plain;
            std::memcpy(out[i], p.pred, 256);
            r.ReconstructIntra4x4(out[i], 16, p.pred, 16, 0, qp);
            r.ReconstructIntra8x8(out[i] + 8, 16, p.pred + 8, 16, 1, qp);
        }
        EXPECT_EQ(std::memcmp(out[0], out[1], 256), 0) << "qp " << qp;
    }
}

// Screen content: each level l at raster entry k moves pixel k by (l × S(qp) + 8) >> 4, S(qp)
// = 13, 14, 16, 18, 20, 22 by QP % 6, doubled every 6 QPs; computed here from that rule on
// random blocks, dense (four blocks at once) and sparse (one by one), every QP, at the plain
// and the best kernel level.
TEST(screen_reconstruction, levels_scale_by_the_step_and_add_in_raster_order) {
    constexpr int kBase[6] = {13, 14, 16, 18, 20, 22};
    blocks b;
    std::mt19937 rng(112);
    for (const uint32_t flags : {0u, ns_util::g_krvCpuFlags}) {
        auto r = create(b, 0, flags, 1);
        ASSERT_TRUE(r);
        for (int round = 0; round < 400; ++round) {
            const int qp = round % 52, density = 1 + round % 5;
            const int step = kBase[qp % 6] << (qp / 6), limit = std::max(1, 40000 / step);
            pixels p(static_cast<uint32_t>(round));
            int16_t levels[4][16] = {};
            for (int i = 0; i < 4; ++i) {
                b.luma[4 + i].count = 0;
                for (int16_t& l : levels[i])
                    if (static_cast<int>(rng() % 16) < density) {
                        l = static_cast<int16_t>(static_cast<int>(rng() % (2 * limit + 1)) - limit);
                        b.luma[4 + i].count = static_cast<uint8_t>(b.luma[4 + i].count + (l != 0));
                    }
            }
            std::memcpy(b.luma_levels + 64, levels, sizeof levels);
            std::memcpy(p.dst, p.pred, sizeof p.dst);
            r->ScReconstructQuad(p.dst + 8, 16, p.pred + 8, 16, 1, qp);
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    int want = p.pred[16 * y + x];
                    if (x >= 8 && y < 8) {
                        const int i = (y / 4) * 2 + (x - 8) / 4;
                        want = std::clamp(want + ((levels[i][4 * (y % 4) + (x - 8) % 4] * step + 8) >> 4), 0, 255);
                    }
                    ASSERT_EQ(p.dst[16 * y + x], want) << "flags " << flags << " qp " << qp << " at " << x << "," << y;
                }
        }
        // The smallest case: a level of 1 at QP 0 adds (13 + 8) >> 4 = 1.
        b.clear();
        b.chroma_levels[5 * 16 + 6] = 1;
        b.chroma[5].count = 1;
        b.chroma[6].count = b.chroma[7].count = b.chroma[8].count = 0;
        pixels p(9);
        std::memcpy(p.dst, p.pred, sizeof p.dst);
        r->ScReconstructChroma(p.dst, 16, p.pred, 16, 5, 0, 2);
        for (int k = 0; k < 256; ++k)
            EXPECT_EQ(p.dst[k], k == 16 + 2 ? std::min(255, p.pred[k] + 1) : p.pred[k]) << k;
    }
}

TEST(screen_reconstruction, empty_parts_copy_and_the_other_classes_do_nothing) {
    blocks b;
    for (int i = 0; i < 16; ++i)
        b.single(i, i, 50);
    auto screen = create(b, 0, ns_util::g_krvCpuFlags, 1);
    auto flat = create(b, 0, ns_util::g_krvCpuFlags, 0);
    auto qm = create(b, 1, ns_util::g_krvCpuFlags, 1);
    ASSERT_TRUE(screen && flat && qm);
    uint32_t rc = 0;
    lists sixteen(0);
    qm->SetScalingMatrices(&rc, sixteen.l4, sixteen.l8);
    for (krvCReconstruction* r : {flat.get(), qm.get()}) {
        pixels p(6);
        r->ScReconstructLuma(p.dst, 16, p.pred, 16, 20, 15);
        r->ScReconstructQuad(p.dst, 16, p.pred, 16, 0, 20);
        r->ScReconstructChroma(p.dst, 16, p.pred, 16, 0, 20, 2);
        for (const uint8_t v : p.dst)
            ASSERT_EQ(v, 7);
    }
    // Quadrants without their pattern bit and chroma pattern 0 copy, or leave dst as it is.
    pixels p(7);
    screen->ScReconstructLuma(p.dst, 16, p.pred, 16, 20, 0b0110);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int q = (y / 8) * 2 + x / 8;
            if (q == 0 || q == 3) EXPECT_EQ(p.dst[16 * y + x], p.pred[16 * y + x]) << x << "," << y;
            else EXPECT_NE(p.dst[16 * y + x], 7) << x << "," << y;
        }
    uint8_t before[256];
    std::memcpy(before, p.pred, sizeof before);
    screen->ScReconstructChroma(p.pred, 16, p.pred, 16, 0, 20, 0);
    screen->ScReconstructLuma(p.pred, 16, p.pred, 16, 20, 0);
    EXPECT_EQ(std::memcmp(before, p.pred, sizeof before), 0);
}

}  // namespace
