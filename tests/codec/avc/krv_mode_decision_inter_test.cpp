// The P-slice decisions on whole pictures (a pan, a flat area, an object appearing in a
// still picture) at every level and search method, and their rules one by one: candidates,
// the skip window and tests, the early skip, the intra/inter comparison and the commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "codec/avc/krv_slice_header.h"
#include "codec/util/krv_cpu.h"
#include "tests/codec/avc/enc_picture_harness.h"

namespace krv_mode_decision_inter_test {

using namespace ns_avc;
using enc_test::picture_harness;
using enc_test::texture;

constexpr int kSliceP = 0, kSliceI = 2;

bool interior(const picture_harness& h, int n) {
    const int x = n % h.wmb, y = n / h.wmb;
    return x > 0 && y > 0 && x + 1 < h.wmb && y + 1 < h.hmb;
}

// A textured picture panned by (4, -2) samples: its interior macroblocks are inter with
// vector (16, -8) quarter samples at every level and method.
TEST(inter_decision, a_pan_is_found_at_every_level_and_method) {
    const texture t(11);
    for (uint8_t level = 2; level <= 5; ++level)
        for (uint8_t method = 1; method <= 5; ++method) {
            SCOPED_TRACE(testing::Message() << "level " << int(level) << " method " << int(method));
            picture_harness h(160, 96);
            ASSERT_EQ(h.created, 0u);
            h.fill([&](int p, int x, int y) { return t.at(x + 4 + 300 * p, y - 2 + 300 * p); },
                   [&](int p, int x, int y) { return t.at(x + 300 * p, y + 300 * p); });
            h.picture.md_level = level;
            h.picture.me_method = method;
            ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
            int found = 0, total = 0;
            ASSERT_EQ(h.walk(kSliceP, [&](int n) {
                if (!interior(h, n)) return;
                ++total;
                const uint8_t type = h.type[size_t(n)];
                const bool inter = type <= 5;
                bool all = inter;
                for (const uint32_t v : h.mv[size_t(n)])
                    all &= v == krvPackMv(16, -8);
                found += all;
            }), 0u);
            EXPECT_GE(found * 100, total * 95) << found << " of " << total;
        }
}

// A flat area that has not changed is skipped; levels 2 to 4 take the skip at once between
// skipped left, top and top-right neighbours, without looking at intra.
TEST(inter_decision, a_flat_still_area_is_skipped) {
    for (uint8_t level = 2; level <= 5; ++level) {
        SCOPED_TRACE(testing::Message() << "level " << int(level));
        picture_harness h(96, 64);
        ASSERT_EQ(h.created, 0u);
        h.fill([](int p, int, int) { return uint8_t(p ? 128 : 90); }, [](int p, int, int) { return uint8_t(p ? 128 : 90); });
        h.picture.md_level = level;
        ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
        int looked_at_intra = 0;
        ASSERT_EQ(h.walk(kSliceP, [&](int n) {
            EXPECT_EQ(h.type[size_t(n)], kMbPSkip) << n;
            EXPECT_EQ(h.analysis[size_t(n)], kMbPSkip) << n;
            EXPECT_EQ(h.ctx.cbp, 0);
            const int x = n % h.wmb, y = n / h.wmb;
            const bool forced = y > 0 && x > 0 && x + 1 < h.wmb;
            if (level < 5 && forced) {
                EXPECT_EQ(h.ctx.intra16x16_mode, 0xee) << "macroblock " << n << " went past the forced skip";
            } else {
                looked_at_intra += h.ctx.intra16x16_mode != 0xee;
            }
            h.ctx.intra16x16_mode = 0xee;
        }), 0u);
        EXPECT_GT(looked_at_intra, 0);
    }
}

// An object appearing in a still textured picture: its macroblocks continue the row above
// them downwards, which the reference has nowhere, so they are coded intra; the rest stays
// inter. And on the same picture level 5 never ends with a dearer total than level 2.
TEST(inter_decision, an_appearing_object_is_intra_and_level_5_is_never_dearer_than_level_2) {
    const texture t(5);
    const auto object = [](int x, int y) { return x >= 48 && x < 80 && y >= 32 && y < 64; };
    int64_t total[6] = {};
    for (const uint8_t level : {2, 3, 4, 5}) {
        SCOPED_TRACE(testing::Message() << "level " << int(level));
        picture_harness h(128, 96);
        ASSERT_EQ(h.created, 0u);
        h.fill(
            [&](int p, int x, int y) {
                const int s = p ? 2 : 1;
                return object(x * s, y * s) ? t.at(x + 300 * p, 32 / s - 1 + 300 * p) : t.at(x + 300 * p, y + 300 * p);
            },
            [&](int p, int x, int y) { return t.at(x + 300 * p, y + 300 * p); });
        h.picture.md_level = level;
        ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
        ASSERT_EQ(h.walk(kSliceP, [&](int n) {
            const int x = 16 * (n % h.wmb), y = 16 * (n / h.wmb);
            total[level] += h.md->BestCost();
            if (object(x, y)) {
                EXPECT_TRUE(krvIsIntraMb(h.type[size_t(n)])) << "object macroblock " << n << " type " << int(h.type[size_t(n)]);
            } else if (n > 0) {
                EXPECT_LE(h.type[size_t(n)], kMbPSkip) << "background macroblock " << n;
            }
        }), 0u);
    }
    EXPECT_LE(total[5], total[2]);
}

// A 96x64 picture panned by (4, -2), decided at level 2 so that every macroblock holds
// vector (16, -8); a rule test then places the records at one macroblock and prepares it.
struct panned : picture_harness {
    texture t{11};
    explicit panned(uint8_t level = 2) : picture_harness(96, 64) {
        EXPECT_EQ(created, 0u);
        fill([&](int p, int x, int y) { return t.at(x + 4 + 300 * p, y - 2 + 300 * p); },
             [&](int p, int x, int y) { return t.at(x + 300 * p, y + 300 * p); });
        picture.md_level = level;
        EXPECT_EQ(md->SetPicture(&picture, 26), 0u);
        EXPECT_EQ(walk(kSliceP, [](int) {}), 0u);
    }
    void prepare(int n) {
        place(n);
        ASSERT_EQ(md->PrepareInterMb(), 0u);
    }
};

TEST(inter_decision, the_16x16_candidates_are_the_predictor_zero_neighbours_and_co_located_motion) {
    panned h;
    // The first macroblock: no neighbours, no co-located motion; the zero vector equals the
    // rounded predictor and is not listed twice.
    h.prepare(0);
    ASSERT_EQ(h.md->SearchInter16x16(), 0u);
    EXPECT_EQ(h.md->Search().candidate_count, 1);
    EXPECT_EQ(h.md->Search().candidates[0], (krvMv{0, 0}));

    const int n = h.wmb + 2;
    h.prepare(n);
    ASSERT_EQ(h.md->SearchInter16x16(), 0u);
    const krvMeSearch& s = h.md->Search();
    ASSERT_EQ(s.candidate_count, 4) << "predictor, zero, left, top";
    EXPECT_EQ(s.candidates[0], (krvMv{4, -2}));
    EXPECT_EQ(s.candidates[1], (krvMv{0, 0}));
    EXPECT_EQ(s.mv, (krvMv{16, -8}));
    EXPECT_EQ(h.field[size_t(n)], krvPackMv(16, -8));

    // A frame reference with motion of its own adds the vectors right of and below the
    // macroblock there, scaled down by the distance.
    std::vector<uint32_t> col(h.field.size(), krvPackMv(-64, 32));
    h.ctx.col_mv[0] = &col[size_t(n)];
    h.ctx.pic_distance = 3;
    h.ctx.ref_distance[0] = 2;  // a shift of 1
    h.prepare(n);
    ASSERT_EQ(h.md->SearchInter16x16(), 0u);
    ASSERT_EQ(h.md->Search().candidate_count, 6);
    EXPECT_EQ(h.md->Search().candidates[4], (krvMv{-8, 4}));
    EXPECT_EQ(h.md->Search().candidates[5], (krvMv{-8, 4}));
    h.ctx.ref_kind[0] = 2;  // not a frame: no temporal candidates
    h.prepare(n);
    ASSERT_EQ(h.md->SearchInter16x16(), 0u);
    EXPECT_EQ(h.md->Search().candidate_count, 4);
}

TEST(inter_decision, the_skip_block_may_start_29_samples_before_and_12_beyond_the_picture) {
    picture_harness h(64, 48);
    ASSERT_EQ(h.created, 0u);
    struct row {
        int n;  // macroblock
        int16_t x, y;
        bool usable;
    };
    for (const row& r : {row{0, -29 * 4, 0, true}, row{0, -30 * 4, 0, false}, row{0, -117, 0, false},
                         row{0, 0, -29 * 4 + 3, true}, row{0, 0, -30 * 4, false}, row{11, 28 * 4, 0, true},
                         row{11, 29 * 4, 0, false}, row{11, 0, 28 * 4 + 3, true}, row{11, 0, 29 * 4, false}}) {
        h.place(r.n);
        EXPECT_EQ(h.md->SkipWindowUsable({r.x, r.y}), r.usable) << r.n << ": " << r.x << "," << r.y;
    }
}

TEST(inter_decision, a_coded_p16x16_becomes_p_skip_only_empty_on_reference_0_with_the_skip_vector) {
    panned h;
    const int n = h.wmb + 2;
    struct row {
        const char* name;
        uint8_t cbp;
        int8_t ref;
        uint32_t mv;
        uint8_t type;
    };
    for (const row& r : {row{"empty, the skip vector", 0, 0, krvPackMv(16, -8), kMbPSkip},
                         row{"one coded block", 1, 0, krvPackMv(16, -8), 0},
                         row{"another vector", 0, 0, krvPackMv(16, -4), 0},
                         row{"reference 1", 0, 1, krvPackMv(16, -8), 0}}) {
        SCOPED_TRACE(r.name);
        h.prepare(n);
        h.type[size_t(n)] = 0;
        h.mv[size_t(n)].fill(r.mv);
        h.refs[size_t(n)].fill(r.ref);
        h.ctx.cbp = r.cbp;
        ASSERT_EQ(h.md->ConvertToSkip(), 0u);
        EXPECT_EQ(h.type[size_t(n)], r.type);
        EXPECT_EQ(h.ctx.cbp, r.cbp);
    }
}

TEST(inter_decision, intra_wins_by_a_margin_that_depends_on_qp_and_motion) {
    panned h;
    struct row {
        int qp, discontinuity;
        int32_t intra, inter;
        bool intra_wins;
    };
    for (const row& r : {row{29, 0, 99, 100, true}, row{29, 0, 100, 100, false}, row{28, 0, 79, 100, true},
                         row{28, 0, 80, 100, false}, row{28, 1, 149, 100, true}, row{40, 1, 150, 100, false}}) {
        h.qp[0] = uint8_t(r.qp);
        h.prepare(0);
        h.md->SetMotionFlags(0, r.discontinuity);
        EXPECT_EQ(h.md->PreferIntra(r.intra, r.inter), r.intra_wins)
            << "QP " << r.qp << " discontinuity " << r.discontinuity << ": " << r.intra << " vs " << r.inter;
    }
}

TEST(inter_decision, p8x8_on_reference_0_is_written_as_p8x8ref0_only_with_cavlc) {
    panned h;
    const int n = h.wmb + 2;
    h.ctx.ref_usable[1] = 2;
    struct row {
        uint8_t cavlc;
        int8_t ref;
        uint8_t type;
    };
    for (const row& r : {row{1, 0, kMbP8x8Ref0}, row{0, 0, kMbP8x8}, row{1, 1, kMbP8x8}}) {
        h.picture.cavlc = r.cavlc;
        ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
        h.ctx.ref_index = r.ref;
        h.place(n);
        for (const int p : {0, 16, 32})  // reference 1 is the same picture
            h.ctx.ref_plane[p + 1] = h.ctx.ref_plane[p];
        ASSERT_EQ(h.md->PrepareInterMb(), 0u);
        ASSERT_EQ(h.md->SearchInter8x8(), 0u);
        ASSERT_EQ(h.md->CommitInter(3), 0u);
        EXPECT_EQ(h.type[size_t(n)], r.type) << "CAVLC " << int(r.cavlc) << " reference " << int(r.ref);
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(h.md->PartitionRecord(5 + b).mv, (krvMv{16, -8})) << b;
        EXPECT_EQ(h.mv[size_t(n)][15], krvPackMv(16, -8));
    }
}

TEST(inter_decision, level_5_lowers_the_skip_cost_by_8_lambda_only_up_to_qp_32) {
    for (const int qp : {32, 33}) {
        picture_harness h(64, 48);
        ASSERT_EQ(h.created, 0u);
        h.fill([](int, int, int) { return uint8_t(100); }, [](int, int, int) { return uint8_t(100); });
        h.qp[0] = uint8_t(qp);
        ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
        h.place(0);
        ASSERT_EQ(h.md->Decide(kSliceP), 0u);
        EXPECT_EQ(h.type[0], kMbPSkip);
        EXPECT_EQ(h.md->DecisionCost(5), qp <= 32 ? -8 * krvModeDecisionLambda(qp) : 0) << "QP " << qp;
    }
}

// The early skip of an unchanged macroblock: each of its conditions refuses it alone.
TEST(inter_decision, the_early_skip_needs_all_five_conditions) {
    panned h;
    const int n = h.wmb + 2;
    uint8_t is_static = 1, col_type = 0, col_qp = 26;
    uint32_t gate = 1, col_mv = 0;
    struct row {
        const char* name;
        uint8_t setting, is_static, gate_on;
        int qp;
        uint32_t col_mv;
        uint8_t col_type, col_qp, pic_kind;
        bool early;
    };
    const row rows[] = {
        {"all hold", 1, 1, 0, 26, 0, 0, 26, 0, true},
        {"setting off", 0, 1, 0, 26, 0, 0, 26, 0, false},
        {"not static", 1, 0, 0, 26, 0, 0, 26, 0, false},
        {"QP gate, QP below the co-located", 1, 1, 1, 25, 0, 0, 26, 0, false},
        {"QP gate, QP at the co-located", 1, 1, 1, 26, 0, 0, 26, 0, true},
        {"co-located vector of one sample", 1, 1, 0, 26, krvPackMv(4, 0), 0, 26, 0, false},
        {"co-located vector under a sample", 1, 1, 0, 26, krvPackMv(-3, 3), 0, 26, 0, true},
        {"co-located intra at a lower QP", 1, 1, 0, 26, 0, 9, 25, 0, true},
        {"co-located intra at a higher QP", 1, 1, 0, 26, 0, 9, 27, 0, false},
        {"co-located inter 3 above", 1, 1, 0, 20, 0, 0, 23, 0, false},
        {"co-located inter 3 above but at 18", 1, 1, 0, 15, 0, 0, 18, 0, true},
        {"a long-term picture without long-term skip", 1, 1, 0, 20, 0, 0, 23, 4, true},
    };
    // The neighbours move by (16, -8): the neighbour estimate of an early skip must be still.
    for (int m = 0; m < n; ++m)
        h.mv[size_t(m)].fill(0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        h.picture.early_skip = r.setting;
        h.picture.early_skip_qp_gate = r.gate_on;
        ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
        is_static = r.is_static;
        col_mv = r.col_mv;
        col_type = r.col_type;
        col_qp = r.col_qp;
        h.ctx.static_mb = &is_static;
        h.ctx.qp_gate = &gate;
        h.ctx.col_mv[0] = &col_mv;
        h.ctx.col_type[0] = &col_type;
        h.ctx.col_qp[0] = &col_qp;
        h.ctx.pic_kind = r.pic_kind;
        h.qp[size_t(n)] = uint8_t(r.qp);
        h.prepare(n);
        EXPECT_EQ(h.md->CheckEarlySkip(), r.early);
    }
    // Taken: P_Skip with the co-located QP, marked as an early skip in the analysis. With
    // setting 1 (not 2, nor on a long-term picture) the source takes the reference's samples.
    h.picture.early_skip_qp_gate = 0;
    is_static = 1;
    col_mv = 0;
    col_type = 0;
    col_qp = 26;
    h.qp[size_t(n)] = 26;
    std::vector<uint8_t> still[3];
    for (int p = 0; p < 3; ++p) {
        still[p].resize(size_t(p ? h.stride / 2 * 8 : h.stride * 16));
        for (size_t i = 0; i < still[p].size(); ++i)
            still[p][i] = uint8_t(i * 13 + p);
    }
    struct taken {
        uint8_t setting, pic_kind;
        bool copied;
    };
    for (const taken& r : {taken{2, 0, false}, taken{1, 4, false}, taken{1, 0, true}}) {
        SCOPED_TRACE(testing::Message() << "setting " << int(r.setting) << " picture kind " << int(r.pic_kind));
        h.picture.early_skip = r.setting;
        ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
        h.ctx.pic_kind = r.pic_kind;
        h.place(n);
        std::vector<uint8_t> before[3];
        for (int p = 0; p < 3; ++p) {
            h.ctx.early_skip_ref[p] = still[p].data();
            before[p] = h.src[p];
        }
        ASSERT_EQ(h.md->Decide(kSliceP), 0u);
        EXPECT_EQ(h.type[size_t(n)], kMbPSkip);
        EXPECT_EQ(h.analysis[size_t(n)], kMbSkipCandidate);
        EXPECT_EQ(h.ctx.mb_qp, col_qp);
        for (int p = 0; p < 3; ++p) {
            const int size = p ? 8 : 16, ss = p ? h.w / 2 : h.w, rs = p ? h.stride / 2 : h.stride;
            bool same_as_still = true;
            for (int y = 0; y < size; ++y)
                same_as_still &= std::memcmp(h.ctx.src[p] + y * ss, still[p].data() + y * rs, size_t(size)) == 0;
            EXPECT_EQ(same_as_still, r.copied) << "plane " << p;
            if (!r.copied) {
                EXPECT_EQ(h.src[p], before[p]);
            }
            h.src[p] = before[p];
        }
    }
}

// A decision whose partition records a test can clear, to see which ones a decision fills.
struct record_probe : krvCModeDecision {
    using krvCModeDecision::krvCModeDecision;
    void clear_records() {
        for (krvMeSearch& r : partitions_)
            r = krvMeSearch{};
    }
};

TEST(inter_decision, level_2_searches_the_sub_partitions_the_quadrant_pattern_names) {
    panned h;
    uint32_t rc = 1;
    auto* probe =
        new (std::nothrow) record_probe(0, &rc, 0, &h.ctx, &h.scratch, nullptr, &h.cursor_ptr, &h.res.rec_ptr, h.res.tq.get());
    ASSERT_NE(probe, nullptr);
    h.md.reset(probe);
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(probe->Init(), 0u);
    ASSERT_EQ(probe->SetPicture(&h.picture, 26), 0u);
    const int n = h.wmb + 2;
    struct row {
        const char* name;
        std::array<uint16_t, 4> q;
        std::vector<int> searched;  // partition records beyond 16x16
        bool more_allowed;          // the full order may add 16x8 and 8x16 after 8x8
    };
    const row rows[] = {
        {"alike", {640, 640, 640, 640}, {}, false},
        {"pattern 12: halves above and below", {2000, 2000, 0, 0}, {1, 2}, false},
        {"pattern 5: halves left and right", {0, 2000, 0, 2000}, {3, 4}, false},
        {"pattern 6: a diagonal", {0, 2000, 2000, 0}, {5, 6, 7, 8}, false},
        {"pattern 14: three of four", {2000, 2000, 2000, 0}, {5, 6, 7, 8}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        h.place(n);
        h.ctx.quadrant_stats = r.q.data();
        probe->clear_records();
        ASSERT_EQ(probe->Decide(kSliceP), 0u);
        ASSERT_LE(h.type[size_t(n)], 4) << "an inter macroblock";
        for (int k = 1; k < 9; ++k) {
            const bool want = std::find(r.searched.begin(), r.searched.end(), k) != r.searched.end();
            if (r.more_allowed && !want && k <= 4) continue;
            EXPECT_EQ(probe->PartitionRecord(k).block_size != 0, want) << "record " << k;
        }
    }
}

TEST(inter_decision, quadrants_alike_or_of_pattern_0_search_no_sub_partition) {
    panned h;
    h.prepare(h.wmb + 2);
    struct row {
        std::array<uint16_t, 4> q;
        int pattern;
    };
    // The deviation sums (q >> 6 - m >> 6)^2 with m the mean; 19 or less is alike: 0, 0, 0, 320
    // give 3 + 16, and 0, 0, 0, 384 give 3 + 25.
    for (const row& r : {row{{640, 640, 640, 640}, -1}, row{{0, 0, 0, 320}, -1}, row{{0, 0, 0, 384}, 1},
                         row{{2000, 2000, 0, 0}, 12}, row{{0, 2000, 0, 2000}, 5}, row{{0, 2000, 2000, 0}, 6},
                         row{{2000, 2000, 2000, 0}, 14}}) {
        h.ctx.quadrant_stats = r.q.data();
        EXPECT_EQ(h.md->ClassifyQuadrants(), r.pattern) << r.q[0] << " " << r.q[1] << " " << r.q[2] << " " << r.q[3];
    }
}

// The candidates are priced first; a fast method keeps the best of them when it is already
// below the neighbours' threshold, any other case searches on from it.
TEST(inter_decision, a_fast_method_stops_at_a_candidate_below_the_threshold) {
    panned h;
    struct row {
        uint8_t method;
        uint32_t threshold;
        krvMv mv;
    };
    for (const row& r : {row{1, 0xfffffffe, {0, 0}}, row{1, 0, {16, -8}}, row{2, kMeNoThreshold, {16, -8}},
                         row{3, 0xfffffffe, {16, -8}}}) {
        h.picture.me_method = r.method;
        ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
        h.prepare(0);
        h.md->SetThreshold(r.threshold);
        ASSERT_EQ(h.md->SearchInter16x16(), 0u);
        EXPECT_EQ(h.md->PartitionRecord(0).mv, r.mv) << "method " << int(r.method) << " threshold " << r.threshold;
    }
}

// Unrelated noise in source and reference sends the searches to the ends of their windows
// at every picture edge, and every intra type is tried there (I and P slices); under
// AddressSanitizer each plane ends at its 32-sample border.
TEST(inter_decision, searches_at_the_picture_edges_stay_within_the_borders) {
    for (uint8_t level = 2; level <= 5; ++level)
        for (uint8_t method = 1; method <= 5; ++method) {
            SCOPED_TRACE(testing::Message() << "level " << int(level) << " method " << int(method));
            picture_harness h(64, 48);
            ASSERT_EQ(h.created, 0u);
            std::mt19937 rng(level * 10u + method);
            h.fill([&](int, int, int) { return uint8_t(rng()); }, [&](int, int, int) { return uint8_t(rng()); });
            h.picture.md_level = level;
            h.picture.me_method = method;
            for (const int f : {kTransformIntra, kTransformInterHigh, kTransformInterLow})
                h.ctx.transform_flags[f] = 1;
            ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
            ASSERT_EQ(h.walk(kSliceP, [](int) {}), 0u);
            ASSERT_EQ(h.walk(kSliceI, [](int) {}), 0u);
        }
}

// With explicit luma weights a fractional vector's prediction is the weighted interpolation
// of the unweighted reference, rounded as a decoder rounds it.
TEST(inter_decision, a_weighted_reference_predicts_as_a_decoder_does) {
    const texture t(11);
    picture_harness h(96, 64);
    ASSERT_EQ(h.created, 0u);
    // Half a sample between two whole-sample pans: a fractional vector.
    h.fill([&](int p, int x, int y) { return uint8_t((t.at(x + 4 + 300 * p, y - 2 + 300 * p) + t.at(x + 5 + 300 * p, y - 2 + 300 * p) + 1) / 2); },
           [&](int p, int x, int y) { return t.at(x + 300 * p, y + 300 * p); });
    ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
    ASSERT_EQ(h.walk(kSliceP, [](int) {}), 0u);
    krvPredWeightTable weights;
    weights.luma_log2_weight_denom = 5;
    weights.luma_weight_l0_flag[0] = 1;
    weights.luma_weight_l0[0] = 40;
    weights.luma_offset_l0[0] = 7;
    h.access.weights = &weights;
    const int n = h.wmb + 2;
    h.place(n);
    h.ctx.ref_unweighted[0] = h.ctx.ref_plane[0];
    ASSERT_EQ(h.md->PrepareInterMb(), 0u);
    ASSERT_EQ(h.md->SearchInter16x16(), 0u);
    ASSERT_EQ(h.md->CommitInter(0), 0u);
    const krvMv v = h.md->PartitionRecord(0).mv;
    ASSERT_TRUE((v.x | v.y) & 3) << "the pan gives a fractional vector: " << v.x << "," << v.y;

    uint32_t err = 0;
    std::unique_ptr<krvCInterPolate> interp(krvCInterPolate::Create(0, &err, 17, 0));
    alignas(16) uint8_t plain[256];
    interp->InterpolateLuma(h.ctx.ref_plane[0] + (v.y >> 2) * h.stride + (v.x >> 2), h.stride, plain, 16, v.x & 3,
                            v.y & 3, 16, 16, nullptr);
    for (int i = 0; i < 256; ++i) {
        const int want = std::clamp(((plain[i] * 40 + 16) >> 5) + 7, 0, 255);
        ASSERT_EQ(h.ctx.pred[0][16 * (i / 16) + i % 16], want) << "sample " << i;
    }
    ASSERT_EQ(h.ctx.pred_stride[0], 16);
}

// The 8x8 transform is taken for a partition type where the SA8D of its residual is below
// the SATD; its records then carry the SA8D as distortion.
TEST(inter_decision, the_8x8_transform_is_chosen_where_sa8d_is_lower) {
    const texture t(11);
    std::unique_ptr<krvCEncDistortion> d(krvCEncDistortion::Create(0));
    for (const int flag : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "inter-low flag " << flag);
        picture_harness h(96, 64);
        ASSERT_EQ(h.created, 0u);
        // A pan with a uniform brightening: a residual of constant offset.
        h.fill([&](int p, int x, int y) { return uint8_t(std::min(255, t.at(x + 4 + 300 * p, y - 2 + 300 * p) + (p ? 0 : 9))); },
               [&](int p, int x, int y) { return t.at(x + 300 * p, y + 300 * p); });
        ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
        ASSERT_EQ(h.walk(kSliceP, [](int) {}), 0u);
        const int n = h.wmb + 2;
        h.place(n);
        h.ctx.transform_flags[kTransformInterLow] = flag;
        ASSERT_EQ(h.md->PrepareInterMb(), 0u);
        ASSERT_EQ(h.md->SearchInter16x16(), 0u);
        ASSERT_EQ(h.md->CommitInter(0), 0u);
        const uint8_t* src = h.scratch + kScratchSrcY;
        const int32_t sa8d = d->Sa8dBySize[6](src, 16, h.ctx.pred[0], 16);
        const int32_t satd = d->SatdBySize[6](src, 16, h.ctx.pred[0], 16);
        const krvMeSearch& r = h.md->PartitionRecord(0);
        const bool chosen = flag && sa8d < satd;
        EXPECT_EQ(h.ctx.transform_size_8x8_flag, chosen) << "SA8D " << sa8d << " SATD " << satd;
        EXPECT_EQ(r.transform_kind, chosen);
        if (flag) {
            EXPECT_TRUE(chosen) << "a constant offset is cheaper under the 8x8 measure";
            EXPECT_EQ(r.distortion, uint32_t(sa8d));
            EXPECT_EQ(h.md->DecisionCost(0), int32_t(r.cost));
        }
    }
}

}  // namespace
