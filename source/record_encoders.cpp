/*
 * Negotiated H.241 values, the capture size and rate, and bitrate caps are turned into a
 * single-layer encoder parameter record, once for a camera and once for a screen. Setters store
 * their input and mark the record dirty, and those that affect the size also ask for a recompute;
 * GetEncodeParams then does the work when the inputs are complete. The camera takes bitrate and
 * frame rate from an encode controller fed with a level table, while the screen computes them
 * itself and scales them by a quality ladder. Both fill the same working record, which the encoder
 * owns and rewrites on the next issue.
 */
#include "source/record_encoders.h"

#include <algorithm>
#include <cstring>

#include "source/os_helpers.h"

namespace Corvane {

namespace {

// The highest index that H241State::Set writes in its array of raw words.
constexpr uint32_t kMaxH241Type = 12;
constexpr int32_t kRecordWord = 2;  // the word after the special flags
constexpr int32_t kRecordComplexity = 2;
constexpr int32_t kCameraQosLevel = 2;
constexpr int32_t kScreenQosLevel = 1;
constexpr uint32_t kBaselineProfile = 66;
constexpr uint32_t kMainProfile = 77;

// The camera's templates: one layer each, the factors being the layout's quality, its low
// and high bitrate factors and its lowest and highest frame rates.
struct TemplateRow {
    uint32_t width, height;
    float frameRate, quality, low, high, lowest, highest;
};
constexpr TemplateRow k360pTemplate[] = {
    {640, 360, 6, 0.5f, 0.2f, 0.9f, 6, 12},
    {640, 360, 12, 0.6f, 0.65f, 1.2f, 12, 15},
    {640, 360, 24, 0.6f, 0.8f, 1.2f, 21, 24},
    {1280, 720, 30, 0.8f, 1.1f, 1.5f, 21, 30},
};
// The 720p rows; the 1080p template has the same rows at 1920 x 1080.
constexpr TemplateRow kHdTemplate[] = {
    {1280, 720, 6, 0.3f, 0.2f, 0.4f, 6, 12},
    {1280, 720, 12, 0.4f, 0.65f, 0.6f, 12, 15},
    {1280, 720, 24, 0.6f, 0.75f, 0.8f, 15, 24},
    {1280, 720, 30, 0.8f, 0.75f, 1.35f, 24, 30},
};
constexpr TemplateRow kSmallTemplate = {352, 288, 15, 1.0f, 0.2f, 1.5f, 9, 15};
constexpr TemplateRow kCustomTemplate = {0, 0, 30, 1.0f, 0.2f, 1.5f, 6, 30};

// The size comes from the arguments and not from the row, so the 720p rows can serve 1080p and the
// custom row, whose own size is 0 x 0, can take the encode size.
LayoutRecord Layout(const TemplateRow& row, uint32_t width, uint32_t height) {
    LayoutRecord r;
    r.count = 1;
    r.width[0] = width;
    r.height[0] = height;
    r.frameRate[0] = row.frameRate;
    r.quality[0] = row.quality;
    r.lowFactor[0] = row.low;
    r.highFactor[0] = row.high;
    r.lowestFrameRate[0] = row.lowest;
    r.highestFrameRate[0] = row.highest;
    return r;
}

// Saturates, because a plain cast of a value above INT32_MAX could turn a limit negative.
int32_t ToInt32(uint64_t v) {
    return static_cast<int32_t>(std::min<uint64_t>(v, INT32_MAX));
}

bool IsStandardSize(uint32_t width, uint32_t height) {
    return (width == 640 && height == 360) || (width == 1280 && height == 720) ||
           (width == 1920 && height == 1080);
}

}  // namespace

// --- the H.241 values ----------------------------------------------------------------------

H241State::Effect H241State::Set(uint32_t type, uint32_t value) {
    // A refused type or a zero profile returns with accepted unset and the state untouched.
    Effect e;
    if (type > kMaxH241Type || (type == kH241Profile && value == 0)) return e;
    e.accepted = true;
    // These types bear on the choice of size or rate; the others make the record due again without
    // a new size choice.
    e.recompute = type <= kH241MaxStaticMbps || type == kH241FrameRateCap;
    words[type] = value;
    switch (type) {
        case kH241Profile:
            profileIdc = ResolveProfile(value);
            // A new profile drops the level row, so the level has to be set after the profile
            // before ReadyToIssue lets a record through.
            row = -1;
            break;
        case kH241Level: {
            // An unknown level falls back to row 0. Choosing a level also clears the frame rate
            // cap, the custom limits and the NAL sizes, so those must arrive after it to count.
            const int found = FindLevelRow(value);
            row = found >= 0 ? found : 0;
            rateCap = 0;
            mbps = fs = dpb = 0;
            maxRcmdNalSize = maxNalSize = kInitialNalSize;
            break;
        }
        case kH241CustomMaxMbps: {
            const uint64_t v = CustomMbps(value);
            // A custom limit counts when it exceeds what the row already grants; otherwise 0
            // stands for no custom limit. The frame size and DPB cases below follow the same rule.
            mbps = v > RowMbps() ? v : 0;
            break;
        }
        case kH241CustomMaxFs: {
            const uint64_t v = CustomFs(value);
            fs = v > (HasRow() ? LevelRow(row).maxFs : 0u) ? v : 0;
            break;
        }
        case kH241CustomMaxDpb: {
            const uint64_t v = CustomDpb(value);
            dpb = v > (HasRow() ? LevelRow(row).maxDpbMbs : 0u) ? v : 0;
            break;
        }
        case kH241CustomMaxBrCpb: {
            // The product is taken in 64 bits and then capped for customBitrate. The word divides
            // before it multiplies, so it moves in whole steps: a value of 100 gives 3000000
            // bit/s, 3000000 / 384000 is 7, and the word becomes 7000000.
            const uint64_t bitrate = uint64_t{value} * 30000;
            customBitrate = static_cast<uint32_t>(std::min<uint64_t>(bitrate, UINT32_MAX));
            customBitrateWord = bitrate / 384000 * 1000000;
            e.bitrate = true;
            break;
        }
        case kH241MaxStaticMbps:
            staticMbps = CustomMbps(value);
            break;
        case kH241MaxRcmdNalSize:
            maxRcmdNalSize = value;
            break;
        case kH241MaxNalSize:
            maxNalSize = value;
            break;
        case kH241FrameRateCap:
            // The value counts hundredths of a frame per second: 1500 caps the rate at 15. A value
            // of 0 lifts the cap, since users of rateCap test for more than 0.
            rateCap = static_cast<float>(value) / 100.0f;
            // The cap's word also stands in the custom frame size's place.
            words[kH241CustomMaxFs] = value;
            break;
        default:  // 9 is only kept; 10 and 11 carry nothing
            break;
    }
    return e;
}

// Zero means no limit on either side, so it must not win the minimum. A custom bitrate can raise
// the row's limit but not lower it; a row with maxBr 14000 gives 14000000, and a user cap of
// 2000000 then brings the result down to 2000000.
uint32_t H241State::LevelBitrateCap(uint32_t userCap) const {
    const uint32_t level = HasRow() ? std::max(LevelRow(row).maxBr * 1000, customBitrate) : customBitrate;
    if (level != 0 && userCap != 0) return std::min(level, userCap);
    return level != 0 ? level : userCap;
}

// --- what both encoders share --------------------------------------------------------------

RecordEncoderBase::~RecordEncoderBase() {
    FreeWorking();
}

bool RecordEncoderBase::AllocateWorking() {
    if (m_workingAllocated) {
        // A second Init reuses the record already allocated and just resets it.
        m_working.Reset();
        return true;
    }
    if (m_working.Init() != 0) return false;
    m_workingAllocated = true;
    return true;
}

// The flag makes a repeated call harmless, as when the destructor follows Uninit.
void RecordEncoderBase::FreeWorking() {
    if (m_workingAllocated) m_working.Free();
    m_workingAllocated = false;
}

// Forgets the negotiated values and marks nothing as issued, so a peek yields null until the next
// successful GetEncodeParams. The working record is left to AllocateWorking.
void RecordEncoderBase::ResetShared() {
    m_h241 = H241State{};
    m_candidates.clear();
    m_sizeFlags = m_userCap = 0;
    m_captureWidth = m_captureHeight = 0;
    m_captureRate = 0;
    m_dirty = m_recompute = m_issued = false;
    m_format = EncodeFormatRecord{};
}

void RecordEncoderBase::SetH241Param(uint32_t type, const uint32_t* value) {
    if (value == nullptr) return;
    // The state is updated before the hook runs, because the camera's hook passes the resulting
    // bitrate limit straight to its controller.
    const H241State::Effect e = m_h241.Set(type, *value);
    if (!e.accepted) return;
    m_dirty = true;
    if (e.recompute) m_recompute = true;
    if (e.bitrate) OnBitrateCapChanged();
}

void RecordEncoderBase::SetCandidates(const TvnSignedSize* pairs, uint32_t count) {
    if (pairs == nullptr || count == 0)
        m_candidates.clear();
    else
        m_candidates.assign(pairs, pairs + count);
    MarkRecompute();
}

void RecordEncoderBase::SetSizeFlags(uint32_t flags) {
    if (flags == m_sizeFlags) return;
    m_sizeFlags = flags;
    MarkRecompute();
}

// Returns the record last issued without recomputing it, even if changes are pending. The pointer
// stays the encoder's own, and out2 is nulled whenever it is given.
bool RecordEncoderBase::PeekEncodeParams(krvEncodeParam** out, void** out2) {
    if (out2 != nullptr) *out2 = nullptr;
    if (out == nullptr) return false;
    *out = m_issued && m_workingAllocated ? &m_working : nullptr;
    return *out != nullptr;
}

// The gate before both GetEncodeParams. On refusal the dirty mark stays, so the same request can
// succeed once the missing input has arrived.
bool RecordEncoderBase::ReadyToIssue(krvEncodeParam** out, bool ratesKnown) {
    if (out == nullptr) return false;
    *out = nullptr;
    if (!m_dirty || !m_workingAllocated || m_captureWidth == 0 || m_captureHeight == 0 || !ratesKnown) return false;
    if (m_h241.profileIdc == 0 || !m_h241.HasRow()) {
        // With the profile or level gone, the earlier record no longer matches the negotiation, so
        // peeking stops returning it as well.
        m_issued = false;
        return false;
    }
    return true;
}

// Writes the fields that camera and screen share, with one spatial and one temporal layer. Size,
// bitrate, frame rate and QoS level of layer 0 are left to the caller, which sets them afterwards.
void RecordEncoderBase::FillWorking(uint16_t connectMode, float inputRate, float actualRate) {
    krvEncodeParam& p = m_working;
    p.nInputFrameRate = inputRate;
    p.nActualFrameRate = actualRate;
    p.nConnectMode = connectMode;
    p.nSourceLevel = 1;
    p.nSourceProcFlag = 0;
    p.nPreprocLevel = kRecordWord;
    p.nSpatialLayerNum = 1;

    krvEncodeLayerParam& l = p.pSpatialLayer[0];
    const uint32_t profile = m_h241.profileIdc;
    l.nCodecMode = 0;
    // Profile 66 maps to index 0, 77 to 1 and the rest to 2.
    l.nProfileIdx = profile == kBaselineProfile ? 0 : profile == kMainProfile ? 1 : 2;
    l.nLevelIdx = static_cast<int8_t>(m_h241.row);
    // The macroblock rates are handed on when the size flags ask for one-frame planning and a
    // static rate was negotiated; otherwise both fields are 0.
    const bool custom = (m_sizeFlags & kPlanOneFps) != 0 && m_h241.staticMbps != 0;
    l.nCustomMaxMbps = custom ? ToInt32(m_h241.WorkingMbps()) : 0;
    l.nMaxStaticMbps = custom ? ToInt32(std::max(m_h241.staticMbps, m_h241.RowMbps())) : 0;
    l.nTemporalLayerNum = 1;
    l.nFixQp = -1;
    l.nLayerComplexityLevel = kRecordComplexity;
    // Baseline H.264 has no CABAC, so its entropy coding mode has to differ from that of the other
    // profiles.
    l.nEntropyCodingMode = profile == kBaselineProfile ? 1 : 0;
    l.stRandomAccessCtrl.nPeriod = 0;
    l.stRandomAccessCtrl.nFixQp = -1;
    l.stReferenceFrameCtrl.nRefFrameNum = 1;
    l.stReferenceFrameCtrl.nSingleRefUsed = 1;
    l.stReferenceFrameCtrl.nLongTermRefEnabled = 0;
    l.stSliceThreadInfoCtrl.nSliceBytes = ToInt32(m_h241.maxNalSize);
    l.stSliceThreadInfoCtrl.nSliceNum = 0;
    l.stSliceThreadInfoCtrl.nThreadNum = 0;
}

// --- the camera ----------------------------------------------------------------------------

CameraRecordEncoder::CameraRecordEncoder(Clock clock)
    : m_controller(std::make_unique<CEncodeController>(std::move(clock))) {}

CameraRecordEncoder::CameraRecordEncoder(std::unique_ptr<CEncodeController> controller)
    : m_controller(std::move(controller)) {}

CameraRecordEncoder::~CameraRecordEncoder() = default;

// Brings the encoder to a state with no negotiated values and the 720p template loaded. The table
// is sized and the controller initialised before LoadTemplate, which writes into the one and
// configures the other.
bool CameraRecordEncoder::Init(uint32_t mode) {
    ResetShared();
    m_mode = mode;
    m_flagA = m_allow1080 = 0;
    m_requestedRate = 0;
    m_table.assign(kMaxLayoutSettings, EncodeLevelEntry{});
    m_levelCount = 0;
    m_defaultLevel = 0;
    m_maxLevel = -1;
    m_hasEncodeSize = false;
    m_encodeSize = {};
    if (!AllocateWorking() || !m_controller->Init(mode)) return false;
    LoadTemplate(1280, 720);
    return true;
}

// Releases the working record and the table's memory; Init has to run again before further use,
// because LoadTemplate writes into a table that Init sized.
void CameraRecordEncoder::Uninit() {
    FreeWorking();
    m_controller->Uninit();
    m_table.clear();
    m_table.shrink_to_fit();
    m_levelCount = 0;
}

void CameraRecordEncoder::SetFlagA(uint8_t on) {
    if (on == m_flagA) return;
    m_flagA = on;
    MarkRecompute();
}

void CameraRecordEncoder::SetAllow1080(uint8_t on) {
    if (on == m_allow1080) return;
    m_allow1080 = on;
    MarkRecompute();
}

void CameraRecordEncoder::SetBitrateCap(uint32_t bitrate) {
    m_userCap = bitrate;
    OnBitrateCapChanged();
    m_dirty = true;
}

void CameraRecordEncoder::OnBitrateCapChanged() {
    m_controller->OnBandwidth(LevelBitrateCap(), 0, 1);
}

bool CameraRecordEncoder::SetCaptureSize(uint32_t width, uint32_t height, float frameRate) {
    m_captureWidth = width;
    m_captureHeight = height;
    m_captureRate = frameRate;
    m_dirty = true;
    // Until a size has been chosen, the controller sees the capture raised to at least 640 x 360,
    // so 320 x 240 counts as 640 x 360. Afterwards it keeps the encode size, and this call brings
    // it just a new frame rate.
    const TvnSize size =
        m_hasEncodeSize ? m_encodeSize : TvnSize{std::max(width, 640u), std::max(height, 360u)};
    m_controller->SetCaptureSize(size.width, size.height, frameRate);

    krvEncodeParam* issued = nullptr;
    // A record the controller has already issued has its rates patched into the working record at
    // once, so a peek sees them before the next GetEncodeParams.
    if (m_controller->PeekEncodeParams(&issued) && issued != nullptr && m_workingAllocated) {
        m_working.nInputFrameRate = issued->nInputFrameRate;
        // The actual rate can only fall here; a requested rate below the controller's stays in
        // force.
        m_working.nActualFrameRate = std::min(m_working.nActualFrameRate, issued->nActualFrameRate);
        const int layers = std::min(m_working.nSpatialLayerNum, issued->nSpatialLayerNum);
        for (int i = 0; i < layers; ++i) {
            float rate = issued->pSpatialLayer[i].nFrameRate;
            if (m_h241.rateCap > 0) rate = std::min(rate, m_h241.rateCap);
            m_working.pSpatialLayer[i].nFrameRate = rate;
        }
    }
    return true;
}

bool CameraRecordEncoder::SetFrameRate(float frameRate) {
    // The rate is kept for the next build, and when the controller has issued a record the working
    // one is adjusted in place, never above the controller's input rate.
    m_requestedRate = frameRate;
    krvEncodeParam* issued = nullptr;
    if (m_controller->PeekEncodeParams(&issued) && issued != nullptr && m_workingAllocated)
        m_working.nActualFrameRate = std::min(frameRate, issued->nInputFrameRate);
    return true;
}

bool CameraRecordEncoder::GetEncodeParams(krvEncodeParam** out) {
    if (!ReadyToIssue(out, m_captureRate != 0 && m_requestedRate != 0)) return false;
    // Recompute comes before the controller is asked, since it may give it a new size, level table
    // and highest level, which the issued parameters should reflect.
    if (m_recompute) {
        Recompute();
        m_recompute = false;
    }
    m_dirty = false;
    krvEncodeParam* issued = nullptr;
    if (!m_controller->GetEncodeParams(&issued) || issued == nullptr) return false;
    BuildWorking(*issued);
    *out = &m_working;
    m_issued = true;
    return true;
}

void CameraRecordEncoder::Recompute() {
    const uint32_t* w = m_h241.words;
    CalcVideoRecordParams(w[kH241Profile], w[kH241Level], w[kH241CustomMaxMbps], w[kH241CustomMaxFs],
                          w[kH241CustomMaxDpb], static_cast<uint16_t>(w[kH241MaxNalSize]), Candidates(),
                          CandidateCount(), m_sizeFlags, m_allow1080 != 0, &m_format);
    // The size is chosen from the limits held in H241State, whereas m_format above is calculated
    // from the raw words.
    const CameraSizeChoice choice =
        SelectCameraSize(m_h241.row, m_h241.mbps, m_h241.fs, m_h241.dpb, m_h241.rateCap, m_sizeFlags,
                         m_allow1080 != 0, Candidates(), CandidateCount());
    // An unchanged size ends here, so the controller keeps its level table and its current state
    // instead of being loaded afresh.
    if (m_hasEncodeSize && choice.size.width == m_encodeSize.width &&
        choice.size.height == m_encodeSize.height)
        return;
    m_encodeSize = choice.size;
    m_hasEncodeSize = true;
    m_controller->SetCaptureSize(m_encodeSize.width, m_encodeSize.height, m_captureRate);
    LoadTemplate(m_encodeSize.width, m_encodeSize.height);
    // The highest level the encode size holds, else the template's own.
    int32_t level = m_defaultLevel;
    // The search runs from the top, so the first level that fits is the highest. It matters where
    // a template reaches beyond the encode size: the one for 640 x 360 also has a 1280 x 720 row,
    // which must not be used then.
    for (int32_t i = static_cast<int32_t>(m_levelCount) - 1; i >= 0; --i) {
        const EncodeLevelEntry& e = m_table[static_cast<size_t>(i)];
        if (e.width[0] <= m_encodeSize.width && e.height[0] <= m_encodeSize.height) {
            level = i;
            break;
        }
    }
    m_maxLevel = level;
    // The level is an index into the table that LoadTemplate has just handed over, so it is set
    // after the load.
    m_controller->SetMaxLevel(level);
    m_controller->OnBandwidth(LevelBitrateCap(), 0, 1);
}

// Picks template rows by size, lays them out into m_table and hands the table to the controller.
// For example, 1920 x 1080 takes the HD rows at full size when 1080 is allowed and at 1280 x 720
// when it is not, while 1280 x 400 takes the 360p rows.
void CameraRecordEncoder::LoadTemplate(uint32_t width, uint32_t height) {
    LayoutRecord records[4];
    uint32_t count = 4;
    // A width or height of 0 keeps the row's own value.
    const auto four = [&](const TemplateRow(&rows)[4], uint32_t w, uint32_t h) {
        for (int i = 0; i < 4; ++i)
            records[i] = Layout(rows[i], w == 0 ? rows[i].width : w, h == 0 ? rows[i].height : h);
    };
    const auto one = [&](const TemplateRow& row, uint32_t w, uint32_t h) {
        records[0] = Layout(row, w, h);
        count = 1;
    };
    // With candidates set, a size outside the three standard ones gets a single layer of exactly
    // that size, for example 960 x 540; without candidates the same size would take the 360p rows.
    if (!m_candidates.empty() && !IsStandardSize(width, height)) {
        one(kCustomTemplate, width, height);
    } else if (m_allow1080 != 0 && width > 1919) {
        if (height >= 1080)
            four(kHdTemplate, 1920, 1080);
        else if (height > 719)
            four(kHdTemplate, 0, 0);
        else if (height > 359)
            four(k360pTemplate, 0, 0);
        else
            one(kSmallTemplate, kSmallTemplate.width, kSmallTemplate.height);
    } else if (width < 1280) {
        if (width < 640 || height < 360)
            one(kSmallTemplate, kSmallTemplate.width, kSmallTemplate.height);
        else
            four(k360pTemplate, 0, 0);
    } else if (height > 719) {
        four(kHdTemplate, 0, 0);
    } else if (height > 359) {
        four(k360pTemplate, 0, 0);
    } else {
        one(kSmallTemplate, kSmallTemplate.width, kSmallTemplate.height);
    }

    uint32_t indices[4] = {};
    m_levelCount = 0;
    // A failed layout leaves no levels, so the search in Recompute finds nothing and falls back to
    // m_defaultLevel.
    if (!ComputeLayout(records, count, false, indices, m_table.data(), &m_levelCount, true)) m_levelCount = 0;
    m_defaultLevel = static_cast<int32_t>(indices[0]);
    EncodeControlConfig config{};
    ComputeLayoutParams(2, 0, 0, 0, 0, &config);
    m_controller->SetLevelTable(m_table.data(), m_levelCount, &config);
    m_controller->ClearInitialReduction();
    m_controller->ClearQpOffset();
}

// Reduces the controller's record to one layer. The copy comes first, because FillWorking and the
// lines after it overwrite parts of it; if it fails, a reset record is filled from the same
// values.
void CameraRecordEncoder::BuildWorking(const krvEncodeParam& issued) {
    if (m_working.CopyFrom(issued) != 0) m_working.Reset();
    // The top layer is the one kept: index 2 of three layers. A count of 0 still reads index 0 and
    // not -1.
    const krvEncodeLayerParam& top = issued.pSpatialLayer[std::max(issued.nSpatialLayerNum, 1) - 1];
    const int32_t width = top.nWidth, height = top.nHeight, bitrate = top.nBitrate;
    float rate = top.nFrameRate;
    if (m_h241.rateCap > 0) rate = std::min(rate, m_h241.rateCap);

    FillWorking(kStreamKindRecord, m_captureRate, std::min(m_captureRate, m_requestedRate));
    krvEncodeLayerParam& l = m_working.pSpatialLayer[0];
    l.nWidth = width;
    l.nHeight = height;
    l.nBitrate = bitrate;
    l.nFrameRate = rate;
    if (l.pTemporalFrameRate != nullptr) l.pTemporalFrameRate[0] = rate;
    l.nLayerQosLevel = kCameraQosLevel;
}

void CameraRecordEncoder::NoteControllerChange() {
    // A change the controller reports must not hide one the owner made.
    if (m_controller->IsChanged()) m_dirty = true;
}

void CameraRecordEncoder::OnSendStats(uint32_t sent, uint32_t confirmed, uint32_t lost, uint32_t interval,
                                      uint32_t direction, bool* steppingDown) {
    m_controller->OnSendStats(sent, confirmed, lost, interval, direction);
    // Reported when the controller is stepping down and also has a change pending, so a step
    // already taken up is not announced again.
    if (steppingDown != nullptr) *steppingDown = m_controller->IsSteppingDown() && m_controller->IsChanged();
    NoteControllerChange();
}

void CameraRecordEncoder::OnFrameStats(const RecordFrameStats* records, uint32_t count) {
    if (records == nullptr || count == 0) return;
    // The controller reads a record type of its own, so the three fields are copied over one by
    // one.
    std::vector<FrameStatsRecord> converted(count);
    for (uint32_t i = 0; i < count; ++i) {
        converted[i].endOfBatch = records[i].endOfBatch;
        converted[i].layer = records[i].layer;
        converted[i].quantiser = records[i].quantiser;
    }
    m_controller->OnFrameStats(converted.data(), count);
    NoteControllerChange();
}

void CameraRecordEncoder::OnCpuStatus(const CpuStatusSample& sample) {
    m_controller->OnCpuStatus(sample);
    NoteControllerChange();
}

// --- the screen ----------------------------------------------------------------------------

namespace {

// Neither factor rises from one step to the next: step 0 leaves both whole, and later steps lower
// one, the other or both.
constexpr ScreenRecordEncoder::QualityFactors kLadder[ScreenRecordEncoder::kQualitySteps] = {
    {1, 1},       {0.9f, 1},    {0.8f, 1},    {0.8f, 0.9f}, {0.8f, 0.8f},
    {0.7f, 0.8f}, {0.6f, 0.8f}, {0.5f, 0.8f}, {0.5f, 0.7f}, {0.5f, 0.6f},
    {0.5f, 0.5f}, {0.5f, 0.4f}, {0.5f, 0.3f}, {0.5f, 0.2f}, {0.5f, 0.1f},
};
constexpr uint32_t kStepHoldMs = 1000;
constexpr uint32_t kLowDelivery = 80;
constexpr uint64_t kBudgetFor1080 = 8160;
constexpr uint64_t kRateFor1080 = 8099;

}  // namespace

ScreenRecordEncoder::QualityFactors ScreenRecordEncoder::Ladder(int step) {
    return kLadder[std::clamp(step, 0, kQualitySteps - 1)];
}

// An empty clock falls back to the system tick count in milliseconds, the unit the step hold is
// measured in.
ScreenRecordEncoder::ScreenRecordEncoder(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(GetTickCountMs)) {}

ScreenRecordEncoder::~ScreenRecordEncoder() = default;

bool ScreenRecordEncoder::Init(uint32_t mode) {
    ResetShared();
    m_mode = mode;
    m_lowRate = m_fitToSource = m_highRate = 0;
    m_chosen = m_computed = {};
    m_budget = 0;
    m_computedRate = 0;
    m_step = 0;
    // With both flags clear, the first step in either direction need not wait out the hold time.
    m_risen = m_fallen = false;
    m_lastRise = m_lastFall = 0;
    m_bitrateChanged = false;
    return AllocateWorking();
}

void ScreenRecordEncoder::Uninit() {
    FreeWorking();
}

// Setting a flag to the value it has changes nothing, so it does not trigger a new size choice.
void ScreenRecordEncoder::SetFlag(uint8_t& flag, uint8_t on) {
    if (flag == on) return;
    flag = on;
    MarkRecompute();
}

void ScreenRecordEncoder::SetLowRate(uint8_t on) {
    SetFlag(m_lowRate, on);
}
void ScreenRecordEncoder::SetFitToSource(uint8_t on) {
    SetFlag(m_fitToSource, on);
}
void ScreenRecordEncoder::SetHighRate(uint8_t on) {
    SetFlag(m_highRate, on);
}

bool ScreenRecordEncoder::SetCaptureSize(uint32_t width, uint32_t height, float frameRate) {
    // A new size needs a new choice; a new frame rate does not, because GetEncodeParams reads the
    // capture rate at every issue.
    if (width != m_captureWidth || height != m_captureHeight) m_recompute = true;
    m_captureWidth = width;
    m_captureHeight = height;
    m_captureRate = frameRate;
    m_dirty = true;
    return true;
}

void ScreenRecordEncoder::SetBitrateCap(uint32_t bitrate) {
    m_userCap = bitrate;
    m_dirty = m_bitrateChanged = true;
}

void ScreenRecordEncoder::OnQualityTick(bool forced) {
    // An unforced tick counts as full delivery and so climbs back towards step 0; a forced one
    // lowers the quality.
    StepQuality(forced, 100);
}

void ScreenRecordEncoder::OnDelivery(uint32_t sent, uint32_t confirmed) {
    if (sent == 0) return;
    // Whole percents rounded down: 199 of 200 gives 99, which is not full delivery. A count of 0
    // sent has left above, so nothing divides by zero.
    StepQuality(false,
                static_cast<uint32_t>(std::min<uint64_t>(uint64_t{confirmed} * 100 / sent, UINT32_MAX)));
}

// Moves one step along the ladder at a time. Below 80 percent, or when forced, quality goes down;
// at exactly 100 it comes back up; 80 to 99, and anything above 100, leave it alone. Each
// direction has its own timer and waits more than 1000 ms after its last step. The step takes
// effect when the record is next issued, so dirty is enough and no recompute is needed.
void ScreenRecordEncoder::StepQuality(bool forced, uint32_t percent) {
    const uint32_t now = Now();
    if (forced || percent < kLowDelivery) {
        // The flag, and not a time of 0, tells that no step was taken yet, since 0 is a valid
        // clock value. The unsigned difference stays right when the tick count wraps.
        if (m_step < kQualitySteps - 1 && (!m_risen || now - m_lastRise > kStepHoldMs)) {
            ++m_step;
            m_risen = true;
            m_lastRise = now;
            m_dirty = true;
        }
    } else if (percent == 100) {
        if (m_step > 0 && (!m_fallen || now - m_lastFall > kStepHoldMs)) {
            --m_step;
            m_fallen = true;
            m_lastFall = now;
            m_dirty = true;
        }
    }
}

bool ScreenRecordEncoder::GetEncodeParams(krvEncodeParam** out) {
    if (!ReadyToIssue(out, m_captureRate >= 1)) return false;
    const TvnSize capture{m_captureWidth, m_captureHeight};
    if (m_recompute) {
        const uint32_t* w = m_h241.words;
        CalcShareRecordParams(w[kH241Profile], w[kH241Level], w[kH241CustomMaxMbps], w[kH241CustomMaxFs],
                              w[kH241CustomMaxDpb], static_cast<uint16_t>(w[kH241MaxNalSize]), Candidates(),
                              CandidateCount(), m_lowRate != 0, m_highRate != 0, m_sizeFlags, &m_format);
        const uint64_t dpb = (m_sizeFlags & kIgnoreDpb) != 0 ? kUnlimited : m_h241.dpb;
        // The size chosen last time goes in as an argument and is replaced by the result, so
        // m_chosen must not be cleared beforehand.
        const ShareSizeChoice c = SelectShareSize(ShareRate(m_lowRate != 0, m_highRate != 0, m_sizeFlags),
                                                  m_h241.row, capture, m_h241.mbps, m_h241.fs, dpb,
                                                  m_h241.rateCap, Candidates(), CandidateCount(), m_chosen);
        m_chosen = c.size;
        m_budget = c.budget;
        // Runs after m_chosen is stored, because it derives the encoded size from it.
        ComputeShareSize(c.budget);
        m_recompute = false;
    }

    const float ceiling = m_highRate != 0 ? 30.0f : 25.0f;
    // The lower of the computed and the capture rate, held between 1 and 25, or 30 with the high
    // rate. A limit of 11 with a capture at 30 gives 11.
    const float f = std::min(std::max(std::min(m_computedRate, m_captureRate), 1.0f), ceiling);
    const QualityFactors q = Ladder(m_step);
    FillWorking(m_fitToSource != 0 ? 0x3300 : kStreamKindRecord, m_captureRate, m_captureRate);
    krvEncodeLayerParam& l = m_working.pSpatialLayer[0];
    l.nWidth = static_cast<int32_t>(m_computed.width);
    l.nHeight = static_cast<int32_t>(m_computed.height);
    // The ladder may halve a rate that is already 1, so the floor is applied again: 0.5 becomes 1.
    l.nFrameRate = std::max(q.frameRate * f, 1.0f);
    if (l.pTemporalFrameRate != nullptr) l.pTemporalFrameRate[0] = l.nFrameRate;
    // The product is formed in double and capped before the cast, since the unsigned limit may lie
    // above INT32_MAX.
    l.nBitrate = static_cast<int32_t>(
        std::min<double>(static_cast<double>(LevelBitrateCap()) * static_cast<double>(q.bitrate), INT32_MAX));
    l.nLayerQosLevel = kScreenQosLevel;
    *out = &m_working;
    m_dirty = m_bitrateChanged = false;
    m_issued = true;
    return true;
}

void ScreenRecordEncoder::ComputeShareSize(uint64_t budget) {
    const TvnSize capture{m_captureWidth, m_captureHeight};
    const H264LevelRow& row = LevelRow(m_h241.row);
    if (!m_candidates.empty()) {
        // A size chosen from the candidates is used as it is; clamping could turn it into one that
        // was not offered.
        m_computed = m_chosen;
    } else {
        // The macroblocks available to a frame at 5 or 10 frames per second. A rate of 40500 gives
        // 8100 at 5, just above the 8099 needed for 1080, but 4050 at 10.
        const uint64_t perFrame = std::max<uint64_t>(row.maxMbps, m_h241.mbps) / (m_lowRate != 0 ? 5u : 10u);
        const bool allow1080 = budget >= kBudgetFor1080 && (capture.width > 1440 || capture.height > 900) &&
                               perFrame > kRateFor1080;
        TvnSize s = ClampShareSize(m_chosen, allow1080, m_fitToSource != 0, capture);
        // The side-by-side minimum keeps the result from exceeding the capture in either
        // dimension.
        if (m_fitToSource != 0) s = {std::min(s.width, capture.width), std::min(s.height, capture.height)};
        m_computed = s;
    }
    uint64_t rate = m_highRate != 0 ? 30 : 25;
    // The rate is limited by the macroblock rate unless one-frame planning has a static rate to go
    // by.
    if ((m_sizeFlags & kPlanOneFps) == 0 || m_h241.staticMbps == 0) {
        // A size under 16 pixels on a side still takes one macroblock that way.
        const uint64_t mbs =
            std::max<uint64_t>(m_computed.height / 16, 1) * std::max<uint64_t>(m_computed.width / 16, 1);
        // Integer division rounds down: 1280 x 720 has 45 x 80 = 3600 macroblocks, so 40500 a
        // second allows 11 frames. A result of 0 is raised to 1 in GetEncodeParams.
        rate = std::min(rate, std::max<uint64_t>(m_h241.mbps, row.maxMbps) / mbs);
    }
    float computed = static_cast<float>(rate);
    if (m_h241.rateCap > 0 && m_h241.rateCap < computed) computed = m_h241.rateCap;
    m_computedRate = computed;
}

}  // namespace Corvane
