// The encode controller for a shared screen. It takes only the source size it was configured
// for; at the lowest level it lowers the frame rate (six steps) where the camera controller
// would have nowhere to go; a down decision may go only as far as the measured excess of the
// sending rate over the bandwidth justifies; the temporal layers suit screen content (with
// an optional 1 fps and 5 fps layer); and a low HD bitrate cap reduces the layer structure.
//
// As its base: one owner thread, the injected millisecond clock, nothing locked.
#pragma once

#include <cstdint>
#include <deque>

#include "source/encode_controller.h"

namespace Corvane {

class CShareVideoController : public CEncodeController {
public:
    static constexpr uint32_t kFrameRateSteps = 6;

    explicit CShareVideoController(Clock clock = {});

    // The base's, then usage at 90 %, no initial reduction and no quantiser offset; the
    // frame-rate step, the excess samples, the saved state and the options start again.
    bool Init(uint32_t mode) override;
    bool SetLevelTable(const EncodeLevelEntry* entries, uint32_t count,
                       const EncodeControlConfig* config) override;
    // Refuses (false, the size and rate kept) a size other than the configured source size,
    // each side rounded up to even first.
    bool SetCaptureSize(uint32_t width, uint32_t height, float frameRate) override;
    // A bandwidth rise alone never moves the level up: only with full delivery, a full
    // estimate and the frame rate back at its full step.
    void OnBandwidth(uint32_t bandwidth, uint16_t value, uint32_t direction) override;
    void SetHdBitrateCap(uint32_t bitrate) override;
    // The base's status, and bit 24 the layer reduction, bit 25 modeFlag, bit 26 hdFlag.
    void GetStatus(EncodeControlStatus* out) const override;
    // Mode word 1, no special flags, complexity 2, rates from GetTemporalLayout.
    void BuildEncodeParams(const EncodeLevelEntry& entry, krvEncodeParam* out) override;
    bool GetTemporalLayout(const EncodeLevelEntry& entry, const krvEncodeLayerParam* layers, int layer,
                           float* frameRate, uint8_t* temporalCount, float* temporalRates) override;
    // Bytes: want a 1 fps layer, want a 5 fps layer, want the full-rate layer (any nonzero
    // byte from the third on). True when at least two are set under modeFlag.
    virtual bool SetShareOptions(uint32_t length, const uint8_t* bytes);

    // The delivery of a direction since the last report, as OnSendStats, with the sending
    // rate checked against the bandwidth first; *lowRate (may be null) = 1 when the excess
    // of the last 3000 ms sums below 0.
    void OnShareSendStats(uint32_t bytes, uint32_t confirmed, uint32_t lost, uint32_t interval,
                          uint32_t direction, uint8_t* lowRate);

    uint32_t GetFrameRateStep() const { return m_rateStep; }
    static float FrameRateFactor(uint32_t step);
    int32_t GetMaxDownStep() const { return m_maxDownStep; }
    uint32_t GetLayerReductionMode() const { return m_reductionMode; }
    bool IsLayerReductionActive() const { return m_reductionActive; }

protected:
    struct SavedState {
        uint32_t lastDown = 0;
        uint32_t lastUp = 0;
        bool toolStep = false;
        bool changed = false;
        int32_t target = -1;
        int32_t current = -1;
    };
    SavedState Save() const;
    void Restore(const SavedState& s);

    // The sending rate against the bandwidth sets how far one down decision may go.
    void RateCheck(uint32_t bytes, uint32_t interval, uint32_t direction, uint8_t* lowRate);
    void StepFrameRate(uint32_t usage);
    void UpdateLayerReduction();
    void ResetShareState();

    uint32_t m_rateStep = 0;
    uint32_t m_lastRateRise = 0;
    uint32_t m_lastRateFall = 0;

    struct Excess {
        uint32_t time;
        int64_t kbps;
    };
    std::deque<Excess> m_excess;  // the last 3000 ms, oldest first

    bool m_wantOneFps = false;
    bool m_wantFiveFps = false;
    bool m_wantFullRate = false;

    uint32_t m_reductionMode = 0;
    uint32_t m_reductionTime = 0;
    bool m_reductionActive = false;
};

}  // namespace Corvane
