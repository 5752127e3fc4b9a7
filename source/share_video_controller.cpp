// The screen-share encode controller: its source-size check, the frame-rate steps at the
// lowest level, the down-step limit from the sending rate's excess over the bandwidth, the
// temporal layers for screen content and the layer reduction under a low HD cap.
#include "source/share_video_controller.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Corvane {

namespace {

constexpr float kRateFactors[CShareVideoController::kFrameRateSteps] = {1.0f,  0.85f, 0.7f,
                                                                        0.55f, 0.45f, 0.3f};
constexpr uint32_t kRateStepHoldMs = 2000;
// Below this usage, in percent, the frame rate gives up another step. A step comes back at exactly
// 100, so the range from 80 to 99 holds the present step and keeps the rate from swinging.
constexpr uint32_t kRaiseStepBelowUsage = 80;
constexpr uint32_t kUsageWindowMs = 2000;
// Beyond this level the stream has room enough to keep the full frame rate.
constexpr int32_t kRateStepMaxLevel = 3;
constexpr int32_t kShareMaxDownStep = 2;
constexpr uint8_t kAppliedKindShare = 1;

// The excess of the sending rate over the bandwidth, kept for this long.
constexpr uint32_t kExcessWindowMs = 3000;
// A second bound beside the time window: with reports closer together than about 6 ms, the oldest
// sample goes before its 3000 ms are over.
constexpr size_t kMaxExcessSamples = 512;
// Excess, in percent of the bandwidth, at which the down-step limit reaches its highest value, 4.
constexpr int64_t kFullExcessPercent = 30;
constexpr uint32_t kHighQuantiser = 32;
constexpr uint64_t kHighRatePercent = 120;

constexpr uint32_t kReductionHoldMs = 2000;

// Temporal rates of screen content.
constexpr float kOneFps = 1.0f;
constexpr float kFiveFps = 5.0f;
constexpr float kOptionsHighRate = 7.5f;
constexpr float kOptionsLowRate = 1.5f;
constexpr float kCapRateBase = 15.0f;
constexpr float kCapRateShare = 0.75f;

bool HdKind(uint32_t kind) {
    return kind == 0 || kind == 3;
}

}  // namespace

CShareVideoController::CShareVideoController(Clock clock) : CEncodeController(std::move(clock)) {
    m_isShareController = true;
    m_maxDownStep = kShareMaxDownStep;
    m_fallbackEnabled = false;
}

// Steps past the table use its last factor, so step 9 gives 0.3 like step 5.
float CShareVideoController::FrameRateFactor(uint32_t step) {
    return kRateFactors[std::min(step, kFrameRateSteps - 1)];
}

// With both step times at 0, the first step in either direction has to wait only until the clock
// itself reads more than kRateStepHoldMs.
void CShareVideoController::ResetShareState() {
    m_rateStep = 0;
    m_lastRateRise = m_lastRateFall = 0;
    m_excess.clear();
    m_wantOneFps = m_wantFiveFps = m_wantFullRate = false;
    m_reductionMode = 0;
    m_reductionTime = 0;
    m_reductionActive = false;
}

bool CShareVideoController::Init(uint32_t mode) {
    const bool ok = CEncodeController::Init(mode);
    // Set again after the base's Init, so that the constructor's choices hold whatever that call
    // leaves in these fields. The share state is cleared last.
    m_isShareController = true;
    m_maxDownStep = kShareMaxDownStep;
    m_fallbackEnabled = false;
    SetUsagePercent90();
    ClearInitialReduction();
    ClearQpOffset();
    ResetShareState();
    return ok;
}

bool CShareVideoController::SetLevelTable(const EncodeLevelEntry* entries, uint32_t count,
                                          const EncodeControlConfig* config) {
    const bool changed = CEncodeController::SetLevelTable(entries, count, config);
    // The reduction depends on the stream kind, modeFlag and the bitrate of the table's last
    // level, so it is judged again once the base has taken the table.
    UpdateLayerReduction();
    return changed;
}

void CShareVideoController::SetHdBitrateCap(uint32_t bitrate) {
    CEncodeController::SetHdBitrateCap(bitrate);
    UpdateLayerReduction();
}

