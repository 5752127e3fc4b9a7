// Text macroblocks of the screen-content encoder: the quantiser's line analysis, palette and
// reconstruction on small fixtures, the writers' elements and contexts, and pictures of
// seeded random text blocks written in CAVLC and CABAC and read back by the decoder's text
// path to exactly the encoder's reconstruction and bit count.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/krv_dec_text.h"
#include "codec/avc/krv_enc_cabac_syntax.h"
#include "codec/avc/krv_enc_text_quant.h"
#include "codec/avc/krv_enc_text_writer.h"
#include "codec/util/krv_cpu.h"
#include "tests/codec/avc/text_blocks.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"

using namespace ns_avc;

namespace krv_enc_text_test {

using block16 = std::vector<uint8_t>;  // n x n samples, stride n

// A plane with room around the block, so neighbour pointers can point at real samples.
struct canvas {
    // Three macroblocks each way with the block under test in the middle one, so the samples left
    // of it and above it exist. Chroma blocks use the same buffer and the same start, but with
    // rows kStride / 2 apart, which is why at() takes a stride.
    static constexpr int kStride = 48;
    std::vector<uint8_t> samples = std::vector<uint8_t>(kStride * kStride, 0);
    uint8_t* mb() { return samples.data() + 16 * kStride + 16; }
    uint8_t at(int x, int y, int stride = kStride) { return mb()[y * stride + x]; }
};

// The record starts zeroed, so both neighbour pointers are null and the block counts as having no
// text neighbour until a test sets one.
struct quantised {
    krvTextRecord record{};
    canvas picture;
    std::unique_ptr<krvCEncTextQuantRecon> q;
};

// Analysis values that leave the tolerance as given and the line mode off.
void open_analysis(krvTextRecord* r) {
    // These fields serve twice. Before a luma call they carry the analysis values and the content
    // class; the call then overwrites them with the line values and their number. A record that is
    // used again therefore needs them set again before each luma call.
    r->line_value[0] = 255;
    r->line_value[1] = 0;
    r->line_value_count = 255;
}

std::unique_ptr<krvCEncTextQuantRecon> make_quantiser(uint32_t cpu = 0) {
    // Starts as a failure code, so the check below also proves that Create wrote its result.
    krv_result rc = 1;
    auto q = krvCEncTextQuantRecon::Create(&rc, 0, cpu);
    EXPECT_EQ(rc, 0u);
    // One stride serves all planes: the tests find chroma reconstructions at half of it.
    q->SetLumaStride(canvas::kStride);
    return q;
}

void quantise(quantised* out, const block16& source, int plane, int tolerance) {
    out->q = make_quantiser();
    // The source is packed with a stride equal to the block size, while the reconstruction goes
    // into the canvas at the plane's own stride. Plane 0 is a 16x16 block, plane 1 an 8x8 one.
    out->q->Quantise(&out->record, out->picture.mb(), source.data(), plane, tolerance);
}

block16 make_block(int n, const std::function<int(int x, int y)>& f) {
    block16 b(static_cast<size_t>(n * n));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            b[static_cast<size_t>(y * n + x)] = static_cast<uint8_t>(f(x, y));
    return b;
}

// ---- quantisation

TEST(enc_text_quant, fixtures) {
    // Rows 0-7 hold 128 with one sample 13 below and one 13 above (range 26); rows 8-15 are
    // black-and-white text. At t 13 the rows of 128 map to one colour and become flat.
    const auto noisy_rows = [](int x, int y) {
        if (y < 8) return x == 3 ? 115 : x == 9 ? 141 : 128;
        return (x + y) % 3 ? 0 : 255;
    };
    // In the record, line mode 0 goes with flat rows and 2 with a block that has no flat lines.
    // The ramp in the second case has delta 15, the last sample of the row minus the first, and
    // adds that delta times the weight in sixteenths, rounded by the + 8 before the shift.
    const struct {
        const char* what;
        int n, tolerance;
        std::function<int(int, int)> source;
        int line_mode, mask, count, palette;
        std::function<int(int, int)> recon;  // null: the source itself
    } kCases[] = {
        {"every row one colour: all flat, no palette", 16, 2, [](int, int y) { return 10 * y; }, 0, 0xffff, 16, 0,
         nullptr},
        {"rows of a gentle gradient become ramps", 16, 8, [](int x, int y) { return 15 * y + x; }, 0, 0xffff, 16, 0,
         [](int x, int y) { return 15 * y + ((15 * kTextRampWeight[x] + 8) >> 4); }},
        {"black text on white without flat lines: the two colours as they are", 16, 4,
         [](int x, int y) { return (x * 7 + y * 3) % 5 == 1 ? 0 : 255; }, 2, 0, 0, 2, nullptr},
        {"t 13: lines of one colour collapse into flat lines", 16, 13, noisy_rows, 0, 0x00ff, 8, 2,
         [&](int x, int y) { return y < 8 ? 128 : noisy_rows(x, y); }},
        {"t 12: no collapse, every value its own colour", 16, 12, noisy_rows, 2, 0, 0, 5, nullptr},
        {"8-sample ramps from b to b + 8 in chroma", 8, 5,
         [](int x, int y) { return 20 * y + 10 + kTextRampWeight[x]; }, 0, 0xff, 8, 0, nullptr},
        {"a non-monotonic row is flat even where a ramp costs less", 8, 5,
         [](int x, int y) {
             // The row rises to 18 and falls back to 16, so it can't become a ramp. Its sum is
             // 109, and 109 / 8 = 13.6 rounds to the mean 14 that the expected reconstruction adds
             // to 20y.
             static constexpr int kRow[8] = {10, 11, 12, 13, 14, 15, 18, 16};
             return 20 * y + kRow[x];
         },
         0, 0xff, 8, 0, [](int, int y) { return 20 * y + 14; }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        quantised out;
        open_analysis(&out.record);
        const block16 source = make_block(c.n, c.source);
        quantise(&out, source, c.n == 16 ? 0 : 1, c.tolerance);
        const krvTextRecord& r = out.record;
        EXPECT_EQ(r.line_mode, c.line_mode);
        EXPECT_EQ(r.flat_mask, c.mask);
        EXPECT_EQ(r.flat_count, c.count);
        EXPECT_EQ(r.palette_size, c.palette);
        // Must match the stride the quantiser derives for the plane, or the comparison reads
        // samples between the rows of the chroma block.
        const int stride = c.n == 16 ? canvas::kStride : canvas::kStride / 2;
        for (int y = 0; y < c.n; ++y)
            for (int x = 0; x < c.n; ++x)
                ASSERT_EQ(out.picture.at(x, y, stride), (c.recon ? c.recon : c.source)(x, y)) << x << "," << y;
    }
}

TEST(enc_text_quant, line_records) {
    // Ramps keep their first sample and delta; flat rows their mean. Without a text
    // neighbour each value is coded against the one before it.
    quantised out;
    // Row 2 is a ramp from 60 to 68 and the other rows are flat at 30y + 5. The difference of row
    // 3 is taken from the first sample of the ramp, 95 - 60, and not from its end. Row 0 has
    // nothing before it, so its value 5 stands as its own difference.
    open_analysis(&out.record);
    const block16 source = make_block(8, [](int x, int y) { return y == 2 ? 60 + kTextRampWeight[x] : 30 * y + 5; });
    quantise(&out, source, 1, 5);
    const krvTextRecord& r = out.record;
    EXPECT_EQ(r.flat_mask, 0xff);
    EXPECT_EQ(r.ramp_delta[2], 8);
    EXPECT_EQ(r.line_value[2], 60);
    EXPECT_EQ(r.no_ramp, 0);
    EXPECT_EQ(r.line_value[3], 95);
    EXPECT_EQ(r.neighbour_diff[0], 5);
    EXPECT_EQ(r.neighbour_diff[1], 30);
    EXPECT_EQ(r.neighbour_diff[2], 60 - 35);
    EXPECT_EQ(r.neighbour_diff[3], 95 - 60);
    EXPECT_EQ(r.line_value_count, 8);
    // Maps a sample value back to its place among the line values, here 95 to entry 3.
    EXPECT_EQ(r.value_index[95], 3);

    // With a text neighbour on the left whose samples the rows continue.
    quantised cont;
    open_analysis(&cont.record);
    for (int y = 0; y < 16; ++y)
        cont.picture.mb()[y * canvas::kStride - 1] = static_cast<uint8_t>(y < 8 ? 90 : 7 * y);
    // Points at the sample left of row 0; the samples for the other rows lie one stride apart
    // below it. The column must be filled before Quantise, which takes the differences from it.
    // Here it equals the rows exactly, so every difference is 0, while two or more line values
    // keep one_value at 0.
    cont.record.row_neighbour = cont.picture.mb() - 1;
    quantise(&cont, make_block(16, [](int, int y) { return y < 8 ? 90 : 7 * y; }), 0, 2);
    EXPECT_EQ(cont.record.all_diff_zero, 1);
    EXPECT_EQ(cont.record.one_value, 0);
    // One value against a neighbour that differs from it.
    quantised one;
    open_analysis(&one.record);
    // The canvas is all zero, so each row of 90 differs from its neighbour by 90. The sixteen
    // equal rows count as a single line value.
    one.record.row_neighbour = one.picture.mb() - 1;
    quantise(&one, make_block(16, [](int, int) { return 90; }), 0, 2);
    EXPECT_EQ(one.record.line_value_count, 1);
    EXPECT_EQ(one.record.one_value, 1);
    EXPECT_EQ(one.record.neighbour_diff[0], 90);
}

// The analysis values and content class pick the line mode and the thresholds; chroma
// follows the luma call. Row i ranges over i + 1 so the flat mask shows the threshold.
TEST(enc_text_quant, thresholds_from_the_analysis) {
    // The largest sample is 15 * 15 + 16 = 241, so nothing wraps. Columns range far beyond any
    // threshold used here, which leaves the rows to decide the mask.
    const auto rows_of_range = [](int n) {
        return make_block(n, [](int x, int y) { return 15 * y + (x % 2 ? y + 1 : 0); });
    };
    // A threshold of thr makes the first thr rows flat. With t 3 it is 6, giving 0x003f. With t 10
    // and a 10 the doubled tolerance 20 reaches a, so thr is 9 and the mask 0x01ff. Chroma at
    // tolerance 2 has thr 4, giving 0x0f, unless the luma call chose line mode 1, where thr 16
    // covers all eight rows.
    const struct {
        int tolerance, a, content_class, a2;
        int line_mode, luma_mask, chroma_mask;  // chroma at tolerance 2
    } kCases[] = {
        {3, 255, 0, 255, 0, 0x003f, 0x0f},  // thr = 2t
        {10, 9, 0, 255, 0, 0x00ff, 0x0f},   // thr reaches a: a - 1
        {10, 255, 2, 255, 1, 0x0003, 0xff},  // text content: thr 2, chroma 16
        {10, 80, 0, 4, 1, 0x0003, 0xff},
        {10, 81, 0, 4, 0, 0xffff, 0x0f},
        {10, 64, 0, 8, 1, 0x0003, 0xff},
        {10, 65, 0, 8, 0, 0xffff, 0x0f},
        {10, 10, 0, 9, 0, 0x01ff, 0x0f},
        {13, 255, 0, 255, 0, 0xffff, 0x0f},  // thr 26 analysed as 24
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "t " << c.tolerance << " a " << c.a << " class " << c.content_class
                                        << " a2 " << c.a2);
        // Each case needs a fresh quantiser, because the luma call leaves its line mode behind for
        // the chroma call. The order luma, then chroma, matters for the same reason: the chroma
        // record itself carries no analysis values.
        auto q = make_quantiser();
        canvas picture;
        krvTextRecord luma{}, cb{};
        luma.line_value[0] = static_cast<uint8_t>(c.a);
        luma.line_value[1] = static_cast<uint8_t>(c.content_class);
        luma.line_value_count = static_cast<uint8_t>(c.a2);
        const block16 l = rows_of_range(16), ch = rows_of_range(8);
        q->Quantise(&luma, picture.mb(), l.data(), 0, c.tolerance);
        // This is the quantiser's own mode, drawn from the analysis, and not the line_mode of the
        // record: the rows that are flat here give record mode 0 in the fixtures above.
        EXPECT_EQ(q->line_mode(), c.line_mode);
        EXPECT_EQ(luma.flat_mask, c.luma_mask);
        q->Quantise(&cb, picture.mb(), ch.data(), 1, 2);
        EXPECT_EQ(cb.flat_mask, c.chroma_mask);
    }
}

TEST(enc_text_quant, clustering) {
    // Equal counts join first and move the representative. In the last case 100 and 106, both seen
    // 10 times, become 103; 99 is then 4 away, more than t 3, and stays apart although it was 1
    // away from 100. In the fifth case 110 stops the search from 100, and 110, 111 and 112 then
    // form their own mean, 111.
    const struct {
        const char* what;
        std::vector<krvTextColourCount> pairs;  // sorted
        int t;
        std::vector<int> palette;
    } kCases[] = {
        {"equal counts within 2t above merge into their mean", {{100, 10}, {106, 10}, {50, 3}}, 3, {103, 50}},
        {"equal counts 2t + 1 apart stay apart", {{100, 10}, {107, 10}, {114, 10}}, 3, {100, 107, 114}},
        {"equal counts whose distance x count reaches 192 stay apart", {{100, 48}, {104, 48}}, 3, {100, 104}},
        {"distance x count below 192 merges", {{100, 47}, {104, 47}}, 3, {102}},
        {"after one equal count stays apart the rest are passed over", {{100, 9}, {110, 9}, {111, 9}, {112, 9}}, 3,
         {100, 111}},
        {"other counts merge within t of the representative", {{100, 20}, {103, 5}, {97, 4}, {104, 3}}, 3,
         {100, 104}},
        {"other counts: distance x count 192 stays apart", {{100, 100}, {103, 64}}, 3, {100, 103}},
        {"a pending colour moves the representative first", {{100, 10}, {106, 10}, {99, 5}}, 3, {103, 99}},
    };
    // Taken by value, so that the call gets writable pairs.
    for (auto c : kCases) {
        SCOPED_TRACE(c.what);
        uint8_t palette[256];
        const int n = krvTextClusterColours(c.pairs.data(), static_cast<int>(c.pairs.size()), c.t, palette);
        EXPECT_EQ(std::vector<int>(palette, palette + n), c.palette);
    }
    // The order that clustering expects: the highest count first and, for equal counts, the lower
    // value first. So 3 comes before 200, both seen 7 times, and 50, seen once, is last.
    std::vector<krvTextColourCount> unsorted = {{9, 2}, {200, 7}, {3, 7}, {50, 1}};
    krvTextSortColours(unsorted.data(), 4);
    EXPECT_EQ(unsorted[0].value, 3);
    EXPECT_EQ(unsorted[1].value, 200);
    EXPECT_EQ(unsorted[3].value, 50);
}

// A value further than t from every colour takes the nearest one (the lower index on a tie)
// rather than none; a value within reach of two takes the nearer.
TEST(enc_text_quant, assignment_takes_the_nearest_colour_out_of_reach) {
    uint16_t histogram[256] = {};
    histogram[110] = 4, histogram[111] = 1, histogram[101] = 2, histogram[118] = 3, histogram[0] = 1;
    const uint8_t palette[] = {100, 120, 117};
    uint8_t map[256];
    int counts[3];
    // With t 3, 118 is within reach of 120 and of 117 and goes to 117. 110 is 7 away from 117 and
    // 10 from the others, 111 is 6 away from it, so both join it too: 3 + 4 + 1 = 8 samples.
    // Colour 0 gets 101 twice and the lone 0, 3 in all. The value 50 does not occur and so has no
    // index.
    krvTextAssignColours(histogram, palette, 3, 3, map, counts);
    EXPECT_EQ(map[101], 0);
    EXPECT_EQ(map[118], 2);  // moved from 120 to the nearer 117
    EXPECT_EQ(map[110], 2);
    EXPECT_EQ(map[0], 0);
    EXPECT_EQ(map[50], kTextNoIndex);
    EXPECT_EQ(counts[0], 3);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[2], 8);
    // Without 117, 110 lies 10 from either colour and takes index 0, while 111 is nearer to 120.
    // The map and counts of the first call are passed again; the totals 7 and 4 hold only if the
    // call starts its counts from zero.
    const uint8_t apart[] = {100, 120};
    krvTextAssignColours(histogram, apart, 2, 3, map, counts);
    EXPECT_EQ(map[110], 0);  // a tie
    EXPECT_EQ(map[111], 1);
    EXPECT_EQ(counts[0], 7);
    EXPECT_EQ(counts[1], 4);
}

