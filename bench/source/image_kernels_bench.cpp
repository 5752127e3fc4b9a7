// The framework's pixel routines beside libyuv doing the same work on the same 1920 × 1080
// 32-bit picture:
// - ScaleBilinear32 to 1280 × 720 beside ARGBScale with bilinear filtering (goal: at most
//   3 × its time; ours interpolates in 11-bit weights and truncates exactly, libyuv in 7-bit);
// - RotateCopy32 by 90 degrees beside ARGBRotate (goal: at most 1.5 × its time);
// - Copy32To24 beside ARGBToRGB24 (goal: at most 1.5 × its time).
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale_argb.h>

#include <cstdint>
#include <vector>

#include "source/image_kernels.h"
#include "support/bench_goal.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr uint32_t kScaledWidth = 1280, kScaledHeight = 720;

// Each row builds its pair of pictures before the timed loop. The source has the same size and
// bytes in every row, 1920 x 1080 x 4 = 8,294,400 bytes; the caller gives the byte count of the
// output it needs.
struct Pictures {
    explicit Pictures(size_t dstBytes) : src(static_cast<size_t>(kWidth) * kHeight * 4), dst(dstBytes) {
        // The cast keeps the low byte. i * 7 repeats every 256 bytes and a row is 7680 = 30 x 256
        // bytes, so without i >> 12 all rows would be equal. That term grows by 1 every 4096
        // bytes: i = 4096 gives 28672 + 1, stored as 1.
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    }
    std::vector<uint8_t> src, dst;
};

constexpr int32_t kStride = kWidth * 4;

void scale_miravon(benchmark::State& state) {
    Pictures p(static_cast<size_t>(kScaledWidth) * kScaledHeight * 4);
    for (auto _ : state) {
        Corvane::ScaleBilinear32(p.src.data(), kStride, kWidth, kHeight, p.dst.data(), kScaledWidth * 4,
                                 kScaledWidth, kScaledHeight);
        // Makes the compiler treat the output as read, so it cannot drop writes whose result is
        // not used.
        benchmark::ClobberMemory();
    }
}

void scale_libyuv(benchmark::State& state) {
    Pictures p(static_cast<size_t>(kScaledWidth) * kScaledHeight * 4);
    for (auto _ : state) {
        libyuv::ARGBScale(p.src.data(), kStride, kWidth, kHeight, p.dst.data(), kScaledWidth * 4,
                          kScaledWidth, kScaledHeight, libyuv::kFilterBilinear);
        benchmark::ClobberMemory();
    }
}

void rotate_miravon(benchmark::State& state) {
    Pictures p(static_cast<size_t>(kWidth) * kHeight * 4);
    for (auto _ : state) {
        // A quarter turn swaps the sides: the output is 1080 wide and 1920 high, with rows of 1080
        // x 4 = 4320 bytes. This call takes the turned size.
        Corvane::RotateCopy32(90, p.src.data(), kStride, kWidth, kHeight, p.dst.data(), kHeight * 4, kHeight,
                              kWidth);
        benchmark::ClobberMemory();
    }
}

void rotate_libyuv(benchmark::State& state) {
    Pictures p(static_cast<size_t>(kWidth) * kHeight * 4);
    for (auto _ : state) {
        // libyuv takes the source size here, not the turned one.
        libyuv::ARGBRotate(p.src.data(), kStride, p.dst.data(), kHeight * 4, kWidth, kHeight,
                           libyuv::kRotate90);
        benchmark::ClobberMemory();
    }
}

void narrow_miravon(benchmark::State& state) {
    Pictures p(static_cast<size_t>(kWidth) * kHeight * 3);
    for (auto _ : state) {
        Corvane::Copy32To24(p.src.data(), kStride, p.dst.data(), kWidth * 3, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
}

void narrow_libyuv(benchmark::State& state) {
    Pictures p(static_cast<size_t>(kWidth) * kHeight * 3);
    for (auto _ : state) {
        libyuv::ARGBToRGB24(p.src.data(), kStride, p.dst.data(), kWidth * 3, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
}

const bool kGoals = [] {
    // Each limit is the inverse of the allowed time multiple, so 3 x the time becomes 1/3. The
    // name is the part before the slash that both rows of a pair share.
    bench_goal("scale_bilinear32_1080p_to_720p", 1.0 / 3.0);
    bench_goal("rotate_copy32_90_1080p", 1.0 / 1.5);
    bench_goal("copy32_to_24_1080p", 1.0 / 1.5);
    return true;
}();

}  // namespace

BENCHMARK(scale_miravon)->Name("scale_bilinear32_1080p_to_720p/miravon");
BENCHMARK(scale_libyuv)->Name("scale_bilinear32_1080p_to_720p/libyuv");
BENCHMARK(rotate_miravon)->Name("rotate_copy32_90_1080p/miravon");
BENCHMARK(rotate_libyuv)->Name("rotate_copy32_90_1080p/libyuv");
BENCHMARK(narrow_miravon)->Name("copy32_to_24_1080p/miravon");
BENCHMARK(narrow_libyuv)->Name("copy32_to_24_1080p/libyuv");
