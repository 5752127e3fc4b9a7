// The encoder's macroblock numberings and deferred arrays: partition tables derived from the
// partition shapes, candidate lists against the neighbours each mode reads, and the
// deferred cursor's arrays and steps.
#include "codec/avc/krv_enc_mb_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>

#include "codec/util/krv_memory.h"

namespace krv_enc_mb_records_test {

using namespace ns_avc;

TEST(enc_mb_records, partition_tables_follow_the_partition_shapes) {
    // Partition k of a type covers a rectangle of 4x4 blocks; its first block gives the
    // mvd index (raster) and the 8x8 block holding it the ref_idx index.
    struct shape { int w, h; };  // in 4x4 blocks
    const shape shapes[5] = {{4, 4}, {4, 2}, {2, 4}, {2, 2}, {2, 2}};
    for (int type = 0; type < 5; ++type) {
        const shape s = shapes[type];
        ASSERT_EQ(kEncPartitionCount[type], (4 / s.w) * (4 / s.h)) << type;
        for (int k = 0; k < kEncPartitionCount[type]; ++k) {
            const int x = (k % (4 / s.w)) * s.w, y = (k / (4 / s.w)) * s.h;
            EXPECT_EQ(kEncPartitionMvdBlock[type][k], 4 * y + x) << type << " " << k;
            EXPECT_EQ(kEncPartitionRefBlock[type][k], (y / 2) * 2 + x / 2) << type << " " << k;
        }
    }
    const shape sub[4] = {{2, 2}, {2, 1}, {1, 2}, {1, 1}};
    for (int t = 0; t < 4; ++t) {
        ASSERT_EQ(kEncSubPartitionCount[t], (2 / sub[t].w) * (2 / sub[t].h));
        for (int k = 0; k < kEncSubPartitionCount[t]; ++k)
            EXPECT_EQ(kEncSubPartitionOffset[t][k], 4 * ((k / (2 / sub[t].w)) * sub[t].h) + (k % (2 / sub[t].w)) * sub[t].w)
                << t << " " << k;
    }
}

// Each list holds exactly the modes whose samples the available neighbours provide, the
// DC form that fits them, and nothing twice.
TEST(enc_mb_records, intra_candidates_are_the_modes_the_neighbours_allow) {
    enum : int { kTop = 1, kLeft = 2, kCorner = 4 };
    const int rows[5] = {0, kTop, kLeft, kTop | kLeft, kTop | kLeft | kCorner};
    const auto check = [&](const krv_intra_candidates* lists, int modes, const int* needs, const char* what) {
        for (int r = 0; r < 5; ++r) {
            std::set<int> want;
            for (int m = 0; m < modes; ++m) {
                const bool dc = needs[m] & 8;
                // A DC form fits exactly its top/left neighbours; any other mode needs all
                // the neighbours it reads.
                if (dc ? (needs[m] & 3) == (rows[r] & 3) : (needs[m] & rows[r]) == needs[m]) want.insert(m);
            }
            const krv_intra_candidates& c = lists[r];
            const std::set<int> got(c.modes, c.modes + c.count);
            EXPECT_EQ(got.size(), c.count) << what << " row " << r;
            EXPECT_EQ(got, want) << what << " row " << r;
        }
    };
    // Neighbours a mode reads (8 marks a DC form, matched by its exact neighbour set).
    const int nxn[12] = {kTop, kLeft, 8 | kTop | kLeft, kTop, kTop | kLeft | kCorner, kTop | kLeft | kCorner,
                         kTop | kLeft | kCorner, kTop, kLeft, 8 | kLeft, 8 | kTop, 8};
    check(kIntraNxNCandidates, 12, nxn, "4x4");
    const int large[7] = {kTop, kLeft, 8 | kTop | kLeft, kTop | kLeft | kCorner, 8 | kLeft, 8 | kTop, 8};
    check(kIntra16x16Candidates, 7, large, "16x16");
    const int chroma[7] = {8 | kTop | kLeft, kLeft, kTop, kTop | kLeft | kCorner, 8 | kLeft, 8 | kTop, 8};
    check(kIntraChromaCandidates, 7, chroma, "chroma");

    EXPECT_EQ(krvIntraNeighbours(0), krv_intra_neighbours::none);
    EXPECT_EQ(krvIntraNeighbours(kAvailTop | kAvailTopLeft), krv_intra_neighbours::top);
    EXPECT_EQ(krvIntraNeighbours(kAvailLeft), krv_intra_neighbours::left);
    EXPECT_EQ(krvIntraNeighbours(kAvailTop | kAvailLeft), krv_intra_neighbours::top_left);
    EXPECT_EQ(krvIntraNeighbours(kAvailTop | kAvailLeft | kAvailTopLeft), krv_intra_neighbours::all);
}

TEST(enc_mb_records, deferred_cursor_points_into_every_used_array_and_steps_by_one_macroblock) {
    krvEncMbDeferredInfo info;
    ASSERT_TRUE(info.Alloc(3));
    krvEncMbDeferredCursor c;
    c.SetPosition(info, 1);
    for (int i = 0; i < 20; ++i) {
        if (i >= 6 && i <= 10) {
            EXPECT_EQ(c.at[i], nullptr) << i;
            continue;
        }
        ASSERT_NE(info.array(i), nullptr) << i;
        EXPECT_EQ(c.at[i], info.array(i) + kEncDeferredBytes[i]) << i;
        std::fill(c.at[i], c.at[i] + kEncDeferredBytes[i], uint8_t{0x5a});  // the whole entry is there
    }
    c.Advance();
    for (int i = 0; i < 20; ++i) {
        if (info.array(i)) {
            EXPECT_EQ(c.at[i], info.array(i) + 2 * kEncDeferredBytes[i]) << i;
        }
    }
    // A failed allocation leaves nothing held.
    ns_util::krv_aligned_malloc_fail_nth(7);
    EXPECT_FALSE(info.Alloc(3));
    ns_util::krv_aligned_malloc_fail_nth(0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(info.array(i), nullptr) << i;
}

TEST(enc_mb_records, nonzero_cache_rows_and_mvd_words) {
    // Luma rows as the words at 12, 20, 28 and 36, the neighbours beside and above them.
    for (int y = 0; y < 4; ++y) {
        EXPECT_EQ(krvNzLuma(0, y), 12 + 8 * y);
        EXPECT_EQ(krvNzLuma(-1, y), 11 + 8 * y);
    }
    EXPECT_EQ(krvNzLuma(0, -1), 4);
    EXPECT_EQ(kNzBottomLumaRow, 36);
    // Cb in rows 1-2 and Cr in rows 4-5 at bytes 1-2, their top neighbours in rows 0 and 3.
    EXPECT_EQ(krvNzChroma(0, 0, 0), 9);
    EXPECT_EQ(krvNzChroma(0, 1, 1), 18);
    EXPECT_EQ(krvNzChroma(0, 0, -1), 1);
    EXPECT_EQ(krvNzChroma(1, 0, 0), 33);
    EXPECT_EQ(krvNzChroma(1, 1, 1), 42);
    EXPECT_EQ(krvNzChroma(1, -1, 0), 32);
    EXPECT_EQ(krvNzChroma(1, 0, -1), 25);
    // Every position of the macroblock and its neighbours is a distinct byte of the 48.
    std::set<int> used;
    for (int y = -1; y < 4; ++y)
        for (int x = -1; x < 4; ++x)
            if (x >= 0 || y >= 0) used.insert(krvNzLuma(x, y));
    for (int p = 0; p < 2; ++p)
        for (int y = -1; y < 2; ++y)
            for (int x = -1; x < 2; ++x)
                if (x >= 0 || y >= 0) used.insert(krvNzChroma(p, x, y));
    EXPECT_EQ(used.size(), 24u + 2 * 8u);
    EXPECT_LT(*used.rbegin(), int(sizeof(krvEncMbContext::nz_cache)));
    EXPECT_EQ(offsetof(krvEncMbContext, nz_cache), 0u);

    for (auto [x, y] : {std::pair{-3, 5}, {0, -1}, {-32768, 32767}, {511, -512}}) {
        const int32_t w = krvPackMvd(x, y);
        EXPECT_EQ(krvMvdX(w), x);
        EXPECT_EQ(krvMvdY(w), y);
        EXPECT_EQ(w & 0xffff, x & 0xffff);
    }
}

}  // namespace
