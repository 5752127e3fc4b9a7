// The encoder's per-frame picture analyses over a 1920x1088 pair split over the worker pool:
// all statistics (set 127) and background detection (both passes, from those statistics),
// with this processor's kernels, at 4 jobs ("miravon") beside the same work at 1 and 2 jobs.
// The ratio of 4 jobs over 1 is the speed-up of the row split; where the process may use at
// least four processors it should be 2 or more.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "codec/avc/krv_background_detect.h"
#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_pic_stats.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread_pool.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;

constexpr int kWidth = 1920, kHeight = 1088;

int usable_processors() {
    int n = 1;
    ns_util::krv_get_processor_num(&n);
    return n;
}

const bool kStatsGoal = usable_processors() >= 4 && bench_goal("pic_stats_127_1080p", 2.0, "1_job");
const bool kBgdGoal = usable_processors() >= 4 && bench_goal("background_detect_1080p", 2.0, "1_job");

// A codec picture over its own planes.
struct frame {
    explicit frame(std::mt19937& rng, const frame* like = nullptr) {
        ns_util::krvPicture record{};
        for (int p = 0; p < 3; ++p) {
            const size_t size = p ? size_t(kWidth / 2) * (kHeight / 2) : size_t(kWidth) * kHeight;
            planes[p] = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(size, 0, 0));
            for (size_t i = 0; i < size; ++i)
                planes[p][i] = like ? uint8_t(like->planes[p][i] + int(rng() % 5) - 2) : uint8_t(rng());
            record.plane[p] = planes[p];
            record.plane_size[p] = int32_t(size);
            record.stride[p] = p ? kWidth / 2 : kWidth;
        }
        record.width = record.region_width = kWidth;
        record.height = record.region_height = kHeight;
        record.bit_depth = 8;
        record.format = ns_util::VIDEOFMT_I420;
        picture = krvCYuvPicture::Create(record);
        picture->info = &info;
    }
    ~frame() {
        for (uint8_t* p : planes) ns_util::krv_aligned_free(p);
    }
    uint8_t* planes[3];
    krvEncPicInfo info;
    std::unique_ptr<krvCYuvPicture> picture;
};

struct pair_of_frames {
    std::mt19937 rng{1088};
    frame ref{rng};
    frame cur{rng, &ref};
};
const pair_of_frames& frames() {
    static const pair_of_frames f;
    return f;
}

constexpr krvAnalysisLayerView kLayer{1, 0, 1, 1};

// Statistics and detection on a pool of `jobs` threads.
struct analysis {
    explicit analysis(int jobs) {
        krv_result rc = 0;
        threads.CreateThreadMgr(jobs, &rc);
        stats = krvCPicStats::Create(ns_util::g_krvCpuFlags, &threads, &rc);
        stats->PrepareThreads();
        stats->Alloc(krvMapPicStatsFlags(krvGetPicStatsFlags(kLayer)), kWidth, kHeight);
        detect = krvCBackgroundDetect::Create(0, &threads, &rc);
        detect->PrepareThreads();
        detect->Alloc(kLayer, kWidth, kHeight);
    }
    ns_util::krvCThreadMgrWrapper threads;
    std::unique_ptr<krvCPicStats> stats;
    std::unique_ptr<krvCBackgroundDetect> detect;
};

void stats_127(benchmark::State& state, int jobs) {
    analysis a(jobs);
    const pair_of_frames& f = frames();
    for (auto _ : state) {
        if (a.stats->Compute(f.cur.picture.get(), f.ref.picture.get(), kLayer, 31, 30) != 0)
            return state.SkipWithError("statistics failed");
        benchmark::DoNotOptimize(a.stats->frame_total());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

void background(benchmark::State& state, int jobs) {
    analysis a(jobs);
    const pair_of_frames& f = frames();
    a.stats->Compute(f.cur.picture.get(), f.ref.picture.get(), kLayer, 31, 30);
    a.detect->SetFrameSad(a.stats->frame_total());
    for (auto _ : state) {
        if (a.detect->Detect(f.cur.picture.get(), f.ref.picture.get(), &a.stats->record(), kLayer) != 0)
            return state.SkipWithError("detection failed");
        benchmark::DoNotOptimize(a.detect->GetPercentage());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

BENCHMARK_CAPTURE(stats_127, 4, 4)->Name("pic_stats_127_1080p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(stats_127, 2, 2)->Name("pic_stats_127_1080p/2_jobs")->UseRealTime();
BENCHMARK_CAPTURE(stats_127, 1, 1)->Name("pic_stats_127_1080p/1_job")->UseRealTime();
BENCHMARK_CAPTURE(background, 4, 4)->Name("background_detect_1080p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(background, 2, 2)->Name("background_detect_1080p/2_jobs")->UseRealTime();
BENCHMARK_CAPTURE(background, 1, 1)->Name("background_detect_1080p/1_job")->UseRealTime();

}  // namespace
