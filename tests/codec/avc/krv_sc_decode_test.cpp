// Screen-content decoding end to end: streams written bit by bit (CAVLC) with text
// macroblocks, intra copies, text residuals and references whose static maps decide the
// macroblocks' filter QP, decoded through the screen-content core (kind 1) and checked
// against pictures, QPs and counts computed here from the tools' rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "codec/avc/core_driver.h"
#include "codec/avc/krv_dec_slice_data.h"
#include "codec/avc/sc_stream_syntax.h"
#include "codec/avc/syntax_builder.h"

namespace krv_sc_decode_test {

using avc_test::bit_sink;
using namespace avc_test::sc;
using miravon::test::core_driver;

constexpr int kScreenKind = 0x01;

// A picture as I420 planes of whole macroblocks, the layout core_driver hands out.
struct model {
    int w, h;  // in macroblocks
    std::vector<uint8_t> y, u, v;
    model(int width_mbs, int height_mbs)
        : w(width_mbs), h(height_mbs), y(256 * w * h), u(64 * w * h), v(64 * w * h) {}
    uint8_t& at(int plane, int x, int yy) {
        if (plane == 0) return y[static_cast<size_t>(yy) * 16 * w + x];
        return (plane == 1 ? u : v)[static_cast<size_t>(yy) * 8 * w + x];
    }
    // 384 samples: 256 luma, 64 Cb, 64 Cr, each row by row.
    void put(int mb, const std::vector<uint8_t>& s) {
        const int mx = mb % w, my = mb / w;
        for (int p = 0; p < 3; ++p) {
            const int n = p ? 8 : 16, base = p ? 256 + 64 * (p - 1) : 0;
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c)
                    at(p, n * mx + c, n * my + r) = s[base + n * r + c];
        }
    }
    // The samples of macroblock `mb` taken from (dx, dy) luma samples away.
    void copy(int mb, int dx, int dy) {
        const int mx = mb % w, my = mb / w;
        for (int p = 0; p < 3; ++p) {
            const int n = p ? 8 : 16, ox = p ? dx / 2 : dx, oy = p ? dy / 2 : dy;
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c)
                    at(p, n * mx + c, n * my + r) = at(p, n * mx + c + ox, n * my + r + oy);
        }
    }
    std::vector<uint8_t> i420() const {
        std::vector<uint8_t> out(y);
        out.insert(out.end(), u.begin(), u.end());
        out.insert(out.end(), v.begin(), v.end());
        return out;
    }
};

struct decoded {
    ns_avc::krv_result rc = 0;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<std::vector<uint8_t>> qps;
    std::vector<std::vector<int8_t>> refs;  // four per macroblock
    std::vector<uint32_t> static_mbs;
    std::vector<int32_t> screen_flags;
    // Elements 0-5, 7 and 8 of the macroblock arrays, which parsing fills as decoding does.
    std::vector<std::vector<uint8_t>> parsed;
};

decoded decode(const std::vector<uint8_t>& stream, int kind = kScreenKind, int threads = 1, int row_parallel = 0) {
    core_driver core(threads, row_parallel, 0, kind);
    decoded d;
    core.on_picture = [&](const std::vector<uint8_t>& p) { d.pictures.push_back(p); };
    core.after_picture = [&] {
        const ns_avc::krvMbInfoArrays& a = core->MbArrays();
        const int n = core->MbCount();
        d.qps.emplace_back(a.qp, a.qp + n);
        d.refs.emplace_back(&a.ref[0][0], &a.ref[0][0] + 4 * n);
        d.static_mbs.push_back(core.stats().static_mbs);
        int32_t memory[2] = {};
        core->Control(ns_avc::krv_core_control::kPictureMemory, memory, nullptr);
        d.screen_flags.push_back(memory[1]);
        std::vector<uint8_t> e;
        const auto put = [&](const void* p, size_t per) {
            const auto* b = static_cast<const uint8_t*>(p);
            e.insert(e.end(), b, b + per * static_cast<size_t>(n));
        };
        put(a.slice_num, 4), put(a.mb_type, 1), put(a.intra_modes, 16), put(a.intra_edge, 8);
        put(a.qp, 1), put(a.qp_chroma, 1), put(a.ref, 4), put(a.total_coeff, 24);
        d.parsed.push_back(std::move(e));
    };
    d.rc = core.DecodeStream(stream);
    EXPECT_EQ(core.pipelined, 0) << "screen content is never decoded pipelined";
    return d;
}

