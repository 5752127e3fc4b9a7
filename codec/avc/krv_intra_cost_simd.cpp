// The fused intra-cost kernels of the encoder distortion table, by level. The bodies are one
// set of templates (krv_intra_cost_simd.inc) compiled per level together with the intra
// kernels' bodies, whose predictions they inline.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "codec/avc/krv_enc_distortion.h"
#include "codec/avc/krv_intra_pred.h"
#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"

namespace ns_avc {

namespace lv_sse2 {
namespace {
using namespace ns_util::sse2_io;
// The included bodies read this macro, so it is set before the include and undefined right after,
// which lets the next level give it another number. The prediction bodies come before the cost
// bodies because the cost templates inline them and must find them in the same namespace.
#define KRV_INTRA_LEVEL 2
#include "codec/avc/krv_intra_pred_simd.inc"
#undef KRV_INTRA_LEVEL
// The cost level is numbered apart from the intra level because the two do not advance together:
// the SSE4.1 section pairs intra level 3 with cost level 4, the AVX2 section 4 with 5.
#define KRV_COST_LEVEL 2
#include "codec/avc/krv_intra_cost_simd.inc"
#undef KRV_COST_LEVEL
}  // namespace
}  // namespace lv_sse2

// The library headers are included above the first target region, so their inline functions are
// not built for a higher instruction set. Each level also has its own namespace with an unnamed
// one inside, so equally named templates stay separate per level; if the linker could merge them,
// an SSE2 caller might end up in a body that uses newer instructions.
KRV_TARGET_BEGIN("ssse3")
namespace lv_ssse3 {
namespace {
using namespace ns_util::sse2_io;
#define KRV_INTRA_LEVEL 3
#include "codec/avc/krv_intra_pred_simd.inc"
#undef KRV_INTRA_LEVEL
// The SAD search over nine 8x8 modes built from this level is capped at 16383 because 4 * 16383 =
// 65532 still fits 16 bits, while 4 * 16384 = 65536 would wrap to 0.
#define KRV_COST_LEVEL 3
#include "codec/avc/krv_intra_cost_simd.inc"
#undef KRV_COST_LEVEL
}  // namespace
}  // namespace lv_ssse3
KRV_TARGET_END

KRV_TARGET_BEGIN("sse4.1")
namespace lv_sse41 {
namespace {
using namespace ns_util::sse2_io;
// Same intra level as the SSSE3 section, yet the bodies are included again: the cost templates of
// this namespace need predictions compiled for the same target to inline.
#define KRV_INTRA_LEVEL 3
#include "codec/avc/krv_intra_pred_simd.inc"
#undef KRV_INTRA_LEVEL
// Only the nine-mode kernels are instantiated from this level. Their exported names end in sse4
// while the namespace is lv_sse41, which is why the nine-mode macros take the level and the name
// separately.
#define KRV_COST_LEVEL 4
#include "codec/avc/krv_intra_cost_simd.inc"
#undef KRV_COST_LEVEL
}  // namespace
}  // namespace lv_sse41
KRV_TARGET_END

KRV_TARGET_BEGIN("avx2")
namespace lv_avx2 {
namespace {
using namespace ns_util::sse2_io;
#define KRV_INTRA_LEVEL 4
#include "codec/avc/krv_intra_pred_simd.inc"
#undef KRV_INTRA_LEVEL
// Only the 16x16 kernels and the chroma SATD kernel are instantiated from this level; there is no
// AVX2 form of the sub-block kernels here.
#define KRV_COST_LEVEL 5
#include "codec/avc/krv_intra_cost_simd.inc"
#undef KRV_COST_LEVEL
}  // namespace
}  // namespace lv_avx2
// The region has to end here because the first wrappers below are the SSE2 ones, which must not be
// compiled for AVX2. The wrappers of the higher levels reopen the region that matches their
// templates.
KRV_TARGET_END

// ---- whole blocks

#define KRV_COST_16(level, measure, satd)                                                                 \
    uint32_t krv_intra_cost_16x16_##measure##_##level(uint8_t* out, const uint8_t* s, const uint8_t* src, \
                                                      int32_t* costs) {                                   \
        return lv_##level::cost16x16<satd>(out, s, src, costs);                                           \
    }