// ---- writers: the elements and their contexts

// Writes nothing; records every screen-content element as text.
class recording_syntax final : public krvCAVLCEncMBSyntax {
public:
    recording_syntax() : krvCAVLCEncMBSyntax(0) {}
    krv_result WriteFlag(int32_t bit) override { return add("b" + std::to_string(bit)); }
    krv_result WriteBits(int32_t count, uint32_t value) override {
        return add("u" + std::to_string(count) + ":" + std::to_string(value));
    }
    krv_result WriteSignedValue(int32_t value) override { return add("se:" + std::to_string(value)); }
    krv_result WriteContextBin(int32_t bin, uint8_t* context) override {
        // The context is named by its distance from the start of the writer's table, so `contexts`
        // must be set before the first context bin arrives.
        return add("c" + std::to_string(context - contexts) + ":" + std::to_string(bin));
    }
    std::vector<std::string> elements;
    const uint8_t* contexts = nullptr;

private:
    // Returns success each time, so a writer runs through to the end of the block.
    krv_result add(std::string e) {
        elements.push_back(std::move(e));
        return 0;
    }
};

// What a fixture expects, in a form both entropy modes render.
struct expect {
    std::vector<std::string> cavlc, cabac;
    // One decision costs a plain bit in CAVLC and a bin with its own context in CABAC, so a
    // fixture states it once and gets both lists.
    expect& flag(int ctx, int bin) {
        cavlc.push_back("b" + std::to_string(bin));
        cabac.push_back("c" + std::to_string(ctx) + ":" + std::to_string(bin));
        return *this;
    }
    expect& both(const std::string& e) {
        cavlc.push_back(e);
        cabac.push_back(e);
        return *this;
    }
    expect& bits(int n, int value) { return both("u" + std::to_string(n) + ":" + std::to_string(value)); }
    expect& se(int value) { return both("se:" + std::to_string(value)); }
    // CAVLC writes the mask as a single number. CABAC writes a bin per line from the lowest bit
    // up, in context 5 or 6 by the same bit of `previous`: mask(16, 1, 0) is one bin of 1 and
    // fifteen of 0, all in context 5.
    expect& mask(int n, int value, int previous) {
        cavlc.push_back("u" + std::to_string(n) + ":" + std::to_string(value));
        for (int i = 0; i < n; ++i)
            cabac.push_back("c" + std::to_string(5 + ((previous >> i) & 1)) + ":" + std::to_string((value >> i) & 1));
        return *this;
    }
};

