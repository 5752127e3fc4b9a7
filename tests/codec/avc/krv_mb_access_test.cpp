// Neighbour access: availability, the intra availability bytes and mode cache, and the
// motion-vector predictions, checked against a model that finds neighbours by sample
// coordinates (as the standard describes it) instead of through the neighbour cache.
#include "codec/avc/krv_mb_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace krv_mb_access_test {

using namespace ns_avc;

// A picture of w × h macroblocks with every element array the accessor reads.
struct mb_picture {
    // Declared before the vectors because the constructor sizes each of them from w * h and
    // members initialise in declaration order. Macroblock (x, y) has index y * w + x in every
    // array.
    int w, h;
    std::vector<int32_t> slice;
    std::vector<uint8_t> type;
    std::vector<std::array<uint8_t, 16>> modes;
    std::vector<std::array<uint8_t, 8>> edge;
    std::vector<uint8_t> qp;
    std::vector<std::array<uint32_t, 16>> mv;
    std::vector<std::array<int8_t, 4>> ref;
    std::vector<uint32_t> value;
    std::vector<std::array<uint32_t, 16>> mvd;
    // Raw pointers into the vectors above, so an element count must not grow after construction
    // and a copied picture would still point at the original's storage. The tests assign whole
    // lists of the same length, which reuses the storage.
    krvMbInfoArrays arrays{};

    mb_picture(int width, int height)
        : w(width),
          h(height),
          slice(w * h),
          type(w * h),
          modes(w * h),
          edge(w * h),
          qp(w * h),
          mv(w * h),
          ref(w * h),
          value(w * h),
          mvd(w * h) {
        // The casts below rely on std::array having the layout of a plain array, so a vector of
        // arrays can be read as rows of 16, 8 or 4 elements.
        arrays.slice_num = slice.data();
        arrays.mb_type = type.data();
        arrays.intra_modes = reinterpret_cast<uint8_t(*)[16]>(modes.data());
        arrays.intra_edge = reinterpret_cast<uint8_t(*)[8]>(edge.data());
        arrays.qp = qp.data();
        arrays.mv = reinterpret_cast<uint32_t(*)[16]>(mv.data());
        arrays.ref = reinterpret_cast<int8_t(*)[4]>(ref.data());
        arrays.neighbour_value = value.data();
        arrays.mvd = reinterpret_cast<uint32_t(*)[16]>(mvd.data());
    }
    // The edge record as the macroblock's owner writes it at the end of the macroblock.
    void finish_edge(int n, bool constrained) {
        // Bytes 0 to 3 take the bottom row of 4x4 blocks (10, 11, 14, 15, left to right), and
        // bytes 4 to 6 the right column from the top down (5, 7, 13). Block 15 ends both, so the
        // fourth entry of the right column is byte 3.
        if (type[n] == kMbI4x4 || type[n] == kMbI8x8) {
            static constexpr int kBlocks[7] = {10, 11, 14, 15, 5, 7, 13};
            for (int i = 0; i < 7; ++i)
                edge[n][i] = modes[n][kBlocks[i]];
            edge[n][7] = 0;
        } else {
            // Any other type has no 4x4 modes of its own and stands in with mode 2 (DC). An inter
            // macroblock under constrained intra stores 0xff instead, which reads as -1 in a
            // signed cell and so means not available.
            edge[n].fill(constrained && !krvIsIntraMb(type[n]) ? 0xff : 2);
        }
    }
};

// One macroblock coder over the picture: context, cache, cursor and accessor.
struct coder {
    // The accessor is created with the addresses of these members and takes its inputs through
    // them, which is why place() only writes fields and then calls a method without arguments. A
    // coder must therefore not be copied or moved.
    krvMbContext ctx{};
    krvMbNeighbourCache cache{};
    krvMbInfoCursor cursor{};
    krvMbInfoCursor* cursor_ptr = &cursor;
    std::unique_ptr<krvCMbAccess> access;
    std::vector<uint8_t> qps;

    explicit coder(mb_picture& pic) {
        uint32_t rc = 1;
        access = krvCMbAccess::Create(&ctx, &cache, &cursor_ptr, &rc);
        EXPECT_EQ(rc, 0u);
        ctx.width_mbs = static_cast<uint16_t>(pic.w);
        // A byte fill works because the reference cells are one byte wide. Until motion is loaded,
        // every cell reads as a missing neighbour.
        std::memset(cache.ref, kRefMissing, sizeof(cache.ref));
    }
    // Moves the coder to macroblock (x, y). The context and cursor must hold the new position
    // before the availability update, which works from them. The slice number goes into the
    // context only; pic.slice is left as the test set it.
    void place(mb_picture& pic, int x, int y, int32_t slice_num) {
        ctx.mb_x = static_cast<uint16_t>(x);
        ctx.mb_y = static_cast<uint16_t>(y);
        ctx.mb_index = y * pic.w + x;
        ctx.slice_num = slice_num;
        cursor.SetPosition(pic.arrays, ctx.mb_index);
        access->UpdateNeighbourAvailability();
    }
    // Sets the references of the four 8x8 blocks in raster order. Row 0 and column 0 of the cache
    // grid hold the neighbours, so the macroblock's own cells start at [1][1].
    void set_current_refs(int8_t r0, int8_t r1, int8_t r2, int8_t r3) {
        cache.ref[1][1] = r0;
        cache.ref[1][2] = r1;
        cache.ref[2][1] = r2;
        cache.ref[2][2] = r3;
    }
};

// ---- Availability

TEST(mb_access, availability_follows_slice_numbers_and_picture_edges) {
    // 4 × 3 macroblocks; slice 2 starts in the middle of row 1 (at macroblock 6).
    const int32_t kSlices[12] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
    struct avail_case {
        const char* name;
        int x, y;
        uint8_t expect;
    };
    const avail_case kCases[] = {
        {"first macroblock: nothing", 0, 0, 0},
        {"top row: left only", 2, 0, kAvailLeft},
        {"row 1 middle of slice 1: all four", 1, 1, kAvailLeft | kAvailTop | kAvailTopLeft | kAvailTopRight},
        {"slice start mid-row: no left although mb_x > 0", 2, 1, 0},
        {"second of slice 2: left only, the row above is slice 1", 3, 1, kAvailLeft},
        {"row 2 first column: the row above starts with slice 1", 0, 2, 0},
        {"row 2 last column: never a top-right", 3, 2, kAvailLeft | kAvailTop | kAvailTopLeft},
        {"row 2 col 2: top-left is slice 1", 2, 2, kAvailLeft | kAvailTop | kAvailTopRight},
    };
    mb_picture pic(4, 3);
    std::copy(std::begin(kSlices), std::end(kSlices), pic.slice.begin());
    coder c(pic);
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        // For (2, 2) this is index 10 in slice 2: left 9, top 6 and top-right 7 carry the same
        // number, while top-left 5 belongs to slice 1 and drops out.
        c.place(pic, k.x, k.y, pic.slice[k.y * 4 + k.x]);
        EXPECT_EQ(c.ctx.avail, k.expect);
    }
}

