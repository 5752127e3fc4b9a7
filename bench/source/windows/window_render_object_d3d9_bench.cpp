// A 1080p I420 video frame (new content every frame) through the Direct3D 9 window render
// objects into a 1080p view: the plain object on dynamic textures ("miravon"), the same on
// SYSTEMMEM twins, the 9Ex object, and the fixed-function path through a driver-converted
// "I420" plain surface. All upload the whole picture, draw it 1:1 and present; the device
// is Mesa's software renderer, so the ratios compare the paths, not graphics cards.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "os/gpu/d3d9.h"
#include "os/gpu/gl_context.h"
#include "source/global_context.h"
#include "source/windows/pixel_converter.h"
#include "source/windows/window_render_object_d3d9ex.h"

namespace {

namespace d9 = os::gpu::d3d9;
constexpr int32_t kW = 1920, kH = 1080;

// The seed shifts every byte by the same amount: byte 0 is 13 for seed 1 and 26 for seed 2, so two
// frames with these seeds differ at every position.
std::vector<uint8_t> Frame(uint8_t seed) {
    std::vector<uint8_t> f(size_t(kW) * kH * 3 / 2);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = uint8_t(i * 7 + seed * 13 + (i >> 11));
    return f;
}

// Object selects the render object class and profile the capabilities the simulated device
// reports. Each run sets up the global context, loader, machine and topology before the object's
// Init, because Init looks for the Direct3D 9 runtime.
template <class Object>
void DrawFrames(benchmark::State& state, const d9::caps_profile& profile) {
    std::string why;
    if (!os::gpu::gl45_available(&why)) {
        state.SkipWithError(("no OpenGL 4.5 core: " + why).c_str());
        return;
    }
    Corvane::CGlobalContext& global = Corvane::CGlobalContext::Instance();
    global.Init();
    Corvane::ExternalSlotMakers makers;
    makers.d3d9Loader = &Corvane::CD3d9Loader::Make;
    global.SetExternalSlotMakers(makers);
    d9::machine_plan plan;
    plan.profile = profile;
    // The scope has to be a named local: the plan applies while it lives, which here is until the
    // function returns, after the object is gone.
    d9::machine_scope scope(plan);
    os::gpu::topology t;
    t.monitors = {{{0, 0, kW, kH}, true}};
    os::gpu::adapter_info a;
    a.description = "GPU";
    a.outputs = {{"\\\\.\\DISPLAY1", 1}};
    t.adapters = {a};
    os::gpu::set_topology(t);
    {
        // The inner block ends the lives of the object, then of the converter it points to, before
        // the makers are cleared and the global context is shut down.
        Corvane::CPixelConverter converter;
        Object object(0, &converter, 0, 0, 0);
        if (object.Init() == 0) {
            state.SkipWithError("no Direct3D 9 runtime");
            return;
        }
        // The view has the picture's size, so the drawing does not scale.
        object.SetViewRect({0, 0, kW, kH});
        const std::vector<uint8_t> frames[2] = {Frame(1), Frame(2)};
        Corvane::RenderFrameDesc frame;
        frame.format = Corvane::RenderPixelFormat_I420, frame.colorRange = 1;
        frame.width = kW, frame.height = kH, frame.valid = {0, 0, kW, kH};
        const Corvane::CorvaneRect all{0, 0, kW, kH};
        int n = 0;
        for (auto _ : state) {
            // n++ & 1 gives 0, 1, 0, 1, so consecutive frames always differ in content without any
            // filling inside the timed loop.
            frame.data = frames[n++ & 1].data();
            if (object.DrawFrame(frame, &all, 1, nullptr) != 1) {
                state.SkipWithError("a frame failed");
                // Leaving by break and not by return keeps the teardown below the block running.
                break;
            }
        }
    }
    global.SetExternalSlotMakers({});
    global.Uninit();
}

d9::caps_profile Staging() {
    d9::caps_profile p;
    // Plain assignment replaces the default bits, so dynamic textures are no longer reported and
    // the object has to go through its SYSTEMMEM twins.
    p.caps2 = d9::caps2::can_autogen_mipmap;
    return p;
}

d9::caps_profile FixedFunction() {
    d9::caps_profile p;
    // Version 0 means no pixel shaders, which rules out converting in a shader; the listed I420
    // surface format leaves the conversion to the driver.
    p.pixel_shader_version = 0;
    p.fourcc_surfaces = {d9::fourcc("I420")};
    return p;
}

// An empty profile means the defaults. The 9Ex case differs from the first only in its class, the
// other two only in their profile, so each ratio isolates one change.
const bool kRegistered = [] {
    using namespace Corvane;
    benchmark::RegisterBenchmark("d3d9_render_object_i420_1080p/miravon",
                                 [](benchmark::State& s) { DrawFrames<CRenderObject_Direct3D9>(s, {}); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("d3d9_render_object_i420_1080p/staging",
                                 [](benchmark::State& s) { DrawFrames<CRenderObject_Direct3D9>(s, Staging()); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("d3d9_render_object_i420_1080p/9ex",
                                 [](benchmark::State& s) { DrawFrames<CRenderObject_Direct3D9Ex>(s, {}); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("d3d9_render_object_i420_1080p/fixed_function_fourcc",
                                 [](benchmark::State& s) { DrawFrames<CRenderObject_Direct3D9>(s, FixedFunction()); })
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
