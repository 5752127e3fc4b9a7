// The transcoder's decision: where the input's decision is kept (a table over hand-filled
// macroblocks and maps), what a kept inter macroblock writes (vector differences against
// the standard's predictors, and predictions against the standard's interpolation, both
// written out here), which search a kept intra macroblock runs, and the black filler
// macroblock, which FFmpeg must decode to exact black beside arbitrary pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/krv_enc_cabac_syntax.h"
#include "codec/avc/krv_enc_residual_writer.h"
#include "codec/avc/krv_trc_mode_decision.h"
#include "codec/avc/syntax_builder.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"
#include "tests/codec/avc/enc_picture_harness.h"

namespace krv_trc_mode_decision_test {

using namespace ns_avc;
using enc_test::picture_harness;
using enc_test::texture;

constexpr int kSliceP = 0, kSliceI = 2;
constexpr int kCentre = 14;  // macroblock (2, 2) of the 6 x 4 picture

// A 96x64 picture panned by (4, -2), every macroblock's input a P 16x16 with the pan's
// vector (16, -8) on reference 0, the output and the reference showing the decoded picture
// everywhere (map kind 1).
const texture& shared_texture() {
    static const texture t(21);
    return t;
}

struct trc : picture_harness {
    const texture& t = shared_texture();
    krvCTrcScModeDecision* decision = nullptr;
    std::vector<krvTrcScMbInput> in;
    std::vector<uint32_t> out_map, ref_map;

    explicit trc(bool cavlc = true) : picture_harness(96, 64) {
        uint32_t code = 1;
        decision = krvCTrcScModeDecision::Create(&code, 0, 0, &ctx, &scratch, nullptr, &cursor_ptr, &res.rec_ptr,
                                                 res.tq.get());
        EXPECT_EQ(code, 0u);
        md.reset(decision);
        fill([&](int p, int x, int y) { return t.at(x + (p ? 2 : 4) + 300 * p, y - (p ? 1 : 2) + 300 * p); },
             [&](int p, int x, int y) { return t.at(x + 300 * p, y + 300 * p); });
        picture.md_level = 1;
        picture.cavlc = cavlc ? 1 : 0;
        EXPECT_EQ(md->SetPicture(&picture, 26), 0u);
        ctx.ref_count_l0 = 1;
        const size_t n = size_t(wmb) * hmb;
        out_map.assign(n, kTrcMapDecoded);
        ref_map.assign(n, kTrcMapDecoded);
        in.assign(n, krvTrcScMbInput{});
        for (size_t k = 0; k < n; ++k) {
            in[k].type = kMbP16x16;
            in[k].inherit = 1;
            std::fill_n(in[k].mv, 16, krvPackMv(16, -8));
            in[k].map = &out_map[k];
            in[k].ref_map[0] = &ref_map[k];
            in[k].slice_qp = 26;
            in[k].max_vmv_r = 512;
        }
    }
    void at_mb(int n) {
        place(n);
        ctx.avail = uint8_t((n / wmb ? kAvailTop : 0) | (n % wmb ? kAvailLeft : 0));
        decision->SetInput(&in[size_t(n)]);
    }
    uint32_t decide(int n, int slice_type = kSliceP) {
        at_mb(n);
        const uint32_t code = md->Decide(slice_type);
        slice[size_t(n)] = 1;
        return code;
    }
    // The macroblocks before n decided with their default inputs, the reconstruction then
    // taking the source.
    void decide_before(int n) {
        std::fill(slice.begin(), slice.end(), 0);
        for (int k = 0; k < n; ++k) {
            ASSERT_EQ(decide(k), 0u) << k;
            for (int p = 0; p < 3; ++p) {
                const int s = p ? 8 : 16;
                for (int y = 0; y < s; ++y)
                    std::memcpy(ctx.recon[p] + y * (p ? stride / 2 : stride), ctx.src[p] + y * (p ? w / 2 : w),
                                size_t(s));
            }
        }
    }
    // Samples of macroblock n's luma prediction that differ from the standard's at its vectors.
    int prediction_errors(int n) {
        int errors = 0;
        const int mx = 16 * (n % wmb), my = 16 * (n / wmb);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const uint32_t v = mv[size_t(n)][size_t(4 * (y / 4) + x / 4)];
                errors += ctx.pred[0][y * ctx.pred_stride[0] + x] != sample(4 * (mx + x) + krvMvX(v), 4 * (my + y) + krvMvY(v));
            }
        return errors;
    }
};

