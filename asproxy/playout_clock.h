// When a share receive channel delivers its decoded frames and cursor frames.
//
// Frames are spaced by the distance of their RTP timestamps, compressed by a factor that falls
// as the backlog grows so that a backlog drains, and every wait is capped. The backlog also
// gives a playout state that the channel uses to thin out decoding (under backlog only frames
// flagged for it, under heavy backlog none) and delivery (a frame that would follow the last
// delivery within two or three smoothed delivery times is dropped).
//
// Two rules: the real-time rule, which needs nothing but the timestamps, and the smoothing
// rule, used while the share carries audio: it compares each frame's capture time (from the
// sender reports) with the sender-clock time that the audio playout gives through the local
// mapping, holding early frames back and hurrying late ones. Cursor frames get a simpler
// pacing of their own.
//
// Local times are the framework clock's 32-bit milliseconds; differences wrap. Not
// thread-safe: the channel calls it under its clock lock.
#pragma once

#include <cstdint>

#include "source/timing.h"

namespace Corvane {

class PlayoutClock : public CClockMapper {
public:
    enum State : uint8_t { kNormal = 0, kBacklog = 1, kBacklogLate = 2, kHeavyBacklog = 3 };

    PlayoutClock() { Init(); }

    // Rate 90000, both mappings invalid, nothing scheduled yet, state 0, real-time mode.
    void Init();
    // The sender report's NTP time (fraction first) pairs with its RTP timestamp.
    void SetSenderReport(uint32_t ntpLow, uint32_t ntpHigh, uint32_t rtpTimestamp, uint32_t now);
    // The sender-clock time (fraction first) is the one the audio plays at local time `now`.
    void SetClockReference(uint32_t ntpLow, uint32_t ntpHigh, uint32_t now);

    // The playout of a decoded frame with `backlog` frames still queued: the delay in ms after
    // `now`, and its capture time on the sender's clock when a sender report gives one.
    // `realTime` 0 chooses the smoothing rule.
    void ScheduleFrame(uint32_t now, uint32_t rtpTimestamp, uint32_t backlog, uint8_t realTime,
                       bool* hasCaptureTime, uint64_t* captureTime, uint64_t* delay);
    // True when the frame due now is to be dropped; else it counts as delivered now.
    bool ShouldDropFrame(uint32_t now);
    // How long one delivery downstream took; samples of 2 s and more are ignored.
    void AddDeliveryTime(uint32_t ms);
    // False when the cursor message is to be dropped; else its delay after `now`.
    bool ScheduleCursor(uint32_t now, uint32_t left, uint32_t messageTime, uint64_t* delay);

    uint8_t GetState() const { return m_nState; }
    // The last clock reference (fraction low), false while there is none.
    bool GetClockReference(uint64_t* ntp) const {
        if (!LocalAnchor().IsValid()) return false;
        *ntp = LocalAnchor().Base();
        return true;
    }
    uint32_t GetSmoothedDeliveryTime() const { return m_nSmoothedDelivery; }
    bool IsCatchingUp() const { return m_bCatchUp; }

private:
    void ScheduleRealTime(uint32_t now, uint32_t r, uint32_t backlog, uint64_t* delay);
    void ScheduleSmooth(uint32_t now, uint32_t r, uint32_t backlog, bool hasCaptureTime, uint64_t captureTime,
                        uint64_t* delay);
    // Early frame: the capture time is at or after the sender-clock time.
    uint32_t PlayEarly(uint32_t now, uint32_t d, int64_t lead);
    // Late frame: lateness L = sender-clock time - capture time.
    uint32_t PlayLate(uint32_t now, uint32_t d, uint32_t backlog, float f, int64_t lateness);
    void TrackCatchUp(uint32_t now, uint32_t backlog, int64_t lateness);
    void ClearCatchUp();
    bool CaptureTime(uint32_t rtpTimestamp, uint64_t* ms) const;
    // Sets the delay from p, cancelling any above `cap`, and moves the previous times on.
    void Commit(uint32_t now, uint32_t p, uint32_t r, uint32_t cap, uint64_t* delay);

    bool m_bStarted = false;
    uint32_t m_nPrevRtpMs = 0;
    uint32_t m_nPrevPlayout = 0;
    uint8_t m_nState = kNormal;

    bool m_bCatchUp = false;
    uint32_t m_nCatchUpCount = 0;
    uint32_t m_nCatchUpBacklog = 0;
    int64_t m_nCatchUpLateness = 0;
    uint32_t m_nCatchUpStart = 0;

    uint32_t m_nSmoothedDelivery = 0;
    uint32_t m_nLastDelivered = 0;

    uint8_t m_nModeLastSeen = 1;
    uint32_t m_nRealTimeEntered = 0;
    uint32_t m_nReportArrived = 0;
    uint32_t m_nReferenceSet = 0;

    uint32_t m_nPrevCursorTime = 0;
    uint32_t m_nPrevCursorDue = 0;
};

}  // namespace Corvane
