// Blending (method 7): its checks in order, each before anything is written, the output's
// format among them; the video-range blend with truncating division; which scaler makes the
// foreground, and the nearest-neighbour alpha in single precision; the work buffer that only
// grows and its allocation failures; cut-outs whose region is off the origin.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_blending.h"
#include "codec/vpp/krv_upsample.h"
#include "codec/vpp/krv_vpp_algo.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"
#include "vpp_cut_out.h"

namespace ns_vpp {
namespace krv_blending_test {

using namespace ns_util;
namespace rc = krv_vpp_rc;

// Each call makes a separate object with no work buffer yet, so a test can read Capacity() or
// count allocations without traces of an earlier call. The caller owns the result.
std::unique_ptr<krvCBlending> Make() {
    return std::unique_ptr<krvCBlending>(krvCBlending::Create(g_krvCpuFlags));
}

// Process gets copies of both records, so nothing it does to a record reaches the fixtures. The
// copies still point at the fixtures' samples, which is how the output arrives in `out`.
krv_result Blend(krvCBlending& b, cut_out& in, picture& out) {
    krvPicture i = in.p.record, o = out.record;
    return b.Process(&i, &o);
}

// The cast back to krvCBlending proves which class the factory chose for id 7; the id alone could
// come from another class.
TEST(blending, the_factory_makes_it_for_id_7) {
    std::unique_ptr<krvIVppAlgoBase> made(krvVppCreateAlgo(7, g_krvCpuFlags));
    auto* b = dynamic_cast<krvCBlending*>(made.get());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->MethodId(), 7);
    EXPECT_EQ(b->Capacity(), 0) << "no work buffer before the first call";
}

TEST(blending, checks_run_in_order_and_a_refused_call_writes_nothing) {
    // Each row gives a name, the change made to a good cut-out, the output format and the expected
    // code. The first two rows expect 0: without usable placement data the call succeeds and does
    // nothing. The row with both NV12 and width 0 fixes the order, since the format code must win
    // over the size code.
    const std::vector<placement_check> cases = {
        {"no placement record", [](cut_out& c) { c.p.record.side_info = nullptr; }, VIDEOFMT_I420, 0},
        {"side data of another kind", [](cut_out& c) { c.p.record.side_info_size = kKrvSideInfoTag; },
         VIDEOFMT_I420, 0},
        {"input not xYUV", [](cut_out& c) { c.p.record.format = VIDEOFMT_I420; }, VIDEOFMT_I420,
         rc::blend_format},
        {"NV12 output", [](cut_out&) {}, VIDEOFMT_NV12, rc::blend_format},
        {"packed output without chroma planes", [](cut_out&) {}, VIDEOFMT_BGRA, rc::blend_format},
        {"NV12 output, before the size", [](cut_out& c) { c.at.width = 0; }, VIDEOFMT_NV12, rc::blend_format},
        {"width 0", [](cut_out& c) { c.at.width = 0; }, VIDEOFMT_I420, rc::blend_bad_size},
        {"height -2", [](cut_out& c) { c.at.height = -2; }, VIDEOFMT_I420, rc::blend_bad_size},
        {"x -2", [](cut_out& c) { c.at.x = -2; }, VIDEOFMT_I420, rc::blend_outside},
        {"one past the region's right edge", [](cut_out& c) { c.at.x = 64 - 16 + 1; }, VIDEOFMT_I420,
         rc::blend_outside},
        {"one past the region's bottom", [](cut_out& c) { c.at.y = 48 - 16 + 1; }, VIDEOFMT_I420,
         rc::blend_outside},
        {"x 3", [](cut_out& c) { c.at.x = 3; }, VIDEOFMT_I420, rc::blend_odd},
        {"height 15", [](cut_out& c) { c.at.height = 15; }, VIDEOFMT_I420, rc::blend_odd},
    };
    // A new object for each case ties the zero capacity to that one call: the checks have to
    // finish before the work buffer is requested.
    ExpectChecks(cases, false, [](cut_out& in, picture& out) {
        const auto blending = Make();
        const krv_result r = Blend(*blending, in, out);
        EXPECT_EQ(blending->Capacity(), 0) << "nothing allocated";
        return r;
    });

    // A rectangle reaching the region's right and bottom edges is inside.
    cut_out in(16, 16);
    in.Paint([](int, int) { return 255; }, [](int, int) { return 200; }, [](int, int, int) { return 90; });
    // The rectangle starts at (48, 32), so 48 + 16 = 64 and 32 + 16 = 48 land exactly on the
    // limits. The refused rows above go one sample further.
    in.Place(64 - 16, 48 - 16, 16, 16);
    // The picture is 80 wide but its region is narrowed to 64, so column 64 exists in memory and a
    // write past the region can be seen there.
    picture out(VIDEOFMT_I420, 80, 48);
    out.record.region_width = 64;
    ASSERT_EQ(Blend(*Make(), in, out), 0u);
    EXPECT_EQ(out.at(0, 63, 47), 200);
    EXPECT_EQ(out.at(0, 64, 47), 0);
    EXPECT_EQ(out.at(0, 47, 47), 0);
    // Sample (31, 23) is the last chroma sample of the rectangle, half of luma (63, 47).
    EXPECT_EQ(out.at(2, 31, 23), 90);
    EXPECT_TRUE(out.Guarded());
}

TEST(blending, video_range_with_division_truncated_toward_zero) {
    struct value_case {
        const char* name;
        int alpha, fg, bg, luma;  // chroma planes carry the same fg and bg values
    };
    // Luma is worked out by hand with base 16. For half over black: 16 + 0 + 128 * 219 / 255 = 16
    // + 109 = 125. For zero over zero: -2032 / 255 gives -7 and -2048 / 255 gives -8, so 16 - 15 =
    // 1; flooring would give -8 and -9, hence -1.
    const value_case cases[] = {
        {"alpha 255 gives the foreground", 255, 235, 16, 235},
        {"alpha 255, extremes", 255, 0, 255, 0},
        {"alpha 0 gives the background", 0, 200, 3, 3},
        {"alpha 0, extremes", 0, 0, 255, 255},
        {"half over black", 128, 235, 16, 125},
        // Both quotients negative: truncation rounds them up, flooring would leave 0..255.
        {"zero over zero", 128, 0, 0, 1},
        {"white over white", 128, 255, 255, 254},
    };
    for (const value_case& c : cases) {
        SCOPED_TRACE(c.name);
        cut_out in(20, 8);
        in.Paint([&](int, int) { return uint8_t(c.alpha); }, [&](int, int) { return uint8_t(c.fg); },
                 [&](int, int, int) { return uint8_t(c.fg); });
        // The rectangle covers luma columns 6..25 and rows 4..11, which is chroma columns 3..12
        // and rows 2..5. The checks below take its first and last samples and the neighbours just
        // outside.
        in.Place(6, 4, 20, 8);
        picture out(VIDEOFMT_I420, 40, 16);
        out.Fill([&](int, int, int) { return uint8_t(c.bg); });
        ASSERT_EQ(Blend(*Make(), in, out), 0u);
        // The two products are divided separately, each truncated by C++ integer division. Adding
        // them first and dividing once would round differently: zero over zero would give 0
        // instead of 1.
        const auto mix = [&](int base) {
            return base + (c.bg - base) * (255 - c.alpha) / 255 + c.alpha * (c.fg - base) / 255;
        };
        // This ties the lambda to the constants in the table, so the chroma checks below can rely
        // on it with base 128.
        EXPECT_EQ(mix(16), c.luma) << "the case's own arithmetic";
        EXPECT_EQ(out.at(0, 6, 4), c.luma);
        EXPECT_EQ(out.at(0, 25, 11), c.luma);
        EXPECT_EQ(out.at(0, 5, 4), c.bg);
        EXPECT_EQ(out.at(0, 26, 11), c.bg);
        for (int p = 1; p < 3; ++p) {
            EXPECT_EQ(out.at(p, 3, 2), mix(128));
            EXPECT_EQ(out.at(p, 12, 5), mix(128));
            EXPECT_EQ(out.at(p, 2, 2), c.bg);
            EXPECT_EQ(out.at(p, 13, 5), c.bg);
        }
        EXPECT_TRUE(out.Guarded());
    }
    // Chroma takes the alpha of its block's top-left pixel.
    cut_out in(8, 4);
    // The two conditions are compared for equality, which flips the pattern from one 2 × 2 block
    // to the next. An average over a block would give about 64 or 191, so neither expected chroma
    // value could come from averaging.
    in.Paint([](int x, int y) { return uint8_t((x % 4 < 2) == (x % 2 == 0 && y % 2 == 0) ? 255 : 0); },
             [](int, int) { return 235; }, [](int, int, int) { return 240; });
    in.Place(0, 0, 8, 4);
    picture out(VIDEOFMT_I420, 8, 4);
    out.Fill([](int, int, int) { return 16; });
    ASSERT_EQ(Blend(*Make(), in, out), 0u);
    // x counts chroma columns, one per block. Plane 1 is checked in the upper row of blocks and
    // plane 2 in the lower one.
    for (int x = 0; x < 4; ++x) {
        SCOPED_TRACE(x);
        // Blocks 0 and 2: top-left 255, the rest 0; blocks 1 and 3: top-left 0, the rest 255.
        EXPECT_EQ(out.at(1, x, 0), x % 2 == 0 ? 240 : 16);
        EXPECT_EQ(out.at(2, x, 1), x % 2 == 0 ? 240 : 16);
    }
}

TEST(blending, random_pictures_follow_the_formula_at_every_width) {
    // Widths around the eight-sample steps, random and extreme samples and alphas.
    std::mt19937 rng(7);
    // Mode 0 gives 0, mode 1 gives 255 and any other mode a random sample.
    const auto sample = [&](int mode) { return uint8_t(mode == 0 ? 0 : mode == 1 ? 255 : rng()); };
    // Half of each width is the chroma width: 14, 18, 30, 34 and 66 give 7, 9, 15, 17 and 33, so
    // chroma also runs with samples left over after groups of eight.
    for (const int w : {2, 6, 14, 16, 18, 30, 34, 66}) {
        for (int mode = 0; mode < 3; ++mode) {
            SCOPED_TRACE("width " + std::to_string(w) + " mode " + std::to_string(mode));
            const int h = 4;
            cut_out in(w, h);
            // The alpha draws a mode for each sample, mixing 0, 255 and random values within a
            // row, while the foreground keeps one mode for the whole picture.
            in.Paint([&](int, int) { return sample(rng() % 3); }, [&](int, int) { return sample(mode); },
                     [&](int, int, int) { return sample(mode); });
            in.Place(2, 2, w, h);
            picture out(VIDEOFMT_I420, w + 4, h + 4);
            // The background takes the mirrored mode: a foreground of 0 lies over random samples,
            // 255 over 255, and a random one over 0.
            out.Fill([&](int, int, int) { return sample(2 - mode); });
            // Blending overwrites its background, so the samples are saved first; the formula
            // needs them afterwards.
            picture before(VIDEOFMT_I420, w + 4, h + 4);
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < out.shape[p].rows; ++y)
                    for (int x = 0; x < out.shape[p].bytes; ++x)
                        before.at(p, x, y) = out.at(p, x, y);
            ASSERT_EQ(Blend(*Make(), in, out), 0u);
            // The same arithmetic as in the named cases, with the base as a parameter: 16 for
            // luma, 128 for chroma.
            const auto mix = [](int fg, int bg, int a, int base) {
                return base + (bg - base) * (255 - a) / 255 + a * (fg - base) / 255;
            };
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(out.at(0, x + 2, y + 2),
                              mix(in.luma(x, y), before.at(0, x + 2, y + 2), in.alpha(x, y), 16))
                        << x << "," << y;
            // The rectangle's offset of 2 becomes 1 in the chroma planes, and the alpha is read at
            // (2x, 2y), the top-left pixel of the block.
            for (int p = 1; p < 3; ++p)
                for (int y = 0; y < h / 2; ++y)
                    for (int x = 0; x < w / 2; ++x)
                        ASSERT_EQ(out.at(p, x + 1, y + 1), mix(in.p.at(p, x, y), before.at(p, x + 1, y + 1),
                                                               in.alpha(2 * x, 2 * y), 128))
                            << p << ": " << x << "," << y;
            // Column w + 2 is the first one to the right of the rectangle, and w / 2 + 1 is its
            // chroma counterpart; both must keep the background.
            EXPECT_EQ(out.at(0, w + 2, 2), before.at(0, w + 2, 2));
            EXPECT_EQ(out.at(1, w / 2 + 1, 1), before.at(1, w / 2 + 1, 1));
            EXPECT_TRUE(out.Guarded());
        }
    }
}

