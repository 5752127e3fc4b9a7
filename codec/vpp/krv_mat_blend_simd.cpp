// SSE2 and AVX2 forms of the matting blend's I420 kernel (krv_mat_blend.cpp holds the
// portable one). SSE2 blends 16 samples a step; AVX2 32, rows of 16 to 31 samples 16 at a
// time; rows narrower than a step go sample by sample. Chroma rows take as many samples a
// step as luma rows.
#include <immintrin.h>

#include "codec/util/krv_target.h"
#include "codec/vpp/krv_mat_blend.h"
#include "codec/vpp/krv_vpp_lanes.h"

namespace ns_vpp {

namespace {

using luma_row_fn = void (*)(const uint8_t* a, const uint8_t* f, const uint8_t* b, uint8_t* o, int32_t w);
using chroma_row_fn = void (*)(const uint8_t* a0, const uint8_t* a1, const uint8_t* fu, const uint8_t* fv,
                               const uint8_t* bu, const uint8_t* bv, uint8_t* ou, uint8_t* ov, int32_t cw);

// The walk both forms share: every luma row, then every chroma row (its block's two alpha
// rows with it), each handed to the form's row blend.
template <luma_row_fn Luma, chroma_row_fn Chroma>
void BlendI420(const uint8_t* alpha, int32_t as, const uint8_t* fy, const uint8_t* fu, const uint8_t* fv,
               int32_t fs, const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int32_t bs, uint8_t* oy,
               uint8_t* ou, uint8_t* ov, int32_t os, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        Luma(alpha + int64_t(y) * as, fy + int64_t(y) * fs, by + int64_t(y) * bs, oy + int64_t(y) * os, w);
    const int32_t fcs = fs / 2, bcs = bs / 2, ocs = os / 2;
    for (int32_t y = 0; y < h / 2; ++y) {
        const uint8_t* a0 = alpha + int64_t(2 * y) * as;
        const int64_t f = int64_t(y) * fcs, b = int64_t(y) * bcs, o = int64_t(y) * ocs;
        Chroma(a0, a0 + as, fu + f, fv + f, bu + b, bv + b, ou + o, ov + o, w / 2);
    }
}

// SSE2 has no byte multiply-add: (f·a + b·(255 − a) + 128) >> 8 over 16-bit lanes, whose
// sum stays below 2^16.
struct sse2_lanes : vpp_lanes::x128 {
    static reg mix_words(reg f, reg b, reg a) {
        const reg weighted = add(mullo(f, a), mullo(b, sub(set1(255), a)));
        return shr<8>(add(weighted, set1(128)));
    }
    static reg mix_bytes(reg f, reg b, reg a) {
        return pack_bytes(mix_words(lo_words(f), lo_words(b), lo_words(a)),
                          mix_words(hi_words(f), hi_words(b), hi_words(a)));
    }
};

namespace sse2 {
using V = sse2_lanes;
constexpr int32_t kChromaRound = 2;
#include "codec/vpp/krv_mat_blend_simd.inc"

void Luma(const uint8_t* a, const uint8_t* f, const uint8_t* b, uint8_t* o, int32_t w) {
    if (!LumaRow(a, f, b, o, w)) LumaSamples(a, f, b, o, w);
}
void Chroma(const uint8_t* a0, const uint8_t* a1, const uint8_t* fu, const uint8_t* fv, const uint8_t* bu,
            const uint8_t* bv, uint8_t* ou, uint8_t* ov, int32_t cw) {
    if (!ChromaRow(a0, a1, fu, fv, bu, bv, ou, ov, cw)) ChromaSamples(a0, a1, fu, fv, bu, bv, ou, ov, cw);
}
}  // namespace sse2

}  // namespace

void krv_mat_blend_i420_sse2(const uint8_t* alpha, int32_t as, const uint8_t* fy, const uint8_t* fu,
                             const uint8_t* fv, int32_t fs, const uint8_t* by, const uint8_t* bu,
                             const uint8_t* bv, int32_t bs, uint8_t* oy, uint8_t* ou, uint8_t* ov, int32_t os,
                             int32_t w, int32_t h) {
    BlendI420<sse2::Luma, sse2::Chroma>(alpha, as, fy, fu, fv, fs, by, bu, bv, bs, oy, ou, ov, os, w, h);
}

KRV_TARGET_BEGIN("avx2")

namespace {

// With a byte multiply-add: the pairs (a, 255 − a) times (f − 128, b − 128) give
// f·a + b·(255 − a) − 128·255 within 16 signed bits; adding 128·255 + 128 = 2^15 makes it the
// unsigned sum plus 128, shifted down by 8. The interleaving and the pack keep each 128-bit
// lane's own order, so the bytes stay in place.
template <class Lanes>
struct madd_lanes : Lanes {
    using reg = typename Lanes::reg;
    static reg mix_bytes(reg f, reg b, reg a) {
        const reg bias = Lanes::set1_8(0x80), high = Lanes::set1(-32768);
        const reg fs = Lanes::bxor(f, bias), bs = Lanes::bxor(b, bias),
                  inverse = Lanes::bxor(a, Lanes::set1_8(0xff));
        const reg lo = Lanes::maddubs(Lanes::unpacklo8(a, inverse), Lanes::unpacklo8(fs, bs));
        const reg hi = Lanes::maddubs(Lanes::unpackhi8(a, inverse), Lanes::unpackhi8(fs, bs));
        return Lanes::packus_in_lanes(Lanes::template shr<8>(Lanes::add(lo, high)),
                                      Lanes::template shr<8>(Lanes::add(hi, high)));
    }
};

// The byte operations the multiply-add needs, in each lane type.
struct x256_bytes : vpp_lanes::x256 {
    static reg unpacklo8(reg a, reg b) { return _mm256_unpacklo_epi8(a, b); }
    static reg unpackhi8(reg a, reg b) { return _mm256_unpackhi_epi8(a, b); }
    static reg maddubs(reg u, reg s) { return _mm256_maddubs_epi16(u, s); }
    static reg packus_in_lanes(reg lo, reg hi) { return _mm256_packus_epi16(lo, hi); }
};
struct x128_bytes : vpp_lanes::x128 {
    static reg unpacklo8(reg a, reg b) { return _mm_unpacklo_epi8(a, b); }
    static reg unpackhi8(reg a, reg b) { return _mm_unpackhi_epi8(a, b); }
    static reg maddubs(reg u, reg s) { return _mm_maddubs_epi16(u, s); }
    static reg packus_in_lanes(reg lo, reg hi) { return _mm_packus_epi16(lo, hi); }
};

// The AVX2 form's chroma alpha is the truncated mean, at every width.
namespace avx2 {
using V = madd_lanes<x256_bytes>;
constexpr int32_t kChromaRound = 0;
#include "codec/vpp/krv_mat_blend_simd.inc"
}  // namespace avx2

namespace avx2_128 {
using V = madd_lanes<x128_bytes>;
constexpr int32_t kChromaRound = 0;
#include "codec/vpp/krv_mat_blend_simd.inc"
}  // namespace avx2_128

void LumaAvx2(const uint8_t* a, const uint8_t* f, const uint8_t* b, uint8_t* o, int32_t w) {
    if (!avx2::LumaRow(a, f, b, o, w) && !avx2_128::LumaRow(a, f, b, o, w)) avx2::LumaSamples(a, f, b, o, w);
}
void ChromaAvx2(const uint8_t* a0, const uint8_t* a1, const uint8_t* fu, const uint8_t* fv, const uint8_t* bu,
                const uint8_t* bv, uint8_t* ou, uint8_t* ov, int32_t cw) {
    if (!avx2::ChromaRow(a0, a1, fu, fv, bu, bv, ou, ov, cw) &&
        !avx2_128::ChromaRow(a0, a1, fu, fv, bu, bv, ou, ov, cw))
        avx2::ChromaSamples(a0, a1, fu, fv, bu, bv, ou, ov, cw);
}

}  // namespace

KRV_TARGET_END

void krv_mat_blend_i420_avx2(const uint8_t* alpha, int32_t as, const uint8_t* fy, const uint8_t* fu,
                             const uint8_t* fv, int32_t fs, const uint8_t* by, const uint8_t* bu,
                             const uint8_t* bv, int32_t bs, uint8_t* oy, uint8_t* ou, uint8_t* ov, int32_t os,
                             int32_t w, int32_t h) {
    BlendI420<LumaAvx2, ChromaAvx2>(alpha, as, fy, fu, fv, fs, by, bu, bv, bs, oy, ou, ov, os, w, h);
}

}  // namespace ns_vpp
