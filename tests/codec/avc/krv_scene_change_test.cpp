// Scene-change detection: the cut and fade thresholds on small fixtures, the geometry of
// partial blocks, the parameter calls, and FFmpeg clips with a cut, a cross-fade and a fast
// fade to black.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec/avc/krv_scene_change.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"

namespace krv_scene_change_test {

using namespace ns_avc;
namespace cpu = ns_util::krv_cpu;

// A luma plane (16-aligned stride) in a picture record; chroma is never read.
struct luma {
    luma(int w, int h, uint8_t fill, int stride_pad = 0)
        : stride(((w + 15) & ~15) + stride_pad), data(size_t(stride) * h, fill) {
        record.plane[0] = data.data();
        record.width = record.region_width = w;
        record.height = record.region_height = h;
        record.stride[0] = stride;
        record.format = ns_util::VIDEOFMT_I420;
    }
    uint8_t& at(int x, int y) { return data[size_t(y) * stride + x]; }
    void fill(int x0, int y0, int w, int h, uint8_t v) {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) at(x, y) = v;
    }
    int stride;
    std::vector<uint8_t> data;
    ns_util::krvPicture record{};
};

std::unique_ptr<krvCSceneChangeDetect> detector(uint32_t flags = ns_util::g_krvCpuFlags) {
    krv_result result = 0;
    std::unique_ptr<krvCSceneChangeDetect> d(new (std::nothrow) krvCSceneChangeDetect(flags, &result));
    EXPECT_EQ(result, 0u);
    return d;
}

// The per-frame calling order of the step runner; the decision, or -1 on a failure.
int32_t decide(krvCSceneChangeDetect& d, luma& ref, luma& cur, int32_t retest, krv_result* code = nullptr) {
    int32_t flag = -1;
    EXPECT_EQ(d.SetParam(krvCSceneChangeDetect::kReference, &ref.record), 0u);
    EXPECT_EQ(d.SetParam(krvCSceneChangeDetect::kFadeRetest, &retest), 0u);
    const krv_result r = d.Process(&cur.record, nullptr);
    if (code) *code = r;
    EXPECT_EQ(d.GetParam(krvCSceneChangeDetect::kSceneChange, &flag), 0u);
    return flag;
}

TEST(scene_change, brightening_by_ten_is_a_cut_that_the_fade_retest_clears) {
    // 8x8 blocks, cut threshold 54, fade threshold 51: every block differs by SAD 640; the
    // weight 35/32 brings the reference to 109, SAD 64.
    luma ref(64, 64, 100), cur(64, 64, 110);
    auto d = detector();
    EXPECT_EQ(decide(*d, ref, cur, 0), 1);
    EXPECT_EQ(decide(*d, ref, cur, 1), 0);
    EXPECT_EQ(decide(*d, ref, ref, 0), 0);  // identical pictures
}

TEST(scene_change, the_cut_needs_eighty_five_percent_of_the_blocks) {
    // 64 blocks: truncate(64 · 0.85 + 0.5) = 54 changed blocks are a cut, 53 are not; a block
    // with SAD exactly 320 is unchanged.
    struct cut_case {
        int changed;
        uint8_t level;  // the changed blocks' value against a reference of 100
        int32_t expect;
    };
    const cut_case cases[] = {{54, 200, 1}, {53, 200, 0}, {64, 105, 0}, {64, 106, 1}};
    auto d = detector();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.changed) + " blocks at " + std::to_string(c.level));
        luma ref(64, 64, 100), cur(64, 64, 100);
        for (int b = 0; b < c.changed; ++b) cur.fill(8 * (b % 8), 8 * (b / 8), 8, 8, c.level);
        EXPECT_EQ(decide(*d, ref, cur, 0), c.expect);
    }
}

TEST(scene_change, cuts_the_brightness_retest_keeps) {
    struct keep_case {
        const char* name;
        uint8_t ref_a, ref_b;  // checkerboard of 8x8 blocks
        uint8_t cur_a, cur_b;
    };
    const keep_case cases[] = {
        {"all-black reference", 0, 0, 200, 200},
        {"brighter than 127/32", 20, 20, 200, 200},
        {"same mean, other picture", 50, 150, 150, 50},
    };
    auto d = detector();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        luma ref(64, 64, 0), cur(64, 64, 0);
        for (int b = 0; b < 64; ++b) {
            const bool a = ((b % 8) + (b / 8)) % 2 == 0;
            ref.fill(8 * (b % 8), 8 * (b / 8), 8, 8, a ? c.ref_a : c.ref_b);
            cur.fill(8 * (b % 8), 8 * (b / 8), 8, 8, a ? c.cur_a : c.cur_b);
        }
        EXPECT_EQ(decide(*d, ref, cur, 1), 1);
    }
}

