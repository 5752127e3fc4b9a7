// SSE2 and AVX2 forms of the background-extraction kernels (krv_bgx_kernels.cpp holds the
// portable ones). Each kernel is written once in krv_bgx_simd.inc over a lane type with N
// 16-bit and D = N / 2 32-bit lanes; the lane types below add what the kernels need beyond
// the library's common lanes: rows of a block gathered into one register, 32-bit and
// single-precision lane arithmetic, table look-ups.
#include <immintrin.h>

#include <cfloat>
#include <cstdint>

#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_bgx_kernels.h"
#include "codec/vpp/krv_bgx_scalar.h"
#include "codec/vpp/krv_vpp_lanes.h"

namespace ns_vpp {

namespace {

namespace io = ns_util::sse2_io;

// Lane type for the SSE2 build: a register carries 8 words or 4 32-bit lanes, so one row of 16
// bytes or 8 chroma samples fills it. The kernels see a lane type only through these static names,
// so a helper added or changed here needs a counterpart of equal meaning in bgx256. Where one row
// fills the register, the step argument is unnamed and ignored; it exists so that the same call
// compiles for the wider type, which does use it.
struct bgx128 : vpp_lanes::x128 {
    static constexpr int D = 4;    // 32-bit lanes
    static constexpr int CR = 1;   // rows of 8 (chroma) samples per register of N words
    static constexpr int K16 = 2;  // registers per 16 words

