// A 1080p I420 frame to a 1080p window, the whole way: the GDI draw context (the frame's
// pixels held as the renderer holds them, Render, EndDraw) beside libswscale converting
// straight into a window_dc's back buffer and presenting it (goal: at most 1.2 × its time).
// Needs an X display (DISPLAY, e.g. Xvfb).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "os/gdi/window_dc.h"
#include "source/windows/draw_gdi.h"
#include "support/bench_goal.h"
#include "support/swscale_present.h"

#include "window_scene.h"  // last: Xlib

namespace {

using bench_window::kH;
using bench_window::kW;
using Scene = bench_window::Scene;

Scene& scene() {
    static Scene s(3);
    return s;
}

bool ready(benchmark::State& state) {
    if (scene().window != 0) return true;
    state.SkipWithError("no X display (run under Xvfb)");
    return false;
}

void gdi_context(benchmark::State& state) {
    if (!ready(state)) return;
    Corvane::IDrawContext* context = nullptr;
    if (Corvane::CreateDrawCtxGdi(scene().window, {0, 0, kW, kH}, Corvane::DrawGdiMode_Window, &context) !=
        0) {
        state.SkipWithError("the GDI context could not be made");
        return;
    }
    Corvane::IDrawPicture* picture = nullptr;
    context->CreateDrawPicture(Corvane::DrawPixelFormat_I420, Corvane::DrawColorRange_Limited, {kW, kH},
                               {0, 0, kW, kH}, 1, 0, &picture);
    // As the renderer gives a frame it holds: read when drawn.
    void* part = nullptr;
    picture->QueryInterface(Corvane::IID_IDrawPicture_HeldContent, &part);
    auto* held = static_cast<Corvane::IDrawPicture_HeldContent*>(part);
    for (auto _ : state) {
        context->BeginDraw();
        if (held != nullptr)
            held->UpdateHeldContent(scene().i420.data());
        else
            picture->UpdateContent(scene().i420.data());
        picture->Draw({0, 0, kW, kH}, 0, 0, 0, 255, {0, 0, kW, kH});
        picture->Render();
        context->EndDraw();
    }
    if (held != nullptr) held->Release();
    picture->Release();
    context->Release();
}

void swscale(benchmark::State& state) {
    if (ready(state)) swscale_present(state, scene().window, scene().i420.data(), kW, kH);
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("i420_1080p_to_window/miravon", gdi_context)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("i420_1080p_to_window/swscale", swscale)->Unit(benchmark::kMillisecond);
    bench_goal("i420_1080p_to_window", 1.0 / 1.2, "swscale");
    return true;
}();

}  // namespace
