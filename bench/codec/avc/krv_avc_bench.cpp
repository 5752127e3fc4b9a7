// The byte-stream side of the codec:
// - removing emulation-prevention bytes from the slice units of a 1080p libx264 stream,
//   beside memcpy of the same bytes (the least any conversion costs: each byte read and
//   written once); the goal is half memcpy's throughput.
#include <benchmark/benchmark.h>

#include <cstring>

#include "codec/avc/h264_stream.h"
#include "codec/avc/krv_dec_bitstream.h"
#include "support/bench_goal.h"

namespace {

const bool ebsp_goal = bench_goal("ebsp_to_rbsp_1080p_slices", 0.5);

struct slice_units {
    std::vector<std::vector<uint8_t>> units;
    size_t bytes = 0;
    size_t largest = 0;
};

const slice_units& slices_1080p() {
    static const slice_units s = [] {
        slice_units out;
        for (auto& unit : krv_bench::nal_units(krv_bench::make_x264_stream(1920, 1080, 30, "keyint=15"))) {
            const int type = unit.empty() ? 0 : unit[0] & 31;
            if (type != 1 && type != 5) continue;
            out.bytes += unit.size();
            out.largest = std::max(out.largest, unit.size());
            out.units.push_back(std::move(unit));
        }
        return out;
    }();
    return s;
}

void ebsp_to_rbsp_miravon(benchmark::State& state) {
    const auto& s = slices_1080p();
    if (s.units.empty()) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    std::vector<uint8_t> out(s.largest);
    for (auto _ : state) {
        for (const auto& unit : s.units) {
            int32_t length = 0;
            ns_avc::krvEbspToRbsp(out.data(), unit.data(), &length, static_cast<int32_t>(unit.size()), 2);
            benchmark::DoNotOptimize(length);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

void ebsp_to_rbsp_memcpy(benchmark::State& state) {
    const auto& s = slices_1080p();
    if (s.units.empty()) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    std::vector<uint8_t> out(s.largest);
    for (auto _ : state) {
        for (const auto& unit : s.units) {
            std::memcpy(out.data(), unit.data(), unit.size());
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

BENCHMARK(ebsp_to_rbsp_miravon)->Name("ebsp_to_rbsp_1080p_slices/miravon");
BENCHMARK(ebsp_to_rbsp_memcpy)->Name("ebsp_to_rbsp_1080p_slices/memcpy");

}  // namespace