// Availability of the 4x4 (size 4) or 8x8 (size 8) intra block at (x, y) derived by sample
// coordinates: inside the macroblock a neighbour block exists when it comes earlier in
// decoding order; outside, when its macroblock exists; right of the macroblock never.
uint8_t block_availability_model(int x, int y, int size, uint8_t f) {
    // 8x8 blocks count in raster order, 4x4 blocks in the nested order of 8x8 blocks and then the
    // four inside each. The sample (12, 4) gives 0 + 4 + 2 + 1 = 7.
    const auto order = [size](int px, int py) {  // decoding index of the block holding (px, py)
        if (size == 8) return (py / 8) * 2 + px / 8;
        return (py / 8) * 8 + (px / 8) * 4 + ((py / 4) % 2) * 2 + (px / 4) % 2;
    };
    const int own = order(x, y);
    const auto avail = [&](int px, int py) {
        // The macroblock to the right comes later in decoding order. This test has to precede the
        // order comparison, which is only meaningful for samples inside the macroblock.
        if (px >= 16 && py >= 0) return false;
        if (py < 0)
            return px < 0     ? (f & kAvailTopLeft) != 0
                   : px >= 16 ? (f & kAvailTopRight) != 0
                              : (f & kAvailTop) != 0;
        if (px < 0) return (f & kAvailLeft) != 0;
        // Strictly earlier, so a block never counts as its own neighbour. For 4x4 block 3 at (4,
        // 4) the top-right sample (8, 3) lies in block 4, and 4 < 3 fails.
        return order(px, py) < own;
    };
    // Bit 0x01 is the block above, 0x02 left, 0x10 top-left and 0x20 top-right. With all four
    // macroblocks present, 4x4 block 3 gets 0x13: blocks 1, 2 and 0 precede it, block 4 does not.
    return (avail(x, y - 1) ? 0x01 : 0) | (avail(x - 1, y) ? 0x02 : 0) | (avail(x - 1, y - 1) ? 0x10 : 0) |
           (avail(x + size, y - 1) ? 0x20 : 0);
}

// Walks all 16 combinations of the four neighbour macroblocks by writing the intra availability
// byte directly, so slice numbers and picture edges play no part. The accessor's results for 4x4
// and 8x8 blocks are then compared with the coordinate model above.
TEST(mb_access, intra_block_availability_matches_coordinates_for_every_neighbour_set) {
    mb_picture pic(3, 3);
    coder c(pic);
    c.place(pic, 1, 1, 1);
    for (int f = 0; f < 16; ++f) {
        const uint8_t bits = (f & 1 ? kAvailTop : 0) | (f & 2 ? kAvailLeft : 0) |
                             (f & 4 ? kAvailTopLeft : 0) | (f & 8 ? kAvailTopRight : 0);
        SCOPED_TRACE(testing::Message() << "availability 0x" << std::hex << int(bits));
        c.ctx.intra_avail = bits;
        c.access->SetupBlockAvailability();
        c.access->SetupIntraAvailability();
        for (int k = 0; k < 16; ++k) {
            // Bits 0 and 2 of the block index give x, bits 1 and 3 give y: block 7 is at (12, 4).
            // This is the inverse of the model's order function.
            const int x = (k & 1) * 4 + (k & 4) * 2;
            const int y = (k & 2) * 2 + (k & 8);
            EXPECT_EQ(c.ctx.avail4x4[k], block_availability_model(x, y, 4, bits)) << "4x4 block " << k;
        }
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(c.ctx.avail8x8[k], block_availability_model((k & 1) * 8, (k >> 1) * 8, 8, bits))
                << "8x8 " << k;
    }
}

TEST(mb_access, constrained_intra_keeps_only_intra_neighbours) {
    struct flags_case {
        const char* name;
        uint8_t left, top, top_left, top_right;
        uint8_t constrained, force;
        uint8_t expect_avail;
        uint32_t expect_flag;
    };
    const uint8_t all = kAvailLeft | kAvailTop | kAvailTopLeft | kAvailTopRight;
    // kMbText and kMbIPcm count as intra here and kMbSkipCandidate does not. Left and top carry no
    // special weight for the flag: one intra neighbour at a diagonal is enough to set it.
    const flags_case kCases[] = {
        {"unconstrained copies the byte", kMbP16x16, kMbPSkip, kMbI4x4, kMbP8x8, 0, 0, all, 0},
        {"constrained: inter drops out", kMbP16x16, kMbI16x16, kMbPSkip, kMbIPcm, 1, 0,
         kAvailTop | kAvailTopRight, 1},
        {"constrained: diagonal intra only sets the flag", kMbP16x16, kMbPSkip, kMbText, kMbP8x8, 1, 0,
         kAvailTopLeft, 1},
        {"constrained: no intra neighbour", kMbP16x8, kMbP8x16, kMbPSkip, kMbSkipCandidate, 1, 0, 0, 0},
        {"forced without constrained: flag only", kMbI8x8, kMbP16x16, kMbP16x16, kMbP16x16, 0, 1, all, 1},
    };
    mb_picture pic(3, 2);
    std::fill(pic.slice.begin(), pic.slice.end(), 1);
    coder c(pic);
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        // The current macroblock is (1, 1) in a picture three wide, index 4, so its left, top,
        // top-left and top-right neighbours are 3, 1, 0 and 2.
        pic.type[3] = k.left;
        pic.type[1] = k.top;
        pic.type[0] = k.top_left;
        pic.type[2] = k.top_right;
        c.ctx.constrained_intra_pred_flag = k.constrained;
        // 7 is neither expected result, so a flag that was not written shows up as a failure. The
        // value is checked only when one of the two inputs is set.
        c.ctx.intra_neighbour = 7;
        c.place(pic, 1, 1, 1);
        // Each case rewrites the picture's types, so they have to be loaded again before the flags
        // are derived from them.
        c.access->LoadNeighbourMbTypes();
        c.access->UpdateIntraNeighbourFlags(k.force);
        EXPECT_EQ(c.ctx.intra_avail, k.expect_avail);
        if (k.constrained || k.force) {
            EXPECT_EQ(c.ctx.intra_neighbour, k.expect_flag);
        }
    }
}

