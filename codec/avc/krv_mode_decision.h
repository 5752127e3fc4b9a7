// Mode decision: for one macroblock at a time, how it is coded (P_Skip, an inter partition
// type with its vectors, or an intra type with its modes), leaving the chosen prediction
// where the macroblock encoder expects it: the object, its tools, the per-picture set-up,
// the per-macroblock preparation, the dispatch to the decision of the picture's level
// (1 fastest .. 5 most thorough, chosen by the macroblock's QP when adaptive), the intra
// decisions (krv_mode_decision.cpp), the P-slice ones and level 1, which re-encodes a
// decoded stream by following its records (krv_mode_decision_inter.cpp).
// After the residual of a P 16x16 macroblock is coded, ConvertToSkip may turn it into P_Skip.
//
// A cost is a distortion (SAD, or SATD/SA8D once a mode is chosen) plus lambda(QP) times an
// estimated bit count. The macroblock encoder owns one object and calls Decide once per
// macroblock; one slice worker uses it at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "codec/avc/krv_enc_distortion.h"
#include "codec/avc/krv_enc_mb_records.h"
#include "codec/avc/krv_enc_measure_kernels.h"
#include "codec/avc/krv_intra_pred.h"
#include "codec/avc/krv_mb_access.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/avc/krv_motion_estimate.h"
#include "codec/avc/krv_weighted_predict.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

class krvCEncTransQuant;
class krvCReconstruction;

inline constexpr uint32_t kMdNoObject = 0xFF8CFFEE;
inline constexpr uint32_t kMdNoWorkspace = 0xFEF8FFEF;
inline constexpr uint32_t kMdNoSavedRecon = 0xFEF4FFEF;
inline constexpr uint32_t kMdNoGuideBuffers = 0xFED9FFEF;
inline constexpr uint32_t kMdNoEstimator = 0xFFA9FFEE;
inline constexpr uint32_t kMdToolMissing = 0xFE88FFEE;
inline constexpr uint32_t kMdNoPicture = 0xFE57FFBF;
inline constexpr uint32_t kMdBadLevel = 0xFE51FFA3;
inline constexpr uint32_t kMdBadMethod = 0xFE4DFFA2;
inline constexpr uint32_t kMdNoCostTable = 0xFEF7FFA2;
inline constexpr uint32_t kMdBadReference = 0xEDDDFFF3;
// Level 1 without both records: a null argument.
inline constexpr uint32_t kMdNoTranscodeRecord = 0xFE3EFFC0;

// Motion-estimation methods 1 to 5 by what the decision does with them: up to the last fast
// method the searches only evaluate candidates and leave the half samples to the chosen
// partition; up to the last SAD method intra modes and partitions are priced by SAD first and
// a chosen one is measured again with the transform measures; above it the transform
// measures price throughout.
inline constexpr int kMdLastFastMethod = 2;
inline constexpr int kMdLastSadMethod = 3;

inline constexpr int kMdWorkspaceBytes = 9760;
// Beyond the workspace proper: the half-sample planes of each of the nine partition records
// (three each), so that the quarter stage of a chosen partition finds its own planes, and
// the 16x16 luma prediction of an inter macroblock (stride 16).
inline constexpr int kMdPartitionPlanes = kMdWorkspaceBytes;
inline constexpr int kMdInterPrediction = kMdPartitionPlanes + 9 * 3 * kMePlaneBytes;
inline constexpr int kMdWorkspaceAllocation = kMdInterPrediction + 256;
inline constexpr uint32_t kMdTextured = 150;

// The macroblock encoder's scratch block: the macroblock's source (luma stride 16, chroma
// stride 8), then the neighbour buffers of the intra predictors (stride 32, each offset the
// position of the block's first sample, readable from 36 bytes before it), a scratch region
// and the filtered-edge buffer of intra 8x8.
inline constexpr int kScratchSrcY = 0, kScratchSrcCb = 256, kScratchSrcCr = 320;
inline constexpr int kScratchNbY = 448, kScratchNbCb = 1088, kScratchNbCr = 1472;
inline constexpr int kScratchRegion = 1792, kScratchFilteredEdge = 2432;
inline constexpr int kMdScratchBlockBytes = 2464;
inline constexpr int kMdWorkspacePlanes = 672;  // the motion search's sub-sample planes

