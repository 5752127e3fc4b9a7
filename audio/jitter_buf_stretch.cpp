// Accelerate and pre-emptive expand.
#include "audio/jitter_buf_stretch.h"

#include <algorithm>
#include <cstdint>

#include "audio/jitter_buf_expand.h"
#include "audio/jitter_buf_inst.h"
#include "audio/jitter_buf_spl.h"

namespace {

constexpr int kDownsampled = 110;  // 27.5 ms at 4 kHz
// The window and the longest lag must fit the decimated signal together: 50 + 59 = 109 of its 110
// samples.
constexpr int kCorrWindow = 50;
constexpr int kCorrLags = 50;  // 4 kHz lags 10..59
constexpr int kMaxBlock = 14400;
constexpr int32_t kVoiced = 14746;  // 0.9 in Q14

// The two periods around the 15 ms point: a = x[q - L, q), b = x[q, q + L), q = 120 m.
struct Periods {
    bool quiet;
    int16_t correlation;  // Q14
};

// Sums the energies and the cross product of the two periods, shifting each product by s before
// adding it; s rises with the peak and the lag to keep the sums small. The quiet test undoes the
// shift, because the background is not scaled.
Periods Compare(const int16_t* x, int q, int lag, int32_t background) {
    const int16_t peak = jbspl::PeakMagnitude(x + q - lag, 2 * lag);
    const int s = std::max(0, 31 - jbspl::Norm(int32_t(peak) * peak) - jbspl::Norm(lag));
    int64_t ea = 0, eb = 0, cross = 0;
    for (int i = 0; i < lag; ++i) {
        const int32_t a = x[q - lag + i], b = x[q + i];
        ea += (a * a) >> s;
        eb += (b * b) >> s;
        cross += (a * b) >> s;
    }
    // Quiet: a mean energy of at most 8 B per sample over the two periods.
    const bool quiet = ((ea + eb) << s) <= 16 * int64_t(lag) * background;
    return {quiet, JitterBuf_CorrelationQ14(cross, ea, eb)};
}

// The pitch lag of a block in full-rate samples, from its 4 kHz version; 0 when the block is
// too short to decimate. `searched` bounds the lags looked at.
int PitchLag(const int16_t* x, int n, int32_t rate, int searched) {
    const int m = rate / 8000;
    jbspl::DecimationFilter filter{};
    if (!jbspl::DecimationFilterFor(rate, &filter)) return 0;
    int16_t ds[kDownsampled];
    // Decimation starts count - 1 samples in, so that the filter finds its older inputs inside the
    // block instead of before x.
    const int skip = filter.count - 1;
    if (jbspl::Decimate(ds, kDownsampled, x + skip, n - skip, filter.taps, filter.count, filter.factor,
                        filter.delay) != 0)
        return 0;
    const int16_t peak = jbspl::PeakMagnitude(ds, kDownsampled);
    // Fifty products add up to less than 64 times the largest, so six bits of headroom are enough;
    // the bits the squared peak leaves free are taken off the shift.
    const int scale = std::max(0, 6 - jbspl::Norm(int32_t(peak) * peak));
    int32_t corr32[kCorrLags];
    const int16_t* recent = ds + kDownsampled - kCorrWindow;
    jbspl::CrossCorrelation(corr32, recent, recent - 10, kCorrWindow, kCorrLags, scale, -1);
    const int norm = std::max(0, 17 - jbspl::Norm(jbspl::PeakMagnitude32(corr32, kCorrLags)));
    int16_t corr[kCorrLags];
    jbspl::Shift32To16(corr, corr32, kCorrLags, norm);
    int16_t position = 0;
    int32_t value = 0;
    if (JitterBuf_PeakSearch(corr, std::min(searched, kCorrLags), 1, m, &position, &value) != 1) return 0;
    // Index 0 of the correlation is a 4 kHz lag of 10, which is 20 m at the full rate. At 16 kHz
    // (m = 2) the offset is 40 samples, or 2.5 ms.
    return position + 20 * m;
}

struct Stretch {
    JitterBufSignalHalf& sig;
    JitterBufMasterSlaveInfo& ms;
    int m;

    // A slave's lag from its master, 0 when the master did not stretch or gave a lag the block
    // cannot hold.
    int MasterLag(int32_t notDone) const {
        // `extra` holds 1 for a refused accelerate and 2 for a refused expand, so the master has
        // to run before its slave.
        if (ms.extra == notDone) return 0;
        const int lag = ms.stretchLag;
        return lag >= 1 && lag <= 120 * m ? lag : 0;
    }
};

void PassThrough(const int16_t* x, int16_t n, int16_t* out, int16_t* outLength) {
    std::copy_n(x, n, out);
    *outLength = n;
}

}  // namespace