TEST(mb_access, mode_cache_loads_edge_records_and_predicts_intra_8x8_modes) {
    mb_picture pic(2, 2);
    std::fill(pic.slice.begin(), pic.slice.end(), 1);
    // Top (0,0) Intra 4x4 with modes = block index % 9; left (0,1) Intra 8x8 with modes 3, 5, 7, 1.
    pic.type[0] = kMbI4x4;
    // Modulo 9 keeps the values inside the Intra 4x4 mode range of 0 to 8.
    for (int b = 0; b < 16; ++b)
        pic.modes[0][b] = static_cast<uint8_t>(b % 9);
    pic.type[2] = kMbI8x8;
    const uint8_t left8[4] = {3, 5, 7, 1};
    // An 8x8 mode is repeated over its four 4x4 blocks, which are consecutive in decoding order,
    // so b / 4 selects the 8x8 block.
    for (int b = 0; b < 16; ++b)
        pic.modes[2][b] = left8[b / 4];
    pic.finish_edge(0, false);
    pic.finish_edge(2, false);
    pic.slice[3] = 0;
    pic.type[1] = kMbP16x16;
    pic.finish_edge(1, true);  // an inter macroblock's record under constrained intra

    coder c(pic);
    c.place(pic, 0, 1, 1);  // below the Intra 4x4 macroblock: top only
    // Copies the plain availability, since UpdateIntraNeighbourFlags is not run in this test and
    // the setup calls work from intra_avail.
    c.ctx.intra_avail = c.ctx.avail;
    c.access->SetupBlockAvailability();
    const int8_t* m = c.cache.intra_mode;
    static constexpr int kBottomRow[4] = {10, 11, 14, 15};
    // The mode cache is 8 cells wide: minus 8 is the cell above, minus 1 the cell to the left. The
    // bottom row of macroblock 0 holds modes 1, 2, 5 and 6 (10, 11, 14 and 15 modulo 9).
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(m[krvIntraModeCell(x, 0) - 8], pic.modes[0][kBottomRow[x]]);
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(m[krvIntraModeCell(0, y) - 1], -1) << "no left neighbour";
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(pic.edge[2][i], 0xff) << "own record reads not available";

    // Setting up macroblock 2 replaced its own edge record with 0xff, as just checked. It has to
    // be written again before macroblock 3 reads it as its left neighbour.
    pic.finish_edge(2, false);
    c.place(pic, 1, 1, 1);  // left Intra 8x8, top inter (0xFF record)
    c.ctx.intra_avail = c.ctx.avail;
    c.access->SetupIntraAvailability();
    // The left neighbour's right column belongs to its 8x8 blocks 1 and 3, so rows 0 and 1 read
    // mode 5 and rows 2 and 3 read mode 1.
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(m[krvIntraModeCell(0, y) - 1], left8[(y / 2) * 2 + 1]);
    // One unavailable neighbour is enough to force mode 2: block 0 does have a left neighbour,
    // with mode 5, and that is ignored.
    for (int b = 0; b < 2; ++b)
        EXPECT_EQ(c.access->PredictIntraMode(b), 2) << "the top's record is 0xFF";

    // Without a top neighbour record of 0xFF, block 0 takes min(left block 5, top block 10).
    pic.type[1] = kMbI4x4;
    // Gives the top's bottom row other values than before: block 10 holds 50 % 9 = 5 and block 14
    // holds 70 % 9 = 7.
    for (int b = 0; b < 16; ++b)
        pic.modes[1][b] = static_cast<uint8_t>((b * 5) % 9);
    pic.finish_edge(1, false);
    // The cache still holds the border taken from the 0xff record, so it is loaded again from the
    // new one.
    c.access->SetupIntraAvailability();
    EXPECT_EQ(c.access->PredictIntraMode(0), std::min<int>(left8[1], pic.modes[1][10]));
    // Block 1 reads the current block 1 and the top's block 14; block 2 left's 13 and current 2;
    // block 3 the current blocks 6 and 9.
    const int8_t cur[4] = {4, 0, 6, 8};
    // Writes only the macroblock's own cells, a 2x2 group for each 8x8 block, and leaves the
    // loaded border alone. The predictions that follow are min(4, 7) = 4, min(1, 4) = 1 and min(0,
    // 6) = 0.
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 4; ++i)
            c.cache.intra_mode[krvIntraModeCell((b & 1) * 2 + (i & 1), (b >> 1) * 2 + i / 2)] = cur[b];
    EXPECT_EQ(c.access->PredictIntraMode(1), std::min<int>(cur[0], pic.modes[1][14]));
    EXPECT_EQ(c.access->PredictIntraMode(2), std::min<int>(left8[3], cur[0]));
    EXPECT_EQ(c.access->PredictIntraMode(3), std::min<int>(cur[1], cur[2]));
}

TEST(mb_access, neighbour_type_flags_and_text_pixels) {
    mb_picture pic(3, 2);
    std::fill(pic.slice.begin(), pic.slice.end(), 1);
    // In neighbour terms: top-left is a skip candidate, top is text, top-right is P_Skip and left
    // is text. P_Skip sets a bit in both masks, a skip candidate only in skip_like_mask.
    pic.type = {kMbSkipCandidate, kMbText, kMbPSkip, kMbText, 0, 0};
    coder c(pic);
    // The macroblock starts at row 20, column 20 of a 64-wide buffer, so the addresses one sample
    // to the left and one row above stay inside it.
    uint8_t plane[3][64 * 40] = {};
    for (int p = 0; p < 3; ++p)
        c.ctx.plane[p] = plane[p] + 64 * 20 + 20;
    c.ctx.stride = 64;
    c.place(pic, 1, 1, 1);
    c.access->LoadNeighbourMbTypes();
    c.access->SetupNeighbourTypeFlags();
    EXPECT_EQ(c.ctx.skip_mask, kAvailTopRight);
    EXPECT_EQ(c.ctx.skip_like_mask, kAvailTopRight | kAvailTopLeft);
    EXPECT_EQ(c.ctx.all_skipped, 0u);
    c.access->SetupIntraNeighbourPixels();
    // The context holds the luma stride only; the chroma planes step by half of it, hence 32
    // against 64 for the row above.
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(c.ctx.text_pixels_left[p], c.ctx.plane[p] - 1);
        EXPECT_EQ(c.ctx.text_pixels_top[p], c.ctx.plane[p] - (p ? 32 : 64));
    }
    // With four P_Skip neighbours the all-skipped flag goes up. None of them is text any more, so
    // the pixel pointers set a moment ago must return to null.
    pic.type = {kMbPSkip, kMbPSkip, kMbPSkip, kMbPSkip, 0, 0};
    c.place(pic, 1, 1, 1);
    c.access->LoadNeighbourMbTypes();
    c.access->SetupNeighbourTypeFlags();
    EXPECT_EQ(c.ctx.all_skipped, 1u);
    c.access->SetupIntraNeighbourPixels();
    EXPECT_EQ(c.ctx.text_pixels_left[0], nullptr);
    EXPECT_EQ(c.ctx.text_pixels_top[2], nullptr);
}

