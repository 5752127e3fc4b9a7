// GPU-surface frames on llvmpipe, one run each:
// - accel_draw_1080p_nv12: a decoded 1080p NV12 texture handed over in a pooled frame
//   (GetFrame, CopyTextureToAccelFrame), opened by its shared handle in the Direct3D 11
//   Accel picture and drawn, beside the same picture uploaded from memory into a dynamic
//   NV12 picture (upload mode 1) and drawn;
// - accel_frame_steady_1080p_nv12: GetFrame and release at one size and format, beside
//   creating a shared texture for every frame.
// Both draw sides draw each frame into the same kind of headless context and wait for it
// by reading one pixel back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "os/gpu/d3d11.h"
#include "os/gpu/gl_context.h"
#include "source/global_context.h"
#include "source/gpu_loaders.h"
#include "source/windows/draw_d3d11.h"
#include "source/windows/video_accel_frame.h"
#include "support/bench_goal.h"

namespace g = os::gpu;
using namespace Corvane;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

// The buffer holds 1920 * 1080 * 3 / 2 = 3,110,400 bytes: 2,073,600 of luma, then 1,036,800 of
// interleaved chroma at half height. Both planes have rows of 1920 bytes, so one pitch of kW
// describes the whole picture.
std::vector<uint8_t> Nv12Bytes() {
    std::vector<uint8_t> f(size_t(kW) * kH * 3 / 2);
    // i * 7 modulo 256 repeats every 256 bytes; i >> 11 raises the pattern by one every 2048 bytes
    // so that it drifts down the picture. Byte 0 is 0, while byte 2048 is 14336 mod 256 + 1 = 1.
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    return f;
}

// The global context with the Direct3D 11 loaders answering.
struct Machine {
    bool ok = false;
    Machine() {
        // The variable is set before Init, so a configuration directory looked up through it lies
        // under the temporary directory and not in the user's own.
        const std::string home = (std::filesystem::temp_directory_path() / "miravon-accel-bench").string();
        std::filesystem::create_directories(home);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        // A missing OpenGL 4.5 short-circuits before Init; either failure leaves ok false, which
        // Scene turns into a null picture.
        if (!g::gl45_available() || !CGlobalContext::Instance().Init()) return;
        ExternalSlotMakers makers;
        makers.dxgiLoader = &CDxgiLoader::Make;
        makers.d3d11Loader = &CD3d11Loader::Make;
        CGlobalContext::Instance().SetExternalSlotMakers(makers);
        ok = true;
    }
};

// The static is built on first use and kept for the whole process, so the setup runs once for all
// cases and a failed one is not tried again.
Machine& machine() {
    static Machine m;
    return m;
}

// Feature level 11_0 is the only one accepted; failure gives null, which the callers report as a
// skipped case. Each call creates a device of its own, so the decoder's textures do not come from
// the drawing context's device.
std::shared_ptr<g::device> MakeDevice() {
    const g::feature_level levels[] = {g::feature_level::level_11_0};
    g::feature_level level{};
    std::shared_ptr<g::device> d;
    if (g::hr::failed(g::create_device(nullptr, g::driver_type::hardware, levels, 1, &d, &level)))
        return nullptr;
    return d;
}

