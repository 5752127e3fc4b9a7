// The encoder's analysis kernels over 1920x1088 pictures, beside established libraries doing
// the same work: block SADs (set 1) and the scene-change count beside loops of libavutil's
// pixelutils 8x8 SAD giving the same values, all statistics (set 127) beside the portable
// computation, and the grid hashing beside ISA-L's CRC-32C over the same 256 blocks per
// macroblock (each block's 16 rows chained through crc32_iscsi), with the portable table form
// printed too. Members this processor lacks skip with the reason.
#include <benchmark/benchmark.h>

extern "C" {
#include <isa-l/crc.h>
#include <libavutil/pixelutils.h>
}

#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/krv_enc_analysis_kernels.h"
#include "codec/avc/krv_pic_stats_kernels.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;
namespace cpu = ns_util::krv_cpu;

constexpr int kMbWidth = 120, kMbRows = 68, kStride = kMbWidth * 16, kHeight = kMbRows * 16;
constexpr int kMbs = kMbWidth * kMbRows;

// Two related pictures: the second a noisy copy of the first, as consecutive frames are.
struct pictures {
    pictures() {
        std::mt19937 rng(1088);
        for (int i = 0; i < kStride * kHeight; ++i) {
            cur[i] = static_cast<uint8_t>((i % kStride) / 8 + (i / kStride) / 5 + (rng() & 15));
            ref[i] = static_cast<uint8_t>(cur[i] + (rng() % 9) - 4);
        }
    }
    ~pictures() {
        ::operator delete(cur, std::align_val_t(64));
        ::operator delete(ref, std::align_val_t(64));
    }
    uint8_t* cur = static_cast<uint8_t*>(::operator new(kStride * kHeight + 64, std::align_val_t(64)));
    uint8_t* ref = static_cast<uint8_t*>(::operator new(kStride * kHeight + 64, std::align_val_t(64)));
};
const pictures& pics() {
    static const pictures p;
    return p;
}

bool lacks(benchmark::State& state, uint32_t level) {
    if ((ns_util::g_krvCpuFlags & level) == level) return false;
    state.SkipWithError(("this processor lacks the level (feature word " + std::to_string(ns_util::g_krvCpuFlags) +
                         ")").c_str());
    return true;
}

av_pixelutils_sad_fn sad8() {
    return av_pixelutils_get_sad_fn(3, 3, 0, nullptr);
}

// ---- set 1: block SADs and the band total

void pic_stats_sad(benchmark::State& state, uint32_t level) {
    if (lacks(state, level)) return;
    const krvPicStatsKernels k = krvFillPicStatsKernels(level | cpu::sse2);
    std::vector<uint16_t> sad(4 * kMbs);
    for (auto _ : state) {
        int32_t total = 0;
        k.sad(pics().cur, kStride, pics().ref, kStride, kMbWidth, kMbRows, &total, sad.data());
        benchmark::DoNotOptimize(total);
        benchmark::ClobberMemory();
    }
}

void pic_stats_sad_pixelutils(benchmark::State& state) {
    const av_pixelutils_sad_fn sad = sad8();
    if (sad == nullptr) return state.SkipWithError("this libavutil was built without pixelutils");
    std::vector<uint16_t> out(4 * kMbs);
    for (auto _ : state) {
        int32_t total = 0;
        for (int mb = 0; mb < kMbs; ++mb) {
            for (int b = 0; b < 4; ++b) {
                const ptrdiff_t at = static_cast<ptrdiff_t>((mb / kMbWidth) * 16 + (b >> 1) * 8) * kStride +
                                     (mb % kMbWidth) * 16 + (b & 1) * 8;
                const int s = sad(pics().cur + at, kStride, pics().ref + at, kStride);
                out[4 * mb + b] = static_cast<uint16_t>(s);
                total += s;
            }
        }
        benchmark::DoNotOptimize(total);
        benchmark::ClobberMemory();
    }
}

BENCHMARK_CAPTURE(pic_stats_sad, sse2, cpu::sse2)->Name("pic_stats_sad_sse2_1080p/miravon");
BENCHMARK(pic_stats_sad_pixelutils)->Name("pic_stats_sad_sse2_1080p/pixelutils");
BENCHMARK_CAPTURE(pic_stats_sad, avx2, cpu::avx2)->Name("pic_stats_sad_avx2_1080p/miravon");
BENCHMARK(pic_stats_sad_pixelutils)->Name("pic_stats_sad_avx2_1080p/pixelutils");
const bool kSadSse2Goal = bench_goal("pic_stats_sad_sse2_1080p", 1.0 / 1.2);
const bool kSadAvx2Goal = bench_goal("pic_stats_sad_avx2_1080p", 1.0);

// ---- set 127 beside the portable computation

