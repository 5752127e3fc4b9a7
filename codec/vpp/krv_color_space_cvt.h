// The colour-space converter (method 1): the region of one picture into an equal region of
// another, between packed RGB, planar RGB and planar, semi-planar and packed YUV. At most
// three stages (source, an intermediate I420 or RGBA picture, destination), each step one
// kernel of the table; pictures above 640 × 360 are cut into slices of even row counts that
// run on the worker pool. Between two YUV formats, a source that declares another colour
// range than the converter produces goes through the colour range adaption (the destination
// must then be I420).
//
// Parameters: 0 the output range (0 limited, 1 full, the default), 64 the thread count
// (0 or less: the processor count), 0x70001 the instance's pool.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/vpp/krv_color_adaption.h"
#include "codec/vpp/krv_color_kernels.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// Format 3072, which only the converter (and the bilinear scaler) write: 0, Y, U, V per pixel.
inline constexpr int32_t VIDEOFMT_XYUV444 = 3072;

class krvCColorSpaceCvt final : public krvCVppBandedAlgo {
public:
    static constexpr int32_t kParamRange = 0;
    static constexpr int32_t kParamThreads = 64;

    static krvCColorSpaceCvt* Create(uint32_t cpu_flags);  // null when memory runs out
    explicit krvCColorSpaceCvt(uint32_t cpu_flags);
    ~krvCColorSpaceCvt() override;

    krv_result Process(krvPicture* in, krvPicture* out) override;
    krv_result SetParam(int32_t id, void* value) override;
    // One slice through every stage of the current picture.
    krv_result Run(void* slice) override;

    int32_t OutputRange() const { return range_; }
    int32_t SliceCount() const { return slices_; }
    const krv_color_kernels& Kernels() const { return kernels_; }

    // One picture of a stage: plane pointers at the region (or slice) origin, strides,
    // format. Plane 3 is the luma of xYUV.
    struct stage {
        uint8_t* plane[4];
        int32_t stride[3];
        int32_t format;
    };

private:
    static constexpr int kMaxStages = 3;

    krv_result Prepare(const krvPicture& in, const krvPicture& out, int32_t w, int32_t h, bool* adapt);
    krv_result Plan(stage from, stage to, int32_t w, int32_t h);
    krv_result Step(const stage& from, const stage& to, int32_t w, int32_t rows);
    krv_result I420ToRgb(const stage& from, const stage& to, int32_t w, int32_t rows);

    krv_color_kernels kernels_;
    uint32_t cpu_flags_;
    int32_t range_ = 1;
    int32_t requested_threads_;
    int32_t default_threads_;
    std::unique_ptr<krvCColorAdaption> adaption_;
    int32_t adaption_mode_ = -1;

    uint8_t* buffer_ = nullptr;  // the intermediate pictures; grows, never shrinks
    int64_t buffer_size_ = 0;
    stage intermediate_i420_{};
    stage intermediate_rgba_{};
    stage range_i420_{};

    // The current picture: its stages, and where each slice starts.
    stage stages_[kMaxStages]{};
    int32_t stage_count_ = 0;
    int32_t width_ = 0;
    int32_t slices_ = 1;
    int32_t slice_rows_ = 0;
    int32_t height_ = 0;
    krv_result slice_results_[kMaxBands] = {};
};

}  // namespace ns_vpp
