// Mode decision structure: lambda and the search window, the per-picture set-up and its
// refusals, which level's decision runs at which QP, the per-macroblock preparation and the
// refusal of an unusable reference, and every construction and tool failure.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "codec/avc/krv_enc_tables.h"
#include "codec/avc/krv_mode_decision.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace {

using namespace ns_avc;
using M = krvCModeDecision;

constexpr int kMbW = 4, kMbH = 3;

// The records a macroblock encoder hands its mode decision, for macroblock (1, 1) of a
// 64x48 picture whose macroblocks are all of one slice.
struct harness {
    std::vector<int32_t> slice = std::vector<int32_t>(kMbW * kMbH, 1);
    std::vector<uint8_t> type = std::vector<uint8_t>(kMbW * kMbH, 0);
    std::vector<uint8_t> qp = std::vector<uint8_t>(kMbW * kMbH, 26);
    std::vector<std::array<uint32_t, 16>> mv = std::vector<std::array<uint32_t, 16>>(kMbW * kMbH);
    std::vector<std::array<int8_t, 4>> ref = std::vector<std::array<int8_t, 4>>(kMbW * kMbH);
    std::vector<std::array<uint8_t, 16>> modes = std::vector<std::array<uint8_t, 16>>(kMbW * kMbH);
    std::vector<uint8_t> source = std::vector<uint8_t>(64 * 48 * 3 / 2);
    std::vector<uint8_t> reference = std::vector<uint8_t>(64 * 48);
    alignas(32) uint8_t scratch_block[2048] = {};
    uint8_t* scratch = scratch_block;
    krvMbInfoCursor cursor{};
    krvMbInfoCursor* cursor_ptr = &cursor;
    krvMbContext access{};
    krvEncMbContext ctx{};
    krvEncTables tables{};
    krvEncPictureSettings picture{};

    harness() {
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = uint8_t(i * 7 + i / 64);
        const int n = kMbW + 1;
        cursor.slice_num = &slice[n];
        cursor.mb_type = &type[n];
        cursor.qp = &qp[n];
        cursor.mv = reinterpret_cast<uint32_t(*)[16]>(&mv[n]);
        cursor.ref = reinterpret_cast<int8_t(*)[4]>(&ref[n]);
        cursor.intra_modes = reinterpret_cast<uint8_t(*)[16]>(&modes[n]);
        access.width = 64;
        access.height = 48;
        access.width_mbs = kMbW;
        access.mb_x = access.mb_y = 1;
        access.mb_index = n;
        access.slice_num = 1;
        ctx.width_mbs = kMbW;
        ctx.height_mbs = kMbH;
        ctx.mb_x = ctx.mb_y = 1;
        ctx.width = 64;
        ctx.height = 48;
        ctx.src[0] = source.data() + 16 * 64 + 16;
        ctx.src[1] = source.data() + 64 * 48 + 8 * 32 + 8;
        ctx.src[2] = source.data() + 64 * 48 * 5 / 4 + 8 * 32 + 8;
        ctx.src_stride = 64;
        ctx.recon_stride = 64;
        ctx.ref_plane[0] = reference.data() + 16 * 64 + 16;
        ctx.ref_usable[0] = 2;
        ctx.access = &access;
        EXPECT_EQ(krvInitEncTables(&tables, 0), 0u);
        picture = {4, 4, 0, 1, 0, tables.mv_cost, tables.range, 64};
    }
    ~harness() { krvFreeEncTables(&tables); }

    template <class T = krvCModeDecision>
    T* make(uint32_t* result, uint32_t flags = 0) {
        auto* md =
            new (std::nothrow) T(0, result, flags, &ctx, &scratch, nullptr, &cursor_ptr, nullptr, nullptr);
        if (md && *result == 0) *result = md->Init();
        return md;
    }
};

// Records which level's decision ran; the base class's table reaches these overrides
// through the virtual slots.
struct recording : krvCModeDecision {
    using krvCModeDecision::krvCModeDecision;
    std::vector<std::string> ran;
    uint32_t DecideIntraMbLevel5() override { return note("I5"); }
    uint32_t DecideInterMbLevel5() override { return note("P5"); }
    uint32_t DecideIntraMbLevel4() override { return note("I4"); }
    uint32_t DecideInterMbLevel4() override { return note("P4"); }
    uint32_t DecideInterMbLevel3() override { return note("P3"); }
    uint32_t DecideIntraMbLevel1() override { return note("I1"); }
    uint32_t DecideInterMbLevel1() override { return note("P1"); }
    uint32_t note(const char* what) {
        ran.emplace_back(what);
        return 0;
    }
};

