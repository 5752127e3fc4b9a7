// The background extraction's guided refinement on the object's own planes, at every kernel
// level: the local filter of a uniform colour is the window mean and keeps windows of 0 or
// 255; the whole-frame filter of a uniform frame has no colour coefficients and the window
// mean of the block alphas as its bias, and each block's samples take that block's own
// coefficients; grey samples carry no spill. (The fits themselves are checked against NumPy
// in tests/peers/codec/vpp/bgx_refine_numpy.py.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "codec/vpp/bgx_frame.h"
#include "codec/vpp/bgx_test_support.h"

namespace ns_vpp {
namespace krv_bg_refine_test {

using namespace bgx_test;

// Drives the refinement with planted colours and alphas and compares what it writes into the
// blocks against sums and fits worked out here in plain arithmetic. The local test fills the
// planes around one block by hand and refines that block alone. The other tests go through
// SolvedFrame, which leaves solved coefficients in the extraction, then read those coefficients or
// apply them block by block. The planes are indexed from the frame's first sample, but the alphas
// in a block record from the block's own first sample, with the same stride.
constexpr uint8_t kGreen[3] = {40, 200, 60};

// A quarter plane's sample (x, y) relative to a block's first sample.
uint8_t& Quarter(uint8_t* plane, const krvCBackgroundExtraction& x, const krvBgBlock* b, int32_t dx,
                 int32_t dy) {
    // The offsets may be negative or pass 3: the sample then belongs to a neighbouring block,
    // which is how the 5 × 5 windows are filled and summed.
    return plane[b->quarterOffset + dy * x.QuarterStride() + dx];
}

// With one colour the guide has no variance, so the filter falls back to the mean alpha; with
// constant alpha there is no covariance to fit, so the colours must not matter.
TEST(bgx_refine, local_filter_of_one_colour_is_the_window_mean_and_keeps_0_and_255) {
    enum class fill { random, zeros, full };
    struct local_case {
        const char* name;
        bool one_colour;
        fill alpha;
    };
    const local_case cases[] = {
        {"one colour, random alpha", true, fill::random},
        {"random colours, alpha 0", false, fill::zeros},
        {"random colours, alpha 255", false, fill::full},
    };
    for (const form& f : Forms())
        for (const local_case& c : cases) {
            SCOPED_TRACE(testing::Message() << f.name << ": " << c.name);
            auto x = NewExtraction(f.word);
            ASSERT_EQ(x->EnsureSize(64, 64), 0u);
            // Seeding inside the loops gives each kernel level the same samples for a case.
            std::mt19937 rng(7);
            krvBgBlock* b = x->Block(1, 1);
            // Samples −2 to 5 cover the windows of the block's 4 × 4 samples, which reach 2
            // further on each side. Block (1, 1) starts at quarter sample (4, 4), so they stay
            // inside the 16 × 16 plane.
            for (int32_t dy = -2; dy < 6; ++dy)
                for (int32_t dx = -2; dx < 6; ++dx) {
                    // In the one-colour case the three channels are 70, 120 and 170.
                    for (int32_t k = 0; k < 3; ++k)
                        Quarter(x->RingPlane(x->RingIndex(), k), *x, b, dx, dy) =
                            c.one_colour ? uint8_t(70 + 50 * k) : uint8_t(rng());
                    Quarter(x->KeyedPlane(), *x, b, dx, dy) = c.alpha == fill::random  ? uint8_t(rng())
                                                              : c.alpha == fill::zeros ? 0
                                                                                       : 255;
                }
            x->RefineBlockLocal(b, 0);
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t xx = 0; xx < 4; ++xx) {
                    int32_t sum = 0;
                    for (int32_t dy = -2; dy <= 2; ++dy)
                        for (int32_t dx = -2; dx <= 2; ++dx)
                            sum += Quarter(x->KeyedPlane(), *x, b, xx + dx, y + dy);
                    const int32_t got = b->refinedAlpha[y * x->QuarterStride() + xx];
                    // The mean is rounded half up and may be off by one: a sum of 3187 is 127.48,
                    // so 126 to 128 pass. Windows of pure 0 or 255 get no such tolerance.
                    if (c.alpha == fill::random)
                        EXPECT_LE(std::abs(got - int32_t(std::floor(sum / 25.0 + 0.5))), 1) << y << "," << xx;
                    else
                        EXPECT_EQ(got, c.alpha == fill::zeros ? 0 : 255) << y << "," << xx;
                }
        }
}

// A 16 × 16-block frame, its block statistics done, with keyed alphas from `alpha` (by block)
// and the whole-frame coefficients solved.
void SolvedFrame(krvCBackgroundExtraction* x, const drawing& colours, uint8_t (*alpha)(int32_t, int32_t)) {
    // 256 × 256 pixels make 16 × 16 blocks and a quarter plane of 64 × 64 samples.
    Analyse(x, 256, 256, colours);
    x->UseSolidKey(kGreen);
    x->ChooseKeyer();
    const int32_t qs = x->QuarterStride();
    // The keyed alphas are planted directly, one value for the 4 × 4 samples of a block, so the
    // expected block mean is that value.
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t c = 0; c < 64; ++c)
            x->KeyedPlane()[y * qs + c] = alpha(c / 4, y / 4);
    // The borders are extended after the alphas are written; done earlier, the 2 samples outside
    // the frame would not match the planted edge.
    for (uint8_t* plane : {x->RingPlane(x->RingIndex(), 0), x->RingPlane(x->RingIndex(), 1),
                           x->RingPlane(x->RingIndex(), 2), x->KeyedPlane()})
        krvCBackgroundExtraction::ExtendBorders(plane, qs, 64, 64, 2);
    // Preparation has to come before solving, and both need the planted alphas in place.
    x->PrepareGuidedFrame();
    x->SolveGuidedFrame();
}

