// The arithmetic kernels of the face detector's three convolutional networks, in 32-bit
// floats. Feature maps keep channels in blocks of 8 (channel c in block c / 8, lane c % 8;
// a block holds height rows of width pixels of 8 floats), except a network's input, which is
// three planes of width × height floats one after the other. Weights lie in the layouts the
// detector fills them in (per group of 8 output channels: [ky][kx][ci][lane] for a first
// convolution, [ky][kx][lane] for a depthwise one, [ci][lane] for a pointwise one; [co][ci]
// for a head).
//
// Every member adds a pixel's products in the same order (bias first, then the taps in
// weight order) and none uses fused multiply-add, so the SSE2 and AVX2 members give the
// plain member's floats bit for bit; the head's dot products are summed in eight running
// lanes (input channel ci in lane ci % 8) reduced in one fixed order by every member.
#pragma once

#include <cstdint>

namespace ns_vpp {

// One call of a convolution entry: 16 output channels (two blocks of 8) of one output row,
// no padding, output width (in − kernel) / stride + 1.
struct krv_fd_conv_call {
    const float*
        in;  // first convolution: plane 0 of the input; depthwise: the first of the call's two blocks
    int32_t in_width;
    int32_t in_height;
    float* out;  // the first of the call's two output blocks, at its row 0
    int32_t out_width;
    int32_t out_height;
    int32_t row;           // the output row
    const float* weights;  // the first group's
    const float* bias;     // 16 values
    const float* slope;    // 16 values, or null: no activation
    int32_t kernel;        // what the general member reads; the others are built for theirs
    int32_t stride;
    int32_t planar;  // 1: a first convolution over the three input planes; 0: depthwise
};
using krv_fd_conv_fn = void (*)(const krv_fd_conv_call& call);

// One call of a pointwise entry: 16 (or 8) output channels of every pixel.
struct krv_fd_pointwise_call {
    const float* in;  // block 0 of the input
    int32_t pixels;   // width × height
    int32_t in_channels;
    float* out;            // the call's first output block
    const float* weights;  // the first group's
    const float* bias;
    const float* slope;    // null: no activation
    int32_t out_channels;  // 16 or 8: what the general member reads
};
using krv_fd_pointwise_fn = void (*)(const krv_fd_pointwise_call& call);

// A head: out[co] = Σ weights[co][ci] · in[ci] over in_channels (a multiple of 8), no bias.
using krv_fd_fc_fn = void (*)(const float* in, const float* weights, int32_t in_channels,
                              int32_t out_channels, float* out);

// The detector's eight entries, in its order.
struct krv_fd_kernels {
    krv_fd_conv_fn first_k2;   // 1: first convolution, kernel 2, stride 1
    krv_fd_conv_fn first_k3;   // 2: first convolution, kernel 3, stride 1
    krv_fd_conv_fn dw_k3s2;    // 3: depthwise, kernel 3, stride 2
    krv_fd_conv_fn dw_k3s1;    // 4: depthwise, kernel 3, stride 1
    krv_fd_conv_fn dw_k2s1;    // 5: depthwise, kernel 2, stride 1
    krv_fd_pointwise_fn pw16;  // 6: pointwise, 16 output channels a call
    krv_fd_pointwise_fn pw8;   // 7: pointwise with exactly 8 output channels
    krv_fd_fc_fn fc;           // 8: head
};

// Plain members: any kernel size and stride, either layout.
void krv_fd_conv_general(const krv_fd_conv_call& call);
void krv_fd_pointwise_general(const krv_fd_pointwise_call& call);
void krv_fd_fc_general(const float* in, const float* weights, int32_t in_channels, int32_t out_channels,
                       float* out);

// SSE2 and AVX2 members, each for its kernel size and stride; four output pixels a step,
// the rest one at a time.
void krv_fd_conv_first_k2_sse2(const krv_fd_conv_call& call);
void krv_fd_conv_first_k3_sse2(const krv_fd_conv_call& call);
void krv_fd_conv_dw_k3s2_sse2(const krv_fd_conv_call& call);
void krv_fd_conv_dw_k3s1_sse2(const krv_fd_conv_call& call);
void krv_fd_conv_dw_k2s1_sse2(const krv_fd_conv_call& call);
void krv_fd_conv_pw16_sse2(const krv_fd_pointwise_call& call);
void krv_fd_conv_pw8_sse2(const krv_fd_pointwise_call& call);
void krv_fd_fc_sse2(const float* in, const float* weights, int32_t in_channels, int32_t out_channels,
                    float* out);
void krv_fd_conv_first_k2_avx2(const krv_fd_conv_call& call);
void krv_fd_conv_first_k3_avx2(const krv_fd_conv_call& call);
void krv_fd_conv_dw_k3s2_avx2(const krv_fd_conv_call& call);
void krv_fd_conv_dw_k3s1_avx2(const krv_fd_conv_call& call);
void krv_fd_conv_dw_k2s1_avx2(const krv_fd_conv_call& call);
void krv_fd_conv_pw16_avx2(const krv_fd_pointwise_call& call);
void krv_fd_conv_pw8_avx2(const krv_fd_pointwise_call& call);
void krv_fd_fc_avx2(const float* in, const float* weights, int32_t in_channels, int32_t out_channels,
                    float* out);

// The plain set, replaced by the SSE2 set with bit 0 of the CPU-flag word and by the AVX2
// set with bit 0x100 (AVX2 wins).
krv_fd_kernels krv_fd_select_kernels(uint32_t cpu_flags);

}  // namespace ns_vpp
