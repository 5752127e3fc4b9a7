// The derivation of the configuration: which resolution slots changed, the sequence tools
// and every layer's record, from the block in force.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "codec/avc/krv_enc_test_control.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

namespace {

// Test mode's timing tables hold an entry per frame of a second; rates above this many
// frames per second keep this many.
constexpr int kMaxTimingEntries = 1024;

// Rounds up to an even number: 359 becomes 360, 360 stays.
int even(int v) {
    return (v + 1) & ~1;
}
// Frame rates have no upper bound: their integer forms saturate instead of overflowing.
int32_t sat_int(double v) {
    // The negated comparison lets NaN into this branch too, where v != v sends it to 0. Casting
    // NaN or an out-of-range double to an integer is undefined behaviour, so both ends have to be
    // caught before the cast.
    if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
    return v < 2147483647.0 ? static_cast<int32_t>(v) : INT32_MAX;
}

// The slot a layer of this size takes, searching from `from`; 5 when it fits none.
int ladder_slot(const krvEncodeLayerParam& l, int from) {
    // Aligned sizes are compared, so two layers that differ only within the alignment take the
    // same slot. A ladder entry of equal area but another shape is passed over, because the area
    // test is strict.
    const int w = krvAlign16(l.nWidth), h = krvAlign16(l.nHeight);
    for (int j = from; j <= 4; ++j)
        if ((w == kResolutionLadder[j][0] && h == kResolutionLadder[j][1]) ||
            int64_t{w} * h < int64_t{kResolutionLadder[j][0]} * kResolutionLadder[j][1])
            return j;
    // A `from` of 5 also ends here, which is how a caller that has used up slot 4 learns that no
    // slot remains.
    return 5;
}

// What a restart of the slot's stream must cover when its layer changed from `was`.
uint8_t change_code(const krvEncodeLayerParam& now, const krvEncodeLayerParam& was) {
    // The tests run from the widest change to the narrowest and the first hit wins: a layer with a
    // new size and a new profile reports 4, not 5. Bitrate and frame rate are not compared, so a
    // change in those alone reports 1.
    if (krvAlign16(now.nWidth) != krvAlign16(was.nWidth) ||
        krvAlign16(now.nHeight) != krvAlign16(was.nHeight))
        return 4;
    if (now.nProfileIdx != was.nProfileIdx || now.nToolsControlFlag != was.nToolsControlFlag) return 5;
    if (now.stReferenceFrameCtrl.nRefFrameNum == was.stReferenceFrameCtrl.nRefFrameNum &&
        now.stReferenceFrameCtrl.nLongTermRefEnabled == was.stReferenceFrameCtrl.nLongTermRefEnabled)
        return 1;
    return 6;
}

// MD and ME caps by QoS and complexity (complexity 2 is never capped).
constexpr int kQosCap[3][2] = {{2, 2}, {3, 4}, {5, 5}};  // [qos][complexity 0 or 1]

// `complexity` must be 0 or 1, as the table has no third column; ApplyQosCaps skips the call for
// complexity 2.
int qos_cap(int qos, int complexity) {
    return kQosCap[qos][complexity];
}

}  // namespace

// Returns target over source as a 16.16 fixed-point factor, using the smaller of the two axis
// ratios so that the scaled picture fits inside the target. 1280x720 into 640x480 compares 614400
// with 460800, takes the width and gives 640 * 65536 / 1280 = 32768, one half.
int krvCalcFitScale(int sw, int sh, int tw, int th) {
    // An empty source has nothing to scale.
    if (sw <= 0 || sh <= 0) return 65536;
    // Cross-multiplying in 64 bits compares th/sh with tw/sw without rounding or overflow.
    if (int64_t{sw} * th < int64_t{sh} * tw)
        return th == sh ? 65536 : static_cast<int>(int64_t{th} * 65536 / sh);
    return tw == sw ? 65536 : static_cast<int>(int64_t{tw} * 65536 / sw);
}

// Tells whether the scaled picture misses the target by so little that both share an aligned size.
// 640x360 into 320x192 at scale 32768 gives 320x180; 180 aligns to 192 like the target but is not
// 192, so the result is 1. A larger gap, such as 360 lines in a 480-line target, gives 0.
int krvCalcPadFlag(int scale, int sw, int sh, int tw, int th) {
    const int W = krvAlign16(tw), H = krvAlign16(th);
    if (krvAlign16(sw) == W && krvAlign16(sh) == H) return 0;
    // Adding 32768, half of the fixed-point unit, rounds to nearest before the shift drops the
    // fraction.
    const int sx = even(static_cast<int>((int64_t{sw} * scale + 32768) >> 16));
    const int sy = even(static_cast<int>((int64_t{sh} * scale + 32768) >> 16));
    const bool wx = krvAlign16(sx) == W, wy = krvAlign16(sy) == H;
    return (tw != sx && wx) || (th != sy && wy) || (wx && wy && (krvAlign16(sw) == W || krvAlign16(sh) == H));
}

