// The parameters of a single-stream encoder that serves a receiver described by ITU-T H.241
// capability parameters (profile, level and custom limits), for a camera and for a shared
// screen. Both keep the H.241 values as given and the limits derived from them, and issue one
// krvEncodeParam record that respects the receiver's level, together with the negotiated
// format record for their owner.
//
// The camera encoder embeds an encode controller fed with a level table built from a template
// that suits the level's size, and narrows the controller's choice to one layer. The screen
// encoder needs no controller: it sizes the picture from the level's macroblock budget and
// the source's aspect, and steps bitrate and frame rate down a fifteen-step ladder on
// delivery feedback.
//
// The H.241 values come from the far end of a call. One owner thread makes every call;
// nothing is locked. Missing profile or level yields no parameters.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/util/krv_codec_params.h"
#include "source/encode_controller.h"
#include "source/layout_table.h"
#include "source/record_size.h"

namespace Corvane {

// The H.241 parameter types SetH241Param takes.
enum H241ParamType : uint32_t {
    kH241Profile = 0,         // H.241 profile bits, or profile_idc << 16; 0 is ignored
    kH241Level = 1,           // H.241 level code, or level_idc << 16
    kH241CustomMaxMbps = 2,   // units of 500 macroblocks/s
    kH241CustomMaxFs = 3,     // units of 256 macroblocks
    kH241CustomMaxDpb = 4,    // units of 32768 bytes
    kH241CustomMaxBrCpb = 5,  // units of 30000 bit/s
    kH241MaxStaticMbps = 6,   // units of 500 macroblocks/s
    kH241MaxRcmdNalSize = 7,  // bytes
    kH241MaxNalSize = 8,      // bytes: the slice size of the encoded layer
    kH241Stored9 = 9,
    kH241Accepted10 = 10,
    kH241Accepted11 = 11,
    kH241FrameRateCap = 12,  // hundredths of a frame a second
};

// The H.241 values as given (one raw word per type) and the working limits they yield.
struct H241State {
    static constexpr uint32_t kInitialNalSize = 1100;
    struct Effect {
        bool accepted = false;   // the type is known (and a profile not 0)
        bool recompute = false;  // the format and the size need computing again
        bool bitrate = false;    // the bitrate cap may have changed
    };
    Effect Set(uint32_t type, uint32_t value);

    // A level row, once one is known; its row limits otherwise count as 0.
    bool HasRow() const { return row >= 0; }
    uint64_t RowMbps() const { return HasRow() ? LevelRow(row).maxMbps : 0; }
    uint64_t WorkingMbps() const { return std::max(mbps, RowMbps()); }
    // The row's MaxBR or the custom bitrate, whichever is higher, against the owner's cap:
    // the smaller of the two that are set.
    uint32_t LevelBitrateCap(uint32_t userCap) const;

    uint32_t words[13] = {};
    uint32_t profileIdc = 0;  // 0: none
    int row = -1;             // -1: none
    uint64_t mbps = 0;        // custom limits above the row's, else 0
    uint64_t fs = 0;
    uint64_t dpb = 0;
    uint32_t customBitrate = 0;  // bit/s
    uint64_t customBitrateWord = 0;
    uint64_t staticMbps = 0;
    uint32_t maxRcmdNalSize = kInitialNalSize;
    uint32_t maxNalSize = kInitialNalSize;
    float rateCap = 0;  // frames a second; 0: none
};

// What both encoders share: the H.241 state, the candidates, the size flags, the owner's
// bitrate cap, the marks and the working record.
class RecordEncoderBase {
public:
    RecordEncoderBase() = default;
    virtual ~RecordEncoderBase();
    RecordEncoderBase(const RecordEncoderBase&) = delete;
    RecordEncoderBase& operator=(const RecordEncoderBase&) = delete;

    // A null value or a type above 12 is ignored; every other type marks the parameters
    // dirty, types 0-6 and 12 the format and size for computing again.
    void SetH241Param(uint32_t type, const uint32_t* value);
    // Copies the pairs; a count of 0 clears them.
    void SetCandidates(const TvnSignedSize* pairs, uint32_t count);
    void SetSizeFlags(uint32_t flags);
    // *out = the working record when parameters were issued, else null; *out2 = null.
    bool PeekEncodeParams(krvEncodeParam** out, void** out2 = nullptr);

    const EncodeFormatRecord& GetFormatRecord() const { return m_format; }
    const H241State& GetH241() const { return m_h241; }
    uint32_t LevelBitrateCap() const { return m_h241.LevelBitrateCap(m_userCap); }

protected:
    static constexpr uint16_t kStreamKindRecord = 0x3000;  // kind 0, then 0x30

    bool AllocateWorking();
    void FreeWorking();
    void ResetShared();
    const TvnSignedSize* Candidates() const { return m_candidates.empty() ? nullptr : m_candidates.data(); }
    uint32_t CandidateCount() const { return static_cast<uint32_t>(m_candidates.size()); }
    void MarkRecompute() { m_recompute = m_dirty = true; }
    // GetEncodeParams' common first step: false while nothing can be issued (nothing dirty,
    // no capture, the rates unknown), the issued mark cleared without profile or level.
    bool ReadyToIssue(krvEncodeParam** out, bool ratesKnown);
    // The header and layer 0 of the one-layer working record, but for the layer's size,
    // frame rate, bitrate and QoS level.
    void FillWorking(uint16_t connectMode, float inputRate, float actualRate);
    virtual void OnBitrateCapChanged() {}