// Parsing only (kind 0x21) the same stream fills the same elements and counts as decoding.
void expect_parsing_agrees(const std::vector<uint8_t>& stream, const decoded& full) {
    const decoded parsed = decode(stream, 0x21);
    EXPECT_EQ(parsed.rc, full.rc);
    ASSERT_EQ(parsed.parsed.size(), full.parsed.size());
    for (size_t i = 0; i < full.parsed.size(); ++i)
        EXPECT_TRUE(parsed.parsed[i] == full.parsed[i]) << "picture " << i;
    EXPECT_EQ(parsed.static_mbs, full.static_mbs);
    EXPECT_EQ(parsed.screen_flags, full.screen_flags);
}

// Intra copies through both vector forms: the neighbours' candidate is the first non-zero
// vector of left, top and top-right; an mvd counts whole samples. The picture after one of
// I_PCM macroblocks, so the four reference indices of each copy cannot keep its -1s.
sc_stream intra_copy_stream(model& want) {
    sc_stream s(5, 3, 2);
    s.add_i([](bit_sink& b) {
        for (int m = 0; m < 15; ++m)
            pcm(b, samples(100 + m));
    });
    const auto p = [&](int mb, int seed) {
        want.put(mb, samples(seed));
        return [seed](bit_sink& b) { pcm(b, samples(seed)); };
    };
    // mb, what it writes, the copy's source offset in luma samples (none for I_PCM).
    std::vector<std::function<void(bit_sink&)>> mbs;
    const auto copy = [&](int mb, std::function<void(bit_sink&)> w, int dx, int dy) {
        want.copy(mb, dx, dy);
        mbs.push_back(std::move(w));
    };
    mbs.push_back(p(0, 0)), mbs.push_back(p(1, 1)), mbs.push_back(p(2, 2));
    copy(3, [](bit_sink& b) { copy_by(b, -32, 0); }, -32, 0);  // candidate 0: vector (-128, 0)
    copy(4, copy_neighbour, -32, 0);                           // the left one's
    mbs.push_back(p(5, 3)), mbs.push_back(p(6, 4));
    copy(7, copy_neighbour, -32, 0);  // left and top zero: the top-right one's
    mbs.push_back(p(8, 5));
    copy(9, copy_neighbour, -32, 0);                          // left zero: the top one's
    copy(10, [](bit_sink& b) { copy_by(b, 0, -16); }, 0, -16);  // candidate 0
    copy(11, [](bit_sink& b) { copy_by(b, -4, 0); }, -4, -16);  // the left one's (0, -64) plus (-16, 0)
    copy(12, copy_neighbour, -4, -16);
    copy(13, copy_neighbour, -4, -16);
    copy(14, copy_neighbour, -4, -16);
    s.add_i(
        [mbs](bit_sink& b) {
            for (const auto& w : mbs)
                w(b);
        },
        false);
    return s;
}

TEST(sc_decode, intra_copies_take_the_neighbour_vector_or_add_whole_sample_mvds) {
    model want(5, 3);
    const sc_stream s = intra_copy_stream(want);
    const decoded d = decode(s.bytes());
    expect_parsing_agrees(s.bytes(), d);
    ASSERT_EQ(d.rc, 0u);
    ASSERT_EQ(d.pictures.size(), 2u);
    EXPECT_EQ(d.pictures[1], want.i420());
    for (int m : {3, 4, 7, 9, 10, 11, 12, 13, 14}) {
        const std::vector<int8_t> refs(d.refs[1].begin() + 4 * m, d.refs[1].begin() + 4 * m + 4);
        EXPECT_EQ(refs, std::vector<int8_t>(4, 0)) << "macroblock " << m;
        EXPECT_EQ(d.qps[1][m], 0) << "an intra copy is screen content: filter QP 0";
    }
}

