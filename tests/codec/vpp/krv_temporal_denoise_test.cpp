// Temporal denoising: its kernels against their formulas and each other; scripted streams
// through an instance (a noisy static scene that switches the filter on, identical pictures
// that never do, a scene cut), its checks, parameter 3, the CPU test, bands and size
// changes. tests/peers checks decisions and bytes against a numpy model as well.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_temporal_denoise.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_temporal_denoise_test {

using namespace ns_vpp;
using namespace ns_util;

// ---- kernels

struct box_member {
    const char* name;
    // Every bit of the mask has to be present for the member to run. A mask of 0 marks the plain
    // version, which is the reference the others are compared with.
    uint32_t needs;
    krv_tdn_box_fn box;
    krv_tdn_blend_fn blend;
};
// The avx2 row asks for the avx bit as well as avx2, so both must be set before its kernels are
// called.
const box_member kMembers[] = {
    {"plain", 0, &krv_tdn_box5x5, &krv_tdn_blend},
    {"sse2", krv_cpu::sse2, &krv_tdn_box5x5_sse2, &krv_tdn_blend_sse2},
    {"avx2", krv_cpu::avx2 | krv_cpu::avx, &krv_tdn_box5x5_avx2, &krv_tdn_blend_avx2},
};
// Comparing with the whole mask, not with nonzero, makes a partly supported set count as
// unsupported and lets a mask of 0 through on every machine.
bool Runs(const box_member& m) { return (g_krvCpuFlags & m.needs) == m.needs; }

// Five pictures of one I420 area with 32 luma (16 chroma) samples of margin, their smoothed
// copies, threshold maps and an output with guard bytes after the written columns.
struct blend_fixture {
    // ls and cs are the luma and chroma strides. They are declared after width because the
    // constructor derives ls from w and cs from ls, and members initialise in declaration order.
    int32_t width, rows, ls, cs;
    std::vector<uint8_t> planes[2][5][3];  // [smoothed][picture][plane]
    std::vector<uint8_t> maps[3];
    std::vector<uint8_t> out[3];
    int32_t out_stride[3];

    blend_fixture(int32_t w, int32_t h) : width(w), rows(h), ls(w + 64), cs(ls / 2) {
        // The margin is on all four sides: luma gets w + 64 by h + 64 samples, chroma half of that
        // in each direction.
        for (auto& set : planes)
            for (auto& pic : set)
                for (int p = 0; p < 3; ++p) pic[p].assign(size_t(p ? cs * (h / 2 + 32) : ls * (h + 64)), 0);
        // One threshold byte covers a block of 16 × 16 luma samples, rounded up at the right and
        // bottom edges: 650 × 34 needs 41 × 3 bytes. The two chroma maps have the same dimensions,
        // so one map_stride serves all three.
        const int32_t bw = (w + 15) / 16, bh = (h + 15) / 16;
        for (auto& m : maps) m.assign(size_t(bw * bh), 0);
        for (int p = 0; p < 3; ++p) {
            // Eight spare bytes end each output row. They keep the guard value unless a kernel
            // writes past the width.
            out_stride[p] = (p ? w / 2 : w) + 8;
            out[p].assign(size_t(out_stride[p] * (p ? h / 2 : h)), kGuard);
        }
    }
    // Coordinates count from the first picture sample, so negative values down to -32 (luma) or
    // -16 (chroma) reach into the margin.
    uint8_t& at(int smooth, int pic, int p, int x, int y) {
        const int32_t s = p ? cs : ls, m = p ? 16 : 32;
        return planes[smooth][pic][p][size_t((y + m) * s + x + m)];
    }
    // The result holds raw pointers into this fixture's vectors. It has to be taken after the
    // planes and maps have their final storage, and the fixture must outlive the kernel call.
    krv_tdn_blend_planes Planes() {
        krv_tdn_blend_planes b;
        for (int k = 0; k < 5; ++k) {
            b.cur_y[k] = &at(0, k, 0, 0, 0), b.cur_u[k] = &at(0, k, 1, 0, 0), b.cur_v[k] = &at(0, k, 2, 0, 0);
            b.smooth_y[k] = &at(1, k, 0, 0, 0), b.smooth_u[k] = &at(1, k, 1, 0, 0), b.smooth_v[k] = &at(1, k, 2, 0, 0);
        }
        b.luma_stride = ls, b.chroma_stride = cs;
        b.map_y = maps[0].data(), b.map_u = maps[1].data(), b.map_v = maps[2].data();
        b.map_stride = (width + 15) / 16;
        b.out_y = out[0].data(), b.out_u = out[1].data(), b.out_v = out[2].data();
        b.out_y_stride = out_stride[0], b.out_u_stride = out_stride[1], b.out_v_stride = out_stride[2];
        return b;
    }
    // The output has no margin in front, so x starts at column 0. Values from the plane's width to
    // width + 7 read the guard bytes.
    uint8_t Out(int p, int x, int y) const { return out[p][size_t(y * out_stride[p] + x)]; }
};

