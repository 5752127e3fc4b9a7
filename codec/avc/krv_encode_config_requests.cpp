// The per-frame state of every layer between parameter changes: the caller's requests (key
// frame, refresh, recovery from lost pictures, frame-rate range, a resize), the frame-rate
// bookkeeping that drops frames and picks temporal layers and picture classes, the refresh
// periods, and the hardware encoders lent by the process's manager. Times are microseconds
// of the frame time stamp; in test mode the same counters count frames.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_trc_vid_helper.h"

namespace ns_avc {

using ns_util::krv_failed;

namespace {

constexpr double kUsPerSecond = 1e6;

// A 16-bit frame number seen from the last coded one: numbers above it wrapped.
int32_t unwrap(uint16_t n, uint16_t last) {
    // With last = 5, number 3 stays 3 and 65534 becomes -2, so it sorts as older. Two numbers
    // compare correctly just when both were unwrapped against the same last.
    return n > last ? int32_t{n} - 65536 : int32_t{n};
}

}  // namespace

// A time of 0 means the clock is not running; the next frame that looks at it starts it.
void krvResetClock(uint64_t* time, int32_t* counter) {
    *time = 0;
    *counter = 0;
}

// ---- requests

bool krvCEncodeConfig::AnyHints() const {
    return std::any_of(std::begin(hint_flags_), std::end(hint_flags_), [](int f) { return f != 0; });
}

void krvCEncodeConfig::RequestKey(int layer) {
    state_[layer].key_request = 1;
}

krv_result krvCEncodeConfig::RequestKeyFrame(int layer, int reason) {
    if (!ready_) return 0xfca5fff6;
    if (!LayerIndexOk(layer)) return 0xfc9effba;
    RequestKey(layer);
    KeepSourceFrameNumber();
    // Rate control may spend a little more on a key frame the far end asked for.
    const bool allowance = usage() == 0 && checked_.subtype_b == 4;
    // A reason of 2 allows 4, and from 3 upwards the allowance stays at 6. Outside usage 0 with
    // subtype 4 a request sets it back to 0.
    layers_[layer].rc.key_frame_qp_allowance = allowance ? 2 * std::min(reason, 3) : 0;
    return 0;
}

krv_result krvCEncodeConfig::RequestRefresh(int layer) {
    if (!ready_) return 0xfc1cfff6;
    if (!LayerIndexOk(layer)) return 0xfc15ffba;
    layer_state& s = state_[layer];
    // A refresh is the weakest request and is not recorded while a key frame or a recovery is
    // pending, since either of those does more.
    if (!s.key_request && !s.recovery_request) s.refresh_request = 1;
    return 0;
}

krv_result krvCEncodeConfig::RequestRecovery(int layer, uint16_t n) {
    if (!ready_) return 0xfd87fff6;
    if (usage() == 1) return 0xfd82fff5;
    if (!LayerIndexOk(layer)) return 0xfd79ffba;
    layer_state& s = state_[layer];
    krvLayerEncodeConfig& c = layers_[layer];
    const uint16_t last = s.last_frame_id;
    // A pending key frame already makes the older pictures irrelevant, so there is nothing to
    // record.
    if (s.key_request) return 0;
    // A recovery already waiting for the same or an earlier frame covers this report too. Both
    // numbers are unwrapped against last, so the order holds across the 16-bit wrap.
    if (c.recovery.state == 3 &&
        unwrap(static_cast<uint16_t>(c.recovery.reported_frame_num), last) <= unwrap(n, last))
        return 0;
    // Recovery from a long-term picture needs a screen mode, a layer without hints or hardware,
    // and a filled table. In the other cases a key frame does the repair.
    if (!krvIsScreenMode(mode_) || HintsOrHardware(layer) || c.long_term_count <= 0 || !c.long_terms) {
        RequestKey(layer);
        return 0;
    }
    const krvLongTermEntry* found = nullptr;
    for (int i = 0; i < c.long_term_count && !found; ++i) {
        const krvLongTermEntry& e = c.long_terms[i];
        // The first acknowledged entry newer than n is taken, not the newest one. With last = 100
        // and n = 90, an acknowledged 95 is chosen; if there is none, the next loop accepts entry
        // 90 itself when it has temporal id 0.
        if (e.acknowledged && unwrap(e.frame_num, last) > unwrap(n, last)) found = &e;
    }
    for (int i = 0; i < c.long_term_count && !found; ++i) {
        const krvLongTermEntry& e = c.long_terms[i];
        if (e.temporal_id == 0 && unwrap(e.frame_num, last) == unwrap(n, last)) found = &e;
    }
    if (!found) {
        RequestKey(layer);
        return 0;
    }
    s.recovery_request = 1;
    c.recovery.state = 3;
    c.recovery.counter = 1;
    c.recovery.reported_frame_num = n;
    c.recovery.long_term_frame_num = found->frame_num;
    return 0;
}

// Shared end of RequestLtrRecovery and RequestBaseRecovery. It looks for the newest usable
// long-term picture, records it in the layer, and falls back to a key frame when none fits.
krv_result krvCEncodeConfig::TakeLtrRecovery(int layer, int bound, uint16_t n, int state, int counter, bool base) {
    layer_state& s = state_[layer];
    krvLayerEncodeConfig& c = layers_[layer];
    // A key request or a recovery in state 3 takes precedence and is left untouched.
    if (s.key_request || c.recovery.state == 3) return 0;
    if (HintsOrHardware(layer) || !c.ltr) {
        RequestKey(layer);
        return 0;
    }
    const uint16_t last = s.last_frame_id;
    const int32_t limit = unwrap(n, last);
    const krvLongTermEntry* best = nullptr;
    for (int i = 0; c.long_terms && i < c.long_term_count; ++i) {
        const krvLongTermEntry& e = c.long_terms[i];
        if (e.temporal_id > bound) continue;
        const int32_t number = unwrap(e.frame_num, last);
        // With last = 10, n = 8 and bound = 1, an unacknowledged picture 9 qualifies at temporal
        // id 0 but not at id 1. In the base case, being below the bound does not help: it must be
        // acknowledged or no newer than n.
        const bool candidate = base ? (e.acknowledged || number <= limit)
                                    : (e.acknowledged || e.temporal_id < bound || number <= limit);
        // Unwrapped numbers are compared, so with last = 10 picture 9 wins over picture 65530,
        // which counts as -6.
        if (candidate && (!best || number > unwrap(best->frame_num, last))) best = &e;
    }
    if (!best) {
        RequestKey(layer);
        return 0;
    }
    s.recovery_request = 1;
    c.recovery.state = state;
    c.recovery.counter = counter;
    c.recovery.lost_frame_num = n;
    c.recovery.long_term_frame_num = best->frame_num;
    return 0;
}

krv_result krvCEncodeConfig::RequestLtrRecovery(int layer, int bound, uint16_t n) {
    if (!ready_) return 0xfd11fff6;
    if (usage() == 1) return 0xfd0cfff5;
    if (!LayerIndexOk(layer)) return 0xfd03ffba;
    if (bound < 0 || bound > layers_[layer].temporal_layers - 1) return 0xfcfdffba;
    // The counter is one more than the bound because CorrectTemporalId subtracts one again to get
    // the highest temporal id allowed.
    return TakeLtrRecovery(layer, bound, n, 1, bound + 1, false);
}

krv_result krvCEncodeConfig::RequestBaseRecovery(int layer) {
    if (!ready_) return 0xfc82fff6;
    if (usage() == 1) return 0xfc7dfff5;
    if (!LayerIndexOk(layer)) return 0xfc74ffba;
    const krvLayerEncodeConfig& c = layers_[layer];
    // With no recovery under way the last coded frame stands in. No unwrapped number can exceed
    // it, so every long-term picture with temporal id 0 then qualifies.
    const uint16_t n = c.recovery.state != 0 ? static_cast<uint16_t>(c.recovery.lost_frame_num)
                                             : state_[layer].last_frame_id;
    return TakeLtrRecovery(layer, 0, n, 2, 1, true);
}

krv_result krvCEncodeConfig::SetFrameRateRange(const float* rates, int count) {
    if (!ready_) return 0xfc03fff6;
    const int layers = current_.nSpatialLayerNum;
    // The list holds the input rate, the actual rate and then one rate for each layer, hence at
    // least two more entries than layers.
    if (!rates || layers < 1 || count < 2 + layers) return 0xfc00ffc0;
    // Written so that a rate that is not a number fails.
    if (!(rates[0] >= rates[1])) return 0xfbf4ffa9;
    for (int l = 0; l < layers; ++l)
        if (!(rates[2 + l] > 0.0f && rates[2 + l] <= rates[0])) return 0xf016ffa9;
    // The new rates are checked in a copy with the rest of the block, and taken only when the
    // whole block passes, so that the next derivation never runs on a failed range.
    krv_result rc = staging_.CopyFrom(current_);
    if (krv_failed(rc)) return rc;
    staging_.nInputFrameRate = rates[0];
    staging_.nActualFrameRate = rates[1];
    for (int l = 0; l < layers; ++l)
        staging_.pSpatialLayer[l].nFrameRate = rates[2 + l];
    checked found = checked_;
    if (krv_failed(rc = ValidateBlock(staging_, &found))) return rc;
    // In screen modes, for a usage other than 0, the fastest layer must run at exactly the input
    // rate.
    if (krvIsScreenMode(mode_) && usage() != 0 && staging_.pSpatialLayer[found.fastest].nFrameRate != rates[0])
        return 0xfbd9ffa9;
    // From here on nothing can fail. The old block ends up in staging_, which the next CopyFrom
    // overwrites.
    std::swap(current_, staging_);
    checked_ = found;
    return 0;
}

krv_result krvCEncodeConfig::UpdateSingleLayerParam(int width, int height, int max_ref_frames) {
    if (!ready_) return 0xfbcffff6;
    if (usage() != 1) return 0xfbcafff5;
    if (current_.nSpatialLayerNum > 1) return 0xfbc4fff5;
    krv_result rc = staging_.CopyFrom(current_);
    if (krv_failed(rc)) return rc;
    krvEncodeLayerParam& l0 = staging_.pSpatialLayer[0];
    l0.nWidth = width;
    l0.nHeight = height;
    // Clamped before it is narrowed to one byte, so that 256 does not turn into 0. A value out of
    // range is refused further down, after the size and buffer checks have had their say.
    l0.stReferenceFrameCtrl.nRefFrameNum = static_cast<uint8_t>(std::clamp(max_ref_frames, 0, 255));
    // The checks write their findings into this copy, and the member takes them together with the
    // block once all have passed.
    checked found = checked_;
    if (krv_failed(rc = CheckLayerSize(found, 0, width, height, usage()))) return rc;
    if (krv_failed(rc = ComputeMaxDpbFrames(l0, found.ext_levels[0], &found.max_dpb[0]))) return rc;
    if (max_ref_frames < 0 || max_ref_frames > 255) return 0xf00cffab;
    if (krv_failed(rc = CheckMaxRefFrames(staging_, found, 0))) return rc;
    if (direct_set_ && l0.nBitrate > 0) return 0xfbb0ffa5;
    std::swap(current_, staging_);
    checked_ = found;
    return 0;
}

// ---- frame rate

uint64_t krvCEncodeConfig::Elapsed(uint64_t since) const {
    // If the clock stepped back, this gives 0 instead of the huge number an unsigned subtraction
    // would produce.
    return frame_.time_us >= since ? frame_.time_us - since : 0;
}

// Returns 1 when the layer's frame comes too early for its rate. Every call moves the counters, so
// it should be asked once per layer and frame.
int krvCEncodeConfig::IsOverFrameRate(int l) {
    layer_state& s = state_[l];
    const float M = current_.nInputFrameRate, R = layers_[l].frame_rate;
    if (test_mode_) {
        int& i = frame_counters_[l][0];
        int& j = frame_counters_[l][1];
        bool keep = true;
        // The first counter walks the source frames and the second the kept ones. With source
        // times 0, 33, 66 and layer times 0, 66 the frames are kept, dropped and kept. Beyond the
        // end of either table the frame is kept, and both counters restart after M frames.
        if (i < source_times_count_ && j < layer_times_count_[l]) keep = source_times_[i] >= layer_times_[l][j];
        if (keep) ++j;
        if (++i >= static_cast<int>(M)) i = j = 0;
        return keep ? 0 : 1;
    }
    const uint64_t now = frame_.time_us;
    int over = 0;
    // The first frame of a window, or one from before its start, opens a new window and is kept.
    if (s.window_start == 0 || now < s.window_start) {
        s.window_start = now;
        s.window_count = 1;
    } else if (usage() == 0 && checked_.subtype_b == 3 && R > 0.99f * M && R < 1.01f * M) {
        ++s.window_count;
    } else {
        // E is the window's age in seconds, x the number of frames due by now and n the number
        // kept so far.
        const double E = double(now - s.window_start) / kUsPerSecond, x = E * R;
        const int n = s.window_count;
        bool keep;
        if (R <= 15.0f) {
            // A layer that is behind keeps the frame; one that is ahead may run up to half again
            // over its due count. At R = 15 and E = 0.2 three frames are due: with 4 kept the
            // frame passes (4 <= 4.5), with 5 it is dropped.
            keep = x >= n ? n <= (R + 3.0) * E : n <= 1.5 * x;
        } else {
            const double gap = std::clamp(std::trunc(double(M) - R), 1.0, 30.0);
            // The rate gap sets how many frames are judged by the loose rule before the strict one
            // applies. M = 30 and R = 20 give a gap of 10, o = 3 and a threshold of 3; M = 30 and
            // R = 24 give 6, 5 and 5. Under the strict rule the layer may keep three frames a
            // second more than R.
            const int o = static_cast<int>(std::trunc(M / gap + 0.5));
            const int threshold = o <= 2 ? 3 : std::min(o, 5);
            keep = n >= threshold ? n <= (R + 3.0) * E : n <= 1.5 * x;
        }
        if (keep)
            ++s.window_count;
        else
            over = 1;
    }
    // The window starts over once more than 60 frames are counted, so a past surplus or shortfall
    // does not weigh on later decisions.
    if (s.window_count > 60) krvResetClock(&s.window_start, &s.window_count);
    s.resynced = 0;
    return over;
}

int krvCEncodeConfig::IsOverMbRate(int l) const {
    const krvLayerEncodeConfig& c = layers_[l];
    const krvEncodeLayerParam& p = current_.pSpatialLayer[l];
    const int64_t N = int64_t{c.width / 16} * (c.height / 16);
    // A layer smaller than one macroblock each way has no macroblock rate to exceed.
    if (N <= 0 || p.nMaxStaticMbps <= 0 || p.nCustomMaxMbps <= 0) return 0;
    const double n = double(N), f = state_[l].mb_special;
    // r is the macroblock rate for the last frame's mix, with mb_special of its macroblocks
    // weighed at the static limit and the rest at the custom one. For 1280x720, n is 3600: at a
    // custom limit of 108000 and no special ones, n / r is 33.3 ms. With half of them special and
    // a static limit of 216000, r is about 144000 and the time 25 ms.
    const double r = std::trunc(1.0 / ((n - f) / n / p.nCustomMaxMbps + f / n / p.nMaxStaticMbps));
    const double since = double(Elapsed(state_[l].mb_time)) / kUsPerSecond;
    // The frame is over when it comes no later than the time the last one needs. A rate of 0, or
    // one that is not a number, also counts as over.
    return !(r > 0.0) || since <= n / r ? 1 : 0;
}

// Decides for the whole frame before the single layers are asked. Layer a supplies the rates and
// layer b the sign of changed regions, while the requests of all layers count.
int krvCEncodeConfig::ShouldDropFrame(int a, int b) {
    if (AnyHints()) return 0;
    const int u = usage();
    const bool own_pace = u == 1 && checked_.subtype_b != 2;
    const float M = current_.nInputFrameRate;
    int drop;
    if (krvIsScreenMode(mode_)) {
        bool busy = false;
        for (int l = 0; l < current_.nSpatialLayerNum; ++l)
            busy |= state_[l].key_request || state_[l].recovery_request || state_[l].refresh_request;
        // In screen modes a frame with no regions in layer b and no pending request has nothing to
        // show and is dropped. Otherwise the rate decides, except at the caller's own pace or when
        // layer a runs at the full input rate.
        if (state_[b].regions_present || busy)
            drop = own_pace || layers_[a].frame_rate >= M ? 0 : IsOverFrameRate(a);
        else
            drop = 1;
    } else {
        if (own_pace) return 0;
        drop = IsOverFrameRate(a);
        if (!drop && current_.pSpatialLayer[a].nMaxStaticMbps) drop = IsOverMbRate(a);
    }
    if (!drop) return 0;
    for (int l = 0; l < 5; ++l) {
        // ShouldDropLayerFrame reads this flag, so all five layers follow the decision for the
        // frame.
        state_[l].drop = 1;
        // In test mode the other layers' source counters move on for this frame too and wrap at M
        // as in IsOverFrameRate, so they stay in step with the input.
        if (test_mode_ && l != a && ++frame_counters_[l][0] >= static_cast<int>(M))
            frame_counters_[l][0] = frame_counters_[l][1] = 0;
    }
    return 1;
}

int krvCEncodeConfig::CountdownResult(int* countdown) const {
    // A positive countdown drops one frame per call: 2 gives drop, drop, keep. A null pointer or a
    // countdown of 0 keeps the frame.
    if (!countdown || *countdown <= 0) return 0;
    --*countdown;
    return 1;
}

int krvCEncodeConfig::ShouldDropLayerFrame(int a, int* countdown) {
    if (hint_flags_[a]) return 0;
    layer_state& s = state_[a];
    const int u = usage();
    const bool own_pace = u == 1 && checked_.subtype_b != 2;
    const float M = current_.nInputFrameRate, R = layers_[a].frame_rate;
    const bool fastest = a == FastestLayer();
    if (krvIsScreenMode(mode_)) {
        const bool pending = s.key_request || s.recovery_request || s.refresh_request;
        // Either the whole frame was dropped or a screen layer has nothing to send. The frame is
        // dropped on every path through this block; the rest decides just whether the clock
        // restarts.
        if (s.drop || (!pending && !s.regions_present)) {
            if (R >= M || s.regions_present || s.resynced) return 1;
            const double E = double(Elapsed(s.window_start)) / kUsPerSecond;
            // After an idle stretch the layer looks far behind and would let a burst of frames
            // through. At R = 10, 3 idle seconds with 5 frames counted make 30 > 5, so the clock
            // restarts. The resynced flag stops a repeat until the next rate check.
            if (E * R > s.window_count) ResyncLayerClock(a);
            return 1;
        }
        // For these usages and rates the fastest layer skips the rate checks, so the countdown
        // alone can drop its frame.
        if ((u == 3 || own_pace || R >= M) && fastest) return CountdownResult(countdown);
    } else {
        if (s.drop) return 1;
        if ((own_pace || u == 3) && fastest) return CountdownResult(countdown);
    }
    // The rate checks come before the countdown, so a frame they drop does not use up a step of
    // it.
    if (IsOverFrameRate(a)) return 1;
    if (current_.pSpatialLayer[a].nMaxStaticMbps && IsOverMbRate(a)) return 1;
    return CountdownResult(countdown);
}

// ---- refresh

bool krvCEncodeConfig::RefreshDue(int l) const {
    const krvLayerEncodeConfig& c = layers_[l];
    const layer_state& s = state_[l];
    if (c.ra_period <= 0) return false;
    // Here last_refresh counts frames, not time. A period of 2 seconds at 30 frames per second
    // falls due at a count of 60, and a count of 0, meaning no refresh yet, is due at once.
    if (test_mode_ || (usage() == 1 && checked_.subtype_b != 2))
        return s.last_refresh == 0 || double(s.last_refresh) >= double(c.ra_period) * c.frame_rate;
    // The period is in seconds; it is widened before the multiplication so that a long one cannot
    // overflow.
    return s.last_refresh == 0 || Elapsed(s.last_refresh) >= uint64_t(c.ra_period) * 1000000u;
}

void krvCEncodeConfig::CheckRefreshPeriod(int l) {
    krvLayerEncodeConfig& c = layers_[l];
    c.refresh_class = 0;
    if (!RefreshDue(l)) return;
    // ChoosePictureType turns class 1 into picture type 2, so this has to run before it; that
    // function also overwrites the class.
    c.refresh_class = current_.pSpatialLayer[l].stRandomAccessCtrl.nType ? 2 : 1;
    KeepSourceFrameNumber();
}

int krvCEncodeConfig::IsRefreshNotDue(int l) const {
    return RefreshDue(l) ? 0 : 1;
}

void krvCEncodeConfig::RecordRefresh(int l, int type) {
    krvLayerEncodeConfig& c = layers_[l];
    layer_state& s = state_[l];
    // Must come first: it sets the class to 1 for a picture of type 2, and that class restarts the
    // count or the time below.
    NoteIdrCoded(l, type);
    if (c.ra_period <= 0) return;
    if (test_mode_ || (usage() == 1 && checked_.subtype_b != 2))
        s.last_refresh = (c.refresh_class <= 0 ? s.last_refresh : 0) + 1;
    else if (c.refresh_class > 0)
        s.last_refresh = frame_.time_us;
}

void krvCEncodeConfig::NoteIdrCoded(int l, int type) {
    // A coded IDR counts as the layer's refresh.
    if (type == 2) layers_[l].refresh_class = 1;
}

void krvCEncodeConfig::ResyncLayerClock(int l) {
    layer_state& s = state_[l];
    krvResetClock(&s.window_start, &s.window_count);
    s.second_count = 0;
    s.resynced = 1;
}

// ---- temporal layers

int krvCEncodeConfig::ChooseTemporalId(int l, int k) {
    const krvLayerEncodeConfig& c = layers_[l];
    const int T = std::clamp(c.temporal_layers, 1, 5);
    if (T == 1) return 0;
    if (!c.temporal_rates_given) {
        // Without given rates the layers form a dyadic pattern. For T = 3 the frames 0 to 3 get
        // ids 0, 2, 1, 2. The case m = 0 is taken separately because a zero has no lowest set bit.
        const unsigned m = unsigned(k) % (1u << (T - 1));
        return m == 0 ? 0 : T - 1 - std::countr_zero(m);
    }
    if (test_mode_) {
        for (int i = 0; i <= T - 2 && i < 3; ++i) {
            // The rates are stored times 1024. At 30 frames per second, 7.5 for id 0 gives a step
            // of 4 and 15 for id 1 a step of 2, so with T = 3 frame 4 gets id 0, frame 2 id 1 and
            // the odd frames id 2.
            const double r = c.temporal_rates_q10[i] / 1024.0;
            const int step = r > 0.0 ? std::max(1, static_cast<int>(std::lround(c.frame_rate / r))) : 1;
            if (k % step == 0) return i;
        }
        return T - 1;
    }
    layer_state& s = state_[l];
    const uint64_t now = frame_.time_us;
    // The lowest layer still short of its rate takes the frame, and the top one takes what is
    // left. A layer whose clock is not running starts it here and gets the frame at once.
    for (int i = 0; i <= T - 2 && i < 3; ++i) {
        if (s.tl_time[i] == 0 || now < s.tl_time[i]) {
            s.tl_time[i] = now;
            s.tl_count[i] = 0;
            return i;
        }
        if (!IsTemporalLayerBusy(l, i)) return i;
    }
    return T - 1;
}

int krvCEncodeConfig::IsTemporalLayerBusy(int l, int t) const {
    if (t < 0 || t > 2) return 0;
    const layer_state& s = state_[l];
    const uint64_t now = frame_.time_us;
    if (s.tl_time[t] == 0 || now < s.tl_time[t]) return 0;
    const double r = layers_[l].temporal_rates_q10[t] / 1024.0;
    // The layer is busy while its count is ahead of its rate: after 0.2 s at 7.5 frames per second
    // 1.5 are due, so a count of 2 is busy and a count of 1 is not.
    return double(now - s.tl_time[t]) / kUsPerSecond * r < s.tl_count[t] ? 1 : 0;
}

void krvCEncodeConfig::CountTemporalFrames(int l, int t) {
    layer_state& s = state_[l];
    const int T = std::clamp(layers_[l].temporal_layers, 1, 5);
    // A frame counts for its own layer and those above it, so the rate of layer i covers all
    // frames up to id i. The top layer has no rate of its own and is left out.
    for (int i = std::max(t, 0); i <= T - 2; ++i) {
        if (++s.tl_count[i] > 60) {
            s.tl_time[i] = frame_.time_us;
            s.tl_count[i] = 0;
        }
    }
}

void krvCEncodeConfig::CorrectTemporalId(int l, int type, int* t) const {
    const krvLayerEncodeConfig& c = layers_[l];
    const layer_state& s = state_[l];
    if (c.temporal_rates_given) {
        if (temporal_changed_[l] || c.refresh_class > 0)
            *t = 0;
        else if (s.recovery_request && c.recovery.counter - 1 < *t)
            *t = c.recovery.counter - 1;
        return;
    }
    // Without given rates a recovery goes to id 0 whatever its bound. A picture of type 4 moves to
    // the top layer unless the quality enhancement is on.
    if (temporal_changed_[l] || c.refresh_class > 0 || s.recovery_request || direct_input_)
        *t = 0;
    else if (type == 4 && c.md_quality_enhance[0] == 0)
        *t = c.temporal_layers - 1;
}

// ---- per-frame decisions

void krvCEncodeConfig::CheckSkipFrame(int l, int k, int t) {
    layer_state& s = state_[l];
    const krvLayerEncodeConfig& c = layers_[l];
    s.skip_marker = 0;
    // A skipped picture answers a refresh request just when nothing stronger is pending; a key
    // frame, a recovery or a due refresh period needs a coded picture.
    if (k == 0 || !s.refresh_request || s.key_request || s.recovery_request || c.refresh_class > 0) return;
    // The modes differ in when skipping is allowed: 2 and 3 want the top temporal layer and no
    // changed regions, other screen modes an id no lower than the last coded one, and the rest
    // just the top layer.
    const bool top = t == c.temporal_layers - 1;
    if (mode_ == 2 || mode_ == 3)
        s.skip_marker = !s.regions_present && top;
    else if (krvIsScreenMode(mode_))
        s.skip_marker = !s.regions_present && t >= s.last_temporal_id;
    else
        s.skip_marker = top;
}

int krvCEncodeConfig::ChoosePictureType(int l, int k) {
    krvLayerEncodeConfig& c = layers_[l];
    const layer_state& s = state_[l];
    // Besides the first frame, a refresh of class 1 and a key request, screen modes take a change
    // of variant as the cause; other modes take a scene change, once screen_param frames have
    // passed.
    const bool idr = k == 0 || c.refresh_class == 1 || s.key_request ||
                     (krvIsScreenMode(mode_) ? variant_changed_[l] != 0
                                             : k > c.screen_param && c.scene_change_result != 0);
    // A decoded stream as input decides the rest: its re-use mode, and it keeps the class.
    krvTrcEncoderSide* direct = DirectInput();
    // The order is a priority: type 2 wins over a skip (4), a skip over the decoded stream's own
    // type, and 0 is what remains.
    const int type = idr ? 2 : s.skip_marker ? 4 : direct ? direct->key : 0;
    if (direct) direct->key = type;
    c.content_flag = seq_.content_flag;
    // The class has been used above and is rewritten for this picture. One that came from the
    // refresh period is lost here; for type 2, NoteIdrCoded sets it again after coding.
    c.refresh_class = k == 0 || c.scene_change_result ? 1 : 0;
    return type;
}

int krvCEncodeConfig::SourceVsTop() const {
    const int64_t source = int64_t{krvAlign16(input_.crop_width)} * krvAlign16(input_.crop_height);
    const int64_t top = int64_t{seq_.width16} * seq_.height16;
    // Areas are compared, not shapes, so two formats with the same aligned area count as equal.
    return source == top ? 0 : source < top ? -1 : 1;
}

int krvCEncodeConfig::PrepareTextDetect(int l, int k) {
    seq_.text_flags[0] = seq_.text_flags[1] = 0;
    if (hw_active_[l]) return 0;
    int detect = seq_.detect_complx_companion == 1;
    const int same = SourceVsTop();
    // At equal size detection can use the source itself. text_on_source is noted for
    // TakeContentResult, and the separate detection is left out for a first or skipped picture.
    if (same == 0 && seq_.detect_complx_companion) {
        seq_.text_flags[1] = 1;
        state_[l].text_on_source = 1;
        if (k == 0 || state_[l].skip_marker) detect = 0;
    }
    seq_.text_flags[0] = detect;
    return same;
}

int krvCEncodeConfig::PrepareScrollDetect(int l, int k) {
    seq_.scroll_flags[0] = seq_.scroll_flags[1] = 0;
    if (hw_active_[l]) return 0;
    const layer_state& s = state_[l];
    // Scrolling is measured against an earlier picture, so detection is off when the picture
    // starts afresh, recovers or is skipped.
    int detect = seq_.scroll_detect == 1 && k != 0 && layers_[l].refresh_class != 1 && !s.key_request &&
                 !s.recovery_request && !s.skip_marker;
    const int same = SourceVsTop();
    if (same == 0 && seq_.scroll_detect) seq_.scroll_flags[1] = 1;
    seq_.scroll_flags[0] = detect;
    return same;
}

void krvCEncodeConfig::PrepareSceneDetect(int l, int enable) {
    krvLayerEncodeConfig& c = layers_[l];
    c.scene_change_switch = c.scene_change_detect == 1 && enable && !state_[l].skip_marker;
    // The bound equals 640x368, so that size is already class 2. Below it a layer with a hardware
    // encoder gets 0 and one without gets 1.
    c.frame_class = int64_t{c.aligned_width} * c.aligned_height >= 235520 ? 2 : hw_active_[l] ? 0 : 1;
}

void krvCEncodeConfig::ResetLayerRegion(int l, int type) {
    const krvLayerEncodeConfig& c = layers_[l];
    // With scroll detection at the full input rate the recorded region stands, except for types 2
    // and 4. In the other cases it is replaced by the whole layer as the single region.
    if (seq_.scroll_detect && c.frame_rate == current_.nInputFrameRate && type != 2 && type != 4) return;
    if (!layer_region_records_[l] || !layer_region_values_[l]) return;
    const krvEncRegion whole{0, 0, c.width, c.height};
    std::memcpy(layer_region_records_[l], &whole, sizeof whole);
    layer_region_values_[l][0] = 1;
}

int krvCEncodeConfig::TakeContentResult(int l) const {
    if (l != current_.nSpatialLayerNum - 1 || !state_[l].text_on_source) return 0;
    return seq_.content_flag;
}

int krvCEncodeConfig::IsQualityRefreshDue(int l, int cls, int previous) const {
    const krvLayerEncodeConfig& c = layers_[l];
    const layer_state& s = state_[l];
    if (!c.md_quality_enhance[1] || c.rc_mode != 0) return 0;
    // Class 4, or no quality refresh so far, is due at once. Otherwise the class must be 0 twice
    // running and a second must have passed; in test mode, a second's worth of frames.
    if (cls == 4 || s.last_quality == 0) return 1;
    if (cls != 0 || cls != previous) return 0;
    if (test_mode_) return double(s.last_quality) >= c.frame_rate ? 1 : 0;
    return Elapsed(s.last_quality) >= 1000000 ? 1 : 0;
}

void krvCEncodeConfig::UpdateQualityRefresh(int l, int cls, int previous) {
    state_[l].quality_due = IsQualityRefreshDue(l, cls, previous);
}

void krvCEncodeConfig::RecordQualityRefresh(int l, int type) {
    layer_state& s = state_[l];
    const bool refreshed = type == 2 || type == 3;
    if (refreshed) s.quality_due = 0;
    // In test mode the count restarts at 1 on a refresh and grows by one on every other picture.
    if (test_mode_)
        s.last_quality = (refreshed ? 0 : s.last_quality) + 1;
    else if (refreshed)
        s.last_quality = frame_.time_us;
}

void krvCEncodeConfig::UpdateQmatrixActive(int l, int type) {
    krvLayerEncodeConfig& c = layers_[l];
    const bool intra = type == 2 || type == 3;
    // Types 2 and 3 use the matrices whenever the layer has them; other types just in screen modes
    // after a large change.
    c.q_matrix_active = c.q_matrix && (intra || (krvIsScreenMode(mode_) && state_[l].large_change));
}

uint16_t krvCEncodeConfig::NextFrameId() {
    // The period must not be 0, and must be at most 65536 for the 16-bit result to keep the whole
    // number.
    frame_id_ = (frame_id_ + 1) % frame_id_period_;
    return static_cast<uint16_t>(frame_id_);
}

void krvCEncodeConfig::RecordEncodedFrame(int l, uint16_t id, int t, int type, int32_t value, int32_t special) {
    layer_state& s = state_[l];
    krvLayerEncodeConfig& c = layers_[l];
    if (value != 0) s.value = value;
    // Time and special macroblocks are kept just for layers with a static limit, which is also the
    // condition under which IsOverMbRate is asked.
    if (current_.pSpatialLayer[l].nMaxStaticMbps) {
        s.mb_time = frame_.time_us;
        s.mb_special = special;
    }
    // Marks the last picture with temporal id 0, as a time or in test mode as a frame count, for
    // IsStaticOneSecond.
    if (krvIsScreenMode(mode_) && usage() != 1) {
        if (test_mode_)
            s.base_time = t == 0 ? 1 : s.base_time + 1;
        else if (t == 0)
            s.base_time = frame_.time_us;
    }
    if (c.temporal_rates_given) CountTemporalFrames(l, t);
    RecordRefresh(l, type);
    RecordQualityRefresh(l, type);
    // Later frame numbers are unwrapped against this one, so it must be the last number really
    // coded for the layer.
    s.last_frame_id = id;
    s.last_temporal_id = static_cast<uint8_t>(t);
}

void krvCEncodeConfig::ResetLayerTiming(int l) {
    layer_state& s = state_[l];
    krvResetClock(&s.window_start, &s.window_count);
    s.second_count = 0;
    if (krvIsScreenMode(mode_))
        for (int i = 0; i < 5; ++i)
            krvResetClock(&s.tl_time[i], &s.tl_count[i]);
    // Zero reads as not happened yet, so a refresh with a set period falls due on the next frame.
    s.last_refresh = s.last_quality = s.mb_time = s.base_time = 0;
}

void krvCEncodeConfig::ClearFrameRequests(int l) {
    layer_state& s = state_[l];
    krvLayerEncodeConfig& c = layers_[l];
    // Must follow RecordEncodedFrame, which still reads the refresh class cleared below. For a
    // frame that was not coded, the requests and gathered regions should stay for the next one.
    s.recovery_request = s.key_request = s.refresh_request = 0;
    s.regions_present = s.large_change = 0;
    temporal_changed_[l] = variant_changed_[l] = 0;
    c.recovery = krvLayerRecovery{};
    c.scene_change_switch = c.scene_change_value = c.scene_change_result = 0;
    c.frame_class = c.refresh_class = c.q_matrix_active = c.md_frame_word = 0;
    side_values_[1 + l] = 0;
}

int krvCEncodeConfig::IsStaticOneSecond() const {
    if (!krvIsScreenMode(mode_) || usage() == 1) return 0;
    for (int l = 0; l < current_.nSpatialLayerNum; ++l) {
        const layer_state& s = state_[l];
        // One layer with a recent base picture is enough to say no.
        if (test_mode_ ? double(s.base_time) < layers_[l].frame_rate : Elapsed(s.base_time) < 1000000) return 0;
    }
    return 1;
}

void krvCEncodeConfig::CopyFrameSideValues(int l) {
    // The first value is common to all layers; the second belongs to layer l.
    layers_[l].side_values[0] = side_values_[0];
    layers_[l].side_values[1] = side_values_[1 + l];
}

// ---- hardware encoders

void krvCEncodeConfig::AcquireHwEncoders() {
    std::fill(std::begin(hw_active_), std::end(hw_active_), 0);
    krvCHwEncManager* manager = krv_hw_enc_manager();
    {
        // One lock spans the state test, the probe and the loan, so no other holder of the lock
        // can step in between.
        std::lock_guard<std::recursive_mutex> lock(manager->Lock());
        if (manager->State() == 1) manager->StartProbe();
        if (manager->IsReady()) manager->AcquireEncoder(hw_encoders_, this);
    }
    for (int l = 0; l < current_.nSpatialLayerNum; ++l)
        hw_active_[l] = hw_encoders_[l] != nullptr;
}

void krvCEncodeConfig::ReleaseHwEncoders() {
    // The borrowed pointers are cleared before the encoders go back, so none is left pointing at
    // an encoder already returned. hw_active_ is not touched here.
    std::fill(std::begin(hw_encoders_), std::end(hw_encoders_), nullptr);
    krvCHwEncManager* manager = krv_hw_enc_manager();
    std::lock_guard<std::recursive_mutex> lock(manager->Lock());
    manager->ReleaseEncoder(this);
}

void krvCEncodeConfig::OnHwKindChange(int previous) {
    const int now = checked_.max_layer_kind;
    // A change between kinds 2 and 3 keeps the encoders; they go back just when both are left.
    if ((previous == 2 || previous == 3) && now != 2 && now != 3) ReleaseHwEncoders();
}

void krvCEncodeConfig::EndHwFrame(int failed, int l) {
    hw_info_[l][0] = krv_hw_enc_manager()->State() == 3;
    if (failed) {
        // One layer's failure returns the encoders of all layers, not just this one's.
        ReleaseHwEncoders();
        hw_info_[l][1] = 1;
        hw_info_[l][2] = 0;
        return;
    }
    // The core writes its slice count as the value while it encodes.
    const krvCHwEncoderCore* core = hw_encoders_[l];
    hw_info_[l][1] = core && core->IsUsable() ? 0 : 1;
}

krv_result krvCEncodeConfig::GetHwEncoderInfo(int32_t* out) const {
    if (!ready_) return 0xeb69fff6;
    if (!out) return 0xeb66ffbf;
    // The top layer speaks for the stream; the lower bound keeps the index valid when there are no
    // layers yet.
    const int top = std::max(current_.nSpatialLayerNum - 1, 0);
    for (int i = 0; i < 3; ++i)
        out[i] = hw_info_[top][i];
    return 0;
}

krv_result krvCEncodeConfig::WaitHwEncoderProbe() {
    if (!ready_) return 0xeb57fff6;
    krvCHwEncManager* manager = krv_hw_enc_manager();
    // The result comes from starting the probe, not from its outcome. The call blocks until the
    // manager's state leaves 3, and it holds no lock of its own meanwhile.
    const krv_result rc = manager->StartProbe();
    // The probe runs on the manager's own thread; its state word says when it is over.
    while (manager->State() == 3)
        sleeper_(100);
    return rc;
}

}  // namespace ns_avc
