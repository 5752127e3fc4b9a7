// Level 1, which re-encodes a decoded stream: the input's types, vectors and modes followed,
// the guided path driven by the guidance record, and the records, which come from outside,
// checked. Predictions are compared with the standard's sample interpolation written out
// here, independently of the encoder's interpolator.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tests/codec/avc/enc_picture_harness.h"

namespace krv_mode_decision_guided_test {

using namespace ns_avc;
using enc_test::picture_harness;
using enc_test::texture;

constexpr int kSliceP = 0, kSliceI = 2;
constexpr uint8_t kRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// A 96x64 picture panned by (4, -2) luma samples, the chroma planes with it. Every macroblock carries its own records,
// each a separate allocation so that a read past one is an AddressSanitizer report; by
// default the input is a P 16x16 with the pan's vector (16, -8) and no guidance.
struct guided : picture_harness {
    texture t{11};
    std::vector<std::unique_ptr<krvTrcMbRecord>> in;
    std::vector<std::unique_ptr<krvTrcGuidanceRecord>> guide;

    explicit guided(uint8_t method = 4) : picture_harness(96, 64) {
        EXPECT_EQ(created, 0u);
        fill([&](int p, int x, int y) { return t.at(x + (p ? 2 : 4) + 300 * p, y - (p ? 1 : 2) + 300 * p); },
             [&](int p, int x, int y) { return t.at(x + 300 * p, y + 300 * p); });
        picture.md_level = 1;
        picture.me_method = method;
        EXPECT_EQ(md->SetPicture(&picture, 26), 0u);
        for (int n = 0; n < wmb * hmb; ++n) {
            in.push_back(std::make_unique<krvTrcMbRecord>());
            guide.push_back(std::make_unique<krvTrcGuidanceRecord>());
            set_vector(n, 16, -8);
        }
    }
    void set_vector(int n, int x, int y, int first = 0, int last = 15) {
        for (int b = first; b <= last; ++b) {
            in[size_t(n)]->mv[b][0] = int16_t(x);
            in[size_t(n)]->mv[b][1] = int16_t(y);
        }
    }
    // Decides macroblock n with its records, then lets the reconstruction take the source.
    uint32_t decide(int n, int slice_type = kSliceP) {
        place(n);
        ctx.transcode_record = in[size_t(n)].get();
        ctx.guidance_record = guide[size_t(n)].get();
        const uint32_t code = md->Decide(slice_type);
        slice[size_t(n)] = 1;
        for (int p = 0; p < 3; ++p) {
            const int s = p ? 8 : 16;
            for (int y = 0; y < s; ++y)
                std::memcpy(ctx.recon[p] + y * (p ? stride / 2 : stride), ctx.src[p] + y * (p ? w / 2 : w), size_t(s));
        }
        return code;
    }
    // The macroblocks before n decided with their default records.
    void decide_before(int n) {
        std::fill(slice.begin(), slice.end(), 0);
        for (int k = 0; k < n; ++k)
            ASSERT_EQ(decide(k), 0u) << k;
    }

    // Samples of macroblock n's luma prediction that differ from the standard's at the
    // vectors the macroblock's records hold.
    int prediction_errors(int n) {
        int errors = 0;
        const int mx = 16 * (n % wmb), my = 16 * (n / wmb);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const uint32_t v = mv[size_t(n)][size_t(4 * (y / 4) + x / 4)];
                const int want = sample(4 * (mx + x) + krvMvX(v), 4 * (my + y) + krvMvY(v));
                errors += ctx.pred[0][y * ctx.pred_stride[0] + x] != want;
            }
        return errors;
    }
};

constexpr int kInner = 7;  // macroblock (1, 1)

uint32_t mv_at(const guided& g, int n, int block) {
    return g.mv[size_t(n)][size_t(block)];
}

