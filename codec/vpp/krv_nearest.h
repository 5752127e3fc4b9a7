// Nearest-neighbour quarter reduction (method 27): every fourth sample of every fourth row of
// the first plane, no filtering, from the plane's first sample (the region origins are not
// read). The output region must be a quarter of the input region, rounded up to even.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// (destination, source width, source height, destination stride, source row step of four
// rows, source): ⌈W / 4⌉ samples in each of ⌈H / 4⌉ rows.
using krv_nearest_fn = void (*)(uint8_t* dst, int32_t w, int32_t h, int32_t dst_stride, int32_t src_step,
                                const uint8_t* src);

void krv_nearest_quarter(uint8_t*, int32_t, int32_t, int32_t, int32_t, const uint8_t*);
void krv_nearest_quarter_sse2(uint8_t*, int32_t, int32_t, int32_t, int32_t, const uint8_t*);
void krv_nearest_quarter_ssse3(uint8_t*, int32_t, int32_t, int32_t, int32_t, const uint8_t*);
void krv_nearest_quarter_avx2(uint8_t*, int32_t, int32_t, int32_t, int32_t, const uint8_t*);

class krvCNearest final : public krvIVppAlgoBase {
public:
    explicit krvCNearest(uint32_t cpu_flags);

    krv_result Process(krvPicture* in, krvPicture* out) override;

    krv_nearest_fn Kernel() const { return kernel_; }

private:
    krv_nearest_fn kernel_;
};

}  // namespace ns_vpp
