// Motion search for one partition (16x16, 16x8, 8x16 or 8x8) against one reference picture:
// the mode decision's candidate vectors are priced, the best is refined by a small diamond
// at full-sample precision, then at half- and quarter-sample precision. Every cost is a
// distortion plus the rate of the vector's difference from its predictor, read from a
// per-QP cost row. A separate axis search runs along the row and the column through the
// zero vector of a 16x16 partition.
//
// The mode decision owns one estimator per macroblock encoder, sets the method and cost rows
// per picture, the current row and the work planes per macroblock, fills one search record
// per partition and runs the stages by index (0 half, 1 quarter, 2 full sample). One
// estimator serves one thread; the cost table is shared read-only.
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/avc/krv_enc_analysis_kernels.h"
#include "codec/avc/krv_enc_distortion.h"
#include "codec/avc/krv_interpolate.h"

namespace ns_avc {

inline constexpr uint32_t kMeNoInterpBuffer = 0xff83ffef;
inline constexpr uint32_t kMeNoWorkBuffer = 0xff7affef;
inline constexpr uint32_t kMeBadMethod = 0xfefbffa2;
inline constexpr uint32_t kMeNoCostTable = 0xfef7ffa2;
inline constexpr uint32_t kMeBadHalfCode4 = 0xfaaffff5;
inline constexpr uint32_t kMeBadHalfCode8 = 0xfb7cfff5;
inline constexpr uint32_t kMeNot16x16 = 0xfdf4fff5;

// Block-size indices of the distortion tables used for partitions.
enum : int32_t { kMeBlock8x8 = 3, kMeBlock8x16 = 4, kMeBlock16x8 = 5, kMeBlock16x16 = 6 };

inline constexpr uint32_t kMeNoThreshold = 0xffffffff;

inline constexpr int kMeInterpBufferBytes = 1536;
inline constexpr int kMeWorkBufferBytes = 4864;
inline constexpr int kMePlaneStride = 32;
// The sub-sample work area the owner hands to SetSearchPlanes: three half-sample planes and
// two quarter-sample blocks, each 18 rows of kMePlaneStride.
inline constexpr int kMePlaneBytes = 18 * kMePlaneStride;
inline constexpr int kMeSearchPlaneBytes = 5 * kMePlaneBytes;

// Vector in quarter samples (or full samples for candidates), x in the low half of a word.
struct krvMv {
    int16_t x;
    int16_t y;
    friend bool operator==(krvMv, krvMv) = default;
};

// One partition search. The first eleven words are the result the mode decision keeps per
// partition; the set-up follows.
struct krvMeSearch {
    int32_t transform_kind;  // 0 4x4 or 1 8x8 transform: the quarter stage's SATD or SA8D
    uint32_t cost;           // distortion + vector rate
    uint32_t distortion;
    krvMv mv;                 // quarter samples
    krvMv pred;               // predictor, quarter samples
    const uint8_t* full_pos;  // reference block of the best full-sample vector
    int32_t full_stride;
    int32_t half_code;          // last improving half-sample code, 0 when none
    int32_t half_diagonal;      // the half stage tested the four diagonal positions too
    const uint8_t* prediction;  // prediction block of mv
    int32_t prediction_stride;

    int32_t block_size;  // kMeBlock*
    int32_t qp;
    const uint8_t* src;
    int32_t src_stride;
    const uint8_t* ref;  // the reference at vector (0, 0)
    int32_t ref_stride;
    uint32_t threshold;  // early stop: a cost at or below it ends the search; kMeNoThreshold none
    int16_t left, right, top, bottom;  // full samples; the diamond relies on a 19-sample margin
    int32_t width, height;
    krvMv candidates[7];  // full samples
    int32_t candidate_count;
};

// Test hook: while set, every search stage an estimator runs (candidates priced, a diamond
// search, a half- or quarter-sample refinement, an axis search) adds one, from any thread.
inline std::atomic<std::atomic<uint64_t>*> g_krvMeStageCounter{nullptr};

class krvCMotionEstimate : public ns_util::krv_aligned_object {
public:
    using Stage = uint32_t (krvCMotionEstimate::*)(krvMeSearch*);

    // *error: 0, kMeNoInterpBuffer or kMeNoWorkBuffer (the caller then deletes the object).
    // Neither tool is owned.
    krvCMotionEstimate(uintptr_t owner, uint32_t* error, krvCEncDistortion* distortion,
                       krvCInterPolate* interp, uint32_t flags);
    virtual ~krvCMotionEstimate();
    krvCMotionEstimate(const krvCMotionEstimate&) = delete;
    krvCMotionEstimate& operator=(const krvCMotionEstimate&) = delete;

