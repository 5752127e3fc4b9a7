// Reconstruction objects: creation and list set-up with their failures, and the matrix
// object that reconstructs nothing until its lists are set. The pixels themselves are checked
// against a model of the standard's scaling and transforms by the numpy peer.
#include "codec/avc/krv_reconstruction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "codec/util/krv_memory.h"

namespace {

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
        luma_levels[0] = 3;  // block 0: one DC level
        luma[0].count = 1;
    }
};

std::unique_ptr<krvCReconstruction> create(const blocks& b, int matrices) {
    return std::unique_ptr<krvCReconstruction>(krvCreateReconstruction(0, 0, 0, matrices, b.luma, b.chroma));
}

// Block 0 at QP 28 onto a flat prediction of 100; returns the top-left pixel.
int reconstruct(krvCReconstruction& r) {
    uint8_t pred[16] , dst[16];
    std::memset(pred, 100, sizeof pred);
    std::memset(dst, 7, sizeof dst);
    r.AddResidual4x4(dst, 4, pred, 4, 0, 28);
    return dst[0];
}

TEST(reconstruction, creation_fails_cleanly_when_memory_runs_out) {
    blocks b;
    for (int matrices : {0, 1})
        for (int nth : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "matrices " << matrices << " allocation " << nth);
            ns_util::krv_aligned_malloc_fail_nth(nth);  // the object, then its two scratch buffers
            auto r = create(b, matrices);
            ns_util::krv_aligned_malloc_fail_nth(0);
            EXPECT_EQ(r, nullptr);
        }
}

TEST(reconstruction, matrix_object_reconstructs_only_after_its_lists_are_set) {
    blocks b;
    auto flat = create(b, 0);
    auto qm = create(b, 1);
    ASSERT_TRUE(flat && qm);
    const int expected = reconstruct(*flat);
    ASSERT_NE(expected, 7);
    EXPECT_EQ(reconstruct(*qm), 7) << "no lists yet";

    uint8_t sixteen[64];
    std::memset(sixteen, 16, sizeof sixteen);
    const uint8_t* lists4[6] = {sixteen, sixteen, sixteen, sixteen, nullptr, sixteen};
    const uint8_t* lists8[2] = {sixteen, sixteen};
    uint32_t rc = 0;
    struct failure { int nth; uint32_t rc; };
    for (const failure f : {failure{1, kScalingNoMemory4x4}, failure{2, kScalingNoMemory8x8}}) {
        ns_util::krv_aligned_malloc_fail_nth(f.nth);
        qm->SetScalingMatrices(&rc, lists4, lists8);
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(rc, f.rc);
        EXPECT_EQ(reconstruct(*qm), 7);
    }

    qm->SetScalingMatrices(&rc, lists4, lists8);
    EXPECT_EQ(rc, kScalingMissingList);
    EXPECT_EQ(reconstruct(*qm), 7) << "a missing 4x4 list sets nothing";

    lists4[4] = sixteen;
    qm->SetScalingMatrices(&rc, lists4, lists8);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(reconstruct(*qm), expected) << "weights of 16 are the flat scaling";

    // Doubled intra Y weights double the scaled level; a later failing call keeps them.
    uint8_t doubled[16];
    std::memset(doubled, 32, sizeof doubled);
    const uint8_t* lists4b[6] = {doubled, sixteen, sixteen, sixteen, sixteen, sixteen};
    qm->SetScalingMatrices(&rc, lists4b, nullptr);
    ASSERT_EQ(rc, 0u);
    const int twice = reconstruct(*qm);
    EXPECT_NE(twice, expected);
    lists4b[2] = nullptr;
    qm->SetScalingMatrices(&rc, lists4b, nullptr);
    EXPECT_EQ(rc, kScalingMissingList);
    EXPECT_EQ(reconstruct(*qm), twice);

    // The flat object ignores lists.
    flat->SetScalingMatrices(&rc, lists4b, nullptr);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(reconstruct(*flat), expected);
}

}  // namespace