// The screen decision's picture mode that lets every static macroblock be refreshed,
// whether or not its co-located macroblock was coded.
inline constexpr uint8_t kMdRefreshAnyStatic = 2;

// What the decision reads of the picture being coded.
struct krvEncPictureSettings {
    uint8_t md_level;        // 1-5
    uint8_t me_method;       // 1-5
    uint8_t adaptive_level;  // let the macroblock's QP pick a neighbouring level
    uint8_t cavlc;           // 0: CABAC
    uint8_t long_term_skip;
    const uint16_t* mv_cost;  // 52 rows of 2 * mv_cost_range + 1 costs
    int32_t mv_cost_range;
    int16_t search_range;  // full samples
    uint8_t early_skip;          // 0 off; 1 also copies the reference into the source
    uint8_t early_skip_qp_gate;  // a QP below the co-located one refuses the early skip

    // Screen content (read by the screen-content decision only).
    uint8_t content_class_enable = 1;  // 0: every macroblock is natural content
    uint8_t static_qp_mode = 0;        // static macroblocks are refreshed at a QP of their own
    uint8_t picture_mode = kMdRefreshAnyStatic;
    uint8_t region_copy = 0;           // I slices may copy regions of the picture itself
    int32_t refresh_enable = 0;        // > 0: refresh static macroblocks coded coarsely before
    uint8_t grid_step = 1;             // macroblocks on this step (a power of two) search exact copies fully
};

// Lambda, the weight of one estimated bit against the distortion, by QP.
int krvModeDecisionLambda(int qp);

// The search window of a macroblock in full samples: the picture's reach with a macroblock of
// margin, bounded by the search range, 19 samples in from each side for the diamond's moves.
struct krvSearchWindow {
    int16_t left, right, top, bottom;
};
krvSearchWindow krvMakeSearchWindow(int width, int height, int mb_x, int mb_y, int search_range);

// The candidate modes of a 4x4 or 8x8 block's neighbour class, in the order they are tried.
struct krvIntraNxNList {
    uint8_t count;
    uint8_t modes[9];
};

class krvCModeDecision : public ns_util::krv_aligned_object {
public:
    using Entry = uint32_t (krvCModeDecision::*)();

    // Constructs and runs Init; null with *result set when either fails.
    static krvCModeDecision* Create(uintptr_t owner, uint32_t* result, uint32_t flags,
                                    krvEncMbContext* context, uint8_t** scratch, void* syntax_writer,
                                    krvMbInfoCursor** cursor, krvCReconstruction** recon,
                                    krvCEncTransQuant* tq);
    // The same for a decision of class D, this one or one derived from it.
    template <class D>
    static D* CreateAs(uintptr_t owner, uint32_t* result, uint32_t flags, krvEncMbContext* context,
                       uint8_t** scratch, void* syntax_writer, krvMbInfoCursor** cursor, krvCReconstruction** recon,
                       krvCEncTransQuant* tq) {
        auto md = ns_util::krv_make_unique<D>(owner, result, flags, context, scratch, syntax_writer, cursor,
                                              recon, tq);
        if (!md) {
            *result = kMdNoObject;
            return nullptr;
        }
        if (*result == 0) *result = md->Init();
        if (*result != 0) return nullptr;
        return md.release();  // the caller owns it
    }
    // *result: 0 or a buffer code of the table; the caller then deletes the object.
    krvCModeDecision(uintptr_t owner, uint32_t* result, uint32_t flags, krvEncMbContext* context,
                     uint8_t** scratch, void* syntax_writer, krvMbInfoCursor** cursor,
                     krvCReconstruction** recon, krvCEncTransQuant* tq);
    virtual ~krvCModeDecision();
    krvCModeDecision(const krvCModeDecision&) = delete;
    krvCModeDecision& operator=(const krvCModeDecision&) = delete;

