// The jitter buffer's fixed-point routines: the values their definitions fix at the edges,
// wrap-around without signed overflow (the sanitizer build checks that), and agreement with
// the independent fixed-point library of libwebrtc-audio-processing on 10^5 seeded inputs per
// routine, where the two definitions coincide. Where they do not, the test says how they
// differ and checks ours against its own definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "audio/jitter_buf_spl.h"
#include "audio/webrtc_spl.h"

namespace jitter_buf_spl_test {

using namespace jbspl;

// --- the values the definitions fix ---------------------------------------------------

TEST(signal_routines, edge_values) {
    // Its magnitude, 32768, does not fit 16 bits, so the peak is expected to stop at 32767.
    const int16_t minimum[] = {-32768};
    const int16_t ones[] = {1, 1};
    // All zero, since it serves as both input and taps in the decimation rows, where the return
    // value alone is checked.
    const int16_t short_input[16] = {};
    int16_t out[4];
    struct edge {
        const char* name;
        int64_t got;
        int64_t want;
    };
    // The norm is the number of left shifts that keep the sign: 1 << 30 is still positive, and -1
    // << 31 is exactly -2^31. The 46338 for the largest input pins the routine's approximation, as
    // the true root is just under 46341. In the dot product each 1 >> 1 gives 0 before summing,
    // where shifting the sum would give 1. The decimation rows have d = 2, factor 2 and N = 4, so
    // 9 samples are needed and 8 are refused.
    const edge cases[] = {
        {"peak of [-32768]", PeakMagnitude(minimum, 1), 32767},
        {"peak of nothing", PeakMagnitude(minimum, 0), 0},
        {"norm(1)", Norm(1), 30},
        {"norm(-1)", Norm(-1), 31},
        {"norm(0)", Norm(0), 0},
        {"norm(-2^31)", Norm(INT32_MIN), 0},
        {"unsigned norm(1)", NormU(1), 31},
        {"bit length(0x80000000)", BitLength(0x80000000u), 32},
        {"sqrt(100)", Sqrt(100), 10},
        {"sqrt(1000)", Sqrt(1000), 31},
        {"sqrt(2^31 - 1)", Sqrt(INT32_MAX), 46338},
        {"sqrt(0)", Sqrt(0), 0},
        {"32/16 by zero", Div32By16(12345, 0), INT32_MAX},
        {"32/16 to 16 bits by zero", Div32By16To16(12345, 0), 32767},
        {"unsigned 32/16 by zero", DivU32ByU16(12345, 0), UINT32_MAX},
        {"32/16 of -2^31 by -1 wraps", Div32By16(INT32_MIN, -1), INT32_MIN},
        {"bitwise division of 0", Div32By32Bitwise(0, 7), 0},
        {"bitwise 1/2 in Q31", Div32By32Bitwise(1, 2), 1 << 30},
        {"bitwise -1/2 in Q31", Div32By32Bitwise(-1, 2), -(1 << 30)},
        {"saturating add up", AddSat(INT32_MAX, 1), INT32_MAX},
        {"saturating add down", AddSat(INT32_MIN, -1), INT32_MIN},
        {"[1,1].[1,1] >> 1 rounds each product down", DotProductWithShift(ones, ones, 2, 1), 0},
        {"decimation at 8 kHz one sample short",
         Decimate(out, 4, short_input, 2 + 2 * 3, short_input, 3, 2, 2), -1},
        {"decimation at 8 kHz with d + 2 (N - 1) + 1 samples",
         Decimate(out, 4, short_input, 2 + 2 * 3 + 1, short_input, 3, 2, 2), 0},
    };
    for (const edge& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(signal_routines, sums_wrap_around_in_32_bits) {
    const std::vector<int16_t> low(4, -32768);
    // Each product is (-32768)^2 = 2^30, and with no shift the four of them leave nothing in the
    // low 32 bits.
    EXPECT_EQ(DotProductWithShift(low.data(), low.data(), 4, 0), 0);  // 4 x 2^30 = 2^32
    std::vector<int16_t> x(8, 32767);
    const int16_t taps[8] = {32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767};
    int16_t y = 0;
    // The input pointer starts seven samples in, because eight taps reach back over the seven
    // samples before the current one. The sum is 8 * 32767^2, which wraps to -524280; adding the
    // rounding 2048 and shifting by 12 gives -128.
    FirQ12(&y, x.data() + 7, taps, 8, 1);  // 8 x 2^30 wraps to a small negative sum
    EXPECT_EQ(y, static_cast<int16_t>((int32_t(uint32_t(8) * 32767u * 32767u) + 2048) >> 12));
    int scale = -1;
    // With a scale of 2 each square becomes 2^28 and the four add up to 2^30, which stays positive
    // in 32 bits.
    EXPECT_GE(Energy(low.data(), 4, &scale), 0);  // scaled so the squares fit
    // BitLength(4) is 3. The peak of these samples counts as 32767, whose square has one spare
    // bit, so the scale is 3 - 1 = 2.
    EXPECT_EQ(scale, 2);                          // BitLength(4) - Norm(32767^2)
}

TEST(signal_routines, levinson_durbin_checks_stability_from_the_second_coefficient) {
    int16_t a[4];
    int16_t k[3];
    // r[1] = r[0]: the first coefficient is -1, beyond the bound, but it is not checked.
    const int32_t first_only[] = {1 << 20, (1 << 20) - 1};
    // Order 1 computes a single reflection coefficient, so there is no second one to refuse and
    // the result is 1 although k[0] lies beyond the bound.
    EXPECT_EQ(LevinsonDurbin(first_only, a, k, 1), 1);
    EXPECT_LT(k[0], -32750);
    EXPECT_EQ(a[0], 4096);
    // A second coefficient of about 4.3 (0.81 / 0.19) is refused.
    const int32_t second[] = {1 << 20, 943718, 0};  // r[1] = 0.9 r[0]
    // The 0 result marks the filter as unstable; k[1] is still written with the value that caused
    // the refusal, as the next check relies on.
    EXPECT_EQ(LevinsonDurbin(second, a, k, 2), 0);
    EXPECT_GT(std::abs(int32_t(k[1])), 32750);
    // A decaying autocorrelation is stable: a one-pole predictor with a[1] = -0.5 in Q12.
    const int32_t decaying[] = {1 << 24, 1 << 23, 1 << 22};
    // Each value is half the one before, so one pole explains them fully: k[0] is -0.5, or -16384
    // in Q15, a[1] is -0.5, or -2048 in Q12, and nothing is left for a second coefficient. The
    // tolerance of 2 allows for fixed-point rounding.
    EXPECT_EQ(LevinsonDurbin(decaying, a, k, 2), 1);
    EXPECT_NEAR(a[1], -2048, 2);
    EXPECT_NEAR(a[2], 0, 2);
    EXPECT_NEAR(k[0], -16384, 2);
}

TEST(signal_routines, step_up_rounds_each_coefficient) {
    // Coefficients where truncating instead of rounding would give -4096 and 2047.
    const int16_t k[] = {-32763, 16383};
    // One element more than there are reflection coefficients, because a[0] holds the leading 1.0,
    // which is 4096 in Q12.
    int16_t a[3];
    StepUp(a, k, 2);
    EXPECT_EQ(a[0], 4096);
    // From Q15 to Q12 is a division by 8: -32763 / 8 = -4095.4 rounds to -4095. The second step
    // adds -4095 * 16383 / 32768 = -2047.4, rounded to -2047.
    EXPECT_EQ(a[1], -4095 - 2047);  // a[1] + round(a[1] k[1] / 2^15)
    // 16383 / 8 = 2047.9, which rounds up to 2048.
    EXPECT_EQ(a[2], 2048);
}

TEST(signal_routines, gains_and_cross_fade) {
    const int16_t x[4] = {16384, 16384, 16384, 16384};
    const int16_t zero[4] = {};
    int16_t y[4];
    // c = 16384 falling by 4096: weights 1, 3/4, 1/2, 1/4 of a.
    EXPECT_EQ(CrossFade(y, x, zero, 4, 16384, 4096), 0);
    EXPECT_EQ(std::vector<int16_t>(y, y + 4), (std::vector<int16_t>{16384, 12288, 8192, 4096}));
    // Rising from 0 by 2^18 in Q20 (c += 4096 per sample), capped at 16384.
    EXPECT_EQ(RisingGain(y, x, 4, 0, 1 << 18), 16384);
    EXPECT_EQ(std::vector<int16_t>(y, y + 4), (std::vector<int16_t>{0, 4096, 8192, 12288}));
    // A slope of -2^20 takes off a full 16384 per sample, so the starting gain of 100 would go
    // negative at once and is held at 0.
    EXPECT_EQ(RisingGain(y, x, 2, 100, -(1 << 20)), 0);  // never below 0
    int16_t fading[4] = {16384, 16384, 16384, 16384};
    // Works in place, starts at full gain and takes its slope in the same Q20 unit as RisingGain.
    FallingGain(fading, 4, 1 << 18);  // 1, 3/4, 1/2, 1/4
    EXPECT_EQ(std::vector<int16_t>(fading, fading + 4), (std::vector<int16_t>{16384, 12288, 8192, 4096}));
}

TEST(signal_routines, sad_search_and_generators) {
    // A period of 3: lag 3 matches exactly, and the first lag wins a tie.
    const int16_t wave[] = {0, 5, -5, 0, 5, -5, 0, 5, -5, 0, 5, -5};
    int lag = 0;
    // The block starts six samples in so that the largest lag, 6, still reads inside the array.
    // Lag 6 matches exactly as well, which makes this the tie that the smaller lag has to win.
    EXPECT_EQ(SadSearch(wave + 6, 6, 2, 6, &lag), 0);
    EXPECT_EQ(lag, 3);
    // The lowest lag is above the highest, so nothing is compared and the largest 32-bit value
    // stands for no match.
    EXPECT_EQ(SadSearch(wave + 6, 6, 4, 3, &lag), INT32_MAX);

    uint32_t seed = 12345;
    // The multiplication wraps modulo 2^32 in unsigned arithmetic, and the mask then keeps 31 bits
    // of state.
    EXPECT_EQ(RandStep(&seed), (12345u * 69069u + 1u) & 0x7FFFFFFFu);
    // Each entry equals its own index, so a value read from the table reveals which position was
    // looked up.
    int16_t table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<int16_t>(i);
    seed = 0;
    // The position wraps at the table's 256 entries: 0 + 300 lands on entry 44.
    EXPECT_EQ(TableWalk(&seed, 300, table), 300 & 255);
    seed = 0x7FFFFFFF;
    // The seed is stepped first; shifting the 31-bit result down by 23 leaves its top 8 bits,
    // which gives an index from 0 to 255.
    EXPECT_EQ(RandN(&seed, table), static_cast<int16_t>(((0x7FFFFFFFu * 69069u + 1u) & 0x7FFFFFFFu) >> 23));
    // The window walks the half-window table from its start to its end.
    int16_t window[512];
    WindowFromTable(window, 512, table);
    EXPECT_EQ(window[0], 0);
    EXPECT_EQ(window[511], 255);
    int16_t long_window[1024];
    // A window twice as long reads the same 256 entries at half the pace, so its last sample still
    // comes from the last entry.
    WindowFromTable(long_window, 1024, table);
    EXPECT_EQ(long_window[1023], 255);
}

TEST(signal_routines, decimation_filters_per_rate) {
    DecimationFilter f{};
    // Rate, factor and number of taps. Each factor brings its rate down to 4 kHz, as in 48000 /
    // 12.
    const int want[][3] = {{8000, 2, 3}, {16000, 4, 5}, {32000, 8, 7}, {48000, 12, 7}};
    for (const auto& w : want) {
        ASSERT_TRUE(DecimationFilterFor(w[0], &f)) << w[0];
        EXPECT_EQ(f.factor, w[1]);
        EXPECT_EQ(f.count, w[2]);
        int sum = 0;
        for (int i = 0; i < f.count; ++i)
            sum += f.taps[i];
        // The taps are in Q12, so a sum of 4096 passes a constant signal unchanged. The tolerance
        // is 512, an eighth of that.
        EXPECT_NEAR(sum, 4096, 4096 / 8) << "about unit gain at " << w[0];
    }
    // 44100 is not a whole multiple of 4000, and it is refused rather than matched to a nearby
    // rate.
    EXPECT_FALSE(DecimationFilterFor(44100, &f));
}

// --- against the library -----------------------------------------------------------

constexpr int kRuns = 100000;

// A seeded generator, so a failing input comes up again on the next run. The order of the calls
// matters: adding or moving a draw changes all values drawn after it.
class random_source {
public:
    explicit random_source(uint32_t seed) : rng_(seed) {}
    // Both ends are included, so between(0, 1) is a coin toss.
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    int32_t any32() { return static_cast<int32_t>(rng_()); }
    // Samples of a random width, so that small and full-scale vectors both occur.
    std::vector<int16_t> samples(int n) {
        // The width is drawn once per vector. One bit leaves 0 and -1, which makes ties and
        // near-silent input common; 16 bits cover the full range down to -32768.
        const int bits = between(1, 16);
        std::vector<int16_t> v(static_cast<size_t>(n));
        for (int16_t& s : v)
            s = static_cast<int16_t>(any32() >> (32 - bits));
        return v;
    }
    std::vector<int32_t> words(int n) {
        const int bits = between(1, 32);
        std::vector<int32_t> v(static_cast<size_t>(n));
        for (int32_t& s : v)
            s = bits == 32 ? any32() : any32() >> (32 - bits);
        return v;
    }

private:
    std::mt19937 rng_;
};

// Runs `one` on kRuns seeded inputs; it returns an empty string when ours and the library's
// agree, else a description of the first mismatch.
void agree(const char* name, const std::function<std::string(random_source&)>& one) {
    // The comma expression calls the library's initialisation and yields true. A function-local
    // static runs it once, on the first call, before any comparison reaches the library.
    static const bool ready = (WebRtcSpl_Init(), true);
    ASSERT_TRUE(ready);
    // Each name gets its own sequence. std::hash may differ between standard libraries, so an
    // input number from a failure message is to be replayed with the same one.
    random_source r(0x5eed0000u + static_cast<uint32_t>(std::hash<std::string>{}(name)&0xFFFF));
    for (int i = 0; i < kRuns; ++i) {
        const std::string mismatch = one(r);
        if (!mismatch.empty()) {
            // Stops at the first mismatch, because one wrong routine could otherwise report up to
            // 100000 failures.
            ADD_FAILURE() << name << ", input " << i << ": " << mismatch;
            return;
        }
    }
}

// Walks over the first vector's length, so the second must be at least as long.
template <typename T>
std::string differ(const std::vector<T>& ours, const std::vector<T>& theirs) {
    for (size_t i = 0; i < ours.size(); ++i)
        if (ours[i] != theirs[i])
            return "element " + std::to_string(i) + ": " + std::to_string(ours[i]) + " vs " +
                   std::to_string(theirs[i]);
    return {};
}

// Takes 64-bit values so that signed and unsigned 32-bit results both fit unchanged. Agreement is
// the empty string, which lets callers chain checks with + and still test the whole for emptiness.
std::string differ(int64_t ours, int64_t theirs) {
    return ours == theirs ? std::string() : std::to_string(ours) + " vs " + std::to_string(theirs);
}

TEST(signal_routines_peer, scalars_agree) {
    // Our square root is defined for x >= 0 only (the library takes the magnitude).
    agree("sqrt", [](random_source& r) {
        // Clearing the sign bit maps any 32 random bits into 0 to 2^31 - 1.
        const int32_t x = r.any32() & INT32_MAX;
        // Uniform 32-bit values are nearly always large; the random shift brings in small ones
        // down to 0.
        const int32_t small = x >> r.between(0, 31);
        return differ(Sqrt(x), WebRtcSpl_Sqrt(x)) + differ(Sqrt(small), WebRtcSpl_Sqrt(small));
    });
    // -2^31 / -1 traps in the library; ours wraps (edge_values).
    agree("divisions", [](random_source& r) {
        const int32_t x = r.any32() >> r.between(0, 31);
        // Shifts of 16 to 31 give widths from 16 bits down to one, so y is often 0 and the results
        // for division by zero are compared as well.
        auto y = static_cast<int16_t>(r.any32() >> r.between(16, 31));
        if (x == INT32_MIN && y == -1) y = 1;
        const auto uy = static_cast<uint16_t>(y);
        std::string d = differ(Div32By16(x, y), WebRtcSpl_DivW32W16(x, y));
        d += differ(Div32By16To16(x, y), WebRtcSpl_DivW32W16ResW16(x, y));
        d += differ(DivU32ByU16(static_cast<uint32_t>(x), uy),
                    WebRtcSpl_DivU32U16(static_cast<uint32_t>(x), uy));
        // Q31 quotients of |x| < |y|, as the callers use them.
        int32_t den = r.any32() >> r.between(0, 30);
        // Zero has no quotient, and the magnitude of -2^31 does not fit 32 bits, so both are
        // replaced.
        if (den == 0 || den == INT32_MIN) den = 1;
        // The remainder is smaller in magnitude than the divisor, which is what a Q31 quotient
        // needs. It is taken in 64 bits because -2^31 % -1 overflows in 32.
        const int32_t num = static_cast<int32_t>(int64_t(r.any32()) % den);
        d += differ(Div32By32Bitwise(num, den), WebRtcSpl_DivResultInQ31(num, den));
        // A normalised denominator: hi at least 2^14.
        const auto hi = static_cast<int16_t>(r.between(16384, 32767));
        const auto lo = static_cast<int16_t>(r.between(0, 32767));
        const int32_t n = (r.any32() & INT32_MAX) >> r.between(0, 8);
        d += differ(DivByHighLow(n, hi, lo), WebRtcSpl_DivW32HiLow(n, hi, lo));
        return d;
    });
}

TEST(signal_routines_peer, searches_agree) {
    agree("searches", [](random_source& r) {
        // At least one element, because an index search needs something to point at; the peak of
        // an empty vector is checked in edge_values.
        const int n = r.between(1, 64);
        const std::vector<int16_t> v = r.samples(n);
        const std::vector<int32_t> w = r.words(n);
        const auto un = static_cast<size_t>(n);
        std::string d = differ(PeakMagnitude(v.data(), n), WebRtcSpl_MaxAbsValueW16C(v.data(), un));
        d += differ(PeakMagnitude32(w.data(), n), WebRtcSpl_MaxAbsValueW32C(w.data(), un));
        // Narrow samples repeat the peak often, so the index searches also have to agree on which
        // of several equal elements wins.
        d += differ(PeakIndex(v.data(), n), int64_t(WebRtcSpl_MaxAbsIndexW16(v.data(), un)));
        d += differ(MaxIndex(v.data(), n), int64_t(WebRtcSpl_MaxIndexW16(v.data(), un)));
        d += differ(MinIndex(v.data(), n), int64_t(WebRtcSpl_MinIndexW16(v.data(), un)));
        d += differ(MaxIndex32(w.data(), n), int64_t(WebRtcSpl_MaxIndexW32(w.data(), un)));
        d += differ(MinIndex32(w.data(), n), int64_t(WebRtcSpl_MinIndexW32(w.data(), un)));
        d += differ(MaxValue(v.data(), n), WebRtcSpl_MaxValueW16C(v.data(), un));
        d += differ(MinValue(v.data(), n), WebRtcSpl_MinValueW16C(v.data(), un));
        d += differ(MaxValue32(w.data(), n), WebRtcSpl_MaxValueW32C(w.data(), un));
        d += differ(MinValue32(w.data(), n), WebRtcSpl_MinValueW32C(w.data(), un));
        return d;
    });
}

TEST(signal_routines_peer, correlations_agree) {
    agree("dot product and cross-correlation", [](random_source& r) {
        const int n = r.between(1, 64);
        const int count = r.between(1, 8);
        const int step = r.between(0, 1) ? 1 : -1;
        const int s = r.between(0, 16);
        const std::vector<int16_t> x = r.samples(n);
        // The spare 2 * count samples leave room to slide the second vector by up to count - 1
        // positions either way.
        const std::vector<int16_t> y = r.samples(n + 2 * count);
        // With step -1 the start moves 2 * count samples in, so the later correlations walk
        // backwards without leaving the vector.
        const int16_t* y0 = y.data() + (step > 0 ? 0 : 2 * count);
        std::vector<int32_t> ours(static_cast<size_t>(count)), theirs(static_cast<size_t>(count));
        CrossCorrelation(ours.data(), x.data(), y0, n, count, s, step);
        WebRtcSpl_CrossCorrelationC(theirs.data(), x.data(), y0, size_t(n), size_t(count), s, step);
        return differ(ours, theirs) + differ(DotProductWithShift(x.data(), y.data(), n, s),
                                             WebRtcSpl_DotProductWithScale(x.data(), y.data(), size_t(n), s));
    });
    // Where a vector is silent we report the scale that n squares of 0 would need
    // (BitLength(n)); the library reports 0. The sums are 0 either way.
    agree("autocorrelation", [](random_source& r) {
        const int n = r.between(1, 96);
        // A lag of n or more would leave no overlapping samples, hence the limit of n - 1; twelve
        // is the highest order used here.
        const int lags = r.between(0, std::min(n - 1, 12));
        const std::vector<int16_t> x = r.samples(n);
        std::vector<int32_t> ours(static_cast<size_t>(lags + 1)), theirs(static_cast<size_t>(lags + 1));
        int ours_scale = 0, theirs_scale = 0;
        const int written = AutoCorrelation(x.data(), n, lags, ours.data(), &ours_scale);
        WebRtcSpl_AutoCorrelation(x.data(), size_t(n), size_t(lags), theirs.data(), &theirs_scale);
        const bool silent = PeakMagnitude(x.data(), n) == 0;
        // For a silent vector the library's scale is replaced by the expected one: for n = 96 that
        // is BitLength(96) = 7.
        return differ(written, lags + 1) + differ(ours, theirs) +
               differ(ours_scale, silent ? BitLength(uint32_t(n)) : theirs_scale);
    });
    // The library finds the energy's scale with its own peak search, which passes over
    // -32768; ours uses the peak magnitude (32767 for it). Vectors holding -32768 differ there.
    agree("energy", [](random_source& r) {
        const int n = r.between(1, 96);
        std::vector<int16_t> x = r.samples(n);
        for (int16_t& s : x)
            if (s == -32768) s = -32767;
        int ours_scale = 0, theirs_scale = 0;
        const int32_t ours = Energy(x.data(), n, &ours_scale);
        const int32_t theirs = WebRtcSpl_Energy(x.data(), size_t(n), &theirs_scale);
        const bool silent = PeakMagnitude(x.data(), n) == 0;
        return differ(ours, theirs) + differ(ours_scale, silent ? BitLength(uint32_t(n)) : theirs_scale);
    });
}

TEST(signal_routines_peer, filters_and_decimation_agree) {
    agree("FIR and all-pole Q12", [](random_source& r) {
        const int taps = r.between(1, 12);
        const int n = r.between(1, 80);
        // Filtering starts `taps` samples in, so the filter can reach back before its first input
        // without leaving the vector.
        const std::vector<int16_t> x = r.samples(n + taps);
        const std::vector<int16_t> h = r.samples(taps);
        std::vector<int16_t> ours(static_cast<size_t>(n)), theirs(static_cast<size_t>(n));
        FirQ12(ours.data(), x.data() + taps, h.data(), taps, n);
        WebRtcSpl_FilterMAFastQ12(x.data() + taps, theirs.data(), h.data(), size_t(taps), size_t(n));
        std::string d = differ(ours, theirs);
        // The all-pole filter reads its state in front of the output.
        std::vector<int16_t> a = r.samples(taps);
        // 4096 is 1.0 in Q12, the leading coefficient of an all-pole filter in normal form.
        a[0] = 4096;
        std::vector<int16_t> y_ours = r.samples(n + taps);
        // Both filters must start from the same random history, so the copy is made before either
        // runs.
        std::vector<int16_t> y_theirs = y_ours;
        // Our routine takes the order, the library the number of coefficients, which is one more.
        AllPoleQ12(y_ours.data() + taps, x.data(), a.data(), taps - 1, n);
        WebRtcSpl_FilterARFastQ12(x.data(), y_theirs.data() + taps, a.data(), size_t(taps), size_t(n));
        // Compares the vectors from their start, so the history in front of the output must also
        // have come through unchanged.
        return d + differ(y_ours, y_theirs);
    });
    agree("decimation", [](random_source& r) {
        const int rates[] = {8000, 16000, 32000, 48000};
        DecimationFilter f{};
        DecimationFilterFor(rates[r.between(0, 3)], &f);
        const int out_count = r.between(1, 40);
        const int history = f.count;
        // The last output is centred `delay` samples beyond factor * (out_count - 1), and the 1
        // turns that index into a count.
        const int needed = f.delay + f.factor * (out_count - 1) + 1;
        // From two samples short to three spare, so both the refusal and the normal path are met.
        const int in_count = needed + r.between(-2, 3);
        const std::vector<int16_t> x = r.samples(history + std::max(in_count, 0));
        const int16_t* in = x.data() + history;
        std::vector<int16_t> ours(static_cast<size_t>(out_count)), theirs(static_cast<size_t>(out_count));
        const int ours_result =
            Decimate(ours.data(), out_count, in, in_count, f.taps, f.count, f.factor, f.delay);
        // A negative count would become a huge size_t, so it is raised to 0 here; ours is given
        // the signed value.
        const int theirs_result =
            WebRtcSpl_DownsampleFastC(in, size_t(std::max(in_count, 0)), theirs.data(), size_t(out_count),
                                      f.taps, size_t(f.count), f.factor, size_t(f.delay));
        // Both outputs start as zeros, so after a refusal this also shows whether either routine
        // wrote something different.
        return differ(ours_result, theirs_result) + differ(ours, theirs);
    });
    agree("synthesis with remainder", [](random_source& r) -> std::string {
        // Up to order 12 (comfort noise's) and past 256 outputs, where the one-sum form works
        // in blocks.
        const int order = r.between(1, 12);
        // About one run in ten may go up to 300 samples; the rest stay at 40 or fewer, which keeps
        // 100000 runs affordable.
        const int n = r.between(1, r.between(0, 9) == 0 ? 300 : 40);
        std::vector<int16_t> a = r.samples(order + 1);
        // After the shift the feedback coefficients are at most 4096 in magnitude, which is 1.0 in
        // Q12. The first one is left as drawn.
        for (size_t i = 1; i < a.size(); ++i)
            a[i] = static_cast<int16_t>(a[i] >> 3);  // mostly stable
        const std::vector<int16_t> x = r.samples(n);
        std::vector<int16_t> state_high = r.samples(order), state_low = r.samples(order);
        for (int16_t& s : state_low)
            s = static_cast<int16_t>(s >> 4);
        // Both routines update their state in place, so the library gets copies made before ours
        // runs.
        std::vector<int16_t> th = state_high, tl = state_low;
        std::vector<int16_t> high(static_cast<size_t>(n)), low(static_cast<size_t>(n)),
            their_high(static_cast<size_t>(n)), their_low(static_cast<size_t>(n));
        SynthesisWithRemainder(a.data(), order, x.data(), n, state_high.data(), state_low.data(), high.data(),
                               low.data());
        WebRtcSpl_FilterAR(a.data(), size_t(order + 1), x.data(), size_t(n), th.data(), size_t(order),
                           tl.data(), size_t(order), their_high.data(), their_low.data(), size_t(n));
        std::string d = differ(high, their_high) + differ(low, their_low);
        if (n >= order) return d + differ(state_high, th) + differ(state_low, tl);
        // Fewer inputs than the order: the library writes the new low parts over the high state
        // and leaves the low state stale. Ours keeps the last `order` outputs, oldest first.
        for (int j = 0; j < n; ++j) {
            // With order 12 and n = 5, the new outputs 0 to 4 belong in state entries 7 to 11.
            d += differ(state_high[size_t(order - n + j)], high[size_t(j)]);
            d += differ(state_low[size_t(order - n + j)], low[size_t(j)]);
        }
        return d;
    });
}

// The library reports an unstable filter as -1 where ours reports 0.
TEST(signal_routines_peer, levinson_durbin_agrees) {
    agree("Levinson-Durbin", [](random_source& r) {
        const int order = r.between(1, 12);
        // More samples than the order, so that the autocorrelation has a valid lag for each
        // coefficient.
        const int n = r.between(order + 1, 240);
        const std::vector<int16_t> x = r.samples(n);
        // Order 12 needs lags 0 to 12, hence 13 entries; the predictors below have 13 as well
        // because of their leading one.
        int32_t corr[13];
        int scale = 0;
        AutoCorrelation(x.data(), n, order, corr, &scale);
        if (corr[0] == 0) return std::string();  // nothing to predict
        int16_t a[13], k[12], their_a[13], their_k[12];
        const int ours = LevinsonDurbin(corr, a, k, order);
        const int theirs = WebRtcSpl_LevinsonDurbin(corr, their_a, their_k, size_t(order));
        // Once both call the filter unstable, the coefficients are not compared; agreeing on the
        // refusal is enough.
        if (ours == 0) return differ(theirs, -1);
        return differ(ours, theirs) +
               differ(std::vector<int16_t>(a, a + order + 1),
                      std::vector<int16_t>(their_a, their_a + order + 1)) +
               differ(std::vector<int16_t>(k, k + order), std::vector<int16_t>(their_k, their_k + order));
    });
}

TEST(signal_routines_peer, scaling_and_mixing_agree) {
    agree("scaling", [](random_source& r) {
        const int n = r.between(1, 48);
        const std::vector<int16_t> x1 = r.samples(n), x2 = r.samples(n);
        // A writable copy for the library functions that take their input through a non-const
        // pointer.
        std::vector<int16_t> x1m = x1;
        const auto g1 = static_cast<int16_t>(r.samples(1)[0]);
        const auto g2 = static_cast<int16_t>(r.samples(1)[0]);
        const int s1 = r.between(0, 15), s2 = r.between(0, 15);
        // A shift of at least one keeps the offset within 2^30 in magnitude, the size of the
        // largest 16 by 16 bit product it is added to.
        const int32_t b = r.any32() >> r.between(1, 31);
        const auto un = static_cast<size_t>(n);
        std::vector<int16_t> ours(un), theirs(un);
        std::string d;
        // Runs one routine and its counterpart on equal buffers. Both are refilled from x2 each
        // time because the adding routines read the output before writing it, and a leftover
        // result would otherwise feed the next comparison.
        auto both = [&](const char* what, const std::function<void(int16_t*)>& o,
                        const std::function<void(int16_t*)>& t) {
            ours = x2;
            theirs = x2;
            o(ours.data());
            t(theirs.data());
            const std::string m = differ(ours, theirs);
            if (!m.empty()) d += std::string(what) + ": " + m;
        };
        both(
            "scale", [&](int16_t* y) { Scale(y, x1.data(), g1, n, s1); },
            [&](int16_t* y) { WebRtcSpl_ScaleVector(x1.data(), y, g1, un, int16_t(s1)); });
        both(
            "scale saturating", [&](int16_t* y) { ScaleSat(y, x1.data(), g1, n, s1); },
            [&](int16_t* y) { WebRtcSpl_ScaleVectorWithSat(x1.data(), y, g1, un, int16_t(s1)); });
        both(
            "scale with offset", [&](int16_t* y) { ScaleWithOffset(y, x1.data(), g1, b, s1, n); },
            [&](int16_t* y) { WebRtcSpl_AffineTransformVector(y, x1m.data(), g1, b, int16_t(s1), un); });
        both(
            "add scaled", [&](int16_t* y) { AddScaled(y, x1.data(), g1, b, s1, n); },
            [&](int16_t* y) { WebRtcSpl_AddAffineVectorToVector(y, x1m.data(), g1, b, int16_t(s1), un); });
        both(
            "scale two and add",
            [&](int16_t* y) { ScaleTwoAndAdd(y, x1.data(), g1, s1, x2.data(), g2, s2, n); },
            [&](int16_t* y) { WebRtcSpl_ScaleAndAddVectors(x1.data(), g1, s1, x2.data(), g2, s2, y, un); });
        both(
            "weighted sum", [&](int16_t* y) { WeightedSum(y, x1.data(), g1, x2.data(), g2, s1, n); },
            [&](int16_t* y) {
                WebRtcSpl_ScaleAndAddVectorsWithRoundC(x1.data(), g1, x2.data(), g2, s1, y, un);
            });
        both(
            "add and shift", [&](int16_t* y) { AddAndShift(y, x1.data(), x2.data(), n, s1); },
            [&](int16_t* y) { WebRtcSpl_AddVectorsAndShift(y, x1.data(), x2.data(), un, int16_t(s1)); });
        both(
            "product", [&](int16_t* y) { Product(y, x1.data(), x2.data(), n, s1); },
            [&](int16_t* y) { WebRtcSpl_ElementwiseVectorMult(y, x1.data(), x2.data(), un, int16_t(s1)); });
        // The reversed product reads its second input backwards, so it is handed the last element
        // rather than the first.
        const int16_t* last = x2.data() + n - 1;
        both(
            "product reversed", [&](int16_t* y) { ProductReversed(y, x1.data(), last, n, s1); },
            [&](int16_t* y) {
                WebRtcSpl_ReverseOrderMultArrayElements(y, x1.data(), last, un, int16_t(s1));
            });
        // Signed, because here the sign of the shift chooses its direction; the 32-bit shifts
        // below are drawn from 0 to 31.
        const int shift = r.between(-15, 15);
        both(
            "shift", [&](int16_t* y) { Shift(y, x1.data(), n, shift); },
            [&](int16_t* y) { WebRtcSpl_VectorBitShiftW16(y, un, x1.data(), int16_t(shift)); });
        const std::vector<int32_t> w = r.words(n);
        std::vector<int32_t> w_ours(un), w_theirs(un);
        const int wshift = r.between(0, 31);
        Shift32(w_ours.data(), w.data(), n, wshift);
        WebRtcSpl_VectorBitShiftW32(w_theirs.data(), un, w.data(), int16_t(wshift));
        d += differ(w_ours, w_theirs);
        // The library saturates what does not fit 16 bits; ours keeps the low 16 bits.
        std::vector<int16_t> narrow(un), their_narrow(un);
        Shift32To16(narrow.data(), w.data(), n, wshift);
        WebRtcSpl_VectorBitShiftW32ToW16(their_narrow.data(), un, w.data(), wshift);
        for (size_t i = 0; i < un; ++i) {
            const int32_t shifted = w[i] >> wshift;
            const bool fits = shifted >= -32768 && shifted <= 32767;
            // When the shifted value does not fit, the expectation comes from our own definition:
            // 70000 keeps its low 16 bits, 4464, where the library would give 32767.
            d += differ(narrow[i], fits ? their_narrow[i] : static_cast<int16_t>(shifted));
        }
        return d;
    });
    agree("random numbers", [](random_source& r) {
        // The state is 31 bits wide, so the top bit is cleared before both start from the same
        // seed.
        uint32_t ours = static_cast<uint32_t>(r.any32()) & 0x7FFFFFFF;
        uint32_t theirs = ours;
        // The updated seeds are compared along with the numbers, since equal outputs from
        // different states would drift apart on the next call.
        return differ(RandU(&ours), WebRtcSpl_RandU(&theirs)) + differ(ours, theirs);
    });
}

}  // namespace
