// The residual writers: which blocks they hand to the syntax writer, in which order, with
// which nC, category and index, and what they leave in the records.
#include "codec/avc/krv_enc_residual_writer.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ns_avc;

namespace krv_enc_residual_writer_test {

struct block_call {
    int kind;  // 0 CAVLC, 1 CABAC 4x4, 2 CABAC 8x8, 3 CABAC screen block
    int count;
    int nc_or_cat;
    int max_or_block;
    const int16_t* data;
};

class recording_syntax final : public krvCAVLCEncMBSyntax {
public:
    recording_syntax() : krvCAVLCEncMBSyntax(0) {}
    krv_result WriteResidualBlockCavlc(uint8_t total_coeff, int32_t nc, int32_t max_num_coeff, int32_t,
                                       const int16_t* levels, const uint8_t*) override {
        calls.push_back({0, total_coeff, nc, max_num_coeff, levels});
        return 0;
    }
    krv_result WriteResidualBlockCabac(const int16_t* c, int32_t count, int32_t cat, int32_t block,
                                       int32_t intra) override {
        calls.push_back({1, count, cat, block, c});
        last_intra = intra;
        return 0;
    }
    krv_result WriteResidualBlock8x8Cabac(const int16_t* c, int32_t count, int32_t block, int32_t) override {
        calls.push_back({2, count, 0, block, c});
        return 0;
    }
    krv_result WriteScResidualBlock(const int16_t* c, int32_t count, int32_t plane, int32_t block) override {
        calls.push_back({3, count, plane, block, c});
        return 0;
    }
    std::vector<block_call> calls;
    int last_intra = -1;
};

// Macroblock 3 of a 2 × 2 picture with its records and 17 + 10 descriptors, block b's count
// b + 1 (luma) and 20 + b (chroma), its coefficients at 64 · index.
struct residual_fixture {
    krvEncMbContext context{};
    recording_syntax syntax;
    std::vector<uint8_t> counts = std::vector<uint8_t>(4 * 24);
    uint8_t (*count_entry)[24] = reinterpret_cast<uint8_t (*)[24]>(counts.data()) + 3;
    std::vector<int16_t> coefficients = std::vector<int16_t>(64 * 27);
    std::vector<uint8_t> runs = std::vector<uint8_t>(16 * 27);
    krvEncCodedBlock luma[17]{};
    krvEncCodedBlock chroma[10]{};
    uint8_t cbp_luma = 0, cbp_chroma = 0;
    uint32_t line = 0;
    std::unique_ptr<krvCResidualWriter> writer;

