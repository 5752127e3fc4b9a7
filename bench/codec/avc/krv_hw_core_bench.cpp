// The hardware decode core's own work on a 1920x1080 four-slice picture (its parser preparing
// the slices, the device buffers filled, the submission handed to the core's worker and
// waited for) beside the parse-only core parsing the same access unit without a viewer, one
// thread. The device takes the buffers and decodes nothing. Goal: at most 1.2 times the parse.
#include <benchmark/benchmark.h>

#include <memory>

#include "codec/avc/core_driver.h"
#include "codec/avc/fake_accelerator.h"
#include "codec/avc/h264_stream.h"
#include "codec/avc/krv_hw_decode_core.h"
#include "codec/avc/krv_lite_parse.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

// The first access unit (parameter sets and the IDR picture's four slices) as RBSP units.
const miravon::test::unit_list& idr_1080p() {
    // Built on the first call and kept, so the stream is encoded once and both benchmarks work on
    // the same units. An empty list means the encoder gave nothing, and each benchmark then skips
    // itself.
    static const miravon::test::unit_list unit = [] {
        const std::vector<uint8_t> s = krv_bench::make_x264_stream(1920, 1080, 1, "bframes=0:slices=4");
        return miravon::test::nal_units(s);
    }();
    return unit;
}

// The list holds plain pointers into the headers and readers owned by the two vectors. Growth of a
// vector moves the unique_ptrs, not the objects they own, so pointers stored earlier stay valid.
struct slots {
    std::vector<std::unique_ptr<ns_avc::krvCNalHdrParser>> headers;
    std::vector<std::unique_ptr<ns_avc::krvCDecBitstream>> readers;
    std::vector<ns_avc::krvNalSlot> list;
    explicit slots(const miravon::test::unit_list& units) {
        for (size_t i = 0; i < units.size(); ++i) {
            headers.push_back(std::make_unique<ns_avc::krvCNalHdrParser>());
            readers.push_back(std::make_unique<ns_avc::krvCDecBitstream>());
            list.push_back({headers.back().get(), readers.back().get()});
        }
    }
    // Parsing moves the readers forward, so they must be set back to the start of their units
    // before each pass. The constructor leaves them without data, and the units given here must be
    // no more than those it was built with.
    void rewind(const miravon::test::unit_list& units) {
        for (size_t i = 0; i < units.size(); ++i)
            readers[i]->Init(units[i].data(), static_cast<int32_t>(units[i].size()));
    }
};

void hardware_core(benchmark::State& state) {
    const miravon::test::unit_list& unit = idr_1080p();
    if (unit.empty()) return state.SkipWithError("ffmpeg with libx264 is missing");
    miravon::test::fake_accelerator* device = nullptr;
    // Ownership of the device passes to the core. The factory leaves a plain pointer behind so
    // that the loop can empty the device's records, and it is good only while the core lives.
    ns_avc::krvCVaHwDecodeCore core(0, [&device](int) {
        auto d = std::make_unique<miravon::test::fake_accelerator>(std::vector<uint8_t>{});
        d->decode_pictures = false;
        device = d.get();
        return d;
    });
    int api = 0;
    if (core.Open() != 0 || core.Setup(0x20, &api) != 0) return state.SkipWithError("the core does not open");
    slots s(unit);
    s.rewind(unit);
    ns_avc::krvCLiteParse lite;
    ns_avc::krvHwDecRequest request = {};
    // The lite parser reads the same slots once, outside the timing, only to fill the request the
    // core takes its sequence from. It uses the readers up, which is one reason the loop starts
    // with a rewind.
    if (lite.Init() != 0 || lite.Parse(s.list.data(), static_cast<int>(s.list.size()), &request) != 0 ||
        core.SetSequence(&request) != 0)
        return state.SkipWithError("the stream does not set up");
    ns_avc::krvDecodeParams params = {};
    // The units come as RBSP, and this setting has to agree with that.
    params.rbspMode = 1;
    params.tuning = 1;
    core.SetDecodeControl(&params);
    core.SetCopyBack(0);
    for (auto _ : state) {
        s.rewind(unit);
        ns_util::krvPicture* picture = nullptr;
        int status = 0;
        if (core.Decode(nullptr, s.list.data(), static_cast<int>(s.list.size()), &picture, &status) != 0 ||
            picture == nullptr)
            return state.SkipWithError("the picture does not decode");
        core.EndPicture();
        // Emptied on every pass, so that what the device notes for one picture does not pile up
        // over the iterations.
        device->submitted.clear();
        device->slices_per_picture.clear();
        device->matrices.clear();
        device->slice_controls.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void parse_only(benchmark::State& state) {
    const miravon::test::unit_list& unit = idr_1080p();
    if (unit.empty()) return state.SkipWithError("ffmpeg with libx264 is missing");
    miravon::test::core_driver core(1, 0, ns_util::krv_detect_cpu_flags(), 0x20);
    core.hash = false;
    for (auto _ : state)
        if (core.Decode(unit) != 0) return state.SkipWithError("the picture does not parse");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The number is the least ratio of the other row's time to ours: with a parse of 100 us the core
// may take 120 us, and 100 / 120 is 1 / 1.2.
const bool kGoal = bench_goal("hw_core_1080p_4slices", 1.0 / 1.2, "parse");

}  // namespace

BENCHMARK(hardware_core)->Name("hw_core_1080p_4slices/miravon")->Unit(benchmark::kMicrosecond);
BENCHMARK(parse_only)->Name("hw_core_1080p_4slices/parse")->Unit(benchmark::kMicrosecond);