// The steps depend on their order. Classification and the layer records compare against previous_,
// so it is replaced only near the end, and the layer flags read seq_, so the sequence tools come
// before them. A failure in the layer records returns before previous_ is replaced or the
// derivation counted.
krv_result krvCEncodeConfig::Derive() {
    ClassifyLayerChanges();
    DeriveSeqTools();
    krv_result rc = DeriveLayerConfigs();
    if (ns_util::krv_failed(rc)) return rc;
    if (test_control_) {
        // Overrides are applied to finished records, otherwise the derivation would overwrite
        // them. The test mode clearing follows so that it also holds against overridden values,
        // and printing comes last to show the final state.
        test_control_->ApplyOverrides(current_, &seq_, layers_);
        ClearTestModeTools();
        if (test_control_->enable) PrintOut();
    }
    if (ns_util::krv_failed(rc = previous_.CopyFrom(current_))) return rc;
    // DeriveSeqTools compares the next input's region mode with this value, so it must not be
    // updated before that step has run.
    previous_region_mode_ = input_.region_mode;
    RememberFrameValues();
    derived_once_ = 1;
    ++derivations_;
    return 0;
}

// ---- resolution slots

void krvCEncodeConfig::ClassifyLayerChanges() {
    // 255 marks a slot without a layer; the `< 5` test on previous_slot_layer_ below relies on it.
    std::fill(std::begin(slot_layer_), std::end(slot_layer_), 255);
    // The request is captured first because restart_ is rewritten in both branches below.
    const bool restart = restart_ != 0;
    if (restart) previous_.Reset();
    const int u = usage();
    uint8_t was_in_use[5];
    // The old occupancy must be copied before it is cleared: it separates a slot that has just
    // lost its layer (code 3) from one that was already empty (code 0).
    std::memcpy(was_in_use, slot_in_use_, sizeof was_in_use);
    std::fill(std::begin(slot_codes_), std::end(slot_codes_), 0);
    std::fill(std::begin(slot_in_use_), std::end(slot_in_use_), 0);
    const krvEncodeLayerParam* layers = current_.pSpatialLayer;
    // Updating in place needs the same usage as in the previous block. A different usage takes the
    // restart branch even when no restart was requested.
    if (!restart && u == (previous_.nConnectMode & 0xff)) {
        restart_ = 0;
        // Usages up to 2 keep their one classified layer in slot 0 and do not consult the ladder.
        if (u <= 2) {
            slot_codes_[0] = change_code(layers[0], previous_.pSpatialLayer[0]);
            slot_in_use_[0] = 1;
            slot_layer_[0] = 0;
        } else {
            int j = 0;
            // j is the first slot not yet decided, and it only moves forward, so two layers cannot
            // share a slot. If slots 1 and 3 were in use and the one remaining layer fits slot 3,
            // slots 0 to 2 get codes 0, 3, 0, slot 3 is compared with its old layer and the loop
            // after this one gives slot 4 code 0.
            for (int l = 0; l < current_.nSpatialLayerNum; ++l) {
                const int slot = ladder_slot(layers[l], j);
                for (; j < slot && j <= 4; ++j)
                    slot_codes_[j] = was_in_use[j] ? 3 : 0;
                // The loop above has by now coded the slots up to 4, so leaving here skips none.
                if (slot > 4) break;
                if (was_in_use[slot] && previous_slot_layer_[slot] < 5) {
                    // The old layer is looked up through the slot and not by l, because a layer's
                    // index shifts when one below it is added or removed.
                    slot_codes_[slot] =
                        change_code(layers[l], previous_.pSpatialLayer[previous_slot_layer_[slot]]);
                } else {
                    slot_codes_[slot] = 2;
                    // A stored rate of zero makes UpdateLayerFrameRate treat any positive rate as
                    // a change, so a new slot does not inherit the rate statistics of whatever
                    // layer had this index.
                    stored_rate_[l] = 0.0f;
                }
                slot_in_use_[slot] = 1;
                slot_layer_[slot] = static_cast<uint8_t>(l);
                j = slot + 1;
            }
            for (; j <= 4; ++j)
                slot_codes_[j] = was_in_use[j] ? 3 : 0;
        }
    } else {
        // Set here too when only the usage changed, so restart_ tells afterwards which branch ran.
        // Each layer that finds a slot counts as new (code 2); slots left without a layer get 0,
        // not 3.
        restart_ = 1;
        const int count = u <= 2 ? 1 : current_.nSpatialLayerNum;
        int from = 0;
        for (int l = 0; l < count; ++l) {
            const int slot = u <= 2 ? 0 : ladder_slot(layers[l], from);
            if (slot > 4) break;
            slot_codes_[slot] = 2;
            slot_in_use_[slot] = 1;
            slot_layer_[slot] = static_cast<uint8_t>(l);
            stored_rate_[l] = 0.0f;
            from = slot + 1;
        }
    }
    // Saved last, since the comparisons above still need the mapping of the previous derivation.
    std::memcpy(previous_slot_layer_, slot_layer_, sizeof slot_layer_);
}

// ---- sequence tools