    // Slice type 0 P or 2 I. Returns the preparation's code when it refuses the macroblock,
    // else the decision's result.
    virtual uint32_t Decide(int slice_type);
    virtual uint32_t SetPicture(const krvEncPictureSettings* picture, int slice_qp);
    // Creates the tools again (releasing any first); 0 or the failing tool's code.
    virtual uint32_t Init();
    virtual uint32_t PrepareIntraMb();
    virtual uint32_t PrepareInterMb();
    virtual uint32_t DecideIntraMbLevel5();
    virtual uint32_t DecideInterMbLevel5();
    virtual uint32_t DecideIntraMbLevel4();
    virtual uint32_t DecideInterMbLevel4();
    virtual uint32_t DecideIntraMbLevel3();
    virtual uint32_t DecideInterMbLevel3();
    virtual uint32_t DecideIntraMbLevel1();
    virtual uint32_t DecideInterMbLevel1();
    virtual void GetQuadrantStats(uint16_t out[4]);
    virtual uint32_t BuildIntra16x16Mode();
    virtual uint32_t BuildChromaMode();

    // Intra decisions of the current macroblock. Each leaves its costs in the cost arrays
    // (16x16 at kMbI16x16) and the chosen prediction and mode in the context.
    void LoadIntraNeighbours();
    uint32_t DecideIntra16x16();
    // Intra 4x4 (kMbI4x4) and 8x8 (kMbI8x8): each block is predicted, priced, then coded and
    // reconstructed into the neighbour buffer so that the next block predicts from what a
    // decoder will have. They stop early once the running cost cannot win.
    uint32_t DecideIntra4x4();
    uint32_t DecideIntra8x8();
    uint32_t DecideChromaIntra();
    // The cursor's sixteen 4x4 modes realised as the blocks' neighbours allow, without search.
    uint32_t EncodeIntra4x4Modes();
    // An intra 8x8 result kept while intra 4x4 is tried, and put back when 8x8 wins.
    void SaveIntra8x8Result();
    void RestoreIntra8x8Result();
    void CopyScratchToReconstruction();
    void CopySavedToReconstruction();
    void CopyScratchToSaved();

    // Intra trials of the inter decisions; each makes its type the best when it is cheaper.
    void TryIntra4x4();
    void TryIntra4x4IfTextured();
    void TryIntra4x4IfMoving();
    void TryIntra8x8InInter();
    void TryIntraNxNInInter();
    void TryIntraNxNInInterLevel4();
    void TryIntra4x4AfterIntra8x8();
    // kMbI8x8 when 8x8 costs under 80 % of type t; kMbI4x4 when 4x4 costs less than type t.
    uint8_t ChooseIntra8x8OrMode(uint8_t t) const;
    uint8_t ChooseIntra4x4OrMode(uint8_t t) const;
    // Activity of the source macroblock: 16 times the variance of its sixteen 4x4 means.
    // A macroblock is textured at 150 and above. The cached form measures once per
    // macroblock and keeps the value until the next preparation.
    uint32_t GetActivity();
    bool IsFlatMb() { return GetActivity() < kMdTextured; }
    bool IsFlatMbCached();
    // The intra result handed to the macroblock encoder, then the chroma decision.
    uint32_t StoreIntraDecision();

    uint32_t DecideIntraMbLevel2();
    uint32_t DecideInterMbLevel2();

