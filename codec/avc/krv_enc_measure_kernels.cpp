// Portable forms of the content, background, evaluation and adaptive-quantisation measures,
// and the slot choices by CPU-flag word.
#include "codec/avc/krv_enc_measure_kernels.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "codec/util/krv_cpu.h"

namespace ns_avc {

namespace {

// Computes block measures with plain scalar loops and picks, from a CPU-flag word, the function
// that will serve each one. The loops keep nothing between calls: results go out through the
// caller's pointers or the return value. Each chooser falls back on the scalar form and takes a
// vector one only when its flag bit is set, so both forms must agree bit for bit. The
// adaptive-quantisation loops also finish the last count % 8 entries for their vector
// counterparts, so one array can hold results of both forms and a formula has to change in both
// places together.
int at(const uint8_t* p, int32_t stride, int y, int x) {
    return p[static_cast<ptrdiff_t>(y) * stride + x];
}

// Steps of one direction: `step(i, j)` gives the j-th step of line i.
template <class Step>
uint32_t grad_record(int size, int min_step, Step step) {
    uint32_t sum = 0, count = 0, maximum = 0;
    for (int i = 0; i < size; ++i)
        for (int j = 0; j + 1 < size; ++j) {
            const uint32_t s = static_cast<uint32_t>(step(i, j));
            if (s >= static_cast<uint32_t>(min_step)) {
                sum += s;
                ++count;
            }
            // The maximum sits outside the threshold test: with min_step 2, a block whose steps
            // are all 1 gives sum 0, count 0 and maximum 1.
            maximum = std::max(maximum, s);
        }
    // The fields cannot overflow at size 16: 16 * 15 = 240 steps fit the 8-bit count, and 240 *
    // 255 = 61200 fits the 16-bit sum. A larger block would be cut by the masks.
    return krvGradStats(sum, count, maximum);
}

// Both directions share one loop. The vertical lambda names its parameters (x, y), so line i is a
// column there and j runs down it.
void grad_stats(uint32_t* horizontal, uint32_t* vertical, const uint8_t* pix, int32_t stride, int32_t size,
                int min_step) {
    *horizontal = grad_record(size, min_step, [&](int y, int x) { return std::abs(at(pix, stride, y, x + 1) - at(pix, stride, y, x)); });
    *vertical = grad_record(size, min_step, [&](int x, int y) { return std::abs(at(pix, stride, y + 1, x) - at(pix, stride, y, x)); });
}

// 1 when a row or a column of the block has no step above `limit`.
int32_t line_test(const uint8_t* pix, int32_t stride, int32_t size, int limit) {
    for (int i = 0; i < size; ++i) {
        bool row = true, column = true;
        for (int j = 0; j + 1 < size; ++j) {
            // Only neighbours are compared, never the whole range: with limit 1 the row 10, 11,
            // 12, ... 25 still passes.
            row = row && std::abs(at(pix, stride, i, j + 1) - at(pix, stride, i, j)) <= limit;
            column = column && std::abs(at(pix, stride, j + 1, i) - at(pix, stride, j, i)) <= limit;
        }
        if (row || column) return 1;
    }
    return 0;
}

int reached(uint16_t value, const uint16_t* thresholds, int n) {
    int k = 0;
    // Equality counts as reached, and since every threshold is tested, the result does not depend
    // on their order.
    for (int i = 0; i < n; ++i) k += value >= thresholds[i];
    return k;
}

}  // namespace

void krvContentGradStats(uint32_t* horizontal, uint32_t* vertical, const uint8_t* pix, int32_t stride, int32_t size) {
    grad_stats(horizontal, vertical, pix, stride, size, 1);
}

void krvContentGradStatsGe2(uint32_t* horizontal, uint32_t* vertical, const uint8_t* pix, int32_t stride,
                            int32_t size) {
    grad_stats(horizontal, vertical, pix, stride, size, 2);
}

int32_t krvContentSmoothLine(const uint8_t* pix, int32_t stride, int32_t size) {
    return line_test(pix, stride, size, 1);
}

int32_t krvContentFlatLine(const uint8_t* pix, int32_t stride, int32_t size) {
    return line_test(pix, stride, size, 0);
}

void krvContentCountValues(int32_t* counts, const uint8_t* map_a, const uint8_t* map_b, const uint8_t* map_c,
                           const uint8_t* map_d) {
    for (int v = 0; v < 256; ++v) {
        counts[0] += map_a[v];
        counts[1] += map_b[v];
        counts[2] += map_c[v];
        counts[3] += map_d[v];
        // A value marked in several maps counts once here: marked in a and c, it adds 1 to
        // counts[0], counts[2] and counts[4].
        counts[4] += (map_a[v] | map_b[v] | map_c[v] | map_d[v]) != 0;
    }
}

krvContentKernels krvChooseContentKernels(uint32_t flags) {
    // The initialisers follow the member order of the struct. One portable function fills both the
    // 16 and the 8 slot because it takes its size from the argument.
    krvContentKernels k{krvContentGradStatsGe2, krvContentGradStatsGe2, krvContentGradStats, krvContentGradStats,
                        krvContentSmoothLine,   krvContentFlatLine,     krvContentCountValues};
    if (flags & ns_util::krv_cpu::sse2) {
        k.smooth_line16 = krv_content_smooth_line16_sse2;
        k.flat_line16 = krv_content_flat_line16_sse2;
        k.count_values = krv_content_count_values_sse2;
    }
    if (flags & ns_util::krv_cpu::sse41) {
        k.grad16_ge2 = krv_content_grad_stats16_ge2_sse41;
        k.grad8_ge2 = krv_content_grad_stats8_ge2_sse41;
        k.grad16 = krv_content_grad_stats16_sse41;
        k.grad8 = krv_content_grad_stats8_sse41;
    }
    return k;
}

uint32_t krvBgChromaDiff(uint32_t* total, uint32_t* magnitude, uint32_t* largest, uint32_t* count, int32_t* quarters,
                         const uint8_t* a, const uint8_t* b, int32_t stride, uint32_t threshold) {
    uint32_t sum_abs = 0, big = 0, reach = 0;
    int32_t q[4] = {};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int d = at(b, stride, y, x) - at(a, stride, y, x);
            const uint32_t ad = static_cast<uint32_t>(std::abs(d));
            sum_abs += ad;
            big = std::max(big, ad);
            reach += ad >= threshold;
            // Signed differences go to the quarter in raster order: y = 5, x = 2 gives index 1 * 2
            // + 0 = 2, bottom left. Opposite changes cancel here but not in sum_abs.
            q[(y >> 2) * 2 + (x >> 2)] += d;
        }
    *total = sum_abs;
    *largest = big;
    *count = reach;
    std::copy(q, q + 4, quarters);
    *magnitude = static_cast<uint32_t>(std::abs(q[0] + q[1] + q[2] + q[3]));
    return *magnitude;
}