void krvCEncodeConfig::DeriveSeqTools() {
    // Starting from defaults keeps flags of an earlier derivation from lingering; the code below
    // mostly just switches things on.
    seq_ = krvSeqPreprocConfig{};
    int sw = input_.crop_width, sh = input_.crop_height;
    // With rotation 1 or 3 the scale must be measured on the turned picture, so a 1280x720 crop
    // counts as 720x1280.
    if (input_.rotation == 1 || input_.rotation == 3) std::swap(sw, sh);
    // The last layer in the array sets the target size; DeriveLayerConfigs then scales the layers
    // from it.
    const krvEncodeLayerParam& top = current_.pSpatialLayer[current_.nSpatialLayerNum - 1];
    const int tw = even(top.nWidth), th = even(top.nHeight);
    seq_.scale = krvCalcFitScale(sw, sh, tw, th);
    seq_.pad = krvCalcPadFlag(seq_.scale, sw, sh, tw, th);
    seq_.width16 = krvAlign16(tw);
    seq_.height16 = krvAlign16(th);
    seq_.width = tw;
    seq_.height = th;
    seq_.color_convert = 2;

    const int u = usage(), sa = checked_.subtype_a, sb = checked_.subtype_b;
    if (mode_ <= 1) {
        if (u > 1 && sa == 3) {
            seq_.color_adapt = 1;
            seq_.color_range2 = 1;
        }
    } else {
        seq_.color_convert = input_.region_mode == 1 ? 1 : 2;
        seq_.region_mode_changed = input_.region_mode != previous_region_mode_;
    }
    if (input_.rotation != 0) seq_.rotate = 1;

    // 921600 is 1280x720, which itself still passes as not big because the test is strict. The
    // 76800 of the next line is 320x240, included.
    const bool big = int64_t{krvAlign16(input_.crop_width)} * krvAlign16(input_.crop_height) > 921600;
    const bool small_top = int64_t{seq_.width16} * seq_.height16 <= 76800;
    if (mode_ <= 1) {
        const int level = current_.nSourceLevel;
        if (current_.nPreprocLevel == 2 && !big && (mode_ == 0 || processors_ > 1) &&
            (level == 0 || (level == 1 && small_top && u >= 2)))
            seq_.spatial_denoise = 1;
        // Comes after the denoise rule so that a positive ROI type overrides it.
        if (input_.roi_type > 0) seq_.spatial_denoise = 0;
    } else if (krvIsScreenMode(mode_)) {
        seq_.content_detect = 1;
        // Usage 0 looks at subtype_b, usage 1 is fixed at 1, and higher usages look at subtype_a;
        // subtype 3 selects 1 and any other 2.
        seq_.detect_complx = u == 0 ? (sb == 3 ? 1 : 2) : u == 1 ? 1 : (sa == 3 ? 1 : 2);
        seq_.detect_complx_companion = u == 2;
        const krvEncodeLayerParam& fast = current_.pSpatialLayer[checked_.fastest];
        // Scroll detection needs the fastest layer to run at exactly the input rate, with no
        // static macroblock limit on it.
        if (u == 2 && fast.nFrameRate == current_.nInputFrameRate && fast.nMaxStaticMbps == 0 &&
            !checked_.all_bitrate)
            seq_.scroll_detect = 1;
    }
}

// ---- layer records

krv_result krvCEncodeConfig::DeriveLayerConfigs() {
    if (test_mode_ && !BuildTimingTable(&source_times_, &source_times_count_, current_.nInputFrameRate))
        return kEncConfigNoMemory;
    // The calls in this loop feed one another: the temporal layers decide the reference count,
    // that count limits the long-term slots and the level, and the level row and profile steer the
    // tools. Moving a step up makes it read values left from the previous derivation.
    for (int i = 0; i < current_.nSpatialLayerNum; ++i) {
        krvLayerEncodeConfig& c = layers_[i];
        const krvEncodeLayerParam& p = current_.pSpatialLayer[i];
        const krvEncodeLayerParam& top = current_.pSpatialLayer[current_.nSpatialLayerNum - 1];
        c.source_width = input_.crop_width;
        c.source_height = input_.crop_height;
        c.aligned_width = krvAlign16(p.nWidth);
        c.aligned_height = krvAlign16(p.nHeight);
        c.x_offset = c.y_offset = 0;
        c.width = even(p.nWidth);
        c.height = even(p.nHeight);
        // Measured from the top layer and not from the source: with a 1280x720 top, a 640x360
        // layer gets 32768.
        c.scale = krvCalcFitScale(even(top.nWidth), even(top.nHeight), c.width, c.height);
        if (!UpdateLayerFrameRate(i)) return kEncConfigNoMemory;
        UpdateTemporalLayers(i);
        SetReferenceCount(i);
        SetLtrParams(i);
        const krv_result rc = SelectProfileLevel(i);
        if (ns_util::krv_failed(rc)) return rc;
        SelectLayerFlags(i);
        SetDefaultTools(i);
        DeriveLayerTools(i);
        // The snapshot holds the tools before any cap, and ApplyQosCaps starts from it, so md and
        // me there do not depend on limits applied earlier.
        saved_layers_[i] = c;
        SetRateControlWords(i);
        ApplyQosCaps(i);
        // Must be set before SetThreadsAndSlices, whose thread limit depends on it.
        c.cavlc = p.nEntropyCodingMode;
        SetThreadsAndSlices(i);
    }
    return 0;
}

