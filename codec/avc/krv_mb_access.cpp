/*
 * Gathers what a macroblock may use from its left, top, top-left and top-right neighbours, and
 * predicts motion vectors, intra modes and encoder costs from it. For a new macroblock the order
 * matters: availability comes first from slice numbers, then neighbour types and motion are loaded
 * into the shared cache, then the intra and skip masks are derived from those types. The
 * predictors read that cache, whose cells for the current macroblock have to be filled partition
 * by partition, since later partitions are predicted from earlier ones. The median for reference 0
 * is remembered until the next motion load.
 */
#include "codec/avc/krv_mb_access.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ns_avc {

// Points the cursor at macroblock n of each per-macroblock array. An array that is absent stays
// null instead of becoming a small bogus offset, so a null test on a cursor field still works
// after positioning.
void krvMbInfoCursor::SetPosition(const krvMbInfoArrays& a, int32_t n) {
    const auto at = [n](auto* base) { return base ? base + n : nullptr; };
    slice_num = at(a.slice_num);
    mb_type = at(a.mb_type);
    intra_modes = at(a.intra_modes);
    intra_edge = at(a.intra_edge);
    qp = at(a.qp);
    qp_chroma = at(a.qp_chroma);
    mv = at(a.mv);
    ref = at(a.ref);
    total_coeff = at(a.total_coeff);
    neighbour_value = at(a.neighbour_value);
    cbp = at(a.cbp);
    cbf = at(a.cbf);
    mvd = at(a.mvd);
    chroma_pred_mode = at(a.chroma_pred_mode);
    i16_mode = at(a.i16_mode);
    ref_pic = at(a.ref_pic);
}

// Moves to the next macroblock in raster order, which gives the same result as SetPosition with n
// + 1. Null fields are left null.
void krvMbInfoCursor::Advance() {
    const auto next = [](auto*& p) {
        if (p) ++p;
    };
    next(slice_num);
    next(mb_type);
    next(intra_modes);
    next(intra_edge);
    next(qp);
    next(qp_chroma);
    next(mv);
    next(ref);
    next(total_coeff);
    next(neighbour_value);
    next(cbp);
    next(cbf);
    next(mvd);
    next(chroma_pred_mode);
    next(i16_mode);
    next(ref_pic);
}

namespace {

// floor(1024 · 2^(d/6)) for d = −51..51: scales a neighbour's value to the current QP.
struct qp_scale_table {
    // Indexed by d + 51, so entry 51 is 1024 (a factor of one), d = 6 gives 2048 and d = −6 gives
    // 512. Users shift the product right by 10 to remove the scale.
    uint32_t factor[103];
    qp_scale_table() {
        for (int d = -51; d <= 51; ++d)
            factor[d + 51] = static_cast<uint32_t>(std::floor(1024.0 * std::exp2(d / 6.0)));
    }
};
const qp_scale_table& qp_scale() {
    // Built on first use; C++ makes the initialisation of a local static thread-safe, so encoder
    // threads can share the table.
    static const qp_scale_table table;
    return table;
}

// Takes the largest magnitude separately for x and y, so the result can mix components of
// different vectors and loses their signs: (−3, 1), (2, −5) and (0, 0) give (3, 5). Widening to
// int before abs keeps −32768 from overflowing.
uint32_t mv_abs_max(uint32_t a, uint32_t b, uint32_t c) {
    const auto mag = [](int16_t v) { return std::abs(static_cast<int>(v)); };
    const int x = std::max({mag(krvMvX(a)), mag(krvMvX(b)), mag(krvMvX(c))});
    const int y = std::max({mag(krvMvY(a)), mag(krvMvY(b)), mag(krvMvY(c))});
    return krvPackMv(x, y);
}

// Larger signed component for x and for y independently; (−4, 2) and (1, −6) give (1, 2).
uint32_t mv_signed_max(uint32_t a, uint32_t b) {
    return krvPackMv(std::max(krvMvX(a), krvMvX(b)), std::max(krvMvY(a), krvMvY(b)));
}

}  // namespace

std::unique_ptr<krvCMbAccess> krvCMbAccess::Create(krvMbContext* context, krvMbNeighbourCache* cache,
                                                   krvMbInfoCursor** cursor, uint32_t* result) {
    // The constructor is private; `access` owns the object, then the caller.
    std::unique_ptr<krvCMbAccess> access(new krvCMbAccess(context, cache, cursor));
    if (result) *result = 0;
    return access;
}

