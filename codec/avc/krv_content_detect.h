// Content detection for the encoder's pre-processing: finds the macroblocks of a source
// picture that hold synthetic content (text, characters, sharp two-colour graphics), keeps a
// class per macroblock of the whole picture across frames, and reports whether such content
// covers more than 5 % of the picture. Its result switches scene-change detection off for the
// frame, and its map travels with the frame as the content map.
//
// Only the regions named for a frame are looked at; with a reference (the previous source
// picture) the macroblocks that did not change keep their class. Large pictures are split
// into jobs of whole macroblock rows on the shared worker pool.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/avc/krv_enc_measure_kernels.h"
#include "codec/avc/krv_post_filters.h"
#include "codec/util/krv_distortion.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_result.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

inline constexpr krv_result kContentNoKernels = 0xffaffff0;  // constructor
inline constexpr krv_result kContentSetParamNull = 0xff69ffbf;
inline constexpr krv_result kContentBadMode = 0xff52ffba;
inline constexpr krv_result kContentSetParamBadId = 0xff43ffbb;
inline constexpr krv_result kContentGetParamNull = 0xff3affbf;
inline constexpr krv_result kContentGetParamBadId = 0xff2fffbb;
inline constexpr krv_result kContentBadType = 0xff1dffbb;
inline constexpr krv_result kContentMapsFailed = 0xfbc7fff0;

// ---- the detector

// What ProcessEx(kMapRecord) hands out: one byte per macroblock in raster order.
struct krvContentMap {
    uint8_t* classes;      // 255 never classified, 0 none; mode 1: plane 1-3; mode 2: kind 1 or 2
    uint8_t* gradients;    // the smaller of the luma block's horizontal and vertical maxima
    uint8_t* distinct;     // distinct luma values
    uint8_t* static_mask;  // 1: unchanged against the reference; null without one
    int32_t mb_width;
    int32_t mb_height;
};

// The rectangles (x, y, width, height) to look at in the next Process.
struct krvContentRegions {
    const int32_t* rects;
    int32_t spare;
    int32_t count;
};

// The gradient statistics of one block (a quadrant or the whole area) as the detector keeps
// them, and its score 0..3: how strongly they look like sharp synthetic content.
struct krvContentScoreInput {
    int32_t sum[2], count[2], max[2];  // horizontal, vertical; a whole luma area's at a quarter
    int32_t distinct;                  // the block's distinct values, at most the luma quadrant's
    bool near_flat;                    // some row or column of the luma block nearly constant
    bool chroma;
    bool whole;                        // the whole area rather than one quadrant
    int32_t size_log2;                 // the area's side at this plane (5 luma, 4 chroma) or the quadrant's
};
int krvContentScoreBlock(const krvContentScoreInput& in);