// Fills the table with frame times in seconds, growing it when needed. Rate 30 gives 31 entries,
// from 0 to 1.0. `count` is the allocated capacity, not the number of entries in use, so a lower
// rate reuses the larger table. The limit is tested before the cast, so a huge rate is not
// converted to int.
bool krvCEncodeConfig::BuildTimingTable(float** table, int* count, float rate) {
    // One entry per frame of a second, sized from the rate.
    const int n = rate >= kMaxTimingEntries - 1 ? kMaxTimingEntries
                  : rate > 0.0f                 ? static_cast<int>(rate) + 1
                                                : 1;
    if (n > *count) {
        // The old contents need no copy, because the whole used range is rewritten below. If the
        // allocation fails, the count drops to 0 and a later call allocates again.
        ns_util::krv_aligned_free(*table);
        *table = static_cast<float*>(ns_util::krv_aligned_calloc(size_t(n) * sizeof(float), owner_, 0));
        *count = *table ? n : 0;
        if (!*table) return false;
    }
    for (int j = 0; j < n; ++j)
        (*table)[j] = static_cast<float>(j) / rate;
    return true;
}

// Must run while previous_ and stored_rate_ still describe the last derivation. Returns false only
// when the timing table cannot be allocated.
bool krvCEncodeConfig::UpdateLayerFrameRate(int i) {
    const float rate = current_.pSpatialLayer[i].nFrameRate;
    if (test_mode_) {
        // In test mode any difference in the input or layer rate, however small, restarts the
        // frame counters.
        if (current_.nInputFrameRate != previous_.nInputFrameRate ||
            rate != previous_.pSpatialLayer[i].nFrameRate) {
            frame_counters_[i][0] = frame_counters_[i][1] = 0;
        }
        if (!BuildTimingTable(&layer_times_[i], &layer_times_count_[i], rate)) return false;
    } else if (rate < 0.95f * stored_rate_[i] || rate > 1.05f * stored_rate_[i]) {
        // Outside test mode a 5 percent band absorbs small changes: with 30 stored, rates from
        // 28.5 to 31.5 leave the statistics alone.
        ++rate_stats_cleared_[i];
    }
    // Stored even when the change stayed within the band, so the next comparison is with the
    // latest rate and not with the one at the last clearing.
    stored_rate_[i] = rate;
    layers_[i].frame_rate = rate;
    return true;
}

// c.temporal_layers still holds the count of the last derivation on entry; the comparison has to
// precede the assignment further down.
void krvCEncodeConfig::UpdateTemporalLayers(int i) {
    krvLayerEncodeConfig& c = layers_[i];
    const krvEncodeLayerParam& p = current_.pSpatialLayer[i];
    const int t = p.nTemporalLayerNum;
    const bool changed = t != c.temporal_layers;
    if (changed) ++temporal_changed_[i];
    const float* rates = p.pTemporalFrameRate;
    // The first entry alone decides whether explicit rates count as given; a null array or a first
    // rate of zero means none.
    c.temporal_rates_given = rates && rates[0] > 0.0f;
    // Rates are kept with 10 fractional bits, so 7.5 becomes 7680. The k < t test stops reading at
    // the layer count and leaves the other entries 0.
    for (int k = 0; k < 3; ++k)
        c.temporal_rates_q10[k] = c.temporal_rates_given && k < t ? sat_int(rates[k] * 1024.0) : 0;
    c.temporal_layers = t;
    c.temporal_qp_step = !krvIsScreenMode(mode_);
    // The conversion truncates, so a rate such as 0.5 would become 0 without the minimum of 1.
    c.int_frame_rate = std::max(1, sat_int(p.nFrameRate));
    c.ra_period = p.stRandomAccessCtrl.nPeriod;
    c.ra_period_set = c.ra_period != 0;
    c.ra_qp = p.stRandomAccessCtrl.nFixQp;
    c.idr_reencoding = mode_ == 4 && usage() > 1;
}

// Starts from the smaller of the DPB limit and the requested count. Usage 1 takes that as it is;
// elsewhere screen modes stop at 10, and other modes without explicit temporal rates stop at 5 for
// usages 0 and 2 and at 2 for usage 3. SetLtrParams and the level search both build on the result.
void krvCEncodeConfig::SetReferenceCount(int i) {
    krvLayerEncodeConfig& c = layers_[i];
    const krvEncodeLayerParam& p = current_.pSpatialLayer[i];
    const int u = usage();
    int r = std::min<int>(checked_.max_dpb[i], p.stReferenceFrameCtrl.nRefFrameNum);
    if (u != 1) {
        if (krvIsScreenMode(mode_))
            r = std::min(r, 10);
        else if (!c.temporal_rates_given)
            r = std::min(r, 2 + (u == 0 || u == 2 ? 3 : 0));
    }
    c.ref_frames = r;
    // Usage 0 depends on subtype 4, usage 1 on a nonzero profile index in the first layer, and
    // higher usages yield 1 in any case.
    c.coding_variant =
        u != 0 ? (u != 1 || current_.pSpatialLayer[0].nProfileIdx != 0) : checked_.subtype_b == 4;
    c.ref_option = p.stReferenceFrameCtrl.nSingleRefUsed;
    c.usage_gt1 = u > 1;
}

