// Motion-compensation interpolation: luma quarter samples with the standard's 6-tap filter
// and 4:2:0 chroma eighth samples, as a table of kernels by position family and block
// width, two dispatchers that chain them for one block, a scratch for the two-pass
// positions and an edge area for reference blocks beyond the picture's margin.
//
// Kernels read 8-bit samples through signed strides and check nothing; an entry exists
// only at the listed widths (every other is null and never called). Reference pictures
// carry 32 luma and 16 chroma margin samples, so blocks whose 6-tap reach stays inside the
// margin read the picture directly; others go through krv_interp_emulate_edge first.
// One instance serves one thread (scratch and edge area are its own).
#pragma once

#include <cstdint>
#include <type_traits>

#include "codec/util/krv_memory.h"

namespace ns_avc {

using krv_avg_fn = void (*)(const uint8_t* first, const uint8_t* second, int32_t first_stride,
                            int32_t second_stride, uint8_t* dst, int32_t dst_stride, int height);
using krv_copy_fn = void (*)(uint8_t* dst, const uint8_t* src, int32_t src_stride, int32_t dst_stride,
                             int height);
using krv_luma_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                             int width, int height);
// Two-pass positions; the pitch of the 16-bit scratch is in bytes.
using krv_luma2_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                              int16_t* scratch, int32_t scratch_pitch, int width, int height);
using krv_luma_keep_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                                  int width, int height, int16_t* intermediates);
using krv_luma_from_keep_fn = void (*)(uint8_t* dst, int32_t dst_stride, int width, int height,
                                       const int16_t* intermediates);
using krv_chroma1_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                                int width, int height, int fraction);
using krv_chroma2_fn = void (*)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                                int width, int height, int x_frac, int y_frac, uint32_t weights);

inline constexpr uint32_t kInterpNoObject = 0xff98ffee;
inline constexpr uint32_t kInterpNoMemory = 0xfedcffef;  // scratch or edge area
inline constexpr int kInterpKeepPitch = 32;              // values per row of the kept sums

class krvCInterPolate : public ns_util::krv_aligned_object {
public:
    // Null with *error set when the object (0xff98ffee) or its areas (0xfedcffef) cannot be
    // allocated. max_width is 16 for the decoder, 17 for the encoder's motion search.
    static krvCInterPolate* Create(uintptr_t owner, uint32_t* error, int max_width, uint32_t flags);
    krvCInterPolate(uintptr_t owner, uint32_t* error, int max_width, uint32_t flags);
    virtual ~krvCInterPolate();
    krvCInterPolate(const krvCInterPolate&) = delete;
    krvCInterPolate& operator=(const krvCInterPolate&) = delete;

    // src is the integer-position sample of the block's top-left; fractions are the vector's
    // low bits (quarters for luma, eighths for chroma). `intermediates` is null except for
    // the motion search's kept form (x_frac 2, y_frac 0 or 2, widths 9 and 17).
    int InterpolateLuma(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride, int x_frac,
                        int y_frac, int width, int height, int16_t* intermediates);
    int InterpolateChroma(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                          int x_frac, int y_frac, int width, int height);

    uint8_t* EdgeLuma = nullptr;  // 21 x 21, pitch 21
    uint8_t* EdgeCb = nullptr;    // 9 x 9, pitch 9 (shares the luma room, used after it)
    uint8_t* EdgeCr = nullptr;    // 9 x 9 at EdgeArea + 441
    krv_avg_fn Avg[17] = {};
    krv_copy_fn Copy[17] = {};
    krv_luma_fn LumaH[18] = {};
    krv_luma_fn LumaV[17] = {};
    // The vertical half samples of a block of any width (1 or more): whole planes at once,
    // such as the motion search's, which is two columns wider than its block.
    krv_luma_fn LumaVAny = nullptr;
    krv_luma2_fn LumaHV[18] = {};
    krv_luma_keep_fn LumaHKeep[18] = {};
    krv_luma_from_keep_fn LumaHVKeep[18] = {};
    krv_luma2_fn LumaIK[17][2] = {};  // i, k
    krv_luma2_fn LumaFQ[17][2] = {};  // f, q
    krv_chroma1_fn ChromaH[9] = {};
    krv_chroma1_fn ChromaV[9] = {};
    krv_chroma2_fn ChromaHV[9] = {};
    uintptr_t Owner;
    uint32_t ChromaWeights[64];  // entry y·8 + x: weights of A, B, C, D from the low byte up
    int16_t* Scratch = nullptr;  // (ScratchWidth + 8) · ScratchWidth values
    int ScratchWidth;
    uint8_t* EdgeArea = nullptr;  // 882 bytes

private:
    void UseSse2();
    void UseAvx2();
};