// Refusals: copies from outside the picture, from the macroblock itself or from one not yet
// decoded (class 0xff4e), and mb_types past the screen-content range.
TEST(sc_decode, refused_macroblocks) {
    const struct {
        const char* what;
        std::function<void(bit_sink&)> second;
        uint32_t expect;
    } kCases[] = {
        {"a copy from 16 samples left of the picture", [](bit_sink& b) { copy_by(b, -32, 0); },
         ns_avc::kScMbIntraCopyOutside},
        {"a copy from the macroblock itself", [](bit_sink& b) { copy_by(b, 0, 0); }, ns_avc::kScMbIntraCopyOutside},
        {"a copy from the next macroblock", [](bit_sink& b) { copy_by(b, 16, 0); }, ns_avc::kScMbIntraCopyOutside},
        {"a copy from one sample above the picture", [](bit_sink& b) { copy_by(b, -16, -1); },
         ns_avc::kScMbIntraCopyOutside},
        {"a copy from the decoded macroblock on the left", [](bit_sink& b) { copy_by(b, -16, 0); }, 0},
        {"I mb_type 27", [](bit_sink& b) { b.ue(27); }, ns_avc::kScMbIMbTypeTooLarge},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        sc_stream s(3, 1, 2);
        s.add_i([&](bit_sink& b) {
            pcm(b, samples(0));
            c.second(b);
            copy_neighbour(b);
        });
        EXPECT_EQ(decode(s.bytes()).rc, c.expect);
        // Parsing reads no samples: only the mb_type refusal remains.
        const bool refused_type = c.expect == ns_avc::kScMbIMbTypeTooLarge;
        EXPECT_EQ(decode(s.bytes(), 0x21).rc, refused_type ? c.expect : 0u) << "parsing only";
    }
    sc_stream p(1, 1, 2);
    p.add_i([](bit_sink& b) { pcm(b, samples(0)); });
    p.add_p([](bit_sink& b) { b.ue(0), b.ue(32); });
    EXPECT_EQ(decode(p.bytes()).rc, ns_avc::kScMbPMbTypeTooLarge);
    p.slices.back().data = [](bit_sink& b) { b.ue(0), b.ue(31), text_mb::pattern(0).write(b, false); };
    EXPECT_EQ(decode(p.bytes()).rc, 0u) << "mb_type 31 is a text macroblock in P slices";
}

// A reference of text (T) and I_PCM (P) macroblocks, static map
//   T T P T
//   P T T T
// and a P picture whose first macroblock moves by `mv` without residual: its static entry,
// and with it its filter QP at level 2, follows the map at every macroblock its whole-sample
// vector covers. At level 1 such a macroblock keeps its QP; text macroblocks get QP 0 at
// every level.
TEST(sc_decode, residual_free_inter_macroblocks_inherit_the_static_map_they_point_at) {
    const bool is_text[8] = {true, true, false, true, false, true, true, true};
    const struct {
        int mvx, mvy;
        bool entry;
    } kCases[] = {
        {0, 0, true},     {64, 0, true},  // one macroblock right
        {68, 0, false},                   // 17 samples: the I_PCM one after it too
        {66, 0, true},                    // 16 whole samples: only the one
        {0, -4, false},                   // above the top row
        {0, 64, false},  {64, 64, true}, {-4, 0, false},  // left of the picture
        {0, 68, false},                                   // below the bottom row
    };
    for (int level : {1, 2})
        for (const auto& c : kCases) {
            SCOPED_TRACE(testing::Message() << "level " << level << " vector (" << c.mvx << ", " << c.mvy << ")");
            sc_stream s(4, 2, level);
            s.add_i([&](bit_sink& b) {
                for (int m = 0; m < 8; ++m)
                    if (is_text[m])
                        text_i(b, text_mb::pattern(m), m % 4 > 0 && is_text[m - 1], level);
                    else
                        pcm(b, samples(m));
            });
            s.add_p([&](bit_sink& b) {
                b.ue(0), b.ue(0);  // P_L0_16x16; no neighbours, so the vector is the mvd
                b.se(c.mvx), b.se(c.mvy);
                b.ue(0);  // no residual
                b.ue(7);  // the rest skipped
            });
            const decoded d = decode(s.bytes());
            expect_parsing_agrees(s.bytes(), d);
            ASSERT_EQ(d.rc, 0u);
            ASSERT_EQ(d.qps.size(), 2u);
            for (int m = 0; m < 8; ++m) {
                if (is_text[m]) {
                    EXPECT_EQ(d.qps[0][m], 0) << "text macroblock " << m;
                }
            }
            EXPECT_EQ(d.qps[1][0], level == 2 && c.entry ? 0 : 26);
            // Six static text macroblocks of eight flag the reference; every macroblock of
            // the P picture uses it.
            EXPECT_EQ(d.static_mbs[0], 6u);
            EXPECT_EQ(d.screen_flags[0], 1);
            EXPECT_EQ(d.static_mbs[1], 8u);
        }
}

