// The two-stage down-scaler (method 17). A picture whose region is not exactly 16:9 goes
// through the bilinear scaler alone; a 16:9 picture goes through the cubic resampler, first
// reduced by the bilinear scaler to a 640 × 360 I420 intermediate when it is wider than 640.
// Its members keep their own threading: the instance's pool never reaches them.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_upsample.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

class krvCTwoStageDownsample final : public krvIVppAlgoBase {
public:
    // Null when the resampler (or memory) cannot be had.
    static krvCTwoStageDownsample* Create(uint32_t cpu_flags);
    ~krvCTwoStageDownsample() override;

    krv_result Process(krvPicture* in, krvPicture* out) override;

    const krvPicture& Intermediate() const { return intermediate_; }

private:
    krvCTwoStageDownsample();

    std::unique_ptr<krvCBilinear> bilinear_;
    std::unique_ptr<krvCUpsample> resampler_;
    krvPicture intermediate_{};  // 640 × 360 I420, made by the first 16:9 picture
};

}  // namespace ns_vpp
