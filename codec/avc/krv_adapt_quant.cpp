/*
 * Turns one frame's statistics into a QP offset per macroblock and a mean offset. Alloc comes
 * first, since Analyse works from the stored mode and macroblock counts. In modes 1 and 2 the
 * virtual variance methods fill an array and return its sum, krvAqThresholds scales that sum into
 * six thresholds, and a classifier kernel writes map_ and returns the total behind mean_offset_.
 * The classifier runs last, so a threshold error leaves the map and the mean as they were.
 */
#include "codec/avc/krv_adapt_quant.h"

#include <cmath>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr int kMapTag = 243;
constexpr int kVarianceTag = 244;

// Threshold factors of the frame mean, six per measure, by mode (1, 2). The temporal
// measure of mode 1 has three levels only (a negative factor never counts).
constexpr double kSpatialFactors[2][6] = {
    {0.079808, 0.322666, 0.707996, 1.413208, 3.119288, 13.163978},
    {0.069832, 0.282333, 0.619497, 1.236557, 2.729377, 11.518481},
};
constexpr double kTemporalFactors[2][6] = {
    {0.023943, 0.0968, 0.212399, -1.0, -1.0, -1.0},
    {0.023943, 0.0968, 0.212399, 0.423962, 0.935786, 3.949194},
};

}  // namespace

// A sum of 1000 over 10 macroblocks with factor 0.707996 gives trunc(70.7996) + 1 = 71. Only six
// entries are written; the eight-entry member arrays keep 0xFFFF in their last two.
krv_result krvAqThresholds(const double factors[6], uint32_t sum, uint32_t n, uint16_t out[6]) {
    if (n == 0) return kAqThresholdsNoMacroblocks;
    for (int i = 0; i < 6; ++i) {
        const int64_t t = int64_t(std::trunc(factors[i] * double(sum) / double(n))) + 1;
        out[i] = (t >= 0 && t <= 0xFFFF) ? uint16_t(t) : 0xFFFF;
    }
    return 0;
}

std::unique_ptr<krvCAdaptQuant> krvCAdaptQuant::Create(uint32_t cpu_flags, uintptr_t owner, krv_result* result) {
    const uint32_t nibble = (cpu_flags >> 24) & 0xf;
    std::unique_ptr<krvCAdaptQuant> aq;
    if (nibble == 1 || nibble == 2)
        aq = ns_util::krv_make_unique<krvCAdaptQuantASM>(owner, cpu_flags);
    else
        aq = ns_util::krv_make_unique<krvCAdaptQuant>(owner);
    *result = aq ? 0 : kAqNotCreated;
    return aq;
}

krvCAdaptQuant::krvCAdaptQuant(uintptr_t owner) : kernels_(krvChooseAqKernels(0)), owner_(owner) {}

krvCAdaptQuant::~krvCAdaptQuant() {
    Free();
}

krv_result krvCAdaptQuant::Alloc(const krvLayerEncodeConfig& layer, int width, int height) {
    Free();
    mode_ = layer.aq;
    mb_width_ = width >> 4;
    mb_height_ = height >> 4;
    mb_count_ = mb_width_ * mb_height_;
    // Seven spare entries cover the count rounded up to a multiple of eight: 99 macroblocks give
    // 106 entries, enough for 104.
    map_length_ = mb_count_ + 7;
    qp_ceiling_ = mode_ == 1 ? 36 : mode_ == 2 ? 37 : 51;
    // map_ stays null in mode 0 while map_length_ is already set, so a reader has to test the
    // pointer, not the length.
    if (mode_ == 0) return 0;
    map_ = static_cast<int8_t*>(ns_util::krv_aligned_calloc(size_t(map_length_), owner_, kMapTag));
    bool failed = map_ == nullptr;
    if (!failed && (mode_ == 1 || mode_ == 2)) {
        const size_t bytes = 2 * size_t(map_length_);
        spatial_ = static_cast<uint16_t*>(ns_util::krv_aligned_calloc(bytes, owner_, kVarianceTag));
        temporal_ = static_cast<uint16_t*>(ns_util::krv_aligned_calloc(bytes, owner_, kVarianceTag));
        failed = spatial_ == nullptr || temporal_ == nullptr;
    }
    if (failed) {
        Free();
        return kAqAllocFailed;
    }
    return 0;
}

// Leaves the mode and the macroblock counts alone, since Analyse rebuilds the arrays from them.
void krvCAdaptQuant::Free() {
    ns_util::krv_aligned_free(map_);
    ns_util::krv_aligned_free(spatial_);
    ns_util::krv_aligned_free(temporal_);
    map_ = nullptr;
    spatial_ = temporal_ = nullptr;
}

