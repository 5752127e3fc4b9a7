// The numberings and per-macroblock records the encoder's macroblock stages share: the
// partition tables of the P macroblock types, the intra candidate lists by neighbour
// availability, and the deferred arrays of wavefront coding with their cursor. The type
// codes, the per-picture information arrays and their cursor are the decoder's
// (krv_mb_info.h): the encoder writes the same record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/avc/krv_mb_info.h"
#include "codec/avc/krv_trc_vid_helper.h"

namespace ns_avc {

using krvEncMbInfo = krvMbInfoArrays;
using krvEncMbInfoCursor = krvMbInfoCursor;

// ---- partitions of types 0..4 (P 16x16, 16x8, 8x16, 8x8, 8x8 with all references 0)

inline constexpr uint8_t kEncPartitionCount[6] = {1, 2, 2, 4, 4, 1};  // P_Skip: one
// The 8x8 block of each partition, for its ref_idx.
inline constexpr uint8_t kEncPartitionRefBlock[5][4] = {{0}, {0, 2}, {0, 1}, {0, 1, 2, 3}, {0, 1, 2, 3}};
// The first 4x4 block (raster order in the macroblock) of each partition, for its mvd.
inline constexpr uint8_t kEncPartitionMvdBlock[5][4] = {{0}, {0, 8}, {0, 2}, {0, 2, 8, 10}, {0, 2, 8, 10}};
// Sub-macroblock partitions by sub_mb_type (8x8, 8x4, 4x8, 4x4) and their 4x4 offsets from
// the 8x8 block's first 4x4 block.
inline constexpr uint8_t kEncSubPartitionCount[4] = {1, 2, 2, 4};
inline constexpr uint8_t kEncSubPartitionOffset[4][4] = {{0}, {0, 4}, {0, 1}, {0, 1, 4, 5}};

// ---- intra modes the mode decision tries
//
// Internal 4x4 and 8x8 modes 0-8 are the standard's; 9, 10 and 11 are DC from the left
// column only, the top row only and neither (128), written as mode 2. Internal 16x16 modes
// 4, 5, 6 and chroma modes 4, 5, 6 are the same three DC forms (written as 2 and as 0).
inline constexpr uint8_t kIntraDcLeft4x4 = 9, kIntraDcTop4x4 = 10, kIntraDc128_4x4 = 11;
inline constexpr uint8_t kIntraDcLeft16x16 = 4, kIntraDcTop16x16 = 5, kIntraDc128_16x16 = 6;

struct krv_intra_candidates {
    uint8_t count;
    uint8_t modes[9];
};

// Which candidate row a macroblock or block uses: none, top only, left only, top and left,
// and top, left and top-left.
enum class krv_intra_neighbours : uint8_t { none, top, left, top_left, all };
// The 4x4 and 8x8 rows need the top-left neighbour for `all`; 16x16 and chroma take `all`
// only when the plane mode has all three neighbours.
krv_intra_neighbours krvIntraNeighbours(uint8_t avail);

inline constexpr krv_intra_candidates kIntraNxNCandidates[5] = {
    {1, {11}}, {4, {10, 0, 3, 7}}, {3, {9, 1, 8}}, {6, {2, 1, 0, 8, 3, 7}}, {9, {2, 1, 0, 8, 3, 7, 4, 5, 6}}};
inline constexpr krv_intra_candidates kIntra16x16Candidates[5] = {
    {1, {6}}, {2, {5, 0}}, {2, {4, 1}}, {3, {0, 1, 2}}, {4, {0, 1, 2, 3}}};
inline constexpr krv_intra_candidates kIntraChromaCandidates[5] = {
    {1, {6}}, {2, {5, 2}}, {2, {4, 1}}, {3, {2, 1, 0}}, {4, {2, 1, 0, 3}}};

// ---- the work record of one slice worker

// The non-zero-count cache: 6 rows of 8 bytes. Luma 4x4 block (x, y) at row 1 + y, byte
// 4 + x, so the macroblock's luma rows are the words at bytes 12, 20, 28 and 36; the top
// neighbour's bottom row in row 0, the left neighbour's right column in byte 3. Cb block
// (x, y) at row 1 + y, byte 1 + x, Cr at row 4 + y (left neighbours in byte 0, the top ones in
// rows 0 and 3). 64 marks a neighbour that is not available.
inline constexpr uint8_t kNzUnavailable = 64;
constexpr int krvNzLuma(int x, int y) {
    return 8 * (1 + y) + 4 + x;  // x = −1 is the left neighbour, y = −1 the top one
}
constexpr int krvNzChroma(int plane, int x, int y) {
    return 8 * (1 + 3 * plane + y) + 1 + x;
}
inline constexpr int kNzBottomLumaRow = krvNzLuma(0, 3);  // the word kept in the non-zero-count line

// A motion-vector difference as the record keeps it: horizontal in the low 16 bits,
// vertical in the high 16 bits, both signed.
constexpr int32_t krvPackMvd(int x, int y) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(x)) |
                                static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16);
}
constexpr int krvMvdX(int32_t mvd) {
    return static_cast<int16_t>(mvd & 0xffff);
}
constexpr int krvMvdY(int32_t mvd) {
    return static_cast<int16_t>(static_cast<uint32_t>(mvd) >> 16);
}