// Keeps the address of the caller's cursor pointer, not the cursor itself, so a caller that
// advances or replaces the cursor needs no further call here. Context, cache and cursor must stay
// valid as long as the methods are used.
krvCMbAccess::krvCMbAccess(krvMbContext* context, krvMbNeighbourCache* cache, krvMbInfoCursor** cursor)
    : context_(context), cache_(cache), cursor_(cursor) {}

// A neighbour counts as available if it lies inside the picture and carries the current slice
// number. The type and motion loaders trust this mask before indexing neighbour records, so it has
// to be refreshed for each macroblock before they run.
int krvCMbAccess::UpdateNeighbourAvailability() {
    const krvMbContext& c = *context_;
    const int32_t* slice = (*cursor_)->slice_num;
    const int w = c.width_mbs;
    const int32_t own = c.slice_num;
    uint8_t avail = 0;
    // The column test must come first: in column 0, slice − 1 is the last macroblock of the row
    // above, which may well belong to the same slice.
    if (c.mb_x > 0 && krvLoadSliceNum(slice - 1) == own) avail |= kAvailLeft;
    if (c.mb_y > 0) {
        if (krvLoadSliceNum(slice - w) == own) avail |= kAvailTop;
        if (c.mb_x > 0 && krvLoadSliceNum(slice - w - 1) == own) avail |= kAvailTopLeft;
        // In the last column, slice − w + 1 would be the first macroblock of the current row,
        // often in the same slice, hence the bound on mb_x + 1.
        if (c.mb_x + 1 < w && krvLoadSliceNum(slice - w + 1) == own) avail |= kAvailTopRight;
    }
    context_->avail = avail;
    return 0;
}

// Needs the neighbour types already loaded in the cache. Without constrained intra prediction the
// mask is simply the slice availability, and unless forced the method returns with intra_neighbour
// unchanged.
int krvCMbAccess::UpdateIntraNeighbourFlags(int force) {
    krvMbContext& c = *context_;
    c.intra_avail = c.avail;
    if (!c.constrained_intra_pred_flag && !force) return 0;
    const uint8_t* t = cache_->type;
    const bool left = krvIsIntraMb(t[kNeighbourLeft]);
    const bool top = krvIsIntraMb(t[kNeighbourTop]);
    const bool top_left = krvIsIntraMb(t[kNeighbourTopLeft]);
    const bool top_right = krvIsIntraMb(t[kNeighbourTopRight]);
    c.intra_neighbour = (left || top) ? 1 : (top_left || top_right);
    // Under constrained intra prediction, samples of inter neighbours may not be used, so their
    // bits drop out even when they are in the same slice. With `force` alone the mask keeps the
    // plain availability.
    if (c.constrained_intra_pred_flag) {
        c.intra_avail = (top ? kAvailTop : 0) | (left ? kAvailLeft : 0) | (top_left ? kAvailTopLeft : 0) |
                        (top_right ? kAvailTopRight : 0);
    }
    return 0;
}

namespace {

// Left column from the left neighbour's right-column entries (blocks 5, 7, 13, 15), the
// row above from the top neighbour's bottom row; −1 where the neighbour is missing. The
// current macroblock's edge record reads "not available" until its modes are written.
void load_intra_mode_cache(krvMbNeighbourCache& cache, const krvMbInfoCursor& cursor, uint8_t f,
                           int width_mbs) {
    // The edge record holds the bottom row in entries 0 to 3 and the rest of the right column in 4
    // to 6. The bottom-right block belongs to both, so the fourth left entry is 3.
    static constexpr int kLeftEntries[4] = {4, 5, 6, 3};
    const bool left = f & kAvailLeft;
    const bool top = f & kAvailTop;
    for (int y = 0; y < 4; ++y)
        cache.intra_mode[krvIntraModeCell(0, y) - 1] =
            left ? static_cast<int8_t>(cursor.intra_edge[-1][kLeftEntries[y]]) : -1;
    for (int x = 0; x < 4; ++x)
        cache.intra_mode[krvIntraModeCell(x, 0) - 8] =
            top ? static_cast<int8_t>(cursor.intra_edge[-width_mbs][x]) : -1;
    // A byte of 0xff reads back as −1 through the int8_t cast above, the same value as a missing
    // neighbour. An inter macroblock that writes no modes therefore leaves the right state for its
    // successors.
    std::memset(cursor.intra_edge[0], 0xff, 8);
}

}  // namespace

