// Scene analysis of a 1920x1088 screen picture against three references: the previous
// picture, scrolled by 48 lines and given with its move vector, and two older pictures that
// match most of the picture. Every reference is compared in full (no incremental test), at
// 4 jobs ("miravon") beside the same work at 1 job. No library implements this analysis; the
// ratio of 4 jobs over 1 is the speed-up of the row split, which should be 2 or more where
// the process may use at least four processors.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/dec_test_support.h"
#include "codec/avc/krv_sc_scene_analysis.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_thread_pool.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;

constexpr int kWidth = 1920, kHeight = 1088, kMbs = (kWidth / 16) * (kHeight / 16);

int usable_processors() {
    int n = 1;
    ns_util::krv_get_processor_num(&n);
    return n;
}

const bool kGoal = usable_processors() >= 4 && bench_goal("sc_scene_analysis_1080p", 2.0, "1_job");

struct screen {
    counting_callback cb;
    std::unique_ptr<ns_util::krvCAllocator> allocator = ns_util::krvCAllocator::Create(&cb);
    krvCDpbMgr dpb{allocator.get()};
    krvSrcInfo info[4] = {};
    std::vector<uint8_t> maps[4];

    screen() {
        dpb.Init(kWidth, kHeight, {0, 0, kWidth, kHeight}, 4);
        std::mt19937 rng(3);
        for (int i = 0; i < 4; ++i) {
            krvCYuvPicture* p = dpb.picture(i);
            krvAttachPictureBuffer(p);
            maps[i].assign(kMbs, 0);
            info[i].match_map = maps[i].data();
            p->picture_record = &info[i];
            p->FrameNum = 20 - i;
        }
        // Picture 1 is the previous picture; the current one (0) shows it scrolled up by 48
        // lines; pictures 2 and 3 are older states of the previous picture.
        krvCYuvPicture *cur = dpb.picture(0), *prev = dpb.picture(1);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                prev->y()[y * prev->luma_stride() + x] = uint8_t((x / 8 + y / 12) * 37 + rng() % 3);
        for (int y = 0; y < kHeight / 2; ++y)
            for (int x = 0; x < kWidth / 2; ++x) {
                prev->u()[y * prev->chroma_stride() + x] = uint8_t(x / 16 + y);
                prev->v()[y * prev->chroma_stride() + x] = uint8_t(y / 16 + x);
            }
        auto copy = [](krvCYuvPicture* d, const krvCYuvPicture* s, int dy) {
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x)
                    d->y()[y * d->luma_stride() + x] = s->y()[((y + dy) % kHeight) * s->luma_stride() + x];
            for (int y = 0; y < kHeight / 2; ++y)
                for (int x = 0; x < kWidth / 2; ++x) {
                    d->u()[y * d->chroma_stride() + x] = s->u()[((y + dy / 2) % (kHeight / 2)) * s->chroma_stride() + x];
                    d->v()[y * d->chroma_stride() + x] = s->v()[((y + dy / 2) % (kHeight / 2)) * s->chroma_stride() + x];
                }
        };
        copy(cur, prev, 48);
        for (int i = 2; i < 4; ++i) {
            copy(dpb.picture(i), cur, 0);
            krvCYuvPicture* p = dpb.picture(i);
            for (int k = 0; k < 2000; ++k)
                p->y()[int(rng() % kHeight) * p->luma_stride() + int(rng() % kWidth)] ^= 1;
        }
    }
};

void scene_analysis(benchmark::State& state, int jobs) {
    static screen s;
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(jobs);
    ns_util::krvCThreadMgrWrapper pool;
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
    krv_result rc = 0;
    pool.CreateThreadMgr(jobs, &rc);
    auto a = krvCEncSceneAnalyze::Create(0, &rc, ns_util::g_krvCpuFlags, &pool);
    if (!a || a->Open(kWidth, kHeight) != 0 || a->PlanJobs() != 0) {
        state.SkipWithError("no analyser");
        return;
    }
    krvLayerEncodeConfig layer{};
    layer.ltr = 1;
    const krvScreenMove scroll{0, 0, kWidth, kHeight, 0, 48};
    const krvScreenMoveList moves{&scroll, 1};
    std::vector<int32_t> motion(kMbs);
    krvCYuvPicture* refs[] = {s.dpb.picture(1), s.dpb.picture(2), s.dpb.picture(3)};
    for (auto _ : state) {
        s.dpb.picture(0)->marking = 0;
        a->SetFrame(&layer, &moves, 1, s.dpb.picture(0));
        a->ForgetPrevious();
        a->Analyse(refs, 3, motion.data(), nullptr);
        benchmark::DoNotOptimize(a->unmatched());
    }
    state.counters["unmatched"] = a->unmatched();
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

BENCHMARK_CAPTURE(scene_analysis, 4, 4)->Name("sc_scene_analysis_1080p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(scene_analysis, 1, 1)->Name("sc_scene_analysis_1080p/1_job")->UseRealTime();

}  // namespace
