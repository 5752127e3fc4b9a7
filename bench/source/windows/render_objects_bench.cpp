// A render frame fed 1080p I420 frames into a 1080p memory render context: frames that
// repeat the held buffer (no upload, "miravon") beside frames that each bring a new buffer
// (conversion and upload, "upload"), with SetFrame then Draw, and with SetFrame alone.
// Goal: the repeated frame costs at most 5 % of the new one. With Draw, both sides also
// composite the whole picture into the back buffer, which bounds the ratio.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "source/frame_attributes.h"
#include "source/windows/render_context.h"
#include "source/windows/render_objects.h"
#include "support/bench_goal.h"

namespace {

using namespace Corvane;

constexpr uint32_t kW = 1920, kH = 1080, kBytes = kW * kH * 3 / 2;
constexpr CorvaneRect kRect{0, 0, int32_t(kW), int32_t(kH)};

template <class T>
struct Held {
    T* p = nullptr;
    ~Held() {
        if (p) p->Release();
    }
};

IMemoryBuffer* MakeBuffer(IMemoryBufferAllocator* allocator, uint8_t fill) {
    IMemoryBuffer* buffer = nullptr;
    if (allocator->Alloc(kBytes, &buffer) != CORVANE_OK) return nullptr;
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memset(data, fill, kBytes);
    return buffer;
}

// A frame over `buffer`, as a decoder delivers one.
IContainer* MakeFrame(IMemoryBuffer* buffer, uint32_t timestamp) {
    IContainer* frame = nullptr;
    CreateFrameContainer(&frame);
    SetVideoFrameFormat(frame, VideoPixelFormat_I420);
    SetVideoFrameFormatFlag(frame, 0);
    SetVideoFrameSize(frame, kW, kH);
    SetVideoFrameValidRect(frame, {0, 0, int32_t(kW), int32_t(kH)});
    SetVideoFrameTimestamp(frame, timestamp);
    SetVideoFrameBuffer(frame, buffer);
    return frame;
}

// Both sides build a frame per iteration; the new-buffer side takes the next of four filled
// buffers (no allocation or filling inside the loop), the other repeats the first.
void set_frame(benchmark::State& state, bool newBuffer, bool draw) {
    Held<IRenderContext> context;
    Held<IMemoryBufferAllocator> allocator;
    Held<IRenderFrame> object;
    if (CreateRenderContextWinMemory(kRect, &context.p) != CORVANE_OK ||
        !CreatePlainFrameAllocator(&allocator.p) || context.p->CreateRenderFrame(&object.p) != CORVANE_OK) {
        state.SkipWithError("no memory render context");
        return;
    }
    std::vector<IMemoryBuffer*> buffers;
    for (int i = 0; i < 4; ++i)
        buffers.push_back(MakeBuffer(allocator.p, uint8_t(64 + i * 30)));
    uint32_t timestamp = 0;
    for (auto _ : state) {
        IContainer* frame = MakeFrame(buffers[newBuffer ? timestamp % 4 : 0], timestamp);
        ++timestamp;
        object.p->SetFrame(frame, 0, 0, 0, kRect, kRect);
        frame->Release();
        if (draw) {
            context.p->BeginDraw();
            object.p->Draw();
            context.p->EndDraw();
        }
        benchmark::ClobberMemory();
    }
    for (IMemoryBuffer* b : buffers)
        b->Release();
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("setframe_draw_1080p_i420/miravon", set_frame, false, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("setframe_draw_1080p_i420/upload", set_frame, true, true)
        ->Unit(benchmark::kMillisecond);
    bench_goal("setframe_draw_1080p_i420", 20.0);  // 5 %
    // SetFrame alone: what the render object itself decides and pushes.
    benchmark::RegisterBenchmark("setframe_1080p_i420/miravon", set_frame, false, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("setframe_1080p_i420/upload", set_frame, true, false)
        ->Unit(benchmark::kMicrosecond);
    bench_goal("setframe_1080p_i420", 20.0);
    return true;
}();

}  // namespace
