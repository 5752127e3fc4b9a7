// The face tracker's kernels: orientation features of ramps and flat patches, the cells they
// fill, the SSE2 features beside the plain ones and the table reads of the approximate
// reciprocal; both column transforms against a direct double-precision transform, in place
// and out of place; the cross-spectrum accumulation; and the tracker's table in the conformance
// run (each SSE2 member against the plain one). vppcli checks them against numpy as well
// (tests/peers).
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_track_kernels.h"

namespace krv_track_kernels_test {

using namespace ns_vpp;

// The inputs the tracker prepares for the feature kernel. The orientation table carries a
// margin of NaN on both sides, so that a read outside −10000..10000 poisons the features.
struct tracker_tables {
    static constexpr int kMargin = 64;
    std::vector<float> table_store = std::vector<float>(2 * (kTrkTableMax + kMargin) + 1);
    std::vector<float> weights = std::vector<float>(64);
    std::vector<float> window = std::vector<float>(kTrkPlane);

    tracker_tables() {
        std::fill(table_store.begin(), table_store.end(), std::numeric_limits<float>::quiet_NaN());
        for (int t = -kTrkTableMax; t <= kTrkTableMax; ++t)
            table_store[size_t(t + kTrkTableMax + kMargin)] = std::min(float(std::acos(t / 10000.0)), 3.1415918f);
        for (int py = 0; py < 4; ++py)
            for (int px = 0; px < 4; ++px) {
                const float wx = 0.125f + 0.25f * float(px), wy = 0.125f + 0.25f * float(py);
                const float q[4] = {(1 - wx) * (1 - wy), wx * (1 - wy), wy * (1 - wx), wx * wy};
                for (int k = 0; k < 4; ++k) weights[size_t(16 * py + px + 4 * k)] = q[k];
            }
        const auto hann = [](int n) { return (1.0 - std::cos(2.0 * std::numbers::pi * n / 19.0)) / 2.0; };
        for (int r = 0; r < kTrkCells; ++r)
            for (int c = 0; c < kTrkCells; ++c) window[size_t(r * kTrkCells + c)] = float(0.5 * hann(r) * hann(c));
    }
    const float* table() const { return table_store.data() + kTrkTableMax + kMargin; }
};

const tracker_tables& Tables() {
    static const tracker_tables t;
    return t;
}

using patch = std::vector<uint8_t>;

patch Make(const std::function<int(int r, int c)>& f) {
    patch p(kTrkPatch * kTrkPatch);
    for (int r = 0; r < kTrkPatch; ++r)
        for (int c = 0; c < kTrkPatch; ++c) p[size_t(r * kTrkPatch + c)] = uint8_t(f(r, c));
    return p;
}

patch Noise(uint32_t seed) {
    std::mt19937 rng(seed);
    return Make([&](int, int) { return int(rng() & 255); });
}

// A smooth blob: gradients of every direction, many of them nearly horizontal or vertical.
patch Blob() {
    return Make([](int r, int c) {
        const double d = std::hypot(r - 41.5, c - 37.0);
        return int(128 + 100 * std::cos(d / 6.0) * std::exp(-d / 60.0));
    });
}

std::vector<float> Features(krv_trk_features_fn kernel, const patch& p) {
    std::vector<float> f(kTrkFeatureFloats, 0.0f);
    const tracker_tables& t = Tables();
    kernel(p.data(), f.data(), t.table(), t.weights.data(), t.window.data());
    f.resize(kTrkChannels * kTrkPlane);  // the scratch plane is no output
    return f;
}

struct feature_member {
    const char* name;
    krv_trk_features_fn kernel;
};
const feature_member kFeatureMembers[] = {{"plain", &krv_track_cell_features}, {"sse2", &krv_trk_features_sse2}};

TEST(track_features, a_flat_patch_gives_zero_features) {
    for (const feature_member& m : kFeatureMembers) {
        SCOPED_TRACE(m.name);
        const std::vector<float> f = Features(m.kernel, Make([](int, int) { return 77; }));
        EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](float v) { return v == 0.0f; }));
    }
}

