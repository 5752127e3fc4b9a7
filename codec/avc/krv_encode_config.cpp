/*
 * Holds an encoder's configuration and lets a new parameter block take effect only after it has
 * been checked. Create builds the object and its helper, and UpdateParams copies a block into
 * staging_, unpacks its packed fields and validates it. CheckParams goes first, because it checks
 * the single fields and collects the facts about the layers that CheckLayerParams then uses for
 * rules across fields. A block that passes is swapped into current_ together with those facts.
 * Construction and destruction also register and release the object with the hardware encoder
 * manager under its lock.
 */
#include "codec/avc/krv_encode_config.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <chrono>
#include <new>
#include <thread>

#include "codec/avc/krv_trc_vid_helper.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

using ns_util::krv_failed;

// One row per mode, so mode_ has to lie between 0 and 5. The mask fields are read by in_mask,
// where bit v admits value v: a mask of 6 admits 1 and 2 but not 0.
const krvEncodeModeLimits kEncodeModeLimits[6] = {
    {5, 3, 6, 7, 7, 3}, {5, 3, 6, 7, 7, 3}, {5, 3, 4, 7, 7, 3},
    {5, 3, 4, 7, 7, 3}, {1, 3, 4, 6, 4, 9}, {1, 3, 4, 6, 4, 9},
};

namespace {

constexpr int kTagRegions = 0;

void probe_machine(krvEncodePlatform* out) {
    ns_util::krv_get_processor_num(&out->processors);
    out->brand_read = ns_util::krv_get_cpu_brand(out->brand, sizeof out->brand) == 0;
    out->cpu_flags = ns_util::g_krvCpuFlags;
}

// Atomic, so the probe can be replaced while another thread builds a configuration. Each
// configuration keeps the values it read at construction.
std::atomic<krv_encode_platform_probe> g_probe{probe_machine};

// The largest multiple of 16 below 65536, so rounding a permitted side up to whole macroblocks
// still fits 16 bits.
constexpr int kMaxPictureSide = 65520;

bool in_mask(uint8_t mask, int32_t v) {
    // The range test comes first, since shifting by a negative count is undefined.
    return v >= 0 && v < 8 && ((mask >> v) & 1);
}

bool same_aligned(int w, int h, int rw, int rh) {
    return krvAlign16(w) == krvAlign16(rw) && krvAlign16(h) == krvAlign16(rh);
}

int64_t aligned_area(int w, int h) {
    // Widened before multiplying: 65520 x 65520 is 4292870400, too large for a signed 32-bit
    // product.
    return int64_t{krvAlign16(w)} * krvAlign16(h);
}

}  // namespace

void krvSleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void krvSetEncodePlatformProbe(krv_encode_platform_probe probe) {
    // A null probe brings back the built-in one.
    g_probe.store(probe ? probe : probe_machine);
}

// ---- lifetime

krvCEncodeConfig* krvCEncodeConfig::Create(int mode, const void* init_record, int flag, uintptr_t owner,
                                           krvCEncTestControl* test_control, krv_result* code) {
    // The constructor cannot return a code, so it reports through rc. On failure the unique_ptr
    // runs the destructor, which therefore has to cope with an object that is only partly built.
    krv_result rc = 0;
    auto config =
        ns_util::krv_make_unique<krvCEncodeConfig>(mode, init_record, flag, owner, test_control, &rc);
    if (!config) {
        *code = kEncConfigNoMemory;
        return nullptr;
    }
    if (!krv_failed(rc)) rc = config->CreateTrcHelper();
    if (krv_failed(rc)) {
        *code = rc;
        return nullptr;
    }
    *code = 0;
    return config.release();  // the caller owns it
}

