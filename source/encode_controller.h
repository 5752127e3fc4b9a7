// The encode controller: a pure decision object that steers one video encoder. It holds a
// table of encode levels (each a complete set of up to five spatial layers with sizes, frame
// rates and bitrates, cheapest first) and at every moment picks the level that the capture
// size, the network (bandwidth and loss in up to two directions), the processor and the
// delivery measured by the owner allow. It never touches pictures or the encoder; the owner
// feeds it calls and reads its decisions.
//
// Beside the network it adapts to processor load (a short ladder of levels at which the
// picture size changes), to encode time (encoder complexity, threads, switched-off tools),
// to the quantisers of encoded frames (per-layer bitrate reductions that scale the table)
// and to an outside bandwidth estimate checked against the bytes actually sent. For a
// one-layer stream of kind 2 it also chooses the temporal layers from a loss model.
//
// The chosen level reaches the encoder as one krvEncodeParam record that the owner polls
// for (GetEncodeParams); when not even the table's first level fits the capture, a one-layer
// entry sized from the bandwidth stands in for the table.
//
// Every time is the 32-bit millisecond clock handed to the constructor; "unset" times are 0
// and read as long past, so every window and hold works across the clock's wrap. One owner
// thread makes every call; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/util/krv_bitstream.h"
#include "codec/util/krv_codec_params.h"
#include "source/layout_table.h"
#include "source/rate_meter.h"
#include "source/temporal_fec_model.h"

namespace Corvane {

using ns_util::krvEncodeLayerParam;
using ns_util::krvEncodeParam;

// The 512000 that stands for "no limit" in a bandwidth or bitrate-cap field.
inline constexpr uint32_t kNoBitrateLimit = 512000;
inline constexpr uint8_t kMaxLossPercent = 85;

// What the owner knows of the processor (six words).
struct CpuStatusSample {
    enum : uint32_t { kHeadroom = 0, kNoOpinion = 1, kOverloaded = 2 };  // other values hold
    uint32_t state = 0;
    uint32_t cores = 0;
    uint32_t totalLoad = 0;  // percent
    uint32_t ownLoad = 0;    // percent
    uint32_t carried = 0;
    uint32_t machineClass = 0;  // 1, 3 or any other value
};

// One encoded frame as the encoder reports it (32 bytes); only three bytes are read.
struct FrameStatsRecord {
    uint8_t layer = 0;  // spatial layer position
    uint8_t carried1[3] = {};
    uint8_t endOfBatch = 0;  // nonzero: the batch ends here
    uint8_t carried5[8] = {};
    uint8_t quantiser = 0;  // 0-51
    uint8_t carried14[18] = {};
};
static_assert(sizeof(FrameStatsRecord) == 32);

// The owner's bandwidth estimate (six words after an ignored one).
struct BandwidthEstimateWords {
    uint32_t mode = 0;  // low byte: nonzero switches the estimate mode on
    uint32_t carried1 = 0;
    uint32_t estimate = 0;           // bit/s
    uint32_t profileLevelWidth = 0;  // profile_idc byte, level byte, maximum width in macroblocks
    uint32_t heightCarried = 0;      // maximum height in macroblocks, two carried bytes
    uint32_t carried5 = 0;
};

// The status record: word 0 is the caller's, words 1-12 the controller's.
struct EncodeControlStatus {
    uint32_t word[13] = {};
};

// Per layer the quantiser range the owner should hold the encoder to, and per top-layer
// count whether the owner should restrict the top layer; kept beside the output.
struct LayerDescriptor {
    struct QuantiserRange {
        uint8_t ceiling = 51;
        uint8_t floor = 0;
    };
    uint8_t changed = 0;
    uint32_t restricted[kMaxLayoutStreams] = {};  // by top-layer count - 1
    QuantiserRange quantiser[kMaxLayoutStreams];
    uint32_t topLayers = 0;  // of the table's last level
};

// What the encoder was last configured with, kept for the owner.
struct AppliedParams {
    uint16_t word = 1;
    uint8_t changed = 0;
    uint8_t modeFlag = 0;  // the configuration's modeFlag was set
    uint8_t kind = 0;
    uint32_t frameRate = 0;  // capture rate, truncated
    uint32_t width = 0;      // capture
    uint32_t height = 0;
    uint32_t topWidth = 0;  // top layer of the table's last level
    uint32_t topHeight = 0;
    LayerDescriptor descriptor;
};

// The delivery of a direction: the last 20 samples, newest last.
struct DeliveryRing {
    static constexpr uint32_t kSize = 20;
    struct Sample {
        uint32_t sent, confirmed, interval, time;
    };
    void Add(const Sample& s);
    void Clear() { *this = DeliveryRing{}; }
    Sample samples[kSize] = {};
    uint32_t write = 0;
    uint32_t count = 0;
};

// A value sampled now and then with over and under flags; its average weights the newer
// samples more and forgets those older than 48 s.
class active_monitor_t {
public:
    struct Average {
        int32_t value = 0;
        double over = 0;
        double under = 0;
    };
    virtual ~active_monitor_t() = default;
    void Reset() { m_write = m_count = 0; }
    // Values of 0 or below are ignored.
    void Add(uint32_t now, int32_t value, int32_t over, int32_t under);
    Average GetAverage(uint32_t now) const;

private:
    static constexpr uint32_t kSize = 24;
    struct Sample {
        uint32_t time;
        int32_t value;
        uint8_t over, under;
    };
    Sample m_samples[kSize] = {};
    uint32_t m_write = 0;
    uint32_t m_count = 0;
};

class CEncodeController {
public:
    using Clock = std::function<uint32_t()>;
    enum ProbeState : uint8_t { kProbeUp = 0, kProbeDown = 1, kProbeHold = 2 };