void krvCEncodeConfig::SetLtrParams(int i) {
    krvLayerEncodeConfig& c = layers_[i];
    const krvEncodeLayerParam& p = current_.pSpatialLayer[i];
    const int u = usage();
    c.ltr = p.stReferenceFrameCtrl.nLongTermRefEnabled;
    // -1 slots and interval 0 are what a layer without long-term references keeps.
    c.ltr_slots_minus1 = -1;
    c.ltr_interval = 0;
    if (!c.ltr) return;
    const int t = c.temporal_layers, r = c.ref_frames;
    const float f = p.nFrameRate;
    auto at_least_8 = [](int v) { return v < 9 ? 8 : v; };
    if (krvIsScreenMode(mode_)) {
        c.ltr_interval = 8;
        c.ltr_slots_minus1 = r - (u == 1 ? 1 : 0) - t - 1;
    } else if (c.temporal_rates_given) {
        c.ltr_slots_minus1 = (u <= 2 ? 3 : 0) - 1;
        const float w = p.pTemporalFrameRate[0];
        // The interval is about three quarters of a second in frames of the full rate. With f = 30
        // and w = 15 this is 2 * 11.75 = 23.5, cut to 23.
        c.ltr_interval = at_least_8(sat_int((f / w) * (w * 750.0f / 1000.0f + 0.5f)));
    } else {
        // g is the temporal group length, 4 for three layers, and t must be at least 1 for the
        // shift to be valid. With r = 5 and usage 0, two references are held back and min(3, 3) -
        // 1 = 2 is stored.
        const int cap = u == 1 ? 4 : 3, g = 1 << (t - 1);
        c.ltr_slots_minus1 = std::min(cap, r - (g < 4 ? 1 : g / 2)) - 1;
        // Rounding happens in units of g, so the interval is a whole number of groups: f = 30 and
        // g = 4 give 6 groups, hence 24 frames. The product is formed in double so that a
        // saturated rate cannot overflow.
        c.ltr_interval =
            at_least_8(sat_int(static_cast<double>(g) * sat_int(f * 750.0f / g / 1000.0f + 0.5f)));
    }
}

// Picks the first table row whose limits the layer meets, unless the caller names a level. Needs
// the aligned size and ref_frames, so it follows SetReferenceCount.
krv_result krvCEncodeConfig::SelectProfileLevel(int i) {
    krvLayerEncodeConfig& c = layers_[i];
    const krvEncodeLayerParam& p = current_.pSpatialLayer[i];
    static constexpr int kProfileIdc[3] = {66, 77, 100};
    c.profile_idc = kProfileIdc[p.nProfileIdx];
    // An explicit index is taken without testing the limits; a negative one requests the search.
    if (p.nLevelIdx >= 0) {
        level_row_[i] = static_cast<uint8_t>(p.nLevelIdx);
        c.level_idc = kKrvLevelTable[p.nLevelIdx].level_idc;
        return 0;
    }
    // Sizes are in macroblocks: 1280x720 is 80 by 45, so n = 3600, and 30 frames per second need
    // 108000 macroblocks per second.
    const int64_t wm = c.aligned_width / 16, hm = c.aligned_height / 16, n = wm * hm;
    // Rows 17 to 19 are considered only for layers that allow the extended levels.
    const int last = checked_.ext_levels[i] ? 19 : 16;
    int row = 0;
    for (; row <= last; ++row) {
        const krvLevelLimits& l = kKrvLevelTable[row];
        // Computed in double because the frame rate has no upper bound.
        if (double{p.nFrameRate} * double(n) > l.max_mbps) continue;
        // Besides the frame area, each side is limited to the square root of 8 * max_fs; squaring
        // both sides avoids the root. This rules out very long, narrow pictures of acceptable
        // area. The bitrate limit is not applied to profile 100.
        if (l.max_fs >= n && 8 * int64_t{l.max_fs} >= wm * wm && 8 * int64_t{l.max_fs} >= hm * hm &&
            l.max_dpb_mbs >= n * c.ref_frames &&
            (c.profile_idc == 100 || int64_t{l.max_br} * 1200 >= p.nBitrate))
            break;
    }
    if (row > last) {
        // Usages 0 and 1 fail when no row fits, while higher usages settle for the highest row
        // allowed to them.
        if (usage() <= 1) return kEncConfigNoLevel;
        row = last;
    }
    level_row_[i] = static_cast<uint8_t>(row);
    c.level_idc = kKrvLevelTable[row].level_idc;
    return 0;
}

