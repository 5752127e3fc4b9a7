// The background extraction's kernel table on the work of one 1280x720 frame.
//
// Every slot, its best form at this processor's level (as miravon) beside its portable
// kernel ("plain"); slots with an AVX2 form again with their SSE2 form (case "..._sse2").
// Each kernel runs over the whole frame as the extraction calls it: block kernels on each of
// the 80 x 45 blocks of 16 x 16 pixels, quarter-resolution kernels on each 4 x 4 block of
// the 320 x 180 quarter planes, plane kernels on those planes; the radius profile once per
// hue (360 calls). The ratios print; no goal.
//
// Beside established libraries, one thread each, goal at most 1.25 times their time:
// - the box sums of radius 7 over 1280x720 planes of bytes and of 16-bit products
//   (slots 19, 20) beside OpenCV's cv::boxFilter (15 x 15, normalize false, 32-bit sums,
//   replicated border); ours read a plane the extraction has padded already;
// - the blend of a 1280x720 I420 picture with a replacement by a full-resolution mask,
//   block by block (slot 3), beside libyuv's I420Blend;
// - the 4:1 mean reduction of a whole 1280x720 plane (slot 10) beside libyuv's ScalePlane
//   with its box filter, goal at most their time.
//
// The block statistics of a 1280x720 frame on four slices of the pool ("miravon") beside
// the same object kept on the calling thread ("one_slice"): the ratio is the speed-up's
// inverse; no goal (the machine may have fewer cores than slices).
//
// The general backdrop model's per-frame stages (thresholds, clusters, pairing,
// classification, pruning, deviation, running means) on the drawn 1280x720 scene of a person
// before a wall ("miravon") beside that frame's block statistics on one slice
// ("block_stats"), which every frame runs too: the ratio is what the model adds; no goal.
//
// A solid backdrop's key region and off-key clusters on a drawn 1280x720 green screen of
// about 300 colour regions (tiles of the screen in slightly different greens, a person with
// rings of blended colours around), each beside that frame's block statistics on one slice
// ("block_stats"): the ratio is what the stage adds per frame; no goal.
//
// A solid backdrop's key model per frame (UpdateKeyModel: the frame key, the sample steps and
// the hue limits; UpdateChromaBands: the chroma bands and the 361 x 181 boundary table) on
// the drawn 1280x720 green screen scene of a person, classified against the key, beside the
// output stage on one slice ("compose_frame") and that frame's block statistics
// ("block_stats"), which every frame runs too; no goal.
//
// The output stage (ComposeFrame: keying, refinement, temporal smoothing, mask and
// composition) of the same scene, labelled by the general model, as an I420 camera frame on
// four slices ("miravon") beside one slice ("one_slice"): the ratio is the speed-up's
// inverse; no goal. The composition of a wholly mixed 1280x720 frame (every block's mask
// smoothed, then blended) beside libyuv's I420Blend of the same pictures by the same mask,
// goal at most 1.2 times its time.
//
// Whole frames through Process, per frame, on the tests' seeded clips (a person walking
// before a green screen for the solid flow, before a beige wall for the general one) at
// 1280x720 and 640x360: four slices ("miravon"), one slice ("one_slice"; 640x360 always runs
// one) beside libavfilter's chromakey (the learned colour, 0.1, 0.05) and overlay graph on
// the same I420 frames and replacement picture in the same process ("libavfilter"). Goal:
// the solid flow on four slices at most 2.0 times the graph's time (ours also analyses
// blocks and regions, refines the mask and smooths it over time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <libyuv.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_bgx_kernels.h"
#include "codec/vpp/krv_vpp_side.h"
#include "support/bench_goal.h"
#include "tests/codec/vpp/bgx_clip.h"
#include "tests/codec/vpp/bgx_scenes.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}

namespace {

using ns_vpp::krvBgxKernelTable;

constexpr int kW = 1280, kH = 720;           // full resolution
constexpr int kQW = kW / 4, kQH = kH / 4;    // quarter resolution
constexpr int kBX = kW / 16, kBY = kH / 16;  // blocks
constexpr int kMargin = 32, kQMargin = 8;

// A plane with margins on every side, filled with smooth content and some noise.
template <class T>
struct plane {
    int32_t width, height, margin, stride;
    std::vector<T> data;
    plane(int32_t w, int32_t h, int32_t m, uint32_t seed, int top = 255)
        : width(w), height(h), margin(m), stride(w + 2 * m), data(size_t(stride) * (h + 2 * m)) {
        std::mt19937 rng(seed);
        for (int32_t y = 0; y < h + 2 * m; ++y)
            for (int32_t x = 0; x < stride; ++x)
                data[size_t(y) * stride + x] = T((((x * 3 + y * 5) >> 2) + int(rng() % 24)) % (top + 1));
    }
    T* at(int32_t x, int32_t y) { return data.data() + size_t(y + margin) * stride + x + margin; }
};

// An I420 picture in three planes; the luma stride is even, chroma at half of it.
struct i420 {
    plane<uint8_t> y, u, v;
    explicit i420(uint32_t seed)
        : y(kW, kH, 0, seed), u(kW / 2, kH / 2, 0, seed + 1), v(kW / 2, kH / 2, 0, seed + 2) {}
};

// The buffers of one frame of the extraction.
struct frame {
    plane<uint8_t> r{kW, kH, kMargin, 1}, g{kW, kH, kMargin, 2}, b{kW, kH, kMargin, 3};
    plane<uint8_t> r2{kW, kH, kMargin, 4}, g2{kW, kH, kMargin, 5}, b2{kW, kH, kMargin, 6};
    plane<uint8_t> qr{kQW, kQH, kQMargin, 7}, qg{kQW, kQH, kQMargin, 8}, qb{kQW, kQH, kQMargin, 9};
    plane<uint8_t> qa{kQW, kQH, kQMargin, 10}, qa2{kQW, kQH, kQMargin, 11}, qout{kQW, kQH, kQMargin, 12};
    plane<uint8_t> mask{kW, kH, kMargin, 13}, work{kW, kH, kMargin, 14}, sat{kW / 2, kH / 2, 0, 15};
    plane<uint16_t> products{kW, kH, 7, 16, 65535};
    i420 fg{20}, bg{30}, out{40};
    std::vector<uint32_t> model =
        std::vector<uint32_t>(size_t(ns_vpp::kKrvBgModelRows) * ns_vpp::kKrvBgModelElevations);
    std::vector<uint8_t> root = std::vector<uint8_t>(65536);
    std::vector<int32_t> sums = std::vector<int32_t>(size_t(kBX * kBY) * 208);
    std::vector<float> coef = std::vector<float>(size_t(kBX * kBY) * 64);
    std::vector<int32_t> plane_sums = std::vector<int32_t>(size_t(kQW) * kQH * 13);
    std::vector<float> plane_coef = std::vector<float>(size_t(kQW) * kQH * 4);
    std::vector<int32_t> box_out = std::vector<int32_t>(size_t(kW) * kH);
    std::vector<uint16_t> box_scratch = std::vector<uint16_t>(kW + 16);
    std::vector<int32_t> box_scratch32 = std::vector<int32_t>(kW + 16);
    std::vector<uint16_t> quarter_products =
        std::vector<uint16_t>(size_t(qr.stride) * kQH);  // at qr's stride
    int32_t key_record[4] = {-60, 100, -40, 124};
    uint8_t key[3] = {40, 200, 60};

