// De-interlacing: rows blended from their neighbours against the formula, copied first and
// last rows, the region's own samples and the checks in their order; the SSE2 row kernel
// against the plain one is in the conformance run. vppcli checks it against numpy as well
// (tests/peers).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_deinterlace.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_deinterlace_test {

using namespace ns_vpp;
using namespace ns_util;

// Runs the de-interlacer over small I420 pictures and compares the output with the blend worked
// out sample by sample. A test fills an input picture, Apply hands copies of both records to a
// fresh filter, and the result is read back through the output picture, whose planes the copied
// record still points to. The copies take any change made to a record, so the pictures keep their
// own regions and formats for the comparison. The error test does without Apply, because it has to
// damage the records between copying them and calling Process.
krv_result Apply(const picture& in, picture& out, uint32_t flags = g_krvCpuFlags) {
    krvCDeinterlace dn(flags);
    krvPicture a = in.record, b = out.record;
    return dn.Process(&a, &b);
}

TEST(deinterlace, rows_blend_with_their_neighbours) {
    struct row_case {
        const char* what;
        int32_t w, h;
        std::function<uint8_t(int p, int x, int y)> fill;
        std::function<int(int p, int x, int y, int rows)> expect;
    };
    // An inner row becomes (own + ((above + below + 1) >> 1) + 1) >> 1. With rows 0, 255, 0 the
    // neighbours give 0 and the result is 256 >> 1 = 128; with 10, 20, 31 they give 21 and the
    // result is 42 >> 1 = 21. In the second case chroma has three rows, so row 2 is its last and
    // keeps 31, while the luma has 29 there. A height of 2 leaves no inner row in any plane.
    const row_case cases[] = {
        {"alternating 0 and 255: inner rows 128", 16, 8, [](int, int, int y) { return uint8_t(y % 2 ? 255 : 0); },
         [](int, int, int y, int rows) { return y == 0 ? 0 : y == rows - 1 ? (y % 2 ? 255 : 0) : 128; }},
        {"rows 10, 20, 31: the middle 21", 8, 6,
         [](int, int, int y) { return uint8_t(y == 0 ? 10 : y == 1 ? 20 : y == 2 ? 31 : 31); },
         // Row 2 of the luma lies between 20 and 31: (31 + 26 + 1) >> 1.
         [](int, int, int y, int rows) { return y == 0 ? 10 : y == 1 ? 21 : y == 2 && rows > 3 ? 29 : 31; }},
        {"flat", 24, 10, [](int p, int, int) { return uint8_t(50 + p); }, [](int p, int, int, int) { return 50 + p; }},
        {"height 2: every plane copied", 8, 2, [](int p, int x, int y) { return uint8_t(p * 70 + x * 3 + y * 40); },
         [](int p, int x, int y, int) { return p * 70 + x * 3 + y * 40; }},
    };
    for (const uint32_t flags : {0u, uint32_t(krv_cpu::sse2)})
        for (const row_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (flags ? " sse2" : " plain"));
            picture in(VIDEOFMT_I420, c.w, c.h), out(VIDEOFMT_I420, c.w, c.h);
            in.Fill(c.fill);
            ASSERT_EQ(Apply(in, out, flags), 0u);
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < out.shape[p].rows; ++y)
                    for (int x = 0; x < out.shape[p].bytes; ++x)
                        ASSERT_EQ(out.at(p, x, y), c.expect(p, x, y, out.shape[p].rows)) << p << " " << x << "," << y;
            EXPECT_TRUE(out.Guarded());
        }
}

