// The renderer stand-in's per-frame colour conversion, I420 to 32-bit pixels, beside
// libswscale's converter for the same picture (1280 × 720 and 1920 × 1080).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "app/blit_video_renderer.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// One I420 input with its 32-bit output, rows packed without padding. Width and height must be
// even for the quarter-size chroma planes to fit: 1280 × 720 has 921600 luma samples and 230400 in
// each of u and v.
struct picture {
    int w, h;
    std::vector<uint8_t> y, u, v, out;
    // The plane sizes read w and h, which works because those two are declared before the vectors.
    picture(int width, int height)
        : w(width), h(height), y(size_t(w) * h), u(size_t(w) * h / 4), v(size_t(w) * h / 4), out(size_t(w) * h * 4) {
        // The fixed seed gives both converters the same samples on every run.
        std::mt19937 random(1);
        for (auto* plane : {&y, &u, &v})
            for (auto& s : *plane)
                s = static_cast<uint8_t>(random());
    }
};

void convert_miravon(benchmark::State& state) {
    picture p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        Corvane::ConvertI420ToBgrx(p.y.data(), p.w, p.u.data(), p.v.data(), p.w / 2, 0, 0, p.w, p.h, p.out.data(),
                                   p.w * 4);
        // Keeps the compiler from dropping a conversion whose output nobody reads.
        benchmark::DoNotOptimize(p.out.data());
    }
}

void convert_swscale(benchmark::State& state) {
    picture p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // Created outside the timed loop, so its set-up is not measured. Source and target sizes are
    // equal, which leaves only the colour conversion.
    SwsContext* sws =
        sws_getContext(p.w, p.h, AV_PIX_FMT_YUV420P, p.w, p.h, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    const uint8_t* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
    const int strides[3] = {p.w, p.w / 2, p.w / 2};
    uint8_t* out[1] = {p.out.data()};
    const int out_strides[1] = {p.w * 4};
    for (auto _ : state) {
        // Row 0 and p.h rows hand over the whole picture as a single slice.
        sws_scale(sws, planes, strides, 0, p.h, out, out_strides);
        benchmark::DoNotOptimize(p.out.data());
    }
    sws_freeContext(sws);
}

}  // namespace

// Each Args pair arrives as range(0), the width, and range(1), the height.
BENCHMARK(convert_miravon)->Name("i420_to_bgra/miravon")->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(convert_swscale)->Name("i420_to_bgra/swscale")->Args({1280, 720})->Args({1920, 1080});
