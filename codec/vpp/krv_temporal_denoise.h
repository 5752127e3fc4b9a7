// Temporal denoise (method 20): a non-recursive temporal filter over an I420 stream. Every
// 2 × 2 luma group with its U and V sample becomes a weighted mean of the co-sited samples
// of the current picture and the four before it, where an earlier picture takes part only
// if it resembles the current one there after both were smoothed by a 5 × 5 box. The
// similarity thresholds follow a running noise estimate per 16 × 16 luma block and per 8 × 8
// chroma block (the median and mean of its last 32 block differences). The filter decides by
// itself, from the noise level over many pictures, whether denoising is worth it; a caller
// can switch it off through parameter 3. Moving or changed content fails the similarity test
// and passes through unchanged. One instance serves one stream.
//
// Two ways of use: Process alone (it analyses the picture itself, then copies or filters),
// or analysis first: ProcessEx(0, picture, holder) writes the decision (1 denoise, 2 pass
// through) and the caller runs Process only for pictures decided 1.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_tdn_kernels.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// Parameter 3: the caller's level; five levels in a row above the high bound switch the
// filter off, five below the low bound on again. A non-zero reset puts the noise threshold
// back to 5.
struct krvTdnLevel {
    int32_t reserved;
    int32_t level;
    uint8_t reset;
};

class krvCTemporalDenoise final : public krvCVppBandedAlgo {
public:
    static constexpr int32_t kParamLevel = 3;
    static constexpr int32_t kDecisionDenoise = 1;
    static constexpr int32_t kDecisionPass = 2;
    static constexpr int32_t kMaxHeight = 721;  // taller regions pass through

    static krvCTemporalDenoise* Create(uint32_t cpu_flags);  // null when memory runs out
    // Runs the CPU test (whether the machine counts as fast) and picks the kernels.
    explicit krvCTemporalDenoise(uint32_t cpu_flags);
    ~krvCTemporalDenoise() override;

    krv_result Process(krvPicture* in, krvPicture* out) override;
    krv_result SetParam(int32_t id, void* value) override;
    // (0, krvPicture*, int32_t** decision holder): the analysis.
    krv_result ProcessEx(int32_t type, void* picture, void* holder) override;
    krv_result Run(void* job) override;

    const krv_tdn_kernels& Kernels() const { return kernels_; }
    int32_t NoiseThreshold() const { return noise_threshold_; }
    int32_t HighLevel() const { return high_level_; }
    int32_t LowLevel() const { return low_level_; }
    bool Enabled() const { return enabled_; }
    bool Active() const { return active_; }
    int32_t Bands() const { return jobs_count_; }
    uint64_t PictureCounter() const { return pictures_; }
    int32_t NoiseLevel() const { return noise_level_; }

private:
    struct frame {
        uint8_t* buffer;
        uint8_t* y;
        uint8_t* u;
        uint8_t* v;
    };
    struct block_stat {
        int32_t x, y, offset;
        uint8_t history[33];
        uint8_t histogram[256];
        uint8_t high;
        int32_t sum, mean, median;
    };
    struct job {
        const krvPicture* in;
        const krvPicture* out;
        int32_t first, end;  // block rows
        int32_t type;        // 0 analysis, 1 filter
        int32_t index;       // selects the scratch row
    };

    void CpuTest();
    krv_result SetUp(int32_t w, int32_t h);
    void FreeBuffers();
    krv_result Analyse(const krvPicture& in, int32_t* decision);
    krv_result RunJobs(int32_t type, const krvPicture* in, const krvPicture* out);
    void CopyHistory(const krvPicture& in, int32_t first, int32_t end);
    void MeasureBlocks(const krvPicture& in, int32_t first, int32_t end);
    void Store(block_stat& b, int32_t value, uint8_t* noise, int32_t index) const;
    void UpdateNoiseLevel();
    void FilterBand(const job& j);
    void Thresholds(int32_t first, int32_t end);
    void Copy(const krvPicture& in, const krvPicture& out, int32_t first, int32_t end) const;

    krv_tdn_kernels kernels_;
    bool analysis_done_ = false;
    bool enabled_ = true;
    bool ring_pending_ = false;
    bool active_ = false;
    bool pool_shared_ = false;  // one band until a pool is shared
    int32_t jobs_count_ = 1;
    job jobs_[kMaxBands] = {};
    uint64_t pictures_ = 0, run_denoise_ = 0, quiet_run_ = 0, noisy_run_ = 0;
    uint64_t caller_low_run_ = 0, caller_high_run_ = 0, active_pictures_ = 0;
    int32_t noise_threshold_ = 5, high_level_ = 65, low_level_ = 50;
    int32_t width_ = 0, height_ = 0, w16_ = 0, h16_ = 0, cw_ = 0, ch_ = 0;
    int32_t stride_ = 0, rows_ = 0, cstride_ = 0, crows_ = 0;
    int32_t bw_ = 0, bh_ = 0, blocks_ = 0;
    // What the buffers can hold, so that a smaller size reuses them.
    int64_t frame_capacity_ = 0, scratch_capacity_ = 0;
    int32_t block_capacity_ = 0;
    frame history_[5] = {};
    frame smoothed_[5] = {};
    block_stat* stats_[3] = {};  // Y, U, V
    uint8_t* noise_[3] = {};
    uint8_t* thresholds_[3] = {};
    int16_t* scratch_ = nullptr;  // eight rows of stride_ values
    int32_t ring_ = 0, next_ = 1, prev_ = 32;
    int32_t noise_level_ = 0;
    int32_t average_[3] = {};
};

}  // namespace ns_vpp
