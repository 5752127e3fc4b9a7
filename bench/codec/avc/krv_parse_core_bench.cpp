// A 1920x1080 CABAC stream parsed in decoder mode 2 beside the full decode of the same
// stream, one thread, from memory. The hardware decoder's companion parses every picture
// the GPU decodes, so parsing should cost at most 0.4 of decoding.
#include <benchmark/benchmark.h>

#include "codec/avc/core_driver.h"
#include "codec/avc/h264_stream.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

constexpr int kPictures = 10;

const std::vector<uint8_t>& stream_1080p() {
    static const std::vector<uint8_t> s = krv_bench::make_x264_stream(1920, 1080, kPictures, "bframes=0:weightp=1");
    return s;
}

void run(benchmark::State& state, int kind) {
    const std::vector<uint8_t>& s = stream_1080p();
    if (s.empty()) return state.SkipWithError("ffmpeg with libx264 is missing");
    for (auto _ : state) {
        miravon::test::core_driver core(1, 0, ns_util::krv_detect_cpu_flags(), kind);
        core.hash = false;
        if (core.DecodeStream(s) != 0 || core.pictures != kPictures) return state.SkipWithError("the stream does not decode");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPictures);
}

void parse_only(benchmark::State& state) {
    run(state, 0x20);
}
void full_decode(benchmark::State& state) {
    run(state, 0x00);
}

const bool kGoal = bench_goal("parse_1080p_cabac", 1.0 / 0.4, "full");

}  // namespace

BENCHMARK(parse_only)->Name("parse_1080p_cabac/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK(full_decode)->Name("parse_1080p_cabac/full")->Unit(benchmark::kMillisecond);
