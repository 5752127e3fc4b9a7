// Explicit weighted sample prediction for one reference list, and two measurements on the
// same arithmetic that the encoder's scene analysis uses: a block's sample sum and a block
// scaled by a weight. A read-only kernel table after construction.
#pragma once

#include <cstdint>

namespace ns_avc {

using krv_wp_sum_fn = uint32_t (*)(const uint8_t* src, int32_t stride, int width, int height);
// dst = Clip1((src · weight + 2^(shift − 1)) >> shift); shift ≥ 1; one stride for both.
using krv_wp_scale_fn = void (*)(uint8_t* dst, const uint8_t* src, int32_t stride, int width, int height,
                                 int weight, int shift);
// dst = Clip1(((src · weight + 2^(logWD − 1)) >> logWD) + offset), or src · weight + offset
// for logWD 0; the shift is arithmetic; dst may equal src.
using krv_wp_weight_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                                  int rows, int log_wd, int weight, int offset);

inline constexpr uint32_t kWeightedPredictNoObject = 0xffd7ffee;

class krvCWeightedPredict {
public:
    static krvCWeightedPredict* Create(uint32_t flags, uint32_t* error);
    explicit krvCWeightedPredict(uint32_t flags);
    virtual ~krvCWeightedPredict() = default;

    // The sum and scale slots over an area of any width: the slots take the widest part
    // that is a multiple of 8 and at least 16 (what their vector forms need), the plain
    // forms any columns beyond it.
    uint32_t SumPixels(const uint8_t* plane, int32_t stride, int width, int height) const;
    // dst = Clip1((src · weight + 16) >> 5).
    void ScalePixels(uint8_t* dst, const uint8_t* src, int32_t stride, int width, int height, int weight) const;

    krv_wp_sum_fn BlockSum;
    krv_wp_scale_fn Scale;
    krv_wp_weight_fn Weight[3];  // 4-, 8- and 16-wide blocks
};

uint32_t krv_wp_sum_generic(const uint8_t* src, int32_t stride, int width, int height);
void krv_wp_scale_generic(uint8_t* dst, const uint8_t* src, int32_t stride, int width, int height, int weight,
                          int shift);
void krv_wp_weight_w4_generic(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                              int weight, int offset);
void krv_wp_weight_w8_generic(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                              int weight, int offset);
void krv_wp_weight_w16_generic(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                               int weight, int offset);

// The SSE2 forms, installed for bit 0: the same results for the slice header's ranges
// (weights and offsets −128..127, logWD 0..7). BlockSum and Scale take widths that are
// multiples of 8; Scale's destination rows start on 16-byte boundaries.
uint32_t krv_wp_sum_sse2(const uint8_t* src, int32_t stride, int width, int height);
void krv_wp_scale_sse2(uint8_t* dst, const uint8_t* src, int32_t stride, int width, int height, int weight,
                       int shift);
void krv_wp_weight_w4_sse2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                           int weight, int offset);
void krv_wp_weight_w8_sse2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                           int weight, int offset);
void krv_wp_weight_w16_sse2(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                            int weight, int offset);

}  // namespace ns_avc
