// Portable forms of the scene-change count, the line searches and the screen hashing, and
// the slot choices by CPU-flag word.
#include "codec/avc/krv_enc_analysis_kernels.h"

#include <cstddef>
#include <cstdlib>

#include "codec/util/krv_cpu.h"

namespace ns_avc {

namespace {

// Widening y before the multiplication keeps the row offset out of 32-bit overflow, and a negative
// y addresses rows above p, as the upward line search needs.
const uint8_t* at(const uint8_t* p, int32_t stride, int y, int x) {
    return p + static_cast<ptrdiff_t>(y) * stride + x;
}

// One CRC runs through all 16 rows without a restart, so the result equals krvCrc32c over the 256
// samples packed row by row; bytes between rows do not enter it.
uint32_t block_hash(const uint8_t* pix, int32_t stride, const uint32_t* table) {
    uint32_t crc = 0xffffffffu;
    for (int y = 0; y < 16; ++y) {
        const uint8_t* p = at(pix, stride, y, 0);
        for (int x = 0; x < 16; ++x) crc = table[(crc ^ p[x]) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

}  // namespace

int32_t krv_count_changed_blocks8x8(int32_t blocks_per_row, int32_t block_rows, const uint8_t* cur,
                                    int32_t cur_stride, const uint8_t* ref, int32_t ref_stride, uint32_t threshold) {
    int32_t count = 0;
    for (int i = 0; i < block_rows; ++i) {
        for (int j = 0; j < blocks_per_row; ++j) {
            uint32_t sad = 0;
            for (int y = 0; y < 8; ++y) {
                const uint8_t* c = at(cur, cur_stride, 8 * i + y, 8 * j);
                const uint8_t* r = at(ref, ref_stride, 8 * i + y, 8 * j);
                for (int x = 0; x < 8; ++x) sad += static_cast<uint32_t>(std::abs(c[x] - r[x]));
            }
            // The comparison adds 0 or 1. With a threshold of 64, a block whose samples all differ
            // by 1 (SAD 64) is not counted, while a SAD of 65 is.
            count += sad > threshold;
        }
    }
    return count;
}

// The wider set is tested first, so a flag word with both bits set gets the AVX2 member.
krv_scene_count_fn krvChooseSceneCountKernel(uint32_t flags) {
    if (flags & ns_util::krv_cpu::avx2) return krv_scene_count_changed8x8_avx2;
    if (flags & ns_util::krv_cpu::sse2) return krv_scene_count_changed8x8_sse2;
    return krv_count_changed_blocks8x8;
}

void krv_me_line_search_h16_c(int32_t range, const uint8_t* src, int32_t src_stride, const uint8_t* ref,
                              int32_t ref_stride, ns_util::krv_pixel_pair_fn sad_fn, const uint16_t* costs,
                              int32_t x_base, int32_t y_index, uint32_t* best_inout, int32_t* offset_out) {
    // This start value lies above every real cost: a 16x16 SAD is at most 65,280 and two costs add
    // at most 131,070. The first candidate therefore replaces it.
    uint32_t best = kKrvLineSearchNoCost;
    int32_t best_offset = 0;
    const int step = range < 0 ? -8 : 8;
    // Groups outwards from offset 0; inside a group offsets rise, and the first minimum of
    // all groups in this order wins.
    for (int g = 0; range < 0 ? g > range : g < range; g += step) {
        // For range -16, g takes 0 and -8, which gives offsets -7..0 and then -15..-8. On equal
        // costs -7 beats 0 because it is tested earlier.
        const int first = range < 0 ? g - 7 : g;
        for (int k = first; k < first + 8; ++k) {
            // A negative k indexes below x_base: range -16 reaches entry x_base - 60, so the table
            // must extend that far on both sides of the base.
            const uint32_t cost = static_cast<uint32_t>(sad_fn(src, src_stride, ref + k, ref_stride)) +
                                  costs[x_base + 4 * k] + costs[y_index];
            if (cost < best) {
                best = cost;
                best_offset = k;
            }
        }
    }
    *best_inout = best;
    *offset_out = best_offset;
}

// Unlike the horizontal search, this one competes with the cost the caller passes in. An offset of
// 0 can mean that row 0 won or that nothing improved, and only a changed *best_inout tells the two
// apart.
void krv_me_line_search_v16_c(int32_t range, const uint8_t* src, int32_t src_stride, const uint8_t* ref,
                              int32_t ref_stride, ns_util::krv_pixel_pair_fn sad_fn, const uint16_t* costs,
                              int32_t x_index, int32_t y_base, uint32_t* best_inout, int32_t* offset_out,
                              uint8_t* /*scratch*/) {
    const int step = range < 0 ? -1 : 1;
    int32_t best_offset = 0;
    for (int k = 0;; k += step) {
        const uint32_t cost = static_cast<uint32_t>(sad_fn(src, src_stride, at(ref, ref_stride, k, 0), ref_stride)) +
                              costs[x_index] + costs[y_base + 4 * k];
        if (cost < *best_inout) {
            *best_inout = cost;
            best_offset = k;
        }
        // Testing after the evaluation makes range inclusive, so range 0 still tries one
        // candidate.
        if (k == range) break;
    }
    *offset_out = best_offset;
}

// The two slots are chosen independently, so SSE4.1 without AVX2 leaves the vertical search
// portable.
krvLineSearchKernels krvChooseLineSearchKernels(uint32_t flags) {
    krvLineSearchKernels k{krv_me_line_search_h16_c, krv_me_line_search_v16_c};
    if (flags & ns_util::krv_cpu::sse41) k.horizontal = krv_me_line_search_h16_sse41;
    if (flags & ns_util::krv_cpu::avx2) k.vertical = krv_me_line_search_v16_avx2;
    return k;
}

void krvBuildCrc32cTable(uint32_t table[256]) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Each pass shifts one bit out and folds in the polynomial if that bit was 1. Entry 128
        // becomes 1 after seven shifts, and the eighth turns it into 0x82f63b78.
        for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
        table[i] = c;
    }
}

// A length of 0 reads no data and returns 0, the inverse of the initial value.
uint32_t krvCrc32c(const uint32_t table[256], const uint8_t* data, int len) {
    uint32_t crc = 0xffffffffu;
    for (int i = 0; i < len; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// Counters are only incremented here, so the owner must initialise them before the first block.
void krv_screen_hash_grid16_c(const uint8_t* pix, int32_t stride, int32_t record_stride, krvHashRecord* records,
                              int32_t* counts, const uint32_t* crc_table) {
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            krvPutHashRecord(block_hash(at(pix, stride, r, c), stride, crc_table), &records[r * record_stride + c], counts);
}

void krv_screen_hash_block16_c(const uint8_t* pix, int32_t stride, krvHashRecord* record, int32_t* counts,
                               const uint32_t* crc_table) {
    krvPutHashRecord(block_hash(pix, stride, crc_table), record, counts);
}

void krv_screen_hash_scatter16(krvHashEntry** bucket_heads, const krvHashRecord* records, int32_t x, int32_t y,
                               int32_t record_stride) {
    for (int r = 0; r < 16; ++r) {
        const krvHashRecord* rec = records + r * record_stride;
        for (int c = 0; c < 16; ++c) {
            // The reference makes the increment advance the caller's head, so entries of one
            // bucket lie consecutively in scan order. Each list needs room for all its entries,
            // and its start must be kept elsewhere.
            krvHashEntry*& head = bucket_heads[rec[c].bucket];
            *head++ = {static_cast<uint32_t>(rec[c].check), static_cast<uint16_t>(x + c), static_cast<uint16_t>(y + r)};
        }
    }
}

// Grid and block are switched together, while the scatter reads only finished records and suits
// either set.
krvScreenHashKernels krvChooseScreenHashKernels(uint32_t flags) {
    if (flags & ns_util::krv_cpu::sse42)
        return {krv_screen_hash_grid16_sse42, krv_screen_hash_block16_sse42, krv_screen_hash_scatter16};
    return {krv_screen_hash_grid16_c, krv_screen_hash_block16_c, krv_screen_hash_scatter16};
}

}  // namespace ns_avc