    // ---- rows gathered into one register
    // CR rows of 16 bytes, `step` bytes apart.
    static reg load_b16_rows(const uint8_t* p, int32_t) { return io::load16(p); }
    // CR rows of 8 bytes into N words, and back with unsigned saturation.
    static reg load_c8_rows(const uint8_t* p, int32_t) { return load_bytes(p); }
    static void store_c8_rows(uint8_t* p, int32_t, reg v) { store_bytes(p, v); }
    // N / 4 rows of 4 bytes into N words, and back with unsigned saturation.
    static reg load4_rows(const uint8_t* p, int32_t s) {
        // The first unpack sets the two rows side by side as 8 bytes, the second widens them with
        // zeros: words 0 to 3 are the row at p, words 4 to 7 the row at p + s.
        return _mm_unpacklo_epi8(_mm_unpacklo_epi32(io::load4(p), io::load4(p + s)), _mm_setzero_si128());
    }
    static void store4_rows(uint8_t* p, int32_t s, reg v) {
        // Packing v with itself repeats the same 8 bytes in both halves, and only the low copy is
        // used. The pack reads words as signed, so -3 becomes 0 and 300 becomes 255, but a word of
        // 0x8000 or more also becomes 0.
        const __m128i b = _mm_packus_epi16(v, v);
        io::store4(p, b);
        // The second row sits in bytes 4 to 7 and has to come down to the bottom, because store4
        // takes the lowest four bytes.
        io::store4(p + s, _mm_srli_si128(b, 4));
    }
    // N / 4 rows of 4 words as 16-bit values, or as 32-bit values (unsigned).
    static void store4_rows_words(int16_t* p, int32_t s, reg v) {
        // The pointer is typed, so s counts 16-bit elements here and not bytes. Each store writes
        // 8 bytes, exactly the four words of one row.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + s), _mm_srli_si128(v, 8));
    }
    static void store4_rows_u32(int32_t* p, int32_t s, reg v) {
        // Interleaving with zero extends the words as unsigned, so 0xffff is stored as 65535 and
        // not as -1. The step s counts 32-bit elements.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(v, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + s), _mm_unpackhi_epi16(v, _mm_setzero_si128()));
    }
    // D / 4 rows of 4 bytes, or of 4 unsigned words, into D 32-bit lanes; and 32-bit lanes
    // back to D / 4 rows (bytes with saturation, or 32-bit values).
    static reg load4_rows_d(const uint8_t* p, int32_t) {
        // Two unpacks with zero take four bytes to words and then to 32-bit lanes. With D = 4 that
        // is a single row, which is why the step has no name.
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(io::load4(p), _mm_setzero_si128()), _mm_setzero_si128());
    }
    static reg load4_u16_rows_d(const uint16_t* p, int32_t) {
        // The 8-byte load reads just the four words wanted, so a row may end right at the end of
        // its buffer.
        return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
    static void store4_rows_d(uint8_t* p, int32_t, reg v) { store_dwords_as_bytes(p, v); }
    static void store4_rows_d32(int32_t* p, int32_t, reg v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
    // The low four words of each 8-word half as bytes: one row.
    static void store_lo4_rows(uint8_t* p, int32_t, reg v) { io::store4(p, _mm_packus_epi16(v, v)); }
    // Each 8-word half moved down by four words.
    static reg shift_half(reg v) { return _mm_srli_si128(v, 8); }

    // CR rows of 16 bytes back; CR chroma rows of U and V side by side, and back.
    static void store_b16_rows(uint8_t* p, int32_t, reg v) { io::store16(p, v); }
    static reg load_uv_rows(const uint8_t* u, const uint8_t* v, int32_t) {
        // U takes the low 8 bytes and V the high 8, so one byte operation treats both planes at
        // once. store_uv_rows relies on this same order to split them again.
        return _mm_unpacklo_epi64(io::load8(u), io::load8(v));
    }
    static void store_uv_rows(uint8_t* u, uint8_t* v, int32_t, reg x) {
        io::store8(u, x);
        // Copies the high 8 bytes to the low end, where store8 takes its data, to write the V row.
        io::store8(v, _mm_unpackhi_epi64(x, x));
    }
    // The N words of CR rows of 8 as bytes, each row's 8 twice.
    static reg dup_pack(reg w) { return _mm_packus_epi16(w, w); }
    // The sums of neighbouring byte pairs, in N words.
    static reg pair_sums(reg bytes) { return add(band(bytes, set1(0xff)), _mm_srli_epi16(bytes, 8)); }
    // (f·a + g·(255 − a) + 128) >> 8 of bytes, in 16-bit lanes (at most 255·255 + 128).
    static reg mix_bytes(reg f, reg g, reg a) {
        // The weights a and 255 − a add up to 255 while the shift divides by 256, so f = g = 255
        // gives 65153 >> 8 = 254. For f = 200, g = 100, a = 64 the sum is 12800 + 19100 + 128 =
        // 32028, and the result is 125. The AVX2 form reaches the same values by another route,
        // and a change to the rounding has to be made in both.
        const __m128i z = _mm_setzero_si128(), k255 = _mm_set1_epi16(255), k128 = _mm_set1_epi16(128);
        const auto half = [&](__m128i fw, __m128i gw, __m128i aw) {
            // The low 16 bits of each product are the whole product, since 255·255 = 65025 fits an
            // unsigned word. The sum of the two is bounded by 65025 as well because the weights
            // share 255 between them.
            const __m128i sum =
                _mm_add_epi16(_mm_mullo_epi16(fw, aw), _mm_mullo_epi16(gw, _mm_sub_epi16(k255, aw)));
            // The shift must be logical: sums above 32767 have the top bit set and an arithmetic
            // shift would smear it. The result is at most 254, so the signed reading in the pack
            // that follows does not clamp anything.
            return _mm_srli_epi16(_mm_add_epi16(sum, k128), 8);
        };
        // The low and high unpacks split the 16 bytes in order and the pack joins them in the same
        // order, so byte i of the result comes from byte i of f, g and a.
        return _mm_packus_epi16(
            half(_mm_unpacklo_epi8(f, z), _mm_unpacklo_epi8(g, z), _mm_unpacklo_epi8(a, z)),
            half(_mm_unpackhi_epi8(f, z), _mm_unpackhi_epi8(g, z), _mm_unpackhi_epi8(a, z)));
    }

    // 16 bytes as 16 words in K16 registers, and back.
    static void widen16(__m128i bytes, reg* w) {
        // Fills K16 = 2 registers, so the caller's array needs room for two: bytes 0 to 7 go to
        // w[0] and bytes 8 to 15 to w[1].
        w[0] = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
        w[1] = _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
    }
    // Undoes widen16, with words read as signed and clamped to 0..255 on the way.
    static void narrow16_store(uint8_t* p, const reg* w) { io::store16(p, _mm_packus_epi16(w[0], w[1])); }

    // ---- 16- and 32-bit lanes
    static reg ones() { return _mm_set1_epi32(-1); }
    static reg cmpeq(reg a, reg b) { return _mm_cmpeq_epi16(a, b); }
    // Signed saturation: 32767 + 1 stays 32767 here, where a plain add would wrap to -32768.
    static reg adds(reg a, reg b) { return _mm_adds_epi16(a, b); }
    static reg subs(reg a, reg b) { return _mm_subs_epi16(a, b); }
    static reg unpacklo16(reg a, reg b) { return _mm_unpacklo_epi16(a, b); }
    static reg unpackhi16(reg a, reg b) { return _mm_unpackhi_epi16(a, b); }
    // Narrows with signed saturation: lanes outside -32768..32767 are clamped and not truncated.
    // The lanes of a come first, then those of b.
    static reg packs32(reg a, reg b) { return _mm_packs_epi32(a, b); }
    static reg sub32(reg a, reg b) { return _mm_sub_epi32(a, b); }
    static reg cmpeq32(reg a, reg b) { return _mm_cmpeq_epi32(a, b); }
    // This is a bitwise choice, so each lane of the mask has to be all ones or all zeros, as the
    // compares deliver it. The AVX2 form looks only at the top bit of each byte; a partly set mask
    // would therefore give different results in the two builds.
    static reg select(reg mask, reg yes, reg no) {
        return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
    }
    // SSE2 has no packed maximum or minimum for signed 32-bit lanes, so both are put together from
    // a compare and select.
    static reg max32(reg a, reg b) { return select(_mm_cmpgt_epi32(a, b), a, b); }
    static reg min32(reg a, reg b) { return select(_mm_cmpgt_epi32(a, b), b, a); }
    // The count is a template argument because it has to be a compile-time constant for the
    // immediate form of the shift. This one copies the sign bit and so rounds towards minus
    // infinity: -5 shifted by 1 gives -3.
    template <int n>
    static reg sra32(reg a) {
        return _mm_srai_epi32(a, n);
    }
    // Shifts zeros in from the top, so a negative lane becomes a large positive one; sra32 is the
    // form for signed values.
    template <int n>
    static reg shr32(reg a) {
        return _mm_srli_epi32(a, n);
    }
    template <int n>
    static reg shl32(reg a) {
        return _mm_slli_epi32(a, n);
    }
    static reg load32(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    // D signed words into 32-bit lanes.
    static reg load_s16_d(const int16_t* p) {
        // Pairing each word with itself puts it in the upper half of its 32-bit lane, and the
        // arithmetic shift by 16 then brings it down with its sign. The word 0xfffe becomes
        // 0xfffefffe and ends as -2.
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    }
    static void store32(int32_t* p, reg v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    // D unsigned words into 32-bit lanes.
    static reg load_u16_d(const uint16_t* p) {
        // Zero extension, unlike load_s16_d: the word 0xfffe is read as 65534.
        return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
    // N unsigned words stored as N 32-bit values.
    static void store_u16_as_u32(int32_t* p, reg v) {
        // Writes 8 values, 32 bytes in all, from p on. The low four words go first, so the order
        // in memory is that of the lanes.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(v, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4), _mm_unpackhi_epi16(v, _mm_setzero_si128()));
    }
    // table[index] for each 32-bit lane.
    static reg gather32(const uint32_t* table, reg index) {
        // SSE2 has no gather instruction, so the indices go through memory and the four entries
        // are read one by one. The array needs its 16-byte alignment for the aligned store below.
        // No index is checked: each of the four lanes must hold a valid one, even if its result is
        // masked away later.
        alignas(16) int32_t at[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
        return _mm_setr_epi32(int32_t(table[at[0]]), int32_t(table[at[1]]), int32_t(table[at[2]]),
                              int32_t(table[at[3]]));
    }

    // ---- single precision
    static freg cvt(reg v) { return _mm_cvtepi32_ps(v); }
    static freg fsub(freg a, freg b) { return _mm_sub_ps(a, b); }
    static freg fdiv(freg a, freg b) { return _mm_div_ps(a, b); }
    static freg fsqrt(freg a) { return _mm_sqrt_ps(a); }
    static freg fmax(freg a, freg b) { return _mm_max_ps(a, b); }  // b where either is NaN
    // The compare result comes back as an integer register of all-ones or all-zeros lanes, ready
    // to be a mask for select. A NaN on either side gives zeros, for this and for fcmplt.
    static reg fcmpgt(freg a, freg b) { return _mm_castps_si128(_mm_cmpgt_ps(a, b)); }
    static reg fcmplt(freg a, freg b) { return _mm_castps_si128(_mm_cmplt_ps(a, b)); }
    static freg loadf(const float* p) { return _mm_loadu_ps(p); }
    static void storef(float* p, freg v) { _mm_storeu_ps(p, v); }
    // Four values, one per column of a 4 × 4 block, repeated for each row in D lanes.
    static freg load_columns4(const float* p) { return _mm_loadu_ps(p); }
    // Reinterprets the bits without converting the value: 1.0f gives 0x3f800000, where cvt goes
    // from an integer to the float of equal value. It lets float lanes pass through integer masks
    // and select, with from_bits as the way back.
    static reg bits(freg v) { return _mm_castps_si128(v); }
    static freg from_bits(reg v) { return _mm_castsi128_ps(v); }
};

namespace sse2 {
using V = bgx128;
#include "codec/vpp/krv_bgx_simd.inc"
}  // namespace sse2

}  // namespace

// Defines the exported kernels of one instruction set. The argument serves both as the suffix of
// the function names and as the namespace holding the matching instance of the shared code, so the
// two must be spelled alike. The wrappers only pass their arguments on, except the two box sums:
// the vector code takes no radius and is used for radius 7 alone, and other radii go to the
// portable kernel with the same scratch buffer. A change of a signature has to be made here and in
// the header.
#define KRV_BG_SIMD_DEFINE(level)                                                                            \
    void krv_bg_block_variation_##level(int32_t* luma, int32_t* chroma, const uint8_t* r, const uint8_t* g,  \
                                        const uint8_t* b, int32_t stride) {                                  \
        level::BlockVariation(luma, chroma, r, g, b, stride);                                                \
    }                                                                                                        \
    void krv_bg_blend_block_i420_##level(uint8_t* oy, uint8_t* ou, uint8_t* ov, int32_t os,                  \
                                         const uint8_t* fy, const uint8_t* fu, const uint8_t* fv,            \
                                         int32_t fs, const uint8_t* by, const uint8_t* bu,                   \
                                         const uint8_t* bv, int32_t bs, const uint8_t* a, int32_t as) {      \
        level::BlendBlock(oy, ou, ov, os, fy, fu, fv, fs, by, bu, bv, bs, a, as);                            \
    }                                                                                                        \
    void krv_bg_mask_neighbour_mean16_##level(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {        \
        level::NeighbourMean16(d, ds, s, ss);                                                                \
    }                                                                                                        \
    void krv_bg_quarter_box5_mean_##level(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {            \
        level::QuarterBox5Mean(d, ds, s, ss);                                                                \
    }                                                                                                        \
    uint32_t krv_bg_key_range_##level(const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t s,       \
                                      const uint8_t* key, const uint32_t* model, uint8_t* a, int32_t as) {   \
        return level::KeyRange(r, g, b, s, key, model, a, as);                                               \
    }                                                                                                        \
    uint32_t krv_bg_key_distance_##level(const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t s,    \
                                         uint8_t* a, int32_t as, int32_t kr, int32_t kg, int32_t kb,         \
                                         const uint8_t* root, int16_t il, int16_t ih, int16_t cl,            \
                                         int16_t ch, int16_t ol, int16_t oh) {                               \
        return level::KeyDistance(r, g, b, s, a, as, kr, kg, kb, root, il, ih, cl, ch, ol, oh);              \
    }                                                                                                        \
    void krv_bg_upsample4_##level(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {                    \
        level::Upsample4(d, ds, s, ss);                                                                      \
    }                                                                                                        \
    void krv_bg_products_##level(uint16_t* o, const uint8_t* a, const uint8_t* b, int32_t s, int32_t rows,   \
                                 int32_t width) {                                                            \
        level::Products(o, a, b, s, rows, width);                                                            \
    }                                                                                                        \
    void krv_bg_block_products_##level(uint16_t* o, const uint8_t* r, const uint8_t* g, const uint8_t* b,    \
                                       const uint8_t* a, int32_t s) {                                        \
        level::BlockProducts(o, r, g, b, a, s);                                                              \
    }                                                                                                        \
    void krv_bg_solve_local_##level(float* o, const int32_t* sums, const float* scale) {                     \
        level::SolveLocal(o, sums, scale);                                                                   \
    }                                                                                                        \
    uint8_t krv_bg_apply_local_##level(uint8_t* a, uint8_t* cls, const float* c, const uint8_t* r,           \
                                       const uint8_t* g, const uint8_t* b, int32_t s) {                      \
        return level::ApplyLocal(a, cls, c, r, g, b, s);                                                     \
    }                                                                                                        \
    void krv_bg_box5_sums_u8_##level(int32_t* o, int32_t os, const uint8_t* s, int32_t ss) {                 \
        level::Box5SumsU8(o, os, s, ss);                                                                     \
    }                                                                                                        \
    void krv_bg_box5_sums_u16_##level(int32_t* o, int32_t os, const uint16_t* s, int32_t ss) {               \
        level::Box5SumsU16(o, os, s, ss);                                                                    \
    }                                                                                                        \
    void krv_bg_solve_frame_##level(float* ar, float* ag, float* ab, float* b, const float* scale,           \
                                    const int32_t* sums, int32_t dist, int32_t w, int32_t h,                 \
                                    int32_t stride) {                                                        \
        level::SolveFrame(ar, ag, ab, b, scale, sums, dist, w, h, stride);                                   \
    }                                                                                                        \
    void krv_bg_box_sums_u8_##level(int32_t* o, int32_t os, const uint8_t* s, int32_t ss, int32_t rows,      \
                                    int32_t w, int32_t radius, uint16_t* scratch) {                          \
        if (radius != 7) return krv_bg_box_sums_u8(o, os, s, ss, rows, w, radius, scratch);                  \
        level::BoxSumsU8(o, os, s, ss, rows, w, scratch);                                                    \
    }                                                                                                        \
    void krv_bg_box_sums_u16_##level(int32_t* o, int32_t os, const uint16_t* s, int32_t ss, int32_t rows,    \
                                     int32_t w, int32_t radius, int32_t* scratch) {                          \
        if (radius != 7) return krv_bg_box_sums_u16(o, os, s, ss, rows, w, radius, scratch);                 \
        level::BoxSumsU16(o, os, s, ss, rows, w, scratch);                                                   \
    }                                                                                                        \
    void krv_bg_temporal_gradients_##level(uint8_t* m, uint8_t* n, uint8_t* p, uint8_t* f, const uint8_t* e, \
                                           const uint8_t* c, int32_t s, int32_t t) {                         \
        level::TemporalGradients(m, n, p, f, e, c, s, t);                                                    \
    }                                                                                                        \
    void krv_bg_temporal_accumulate_##level(int16_t* w, int16_t* v, const uint8_t* e, int32_t es,            \
                                            const int16_t* f, const uint16_t* c, int32_t wt, int32_t t) {    \
        level::TemporalAccumulate(w, v, e, es, f, c, wt, t);                                                 \
    }                                                                                                        \
    void krv_bg_temporal_agree_##level(int16_t* o, const int16_t* a, const int16_t* b, const uint8_t* f,     \
                                       int32_t t) {                                                          \
        level::TemporalAgree(o, a, b, f, t);                                                                 \
    }                                                                                                        \
    void krv_bg_temporal_spread_##level(int16_t* o, int32_t os, const uint8_t* s, int32_t ss) {              \
        level::TemporalSpread(o, os, s, ss);                                                                 \
    }                                                                                                        \
    void krv_bg_spill_alpha_##level(uint8_t* a, int32_t as, const uint8_t* r, const uint8_t* g,              \
                                    const uint8_t* b, int32_t s, const uint8_t* p, int32_t ps,               \
                                    const int32_t* key) {                                                    \
        level::SpillAlpha(a, as, r, g, b, s, p, ps, key);                                                    \
    }                                                                                                        \
    void krv_bg_despill_i420_##level(uint8_t* oy, uint8_t* ou, uint8_t* ov, int32_t os, const uint8_t* sy,   \
                                     const uint8_t* su, const uint8_t* sv, int32_t ss, const uint8_t* a,     \
                                     int32_t as, const int32_t* k, const uint8_t* sat) {                     \
        level::Despill(oy, ou, ov, os, sy, su, sv, ss, a, as, k, sat);                                       \
    }