// A headless draw context of the frame's size and a picture on it.
struct Scene {
    IDrawContext* context = nullptr;
    IDrawPicture* picture = nullptr;
    // Failure is not thrown: picture stays null, and callers must test it before calling Draw,
    // which uses both pointers unchecked.
    explicit Scene(bool accel) {
        if (!machine().ok ||
            CreateDrawCtxD3d11(0, {0, 0, int32_t(kW), int32_t(kH)}, false, false, &context) != CORVANE_OK)
            return;
        // Starting from a failure code covers the case where the context does not offer the Accel
        // interface and no create call runs.
        int32_t r = CORVANE_E_FAIL;
        if (accel) {
            CTvnPtr<IDrawContextAccel> a;
            if (a.Query(context, IID_IDrawContextAccel) == CORVANE_OK)
                r = a->CreateAccelDrawPicture(DrawPixelFormat_NV12, DrawColorRange_Limited,
                                              {int32_t(kW), int32_t(kH)}, {0, 0, int32_t(kW), int32_t(kH)},
                                              DrawPictureKind_Plain, &picture);
        } else {
            r = context->CreateDrawPicture(DrawPixelFormat_NV12, DrawColorRange_Limited,
                                           {int32_t(kW), int32_t(kH)}, {0, 0, int32_t(kW), int32_t(kH)}, 1,
                                           DrawPictureKind_Plain, &picture);
        }
        // Whatever a failed call left in the pointer is dropped, so the destructor cannot release
        // it and null remains the one sign of failure.
        if (r != CORVANE_OK) picture = nullptr;
    }
    ~Scene() {
        // The picture goes before the context that created it.
        if (picture) picture->Release();
        if (context) context->Release();
    }
    // Draws the picture over the whole target, then reads one pixel of it back, which
    // waits for the GPU to have finished the frame.
    bool Draw() {
        const CorvaneRect all{0, 0, int32_t(kW), int32_t(kH)};
        // The cast is unchecked and relies on CreateDrawCtxD3d11 having made the context.
        auto* d3d11 = static_cast<CDrawCtx_D3d11*>(context);
        // The two calls report success differently: BeginDraw with 1, EndDraw with CORVANE_OK.
        if (d3d11->BeginDraw() != 1) return false;
        d3d11->SetClipRect(all);
        picture->Draw(all, 0, 0, 0, 255, all);
        picture->Render();
        if (d3d11->EndDraw() != CORVANE_OK) return false;
        std::shared_ptr<g::texture2d> back;
        if (g::hr::failed(d3d11->SwapChain()->get_buffer(0, &back))) return false;
        g::device_context* immediate = d3d11->Device()->immediate_context();
        // The staging texture is made on the first draw and reused, so later frames do not pay for
        // it. It takes the back buffer's format because a region copy needs compatible formats.
        if (pixel == nullptr) {
            g::texture2d_desc desc;
            desc.width = desc.height = 1;
            desc.fmt = back->desc().fmt;
            desc.use = g::usage::staging;
            desc.cpu_access_flags = g::cpu_access::read;
            d3d11->Device()->create_texture2d(desc, nullptr, 0, &pixel);
        }
        // The far edges are exclusive, so 0..1 on each axis is exactly one texel.
        const g::box one{0, 0, 0, 1, 1, 1};
        immediate->copy_subresource_region(pixel, 0, 0, 0, back, 0, &one);
        // Mapping for reading blocks until the copy is done, and the copy follows the frame's
        // drawing. Without it the loop would time little more than the recording of commands.
        g::mapped_subresource m;
        if (g::hr::failed(immediate->map(pixel, 0, g::map_type::read, &m))) return false;
        benchmark::DoNotOptimize(m.data[0]);
        immediate->unmap(pixel, 0);
        return true;
    }
    std::shared_ptr<g::texture2d> pixel;
};

void DrawGpuFrames(benchmark::State& state) {
    Scene scene(true);
    const std::shared_ptr<g::device> decoder = MakeDevice();
    IVideoAccelFrameAllocator* allocator = nullptr;
    if (scene.picture == nullptr || decoder == nullptr ||
        CreateVideoAccelFrameAllocatorD3d11(decoder, &allocator) != CORVANE_OK)
        return state.SkipWithError("no Direct3D 11 device or Accel picture");
    const std::vector<uint8_t> bytes = Nv12Bytes();
    g::texture2d_desc desc;
    desc.width = kW;
    desc.height = kH;
    desc.fmt = g::format::nv12;
    desc.bind_flags = g::bind::shader_resource;
    std::shared_ptr<g::texture2d> decoded;
    // The texture is filled once, outside the timed loop; the loop pays for the copy into the
    // shared frame, not for an upload.
    decoder->create_texture2d(desc, bytes.data(), kW, &decoded);
    for (auto _ : state) {
        IVideoAccelFrame* frame = nullptr;
        if (allocator->GetFrame(decoded.get(), &frame) != CORVANE_OK) {
            state.SkipWithError("GetFrame failed");
            // SkipWithError does not leave the loop by itself; break does, and still reaches the
            // allocator's release.
            break;
        }
        CopyTextureToAccelFrame(decoded, 0, frame);
        void* handle = nullptr;
        frame->GetSharedHandle(&handle);
        // The Accel picture takes the shared handle itself as its content, where the memory
        // picture below takes a pointer to pixels.
        scene.picture->UpdateContent(handle);
        if (!scene.Draw()) state.SkipWithError("draw failed");
        // The frame is given back only after Draw has waited for the GPU, so a pooled surface is
        // not still being read when it is handed out again.
        frame->Release();
    }
    allocator->Release();
}

