// Background detection: once per frame, the macroblocks that have not really changed against
// the reference picture (noise only, no moving edge, no colour shift) are marked in a byte
// map (1 = background). It works from the background statistics of the picture-statistics
// record, checks the chroma planes itself, and runs two passes over bands of macroblock
// rows on the worker threads: a decision per macroblock, then a clean-up against its
// neighbours. It also measures the frame's noise level (the rounded mean SAD of the
// macroblocks below the frame's mean) and stores it in the current picture's information,
// where it sets the change threshold of the frame that references this one.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_enc_measure_kernels.h"
#include "codec/avc/krv_mb_row_jobs.h"
#include "codec/avc/krv_pic_stats.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

inline constexpr krv_result kBgdAllocFailed = 0xff8cffef;
inline constexpr krv_result kBgdPicturesDiffer = 0xff53ffbd;
inline constexpr krv_result kBgdDetectNoPool = 0xff2cffbf;
inline constexpr krv_result kBgdNoPool = 0xff7dffbf;  // PrepareThreads
inline constexpr krv_result kBgdNoJob = 0xffb1ffbf;

// What the first pass derives per macroblock from the statistics.
struct krvBgFeature {
    uint16_t diff_sum;  // |sum of the four 8x8 signed difference sums|
    uint16_t sad;       // sum of the four 8x8 SADs
    uint16_t spread;    // largest minus smallest 8x8 difference sum
    uint8_t peak;       // largest 8x8 maximum difference
    uint8_t floor;      // smallest 8x8 maximum difference
    uint8_t decision;   // 1: background candidate
    uint8_t colour;     // 1: the chroma test rejected the candidate
};

// Sides of a macroblock's 8x8 chroma blocks, by bit.
enum : uint32_t { kBgSideLeft = 1, kBgSideRight = 2, kBgSideTop = 4, kBgSideBottom = 8 };

class krvCBackgroundDetect : public ns_util::krvIThreadRoutine, public ns_util::krv_aligned_object {
public:
    // A job updates its sums after every macroblock: the records are a cache line long, so
    // that no two workers' sums share one.
    struct job {
        uint32_t first_row = 0;
        uint32_t last_row = 0;  // inclusive
        int64_t sad_sum = 0;    // SADs of the macroblocks below the frame's mean
        uint32_t below = 0;     // how many
        int32_t background = 0;
        char spare[40] = {};
    };
    static_assert(sizeof(job) == 64);

    // Kernels from the process's CPU-flag word.
    static std::unique_ptr<krvCBackgroundDetect> Create(uintptr_t owner, ns_util::krvCThreadMgrWrapper* threads,
                                                        krv_result* result);
    krvCBackgroundDetect(uintptr_t owner, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags);
    ~krvCBackgroundDetect() override;
    krvCBackgroundDetect(const krvCBackgroundDetect&) = delete;
    krvCBackgroundDetect& operator=(const krvCBackgroundDetect&) = delete;

    // Runs the current pass on one job (a `job*`): 0 or kBgdNoJob.
    krv_result Run(void* param) override;

    // Mode = the layer's background detection switch; the map and the features exist in mode 1 only.
    krv_result Alloc(const krvLayerEncodeConfig& layer, int width, int height);
    void Free();
    krv_result PrepareThreads();  // 0 or kBgdNoPool

    // The frame SAD total (of the statistics) that the next Detect uses.
    void SetFrameSad(int32_t total) { frame_sad_ = total; }
    // Marks the background of `current` against `reference` from the statistics record
    // (block SADs, difference sums, maximum differences and changed-sample counts).
    krv_result Detect(krvCYuvPicture* current, const krvCYuvPicture* reference, const krvPicStatsRecord* stats,
                      const krvLayerEncodeConfig& layer);
    int GetPercentage() const { return percentage_; }
    void ClearMap();

    const uint8_t* map() const { return map_; }
    const krvBgFeature* features() const { return features_; }
    uint16_t noise_level() const { return noise_; }  // measured by the last Detect
    int mode() const { return mode_; }
    int job_count() const { return rows_.count(); }

    // Whether the side(s) `sides` of the macroblock's chroma blocks moved: a line of eight
    // samples whose sum changed by more than 32, in V or in U.
    bool EdgeChanged(int mb_x, int mb_y, uint32_t sides) const;
    // Whether a non-candidate whose three neighbours are candidates looks like a moving edge
    // rather than noise, from the peaks of the neighbours (L, U, D, R).
    static bool IsMovingEdge(const krvBgFeature& mb, const krvBgFeature* const neighbours[4]);

private:
    void PassOne(job& j);
    void PassTwo(job& j);
    void ClearLoneCandidates();
    void Decide(krvBgFeature& f, int mb_x, int mb_y) const;
    uint8_t CleanUp(int mb_x, int mb_y) const;

    uintptr_t owner_;
    ns_util::krvCThreadMgrWrapper* threads_;  // not owned
    job jobs_[ns_util::krvCThreadMgr::kMaxThreads];
    krvMbRowJobs rows_;
    int pass_ = 1;

    const uint8_t* cur_[3] = {};
    const uint8_t* ref_[3] = {};
    int luma_stride_ = 0;
    int chroma_stride_ = 0;

    int mb_width_ = 0;
    int mb_height_ = 0;
    int mb_count_ = 0;
    const krvPicStatsRecord* stats_ = nullptr;
    uint8_t* map_ = nullptr;
    int percentage_ = 0;
    int32_t frame_sad_ = 0;
    uint16_t mean_sad_ = 0;
    uint16_t noise_ = 0;
    int mode_ = 0;

    krvBgFeature* features_ = nullptr;
    krv_bg_block_diff_fn chroma_diff_;
    uint32_t threshold_ = 6;
};

}  // namespace ns_avc