    frame() {
        std::mt19937 rng(99);
        for (auto& e : model) {
            const uint32_t lo = rng() % 120;
            e = (lo + 10 + rng() % 100) << 16 | lo;
        }
        for (int i = 0; i < 65536; ++i) {
            int k = 0;
            while ((k + 1) * (k + 1) <= i)
                ++k;
            root[size_t(i)] = uint8_t(std::min(i - k * k > (k + 1) * (k + 1) - i ? k + 1 : k, 255));
        }
        for (auto& s : sums)
            s = int32_t(rng() % 4000);
        for (auto& s : plane_sums)
            s = int32_t(rng() % 40000);
        for (auto& c : coef)
            c = float(int(rng() % 200) - 100) / 64.0f;
    }
};

frame& Frame() {
    static frame f;
    return f;
}

// Calls `fn(x, y)` for each 16 x 16 block, by its top-left pixel.
template <class Fn>
void EachBlock(Fn fn) {
    for (int by = 0; by < kBY; ++by)
        for (int bx = 0; bx < kBX; ++bx)
            fn(16 * bx, 16 * by, by * kBX + bx);
}

// The picture blended with the replacement by the mask, block by block (slot 3).
void BlendFrame(const krvBgxKernelTable& k, frame& f) {
    EachBlock([&](int x, int y, int) {
        k.blend_block_i420(f.out.y.at(x, y), f.out.u.at(x / 2, y / 2), f.out.v.at(x / 2, y / 2),
                           f.out.y.stride, f.fg.y.at(x, y), f.fg.u.at(x / 2, y / 2), f.fg.v.at(x / 2, y / 2),
                           f.fg.y.stride, f.bg.y.at(x, y), f.bg.u.at(x / 2, y / 2), f.bg.v.at(x / 2, y / 2),
                           f.bg.y.stride, f.mask.at(x, y), f.mask.stride);
    });
}

using workload = std::function<void(const krvBgxKernelTable&, frame&)>;

struct slot_work {
    const char* name;
    bool avx2;  // the slot has an AVX2 form
    workload run;
};

std::vector<slot_work> Workloads() {
    const float* cos2 = ns_vpp::krv_bg_cos2_table();
    const float* sin2 = ns_vpp::krv_bg_sin2_table();
    return {
        {"s00_block_variation", true,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 int32_t l, c;
                 k.block_variation(&l, &c, f.r.at(x, y), f.g.at(x, y), f.b.at(x, y), f.r.stride);
                 benchmark::DoNotOptimize(l + c);
             });
         }},
        {"s01_ellipse_radii", false,
         [cos2, sin2](const krvBgxKernelTable& k, frame&) {
             uint16_t out[181];
             for (int h = 0; h < 360; ++h) {
                 k.ellipse_radii(out, 4 + h % 60, 300 + h, 8 + h % 50, 260 + h, cos2, sin2);
                 benchmark::DoNotOptimize(out[45]);
             }
         }},
        {"s02_copy_block_i420", false,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 k.copy_block_i420(f.out.y.at(x, y), f.fg.y.at(x, y), f.out.y.stride, f.fg.y.stride,
                                   f.out.u.at(x / 2, y / 2), f.fg.u.at(x / 2, y / 2),
                                   f.out.v.at(x / 2, y / 2), f.fg.v.at(x / 2, y / 2));
             });
         }},
        {"s03_blend_block_i420", true, BlendFrame},
        {"s04_mask_neighbour_mean16", true,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 k.mask_neighbour_mean16(f.work.at(x, y), f.work.stride, f.mask.at(x, y), f.mask.stride);
             });
         }},
        {"s05_quarter_neighbour_mean", false,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 k.quarter_neighbour_mean(f.qa.at(x / 4, y / 4), f.qa.stride, f.qa.at(x / 4, y / 4),
                                          f.qa.stride);
             });
         }},
        {"s06_quarter_box5_mean", true,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 k.quarter_box5_mean(f.qa.at(x / 4, y / 4), f.qa.stride, f.qa.at(x / 4, y / 4), f.qa.stride);
             });
         }},
        {"s07_key_range", true,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 benchmark::DoNotOptimize(
                     k.key_range(f.qr.at(x / 4, y / 4), f.qg.at(x / 4, y / 4), f.qb.at(x / 4, y / 4),
                                 f.qr.stride, f.key, f.model.data(), f.qout.at(x / 4, y / 4), f.qout.stride));
             });
         }},
        {"s08_key_distance", true,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 benchmark::DoNotOptimize(k.key_distance(f.qr.at(x / 4, y / 4), f.qg.at(x / 4, y / 4),
                                                         f.qb.at(x / 4, y / 4), f.qr.stride,
                                                         f.qout.at(x / 4, y / 4), f.qout.stride, 40, 200, 60,
                                                         f.root.data(), -20, 12, 6, 16, -44, 36));
             });
         }},
        {"s09_upsample4", true,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 k.upsample4(f.work.at(x, y), f.work.stride, f.qa.at(x / 4, y / 4), f.qa.stride);
             });
         }},
        {"s10_downsample4", true,
         [](const krvBgxKernelTable& k, frame& f) {
             k.downsample4(f.r.at(0, 0), f.r.stride, f.qr.at(0, 0), f.qr.stride, kQW, kQH);
         }},
        {"s11_products", true,
         [](const krvBgxKernelTable& k, frame& f) {
             k.products(f.quarter_products.data(), f.qr.at(0, 0), f.qa.at(0, 0), f.qr.stride, kQH, kQW);
         }},
        {"s12_block_products", true,
         [](const krvBgxKernelTable& k, frame& f) {
             uint16_t out[9 * 64];
             EachBlock([&](int x, int y, int) {
                 const int qx = x / 4 - 2, qy = y / 4 - 2;
                 k.block_products(out, f.qr.at(qx, qy), f.qg.at(qx, qy), f.qb.at(qx, qy), f.qa.at(qx, qy),
                                  f.qr.stride);
                 benchmark::DoNotOptimize(out[5]);
             });
         }},
        {"s13_solve_local", true,
         [](const krvBgxKernelTable& k, frame& f) {
             const float scale[4] = {0.04f, 0.04f, 0.04f, 0.04f};
             EachBlock([&](int, int, int i) {
                 k.solve_local(f.coef.data() + 64 * i, f.sums.data() + 208 * i, scale);
             });
         }},
        {"s14_apply_local", true,
         [](const krvBgxKernelTable& k, frame& f) {
             uint8_t classes[4];
             EachBlock([&](int x, int y, int i) {
                 k.apply_local(f.qout.at(x / 4, y / 4), classes, f.coef.data() + 64 * i,
                               f.qr.at(x / 4, y / 4), f.qg.at(x / 4, y / 4), f.qb.at(x / 4, y / 4),
                               f.qr.stride);
             });
         }},
        {"s15_box5_sums_u8", true,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int i) {
                 k.box5_sums_u8(f.sums.data() + 208 * i, 4, f.qr.at(x / 4, y / 4), f.qr.stride);
             });
         }},
        {"s16_box5_sums_u16", true,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int i) {
                 k.box5_sums_u16(f.sums.data() + 208 * i, 4, f.products.at(x / 4 + 2, y / 4 + 2),
                                 f.products.stride);
             });
         }},
        {"s17_solve_frame", true,
         [](const krvBgxKernelTable& k, frame& f) {
             const float scale = 1.0f / 225;
             const size_t n = size_t(kQW) * kQH;
             float* c = f.plane_coef.data();
             k.solve_frame(c, c + n, c + 2 * n, c + 3 * n, &scale, f.plane_sums.data(), int32_t(n), kQW, kQH,
                           kQW);
         }},
        {"s18_apply_block", false,
         [](const krvBgxKernelTable& k, frame& f) {
             uint8_t classes[4];
             EachBlock([&](int x, int y, int i) {
                 k.apply_block(f.qout.at(x / 4, y / 4), classes, f.coef.data() + 4 * (i % 16),
                               f.qr.at(x / 4, y / 4), f.qg.at(x / 4, y / 4), f.qb.at(x / 4, y / 4),
                               f.qr.stride);
             });
         }},
        {"s19_box_sums_u8", true,
         [](const krvBgxKernelTable& k, frame& f) {
             k.box_sums_u8(f.box_out.data(), kW, f.r.at(0, 0), f.r.stride, kH, kW, 7, f.box_scratch.data());
         }},
        {"s20_box_sums_u16", true,
         [](const krvBgxKernelTable& k, frame& f) {
             k.box_sums_u16(f.box_out.data(), kW, f.products.at(0, 0), f.products.stride, kH, kW, 7,
                            f.box_scratch32.data());
         }},
        {"s21_copy_block_planes", false,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 k.copy_block_planes(f.out.y.at(x, y), f.bg.y.at(x, y), f.out.y.stride, f.bg.y.stride,
                                     f.out.u.at(x / 2, y / 2), f.bg.u.at(x / 2, y / 2),
                                     f.out.v.at(x / 2, y / 2), f.bg.v.at(x / 2, y / 2), 16);
             });
         }},
        {"s22_block_sad3", false,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 benchmark::DoNotOptimize(k.block_sad3(f.r.at(x, y), f.g.at(x, y), f.b.at(x, y),
                                                       f.r2.at(x, y), f.g2.at(x, y), f.b2.at(x, y),
                                                       f.r.stride));
             });
         }},
        {"s23_temporal_blend", false,
         [](const krvBgxKernelTable& k, frame& f) {
             int16_t values[16], weights[16];
             for (int i = 0; i < 16; ++i)
                 weights[i] = int16_t(i % 11), values[i] = int16_t(weights[i] * 200);
             EachBlock([&](int x, int y, int) {
                 benchmark::DoNotOptimize(
                     k.temporal_blend(values, weights, f.qout.at(x / 4, y / 4), f.qout.stride, 4));
             });
         }},
        {"s24_temporal_gradients", true,
         [](const krvBgxKernelTable& k, frame& f) {
             uint8_t m[64], n[64], p[64], flat[16];
             EachBlock([&](int x, int y, int) {
                 k.temporal_gradients(m, n, p, flat, f.qa2.at(x / 4 - 2, y / 4 - 2),
                                      f.qr.at(x / 4 - 2, y / 4 - 2), f.qr.stride, 12);
                 benchmark::DoNotOptimize(flat[3]);
             });
         }},
        {"s25_temporal_accumulate", true,
         [](const krvBgxKernelTable& k, frame& f) {
             int16_t flags[48];
             uint16_t costs[48];
             for (int i = 0; i < 48; ++i)
                 flags[i] = int16_t(i % 7 != 0), costs[i] = uint16_t(i * 37 % 300);
             EachBlock([&](int x, int y, int) {
                 int16_t w[16] = {}, v[16] = {};
                 for (int e = 0; e < 4; ++e)
                     k.temporal_accumulate(w, v, f.qa.at(x / 4, y / 4), f.qa.stride, flags, costs, 4 - e,
                                           600);
                 benchmark::DoNotOptimize(v[7]);
             });
         }},
        {"s26_temporal_agree", true,
         [](const krvBgxKernelTable& k, frame&) {
             int16_t a[16], b[16], out[16];
             uint8_t flat[16];
             for (int i = 0; i < 16; ++i)
                 a[i] = int16_t(i), b[i] = int16_t(25 - i), flat[i] = uint8_t(i & 1);
             for (int i = 0; i < kBX * kBY; ++i) {
                 k.temporal_agree(out, a, b, flat, 21);
                 benchmark::DoNotOptimize(out[3]);
             }
         }},
        {"s27_temporal_spread", true,
         [](const krvBgxKernelTable& k, frame& f) {
             int16_t out[16];
             EachBlock([&](int x, int y, int) {
                 k.temporal_spread(out, 4, f.qr.at(x / 4, y / 4), f.qr.stride);
                 benchmark::DoNotOptimize(out[5]);
             });
         }},
        {"s28_upsample2", false,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 k.upsample2(f.work.at(x / 2, y / 2), f.work.stride, f.qa.at(x / 4, y / 4), f.qa.stride, 4,
                             4);
             });
         }},
        {"s29_spill_alpha", true,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 k.spill_alpha(f.qout.at(x / 4, y / 4), f.qout.stride, f.qr.at(x / 4, y / 4),
                               f.qg.at(x / 4, y / 4), f.qb.at(x / 4, y / 4), f.qr.stride,
                               f.qa.at(x / 4, y / 4), f.qa.stride, f.key_record);
             });
         }},
        {"s30_despill_i420", true,
         [](const krvBgxKernelTable& k, frame& f) {
             const int32_t strengths[3] = {20, -30, 40};
             EachBlock([&](int x, int y, int) {
                 k.despill_i420(f.out.y.at(x, y), f.out.u.at(x / 2, y / 2), f.out.v.at(x / 2, y / 2),
                                f.out.y.stride, f.fg.y.at(x, y), f.fg.u.at(x / 2, y / 2),
                                f.fg.v.at(x / 2, y / 2), f.fg.y.stride, f.mask.at(x, y), f.mask.stride,
                                strengths, f.sat.at(x / 2, y / 2));
             });
         }},
        {"s31_rgb_to_i420_block", true,
         [](const krvBgxKernelTable& k, frame& f) {
             EachBlock([&](int x, int y, int) {
                 k.rgb_to_i420_block(f.r.at(x, y), f.g.at(x, y), f.b.at(x, y), f.r.stride, f.out.y.at(x, y),
                                     f.out.u.at(x / 2, y / 2), f.out.v.at(x / 2, y / 2), 16, 16,
                                     f.out.y.stride, f.out.u.stride);
             });
         }},
    };
}

