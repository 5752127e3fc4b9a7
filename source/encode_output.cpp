// The encode controller's output: the krvEncodeParam record built from the chosen level
// (or from the one-layer stand-in when no level fits the capture), the layer descriptor kept
// beside it, and the options with which the owner shapes the record.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "source/encode_controller.h"

namespace Corvane {

namespace {

// An unforced touch moves the stored time only once this much has passed since the last one; a
// forced touch ignores it.
constexpr uint32_t kAdjustTouchMs = 5000;

// The stand-in entry: a quality-1 bitrate at 24 frames a second, halved in size when the
// bandwidth is far below it, and a frame rate that falls with the square of the shortfall.
constexpr float kFallbackFrameRate = 24.0f;
// The comparison is strict, so 240 x 180 (43200) is the smallest kind of area that can be halved.
constexpr uint64_t kFallbackHalvingArea = 43199;
constexpr double kFallbackHalvingShare = 2.5;
constexpr double kFallbackHeadroom = 1.5;
constexpr double kFallbackMinFrameRate = 3.0;
constexpr double kFallbackHold = 0.1;  // a bandwidth within 10 % keeps the entry

// Header values.
constexpr uint16_t kStreamKindLongTerm = 2;
constexpr uint16_t kStreamKindDefault = 3;
constexpr uint32_t kSpecialFlags[3] = {0x8000, 0x100000, 0x10000000};
constexpr int32_t kPreprocLevel = 2;
constexpr uint32_t kToolRaisesModeWord = 2;  // tool-reduction mask bit 1
constexpr uint32_t kOptionSingleThread = 2;  // option-flag bit 1

// Layer values.
constexpr uint8_t kProfileHigh = 2;
constexpr int8_t kLevelAutomatic = -1;  // 255
constexpr int8_t kMaxEstimateLevel = 16;
constexpr int32_t kRandomAccessFrames = 30;
constexpr uint8_t kReferenceFrames = 16;
constexpr float kThreeLayerRate = 18.0f;
constexpr uint32_t kSmallLayerArea = 76800;  // 320 x 240
constexpr int32_t kShareComplexity = 2;

// The layer descriptor.
constexpr double kRestrictEnter = 1.6;
constexpr double kRestrictStay = 1.8;
constexpr LayerDescriptor::QuantiserRange kRaisedFloor{51, 27};
constexpr LayerDescriptor::QuantiserRange kFullRange{51, 0};

// The size floors of the minimum size classes.
constexpr uint32_t kFloorSizes[3][2] = {{160, 90}, {320, 180}, {640, 360}};

uint8_t ProfileIndexFor(uint8_t profileIdc) {
    switch (profileIdc) {
        case 77:
            return 1;
        case 100:
            return 2;
        default:
            return 0;  // 66 and every profile the table does not know
    }
}

bool operator==(const LayerDescriptor::QuantiserRange& a, const LayerDescriptor::QuantiserRange& b) {
    return a.ceiling == b.ceiling && a.floor == b.floor;
}

}  // namespace

bool CEncodeController::GetEncodeParams(krvEncodeParam** out) {
    if (out == nullptr) return false;
    if (!HasCapAndTable() || !m_outputAllocated) {
        *out = nullptr;
        return false;
    }
    if (m_fallbackEnabled && m_noLevelFits) {
        // A bandwidth still within the hold band produces no new record, so the one issued earlier
        // stays in force.
        if (!RebuildFallback()) return false;
        BuildEncodeParams(m_fallback, &m_output);
    } else if (m_forced) {
        // A pinned level is issued once; later calls report nothing new until the pin or the
        // current level differs.
        if (m_forcedLevel == m_current) {
            *out = nullptr;
            return false;
        }
        // A level pinned before the table had a cap may lie beyond it: no level then.
        const int32_t forced = ValidLevel(m_forcedLevel) ? m_forcedLevel : -1;
        // With -1 stored as current, the test above still sees a difference on the next call, so
        // the pin is tried again and takes effect once the table reaches it.
        m_current = m_target = forced;
        if (forced < 0) return false;
        BuildEncodeParams(Entry(forced), &m_output);
    } else {
        if (!m_changed) {
            *out = nullptr;
            return false;
        }
        m_current = m_target;
        // Leaving here keeps m_changed set, so the pending change is tried again on the next call.
        if (!ValidLevel(m_current)) return false;
        // Quantisers of another picture size say nothing about this one.
        if (!ValidLevel(m_lastIssued) || !SameSize(m_lastIssued, m_current)) ClearQuantiserStats();
        BuildEncodeParams(Entry(m_current), &m_output);
        m_paramsIssued = true;
        m_lastIssued = m_current;
        m_changed = false;
    }
    *out = &m_output;
    TouchAdjustTime(true);
    return true;
}

// Hands out the last built record without rebuilding it or consuming a pending change. The adjust
// time is touched even when the call then fails, but at most once per interval.
bool CEncodeController::PeekEncodeParams(krvEncodeParam** out) {
    TouchAdjustTime(false);
    if (out == nullptr) return false;
    if (m_count == 0 || m_effectiveCap < 0 || !m_paramsIssued || !m_outputAllocated) {
        *out = nullptr;
        return false;
    }
    *out = &m_output;
    return true;
}

uint32_t CEncodeController::TouchAdjustTime(bool force) {
    const uint32_t now = Now();
    if (force || Since(now, m_lastAdjustTouch) >= kAdjustTouchMs) m_lastAdjustTouch = now;
    return now;
}

// Loss is a percentage: 1000000 with loss 5 gives 950000. Capping it at 100 keeps the unsigned
// subtraction from wrapping, and the 64-bit product is needed because a bandwidth of 50000000
// times 100 no longer fits 32 bits.
uint64_t CEncodeController::AfterLoss(uint32_t bandwidth, uint8_t loss) {
    return uint64_t{bandwidth} * (100 - std::min<uint32_t>(loss, 100)) / 100;
}

bool CEncodeController::RebuildFallback() {
    uint64_t usable = AfterLoss(m_bandwidth[0], m_loss[0]) * m_usagePercent / 100;
    if (m_config.twoDirections != 0)
        usable = std::min(usable, AfterLoss(m_bandwidth[1], m_loss[1]) * m_usagePercent / 100);
    const double held = m_fallback.bitrate[0][0];
    const double u = static_cast<double>(usable);
    // With 100000 held, anything from about 90000 to 110000 changes nothing. With 0 held, only a
    // usable bandwidth of 0 counts as unchanged.
    if (u <= (1 + kFallbackHold) * held && u >= (1 - kFallbackHold) * held) return false;

    uint32_t width = m_captureWidth, height = m_captureHeight;
    uint32_t m = CalcBitrateForQuality(width, height, kFallbackFrameRate, 1.0f);
    // If quality 1 needs 200000, the size is halved below 80000. The reference bitrate is then
    // computed again, because the cap and the frame rate below must relate to the smaller picture.
    if (uint64_t{width} * height > kFallbackHalvingArea && u < m / kFallbackHalvingShare) {
        width /= 2;
        height /= 2;
        m = CalcBitrateForQuality(width, height, kFallbackFrameRate, 1.0f);
    }
    // Bandwidth beyond one and a half times the quality-1 bitrate is left unused: with m at 200000
    // and 500000 usable, the entry gets 300000.
    const auto bitrate =
        static_cast<uint32_t>(std::min<uint64_t>(usable, static_cast<uint64_t>(kFallbackHeadroom * m)));
    double rate = kFallbackMinFrameRate;
    // Guards the division; a zero reference bitrate leaves the minimum frame rate. Otherwise half
    // the reference bitrate gives 0.25 * 24 = 6 frames a second, and a share of 1 or more gives
    // the full 24.
    if (m != 0) {
        const double share = static_cast<double>(bitrate) / m;
        rate =
            std::clamp(share * share * kFallbackFrameRate, kFallbackMinFrameRate, double{kFallbackFrameRate});
    }
    m_fallback.count = 1;
    m_fallback.width[0] = width;
    m_fallback.height[0] = height;
    m_fallback.frameRate[0] = static_cast<float>(rate);
    m_fallback.bitrate[0][0] = bitrate;
    // Word 31 of the entry: 2.
    std::fill(m_fallback.temporalLayers, m_fallback.temporalLayers + 4, uint8_t{0});
    m_fallback.temporalLayers[0] = 2;
    return true;
}

void CEncodeController::BuildEncodeParams(const EncodeLevelEntry& entry, krvEncodeParam* out) {
    BuildOutput(entry, out, OutputRules{});
}

// Fills the whole record and then brings the dependent state up to date. The order matters: the
// temporal decision must precede the layers, which read its count, and the estimate layer must
// follow them, since it overrides what FillLayer wrote.
void CEncodeController::BuildOutput(const EncodeLevelEntry& entry, krvEncodeParam* out,
                                    const OutputRules& rules) {
    if (out == nullptr || out->pSpatialLayer == nullptr) return;
    // At least one layer keeps the index n - 1 valid; the upper bound keeps the loop within the
    // layers an entry can describe.
    const int n = static_cast<int>(std::clamp<uint32_t>(Layers(entry), 1, kLayers));
    out->nInputFrameRate = out->nActualFrameRate = m_captureRate;
    // Written as 16 bits: the flag byte after the stream kind becomes 0.
    out->nConnectMode =
        m_config.streamKind == 4 || m_config.ltrMode != 0 ? kStreamKindLongTerm : kStreamKindDefault;
    if (rules.share) {
        out->nSourceLevel = 1;
        out->nSourceProcFlag = 0;
    } else {
        uint32_t flags = 0;
        for (int k = 0; k < 3; ++k)
            if (m_specialMode[k]) flags |= kSpecialFlags[k];
        // Both sides must exceed the limit, so 1920 x 720 does not count as large.
        const bool large = m_captureWidth > 1280 && m_captureHeight > 720;
        // Any special mode wins with 2; the mode option, a large capture or the tool mask gives 1.
        out->nSourceLevel = flags != 0                                                         ? 2
                            : m_modeOption == 0 || large || (m_toolMask & kToolRaisesModeWord) ? 1
                                                                                               : 0;
        out->nSourceProcFlag = flags;
    }
    out->nPreprocLevel = kPreprocLevel;
    out->nSpatialLayerNum = n;

    if (m_temporalOn) RunTemporalDecision(entry);
    // Read before FillLayer clears the layer, since it is compared with the new count further
    // down.
    const uint8_t baseTemporalLayers = out->pSpatialLayer[0].nTemporalLayerNum;
    for (int i = 0; i < n; ++i)
        FillLayer(entry, out, i, rules);
    // With a single layer the top one is also layer 0, so its forced temporal count of 1 takes
    // part in the comparison below.
    if (EstimateModeOn()) FillEstimateLayer(out->pSpatialLayer[n - 1]);

    if (m_temporalOn && out->pSpatialLayer[0].nTemporalLayerNum != baseTemporalLayers) m_fecRefresh = true;
    UpdateFecLevels();
    if (m_count > 0) RecordAppliedParams(rules.appliedKind, Entry(static_cast<int32_t>(m_count) - 1));
    UpdateLayerDescriptor();
    // From here on PeekEncodeParams may hand out the record, whichever path built it.
    m_paramsIssued = true;
}

// The decision runs on every record so that a choice the setters left waiting is stored.
void CEncodeController::RunTemporalDecision(const EncodeLevelEntry& entry) {
    const uint32_t bitrate = entry.bitrate[0][0];
    const float rate = std::min(entry.frameRate[0], m_captureRate);
    // The inputs are set again only when they differ; the tolerance keeps float noise in the frame
    // rate from counting as a change.
    if (!m_fec.IsReady() || bitrate != m_fec.GetBitrate() || std::fabs(rate - m_fec.GetFrameRate()) >= 1e-6) {
        m_fec.SetBitrate(bitrate);
        m_fec.SetFrameRate(rate);
    }
    uint32_t count = m_temporalCount;
    ApplyTemporalDecision(&count);
    m_temporalCount = count;
}

// Rewrites one layer from scratch, so a field not set here returns to its default instead of
// keeping a value from the previous record.
void CEncodeController::FillLayer(const EncodeLevelEntry& entry, krvEncodeParam* out, int i,
                                  const OutputRules& rules) {
    krvEncodeLayerParam& layer = out->pSpatialLayer[i];
    const uint32_t width = entry.width[i], height = entry.height[i];
    // A layer cannot run faster than the capture delivers frames: an entry of 30 with a capture
    // rate of 15 gives 15.
    float rate = std::min(entry.frameRate[i], m_captureRate);
    uint8_t temporalLayers = 0;
    float rates[ns_util::kKrvMaxTemporalLayers] = {};
    if (rules.share)
        GetTemporalLayout(entry, out->pSpatialLayer, i, &rate, &temporalLayers, rates);
    else
        temporalLayers = TemporalLayersFor(width, height, rate);

    // The reset below would wipe this pointer and lose the rate list's storage, so it is carried
    // across.
    float* const rateList = layer.pTemporalFrameRate;
    layer = krvEncodeLayerParam{};
    layer.pTemporalFrameRate = rateList;
    // Copies the full array, so the list must have room for kKrvMaxTemporalLayers floats. Outside
    // the share rules it is filled with zeros.
    if (rateList != nullptr) std::memcpy(rateList, rates, sizeof rates);

    layer.nWidth = static_cast<int32_t>(width);
    layer.nHeight = static_cast<int32_t>(height);
    layer.nFrameRate = rate;
    // The mask leaves 2 or 0 here, not 1 or 0.
    layer.nCodecMode = static_cast<uint16_t>(m_optionFlags & kOptionSingleThread);
    layer.nProfileIdx = kProfileHigh;
    layer.nLevelIdx = kLevelAutomatic;
    layer.nTemporalLayerNum = temporalLayers;
    layer.nBitrate = static_cast<int32_t>(entry.bitrate[0][i]);
    layer.nFixQp = -1;
    // Stream kind 4 takes precedence over m_qosOff, which in turn takes precedence over the tool
    // step.
    layer.nLayerQosLevel = m_config.streamKind == 4 ? 2 : m_qosOff ? 0 : m_toolStep ? 2 : 1;
    layer.nLayerComplexityLevel = rules.share ? kShareComplexity : ComplexityFor(i, width, height);
    layer.nEntropyCodingMode = 0;  // the baseline flag; High profile
    layer.stRandomAccessCtrl.nPeriod = m_randomAccess ? kRandomAccessFrames : 0;
    layer.stRandomAccessCtrl.nFixQp = -1;
    layer.stReferenceFrameCtrl.nRefFrameNum = kReferenceFrames;
    layer.stReferenceFrameCtrl.nSingleRefUsed = 1;
    layer.stReferenceFrameCtrl.nLongTermRefEnabled =
        m_config.streamKind == 4 || m_config.ltrMode != 0 ? 1 : 0;
    // Both sides must be larger, so a 640 x 360 layer keeps the default slice and thread settings.
    if (width > 640 && height > 360) {
        layer.stSliceThreadInfoCtrl.nSliceNum =
            (m_optionFlags & kOptionSingleThread) != 0 ? 0 : static_cast<int32_t>(m_threads);
        layer.stSliceThreadInfoCtrl.nThreadNum = static_cast<int32_t>(m_threads);
    }
}

// The top layer of the estimate mode follows the far end's decoder: its profile and level,
// no long-term references, one temporal layer, one reference frame.
void CEncodeController::FillEstimateLayer(krvEncodeLayerParam& layer) const {
    // The minimum can only lower the profile set by FillLayer: 77 gives 1, while 66 or an unknown
    // value gives 0, which also switches the entropy flag to 1.
    layer.nProfileIdx = std::min(layer.nProfileIdx, ProfileIndexFor(m_estimate.profileIdc));
    layer.nEntropyCodingMode = layer.nProfileIdx == 0 ? 1 : 0;
    layer.stReferenceFrameCtrl.nLongTermRefEnabled = 0;
    layer.nTemporalLayerNum = 1;
    layer.stReferenceFrameCtrl.nRefFrameNum = 1;
    // The cap is applied before narrowing to 8 bits, so a large level cannot turn negative and
    // read as automatic.
    layer.nLevelIdx = static_cast<int8_t>(std::min<int>(m_estimate.level, kMaxEstimateLevel));
    layer.nToolsControlFlag = 2;
}

// Uses the stored temporal decision when it is on, and otherwise picks two or three layers from
// size, frame rate and stream settings.
uint8_t CEncodeController::TemporalLayersFor(uint32_t width, uint32_t height, float frameRate) const {
    if (m_config.streamKind == 4) return 1;
    if (m_temporalOn) {
        uint8_t layers = 1;
        // Counts halvings, one layer plus the base-2 logarithm rounded down: 4 gives 3 layers, 2
        // gives 2, and 0 or 1 gives 1.
        for (uint32_t c = m_temporalCount; c > 1; c >>= 1)
            ++layers;
        return layers;
    }
    if (width <= 1280 && height <= 720) return m_config.ltrMode == 0 && frameRate >= kThreeLayerRate ? 3 : 2;
    // Above 1280 x 720 the frame rate plays no part; only the option bit and the stream kind
    // decide.
    const bool threeAboveHd =
        (m_config.layerOptions & 1) != 0 && (m_config.streamKind == 0 || m_config.streamKind == 3);
    return threeAboveHd ? 3 : 2;
}

// Picks between the complexity at the current position and the lowest one. The first test exempts
// the cases that must keep the current value, so the later rules apply only to mode 1 on machine
// classes 0 and 1.
int32_t CEncodeController::ComplexityFor(int i, uint32_t width, uint32_t height) const {
    const int32_t current = m_complexity[m_cxPos];
    const int32_t lowest = m_complexity[m_cxLowest];
    const bool ltr = m_config.ltrMode != 0;
    if (m_config.streamKind == 4 || m_mode != 1 || m_cpu.machineClass > 1 || (ltr && m_lowBitrateMode))
        return current;
    if (!m_adaptiveComplexity) return lowest;
    // Lowers either the base layer, when neither low-bitrate mode nor long-term references are in
    // use, or, with option 1, each layer of at most 320 x 240.
    if (m_layerCountMode && ((!m_lowBitrateMode && !ltr && i == 0) ||
                             (m_layerCountOption == 1 && uint64_t{width} * height <= kSmallLayerArea)))
        return lowest;
    return current;
}

// Decides whether the top layer is restricted and which quantiser range applies. It only ever
// raises d.changed and never clears it, so differences accumulate until something else resets the
// flag.
void CEncodeController::UpdateLayerDescriptor() {
    if (m_count == 0) return;
    LayerDescriptor& d = m_applied.descriptor;
    const uint32_t n = Layers(Entry(static_cast<int32_t>(m_count) - 1));
    int32_t k = m_bandwidthIndex[0];
    // With two directions the weaker one determines the reachable level.
    if (m_config.twoDirections != 0) k = std::min(k, m_bandwidthIndex[1]);
    const double total = ValidLevel(k) ? Total(k) : 0.0;

    bool restricted = d.restricted[n - 1] != 0;
    bool decided = false;
    // With a total of 1000000 the restriction starts below an estimate of 1600000 and holds up to
    // 1800000. Outside those cases the ladder rule below decides, and it may still restrict.
    if (EstimateModeOn()) {
        if (!restricted && m_estimate.estimate < kRestrictEnter * total) {
            restricted = decided = true;
        } else if (restricted && m_estimate.estimate <= kRestrictStay * total) {
            decided = true;
        }
    }
    if (!decided) {
        // Restricted while the ladder has a level below its top and either the top layer is
        // already reduced or the bandwidth reaches no further than that level.
        const int32_t p = m_ladderMax;
        // The test for p > 0 must come first, as it guards the index p - 1.
        restricted = p > 0 && static_cast<uint32_t>(p) < m_stepCount && m_steps[p - 1] > 0 &&
                     (m_reduction[n - 1] > 0 || k < m_steps[p - 1]);
    }
    // Compared before the stored values are overwritten; afterwards the difference could not be
    // seen.
    if ((d.restricted[n - 1] != 0) != restricted || d.topLayers != n) d.changed = 1;
    d.restricted[n - 1] = restricted ? 1 : 0;
    d.topLayers = n;

    const auto assign = [&](uint32_t i, const LayerDescriptor::QuantiserRange& range) {
        if (!(d.quantiser[i] == range)) d.changed = 1;
        d.quantiser[i] = range;
    };
    // Here only layer 0 is assigned; the ranges of the other layers stay as they were.
    if (m_config.modeFlag != 0 && n > 1) {
        assign(0, kRaisedFloor);
    } else {
        for (uint32_t i = 0; i < n; ++i)
            assign(i, kFullRange);
    }
}

// What remains for the top layer once the lower layers of the current level are paid for: 1000000
// usable with lower layers of 200000 and 300000 leaves 500000. Without a valid current level
// nothing is subtracted.
uint32_t CEncodeController::GetSpareBitrate(const uint32_t bandwidths[2], const uint8_t losses[2]) const {
    uint64_t usable = AfterLoss(bandwidths[0], losses[0]);
    if (m_config.twoDirections != 0) usable = std::min(usable, AfterLoss(bandwidths[1], losses[1]));
    if ((m_config.streamKind == 0 || m_config.streamKind == 3) && m_config.noHdCap == 0 &&
        m_config.twoDirections == 0 && m_config.hdFlag != 0 && m_hdBitrateCap != kNoBitrateLimit)
        usable = std::min<uint64_t>(usable, m_hdBitrateCap);
    uint64_t lower = 0;
    if (ValidLevel(m_current)) {
        const EncodeLevelEntry& e = Entry(m_current);
        // Written as i + 1 < count because count - 1 would wrap for an unsigned zero.
        for (uint32_t i = 0; i + 1 < Layers(e); ++i)
            lower += e.bitrate[0][i];
    }
    // The comparison prevents an unsigned wrap when the lower layers already use up the bandwidth.
    return usable > lower ? static_cast<uint32_t>(std::min<uint64_t>(usable - lower, 0xFFFFFFFFu)) : 0;
}

// The output is written in both cases, with 0 when the mode does not apply, and a null pointer
// merely asks the question.
bool CEncodeController::GetLowModeBitrate(uint32_t* out) const {
    constexpr uint32_t kLowModeBitrate = 50000;
    const bool low = m_count > 0 && m_requestedCap >= 0 && m_lowBitrateMode &&
                     (m_config.streamKind == 1 || m_config.streamKind == 2);
    if (out != nullptr) *out = low ? kLowModeBitrate : 0;
    return low;
}

// Switching off keeps the stored option for later. Switching on with b above 4 enables the mode
// but leaves the option as it was; other values of a are ignored.
void CEncodeController::SetLayerCountMode(uint32_t a, uint32_t b) {
    if (a == 0) {
        SetOption(m_layerCountMode, false);
    } else if (a == 1) {
        SetOption(m_layerCountMode, true);
        if (b <= 4) SetOption(m_layerCountOption, b);
    }
}

void CEncodeController::SetRandomAccessFlag(bool on) {
    m_randomAccess = on;
    // Set even when the flag keeps its value, so the next unpinned request builds a record
    // although the level is the same.
    m_changed = true;
}

void CEncodeController::SetMinSizeClass(int32_t a) {
    // 0 and 1 give class 0, 2 and 3 give class 1, 4 gives class 2; negative values and those above
    // 4 mean no floor.
    const int32_t floor = a < 0 ? -1 : a < 2 ? 0 : a < 4 ? 1 : a == 4 ? 2 : -1;
    SetOption(m_minSizeClass, floor);
}

// Without a class the floor is 0, which also avoids indexing the table with -1.
uint32_t CEncodeController::MinSizeFloorWidth() const {
    return m_minSizeClass >= 0 ? kFloorSizes[m_minSizeClass][0] : 0;
}

uint32_t CEncodeController::MinSizeFloorHeight() const {
    return m_minSizeClass >= 0 ? kFloorSizes[m_minSizeClass][1] : 0;
}

}  // namespace Corvane