TEST(tdn_kernels, formulas) {
    // Block differences: 16 times the mean difference.
    std::vector<uint8_t> a(16 * 16, 100), b(a), c(16 * 16, 101);
    EXPECT_EQ(krv_tdn_sad16x16(a.data(), 16, b.data(), 16), 0);
    EXPECT_EQ(krv_tdn_sad16x16_sse2(a.data(), 16, b.data(), 16), 0);
    // All 256 samples differ by 1, so the sum 256 comes back divided by 16. The 8 × 8 version
    // below sums to 64 and divides by 4, which puts both block sizes on the same scale of 16 per
    // unit of mean difference.
    EXPECT_EQ(krv_tdn_sad16x16(a.data(), 16, c.data(), 16), 16);
    EXPECT_EQ(krv_tdn_sad16x16_sse2(a.data(), 16, c.data(), 16), 16);
    EXPECT_EQ(krv_tdn_sad8x8(a.data(), 16, c.data(), 16), 16);
    EXPECT_EQ(krv_tdn_sad8x8_sse2(a.data(), 16, c.data(), 16), 16);

    for (const box_member& m : kMembers) {
        if (!Runs(m)) continue;
        SCOPED_TRACE(m.name);
        // A flat 255 reads 254: 2621 / 65536 is just below 1/25.
        const int32_t w = 32, h = 8, s = w + 40;
        // Two extra rows above and below, and columns at the sides, feed the 5 × 5 window at the
        // picture's edges. The offset 2 * s + 2 below is the first picture sample.
        std::vector<uint8_t> src(size_t(s * (h + 4)), 255), dst(src.size(), 0);
        std::vector<int16_t> sums = std::vector<int16_t>(size_t(s));
        m.box(src.data() + 2 * s + 2, dst.data() + 2 * s + 2, sums.data(), w, h, s);
        // The window sum is 25 · 255 = 6375, and 6375 · 2621 = 16708875 falls short of 255 · 65536
        // = 16711680, so the shift leaves 254.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(dst[size_t((y + 2) * s + x + 2)], 254) << x << "," << y;

        // Blend: with thresholds 0 and differing smoothed pictures nothing passes and every
        // sample keeps its value; with equal smoothed pictures all pass:
        // ((4a + 4b + 3c + 2d + e + 7) · 4681) >> 16.
        blend_fixture f(32, 2);
        const int vals[5] = {200, 7, 255, 90, 31};
        for (int k = 0; k < 5; ++k)
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < (p ? 1 : 2); ++y)
                    for (int x = 0; x < (p ? 16 : 32); ++x) {
                        f.at(0, k, p, x, y) = uint8_t(vals[k] - p);
                        // The smoothed pictures are 0, 10, 20, 30 and 40, so each earlier one is
                        // at least 10 away from the current one. The maps still hold the zeros
                        // from the constructor, hence no earlier picture gets under its threshold.
                        f.at(1, k, p, x, y) = uint8_t(10 * k);
                    }
        m.blend(f.Planes(), 32, 2, kKrvTdnReciprocals);
        for (int p = 0; p < 3; ++p) EXPECT_EQ(f.Out(p, 5, 0), vals[0] - p) << "nothing passes, plane " << p;
        for (int k = 0; k < 5; ++k)
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < (p ? 1 : 2); ++y)
                    for (int x = 0; x < (p ? 16 : 32); ++x) f.at(1, k, p, x, y) = 50;
        // The maps are still 0 here, so this run also shows that a difference equal to the
        // threshold passes.
        m.blend(f.Planes(), 32, 2, kKrvTdnReciprocals);
        for (int p = 0; p < 3; ++p) {
            const int a0 = vals[0] - p, b0 = vals[1] - p, c0 = vals[2] - p, d0 = vals[3] - p, e0 = vals[4] - p;
            // For luma the sum is 800 + 28 + 765 + 180 + 31 + 7 = 1811, and 1811 · 4681 >> 16
            // gives 129. The weights add up to 14, 4681 is 65536 / 14 rounded down, and the 7 is
            // half of 14 for rounding. Subtracting p gives each plane its own values, so swapped
            // planes would show.
            EXPECT_EQ(f.Out(p, 3, 0), ((4 * a0 + 4 * b0 + 3 * c0 + 2 * d0 + e0 + 7) * 4681) >> 16) << "plane " << p;
        }
    }
}

