// Expand and the background-noise model.
#include "audio/jitter_buf_expand.h"

#include <algorithm>
#include <cstdint>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_inst.h"
#include "audio/jitter_buf_noise_tables.h"
#include "audio/jitter_buf_spl.h"

namespace {

// Rate multiple m = 1, 2, 4, 6 → row 0..3 of the per-rate tables; -1 for another rate.
int RateRow(int32_t rate) {
    switch (rate) {
        case 8000:
            return 0;
        case 16000:
            return 1;
        case 32000:
            return 2;
        case 48000:
            return 3;
        default:
            return -1;
    }
}

constexpr int16_t kFadeStart[4] = {27307, 29789, 31208, 31711};
constexpr int16_t kFadeStep[4] = {5461, 2979, 1560, 1057};

}  // namespace

bool JitterBuf_OverlapFade(int32_t rate, int16_t* start, int16_t* step) {
    const int row = RateRow(rate);
    if (row < 0) return false;
    *start = kFadeStart[row];
    *step = kFadeStep[row];
    return true;
}

namespace {

using jbnoise::kExcitation;

// Per-rate tables, rows for m = 1, 2, 4, 6.
constexpr int16_t kMinSlope[4] = {5243, 2621, 1310, 873};
constexpr int16_t kSlopeAfter3[4] = {1049, 524, 262, 174};
constexpr int16_t kSlopeAfter7[4] = {2097, 1048, 524, 349};
constexpr int16_t kBgnFadeStep[4] = {32, 16, 8, 5};

// Parabolic refinement: row k holds [threshold, 128 t^2, 128 t] for t = 0.5 + k / 16.
constexpr int16_t kParabola[17][3] = {
    {120, 32, 64},   {140, 44, 75},   {150, 50, 80},   {160, 57, 85},   {180, 72, 96},   {200, 89, 107},
    {210, 98, 112},  {220, 108, 117}, {240, 128, 128}, {260, 150, 139}, {270, 162, 144}, {280, 174, 149},
    {300, 200, 160}, {320, 228, 171}, {330, 242, 176}, {340, 257, 181}, {360, 288, 192}};

constexpr int kDownsampled = 124;  // 31 ms at 4 kHz
constexpr int kCorrWindow = 60;    // samples correlated at 4 kHz
constexpr int kCorrLags = 54;      // lags 10..63 at 4 kHz
constexpr int kCorrSearched = 51;
constexpr int kMaxOut = kJitterBufExpandMaxOut;

int16_t Sat16(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Integer square root of a 64-bit value (floor).
uint64_t Isqrt64(uint64_t x) {
    uint64_t r = 0;
    for (uint64_t bit = uint64_t(1) << 62; bit != 0; bit >>= 2) {
        if (x >= r + bit) {
            x -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

// Square root of `energy` brought to [2^28, 2^30) by an even left shift (a right shift for a
// larger value), for a 16-bit gain; *shift receives the left shift (negative for right).
int16_t EvenNormalisedRoot(int32_t energy, int* shift) {
    int s = 0;
    uint32_t e = static_cast<uint32_t>(energy);
    while (e >= (1u << 30)) {
        e >>= 2;
        s -= 2;
    }
    while (e != 0 && e < (1u << 28)) {
        e <<= 2;
        s += 2;
    }
    *shift = s;
    return static_cast<int16_t>(jbspl::Sqrt(static_cast<int32_t>(e)));
}

// Scale that keeps a sum of n products of values up to `peak` inside 31 bits.
int ProductScale(int16_t peak, int n) {
    const int32_t square = int32_t(peak) * peak;
    const int s = jbspl::BitLength(static_cast<uint32_t>(n)) - jbspl::Norm(square);
    return square == 0 ? 0 : (s > 0 ? s : 0);
}

// Sum of x[j] y[j] over n, shifted by s, in 64 bits.
int64_t Dot64(const int16_t* x, const int16_t* y, int n, int s) {
    int64_t sum = 0;
    for (int j = 0; j < n; ++j)
        sum += (int32_t(x[j]) * y[j]) >> s;
    return sum;
}

// Random excitation: n values of the table walk; past 256 the increment grows by 2 once more.
void DrawExcitation(JitterBufConcealment& c, int16_t* r, int n) {
    for (int i = 0; i < n; ++i) {
        if (i == 256) c.increment += 2;
        r[i] = jbspl::TableWalk(&c.seed, c.increment, kExcitation.data());
    }
}

struct Lags {
    int correlation;
    int distortion;
};

// Pitch candidates from the newest 248 m samples at 4 kHz, each checked by the distortion of
// one period over the newest 20 m samples; the candidate with the best ratio wins.
Lags FindLags(const int16_t* end, int m, int32_t rate) {
    jbspl::DecimationFilter filter{};
    jbspl::DecimationFilterFor(rate, &filter);
    int16_t ds[kDownsampled];
    const int span = 248 * m;
    jbspl::Decimate(ds, kDownsampled, end - span, span, filter.taps, filter.count, filter.factor,
                    filter.factor - 1);
    const int16_t peak = jbspl::PeakMagnitude(ds, kDownsampled);
    if (peak > 0) jbspl::Shift(ds, ds, kDownsampled, 16 - jbspl::Norm(peak));

    int32_t corr32[kCorrLags];
    const int16_t* recent = ds + kDownsampled - kCorrWindow;
    jbspl::CrossCorrelation(corr32, recent, recent - 10, kCorrWindow, kCorrLags, 6, -1);
    const int32_t corrPeak = jbspl::PeakMagnitude32(corr32, kCorrLags);
    const int norm = 17 - jbspl::Norm(corrPeak);
    int16_t corr[kCorrLags];
    jbspl::Shift32To16(corr, corr32, kCorrLags, norm > 0 ? norm : 0);

    int16_t positions[3];
    int32_t values[3];
    const int found = JitterBuf_PeakSearch(corr, kCorrSearched, 3, m, positions, values);
    Lags best{20 * m, 20 * m};
    int64_t bestCorr = -1, bestDist = 1;
    for (int p = 0; p < found; ++p) {
        const int lag = positions[p] + 20 * m;
        const int low = lag - 4 * m > 20 * m ? lag - 4 * m : 20 * m;
        const int high = lag + 4 * m < 120 * m - 1 ? lag + 4 * m : 120 * m - 1;
        int dLag = low;
        const int32_t dist = jbspl::SadSearch(end - 20 * m, 20 * m, low, high, &dLag);
        // corr / dist > bestCorr / bestDist, by cross-multiplication.
        if (bestCorr < 0 || int64_t(values[p]) * bestDist > bestCorr * int64_t(dist)) {
            bestCorr = values[p];
            bestDist = dist;
            best = {lag, dLag};
        }
    }
    return best;
}

}  // namespace

int16_t JitterBuf_CorrelationQ14(int64_t cross, int64_t energyA, int64_t energyB) {
    if (energyA <= 0 || energyB <= 0 || cross <= 0) return 0;
    const uint64_t root = Isqrt64(uint64_t(energyA)) * Isqrt64(uint64_t(energyB));
    const int64_t q = root == 0 ? 16384 : (cross << 14) / int64_t(root);
    return static_cast<int16_t>(q > 16384 ? 16384 : q);
}

void JitterBuf_ConcealmentInit(JitterBufInst* instance) {
    JitterBufConcealment& c = instance->signal.conceal;
    c = JitterBufConcealment{};
    c.lagIndex = -1;
    c.lagDirection = 1;
    c.muteFactor = 16384;
    c.voiceMix = 16384;
    c.arFilter[0] = 4096;
    c.seed = 777;
    c.increment = 1;
    JitterBufBackgroundNoise& b = instance->signal.bgn;
    b = JitterBufBackgroundNoise{};
    b.filter[0] = 4096;
    b.gain = 20000;
    b.gainShift = 24;
    b.energy = 2500;
    b.updateThreshold = 500000;
}

int JitterBuf_PeakSearch(int16_t* corr, int length, int peaks, int m, int16_t* positions, int32_t* values) {
    int found = 0;
    for (; found < peaks && length > 0; ++found) {
        const int i = jbspl::MaxIndex(corr, length);
        int position = 2 * m * i;
        int32_t value = corr[i];
        if (i == length - 1 && i > 0) {
            if (corr[i] >= corr[i - 1]) value = (int32_t(corr[i]) + corr[i - 1]) >> 1;
        } else if (i > 0) {
            const int32_t before = corr[i - 1], at = corr[i], after = corr[i + 1];
            const int32_t e = 4 * at - 3 * before - after;
            const int32_t f = before + after - 2 * at;
            // Of the 2m + 1 positions k / (2m) - 1/2 around i, the one nearest the parabola's
            // top: step past each midpoint the top lies beyond.
            int k = 0;
            while (k < 2 * m) {
                const int mid = ((2 * k + 1) * 16 + 2 * m) / (4 * m);
                if (120 * e <= -f * kParabola[mid][0]) break;
                ++k;
            }
            const int row = (k * 16 + m) / (2 * m);
            value = (kParabola[row][1] * f + kParabola[row][2] * e + 256 * before) >> 8;
            position += k - m;
        }
        positions[found] = static_cast<int16_t>(position);
        values[found] = value;
        for (int j = i - 2; j <= i + 2; ++j) {
            if (j >= 0 && j < length) corr[j] = 0;
        }
    }
    return found;
}

namespace {

// The analysis of a loss's first call: lags, concealment vectors, noise model, voicing and
// muting. `end` points just past the newest history sample; the caller checked the length.
void Analyse(JitterBufInst* instance, const int16_t* end, int m, int16_t* excitation, int* excitationLength) {
    JitterBufSignalHalf& sig = instance->signal;
    JitterBufConcealment& c = sig.conceal;
    JitterBufMasterSlaveInfo* ms = sig.masterSlave;
    const int overlap = 5 * m;
    const int row = RateRow(sig.sampleRate);
    c.lagIndex = -1;
    c.lagDirection = 1;
    c.muteFactor = 16384;
    sig.bgn.muteFactor = 0;
    c.increment = 1;

    Lags lags{};
    const auto validLag = [m](int lag) { return lag >= 20 * m && lag <= 120 * m; };
    if (ms->role == 2 && validLag(ms->concealLag[0]) && validLag(ms->concealLag[1])) {
        lags = {ms->concealLag[1], ms->concealLag[0]};
    } else {
        lags = FindLags(end, m, sig.sampleRate);
        if (ms->role == 1) {
            ms->concealLag[0] = static_cast<int16_t>(lags.distortion);
            ms->concealLag[1] = static_cast<int16_t>(lags.correlation);
        }
    }
    const int cl = lags.correlation, d = lags.distortion;
    const int lo = cl < d ? cl : d, hi = cl < d ? d : cl;
    c.maxLag = static_cast<int16_t>(hi);

    // Voicing: the best normalised correlation over lags between the two estimates.
    const int h = [&] {
        const int cap = d + 10 < 120 * m ? d + 10 : 120 * m;
        return cap > 60 * m ? cap : 60 * m;
    }();
    const int16_t* x = end - h;
    const int scale = ProductScale(jbspl::PeakMagnitude(end - h - hi, h + hi), h);
    int64_t bestCorr = INT64_MIN;
    int bestLag = lo;
    for (int lag = lo; lag <= hi; ++lag) {
        const int64_t v = Dot64(x, x - lag, h, scale);
        if (v > bestCorr) {
            bestCorr = v;
            bestLag = lag;
        }
    }
    const int64_t e1 = Dot64(x, x, h, scale), e2 = Dot64(x - bestLag, x - bestLag, h, scale);
    const int32_t r = JitterBuf_CorrelationQ14(bestCorr, e1, e2);

    // Concealment vectors: the newest o samples and the o samples one lag earlier, matched in
    // amplitude when their energies are within a factor of 4.
    const int o = overlap + hi;
    c.vectorLength = static_cast<int16_t>(o);
    const int16_t* v0 = end - o;
    const int16_t* earlier = v0 - d;
    for (int i = 0; i < o; ++i)
        c.vector0[i] = v0[i];
    const int vscale = ProductScale(jbspl::PeakMagnitude(earlier, o + d), o);
    const int64_t e = Dot64(v0, v0, o, vscale), ePrev = Dot64(earlier, earlier, o, vscale);
    int32_t amplitude = 0;  // Q13
    if (e / 4 < ePrev && ePrev / 4 < e) {
        amplitude = static_cast<int32_t>(Isqrt64(uint64_t((e << 26) / ePrev)));
        for (int i = 0; i < o; ++i)
            c.vector1[i] = Sat16((earlier[i] * amplitude + 4096) >> 13);
    } else {
        for (int i = 0; i < o; ++i)
            c.vector1[i] = c.vector0[i];
        amplitude = (ePrev >= e || ePrev == 0) ? 4096 : 16384;
    }

    if (d > cl) {
        c.lags[0] = int16_t(d), c.lags[1] = int16_t((cl + d) / 2), c.lags[2] = int16_t((cl + d - 1) / 2);
    } else if (d < cl) {
        c.lags[0] = int16_t(d), c.lags[1] = int16_t((cl + d) / 2), c.lags[2] = int16_t((cl + d + 1) / 2);
    } else {
        c.lags[0] = c.lags[1] = c.lags[2] = int16_t(d);
    }

    // Noise model: an order-6 predictor of the newest 160 m samples and the level of its
    // residual over the newest 128.
    int32_t ac[7] = {};
    int acScale = 0;
    jbspl::AutoCorrelation(end - 160 * m, 160 * m, 6, ac, &acScale);
    int16_t refl[6];
    if (ac[0] <= 0 || jbspl::LevinsonDurbin(ac, c.arFilter, refl, 6) == 0) {
        jbspl::Zero(c.arFilter, 7);
        c.arFilter[0] = 4096;
    }
    int16_t residual[128];
    jbspl::FirQ12(residual, end - 128, c.arFilter, 7, 128);
    int rs = jbspl::PeakMagnitude(residual, 128) > 4000 ? 4 : 0;
    const int autoScale = ProductScale(jbspl::PeakMagnitude(residual, 128), 128);
    if (autoScale > rs) rs = autoScale;
    const auto resEnergy = static_cast<int32_t>(Dot64(residual, residual, 128, rs));
    int shift = 0;
    c.noiseGain = EvenNormalisedRoot(resEnergy, &shift);
    c.noiseGainShift = static_cast<int16_t>(((shift - rs + 7) >> 1) + 13);
    jbspl::Zero(c.arState, 6);

    // The analysis call's excitation: the table itself, then the walk.
    const int len = (d < 40 ? 2 * d : d) + 30;
    for (int i = 0; i < len && i < 256; ++i)
        excitation[i] = kExcitation[i];
    if (len > 256) {
        c.increment += 2;
        for (int i = 256; i < len; ++i)
            excitation[i] = jbspl::TableWalk(&c.seed, c.increment, kExcitation.data());
    }
    *excitationLength = len;

    // Voicing → the voiced share the loss tends to.
    if (r < 7876) {
        c.voiceMixTarget = 0;
    } else {
        const int32_t r2 = (r * r) >> 14, r3 = (r * r2) >> 14;
        int32_t t = (-5179 * 16384 + 19931 * r - 16422 * r2 + 5776 * r3) >> 12;
        c.voiceMixTarget = static_cast<int16_t>(t < 0 ? 0 : (t > 16384 ? 16384 : t));
    }

    // Muting: faster for a signal that was falling, none on the first call of a rising one.
    if (amplitude < 12289) {
        const int32_t slope = ((8192 - amplitude) << 7) / d;
        if (c.voiceMixTarget < 13108) {
            c.muteSlope = slope > kMinSlope[row] ? slope : kMinSlope[row];
        } else {
            c.muteSlope = amplitude < 8029 ? slope : 0;
        }
        c.onset = 0;
    } else {
        const int32_t s = ((amplitude - 8192) << 12) / ((d * amplitude) >> 8);
        c.muteSlope = amplitude < 14747 ? (s + 4) >> 3 : (s + 1) >> 1;
        c.onset = 1;
    }
}

// ---- the steps of one Expand call

// The excitation this call filters: a background-only call's own length of it, the
// analysis's (the first call of a loss), or one longest lag. Returns the samples a
// background-only call produces (0 otherwise).
int PrepareExcitation(JitterBufInst* instance, const int16_t* end, int m, bool analysis, bool backgroundOnly,
                      int16_t requested, int16_t* excitation) {
    JitterBufConcealment& c = instance->signal.conceal;
    if (backgroundOnly) {
        const int n = requested < 1 ? 120 * m : (requested > kMaxOut ? kMaxOut : requested);
        c.increment += 2;
        DrawExcitation(c, excitation, n);
        return n;
    }
    if (analysis) {
        int drawn = 0;
        Analyse(instance, end, m, excitation, &drawn);
    } else {
        c.increment += 2;
        DrawExcitation(c, excitation, c.maxLag);
    }
    return 0;
}

// The three lags are used in turn, 0, 1, 2, 1, 0, ..., so that a long loss does not repeat
// one period exactly.
void NextLag(JitterBufConcealment& c) {
    c.lagIndex = static_cast<int16_t>(c.lagIndex + c.lagDirection);
    if (c.lagIndex <= 0) {
        c.lagIndex = 0;
        c.lagDirection = 1;
    } else if (c.lagIndex >= 2) {
        c.lagIndex = 2;
        c.lagDirection = -1;
    }
}

// One period of the voiced signal at lag e, preceded by the overlap that meets the history:
// the first concealment vector, or a blend of both for the other two lags.
void VoicedPeriod(const JitterBufConcealment& c, int overlap, int e, int16_t* voiced) {
    const int from = c.maxLag - e;
    for (int i = 0; i < overlap + e; ++i) {
        const int32_t a = c.vector0[from + i], b = c.vector1[from + i];
        voiced[i] = static_cast<int16_t>(c.lagIndex == 0   ? a
                                         : c.lagIndex == 1 ? (3 * a + b + 2) >> 2
                                                           : (a + b + 1) >> 1);
    }
}

// An audible, mostly voiced period fades in over the newest, unplayed history samples, so that
// it joins on. A loss muted to silence falls back to the longest lag (unless a slave, which
// follows its master's lags).
void JoinHistory(JitterBufSignalHalf& sig, int m, int16_t* end, int overlap, const int16_t* voiced) {
    JitterBufConcealment& c = sig.conceal;
    if (c.muteFactor < 820) {
        if (c.muteFactor == 0 && sig.masterSlave->role == 0) {
            c.lags[0] = c.lags[1] = c.lags[2] = c.maxLag = static_cast<int16_t>(120 * m);
        }
        return;
    }
    if (c.voiceMix <= 8192) return;
    int16_t start = 0, step = 0;
    JitterBuf_OverlapFade(sig.sampleRate, &start, &step);
    int32_t oldWeight = start, newWeight = step;
    int16_t* tail = end - overlap;
    for (int i = 0; i < overlap; ++i) {
        const int32_t v = (c.muteFactor * voiced[i]) >> 14;
        tail[i] = static_cast<int16_t>((tail[i] * oldWeight + v * newWeight + 16384) >> 15);
        oldWeight -= step;
        newWeight += step;
    }
}

// The unvoiced part: the scaled excitation through the order-6 noise filter, whose state
// carries over to the next call. `unvoiced` gets the 6 state samples, then e outputs.
void UnvoicedPeriod(JitterBufConcealment& c, const int16_t* excitation, int e, int16_t* unvoiced) {
    std::copy_n(c.arState, 6, unvoiced);
    const int32_t round = c.noiseGainShift > 0 ? 1 << (c.noiseGainShift - 1) : 0;
    int16_t scaled[kMaxOut];
    for (int i = 0; i < e; ++i)
        scaled[i] =
            Sat16(static_cast<int32_t>((int64_t(excitation[i]) * c.noiseGain + round) >> c.noiseGainShift));
    jbspl::AllPoleQ12(unvoiced + 6, scaled, c.arFilter, 6, e);
    std::copy_n(unvoiced + e, 6, c.arState);
}

// Voiced and unvoiced mixed, the voiced share sliding down to its target as the loss goes on
// (not while normal or merge borrow a period).
void MixVoicing(JitterBufConcealment& c, const int16_t* voiced, const int16_t* unvoiced, int e,
                int16_t* mixed) {
    const int32_t fall = int32_t(1) << (jbspl::Norm(c.maxLag) - 18 > 0 ? jbspl::Norm(c.maxLag) - 18 : 0);
    int32_t w = c.voiceMix;
    for (int i = 0; i < e; ++i) {
        mixed[i] = static_cast<int16_t>((voiced[i] * w + unvoiced[i] * (16384 - w) + 8192) >> 14);
        if (w > c.voiceMixTarget && !c.calledFromOperation)
            w = w - fall > c.voiceMixTarget ? w - fall : c.voiceMixTarget;
    }
    c.voiceMix = static_cast<int16_t>(w);
}

// The loss fades out, at least as fast as the rate's slope after 3 and after 7 calls; the
// first call of a rising signal is played unmuted.
void Mute(JitterBufConcealment& c, int row, int16_t* mixed, int e) {
    if (c.consecutiveExpands == 3 && c.muteSlope < kSlopeAfter3[row]) c.muteSlope = kSlopeAfter3[row];
    if (c.consecutiveExpands == 7 && c.muteSlope < kSlopeAfter7[row]) c.muteSlope = kSlopeAfter7[row];
    if (c.consecutiveExpands == 0 && c.onset) return;
    for (int i = 0; i < e; ++i)
        mixed[i] = static_cast<int16_t>((mixed[i] * c.muteFactor + 8192) >> 14);
    if (c.calledFromOperation) return;
    // A ramp that would pass 0 within the period stops at 0.
    const int32_t slope = c.muteSlope * e > (1 << 20) ? ((1 << 20) + 32) / e : c.muteSlope;
    jbspl::FallingGain(mixed, e, slope);
    const int32_t keep = 16384 - ((c.muteSlope * e + 8192) >> 6);
    int32_t mute = keep > 0 ? (keep * c.muteFactor + 8192) >> 14 : 0;
    if (c.consecutiveExpands > 3 && mute >= c.muteFactor) mute = 0;
    c.muteFactor = static_cast<int16_t>(mute);
}

// One concealment period into `mixed`: its length, the lag used.
int SynthesisePeriod(JitterBufSignalHalf& sig, int row, int m, int16_t* end, const int16_t* excitation,
                     int16_t* mixed) {
    JitterBufConcealment& c = sig.conceal;
    const int overlap = 5 * m;
    if (c.consecutiveExpands == 0) c.voiceMix = 16384;
    NextLag(c);
    const int e = c.lags[c.lagIndex];
    int16_t voiced[kJitterBufConcealVectorMax];
    VoicedPeriod(c, overlap, e, voiced);
    JoinHistory(sig, m, end, overlap, voiced);
    int16_t unvoiced[kJitterBufConcealVectorMax + 6];
    UnvoicedPeriod(c, excitation, e, unvoiced);
    MixVoicing(c, voiced + overlap, unvoiced + 6, e, mixed);
    Mute(c, row, mixed, e);
    return e;
}

// The background noise under it all: the model's filter on the same excitation, faded out in
// a long loss where the mode asks for it, and otherwise faded in with the concealment.
void BackgroundNoise(JitterBufSignalHalf& sig, int row, const int16_t* excitation, int n, bool backgroundOnly,
                     int16_t* background) {
    const JitterBufConcealment& c = sig.conceal;
    JitterBufBackgroundNoise& bgn = sig.bgn;
    if (!bgn.initialised || sig.bgnMode == jbbgn::kNone) return;
    int16_t filtered[kMaxOut + 10];
    std::copy_n(bgn.filterState, 10, filtered);
    const int32_t round = bgn.gainShift > 0 ? 1 << (bgn.gainShift - 1) : 0;
    int16_t scaled[kMaxOut];
    for (int i = 0; i < n; ++i)
        scaled[i] = Sat16(static_cast<int32_t>((int64_t(excitation[i]) * bgn.gain + round) >> bgn.gainShift));
    jbspl::AllPoleQ12(filtered + 10, scaled, bgn.filter, 10, n);
    std::copy_n(filtered + n, 10, bgn.filterState);
    std::copy_n(filtered + 10, n, background);
    const bool fading = sig.bgnMode == jbbgn::kFadeOut && c.consecutiveExpands > 199;
    if (fading) {
        if (bgn.muteFactor > 0)
            bgn.muteFactor = jbspl::RisingGain(background, background, n, bgn.muteFactor, -kBgnFadeStep[row]);
        else
            jbspl::Zero(background, n);
    } else if (bgn.muteFactor < 16384 && !backgroundOnly) {
        if (!c.calledFromOperation) {
            bgn.muteFactor = jbspl::RisingGain(background, background, n, bgn.muteFactor, c.muteSlope);
        } else {
            for (int i = 0; i < n; ++i)
                background[i] = static_cast<int16_t>((background[i] * bgn.muteFactor + 8192) >> 14);
        }
    }
}

// The call counts in the loss, and in the statistics unless normal or merge made it.
void CountExpand(JitterBufSignalHalf& sig, int n, bool backgroundOnly) {
    JitterBufConcealment& c = sig.conceal;
    c.consecutiveExpands =
        static_cast<int16_t>(c.consecutiveExpands == INT16_MAX ? 200 : c.consecutiveExpands + 1);
    if (c.calledFromOperation) return;
    sig.counters.expandedSamples += uint32_t(n);
    if (c.muteFactor > 0 && !backgroundOnly)
        sig.counters.concealVoiceSamples += uint32_t(n);
    else
        sig.counters.concealSilentSamples += uint32_t(n);
}

}  // namespace

int JitterBuf_Expand(JitterBufInst* instance, int16_t* history, int32_t historyLength, int16_t* out,
                     int16_t* length, bool backgroundOnly) {
    JitterBufSignalHalf& sig = instance->signal;
    if (sig.masterSlave == nullptr) return -jbrc::kMasterSlaveError;
    const int row = RateRow(sig.sampleRate);
    if (row < 0) return -jbrc::kInnerFailure;
    const JitterBufConcealment& c = sig.conceal;
    const int m = sig.sampleRate / 8000;
    // A loss continues from its analysis; one that never had one (only background-only calls
    // since the start) is analysed now rather than synthesising periods of length 0.
    const bool analysis = (c.consecutiveExpands == 0 || c.lags[0] == 0) && !backgroundOnly;
    // The analysis reads the newest 256 m samples; a synthesis call fades into the newest
    // 5 m samples.
    if (historyLength < (analysis ? 256 * m : 5 * m)) return -jbrc::kInnerFailure;
    int16_t* end = history + historyLength;

    int16_t excitation[kMaxOut + 256];
    int n = PrepareExcitation(instance, end, m, analysis, backgroundOnly, *length, excitation);
    int16_t mixed[kMaxOut] = {};
    if (!backgroundOnly) n = SynthesisePeriod(sig, row, m, end, excitation, mixed);
    int16_t background[kMaxOut] = {};
    BackgroundNoise(sig, row, excitation, n, backgroundOnly, background);

    for (int i = 0; i < n; ++i)
        out[i] = backgroundOnly ? background[i] : Sat16(int32_t(mixed[i]) + background[i]);
    *length = static_cast<int16_t>(n);
    CountExpand(sig, n, backgroundOnly);
    return 0;
}

int JitterBuf_ExpandFill(JitterBufInst* instance, int16_t* history, int32_t historyLength, int16_t* out,
                         int32_t n) {
    for (int32_t done = 0; done < n;) {
        int16_t length = static_cast<int16_t>(n - done > kMaxOut ? kMaxOut : n - done);
        int16_t block[kMaxOut];
        const int result = JitterBuf_Expand(instance, history, historyLength, block, &length, true);
        if (result != 0) return result;
        for (int i = 0; i < length && done < n; ++i)
            out[done++] = block[i];
    }
    return 0;
}

int32_t JitterBuf_BgnEnergy(const JitterBufInst* instance) {
    return instance->signal.bgn.initialised ? instance->signal.bgn.energy : 75000;
}

void JitterBuf_BgnUpdate(JitterBufInst* instance, const int16_t* history, int32_t historyLength) {
    JitterBufSignalHalf& sig = instance->signal;
    JitterBufBackgroundNoise& b = sig.bgn;
    if (sig.vadEnabled && sig.lastVadDecision == 1) return;
    constexpr int kWindow = 256, kOrder = 10;
    if (historyLength < kWindow) return;
    const int16_t* w = history + historyLength - kWindow;

    const int32_t peak = jbspl::PeakMagnitude(w, kWindow);
    const int k = jbspl::Norm(peak * peak);
    const int shift = k < 9 ? 8 - k : 0;
    int32_t r[kOrder + 1];
    for (int lag = 0; lag <= kOrder; ++lag)
        r[lag] = jbspl::DotProductWithShift(w + lag, w, kWindow - lag, shift);
    const int32_t f = r[0] >> (8 - shift);

    if (f >= b.updateThreshold && !sig.vadEnabled) {
        // Loud: let the threshold creep up and follow the loudest energy seen.
        const int64_t grown = int64_t(b.updateThreshold) * 229 + uint16_t(b.thresholdLow);
        b.thresholdLow = static_cast<int16_t>(grown & 0xFFFF);
        const int64_t t = int64_t(b.updateThreshold) + (grown >> 16);
        b.updateThreshold = static_cast<int32_t>(t > INT32_MAX ? INT32_MAX : t);
        b.maxEnergy -= b.maxEnergy >> 10;
        if (b.maxEnergy < f) b.maxEnergy = f;
        const int32_t floor = static_cast<int32_t>((int64_t(b.maxEnergy) + (1 << 19)) >> 20);
        if (b.updateThreshold < floor) b.updateThreshold = floor;
        return;
    }
    if (f >= b.updateThreshold) return;
    b.updateThreshold = f > 1 ? f : 1;
    b.thresholdLow = 0;
    int16_t a[kOrder + 1], refl[kOrder];
    if (r[0] <= 0 || jbspl::LevinsonDurbin(r, a, refl, kOrder) == 0) return;
    int16_t residual[64];
    jbspl::FirQ12(residual, w + kWindow - 64, a, kOrder + 1, 64);
    int scale = ProductScale(jbspl::PeakMagnitude(residual, 64), 64);
    scale += scale & 1;  // even, so the gain's shift stays whole
    const int64_t h = Dot64(residual, residual, 64, scale) << scale;
    // Speech is predictable; stationary noise is not: learn only from a prediction gain of at
    // most 13 dB.
    if (20 * h < 64 * int64_t(f) || f < 1) return;
    std::copy_n(a, kOrder + 1, b.filter);
    std::copy_n(w + kWindow - kOrder, kOrder, b.filterState);
    b.energy = f;
    b.updateThreshold = f > 1 ? f : 1;
    int s = 0;
    b.gain = EvenNormalisedRoot(static_cast<int32_t>(h >> scale), &s);
    s -= scale;
    b.gainShift = static_cast<int16_t>(((s + 6) >> 1) + 13);
    b.initialised = 1;
}