    H241State m_h241;
    std::vector<TvnSignedSize> m_candidates;
    uint32_t m_sizeFlags = 0;
    uint32_t m_userCap = 0;
    uint32_t m_captureWidth = 0;
    uint32_t m_captureHeight = 0;
    float m_captureRate = 0;
    bool m_dirty = false;
    bool m_recompute = false;
    bool m_issued = false;
    EncodeFormatRecord m_format{};
    krvEncodeParam m_working{};
    bool m_workingAllocated = false;
};

// An encoded frame as the camera's encoder reports it (16 bytes).
struct RecordFrameStats {
    uint8_t carried[12] = {};
    uint8_t endOfBatch = 0;
    uint8_t layer = 0;
    uint8_t quantiser = 0;
    uint8_t carried15 = 0;
};
static_assert(sizeof(RecordFrameStats) == 16);

class CameraRecordEncoder : public RecordEncoderBase {
public:
    using Clock = CEncodeController::Clock;
    // `clock` goes to the embedded controller.
    explicit CameraRecordEncoder(Clock clock = {});
    // With a controller of the caller's (never null).
    explicit CameraRecordEncoder(std::unique_ptr<CEncodeController> controller);
    ~CameraRecordEncoder() override;

    // Every member back to its start, the controller's Init with `mode` and the 720p-class
    // template loaded; false when the working record cannot be allocated.
    bool Init(uint32_t mode);
    void Uninit();
    // A change marks the format and size for computing again.
    void SetFlagA(uint8_t on);
    void SetAllow1080(uint8_t on);
    void SetBitrateCap(uint32_t bitrate);
    // The controller gets the chosen encode size (before one is chosen, at least 640 x 360)
    // and the rate; issued parameters take its frame rates at once.
    bool SetCaptureSize(uint32_t width, uint32_t height, float frameRate);
    bool SetFrameRate(float frameRate);
    // *out = the working record, true, when the controller issues a record; else null.
    bool GetEncodeParams(krvEncodeParam** out);

    // Feedback for the controller; each leaves the parameters dirty when the controller
    // changed. *steppingDown (may be null): the controller is stepping down and changed.
    void OnSendStats(uint32_t sent, uint32_t confirmed, uint32_t lost, uint32_t interval, uint32_t direction,
                     bool* steppingDown);
    void OnFrameStats(const RecordFrameStats* records, uint32_t count);
    void OnCpuStatus(const CpuStatusSample& sample);

    const CEncodeController& GetController() const { return *m_controller; }
    const EncodeLevelEntry* GetLevelTable() const { return m_table.data(); }
    uint32_t GetLevelCount() const { return m_levelCount; }
    int32_t GetMaxLevel() const { return m_maxLevel; }
    bool HasEncodeSize() const { return m_hasEncodeSize; }
    TvnSize GetEncodeSize() const { return m_encodeSize; }

private:
    void OnBitrateCapChanged() override;
    void Recompute();
    // The level table of the template that suits the size, handed to the controller.
    void LoadTemplate(uint32_t width, uint32_t height);
    void BuildWorking(const krvEncodeParam& issued);
    void NoteControllerChange();

    std::unique_ptr<CEncodeController> m_controller;
    uint32_t m_mode = 0;
    uint8_t m_flagA = 0;
    uint8_t m_allow1080 = 0;
    float m_requestedRate = 0;
    std::vector<EncodeLevelEntry> m_table;
    uint32_t m_levelCount = 0;
    int32_t m_defaultLevel = 0;
    int32_t m_maxLevel = -1;
    bool m_hasEncodeSize = false;
    TvnSize m_encodeSize;
};

class ScreenRecordEncoder : public RecordEncoderBase {
public:
    using Clock = std::function<uint32_t()>;
    static constexpr int kQualitySteps = 15;
    struct QualityFactors {
        float bitrate, frameRate;
    };
    static QualityFactors Ladder(int step);

    // `clock` empty: the system's millisecond tick count.
    explicit ScreenRecordEncoder(Clock clock = {});
    ~ScreenRecordEncoder() override;

    bool Init(uint32_t mode);
    void Uninit();
    // A change marks the format and size for computing again.
    void SetLowRate(uint8_t on);
    void SetFitToSource(uint8_t on);
    void SetHighRate(uint8_t on);
    bool SetCaptureSize(uint32_t width, uint32_t height, float frameRate);
    void SetBitrateCap(uint32_t bitrate);
    // Forced: a step down the ladder; otherwise a full delivery's step back up.
    void OnQualityTick(bool forced);
    // Below 80 % confirmed: a step down the ladder; 100 %: a step back up; at most one step
    // each way a second. Nothing sent says nothing.
    void OnDelivery(uint32_t sent, uint32_t confirmed);
    bool GetEncodeParams(krvEncodeParam** out);

    int GetQualityStep() const { return m_step; }
    TvnSize GetChosenSize() const { return m_chosen; }
    TvnSize GetComputedSize() const { return m_computed; }
    uint64_t GetBudget() const { return m_budget; }
    float GetComputedRate() const { return m_computedRate; }

private:
    void StepQuality(bool forced, uint32_t percent);
    void SetFlag(uint8_t& flag, uint8_t on);
    void ComputeShareSize(uint64_t budget);
    uint32_t Now() const { return m_clock(); }

    Clock m_clock;
    uint32_t m_mode = 0;
    uint8_t m_lowRate = 0;
    uint8_t m_fitToSource = 0;
    uint8_t m_highRate = 0;
    TvnSize m_chosen;
    uint64_t m_budget = 0;
    TvnSize m_computed;
    float m_computedRate = 0;
    int m_step = 0;
    bool m_risen = false;
    bool m_fallen = false;
    uint32_t m_lastRise = 0;
    uint32_t m_lastFall = 0;
    bool m_bitrateChanged = false;
};

}  // namespace Corvane