// ---- Motion: the coordinate model

struct nb_sample {
    // Kept apart from ref because the two lead to different rules: an intra neighbour is available
    // with reference -1, so it blocks the replacement of C by D, while a missing one triggers it.
    bool avail;
    int ref;  // −1 for unavailable or intra, as the standard's neighbour derivation gives
    uint32_t mv;
};

// The current macroblock's decoding state as the model sees it.
struct model_state {
    // Independent re-derivation of the predictions, used as the expected value. at() finds a
    // neighbour by sample position, predict() and p_skip() apply the rules to what it returns, and
    // decode() records each finished partition so later ones can see it. ref must be set by the
    // caller before the blocks it covers are read.
    const mb_picture* pic;
    int mx, my;
    bool decoded[16] = {};  // raster 4x4 blocks already decoded
    uint32_t mv[16] = {};
    int8_t ref[4] = {};

    bool mb_avail(int x, int y) const {
        // The bounds test comes first, because x = -1 would otherwise read the last macroblock of
        // the previous row, or in front of the array.
        if (x < 0 || y < 0 || x >= pic->w || y >= pic->h) return false;
        return pic->slice[y * pic->w + x] == pic->slice[my * pic->w + mx];
    }
    // Clause 6.4.12-style neighbour location: (xN, yN) relative to the macroblock's corner.
    nb_sample at(int xn, int yn) const {
        if (xn >= 16 && yn >= 0) return {false, -1, 0};
        // Wraps a coordinate into the neighbour's own 16 samples. -1 becomes 15, its last column
        // or row of blocks, and 16 becomes 0, the first column of the top-right macroblock.
        const int bx = ((xn % 16) + 16) % 16 / 4;
        const int by = ((yn % 16) + 16) % 16 / 4;
        if (xn >= 0 && xn < 16 && yn >= 0) {
            if (!decoded[by * 4 + bx]) return {false, -1, 0};
            return {true, ref[(by / 2) * 2 + bx / 2], mv[by * 4 + bx]};
        }
        const int nx = mx + (xn < 0 ? -1 : xn >= 16 ? 1 : 0);
        const int ny = my + (yn < 0 ? -1 : 0);
        if (!mb_avail(nx, ny)) return {false, -1, 0};
        const int n = ny * pic->w + nx;
        // Decided by type, not by the stored reference: anything above kMbPSkip gives reference -1
        // and a zero vector, whatever the arrays hold.
        if (pic->type[n] > kMbPSkip) return {true, -1, 0};
        return {true, pic->ref[n][(by / 2) * 2 + bx / 2], pic->mv[n][by * 4 + bx]};
    }
    // Clauses 8.4.1.3 and 8.4.1.3.1; shape 1 16x8, 2 8x16, else plain median.
    uint32_t predict(int x, int y, int w, int refidx, int shape = 0, int part = 0) const {
        // A is left of the partition, B above it, and C above and to the right, just past its
        // width. D, the top-left, is looked up only when C is missing.
        nb_sample a = at(x - 1, y), b = at(x, y - 1), c = at(x + w, y - 1);
        if (!c.avail) c = at(x - 1, y - 1);
        if (shape == 1 && part == 0 && b.ref == refidx) return b.mv;
        if (shape == 1 && part == 1 && a.ref == refidx) return a.mv;
        if (shape == 2 && part == 0 && a.ref == refidx) return a.mv;
        if (shape == 2 && part == 1 && c.ref == refidx) return c.mv;
        // When only A exists it stands in for all three. Then either all references match or none
        // does, and both ways the median of three equal vectors is A's.
        if (!b.avail && !c.avail && a.avail) b = c = a;
        const int matches = (a.ref == refidx) + (b.ref == refidx) + (c.ref == refidx);
        // A single neighbour with the wanted reference supplies its vector unchanged. With none,
        // two or three matches the median is taken.
        if (matches == 1) return a.ref == refidx ? a.mv : b.ref == refidx ? b.mv : c.mv;
        const auto med = [](int p, int q, int r) {
            return std::max(std::min(p, q), std::min(std::max(p, q), r));
        };
        // The median is taken for x and y separately, so the result can mix components of two
        // neighbours and equal none of the three vectors.
        return krvPackMv(med(krvMvX(a.mv), krvMvX(b.mv), krvMvX(c.mv)),
                         med(krvMvY(a.mv), krvMvY(b.mv), krvMvY(c.mv)));
    }
    // Clause 8.4.1.1.
    uint32_t p_skip() const {
        const nb_sample a = at(-1, 0), b = at(0, -1);
        if (!a.avail || !b.avail) return 0;
        // The reference has to be 0 as well: an intra neighbour also carries a zero vector, but
        // with reference -1 it does not force the result to zero.
        if ((a.ref == 0 && a.mv == 0) || (b.ref == 0 && b.mv == 0)) return 0;
        return predict(0, 0, 16, 0);
    }
    void decode(int x, int y, int w, int h, uint32_t v) {
        for (int by = y / 4; by < (y + h) / 4; ++by)
            for (int bx = x / 4; bx < (x + w) / 4; ++bx) {
                decoded[by * 4 + bx] = true;
                mv[by * 4 + bx] = v;
            }
    }
};

// Adds x and y separately, because adding the packed words could carry from one half into the
// other.
uint32_t add_mv(uint32_t a, uint32_t d) {
    return krvPackMv(krvMvX(a) + krvMvX(d), krvMvY(a) + krvMvY(d));
}