krv_result krvCAdaptQuant::Analyse(const krvLayerEncodeConfig& layer, int reference_class,
                                   const krvPicStatsRecord* analysis, int picture_type, int frame_qp) {
    analysis_ = analysis;
    if (layer.aq != mode_) {
        // The counts times 16 give back the same grid: 120 x 68 becomes 1920 x 1088 and shifts
        // down to 120 x 68. A pointer taken from map() earlier is stale afterwards.
        if (const krv_result rc = Alloc(layer, mb_width_ * 16, mb_height_ * 16); rc != 0) return rc;
    }
    // Only modes 1 and 2 have thresholds; any other mode gives no offsets.
    if (mode_ != 1 && mode_ != 2) {
        mean_offset_ = 0;
        return 0;
    }
    // Fine quantisation gains nothing from finer steps where the picture is flat.
    if (picture_type == 4 || frame_qp < 24) {
        mean_offset_ = 0;
        // Without the clear, the previous frame's offsets would still be in the map.
        std::memset(map_, 0, size_t(map_length_));
        return 0;
    }
    return reference_class == 1 ? AnalyseSpatial() : AnalyseSpatialTemporal();
}

krv_result krvCAdaptQuant::AnalyseSpatial() {
    const uint32_t sum = SpatialVarianceAll(analysis_->mb_sum, analysis_->mb_sum_sq, spatial_, mb_count_);
    if (const krv_result rc = krvAqThresholds(kSpatialFactors[mode_ - 1], sum, uint32_t(mb_count_),
                                              spatial_thresholds_);
        rc != 0)
        return rc;
    if (mb_count_ == 0) return kAqSpatialNoMacroblocks;
    const int32_t total = kernels_.classify1(spatial_, map_, spatial_thresholds_, mb_count_);
    // The division truncates towards zero: totals of 150 and -150 over 100 macroblocks give 1 and
    // -1.
    mean_offset_ = int8_t(total / mb_count_);
    return 0;
}

krv_result krvCAdaptQuant::AnalyseSpatialTemporal() {
    const uint32_t n = uint32_t(mb_count_);
    const uint32_t spatial = SpatialVarianceAll(analysis_->mb_sum, analysis_->mb_sum_sq, spatial_, mb_count_);
    if (const krv_result rc = krvAqThresholds(kSpatialFactors[mode_ - 1], spatial, n, spatial_thresholds_); rc != 0)
        return rc;
    const uint32_t temporal = TemporalVarianceAll(analysis_->block_sad, analysis_->mb_ssd, temporal_, mb_count_);
    if (const krv_result rc = krvAqThresholds(kTemporalFactors[mode_ - 1], temporal, n, temporal_thresholds_);
        rc != 0)
        return rc;
    // The factor -1.0 yields 0xFFFF by itself only from a mean of 2 upwards; a mean of 1 would
    // give threshold 0 and a mean of 0 would give 1, which small variances could reach.
    if (mode_ == 1) temporal_thresholds_[3] = temporal_thresholds_[4] = temporal_thresholds_[5] = 0xFFFF;
    const int32_t total = kernels_.classify2(spatial_, temporal_, map_, spatial_thresholds_, temporal_thresholds_,
                                             mb_count_);
    mean_offset_ = int8_t(total / mb_count_);
    return 0;
}

uint32_t krvCAdaptQuant::SpatialVarianceAll(const uint16_t* sums, const uint32_t* squares, uint16_t* out, int n) {
    return kernels_.spatial_variance(sums, squares, out, n);
}

uint32_t krvCAdaptQuant::TemporalVarianceAll(const uint16_t* block_sads, const uint32_t* squares, uint16_t* out,
                                             int n) {
    return kernels_.temporal_variance(block_sads, squares, out, n);
}

krvCAdaptQuantASM::krvCAdaptQuantASM(uintptr_t owner, uint32_t cpu_flags) : krvCAdaptQuant(owner) {
    kernels_ = krvChooseAqKernels(cpu_flags);
}

uint32_t krvCAdaptQuantASM::SpatialVarianceAll(const uint16_t* sums, const uint32_t* squares, uint16_t* out,
                                               int n) {
    const int even = n & ~1;
    uint32_t total = kernels_.spatial_variance(sums, squares, out, even);
    // With 99 macroblocks the kernel takes 98 and entry 98 is added here, so the total covers the
    // same n that the mean is divided by.
    if (n & 1) total += krvAqSpatialVariance(sums + even, squares + even, out + even, 1);
    return total;
}

uint32_t krvCAdaptQuantASM::TemporalVarianceAll(const uint16_t* block_sads, const uint32_t* squares, uint16_t* out,
                                                int n) {
    const int even = n & ~1;
    uint32_t total = kernels_.temporal_variance(block_sads, squares, out, even);
    // Each macroblock has four block SADs, so for n = 5 the last one starts at SAD 16 but at entry
    // 4 of the other arrays.
    if (n & 1) total += krvAqTemporalVariance(block_sads + 4 * even, squares + even, out + even, 1);
    return total;
}

}  // namespace ns_avc