// A scaled foreground under alpha 255 is the output: compare it with the scaler run alone.
struct scaled_case {
    const char* name;
    // sw × sh is the size of the cut-out, w × h that of the rectangle it is placed in. Equal sizes
    // need no scaler.
    int sw, sh, w, h;
    // The scaler expected to make the foreground. Only the test that compares the scalers reads
    // it; the later tests use the sizes and the name.
    bool bilinear;
};

// Both dimensions must be strictly larger for the bilinear reduction: 100 × 120 into 100 × 60 has
// equal widths and so goes to the cubic scaler.
TEST(blending, a_cut_out_larger_both_ways_is_reduced_bilinearly_any_other_goes_to_the_cubic_resampler) {
    const scaled_case cases[] = {
        {"larger both ways", 200, 100, 100, 50, true},
        {"wider, less tall", 200, 50, 100, 100, false},
        {"smaller both ways", 60, 40, 120, 80, false},
        {"as wide, taller", 100, 120, 100, 60, false},
    };
    for (const scaled_case& c : cases) {
        SCOPED_TRACE(c.name);
        cut_out in(c.sw, c.sh);
        in.p.Random(uint32_t(c.sw + c.sh));
        // Random samples in the cut-out would leave a random alpha and mix in the background.
        // Setting it to 255 makes the blend return the scaled foreground exactly.
        for (int y = 0; y < c.sh; ++y)
            for (int x = 0; x < c.sw; ++x)
                in.alpha(x, y) = 255;
        in.Place(10, 6, c.w, c.h);
        picture out(VIDEOFMT_I420, c.w + 20, c.h + 12);
        const auto blending = Make();
        ASSERT_EQ(Blend(*blending, in, out), 0u);

        // The scalers alone, from the luma after the alpha rows into a picture of the rectangle.
        const auto expect_scaled_by = [&](krvIVppAlgoBase& scaler) {
            krvPicture src = in.p.record;
            src.format = VIDEOFMT_I420;
            // The cut-out's first plane begins with the alpha rows, so the plain I420 view has to
            // start at the first luma row. The placement data is dropped as well, since this call
            // only scales.
            src.plane[0] = &in.luma(0, 0);
            src.side_info = nullptr;
            src.side_info_size = 0;
            picture want(VIDEOFMT_I420, c.w, c.h);
            krvPicture dst = want.record;
            EXPECT_EQ(scaler.Process(&src, &dst), 0u);
            bool same = true;
            // The rectangle starts at (10, 6) in luma and therefore at (5, 3) in chroma. The loops
            // stop at the first difference.
            for (int p = 0; p < 3 && same; ++p)
                for (int y = 0; y < want.shape[p].rows && same; ++y)
                    for (int x = 0; x < want.shape[p].bytes && same; ++x)
                        same = out.at(p, x + (p ? 5 : 10), y + (p ? 3 : 6)) == want.at(p, x, y);
            return same;
        };
        std::unique_ptr<krvCBilinear> bilinear(krvCBilinear::Create(g_krvCpuFlags));
        std::unique_ptr<krvCUpsample> cubic(krvCUpsample::Create(g_krvCpuFlags));
        EXPECT_EQ(expect_scaled_by(*bilinear), c.bilinear);
        // The other scaler must give a different picture; otherwise the match above would not show
        // which one was used.
        EXPECT_EQ(expect_scaled_by(*cubic), !c.bilinear);
        EXPECT_EQ(out.at(0, 9, 6), 0);
        EXPECT_EQ(out.at(0, 10 + c.w, 6), 0);
        EXPECT_TRUE(out.Guarded());
    }
}

