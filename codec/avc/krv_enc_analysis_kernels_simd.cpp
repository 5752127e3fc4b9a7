// Vector members of the scene-change count (SSE2, AVX2), the line searches (SSE4.1
// horizontal, AVX2 vertical) and the screen hashing (SSE4.2).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/avc/krv_enc_analysis_kernels.h"
#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"

namespace ns_avc {

namespace {

using ns_util::sse2_io::load16;
using ns_util::sse2_io::load8;
using ns_util::sse2_io::row;
using ns_util::sse2_io::sum32x4;

// No 8x8 SAD exceeds 64 x 255: above that every block stays uncounted, and below it a
// signed 32-bit lane compare equals the unsigned one.
constexpr uint32_t kMaxBlockSad = 64 * 255;

// SAD lanes of the 8x8 blocks at cur and ref (one per 64-bit lane, as many as `load` takes).
template <class Load>
inline __m128i block_sads(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, Load load) {
    __m128i s = _mm_setzero_si128();
    for (int y = 0; y < 8; ++y) s = _mm_add_epi64(s, _mm_sad_epu8(load(row(cur, cs, y)), load(row(ref, rs, y))));
    return s;
}

}  // namespace

int32_t krv_scene_count_changed8x8_sse2(int32_t blocks_per_row, int32_t block_rows, const uint8_t* cur,
                                        int32_t cur_stride, const uint8_t* ref, int32_t ref_stride,
                                        uint32_t threshold) {
    if (threshold >= kMaxBlockSad) return 0;
    const __m128i thr = _mm_set1_epi32(static_cast<int32_t>(threshold));
    const auto l16 = [](const uint8_t* p) { return load16(p); };
    const auto l8 = [](const uint8_t* p) { return load8(p); };
    // Lanes 1 and 3 hold the SADs' upper halves, 0, which never exceed the threshold.
    __m128i count = _mm_setzero_si128();
    for (int i = 0; i < block_rows; ++i) {
        const uint8_t* c = row(cur, cur_stride, 8 * i);
        const uint8_t* r = row(ref, ref_stride, 8 * i);
        int j = 0;
        for (; j + 2 <= blocks_per_row; j += 2)
            count = _mm_sub_epi32(count, _mm_cmpgt_epi32(block_sads(c + 8 * j, cur_stride, r + 8 * j, ref_stride, l16), thr));
        if (j < blocks_per_row)
            count = _mm_sub_epi32(count, _mm_cmpgt_epi32(block_sads(c + 8 * j, cur_stride, r + 8 * j, ref_stride, l8), thr));
    }
    return sum32x4(count);
}

KRV_TARGET_BEGIN("avx2")
int32_t krv_scene_count_changed8x8_avx2(int32_t blocks_per_row, int32_t block_rows, const uint8_t* cur,
                                        int32_t cur_stride, const uint8_t* ref, int32_t ref_stride,
                                        uint32_t threshold) {
    if (threshold >= kMaxBlockSad) return 0;
    const __m128i thr = _mm_set1_epi32(static_cast<int32_t>(threshold));
    const __m256i thr4 = _mm256_set1_epi32(static_cast<int32_t>(threshold));
    const auto l8 = [](const uint8_t* p) { return load8(p); };
    const int leftover = blocks_per_row % 4;
    __m128i count = _mm_setzero_si128();
    __m256i count4 = _mm256_setzero_si256();
    for (int i = 0; i < block_rows; ++i) {
        const uint8_t* c = row(cur, cur_stride, 8 * i);
        const uint8_t* r = row(ref, ref_stride, 8 * i);
        // The blocks a group of four would not fill, one at a time, then groups of four.
        int j = 0;
        for (; j < leftover; ++j)
            count = _mm_sub_epi32(count, _mm_cmpgt_epi32(block_sads(c + 8 * j, cur_stride, r + 8 * j, ref_stride, l8), thr));
        for (; j < blocks_per_row; j += 4) {
            __m256i s = _mm256_setzero_si256();
            for (int y = 0; y < 8; ++y)
                s = _mm256_add_epi64(
                    s, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row(c, cur_stride, y) + 8 * j)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row(r, ref_stride, y) + 8 * j))));
            count4 = _mm256_sub_epi32(count4, _mm256_cmpgt_epi32(s, thr4));
        }
    }
    count = _mm_add_epi32(count, _mm_add_epi32(_mm256_castsi256_si128(count4), _mm256_extracti128_si256(count4, 1)));
    return sum32x4(count);
}
KRV_TARGET_END

