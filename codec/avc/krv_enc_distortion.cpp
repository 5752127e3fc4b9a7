#include "codec/avc/krv_enc_distortion.h"

#include <algorithm>

namespace ns_avc {

krvCEncDistortion* krvCEncDistortion::Create(uint32_t flags) {
    return new (std::nothrow) krvCEncDistortion(flags);
}

// The base table is complete before its first seven sizes are copied. The fused slots stay
// empty until their kernels exist; callers fall back to prediction plus these arrays.
krvCEncDistortion::krvCEncDistortion(uint32_t flags) : krvCDistortion(flags) {
    std::copy_n(sad2, kEncDistortionSizes, SadBySize);
    std::copy_n(satd2, kEncDistortionSizes, SatdBySize);
    std::copy_n(sa8d2, kEncDistortionSizes, Sa8dBySize);
    std::copy_n(sad_x4, kEncDistortionSizes, Sad4NeighboursBySize);
}

}  // namespace ns_avc
