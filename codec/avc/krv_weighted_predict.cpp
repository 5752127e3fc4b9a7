#include "codec/avc/krv_weighted_predict.h"

#include <new>

namespace ns_avc {

namespace {

inline uint8_t clip1(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

template <int W>
void weight_rows(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd, int weight,
                 int offset) {
    const int round = log_wd > 0 ? 1 << (log_wd - 1) : 0;
    for (int y = 0; y < rows; ++y, dst += ds, src += ss)
        for (int x = 0; x < W; ++x)
            dst[x] = clip1(((src[x] * weight + round) >> log_wd) + offset);
}

}  // namespace

krvCWeightedPredict* krvCWeightedPredict::Create(uint32_t flags, uint32_t* error) {
    krvCWeightedPredict* wp = new (std::nothrow) krvCWeightedPredict(flags);
    if (error) *error = wp ? 0 : kWeightedPredictNoObject;
    return wp;
}

krvCWeightedPredict::krvCWeightedPredict(uint32_t flags)
    : BlockSum(krv_wp_sum_generic),
      Scale(krv_wp_scale_generic),
      Weight{krv_wp_weight_w4_generic, krv_wp_weight_w8_generic, krv_wp_weight_w16_generic} {
    (void)flags;  // the SSE2 forms replace all five entries when bit 0 is set
}

uint32_t krv_wp_sum_generic(const uint8_t* src, int32_t stride, int width, int height) {
    uint32_t sum = 0;
    for (int y = 0; y < height; ++y, src += stride)
        for (int x = 0; x < width; ++x)
            sum += src[x];
    return sum;
}

void krv_wp_scale_generic(uint8_t* dst, const uint8_t* src, int32_t stride, int width, int height, int weight,
                          int shift) {
    const int round = 1 << (shift - 1);
    for (int y = 0; y < height; ++y, dst += stride, src += stride)
        for (int x = 0; x < width; ++x)
            dst[x] = clip1((src[x] * weight + round) >> shift);
}

void krv_wp_weight_w4_generic(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                              int weight, int offset) {
    weight_rows<4>(dst, ds, src, ss, rows, log_wd, weight, offset);
}
void krv_wp_weight_w8_generic(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                              int weight, int offset) {
    weight_rows<8>(dst, ds, src, ss, rows, log_wd, weight, offset);
}
void krv_wp_weight_w16_generic(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int rows, int log_wd,
                               int weight, int offset) {
    weight_rows<16>(dst, ds, src, ss, rows, log_wd, weight, offset);
}

}  // namespace ns_avc
