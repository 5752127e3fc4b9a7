#include "codec/avc/krv_enc_evaluation.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// 10 log10(255^2): the PSNR of a mean squared error of 1.
constexpr double kPeakDb = 48.1308;

}  // namespace

std::unique_ptr<krvCEncEvaluation> krvCEncEvaluation::Create(uint32_t cpu_flags) {
    return ns_util::krv_make_unique<krvCEncEvaluation>(cpu_flags);
}

krvCEncEvaluation::krvCEncEvaluation(uint32_t cpu_flags) : kernel_(krvChooseEvalKernel(cpu_flags)) {}

ns_util::krv_result krvCEncEvaluation::ComputePsnr(const ns_util::krvCYuvPicBase& first,
                                                   const ns_util::krvCYuvPicBase& second, int32_t* acceptable,
                                                   double* score, double* psnr_out) const {
    const int width = first.width(), height = first.height(), stride = first.luma_stride();
    const int mb_width = width >> 4, mb_height = height >> 4;

    // The kernel totals in 32 bits, which wraps once the mean squared error passes about
    // 2,071 at 1080p and would make a badly failed pass look good: it sees pieces small
    // enough never to wrap, and the pieces are added in 64 bits.
    const int piece_width = std::min(mb_width, kMaxMbsPerPiece);
    const int piece_rows = std::max(1, kMaxMbsPerPiece / std::max(piece_width, 1));
    uint64_t sse = 0;
    int64_t preserved = 0;
    for (int my = 0; my < mb_height; my += piece_rows) {
        const int rows = std::min(piece_rows, mb_height - my);
        for (int mx = 0; mx < mb_width; mx += piece_width) {
            const int cols = std::min(piece_width, mb_width - mx);
            const ptrdiff_t offset = ptrdiff_t(my) * 16 * stride + mx * 16;
            uint32_t piece_sse = 0;
            preserved += kernel_(first.y() + offset, second.y() + offset, stride, cols, rows, &piece_sse);
            sse += piece_sse;
        }
    }

    const double pixels = double(width) * double(height);
    const double share = pixels > 0 ? double(preserved) * 256.0 / pixels : 0.0;
    // An error of 0 gives log10(0) = -inf: identical pictures have an infinite PSNR.
    const double psnr = kPeakDb - 10.0 * std::log10(double(sse) / pixels);
    const double s = std::min(psnr / kFullScorePsnr, 1.0) * share * share;
    if (score) *score = s;
    if (acceptable) *acceptable = s > kAcceptableScore ? 1 : 0;
    if (psnr_out) *psnr_out = psnr;
    return 0;
}

}  // namespace ns_avc
