// Time stretching: accelerate takes one pitch period out of a block of decoded speech and
// pre-emptive expand puts one in, so that the jitter buffer can shrink or grow its delay
// without a gap. Both share a pitch estimate at 4 kHz and a voicing test over two periods
// around the block's 15 ms point; a quiet block (no louder than eight times the background
// noise) is stretched whatever its voicing. A slave follows its master's decision and lag.
#pragma once

#include <cstdint>

struct JitterBufInst;

// What the operation did, as the decision half reads it from the last mode.
namespace jbstretch {
inline constexpr int16_t kAccelerated = 3;
inline constexpr int16_t kAccelerateNotDone = 4;
inline constexpr int16_t kAcceleratedQuiet = 6;
inline constexpr int16_t kPreemptiveDone = 10;
inline constexpr int16_t kPreemptiveNotDone = 11;
inline constexpr int16_t kPreemptiveQuiet = 12;
}  // namespace jbstretch

// Block x of n samples (at least 239 m; m = rate / 8000) into `out`; *outLength and *mode
// report the result. `out` must hold n samples (accelerate) or n + 120 m (pre-emptive expand).
// Pre-emptive expand leaves the first `protectedCount` samples (already played) untouched.
// With `noDecode` no analysis runs: 64 m samples are dropped from the end, or the first 64 m
// repeated after it. Both reset the consecutive-expand count.
// 0; -1000 for a block too short (out = x, mode "not done"); -1007 without a master/slave
// block (nothing written).
int JitterBuf_Accelerate(JitterBufInst* instance, const int16_t* x, int16_t n, int16_t* out,
                         int16_t* outLength, int16_t* mode, bool noDecode);
int JitterBuf_PreemptiveExpand(JitterBufInst* instance, const int16_t* x, int16_t n, int16_t protectedCount,
                               int16_t* out, int16_t* outLength, int16_t* mode, bool noDecode);