// Builds the neighbour masks of the four 8x8 blocks, with bits 0x01 top, 0x02 left, 0x10 top-left
// and 0x20 top-right. Neighbours inside the macroblock count as present once they precede the
// block in coding order. With only the top macroblock available the masks are 0x21, 0x13, 0x21 and
// 0x13.
int krvCMbAccess::SetupIntraAvailability() {
    krvMbContext& c = *context_;
    const uint8_t f = c.intra_avail;
    const bool top = f & kAvailTop;
    // Block 0 has its top-right samples in the top macroblock too, so that one neighbour sets both
    // bits (0x21).
    c.avail8x8[0] = (f & 0x12) | (top ? 0x21 : 0);
    c.avail8x8[1] = (f & 0x20) | (top ? 0x11 : 0) | 0x02;
    c.avail8x8[2] = (f & kAvailLeft) ? 0x33 : 0x21;
    // The top-right of block 3 lies in the macroblock to the right, which is not coded yet, so bit
    // 0x20 stays clear whatever the neighbours are.
    c.avail8x8[3] = 0x13;
    // The 8x8 mode prediction reads the same cache as the 4x4 one.
    load_intra_mode_cache(*cache_, **cursor_, f, c.width_mbs);
    return 0;
}

// The same masks for the sixteen 4x4 blocks, indexed in coding order and not in raster order: 0,
// 1, 4, 5 form the top row and 0, 2, 8, 10 the left column.
int krvCMbAccess::SetupBlockAvailability() {
    krvMbContext& c = *context_;
    const uint8_t f = c.intra_avail;
    const bool t = f & kAvailTop;
    const bool l = f & kAvailLeft;
    const bool d = f & kAvailTopLeft;
    const bool tr = f & kAvailTopRight;
    uint8_t* b = c.avail4x4;
    b[0] = (t ? 0x21 : 0) | (l ? 0x02 : 0) | (d ? 0x10 : 0);
    b[1] = b[4] = t ? 0x33 : 0x02;
    b[2] = b[8] = b[10] = l ? 0x33 : 0x21;
    // Block 5 is the top-right corner, the one block whose top-right samples come from the
    // top-right macroblock.
    b[5] = 0x02 | (t ? 0x11 : 0) | (tr ? 0x20 : 0);
    // These blocks have no usable top-right: for 3 and 11 it is a later block (4 and 12), for 7,
    // 13 and 15 it lies in the macroblock to the right.
    b[3] = b[7] = b[11] = b[13] = b[15] = 0x13;
    b[6] = b[9] = b[12] = b[14] = 0x33;
    load_intra_mode_cache(*cache_, **cursor_, f, c.width_mbs);
    return 0;
}

// Turns the cached types into masks, so LoadNeighbourMbTypes has to run first.
// GetNeighbourCodedFlags later relies on skip_mask to decide which neighbour costs to read.
int krvCMbAccess::SetupNeighbourTypeFlags() {
    // Entry n is the bit for cache type n, so this order must match the kNeighbour indices.
    static constexpr uint8_t kBit[4] = {kAvailLeft, kAvailTop, kAvailTopLeft, kAvailTopRight};
    krvMbContext& c = *context_;
    uint8_t skip = 0;
    uint8_t skip_like = 0;
    for (int n = 0; n < 4; ++n) {
        const uint8_t type = cache_->type[n];
        if (type == kMbPSkip) skip |= kBit[n];
        if (type == kMbPSkip || type == kMbSkipCandidate) skip_like |= kBit[n];
    }
    c.skip_mask = skip;
    c.skip_like_mask = skip_like;
    // The top-left neighbour is not required, and a missing neighbour among the other three makes
    // this false.
    c.all_skipped =
        (skip & (kAvailLeft | kAvailTop | kAvailTopRight)) == (kAvailLeft | kAvailTop | kAvailTopRight);
    return 0;
}

// Leaves a null pointer for a side whose neighbour is not kMbText, so users must test before
// reading. The left pointer is the column just before the block, the top one the row above; chroma
// uses half the luma stride.
int krvCMbAccess::SetupIntraNeighbourPixels() {
    krvMbContext& c = *context_;
    const bool left = cache_->type[kNeighbourLeft] == kMbText;
    const bool top = cache_->type[kNeighbourTop] == kMbText;
    for (int p = 0; p < 3; ++p) {
        const int stride = p == 0 ? c.stride : c.stride / 2;
        c.text_pixels_left[p] = left ? c.plane[p] - 1 : nullptr;
        c.text_pixels_top[p] = top ? c.plane[p] - stride : nullptr;
    }
    return 0;
}

