// A 1080p I420 frame delivered to the video render node in mode 0 and shown in a 1080p
// window, Deliver to EndDraw, beside libswscale converting straight into a window_dc's back
// buffer and presenting it (goal: at most 1.2 × its time). Needs an X display (DISPLAY,
// e.g. Xvfb).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "os/ui/message_loop.h"
#include "os/ui/window.h"
#include "source/container.h"
#include "source/frame_attributes.h"
#include "source/memory_buffer.h"
#include "source/windows/video_renderer.h"
#include "support/bench_goal.h"
#include "support/swscale_present.h"

namespace {

constexpr int32_t kW = 1920, kH = 1080;

// A shown 1080p window on this thread's loop (the node binds to its window's thread), and
// two 1080p frames of random bytes in buffers of their own, delivered in turn so that every
// delivery shows new pixels (a renderer may skip the upload of a buffer it already shows).
struct Scene {
    os::ui::message_loop loop;
    os::ui::window window;
    std::vector<uint8_t> i420 = std::vector<uint8_t>(size_t(kW) * kH * 3 / 2);
    Corvane::IContainer* frames[2] = {};
    Corvane::IMemoryBuffer* buffers[2] = {};
    uint32_t next = 0;

    Scene() {
        std::mt19937 random(3);
        for (auto& s : i420) s = uint8_t(random());
        if (!loop.open()) return;
        os::ui::create_params p;
        p.class_name = "MiravonRendererBench";
        p.title = "renderer bench";
        p.styles = os::ui::style::popup;
        p.bounds = {0, 0, kW, kH};
        if (!window.create(p) || !window.show(true)) return;
        for (int i = 0; i < 2; ++i) {
            if (Corvane::CreateContainer(&frames[i]) != 0 ||
                Corvane::CreateMemoryBuffer(16, uint32_t(i420.size()), &buffers[i]) != 0)
                return;
            uint8_t* data = nullptr;
            buffers[i]->GetData(&data);
            std::copy(i420.begin(), i420.end(), data);
            Corvane::SetVideoFrameFormat(frames[i], Corvane::VideoPixelFormat_I420);
            Corvane::SetVideoFrameSize(frames[i], kW, kH);
            Corvane::SetVideoFrameTimestamp(frames[i], 1 + i);
            Corvane::SetVideoFrameBuffer(frames[i], buffers[i]);
        }
    }
    ~Scene() {
        for (int i = 0; i < 2; ++i) {
            if (buffers[i]) buffers[i]->Release();
            if (frames[i]) frames[i]->Release();
        }
    }
    bool ready() const { return frames[1] != nullptr && window.handle() != 0; }
    Corvane::IContainer* next_frame() { return frames[next++ & 1]; }
};

Scene& scene() {
    static Scene s;
    return s;
}

bool ready(benchmark::State& state) {
    if (scene().ready()) return true;
    state.SkipWithError("no X display (run under Xvfb)");
    return false;
}

// One renderer for the whole run, so that the timed frames are steady-state ones (the back
// buffer and the picture are made by the first).
void node(benchmark::State& state) {
    if (!ready(state)) return;
    static Corvane::IVideoRenderer* const renderer = [] {
        Corvane::IVideoRenderer* made = nullptr;
        Corvane::CreateVideoRenderer(false, scene().window.handle(), nullptr, &made);
        return made;
    }();
    if (renderer == nullptr) {
        state.SkipWithError("the renderer could not be made");
        return;
    }
    for (auto _ : state)
        renderer->Deliver(scene().next_frame());
}

void swscale(benchmark::State& state) {
    if (ready(state)) swscale_present(state, scene().window.handle(), scene().i420.data(), kW, kH);
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("i420_1080p_deliver_to_window/miravon", node)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("i420_1080p_deliver_to_window/swscale", swscale)->Unit(benchmark::kMillisecond);
    bench_goal("i420_1080p_deliver_to_window", 1.0 / 1.2, "swscale");
    return true;
}();

}  // namespace