    // `clock` empty: the system's millisecond tick count.
    explicit CEncodeController(Clock clock = {});
    virtual ~CEncodeController();
    CEncodeController(const CEncodeController&) = delete;
    CEncodeController& operator=(const CEncodeController&) = delete;

    // Every value back to its start, the output record allocated; mode 1 starts with QoS
    // off and at most four threads. False only when the output cannot be allocated.
    virtual bool Init(uint32_t mode);
    virtual void Uninit();
    // True when the table or the configuration changed; that returns the controller to
    // having no level. Refuses a missing table or configuration and entries of 0 or more
    // than five layers.
    virtual bool SetLevelTable(const EncodeLevelEntry* entries, uint32_t count,
                               const EncodeControlConfig* config);
    // False when `index` is not a level of the table.
    virtual bool SetMaxLevel(int32_t index);
    // False while there is no table or cap, and when not even the first level fits.
    virtual bool SetCaptureSize(uint32_t width, uint32_t height, float frameRate);
    // Direction 0 or 1; `value` is only reported.
    virtual void OnBandwidth(uint32_t bandwidth, uint16_t value, uint32_t direction);
    virtual void SetCpuBitrateCap(int32_t bitrate);  // -1: none
    virtual void ForceStepDown(uint32_t unused);
    // *out = the output record, true, when a new one is issued: after a change, for a new
    // forced level, or when the stand-in entry for a capture no level fits needs rebuilding.
    // *out stays as the caller set it when the stand-in needs no change or the forced level
    // is no level; it is null otherwise.
    virtual bool GetEncodeParams(krvEncodeParam** out);
    virtual void OnFrameStats(const FrameStatsRecord* records, uint32_t count);
    virtual void SetHdBitrateCap(uint32_t bitrate);
    virtual void GetStatus(EncodeControlStatus* out) const;
    // Fills `out`, whose layer array must exist (the controller passes its own output), from
    // `entry` and the controller's state.
    virtual void BuildEncodeParams(const EncodeLevelEntry& entry, krvEncodeParam* out);
    virtual void RecordAppliedParams(uint8_t kind, const EncodeLevelEntry& entry);
    // Stores now as the last adjustment touch when forced or 5000 ms after the stored one;
    // returns now.
    virtual uint32_t TouchAdjustTime(bool force);
    uint32_t GetLastAdjustTouch() const { return m_lastAdjustTouch; }
    // The highest level (from `start` down) that the bandwidths, the processor cap, the
    // estimate and the HD cap allow; every index is recorded for the status record.
    virtual int32_t ComputeLevelCap(int32_t start, const uint32_t bandwidths[2], const uint8_t losses[2]);
    virtual int32_t LevelForTopBitrate(uint32_t bitrate, int32_t start) const;
    virtual int32_t LevelForTotalBitrate(int32_t start, uint32_t bitrate) const;
    // Builds the complexity list; its highest position.
    virtual int32_t InitComplexityLevels(uint32_t flag);
    // Frame rate, temporal count and per-temporal rates of output layer `layer` for `entry`;
    // true when the temporal count changes. Here the count stays and the rates are zero.
    virtual bool GetTemporalLayout(const EncodeLevelEntry& entry, const krvEncodeLayerParam* layers,
                                   int layer, float* frameRate, uint8_t* temporalCount, float* temporalRates);