// ---- horizontal line search: 8 offsets per pass over the 16 rows

KRV_TARGET_BEGIN("sse4.1")
void krv_me_line_search_h16_sse41(int32_t range, const uint8_t* src, int32_t src_stride, const uint8_t* ref,
                                  int32_t ref_stride, ns_util::krv_pixel_pair_fn /*sad_fn*/, const uint16_t* costs,
                                  int32_t x_base, int32_t y_index, uint32_t* best_inout, int32_t* offset_out) {
    uint32_t best = kKrvLineSearchNoCost;
    int32_t best_offset = 0;
    const int step = range < 0 ? -8 : 8;
    const __m128i cap = _mm_set1_epi16(32767);
    const uint32_t y_cost = costs[y_index];
    for (int g = 0; range < 0 ? g > range : g < range; g += step) {
        const int first = range < 0 ? g - 7 : g;
        const uint8_t* rg = ref + first;
        // Lane i: SAD of offset first + i. Each multi-SAD compares four source bytes with the
        // eight 4-byte windows that start at lanes 0..7; four of them cover a 16-sample row.
        __m128i sad = _mm_setzero_si128();
        for (int y = 0; y < 16; ++y) {
            const __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(row(src, src_stride, y)));
            const __m128i r0 = load16(row(rg, ref_stride, y));
            const __m128i r8 = load16(row(rg, ref_stride, y) + 8);
            sad = _mm_add_epi16(sad, _mm_mpsadbw_epu8(r0, s, 0));  // source 0..3 against ref 0..10
            sad = _mm_add_epi16(sad, _mm_mpsadbw_epu8(r0, s, 5));  // source 4..7 against ref 4..14
            sad = _mm_add_epi16(sad, _mm_mpsadbw_epu8(r8, s, 2));  // source 8..11 against ref 8..18
            sad = _mm_add_epi16(sad, _mm_mpsadbw_epu8(r8, s, 7));  // source 12..15 against ref 12..22
        }
        const uint16_t* xc = costs + x_base + 4 * first;
        const __m128i x_costs = _mm_min_epu16(
            _mm_setr_epi16(static_cast<int16_t>(xc[0]), static_cast<int16_t>(xc[4]), static_cast<int16_t>(xc[8]),
                           static_cast<int16_t>(xc[12]), static_cast<int16_t>(xc[16]), static_cast<int16_t>(xc[20]),
                           static_cast<int16_t>(xc[24]), static_cast<int16_t>(xc[28])),
            cap);
        const uint32_t min_x = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(x_costs))) & 0xffff;
        const __m128i relative = _mm_sub_epi16(x_costs, _mm_set1_epi16(static_cast<int16_t>(min_x)));
        // The lowest lane among equal minima: the smallest offset of the group.
        const uint32_t found = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_add_epi16(sad, relative))));
        const uint32_t cost = (found & 0xffff) + min_x + y_cost;
        if (cost < best) {
            best = cost;
            best_offset = first + static_cast<int32_t>((found >> 16) & 7);
        }
    }
    *best_inout = best;
    *offset_out = best_offset;
}
KRV_TARGET_END

// ---- vertical line search: the reference column staged once, two rows per SAD step