// Testing the availability bit before indexing keeps macroblocks at the picture border from
// reading outside mb_type.
int krvCMbAccess::LoadNeighbourMbTypes() {
    const krvMbInfoCursor& cur = **cursor_;
    const uint8_t avail = context_->avail;
    const int w = context_->width_mbs;
    uint8_t* t = cache_->type;
    t[kNeighbourLeft] = (avail & kAvailLeft) ? cur.mb_type[-1] : kMbUnavailable;
    t[kNeighbourTop] = (avail & kAvailTop) ? cur.mb_type[-w] : kMbUnavailable;
    t[kNeighbourTopLeft] = (avail & kAvailTopLeft) ? cur.mb_type[-w - 1] : kMbUnavailable;
    t[kNeighbourTopRight] = (avail & kAvailTopRight) ? cur.mb_type[-w + 1] : kMbUnavailable;
    return 0;
}

// Fills the border of the cache: row 0 from the three macroblocks above, column 0 from the left
// one. Vectors use 4x4 cells, with the current macroblock at rows 1 to 4 and columns 1 to 4;
// references use 8x8 cells at rows and columns 1 and 2.
int krvCMbAccess::LoadNeighbourMotion() {
    // The remembered median belongs to the previous macroblock's neighbours and would be returned
    // wrongly if it survived.
    cached_valid_ = 0;
    LoadNeighbourMbTypes();
    const krvMbInfoCursor& cur = **cursor_;
    const int w = context_->width_mbs;
    krvMbNeighbourCache& k = *cache_;
    const uint8_t* t = k.type;

    // A missing neighbour gives −2, an intra one (any code above 5) −1, both with vector 0.
    const auto state = [](uint8_t type) -> int8_t {
        return type == kMbUnavailable ? kRefMissing : kRefIntra;
    };

    // Codes up to kMbPSkip are inter types with stored motion. The nearest corner of the top-left
    // macroblock is its last 4x4 block, 15, inside 8x8 block 3.
    if (t[kNeighbourTopLeft] <= kMbPSkip) {
        k.mv[0][0] = cur.mv[-w - 1][15];
        k.ref[0][0] = cur.ref[-w - 1][3];
    } else {
        k.mv[0][0] = 0;
        k.ref[0][0] = state(t[kNeighbourTopLeft]);
    }
    if (t[kNeighbourTop] <= kMbPSkip) {
        std::memcpy(&k.mv[0][1], &cur.mv[-w][12], 4 * sizeof(uint32_t));
        k.ref[0][1] = cur.ref[-w][2];
        k.ref[0][2] = cur.ref[-w][3];
    } else {
        std::memset(&k.mv[0][1], 0, 4 * sizeof(uint32_t));
        k.ref[0][1] = k.ref[0][2] = state(t[kNeighbourTop]);
    }
    if (t[kNeighbourTopRight] <= kMbPSkip) {
        k.mv[0][5] = cur.mv[-w + 1][12];
        k.ref[0][3] = cur.ref[-w + 1][2];
    } else {
        k.mv[0][5] = 0;
        k.ref[0][3] = state(t[kNeighbourTopRight]);
    }
    if (t[kNeighbourLeft] <= kMbPSkip) {
        // Raster blocks 3, 7, 11 and 15 are the right column of the left macroblock; its 8x8
        // blocks 1 and 3 supply the two references.
        for (int r = 0; r < 4; ++r)
            k.mv[r + 1][0] = cur.mv[-1][4 * r + 3];
        k.ref[1][0] = cur.ref[-1][1];
        k.ref[2][0] = cur.ref[-1][3];
    } else {
        for (int r = 0; r < 4; ++r)
            k.mv[r + 1][0] = 0;
        k.ref[1][0] = k.ref[2][0] = state(t[kNeighbourLeft]);
    }
    return 0;
}

