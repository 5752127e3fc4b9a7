// Scene analysis of screen content: for every new picture it finds, macroblock by
// macroblock, which source pictures among the reference candidates hold exactly the same
// content, in place or displaced by one of the frame's move vectors (scrolled or moved
// windows). From the share of macroblocks that match nothing it chooses the picture type
// (an intra refresh when more than 80 % changed) and whether the picture becomes a
// long-term reference. The rows of macroblocks are split into jobs on a worker pool; each
// job writes only its own rows and its own job record.
//
// The statistics collector is one frame statistics record that the slices fill and the
// core sums.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/util/krv_distortion.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

inline constexpr krv_result kSceneNoKernels = 0xff92ffee;
inline constexpr krv_result kSceneNoMemory = 0xff6dffef;
inline constexpr krv_result kSceneMissingInput = 0xff5effbf;
inline constexpr krv_result kSceneNoPool = 0xff41ffbf;
inline constexpr krv_result kSceneZeroWindow = 0xfb17fff3;

// Every source picture's record (its picture_record): five words, of which the screen
// content analysis uses the match count, the match map (one byte per macroblock: 0 changed,
// 1 identical, 2 identical after a move) and the valid flag (more than 90 % matched).
struct krvSrcInfo {
    int32_t word0;
    int32_t match_count;
    uint8_t* match_map;
    int32_t valid;
    int32_t word4;
};

// A region of the picture that moved by (dx, dy) luma samples since the previous picture:
// its content now at (x, y) was at (x + dx, y + dy).
struct krvScreenMove {
    int32_t x, y, width, height;
    int16_t dx, dy;
};

struct krvScreenMoveList {
    const krvScreenMove* moves;
    int32_t count;
};

// Macroblock states of a match map.
inline constexpr uint8_t kMbChanged = 0;
inline constexpr uint8_t kMbSame = 1;
inline constexpr uint8_t kMbMoved = 2;

class krvCEncSceneAnalyze final : public ns_util::krvIThreadRoutine, public ns_util::krv_aligned_object {
public:
    static constexpr int kMaxJobs = 8;
    static constexpr int kMaxRefs = 16;
    static constexpr int kLayers = 5;

    // The pool is borrowed. Null with kSceneNoKernels when the kernels cannot be made.
    static std::unique_ptr<krvCEncSceneAnalyze> Create(uintptr_t owner, krv_result* result, uint32_t cpu_flags,
                                                       ns_util::krvCThreadMgrWrapper* pool);
    krvCEncSceneAnalyze(uintptr_t owner, ns_util::krvCThreadMgrWrapper* pool);
    ~krvCEncSceneAnalyze() override;
    krvCEncSceneAnalyze(const krvCEncSceneAnalyze&) = delete;
    krvCEncSceneAnalyze& operator=(const krvCEncSceneAnalyze&) = delete;

    krv_result CreateKernels(uint32_t cpu_flags);
    void DeleteKernels();
    // Sizes the maps for a width x height picture (whole macroblocks).
    krv_result Open(int width, int height);
    void Uninit();
    // The frame's long-term switch (the layer's `ltr`), move list and current picture. In
    // long-term mode the frame and window counts of the picture's layer and above go up.
    krv_result SetFrame(const krvLayerEncodeConfig* ltr_record, const krvScreenMoveList* moves, int temporal_layers,
                        krvCYuvPicture* current);
    // Splits the macroblock rows over the pool's threads, at least five rows per job.
    krv_result PlanJobs();
    // Matches the current picture against `pictures` (source pictures with krvSrcInfo
    // records), writes the vector of every moved macroblock into `motion` (one word per
    // macroblock, horizontal in the low half), then decides the picture type and marking.
    // `change_map` (non-zero: unchanged), when given, replaces the comparison with the
    // previous picture.
    krv_result Analyse(krvCYuvPicture* const* pictures, int count, int32_t* motion, const uint8_t* change_map);
    void Decide();
    // After coding, with q macroblocks that matched: keeps the per-layer change windows.
    krv_result EndFrame(int q, int switch1, int switch2);
    // Forgets the previous frame's references (their maps are no longer trusted).
    void ForgetPrevious() { previous_count_ = 0; }
    // The picture whose counters EndFrame updates when no analysis ran for it.
    void SetCurrent(krvCYuvPicture* current) { current_ = current; }
    void ClearLayerTable();