KRV_TARGET_BEGIN("avx2")
void krv_me_line_search_v16_avx2(int32_t range, const uint8_t* src, int32_t /*src_stride*/, const uint8_t* ref,
                                 int32_t ref_stride, ns_util::krv_pixel_pair_fn /*sad_fn*/, const uint16_t* costs,
                                 int32_t x_index, int32_t y_base, uint32_t* best_inout, int32_t* offset_out,
                                 uint8_t* scratch) {
    // Reference row j (relative to offset 0) is staged at stage + 16 j, so the 16 rows of
    // every candidate lie consecutively: rows 0..143 reach byte 4,607 and rows -1..-128 go
    // down to byte 256. Rows are staged four candidates ahead, never past the last needed.
    uint8_t* stage = scratch + 2304;
    const auto copy_row = [&](int j) { std::memcpy(stage + 16 * j, row(ref, ref_stride, j), 16); };
    const int step = range < 0 ? -1 : 1;
    const int last = range < 0 ? range : range + 15;  // the furthest row any candidate needs
    for (int j = 0; j < 16; ++j) copy_row(j);
    int staged = range < 0 ? 0 : 15;  // the furthest row staged so far
    __m256i s[8];
    for (int i = 0; i < 8; ++i) s[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * i));
    const uint32_t x_cost = costs[x_index];
    int32_t best_offset = 0;
    for (int k = 0;; k += step) {
        const int needed = range < 0 ? k : k + 15;
        if (needed * step > staged * step) {
            const int target = (needed + 3 * step) * step > last * step ? last : needed + 3 * step;
            while (staged != target) copy_row(staged += step);
        }
        const uint8_t* block = stage + 16 * k;
        __m256i acc = _mm256_setzero_si256();
        for (int i = 0; i < 8; ++i)
            acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * i)), s[i]));
        const __m128i folded = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        const uint32_t sad = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(folded, _mm_unpackhi_epi64(folded, folded))));
        const uint32_t cost = sad + x_cost + costs[y_base + 4 * k];
        if (cost < *best_inout) {
            *best_inout = cost;
            best_offset = k;
        }
        if (k == range) break;
    }
    *offset_out = best_offset;
}
KRV_TARGET_END

// ---- screen hashing with the processor's CRC-32C instruction

KRV_TARGET_BEGIN("sse4.2")
namespace {

// CRC-32C of the 16x16 blocks at p + 0, 1, 2, 3 (four independent chains hide the
// instruction's latency), 8 bytes per instruction.
inline void crc4_blocks(const uint8_t* p, int32_t stride, uint32_t out[4]) {
    uint64_t crc[4] = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
    for (int y = 0; y < 16; ++y) {
        const uint8_t* line = row(p, stride, y);
        for (int half = 0; half < 16; half += 8) {
            for (int b = 0; b < 4; ++b) {
                uint64_t v;
                std::memcpy(&v, line + b + half, 8);
                crc[b] = _mm_crc32_u64(crc[b], v);
            }
        }
    }
    for (int b = 0; b < 4; ++b) out[b] = ~static_cast<uint32_t>(crc[b]);
}

}  // namespace

void krv_screen_hash_grid16_sse42(const uint8_t* pix, int32_t stride, int32_t record_stride, krvHashRecord* records,
                                  int32_t* counts, const uint32_t* /*crc_table*/) {
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; c += 4) {
            uint32_t hash[4];
            crc4_blocks(row(pix, stride, r) + c, stride, hash);
            for (int b = 0; b < 4; ++b) krvPutHashRecord(hash[b], &records[r * record_stride + c + b], counts);
        }
    }
}

void krv_screen_hash_block16_sse42(const uint8_t* pix, int32_t stride, krvHashRecord* record, int32_t* counts,
                                   const uint32_t* /*crc_table*/) {
    uint64_t crc = 0xffffffffu;
    for (int y = 0; y < 16; ++y) {
        uint64_t v[2];
        std::memcpy(v, row(pix, stride, y), 16);
        crc = _mm_crc32_u64(_mm_crc32_u64(crc, v[0]), v[1]);
    }
    krvPutHashRecord(~static_cast<uint32_t>(crc), record, counts);
}
KRV_TARGET_END

}  // namespace ns_avc
