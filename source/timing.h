// The arithmetic of media time: comparisons of 16-bit sequence numbers and 32-bit timestamps
// that survive their wrap, media clocks (1000 Hz, 90000 Hz) and NTP-style wall-clock time
// (32.32 fixed point, whole seconds in the upper half) extrapolated from a millisecond clock,
// a frame-rate meter and a frame-rate limiter. Plain values without locks: each instance
// belongs to one thread at a time.
#pragma once

#include <cstdint>

namespace Corvane {

// a - b in the width of the values decides: a difference of exactly half the range counts
// as after, not before, so two values half the range apart each come after the other.
inline bool IsSeqAtOrAfter(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>(a - b) <= 0x8000;
}
inline bool IsSeqBefore(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>(a - b) > 0x8000;
}
inline bool IsSeqAtOrBefore(uint16_t a, uint16_t b) {
    return a == b || IsSeqBefore(a, b);
}
inline bool IsSeqAfter(uint16_t a, uint16_t b) {
    return a != b && IsSeqAtOrAfter(a, b);
}
inline bool IsTimestampAtOrAfter(uint32_t a, uint32_t b) {
    return a - b <= 0x80000000u;
}
inline bool IsTimestampBefore(uint32_t a, uint32_t b) {
    return a - b > 0x80000000u;
}
inline bool IsTimestampAtOrBefore(uint32_t a, uint32_t b) {
    return a == b || IsTimestampBefore(a, b);
}
inline bool IsTimestampAfter(uint32_t a, uint32_t b) {
    return a != b && IsTimestampAtOrAfter(a, b);
}

// Timestamps that never go backwards: one that does not come after the last one given out is
// replaced by the last plus one.
class CMonotonicTimestamp {
public:
    uint32_t Next(uint32_t t);
    void Reset() { m_bFirst = true; }

private:
    bool m_bFirst = true;
    uint32_t m_nLast = 0;
};

// A media clock of `rate` units per second driven by a millisecond clock, in 32-bit arithmetic
// that wraps. The rate is a multiple of 1000.
class CRateMapper {
public:
    void Init(uint32_t rate) {
        m_nRate = rate;
        m_bValid = false;
    }
    void Reset() { Init(1000); }
    void SetAnchor(uint32_t value, uint32_t time);
    // base value + (rate / 1000) × (time − base time); does not look at IsValid.
    uint32_t Map(uint32_t time) const;

    bool IsValid() const { return m_bValid; }
    uint32_t GetRate() const { return m_nRate; }

private:
    bool m_bValid = false;
    uint32_t m_nBaseValue = 0;
    uint32_t m_nRate = 1000;
    uint32_t m_nBaseTime = 0;
};

// 32.32 fixed-point time driven by a millisecond clock. The time difference from the anchor
// is signed (times before the anchor map backwards) or, in unsigned mode, always forwards.
class CNtpExtrapolator {
public:
    void Init(bool unsignedMode) {
        m_bUnsigned = unsignedMode;
        m_bValid = false;
    }
    void Reset() { Init(false); }
    void SetAnchor(uint64_t base, uint32_t time);
    // base + (time − base time) × 2^32 / 1000. False, leaving *out alone, when that falls
    // before time 0. Does not look at IsValid.
    bool Map(uint32_t time, uint64_t* out) const;

    bool IsValid() const { return m_bValid; }
    uint64_t Base() const { return m_nBase; }

private:
    bool m_bValid = false;
    bool m_bUnsigned = false;
    uint64_t m_nBase = 0;
    uint32_t m_nBaseTime = 0;
};

// Maps the media timestamps of a stream (and local times) to milliseconds of the sender's
// wall clock, through an anchor pair that a sender report gives.
class CClockMapper {
public:
    CClockMapper() { Init(); }
    // Rate 1000, both anchors cleared.
    void Init();
    void Reset() { Init(); }
    // Rate 90000, both anchors cleared, local times mapped in unsigned mode.
    void InitVideo();

    // The wall-clock time `high`:`low` corresponds to `mediaTimestamp`.
    void SetAnchor(uint32_t low, uint32_t high, uint32_t mediaTimestamp);
    // The wall-clock time `high`:`low` corresponds to local time `localMs`.
    void SetLocalAnchor(uint32_t low, uint32_t high, uint32_t localMs);
    // False without an anchor; a time that maps before wall-clock time 0 gives 0.
    bool MapMediaTime(uint32_t mediaTimestamp, uint64_t* outMs) const;
    bool MapLocalTime(uint32_t localMs, uint64_t* outMs) const;

protected:
    // For clocks built on this one that need to tell a failed extrapolation from time 0.
    const CNtpExtrapolator& MediaAnchor() const { return m_media; }
    const CNtpExtrapolator& LocalAnchor() const { return m_local; }
    uint32_t ToMs(uint32_t mediaTimestamp) const { return mediaTimestamp / (m_nRate / 1000); }

private:
    static void MapThrough(const CNtpExtrapolator& anchor, uint32_t ms, uint64_t* outMs);

    uint32_t m_nRate = 1000;
    CNtpExtrapolator m_media;
    CNtpExtrapolator m_local;
};

// Produces matching wall-clock and media timestamps for a local time, from one anchor time
// that both parts share.
class CSenderClock {
public:
    void Init(uint32_t rate, bool unsignedMode);
    void Reset() { Init(1000, false); }
    void SetWallClockAnchor(uint32_t low, uint32_t high, uint32_t localTime);
    void SetMediaAnchor(uint32_t mediaValue, uint32_t localTime);
    bool IsReady() const { return m_wallClock.IsValid() && m_media.IsValid(); }
    // False unless ready, or when the wall-clock time would fall before time 0.
    bool Map(uint32_t localTime, uint64_t* wallClock, uint32_t* mediaValue) const;

private:
    CNtpExtrapolator m_wallClock;
    CRateMapper m_media;
};

// Frames per second over windows of at least a second. A gap of more than a second between
// two frames restarts the window: the first keeps the last rate, a second one in a row
// reports 1.
class CFpsMeter {
public:
    void Reset() { m_bStarted = false; }
    // Counts a frame at `t` ms; the rate, -1 until the first window is complete.
    float Update(uint32_t t);
    // The counting half of Update, and the computing half.
    void Tick(uint32_t t);
    float Read(uint32_t t);

private:
    // A new measurement from `t` with `count` frames in it.
    void Start(uint32_t t, uint32_t count);
    // Counts the frame at `t`: true when it went into the running window, false with the
    // result of Update in *result when it started the meter or a new window after a gap.
    bool Count(uint32_t t, float* result);
    // Computes the rate of the window that ends at `t` and starts the next one there.
    float Close(uint32_t t);

    uint32_t m_nWindowStart = 0;
    uint32_t m_nLast = 0;
    uint32_t m_nCount = 0;
    float m_fRate = -1.0f;
    bool m_bStarted = false;
    bool m_bGapSeen = false;
};

// Lets through at most `rate` frames per second, measured over periods of up to 61 frames.
class CFrameRateLimiter {
public:
    explicit CFrameRateLimiter(float rate) : m_fRate(rate) {}
    // True when the frame at `t` ms is to be dropped.
    bool ShouldDrop(uint32_t t);

private:
    uint32_t m_nStart = 0;  // 0: no period running
    uint32_t m_nCount = 0;
    float m_fRate;
};

}  // namespace Corvane