// The same reference, and vectors that come from the predictors: every macroblock moves by
// (64, 0), four of them with an mvd of 0 and three as P_Skip. Parsing alone must derive them
// too, or its static map and filter QPs follow zero vectors.
TEST(sc_decode, predicted_vectors_place_the_static_map_when_parsing_only) {
    const bool is_text[8] = {true, true, false, true, false, true, true, true};
    sc_stream s(4, 2, 2);
    s.add_i([&](bit_sink& b) {
        for (int m = 0; m < 8; ++m)
            if (is_text[m])
                text_i(b, text_mb::pattern(m), m % 4 > 0 && is_text[m - 1], 2);
            else
                pcm(b, samples(m));
    });
    s.add_p([](bit_sink& b) {
        for (int m = 0; m < 5; ++m) {
            b.ue(0), b.ue(0);  // no skip, P_L0_16x16
            b.se(m == 0 ? 64 : 0), b.se(0);
            b.ue(0);
        }
        b.ue(3);  // the rest skipped, predicted from (64, 0) on the left and above
    });
    const decoded d = decode(s.bytes());
    expect_parsing_agrees(s.bytes(), d);
    ASSERT_EQ(d.rc, 0u);
    ASSERT_EQ(d.qps.size(), 2u);
    // The macroblock one to the right in the reference: T, P, T, outside; T, T, T, outside.
    EXPECT_EQ(d.qps[1], (std::vector<uint8_t>{0, 26, 0, 26, 0, 0, 0, 26}));
}

// A text macroblock is static when its luma colours step less than 64 and a chroma plane's
// more than 8.
TEST(sc_decode, text_static_flag_follows_the_colour_steps) {
    const struct {
        int y, cb, cr;
        uint32_t flag;
    } kCases[] = {{63, 9, 0, 1}, {64, 9, 9, 0}, {10, 8, 8, 0}, {10, 0, 9, 1}, {0, 200, 200, 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.y << " " << c.cb << " " << c.cr);
        text_mb t = text_mb::pattern(3);
        t.c1[0] = static_cast<uint8_t>(t.c0[0] + c.y);
        t.c1[1] = static_cast<uint8_t>(t.c0[1] + c.cb);
        t.c1[2] = static_cast<uint8_t>(t.c0[2] + c.cr);
        sc_stream s(1, 1, 0);
        s.add_i([&](bit_sink& b) { text_i(b, t, false, 0); });
        const decoded d = decode(s.bytes());
        ASSERT_EQ(d.rc, 0u);
        ASSERT_EQ(d.pictures.size(), 1u);
        EXPECT_EQ(d.pictures[0], t.samples());
        EXPECT_EQ(d.static_mbs[0], c.flag);
    }
}

// The screen flag: 0 below min(100, 5 % of the macroblocks) static macroblocks, else 1;
// reported as the second int of control 0x810002.
TEST(sc_decode, screen_flag_from_the_static_count) {
    const struct {
        int w, h, count;
        int32_t flag;
    } kCases[] = {{120, 68, 99, 0}, {120, 68, 100, 1}, {20, 15, 14, 0}, {20, 15, 15, 1}};
    text_mb still = text_mb::pattern(1), moving = text_mb::pattern(2);
    moving.c1[0] = 250;  // a luma step of 150: not static
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.count);
        EXPECT_EQ(ns_avc::krvCScDecodeCore::ComputeScreenFlag(static_cast<uint32_t>(c.count), c.w * c.h), c.flag);
        sc_stream s(c.w, c.h, 0);
        s.add_i([&](bit_sink& b) {
            for (int m = 0; m < c.w * c.h; ++m)
                text_i(b, m < c.count ? still : moving, m % c.w > 0, 0);
        });
        const decoded d = decode(s.bytes());
        if (c.w < 100) expect_parsing_agrees(s.bytes(), d);
        ASSERT_EQ(d.rc, 0u);
        EXPECT_EQ(d.static_mbs[0], static_cast<uint32_t>(c.count));
        EXPECT_EQ(d.screen_flags[0], c.flag);
    }
}