krvCEncodeConfig::krvCEncodeConfig(int mode, const void* init_record, int flag, uintptr_t owner,
                                   krvCEncTestControl* test_control, krv_result* code)
    : mode_(mode), flag_(flag), owner_(owner), test_control_(test_control) {
    *code = 0;
    // A given record must hold at least as many bytes as init_record_; without one the member
    // keeps its initial value.
    if (init_record) std::memcpy(init_record_, init_record, sizeof init_record_);
    krvEncodePlatform machine;
    g_probe.load()(&machine);
    // A probe that reports no processors counts as one, which keeps the thread default below
    // meaningful.
    processors_ = std::max(machine.processors, 1);
    cpu_flags_ = machine.cpu_flags;
    if (machine.brand_read) {
        char lower[sizeof machine.brand];
        // Lowered so that the search ignores case, and terminated by hand in case the brand fills
        // the whole array.
        for (size_t i = 0; i < sizeof lower; ++i)
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(machine.brand[i])));
        lower[sizeof lower - 1] = 0;
        fast_cpu_ = (std::strstr(lower, "intel") || std::strstr(lower, "ryzen")) && processors_ > 2;
    }
    // Two threads per processor, at most eight: 3 processors give 6 threads, 16 give 8.
    default_threads_ = std::clamp(2 * processors_, 1, 8);
    for (int i = 0; i < 5; ++i) {
        hw_info_[i][0] = 1;
        level_row_[i] = 255;
    }
    frame_.rects.count = -1;
    // The chain stops at the first non-zero code and leaves that code for Create.
    if ((*code = current_.Init()) != 0 || (*code = previous_.Init()) != 0 || (*code = staging_.Init()) != 0)
        return;
    if ((*code = krvInitEncTables(&tables_, owner_)) != 0) {
        krvFreeEncTables(&tables_);
        return;
    }
    if ((*code = EnsureRegionBuffers(1)) != 0) return;
    // The manager takes configurations only while it is probed or started (states 1, 4).
    krvCHwEncManager* manager = krv_hw_enc_manager();
    // Held from reading the state until the registration is done, so the manager cannot change
    // state in between. registered_ records success, as the destructor may unregister only what
    // was registered.
    std::lock_guard<std::recursive_mutex> lock(manager->Lock());
    const int state = manager->State();
    if (state == 1 || state == 4) registered_ = manager->RegisterConfig(this, mode_) == 0;
}

krvCEncodeConfig::~krvCEncodeConfig() {
    krvFreeEncTables(&tables_);
    FreeRegionBuffers();
    FreeRoiMaps();
    DestroyTrcHelper();
    current_.Free();
    previous_.Free();
    staging_.Free();
    ns_util::krv_aligned_free(source_times_);
    for (float* t : layer_times_)
        ns_util::krv_aligned_free(t);
    // Gives back any encoder lent to this configuration, also when it was built while the
    // encoders were being opened and so is not registered: cores left with it would never be
    // lent again. Only a registered configuration counts, and the last one to go lets the
    // manager release its resources.
    krvCHwEncManager* manager = krv_hw_enc_manager();
    std::lock_guard<std::recursive_mutex> lock(manager->Lock());
    const int state = manager->State();
    if (state == 1 || state == 4) {
        manager->ReleaseEncoder(this);
        if (registered_) manager->UnregisterConfig(this);
    }
}

