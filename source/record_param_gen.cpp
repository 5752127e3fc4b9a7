/*
 * Decides whether a recording gets one more, larger spatial layer on top of the live stream's
 * parameters, and builds the record that holds it. The setters and the CPU load samples store
 * state and mark it dirty; GetParams then chooses a mode, builds m_working from the live input,
 * and compares the result with m_applied and m_output to mark layers whose size was already in
 * use. Those two hold the previous result until GetParams overwrites them, so the comparisons must
 * come first. Init has to succeed before GetParams yields a record. The screen-share variant
 * replaces the choice of size, the rates and the bitrate but runs through the same GetParams.
 */
#include "source/record_param_gen.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace Corvane {

namespace {

constexpr uint32_t kNoLoadMode = 4;  // stream kind that records what it streams
// Two thresholds keep the layer from flapping: one in place stays while the load is below 85, but
// a new one needs a load below 76. At 80 nothing changes either way.
constexpr int32_t kKeepThreshold = 85;
constexpr int32_t kAddThreshold = 76;  // 0.9 x 85, truncated
constexpr int kMaxInputLayers = 2;

// The added layers: 360p class and 180p class, and the screen share's mid size.
constexpr uint32_t kExtraSize[3][2] = {{0, 0}, {640, 360}, {320, 180}};
// Indexed by mode like the sizes above, so the order of entries must match the mode values; entry
// 0 stands for no added layer.
constexpr int32_t kExtraBitrate[3] = {0, 700000, 220000};
constexpr float kExtraMaxRate[3] = {0, 24, 12};
constexpr float kShareMaxRate = 25;
constexpr float kShareQuality = 1.5f;
constexpr uint16_t kStreamKindLongTerm = 2;
constexpr uint16_t kStreamKindDefault = 3;

bool SameSize(const krvEncodeLayerParam& a, const krvEncodeLayerParam& b) {
    return a.nWidth == b.nWidth && a.nHeight == b.nHeight;
}

// Counts a record without a layer array as empty and clamps the count, so loops over the result
// stay inside the layer array and m_marks.
int Layers(const krvEncodeParam& p) {
    return p.pSpatialLayer != nullptr ? std::clamp(p.nSpatialLayerNum, 0, kMaxLayoutStreams) : 0;
}

}  // namespace

CRecordParamGen::~CRecordParamGen() {
    Free();
}

void CRecordParamGen::Free() {
    // The flag makes a second call harmless, so Uninit followed by the destructor frees the
    // records once.
    if (!m_allocated) return;
    m_working.Free();
    m_applied.Free();
    m_output.Free();
    m_allocated = false;
}

bool CRecordParamGen::Init() {
    m_enabled = false;
    m_input = nullptr;
    m_width = m_height = 0;
    m_frameRate = 0;
    m_load = -1;
    m_mode = kNoExtra;
    m_dirty = false;
    m_config = EncodeControlConfig{};
    std::fill(std::begin(m_marks), std::end(m_marks), uint8_t{0});
    // A repeated Init keeps the buffers and only resets their contents.
    if (m_allocated) {
        m_working.Reset();
        m_applied.Reset();
        m_output.Reset();
        return true;
    }
    // Evaluation stops at the first failure, so Free also runs on records whose Init was not
    // reached. m_allocated stays false, and the destructor then leaves them alone.
    if (m_working.Init() != 0 || m_applied.Init() != 0 || m_output.Init() != 0) {
        m_working.Free();
        m_applied.Free();
        m_output.Free();
        return false;
    }
    m_allocated = true;
    return true;
}

bool CRecordParamGen::Uninit() {
    Free();
    return true;
}

bool CRecordParamGen::SetConfig(const EncodeLevelEntry* /*levels*/, uint32_t /*count*/,
                                const EncodeControlConfig* config) {
    if (config == nullptr) return false;
    m_config = *config;
    return true;
}

void CRecordParamGen::SetEnabled(bool on) {
    if (on != m_enabled) m_dirty = true;
    m_enabled = on;
}

