// The bit-rate controller of rate-control modes 1 and 2. Per frame it turns the configured
// bit rate, the measured frame rate, the temporal-layer structure and a sliding window of
// what was spent into a bit target, and the target into a QP through an R-lambda model:
//
//     lambda = alpha x (bits per pixel x complexity factor)^beta
//     QP     = 4.2 ln(lambda) + 13.7122, rounded
//
// Intra and inter frames keep separate models, remembered per temporal layer and per class
// of picture activity; the QP moves only so far from frame to frame, static pictures walk
// down a simple QP ladder instead, and after an overshoot the caller is told how many frames
// to drop. Within a frame the target is split over the slices and, per slice, over basic
// units (runs of macroblock rows), and each unit's QP is re-estimated from what is left.
//
// Threads: the frame-level operations run on the encoder core's thread. StartSlice,
// EndSlice, GetMbQp, EndMb and their wavefront forms run on the slice threads, each with its
// own slice index: every slice has its own activity table, unit calculator and array
// entries, and the frame fields they read are written only before the slices start.
//
// Time: "now" is a caller clock that advances by one frame interval per frame when the
// rate-control flag word has bit 2 (test mode), else the clock given by SetClock (the
// millisecond tick by default).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "codec/avc/krv_rate_ctrl.h"
#include "codec/util/krv_cpu.h"

namespace ns_avc {

inline constexpr krv_result kRateCtrlBadFrameRate = 0xfd02ffa9;
inline constexpr krv_result kRateCtrlBitrateFirst = 0xfceffff5;  // bit rate before a frame rate
inline constexpr krv_result kRateCtrlNoUnitMemory = 0xf545ffef;
inline constexpr krv_result kRateCtrlNoActivityMemory = 0xf640ffef;

// ---- the R-lambda model

// The model's two parameters.
struct krvRLambdaModel {
    double alpha;
    double beta;
};

inline constexpr krvRLambdaModel kDefaultInterModel = {0.5, -0.6};
inline constexpr krvRLambdaModel kDefaultIntraModel = {4.0, -1.2};

// One basic unit of a slice (also one slice in the split of a frame: then `target` is the
// slice's weight or target and only `mbs` is used besides).
struct krvBuRecord {
    double target = 0;
    double adjusted_target = 0;  // the budget its QP was chosen for
    int32_t coded_bits = 0;
    double lambda = 0;  // of the QP it was coded at; 0 until it is closed
    int8_t qp = -1;
    int32_t mbs = 0;
};

// Activity class of an activity in 1/1024 units: < 512, < 2560, < 7680, more.
int krvClassifyActivity(int activity);
// clamp((a / 1024)^0.1, 0.5, 16) and the steeper clamp((a / 1024)^0.8, 0.5, 16).
double krvComplexityFactor(int64_t activity);
double krvComplexityFactor8(int64_t activity);
double krvComplexityFactorD(double activity);
// clamp(2.7183^(n / 3), 0.2, 5), the division by 3 in integers.
double krvQpRatio(int n);
int krvLambdaToQp(double lambda);  // 4.2 ln(lambda) + 13.7122, rounded
double krvQpToLambda(int qp);      // 2.7183^((qp - 13.7122) / 4.2)
// QP + tid + 2 for a non-base frame of a layered stream, else QP.
int krvLayerQp(int tid, int highest_tid, int qp);
// The first intra frame's QP from the resolution and the bits per pixel.
int krvFixedTableQp(int mb_width, int mb_height, uint32_t bitrate, uint32_t fps_q10);

// Splits `total` bits over `count` records (slices when `slices` is 1, else basic units) in
// proportion to their macroblocks weighted by their activity against the frame's `activity`;
// each share within 0.5..1.5 (slices) or 0.25..1.75 (units) of the mean.
void krvAllocateTargets(int slices, krvBuRecord* records, const uint32_t* activities, int count, int64_t total,
                        int activity, double alpha, double beta, double lambda);
void krvAllocateTargets(int slices, krvBuRecord* records, const int32_t* activities, int count, int64_t total,
                        int activity, double alpha, double beta, double lambda);
// The QP for `bits` over `pixels`; *lambda gets the lambda used. Without a previous lambda
// (<= 0) the lambda stays within 0.1..10000, else within 1/16..16 times the previous one.
int krvModelQp(int64_t bits, int64_t pixels, double* lambda, double alpha, double beta, double factor,
               double previous_lambda);
// The QP of basic unit `unit` from its budget, limited against the nearest earlier unit
// with a lambda and against the frame lambda.
int krvBuModelQp(int unit, int64_t bits, int64_t pixels, const krvBuRecord* records, double alpha, double beta,
                 double factor, double frame_lambda);

// Re-fits a model to the lambda a frame or unit was actually coded at and the bits it took.
class krvCParamEstMethods {
public:
    virtual ~krvCParamEstMethods() = default;
    void SetRates(double alpha_rate, double beta_rate) {
        alpha_rate_ = alpha_rate;
        beta_rate_ = beta_rate;
    }
    double alpha_rate() const { return alpha_rate_; }
    double beta_rate() const { return beta_rate_; }
    void Update(krvRLambdaModel* model, int64_t bits, int64_t pixels, int unused, double lambda, double factor) const;

private:
    double alpha_rate_ = 0.1;
    double beta_rate_ = 0.05;
};

// The frame-level QP calculator: nothing of its own.
class krvCFrameQpCalc : public ns_util::krv_aligned_object {
public:
    virtual ~krvCFrameQpCalc() = default;
};

// ---- per-slice helpers

// The activity of each basic unit of a slice, from the frame's picture statistics: block
// differences for inter frames, sample variance for intra frames.
class krvCSliceBuInfo : public ns_util::krv_aligned_object {
public:
    explicit krvCSliceBuInfo(uintptr_t owner) : owner_(owner) {}
    virtual ~krvCSliceBuInfo();
    krvCSliceBuInfo(const krvCSliceBuInfo&) = delete;
    krvCSliceBuInfo& operator=(const krvCSliceBuInfo&) = delete;

