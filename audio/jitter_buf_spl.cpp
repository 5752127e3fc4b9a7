/*
 * Computes peaks, energies, correlations, mixes, gain ramps, filters and pseudo-random draws on
 * 16- and 32-bit fixed-point samples. Nothing is kept between calls: seeds, gains and filter
 * states belong to the caller, who passes them back to continue a stream. Peak searches choose the
 * right shift with which Energy and AutoCorrelation sum long blocks in 32 bits. The lags suit
 * LevinsonDurbin, which divides through split high and low halves and yields Q12 coefficients in
 * the form the all-pole filters take. Callers answer for buffer lengths, shift ranges and the
 * history before a pointer, which several filters and searches read at negative indices.
 */
#include "audio/jitter_buf_spl.h"

#include <bit>
#include <cstddef>
#include <cstdlib>

namespace jbspl {

namespace {

// Two's-complement wrap-around without signed overflow.
constexpr int32_t Wrap(uint32_t v) {
    // The conversion is modulo 2^32, as C++20 defines it: 0x80000000 becomes -2147483648.
    return static_cast<int32_t>(v);
}
constexpr int32_t Add(int32_t a, int32_t b) {
    return Wrap(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t Sub(int32_t a, int32_t b) {
    return Wrap(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t Mul(int32_t a, int32_t b) {
    return Wrap(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
constexpr int32_t Neg(int32_t a) {
    return Wrap(0u - static_cast<uint32_t>(a));
}
constexpr int32_t Shl(int32_t a, int s) {
    return Wrap(static_cast<uint32_t>(a) << s);
}
// Right by s, left by -s.
constexpr int32_t ShiftBy(int32_t a, int s) {
    // The right shift rounds towards minus infinity, so -5 by 1 gives -3, not -2.
    return s >= 0 ? a >> s : Shl(a, -s);
}
constexpr int16_t Sat16(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}
// 16-bit product, exact in 32 bits.
constexpr int32_t Mul16(int16_t a, int16_t b) {
    // The largest product is (-32768)^2 = 2^30, which fits; doubling that one to Q31 wraps to
    // -2^31.
    return int32_t(a) * int32_t(b);
}

// Q12 filter output: a sum in Q12 limited to what rounds into 16 bits.
constexpr int16_t Q12Out(int32_t sum) {
    constexpr int32_t kHigh = 134215679;  // (32767 << 12) + 2047
    constexpr int32_t kLow = -134217728;  // -32768 << 12
    // Limiting comes before the rounding term so that adding 2048 cannot overflow; kHigh + 2048
    // shifts down to exactly 32767.
    if (sum > kHigh) sum = kHigh;
    if (sum < kLow) sum = kLow;
    return static_cast<int16_t>((sum + 2048) >> 12);
}

// A 32-bit value as high and low halves: v = hi * 65536 + lo * 2.
struct HiLo {
    int16_t hi;
    int16_t lo;
};
constexpr HiLo Split(int32_t v) {
    const auto hi = static_cast<int16_t>(v >> 16);
    // The low half is always 0..32767, also for negative v, and the lowest bit is lost: 100001
    // splits into 1 and 17232 and joins again as 100000; -1 joins as -2.
    return {hi, static_cast<int16_t>(Sub(v, Shl(hi, 16)) >> 1)};
}
constexpr int32_t Join(HiLo v) {
    return Add(Shl(v.hi, 16), Shl(v.lo, 1));
}
// The Q31 product of two high/low values, without the low * low term (halved: Q30).
constexpr int32_t MulHiLo(HiLo a, HiLo b) {
    // This is a * b / 2^32, so two Q31 inputs give Q30 and callers shift left by one for Q31.
    // Halves of 16384 (0.5) give 2^28, which is 0.25 in Q30.
    return Add(Add(Mul16(a.hi, b.hi), Mul16(a.hi, b.lo) >> 15), Mul16(a.lo, b.hi) >> 15);
}

// The scale that keeps n squares of `peak` inside 32 bits.
int SquareScale(int16_t peak, int n) {
    // For n = 160 and peak 32767, n takes 8 bits and the square has 1 spare bit, so s = 7: 160
    // squares of at most 8388608 after the shift sum to under 2^31. A silent block gets the bit
    // length of n, which is harmless because its products are zero.
    const int s = BitLength(static_cast<uint32_t>(n)) - Norm(Mul16(peak, peak));
    return s > 0 ? s : 0;
}

}  // namespace

// --- scalars ---------------------------------------------------------------------------

int16_t Norm(int32_t x) {
    // Counts the left shifts that bring x to full scale without changing its sign: Norm(1) is 30.
    // Zero has no such position and reports 0, so code that must tell it apart tests for it.
    if (x == 0) return 0;
    // The complement treats negative values like positive ones without overflowing on INT32_MIN,
    // which gives 0; -1 gives 31.
    const uint32_t magnitude = x < 0 ? ~static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
    return static_cast<int16_t>(std::countl_zero(magnitude) - 1);
}

int16_t NormU(uint32_t x) {
    return x == 0 ? 0 : static_cast<int16_t>(std::countl_zero(x));
}

int16_t BitLength(uint32_t x) {
    return static_cast<int16_t>(std::bit_width(x));
}

int32_t Div32By16(int32_t x, int16_t y) {
    // A zero divisor gives the largest value whatever the sign of x.
    if (y == 0) return INT32_MAX;
    return Wrap(static_cast<uint32_t>(int64_t(x) / y));  // -2^31 / -1 wraps
}

int16_t Div32By16To16(int32_t x, int16_t y) {
    if (y == 0) return 32767;
    // The quotient is cut to its low 16 bits rather than limited: 100000 / 1 gives -31072. The
    // caller must know that it fits.
    return static_cast<int16_t>(int64_t(x) / y);
}

uint32_t DivU32ByU16(uint32_t x, uint16_t y) {
    return y == 0 ? UINT32_MAX : x / y;
}

// Long division of the magnitudes, one quotient bit per round, giving x / y in Q31. It needs |x|
// below |y| and |y| at most 2^30, so that the doubled remainder stays positive. For 1 / 4 the
// remainder reaches 4 in the second round, which sets the bit that ends up as 2^29, or 0.25.
int32_t Div32By32Bitwise(int32_t x, int32_t y) {
    if (x == 0) return 0;
    const bool negate = (x < 0) != (y < 0);
    int32_t rest = x < 0 ? Neg(x) : x;
    const int32_t divisor = y < 0 ? Neg(y) : y;
    int32_t quotient = 0;
    for (int bit = 0; bit < 31; ++bit) {
        quotient = Shl(quotient, 1);
        rest = Shl(rest, 1);
        if (rest >= divisor) {
            rest = Sub(rest, divisor);
            quotient = Add(quotient, 1);
        }
    }
    return negate ? Neg(quotient) : quotient;
}

// Gives x / denominator in Q31 for a non-negative x no larger than the denominator. The
// denominator must be normalised, hi at least 16384, because the guess is 2^29 / hi and only then
// fits 16 bits: 16384 gives 32767.
int32_t DivByHighLow(int32_t x, int16_t hi, int16_t lo) {
    // First guess of 1 / denominator in Q14, refined once by Newton's step r * (2 - d * r).
    const auto guess = static_cast<int16_t>(Div32By16(0x1FFFFFFF, hi));
    const int32_t product = Add(Shl(Mul16(hi, guess), 1), Shl(Mul16(lo, guess) >> 15, 1));  // Q30
    // INT32_MAX stands for 2 in Q30, one unit short because 2^31 itself does not fit.
    const HiLo twoMinus = Split(Sub(INT32_MAX, product));
    const HiLo reciprocal =
        Split(Shl(Add(Mul16(twoMinus.hi, guess), Mul16(twoMinus.lo, guess) >> 15), 1));  // Q29
    return Shl(MulHiLo(Split(x), reciprocal), 3);                                        // Q28 to Q31
}

int32_t AddSat(int32_t x, int32_t y) {
    const int64_t sum = int64_t(x) + y;
    return sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : static_cast<int32_t>(sum);
}

// Normalises x, takes the root of the fraction with a polynomial, then halves the exponent. For x
// = 4, n is 28 and the fraction is 0.5; the polynomial gives 23188, the even-shift correction
// 32792, and the final shift by 14 leaves 2. Negative input counts as zero.
int32_t Sqrt(int32_t x) {
    if (x <= 0) return 0;
    const int n = Norm(x);
    int32_t v = Shl(x, n);
    // Rounds to the upper 16 bits, limited first because values within 32768 of the top would
    // wrap.
    v = v >= 2147450880 ? INT32_MAX : v + 32768;
    const auto w = static_cast<int16_t>(v >> 16);
    // A polynomial around 1 in Q31 on the normalised value.
    const int32_t t = (std::abs(int32_t(w)) << 16) / 2 - (1 << 30);
    const auto h = static_cast<int16_t>(t >> 16);
    const int32_t q = 2 * Mul16(h, h);
    const auto c = static_cast<int16_t>(Mul(Mul(Neg(q) >> 16, Neg(q) >> 16), 2) >> 16);
    const auto ch = static_cast<int16_t>(Mul(Mul16(c, h), 2) >> 16);
    uint32_t r = 0xE000u * static_cast<uint32_t>(int32_t(ch));
    r += static_cast<uint32_t>((q >> 16) * int32_t(h));
    // The product with c = 0 is 2^31 - 32768, so subtracting it modulo 2^32 acts as adding nearly
    // 1.0 in Q31. The sum is therefore kept unsigned until the end.
    r -= (static_cast<uint32_t>(int32_t(c)) + 0xCCCCu) * 0xA000u;
    r += static_cast<uint32_t>(Neg(q) >> 1);
    r += static_cast<uint32_t>(t);
    int32_t root = static_cast<int16_t>(Wrap(r) >> 16);
    // The factor 46340 / 32768 is sqrt(2): halving an even shift count leaves half a power of two
    // over, because the fraction is scaled by 2^31, an odd power.
    if ((n & 1) == 0) root = ((root * 46340 + 32768) >> 15) & 0xFFFE;  // times 1/sqrt(2)
    return (root & 0xFFFF) >> (n >> 1);
}

// --- searches --------------------------------------------------------------------------

int16_t PeakMagnitude(const int16_t* x, int n) {
    // The peak is kept in 32 bits because |-32768| does not fit in 16; it is limited to 32767 on
    // return. An empty block gives 0.
    int32_t peak = 0;
    for (int i = 0; i < n; ++i) {
        const int32_t v = std::abs(int32_t(x[i]));
        if (v > peak) peak = v;
    }
    return static_cast<int16_t>(peak > 32767 ? 32767 : peak);
}

int32_t PeakMagnitude32(const int32_t* x, int n) {
    // Unsigned, so that the magnitude of INT32_MIN, 2^31, is compared correctly before it is
    // limited.
    uint32_t peak = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t v = x[i] < 0 ? 0u - static_cast<uint32_t>(x[i]) : static_cast<uint32_t>(x[i]);
        if (v > peak) peak = v;
    }
    return static_cast<int32_t>(peak > INT32_MAX ? INT32_MAX : peak);
}

int PeakIndex(const int16_t* x, int n) {
    int best = 0;
    // Starting below zero makes an all-zero block report index 0, and the strict comparison keeps
    // the first of equal peaks.
    int32_t peak = -1;
    for (int i = 0; i < n; ++i) {
        const int32_t v = std::abs(int32_t(x[i]));
        if (v > peak) {
            peak = v;
            best = i;
        }
    }
    return best;
}

namespace {

template <typename T, typename Better>
int IndexOf(const T* x, int n, Better better) {
    // Ties keep the earliest index. An empty block also returns 0, which names no element, so the
    // value functions below test n before they read.
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (better(x[i], x[best])) best = i;
    return best;
}

}  // namespace

int MaxIndex(const int16_t* x, int n) {
    return IndexOf(x, n, [](int16_t a, int16_t b) { return a > b; });
}
int MaxIndex32(const int32_t* x, int n) {
    return IndexOf(x, n, [](int32_t a, int32_t b) { return a > b; });
}
int MinIndex(const int16_t* x, int n) {
    return IndexOf(x, n, [](int16_t a, int16_t b) { return a < b; });
}
int MinIndex32(const int32_t* x, int n) {
    return IndexOf(x, n, [](int32_t a, int32_t b) { return a < b; });
}
int16_t MaxValue(const int16_t* x, int n) {
    // An empty block gives the value that loses against any other, so partial results can still be
    // combined.
    return n > 0 ? x[MaxIndex(x, n)] : INT16_MIN;
}
int32_t MaxValue32(const int32_t* x, int n) {
    return n > 0 ? x[MaxIndex32(x, n)] : INT32_MIN;
}
int16_t MinValue(const int16_t* x, int n) {
    return n > 0 ? x[MinIndex(x, n)] : INT16_MAX;
}
int32_t MinValue32(const int32_t* x, int n) {
    return n > 0 ? x[MinIndex32(x, n)] : INT32_MAX;
}

// --- products and correlations ---------------------------------------------------------

int32_t DotProductWithShift(const int16_t* x, const int16_t* y, int n, int s) {
    // Each product is shifted before it is added, which keeps the sum in range but drops low bits
    // term by term; the result is not the same as shifting the exact sum.
    int32_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum = Add(sum, Mul16(x[i], y[i]) >> s);
    return sum;
}

// The true energy is about the result times 2^scale. Energies of two blocks must be brought to one
// scale before they are compared.
int32_t Energy(const int16_t* x, int n, int* scale) {
    const int s = n > 0 ? SquareScale(PeakMagnitude(x, n), n) : 0;
    if (scale != nullptr) *scale = s;
    return DotProductWithShift(x, x, n, s);
}

// Writes lags + 1 values and returns their number; negative lags ask for n - 1. When it returns 0,
// neither r nor the scale is written. One shift serves all lags, since a longer lag sums fewer
// products under the same peak bound.
int AutoCorrelation(const int16_t* x, int n, int lags, int32_t* r, int* scale) {
    if (n <= 0) return 0;
    if (lags < 0) lags = n - 1;
    if (lags >= n) return 0;
    const int s = SquareScale(PeakMagnitude(x, n), n);
    for (int k = 0; k <= lags; ++k)
        r[k] = DotProductWithShift(x, x + k, n - k, s);
    if (scale != nullptr) *scale = s;
    return lags + 1;
}

void CrossCorrelation(int32_t* c, const int16_t* x, const int16_t* y, int n, int count, int s, int step) {
    // The shift is the caller's choice, as no peak is searched here. A step of -1 moves y back one
    // sample per result, so y then needs count - 1 readable samples before it.
    for (int i = 0; i < count; ++i)
        c[i] = DotProductWithShift(x, y + static_cast<std::ptrdiff_t>(i) * step, n, s);
}

// Compares x with itself lag samples earlier, so maxLag samples must precede x. Equal sums keep
// the smallest lag, and an empty range returns INT32_MAX with minLag. A difference is at most
// 65535, so up to 32768 samples cannot wrap the sum.
int32_t SadSearch(const int16_t* x, int n, int minLag, int maxLag, int* bestLag) {
    int32_t best = INT32_MAX;
    if (bestLag != nullptr) *bestLag = minLag;
    for (int lag = minLag; lag <= maxLag; ++lag) {
        int32_t sum = 0;
        for (int j = 0; j < n; ++j)
            sum = Add(sum, std::abs(int32_t(x[j]) - x[j - lag]));
        if (sum < best) {
            best = sum;
            if (bestLag != nullptr) *bestLag = lag;
        }
    }
    return best;
}

// --- scaling and mixing ----------------------------------------------------------------

void Scale(int16_t* y, const int16_t* x, int16_t g, int n, int s) {
    // The result keeps its low 16 bits without limiting: gain and sample 32767 with s = 14 give
    // 65532, stored as -4, where ScaleSat stores 32767.
    for (int i = 0; i < n; ++i)
        y[i] = static_cast<int16_t>(Mul16(g, x[i]) >> s);
}

void ScaleSat(int16_t* y, const int16_t* x, int16_t g, int n, int s) {
    for (int i = 0; i < n; ++i)
        y[i] = Sat16(Mul16(g, x[i]) >> s);
}

void ScaleWithOffset(int16_t* y, const int16_t* x, int16_t g, int32_t b, int s, int n) {
    // The offset b is added before the shift, so 8192 with s = 14 rounds to nearest.
    for (int i = 0; i < n; ++i)
        y[i] = static_cast<int16_t>(Add(b, Mul16(g, x[i])) >> s);
}

void AddScaled(int16_t* y, const int16_t* x, int16_t g, int32_t b, int s, int n) {
    for (int i = 0; i < n; ++i)
        y[i] = static_cast<int16_t>(y[i] + (Add(b, Mul16(g, x[i])) >> s));
}

void ScaleTwoAndAdd(int16_t* y, const int16_t* x1, int16_t g1, int s1, const int16_t* x2, int16_t g2, int s2,
                    int n) {
    for (int i = 0; i < n; ++i)
        y[i] = static_cast<int16_t>((Mul16(g1, x1[i]) >> s1) + (Mul16(g2, x2[i]) >> s2));
}

int WeightedSum(int16_t* y, const int16_t* x1, int16_t w1, const int16_t* x2, int16_t w2, int s, int n) {
    if (s < 0) return -1;
    // Half an output unit for rounding; the second shift makes it 0 when s is 0.
    const int32_t round = (int32_t(1) << s) >> 1;
    for (int i = 0; i < n; ++i)
        y[i] = static_cast<int16_t>(Add(Add(Mul16(w1, x1[i]), Mul16(w2, x2[i])), round) >> s);
    return 0;
}

void AddAndShift(int16_t* y, const int16_t* x1, const int16_t* x2, int n, int s) {
    for (int i = 0; i < n; ++i)
        y[i] = static_cast<int16_t>(ShiftBy(int32_t(x1[i]) + x2[i], s));
}

void Product(int16_t* y, const int16_t* x1, const int16_t* x2, int n, int s) {
    for (int i = 0; i < n; ++i)
        y[i] = static_cast<int16_t>(Mul16(x1[i], x2[i]) >> s);
}

void ProductReversed(int16_t* y, const int16_t* x1, const int16_t* x2, int n, int s) {
    // x2 points at the last factor and is read backwards, down to x2[1 - n].
    for (int i = 0; i < n; ++i)
        y[i] = static_cast<int16_t>(Mul16(x1[i], *(x2 - i)) >> s);
}

void Shift(int16_t* y, const int16_t* x, int n, int s) {
    for (int i = 0; i < n; ++i)
        y[i] = static_cast<int16_t>(s > 0 ? x[i] >> s : Shl(x[i], -s));
}

void Shift32(int32_t* y, const int32_t* x, int n, int s) {
    for (int i = 0; i < n; ++i)
        y[i] = s > 0 ? x[i] >> s : Shl(x[i], -s);
}

void Shift32To16(int16_t* y, const int32_t* x, int n, int s) {
    for (int i = 0; i < n; ++i)
        y[i] = static_cast<int16_t>(ShiftBy(x[i], s));
}

void Fill(int16_t* y, int16_t value, int n) {
    for (int i = 0; i < n; ++i)
        y[i] = value;
}
void Fill32(int32_t* y, int32_t value, int n) {
    for (int i = 0; i < n; ++i)
        y[i] = value;
}
void FillOnes(int16_t* y, int n) {
    Fill(y, 1, n);
}
void Zero(int16_t* y, int n) {
    Fill(y, 0, n);
}
void Zero32(int32_t* y, int n) {
    Fill32(y, 0, n);
}

void CopyLast(int16_t* y, const int16_t* x, int n, int k) {
    // Copying upwards also allows y to be the start of the same buffer, since each source is read
    // before it is overwritten. k must not exceed n.
    for (int i = 0; i < k; ++i)
        y[i] = x[n - k + i];
}

void ReverseCopy(int16_t* y, const int16_t* x, int n) {
    // The blocks must not overlap: reversing in place would read samples that were already
    // replaced.
    for (int i = 0; i < n; ++i)
        y[n - 1 - i] = x[i];
}

int16_t CrossFade(int16_t* y, const int16_t* a, const int16_t* b, int n, int16_t c, int16_t step) {
    // Q14 weights: a starts at c and loses step per sample, while b gets the rest up to 16384. The
    // weight is not limited, so 16384 with step 164 ends at -16 after 100 samples. The returned
    // weight lets a following call continue the fade.
    int32_t weight = c;
    for (int i = 0; i < n; ++i) {
        const int32_t mix = Add(Add(Mul(a[i], weight), Mul(b[i], 16384 - weight)), 8192);
        y[i] = static_cast<int16_t>(mix >> 14);
        weight -= step;
    }
    return static_cast<int16_t>(weight);
}

int16_t RisingGain(int16_t* y, const int16_t* x, int n, int16_t c, int32_t step) {
    int32_t gain = c;
    // The gain runs in Q20, with 32 as half a Q14 unit so that the shift by 6 rounds. From c = 0,
    // a step of 10486 (0.01) gives 10518 and a gain of 164.
    int32_t accumulator = Add(Mul(c, 64), 32);
    for (int i = 0; i < n; ++i) {
        // The gain is applied before it advances, so the first sample gets exactly c and the
        // returned gain belongs to the next block.
        y[i] = static_cast<int16_t>(Add(Mul(x[i], gain), 8192) >> 14);
        accumulator = Add(accumulator, step);
        if (accumulator < 0) accumulator = 0;
        gain = accumulator >> 6 < 16384 ? accumulator >> 6 : 16384;
    }
    return static_cast<int16_t>(gain);
}

void FallingGain(int16_t* x, int n, int32_t slope) {
    // Starts at 1.0 in Q20 plus a rounding half. There is no floor at zero, so n * slope should
    // stay within 2^20: 6554 over 160 samples ends at a gain of 101 / 16384.
    int32_t accumulator = (1 << 20) + 32;
    for (int i = 0; i < n; ++i) {
        x[i] = static_cast<int16_t>(Add(Mul(accumulator >> 6, x[i]), 8192) >> 14);
        accumulator = Sub(accumulator, slope);
    }
}

// --- filters ---------------------------------------------------------------------------

void FirQ12(int16_t* y, const int16_t* x, const int16_t* h, int taps, int n) {
    for (int k = 0; k < n; ++k) {
        int32_t sum = 0;
        // Reads taps - 1 samples before x, so y must not overlap the input or outputs would enter
        // the sum as history.
        for (int j = 0; j < taps; ++j)
            sum = Add(sum, Mul16(h[j], x[k - j]));
        y[k] = Q12Out(sum);
    }
}

void AllPoleQ12(int16_t* y, const int16_t* x, const int16_t* a, int order, int n) {
    for (int k = 0; k < n; ++k) {
        // The order outputs before y are the filter's memory and must be in place. The feedback
        // uses rounded outputs, so rounding errors circulate; SynthesisWithRemainder carries them
        // along instead.
        int32_t sum = Mul16(a[0], x[k]);
        for (int j = 1; j <= order; ++j)
            sum = Sub(sum, Mul16(a[j], y[k - j]));
        y[k] = Q12Out(sum);
    }
}

int Decimate(int16_t* out, int outCount, const int16_t* x, int inCount, const int16_t* h, int taps,
             int factor, int delay) {
    // The last output reads x[delay + factor * (outCount - 1)], which must exist; 64-bit
    // arithmetic keeps the test itself from overflowing. Each window also reaches taps - 1 samples
    // back, so a smaller delay needs history before x.
    if (int64_t(inCount) < int64_t(delay) + int64_t(factor) * (outCount - 1) + 1) return -1;
    const int16_t* at = x + delay;
    for (int k = 0; k < outCount; ++k, at += factor) {
        uint32_t sum = 2048;
        for (int j = 0; j < taps; ++j)
            sum += static_cast<uint32_t>(Mul16(h[j], at[-j]));
        out[k] = Sat16(Wrap(sum) >> 12);
    }
    return 0;
}

// Each entry names its table's length and a factor of rate / 4000, so the four rates all come down
// to 4000 Hz. The coefficients are symmetric and sum to about 4096, a gain near 1 in Q12. The
// tables are static, so the pointers stay valid; another rate leaves the filter untouched.
bool DecimationFilterFor(int rate, DecimationFilter* filter) {
    static constexpr int16_t k8[] = {1229, 1638, 1229};
    static constexpr int16_t k16[] = {614, 819, 1229, 819, 614};
    static constexpr int16_t k32[] = {584, 512, 625, 667, 625, 512, 584};
    static constexpr int16_t k48[] = {1019, 390, 427, 440, 427, 390, 1019};
    switch (rate) {
        case 8000:
            *filter = {k8, 3, 2, 2};
            return true;
        case 16000:
            *filter = {k16, 5, 4, 3};
            return true;
        case 32000:
            *filter = {k32, 7, 8, 4};
            return true;
        case 48000:
            *filter = {k48, 7, 12, 4};
            return true;
        default:
            return false;
    }
}

void StepUp(int16_t* a, const int16_t* k, int order) {
    a[0] = 4096;
    if (order <= 0) return;
    a[1] = static_cast<int16_t>((k[0] + 4) >> 3);
    for (int i = 1; i < order; ++i) {
        // Updates in place from both ends so that each pair reads the old values.
        for (int lo = 1, hi = i; lo <= hi; ++lo, --hi) {
            const int32_t oldLo = a[lo];
            const int32_t oldHi = a[hi];
            a[lo] = static_cast<int16_t>(oldLo + ((Mul(oldHi, k[i]) + 16384) >> 15));
            if (lo != hi) a[hi] = static_cast<int16_t>(oldHi + ((Mul(oldLo, k[i]) + 16384) >> 15));
        }
        a[i + 1] = static_cast<int16_t>((k[i] + 4) >> 3);
    }
}

// Solves for the predictor order by order, each stage adding one reflection coefficient and
// shrinking the prediction error. Returns 0 for an order outside 1..12 or a filter too close to
// instability; a is then unwritten, though k may be partly filled.
int LevinsonDurbin(const int32_t* r, int16_t* a, int16_t* k, int order) {
    constexpr int kMaxOrder = 12;
    if (order < 1 || order > kMaxOrder) return 0;
    HiLo rr[kMaxOrder + 1];
    // One shift for all lags keeps their ratios and gives rr[0] the normalised high half
    // DivByHighLow needs. r[0] has to be positive and the largest in magnitude.
    const int16_t shift = Norm(r[0]);
    for (int i = 0; i <= order; ++i)
        rr[i] = Split(Shl(r[i], shift));

    // The first reflection coefficient, -r[1] / r[0].
    const int32_t r1 = Join(rr[1]);
    int32_t kq31 = DivByHighLow(r1 < 0 ? Neg(r1) : r1, rr[0].hi, rr[0].lo);
    if (r1 > 0) kq31 = Neg(kq31);
    HiLo kk = Split(kq31);
    k[0] = kk.hi;
    HiLo pred[kMaxOrder + 1];  // Q27
    HiLo next[kMaxOrder + 1];
    // Q27 leaves room for predictor values up to 16 in magnitude, which may well exceed 1 although
    // the reflection coefficients do not.
    pred[1] = Split(kq31 >> 4);

    // The prediction error alpha = r[0] (1 - k^2), kept normalised with its exponent.
    auto one_minus_square = [](HiLo kv) {
        int32_t square = Shl(Add(Mul16(kv.hi, kv.lo) >> 14, Mul16(kv.hi, kv.hi)), 1);  // Q31
        // Flooring the cross term can push a tiny square below zero: k = -2 in Q31 has halves -1
        // and 32767, giving 1 - 2 = -1 before doubling.
        if (square < 0) square = Neg(square);
        return Split(Sub(INT32_MAX, square));
    };
    int32_t alpha = Shl(MulHiLo(rr[0], one_minus_square(kk)), 1);
    int16_t alphaExp = Norm(alpha);
    HiLo al = Split(Shl(alpha, alphaExp));

    for (int i = 2; i <= order; ++i) {
        int32_t sum = 0;  // sum over j < i of r[j] * pred[i - j], Q27
        for (int j = 1; j < i; ++j) {
            const int32_t hh = Shl(Mul16(rr[j].hi, pred[i - j].hi), 1);
            const int32_t cross =
                Shl(Add(Mul16(rr[j].hi, pred[i - j].lo) >> 15, Mul16(rr[j].lo, pred[i - j].hi) >> 15), 1);
            sum = Add(sum, Add(hh, cross));
        }
        // Brings the Q27 sum to Q31 before the lag, already in Q31, is added.
        sum = Add(Shl(sum, 4), Join(rr[i]));
        int32_t kn = DivByHighLow(sum < 0 ? Neg(sum) : sum, al.hi, al.lo);
        if (sum > 0) kn = Neg(kn);
        // Undo alpha's normalisation, saturating where the shift would overflow.
        if (alphaExp <= Norm(kn) || kn == 0)
            kn = Shl(kn, alphaExp);
        else
            kn = kn > 0 ? INT32_MAX : INT32_MIN;
        kk = Split(kn);
        k[i - 1] = kk.hi;
        // A magnitude above 32750 / 32768, about 0.9995, puts the all-pole filter at the edge of
        // stability.
        if (std::abs(int32_t(kk.hi)) > 32750) return 0;

        for (int j = 1; j < i; ++j) {
            // The new values go to a second array because stage i needs both pred[j] and pred[i -
            // j] from the previous stage.
            const int32_t update = Shl(MulHiLo(kk, pred[i - j]), 1);
            next[j] = Split(Add(Join(pred[j]), update));
        }
        next[i] = Split(kn >> 4);

        alpha = Shl(MulHiLo(al, one_minus_square(kk)), 1);
        const int16_t renorm = Norm(alpha);
        al = Split(Shl(alpha, renorm));
        alphaExp = static_cast<int16_t>(alphaExp + renorm);
        for (int j = 1; j <= i; ++j)
            pred[j] = next[j];
    }

    a[0] = 4096;
    for (int i = 1; i <= order; ++i)
        a[i] = static_cast<int16_t>(Add(Shl(Join(pred[i]), 1), 32768) >> 16);
    return 1;
}

namespace {

// Keeps the last `order` outputs, oldest first, as the filter's state.
void KeepSynthesisState(int order, int n, const int16_t* high, const int16_t* low, int16_t* stateHigh,
                        int16_t* stateLow) {
    if (n >= order) {
        for (int j = 0; j < order; ++j) {
            stateHigh[j] = high[n - order + j];
            stateLow[j] = low[n - order + j];
        }
    } else if (n > 0) {
        // A short block shifts the old state down by n and appends: with order 12 and n = 5,
        // entries 5..11 move to 0..6 and the new outputs fill 7..11.
        for (int j = 0; j < order - n; ++j) {
            stateHigh[j] = stateHigh[j + n];
            stateLow[j] = stateLow[j + n];
        }
        for (int j = 0; j < n; ++j) {
            stateHigh[order - n + j] = high[j];
            stateLow[order - n + j] = low[j];
        }
    }
}

// The same filter on one value per output, y = 4096 high + low: the high and low sums are one
// sum, since floor((4096 H + L) / 4096) = H + floor(L / 4096), so
// y[k] = (x[k] << 12) + floor(-(sum of a[j] y[k - j]) / 4096), one short dependency per output.
// It equals the two-part form exactly while no sum of that form wraps around 32 bits and every
// high part fits 16 bits; it gives up (false, nothing of the caller's written) otherwise.
template <int kOrder>
bool SynthesisOneSumOf(int order, const int16_t* a, const int16_t* x, int n, const int16_t* stateHigh,
                       const int16_t* stateLow, int16_t* high, int16_t* low) {
    constexpr int kMaxOrder = 16;
    constexpr int kChunk = 256;
    constexpr int64_t kLimit = (int64_t(1) << 27) - 2048;  // high within 16 bits
    // A fixed order lets the compiler unroll the sum; 0 means the order given.
    const int p = kOrder > 0 ? kOrder : order;
    if (p < 1 || p > kMaxOrder) return false;
    // The first p entries hold the previous outputs, oldest first, so the sum reads history and
    // new outputs with one index.
    int64_t y[kMaxOrder + kChunk];
    for (int j = 0; j < p; ++j) {
        if (stateLow[j] < -2048 || stateLow[j] > 2047) return false;  // the low sum could wrap
        y[j] = int64_t(stateHigh[j]) * 4096 + stateLow[j];
    }
    for (int start = 0; start < n; start += kChunk) {
        const int count = n - start < kChunk ? n - start : kChunk;
        for (int k = 0; k < count; ++k) {
            // The newest output last, so that only its product waits for it.
            int64_t minus = 0;
            for (int j = p; j >= 1; --j)
                minus -= int64_t(a[j]) * y[p + k - j];
            const int64_t t = (int64_t(x[start + k]) << 12) + (minus >> 12);
            // The filter state has not been changed here, so the caller can start again from the
            // first sample and overwrite chunks already stored.
            if (t < -kLimit || t >= kLimit) return false;
            y[p + k] = t;
        }
        for (int k = 0; k < count; ++k) {
            // The high part is rounded, which leaves a low part of -2048..2047, the range required
            // of the state above: 6200 splits into 2 and -1992.
            const auto h = static_cast<int16_t>((y[p + k] + 2048) >> 12);
            high[start + k] = h;
            low[start + k] = static_cast<int16_t>(y[p + k] - int64_t(h) * 4096);
        }
        for (int j = 0; j < p; ++j)
            y[j] = y[count + j];
    }
    return true;
}

bool SynthesisOneSum(const int16_t* a, int order, const int16_t* x, int n, const int16_t* stateHigh,
                     const int16_t* stateLow, int16_t* high, int16_t* low) {
    if (order == 12) return SynthesisOneSumOf<12>(order, a, x, n, stateHigh, stateLow, high, low);
    return SynthesisOneSumOf<0>(order, a, x, n, stateHigh, stateLow, high, low);
}

}  // namespace

void SynthesisWithRemainder(const int16_t* a, int order, const int16_t* x, int n, int16_t* stateHigh,
                            int16_t* stateLow, int16_t* high, int16_t* low) {
    if (n <= 0) return;
    // The fast form is tried first; the loop below reproduces the wrap-around results it declines.
    // a[0] is not read and counts as 4096.
    if (!SynthesisOneSum(a, order, x, n, stateHigh, stateLow, high, low)) {
        // Output k - j comes from this call's outputs, or from the state for j > k.
        auto past = [&](const int16_t* out, const int16_t* state, int kIndex, int j) {
            return kIndex - j >= 0 ? out[kIndex - j] : state[order + kIndex - j];
        };
        for (int kIndex = 0; kIndex < n; ++kIndex) {
            int32_t t = Shl(x[kIndex], 12);
            int32_t rest = 0;
            for (int j = 1; j <= order; ++j) {
                t = Sub(t, Mul16(a[j], past(high, stateHigh, kIndex, j)));
                rest = Sub(rest, Mul16(a[j], past(low, stateLow, kIndex, j)));
            }
            t = Add(t, rest >> 12);
            high[kIndex] = static_cast<int16_t>(Add(t, 2048) >> 12);
            low[kIndex] = static_cast<int16_t>(Sub(t, Shl(high[kIndex], 12)));
        }
    }
    // Runs last, since the outputs above still depend on the old state. An empty block returns
    // earlier and leaves the state alone.
    KeepSynthesisState(order, n, high, low, stateHigh, stateLow);
}

// --- generators ------------------------------------------------------------------------

uint32_t RandStep(uint32_t* seed) {
    *seed = (*seed * 69069u + 1u) & 0x7FFFFFFFu;
    return *seed;
}

int16_t RandU(uint32_t* seed) {
    // The top 15 of 31 bits, 0..32767: seed 1 steps to 69070 and gives 1.
    return static_cast<int16_t>(RandStep(seed) >> 16);
}

int RandUArray(int16_t* y, int n, uint32_t* seed) {
    for (int i = 0; i < n; ++i)
        y[i] = RandU(seed);
    return n > 0 ? n : 0;
}

int16_t RandN(uint32_t* seed, const int16_t* gaussTable) {
    // The top 8 bits select one of 256 table entries.
    return gaussTable[RandStep(seed) >> 23];
}

void RandNArray(int16_t* y, int n, uint32_t* seed, const int16_t* gaussTable) {
    // Steps 1 to 4 ahead from one seed (multiplier 69069^k, increment 1 + 69069 + ... +
    // 69069^(k-1), modulo 2^32 and so modulo 2^31), so that four draws wait on one product.
    constexpr uint32_t kA1 = 69069u, kA2 = kA1 * kA1, kA3 = kA2 * kA1, kA4 = kA3 * kA1;
    constexpr uint32_t kC1 = 1u, kC2 = kA1 + 1u, kC3 = kA2 + kC2, kC4 = kA3 + kC3;
    constexpr uint32_t kMask = 0x7FFFFFFFu;
    uint32_t s = *seed;
    int i = 0;
    // Gives the same values as repeated RandN calls, and the seed stored at the end is that of the
    // last draw, so both can be mixed on one seed.
    for (; i + 4 <= n; i += 4) {
        y[i] = gaussTable[((s * kA1 + kC1) & kMask) >> 23];
        y[i + 1] = gaussTable[((s * kA2 + kC2) & kMask) >> 23];
        y[i + 2] = gaussTable[((s * kA3 + kC3) & kMask) >> 23];
        s = (s * kA4 + kC4) & kMask;
        y[i + 3] = gaussTable[s >> 23];
    }
    for (; i < n; ++i) {
        s = (s * kA1 + kC1) & kMask;
        y[i] = gaussTable[s >> 23];
    }
    *seed = s;
}

int16_t TableWalk(uint32_t* seed, uint32_t increment, const int16_t* table) {
    *seed += increment;
    // Only the low 8 bits index the 256-entry table, so the walk stays consistent when the seed
    // wraps at 2^32.
    return table[*seed & 255u];
}

void WindowFromTable(int16_t* y, int n, const int16_t* table) {
    if (n <= 0 || n > 32767) return;
    const int32_t step = Div32By16(1 << 30, static_cast<int16_t>(n));
    // The phase is a table position in Q22, and n steps span 256 entries. It starts half an entry
    // early for short windows and a quarter for long ones: n = 256 reads positions 0.5 to 255.5, n
    // = 1024 reads 0 to 255.75.
    int32_t phase = n <= 512 ? -(1 << 21) : -(1 << 20);
    for (int i = 0; i < n; ++i) {
        phase += step;
        y[i] = table[phase >> 22];
    }
}

}  // namespace jbspl
