// The GDI window render object drawing a 1080p I420 frame into a 1080p window: a frame whose
// dirty rectangles cover 10 % of the picture beside the same frame converted whole (a dirty
// rectangle over all of it). Both stretch, compose and present the same view; only the
// converted area differs. Needs an X display (DISPLAY, e.g. Xvfb).
#include <benchmark/benchmark.h>

#include <memory>

#include "os/gdi/window_dc.h"
#include "source/windows/window_render_object_gdi.h"

#include "window_scene.h"  // last: Xlib

namespace {

using bench_window::kH;
using bench_window::kW;
using Scene = bench_window::Scene;

Scene& scene() {
    static Scene s(5);
    return s;
}

void draw_frames(benchmark::State& state, const Corvane::CorvaneRect& dirty) {
    if (scene().window == 0) {
        state.SkipWithError("no X display (run under Xvfb)");
        return;
    }
    Corvane::CPixelConverter converter;
    Corvane::CRenderObject_GDI object(scene().window, &converter);
    object.SetViewRect({0, 0, kW, kH});
    Corvane::RenderFrameDesc frame;
    frame.data = scene().i420.data(), frame.format = Corvane::RenderPixelFormat_I420, frame.colorRange = 1;
    frame.width = kW, frame.height = kH, frame.valid = {0, 0, kW, kH};
    object.DrawFrame(frame, nullptr, 0, nullptr);  // the picture bitmap, converted once
    for (auto _ : state)
        object.DrawFrame(frame, &dirty, 1, nullptr);
}

// 608 × 342: 10.0 % of the picture.
void dirty_tenth(benchmark::State& state) {
    draw_frames(state, {656, 368, 608, 342});
}

void whole(benchmark::State& state) {
    draw_frames(state, {0, 0, kW, kH});
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("gdi_render_object_i420_1080p/miravon", dirty_tenth)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("gdi_render_object_i420_1080p/full_conversion", whole)
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