TEST(track_features, only_the_inner_cells_are_filled) {
    // The plain member fills the cells 21..378, the SSE2 member 20..379.
    const std::vector<float> plain = Features(&krv_track_cell_features, Noise(1));
    const std::vector<float> sse2 = Features(&krv_trk_features_sse2, Noise(1));
    for (int o = 0; o < kTrkChannels; ++o)
        for (int k = 0; k < kTrkPlane; ++k) {
            const size_t i = size_t(o * kTrkPlane + k);
            if (k < 21 || k > 378) {
                EXPECT_EQ(plain[i], 0.0f) << o << " " << k;
            }
            if (k < 20 || k > 379) {
                EXPECT_EQ(sse2[i], 0.0f) << o << " " << k;
            }
        }
    // Noise fills every channel of some inner cell.
    for (int o = 0; o < kTrkChannels; ++o)
        EXPECT_GT(*std::max_element(plain.begin() + o * kTrkPlane, plain.begin() + (o + 1) * kTrkPlane), 0.0f) << o;
}

// Each channel's share of all feature mass.
std::vector<double> Shares(const std::vector<float>& f) {
    std::vector<double> s(kTrkChannels, 0.0);
    double all = 0.0;
    for (int o = 0; o < kTrkChannels; ++o) {
        for (int k = 0; k < kTrkPlane; ++k) s[size_t(o)] += f[size_t(o * kTrkPlane + k)];
        all += s[size_t(o)];
    }
    for (double& v : s) v /= all;
    return s;
}

TEST(track_features, a_ramp_fills_the_bins_of_its_direction) {
    struct ramp_case {
        const char* what;
        std::function<int(int r, int c)> fill;
        std::vector<std::pair<int, double>> shares;  // the channels that get mass; the rest none
    };
    const ramp_case cases[] = {
        {"rising to the right: angle 0, bin 0", [](int, int c) { return 10 + 2 * c; }, {{0, 1.0}}},
        // The table's cap keeps the angle below 9 bins, so bin 8 keeps a trace.
        {"falling to the right: bin 8 a trace, bin 9 the rest", [](int, int c) { return 200 - 2 * c; },
         {{8, 0.0}, {9, 1.0}}},
        {"rising downwards: 4.5 bins, halves in 4 and 5", [](int r, int) { return 10 + 2 * r; }, {{4, 0.5}, {5, 0.5}}},
        {"falling downwards: 13.5 bins, halves in 13 and 14", [](int r, int) { return 200 - 2 * r; },
         {{13, 0.5}, {14, 0.5}}},
        {"diagonal down-right: 60°, bin 3", [](int r, int c) { return 10 + r + c; }, {{2, 0.0}, {3, 1.0}}},
    };
    for (const ramp_case& c : cases) {
        const std::vector<double> plain = Shares(Features(&krv_track_cell_features, Make(c.fill)));
        const std::vector<double> sse2 = Shares(Features(&krv_trk_features_sse2, Make(c.fill)));
        for (int o = 0; o < kTrkChannels; ++o) {
            SCOPED_TRACE(std::string(c.what) + ", channel " + std::to_string(o));
            const auto it = std::find_if(c.shares.begin(), c.shares.end(), [o](const auto& s) { return s.first == o; });
            if (it == c.shares.end()) {
                EXPECT_EQ(plain[size_t(o)], 0.0);
            } else {
                EXPECT_NEAR(plain[size_t(o)], it->second, 1e-4);
            }
        }
        // The SSE2 member's approximate reciprocal turns a nearly axis-parallel gradient by up
        // to 0.091 of a bin (see below): up to 9.1% of the magnitude reaches the neighbouring
        // bin, and since the full bin's terms are clipped at 0.2 and the neighbour's are not,
        // up to a fifth of the features.
        double expected = 0.0, neighbours = 0.0;
        for (int o = 0; o < kTrkChannels; ++o) {
            const auto near = [&](int d) {
                return std::any_of(c.shares.begin(), c.shares.end(),
                                   [&](const auto& s) { return s.first == (o + d + kTrkChannels) % kTrkChannels; });
            };
            if (near(0)) expected += sse2[size_t(o)];
            else if (near(1) || near(-1)) neighbours += sse2[size_t(o)];
            else EXPECT_EQ(sse2[size_t(o)], 0.0) << c.what << ", channel " << o;
        }
        EXPECT_NEAR(expected + neighbours, 1.0, 1e-9) << c.what;
        EXPECT_LE(neighbours, 0.2) << c.what;
    }
}

