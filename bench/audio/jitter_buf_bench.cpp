// The jitter buffer's fixed-point routines beside libwebrtc-audio-processing's equal routines
// on the same inputs (goal: at most 1.2 times their time), and the Opus decode adapter beside
// a direct opus_decode of the same packets (goal: at most 1.05 times).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "audio/jitter_buf_codecs.h"
#include "audio/jitter_buf_spl.h"
#include "support/bench_goal.h"
#include "tests/audio/webrtc_spl.h"

namespace {

using namespace jbspl;

// Goals are stated as throughput relative to the peer, so a limit of 1.2 times its time turns into
// 1 / 1.2, about 0.83.
constexpr double kRoutineGoal = 1 / 1.2;

// 10 ms at 48 kHz of speech-like samples, with history in front for the filters.
struct inputs {
    inputs() {
        // The fixed seed gives every run, and both sides of each comparison, identical data.
        std::mt19937 rng(7);
        samples.resize(kHistory + kCount);
        // The sine stays within 8000 and the noise within 1000 either way, so the sum never leaves
        // the int16_t range.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(8000 * std::sin(0.05 * double(i)) + int(rng() % 2001) - 1000);
        // The shift clears the sign bit: values lie between 0 and 2^31 - 1, which keeps the square
        // roots defined and the division operands below in range.
        for (int32_t& v : values)
            v = static_cast<int32_t>(rng() >> 1);
        int scale = 0;
        // Order 12 fills 13 lags, 0 to 12. Both Levinson-Durbin runs start from this one result;
        // the samples must be filled before it is computed.
        AutoCorrelation(x(), kCount, 12, correlation, &scale);
        WebRtcSpl_Init();
    }
    // The 7-tap FIR reads six samples before its first input, so x() starts past the history and
    // x()[-6] is still inside the vector.
    const int16_t* x() const { return samples.data() + kHistory; }
    static constexpr int kHistory = 16;
    static constexpr int kCount = 480;
    std::vector<int16_t> samples;
    // The scalar routines walk the whole array, so one iteration of theirs is 256 calls.
    int32_t values[256];
    int32_t correlation[13];
};
const inputs& in() {
    static const inputs i;
    return i;
}

// In Q12, where 4096 is 1.0, these taps add up to 4109: a symmetric low-pass with a gain of about
// one.
const int16_t kFir[] = {584, 512, 625, 667, 625, 512, 584};
// The leading 4096 is the 1.0 of the current output; the four feedback taps follow it.
const int16_t kPole[] = {4096, -2048, 1024, -512, 256};

// One routine of ours and its peer, run on the same input.
struct routine {
    const char* key;
    std::function<void()> ours;
    std::function<void()> theirs;
};

// Results go to globals sized for the largest use: 480 filtered samples in g_out and 60
// correlation lags in g_out32.
int32_t g_sink32;
int16_t g_out[480];
int32_t g_out32[64];

// The registered benchmarks keep references to these elements, so the vector is static and must
// not change once built.
const std::vector<routine>& routines() {
    static const std::vector<routine> r = {
        {"spl_sqrt",
         [] {
             for (int32_t v : in().values)
                 benchmark::DoNotOptimize(g_sink32 = Sqrt(v));
         },
         [] {
             for (int32_t v : in().values)
                 benchmark::DoNotOptimize(g_sink32 = WebRtcSpl_Sqrt(v));
         }},
        {"spl_div_32_by_16",
         [] {
             // Setting bit 0 survives the cut to 16 bits, so the divisor is never zero: 65536
             // becomes 65537, which is cut to 1.
             for (int32_t v : in().values)
                 benchmark::DoNotOptimize(g_sink32 = Div32By16(v, int16_t(v | 1)));
         },
         [] {
             for (int32_t v : in().values)
                 benchmark::DoNotOptimize(g_sink32 = WebRtcSpl_DivW32W16(v, int16_t(v | 1)));
         }},
        {"spl_div_bitwise",
         [] {
             // The numerator v >> 1 is always below the denominator v | 1, as a Q31 fraction
             // needs: v = 7 gives 3/7.
             for (int32_t v : in().values)
                 benchmark::DoNotOptimize(g_sink32 = Div32By32Bitwise(v >> 1, v | 1));
         },
         [] {
             for (int32_t v : in().values)
                 benchmark::DoNotOptimize(g_sink32 = WebRtcSpl_DivResultInQ31(v >> 1, v | 1));
         }},
        {"spl_div_high_low",
         [] {
             // v >> 17 is at most 16383, so the high half lies in 16384..32767, a normalised
             // denominator, and the low half keeps 15 bits. The numerator stays under 2^29, below
             // any such denominator.
             for (int32_t v : in().values)
                 benchmark::DoNotOptimize(
                     g_sink32 = DivByHighLow(v >> 2, int16_t(16384 | (v >> 17)), int16_t(v & 0x7FFF)));
         },
         [] {
             for (int32_t v : in().values)
                 benchmark::DoNotOptimize(g_sink32 = WebRtcSpl_DivW32HiLow(v >> 2, int16_t(16384 | (v >> 17)),
                                                                           int16_t(v & 0x7FFF)));
         }},
        {"spl_peak", [] { benchmark::DoNotOptimize(PeakMagnitude(in().x(), inputs::kCount)); },
         [] { benchmark::DoNotOptimize(WebRtcSpl_MaxAbsValueW16C(in().x(), inputs::kCount)); }},
        {"spl_dot_product",
         [] { benchmark::DoNotOptimize(DotProductWithShift(in().x(), in().x() + 1, 479, 3)); },
         [] { benchmark::DoNotOptimize(WebRtcSpl_DotProductWithScale(in().x(), in().x() + 1, 479, 3)); }},
        {"spl_autocorrelation",
         [] {
             int s;
             AutoCorrelation(in().x(), inputs::kCount, 12, g_out32, &s);
             benchmark::DoNotOptimize(g_out32);
         },
         [] {
             int s;
             WebRtcSpl_AutoCorrelation(in().x(), inputs::kCount, 12, g_out32, &s);
             benchmark::DoNotOptimize(g_out32);
         }},
        {"spl_cross_correlation",
         [] {
             // 60 lags of 240 products reach at most x()[20 + 59 + 239] = x()[318], within the 480
             // samples.
             CrossCorrelation(g_out32, in().x(), in().x() + 20, 240, 60, 2, 1);
             benchmark::DoNotOptimize(g_out32);
         },
         [] {
             WebRtcSpl_CrossCorrelationC(g_out32, in().x(), in().x() + 20, 240, 60, 2, 1);
             benchmark::DoNotOptimize(g_out32);
         }},
        {"spl_decimate_48k",
         [] {
             // Factor 12 takes 48 kHz to 4 kHz. With delay 4 the first output reads back to
             // x()[-2], and the 39th is centred on x()[4 + 12 * 38] = x()[460].
             Decimate(g_out, 39, in().x(), inputs::kCount, kFir, 7, 12, 4);
             benchmark::DoNotOptimize(g_out);
         },
         [] {
             WebRtcSpl_DownsampleFastC(in().x(), inputs::kCount, g_out, 39, kFir, 7, 12, 4);
             benchmark::DoNotOptimize(g_out);
         }},
        {"spl_fir_q12",
         [] {
             FirQ12(g_out, in().x(), kFir, 7, inputs::kCount);
             benchmark::DoNotOptimize(g_out);
         },
         [] {
             WebRtcSpl_FilterMAFastQ12(in().x(), g_out, kFir, 7, inputs::kCount);
             benchmark::DoNotOptimize(g_out);
         }},
        {"spl_all_pole_q12",
         [] {
             // The recursive filter reads its own four previous outputs, so output starts at y + 4
             // and the zeros of the static array serve as its past.
             static int16_t y[inputs::kCount + 4];
             AllPoleQ12(y + 4, in().x(), kPole, 4, inputs::kCount);
             benchmark::DoNotOptimize(y);
         },
         [] {
             static int16_t y[inputs::kCount + 4];
             // The library counts the leading 1.0 among the coefficients, hence 5 here against
             // order 4 above.
             WebRtcSpl_FilterARFastQ12(in().x(), y + 4, kPole, 5, inputs::kCount);
             benchmark::DoNotOptimize(y);
         }},
        {"spl_levinson_durbin",
         [] {
             int16_t a[13], k[12];
             LevinsonDurbin(in().correlation, a, k, 12);
             benchmark::DoNotOptimize(a);
         },
         [] {
             int16_t a[13], k[12];
             WebRtcSpl_LevinsonDurbin(in().correlation, a, k, 12);
             benchmark::DoNotOptimize(a);
         }},
    };
    return r;
}

// Registration happens during static initialisation, so the cases exist before main runs the
// benchmarks.
const bool registered = [] {
    for (const routine& r : routines()) {
        // The goal finds its two timings by name, so the key and the peer must match the
        // "key/webrtc" registered below.
        bench_goal(r.key, kRoutineGoal, "webrtc");
        benchmark::RegisterBenchmark((std::string(r.key) + "/miravon").c_str(), [&r](benchmark::State& s) {
            for (auto _ : s)
                r.ours();
        });
        benchmark::RegisterBenchmark((std::string(r.key) + "/webrtc").c_str(), [&r](benchmark::State& s) {
            for (auto _ : s)
                r.theirs();
        });
    }
    return true;
}();

// --- Opus: the decode adapter beside opus_decode ------------------------------------------

[[maybe_unused]] const bool opus_goal = bench_goal("opus_decode_20ms", 1 / 1.05, "libopus");

// Encodes one second of a 440 Hz tone as 50 mono packets of 960 samples, 20 ms each at 48 kHz.
std::vector<std::vector<uint8_t>> opus_packets() {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int16_t> pcm(960);
    for (int p = 0; p < 50; ++p) {
        // The phase runs on across packets. A packet holds 8.8 cycles, so restarting it would put
        // a jump at each boundary.
        for (int i = 0; i < 960; ++i)
            pcm[size_t(i)] =
                static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * 440 * (p * 960 + i) / 48000.0));
        std::vector<uint8_t> out(1500);
        const int n = opus_encode(enc, pcm.data(), 960, out.data(), int(out.size()));
        // opus_encode returns a negative code on failure; that becomes an empty packet instead of
        // a huge size.
        out.resize(size_t(n > 0 ? n : 0));
        packets.push_back(out);
    }
    opus_encoder_destroy(enc);
    return packets;
}