krv_result krvCEncodeConfig::EnsureRegionBuffers(int count) {
    // The buffers only grow. A larger count frees them and allocates zeroed ones, so earlier
    // contents are lost; a count within the capacity changes nothing.
    if (count <= region_capacity_) return 0;
    FreeRegionBuffers();
    using ns_util::krv_aligned_calloc;
    // Converted before the multiplications, so the byte counts are worked out in size_t. Each
    // region takes 120 bytes in all: 20 shared and 20 for each of the five layers.
    const size_t n = size_t(count);
    regions_ = static_cast<uint8_t*>(krv_aligned_calloc(n * 16, owner_, kTagRegions));
    region_flags_ = static_cast<int32_t*>(krv_aligned_calloc(n * 4, owner_, kTagRegions));
    bool ok = regions_ && region_flags_;
    for (int l = 0; l < 5 && ok; ++l) {
        layer_region_values_[l] = static_cast<int32_t*>(krv_aligned_calloc(n * 4, owner_, kTagRegions));
        layer_region_records_[l] = static_cast<uint8_t*>(krv_aligned_calloc(n * 16, owner_, kTagRegions));
        ok = layer_region_values_[l] && layer_region_records_[l];
    }
    // All or nothing: after a failure no buffer is left and the capacity is 0, so the next call
    // tries again.
    if (!ok) {
        FreeRegionBuffers();
        return kEncConfigNoRegions;
    }
    // Set last, so a non-zero capacity means that every buffer exists.
    region_capacity_ = count;
    return 0;
}

void krvCEncodeConfig::FreeRegionBuffers() {
    ns_util::krv_aligned_free(regions_);
    ns_util::krv_aligned_free(region_flags_);
    // The pointers are cleared because this runs again from the destructor and on the failure path
    // of EnsureRegionBuffers.
    regions_ = nullptr;
    region_flags_ = nullptr;
    for (int l = 0; l < 5; ++l) {
        ns_util::krv_aligned_free(layer_region_values_[l]);
        ns_util::krv_aligned_free(layer_region_records_[l]);
        layer_region_values_[l] = nullptr;
        layer_region_records_[l] = nullptr;
    }
    region_capacity_ = 0;
}

krv_result krvCEncodeConfig::CreateTrcHelper() {
    DestroyTrcHelper();
    uint32_t rc = 0;
    helper_ = krvCTrcVidHelper::Create(owner_, 1, &rc);
    // A null helper is an error even when its code does not say so, and then gets a code of its
    // own.
    if (!helper_) return krv_failed(rc) ? rc : kEncConfigNoHelper;
    // Opens UpdateParams, which refuses blocks until the helper exists; DestroyTrcHelper closes it
    // again.
    ready_ = 1;
    return 0;
}

void krvCEncodeConfig::DestroyTrcHelper() {
    delete helper_;
    helper_ = nullptr;
    ready_ = 0;
}

// ---- taking a block in

krv_result krvCEncodeConfig::UpdateParams(const krvEncodeParam& block) {
    if (!ready_) return kEncConfigNotReady;
    // The block is checked in a staging copy and taken only when valid, so that the block in
    // force is always one that passed.
    krv_result rc = staging_.CopyFrom(block);
    if (krv_failed(rc)) return rc;
    checked found;
    // The field packs the usage in its low byte and two subtypes above it: 0x4000 means usage 0,
    // subtype_a 0 and subtype_b 4, while 0x0302 means usage 2 with subtype_a 3.
    found.usage_high = static_cast<uint8_t>(staging_.nConnectMode >> 8);
    found.subtype_a = found.usage_high & 15;
    found.subtype_b = found.usage_high >> 4;
    // Stripped once the subtypes are saved, so the block in force holds the plain usage.
    staging_.nConnectMode &= 0xff;
    // Moved out and zeroed, because CheckParams rejects a block in which this field is still set.
    found.source_level_arg = staging_.nSourceProcFlag;
    staging_.nSourceProcFlag = 0;
    for (int l = 0; l < 5; ++l) {
        // Three independent bits: a value of 5 sets ext_levels and screen_md_variant but not
        // restricted.
        const int32_t flags = staging_.pSpatialLayer[l].nToolsControlFlag;
        found.ext_levels[l] = flags & 1;
        found.restricted[l] = (flags >> 1) & 1;
        found.screen_md_variant[l] = (flags >> 2) & 1;
    }
    rc = ValidateBlock(staging_, &found);
    if (krv_failed(rc)) return rc;
    // Swapping needs no second copy that could fail. staging_ is left with the old block, which
    // the next CopyFrom replaces. After any earlier return both current_ and checked_ are as they
    // were.
    std::swap(current_, staging_);
    checked_ = found;
    return 0;
}

