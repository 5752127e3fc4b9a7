// Intra prediction for 8-bit 4:2:0 pictures: one table of kernels per block kind and
// destination form, filled once by the constructor, and the scratch that the 8x8 kernels
// filter their reference samples into. Callers gather the neighbour samples into a buffer
// of stride 32 and pass S, the position of the block's top-left sample in it:
//   p[x, -1] at S - 32 + x, p[-1, y] at S + 32y - 1, p[-1, -1] at S - 33.
// Kernels read only those positions (up to p[15, -1] for 8x8 and 16x16, p[7, -1] for 4x4
// and chroma), never the block's own; the buffer must be readable from S - 36 on. The
// caller picks the mode code (the reduced DC forms when neighbours are missing) and, for a
// block with a top but no top-right neighbour, copies the last top sample into the
// above-right positions first.
//
// Mode codes: 4x4 and 8x8 use the standard's 0-8, then 9 DC from the left only, 10 DC from
// the top only, 11 constant 128. 16x16 uses 0-3 (V, H, DC, plane), chroma 0-3 (DC, H, V,
// plane); both then 4 DC left only, 5 DC top only, 6 constant 128.
//
// The filtered reference array of the 8x8 modes (32 bytes, 16-byte aligned): index 6 is a
// copy of 7, 7..14 p'[-1, 7..0] (bottom first), 15 p'[-1, -1], 16..31 p'[0..15, -1].
#pragma once

#include <cstdint>
#include <type_traits>

namespace ns_avc {

using krv_intra4x4_fn = void (*)(uint8_t* dst, const uint8_t* s);            // 16 bytes, stride 4
using krv_intra8x8ref_fn = void (*)(uint8_t* dst, const uint8_t* filtered);  // 64 bytes, stride 8
using krv_intra_buf_fn = void (*)(uint8_t* dst, const uint8_t* s);           // stride 16 or 8
using krv_intra_stride_fn = void (*)(uint8_t* dst, int32_t stride, const uint8_t* s);
using krv_intra8x8_fn = void (*)(uint8_t* dst, uint8_t* scratch, uint32_t avail, const uint8_t* s);
using krv_filter8x8_fn = void (*)(uint8_t* filtered, uint32_t avail, const uint8_t* s);

inline constexpr int kIntraNeighbourStride = 32;
inline constexpr uint32_t kIntraPredNoMemory = 0xfe3cffef;  // the object or its filter scratch
inline constexpr uint32_t kIntraFilterScratchBytes = 17;

class krvCIntraPred {
public:
    // `result` receives 0, or the allocation failure of the filter scratch; an owner whose
    // predictor has no scratch fails its own initialisation with that code.
    static krvCIntraPred* Create(uintptr_t owner, uint32_t flags, uint32_t* result = nullptr);
    krvCIntraPred(uintptr_t owner, uint32_t flags, uint32_t* result = nullptr);
    virtual ~krvCIntraPred();
    krvCIntraPred(const krvCIntraPred&) = delete;
    krvCIntraPred& operator=(const krvCIntraPred&) = delete;

    // Pred8x8 of the mode with this object's scratch.
    int Predict8x8(uint8_t* dst, uint32_t avail, int mode, const uint8_t* s) {
        Pred8x8[mode](dst, FilterScratch, avail, s);
        return 0;
    }

    // 69 slots; the index within a group is the mode code (FilterRef8x8: the availability
    // class c = top + 2·left, 4 when both and the top-left exist; class 0 does nothing).
    krv_intra4x4_fn Pred4x4[12];
    krv_intra8x8ref_fn Pred8x8Ref[12];
    krv_intra_buf_fn Pred16x16Buf[7];
    krv_intra_buf_fn PredChromaBuf[7];
    krv_intra_stride_fn Pred16x16[7];
    krv_intra_stride_fn PredChroma[7];
    krv_intra8x8_fn Pred8x8[12];
    krv_filter8x8_fn FilterRef8x8[5];

