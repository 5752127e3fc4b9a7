// The encoder's distortion table: the codec utilities' table plus the sixteen fused
// intra-cost slots (empty until the kernel issue fills them by the flag word; four are
// reserved and never filled) and four seven-entry copies of the base table indexed by the
// encoder's partition sizes 0 4x4, 1 4x8, 2 8x4, 3 8x8, 4 8x16, 5 16x8, 6 16x16.
// Immutable after construction, so any number of threads may read one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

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