void opus_decode_ours(benchmark::State& state) {
    const auto packets = opus_packets();
    int error = 0;
    auto s = JitterBufOpusState::Create(1, &error);
    // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last.
    std::vector<int16_t> out(5760);
    size_t i = 0;
    for (auto _ : state) {
        // The packets repeat in order through one decoder state. The second holds exactly 440
        // cycles, so the tone's phase also fits where packet 49 is followed by packet 0.
        const auto& p = packets[i++ % packets.size()];
        int16_t speech = 0;
        benchmark::DoNotOptimize(
            JitterBufOpus_DecodeFirst(s.get(), p.data(), int16_t(p.size()), out.data(), &speech));
    }
}
BENCHMARK(opus_decode_ours)->Name("opus_decode_20ms/miravon");

// The same deterministic packets, buffer size and order as the adapter's run, so the difference in
// time is the adapter's own cost. The final 0 asks for normal decoding, without FEC.
void opus_decode_direct(benchmark::State& state) {
    const auto packets = opus_packets();
    int error = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &error);
    std::vector<int16_t> out(5760);
    size_t i = 0;
    for (auto _ : state) {
        const auto& p = packets[i++ % packets.size()];
        benchmark::DoNotOptimize(opus_decode(dec, p.data(), int(p.size()), out.data(), 5760, 0));
    }
    opus_decoder_destroy(dec);
}
BENCHMARK(opus_decode_direct)->Name("opus_decode_20ms/libopus");

}  // namespace
