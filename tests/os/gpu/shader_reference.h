// The video shaders' formulas computed on the CPU, written from their statements rather
// than from the GLSL, for comparison with what the GPU draws.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace miravon::test::gpu {

// 8-bit Y, U, V to 8-bit R, G, B by the full-range (BT.601 JPEG) or limited-range formulas,
// rounded to the nearest as a UNORM target stores them.
std::array<uint8_t, 3> yuv_to_rgb_full(uint8_t y, uint8_t u, uint8_t v);
std::array<uint8_t, 3> yuv_to_rgb_limited(uint8_t y, uint8_t u, uint8_t v);
uint8_t to_unorm8(double v);

// Luma doubled by directional cubic convolution, 2w × 2h, rows packed. The three-pass form
// keeps each pass's 8-bit texture values; the one-pass form works in 0..255 with its own
// thresholds, clamps negative cubic results and rounds once. Gradient sums are exact
// integers here; `ties`, when given, marks the output pixels that depend on a comparison
// whose two sides are exactly equal, which single-precision rounding on a GPU may decide
// either way.
std::vector<uint8_t> dcc_three_pass(const std::vector<uint8_t>& luma, int w, int h, std::vector<bool>* ties = nullptr);
std::vector<uint8_t> dcc_one_pass(const std::vector<uint8_t>& luma, int w, int h, std::vector<bool>* ties = nullptr);

// The Catmull-Rom scaler: BGRA pictures, rows packed; alpha comes out 255.
std::vector<uint8_t> cubic_scale(const std::vector<uint8_t>& bgra, int sw, int sh, int dw, int dh);

}  // namespace miravon::test::gpu