TEST(blending, the_alpha_is_picked_by_the_single_precision_quotient) {
    // 48 → 74 columns: 48 / 74 in single precision times 37 truncates to 23, where the exact
    // 48 · 37 / 74 is 24; 54 → 76 rows likewise at row 38 (26, not 27).
    cut_out in(48, 54);
    // The value records where a sample came from: four per column and one per row. The largest is
    // 47 * 4 + 53 = 241, so nothing wraps in a byte.
    in.Paint([](int x, int y) { return uint8_t(x * 4 + y); }, [](int, int) { return 100; },
             [](int, int, int) { return 128; });
    in.Place(0, 0, 74, 76);
    picture out(VIDEOFMT_I420, 74, 76);
    const auto blending = Make();
    ASSERT_EQ(Blend(*blending, in, out), 0u);
    const uint8_t* alpha = blending->WorkAlpha();
    const int32_t stride = blending->WorkPicture().stride[0];
    // The work rows are padded to a multiple of 16: 74 becomes 80. The alpha rows are indexed with
    // this same stride.
    EXPECT_EQ(stride, 80);
    EXPECT_EQ(alpha[37], 23 * 4);
    EXPECT_EQ(alpha[38 * stride], 26);
    for (int i = 0; i < 76; ++i)
        for (int j = 0; j < 74; ++j) {
            // The order of operations matters: the quotient is rounded to single precision first,
            // then multiplied by the index and truncated. Multiplying first would give 24 at
            // column 37.
            const int row = int(float(54) / float(76) * float(i)),
                      col = int(float(48) / float(74) * float(j));
            ASSERT_EQ(alpha[i * stride + j], col * 4 + row) << j << "," << i;
        }
}