krv_result krvCEncodeConfig::ValidateBlock(krvEncodeParam& block, checked* found) const {
    // The order matters: CheckLayerParams relies on the max_dpb and fastest values that
    // CheckParams fills in.
    const krv_result rc = CheckParams(block, found);
    return krv_failed(rc) ? rc : CheckLayerParams(block, *found);
}

krv_result krvCEncodeConfig::CheckParams(krvEncodeParam& block, checked* found) const {
    // Related checks share the low half of their code, such as 0xffb2 for sizes, while the high
    // half narrows down which rule failed.
    const krvEncodeModeLimits& limits = kEncodeModeLimits[mode_];
    const int usage = block.nConnectMode & 0xff;
    // Written so that a rate that is not a number fails.
    if (!(block.nActualFrameRate <= block.nInputFrameRate)) return 0xf1b1ffa9;
    if (usage > 3) return 0xf1aeffb8;
    if (usage == 1 && direct_input_) return 0xf1abfff5;
    // The unsigned cast also catches negative levels, since -1 turns into 4294967295.
    if (block.nSourceProcFlag != 0 || uint32_t(block.nSourceLevel) >= 3) return 0xf1a8ffb4;
    if (block.nSourceLevel == 2 && found->source_level_arg == 0) return 0xf1a5ffb4;
    if (!in_mask(limits.preproc_mask, block.nPreprocLevel)) return 0xf1a2ffb6;
    if (block.nSpatialLayerNum < 1 || block.nSpatialLayerNum > limits.spatial_layers) return 0xf19fffb3;
    // Several spatial layers are possible in usage 3 only.
    if (usage <= 2 && block.nSpatialLayerNum > 1) return 0xf19cffb3;

    found->largest = found->fastest = found->slowest = 0;
    found->all_bitrate = 1;
    found->max_layer_kind = 0;
    int largest_w = 0, largest_h = 0;
    float highest = 0.0f, lowest = 100.0f;
    int rung = -1;
    bool hardware_kind = false, hint_kind = false;
    for (int j = 0; j < block.nSpatialLayerNum; ++j) {
        krvEncodeLayerParam& layer = block.pSpatialLayer[j];
        const int w = layer.nWidth, h = layer.nHeight;
        // In usage 3 every layer starts at least one rung above the layer before it, and there are
        // five rungs, 0 to 4.
        if (usage == 3 && ++rung > 4) return 0xf189ffb2;
        // Must precede the alignment and area arithmetic below, which counts on positive, bounded
        // sides.
        krv_result rc = CheckLayerSize(*found, j, w, h, usage);
        if (krv_failed(rc)) return rc;
        if (usage == 3) {
            // Climbs to the first rung that either matches the layer or has a larger area. A layer
            // at least as large as the top rung without matching it runs off the ladder and is
            // refused.
            while (!same_aligned(w, h, kResolutionLadder[rung][0], kResolutionLadder[rung][1]) &&
                   aligned_area(w, h) >= aligned_area(kResolutionLadder[rung][0], kResolutionLadder[rung][1]))
                if (++rung > 4) return 0xf178ffb2;
        }
        // On equal area with a different shape the later layer wins; a repeat of the same aligned
        // size keeps the earlier one. Starting from 0 x 0, the first layer is always taken.
        if (!same_aligned(w, h, largest_w, largest_h) &&
            aligned_area(w, h) >= aligned_area(largest_w, largest_h)) {
            found->largest = j;
            largest_w = w;
            largest_h = h;
        }
        const float rate = layer.nFrameRate;
        // Both tests are negated so that a rate that is not a number fails here too.
        if (!(rate > 0.0f) || !(rate <= block.nInputFrameRate)) return 0xf016ffa9;
        const krvEncodeLayerParam& fast = block.pSpatialLayer[found->fastest];
        const krvEncodeLayerParam& slow = block.pSpatialLayer[found->slowest];
        // Rates within 1e-6 count as equal and the larger picture decides: with 640x360 and then
        // 1280x720, both at 30, fastest moves to the second layer.
        if (rate > highest + 1e-6f ||
            (std::fabs(rate - highest) <= 1e-6f && !same_aligned(w, h, fast.nWidth, fast.nHeight) &&
             aligned_area(w, h) >= aligned_area(fast.nWidth, fast.nHeight))) {
            found->fastest = j;
            highest = rate;
        }
        // The mirror of the rule above, but a tie needs a strictly smaller area: in the same
        // example slowest stays at the first layer.
        if (rate < lowest - 1e-6f ||
            (std::fabs(rate - lowest) <= 1e-6f && !same_aligned(w, h, slow.nWidth, slow.nHeight) &&
             aligned_area(w, h) < aligned_area(slow.nWidth, slow.nHeight))) {
            found->slowest = j;
            lowest = rate;
        }
        const int kind = layer.nCodecMode;
        if (kind > 255) return 0xf15bffb7;
        if (kind > 4) return 0xf156ffb7;
        if (kind == 1 && (krvIsScreenMode(mode_) || usage == 0)) return 0xf151ffb7;
        // Kinds 2 and 3 cannot share a block with kind 4. Two tests are needed because either may
        // come first, and the flags below remember what earlier layers used.
        if (kind == 4 && hardware_kind) return 0xf14dffb7;
        if ((kind == 2 || kind == 3) && hint_kind) return 0xf14affb7;
        // Once motion hints are on, every layer has to be of kind 4.
        if (kind != 4 && motion_hints_) return 0xf147ffb7;
        hardware_kind |= kind == 2 || kind == 3;
        hint_kind |= kind == 4;
        found->max_layer_kind = std::max(found->max_layer_kind, kind);
        if (layer.nProfileIdx > 2) return 0xf140ffaf;
        // An index of -1 passes here; ComputeMaxDpbFrames then takes a default row, and
        // CheckLayerParams refuses it in usage 0.
        if (layer.nLevelIdx < -1 || layer.nLevelIdx > 16) return 0xf13dffae;
        rc = ComputeMaxDpbFrames(layer, found->ext_levels[j], &found->max_dpb[j]);
        if (krv_failed(rc)) return rc;
        // Lowers the number of temporal layers instead of refusing the block. It has to run before
        // t is read, so that the checks below see the reduced count and the shifted rates.
        if (krvIsScreenMode(mode_) && usage > 1 && layer.stReferenceFrameCtrl.nLongTermRefEnabled &&
            found->max_dpb[j] < 10)
            ReduceTemporalLayers(layer, found->max_dpb[j]);
        const int t = layer.nTemporalLayerNum;
        if (t < 1 || t > limits.temporal_layers) return 0xf133ffaa;
        const float* rates = layer.pTemporalFrameRate;
        // A list whose first rate is not positive counts as not given.
        const bool rates_given = rates && rates[0] > 0.0f;
        if ((mode_ == 2 || mode_ == 3) && !rates_given) return 0xf130ffaa;
        if (rates_given) {
            // No temporal layer may be faster than the spatial layer, and the top one must equal
            // it exactly: 7.5, 15, 30 passes for a layer at 30.
            for (int k = 0; k + 1 < t; ++k)
                if (rates[k] > rate) return 0xf12affaa;
            if (rates[t - 1] != rate) return 0xf127ffaa;
        }
        const int32_t bitrate = layer.nBitrate, qp = layer.nFixQp;
        // Rate control and fixed QP exclude each other: a positive bitrate needs QP -1, a bitrate
        // of 0 needs a QP from 0 to 51.
        if ((bitrate > 0 && qp != -1) || bitrate < 0 || (bitrate == 0 && (qp < 0 || qp > 51)))
            return 0xf121ffa5;
        // Stays 1 only if every layer has a bitrate; one layer with a fixed QP clears it.
        if (bitrate == 0) found->all_bitrate = 0;
        if (!in_mask(limits.qos_mask, layer.nLayerQosLevel)) return 0xf11cffb1;
        if (!in_mask(limits.complexity_mask, layer.nLayerComplexityLevel)) return 0xf119ffb0;
        if (uint32_t(layer.nEntropyCodingMode) > 1) return 0xf116ffac;
        if (layer.nProfileIdx == 0 && layer.nEntropyCodingMode == 0) return 0xf113ffac;
        if (layer.stRandomAccessCtrl.nPeriod < 0) return 0xf10fffa8;
        if (layer.stRandomAccessCtrl.nType > 1) return 0xf10bffa8;
        if (layer.stRandomAccessCtrl.nFixQp < -1 || layer.stRandomAccessCtrl.nFixQp > 51) return 0xf107ffa8;
        // Comes after the DPB size and the temporal reduction because it depends on both results.
        rc = CheckMaxRefFrames(block, *found, j);
        if (krv_failed(rc)) return rc;
        const auto& st = layer.stSliceThreadInfoCtrl;
        if (st.nSliceBytes < 0) return 0xf101ffa6;
        if (st.nSliceNum < 0) return 0xf0feffa6;
        // A slice may be limited by bytes or by number, not both; zero in both fields is accepted.
        if (st.nSliceBytes > 0 && st.nSliceNum > 0) return 0xf0fbffa6;
        if (st.nThreadNum < 0 || st.nThreadNum > 8) return 0xf0f8ffa6;
        if (kind == 1 && st.nSliceBytes > 0) return 0xf0f5ffa6;
    }
    return 0;
}