    // Delivery of `direction` since the last report.
    void OnSendStats(uint32_t sent, uint32_t confirmed, uint32_t lost, uint32_t interval, uint32_t direction);
    // Pins the level (within the effective cap); returns the pinned level.
    int32_t ForceLevel(int32_t index);
    bool IsChanged() const { return m_changed; }
    bool IsSteppingDown() const { return m_probeState == kProbeDown; }

    void OnCpuStatus(const CpuStatusSample& sample);
    void OnFrameEncodeTime(uint32_t ms);
    void SetBandwidthEstimate(uint32_t unused, const BandwidthEstimateWords& words);
    void OnSentBytes(uint32_t bytes);
    // flags = (flags | set) & ~clear; returns set | the old flags.
    uint32_t UpdateOptionFlags(uint32_t set, uint32_t clear);
    const AppliedParams& GetAppliedParams() const { return m_applied; }
    const LayerDescriptor& GetLayerDescriptor() const { return m_applied.descriptor; }

    // The last issued record again, true, when a table, a cap and an issued record exist;
    // else *out = null.
    bool PeekEncodeParams(krvEncodeParam** out);
    // What the bandwidth leaves above every layer but the current level's top one (bit/s).
    uint32_t GetSpareBitrate(const uint32_t bandwidths[2], const uint8_t losses[2]) const;
    bool GetShareRateFlag() const { return m_shareRateFlag; }
    // 50000 bit/s for the low-bitrate mode of stream kinds 1 and 2, when a table and a
    // requested cap exist; else 0 and false.
    bool GetLowModeBitrate(uint32_t* out) const;

    // Output options. Each setter that changes a value sets the changed flag, unless noted.
    // a = 0 clears the layer-count mode; a = 1 sets it, and b <= 4 becomes its option.
    void SetLayerCountMode(uint32_t a, uint32_t b);
    // Off (the default): layers run at the lowest complexity under the mode-1 rules.
    void SetAdaptiveComplexity(bool on) { SetOption(m_adaptiveComplexity, on); }
    void SetLowBitrateMode(bool on) { SetOption(m_lowBitrateMode, on); }
    // 0 selects mode word 1 (default 1).
    void SetModeOption(uint32_t value) { SetOption(m_modeOption, value); }
    // A random-access period of 30 frames; every call sets the changed flag.
    void SetRandomAccessFlag(bool on);
    void SetReportFlag(bool on) { SetOption(m_reportFlag, on); }
    // No changed flag.
    void ClearInitialReduction() { m_initialReduction = false; }
    void ClearQpOffset() { m_qpOffset = 0; }
    void SetUsagePercent90() { m_usagePercent = 90; }
    void SetSpecialMode1(bool on) { SetOption(m_specialMode[0], on); }
    void SetSpecialMode2(bool on) { SetOption(m_specialMode[1], on); }
    void SetSpecialMode3(bool on) { SetOption(m_specialMode[2], on); }
    void SetHighProfileOption(bool on) { SetOption(m_highProfileOption, on); }
    void SetRestoreEnabled(bool on) { SetOption(m_restoreEnabled, on); }
    // Below 0 or above 4: off; 0-1: 160x90; 2-3: 320x180; 4: 640x360.
    void SetMinSizeClass(int32_t a);
    // The size floor the class gives; 0 x 0 when off.
    uint32_t MinSizeFloorWidth() const;
    uint32_t MinSizeFloorHeight() const;

    // The temporal-layer decision (stream kind 2 only). The count chosen (1, 2 or 4 frames a
    // period) goes to `count`; true when it differs from the count in use.
    bool ApplyTemporalDecision(uint32_t* count);
    void SetProtectionMode(uint32_t mode);
    void SetRoundTrip(uint32_t ms);
    void SetLossClass(uint16_t lossClass);
    void SetFecEnabled(bool enabled);
    // Rows for the protection bytes of output layer 0's temporal layers, after the round
    // trip changed.
    void UpdateFecLevels();
    const uint8_t* GetProtectionBytes() const { return m_protection; }
    const TemporalFecModel& GetFecModel() const { return m_fec; }

protected:
    static constexpr int kLayers = kMaxLayoutStreams;
    static constexpr uint32_t kLadderSteps = 30;

