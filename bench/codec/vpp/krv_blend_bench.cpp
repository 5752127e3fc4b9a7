// Matting and blending beside libyuv.
//
// Matting a 1920x1080 cut-out over a 1920x1080 I420 picture in place, its AVX2 form (as
// miravon on such a processor), beside libyuv's I420Blend of the same planes (goal: at most
// 1.25 times its time); the SSE2 and portable forms beside it too (printed, no goal).
//
// Blending a 640x360 cut-out scaled into the whole of a 1280x720 I420 picture (the cubic
// resampler's road, as the framework's scale-and-blend takes it) beside libyuv scaling the
// picture (I420Scale, bilinear) and the alpha (ScalePlane, nearest), then I420Blend (ratio
// printed, no goal).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_blending.h"
#include "codec/vpp/krv_matting.h"
#include "codec/vpp/krv_vpp_side.h"
#include "support/bench_goal.h"
#include "vpp_bench_picture.h"

namespace {

namespace cpu = ns_util::krv_cpu;

// A cut-out in the xYUV layout (alpha rows, luma rows, then U and V) in one buffer, with a
// soft-edged alpha.
struct cut_out {
    cut_out(int w, int h) : bytes(size_t(w) * h * 3) {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t((i * 11 + i / size_t(w) * 5) & 0xff);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                bytes[size_t(y) * w + x] = uint8_t(x < w / 3 ? 0 : x < w / 2 ? x & 0xff : 255);
        record.width = record.region_width = w;
        record.height = record.region_height = h;
        record.format = ns_util::VIDEOFMT_xYUV;
        record.plane[0] = bytes.data();
        record.plane[1] = bytes.data() + size_t(w) * h * 2;
        record.plane[2] = record.plane[1] + size_t(w) * h / 4;
        record.stride[0] = w;
        record.stride[1] = record.stride[2] = w / 2;
        record.side_info = &at;
        record.side_info_size = ns_vpp::kKrvPlacementTag;
    }
    const uint8_t* luma() const { return bytes.data() + size_t(record.width) * record.height; }
    std::vector<uint8_t> bytes;
    ns_vpp::krvPlacement at{};
    ns_util::krvPicture record{};
};

using vpp_bench::i420_picture;

constexpr int kMatW = 1920, kMatH = 1080;

void matting_miravon(benchmark::State& state, uint32_t word) {
    if ((ns_util::g_krvCpuFlags & word) != word) {
        state.SkipWithError("this processor lacks the form");
        return;
    }
    ns_vpp::krvCMatting matting(word);
    cut_out in(kMatW, kMatH);
    in.at = {{0, 0}, 0, 0, kMatW, kMatH};
    i420_picture out(kMatW, kMatH);
    for (auto _ : state) {
        ns_util::krvPicture a = in.record, b = out.record;
        if (matting.Process(&a, &b) != 0) state.SkipWithError("Process failed");
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void matting_libyuv(benchmark::State& state) {
    cut_out in(kMatW, kMatH);
    i420_picture out(kMatW, kMatH);
    const ns_util::krvPicture& c = in.record;
    const ns_util::krvPicture& o = out.record;
    for (auto _ : state) {
        libyuv::I420Blend(in.luma(), c.stride[0], c.plane[1], c.stride[1], c.plane[2], c.stride[2],
                          o.plane[0], o.stride[0], o.plane[1], o.stride[1], o.plane[2], o.stride[2],
                          c.plane[0], c.stride[0], o.plane[0], o.stride[0], o.plane[1], o.stride[1],
                          o.plane[2], o.stride[2], kMatW, kMatH);
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

BENCHMARK_CAPTURE(matting_miravon, avx2, cpu::sse2 | cpu::avx | cpu::avx2)->Name("matting_1080p/miravon");
BENCHMARK(matting_libyuv)->Name("matting_1080p/libyuv");
BENCHMARK_CAPTURE(matting_miravon, sse2, cpu::sse2)->Name("matting_1080p/sse2");
BENCHMARK_CAPTURE(matting_miravon, portable, 0u)->Name("matting_1080p/portable");
const bool kMattingGoal = bench_goal("matting_1080p", 0.8, "libyuv");

constexpr int kCutW = 640, kCutH = 360, kFrameW = 1280, kFrameH = 720;

void blending_miravon(benchmark::State& state) {
    std::unique_ptr<ns_vpp::krvCBlending> blending(ns_vpp::krvCBlending::Create(ns_util::g_krvCpuFlags));
    cut_out in(kCutW, kCutH);
    in.at = {{0, 0}, 0, 0, kFrameW, kFrameH};
    i420_picture out(kFrameW, kFrameH);
    for (auto _ : state) {
        ns_util::krvPicture a = in.record, b = out.record;
        if (blending->Process(&a, &b) != 0) state.SkipWithError("Process failed");
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void blending_libyuv(benchmark::State& state) {
    cut_out in(kCutW, kCutH);
    i420_picture scaled(kFrameW, kFrameH), out(kFrameW, kFrameH);
    std::vector<uint8_t> alpha(size_t(kFrameW) * kFrameH);
    const ns_util::krvPicture& c = in.record;
    const ns_util::krvPicture& s = scaled.record;
    const ns_util::krvPicture& o = out.record;
    for (auto _ : state) {
        libyuv::I420Scale(in.luma(), c.stride[0], c.plane[1], c.stride[1], c.plane[2], c.stride[2], kCutW,
                          kCutH, s.plane[0], s.stride[0], s.plane[1], s.stride[1], s.plane[2], s.stride[2],
                          kFrameW, kFrameH, libyuv::kFilterBilinear);
        libyuv::ScalePlane(c.plane[0], c.stride[0], kCutW, kCutH, alpha.data(), kFrameW, kFrameW, kFrameH,
                           libyuv::kFilterNone);
        libyuv::I420Blend(s.plane[0], s.stride[0], s.plane[1], s.stride[1], s.plane[2], s.stride[2],
                          o.plane[0], o.stride[0], o.plane[1], o.stride[1], o.plane[2], o.stride[2],
                          alpha.data(), kFrameW, o.plane[0], o.stride[0], o.plane[1], o.stride[1], o.plane[2],
                          o.stride[2], kFrameW, kFrameH);
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

BENCHMARK(blending_miravon)->Name("blending_640x360_into_720p/miravon");
BENCHMARK(blending_libyuv)->Name("blending_640x360_into_720p/libyuv");

}  // namespace