void RunSlot(benchmark::State& state, const workload& run, uint32_t flags) {
    const krvBgxKernelTable k = ns_vpp::krv_bgx_kernels_for(flags);
    frame& f = Frame();
    for (auto _ : state)
        run(k, f);
}

void RegisterSlots() {
    using namespace ns_util::krv_cpu;
    for (const slot_work& w : Workloads()) {
        const std::string name = std::string("bgx_") + w.name;
        const workload run = w.run;
        benchmark::RegisterBenchmark((name + "/miravon").c_str(),
                                     [run](benchmark::State& s) { RunSlot(s, run, ns_util::g_krvCpuFlags); });
        benchmark::RegisterBenchmark((name + "/plain").c_str(),
                                     [run](benchmark::State& s) { RunSlot(s, run, 0); });
        if (w.avx2 && (ns_util::g_krvCpuFlags & avx2)) {
            benchmark::RegisterBenchmark((name + "_sse2/miravon").c_str(),
                                         [run](benchmark::State& s) { RunSlot(s, run, sse2); });
            benchmark::RegisterBenchmark((name + "_sse2/plain").c_str(),
                                         [run](benchmark::State& s) { RunSlot(s, run, 0); });
        }
    }
}

const bool kSlots = (RegisterSlots(), true);

// ---- beside OpenCV: box sums of radius 7

