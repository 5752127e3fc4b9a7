// Doubling a plane in both directions with the fixed 2x bilinear weights: the outer output
// rows and columns repeat or blend the outer source samples (3:1 towards the nearer), every
// inner output sample takes 9, 3, 3, 1 sixteenths of its four source neighbours (the nearest
// first, the diagonal last), rounded. Chroma planes of the directional scaler and of the
// chroma up-sampler go through it.
#pragma once

#include <cstdint>

namespace ns_vpp {

// (destination, destination stride, source, source stride, source width, source rows):
// writes 2·width × 2·rows samples and reads only the width × rows source samples.
using krv_upsample_2x_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                                    int32_t width, int32_t rows);

void krv_bilinear_upsample_2x(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_bilinear_upsample_2x_sse2(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);

// The member for a CPU-flag word.
krv_upsample_2x_fn krv_bilinear_upsample_2x_for(uint32_t cpu_flags);

}  // namespace ns_vpp
