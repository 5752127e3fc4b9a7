// The screen-content mode decision on small synthetic screen pictures: text macroblocks by
// content class, region copies in I slices, the static refresh and its QP, the early skip
// of the skip map and its hint, the exact-copy search of a scrolled page, and the text and
// noise tests by fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "codec/avc/krv_mb_decoder.h"
#include "codec/avc/krv_slice_header.h"
#include "tests/codec/avc/enc_picture_harness.h"

namespace krv_sc_mode_decision_test {

using namespace ns_avc;
using enc_test::picture_harness;

constexpr int kSliceP = 0, kSliceI = 2;

// A page of dark glyph-like strokes on a light background, with a little chroma structure,
// so that every position of it is distinct enough for an exact match to be unique.
uint8_t page(int p, int x, int y) {
    if (p) return uint8_t(118 + ((x / 3 + 2 * (y / 2)) % 5) * 5 + p);
    const bool stroke = (y % 11) < 8 && ((x * 7 + y * 13 + (x * y) % 7) % 23) < 6;
    return uint8_t(stroke ? 24 + (x % 5) : 232 - (y % 3));
}

// Table 8-15 of H.264 written out, for QP + offset from 30.
int chroma_qp(int q) {
    static const int kHigh[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                  36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    q = std::clamp(q, 0, 51);
    return q < 30 ? q : kHigh[q - 30];
}

void set_level(picture_harness& h, uint8_t level) {
    h.picture.md_level = level;
    ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
}

// ---- I slices

TEST(screen_decision, screen_classes_of_i_slices_are_text_macroblocks) {
    for (const uint8_t level : {3, 4, 5}) {
        SCOPED_TRACE(testing::Message() << "level " << int(level));
        picture_harness plain(96, 64);
        ASSERT_EQ(plain.created, 0u);
        plain.fill(page, page);
        set_level(plain, 5);
        std::vector<uint8_t> plain_types;
        const auto keep = [&](int n) { plain_types.push_back(plain.type[size_t(n)]); };
        ASSERT_EQ(plain.walk(kSliceI, keep), 0u);

        // Content classes off: every class byte is ignored and the decisions are the plain ones.
        picture_harness off(96, 64);
        off.use_screen_decision();
        ASSERT_EQ(off.created, 0u);
        off.fill(page, page);
        for (int n = 0; n < off.wmb * off.hmb; ++n)
            off.sc_class[size_t(n)] = uint8_t(1 + n % 3);
        off.picture.content_class_enable = 0;
        set_level(off, level);
        ASSERT_EQ(
            off.walk(kSliceI, [&](int n) { EXPECT_EQ(off.type[size_t(n)], plain_types[size_t(n)]) << n; }),
            0u);

        picture_harness h(96, 64);
        h.use_screen_decision();
        ASSERT_EQ(h.created, 0u);
        h.fill(page, page);
        for (int n = 0; n < h.wmb * h.hmb; ++n) {
            h.sc_class[size_t(n)] = uint8_t(n % 5);  // 4: not a class, natural content
            h.sc_value1[size_t(n)] = uint8_t(40 + n);
            h.sc_value2[size_t(n)] = uint8_t(n);
        }
        set_level(h, level);
        const auto check = [&](int n) {
            const int c = n % 5;
            const uint8_t type = h.type[size_t(n)];
            if (c == 0 || c == 4) {
                EXPECT_TRUE(type == 8 || type == 9 || type == 11) << n << ": " << int(type);
                EXPECT_EQ(h.screen_record.line_value[1], 0) << n;
            } else if (level == 3) {
                EXPECT_TRUE(type == 8 || type == 11) << n << ": " << int(type);  // never 16x16
            } else {
                EXPECT_EQ(type, kMbText) << n;
                EXPECT_EQ(h.analysis[size_t(n)], kMbText) << n;
                // A text neighbour's samples continue into a text macroblock.
                const bool left_text = n % h.wmb > 0 && h.type[size_t(n - 1)] == kMbText;
                EXPECT_EQ(h.access.text_pixels_left[0], left_text ? h.ctx.recon[0] - 1 : nullptr) << n;
            }
            if (c >= 1 && c <= 3) {
                EXPECT_EQ(h.screen_record.line_value[0], 40 + n);
                EXPECT_EQ(h.screen_record.line_value[1], c);
                EXPECT_EQ(h.screen_record.line_value_count, n);
            }
        };
        ASSERT_EQ(h.walk(kSliceI, check), 0u);
    }
}

// Bilinear chroma at an eighth-sample position, as H.264 8.4.2.2.2 defines it.
uint8_t chroma_at(const picture_harness& h, int p, int x8, int y8) {
    const int x = x8 >> 3, y = y8 >> 3, fx = x8 & 7, fy = y8 & 7, cw = h.w / 2;
    const auto s = [&](int i, int j) { return int(h.src[size_t(p)][size_t(j) * cw + i]); };
    return uint8_t(((8 - fx) * (8 - fy) * s(x, y) + fx * (8 - fy) * s(x + 1, y) +
                    (8 - fx) * fy * s(x, y + 1) + fx * fy * s(x + 1, y + 1) + 32) >>
                   6);
}

TEST(screen_decision, region_copies_of_i_slices) {
    picture_harness h(96, 64);
    h.use_screen_decision();
    ASSERT_EQ(h.created, 0u);
    h.fill(page, page);
    std::fill(h.sc_class.begin(), h.sc_class.end(), 1);
    std::fill(h.qp.begin(), h.qp.end(), 30);
    struct region_case {
        int mb;
        krvScRegionRecord region;
        bool copied;
        int qp;
    };
    const region_case cases[] = {
        {8, {0, -32, 0}, true, 30},   // two macroblocks to the left
        {9, {0, 0, -16}, true, 30},   // the macroblock above
        {10, {0, 16, 0}, false, 30},  // not coded yet: a text macroblock instead
        {14, {1, 0, 0}, false, 27},   // only a QP offset: max(QP - o - 2, 24)
        {15, {-3, 0, 0}, false, 30},  // an offset below -2 is not applied
        {16, {9, 0, 0}, false, 24},   {20, {0, -5, -3}, false, 30},  // reaches into itself
        {21, {0, -7, -19}, true, 30},                                // odd offsets: chroma at half samples
        {23, {0, 2, -40}, false, 30},                                // outside the picture
    };
    for (const region_case& c : cases)
        h.regions[size_t(c.mb)] = c.region;
    h.picture.region_copy = 1;
    set_level(h, 5);
    const auto check = [&](int n) {
        const auto it =
            std::find_if(std::begin(cases), std::end(cases), [&](const region_case& c) { return c.mb == n; });
        if (it == std::end(cases)) {
            EXPECT_EQ(h.type[size_t(n)], kMbText) << n;
            EXPECT_EQ(h.ctx.region_copy, 0) << n;
            return;
        }
        SCOPED_TRACE(testing::Message() << "macroblock " << n);
        const krvScRegionRecord& r = it->region;
        EXPECT_EQ(h.ctx.region_copy, it->copied ? 1 : 0);
        EXPECT_EQ(int(h.ctx.mb_qp), it->qp);
        EXPECT_EQ(int(h.qp[size_t(n)]), it->qp);
        if (it->qp != 30) {
            EXPECT_EQ(int(h.qp_chroma[size_t(n)]), chroma_qp(it->qp));
        }
        if (!it->copied) {
            EXPECT_EQ(h.type[size_t(n)], kMbText);
            return;
        }
        EXPECT_EQ(h.type[size_t(n)], 0);
        EXPECT_EQ(h.mv[size_t(n)][0], krvPackMv(4 * r.dx, 4 * r.dy));
        // Earlier macroblocks' reconstruction is their source (the harness codes
        // losslessly).
        const int x0 = 16 * (n % h.wmb), y0 = 16 * (n / h.wmb);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(*h.at(h.recon, 0, x0 + x, y0 + y), h.src_at(0, x0 + x + r.dx, y0 + y + r.dy))
                    << x << "," << y;
        for (int p = 1; p <= 2; ++p)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    ASSERT_EQ(*h.at(h.recon, p, x0 / 2 + x, y0 / 2 + y),
                              chroma_at(h, p, 8 * (x0 / 2 + x) + 4 * r.dx, 8 * (y0 / 2 + y) + 4 * r.dy))
                        << "plane " << p << " " << x << "," << y;
    };
    ASSERT_EQ(h.walk(kSliceI, check), 0u);

    // A region copy names the picture itself: a macroblock of another reference is refused.
    h.ctx.ref_index = 1;
    EXPECT_EQ(h.walk(kSliceI, [](int) {}), kScMdRegionCopyReference);
}

// ---- P slices

// The refresh of a static macroblock, its QP and chroma QP, one macroblock at a time.
TEST(screen_decision, static_macroblocks_are_refreshed_when_coded_coarsely_before) {
    struct refresh_case {
        const char* name;
        uint8_t static_qp_mode;
        int32_t refresh_enable;
        uint8_t picture_mode;
        int map;  // -1: no skip map
        uint8_t is_static, early_skip, pic_kind;
        uint32_t col_coded;
        uint8_t col_type, col_qp, qp, qp_pred;
        bool refresh;
        int coded_qp;
    };
    const refresh_case cases[] = {
        {"static QP: co-located 34 -> 31", 1, 0, 2, 1, 0, 0, 0, 1, 0, 34, 30, 30, true, 31},
        {"static QP: co-located 21 -> 18", 1, 0, 2, 1, 0, 0, 0, 1, 0, 21, 30, 30, true, 18},
        {"static QP: co-located 20, 18 is too close", 1, 0, 2, 1, 0, 0, 0, 1, 0, 20, 30, 30, false, 30},
        {"static QP: limited by the predictor", 1, 0, 2, 1, 0, 0, 0, 1, 0, 45, 12, 10, true, 35},
        {"static QP: at the predictor's limit", 1, 0, 2, 1, 0, 0, 0, 1, 0, 40, 12, 12, true, 37},
        {"static QP: raised by the predictor, too close", 1, 0, 2, 1, 0, 0, 0, 1, 0, 22, 40, 50, false, 40},
        {"map byte 2 is not static", 1, 0, 2, 2, 0, 0, 0, 1, 0, 34, 30, 30, false, 30},
        {"mode 0: co-located coded", 1, 0, 0, 1, 0, 0, 0, 1, 0, 34, 30, 30, false, 30},
        {"mode 0: co-located not coded", 1, 0, 0, 1, 0, 0, 0, 0, 0, 34, 30, 30, true, 31},
        {"no map: early skip 1 and static", 1, 0, 2, -1, 1, 1, 0, 1, 0, 34, 30, 30, true, 31},
        {"no map: not static", 1, 0, 2, -1, 0, 1, 0, 1, 0, 34, 30, 30, false, 30},
        {"no map: early skip 2", 1, 0, 2, -1, 1, 2, 0, 1, 0, 34, 30, 30, false, 30},
        {"long-term picture", 1, 0, 2, 1, 0, 0, 4, 1, 0, 34, 30, 30, false, 30},
        {"neither static QP nor refresh", 0, 0, 2, 1, 0, 0, 0, 1, 0, 34, 26, 26, false, 26},
        {"refresh: 4 above", 0, 1, 2, 1, 0, 0, 0, 1, 0, 30, 26, 26, true, 26},
        {"refresh: 2 above", 0, 1, 2, 1, 0, 0, 0, 1, 0, 28, 26, 26, false, 26},
        {"refresh: co-located 18", 0, 1, 2, 1, 0, 0, 0, 1, 0, 18, 10, 10, false, 10},
        {"refresh: intra co-located above", 0, 1, 2, 1, 0, 0, 0, 1, 9, 28, 27, 27, true, 27},
        {"refresh: intra co-located below", 0, 1, 2, 1, 0, 0, 0, 1, 9, 26, 27, 27, false, 27},
    };
    picture_harness h(48, 48);
    h.use_screen_decision();
    ASSERT_EQ(h.created, 0u);
    h.fill(page, page);
    set_level(h, 5);
    const int n = 4;
    for (const refresh_case& c : cases) {
        SCOPED_TRACE(c.name);
        h.picture.static_qp_mode = c.static_qp_mode;
        h.picture.refresh_enable = c.refresh_enable;
        h.picture.picture_mode = c.picture_mode;
        h.picture.early_skip = c.early_skip;
        ASSERT_EQ(h.md->SetPicture(&h.picture, 26), 0u);
        h.with_skip_map = c.map >= 0;
        h.skip_map[n] = uint8_t(std::max(c.map, 0));
        h.col_coded[n] = c.col_coded;
        h.col_type[n] = c.col_type;
        h.col_qp[n] = c.col_qp;
        h.qp[n] = c.qp;
        h.qp_chroma[n] = 0;
        h.place(n);
        uint8_t is_static = c.is_static;
        h.ctx.static_mb = &is_static;
        h.ctx.pic_kind = c.pic_kind;
        h.ctx.qp_pred = c.qp_pred;
        ASSERT_EQ(h.md->PrepareInterMb(), 0u);
        EXPECT_EQ(h.sc()->Refresh(), c.refresh);
        EXPECT_EQ(int(h.qp[n]), c.coded_qp);
        EXPECT_EQ(h.md->Qp(), c.coded_qp);
        EXPECT_EQ(h.sc()->SavedQp(), c.qp);
        if (c.coded_qp != c.qp) {
            EXPECT_EQ(int(h.qp_chroma[n]), chroma_qp(c.coded_qp));
        }
    }
    h.ctx.ref_index = 3;  // not usable
    EXPECT_EQ(h.md->PrepareInterMb(), kScMdBadReference);
}

// A static macroblock of the skip map is skipped at the co-located QP, unless it is refreshed;
// one with a hint is coded at the hint's vector without residual.
TEST(screen_decision, the_skip_map_skips_static_macroblocks_at_their_hint) {
    for (const bool refresh : {false, true}) {
        SCOPED_TRACE(refresh ? "refreshed" : "skipped");
        picture_harness h(64, 64);
        h.use_screen_decision();
        ASSERT_EQ(h.created, 0u);
        h.fill(page, page);
        std::fill(h.skip_map.begin(), h.skip_map.end(), 1);
        std::fill(h.col_qp.begin(), h.col_qp.end(), 36);
        std::fill(h.sc_class.begin(), h.sc_class.end(), 2);
        h.picture.static_qp_mode = refresh;
        h.ctx.qp_pred = 30;
        set_level(h, 5);
        const auto check = [&](int n) {
            if (!refresh) {
                EXPECT_EQ(h.type[size_t(n)], kMbPSkip) << n;
                EXPECT_EQ(h.analysis[size_t(n)], kMbSkipCandidate) << n;
                EXPECT_EQ(h.ctx.mb_qp, 36) << n;
            } else {
                EXPECT_NE(h.analysis[size_t(n)], kMbSkipCandidate) << n;
                EXPECT_EQ(h.ctx.mb_qp, 33) << n;
            }
        };
        ASSERT_EQ(h.walk(kSliceP, check), 0u);
    }

    // Content moved by (3, -2) samples: the hint says where it was.
    picture_harness h(64, 64);
    h.use_screen_decision();
    ASSERT_EQ(h.created, 0u);
    h.fill([](int p, int x, int y) { return page(p, x + (p ? 0 : 3), y - (p ? 0 : 2)); }, page);
    std::fill(h.skip_map.begin(), h.skip_map.end(), 2);
    for (auto& hint : h.hints)
        hint = {3, -2};
    set_level(h, 5);
    const auto moved = [&](int n) {
        // A hint that would take the block out of the picture is no hint.
        const bool inside = n / h.wmb >= 1 && n % h.wmb <= 2;
        EXPECT_EQ(h.analysis[size_t(n)], kMbSkipCandidate) << n;
        EXPECT_EQ(h.ctx.cbp, 0);
        EXPECT_EQ(h.mv[size_t(n)][15], inside ? krvPackMv(12, -8) : 0u) << n;
        if (!inside) return;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(h.ctx.pred[0][y * h.ctx.pred_stride[0] + x], h.ctx.src[0][y * h.w + x])
                    << n << ": " << x << "," << y;
    };
    ASSERT_EQ(h.walk(kSliceP, moved), 0u);
}

// A page scrolled by 6 rows: text macroblocks that find their exact copy in the reference are
// coded at once with that vector, and the skip map and hint remember it.
TEST(screen_decision, the_exact_copy_search_finds_a_scrolled_page) {
    struct scroll_case {
        const char* name;
        uint8_t grid_step;
        bool forget_vectors;  // no neighbour or co-located vector to offer as a candidate
        bool touch_chroma;    // one chroma sample of macroblock 18 differs
    };
    for (const scroll_case& c : {scroll_case{"every macroblock searched", 1, false, false},
                                 scroll_case{"every second searched, candidates elsewhere", 2, false, false},
                                 scroll_case{"every second searched, no candidates", 2, true, false},
                                 scroll_case{"a chroma sample differs", 1, false, true}}) {
        SCOPED_TRACE(c.name);
        picture_harness h(128, 96);
        h.use_screen_decision();
        ASSERT_EQ(h.created, 0u);
        h.fill([](int p, int x, int y) { return page(p, x, y + (p ? 3 : 6)); }, page);
        if (c.touch_chroma) h.src_at(2, 8 * 2 + 3, 8 * 2 + 5) ^= 1;
        std::fill(h.sc_class.begin(), h.sc_class.end(), 1);
        h.picture.grid_step = c.grid_step;
        set_level(h, 5);
        const auto check = [&](int n) {
            const int x = n % h.wmb, y = n / h.wmb;
            // Rows 1 to 3 reach 6 rows down within the search window's margin; off the grid
            // step only a candidate finds the copy, and the window's margin keeps a
            // candidate of the two outer columns on each side from reaching x = 0.
            const bool reach = y >= 1 && y <= 3 && !(c.touch_chroma && n == 18);
            const bool searched = reach && (c.grid_step == 1 || (x % 2 == 0 && y % 2 == 0));
            const bool carried = reach && !c.forget_vectors && y >= 2 && x >= 2 && x <= 5;
            const bool unknown = reach && !c.forget_vectors && !searched && !carried;
            const bool exact = h.skip_map[size_t(n)] == 2;
            if (!unknown) {
                EXPECT_EQ(exact, searched || carried) << n;
            }
            if (exact) {
                EXPECT_EQ(h.analysis[size_t(n)], kMbSkipCandidate) << n;
                EXPECT_EQ(h.mv[size_t(n)][0], krvPackMv(0, 24)) << n;
                EXPECT_EQ(h.hints[size_t(n)][1], 6) << n;
            } else {
                EXPECT_NE(h.analysis[size_t(n)], kMbSkipCandidate) << n;
            }
            if (c.forget_vectors) {
                h.field[size_t(n)] = 0;
                h.mv[size_t(n)].fill(0);
            }
        };
        ASSERT_EQ(h.walk(kSliceP, check), 0u);
    }
}

// IsTextMb and IsNoiseOnlyChange on the difference between a macroblock and its prediction.
TEST(screen_decision, text_and_noise_tests_by_fixture) {
    struct diff_case {
        const char* name;
        uint8_t level, second;
        int quadrants;  // how many quadrants differ (from the first)
        int samples;    // differing samples per quadrant
        int value;      // their difference; a second value in every other sample when `mix`
        int mix;
        bool text, noise;
    };
    const diff_case cases[] = {
        {"L 64, B 5: 64 in one quadrant", 64, 5, 1, 4, 64, 0, true, false},
        {"L 64, B 5: 63 in one quadrant", 64, 5, 1, 4, 63, 0, false, false},
        {"L 64, B 8: one quadrant", 64, 8, 1, 4, 64, 0, false, false},
        {"L 64, B 8: two quadrants", 64, 8, 2, 4, 64, 0, true, false},
        {"L 20, B 4: 8 is half of 16", 20, 4, 1, 4, 8, 0, true, false},
        {"L 20, B 4: 7", 20, 4, 1, 4, 7, 0, false, false},
        {"L 0, B 0: 4", 0, 0, 1, 1, 4, 0, true, false},
        {"noise: 32 samples of 5", 255, 8, 1, 32, 5, 0, false, true},
        {"noise: 31 samples", 255, 8, 1, 31, 5, 0, false, false},
        {"noise: 16 and 4 make 20", 255, 8, 1, 40, 16, 4, false, false},
        {"noise: 40 samples of 19", 255, 8, 2, 40, 19, 0, false, true},
    };
    for (const diff_case& c : cases) {
        SCOPED_TRACE(c.name);
        picture_harness h(48, 48);
        h.use_screen_decision();
        ASSERT_EQ(h.created, 0u);
        h.fill(
            [&](int p, int x, int y) {
                const int lx = x - 16, ly = y - 16;
                if (p || lx < 0 || ly < 0 || lx >= 16 || ly >= 16) return uint8_t(100);
                const int q = (lx / 8) + 2 * (ly / 8), i = (ly % 8) * 8 + lx % 8;
                if (q >= c.quadrants || i >= c.samples) return uint8_t(100);
                return uint8_t(100 + (c.mix && i % 2 ? c.mix : c.value));
            },
            [](int, int, int) { return uint8_t(100); });
        set_level(h, 5);
        h.place(4);
        ASSERT_EQ(h.md->PrepareInterMb(), 0u);
        h.sc()->EvaluateVector16x16({0, 0});
        h.screen_record.line_value[0] = c.level;
        h.screen_record.line_value_count = c.second;
        EXPECT_EQ(h.sc()->IsTextMb(), c.text);
        EXPECT_EQ(h.sc()->IsNoiseOnlyChange(), c.noise);
    }
}

}  // namespace