void BoxMiravon(benchmark::State& state, bool wide) {
    const krvBgxKernelTable k = ns_vpp::krv_bgx_kernels_for(ns_util::g_krvCpuFlags);
    frame& f = Frame();
    for (auto _ : state) {
        if (wide)
            k.box_sums_u16(f.box_out.data(), kW, f.products.at(0, 0), f.products.stride, kH, kW, 7,
                           f.box_scratch32.data());
        else
            k.box_sums_u8(f.box_out.data(), kW, f.r.at(0, 0), f.r.stride, kH, kW, 7, f.box_scratch.data());
        benchmark::DoNotOptimize(f.box_out.data());
    }
}

void BoxOpencv(benchmark::State& state, bool wide) {
    cv::setNumThreads(1);
    frame& f = Frame();
    // The unpadded planes; OpenCV extends the border itself.
    const cv::Mat bytes(kH, kW, CV_8U, f.r.at(0, 0), size_t(f.r.stride));
    const cv::Mat words(kH, kW, CV_16U, f.products.at(0, 0), size_t(f.products.stride) * sizeof(uint16_t));
    cv::Mat out(kH, kW, CV_32S);
    for (auto _ : state) {
        cv::boxFilter(wide ? words : bytes, out, CV_32S, cv::Size(15, 15), cv::Point(-1, -1), false,
                      cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(out.data);
    }
}

BENCHMARK_CAPTURE(BoxMiravon, u8, false)->Name("bgx_box_sums_u8_720p/miravon");
BENCHMARK_CAPTURE(BoxOpencv, u8, false)->Name("bgx_box_sums_u8_720p/opencv");
BENCHMARK_CAPTURE(BoxMiravon, u16, true)->Name("bgx_box_sums_u16_720p/miravon");
BENCHMARK_CAPTURE(BoxOpencv, u16, true)->Name("bgx_box_sums_u16_720p/opencv");
const bool kBoxGoals =
    (bench_goal("bgx_box_sums_u8_720p", 1.0 / 1.25), bench_goal("bgx_box_sums_u16_720p", 1.0 / 1.25));

// ---- beside libyuv: the blend of a picture by a mask

void BlendMiravon(benchmark::State& state) {
    const krvBgxKernelTable k = ns_vpp::krv_bgx_kernels_for(ns_util::g_krvCpuFlags);
    frame& f = Frame();
    for (auto _ : state) {
        BlendFrame(k, f);
        benchmark::DoNotOptimize(f.out.y.data.data());
    }
}

void BlendLibyuv(benchmark::State& state) {
    frame& f = Frame();
    for (auto _ : state) {
        libyuv::I420Blend(f.fg.y.at(0, 0), f.fg.y.stride, f.fg.u.at(0, 0), f.fg.u.stride, f.fg.v.at(0, 0),
                          f.fg.v.stride, f.bg.y.at(0, 0), f.bg.y.stride, f.bg.u.at(0, 0), f.bg.u.stride,
                          f.bg.v.at(0, 0), f.bg.v.stride, f.mask.at(0, 0), f.mask.stride, f.out.y.at(0, 0),
                          f.out.y.stride, f.out.u.at(0, 0), f.out.u.stride, f.out.v.at(0, 0), f.out.v.stride,
                          kW, kH);
        benchmark::DoNotOptimize(f.out.y.data.data());
    }
}

BENCHMARK(BlendMiravon)->Name("bgx_blend_720p/miravon");
BENCHMARK(BlendLibyuv)->Name("bgx_blend_720p/libyuv");
const bool kBlendGoal = bench_goal("bgx_blend_720p", 1.0 / 1.25);

// ---- beside libyuv: the 4:1 mean reduction of a plane

void Downsample4Miravon(benchmark::State& state) {
    const krvBgxKernelTable k = ns_vpp::krv_bgx_kernels_for(ns_util::g_krvCpuFlags);
    frame& f = Frame();
    for (auto _ : state) {
        k.downsample4(f.r.at(0, 0), f.r.stride, f.qr.at(0, 0), f.qr.stride, kQW, kQH);
        benchmark::DoNotOptimize(f.qr.data.data());
    }
}

void Downsample4Libyuv(benchmark::State& state) {
    frame& f = Frame();
    for (auto _ : state) {
        libyuv::ScalePlane(f.r.at(0, 0), f.r.stride, kW, kH, f.qr.at(0, 0), f.qr.stride, kQW, kQH,
                           libyuv::kFilterBox);
        benchmark::DoNotOptimize(f.qr.data.data());
    }
}

BENCHMARK(Downsample4Miravon)->Name("bgx_downsample4_720p/miravon");
BENCHMARK(Downsample4Libyuv)->Name("bgx_downsample4_720p/libyuv");
const bool kDownsampleGoal = bench_goal("bgx_downsample4_720p", 1.0);

// ---- the block statistics on slices

void BlockStats(benchmark::State& state, bool sliced) {
    std::unique_ptr<ns_vpp::krvCBackgroundExtraction> x(
        ns_vpp::krvCBackgroundExtraction::Create(ns_util::g_krvCpuFlags));
    x->ChooseSlices(sliced ? kW : 320, sliced ? kH : 180);  // a small frame keeps it on this thread
    if (x->EnsureSize(kW, kH) != 0) {
        state.SkipWithError("the extraction could not be sized");
        return;
    }
    frame& f = Frame();
    auto& in = x->ConvertedInput();
    plane<uint8_t>* planes[3] = {&f.r, &f.g, &f.b};
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < kH; ++y)
            std::memcpy(in.plane[k] + size_t(y) * in.stride[k], planes[k]->at(0, y), kW);
    for (auto _ : state) {
        if (x->ComputeBlockStats() != 0) {
            state.SkipWithError("the block statistics failed");
            return;
        }
        benchmark::DoNotOptimize(x->Blocks());
    }
    state.SetLabel("slices: " + std::to_string(x->SliceCount()));
}

