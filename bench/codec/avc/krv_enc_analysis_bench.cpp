// The encoder's analysis kernels over 1920x1088 pictures, beside established libraries doing
// the same work: block SADs (set 1) and the scene-change count beside loops of libavutil's
// pixelutils 8x8 SAD giving the same values (the count alone and the detector's decision), all statistics (set 127) beside the portable
// computation, and the grid hashing beside ISA-L's CRC-32C over the same 256 blocks per
// macroblock (each block's 16 rows chained through crc32_iscsi), with the portable table form
// printed too. The content, background, evaluation and adaptive-quantisation measures have no
// library counterpart: each member runs beside its portable form over the same picture, and
// content detection of an FFmpeg page of text on four workers beside one.
// Members this processor lacks skip with the reason.
#include <benchmark/benchmark.h>

extern "C" {
#include <isa-l/crc.h>
#include <libavutil/pixelutils.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/krv_content_detect.h"
#include "codec/avc/krv_enc_analysis_kernels.h"
#include "codec/avc/krv_enc_measure_kernels.h"
#include "codec/avc/krv_pic_stats_kernels.h"
#include "codec/avc/krv_scene_change.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_thread_pool.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;
namespace cpu = ns_util::krv_cpu;

// The stride equals the picture width, 120 * 16 = 1920, so rows follow each other without padding
// and a picture takes 1920 * 1088 = 2,088,960 bytes.
constexpr int kMbWidth = 120, kMbRows = 68, kStride = kMbWidth * 16, kHeight = kMbRows * 16;
constexpr int kMbs = kMbWidth * kMbRows;

// Two related pictures: the second a noisy copy of the first, as consecutive frames are.
struct pictures {
    // A horizontal and a vertical ramp plus noise of 0..15, from a fixed seed so that runs are
    // comparable. The casts wrap modulo 256: at the last column and row the ramps give 239 + 217 =
    // 456, stored as 200 before noise. The reference differs by -4..4, also modulo 256, so a pixel
    // of 2 can become 254.
    pictures() {
        std::mt19937 rng(1088);
        for (int i = 0; i < kStride * kHeight; ++i) {
            cur[i] = static_cast<uint8_t>((i % kStride) / 8 + (i / kStride) / 5 + (rng() & 15));
            ref[i] = static_cast<uint8_t>(cur[i] + (rng() % 9) - 4);
        }
    }
    // Memory from the aligned form of operator new has to go back through the aligned operator
    // delete with the same alignment.
    ~pictures() {
        ::operator delete(cur, std::align_val_t(64));
        ::operator delete(ref, std::align_val_t(64));
    }
    // These initialisers run before the constructor's body, so both buffers exist when its loop
    // fills them. Each starts on a 64-byte boundary and has 64 spare bytes after the last row.
    uint8_t* cur = static_cast<uint8_t*>(::operator new(kStride * kHeight + 64, std::align_val_t(64)));
    uint8_t* ref = static_cast<uint8_t*>(::operator new(kStride * kHeight + 64, std::align_val_t(64)));
};
// Built at the first call and shared by the rows that measure this pair, so a member and its peer
// see identical pixels.
const pictures& pics() {
    static const pictures p;
    return p;
}

// Returns true when the case has been skipped and the caller must return at once. Every bit of
// level has to be present, so a level of two bits fails if either is missing, while level 0 passes
// on any processor.
bool lacks(benchmark::State& state, uint32_t level) {
    if ((ns_util::g_krvCpuFlags & level) == level) return false;
    state.SkipWithError(("this processor lacks the level (feature word " + std::to_string(ns_util::g_krvCpuFlags) +
                         ")").c_str());
    return true;
}

// The sizes are given as powers of two, so 3 and 3 ask for 8x8 blocks, and the 0 promises no
// alignment for either pointer. The result is null when libavutil lacks pixelutils, which each
// caller checks before its loop.
av_pixelutils_sad_fn sad8() {
    return av_pixelutils_get_sad_fn(3, 3, 0, nullptr);
}

// ---- set 1: block SADs and the band total

void pic_stats_sad(benchmark::State& state, uint32_t level) {
    if (lacks(state, level)) return;
    const krvPicStatsKernels k = krvFillPicStatsKernels(level | cpu::sse2);
    // Four 8x8 SADs for each macroblock. One is at most 64 * 255 = 16320, so 16 bits hold it.
    std::vector<uint16_t> sad(4 * kMbs);
    for (auto _ : state) {
        // A 32-bit total is enough: even a difference of 255 at every pixel sums to 532,684,800.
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
                // Macroblock mb in raster order, then quarter b with bit 1 choosing the lower half
                // and bit 0 the right one. For mb 121 and b 3 the row is 16 + 8 = 24 and the
                // column 16 + 8 = 24, so the offset is 24 * 1920 + 24 = 46104.
                const ptrdiff_t at = static_cast<ptrdiff_t>((mb / kMbWidth) * 16 + (b >> 1) * 8) * kStride +
                                     (mb % kMbWidth) * 16 + (b & 1) * 8;
                const int s = sad(pics().cur + at, kStride, pics().ref + at, kStride);
                // Storing each SAD as well as the total keeps the library loop's work equal to the
                // member's, which also fills a buffer of 4 * kMbs values.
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
// The same library loop again under the AVX2 name, so that each goal finds a peer row with its own
// prefix.
BENCHMARK(pic_stats_sad_pixelutils)->Name("pic_stats_sad_avx2_1080p/pixelutils");
// A factor of 1 / 1.2 lets the SSE2 member take up to 1.2 times the library's time; the AVX2 goal
// of 1.0 allows no more than the library's own time.
const bool kSadSse2Goal = bench_goal("pic_stats_sad_sse2_1080p", 1.0 / 1.2);
const bool kSadAvx2Goal = bench_goal("pic_stats_sad_avx2_1080p", 1.0);

// ---- set 127 beside the portable computation

void pic_stats_all(benchmark::State& state, uint32_t level) {
    if (lacks(state, level)) return;
    // Level 0 must stay 0: adding the SSE2 bit to it as well would stop the portable row from
    // asking for the portable kernels.
    const krvPicStatsKernels k = krvFillPicStatsKernels(level ? level | cpu::sse2 : 0);
    // sad, diff and max_diff have four entries for each macroblock, the other buffers one. They
    // are allocated before the loop so that only the kernel is timed.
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
// A factor of 4.0 asks for at most a quarter of the portable time.
const bool kAllSse2Goal = bench_goal("pic_stats_all_sse2_1080p", 4.0);
const bool kAllAvx2Goal = bench_goal("pic_stats_all_avx2_1080p", 4.0);

// ---- scene-change count

void scene_count(benchmark::State& state, uint32_t level) {
    if (lacks(state, level)) return;
    // The kernel is chosen once, outside the loop. Its call covers 1920 / 8 = 240 by 1088 / 8 =
    // 136 blocks, the same 32640 that the library loop visits.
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
                // The comparison adds 0 or 1, and a SAD of exactly 320 does not count. Differences
                // of up to 4 over 64 pixels reach only 256, so in these pictures a block passes
                // the limit only where some pixel wrapped around modulo 256.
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

// The detector's whole decision on a pair of consecutive frames beside the same count and
// cut threshold over pixelutils SADs.
void scene_change_detect(benchmark::State& state) {
    krv_result made = 0;
    krvCSceneChangeDetect detector(ns_util::g_krvCpuFlags, &made);
    ns_util::krvPicture cur{}, ref{};
    // Both records describe the whole 1920x1088 picture with no cropped rows. Only the luma plane
    // and its stride are filled in; the rest stays zero.
    for (auto* p : {&cur, &ref}) {
        p->width = p->region_width = kStride;
        p->height = p->region_height = kHeight;
        p->stride[0] = kStride;
    }
    cur.plane[0] = pics().cur;
    ref.plane[0] = pics().ref;
    // The reference and the retest value are handed over once, by address, and live until the loop
    // ends. Each round then times Process together with reading the flag back.
    int32_t retest = 1, flag = 0;
    detector.SetParam(krvCSceneChangeDetect::kReference, &ref);
    detector.SetParam(krvCSceneChangeDetect::kFadeRetest, &retest);
    for (auto _ : state) {
        detector.Process(&cur, nullptr);
        detector.GetParam(krvCSceneChangeDetect::kSceneChange, &flag);
        benchmark::DoNotOptimize(flag);
    }
}

void scene_change_pixelutils(benchmark::State& state) {
    const av_pixelutils_sad_fn sad = sad8();
    if (sad == nullptr) return state.SkipWithError("this libavutil was built without pixelutils");
    // 85% of the blocks, rounded to nearest: 240 * 0.85 * 136 = 27744 of 32640.
    const int threshold = int(float(kStride / 8) * 0.85f * float(kHeight / 8) + 0.5f);
    for (auto _ : state) {
        int count = 0;
        for (int y = 0; y < kHeight; y += 8)
            for (int x = 0; x < kStride; x += 8) {
                const ptrdiff_t at = static_cast<ptrdiff_t>(y) * kStride + x;
                count += sad(pics().cur + at, kStride, pics().ref + at, kStride) > 320;
            }
        // Consuming the comparison, not the count, makes the result a yes or no like the
        // detector's flag.
        benchmark::DoNotOptimize(count >= threshold);
    }
}

BENCHMARK(scene_change_detect)->Name("scene_change_1080p/miravon");
BENCHMARK(scene_change_pixelutils)->Name("scene_change_1080p/pixelutils");
const bool kSceneChangeGoal = bench_goal("scene_change_1080p", 1.0);

// ---- content detection of a page of text, 4 jobs beside 1

// A white 1920x1080 page of monospaced code lines drawn by FFmpeg (drawtext), in a buffer of
// whole macroblocks as the encoder's pictures are; empty without ffmpeg or its drawtext.
struct text_page {
    // Any failure leaves made false, and content_detect then skips its row. The record is filled
    // in only after a complete picture has arrived.
    text_page() {
        constexpr int kW = 1920, kH = 1080;
        std::string graph = "color=c=white:s=1920x1080";
        // Lines start 24 rows apart from row 6 while 20 rows still fit, which gives 44 lines, the
        // last at row 1038. The left edge cycles through 8, 32, 56, 80 and 104, and every third
        // line is grey. The text must hold no comma, colon or single quote, since these separate
        // filters and options or end the shell's quoting.
        for (int y = 6, line = 0; y + 20 < kH; y += 24, ++line)
            graph += ",drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf:fontsize=18:x=" +
                     std::to_string(8 + (line % 5) * 24) + ":y=" + std::to_string(y) +
                     ":fontcolor=" + (line % 3 == 2 ? "0x808080" : "black") + ":text=int frame_" +
                     std::to_string(line) + " = encode(picture_" + std::to_string(line * 7) +
                     ") // the macroblocks of line " + std::to_string(line) + " hold text";
        std::string raw;
        // The single quotes keep the shell from splitting the filter graph at its spaces and
        // parentheses. Errors are discarded here; a failed run shows up as too few bytes.
        if (FILE* pipe = ::popen(("ffmpeg -v error -nostdin -f lavfi -i '" + graph +
                                  "' -frames:v 1 -pix_fmt yuv420p -f rawvideo - 2>/dev/null")
                                     .c_str(),
                                 "r")) {
            char buffer[65536];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
                raw.append(buffer, n);
            ::pclose(pipe);
        }
        // A yuv420p picture of this size is 1920 * 1080 * 3 / 2 = 3,110,400 bytes. Anything else,
        // including the empty output of a missing ffmpeg, ends here with made still false.
        if (raw.size() != size_t(kW) * kH * 3 / 2) return;
        // Chroma rows below the drawn page keep this neutral 128, and luma rows 1080 to 1087 keep
        // the white they were created with, so the padding continues the page's background.
        std::fill(chroma.begin(), chroma.end(), uint8_t(128));
        const char* at = raw.data();
        // The read position runs on through all three planes: after the luma rows it stands at the
        // first chroma plane.
        for (int y = 0; y < kH; ++y, at += kW)
            std::copy(at, at + kW, luma.begin() + ptrdiff_t(y) * kStride);
        for (int p = 0; p < 2; ++p)
            for (int y = 0; y < kH / 2; ++y, at += kW / 2) {
                // The two chroma planes share one vector, the second starting halfway, at byte
                // 522,240. Row 2 of that plane therefore starts at 522,240 + 2 * 960 = 524,160.
                const ptrdiff_t row =
                    ptrdiff_t(p) * ptrdiff_t(chroma.size() / 2) + ptrdiff_t(y) * (kStride / 2);
                std::copy(at, at + kW / 2, chroma.begin() + row);
            }
        record.plane[0] = luma.data();
        record.plane[1] = chroma.data();
        record.plane[2] = chroma.data() + chroma.size() / 2;
        // width and height give the buffer in whole macroblocks, 1920x1088, while the region gives
        // the 1920x1080 that was drawn.
        record.width = kStride;
        record.height = kHeight;
        record.region_width = kW;
        record.region_height = kH;
        record.stride[0] = kStride;
        record.stride[1] = record.stride[2] = kStride / 2;
        record.format = ns_util::VIDEOFMT_I420;
        made = true;
    }
    // These members are initialised before the constructor's body runs, although they are declared
    // after it. record points into luma and chroma, so a copy of the object would still refer to
    // the first one's buffers.
    bool made = false;
    std::vector<uint8_t> luma = std::vector<uint8_t>(size_t(kStride) * kHeight, uint8_t(255));
    std::vector<uint8_t> chroma = std::vector<uint8_t>(size_t(kStride) * kHeight / 2);
    ns_util::krvPicture record{};
};

// The same page and detector on a pool of `threads` workers; one worker walks the page once.
void content_detect(benchmark::State& state, int threads) {
    // Static, so ffmpeg draws the page once and the rows with four workers and one worker measure
    // the same pixels.
    static text_page page;
    if (!page.made) return state.SkipWithError("ffmpeg with drawtext is not installed");
    // Declared before the detector, so that it is destroyed after it: the detector is given a
    // pointer to this pool.
    ns_util::krvCThreadMgrWrapper pool;
    krv_result rc = 0;
    if (pool.CreateThreadMgr(threads, &rc) == nullptr) return state.SkipWithError("no worker pool");
    krvCContentDetect detector(ns_util::g_krvCpuFlags, &rc);
    int32_t mode = 2;
    // The region is the drawn 1920x1080, which leaves the eight padding rows out.
    const int32_t whole[] = {0, 0, page.record.region_width, page.record.region_height};
    detector.SetParam(krvCContentDetect::kThreadPool, &pool);
    detector.SetParam(krvCContentDetect::kMode, &mode);
    for (auto _ : state) {
        // This lives for one round only, so its address has to be handed over again before each
        // Process.
        krvContentRegions regions{whole, 0, 1};
        detector.SetParam(krvCContentDetect::kRegions, &regions);
        detector.Process(&page.record, nullptr);
        benchmark::DoNotOptimize(detector.content_flag());
    }
    // Read after the loop, so they describe the last round. Printed beside the times, they show
    // how many jobs ran and whether both rows found the same amount of content.
    state.counters["jobs"] = detector.job_count();
    state.counters["content_mbs"] = detector.content_macroblocks();
}

// Wall-clock time, because CPU time is by default that of the calling thread and would miss work
// done on the pool's threads.
BENCHMARK_CAPTURE(content_detect, four, 4)->Name("content_detect_text_1080p/miravon")->UseRealTime();
BENCHMARK_CAPTURE(content_detect, one, 1)->Name("content_detect_text_1080p/one_job")->UseRealTime();
// Four jobs in at most 0.4 of one job's time.
const bool kContentJobsGoal = bench_goal("content_detect_text_1080p", 2.5, "one_job");

// ---- grid hashing of one macroblock row: 120 macroblocks x 256 blocks of 256 bytes

constexpr int kHashMbs = kMbWidth - 1;  // the grid reads 15 columns into the next macroblock

void screen_hash(benchmark::State& state, uint32_t level) {
    if (lacks(state, level)) return;
    const krvScreenHashKernels k = krvChooseScreenHashKernels(level);
    // Built once, outside the timed loop, and passed to whichever grid kernel was chosen.
    uint32_t table[256];
    krvBuildCrc32cTable(table);
    // One record for each of the 16 x 16 block positions within a macroblock. Each macroblock
    // reuses the same records and counts, and this loop does not clear them in between.
    std::vector<krvHashRecord> records(16 * 16);
    std::vector<int32_t> counts(kKrvHashBuckets);
    for (auto _ : state) {
        // Stopping at 119 macroblocks keeps the blocks inside the row: the last one starts at
        // column 16 * 118 + 15 = 1903 and ends at 1918, within the 1920.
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
                    // Blocks start at every pixel position of the macroblock, so neighbours
                    // overlap; the lowest reaches 15 rows into the next macroblock row.
                    const uint8_t* block = pics().cur + static_cast<ptrdiff_t>(r) * kStride + 16 * mb + c;
                    // CRC-32C starts from all ones and is inverted at the end. crc32_iscsi does
                    // neither itself, hence this start value and the ~ below.
                    unsigned crc = 0xffffffffu;
                    // Feeding each row's result into the next gives the CRC of the 256 bytes as if
                    // they lay in one piece. The cast is needed because the library's parameter is
                    // not const.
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
// This group has two peers, so the goal names the one it is held to; the portable row is only
// printed.
const bool kHashGoal = bench_goal("screen_hash_grid_row", 1.0 / 1.2, "isa-l");

// ---- measures with no library counterpart: member (miravon) beside the portable form

// Every macroblock of the picture through `measure(word, mb_x, mb_y)`.
template <class Measure>
void each_mb(benchmark::State& state, uint32_t word, Measure measure) {
    // Word 0 stands for the portable form and runs on any processor. Callers choose their kernels
    // before this check, but none is called when the case is skipped, because measure runs only in
    // the loop below.
    if (word != 0 && lacks(state, word)) return;
    for (auto _ : state) {
        for (int y = 0; y < kMbRows; ++y)
            for (int x = 0; x < kMbWidth; ++x) measure(word, x, y);
        benchmark::ClobberMemory();
    }
}

// Top-left pixel of macroblock (x, y): for (3, 2) the offset is 2 * 16 * 1920 + 48 = 61488.
const uint8_t* mb_at(const uint8_t* plane, int x, int y) {
    return plane + static_cast<ptrdiff_t>(y) * 16 * kStride + 16 * x;
}

void content_stats(benchmark::State& state, uint32_t word) {
    const krvContentKernels k = krvChooseContentKernels(word);
    uint32_t h = 0, v = 0;
    each_mb(state, word, [&](uint32_t, int x, int y) {
        k.grad16(&h, &v, mb_at(pics().cur, x, y), kStride, 16);
        // The sum uses both outputs, so neither can be optimised away.
        benchmark::DoNotOptimize(h + v);
    });
}

void content_lines_values(benchmark::State& state, uint32_t word) {
    const krvContentKernels k = krvChooseContentKernels(word);
    // Four maps of 256 flags in one block. 7919 is not a multiple of 5, so the test holds exactly
    // when i is one: every fifth flag is set, 205 of the 1024. The maps are the same for each
    // macroblock.
    static const std::vector<uint8_t> maps = [] {
        std::vector<uint8_t> m(1024);
        for (size_t i = 0; i < m.size(); ++i) m[i] = (i * 7919) % 5 == 0;
        return m;
    }();
    each_mb(state, word, [&](uint32_t, int x, int y) {
        // Cleared for each macroblock, so no count carries over from the one before.
        int32_t counts[5] = {};
        k.count_values(counts, &maps[0], &maps[256], &maps[512], &maps[768]);
        benchmark::DoNotOptimize(k.smooth_line16(mb_at(pics().cur, x, y), kStride, 16) +
                                 k.flat_line16(mb_at(pics().cur, x, y), kStride, 16) + counts[4]);
    });
}

void bg_diff(benchmark::State& state, uint32_t word) {
    const krv_bg_block_diff_fn f = krvChooseBgDiffKernel(word);
    each_mb(state, word, [&](uint32_t, int x, int y) {
        // largest is set to 0 once for each macroblock, not for each quarter, so the four calls
        // below share it.
        uint32_t total, magnitude, largest = 0, count;
        int32_t quarters[4];
        for (int b = 0; b < 4; ++b) {
            // Offset of 8x8 quarter b: for b = 3 it is 8 * 1920 + 8 = 15368.
            const ptrdiff_t at = (b >> 1) * 8 * kStride + (b & 1) * 8;
            benchmark::DoNotOptimize(f(&total, &magnitude, &largest, &count, quarters, mb_at(pics().ref, x, y) + at,
                                       mb_at(pics().cur, x, y) + at, kStride, 6));
        }
    });
}

// One call covers the whole plane, so this has its own loop instead of going through each_mb.
void eval_plane(benchmark::State& state, uint32_t word) {
    if (word != 0 && lacks(state, word)) return;
    const krv_eval_quality_fn f = krvChooseEvalKernel(word);
    for (auto _ : state) {
        uint32_t sse = 0;
        benchmark::DoNotOptimize(f(pics().cur, pics().ref, kStride, kMbWidth, kMbRows, &sse));
        benchmark::DoNotOptimize(sse);
    }
}

void aq_measures(benchmark::State& state, uint32_t word, bool variances) {
    if (word != 0 && lacks(state, word)) return;
    const krvAqKernels k = krvChooseAqKernels(word);
    std::vector<uint16_t> sums(kMbs), quarters(4 * kMbs), variance(kMbs), first(kMbs), second(kMbs);
    std::vector<uint32_t> squares(kMbs);
    std::vector<int8_t> offsets(kMbs);
    std::mt19937 rng(126);
    for (int i = 0; i < kMbs; ++i) {
        // A mean of at most 199 keeps the 16-bit inputs in range: 199 * 256 = 50944 and 199 * 64 =
        // 12736. The squares are those of a flat block plus 0..3999, so squares / 256 minus the
        // squared mean stays between 0 and 15 and does not go negative.
        const uint32_t mean = rng() % 200;
        sums[i] = static_cast<uint16_t>(mean * 256);
        for (int q = 0; q < 4; ++q) quarters[4 * i + q] = static_cast<uint16_t>(mean * 64);
        squares[i] = mean * mean * 256 + rng() % 4000;
        first[i] = static_cast<uint16_t>(rng() % 3000);
        second[i] = static_cast<uint16_t>(rng() % 3000);
    }
    // Ascending limits. The random values stay below 3000, so they spread across the real steps
    // and beyond the sixth, while the two entries of 65535, the largest 16-bit value, lie out of
    // their reach.
    const uint16_t t1[8] = {100, 300, 600, 900, 1500, 2500, 65535, 65535};
    const uint16_t t2[8] = {50, 200, 400, 800, 1600, 2400, 65535, 65535};
    for (auto _ : state) {
        // One body serves two pairs of rows: the flag chooses whether the two variance kernels or
        // the two classifiers are timed. Adding the two results keeps both calls alive.
        if (variances) {
            benchmark::DoNotOptimize(k.spatial_variance(sums.data(), squares.data(), variance.data(), kMbs) +
                                     k.temporal_variance(quarters.data(), squares.data(), variance.data(), kMbs));
        } else {
            benchmark::DoNotOptimize(k.classify1(first.data(), offsets.data(), t1, kMbs) +
                                     k.classify2(first.data(), second.data(), offsets.data(), t1, t2, kMbs));
        }
        benchmark::ClobberMemory();
    }
}

// lacks wants every bit of its word, so these rows skip unless both SSE2 and SSE4.1 are present.
constexpr uint32_t kSse41 = cpu::sse2 | cpu::sse41;
BENCHMARK_CAPTURE(content_stats, sse41, kSse41)->Name("content_grad_stats16_1080p/miravon");
BENCHMARK_CAPTURE(content_stats, portable, 0u)->Name("content_grad_stats16_1080p/portable");
BENCHMARK_CAPTURE(content_lines_values, sse2, cpu::sse2)->Name("content_lines_values_1080p/miravon");
BENCHMARK_CAPTURE(content_lines_values, portable, 0u)->Name("content_lines_values_1080p/portable");
BENCHMARK_CAPTURE(bg_diff, sse2, cpu::sse2)->Name("bg_block_diff8x8_1080p/miravon");
BENCHMARK_CAPTURE(bg_diff, portable, 0u)->Name("bg_block_diff8x8_1080p/portable");
BENCHMARK_CAPTURE(eval_plane, sse2, cpu::sse2)->Name("eval_quality_1080p/miravon");
BENCHMARK_CAPTURE(eval_plane, portable, 0u)->Name("eval_quality_1080p/portable");
BENCHMARK_CAPTURE(aq_measures, sse2, cpu::sse2, true)->Name("aq_variances_1080p/miravon");
BENCHMARK_CAPTURE(aq_measures, portable, 0u, true)->Name("aq_variances_1080p/portable");
BENCHMARK_CAPTURE(aq_measures, sse41, kSse41, false)->Name("aq_offsets_1080p/miravon");
BENCHMARK_CAPTURE(aq_measures, portable, 0u, false)->Name("aq_offsets_1080p/portable");
// Each factor is the inverse of the share of portable time allowed: 1 / 0.3 asks for a speed-up of
// about 3.3.
const bool kContentGoal = bench_goal("content_grad_stats16_1080p", 1.0 / 0.3);
const bool kLinesGoal = bench_goal("content_lines_values_1080p", 1.0 / 0.5);
const bool kBgGoal = bench_goal("bg_block_diff8x8_1080p", 1.0 / 0.4);
const bool kEvalGoal = bench_goal("eval_quality_1080p", 1.0 / 0.3);
const bool kAqVarianceGoal = bench_goal("aq_variances_1080p", 1.0 / 0.5);
const bool kAqOffsetGoal = bench_goal("aq_offsets_1080p", 1.0 / 0.5);

}  // namespace
