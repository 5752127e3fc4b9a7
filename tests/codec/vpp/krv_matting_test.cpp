// Matting (method 24): its checks in order, each before a pixel is written; the 8-bit blend
// with its exact values and the AVX2 form's truncated chroma alpha; NV21 pairs; the kernel
// forms against the portable one and a model of the truncated mean, writing exactly the
// rectangle; libyuv's I420Blend as the independent peer.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_mat_blend.h"
#include "codec/vpp/krv_matting.h"
#include "codec/vpp/krv_vpp_algo.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"
#include "vpp_cut_out.h"

namespace ns_vpp {
namespace krv_matting_test {

using namespace ns_util;
namespace rc = krv_vpp_rc;

// The kernel forms this processor runs: the flag word that chooses each.
struct form {
    const char* name;
    // Goes unchanged into the krvCMatting constructor, so each entry must carry the bits the class
    // looks at when it picks a kernel.
    uint32_t word;
};
// The portable entry is unconditional, so a loop over the forms runs at least once on any
// processor. The other entries depend on g_krvCpuFlags, because the tests really execute the
// chosen kernel.
std::vector<form> Forms() {
    std::vector<form> forms = {{"portable", 0}};
    if (g_krvCpuFlags & krv_cpu::sse2) forms.push_back({"sse2", krv_cpu::sse2});
    // The masked value is compared with both bits, since a plain test for non-zero would also
    // accept a processor that reports only one of them.
    if ((g_krvCpuFlags & (krv_cpu::avx2 | krv_cpu::avx)) == (krv_cpu::avx2 | krv_cpu::avx))
        forms.push_back({"avx2", krv_cpu::sse2 | krv_cpu::avx | krv_cpu::avx2});
    return forms;
}
// Matters for I420 output only: NV21 has a single kernel whatever the word, so callers that handle
// both formats must test the format as well.
bool TruncatesChromaAlpha(const form& f) {
    return (f.word & krv_cpu::avx2) != 0;
}

// Matting derives chroma strides from luma strides: so do these pictures.
picture Output(int32_t format, int32_t w, int32_t h) {
    return picture(format, w, h, 16, true);
}

// Matting's cut-outs too.
struct mat_cut_out : cut_out {
    mat_cut_out(int32_t w, int32_t h) : cut_out(w, h, true) {}
};

// Makes a fresh krvCMatting for each call and hands Process copies of the two records, so changes
// to a record's fields stay here. The copied plane pointers still lead to the pictures' own
// buffers, which is how the blended samples reach out.
krv_result Matte(uint32_t word, cut_out& in, picture& out) {
    krvCMatting m(word);
    krvPicture i = in.p.record, o = out.record;
    return m.Process(&i, &o);
}

TEST(matting, the_factory_makes_it_for_id_24_with_the_flag_words_kernel) {
    std::unique_ptr<krvIVppAlgoBase> made(krvVppCreateAlgo(24, krv_cpu::sse2));
    auto* m = dynamic_cast<krvCMatting*>(made.get());
    // An assertion that ends the test, because dynamic_cast gives null for any other class and the
    // next lines dereference m.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->MethodId(), 24);
    EXPECT_EQ(m->I420Kernel(), &krv_mat_blend_i420_sse2);
    EXPECT_EQ(m->Nv21Kernel(), &krv_mat_blend_nv21);
    EXPECT_EQ(krvCMatting(0).I420Kernel(), &krv_mat_blend_i420);
    // The word has neither the SSE2 nor the AVX bit, so the class goes by the AVX2 bit alone.
    // Forms asks for AVX too before it runs that kernel.
    EXPECT_EQ(krvCMatting(krv_cpu::avx2).I420Kernel(), &krv_mat_blend_i420_avx2) << "AVX2 wins";
}

TEST(matting, checks_run_in_order_and_a_refused_call_writes_nothing) {
    // A case names its fault, applies it to a good cut-out, and gives the output format and the
    // expected result. A missing or foreign side record is no error: the result is 0. Cases with
    // two faults fix the order: x = 49 and y = 33 are odd as well as outside, and must report
    // mat_outside; x = 3 with NV12 output must report mat_odd.
    const std::vector<placement_check> cases = {
        {"no placement record", [](cut_out& c) { c.p.record.side_info = nullptr; }, VIDEOFMT_I420, 0},
        {"side data of another kind", [](cut_out& c) { c.p.record.side_info_size = kKrvSideRegionTag; },
         VIDEOFMT_I420, 0},
        {"input not xYUV", [](cut_out& c) { c.p.record.format = VIDEOFMT_I420; }, VIDEOFMT_I420,
         rc::mat_input_format},
        {"input not xYUV, before the size",
         [](cut_out& c) { c.p.record.format = VIDEOFMT_I420, c.at.width = 0; }, VIDEOFMT_I420,
         rc::mat_input_format},
        {"width 0", [](cut_out& c) { c.at.width = 0; }, VIDEOFMT_I420, rc::mat_bad_size},
        {"height -2", [](cut_out& c) { c.at.height = -2; }, VIDEOFMT_I420, rc::mat_bad_size},
        {"placed as 32 x 32", [](cut_out& c) { c.at.width = c.at.height = 32; }, VIDEOFMT_I420,
         rc::mat_bad_size},
        {"placed 18 tall", [](cut_out& c) { c.at.height = 18; }, VIDEOFMT_I420, rc::mat_bad_size},
        {"x -2", [](cut_out& c) { c.at.x = -2; }, VIDEOFMT_I420, rc::mat_outside},
        {"y -2", [](cut_out& c) { c.at.y = -2; }, VIDEOFMT_I420, rc::mat_outside},
        {"one past the region's right edge", [](cut_out& c) { c.at.x = 64 - 16 + 1; }, VIDEOFMT_I420,
         rc::mat_outside},
        {"one past the region's bottom", [](cut_out& c) { c.at.y = 48 - 16 + 1; }, VIDEOFMT_I420,
         rc::mat_outside},
        {"x 3, before the output format", [](cut_out& c) { c.at.x = 3; }, VIDEOFMT_NV12, rc::mat_odd},
        {"width 15", [](cut_out& c) { c.at.width = 15; }, VIDEOFMT_I420, rc::mat_odd},
        {"y 1", [](cut_out& c) { c.at.y = 1; }, VIDEOFMT_I420, rc::mat_odd},
        {"NV12 output", [](cut_out&) {}, VIDEOFMT_NV12, rc::mat_output_format},
        {"RGB output", [](cut_out&) {}, VIDEOFMT_BGRA, rc::mat_output_format},
    };
    ExpectChecks(cases, true, [](cut_out& in, picture& out) { return Matte(g_krvCpuFlags, in, out); });

    // The edges themselves are inside.
    mat_cut_out in(16, 16);
    // Plane 0 stacks the alpha rows above the luma rows. The first 16 rows are alpha 255, while
    // the luma below them and both chroma planes are 200.
    in.p.Fill([](int p, int, int y) { return uint8_t(p == 0 && y < 16 ? 255 : 200); });
    // Placed at 48, 32, the rectangle ends at 48 + 16 = 64 and 32 + 16 = 48, exactly the region's
    // size, which must still be accepted.
    in.Place(64 - 16, 48 - 16, 16, 16);
    picture out = Output(VIDEOFMT_I420, 80, 48);
    // The region is made narrower than the 80-column picture, so column 64 is real picture memory
    // and a write past the region shows up there.
    out.record.region_width = 64;
    ASSERT_EQ(Matte(g_krvCpuFlags, in, out), 0u);
    // Full alpha over a background of 0 gives (255 · 200 + 128) >> 8 = 51128 >> 8 = 199, not 200.
    EXPECT_EQ(out.at(0, 63, 47), 199);
    EXPECT_EQ(out.at(0, 64, 47), 0) << "the region's edge bounds the rectangle";
    // The last chroma sample of the region: 64 / 2 − 1 and 48 / 2 − 1.
    EXPECT_EQ(out.at(1, 31, 23), 199);
    EXPECT_TRUE(out.Guarded());
}

TEST(matting, every_alpha_weighs_both_sides_out_of_256) {
    struct value_case {
        int alpha, fg, bg, want;
    };
    // The expected value is (fg · alpha + bg · (255 − alpha) + 128) >> 8. The weights add up to
    // 255 but the shift divides by 256, so a bright opaque sample loses one. For alpha 128, 200
    // over 100: 25600 + 12700 + 128 = 38428, and 38428 >> 8 = 150.
    const value_case cases[] = {
        {255, 200, 100, 199},  // fg − 1 from 129 up
        {255, 129, 0, 128},   {255, 128, 0, 128}, {0, 50, 100, 100}, {0, 0, 255, 254},  // (255·bg + 128) >> 8
        {128, 200, 100, 150}, {1, 255, 0, 1},
    };
    for (const form& f : Forms()) {
        for (const int32_t format : {VIDEOFMT_I420, VIDEOFMT_NV21}) {
            for (const value_case& c : cases) {
                SCOPED_TRACE(std::string(f.name) + (format == VIDEOFMT_I420 ? " I420 " : " NV21 ") +
                             std::to_string(c.alpha) + " " + std::to_string(c.fg) + " over " +
                             std::to_string(c.bg));
                mat_cut_out in(40, 6);
                in.p.Fill([&](int p, int, int y) { return uint8_t(p == 0 && y < 6 ? c.alpha : c.fg); });
                // The even offset leaves background on the left, above, on the right and below,
                // for the neighbour checks that follow. In chroma it starts at column 1, row 2.
                in.Place(2, 4, 40, 6);
                picture out = Output(format, 48, 12);
                out.Fill([&](int, int, int) { return uint8_t(c.bg); });
                ASSERT_EQ(Matte(f.word, in, out), 0u);
                // The same alpha on every block: every form's chroma alpha is that alpha.
                for (int y = 4; y < 10; ++y)
                    for (int x = 2; x < 42; ++x)
                        ASSERT_EQ(out.at(0, x, y), c.want) << x << "," << y;
                // Chroma row 3 belongs to luma rows 6 and 7, inside the placed rows 4 to 9. I420
                // visits columns 1 to 20 twice each; in NV21 the byte offsets 2 to 41 cover both
                // halves of every pair.
                for (int x = 2; x < 42; ++x)
                    ASSERT_EQ(out.at(1, x / (format == VIDEOFMT_I420 ? 2 : 1), 3), c.want);
                // The pixels just left of, right of and above the rectangle must keep the
                // background.
                EXPECT_EQ(out.at(0, 1, 4), c.bg);
                EXPECT_EQ(out.at(0, 42, 4), c.bg);
                EXPECT_EQ(out.at(0, 2, 3), c.bg);
                EXPECT_TRUE(out.Guarded());
            }
        }
    }
}

TEST(matting, chroma_takes_the_blocks_mean_alpha_rounded_except_in_the_avx2_form) {
    // A block of alphas 0, 255, 255, 1: the mean 511 / 4 rounds to 128, truncates to 127.
    for (const form& f : Forms()) {
        for (const int32_t format : {VIDEOFMT_I420, VIDEOFMT_NV21}) {
            SCOPED_TRACE(std::string(f.name) + (format == VIDEOFMT_I420 ? " I420" : " NV21"));
            mat_cut_out in(64, 2);
            in.p.Fill([](int p, int x, int y) {
                if (p == 1) return uint8_t(250);
                if (p == 2) return uint8_t(20);
                if (y >= 2) return uint8_t(200);
                // Row 0 alternates 0, 255 and row 1 alternates 255, 1, so every 2 × 2 block holds
                // the same four alphas and every chroma sample has the same expected value.
                return uint8_t((x + y) % 2 == 1 ? 255 : y == 1 ? 1 : 0);
            });
            in.Place(0, 0, 64, 2);
            picture out = Output(format, 64, 2);
            if (format == VIDEOFMT_I420)
                out.Fill([](int p, int, int) { return uint8_t(p == 1 ? 50 : 120); });
            else
                out.Fill([](int p, int x, int) { return uint8_t(p == 0 ? 120 : x % 2 == 0 ? 120 : 50); });
            ASSERT_EQ(Matte(f.word, in, out), 0u);
            // NV21 expects 128 under every flag word, as its one kernel rounds the mean.
            const int a = format == VIDEOFMT_I420 && TruncatesChromaAlpha(f) ? 127 : 128;
            // With alpha 128, U is 38478 >> 8 = 150; with 127 it is 38278 >> 8 = 149. V comes to
            // 70 either way, so only U tells the two alphas apart.
            const int u = (250 * a + 50 * (255 - a) + 128) >> 8, v = (20 * a + 120 * (255 - a) + 128) >> 8;
            EXPECT_EQ(a == 128 ? u : u + 1, 150) << "the two alphas give U values one apart";
            for (int x = 0; x < 32; ++x) {
                if (format == VIDEOFMT_I420) {
                    ASSERT_EQ(out.at(1, x, 0), u) << x;
                    ASSERT_EQ(out.at(2, x, 0), v) << x;
                } else {
                    ASSERT_EQ(out.at(1, 2 * x, 0), v) << "V first, " << x;
                    ASSERT_EQ(out.at(1, 2 * x + 1, 0), u) << x;
                }
            }
        }
    }
}

// ---- the kernel forms

// Pixel blocks of one kernel call: alpha, foreground Y, U, V, background (= output) Y, U, V.
struct blend_case {
    int w, h, mode;
    int as, fs, bs;
    // The index order is fixed: 0 alpha, 1 to 3 foreground, 4 to 6 background. Run and the checks
    // address planes by these numbers.
    std::vector<std::unique_ptr<krv_parity::pixel_area>> planes;