BENCHMARK_CAPTURE(BlockStats, sliced, true)->Name("bgx_block_stats_720p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(BlockStats, single, false)->Name("bgx_block_stats_720p/one_slice")->UseRealTime();

// ---- the general backdrop model on a drawn scene

// A drawn scene into the extraction's converted input.
void DrawScene(ns_vpp::krvCBackgroundExtraction* x, const ns_vpp::bgx_test::bgx_scene& scene) {
    auto& in = x->ConvertedInput();
    for (int y = 0; y < kH; ++y)
        for (int c = 0; c < kW; ++c) {
            const ns_vpp::bgx_test::scene_pixel p = scene.Colour(c, y);
            in.plane[0][size_t(y) * in.stride[0] + c] = p.r;
            in.plane[1][size_t(y) * in.stride[1] + c] = p.g;
            in.plane[2][size_t(y) * in.stride[2] + c] = p.b;
        }
}

// The scene in the extraction's converted input, its block statistics and regions done.
std::unique_ptr<ns_vpp::krvCBackgroundExtraction> PersonScene() {
    std::unique_ptr<ns_vpp::krvCBackgroundExtraction> x(
        ns_vpp::krvCBackgroundExtraction::Create(ns_util::g_krvCpuFlags));
    x->ChooseSlices(320, 180);  // one slice, as "block_stats" measures
    if (x->EnsureSize(kW, kH) != 0) return nullptr;
    DrawScene(x.get(), ns_vpp::bgx_test::bgx_scene(ns_vpp::bgx_test::bgx_scene::person, kW, kH));
    int32_t flat = 0;
    if (x->ComputeBlockStats() != 0 || x->SegmentRegions(&flat) != 0 || flat == 0) return nullptr;
    x->BuildRegionGraph();
    x->SetBackdropRegion(x->LargestFlatRegion());
    if (x->ResetGeneralSmoothing() != 0) return nullptr;
    return x;
}

void GeneralModel(benchmark::State& state) {
    auto x = PersonScene();
    if (x == nullptr) {
        state.SkipWithError("the scene could not be prepared");
        return;
    }
    // The classification writes into the regions: each pass starts from the segmentation's
    // labels and estimates again (a few hundred records, as a new frame's segmentation gives).
    struct start {
        int32_t label;
        uint8_t est[3];
    };
    std::vector<start> starts;
    for (const auto& r : x->Regions())
        starts.push_back({r->label, {r->estR, r->estG, r->estB}});
    for (auto _ : state) {
        for (size_t i = 0; i < starts.size(); ++i) {
            ns_vpp::krvBgRegion& r = *x->Regions()[i];
            r.label = starts[i].label;
            r.estR = starts[i].est[0], r.estG = starts[i].est[1], r.estB = starts[i].est[2];
            r.blendDistance = 0x7FFF;
            r.blendPosition = 0;
            r.shadow = 0;
        }
        x->GeneralThresholds();
        if (x->CollectColourClusters() != 0) {
            state.SkipWithError("the clusters could not be made");
            return;
        }
        x->PairClusters();
        x->ClassifyGeneralRegions();
        x->PruneOutliers();
        x->BackdropDeviation();
        x->TemporalUpdate();
        benchmark::DoNotOptimize(x->GeneralModel().colour);
    }
    state.SetLabel("regions: " + std::to_string(x->Regions().size()) +
                   ", clusters: " + std::to_string(x->Clusters().size()));
}

// The block statistics of a prepared frame, one slice.
void PreparedBlockStats(benchmark::State& state, ns_vpp::krvCBackgroundExtraction* x) {
    if (x == nullptr) {
        state.SkipWithError("the frame could not be prepared");
        return;
    }
    for (auto _ : state) {
        x->ComputeBlockStats();
        benchmark::DoNotOptimize(x->Blocks());
    }
}

void SceneBlockStats(benchmark::State& state) {
    PreparedBlockStats(state, PersonScene().get());
}

BENCHMARK(GeneralModel)->Name("bgx_general_model_720p/miravon");
BENCHMARK(SceneBlockStats)->Name("bgx_general_model_720p/block_stats");

// ---- a solid backdrop: the key region and off-key clusters

constexpr uint8_t kScreen[3] = {50, 170, 70};
constexpr uint8_t kPersonSkin[3] = {220, 170, 140};

// Tiles of 3 x 3 blocks in greens 10 apart (so that each is a region of its own), a person's
// rectangle, and six rings of blocks around it mixed 1/7 to 6/7 of the way to the person.
std::unique_ptr<ns_vpp::krvCBackgroundExtraction> GreenScreen() {
    std::unique_ptr<ns_vpp::krvCBackgroundExtraction> x(
        ns_vpp::krvCBackgroundExtraction::Create(ns_util::g_krvCpuFlags));
    x->ChooseSlices(320, 180);
    if (x->EnsureSize(kW, kH) != 0) return nullptr;
    const auto ring = [](int32_t bx, int32_t by) {
        const int32_t dx = std::max({30 - bx, bx - 49, 0}), dy = std::max(12 - by, 0);
        return std::max(dx, dy);  // 0 inside the person
    };
    auto& in = x->ConvertedInput();
    for (int y = 0; y < kH; ++y)
        for (int c = 0; c < kW; ++c) {
            const int32_t bx = c / 16, by = y / 16, d = ring(bx, by);
            const int32_t tile = bx / 3 + by / 3;
            uint8_t p[3];
            for (int k = 0; k < 3; ++k) {
                const int32_t green = kScreen[k] + (k == 1 ? (tile % 3) * 10 - 10 : 0);
                const int32_t mix = d <= 6 ? 7 - d : 0;
                p[k] = uint8_t((green * (7 - mix) + kPersonSkin[k] * mix + 3) / 7);
            }
            for (int k = 0; k < 3; ++k)
                in.plane[k][size_t(y) * in.stride[k] + c] = p[k];
        }
    int32_t flat = 0;
    if (x->ComputeBlockStats() != 0) return nullptr;
    for (int32_t by = 0; by < x->BlockRows(); ++by)
        for (int32_t bx = 0; bx < x->BlockColumns(); ++bx)
            x->Block(bx, by)->mostlyBackdrop = ring(bx, by) > 6;
    if (x->SegmentRegions(&flat) != 0 || flat == 0) return nullptr;
    x->BuildRegionGraph();
    ns_vpp::krvBgGeneralModel& m = x->GeneralModel();
    std::copy(kScreen, kScreen + 3, m.stable);
    std::copy(kScreen, kScreen + 3, m.tracked);
    std::copy(kScreen, kScreen + 3, m.reference);
    // The key statistics the classification would leave: the screen's region background, the
    // person foreground, the rings undecided.
    ns_vpp::krvBgKeyStats& key = x->KeyStats();
    std::copy(kScreen, kScreen + 3, key.colour);
    key.hue = ns_vpp::krv_bg_hue(kScreen[0], kScreen[1], kScreen[2]);
    key.chroma = ns_vpp::krv_bg_chroma(x->Sqrt10(), kScreen[0], kScreen[1], kScreen[2]);
    key.windowAbove = key.windowBelow = 80;
    key.spreadAbove = key.spreadBelow = 8;
    for (const auto& r : x->Regions()) {
        if (r->label == ns_vpp::kBgLabelExcluded) continue;
        const uint32_t run = r->blockRuns.front();
        const int32_t d = ring(ns_vpp::krv_bg_run_column(run), ns_vpp::krv_bg_run_row(run));
        r->label = d == 0  ? ns_vpp::kBgLabelForeground
                   : d > 6 ? ns_vpp::kBgLabelBackground
                           : ns_vpp::kBgLabelUndecided;
    }
    return x;
}

void FindKeyRegion(benchmark::State& state) {
    auto x = GreenScreen();
    if (x == nullptr) {
        state.SkipWithError("the frame could not be prepared");
        return;
    }
    uint16_t found = ns_vpp::kBgNoRegion;
    for (auto _ : state) {
        found = x->FindKeyRegion();
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel("regions: " + std::to_string(x->Regions().size()) +
                   (found == ns_vpp::kBgNoRegion ? ", none found" : ""));
}

void FindOffKeyClusters(benchmark::State& state) {
    auto x = GreenScreen();
    if (x == nullptr) {
        state.SkipWithError("the frame could not be prepared");
        return;
    }
    std::vector<int32_t> labels;
    for (const auto& r : x->Regions())
        labels.push_back(r->label);
    size_t marked = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < labels.size(); ++i)
            x->Regions()[i]->label = labels[i];
        x->FindOffKeyClusters();
        benchmark::DoNotOptimize(x->OffKeyOutcomes().data());
    }
    for (const auto& r : x->Regions())
        marked += r->label == ns_vpp::kBgLabelOffKey;
    state.SetLabel("regions: " + std::to_string(x->Regions().size()) + ", clusters: " +
                   std::to_string(x->OffKeyOutcomes().size()) + ", marked: " + std::to_string(marked));
}