TEST(tdn_kernels, every_member_gives_the_plain_bytes) {
    // The fixed seed repeats the same samples on every run, so a mismatch can be reproduced.
    std::mt19937 rng(20);
    // Box filter: random planes with margins; the output keeps the guard bytes after the
    // written columns.
    for (const int32_t w : {16, 48, 656}) {
        const int32_t h = 6, s = w + 64;
        std::vector<uint8_t> src(size_t(s * (h + 4)));
        for (auto& v : src) v = uint8_t(rng());
        std::vector<uint8_t> want(src.size(), kGuard);
        std::vector<int16_t> sums = std::vector<int16_t>(size_t(s));
        krv_tdn_box5x5(src.data() + 2 * s + 2, want.data() + 2 * s + 2, sums.data(), w, h, s);
        for (const box_member& m : kMembers) {
            if (!Runs(m) || m.needs == 0) continue;
            SCOPED_TRACE(std::string(m.name) + " box width " + std::to_string(w));
            std::vector<uint8_t> got(src.size(), kGuard);
            // sums still holds what the previous run left in it, so a member may not rely on
            // finding the scratch row zeroed.
            m.box(src.data() + 2 * s + 2, got.data() + 2 * s + 2, sums.data(), w, h, s);
            // The whole buffers are compared, margins included, so a write outside the w × h area
            // fails as well as a wrong sample.
            EXPECT_EQ(got, want);
        }
    }
    // Blend: samples near each other so that every pass pattern occurs, random thresholds,
    // and widths that leave columns after the last whole step (650).
    for (const int32_t w : {16, 40, 650}) {
        // 34 rows give 17 chroma rows and a third map row that covers just two luma rows, which
        // exercises the step from one map row to the next and a partial last block.
        const int32_t h = 34;
        blend_fixture want(w, h);
        const int base = 100;
        for (auto& set : want.planes)
            for (auto& pic : set)
                for (auto& plane : pic)
                    for (auto& v : plane) v = uint8_t(base + rng() % 24);
        for (auto& m : want.maps)
            for (auto& v : m) v = uint8_t(rng() % 20);
        krv_tdn_blend(want.Planes(), w, h, kKrvTdnReciprocals);
        for (const box_member& m : kMembers) {
            if (!Runs(m) || m.needs == 0) continue;
            SCOPED_TRACE(std::string(m.name) + " blend width " + std::to_string(w));
            blend_fixture got(w, h);
            // The inputs are copied from the reference fixture, not drawn again, because another
            // draw from rng would give different samples.
            for (int s = 0; s < 2; ++s)
                for (int k = 0; k < 5; ++k)
                    for (int p = 0; p < 3; ++p) got.planes[s][k][p] = want.planes[s][k][p];
            for (int p = 0; p < 3; ++p) got.maps[p] = want.maps[p];
            m.blend(got.Planes(), w, h, kKrvTdnReciprocals);
            // The vectors include the guard bytes of each row, so this also catches a vector store
            // that runs past the last column.
            for (int p = 0; p < 3; ++p) EXPECT_EQ(got.out[p], want.out[p]) << "plane " << p;
        }
        // The plain blend writes every column of the width and nothing after it.
        for (int y = 0; y < h; ++y) {
            // This relies on kGuard being a value that blending samples of 100 to 123 cannot
            // produce. If the guard or the sample range changes, keep them apart.
            EXPECT_NE(want.Out(0, w - 1, y), kGuard);
            EXPECT_EQ(want.Out(0, w, y), kGuard);
        }
    }
    // Block differences on random blocks.
    std::vector<uint8_t> a(40 * 20), b(a.size());
    for (int round = 0; round < 20; ++round) {
        for (auto& v : a) v = uint8_t(rng());
        for (auto& v : b) v = uint8_t(rng());
        // The odd offsets put both blocks at addresses that are not 16-byte aligned relative to
        // the buffer start, and different for each side, so the SSE2 version has to cope with
        // unaligned input.
        EXPECT_EQ(krv_tdn_sad16x16_sse2(a.data() + 3, 40, b.data() + 1, 40), krv_tdn_sad16x16(a.data() + 3, 40, b.data() + 1, 40));
        EXPECT_EQ(krv_tdn_sad8x8_sse2(a.data() + 5, 40, b.data() + 2, 40), krv_tdn_sad8x8(a.data() + 5, 40, b.data() + 2, 40));
    }
}