    uintptr_t Owner;
    uint8_t* FilterScratch;  // 17 bytes, 32-byte aligned; meaningless between calls

private:
    void UseSse2();
    void UseSsse3();
    void UseAvx2();
};

static_assert(sizeof(krvCIntraPred) == sizeof(void*) * (1 + 69 + 2), "a vtable, 69 slots, owner and scratch");

// SIMD kernels, named krv_intra_<group>_<mode>_<level>. Each equals its slot's portable
// kernel and reads only its neighbours; the constructor stores them by the flag word, SSE2
// (bit 0: every slot but the do-nothing filter), then SSSE3 (bit 2: the slots below), then
// AVX2 (0x100: the chroma buffer). The buffer groups store aligned: their destinations are
// 16-byte aligned, and the chroma buffer 32-byte aligned where AVX2 is chosen.
#define KRV_INTRA_NXN_MODES(group, level)                                                                   \
    krv_intra_##group##_v_##level, krv_intra_##group##_h_##level, krv_intra_##group##_dc_##level,          \
        krv_intra_##group##_ddl_##level, krv_intra_##group##_ddr_##level, krv_intra_##group##_vr_##level, \
        krv_intra_##group##_hd_##level, krv_intra_##group##_vl_##level, krv_intra_##group##_hu_##level,   \
        krv_intra_##group##_dcl_##level, krv_intra_##group##_dct_##level, krv_intra_##group##_dc128_##level
#define KRV_INTRA_16X16_MODES(group, level)                                                                \
    krv_intra_##group##_v_##level, krv_intra_##group##_h_##level, krv_intra_##group##_dc_##level,         \
        krv_intra_##group##_plane_##level, krv_intra_##group##_dcl_##level, krv_intra_##group##_dct_##level, \
        krv_intra_##group##_dc128_##level
#define KRV_INTRA_CHROMA_MODES(group, level)                                                               \
    krv_intra_##group##_dc_##level, krv_intra_##group##_h_##level, krv_intra_##group##_v_##level,         \
        krv_intra_##group##_plane_##level, krv_intra_##group##_dcl_##level, krv_intra_##group##_dct_##level, \
        krv_intra_##group##_dc128_##level

std::remove_pointer_t<krv_intra4x4_fn> KRV_INTRA_NXN_MODES(4x4, sse2), krv_intra_4x4_dc_ssse3, krv_intra_4x4_ddr_ssse3,
    krv_intra_4x4_vr_ssse3, krv_intra_4x4_hd_ssse3, krv_intra_4x4_vl_ssse3, krv_intra_4x4_hu_ssse3;
std::remove_pointer_t<krv_intra8x8ref_fn> KRV_INTRA_NXN_MODES(8x8ref, sse2), krv_intra_8x8ref_ddl_ssse3,
    krv_intra_8x8ref_hu_ssse3;
std::remove_pointer_t<krv_intra8x8_fn> KRV_INTRA_NXN_MODES(8x8, sse2);
std::remove_pointer_t<krv_filter8x8_fn> krv_intra_filter8x8_top_sse2, krv_intra_filter8x8_left_sse2,
    krv_intra_filter8x8_lefttop_sse2, krv_intra_filter8x8_all_sse2;
std::remove_pointer_t<krv_intra_buf_fn> KRV_INTRA_16X16_MODES(16x16buf, sse2), krv_intra_16x16buf_h_ssse3,
    krv_intra_16x16buf_dc_ssse3, krv_intra_16x16buf_dcl_ssse3, krv_intra_16x16buf_dct_ssse3,
    KRV_INTRA_CHROMA_MODES(chromabuf, sse2), krv_intra_chromabuf_h_ssse3, krv_intra_chromabuf_plane_ssse3,
    KRV_INTRA_CHROMA_MODES(chromabuf, avx2);
std::remove_pointer_t<krv_intra_stride_fn> KRV_INTRA_16X16_MODES(16x16, sse2), krv_intra_16x16_h_ssse3,
    krv_intra_16x16_dc_ssse3, krv_intra_16x16_dcl_ssse3, krv_intra_16x16_dct_ssse3,
    KRV_INTRA_CHROMA_MODES(chroma, sse2), krv_intra_chroma_h_ssse3, krv_intra_chroma_plane_ssse3;

// Which filtered samples an 8x8 mode reads, and where the predictor's 17-byte scratch window
// starts in the filtered array's index space: left, corner and top 0..7 need all 17 bytes
// (base 7); the top row with its above-right part 16 (base 16); the left column or the top
// row alone 8.
struct krvIntra8x8Need {
    bool left, corner, top;
    int base;
};
inline constexpr krvIntra8x8Need kKrvIntra8x8Need[12] = {
    {false, false, true, 16}, {true, false, false, 7}, {true, false, true, 7},   {false, false, true, 16},
    {true, true, true, 7},    {true, true, true, 7},   {true, true, true, 7},    {false, false, true, 16},
    {true, false, false, 7},  {true, false, false, 7}, {false, false, true, 16}, {false, false, false, 16},
};

// The filter class of an 8x8 block from its availability byte.
constexpr int krvIntraFilterClass(uint32_t avail) {
    const int c = (avail & 0x01 ? 1 : 0) + (avail & 0x02 ? 2 : 0);
    return c == 3 && (avail & 0x10) ? 4 : c;
}

}  // namespace ns_avc
