// Rotation (method 2): the planes of a planar picture turned a quarter clockwise (mode 1),
// half (2) or a quarter counter-clockwise (3), the mode set beforehand with parameter 0. The
// picture's width, height, first-plane stride and address must be multiples of 16; the output
// planes must be laid out for the turned size. Runs on the caller's thread.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// (source, destination, source width, source height, source stride, destination stride).
using krv_rotate_fn = void (*)(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int32_t src_stride,
                               int32_t dst_stride);

void krv_rotate90(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t);
void krv_rotate180(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t);
void krv_rotate270(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t);
// SIMD members: full-size planes (sides multiples of 16) and half-size planes (multiples of 8).
void krv_rotate90_sse2(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t);
void krv_rotate90_half_sse2(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t);
void krv_rotate180_sse2(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t);
void krv_rotate180_half_sse2(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t);
void krv_rotate180_ssse3(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t);
void krv_rotate180_half_ssse3(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t);
void krv_rotate270_sse2(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t);
void krv_rotate270_half_sse2(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t);

class krvCRotate final : public krvIVppAlgoBase {
public:
    static krvCRotate* Create(uint32_t cpu_flags);  // null when memory runs out
    explicit krvCRotate(uint32_t cpu_flags);

    krv_result Process(krvPicture* in, krvPicture* out) override;
    // 0: the mode (an int32_t), stored as given.
    krv_result SetParam(int32_t id, void* value) override;

    int32_t Mode() const { return mode_; }
    // The full-size and half-size kernel of a mode 1-3.
    krv_rotate_fn Kernel(int32_t mode, bool half) const { return kernels_[mode][half ? 1 : 0]; }

private:
    krv_rotate_fn kernels_[4][2] = {};
    int32_t mode_ = 0;
};

}  // namespace ns_vpp