    // ---- P-slice decisions. Partition types 0 16x16, 1 16x8, 2 8x16, 3 8x8 (4 when written
    // as P_8x8ref0), 5 P_Skip; records 0 16x16, 1-2 16x8, 3-4 8x16, 5-8 the 8x8 blocks.
    uint32_t SearchInter16x16();
    uint32_t SearchInter16x8();
    uint32_t SearchInter8x16();
    uint32_t SearchInter8x8();
    void SearchSubPartitions();
    void RefinePartitions();
    void RefinePartitionsByPattern();
    void RefinePartitionsByPatternAfter8x8();
    // -1 when the four quadrant statistics are alike, else 8 [q0 > m] + 4 [q1 > m] + 2 [q2 > m]
    // + [q3 > m] with m their mean.
    int ClassifyQuadrants();
    // The standard's P_Skip vector of the macroblock, derived once per macroblock.
    krvMv SkipVector();
    // The skip block may start at most 29 samples before and 12 beyond the picture.
    bool SkipWindowUsable(krvMv s) const;
    uint32_t PredictSkipMb(krvMv s);
    uint32_t CheckSkipByQuant(int* usable);
    uint32_t CheckSkipByDistortion(int* usable);
    void ComputeSkipCost();
    virtual bool CheckEarlySkip();
    uint32_t CommitEarlySkip();
    void AnalyseMotion(uint8_t type);
    bool PreferIntra(int32_t intra, int32_t inter) const;
    bool IsSkipContext() const;
    bool IsSkipForced() const;
    uint32_t CommitInter(uint8_t type);
    uint32_t CommitSkip();
    // After the residual of a P 16x16 macroblock: it becomes P_Skip (the cursor's type says
    // so) when nothing was coded, its reference is 0 and its vector is the skip vector.
    uint32_t ConvertToSkip();
    const krvMeSearch& PartitionRecord(int i) const { return partitions_[i]; }

    // ---- level 1: the macroblock context's transcoder records say what the input coded and
    // what may be decided again. Without a non-zero guidance flag word the input's type,
    // vectors and modes are followed; with one, the guided path below decides.
    uint32_t FollowIntraHint();
    uint32_t FollowInterHint();
    uint32_t DecideGuided();
    // *done when a usable skip ended the decision.
    uint32_t GuidedSkip(bool* done);
    uint32_t GuidedSearch16x16() { return GuidedSearch(kMbP16x16); }
    uint32_t GuidedSearch16x8() { return GuidedSearch(kMbP16x8); }
    uint32_t GuidedSearch8x16() { return GuidedSearch(kMbP8x16); }
    uint32_t GuidedSearch8x8() { return GuidedSearch(kMbP8x8); }
    // The search record's candidates: the guidance's for partition record `record` (at most
    // seven) and the predictor.
    void GuidedCandidateSearch(int record);
    void GuidedPartitionTrials();
    uint32_t CommitGuidedInter(uint8_t type);
    // Which of the two guided prediction buffers the next interpolation writes.
    int GuideSelector() const { return guide_selector_; }
    bool MotionDiscontinuity() const { return motion_discontinuity_ != 0; }
    bool BothMotionsLarge() const { return both_motions_large_ != 0; }
    void SetThreshold(uint32_t t) { threshold_ = t; }

    void SetMotionFlags(int both_large, int discontinuity) {
        both_motions_large_ = both_large;
        motion_discontinuity_ = discontinuity;
    }
    void SetBest(uint8_t type, int32_t cost) {
        best_type_ = type;
        best_cost_ = cost;
    }
    int32_t BestCost() const { return best_cost_; }
    bool Intra4x4Evaluated() const { return intra4x4_evaluated_ != 0; }
    bool Intra8x8Evaluated() const { return intra8x8_evaluated_ != 0; }
    bool Intra4x4StrictAbort() const { return intra4x4_strict_abort_ != 0; }