// Holds the level decision: the two step times, the tool step, the changed flag, the target and
// the current level. Other base state, such as m_probeState, is outside it and outlives a Restore.
CShareVideoController::SavedState CShareVideoController::Save() const {
    return {m_lastDown, m_lastUp, m_toolStep, m_changed, m_target, m_current};
}

void CShareVideoController::Restore(const SavedState& s) {
    m_lastDown = s.lastDown;
    m_lastUp = s.lastUp;
    m_toolStep = s.toolStep;
    m_changed = s.changed;
    m_target = s.target;
    m_current = s.current;
}

bool CShareVideoController::SetCaptureSize(uint32_t width, uint32_t height, float frameRate) {
    width = (width + 1) & ~1u;
    height = (height + 1) & ~1u;
    // The comparison uses the even sizes: 1079 lines count as 1080. A refused size is still stored
    // with its rate, while the level stays as it was, and m_captureRate goes on to limit the rates
    // in GetTemporalLayout.
    if (width != m_config.expectedWidth || height != m_config.expectedHeight) {
        m_captureWidth = width;
        m_captureHeight = height;
        m_captureRate = frameRate;
        return false;
    }
    // The level from before the call is kept because ResolveStep needs both it and the level that
    // SetCaptureSizeAs leaves. The step it settles on becomes target and current together, and
    // m_changed is raised only for a real difference.
    const int32_t old = m_current;
    if (!SetCaptureSizeAs(width, height, frameRate, kAppliedKindShare)) return false;
    m_target = ResolveStep(old, m_current, ComputeCap(m_effectiveCap), Now());
    if (m_target != m_current) {
        m_current = m_target;
        m_changed = true;
    }
    return true;
}

void CShareVideoController::OnBandwidth(uint32_t bandwidth, uint16_t value, uint32_t direction) {
    const SavedState saved = Save();
    CEncodeController::OnBandwidth(bandwidth, value, direction);
    // A rise is undone as a whole, m_changed included, so a level that was taken back announces no
    // new parameters. Level falls pass untouched.
    if (m_current > saved.current &&
        (UsagePercent(kUsageWindowMs, Now()) != 100 || EstimatePercent() != 100 || m_rateStep > 0))
        Restore(saved);
    // Runs after a possible Restore, which would otherwise wipe out an m_changed set by the
    // reduction.
    UpdateLayerReduction();
}

void CShareVideoController::OnShareSendStats(uint32_t bytes, uint32_t confirmed, uint32_t lost,
                                             uint32_t interval, uint32_t direction, uint8_t* lowRate) {
    // A report without bytes changes nothing and leaves *lowRate unwritten.
    if (bytes == 0) return;
    // Comes before OnSendStats so that m_maxDownStep is up to date for any decision made there,
    // and before Save because its results are not meant to be rolled back.
    RateCheck(bytes, interval, direction, lowRate);
    const SavedState saved = Save();
    OnSendStats(bytes, confirmed, lost, interval, direction);
    // Above the lowest level the level itself moves; the frame rate only returns to full.
    if (saved.current != 0 && m_rateStep == 0) return;
    const uint32_t u = UsagePercent(kUsageWindowMs, Now());
    // With usage and estimate both at 100 the full frame rate returns in one go, as it does above
    // level 3. When only the usage is 100, StepFrameRate below gives back one step at a time.
    if ((u == 100 && EstimatePercent() == 100 && m_rateStep > 0) || m_current > kRateStepMaxLevel) {
        if (m_rateStep != 0) {
            m_rateStep = 0;
            m_changed = true;
        }
        return;
    }
    StepFrameRate(u);
    // While the frame rate is reduced it goes back up before the level does.
    if (m_rateStep > 0 && m_probeState == kProbeUp) Restore(saved);
}

