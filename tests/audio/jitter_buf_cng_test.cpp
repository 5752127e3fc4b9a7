// Comfort noise: the descriptor's level and coefficients in the noise the decoder makes, the
// errors of both halves, the encoder's descriptor timing and byte layout, a descriptor that
// the encoder makes from coloured noise giving the decoder noise of the same colour, and the
// signal half's fade from speech into the noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/jitter_buf_cng.h"
#include "audio/jitter_buf_noise_tables.h"
#include "audio/jitter_buf_spl.h"
#include "tests/audio/jitter_signal_fixture.h"

namespace jitter_buf_cng_test {

using miravon::test::jsig::MeanSquare;
using miravon::test::jsig::Noise;
using miravon::test::jsig::Rho;

struct decoder {
    CngDecInst* dec = nullptr;
    decoder() {
        EXPECT_EQ(Cng_CreateDecoder(&dec), 0);
        EXPECT_EQ(Cng_InitDecoder(dec), 0);
    }
    ~decoder() { Cng_FreeDecoder(dec); }
    // `calls` generate calls of `n` samples, the first starting a period.
    std::vector<int16_t> run(int calls, int n = 160) {
        std::vector<int16_t> out(size_t(calls) * n);
        for (int c = 0; c < calls; ++c)
            EXPECT_EQ(Cng_Generate(dec, out.data() + size_t(c) * n, int16_t(n), c == 0), 0);
        return out;
    }
};

TEST(comfort_noise, level_only_descriptor_gives_white_noise_of_its_energy) {
    for (uint8_t level : {20, 40, 60}) {
        decoder d;
        uint8_t sid[] = {level};
        ASSERT_EQ(Cng_UpdateSid(d.dec, sid, 1), 0);
        const auto out = d.run(100);
        // The smoothing settles within a few calls; skip them.
        const double target = 0.625 * kCngLevelEnergy[level];
        EXPECT_NEAR(10 * std::log10(MeanSquare(std::vector<int16_t>(out.begin() + 1600, out.end())) / target), 0.0, 0.5) << int(level);
        for (int lag = 1; lag <= 3; ++lag)
            EXPECT_LT(std::abs(Rho(out, lag)), 0.05) << int(level) << " lag " << lag;
    }
}

TEST(comfort_noise, level_above_93_counts_as_93_and_is_rewritten) {
    decoder d;
    uint8_t sid[] = {127, 127, 127};
    ASSERT_EQ(Cng_UpdateSid(d.dec, sid, 3), 0);
    EXPECT_EQ(sid[0], 93);
    // Level 93 has energy 1, whose 0.625 share is 0: silence.
    for (int16_t v : d.run(5))
        ASSERT_EQ(v, 0);
}

TEST(comfort_noise, level_table_follows_its_formula_but_for_two_entries) {
    for (int i = 0; i < 94; ++i) {
        const auto formula = std::llround(1081109975.0 * std::pow(10.0, -i / 10.0));
        EXPECT_EQ(kCngLevelEnergy[i], (i == 3 || i == 10) ? formula - 1 : formula) << i;
    }
}

TEST(comfort_noise, generated_noise_tables) {
    struct table_case {
        const char* name;
        const jbnoise::Table& table;
        std::vector<int16_t> head;
        double rms;
    };
    const table_case cases[] = {
        {"excitation", jbnoise::kExcitation, {2680, 5532, 441, 5520, 16170, -5146, -1024, -8733}, 8192},
        {"gaussian", jbnoise::kGaussian, {9178, -7260, 40, 10189, 4894, -3531, -13779, 14764}, 7880},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), c.table.begin())) << c.name;
        double sum = 0, squares = 0;
        for (int16_t v : c.table) {
            sum += v;
            squares += double(v) * v;
        }
        EXPECT_NEAR(std::sqrt(squares / 256), c.rms, 1.0) << c.name;
        EXPECT_LT(std::abs(sum / 256), 1.0) << c.name;
        // Not a degenerate table: many distinct values.
        std::vector<int16_t> sorted(c.table.begin(), c.table.end());
        std::sort(sorted.begin(), sorted.end());
        EXPECT_GT(std::unique(sorted.begin(), sorted.end()) - sorted.begin(), 200) << c.name;
    }
}

TEST(comfort_noise, gaussian_draws_in_a_row_equal_single_draws) {
    for (int n : {1, 3, 4, 7, 640}) {
        uint32_t one = 7777, many = 7777;
        std::vector<int16_t> want(static_cast<size_t>(n)), got(static_cast<size_t>(n));
        for (auto& v : want) v = jbspl::RandN(&one, jbnoise::kGaussian.data());
        jbspl::RandNArray(got.data(), n, &many, jbnoise::kGaussian.data());
        EXPECT_EQ(got, want) << n;
        EXPECT_EQ(many, one) << n;
    }
}