// The pointer is kept and read again by later calls, so the caller's record must outlive its use
// here or be replaced first. Null withdraws the input.
void CRecordParamGen::SetInput(const krvEncodeParam* input) {
    m_input = input;
    if (input != nullptr && m_allocated) CopyEncodeParams(*input, &m_working);
    m_dirty = true;
}

bool CRecordParamGen::SetCaptureSize(uint32_t width, uint32_t height, float frameRate) {
    if (width != m_width || height != m_height) m_dirty = true;
    m_width = width;
    m_height = height;
    m_frameRate = frameRate;
    // A change of rate alone does not mark anything dirty: it is written straight into the top
    // layer of the working record, where a holder of that pointer sees it.
    if (m_mode != kNoExtra && m_allocated && m_working.nSpatialLayerNum > 0)
        m_working.pSpatialLayer[m_working.nSpatialLayerNum - 1].nFrameRate =
            ExtraFrameRate(m_mode, frameRate);
    return true;
}

// Before the first sample the load is -1, which passes both thresholds, so a layer can be added
// without any load report.
bool CRecordParamGen::LoadAllows() const {
    return m_load < (m_mode == kExtra360p ? kKeepThreshold : kAddThreshold);
}

// Multiplies in 64 bits so large sizes cannot overflow. No layers gives 0, which would pass as a
// small picture, so callers check the layer count as well.
uint64_t CRecordParamGen::TopArea(const krvEncodeParam& p) {
    const int n = Layers(p);
    if (n == 0) return 0;
    const krvEncodeLayerParam& top = p.pSpatialLayer[n - 1];
    return uint64_t{static_cast<uint32_t>(top.nWidth)} * static_cast<uint32_t>(top.nHeight);
}

void CRecordParamGen::OnCpuLoad(int32_t percent) {
    // Moving average with a quarter weight for the new sample; the first sample is taken as it is.
    // From 80, a sample of 100 gives (100 + 240) / 4 = 85, just enough to drop a 360p layer. It is
    // updated before the early return so that it is current once the load matters.
    m_load = m_load >= 0 ? (percent + 3 * m_load) / 4 : percent;
    if (!HasCapture() || !m_enabled || m_config.streamKind == kNoLoadMode) return;
    const int n = Layers(*m_input);
    const uint64_t capture = uint64_t{m_width} * m_height;
    // Captures below kMidArea are left out because ChooseMode does not consult the load for them.
    if (n < 1 || n > kMaxInputLayers || TopArea(*m_input) >= kMidArea || capture < kMidArea) return;
    const int wanted = LoadAllows() ? kExtra360p : kNoExtra;
    if (wanted != m_mode) m_dirty = true;
}

// A capture of at least kMidArea can gain the 360p layer if the load allows; a smaller one can
// gain only the 180p layer, whatever the load. Live parameters with no layers, more than two, or a
// top already at kMidArea gain nothing.
int CRecordParamGen::ChooseMode() const {
    const int n = Layers(*m_input);
    const uint64_t top = TopArea(*m_input);
    if (n < 1 || n > kMaxInputLayers || top >= kMidArea) return kNoExtra;
    const uint64_t capture = uint64_t{m_width} * m_height;
    if (capture < kMidArea) return top < kSmallArea ? kExtra180p : kNoExtra;
    return LoadAllows() ? kExtra360p : kNoExtra;
}

float CRecordParamGen::ExtraFrameRate(int mode, float captureRate) const {
    return std::min(captureRate, kExtraMaxRate[mode]);
}

void CRecordParamGen::FillCommonExtraFields(krvEncodeLayerParam& layer) {
    layer.nTemporalLayerNum = 1;
    layer.nProfileIdx = 2;
    layer.nLevelIdx = -1;  // 255
    layer.nLayerQosLevel = 2;
    layer.nLayerComplexityLevel = 2;
    layer.stRandomAccessCtrl.nPeriod = 30;
    layer.stReferenceFrameCtrl.nRefFrameNum = 16;
    layer.stReferenceFrameCtrl.nSingleRefUsed = 1;
    layer.nFixQp = -1;
    layer.stRandomAccessCtrl.nFixQp = -1;
}