// ---- the algorithm

// A machine that does not count as fast: noise threshold 5, bounds 65 and 50.
krv_vpp_cpu_facts SlowMachine() {
    krv_vpp_cpu_facts f;
    f.processors = f.logical_processors = 2;
    f.ghz = 2.0f;
    f.has_brand = true;
    std::strncpy(f.brand, "Some CPU", sizeof f.brand);
    return f;
}

// Owns one instance that was built as if on the slow machine, so that thresholds and bounds in the
// tests do not depend on the computer running them.
struct denoiser {
    std::unique_ptr<krvCTemporalDenoise> algo;
    explicit denoiser(uint32_t flags = g_krvCpuFlags) {
        // The override ends with this constructor, so it works only because the instance takes its
        // processor facts while being created. Reading them later would see the real machine.
        krv_vpp_cpu_facts_override facts(SlowMachine());
        algo.reset(krvCTemporalDenoise::Create(flags));
    }
    // ProcessEx; the decision, or -1 when none was written.
    int32_t Analyse(picture& in, krv_result* code = nullptr) {
        int32_t decision = -1;
        // ProcessEx receives the address of a pointer and writes the decision through that
        // pointer. The starting value -1 is not a decision, so it reveals a call that wrote
        // nothing.
        int32_t* holder = &decision;
        const krv_result r = algo->ProcessEx(0, &in.record, &holder);
        if (code != nullptr) *code = r;
        return decision;
    }
    krv_result Process(picture& in, picture& out) {
        // Process is handed copies of the two records, which leaves the test's own records
        // unchanged if the call alters a field.
        krvPicture a = in.record, b = out.record;
        return algo->Process(&a, &b);
    }
};

// A textured static scene and seven noisy versions of it (uniform noise ±6), used in turn.
struct noisy_scene {
    int32_t w, h;
    std::unique_ptr<picture> clean;
    std::vector<std::unique_ptr<picture>> noisy;
    noisy_scene(int32_t w, int32_t h) : w(w), h(h), clean(new picture(VIDEOFMT_I420, w, h)) {
        clean->Fill([](int p, int x, int y) {
            // The scene stays within 68 to 188, and with the noise within 62 to 194, so the clamp
            // below never cuts the noise and it keeps a mean near zero.
            return uint8_t(128 + 60 * std::sin(x / (7.0 + p)) * std::cos(y / (11.0 - p)));
        });
        std::mt19937 rng(78);
        for (int k = 0; k < 7; ++k) {
            noisy.emplace_back(new picture(VIDEOFMT_I420, w, h));
            noisy.back()->Fill([&](int p, int x, int y) {
                return uint8_t(std::clamp(int(clean->at(p, x, y)) + int(rng() % 13) - 6, 0, 255));
            });
        }
    }
    picture& operator[](int i) { return *noisy[size_t(i % 7)]; }
};

// Identical pictures make se zero and the result infinite, so callers that want to test for
// equality use SameLuma instead.
double LumaPsnr(picture& a, picture& b) {
    double se = 0;
    for (int y = 0; y < a.record.height; ++y)
        for (int x = 0; x < a.record.width; ++x) se += std::pow(a.at(0, x, y) - b.at(0, x, y), 2);
    return 10 * std::log10(255.0 * 255.0 * a.record.width * a.record.height / se);
}

bool SameLuma(picture& a, picture& b) {
    // Rows are compared one at a time over the visible width, so padding between rows does not
    // count.
    for (int y = 0; y < a.record.height; ++y)
        if (std::memcmp(&a.at(0, 0, y), &b.at(0, 0, y), size_t(a.record.width)) != 0) return false;
    return true;
}

