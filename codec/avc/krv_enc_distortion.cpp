#include "codec/avc/krv_enc_distortion.h"

#include <algorithm>

#include "codec/util/krv_cpu.h"

namespace ns_avc {

krvCEncDistortion* krvCEncDistortion::Create(uint32_t flags) {
    return new (std::nothrow) krvCEncDistortion(flags);  // the caller owns it
}

// The base table is complete before its first seven sizes are copied. The fused slots have
// no portable forms: without SSE2 they stay empty and callers fall back to prediction plus
// these arrays. Each level overwrites what an earlier one stored.
krvCEncDistortion::krvCEncDistortion(uint32_t flags) : krvCDistortion(flags) {
    namespace cpu = ns_util::krv_cpu;
    std::copy_n(sad2, kEncDistortionSizes, SadBySize);
    std::copy_n(satd2, kEncDistortionSizes, SatdBySize);
    std::copy_n(sa8d2, kEncDistortionSizes, Sa8dBySize);
    std::copy_n(sad_x4, kEncDistortionSizes, Sad4NeighboursBySize);
    if (flags & cpu::sse2) {
        IntraCost4x4Satd4 = krv_intra_cost_4x4_satd4_sse2;
        IntraCost4x4Sad4 = krv_intra_cost_4x4_sad4_sse2;
        IntraCost16x16Sad = krv_intra_cost_16x16_sad_sse2;
        IntraCost16x16Satd = krv_intra_cost_16x16_satd_sse2;
        IntraCost8x8Sad3 = krv_intra_cost_8x8_sad3_sse2;
        IntraCostChromaSatd = krv_intra_cost_chroma_satd_sse2;
        IntraCostChromaSad = krv_intra_cost_chroma_sad_sse2;
    }
    if (flags & cpu::ssse3) {
        IntraCost16x16Sad = krv_intra_cost_16x16_sad_ssse3;
        IntraCost16x16Satd = krv_intra_cost_16x16_satd_ssse3;
        IntraCost4x4Satd9 = krv_intra_cost_4x4_satd9_ssse3;
        IntraCost4x4Sad9 = krv_intra_cost_4x4_sad9_ssse3;
        IntraCost8x8Sa8d3 = krv_intra_cost_8x8_sa8d3_ssse3;
        IntraCost8x8Sa8d9 = krv_intra_cost_8x8_sa8d9_ssse3;
        IntraCost8x8Sad9 = krv_intra_cost_8x8_sad9_ssse3;
        IntraCostChromaSatd = krv_intra_cost_chroma_satd_ssse3;
    }
    if (flags & cpu::sse41) {
        IntraCost4x4Satd9 = krv_intra_cost_4x4_satd9_sse4;
        IntraCost4x4Sad9 = krv_intra_cost_4x4_sad9_sse4;
        IntraCost8x8Sa8d9 = krv_intra_cost_8x8_sa8d9_sse4;
        IntraCost8x8Sad9 = krv_intra_cost_8x8_sad9_sse4;
    }
    if (flags & cpu::avx2) {
        IntraCost16x16Sad = krv_intra_cost_16x16_sad_avx2;
        IntraCost16x16Satd = krv_intra_cost_16x16_satd_avx2;
        IntraCostChromaSatd = krv_intra_cost_chroma_satd_avx2;
    }
}

}  // namespace ns_avc