// Patches with one gradient: the pixels of one checkerboard colour are all 128, so only the
// other colour's pixels have gradients, and those inside a window all have (gx, gy). A cell
// whose pixels (and the pixels spreading into it) all lie inside the window then holds only
// the bins of that gradient.
struct single_gradient {
    patch p;
    std::vector<int> pure_cells;
};

single_gradient SingleGradient(int gx, int gy) {
    // The window as large as the byte range allows (with both components, three quarters of
    // it across), placed so that whole cells fit inside.
    const auto extent = [](int g, int range) { return g == 0 ? 76 : std::min(76, 1 + range / std::abs(g / 2)); };
    const int w = extent(gx, gy != 0 ? 180 : 240);
    const int h = extent(gy, 240 - std::abs(gx / 2) * (w - 1));
    const int c0 = 1 + 4 * ((79 - w) / 8), r0 = 1 + 4 * ((79 - h) / 8);
    single_gradient s;
    const auto value = [&](int r, int c) {
        const int x = std::clamp(c, c0, c0 + w - 1) - c0, y = std::clamp(r, r0, r0 + h - 1) - r0;
        return gx / 2 * x + gy / 2 * y;
    };
    int low = 0;
    for (int r = 0; r < kTrkPatch; ++r)
        for (int c = 0; c < kTrkPatch; ++c) low = std::min(low, value(r, c));
    s.p = Make([&](int r, int c) { return (r + c) % 2 ? 128 : 10 + value(r, c) - low; });
    // A cell takes the pixels of rows 4ci − 2 .. 4ci + 5, whose gradients reach one row further.
    const auto pure = [](int cell, int first, int size) { return 4 * cell - 3 >= first && 4 * cell + 6 <= first + size - 1; };
    for (int ci = 1; ci < kTrkCells - 1; ++ci)
        for (int cj = 1; cj < kTrkCells - 1; ++cj)
            if (pure(ci, r0, h) && pure(cj, c0, w)) s.pure_cells.push_back(ci * kTrkCells + cj);
    return s;
}

TEST(track_features, a_single_gradient_fills_the_bins_of_its_angle) {
    enum relation { none, one, equal, second_dominates, both };
    struct gradient_case {
        const char* what;
        int gx, gy;
        int first, second;  // the bins that get mass
        relation rel;
    };
    const gradient_case cases[] = {
        {"no gradient contributes nothing", 0, 0, -1, -1, none},
        {"gy = 0, gx > 0: angle 0, bin 0 alone", 6, 0, 0, -1, one},
        // The table's cap keeps the angle just below 9 bins.
        {"gy = 0, gx < 0: bin 8 a trace, bin 9 nearly all", -6, 0, 8, 9, second_dominates},
        {"gx = 0, gy > 0: 4.5 bins, 4 and 5 alike", 0, 6, 4, 5, equal},
        {"gx = 0, gy < 0: 13.5 bins, 13 and 14 alike", 0, -6, 13, 14, equal},
        {"gy < 0, gx close to m: just below 18 bins, 17 and 0", 32, -2, 17, 0, both},
    };
    for (const gradient_case& c : cases) {
        SCOPED_TRACE(c.what);
        const single_gradient s = SingleGradient(c.gx, c.gy);
        const std::vector<float> f = Features(&krv_track_cell_features, s.p);
        if (c.rel == none) {
            EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](float v) { return v == 0.0f; }));
            continue;
        }
        ASSERT_FALSE(s.pure_cells.empty());
        for (const int k : s.pure_cells) {
            SCOPED_TRACE("cell " + std::to_string(k));
            for (int o = 0; o < kTrkChannels; ++o)
                if (o != c.first && o != c.second) {
                    EXPECT_EQ(f[size_t(o * kTrkPlane + k)], 0.0f) << "channel " << o;
                }
            const float a = f[size_t(c.first * kTrkPlane + k)];
            const float b = c.second >= 0 ? f[size_t(c.second * kTrkPlane + k)] : 0.0f;
            EXPECT_GT(a, 0.0f);
            if (c.rel == equal) {
                EXPECT_NEAR(a, b, 1e-5f * b);
            } else if (c.rel == second_dominates) {
                EXPECT_LT(a, 1e-4f * b);
            } else if (c.rel == both) {
                EXPECT_GT(b, 0.0f);
            }
        }
    }
}