TEST(trc_decision, the_input_is_kept_only_where_the_output_shows_what_it_showed) {
    struct row {
        const char* name;
        int mb;
        uint8_t type;
        int16_t v[2];  // every block's vector
        int regions_out, regions_ref;  // a macroblock of map kind 2 (-1: none)
        uint8_t inherit;
        int8_t ref;
        bool want;
    } const rows[] = {
        {"a vector at the limit", kCentre, kMbP16x16, {64, 0}, -1, -1, 1, 0, true},
        {"one quarter beyond it", kCentre, kMbP16x16, {65, 0}, -1, -1, 1, 0, false},
        {"vertically beyond it", kCentre, kMbP16x16, {0, -65}, -1, -1, 1, 0, false},
        {"inheriting switched off", kCentre, kMbP16x16, {0, 0}, -1, -1, 0, 0, false},
        {"a region over the macroblock", kCentre, kMbP16x16, {0, 0}, kCentre, -1, 1, 0, false},
        {"a region 3 samples left of the reference area", kCentre, kMbP16x16, {0, 0}, -1, 13, 1, 0, false},
        {"the same region once the area moved 4 right", kCentre, kMbP16x16, {16, 0}, -1, 13, 1, 0, true},
        {"a region within reach on the right", kCentre, kMbP16x16, {0, 0}, -1, 15, 1, 0, false},
        {"the same region once the area moved 4 left", kCentre, kMbP16x16, {-16, 0}, -1, 15, 1, 0, true},
        {"a region on the diagonal below", kCentre, kMbP16x16, {0, 0}, -1, 21, 1, 0, false},
        {"far outside, clamped onto the corner macroblock", 0, kMbP16x16, {-64, -64}, -1, 0, 1, 0, false},
        {"far outside, a region one macroblock on", 0, kMbP16x16, {-64, -64}, -1, 1, 1, 0, true},
        {"intra reads the output's own map", kCentre, kMbI4x4, {0, 0}, 13, -1, 1, -1, false},
        {"intra ignores the reference's map", kCentre, kMbI4x4, {0, 0}, -1, 13, 1, -1, true},
        {"a reference beyond the list", kCentre, kMbP16x16, {0, 0}, -1, -1, 1, 1, false},
        {"a negative reference", kCentre, kMbP16x16, {0, 0}, -1, -1, 1, -3, false},
        {"P_Skip reads reference 0", kCentre, kMbPSkip, {0, 0}, -1, -1, 1, 5, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        trc f;
        krvTrcScMbInput& in = f.in[size_t(r.mb)];
        in.type = r.type;
        in.inherit = r.inherit;
        in.max_vmv_r = 16;
        std::fill_n(in.mv, 16, krvPackMv(r.v[0], r.v[1]));
        std::fill_n(in.ref, 4, r.ref);
        if (r.regions_out >= 0) f.out_map[size_t(r.regions_out)] = 0x12;  // kind 2, region 1
        if (r.regions_ref >= 0) f.ref_map[size_t(r.regions_ref)] = 0x24;
        f.at_mb(r.mb);
        EXPECT_EQ(f.decision->CanInherit(), r.want);
    }
    // A P 8x8 whose last block alone points at a region.
    trc f;
    krvTrcScMbInput& in = f.in[kCentre];
    in.type = kMbP8x8;
    for (const int b : {10, 11, 14, 15})
        in.mv[b] = krvPackMv(64, 64);
    f.ref_map[21] = 2;
    f.at_mb(kCentre);
    EXPECT_FALSE(f.decision->CanInherit());
    f.ref_map[21] = 1;
    EXPECT_TRUE(f.decision->CanInherit());
}

// The standard's vector prediction (8.4.1.3) for a macroblock whose neighbours all hold `v0`
// on reference 0 (left, top, top-left and top-right exist), its own 4x4 blocks available
// once decoded: `order` numbers each block's partition in decoding order.
struct standard_mvp {
    uint32_t v0;
    const uint32_t* mv;    // the macroblock's 16 vectors, raster
    const int* order;      // partition number of each 4x4 block
    int current;
    bool have(int x, int y) const {  // 4x4 block coordinates, −1..4
        if (y < 0) return x <= 4;
        if (x < 0) return y < 4;
        if (x > 3) return false;
        return order[4 * y + x] < current;
    }
    uint32_t at(int x, int y) const { return x < 0 || y < 0 ? v0 : mv[4 * y + x]; }
    // Partition at 4x4 block (x, y), w blocks wide; shape 1 16x8, 2 8x16, else median.
    uint32_t operator()(int x, int y, int w, int shape, int k) const {
        const bool a = have(x - 1, y), b = have(x, y - 1);
        bool c = have(x + w, y - 1);
        int cx = x + w, cy = y - 1;
        if (!c) {
            c = have(x - 1, y - 1);
            cx = x - 1;
        }
        uint32_t va = a ? at(x - 1, y) : 0, vb = b ? at(x, y - 1) : 0, vc = c ? at(cx, cy) : 0;
        bool ha = a, hb = b, hc = c;  // the neighbour is there, on reference 0 as this block
        if (!b && !c && a) {
            vb = vc = va;
            hb = hc = true;
        }
        if (shape == 1 && k == 0 && hb) return vb;
        if (shape == 1 && k == 1 && ha) return va;
        if (shape == 2 && k == 0 && ha) return va;
        if (shape == 2 && k == 1 && hc) return vc;
        if (ha + hb + hc == 1) return ha ? va : hb ? vb : vc;
        const auto med = [](int p, int q, int s) { return std::max(std::min(p, q), std::min(std::max(p, q), s)); };
        return krvPackMv(med(krvMvX(va), krvMvX(vb), krvMvX(vc)), med(krvMvY(va), krvMvY(vb), krvMvY(vc)));
    }
};

TEST(trc_decision, a_kept_inter_macroblock_codes_the_input_vectors_against_the_outputs_predictions) {
    struct row {
        const char* name;
        uint8_t type;
        uint8_t sub[4];
        bool cabac;
        uint8_t want_type;
    } const rows[] = {
        {"16x16", kMbP16x16, {}, false, kMbP16x16},
        {"16x8", kMbP16x8, {}, false, kMbP16x8},
        {"8x16", kMbP8x16, {}, true, kMbP8x16},
        {"8x8 of every sub-partition", kMbP8x8, {0, 1, 2, 3}, false, kMbP8x8},
        {"8x8 the other way round", kMbP8x8, {3, 2, 1, 0}, true, kMbP8x8},
        {"8x8 on reference 0", kMbP8x8Ref0, {1, 1, 3, 3}, false, kMbP8x8Ref0},
        {"8x8 on reference 0 in CABAC", kMbP8x8Ref0, {2, 0, 0, 2}, true, kMbP8x8},
    };
    constexpr int n = 7;  // macroblock (1, 1)
    std::mt19937 rng(115);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        trc f(!r.cabac);
        f.decide_before(n);
        krvTrcScMbInput& in = f.in[n];
        in.type = r.type;
        std::copy_n(r.sub, 4, in.sub_mb_type);
        // Partition numbers in decoding order, each partition its own random vector.
        int order[16];
        int parts = 0;
        if (r.type <= kMbP8x16) {
            for (int b = 0; b < 16; ++b)
                order[b] = r.type == kMbP16x16 ? 0 : r.type == kMbP16x8 ? b / 8 : (b % 4) / 2;
            parts = r.type == kMbP16x16 ? 1 : 2;
        } else {
            for (int q = 0; q < 4; ++q) {
                for (int j = 0; j < 4; ++j) {
                    const int b = 8 * (q >> 1) + 2 * (q & 1) + 4 * (j >> 1) + (j & 1);
                    const int dx = j & 1, dy = j >> 1, s = r.sub[q];
                    order[b] = parts + (s == 0 ? 0 : s == 1 ? dy : s == 2 ? dx : j);
                }
                parts += kEncSubPartitionCount[r.sub[q]];
            }
        }
        std::vector<uint32_t> vectors(static_cast<size_t>(parts));
        for (uint32_t& v : vectors)
            v = krvPackMv(int(rng() % 41) - 20, int(rng() % 41) - 20);
        for (int b = 0; b < 16; ++b)
            in.mv[b] = vectors[size_t(order[b])];
        ASSERT_EQ(f.decide(n), 0u);
        EXPECT_EQ(f.decision->Level(), 1);
        EXPECT_EQ(f.type[n], r.want_type);
        EXPECT_EQ(0, std::memcmp(f.mv[n].data(), in.mv, sizeof in.mv));
        const uint32_t v0 = krvPackMv(16, -8);
        for (int b = 0; b < 16; ++b) {
            // The partition's first block, in raster order.
            int first = 0;
            while (order[first] != order[b])
                ++first;
            const int shape = r.type == kMbP16x8 ? 1 : r.type == kMbP8x16 ? 2 : 0;
            int width = 1;
            while (first % 4 + width < 4 && order[first + width] == order[b])
                ++width;
            const standard_mvp mvp{v0, in.mv, order, order[b]};
            const uint32_t p = mvp(first % 4, first / 4, width, shape, order[b]);
            EXPECT_EQ(f.ctx.mvd[b], krvPackMvd(krvMvX(in.mv[b]) - krvMvX(p), krvMvY(in.mv[b]) - krvMvY(p)))
                << "block " << b;
        }
        EXPECT_EQ(f.prediction_errors(n), 0);
    }
}

