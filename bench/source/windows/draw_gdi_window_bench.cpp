// A 1080p I420 frame to a 1080p window, the whole way: the GDI draw context (UpdateContent,
// Render, EndDraw) beside libswscale converting straight into a window_dc's back buffer and
// presenting it (goal: at most 1.2 × its time), and beside the window renderer stand-in
// (CBlitVideoRenderer) delivering the same frame. Needs an X display (DISPLAY, e.g. Xvfb).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "app/blit_video_renderer.h"
#include "os/gdi/window_dc.h"
#include "source/container.h"
#include "source/frame_keys.h"
#include "source/memory_buffer.h"
#include "source/windows/draw_gdi.h"
#include "support/bench_goal.h"

extern "C" {
#include <libswscale/swscale.h>
}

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
    for (auto _ : state) {
        context->BeginDraw();
        picture->UpdateContent(scene().i420.data());
        picture->Draw({0, 0, kW, kH}, 0, 0, 0, 255, {0, 0, kW, kH});
        picture->Render();
        context->EndDraw();
    }
    picture->Release();
    context->Release();
}

void swscale_present(benchmark::State& state) {
    if (!ready(state)) return;
    auto dc = os::gdi::window_dc::open(scene().window);
    os::gdi::memory_dc* back = dc ? dc->back_buffer({kW, kH}) : nullptr;
    SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_BGRA, SWS_POINT, nullptr,
                                     nullptr, nullptr);
    if (back == nullptr || sws == nullptr) {
        state.SkipWithError("no back buffer or converter");
        sws_freeContext(sws);
        return;
    }
    const uint8_t* y = scene().i420.data();
    const uint8_t* planes[3] = {y, y + kW * kH, y + kW * kH * 5 / 4};
    const int strides[3] = {kW, kW / 2, kW / 2};
    uint8_t* out[1] = {back->pixels()};
    const int outStrides[1] = {back->stride()};
    for (auto _ : state) {
        sws_scale(sws, planes, strides, 0, kH, out, outStrides);
        dc->present({0, 0, kW, kH});
    }
    sws_freeContext(sws);
}

void blit_renderer(benchmark::State& state) {
    if (!ready(state)) return;
    Corvane::IVideoRenderer* renderer = nullptr;
    Corvane::IContainer* frame = nullptr;
    Corvane::IMemoryBuffer* buffer = nullptr;
    if (Corvane::CBlitVideoRenderer::Create(scene().window, &renderer) != 0 ||
        Corvane::CreateContainer(&frame) != 0 ||
        Corvane::CreateMemoryBuffer(16, uint32_t(scene().i420.size()), &buffer) != 0) {
        state.SkipWithError("the renderer or the frame could not be made");
    } else {
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        std::copy(scene().i420.begin(), scene().i420.end(), data);
        frame->SetUInt32(Corvane::VFKEY_FORMAT, Corvane::VideoPixelFormat_I420);
        frame->SetPair(Corvane::VFKEY_SIZE, kW, kH);
        frame->SetUnknown(Corvane::VFKEY_BUFFER, buffer);
        for (auto _ : state)
            renderer->Deliver(frame);
    }
    if (buffer) buffer->Release();
    if (frame) frame->Release();
    if (renderer) renderer->Release();
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("i420_1080p_to_window/miravon", gdi_context)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("i420_1080p_to_window/swscale", swscale_present)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("i420_1080p_to_window/blit_renderer", blit_renderer)
        ->Unit(benchmark::kMillisecond);
    bench_goal("i420_1080p_to_window", 1.0 / 1.2, "swscale");
    return true;
}();

}  // namespace