    // Level-entry geometry and rates.
    bool ValidLevel(int32_t i) const { return i >= 0 && static_cast<uint32_t>(i) < m_count; }
    const EncodeLevelEntry& Entry(int32_t i) const { return m_table[static_cast<size_t>(i)]; }
    static uint32_t Layers(const EncodeLevelEntry& e) { return e.count & 0xFF; }
    static uint32_t TopWidth(const EncodeLevelEntry& e) { return e.width[Layers(e) - 1]; }
    static uint32_t TopHeight(const EncodeLevelEntry& e) { return e.height[Layers(e) - 1]; }
    static uint64_t TopArea(const EncodeLevelEntry& e) { return uint64_t{TopWidth(e)} * TopHeight(e); }
    bool SameSize(int32_t a, int32_t b) const;
    uint32_t Total(int32_t i) const { return CLayoutTable::SumCounts(Entry(i)); }

    uint32_t Now() const { return m_clock(); }
    // Elapsed time since a stored moment; an unset (0) moment lies infinitely far back.
    static uint32_t Since(uint32_t now, uint32_t then) { return then == 0 ? 0xFFFFFFFFu : now - then; }
    // Level indices compare unsigned where an unset (-1) one must never win a minimum.
    static int32_t MinLevel(int32_t a, int32_t b) {
        return static_cast<uint32_t>(a) <= static_cast<uint32_t>(b) ? a : b;
    }
    bool HasCapAndTable() const { return m_count > 0 && m_effectiveCap >= 0; }

    // Level selection.
    bool SetCaptureSizeAs(uint32_t width, uint32_t height, float frameRate, uint8_t appliedKind);
    int32_t ComputeCap(int32_t start) { return ComputeLevelCap(start, m_bandwidth, m_loss); }
    int32_t ResolveStep(int32_t current, int32_t target, int32_t cap, uint32_t now);
    void EvaluateUsage(bool forced);
    void ApplyDecision(ProbeState state, uint32_t e, uint32_t now);
    void SettleTarget(int32_t target, int32_t cap, bool recomputeCap, uint32_t now);
    uint32_t ProbeWindow(bool belowCapOnly) const;
    uint32_t UsagePercent(uint32_t window, uint32_t now) const;
    uint32_t RingPercent(const DeliveryRing& ring, uint32_t window, uint32_t now) const;
    uint32_t EstimatePercent() const {
        return m_estimatePercent < 0 ? 100 : static_cast<uint32_t>(m_estimatePercent);
    }
    void TouchUnsetMoves(uint32_t now);
    // The table's bitrate under a reduction in tenths: the product first, then the tenth.
    static uint32_t ScaledBitrate(uint32_t bitrate, int32_t reduction);
    void RescaleTable();

    // Processor, encode-time, quantiser and estimate adaptation.
    void ResetThresholds(uint32_t machineClass, const EncodeControlConfig& config);
    void RebuildLadder();
    int32_t LadderCapFor(int32_t index);
    // The first ladder position from first to last whose level is not below `level`.
    int32_t LadderPositionFor(int32_t level) const;
    uint32_t MaxLadderPosition() const;
    void NoteSize(int32_t index);
    void CloseEncodeTimeWindow(uint32_t now);
    void StepComplexity(uint32_t verdict, int32_t cpuAverage, uint32_t now);
    bool UpdateReductions(int32_t& current, int32_t& target);
    int32_t ReductionFloor() const;
    bool FitsBandwidth(int32_t level, const int32_t reductions[kLayers]) const;
    bool QuantiserLow(uint32_t layer) const { return QuantiserBeyond(layer, false); }
    bool QuantiserHigh(uint32_t layer) const { return QuantiserBeyond(layer, true); }
    bool QuantiserBeyond(uint32_t layer, bool high) const;
    int32_t QuantiserOffset(uint32_t layer) const;
    void ClearQuantiserStats();
    int32_t EstimateIndex(int32_t start) const;
    bool EstimateModeOn() const { return (m_estimate.mode & 0xFF) != 0; }
    void WriteApplied(uint8_t kind, const EncodeLevelEntry& entry);