TEST(blending, the_work_buffer_only_grows_and_a_failed_allocation_is_tried_again) {
    // Direct cut-outs (no scaler, which allocates for itself): only the work buffer allocates.
    const auto call = [](krvCBlending& b, int w, int h) {
        cut_out in(w, h);
        in.Place(0, 0, w, h);
        picture out(VIDEOFMT_I420, 64, 64);
        return Blend(b, in, out);
    };
    const auto blending = Make();
    ASSERT_EQ(call(*blending, 40, 20), 0u);
    EXPECT_EQ(blending->Capacity(), 48 * 20) << "align16(width) × height";
    const krvPicture& work = blending->WorkPicture();
    // The planes follow one another: 960 alpha samples, 960 luma, then 240 for each chroma plane,
    // which is 24 × 10.
    EXPECT_EQ(work.plane[1] - work.plane[0], 48 * 20);
    EXPECT_EQ(work.plane[2] - work.plane[1], 48 * 20 / 4);
    EXPECT_EQ(work.plane[0] - blending->WorkAlpha(), 48 * 20) << "the alpha rows first";
    EXPECT_EQ(work.stride[1], 24);

    // The next allocation is set to fail, so a call that asked for memory would return an error
    // here. Setting 0 afterwards turns this off.
    krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(call(*blending, 20, 20), 0u) << "a smaller call allocates nothing";
    EXPECT_EQ(call(*blending, 40, 20), 0u);
    krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(blending->Capacity(), 48 * 20);
    EXPECT_EQ(blending->WorkPicture().stride[0], 48);
    // 64 × 30 needs 1920 samples against the 960 held, so the buffer has to grow.
    ASSERT_EQ(call(*blending, 64, 30), 0u);
    EXPECT_EQ(blending->Capacity(), 64 * 30);

    const auto fresh = Make();
    cut_out in(16, 16);
    in.Place(0, 0, 16, 16);
    picture out(VIDEOFMT_I420, 32, 32);
    // Random contents make the later comparison meaningful: a partial write would hardly go
    // unnoticed.
    out.Random(5);
    const std::vector<uint8_t> before = out.Bytes();
    krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(Blend(*fresh, in, out), rc::blend_no_memory);
    krv_aligned_malloc_fail_nth(0);
    // A failed allocation must leave the capacity at 0. A size recorded too early would make the
    // next call skip the allocation and use a buffer it does not have.
    EXPECT_EQ(fresh->Capacity(), 0);
    EXPECT_TRUE(out.Bytes() == before) << "the output changed";
    EXPECT_EQ(Blend(*fresh, in, out), 0u) << "the next call allocates again";
    EXPECT_EQ(fresh->Capacity(), 16 * 16);
}

