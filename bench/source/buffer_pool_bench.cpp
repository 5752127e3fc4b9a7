// Taking a frame buffer from a pool and giving it back, in the steady state of a stream of
// I420 pictures (1280 × 720 and 1920 × 1080): the pooled frame allocator beside FFmpeg's
// buffer pool, which does the same job with the same guarantees (reference counted buffers,
// returned from any thread, one lock per take and return).
#include <benchmark/benchmark.h>

#include "source/recyclable_memory_buffer.h"

extern "C" {
#include <libavutil/buffer.h>
}

namespace {

uint32_t frame_bytes(const benchmark::State& state) {
    return static_cast<uint32_t>(state.range(0) * state.range(1) * 3 / 2);
}

void take_return_miravon(benchmark::State& state) {
    const uint32_t bytes = frame_bytes(state);
    Corvane::IMemoryBufferAllocator* allocator = nullptr;
    Corvane::CreateRecyclableMemoryBufferAllocator(64, "bench", &allocator);
    for (auto _ : state) {
        Corvane::IMemoryBuffer* buffer = nullptr;
        allocator->Alloc(bytes, &buffer);
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        data[0] = 1;
        benchmark::DoNotOptimize(data);
        buffer->Release();
    }
    allocator->Release();
}

void take_return_ffmpeg(benchmark::State& state) {
    const uint32_t bytes = frame_bytes(state);
    AVBufferPool* pool = av_buffer_pool_init(bytes, nullptr);
    for (auto _ : state) {
        AVBufferRef* buffer = av_buffer_pool_get(pool);
        buffer->data[0] = 1;
        benchmark::DoNotOptimize(buffer->data);
        av_buffer_unref(&buffer);
    }
    av_buffer_pool_uninit(&pool);
}

}  // namespace

BENCHMARK(take_return_miravon)->Name("frame_buffer_take_return/miravon")->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(take_return_ffmpeg)->Name("frame_buffer_take_return/ffmpeg")->Args({1280, 720})->Args({1920, 1080});