// The input's partition type and vectors are kept; without refinement the vectors stay as
// they are (fractions too), clamped into four times the search window; with refinement
// they start from the whole sample toward zero. Every prediction is the standard's.
TEST(guided_decision, the_input_partitions_and_vectors_are_followed) {
    const krvSearchWindow win = krvMakeSearchWindow(96, 64, 1, 1, 32);
    struct row {
        const char* name;
        uint8_t type;
        int16_t v[4][2];  // at the partitions' first 4x4 blocks 0, 2, 8, 10
        uint16_t half, quarter;
        uint8_t want_type;
        int16_t want[4][2];
        int slack;  // quarter samples the refinement may move a vector
    };
    const row rows[] = {
        {"16x8 fractional", 1, {{13, -6}, {13, -6}, {-5, 7}, {-5, 7}}, 0, 0, 1, {{13, -6}, {13, -6}, {-5, 7}, {-5, 7}}, 0},
        {"8x16", 2, {{9, -3}, {18, 1}, {9, -3}, {18, 1}}, 0, 0, 2, {{9, -3}, {18, 1}, {9, -3}, {18, 1}}, 0},
        {"8x8 ref 0", 4, {{16, -8}, {15, -9}, {17, -7}, {2, 3}}, 0, 0, kMbP8x8Ref0,
         {{16, -8}, {15, -9}, {17, -7}, {2, 3}}, 0},
        {"16x16 far", 0, {{4000, -4000}}, 0, 0, 0, {{int16_t(4 * win.right), int16_t(4 * win.top)}}, 0},
        {"8x16 half", 2, {{-7, 5}, {6, -3}, {-7, 5}, {6, -3}}, 4, 0, 2, {{-4, 4}, {4, 0}, {-4, 4}, {4, 0}}, 2},
        {"16x16 half and quarter", 0, {{19, -9}}, 1, 1, 0, {{16, -8}}, 3},
        {"16x16 quarter only", 0, {{19, -9}}, 0, 1, 0, {{16, -8}}, 3},
    };
    constexpr int kFirst[4] = {0, 2, 8, 10};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        guided g;
        g.decide_before(kInner);
        krvTrcMbRecord& in = *g.in[kInner];
        in.type = r.type;
        for (int q = 0; q < 4; ++q) {
            const int16_t* v = r.type == 0 ? r.v[0] : r.v[q];
            for (const int b : {0, 1, 4, 5})
                in.mv[kFirst[q] + b][0] = v[0], in.mv[kFirst[q] + b][1] = v[1];
        }
        g.guide[kInner]->half_mask = r.half;
        g.guide[kInner]->quarter_mask = r.quarter;
        ASSERT_EQ(g.decide(kInner), 0u);
        EXPECT_EQ(g.type[kInner], r.want_type);
        for (int q = 0; q < 4; ++q) {
            const int16_t* want = r.want_type == 0 ? r.want[0] : r.want[q];
            const uint32_t got = mv_at(g, kInner, kFirst[q]);
            EXPECT_LE(std::abs(krvMvX(got) - want[0]), r.slack) << q << ": " << krvMvX(got);
            EXPECT_LE(std::abs(krvMvY(got) - want[1]), r.slack) << q << ": " << krvMvY(got);
        }
        EXPECT_EQ(g.prediction_errors(kInner), 0);
    }
}

// An input P_Skip stays P_Skip when its skip vector is the input vector at whole-sample
// precision and level 1 is not disabled; otherwise it is coded as a P 16x16 with the input
// vector.
TEST(guided_decision, an_input_skip_is_kept_only_with_the_skip_vector) {
    struct row {
        int16_t v[2];
        uint32_t disable;
        uint8_t want_type;
    } const rows[] = {{{16, -8}, 0, kMbPSkip}, {{18, -10}, 0, kMbPSkip}, {{18, -7}, 0, 0}, {{40, -8}, 0, 0}, {{16, -8}, 1, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.v[0] << "," << r.v[1] << " disable " << r.disable);
        guided g;
        g.decide_before(kInner);
        g.in[kInner]->type = kMbPSkip;
        g.set_vector(kInner, r.v[0], r.v[1]);
        g.guide[kInner]->mv[0] = r.v[0];
        g.guide[kInner]->mv[1] = r.v[1];
        g.ctx.level1_disable = r.disable;
        ASSERT_EQ(g.decide(kInner), 0u);
        g.ctx.level1_disable = 0;
        EXPECT_EQ(g.type[kInner], r.want_type);
        const uint32_t want = r.want_type == kMbPSkip ? krvPackMv(16, -8) : krvPackMv(r.v[0], r.v[1]);
        EXPECT_EQ(mv_at(g, kInner, 0), want);
        EXPECT_EQ(g.prediction_errors(kInner), 0);
    }
}

