// Copy-back of a 1920x1080 NV12 picture from the test device's mapped surface into the
// hardware core's copy buffer, by both paths (the whole block at the device's pitch, and row by
// row at the picture's width when the block does not fit), beside libyuv's NV12Copy of the
// same planes. Goal: at most 1.1 times libyuv's time.
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>

#include <vector>

#include "codec/avc/fake_accelerator.h"
#include "codec/avc/krv_hw_decode_core.h"
#include "support/bench_goal.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

struct mapped {
    miravon::test::fake_accelerator device{{}};
    const uint8_t* data = nullptr;
    uint32_t pitch = 0;
    size_t chroma = 0;
    explicit mapped(int pitch_bytes) {
        device.pitch = pitch_bytes;
        device.create_decoder(kWidth, kHeight, 1);
        device.map_surface(0, &data, &pitch, &chroma);
    }
};

// block: the copy buffer holds the picture at the device's pitch; rows: only at its width.
void ours(benchmark::State& state, bool block) {
    mapped m(block ? kWidth : 2048);
    const size_t capacity = static_cast<size_t>(m.pitch) * kHeight * 3 / 2;
    std::vector<uint8_t> buffer(block ? capacity : static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ns_avc::krvCopyBackNv12(m.data, m.pitch, m.chroma, kWidth, kHeight, buffer.data(), buffer.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3 / 2);
}

void libyuv_copy(benchmark::State& state, bool block) {
    mapped m(block ? kWidth : 2048);
    const int stride = block ? static_cast<int>(m.pitch) : kWidth;
    std::vector<uint8_t> buffer(static_cast<size_t>(stride) * kHeight * 3 / 2);
    uint8_t* uv = buffer.data() + static_cast<size_t>(stride) * kHeight;
    for (auto _ : state) {
        libyuv::NV12Copy(m.data, static_cast<int>(m.pitch), m.data + m.chroma, static_cast<int>(m.pitch), buffer.data(),
                         stride, uv, stride, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3 / 2);
}

void block_ours(benchmark::State& s) { ours(s, true); }
void block_libyuv(benchmark::State& s) { libyuv_copy(s, true); }
void rows_ours(benchmark::State& s) { ours(s, false); }
void rows_libyuv(benchmark::State& s) { libyuv_copy(s, false); }

const bool kBlockGoal = bench_goal("hw_copy_back_1080p_block", 1.0 / 1.1, "libyuv");
const bool kRowsGoal = bench_goal("hw_copy_back_1080p_rows", 1.0 / 1.1, "libyuv");

}  // namespace

BENCHMARK(block_ours)->Name("hw_copy_back_1080p_block/miravon")->Unit(benchmark::kMicrosecond);
BENCHMARK(block_libyuv)->Name("hw_copy_back_1080p_block/libyuv")->Unit(benchmark::kMicrosecond);
BENCHMARK(rows_ours)->Name("hw_copy_back_1080p_rows/miravon")->Unit(benchmark::kMicrosecond);
BENCHMARK(rows_libyuv)->Name("hw_copy_back_1080p_rows/libyuv")->Unit(benchmark::kMicrosecond);
