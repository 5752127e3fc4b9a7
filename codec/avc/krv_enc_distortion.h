// The encoder's distortion table: the codec utilities' table plus the sixteen fused
// intra-cost slots (filled by the flag word from SSE2 on and empty below it; four are
// reserved and never filled) and four seven-entry copies of the base table indexed by the
// encoder's partition sizes 0 4x4, 1 4x8, 2 8x4, 3 8x8, 4 8x16, 5 16x8, 6 16x16.
// Immutable after construction, so any number of threads may read one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "codec/util/krv_distortion.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

// Fused intra-cost kernels: predict several modes of a block, measure each against the
// source, add the caller's penalties and keep the cheapest (contracts with the kernels).
using krv_intra_cost16_fn = uint32_t (*)(uint8_t* out, const uint8_t* nb, const uint8_t* src, int32_t* costs);
using krv_intra_cost_chroma_fn = uint32_t (*)(uint8_t* out, const uint8_t* nb_cb, const uint8_t* nb_cr,
                                              const uint8_t* src_cb, const uint8_t* src_cr, int32_t* costs);
using krv_intra_cost4x4_4_fn = uint32_t (*)(uint8_t* out, const uint8_t* nb, const uint8_t* src,
                                            const int32_t* penalties);
using krv_intra_cost4x4_9_fn = uint32_t (*)(const uint8_t* nb, const uint8_t* src, const int32_t* penalties,
                                            uint8_t* scratch, uint8_t* out);
using krv_intra_cost8x8_3_fn = uint32_t (*)(uint8_t* out, const uint8_t* filtered, const uint8_t* src,
                                            const int32_t* penalties);
using krv_intra_cost8x8_9_fn = uint32_t (*)(uint8_t* out, const uint8_t* src, const uint8_t* filtered,
                                            uint8_t* scratch, const int32_t* penalties);
using krv_reserved_fn = void (*)();

// The fused kernels. Common to all: the neighbour buffer of the intra table (stride 32,
// readable from S - 40), sources at stride 16 (chroma 8), penalties and totals signed 32-bit.
//
// Whole blocks (Vertical, Horizontal, DC; the caller has both neighbours): each mode's
// distortion is added to its cost entry (16x16: [0] V, [1] H, [2] DC; chroma: [0] DC, [1] H,
// [2] V, and the SSE2 and SSSE3 chroma forms add the Vertical distortion to [3] as well);
// Vertical wins when at most both others, then Horizontal when at most DC; the chosen
// prediction goes to `out` (16x16: 256 bytes at any address; chroma: Cb then Cr, 64 bytes
// each, 16-byte aligned for the SSE2 and SSSE3 forms) and its mode code is returned. SATD is
// half the exact sum of 4x4 Hadamard magnitudes at every level, so the choice does not depend
// on the processor. The SSE2 chroma SAD form reads both sources 16-byte aligned.
std::remove_pointer_t<krv_intra_cost16_fn> krv_intra_cost_16x16_sad_sse2, krv_intra_cost_16x16_sad_ssse3,
    krv_intra_cost_16x16_sad_avx2, krv_intra_cost_16x16_satd_sse2, krv_intra_cost_16x16_satd_ssse3,
    krv_intra_cost_16x16_satd_avx2;
std::remove_pointer_t<krv_intra_cost_chroma_fn> krv_intra_cost_chroma_sad_sse2, krv_intra_cost_chroma_satd_sse2,
    krv_intra_cost_chroma_satd_ssse3, krv_intra_cost_chroma_satd_avx2;

