// The pre-processing library beside established implementations of the same work.
//
// Scalers, one thread: I420 1080p to 720p (the 3:2 filter) and to 1000x560 (the general
// bilinear path) beside libyuv's I420Scale (bilinear) and libswscale (SWS_BILINEAR); the
// cubic resampler 1080p to 640x360 and 640x360 to 720p beside libswscale (SWS_BICUBIC). The
// general path again in 8 bands beside one. The bilinear up-sampler doubling 640x360 beside
// libyuv's I420Scale (bilinear).
//
// Rotation: a quarter turn of I420 1920x1088 beside libyuv's I420Rotate.
//
// The directional 2x scaler at a 1280x720 input: its time per frame as a share of the 3 ms
// it may take before it reports itself not worth using (counter of_3ms_budget; 1 is the
// whole budget). It has no peer.
//
// The spatial denoiser over a whole 1080p I420 picture in one band: the AVX2 row filters
// (as miravon) beside the plain ones.
//
// De-interlacing, a 1080p I420 picture: the SSE2 row kernel (as miravon) beside the plain one.
//
// Light adaption's apply step over a 1080p I420 picture: the AVX2 member (as miravon) and
// the SSE2 member (case "light_apply_1080p_sse2") beside the plain one.
//
// Contrast-limited equalisation, a 1080p I420 picture: two jobs (as miravon) beside one
// (the speed-up printed, no goal).
//
// Sharpening, a 1080p I420 picture: the AVX2 kernels (as miravon) beside the plain ones.
//
// Temporal denoising, 1280x720, one band: ProcessEx and Process of one picture while the
// filter blends (a static scene with noise, after the pictures that switch it on) beside a
// plain copy of the picture (ratio printed, no goal); the box filter over a 1280x720 luma
// plane and the blend of 1280x720 pictures at the best SIMD level (as miravon) beside the
// plain kernels.
//
// The face tracker's kernels, SSE2 (as miravon) beside plain: the forward and the inverse
// column transform of one spectrum (the SSE2 members transform the unused twelfth column as
// well), and the orientation features of one 80 x 80 textured patch.
//
// Chroma up-sampling, I420 to I444 at 1080p, one slice, on a machine rated fast enough:
// method 12 (block test, model fit, fallback) beside libyuv's I420ToI444 (plain 2x chroma
// scaling, less work: goal at most 5 times its time).
//
// Colour conversion, 1080p, plain kernels (flag word 0), one slice: I420 to BGRA and BGRA to
// I420, NV12 to I420 and YUY2 to I420 beside libyuv restricted to its plain paths
// (MaskCpuFlags(1)); I420 to BGRA in min(8, cores) slices beside one. At this processor's
// SIMD level, one slice: full-range I420 to BGRA, BGRA to I420, NV12 to I420, YUY2 to I420,
// I420 to YUY2 and RGBA to RGB_PLANAR beside libyuv's SIMD paths, each again beside
// libswscale (case "..._vs_swscale") and the plain members (printed, no goal); the RGB_PLANAR
// to RGBA kernel (a step of the converter's routes) beside MergeARGBPlane.
//
// Colour keying, 1280x720: the green key, the 3x3 erosion, the key deviation and the model
// apply at this processor's best level (as miravon) beside their plain members (goal: at
// most 0.4 of the plain time); the block-map helper's whole matte of a 1280x720 picture
// with 10 % boundary blocks (printed, no goal).
//
// The special method, a 640x360 green-screen picture into the 960x540 lower-right quarter
// of a 1920x1080 base: operation 1 on the key path (green key, erosion level 2, scale, blend)
// and on the block path (a map of 32-sample blocks, the input copied block by block) beside
// operation 14 scaling the same input into the same rectangle (ratios printed, no goal).
//
// Bands: a 1080p row pass (every sample inverted into a second plane) split into 8 bands of
// 135 rows with the library's band split and posted through its job helper, beside OpenMP's
// `parallel for` over the same bands. Both keep their threads between rounds; each round
// ends when every band is done.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libyuv.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_block_map_helper.h"
#include "codec/vpp/krv_chroma_upsample.h"
#include "codec/vpp/krv_clahe.h"
#include "codec/vpp/krv_color_kernels.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_dcc.h"
#include "codec/vpp/krv_deinterlace.h"
#include "codec/vpp/krv_denoise.h"
#include "codec/vpp/krv_light_adaption.h"
#include "codec/vpp/krv_rotate.h"
#include "codec/vpp/krv_sharpen.h"
#include "codec/vpp/krv_sm_kernels.h"
#include "codec/vpp/krv_special_method.h"
#include "codec/vpp/krv_temporal_denoise.h"
#include "codec/vpp/krv_track_kernels.h"
#include "codec/vpp/krv_upsample.h"
#include "codec/vpp/krv_upsample_bilinear.h"
#include "codec/vpp/krv_vpp_algo.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "support/bench_goal.h"
#include "vpp_bench_picture.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBands = 8;

using vpp_bench::picture_bytes;

struct row_pass final : ns_util::krvIThreadRoutine {
    std::vector<uint8_t> source = std::vector<uint8_t>(size_t(kWidth) * kHeight, 0x5a);
    std::vector<uint8_t> target = std::vector<uint8_t>(size_t(kWidth) * kHeight);

    void Band(const ns_vpp::krv_vpp_band& band) {
        for (int y = band.first_row; y < band.first_row + band.rows; ++y) {
            const uint8_t* s = source.data() + size_t(y) * kWidth;
            uint8_t* d = target.data() + size_t(y) * kWidth;
            for (int x = 0; x < kWidth; ++x)
                d[x] = uint8_t(255 - s[x]);
        }
    }
    ns_util::krv_result Run(void* job) override {
        Band(*static_cast<const ns_vpp::krv_vpp_band*>(job));
        return 0;
    }
};

void row_pass_miravon(benchmark::State& state) {
    row_pass pass;
    ns_vpp::krv_vpp_band bands[kBands];
    ns_vpp::krv_vpp_split_bands(kHeight, kBands, bands);
    void* jobs[kBands];
    for (int i = 0; i < kBands; ++i)
        jobs[i] = &bands[i];
    auto pool = ns_util::krvCThreadMgr::Create(kBands, false);
    for (auto _ : state) {
        if (ns_vpp::krv_vpp_run_jobs(pool.get(), &pass, jobs, kBands) != 0) state.SkipWithError("Run failed");
    }
    benchmark::DoNotOptimize(pass.target.data());
}