// Quantises a block and writes it with either writer; returns the elements.
std::vector<std::string> write_elements(bool cabac, krvTextRecord* record, const krvTextRecord* previous,
                                        canvas* picture, int plane) {
    recording_syntax syntax;
    krv_result rc = 1;
    auto writer = cabac ? krvCreateTextWriterCabac(&rc, &syntax) : krvCreateTextWriterCavlc(&rc, &syntax);
    EXPECT_EQ(rc, 0u);
    // The CAVLC writer emits no context bins in these fixtures, so the pointer stays null there.
    if (cabac) syntax.contexts = static_cast<krvCEncTextWriterCabac*>(writer.get())->contexts();
    writer->SetLumaStride(canvas::kStride);
    writer->WriteBlock(record, previous, picture->mb(), plane);
    return syntax.elements;
}

// The bitmap elements after a prefix: per non-flat line one u(n) in CAVLC, a bypass bin and
// n - 1 context bins in CABAC.
void expect_bitmap(bool cabac, const std::vector<std::string>& rest, int lines, int n) {
    // Checks the kind and number of the elements, not their values; the round trip through the
    // decoder covers those. Two colours need one bit per sample, hence n bits or n bins for a
    // line.
    if (!cabac) {
        ASSERT_EQ(rest.size(), static_cast<size_t>(lines));
        for (const std::string& e : rest)
            EXPECT_EQ(e.substr(0, e.find(':') + 1), "u" + std::to_string(n) + ":");
        return;
    }
    ASSERT_EQ(rest.size(), static_cast<size_t>(lines * n));
    for (size_t i = 0; i < rest.size(); ++i)
        EXPECT_EQ(rest[i][0], i % static_cast<size_t>(n) == 0 ? 'b' : 'c') << i;
}

