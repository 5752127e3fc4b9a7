// A 1920x1088 document page scrolled by one macroblock row, coded as a P picture after its
// IDR picture through the encoder's slice: the screen-content macroblock encoder and its
// decision ("miravon") beside the plain macroblock encoder and decision on the same pictures
// ("plain"), with every macroblock of the page in one content class: 1 (sc_mb_encode_p1080),
// or 0, 2 and 3 (sc_mb_encode_p1080_class0 …). Time per macroblock is printed; the goal of
// each class is the screen path at most 1.5 times the plain one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include "codec/avc/krv_enc_slice_data.h"
#include "support/bench_goal.h"
#include "tests/codec/avc/enc_slice_rig.h"

namespace {

using namespace ns_avc;
using enc_test::slice_rig;
using enc_test::yuv;

constexpr int kW = 120, kH = 68;

uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    return x;
}

// Dark strokes in 8x8 glyph cells on a light page, `scroll` rows further down the page.
void draw_document(yuv& pic, int scroll) {
    for (int y = 0; y < 16 * kH; ++y)
        for (int x = 0; x < 16 * kW; ++x) {
            const int py = y + scroll, cy = py % 8, cx = x % 8;
            const uint32_t cell = mix(uint32_t((py / 8) * 4096 + x / 8));
            pic.at(0, x, y) = cy >= 1 && cy <= 6 && ((cell >> (cy * 4 + cx / 2)) & 1) && cell % 5 ? 24 : 235;
        }
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < 8 * kH; ++y)
            for (int x = 0; x < 8 * kW; ++x)
                pic.at(p, x, y) = 128;
}

void code_scrolled_page(benchmark::State& state, int kind, uint8_t content_class) {
    yuv page(kW, kH), scrolled(kW, kH);
    draw_document(page, 0);
    draw_document(scrolled, 16);
    std::vector<uint8_t> classes(size_t(kW) * kH, content_class), level(classes.size(), 40), second(classes.size(), 8);
    const uint8_t* analysis[3] = {classes.data(), level.data(), second.data()};
    for (auto _ : state) {
        state.PauseTiming();
        slice_rig rig(kW, kH, {false, false, 28, 5, 0, false, 0, kind, kind ? 1 : 0});
        if (!rig.slice || rig.opened != 0) {
            state.SkipWithError("slice set-up failed");
            return;
        }
        if (kind) static_cast<krvCScEncSliceData*>(rig.slice->SliceData(0))->SetScAnalysis(analysis);
        if (rig.code(page) != 0) {
            state.SkipWithError("IDR picture failed");
            return;
        }
        state.ResumeTiming();
        if (rig.code(scrolled) != 0) {
            state.SkipWithError("P picture failed");
            return;
        }
    }
    state.counters["us_per_mb"] = benchmark::Counter(double(kW) * kH * 1e-6,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// Each class beside the plain path, timed again beside every class so that each ratio
// compares runs made at the same moment (the plain path ignores the classes).
const bool kRegistered = [] {
    for (const int content_class : {1, 0, 2, 3}) {
        const std::string group =
            content_class == 1 ? "sc_mb_encode_p1080" : "sc_mb_encode_p1080_class" + std::to_string(content_class);
        bench_goal(group.c_str(), 1.0 / 1.5, "plain");
        for (const int kind : {0, 1})
            benchmark::RegisterBenchmark((group + (kind ? "/miravon" : "/plain")).c_str(),
                                         [=](benchmark::State& state) {
                                             code_scrolled_page(state, kind, uint8_t(content_class));
                                         })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
    }
    return true;
}();

}  // namespace