void DrawMemoryFrames(benchmark::State& state) {
    Scene scene(false);
    if (scene.picture == nullptr) return state.SkipWithError("no Direct3D 11 picture");
    const std::vector<uint8_t> bytes = Nv12Bytes();
    for (auto _ : state) {
        // The same bytes are uploaded in every iteration; unlike the GPU side, this one has no
        // frame to fetch or return.
        scene.picture->UpdateContent(bytes.data());
        if (!scene.Draw()) state.SkipWithError("draw failed");
    }
}

void SteadyPool(benchmark::State& state) {
    const std::shared_ptr<g::device> device = MakeDevice();
    IVideoAccelFrameAllocator* allocator = nullptr;
    if (device == nullptr || CreateVideoAccelFrameAllocatorD3d11(device, &allocator) != CORVANE_OK)
        return state.SkipWithError("no Direct3D 11 device");
    g::texture2d_desc desc;
    desc.width = kW;
    desc.height = kH;
    desc.fmt = g::format::nv12;
    std::shared_ptr<g::texture2d> decoded;
    // No initial data is given, since this case neither copies from the texture nor draws it.
    device->create_texture2d(desc, nullptr, 0, &decoded);
    for (auto _ : state) {
        IVideoAccelFrame* frame = nullptr;
        allocator->GetFrame(decoded.get(), &frame);
        benchmark::DoNotOptimize(frame);
        // Releasing before the next GetFrame keeps at most one frame out at a time, which lets the
        // pool serve the loop from a single surface.
        frame->Release();
    }
    allocator->Release();
}

void NewSharedTextures(benchmark::State& state) {
    const std::shared_ptr<g::device> device = MakeDevice();
    if (device == nullptr) return state.SkipWithError("no Direct3D 11 device");
    g::texture2d_desc desc;
    desc.width = kW;
    desc.height = kH;
    desc.fmt = g::format::nv12;
    // The texture must be created as shared for the handle requested in the loop to exist.
    desc.misc_flags = g::misc::shared;
    for (auto _ : state) {
        std::shared_ptr<g::texture2d> t;
        device->create_texture2d(desc, nullptr, 0, &t);
        benchmark::DoNotOptimize(t->shared_handle());
        t.reset();
    }
}

// The initializer registers the cases during static initialization, before main runs them. Both
// draw cases are fixed at 30 iterations, so they average over the same number of frames.
const bool kRegistered = [] {
    benchmark::RegisterBenchmark("accel_draw_1080p_nv12/miravon", DrawGpuFrames)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(30);
    benchmark::RegisterBenchmark("accel_draw_1080p_nv12/memory_upload", DrawMemoryFrames)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(30);
    benchmark::RegisterBenchmark("accel_frame_steady_1080p_nv12/miravon", SteadyPool)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("accel_frame_steady_1080p_nv12/new_shared_texture", NewSharedTextures)
        ->Unit(benchmark::kMicrosecond);
    // Only the pool has a goal: at least the throughput of creating a texture per frame. The draw
    // pair is reported without one.
    bench_goal("accel_frame_steady_1080p_nv12", 1.0);
    return true;
}();

}  // namespace
