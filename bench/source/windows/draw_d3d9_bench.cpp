// A 1080p I420 frame into a Direct3D 9 draw picture (UpdateContent) on each of its storage
// paths, beside glTextureSubImage2D of the same three planes into plain GL textures, on
// llvmpipe. Goal: at most 1.3 × the plain upload's time on each path.
// - dynamic: DEFAULT-pool dynamic textures locked with DISCARD;
// - twin: system-memory twins locked, then UpdateTexture into DEFAULT-pool textures;
// - managed: MANAGED-pool textures (static pictures on a plain device).
// Each iteration ends with glFinish on the context that uploaded, so both sides wait for
// the GPU alike.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "os/gpu/d3d9.h"
#include "os/gpu/gl_api.h"
#include "os/gpu/gl_context.h"
#include "source/global_context.h"
#include "source/windows/draw_d3d9.h"
#include "support/bench_goal.h"

namespace g = os::gpu;
namespace d9 = os::gpu::d3d9;
using namespace Corvane;

namespace {

constexpr int32_t kW = 1920, kH = 1080;

std::vector<uint8_t> frame_bytes() {
    std::vector<uint8_t> f(size_t(kW) * kH * 3 / 2);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    return f;
}

// One adapter with one monitor, the runtime as `plan` describes it, and the global context
// handing out the d3d9 loader.
struct machine {
    d9::machine_scope scope;
    explicit machine(const d9::machine_plan& plan) : scope(plan) {
        g::topology t;
        t.monitors = {{{0, 0, 1920, 1080}, true}};
        g::adapter_info a;
        a.description = "GPU";
        a.vendor_id = 0x10DE;
        a.device_id = 0x1234;
        a.id = {0x100, 0};
        a.driver_version = "1.0.0.0";
        a.outputs = {{"\\\\.\\DISPLAY1", 1}};
        t.adapters = {a};
        g::set_topology(t);
        CGlobalContext::Instance().Init();
        ExternalSlotMakers makers;
        makers.d3d9Loader = &CD3d9Loader::Make;
        CGlobalContext::Instance().SetExternalSlotMakers(makers);
    }
    ~machine() {
        CGlobalContext::Instance().Uninit();
        CGlobalContext::Instance().SetExternalSlotMakers({});
    }
};

void upload_picture(benchmark::State& state, bool dynamicTextures, uint32_t uploadMode) {
    d9::machine_plan plan;
    if (!dynamicTextures) plan.profile.caps2 &= ~d9::caps2::dynamic_textures;
    machine m(plan);
    IDrawContext* context = nullptr;
    if (CreateDrawCtx_D3d9(0, {0, 0, 64, 64}, false, &context) != CORVANE_OK)
        return state.SkipWithError("no Direct3D 9 device");
    IDrawPicture* picture = nullptr;
    if (context->CreateDrawPicture(DrawPixelFormat_I420, DrawColorRange_Limited, {kW, kH}, {0, 0, kW, kH},
                                   uploadMode, DrawPictureKind_Plain, &picture) != CORVANE_OK) {
        context->Release();
        return state.SkipWithError("no picture");
    }
    const std::vector<uint8_t> frame = frame_bytes();
    for (auto _ : state) {
        if (picture->UpdateContent(frame.data()) == 0) {
            state.SkipWithError("upload failed");
            break;
        }
        glFinish();
    }
    picture->Release();
    context->Release();
}

void upload_gl(benchmark::State& state) {
    auto gl = g::gl_context::create();
    if (gl == nullptr || !gl->make_current()) return state.SkipWithError("no OpenGL 4.5 context");
    const std::vector<uint8_t> frame = frame_bytes();
    const GLsizei w[3] = {kW, kW / 2, kW / 2}, h[3] = {kH, kH / 2, kH / 2};
    const size_t offset[3] = {0, size_t(kW) * kH, size_t(kW) * kH * 5 / 4};
    GLuint planes[3];
    glCreateTextures(GL_TEXTURE_2D, 3, planes);
    for (int p = 0; p < 3; ++p)
        glTextureStorage2D(planes[p], 1, GL_R8, w[p], h[p]);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (auto _ : state) {
        for (int p = 0; p < 3; ++p)
            glTextureSubImage2D(planes[p], 0, 0, 0, w[p], h[p], GL_RED, GL_UNSIGNED_BYTE, &frame[offset[p]]);
        glFinish();
    }
    glDeleteTextures(3, planes);
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("d3d9_upload_1080p_i420_dynamic/miravon", [](benchmark::State& s) {
        upload_picture(s, true, 1);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("d3d9_upload_1080p_i420_dynamic/gl", upload_gl)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("d3d9_upload_1080p_i420_twin/miravon", [](benchmark::State& s) {
        upload_picture(s, false, 1);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("d3d9_upload_1080p_i420_twin/gl", upload_gl)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("d3d9_upload_1080p_i420_managed/miravon", [](benchmark::State& s) {
        upload_picture(s, true, 0);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("d3d9_upload_1080p_i420_managed/gl", upload_gl)
        ->Unit(benchmark::kMillisecond);
    for (const char* key :
         {"d3d9_upload_1080p_i420_dynamic", "d3d9_upload_1080p_i420_twin", "d3d9_upload_1080p_i420_managed"})
        bench_goal(key, 1.0 / 1.3);
    return true;
}();

}  // namespace