int JitterBuf_Accelerate(JitterBufInst* instance, const int16_t* x, int16_t n, int16_t* out,
                         int16_t* outLength, int16_t* mode, bool noDecode) {
    JitterBufSignalHalf& sig = instance->signal;
    if (sig.masterSlave == nullptr) return -jbrc::kMasterSlaveError;
    Stretch st{sig, *sig.masterSlave, sig.sampleRate / 8000};
    const int m = st.m;
    sig.conceal.consecutiveExpands = 0;
    *mode = jbstretch::kAccelerateNotDone;
    if (noDecode) {
        PassThrough(x, n, out, outLength);
        if (n < 64 * m) return -jbrc::kInnerFailure;
        *outLength = static_cast<int16_t>(n - 64 * m);
        sig.counters.acceleratedSamples += uint32_t(64 * m);
        *mode = jbstretch::kAcceleratedQuiet;
        return 0;
    }
    PassThrough(x, n, out, outLength);
    if (m < 1 || n < 239 * m) return -jbrc::kInnerFailure;

    const bool slave = st.ms.role == 2;
    const int lag = slave ? st.MasterLag(1) : PitchLag(x, n, sig.sampleRate, kCorrLags);
    if (!slave && lag == 0) return -jbrc::kInnerFailure;
    if (st.ms.role == 1) st.ms.stretchLag = static_cast<int16_t>(lag);
    const int q = 120 * m;
    const Periods p = lag > 0 ? Compare(x, q, lag, JitterBuf_BgnEnergy(instance)) : Periods{false, 0};
    const bool fits = lag >= 1 && lag <= n - q;
    // A slave skips the voicing test, as its channel must lose as many samples as the master's;
    // its own quietness still selects the mode.
    const bool done = fits && (slave || p.quiet || p.correlation > kVoiced);
    if (!done) {
        if (st.ms.role == 1) st.ms.extra = 1;
        return 0;
    }
    // Two periods become one: the first fades into the second.
    std::copy_n(x, q - lag, out);
    // The Q14 weights stop short of both ends: lag 80 gives step 202, so the first period starts
    // at 16182 and falls to 224 over its 80 samples.
    const auto step = static_cast<int16_t>(16384 / (lag + 1));
    jbspl::CrossFade(out + q - lag, x + q - lag, x + q, lag, static_cast<int16_t>(16384 - step), step);
    // At 8 kHz with n = 240 and lag 80, 40 samples are copied, 80 cross-faded and the last 40
    // moved up, 160 in all.
    std::copy(x + q + lag, x + n, out + q);
    *outLength = static_cast<int16_t>(n - lag);
    sig.counters.acceleratedSamples += uint32_t(lag);
    *mode = p.quiet ? jbstretch::kAcceleratedQuiet : jbstretch::kAccelerated;
    return 0;
}

int JitterBuf_PreemptiveExpand(JitterBufInst* instance, const int16_t* x, int16_t n, int16_t protectedCount,
                               int16_t* out, int16_t* outLength, int16_t* mode, bool noDecode) {
    JitterBufSignalHalf& sig = instance->signal;
    if (sig.masterSlave == nullptr) return -jbrc::kMasterSlaveError;
    Stretch st{sig, *sig.masterSlave, sig.sampleRate / 8000};
    const int m = st.m;
    sig.conceal.consecutiveExpands = 0;
    *mode = jbstretch::kPreemptiveNotDone;
    PassThrough(x, n, out, outLength);
    if (noDecode) {
        if (n < 64 * m) return -jbrc::kInnerFailure;
        std::copy_n(x, 64 * m, out + n);
        *outLength = static_cast<int16_t>(n + 64 * m);
        sig.counters.preemptiveSamples += uint32_t(64 * m);
        *mode = jbstretch::kPreemptiveQuiet;
        return 0;
    }
    const int p = std::max<int>(protectedCount, 0);
    if (m < 1 || n < 239 * m || p >= n - 5 * m) return -jbrc::kInnerFailure;

    const bool slave = st.ms.role == 2;
    // The inserted period must still fit the 14,400-sample block.
    const int searched = std::min(kCorrLags, (kMaxBlock - n) / (2 * m) - 10);
    int lag = slave ? st.MasterLag(2) : (searched > 0 ? PitchLag(x, n, sig.sampleRate, searched) : 0);
    if (!slave && lag == 0) {
        if (st.ms.role == 1) st.ms.extra = 2;
        // Having no room for even the shortest lag is an ordinary refusal and returns 0; a failed
        // pitch search counts as an error.
        return searched > 0 ? -jbrc::kInnerFailure : 0;
    }
    if (st.ms.role == 1) st.ms.stretchLag = static_cast<int16_t>(lag);
    const int q0 = 120 * m;
    const Periods per = lag > 0 ? Compare(x, q0, lag, JitterBuf_BgnEnergy(instance)) : Periods{false, 0};
    bool done = false;
    if (slave) {
        done = lag > 0;
    } else if (per.quiet) {
        // The splice may move on to p, so the lag is cut to what follows it: with n = 240 and p =
        // 200, lag 80 becomes 40 and q + lag just reaches 240.
        lag = std::min(lag, n - p);
        done = true;
    } else {
        // The correlation was measured around q0, so it says nothing about a splice pushed later
        // by the protected samples.
        done = per.correlation > kVoiced && q0 >= p;
    }
    const int q = std::max(q0, p);
    if (!done || lag < 1 || lag > q || q + lag > n) {
        if (st.ms.role == 1) st.ms.extra = 2;
        return 0;
    }
    // One period more: the block from q on fades into the period before q, then repeats.
    std::copy_n(x, q, out);
    const auto step = static_cast<int16_t>(16384 / (lag + 1));
    // The inserted period begins like x[q], which continues x[q - 1], and ends like x[q - 1], so
    // the copy resuming at x[q] joins on without a jump.
    jbspl::CrossFade(out + q, x + q, x + q - lag, lag, static_cast<int16_t>(16384 - step), step);
    std::copy(x + q, x + n, out + q + lag);
    *outLength = static_cast<int16_t>(n + lag);
    sig.counters.preemptiveSamples += uint32_t(lag);
    *mode = per.quiet ? jbstretch::kPreemptiveQuiet : jbstretch::kPreemptiveDone;
    return 0;
}