    residual_fixture(uint8_t avail, int cabac, int kind = 0) {
        context.avail = avail;
        context.width_mbs = 2;
        context.nz_line = &line;
        for (int i = 0; i < 27; ++i) {
            krvEncCodedBlock& b = i < 17 ? luma[i] : chroma[i - 17];
            b = {coefficients.data() + 64 * i, coefficients.data() + 64 * i + 32, runs.data() + 16 * i,
                 static_cast<uint8_t>(i < 17 ? i + 1 : i + 3), 0};
        }
        const krvResidualWriterSetup setup{&context,     &syntax,   luma,        chroma,
                                           &count_entry, &cbp_luma, &cbp_chroma, &context.avail};
        writer = krvCreateResidualWriter(setup, kind, cabac);
        writer->SetWidthInMbs(2);
    }
};

// nC of every luma block: the standard's rule written out from the counts, against the
// writer's cache, for each availability; the left counts come from the cache's right column
// (the previous macroblock), the top ones from the count line.
TEST(residual_writer, cavlc_luma_nc_by_availability) {
    const uint8_t left[4] = {3, 0, 7, 16}, top[4] = {1, 5, 0, 9};
    for (const uint8_t avail : {uint8_t{0}, kAvailLeft, kAvailTop, uint8_t(kAvailLeft | kAvailTop)}) {
        residual_fixture f(avail, 0);
        for (int y = 0; y < 4; ++y)
            f.context.nz_cache[krvNzLuma(3, y)] = left[y];
        std::memcpy(&f.line, top, 4);
        uint8_t current[16];
        for (int r = 0; r < 16; ++r)
            current[r] = (*f.count_entry)[r] = static_cast<uint8_t>((r * 5) % 11);
        f.cbp_luma = 15;
        f.writer->WriteLuma(0);
        ASSERT_EQ(f.syntax.calls.size(), 16u);
        for (int b = 0; b < 16; ++b) {
            const int r = kLumaRasterOfCoding[b], x = r & 3, y = r >> 2;
            const bool has_a = x > 0 || (avail & kAvailLeft), has_b = y > 0 || (avail & kAvailTop);
            const int na = x > 0 ? current[r - 1] : left[y], nb = y > 0 ? current[r - 4] : top[x];
            const int want = has_a && has_b ? (na + nb + 1) >> 1 : has_a ? na : has_b ? nb : 0;
            EXPECT_EQ(f.syntax.calls[b].nc_or_cat, want) << "avail " << int(avail) << " block " << b;
            EXPECT_EQ(f.syntax.calls[b].max_or_block, 16);
            EXPECT_EQ(f.syntax.calls[b].count, b + 1);
        }
    }
}

TEST(residual_writer, cavlc_blocks_by_pattern) {
    // Intra 16x16: DC with block 0's nC and 16 coefficients, then 15-coefficient AC blocks.
    {
        residual_fixture f(0, 0);
        f.writer->WriteLuma16x16();
        ASSERT_EQ(f.syntax.calls.size(), 1u);
        EXPECT_EQ(f.syntax.calls[0].count, 17);
        EXPECT_EQ(f.syntax.calls[0].max_or_block, 16);
        f.cbp_luma = 15;
        f.writer->WriteLuma16x16();
        ASSERT_EQ(f.syntax.calls.size(), 18u);
        EXPECT_EQ(f.syntax.calls[17].max_or_block, 15);
    }
    // Chroma pattern 1: the two DC blocks only (nC marker, four coefficients); pattern 2 adds
    // the eight AC blocks, whose nC reads the chroma neighbours' counts.
    {
        residual_fixture f(kAvailLeft | kAvailTop, 0);
        f.cbp_chroma = 1;
        f.writer->WriteChroma();
        ASSERT_EQ(f.syntax.calls.size(), 2u);
        for (const auto& c : f.syntax.calls)
            EXPECT_TRUE(c.nc_or_cat == kNcChromaDc && c.max_or_block == 4);
        EXPECT_EQ(f.syntax.calls[1].data, f.chroma[kCrDcDescriptor].levels);
        f.syntax.calls.clear();
        f.cbp_chroma = 2;
        uint8_t(*records)[24] = reinterpret_cast<uint8_t(*)[24]>(f.counts.data());
        records[1][16 + 2] = 6;  // top's bottom-left Cb
        records[2][16 + 1] = 2;  // left's top-right Cb
        records[3][16 + 0] = 4;  // this Cb block 0
        f.writer->WriteChroma();
        ASSERT_EQ(f.syntax.calls.size(), 10u);
        EXPECT_EQ(f.syntax.calls[2].nc_or_cat, (2 + 6 + 1) >> 1);  // Cb 0
        EXPECT_EQ(f.syntax.calls[3].nc_or_cat, (4 + 0 + 1) >> 1);  // Cb 1: left is Cb 0
        EXPECT_EQ(f.syntax.calls[9].max_or_block, 15);
        EXPECT_EQ(f.syntax.calls[9].data, f.chroma[8].levels);
    }
    // The 8x8 transform in CAVLC: four interleaved 4x4 lists per quadrant; the record then
    // holds their OR for every 4x4 block of the quadrant, the cache the single counts.
    {
        residual_fixture f(0, 0);
        f.cbp_luma = 2;
        const uint8_t quadrant1[4] = {1, 0, 2, 0};  // raster 2, 3, 6, 7
        for (int k = 0; k < 4; ++k)
            (*f.count_entry)[kLumaRasterOfCoding[4 + k]] = quadrant1[k];
        f.writer->WriteLuma(1);
        ASSERT_EQ(f.syntax.calls.size(), 4u);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ((*f.count_entry)[kLumaRasterOfCoding[4 + k]], 3);
            EXPECT_EQ(f.context.nz_cache[krvNzLuma(2 + (k & 1), k >> 1)], quadrant1[k]);
        }
    }
}

