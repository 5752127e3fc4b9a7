// How closely a coded picture stays to another: the luma PSNR between the two and the share
// of macroblocks whose texture survived (their mean absolute deviations agree within about
// 0.80 to 1.25), combined into a score in 0..1 and an acceptable flag. The screen-content
// core uses it to judge a later pass of a multi-pass IDR picture against the first one.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_measure_kernels.h"
#include "codec/util/krv_result.h"
#include "codec/util/krv_yuv_pic.h"

namespace ns_avc {

class krvCEncEvaluation {
public:
    // The kernel's error total is 32 bits; pieces of this many macroblocks at most keep it
    // below 2^32 even where every sample differs by 255 (256 x 256 x 255^2 < 2^32).
    static constexpr int kMaxMbsPerPiece = 256;
    // A score above this keeps the pass.
    static constexpr double kAcceptableScore = 0.65;
    // The PSNR at which the score stops rising.
    static constexpr double kFullScorePsnr = 38.0;

    static std::unique_ptr<krvCEncEvaluation> Create(uint32_t cpu_flags);
    // The SSE2 kernel with bit 0 of the CPU-flag word, else the portable one.
    explicit krvCEncEvaluation(uint32_t cpu_flags);
    virtual ~krvCEncEvaluation() = default;

    // Compares the luma of two pictures of one size over the whole macroblocks of the first
    // one's width and height (the second is read with the first's stride). psnr is +inf for
    // identical pictures. Returns 0.
    virtual ns_util::krv_result ComputePsnr(const ns_util::krvCYuvPicBase& first,
                                            const ns_util::krvCYuvPicBase& second, int32_t* acceptable,
                                            double* score, double* psnr = nullptr) const;

    krv_eval_quality_fn kernel() const { return kernel_; }

private:
    krv_eval_quality_fn kernel_;
};

}  // namespace ns_avc