// Expanded ahead of the AVX2 target region, so that these wrappers and the code they call are
// built without AVX2.
KRV_BG_SIMD_DEFINE(sse2)

// ---- the slots with an SSE2 form only

void krv_bg_ellipse_radii_sse2(uint16_t* out, int32_t a, int32_t b, int32_t c, int32_t d, const float* cos2,
                               const float* sin2) {
    sse2::EllipseRadii(out, a, b, c, d, cos2, sin2);
}

void krv_bg_quarter_neighbour_mean_sse2(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {
    sse2::QuarterNeighbourMean(d, ds, s, ss);
}

uint8_t krv_bg_apply_block_sse2(uint8_t* a, uint8_t* cls, const float* c, const uint8_t* r, const uint8_t* g,
                                const uint8_t* b, int32_t s) {
    return sse2::ApplyBlock(a, cls, c, r, g, b, s);
}

// Copies a block 16 luma samples wide and rows high, with its two chroma blocks 8 wide and rows /
// 2 high. With rows = 16 that is 16 luma rows and 8 rows each of U and V; an odd count rounds down
// for chroma, and zero copies nothing.
void krv_bg_copy_block_planes_sse2(uint8_t* dst_y, const uint8_t* src_y, int32_t dst_stride,
                                   int32_t src_stride, uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v,
                                   const uint8_t* src_v, int32_t rows) {
    for (int32_t y = 0; y < rows; ++y)
        io::store16(io::row(dst_y, dst_stride, y), io::load16(io::row(src_y, src_stride, y)));
    // Chroma strides are not passed in but taken as half the luma stride, so both pictures must be
    // laid out that way. A luma stride of 640 gives a chroma stride of 320.
    const int32_t dc = dst_stride / 2, sc = src_stride / 2;
    for (int32_t y = 0; y < rows / 2; ++y) {
        io::store8(io::row(dst_u, dc, y), io::load8(io::row(src_u, sc, y)));
        io::store8(io::row(dst_v, dc, y), io::load8(io::row(src_v, sc, y)));
    }
}

// Sums the absolute differences of two 16 × 16 blocks over three planes and scales the total by
// 1/256, the number of pixels. The result is about the sum of the three planes' mean differences,
// from 0 to 765. All six planes share one stride.
int32_t krv_bg_block_sad3_sse2(const uint8_t* a_r, const uint8_t* a_g, const uint8_t* a_b, const uint8_t* b_r,
                               const uint8_t* b_g, const uint8_t* b_b, int32_t stride) {
    // Each SAD leaves two partial sums, one per 8 bytes, in the low bits of the two 64-bit halves.
    // Over 48 rows a half reaches at most 48 · 8 · 255 = 97920, so 32-bit additions never carry
    // out of their lane.
    __m128i sum = _mm_setzero_si128();
    const uint8_t* const a[3] = {a_r, a_g, a_b};
    const uint8_t* const b[3] = {b_r, b_g, b_b};
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < 16; ++y)
            sum = _mm_add_epi32(sum, _mm_sad_epu8(io::load16(io::row(a[p], stride, y)),
                                                  io::load16(io::row(b[p], stride, y))));
    // Joins the two halves and rounds to nearest. If one plane differs by 10 throughout and the
    // others match, the sum is 2560 and (2560 + 128) >> 8 = 10; at the maximum, 768 · 255 = 195840
    // gives 765.
    return (io::sum64x2(sum) + 128) >> 8;
}