    // Strides, mode and samples all come from rng in a fixed order, so generators with equal seeds
    // build identical cases. CheckForm depends on that.
    blend_case(std::mt19937& rng, int width, int height) : w(width), h(height) {
        // One mode for all seven planes: 0 is all zeros, 1 all 255, 2 a random choice of the two
        // extremes, 3 random bytes.
        mode = krv_parity::uniform(rng, 0, 3);
        as = w + krv_parity::uniform(rng, 0, 40);
        // The factor 2 keeps the stride even, so that fs / 2 is exact.
        fs = 2 * (w + krv_parity::uniform(rng, 0, 20));  // chroma at half the luma stride
        bs = 2 * (w + krv_parity::uniform(rng, 0, 20));
        // Rounds down: a width of 5 has two chroma columns, and the odd last column or row of luma
        // has no chroma of its own.
        const int cw = w / 2, ch = h / 2;
        const int shapes[7][3] = {{w, h, as}, {w, h, fs},       {cw, ch, fs / 2}, {cw, ch, fs / 2},
                                  {w, h, bs}, {cw, ch, bs / 2}, {cw, ch, bs / 2}};
        for (const auto& s : shapes) {
            planes.push_back(std::make_unique<krv_parity::pixel_area>(s[0], s[1], s[2]));
            planes.back()->fill([&] {
                return mode == 0 ? 0 : mode == 1 ? 255 : mode == 2 ? (rng() & 1) * 255 : int(rng() & 255);
            });
        }
    }
    uint8_t* p(int i) { return planes[size_t(i)]->origin(); }
    // Background and output are the same planes, so the blend runs in place and destroys its
    // background. A check that needs the original samples must take them from a case that was not
    // run.
    void Run(krv_mat_blend_i420_fn k) {
        k(p(0), as, p(1), p(2), p(3), fs, p(4), p(5), p(6), bs, p(4), p(5), p(6), bs, w, h);
    }
};

// The chroma of the form that truncates the block's mean alpha, from the test's own formula.
void ExpectTruncatedChroma(blend_case& before, blend_case& after) {
    // Plane 0 is U, at indexes 2 and 5; plane 1 is V, at indexes 3 and 6.
    for (int plane = 0; plane < 2; ++plane)
        for (int y = 0; y < before.h / 2; ++y)
            for (int x = 0; x < before.w / 2; ++x) {
                const uint8_t* a0 = before.p(0) + 2 * y * before.as + 2 * x;
                // No 2 is added before the shift, which is the whole difference from the rounded
                // mean.
                const int a = (a0[0] + a0[1] + a0[before.as] + a0[before.as + 1]) >> 2;
                const int f = before.p(2 + plane)[y * before.fs / 2 + x];
                const int b = before.p(5 + plane)[y * before.bs / 2 + x];
                ASSERT_EQ(after.p(5 + plane)[y * before.bs / 2 + x], (f * a + b * (255 - a) + 128) >> 8)
                    << "plane " << plane + 1 << " at " << x << "," << y;
            }
}

void CheckForm(krv_mat_blend_i420_fn plain, krv_mat_blend_i420_fn member, std::mt19937& rng) {
    // Widths past a step on both sides of every step size, odd ones included; odd heights.
    const int w = krv_parity::uniform(rng, 2, 66), h = krv_parity::uniform(rng, 2, 5);
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const uint32_t seed = rng();
    std::mt19937 a_rng(seed), b_rng(seed), c_rng(seed);
    // Three equal cases: one stays as drawn, one goes through the plain kernel and one through the
    // member under test.
    blend_case before(a_rng, w, h), want(b_rng, w, h), got(c_rng, w, h);
    want.Run(plain);
    got.Run(member);
    EXPECT_TRUE(*got.planes[4] == *want.planes[4]) << "luma, mode " << got.mode;
    // The plain kernel's chroma is no reference for this form, so it is held to the formula
    // instead. Luma has no averaged alpha and is compared for every form.
    if (member == &krv_mat_blend_i420_avx2) {
        ExpectTruncatedChroma(before, got);
    } else {
        EXPECT_TRUE(*got.planes[5] == *want.planes[5]) << "U, mode " << got.mode;
        EXPECT_TRUE(*got.planes[6] == *want.planes[6]) << "V, mode " << got.mode;
    }
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(got.planes[size_t(i)]->only_block_changed(*before.planes[size_t(i)])) << i;
}

std::vector<krv_parity::parity_case> FormCases() {
    std::vector<krv_parity::parity_case> cases;
    // The kernel is read from a krvCMatting built with the flag word, so the run exercises the
    // class's own choice and not a separate list.
    krv_parity::add_owner_entry(
        cases, "matting", "i420",
        [](uint32_t word) -> const krvCMatting& {
            return krv_parity::owner_for<krvCMatting>(word, [](uint32_t w) { return new krvCMatting(w); });
        },
        [](const krvCMatting& m) { return m.I420Kernel(); }, CheckForm);
    return cases;
}

// ---- libyuv

TEST(matting, agrees_with_libyuv_i420_blend_within_its_rounding) {
    // libyuv rounds with + 255 where matting adds 128: at most one apart, for the same alpha.
    // The AVX2 form's chroma alpha may be one lower as well: two apart there.
    for (const form& f : Forms()) {
        // Even widths only, since matting refuses odd ones; they lie two below or two above a
        // multiple of 32.
        for (const int w : {2, 30, 62, 130}) {
            SCOPED_TRACE(std::string(f.name) + " width " + std::to_string(w));
            const int h = 10;
            mat_cut_out in(w, h);
            in.p.Random(uint32_t(w));
            in.Place(0, 0, w, h);
            picture out = Output(VIDEOFMT_I420, w, h), bg = Output(VIDEOFMT_I420, w, h),
                    peer = Output(VIDEOFMT_I420, w, h);
            out.Random(uint32_t(w + 1));
            // The same seed as out, so both blends start from one background. Matte overwrites out
            // in place, and bg keeps the samples for libyuv.
            bg.Random(uint32_t(w + 1));
            const krvPicture& c = in.p.record;
            const krvPicture& b = bg.record;
            const krvPicture& d = peer.record;
            // The foreground luma begins below the alpha rows, at luma(0, 0), while plane 0 itself
            // is passed as the alpha; both use stride 0.
            ASSERT_EQ(libyuv::I420Blend(&in.luma(0, 0), c.stride[0], c.plane[1], c.stride[1], c.plane[2],
                                        c.stride[2], b.plane[0], b.stride[0], b.plane[1], b.stride[1],
                                        b.plane[2], b.stride[2], c.plane[0], c.stride[0], d.plane[0],
                                        d.stride[0], d.plane[1], d.stride[1], d.plane[2], d.stride[2], w, h),
                      0);
            ASSERT_EQ(Matte(f.word, in, out), 0u);
            // Gathers the largest difference per plane, so a failure reports its size and not just
            // the first pixel.
            int worst[3] = {};
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < out.shape[p].rows; ++y)
                    for (int x = 0; x < out.shape[p].bytes; ++x)
                        worst[p] = std::max(worst[p], std::abs(out.at(p, x, y) - peer.at(p, x, y)));
            EXPECT_LE(worst[0], 1);
            const int chroma = TruncatesChromaAlpha(f) ? 2 : 1;
            EXPECT_LE(worst[1], chroma);
            EXPECT_LE(worst[2], chroma);
        }
    }
}

}  // namespace
}  // namespace ns_vpp

std::vector<krv_parity::parity_case> krv_kernel_tables::matting() {
    return ns_vpp::krv_matting_test::FormCases();
}