    krv_result SetRange(int first, int last);
    void SelectMethod(int intra) { intra_ = intra != 0; }
    void SetAnalysis(const krvPicStatsRecord* analysis) { analysis_ = analysis; }
    // Measures the slice [first, last] in units of `unit_size` macroblocks by the selected method.
    krv_result Reset(int first, int last, int unit_size);
    krv_result InterActivity(int first, int last, int unit_size);
    krv_result IntraActivity(int first, int last, int unit_size);
    void FreeUnits();

    int unit_count() const { return unit_count_; }
    const uint32_t* activities() const { return activities_; }
    int mean_activity() const { return mean_activity_; }

private:
    int intra_ = 0;
    uintptr_t owner_;
    int first_ = 0, last_ = 0;
    int unit_size_ = 1;
    int mb_count_ = 0;
    int unit_count_ = 0, unit_capacity_ = 0;
    uint32_t* activities_ = nullptr;
    int mean_activity_ = 1;
    const krvPicStatsRecord* analysis_ = nullptr;
};

// The QP of every macroblock of one slice pass: a fresh QP from the model at the first
// macroblock of each basic unit, reused (or raised by 5 after an overrun) by the rest.
class krvCBuQpCalcNew : public ns_util::krv_aligned_object {
public:
    krvCBuQpCalcNew(uintptr_t owner, const uint8_t* qp_limits) : owner_(owner), limits_(qp_limits) {}
    virtual ~krvCBuQpCalcNew();
    krvCBuQpCalcNew(const krvCBuQpCalcNew&) = delete;
    krvCBuQpCalcNew& operator=(const krvCBuQpCalcNew&) = delete;

    void SetMethod(int intra) {
        intra_ = intra != 0;
        clamp_ = intra_ ? &krvCBuQpCalcNew::ClampIntra : &krvCBuQpCalcNew::ClampInter;
    }
    // The pass [first, last] on the grid that starts at `origin`; the unit records are made
    // afresh. `activities` holds one entry per unit of the pass.
    krv_result SetRange(int origin, int first, int last, int unit_size, const uint32_t* activities,
                        int activity_count);
    void SetTarget(int64_t bits);
    uint8_t GetMbQp(int mb);
    void EndMb(int mb, int bits, int qp);
    uint8_t ClampInter(int qp, int units_left, int ends_picture) const;
    uint8_t ClampIntra(int qp, int units_left, int ends_picture) const;
    // One line per unit from the first to the current one.
    void PrintBuRcInfo(FILE* out) const;
    void FreeUnits();

