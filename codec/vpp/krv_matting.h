// Matting (method 24): lays a cut-out foreground that carries its own alpha over an I420 or
// NV21 picture, in place, unscaled. The input is an xYUV picture (plane 0: `height` alpha
// rows, then `height` luma rows, both at the plane-0 stride; planes 1 and 2: U and V at half
// that stride) whose side data is a krvPlacement: the cut-out's top-left pixel lands at
// (x, y) of the output's planes and it covers width × height pixels, blended by
// krv_mat_blend (a = 255 gives (255·fg + 128) >> 8). The output's region size bounds the
// rectangle; an NV21 output keeps its V, U pairs at the luma stride. Every check runs before
// a pixel is written. Stateless; runs on the caller's thread.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_mat_blend.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

class krvCMatting final : public krvIVppAlgoBase {
public:
    static constexpr int32_t kMethod = 24;

    // Null when memory runs out. The CPU-flag word chooses the I420 kernel: SSE2 with bit
    // 0, AVX2 with bit 0x100 (which wins); the NV21 kernel is the portable one.
    static krvCMatting* Create(uint32_t cpu_flags);
    explicit krvCMatting(uint32_t cpu_flags);

    // 0 without a placement record (output untouched); 0 after the blend; otherwise the code
    // of the first check that fails (krv_vpp_result.h).
    krv_result Process(krvPicture* in, krvPicture* out) override;

    krv_mat_blend_i420_fn I420Kernel() const { return i420_; }
    krv_mat_blend_nv21_fn Nv21Kernel() const { return nv21_; }

private:
    krv_mat_blend_i420_fn i420_;
    krv_mat_blend_nv21_fn nv21_;
};

}  // namespace ns_vpp
