// Scalar steps of the background-extraction kernels that the portable kernels and the SIMD
// forms' odd ends share, so that a SIMD form's tail gives the portable form's bits.
// Internal linkage on purpose, as in sse2_io: the SIMD file compiles parts of itself for
// AVX2, and a shared out-of-line copy could be emitted with AVX2 instructions.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace ns_vpp::bgx_scalar {
namespace {

// Chroma energy of a colour difference: the three rotations of (2dR − dG − dB + 2) >> 2,
// squared and summed, at most 65535.
inline int32_t ChromaEnergy(int32_t dr, int32_t dg, int32_t db) {
    const int32_t cr = (2 * dr - dg - db + 2) >> 2;
    const int32_t cg = (2 * dg - dr - db + 2) >> 2;
    const int32_t cb = (2 * db - dr - dg + 2) >> 2;
    return std::min(cr * cr + cg * cg + cb * cb, 65535);
}

// One radius of a quarter-ellipse with half-axes a (across the grey axis) and b (along it)
// at the angle whose squared cosine and sine are given, rounded half up. The SSE2 form
// evaluates the same operations in the same order. A zero denominator (a = b = 0) leaves
// the numerator's 0.
inline uint16_t EllipseRadius(int32_t a, int32_t b, float cos2, float sin2) {
    const float fa = float(a), fb = float(b);
    const float den = std::sqrt(fb * fb * sin2 + fa * fa * cos2);
    return uint16_t(int32_t(fa * fb / std::max(den, FLT_MIN) + 0.5f));
}

// The ends of the profile and the smoothing of its joint at 90°.
inline void EllipseEnds(uint16_t* out, int32_t a, int32_t b, int32_t c, int32_t d) {
    out[0] = uint16_t(b);
    out[180] = uint16_t(d);
    out[90] = uint16_t((a + c + 1) >> 1);
}
inline void EllipseJoint(uint16_t* out, int32_t c) {
    const int32_t k = (c - out[90]) >> 1, k2 = (c - out[90]) >> 2;
    out[91] = uint16_t(out[91] - k);
    out[89] = uint16_t(out[89] + k);
    out[92] = uint16_t(out[92] - k2);
    out[88] = uint16_t(out[88] + k2);
}

// The guided fit at one position from its thirteen window sums (ΣR, ΣG, ΣB, Σα, ΣRR, ΣGG,
// ΣBB, ΣRG, ΣRB, ΣGB, ΣRα, ΣGα, ΣBα) and the scale f: means, covariances with 25 added to
// each colour variance, the inverse by cofactors with one division, the coefficients.
struct guided_fit {
    float a_r, a_g, a_b, b;
};
inline guided_fit SolveGuided(const int32_t* s, int32_t step, float f) {
    const float m_r = float(s[0]) * f, m_g = float(s[step]) * f, m_b = float(s[2 * step]) * f;
    const float m_a = float(s[3 * step]) * f;
    const float v_rr = float(s[4 * step]) * f - m_r * m_r + 25.0f;
    const float v_gg = float(s[5 * step]) * f - m_g * m_g + 25.0f;
    const float v_bb = float(s[6 * step]) * f - m_b * m_b + 25.0f;
    const float v_rg = float(s[7 * step]) * f - m_r * m_g;
    const float v_rb = float(s[8 * step]) * f - m_r * m_b;
    const float v_gb = float(s[9 * step]) * f - m_g * m_b;
    const float c_r = float(s[10 * step]) * f - m_a * m_r;
    const float c_g = float(s[11 * step]) * f - m_a * m_g;
    const float c_b = float(s[12 * step]) * f - m_a * m_b;
    const float i_r = v_gg * v_bb - v_gb * v_gb;
    const float i_rg = v_gb * v_rb - v_rg * v_bb;
    const float i_rb = v_rg * v_gb - v_rb * v_gg;
    const float i_g = v_rr * v_bb - v_rb * v_rb;
    const float i_gb = v_rb * v_rg - v_rr * v_gb;
    const float i_b = v_rr * v_gg - v_rg * v_rg;
    const float w = 1.0f / (v_rr * i_r + v_rg * i_rg + v_rb * i_rb);
    guided_fit fit;
    fit.a_r = w * (i_r * c_r + i_rg * c_g + i_rb * c_b);
    fit.a_g = w * (i_rg * c_r + i_g * c_g + i_gb * c_b);
    fit.a_b = w * (i_rb * c_r + i_gb * c_g + i_b * c_b);
    fit.b = m_a - fit.a_r * m_r - fit.a_g * m_g - fit.a_b * m_b;
    return fit;
}

// A fitted alpha: clamped to 0..255 before truncation, so that a fit out of range (or not a
// number) lands on a limit (0 for NaN) as the SIMD forms' min and max do.
inline uint8_t FittedAlpha(float x) {
    if (!(x > 0.0f)) return 0;
    return uint8_t(int32_t(std::min(x, 255.0f)));
}
inline uint8_t ApplyGuided(float a_r, float a_g, float a_b, float b, int32_t r, int32_t g, int32_t bl) {
    return FittedAlpha(a_r * float(r) + a_g * float(g) + a_b * float(bl) + b + 0.5f);
}

// A quotient as an alpha: below 0 or not a number → 0, above 255 → 255, else truncated.
inline uint8_t QuotientAlpha(double q) {
    if (!(q > 0.0)) return 0;
    return uint8_t(int32_t(std::min(q, 255.0)));
}

}  // namespace
}  // namespace ns_vpp::bgx_scalar
