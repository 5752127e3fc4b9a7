// The post-filters' kernels over whole pictures, driven the way the decoder's filters drive
// them: deringing of a 1280x720 luma plane (direction search, first pass of every interior
// block into a copy, then every second pass; goal: SSE2 within 0.25 of the portable time) and
// post-deblocking of a 1920x1080 picture at level 30 (the 5-tap filter on all planes, then
// both smoothings of luma; goal 0.3). The pictures are blocky with mild noise, as decoded
// pictures at a coarse quantiser are. No library exposes these filters' kernels alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/krv_post_filters.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;

std::vector<uint8_t> blocky_plane(int width, int height, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> p(static_cast<size_t>(width) * height);
    std::vector<int> block_level(static_cast<size_t>((width / 8 + 1) * (height / 8 + 1)));
    for (int& l : block_level)
        l = 60 + static_cast<int>(rng() % 120);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int edge = (x * 3 + y * 5) % 97 < 3 ? 60 : 0;  // thin diagonal features
            const int v = block_level[(y / 8) * (width / 8 + 1) + x / 8] + edge + static_cast<int>(rng() % 5) - 2;
            p[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    return p;
}

void dering_720p_luma(benchmark::State& state, uint32_t flags) {
    constexpr int kW = 1280, kH = 720, kBW = kW / 8, kBH = kH / 8;
    const std::vector<uint8_t> in = blocky_plane(kW, kH, 7);
    std::vector<uint8_t> tmp(in.size()), out(in.size());
    std::vector<int> direction(kBW * kBH), strength(kBW * kBH);
    const krv_dering_kernels k = krv_choose_dering_kernels(flags);
    for (auto _ : state) {
        tmp = in;
        out = in;
        for (int by = 1; by < kBH - 1; ++by)
            for (int bx = 1; bx < kBW - 1; ++bx) {
                const size_t at = static_cast<size_t>(by) * 8 * kW + bx * 8;
                uint32_t variance = 0;
                int d = k.FindDir(in.data() + at, kW, &variance);
                const int s = d < 0 || variance == 0 ? 0 : krv_dering_strength(variance);
                if (s == 0) d = -1;
                direction[by * kBW + bx] = d;
                strength[by * kBW + bx] = s;
                k.Filter(tmp.data() + at, kW, in.data() + at, kW, s, d);
            }
        for (int by = 1; by < kBH - 1; ++by)
            for (int bx = 1; bx < kBW - 1; ++bx) {
                const size_t at = static_cast<size_t>(by) * 8 * kW + bx * 8;
                k.Cross(out.data() + at, kW, tmp.data() + at, kW, in.data() + at, kW, strength[by * kBW + bx],
                        direction[by * kBW + bx]);
            }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// The 5-tap filter of one plane, first and last two rows copied.
void down_across_plane(const krv_post_deblock_kernels& k, const uint8_t* in, uint8_t* out, int w, int h, int limit) {
    std::memcpy(out, in, 2 * static_cast<size_t>(w));
    std::memcpy(out + static_cast<size_t>(h - 2) * w, in + static_cast<size_t>(h - 2) * w, 2 * static_cast<size_t>(w));
    k.DownAcross(in + 2 * w, out + 2 * w, w, w, h - 4, w, limit);
}

void post_deblock_1080p(benchmark::State& state, uint32_t flags) {
    constexpr int kW = 1920, kH = 1080, kLevel = 30;
    // The SSE2 5-tap filter loads and stores aligned: the allocator's 16-byte blocks and
    // strides of multiples of 16 keep every row so.
    const std::vector<uint8_t> y0 = blocky_plane(kW, kH, 1), u0 = blocky_plane(kW / 2, kH / 2, 2),
                               v0 = blocky_plane(kW / 2, kH / 2, 3);
    std::vector<uint8_t> y(y0.size()), u(u0.size()), v(v0.size());
    const krv_post_deblock_kernels k = krv_choose_post_deblock_kernels(flags);
    const std::unique_ptr<krvCPostDeblock> filter = krvCreatePostDeblock(flags);
    const int flat = kPostDeblockFlatness[kLevel];
    const int32_t variance = kPostDeblockVariance[kLevel];
    for (auto _ : state) {
        down_across_plane(k, y0.data(), y.data(), kW, kH, flat);
        k.SmoothH(y.data() + 8, kW, kH, kW - 8, variance);
        filter->VerticalFlatSmooth(y.data() + 8 * kW, kW, kH - 16, kW, variance);
        down_across_plane(k, u0.data(), u.data(), kW / 2, kH / 2, flat);
        down_across_plane(k, v0.data(), v.data(), kW / 2, kH / 2, flat);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
}

const bool kRegistered = [] {
    if (!(ns_util::g_krvCpuFlags & ns_util::krv_cpu::sse2)) return false;
    const uint32_t simd = ns_util::krv_cpu::sse2 | ns_util::krv_cpu::detected;
    benchmark::RegisterBenchmark("dering_720p_luma_sse2/miravon", dering_720p_luma, simd)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("dering_720p_luma_sse2/plain", dering_720p_luma, 0u)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("post_deblock_1080p_sse2/miravon", post_deblock_1080p, simd)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("post_deblock_1080p_sse2/plain", post_deblock_1080p, 0u)
        ->Unit(benchmark::kMillisecond);
    return bench_goal("dering_720p_luma_sse2", 1.0 / 0.25) && bench_goal("post_deblock_1080p_sse2", 1.0 / 0.3);
}();

}  // namespace
