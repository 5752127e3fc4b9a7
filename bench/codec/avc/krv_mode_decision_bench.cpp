// The P decision of one 720p picture (a textured picture panned by (4, -2) samples) per
// level, each beside level 2 ("level2"), so the printed ratio is the level's time per
// macroblock against level 2's. The levels trade time for quality by design: no goal. No
// library exposes a decision step; the comparison with a whole encoder comes with the
// encoder itself.
//
// The screen-content decision of a 1080p document page scrolled by 6 rows at level 5
// ("enc_md_screen1080p_level5"), its macroblocks with strokes of class 1, beside the plain
// decision of the same level on the same picture ("plain"). Goal: at most 1.5 times the plain
// time per macroblock. The counters say how many macroblocks were of each class.
//
// The search's share of a decision: one 16x16 search per macroblock (with its preparation)
// beside the whole level-2 and level-5 decisions ("decision"); the printed ratio is the
// share.
//
// Level 1, which re-encodes a decoded stream by following its records, beside level 2 on the
// same 720p picture ("level2"): every macroblock's input record a P 16x16 with the pan's
// vector, as a decoder records a stream coded with it, and no guidance flags. Goal: at most
// half of level 2's time per macroblock.
//
// The transcoder's decision on macroblocks whose input may be kept (the same picture, every
// input a P 16x16 with the pan's vector) beside the full P decision (level 4) on the same
// macroblocks ("full"): keeping the input is the point of the transcoder, goal at most a
// quarter of the full decision's time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/krv_trc_mode_decision.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"
#include "tests/codec/avc/enc_picture_harness.h"