void krvCEncodeConfig::SelectLayerFlags(int i) {
    krvLayerEncodeConfig& c = layers_[i];
    const int u = usage(), sb = checked_.subtype_b;
    const int k = checked_.restricted[i];
    c.always1_a = 1;
    c.always1_b = 1;
    c.high_usage = u >= 2 && !test_mode_;
    c.usage0 = u == 0;
    c.high_usage_or_subtype = u >= 2 || (u == 0 && sb == 4);
    // Reads what DeriveSeqTools has just set: colour adaptation takes precedence over the range
    // signalled by the input format.
    if (seq_.color_adapt == 1)
        c.color_range = seq_.color_range2 == 1;
    else if (input_.color_format & 0xf)
        c.color_range = seq_.color_range == 1;
    else
        c.color_range = (input_.color_format & 0xf00) && input_.color_flag && seq_.color_range == 1;
    c.usage_ge2 = u >= 2;
    c.restricted_encoding = u >= 2 && !test_mode_ && (k || (mode_ >= 2 && mode_ <= 5));
    c.restricted_tools = k;
    c.md_non_standard = 0;
    // DeriveLayerTools reads this value, and variant 2 changes its mode decision in mode 4, so the
    // flags must be selected first.
    if (krvIsScreenMode(mode_) && u > 1) c.md_non_standard = checked_.screen_md_variant[i] ? 2 : 1;
    // XOR keeps the bits that differ, so the counter moves only when bit 4 of the tool flags
    // toggled, in either direction. The previous block is indexed by layer here, not by slot.
    if (((current_.pSpatialLayer[i].nToolsControlFlag ^ previous_.pSpatialLayer[i].nToolsControlFlag) & 4) !=
        0)
        ++variant_changed_[i];
}

// Resets the tools so that DeriveLayerTools need only write its exceptions; a tool enabled by an
// earlier derivation would otherwise stay on.
void krvCEncodeConfig::SetDefaultTools(int i) {
    krvLayerEncodeConfig& c = layers_[i];
    c.sharpen = 0;
    c.screen_param = 16;
    c.wp = c.wp_mode = 0;
    c.aq = 0;
    c.q_matrix = 0;
    c.nz = 0;
    c.matrix_tables = tables_.matrix_tables;
    c.bgd = c.bgd_long_term = 0;
    c.rc_mode = 1;
    c.md = 4;
    c.md_quality_enhance[0] = 1;
    c.md_quality_enhance[1] = 0;
    c.md_adaptive = 0;
    c.screen_md_extra = 0;
    c.me = 4;
    c.search_range = 64;
    c.search_range_flag = 0;
    c.mv_range = kMvCostRange;
    c.mv_cost = tables_.mv_cost;
    c.trans = 1;
    c.alpha_offset_div2 = c.beta_offset_div2 = 0;
    c.deblock_idc = 0;
    c.scene_change_detect = 1;
}