void GreenScreenBlockStats(benchmark::State& state) {
    PreparedBlockStats(state, GreenScreen().get());
}

// The drawn 1280x720 green screen scene (uneven light, a person, a mild shadow, a stand)
// through the block statistics, its regions and their graph and the classification against
// the key, the largest flat region as the seed.
std::unique_ptr<ns_vpp::krvCBackgroundExtraction> ClassifiedScreen() {
    using ns_vpp::bgx_test::bgx_scene;
    std::unique_ptr<ns_vpp::krvCBackgroundExtraction> x(
        ns_vpp::krvCBackgroundExtraction::Create(ns_util::g_krvCpuFlags));
    x->ChooseSlices(320, 180);
    if (x->EnsureSize(kW, kH) != 0 || x->ResetKeyTracking() != 0) return nullptr;
    DrawScene(x.get(), bgx_scene(bgx_scene::Screen(bgx_scene::kGreenScreen), kW, kH));
    int32_t flat = 0;
    if (x->ComputeBlockStats() != 0 || x->SegmentRegions(&flat) != 0 || flat == 0) return nullptr;
    x->BuildRegionGraph();
    x->SetBackdropRegion(x->LargestFlatRegion());
    x->ResetFrameStats();
    if (x->ClassifyRegionsAgainstKey() != 0) return nullptr;
    return x;
}

// A frame's key model after its classification: the frame key, the sample steps and the hue
// limits, then the chroma bands with the 361 × 181 boundary table.
void KeyModel(benchmark::State& state) {
    auto x = ClassifiedScreen();
    if (x == nullptr) {
        state.SkipWithError("the frame could not be prepared");
        return;
    }
    for (auto _ : state) {
        x->UpdateKeyModel();
        x->UpdateChromaBands();
        benchmark::DoNotOptimize(x->BoundaryTable()[360 * 181]);
    }
    state.SetLabel("regions: " + std::to_string(x->Regions().size()) +
                   ", samples: " + std::to_string(x->KeyModel().sampleCount));
}

void ScreenBlockStats(benchmark::State& state) {
    PreparedBlockStats(state, ClassifiedScreen().get());
}

BENCHMARK(FindKeyRegion)->Name("bgx_find_key_region_720p/miravon");
BENCHMARK(GreenScreenBlockStats)->Name("bgx_find_key_region_720p/block_stats");
BENCHMARK(FindOffKeyClusters)->Name("bgx_offkey_clusters_720p/miravon");
BENCHMARK(GreenScreenBlockStats)->Name("bgx_offkey_clusters_720p/block_stats");

// ---- the output stage

// An I420 picture of 1280x720 in one buffer, chroma at half the stride.
struct i420_picture {
    std::vector<uint8_t> data = std::vector<uint8_t>(size_t(kW) * kH * 3 / 2);
    ns_vpp::krvPicture record{};
    i420_picture() { ns_vpp::krv_bg_describe_i420(&record, data.data(), kW, kH, kW, kH); }
};

// The scene as a camera picture through the extraction's input stage, its model learned
// from it; each frame goes through the input stage, the block statistics and the
// segmentation again (outside the timing), its colour regions labelled by their distance
// from the wall's colour.
struct output_stage {
    std::unique_ptr<ns_vpp::krvCBackgroundExtraction> x;
    i420_picture camera, out;

    explicit output_stage(bool sliced) {
        x.reset(ns_vpp::krvCBackgroundExtraction::Create(ns_util::g_krvCpuFlags));
        x->ChooseSlices(sliced ? kW : 320, sliced ? kH : 180);
        const ns_vpp::bgx_test::bgx_scene scene(ns_vpp::bgx_test::bgx_scene::person, kW, kH);
        std::vector<uint8_t> argb(size_t(kW) * kH * 4);
        for (int y = 0; y < kH; ++y)
            for (int c = 0; c < kW; ++c) {
                const ns_vpp::bgx_test::scene_pixel p = scene.Colour(c, y);
                uint8_t* q = &argb[(size_t(y) * kW + c) * 4];
                q[0] = p.b, q[1] = p.g, q[2] = p.r, q[3] = 255;
            }
        const ns_vpp::krvPicture& cam = camera.record;
        libyuv::ARGBToJ420(argb.data(), kW * 4, cam.plane[0], cam.stride[0], cam.plane[1], cam.stride[1],
                           cam.plane[2], cam.stride[2], kW, kH);
        if (x->EnsureSize(kW, kH) != 0 || x->EnsureHelpers() != 0 || !Analyse()) {
            x.reset();
            return;
        }
        x->BuildRegionGraph();
        x->SetBackdropRegion(x->LargestFlatRegion());
        if (x->LearnGeneralModel() != 0) x.reset();
    }
    bool Analyse() {
        ns_vpp::krvPicture* converted = nullptr;
        ns_vpp::krvPicture* second = nullptr;
        int32_t flat = 0;
        return x->ConvertInput(&converted, &second, &camera.record, &out.record) == 0 &&
               x->ComputeBlockStats() == 0 && x->SegmentRegions(&flat) == 0 && flat > 0;
    }
    bool Next() {
        if (!Analyse()) return false;
        constexpr ns_vpp::bgx_test::scene_pixel w = ns_vpp::bgx_test::bgx_scene::kWall;
        for (const auto& r : x->Regions())
            if (r->label != ns_vpp::kBgLabelExcluded)
                r->label =
                    std::abs(r->meanR - w.r) + std::abs(r->meanG - w.g) + std::abs(r->meanB - w.b) <= 40
                        ? ns_vpp::kBgLabelBackground
                        : ns_vpp::kBgLabelForeground;
        return true;
    }
};

void ComposeFrame(benchmark::State& state, bool sliced) {
    output_stage s(sliced);
    if (s.x == nullptr) {
        state.SkipWithError("the scene could not be prepared");
        return;
    }
    size_t keyed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!s.Next()) {
            state.SkipWithError("the frame could not be analysed");
            return;
        }
        state.ResumeTiming();
        if (s.x->ComposeFrame() != 0) {
            state.SkipWithError("the output stage failed");
            return;
        }
        keyed = s.x->KeyedList().size();
        benchmark::DoNotOptimize(s.out.data.data());
    }
    state.SetLabel("slices: " + std::to_string(s.x->SliceCount()) +
                   ", keyed blocks: " + std::to_string(keyed));
}