// Writes the decoded vector of a partition into the cache cells it covers.
void cache_partition(krvMbNeighbourCache& k, int x, int y, int w, int h, uint32_t v) {
    // The offset of 1 skips the neighbour row and column in front of the macroblock's own cells.
    for (int by = y / 4; by < (y + h) / 4; ++by)
        for (int bx = x / 4; bx < (x + w) / 4; ++bx)
            k.mv[by + 1][bx + 1] = v;
}

void randomise_neighbourhood(mb_picture& pic, std::mt19937& rng) {
    static constexpr uint8_t kTypes[] = {0, 1, 2, 3, 4, 5, 5, 8, 9, 10, 11, 12, 13};
    std::uniform_int_distribution<int> vec(-40, 40);
    for (int n = 0; n < pic.w * pic.h; ++n) {
        // About one macroblock in four goes to slice 2, so missing neighbours turn up in all
        // positions, not only at the picture's edges.
        pic.slice[n] = 1 + static_cast<int>(rng() % 4 == 0);
        pic.type[n] = kTypes[rng() % std::size(kTypes)];
        // Small references of 0 to 2 make matches and mismatches both frequent. A type above
        // kMbPSkip that is not intra also gets one, which the accessor must then ignore because of
        // the type.
        for (auto& r : pic.ref[n])
            r = krvIsIntraMb(pic.type[n]) ? -1 : static_cast<int8_t>(rng() % 3);
        // One vector in four is zero, so that the zero-vector rule of P_Skip is reached often; two
        // random components would seldom both be zero.
        for (auto& v : pic.mv[n])
            v = rng() % 4 == 0 ? 0 : krvPackMv(vec(rng), vec(rng));
    }
}

// Each round draws a new neighbourhood and runs every partition shape through the accessor and the
// model side by side. The fixed seed makes a failing round number repeatable.
TEST(mb_access, every_motion_prediction_equals_the_coordinate_model) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> vec(-16, 16);
    mb_picture pic(3, 3);
    coder c(pic);
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        randomise_neighbourhood(pic, rng);
        const int mx = static_cast<int>(rng() % 3), my = static_cast<int>(rng() % 3);
        const int own = pic.slice[my * 3 + mx];
        const auto reset = [&] {
            c.place(pic, mx, my, own);
            c.access->LoadNeighbourMotion();
            // Earlier partitions of the round leave references in the cache. The three cells per
            // row cover the two own 8x8 blocks and the column to their right, which must also read
            // as missing.
            std::memset(c.cache.ref[1] + 1, kRefMissing, 3);
            std::memset(c.cache.ref[2] + 1, kRefMissing, 3);
            return model_state{&pic, mx, my};
        };
        const auto rnd_ref = [&] { return static_cast<int8_t>(rng() % 3); };
        uint32_t got = 0;

        {  // 16x16
            model_state m = reset();
            const int8_t r = rnd_ref();
            c.set_current_refs(r, r, r, r);
            c.access->SelectPredictor(0);
            c.access->PredictPartition(0, 0, 0, 16, &got);
            EXPECT_EQ(got, m.predict(0, 0, 16, r)) << "16x16 ref " << int(r);
        }
        {  // P_Skip
            model_state m = reset();
            c.set_current_refs(0, 0, 0, 0);
            c.access->SelectPredictor(5);
            c.access->PredictPartition(0, 0, 0, 16, &got);
            EXPECT_EQ(got, m.p_skip()) << "P_Skip";
        }
        for (int shape = 1; shape <= 2; ++shape) {  // 16x8 and 8x16
            model_state m = reset();
            const int8_t r0 = rnd_ref(), r1 = rnd_ref();
            if (shape == 1)
                c.set_current_refs(r0, r0, r1, r1);
            else
                c.set_current_refs(r0, r1, r0, r1);
            // The model keeps references in raster order of 8x8 blocks: 16x8 repeats them along a
            // row, 8x16 down a column.
            m.ref[0] = r0;
            m.ref[1] = shape == 1 ? r0 : r1;
            m.ref[2] = shape == 1 ? r1 : r0;
            m.ref[3] = r1;
            c.access->SelectPredictor(shape);
            for (int part = 0; part < 2; ++part) {
                const int x = shape == 2 ? 8 * part : 0, y = shape == 1 ? 8 * part : 0;
                const int w = shape == 1 ? 16 : 8, h = shape == 1 ? 8 : 16;
                c.access->PredictPartition(part, x, y, w, &got);
                EXPECT_EQ(got, m.predict(x, y, w, part ? r1 : r0, shape, part))
                    << "shape " << shape << " part " << part;
                // A random difference moves the final vector away from its prediction. The second
                // partition then has to read the vector of the first, not its predictor, to agree
                // with the model.
                const uint32_t v = add_mv(got, krvPackMv(vec(rng), vec(rng)));
                m.decode(x, y, w, h, v);
                cache_partition(c.cache, x, y, w, h, v);
            }
        }
        {  // P_8x8 with random sub-partitions
            model_state m = reset();
            for (int b8 = 0; b8 < 4; ++b8) {
                const int8_t r = rnd_ref();
                const int sub = static_cast<int>(rng() % 4);
                const int x8 = (b8 & 1) * 8, y8 = (b8 >> 1) * 8;
                // References are set one 8x8 block at a time, so blocks not yet reached still read
                // as missing. Setting all four up front would make C available too early.
                c.cache.ref[b8 / 2 + 1][b8 % 2 + 1] = r;
                m.ref[b8] = r;
                c.access->SelectSubPartitionFill(sub);
                // Kind 0 is 8x8, 1 is 8x4, 2 is 4x8 and 3 is 4x4.
                const int sw = sub == 0 || sub == 1 ? 8 : 4, sh = sub == 0 || sub == 2 ? 8 : 4;
                for (int y = y8; y < y8 + 8; y += sh)
                    for (int x = x8; x < x8 + 8; x += sw) {
                        c.access->PredictSubMv(x, y, sw, r, &got);
                        EXPECT_EQ(got, m.predict(x, y, sw, r))
                            << "8x8 " << b8 << " sub " << sub << " at " << x << "," << y;
                        const uint32_t v = add_mv(got, krvPackMv(vec(rng), vec(rng)));
                        m.decode(x, y, sw, sh, v);
                        // Only the top-left cell is written here; FillMv spreads it over the rest
                        // of the sub-partition. The loop after the four blocks compares every cell
                        // with the model to prove the fill.
                        c.cache.mv[y / 4 + 1][x / 4 + 1] = v;
                        c.access->FillMv(x / 4, y / 4);
                    }
            }
            for (int b = 0; b < 16; ++b)
                EXPECT_EQ(c.cache.mv[b / 4 + 1][b % 4 + 1], m.mv[b]) << "filled block " << b;
        }
        // Stops at the first bad round, so that one defect does not print thousands of failures.
        if (::testing::Test::HasFailure()) break;
    }
}

