// The Direct3D 11 window render object drawing a 1080p I420 frame into a 1080p view of a
// headless swap chain: its planes uploaded and converted by the pixel shader, beside the same
// frame converted on the processor by libyuv and drawn as an RGB32 frame through the same
// object. Both end with the same picture in the back buffer; each iteration waits for the GPU
// by reading one back-buffer pixel.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "os/gpu/d3d11.h"
#include "os/gpu/gl_context.h"
#include "os/gpu/topology.h"
#include "source/global_context.h"
#include "source/gpu_loaders.h"
#include "source/krv_wrapper.h"
#include "source/windows/window_render_object_d3d11.h"

namespace {

using namespace Corvane;
namespace g = os::gpu;

constexpr int32_t kW = 1920, kH = 1080;

// The global context with the loaders' slots answering, and a machine whose one adapter
// drives the one monitor.
struct Machine {
    std::string home = (std::filesystem::temp_directory_path() / "miravon-d3d11-object-bench").string();
    bool ok = false;
    Machine() {
        std::filesystem::create_directories(home);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        if (!g::gl45_available() || !CGlobalContext::Instance().Init()) return;
        ExternalSlotMakers makers;
        makers.krvRhqWrapper = &CKrvRhqWrapper::Make;
        makers.krvWrapper = &CKrvWrapper::Make;
        makers.dxgiLoader = &CDxgiLoader::Make;
        makers.d3d11Loader = &CD3d11Loader::Make;
        CGlobalContext::Instance().SetExternalSlotMakers(makers);
        g::topology t;
        t.monitors = {{{0, 0, kW, kH}, true}};
        g::adapter_info a;
        a.description = "GPU";
        a.outputs = {{"\\\\.\\DISPLAY1", 1}};
        t.adapters = {a};
        g::set_topology(t);
        ok = true;
    }
};

Machine& machine() {
    static Machine m;
    return m;
}

const std::vector<uint8_t>& i420() {
    static const std::vector<uint8_t> frame = [] {
        std::vector<uint8_t> v(size_t(kW) * kH * 3 / 2);
        std::mt19937 random(7);
        for (auto& s : v)
            s = uint8_t(random());
        return v;
    }();
    return frame;
}

void draw_frames(benchmark::State& state, bool onProcessor) {
    if (!machine().ok) {
        state.SkipWithError("no OpenGL 4.5 core context");
        return;
    }
    CPixelConverter converter;
    CRenderObject_Direct3D11 object(0, &converter, 0, 0, 0);
    if (!object.Init() || object.SetViewRect({0, 0, kW, kH}) != 1) {
        state.SkipWithError("the render object has no device");
        return;
    }
    const uint8_t* y = i420().data();
    const uint8_t *u = y + size_t(kW) * kH, *v = u + size_t(kW) * kH / 4;
    std::vector<uint8_t> bgra(size_t(kW) * kH * 4);
    RenderFrameDesc frame;
    frame.format = onProcessor ? RenderPixelFormat_RGB32 : RenderPixelFormat_I420;
    frame.data = onProcessor ? bgra.data() : y;
    frame.colorRange = 1;
    frame.width = kW, frame.height = kH, frame.valid = {0, 0, kW, kH};
    const CorvaneRect all{0, 0, kW, kH};

    g::texture2d_desc d;
    d.width = d.height = 1;
    d.fmt = g::format::b8g8r8a8;
    d.use = g::usage::staging;
    d.cpu_access_flags = g::cpu_access::read;
    std::shared_ptr<g::texture2d> pixel;
    object.DrawFrame(frame, nullptr, 0, nullptr);
    if (object.Device() == nullptr ||
        g::hr::failed(object.Device()->create_texture2d(d, nullptr, 0, &pixel))) {
        state.SkipWithError("no device");
        return;
    }
    const g::box one{0, 0, 0, 1, 1, 1};
    for (auto _ : state) {
        if (onProcessor) libyuv::I420ToARGB(y, kW, u, kW / 2, v, kW / 2, bgra.data(), kW * 4, kW, kH);
        if (object.DrawFrame(frame, &all, 1, nullptr) != 1) {
            state.SkipWithError("a frame failed");
            return;
        }
        std::shared_ptr<g::texture2d> back = object.BackBuffer();
        object.Device()->immediate_context()->copy_subresource_region(pixel, 0, 0, 0, back, 0, &one);
    }
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("d3d11_render_object_i420_1080p/miravon", [](benchmark::State& s) {
        draw_frames(s, false);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("d3d11_render_object_i420_1080p/libyuv_then_rgb32", [](benchmark::State& s) {
        draw_frames(s, true);
    })->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