    // The entry Decide runs for a slice type at a macroblock QP, under the current picture.
    Entry SelectedEntry(int slice_type, int qp) const;
    int Lambda() const { return lambda_; }
    int Qp() const { return qp_; }
    int Level() const { return level_; }
    int Method() const { return method_; }
    bool FastMethod() const { return method_ <= kMdLastFastMethod; }
    bool SadMethod() const { return method_ <= kMdLastSadMethod; }
    bool EffectiveAdaptive() const { return effective_adaptive_ != 0; }
    bool Cabac() const { return cabac_ != 0; }
    bool FastSearch() const { return fast_search_ != 0; }
    const krvMeSearch& Search() const { return search_; }
    int32_t DecisionCost(int type) const { return cost_[type]; }
    int32_t ComparisonCost(int type) const { return compare_cost_[type]; }
    int32_t SadPhaseCost(int type) const { return sad_cost_[type]; }
    uint8_t BestType() const { return best_type_; }
    krv_block_variance_fn ActivityKernel() const { return activity_kernel_; }
    ns_util::krv_pixel_pair_fn IntraCost16x16() const { return cost16x16_; }
    ns_util::krv_pixel_pair_fn IntraCost8x8() const { return cost8x8_; }
    ns_util::krv_pixel_pair_fn IntraCost4x4() const { return cost4x4_; }
    ns_util::krv_pixel_pair_fn ChromaCost8x8() const { return cost_chroma_; }
    krvCMotionEstimate* Estimator() const { return estimator_; }
    krvCMbAccess* Access() const { return access_.get(); }

protected:
    // Level 1 decides only with the records of the decoded macroblock it follows.
    virtual bool Level1InputReady() const { return context_->transcode_record && context_->guidance_record; }
    void ReleaseTools();
    uint32_t StartMb(bool intra);
    // What every I-slice decision does first: neighbours, 16x16, and 16x16 as the best.
    void BeginIntraMb(int level);
    // Intra 8x8 where the transform allows it and the macroblock is textured, then intra 4x4,
    // each taken when cheaper than the best so far.
    void IntraNxNStep();
    void EncodeIntra4x4Block(int block, const uint8_t* pred);
    uint8_t* Intra4x4Neighbours(int block);
    template <class Predict>
    uint8_t ChooseNxNMode(const krvIntraNxNList& list, int predicted, Predict predict,
                          ns_util::krv_pixel_pair_fn cost_fn, const uint8_t* src, int32_t pred_stride,
                          uint8_t*& best_buf, uint8_t*& candidate_buf, int32_t* best_cost) const;
    int Predicted4x4Mode(int block) const;
    void Commit4x4Mode(int block, uint8_t syntax, int predicted);
    // kMbI4x4 or kMbI8x8 made the best when its decision cost is below the current best.
    void TakeIfCheaper(uint8_t type);
    void Intra4x4WithSetup();
    // One partition type's search; the partitions' vectors enter the accessor's cache.
    uint32_t SearchPartitions(uint8_t type);
    uint32_t PartitionPredictor(uint8_t type, int k);
    // The 16x16 search's candidates of reference r into the search record, whose predictor
    // and window are set.
    void Set16x16Candidates(int r);
    void SetUpPartition(uint8_t type, int k);
    void SearchIfCheaper(uint8_t type, bool or_equal);
    uint32_t FinishInterDecision();
    void SetSkipSadCost(krvMv s, uint32_t luma_sad);
    // Both chroma predictions of a partition (luma position and size) from reference r into
    // the reconstruction planes.
    void PredictChroma(int r, krvMv v, int x, int y, int w, int h);
    void WeightPrediction(int r, krvMv v, int x, int y, int w, int h, uint8_t* dst, int32_t dst_stride);
    // What every P decision does first: an early skip ends it (*done).
    uint32_t BeginInterMb(int level, bool* done);
    uint32_t SkipThen16x16(bool by_distortion, bool* done);
    void TakeReferenceAsSource(krvMv v);
    void Intra16x16ForInter();
    // The chosen partition type into the records; `refine` runs the quarter-sample stage
    // (and a fast method's deferred half-sample stage) first.
    uint32_t CommitPartitions(uint8_t type, bool refine);
    uint32_t GuidedSearch(uint8_t type);
    void TakeGuided(uint8_t type, bool compare);
    // The chosen type and the macroblock's records, without the chroma decision.
    void RecordIntraType();

