// The evaluation of a coded picture against another: PSNR, preserved texture, score and the
// acceptable flag, with both kernels; and large pictures whose squared error passes 2^32.
#include "codec/avc/krv_enc_evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "codec/avc/analysis_pictures.h"
#include "codec/util/krv_cpu.h"

namespace krv_enc_evaluation_test {

using analysis_test::picture;
using ns_avc::krvCEncEvaluation;

void flat(picture& p, uint8_t level) {
    p.fill(level, 128);
}
void textured(picture& p, uint32_t seed) {
    std::mt19937 rng(seed);
    p.randomise(rng);
}
// 0 and 20 in a checkerboard: mean 10, every sample 10 away from it.
void checkerboard(picture& p, int first_row, int rows) {
    for (int y = first_row; y < first_row + rows; ++y)
        for (int x = 0; x < p.width(); ++x) p.at(0, x, y) = uint8_t((x + y) & 1 ? 20 : 0);
}

struct eval_case {
    const char* name;
    int width, height;
    std::function<void(picture&, picture&)> make;
    double psnr;  // +inf for identical pictures
    double score;
    int acceptable;
};

const double kInf = std::numeric_limits<double>::infinity();

const eval_case kCases[] = {
    {"identical texture", 64, 48, [](picture& a, picture& b) { textured(a, 1), textured(b, 1); }, kInf, 1.0, 1},
    // Flat against flat: both deviations are 0, every macroblock counts as preserved and
    // the score is the PSNR's alone (MSE 100).
    {"flat, 10 levels apart", 64, 48, [](picture& a, picture& b) { flat(a, 100), flat(b, 110); }, 28.13, 0.74, 1},
    // Texture lost everywhere: share 0, whatever the PSNR.
    {"texture against flat", 64, 48, [](picture& a, picture& b) { textured(a, 2), flat(b, 128); }, -1, 0.0, 0},
    // Upper half identical, lower half a checkerboard against its flat mean: MSE 50, half
    // the macroblocks preserved, and the share counts squared: 31.14 / 38 x 0.25.
    {"half the texture lost", 64, 32,
     [](picture& a, picture& b) {
         textured(a, 3), textured(b, 3);
         for (int y = 16; y < 32; ++y)
             for (int x = 0; x < 64; ++x) b.at(0, x, y) = 10;
         checkerboard(a, 16, 16);
     },
     31.14, 0.205, 0},
};

TEST(enc_evaluation, rates_pictures_by_psnr_and_preserved_texture) {
    for (const uint32_t flags : {0u, ns_util::krv_cpu::sse2}) {
        const auto eval = krvCEncEvaluation::Create(flags);
        ASSERT_TRUE(eval);
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (flags ? ", SSE2" : ", portable"));
            picture a(c.width, c.height), b(c.width, c.height);
            c.make(a, b);
            int32_t acceptable = -1;
            double score = -1, psnr = 0;
            EXPECT_EQ(eval->ComputePsnr(*a.get(), *b.get(), &acceptable, &score, &psnr), 0u);
            if (std::isinf(c.psnr)) {
                EXPECT_TRUE(std::isinf(psnr) && psnr > 0) << psnr;
            } else if (c.psnr >= 0) {
                EXPECT_NEAR(psnr, c.psnr, 0.005);
            }
            EXPECT_NEAR(score, c.score, 0.005);
            EXPECT_EQ(acceptable, c.acceptable);
        }
    }
}

// A single 32-bit total wraps past 2^32 (an MSE of about 2,071 at 1080p) and makes a failed
// pass look good: 0 against 46 would read 33.50 dB, 0 against 255 22.89 dB. Only whole
// macroblocks count (1080 rows are 67 macroblock rows), the area is the whole picture's.
TEST(enc_evaluation, psnr_of_large_errors_does_not_wrap) {
    struct big_case {
        int width, height;
        uint8_t level;
        double psnr;
    };
    const big_case cases[] = {
        {1920, 1080, 46, 14.91},
        {1920, 1080, 255, 0.03},
        {4096, 2160, 255, 0.00},
    };
    const auto eval = krvCEncEvaluation::Create(ns_util::krv_cpu::sse2);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + ", 0 against " +
                     std::to_string(c.level));
        picture a(c.width, c.height, 0), b(c.width, c.height, 0);
        flat(a, 0), flat(b, c.level);
        int32_t acceptable = -1;
        double score = -1, psnr = 0;
        EXPECT_EQ(eval->ComputePsnr(*a.get(), *b.get(), &acceptable, &score, &psnr), 0u);
        EXPECT_NEAR(psnr, c.psnr, 0.005);
        EXPECT_EQ(acceptable, 0);
    }
}

}  // namespace
