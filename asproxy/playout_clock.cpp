/*
 * Works out how many milliseconds each video frame and cursor message should wait before it is
 * shown. ScheduleFrame takes the real-time or the smooth path, and both end in Commit, whose
 * stored play-out time and RTP time are the base for the next frame's spacing, so frames must be
 * scheduled in the order they are shown. The paths also set m_nState from backlog and lateness,
 * and ShouldDropFrame reads it together with the average kept by AddDeliveryTime. Cursor messages
 * have previous times of their own. Init must run first.
 */
#include "asproxy/playout_clock.h"

#include <algorithm>

#include "asproxy/common/rtp_helpers.h"

namespace Corvane {

namespace {

constexpr uint32_t kTicksPerMs = 90;
constexpr uint32_t kCloseMs = 300;              // frames closer than this are spaced, others go at once
constexpr uint32_t kRealTimeMaxDelay = 300;
constexpr uint32_t kSmoothMaxDelay = 3000;
constexpr uint32_t kRealTimeWarmUpMs = 3000;    // after entering real-time mode, spacing stays gentle
constexpr uint32_t kReferenceValidMs = 5001;    // a local mapping this old is stale
constexpr uint32_t kReferenceFloorMs = 9999;    // ... and until this old keeps the factor at 0.5 at least
constexpr uint32_t kReportValidMs = 20000;
constexpr int64_t kMaxClockGap = 10000;

constexpr float kBacklogFactors[] = {0.9f, 0.85f, 0.8f, 0.75f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f};
constexpr float kCursorFactors[] = {1.0f, 0.95f, 0.9f, 0.85f, 0.8f};

// The share of the sender's spacing that is kept: 0.9 with no backlog, 0.2 at 9, and nothing from
// 10 on, which makes a frame due at once.
float BacklogFactor(uint32_t backlog) {
    return backlog < std::size(kBacklogFactors) ? kBacklogFactors[backlog] : 0.0f;
}

// A millisecond distance times a factor, in single precision, truncated.
uint32_t Scale(uint32_t ms, float factor) {
    const float product = static_cast<float>(ms) * factor;
    // Converting a float beyond the 32-bit range is undefined, and a distance near 2^32, as a
    // timestamp stepping back gives, can round up to exactly that limit.
    return product >= 4294967296.0f ? UINT32_MAX : static_cast<uint32_t>(product);
}

// The later and the earlier of two local times, in wrap-around order.
uint32_t Later(uint32_t a, uint32_t b) {
    return IsTimestampAfter(b, a) ? b : a;
}
uint32_t Earlier(uint32_t a, uint32_t b) {
    return IsTimestampAfter(b, a) ? a : b;
}

}  // namespace

void PlayoutClock::Init() {
    InitVideo();
    m_bStarted = false;
    m_nPrevRtpMs = m_nPrevPlayout = 0;
    m_nState = kNormal;
    ClearCatchUp();
    m_nCatchUpBacklog = 0;
    m_nCatchUpLateness = 0;
    m_nCatchUpStart = 0;
    m_nSmoothedDelivery = m_nLastDelivered = 0;
    // Starting at 1 means a stream that begins in real-time mode does not count as entering it;
    // only a change from 0 stamps m_nRealTimeEntered.
    m_nModeLastSeen = 1;
    m_nRealTimeEntered = 0;
    m_nReportArrived = m_nReferenceSet = 0;
    m_nPrevCursorTime = m_nPrevCursorDue = 0;
}

void PlayoutClock::SetSenderReport(uint32_t ntpLow, uint32_t ntpHigh, uint32_t rtpTimestamp, uint32_t now) {
    SetAnchor(ntpLow, ntpHigh, rtpTimestamp);
    m_nReportArrived = now;
}

void PlayoutClock::SetClockReference(uint32_t ntpLow, uint32_t ntpHigh, uint32_t now) {
    SetLocalAnchor(ntpLow, ntpHigh, now);
    m_nReferenceSet = now;
}

void PlayoutClock::ScheduleFrame(uint32_t now, uint32_t rtpTimestamp, uint32_t backlog, uint8_t realTime,
                                 bool* hasCaptureTime, uint64_t* captureTime, uint64_t* delay) {
    if (realTime != m_nModeLastSeen) {
        if (m_nModeLastSeen == 0) m_nRealTimeEntered = now;
        m_nModeLastSeen = realTime;
    }
    *captureTime = 0;
    *hasCaptureTime = CaptureTime(rtpTimestamp, captureTime);
    // Only smooth mode refuses an old report. The value in captureTime stays filled in, so the
    // flag decides whether it may be used.
    if (realTime == 0 && now - m_nReportArrived > kReportValidMs) *hasCaptureTime = false;
    *delay = 0;
    const uint32_t r = rtpTimestamp / kTicksPerMs;
    // The first frame has nothing to be spaced from: it goes at once and becomes the base for the
    // second.
    if (!m_bStarted) {
        m_nPrevRtpMs = r;
        m_nPrevPlayout = now;
        m_bStarted = true;
        return;
    }
    if (realTime != 0)
        ScheduleRealTime(now, r, backlog, delay);
    else
        ScheduleSmooth(now, r, backlog, *hasCaptureTime, *captureTime, delay);
}

void PlayoutClock::ScheduleRealTime(uint32_t now, uint32_t r, uint32_t backlog, uint64_t* delay) {
    uint32_t p = now;
    const uint32_t d = r - m_nPrevRtpMs;
    // The differences are unsigned, so a timestamp that steps back gives a huge d and the frame
    // goes at once. Example: d 40 and backlog 3 give 30 ms; with the previous play-out at 1000 and
    // now 1010, the frame is due at 1030 and waits 20.
    if (d < kCloseMs && now - m_nPrevPlayout < kCloseMs) {
        float factor = BacklogFactor(backlog);
        if (now - m_nRealTimeEntered < kRealTimeWarmUpMs && factor < 0.7f) factor = 0.7f;
        p = Later(now, m_nPrevPlayout + Scale(d, factor));
    }
    m_nState = backlog <= 15 ? kNormal : backlog <= 100 ? kBacklog : kHeavyBacklog;
    Commit(now, p, r, kRealTimeMaxDelay, delay);
}

void PlayoutClock::ScheduleSmooth(uint32_t now, uint32_t r, uint32_t backlog, bool hasCaptureTime,
                                  uint64_t captureTime, uint64_t* delay) {
    const uint32_t d = r - m_nPrevRtpMs;
    const uint32_t referenceAge = now - m_nReferenceSet;
    const bool referenceValid = LocalAnchor().IsValid() && referenceAge < kReferenceValidMs;
    uint64_t senderNow = 0;
    if (hasCaptureTime && referenceValid && MapLocalTime(now, &senderNow)) {
        // Positive when the frame is ahead of the sender's clock, negative when late: capture time
        // 50000 against a sender time of 50120 gives -120, so PlayLate gets a lateness of 120. A
        // gap over 10 s either way is not used, and the backlog decides instead.
        const int64_t lead = static_cast<int64_t>(captureTime - senderNow);
        if (lead >= -kMaxClockGap && lead <= kMaxClockGap) {
            const uint32_t p = lead >= 0 ? PlayEarly(now, d, lead)
                                         : PlayLate(now, d, backlog, BacklogFactor(backlog), -lead);
            return Commit(now, p, r, kSmoothMaxDelay, delay);
        }
    }

    // Without both clocks, the backlog alone decides.
    float factor = 1.0f;
    m_nState = kNormal;
    if (backlog >= 61) {
        m_nState = backlog > 149 ? kHeavyBacklog : kBacklogLate;
        factor = 0.1f;
    } else if (backlog >= 31) {
        m_nState = kBacklog;
        factor = 0.5f;
    } else if (backlog >= 16) {
        factor = 0.8f;
    } else if (backlog >= 11) {
        factor = 0.9f;
    }
    // In effect this only lifts the 0.1 of a backlog of 61 or more, so spacing does not collapse
    // as soon as the reference goes stale. m_nState keeps its value.
    if (LocalAnchor().IsValid() && referenceAge >= kReferenceValidMs && referenceAge <= kReferenceFloorMs)
        factor = std::max(factor, 0.5f);
    ClearCatchUp();
    Commit(now, Later(now, m_nPrevPlayout + Scale(d, factor)), r, kSmoothMaxDelay, delay);
}

// The earlier of two times wins: the one the clocks ask for, and the previous play-out plus a
// stretched spacing. Delay thus builds up over several frames instead of in one jump. Example:
// lead 200, d 40, previous play-out 10 ms ago: 40 x 1.2 = 48, so the wait is 38 ms, not 200.
uint32_t PlayoutClock::PlayEarly(uint32_t now, uint32_t d, int64_t lead) {
    uint32_t p = now + static_cast<uint32_t>(std::min<int64_t>(lead, kSmoothMaxDelay));
    if (d < 500 && now - m_nPrevPlayout < 500) {
        const float w = lead < 100 ? 1.0f : lead < 150 ? 1.1f : lead < 300 ? 1.2f : lead < 500 ? 1.3f : 2.0f;
        p = Earlier(p, Later(now, m_nPrevPlayout + Scale(d, w)));
    }
    m_nState = kNormal;
    ClearCatchUp();
    return p;
}

uint32_t PlayoutClock::PlayLate(uint32_t now, uint32_t d, uint32_t backlog, float f, int64_t lateness) {
    uint32_t p = now;
    if (d < kCloseMs && now - m_nPrevPlayout < kCloseMs) {
        float w = lateness > 2000 ? 0.1f
                  : lateness > 1000 ? 0.5f
                  : lateness > 500  ? 0.6f
                  : lateness > 300  ? 0.8f
                  : lateness > 100  ? 0.9f
                                    : 0.95f;
        // m_bCatchUp comes from earlier frames, as TrackCatchUp runs below. Example: lateness 600
        // and d 40 give 24 ms; catching up with backlog 6 lowers the factor to 0.5 and the spacing
        // to 20 ms.
        if (m_bCatchUp && f < w) w = f;
        p = Later(now, m_nPrevPlayout + Scale(d, w));
    }
    // Dropping needs lateness as well as backlog: up to 40 waiting frames never leave kNormal
    // here, however late they are.
    if (backlog > 150 && lateness > 3000)
        m_nState = kHeavyBacklog;
    else if (backlog <= 40)
        m_nState = kNormal;
    else if (backlog <= 50)
        m_nState = lateness > 500 ? kBacklog : kNormal;
    else
        m_nState = lateness > 1000 ? kBacklogLate : lateness > 500 ? kBacklog : kNormal;
    TrackCatchUp(now, backlog, lateness);
    return p;
}

// Catching up starts only when lateness and backlog persist: at least 20 late frames over
// more than 2 s, neither of them shrinking since the start.
void PlayoutClock::TrackCatchUp(uint32_t now, uint32_t backlog, int64_t lateness) {
    const bool caught_up = lateness < 100 || backlog < 2;
    if (m_bCatchUp) {
        if (caught_up) ClearCatchUp();
        return;
    }
    if (m_nCatchUpCount == 0) {
        if (lateness > 400 && backlog > 5) {
            m_nCatchUpCount = 1;
            m_nCatchUpBacklog = backlog;
            m_nCatchUpLateness = lateness;
            m_nCatchUpStart = now;
        }
        return;
    }
    // While the trial runs, a frame only has to avoid being caught up; lateness may dip under the
    // starting 400. The first frame past both limits is compared with the starting values: begun
    // at backlog 8 and lateness 450, backlog 8 and lateness 500 switch catching up on, while
    // backlog 7 ends the trial.
    if (m_nCatchUpCount < 20 || now - m_nCatchUpStart <= 2000) {
        if (caught_up)
            m_nCatchUpCount = 0;
        else
            ++m_nCatchUpCount;
        return;
    }
    if (backlog < m_nCatchUpBacklog || lateness < m_nCatchUpLateness)
        m_nCatchUpCount = 0;
    else
        m_bCatchUp = true;
}

void PlayoutClock::ClearCatchUp() {
    m_bCatchUp = false;
    m_nCatchUpCount = 0;
}

void PlayoutClock::Commit(uint32_t now, uint32_t p, uint32_t r, uint32_t cap, uint64_t* delay) {
    uint32_t wait = p - now;
    // Too long a wait is dropped, not shortened: in real-time mode 301 ms becomes 0, not 300. A p
    // before now wraps to a huge wait and is caught here too.
    if (wait > cap) {
        wait = 0;
        p = now;
    }
    *delay = wait;
    m_nPrevPlayout = p;
    m_nPrevRtpMs = r;
}

// Thins frames out under backlog. With an average delivery of 30 ms, kBacklog drops a frame less
// than 60 ms after the last one let through, the two heavier states less than 90 ms. A dropped
// frame leaves m_nLastDelivered alone, so the elapsed time keeps growing until one passes.
bool PlayoutClock::ShouldDropFrame(uint32_t now) {
    const uint64_t since = now - m_nLastDelivered;
    if ((m_nState == kBacklog && since < 2ull * m_nSmoothedDelivery) ||
        ((m_nState == kBacklogLate || m_nState == kHeavyBacklog) && since < 3ull * m_nSmoothedDelivery))
        return true;
    m_nLastDelivered = now;
    return false;
}

void PlayoutClock::AddDeliveryTime(uint32_t ms) {
    if (ms >= 2000) return;
    // A moving average with weight 1/16 for the new sample. Both divisions truncate, so a sample
    // under 16 ms adds nothing; from 0, two samples of 160 give 10, then 19.
    m_nSmoothedDelivery = ms / 16 + m_nSmoothedDelivery * 15 / 16;
}

bool PlayoutClock::ScheduleCursor(uint32_t now, uint32_t left, uint32_t messageTime, uint64_t* delay) {
    const uint32_t gap = messageTime - m_nPrevCursorTime;
    // A skipped message does not update the previous times, so the gap keeps growing from the last
    // accepted one and a message 100 ms after it gets through even when many are left.
    if (left > 5 && gap < 100) return false;
    const float factor = left < std::size(kCursorFactors) ? kCursorFactors[left] : 0.8f;
    uint32_t due = now;
    if (gap <= 199 && now - m_nPrevCursorDue <= 199) due = Later(now, m_nPrevCursorDue + Scale(gap, factor));
    *delay = due - now;
    m_nPrevCursorDue = due;
    m_nPrevCursorTime = messageTime;
    return true;
}

// The sender-report mapping's extrapolation; none when it falls before NTP time 0.
bool PlayoutClock::CaptureTime(uint32_t rtpTimestamp, uint64_t* ms) const {
    uint64_t ntp = 0;
    if (!MediaAnchor().IsValid() || !MediaAnchor().Map(ToMs(rtpTimestamp), &ntp)) return false;
    *ms = static_cast<uint64_t>(ntp64_to_ms(ntp));
    return true;
}

}  // namespace Corvane
