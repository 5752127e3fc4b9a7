// The per-macroblock record shared by the decoders, the transcoder and the encoder: fifteen
// arrays covering the picture (one element per macroblock, raster order), a cursor of
// pointers to the current macroblock's elements, the per-thread working record of the
// current macroblock and the neighbour cache that the predictions read.
//
// Neighbours are reached through the cursor by negative index: left is element − 1, top
// element − width, top-left − width − 1, top-right − width + 1. Only macroblocks with the
// same slice number are neighbours, so slices decoded in parallel may write each other's
// slice numbers while they are read: those accesses go through krvLoadSliceNum and
// krvStoreSliceNum (relaxed atomics; an unequal number is unequal whichever value is seen).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ns_avc {

struct krvPredWeightTable;

// Macroblock type codes as the record stores them.
inline constexpr uint8_t kMbP16x16 = 0;  // also the screen-content intra-copy macroblock
inline constexpr uint8_t kMbP16x8 = 1;
inline constexpr uint8_t kMbP8x16 = 2;
inline constexpr uint8_t kMbP8x8 = 3;
inline constexpr uint8_t kMbP8x8Ref0 = 4;
inline constexpr uint8_t kMbPSkip = 5;
inline constexpr uint8_t kMbI4x4 = 8;
inline constexpr uint8_t kMbI16x16 = 9;
inline constexpr uint8_t kMbIPcm = 10;
inline constexpr uint8_t kMbI8x8 = 11;
inline constexpr uint8_t kMbText = 12;
inline constexpr uint8_t kMbSkipCandidate = 13;  // the encoder's skip candidate; counts as skipped
inline constexpr uint8_t kMbUnavailable = 14;    // neighbour-cache value of a missing neighbour

// Intra codes are 8 to 12 (I_NxN, I_16x16, I_PCM, text).
constexpr bool krvIsIntraMb(uint32_t code) {
    return static_cast<uint8_t>(code - 8) <= 4;
}

// Packed motion vector: horizontal in the low 16 bits, vertical in the high 16, both signed.
constexpr uint32_t krvPackMv(int x, int y) {
    return static_cast<uint16_t>(x) | static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16;
}
constexpr int16_t krvMvX(uint32_t mv) {
    return static_cast<int16_t>(mv & 0xffff);
}
constexpr int16_t krvMvY(uint32_t mv) {
    return static_cast<int16_t>(mv >> 16);
}

// Element sizes of the fifteen arrays, in their order.
inline constexpr size_t kMbInfoElementSize[15] = {4, 1, 16, 8, 1, 1, 64, 4, 24, 4, 4, 4, 64, 1, 1};

struct krvMbInfoArrays {
    int32_t* slice_num;          // 0: slice tag, 0 while the macroblock is not decoded
    uint8_t* mb_type;            // 1: type code
    uint8_t (*intra_modes)[16];  // 2: 4x4 modes in block order; 2 for non-NxN types
    uint8_t (*intra_edge)[8];    // 3: bottom row (blocks 10, 11, 14, 15), right column (5, 7, 13), 0
    uint8_t* qp;                 // 4: luma QP
    uint8_t* qp_chroma;          // 5: chroma QP
    uint32_t (*mv)[16];          // 6: packed vectors, raster order of 4x4 blocks
    int8_t (*ref)[4];            // 7: reference index per 8x8 block; −1 for intra
    uint8_t (*total_coeff)[24];  // 8: 16 luma raster, 4 Cb, 4 Cr; 16 for I_PCM
    uint32_t* neighbour_value;   // 9: the encoder's per-macroblock value
    uint32_t* cbp;               // 10: coded_block_pattern; 63 for I_PCM
    uint32_t* cbf;               // 11: CABAC coded-block flags; bit 31 transform_size_8x8_flag
    uint32_t (*mvd)[16];         // 12: CABAC vector differences, packed like 6
    uint8_t* chroma_pred_mode;   // 13
    uint8_t* i16_mode;           // 14
    // The picture-buffer slot of each 8x8 block's reference (layout of 7), −1 for intra:
    // the loop filter compares pictures, since one picture may stand at two list indices.
    int8_t (*ref_pic)[4];
};

struct krvMbInfoCursor {
    int32_t* slice_num;
    uint8_t* mb_type;
    uint8_t (*intra_modes)[16];
    uint8_t (*intra_edge)[8];
    uint8_t* qp;
    uint8_t* qp_chroma;
    uint32_t (*mv)[16];
    int8_t (*ref)[4];
    uint8_t (*total_coeff)[24];
    uint32_t* neighbour_value;
    uint32_t* cbp;
    uint32_t* cbf;
    uint32_t (*mvd)[16];
    uint8_t* chroma_pred_mode;
    uint8_t* i16_mode;
    int8_t (*ref_pic)[4];

    // Every pointer at macroblock n of its array; an absent array stays null.
    void SetPosition(const krvMbInfoArrays& arrays, int32_t n);
    void Advance();
};

inline int32_t krvLoadSliceNum(const int32_t* slot) {
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(slot)).load(std::memory_order_relaxed);
}
inline void krvStoreSliceNum(int32_t* slot, int32_t value) {
    std::atomic_ref<int32_t>(*slot).store(value, std::memory_order_relaxed);
}