void CRecordParamGen::FillExtraLayer(int mode, krvEncodeLayerParam& layer) const {
    FillCommonExtraFields(layer);
    // Each side is capped by the capture's, so the added layer is not scaled up.
    layer.nWidth = static_cast<int32_t>(std::min(m_width, kExtraSize[mode][0]));
    layer.nHeight = static_cast<int32_t>(std::min(m_height, kExtraSize[mode][1]));
    layer.nBitrate = kExtraBitrate[mode];
    layer.nFrameRate = ExtraFrameRate(mode, m_frameRate);
}

bool CRecordParamGen::BuildWorking() {
    // Live parameters the codec would refuse, or with no room above them, get nothing added.
    if (!CopyEncodeParams(*m_input, &m_working)) return false;
    const int n = Layers(m_working);
    if (n >= kMaxLayoutStreams) return false;
    krvEncodeLayerParam& extra = m_working.pSpatialLayer[n];
    // The rate array belongs to the record's own storage. Its pointer is saved across the reset of
    // the layer, which would otherwise lose it, and the old rates are cleared.
    float* const rates = extra.pTemporalFrameRate;
    extra = krvEncodeLayerParam{};
    extra.pTemporalFrameRate = rates;
    std::memset(rates, 0, sizeof(float) * ns_util::kKrvMaxTemporalLayers);
    FillExtraLayer(m_mode, extra);
    m_working.nSpatialLayerNum = n + 1;

    // The recorder keeps no long-term references.
    if ((m_working.nConnectMode & 0xFF) == kStreamKindLongTerm)
        m_working.nConnectMode =
            static_cast<uint16_t>((m_working.nConnectMode & 0xFF00) | kStreamKindDefault);
    // The input rate is raised first because it then caps each layer. With a minimum of 10 and an
    // input rate of 8, the input becomes 10, a layer at 5 rises to 10 and one at 24 falls to 10.
    const float low = MinFrameRate();
    m_working.nInputFrameRate = std::max(low, m_working.nInputFrameRate);
    m_working.nActualFrameRate = std::max(low, m_working.nActualFrameRate);
    for (int i = 0; i <= n; ++i) {
        krvEncodeLayerParam& l = m_working.pSpatialLayer[i];
        l.stReferenceFrameCtrl.nLongTermRefEnabled = 0;
        l.nFrameRate = std::min(m_working.nInputFrameRate, std::max(l.nFrameRate, low));
    }
    // Runs last, since the screen-share override uses the final layer rates as its ceiling.
    AdjustTemporalRates(m_working);
    return true;
}

// Marks the layers of the next parameters that have the size of the top layer applied so far. It
// reads m_applied, so it must run before that is overwritten.
void CRecordParamGen::MarkForRemoval(const krvEncodeParam& next) {
    std::fill(std::begin(m_marks), std::end(m_marks), uint8_t{0});
    const int top = Layers(m_applied);
    if (top == 0) return;
    for (int i = 0; i < Layers(next); ++i)
        if (SameSize(next.pSpatialLayer[i], m_applied.pSpatialLayer[top - 1])) m_marks[i] = 1;
}