// The SSE2 member beside the plain one. Its approximate reciprocal (relative error up to
// 1.5·2⁻¹²) puts t up to 10000·1.5·2⁻¹² + 1 < 5 units off, which near t = ±10000 turns the
// angle by up to acos(0.9995) = 0.032 rad, 0.091 of a bin: a pixel moves at most 9.1% of its
// magnitude into the neighbouring bin. Every other difference (the approximate root of the
// norms, the rounded 18 / 2π, the order of the sums) is a relative 4·10⁻⁴ or less. So one
// feature value moves by at most about a tenth of its cell's mass over all channels. The
// patches hold gradients of every direction (noise, a blob) and axis-parallel ones (stripes),
// where that bound is reached; the blob and the stripes have cells of one or two directions,
// where a feature in the wrong channel would exceed it.
TEST(track_features, sse2_stays_within_its_approximations) {
    struct patch_case {
        const char* what;
        patch p;
    };
    const patch_case cases[] = {{"noise", Noise(2)}, {"blob", Blob()},
                                {"stripes", Make([](int r, int c) { return (r / 3 + c / 5) % 2 ? 200 : 40; })}};
    for (const patch_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> plain = Features(&krv_track_cell_features, c.p);
        const std::vector<float> sse2 = Features(&krv_trk_features_sse2, c.p);
        double mass = 0.0;
        for (int k = 21; k <= 378; ++k) {
            double cell = 0.0;
            for (int o = 0; o < kTrkChannels; ++o) cell += plain[size_t(o * kTrkPlane + k)];
            for (int o = 0; o < kTrkChannels; ++o) {
                const size_t i = size_t(o * kTrkPlane + k);
                ASSERT_LE(std::abs(sse2[i] - plain[i]), 0.1 * cell + 1e-6) << "channel " << o << " cell " << k;
                mass += plain[i];
            }
        }
        EXPECT_GT(mass, 0.0);
    }
}

TEST(track_features, sse2_reads_no_table_entry_past_10000) {
    // Horizontal gradients (dy = 0) of every magnitude 1..255, where the approximate 1/m can
    // carry |t| = 10000·rcp(m)·m past 10000. Blocks of four rows X, Y, X, Y give dy = 0 on
    // every other row; four-column segments 0, 0, v, v give dx = ±v. A read outside the
    // table reads NaN.
    int v = 0;
    std::vector<int> segment(kTrkPatch / 4 * kTrkPatch / 2);
    for (int& s : segment) s = v = v % 255 + 1;
    const patch p = Make([&](int r, int c) {
        const int pattern = (r / 4) * 2 + r % 2;
        return c % 4 < 2 ? 0 : segment[size_t(pattern * (kTrkPatch / 4) + c / 4)];
    });
    const std::vector<float> f = Features(&krv_trk_features_sse2, p);
    EXPECT_TRUE(std::none_of(f.begin(), f.end(), [](float x) { return std::isnan(x); }));
    EXPECT_GT(*std::max_element(f.begin(), f.end()), 0.0f);
    // Whether this processor's reciprocal overshoots at all is its own: the bound allows it.
    bool overshoots = false;
    for (int m = 1; m <= 255; ++m) {
        const float rcp = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(float(m))));
        overshoots = overshoots || std::abs(10000.0f * rcp * float(m)) >= 10001.0f;
    }
    if (!overshoots)
        GTEST_SKIP() << "this processor's approximate reciprocal keeps 10000·rcp(m)·m below 10001 for every m, "
                        "so no table read can leave the table here";
}