TEST(residual_writer, cabac_blocks_categories_and_indices) {
    residual_fixture f(0, 1);
    f.writer->SetIntra(1);
    f.cbp_luma = 15;
    f.writer->WriteLuma16x16();
    ASSERT_EQ(f.syntax.calls.size(), 17u);
    EXPECT_EQ(f.syntax.calls[0].nc_or_cat, 0);
    EXPECT_EQ(f.syntax.calls[0].data, f.luma[kLumaDcDescriptor].scanned);
    EXPECT_EQ(f.syntax.last_intra, 1);
    for (int b = 0; b < 16; ++b) {
        EXPECT_EQ(f.syntax.calls[1 + b].nc_or_cat, 1);
        EXPECT_EQ(f.syntax.calls[1 + b].max_or_block, kLumaRasterOfCoding[b]);
        EXPECT_EQ(f.syntax.calls[1 + b].data, f.luma[b].scanned + 1);  // AC from the second value
    }
    // The 8x8 transform: one call per coded quadrant, block 4 × quadrant.
    f.syntax.calls.clear();
    f.cbp_luma = 0b1010;
    f.writer->WriteLuma(1);
    ASSERT_EQ(f.syntax.calls.size(), 2u);
    EXPECT_TRUE(f.syntax.calls[0].kind == 2 && f.syntax.calls[0].max_or_block == 4);
    EXPECT_TRUE(f.syntax.calls[1].kind == 2 && f.syntax.calls[1].max_or_block == 12);
    f.syntax.calls.clear();
    f.writer->WriteLuma(0);
    ASSERT_EQ(f.syntax.calls.size(), 8u);
    EXPECT_EQ(f.syntax.calls[4].max_or_block, 10);  // quadrant 3 starts at raster 10
    EXPECT_EQ(f.syntax.calls[4].nc_or_cat, 2);
    // Chroma: DC of Cb and Cr (category 3, 0 and 1), then with pattern 2 the AC blocks.
    f.syntax.calls.clear();
    f.cbp_chroma = 2;
    f.writer->WriteChroma();
    ASSERT_EQ(f.syntax.calls.size(), 10u);
    EXPECT_TRUE(f.syntax.calls[1].nc_or_cat == 3 && f.syntax.calls[1].max_or_block == 1);
    EXPECT_TRUE(f.syntax.calls[9].nc_or_cat == 4 && f.syntax.calls[9].max_or_block == 7);
    EXPECT_EQ(f.syntax.calls[9].data, f.chroma[8].scanned + 1);
}

// Screen residual has no chroma DC: the chroma of each plane goes as four whole 16-coefficient
// blocks, eight in all, in CAVLC (nC from the chroma neighbours) and in CABAC.
TEST(residual_writer, screen_chroma_is_eight_whole_blocks_without_dc) {
    for (const int cabac : {0, 1}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        residual_fixture f(0, cabac, 1);
        f.cbp_chroma = 2;
        f.writer->WriteScChroma();
        ASSERT_EQ(f.syntax.calls.size(), 8u);
        for (int k = 0; k < 8; ++k) {
            const block_call& c = f.syntax.calls[size_t(k)];
            const krvEncCodedBlock& b = f.chroma[5 * (k / 4) + k % 4];
            EXPECT_EQ(c.kind, cabac ? 3 : 0);
            EXPECT_EQ(c.count, b.count);
            if (cabac) {
                EXPECT_EQ(c.nc_or_cat, 1);  // the chroma block set
                EXPECT_EQ(c.max_or_block, k);
                EXPECT_EQ(c.data, b.scanned);  // from the first value: no DC taken out
            } else {
                EXPECT_EQ(c.max_or_block, 16);
                EXPECT_NE(c.nc_or_cat, kNcChromaDc);
                EXPECT_EQ(c.data, b.levels);
            }
        }
    }
}

}  // namespace