uint32_t krv_bg_temporal_blend_sse2(const int16_t* values, const int16_t* weights, uint8_t* alpha,
                                    int32_t stride, int32_t w) {
    return sse2::TemporalBlend(values, weights, alpha, stride, w);
}

// The code from here to KRV_TARGET_END uses AVX2 intrinsics and has to stay inside the region,
// while the SSE2 code has to stay above it. Functions defined here may only be called on a
// processor that supports AVX2.
KRV_TARGET_BEGIN("avx2")

namespace {

// Lane type for the AVX2 build, with 16 words or 8 32-bit lanes. Many AVX2 shuffles, packs and
// byte shifts work inside each 128-bit half and do not cross over. The block helpers therefore
// keep whole rows within a half, the earlier rows in the low one, so that such an operation does
// to each half what the SSE2 form does to its register.
struct bgx256 : vpp_lanes::x256 {
    static constexpr int D = 8;
    // A register now takes two rows of 8 chroma words, or one full run of 16 words, so code that
    // steps over a block by CR or K16 makes half as many passes as with bgx128.
    static constexpr int CR = 2;
    static constexpr int K16 = 1;

    // The cast leaves the upper half undefined; the insert then fills it, so no undefined bits
    // remain in the result.
    static __m256i pair128(__m128i lo, __m128i hi) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }

    // The row at p goes to the low half and the row at p + step to the high one. Both are read, so
    // both must exist.
    static reg load_b16_rows(const uint8_t* p, int32_t step) {
        return pair128(io::load16(p), io::load16(p + step));
    }
    static reg load_c8_rows(const uint8_t* p, int32_t step) {
        // The widening takes 16 adjacent bytes, so the two rows are joined in a 128-bit register
        // first. After it, each half holds the 8 words of one row.
        return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(io::load8(p), io::load8(p + step)));
    }
    static void store_c8_rows(uint8_t* p, int32_t step, reg v) {
        // Packing the extracted halves with the 128-bit instruction gives 16 bytes in row order.
        // The 256-bit pack would work within each half and leave the rows apart.
        const __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        io::store8(p, b);
        io::store8(p + step, _mm_unpackhi_epi64(b, b));
    }
    static reg load4_rows(const uint8_t* p, int32_t s) {
        // Four rows of four bytes are collected in two steps, so that words 0 to 3 hold row 0 and
        // words 12 to 15 hold row 3. The low half has rows 0 and 1, just as the SSE2 register
        // would.
        const __m128i r01 = _mm_unpacklo_epi32(io::load4(p), io::load4(p + s));
        const __m128i r23 = _mm_unpacklo_epi32(io::load4(p + 2 * s), io::load4(p + 3 * s));
        return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(r01, r23));
    }
    static void store4_rows(uint8_t* p, int32_t s, reg v) {
        // The 16 packed bytes are the four rows in order, and each shift by a further 4 bytes
        // below brings the next row to the bottom. Words are clamped to 0..255 as signed values.
        const __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        io::store4(p, b);
        io::store4(p + s, _mm_srli_si128(b, 4));
        io::store4(p + 2 * s, _mm_srli_si128(b, 8));
        io::store4(p + 3 * s, _mm_srli_si128(b, 12));
    }
    static void store4_rows_words(int16_t* p, int32_t s, reg v) {
        // Each half carries two rows of four words: rows 0 and 1 are in lo, rows 2 and 3 in hi.
        // The step counts 16-bit elements.
        const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), lo);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + s), _mm_srli_si128(lo, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 2 * s), hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 3 * s), _mm_srli_si128(hi, 8));
    }
    static void store4_rows_u32(int32_t* p, int32_t s, reg v) {
        // The halves are widened separately because 16 words make 16 32-bit values, two registers'
        // worth. Each of those holds two rows, hence the second store at p + 2 * s.
        const __m256i lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(v));
        const __m256i hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1));
        store4_rows_d32(p, s, lo);
        store4_rows_d32(p + 2 * s, s, hi);
    }
    static reg load4_rows_d(const uint8_t* p, int32_t s) {
        // Two rows of four bytes, one per half once widened. This is the layout that load_columns4
        // matches with its repeated values.
        return _mm256_cvtepu8_epi32(_mm_unpacklo_epi32(io::load4(p), io::load4(p + s)));
    }
    static reg load4_u16_rows_d(const uint16_t* p, int32_t s) {
        // The step counts 16-bit elements, as p is typed. Each row is read with an 8-byte load, so
        // nothing past its four words is touched.
        return _mm256_cvtepu16_epi32(
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + s))));
    }
    static void store4_rows_d(uint8_t* p, int32_t s, reg v) {
        // Two saturating packs clamp a 32-bit value to a byte even when it does not fit a word:
        // 70000 becomes 32767 and then 255, and -70000 becomes -32768 and then 0.
        const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        const __m128i b = _mm_packus_epi16(w, w);
        io::store4(p, b);
        io::store4(p + s, _mm_srli_si128(b, 4));
    }
    static void store4_rows_d32(int32_t* p, int32_t s, reg v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + s), _mm256_extracti128_si256(v, 1));
    }
    static void store_lo4_rows(uint8_t* p, int32_t s, reg v) {
        // After the pack, bytes 0 to 7 come from the low half and bytes 8 to 15 from the high one.
        // The low four words of the high half are thus at byte 8, which is why the second row is
        // shifted down by 8 and not by 4.
        const __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        io::store4(p, b);
        io::store4(p + s, _mm_srli_si128(b, 8));
    }
    // The byte shift does not cross the halves, so each one moves its own upper four words down
    // and fills with zeros. A store_lo4_rows after it writes the words that were 4 to 7 of each
    // half.
    static reg shift_half(reg v) { return _mm256_srli_si256(v, 8); }

    static void store_b16_rows(uint8_t* p, int32_t step, reg v) {
        io::store16(p, _mm256_castsi256_si128(v));
        io::store16(p + step, _mm256_extracti128_si256(v, 1));
    }
    static reg load_uv_rows(const uint8_t* u, const uint8_t* v, int32_t step) {
        // Each half holds the U row and then the V row of one line, as the SSE2 register does for
        // its single line. The same step is used for both planes.
        return pair128(_mm_unpacklo_epi64(io::load8(u), io::load8(v)),
                       _mm_unpacklo_epi64(io::load8(u + step), io::load8(v + step)));
    }
    static void store_uv_rows(uint8_t* u, uint8_t* v, int32_t step, reg x) {
        // Splits by line first, then by plane: the low 8 bytes of each half go to U and the high 8
        // to V, the reverse of load_uv_rows.
        const __m128i lo = _mm256_castsi256_si128(x), hi = _mm256_extracti128_si256(x, 1);
        io::store8(u, lo);
        io::store8(v, _mm_unpackhi_epi64(lo, lo));
        io::store8(u + step, hi);
        io::store8(v + step, _mm_unpackhi_epi64(hi, hi));
    }
    // Here packing within the halves is what is wanted: each row's 8 bytes appear twice in that
    // row's own half, the order in which load_uv_rows places a U row and its V row.
    static reg dup_pack(reg w) { return _mm256_packus_epi16(w, w); }
    // Multiplies the unsigned bytes by 1 and adds neighbours. A pair gives at most 510, far from
    // the saturation limit of this instruction, so the sums are exact.
    static reg pair_sums(reg bytes) { return _mm256_maddubs_epi16(bytes, _mm256_set1_epi8(1)); }
    // With byte multiply-adds: a·(f − 128) + (255 − a)·(g − 128) lies within ±32640, and
    // adding 32768 (a flip of the top bit) leaves a·f + (255 − a)·g + 128 in unsigned lanes.
    static reg mix_bytes(reg f, reg g, reg a) {
        // Flipping the top bit of a byte and reading it as signed is the same as subtracting 128:
        // 200 becomes 72 and 100 becomes -28. The multiply-add takes unsigned bytes first and
        // signed bytes second, so the samples have to be moved into the signed range while the
        // weights stay unsigned.
        const __m256i flip = _mm256_set1_epi8(char(0x80));
        const __m256i fs = _mm256_xor_si256(f, flip), gs = _mm256_xor_si256(g, flip);
        // Inverting all bits of a byte gives 255 − a without a subtraction.
        const __m256i na = _mm256_xor_si256(a, _mm256_set1_epi8(-1));
        // Weights and samples are interleaved alike, so each word lane gets a·fs + (255 − a)·gs.
        // With f = 200, g = 100, a = 64 this is 64·72 − 191·28 = -740, or 0xfd1c; the shift leaves
        // 0xfd and the final flip gives 0x7d = 125, as in the SSE2 form. The unpacks and the later
        // pack all work within halves, so the bytes return to their places.
        const __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, na), _mm256_unpacklo_epi8(fs, gs));
        const __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, na), _mm256_unpackhi_epi8(fs, gs));
        // The top bit flipped after the shift: the flip of bit 15 is the flip of bit 7 there.
        return _mm256_xor_si256(_mm256_packus_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8)), flip);
    }

    // One register takes all 16 words, so only w[0] is written, in line with K16 = 1.
    static void widen16(__m128i bytes, reg* w) { w[0] = _mm256_cvtepu8_epi16(bytes); }
    static void narrow16_store(uint8_t* p, const reg* w) { store_bytes(p, w[0]); }

    static reg ones() { return _mm256_set1_epi32(-1); }
    static reg cmpeq(reg a, reg b) { return _mm256_cmpeq_epi16(a, b); }
    static reg adds(reg a, reg b) { return _mm256_adds_epi16(a, b); }
    static reg subs(reg a, reg b) { return _mm256_subs_epi16(a, b); }
    // Interleaves within each half: the low form gives words 0 to 3 and 8 to 11 of a and b, the
    // high form words 4 to 7 and 12 to 15. The results are not in running order until packs32 puts
    // them back together.
    static reg unpacklo16(reg a, reg b) { return _mm256_unpacklo_epi16(a, b); }
    static reg unpackhi16(reg a, reg b) { return _mm256_unpackhi_epi16(a, b); }
    // Packs within each half too, which cancels the order left by the unpacks: 32-bit results from
    // the low and the high unpack, packed in that order, come out as words 0 to 15.
    static reg packs32(reg a, reg b) { return _mm256_packs_epi32(a, b); }
    static reg sub32(reg a, reg b) { return _mm256_sub_epi32(a, b); }
    static reg cmpeq32(reg a, reg b) { return _mm256_cmpeq_epi32(a, b); }
    // Chooses byte by byte on the top bit of each mask byte. With full-lane masks this equals the
    // bitwise SSE2 form, so masks should come from compares.
    static reg select(reg mask, reg yes, reg no) { return _mm256_blendv_epi8(no, yes, mask); }
    static reg max32(reg a, reg b) { return _mm256_max_epi32(a, b); }
    static reg min32(reg a, reg b) { return _mm256_min_epi32(a, b); }
    template <int n>
    static reg sra32(reg a) {
        return _mm256_srai_epi32(a, n);
    }
    template <int n>
    static reg shr32(reg a) {
        return _mm256_srli_epi32(a, n);
    }
    template <int n>
    static reg shl32(reg a) {
        return _mm256_slli_epi32(a, n);
    }
    static reg load32(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static reg load_s16_d(const int16_t* p) {
        // Reads 8 signed words, 16 bytes, and extends them across both halves in running order.
        return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static void store32(int32_t* p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static reg load_u16_d(const uint16_t* p) {
        return _mm256_cvtepu16_epi32(io::load16(reinterpret_cast<const uint8_t*>(p)));
    }
    static void store_u16_as_u32(int32_t* p, reg v) {
        // Writes 16 values, 64 bytes in all. The second store starts at p + 8, counted in 32-bit
        // elements.
        store32(p, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(v)));
        store32(p + 8, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1)));
    }
    static reg gather32(const uint32_t* table, reg index) {
        // The scale of 4 turns an index into a byte offset, as table entries are 4 bytes. All
        // eight lanes are read without a check, so each index must lie within the table even where
        // the result is dropped later.
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 4);
    }

    static freg cvt(reg v) { return _mm256_cvtepi32_ps(v); }
    static freg fsub(freg a, freg b) { return _mm256_sub_ps(a, b); }
    static freg fdiv(freg a, freg b) { return _mm256_div_ps(a, b); }
    static freg fsqrt(freg a) { return _mm256_sqrt_ps(a); }
    // Like the SSE2 form, returns b if either operand is NaN, so the order of the arguments
    // matters.
    static freg fmax(freg a, freg b) { return _mm256_max_ps(a, b); }
    // The ordered compare is false if either side is NaN, which gives the same mask as the SSE2
    // compare.
    static reg fcmpgt(freg a, freg b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GT_OQ)); }
    static reg fcmplt(freg a, freg b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LT_OQ)); }
    static freg loadf(const float* p) { return _mm256_loadu_ps(p); }
    static void storef(float* p, freg v) { _mm256_storeu_ps(p, v); }
    static freg load_columns4(const float* p) {
        // Copies the four values into both halves, so that each of the two rows from load4_rows_d
        // meets the value of its own column.
        return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p));
    }
    static reg bits(freg v) { return _mm256_castps_si256(v); }
    static freg from_bits(reg v) { return _mm256_castsi256_ps(v); }
};

namespace avx2 {
using V = bgx256;
#include "codec/vpp/krv_bgx_simd.inc"
}  // namespace avx2

}  // namespace

// Expanded inside the target region, so the wrappers are built for AVX2 along with the kernels
// they call.
KRV_BG_SIMD_DEFINE(avx2)

KRV_TARGET_END

#undef KRV_BG_SIMD_DEFINE

}  // namespace ns_vpp