// Intra input: a 16x16 mode is copied as the neighbours allow it (DC becomes DC from what
// there is, a mode the corner cannot predict becomes DC 128); intra 8x8 becomes intra 4x4
// with the input's modes; any other type is decided.
TEST(guided_decision, intra_input_modes_are_copied_as_the_neighbours_allow) {
    struct row {
        const char* name;
        int slice_type;
        int n;
        uint8_t type, i16, flags_hi;
        uint8_t want_type, want_i16;
    } const rows[] = {
        {"vertical inside", kSliceP, kInner, kMbI16x16, 0, 0, kMbI16x16, 0},
        {"plane inside, I slice", kSliceI, kInner, kMbI16x16, 3, 0, kMbI16x16, 3},
        {"DC in the corner", kSliceI, 0, kMbI16x16, 2, 0, kMbI16x16, 2},
        {"vertical in the corner", kSliceI, 0, kMbI16x16, 0, 0, kMbI16x16, 2},
        {"8x8 as 4x4", kSliceP, kInner, kMbI8x8, 0, 0, kMbI4x4, 0},
        {"4x4", kSliceI, kInner, kMbI4x4, 0, 0, kMbI4x4, 0},
        {"PCM decided as 4x4", kSliceP, kInner, kMbIPcm, 0, 0, kMbI4x4, 0},
        {"unknown type decided as 16x16", kSliceP, kInner, 200, 0, 0, kMbI16x16, 0xff},
        {"16x16 decided with bit 9", kSliceP, kInner, kMbI16x16, 0, 2, kMbI16x16, 0xff},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        guided g;
        g.decide_before(r.n);
        krvTrcMbRecord& in = *g.in[size_t(r.n)];
        in.type = r.type;
        in.i16_mode = r.i16;
        in.chroma_mode = 1;
        for (int i = 0; i < 16; ++i)
            in.intra_modes[i] = uint8_t(i % 9);
        g.guide[size_t(r.n)]->flags = uint16_t(r.flags_hi << 8);
        ASSERT_EQ(g.decide(r.n, r.slice_type), 0u);
        EXPECT_EQ(g.type[size_t(r.n)], r.want_type);
        const bool copied = r.want_i16 != 0xff && r.type != kMbIPcm;
        if (r.want_type == kMbI16x16 && copied) {
            EXPECT_EQ(g.ctx.intra16x16_mode, r.want_i16);
            // Horizontal chroma needs the left neighbour; the corner predicts DC from 128.
            EXPECT_EQ(g.ctx.chroma_pred_mode, r.n == 0 ? 0 : 1);
            if (r.n == 0) {
                for (int i = 0; i < 256; ++i)
                    ASSERT_EQ(g.ctx.pred[0][i], 128) << i;
            }
        }
        if (r.want_type == kMbI4x4 && copied) {
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(g.modes[size_t(r.n)][size_t(i)], kRaster[i] % 9) << i;
        }
    }
}