// A P_Skip stays one when the output's own neighbours predict its vector; otherwise its
// vector is coded as a P 16x16 on reference 0 and the input is marked as a skip candidate.
// A vector far beyond the picture predicts from the edge as a decoder does.
TEST(trc_decision, a_skip_is_kept_where_the_output_predicts_it_and_far_vectors_predict_from_the_edge) {
    struct row {
        int mb;
        uint8_t type;
        int16_t v[2];
        uint8_t want_type, want_input_type;
        int16_t want_mvd[2];
    } const rows[] = {
        {7, kMbPSkip, {16, -8}, kMbPSkip, kMbPSkip, {0, 0}},
        {7, kMbPSkip, {20, -8}, kMbP16x16, kMbSkipCandidate, {4, 0}},
        {0, kMbPSkip, {0, 0}, kMbPSkip, kMbPSkip, {0, 0}},
        {0, kMbP16x16, {-150, -131}, kMbP16x16, kMbP16x16, {-150, -131}},
        {5, kMbP16x16, {301, 170}, kMbP16x16, kMbP16x16, {301 - 16, 170 + 8}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.mb << ": " << r.v[0] << "," << r.v[1]);
        trc f;
        f.decide_before(r.mb);
        krvTrcScMbInput& in = f.in[size_t(r.mb)];
        in.type = r.type;
        std::fill_n(in.mv, 16, krvPackMv(r.v[0], r.v[1]));
        ASSERT_EQ(f.decide(r.mb), 0u);
        EXPECT_EQ(f.type[size_t(r.mb)], r.want_type);
        EXPECT_EQ(in.type, r.want_input_type);
        EXPECT_EQ(f.mv[size_t(r.mb)][0], krvPackMv(r.v[0], r.v[1]));
        EXPECT_EQ(f.ctx.mvd[0], krvPackMvd(r.want_mvd[0], r.want_mvd[1]));
        EXPECT_EQ(f.prediction_errors(r.mb), 0);
    }
}