    // Output. The screen-share controller's record differs in a few fields.
    struct OutputRules {
        bool share = false;  // mode word 1, no special flags, complexity 2, GetTemporalLayout
        uint8_t appliedKind = 0;
    };
    void BuildOutput(const EncodeLevelEntry& entry, krvEncodeParam* out, const OutputRules& rules);
    void FillLayer(const EncodeLevelEntry& entry, krvEncodeParam* out, int i, const OutputRules& rules);
    void FillEstimateLayer(krvEncodeLayerParam& layer) const;
    void RunTemporalDecision(const EncodeLevelEntry& entry);
    int32_t ComplexityFor(int i, uint32_t width, uint32_t height) const;
    uint8_t TemporalLayersFor(uint32_t width, uint32_t height, float frameRate) const;
    // Bandwidth x (100 - loss) / 100 of a direction.
    static uint64_t AfterLoss(uint32_t bandwidth, uint8_t loss);
    bool RebuildFallback();
    void UpdateLayerDescriptor();
    template <typename T>
    void SetOption(T& field, T value) {
        if (field == value) return;
        field = value;
        m_changed = true;
    }

    Clock m_clock;

    // Tables: the working copy (bitrates scaled by the reductions) and the table as given.
    std::vector<EncodeLevelEntry> m_table;
    std::vector<EncodeLevelEntry> m_unscaled;
    uint32_t m_count = 0;
    EncodeControlConfig m_config{};
    uint32_t m_mode = 0;
    bool m_isShareController = false;
    bool m_shareOptionsFlag = false;

    // Level indices, -1 = unset.
    int32_t m_current = -1;
    int32_t m_target = -1;
    int32_t m_sizeCap = -1;
    int32_t m_requestedCap = -1;
    int32_t m_ladderCap = -1;
    int32_t m_effectiveCap = -1;
    int32_t m_lastIssued = -1;
    int32_t m_forcedLevel = -1;
    bool m_forced = false;

    // The indices of the last ComputeLevelCap.
    int32_t m_bandwidthIndex[2] = {-1, -1};
    int32_t m_cpuIndex = -1;
    int32_t m_hdIndex = -1;
    int32_t m_estimateIndex = -1;
    int32_t m_capResult = -1;

    // Capture.
    uint32_t m_captureWidth = 0;
    uint32_t m_captureHeight = 0;
    float m_captureRate = 0;
    bool m_sizeChanged = false;
    bool m_noLevelFits = false;

    // Network, by index (direction XOR 1).
    uint32_t m_bandwidth[2] = {kNoBitrateLimit, kNoBitrateLimit};
    uint16_t m_companion[2] = {};
    uint8_t m_loss[2] = {};
    DeliveryRing m_rings[3];  // ring 2: the estimate mode's seconds

    // Times (ms; 0 = unset).
    uint32_t m_lastUp = 0;
    uint32_t m_lastDown = 0;
    uint32_t m_lastDownDecision = 0;
    uint32_t m_lastSizeChange = 0;

    bool m_changed = false;
    bool m_paramsIssued = false;
    ProbeState m_probeState = kProbeHold;
    uint32_t m_lastAdjustTouch = 0;

    // Options.
    uint32_t m_usagePercent = 95;
    int32_t m_maxDownStep = 4;
    int32_t m_cpuBitrateCap = -1;
    uint32_t m_hdBitrateCap = kNoBitrateLimit;
    bool m_initialReduction = true;
    bool m_fallbackEnabled = true;

    // Output options.
    bool m_specialMode[3] = {};
    uint32_t m_modeOption = 1;
    bool m_layerCountMode = false;
    uint32_t m_layerCountOption = 3;
    bool m_adaptiveComplexity = false;
    bool m_lowBitrateMode = false;
    bool m_randomAccess = false;
    bool m_reportFlag = false;
    bool m_highProfileOption = false;
    bool m_restoreEnabled = false;
    bool m_shareRateFlag = false;  // the screen-share controller's

    // Per-layer bitrate reductions in tenths (negative: above the table's bitrate).
    int32_t m_reduction[kLayers] = {};