    void SetFrameActivity(int activity) { frame_activity_ = activity; }
    void SetAllowances(int8_t lower, int8_t upper) {
        lower_allowance_ = lower;
        upper_allowance_ = upper;
    }
    void SetPreviousFrameQp(uint8_t qp) { previous_frame_qp_ = qp; }
    void SetFrameLambda(double lambda) { frame_lambda_ = lambda; }
    void SetRates(double alpha_rate, double beta_rate) { estimator_.SetRates(alpha_rate, beta_rate); }
    void SetStrict(int strict) { strict_ = strict; }
    void SetEndsPicture(int ends) { ends_picture_ = ends; }
    void SetFrameQp(uint8_t qp) { frame_qp_ = last_unit_qp_ = qp; }
    void SetModel(double alpha, double beta) { model_ = {alpha, beta}; }
    void SetUnitSize(int size) { unit_size_ = size; }

    int unit_count() const { return unit_count_; }
    const krvBuRecord* units() const { return units_; }
    uint64_t open_qp_sum() const { return qp_sum_; }
    int remaining() const { return static_cast<int>(remaining_); }
    const krvCParamEstMethods& estimator() const { return estimator_; }

private:
    using clamp_fn = uint8_t (krvCBuQpCalcNew::*)(int, int, int) const;

    int64_t UnitBudget(int u, int mb) const;

    clamp_fn clamp_ = &krvCBuQpCalcNew::ClampInter;
    uintptr_t owner_;
    const uint8_t* limits_;
    int origin_ = 0;
    int first_mb_ = 0, last_mb_ = 0;
    int unit_size_ = 1;
    int first_unit_ = 0, last_unit_ = 0;
    int64_t slice_target_ = 0;
    int64_t slice_bits_ = 0;
    int64_t remaining_ = 0;
    int current_unit_ = 0;
    uint8_t frame_qp_ = 28;
    uint8_t last_unit_qp_ = 28;
    uint8_t previous_frame_qp_ = 28;
    int unit_count_ = 0, unit_capacity_ = 0;
    const uint32_t* activities_ = nullptr;
    int activity_count_ = 0;
    int64_t average_unit_target_ = 0;
    uint64_t qp_sum_ = 0;
    bool intra_ = false;
    int8_t lower_allowance_ = 0, upper_allowance_ = 0;
    krvBuRecord* units_ = nullptr;
    krvCParamEstMethods estimator_;
    double frame_lambda_ = 0;
    int64_t open_bits_ = 0;
    int open_mbs_ = 0;
    krvRLambdaModel model_ = kDefaultInterModel;
    int ends_picture_ = 0;
    int strict_ = 0;
    int frame_activity_ = 1;
};

// ---- the controller

class krvCVideoRateCtrl final : public krvCRateCtrlBase {
public:
    // One stored model: per temporal id and activity class (inter), per class (intra).
    struct model_record {
        int32_t valid = 0;     // on the first record of a row: the row holds models
        int32_t activity = 0;  // mean activity of the frames stored here; 0 = empty
        uint8_t qp = 0;
        double alpha = 0, beta = 0;
    };
    static constexpr int kModelRecords = 24;
    static constexpr int kIntraModels = 20;  // records 20..23

    krvCVideoRateCtrl(uintptr_t owner, krv_result* result, int mode);
    ~krvCVideoRateCtrl() override;