// ---- column transforms

using spectrum = std::vector<float>;

spectrum RandomSpectrum(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    spectrum s(kTrkSpectrumFloats);
    for (float& v : s) v = u(rng);
    return s;
}

// The transform by its definition, in double precision.
std::complex<double> Direct(const spectrum& s, int col, int k, int sign) {
    std::complex<double> sum = 0.0;
    for (int n = 0; n < kTrkCells; ++n) {
        const size_t i = size_t(2 * (n * kTrkSpectrumCols + col));
        sum += std::complex<double>(s[i], s[i + 1]) * std::polar(1.0, sign * 2.0 * std::numbers::pi * k * n / 20.0);
    }
    return sum;
}

struct transform_member {
    const char* name;
    krv_trk_dft20_fn kernel;
    int sign;     // of the exponent
    int columns;  // the columns it transforms
};
const transform_member kTransforms[] = {
    {"plain forward", &krv_track_dft20_cols, -1, 11},
    {"plain inverse", &krv_track_idft20_cols, +1, 11},
    {"sse2 forward", &krv_trk_dft20_fwd_sse2, -1, 12},
    {"sse2 inverse", &krv_trk_dft20_inv_sse2, +1, 12},
};

TEST(track_transforms, agree_with_the_definition_in_place_and_out_of_place) {
    for (const transform_member& m : kTransforms) {
        SCOPED_TRACE(m.name);
        const spectrum in = RandomSpectrum(4);
        spectrum out(kTrkSpectrumFloats, -1.0f), inplace = in;
        m.kernel(in.data(), out.data());
        m.kernel(inplace.data(), inplace.data());
        for (int c = 0; c < kTrkSpectrumCols; ++c)
            for (int k = 0; k < kTrkCells; ++k) {
                const size_t i = size_t(2 * (k * kTrkSpectrumCols + c));
                if (c >= m.columns) {  // left as it was
                    EXPECT_EQ(out[i], -1.0f);
                    EXPECT_EQ(inplace[i], in[i]);
                    continue;
                }
                EXPECT_EQ(out[i], inplace[i]);
                EXPECT_EQ(out[i + 1], inplace[i + 1]);
                const std::complex<double> want = Direct(in, c, k, m.sign);
                // Float rounding of sums of 20 terms of up to 100.
                EXPECT_NEAR(out[i], want.real(), 2e-3) << "column " << c << " row " << k;
                EXPECT_NEAR(out[i + 1], want.imag(), 2e-3) << "column " << c << " row " << k;
            }
    }
}