// The guided path: which type the flag word and the partition-trial word leave.
TEST(guided_decision, the_guidance_flags_choose_the_type) {
    struct row {
        const char* name;
        uint16_t flags, trials;
        uint8_t accept;
        int16_t top[2], bottom[2];  // the vectors of the upper and the lower half
        uint8_t want_type;
    } const rows[] = {
        {"skip tried and usable", 0x20, 0, 1, {40, 0}, {40, 0}, kMbPSkip},
        {"skip not tried: the input is followed", 0x20, 0, 0, {40, 0}, {40, 0}, 0},
        {"intra alone", 0x200, 1, 0, {16, -8}, {16, -8}, kMbI16x16},
        {"a poor 16x16 forced beside intra", 0x220, 1, 0, {-60, 40}, {-60, 40}, 0},
        {"a poor 16x16 compared with intra", 0x201, 1, 0, {-60, 40}, {-60, 40}, kMbI16x16},
        {"trial word 33 prices 16x16 at 0", 0x201, 33, 0, {-60, 40}, {-60, 40}, 0},
        {"16x8 compared and dearer", 0x003, 3, 0, {16, -8}, {16, -8}, 0},
        {"16x8 forced", 0x001, 3, 0, {16, -8}, {16, -8}, 1},
        {"16x8 compared and cheaper", 0x003, 3, 0, {-40, 20}, {16, -8}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        guided g;
        g.decide_before(kInner);
        krvTrcGuidanceRecord& gd = *g.guide[kInner];
        gd.flags = r.flags;
        gd.partition_trials = r.trials;
        gd.skip_accept = r.accept;
        gd.mv[0] = r.top[0];
        gd.mv[1] = r.top[1];
        g.set_vector(kInner, r.top[0], r.top[1], 0, 7);
        g.set_vector(kInner, r.bottom[0], r.bottom[1], 8, 15);
        ASSERT_EQ(g.decide(kInner), 0u);
        EXPECT_EQ(g.type[kInner], r.want_type);
        if (r.want_type <= kMbPSkip) {
            EXPECT_EQ(g.prediction_errors(kInner), 0);
        }
    }
}

// 16x16 kept with a fractional vector in a guide buffer, then a 16x8 trial with another
// lower vector: the trial interpolates into the other buffer, so the kept prediction is
// intact when committed.
TEST(guided_decision, a_kept_prediction_is_not_overwritten_by_a_later_trial) {
    guided g;
    g.decide_before(kInner);
    krvTrcGuidanceRecord& gd = *g.guide[kInner];
    gd.flags = 0x003;
    gd.partition_trials = 3;
    g.set_vector(kInner, 17, -7);
    g.set_vector(kInner, -30, 10, 8, 15);
    ASSERT_EQ(g.decide(kInner), 0u);
    ASSERT_EQ(g.type[kInner], 0);
    EXPECT_EQ(g.md->GuideSelector(), 1);
    EXPECT_EQ(mv_at(g, kInner, 15), krvPackMv(17, -7));
    EXPECT_EQ(g.prediction_errors(kInner), 0);
}

// The records come from a received stream. Candidate counts beyond the seven slots are cut
// (the predictor then takes the last slot); a macroblock without both records is decided at
// level 2, and level 1 itself refuses it instead of reading through null.
TEST(guided_decision, outside_records_are_checked) {
    struct count_row {
        uint8_t count;
        int want;
    } const counts[] = {{3, 4}, {7, 7}, {8, 7}, {255, 7}};
    for (const count_row& c : counts) {
        SCOPED_TRACE(testing::Message() << "count " << int(c.count));
        guided g;
        g.decide_before(kInner);
        krvTrcGuidanceRecord& gd = *g.guide[kInner];
        gd.flags = 0x008;
        gd.partition_trials = 8;
        gd.search_mask = 8;
        for (int r = 5; r <= 8; ++r) {
            gd.candidate_count[r] = c.count;
            for (int i = 0; i < kTrcGuideCandidates; ++i)
                gd.candidates[r][i][0] = int16_t(-4 * (i + 1)), gd.candidates[r][i][1] = 0;
        }
        ASSERT_EQ(g.decide(kInner), 0u);
        EXPECT_EQ(g.type[kInner], kMbP8x8Ref0);
        const krvMeSearch& s = g.md->PartitionRecord(8);
        ASSERT_EQ(s.candidate_count, c.want);
        EXPECT_EQ(s.candidates[0], (krvMv{-1, 0}));
        const krvMv last = s.candidates[c.want - 1];
        EXPECT_EQ(last, (krvMv{int16_t((s.pred.x + 2) >> 2), int16_t((s.pred.y + 2) >> 2)}));
        EXPECT_EQ(g.prediction_errors(kInner), 0);
    }

    struct null_row {
        const char* name;
        bool mb, guidance;
    } const nulls[] = {{"no decoded record", false, true}, {"no guidance", true, false}, {"neither", false, false}};
    for (const null_row& r : nulls) {
        SCOPED_TRACE(r.name);
        guided g;
        g.decide_before(kInner);
        for (const int slice_type : {kSliceP, kSliceI}) {
            g.place(kInner);
            g.ctx.transcode_record = r.mb ? g.in[kInner].get() : nullptr;
            g.ctx.guidance_record = r.guidance ? g.guide[kInner].get() : nullptr;
            g.type[kInner] = 0xee;
            EXPECT_EQ(g.md->Decide(slice_type), 0u);
            EXPECT_NE(g.type[kInner], 0xee) << "decided at level 2";
            EXPECT_EQ(g.md->Level(), 2);
        }
        g.place(kInner);
        g.ctx.transcode_record = r.mb ? g.in[kInner].get() : nullptr;
        g.ctx.guidance_record = r.guidance ? g.guide[kInner].get() : nullptr;
        ASSERT_EQ(g.md->PrepareInterMb(), 0u);
        EXPECT_EQ(g.md->DecideInterMbLevel1(), kMdNoTranscodeRecord);
        EXPECT_EQ(kMdNoTranscodeRecord & 0xffff, 0xffc0u) << "the null-argument error number";
        ASSERT_EQ(g.md->PrepareIntraMb(), 0u);
        EXPECT_EQ(g.md->DecideIntraMbLevel1(), kMdNoTranscodeRecord);
    }
}

}  // namespace
