// De-interlacing (method 11): removes the comb of an interlaced I420 picture with a vertical
// three-tap blend. Every inner row of every plane of the region becomes the rounded mean of
// itself and the rounded mean of its neighbours above and below, about (above + 2·row +
// below) / 4; the region's first and last rows of each plane are copied. Runs on the
// caller's thread and keeps nothing but its row kernel.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// (first of three source rows, destination row, source stride, length): the blend of the
// rows at src, src + stride and src + 2·stride into dst.
using krv_deint_row_fn = void (*)(const uint8_t* src, uint8_t* dst, int32_t stride, int32_t length);

void krv_deint_row(const uint8_t*, uint8_t*, int32_t, int32_t);
void krv_deint_row_sse2(const uint8_t*, uint8_t*, int32_t, int32_t);

class krvCDeinterlace final : public krvIVppAlgoBase {
public:
    static krvCDeinterlace* Create(uint32_t cpu_flags);  // null when memory runs out
    // The SSE2 kernel with bit 0 of the flag word.
    explicit krvCDeinterlace(uint32_t cpu_flags);

    krv_result Process(krvPicture* in, krvPicture* out) override;

    krv_deint_row_fn Row() const { return row_; }

private:
    krv_deint_row_fn row_;
};

}  // namespace ns_vpp