// A kept intra macroblock runs the search of its input's class and is coded as that class;
// intra 8x8 and text use the 8x8 search only where the picture allows the 8x8 transform.
// Where the input may not be kept, the full decision (level 4) decides.
TEST(trc_decision, a_kept_intra_macroblock_searches_its_inputs_class) {
    struct row {
        uint8_t type;
        bool t8x8;
        uint8_t want;
    } const rows[] = {
        {kMbI4x4, false, kMbI4x4},  {kMbI16x16, false, kMbI16x16}, {kMbIPcm, false, kMbI16x16},
        {kMbI8x8, false, kMbI4x4},  {kMbI8x8, true, kMbI8x8},       {kMbText, false, kMbI4x4},
        {kMbText, true, kMbI8x8},   {kMbSkipCandidate, false, kMbI16x16},
    };
    for (const int slice_type : {kSliceI, kSliceP})
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << (slice_type == kSliceI ? "I" : "P") << " slice, type " << int(r.type)
                                            << (r.t8x8 ? " with 8x8" : ""));
            // Type 13 is no intra type for a P slice: the full decision takes it.
            if (slice_type == kSliceP && r.type == kMbSkipCandidate) continue;
            trc f;
            f.decide_before(kCentre);
            f.in[kCentre].type = r.type;
            f.ctx.transform_flags[kTransformIntra] = r.t8x8;
            ASSERT_EQ(f.decide(kCentre, slice_type), 0u);
            EXPECT_EQ(f.decision->Level(), 1);
            EXPECT_EQ(f.type[kCentre], r.want);
            EXPECT_EQ(f.refs[kCentre][0], -1);
        }
    struct redecided {
        const char* name;
        uint8_t inherit, qp24;
        int slice_type;
    } const others[] = {{"inheriting off", 0, 0, kSliceI}, {"QP-24 flag", 1, 1, kSliceI}, {"inheriting off", 0, 0, kSliceP}};
    for (const redecided& r : others) {
        SCOPED_TRACE(r.name);
        trc f;
        f.decide_before(kCentre);
        f.in[kCentre].type = kMbI16x16;
        f.in[kCentre].inherit = r.inherit;
        f.in[kCentre].qp24 = r.qp24;
        ASSERT_EQ(f.decide(kCentre, r.slice_type), 0u);
        EXPECT_EQ(f.decision->Level(), 4);
    }
    trc f;
    f.at_mb(0);
    f.decision->SetInput(nullptr);
    EXPECT_EQ(f.decision->DecideIntraMb(), kMdNoTranscodeRecord);
    EXPECT_EQ(f.decision->DecidePMb(), kMdNoTranscodeRecord);
    EXPECT_EQ(f.decision->EncodeBlackIntra(), kMdNoTranscodeRecord);
}

