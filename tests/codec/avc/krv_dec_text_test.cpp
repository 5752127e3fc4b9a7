// Text macroblocks of screen-content streams: planes written bit by bit (CAVLC) or bin by bin
// (CABAC, through the test's own arithmetic encoder), decoded into a picture and compared
// with the samples their rules give.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/cabac_test_encoder.h"
#include "codec/avc/krv_dec_text.h"
#include "codec/avc/syntax_builder.h"

namespace krv_dec_text_test {

using avc_test::bit_sink;
using ns_avc::krvTextPlaneRecord;

// A 48 × 48 luma plane; the macroblock under test is the middle one, so the samples left of
// it and above it exist.
struct plane48 {
    static constexpr int kStride = 48;
    std::vector<uint8_t> samples = std::vector<uint8_t>(kStride * kStride, 0);
    uint8_t* mb() { return samples.data() + 16 * kStride + 16; }
    uint8_t at(int x, int y) { return mb()[y * kStride + x]; }
};

// The ramp rule: start + ((8 + slope · w) >> 4) modulo 256, w skipping 7.
uint8_t ramp16(int start, int slope, int i) {
    const int w = i < 7 ? i : i + 1;
    return static_cast<uint8_t>((start + ((8 + slope * w) >> 4)) & 0xff);
}

struct cavlc_case {
    std::vector<uint8_t> bytes;
    ns_avc::krvCDecBitstream reader;
    std::unique_ptr<ns_avc::krvCAVLCDecMBSyntax> syntax = ns_avc::krvCAVLCDecMBSyntax::Create(1);
    std::unique_ptr<ns_avc::krvCDecTextParseReconCavlc> text;
    size_t written_bits = 0;