krv_result krvCEncodeConfig::CheckLayerSize(const checked& found, int layer, int width, int height,
                                            int usage) const {
    if (width <= 0 || height <= 0) return 0xf037ffb2;
    // Joining the two with OR tests both at once: the lowest bit is set if either side is odd.
    if ((width | height) & 1) return 0xf031ffb2;
    // Usages 2 and 3 have no level limit, but every picture size must still fit the 16-bit
    // macroblock records and the 32-bit sizes the derivation works in.
    if (width > kMaxPictureSide || height > kMaxPictureSide) return 0xf025ffb2;
    if (usage > 1) return 0;
    // Frame size limits in macroblocks, the larger one when the layer's ext_levels bit is set.
    const int64_t max_fs = found.ext_levels[layer] ? 139264 : 36864;
    // Partial macroblocks count as whole, so a height of 1080 makes 68 rows.
    const int64_t wm = (int64_t{width} + 15) / 16, hm = (int64_t{height} + 15) / 16;
    if (wm * hm > max_fs) return 0xf025ffb2;
    // Limits how stretched a picture may be, apart from its area: with 36864 the longest side is
    // 543 macroblocks, as 543 squared is 294849 and the bound is 294912.
    if (wm * wm > 8 * max_fs) return 0xf022ffb2;
    if (hm * hm > 8 * max_fs) return 0xf01fffb2;
    return 0;
}

