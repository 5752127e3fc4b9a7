// Colour range adaption (method 13): rewrites the samples of an I420 region between full
// range (0..255) and video range (16..235 luma, 16..240 chroma), into a second picture of the
// same region size. Mode 0 compresses full to video range, any other mode expands. The
// colour-space converter keeps a private one for sources whose range differs from its own.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// One plane's samples mapped: (source, source stride, destination, destination stride,
// width, height).
using krv_range_map_fn = void (*)(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t height);

void krv_range_luma_compress(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void krv_range_luma_expand(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void krv_range_chroma_compress(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void krv_range_chroma_expand(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void krv_range_luma_compress_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void krv_range_luma_expand_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void krv_range_chroma_compress_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void krv_range_chroma_expand_sse2(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);

class krvCColorAdaption final : public krvIVppAlgoBase {
public:
    static krvCColorAdaption* Create(uint32_t cpu_flags);  // null when memory runs out
    explicit krvCColorAdaption(uint32_t cpu_flags);

    krv_result Process(krvPicture* in, krvPicture* out) override;
    // 0: the mode (an int32_t).
    krv_result SetParam(int32_t id, void* value) override;

    int32_t Mode() const { return mode_; }
    // Luma compress, luma expand, chroma compress, chroma expand.
    const krv_range_map_fn* Kernels() const { return kernels_; }

private:
    int32_t mode_ = 0;
    krv_range_map_fn kernels_[4];
};

}  // namespace ns_vpp