// Compares one report with the bandwidth in two ways: at once, for m_shareRateFlag, and summed
// over the excess window, for m_maxDownStep and *lowRate.
void CShareVideoController::RateCheck(uint32_t bytes, uint32_t interval, uint32_t direction,
                                      uint8_t* lowRate) {
    uint8_t low = 0;
    // Only directions 0 and 1 have a bandwidth to compare with, and direction ^ 1 below stays a
    // valid index for just these two. Others get the default limit and a low-rate answer of 0.
    if (direction > 1) {
        m_maxDownStep = kShareMaxDownStep;
        if (lowRate != nullptr) *lowRate = low;
        return;
    }
    const uint32_t now = Now();
    const uint64_t rate = interval != 0 ? uint64_t{bytes} * 8 / interval : 0;  // kbit/s
    const uint32_t bandwidth = m_bandwidth[direction ^ 1];

    // A coarse picture sent well above the bandwidth: the owner should lower the rate.
    bool highQuantiser = false;
    // Without a valid level there is no top layer to look up, and the quantiser then counts as not
    // high. The newest average sits just before the write position; adding kSize first lets
    // position 0 wrap to the last slot.
    if (ValidLevel(m_current)) {
        const QuantiserStats& q = m_quantiser[Layers(Entry(m_current)) - 1];
        if (q.count > 0)
            highQuantiser =
                q.averages[(q.write + QuantiserStats::kSize - 1) % QuantiserStats::kSize] >= kHighQuantiser;
    }
    // The rate is in kbit/s and the bandwidth in bit/s, so 100000 combines the factor 1000 with
    // the percent. At 1000000 bit/s a rate of 1200 kbit/s still passes and 1201 clears the flag,
    // if the quantiser is high too.
    m_shareRateFlag = !(highQuantiser && rate * 100000 > kHighRatePercent * bandwidth);

    // Samples are appended in time order, so when the cap is reached the front one is the oldest.
    // The present report is added before summing, which means the sum has at least one sample.
    std::erase_if(m_excess, [&](const Excess& e) { return Since(now, e.time) > kExcessWindowMs; });
    if (m_excess.size() == kMaxExcessSamples) m_excess.pop_front();
    m_excess.push_back({now, static_cast<int64_t>(rate) - static_cast<int64_t>(bandwidth / 1000)});
    int64_t sum = 0;
    for (const Excess& e : m_excess)
        sum += e.kbps;
    // Sending below the bandwidth over the window gives no ground for a deep cut, so a down
    // decision may go one level.
    if (sum < 0) {
        low = 1;
        m_maxDownStep = 1;
    } else {
        // The sum, not its average, is set against the bandwidth. At 1000000 bit/s two samples of
        // 100 kbit/s excess make 200, that is 20 percent, and 20 * 3 / 30 + 1 gives a limit of 3.
        // Below 1000 bit/s the divisor would be 0, so the full percentage stands in.
        const int64_t percent = bandwidth < 1000 ? kFullExcessPercent : sum * 100 / (bandwidth / 1000);
        m_maxDownStep =
            static_cast<int32_t>(std::min(percent, kFullExcessPercent) * 3 / kFullExcessPercent + 1);
    }
    if (lowRate != nullptr) *lowRate = low;
}

// Moves at most one step per call. Rises and falls of the step have separate hold times, so a rise
// can be followed by a fall without waiting, but not by another rise within 2000 ms.
void CShareVideoController::StepFrameRate(uint32_t usage) {
    const uint32_t now = Now();
    uint32_t step = m_rateStep;
    if (usage < kRaiseStepBelowUsage) {
        if (step + 1 < kFrameRateSteps && Since(now, m_lastRateRise) > kRateStepHoldMs) {
            ++step;
            m_lastRateRise = now;
        }
    } else if (usage == 100) {
        if (step > 0 && Since(now, m_lastRateFall) > kRateStepHoldMs) {
            --step;
            m_lastRateFall = now;
        }
    }
    if (step != m_rateStep) {
        m_rateStep = step;
        m_changed = true;
    }
}