// Sub-blocks. Candidates in the mode decision's order: DC, Horizontal, Vertical,
// Horizontal_Up, Diagonal_Down_Left, Vertical_Left, Diagonal_Down_Right, Vertical_Right,
// Horizontal_Down (mode codes 2, 1, 0, 8, 3, 7, 4, 5, 6), penalties in the same order; 4x4
// sources and 8x8 sources at stride 16; 8x8 kernels read the filtered reference array.
//   - four candidates (the first four), 4x4: 16-bit totals (low 16 bits of each penalty), an
//     earlier candidate kept on ties; returns total << 16 | mode code.
//   - nine candidates, 4x4: every prediction into the scratch (160 bytes); the totals of
//     candidates 1-8 (penalties up to 32767) stop at 8191, the best of them (lowest index on
//     ties) gives way to DC when DC's total is not above it; returns index << 16 | total.
//     Forms of SSE4.1 are copies of those of SSSE3.
//   - three candidates (DC, H, V), 8x8: 32-bit totals, DC unless another is strictly lower,
//     Horizontal before Vertical on ties; writes 64 bytes with aligned stores; returns
//     mode code × 65536 + total.
//   - nine candidates, 8x8: the predictions at 64k of the scratch (612 bytes, 16-byte
//     aligned), the distortions without penalty at 576 + 4k; totals saturate at 32767 (16383
//     for the SSSE3 SAD form); the best of candidates 0-7, then Horizontal_Down only when
//     strictly lower; the filtered array 16-byte aligned; returns index << 16 | total.
// SATD is half the sum of 4x4 Hadamard magnitudes; SA8D is (s + 3) >> 2 of the 8x8 sum s for
// DC, H and V and (s + 2) >> 2 for the others (the same value: s is even), in 32 bits.
std::remove_pointer_t<krv_intra_cost4x4_4_fn> krv_intra_cost_4x4_sad4_sse2, krv_intra_cost_4x4_satd4_sse2;
std::remove_pointer_t<krv_intra_cost4x4_9_fn> krv_intra_cost_4x4_sad9_ssse3, krv_intra_cost_4x4_sad9_sse4,
    krv_intra_cost_4x4_satd9_ssse3, krv_intra_cost_4x4_satd9_sse4;
std::remove_pointer_t<krv_intra_cost8x8_3_fn> krv_intra_cost_8x8_sad3_sse2, krv_intra_cost_8x8_sa8d3_ssse3;
std::remove_pointer_t<krv_intra_cost8x8_9_fn> krv_intra_cost_8x8_sad9_ssse3, krv_intra_cost_8x8_sad9_sse4,
    krv_intra_cost_8x8_sa8d9_ssse3, krv_intra_cost_8x8_sa8d9_sse4;

inline constexpr int kEncDistortionSizes = 7;

class krvCEncDistortion : public ns_util::krvCDistortion, public ns_util::krv_aligned_object {
public:
    // Null when the object cannot be allocated.
    static krvCEncDistortion* Create(uint32_t flags);
    explicit krvCEncDistortion(uint32_t flags);
    ~krvCEncDistortion() override = default;

    krv_intra_cost4x4_4_fn IntraCost4x4Satd4 = nullptr;
    krv_intra_cost4x4_4_fn IntraCost4x4Sad4 = nullptr;
    krv_reserved_fn ReservedSatd1 = nullptr;
    krv_reserved_fn ReservedSad1 = nullptr;
    krv_reserved_fn ReservedSatd2 = nullptr;
    krv_reserved_fn ReservedSad2 = nullptr;
    krv_intra_cost16_fn IntraCost16x16Sad = nullptr;
    krv_intra_cost16_fn IntraCost16x16Satd = nullptr;
    krv_intra_cost4x4_9_fn IntraCost4x4Satd9 = nullptr;
    krv_intra_cost4x4_9_fn IntraCost4x4Sad9 = nullptr;
    krv_intra_cost8x8_3_fn IntraCost8x8Sa8d3 = nullptr;
    krv_intra_cost8x8_3_fn IntraCost8x8Sad3 = nullptr;
    krv_intra_cost8x8_9_fn IntraCost8x8Sa8d9 = nullptr;
    krv_intra_cost8x8_9_fn IntraCost8x8Sad9 = nullptr;
    krv_intra_cost_chroma_fn IntraCostChromaSatd = nullptr;
    krv_intra_cost_chroma_fn IntraCostChromaSad = nullptr;

    ns_util::krv_pixel_pair_fn SadBySize[kEncDistortionSizes];
    ns_util::krv_pixel_pair_fn SatdBySize[kEncDistortionSizes];
    ns_util::krv_pixel_pair_fn Sa8dBySize[kEncDistortionSizes];
    ns_util::krv_sad_x4_fn Sad4NeighboursBySize[kEncDistortionSizes];  // entry 0 empty
};

static_assert(sizeof(krvCEncDistortion) == sizeof(ns_util::krvCDistortion) + sizeof(void*) * (16 + 4 * 7),
              "the base, sixteen fused slots and four seven-entry arrays");

}  // namespace ns_avc
