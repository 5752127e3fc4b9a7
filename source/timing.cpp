/*
 * Carries time between clocks by linear extrapolation from an anchor, and measures or limits frame
 * rates over windows of milliseconds. CClockMapper goes from media or local time to wall-clock
 * milliseconds, while CSenderClock goes from local time to a wall-clock and media pair. An anchor
 * must be set before a mapping means anything, and initializing again clears it. Time differences
 * are mostly taken in unsigned 32-bit arithmetic, so they survive a wrap of the clock.
 */
#include "source/timing.h"

#include "asproxy/common/rtp_helpers.h"

namespace Corvane {

// --- CMonotonicTimestamp ------------------------------------------------------------------

uint32_t CMonotonicTimestamp::Next(uint32_t t) {
    // Inputs 100, 100, 90, 101 give 100, 101, 102, 103: after a replacement, later inputs are
    // compared with the raised value.
    if (m_bFirst || IsTimestampAfter(t, m_nLast)) {
        m_nLast = t;
    } else {
        ++m_nLast;
    }
    m_bFirst = false;
    return m_nLast;
}

// --- CRateMapper --------------------------------------------------------------------------

void CRateMapper::SetAnchor(uint32_t value, uint32_t time) {
    m_nBaseValue = value;
    m_nBaseTime = time;
    m_bValid = true;
}

uint32_t CRateMapper::Map(uint32_t time) const {
    // At 90000 a millisecond is 90 units. A time 2 ms before the anchor wraps in both steps and
    // ends 180 units below the base value.
    return m_nBaseValue + m_nRate / 1000 * (time - m_nBaseTime);
}

// --- CNtpExtrapolator ---------------------------------------------------------------------

void CNtpExtrapolator::SetAnchor(uint64_t base, uint32_t time) {
    m_nBase = base;
    m_nBaseTime = time;
    m_bValid = true;
}

bool CNtpExtrapolator::Map(uint32_t time, uint64_t* out) const {
    const uint32_t d = time - m_nBaseTime;
    if (m_bUnsigned) {
        *out = m_nBase + (uint64_t{d} << 32) / 1000;
        return true;
    }
    // At most 2^31 × 2^32 in magnitude: fits; the division truncates toward zero.
    const int64_t q = int64_t{static_cast<int32_t>(d)} * (int64_t{1} << 32) / 1000;
    // A time 500 ms before the anchor gives q = -2^31, half a second, and fails if the base is
    // smaller than that. Negating q cannot overflow, since the division by 1000 has already shrunk
    // it.
    if (q < 0 && static_cast<uint64_t>(-q) > m_nBase) return false;
    *out = m_nBase + static_cast<uint64_t>(q);
    return true;
}

// --- CClockMapper -------------------------------------------------------------------------

void CClockMapper::Init() {
    m_nRate = 1000;
    m_media.Reset();
    m_local.Reset();
}

void CClockMapper::InitVideo() {
    m_nRate = 90000;
    m_media.Reset();
    m_local.Init(true);
}

void CClockMapper::SetAnchor(uint32_t low, uint32_t high, uint32_t mediaTimestamp) {
    // The anchor is kept in milliseconds of the current rate: 180000 at rate 90000 is stored as
    // 2000. This is why a change of rate clears the anchors.
    m_media.SetAnchor(uint64_t{high} << 32 | low, ToMs(mediaTimestamp));
}

void CClockMapper::SetLocalAnchor(uint32_t low, uint32_t high, uint32_t localMs) {
    m_local.SetAnchor(uint64_t{high} << 32 | low, localMs);
}

bool CClockMapper::MapMediaTime(uint32_t mediaTimestamp, uint64_t* outMs) const {
    if (!m_media.IsValid()) return false;
    MapThrough(m_media, ToMs(mediaTimestamp), outMs);
    return true;
}

bool CClockMapper::MapLocalTime(uint32_t localMs, uint64_t* outMs) const {
    if (!m_local.IsValid()) return false;
    MapThrough(m_local, localMs, outMs);
    return true;
}

void CClockMapper::MapThrough(const CNtpExtrapolator& anchor, uint32_t ms, uint64_t* outMs) {
    uint64_t wallClock = 0;
    if (!anchor.Map(ms, &wallClock)) wallClock = 0;
    *outMs = static_cast<uint64_t>(
        ntp64_to_ms(static_cast<uint32_t>(wallClock), static_cast<uint32_t>(wallClock >> 32)));
}

// --- CSenderClock -------------------------------------------------------------------------

void CSenderClock::Init(uint32_t rate, bool unsignedMode) {
    m_media.Init(rate);
    m_wallClock.Init(unsignedMode);
}

void CSenderClock::SetWallClockAnchor(uint32_t low, uint32_t high, uint32_t localTime) {
    // Both parts keep one anchor time: the media part moves to this one first.
    if (m_media.IsValid()) m_media.SetAnchor(m_media.Map(localTime), localTime);
    m_wallClock.SetAnchor(uint64_t{high} << 32 | low, localTime);
}

void CSenderClock::SetMediaAnchor(uint32_t mediaValue, uint32_t localTime) {
    m_media.SetAnchor(mediaValue, localTime);
    uint64_t wallClock = 0;
    // Moves the wall-clock part to the new anchor time without changing what it maps to. If that
    // time falls before 0, the old anchor stays.
    if (m_wallClock.IsValid() && m_wallClock.Map(localTime, &wallClock))
        m_wallClock.SetAnchor(wallClock, localTime);
}

bool CSenderClock::Map(uint32_t localTime, uint64_t* wallClock, uint32_t* mediaValue) const {
    if (!IsReady()) return false;
    *mediaValue = m_media.Map(localTime);
    // This can still fail after the media value has been written, so neither output is to be used
    // on false.
    return m_wallClock.Map(localTime, wallClock);
}

// --- CFpsMeter ----------------------------------------------------------------------------

float CFpsMeter::Update(uint32_t t) {
    float early = 0;
    if (!Count(t, &early)) return early;
    // Exactly 1000 ms closes the window, with the current frame counted in it.
    if (t - m_nWindowStart < 1000) return m_fRate;
    return Close(t);
}

void CFpsMeter::Tick(uint32_t t) {
    float ignored = 0;
    Count(t, &ignored);
}

float CFpsMeter::Read(uint32_t t) {
    if (!m_bStarted) {
        Start(t, 0);
        return m_fRate;
    }
    // Frames are not needed to close a window here: with none counted since the last close, the
    // rate becomes 0.
    if (t - m_nWindowStart >= 1000) return Close(t);
    return m_fRate;
}

void CFpsMeter::Start(uint32_t t, uint32_t count) {
    m_nWindowStart = m_nLast = t;
    m_nCount = count;
    m_fRate = -1.0f;
    m_bStarted = true;
    m_bGapSeen = false;
}

bool CFpsMeter::Count(uint32_t t, float* result) {
    if (!m_bStarted) {
        Start(t, 1);
        *result = m_fRate;
        return false;
    }
    const uint32_t d = t - m_nLast;
    m_nLast = t;
    // A time that steps backwards wraps to a huge difference and is handled as a gap too. Frames
    // at 0, 1500 and 3000 report -1, -1 and 1.
    if (d > 1000) {
        m_nWindowStart = t;
        m_nCount = 1;
        if (m_bGapSeen) {
            m_fRate = 1.0f;
        } else {
            m_bGapSeen = true;
        }
        *result = m_fRate;
        return false;
    }
    ++m_nCount;
    m_bGapSeen = false;
    return true;
}

float CFpsMeter::Close(uint32_t t) {
    m_fRate = 1000.0f / static_cast<float>(t - m_nWindowStart) * static_cast<float>(m_nCount);
    m_nWindowStart = m_nLast = t;
    // The closing frame belongs to the window it ended, so the next starts empty: frames every 100
    // ms from 1100 to 2000 then give 10.
    m_nCount = 0;
    return m_fRate;
}

// --- CFrameRateLimiter --------------------------------------------------------------------

bool CFrameRateLimiter::ShouldDrop(uint32_t t) {
    bool drop = false;
    // The first frame of a period passes. At rate 10 with a start at 5000, the frame at 5050 is
    // dropped (0.5 < 1) and the one at 5100 passes (1.0 >= 1).
    if (m_nStart == 0 || t < m_nStart) {
        ++m_nCount;
        m_nStart = t;
    } else if (static_cast<float>(t - m_nStart) * m_fRate / 1000.0f >= static_cast<float>(m_nCount)) {
        ++m_nCount;
    } else {
        drop = true;
    }
    // After a pause, frames pass back to back until the count catches up with the elapsed time;
    // restarting the period bounds that burst.
    if (m_nCount > 60) {
        m_nStart = 0;
        m_nCount = 0;
    }
    return drop;
}

}  // namespace Corvane