void CShareVideoController::UpdateLayerReduction() {
    const uint32_t oldMode = m_reductionMode;
    const bool oldActive = m_reductionActive;
    // Streams outside these conditions lose the reduction at once, without waiting for the hold
    // time.
    if (!HdKind(m_config.streamKind) || m_config.modeFlag == 0) {
        m_reductionMode = 0;
        m_reductionActive = false;
        if (oldMode != 0 || oldActive) m_changed = true;
        return;
    }
    const uint32_t now = Now();
    // m_reductionTime is stamped only when mode or activity changes, so evaluations that change
    // nothing do not prolong the hold.
    if (Since(now, m_reductionTime) < kReductionHoldMs) return;

    uint64_t b = m_bandwidth[0];
    // Bandwidth beyond the top layer's bitrate at the table's last level is of no use to the
    // stream: 4000000 against a bitrate of 2500000 counts as 2500000.
    if (m_count > 0) {
        const EncodeLevelEntry& last = Entry(static_cast<int32_t>(m_count) - 1);
        b = std::min<uint64_t>(b, last.bitrate[0][Layers(last) - 1]);
    }
    const uint64_t h = m_hdBitrateCap;
    // The gap between the two limits is hysteresis. With b at 1000000, mode 2 turns to 3 when the
    // cap is under 360000, and mode 3 is left only when the cap is over 440000.
    const uint64_t low = b * 4 / 10 * 9 / 10;    // 0.36 b
    const uint64_t high = b * 4 / 10 * 11 / 10;  // 0.44 b
    const uint64_t near = b * 9 / 10;
    const uint64_t above = b * 11 / 10;
    uint32_t mode = m_reductionMode;
    if (mode == 1)
        mode = h < low ? 3 : h < near ? 2 : 1;
    else if (mode == 2)
        mode = h < low ? 3 : h > above ? 1 : 2;
    else if (h > above)
        mode = 1;
    else if (h > high)
        mode = 2;
    if (mode < 3) mode = 2;

    m_reductionMode = mode;
    m_reductionActive = mode > 1;
    if (m_reductionMode != oldMode || m_reductionActive != oldActive) {
        m_changed = true;
        m_reductionTime = now;
    }
}