TEST(enc_text_writer, fixtures) {
    krvTextRecord two_colour_prev{};  // on the left: a two-colour block of 40 and 200
    two_colour_prev.line_mode = 2;
    two_colour_prev.palette_size = 2;
    // A zeroed table would claim that every sample value is colour 0, so the unused entries have
    // to be marked before 40 and 200 are entered.
    std::fill(std::begin(two_colour_prev.colour_index), std::end(two_colour_prev.colour_index), kTextNoIndex);
    two_colour_prev.colour_index[40] = 0;
    two_colour_prev.colour_index[200] = 1;
    const krvTextRecord rows_prev{};  // on the left, rows, nothing flat

    const struct {
        const char* what;
        int n, tolerance;
        std::function<int(int, int)> source;
        // The writer gets this record as the previous block. When it is null a zeroed record is
        // passed instead and no neighbour pointer is set.
        const krvTextRecord* previous;  // set: a text macroblock on the left, the neighbour column `left`
        std::function<int(int)> left;
        expect prefix;
        int bitmap_lines;  // -1: nothing after the prefix
        int colour0;
    } kCases[] = {
        {"only flat lines: the mode, the every-flat flag and the values", 16, 2,
         [](int, int y) { return 10 * y; }, nullptr, nullptr,
         [] {
             // Row 0 is 0, sent in full as 8 bits; each of the other fifteen rows is 10 above the
             // one before and costs a signed difference.
             expect e;
             e.flag(0, 1).flag(3, 1).flag(7, 1).flag(9, 0).flag(11, 0).bits(8, 0);
             for (int i = 1; i < 16; ++i)
                 e.se(10);
             return e;
         }(),
         -1, 0},
        {"the previous block's two colours: one flag instead of the colours, in its order", 16, 2,
         [](int x, int y) { return (x * 7 + y * 3) % 5 == 1 ? 40 : 200; }, &two_colour_prev,
         [](int) { return 0; },
         [] {
             // 200 fills about four fifths of the block and would lead by count, yet 40 comes
             // first because the order of the previous block is kept. The first palette bin uses
             // context 14 here and 13 in the fixtures whose previous block has no two-colour
             // palette.
             expect e;
             e.flag(0, 0).flag(2, 0).flag(14, 1).flag(15, 1);
             return e;
         }(),
         16, 40},
        {"a reference of one line value: a found colour costs the flag alone", 16, 2,
         [](int x, int y) { return y == 0 || (x + y) % 4 == 0 ? 50 : 180; }, nullptr, nullptr,
         [] {
             expect e;
             // Row 0 is flat at 50, so 50 is already known as a line value. In the other rows 180
             // is three times as frequent and becomes colour 0: not found, so a 0 flag and its 8
             // bits. Then 50 is found and costs a 1 flag.
             e.flag(0, 1).flag(3, 0).mask(16, 1, 0).bits(8, 50).se(0);  // one line: a ramp of 0
             e.flag(13, 1).flag(16, 0).bits(8, 180).flag(16, 1);
             return e;
         }(),
         15, 180},
        {"lines continuing the text neighbour: the mode, the mask and three flags", 16, 2,
         [](int x, int y) { return y < 8 ? 90 + y : (x + y) % 3 ? 0 : 255; }, &rows_prev,
         [](int y) { return 90 + y; },
         [] {
             // The previous record is zeroed just like the one in the first fixture, but with a
             // text neighbour set the mode flag uses context 1 instead of 0. Rows 0 to 7 equal the
             // left column, so no line value is sent.
             expect e;
             e.flag(1, 1).flag(3, 0).mask(16, 0xff, 0).flag(7, 1).flag(9, 1);
             e.flag(13, 1).bits(8, 0).bits(8, 255);  // the line values are no reference to the left
             return e;
         }(),
         8, 0},
        {"chroma: masks and bitmap lines of 8", 8, 2,
         [](int x, int y) { return y == 0 ? 60 : (x + y) % 2 ? 60 : 61 + 100; }, nullptr, nullptr,
         [] {
             // In the seven rows below the flat one, 60 and 161 occur 28 times each. The lower
             // value goes first on equal counts, so 60 is colour 0 and is found among the line
             // values, while 161 is sent in full.
             expect e;
             e.flag(0, 1).flag(3, 0).mask(8, 1, 0).bits(8, 60).se(0);
             e.flag(13, 1).flag(16, 1).flag(16, 0).bits(8, 161);
             return e;
         }(),
         7, 60},
    };
    for (const auto& c : kCases) {
        for (const bool cabac : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (cabac ? " (CABAC)" : " (CAVLC)"));
            canvas picture;
            krvTextRecord record{};
            open_analysis(&record);
            const int plane = c.n == 16 ? 0 : 1;
            const int stride = plane ? canvas::kStride / 2 : canvas::kStride;
            if (c.previous) {
                // The neighbour column goes into the canvas before Quantise runs, since the
                // record's differences are taken from it.
                for (int y = 0; y < c.n; ++y)
                    picture.mb()[y * stride - 1] = static_cast<uint8_t>(c.left(y));
                record.row_neighbour = picture.mb() - 1;
            }
            auto q = make_quantiser();
            const block16 source = make_block(c.n, c.source);
            q->Quantise(&record, picture.mb(), source.data(), plane, c.tolerance);
            const krvTextRecord previous = c.previous ? *c.previous : krvTextRecord{};
            const std::vector<std::string> got = write_elements(cabac, &record, &previous, &picture, plane);
            const std::vector<std::string>& want = cabac ? c.prefix.cabac : c.prefix.cavlc;
            ASSERT_GE(got.size(), want.size());
            EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<ptrdiff_t>(want.size())), want);
            const std::vector<std::string> rest(got.begin() + static_cast<ptrdiff_t>(want.size()), got.end());
            if (c.bitmap_lines < 0) {
                EXPECT_TRUE(rest.empty());
                continue;
            }
            expect_bitmap(cabac, rest, c.bitmap_lines, c.n);
            EXPECT_EQ(record.colour[0], c.colour0);
            EXPECT_EQ(record.palette_size, 2);
            EXPECT_EQ(record.colour_index[c.colour0], 0);
        }
    }
}