TEST(temporal_denoise, a_noisy_static_scene_switches_on_and_denoises_in_one_band_or_eight) {
    // One instance alone and one with a shared pool of 8 processors: the same decisions
    // and the same bytes.
    noisy_scene scene(640, 480);
    // Both instances are declared outside the inner block and so outlive the lender, which is why
    // the one that borrows the pool is reset by hand at the end.
    denoiser one, eight;
    krvCThreadMgrWrapper::SetTestProcessorCount(8);
    {
        // The pool belongs to this wrapper. It has to stay alive during every call on the
        // borrowing instance.
        krvCThreadMgrWrapper lender;
        krv_result err = 0;
        ASSERT_NE(lender.CreateThreadMgr(8, &err), nullptr);
        EXPECT_EQ(eight.algo->SetParam(krv_vpp_param::thread_mgr, &lender), 0u);
        krvCThreadMgrWrapper::SetTestProcessorCount(0);
        picture out1(VIDEOFMT_I420, 640, 480), out8(VIDEOFMT_I420, 640, 480);
        int first_active = -1, first_denoise = -1, processed = 0;
        double last_psnr = 0;
        for (int i = 0; i <= 197; ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            // At last a scene cut: 8 × 8 squares of 0 and 255, far from everything before.
            picture& in = i < 197 ? scene[i] : *scene.clean;
            if (i == 197) in.Fill([](int, int x, int y) { return uint8_t((x / 8 + y / 8) % 2 ? 255 : 0); });
            const int32_t d1 = one.Analyse(in), d8 = eight.Analyse(in);
            // The analysis is compared before any output, because a different decision would send
            // the two instances down different paths.
            ASSERT_EQ(d1, d8);
            EXPECT_EQ(eight.algo->Bands(), 8);
            EXPECT_EQ(one.algo->Bands(), 1);
            if (i < 160) {
                ASSERT_EQ(d1, krvCTemporalDenoise::kDecisionPass);
            }
            // Active is read after the analysis, so the index recorded is that of the picture
            // whose analysis switched the filter on.
            if (first_active < 0 && one.algo->Active()) first_active = i;
            if (d1 != krvCTemporalDenoise::kDecisionDenoise) {
                // A pass decision is acceptable only until the first denoise decision. Later it
                // would mean that the filter had dropped out, including at the scene cut.
                ASSERT_EQ(first_denoise, -1) << "the filter stays on";
                continue;
            }
            if (first_denoise < 0) first_denoise = i;
            // Each picture is analysed first and then processed on the same instance, in stream
            // order, since the blend draws on the pictures that went before.
            ASSERT_EQ(one.Process(in, out1), 0u);
            ASSERT_EQ(eight.Process(in, out8), 0u);
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < out1.shape[p].rows; ++y)
                    ASSERT_EQ(std::memcmp(&out1.at(p, 0, y), &out8.at(p, 0, y), size_t(out1.shape[p].bytes)), 0);
            ++processed;
            if (i == 197) {
                // Nothing earlier resembles the new scene: every sample passes through.
                EXPECT_TRUE(SameLuma(out1, in));
                continue;
            }
            // processed has already been incremented, so 1 to 4 are the pictures that lack four
            // processed predecessors. The fifth is the first with a full set to blend.
            if (processed <= 4) {
                EXPECT_TRUE(SameLuma(out1, in)) << "the first four are copied";
                continue;
            }
            // Averaging independent noise with weights 4, 4, 3, 2, 1 over 14 leaves (16 + 16 + 9 +
            // 4 + 1) / 196 = 0.235 of its variance, a gain of about 6.3 dB. The required 5 dB
            // leaves room for samples that fail the threshold and for rounding.
            const double psnr = LumaPsnr(out1, *scene.clean), input = LumaPsnr(in, *scene.clean);
            EXPECT_GT(psnr, input + 5.0) << "denoised: the five pictures weigh 4, 4, 3, 2, 1";
            // Each picture is compared with the one before, and half a decibel of fall is
            // tolerated because the noise differs between versions. last_psnr starts at 0, so the
            // first denoised picture always passes.
            EXPECT_GE(psnr, last_psnr - 0.5) << "and rising";
            last_psnr = psnr;
        }
        EXPECT_GE(first_active, 159);
        EXPECT_LE(first_active, 163);
        // 27 active pictures warm up; the 28th decides 1.
        EXPECT_EQ(first_denoise, first_active + 28);
        // The loop ends at 197, so processed is 198 - first_denoise. More than 8 needs a first
        // denoise at 189 or earlier, which with the 28 above means a first active picture no later
        // than 161.
        EXPECT_GT(processed, 8);
        EXPECT_TRUE(out1.Guarded());
        eight.algo.reset();  // before the lender's pool goes
    }
}

TEST(temporal_denoise, identical_pictures_never_switch_it_on) {
    noisy_scene scene(128, 96);
    denoiser d;
    // 170 pictures go beyond the point where the noisy scene above becomes active, so staying off
    // here is due to the lack of noise and not to a short stream.
    for (int i = 0; i < 170; ++i) ASSERT_EQ(d.Analyse(*scene.clean), krvCTemporalDenoise::kDecisionPass) << i;
    EXPECT_EQ(d.algo->NoiseLevel(), 0);
    EXPECT_FALSE(d.algo->Active());
}

