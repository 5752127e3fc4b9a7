// A 1080p I420 picture to 32-bit B, G, R, A pixels (BT.601, limited range) through the
// processing object, beside libyuv's I420ToARGB and libswscale doing the same conversion
// between the same buffers. The processing object converts with the pre-processing library's
// own colour-space converter (method 1), so the goal measures its kernels and the
// framework's cost on top of them together.
//
// The renderers convert on their drawing thread in one slice: a 720p picture so, in both
// ranges, beside libyuv on one thread (I420ToARGB for limited range, J420ToARGB for full).
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <libyuv/convert_argb.h>

#include <cstdint>
#include <vector>

#include "source/video_process.h"
#include "support/bench_goal.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kLimited = 1;  // the processing object's colour option for limited range

struct picture {
    explicit picture(int width = kWidth, int height = kHeight)
        : w(width), h(height), yuv(size_t(w) * h * 3 / 2), bgra(size_t(w) * h * 4) {
        for (size_t i = 0; i < yuv.size(); ++i)
            yuv[i] = static_cast<uint8_t>(16 + (i * 37 + i / size_t(w) * 11) % 220);
    }
    const uint8_t* y() const { return yuv.data(); }
    const uint8_t* u() const { return yuv.data() + size_t(w) * h; }
    const uint8_t* v() const { return u() + size_t(w) * h / 4; }
    int w, h;
    std::vector<uint8_t> yuv;
    std::vector<uint8_t> bgra;
};

void i420_to_bgra32_miravon(benchmark::State& state) {
    picture p;
    Corvane::CVideoProcess process;
    for (auto _ : state) {
        if (!process.ConvertI420ToBgra32(kLimited, p.y(), p.u(), p.v(), kWidth, kWidth / 2, p.bgra.data(),
                                         kWidth * 4, kWidth, kHeight)) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
}

void i420_to_bgra32_libyuv(benchmark::State& state) {
    picture p;
    for (auto _ : state) {
        libyuv::I420ToARGB(p.y(), kWidth, p.u(), kWidth / 2, p.v(), kWidth / 2, p.bgra.data(), kWidth * 4,
                           kWidth, kHeight);
        benchmark::ClobberMemory();
    }
}

void i420_to_bgra32_swscale(benchmark::State& state) {
    picture p;
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_BGRA,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    const uint8_t* planes[4] = {p.y(), p.u(), p.v(), nullptr};
    const int strides[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
    uint8_t* out[4] = {p.bgra.data(), nullptr, nullptr, nullptr};
    const int outStrides[4] = {kWidth * 4, 0, 0, 0};
    for (auto _ : state) {
        sws_scale(sws, planes, strides, 0, kHeight, out, outStrides);
        benchmark::ClobberMemory();
    }
    sws_freeContext(sws);
}

template <int Range>
void i420_to_bgra32_720p_one_slice(benchmark::State& state) {
    picture p(1280, 720);
    Corvane::CVideoProcess process;
    if (!process.EnsureInit() || !process.SetColorConvertThreads(1)) {
        state.SkipWithError("the converter takes no thread count");
        return;
    }
    for (auto _ : state) {
        if (!process.ConvertI420ToBgra32(Range, p.y(), p.u(), p.v(), p.w, p.w / 2, p.bgra.data(), p.w * 4, p.w,
                                         p.h)) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
}

template <int Range>
void i420_to_bgra32_720p_libyuv(benchmark::State& state) {
    picture p(1280, 720);
    const auto convert = Range == kLimited ? libyuv::I420ToARGB : libyuv::J420ToARGB;
    for (auto _ : state) {
        convert(p.y(), p.w, p.u(), p.w / 2, p.v(), p.w / 2, p.bgra.data(), p.w * 4, p.w, p.h);
        benchmark::ClobberMemory();
    }
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("i420_to_bgra32_limited_720p_one_slice/miravon",
                                 i420_to_bgra32_720p_one_slice<kLimited>);
    benchmark::RegisterBenchmark("i420_to_bgra32_limited_720p_one_slice/libyuv",
                                 i420_to_bgra32_720p_libyuv<kLimited>);
    benchmark::RegisterBenchmark("i420_to_bgra32_full_720p_one_slice/miravon", i420_to_bgra32_720p_one_slice<0>);
    benchmark::RegisterBenchmark("i420_to_bgra32_full_720p_one_slice/libyuv", i420_to_bgra32_720p_libyuv<0>);
    benchmark::RegisterBenchmark("i420_to_bgra32_1080p/miravon", i420_to_bgra32_miravon);
    benchmark::RegisterBenchmark("i420_to_bgra32_1080p/libyuv", i420_to_bgra32_libyuv);
    benchmark::RegisterBenchmark("i420_to_bgra32_1080p/swscale", i420_to_bgra32_swscale);
    bench_goal("i420_to_bgra32_1080p", 1.0 / 1.2, "libyuv");
    return true;
}();

}  // namespace