krv_result krvCEncodeConfig::ComputeMaxDpbFrames(const krvEncodeLayerParam& layer, int ext_levels,
                                                 int* frames) const {
    // Without a level the row is 16, or 19 for extended levels. The result is that row's
    // macroblock capacity divided by the picture size, held between 1 and 16: a capacity of 32768
    // and 1920x1080, which is 8160 macroblocks, give 4 frames.
    const int row = layer.nLevelIdx >= 0 ? layer.nLevelIdx : (ext_levels ? 19 : 16);
    const int64_t mbs = ((int64_t{layer.nWidth} + 15) / 16) * ((int64_t{layer.nHeight} + 15) / 16);
    if (mbs <= 0) return 0xf06dffb2;
    *frames = static_cast<int>(std::clamp<int64_t>(kKrvLevelTable[row].max_dpb_mbs / mbs, 1, 16));
    return 0;
}

void krvCEncodeConfig::ReduceTemporalLayers(krvEncodeLayerParam& layer, int max_dpb) const {
    // Frames the DPB must hold for T temporal layers with long-term references.
    static constexpr int kRequired[6] = {0, 0, 6, 7, 9, 11};
    int t = layer.nTemporalLayerNum;
    // Three layers with room for 6 frames need 7, so one is dropped, and two layers need 6 and
    // fit. The bound of 5 keeps the index inside kRequired; larger counts are left to the range
    // check in CheckParams.
    while (t > 1 && t <= 5 && max_dpb < kRequired[t]) {
        // Dropping the first rate keeps the last one equal to the layer's rate, which CheckParams
        // demands: 7.5, 15, 30 becomes 15, 30.
        if (float* rates = layer.pTemporalFrameRate) std::memmove(rates, rates + 1, sizeof(float) * (t - 1));
        --t;
    }
    layer.nTemporalLayerNum = static_cast<uint8_t>(t);
    // Even a single temporal layer needs 3 frames for long-term references, so they are switched
    // off below that. CheckLayerParams allows for this by asking for them only when more than 2
    // frames fit.
    if (t == 1 && max_dpb < 3) layer.stReferenceFrameCtrl.nLongTermRefEnabled = 0;
}