// Hand-picked neighbourhoods for the rules that random cases reach rarely.
TEST(mb_access, neighbour_motion_worked_cases) {
    mb_picture pic(3, 2);
    coder c(pic);
    // Puts the coder at (1, 1) with all own references 0. Passing another slice for macroblock 2
    // takes away the top-right neighbour. A test that alters pic.ref afterwards must load the
    // motion again.
    const auto setup = [&](std::initializer_list<uint8_t> types, int32_t top_right_slice = 1) {
        std::fill(pic.slice.begin(), pic.slice.end(), 1);
        pic.slice[2] = top_right_slice;
        std::copy(types.begin(), types.end(), pic.type.begin());
        c.place(pic, 1, 1, 1);
        c.access->LoadNeighbourMotion();
        c.set_current_refs(0, 0, 0, 0);
    };
    // top-left, top, top-right, left, current, (unused)
    for (int n = 0; n < 6; ++n) {
        pic.ref[n] = {0, 0, 0, 0};
        // Each vector tells where it came from: y is minus the macroblock number plus one, x is
        // ten times that number plus the block. Block 12 of the top macroblock is (32, -2).
        for (int b = 0; b < 16; ++b)
            pic.mv[n][b] = krvPackMv(10 * (n + 1) + b, -(n + 1));
    }
    uint32_t got = 0;

    setup({kMbP16x16, kMbI16x16, kMbPSkip, kMbP16x16, 0, 0});
    EXPECT_EQ(c.cache.ref[0][1], kRefIntra);
    EXPECT_EQ(c.cache.mv[0][2], 0u) << "intra neighbour: vector 0";
    setup({kMbP16x16, kMbSkipCandidate, kMbP16x16, kMbP16x16, 0, 0});
    EXPECT_EQ(c.cache.ref[0][2], kRefIntra) << "code 13 counts as above 5";

    // B and C missing (top row): A's vector whatever the reference.
    pic.slice = {1, 1, 1, 1, 1, 1};
    c.place(pic, 1, 0, 1);
    c.access->LoadNeighbourMotion();
    c.set_current_refs(2, 2, 2, 2);
    c.access->PredictMotionVector(0, 0, 16, 2, &got);
    EXPECT_EQ(got, pic.mv[0][3]);
    EXPECT_EQ(c.cache.ref[0][0], kRefMissing);

    // Exactly one neighbour with the reference: its vector.
    setup({kMbP16x16, kMbP16x16, kMbP16x16, kMbP16x16, 0, 0});
    pic.ref[1] = {1, 1, 1, 1};
    // setup() already copied the old references into the cache, so the change has to be loaded
    // again before it counts.
    c.access->LoadNeighbourMotion();
    c.set_current_refs(1, 1, 1, 1);
    c.access->PredictMotionVector(0, 0, 16, 1, &got);
    EXPECT_EQ(got, pic.mv[1][12]);
    pic.ref[1] = {0, 0, 0, 0};

    // C missing (other slice) → D; C intra (−1, present) stays C.
    setup({kMbP16x16, kMbP16x16, kMbP16x16, kMbP16x16, 0, 0}, 2);
    // Only the top-left macroblock has reference 3, so once D stands in for the missing C it is
    // the single match and gives (25, -1).
    pic.ref[0] = {3, 3, 3, 3};
    c.access->LoadNeighbourMotion();
    c.set_current_refs(3, 3, 3, 3);
    c.access->PredictMotionVector(0, 0, 16, 3, &got);
    EXPECT_EQ(got, pic.mv[0][15]) << "D takes C's place";
    setup({kMbP16x16, kMbP16x16, kMbI4x4, kMbP16x16, 0, 0});
    c.access->LoadNeighbourMotion();
    c.set_current_refs(3, 3, 3, 3);
    // D again has reference 3, yet an intra C is present and keeps its place. No reference
    // matches, and the median of (43, -4), (32, -2) and zero is (32, -2).
    c.access->PredictMotionVector(0, 0, 16, 3, &got);
    EXPECT_EQ(got, c.access->MedianMv(pic.mv[3][3], pic.mv[1][12], 0)) << "intra C is not replaced";
    pic.ref[0] = {0, 0, 0, 0};

    // 16x8: upper takes B, lower takes A (the left neighbour's third row) when equal.
    setup({kMbP16x16, kMbP16x16, kMbP16x16, kMbP16x16, 0, 0});
    c.access->SelectPredictor(1);
    c.access->PredictPartition(0, 0, 0, 16, &got);
    EXPECT_EQ(got, pic.mv[1][12]);
    c.access->PredictPartition(1, 0, 8, 16, &got);
    EXPECT_EQ(got, pic.mv[3][11]);
    // 8x16: left takes A, right takes C, or D (the top's vector 13) when C is missing.
    c.access->SelectPredictor(2);
    c.access->PredictPartition(0, 0, 0, 8, &got);
    EXPECT_EQ(got, pic.mv[3][3]);
    c.access->PredictPartition(1, 8, 0, 8, &got);
    EXPECT_EQ(got, pic.mv[2][12]);
    setup({kMbP16x16, kMbP16x16, kMbP16x16, kMbP16x16, 0, 0}, 2);
    c.access->SelectPredictor(2);
    c.access->PredictPartition(1, 8, 0, 8, &got);
    EXPECT_EQ(got, pic.mv[1][13]);

    // P_8x8: blocks 1–3 at −2, so the lower 8x4 of block 0 and its lower-right 4x4 use D.
    setup({kMbP16x16, kMbP16x16, kMbP16x16, kMbP16x16, 0, 0});
    c.set_current_refs(0, kRefMissing, kRefMissing, kRefMissing);
    const uint32_t upper = krvPackMv(100, 100);
    c.cache.mv[1][1] = c.cache.mv[1][2] = upper;
    // A is the left's block 7 at (47, -4), B the upper half at (100, 100), and D the left's block
    // 3 at (43, -4). The median is (47, -4).
    c.access->PredictSubMv(0, 4, 8, 0, &got);
    EXPECT_EQ(got, c.access->MedianMv(pic.mv[3][7], upper, pic.mv[3][3]))
        << "C replaced by D (the left's vector 3)";
    // mv_c() reports the vector used as C after the replacement, not the missing one.
    EXPECT_EQ(c.access->mv_c(), pic.mv[3][3]);
}