// A P macroblock at level 2 whose residual is a text residual: one level adds one step of
// its QP to one sample (16 at QP 26), where the standard residual would spread over the block.
TEST(sc_decode, text_residual_adds_without_a_transform) {
    const auto stream = [](int text_flag) {
        sc_stream s(1, 1, 2);
        s.add_i([](bit_sink& b) { pcm(b, samples(0)); });
        s.add_p([text_flag](bit_sink& b) {
            b.ue(0), b.ue(0);  // P_L0_16x16
            b.se(0), b.se(0);
            b.ue(2);             // coded_block_pattern 1: the first luma quadrant
            b.ue(text_flag);     // text residual
            b.se(0);             // mb_qp_delta
            b.u(2, 1), b.u(1, 0), b.u(1, 1);  // one trailing one, +, total_zeros 0
            b.u(1, 1), b.u(1, 1), b.u(1, 1);  // three empty blocks
        });
        return s.bytes();
    };
    const std::vector<uint8_t> ref = samples(0);
    const auto changed = [&](const std::vector<uint8_t>& picture, std::vector<int>* deltas) {
        for (size_t i = 0; i < 256; ++i)
            if (picture[i] != ref[i]) deltas->push_back(picture[i] - ref[i]);
        return std::vector<uint8_t>(picture.begin() + 256, picture.end()) ==
               std::vector<uint8_t>(ref.begin() + 256, ref.end());
    };
    const decoded text = decode(stream(1));
    expect_parsing_agrees(stream(1), text);
    ASSERT_EQ(text.rc, 0u);
    ASSERT_EQ(text.pictures.size(), 2u);
    std::vector<int> deltas;
    EXPECT_TRUE(changed(text.pictures[1], &deltas));
    EXPECT_EQ(deltas, std::vector<int>{16});
    EXPECT_EQ(text.qps[1][0], 0) << "a text-residual macroblock is screen content";

    const decoded standard = decode(stream(0));
    ASSERT_EQ(standard.rc, 0u);
    ASSERT_EQ(standard.pictures.size(), 2u);
    deltas.clear();
    EXPECT_TRUE(changed(standard.pictures[1], &deltas));
    EXPECT_EQ(deltas, std::vector<int>(16, 3)) << "a DC level of 1 at QP 26: (208 + 32) >> 6";
    EXPECT_EQ(standard.qps[1][0], 26);
}

// Text rows and below them rows of intra copies from the row above, in one slice on a pool
// that could pipeline it and in four slices: the copies read earlier slices, so a level-2 I
// picture's slices run one after another and the pipeline is never used.
TEST(sc_decode, copies_across_slices_and_with_threads_read_decoded_rows) {
    constexpr int kW = 40, kH = 24;  // 640 × 384: large enough to be pipelined
    for (int slices : {1, 4}) {
        SCOPED_TRACE(slices);
        sc_stream s(kW, kH, 2);
        model want(kW, kH);
        for (int x = 0; x < kW; ++x)
            want.put(x, text_mb::pattern(x).samples());
        for (int m = kW; m < kW * kH; ++m)
            want.copy(m, 0, -16);
        const int rows_per_slice = kH / slices;
        for (int k = 0; k < slices; ++k) {
            avc_test::slice_desc& slice = s.add_i(
                [=](bit_sink& b) {
                    for (int y = k * rows_per_slice; y < (k + 1) * rows_per_slice; ++y)
                        for (int x = 0; x < kW; ++x) {
                            if (y == 0)
                                text_i(b, text_mb::pattern(x), x > 0, 2);
                            else if (x == 0 && (y == 1 || y == k * rows_per_slice))
                                copy_by(b, 0, -16);  // no neighbour vector yet
                            else
                                copy_neighbour(b);  // the left one's, or the top one's
                        }
                },
                true, k * rows_per_slice * kW);
            slice.frame_num = 0;
        }
        for (int threads : {1, 4}) {
            const decoded d = decode(s.bytes(), kScreenKind, threads, 1);
            if (threads == 1) expect_parsing_agrees(s.bytes(), d);
            ASSERT_EQ(d.rc, 0u) << threads;
            ASSERT_EQ(d.pictures.size(), 1u);
            EXPECT_TRUE(d.pictures[0] == want.i420()) << threads << " threads";
        }
    }
}