TEST(mode_decision, lambda_by_qp_and_the_search_window_of_a_macroblock) {
    for (int qp = 0; qp <= 15; ++qp)
        EXPECT_EQ(krvModeDecisionLambda(qp), 1) << qp;
    for (const auto& [qp, lambda] :
         {std::pair{16, 2}, {22, 3}, {26, 5}, {28, 6}, {34, 13}, {42, 32}, {51, 91}})
        EXPECT_EQ(krvModeDecisionLambda(qp), lambda) << qp;

    struct row {
        int width, height, mb_x, mb_y, range;
        int16_t left, right, top, bottom;
    };
    for (const row& r : {row{1280, 720, 0, 0, 64, -13, 45, -13, 45},  // column and row 0: max(-32, -S) + 19
                         row{1280, 720, 0, 3, 16, 3, -3, 3, -3},      // the range binds: -S + 19 .. S - 19
                         row{1280, 720, 40, 22, 64, -45, 45, -45, 45},
                         row{1280, 720, 79, 44, 128, -109, 13, -109, 13},  // last column and row: 32 - 19
                         row{1280, 720, 1, 0, 1000, -29, 981, -13, 717}}) {
        const krvSearchWindow w = krvMakeSearchWindow(r.width, r.height, r.mb_x, r.mb_y, r.range);
        EXPECT_EQ(w.left, r.left) << r.mb_x << "," << r.mb_y << " S " << r.range;
        EXPECT_EQ(w.right, r.right) << r.mb_x << "," << r.mb_y << " S " << r.range;
        EXPECT_EQ(w.top, r.top) << r.mb_x << "," << r.mb_y << " S " << r.range;
        EXPECT_EQ(w.bottom, r.bottom) << r.mb_x << "," << r.mb_y << " S " << r.range;
    }
}

TEST(mode_decision, set_picture_refuses_bad_settings_and_keeps_what_it_had) {
    harness h;
    uint32_t rc = 1;
    std::unique_ptr<krvCModeDecision> md(h.make(&rc));
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(md->SetPicture(&h.picture, 26), 0u);
    const auto entry = md->SelectedEntry(0, 26);
    const auto cost = md->IntraCost16x16();

    krvEncPictureSettings bad = h.picture;
    EXPECT_EQ(md->SetPicture(nullptr, 26), kMdNoPicture);
    for (const uint8_t level : {0, 6}) {
        bad = h.picture;
        bad.md_level = level;
        bad.me_method = 1;
        EXPECT_EQ(md->SetPicture(&bad, 26), kMdBadLevel);
    }
    for (const uint8_t method : {0, 6}) {
        bad = h.picture;
        bad.md_level = 2;
        bad.me_method = method;
        EXPECT_EQ(md->SetPicture(&bad, 26), kMdBadMethod);
    }
    EXPECT_TRUE(md->SelectedEntry(0, 26) == entry) << "a refused level or method leaves the rows";
    EXPECT_EQ(md->IntraCost16x16(), cost) << "and the kernels";
    EXPECT_EQ(md->Estimator()->Method(), 4);

    bad = h.picture;
    bad.me_method = 2;
    bad.mv_cost = nullptr;
    EXPECT_EQ(md->SetPicture(&bad, 26), kMdNoCostTable);
    EXPECT_NE(md->IntraCost16x16(), cost) << "a missing cost table is found after the kernels are set";
}

