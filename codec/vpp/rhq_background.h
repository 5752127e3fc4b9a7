// GPU method 0: the per-pixel stages of the background extraction, by the background
// program's four kernels, one per mode: 0 the alpha matte against a solid key colour and
// 1 against a general backdrop through the fitted threshold table (both also flag the
// 16 × 16 blocks that are mostly backdrop), 2 the smoothed matte blending the planar RGB
// source over a replacement background into I420, and 3 the same with the key colour's
// spill suppressed.
//
// Parameter entries are handled in array order and the mode entry comes first: the later
// entries use the mode as their buffer column. Types: 0 the mode (an int32_t), 1 the planar
// RGB source (a rhqPictureDesc of a picture already in a buffer, usually the conversion's
// output), 2 the I420 output, 3 the planar RGB background, 4 the parameter record
// (rhqBgxParamSet, or rhqBgxKeyRecord in mode 3), 5 two rhqLinearDesc back to back (the
// alpha rows, the block flags), 6 the threshold table's rhqLinearDesc (mode 1); the value of
// a picture or array entry is its skip-transfer flag. A run of more than 500 ms fails so
// that the caller leaves the GPU.
#pragma once

#include <cstdint>

#include "codec/vpp/rhq_wrapper.h"

namespace ns_rhq {

// The matting parameters as the kernels read them: luminance band of the backdrop (p0,
// p1), inner and outer chroma-distance bound (p2, p3), soft zone's luminance limits (p4,
// p5), key colour R, G, B (p6 to p8); p9, p10 and `flags` are carried, not read.
struct rhqBgxParamSet {
    float p[11];
    int32_t flags;
};
static_assert(sizeof(rhqBgxParamSet) == 48);

// The spill-suppression key: hue (low 16 bits), half-widths (low 16 bits below the key hue's
// short way down, high 16 bits on it), direction c0 c1 | c2 and planes d0 d1 | d2 d3 as
// 16-bit halves, and the squared chroma threshold.
struct rhqBgxKeyRecord {
    int32_t key_hue;
    int32_t hue_half_widths;
    int32_t spill_direction[2];
    int32_t spill_planes[2];
    int32_t chroma_threshold;
};
static_assert(sizeof(rhqBgxKeyRecord) == 28);

class rhqBackgroundExtracton final : public rhqMethod {
public:
    static constexpr float kRunBudgetUs = 500000.0f;

    krv_result Init(rhqWrapper* wrapper) override;
    krv_result Uninit() override;
    krv_result SetParam(rhqParamEntry* entries, int32_t count) override;
    krv_result Run() override;
    // The caller reaches the mapped matte through the wrapper's queries.
    krv_result Query(rhqParamEntry*, int32_t, int32_t, int32_t) override { return 0; }

    int32_t Mode() const { return mode_; }
    rhqKernel* Kernel() const { return kernel_; }
    int32_t PlatformKind() const { return platform_kind_; }

private:
    krv_result TakeEntry(const rhqParamEntry& entry);
    krv_result SetArguments();
    krv_result Upload(rhqBuffer* buffer) const;

    rhqBuffer* source_ = nullptr;
    rhqBuffer* output_ = nullptr;
    rhqBuffer* background_ = nullptr;
    rhqBuffer* alpha_ = nullptr;
    rhqBuffer* block_flags_ = nullptr;
    rhqKernel* kernel_ = nullptr;
    const rhqBgxParamSet* params_ = nullptr;
    const rhqBgxKeyRecord* key_ = nullptr;
    int32_t platform_kind_ = 2;
    int32_t source_width_ = 0;
    int32_t source_height_ = 0;
    uint32_t source_stride_ = 0;
    int32_t output_width_ = 0;
    int32_t output_height_ = 0;
    uint32_t output_stride_[2] = {};
    int32_t background_args_set_ = 0;
    int32_t background_changed_ = 0;
    rhqBuffer* threshold_table_ = nullptr;
    int32_t mode_changed_ = 0;
    int32_t mode_ = 0;
};

}  // namespace ns_rhq