    // Processor.
    CpuStatusSample m_cpu{};
    bool m_classApplied = false;
    int32_t m_cpuOver = 55;
    int32_t m_cpuUnder = 30;
    int32_t m_cpuThreshold = 55;
    active_monitor_t m_cpuMonitor;
    active_monitor_t m_ownShareMonitor;
    active_monitor_t m_encodeTimeMonitor;

    // Size ladder.
    std::vector<int32_t> m_sizeGroups;  // last level of each run of one top size
    int32_t m_steps[kLadderSteps] = {};
    uint32_t m_stepCount = 0;
    int32_t m_ladderPos = 0;
    int32_t m_ladderFirst = -1;
    int32_t m_ladderLast = 0;
    int32_t m_ladderMax = 0;
    uint32_t m_floorWidth = 0;
    uint32_t m_floorHeight = 0;
    bool m_floorFresh = false;
    int32_t m_minSizeClass = -1;  // the floor's index: -1 off, 0 160x90, 1 320x180, 2 640x360
    uint32_t m_rememberWidth = 0;
    uint32_t m_rememberHeight = 0;
    uint32_t m_rememberTime = 0;
    uint64_t m_largestArea = 0;
    bool m_largestFlag = false;

    // Complexity.
    int32_t m_complexity[3] = {0, 1, 2};
    int32_t m_cxLowest = 0;
    int32_t m_cxHighest = 2;
    int32_t m_cxPos = 2;
    uint32_t m_threads = 0;  // 0: automatic
    uint32_t m_toolMask = 0;
    int32_t m_toolIndex = 2;
    bool m_qosOff = false;
    bool m_qosPending = false;
    bool m_qosSaved = false;
    bool m_toolStep = false;

    // Encode-time window.
    bool m_windowOpen = false;
    uint32_t m_windowStart = 0;
    uint32_t m_windowFrames = 0;
    uint32_t m_windowSum = 0;
    uint32_t m_windowSlow33 = 0;
    uint32_t m_windowSlow18 = 0;
    uint32_t m_overRun = 0;
    uint32_t m_underRun = 0;
    uint32_t m_verdict = 2;
    uint32_t m_lastComplexityChange = 0;

    // Quantisers, per layer position.
    struct QuantiserStats {
        static constexpr uint32_t kSize = 20;
        uint32_t sum = 0;
        uint32_t frames = 0;
        uint32_t start = 0;
        uint8_t averages[kSize] = {};
        uint32_t write = 0;
        uint32_t count = 0;
    };
    QuantiserStats m_quantiser[kLayers];
    int32_t m_qpOffset = 0;

    // Bandwidth-estimate mode.
    struct EstimateState {
        uint32_t mode = 0;
        uint32_t carried1 = 0;
        uint32_t estimate = 0;
        uint8_t profileIdc = 0;
        uint8_t level = 0;
        uint16_t maxWidthMb = 0;
        uint16_t maxHeightMb = 0;
        uint16_t carriedBytes = 0;
        uint32_t carried5 = 0;
    };
    EstimateState m_estimate;
    CRateMeter m_bucket;
    uint32_t m_secondBytes = 0;
    uint32_t m_secondInCapacity = 0;
    uint32_t m_secondStart = 0;
    int32_t m_estimatePercent = -1;

    uint32_t m_optionFlags = 0;
    AppliedParams m_applied;

    // Temporal-layer decision.
    bool m_temporalOn = false;
    uint32_t m_protectionMode = 1;
    uint8_t m_protection[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    bool m_fecRefresh = false;
    uint32_t m_temporalCount = 1;
    TemporalFecModel m_fec;

    // The record handed to the encoder, allocated by Init, and the one-layer entry that
    // stands in for the table when no level fits the capture.
    krvEncodeParam m_output{};
    EncodeLevelEntry m_fallback{};
    bool m_outputAllocated = false;
};

// Debugging aids that append encoder output to "video_<id hex>_<w>x<h>_<n>.264" in `folder`
// (the current one when null); a file that cannot be opened is skipped.
void DumpEncodedBuffer(uint32_t id, int32_t width, int32_t height, int32_t n, const uint8_t* data,
                       uint32_t length, const char* folder = nullptr);
// Items of kind 2 write each of their units after a 00 00 00 01 start code, others their
// one buffer.
void DumpEncodedItems(uint32_t id, int32_t width, int32_t height, int32_t n,
                      const ns_util::krvBitstreamDesc* items, uint32_t count, const char* folder = nullptr);

}  // namespace Corvane
