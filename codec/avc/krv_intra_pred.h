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
};

static_assert(sizeof(krvCIntraPred) == sizeof(void*) * (1 + 69 + 2), "a vtable, 69 slots, owner and scratch");

// SSE2 kernels, named by group and mode: every mode of the 16x16 and chroma groups, the
// modes without a direction of the 4x4 and filtered 8x8 groups; the constructor stores them
// when the flag word has bit 0. Each equals its slot's portable kernel and reads
// only its neighbours. The buffer forms store aligned: their destinations are 16-byte
// aligned.
std::remove_pointer_t<krv_intra_buf_fn> krv_intra_16x16buf_v_sse2, krv_intra_16x16buf_h_sse2,
    krv_intra_16x16buf_dc_sse2, krv_intra_16x16buf_plane_sse2, krv_intra_16x16buf_dcl_sse2,
    krv_intra_16x16buf_dct_sse2, krv_intra_16x16buf_dc128_sse2, krv_intra_chromabuf_dc_sse2,
    krv_intra_chromabuf_h_sse2, krv_intra_chromabuf_v_sse2, krv_intra_chromabuf_plane_sse2,
    krv_intra_chromabuf_dcl_sse2, krv_intra_chromabuf_dct_sse2, krv_intra_chromabuf_dc128_sse2;
std::remove_pointer_t<krv_intra4x4_fn> krv_intra_4x4_v_sse2, krv_intra_4x4_h_sse2, krv_intra_4x4_dc_sse2,
    krv_intra_4x4_dcl_sse2, krv_intra_4x4_dct_sse2, krv_intra_4x4_dc128_sse2;
std::remove_pointer_t<krv_intra8x8ref_fn> krv_intra_8x8ref_v_sse2, krv_intra_8x8ref_h_sse2, krv_intra_8x8ref_dc_sse2,
    krv_intra_8x8ref_dcl_sse2, krv_intra_8x8ref_dct_sse2, krv_intra_8x8ref_dc128_sse2;
std::remove_pointer_t<krv_intra_stride_fn> krv_intra_16x16_v_sse2, krv_intra_16x16_h_sse2, krv_intra_16x16_dc_sse2,
    krv_intra_16x16_plane_sse2, krv_intra_16x16_dcl_sse2, krv_intra_16x16_dct_sse2, krv_intra_16x16_dc128_sse2,
    krv_intra_chroma_dc_sse2, krv_intra_chroma_h_sse2, krv_intra_chroma_v_sse2, krv_intra_chroma_plane_sse2,
    krv_intra_chroma_dcl_sse2, krv_intra_chroma_dct_sse2, krv_intra_chroma_dc128_sse2;

// The filter class of an 8x8 block from its availability byte.
constexpr int krvIntraFilterClass(uint32_t avail) {
    const int c = (avail & 0x01 ? 1 : 0) + (avail & 0x02 ? 2 : 0);
    return c == 3 && (avail & 0x10) ? 4 : c;
}

}  // namespace ns_avc