void pic_stats_all(benchmark::State& state, uint32_t level) {
    if (lacks(state, level)) return;
    const krvPicStatsKernels k = krvFillPicStatsKernels(level ? level | cpu::sse2 : 0);
    std::vector<uint16_t> sad(4 * kMbs), sum(kMbs), over(kMbs);
    std::vector<uint32_t> sum_sq(kMbs), ssd(kMbs);
    std::vector<int16_t> diff(4 * kMbs);
    std::vector<uint8_t> max_diff(4 * kMbs);
    for (auto _ : state) {
        int32_t total = 0;
        k.all(pics().cur, kStride, pics().ref, kStride, kMbWidth, kMbRows, &total, sad.data(), sum.data(),
              sum_sq.data(), ssd.data(), diff.data(), max_diff.data(), over.data(), 6);
        benchmark::DoNotOptimize(total);
        benchmark::ClobberMemory();
    }
}

BENCHMARK_CAPTURE(pic_stats_all, sse2, cpu::sse2)->Name("pic_stats_all_sse2_1080p/miravon");
BENCHMARK_CAPTURE(pic_stats_all, portable, 0u)->Name("pic_stats_all_sse2_1080p/portable");
BENCHMARK_CAPTURE(pic_stats_all, avx2, cpu::avx2)->Name("pic_stats_all_avx2_1080p/miravon");
BENCHMARK_CAPTURE(pic_stats_all, portable, 0u)->Name("pic_stats_all_avx2_1080p/portable");
const bool kAllSse2Goal = bench_goal("pic_stats_all_sse2_1080p", 4.0);
const bool kAllAvx2Goal = bench_goal("pic_stats_all_avx2_1080p", 4.0);

// ---- scene-change count

void scene_count(benchmark::State& state, uint32_t level) {
    if (lacks(state, level)) return;
    const krv_scene_count_fn count = krvChooseSceneCountKernel(level);
    for (auto _ : state)
        benchmark::DoNotOptimize(count(kStride / 8, kHeight / 8, pics().cur, kStride, pics().ref, kStride, 320));
}

void scene_count_pixelutils(benchmark::State& state) {
    const av_pixelutils_sad_fn sad = sad8();
    if (sad == nullptr) return state.SkipWithError("this libavutil was built without pixelutils");
    for (auto _ : state) {
        int count = 0;
        for (int y = 0; y < kHeight; y += 8)
            for (int x = 0; x < kStride; x += 8) {
                const ptrdiff_t at = static_cast<ptrdiff_t>(y) * kStride + x;
                count += sad(pics().cur + at, kStride, pics().ref + at, kStride) > 320;
            }
        benchmark::DoNotOptimize(count);
    }
}

BENCHMARK_CAPTURE(scene_count, sse2, cpu::sse2)->Name("scene_count_sse2_1080p/miravon");
BENCHMARK(scene_count_pixelutils)->Name("scene_count_sse2_1080p/pixelutils");
BENCHMARK_CAPTURE(scene_count, avx2, cpu::avx2)->Name("scene_count_avx2_1080p/miravon");
BENCHMARK(scene_count_pixelutils)->Name("scene_count_avx2_1080p/pixelutils");
const bool kSceneSse2Goal = bench_goal("scene_count_sse2_1080p", 1.0);
const bool kSceneAvx2Goal = bench_goal("scene_count_avx2_1080p", 1.0);

// ---- grid hashing of one macroblock row: 120 macroblocks x 256 blocks of 256 bytes

constexpr int kHashMbs = kMbWidth - 1;  // the grid reads 15 columns into the next macroblock

void screen_hash(benchmark::State& state, uint32_t level) {
    if (lacks(state, level)) return;
    const krvScreenHashKernels k = krvChooseScreenHashKernels(level);
    uint32_t table[256];
    krvBuildCrc32cTable(table);
    std::vector<krvHashRecord> records(16 * 16);
    std::vector<int32_t> counts(kKrvHashBuckets);
    for (auto _ : state) {
        for (int mb = 0; mb < kHashMbs; ++mb) k.grid(pics().cur + 16 * mb, kStride, 16, records.data(), counts.data(), table);
        benchmark::ClobberMemory();
    }
}

void screen_hash_isal(benchmark::State& state) {
    std::vector<krvHashRecord> records(16 * 16);
    std::vector<int32_t> counts(kKrvHashBuckets);
    for (auto _ : state) {
        for (int mb = 0; mb < kHashMbs; ++mb) {
            for (int r = 0; r < 16; ++r)
                for (int c = 0; c < 16; ++c) {
                    const uint8_t* block = pics().cur + static_cast<ptrdiff_t>(r) * kStride + 16 * mb + c;
                    unsigned crc = 0xffffffffu;
                    for (int y = 0; y < 16; ++y) crc = crc32_iscsi(const_cast<uint8_t*>(block + y * kStride), 16, crc);
                    krvPutHashRecord(~crc, &records[r * 16 + c], counts.data());
                }
        }
        benchmark::ClobberMemory();
    }
}

BENCHMARK_CAPTURE(screen_hash, sse42, cpu::sse42)->Name("screen_hash_grid_row/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK(screen_hash_isal)->Name("screen_hash_grid_row/isa-l")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(screen_hash, portable, 0u)->Name("screen_hash_grid_row/portable")->Unit(benchmark::kMillisecond);
const bool kHashGoal = bench_goal("screen_hash_grid_row", 1.0 / 1.2, "isa-l");

}  // namespace