void row_pass_openmp(benchmark::State& state) {
    row_pass pass;
    ns_vpp::krv_vpp_band bands[kBands];
    ns_vpp::krv_vpp_split_bands(kHeight, kBands, bands);
    for (auto _ : state) {
#pragma omp parallel for num_threads(kBands) schedule(static, 1)
        for (int band = 0; band < kBands; ++band)
            pass.Band(bands[band]);
    }
    benchmark::DoNotOptimize(pass.target.data());
}

// Goal: at most 1.5 × OpenMP's time, the bare pool's own goal.
const bool kBandGoal = bench_goal("row_pass_1080p_8_bands", 1.0 / 1.5);

// ---- scalers

using vpp_bench::i420_picture;

template <class Algo>
void scale_miravon(benchmark::State& state, int w, int h, int ow, int oh, int processors) {
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(processors);
    std::unique_ptr<Algo> algo(Algo::Create(ns_util::g_krvCpuFlags));
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
    i420_picture in(w, h), out(ow, oh);
    for (auto _ : state) {
        ns_util::krvPicture a = in.record, b = out.record;
        if (algo->Process(&a, &b) != 0) state.SkipWithError("Process failed");
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void scale_libyuv(benchmark::State& state, int w, int h, int ow, int oh) {
    i420_picture in(w, h), out(ow, oh);
    const ns_util::krvPicture& a = in.record;
    const ns_util::krvPicture& b = out.record;
    for (auto _ : state) {
        libyuv::I420Scale(a.plane[0], a.stride[0], a.plane[1], a.stride[1], a.plane[2], a.stride[2], w, h,
                          b.plane[0], b.stride[0], b.plane[1], b.stride[1], b.plane[2], b.stride[2], ow, oh,
                          libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void scale_swscale(benchmark::State& state, int w, int h, int ow, int oh, int flags) {
    i420_picture in(w, h), out(ow, oh);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, ow, oh, AV_PIX_FMT_YUV420P, flags, nullptr,
                                     nullptr, nullptr);
    const uint8_t* const src[3] = {in.record.plane[0], in.record.plane[1], in.record.plane[2]};
    uint8_t* const dst[3] = {out.record.plane[0], out.record.plane[1], out.record.plane[2]};
    const int ss[3] = {w, w / 2, w / 2}, ds[3] = {ow, ow / 2, ow / 2};
    for (auto _ : state) {
        sws_scale(sws, src, ss, 0, h, dst, ds);
        benchmark::DoNotOptimize(out.bytes.data());
    }
    sws_freeContext(sws);
}

void register_scalers() {
    using ns_vpp::krvCBilinear;
    using ns_vpp::krvCUpsample;
    struct {
        const char* name;
        int w, h, ow, oh;
        bool cubic;
    } const cases[] = {
        {"bilinear_1080p_to_720p", 1920, 1080, 1280, 720, false},
        {"bilinear_1080p_to_1000x560", 1920, 1080, 1000, 560, false},
        {"cubic_1080p_to_640x360", 1920, 1080, 640, 360, true},
        {"cubic_640x360_to_720p", 640, 360, 1280, 720, true},
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        if (c.cubic) {
            benchmark::RegisterBenchmark((name + "/miravon").c_str(), [c](benchmark::State& s) {
                scale_miravon<krvCUpsample>(s, c.w, c.h, c.ow, c.oh, 1);
            });
            benchmark::RegisterBenchmark((name + "/swscale").c_str(), [c](benchmark::State& s) {
                scale_swscale(s, c.w, c.h, c.ow, c.oh, SWS_BICUBIC);
            });
            bench_goal(c.name, 1.0);
            continue;
        }
        // Against libyuv and libswscale separately: each has its own goal.
        for (const char* peer : {"libyuv", "swscale"}) {
            const std::string key = name + (peer[0] == 'l' ? "" : "_vs_swscale");
            benchmark::RegisterBenchmark((key + "/miravon").c_str(), [c](benchmark::State& s) {
                scale_miravon<krvCBilinear>(s, c.w, c.h, c.ow, c.oh, 1);
            });
            if (peer[0] == 'l') {
                benchmark::RegisterBenchmark((key + "/libyuv").c_str(), [c](benchmark::State& s) {
                    scale_libyuv(s, c.w, c.h, c.ow, c.oh);
                });
                bench_goal(key.c_str(), c.ow == 1280 ? 1.0 / 1.5 : 1.0);
            } else {
                benchmark::RegisterBenchmark((key + "/swscale").c_str(), [c](benchmark::State& s) {
                    scale_swscale(s, c.w, c.h, c.ow, c.oh, SWS_BILINEAR);
                });
                bench_goal(key.c_str(), 1.0);
            }
        }
    }
    // The general path in 8 bands beside one band: the ratio is the bands' time share.
    benchmark::RegisterBenchmark("bilinear_1000x560_8_bands/miravon", [](benchmark::State& s) {
        scale_miravon<krvCBilinear>(s, 1920, 1080, 1000, 560, 8);
    });
    benchmark::RegisterBenchmark("bilinear_1000x560_8_bands/one_band", [](benchmark::State& s) {
        scale_miravon<krvCBilinear>(s, 1920, 1080, 1000, 560, 1);
    });
    benchmark::RegisterBenchmark("upsample_640x360_x2/miravon", [](benchmark::State& s) {
        scale_miravon<ns_vpp::krvCUpSampleBilinear>(s, 640, 360, 1280, 720, 1);
    });
    benchmark::RegisterBenchmark("upsample_640x360_x2/libyuv",
                                 [](benchmark::State& s) { scale_libyuv(s, 640, 360, 1280, 720); });
    bench_goal("upsample_640x360_x2", 1.0 / 1.5);
}

const bool kScalers = (register_scalers(), true);

// ---- rotation

void rotate90_miravon(benchmark::State& state) {
    std::unique_ptr<ns_vpp::krvCRotate> rotate(ns_vpp::krvCRotate::Create(ns_util::g_krvCpuFlags));
    int32_t clockwise = 1;
    rotate->SetParam(0, &clockwise);
    i420_picture in(1920, 1088), out(1088, 1920);
    for (auto _ : state) {
        ns_util::krvPicture a = in.record, b = out.record;
        if (rotate->Process(&a, &b) != 0) state.SkipWithError("Process failed");
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void rotate90_libyuv(benchmark::State& state) {
    i420_picture in(1920, 1088), out(1088, 1920);
    const ns_util::krvPicture& a = in.record;
    const ns_util::krvPicture& b = out.record;
    for (auto _ : state) {
        libyuv::I420Rotate(a.plane[0], a.stride[0], a.plane[1], a.stride[1], a.plane[2], a.stride[2],
                           b.plane[0], b.stride[0], b.plane[1], b.stride[1], b.plane[2], b.stride[2], 1920,
                           1088, libyuv::kRotate90);
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

BENCHMARK(rotate90_miravon)->Name("rotate90_1920x1088/miravon");
BENCHMARK(rotate90_libyuv)->Name("rotate90_1920x1088/libyuv");
const bool kRotateGoal = bench_goal("rotate90_1920x1088", 1.0 / 1.5);

// ---- the directional 2x scaler

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void dcc_1280x720(benchmark::State& state) {
    std::unique_ptr<ns_vpp::krvCDCC> dcc(ns_vpp::krvCDCC::Create(ns_util::g_krvCpuFlags));
    i420_picture in(1280, 720), out(2560, 1440);
    double seconds = 0;
    for (auto _ : state) {
        ns_util::krvPicture a = in.record, b = out.record;
        const double start = ThreadSeconds();
        if (dcc->Process(&a, &b) != 0) state.SkipWithError("Process failed");
        seconds += ThreadSeconds() - start;
        benchmark::DoNotOptimize(out.bytes.data());
    }
    // Processor time per frame (wall time on a shared machine says more about the load)
    // over the scaler's slow-frame limit.
    if (state.iterations() > 0)
        state.counters["of_3ms_budget"] =
            seconds * 1000.0 / double(state.iterations()) / ns_vpp::krvCDCC::kSlowFrameMs;
}

BENCHMARK(dcc_1280x720)->Name("dcc_1280x720/miravon");

// ---- the spatial denoiser

void denoise_1080p(benchmark::State& state, uint32_t flags) {
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(1);
    std::unique_ptr<ns_vpp::krvCDenoise> dn(ns_vpp::krvCDenoise::Create(flags));
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
    i420_picture in(1920, 1080), out(1920, 1080);
    ns_vpp::krvDenoiseArea area{0, 0, 1920, 1080};
    for (auto _ : state) {
        ns_util::krvPicture a = in.record, b = out.record;
        b.side_info = &area;
        b.side_info_size = ns_vpp::kKrvSideRegionTag;
        if (dn->Process(&a, &b) != 0) state.SkipWithError("Process failed");
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void register_denoise() {
    namespace cpu = ns_util::krv_cpu;
    constexpr uint32_t kAvx2 = cpu::sse2 | cpu::avx | cpu::avx2;
    if ((ns_util::g_krvCpuFlags & kAvx2) != kAvx2) return;
    benchmark::RegisterBenchmark("denoise_1080p/miravon",
                                 [](benchmark::State& s) { denoise_1080p(s, kAvx2 | cpu::detected); });
    benchmark::RegisterBenchmark("denoise_1080p/plain", [](benchmark::State& s) { denoise_1080p(s, 0); });
    bench_goal("denoise_1080p", 1.0 / 0.25, "plain");
}

const bool kDenoise = (register_denoise(), true);

// ---- de-interlacing

void deinterlace_1080p(benchmark::State& state, uint32_t flags) {
    ns_vpp::krvCDeinterlace deint(flags);
    i420_picture in(kWidth, kHeight), out(kWidth, kHeight);
    for (auto _ : state) {
        ns_util::krvPicture a = in.record, b = out.record;
        if (deint.Process(&a, &b) != 0) state.SkipWithError("Process failed");
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

BENCHMARK_CAPTURE(deinterlace_1080p, sse2, ns_util::krv_cpu::sse2)->Name("deinterlace_1080p/miravon");
BENCHMARK_CAPTURE(deinterlace_1080p, plain, 0u)->Name("deinterlace_1080p/plain");
const bool kDeinterlaceGoal = bench_goal("deinterlace_1080p", 1.0 / 0.3, "plain");

// ---- light adaption

void light_apply_1080p(benchmark::State& state, ns_vpp::krv_la_apply_fn apply) {
    i420_picture in(kWidth, kHeight), out(kWidth, kHeight);
    std::vector<uint32_t> pairs(65536);
    int32_t gain[256];
    for (int i = 0; i < 256; ++i)
        gain[i] = i == 0 ? 0 : std::min(int32_t(std::sqrt(i / 255.0) * 255) * 256 / i, 1792);
    for (uint32_t k = 0; k < 65536; ++k)
        pairs[k] = uint32_t(gain[k >> 8]) << 16 | uint32_t(gain[k & 255]);
    const ns_util::krvPicture& a = in.record;
    const ns_util::krvPicture& b = out.record;
    const ns_vpp::krv_la_planes p{b.plane[0], b.plane[1], b.plane[2], b.stride[0], b.stride[1], b.stride[2],
                                  a.plane[0], a.plane[1], a.plane[2], a.stride[0], a.stride[1], a.stride[2]};
    for (auto _ : state) {
        apply(p, pairs.data(), kWidth, kHeight);
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void register_light() {
    namespace cpu = ns_util::krv_cpu;
    constexpr uint32_t kAvx2 = cpu::sse2 | cpu::avx | cpu::avx2;
    if ((ns_util::g_krvCpuFlags & kAvx2) != kAvx2) return;
    benchmark::RegisterBenchmark("light_apply_1080p/miravon", [](benchmark::State& s) {
        light_apply_1080p(s, &ns_vpp::krv_la_apply_avx2);
    });
    benchmark::RegisterBenchmark("light_apply_1080p/plain",
                                 [](benchmark::State& s) { light_apply_1080p(s, &ns_vpp::krv_la_apply); });
    benchmark::RegisterBenchmark("light_apply_1080p_sse2/miravon", [](benchmark::State& s) {
        light_apply_1080p(s, &ns_vpp::krv_la_apply_sse2);
    });
    benchmark::RegisterBenchmark("light_apply_1080p_sse2/plain",
                                 [](benchmark::State& s) { light_apply_1080p(s, &ns_vpp::krv_la_apply); });
    bench_goal("light_apply_1080p", 1.0 / 0.3, "plain");
    bench_goal("light_apply_1080p_sse2", 1.0 / 0.3, "plain");
}

const bool kLight = (register_light(), true);

// ---- colour keying

constexpr int kKeyWidth = 1280;
constexpr int kKeyHeight = 720;

void keymat_kernel(benchmark::State& state, uint32_t flags, int kernel) {
    const ns_vpp::krv_sm_kernels sm = ns_vpp::krv_sm_kernels_for(flags);
    const ns_vpp::krv_bm_kernels bm = ns_vpp::krv_bm_kernels_for(flags);
    i420_picture in(kKeyWidth, kKeyHeight);
    // The filters read one sample around the plane: a bordered copy of the luma.
    const int32_t bs = kKeyWidth + 2;
    std::vector<uint8_t> bordered(size_t(bs) * (kKeyHeight + 2), 100), out(size_t(kKeyWidth) * kKeyHeight);
    std::vector<int16_t> dev(size_t(kKeyWidth) * kKeyHeight);
    const ns_util::krvPicture& p = in.record;
    const float model[4] = {0.8f, -0.6f, 0.5f, 20.0f};
    for (auto _ : state) {
        switch (kernel) {
            case 0:
                sm.green_key(out.data(), kKeyWidth / 2, p.plane[0], p.plane[1], p.plane[2], p.stride[0],
                             kKeyWidth, kKeyHeight);
                break;
            case 1:
                bm.erode3(out.data(), kKeyWidth, bordered.data() + bs + 1, bs, kKeyWidth, kKeyHeight);
                break;
            case 2:
                benchmark::DoNotOptimize(bm.key_deviation(dev.data(), kKeyWidth, p.plane[0], p.stride[0], 90,
                                                          kKeyWidth, kKeyHeight));
                break;
            default:
                // Chroma rows stand in as full-size planes: the same work per sample.
                benchmark::DoNotOptimize(bm.model_apply(out.data(), kKeyWidth, p.plane[0], p.stride[0],
                                                        p.plane[0], p.stride[0], p.plane[0] + 1, p.stride[0],
                                                        model, kKeyWidth - 1, kKeyHeight));
                break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// A picture of the key colour with a textured foreground over the right part, and a map
// whose boundary blocks (a tenth of them) sit at the foreground's edge.
void keymat_run(benchmark::State& state) {
    i420_picture in(kKeyWidth, kKeyHeight), out(kKeyWidth, kKeyHeight);
    constexpr int32_t kBlock = 32, kColumns = kKeyWidth / kBlock, kRows = (kKeyHeight + kBlock - 1) / kBlock;
    std::vector<uint8_t> map(size_t(kColumns) * kRows);
    int32_t boundary = 0;
    for (int32_t r = 0; r < kRows; ++r)
        for (int32_t c = 0; c < kColumns; ++c) {
            const int32_t edge = 24 + (r % 8 < 4 ? r % 4 : 3 - r % 4);  // a ragged edge, 4 blocks wide
            map[size_t(r * kColumns + c)] = c < edge ? 0 : c < edge + 4 ? 1 : 2;
            boundary += map[size_t(r * kColumns + c)] == 1;
        }
    ns_vpp::krvBlockMapDesc desc{kColumns, kRows, kBlock, kBlock, map.data()};
    ns_vpp::krvCBlockMapHelper helper(ns_util::g_krvCpuFlags);
    const picture_bytes original = in.bytes;
    for (auto _ : state) {
        state.PauseTiming();
        in.bytes = original;
        state.ResumeTiming();
        helper.SetKeyColour(60, 90, 70);
        helper.SetBlockMap(&desc);
        helper.SetInput(&in.record);
        if (helper.Run(&out.record) != 0) state.SkipWithError("Run failed");
        benchmark::DoNotOptimize(out.bytes.data());
    }
    state.counters["boundary_share"] = double(boundary) / (kColumns * kRows);
}

void register_keymat() {
    const char* names[] = {"keymat_green_720p", "keymat_erode3_720p", "keymat_deviation_720p",
                           "keymat_model_720p"};
    for (int k = 0; k < 4; ++k) {
        const std::string name = names[k];
        benchmark::RegisterBenchmark((name + "/miravon").c_str(), [k](benchmark::State& s) {
            keymat_kernel(s, ns_util::g_krvCpuFlags, k);
        });
        benchmark::RegisterBenchmark((name + "/plain").c_str(),
                                     [k](benchmark::State& s) { keymat_kernel(s, 0, k); });
        bench_goal(names[k], 1.0 / 0.4, "plain");
    }
    benchmark::RegisterBenchmark("keymat_run_720p/miravon", keymat_run);
}

const bool kKeymat = (register_keymat(), true);

// ---- the special method

// mode 0: scaling alone (operation 14); 1: the key path; 2: the block path.
void special_overlay(benchmark::State& state, int mode) {
    constexpr int32_t kW = 640, kH = 360, kRect[4] = {960, 540, 960, 540};
    i420_picture in(kW, kH), base(1920, 1080), out(1920, 1080);
    // A green backdrop with the textured picture over its middle third.
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x)
            if (x < kW / 3 || x >= 2 * kW / 3) {
                in.bytes[size_t(y) * kW + size_t(x)] = 150;
                in.record.plane[1][size_t(y / 2) * (kW / 2) + size_t(x / 2)] = 44;
                in.record.plane[2][size_t(y / 2) * (kW / 2) + size_t(x / 2)] = 21;
            }
    std::vector<uint8_t> map;
    constexpr int32_t kBlock = 32, kColumns = 30, kRows = 17;  // over 960 x 540
    for (int32_t c = 0; c < kColumns; ++c)
        for (int32_t r = 0; r < kRows; ++r)
            map.push_back(c >= 10 && c < 20 ? 2 : c == 9 || c == 20 ? 1 : 0);
    ns_vpp::krvOverlayDesc d{}, od{};
    d.x = kRect[0], d.y = kRect[1], d.width = kRect[2], d.height = kRect[3];
    d.level = 1;
    d.map = mode == 2 ? ns_vpp::krvBlockMapDesc{kColumns, kRows, kBlock, kBlock, map.data()}
                      : ns_vpp::krvBlockMapDesc{0, 0, -1, -1, nullptr};
    d.source_id = od.source_id = 1;
    ns_vpp::krvVppSideInfo in_side{}, out_side{};
    in_side.overlay = &d, out_side.overlay = &od;
    in.record.side_info = &in_side, out.record.side_info = &out_side;
    in.record.side_info_size = out.record.side_info_size = ns_vpp::kKrvSideInfoLongTag;
    ns_vpp::krvCSpecialMethod sm(ns_util::g_krvCpuFlags);
    if (sm.SetParam(2, &base.record) != 0) state.SkipWithError("no base");
    for (auto _ : state) {
        ns_util::krvPicture a = in.record, b = out.record;
        if (mode == 0)
            b.region_x = kRect[0], b.region_y = kRect[1], b.region_width = kRect[2],
            b.region_height = kRect[3];
        ns_util::krvPicture* bp = &b;
        if (sm.ProcessEx(mode == 0 ? 14 : 1, &a, &bp) != 0) state.SkipWithError("ProcessEx failed");
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void register_special() {
    for (const char* name : {"special_key_640x360", "special_block_640x360"}) {
        const int mode = name[8] == 'k' ? 1 : 2;
        benchmark::RegisterBenchmark((std::string(name) + "/miravon").c_str(),
                                     [mode](benchmark::State& s) { special_overlay(s, mode); });
        benchmark::RegisterBenchmark((std::string(name) + "/scale_only").c_str(),
                                     [](benchmark::State& s) { special_overlay(s, 0); });
    }
}

const bool kSpecial = (register_special(), true);

// ---- contrast-limited equalisation

void clahe_1080p(benchmark::State& state, int processors) {
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(processors);
    ns_vpp::krvCCLAHE clahe(ns_util::g_krvCpuFlags);
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
    i420_picture in(kWidth, kHeight), out(kWidth, kHeight);
    for (auto _ : state) {
        ns_util::krvPicture a = in.record, b = out.record;
        if (clahe.Process(&a, &b) != 0) state.SkipWithError("Process failed");
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

BENCHMARK_CAPTURE(clahe_1080p, two, 2)->Name("clahe_1080p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(clahe_1080p, one, 1)->Name("clahe_1080p/one_job")->UseRealTime();

// ---- sharpening

void sharpen_1080p(benchmark::State& state, uint32_t flags) {
    ns_vpp::krvCSharpen sharpen(flags);
    i420_picture in(kWidth, kHeight), out(kWidth, kHeight);
    for (auto _ : state) {
        ns_util::krvPicture a = in.record, b = out.record;
        if (sharpen.Process(&a, &b) != 0) state.SkipWithError("Process failed");
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void register_sharpen() {
    namespace cpu = ns_util::krv_cpu;
    constexpr uint32_t kAvx2 = cpu::sse2 | cpu::avx | cpu::avx2;
    if ((ns_util::g_krvCpuFlags & kAvx2) != kAvx2) return;
    benchmark::RegisterBenchmark("sharpen_1080p/miravon",
                                 [](benchmark::State& s) { sharpen_1080p(s, kAvx2); });
    benchmark::RegisterBenchmark("sharpen_1080p/plain", [](benchmark::State& s) { sharpen_1080p(s, 0); });
    bench_goal("sharpen_1080p", 1.0 / 0.3, "plain");
}

const bool kSharpen = (register_sharpen(), true);

// ---- temporal denoising

// The scene with its noise: picture k of a static 1280x720 scene.
struct noisy_720p {
    std::vector<i420_picture> pictures;
    noisy_720p() {
        uint32_t seed = 78;
        for (int k = 0; k < 7; ++k) {
            pictures.emplace_back(1280, 720);
            for (auto& v : pictures.back().bytes) {
                seed = seed * 1664525u + 1013904223u;
                v = uint8_t(std::clamp(int(v / 2 + 64) + int(seed >> 28) - 8, 0, 255));
            }
        }
    }
};

void tdn_frame_miravon(benchmark::State& state) {
    static noisy_720p scene;
    ns_vpp::krvCTemporalDenoise algo(ns_util::g_krvCpuFlags);
    i420_picture out(1280, 720);
    int32_t decision = 0;
    int32_t* holder = &decision;
    int i = 0;
    const auto one = [&] {
        ns_util::krvPicture in = scene.pictures[size_t(i++ % 7)].record, o = out.record;
        if (algo.ProcessEx(0, &in, &holder) != 0) return false;
        return decision != ns_vpp::krvCTemporalDenoise::kDecisionDenoise || algo.Process(&in, &o) == 0;
    };
    while (decision != ns_vpp::krvCTemporalDenoise::kDecisionDenoise && i < 400)
        one();
    for (int k = 0; k < 5; ++k)
        one();  // past the four copied pictures
    if (decision != ns_vpp::krvCTemporalDenoise::kDecisionDenoise)
        state.SkipWithError("the filter did not switch on");
    for (auto _ : state) {
        if (!one()) state.SkipWithError("failed");
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void tdn_frame_copy(benchmark::State& state) {
    static noisy_720p scene;
    i420_picture out(1280, 720);
    int i = 0;
    for (auto _ : state) {
        const auto& in = scene.pictures[size_t(i++ % 7)].bytes;
        std::copy(in.begin(), in.end(), out.bytes.begin());
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

BENCHMARK(tdn_frame_miravon)->Name("tdn_frame_720p/miravon");
BENCHMARK(tdn_frame_copy)->Name("tdn_frame_720p/copy");

void tdn_box(benchmark::State& state, uint32_t flags) {
    const ns_vpp::krv_tdn_kernels k = ns_vpp::krv_tdn_select_kernels(flags);
    const int32_t w = 1280, h = 720, s = w + 64;
    std::vector<uint8_t> src(size_t(s) * (h + 4), 0), dst(src.size());
    for (size_t n = 0; n < src.size(); ++n)
        src[n] = uint8_t(n * 7 + n / size_t(s));
    std::vector<int16_t> sums = std::vector<int16_t>(size_t(s));
    for (auto _ : state) {
        k.box5x5(src.data() + 2 * s + 2, dst.data() + 2 * s + 2, sums.data(), w, h, s);
        benchmark::DoNotOptimize(dst.data());
    }
}

void tdn_blend(benchmark::State& state, uint32_t flags) {
    const ns_vpp::krv_tdn_kernels k = ns_vpp::krv_tdn_select_kernels(flags);
    const int32_t w = 1280, h = 720;
    // Five pictures and their smoothed copies in one plane set each; thresholds that let
    // some earlier pictures pass and fail others.
    std::vector<uint8_t> y(size_t(w) * h * 10), c(size_t(w / 2) * (h / 2) * 20), maps(size_t(80 * 45 * 3), 6);
    for (size_t n = 0; n < y.size(); ++n)
        y[n] = uint8_t(100 + (n * 13 + n / 977) % 16);
    for (size_t n = 0; n < c.size(); ++n)
        c[n] = uint8_t(120 + (n * 5 + n / 331) % 12);
    i420_picture out(w, h);
    ns_vpp::krv_tdn_blend_planes p;
    const size_t ly = size_t(w) * h, cy = size_t(w / 2) * (h / 2);
    for (int n = 0; n < 5; ++n) {
        p.cur_y[n] = y.data() + n * ly, p.smooth_y[n] = y.data() + (5 + n) * ly;
        p.cur_u[n] = c.data() + n * cy, p.smooth_u[n] = c.data() + (5 + n) * cy;
        p.cur_v[n] = c.data() + (10 + n) * cy, p.smooth_v[n] = c.data() + (15 + n) * cy;
    }
    p.luma_stride = w, p.chroma_stride = w / 2;
    p.map_y = maps.data(), p.map_u = maps.data() + 3600, p.map_v = maps.data() + 7200, p.map_stride = 80;
    p.out_y = out.record.plane[0], p.out_u = out.record.plane[1], p.out_v = out.record.plane[2];
    p.out_y_stride = w, p.out_u_stride = p.out_v_stride = w / 2;
    for (auto _ : state) {
        k.blend(p, w, h, ns_vpp::kKrvTdnReciprocals);
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

BENCHMARK_CAPTURE(tdn_box, best, ns_util::g_krvCpuFlags)->Name("tdn_box_720p/miravon");
BENCHMARK_CAPTURE(tdn_box, plain, 0u)->Name("tdn_box_720p/plain");
const bool kTdnBoxGoal = bench_goal("tdn_box_720p", 1.0 / 0.3, "plain");
BENCHMARK_CAPTURE(tdn_blend, best, ns_util::g_krvCpuFlags)->Name("tdn_blend_720p/miravon");
BENCHMARK_CAPTURE(tdn_blend, plain, 0u)->Name("tdn_blend_720p/plain");
const bool kTdnBlendGoal = bench_goal("tdn_blend_720p", 1.0 / 0.3, "plain");

// ---- the face tracker's kernels

void track_transforms(benchmark::State& state, uint32_t flags) {
    const ns_vpp::krv_trk_kernels k = ns_vpp::krv_trk_select_kernels(flags);
    std::vector<float> s(ns_vpp::kTrkSpectrumFloats), f(s.size()), i(s.size());
    for (size_t n = 0; n < s.size(); ++n)
        s[n] = float(int(n * 37 % 101) - 50);
    for (auto _ : state) {
        k.forward(s.data(), f.data());
        k.inverse(s.data(), i.data());
        benchmark::DoNotOptimize(f.data());
        benchmark::DoNotOptimize(i.data());
        benchmark::ClobberMemory();
    }
}

void track_features(benchmark::State& state, uint32_t flags) {
    const ns_vpp::krv_trk_kernels k = ns_vpp::krv_trk_select_kernels(flags);
    std::vector<uint8_t> patch(ns_vpp::kTrkPatch * ns_vpp::kTrkPatch);
    for (size_t i = 0; i < patch.size(); ++i)
        patch[i] = uint8_t((i % 80) * (i / 80) * 7 / 13 + i * 29 % 17);
    std::vector<float> table(2 * ns_vpp::kTrkTableMax + 1), weights(64, 0.25f),
        window(ns_vpp::kTrkPlane, 0.5f);
    for (int t = -ns_vpp::kTrkTableMax; t <= ns_vpp::kTrkTableMax; ++t)
        table[size_t(t + ns_vpp::kTrkTableMax)] = std::min(float(std::acos(t / 10000.0)), 3.1415918f);
    std::vector<float> features(ns_vpp::kTrkFeatureFloats);
    for (auto _ : state) {
        // The tracker clears the channels before each call.
        std::fill(features.begin(), features.begin() + ns_vpp::kTrkChannels * ns_vpp::kTrkPlane, 0.0f);
        k.features(patch.data(), features.data(), table.data() + ns_vpp::kTrkTableMax, weights.data(),
                   window.data());
        benchmark::DoNotOptimize(features.data());
    }
}

BENCHMARK_CAPTURE(track_transforms, sse2, ns_util::krv_cpu::sse2)->Name("track_transforms/miravon");
BENCHMARK_CAPTURE(track_transforms, plain, 0u)->Name("track_transforms/plain");
const bool kTrackTransformGoal = bench_goal("track_transforms", 1.0 / 0.6, "plain");
BENCHMARK_CAPTURE(track_features, sse2, ns_util::krv_cpu::sse2)->Name("track_features/miravon");
BENCHMARK_CAPTURE(track_features, plain, 0u)->Name("track_features/plain");
const bool kTrackFeatureGoal = bench_goal("track_features", 1.0 / 0.6, "plain");

// ---- chroma up-sampling

struct i444_picture {
    i444_picture(int w, int h) : bytes(size_t(w) * h * 3) {
        record.width = record.region_width = w;
        record.height = record.region_height = h;
        record.format = ns_util::VIDEOFMT_I444;
        for (int p = 0; p < 3; ++p) {
            record.plane[p] = bytes.data() + size_t(p) * w * h;
            record.stride[p] = w;
        }
    }
    picture_bytes bytes;
    ns_util::krvPicture record{};
};

void chroma_up_miravon(benchmark::State& state) {
    ns_vpp::krv_vpp_cpu_facts fast = ns_vpp::krv_vpp_current_cpu_facts();
    fast.processors = 4, fast.ghz = 3.0f;
    ns_vpp::krv_vpp_cpu_facts_override rated(fast);
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(1);
    std::unique_ptr<ns_vpp::krvCChromaUpsample> up(
        ns_vpp::krvCChromaUpsample::Create(ns_util::g_krvCpuFlags));
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
    i420_picture in(kWidth, kHeight);
    i444_picture out(kWidth, kHeight);
    for (auto _ : state) {
        ns_util::krvPicture a = in.record, b = out.record;
        if (up->Process(&a, &b) != 0) state.SkipWithError("Process failed (no SSE4.2?)");
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void chroma_up_libyuv(benchmark::State& state) {
    i420_picture in(kWidth, kHeight);
    i444_picture out(kWidth, kHeight);
    const ns_util::krvPicture& a = in.record;
    const ns_util::krvPicture& b = out.record;
    for (auto _ : state) {
        libyuv::I420ToI444(a.plane[0], a.stride[0], a.plane[1], a.stride[1], a.plane[2], a.stride[2],
                           b.plane[0], b.stride[0], b.plane[1], b.stride[1], b.plane[2], b.stride[2], kWidth,
                           kHeight);
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

BENCHMARK(chroma_up_miravon)->Name("chroma_up_1080p/miravon");
BENCHMARK(chroma_up_libyuv)->Name("chroma_up_1080p/libyuv");
const bool kChromaUpGoal = bench_goal("chroma_up_1080p", 1.0 / 5.0);

// ---- colour conversion

struct any_picture {
    any_picture(int32_t format, int w, int h) : bytes(size_t(w) * h * 4) {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 13 + i / 7);
        record.width = record.region_width = w;
        record.height = record.region_height = h;
        record.format = format;
        uint8_t* p = bytes.data();
        switch (format) {
            case ns_util::VIDEOFMT_I420:
                record.plane[0] = p, record.plane[1] = p + w * h, record.plane[2] = p + w * h * 5 / 4;
                record.stride[0] = w, record.stride[1] = record.stride[2] = w / 2;
                break;
            case ns_util::VIDEOFMT_NV12:
                record.plane[0] = p, record.plane[1] = p + w * h;
                record.stride[0] = record.stride[1] = w;
                break;
            case ns_util::VIDEOFMT_YUY2:
                record.plane[0] = p, record.stride[0] = 2 * w;
                break;
            case ns_util::VIDEOFMT_RGB_PLANAR:
                for (int k = 0; k < 3; ++k)
                    record.plane[k] = p + size_t(k) * w * h, record.stride[k] = w;
                break;
            default:  // BGRA, RGBA
                record.plane[0] = p, record.stride[0] = 4 * w;
                break;
        }
    }
    picture_bytes bytes;
    ns_util::krvPicture record{};
};

void convert_miravon(benchmark::State& state, int32_t from, int32_t to, int32_t slices, uint32_t flags = 0,
                     int32_t range = 1) {
    std::unique_ptr<ns_vpp::krvCColorSpaceCvt> cvt(ns_vpp::krvCColorSpaceCvt::Create(flags));
    cvt->SetParam(ns_vpp::krvCColorSpaceCvt::kParamThreads, &slices);
    cvt->SetParam(ns_vpp::krvCColorSpaceCvt::kParamRange, &range);
    any_picture in(from, 1920, 1080), out(to, 1920, 1080);
    for (auto _ : state) {
        ns_util::krvPicture a = in.record, b = out.record;
        if (cvt->Process(&a, &b) != 0) state.SkipWithError("Process failed");
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void convert_libyuv(benchmark::State& state, int32_t from, int32_t to, bool simd = false) {
    if (!simd) libyuv::MaskCpuFlags(1);  // the plain paths only
    any_picture in(from, 1920, 1080), out(to, 1920, 1080);
    const ns_util::krvPicture& a = in.record;
    const ns_util::krvPicture& b = out.record;
    const int w = 1920, h = 1080;
    for (auto _ : state) {
        if (to == ns_util::VIDEOFMT_YUY2)
            libyuv::I420ToYUY2(a.plane[0], a.stride[0], a.plane[1], a.stride[1], a.plane[2], a.stride[2],
                               b.plane[0], b.stride[0], w, h);
        else if (from == ns_util::VIDEOFMT_I420 && simd)
            libyuv::J420ToARGB(a.plane[0], a.stride[0], a.plane[1], a.stride[1], a.plane[2], a.stride[2],
                               b.plane[0], b.stride[0], w, h);
        else if (from == ns_util::VIDEOFMT_I420)
            libyuv::I420ToARGB(a.plane[0], a.stride[0], a.plane[1], a.stride[1], a.plane[2], a.stride[2],
                               b.plane[0], b.stride[0], w, h);
        else if (from == ns_util::VIDEOFMT_BGRA)
            libyuv::ARGBToI420(a.plane[0], a.stride[0], b.plane[0], b.stride[0], b.plane[1], b.stride[1],
                               b.plane[2], b.stride[2], w, h);
        else if (from == ns_util::VIDEOFMT_NV12)
            libyuv::NV12ToI420(a.plane[0], a.stride[0], a.plane[1], a.stride[1], b.plane[0], b.stride[0],
                               b.plane[1], b.stride[1], b.plane[2], b.stride[2], w, h);
        else if (from == ns_util::VIDEOFMT_RGB_PLANAR)
            libyuv::MergeARGBPlane(a.plane[0], a.stride[0], a.plane[1], a.stride[1], a.plane[2], a.stride[2],
                                   nullptr, 0, b.plane[0], b.stride[0], w, h);
        else if (from == ns_util::VIDEOFMT_RGBA)
            libyuv::SplitARGBPlane(a.plane[0], a.stride[0], b.plane[0], b.stride[0], b.plane[1], b.stride[1],
                                   b.plane[2], b.stride[2], nullptr, 0, w, h);
        else
            libyuv::YUY2ToI420(a.plane[0], a.stride[0], b.plane[0], b.stride[0], b.plane[1], b.stride[1],
                               b.plane[2], b.stride[2], w, h);
        benchmark::DoNotOptimize(out.bytes.data());
    }
    libyuv::MaskCpuFlags(-1);
}

void planar_to_rgba_kernel(benchmark::State& state, uint32_t flags) {
    const ns_vpp::krv_color_kernels k = ns_vpp::krv_color_kernels_for(flags);
    any_picture in(ns_util::VIDEOFMT_RGB_PLANAR, 1920, 1080), out(ns_util::VIDEOFMT_RGBA, 1920, 1080);
    const ns_util::krvPicture &a = in.record, &b = out.record;
    for (auto _ : state) {
        k.planar_to_rgba(a.plane[0], a.plane[1], a.plane[2], a.stride[0], b.plane[0], b.stride[0], 1920,
                         1080);
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

AVPixelFormat SwsFormat(int32_t format) {
    using namespace ns_util;
    switch (format) {
        case VIDEOFMT_I420:
            return AV_PIX_FMT_YUV420P;
        case VIDEOFMT_NV12:
            return AV_PIX_FMT_NV12;
        case VIDEOFMT_YUY2:
            return AV_PIX_FMT_YUYV422;
        case VIDEOFMT_RGB_PLANAR:
            return AV_PIX_FMT_GBRP;
        case VIDEOFMT_RGBA:
            return AV_PIX_FMT_RGBA;
        default:
            return AV_PIX_FMT_BGRA;
    }
}

// libswscale's same-size conversion (its unscaled converters where it has one), full-range
// YUV as ours is set for the SIMD families.
void convert_swscale(benchmark::State& state, int32_t from, int32_t to, int32_t range) {
    const int w = 1920, h = 1080;
    any_picture in(from, w, h), out(to, w, h);
    SwsContext* sws =
        sws_getContext(w, h, SwsFormat(from), w, h, SwsFormat(to), SWS_BILINEAR, nullptr, nullptr, nullptr);
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(sws, bt601, range, bt601, range, 0, 1 << 16, 1 << 16);
    const uint8_t* const src[3] = {in.record.plane[0], in.record.plane[1], in.record.plane[2]};
    uint8_t* const dst[3] = {out.record.plane[0], out.record.plane[1], out.record.plane[2]};
    const int ss[3] = {in.record.stride[0], in.record.stride[1], in.record.stride[2]};
    const int ds[3] = {out.record.stride[0], out.record.stride[1], out.record.stride[2]};
    for (auto _ : state) {
        sws_scale(sws, src, ss, 0, h, dst, ds);
        benchmark::DoNotOptimize(out.bytes.data());
    }
    sws_freeContext(sws);
}

void register_conversions() {
    using namespace ns_util;
    struct {
        const char* name;
        int32_t from, to;
        double goal;
    } const cases[] = {
        {"convert_i420_to_bgra_1080p", VIDEOFMT_I420, VIDEOFMT_BGRA, 1.0 / 2.0},
        {"convert_bgra_to_i420_1080p", VIDEOFMT_BGRA, VIDEOFMT_I420, 1.0 / 2.0},
        {"convert_nv12_to_i420_1080p", VIDEOFMT_NV12, VIDEOFMT_I420, 1.0 / 1.5},
        {"convert_yuy2_to_i420_1080p", VIDEOFMT_YUY2, VIDEOFMT_I420, 1.0 / 1.5},
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        benchmark::RegisterBenchmark((name + "/miravon").c_str(),
                                     [c](benchmark::State& s) { convert_miravon(s, c.from, c.to, 1); });
        benchmark::RegisterBenchmark((name + "/libyuv").c_str(),
                                     [c](benchmark::State& s) { convert_libyuv(s, c.from, c.to); });
        bench_goal(c.name, c.goal);
    }
    // The SIMD members at this processor's level beside libyuv's own SIMD paths (full-range
    // I420 to BGRA beside J420ToARGB, BGRA to I420 beside ARGBToI420, the rearrangements
    // beside theirs) and beside libswscale; the plain members printed as a regression guard.
    struct {
        const char* name;
        int32_t from, to;
        double goal;
    } const simd[] = {
        {"simd_i420_to_bgra_full_1080p", VIDEOFMT_I420, VIDEOFMT_BGRA, 1.0 / 1.5},
        {"simd_bgra_to_i420_1080p", VIDEOFMT_BGRA, VIDEOFMT_I420, 1.0},
        {"simd_nv12_to_i420_1080p", VIDEOFMT_NV12, VIDEOFMT_I420, 1.0 / 1.2},
        {"simd_yuy2_to_i420_1080p", VIDEOFMT_YUY2, VIDEOFMT_I420, 1.0},
        {"simd_i420_to_yuy2_1080p", VIDEOFMT_I420, VIDEOFMT_YUY2, 1.0 / 1.2},
        {"simd_rgba_to_rgb_planar_1080p", VIDEOFMT_RGBA, VIDEOFMT_RGB_PLANAR, 1.0 / 1.2},
    };
    for (const auto& c : simd) {
        const std::string name = c.name;
        const int32_t range = c.from == VIDEOFMT_BGRA ? 0 : 1;  // ARGBToI420 is the limited range
        benchmark::RegisterBenchmark((name + "/miravon").c_str(), [c, range](benchmark::State& s) {
            convert_miravon(s, c.from, c.to, 1, ns_util::g_krvCpuFlags, range);
        });
        benchmark::RegisterBenchmark((name + "/libyuv").c_str(),
                                     [c](benchmark::State& s) { convert_libyuv(s, c.from, c.to, true); });
        benchmark::RegisterBenchmark((name + "/plain").c_str(), [c, range](benchmark::State& s) {
            convert_miravon(s, c.from, c.to, 1, 0, range);
        });
        bench_goal(c.name, c.goal, "libyuv");
        // A case of its own, as a case has one goal.
        const std::string sws = name + "_vs_swscale";
        benchmark::RegisterBenchmark((sws + "/miravon").c_str(), [c, range](benchmark::State& s) {
            convert_miravon(s, c.from, c.to, 1, ns_util::g_krvCpuFlags, range);
        });
        benchmark::RegisterBenchmark((sws + "/libswscale").c_str(), [c, range](benchmark::State& s) {
            convert_swscale(s, c.from, c.to, range);
        });
        bench_goal(sws.c_str(), 1.0);
    }
    // RGB_PLANAR to RGBA is a step of the converter's routes, not a route: its kernel alone.
    for (const uint32_t flags : {ns_util::g_krvCpuFlags, 0u})
        benchmark::RegisterBenchmark(
            flags ? "simd_rgb_planar_to_rgba_1080p/miravon" : "simd_rgb_planar_to_rgba_1080p/plain",
            [flags](benchmark::State& s) { planar_to_rgba_kernel(s, flags); });
    benchmark::RegisterBenchmark("simd_rgb_planar_to_rgba_1080p/libyuv", [](benchmark::State& s) {
        convert_libyuv(s, VIDEOFMT_RGB_PLANAR, VIDEOFMT_RGBA, true);
    });
    bench_goal("simd_rgb_planar_to_rgba_1080p", 1.0 / 1.2, "libyuv");
    const int32_t slices = std::min(8, int(std::thread::hardware_concurrency()));
    benchmark::RegisterBenchmark("convert_i420_to_bgra_1080p_slices/miravon", [slices](benchmark::State& s) {
        convert_miravon(s, VIDEOFMT_I420, VIDEOFMT_BGRA, slices);
    });
    benchmark::RegisterBenchmark("convert_i420_to_bgra_1080p_slices/one_slice", [](benchmark::State& s) {
        convert_miravon(s, VIDEOFMT_I420, VIDEOFMT_BGRA, 1);
    });
}

const bool kConversions = (register_conversions(), true);

}  // namespace

BENCHMARK(row_pass_miravon)->Name("row_pass_1080p_8_bands/miravon");
BENCHMARK(row_pass_openmp)->Name("row_pass_1080p_8_bands/openmp");