// True with a null *out means the added layer has just gone and the live parameters apply again.
// False means nothing to act on, including when nothing is dirty while a layer is still in place.
// A record handed out remains this object's and is rewritten by later calls.
bool CRecordParamGen::GetParams(krvEncodeParam** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    if (!HasCapture() || !m_allocated) {
        m_mode = kNoExtra;
        return false;
    }
    if (!m_dirty) return false;
    const int previous = m_mode;

    if (!m_enabled || m_config.streamKind == kNoLoadMode) {
        m_mode = kNoExtra;
        const bool removed = previous != kNoExtra;
        if (removed) MarkForRemoval(*m_input);
        CopyEncodeParams(*m_input, &m_applied);
        CopyEncodeParams(m_applied, &m_output);
        m_dirty = false;
        return removed;
    }

    m_mode = ChooseMode();
    // A failed build falls back to no added layer, and the code below treats that as a removal if
    // there was one.
    if (m_mode != kNoExtra && !BuildWorking()) m_mode = kNoExtra;
    const krvEncodeParam* next = m_input;
    if (m_mode != kNoExtra) {
        next = &m_working;
        *out = &m_working;
    }

    const int n = Layers(*next);
    if (m_mode != previous) {
        if (m_mode != kNoExtra) {
            // The added layer takes over a size the recording had.
            std::fill(std::begin(m_marks), std::end(m_marks), uint8_t{0});
            for (int i = 0; i < Layers(m_applied); ++i)
                if (SameSize(m_applied.pSpatialLayer[i], next->pSpatialLayer[n - 1])) m_marks[n - 1] = 1;
        } else {
            MarkForRemoval(*next);
        }
    }
    CopyEncodeParams(*next, &m_applied);
    // A top size the parameters handed out before had below their top.
    const int held = Layers(m_output);
    // m_output still holds the previous result here. If that was 320 x 180 and 640 x 360 and only
    // 320 x 180 remains, the tops differ, the size is found at index 0, and the new top is marked.
    if (held > 0 && n > 0 && !SameSize(m_output.pSpatialLayer[held - 1], next->pSpatialLayer[n - 1])) {
        for (int i = 0; i < held; ++i)
            if (SameSize(m_output.pSpatialLayer[i], next->pSpatialLayer[n - 1])) m_marks[n - 1] = 1;
    }
    CopyEncodeParams(m_applied, &m_output);
    m_dirty = false;
    return m_mode != kNoExtra || m_mode != previous;
}

krvEncodeParam* CRecordParamGen::GetWorkingParams() {
    return m_mode != kNoExtra && m_allocated ? &m_working : nullptr;
}

// While a layer is added it is the top one, so the live stream's own top layer no longer counts.
bool CRecordParamGen::IsTopLayer(int i) const {
    if (m_mode != kNoExtra) return Layers(m_working) == i + 1;
    return m_input != nullptr && Layers(*m_input) == i + 1;
}

bool CRecordParamGen::IsAddedTopLayer(int i) const {
    return m_mode != kNoExtra && Layers(m_working) == i + 1;
}

// Reading clears the marks, so each is reported once. With layers applied, only that many entries
// of out are written.
void CRecordParamGen::TakeLayerMarks(uint8_t out[kMaxLayoutStreams]) {
    const int n = m_allocated ? Layers(m_applied) : 0;
    if (n == 0)
        std::fill(out, out + kMaxLayoutStreams, uint8_t{0});
    else
        std::copy(m_marks, m_marks + n, out);
    std::fill(std::begin(m_marks), std::end(m_marks), uint8_t{0});
}

bool CRecordParamGen::CopyEncodeParams(const krvEncodeParam& from, krvEncodeParam* to) {
    return to != nullptr && to->CopyFrom(from) == 0;
}

// --- The screen-share variant ------------------------------------------------------------

namespace {

// The areas the small, mid and large sizes come nearest.
constexpr uint64_t kShareTargetAreas[3] = {57600, 230400, 921600};

}  // namespace

bool CShareVideoRecordParamGen::Init() {
    std::fill(std::begin(m_sizes), std::end(m_sizes), Size{});
    m_steps = 0;
    std::fill(std::begin(m_presets), std::end(m_presets), SharePresetEntry{});
    m_presetCount = 0;
    return CRecordParamGen::Init();
}

// SetConfig turns the presets into sizes, so they must be set before it, and after Init, which
// clears them.
void CShareVideoRecordParamGen::SetSizePresets(const SharePresetEntry* entries, uint32_t count) {
    m_presetCount = entries != nullptr ? std::min(count, kMaxPresets) : 0;
    std::copy(entries, entries + m_presetCount, m_presets);
}

