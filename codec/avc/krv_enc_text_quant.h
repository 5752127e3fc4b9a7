// Text macroblocks of the screen-content encoder: a 16x16 luma or 8x8 chroma block of text or
// line art coded without transform, as some flat (or linearly ramped) rows or columns plus,
// for the remaining lines, a small palette with one colour per sample. The quantiser snaps
// the source to that representation within a tolerance, fills the plane's text record for
// the text writer and writes the block's reconstruction exactly as the decoder rebuilds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_text_kernels.h"
#include "codec/avc/krv_text_syntax.h"
#include "codec/util/krv_result.h"

namespace ns_avc {

using ns_util::krv_result;

inline constexpr krv_result kTextQuantNoScratch = 0xff7dffef;
inline constexpr uint8_t kTextNoIndex = 255;

// One plane of a text macroblock as the quantiser, the text writer and the macroblock
// encoder share it. The macroblock encoder keeps two sets (current and previous text
// macroblock) and alternates them.
struct krvTextRecord {
    uint8_t colour_index[256];  // the writer's palette: colour -> index, kTextNoIndex when absent
    int32_t palette_size;       // from quantisation (0: every line flat, 2: two colours), then the writer's count
    uint8_t colour[2];          // palette colours 0 and 1
    // Value of each flat line. Before quantisation [0] and [1] carry the mode decision's
    // analysis value 1 and content class.
    uint8_t line_value[16];
    // Distinct line values; before quantisation the mode decision's analysis value 2.
    uint8_t line_value_count;
    uint8_t reserved0;
    int16_t neighbour_diff[16];  // line value minus its neighbour (see krvCEncTextQuantRecon)
    int16_t ramp_delta[16];      // last sample minus first, 0 for a flat line
    uint8_t value_index[256];    // line value -> index in order of first appearance
    uint8_t line_mode;           // 0 rows, 1 columns, 2 none
    uint8_t reserved1;
    uint16_t flat_mask;  // bit i: line i is flat (or a ramp)
    uint8_t flat_count;
    uint8_t first_flat;
    uint8_t all_diff_zero;  // more than one flat line, no ramp, every neighbour difference 0
    uint8_t no_ramp;        // more than one flat line and no ramp
    uint8_t one_value;      // one distinct line value, no ramp, not every difference 0
    // In the reconstructed plane, set by the macroblock access only where the neighbour is a
    // text macroblock: the sample left of the first row and the sample above the first column.
    const uint8_t* row_neighbour;
    const uint8_t* column_neighbour;
};
static_assert(offsetof(krvTextRecord, palette_size) == 256 && offsetof(krvTextRecord, colour) == 260 &&
              offsetof(krvTextRecord, line_value) == 262 && offsetof(krvTextRecord, line_value_count) == 278 &&
              offsetof(krvTextRecord, neighbour_diff) == 280 && offsetof(krvTextRecord, ramp_delta) == 312 &&
              offsetof(krvTextRecord, value_index) == 344 && offsetof(krvTextRecord, line_mode) == 600 &&
              offsetof(krvTextRecord, flat_mask) == 602 && offsetof(krvTextRecord, flat_count) == 604 &&
              offsetof(krvTextRecord, first_flat) == 605 && offsetof(krvTextRecord, all_diff_zero) == 606 &&
              offsetof(krvTextRecord, no_ramp) == 607 && offsetof(krvTextRecord, one_value) == 608);

// (value, count) pairs of a block's histogram.
struct krvTextColourCount {
    uint8_t value;
    uint16_t count;
};
// By count, highest first; equal counts in ascending value order.
void krvTextSortColours(krvTextColourCount* pairs, int n);
// Merges the sorted pairs into palette colours within tolerance t; taken pairs get count 0.
// Returns the number of colours written to palette.
int krvTextClusterColours(krvTextColourCount* pairs, int n, int t, uint8_t* palette);
// Maps every value with a non-zero histogram count to a palette colour index (map, 255 where
// none), moving its count onto the colour (colour_counts). A value no colour within t
// reaches takes the nearest colour, the lower index on a tie, so encoder and decoder agree.
void krvTextAssignColours(const uint16_t* histogram, const uint8_t* palette, int palette_size, int t, uint8_t* map,
                          int* colour_counts);
// After the leading run of equal samples the direction of change never reverses.
bool krvTextIsMonotonic(const uint8_t* line, ptrdiff_t step, int n);

class krvCEncTextQuantRecon {
public:
    // Kernels chosen from the CPU-flag word; null with kTextQuantNoScratch in *result when
    // memory runs out.
    static std::unique_ptr<krvCEncTextQuantRecon> Create(krv_result* result, uintptr_t owner, uint32_t cpu_flags);
    krvCEncTextQuantRecon(const krvCEncTextQuantRecon&) = delete;
    krvCEncTextQuantRecon& operator=(const krvCEncTextQuantRecon&) = delete;

    void SetLumaStride(int32_t stride) { luma_stride_ = stride; }

    // Plane 0 (luma, 16x16) or 1, 2 (chroma, 8x8). source: the block's samples with a stride
    // of the block size; recon: the block's top-left sample in the reconstructed plane.
    // Luma sets the line mode its macroblock's chroma calls read. Returns 0.
    krv_result Quantise(krvTextRecord* record, uint8_t* recon, const uint8_t* source, int plane, int tolerance);

    int palette_size() const { return palette_size_; }
    int line_mode() const { return line_mode_; }
    uintptr_t owner() const { return owner_; }
    const krvTextLineKernels& kernels() const { return kernels_; }
    // The current and previous records of the three planes, cleared at creation.
    krvTextRecord* records(int set) { return results_[set & 1]; }

private:
    krvCEncTextQuantRecon(uintptr_t owner, uint32_t cpu_flags);

    void AnalyseLines(krvTextRecord* r, const uint8_t* source, uint32_t threshold);
    // Histogram of the lines not flat, in the chosen direction, and the values in
    // first-seen order; returns how many values.
    int CountColours(const krvTextRecord* r, const uint8_t* source, uint16_t* histogram, uint8_t* seen) const;
    // Lines whose samples all map to one colour become flat; their samples leave the colour counts.
    void Collapse(krvTextRecord* r, const uint8_t* source, const uint8_t* map, int* colour_counts) const;
    void Reconstruct(krvTextRecord* r, uint8_t* recon, const uint8_t* source, const uint8_t* colour_of) const;
    void PredictLines(krvTextRecord* r, uint8_t* recon, const uint8_t* source) const;
    void MapLine(uint8_t* d, ptrdiff_t d_step, const uint8_t* s, ptrdiff_t s_step, const uint8_t* colour_of) const;
    void MapLineWithNeighbours(uint8_t* d, ptrdiff_t d_step, ptrdiff_t d_line, const uint8_t* s, ptrdiff_t s_step,
                               const uint8_t* colour_of) const;

    uintptr_t owner_;
    int32_t size_ = 16;
    int32_t luma_stride_ = 0;
    int32_t stride_ = 0;
    int32_t log2_size_ = 4;
    int32_t palette_size_ = 0;
    int32_t line_mode_ = 0;
    krvTextRecord results_[2][3] = {};
    krvTextLineKernels kernels_;
    alignas(32) uint8_t ranges_[32] = {};  // row ranges, then column ranges, of the last analysis
};

}  // namespace ns_avc
