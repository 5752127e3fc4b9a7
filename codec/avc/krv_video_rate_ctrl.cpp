/*
 * Decides the QP of frames, slices and macroblocks from a target bit rate and corrects itself by
 * the bits they cost. StartFrame settles the frame rate, picks how the frame is decided (fixed
 * table, rate-lambda model or static picture) and sets its QP and bit target. SetSlices and
 * StartSlice then split that target and hand the model to one calculator per slice, which GetMbQp
 * asks and EndMb feeds. EndFrame averages the QPs used, refits the models, stores them by temporal
 * layer and activity class, and may ask for frames to be skipped. The frame rate has to be set
 * before the bit rate, and the slice calls rely on the decisions StartFrame left in the members.
 */
#include "codec/avc/krv_video_rate_ctrl.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "codec/avc/krv_pic_stats.h"

namespace ns_avc {

using ns_util::krv_failed;

namespace {

// Allocation tag for the per-slice arrays made by alloc_array.
constexpr int kTagSlices = 0;
// Microseconds of arrival times that MeasureFrameRate keeps; older ones no longer describe the
// current rate.
constexpr uint64_t kFrameRateWindowUs = 2000000;

// Share of each position of an 8-frame group per mille, by the highest temporal id.
constexpr int kGroupWeights[4][8] = {
    {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
    {600, 400, 600, 400, 600, 400, 600, 400},
    {400, 150, 300, 150, 400, 150, 300, 150},
    {250, 90, 120, 90, 150, 90, 120, 90},
};

// The QP-limit block a bit-rate controller starts from.
constexpr uint8_t kVideoQpLimits[kQpLimitBytes] = {28, 12, 36, 24, 33, 2, 0, 31, 0, 0, 0, 0};

// Unlike std::clamp this stays defined when low is above high: a value under low gives low,
// anything else gives high. The intra range can end up that way, as its upper end is built from
// signed layer settings.
uint8_t clamp_u8(uint8_t v, uint8_t low, uint8_t high) {
    return v < low ? low : (v > high ? high : v);
}

// Both indices are clamped, so the position -1 left by RestartGop reads the first column and a
// group longer than eight frames reuses the last one.
int group_weight(int highest_tid, int position) {
    return kGroupWeights[std::clamp(highest_tid, 0, 3)][std::clamp(position, 0, 7)];
}

int temporal_index(int tid) {
    return std::clamp(tid, 0, 3);
}

// The memory has to arrive zeroed: AllocSliceArrays fills the pointer arrays entry by entry, and
// FreeSliceArrays deletes the entries not reached yet, which must be null by then.
template <class T>
bool alloc_array(T** array, int n, uintptr_t owner) {
    *array = static_cast<T*>(ns_util::krv_aligned_calloc(size_t(n) * sizeof(T), owner, kTagSlices));
    return *array != nullptr;
}

template <class T>
void free_array(T** array) {
    // Nulling the pointer afterwards lets FreeSliceArrays and the averaging loops test whether an
    // array exists.
    ns_util::krv_aligned_free(*array);
    *array = nullptr;
}

}  // namespace

krvCVideoRateCtrl::krvCVideoRateCtrl(uintptr_t owner, krv_result* result, int mode) : krvCRateCtrlBase(owner) {
    std::copy(std::begin(kVideoQpLimits), std::end(kVideoQpLimits), qp_limits_);
    // The same pair that UpdateRates gives an inter frame of 0.08 to 0.2 bits per pixel; it holds
    // until the first frame is measured.
    estimator_.SetRates(0.1, 0.05);
    frame_calc_ = new (std::nothrow) krvCFrameQpCalc;  // owned here: the destructor deletes it
    mode_ = mode;
    *result = 0;
}

krvCVideoRateCtrl::~krvCVideoRateCtrl() {
    delete frame_calc_;
    // A base destructor no longer dispatches to this class, so the arrays added here have to be
    // released at this point.
    FreeSliceArrays();
}

// ---- set-up

krv_result krvCVideoRateCtrl::Init(const krvLayerEncodeConfig* layer) {
    mode_ = layer->rc_mode;
    intra_frames_ = 0;
    std::fill(std::begin(inter_frames_), std::end(inter_frames_), 0);
    buffer_level_ = 0;
    skipped_total_ = 0;
    // With -1 the first base-layer frame counts up to 0, which starts a group in AdvanceGroup.
    base_layer_counter_ = -1;
    // The size in macroblocks must be known before SetBuSize, which derives the basic unit from
    // the width.
    mb_width_ = layer->aligned_width >> 4;
    mb_height_ = layer->aligned_height >> 4;
    mb_count_ = mb_width_ * mb_height_;
    frame_start_time_ = 0;
    drain_time_ = 0;
    SetBuSize(mode_);
    krv_result rc = SetTemporalLayers(layer->temporal_layers & 0xff);
    if (krv_failed(rc)) return rc;
    // A provisional rate; the first frame measures or configures the real one.
    const double configured = static_cast<double>(layer->frame_rate) * 1024.0;
    // The range test precedes the cast because converting a negative, NaN or too large double to
    // uint32_t is undefined; such a value becomes 0 instead.
    const uint32_t fps = configured > 0 && configured < 4294967295.0 ? static_cast<uint32_t>(configured) : 0;
    const uint32_t layered = static_cast<uint32_t>(std::max(layer->temporal_layers, 0)) * 1024u / 100u;
    // A zero from either side makes SetFrameRate refuse, and Init then returns that error.
    rc = SetFrameRate(std::min(fps, layered));
    if (krv_failed(rc)) return rc;
    // Comes last because SetBitrate refuses to run while the frame rate is still zero.
    return SetBitrate(static_cast<uint32_t>(layer->bitrate));
}

krv_result krvCVideoRateCtrl::SetFrameRate(uint32_t fps_q10) {
    if (fps_q10 == 0) return kRateCtrlBadFrameRate;
    // Frames per second times 1024, so 30 fps is 30720. The window length set next is in
    // microseconds.
    frame_rate_ = fps_q10;
    // Below 3 frames per second a one-second window would hold too few frames to judge by.
    window_length_ = fps_q10 < 3072 ? 2000000 : 1000000;
    return 0;
}

krv_result krvCVideoRateCtrl::SetBitrate(uint32_t bps) {
    // FrameBits divides by the frame rate, so a bit rate is not accepted before there is one.
    if (frame_rate_ == 0) return kRateCtrlBitrateFirst;
    target_bitrate_ = bps;
    return 0;
}

krv_result krvCVideoRateCtrl::SetTemporalLayers(int n) {
    const krv_result rc = krvCRateCtrlBase::SetTemporalLayers(n);
    if (krv_failed(rc)) return rc;
    // The position and the skip count belong to the old group layout, so a new layer count starts
    // a fresh group.
    RestartGop();
    return 0;
}

// For an intra picture the activity comes from the spread of its samples: mean square minus
// squared mean, then the square root. A mean of 100 and a mean square of 10400 give a variance of
// 400 and a deviation of 20, whose complexity factor is kept times 1024. Inter pictures return
// early and take their activity from SetFrameSad.
krv_result krvCVideoRateCtrl::SetAnalysis(int intra, const krvPicStatsRecord* analysis) {
    const krv_result rc = krvCRateCtrlBase::SetAnalysis(intra, analysis);
    if (krv_failed(rc) || !intra) return rc;
    const int64_t n = int64_t{mb_count_} * 256;
    if (n == 0 || !analysis->mb_sum || !analysis->mb_sum_sq) {
        // One rather than zero, because zero activity marks an empty model record in StoreModel
        // and PickModel.
        activity_ = 1;
        return 0;
    }
    uint64_t s1 = 0, s2 = 0;
    for (int mb = 0; mb < mb_count_; ++mb) {
        s1 += analysis->mb_sum[mb];
        s2 += analysis->mb_sum_sq[mb];
    }
    const int64_t m = static_cast<int64_t>(s1) / n, q = static_cast<int64_t>(s2) / n;
    // Both means are truncated integers, so a flat picture could give zero or less; the floor of 1
    // keeps the square root valid.
    const int64_t v = std::max<int64_t>(q - m * m, 1);
    activity_ = static_cast<int>(krvComplexityFactorD(std::sqrt(static_cast<double>(v))) * 1024);
    return 0;
}

// Mean absolute difference per pixel times 1024. For 80 by 45 macroblocks (1280x720) a sum of
// 1843200 is 2 per pixel and gives 2048. The sum is widened first because shifting it by 10 can
// overflow an int.
void krvCVideoRateCtrl::SetFrameSad(int sad) {
    if (mb_width_ == 0 || mb_height_ == 0) {
        activity_ = 1;
        return;
    }
    activity_ = static_cast<int>(((int64_t{sad} << 10) / (int64_t{mb_width_} * 16)) / (int64_t{mb_height_} * 16));
}

// Basic units are whole macroblock rows, more of them on wide pictures; screen content keeps
// them short so that a region of text does not share its QP with much else.
void krvCVideoRateCtrl::SetBuSize(int mode) {
    // A picture 80 macroblocks wide falls in class 3: four rows make a unit of 320 macroblocks, or
    // two rows and 160 in mode 2.
    const int width_class = mb_width_ <= 15 ? 0 : mb_width_ <= 30 ? 1 : mb_width_ <= 60 ? 2 : 3;
    static constexpr int kRows[2][4] = {{2, 2, 4, 4}, {1, 1, 2, 2}};
    int rows = kRows[mode == 2 ? 1 : 0][width_class];
    if (screen_) rows = mode == 2 ? 1 : 2;
    bu_size_ = mb_width_ * rows;
    // Calculators that already exist were built with the previous unit size and must follow the
    // change.
    for (int i = 0; i < slice_objects_; ++i)
        bu_calc_[i]->SetUnitSize(bu_size_);
    // Mode 2 lets the QP move further: 5 instead of 3 between frames and 9 instead of 3 as the
    // basic-unit distance.
    if (mode == 2) {
        qp_limits_[kQpLimitFrameStep] = 5;
        qp_limits_[8] = 3;
        qp_limits_[kQpLimitBasicUnitDistance] = 9;
    } else {
        qp_limits_[kQpLimitFrameStep] = 3;
        qp_limits_[8] = 3;
        qp_limits_[kQpLimitBasicUnitDistance] = 3;
    }
}

void krvCVideoRateCtrl::RestartGop() {
    skipped_in_group_ = 0;
    // AdvanceGroup increments the position right after a restart, so the first frame of the group
    // lands on 0.
    position_ = -1;
    // Unspent bits (a negative level) are not carried into the next group. Debt is, but every
    // second restart halves it: 9000 becomes 4500.
    buffer_level_ = std::max(buffer_level_, 0);
    if (++restart_counter_ >= 2) {
        buffer_level_ = static_cast<int>(static_cast<uint32_t>(buffer_level_) >> 1);
        restart_counter_ = 0;
    }
}

// Layer rates that are not a doubling per layer get each layer's frames their own share;
// a dyadic layering uses the fixed group table instead.
void krvCVideoRateCtrl::SetLayerWeights(const krvLayerEncodeConfig* layer) {
    // Works on cumulative layer rates, where each entry includes the layers below it. With a
    // single layer the loop below does not run and the fixed group table stays in use.
    const int n = std::clamp(layer->temporal_layers, 1, 3);
    const int* rate = temporal_rates_;
    layer_weights_on_ = 0;
    for (int i = n - 1; i >= 1; --i) {
        if (rate[i] > 0 && rate[i - 1] > 0) {
            // An exact doubling is 2048 here, so ratios from 2038 to 2058 count as dyadic. 15 to
            // 30 fps gives 10 and passes; 10 to 30 fps gives 3072 - 2038 = 1034 and turns the
            // weights on.
            const int64_t d = int64_t{rate[i]} * 1024 / rate[i - 1] - 2038;
            if (d < 0 || d > 20) layer_weights_on_ = 1;
        }
    }
    if (!layer_weights_on_) return;
    // The ratio is a whole number. For 10 and 30 fps it is 3, x becomes 1.125 and the base weight
    // of two layers 675.
    const auto ratio = [](int a, int b) { return b > 0 ? static_cast<double>(a / b) : 0.0; };
    const double x = std::max((ratio(rate[1], rate[0]) * 0.5 - 1) * 0.25, 0.0) + 1;
    int weights[3] = {};
    if (n == 2) {
        weights[0] = static_cast<int>(600 * x);
        weights[1] = 400;
    } else {
        const double y = (ratio(rate[2], rate[1]) * 0.5 - 1) * 0.25 + 1;
        weights[0] = static_cast<int>(400 * x);
        weights[1] = static_cast<int>(300 * y);
        weights[2] = 150;
    }
    // The frame rate that each layer adds on its own, which is how often its weight is spent. With
    // 10 and 30 fps and weights 675 and 400, a rate of 1000000 gives a base frame 45762 bits and
    // an upper frame 27118; ten of one and twenty of the other use up the second's bits.
    const int increments[3] = {rate[0], rate[1] - rate[0], n > 2 ? rate[2] - rate[1] : 0};
    weight_sum_ = 0;
    for (int i = 0; i < n; ++i) {
        weight_sum_ += int64_t{weights[i]} * increments[i];
        layer_weights_[i] = weights[i] * 1024;
    }
    // Rates that give no frames at all leave nothing to share by.
    if (weight_sum_ <= 0) layer_weights_on_ = 0;
}

// ---- the frame decision

krv_result krvCVideoRateCtrl::StartFrame(const krvLayerEncodeConfig* layer, int intra, int skipped_copied,
                                         int skipped_coded, int temporal_id, int8_t ref_qp, int ref_idr) {
    krv_result rc = krvCRateCtrlBase::StartFrame(layer, intra, skipped_copied, skipped_coded, temporal_id, ref_qp,
                                                 ref_idr);
    if (krv_failed(rc)) return rc;
    const krvLayerRateWords& words = layer->rc;
    const int layers = std::max(layer->temporal_layers, 1);
    // The period is a power of two, so three layers compare as 4. The test matters because
    // SetTemporalLayers restarts the group, which must not happen on each frame.
    if ((1u << (layers - 1)) != temporal_period_) {
        rc = SetTemporalLayers(layers);
        if (krv_failed(rc)) return rc;
    }
    if (static_cast<uint32_t>(layer->bitrate) != target_bitrate_) {
        rc = SetBitrate(static_cast<uint32_t>(layer->bitrate));
        if (krv_failed(rc)) return rc;
    }
    // Only the layers in use are compared, at most three, and the weights are rebuilt just when a
    // rate has changed.
    if (layers > 1 && !std::equal(temporal_rates_, temporal_rates_ + std::min(layers, 3), layer->temporal_rates_q10)) {
        std::copy(layer->temporal_rates_q10, layer->temporal_rates_q10 + 3, temporal_rates_);
        SetLayerWeights(layer);
    }
    if (layer->rc_mode != mode_) {
        mode_ = layer->rc_mode;
        SetBuSize(mode_);
    }

    // The QP range of the frame: a minimum raised after an overshoot unless the layer fixes one.
    int low = (words.preset1 != 0 ? words.preset1 : min_qp_boost_) + 12;
    int high = static_cast<uint8_t>(words.preset2 + 36);
    // The layer's own bounds cannot cross: the upper one is held at or above the minimum and the
    // lower one at or below the maximum. An upper bound of 30 with a lower bound of 40 gives 30
    // for both.
    if (words.qp_upper >= 0) high = std::max(low, std::min(high, words.qp_upper));
    if (words.qp_lower >= 0) low = std::min(std::max(low, words.qp_lower), high);
    qp_limits_[kQpLimitMin] = static_cast<uint8_t>(low);
    qp_limits_[kQpLimitMax] = static_cast<uint8_t>(high);
    // The extra room is granted per frame; DecideInterQp opens it again after a QP jump.
    qp_limits_[kQpLimitDownAllowance] = 0;
    qp_limits_[kQpLimitUpAllowance] = 0;

    frame_skipping_ = words.flags & 1;
    screen_ = (words.flags >> 1) & 1;
    caller_clock_on_ = (words.flags >> 2) & 1;
    higher_skip_qp_ = (words.flags >> 3) & 1;
    intra_qp_cap_ = (words.flags >> 4) & 1;
    floor_multiplier_ = words.preset5;
    // How many frames' worth of excess bits FramesToSkip tolerates before it answers with a skip.
    skip_divisor_ = screen_ ? 4 : 2;
    // 1 for the first picture after an IDR or a scene change: such a frame is not held to an
    // overshoot's smaller intra size and gets no key-frame allowance.
    reference_class_ = layer->frame_class;

    // A copied frame keeps the decision of the frame before.
    if (skipped_copied) return 0;

    // Stands for no remembered QP. PickModel overwrites it when it finds a record, and ClampQp
    // ignores it while it is not positive.
    history_qp_ = -1;
    // The measurement also logs this frame's arrival, so it must run once per frame and not for a
    // frame coded as skipped. Zero means there is no usable measure.
    uint32_t fps = skipped_coded ? 0 : MeasureFrameRate();
    if (fps == 0) fps = std::min(static_cast<uint32_t>(words.min_frame_rate_q10), configured_frame_rate_);
    // Without a measure or a configured minimum the rate stays as it was.
    if (fps != frame_rate_ && fps != 0) SetFrameRate(fps);
    // Needs the frame rate settled just above, since the update rates depend on bits per pixel.
    UpdateRates(intra);
    // Has to run before DecideIntraQp, which increments intra_frames_: the test for the first
    // intra frame reads the count of earlier ones.
    DecideFrameMode(intra, skipped_coded);
    // A frame coded as skipped takes no position in the group, so the next real frame gets the
    // share it would have had.
    if (!skipped_coded) AdvanceGroup(layer, intra, temporal_id);
    if (intra)
        DecideIntraQp(layer);
    else
        DecideInterQp(layer, temporal_id);
    // Stamped after the QP decision because TimeBudget, called within it, measures from the
    // previous frame's stamp. Moving this up would leave almost no elapsed time to earn bits from.
    frame_start_time_ = Now();
    last_frame_qp_ = frame_qp_;
    return 0;
}

// The model's update rates follow the bits per pixel: a sparse stream moves slowly.
void krvCVideoRateCtrl::UpdateRates(int intra) {
    // Bits per frame over pixels per frame. 1000000 bits per second at 30 fps on 1280x720 is 33333
    // / 921600, about 0.036, which selects 0.05 and 0.025; an intra frame multiplies both by 4.
    const double bpp = (target_bitrate_ * 1024.0 / frame_rate_) / (mb_count_ * 256.0);
    const double scale = intra ? 4.0 : 1.0;
    // Changes within one per cent are ignored. A switch between intra and inter changes the scale
    // by a factor of four and so gets through.
    const auto moved = [](double v, double stored) { return v < 0.99 * stored || v > 1.01 * stored; };
    if (!moved(bpp, last_bpp_) && !moved(scale, last_rate_scale_)) return;
    last_bpp_ = bpp;
    last_rate_scale_ = scale;
    double a, b;
    if (bpp < 0.03) {
        a = 0.025, b = 0.0125;
    } else if (bpp < 0.08) {
        a = 0.05, b = 0.025;
    } else if (bpp < 0.2) {
        a = 0.1, b = 0.05;
    } else {
        a = 0.2, b = 0.1;
    }
    estimator_.SetRates(a * scale, b * scale);
    for (int i = 0; i < slice_objects_; ++i)
        bu_calc_[i]->SetRates(a * scale, b * scale);
}

// At most one of model_switch_ and static_switch_ ends up set. Neither is set for the first intra
// frame, which has no model yet and takes a table QP. An inter frame is static when its activity
// is under the threshold or when it is coded as skipped.
void krvCVideoRateCtrl::DecideFrameMode(int intra, int skipped_coded) {
    qp_jump_ = 0;
    static_switch_ = 0;
    skipped_coded_ = skipped_coded;
    if (intra) {
        model_switch_ = intra_frames_ > 0 ? 1 : 0;
        over_target_ = 0;
    } else if (!skipped_coded && activity_ >= StaticThreshold()) {
        model_switch_ = 1;
        over_target_ = 0;
    } else {
        model_switch_ = 0;
        // over_target_ is left alone here: it still tells DecideInterQp whether the static frame
        // before this one went over its target.
        static_switch_ = 1;
    }
}

// The group restarts at intra frames, at a scene change the analysis reported, at its end,
// and whenever the base layer has gone round once.
void krvCVideoRateCtrl::AdvanceGroup(const krvLayerEncodeConfig* layer, int intra, int temporal_id) {
    if (intra || layer->scene_change_result == 1 || position_ >= gop_length_ - 1) {
        RestartGop();
        base_layer_counter_ = 0;
    } else if (temporal_id == 0) {
        // Base-layer frames per group: a group of 8 with a period of 4 has two, so every second
        // base frame restarts it.
        const int per_group = std::max(gop_length_ / std::max<int>(temporal_period_, 1), 1);
        base_layer_counter_ = static_cast<int8_t>((base_layer_counter_ + 1) % per_group);
        if (base_layer_counter_ == 0) RestartGop();
    }
    ++position_;
}

void krvCVideoRateCtrl::DecideIntraQp(const krvLayerEncodeConfig* layer) {
    const krvLayerRateWords& words = layer->rc;
    ++intra_frames_;
    const int ratio = words.preset4;
    // The intra size in average frames. It is 3 unless preset4 is set and either the overshoot
    // level has reached 2 outside class 1, or the intra QP cap is on.
    size_ratio_ = ratio == 0 || ((overshoot_level_ < 2 || reference_class_ == 1) && !intra_qp_cap_)
                      ? 3
                      : static_cast<uint8_t>(ratio);
    qp_limits_[kQpLimitIntraMin] = 24;
    const int allowance = reference_class_ == 1 ? 0 : words.key_frame_qp_allowance;
    const int8_t intra_offset = static_cast<int8_t>(words.intra_qp_offset);
    qp_limits_[kQpLimitIntraMax] = static_cast<uint8_t>(intra_offset + 33 + allowance);
    // Besides the QP this sets the frame target, the remaining bits, the time budget and the intra
    // lambda.
    uint8_t k = static_cast<uint8_t>(IntraFrameQp(words.low_rate_threshold));
    if (overshoot_level_ > 0) {
        // The allowance is added in thirds as the overshoot level rises: an allowance of 4 adds 1
        // at level 1 and 4 at level 3. The intra offset joins in just for the table QP of the
        // first intra frame.
        const int extra = allowance + (model_switch_ == 0 ? intra_offset : 0);
        k = static_cast<uint8_t>(k + static_cast<int>(extra * (overshoot_level_ / 3.0)));
    }
    frame_qp_ = ClampQp(forced_switch_, k);
    if (model_switch_ == 0) previous_frame_qp_ = frame_qp_;
}

void krvCVideoRateCtrl::DecideInterQp(const krvLayerEncodeConfig* layer, int temporal_id) {
    const int t = temporal_index(temporal_id);
    int target = InterFrameTarget(highest_temporal_id_, temporal_id, position_);
    const int scale = layer->rc.low_rate_threshold;
    if (scale > 0) {
        // Bits earned by the clock can lower the target but not raise it; a zero means no time was
        // measured and leaves it as it is.
        time_budget_ = TimeBudget(scale);
        if (time_budget_ > 0 && time_budget_ < target) target = time_budget_;
    }
    // Both start equal. EndSlice draws the remaining bits down, while the target stays as the
    // yardstick for EndFrame.
    frame_target_ = remaining_frame_bits_ = target;
    const int64_t pixels = int64_t{mb_count_} * 256;

    if (model_switch_) {
        // Counted per temporal layer, so each layer fits its own first model.
        const int n = ++inter_frames_[t];
        int qp;
        const double factor = 1 / krvComplexityFactor(activity_);
        if (n == 1) {
            // The first frame of a temporal layer fits the model to the QP of the frame before.
            qp = krvLayerQp(temporal_id, highest_temporal_id_, previous_frame_qp_);
            last_inter_lambda_ = krvQpToLambda(qp);
            estimator_.Update(&inter_model_, std::max(target, 1), pixels, 0, last_inter_lambda_, factor);
        } else {
            const int c = krvClassifyActivity(activity_);
            int row = t;
            // An activity of zero marks a class that StoreModel has not written yet.
            if (models_[4 * t + c].activity == 0) {
                // No model of this class here: the nearest layer that has any.
                row = -1;
                // Distance 0 tries the layer's other classes before looking elsewhere, and at
                // equal distance the lower layer wins. The valid flag of a layer is kept in the
                // first record of its row, whichever class was stored.
                for (int d = 0; d <= 3 && row < 0; ++d) {
                    if (t - d >= 0 && models_[4 * (t - d)].valid) row = t - d;
                    else if (t + d <= 3 && models_[4 * (t + d)].valid) row = t + d;
                }
            }
            // Also fills history_qp_ from the chosen record, which adds a second step limit in
            // ClampQp.
            if (row >= 0)
                PickModel(0, activity_, &models_[4 * row], &inter_model_, &history_qp_);
            else
                inter_model_ = kDefaultInterModel;
            // The new lambda is written to last_inter_lambda_, from where SetSlices passes it to
            // the unit calculators.
            qp = krvModelQp(std::max(target, 1), pixels, &last_inter_lambda_, inter_model_.alpha, inter_model_.beta,
                            factor, last_inter_lambda_);
        }
        // With a step of 3, a model QP more than 6 above the last frame counts as a jump. After QP
        // 26 a model QP of 35 may then reach 32 instead of 29.
        if (n == 1 || qp - previous_frame_qp_ > qp_limits_[kQpLimitFrameStep] + 3) {
            // A large jump gets room to move upwards within the frame.
            qp_limits_[kQpLimitDownAllowance] = 0;
            qp_limits_[kQpLimitUpAllowance] = 3;
            qp_jump_ = 1;
        }
        // Limited to a byte's range before the narrowing, so an extreme model QP cannot wrap round
        // to the opposite end.
        frame_qp_ = ClampQp(forced_switch_, static_cast<uint8_t>(std::clamp(qp, 0, 255)));
    } else if (static_switch_) {
        // A static picture needs few bits: walk down to QP 18 unless the last one overshot.
        int qp;
        // From 27 the QP goes 24, 21, 18 on successive static frames. After an overshoot it holds
        // its place, though not below 18.
        if (over_target_)
            qp = std::max<int>(static_qp_, 18);
        else
            qp = static_qp_ <= 21 ? 18 : static_qp_ - 3;
        frame_qp_ = static_qp_ = ClampQp(forced_switch_, static_cast<uint8_t>(qp));
    }
}

void krvCVideoRateCtrl::PickModel(int intra, int activity, const model_record* row, krvRLambdaModel* model,
                                  int8_t* qp) const {
    const int c = krvClassifyActivity(activity);
    const model_record* chosen = nullptr;
    // An exact class match wins. Otherwise the record with the nearest stored activity is used,
    // the lower class on a tie.
    if (row[c].activity != 0) {
        chosen = &row[c];
    } else {
        int64_t best = 0;
        for (int i = 0; i < 4; ++i) {
            if (row[i].activity == 0) continue;
            const int64_t d = std::abs(int64_t{activity} - row[i].activity);
            if (!chosen || d < best) {
                chosen = &row[i];
                best = d;
            }
        }
    }
    // With an empty row the QP output is left untouched, so history_qp_ keeps its -1 and sets no
    // limit.
    if (!chosen) {
        *model = intra ? kDefaultIntraModel : kDefaultInterModel;
        return;
    }
    *model = {chosen->alpha, chosen->beta};
    *qp = static_cast<int8_t>(chosen->qp);
}

uint64_t krvCVideoRateCtrl::FrameBits() const {
    // The frame rate is in 1/1024 units, hence the factor: 1000000 bits per second at 30720 gives
    // 33333 bits. The frame rate must not be zero.
    return (uint64_t{target_bitrate_} * 1024) / frame_rate_;
}

int krvCVideoRateCtrl::IntraFrameQp(int scale) {
    const uint64_t f = FrameBits();
    // Three average frames at 33333 bits allow 99999 bits for the intra frame.
    int64_t w = static_cast<int64_t>(f) * size_ratio_;
    // Remains zero unless a scale is given below, so a value from an earlier frame cannot leak
    // into this one.
    time_budget_ = 0;
    const int64_t pixels = int64_t{mb_count_} * 256;
    const double factor = 1 / krvComplexityFactor(activity_);
    if (model_switch_ == 0) {
        // The first intra frame: a QP by resolution and bits per pixel, and a model fitted to it.
        const int qp = krvFixedTableQp(mb_width_, mb_height_, target_bitrate_, frame_rate_);
        // SetSlices and UpdateModels read this lambda later, so the table QP has to be converted
        // even though no model produced it.
        last_intra_lambda_ = krvQpToLambda(qp);
        estimator_.Update(&intra_model_, std::max<int64_t>(w, 1), pixels, 0, last_intra_lambda_, factor);
        frame_target_ = remaining_frame_bits_ = static_cast<int>(w);
        return qp;
    }
    const int64_t budget = TimeBudget(scale);
    PickModel(1, activity_, &models_[kIntraModels], &intra_model_, &history_qp_);
    // A positive last_base_qp_ shows that a base-layer frame has already been coded with the
    // model.
    if (intra_qp_cap_ && last_base_qp_ > 0) {
        // Capped: an intra frame no coarser than the base layer, if two frames' bits allow it.
        w = scale > 0 && 2 * budget > 0 ? 2 * std::min<int64_t>(budget, static_cast<int64_t>(f))
                                        : 2 * static_cast<int64_t>(f);
        // Kept apart from last_intra_lambda_, so a rejected trial does not disturb the starting
        // lambda of the normal computation below.
        double lambda = 0;
        const int qp = krvModelQp(std::max<int64_t>(w, 1), pixels, &lambda, intra_model_.alpha, intra_model_.beta,
                                  factor, last_intra_lambda_);
        if (qp <= last_base_qp_) {
            last_intra_lambda_ = lambda;
            frame_target_ = remaining_frame_bits_ = static_cast<int>(w);
            return qp;
        }
    }
    // The time budget is scaled by the same size ratio as the bits. It can only reduce the size,
    // and a budget of zero is ignored.
    if (scale > 0 && size_ratio_ != 0) {
        const int64_t r = int64_t{size_ratio_} * budget;
        time_budget_ = static_cast<int>(r);
        if (r > 0 && r < w) w = r;
    }
    const int qp = krvModelQp(std::max<int64_t>(w, 1), pixels, &last_intra_lambda_, intra_model_.alpha,
                              intra_model_.beta, factor, last_intra_lambda_);
    frame_target_ = remaining_frame_bits_ = static_cast<int>(w);
    return qp;
}

int krvCVideoRateCtrl::InterFrameTarget(int h, int t, int p) {
    int64_t surplus = 0;
    // The oldest entry supplies just a start time, so three entries are the least that give two
    // measured intervals.
    if (window_.size() > 2) {
        const window_sums s = SumWindowBits();
        surplus = s.allowed - s.coded;
        // Coding 90 per cent of the allowed bits gives level 0, 100 per cent level 1, 110 per cent
        // level 2, and 120 per cent or more level 3. The level is kept for the next intra frame,
        // and a window that is too short leaves it unchanged.
        if (static_cast<uint64_t>(s.coded) * 12 / 10 < static_cast<uint64_t>(s.allowed) || s.allowed == 0)
            overshoot_level_ = 0;
        else
            overshoot_level_ = static_cast<int>(std::clamp<int64_t>(s.coded * 10 / s.allowed - 9, 0, 3));
    }
    int64_t target, nominal;
    if (layer_weights_on_) {
        target = int64_t{layer_weights_[temporal_index(t)]} * target_bitrate_ / weight_sum_;
        nominal = target;
        // The surplus, or the debt when negative, is spread over the frames left in the group; the
        // test keeps the divisor positive.
        if (p < gop_length_) target += surplus / (gop_length_ - p);
    } else {
        int64_t group = 0;
        for (int i = 0; i < gop_length_; ++i)
            group += group_weight(h, i);
        const int64_t f = static_cast<int64_t>(FrameBits());
        const int w = group_weight(h, p);
        // For two layers, a group of 8 and 33333 bits per frame, the weights sum to 4000: a base
        // frame gets 39999 bits and an upper one 26666 when there is no surplus.
        target = (gop_length_ * f + surplus) * w / group;
        nominal = int64_t{temporal_period_} * w * f / weight_denominator_;
    }
    // The surplus may move the target up to one and a half times its nominal share. The floor is
    // applied afterwards and therefore wins: a nominal 39999 is capped at 59998, and a multiplier
    // of 1 holds it at 13333 or more.
    target = std::min(target, 3 * nominal / 2);
    target = std::max(target, (nominal / 3) * floor_multiplier_);
    return static_cast<int>(std::clamp<int64_t>(target, 1, INT32_MAX));
}

// Bits the channel has carried since the last frame started, times scale / 1024. After 40 ms at
// 1000000 bits per second that is 40000 at scale 1024 and 20000 at 512. Zero stands for no
// measure: the first frame, or a clock that has not moved on.
int krvCVideoRateCtrl::TimeBudget(int scale) const {
    const uint64_t now = Now();
    if (frame_start_time_ == 0 || now <= frame_start_time_) return 0;
    const uint64_t bits = (now - frame_start_time_) * target_bitrate_ / 1000000;
    const int b = static_cast<int>(static_cast<uint32_t>(bits * static_cast<uint64_t>(scale)) >> 10);
    // Screen content keeps the budget near the position's nominal share, from half of it to four
    // thirds. With one layer and 33333 bits per frame the result lies between 16666 and 44444.
    if (!screen_) return b;
    const int64_t r = int64_t{group_weight(highest_temporal_id_, position_)} * static_cast<int64_t>(FrameBits()) *
                      temporal_period_ / 1000;
    if (b < r / 2) return static_cast<int>(r / 2);
    return static_cast<int>(std::min<int64_t>(b, 4 * r / 3));
}

// Returns frames per second times 1024, or 0 until two arrivals are known. StartFrame then falls
// back on the configured rate.
uint32_t krvCVideoRateCtrl::MeasureFrameRate() {
    const uint64_t now = Now();
    // A clock that stood still or ran backwards makes the old times useless, so the list starts
    // over with this arrival.
    if (frame_times_.empty() || now <= frame_times_.back()) {
        frame_times_.assign(1, now);
        return 0;
    }
    std::erase_if(frame_times_, [now](uint64_t t) { return t > now || now - t > kFrameRateWindowUs; });
    if (frame_times_.size() >= 2) {
        // At 30 fps d is 30720 and the limit 66666 microseconds, two frame intervals. Averaging
        // across such a pause would report a rate that is too low.
        const auto d = static_cast<uint32_t>(CalcWeightedInterval(frame_times_) * 1024);
        // A gap of two frame intervals starts the measure afresh.
        if (d > 0 && now - frame_times_.back() >= 2048000000u / d) frame_times_.clear();
    }
    frame_times_.push_back(now);
    if (frame_times_.size() < 2) return 0;
    return static_cast<uint32_t>(CalcWeightedInterval(frame_times_) * 1024);
}

// Returns frames per second, with each older interval weighing 0.85 of the one after it. Intervals
// of 40000 and then 20000 give 54000 / 1.85 = 29189 microseconds, about 34.3 fps. The divisor is
// the sum of the weights.
double krvCVideoRateCtrl::CalcWeightedInterval(const std::vector<uint64_t>& times) {
    if (times.size() < 2) return 0;
    uint64_t e = 0;
    for (size_t i = 1; i < times.size(); ++i)
        e = e * 85 / 100 + (times[i] - times[i - 1]);
    const double weights = (1 - std::pow(0.85, static_cast<double>(times.size() - 1))) / (1 - 0.85);
    const auto mean = static_cast<int64_t>(static_cast<double>(e) / weights);
    return mean == 0 ? 0 : 1e6 / static_cast<double>(mean);
}

// ---- the end of a frame

krv_result krvCVideoRateCtrl::EndFrame(int temporal_id, int* frames_to_skip, int frame_bits) {
    krvCRateCtrlBase::EndFrame(temporal_id, frames_to_skip, frame_bits);
    if (skipped_copied_) {
        if (caller_clock_on_)
            caller_clock_ = configured_frame_rate_ ? caller_clock_ + 1024000000u / configured_frame_rate_ : caller_clock_;
        else
            caller_clock_ = 0;
        return 0;
    }
    if (!skipped_coded_) {
        // A nearly empty static frame is not a frame the rate should be measured by.
        if (frame_bits < frame_target_ / 5 && activity_ < StaticThreshold() && !frame_times_.empty())
            frame_times_.pop_back();
        // A frame without a target stays out of the window, where its bits would distort the
        // comparison.
        if (frame_target_ != 0) RecordFrameBits(frame_bits);
    }
    // Must come before StoreModel, which files the previous_frame_qp_ that is set here for
    // modelled frames.
    const uint8_t g = AverageQp();
    UpdateModels(frame_bits);
    // A static frame reports back just whether it overshot; its bits do not touch the stored
    // models.
    if (static_switch_) {
        over_target_ = frame_target_ < frame_bits;
    } else {
        if (temporal_id == 0) last_base_qp_ = static_cast<int8_t>(g);
        StoreModel(temporal_id);
    }
    over_half_ = static_switch_ && frame_target_ > 0 && frame_bits >= frame_target_ / 2;

    int skip = 0;
    if (frame_skipping_) {
        const window_sums sums = window_.size() > 2 ? SumWindowBits() : window_sums{};
        const int k = FramesToSkip(sums);
        // The first overshoot fixes the boost: k of 1 gives 6 and a minimum QP of 18 for the next
        // frame, k of 2 gives 8 and 20, unless the layer presets its minimum. It is not raised
        // while the overshoot goes on.
        if (k == 0) {
            min_qp_boost_ = 0;
        } else {
            // The boost stays while the overshoot lasts, skipped or not.
            if (min_qp_boost_ == 0) min_qp_boost_ = 2 * k + 4;
            // Frames are dropped just when the QP is already high. Below this the raised minimum
            // is left to bring the rate down.
            if (g >= (higher_skip_qp_ ? 39 : 36)) {
                skip = k;
                skipped_in_group_ = static_cast<uint8_t>(skipped_in_group_ + k);
                skipped_total_ += k;
            }
        }
    } else {
        min_qp_boost_ = 0;
    }
    *frames_to_skip = skip;
    last_reported_qp_ = g;
    // The clock moves on by one frame period for this frame and one for each frame to be skipped,
    // 33333 microseconds apiece at 30 fps.
    if (caller_clock_on_)
        caller_clock_ += configured_frame_rate_ ? uint64_t{1024000000u / configured_frame_rate_} * uint64_t(skip + 1) : 0;
    else
        caller_clock_ = 0;
    if (!intra_) {
        ++inter_stat_frames_;
        inter_stat_deviation_ += static_cast<uint64_t>(std::abs(int64_t{frame_bits} - time_budget_));
        inter_stat_targets_ += static_cast<uint64_t>(std::max(frame_target_, 0));
    }
    ++frames_coded_;
    return 0;
}

void krvCVideoRateCtrl::RecordFrameBits(int bits) {
    const uint64_t now = Now();
    // The bit rate is stored with the entry, so a later rate change does not alter what earlier
    // frames were allowed.
    window_.push_back({now, bits, static_cast<int>(target_bitrate_)});
    size_t kept = window_.size();
    std::erase_if(window_, [&](const window_entry& e) {
        // Entries run from oldest to newest, so the count limit removes the oldest until one
        // group's length is left. Entries outside the time window go as well.
        const bool drop = kept > gop_length_ || e.time > now || now - e.time > static_cast<uint64_t>(window_length_);
        if (drop) --kept;
        return drop;
    });
}

// Compares the bits coded with the bits the elapsed time allowed. An entry with no time since the
// one before is left out of both sums, so neither side gains from it.
krvCVideoRateCtrl::window_sums krvCVideoRateCtrl::SumWindowBits() const {
    window_sums s;
    for (size_t i = 1; i < window_.size(); ++i) {
        if (window_[i].time <= window_[i - 1].time) continue;
        s.coded += window_[i].bits;
        s.allowed += static_cast<int64_t>((window_[i].time - window_[i - 1].time) * static_cast<uint64_t>(window_[i].rate) /
                                          1000000);
    }
    return s;
}

// With 33333 bits per frame and a divisor of 2, an excess of 66666 is still tolerated, 70000 asks
// for one skip and 100000 for two, which is the maximum.
int krvCVideoRateCtrl::FramesToSkip(const window_sums& s) const {
    const auto f = static_cast<int64_t>(FrameBits());
    const int64_t excess = s.coded - s.allowed;
    if (f <= 0 || excess <= int64_t{skip_divisor_} * f) return 0;
    return static_cast<int>(std::min<int64_t>((excess / f + skip_divisor_ / 2) / skip_divisor_, 2));
}

int krvCVideoRateCtrl::FramesToSkip() const {
    return FramesToSkip(window_.size() > 2 ? SumWindowBits() : window_sums{});
}

// The frame's QP as coded: the mean over the slices, or with the model the rounded mean of
// the basic units' QPs, which also becomes the reference for the next frame.
uint8_t krvCVideoRateCtrl::AverageQp() {
    const uint8_t low = qp_limits_[kQpLimitMin], high = qp_limits_[kQpLimitMax];
    // The sums come from EndSlice, so the slices must have ended first. Without macroblocks the
    // average falls back to 28.
    uint64_t sum = 0;
    for (int s = 0; s < slice_count_ && slice_qp_sum_; ++s)
        sum += slice_qp_sum_[s];
    uint8_t g = clamp_u8(static_cast<uint8_t>(mb_count_ > 0 ? std::min<uint64_t>(sum / uint64_t(mb_count_), 255) : 28),
                         low, high);
    // Leaves previous_frame_qp_ and static_qp_ untouched: the static walk continues from its own
    // QP, and the next modelled frame is still limited against the last non-static one.
    if (static_switch_) return g;
    if (model_switch_) {
        uint64_t qps = 0, count = 0;
        for (int s = 0; s < slice_count_ && bu_calc_; ++s) {
            const krvCBuQpCalcNew* calc = bu_calc_[s];
            for (int u = 0; u < calc->unit_count(); ++u) {
                // A negative QP marks a unit that was not coded and must not enter the mean.
                if (calc->units()[u].qp < 0) continue;
                qps += static_cast<uint64_t>(calc->units()[u].qp);
                ++count;
            }
        }
        // Adding half the count rounds to nearest: units at 30 and 31 average 31.
        g = clamp_u8(count ? static_cast<uint8_t>((qps + count / 2) / count) : 28, low, high);
        previous_frame_qp_ = static_qp_ = g;
    } else {
        previous_frame_qp_ = static_qp_ = frame_qp_;
    }
    return g;
}

void krvCVideoRateCtrl::UpdateModels(int frame_bits) {
    const int64_t pixels = int64_t{mb_count_} * 256;
    const double factor = 1 / krvComplexityFactor(activity_);
    const int64_t bits = std::max(frame_bits, 1);
    if (model_switch_ && !static_switch_) {
        // The lambda the frame was coded at: the geometric mean of its units'.
        double logs = 0;
        int count = 0;
        for (int s = 0; s < slice_count_ && bu_calc_; ++s) {
            const krvCBuQpCalcNew* calc = bu_calc_[s];
            for (int u = 0; u < calc->unit_count(); ++u) {
                // Units without a real lambda are passed over, since the logarithm of a value near
                // zero would swamp the mean.
                if (calc->units()[u].lambda <= 1e-6) continue;
                logs += std::log(calc->units()[u].lambda);
                ++count;
            }
        }
        // Raising e to the mean logarithm gives the geometric mean: lambdas of 10 and 40 yield 20.
        const double lambda = count ? std::pow(2.7183, logs / count) : -1;
        if (intra_) {
            last_intra_lambda_ = lambda;
            estimator_.Update(&intra_model_, bits, pixels, 0, lambda, factor);
        } else {
            last_inter_lambda_ = lambda;
            estimator_.Update(&inter_model_, bits, pixels, 0, lambda, factor);
        }
    } else if (!model_switch_ && intra_) {
        // The first intra frame was fitted to its target in IntraFrameQp; here the same lambda is
        // fitted again with the bits it really took. Static frames update nothing.
        estimator_.Update(&intra_model_, bits, pixels, 0, last_intra_lambda_, factor);
    }
}

// Inter records lie in rows of four activity classes per temporal layer, and intra records have a
// row of their own at kIntraModels.
void krvCVideoRateCtrl::StoreModel(int temporal_id) {
    const int c = krvClassifyActivity(activity_);
    model_record* r;
    if (intra_) {
        r = &models_[kIntraModels + c];
        r->valid = 1;
    } else {
        const int t = temporal_index(temporal_id);
        r = &models_[4 * t + c];
        // Flags the whole row as usable, which is what the layer search in DecideInterQp looks at.
        models_[4 * t].valid = 1;
    }
    const krvRLambdaModel& m = intra_ ? intra_model_ : inter_model_;
    r->alpha = m.alpha;
    r->beta = m.beta;
    r->qp = previous_frame_qp_;
    // A running mean in which the new activity weighs one fifth: 2000 stored and 3000 measured
    // give 2200. The first value is taken as it is.
    r->activity = r->activity == 0 ? activity_ : (activity_ + 4 * r->activity) / 5;
}

// Limits are applied from the most specific to the most general, so the frame's minimum and
// maximum have the last word. A forced frame takes forced_qp_ when one is set and otherwise the
// intra range.
uint8_t krvCVideoRateCtrl::ClampQp(int forced, uint8_t qp) {
    const uint8_t* b = qp_limits_;
    if (forced) {
        const uint8_t r = forced_qp_ >= 0 ? static_cast<uint8_t>(forced_qp_)
                                          : clamp_u8(qp, b[kQpLimitIntraMin], b[kQpLimitIntraMax]);
        return clamp_u8(r, b[kQpLimitMin], b[kQpLimitMax]);
    }
    if (intra_)
        return clamp_u8(clamp_u8(qp, b[kQpLimitIntraMin], b[kQpLimitIntraMax]), b[kQpLimitMin], b[kQpLimitMax]);
    // Static frames skip the step limit, so they can drop or rise as far as their own walk
    // decides.
    if (static_switch_) return clamp_u8(qp, b[kQpLimitMin], b[kQpLimitMax]);
    const int d = static_cast<int8_t>(b[kQpLimitFrameStep]);
    const int lo = static_cast<int8_t>(b[kQpLimitDownAllowance]), hi = static_cast<int8_t>(b[kQpLimitUpAllowance]);
    int q = qp;
    // The remembered QP of the activity class pulls first and the previous frame second, so the
    // previous frame wins where the two ranges do not meet.
    if (history_qp_ > 0) q = std::min(std::max(q, history_qp_ - d + lo), history_qp_ + d + hi);
    q = std::min(std::max(q, previous_frame_qp_ - d + lo), previous_frame_qp_ + d + hi);
    return clamp_u8(static_cast<uint8_t>(std::clamp(q, 0, 255)), b[kQpLimitMin], b[kQpLimitMax]);
}

// ---- buffer operations

int krvCVideoRateCtrl::UpdateBuffer(int bits) {
    // A level more than one frame's bits up is relieved by another frame's worth and reported as
    // 1. With 33333 per frame, a level of 20000 and 60000 new bits reach 46667, so 13334 remains
    // and 1 is returned.
    const auto f = static_cast<int>(FrameBits());
    buffer_level_ += bits - f;
    if (f < buffer_level_) {
        buffer_level_ -= f;
        return 1;
    }
    return 0;
}

int krvCVideoRateCtrl::UpdateBufferByTime(int bits) {
    const uint64_t now = Now();
    const uint64_t dt = drain_time_ != 0 && now > frame_start_time_ ? now - drain_time_ : 1000000 / frame_rate_;
    buffer_level_ += bits - static_cast<int>(static_cast<int64_t>(dt * target_bitrate_) / 1000000);
    drain_time_ = now;
    // Unlike UpdateBuffer this leaves the level as it is when it reports 1, and it tolerates
    // skip_divisor_ frames instead of one.
    return static_cast<int64_t>(FrameBits()) * skip_divisor_ < buffer_level_ ? 1 : 0;
}

// ---- slices

krv_result krvCVideoRateCtrl::AllocSliceArrays(int n) {
    krv_result rc = krvCRateCtrlBase::AllocSliceArrays(n);
    if (krv_failed(rc)) return rc;
    const bool made = alloc_array(&slice_mbs_, n, owner_) && alloc_array(&slice_target_, n, owner_) &&
                      alloc_array(&slice_remaining_, n, owner_) && alloc_array(&bu_info_, n, owner_) &&
                      alloc_array(&bu_calc_, n, owner_) && alloc_array(&slice_weights_, n, owner_) &&
                      alloc_array(&slice_activity_, n, owner_) && alloc_array(&slice_qp_sum_, n, owner_) &&
                      alloc_array(&slice_coded_mbs_, n, owner_);
    // Some of the arrays may exist by now; FreeSliceArrays releases those together with the
    // base's.
    if (!made) {
        FreeSliceArrays();
        return kRateCtrlNoMemory;
    }
    // Set before the objects are made, so that a failure halfway lets FreeSliceArrays visit the
    // ones already built.
    slice_objects_ = n;
    for (int i = 0; i < n; ++i) {
        // Owned here, in aligned arrays: FreeSliceArrays deletes them.
        bu_info_[i] = new (std::nothrow) krvCSliceBuInfo(owner_);
        bu_calc_[i] = new (std::nothrow) krvCBuQpCalcNew(owner_, qp_limits_);
        if (!bu_info_[i] || !bu_calc_[i]) {
            FreeSliceArrays();
            return kRateCtrlNoMemory;
        }
        bu_calc_[i]->SetUnitSize(bu_size_);
        bu_calc_[i]->SetRates(estimator_.alpha_rate(), estimator_.beta_rate());
        slice_weights_[i] = krvBuRecord{};
    }
    return 0;
}

void krvCVideoRateCtrl::FreeSliceArrays() {
    // The objects go before the arrays that hold their pointers, or those pointers would be lost.
    for (int i = 0; i < slice_objects_; ++i) {
        if (bu_info_) delete bu_info_[i];
        if (bu_calc_) delete bu_calc_[i];
    }
    // With no objects left, a second call and the loops in SetBuSize and UpdateRates find nothing
    // to visit.
    slice_objects_ = 0;
    free_array(&slice_mbs_);
    free_array(&slice_target_);
    free_array(&slice_remaining_);
    free_array(&bu_info_);
    free_array(&bu_calc_);
    free_array(&slice_weights_);
    free_array(&slice_activity_);
    free_array(&slice_qp_sum_);
    free_array(&slice_coded_mbs_);
    krvCRateCtrlBase::FreeSliceArrays();
}

// Prepares the calculators from the lambda and model that StartFrame chose, so it belongs after it
// and before the first StartSlice.
krv_result krvCVideoRateCtrl::SetSlices(int n, const ns_util::krvCPairList* layout) {
    const krv_result rc = krvCRateCtrlBase::SetSlices(n, layout);
    if (krv_failed(rc)) return rc;
    const auto origin = [layout](int s, int fallback) {
        return layout && size_t(s) < layout->Pairs().size() ? static_cast<int>(layout->Pairs()[size_t(s)].start)
                                                            : fallback;
    };
    for (int s = 0; s < n; ++s) {
        krvCBuQpCalcNew* calc = bu_calc_[s];
        calc->SetMethod(intra_);
        calc->SetAllowances(0, 0);
        // AverageQp adds these sums up at the end of the frame, so leftovers from the last frame
        // would raise its result.
        slice_qp_sum_[s] = 0;
        slice_coded_mbs_[s] = 0;
        slice_target_[s] = 0;
        if (intra_) {
            calc->SetAllowances(0, 3);
            calc->SetFrameLambda(last_intra_lambda_);
            calc->SetModel(intra_model_.alpha, intra_model_.beta);
            calc->SetStrict(0);
        } else {
            calc->SetFrameLambda(last_inter_lambda_);
            calc->SetPreviousFrameQp(previous_frame_qp_);
            calc->SetModel(inter_model_.alpha, inter_model_.beta);
            // Without a remembered QP history_qp_ is -1, which lies below any non-negative ref_qp_
            // and so makes the calculator strict too.
            calc->SetStrict(ref_idr_ != 0 || history_qp_ < ref_qp_);
            if (qp_jump_) calc->SetAllowances(0, 3);
        }
    }
    // Table and static frames use the frame QP throughout, so they need neither unit activities
    // nor slice weights.
    if (!model_switch_ || skipped_copied_) return 0;
    for (int s = 0; s < n; ++s) {
        // Without a layout entry the slice covers the whole picture.
        const int first = origin(s, 0);
        const int last = layout && size_t(s) < layout->Pairs().size() ? static_cast<int>(layout->Pairs()[size_t(s)].end)
                                                                       : mb_count_ - 1;
        slice_mbs_[s] = last - first + 1;
        slice_weights_[s].mbs = slice_mbs_[s];
        krvCSliceBuInfo* info = bu_info_[s];
        info->SelectMethod(intra_);
        // The analysis must be in place before Reset, which builds the unit activities that
        // StartSlice reads.
        info->SetAnalysis(analysis_);
        const krv_result r = info->Reset(first, last, bu_size_);
        if (krv_failed(r)) return r;
        slice_activity_[s] = info->mean_activity();
    }
    // A single slice takes the full target; several share it by activity through the model.
    if (n == 1) {
        slice_weights_[0].target = frame_target_;
    } else {
        const krvRLambdaModel& m = intra_ ? intra_model_ : inter_model_;
        krvAllocateTargets(1, slice_weights_, slice_activity_, n, frame_target_, activity_, m.alpha, m.beta,
                           intra_ ? last_intra_lambda_ : last_inter_lambda_);
    }
    return 0;
}

// The slice's share when the model does not split the frame: the rest of the frame by
// macroblocks, or the frame's own share with parallel slices.
int krvCVideoRateCtrl::PlainSliceTarget(int first, int m) const {
    // A slice of 900 macroblocks starting at 900 of 3600, with 30000 bits left, gets 900 * 30000 /
    // 2700 = 10000. Once the frame is overspent a slice still gets half its even share, but a
    // static one gets nothing, which sends MbQp to its coarse QP.
    const int64_t mbs = std::max(mb_count_, 1);
    if (parallel_slices_ > 1) return static_cast<int>(int64_t{frame_target_} * m / mbs);
    if (remaining_frame_bits_ < 0 && static_switch_) return 0;
    if (remaining_frame_bits_ < 0) return static_cast<int>(int64_t{m} * frame_target_ / mbs / 2);
    return static_cast<int>(int64_t{m} * remaining_frame_bits_ / std::max<int64_t>(mbs - first, 1));
}

int krvCVideoRateCtrl::StartSliceTarget(int slice, int first, int last) const {
    const int m = last - first + 1;
    if (!model_switch_) return PlainSliceTarget(first, m);
    const double w = slice_weights_[slice].target;
    // Parallel slices cannot know what the others have spent, so they keep their planned share.
    if (parallel_slices_ > 1) return static_cast<int>(w);
    if (remaining_frame_bits_ < 0 && static_switch_) return 0;
    // The remaining bits are divided by this slice's part of what is still to come. A share of
    // 10000 out of 30000 with 24000 left becomes 8000, within the allowed 5000 to 20000.
    double later = 0;
    for (int s = slice; s < slice_count_; ++s)
        later += slice_weights_[s].target;
    // Shares that add up to nothing cannot divide the bits, so macroblock counts are used instead.
    if (std::fabs(later) <= 0.01) return PlainSliceTarget(first, m);
    auto t = static_cast<int64_t>(remaining_frame_bits_ * w / later);
    t = std::min(t, static_cast<int64_t>(2 * w));
    t = std::max(t, static_cast<int64_t>(0.5 * w));
    return static_cast<int>(t);
}

krv_result krvCVideoRateCtrl::StartSlice(int unused, int slice, int first, int last, const krvCEncBitstream* bits) {
    krvCRateCtrlBase::StartSlice(unused, slice, first, last, bits);
    if (skipped_copied_) return 0;
    const int m = last - first + 1;
    int target = StartSliceTarget(slice, first, last);
    // EndMbWpp counts this down, and for static frames MbQp switches to the coarse QP when it runs
    // out.
    slice_remaining_[slice] = target;
    if (!model_switch_) {
        slice_target_[slice] = target;
        return 0;
    }
    slice_target_[slice] = target;
    const ns_util::krvCPairList* layout = slice_layout_;
    const int origin = layout && size_t(slice) < layout->Pairs().size()
                           ? static_cast<int>(layout->Pairs()[size_t(slice)].start)
                           : first;
    const krvCSliceBuInfo* info = bu_info_[slice];
    int skip_units = 0;
    if (first != origin) {
        // A pass that resumes within the slice gets its part of the target and the
        // activities from its own unit on.
        target = static_cast<int>(int64_t{m} * target / std::max(last - origin, 1));
        // Units are numbered from the slice's origin, so the units before this pass are stepped
        // over.
        skip_units = (first - origin) / std::max(bu_size_, 1);
    }
    // The offset is limited to the unit count, so the pointer cannot move past the end of the
    // activities.
    const uint32_t* activities = info->activities() ? info->activities() + std::min(skip_units, info->unit_count()) : nullptr;
    const int activity_count = std::max(info->unit_count() - skip_units, 0);
    krvCBuQpCalcNew* calc = bu_calc_[slice];
    calc->SetFrameActivity(activity_);
    calc->SetEndsPicture(last == mb_count_ - 1);
    const krv_result rc = calc->SetRange(origin, first, last, bu_size_, activities, activity_count);
    if (krv_failed(rc)) return rc;
    calc->SetTarget(target);
    calc->SetFrameQp(frame_qp_);
    return 0;
}

krv_result krvCVideoRateCtrl::EndSlice(int unused, int slice, const krvCEncBitstream* bits) {
    krvCRateCtrlBase::EndSlice(unused, slice, bits);
    if (skipped_copied_) return 0;
    // With parallel slices the targets do not depend on the shared remainder, so it is left alone.
    if (parallel_slices_ == 1) remaining_frame_bits_ -= slice_bits_[slice];
    const uint64_t plain = slice_coded_mbs_[slice] * frame_qp_;
    if (!model_switch_) {
        slice_qp_sum_[slice] = plain;
    } else {
        // When the calculator has no open sum, the coded macroblocks are counted at the frame QP.
        const uint64_t open = bu_calc_[slice]->open_qp_sum();
        slice_qp_sum_[slice] += open != 0 ? open : plain;
    }
    return 0;
}

krv_result krvCVideoRateCtrl::GetMbQp(int slice, int mb_addr, int* qp, const krvCEncBitstream* bits) {
    *qp = frame_qp_only_ ? last_frame_qp_ : MbQp(slice, mb_addr, bits);
    return 0;
}

// The wavefront writer codes one slice: it keeps the QP it was given for the next frame's
// frame-QP-only macroblocks.
krv_result krvCVideoRateCtrl::GetMbQpWpp(int slice, int mb_addr, int* qp, const krvCEncBitstream* row_bits) {
    *qp = MbQp(slice, mb_addr, row_bits);
    // A copied frame leaves the kept QP as it was.
    if (!skipped_copied_) last_frame_qp_ = static_cast<uint8_t>(*qp);
    return 0;
}

int krvCVideoRateCtrl::MbQp(int slice, int mb_addr, const krvCEncBitstream* bits) {
    // EndMbWpp subtracts this position from its own, so both calls need the same bitstream for a
    // macroblock.
    mb_start_[slice] = BitPosition(bits);
    if (skipped_copied_) return frame_qp_;
    if (static_switch_) {
        // A static frame that has spent its share codes the rest coarsely.
        if (slice_remaining_[slice] > 0) return frame_qp_;
        // From a frame QP of 18 the rest is coded at 27, provided the frame's maximum allows it.
        return ClampQp(forced_switch_, static_cast<uint8_t>(std::max(frame_qp_ + 9, 18)));
    }
    if (model_switch_) return bu_calc_[slice]->GetMbQp(mb_addr);
    return frame_qp_;
}

krv_result krvCVideoRateCtrl::EndMb(int slice_type, int slice, int mb_addr, int qp, const krvCEncBitstream* bits) {
    // Matches GetMbQp, which in this mode records no start position to measure from.
    if (frame_qp_only_) return 0;
    return EndMbWpp(slice_type, slice, mb_addr, qp, bits);
}

krv_result krvCVideoRateCtrl::EndMbWpp(int, int slice, int mb_addr, int qp, const krvCEncBitstream* row_bits) {
    const int bits = BitPosition(row_bits) - mb_start_[slice];
    mb_bits_[slice] = bits;
    if (skipped_copied_) return 0;
    slice_remaining_[slice] -= bits;
    // The calculator learns the real cost at once, so the QPs of later units can react within the
    // frame.
    if (model_switch_) bu_calc_[slice]->EndMb(mb_addr, bits, qp);
    ++slice_coded_mbs_[slice];
    return 0;
}

void krvCVideoRateCtrl::PrintBuRcInfo(int slice) const {
    // The index is checked against the objects that exist, so a call before allocation or after
    // release prints nothing.
    if (slice >= 0 && slice < slice_objects_) bu_calc_[slice]->PrintBuRcInfo(print_out_);
}

}  // namespace ns_avc