class krvCContentDetect final : public krvIVppAlgoBase,
                                public ns_util::krvIThreadRoutine,
                                public ns_util::krv_aligned_object {
public:
    static constexpr int32_t kMethodId = 0x80004;
    enum param : uint32_t {
        kRegions = 0,     // a krvContentRegions*
        kMode = 1,        // an int32_t*, 1 or 2; give the reference first
        kReference = 2,   // a krvPicture*, or null
        kContentFlag = 3,  // GetParam: int32_t
        kThreadPool = 0x70001,  // a krvCThreadMgrWrapper* whose pool the jobs share
    };
    static constexpr int kMapRecord = 4;  // ProcessEx: *(krvContentMap**)output
    static constexpr int kMaxJobs = 8;

    // *result = kContentNoKernels when the block-equality kernels cannot be made.
    krvCContentDetect(uint32_t cpu_flags, krv_result* result);
    ~krvCContentDetect() override;
    krvCContentDetect(const krvCContentDetect&) = delete;
    krvCContentDetect& operator=(const krvCContentDetect&) = delete;

    // Pads `picture` to whole macroblocks (in place), classifies its changed macroblocks in the
    // regions given since the last call, and updates the flag. `output` is not used.
    krv_result Process(const ns_util::krvPicture* picture, ns_util::krvPicture* output) override;
    krv_result SetParam(uint32_t id, void* value) override;
    krv_result GetParam(uint32_t id, void* out) override;
    krv_result ProcessEx(int kind, const ns_util::krvPicture* input, ns_util::krvPicture* output) override;
    // One job of the frame (a job record of this detector).
    krv_result Run(void* job) override;

    const krvContentKernels& kernels() const { return k_; }
    const krvContentMap& map() const { return map_; }
    int32_t content_flag() const { return content_flag_; }
    int32_t content_macroblocks() const { return content_mbs_; }
    int job_count() const { return job_count_; }
    int32_t mode() const { return mode_; }

private:
    struct region {
        int32_t x, y, width, height;
    };
    // Rows [first_row of first_region, end_row of end_region) of the frame's regions.
    struct job {
        const ns_util::krvPicture* picture;
        int first_region, first_row;
        int end_region, end_row;
        int32_t count;  // change of the number of content macroblocks
    };
    struct area;
    using routine = void (krvCContentDetect::*)(job&, int region, int row0, int row1);

    krv_result Alloc(int mb_width, int mb_height, int width, int height);
    void FreeMaps();
    void BuildRegions(const ns_util::krvPicture& picture);
    void SplitJobs(const ns_util::krvPicture& picture, int cut_rows);
    void RunJob(job& j);
    void PromoteNeighbours(int region_index);

    void WalkMode1(job& j, int region, int row0, int row1);
    void WalkMode2(job& j, int region, int row0, int row1);
    bool StaticMb(const ns_util::krvPicture& p, int x, int y) const;
    void StaticPair(const ns_util::krvPicture& p, int x, int y, bool* left, bool* right) const;
    int ClassifyMb(const ns_util::krvPicture& p, int x, int y, uint8_t* gradient, uint8_t* distinct) const;
    void ClassifyArea(const ns_util::krvPicture& p, int x, int y, area& a) const;
    int MeasureArea(const ns_util::krvPicture& p, int x, int y, int level, int size_log2, area& a) const;
    int ScoreQuadrant(int level, int q, int k, area& a) const;
    bool RescoreChroma(const ns_util::krvPicture& p, int x, int y, int level, area& a) const;
    int ScoreBlock(int level, int b, int k, const area& a) const;
    int MapIndex(int x, int y) const { return ((y - origin_y_) >> 4) * map_.mb_width + ((x - origin_x_) >> 4); }

    routine routines_[6] = {};
    routine selected_ = nullptr;
    int32_t mode_ = 2;
    int32_t content_flag_ = 0;
    krvContentMap map_{};
    int32_t no_reference_ = 1;
    krvContentRegions given_{};
    int alloc_mb_width_ = 0, alloc_mb_height_ = 0, capacity_ = 0;
    int64_t area_per_job_ = 0;
    int32_t content_mbs_ = 0;
    int planned_jobs_ = 1;
    int job_count_ = 0;
    job jobs_[kMaxJobs] = {};
    std::vector<region> regions_;  // grows to the largest list seen
    int region_count_ = 0;
    const ns_util::krvPicture* reference_ = nullptr;
    bool use_reference_ = false;  // this frame
    const krvContentKernels* frame_kernels_ = nullptr;  // this frame
    int origin_x_ = 0, origin_y_ = 0;
    uint8_t* mask_ = nullptr;
    uint8_t* promote_ = nullptr;  // mode 2: class-1 macroblocks that a neighbour may promote
    ns_util::krvCDistortion* same_ = nullptr;
    krvContentKernels k_;
    krvContentKernels portable_;  // for pictures off the 16-byte grid
    ns_util::krvCThreadMgrWrapper threads_;
};

}  // namespace ns_avc