krv_result krvCEncodeConfig::CheckMaxRefFrames(const krvEncodeParam& block, const checked& found,
                                               int j) const {
    const krvEncodeLayerParam& layer = block.pSpatialLayer[j];
    const int r = layer.stReferenceFrameCtrl.nRefFrameNum;
    const int t = layer.nTemporalLayerNum;
    const int usage = block.nConnectMode & 0xff;
    const bool ltr = layer.stReferenceFrameCtrl.nLongTermRefEnabled != 0;
    const int ref_option = layer.stReferenceFrameCtrl.nSingleRefUsed;
    if (r == 0 || r > 16) return 0xf00cffab;
    // Only usages 0 and 1 are bound by the level's DPB size here.
    if (usage <= 1 && r > found.max_dpb[j]) return 0xf009ffab;
    if (direct_input_ && (r < 3 || r > 11)) return 0xf006ffab;
    if (found.restricted[j] && (ltr || ref_option == 0)) return 0xf003ffab;
    if (!krvIsScreenMode(mode_)) {
        // Three temporal layers need 2 references and four need 4, plus one with long-term
        // references. Screen modes need one per temporal layer and two more with long-term
        // references, so three layers then need 5.
        if (r < (ltr ? 1 : 0) + (t <= 2 ? 1 : 1 << (t - 2))) return 0xeffaffab;
    } else if (r < (ltr ? t + 2 : t)) {
        return 0xeff1ffab;
    }
    // Not restricting prediction to a single reference makes sense only with at least two of them.
    if (r == 1 && ref_option == 0) return 0xefedffa7;
    return 0;
}

