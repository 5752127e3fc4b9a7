// Sharpening (method 10): a thresholded unsharp mask on luma. The region is blurred with a
// 3 × 3 binomial filter, and every sample that differs from its blurred value by more than
// the threshold (3) moves away from it by half the difference; flat areas and noise below
// the threshold stay as they are, and the region's border rows and columns are kept.
// Chroma is copied unless the output shares the input's chroma planes. No state but the
// kernels; runs on the caller's thread.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// (destination, destination stride, source, source stride, width, rows): rows of the 3 × 3
// binomial blur (sum >> 4), reading one row above and below; columns 0 and width − 1 are
// copied.
using krv_sharpen_blur_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                                     int32_t width, int32_t rows);
// (destination holding the blurred samples, its stride, source, its stride, width, height,
// filter word): d = source − blurred; where |d| > threshold (the low 16 bits, signed) the
// destination becomes source + ((gain · d) >> 7) (gain the high 16 bits) within 0..255,
// elsewhere the source sample.
using krv_sharpen_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                                int32_t width, int32_t height, uint32_t filter);

void krv_sharpen_blur(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_sharpen_blur_sse2(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_sharpen_blur_avx2(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_sharpen_mask(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, uint32_t);
void krv_sharpen_mask_sse2(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, uint32_t);
void krv_sharpen_mask_avx2(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, uint32_t);

class krvCSharpen final : public krvIVppAlgoBase {
public:
    static constexpr uint32_t kFilter = 0x400003;  // gain 64/128, threshold 3

    static krvCSharpen* Create(uint32_t cpu_flags);  // null when memory runs out
    // Plain kernels; SSE2 with bit 0 of the flag word; AVX2 with bit 0x100.
    explicit krvCSharpen(uint32_t cpu_flags);

    krv_result Process(krvPicture* in, krvPicture* out) override;
    // 0x80001: 1, only luma is changed.
    krv_result GetParam(int32_t id, void* value) override;

    krv_sharpen_blur_fn Blur() const { return blur_; }
    krv_sharpen_fn Mask() const { return mask_; }

private:
    krv_sharpen_blur_fn blur_;
    krv_sharpen_fn mask_;
};

}  // namespace ns_vpp