// ---- round trip through the decoder's text path

// A picture of text macroblocks (some not text), quantised, written and decoded in raster
// order as the macroblock encoder and decoder drive them.
struct text_picture {
    // Planes are packed, with the stride equal to the plane width. The settings vectors start
    // empty and are filled by the tests in raster order, one entry per macroblock, before
    // round_trip indexes them.
    int mbs_w = 5, mbs_h = 4;
    std::vector<uint8_t> source[3], recon[3], decoded[3];
    std::vector<int> tolerance, a, content_class, a2;
    std::vector<bool> text;

    text_picture(int w = 5, int h = 4) : mbs_w(w), mbs_h(h), text(static_cast<size_t>(w * h), true) {
        for (int p = 0; p < 3; ++p) {
            const size_t size = static_cast<size_t>(p ? stride(p) * 8 * mbs_h : stride(p) * 16 * mbs_h);
            source[p].assign(size, 0);
            recon[p].assign(size, 0);
            decoded[p].assign(size, 0);
        }
    }
    int mbs() const { return mbs_w * mbs_h; }
    int stride(int p) const { return p ? 8 * mbs_w : 16 * mbs_w; }
    // Gives the first sample of a macroblock. In a picture 5 wide, macroblock 7 is row 1, column
    // 2, so its luma starts at 1 * 16 * 80 + 2 * 16 = 1312.
    uint8_t* at(std::vector<uint8_t>* planes, int p, int mb) {
        const int n = p ? 8 : 16;
        return planes[p].data() + (mb / mbs_w) * n * stride(p) + (mb % mbs_w) * n;
    }
    block16 block(int p, int mb) {
        const int n = p ? 8 : 16;
        block16 b(static_cast<size_t>(n * n));
        const uint8_t* s = at(source, p, mb);
        for (int y = 0; y < n; ++y)
            std::copy(s + y * stride(p), s + y * stride(p) + n, b.begin() + y * n);
        return b;
    }
    // The column test comes first because in raster order mb - 1 of a first-column macroblock is
    // the last one of the row above, not a left neighbour.
    bool left_text(int mb) const { return mb % mbs_w > 0 && text[mb - 1]; }
    bool top_text(int mb) const { return mb >= mbs_w && text[mb - mbs_w]; }
};

