// The bilinear scaler (method 3): the region of one picture into the region of another of the
// same format, as a row copy when the sizes are equal, through fixed-weight filters for seven
// exact reductions of 8-bit planar pictures (3:1, 4:1, 2:1, 4:3, 3:2, 8:1, 5:1), and by
// fixed-point bilinear interpolation otherwise. NV12 may also be scaled into format 3072 (one
// plane of 0, Y, U, V). Outputs larger than 640 × 360 are cut into bands of rows on the
// worker pool; the bands together give exactly the single pass.
//
// Several algorithms make their own scaler with Create and call Process directly.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_bilinear_kernels.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// Format 3072: one plane of four bytes per pixel, 0, Y, U, V.
inline constexpr int32_t kKrvFormatXyuv444 = 3072;
// Format 3328: one 8-bit plane.
inline constexpr int32_t kKrvFormatLuma = 3328;

class krvCBilinear final : public krvCVppBandedAlgo {
public:
    // Null when memory runs out. `cpu_flags` chooses the kernels.
    static krvCBilinear* Create(uint32_t cpu_flags);
    explicit krvCBilinear(uint32_t cpu_flags);
    ~krvCBilinear() override;

    krv_result Process(krvPicture* in, krvPicture* out) override;
    // Only 0x70001 (borrow the instance's pool) is known.
    krv_result SetParam(int32_t id, void* value) override;
    krv_result Run(void* job) override;

    const krv_bilinear_kernels& Kernels() const { return kernels_; }
    int32_t ScratchSize() const { return scratch_size_; }

    // How a call's format is laid out.
    struct layout {
        bool i420;
        bool nv12_to_packed;
        int32_t bytes_per_pixel;  // of plane 0
        int32_t planes;
        int32_t chroma_x_shift;
        int32_t chroma_y_shift;
    };
    // A rectangle of output samples, relative to the output region's origin.
    struct work_region {
        int32_t x;
        int32_t y;
        int32_t width;
        int32_t rows;
    };

private:
    struct job {
        const krvPicture* in;
        const krvPicture* out;
        const layout* format;
        work_region region;
    };

    krv_result ScaleRegion(const krvPicture& in, const krvPicture& out, const layout& f,
                           const work_region& r);
    krv_result ScaleFixedRatio(const krvPicture& in, const krvPicture& out, const layout& f,
                               const work_region& r);
    krv_result PackNv12(const krvPicture& in, const krvPicture& out);

    krv_bilinear_kernels kernels_;
    uint8_t* scratch_ = nullptr;  // the scaled luma of an NV12 conversion; grows, never shrinks
    int32_t scratch_size_ = 0;
};

}  // namespace ns_vpp