krv_bg_block_diff_fn krvChooseBgDiffKernel(uint32_t flags) {
    return (flags & ns_util::krv_cpu::sse2) ? krv_bg_block_diff8x8_sse2 : krvBgChromaDiff;
}

int32_t krvEvalTextureKernel(const uint8_t* a, const uint8_t* b, int32_t stride, int32_t mb_width, int32_t mb_height,
                             uint32_t* sse) {
    uint32_t total = 0;
    int32_t preserved = 0;
    for (int my = 0; my < mb_height; ++my)
        for (int mx = 0; mx < mb_width; ++mx) {
            // The cast comes before the multiplications, so the row offset of a large plane is not
            // computed in 32 bits.
            const uint8_t* pa = a + static_cast<ptrdiff_t>(my) * 16 * stride + mx * 16;
            const uint8_t* pb = b + static_cast<ptrdiff_t>(my) * 16 * stride + mx * 16;
            int sum_a = 0, sum_b = 0;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const int d = at(pa, stride, y, x) - at(pb, stride, y, x);
                    // One macroblock adds at most 256 * 65025 = 16646400, so 258 of them fit 32
                    // bits even in the worst case.
                    total += static_cast<uint32_t>(d * d);
                    sum_a += at(pa, stride, y, x);
                    sum_b += at(pb, stride, y, x);
                }
            // Rounded means stay in a byte: (65280 + 128) >> 8 is 255. The vector form relies on
            // this when it broadcasts them as bytes.
            const int mean_a = (sum_a + 128) >> 8, mean_b = (sum_b + 128) >> 8;
            int dev_a = 0, dev_b = 0;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    dev_a += std::abs(at(pa, stride, y, x) - mean_a);
                    dev_b += std::abs(at(pb, stride, y, x) - mean_b);
                }
            // Keeps the ratio of the deviations between about 0.80 and 1.25 without dividing. With
            // dev_b = 99, dev_a passes from 80 to 123. The + 1 lets two flat blocks agree: 205 <
            // 256 < 320.
            preserved += 205 * (dev_b + 1) < 256 * (dev_a + 1) && 256 * (dev_a + 1) < 320 * (dev_b + 1);
        }
    *sse = total;
    return preserved;
}