TEST(deinterlace, a_region_is_processed_where_it_lies) {
    // A region at (4, 2) of 8 × 6 in both pictures: its rows blend among themselves, its
    // first and last rows are copied, the rest of the output stays.
    picture in(VIDEOFMT_I420, 20, 12), out(VIDEOFMT_I420, 20, 12);
    in.Random(3);
    for (picture* p : {&in, &out}) {
        p->record.region_x = 4, p->record.region_y = 2;
        p->record.region_width = 8, p->record.region_height = 6;
    }
    ASSERT_EQ(Apply(in, out), 0u);
    for (int p = 0; p < 3; ++p) {
        // Chroma coordinates are the luma ones halved: the region is 8 × 6 at (4, 2) in the luma
        // and 4 × 3 at (2, 1) in chroma, which leaves four blended rows in the one and a single
        // row in the other.
        const int s = p ? 1 : 0, x0 = 4 >> s, y0 = 2 >> s, w = 8 >> s, h = 6 >> s;
        for (int y = 0; y < out.shape[p].rows; ++y)
            for (int x = 0; x < out.shape[p].bytes; ++x) {
                const bool inside = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
                // Outside the region the expected value is 0, which relies on a new picture
                // starting with zeroed samples, as out is never filled here.
                int want = 0;
                if (inside && (y == y0 || y == y0 + h - 1))
                    want = in.at(p, x, y);
                else if (inside)
                    want = (in.at(p, x, y) + ((in.at(p, x, y - 1) + in.at(p, x, y + 1) + 1) >> 1) + 1) >> 1;
                ASSERT_EQ(out.at(p, x, y), want) << p << " " << x << "," << y;
            }
    }
}

TEST(deinterlace, checks_in_their_order_write_nothing) {
    struct code_case {
        const char* what;
        std::function<void(krvPicture& in, krvPicture& out)> change;
        krv_result code;
    };
    // Some cases break more than one rule to pin down which check wins: an empty output region
    // returns 0 even with a null luma pointer, and a width of 15 also differs from the output's
    // 16, yet the odd size is reported. The region cases keep even, equal sizes so that only the
    // bounds are wrong: x = 2 plus 16 columns ends at 18 in a picture 16 wide.
    const code_case cases[] = {
        {"empty output region, before any check",
         [](krvPicture& in, krvPicture& out) { out.region_height = 0, in.plane[0] = nullptr, in.format = 0; }, 0},
        {"no input luma", [](krvPicture& in, krvPicture&) { in.plane[0] = nullptr; }, krv_vpp_rc::deint_null_input},
        {"no output luma", [](krvPicture&, krvPicture& out) { out.plane[0] = nullptr; },
         krv_vpp_rc::deint_null_output},
        {"no input V", [](krvPicture& in, krvPicture&) { in.plane[2] = nullptr; }, krv_vpp_rc::deint_null_input},
        {"odd width", [](krvPicture& in, krvPicture&) { in.region_width = 15; }, krv_vpp_rc::deint_odd_region},
        {"odd height before sizes", [](krvPicture& in, krvPicture& out) { in.region_height = 7, out.region_width = 8; },
         krv_vpp_rc::deint_odd_region},
        {"sizes differ", [](krvPicture&, krvPicture& out) { out.region_height = 6; }, krv_vpp_rc::deint_sizes_differ},
        {"input past its width", [](krvPicture& in, krvPicture&) { in.region_x = 2; }, krv_vpp_rc::deint_input_outside},
        {"input at negative y", [](krvPicture& in, krvPicture&) { in.region_y = -2; },
         krv_vpp_rc::deint_input_outside},
        {"output past its height", [](krvPicture&, krvPicture& out) { out.region_y = 2; },
         krv_vpp_rc::deint_output_outside},
        {"NV12", [](krvPicture& in, krvPicture&) { in.format = VIDEOFMT_NV12; }, krv_vpp_rc::deint_unsupported_format},
        {"I444 output", [](krvPicture&, krvPicture& out) { out.format = VIDEOFMT_I444; },
         krv_vpp_rc::deint_unsupported_format},
    };
    for (const code_case& c : cases) {
        SCOPED_TRACE(c.what);
        picture in(VIDEOFMT_I420, 16, 8), out(VIDEOFMT_I420, 16, 8);
        in.Random(4);
        const std::vector<uint8_t> before = out.Bytes();
        krvPicture a = in.record, b = out.record;
        c.change(a, b);
        EXPECT_EQ(krvCDeinterlace(g_krvCpuFlags).Process(&a, &b), c.code);
        EXPECT_EQ(out.Bytes(), before);
    }
    for (const int mode : {0, 1, 2, 3}) EXPECT_EQ(krv_probe_plane(nullptr, mode), 0) << mode;
    uint8_t byte = 0x5c;
    // A readable byte gives 1 in mode 2 and must hold its value afterwards, so a probe that writes
    // has to put back what it found.
    EXPECT_EQ(krv_probe_plane(&byte, 2), 1);
    EXPECT_EQ(byte, 0x5c);
}

}  // namespace
