// CAVLC syntax: residual blocks at the edges of the standard's ranges and their error
// codes, the end-of-slice test, te(v) and the screen-content flags; the residual parsers'
// nC rule, neighbour counts and block bookkeeping (CABAC against a scripted syntax). The
// general residual_block_cavlc decoding is checked against an independent writer in
// tests/peers/codec/avc/cavlc_writer_peer.py.
#include "codec/avc/krv_dec_mb_syntax.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/avc/krv_residual_parser.h"

namespace krv_dec_mb_syntax_test {

using namespace ns_avc;

// Bytes of a bit string ("0101 …", spaces ignored), zero-padded to whole bytes.
std::vector<uint8_t> bytes_of(const std::string& bits) {
    std::vector<uint8_t> out;
    int n = 0;
    for (char c : bits) {
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// A syntax object of the kind over its own reader.
struct reading {
    krvCDecBitstream reader;
    krvCAVLCDecMBSyntax plain_syntax;
    krvScCAVLCDecMBSyntax sc_syntax;
    krvCAVLCDecMBSyntax* syntax;
    explicit reading(int kind) : syntax(kind == 1 ? &sc_syntax : &plain_syntax) {
        plain_syntax.bits = sc_syntax.bits = &reader;
    }
};

struct block_case {
    const char* name;
    std::string bits;
    int nc, max_coeff;
    uint32_t expect_rc;
    std::vector<std::pair<int, int>> coefficients;  // (storage index, value)
    int last, count, consumed;
};

TEST(cavlc_syntax, residual_blocks_at_the_edges_of_the_ranges) {
    const block_case kCases[] = {
        // nC 8..16, TotalCoeff 16: no total_zeros; 16 levels of 2.
        {"nC 8-16 with TotalCoeff 16",
         "111100 10" + repeat("010", 15),
         8,
         16,
         0,
         {{0, 2}, {4, 2}, {15, 2}, {11, 2}},
         15,
         16,
         6 + 2 + 45},
        // level_prefix 15 with suffixLength 0: a 12-bit suffix (levelCode 36, level 20).
        {"level_prefix 15, 12-bit suffix",
         "000101 0000000000000001 000000000110 1",
         0,
         16,
         0,
         {{0, 20}},
         0,
         1,
         35},
        // level_prefix 16: a 13-bit suffix (level 2100).
        {"level_prefix 16, extended escape",
         "000101 00000000000000001 0000001000110 1",
         0,
         16,
         0,
         {{0, 2100}},
         0,
         1,
         37},
        // AC: TotalCoeff 1 + total_zeros 14 = 15 lands on scan position 15.
        {"AC block ends on position 15", "01 0 000000010", 0, 15, 0, {{15, 1}}, 15, 1, 12},
        {"one position too many", "01 0 000000001", 0, 15, kCavlcTooManyCoeffs, {}, 0, 0, 0},
        {"undefined coeff_token", "0000000000000000 1", 0, 16, kCavlcBadCoeffToken, {}, 0, 0, 0},
        // Codes have at most 14, 12 and 9 leading zeros by nC class: more are no code, not
        // TotalCoeff 0.
        {"15 leading zeros at nC 0", "000000000000000 1", 0, 16, kCavlcBadCoeffToken, {}, 0, 0, 0},
        {"14 leading zeros at nC 2", "00000000000000 1", 2, 16, kCavlcBadCoeffToken, {}, 0, 0, 0},
        {"12 leading zeros at nC 5", "000000000000 1", 5, 16, kCavlcBadCoeffToken, {}, 0, 0, 0},
        // TotalCoeff 2, total_zeros 7, then a run of 7 ("0001", the shortest of the runs
        // past 6): the levels land on scan positions 8 and 0 (stored 6 and 0).
        {"run of 7 after 7 zeros", "001 00 0011 0001", 0, 16, 0, {{6, 1}, {0, 1}}, 6, 2, 13},
        // The same with a run of 14.
        {"run beyond zerosLeft", "001 00 0011 00000000001", 0, 16, kCavlcNegativeZeros, {}, 0, 0, 0},
        // Zeros past the data as level_prefix: capped, never an endless count.
        {"level_prefix past the data", "000101", 0, 16, kCavlcLevelPrefixTooLong, {}, 0, 0, 0},
    };
    reading r(0);
    krvCDecBitstream& reader = r.reader;
    krvCAVLCDecMBSyntax* syntax = r.syntax;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = bytes_of(c.bits);
        reader.Init(data.data(), static_cast<int32_t>(data.size()));
        int16_t coefficients[16] = {};
        krvCoeffBlock block{coefficients, 0, 0};
        ASSERT_EQ(syntax->ReadResidualBlockCavlc(&block, c.nc, c.max_coeff), c.expect_rc);
        if (c.expect_rc) continue;
        for (const auto& [index, value] : c.coefficients)
            EXPECT_EQ(coefficients[index], value) << index;
        EXPECT_EQ(block.last, c.last);
        EXPECT_EQ(block.count, c.count);
        EXPECT_EQ(reader.BitsConsumed(), c.consumed);
    }
}

TEST(cavlc_syntax, chroma_dc_blocks_take_positions_as_indices) {
    reading r(0);
    krvCDecBitstream& reader = r.reader;
    krvCAVLCDecMBSyntax* syntax = r.syntax;
    // TotalCoeff 2, TrailingOnes 1 ("000110"), sign −, level 3 (levelCode 4 − 2 = 2: "001"),
    // total_zeros 1 ("01"), run_before 1 with zerosLeft 1 ("0").
    const std::vector<uint8_t> data = bytes_of("000110 1 001 01 0");
    reader.Init(data.data(), static_cast<int32_t>(data.size()));
    int16_t dc[4] = {};
    krvCoeffBlock block{dc, 0, 0};
    ASSERT_EQ(syntax->ReadChromaDcCavlc(&block), 0u);
    EXPECT_EQ(dc[2], -1);
    EXPECT_EQ(dc[0], 3);
    EXPECT_EQ(block.last, 2);
    EXPECT_EQ(block.count, 2);
}

TEST(cavlc_syntax, end_of_slice_and_small_elements) {
    reading r(0);
    krvCDecBitstream& reader = r.reader;
    krvCAVLCDecMBSyntax* plain = &r.plain_syntax;
    krvCAVLCDecMBSyntax* sc = &r.sc_syntax;
    EXPECT_NE(dynamic_cast<krvScCAVLCDecMBSyntax*>(krvCAVLCDecMBSyntax::Create(1).get()), nullptr);
    EXPECT_EQ(dynamic_cast<krvScCAVLCDecMBSyntax*>(krvCAVLCDecMBSyntax::Create(0).get()), nullptr);
    struct end_case {
        const char* name;
        std::string bits;
        int skip;
        uint32_t expect;
    };
    const end_case kEnds[] = {
        {"last byte 0x80 right after the macroblock", "10110110 10000000", 8, 1},
        {"a stop bit inside the last byte", "1011 1000", 4, 1},
        {"trailing zero bytes keep it going", "10110110 10000000 00000000", 8, 0},
        {"more than 8 bits left", "10110110 10000000", 7, 0},
        {"data used up", "10110110", 8, 1},
    };
    for (const auto& c : kEnds) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = bytes_of(c.bits);
        reader.Init(data.data(), static_cast<int32_t>(data.size()));
        reader.SkipBits(c.skip);
        EXPECT_EQ(plain->ReadEndOfSlice(), c.expect);
    }
    // te(v) with largest index 1 reads one inverted bit; above, ue(v).
    std::vector<uint8_t> data = bytes_of("1 0 011");
    reader.Init(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(plain->ReadRefIdx(1, 0), 0u);
    EXPECT_EQ(plain->ReadRefIdx(1, 0), 1u);
    EXPECT_EQ(plain->ReadRefIdx(3, 0), 2u);
    // Screen-content flags are ue(v) with any non-zero value meaning 1; the plain class reads nothing.
    data = bytes_of("00101 1 010 101 0000001");
    reader.Init(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(plain->ReadTextResidualFlag(), 0u);
    EXPECT_EQ(reader.BitsConsumed(), 0);
    EXPECT_EQ(sc->ReadTextResidualFlag(), 1u);
    EXPECT_EQ(sc->ReadIntraCopyFlag(), 0u);
    EXPECT_EQ(sc->ReadNeighbourVectorFlag(), 1u);
    EXPECT_EQ(sc->ReadBits(3), 5u);
    EXPECT_EQ(sc->ReadBits(0), 0u);
    EXPECT_EQ(plain->ReadBits(3), 0u);
    int16_t mvd[2];
    data = bytes_of("011 00100");
    reader.Init(data.data(), static_cast<int32_t>(data.size()));
    plain->ReadMvd(0, mvd);
    EXPECT_EQ(mvd[0], -1);
    EXPECT_EQ(mvd[1], 2);
}

// A block sequence cut at every byte, each cut in a buffer of exactly its size: every
// read stays inside it (under the sanitizers), and a cut block either fails or reads past
// the end, which the slice decoder then refuses.
TEST(cavlc_syntax, a_cut_block_sequence_never_reads_outside_its_bytes) {
    const std::string whole = "111100 10" + repeat("010", 15) + "000101 0000000000000001 000000000110 1" +
                              "000101 00000000000000001 0000001000110 1" + "01 0 000000010";
    const std::vector<uint8_t> data = bytes_of(whole);
    krvCDecBitstream reader;
    auto syntax = krvCAVLCDecMBSyntax::Create(0);
    syntax->bits = &reader;
    const int kNc[4] = {8, 0, 0, 0}, kMax[4] = {16, 16, 16, 15};
    for (size_t cut = 1; cut < data.size(); ++cut) {
        std::vector<uint8_t> exact(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
        reader.Init(exact.data(), static_cast<int32_t>(exact.size()));
        uint32_t rc = 0;
        for (int b = 0; b < 4 && rc == 0; ++b) {
            int16_t c[16] = {};
            krvCoeffBlock block{c, 0, 0};
            rc = syntax->ReadResidualBlockCavlc(&block, kNc[b], kMax[b]);
        }
        EXPECT_TRUE(rc != 0 || reader.BitsConsumed() > 8 * static_cast<int64_t>(cut)) << cut;
    }
}

// ---- Residual parsers

// Answers residual reads from a script of counts, recording the calls.
struct scripted_syntax final : krvCAVLCDecMBSyntax {
    struct call {
        int kind;  // 0 CAVLC, 1 chroma DC, 2 CABAC, 3 text CABAC
        int a, b;  // nC and maxNumCoeff, or category/plane and block index
    };
    std::vector<call> calls;
    std::vector<uint8_t> counts;
    size_t next = 0;

    uint8_t take(krvCoeffBlock* block) {
        const uint8_t n = next < counts.size() ? counts[next++] : 0;
        block->count = n;
        for (int i = 0; i < 16; ++i)
            block->coefficients[i] = static_cast<int16_t>(next * 100 + i);
        return n;
    }
    uint32_t ReadResidualBlockCavlc(krvCoeffBlock* block, int nc, int max) override {
        calls.push_back({0, nc, max});
        take(block);
        return 0;
    }
    uint32_t ReadCavlcBlocks(const krvCavlcBlockRun& run) override {
        return krv_read_cavlc_run(
            run, [&](krvCoeffBlock* block, int nc) { return ReadResidualBlockCavlc(block, nc, run.max_num_coeff); });
    }
    uint32_t ReadChromaDcCavlc(krvCoeffBlock* block) override {
        calls.push_back({1, 0, 0});
        block->count = 0;
        return 0;
    }
    uint32_t ReadResidualBlockCabac(krvCoeffBlock* block, int category, int index, int) override {
        calls.push_back({2, category, index});
        take(block);
        return 0;
    }
    uint32_t ReadScResidualBlockCabac(krvCoeffBlock* block, int plane, int index) override {
        calls.push_back({3, plane, index});
        take(block);
        return 0;
    }
};

struct parser_fixture : ::testing::Test {
    krvMbContext ctx{};
    std::vector<std::array<uint8_t, 24>> total = std::vector<std::array<uint8_t, 24>>(4);
    krvMbInfoArrays arrays{};
    krvMbInfoCursor cursor{};
    krvMbInfoCursor* cursor_ptr = &cursor;
    scripted_syntax script;
    krvIDecMBSyntax* syntax = &script;
    std::vector<int16_t> luma_values = std::vector<int16_t>(17 * 16);
    std::vector<int16_t> chroma_values = std::vector<int16_t>(10 * 16);
    krvCoeffBlock luma[17];
    krvCoeffBlock chroma[10];
    uint32_t column = 0;

    parser_fixture() {
        arrays.total_coeff = reinterpret_cast<uint8_t(*)[24]>(total.data());
        cursor.SetPosition(arrays, 3);  // 2 × 2 macroblocks, the bottom-right one
        for (int i = 0; i < 17; ++i)
            luma[i] = {luma_values.data() + 16 * i, 0, 0};
        for (int i = 0; i < 10; ++i)
            chroma[i] = {chroma_values.data() + 16 * i, 0, 0};
        ctx.column_coeff = &column;
    }
    std::unique_ptr<krvCResidualParser> make(int kind, int cabac) {
        uint32_t rc = 1;
        auto p = krvCResidualParser::Create(&ctx, &cursor_ptr, &syntax, luma, chroma, &rc, kind, cabac);
        EXPECT_EQ(rc, 0u);
        p->width_mbs = 2;
        return p;
    }
};

TEST_F(parser_fixture, neighbour_counts_and_the_nc_rule) {
    auto p = make(0, 0);
    // The first macroblock of a slice: every neighbour cell 64, nC 0.
    ctx.avail = 0;
    p->LoadNeighbourCounts();
    EXPECT_EQ(ctx.nnz[4], 64);
    EXPECT_EQ(ctx.nnz[11], 64);
    EXPECT_EQ(ctx.nnz[1], 64);
    EXPECT_EQ(ctx.nnz[40], 64);
    ctx.cbp_luma = 1;
    script.counts = {0, 0, 0, 0};
    ASSERT_EQ(p->ParseLuma(0), 0u);
    EXPECT_EQ(script.calls[0].a, 0) << "nC of the slice's first block";

    // Top from the column entry and bytes 18, 19, 22, 23; left from the cache's right column
    // and bytes 17, 19, 21, 23.
    ctx.avail = kAvailTop | kAvailLeft;
    column = 0x04030201;
    for (int i = 0; i < 24; ++i)
        total[1][i] = static_cast<uint8_t>(100 + i), total[2][i] = static_cast<uint8_t>(200 + i);
    for (int r = 0; r < 4; ++r)
        ctx.nnz[15 + 8 * r] = static_cast<uint8_t>(10 + r);
    p->LoadNeighbourCounts();
    const uint8_t expect_top[4] = {1, 2, 3, 4};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ctx.nnz[4 + i], expect_top[i]);
    EXPECT_EQ(ctx.nnz[1], 118);
    EXPECT_EQ(ctx.nnz[26], 123);
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(ctx.nnz[11 + 8 * r], 10 + r);
    EXPECT_EQ(ctx.nnz[8], 217);
    EXPECT_EQ(ctx.nnz[40], 223);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(ctx.nnz[kNnzLumaCell[k]], 0);

    // nC: (a + b + 1) / 2 with both present; the present one alone; above 17 refused.
    struct nc_case {
        uint8_t above, left;
        int nc;
        uint32_t rc;
    };
    const nc_case kNc[] = {{3, 4, 4, 0},   {64, 7, 7, 0},   {9, 64, 9, 0},
                           {64, 64, 0, 0}, {17, 17, 17, 0}, {18, 64, 0, kResidualLumaNcTooLarge}};
    for (const auto& c : kNc) {
        ctx.nnz[4] = c.above;
        ctx.nnz[11] = c.left;
        script.calls.clear();
        script.next = 0;
        EXPECT_EQ(p->ParseLuma(0), c.rc);
        if (!c.rc) {
            EXPECT_EQ(script.calls[0].a, c.nc) << int(c.above) << "," << int(c.left);
        }
    }
}

TEST_F(parser_fixture, cavlc_luma_chroma_and_intra_16x16_bookkeeping) {
    auto p = make(0, 0);
    ctx.avail = 0;
    // Intra 16x16 with a zero luma pattern: the DC block only, the luma cells stay 0.
    p->LoadNeighbourCounts();
    ctx.cbp_luma = 0;
    script.counts = {5};
    ASSERT_EQ(p->ParseIntra16x16(), 0u);
    ASSERT_EQ(script.calls.size(), 1u);
    EXPECT_EQ(script.calls[0].b, 16);
    EXPECT_EQ(luma[16].count, 5);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(ctx.nnz[kNnzLumaCell[k]], 0);
    // With the pattern: 16 AC blocks of 15 coefficients, counts into the record in raster order.
    script.calls.clear();
    script.next = 0;
    ctx.cbp_luma = 15;
    script.counts = {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
    p->LoadNeighbourCounts();
    ASSERT_EQ(p->ParseIntra16x16(), 0u);
    EXPECT_EQ(script.calls[1].b, 15);
    EXPECT_EQ(total[3][2], 5) << "block 4 sits at raster position 2";
    EXPECT_EQ(total[3][5], 4) << "block 3 at raster position 5";

    // An 8x8 block of interleaved counts 3, 0, 0, 1: values permuted, the cache keeps the
    // single counts, the record the 8x8 count in all four places.
    script.calls.clear();
    script.next = 0;
    script.counts = {3, 0, 0, 1};
    ctx.cbp_luma = 1;
    p->LoadNeighbourCounts();
    ASSERT_EQ(p->ParseLuma(1), 0u);
    const uint8_t expect_cells[4] = {3, 0, 0, 1};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ctx.nnz[kNnzLumaCell[i]], expect_cells[i]);
    for (int r : {0, 1, 4, 5})
        EXPECT_EQ(total[3][r], 3);
    for (int i = 0; i < 64; ++i) {
        const int src = kCavlc8x8Permutation[i];
        EXPECT_EQ(luma[0].coefficients[i], (src / 16 + 1) * 100 + src % 16) << i;
    }

    // Chroma: both DC blocks, then with pattern 2 the AC blocks of 15 coefficients.
    script.calls.clear();
    script.next = 0;
    script.counts = {1, 2, 3, 4, 5, 6, 7, 8};
    ctx.cbp_chroma = 2;
    ASSERT_EQ(p->ParseChroma(), 0u);
    ASSERT_EQ(script.calls.size(), 10u);
    EXPECT_EQ(script.calls[0].kind, 1);
    EXPECT_EQ(script.calls[2].b, 15);
    EXPECT_EQ(total[3][16], 1);
    EXPECT_EQ(total[3][23], 8);
}

TEST_F(parser_fixture, text_residual_of_screen_content_streams) {
    auto p = make(1, 0);
    ctx.avail = 0;
    p->LoadNeighbourCounts();
    ctx.cbp_chroma = 1;
    script.counts = std::vector<uint8_t>(8, 2);
    ASSERT_EQ(p->ParseTextChroma(), 0u);
    ASSERT_EQ(script.calls.size(), 8u) << "chroma pattern 1 still parses eight blocks";
    for (const auto& c : script.calls)
        EXPECT_EQ(c.b, 16);
    script.calls.clear();
    ctx.cbp_luma = 4;
    ASSERT_EQ(p->ParseTextLuma(), 0u);
    ASSERT_EQ(script.calls.size(), 4u);
    EXPECT_EQ(script.calls[0].b, 16);
    EXPECT_EQ(make(0, 0)->ParseTextChroma(), 0u) << "the plain class has no text residual";
}

TEST_F(parser_fixture, cabac_parsers_pass_categories_and_block_indices) {
    auto p = make(0, 1);
    p->intra = 1;
    ctx.avail = 0;
    p->LoadNeighbourCounts();
    ctx.cbp_luma = 0b1001;
    script.counts = {1, 2, 3, 4, 9};
    ASSERT_EQ(p->ParseLuma(0), 0u);
    ASSERT_EQ(script.calls.size(), 8u) << "8x8 blocks 0 and 3";
    EXPECT_EQ(script.calls[0].a, 2);
    EXPECT_EQ(script.calls[0].b, 0);
    EXPECT_EQ(script.calls[1].b, 1);
    EXPECT_EQ(script.calls[2].b, 4) << "block 2 at raster position 4";
    EXPECT_EQ(total[3][5], 4);
    script.calls.clear();
    script.next = 0;
    ASSERT_EQ(p->ParseLuma(1), 0u);
    ASSERT_EQ(script.calls.size(), 2u);
    EXPECT_EQ(script.calls[0].a, 5);
    for (int k = 12; k < 16; ++k)
        EXPECT_EQ(ctx.nnz[kNnzLumaCell[k]], script.counts[1]) << "category 5 counts in all four";
    for (int r : {10, 11, 14, 15})
        EXPECT_EQ(total[3][r], script.counts[1]);

    script.calls.clear();
    script.next = 0;
    script.counts = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    ctx.cbp_chroma = 2;
    ASSERT_EQ(p->ParseChroma(), 0u);
    ASSERT_EQ(script.calls.size(), 10u);
    EXPECT_EQ(script.calls[0].a, 3);
    EXPECT_EQ(script.calls[1].b, 1) << "DC block index = plane";
    EXPECT_EQ(script.calls[9].a, 4);
    EXPECT_EQ(script.calls[9].b, 7) << "AC block index 4 · plane + k";
    EXPECT_EQ(total[3][16], 1);
    EXPECT_EQ(total[3][23], 8);

    script.calls.clear();
    ctx.cbp_luma = 0;
    ASSERT_EQ(p->ParseIntra16x16(), 0u);
    ASSERT_EQ(script.calls.size(), 1u);
    EXPECT_EQ(script.calls[0].a, 0);

    auto sc = make(1, 1);
    script.calls.clear();
    ctx.cbp_chroma = 1;
    ASSERT_EQ(sc->ParseTextChroma(), 0u);
    ASSERT_EQ(script.calls.size(), 8u);
    EXPECT_EQ(script.calls[7].kind, 3);
    EXPECT_EQ(script.calls[7].a, 1);
    EXPECT_EQ(script.calls[7].b, 7);
}

}  // namespace