TEST(temporal_denoise, checks_and_pass_through) {
    denoiser d;
    picture tall(VIDEOFMT_I420, 96, 722), out_tall(VIDEOFMT_I420, 96, 722);
    tall.Random(1);
    // Taller than 721 rows: pass through, and nothing moves.
    krv_result code = 1;
    EXPECT_EQ(d.Analyse(tall, &code), krvCTemporalDenoise::kDecisionPass);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(d.algo->PictureCounter(), 0u);
    // A fresh instance shows that Process works without a preceding analysis: it still copies the
    // picture and leaves the counter at 0.
    denoiser alone;
    EXPECT_EQ(alone.Process(tall, out_tall), 0u);
    EXPECT_TRUE(SameLuma(out_tall, tall));
    EXPECT_EQ(alone.algo->PictureCounter(), 0u);
    // 721 rows is the largest height that is analysed, and the counter moving to 1 tells this pass
    // decision from the one for a picture that was skipped.
    picture ok(VIDEOFMT_I420, 96, 721);
    EXPECT_EQ(d.Analyse(ok, &code), krvCTemporalDenoise::kDecisionPass);
    EXPECT_EQ(d.algo->PictureCounter(), 1u);

    // Too small, wrong format, no plane: the analysis answers pass-through with its code,
    // Process refuses.
    picture small(VIDEOFMT_I420, 64, 62), small_out(VIDEOFMT_I420, 64, 62);
    EXPECT_EQ(d.Analyse(small, &code), krvCTemporalDenoise::kDecisionPass);
    EXPECT_EQ(code, krv_vpp_rc::tdn_bad_picture);
    EXPECT_EQ(d.Process(small, small_out), krv_vpp_rc::tdn_bad_pictures);
    picture nv12(VIDEOFMT_NV12, 96, 96), big(VIDEOFMT_I420, 96, 96);
    EXPECT_EQ(d.Analyse(nv12, &code), krvCTemporalDenoise::kDecisionPass);
    EXPECT_EQ(code, krv_vpp_rc::tdn_bad_picture);
    // The input is acceptable here and the output is not, so both pictures are checked for format.
    EXPECT_EQ(d.Process(big, nv12), krv_vpp_rc::tdn_bad_pictures);
    picture other(VIDEOFMT_I420, 96, 80);
    EXPECT_EQ(d.Process(big, other), krv_vpp_rc::tdn_bad_pictures) << "regions differ";

    // Bad calls write nothing.
    int32_t decision = -1;
    int32_t* holder = &decision;
    int32_t* nowhere = nullptr;
    EXPECT_EQ(d.algo->ProcessEx(1, &big.record, &holder), krv_vpp_rc::tdn_bad_call);
    EXPECT_EQ(d.algo->ProcessEx(0, nullptr, &holder), krv_vpp_rc::tdn_bad_call);
    EXPECT_EQ(d.algo->ProcessEx(0, &big.record, nullptr), krv_vpp_rc::tdn_bad_call);
    // A valid holder that points to null is refused just like a null holder, so both levels of the
    // pointer are checked.
    EXPECT_EQ(d.algo->ProcessEx(0, &big.record, &nowhere), krv_vpp_rc::tdn_bad_call);
    EXPECT_EQ(decision, -1);
    EXPECT_EQ(d.algo->Run(nullptr), krv_vpp_rc::tdn_null_job);
}