// Filler macroblocks: what each neighbourhood gives, the levels in the residual coder's
// blocks, and the reconstruction exactly black.
TEST(trc_decision, black_filler_inherits_black_from_a_black_neighbour_else_takes_the_prediction_away) {
    struct row {
        const char* name;
        int mb;
        uint32_t top_kind, left_kind;
        uint8_t top_y, left_y;  // the neighbours' reconstructed luma
        uint8_t want_i16, want_chroma, want_qp;
        int16_t want_dc;
    } const rows[] = {
        {"black above", 8, 0, 1, 0, 90, 0, 2, 26, 0},
        {"black on the left", 8, 1, 0, 90, 0, 1, 1, 26, 0},
        {"both decoded pictures", 8, 1, 1, 100, 60, 2, 0, 10, -8 * 80},
        {"a picture above, nothing on the left", 6, 1, 1, 100, 0, 2, 0, 10, -8 * 100},
        {"a picture on the left, nothing above", 1, 1, 1, 0, 60, 2, 0, 10, -8 * 60},
        {"no neighbour", 0, 1, 1, 0, 0, 2, 0, 34, -64},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        trc f;
        const int x = r.mb % f.wmb, y = r.mb / f.wmb;
        if (y) f.out_map[size_t(r.mb - f.wmb)] = r.top_kind;
        if (x) f.out_map[size_t(r.mb - 1)] = r.left_kind;
        for (int p = 0; p < 3; ++p) {
            const int s = p ? 8 : 16;
            for (int i = 0; i < s; ++i) {
                if (y) *f.at(f.recon, p, s * x + i, s * y - 1) = p ? uint8_t(128 + 20 * p) : r.top_y;
                if (x) *f.at(f.recon, p, s * x - 1, s * y + i) = p ? uint8_t(128 - 10 * p) : r.left_y;
            }
        }
        std::fill(f.slice.begin(), f.slice.begin() + r.mb, 1);
        f.at_mb(r.mb);
        ASSERT_EQ(f.decision->EncodeBlackIntra(), 0u);
        EXPECT_EQ(f.ctx.intra16x16_mode, r.want_i16);
        EXPECT_EQ(f.ctx.chroma_pred_mode, r.want_chroma);
        EXPECT_EQ(f.ctx.mb_qp, r.want_qp);
        EXPECT_EQ(f.type[size_t(r.mb)], kMbI16x16);
        EXPECT_EQ(f.res.luma_coef[16 * 16], r.want_dc);
        EXPECT_EQ(f.res.luma_coded[16].count, r.want_dc ? 1 : 0);
        EXPECT_EQ(f.ctx.cbp_luma, 0);
        const bool chroma = r.want_qp == 10;
        EXPECT_EQ(f.ctx.cbp_chroma, chroma ? 1 : 0);
        for (int p = 0; p < 3; ++p)
            for (int j = 0; j < (p ? 8 : 16); ++j)
                for (int i = 0; i < (p ? 8 : 16); ++i)
                    ASSERT_EQ(f.ctx.recon[p][j * (p ? f.stride / 2 : f.stride) + i], p ? 128 : 0);
    }
}