struct round_trip_result {
    // Counts blocks by a description of how they were coded, so the tests can require that each
    // kind occurred.
    std::map<std::string, int> kinds;
};

// Writes the picture in one slice with the chosen entropy mode and decodes it.
void round_trip(text_picture& pic, bool cabac, uint32_t cpu, round_trip_result* seen) {
    std::vector<uint8_t> buffer(1 << 20);
    krvCEncBitstream bits;
    bits.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
    // The CABAC syntax is given the addresses of these two, so they are declared at function level
    // and outlive it.
    krvEncMbContext context{};
    krvEncMbInfoCursor cursor{};
    krv_result rc = 1;
    std::unique_ptr<krvIEncMBSyntax> syntax;
    if (cabac) {
        auto s = krvCreateCabacMbSyntax(0, cpu, &rc, 1, &context, &cursor);
        ASSERT_EQ(rc, 0u);
        s->InitContexts(3, 26);
        bits.PutBits(16, 0);  // the code starts by taking back two bytes of header
        s->SetBitWriter(&bits);
        syntax = std::move(s);
    } else {
        auto s = krvCreateCavlcMbSyntax(0, 1);
        s->SetBitWriter(&bits);
        syntax = std::move(s);
    }
    auto writer = cabac ? krvCreateTextWriterCabac(&rc, syntax.get()) : krvCreateTextWriterCavlc(&rc, syntax.get());
    ASSERT_EQ(rc, 0u);
    writer->SetLumaStride(pic.stride(0));
    auto q = make_quantiser(cpu);
    q->SetLumaStride(pic.stride(0));

    // The two record sets take turns as current and previous. The switch happens after text
    // macroblocks only, so "previous" is the last text macroblock written, which need not be the
    // left neighbour. The decoder loop below swaps its states under the same condition; if the two
    // differed, contexts and reused colours would no longer agree.
    int set = 0;
    for (int mb = 0; mb < pic.mbs(); ++mb) {
        // Nothing is written for these. The source goes into both the reconstruction and the
        // decoded picture, so that the final comparison covers whole planes without special cases.
        if (!pic.text[mb]) {
            for (int p = 0; p < 3; ++p) {
                const int n = p ? 8 : 16;
                const block16 b = pic.block(p, mb);
                for (int y = 0; y < n; ++y) {
                    std::copy(b.begin() + y * n, b.begin() + (y + 1) * n, pic.at(pic.recon, p, mb) + y * pic.stride(p));
                    std::copy(b.begin() + y * n, b.begin() + (y + 1) * n,
                              pic.at(pic.decoded, p, mb) + y * pic.stride(p));
                }
            }
            continue;
        }
        // All three planes are quantised before any is written, each into the picture's
        // reconstruction, where the macroblocks to the right and below find their neighbour
        // samples.
        for (int p = 0; p < 3; ++p) {
            krvTextRecord* r = &q->records(set)[p];
            uint8_t* d = pic.at(pic.recon, p, mb);
            // The records are reused every second text macroblock, so both pointers must be set or
            // cleared each time; an old one would point at the neighbours of another macroblock.
            r->row_neighbour = pic.left_text(mb) ? d - 1 : nullptr;
            r->column_neighbour = pic.top_text(mb) ? d - pic.stride(p) : nullptr;
            if (p == 0) {
                r->line_value[0] = static_cast<uint8_t>(pic.a[mb]);
                r->line_value[1] = static_cast<uint8_t>(pic.content_class[mb]);
                r->line_value_count = static_cast<uint8_t>(pic.a2[mb]);
            }
            const block16 b = pic.block(p, mb);
            // Chroma gets half the luma tolerance, rounded down: 13 becomes 6.
            q->Quantise(r, d, b.data(), p, p ? pic.tolerance[mb] / 2 : pic.tolerance[mb]);
            const int n = p ? 8 : 16;
            std::string kind = "mode " + std::to_string(r->line_mode);
            // All lines flat means n set bits, 0xffff for luma and 0xff for chroma. Such a block
            // has no bitmap, so its palette is left out of the description.
            if (r->flat_mask == (1u << n) - 1)
                kind += ", all flat";
            else
                kind += r->palette_size == 2 ? ", two colours" : ", palette";
            if (r->flat_count > 0 && !r->no_ramp) kind += ", ramps";
            if (r->row_neighbour) kind += ", text left";
            ++seen->kinds[kind];
        }
        for (int p = 0; p < 3; ++p)
            writer->WriteBlock(&q->records(set)[p], &q->records(set ^ 1)[p], pic.at(pic.recon, p, mb), p);
        set ^= 1;
    }
    // The two modes are checked differently. For CAVLC the position is taken before the closing 1
    // bit and the flush, since the decoder must have consumed exactly the bits of the elements.
    // For CABAC the decoder must instead read the end-of-slice flag as 1 right after the last
    // block.
    uint32_t written = 0;
    if (cabac) {
        syntax->WriteEndOfSlice(1);
        written = bits.GetBitPos();
    } else {
        written = bits.GetBitPos();
        bits.PutBits(1, 1);
        bits.FlushBits();
    }
    ASSERT_FALSE(bits.Overflowed());

    // Skips the two bytes put ahead of the CABAC code; the length passed to the reader shrinks by
    // the same amount. Bits are rounded up to whole bytes, so 100 bits make 13 bytes.
    const int header = cabac ? 2 : 0;
    krvCDecBitstream reader;
    reader.Init(buffer.data() + header, static_cast<int32_t>((bits.GetBitPos() + 7) / 8) - header);
    avc_test::text_syntax_reader parser(cabac, &reader);
    ASSERT_EQ(parser.made, 0u);
    krvCDecTextParseRecon* text = parser.text.get();
    text->SetLumaStride(pic.stride(0));
    for (int mb = 0; mb < pic.mbs(); ++mb) {
        if (!pic.text[mb]) continue;
        for (int p = 0; p < 3; ++p) {
            krvTextPlaneRecord& cur = text->Current().plane[p];
            // The neighbours come from the decoded picture and not from the encoder's
            // reconstruction, so the decoder works from its own output alone, and an early
            // mismatch can carry on into later blocks.
            uint8_t* d = pic.at(pic.decoded, p, mb);
            cur.left = pic.left_text(mb) ? d - 1 : nullptr;
            cur.top = pic.top_text(mb) ? d - pic.stride(p) : nullptr;
            ASSERT_EQ(text->DecodePlane(&cur, &text->Previous().plane[p], d, p), 0u) << "mb " << mb << " plane " << p;
        }
        text->SwapStates();
    }
    if (cabac)
        EXPECT_EQ(parser.cabac_syntax->ReadEndOfSlice(), 1u);
    else
        EXPECT_EQ(reader.BitsConsumed(), static_cast<int64_t>(written));
    // Compares whole planes, so a block that writes outside its own area is noticed as well,
    // unless a later block covers the spot.
    for (int p = 0; p < 3; ++p)
        for (size_t i = 0; i < pic.recon[p].size(); ++i)
            ASSERT_EQ(pic.decoded[p][i], pic.recon[p][i]) << "plane " << p << " sample " << i << " (row "
                                                          << i / static_cast<size_t>(pic.stride(p)) << ")";
}