uint8_t BlockAlpha(int32_t column, int32_t row) {
    // Block (3, 2) gets (111 + 182) % 256 = 37; the wrap makes neighbouring blocks differ sharply.
    return uint8_t((column * 37 + row * 91) % 256);
}

TEST(bgx_refine, whole_frame_fit_of_one_colour_is_the_mean_block_alpha) {
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        auto x = NewExtraction(f.word);
        SolvedFrame(
            x.get(),
            [](int32_t, int32_t) {
                return rgb{90, 140, 200};
            },
            BlockAlpha);
        // Coefficient rows are padded to a multiple of 16 blocks: 16 columns stay 16, while 17
        // would take 32.
        const int32_t columns16 = (x->BlockColumns() + 15) & ~15;
        for (int32_t row = 0; row < 16; ++row)
            for (int32_t column = 0; column < 16; ++column) {
                // The window of 15 × 15 blocks, the grid's edge blocks repeating outwards.
                double sum = 0;
                // Clamping repeats the edge: for column 0 the offsets −7 to 0 all read column 0,
                // which therefore counts 8 times among the 15.
                for (int32_t dy = -7; dy <= 7; ++dy)
                    for (int32_t dx = -7; dx <= 7; ++dx)
                        sum += BlockAlpha(std::clamp(column + dx, 0, 15), std::clamp(row + dy, 0, 15));
                const int32_t at = row * columns16 + column;
                for (int32_t k = 0; k < 3; ++k)
                    EXPECT_NEAR(x->GuidedCoefficients(k)[at], 0.0f, 1e-3f) << column << "," << row;
                // Coefficient 3 is the bias, on the 0 to 255 alpha scale; 225 is the 15 × 15
                // window.
                EXPECT_NEAR(x->GuidedCoefficients(3)[at], sum / 225.0, 0.05) << column << "," << row;
            }
    }
}

TEST(bgx_refine, each_block_takes_its_own_whole_frame_coefficients) {
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        auto x = NewExtraction(f.word);
        SolvedFrame(
            x.get(),
            [](int32_t px, int32_t py) {
                // The hash adds noise to red and fills blue, while green falls down the frame, so
                // the colours vary within the windows and the fit has something to work with.
                const uint32_t h = uint32_t(px) * 2654435761u ^ uint32_t(py) * 40503u;
                return rgb{uint8_t(px + (h & 31)), uint8_t(255 - py), uint8_t(h >> 24)};
            },
            BlockAlpha);
        const int32_t columns16 = (x->BlockColumns() + 15) & ~15, qs = x->QuarterStride();
        int32_t between = 0;
        for (int32_t i = 0; i < x->BlockCount(); ++i) {
            krvBgBlock* b = x->Blocks() + i;
            x->ApplyGuidedBlock(b);
            // Indexing by the block's own row and column is the point of the test: coefficients
            // taken from a neighbour or blended between blocks would give other alphas.
            const int32_t at = b->row * columns16 + b->column;
            const float* a[4] = {x->GuidedCoefficients(0), x->GuidedCoefficients(1), x->GuidedCoefficients(2),
                                 x->GuidedCoefficients(3)};
            for (int32_t s = 0; s < 16; ++s) {
                // Sample 6, for example, is row 1, column 2 of the block.
                const int32_t q = b->quarterOffset + (s / 4) * qs + s % 4;
                const double v = double(a[0][at]) * x->QuarterPlane(0)[q] +
                                 double(a[1][at]) * x->QuarterPlane(1)[q] +
                                 double(a[2][at]) * x->QuarterPlane(2)[q] + a[3][at];
                // The fit is not bounded, so it is rounded half up and then clamped to a byte.
                const int32_t want = std::clamp(int32_t(std::floor(v + 0.5)), 0, 255);
                ASSERT_LE(std::abs(b->guidedAlpha[(s / 4) * qs + s % 4] - want), 1)
                    << "block " << b->column << "," << b->row << " sample " << s;
                // Clamped samples say little about the coefficients, since many wrong fits also
                // end at 0 or 255. More than 1000 of the 4096 samples must therefore lie strictly
                // between.
                between += want > 0 && want < 255;
            }
        }
        EXPECT_GT(between, 1000) << "the coefficients are not all flat";
    }
}

TEST(bgx_refine, grey_samples_carry_no_spill) {
    for (const form& f : Forms()) {
        SCOPED_TRACE(f.name);
        auto x = NewExtraction(f.word);
        SolvedFrame(
            x.get(),
            [](int32_t px, int32_t py) {
                // Red, green and blue are equal at each pixel and run from 0 to 255 across the
                // width, so the fit may well have non-zero coefficients and the spill must still
                // be exactly 0.
                return rgb{uint8_t(px), uint8_t(px), uint8_t(px)};
            },
            [](int32_t c, int32_t r) { return uint8_t((c * 61 + r * 17) % 256); });
        for (int32_t i = 0; i < x->BlockCount(); ++i) {
            krvBgBlock* b = x->Blocks() + i;
            // The same call that fills guidedAlpha also fills spillAlpha, so it must run before
            // the check.
            x->ApplyGuidedBlock(b);
            for (int32_t s = 0; s < 16; ++s)
                ASSERT_EQ(b->spillAlpha[(s / 4) * x->QuarterStride() + s % 4], 0)
                    << "block " << i << " sample " << s;
        }
    }
}

}  // namespace
}  // namespace ns_vpp