// The median rule of the standard over cells chosen by the caller: reference cells at 8x8
// granularity, vector cells at 4x4 granularity around 4x4 block (x, y). C falls back to D
// when its reference cell says "missing".
int krvCMbAccess::PredictFromCells(int a_row, int a_col, int b_row, int b_col, int c_row, int c_col,
                                   int d_row, int d_col, int x, int y, int width, int reference,
                                   uint32_t* out) {
    const krvMbNeighbourCache& k = *cache_;
    // The offset of 1 skips the border row. A 16-wide block at (0, 0) thus takes C from mv[0][5],
    // the top-right macroblock's cell.
    const int vr = y / 4 + 1;  // vector-cache row of the block
    const int vc = x / 4 + 1;
    ref_a_ = k.ref[a_row][a_col];
    ref_b_ = k.ref[b_row][b_col];
    ref_c_ = k.ref[c_row][c_col];
    mv_a_ = k.mv[vr][vc - 1];
    mv_b_ = k.mv[vr - 1][vc];
    mv_c_ = k.mv[vr - 1][vc + width / 4];
    // LoadNeighbourMotion writes column 3 of the reference cells only in row 0. Below it, and for
    // blocks not yet coded, the fallback to D depends on the cells holding kRefMissing.
    if (ref_c_ == kRefMissing) {
        ref_c_ = k.ref[d_row][d_col];
        mv_c_ = k.mv[vr - 1][vc - 1];
    }
    avail_mask_ = (ref_a_ != kRefMissing ? 0x02 : 0) | (ref_b_ != kRefMissing ? 0x01 : 0) |
                  (ref_c_ != kRefMissing ? 0x20 : 0);

    // With B and C both missing, A is used even if its reference differs. If A is missing as well
    // its vector is 0, so the prediction is 0.
    if (ref_b_ == kRefMissing && ref_c_ == kRefMissing) {
        *out = mv_a_;
        return 0;
    }
    // Exactly one neighbour with the same reference wins outright. With none, two or three matches
    // the median is taken, where intra and missing neighbours take part as zero vectors.
    const int matches = (ref_a_ == reference) + (ref_b_ == reference) + (ref_c_ == reference);
    if (matches == 1) {
        *out = ref_a_ == reference ? mv_a_ : ref_b_ == reference ? mv_b_ : mv_c_;
        return 0;
    }
    *out = MedianMv(mv_a_, mv_b_, mv_c_);
    return 0;
}

// For partitions aligned to 8 samples. The lower 16x8 part at (0, 8) reads references A [2][0], B
// [1][1], C [1][3] and D [1][0], so the upper part must already be in the cache.
int krvCMbAccess::PredictMotionVector(int x, int y, int width, int reference, uint32_t* out) {
    const int r = y / 8 + 1;
    const int c = x / 8 + 1;
    return PredictFromCells(r, c - 1, r - 1, c, r - 1, c + width / 8, r - 1, c - 1, x, y, width, reference,
                            out);
}

// For blocks smaller than 8x8, whose neighbours may share their own 8x8 reference cell. The 4x4
// block at (4, 4) takes A, B and D from cell [1][1] and C from [1][2].
int krvCMbAccess::PredictSubMv(int x, int y, int width, int reference, uint32_t* out) {
    const int r = y / 8 + 1;
    const int top_row = (y & 4) ? r : r - 1;  // the lower half's top is inside its own 8x8 block
    // Cell of sample column x − 1, written without a negative operand: x = 0 gives the border
    // column 0, 4 and 8 give 1, 12 gives 2.
    const int a_col = (x + 7) / 8;
    // B, C and D lie one 4x4 row above the block; their 8x8 cells follow from sample columns.
    const int b_col = x / 8 + 1;
    const int c_col = (x + width) / 8 + 1;
    const int d_col = (x + 7) / 8;  // the 8x8 cell of sample column x − 1
    return PredictFromCells(r, a_col, top_row, b_col, top_row, c_col, top_row, d_col, x, y, width, reference,
                            out);
}

int krvCMbAccess::SelectPredictor(int kind) {
    switch (kind) {
        case 0:
            predict_ = &krvCMbAccess::PredictMv16x16;
            break;
        case 1:
            predict_ = &krvCMbAccess::PredictMv16x8;
            break;
        case 2:
            predict_ = &krvCMbAccess::PredictMv8x16;
            break;
        case 5:
            predict_ = &krvCMbAccess::GetCachedMvPredictor16x16;
            break;
        // An unknown kind keeps the previously selected predictor, unlike SelectSubPartitionFill,
        // which clears its pointers.
        default:
            break;
    }
    return 0;
}

