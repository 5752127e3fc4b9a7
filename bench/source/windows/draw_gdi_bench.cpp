// The GDI back-end's scaled blits beside libyuv's ARGBScale on the same 32-bit pictures:
// 1080p into 720p by the nearest pixel (COLORONCOLOR beside kFilterNone) and by the average
// of the covered pixels (HALFTONE beside kFilterBox). Goal: at most 1.5 × libyuv's time.
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>

#include <memory>

#include "os/gdi/bitmap.h"
#include "os/gdi/memory_dc.h"
#include "support/bench_goal.h"

namespace {

// Scales one shared 1080p picture into one shared 720p picture, through either a GDI stretch
// between two memory DCs or libyuv's ARGBScale. The stretch mode or filter is passed in at
// registration, so two functions serve four benchmarks, paired by the name before the slash. DCs
// and bitmaps are made before the timed loops.
constexpr int32_t kSrcW = 1920, kSrcH = 1080, kDstW = 1280, kDstH = 720;

struct Pictures {
    // A negative height asks for a top-down bitmap, whose first byte belongs to the top row, the
    // order libyuv expects with a positive stride.
    std::unique_ptr<os::gdi::bitmap> src = os::gdi::bitmap::create_dib_section(kSrcW, -kSrcH, 32);
    std::unique_ptr<os::gdi::bitmap> dst = os::gdi::bitmap::create_dib_section(kDstW, -kDstH, 32);
    // Member initialisers run before this body, so the bitmap exists when it is filled. Rows of
    // 32-bit pixels need no padding, so 1920 x 1080 x 4 bytes cover it.
    Pictures() {
        uint8_t* p = src->bits();
        for (size_t i = 0; i < size_t(kSrcW) * kSrcH * 4; ++i)
            p[i] = uint8_t(i * 7 + (i >> 13));
    }
};

Pictures& pictures() {
    static Pictures p;
    return p;
}

void gdi_stretch(benchmark::State& state, os::gdi::stretch_mode mode) {
    Pictures& p = pictures();
    auto target = os::gdi::memory_dc::create_compatible();
    auto source = os::gdi::memory_dc::create_compatible();
    // The DCs draw on the same bitmaps libyuv uses, so both sides touch the same memory.
    target->select(p.dst.get());
    source->select(p.src.get());
    target->set_stretch_mode(mode);
    for (auto _ : state) {
        target->stretch_blt(0, 0, kDstW, kDstH, *source, 0, 0, kSrcW, kSrcH);
        benchmark::ClobberMemory();
    }
}

void libyuv_scale(benchmark::State& state, libyuv::FilterMode filter) {
    Pictures& p = pictures();
    for (auto _ : state) {
        libyuv::ARGBScale(p.src->bits(), p.src->stride(), kSrcW, kSrcH, p.dst->bits(), p.dst->stride(), kDstW,
                          kDstH, filter);
        benchmark::ClobberMemory();
    }
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("stretch_1080p_720p_none/miravon", gdi_stretch,
                                 os::gdi::stretch_mode::color_on_color)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("stretch_1080p_720p_none/libyuv", libyuv_scale, libyuv::kFilterNone)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("stretch_1080p_720p_box/miravon", gdi_stretch,
                                 os::gdi::stretch_mode::halftone)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("stretch_1080p_720p_box/libyuv", libyuv_scale, libyuv::kFilterBox)
        ->Unit(benchmark::kMillisecond);
    // At most 1.5 x the time means a speed ratio of at least 1 / 1.5, about 0.67.
    bench_goal("stretch_1080p_720p_none", 1.0 / 1.5);
    bench_goal("stretch_1080p_720p_box", 1.0 / 1.5);
    return true;
}();

}  // namespace