namespace {

using enc_test::picture_harness;
using enc_test::texture;

constexpr int kSliceP = 0;

const bool trc_goal = bench_goal("trc_md_p720_inherit", 4.0);

std::unique_ptr<picture_harness> panned_720p(uint8_t level) {
    static const texture t(720);
    auto h = std::make_unique<picture_harness>(1280, 720, ns_util::g_krvCpuFlags);
    h->fill([](int p, int x, int y) { return t.at(x + 4 + 300 * p, y - 2 + 300 * p); },
            [](int p, int x, int y) { return t.at(x + 300 * p, y + 300 * p); });
    h->picture.md_level = level;
    h->picture.me_method = 4;
    h->md->SetPicture(&h->picture, 26);
    return h;
}

void decide(benchmark::State& state, uint8_t level) {
    const auto h = panned_720p(level);
    if (h->created != 0) return state.SkipWithError("the mode decision could not be created");
    for (auto _ : state)
        if (h->walk(kSliceP, [](int) {}) != 0) return state.SkipWithError("a decision failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * h->wmb * h->hmb);
}

void search_only(benchmark::State& state, uint8_t level) {
    const auto h = panned_720p(level);
    if (h->created != 0) return state.SkipWithError("the mode decision could not be created");
    // The decided motion field, so that every search sees its neighbours' vectors.
    h->walk(kSliceP, [](int) {});
    for (auto _ : state)
        for (int n = 0; n < h->wmb * h->hmb; ++n) {
            h->place(n);
            h->md->PrepareInterMb();
            benchmark::DoNotOptimize(h->md->SearchInter16x16());
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * h->wmb * h->hmb);
}

void follow_input(benchmark::State& state) {
    const auto h = panned_720p(1);
    if (h->created != 0) return state.SkipWithError("the mode decision could not be created");
    ns_avc::krvTrcMbRecord input{};
    input.type = ns_avc::kMbP16x16;
    for (auto& v : input.mv) {
        v[0] = 16;
        v[1] = -8;
    }
    input.qp = 26;
    ns_avc::krvTrcGuidanceRecord guidance{};
    guidance.mv[0] = 16;
    guidance.mv[1] = -8;
    // The walk places everything but the records: every macroblock reads these two.
    h->ctx.transcode_record = &input;
    h->ctx.guidance_record = &guidance;
    for (auto _ : state)
        if (h->walk(kSliceP, [](int) {}) != 0) return state.SkipWithError("a decision failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * h->wmb * h->hmb);
}

void trc_inherit(benchmark::State& state) {
    const auto h = panned_720p(1);
    uint32_t code = 1;
    auto* trc = ns_avc::krvCTrcScModeDecision::Create(&code, 0, ns_util::g_krvCpuFlags, &h->ctx, &h->scratch, nullptr,
                                                      &h->cursor_ptr, &h->res.rec_ptr, h->res.tq.get());
    if (!trc) return state.SkipWithError("the transcoder's decision could not be created");
    h->md.reset(trc);
    h->md->SetPicture(&h->picture, 26);
    h->ctx.ref_count_l0 = 1;
    std::vector<uint32_t> map(size_t(h->wmb) * h->hmb, ns_avc::kTrcMapDecoded);
    std::vector<ns_avc::krvTrcScMbInput> in(map.size());
    for (size_t n = 0; n < in.size(); ++n) {
        in[n].inherit = 1;
        std::fill_n(in[n].mv, 16, ns_avc::krvPackMv(16, -8));
        in[n].map = &map[n];
        in[n].ref_map[0] = &map[n];
        in[n].slice_qp = 26;
        in[n].max_vmv_r = 512;
    }
    for (auto _ : state) {
        std::fill(h->slice.begin(), h->slice.end(), 0);
        for (int n = 0; n < h->wmb * h->hmb; ++n) {
            h->place(n);
            in[size_t(n)].type = ns_avc::kMbP16x16;
            trc->SetInput(&in[size_t(n)]);
            if (h->md->Decide(kSliceP) != 0) return state.SkipWithError("a decision failed");
            h->slice[size_t(n)] = 1;
            // As the full decision's walk: the reconstruction takes the source.
            for (int p = 0; p < 3; ++p) {
                const int s = p ? 8 : 16;
                for (int y = 0; y < s; ++y)
                    std::memcpy(h->ctx.recon[p] + y * (p ? h->stride / 2 : h->stride),
                                h->ctx.src[p] + y * (p ? h->w / 2 : h->w), size_t(s));
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * h->wmb * h->hmb);
}

// Dark glyph-like strokes in lines of text on a light page, 16 rows to a line.
uint8_t document(int p, int x, int y) {
    if (p) return uint8_t(126 + p);
    const bool stroke = (y % 16) < 11 && (x % 300) < 260 && ((x * 7 + y * 13 + (x * y) % 7) % 23) < 6;
    return uint8_t(stroke ? 30 : 236);
}

void decide_screen(benchmark::State& state, bool screen) {
    auto h = std::make_unique<picture_harness>(1920, 1088, ns_util::g_krvCpuFlags);
    if (screen) h->use_screen_decision(ns_util::g_krvCpuFlags);
    if (h->created != 0) return state.SkipWithError("the mode decision could not be created");
    h->fill([](int p, int x, int y) { return document(p, x, y + (p ? 3 : 6)); }, document);
    int64_t text = 0;
    if (screen)
        for (int n = 0; n < h->wmb * h->hmb; ++n) {
            const int x0 = 16 * (n % h->wmb), y0 = 16 * (n / h->wmb);
            bool strokes = false;
            for (int y = 0; y < 16 && !strokes; ++y)
                for (int x = 0; x < 16 && !strokes; ++x)
                    strokes = h->src_at(0, x0 + x, y0 + y) < 128;
            h->sc_class[size_t(n)] = strokes;
            text += strokes;
        }
    h->picture.md_level = 5;
    h->picture.me_method = 4;
    h->md->SetPicture(&h->picture, 26);
    for (auto _ : state) {
        if (screen) std::fill(h->skip_map.begin(), h->skip_map.end(), 0);
        if (h->walk(kSliceP, [](int) {}) != 0) return state.SkipWithError("a decision failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * h->wmb * h->hmb);
    state.counters["class1_mbs"] = double(text);
    state.counters["class0_mbs"] = double(h->wmb * h->hmb - text);
}

const bool kScreenGoal = bench_goal("enc_md_screen1080p_level5", 1.0 / 1.5);
const bool kLevel1Goal = bench_goal("enc_md_p720_level1", 2.0);

}  // namespace

BENCHMARK(trc_inherit)->Name("trc_md_p720_inherit/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, full, 4)->Name("trc_md_p720_inherit/full")->Unit(benchmark::kMillisecond);
BENCHMARK(follow_input)->Name("enc_md_p720_level1/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, l1base, 2)->Name("enc_md_p720_level1/level2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, l3, 3)->Name("enc_md_p720_level3/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, l3base, 2)->Name("enc_md_p720_level3/level2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, l4, 4)->Name("enc_md_p720_level4/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, l4base, 2)->Name("enc_md_p720_level4/level2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, l5, 5)->Name("enc_md_p720_level5/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, l5base, 2)->Name("enc_md_p720_level5/level2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide_screen, screen, true)->Name("enc_md_screen1080p_level5/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide_screen, plain, false)->Name("enc_md_screen1080p_level5/plain")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_only, s2, 2)->Name("enc_md_search_share_level2/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, d2, 2)->Name("enc_md_search_share_level2/decision")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_only, s5, 5)->Name("enc_md_search_share_level5/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, d5, 5)->Name("enc_md_search_share_level5/decision")->Unit(benchmark::kMillisecond);