TEST(track_transforms, an_impulse_and_a_round_trip) {
    for (const transform_member& m : kTransforms) {
        SCOPED_TRACE(m.name);
        // A single 1 at row 0 of each column: 1 in every row.
        spectrum s(kTrkSpectrumFloats, 0.0f);
        for (int c = 0; c < kTrkSpectrumCols; ++c) s[size_t(2 * c)] = 1.0f;
        m.kernel(s.data(), s.data());
        for (int k = 0; k < kTrkCells; ++k)
            for (int c = 0; c < m.columns; ++c) {
                EXPECT_EQ(s[size_t(2 * (k * kTrkSpectrumCols + c))], 1.0f) << k << "," << c;
                EXPECT_EQ(s[size_t(2 * (k * kTrkSpectrumCols + c)) + 1], 0.0f) << k << "," << c;
            }
    }
    // The inverse of the forward transform is 20 times the input.
    for (int level = 0; level < 2; ++level) {
        const transform_member& fwd = kTransforms[2 * level];
        const transform_member& inv = kTransforms[2 * level + 1];
        SCOPED_TRACE(fwd.name);
        const spectrum x = RandomSpectrum(5);
        spectrum s = x;
        fwd.kernel(s.data(), s.data());
        inv.kernel(s.data(), s.data());
        for (int k = 0; k < kTrkCells; ++k)
            for (int c = 0; c < fwd.columns * 2; ++c) {
                const size_t i = size_t(2 * k * kTrkSpectrumCols + c);
                EXPECT_NEAR(s[i], 20.0f * x[i], 2e-3) << k << "," << c;
            }
    }
}

// ---- cross-spectrum accumulation

TEST(track_cross_acc, adds_a_times_conj_b) {
    const krv_trk_cross_acc_fn members[] = {&krv_track_spectrum_mac, &krv_trk_cross_acc_sse2};
    for (const krv_trk_cross_acc_fn mac : members) {
        SCOPED_TRACE(mac == members[0] ? "plain" : "sse2");
        // a · conj(a): |a|² on the real part, nothing on the imaginary one.
        const spectrum a = RandomSpectrum(6);
        spectrum acc(kTrkSpectrumFloats, 1.0f);
        mac(a.data(), a.data(), acc.data());
        for (int k = 0; k < kTrkSpectrumFloats; k += 2) {
            EXPECT_FLOAT_EQ(acc[size_t(k)], 1.0f + a[size_t(k)] * a[size_t(k)] + a[size_t(k + 1)] * a[size_t(k + 1)]);
            EXPECT_EQ(acc[size_t(k + 1)], 1.0f) << k;
        }
    }
    // The accumulation against the complex product, in double precision (the SSE2 member
    // against the plain one is in the conformance run).
    const spectrum a = RandomSpectrum(7), b = RandomSpectrum(8), start = RandomSpectrum(9);
    spectrum plain = start;
    for (int round = 0; round < 3; ++round)
        krv_track_spectrum_mac(a.data(), b.data(), plain.data());
    for (int k = 0; k < kTrkSpectrumFloats; k += 2) {
        const std::complex<double> want = std::complex<double>(start[size_t(k)], start[size_t(k + 1)]) +
                                          3.0 * std::complex<double>(a[size_t(k)], a[size_t(k + 1)]) *
                                              std::conj(std::complex<double>(b[size_t(k)], b[size_t(k + 1)]));
        EXPECT_NEAR(plain[size_t(k)], want.real(), 1e-2) << k;
        EXPECT_NEAR(plain[size_t(k + 1)], want.imag(), 1e-2) << k;
    }
}

}  // namespace

// ---- the tracker's table in the conformance run