    explicit cavlc_case(const bit_sink& b) {
        // The sink's unit puts a header byte in front and the stop bit behind.
        bytes = b.unit(0, 0);
        bytes.erase(bytes.begin());
        written_bits = b.size();
        reader.Init(bytes.data(), static_cast<int32_t>(bytes.size()));
        syntax->bits = &reader;
        uint32_t rc = 1;
        text = ns_avc::krvCDecTextParseReconCavlc::Create(&rc, syntax.get());
        EXPECT_EQ(rc, 0u);
        text->SetLumaStride(plane48::kStride);
    }
};

// Luma planes, CAVLC: each case writes the plane's syntax and says what it decodes to.
TEST(dec_text, cavlc_planes) {
    krvTextPlaneRecord prev_two_colours{};
    prev_two_colours.list_length = 2;
    prev_two_colours.colours[0] = 5;
    prev_two_colours.colours[1] = 9;
    const struct {
        const char* what;
        const krvTextPlaneRecord* previous;  // with a text macroblock on the left when set
        std::function<void(bit_sink&)> write;
        uint32_t expect;
        std::function<uint8_t(int x, int y)> sample;  // null: not checked
    } kCases[] = {
        {"every row coded, one shared colour byte, no two-colour flag", nullptr,
         [](bit_sink& b) {
             b.u(1, 1);            // rows
             b.u(1, 1);            // all lines
             b.u(1, 1), b.u(1, 0);  // flat, no neighbour copy
             b.u(1, 1), b.u(8, 77);  // shared colour, no neighbour line: a byte
         },
         0, [](int, int) { return uint8_t{77}; }},
        {"a single coded column without a top neighbour: a byte and a slope, wrapping", nullptr,
         [](bit_sink& b) {
             b.u(1, 0), b.u(1, 1);  // columns
             b.u(1, 0), b.u(16, 1 << 3);
             b.u(8, 250), b.se(40);
             b.u(1, 1);                         // two colours
             b.u(1, 1), b.u(1, 0), b.u(8, 10);  // the line colour from the list, then a byte
             for (int line = 0; line < 15; ++line)
                 b.u(16, 0);
         },
         0,
         [](int x, int y) { return x == 3 ? ramp16(250, 40, y) : uint8_t{250}; }},
        {"two colours taken over from the left, then a bitmap", &prev_two_colours,
         [](bit_sink& b) {
             b.u(1, 0), b.u(1, 0);  // no lines
             b.u(1, 1), b.u(1, 1);  // two colours, reused
             for (int line = 0; line < 16; ++line)
                 b.u(16, line % 2 ? 0x8001 : 0);  // the last bit read is the first sample
         },
         0,
         [](int x, int y) { return y % 2 && (x == 0 || x == 15) ? uint8_t{9} : uint8_t{5}; }},
        {"a palette index one past the palette adds a colour, then names it", nullptr,
         [](bit_sink& b) {
             b.u(1, 0), b.u(1, 0), b.u(1, 0);  // no lines, palette
             b.u(8, 10);                       // first colour
             b.u(1, 0), b.u(8, 20);            // one alternative: the new colour
             b.u(1, 0), b.u(1, 0);             // two alternatives: index 0 names 10
             for (int i = 0; i < 13 + 15 * 16; ++i)
                 b.u(1, 1);  // the rest as its neighbour
         },
         0, [](int x, int y) { return y == 0 && x == 1 ? uint8_t{20} : uint8_t{10}; }},
        {"an empty line mask", nullptr, [](bit_sink& b) { b.u(1, 1), b.u(1, 0), b.u(16, 0); },
         ns_avc::kTextEmptyLineMask, nullptr},
        {"a slope of 300 is refused but used", nullptr,
         [](bit_sink& b) {
             b.u(1, 1), b.u(1, 1);
             b.u(1, 0);  // not flat: every row its own colour and slope
             for (int row = 0; row < 16; ++row)
                 row ? b.se(0) : b.u(8, 3), b.se(300);
         },
         ns_avc::kTextSignedTooLargeCavlc, [](int x, int) { return ramp16(3, 300, x); }},
        // A palette index is read with enough bits for more than the alternatives; one that
        // names none fails instead of reading a colour that no index was meant to add.
        {"a palette index past its three alternatives", nullptr,
         [](bit_sink& b) {
             b.u(1, 1), b.u(1, 0), b.u(16, 1);  // row 0 coded
             b.u(8, 99), b.se(0);               // flat by a zero slope
             b.u(1, 0);                          // palette
             b.u(1, 0), b.u(1, 0), b.u(8, 10);  // row 1: 10, a new colour (not the line's)
             b.u(1, 0), b.u(1, 0), b.u(1, 0), b.u(8, 20);
             b.u(1, 0), b.u(1, 0), b.u(1, 1), b.u(1, 0), b.u(8, 30);
             b.u(1, 0), b.u(1, 0), b.u(2, 3);  // three alternatives, index 3
         },
         ns_avc::kTextColourIndexBeyondSource, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        bit_sink b;
        c.write(b);
        cavlc_case t(b);
        plane48 picture;
        krvTextPlaneRecord current{};
        if (c.previous) current.left = picture.mb() - 1;
        krvTextPlaneRecord previous = c.previous ? *c.previous : krvTextPlaneRecord{};
        EXPECT_EQ(t.text->DecodePlane(&current, &previous, picture.mb(), 0), c.expect);
        // Cut anywhere inside its bits, the plane fails or reads past its end, which fails
        // the slice; nothing is read outside the bytes (exact-size copies).
        const size_t whole = (t.written_bits + 7) / 8;
        for (size_t cut = 0; cut < whole; ++cut) {
            const std::vector<uint8_t> part(t.bytes.begin(), t.bytes.begin() + static_cast<ptrdiff_t>(cut));
            ns_avc::krvCDecBitstream reader;
            reader.Init(part.empty() ? nullptr : part.data(), static_cast<int32_t>(cut));
            t.syntax->bits = &reader;
            plane48 scratch;
            krvTextPlaneRecord cur{}, prev = previous;
            if (c.previous) cur.left = scratch.mb() - 1;
            const uint32_t rc = t.text->DecodePlane(&cur, &prev, scratch.mb(), 0);
            EXPECT_TRUE(rc != 0 || reader.BitsConsumed() > static_cast<int64_t>(8 * cut)) << "cut at " << cut;
        }
        if (!c.sample) continue;
        EXPECT_EQ(static_cast<size_t>(t.reader.BitsConsumed()), t.written_bits);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(picture.at(x, y), c.sample(x, y)) << x << "," << y;
    }
}

// A plane whose rows are all coded leaves no list: the next text macroblock on its right
// takes its palette's first colour from the line colours, and a palette whose samples all
// equal the first costs one flag per sample.
TEST(dec_text, the_next_macroblock_takes_the_line_colours) {
    bit_sink b;
    b.u(1, 1), b.u(1, 1), b.u(1, 1), b.u(1, 0), b.u(1, 1), b.u(8, 77);
    const size_t first = b.size();
    b.u(1, 0), b.u(1, 0), b.u(1, 0);  // the next: no lines, palette
    b.u(1, 1);                         // its first colour from the source, which has one
    for (int i = 0; i < 255; ++i)
        b.u(1, 1);
    cavlc_case t(b);
    plane48 picture;
    ns_avc::krvTextPaletteState& s = t.text->Current();
    ASSERT_EQ(t.text->DecodePlane(&s.plane[0], &t.text->Previous().plane[0], picture.mb(), 0), 0u);
    EXPECT_EQ(static_cast<size_t>(t.reader.BitsConsumed()), first);
    EXPECT_EQ(s.plane[0].list_length, 0);
    EXPECT_EQ(s.plane[0].line_colour_count, 1);
    t.text->SwapStates();
    krvTextPlaneRecord& next = t.text->Current().plane[0];
    next.left = picture.mb() + 15;
    std::vector<uint8_t> right(plane48::kStride * plane48::kStride);
    ASSERT_EQ(t.text->DecodePlane(&next, &t.text->Previous().plane[0], right.data() + 16 * 48 + 16, 0), 0u);
    EXPECT_EQ(static_cast<size_t>(t.reader.BitsConsumed()), t.written_bits);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(right[(16 + y) * 48 + 16 + x], 77);
    EXPECT_EQ(next.list_length, 1);
}

// CABAC: the line mask's bins take their contexts from the previous text macroblock's mask
// bit by bit, and the bitmap's from a run counter that starts again on every line (or from
// the line above where it repeats the preceding sample).
TEST(dec_text, cabac_contexts_follow_the_previous_mask_and_the_run) {
    // The contexts' initial states as the syntax lists them.
    static constexpr uint8_t kStates[34] = {0x1D, 0x59, 0x71, 0x10, 0x59, 0x08, 0x31, 0x29, 0x61, 0x30, 0x39, 0x30,
                                            0x40, 0x20, 0x21, 0x08, 0x08, 0x20, 0x0E, 0x00, 0x0F, 0x0F, 0x0F, 0x0F,
                                            0x11, 0x0F, 0x0F, 0x09, 0x0F, 0x09, 0x08, 0x7C, 0x07, 0x39};
    std::mt19937 rng(31);
    krvTextPlaneRecord previous{};
    previous.line_mode = 0;
    previous.line_mask = 0x00f0;
    previous.list_length = 2;
    previous.colours[0] = 40;
    previous.colours[1] = 60;
    const uint16_t mask = 0x0101;  // rows 0 and 8

    // What the plane holds: the two coded rows flat at the left samples' colour plus 3,
    // the others a random bitmap of the reused colours.
    std::vector<std::vector<int>> bitmap(16, std::vector<int>(16));
    for (auto& row : bitmap)
        for (int& v : row)
            v = static_cast<int>(rng() % 4 == 0);

    miravon::test::cabac_test_encoder e(kStates, 34);
    e.decision(1, 1);  // rows (the left text macroblock coded rows too)
    e.decision(3, 0);  // not all lines
    for (int i = 0; i < 16; ++i)
        e.decision(5 + ((previous.line_mask >> i) & 1), (mask >> i) & 1);
    e.decision(7, 1);   // flat
    e.decision(9, 0);   // no neighbour copy
    e.decision(11, 1);  // shared colour
    for (int bin : {1, 1, 0, 1, 0})  // delta +3: code 5 = prefix 11 0, suffix 10
        e.bypass(bin);
    e.decision(14, 1);  // two colours
    e.decision(15, 1);  // reused
    std::vector<std::vector<uint8_t>> want(16, std::vector<uint8_t>(16));
    plane48 picture;
    for (int y = 0; y < 16; ++y)
        picture.mb()[y * plane48::kStride - 1] = static_cast<uint8_t>(100 + y);
    for (int y = 0; y < 16; ++y) {
        if ((mask >> y) & 1) {
            want[y].assign(16, 103);
            continue;
        }
        for (int x = 0; x < 16; ++x)
            want[y][x] = bitmap[y][x] ? 60 : 40;
        e.bypass(bitmap[y][0]);
        int run = 0;
        for (int x = 1; x < 16; ++x) {
            const bool like_above = y > 0 && want[y - 1][x] == want[y][x - 1];
            e.decision(like_above ? 33 : 17 + run, bitmap[y][x] == bitmap[y][x - 1]);
            run = want[y][x] == want[y][x - 1] ? run + 1 : 0;
        }
    }
    e.terminate(1);

    const std::vector<uint8_t> bytes = e.bytes();
    ns_avc::krvCDecBitstream reader;
    reader.Init(bytes.data(), static_cast<int32_t>(bytes.size()));
    ns_avc::krvMbContext context{};
    ns_avc::krvMbInfoCursor* cursor = nullptr;
    uint32_t rc = 1;
    auto syntax = ns_avc::krvCABACDecMBSyntax::Create(0, &rc, &context, &cursor, 0, 1);
    ASSERT_EQ(rc, 0u);
    syntax->bits = &reader;
    syntax->InitSlice(2, 26);
    auto text = ns_avc::krvCDecTextParseReconCabac::Create(0, &rc, syntax.get());
    ASSERT_EQ(rc, 0u);
    text->SetLumaStride(plane48::kStride);
    krvTextPlaneRecord current{};
    current.left = picture.mb() - 1;
    ASSERT_EQ(text->DecodePlane(&current, &previous, picture.mb(), 0), 0u);
    EXPECT_EQ(syntax->ReadEndOfSlice(), 1u);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(picture.at(x, y), want[y][x]) << x << "," << y;
    EXPECT_EQ(current.line_mask, mask);
}

}  // namespace