struct krvTextRecord;

// A region of a screen picture that the analysis found elsewhere in the same picture: the
// QP offset it asks for and where it is, in full samples from the macroblock.
struct krvScRegionRecord {
    int16_t qp_offset;
    int16_t dx;
    int16_t dy;
};

// What the macroblock stages of one slice worker share about the current macroblock.
// Where the 8x8 transform may be tried, set per macroblock by the macroblock encoder from the
// slice type, the picture parameter set and the QP: intra decisions, inter decisions that
// try intra 8x8, and the transform size of inter partitions.
enum : int { kTransformIntra = 0, kTransformInterHigh = 1, kTransformInterLow = 2 };

struct krvEncMbContext {
    alignas(8) uint8_t nz_cache[48];

    // Position.
    uint16_t width_mbs;
    uint16_t height_mbs;
    uint16_t mb_x;
    uint16_t mb_y;
    int32_t mb_index;

    // Picture and slice settings.
    uint8_t transform8x8_enabled;  // of the picture parameter set
    int8_t chroma_qp_offset;       // chroma_qp_index_offset
    uint8_t ref_count_l0;          // active list-0 references
    int32_t slice_number;
    // QP of the previous macroblock of the slice other than I_PCM and text macroblocks; the
    // slice QP at the start of a slice.
    uint8_t qp_pred;
    uint8_t prev_qp_delta_nonzero;  // CABAC: the previous mb_qp_delta of the slice was not 0

    // Planes (Y, Cb, Cr).
    uint8_t* src[3];  // written only where an early skip takes the reference's samples
    int32_t src_stride;
    uint8_t* recon[3];
    int32_t recon_stride;
    uint8_t* pred[3];
    int32_t pred_stride[3];

    // Inter.
    uint8_t sub_mb_type[4];  // one 8x8 partition (0) from every decision of this encoder
    int32_t skip_run;        // P_Skip run counter
    uint8_t* analysis_type;  // the slice's analysis type of the macroblock
    uint8_t avail;           // bit 0 top, bit 1 left
    uint8_t avail2;          // the second neighbour-flags byte, kept for the wavefront writer

    // Intra modes as the syntax codes them (DC for every reduced DC form).
    uint8_t intra8x8_modes[4];
    uint8_t intra4x4_modes[16];
    uint8_t intra16x16_mode;
    uint8_t chroma_pred_mode;
    int32_t predicted_modes[16];  // by the mode decision

    // Coded pattern.
    uint8_t cbp;                // coded_block_pattern
    uint8_t cbp_luma;           // bits 0-3
    uint8_t cbp_chroma;         // 0, 1 or 2
    uint8_t chroma_dc_ac[2];    // Cb, Cr
    uint8_t transform_size_8x8_flag;
    int32_t transform_flags[3];  // set per macroblock by the macroblock encoder; kTransform*
    int32_t keep_recon8x8;       // the 8x8 mode decision left its reconstruction in scratch

    uint32_t* nz_line;  // this column's word of the non-zero-count line
    int32_t mvd[16];    // one per 4x4 block, krvPackMvd
    const int8_t* aq_offset;        // the macroblock's entry of the adaptive-quantisation map
    // Re-encoding a decoded stream: the macroblock as decoded and what may be changed of it
    // (both null otherwise; level 1 needs both), and a word that keeps level 1 from taking
    // an input P_Skip unchecked.
    const krvTrcMbRecord* transcode_record;
    const krvTrcGuidanceRecord* guidance_record;
    uint32_t level1_disable;

    // What the mode decision reads of the picture and its references.
    uint16_t width;   // luma samples
    uint16_t height;
    int8_t ref_index;                  // the macroblock's list-0 reference
    uint8_t ref_usable[16];            // per reference index; 2 = usable
    uint8_t ref_distance[16];          // temporal distance of each reference
    uint8_t pic_distance;              // of the current picture
    const uint8_t* ref_plane[48];      // at the macroblock: luma r, Cb 16 + r, Cr 32 + r
    uint8_t mb_qp;                     // the QP the decision used
    const uint16_t* quadrant_stats;    // four values: top-left, top-right, bottom-left, bottom-right
    krvMbContext* access;              // the neighbour accessor's view of the same macroblock