    // Method 1-5 and the cost table of 52 rows of 2 * range + 1 costs (difference -range ..
    // range), rows addressed at their middle. Selects the stages and their measures.
    uint32_t SetMethod(int method, const uint16_t* cost_table, int32_t range);
    void SetCostRow(int qp) { cost_row_ = cost_rows_[qp]; }
    // kMeSearchPlaneBytes bytes, 32-byte aligned, kept by the owner for the estimator's life.
    void SetSearchPlanes(uint8_t* area);
    // The three half-sample planes (kMePlaneBytes each, stride kMePlaneStride) that the next
    // half stage builds and the quarter stage of the same record reads. An owner that
    // refines several partitions' quarter samples after all their half stages gives each
    // partition planes of its own.
    void SetSourceLuma(uint8_t* horizontal, uint8_t* vertical, uint8_t* diagonal) {
        plane_h_ = horizontal;
        plane_v_ = vertical;
        plane_d_ = diagonal;
    }
    // Index 0 half-sample refinement, 1 quarter-sample refinement, 2 full-sample search.
    uint32_t RunSearchFunction(int index, krvMeSearch* s) { return (this->*selected_[index])(s); }

    // The record's candidates, each distinct one priced once (the second is skipped when it
    // equals the first, later ones when they equal the second); then the full-sample search
    // unless a fast method's best candidate is already below the record's threshold.
    uint32_t EvaluateCandidates(krvMeSearch* s);
    virtual uint32_t CheckCandidates(krvMeSearch* s);
    uint32_t CheckCandidatesUnique(krvMeSearch* s);
    uint32_t DiamondSearch(krvMeSearch* s);
    uint32_t RefineHalfPel(krvMeSearch* s);
    uint32_t RefineQuarterPel4(krvMeSearch* s);
    uint32_t RefineQuarterPel8(krvMeSearch* s);
    uint32_t SearchAxes(krvMeSearch* s);

    // Rate of vector v against predictor p with the current row.
    uint32_t MvCost(krvMv v, krvMv p) const {
        return uint32_t(cost_row_[int16_t(v.x - p.x)]) + cost_row_[int16_t(v.y - p.y)];
    }

    const uint16_t* CostRow(int qp) const { return cost_rows_[qp]; }
    krv_line_search_h_fn LineSearchHorizontal() const { return line_h_; }
    krv_line_search_v_fn LineSearchVertical() const { return line_v_; }
    int Method() const { return method_; }
    int HalfLevel() const { return half_level_; }
    int QuarterLevel() const { return quarter_level_; }
    bool HasInterpBuffer() const { return interp_buffer_ != nullptr; }
    Stage SelectedStage(int index) const { return selected_[index]; }

private:
    uint32_t check_candidates(krvMeSearch* s, bool unique);
    uint32_t refine_quarter(krvMeSearch* s, int neighbours);
    void build_diagonal_plane(int width, int height);
    const uint8_t* half_block(int code, int32_t* stride) const;
    void quarter_prediction(int u, int v, int width, int height, uint8_t* dst);
    void record_axis_move(krvMeSearch* s, uint32_t cost, krvMv mv, const uint8_t* pos);

    Stage full_search_[6] = {};
    Stage half_refine_[6] = {};
    Stage quarter_refine_[6][2] = {};
    Stage selected_[3] = {};

    krvCInterPolate* interp_;
    krvCEncDistortion* distortion_;

    const ns_util::krv_pixel_pair_fn* half_family_ = nullptr;
    const ns_util::krv_pixel_pair_fn* quarter_family_[2] = {};
    const ns_util::krv_pixel_pair_fn* half_choice_[6] = {};
    const ns_util::krv_pixel_pair_fn* quarter_choice_[6][2] = {};

    krv_line_search_h_fn line_h_;
    krv_line_search_v_fn line_v_;

    uintptr_t owner_;
    int method_ = 0;
    const uint8_t* half_pos_ = nullptr;  // full-sample position the half stage started from
    int32_t half_stride_ = 0;
    uint8_t half_level_ = 0;
    uint8_t quarter_level_ = 0;
    // Planes around half_pos_, origin one sample up and left: b samples (W + 1) x (H + 2),
    // h samples (W + 2) x (H + 1), j samples (W + 1) x (H + 1).
    uint8_t* plane_h_ = nullptr;
    uint8_t* plane_v_ = nullptr;
    uint8_t* plane_d_ = nullptr;
    uint8_t* interp_buffer_ = nullptr;  // the six-tap sums shared by the b and j planes
    uint8_t* work_buffer_ = nullptr;    // the vertical line search's scratch
    uint8_t* quarter_best_ = nullptr;
    uint8_t* quarter_scratch_ = nullptr;

    const uint16_t* cost_rows_[52] = {};
    const uint16_t* cost_row_ = nullptr;
};

}  // namespace ns_avc
