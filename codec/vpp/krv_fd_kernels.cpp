/*
 * Computes the convolution, pointwise and head kernels with plain scalar loops, and picks the set
 * of entries that suits a CPU-flag word. The two convolution kernels start each output lane from
 * its bias, add the weighted inputs and pass the sum through Activate; the head has neither bias
 * nor activation. The loop order is part of the result, since float addition rounds at each step
 * and a reordered sum can end in other bits. The kernels keep no state between calls and trust the
 * sizes in the call.
 */
#include "codec/vpp/krv_fd_kernels.h"

#include "codec/util/krv_cpu.h"

namespace ns_vpp {

namespace {

constexpr int32_t kLanes = 8;

// The test is written as v > 0 so that zero and NaN go through the slope, just as the vector
// compares treat them. With slope 0.25, -2 becomes -0.5.
float Activate(float v, const float* slope, int32_t channel) {
    if (slope == nullptr || v > 0.0f) return v;
    return slope[channel] * v;
}

}  // namespace

void krv_fd_conv_general(const krv_fd_conv_call& c) {
    const int32_t k = c.kernel, s = c.stride;
    const int64_t in_plane = int64_t(c.in_width) * c.in_height;
    const int64_t in_block = in_plane * kLanes;
    const int64_t out_block = int64_t(c.out_width) * c.out_height * kLanes;
    // Floats per group of eight output channels: kernel 3 takes 216 over the three planes and 72
    // for a depthwise layer.
    const int32_t group_weights = k * k * (c.planar ? 3 : 1) * kLanes;
    for (int32_t g = 0; g < 2; ++g) {
        const float* w = c.weights + g * group_weights;
        float* out = c.out + g * out_block + int64_t(c.row) * c.out_width * kLanes;
        for (int32_t x = 0; x < c.out_width; ++x)
            for (int32_t lane = 0; lane < kLanes; ++lane) {
                const int32_t channel = g * kLanes + lane;
                float acc = c.bias[channel];
                for (int32_t ky = 0; ky < k; ++ky)
                    for (int32_t kx = 0; kx < k; ++kx) {
                        // With stride 2, row 1, x 3 and tap ky 0, kx 1 this is input row 2, column
                        // 7. Nothing is bounds-checked, so the output size must keep the last tap
                        // inside the input.
                        const int64_t at = int64_t(c.row * s + ky) * c.in_width + x * s + kx;
                        if (c.planar) {
                            for (int32_t ci = 0; ci < 3; ++ci)
                                acc += c.in[ci * in_plane + at] * w[((ky * k + kx) * 3 + ci) * kLanes + lane];
                        } else {
                            // A depthwise lane reads its own lane of its own block, so channels
                            // never mix here.
                            acc += c.in[g * in_block + at * kLanes + lane] * w[(ky * k + kx) * kLanes + lane];
                        }
                    }
                out[x * kLanes + lane] = Activate(acc, c.slope, channel);
            }
    }
}

void krv_fd_pointwise_general(const krv_fd_pointwise_call& c) {
    const int64_t block = int64_t(c.pixels) * kLanes;
    // 16 output channels make two groups and 8 make one; the division drops any remainder.
    for (int32_t g = 0; g < c.out_channels / kLanes; ++g) {
        const float* w = c.weights + int64_t(g) * c.in_channels * kLanes;
        float* out = c.out + g * block;
        for (int32_t p = 0; p < c.pixels; ++p)
            for (int32_t lane = 0; lane < kLanes; ++lane) {
                const int32_t channel = g * kLanes + lane;
                float acc = c.bias[channel];
                // Input channel 19 is found in block 2, lane 3, while its weights follow channel
                // 18's directly.
                for (int32_t ci = 0; ci < c.in_channels; ++ci)
                    acc += c.in[(ci / kLanes) * block + int64_t(p) * kLanes + ci % kLanes] *
                           w[ci * kLanes + lane];
                out[int64_t(p) * kLanes + lane] = Activate(acc, c.slope, channel);
            }
    }
}

void krv_fd_fc_general(const float* in, const float* weights, int32_t in_channels, int32_t out_channels,
                       float* out) {
    for (int32_t co = 0; co < out_channels; ++co) {
        const float* w = weights + int64_t(co) * in_channels;
        float lanes[kLanes] = {};
        // Steps by whole groups of eight, so an in_channels that is not a multiple of 8 would read
        // past the row.
        for (int32_t ci = 0; ci < in_channels; ci += kLanes)
            for (int32_t l = 0; l < kLanes; ++l)
                lanes[l] += w[ci + l] * in[ci + l];
        // The reduction every member uses: halves, then quarters, then the last pair.
        float q[4];
        for (int32_t l = 0; l < 4; ++l)
            q[l] = lanes[l] + lanes[l + 4];
        const float r0 = q[0] + q[2], r1 = q[1] + q[3];
        out[co] = r0 + r1;
    }
}

krv_fd_kernels krv_fd_select_kernels(uint32_t cpu_flags) {
    krv_fd_kernels k{};
    // Each branch assigns all eight entries, so sets are never mixed and the last level handed in
    // wins.
    ns_util::krv_choose_kernels(cpu_flags, [&k](uint32_t level) {
        if (level == 0) {
            // One general convolution can fill five entries because it takes kernel, stride and
            // layout from the call.
            k = {&krv_fd_conv_general,      &krv_fd_conv_general, &krv_fd_conv_general,
                 &krv_fd_conv_general,      &krv_fd_conv_general, &krv_fd_pointwise_general,
                 &krv_fd_pointwise_general, &krv_fd_fc_general};
        } else if (level == ns_util::krv_cpu::sse2) {
            k = {&krv_fd_conv_first_k2_sse2, &krv_fd_conv_first_k3_sse2,
                 &krv_fd_conv_dw_k3s2_sse2,  &krv_fd_conv_dw_k3s1_sse2,
                 &krv_fd_conv_dw_k2s1_sse2,  &krv_fd_conv_pw16_sse2,
                 &krv_fd_conv_pw8_sse2,      &krv_fd_fc_sse2};
        } else if (level == ns_util::krv_cpu::avx2) {
            k = {&krv_fd_conv_first_k2_avx2, &krv_fd_conv_first_k3_avx2,
                 &krv_fd_conv_dw_k3s2_avx2,  &krv_fd_conv_dw_k3s1_avx2,
                 &krv_fd_conv_dw_k2s1_avx2,  &krv_fd_conv_pw16_avx2,
                 &krv_fd_conv_pw8_avx2,      &krv_fd_fc_avx2};
        }
    });
    return k;
}

}  // namespace ns_vpp