TEST(scene_change, partial_blocks_count_in_neither_direction_but_rows_below_count_in_the_sums) {
    // A 100 → 110 fade on the 64x64 of whole blocks; what lies beyond them decides whether the
    // weight stays 35. Right-hand columns are outside both the count and the sums; the rows
    // below the last whole block row are in the sums only (weight 38, the fade is kept as a cut).
    struct edge_case {
        const char* name;
        int w, h;
        int32_t expect;
    };
    const edge_case cases[] = {{"68 wide", 68, 64, 0}, {"68 high", 64, 68, 1}, {"7 wide", 7, 64, 0}, {"7 high", 64, 7, 0}};
    auto d = detector();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        luma ref(c.w, c.h, 100), cur(c.w, c.h, 110);
        if (c.w > 64) {
            ref.fill(64, 0, c.w - 64, c.h, 0);
            cur.fill(64, 0, c.w - 64, c.h, 255);
        }
        if (c.h > 64) cur.fill(0, 64, c.w, c.h - 64, 255);
        if (c.w < 8 || c.h < 8) ref.record.plane[0] = nullptr;  // too small: must not be read
        EXPECT_EQ(decide(*d, ref, cur, 1), c.expect);
    }
}

TEST(scene_change, a_reference_stride_off_the_vector_grid_scales_like_an_aligned_one) {
    luma ref(64, 64, 100, 8), cur(64, 64, 110);
    auto d = detector();
    EXPECT_EQ(decide(*d, ref, cur, 1), 0);
}

TEST(scene_change, parameter_calls_and_their_codes) {
    auto d = detector();
    int32_t value = 1;
    luma ref(16, 16, 0);
    EXPECT_EQ(d->SetParam(0, nullptr), kSceneSetParamNull);
    EXPECT_EQ(d->SetParam(3, &value), kSceneSetParamBadId);
    EXPECT_EQ(d->GetParam(2, nullptr), kSceneGetParamNull);
    EXPECT_EQ(d->GetParam(0, &value), kSceneGetParamBadId);
    EXPECT_EQ(d->ProcessEx(0, &ref.record, &ref.record), 0u);
    value = 7;
    EXPECT_EQ(d->GetParam(2, &value), 0u);
    EXPECT_EQ(value, 0);
}

TEST(scene_change, a_failed_buffer_leaves_the_cut_standing) {
    luma ref(64, 64, 100), cur(64, 64, 110);
    auto d = detector();
    krv_result code = 0;
    ns_util::krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(decide(*d, ref, cur, 1, &code), 1);
    ns_util::krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(code, kSceneAllocFailed);
    EXPECT_EQ(decide(*d, ref, cur, 1, &code), 0);  // the next frame allocates again
    EXPECT_EQ(code, 0u);
}

TEST(scene_change, kernel_follows_the_flag_word) {
    struct choice {
        uint32_t flags;
        krv_scene_count_fn expect;
    };
    const choice cases[] = {{0, krv_count_changed_blocks8x8},
                            {cpu::sse2, krv_scene_count_changed8x8_sse2},
                            {cpu::avx2, krv_scene_count_changed8x8_avx2},
                            {cpu::sse2 | cpu::avx2, krv_scene_count_changed8x8_avx2}};
    for (const auto& c : cases) EXPECT_EQ(detector(c.flags)->kernel(), c.expect) << c.flags;
    std::unique_ptr<krvCSceneChangeDetect> made(krvCSceneChangeDetect::Create());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->kernel(), krvChooseSceneCountKernel(ns_util::g_krvCpuFlags));
}

// Frame numbers at which consecutive 320x240 frames of an lavfi graph are a scene change.
std::vector<int> changes(const std::string& graph, int frames, int32_t retest, bool* ran) {
    constexpr int kW = 320, kH = 240;
    std::string raw;
    *ran = miravon::test::run_command("ffmpeg -v error -f lavfi -i '" + graph + "' -frames:v " +
                                          std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo -",
                                      &raw) &&
           raw.size() == size_t(kW) * kH * 3 / 2 * frames;
    std::vector<int> found;
    if (!*ran) return found;
    luma pictures[2] = {luma(kW, kH, 0), luma(kW, kH, 0)};
    auto d = detector();
    for (int f = 0; f < frames; ++f) {
        luma& cur = pictures[f & 1];
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) cur.at(x, y) = uint8_t(raw[size_t(f) * kW * kH * 3 / 2 + size_t(y) * kW + x]);
        if (f > 0 && decide(*d, pictures[(f + 1) & 1], cur, retest) == 1) found.push_back(f);
    }
    return found;
}

TEST(scene_change, ffmpeg_clips_a_cut_a_cross_fade_and_a_fade_to_black) {
    const std::string a = "testsrc2=size=320x240:rate=30:duration=1", b = "mandelbrot=size=320x240:rate=30";
    bool ran = false;
    const std::vector<int> cut = changes(a + "[a];" + b + "[b];[a][b]concat=n=2", 40, 1, &ran);
    if (!ran) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg");
    EXPECT_EQ(cut, std::vector<int>{30});
    EXPECT_EQ(changes(a + "[a];" + b + "[b];[a][b]xfade=transition=fade:duration=0.8:offset=0.1", 30, 1, &ran),
              std::vector<int>{});
    // Five steps to black: each is a cut by the block count, a fade by the weighted re-test.
    const std::string dark = "testsrc2=size=320x240:rate=30,fade=t=out:st=0.1:d=0.17";
    EXPECT_EQ(changes(dark, 12, 1, &ran), std::vector<int>{});
    EXPECT_FALSE(changes(dark, 12, 0, &ran).empty());
}

}  // namespace
