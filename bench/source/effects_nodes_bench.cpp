// The background extractor's own cost: one 1280 x 720 I420 frame through the node's Deliver
// (locking, the pending steps, the output buffer and frame, the delivery) beside background
// extraction called directly on the same frame into a buffer of the same size (goal: the
// node within 1.05 x the direct call's time). Both use the same processing path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/image_kernels.h"
#include "source/recyclable_memory_buffer.h"
#include "source/video_background_nodes.h"
#include "support/bench_goal.h"

namespace {

using namespace Corvane;

constexpr uint32_t kW = 1280, kH = 720;

CTvnPtr<IMemoryBufferAllocator> Allocator() {
    IMemoryBufferAllocator* made = nullptr;
    CreateRecyclableMemoryBufferAllocator(64, "bench", &made);
    return CTvnPtr<IMemoryBufferAllocator>(made);
}

// A green backdrop with a grey block in the middle.
CTvnPtr<IContainer> Frame(IMemoryBufferAllocator* allocator) {
    IMemoryBuffer* buffer = nullptr;
    allocator->Alloc(kW * kH * 3 / 2, &buffer);
    const CTvnPtr<IMemoryBuffer> held(buffer);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    buffer->SetLength(kW * kH * 3 / 2);
    const I420PlanesAt p(data, kW, kH);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            p.y[y * kW + x] = (x > 480 && x < 800 && y > 200) ? 128 : 145;
    std::memset(p.u, 54, kW * kH / 4);
    std::memset(p.v, 34, kW * kH / 4);
    IContainer* frame = nullptr;
    CreateFrameContainer(&frame);
    SetVideoFrameBuffer(frame, buffer);
    SetVideoFrameFormat(frame, VideoPixelFormat_I420);
    SetVideoFrameSize(frame, kW, kH);
    SetVideoFrameTimestamp(frame, 1);
    frame->Lock();
    return CTvnPtr<IContainer>(frame);
}

const BackdropColour kGreen{0x00203040, 0, 200, 0, 255};

void extractor_node(benchmark::State& state) {
    const auto allocator = Allocator();
    // Enabled with a given backdrop, feeding nothing.
    auto* node = new CVideoBackgroundExtractor;
    node->AddRef();
    const CTvnPtr<CVideoBackgroundExtractor> hold(node);
    node->Init(nullptr, allocator.get());
    node->SetBackdrop(&kGreen);
    const auto frame = Frame(allocator.get());
    for (auto _ : state) node->Deliver(frame.get());
}

void extractor_direct(benchmark::State& state) {
    const auto allocator = Allocator();
    CVideoRhqProcess process;
    process.SetBackgroundExtractParams(static_cast<int32_t>(kGreen.control), kGreen.red, kGreen.green, kGreen.blue);
    const auto frame = Frame(allocator.get());
    const I420PlanesAt src(GetVideoFrameData(frame.get()), kW, kH);
    for (auto _ : state) {
        IMemoryBuffer* out = nullptr;
        allocator->Alloc(kW * kH * 3 / 2, &out);
        const CTvnPtr<IMemoryBuffer> held(out);
        uint8_t* data = nullptr;
        out->GetData(&data);
        const I420PlanesAt dst(data, kW, kH);
        benchmark::DoNotOptimize(process.ExtractBackgroundRotated_I420(
            0, src.y, src.u, src.v, src.lumaStride, src.chromaStride, TvnSize{kW, kH}, dst.y, dst.u, dst.v,
            dst.lumaStride, dst.chromaStride, TvnSize{kW, kH}));
    }
}

const bool kGoals = [] {
    bench_goal("background_extractor_720p", 1.0 / 1.05);
    return true;
}();

}  // namespace

BENCHMARK(extractor_node)->Name("background_extractor_720p/miravon");
BENCHMARK(extractor_direct)->Name("background_extractor_720p/method14");