TEST(blending, every_allocation_failure_on_the_scaling_road_leaves_the_output_as_it_was) {
    for (const scaled_case c :
         {scaled_case{"bilinear", 96, 64, 48, 32, true}, scaled_case{"cubic", 200, 50, 100, 100, false}}) {
        bool reached_the_end = false;
        // Each round lets a later allocation fail, until a call gets through with none failing.
        // The bound of 40 only stops a loop that would not end.
        for (int n = 1; n < 40 && !reached_the_end; ++n) {
            SCOPED_TRACE(std::string(c.name) + ", failing allocation " + std::to_string(n));
            cut_out in(c.sw, c.sh);
            in.p.Random(uint32_t(n));
            in.Place(0, 0, c.w, c.h);
            picture out(VIDEOFMT_I420, c.w, c.h);
            out.Random(9);
            const std::vector<uint8_t> before = out.Bytes();
            // The object is new in each round, because buffers kept from an earlier one would
            // shift the count. The pictures are built before the failure is armed, so their memory
            // is not counted.
            const auto blending = Make();
            krv_aligned_malloc_fail_nth(n);
            const krv_result r = Blend(*blending, in, out);
            krv_aligned_malloc_fail_nth(0);
            if (r == 0) {
                reached_the_end = true;  // fewer than n allocations: nothing failed
                continue;
            }
            EXPECT_TRUE(krv_failed(r)) << std::hex << r;
            EXPECT_TRUE(out.Bytes() == before) << "the output changed";
        }
        // Guards against running out of rounds: without it, a call that failed for every n would
        // pass unnoticed.
        EXPECT_TRUE(reached_the_end);
    }
}