// Adjusts the defaults by mode family, then by QoS level. Later assignments win, which is why the
// ROI and direct input rules stand at the end. The lambdas hold rules shared by several modes.
void krvCEncodeConfig::DeriveLayerTools(int i) {
    krvLayerEncodeConfig& c = layers_[i];
    const krvEncodeLayerParam& p = current_.pSpatialLayer[i];
    const int u = usage(), sa = checked_.subtype_a, sb = checked_.subtype_b, q = p.nLayerQosLevel;
    const bool k = checked_.restricted[i] != 0;
    const int P = c.profile_idc;
    const int64_t A = int64_t{c.aligned_width} * c.aligned_height;
    const int max_vmv = kKrvLevelTable[level_row_[i]].max_vmv_range;
    const bool wp_eligible = p.nCodecMode <= 1 && u != 0 && !k && (P == 77 || P == 100);
    auto trans_rule = [&] {
        // 235520 is 640x368, the aligned size of 640x360, so that size is just included.
        if (u >= 2 && !k && P == 100 && A >= 235520) c.trans = 2;
    };
    auto sharpen_rule = [&] {
        // The lower bound is exclusive and the upper inclusive: 160x96 (15360) gets no sharpening,
        // 320x240 (76800) does.
        if (u > 1 && current_.nPreprocLevel == 2 && A > 15360 && A <= 76800) c.sharpen = 1;
    };
    auto wp_rule = [&] { c.wp = c.wp_mode = wp_eligible; };
    auto md_me = [&](int v) { c.md = c.me = v; };
    // The finer mode-decision rules of each mode at QoS 1 and 2.
    auto quality_rule = [&] {
        // Where no branch below matches, md and me keep the default 4 from SetDefaultTools.
        const bool fast_rule = mode_ == 0 || mode_ == 2;
        if (fast_rule) {
            if (u > 1 && sa != 0 && mode_ == 0) {
                md_me(3);
                if (sa == 3 && A > 76800) c.md_adaptive = 1;
            } else if (u > 1 && sa == 0) {
                if (A <= 76800 || fast_cpu_) md_me(5);
            } else if (u == 0 && mode_ == 0) {
                md_me(3);
                if (sb == 3 && A > 76800) c.md_adaptive = 1;
            }
        } else if (u > 1 && sa == 0 && (A > 27648 || processors_ <= 2)) {
            md_me(3);
        }
    };
    if (mode_ <= 1) {
        wp_rule();
        c.bgd = 1;
        if (q == 0) {
            sharpen_rule();
            if (A >= 235520 && !c.temporal_rates_given) c.bgd_long_term = 1;
            md_me(2);
        } else if (q == 1) {
            sharpen_rule();
            if (u != 1 || sb == 2) c.aq = 2;
            c.rc_mode = 2;
            quality_rule();
            trans_rule();
        } else {
            if (u <= 1) {
                if (u != 1 || sb == 2) c.aq = 1;
            } else {
                c.aq = 1;
                sharpen_rule();
            }
            quality_rule();
            trans_rule();
        }
        if (u == 1) c.md_quality_enhance[0] = 0;
    } else if (mode_ <= 3) {
        wp_rule();
        c.bgd = 1;
        // The level's vertical motion range can only shrink the window below 64 here.
        c.search_range = std::min(max_vmv, 64);
        if (q == 0) {
            if (A >= 235520 && !c.temporal_rates_given) c.bgd_long_term = 1;
            md_me(2);
        } else {
            c.aq = q == 1 ? 2 : 1;
            if (q == 1) c.rc_mode = 2;
            quality_rule();
            trans_rule();
        }
    } else {
        c.screen_param = sb == 4 ? 16 : 0;
        if (u == 1 && !k && (P == 77 || P == 100)) c.wp = 1;
        if (u >= 2 && !k && P == 100) c.q_matrix = 1;
        if (u <= 1) {
            // Only md is lowered; me stays at its default until the QoS caps.
            c.md = 3;
        } else if (mode_ == 4 && c.md_non_standard == 2) {
            c.md = 5;
            if ((cpu_flags_ & 0x10) && A <= 2073600) c.screen_md_extra = 1;
        }
        if (u != 0) c.md_quality_enhance[1] = 1;
        // The level's vertical range bounds the window for usages 0 and 1 only; higher usages take
        // the full 1024.
        c.search_range = u <= 1 ? std::min(max_vmv, 1024) : 1024;
        c.search_range_flag = 1;
        trans_rule();
        if (q == 1) c.rc_mode = 2;
    }
    if (mode_ <= 1) {
        // A type of 0 or above drops wp_mode but leaves wp, and type 0 also switches off scene
        // change detection and aq.
        if (input_.roi_type >= 0) {
            c.wp_mode = 0;
            if (input_.roi_type == 0) c.scene_change_detect = c.aq = 0;
        }
        // Placed last to override everything chosen above. The md and me of 1 also survive
        // ApplyQosCaps, whose smallest cap is 2.
        if (HasDirectInput()) {
            c.sharpen = c.scene_change_detect = c.aq = c.bgd = c.bgd_long_term = 0;
            md_me(1);
            c.trans = 1;
        }
    }
}

// Runs after the tools because a zero bitrate must replace the rc_mode they chose. The preset
// branches are exclusive, and an explicit QP range comes before usage and subtype.
void krvCEncodeConfig::SetRateControlWords(int i) {
    krvLayerEncodeConfig& c = layers_[i];
    const krvEncodeLayerParam& p = current_.pSpatialLayer[i];
    krvLayerRateWords& w = c.rc;
    const int u = usage(), sb = checked_.subtype_b;
    const bool k = checked_.restricted[i] != 0, screen = krvIsScreenMode(mode_);
    // 255 in both ends stands for no range; one end set is enough to count as a range.
    const bool has_range = qp_range_[i].low != 255 || qp_range_[i].high != 255;
    const int32_t wide = screen ? 921 : 512;
    w = krvLayerRateWords{};
    w.preset5 = 2;
    w.preset6 = 512;
    c.bitrate = p.nBitrate;
    if (p.nBitrate == 0) {
        // Without a bitrate there is nothing to regulate, so the layer runs at its fixed QP.
        c.rc_mode = 0;
        c.fixed_qp = p.nFixQp;
    }
    if (has_range) {
        w.preset2 = w.preset3 = k ? 5 : 2;
        w.preset4 = 2;
    } else if (u != 0) {
        // Uses the even size, not the aligned one: 57600 is 320x180, which the aligned height
        // would push over the limit.
        const bool small = (mode_ == 2 || mode_ == 3) && i == 0 && int64_t{c.width} * c.height <= 57600;
        w.preset2 = small ? 4 : 0;
        w.preset3 = small ? 2 : 0;
    } else if (sb == 4 && p.nLayerQosLevel == 2) {
        w.preset3 = 2;
        w.preset4 = 3;
        w.preset5 = 1;
        w.preset6 = wide;
    } else if (sb == 4) {
        w.preset1 = w.preset2 = w.preset3 = 6;
        w.preset4 = 1;
        w.preset5 = 1;
        w.preset6 = wide;
    } else {
        w.preset1 = screen ? 6 : 0;
        w.preset2 = 8;
        w.preset3 = 6;
        w.preset4 = 2;
        w.preset6 = wide;
        w.flags = 2;
    }
    w.min_frame_rate_q10 = sat_int(current_.nActualFrameRate * 1024.0);
    if (!HasDirectInput() && (u == 0 || k)) w.low_rate_threshold = 1228;
    w.qp_upper = qp_range_[i].high;
    w.qp_lower = qp_range_[i].low;
    if (mode_ != 2 && mode_ != 3) {
        // Flags are OR-ed in from here on, because the last preset branch may already have set bit
        // 2.
        if (!test_mode_) w.flags |= 1;
        const float max = current_.nInputFrameRate;
        // Bit 8 needs the layer to run within 1 percent of the input rate: for an input of 30,
        // strictly between 29.7 and 30.3.
        if ((u == 0 || k) && p.nFrameRate > 0.99f * max && p.nFrameRate < 1.01f * max) w.flags |= 8;
    }
    if (has_range) w.flags |= 16;
    if (test_mode_) w.flags |= 4;
}