// Chooses the pair of functions that spread one vector and its difference over a sub-partition.
// Both pointers are null for 4x4 and for unknown types, so they must be tested before a call.
int krvCMbAccess::SelectSubPartitionFill(int sub_type) {
    switch (sub_type) {
        case 0:
            fill_mv_ = &krvCMbAccess::FillMv8x8;
            fill_mvd_ = &krvCMbAccess::FillMvd8x8;
            break;
        case 1:
            fill_mv_ = &krvCMbAccess::FillMv8x4;
            fill_mvd_ = &krvCMbAccess::FillMvd8x4;
            break;
        case 2:
            fill_mv_ = &krvCMbAccess::FillMv4x8;
            fill_mvd_ = &krvCMbAccess::FillMvd4x8;
            break;
        case 3:
            fill_mv_ = fill_mvd_ = nullptr;
            break;  // a 4x4 covers only itself
        default:
            fill_mv_ = fill_mvd_ = nullptr;
            break;
    }
    return 0;
}

// bx and by count 4x4 blocks. The top-left cell has to be written first; it is copied over the
// block so that later predictions find the vector in whichever cell they touch.
void krvCMbAccess::FillMv8x8(int bx, int by) {
    uint32_t(*m)[8] = cache_->mv;
    const uint32_t v = m[by + 1][bx + 1];
    m[by + 1][bx + 2] = m[by + 2][bx + 1] = m[by + 2][bx + 2] = v;
}
void krvCMbAccess::FillMv8x4(int bx, int by) {
    cache_->mv[by + 1][bx + 2] = cache_->mv[by + 1][bx + 1];
}
void krvCMbAccess::FillMv4x8(int bx, int by) {
    cache_->mv[by + 2][bx + 1] = cache_->mv[by + 1][bx + 1];
}
// Differences live in the macroblock record as a 4x4 raster without a border, so there is no
// offset of 1 here and the next row is 4 entries on.
void krvCMbAccess::FillMvd8x8(int bx, int by) {
    uint32_t* d = (*cursor_)->mvd[0];
    const uint32_t v = d[4 * by + bx];
    d[4 * by + bx + 1] = d[4 * by + bx + 4] = d[4 * by + bx + 5] = v;
}
void krvCMbAccess::FillMvd8x4(int bx, int by) {
    uint32_t* d = (*cursor_)->mvd[0];
    d[4 * by + bx + 1] = d[4 * by + bx];
}
void krvCMbAccess::FillMvd4x8(int bx, int by) {
    uint32_t* d = (*cursor_)->mvd[0];
    d[4 * by + bx + 4] = d[4 * by + bx];
}

// The 16x16 neighbours all lie outside the macroblock, so their median stays the same while its
// modes are tried, and one result for reference 0 can be reused. On a reuse, ref_a_, mv_a_,
// avail_mask_ and their siblings keep the values of the last full prediction.
int krvCMbAccess::PredictMedianCached(int reference, uint32_t* out) {
    if (reference == 0 && cached_valid_) {
        *out = cached_mv_;
        return 0;
    }
    PredictMotionVector(0, 0, 16, reference, out);
    if (reference == 0) {
        cached_mv_ = *out;
        cached_valid_ = 1;
    }
    return 0;
}

int krvCMbAccess::PredictMv16x16(int, int, int, int, uint32_t* out) {
    return PredictMedianCached(CurrentReference(0, 0), out);
}

// The upper part prefers B and the lower part prefers A, when the reference matches; otherwise the
// median rule applies. The lower part's median reads the upper part's cells, so those must be
// filled beforehand.
int krvCMbAccess::PredictMv16x8(int part, int x, int y, int width, uint32_t* out) {
    const krvMbNeighbourCache& k = *cache_;
    if (part == 0) {
        const int reference = CurrentReference(0, 0);
        if (k.ref[0][1] == reference) {
            *out = k.mv[0][1];
            return 0;
        }
        return PredictMedianCached(reference, out);  // same neighbours as 16x16
    }
    const int reference = CurrentReference(0, 8);
    if (k.ref[2][0] == reference) {
        *out = k.mv[3][0];
        return 0;
    }
    return PredictMotionVector(0, 8, 16, reference, out);
}

// The left part prefers A and the right part prefers C. The right part's median uses the left part
// as its A, so that must be in the cache first.
int krvCMbAccess::PredictMv8x16(int part, int x, int y, int width, uint32_t* out) {
    const krvMbNeighbourCache& k = *cache_;
    if (part == 0) {
        const int reference = CurrentReference(0, 0);
        if (k.ref[1][0] == reference) {
            *out = k.mv[1][0];
            return 0;
        }
        return PredictMotionVector(0, 0, 8, reference, out);
    }
    const int reference = CurrentReference(8, 0);
    const bool c_exists = k.ref[0][3] != kRefMissing;
    // When the top-right macroblock is missing, D of the right half is the sample at (7, −1),
    // which lies in the top macroblock: reference cell [0][1] and vector cell [0][2].
    const int8_t ref_c = c_exists ? k.ref[0][3] : k.ref[0][1];
    if (ref_c == reference) {
        *out = c_exists ? k.mv[0][5] : k.mv[0][2];
        return 0;
    }
    return PredictMotionVector(8, 0, 8, reference, out);
}