krv_result krvCEncodeConfig::CheckLayerParams(const krvEncodeParam& block, const checked& found) const {
    const int u = block.nConnectMode & 0xff;
    const int sa = found.subtype_a, sb = found.subtype_b;
    const bool screen = krvIsScreenMode(mode_);
    if ((mode_ == 2 || mode_ == 3) && u < 2) return 0xf0e1ffb8;
    if (screen && (u == 1 || u == 3)) return 0xf0deffb8;
    // At most one subtype may be set, except for the pair 3 and 3. The next four checks then tie
    // the subtypes to the usage: b is 3 or 4 for usage 0 and 1 or 2 for usage 1, while higher
    // usages need b at 0 and a at 0 or 3.
    if (sa > 0 && sb > 0 && !(sa == 3 && sb == 3)) return 0xf0dbffb8;
    if (u == 0 && sb != 3 && sb != 4) return 0xf0d8ffb8;
    if (u == 1 && sb != 1 && sb != 2) return 0xf0d5ffb8;
    if (u >= 2 && sa != 0 && sa != 3) return 0xf0d2ffb8;
    if (u >= 2 && sb != 0) return 0xf0cfffb8;
    if (mode_ >= 2 && block.nSourceLevel != 1) return 0xf0ccffb4;
    if (mode_ < 2 && u < 2 && block.nSourceLevel != 1) return 0xf0c9ffb4;
    for (int j = 0; j < block.nSpatialLayerNum; ++j) {
        const krvEncodeLayerParam& layer = block.pSpatialLayer[j];
        const int kind = layer.nCodecMode;
        // Usage 1 takes kinds 0 and 1 only. Elsewhere kind 4 needs a subtype of 3: subtype_a from
        // usage 2 up, subtype_b in usage 0.
        if (u == 1) {
            if (kind > 1) return 0xf0c0ffb7;
            if (layer.nProfileIdx == 1) return 0xf0b8ffaf;
        } else if (!((u >= 2 && sa == 3) || (u == 0 && sb == 3)) && kind == 4) {
            return 0xf0bbffb7;
        }
        if (layer.nLevelIdx == -1 || u != 0) {
            // Reached in usage 0 only when the level is -1, so usage 0 must name its level. The
            // other usages must leave both macroblock rates at zero.
            if (u == 0) return 0xf0b5ffae;
            if (layer.nCustomMaxMbps != 0 || layer.nMaxStaticMbps != 0) return 0xf0a5ffad;
        } else if (layer.nMaxStaticMbps != 0) {
            // A static rate needs a custom rate beside it and may be below neither that nor the
            // level's own maximum. The level index is not negative in this branch, so the table
            // lookup stays in range.
            if (layer.nCustomMaxMbps == 0) return 0xf0b0ffad;
            if (layer.nMaxStaticMbps < kKrvLevelTable[layer.nLevelIdx].max_mbps) return 0xf0adffad;
            if (layer.nMaxStaticMbps < layer.nCustomMaxMbps) return 0xf0aaffad;
        }
        // The screen_md_variant bit needs a screen mode with usage 2 or higher, and usages 0 and 1
        // are held to one temporal layer.
        if (!screen || u < 2) {
            if (found.screen_md_variant[j]) return 0xf0a2ffad;
            if (u < 2 && layer.nTemporalLayerNum > 1) return 0xf09fffaa;
        }
        const bool rates_given = layer.pTemporalFrameRate && layer.pTemporalFrameRate[0] > 0.0f;
        const auto& ref = layer.stReferenceFrameCtrl;
        if (mode_ <= 1 && rates_given) return 0xf09cffaa;
        if (screen) {
            if (!rates_given) return 0xf099ffaa;
            if (u >= 2) {
                // Screen modes from usage 2 up work with a fixed QP only.
                if (layer.nBitrate > 0) return 0xf096ffa5;
                if (found.max_dpb[j] > 2 && !ref.nLongTermRefEnabled) return 0xf08fffa7;
            } else if (ref.nSingleRefUsed == 0) {
                return 0xf088ffa7;
            }
        } else {
            if (layer.stRandomAccessCtrl.nPeriod > 0 && layer.stRandomAccessCtrl.nType) return 0xf093ffa8;
            if (u == 3 && ref.nLongTermRefEnabled) return 0xf08bffa7;
            if (ref.nSingleRefUsed == 0) return 0xf088ffa7;
        }
    }
    // The comparison is exact, so the fastest layer has to carry the input rate itself and not a
    // rounded copy of it.
    if (screen && u != 0 && block.pSpatialLayer[found.fastest].nFrameRate != block.nInputFrameRate)
        return 0xf07cffa9;
    return 0;
}

}  // namespace ns_avc
