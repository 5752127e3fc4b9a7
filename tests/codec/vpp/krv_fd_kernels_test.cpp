// The face detector's kernels: every SIMD member against its plain entry on random layers of
// every shape the members handle (odd widths leave a remainder after the 4-pixel steps),
// bit for bit and inside guard areas; the plain members on cases worked by hand. numpy
// checks the layer formulas themselves (tests/peers).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_fd_kernels.h"

namespace krv_fd_kernels_test {

using namespace ns_vpp;
using krv_parity::guarded;
using krv_parity::uniform;

// Values of both signs, some exactly 0, so that PReLU takes both branches and meets −0.
void Fill(float* v, size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (size_t i = 0; i < n; ++i)
        v[i] = uniform(rng, 0, 15) == 0 ? 0.0f : u(rng);
}

bool SameFloats(guarded<float>& a, guarded<float>& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0 && a.guards_intact() &&
           b.guards_intact();
}

// A convolution entry built for kernel K, stride S and the planar (first) or block layout.
template <int K, int S, bool Planar>
void ConvChecker(krv_fd_conv_fn plain, krv_fd_conv_fn member, std::mt19937& rng) {
    const int32_t ow = uniform(rng, 1, 13), oh = uniform(rng, 1, 4);
    const int32_t iw = K + S * (ow - 1) + uniform(rng, 0, S - 1),
                  ih = K + S * (oh - 1) + uniform(rng, 0, S - 1);
    std::vector<float> in(size_t(Planar ? 3 * iw * ih : 2 * 8 * iw * ih));
    Fill(in.data(), in.size(), rng);
    const int32_t group = K * K * (Planar ? 3 : 1) * 8;
    std::vector<float> weights(size_t(2 * group)), bias(16), slope(16);
    Fill(weights.data(), weights.size(), rng);
    Fill(bias.data(), bias.size(), rng);
    Fill(slope.data(), slope.size(), rng);
    const bool activate = uniform(rng, 0, 3) != 0;
    guarded<float> a(size_t(2 * 8 * ow * oh)), b(a.size());
    for (int32_t row = 0; row < oh; ++row) {
        krv_fd_conv_call c{in.data(),
                           iw,
                           ih,
                           a.data(),
                           ow,
                           oh,
                           row,
                           weights.data(),
                           bias.data(),
                           activate ? slope.data() : nullptr,
                           K,
                           S,
                           Planar ? 1 : 0};
        plain(c);
        c.out = b.data();
        member(c);
    }
    EXPECT_TRUE(SameFloats(a, b)) << "output " << ow << " x " << oh << " activation " << activate;
}

template <int Groups>
void PointwiseChecker(krv_fd_pointwise_fn plain, krv_fd_pointwise_fn member, std::mt19937& rng) {
    const int32_t pixels = uniform(rng, 1, 41), in_channels = 8 * uniform(rng, 1, 16);
    std::vector<float> in(size_t(pixels * in_channels)), weights(size_t(Groups * 8 * in_channels)),
        bias(size_t(Groups * 8)), slope(bias.size());
    Fill(in.data(), in.size(), rng);
    Fill(weights.data(), weights.size(), rng);
    Fill(bias.data(), bias.size(), rng);
    Fill(slope.data(), slope.size(), rng);
    const bool activate = uniform(rng, 0, 3) != 0;
    guarded<float> a(size_t(Groups * 8 * pixels)), b(a.size());
    krv_fd_pointwise_call c{in.data(),
                            pixels,
                            in_channels,
                            a.data(),
                            weights.data(),
                            bias.data(),
                            activate ? slope.data() : nullptr,
                            Groups * 8};
    plain(c);
    c.out = b.data();
    member(c);
    EXPECT_TRUE(SameFloats(a, b)) << pixels << " pixels of " << in_channels << " channels, activation "
                                  << activate;
}

void FcChecker(krv_fd_fc_fn plain, krv_fd_fc_fn member, std::mt19937& rng) {
    const int32_t in_channels = 8 * uniform(rng, 1, 32), out_channels = uniform(rng, 1, 10);
    std::vector<float> in(static_cast<size_t>(in_channels)),
        weights(static_cast<size_t>(in_channels * out_channels));
    Fill(in.data(), in.size(), rng);
    Fill(weights.data(), weights.size(), rng);
    guarded<float> a(static_cast<size_t>(out_channels)), b(a.size());
    plain(in.data(), weights.data(), in_channels, out_channels, a.data());
    member(in.data(), weights.data(), in_channels, out_channels, b.data());
    EXPECT_TRUE(SameFloats(a, b)) << in_channels << " to " << out_channels;
}

std::vector<krv_parity::parity_case> FdCases() {
    std::vector<krv_parity::parity_case> cases;
    using krv_parity::add_entry;
    const auto table = [](uint32_t word) { return krv_fd_select_kernels(word); };
    add_entry(cases, "fd", "first_k2", &krv_fd_kernels::first_k2, table, ConvChecker<2, 1, true>);
    add_entry(cases, "fd", "first_k3", &krv_fd_kernels::first_k3, table, ConvChecker<3, 1, true>);
    add_entry(cases, "fd", "dw_k3s2", &krv_fd_kernels::dw_k3s2, table, ConvChecker<3, 2, false>);
    add_entry(cases, "fd", "dw_k3s1", &krv_fd_kernels::dw_k3s1, table, ConvChecker<3, 1, false>);
    add_entry(cases, "fd", "dw_k2s1", &krv_fd_kernels::dw_k2s1, table, ConvChecker<2, 1, false>);
    add_entry(cases, "fd", "pw16", &krv_fd_kernels::pw16, table, PointwiseChecker<2>);
    add_entry(cases, "fd", "pw8", &krv_fd_kernels::pw8, table, PointwiseChecker<1>);
    add_entry(cases, "fd", "fc", &krv_fd_kernels::fc, table, FcChecker);
    return cases;
}


TEST(fd_kernels, the_flag_word_picks_the_set) {
    namespace cpu = ns_util::krv_cpu;
    EXPECT_EQ(krv_fd_select_kernels(0).dw_k3s2, &krv_fd_conv_general);
    EXPECT_EQ(krv_fd_select_kernels(0).pw8, &krv_fd_pointwise_general);
    EXPECT_EQ(krv_fd_select_kernels(cpu::sse2 | cpu::sse41).first_k3, &krv_fd_conv_first_k3_sse2);
    EXPECT_EQ(krv_fd_select_kernels(cpu::sse2 | cpu::avx | cpu::avx2).fc, &krv_fd_fc_avx2);
    EXPECT_EQ(krv_fd_select_kernels(cpu::avx | cpu::avx2).pw16, &krv_fd_conv_pw16_avx2);
}

// Hand-worked layers of the plain members: a 3 × 3 input of each plane's own value through a
// 2 × 2 first convolution, a stride-2 depthwise kernel, a pointwise layer with a negative
// output for the slope, and a head summed over 16 channels.
TEST(fd_kernels, the_plain_members_compute_the_layer_formulas) {
    // First convolution, kernel 2: every weight 1 for channel 0, 2 for channel 9 on plane 1
    // only; planes hold 1, 10 and 100.
    std::vector<float> in(27);
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 9; ++i)
            in[size_t(p * 9 + i)] = p == 0 ? 1.0f : p == 1 ? 10.0f : 100.0f;
    std::vector<float> w(2 * 2 * 2 * 3 * 8, 0.0f), bias(16, 0.5f), slope(16, 0.25f);
    for (int t = 0; t < 4; ++t) {
        for (int ci = 0; ci < 3; ++ci)
            w[size_t((t * 3 + ci) * 8 + 0)] = 1.0f;
        w[size_t(96 + (t * 3 + 1) * 8 + 1)] = -2.0f;  // group 1, lane 1: channel 9
    }
    std::vector<float> out(2 * 8 * 2 * 2, -7.0f);
    for (int row = 0; row < 2; ++row)
        krv_fd_conv_general(
            {in.data(), 3, 3, out.data(), 2, 2, row, w.data(), bias.data(), slope.data(), 2, 1, 1});
    EXPECT_FLOAT_EQ(out[0], 0.5f + 4 * 111.0f);                    // channel 0, pixel (0, 0)
    EXPECT_FLOAT_EQ(out[3 * 8], 0.5f + 4 * 111.0f);                // channel 0, pixel (1, 1)
    EXPECT_FLOAT_EQ(out[32 + 1], 0.25f * (0.5f - 2 * 4 * 10.0f));  // channel 9: PReLU of −79.5
    EXPECT_FLOAT_EQ(out[2], 0.5f);                                 // no weights: the bias