// The P_Skip vector rule: 0 if the left or top macroblock is missing, or if either has reference 0
// with a zero vector; otherwise the 16x16 median for reference 0.
int krvCMbAccess::GetCachedMvPredictor16x16(int, int, int, int, uint32_t* out) {
    const uint8_t avail = context_->avail;
    const krvMbNeighbourCache& k = *cache_;
    if ((avail & (kAvailTop | kAvailLeft)) != (kAvailTop | kAvailLeft) ||
        (k.ref[1][0] == 0 && k.mv[1][0] == 0) || (k.ref[0][1] == 0 && k.mv[0][1] == 0)) {
        *out = 0;
        return 0;
    }
    return PredictMedianCached(0, out);
}

// Returns the first non-zero vector among left, top and top-right, reading the first 4x4 block of
// each neighbour's record and not the cache. If left is zero and top is not, examined_mask_ holds
// left and top, and top-right is not looked at. The result is 0 if none is found.
int krvCMbAccess::GetNeighbourMvCandidate(uint32_t* out) {
    const krvMbInfoCursor& cur = **cursor_;
    const uint8_t avail = context_->avail;
    const int w = context_->width_mbs;
    const struct {
        uint8_t bit;
        int offset;
    } order[3] = {{kAvailLeft, -1}, {kAvailTop, -w}, {kAvailTopRight, -w + 1}};
    examined_mask_ = 0;
    for (const auto& n : order) {
        if (!(avail & n.bit)) continue;
        examined_mask_ |= n.bit;
        const uint32_t v = cur.mv[n.offset][0];
        if (v != 0) {
            *out = v;
            return 0;
        }
    }
    *out = 0;
    return 0;
}

// Block 3 maps to 4x4 position (2, 2). A negative mode on either side means a missing neighbour
// and gives 2, the DC mode; otherwise the smaller mode number is predicted.
int krvCMbAccess::PredictIntraMode(int block8x8) {
    const int x = (block8x8 & 1) * 2;
    const int y = (block8x8 >> 1) * 2;
    const int cell = krvIntraModeCell(x, y);
    const int left = cache_->intra_mode[cell - 1];
    const int top = cache_->intra_mode[cell - 8];
    if (left < 0 || top < 0) return 2;
    return std::min(left, top);
}

// Applies the motion-vector selection rule to the scalar neighbour_value and returns that value,
// not an index. Top-left stands in when top-right is unavailable.
uint32_t krvCMbAccess::SelectMvPredictorNeighbour(int reference) {
    const krvMbInfoCursor& cur = **cursor_;
    const krvMbNeighbourCache& k = *cache_;
    const uint8_t avail = context_->avail;
    const int w = context_->width_mbs;
    const bool has_c = avail & kAvailTopRight;
    const bool a_ok = avail & kAvailLeft;
    const bool b_ok = avail & kAvailTop;
    const bool c_ok = has_c || (avail & kAvailTopLeft);
    const int8_t ref_a = k.ref[1][0];
    const int8_t ref_b = k.ref[0][1];
    const int8_t ref_c = has_c ? k.ref[0][3] : k.ref[0][0];
    // Unavailable and intra neighbours count 0.
    const uint32_t va = a_ok && ref_a >= 0 ? cur.neighbour_value[-1] : 0;
    const uint32_t vb = b_ok && ref_b >= 0 ? cur.neighbour_value[-w] : 0;
    const uint32_t vc = c_ok && ref_c >= 0 ? cur.neighbour_value[has_c ? -w + 1 : -w - 1] : 0;

    uint32_t v;
    const int matches = (ref_a == reference) + (ref_b == reference) + (ref_c == reference);
    if (matches == 1)
        v = ref_a == reference ? va : ref_b == reference ? vb : vc;
    else if (a_ok && !b_ok && !c_ok)
        v = va;
    else if (!a_ok && !b_ok && !c_ok)
        v = 0;
    else
        v = Median(va, vb, vc);
    // Scales by 58/64 with rounding, so 100 becomes 91. The 64-bit product cannot overflow for a
    // 32-bit value.
    return static_cast<uint32_t>((static_cast<uint64_t>(v) * 58 + 32) / 64);
}