BENCHMARK_CAPTURE(ComposeFrame, sliced, true)->Name("bgx_compose_frame_720p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(ComposeFrame, single, false)->Name("bgx_compose_frame_720p/one_slice")->UseRealTime();
BENCHMARK(KeyModel)->Name("bgx_key_model_720p/miravon");
BENCHMARK_CAPTURE(ComposeFrame, single, false)->Name("bgx_key_model_720p/compose_frame")->UseRealTime();
BENCHMARK(ScreenBlockStats)->Name("bgx_key_model_720p/block_stats");

// Every block mixed, the mask a ramp with noise (borders extended as the frame does).
void ComposeMixedMiravon(benchmark::State& state) {
    output_stage s(false);
    if (s.x == nullptr) {
        state.SkipWithError("the scene could not be prepared");
        return;
    }
    frame& f = Frame();
    const int32_t ms = s.x->MaskStride();
    for (int y = 0; y < kH; ++y)
        std::memcpy(s.x->Mask() + int64_t(y) * ms, f.mask.at(0, y), kW);
    ns_vpp::krvCBackgroundExtraction::ExtendBorders(s.x->Mask(), ms, kW, kH, 4);
    for (auto _ : state) {
        for (int32_t i = 0; i < s.x->BlockCount(); ++i)
            s.x->Blocks()[i].blockClass = ns_vpp::kBgClassMixed;
        s.x->ComposeSingle();
        benchmark::DoNotOptimize(s.out.data.data());
    }
}

void ComposeMixedLibyuv(benchmark::State& state) {
    output_stage s(false);
    if (s.x == nullptr) {
        state.SkipWithError("the scene could not be prepared");
        return;
    }
    frame& f = Frame();
    const ns_vpp::krvPicture &cam = s.camera.record, &rep = s.x->Replacement(), &out = s.out.record;
    for (auto _ : state) {
        libyuv::I420Blend(cam.plane[0], cam.stride[0], cam.plane[1], cam.stride[1], cam.plane[2],
                          cam.stride[2], rep.plane[0], rep.stride[0], rep.plane[1], rep.stride[1],
                          rep.plane[2], rep.stride[2], f.mask.at(0, 0), f.mask.stride, out.plane[0],
                          out.stride[0], out.plane[1], out.stride[1], out.plane[2], out.stride[2], kW, kH);
        benchmark::DoNotOptimize(s.out.data.data());
    }
}

BENCHMARK(ComposeMixedMiravon)->Name("bgx_compose_mixed_720p/miravon");
BENCHMARK(ComposeMixedLibyuv)->Name("bgx_compose_mixed_720p/libyuv");
const bool kComposeMixedGoal = bench_goal("bgx_compose_mixed_720p", 1.0 / 1.2);

// ---- whole frames

constexpr int32_t kClipFrames = 8;  // cycled

// The clip's frames and a replacement picture (ffmpeg-style colour bars drawn here), as
// 16-aligned I420 pictures.
struct frame_clip {
    int32_t w, h, aw, ah;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> background;
    std::vector<uint8_t> reference;  // frame 0 as planar RGB, for the learning
    frame_clip(ns_vpp::bgx_test::bgx_clip::backdrop b, int32_t width, int32_t height)
        : w(width), h(height), aw((width + 15) & ~15), ah((height + 15) & ~15) {
        const ns_vpp::bgx_test::bgx_clip clip(b, w, h, 7);
        std::vector<uint8_t> argb(size_t(w) * h * 4);
        for (int32_t f = 0; f < kClipFrames; ++f) {
            const std::vector<uint8_t> rgb = clip.Planar(f);
            if (f == 0) reference = rgb;
            const size_t n = size_t(w) * h;
            for (size_t i = 0; i < n; ++i) {
                argb[4 * i] = rgb[2 * n + i], argb[4 * i + 1] = rgb[n + i], argb[4 * i + 2] = rgb[i];
                argb[4 * i + 3] = 255;
            }
            frames.push_back(ToI420(argb));
        }
        static constexpr uint8_t kBars[7][3] = {{192, 192, 192}, {192, 192, 0}, {0, 192, 192}, {0, 192, 0},
                                                {192, 0, 192},   {192, 0, 0},   {0, 0, 192}};
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const uint8_t* c = kBars[x * 7 / w];
                uint8_t* q = &argb[(size_t(y) * w + x) * 4];
                q[0] = c[2], q[1] = c[1], q[2] = c[0];
            }
        background = ToI420(argb);
    }
    std::vector<uint8_t> ToI420(const std::vector<uint8_t>& argb) const {
        std::vector<uint8_t> yuv(size_t(aw) * ah * 3 / 2);
        const ns_vpp::krvPicture p = Describe(yuv.data());
        libyuv::ARGBToI420(argb.data(), w * 4, p.plane[0], p.stride[0], p.plane[1], p.stride[1], p.plane[2],
                           p.stride[2], w, h);
        return yuv;
    }
    ns_vpp::krvPicture Describe(uint8_t* buffer) const {
        ns_vpp::krvPicture p{};
        ns_vpp::krv_bg_describe_i420(&p, buffer, aw, ah, aw, ah);
        p.region_width = w;
        p.region_height = h;
        return p;
    }
};

frame_clip& Clip(bool solid, int32_t w) {
    using ns_vpp::bgx_test::bgx_clip;
    static frame_clip green_720(bgx_clip::green_screen, 1280, 720), beige_720(bgx_clip::beige_wall, 1280, 720);
    static frame_clip green_360(bgx_clip::green_screen, 640, 360), beige_360(bgx_clip::beige_wall, 640, 360);
    return w == 1280 ? (solid ? green_720 : beige_720) : (solid ? green_360 : beige_360);
}

// The key colour the learning found, for the peer to key by.
struct learned_key {
    uint8_t rgb[3] = {};
};

// An extraction made with `cores` processors, its backdrop learned from the clip's first
// frame (the strict key variant on the green screen, a point on the wall) and the
// replacement set.
std::unique_ptr<ns_vpp::krvCBackgroundExtraction> Learned(frame_clip& c, bool solid, int32_t cores,
                                                         learned_key* key) {
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(cores);
    std::unique_ptr<ns_vpp::krvCBackgroundExtraction> x(
        ns_vpp::krvCBackgroundExtraction::Create(ns_util::g_krvCpuFlags));
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
    ns_vpp::krvPicture reference{};
    for (int k = 0; k < 3; ++k) {
        reference.plane[k] = c.reference.data() + size_t(k) * c.w * c.h;
        reference.stride[k] = c.w;
        reference.plane_size[k] = c.w * c.h;
    }
    reference.width = reference.region_width = c.w;
    reference.height = reference.region_height = c.h;
    reference.format = ns_util::VIDEOFMT_RGB_PLANAR;
    ns_vpp::krvVppBackgroundQuery point{};
    point.input[0] = point.input[1] = 24;
    reference.side_info = &point;
    reference.side_info_size = ns_vpp::kKrvBackgroundQueryTag;
    using X = ns_vpp::krvCBackgroundExtraction;
    if (x == nullptr || x->SetParam(solid ? X::kParamLearnKeyStrict : X::kParamLearnAtPoint, &reference) != 0)
        return nullptr;
    std::memcpy(key->rgb, point.result, 3);
    ns_vpp::krvPicture background = c.Describe(c.background.data());
    if (x->SetParam(X::kParamBackground, &background) != 0) return nullptr;
    return x;
}