TEST(temporal_denoise, the_instance_runs_the_analysis_by_control_and_takes_parameter_3_packed) {
    std::unique_ptr<krvCVppWrapper> vpp(krvCVppWrapper::Create(krv_vpp_default_options(g_krvCpuFlags)));
    const krvDecoderInitParam init{0, nullptr, nullptr, 0};
    ASSERT_EQ(vpp->Init(&init, 0), 0u);
    picture small(VIDEOFMT_I420, 64, 62), in(VIDEOFMT_I420, 96, 96), out(VIDEOFMT_I420, 96, 96);
    int32_t decision = -1;
    int32_t* holder = &decision;
    // The wrapper hands the error code back and the decision is still written, so a caller that
    // looks only at the decision gets pass-through.
    EXPECT_EQ(vpp->Control(20, &small.record, &holder), krv_vpp_rc::tdn_bad_picture);
    EXPECT_EQ(decision, krvCTemporalDenoise::kDecisionPass);
    decision = -1;
    EXPECT_EQ(vpp->Control(20, &in.record, &holder), 0u);
    EXPECT_EQ(decision, krvCTemporalDenoise::kDecisionPass);
    krvTdnLevel level{0, 100, 0};
    // The packed number carries the parameter in its top byte and the method in its low byte: 0x03
    // is parameter 3 and 0x14 is 20, the method number used with Control above.
    EXPECT_EQ(vpp->SetParamPacked(0x3000014, &level), 0u);
    EXPECT_EQ(vpp->SetParamPacked(0x3000014, nullptr), krv_vpp_rc::tdn_null_value);
    // The picture is refilled after it was analysed, so the output can match only if Process
    // copies the samples it is given now.
    in.Random(3);
    krvPicture a = in.record, b = out.record;
    EXPECT_EQ(vpp->Process(20, &a, &b), 0u);
    EXPECT_TRUE(SameLuma(out, in)) << "decision 2: passed through";
}

TEST(temporal_denoise, parameters) {
    denoiser d;
    const auto level = [&](int32_t l, uint8_t reset = 0) {
        krvTdnLevel p{0, l, reset};
        return d.algo->SetParam(krvCTemporalDenoise::kParamLevel, &p);
    };
    // Bounds 65 and 50 on this machine.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(level(66), 0u);
    EXPECT_TRUE(d.algo->Enabled());
    level(60);  // between the bounds: neither run moves
    // This is the fifth value above the bound. It disables the filter although 60 came in between,
    // which shows that such a value does not clear the run.
    level(66);
    EXPECT_FALSE(d.algo->Enabled()) << "five above the high bound";
    picture in(VIDEOFMT_I420, 96, 96);
    krv_result code = 1;
    EXPECT_EQ(d.Analyse(in, &code), krvCTemporalDenoise::kDecisionPass);
    EXPECT_EQ(d.algo->PictureCounter(), 0u) << "disabled: nothing moves";
    // Switching back on needs its own five values below 50. The gap between the two bounds keeps a
    // level that hovers around one of them from toggling the filter.
    for (int i = 0; i < 4; ++i) level(49);
    EXPECT_FALSE(d.algo->Enabled());
    level(49);
    EXPECT_TRUE(d.algo->Enabled()) << "five below the low bound";

    EXPECT_EQ(d.algo->SetParam(3, nullptr), krv_vpp_rc::tdn_null_value);
    int32_t any = 0;
    EXPECT_EQ(d.algo->SetParam(krv_vpp_param::err_help, &any), krv_vpp_rc::tdn_unknown_param);
    EXPECT_EQ(d.algo->SetParam(krv_vpp_param::shared_value, &any), 0u);

    // A reset puts the threshold back to 5, also on a fast machine.
    krv_vpp_cpu_facts fast = SlowMachine();
    // With this brand, eight logical processors are enough to count as fast, even at 2 cores and
    // 2.0 GHz.
    fast.logical_processors = 8;
    krv_vpp_cpu_facts_override facts(fast);
    krvCTemporalDenoise quick(g_krvCpuFlags);
    EXPECT_EQ(quick.NoiseThreshold(), 3);
    // The level 60 lies below the bounds of either machine class that would switch the filter off,
    // so the reset flag is what changes the threshold from 3 to 5.
    krvTdnLevel reset{0, 60, 1};
    quick.SetParam(3, &reset);
    EXPECT_EQ(quick.NoiseThreshold(), 5);
}

