#include "codec/avc/krv_enc_distortion.h"

#include <algorithm>

#include "codec/util/krv_memory.h"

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

void* krvCEncDistortion::operator new(size_t size, const std::nothrow_t&) noexcept {
    return ns_util::krv_aligned_malloc(size, 0, 0);
}

void krvCEncDistortion::operator delete(void* block) noexcept {
    ns_util::krv_aligned_free(block);
}

void krvCEncDistortion::operator delete(void* block, const std::nothrow_t&) noexcept {
    ns_util::krv_aligned_free(block);
}

}  // namespace ns_avc
