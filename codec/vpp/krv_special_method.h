// The special method (method 26): the screen-share background's and the encoder's picture
// operations on masks, block maps and colour keys, run through ProcessEx(operation, input,
// address of the output pointer). Built so far: block maps from masks (0), the fitting of
// a rectangle's aspect into a picture (4), scaling (14) and the three-picture blend (15),
// with the shared steps they use; the composition operations answer "not built" until they
// are in. Single-threaded on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_block_map_helper.h"
#include "codec/vpp/krv_sm_kernels.h"
#include "codec/vpp/krv_upsample.h"
#include "codec/vpp/krv_upsample_bilinear.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// Operation 0's input: a mask and the working size it is classified at.
struct krvMaskSource {
    int32_t unused0, unused1;
    int32_t work_width, work_height;
    int32_t mask_width, mask_height, mask_stride;
    int32_t unused2;
    uint8_t* mask;  // 8-bit, 255 foreground
    int32_t unused3;
    int32_t mode;  // 2: three classes, scaled keeping the aspect; else two classes, plain scaling
};

class krvCSpecialMethod final : public krvIVppAlgoBase {
public:
    static constexpr int32_t kMethod = 26;

    static krvCSpecialMethod* Create(uint32_t cpu_flags);  // null when memory runs out
    explicit krvCSpecialMethod(uint32_t cpu_flags);
    ~krvCSpecialMethod() override;

    krv_result Process(krvPicture*, krvPicture*) override { return 0; }
    // 12: the placement rectangle (four int32). Other ids answer 0 (those of the composition
    // operations come with them).
    krv_result SetParam(int32_t id, void* value) override;
    krv_result ProcessEx(int32_t operation, void* input, void* output) override;

    // Shared steps, exposed for the tests and the peer checks.
    // 1 when an input a wide is small against a rectangle b wide.
    static int32_t IsSmallInput(int32_t a, int32_t b);
    // The level below which the top 1/128 of a histogram's n samples lie, by runs of bins.
    static int32_t TopLevel(const int32_t* histogram, int32_t bins, int64_t n);
    // Operation 4 on (picture width, height) and (x, y, w, h), in place.
    static krv_result FitRegion(int32_t width, int32_t height, int32_t* rect);
    // The source scaled into the target region keeping its aspect, centred, the rest of the
    // target's first plane 0.
    krv_result ScaleLetterboxed(krvPicture* source, krvPicture* target);
    krv_result ScalePicture(krvPicture* source, krvPicture* target);

private:
    krv_result EnsureSubAlgorithms();
    krv_result BuildBlockMap(const krvMaskSource* source, krvBlockMapDesc* map);
    krv_result BlendThree(krvPicture* pictures, krvPicture* output);

    uint32_t flags_;
    krv_sm_kernels k_;
    std::unique_ptr<krvCUpsample> cubic_;
    std::unique_ptr<krvCBilinear> bilinear_;
    std::unique_ptr<krvCUpSampleBilinear> upsampler_;
    uint8_t* work_mask_ = nullptr;  // operation 0's scaled mask
    int64_t work_mask_capacity_ = 0;
    int32_t rect_[4] = {};
};

}  // namespace ns_vpp