// Availability bits (the availability bytes of the context and of the intra blocks).
inline constexpr uint8_t kAvailTop = 0x01;
inline constexpr uint8_t kAvailLeft = 0x02;
inline constexpr uint8_t kAvailTopLeft = 0x10;
inline constexpr uint8_t kAvailTopRight = 0x20;

// Non-zero-count cache cells of the luma 4x4 blocks (block order) and of Cb and Cr.
inline constexpr uint8_t kNnzLumaCell[16] = {12, 13, 20, 21, 14, 15, 22, 23, 28, 29, 36, 37, 30, 31, 38, 39};
inline constexpr uint8_t kNnzCbCell[4] = {9, 10, 17, 18};
inline constexpr uint8_t kNnzCrCell[4] = {33, 34, 41, 42};
inline constexpr uint8_t kNnzMissing = 64;

// The per-thread working record of the current macroblock. The slice data fills the
// slice-level fields; the parsers and krvCMbAccess the rest.
struct krvMbContext {
    uint8_t nnz[48];  // non-zero-count cache, 8 columns; above = −8, left = −1
    uint16_t width;   // luma samples
    uint16_t height;
    uint16_t width_mbs;
    uint8_t constrained_intra_pred_flag;
    uint8_t transform_8x8_mode_flag;
    int8_t chroma_qp_index_offset;
    int32_t slice_num;  // slice tag of the current slice, never 0
    uint8_t num_ref_idx_l0_active;
    int32_t mb_index;
    uint16_t mb_x;
    uint16_t mb_y;
    int8_t qp;
    uint8_t prev_qp_delta_nonzero;  // CABAC: the previous macroblock had mb_qp_delta != 0
    uint8_t ref_state[16];          // per reference index; 2 = usable
    int8_t ref_pic_id[16];          // per reference index: the picture it names (the record's ref_pic)
    uint8_t* plane[3];              // Y, Cb, Cr of the current macroblock in the target picture
    int32_t stride;                 // luma; chroma is half
    uint8_t mb_type;                // as read
    uint8_t sub_mb_type[4];
    int32_t skip_run;  // −1: the next run is still to be read
    uint8_t avail;
    uint8_t intra_avail;
    uint8_t avail8x8[4];
    uint8_t avail4x4[16];
    uint8_t skip_mask;       // neighbours (availability bits) that are P_Skip
    uint8_t skip_like_mask;  // neighbours that are P_Skip or skip candidates
    uint32_t all_skipped;    // left, top and top-right are all P_Skip
    uint32_t intra_neighbour;
    uint8_t i16_mode;
    uint8_t chroma_pred_mode;
    uint8_t cbp;
    uint8_t cbp_luma;
    uint8_t cbp_chroma;
    uint8_t transform_8x8;
    uint32_t* column_coeff;  // this column's entry of the decoder's per-column buffer
    // The list-0 references' Y, Cb and Cr at the current macroblock's position, and the
    // slice's explicit prediction weights (null when the slice has none).
    uint8_t* ref_plane[16][3];
    const krvPredWeightTable* weights;

    // Slice-owned per-macroblock arrays and pointers.
    const uint8_t* mb_qp;                // per-macroblock QP, read by the encoder-side predictors
    const uint32_t* neighbour_costs;     // per-macroblock values scaled by GetNeighbourCodedFlags
    const uint8_t* text_pixels_left[3];  // text neighbours' samples (null when not text)
    const uint8_t* text_pixels_top[3];

    // Screen content: this macroblock's entry in the target's static map, each reference's
    // entry at the same macroblock and its screen flag, and the current macroblock's
    // text-residual and intra-copy flags.
    uint32_t* static_entry;
    const uint32_t* ref_static_entry[16];
    uint8_t ref_screen_flag[16];
    int32_t text_residual;
    int32_t intra_copy;
};

// Cell of the intra-mode cache for 4x4 block (x, y), 0..3 each: the row above is row 0,
// so above is −8 and left is −1 (the left column sits in the previous row's last byte).
constexpr int krvIntraModeCell(int x, int y) {
    return 8 * (y + 1) + x;
}

struct krvMbNeighbourCache {
    // Row 0: top-left's vector 15, top's 12..15, top-right's 12. Rows 1..4: left's right
    // column in column 0, the current macroblock in columns 1..4 (4x4 block (x, y) at
    // row y + 1, column x + 1).
    uint32_t mv[5][8];
    // Row 0: top-left, top's two lower 8x8, top-right. Rows 1..2: left's right 8x8 in
    // column 0, the current 8x8 cells in columns 1..2; column 3 stays −2.
    int8_t ref[3][4];
    uint8_t type[4];  // left, top, top-left, top-right; 14 when missing
    int8_t intra_mode[40];
};

inline constexpr int8_t kRefMissing = -2;
inline constexpr int8_t kRefIntra = -1;
inline constexpr int kNeighbourLeft = 0;
inline constexpr int kNeighbourTop = 1;
inline constexpr int kNeighbourTopLeft = 2;
inline constexpr int kNeighbourTopRight = 3;

}  // namespace ns_avc
