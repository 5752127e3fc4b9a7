// The fixed-point routines the jitter buffer's signal operations are written on: peak and index
// searches, normalisation counts, divisions, dot products and correlations, scaling and
// mixing, Q12 FIR and all-pole filters, decimation, Levinson-Durbin, the step-up recursion, a
// square root, a window and pseudo-random generators.
//
// Their arithmetic is exact and fixed, because the signal operations' results depend on it:
// samples are signed 16-bit, accumulators signed 32-bit and wrap around in two's complement
// unless a routine says it saturates (the wrap-around is computed on unsigned values, never
// by overflowing a signed one). A shift count s shifts right when positive. Every routine
// works on caller buffers and allocates nothing. Lengths are element counts; a count of 0 or
// less does nothing.
#pragma once

#include <cstdint>

namespace jbspl {

// --- scalars ---------------------------------------------------------------------------

// Left shifts that bring x to its most significant value bit (leading sign bits - 1, negative
// x counted on its complement); 0 for 0.
int16_t Norm(int32_t x);
// Leading zeros of x; 0 for 0.
int16_t NormU(uint32_t x);
// Position of the highest set bit + 1; 0 for 0.
int16_t BitLength(uint32_t x);

// x / y truncated; y = 0 gives 2^31 - 1.
int32_t Div32By16(int32_t x, int16_t y);
// x / y truncated to 16 bits; y = 0 gives 32767.
int16_t Div32By16To16(int32_t x, int16_t y);
// x / y; y = 0 gives 2^32 - 1.
uint32_t DivU32ByU16(uint32_t x, uint16_t y);
// 31 quotient bits of |x| / |y| by shift-and-subtract, negated when exactly one operand is
// negative (x / y in Q31 for |x| < |y|); 0 for x = 0.
int32_t Div32By32Bitwise(int32_t x, int32_t y);
// x / (hi * 65536 + lo * 2) in Q31 for a normalised denominator held as high and low halves.
int32_t DivByHighLow(int32_t x, int16_t hi, int16_t lo);
// x + y limited to the 32-bit range.
int32_t AddSat(int32_t x, int32_t y);
// Square root of x >= 0 (0 and negative x give 0): within 1 of the true root below 70,000,
// within about 1 % above.
int32_t Sqrt(int32_t x);

// --- searches --------------------------------------------------------------------------

// Largest |x[i]|, 32767 for -32768; 0 when n <= 0.
int16_t PeakMagnitude(const int16_t* x, int n);
// Largest |x[i]|, at most 2^31 - 1.
int32_t PeakMagnitude32(const int32_t* x, int n);
// First index of the largest |x[i]|; 0 when n <= 0 (and for the index routines below).
int PeakIndex(const int16_t* x, int n);
int MaxIndex(const int16_t* x, int n);
int MaxIndex32(const int32_t* x, int n);
int MinIndex(const int16_t* x, int n);
int MinIndex32(const int32_t* x, int n);
// The values; the 16-bit extremes of the type when n <= 0 (-32768 for a maximum, 32767 for a
// minimum, likewise for 32 bits).
int16_t MaxValue(const int16_t* x, int n);
int32_t MaxValue32(const int32_t* x, int n);
int16_t MinValue(const int16_t* x, int n);
int32_t MinValue32(const int32_t* x, int n);

// --- products and correlations ---------------------------------------------------------

// Sum of (x[i] * y[i]) >> s: each product is shifted before summing.
int32_t DotProductWithShift(const int16_t* x, const int16_t* y, int n, int s);
// Sum of x[i]^2 >> s with s = max(0, BitLength(n) - Norm(peak^2)), reported in *scale.
int32_t Energy(const int16_t* x, int n, int* scale);
// r[k] = sum over the overlap of (x[j] * x[j + k]) >> s for k = 0..lags (n - 1 when `lags` is
// negative), s chosen as for Energy and reported in *scale. Returns the number of lags
// written, 0 when n <= 0 or lags >= n.
int AutoCorrelation(const int16_t* x, int n, int lags, int32_t* r, int* scale);
// c[i] = sum over j < n of (x[j] * y[j + i * step]) >> s, for i < count; step +1 or -1.
void CrossCorrelation(int32_t* c, const int16_t* x, const int16_t* y, int n, int count, int s, int step);
// For lags minLag..maxLag: sum over j < n of |x[j] - x[j - lag]| (x must reach maxLag
// samples back). Writes the lag of the smallest sum (the first on ties) and returns that sum;
// an empty range returns 2^31 - 1 and writes minLag.
int32_t SadSearch(const int16_t* x, int n, int minLag, int maxLag, int* bestLag);

// --- scaling and mixing (y may be x) ---------------------------------------------------

// y = (g * x) >> s, truncated to 16 bits.
void Scale(int16_t* y, const int16_t* x, int16_t g, int n, int s);
// y = (g * x) >> s limited to -32768..32767.
void ScaleSat(int16_t* y, const int16_t* x, int16_t g, int n, int s);
// y = (b + g * x) >> s.
void ScaleWithOffset(int16_t* y, const int16_t* x, int16_t g, int32_t b, int s, int n);
// y += (b + g * x) >> s.
void AddScaled(int16_t* y, const int16_t* x, int16_t g, int32_t b, int s, int n);
// y = ((g1 * x1) >> s1) + ((g2 * x2) >> s2).
void ScaleTwoAndAdd(int16_t* y, const int16_t* x1, int16_t g1, int s1, const int16_t* x2, int16_t g2, int s2,
                    int n);
// y = (w1 * x1 + w2 * x2 + 2^(s-1)) >> s (no rounding term for s = 0); -1 for s < 0.
int WeightedSum(int16_t* y, const int16_t* x1, int16_t w1, const int16_t* x2, int16_t w2, int s, int n);
// y = (x1 + x2) >> s.
void AddAndShift(int16_t* y, const int16_t* x1, const int16_t* x2, int n, int s);
// y = (x1 * x2) >> s.
void Product(int16_t* y, const int16_t* x1, const int16_t* x2, int n, int s);
// y[i] = (x1[i] * x2[-i]) >> s: x2 points at the last element of a window read backwards.
void ProductReversed(int16_t* y, const int16_t* x1, const int16_t* x2, int n, int s);
// Right by s, left by -s when s <= 0 (16-bit results truncated).
void Shift(int16_t* y, const int16_t* x, int n, int s);
void Shift32(int32_t* y, const int32_t* x, int n, int s);
// 32-bit to 16-bit: right by s, left by -s when s < 0, truncated.
void Shift32To16(int16_t* y, const int32_t* x, int n, int s);

void Fill(int16_t* y, int16_t value, int n);
void Fill32(int32_t* y, int32_t value, int n);
void FillOnes(int16_t* y, int n);
void Zero(int16_t* y, int n);
void Zero32(int32_t* y, int n);
// The last k of x's n samples to y.
void CopyLast(int16_t* y, const int16_t* x, int n, int k);
// y[n - 1 - i] = x[i].
void ReverseCopy(int16_t* y, const int16_t* x, int n);

// y[i] = (a[i] * c + b[i] * (16384 - c) + 8192) >> 14, c falling by `step` after each sample;
// returns the final c.
int16_t CrossFade(int16_t* y, const int16_t* a, const int16_t* b, int n, int16_t c, int16_t step);
// y[i] = (x[i] * c + 8192) >> 14 with a Q20 accumulator starting at 64 * c + 32 that grows by
// `step` per sample (never below 0) and c = min(accumulator >> 6, 16384); returns the final c.
int16_t RisingGain(int16_t* y, const int16_t* x, int n, int16_t c, int32_t step);
// In place: x[i] = ((acc >> 6) * x[i] + 8192) >> 14, acc starting at 2^20 + 32 and falling by
// `slope` per sample.
void FallingGain(int16_t* x, int n, int32_t slope);

// --- filters ---------------------------------------------------------------------------

// y[k] = (sum over j < taps of h[j] * x[k - j] + 2048) >> 12, limited to 16 bits; x must
// reach taps - 1 samples back.
void FirQ12(int16_t* y, const int16_t* x, const int16_t* h, int taps, int n);
// y[k] = (a[0] * x[k] - sum over j = 1..order of a[j] * y[k - j] + 2048) >> 12, limited as
// above; y must reach `order` samples back (the filter state sits in front of y).
void AllPoleQ12(int16_t* y, const int16_t* x, const int16_t* a, int order, int n);
// out[k] = (sum over j < taps of h[j] * x[delay + k * factor - j] + 2048) >> 12, limited to
// 16 bits, for k < outCount; x must reach taps - 1 - delay samples back. -1 (nothing written)
// when x holds fewer than delay + factor * (outCount - 1) + 1 samples.
int Decimate(int16_t* out, int outCount, const int16_t* x, int inCount, const int16_t* h, int taps,
             int factor, int delay);

// The decimation filter to 4 kHz for one sample rate, as time stretching uses it.
struct DecimationFilter {
    const int16_t* taps;
    int count;
    int factor;
    int delay;
};
// The filter for 8000, 16000, 32000 or 48000 Hz; false for any other rate.
bool DecimationFilterFor(int rate, DecimationFilter* filter);

// Q12 predictor a[0..order] (a[0] = 4096) from Q15 reflection coefficients k[0..order-1].
void StepUp(int16_t* a, const int16_t* k, int order);
// Levinson-Durbin on the autocorrelation r[0..order] (order 1..12): Q12 predictor
// a[0..order] and Q15 reflection coefficients k[0..order-1]. Returns 1, or 0 as soon as a
// reflection coefficient after the first exceeds 32750 in magnitude (unstable).
int LevinsonDurbin(const int32_t* r, int16_t* a, int16_t* k, int order);
// All-pole filter 1/a (Q12, a[0] ignored) in which every output keeps its 12-bit remainder:
// high and low outputs for n inputs; stateHigh/stateLow hold the last `order` outputs (oldest
// first) and are updated.
void SynthesisWithRemainder(const int16_t* a, int order, const int16_t* x, int n, int16_t* stateHigh,
                            int16_t* stateLow, int16_t* high, int16_t* low);

// --- generators ------------------------------------------------------------------------

// seed = (seed * 69069 + 1) mod 2^31; returns the new seed.
uint32_t RandStep(uint32_t* seed);
// One step; the new seed >> 16.
int16_t RandU(uint32_t* seed);
// n steps into y (seed >> 16 each); returns n.
int RandUArray(int16_t* y, int n, uint32_t* seed);
// One step; table[seed >> 23] of a 256-entry table of Gaussian values.
int16_t RandN(uint32_t* seed, const int16_t* gaussTable);
// n of those steps into y.
void RandNArray(int16_t* y, int n, uint32_t* seed, const int16_t* gaussTable);
// seed += increment; table[seed & 255] of a 256-entry excitation table.
int16_t TableWalk(uint32_t* seed, uint32_t increment, const int16_t* table);
// A window of n samples from a 256-entry half-window table: the phase starts at -2^21 (n up
// to 512, else -2^20) and grows by 2^30 / n before each sample, which is table[phase >> 22].
void WindowFromTable(int16_t* y, int n, const int16_t* table);

}  // namespace jbspl