TEST(enc_text_round_trip, seeded_random_pictures) {
    round_trip_result seen;
    namespace cpu = ns_util::krv_cpu;
    // Odd seeds run the quantiser and the CABAC syntax with these flags, even seeds with none, so
    // both sets of kernels pass through the same round trip.
    const uint32_t flags = cpu::sse2 | cpu::sse41 | cpu::popcnt | cpu::detected;
    for (int seed = 0; seed < 24; ++seed) {
        std::mt19937 rng(static_cast<uint32_t>(seed));
        text_picture pic;
        for (int p = 0; p < 3; ++p) {
            const int n = p ? 8 : 16;
            for (int mb = 0; mb < pic.mbs(); ++mb)
                avc_test::fill_text_block(rng, pic.at(pic.source, p, mb), pic.stride(p), n);
        }
        // The draws below use the raw generator with %, so a seed gives the same settings with
        // every standard library. Adding, removing or reordering a draw changes all that follow
        // it, and with them which kinds of block the check at the end finds.
        static constexpr int kTolerances[] = {0, 1, 2, 4, 8, 13, 20};
        for (int mb = 0; mb < pic.mbs(); ++mb) {
            pic.tolerance.push_back(kTolerances[rng() % 7]);
            pic.a.push_back(rng() % 3 ? 255 : static_cast<int>(rng() % 256));
            pic.content_class.push_back(rng() % 4 ? 0 : 2);
            pic.a2.push_back(rng() % 3 ? 255 : static_cast<int>(rng() % 12));
            pic.text[mb] = rng() % 6 != 0;
        }
        for (const bool cabac : {false, true}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << (cabac ? " CABAC" : " CAVLC"));
            // round_trip fills the reconstruction and the decoded planes, so each entropy mode
            // gets its own copy with zeroed ones.
            text_picture copy = pic;
            round_trip(copy, cabac, seed % 2 ? flags : 0, &seen);
            // A failed ASSERT leaves just the function it stands in, so the loop has to stop by
            // itself.
            if (HasFatalFailure()) return;
        }
    }
    // The generator reaches every kind of block the writers know.
    for (const char* kind : {"mode 0, all flat", "mode 0, two colours", "mode 0, palette", "mode 1, all flat",
                             "mode 1, two colours", "mode 1, palette", "mode 2, two colours", "mode 2, palette",
                             "mode 0, palette, ramps", "mode 0, palette, text left", "mode 2, palette, text left",
                             "mode 2, two colours, text left", "mode 0, all flat, text left"}) {
        // Looking up a kind that did not occur adds it with count 0, which then fails the
        // comparison.
        EXPECT_GT(seen.kinds[kind], 0) << kind;
    }
}

// Screenshots of text drawn by ffmpeg in DejaVu Sans: one band per colour pair, antialiased
// and not, lines from 10 to 24 px at positions off the macroblock grid; frame 0 as drawn and
// frame 2 scrolled up by a few rows. Returns the frames' yuv420p samples, or none when
// ffmpeg or the font is missing.
constexpr int kShotMbsW = 16, kShotMbsH = 24;