// Fills a block_width × block_height block whose sample (i, j) is the reference sample at
// (clamp(x + i), clamp(y + j)); src points at reference sample (x, y), which may lie
// outside the picture. Reads only samples inside the picture.
int krv_interp_emulate_edge(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                            int block_width, int block_height, int x, int y, int picture_width,
                            int picture_height);

// The portable kernel of LumaVAny, which its SIMD forms use for rows narrower than 4.
std::remove_pointer_t<krv_luma_fn> krv_interp_luma_v_any_c;

// SSE2 kernels, one per entry they fill (family and width in the name; w8b is 9 wide, w16b
// 17 wide); the constructor stores them when the flag word has bit 0. Each equals its
// entry's portable kernel and reads no sample that kernel would not. Copy w16 stores whole
// aligned rows: its destination rows start on 16-byte boundaries. The two-pass kernels keep
// their sums in registers and leave the scratch untouched. The 8-wide keep forms serve the
// 17-wide entries only.
std::remove_pointer_t<krv_avg_fn> krv_interp_avg_w4_sse2, krv_interp_avg_w8_sse2, krv_interp_avg_w16_sse2;
std::remove_pointer_t<krv_copy_fn> krv_interp_copy_w4_sse2, krv_interp_copy_w8_sse2, krv_interp_copy_w16_sse2;
std::remove_pointer_t<krv_luma_fn> krv_interp_luma_h_w4_sse2, krv_interp_luma_h_w8_sse2, krv_interp_luma_h_w8b_sse2,
    krv_interp_luma_h_w16_sse2, krv_interp_luma_h_w16b_sse2, krv_interp_luma_v_w4_sse2, krv_interp_luma_v_w8_sse2,
    krv_interp_luma_v_w16_sse2, krv_interp_luma_v_any_sse2;
std::remove_pointer_t<krv_luma2_fn> krv_interp_luma_hv_w4_sse2, krv_interp_luma_hv_w8_sse2,
    krv_interp_luma_hv_w8b_sse2, krv_interp_luma_hv_w16_sse2, krv_interp_luma_hv_w16b_sse2, krv_interp_luma_i_w4_sse2,
    krv_interp_luma_k_w4_sse2, krv_interp_luma_i_w8_sse2, krv_interp_luma_k_w8_sse2, krv_interp_luma_i_w16_sse2,
    krv_interp_luma_k_w16_sse2, krv_interp_luma_f_w4_sse2, krv_interp_luma_q_w4_sse2, krv_interp_luma_f_w8_sse2,
    krv_interp_luma_q_w8_sse2, krv_interp_luma_f_w16_sse2, krv_interp_luma_q_w16_sse2;
std::remove_pointer_t<krv_luma_keep_fn> krv_interp_luma_h_tmp_w8_sse2, krv_interp_luma_h_tmp_w8b_sse2,
    krv_interp_luma_h_tmp_w16b_sse2;
std::remove_pointer_t<krv_luma_from_keep_fn> krv_interp_luma_hv_tmp_w8_sse2, krv_interp_luma_hv_tmp_w8b_sse2,
    krv_interp_luma_hv_tmp_w16b_sse2;
std::remove_pointer_t<krv_chroma1_fn> krv_interp_chroma_h_w4_sse2, krv_interp_chroma_h_w8_sse2,
    krv_interp_chroma_v_w4_sse2, krv_interp_chroma_v_w8_sse2;
std::remove_pointer_t<krv_chroma2_fn> krv_interp_chroma_hv_w4_sse2, krv_interp_chroma_hv_w8_sse2;

// AVX2 kernels of the luma entries 9, 16 and 17 wide and of the vertical one of any width
// (0x100, stored after the SSE2 ones; the narrower entries, averages, copies and chroma keep
// SSE2). They read what the portable kernels read and keep their sums in registers.
std::remove_pointer_t<krv_luma_fn> krv_interp_luma_h_w8b_avx2, krv_interp_luma_h_w16_avx2, krv_interp_luma_h_w16b_avx2,
    krv_interp_luma_v_w16_avx2, krv_interp_luma_v_any_avx2;
std::remove_pointer_t<krv_luma2_fn> krv_interp_luma_hv_w8b_avx2, krv_interp_luma_hv_w16_avx2,
    krv_interp_luma_hv_w16b_avx2, krv_interp_luma_i_w16_avx2, krv_interp_luma_k_w16_avx2, krv_interp_luma_f_w16_avx2,
    krv_interp_luma_q_w16_avx2;
std::remove_pointer_t<krv_luma_keep_fn> krv_interp_luma_h_tmp_w8b_avx2, krv_interp_luma_h_tmp_w16b_avx2;
std::remove_pointer_t<krv_luma_from_keep_fn> krv_interp_luma_hv_tmp_w8b_avx2, krv_interp_luma_hv_tmp_w16b_avx2;

}  // namespace ns_avc