TEST(blending, a_region_off_the_origin_blends_like_the_same_cut_out_at_the_origin) {
    const scaled_case cases[] = {
        {"direct", 16, 12, 16, 12, false},
        {"bilinear", 32, 24, 16, 12, true},
        {"cubic", 12, 8, 24, 16, false},
    };
    for (const scaled_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The region (6, 4, sw, sh) of a larger picture whose samples around it are all 0 and
        // whose alpha is 0 there: anything read outside it would show.
        const int ox = 6, oy = 4;
        // The larger picture leaves a margin on every side: 6 columns on the left and 14 on the
        // right, 4 rows above and 8 below.
        cut_out big(c.sw + 20, c.sh + 12), cut(c.sw, c.sh);
        cut.p.Random(uint32_t(c.sw));
        big.p.Fill([](int, int, int) { return 0; });
        for (int y = 0; y < c.sh; ++y)
            for (int x = 0; x < c.sw; ++x) {
                big.alpha(x + ox, y + oy) = cut.alpha(x, y);
                big.luma(x + ox, y + oy) = cut.luma(x, y);
            }
        // The chroma offset is half the region's, (3, 2). The luma offsets are even, so the 2 × 2
        // blocks line up in both pictures.
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < c.sh / 2; ++y)
                for (int x = 0; x < c.sw / 2; ++x)
                    big.p.at(p, x + ox / 2, y + oy / 2) = cut.p.at(p, x, y);
        big.p.record.region_x = ox, big.p.record.region_y = oy;
        big.p.record.region_width = c.sw, big.p.record.region_height = c.sh;
        // Both cut-outs get the same rectangle, because the placement refers to the output and
        // does not depend on where the region lies in the source.
        big.Place(2, 2, c.w, c.h);
        cut.Place(2, 2, c.w, c.h);
        picture from_big(VIDEOFMT_I420, c.w + 4, c.h + 4), from_cut(VIDEOFMT_I420, c.w + 4, c.h + 4);
        // The background changes with the position and is the same in both outputs, so any
        // difference in the bytes comes from the blend, including writes outside the rectangle.
        from_big.Fill([](int, int x, int y) { return uint8_t(x * 3 + y); });
        from_cut.Fill([](int, int x, int y) { return uint8_t(x * 3 + y); });
        ASSERT_EQ(Blend(*Make(), big, from_big), 0u);
        ASSERT_EQ(Blend(*Make(), cut, from_cut), 0u);
        EXPECT_EQ(from_big.Bytes(), from_cut.Bytes());
    }
}

}  // namespace
}  // namespace ns_vpp
