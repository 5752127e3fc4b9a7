// Per-frame picture statistics of the encoder: for every macroblock of a layer, the numbers
// that rate control, adaptive quantisation, mode decision and background detection work
// from, measured against a reference picture (or the source itself for intra analysis) in
// one pass per frame, with the macroblock rows split among the codec's worker threads.
//
// What is measured depends on two words of request bits (which consumer asks): the bits a
// consumer needs stored decide the arrays kept, the bits of one frame step decide what is
// computed now. A consumer switched off in the layer configuration drops out of both.
//
//   request bit  consumer                                   array bits
//   0x01         rate control                               0x0C
//   0x02         rate control; mode decision (MD 2 or 3)    0x01
//   0x04         adaptive quantisation                      0x0C
//   0x08         adaptive quantisation                      0x03
//   0x10         background detection                       0x71
//
// Arrays (bit: contents, see krv_pic_stats_kernels.h): 0x01 block SADs, 0x02 SSD, 0x04
// sample sum, 0x08 sum of squares, 0x10 block difference sums, 0x20 block maximum
// differences, 0x40 count of samples changed by at least T, where T follows from the
// reference picture's noise level (written by background detection).
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_mb_row_jobs.h"
#include "codec/avc/krv_pic_stats_kernels.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

inline constexpr krv_result kPicStatsNotCreated = 0xffcaffee;
inline constexpr krv_result kPicStatsAllocFailed = 0xff57ffef;
inline constexpr krv_result kPicStatsNoPool = 0xff8affbf;         // PrepareThreads
inline constexpr krv_result kPicStatsReallocFailed = 0xfea0fff7;  // Compute growing the arrays
inline constexpr krv_result kPicStatsNotAllocated = 0xfe9affa0;   // Compute of arrays not kept
inline constexpr krv_result kPicStatsComputeNoPool = 0xfe8effbf;
inline constexpr krv_result kPicStatsNoJob = 0xfe58ffbf;
inline constexpr krv_result kPicStatsAsmNoJob = 0xfdf6ffbf;

// The encoder's record of one picture that travels with it through the lists.
struct krvEncPicInfo {
    uint16_t noise_level = 0;  // background detection's measure; seeds the next change threshold
};

// The noise level of a picture (0 without an information record) and the change threshold
// it gives: clamp(3L / 128, 6, 255).
uint16_t krvPictureNoiseLevel(const krvCYuvPicture& picture);
uint32_t krvChangeThreshold(uint32_t noise_level);

// Request bits the layer's consumers want: 0x03 under rate control, else 0x02 for MD 2 or
// 3; 0x0C with AQ, 0x10 with BGD.
uint32_t krvGetPicStatsFlags(const krvLayerEncodeConfig& layer);
// The array bits that the request bits need.
uint32_t krvMapPicStatsFlags(uint32_t requested);

// One pointer per array, each with one entry (four for the per-block arrays) per
// macroblock in raster order; null for arrays not kept.
struct krvPicStatsRecord {
    uint16_t* block_sad = nullptr;       // 0x01
    uint32_t* mb_ssd = nullptr;          // 0x02
    uint16_t* mb_sum = nullptr;          // 0x04
    uint32_t* mb_sum_sq = nullptr;       // 0x08
    int16_t* block_diff_sum = nullptr;   // 0x10
    uint8_t* block_max_diff = nullptr;   // 0x20
    uint16_t* mb_over_count = nullptr;   // 0x40
};

class krvCPicStats : public ns_util::krvIThreadRoutine, public ns_util::krv_aligned_object {
public:
    // One band of macroblock rows, computed by one worker. The kernels add to the total
    // after every macroblock: the records are a cache line long, so that no two workers'
    // totals share one.
    struct job {
        uint32_t first_row = 0;
        uint32_t last_row = 0;  // inclusive
        uint32_t kind = 0;      // array bits
        const krvCYuvPicture* current = nullptr;
        const krvCYuvPicture* reference = nullptr;
        int32_t total = 0;  // the band's block SADs summed
        char spare[24] = {};
    };
    static_assert(sizeof(job) == 64);

    // The vector variant when the word's detection nibble is 1 or 2 and it has SSE2, else
    // the plain one; null with kPicStatsNotCreated when none could be made.
    static std::unique_ptr<krvCPicStats> Create(uint32_t cpu_flags, ns_util::krvCThreadMgrWrapper* threads,
                                                krv_result* result);

    krvCPicStats(ns_util::krvCThreadMgrWrapper* threads, krv_result* result);
    ~krvCPicStats() override;
    krvCPicStats(const krvCPicStats&) = delete;
    krvCPicStats& operator=(const krvCPicStats&) = delete;

    // Computes one job (a `job*`): 0, or kPicStatsNoJob for null.
    krv_result Run(void* param) override;
    // Measures `current` against `reference` for the frame step's compute bits, after
    // making sure the arrays of the requested bits exist; kinds 0 clear the arrays.
    virtual krv_result Compute(const krvCYuvPicture* current, const krvCYuvPicture* reference,
                               const krvLayerEncodeConfig& layer, uint32_t requested, uint32_t compute);

    // Arrays of `bits` for a width x height layer (whole macroblocks): 0 or
    // kPicStatsAllocFailed (nothing kept).
    krv_result Alloc(uint32_t bits, int width, int height);
    void Free();
    // Splits the macroblock rows among the pool's threads: 0 or kPicStatsNoPool.
    krv_result PrepareThreads();
    // Zeroes the kept arrays of the first `count` macroblocks.
    void Clear(int count);

    const krvPicStatsRecord& record() const { return record_; }
    uint32_t allocated_bits() const { return allocated_; }
    int32_t frame_total() const { return frame_total_; }
    int mb_width() const { return mb_width_; }
    int mb_height() const { return mb_height_; }
    int job_count() const { return rows_.count(); }
    const krvPicStatsKernels& kernels() const { return kernels_; }

protected:
    krv_result RunJob(job& j);

    krvPicStatsKernels kernels_;

private:
    uint32_t allocated_ = 0;
    int mb_width_ = 0;
    int mb_height_ = 0;
    krvPicStatsRecord record_;
    int32_t frame_total_ = 0;
    ns_util::krvCThreadMgrWrapper* threads_;  // not owned
    job jobs_record_[ns_util::krvCThreadMgr::kMaxThreads];
    krvMbRowJobs rows_;
};

// The same statistics with the kernels of the CPU-flag word: SSE2, or AVX2 where present.
class krvCPicStatsASM final : public krvCPicStats {
public:
    krvCPicStatsASM(ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags, krv_result* result);
    krv_result Run(void* param) override;  // kPicStatsAsmNoJob for null
};

}  // namespace ns_avc
