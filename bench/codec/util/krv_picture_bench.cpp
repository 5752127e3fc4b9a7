// Picture work of the codec beside the plain or established way of doing the same:
// - the borders of a 1920 × 1080 reference picture (32 pixels around luma, 16 around each
//   chroma plane) filled by ExtendBorders, beside memcpy of as many bytes as it writes;
// - a 1920 × 1080 I420 record copied into a padded picture by CopyFromPicture, beside
//   libyuv's I420Copy between the same planes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "codec/util/krv_yuv_pic.h"
#include "support/bench_goal.h"

#include <libyuv/planar_functions.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct padded_picture {
    padded_picture() : allocator(ns_util::krvCAllocator::Create(nullptr)) {
        allocator->SetMaxBufferNum(1);
        allocator->SetBufferNumPerAlloc(1);
        picture = ns_util::krvCYuvPicBase::Create(allocator.get(), kWidth, kHeight, 8, ns_util::VIDEOFMT_I420, 32);
        std::memset(picture->buffer(), 0x40, static_cast<size_t>(picture->buffer_size()));
    }
    std::unique_ptr<ns_util::krvCAllocator> allocator;
    std::unique_ptr<ns_util::krvCYuvPicBase> picture;
};

// The bytes ExtendBorders writes: the frame around each plane.
constexpr size_t border_bytes() {
    const auto frame = [](size_t w, size_t h, size_t b) { return (w + 2 * b) * (h + 2 * b) - w * h; };
    return frame(kWidth, kHeight, 32) + 2 * frame(kWidth / 2, kHeight / 2, 16);
}

void extend_borders_miravon(benchmark::State& state) {
    padded_picture p;
    for (auto _ : state) {
        p.picture->ExtendBorders();
        benchmark::DoNotOptimize(p.picture->buffer());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(border_bytes()));
}

void extend_borders_memcpy(benchmark::State& state) {
    std::vector<uint8_t> from(border_bytes(), 1), to(border_bytes());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(border_bytes()));
}

struct i420_source {
    i420_source() : bytes(kWidth * kHeight * 3 / 2, 0x50) {
        record.format = ns_util::VIDEOFMT_I420;
        record.width = kWidth;
        record.height = kHeight;
        ns_util::krv_set_picture_planes(&record, bytes.data());
    }
    std::vector<uint8_t> bytes;
    ns_util::krvPicture record{};
};

void copy_from_picture_miravon(benchmark::State& state) {
    padded_picture p;
    i420_source s;
    for (auto _ : state) {
        p.picture->CopyFromPicture(s.record);
        benchmark::ClobberMemory();
    }
}

void copy_from_picture_libyuv(benchmark::State& state) {
    padded_picture p;
    i420_source s;
    const auto& r = s.record;
    auto& d = *p.picture;
    for (auto _ : state) {
        libyuv::I420Copy(r.plane[0], r.stride[0], r.plane[1], r.stride[1], r.plane[2], r.stride[2], d.y(),
                         d.luma_stride(), d.u(), d.chroma_stride(), d.v(), d.chroma_stride(), kWidth, kHeight);
        benchmark::ClobberMemory();
    }
}

// Goals: the borders at most 1.5 × the time of memcpy of their bytes; the copy at most
// 1.1 × libyuv's.
const bool kGoals = [] {
    bench_goal("extend_borders_1080p", 1.0 / 1.5);
    bench_goal("copy_from_picture_1080p", 1.0 / 1.1);
    return true;
}();

}  // namespace

BENCHMARK(extend_borders_miravon)->Name("extend_borders_1080p/miravon");
BENCHMARK(extend_borders_memcpy)->Name("extend_borders_1080p/memcpy");
BENCHMARK(copy_from_picture_miravon)->Name("copy_from_picture_1080p/miravon");
BENCHMARK(copy_from_picture_libyuv)->Name("copy_from_picture_1080p/libyuv");
