// GPU method 1: one YUV picture (I420, NV12, NV21 or YUYV) into planar RGB, with an optional
// rotation by quarter turns, by the conversion programs' kernels.
//
// Parameter entries, positional: 0 the source rhqPictureDesc, 1 the destination's (each
// with its skip-transfer flag as the value), 2 a pointer to the rotation code (0 none, 1 a
// quarter turn clockwise, 2 a half turn, 3 counter-clockwise). Kernel arguments persist
// between frames, so SetParam sets again only those whose geometry, rotation or buffers
// changed. A destination whose skip-transfer flag is 1 stays in its buffer (mapped on
// platform kind 2) for the caller to read through QueryBuffer.
#pragma once

#include <cstdint>

#include "codec/vpp/rhq_wrapper.h"

namespace ns_rhq {

class rhqColorSpaceCvt final : public rhqMethod {
public:
    static constexpr int kFormats = 32;

    rhqColorSpaceCvt();

    krv_result Init(rhqWrapper* wrapper) override;
    krv_result Uninit() override;
    krv_result SetParam(rhqParamEntry* entries, int32_t count) override;
    krv_result Run() override;
    // A rhqBufferQuery: the mapped planes of the buffer whose plane-0 host address is the
    // record's (three nulls when none).
    krv_result Query(rhqParamEntry* request, int32_t unused1, int32_t kind, int32_t unused2) override;

    // The table index of a VIDEOFMT value, or -1 for one the table has no row for.
    static int FormatIndex(int32_t format);
    // The kernel id converting `source` into `destination`, or -1.
    int32_t KernelFor(int32_t source, int32_t destination) const;
    int32_t PlatformKind() const { return platform_kind_; }

private:
    krv_result SetWorkSize(int32_t kernelId);

    int32_t source_width_ = 0;
    int32_t source_height_ = 0;
    uint32_t source_stride_[2] = {};
    rhqBuffer* source_ = nullptr;
    rhqBuffer* destination_ = nullptr;
    rhqKernel* kernel_ = nullptr;
    int32_t pairs_[kFormats][kFormats];
    int32_t platform_kind_ = 2;
    int32_t last_rotation_ = 4;  // none yet
};

}  // namespace ns_rhq