    // The decision table: row 0 preparations, rows 2-6 levels 1-5, columns P, B, I.
    Entry table_[7][3] = {};
    Entry active_[3] = {};
    // Per level 1-5 (index level - 1): per slice column, the entry of QP class 0, 1, 2.
    Entry adaptive_[5][3][3] = {};
    Entry active_adaptive_[3][3] = {};

    uintptr_t owner_;
    uint32_t flags_;
    const krvEncPictureSettings* picture_ = nullptr;
    int level_ = 0;
    int method_ = 0;
    uint8_t adaptive_flag_ = 0;
    uint8_t effective_adaptive_ = 0;
    uint8_t cabac_ = 0;
    uint8_t long_term_skip_ = 0;
    uint8_t fast_search_ = 0;

    krvEncMbContext* context_;
    uint8_t** scratch_;
    void* syntax_writer_;
    krvMbInfoCursor** cursor_;
    krvCReconstruction** recon_;
    krvCEncTransQuant* tq_;

    std::unique_ptr<krvCMbAccess> access_;
    krvMbNeighbourCache neighbours_{};
    krvCIntraPred* intra_ = nullptr;
    krvCInterPolate* interp_ = nullptr;
    krvCEncDistortion* distortion_ = nullptr;
    krvCMotionEstimate* estimator_ = nullptr;
    krvCWeightedPredict* weighted_ = nullptr;

    ns_util::krv_pixel_pair_fn cost16x16_ = nullptr;
    ns_util::krv_pixel_pair_fn cost8x8_ = nullptr;
    ns_util::krv_pixel_pair_fn cost4x4_ = nullptr;
    ns_util::krv_pixel_pair_fn cost_chroma_ = nullptr;
    krv_block_variance_fn activity_kernel_ = nullptr;

    int32_t lambda_ = 0;
    int32_t qp_ = 0;
    uint8_t best_type_ = 0;
    int32_t best_cost_ = 0;
    // By macroblock type (kMbP16x16 .. kMbSkipCandidate): the decision cost, the cost intra
    // and inter compare with, and the SAD-phase cost of the SAD methods (0 for the others).
    int32_t cost_[14] = {};
    int32_t compare_cost_[14] = {};
    int32_t sad_cost_[14] = {};

    int32_t intra8x8_evaluated_ = 0;
    int32_t intra4x4_strict_abort_ = 1;
    int32_t intra8x8_strict_abort_ = 1;
    int32_t both_motions_large_ = 0;
    int32_t activity_cached_ = 0;
    int32_t activity_value_ = 0;

    uint8_t* pred16_best_ = nullptr;
    uint8_t* pred16_candidate_ = nullptr;
    uint8_t* pred8_best_ = nullptr;
    uint8_t* pred8_candidate_ = nullptr;
    uint8_t* pred4_best_ = nullptr;
    uint8_t* pred4_candidate_ = nullptr;
    uint8_t* workspace_ = nullptr;

    krvMeSearch search_{};
    krvMeSearch partitions_[9] = {};
    int8_t ref_index_ = 0;
    uint32_t threshold_ = kMeNoThreshold;
    int32_t intra_refine_ = 0;
    int32_t intra4x4_evaluated_ = 0;
    int32_t motion_discontinuity_ = 0;
    int32_t early_skip_ = 0;
    int32_t temporal_shift_ = 0;

    uint8_t* saved_recon8x8_ = nullptr;
    int32_t saved_predicted_[4] = {};
    uint8_t saved_modes_[4] = {};
    uint8_t saved_cbp_ = 0;
    uint8_t* guide_pred_[2] = {};
    uint8_t guide_selector_ = 0;
    uint8_t guide_in_buffer_[4] = {};  // by partition type: its prediction is in a guide buffer
    int32_t guided_skip_result_ = 0;

    int32_t skip_mv_cached_ = 0;
    krvMv skip_mv_{};
    int32_t skip_usable_ = 0;
};

}  // namespace ns_avc