// Fills the rates in ascending order, each one including the layers below it, with the last as the
// layer's frame rate. The reduced frame-rate step takes effect here, and the capture rate limits
// the result.
bool CShareVideoController::GetTemporalLayout(const EncodeLevelEntry& entry,
                                              const krvEncodeLayerParam* layers, int layer, float* frameRate,
                                              uint8_t* temporalCount, float* temporalRates) {
    const float f = std::min(entry.frameRate[layer] * FrameRateFactor(m_rateStep), m_captureRate);
    float rates[ns_util::kKrvMaxTemporalLayers] = {};
    int n = 0;
    // The full-rate option alone does not lead here. With just the 5 fps option and f at 30, the
    // result is a single layer and a frame rate of 5.
    if (m_config.modeFlag != 0 && (m_wantOneFps || m_wantFiveFps)) {
        if (f > kOptionsHighRate) {
            if (m_wantOneFps) rates[n++] = kOneFps;
            if (m_wantFiveFps) rates[n++] = std::min(kFiveFps, f);
            if (m_wantFullRate) rates[n++] = f;
        } else if (f > kOptionsLowRate) {
            // At 7.5 fps or less a 5 fps layer would lie too close to the full rate, so both
            // wishes share one layer at f.
            if (m_wantOneFps) rates[n++] = kOneFps;
            if (m_wantFiveFps || m_wantFullRate) rates[n++] = f;
        } else {
            rates[n++] = f;
        }
        // Under a low HD cap the first layer may run slower still, with the square of the
        // cap's share of the bandwidth.
        const uint32_t bandwidth = m_bandwidth[0];
        // An existing 1 fps layer is already as slow as the floor used below, and n <= 2 leaves
        // the inserted layer as the third at most.
        const bool oneFps = m_wantOneFps && f > kOptionsLowRate;
        if (n <= 2 && !oneFps && HdKind(m_config.streamKind) && m_hdBitrateCap != kNoBitrateLimit &&
            bandwidth != 0) {
            // For a first layer of 5 fps and a bandwidth of 1000000, t is about 0.577, so a cap of
            // 400000 qualifies. Its share of 0.4 gives 0.16 * 15 = 2.4 fps; as 0.75 * 5 = 3.75 is
            // more, the rates become 2.4 and 5.
            const float t = std::sqrt(rates[0] / kCapRateBase);
            if (m_hdBitrateCap < static_cast<uint64_t>(t * static_cast<float>(bandwidth))) {
                const float share = static_cast<float>(m_hdBitrateCap) / static_cast<float>(bandwidth);
                const float u = std::max(share * share * kCapRateBase, 1.0f);
                if (kCapRateShare * rates[0] > u) {
                    std::memmove(rates + 1, rates, sizeof(float) * static_cast<size_t>(n));
                    rates[0] = u;
                    ++n;
                }
            }
        }
    } else {
        uint32_t count = 2;
        if (m_config.streamKind == 4) {
            count = 1;
        } else if (m_temporalOn) {
            // One layer plus one for each halving of m_temporalCount down to 1: a count of 4 gives
            // 3 layers, 2 gives 2.
            count = 1;
            for (uint32_t c = m_temporalCount; c > 1; c >>= 1)
                ++count;
        } else if (m_reductionMode > 0) {
            count = m_reductionMode;
        }
        // Here the first layer is fixed at 1 fps instead of f / 4: at 15 fps the rates are 1, 7.5
        // and 15. With f above 4 the middle rate stays above 2, so the order holds. This comes
        // before the size limit and is not bound by it.
        if (m_reductionActive && m_reductionMode == 3 && f > 4) {
            rates[n++] = kOneFps;
            rates[n++] = f / 2;
            rates[n++] = f;
        } else {
            if (!(entry.width[layer] <= 1280 && entry.height[layer] <= 720))
                count = std::min<uint32_t>(count, 2);
            // The limits of 2 and 4 keep every layer at 1 fps or more when f is halved: f = 4
            // gives 1, 2 and 4, while f = 3 with three layers asked for gives 1.5 and 3.
            if (count <= 1 || f < 2) {
                rates[n++] = f;
            } else if (count == 2 || f < 4) {
                rates[n++] = f / 2;
                rates[n++] = f;
            } else {
                rates[n++] = f / 4;
                rates[n++] = f / 2;
                rates[n++] = f;
            }
        }
    }
    *frameRate = std::min(rates[n - 1], f);
    *temporalCount = static_cast<uint8_t>(n);
    // Copies the whole array, zeros after the last used rate included, so the caller needs room
    // for kKrvMaxTemporalLayers floats.
    std::memcpy(temporalRates, rates, sizeof rates);
    // True tells the caller that the number of temporal layers differs from the one in the given
    // parameters; a change of rates alone gives false.
    return n != layers[layer].nTemporalLayerNum;
}

void CShareVideoController::BuildEncodeParams(const EncodeLevelEntry& entry, krvEncodeParam* out) {
    BuildOutput(entry, out, OutputRules{true, kAppliedKindShare});
}

// Options that the bytes do not reach are switched off, so null or a length of 0 clears all three.
bool CShareVideoController::SetShareOptions(uint32_t length, const uint8_t* bytes) {
    bool options[3] = {};
    if (bytes != nullptr) {
        if (length > 3) {
            options[0] = bytes[0] != 0;
            options[1] = bytes[1] != 0;
            options[2] = std::any_of(bytes + 2, bytes + length, [](uint8_t b) { return b != 0; });
        } else {
            for (uint32_t k = 0; k < length; ++k)
                options[k] = bytes[k] != 0;
        }
    }
    SetOption(m_wantOneFps, options[0]);
    SetOption(m_wantFiveFps, options[1]);
    SetOption(m_wantFullRate, options[2]);
    const int set = int{options[0]} + int{options[1]} + int{options[2]};
    m_shareOptionsFlag = set >= 2 && m_config.modeFlag != 0;
    return m_shareOptionsFlag;
}

void CShareVideoController::GetStatus(EncodeControlStatus* out) const {
    CEncodeController::GetStatus(out);
    if (out == nullptr) return;
    // The bits are added to what the base has just written, so its call has to come first.
    out->word[1] |= uint32_t{m_reductionActive} << 24 | uint32_t{m_config.modeFlag != 0} << 25 |
                    uint32_t{m_config.hdFlag != 0} << 26;
}

}  // namespace Corvane