TEST(comfort_noise, decoder_errors) {
    CngDecInst* dec = nullptr;
    ASSERT_EQ(Cng_CreateDecoder(&dec), 0);
    uint8_t sid[13] = {30};
    int16_t out[641];
    EXPECT_EQ(Cng_UpdateSid(dec, sid, 1), -1);  // before the reset
    EXPECT_EQ(Cng_DecoderError(dec), cngrc::kDecoderNotInitialised);
    ASSERT_EQ(Cng_InitDecoder(dec), 0);
    EXPECT_EQ(Cng_Generate(dec, out, 641, 1), -1);
    EXPECT_EQ(Cng_DecoderError(dec), cngrc::kTooManySamples);
    EXPECT_EQ(Cng_Generate(dec, out, 640, 1), 0);
    // An empty descriptor has no level byte to read.
    EXPECT_EQ(Cng_UpdateSid(dec, sid, 0), -1);
    EXPECT_EQ(Cng_DecoderError(dec), cngrc::kEmptyInput);
    Cng_FreeDecoder(dec);

    // Caller memory: the flags start clear.
    std::vector<uint8_t> memory(1024, 0xA5);
    int16_t bytes = 0;
    ASSERT_EQ(Cng_DecoderSize(&bytes), 0);
    ASSERT_LE(size_t(bytes), memory.size());
    ASSERT_EQ(Cng_AssignDecoder(&dec, memory.data()), 0);
    EXPECT_EQ(Cng_UpdateSid(dec, sid, 1), -1);
    EXPECT_EQ(Cng_DecoderError(dec), cngrc::kDecoderNotInitialised);
}

TEST(comfort_noise, encoder_errors) {
    CngEncInst* enc = nullptr;
    ASSERT_EQ(Cng_CreateEncoder(&enc), 0);
    int16_t speech[80] = {};
    uint8_t sid[13];
    int16_t length = 0;
    EXPECT_EQ(Cng_Encode(enc, speech, 80, sid, &length, 0), -1);
    EXPECT_EQ(Cng_EncoderError(enc), cngrc::kEncoderNotInitialised);
    EXPECT_EQ(Cng_InitEncoder(enc, 8000, 100, 13), -1);
    EXPECT_EQ(Cng_EncoderError(enc), cngrc::kInvalidOrder);
    EXPECT_EQ(Cng_InitEncoder(enc, -8000, 100, 8), -1);
    EXPECT_EQ(Cng_EncoderError(enc), cngrc::kInvalidRate);
    ASSERT_EQ(Cng_InitEncoder(enc, 8000, 100, 8), 0);
    int16_t frame[641] = {};
    EXPECT_EQ(Cng_Encode(enc, frame, 641, sid, &length, 0), -1);
    EXPECT_EQ(Cng_EncoderError(enc), cngrc::kTooManySamples);
    // A frame of no samples would divide its energy by 0.
    EXPECT_EQ(Cng_Encode(enc, frame, 0, sid, &length, 0), -1);
    EXPECT_EQ(Cng_EncoderError(enc), cngrc::kEmptyInput);
    Cng_FreeEncoder(enc);
}

TEST(comfort_noise, encoder_sends_a_descriptor_per_interval_or_when_forced) {
    CngEncInst* enc = nullptr;
    ASSERT_EQ(Cng_CreateEncoder(&enc), 0);
    ASSERT_EQ(Cng_InitEncoder(enc, 8000, 100, 8), 0);
    const auto speech = Noise(1000, 0.0, 80 * 30, 1);
    std::vector<int> sent;
    uint8_t sid[13];
    for (int f = 0; f < 30; ++f) {
        int16_t length = -1;
        ASSERT_EQ(Cng_Encode(enc, speech.data() + f * 80, 80, sid, &length, f == 25), 0);
        if (length > 0) {
            EXPECT_EQ(length, 9);
            sent.push_back(f);
        }
    }
    // 10 ms frames, one descriptor once 100 ms have gone by since the last, and the forced one.
    EXPECT_EQ(sent, (std::vector<int>{10, 20, 25}));
    Cng_FreeEncoder(enc);
}

