// Portable forms of the picture statistics and the slot filling. One template walks a band
// and computes the statistics its set names; each exported form instantiates it for its set.
#include "codec/avc/krv_pic_stats_kernels.h"

#include <cstddef>
#include <cstdlib>

#include "codec/util/krv_cpu.h"

namespace ns_avc {

namespace {

// The values must stay equal to the array bits in krv_pic_stats.cpp if a set is to mean the same
// on both sides.
enum : unsigned { kSad = 1, kSsd = 2, kSum = 4, kSumSq = 8, kDiff = 16, kMax = 32, kOver = 64 };

// Outputs of one band, null where the set doesn't fill them. The forms below initialise it by
// position, and the order differs from krvPicStatsRecord: mb_ssd comes after mb_sum_sq. Both are
// uint32_t pointers, so a swap would compile unnoticed.
struct stats_arrays {
    uint16_t* block_sad = nullptr;
    uint16_t* mb_sum = nullptr;
    uint32_t* mb_sum_sq = nullptr;
    uint32_t* mb_ssd = nullptr;
    int16_t* block_diff_sum = nullptr;
    uint8_t* block_max_diff = nullptr;
    uint16_t* mb_over_count = nullptr;
};

// Output indices start at 0 for the band's first macroblock, so the caller passes pointers already
// moved to the band. Set is a template argument, which lets each form drop unused stores at
// compile time. `ref` may be null only for sets made of kSum and kSumSq, and `total` only for sets
// without kSad.
template <unsigned Set>
void band_plain(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride, int32_t mb_width,
                int32_t mb_rows, int32_t* total, const stats_arrays& out, uint32_t threshold) {
    const int t = static_cast<int>(threshold & 0xff);
    int mb = 0;
    for (int row = 0; row < mb_rows; ++row) {
        for (int col = 0; col < mb_width; ++col, ++mb) {
            const uint8_t* c = cur + static_cast<ptrdiff_t>(row) * 16 * cur_stride + col * 16;
            const uint8_t* r = ref ? ref + static_cast<ptrdiff_t>(row) * 16 * ref_stride + col * 16 : nullptr;
            // Plain ints gather the values and are narrowed at the end without loss. An 8x8 block
            // reaches at most 64 * 255 = 16320, which fits the 16-bit SAD and, with either sign,
            // the signed difference sum. The macroblock sum peaks at 256 * 255 = 65280, while the
            // squares reach 256 * 65025 = 16646400 and need 32 bits.
            int sad[4] = {}, diff[4] = {}, maxd[4] = {};
            uint32_t sum = 0, sum_sq = 0, ssd = 0, over = 0;
            for (int y = 0; y < 16; ++y) {
                for (int x = 0; x < 16; ++x) {
                    const int cv = c[static_cast<ptrdiff_t>(y) * cur_stride + x];
                    sum += cv;
                    sum_sq += static_cast<uint32_t>(cv * cv);
                    // Must be a compile-time test: for the sums-only set `r` is null and this
                    // block may not read it. The other sets gather all the difference measures
                    // here and store just those they name.
                    if constexpr ((Set & ~(kSum | kSumSq)) != 0) {
                        const int d = cv - r[static_cast<ptrdiff_t>(y) * ref_stride + x];
                        const int a = std::abs(d);
                        // Blocks are numbered left to right, then down: y = 9, x = 3 gives 1 * 2 +
                        // 0 = 2, the lower left one.
                        const int b = (y >> 3) * 2 + (x >> 3);
                        sad[b] += a;
                        // Signed, current minus reference, so opposite changes cancel: a block can
                        // have a large SAD and a difference sum near 0.
                        diff[b] += d;
                        if (a > maxd[b]) maxd[b] = a;
                        ssd += static_cast<uint32_t>(d * d);
                        // A change equal to the threshold counts. The count can reach 256, one
                        // more than a byte holds, hence the 16-bit array.
                        over += a >= t;
                    }
                }
            }
            // The total is added to, never reset, so the caller has to start it at 0; RunJob
            // passes the one in its job record.
            if constexpr ((Set & kSad) != 0) {
                for (int b = 0; b < 4; ++b) out.block_sad[mb * 4 + b] = static_cast<uint16_t>(sad[b]);
                *total += sad[0] + sad[1] + sad[2] + sad[3];
            }
            if constexpr ((Set & kSsd) != 0) out.mb_ssd[mb] = ssd;
            if constexpr ((Set & kSum) != 0) out.mb_sum[mb] = static_cast<uint16_t>(sum);
            if constexpr ((Set & kSumSq) != 0) out.mb_sum_sq[mb] = sum_sq;
            if constexpr ((Set & kDiff) != 0)
                for (int b = 0; b < 4; ++b) out.block_diff_sum[mb * 4 + b] = static_cast<int16_t>(diff[b]);
            if constexpr ((Set & kMax) != 0)
                for (int b = 0; b < 4; ++b) out.block_max_diff[mb * 4 + b] = static_cast<uint8_t>(maxd[b]);
            if constexpr ((Set & kOver) != 0) out.mb_over_count[mb] = static_cast<uint16_t>(over);
        }
    }
}

}  // namespace

void krvPicStatsSad(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride, int32_t mb_width,
                    int32_t mb_rows, int32_t* total, uint16_t* block_sad) {
    stats_arrays out;
    out.block_sad = block_sad;
    band_plain<kSad>(cur, cur_stride, ref, ref_stride, mb_width, mb_rows, total, out, 0);
}

void krvPicStatsSum(const uint8_t* cur, int32_t cur_stride, int32_t mb_width, int32_t mb_rows, uint16_t* mb_sum,
                    uint32_t* mb_sum_sq) {
    stats_arrays out;
    out.mb_sum = mb_sum;
    out.mb_sum_sq = mb_sum_sq;
    // No reference and no total are needed, as this set neither enters the difference block nor
    // stores SADs.
    band_plain<kSum | kSumSq>(cur, cur_stride, nullptr, 0, mb_width, mb_rows, nullptr, out, 0);
}

void krvPicStatsSadSum(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride,
                       int32_t mb_width, int32_t mb_rows, int32_t* total, uint16_t* block_sad, uint16_t* mb_sum,
                       uint32_t* mb_sum_sq, uint32_t* mb_ssd) {
    const stats_arrays out{block_sad, mb_sum, mb_sum_sq, mb_ssd, nullptr, nullptr, nullptr};
    band_plain<kSad | kSsd | kSum | kSumSq>(cur, cur_stride, ref, ref_stride, mb_width, mb_rows, total, out, 0);
}

void krvPicStatsBg(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride, int32_t mb_width,
                   int32_t mb_rows, int32_t* total, uint16_t* block_sad, int16_t* block_diff_sum,
                   uint8_t* block_max_diff, uint16_t* mb_over_count, uint32_t threshold) {
    const stats_arrays out{block_sad, nullptr, nullptr, nullptr, block_diff_sum, block_max_diff, mb_over_count};
    band_plain<kSad | kDiff | kMax | kOver>(cur, cur_stride, ref, ref_stride, mb_width, mb_rows, total, out,
                                            threshold);
}

void krvPicStatsBgSum(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride,
                      int32_t mb_width, int32_t mb_rows, int32_t* total, uint16_t* block_sad, uint16_t* mb_sum,
                      uint32_t* mb_sum_sq, int16_t* block_diff_sum, uint8_t* block_max_diff, uint16_t* mb_over_count,
                      uint32_t threshold) {
    // The fourth entry is null because this set leaves out kSsd; the squared differences are still
    // gathered but not stored.
    const stats_arrays out{block_sad, mb_sum, mb_sum_sq, nullptr, block_diff_sum, block_max_diff, mb_over_count};
    band_plain<kSad | kSum | kSumSq | kDiff | kMax | kOver>(cur, cur_stride, ref, ref_stride, mb_width, mb_rows,
                                                            total, out, threshold);
}

void krvPicStatsAll(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride, int32_t mb_width,
                    int32_t mb_rows, int32_t* total, uint16_t* block_sad, uint16_t* mb_sum, uint32_t* mb_sum_sq,
                    uint32_t* mb_ssd, int16_t* block_diff_sum, uint8_t* block_max_diff, uint16_t* mb_over_count,
                    uint32_t threshold) {
    const stats_arrays out{block_sad, mb_sum, mb_sum_sq, mb_ssd, block_diff_sum, block_max_diff, mb_over_count};
    // 127 is 1 + 2 + 4 + 8 + 16 + 32 + 64, all seven statistics, so none of the pointers may be
    // null.
    band_plain<127>(cur, cur_stride, ref, ref_stride, mb_width, mb_rows, total, out, threshold);
}

// The slots are filled by position, so the three lists must keep the same order: SAD, sums, SAD
// with SSD and sums, SAD with differences, the same with sums, all. RunJob picks a slot by its
// set, and a form in the wrong place would fill other arrays than the kind names.
krvPicStatsKernels krvFillPicStatsKernels(uint32_t flags) {
    using namespace ns_util;
    // AVX2 counts only together with SSE2; a word with the AVX2 bit alone falls through to the
    // portable forms.
    if ((flags & krv_cpu::sse2) && (flags & krv_cpu::avx2))
        return {krv_pic_stats_sad_avx2,      krv_pic_stats_sums_avx2,          krv_pic_stats_sad_ssd_sums_avx2,
                krv_pic_stats_sad_diff_avx2, krv_pic_stats_sad_sums_diff_avx2, krv_pic_stats_all_avx2};
    if (flags & krv_cpu::sse2)
        return {krv_pic_stats_sad_sse2,      krv_pic_stats_sums_sse2,          krv_pic_stats_sad_ssd_sums_sse2,
                krv_pic_stats_sad_diff_sse2, krv_pic_stats_sad_sums_diff_sse2, krv_pic_stats_all_sse2};
    // Also the result for flags of 0, which is how the krvCPicStats constructor asks for the
    // portable set.
    return {krvPicStatsSad, krvPicStatsSum, krvPicStatsSadSum, krvPicStatsBg, krvPicStatsBgSum, krvPicStatsAll};
}

}  // namespace ns_avc