namespace krv_track_kernels_test {

using krv_parity::uniform;

// Noise, one grey, 0/255 noise or stripes of a drawn period and direction.
patch DrawnPatch(std::mt19937& rng) {
    const int kind = uniform(rng, 0, 3), grey = uniform(rng, 0, 255), a = uniform(rng, 1, 7),
              b = uniform(rng, 1, 7);
    return Make([&](int r, int c) {
        switch (kind) {
            case 0:
                return int(rng() & 255);
            case 1:
                return grey;
            case 2:
                return rng() & 1 ? 255 : 0;
            default:
                return (r / a + c / b) % 2 ? 230 : 20;
        }
    });
}

// Within the bound of its approximations (track_features above): a tenth of each inner cell's
// mass over all channels; nothing written past the features.
void features_checker(krv_trk_features_fn plain, krv_trk_features_fn member, std::mt19937& rng) {
    const patch p = DrawnPatch(rng);
    const tracker_tables& t = Tables();
    krv_parity::guarded<float> want(kTrkFeatureFloats), got(kTrkFeatureFloats);
    std::fill(want.data(), want.data() + kTrkFeatureFloats, 0.0f);
    std::fill(got.data(), got.data() + kTrkFeatureFloats, 0.0f);
    plain(p.data(), want.data(), t.table(), t.weights.data(), t.window.data());
    member(p.data(), got.data(), t.table(), t.weights.data(), t.window.data());
    for (int k = 21; k <= 378; ++k) {
        double cell = 0.0;
        for (int o = 0; o < kTrkChannels; ++o)
            cell += want[size_t(o * kTrkPlane + k)];
        for (int o = 0; o < kTrkChannels; ++o) {
            const size_t i = size_t(o * kTrkPlane + k);
            ASSERT_LE(std::abs(got[i] - want[i]), 0.1 * cell + 1e-6) << "channel " << o << " cell " << k;
        }
    }
    ASSERT_TRUE(got.guards_intact());
}

// A spectrum of random values up to 100, sparse impulses, or zeros.
spectrum DrawnSpectrum(std::mt19937& rng) {
    const int kind = uniform(rng, 0, 2);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    spectrum s(kTrkSpectrumFloats, 0.0f);
    for (float& v : s)
        v = kind == 0 ? u(rng) : kind == 1 && rng() % 17 == 0 ? (rng() & 1 ? 100.0f : -100.0f) : 0.0f;
    return s;
}

// The 11 columns the tracker reads, to float rounding of sums of 20 terms of up to 100, in
// place as out of place.
void dft_checker(krv_trk_dft20_fn plain, krv_trk_dft20_fn member, std::mt19937& rng) {
    const spectrum in = DrawnSpectrum(rng);
    spectrum want(kTrkSpectrumFloats, -1.0f), got(want), inplace = in;
    plain(in.data(), want.data());
    member(in.data(), got.data());
    member(inplace.data(), inplace.data());
    for (int k = 0; k < kTrkCells; ++k)
        for (int c = 0; c < 11; ++c) {
            const size_t i = size_t(2 * (k * kTrkSpectrumCols + c));
            ASSERT_NEAR(got[i], want[i], 2e-3) << "column " << c << " row " << k;
            ASSERT_NEAR(got[i + 1], want[i + 1], 2e-3) << "column " << c << " row " << k;
            ASSERT_EQ(inplace[i], got[i]);
            ASSERT_EQ(inplace[i + 1], got[i + 1]);
        }
}

// The same bits: both form each sum in the same order, over three accumulations.
void cross_checker(krv_trk_cross_acc_fn plain, krv_trk_cross_acc_fn member, std::mt19937& rng) {
    const spectrum a = DrawnSpectrum(rng), b = DrawnSpectrum(rng), start = DrawnSpectrum(rng);
    spectrum want = start, got = start;
    for (int round = 0; round < 3; ++round) {
        plain(a.data(), b.data(), want.data());
        member(a.data(), b.data(), got.data());
    }
    ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float)));
}

std::vector<krv_parity::parity_case> track_cases() {
    std::vector<krv_parity::parity_case> cases;
    const auto table = [](uint32_t word) { return krv_trk_select_kernels(word); };
    using K = const krv_trk_kernels&;
    krv_parity::add_owner_entry(
        cases, "track", "features", table, [](K k) { return k.features; }, features_checker);
    krv_parity::add_owner_entry(
        cases, "track", "forward", table, [](K k) { return k.forward; }, dft_checker);
    krv_parity::add_owner_entry(
        cases, "track", "inverse", table, [](K k) { return k.inverse; }, dft_checker);
    krv_parity::add_owner_entry(
        cases, "track", "cross_acc", table, [](K k) { return k.cross_acc; }, cross_checker);
    return cases;
}

}  // namespace

std::vector<krv_parity::parity_case> krv_kernel_tables::track() {
    return krv_track_kernels_test::track_cases();
}