TEST(mb_access, p_skip_vector_and_its_cached_predictor) {
    mb_picture pic(2, 2);
    coder c(pic);
    for (int n = 0; n < 4; ++n) {
        pic.ref[n] = {0, 0, 0, 0};
        for (int b = 0; b < 16; ++b)
            pic.mv[n][b] = krvPackMv(5 + n, 7 + b);
    }
    std::fill(pic.slice.begin(), pic.slice.end(), 1);
    // The selection stays in force across place() and LoadNeighbourMotion(), so it serves every
    // call up to the switch to predictor 1.
    c.access->SelectPredictor(5);
    // Starts non-zero, so that an expected zero proves the output was written.
    uint32_t got = 1;

    pic.slice[1] = 2;  // top missing, left moving
    c.place(pic, 1, 1, 1);
    c.access->LoadNeighbourMotion();
    c.access->PredictPartition(0, 0, 0, 16, &got);
    EXPECT_EQ(got, 0u) << "top missing";
    pic.slice[1] = 1;

    pic.mv[2][3] = 0;  // left with reference 0 and a zero vector
    c.place(pic, 1, 1, 1);
    c.access->LoadNeighbourMotion();
    c.access->PredictPartition(0, 0, 0, 16, &got);
    EXPECT_EQ(got, 0u) << "left zero with reference 0";
    pic.mv[2][3] = krvPackMv(5, 3);
    pic.ref[2] = {1, 1, 1, 1};  // a zero vector with reference 1 does not count
    pic.mv[2][3] = 0;

    c.access->LoadNeighbourMotion();
    c.set_current_refs(0, 0, 0, 0);
    c.access->PredictPartition(0, 0, 0, 16, &got);
    // The picture is two wide, so C is missing and D takes its place. B and D both have reference
    // 0, and the median of (0, 0), (6, 19) and (5, 22) is (5, 19).
    const uint32_t median = c.access->MedianMv(0, pic.mv[1][12], pic.mv[0][15]);
    EXPECT_EQ(got, median);

    // Reused by the 16x8 upper partition with reference 0: a changed cache does not matter
    // until the next LoadNeighbourMotion.
    c.cache.mv[0][1] = krvPackMv(-99, -99);
    c.cache.ref[0][1] = 1;
    c.access->SelectPredictor(1);
    c.access->PredictPartition(0, 0, 0, 16, &got);
    EXPECT_EQ(got, median);
    c.access->LoadNeighbourMotion();
    c.set_current_refs(0, 0, 0, 0);
    // Loading restored the top cell from the picture and dropped the stored predictor, so the same
    // change is made again. Now it takes effect: left and top have reference 1, and D alone
    // matches with (5, 22).
    c.cache.mv[0][1] = krvPackMv(-99, -99);
    c.cache.ref[0][1] = 1;
    c.access->PredictPartition(0, 0, 0, 16, &got);
    EXPECT_EQ(got, pic.mv[0][15]) << "computed afresh: the top-left is the one with reference 0";
}

// A source vector at block 5 in the middle of the grid has to reach exactly the blocks listed, so
// a copy too far in any direction shows. Kind 7 behaves like 3 and copies nothing.
TEST(mb_access, sub_partition_fills_copy_vectors_and_differences) {
    mb_picture pic(1, 1);
    coder c(pic);
    c.place(pic, 0, 0, 1);
    const uint32_t v = krvPackMv(-3, 9);
    struct fill_case {
        int sub;
        std::vector<int> covered;  // raster 4x4 blocks of the 8x8 at (1, 1) in 4x4 units
    };
    const fill_case kCases[] = {{0, {5, 6, 9, 10}}, {1, {5, 6}}, {2, {5, 9}}, {3, {5}}, {7, {5}}};
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.sub);
        std::memset(c.cache.mv, 0, sizeof(c.cache.mv));
        pic.mvd[0].fill(0);
        // The same block in two layouts: the cache has a border, so block 5 is [2][2], while the
        // differences are stored in the picture itself, without one.
        c.cache.mv[2][2] = v;
        pic.mvd[0][5] = v;
        c.access->SelectSubPartitionFill(k.sub);
        c.access->FillMv(1, 1);
        c.access->FillMvd(1, 1);
        for (int b = 0; b < 16; ++b) {
            const bool in = std::find(k.covered.begin(), k.covered.end(), b) != k.covered.end();
            EXPECT_EQ(c.cache.mv[b / 4 + 1][b % 4 + 1], in ? v : 0u) << b;
            EXPECT_EQ(pic.mvd[0][b], in ? v : 0u) << b;
        }
    }
}

// ---- Encoder-side helpers

