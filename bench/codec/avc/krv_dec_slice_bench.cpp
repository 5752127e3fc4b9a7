// Slice decoding of a one-slice 1280x720 CABAC stream: serial beside pipelined (a parser and
// reconstruction threads by rows) on a pool of 4, whole stream from memory, through the
// decode core. Prints the pipeline's speed-up; goal at least 1.6 where 4 cores exist.
#include <benchmark/benchmark.h>

#include <thread>

#include "codec/avc/core_driver.h"
#include "codec/avc/h264_stream.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

const std::vector<uint8_t>& stream_720p() {
    static const std::vector<uint8_t> s = krv_bench::make_x264_stream(1280, 720, 10, "bframes=0:weightp=1");
    return s;
}

void decode(benchmark::State& state, int threads) {
    const std::vector<uint8_t>& s = stream_720p();
    if (s.empty()) {
        state.SkipWithError("ffmpeg with libx264 is missing");
        return;
    }
    if (threads > 0 && std::thread::hardware_concurrency() < 4) {
        state.SkipWithError("fewer than 4 cores");
        return;
    }
    for (auto _ : state) {
        ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(threads > 0 ? threads : 1);
        miravon::test::core_driver core(threads > 0 ? threads : 1, threads > 0, ns_util::krv_detect_cpu_flags());
        core.params.refWidth = core.params.refHeight = 16;
        core.hash = false;
        const bool decoded = core.DecodeStream(s) == 0 && core.pictures == 10;
        ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
        if (!decoded) {
            state.SkipWithError("the stream does not decode");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10);
}

void decode_pipelined(benchmark::State& state) {
    decode(state, 4);
}
void decode_serial(benchmark::State& state) {
    decode(state, 0);
}

const bool kGoal = bench_goal("decode_720p_cabac_one_slice", 1.6);

}  // namespace

BENCHMARK(decode_pipelined)->Name("decode_720p_cabac_one_slice/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK(decode_serial)->Name("decode_720p_cabac_one_slice/serial")->Unit(benchmark::kMillisecond);
