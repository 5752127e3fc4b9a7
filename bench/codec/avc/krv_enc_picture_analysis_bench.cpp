// The encoder's per-frame picture analyses over a 1920x1088 pair split over the worker pool:
// all statistics (set 127) and background detection (both passes, from those statistics),
// with this processor's kernels, at 4 jobs ("miravon") beside the same work at 1 and 2 jobs.
// The ratio of 4 jobs over 1 is the speed-up of the row split; where the process may use at
// least four processors it should be 2 or more. Also the weighted-prediction analysis of a
// fade picture (luma sum, scaled reference, border) with this processor's kernels beside the
// plain ones: no library exposes an encoder's weight analysis.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "codec/avc/krv_background_detect.h"
#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_enc_weighted_pred.h"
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
const bool kWpGoal = bench_goal("enc_wp_analyse_1080p", 2.0, "plain");

// A codec picture over its own planes, in the padded stride of the codec's pictures.
struct frame {
    static constexpr int kStride = (kWidth + 95) & ~31;
    explicit frame(std::mt19937& rng, const frame* like = nullptr) {
        ns_util::krvPicture record{};
        for (int p = 0; p < 3; ++p) {
            const int stride = p ? kStride / 2 : kStride, width = p ? kWidth / 2 : kWidth;
            const int height = p ? kHeight / 2 : kHeight;
            const size_t size = size_t(stride) * height;
            planes[p] = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(size, 0, 0));
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < stride; ++x) {
                    const size_t i = size_t(y) * stride + x;
                    planes[p][i] = x >= width ? 0 : like ? uint8_t(like->planes[p][i] + int(rng() % 5) - 2) : uint8_t(rng());
                }
            record.plane[p] = planes[p];
            record.plane_size[p] = int32_t(size);
            record.stride[p] = stride;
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

krvLayerEncodeConfig analysed_layer() {
    krvLayerEncodeConfig c{};
    c.rc_mode = c.aq = c.bgd = c.wp = c.wp_mode = 1;
    return c;
}
const krvLayerEncodeConfig kLayer = analysed_layer();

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

// The current frame 20 % darker than its reference, whose luma sum its record holds.
void wp_analyse(benchmark::State& state, uint32_t flags) {
    const pair_of_frames& f = frames();
    auto wp = krvCEncWeightedPred::Create(0, flags);
    const krvLayerEncodeConfig& settings = kLayer;
    wp->Alloc(settings, &kWidth, &kHeight);
    uint32_t cur_record[1] = {}, ref_record[1] = {};
    f.cur.picture->picture_record = cur_record;
    f.ref.picture->picture_record = ref_record;
    ref_record[0] = wp->SumPixels(f.cur.picture->y(), frame::kStride, kWidth, kHeight) / 4 * 5;
    int32_t table[krvPredWeightWords::kWords] = {};
    for (auto _ : state) {
        wp->Analyse(settings, table, f.cur.picture.get(), f.ref.picture.get(), f.ref.picture.get(), 0, 0);
        if (!wp->weighting_on()) return state.SkipWithError("the fade was not weighted");
    }
    f.cur.picture->picture_record = f.ref.picture->picture_record = nullptr;
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

BENCHMARK_CAPTURE(stats_127, 4, 4)->Name("pic_stats_127_1080p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(stats_127, 2, 2)->Name("pic_stats_127_1080p/2_jobs")->UseRealTime();
BENCHMARK_CAPTURE(stats_127, 1, 1)->Name("pic_stats_127_1080p/1_job")->UseRealTime();
BENCHMARK_CAPTURE(background, 4, 4)->Name("background_detect_1080p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(background, 2, 2)->Name("background_detect_1080p/2_jobs")->UseRealTime();
BENCHMARK_CAPTURE(background, 1, 1)->Name("background_detect_1080p/1_job")->UseRealTime();
BENCHMARK_CAPTURE(wp_analyse, host, ns_util::g_krvCpuFlags)->Name("enc_wp_analyse_1080p/miravon");
BENCHMARK_CAPTURE(wp_analyse, plain, 0u)->Name("enc_wp_analyse_1080p/plain");

}  // namespace
