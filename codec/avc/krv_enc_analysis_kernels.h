// Three small kernel families of the encoder's analysis, each a portable form and vector
// members that give the same results:
//
// - scene-change counting: how many 8x8 blocks of a grid differ from a reference picture by
//   a SAD strictly above a threshold;
// - integer-sample line searches of a 16x16 partition along a row (offsets in groups of 8)
//   and along a column, cost = SAD + motion cost of each vector component;
// - screen-content hashing: CRC-32C (Castagnoli, reflected 0x82F63B78, initial value all ones,
//   final value inverted) of the 16x16 block at every position of a macroblock, bucketed
//   into 32,768 lists for hash-based matching.
//
// None checks its arguments: block counts, ranges, alignment and buffer sizes are the owner's.
#pragma once

#include <cstdint>

#include "codec/util/krv_distortion.h"

namespace ns_avc {

// ---- scene-change counting

// Blocks (i, j) of a blocks_per_row x block_rows grid, at row 8i and column 8j of both
// pictures, whose SAD is strictly greater than `threshold` (unsigned compare).
using krv_scene_count_fn = int32_t (*)(int32_t blocks_per_row, int32_t block_rows, const uint8_t* cur,
                                       int32_t cur_stride, const uint8_t* ref, int32_t ref_stride, uint32_t threshold);

int32_t krv_count_changed_blocks8x8(int32_t blocks_per_row, int32_t block_rows, const uint8_t* cur,
                                    int32_t cur_stride, const uint8_t* ref, int32_t ref_stride, uint32_t threshold);
int32_t krv_scene_count_changed8x8_sse2(int32_t blocks_per_row, int32_t block_rows, const uint8_t* cur,
                                        int32_t cur_stride, const uint8_t* ref, int32_t ref_stride,
                                        uint32_t threshold);
int32_t krv_scene_count_changed8x8_avx2(int32_t blocks_per_row, int32_t block_rows, const uint8_t* cur,
                                        int32_t cur_stride, const uint8_t* ref, int32_t ref_stride,
                                        uint32_t threshold);

// The scene-change slot from a CPU-flag word: portable, SSE2, AVX2 (the widest wins).
krv_scene_count_fn krvChooseSceneCountKernel(uint32_t flags);

// ---- line searches of a 16x16 partition

// Horizontal: `range` a multiple of 8. Candidates 0 .. range - 1 for range > 0, range + 1 .. 0
// for range < 0, in groups of 8 (0..7, 8..15, ... or -7..0, -15..-8, ...), each group in
// increasing offset. cost(k) = SAD(src, ref + k) + costs[x_base + 4k] + costs[y_index]; the
// first minimum wins. *best_inout is not read: it receives the best cost (0xFFFFFF when no
// candidate was evaluated) and *offset_out its offset. The vector member needs 16-byte
// aligned src rows, reads ref up to 23 columns right of a group's first offset, and is exact
// while every x-cost stays at or below 32,767 and every SAD plus relative x-cost below 65,536
// (the owner keeps to the portable search for cost tables past index 40).
using krv_line_search_h_fn = void (*)(int32_t range, const uint8_t* src, int32_t src_stride, const uint8_t* ref,
                                      int32_t ref_stride, ns_util::krv_pixel_pair_fn sad_fn, const uint16_t* costs,
                                      int32_t x_base, int32_t y_index, uint32_t* best_inout, int32_t* offset_out);
// Vertical: candidates 0, 1, ..., range (range >= 0) or 0, -1, ..., range (range < 0), range
// within -128..128. cost(k) = SAD(src, ref + k rows) + costs[x_index] + costs[y_base + 4k]; a
// cost strictly below *best_inout replaces it at once; *offset_out = the offset of the last
// replacement, 0 when none. src is a 16x16 block with a pitch of 16 (src_stride is not used
// by the vector member). `scratch` holds at least 4,672 bytes, of which the vector member
// uses bytes 192 to 4,671 (the portable form none).
using krv_line_search_v_fn = void (*)(int32_t range, const uint8_t* src, int32_t src_stride, const uint8_t* ref,
                                      int32_t ref_stride, ns_util::krv_pixel_pair_fn sad_fn, const uint16_t* costs,
                                      int32_t x_index, int32_t y_base, uint32_t* best_inout, int32_t* offset_out,
                                      uint8_t* scratch);

inline constexpr uint32_t kKrvLineSearchNoCost = 0xFFFFFF;
inline constexpr int kKrvLineSearchScratchBytes = 4672;

// The portable forms call sad_fn; the vector members compute the 16x16 SAD themselves.
void krv_me_line_search_h16_c(int32_t range, const uint8_t* src, int32_t src_stride, const uint8_t* ref,
                              int32_t ref_stride, ns_util::krv_pixel_pair_fn sad_fn, const uint16_t* costs,
                              int32_t x_base, int32_t y_index, uint32_t* best_inout, int32_t* offset_out);
void krv_me_line_search_h16_sse41(int32_t range, const uint8_t* src, int32_t src_stride, const uint8_t* ref,
                                  int32_t ref_stride, ns_util::krv_pixel_pair_fn sad_fn, const uint16_t* costs,
                                  int32_t x_base, int32_t y_index, uint32_t* best_inout, int32_t* offset_out);
void krv_me_line_search_v16_c(int32_t range, const uint8_t* src, int32_t src_stride, const uint8_t* ref,
                              int32_t ref_stride, ns_util::krv_pixel_pair_fn sad_fn, const uint16_t* costs,
                              int32_t x_index, int32_t y_base, uint32_t* best_inout, int32_t* offset_out,
                              uint8_t* scratch);
void krv_me_line_search_v16_avx2(int32_t range, const uint8_t* src, int32_t src_stride, const uint8_t* ref,
                                 int32_t ref_stride, ns_util::krv_pixel_pair_fn sad_fn, const uint16_t* costs,
                                 int32_t x_index, int32_t y_base, uint32_t* best_inout, int32_t* offset_out,
                                 uint8_t* scratch);

struct krvLineSearchKernels {
    krv_line_search_h_fn horizontal;  // SSE4.1 member with SSE4.1
    krv_line_search_v_fn vertical;    // AVX2 member with AVX2
};
krvLineSearchKernels krvChooseLineSearchKernels(uint32_t flags);

// ---- screen-content hashing

// Per block position: bucket = hash & 0x7FFF, check = hash >> 15.
struct krvHashRecord {
    int32_t bucket;
    int32_t check;
};
// One entry of a bucket's list: the check value and the block's top-left sample position.
struct krvHashEntry {
    uint32_t check;
    uint16_t x;
    uint16_t y;
};
static_assert(sizeof(krvHashRecord) == 8 && sizeof(krvHashEntry) == 8);

inline constexpr int kKrvHashBuckets = 32768;

// Stores a block's hash as its record and counts it in its bucket.
inline void krvPutHashRecord(uint32_t hash, krvHashRecord* record, int32_t* counts) {
    record->bucket = static_cast<int32_t>(hash & 0x7fff);
    record->check = static_cast<int32_t>(hash >> 15);
    ++counts[record->bucket];
}

// The 256-entry table of the portable CRC-32C (the owner builds and keeps it).
void krvBuildCrc32cTable(uint32_t table[256]);
// CRC-32C of `len` bytes with the table.
uint32_t krvCrc32c(const uint32_t table[256], const uint8_t* data, int len);

// Grid: the 16 x 16 positions (r, c) from pix, each hashing the 16x16 block starting there
// (31 rows and 31 columns read); record r * record_stride + c; counts[bucket] += 1.
using krv_screen_hash_grid_fn = void (*)(const uint8_t* pix, int32_t stride, int32_t record_stride,
                                         krvHashRecord* records, int32_t* counts, const uint32_t* crc_table);
// The one block at pix: one record, one counter.
using krv_screen_hash_block_fn = void (*)(const uint8_t* pix, int32_t stride, krvHashRecord* record, int32_t* counts,
                                          const uint32_t* crc_table);
// Scatter: for each of the 16 x 16 positions, row by row, the entry (check, x + c, y + r) at
// bucket_heads[bucket], which then advances by one entry. x + c and y + r must fit 16 bits.
using krv_screen_hash_scatter_fn = void (*)(krvHashEntry** bucket_heads, const krvHashRecord* records, int32_t x,
                                            int32_t y, int32_t record_stride);

void krv_screen_hash_grid16_c(const uint8_t* pix, int32_t stride, int32_t record_stride, krvHashRecord* records,
                              int32_t* counts, const uint32_t* crc_table);
void krv_screen_hash_block16_c(const uint8_t* pix, int32_t stride, krvHashRecord* record, int32_t* counts,
                               const uint32_t* crc_table);
// The SSE4.2 members use the processor's CRC instruction and do not read crc_table.
void krv_screen_hash_grid16_sse42(const uint8_t* pix, int32_t stride, int32_t record_stride, krvHashRecord* records,
                                  int32_t* counts, const uint32_t* crc_table);
void krv_screen_hash_block16_sse42(const uint8_t* pix, int32_t stride, krvHashRecord* record, int32_t* counts,
                                   const uint32_t* crc_table);
// One scatter serves both sets: moving 8-byte entries one at a time is all the work there is.
void krv_screen_hash_scatter16(krvHashEntry** bucket_heads, const krvHashRecord* records, int32_t x, int32_t y,
                               int32_t record_stride);

struct krvScreenHashKernels {
    krv_screen_hash_grid_fn grid;
    krv_screen_hash_block_fn block;
    krv_screen_hash_scatter_fn scatter;
};
// Portable, or the SSE4.2 set with SSE4.2.
krvScreenHashKernels krvChooseScreenHashKernels(uint32_t flags);

}  // namespace ns_avc