std::vector<std::string> ffmpeg_text_screenshots(const miravon::test::temp_dir& dir) {
    static const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (miravon::test::read_file(kFont).empty()) return {};
    struct band { const char* fg; const char* bg; bool antialiased; int sizes[3]; };
    static const band kBands[] = {
        {"black", "white", true, {10, 16, 24}},        {"black", "white", false, {11, 14, 22}},
        {"white", "0x1f3a68", true, {12, 18, 20}},     {"white", "0x1f3a68", false, {10, 13, 24}},
        {"0x303030", "0xfff4c0", true, {15, 17, 19}},  {"0x303030", "0xfff4c0", false, {12, 21, 16}},
    };
    static const char* kLines[] = {"Quarterly report for the board", "Revenue grew by 12 percent", "Wg Hj 0123 fox"};
    // A picture of 256x384 samples in six bands of 64 rows. The largest sizes in one band, 15, 17
    // and 19, take 3 + 51 + 4 = 58 rows with the offset and gaps, so the lines stay inside their
    // band.
    const int w = 16 * kShotMbsW, h = 16 * kShotMbsH, band_h = h / 6;
    std::string graph;
    for (int b = 0; b < 6; ++b) {
        const band& k = kBands[b];
        // Each drawbox and drawtext ends in a comma, so the chain needs the scroll filter, which
        // has none, as its last element. The captions are pasted between single quotes within a
        // double-quoted shell argument and must stay free of quotes and dollar signs.
        graph += "drawbox=x=0:y=" + std::to_string(b * band_h) + ":w=" + std::to_string(w) +
                 ":h=" + std::to_string(band_h) + ":color=" + k.bg + ":t=fill,";
        int y = b * band_h + 3;
        for (int l = 0; l < 3; ++l) {
            graph += std::string("drawtext=fontfile=") + kFont + ":text='" + kLines[l] + "':fontsize=" +
                     std::to_string(k.sizes[l]) + ":fontcolor=" + k.fg + ":x=" + std::to_string(1 + 3 * l + b) +
                     ":y=" + std::to_string(y) + (k.antialiased ? "" : ":ft_load_flags=monochrome") + ",";
            y += k.sizes[l] + 2;
        }
    }
    // The speed is a fraction of the height per frame: 0.01 of 384 is 3.84 rows, which moves the
    // text off its first position against the macroblock grid by frame 2.
    graph += "scroll=v=0.01";
    const std::string path = dir / "shots.yuv";
    if (!miravon::test::run_command("ffmpeg -v error -y -f lavfi -i 'color=c=white:s=" + std::to_string(w) + "x" +
                                    std::to_string(h) + ":r=10' -vf \"" + graph +
                                    "\" -frames:v 3 -pix_fmt yuv420p -f rawvideo '" + path + "'"))
        return {};
    const std::string all = miravon::test::read_file(path);
    const size_t frame = static_cast<size_t>(w * h * 3 / 2);
    // A short or oversized file counts like a missing ffmpeg: the caller gets no frames and skips
    // the test.
    if (all.size() != 3 * frame) return {};
    return {all.substr(0, frame), all.substr(2 * frame, frame)};
}

TEST(enc_text_round_trip, ffmpeg_screenshots) {
    miravon::test::temp_dir dir;
    const std::vector<std::string> shots = ffmpeg_text_screenshots(dir);
    if (shots.empty()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with drawtext and fonts-dejavu-core");
    // Tolerances the screen encoder derives from QPs 0, 16, 26, 34 and 40.
    static constexpr int kTolerances[] = {0, 8, 24, 44, 64};
    round_trip_result seen;
    for (size_t f = 0; f < shots.size(); ++f) {
        text_picture pic(kShotMbsW, kShotMbsH);
        // Walks through the Y, U and V planes, which yuv420p stores one after the other without
        // padding: 98304, 24576 and 24576 samples, the same layout as the picture's own planes.
        size_t at = 0;
        for (int p = 0; p < 3; ++p) {
            std::copy(shots[f].begin() + static_cast<ptrdiff_t>(at),
                      shots[f].begin() + static_cast<ptrdiff_t>(at + pic.source[p].size()), pic.source[p].begin());
            at += pic.source[p].size();
        }
        for (int mb = 0; mb < pic.mbs(); ++mb) {
            // Runs of three macroblocks share a tolerance, and the second frame starts one step
            // further on: macroblocks 0 to 2 get 0 in the first frame and 8 in the second.
            pic.tolerance.push_back(kTolerances[(mb / 3 + static_cast<int>(f)) % 5]);
            pic.a.push_back(255);
            // With both analysis values at 255, the content class alone decides about the line
            // mode: every fifth macroblock is treated as text content.
            pic.content_class.push_back(mb % 5 == 0 ? 2 : 0);
            pic.a2.push_back(255);
            // Since 11 does not divide the width of 16, the gaps fall in different columns from
            // row to row. Macroblock 7 is not text, so 8 has no left text neighbour and 23 none
            // above.
            pic.text[static_cast<size_t>(mb)] = mb % 11 != 7;  // some neighbours are not text
        }
        for (const bool cabac : {false, true}) {
            SCOPED_TRACE(testing::Message() << "frame " << f << (cabac ? " CABAC" : " CAVLC"));
            text_picture copy = pic;
            // The first frame runs the portable kernels, the second those the flags select.
            round_trip(copy, cabac, f ? ns_util::krv_cpu::sse2 | ns_util::krv_cpu::sse41 : 0, &seen);
            if (HasFatalFailure()) return;
        }
    }
    // Text on screenshots gives flat blocks, two-colour blocks and antialiased palettes.
    for (const char* kind : {"mode 0, all flat", "mode 0, two colours", "mode 0, palette, text left", "mode 1, palette",
                             "mode 2, palette, text left"})
        EXPECT_GT(seen.kinds[kind], 0) << kind;
}

}  // namespace
