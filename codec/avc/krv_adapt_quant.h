// Adaptive quantisation: a signed QP offset per macroblock from its local activity, so
// that flat macroblocks are coded finer and busy ones coarser. Per frame it measures every
// macroblock's sample variance (and, unless the frame starts afresh, a temporal variance
// of its differences to the reference), turns each measure's frame mean into six
// thresholds, and gives each macroblock the number of thresholds it reaches, centred on
// zero. The macroblock encoder adds the offsets (capped at the QP ceiling); the mean offset
// goes to rate control, so that the frame QP follows it.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_measure_kernels.h"
#include "codec/avc/krv_pic_stats.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

inline constexpr krv_result kAqNotCreated = 0xff99ffee;
inline constexpr krv_result kAqAllocFailed = 0xff34ffef;
inline constexpr krv_result kAqThresholdsNoMacroblocks = 0xfee9fff5;
inline constexpr krv_result kAqSpatialNoMacroblocks = 0xfe8cfff5;

// out[i] = trunc(factors[i] x sum / n) + 1, or 0xFFFF where that is not within 0..0xFFFF;
// kAqThresholdsNoMacroblocks when n is 0.
krv_result krvAqThresholds(const double factors[6], uint32_t sum, uint32_t n, uint16_t out[6]);

class krvCAdaptQuant : public ns_util::krv_aligned_object {
public:
    // The vector variant when the word's detection nibble is 1 or 2, else the plain one.
    static std::unique_ptr<krvCAdaptQuant> Create(uint32_t cpu_flags, uintptr_t owner, krv_result* result);

    explicit krvCAdaptQuant(uintptr_t owner);
    virtual ~krvCAdaptQuant();
    krvCAdaptQuant(const krvCAdaptQuant&) = delete;
    krvCAdaptQuant& operator=(const krvCAdaptQuant&) = delete;

    // Mode = the layer's adaptive quantisation; arrays for a width x height layer and the QP ceiling of the mode
    // (36 in mode 1, 37 in mode 2, else 51): 0 or kAqAllocFailed.
    krv_result Alloc(const krvLayerEncodeConfig& layer, int width, int height);
    void Free();

    // One frame's offsets from the statistics (block SADs, SSD, sample sums, sums of
    // squares). Reference class 1 (a frame without a usable reference) measures the samples
    // alone; a skipped picture (type 4) or a frame QP below 24 gets no offsets. On an error
    // the map and the mean offset keep their previous values.
    krv_result Analyse(const krvLayerEncodeConfig& layer, int reference_class, const krvPicStatsRecord* analysis,
                       int picture_type, int frame_qp);

    const int8_t* map() const { return map_; }
    int map_length() const { return map_length_; }
    uint8_t qp_ceiling() const { return qp_ceiling_; }
    int8_t mean_offset() const { return mean_offset_; }
    int mode() const { return mode_; }
    const uint16_t* spatial_variances() const { return spatial_; }
    const uint16_t* temporal_variances() const { return temporal_; }
    const uint16_t* spatial_thresholds() const { return spatial_thresholds_; }
    const uint16_t* temporal_thresholds() const { return temporal_thresholds_; }
    const krvAqKernels& kernels() const { return kernels_; }

protected:
    // The variance kernels over n macroblocks, returning the sum of the variances.
    virtual uint32_t SpatialVarianceAll(const uint16_t* sums, const uint32_t* squares, uint16_t* out, int n);
    virtual uint32_t TemporalVarianceAll(const uint16_t* block_sads, const uint32_t* squares, uint16_t* out, int n);

    krvAqKernels kernels_;

private:
    krv_result AnalyseSpatial();
    krv_result AnalyseSpatialTemporal();

    uintptr_t owner_;
    int8_t* map_ = nullptr;
    uint8_t qp_ceiling_ = 51;
    int8_t mean_offset_ = 0;
    int mb_width_ = 0;
    int mb_height_ = 0;
    int mb_count_ = 0;
    int map_length_ = 0;
    int mode_ = 0;
    const krvPicStatsRecord* analysis_ = nullptr;
    uint16_t* spatial_ = nullptr;
    uint16_t* temporal_ = nullptr;
    uint16_t temporal_thresholds_[8] = {0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF};
    uint16_t spatial_thresholds_[8] = {0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF};
};

// Vector kernels by the CPU-flag word (SSE2 variances, SSE4.1 classifiers); the variances
// run on pairs of macroblocks, an odd last one takes the plain formula.
class krvCAdaptQuantASM final : public krvCAdaptQuant {
public:
    krvCAdaptQuantASM(uintptr_t owner, uint32_t cpu_flags);

protected:
    uint32_t SpatialVarianceAll(const uint16_t* sums, const uint32_t* squares, uint16_t* out, int n) override;
    uint32_t TemporalVarianceAll(const uint16_t* block_sads, const uint32_t* squares, uint16_t* out,
                                 int n) override;
};

}  // namespace ns_avc