    krv_result Init(const krvLayerEncodeConfig* layer) override;
    krv_result StartFrame(const krvLayerEncodeConfig* layer, int intra, int skipped_copied, int skipped_coded,
                          int temporal_id, int8_t ref_qp, int ref_idr) override;
    krv_result EndFrame(int temporal_id, int* frames_to_skip, int frame_bits) override;
    krv_result StartSlice(int unused, int slice, int first_mb, int last_mb, const krvCEncBitstream* bits) override;
    krv_result EndSlice(int unused, int slice, const krvCEncBitstream* bits) override;
    krv_result GetMbQp(int slice, int mb_addr, int* qp, const krvCEncBitstream* bits) override;
    krv_result EndMb(int slice_type, int slice, int mb_addr, int qp, const krvCEncBitstream* bits) override;
    krv_result GetMbQpWpp(int slice, int mb_addr, int* qp, const krvCEncBitstream* row_bits) override;
    krv_result EndMbWpp(int slice_type, int slice, int mb_addr, int qp, const krvCEncBitstream* row_bits) override;
    krv_result SetFrameRate(uint32_t fps_q10) override;
    krv_result SetBitrate(uint32_t bps) override;
    krv_result SetTemporalLayers(int n) override;
    krv_result SetAnalysis(int intra, const krvPicStatsRecord* analysis) override;
    uint8_t ClampQp(int forced, uint8_t qp) override;
    krv_result SetSlices(int n, const ns_util::krvCPairList* layout) override;
    void SetFrameSad(int sad) override;
    krv_result AllocSliceArrays(int n) override;
    void FreeSliceArrays() override;

    // Where "now" comes from outside test mode (microseconds), and where the unit print-out
    // goes (standard output by default).
    void SetClock(ns_util::krv_clock_fn clock) { clock_ = clock ? clock : ns_util::krv_get_tick_us; }
    void SetPrintOut(FILE* out) { print_out_ = out ? out : stdout; }
    void PrintBuRcInfo(int slice) const;

    // Buffer operations for callers that pace by a leaky bucket; the frame flow does not use them.
    int UpdateBuffer(int bits);
    int UpdateBufferByTime(int bits);
    int FramesToSkip() const;
    bool IsStatic(int activity) const { return activity < StaticThreshold(); }
    void MarkFrameTime() { frame_start_time_ = Now(); }

    // What the frame decision left behind, for the encoder's statistics and for tests.
    int frame_target() const { return frame_target_; }
    int remaining_frame_bits() const { return remaining_frame_bits_; }
    int frame_activity() const { return activity_; }
    uint32_t frame_rate() const { return frame_rate_; }
    uint32_t bitrate() const { return target_bitrate_; }
    int window_length() const { return window_length_; }
    int basic_unit_size() const { return bu_size_; }
    int position() const { return position_; }
    int min_qp_boost() const { return min_qp_boost_; }
    int overshoot_level() const { return overshoot_level_; }
    int model_switch() const { return model_switch_; }
    int static_switch() const { return static_switch_; }
    bool layer_weights_on() const { return layer_weights_on_ != 0; }
    int slice_target(int slice) const { return slice_target_[slice]; }
    uint64_t caller_clock() const { return caller_clock_; }
    const krvRLambdaModel& inter_model() const { return inter_model_; }
    const krvRLambdaModel& intra_model() const { return intra_model_; }
    double last_inter_lambda() const { return last_inter_lambda_; }
    double last_intra_lambda() const { return last_intra_lambda_; }
    const model_record& stored_model(int index) const { return models_[index]; }
    const krvCBuQpCalcNew* unit_calculator(int slice) const { return bu_calc_[slice]; }
    const krvCParamEstMethods& estimator() const { return estimator_; }

    // The frame rate, in frames per second, that a list of frame times (microseconds) shows:
    // the mean of the intervals weighted by 0.85 per step into the past; 0 for a zero mean.
    static double CalcWeightedInterval(const std::vector<uint64_t>& times);

private:
    struct window_entry {
        uint64_t time;
        int bits;
        int rate;
    };
    struct window_sums {
        int64_t coded = 0;
        int64_t allowed = 0;
    };

    uint64_t Now() const { return caller_clock_on_ ? caller_clock_ : clock_(); }
    int StaticThreshold() const { return screen_ ? 102 : 256; }
    uint64_t FrameBits() const;  // the bits of one frame at the current rates