// The core: a stream may start at a non-IDR I picture, the wait for an IDR picture only
// resets, and the picture's ROI is not reported.
TEST(sc_decode, core_starts_at_any_i_picture_and_never_waits_for_idr) {
    sc_stream s(1, 1, 0);
    s.add_i([](bit_sink& b) { pcm(b, samples(0)); }, false);
    EXPECT_EQ(decode(s.bytes(), 0x00).rc, ns_avc::krv_core_error::kSpsNotActive);
    const decoded d = decode(s.bytes());
    ASSERT_EQ(d.rc, 0u);
    ASSERT_EQ(d.pictures.size(), 1u);
    EXPECT_EQ(d.pictures[0], samples(0));

    sc_stream w(1, 1, 0);
    w.add_i([](bit_sink& b) { pcm(b, samples(1)); });
    w.add_p([](bit_sink& b) { b.ue(1); });
    const miravon::test::unit_list units = miravon::test::nal_units(w.bytes());
    ASSERT_EQ(units.size(), 4u);
    for (int kind : {0x00, kScreenKind}) {
        core_driver core(1, 0, 0, kind);
        std::vector<uint8_t> last;
        core.on_picture = [&](const std::vector<uint8_t>& p) { last = p; };
        ASSERT_EQ(core.Decode({units[0], units[1], units[2]}), 0u);
        int32_t wait = 1;
        ASSERT_EQ(core->Control(ns_avc::krv_core_control::kWaitForIdr, &wait, nullptr), 0u);
        if (kind == 0x00) {
            EXPECT_EQ(core.Decode({units[3]}), ns_avc::krv_core_error::kWaitingForIdr);
            continue;
        }
        EXPECT_EQ(core.Decode({units[3]}), 0u);
        EXPECT_EQ(last, samples(1));
        EXPECT_EQ(core.stream.roi, nullptr);
    }
}

// Every reference the list may name needs its screen record, or its static map and flag
// would be read from nowhere.
TEST(sc_decode, references_need_screen_records) {
    uint32_t rc = 0;
    std::unique_ptr<ns_avc::krvCDecSliceData> data(ns_avc::krvCreateDecSliceData(0, nullptr, 0x01, 0, nullptr, &rc));
    ASSERT_EQ(rc, 0u);
    ASSERT_NE(data, nullptr);
    std::vector<uint8_t> planes(3 * 256);
    ns_util::krvPicture layout = {};
    layout.plane[0] = planes.data(), layout.plane[1] = planes.data() + 256, layout.plane[2] = planes.data() + 512;
    layout.stride[0] = 16, layout.stride[1] = layout.stride[2] = 8;
    layout.width = layout.height = layout.region_width = layout.region_height = 16;
    layout.bit_depth = 8, layout.format = ns_util::VIDEOFMT_I420;
    std::unique_ptr<ns_avc::krvCYuvPicture> with = ns_avc::krvCYuvPicture::Create(layout),
                                            without = ns_avc::krvCYuvPicture::Create(layout);
    ASSERT_TRUE(with && without);
    uint32_t map[1] = {1};
    ns_avc::krvScreenRecord record = {1, map};
    with->screen_record = &record;
    const struct {
        const char* what;
        ns_avc::krvCYuvPicture* second;
        int32_t state;
        uint32_t expect;
    } kCases[] = {
        {"a reference with its record", with.get(), ns_avc::kPicReference, 0},
        {"a reference without", without.get(), ns_avc::kPicReference, ns_avc::kScSliceBadReference},
        {"a gap frame without", without.get(), ns_avc::kPicNonExisting, ns_avc::kScSliceBadReference},
        {"a null entry", nullptr, 0, ns_avc::kScSliceBadReference},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        with->state = ns_avc::kPicReference;
        if (c.second) c.second->state = c.state;
        ns_avc::krvCYuvPicture* list[2] = {with.get(), c.second};
        EXPECT_EQ(data->SetRefList(list, nullptr, 2), c.expect);
    }
}

