// The two 256-entry noise tables of concealment and comfort noise. Each begins with the
// entries the design fixes; the rest is made at compile time by one deterministic generator,
// so the tables never change between builds: near-Gaussian values (a sum of twelve uniform
// draws of a fixed linear congruential sequence), moved so that the whole table has a mean
// near 0 and scaled so that it has the wanted RMS.
#pragma once

#include <array>
#include <cstdint>

namespace jbnoise {

using Table = std::array<int16_t, 256>;

namespace detail {

constexpr double Root(double x) {
    if (x <= 0) return 0;
    double r = x > 1 ? x : 1;
    for (int i = 0; i < 200; ++i)
        r = 0.5 * (r + x / r);
    return r;
}

constexpr Table Generate(const std::array<int16_t, 8>& head, double rms, uint32_t seed) {
    constexpr int kFree = 256 - 8;
    std::array<double, kFree> v{};
    for (int i = 0; i < kFree; ++i) {
        double sum = 0;
        for (int k = 0; k < 12; ++k) {
            seed = seed * 1103515245u + 12345u;
            sum += double((seed >> 8) & 0xFFFF) / 65536.0;
        }
        v[i] = sum - 6.0;
    }
    double headSum = 0, headSquares = 0;
    for (int16_t h : head) {
        headSum += h;
        headSquares += double(h) * h;
    }
    // Centre the free part so that its sum cancels the fixed entries', then scale it so the
    // table's squares add up to 256 rms^2 (the shift keeps a zero-sum part zero-sum).
    double mean = 0;
    for (double x : v)
        mean += x;
    mean /= kFree;
    double squares = 0;
    for (double& x : v) {
        x -= mean;
        squares += x * x;
    }
    const double shift = -headSum / kFree;
    const double wanted = 256.0 * rms * rms - headSquares - kFree * shift * shift;
    const double gain = Root(wanted / squares);
    Table t{};
    for (int i = 0; i < 8; ++i)
        t[i] = head[i];
    for (int i = 0; i < kFree; ++i) {
        double x = v[i] * gain + shift;
        x = x < -32768 ? -32768 : (x > 32767 ? 32767 : x);
        t[8 + i] = static_cast<int16_t>(x < 0 ? x - 0.5 : x + 0.5);
    }
    return t;
}

}  // namespace detail

// Concealment's random excitation, RMS 8192.
inline constexpr Table kExcitation =
    detail::Generate({2680, 5532, 441, 5520, 16170, -5146, -1024, -8733}, 8192.0, 0x2F6Bu);
// Comfort noise's Gaussian excitation, RMS 7880.
inline constexpr Table kGaussian =
    detail::Generate({9178, -7260, 40, 10189, 4894, -3531, -13779, 14764}, 7880.0, 0x1E61u);

}  // namespace jbnoise