krv_eval_quality_fn krvChooseEvalKernel(uint32_t flags) {
    return (flags & ns_util::krv_cpu::sse2) ? krv_enc_eval_quality_sse2 : krvEvalTextureKernel;
}

uint32_t krvAqSpatialVariance(const uint16_t* sums, const uint32_t* squares, uint16_t* variance, int32_t count) {
    uint32_t total = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t m = sums[i] >> 8u;
        // Mean square minus squared mean over 256 samples. Half at 10 and half at 20: sum 3840
        // gives m = 15, squares 64000 gives 250, and 250 - 225 = 25.
        variance[i] = static_cast<uint16_t>((squares[i] >> 8) - m * m);
        total += variance[i];
    }
    return total;
}

uint32_t krvAqTemporalVariance(const uint16_t* quarter_sums, const uint32_t* squares, uint16_t* variance,
                               int32_t count) {
    uint32_t total = 0;
    for (int i = 0; i < count; ++i) {
        const uint16_t* q = quarter_sums + 4 * i;
        // The quarters add up as int, so the cast restores the 16-bit wrap of the vector form:
        // four times 20000 becomes 14464 and m = 56, not 312.
        const uint32_t m = static_cast<uint16_t>(q[0] + q[1] + q[2] + q[3]) >> 8u;
        variance[i] = static_cast<uint16_t>((squares[i] >> 8) - m * m);
        total += variance[i];
    }
    return total;
}

int32_t krvAqClassify1(const uint16_t* measure, int8_t* offset, const uint16_t* thresholds, int32_t count) {
    int32_t total = 0;
    for (int i = 0; i < count; ++i) {
        // Offsets run from -3 with no threshold reached to 5 with all eight.
        offset[i] = static_cast<int8_t>(reached(measure[i], thresholds, 8) - 3);
        total += offset[i];
    }
    return total;
}

int32_t krvAqClassify2(const uint16_t* first, const uint16_t* second, int8_t* offset,
                       const uint16_t* first_thresholds, const uint16_t* second_thresholds, int32_t count) {
    int32_t total = 0;
    for (int i = 0; i < count; ++i) {
        // Each measure contributes 0 to 6, so offsets run from -6 to 6 and three reached in each
        // gives 0.
        offset[i] = static_cast<int8_t>(reached(first[i], first_thresholds, 6) +
                                        reached(second[i], second_thresholds, 6) - 6);
        total += offset[i];
    }
    return total;
}

krvAqKernels krvChooseAqKernels(uint32_t flags) {
    krvAqKernels k{krvAqSpatialVariance, krvAqTemporalVariance, krvAqClassify1, krvAqClassify2};
    if (flags & ns_util::krv_cpu::sse2) {
        k.spatial_variance = krv_aq_mb_variance_sse2;
        k.temporal_variance = krv_aq_mb_variance_sub4_sse2;
    }
    if (flags & ns_util::krv_cpu::sse41) {
        k.classify1 = krv_aq_offset_one_sse41;
        k.classify2 = krv_aq_offset_two_sse41;
    }
    return k;
}

uint32_t BlockMeanVariance16x16(const uint8_t* pix, int32_t stride) {
    uint32_t sum = 0, squares = 0;
    for (int by = 0; by < 16; by += 4)
        for (int bx = 0; bx < 16; bx += 4) {
            uint32_t block = 0;
            for (int y = by; y < by + 4; ++y)
                for (int x = bx; x < bx + 4; ++x)
                    block += pix[static_cast<ptrdiff_t>(y) * stride + x];
            // Only the truncated mean goes on, so detail inside a 4x4 block does not show in the
            // result.
            const uint32_t mean = block >> 4;
            sum += mean;
            squares += mean * mean;
        }
    // This is 16 times the variance of the means. Eight blocks at 10 and eight at 20: 4000 - (240
    // * 240 >> 4) = 400. By the Cauchy-Schwarz inequality the subtraction cannot go below zero.
    return squares - ((sum * sum) >> 4);
}

krv_block_variance_fn krvChooseBlockVarianceKernel(uint32_t flags) {
    krv_block_variance_fn k = BlockMeanVariance16x16;
    if (flags & ns_util::krv_cpu::sse2) k = krv_block_mean_variance16x16_sse2;
    // Tested last so that AVX2 wins when both bits are set.
    if (flags & ns_util::krv_cpu::avx2) k = krv_block_mean_variance16x16_avx2;
    return k;
}

}  // namespace ns_avc
