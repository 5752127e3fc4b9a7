// Post-deblocking then deringing of a decoded 1920x1080 picture (libx264 at QP 30) on one
// thread, with the host's kernels and with the portable ones, beside libpostproc's horizontal and vertical deblocking with deringing (hb/vb/dr)
// on the same picture. The filters are of the same kind, not the same algorithm, so the
// goal is loose: at most 1.5 times libpostproc's time.
#include <benchmark/benchmark.h>

extern "C" {
#include <libpostproc/postprocess.h>
}

#include <memory>
#include <vector>

#include "codec/avc/h264_stream.h"
#include "codec/avc/core_driver.h"
#include "codec/avc/krv_decoder_services.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/avc/krv_post_filters.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

// kQp ties several settings together: it fills both QP maps and is the post-deblocking level,
// while the "qp=30" encoder option below repeats the value as text, so change them together.
constexpr int kW = 1920, kH = 1080, kQp = 30;

// The first picture of the stream as I420 of the display size; empty without ffmpeg.
const std::vector<uint8_t>& decoded_picture() {
    // Built at the first call and then shared, so encoding and decoding happen once and outside
    // the timed loops. An empty result is kept as well, and the benchmarks then skip with an
    // error.
    static const std::vector<uint8_t> picture = [] {
        std::vector<uint8_t> first;
        const std::vector<uint8_t> stream = krv_bench::make_x264_stream(kW, kH, 1, "qp=30");
        if (stream.empty()) return first;
        miravon::test::core_driver core;
        core.on_picture = [&](const std::vector<uint8_t>& i420) {
            if (first.empty()) first = i420;
        };
        core.DecodeStream(stream);
        return first;
    }();
    return picture;
}

// The record points into the caller's buffer and owns nothing, so the buffer must outlive it and
// hold 3,110,400 bytes: U starts at 1920 * 1080 = 2,073,600 and V a quarter of that later, at
// 2,592,000.
ns_util::krvPicture i420_record(uint8_t* bytes) {
    ns_util::krvPicture p = {};
    p.plane[0] = bytes;
    p.plane[1] = bytes + kW * kH;
    p.plane[2] = p.plane[1] + kW * kH / 4;
    p.stride[0] = kW;
    p.stride[1] = p.stride[2] = kW / 2;
    p.width = p.region_width = kW;
    p.height = p.region_height = kH;
    p.format = ns_util::VIDEOFMT_I420;
    return p;
}

void post_filters_1080p(benchmark::State& state, uint32_t flags) {
    std::vector<uint8_t> in = decoded_picture();
    if (in.empty()) return state.SkipWithError("ffmpeg with libx264 is needed to make the picture");
    std::vector<uint8_t> middle(in.size()), out(in.size());
    // The height is not a multiple of 16, so the row count rounds up: 1095 / 16 gives 68 rows of
    // 120 macroblocks, 8160 entries in each map.
    const int mbs = (kW / 16) * ((kH + 15) / 16);
    std::vector<uint8_t> types(mbs, ns_avc::kMbI4x4), qps(mbs, kQp);
    // The record borrows the two maps by pointer; all three stay in scope until the timed loop is
    // over.
    ns_avc::krvPostFrameRecord frame{0, kQp, types.data(), qps.data()};
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(1);  // one thread, as libpostproc
    // Constructed between the two processor-count calls, so that the count of 1 is in force while
    // the constructor runs.
    ns_avc::krvCDering dering(flags);
    ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
    dering.SetParam(ns_avc::kPostParamFrame, &frame);
    const std::unique_ptr<ns_avc::krvCPostDeblock> deblock = ns_avc::krvCreatePostDeblock(flags);
    int32_t level = kQp;
    deblock->SetParam(0, &level);
    ns_util::krvPicture a = i420_record(in.data()), b = i420_record(middle.data()), c = i420_record(out.data());
    for (auto _ : state) {
        // Order matters: deringing reads the middle picture that deblocking has just written. The
        // decoded picture is passed only as a source, so each iteration starts from the same
        // input.
        deblock->Process(&a, &b);
        dering.Process(&b, &c);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void post_filters_1080p_libpostproc(benchmark::State& state) {
    std::vector<uint8_t> in = decoded_picture();
    if (in.empty()) return state.SkipWithError("ffmpeg with libx264 is needed to make the picture");
    std::vector<uint8_t> out(in.size());
    pp_context* context = pp_get_context(kW, kH, PP_FORMAT_420 | PP_CPU_CAPS_AUTO);
    pp_mode* mode = pp_get_mode_by_name_and_quality("hb/vb/dr", PP_QUALITY_MAX);
    const int mb_w = kW / 16, mb_h = (kH + 15) / 16;
    std::vector<int8_t> qps(static_cast<size_t>(mb_w * mb_h), kQp);
    const uint8_t* src[3] = {in.data(), in.data() + kW * kH, in.data() + kW * kH * 5 / 4};
    uint8_t* dst[3] = {out.data(), out.data() + kW * kH, out.data() + kW * kH * 5 / 4};
    const int strides[3] = {kW, kW / 2, kW / 2};
    for (auto _ : state) {
        // The QP map is read with a stride of mb_w entries, one int8_t per macroblock, matching
        // the uniform QP given to the other filters.
        pp_postprocess(src, strides, dst, strides, kW, kH, qps.data(), mb_w, mode, context, 1);
        benchmark::ClobberMemory();
    }
    pp_free_mode(mode);
    pp_free_context(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void post_filters_1080p_miravon(benchmark::State& state) {
    post_filters_1080p(state, ns_util::krv_detect_cpu_flags());
}
void post_filters_1080p_plain(benchmark::State& state) {
    post_filters_1080p(state, 0);
}

BENCHMARK(post_filters_1080p_miravon)->Name("post_filters_1080p/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK(post_filters_1080p_plain)->Name("post_filters_1080p/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(post_filters_1080p_libpostproc)->Name("post_filters_1080p/libpostproc")->Unit(benchmark::kMillisecond);
// The goal is the reciprocal of the allowed time ratio: 1.5 times the time is about 0.67 of the
// speed.
const bool kGoal = bench_goal("post_filters_1080p", 1.0 / 1.5, "libpostproc");

}  // namespace
