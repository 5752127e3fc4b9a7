// The codec's memory in its steady state, beside the established ways of doing the same:
// - a decoder's picture buffer (a padded 1920 × 1080 I420 picture, 32-aligned) taken from
//   its pool and given back, beside FFmpeg's buffer pool (av_buffer_pool_get and
//   av_buffer_unref), which hands out recycled buffers of one size the same way (FFmpeg's
//   pool also takes a lock, as it may be used from several threads; the codec's pool
//   belongs to one decoder thread and takes none);
// - a 32-aligned block allocated and freed, 4 KiB to 3 MiB, beside posix_memalign.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "codec/util/krv_buffer_pool.h"
#include "codec/util/krv_memory.h"
#include "support/bench_goal.h"

extern "C" {
#include <libavutil/buffer.h>
}

namespace {

// 1920 × 1080 in 16-line macroblocks, with a 32-pixel border on every side.
constexpr int kPaddedWidth = 1920 + 2 * 32;
constexpr int kPaddedHeight = 1088 + 2 * 32;
constexpr int kPictureBytes = kPaddedWidth * kPaddedHeight * 3 / 2;

void picture_buffer_miravon(benchmark::State& state) {
    // As the decoder configures its own pool.
    auto allocator = ns_util::krvCAllocator::Create(nullptr);
    allocator->SetMaxBufferNum(1);
    allocator->SetBufferNumPerAlloc(1);
    int unsplit = 0;
    for (auto _ : state) {
        auto* data = static_cast<uint8_t*>(allocator->Alloc(&unsplit, kPictureBytes));
        data[0] = 1;
        benchmark::DoNotOptimize(data);
        allocator->ReleaseBuffer(data, 0);
    }
}

void picture_buffer_ffmpeg(benchmark::State& state) {
    AVBufferPool* pool = av_buffer_pool_init(kPictureBytes, nullptr);
    for (auto _ : state) {
        AVBufferRef* buffer = av_buffer_pool_get(pool);
        buffer->data[0] = 1;
        benchmark::DoNotOptimize(buffer->data);
        av_buffer_unref(&buffer);
    }
    av_buffer_pool_uninit(&pool);
}

void aligned_block_miravon(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        auto* block = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(bytes, 0, 0));
        block[0] = 1;
        benchmark::DoNotOptimize(block);
        ns_util::krv_aligned_free(block);
    }
}

void aligned_block_posix(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* block = nullptr;
        if (posix_memalign(&block, ns_util::kKrvAlignment, bytes) != 0) state.SkipWithError("no memory");
        static_cast<uint8_t*>(block)[0] = 1;
        benchmark::DoNotOptimize(block);
        free(block);
    }
}

// Goals: the pool no slower than FFmpeg's; the aligned block at most 1.2 × the time of
// posix_memalign (throughput at least 1 / 1.2).
const bool kGoals = [] {
    bench_goal("picture_buffer_get_release", 1.0);
    for (const char* size : {"4096", "65536", "1048576", "3145728"})
        bench_goal((std::string("aligned_malloc_free/") + size).c_str(), 1.0 / 1.2);
    return true;
}();

}  // namespace

BENCHMARK(picture_buffer_miravon)->Name("picture_buffer_get_release/miravon");
BENCHMARK(picture_buffer_ffmpeg)->Name("picture_buffer_get_release/ffmpeg");
BENCHMARK(aligned_block_miravon)
    ->Name("aligned_malloc_free/miravon")
    ->Arg(4096)
    ->Arg(65536)
    ->Arg(1 << 20)
    ->Arg(3 << 20);
BENCHMARK(aligned_block_posix)
    ->Name("aligned_malloc_free/posix_memalign")
    ->Arg(4096)
    ->Arg(65536)
    ->Arg(1 << 20)
    ->Arg(3 << 20);