    krv_result Run(void* job) override;

    int macroblocks() const { return mb_count_; }
    int unmatched() const { return unmatched_; }
    int long_term_unmatched() const { return lt_unmatched_; }
    int job_count() const { return job_count_; }
    int previous_count() const { return previous_count_; }
    int rows_per_job() const { return rows_per_job_; }
    int frame_count(int layer) const { return frame_count_[layer]; }
    int window_count(int layer) const { return window_count_[layer]; }
    int change_sum(int layer) const { return change_sum_[layer]; }
    int threshold(int i) const { return thresholds_[i]; }
    void set_window_count(int layer, int v) { window_count_[layer] = v; }

private:
    struct job {
        int first_row, end_row;
        int count_a[kMaxRefs], count_b[kMaxRefs];
        int new_any, new_long;
        int first_picture;
        const uint8_t* incremental;  // per picture: 1 for the incremental test
        int count;
        krv_result result;
    };

    bool SameMb(const krvCYuvPicture* ref, int mbx, int mby, int dx, int dy) const;
    // Bit 0: macroblock mbx matches; bit 1: mbx + 1 matches.
    int SamePair(const krvCYuvPicture* ref, int mbx, int mby) const;
    void AnalysePrevious(const uint8_t* change_map);
    void RunRows(job& j);

    uintptr_t owner_;
    int32_t* motion_ = nullptr;
    int mb_across_ = 0, mb_down_ = 0;
    int rows_per_job_ = 0;
    job jobs_[kMaxJobs] = {};
    int mb_count_ = 0;
    const krvLayerEncodeConfig* ltr_ = nullptr;
    const krvScreenMoveList* moves_ = nullptr;
    ns_util::krvCDistortion* kernels_ = nullptr;
    krvCYuvPicture* current_ = nullptr;
    krvCYuvPicture* const* refs_ = nullptr;
    int ref_count_ = 0;
    uint8_t temporal_layers_ = 1;
    int previous_count_ = 0;
    const krvCYuvPicture* previous_[kMaxRefs] = {};
    uint8_t incremental_[kMaxRefs] = {};
    ns_util::krvCThreadMgrWrapper* pool_;
    int job_count_ = 1;
    uint8_t* any_map_ = nullptr;
    uint8_t* visited_ = nullptr;
    int unmatched_ = 0;
    uint8_t* long_map_ = nullptr;
    int lt_unmatched_ = 0;
    int32_t change_sum_[kLayers] = {};
    int32_t frame_count_[kLayers] = {};
    int32_t window_count_[kLayers] = {};
    int32_t thresholds_[5] = {};  // 80 %, 90 %, 5 %, 40 %, 20 % of the macroblocks, times 100
    int first_by_jobs_ = 0;
};

// One frame statistics record of 38 words: the slices fill it, the core sums and reads it.
class krvCEncCollector {
public:
    static constexpr int kWords = 38;
    static std::unique_ptr<krvCEncCollector> Create() { return std::make_unique<krvCEncCollector>(); }
    virtual ~krvCEncCollector() = default;
    void Clear() { *this = krvCEncCollector{}; }
    void Assign(const int32_t (&record)[kWords]) {
        for (int i = 0; i < kWords; ++i)
            words[i] = record[i];
    }
    int32_t words[kWords] = {};
};
static_assert(sizeof(krvCEncCollector::words) == 152, "the frame statistics record is 152 bytes");

}  // namespace ns_avc
