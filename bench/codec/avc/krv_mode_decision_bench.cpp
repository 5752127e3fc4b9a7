// The P decision of one 720p picture (a textured picture panned by (4, -2) samples) per
// level, each beside level 2 ("level2"), so the printed ratio is the level's time per
// macroblock against level 2's. The levels trade time for quality by design: no goal. No
// library exposes a decision step; the comparison with a whole encoder comes with the
// encoder itself.
//
// The search's share of a decision: one 16x16 search per macroblock (with its preparation)
// beside the whole level-2 and level-5 decisions ("decision"); the printed ratio is the
// share.
#include <benchmark/benchmark.h>

#include <memory>

#include "codec/util/krv_cpu.h"
#include "tests/codec/avc/enc_picture_harness.h"

namespace {

using enc_test::picture_harness;
using enc_test::texture;

constexpr int kSliceP = 0;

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

}  // namespace

BENCHMARK_CAPTURE(decide, l3, 3)->Name("enc_md_p720_level3/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, l3base, 2)->Name("enc_md_p720_level3/level2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, l4, 4)->Name("enc_md_p720_level4/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, l4base, 2)->Name("enc_md_p720_level4/level2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, l5, 5)->Name("enc_md_p720_level5/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, l5base, 2)->Name("enc_md_p720_level5/level2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_only, s2, 2)->Name("enc_md_search_share_level2/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, d2, 2)->Name("enc_md_search_share_level2/decision")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_only, s5, 5)->Name("enc_md_search_share_level5/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decide, d5, 5)->Name("enc_md_search_share_level5/decision")->Unit(benchmark::kMillisecond);