TEST(temporal_denoise, cpu_test) {
    struct cpu_case {
        const char* brand;  // null: no brand
        int32_t cores, logical;
        float ghz;
        bool fast;
    };
    // Some brands appear twice with different facts to isolate one condition: the i7-8565U is fast
    // with 4 cores and 8 logical processors but not with 2 and 4, and the six-core Ryzen 5 2600
    // changes between 2.9 and 3.0 GHz, so 3.0 itself is enough.
    const cpu_case cases[] = {
        {"Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz", 4, 8, 1.8f, true},
        {"Intel(R) Core(TM) i7-8500Y CPU @ 1.50GHz", 4, 8, 1.5f, false},  // low power
        {"Intel(R) Core(TM) i5-7Y54 CPU @ 1.20GHz", 4, 4, 1.2f, false},   // 'y' in the model
        {"Intel(R) Atom(TM) x7-Z8700 CPU @ 1.60GHz", 6, 6, 1.6f, false},
        {"Intel(R) Core(TM) i3-9100 CPU @ 3.60GHz", 6, 6, 3.6f, true},     // six cores
        {"Intel(R) Core(TM) i7-3770 CPU @ 3.40GHz", 4, 8, 3.4f, false},    // model below 4000
        {"Intel(R) Core(TM) i5-6500 CPU @ 3.20GHz", 4, 4, 3.2f, true},
        {"Intel(R) Xeon(R) CPU E3-1230 v5 @ 3.40GHz", 4, 8, 3.4f, true},
        {"Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz", 2, 4, 1.8f, false},   // two cores
        {"AMD Ryzen 7 3700X 8-Core Processor", 8, 8, 3.6f, true},
        {"AMD Ryzen 5 2600", 6, 6, 2.9f, false},
        {"AMD Ryzen 5 2600", 6, 6, 3.0f, true},
        {nullptr, 16, 16, 4.0f, false},
    };
    for (const cpu_case& c : cases) {
        SCOPED_TRACE(c.brand ? c.brand : "no brand");
        krv_vpp_cpu_facts f;
        f.processors = c.cores, f.logical_processors = c.logical, f.ghz = c.ghz;
        f.has_brand = c.brand != nullptr;
        if (c.brand != nullptr) {
            // strncpy adds no terminator when the text fills the array, so a brand added to the
            // table has to be shorter than f.brand.
            std::strncpy(f.brand, c.brand, sizeof f.brand);
        }
        // The override lives for one turn of the loop and must exist before the instance below is
        // constructed.
        krv_vpp_cpu_facts_override facts(f);
        krvCTemporalDenoise t(g_krvCpuFlags);
        EXPECT_EQ(t.NoiseThreshold(), c.fast ? 3 : 5);
        EXPECT_EQ(t.HighLevel(), c.fast ? 80 : 65);
        EXPECT_EQ(t.LowLevel(), c.fast ? 70 : 50);
    }
}

TEST(temporal_denoise, bands_size_changes_and_allocation_failures) {
    // Never lent a pool: one band at any size.
    denoiser alone;
    // 720 rows stay under the height limit, so the picture is really analysed and the band count
    // comes from a completed setup.
    picture hd(VIDEOFMT_I420, 1280, 720);
    EXPECT_EQ(alone.Analyse(hd), krvCTemporalDenoise::kDecisionPass);
    EXPECT_EQ(alone.algo->Bands(), 1);

    denoiser d;
    picture a(VIDEOFMT_I420, 96, 80), b(VIDEOFMT_I420, 128, 64);
    for (int i = 0; i < 3; ++i) d.Analyse(a);
    EXPECT_EQ(d.algo->PictureCounter(), 3u);
    d.Analyse(b);
    // The count is 1 and not 0 because the picture that brings the new size is itself analysed and
    // counted.
    EXPECT_EQ(d.algo->PictureCounter(), 1u) << "a new size restarts the count";
    // A failed allocation at the next size change writes no decision and forgets the size;
    // the previous size then sets up again.
    krv_result code = 0;
    picture c(VIDEOFMT_I420, 160, 160);
    // The seventh aligned allocation from here fails, so the setup breaks off with earlier buffers
    // already obtained. The later call with 0 turns the failure off again.
    krv_aligned_malloc_fail_nth(7);
    // Unlike a rejected picture, which is answered with pass-through, a lack of memory leaves the
    // decision unwritten.
    EXPECT_EQ(d.Analyse(c, &code), -1);
    krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(code, krv_vpp_rc::tdn_no_memory);
    EXPECT_EQ(d.Analyse(b, &code), krvCTemporalDenoise::kDecisionPass);
    EXPECT_EQ(code, 0u);
    // Had the instance still remembered the size of b, the count would have gone on to 2. The 1
    // proves a new setup.
    EXPECT_EQ(d.algo->PictureCounter(), 1u);

    // Process alone whose own analysis fails returns the failure and writes nothing.
    denoiser fresh;
    picture out(VIDEOFMT_I420, 96, 80);
    // A known value in every plane makes a write by the failing call visible in the samples read
    // back below.
    out.Fill([](int, int, int) { return uint8_t(9); });
    krv_aligned_malloc_fail_nth(1);
    // Process finds no earlier analysis on this instance and runs one itself, and the very first
    // allocation of that fails.
    EXPECT_EQ(fresh.Process(a, out), krv_vpp_rc::tdn_no_memory);
    krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(out.at(0, 10, 10), 9);
    EXPECT_EQ(out.at(1, 10, 10), 9);
}

}  // namespace