// Parsing only, text macroblocks decode into two rows that roll down with the slice: a slice
// starting at row 5 holds row 5 first; at row 7 rows 6 and 7 are held.
TEST(sc_decode, parse_only_text_rows_roll_down_the_picture) {
    sc_stream s(2, 8, 0);
    ns_avc::krvCNalManager sets;
    for (const auto& unit : {s.sps.unit(), s.pps.unit()}) {
        ns_avc::krvCDecBitstream reader;
        reader.Init(unit.data(), static_cast<int32_t>(unit.size()));
        ns_avc::krvCNalHdrParser header;
        ASSERT_EQ(header.Process(&reader), 0u);
        ASSERT_EQ(sets.ParseNal(&reader, header, 0), 0u);
    }
    std::vector<uint8_t> blocks[16];
    ns_avc::krvMbInfoArrays arrays{};
    const auto block = [&](auto*& element, size_t size, int i) {
        blocks[i].assign(size * 16, 0);
        element = reinterpret_cast<std::remove_reference_t<decltype(element)>>(blocks[i].data());
    };
    block(arrays.slice_num, 4, 0), block(arrays.mb_type, 1, 1), block(arrays.intra_modes, 16, 2);
    block(arrays.intra_edge, 8, 3), block(arrays.qp, 1, 4), block(arrays.qp_chroma, 1, 5), block(arrays.mv, 64, 6);
    block(arrays.ref, 4, 7), block(arrays.total_coeff, 24, 8), block(arrays.cbp, 4, 10), block(arrays.cbf, 4, 11);
    block(arrays.mvd, 64, 12), block(arrays.chroma_pred_mode, 1, 13), block(arrays.i16_mode, 1, 14);
    block(arrays.ref_pic, 4, 15);

    uint32_t rc = 1;
    std::unique_ptr<ns_avc::krvCDecSliceData> made(ns_avc::krvCreateDecSliceData(0, nullptr, 0x21, 0, nullptr, &rc));
    ASSERT_EQ(rc, 0u);
    auto* data = dynamic_cast<ns_avc::krvCParseScDecSliceData*>(made.get());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->SetPps(nullptr), ns_avc::kParseScSliceNullPps);
    ns_avc::krvCYuvPicture* none[1] = {};
    EXPECT_EQ(data->SetRefList(none, nullptr, 1), ns_avc::kParseScSliceNullReference);
    ASSERT_EQ(data->SetPictureSize(sets.FindSps(0), 0), 0u);
    ASSERT_EQ(data->SetPps(sets.FindPps(0)), 0u);

    for (const int end_row : {7, 8}) {
        SCOPED_TRACE(end_row);
        std::fill(blocks[0].begin(), blocks[0].end(), 0);  // no macroblock decoded yet
        bit_sink b;
        for (int m = 10; m < 2 * end_row; ++m)
            text_i(b, text_mb::pattern(m), m % 2 == 1, 0);
        const std::vector<uint8_t> unit = b.unit(3, 5);
        ns_avc::krvCDecBitstream reader;
        reader.Init(unit.data() + 1, static_cast<int32_t>(unit.size() - 1));
        ns_avc::krvCSliceNalHeader header;
        header.first_mb_in_slice = 10;
        header.slice_type = 7;
        data->header = &header;
        data->arrays = &arrays;
        data->first_mb = 10;
        data->end_mb = 2 * end_row;
        ASSERT_EQ(data->DecodeSlice(&reader), 0u);
        const int first = end_row == 7 ? 5 : 6;
        EXPECT_EQ(data->first_held_row(), first);
        const uint8_t* rows = data->luma_rows();
        for (int held = 0; held < 2 && first + held < end_row; ++held)
            for (int col = 0; col < 2; ++col) {
                const std::vector<uint8_t> want = text_mb::pattern(2 * (first + held) + col).samples();
                for (int r = 0; r < 16; ++r)
                    EXPECT_TRUE(std::equal(want.begin() + 16 * r, want.begin() + 16 * r + 16,
                                           rows + (16 * held + r) * 32 + 16 * col))
                        << "held row " << held << " column " << col << " line " << r;
            }
    }
}

}  // namespace
