// The level table, the caps and the stepping between levels, driven by the capture size,
// the network and the delivery the owner measures; the temporal-layer decision's inputs.
#include "source/encode_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "source/os_helpers.h"

namespace Corvane {

namespace {

// Probing: how long a level must have held before the next step up, and how soon after a
// step down the next may follow.
constexpr uint32_t kUpWindowMs = 2000;
// Used in place of kUpWindowMs when the next level up has another picture size, so a climb that
// changes the resolution needs a longer spell of good delivery.
constexpr uint32_t kUpWindowNewSizeMs = 5000;
constexpr uint32_t kDownHoldMs = 500;
// The test is strictly above 98 and percentages are truncated to whole numbers, so an up step
// needs a delivery of 99 or 100.
constexpr uint32_t kUpUsage = 98;
constexpr uint32_t kDownUsage = 75;
// Divided by the 80 in ApplyDecision this asks for 65/80 of the current total, so a forced step
// from 1000000 bit/s looks for a level of at most 812500.
constexpr uint32_t kForcedDownUsage = 65;
constexpr int32_t kMaxBelowBandwidthCap = 12;
// Moves of at most this many levels keep the resolution for a while after it changed.
constexpr int32_t kNearLevels = 4;
constexpr uint32_t kResolutionHoldMs = 2000;
// A bandwidth rise jumps up only with this much more room and this long after a down decision.
constexpr uint32_t kBandwidthJumpBits = 80000;
constexpr uint32_t kBandwidthJumpHoldMs = 3000;
constexpr uint32_t kUnlimitedBandwidth = 0xFFFFFFFFu;
// Frames per second. SetCaptureSizeAs compares the old and the new layer rate against it, and a
// crossing in either direction calls for a new record.
constexpr float kRateSplit = 18.0f;

// Decay weights of the delivery samples, newest first.
struct DecayWeights {
    // Gives 1, 0.8, 0.64 and so on for the ring's 20 places, so the oldest sample of a full ring
    // still counts about 1.4 %.
    constexpr DecayWeights() {
        double w = 1.0;
        for (double& v : value) {
            v = w;
            w *= 0.8;
        }
    }
    double value[DeliveryRing::kSize] = {};
};
constexpr DecayWeights kDecay;

}  // namespace

// Once the ring is full, the write position is also that of the oldest sample, so each new one
// replaces it and count stays at kSize.
void DeliveryRing::Add(const Sample& s) {
    samples[write] = s;
    write = (write + 1) % kSize;
    if (count < kSize) ++count;
}

CEncodeController::CEncodeController(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(GetTickCountMs)) {}

CEncodeController::~CEncodeController() {
    if (m_outputAllocated) m_output.Free();
}

bool CEncodeController::Init(uint32_t mode) {
    m_table.clear();
    m_unscaled.clear();
    m_count = 0;
    m_config = EncodeControlConfig{};
    m_mode = mode;
    m_shareOptionsFlag = false;

    // -1 cast to unsigned is the largest index, so an unset cap loses every MinLevel against a set
    // one, and ValidLevel rejects it.
    m_current = m_target = m_sizeCap = m_requestedCap = m_ladderCap = m_effectiveCap = -1;
    m_lastIssued = m_forcedLevel = -1;
    m_forced = false;
    m_bandwidthIndex[0] = m_bandwidthIndex[1] = m_cpuIndex = m_hdIndex = m_estimateIndex = m_capResult = -1;

    m_captureWidth = m_captureHeight = 0;
    m_captureRate = 0;
    m_sizeChanged = m_noLevelFits = false;
    for (int d = 0; d < 2; ++d) {
        m_bandwidth[d] = kNoBitrateLimit;
        m_companion[d] = 0;
        m_loss[d] = 0;
    }
    for (DeliveryRing& ring : m_rings)
        ring.Clear();
    m_lastUp = m_lastDown = m_lastDownDecision = m_lastSizeChange = 0;
    m_changed = m_paramsIssued = false;
    m_probeState = kProbeHold;
    m_lastAdjustTouch = 0;

    m_usagePercent = 95;
    m_maxDownStep = 4;
    m_cpuBitrateCap = -1;
    m_hdBitrateCap = kNoBitrateLimit;
    m_initialReduction = true;
    m_fallbackEnabled = true;
    std::fill(std::begin(m_specialMode), std::end(m_specialMode), false);
    m_modeOption = 1;
    m_layerCountMode = false;
    m_layerCountOption = 3;
    m_adaptiveComplexity = m_lowBitrateMode = m_randomAccess = m_reportFlag = false;
    m_highProfileOption = m_restoreEnabled = m_shareRateFlag = false;
    m_fallback = EncodeLevelEntry{};
    std::fill(std::begin(m_reduction), std::end(m_reduction), 0);

    m_cpu = CpuStatusSample{};
    m_classApplied = false;
    m_cpuMonitor.Reset();
    m_ownShareMonitor.Reset();
    m_encodeTimeMonitor.Reset();

    m_sizeGroups.clear();
    m_stepCount = 0;
    m_ladderPos = m_ladderLast = m_ladderMax = 0;
    m_ladderFirst = -1;
    m_floorWidth = m_floorHeight = 0;
    m_floorFresh = false;
    m_minSizeClass = -1;
    m_rememberWidth = m_rememberHeight = m_rememberTime = 0;
    m_largestArea = 0;
    m_largestFlag = false;

    m_threads = 0;
    m_toolMask = 0;
    m_toolIndex = 2;
    m_qosOff = mode == 1;
    m_qosPending = m_qosSaved = false;
    m_toolStep = false;
    InitComplexityLevels(mode);

    m_windowOpen = false;
    m_windowStart = m_windowFrames = m_windowSum = m_windowSlow33 = m_windowSlow18 = 0;
    m_overRun = m_underRun = 0;
    m_verdict = 2;
    m_lastComplexityChange = 0;
    ClearQuantiserStats();
    m_qpOffset = 0;

    m_estimate = EstimateState{};
    m_bucket.Reset();
    m_bucket.level = 0;
    m_bucket.SetBitrate(0);
    m_secondBytes = m_secondInCapacity = m_secondStart = 0;
    m_estimatePercent = -1;

    m_optionFlags = 0;
    m_applied = AppliedParams{};

    m_temporalOn = false;
    m_protectionMode = 1;
    std::fill(std::begin(m_protection), std::end(m_protection), uint8_t{0xFF});
    m_fecRefresh = false;
    m_temporalCount = 1;
    m_fec.Reset();
    m_fec.SetProtectionBytes(m_protection);
    ResetThresholds(0, m_config);

    // Init can run again without Uninit. The record is then reset and kept; allocating over it
    // would lose the earlier layer array.
    if (m_outputAllocated) {
        m_output.Reset();
    } else {
        if (m_output.Init() != 0) return false;
        m_outputAllocated = true;
    }
    return true;
}

void CEncodeController::Uninit() {
    m_table.clear();
    m_table.shrink_to_fit();
    m_unscaled.clear();
    m_unscaled.shrink_to_fit();
    m_count = 0;
    if (m_outputAllocated) m_output.Free();
    // The destructor tests this flag, so clearing it keeps the record from being freed twice, and
    // a later Init allocates afresh.
    m_outputAllocated = false;
}

bool CEncodeController::SetLevelTable(const EncodeLevelEntry* entries, uint32_t count,
                                      const EncodeControlConfig* config) {
    if (config == nullptr) return false;
    // Must run while m_config still holds the old flag, since the assignment further down
    // overwrites the value compared here.
    if (config->hdFlag != m_config.hdFlag) ResetThresholds(0, *config);
    if (entries == nullptr || count == 0) return false;
    // An entry of 0 or more than five layers has no top layer within its words.
    for (uint32_t i = 0; i < count; ++i)
        if (Layers(entries[i]) < 1 || Layers(entries[i]) > kLayers) return false;
    if (count == m_count && std::memcmp(entries, m_unscaled.data(), count * sizeof(EncodeLevelEntry)) == 0 &&
        std::memcmp(config, &m_config, sizeof m_config) == 0)
        return false;

    // Two copies are kept: the unscaled one stays as given and is the base of each rescaling,
    // while level selection reads the working one.
    m_unscaled.assign(entries, entries + count);
    m_table = m_unscaled;
    m_count = count;
    m_config = *config;
    // Rounds odd sizes up to even ones: 359 becomes 360, and 360 stays.
    m_config.expectedWidth = (m_config.expectedWidth + 1) & ~1u;
    m_config.expectedHeight = (m_config.expectedHeight + 1) & ~1u;
    m_temporalOn = m_config.streamKind == 2;
    if (m_config.twoDirections == 0) m_bandwidth[1] = kUnlimitedBandwidth;
    if (m_config.modeFlag == 0) m_shareOptionsFlag = false;

    // With m_effectiveCap unset, HasCapAndTable is false, so network and processor calls store
    // their values but choose no level until SetMaxLevel supplies a cap.
    m_current = m_target = m_sizeCap = m_requestedCap = m_ladderCap = m_effectiveCap = m_lastIssued = -1;
    m_fallback = EncodeLevelEntry{};
    m_noLevelFits = false;
    m_forcedLevel = -1;
    m_forced = false;
    m_paramsIssued = false;
    ClearQuantiserStats();
    std::fill(std::begin(m_protection), std::end(m_protection), uint8_t{0xFF});
    RebuildLadder();
    return true;
}

// A reduction of 4 turns 1000000 into 600000, and one of -2 turns it into 1200000. The limit
// tested is the largest float below 2^32; from there on the result saturates, because converting a
// float beyond the range of uint32_t is undefined.
uint32_t CEncodeController::ScaledBitrate(uint32_t bitrate, int32_t reduction) {
    const float scaled = static_cast<float>(bitrate) * static_cast<float>(10 - reduction) / 10.0f;
    return scaled >= 4294967040.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(scaled);
}

void CEncodeController::RescaleTable() {
    // Starts from the unscaled bitrates each time, so successive reductions replace one another
    // and do not multiply up. m_table and m_unscaled must therefore keep the same length and
    // order.
    for (uint32_t i = 0; i < m_count; ++i)
        for (uint32_t k = 0; k < Layers(m_unscaled[i]); ++k)
            m_table[i].bitrate[0][k] = ScaledBitrate(m_unscaled[i].bitrate[0][k], m_reduction[k]);
}

bool CEncodeController::SetMaxLevel(int32_t index) {
    // A negative index becomes a huge unsigned number and is refused by the same test.
    if (static_cast<uint32_t>(index) >= m_count) return false;
    if (m_requestedCap >= 0 && m_requestedCap == index) return true;

    // Makes the SetCaptureSize call below redo the level fit although the width and height it
    // passes are the stored ones; without it the size would count as unchanged.
    m_sizeChanged = true;
    m_requestedCap = index;
    // The table starts at 60 % of its bitrates in every layer. The levels picked below are judged
    // by these scaled totals, so the rescaling has to come first.
    if (m_initialReduction) {
        std::fill(std::begin(m_reduction), std::end(m_reduction), 4);
        RescaleTable();
    }
    RebuildLadder();
    if (m_captureWidth != 0 && m_captureHeight != 0)
        SetCaptureSize(m_captureWidth, m_captureHeight, m_captureRate);

    const uint32_t now = Now();
    // Reached when no capture size is known yet, or when not even level 0 fits it. The level then
    // comes from the requested cap and the ladder alone, with the bandwidth cap applied by
    // ResolveStep.
    if (m_sizeCap < 0) {
        // Saved because the next lines overwrite m_current, while ResolveStep needs the earlier
        // level to tell a rise from a drop and to notice a change of size.
        const int32_t old = m_current;
        m_ladderCap = LadderCapFor(m_requestedCap);
        m_effectiveCap = m_current = m_target = MinLevel(m_requestedCap, m_ladderCap);
        m_target = ResolveStep(old, m_target, ComputeCap(m_effectiveCap), now);
        m_current = m_target;
        m_changed = true;
        return true;
    }

    const int32_t c = MinLevel(m_sizeCap, m_requestedCap);
    NoteSize(c);
    m_ladderCap = LadderCapFor(c);
    m_effectiveCap = MinLevel(m_ladderCap, c);
    // With nearly everything delivered the level goes straight to the highest reachable one,
    // without climbing through probes. An empty ring and an absent estimate both read as 100, so a
    // fresh stream takes this path too.
    if (UsagePercent(ProbeWindow(false), now) >= 99 && EstimatePercent() >= 99) {
        const int32_t reachable = MinLevel(ComputeCap(m_effectiveCap), m_effectiveCap);
        if (m_current < reachable) m_target = reachable;
    }
    m_target = ResolveStep(m_current, m_target, ComputeCap(m_effectiveCap), now);
    if (m_target != m_current) {
        m_current = m_target;
        m_changed = true;
    }
    return true;
}

bool CEncodeController::SetCaptureSize(uint32_t width, uint32_t height, float frameRate) {
    return SetCaptureSizeAs(width, height, frameRate, 0);
}

bool CEncodeController::SetCaptureSizeAs(uint32_t width, uint32_t height, float frameRate,
                                         uint8_t appliedKind) {
    // Nothing can be fitted yet, so the size is only stored; SetMaxLevel replays it once a cap is
    // there.
    if (m_requestedCap < 0 || m_count == 0) {
        m_captureWidth = width;
        m_captureHeight = height;
        m_captureRate = frameRate;
        return false;
    }
    m_captureRate = frameRate;
    if (width != m_captureWidth || height != m_captureHeight || m_sizeChanged) {
        m_captureWidth = width;
        m_captureHeight = height;
        m_sizeChanged = false;
        // Only leading entries count: the table is ordered by bitrate, not by size.
        int32_t fitting = 0;
        while (static_cast<uint32_t>(fitting) < m_count && TopWidth(Entry(fitting)) <= width &&
               TopHeight(Entry(fitting)) <= height)
            ++fitting;
        // Three leading levels that fit give cap 2. None gives -1, which loses the minimum below,
        // so the requested cap still leads to a valid index while the return value reports the
        // misfit.
        m_sizeCap = fitting - 1;
        const int32_t c = MinLevel(m_sizeCap, m_requestedCap);
        NoteSize(c);
        m_ladderCap = LadderCapFor(c);
        m_effectiveCap = MinLevel(m_ladderCap, c);
        const int32_t old = m_current;
        // A smaller capture lowers the level at once. If no level was chosen yet, both values stay
        // -1, and ResolveStep then starts the stream at the lower of the computed and the
        // effective cap.
        if (m_effectiveCap < m_current) m_current = m_target = m_effectiveCap;
        m_target = m_current = ResolveStep(old, m_target, ComputeCap(m_effectiveCap), Now());
        m_changed = true;
        if (fitting == 0) {
            m_noLevelFits = true;
            return false;
        }
    }

    // The size stands; the frame rate may still move layers across the temporal rules.
    const EncodeLevelEntry* level = ValidLevel(m_current) ? &Entry(m_current) : nullptr;
    // Bounded by both the record and the level, because the loops below index the arrays of each,
    // and the record may have been built for a level with another layer count.
    const uint32_t outputLayers =
        level != nullptr && m_output.pSpatialLayer != nullptr
            ? std::min<uint32_t>(static_cast<uint32_t>(std::max(m_output.nSpatialLayerNum, 0)),
                                 Layers(*level))
            : 0;
    for (uint32_t i = 0; i < outputLayers && !m_changed; ++i) {
        const float rate = std::min(level->frameRate[i], m_captureRate);
        if (m_temporalOn) {
            // The model is asked again only when layer 0's real rate moved. That rate is the
            // smaller of the level's and the capture's, so a capture going from 60 to 30 leaves a
            // 15 fps layer alone.
            if (i == 0 && std::fabs(rate - m_fec.GetFrameRate()) >= 1e-6) {
                m_fec.SetFrameRate(rate);
                uint32_t count = 0;
                ApplyTemporalDecision(&count);
            }
        } else if ((rate < kRateSplit) != (m_output.pSpatialLayer[i].nFrameRate < kRateSplit)) {
            // A layer going from 20 to 15 fps crosses kRateSplit and needs a new record; one going
            // from 30 to 20 does not, and is updated in place below.
            m_current = m_target;
            m_changed = true;
        }
    }
    // Patches the existing record without raising the changed flag. An override of
    // GetTemporalLayout may report a new temporal count, and then the owner has to fetch a new
    // record.
    if (!m_changed && m_output.pSpatialLayer != nullptr) {
        m_output.nInputFrameRate = m_output.nActualFrameRate = m_captureRate;
        for (uint32_t i = 0; i < outputLayers; ++i) {
            krvEncodeLayerParam& layer = m_output.pSpatialLayer[i];
            float rate = 0;
            uint8_t temporalCount = 0;
            float rates[ns_util::kKrvMaxTemporalLayers] = {};
            const bool changed = GetTemporalLayout(*level, m_output.pSpatialLayer, static_cast<int>(i), &rate,
                                                   &temporalCount, rates);
            layer.nFrameRate = rate;
            layer.nTemporalLayerNum = temporalCount;
            std::memcpy(layer.pTemporalFrameRate, rates, sizeof rates);
            if (changed) {
                m_changed = true;
                break;
            }
        }
    }
    if (m_paramsIssued) WriteApplied(appliedKind, Entry(static_cast<int32_t>(m_count) - 1));
    return true;
}

bool CEncodeController::GetTemporalLayout(const EncodeLevelEntry& entry, const krvEncodeLayerParam* layers,
                                          int layer, float* frameRate, uint8_t* temporalCount,
                                          float* temporalRates) {
    *frameRate = std::min(entry.frameRate[layer], m_captureRate);
    *temporalCount = layers[layer].nTemporalLayerNum;
    std::fill(temporalRates, temporalRates + ns_util::kKrvMaxTemporalLayers, 0.0f);
    return false;
}

int32_t CEncodeController::ComputeLevelCap(int32_t start, const uint32_t bandwidths[2],
                                           const uint8_t losses[2]) {
    if (m_count == 0) return 0;
    const auto usable = [&](int d) {
        // Worked in 64 bits because bandwidth times 100 overflows 32. At 1000000 bit/s, 10 % loss
        // and a usage of 95 %, 900000 remains after loss and 855000 is usable.
        const uint64_t afterLoss = uint64_t{bandwidths[d]} * (100 - std::min<uint32_t>(losses[d], 100)) / 100;
        return static_cast<uint32_t>(std::min<uint64_t>(afterLoss * m_usagePercent / 100, 0xFFFFFFFFu));
    };
    m_bandwidthIndex[0] = LevelForTotalBitrate(start, usable(0));
    // -1 marks the second direction as absent, and the signed test below keeps it from pulling the
    // result under level 0.
    m_bandwidthIndex[1] = m_config.twoDirections != 0 ? LevelForTotalBitrate(start, usable(1)) : -1;
    int32_t result = m_bandwidthIndex[0];
    if (m_bandwidthIndex[1] >= 0) result = std::min(result, m_bandwidthIndex[1]);

    m_cpuIndex = -1;
    if (m_cpuBitrateCap != -1) {
        m_cpuIndex = LevelForTopBitrate(static_cast<uint32_t>(m_cpuBitrateCap), start);
        result = std::min(result, m_cpuIndex);
    }
    m_estimateIndex = EstimateModeOn() ? EstimateIndex(start) : start;
    result = MinLevel(result, m_estimateIndex);

    m_hdIndex = -1;
    // The HD cap is considered only if the level left by the earlier caps is still at least
    // 1280x720. Its search begins again at start, so the minimum below is what keeps the stricter
    // result.
    const EncodeLevelEntry& entry = Entry(result);
    if ((m_config.streamKind == 0 || m_config.streamKind == 3) && m_config.noHdCap == 0 &&
        m_config.twoDirections == 0 && m_config.hdFlag != 0 && m_config.modeFlag == 0 &&
        TopWidth(entry) >= 1280 && TopHeight(entry) >= 720 && m_hdBitrateCap != kNoBitrateLimit) {
        m_hdIndex = LevelForTopBitrate(m_hdBitrateCap, start);
        result = std::min(result, m_hdIndex);
    }
    m_capResult = result;
    return result;
}

int32_t CEncodeController::LevelForTotalBitrate(int32_t start, uint32_t bitrate) const {
    // Relies on the table being ordered cheapest first. With totals of 300000, 600000 and 900000,
    // a bitrate of 700000 gives level 1. If nothing fits, or start is negative, the answer is
    // level 0, so a caller cannot take the result as proof that the bitrate suffices.
    for (int32_t i = std::min(start, static_cast<int32_t>(m_count) - 1); i >= 0; --i)
        if (Total(i) <= bitrate) return i;
    return 0;
}

int32_t CEncodeController::LevelForTopBitrate(uint32_t bitrate, int32_t start) const {
    // Compares the top spatial layer's bitrate alone, unlike LevelForTotalBitrate, which sums the
    // layers.
    for (int32_t i = std::min(start, static_cast<int32_t>(m_count) - 1); i >= 0; --i)
        if (Entry(i).bitrate[0][Layers(Entry(i)) - 1] <= bitrate) return i;
    return 0;
}

bool CEncodeController::SameSize(int32_t a, int32_t b) const {
    return TopWidth(Entry(a)) == TopWidth(Entry(b)) && TopHeight(Entry(a)) == TopHeight(Entry(b));
}

// The common last stage of level changes: clamps the target, holds the resolution for a while, and
// stamps the times that later probes measure from. Callers store the result themselves, but
// m_changed is already set here on a move.
int32_t CEncodeController::ResolveStep(int32_t current, int32_t target, int32_t cap, uint32_t now) {
    int32_t i = MinLevel(MinLevel(target, cap), m_effectiveCap);
    const auto nearOtherSize = [&] {
        return ValidLevel(current) && ValidLevel(i) && std::abs(i - current) <= kNearLevels &&
               !SameSize(current, i);
    };
    // Shortly after a resolution change a small move keeps the resolution; a large one is
    // taken as it is.
    if (nearOtherSize() && Since(now, m_lastSizeChange) < kResolutionHoldMs) {
        // Walks back towards the current level until the size matches, and at worst ends at the
        // current level. From 8 with target 6, where 7 shares the size of 8 and 6 does not, it
        // stops at 7.
        while (i != current && !SameSize(i, current))
            i += i > current ? -1 : 1;
        // On a downward move the walk goes up again and may pass a cap. Clamping once more lets
        // the caps win over the resolution hold.
        i = MinLevel(MinLevel(i, cap), m_effectiveCap);
    }
    if (i < current) {
        m_lastDown = now;
        m_changed = true;
    } else if (i > current) {
        m_lastUp = now;
        m_changed = true;
    }
    // Asked again after the hold, since i may have moved. Moves of more than kNearLevels do not
    // start a new hold.
    if (nearOtherSize()) m_lastSizeChange = now;
    return i;
}

void CEncodeController::OnSendStats(uint32_t sent, uint32_t confirmed, uint32_t lost, uint32_t interval,
                                    uint32_t direction) {
    // Protects the division below and the index into the per-direction arrays.
    if (sent == 0 || direction > 1) return;
    const uint32_t index = direction ^ 1;
    m_rings[index].Add({sent, confirmed, interval, Now()});
    // 30 lost of 200 sent gives 15. The limit of 85 leaves at least 15 % of the bandwidth in the
    // cap calculation, however bad one report is.
    m_loss[index] = static_cast<uint8_t>(std::min<uint64_t>(uint64_t{lost} * 100 / sent, kMaxLossPercent));
    if (HasCapAndTable()) EvaluateUsage(false);
}

uint32_t CEncodeController::RingPercent(const DeliveryRing& ring, uint32_t window, uint32_t now) const {
    double sent = 0, confirmed = 0;
    for (uint32_t k = 0; k < ring.count; ++k) {
        // Steps back from the newest sample; adding kSize before subtracting keeps the unsigned
        // index from wrapping. With write at 0 the newest is at 19.
        const DeliveryRing::Sample& s =
            ring.samples[(ring.write + DeliveryRing::kSize - 1 - k) % DeliveryRing::kSize];
        // Samples are stored in time order, so the first one too old ends the scan. The unsigned
        // difference stays right across the clock's wrap.
        if (now - s.time > window) break;
        sent += kDecay.value[k] * s.sent;
        confirmed += kDecay.value[k] * s.confirmed;
    }
    // No traffic in the window counts as full delivery, so silence alone never causes a step down.
    if (std::fabs(sent) <= 1e-6) return 100;
    return static_cast<uint32_t>(100.0 * confirmed / sent);
}

uint32_t CEncodeController::UsagePercent(uint32_t window, uint32_t now) const {
    uint64_t usage = RingPercent(m_rings[0], window, now);
    // The shares multiply, so weak delivery in several rings adds up: 90, 80 and 100 give 72. The
    // divisor removes the two extra factors of 100.
    if (m_config.twoDirections != 0)
        usage = usage * RingPercent(m_rings[1], window, now) * RingPercent(m_rings[2], window, now) / 10000;
    // More can be confirmed in a window than was sent in it, which would read above 100.
    return static_cast<uint32_t>(std::min<uint64_t>(usage, 100));
}

uint32_t CEncodeController::ProbeWindow(bool belowCapOnly) const {
    // With belowCapOnly set, a level already at the effective cap gets the short window, as the
    // larger size above it is out of reach anyway.
    const bool newSizeAbove = ValidLevel(m_current) && ValidLevel(m_current + 1) &&
                              !SameSize(m_current, m_current + 1) &&
                              (!belowCapOnly || m_current < m_effectiveCap);
    return newSizeAbove ? kUpWindowNewSizeMs : kUpWindowMs;
}

void CEncodeController::TouchUnsetMoves(uint32_t now) {
    // Since treats 0 as infinitely long ago, so without this the first evaluation could step at
    // once. Setting the time to now makes the holds run from the first report.
    if (m_lastUp == 0) m_lastUp = now;
    if (m_lastDown == 0) m_lastDown = now;
}

void CEncodeController::EvaluateUsage(bool forced) {
    const uint32_t now = Now();
    TouchUnsetMoves(now);
    ProbeState state = kProbeHold;
    uint32_t e = 0;
    if (forced) {
        if (Since(now, m_lastDown) > kDownHoldMs && m_current > 0) {
            state = kProbeDown;
            e = kForcedDownUsage;
        }
        // Stamped even when the hold or level 0 prevents the step, so OnBandwidth's jump upwards
        // is put off in either case.
        m_lastDownDecision = now;
    } else {
        const uint32_t window = ProbeWindow(true);
        if (Since(now, m_lastUp) > window && UsagePercent(window, now) > kUpUsage &&
            EstimatePercent() > kUpUsage)
            state = kProbeUp;
        // An up step has priority; the down test runs only when it was not taken. Either weak
        // delivery or a weak estimate is enough here, while going up needs both to be good.
        if (state == kProbeHold && Since(now, m_lastDown) > kDownHoldMs) {
            const uint32_t u = UsagePercent(kUpWindowMs, now);
            if (u < kDownUsage || EstimatePercent() < kDownUsage) {
                state = kProbeDown;
                e = u;
                m_lastDownDecision = now;
            }
        }
    }
    m_probeState = state;
    ApplyDecision(state, e, now);
}

void CEncodeController::ApplyDecision(ProbeState state, uint32_t e, uint32_t now) {
    if (!ValidLevel(m_current)) return;
    const int32_t a = m_current;
    int32_t target = a;
    int32_t c = 0;
    if (state == kProbeDown) {
        // The level whose total fits the delivered share, seen as 80 % of what it can take.
        const uint64_t share = uint64_t{std::min(e, EstimatePercent())} * Total(a) / 80;
        const int32_t fits =
            LevelForTotalBitrate(m_effectiveCap, static_cast<uint32_t>(std::min<uint64_t>(share, ~0u)));
        // The drop is limited to m_maxDownStep: from level 10 with a fit at 3 the difference of 7
        // is cut to 4, giving 6. A fit above the current level counts as no drop.
        const int32_t t = a - std::min(std::max(a - fits, 0), m_maxDownStep);
        c = ComputeCap(m_effectiveCap);
        // Keeps the target within 12 levels of the bandwidth cap: with the cap at 20 it does not
        // go below 8.
        target = std::max(t, c > kMaxBelowBandwidthCap ? c - kMaxBelowBandwidthCap : 0);
    } else if (state == kProbeUp) {
        c = ComputeCap(m_effectiveCap);
        const int32_t m = MinLevel(m_effectiveCap, c);
        // Far below the limit it leaps to four levels short of it, then goes one level at a time.
        // With limit 15, level 5 goes to 11 and level 12 to 13; at or above the limit it stays.
        target = a + (a >= m ? 0 : a < m - kNearLevels ? m - a - kNearLevels : 1);
    }
    // In the hold state c is still 0 and would clamp the stream to level 0, so the cap must be
    // computed afresh there.
    SettleTarget(target, c, state != kProbeUp, now);
}

void CEncodeController::SettleTarget(int32_t target, int32_t cap, bool recomputeCap, uint32_t now) {
    // The reductions may rescale the table and re-map the levels; the cap follows them.
    int32_t current = m_current;
    const bool reduced = UpdateReductions(current, target);
    if (reduced || recomputeCap) cap = ComputeCap(m_effectiveCap);
    target = ResolveStep(current, target, cap, now);
    m_target = target;
    // New reductions change the bitrates behind an index, so the encoder needs a new record even
    // when the level number is the same.
    if (reduced || target != m_current) {
        m_current = target;
        m_changed = true;
    }
}

void CEncodeController::ForceStepDown(uint32_t /*unused*/) {
    // A stream already at one temporal layer has no cheaper frames to fall back on.
    const bool oneTemporalLayer =
        m_output.pSpatialLayer != nullptr && m_output.pSpatialLayer[0].nTemporalLayerNum == 1;
    if (HasCapAndTable() && !oneTemporalLayer) EvaluateUsage(true);
}

void CEncodeController::OnBandwidth(uint32_t bandwidth, uint16_t value, uint32_t direction) {
    if (direction > 1) return;
    m_bandwidth[direction ^ 1] = bandwidth;
    m_companion[direction ^ 1] = value;
    if (!HasCapAndTable() || !ValidLevel(m_current)) return;
    const uint32_t now = Now();
    TouchUnsetMoves(now);
    const int32_t current = m_current;
    // Computed after the new bandwidth is stored, because ComputeCap reads the member.
    const int32_t d = ComputeCap(m_effectiveCap);
    int32_t target = current;
    if (d < current) {
        // A falling cap is followed at once, without waiting for a probe. A rise of four levels or
        // fewer is left to the probing in EvaluateUsage.
        target = d;
    } else if (d - current > kNearLevels) {
        // A large rise in bandwidth moves close to the new cap at once, if that is worth it.
        const int32_t candidate = current + (d - current - kNearLevels);
        // With level 10 and a new cap of 20 the candidate is 16, and its total must exceed level
        // 10's by more than 80000 bit/s. The sum is 64-bit so that a large total cannot wrap.
        if (Total(candidate) > uint64_t{Total(current)} + kBandwidthJumpBits &&
            Since(now, m_lastDownDecision) > kBandwidthJumpHoldMs)
            target = candidate;
    }
    SettleTarget(target, d, false, now);
}

void CEncodeController::SetCpuBitrateCap(int32_t bitrate) {
    // Stored before the table test, so a cap given early already counts when SetMaxLevel picks the
    // first level.
    m_cpuBitrateCap = bitrate;
    if (!HasCapAndTable()) return;
    const uint32_t now = Now();
    TouchUnsetMoves(now);
    m_target = ResolveStep(m_current, m_target, ComputeCap(m_effectiveCap), now);
    if (m_target != m_current) {
        m_current = m_target;
        m_changed = true;
    }
}

void CEncodeController::SetHdBitrateCap(uint32_t bitrate) {
    m_hdBitrateCap = bitrate;
    if (m_config.noHdCap != 0 || m_config.twoDirections != 0 || m_config.hdFlag == 0) return;
    if (!HasCapAndTable()) return;
    const uint32_t now = Now();
    TouchUnsetMoves(now);
    const int32_t c = ComputeCap(m_effectiveCap);
    // The target is at most the current level, so a higher HD cap does not raise the stream here;
    // it only gives later probes more room.
    m_target = ResolveStep(m_current, MinLevel(m_current, c), c, now);
    if (m_target != m_current) {
        m_current = m_target;
        m_changed = true;
    }
}

int32_t CEncodeController::ForceLevel(int32_t index) {
    // The comparison is unsigned, so a negative index pins the effective cap, as does one above
    // it.
    m_forcedLevel = MinLevel(index, m_effectiveCap);
    m_forced = true;
    return m_forcedLevel;
}

// The temporal-layer decision.

bool CEncodeController::ApplyTemporalDecision(uint32_t* count) {
    // Candidates 1, 2 and 3 become counts of 1, 2 and 4. When the model makes no decision, count
    // is left as the caller set it, which is why callers initialise it.
    int candidate = 1;
    uint8_t overhead = 0;
    if (!m_fec.Decide(&candidate, &overhead)) return false;
    *count = 1u << (candidate - 1);
    if (*count == m_temporalCount) return false;
    // m_temporalCount is not updated here, so the same decision keeps reporting a difference until
    // the count in use changes.
    m_changed = true;
    return true;
}

void CEncodeController::SetProtectionMode(uint32_t mode) {
    if (!m_temporalOn || mode == m_protectionMode) return;
    m_protectionMode = mode;
    m_fec.SetProtectionMode(mode);
    uint32_t count = 0;
    ApplyTemporalDecision(&count);
}

void CEncodeController::SetRoundTrip(uint32_t ms) {
    if (!m_temporalOn) return;
    // Without a level yet the capture rate alone sets the pace.
    float rate = m_captureRate;
    if (ValidLevel(m_current)) rate = std::min(Entry(m_current).frameRate[0], m_captureRate);
    const uint32_t stall = TemporalFecModel::StallFramesFor(rate, ms);
    // Round trips that amount to the same number of stalled frames change nothing, so small jitter
    // neither asks for a new decision nor refreshes the protection rows.
    if (stall == m_fec.GetStallFrames()) return;
    m_fec.SetStallFrames(stall);
    m_fecRefresh = true;
    uint32_t count = 0;
    ApplyTemporalDecision(&count);
}

void CEncodeController::SetLossClass(uint16_t lossClass) {
    if (!m_temporalOn || lossClass == m_fec.GetLossClass()) return;
    m_fec.SetLossClass(lossClass);
    uint32_t count = 0;
    ApplyTemporalDecision(&count);
}

void CEncodeController::SetFecEnabled(bool enabled) {
    if (!m_temporalOn || enabled == m_fec.IsFecEnabled()) return;
    m_fec.SetFecEnabled(enabled);
    uint32_t count = 0;
    ApplyTemporalDecision(&count);
}

void CEncodeController::UpdateFecLevels() {
    if (!m_temporalOn || m_output.nSpatialLayerNum != 1 || m_output.pSpatialLayer == nullptr || !m_fecRefresh)
        return;
    // Cleared only after the output has passed the tests above, so a round-trip change that comes
    // before a suitable record stays pending.
    m_fecRefresh = false;
    // m_protection has four entries, which bounds the loop whatever the record holds.
    const uint32_t layers = std::min<uint32_t>(m_output.pSpatialLayer[0].nTemporalLayerNum, 4);
    const uint32_t stall = m_fec.GetStallFrames();
    for (uint32_t i = 0; i < layers; ++i) {
        // Layer 0's row grows by one for every three stalled frames up to 4, and 0 is handled
        // apart because the unsigned subtraction would wrap. With 7 stalled frames and three
        // layers the rows are 2, 5 and 6.
        if (i == 0)
            m_protection[i] = static_cast<uint8_t>(stall == 0 ? 0 : std::min<uint32_t>((stall - 1) / 3, 4));
        else
            m_protection[i] = i == layers - 1 ? 6 : 5;
    }
}

}  // namespace Corvane