// Restarts from the uncapped snapshot, then lowers md and me to the cap, never raising them: QoS 1
// with complexity 0 turns 4 into 3.
void krvCEncodeConfig::ApplyQosCaps(int i) {
    krvLayerEncodeConfig& c = layers_[i];
    const krvEncodeLayerParam& p = current_.pSpatialLayer[i];
    const krvLayerEncodeConfig& saved = saved_layers_[i];
    c.md = saved.md;
    c.me = saved.me;
    if (p.nLayerComplexityLevel != 2) {
        const int cap = qos_cap(p.nLayerQosLevel, p.nLayerComplexityLevel);
        c.md = std::min(c.md, cap);
        c.me = std::min(c.me, cap);
    }
    // Adaptive decisions go with md 3 and 4 only. Direct input, for example, forces md to 1 after
    // the quality rule may have set the flag, and it is cleared here.
    if (c.md == 1 || c.md == 2 || c.md == 5) c.md_adaptive = 0;
}

// Threads are settled before slices, since the default slice count follows the thread count.
void krvCEncodeConfig::SetThreadsAndSlices(int i) {
    krvLayerEncodeConfig& c = layers_[i];
    const krvEncodeLayerParam& p = current_.pSpatialLayer[i];
    const int u = usage();
    static constexpr int kThreshold[4][2] = {{640, 360}, {480, 270}, {640, 360}, {640, 360}};
    c.slice = krvLayerSliceBlock{};
    c.thread = krvLayerThreadBlock{};
    krvLayerThreadBlock& t = c.thread;
    const int given = p.stSliceThreadInfoCtrl.nThreadNum;
    const int cap = krvIsScreenMode(mode_) ? 8 : (u == 0 ? 8 : 4);
    // Without an explicit count the request is the smallest of 8, the processors and the mode's
    // cap, but at least 1: 16 processors in usage 2 outside screen modes give 4.
    t.requested = given != 0 ? default_threads_ : std::max(1, std::min({8, processors_, cap}));
    t.threshold_width = kThreshold[u][0];
    t.threshold_height = kThreshold[u][1];
    const int kind = p.nCodecMode;
    if (test_mode_)
        t.thread_mode = kind == 1 && !HasDirectInput();
    else if (!krvIsScreenMode(mode_))
        t.thread_mode = kind == 1 && (u >= 2 || (u == 1 && !HasDirectInput()));
    const int64_t A = int64_t{c.aligned_width} * c.aligned_height;
    // 640x368 meets the area limit exactly and is excluded by name, so row parallelism starts
    // above it.
    t.row_parallel = t.thread_mode && t.requested >= 2 && t.requested <= 7 && A >= 235520 &&
                     !(c.aligned_width == 640 && c.aligned_height == 368);
    if (given != 0)
        t.threads = given;
    else if (!t.row_parallel)
        t.threads = ns_util::krv_calc_thread_num(t.requested, t.threshold_width, t.threshold_height,
                                                 c.aligned_width, c.aligned_height);
    else
        t.threads = std::clamp(t.requested, 2, c.cavlc ? 7 : 6);
    // An explicit slice count wins. Otherwise there is one slice per thread, except under row
    // parallelism, where the threads share a single slice.
    const int slices = p.stSliceThreadInfoCtrl.nSliceNum ? p.stSliceThreadInfoCtrl.nSliceNum
                       : t.row_parallel                  ? 1
                                                         : t.threads;
    c.slice.bytes = p.stSliceThreadInfoCtrl.nSliceBytes;
    c.slice.count = slices;
    // A byte limit takes precedence over the slice count in choosing the mode.
    c.slice.mode = c.slice.bytes > 0 ? 2 : slices > 1 ? 1 : 0;
}

// Touches only layers with a fixed QP of 0 or more, and does nothing outside test mode. Derive
// calls it after the overrides, so these tools stay off even if an override enabled them.
void krvCEncodeConfig::ClearTestModeTools() {
    if (!test_mode_) return;
    for (int i = 0; i < current_.nSpatialLayerNum; ++i) {
        if (current_.pSpatialLayer[i].nFixQp < 0) continue;
        krvLayerEncodeConfig& c = layers_[i];
        c.aq = 0;
        c.idr_reencoding = 0;
        c.bgd_long_term = 0;
        c.rc.preset3 = 0;
    }
}

}  // namespace ns_avc