// Filler macroblocks beside I_PCM macroblocks of random samples, written as an IDR slice
// with the codec's writers, in CAVLC and CABAC: FFmpeg must decode every filler macroblock
// to Y 0 and U = V 128 exactly, and the I_PCM ones to their samples.
TEST(trc_decision, ffmpeg_decodes_filler_macroblocks_as_exact_black) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version")) GTEST_SKIP() << "ffmpeg is not installed";
    // P: I_PCM (the decoded picture), B: black filler. Every neighbourhood of the filler:
    // none, black above or on the left, pictures above, on the left or both.
    const char* layout = "BBBPBB"
                         "PBBPPB"
                         "BBPPBB"
                         "BBBBBB";
    for (const bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        trc f(!cabac);
        const int mbs = f.wmb * f.hmb;
        const size_t count = static_cast<size_t>(mbs);
        std::vector<uint32_t> cbp(count), cbf(count), mvd(16 * count);
        std::vector<uint8_t> chroma_mode(count);
        f.arrays.cbp = cbp.data();
        f.arrays.cbf = cbf.data();
        f.arrays.mvd = reinterpret_cast<uint32_t(*)[16]>(mvd.data());
        f.arrays.chroma_pred_mode = chroma_mode.data();
        uint8_t (*counts)[24] = nullptr;
        uint8_t cbp_luma = 0, cbp_chroma = 0;
        krv_result rc = 0;
        auto cavlc_w = krvCreateCavlcMbSyntax(0, 0);
        auto cabac_w = krvCreateCabacMbSyntax(0, 0, &rc, 0, &f.ctx, &f.cursor);
        krvIEncMBSyntax* syntax = cabac ? static_cast<krvIEncMBSyntax*>(cabac_w.get()) : cavlc_w.get();
        krvCommonEncMBSyntax* common = cabac ? static_cast<krvCommonEncMBSyntax*>(cabac_w.get()) : cavlc_w.get();
        const krvResidualWriterSetup setup{&f.ctx, syntax, f.res.luma_coded, f.res.chroma_coded,
                                           &counts, &cbp_luma, &cbp_chroma, &f.ctx.avail};
        auto residual = krvCreateResidualWriter(setup, 0, cabac);
        residual->SetWidthInMbs(f.wmb);
        residual->SetIntra(1);
        std::vector<uint32_t> line(size_t(f.wmb));

        std::vector<uint8_t> buffer(1 << 16);
        krvCEncBitstream bits;
        bits.Init(buffer.data(), int32_t(buffer.size()));
        const int slice_qp = 26;
        bits.WriteUe(0);  // first_mb_in_slice
        bits.WriteUe(7);  // I
        bits.WriteUe(0);  // pic_parameter_set_id
        bits.PutBits(8, 0);  // frame_num
        bits.WriteUe(0);     // idr_pic_id
        bits.PutBits(8, 0);  // pic_order_cnt_lsb
        bits.PutBits(2, 0);  // dec_ref_pic_marking
        bits.WriteSe(slice_qp - 26);
        bits.WriteUe(1);  // deblocking off: the I_PCM edges stay as coded
        if (cabac) {
            bits.AlignWithOnes();
            syntax->InitContexts(3, slice_qp);
        }
        common->SetBitWriter(&bits);
        f.ctx.prev_qp_delta_nonzero = 0;
        int qp_pred = slice_qp;
        std::mt19937 rng(135);
        std::vector<uint8_t> want[3];
        for (int p = 0; p < 3; ++p)
            want[p].assign(p ? size_t(f.w / 2) * (f.h / 2) : size_t(f.w) * f.h, 0);
        for (int n = 0; n < mbs; ++n)
            f.out_map[size_t(n)] = layout[n] == 'P' ? kTrcMapDecoded : kTrcMapBlack;
        for (int n = 0; n < mbs; ++n) {
            const int x = n % f.wmb, y = n / f.wmb;
            f.at_mb(n);
            f.ctx.nz_line = &line[size_t(x)];
            counts = f.cursor.total_coeff;
            std::memset(*counts, 0, 24);
            *f.cursor.cbf = 0;
            *f.cursor.cbp = 0;
            *f.cursor.chroma_pred_mode = 0;
            if (layout[n] == 'P') {
                *f.cursor.mb_type = kMbIPcm;
                syntax->WriteMbType(25, 1);
                if (!cabac) common->AlignZero();
                for (int p = 0; p < 3; ++p) {
                    const int s = p ? 8 : 16, pw = p ? f.w / 2 : f.w;
                    for (int j = 0; j < s; ++j)
                        for (int i = 0; i < s; ++i) {
                            const uint8_t v = uint8_t(rng());
                            // CABAC's flush left the bit writer empty; CAVLC goes on through it.
                            if (cabac)
                                bits.PutByte(v);
                            else
                                common->WriteByte(v);
                            *f.at(f.recon, p, s * x + i, s * y + j) = v;
                            want[p][size_t(s * y + j) * pw + s * x + i] = v;
                        }
                }
                if (cabac) cabac_w->RestartAfterPcm();
                *f.cursor.cbf = kCbfIpcm;
                *f.cursor.cbp = 63;
                std::memset(*counts, 16, 24);
                std::memset(f.ctx.nz_cache + 8, 16, 32);
            } else {
                ASSERT_EQ(f.decision->EncodeBlackIntra(), 0u) << n;
                cbp_luma = 0;
                cbp_chroma = f.ctx.cbp_chroma;
                syntax->WriteMbType(1 + f.ctx.intra16x16_mode + 4 * cbp_chroma, 1);
                syntax->WriteChromaPredMode(f.ctx.chroma_pred_mode);
                *f.cursor.chroma_pred_mode = f.ctx.chroma_pred_mode;
                *f.cursor.cbp = f.ctx.cbp;
                // QP moves by at most 26 either way: the difference wraps.
                int delta = f.ctx.mb_qp - qp_pred;
                delta = delta > 25 ? delta - 52 : delta < -26 ? delta + 52 : delta;
                syntax->WriteQpDelta(delta);
                qp_pred = f.ctx.mb_qp;
                residual->WriteLuma16x16();
                if (cbp_chroma) residual->WriteChroma();
                for (int p = 1; p < 3; ++p)
                    for (int j = 0; j < 8; ++j)
                        std::fill_n(&want[p][size_t(8 * y + j) * (f.w / 2) + 8 * x], 8, uint8_t(128));
            }
            f.slice[size_t(n)] = 1;
            if (!cabac) std::memcpy(&line[size_t(x)], f.ctx.nz_cache + kNzBottomLumaRow, 4);
            if (cabac) syntax->WriteEndOfSlice(n == mbs - 1);
        }
        if (!cabac) bits.AlignWithStopBit();
        ASSERT_FALSE(bits.Overflowed());
        bits.FlushBits();

        std::string stream;
        const auto add_unit = [&](const std::vector<uint8_t>& rbsp) {
            std::vector<uint8_t> packed(2 * rbsp.size() + 8);
            int32_t length = 0;
            ASSERT_EQ(krvPackNalUnit(packed.data(), rbsp.data(), &length, int32_t(rbsp.size())), 0u);
            stream.append(reinterpret_cast<const char*>(packed.data()), size_t(length));
        };
        avc_test::sps_desc sps;
        sps.profile_idc = 100;
        sps.width_mbs = f.wmb;
        sps.height_mbs = f.hmb;
        add_unit(sps.unit());
        avc_test::pps_desc pps;
        pps.cabac = cabac;
        add_unit(pps.unit());
        std::vector<uint8_t> slice_unit{0x65};
        slice_unit.insert(slice_unit.end(), buffer.begin(), buffer.begin() + bits.GetBitPos() / 8);
        add_unit(slice_unit);

        miravon::test::temp_dir dir;
        const std::string path = dir / "black.264";
        miravon::test::write_file(path, stream);
        std::string complaints;
        EXPECT_TRUE(miravon::test::run_command(
                        "{ ffmpeg -v error -err_detect explode -xerror -i '" + path + "' -f null - 2>&1; }", &complaints) &&
                    complaints.empty())
            << complaints;
        std::vector<uint8_t> i420;
        for (const auto& plane : want)
            i420.insert(i420.end(), plane.begin(), plane.end());
        const auto theirs = miravon::test::ffmpeg_frame_md5s(path, "yuv420p");
        ASSERT_EQ(theirs.size(), 1u);
        EXPECT_EQ(theirs[0], miravon::test::md5_hex(i420));
    }
}

}  // namespace