    // Inter decisions. The picture's motion field holds one vector per macroblock (the
    // decided 16x16, skip or first partition vector), read as later macroblocks' candidates.
    uint32_t* mv_field;                // at the macroblock
    uint8_t ref_kind[16];              // 0 or 4: a frame whose motion seeds candidates
    // Per reference, its records at the co-located macroblock; null when it has none.
    const uint32_t* col_mv[16];        // its motion field
    const uint8_t* col_type[16];
    const uint8_t* col_qp[16];
    const uint32_t* col_sad[16];       // SAD-phase costs
    // Per reference with explicit luma weights (the accessor's weight table), its luma before
    // weighting, at the macroblock: the searches run on the weighted copy in ref_plane.
    const uint8_t* ref_unweighted[16];
    uint8_t pic_kind;                  // of the picture being coded
    const uint8_t* static_mb;          // the macroblock is unchanged since the reference (null: unknown)
    const uint32_t* qp_gate;           // QP-gating word of the early skip (null: 0)
    // The reference at the macroblock (Y, Cb, Cr; the reference planes' strides) whose
    // samples an early skip copies into the source, so that a still area stays identical to
    // what was coded; null: none.
    const uint8_t* early_skip_ref[3];
    uint32_t* distortion;              // the macroblock's distortion word (null: not kept)

    // Screen content: what the screen analysis says of the macroblock and what the
    // screen-content decision leaves for the macroblock encoder.
    uint8_t* skip_map;                 // 0 none, 1 static, 2 static with hint (null: no map)
    int16_t* hint;                     // the hint vector, full samples (x, y)
    const krvScRegionRecord* regions;  // per macroblock of the picture (null: none)
    krvTextRecord* screen_record;      // the luma text record: analysis values and class
    // The references again at the macroblock, with the source stride: luma r, Cb 16 + r,
    // Cr 32 + r. Exact copies are looked for here.
    const uint8_t* sc_ref_plane[48];
    const uint32_t* col_coded[16];  // per reference: the co-located macroblock's coded word
    int32_t screen_residual;        // the inter residual is coded without a transform
    int32_t region_copy;            // an I-slice macroblock copied from the picture itself
};

// ---- the deferred arrays of wavefront coding
//
// What the bitstream writer of a wavefront needs of each macroblock beyond the information
// arrays, one array per cursor position (positions 6-10 are unused). Buffers 1, 2 and 3 are
// the macroblock encoder's scanned-level, level-list and run-list buffers, copied whole.
inline constexpr size_t kEncDeferredBytes[20] = {1,   4,   16,  4,  544, 288, 0,  0,  0,  0,
                                                 0,   1,   16,  272, 144, 544, 288, 34, 20, 24};
enum krv_enc_deferred : uint8_t {
    kDeferredAvail2 = 0,         // second neighbour-flags byte of the context
    kDeferredModes8x8 = 1,       // the four intra 8x8 modes
    kDeferredModes4x4 = 2,       // the sixteen intra 4x4 modes
    kDeferredSubMbTypes = 3,     // the four sub_mb_types
    kDeferredLumaScanned = 4,    // luma buffer 1
    kDeferredChromaScanned = 5,  // chroma buffer 1 (272 used)
    kDeferredAvail = 11,         // neighbour availability flags
    kDeferredPredModes = 12,     // the sixteen predicted intra modes
    kDeferredLumaRuns = 13,      // luma buffer 3
    kDeferredChromaRuns = 14,    // chroma buffer 3 (136 used)
    kDeferredLumaLevels = 15,    // luma buffer 2
    kDeferredChromaLevels = 16,  // chroma buffer 2 (272 used)
    kDeferredLumaCounts = 17,    // count and total zeros of the 17 luma descriptors
    kDeferredChromaCounts = 18,  // the same of the ten chroma descriptors
    kDeferredNonZero = 19,       // the 24 non-zero counts
};

// One picture's arrays: each array holds its bytes for every macroblock, one block of
// memory each (aligned); unused positions stay null.
class krvEncMbDeferredInfo {
public:
    krvEncMbDeferredInfo() = default;
    krvEncMbDeferredInfo(const krvEncMbDeferredInfo&) = delete;
    krvEncMbDeferredInfo& operator=(const krvEncMbDeferredInfo&) = delete;
    ~krvEncMbDeferredInfo();

    // Frees what it held, then allocates for `mb_count` macroblocks; false (nothing held)
    // when memory is exhausted.
    bool Alloc(int32_t mb_count);
    void Free();
    uint8_t* array(int position) const { return arrays_[position]; }

private:
    uint8_t* arrays_[20] = {};
};

// Pointers at the current macroblock's entry of every array.
struct krvEncMbDeferredCursor {
    uint8_t* at[20];

    void SetPosition(const krvEncMbDeferredInfo& info, int32_t mb);
    void Advance();  // every pointer by one macroblock
};

}  // namespace ns_avc