    void SetBuSize(int mode);
    void RestartGop();
    void SetLayerWeights(const krvLayerEncodeConfig* layer);
    void UpdateRates(int intra);
    void DecideFrameMode(int intra, int skipped_coded);
    void AdvanceGroup(const krvLayerEncodeConfig* layer, int intra, int temporal_id);
    void DecideIntraQp(const krvLayerEncodeConfig* layer);
    void DecideInterQp(const krvLayerEncodeConfig* layer, int temporal_id);
    int IntraFrameQp(int scale);
    int InterFrameTarget(int highest_tid, int tid, int position);
    int TimeBudget(int scale) const;
    void PickModel(int intra, int activity, const model_record* row, krvRLambdaModel* model, int8_t* qp) const;
    uint32_t MeasureFrameRate();
    void RecordFrameBits(int bits);
    window_sums SumWindowBits() const;
    int FramesToSkip(const window_sums& sums) const;
    uint8_t AverageQp();
    void UpdateModels(int frame_bits);
    void StoreModel(int temporal_id);
    int StartSliceTarget(int slice, int first, int last) const;
    int MbQp(int slice, int mb_addr, const krvCEncBitstream* bits);
    int PlainSliceTarget(int first, int m) const;

    // constants and geometry
    int weight_denominator_ = 1000;
    int mb_width_ = 0, mb_height_ = 0;
    int bu_size_ = 0;
    int mb_count_ = 0;
    uint8_t size_ratio_ = 3;
    int activity_ = 0;
    // counters
    uint64_t intra_frames_ = 0;
    int inter_frames_[4] = {};
    // group of pictures
    int buffer_level_ = 0;
    uint8_t skipped_in_group_ = 0;
    int skipped_total_ = 0;
    int restart_counter_ = -1;
    uint8_t gop_length_ = 8;
    int8_t position_ = 0;
    int8_t base_layer_counter_ = 0;
    // the frame decision
    int frame_target_ = 0;
    int remaining_frame_bits_ = 0;
    int32_t* slice_mbs_ = nullptr;
    int32_t* slice_target_ = nullptr;
    int32_t* slice_remaining_ = nullptr;
    krvCSliceBuInfo** bu_info_ = nullptr;
    int model_switch_ = 1;
    int static_switch_ = 0;
    int over_target_ = 0;
    uint8_t static_qp_ = 28;
    int over_half_ = 0;
    int skipped_coded_ = 0;
    int frame_skipping_ = 0, higher_skip_qp_ = 0, intra_qp_cap_ = 0;
    // slices
    krvCFrameQpCalc* frame_calc_ = nullptr;
    krvCBuQpCalcNew** bu_calc_ = nullptr;
    uint64_t* slice_qp_sum_ = nullptr;
    uint64_t* slice_coded_mbs_ = nullptr;
    int slice_objects_ = 0;  // per-slice objects made by AllocSliceArrays
    // time
    uint64_t frame_start_time_ = 0;
    int time_budget_ = 0;
    uint64_t drain_time_ = 0;
    int min_qp_boost_ = 0;
    // histories
    std::vector<uint64_t> frame_times_;
    std::vector<window_entry> window_;
    int window_length_ = 1000000;
    int floor_multiplier_ = 2;
    int temporal_rates_[5] = {};
    int layer_weights_[5] = {};
    int64_t weight_sum_ = 0;
    int layer_weights_on_ = 0;
    // mode switches
    int screen_ = 0, caller_clock_on_ = 0;
    uint64_t caller_clock_ = 0;
    uint8_t skip_divisor_ = 2;
    int overshoot_level_ = 0;
    int frames_coded_ = 0;
    // models
    double last_inter_lambda_ = 0, last_intra_lambda_ = 0;
    krvRLambdaModel inter_model_ = kDefaultInterModel;
    krvRLambdaModel intra_model_ = kDefaultIntraModel;
    krvCParamEstMethods estimator_;
    double last_bpp_ = 0, last_rate_scale_ = 0;
    model_record models_[kModelRecords];
    uint8_t last_frame_qp_ = 28;
    // statistics
    int inter_stat_frames_ = 0;
    uint64_t inter_stat_deviation_ = 0;
    uint64_t inter_stat_targets_ = 0;
    int8_t last_base_qp_ = -1;
    krvBuRecord* slice_weights_ = nullptr;
    int32_t* slice_activity_ = nullptr;
    int qp_jump_ = 0;

    int reference_class_ = 0;
    ns_util::krv_clock_fn clock_ = ns_util::krv_get_tick_us;
    FILE* print_out_ = stdout;
};

}  // namespace ns_avc