// Returns a predicted cost, not flags: the costs of skipped neighbours, adjusted to the current
// QP, are combined by the motion-vector selection rule.
uint32_t krvCMbAccess::GetNeighbourCodedFlags(int reference) {
    const krvMbContext& c = *context_;
    const krvMbNeighbourCache& k = *cache_;
    const int w = c.width_mbs;
    const int index = c.mb_index;
    const bool c_missing = k.ref[0][3] == kRefMissing;
    const uint8_t c_bit = c_missing ? kAvailTopLeft : kAvailTopRight;
    const int c_index = c_missing ? index - w - 1 : index - w + 1;
    const auto scaled = [&](uint8_t bit, int n) -> uint32_t {
        // Neighbours that are not P_Skip count 0. The same test keeps missing neighbours, whose
        // index may lie outside the arrays, from being read.
        if (!(c.skip_mask & bit)) return 0;
        const int d = std::clamp(int(c.qp) - int(c.mb_qp[n]), -51, 51);
        // A cost of 100 at QP 24 becomes 200 at QP 30, as six QP steps double it.
        return static_cast<uint32_t>((uint64_t{c.neighbour_costs[n]} * qp_scale().factor[d + 51]) >> 10);
    };
    const uint32_t left = scaled(kAvailLeft, index - 1);
    const uint32_t top = scaled(kAvailTop, index - w);
    const uint32_t third = scaled(c_bit, c_index);
    const int8_t ref_a = k.ref[1][0];
    const int8_t ref_b = k.ref[0][1];
    const int8_t ref_c = c_missing ? k.ref[0][0] : k.ref[0][3];
    // If left is the only neighbour with a reference, its cost is taken even when that reference
    // is not the requested one.
    if (ref_a >= 0 && ref_b < 0 && ref_c < 0) return left;
    const int matches = (ref_a == reference) + (ref_b == reference) + (ref_c == reference);
    if (matches == 1) return ref_a == reference ? left : ref_b == reference ? top : third;
    return Median(left, top, third);
}

// Unlike the median predictors, this combines neighbours by maxima. Left and top are each reduced
// to the larger signed components of two border cells, one per 8x8 half, and the three results are
// kept in skip_l_, skip_t_ and skip_c_.
int krvCMbAccess::PredictPSkipMv(int reference, uint32_t* out) {
    const krvMbNeighbourCache& k = *cache_;
    const uint8_t avail = context_->avail;
    const bool has_c = avail & kAvailTopRight;
    skip_l_ = mv_signed_max(k.mv[1][0], k.mv[3][0]);
    skip_t_ = mv_signed_max(k.mv[0][1], k.mv[0][3]);
    skip_c_ = has_c ? k.mv[0][5] : k.mv[0][0];
    const int8_t ref_c = has_c ? k.ref[0][3] : k.ref[0][0];
    const int matches = (k.ref[1][0] == reference) + (k.ref[0][1] == reference) + (ref_c == reference);
    const bool a_ok = avail & kAvailLeft;
    const bool b_ok = avail & kAvailTop;
    const bool c_ok = has_c || (avail & kAvailTopLeft);
    // A single matching reference, or left as the sole available neighbour, passes a signed vector
    // through; the general case yields magnitudes only.
    if (matches == 1)
        *out = k.ref[1][0] == reference ? skip_l_ : k.ref[0][1] == reference ? skip_t_ : skip_c_;
    else if (!a_ok && !b_ok && !c_ok)
        *out = 0;
    else if (a_ok && !b_ok && !c_ok)
        *out = skip_l_;
    else
        *out = mv_abs_max(skip_l_, skip_t_, skip_c_);
    return 0;
}

// Clamps c between the smaller and larger of a and b: for 5, −2 and 3 it gives max(−2, min(5, 3))
// = 3.
int16_t krvCMbAccess::Median(int16_t a, int16_t b, int16_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

uint32_t krvCMbAccess::Median(uint32_t a, uint32_t b, uint32_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The median is taken per component, so the result need not equal any of the three vectors.
uint32_t krvCMbAccess::MedianMv(uint32_t a, uint32_t b, uint32_t c) {
    return krvPackMv(Median(krvMvX(a), krvMvX(b), krvMvX(c)), Median(krvMvY(a), krvMvY(b), krvMvY(c)));
}

}  // namespace ns_avc