#define KRV_COST_CHROMA(level, measure, satd, aligned_source)                                         \
    uint32_t krv_intra_cost_chroma_##measure##_##level(uint8_t* out, const uint8_t* s_cb,             \
                                                       const uint8_t* s_cr, const uint8_t* src_cb,    \
                                                       const uint8_t* src_cr, int32_t* costs) {       \
        return lv_##level::cost_chroma<satd, aligned_source>(out, s_cb, s_cr, src_cb, src_cr, costs); \
    }
// ---- sub-blocks
#define KRV_COST_4X4_FOUR(level, measure, satd)                                                          \
    uint32_t krv_intra_cost_4x4_##measure##4_##level(uint8_t* out, const uint8_t* s, const uint8_t* src, \
                                                     const int32_t* penalties) {                         \
        return lv_##level::cost4x4_four<satd>(out, s, src, penalties);                                   \
    }
#define KRV_COST_4X4_NINE(level, name, measure, satd)                                                     \
    uint32_t krv_intra_cost_4x4_##measure##9_##name(                                                      \
        const uint8_t* s, const uint8_t* src, const int32_t* penalties, uint8_t* scratch, uint8_t* out) { \
        return lv_##level::cost4x4_nine<satd>(s, src, penalties, scratch, out);                           \
    }
#define KRV_COST_8X8_THREE(level, measure, sa8d)                                                     \
    uint32_t krv_intra_cost_8x8_##measure##3_##level(uint8_t* out, const uint8_t* filtered,          \
                                                     const uint8_t* src, const int32_t* penalties) { \
        return lv_##level::cost8x8_three<sa8d>(out, filtered, src, penalties);                       \
    }
#define KRV_COST_8X8_NINE(level, name, measure, sa8d, cap)                                     \
    uint32_t krv_intra_cost_8x8_##measure##9_##name(uint8_t* out, const uint8_t* src,          \
                                                    const uint8_t* filtered, uint8_t* scratch, \
                                                    const int32_t* penalties) {                \
        return lv_##level::cost8x8_nine<sa8d, cap>(out, src, filtered, scratch, penalties);    \
    }

KRV_COST_16(sse2, sad, false)
KRV_COST_16(sse2, satd, true)
KRV_COST_CHROMA(sse2, sad, false, true)
KRV_COST_CHROMA(sse2, satd, true, false)
KRV_COST_4X4_FOUR(sse2, sad, false)
KRV_COST_4X4_FOUR(sse2, satd, true)
KRV_COST_8X8_THREE(sse2, sad, false)

KRV_TARGET_BEGIN("ssse3")
KRV_COST_16(ssse3, sad, false)
KRV_COST_16(ssse3, satd, true)
KRV_COST_CHROMA(ssse3, satd, true, false)
KRV_COST_4X4_NINE(ssse3, ssse3, sad, false)
KRV_COST_4X4_NINE(ssse3, ssse3, satd, true)
KRV_COST_8X8_THREE(ssse3, sa8d, true)
// The SSSE3 SAD form packs four times a total into 16 bits: totals stop at 16383.
KRV_COST_8X8_NINE(ssse3, ssse3, sad, false, 16383)
KRV_COST_8X8_NINE(ssse3, ssse3, sa8d, true, 32767)
KRV_TARGET_END

KRV_TARGET_BEGIN("sse4.1")
KRV_COST_4X4_NINE(sse41, sse4, sad, false)
KRV_COST_4X4_NINE(sse41, sse4, satd, true)
KRV_COST_8X8_NINE(sse41, sse4, sad, false, 32767)
KRV_COST_8X8_NINE(sse41, sse4, sa8d, true, 32767)
KRV_TARGET_END

KRV_TARGET_BEGIN("avx2")
KRV_COST_16(avx2, sad, false)
KRV_COST_16(avx2, satd, true)
KRV_COST_CHROMA(avx2, satd, true, false)
KRV_TARGET_END

#undef KRV_COST_8X8_NINE
#undef KRV_COST_8X8_THREE
#undef KRV_COST_4X4_NINE
#undef KRV_COST_4X4_FOUR
#undef KRV_COST_CHROMA
#undef KRV_COST_16

}  // namespace ns_avc
