// Mode decision structure: lambda and the search window, the per-picture set-up and its
// refusals, which level's decision runs at which QP, the per-macroblock preparation and the
// refusal of an unusable reference, and every construction and tool failure.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "codec/avc/krv_enc_tables.h"
#include "codec/avc/krv_mode_decision.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "tests/codec/avc/enc_picture_harness.h"

namespace krv_mode_decision_test {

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
    std::vector<std::array<uint8_t, 8>> edges = std::vector<std::array<uint8_t, 8>>(kMbW * kMbH);
    std::vector<std::array<uint8_t, 24>> nonzero = std::vector<std::array<uint8_t, 24>>(kMbW * kMbH);
    // The residual coder's non-zero map is the cursor's.
    enc_test::residual_tools res;
    std::vector<uint8_t> source = std::vector<uint8_t>(64 * 48 * 3 / 2);
    std::vector<uint8_t> reference = std::vector<uint8_t>(64 * 48);
    // Reconstruction with a 32-sample margin, luma stride 128, chroma stride 64.
    std::vector<uint8_t> recon = std::vector<uint8_t>(128 * 112 + 2 * 64 * 56);
    alignas(32) uint8_t scratch_block[kMdScratchBlockBytes] = {};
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
        std::mt19937 rng(5);
        for (uint8_t& v : recon)
            v = uint8_t(rng());
        const int n = kMbW + 1;
        cursor.slice_num = &slice[n];
        cursor.mb_type = &type[n];
        cursor.qp = &qp[n];
        cursor.mv = reinterpret_cast<uint32_t(*)[16]>(&mv[n]);
        cursor.ref = reinterpret_cast<int8_t(*)[4]>(&ref[n]);
        cursor.intra_modes = reinterpret_cast<uint8_t(*)[16]>(&modes[n]);
        cursor.intra_edge = reinterpret_cast<uint8_t(*)[8]>(&edges[n]);
        cursor.total_coeff = reinterpret_cast<uint8_t(*)[24]>(&nonzero[n]);
        res.nonzero_map = nonzero[n].data();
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
        ctx.recon_stride = 128;
        ctx.recon[0] = recon.data() + (32 + 16) * 128 + 32 + 16;
        ctx.recon[1] = recon.data() + 128 * 112 + (16 + 8) * 64 + 16 + 8;
        ctx.recon[2] = ctx.recon[1] + 64 * 56;
        ctx.ref_plane[0] = reference.data() + 16 * 64 + 16;  // only its address is read here
        ctx.ref_usable[0] = 2;
        ctx.access = &access;
        EXPECT_EQ(krvInitEncTables(&tables, 0), 0u);
        picture = {4, 4, 0, 1, 0, tables.mv_cost, tables.range, 64, 0, 0};
    }
    ~harness() { krvFreeEncTables(&tables); }

    template <class T = krvCModeDecision>
    T* make(uint32_t* result, uint32_t flags = 0) {
        auto* md =
            new (std::nothrow) T(0, result, flags, &ctx, &scratch, nullptr, &cursor_ptr, &res.rec_ptr, res.tq.get());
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
    // The activity kernel by the flag word: plain, SSE2 at bit 0, AVX2 at 0x100.
    for (const auto& [flags, kernel] : {std::pair<uint32_t, krv_block_variance_fn>{0, BlockMeanVariance16x16},
                                        {0x1, krv_block_mean_variance16x16_sse2},
                                        {0x9, krv_block_mean_variance16x16_sse2},
                                        {0x109, krv_block_mean_variance16x16_avx2}}) {
        uint32_t rc = 1;
        std::unique_ptr<krvCModeDecision> md(h.make(&rc, flags));
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(md->ActivityKernel(), kernel) << std::hex << flags;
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
    h.ctx.ref_plane[1] = h.reference.data() + 16 * 64 + 16;  // not read: no decision searches
    EXPECT_EQ(md->Decide(0), 0u);
    EXPECT_EQ(md->ran, std::vector<std::string>{"P5"});
    const krvMeSearch& s = md->Search();
    EXPECT_EQ(s.ref, h.ctx.ref_plane[1]);
    EXPECT_EQ(s.ref_stride, 128);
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

// ---- intra decisions

// Lets a test stand in for a search's result.
struct exposed : krvCModeDecision {
    using krvCModeDecision::krvCModeDecision;
    void set_cost(int type, int32_t cost) { cost_[type] = compare_cost_[type] = cost; }
    void set_strict_4x4(int strict) { intra4x4_strict_abort_ = strict; }
};

// A mode decision at macroblock (1, 1) with its neighbours loaded; the source is written
// into the source plane before each preparation.
struct intra_fixture {
    harness h;
    uint32_t rc = 1;
    std::unique_ptr<exposed> md;
    std::unique_ptr<krvCIntraPred> pred{krvCIntraPred::Create(0, 0)};
    explicit intra_fixture(uint8_t method = 4) {
        md.reset(h.make<exposed>(&rc));
        EXPECT_EQ(rc, 0u);
        // Dark above, bright on the left: no two DC forms predict alike.
        std::mt19937 rng(9);
        for (const auto& [plane, stride, size] :
             {std::tuple{h.ctx.recon[0], 128, 16}, {h.ctx.recon[1], 64, 8}, {h.ctx.recon[2], 64, 8}}) {
            for (int x = -1; x < size + 8; ++x)
                plane[x - stride] = uint8_t(20 + rng() % 70);
            for (int y = 0; y < size; ++y)
                plane[y * stride - 1] = uint8_t(150 + rng() % 80);
        }
        h.picture.me_method = method;
        EXPECT_EQ(md->SetPicture(&h.picture, 26), 0u);
        prepare();
    }
    const uint8_t* nb(int offset) const { return h.scratch + offset; }
    void prepare(uint8_t avail = kAvailTop | kAvailLeft | kAvailTopLeft) {
        EXPECT_EQ(md->PrepareIntraMb(), 0u);
        md->LoadIntraNeighbours();
        h.access.intra_avail = avail;
    }
    void set_luma_source(const uint8_t* block) {
        for (int y = 0; y < 16; ++y)
            std::memcpy(const_cast<uint8_t*>(h.ctx.src[0]) + 64 * y, block + 16 * y, 16);
    }
    void set_chroma_source(const uint8_t* cb, const uint8_t* cr) {
        for (int y = 0; y < 8; ++y) {
            std::memcpy(const_cast<uint8_t*>(h.ctx.src[1]) + 32 * y, cb + 8 * y, 8);
            std::memcpy(const_cast<uint8_t*>(h.ctx.src[2]) + 32 * y, cr + 8 * y, 8);
        }
    }
};

uint8_t class_bits(int k) {
    return uint8_t((k & 1 ? kAvailTop : 0) | (k & 2 ? kAvailLeft : 0) | (k & 4 ? kAvailTopLeft : 0));
}

// For every availability class and every predictor mode: a source equal to that mode's
// prediction is matched exactly when the class lists the mode, and never otherwise.
TEST(intra_decision, the_availability_class_lists_the_16x16_and_chroma_candidates) {
    intra_fixture f;
    const std::set<int> luma[8] = {{6}, {5, 0}, {4, 1}, {0, 1, 2}, {6}, {5, 0}, {4, 1}, {0, 1, 2, 3}};
    const std::set<int> chroma[8] = {{6}, {5, 2}, {4, 1}, {2, 1, 0}, {6}, {5, 2}, {4, 1}, {2, 1, 0, 3}};
    constexpr uint8_t kSyntax16[7] = {0, 1, 2, 3, 2, 2, 2}, kSyntaxChroma[7] = {0, 1, 2, 3, 0, 0, 0};
    alignas(32) uint8_t want[256], want_cr[64];
    for (int k = 0; k < 8; ++k)
        for (int m = 0; m < 7; ++m) {
            SCOPED_TRACE(testing::Message() << "class " << k << " mode " << m);
            f.pred->Pred16x16Buf[m](want, f.nb(kScratchNbY));
            f.pred->PredChromaBuf[m](want_cr, f.nb(kScratchNbCr));
            alignas(32) uint8_t want_cb[64];
            f.pred->PredChromaBuf[m](want_cb, f.nb(kScratchNbCb));
            f.set_luma_source(want);
            f.set_chroma_source(want_cb, want_cr);
            f.prepare(class_bits(k));
            ASSERT_EQ(f.md->DecideIntra16x16(), 0u);
            ASSERT_EQ(f.md->DecideChromaIntra(), 0u);
            const bool luma_listed = luma[k].count(m) != 0, chroma_listed = chroma[k].count(m) != 0;
            bool same = true;
            for (int y = 0; y < 16; ++y)
                same &= std::memcmp(f.h.ctx.pred[0] + 16 * y, want + 16 * y, 16) == 0;
            EXPECT_EQ(same, luma_listed);
            if (luma_listed) {
                EXPECT_EQ(f.h.ctx.intra16x16_mode, kSyntax16[m]);
            }
            same = std::memcmp(f.h.ctx.pred[1], want_cb, 64) == 0 &&
                   std::memcmp(f.h.ctx.pred[2], want_cr, 64) == 0;
            EXPECT_EQ(same, chroma_listed);
            if (chroma_listed) {
                EXPECT_EQ(f.h.ctx.chroma_pred_mode, kSyntaxChroma[m]);
            }
        }
}

TEST(intra_decision, ties_keep_the_earlier_candidate_and_the_sad_methods_price_the_winner_by_satd) {
    for (const uint8_t method : {2, 5}) {
        intra_fixture f(method);
        // Left column 100, the row above alternating 60 and 140: horizontal and DC both
        // predict a flat 100 and cost the same three bits; horizontal comes first.
        uint8_t* nb = f.h.scratch + kScratchNbY;
        for (int y = 0; y < 16; ++y)
            f.h.ctx.recon[0][y * 128 - 1] = 100;
        for (int x = 0; x < 16; ++x)
            f.h.ctx.recon[0][-128 + x] = x & 1 ? 140 : 60;
        std::vector<uint8_t> flat(256, 100);
        f.set_luma_source(flat.data());
        f.prepare();
        ASSERT_EQ(nb[-1], 100);
        ASSERT_EQ(f.md->DecideIntra16x16(), 0u);
        EXPECT_EQ(f.h.ctx.intra16x16_mode, 1) << "horizontal, not DC";
        const int lambda = f.md->Lambda();
        EXPECT_EQ(f.md->DecisionCost(9), 3 * lambda);
        EXPECT_EQ(f.md->SadPhaseCost(9), method <= 3 ? 3 * lambda : 0);

        // A source off the prediction: the SAD methods keep the SAD-phase cost and price the
        // choice with SATD; the transform methods decide by SATD and keep no SAD phase.
        std::vector<uint8_t> src(256);
        for (int i = 0; i < 256; ++i)
            src[i] = uint8_t(100 + (i * 37 % 23) - 11);
        f.set_luma_source(src.data());
        f.prepare();
        ASSERT_EQ(f.md->DecideIntra16x16(), 0u);
        std::unique_ptr<krvCEncDistortion> d(krvCEncDistortion::Create(0));
        const int bits = lambda * (f.h.ctx.intra16x16_mode == 0 ? 1 : f.h.ctx.intra16x16_mode == 3 ? 5 : 3);
        const int32_t satd = d->SatdBySize[6](src.data(), 16, f.h.ctx.pred[0], 16) + bits;
        const int32_t sad = d->SadBySize[6](src.data(), 16, f.h.ctx.pred[0], 16) + bits;
        EXPECT_EQ(f.md->DecisionCost(9), satd) << int(method);
        EXPECT_EQ(f.md->ComparisonCost(9), satd);
        EXPECT_EQ(f.md->SadPhaseCost(9), method <= 3 ? sad : 0);
    }
}

TEST(intra_decision, builders_replace_dc_by_its_form_and_an_impossible_mode_by_the_first_candidate) {
    intra_fixture f;
    struct row {
        int k;
        uint8_t given, expected;  // given: syntax; expected: predictor code
    };
    for (const row& r : {row{1, 2, 5}, row{1, 1, 5}, row{2, 0, 4}, row{0, 0, 6}, row{7, 3, 3}, row{3, 3, 0},
                         row{3, 2, 2}, row{6, 2, 4}}) {
        SCOPED_TRACE(testing::Message() << "16x16 class " << r.k << " mode " << int(r.given));
        f.prepare(class_bits(r.k));
        f.h.ctx.intra16x16_mode = r.given;
        ASSERT_EQ(f.md->BuildIntra16x16Mode(), 0u);
        alignas(32) uint8_t want[256];
        f.pred->Pred16x16Buf[r.expected](want, f.nb(kScratchNbY));
        EXPECT_EQ(std::memcmp(f.h.ctx.pred[0], want, 256), 0);
        EXPECT_EQ(f.h.ctx.intra16x16_mode, r.expected < 4 ? r.expected : 2);
    }
    for (const row& r :
         {row{1, 0, 5}, row{2, 2, 4}, row{7, 1, 1}, row{3, 3, 2}, row{0, 1, 6}, row{3, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "chroma class " << r.k << " mode " << int(r.given));
        f.prepare(class_bits(r.k));
        f.h.ctx.chroma_pred_mode = r.given;
        ASSERT_EQ(f.md->BuildChromaMode(), 0u);
        alignas(32) uint8_t cb[64], cr[64];
        f.pred->PredChromaBuf[r.expected](cb, f.nb(kScratchNbCb));
        f.pred->PredChromaBuf[r.expected](cr, f.nb(kScratchNbCr));
        EXPECT_EQ(std::memcmp(f.h.ctx.pred[1], cb, 64), 0);
        EXPECT_EQ(std::memcmp(f.h.ctx.pred[2], cr, 64), 0);
        EXPECT_EQ(f.h.ctx.chroma_pred_mode, r.expected < 4 ? r.expected : 0);
    }
}

TEST(intra_decision, neighbours_come_from_the_reconstruction_and_the_result_goes_to_the_records) {
    intra_fixture f;
    const uint8_t* y = f.h.ctx.recon[0];
    const uint8_t* nb = f.nb(kScratchNbY);
    EXPECT_EQ(std::memcmp(nb - 33, y - 129, 25), 0) << "top-left, 16 above and 8 above-right";
    for (int r = 0; r < 16; ++r)
        ASSERT_EQ(nb[32 * r - 1], y[128 * r - 1]) << r;
    for (const auto& [offset, plane] :
         {std::pair{kScratchNbCb, f.h.ctx.recon[1]}, {kScratchNbCr, f.h.ctx.recon[2]}}) {
        EXPECT_EQ(std::memcmp(f.nb(offset) - 33, plane - 65, 9), 0);
        for (int r = 0; r < 8; ++r)
            ASSERT_EQ(f.nb(offset)[32 * r - 1], plane[64 * r - 1]) << r;
    }

    uint8_t analysis = 0;
    f.h.ctx.analysis_type = &analysis;
    f.h.ref[kMbW + 1] = {0, 0, 0, 0};
    f.h.qp[kMbW + 1] = 33;
    f.prepare();
    ASSERT_EQ(f.md->DecideIntra16x16(), 0u);
    f.h.ctx.chroma_pred_mode = 9;
    ASSERT_EQ(f.md->StoreIntraDecision(), 0u);
    EXPECT_EQ(f.h.type[kMbW + 1], f.md->BestType());
    EXPECT_EQ(analysis, f.md->BestType());
    EXPECT_EQ(f.h.ref[kMbW + 1], (std::array<int8_t, 4>{-1, -1, -1, -1}));
    EXPECT_EQ(f.h.ctx.mb_qp, 33);
    EXPECT_LT(f.h.ctx.chroma_pred_mode, 4) << "the chroma decision ran";
}

TEST(intra_decision, activity_tells_flat_from_textured_and_is_measured_once_per_macroblock) {
    intra_fixture f;
    // Sixteen 4x4 blocks with means 0 and 4 alternating: 16 x variance 4 = 64, flat; means 0
    // and 8: 256, textured.
    struct row {
        int high;
        uint32_t activity;
        bool flat;
    };
    for (const row& r : {row{0, 0, true}, row{4, 64, true}, row{8, 256, false}}) {
        std::vector<uint8_t> src(256);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                src[16 * y + x] = uint8_t(((x / 4 + y / 4) & 1) * r.high);
        f.set_luma_source(src.data());
        f.prepare();
        EXPECT_EQ(f.md->GetActivity(), r.activity) << r.high;
        EXPECT_EQ(f.md->IsFlatMb(), r.flat);
        EXPECT_EQ(f.md->IsFlatMbCached(), r.flat);
        // A change of source within the macroblock is not measured again until the next one.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                f.h.scratch[kScratchSrcY + 16 * y + x] = uint8_t(r.flat ? ((x / 4 + y / 4) & 1) * 255 : 0);
        EXPECT_EQ(f.md->IsFlatMb(), !r.flat);
        EXPECT_EQ(f.md->IsFlatMbCached(), r.flat);
    }
}


// ---- intra 4x4 and 8x8

// The candidate lists by block class (top + 2 left, 4 with the top-left too), in mode codes.
const std::vector<int> kNxNLists[5] = {{11}, {10, 0, 3, 7}, {9, 1, 8}, {2, 1, 0, 8, 3, 7},
                                       {2, 1, 0, 8, 3, 7, 4, 5, 6}};
int nxn_syntax(int m) {
    return m >= 9 ? 2 : m;
}
int nxn_class_of(uint8_t avail) {
    const int d = (avail & kAvailTop ? 1 : 0) + (avail & kAvailLeft ? 2 : 0);
    return d == 3 && (avail & kAvailTopLeft) ? 4 : d;
}
constexpr int kBlockX[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
constexpr int kBlockY[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};

// A source whose every block (4x4 or 8x8) is exactly one listed mode's prediction from the
// blocks before it, built the way a decoder reconstructs a residual-free macroblock.
struct nxn_source {
    std::vector<uint8_t> src = std::vector<uint8_t>(256);
    std::vector<int> modes;
};

// `choose(block, its list)` picks each block's mode; by default a random listed one.
template <class Choose>
nxn_source make_4x4_source(intra_fixture& f, Choose choose) {
    std::vector<uint8_t> nb(f.h.scratch, f.h.scratch + kMdScratchBlockBytes);
    nxn_source out;
    for (int i = 0; i < 16; ++i) {
        uint8_t* at = nb.data() + kScratchNbY + 32 * kBlockY[i] + kBlockX[i];
        const uint8_t avail = f.h.access.avail4x4[i];
        if ((avail & kAvailTop) && !(avail & kAvailTopRight))
            std::memset(at - 32 + 4, at[-32 + 3], 4);
        const int m = choose(i, kNxNLists[nxn_class_of(avail)], avail);
        alignas(16) uint8_t block[16];
        f.pred->Pred4x4[m](block, at);
        for (int y = 0; y < 4; ++y) {
            std::memcpy(&out.src[16 * (kBlockY[i] + y) + kBlockX[i]], block + 4 * y, 4);
            std::memcpy(at + 32 * y, block + 4 * y, 4);
        }
        out.modes.push_back(m);
    }
    return out;
}

nxn_source random_4x4_source(intra_fixture& f, uint32_t seed) {
    std::mt19937 rng(seed);
    return make_4x4_source(f, [&](int, const std::vector<int>& list, uint8_t) { return list[rng() % list.size()]; });
}

nxn_source make_8x8_source(intra_fixture& f, uint32_t seed) {
    std::vector<uint8_t> nb(f.h.scratch, f.h.scratch + kMdScratchBlockBytes);
    nxn_source out;
    std::mt19937 rng(seed);
    for (int j = 0; j < 4; ++j) {
        const int x0 = 8 * (j & 1), y0 = 8 * (j >> 1);
        uint8_t* at = nb.data() + kScratchNbY + 32 * y0 + x0;
        const uint8_t avail = f.h.access.avail8x8[j];
        if ((avail & kAvailTop) && !(avail & kAvailTopRight))
            std::memset(at - 32 + 8, at[-32 + 7], 8);
        alignas(16) uint8_t filtered[32];
        f.pred->FilterRef8x8[krvIntraFilterClass(avail)](filtered, avail, at);
        const std::vector<int>& list = kNxNLists[nxn_class_of(avail)];
        const int m = list[rng() % list.size()];
        alignas(16) uint8_t block[64];
        f.pred->Pred8x8Ref[m](block, filtered);
        for (int y = 0; y < 8; ++y) {
            std::memcpy(&out.src[16 * (y0 + y) + x0], block + 8 * y, 8);
            std::memcpy(at + 32 * y, block + 8 * y, 8);
        }
        out.modes.push_back(m);
    }
    return out;
}

// Which mode the decision must take for a block whose source one or more listed modes
// predict exactly: the predicted mode when it is one of them (its 3 lambda less), else the
// earliest in the list. At QP 12 (lambda 1) no inexact prediction comes within 3 of 0.
template <class Predict>
int expected_mode(const std::vector<int>& list, int predicted, Predict exact) {
    int first = -1;
    for (const int m : list) {
        if (!exact(m)) continue;
        if (nxn_syntax(m) == predicted) return m;
        if (first < 0) first = m;
    }
    return first;
}

constexpr uint8_t kAvailabilities[] = {0x33, 0x13, 0x21, 0x01, 0x02, 0x00};

TEST(intra_decision, intra_4x4_finds_each_block_mode_within_its_class_and_reconstructs_it) {
    for (const uint8_t avail : kAvailabilities)
        for (const uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "availability " << std::hex << int(avail) << " seed " << seed);
            intra_fixture f;
            f.h.qp[kMbW + 1] = 12;
            f.prepare(avail);
            f.md->Access()->SetupBlockAvailability();
            const nxn_source want = random_4x4_source(f, seed);
            f.set_luma_source(want.src.data());
            f.prepare(avail);
            f.md->Access()->SetupBlockAvailability();
            ASSERT_EQ(f.md->DecideIntra4x4(), 0u);
            EXPECT_TRUE(f.md->Intra4x4Evaluated());

            const int lambda = f.md->Lambda();
            int32_t cost = 40 * lambda;
            std::vector<uint8_t> nb(f.h.scratch, f.h.scratch + kMdScratchBlockBytes);
            for (int y = 0; y < 16; ++y)
                std::memcpy(nb.data() + kScratchNbY + 32 * y, &want.src[16 * y], 16);
            for (int i = 0; i < 16; ++i) {
                const int predicted = f.h.ctx.predicted_modes[i];
                const uint8_t chosen = f.h.modes[kMbW + 1][i];
                // Every block is reconstructed exactly (nothing to code), so the decision's
                // neighbour buffer is the source, and the modes are judged against it.
                uint8_t* at = f.h.scratch + kScratchNbY + 32 * kBlockY[i] + kBlockX[i];
                for (int y = 0; y < 4; ++y)
                    ASSERT_EQ(std::memcmp(at + 32 * y, &want.src[16 * (kBlockY[i] + y) + kBlockX[i]], 4), 0)
                        << "block " << i << " row " << y;
                // The fill of a missing top-right touches samples of later blocks: a copy each.
                std::vector<uint8_t> local = nb;
                uint8_t* ref = local.data() + kScratchNbY + 32 * kBlockY[i] + kBlockX[i];
                const uint8_t a = f.h.access.avail4x4[i];
                if ((a & kAvailTop) && !(a & kAvailTopRight)) std::memset(ref - 32 + 4, ref[-32 + 3], 4);
                const auto exact = [&](int m) {
                    alignas(16) uint8_t block[16];
                    f.pred->Pred4x4[m](block, ref);
                    bool same = true;
                    for (int y = 0; y < 4; ++y)
                        same &= std::memcmp(block + 4 * y, &want.src[16 * (kBlockY[i] + y) + kBlockX[i]], 4) == 0;
                    return same;
                };
                const int m = expected_mode(kNxNLists[nxn_class_of(a)], predicted, exact);
                EXPECT_EQ(chosen, nxn_syntax(m)) << "block " << i << " built with " << want.modes[i];
                cost += chosen == predicted ? 0 : 3 * lambda;
            }
            EXPECT_EQ(f.md->DecisionCost(8), cost);
            EXPECT_EQ(f.md->ComparisonCost(8), cost);
            EXPECT_EQ(f.md->SadPhaseCost(8), 0) << "no SAD phase for the transform methods";
            EXPECT_EQ(f.h.ctx.cbp, 0);
        }
    // A SAD method keeps its SAD-phase sum; on exact blocks SAD and SATD agree.
    intra_fixture f(2);
    f.h.qp[kMbW + 1] = 12;
    f.prepare(0x33);
    f.md->Access()->SetupBlockAvailability();
    const nxn_source want = random_4x4_source(f, 1);
    f.set_luma_source(want.src.data());
    f.prepare(0x33);
    f.md->Access()->SetupBlockAvailability();
    ASSERT_EQ(f.md->DecideIntra4x4(), 0u);
    EXPECT_GE(f.md->SadPhaseCost(8), 40);
    EXPECT_EQ(f.md->SadPhaseCost(8), f.md->DecisionCost(8));
}

TEST(intra_decision, intra_8x8_finds_each_block_mode_from_the_filtered_edge) {
    for (const uint8_t avail : kAvailabilities) {
        SCOPED_TRACE(testing::Message() << "availability " << std::hex << int(avail));
        intra_fixture f;
        f.h.qp[kMbW + 1] = 12;
        f.h.ctx.transform8x8_enabled = 1;
        f.prepare(avail);
        f.md->Access()->SetupIntraAvailability();
        const nxn_source want = make_8x8_source(f, 7);
        f.set_luma_source(want.src.data());
        f.prepare(avail);
        f.md->Access()->SetupIntraAvailability();
        const std::vector<uint8_t> beyond(f.h.ctx.recon[0] - 128 + 16, f.h.ctx.recon[0] - 128 + 24);
        // The decision's neighbour buffer after the reconstruction, with the source in the
        // macroblock: what each block predicts from.
        std::vector<uint8_t> nb(f.h.scratch, f.h.scratch + kMdScratchBlockBytes);
        for (int y = 0; y < 16; ++y)
            std::memcpy(nb.data() + kScratchNbY + 32 * y, &want.src[16 * y], 16);
        ASSERT_EQ(f.md->DecideIntra8x8(), 0u);
        EXPECT_TRUE(f.md->Intra8x8Evaluated());
        for (int j = 0; j < 4; ++j) {
            const int x0 = 8 * (j & 1), y0 = 8 * (j >> 1);
            for (int y = 0; y < 8; ++y)
                ASSERT_EQ(std::memcmp(f.h.scratch + kScratchNbY + 32 * (y0 + y) + x0, &want.src[16 * (y0 + y) + x0], 8),
                          0)
                    << "block " << j << " row " << y;
            const uint8_t chosen = f.h.ctx.intra8x8_modes[j];
            std::vector<uint8_t> local = nb;
            uint8_t* ref = local.data() + kScratchNbY + 32 * y0 + x0;
            const uint8_t a = f.h.access.avail8x8[j];
            if ((a & kAvailTop) && !(a & kAvailTopRight)) std::memset(ref - 32 + 8, ref[-32 + 7], 8);
            alignas(16) uint8_t filtered[32];
            f.pred->FilterRef8x8[krvIntraFilterClass(a)](filtered, a, ref);
            const auto exact = [&](int m) {
                alignas(16) uint8_t block[64];
                f.pred->Pred8x8Ref[m](block, filtered);
                bool same = true;
                for (int y = 0; y < 8; ++y)
                    same &= std::memcmp(block + 8 * y, &want.src[16 * (y0 + y) + x0], 8) == 0;
                return same;
            };
            const int m = expected_mode(kNxNLists[nxn_class_of(a)], f.h.ctx.predicted_modes[4 * j], exact);
            EXPECT_EQ(chosen, nxn_syntax(m)) << "block " << j << " built with " << want.modes[j];
            for (int k = 4 * j; k < 4 * j + 4; ++k)
                EXPECT_EQ(f.h.modes[kMbW + 1][k], chosen) << "the four 4x4 entries of block " << j;
        }
        EXPECT_EQ(f.h.ctx.cbp, 0);
        // The top-right fill of the upper right block stays in the neighbour buffer: the
        // reconstruction row above, beyond the macroblock, is another macroblock's (in the
        // last column, the next row's first one).
        EXPECT_TRUE(std::equal(beyond.begin(), beyond.end(), f.h.ctx.recon[0] - 128 + 16));
    }
}

// The I-slice levels on four sources: flat, a 16x16 vertical prediction, a patchwork of 4x4
// modes and one of 8x8 modes (all from the same neighbours, all four neighbours present).
TEST(intra_decision, the_i_slice_levels_try_what_their_level_allows) {
    constexpr uint8_t kAll = 0x33;
    intra_fixture f;
    f.h.qp[kMbW + 1] = 12;
    f.prepare(kAll);
    f.md->Access()->SetupBlockAvailability();
    const nxn_source blocks4 = random_4x4_source(f, 3);
    f.md->Access()->SetupIntraAvailability();
    const nxn_source blocks8 = make_8x8_source(f, 4);
    std::vector<uint8_t> vertical(256);
    f.pred->Pred16x16Buf[0](vertical.data(), f.nb(kScratchNbY));
    const std::vector<uint8_t> flat(256, 120);

    struct row {
        const char* name;
        uint8_t level;
        const std::vector<uint8_t>* src;
        int intra_transform;
        uint8_t type;
        bool tried4x4, tried8x8;
    };
    const row rows[] = {
        {"level 4, 16x16 source", 4, &vertical, 1, 9, true, false},
        {"level 4, 4x4 source", 4, &blocks4.src, 1, 8, true, false},
        {"level 3 as level 4", 3, &blocks4.src, 1, 8, true, false},
        {"level 2, flat source", 2, &flat, 1, 9, false, false},
        {"level 2, textured 4x4 source", 2, &blocks4.src, 1, 8, true, false},
        {"level 5, 8x8 source", 5, &blocks8.src, 1, 11, true, true},
        {"level 5 without the 8x8 transform", 5, &blocks8.src, 0, 8, true, false},
        {"level 5, 4x4 source", 5, &blocks4.src, 1, 8, true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        f.h.picture.md_level = r.level;
        ASSERT_EQ(f.md->SetPicture(&f.h.picture, 26), 0u);
        f.set_luma_source(r.src->data());
        f.h.ctx.transform_flags[kTransformIntra] = r.intra_transform;
        // The level writes into the reconstruction plane: each row starts from the same one.
        for (int y = 0; y < 16; ++y)
            std::memset(f.h.ctx.recon[0] + 128 * y, 0, 16);
        ASSERT_EQ(f.md->Decide(2), 0u);
        EXPECT_EQ(f.md->BestType(), r.type);
        EXPECT_EQ(f.h.type[kMbW + 1], r.type);
        EXPECT_EQ(f.md->Intra4x4Evaluated(), r.tried4x4);
        EXPECT_EQ(f.md->Intra8x8Evaluated(), r.tried8x8);
        EXPECT_EQ(f.h.ctx.transform_size_8x8_flag, r.type == 11);
        if (r.type == 11) {
            // 4x4 was tried after 8x8 and lost: the 8x8 modes are back in the records and
            // the 8x8 reconstruction is in the picture.
            for (int k = 0; k < 16; ++k)
                EXPECT_EQ(f.h.modes[kMbW + 1][k], f.h.ctx.intra8x8_modes[k / 4]) << k;
            for (int y = 0; y < 16; ++y)
                EXPECT_EQ(std::memcmp(f.h.ctx.recon[0] + 128 * y, &blocks8.src[16 * y], 16), 0) << "row " << y;
        }
        if (r.type != 9) {
            EXPECT_LT(f.md->DecisionCost(r.type), f.md->DecisionCost(9));
        }
    }
}

// The intra trials of the inter decisions: who is tried, and the 80 % rule of intra 8x8.
TEST(intra_decision, the_inter_trials_follow_texture_motion_and_the_8x8_margin) {
    constexpr uint8_t kAll = 0x33;
    intra_fixture f;
    f.h.qp[kMbW + 1] = 12;
    f.prepare(kAll);
    f.md->Access()->SetupIntraAvailability();
    const nxn_source blocks8 = make_8x8_source(f, 4);
    const std::vector<uint8_t> flat(256, 120);

    struct row {
        const char* name;
        void (krvCModeDecision::*trial)();
        const std::vector<uint8_t>* src;
        int inter_high, both_large, discontinuity, intra_neighbour;
        bool tried4x4, tried8x8;
        uint8_t type;  // the best type after the trial; 0 is the stand-in inter result
    };
    const row rows[] = {
        {"4x4 if moving, still", &M::TryIntra4x4IfMoving, &blocks8.src, 1, 0, 0, 0, false, false, 0},
        {"4x4 if moving, discontinuity", &M::TryIntra4x4IfMoving, &blocks8.src, 1, 0, 1, 0, true, false, 8},
        {"4x4 if moving, intra neighbour", &M::TryIntra4x4IfMoving, &blocks8.src, 1, 0, 0, 1, true, false, 8},
        {"4x4 if moving, flat", &M::TryIntra4x4IfMoving, &flat, 1, 0, 1, 0, false, false, 0},
        {"8x8 in inter, no transform", &M::TryIntra8x8InInter, &blocks8.src, 0, 1, 1, 1, false, false, 0},
        {"8x8 in inter, large motion alone", &M::TryIntra8x8InInter, &blocks8.src, 1, 1, 0, 0, false, false, 0},
        {"8x8 in inter", &M::TryIntra8x8InInter, &blocks8.src, 1, 1, 0, 1, false, true, 11},
        {"NxN in inter, still", &M::TryIntraNxNInInter, &blocks8.src, 1, 0, 0, 0, true, false, 8},
        {"NxN in inter, moving", &M::TryIntraNxNInInter, &blocks8.src, 1, 1, 0, 0, true, true, 11},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        f.set_luma_source(r.src->data());
        f.prepare(kAll);
        f.h.ctx.transform_flags[kTransformInterHigh] = r.inter_high;
        f.h.access.intra_neighbour = uint32_t(r.intra_neighbour);
        f.md->SetMotionFlags(r.both_large, r.discontinuity);
        ASSERT_EQ(f.md->DecideIntra16x16(), 0u);
        // An inter result twice as dear as 16x16 intra stands in for the search.
        const int32_t inter = 2 * f.md->DecisionCost(9) + 1000;
        f.md->set_cost(0, inter);
        f.md->SetBest(0, inter);
        (f.md.get()->*r.trial)();
        EXPECT_EQ(f.md->Intra4x4Evaluated(), r.tried4x4);
        EXPECT_EQ(f.md->Intra8x8Evaluated(), r.tried8x8);
        EXPECT_EQ(f.md->BestType(), r.type);
    }
}

// Intra 4x4 gives up once its running cost (40 lambda, then each block's cost + 3 lambda)
// cannot win: strictly at the best cost; otherwise above 1.25 x the best cost or above the
// 16x16 cost. The blocks before the stop are committed, the rest are not.
TEST(intra_decision, intra_4x4_stops_when_its_running_cost_cannot_win) {
    intra_fixture f;
    f.h.qp[kMbW + 1] = 12;
    f.prepare(0x33);
    f.md->Access()->SetupBlockAvailability();
    const nxn_source blocks4 = random_4x4_source(f, 3);
    f.set_luma_source(blocks4.src.data());
    const int32_t l = 1;  // lambda at QP 12
    struct row {
        const char* name;
        int strict;
        int32_t best, cost16;
        bool whole;
    };
    const row rows[] = {
        {"strict, nothing to beat", 1, INT32_MAX, INT32_MAX, true},
        {"strict, the best cost reached at once", 1, 40 * l, INT32_MAX, false},
        {"loose, 1.25 x the best exceeded", 0, 32 * l, INT32_MAX, false},
        {"loose, 1.25 x the best not exceeded", 0, 80 * l, INT32_MAX, true},
        {"loose, the 16x16 cost exceeded", 0, INT32_MAX / 2, 40 * l, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        f.prepare(0x33);
        ASSERT_EQ(f.md->Lambda(), l);
        f.md->Access()->SetupBlockAvailability();
        f.h.modes[kMbW + 1].fill(0xee);
        f.md->set_strict_4x4(r.strict);
        f.md->set_cost(9, r.cost16);
        f.md->SetBest(9, r.best);
        ASSERT_EQ(f.md->DecideIntra4x4(), 0u);
        int committed = 0;
        while (committed < 16 && f.h.modes[kMbW + 1][committed] != 0xee)
            ++committed;
        // The source's sixteen exact blocks cost 0 or -3 lambda each, 16 x 3 lambda at most
        // in all above the start.
        if (r.whole) {
            EXPECT_EQ(committed, 16);
            EXPECT_LE(f.md->DecisionCost(8), 88 * l);
        } else {
            EXPECT_LT(committed, 16);
            EXPECT_EQ(f.h.modes[kMbW + 1][15], 0xee);
            const int64_t running = f.md->DecisionCost(8);
            EXPECT_TRUE(r.strict ? running >= r.best : 4 * running > 5 * int64_t(r.best) || running > r.cost16)
                << running;
        }
    }
}

// The 4x4 builder realises the cursor's modes as each block's neighbours allow: DC as the DC
// form of the neighbours there are, a mode the block cannot predict as its class's first.
// The source is what the realised modes predict, so each block is coded empty exactly when
// the builder predicted as expected.
TEST(intra_decision, the_4x4_builder_keeps_each_mode_a_block_allows) {
    constexpr int kDcForm[4] = {11, 10, 9, 2};
    for (const uint8_t avail : kAvailabilities) {
        SCOPED_TRACE(testing::Message() << "availability " << std::hex << int(avail));
        intra_fixture f;
        f.h.qp[kMbW + 1] = 12;
        f.prepare(avail);
        f.md->Access()->SetupBlockAvailability();
        std::array<uint8_t, 16> given{};
        const nxn_source want = make_4x4_source(f, [&](int i, const std::vector<int>& list, uint8_t a) {
            given[size_t(i)] = uint8_t((i * 7 + 3) % 9);
            const int g = given[size_t(i)];
            const int m = g == 2 ? kDcForm[(a & kAvailTop ? 1 : 0) + (a & kAvailLeft ? 2 : 0)] : g;
            return std::find(list.begin(), list.end(), m) != list.end() ? m : list[0];
        });
        f.set_luma_source(want.src.data());
        f.prepare(avail);
        f.md->Access()->SetupBlockAvailability();
        f.h.modes[kMbW + 1] = given;
        ASSERT_EQ(f.md->EncodeIntra4x4Modes(), 0u);
        EXPECT_EQ(f.h.ctx.cbp, 0) << "a block was predicted otherwise than its realised mode";
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(f.h.modes[kMbW + 1][i], nxn_syntax(want.modes[i])) << "block " << i;
            for (int y = 0; y < 4; ++y)
                ASSERT_EQ(std::memcmp(f.h.scratch + kScratchNbY + 32 * (kBlockY[i] + y) + kBlockX[i],
                                      &want.src[16 * (kBlockY[i] + y) + kBlockX[i]], 4),
                          0)
                    << "block " << i;
        }
    }
}

// Intra 8x8 must be at least 20 % cheaper than the type it replaces; intra 4x4 only cheaper.
TEST(intra_decision, intra_8x8_needs_a_fifth_off_and_intra_4x4_any_saving) {
    intra_fixture f;
    struct row {
        int32_t c11, c8, other;
        uint8_t by8x8, by4x4;
    };
    for (const row& r : {row{79, 100, 100, 11, 0}, row{80, 99, 100, 0, 8}, row{80, 100, 100, 0, 0},
                         row{0, -1, 0, 0, 8}}) {
        f.md->set_cost(11, r.c11);
        f.md->set_cost(8, r.c8);
        f.md->set_cost(0, r.other);
        EXPECT_EQ(f.md->ChooseIntra8x8OrMode(0), r.by8x8) << r.c11 << " vs " << r.other;
        EXPECT_EQ(f.md->ChooseIntra4x4OrMode(0), r.by4x4) << r.c8 << " vs " << r.other;
    }
}

}  // namespace