bool CShareVideoRecordParamGen::SetConfig(const EncodeLevelEntry* levels, uint32_t count,
                                          const EncodeControlConfig* config) {
    if (!CRecordParamGen::SetConfig(levels, count, config)) return false;
    std::fill(std::begin(m_sizes), std::end(m_sizes), Size{});
    // Presets take precedence over the level table. Without them, each target area takes the top
    // size of the row nearest to it.
    if (m_presetCount > 0) {
        for (uint32_t k = 0; k < 3 && k < m_presetCount; ++k)
            m_sizes[k] = {m_presets[k].width, m_presets[k].height};
    } else if (levels != nullptr) {
        for (int k = 0; k < 3; ++k) {
            uint64_t best = UINT64_MAX;
            for (uint32_t i = 0; i < count; ++i) {
                const EncodeLevelEntry& e = levels[i];
                const uint32_t n = e.count & 0xFF;
                if (n < 1 || n > kMaxLayoutStreams) continue;
                const uint64_t area = uint64_t{e.width[n - 1]} * e.height[n - 1];
                const uint64_t distance =
                    area > kShareTargetAreas[k] ? area - kShareTargetAreas[k] : kShareTargetAreas[k] - area;
                // Strictly less, so the earlier row wins a tie. One row may serve several targets;
                // the step count below then stops at the repeated size.
                if (distance < best) {
                    best = distance;
                    m_sizes[k] = {e.width[n - 1], e.height[n - 1]};
                }
            }
        }
    }
    // Counts the leading sizes that grow in both directions. 320 x 180, 640 x 360, 640 x 480 gives
    // 2, because the last is no wider.
    m_steps = 0;
    if (m_sizes[0].width != 0 && m_sizes[0].height != 0) {
        m_steps = 1;
        for (int k = 1;
             k < 3 && m_sizes[k].width > m_sizes[k - 1].width && m_sizes[k].height > m_sizes[k - 1].height;
             ++k)
            ++m_steps;
    }
    return true;
}

// Needs a mid size larger than the small one and a live top below it. kExtra360p stands here for
// that mid size, whatever its dimensions, which also makes the keep threshold apply.
int CShareVideoRecordParamGen::ChooseMode() const {
    const uint64_t mid = uint64_t{m_sizes[1].width} * m_sizes[1].height;
    return m_steps >= 2 && Layers(*m_input) >= 1 && TopArea(*m_input) < mid && LoadAllows() ? kExtra360p
                                                                                            : kNoExtra;
}

void CShareVideoRecordParamGen::OnCpuLoad(int32_t percent) {
    m_load = m_load >= 0 ? (percent + 3 * m_load) / 4 : percent;
    // ChooseMode dereferences the input, so a missing one must stop here.
    if (m_input == nullptr) return;
    if (ChooseMode() != m_mode) m_dirty = true;
}

float CShareVideoRecordParamGen::ExtraFrameRate(int /*mode*/, float captureRate) const {
    return std::min(captureRate, kShareMaxRate);
}

void CShareVideoRecordParamGen::FillExtraLayer(int mode, krvEncodeLayerParam& layer) const {
    FillCommonExtraFields(layer);
    const float rate = ExtraFrameRate(mode, m_frameRate);
    layer.nWidth = static_cast<int32_t>(m_sizes[1].width);
    layer.nHeight = static_cast<int32_t>(m_sizes[1].height);
    layer.nFrameRate = rate;
    // The layer's bitrate is signed, so the unsigned result is capped before the cast.
    layer.nBitrate = static_cast<int32_t>(std::min<uint32_t>(
        CalcBitrateForQuality(m_sizes[1].width, m_sizes[1].height, rate, kShareQuality), INT32_MAX));
    if (layer.pTemporalFrameRate != nullptr) layer.pTemporalFrameRate[0] = rate;
}

// Keeps each temporal rate between the minimum and its layer's rate, with the layer's rate
// winning. With a minimum of 10 and a layer at 25, a rate of 5 becomes 10 and one of 30 becomes
// 25.
void CShareVideoRecordParamGen::AdjustTemporalRates(krvEncodeParam& p) const {
    const float low = MinFrameRate();
    for (int i = 0; i < Layers(p); ++i) {
        krvEncodeLayerParam& l = p.pSpatialLayer[i];
        if (l.pTemporalFrameRate == nullptr) continue;
        const int t = std::min<int>(l.nTemporalLayerNum, ns_util::kKrvMaxTemporalLayers);
        for (int k = 0; k < t; ++k)
            l.pTemporalFrameRate[k] = std::min(l.nFrameRate, std::max(l.pTemporalFrameRate[k], low));
    }
}

}  // namespace Corvane