TEST(mb_access, encoder_helpers_worked_values) {
    mb_picture pic(3, 2);
    std::fill(pic.slice.begin(), pic.slice.end(), 1);
    std::fill(pic.type.begin(), pic.type.end(), kMbP16x16);
    coder c(pic);
    // Neighbours of (1,1): top-left 0, top 1, top-right 2, left 3.
    pic.value = {400, 100, 300, 200, 0, 0};
    for (int n = 0; n < 6; ++n)
        pic.ref[n] = {1, 1, 1, 1};
    // The left has reference 0 and the other three keep 1. Asking for 0 thus finds a single match,
    // worth 181 after scaling, and asking for 2 finds none.
    pic.ref[3] = {0, 0, 0, 0};
    c.place(pic, 1, 1, 1);
    c.access->LoadNeighbourMotion();
    // Only the left has reference 0: its value, scaled by 58/64 with rounding down.
    EXPECT_EQ(c.access->SelectMvPredictorNeighbour(0), (200u * 58 + 32) / 64);
    // Nobody has reference 2: the median 200 of 200, 100, 300.
    EXPECT_EQ(c.access->SelectMvPredictorNeighbour(2), (200u * 58 + 32) / 64);
    // The left has reference 0 while 1 is asked for, yet it is used because it is the only
    // neighbour there is.
    pic.slice[0] = pic.slice[1] = pic.slice[2] = 2;  // only the left exists
    c.place(pic, 1, 1, 1);
    c.access->LoadNeighbourMotion();
    EXPECT_EQ(c.access->SelectMvPredictorNeighbour(1), (200u * 58 + 32) / 64);
    pic.slice[3] = 2;
    c.place(pic, 1, 1, 1);
    c.access->LoadNeighbourMotion();
    EXPECT_EQ(c.access->SelectMvPredictorNeighbour(1), 0u) << "no neighbour";
    std::fill(pic.slice.begin(), pic.slice.end(), 1);

    // GetNeighbourCodedFlags: the skipped top neighbour, QP difference d.
    const uint8_t qps[6] = {30, 24, 30, 30, 0, 0};
    const uint32_t costs[6] = {0, 1000, 0, 0, 0, 0};
    c.ctx.mb_qp = qps;
    c.ctx.neighbour_costs = costs;
    pic.type = {kMbP16x16, kMbPSkip, kMbP16x16, kMbP16x16, 0, 0};
    // Makes the skipped top macroblock the only one with reference 2, the reference asked for
    // below.
    pic.ref[1] = {2, 2, 2, 2};
    for (int d : {6, 0, -6, 7, -1}) {
        SCOPED_TRACE(d);
        // d is the distance from the top neighbour's QP of 24.
        c.ctx.qp = static_cast<int8_t>(24 + d);
        c.place(pic, 1, 1, 1);
        c.access->LoadNeighbourMotion();
        c.access->SetupNeighbourTypeFlags();
        // The result is a cost, not a set of flags: it doubles for every 6 QP steps, through a
        // factor in 1/1024 units rounded down. From 1000, d = 6 gives 2000, -6 gives 500, 7 gives
        // 2244 and -1 gives 890.
        const uint32_t factor = static_cast<uint32_t>(std::floor(1024 * std::pow(2.0, d / 6.0)));
        EXPECT_EQ(c.access->GetNeighbourCodedFlags(2), 1000u * factor / 1024);
    }

    // PredictPSkipMv: L = max of the left's 3 and 11, T of the top's 12 and 14, C the top-right's 12.
    pic.ref = {{{0, 0, 0, 0}}, {{0, 0, 0, 0}}, {{0, 0, 0, 0}}, {{0, 0, 0, 0}}, {}, {}};
    pic.type = {kMbP16x16, kMbP16x16, kMbP16x16, kMbP16x16, 0, 0};
    pic.mv[3][3] = krvPackMv(-8, 2);
    pic.mv[3][11] = krvPackMv(3, -5);
    pic.mv[1][12] = krvPackMv(1, 1);
    pic.mv[1][14] = krvPackMv(-2, 6);
    pic.mv[2][12] = krvPackMv(-20, 4);
    c.place(pic, 1, 1, 1);
    c.access->LoadNeighbourMotion();
    uint32_t got = 0;
    // No neighbour has reference 1, so the largest magnitude of each component is taken and its
    // sign is lost: -20 becomes 20. A single match, as in the next case, returns its vector with
    // the sign kept.
    c.access->PredictPSkipMv(1, &got);
    EXPECT_EQ(got, krvPackMv(20, 6)) << "largest magnitudes of L(3, 2), T(1, 6), C(-20, 4)";
    pic.ref[2] = {1, 1, 1, 1};
    c.access->LoadNeighbourMotion();
    c.access->PredictPSkipMv(1, &got);
    EXPECT_EQ(got, krvPackMv(-20, 4)) << "the single C with reference 1";

    // GetNeighbourMvCandidate: left, top, top-right block 0; 0 when all are zero.
    for (int n = 0; n < 4; ++n)
        pic.mv[n][0] = 0;
    // Reads the picture's vectors directly, not the cache: the changes made around these calls
    // count without another LoadNeighbourMotion.
    c.access->GetNeighbourMvCandidate(&got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(c.access->examined_mask(), kAvailLeft | kAvailTop | kAvailTopRight);
    pic.mv[2][0] = krvPackMv(4, 4);
    pic.mv[1][0] = krvPackMv(0, -1);
    // Top and top-right are both non-zero now; top is examined first and wins.
    c.access->GetNeighbourMvCandidate(&got);
    EXPECT_EQ(got, krvPackMv(0, -1));
}

TEST(mb_access, medians) {
    EXPECT_EQ(krvCMbAccess::Median(int16_t{-5}, int16_t{7}, int16_t{3}), 3);
    // The full 16-bit range, where comparing by a 16-bit difference would overflow.
    EXPECT_EQ(krvCMbAccess::Median(int16_t{-32768}, int16_t{32767}, int16_t{-1}), -1);
    // Values above the signed 32-bit range. Compared as signed numbers they would turn negative
    // and the median would come out as 4000000000.
    EXPECT_EQ(krvCMbAccess::Median(4000000000u, 1u, 3000000000u), 3000000000u);
    EXPECT_EQ(krvCMbAccess::MedianMv(krvPackMv(-1, 9), krvPackMv(5, -9), krvPackMv(2, 0)), krvPackMv(2, 0));
}

// Slices decoded in parallel: one thread writes its slice's numbers while another thread's
// availability reads them. The reads cannot change the answer (only equal numbers count);
// under ThreadSanitizer this stays quiet because both sides are atomic.
TEST(mb_access_threads, slice_numbers_are_read_while_another_slice_writes_them) {
    constexpr int kW = 8;
    mb_picture pic(kW, 3);
    std::fill(pic.slice.begin() + 2 * kW, pic.slice.end(), 2);  // the reader's slice, row 2
    std::atomic<bool> writing{true};
    std::thread writer([&] {  // slice 1 decodes row 1 over and over
        // Row 1 alternates between 0 and 1 and never holds 2, the reader's slice number, so
        // whatever value is read the answer for the row above stays the same.
        for (int round = 0; round < 2000; ++round)
            for (int x = 0; x < kW; ++x)
                krvStoreSliceNum(&pic.slice[kW + x], round % 2);
        writing = false;
    });
    coder c(pic);
    int rounds = 0;
    // Runs at least 100 rounds even if the writer finishes before the reader gets going.
    while (writing || rounds < 100) {
        for (int x = 0; x < kW; ++x) {
            c.place(pic, x, 2, 2);
            // Only the left neighbour in row 2 shares the slice, and the first column has none.
            // EXPECT rather than ASSERT keeps the function from returning before the join;
            // destroying a joinable thread would end the program.
            EXPECT_EQ(c.ctx.avail, x > 0 ? kAvailLeft : 0) << x;
        }
        ++rounds;
    }
    writer.join();
}

}  // namespace