void FrameMiravon(benchmark::State& state, bool solid, int32_t w, int32_t cores) {
    frame_clip& c = Clip(solid, w);
    learned_key key;
    std::unique_ptr<ns_vpp::krvCBackgroundExtraction> x = Learned(c, solid, cores, &key);
    if (x == nullptr) {
        state.SkipWithError("the backdrop could not be learned");
        return;
    }
    std::vector<uint8_t> out_bytes(c.frames[0].size());
    ns_vpp::krvPicture out = c.Describe(out_bytes.data());
    size_t f = 0;
    for (auto _ : state) {
        ns_vpp::krvPicture in = c.Describe(c.frames[f++ % c.frames.size()].data());
        if (x->Process(&in, &out) != 0) {
            state.SkipWithError("a frame failed");
            return;
        }
        benchmark::DoNotOptimize(out_bytes.data());
    }
    state.SetLabel("slices: " + std::to_string(x->SliceCount()));
}

// chromakey on the camera, overlaid on the replacement: [cam] chromakey [fg]; [bg][fg] overlay.
struct av_graph {
    AVFilterGraph* graph = nullptr;
    AVFilterContext *cam = nullptr, *bg = nullptr, *sink = nullptr;
    std::vector<AVFrame*> frames;
    AVFrame* background = nullptr;
    AVFrame* result = av_frame_alloc();
    int64_t pts = 0;

    ~av_graph() {
        for (AVFrame* f : frames)
            av_frame_free(&f);
        av_frame_free(&background);
        av_frame_free(&result);
        avfilter_graph_free(&graph);
    }
    AVFrame* Frame(const frame_clip& c, const std::vector<uint8_t>& yuv) {
        AVFrame* f = av_frame_alloc();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = c.w;
        f->height = c.h;
        if (av_frame_get_buffer(f, 32) < 0) return f;
        const ns_vpp::krvPicture p = c.Describe(const_cast<uint8_t*>(yuv.data()));
        for (int k = 0; k < 3; ++k) {
            const int rows = k == 0 ? c.h : c.h / 2, bytes = k == 0 ? c.w : c.w / 2;
            for (int y = 0; y < rows; ++y)
                std::memcpy(f->data[k] + int64_t(y) * f->linesize[k], p.plane[k] + int64_t(y) * p.stride[k],
                            size_t(bytes));
        }
        return f;
    }
    bool Init(const frame_clip& c, const learned_key& key) {
        graph = avfilter_graph_alloc();
        char args[160];
        std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/30:pixel_aspect=1/1", c.w, c.h,
                      int(AV_PIX_FMT_YUV420P));
        const AVFilter* buffer = avfilter_get_by_name("buffer");
        if (graph == nullptr || avfilter_graph_create_filter(&cam, buffer, "cam", args, nullptr, graph) < 0 ||
            avfilter_graph_create_filter(&bg, buffer, "bg", args, nullptr, graph) < 0 ||
            avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) <
                0)
            return false;
        char description[160];
        std::snprintf(description, sizeof description,
                      "[cam]chromakey=0x%02x%02x%02x:0.1:0.05[fg];[bg][fg]overlay=format=yuv420[out]", key.rgb[0],
                      key.rgb[1], key.rgb[2]);
        AVFilterInOut* outputs = avfilter_inout_alloc();
        AVFilterInOut* second = avfilter_inout_alloc();
        AVFilterInOut* inputs = avfilter_inout_alloc();
        outputs->name = av_strdup("cam"), outputs->filter_ctx = cam, outputs->pad_idx = 0, outputs->next = second;
        second->name = av_strdup("bg"), second->filter_ctx = bg, second->pad_idx = 0, second->next = nullptr;
        inputs->name = av_strdup("out"), inputs->filter_ctx = sink, inputs->pad_idx = 0, inputs->next = nullptr;
        const int parsed = avfilter_graph_parse_ptr(graph, description, &inputs, &outputs, nullptr);
        avfilter_inout_free(&inputs);
        avfilter_inout_free(&outputs);
        if (parsed < 0 || avfilter_graph_config(graph, nullptr) < 0) return false;
        for (const std::vector<uint8_t>& f : c.frames)
            frames.push_back(Frame(c, f));
        background = Frame(c, c.background);
        return result != nullptr;
    }
    // One camera frame and the replacement in, the composed frame out.
    bool Run(size_t i) {
        AVFrame* f = frames[i % frames.size()];
        f->pts = background->pts = pts++;
        if (av_buffersrc_add_frame_flags(cam, f, AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
            av_buffersrc_add_frame_flags(bg, background, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
            return false;
        const int got = av_buffersink_get_frame(sink, result);
        if (got == AVERROR(EAGAIN)) return true;  // the overlay waits for the next pair
        if (got < 0) return false;
        av_frame_unref(result);
        return true;
    }
};

void FrameLibavfilter(benchmark::State& state, bool solid, int32_t w) {
    frame_clip& c = Clip(solid, w);
    learned_key key;
    if (Learned(c, solid, 1, &key) == nullptr) {
        state.SkipWithError("the backdrop could not be learned");
        return;
    }
    av_graph g;
    if (!g.Init(c, key)) {
        state.SkipWithError("the filter graph could not be made");
        return;
    }
    size_t i = 0;
    for (auto _ : state)
        if (!g.Run(i++)) {
            state.SkipWithError("the filter graph failed");
            return;
        }
}

BENCHMARK_CAPTURE(FrameMiravon, solid_720, true, 1280, 4)->Name("bgx_frame_solid_720p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(FrameMiravon, solid_720_one, true, 1280, 1)->Name("bgx_frame_solid_720p/one_slice")->UseRealTime();
BENCHMARK_CAPTURE(FrameLibavfilter, solid_720, true, 1280)->Name("bgx_frame_solid_720p/libavfilter")->UseRealTime();
BENCHMARK_CAPTURE(FrameMiravon, general_720, false, 1280, 4)->Name("bgx_frame_general_720p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(FrameMiravon, general_720_one, false, 1280, 1)
    ->Name("bgx_frame_general_720p/one_slice")
    ->UseRealTime();
BENCHMARK_CAPTURE(FrameLibavfilter, general_720, false, 1280)
    ->Name("bgx_frame_general_720p/libavfilter")
    ->UseRealTime();
BENCHMARK_CAPTURE(FrameMiravon, solid_360, true, 640, 4)->Name("bgx_frame_solid_360p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(FrameLibavfilter, solid_360, true, 640)->Name("bgx_frame_solid_360p/libavfilter")->UseRealTime();
BENCHMARK_CAPTURE(FrameMiravon, general_360, false, 640, 4)->Name("bgx_frame_general_360p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(FrameLibavfilter, general_360, false, 640)
    ->Name("bgx_frame_general_360p/libavfilter")
    ->UseRealTime();
const bool kFrameSolidGoal = bench_goal("bgx_frame_solid_720p", 0.5, "libavfilter");

}  // namespace