TEST(mode_decision, the_level_and_the_macroblock_qp_choose_the_decision) {
    harness h;
    uint32_t rc = 1;
    std::unique_ptr<krvCModeDecision> md(h.make(&rc));
    ASSERT_EQ(rc, 0u);
    struct row {
        uint8_t level, adaptive;
        int slice_qp, slice_type, qp;
        M::Entry expected;
    };
    const row rows[] = {
        {3, 1, 26, 0, 27, &M::DecideInterMbLevel2},
        {3, 1, 26, 0, 28, &M::DecideInterMbLevel4},
        {3, 1, 26, 2, 21, &M::DecideIntraMbLevel2},
        {3, 1, 26, 2, 22, &M::DecideIntraMbLevel4},
        {4, 1, 26, 0, 27, &M::DecideInterMbLevel3},
        {4, 1, 26, 0, 28, &M::DecideInterMbLevel5},
        {4, 1, 26, 2, 21, &M::DecideIntraMbLevel3},
        {4, 1, 26, 2, 22, &M::DecideIntraMbLevel5},
        {1, 1, 26, 0, 40, &M::DecideInterMbLevel1},
        {5, 1, 26, 2, 10, &M::DecideIntraMbLevel5},
        {2, 1, 26, 0, 40, &M::DecideInterMbLevel2},
        {3, 1, 30, 0, 28, &M::DecideInterMbLevel3},  // a slice QP of 30 switches the selection off
        {3, 1, 29, 0, 28, &M::DecideInterMbLevel4},
        {3, 0, 26, 0, 10, &M::DecideInterMbLevel3},
        {3, 0, 26, 2, 40, &M::DecideIntraMbLevel3},
    };
    for (const row& r : rows) {
        krvEncPictureSettings p = h.picture;
        p.md_level = r.level;
        p.adaptive_level = r.adaptive;
        ASSERT_EQ(md->SetPicture(&p, r.slice_qp), 0u);
        EXPECT_TRUE(md->SelectedEntry(r.slice_type, r.qp) == r.expected)
            << "level " << int(r.level) << " adaptive " << int(r.adaptive) << " slice QP " << r.slice_qp
            << " type " << r.slice_type << " QP " << r.qp;
    }

    // Through Decide: the table reaches a derived class's decisions, and level 3 without
    // the selection decides intra macroblocks as level 4.
    rc = 1;
    std::unique_ptr<recording> rec(h.make<recording>(&rc));
    ASSERT_EQ(rc, 0u);
    krvEncPictureSettings p = h.picture;
    p.md_level = 3;
    ASSERT_EQ(rec->SetPicture(&p, 26), 0u);
    EXPECT_EQ(rec->Decide(2), 0u);
    EXPECT_EQ(rec->Decide(0), 0u);
    p.adaptive_level = 1;
    ASSERT_EQ(rec->SetPicture(&p, 26), 0u);
    h.qp[kMbW + 1] = 28;
    EXPECT_EQ(rec->Decide(0), 0u);
    EXPECT_EQ(rec->Qp(), 28);
    EXPECT_EQ(rec->Lambda(), 6);
    EXPECT_EQ(rec->ran, (std::vector<std::string>{"I4", "P3", "P4"}));
    EXPECT_EQ(rec->Decide(1), kMdToolMissing) << "no B slices: the column is empty";
    EXPECT_EQ(rec->ran.size(), 3u);
}

TEST(mode_decision, picture_kernels_follow_the_search_method) {
    harness h;
    for (const uint32_t flags : {0u, ns_util::krv_detect_cpu_flags()}) {
        uint32_t rc = 1;
        std::unique_ptr<krvCModeDecision> md(h.make(&rc, flags));
        ASSERT_EQ(rc, 0u);
        std::unique_ptr<krvCEncDistortion> d(krvCEncDistortion::Create(flags));
        for (uint8_t m = 1; m <= 5; ++m) {
            krvEncPictureSettings p = h.picture;
            p.me_method = m;
            ASSERT_EQ(md->SetPicture(&p, 26), 0u);
            const bool sad = m <= 3;
            EXPECT_EQ(md->IntraCost16x16(), sad ? d->SadBySize[6] : d->SatdBySize[6]) << int(m);
            EXPECT_EQ(md->IntraCost8x8(), sad ? d->SadBySize[3] : d->Sa8dBySize[3]);
            EXPECT_EQ(md->IntraCost4x4(), sad ? d->SadBySize[0] : d->SatdBySize[0]);
            EXPECT_EQ(md->ChromaCost8x8(), sad ? d->SadBySize[3] : d->SatdBySize[3]);
            EXPECT_EQ(md->FastSearch(), m <= 2);
            EXPECT_EQ(md->Estimator()->Method(), m);
            EXPECT_EQ(md->Estimator()->QuarterLevel(), m == 5 ? 8 : 4);
        }
        krvEncPictureSettings p = h.picture;
        p.cavlc = 0;
        ASSERT_EQ(md->SetPicture(&p, 26), 0u);
        EXPECT_TRUE(md->Cabac());
    }
}