TEST(comfort_noise, encoder_bytes_by_order_and_level) {
    // White noise of RMS 1000 is about -30.3 dBov: level 30 is the first whose energy is below.
    const auto white = Noise(1000, 0.0, 640, 2);
    for (int16_t order : {5, 12}) {
        CngEncInst* enc = nullptr;
        ASSERT_EQ(Cng_CreateEncoder(&enc), 0);
        ASSERT_EQ(Cng_InitEncoder(enc, 8000, 100, order), 0);
        uint8_t sid[13] = {};
        int16_t length = 0;
        ASSERT_EQ(Cng_Encode(enc, white.data(), 640, sid, &length, 1), 0);
        ASSERT_EQ(length, order + 1);
        EXPECT_NEAR(sid[0], 31, 1);
        // Small reflection coefficients sit at 127 in the short form, at 0 in the order-12 form.
        for (int i = 1; i <= order; ++i) {
            const int centred = order == 12 ? int(int8_t(sid[i])) : int(sid[i]) - 127;
            EXPECT_LE(std::abs(centred), 20) << "order " << order << " byte " << i;
        }
        Cng_FreeEncoder(enc);
    }
}

TEST(comfort_noise, encoded_colour_survives_decoding) {
    const auto tilted = Noise(2000, 0.9, 640, 3);
    CngEncInst* enc = nullptr;
    ASSERT_EQ(Cng_CreateEncoder(&enc), 0);
    ASSERT_EQ(Cng_InitEncoder(enc, 8000, 100, 12), 0);
    uint8_t sid[13];
    int16_t length = 0;
    ASSERT_EQ(Cng_Encode(enc, tilted.data(), 640, sid, &length, 1), 0);
    ASSERT_EQ(length, 13);
    Cng_FreeEncoder(enc);

    decoder d;
    ASSERT_EQ(Cng_UpdateSid(d.dec, sid, length), 0);
    const auto out = d.run(60);
    const std::vector<int16_t> settled(out.begin() + 3200, out.end());
    // A one-pole low-pass of 0.9 has a lag-1 correlation of 0.9.
    EXPECT_NEAR(Rho(settled, 1), 0.9, 0.06);
    // The decoder plays 0.625 of the level's energy (-2 dB), and the level is the first step
    // of the table below the frame's energy (up to 1 dB lower still).
    EXPECT_NEAR(10 * std::log10(MeanSquare(settled) / (2000.0 * 2000.0)), -2.5, 1.0);
}

TEST(comfort_noise, version_text) {
    char text[8];
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(Cng_Version(text), 0);
    EXPECT_EQ(std::memcmp(text, "1.2.0\n", 7), 0);
    EXPECT_EQ(text[7], 'x');
}

TEST(comfort_noise, first_call_of_a_period_fades_into_the_history) {
    struct rate_case {
        int32_t rate;
        int16_t start, step;
    };
    for (const rate_case c : {rate_case{8000, 27307, 5461}, rate_case{48000, 31711, 1057}}) {
        const int m = c.rate / 8000, samples = 80 * m, overlap = 5 * m;
        decoder played, reference;
        uint8_t sid[] = {30};
        ASSERT_EQ(Cng_UpdateSid(played.dec, sid, 1), 0);
        ASSERT_EQ(Cng_UpdateSid(reference.dec, sid, 1), 0);
        std::vector<int16_t> history(100 * m, 3000), out(samples);
        int16_t count = 0;
        ASSERT_EQ(JitterBuf_PlayComfortNoise(played.dec, c.rate, 0, history.data(), int32_t(history.size()),
                                             out.data(), &count),
                  0);
        ASSERT_EQ(count, samples);
        std::vector<int16_t> want(samples + overlap);
        ASSERT_EQ(Cng_Generate(reference.dec, want.data(), int16_t(want.size()), 1), 0);
        for (int i = 0; i < overlap; ++i) {
            const int32_t faded =
                (3000 * (c.start - i * c.step) + want[i] * (c.step * (i + 1)) + 16384) >> 15;
            EXPECT_EQ(history[history.size() - overlap + i], faded) << c.rate << " " << i;
        }
        EXPECT_EQ(history[history.size() - overlap - 1], 3000);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin() + overlap));

        // Continuing: the next samples of the sequence, without touching the history.
        const auto before = history;
        ASSERT_EQ(JitterBuf_PlayComfortNoise(played.dec, c.rate, 5, history.data(), int32_t(history.size()),
                                             out.data(), &count),
                  0);
        ASSERT_EQ(Cng_Generate(reference.dec, want.data(), int16_t(samples), 0), 0);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin()));
        EXPECT_EQ(history, before);
    }
}

TEST(comfort_noise, play_failures) {
    decoder d;
    std::vector<int16_t> history(600), out(480);
    int16_t count = 0;
    EXPECT_EQ(JitterBuf_PlayComfortNoise(d.dec, 44100, 0, history.data(), 600, out.data(), &count), -1000);
    CngDecInst* fresh = nullptr;
    ASSERT_EQ(Cng_CreateDecoder(&fresh), 0);
    EXPECT_EQ(JitterBuf_PlayComfortNoise(fresh, 8000, 0, history.data(), 600, out.data(), &count),
              -cngrc::kDecoderNotInitialised);
    Cng_FreeDecoder(fresh);
}

}  // namespace