    // Depthwise, kernel 3, stride 2, on a 5 × 5 block whose lane l holds x + 10y + l.
    std::vector<float> blocks(2 * 5 * 5 * 8);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            for (int l = 0; l < 8; ++l)
                blocks[size_t((y * 5 + x) * 8 + l)] = float(x + 10 * y + l);
    std::vector<float> dw(2 * 9 * 8, 1.0f / 9.0f), dout(2 * 8 * 2 * 2);
    std::vector<float> zero(16, 0.0f);
    for (int row = 0; row < 2; ++row)
        krv_fd_conv_general(
            {blocks.data(), 5, 5, dout.data(), 2, 2, row, dw.data(), zero.data(), nullptr, 3, 2, 0});
    // Output (1, 1) averages x 2..4, y 2..4: centre x 3, y 3.
    EXPECT_NEAR(dout[size_t((1 * 2 + 1) * 8 + 5)], 3 + 30 + 5, 1e-4);
    EXPECT_NEAR(dout[size_t((0 * 2 + 1) * 8 + 0)], 3 + 10, 1e-4);

    // Pointwise 16 → 8 over 2 pixels: output lane 3 sums channels with weight ci.
    std::vector<float> pin(2 * 2 * 8);
    for (int ci = 0; ci < 16; ++ci)
        for (int p = 0; p < 2; ++p)
            pin[size_t((ci / 8) * 16 + p * 8 + ci % 8)] = p == 0 ? 1.0f : -1.0f;
    std::vector<float> pw(16 * 8, 0.0f);
    for (int ci = 0; ci < 16; ++ci)
        pw[size_t(ci * 8 + 3)] = float(ci);
    std::vector<float> pout(2 * 8);
    krv_fd_pointwise_general({pin.data(), 2, 16, pout.data(), pw.data(), zero.data(), slope.data(), 8});
    EXPECT_FLOAT_EQ(pout[3], 120.0f);
    EXPECT_FLOAT_EQ(pout[8 + 3], 0.25f * -120.0f);

    // Head: out[co] = Σ w[co][ci] · in[ci].
    std::vector<float> hin(16), hw(32);
    for (int ci = 0; ci < 16; ++ci)
        hin[size_t(ci)] = float(ci + 1), hw[size_t(ci)] = 1.0f, hw[size_t(16 + ci)] = float(ci % 2);
    float hout[2] = {};
    krv_fd_fc_general(hin.data(), hw.data(), 16, 2, hout);
    EXPECT_FLOAT_EQ(hout[0], 136.0f);
    EXPECT_FLOAT_EQ(hout[1], 72.0f);  // 2 + 4 + … + 16
}

}  // namespace

std::vector<krv_parity::parity_case> krv_kernel_tables::face_detect() { return krv_fd_kernels_test::FdCases(); }