// The transcoder hands on reference indices from a received stream: an index the slice has
// no usable picture for is refused before any decision reads reference planes by it.
TEST(mode_decision, an_unusable_reference_is_refused_before_any_decision_runs) {
    harness h;
    uint32_t rc = 1;
    std::unique_ptr<recording> md(h.make<recording>(&rc));
    ASSERT_EQ(rc, 0u);
    krvEncPictureSettings p = h.picture;
    p.md_level = 5;
    ASSERT_EQ(md->SetPicture(&p, 26), 0u);
    struct row {
        int8_t index;
        uint8_t usable;
    };
    for (const row& r : {row{-1, 2}, row{0, 1}, row{0, 0}, row{16, 2}, row{127, 2}}) {
        h.ctx.ref_index = r.index;
        h.ctx.ref_usable[0] = r.usable;
        EXPECT_EQ(md->Decide(0), kMdBadReference) << int(r.index) << " " << int(r.usable);
    }
    EXPECT_TRUE(md->ran.empty());

    // A usable one: the search is set up at the macroblock and the decision runs.
    h.ctx.ref_index = 1;
    h.ctx.ref_usable[1] = 2;
    h.ctx.ref_plane[1] = h.reference.data() + 16 * 64 + 16;
    EXPECT_EQ(md->Decide(0), 0u);
    EXPECT_EQ(md->ran, std::vector<std::string>{"P5"});
    const krvMeSearch& s = md->Search();
    EXPECT_EQ(s.ref, h.ctx.ref_plane[1]);
    EXPECT_EQ(s.ref_stride, 64);
    EXPECT_EQ(s.src, h.scratch);
    EXPECT_EQ(s.qp, 26);
    EXPECT_EQ(s.left, -29);  // max(-48, -64) + 19
    EXPECT_EQ(s.right, 45);  // min(64 - 16 + 16, 64) - 19
    EXPECT_EQ(s.top, -29);
    EXPECT_EQ(s.bottom, 29);
    EXPECT_EQ(h.ref[kMbW + 1], (std::array<int8_t, 4>{1, 1, 1, 1}));
    for (int y = 0; y < 16; ++y)
        ASSERT_EQ(std::memcmp(h.scratch + 16 * y, h.ctx.src[0] + 64 * y, 16), 0) << "source row " << y;
    for (int y = 0; y < 8; ++y) {
        ASSERT_EQ(std::memcmp(h.scratch + 256 + 8 * y, h.ctx.src[1] + 32 * y, 8), 0) << "Cb row " << y;
        ASSERT_EQ(std::memcmp(h.scratch + 320 + 8 * y, h.ctx.src[2] + 32 * y, 8), 0) << "Cr row " << y;
    }
}

// Every allocation of construction and Init failing in turn: each reports a code of its
// own, leaves nothing behind (LeakSanitizer) and the next attempt succeeds.
TEST(mode_decision, each_failed_allocation_gives_its_code_and_leaves_nothing) {
    harness h;
    std::set<uint32_t> seen;
    int nth = 1;
    for (;; ++nth) {
        ns_util::krv_aligned_malloc_fail_nth(nth);
        uint32_t rc = 1;
        krvCModeDecision* md =
            krvCModeDecision::Create(0, &rc, 0, &h.ctx, &h.scratch, nullptr, &h.cursor_ptr, nullptr, nullptr);
        ns_util::krv_aligned_malloc_fail_nth(0);
        if (md) {
            EXPECT_EQ(rc, 0u);
            delete md;
            break;
        }
        EXPECT_NE(rc, 0u) << nth;
        seen.insert(rc);
        ASSERT_LT(nth, 40) << "construction never succeeds";
    }
    for (const uint32_t code : {kMdNoObject, kMdNoWorkspace, kMdNoSavedRecon, kMdNoGuideBuffers,
                                kMdNoEstimator, kMeNoInterpBuffer, kMeNoWorkBuffer, kMdToolMissing})
        EXPECT_TRUE(seen.count(code)) << std::hex << code;

    // Init again releases the tools it made first.
    uint32_t rc = 1;
    std::unique_ptr<krvCModeDecision> md(h.make(&rc));
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(md->Init(), 0u);
    EXPECT_NE(md->Access(), nullptr);
}

}  // namespace
