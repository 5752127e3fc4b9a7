// The macroblock-layer writers: CAVLC elements and residual blocks bit for bit, the null
// writer, and the bit-writer checks of the common part.
#include "codec/avc/krv_enc_mb_syntax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ns_avc;

namespace krv_enc_mb_syntax_test {

struct cavlc_fixture {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(256, 0);
    krvCEncBitstream bits;
    std::unique_ptr<krvCAVLCEncMBSyntax> syntax = krvCreateCavlcMbSyntax(0, 0);
    cavlc_fixture() {
        bits.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
        syntax->SetBitWriter(&bits);
    }
    std::string text() {
        const uint32_t n = bits.GetBitPos();
        bits.FlushBits();
        std::string t;
        for (uint32_t i = 0; i < n; ++i)
            t += (buffer[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
        return t;
    }
};

// A residual block as the transform hands it over: levels highest frequency first, the
// zeros below each level.
struct block_case {
    const char* name;
    int nc;
    int max_num_coeff;
    int total_zeros;
    std::vector<int16_t> levels;
    std::vector<uint8_t> runs;
    const char* bits;
};

TEST(cavlc_writer, elements) {
    const struct {
        const char* name;
        void (*write)(krvIEncMBSyntax&);
        const char* bits;
    } kCases[] = {
        {"ue(0) is the bit 1", [](krvIEncMBSyntax& s) { s.WriteMbType(0, 1); }, "1"},
        {"ue(254): 15 bits", [](krvIEncMBSyntax& s) { s.WriteMbType(254, 1); }, "000000011111111"},
        {"ue(255): 17 bits", [](krvIEncMBSyntax& s) { s.WriteMbType(255, 1); }, "00000000100000000"},
        {"te, largest 1, reference 0 then 1",
         [](krvIEncMBSyntax& s) { s.WriteRefIdx(1, 0, 0), s.WriteRefIdx(1, 1, 2); }, "10"},
        {"te, largest 2, is ue", [](krvIEncMBSyntax& s) { s.WriteRefIdx(2, 1, 0); }, "010"},
        {"se(mb_qp_delta) -1", [](krvIEncMBSyntax& s) { s.WriteQpDelta(-1); }, "011"},
        // Steps outside -26..25 go the other way round the 52 QPs.
        {"mb_qp_delta 27 is written -25", [](krvIEncMBSyntax& s) { s.WriteQpDelta(27); }, "00000110011"},
        {"mb_qp_delta -27 is written 25", [](krvIEncMBSyntax& s) { s.WriteQpDelta(-27); }, "00000110010"},
        {"mvd (1, -2) as se, se",
         [](krvIEncMBSyntax& s) { s.WriteMvd(0, int32_t(uint32_t(uint16_t(-2)) << 16 | 1)); }, "01000101"},
        {"flags, rem mode in 3 bits",
         [](krvIEncMBSyntax& s) {
             s.WriteTransform8x8Flag(1), s.WritePrevIntraPredFlag(0), s.WriteRemIntraPredMode(5);
         },
         "10101"},
        {"sub_mb_types 0 1 2 3",
         [](krvIEncMBSyntax& s) {
             const uint8_t t[4] = {0, 1, 2, 3};
             s.WriteSubMbTypes(t);
         },
         "101001100100"},
        {"CABAC-only slots write nothing",
         [](krvIEncMBSyntax& s) {
             s.WriteEndOfSlice(1), s.WriteSkipFlag(1), s.InitContexts(0, 26), s.SaveState(), s.RestoreState();
             const int16_t c[16] = {1};
             s.WriteResidualBlockCabac(c, 1, 2, 0, 1), s.WriteResidualBlock8x8Cabac(c, 1, 0, 1);
             s.WriteScResidualFlag(1), s.WriteFlag(1), s.WriteBits(3, 7), s.WriteSignedValue(3);
         },
         ""},
    };
    for (const auto& c : kCases) {
        cavlc_fixture f;
        c.write(*f.syntax);
        EXPECT_EQ(f.text(), c.bits) << c.name;
    }
}

TEST(cavlc_writer, residual_blocks) {
    const block_case kCases[] = {
        {"chroma DC, TotalCoeff 0", kNcChromaDc, 4, 0, {}, {}, "01"},
        {"4x4 empty blocks by nC", 0, 16, 0, {}, {}, "1"},
        {"nC 8: six-bit token of an empty block", 8, 16, 0, {}, {}, "000011"},
        // Token 0 of (1, 1) is 01, sign 1; total_zeros 3 for TotalCoeff 1 is 0011; no run.
        {"one coefficient: no run_before", 0, 16, 3, {-1}, {3}, "0110011"},
        // Sixteen coefficients: levels only, no total_zeros and no runs.
        {"sixteen coefficients: no total_zeros",
         0,
         16,
         0,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         // token (3, 16) 0000000000001000, three signs 000, thirteen levels of 1 with
         // suffixLength 1 after the first (code 0: "1"+"0"), 2 bits each.
         "0000000000001000"
         "000"
         "1"
         "10"
         "10"
         "10"
         "10"
         "10"
         "10"
         "10"
         "10"
         "10"
         "10"
         "10"
         "10"},
        // Three trailing ones, then a fourth 1 coded as an ordinary level (suffixLength 0,
        // levelCode 0: the bit 1), TotalCoeff 4 at nC 0 is 000011; total_zeros 0 for four: 00011.
        {"fourth one after three trailing ones",
         0,
         16,
         0,
         {1, -1, 1, 1},
         {0, 0, 0, 0},
         "000011"
         "010"
         "1"
         "00011"},
    };
    for (const auto& c : kCases) {
        cavlc_fixture f;
        f.syntax->WriteResidualBlockCavlc(static_cast<uint8_t>(c.levels.size()), c.nc, c.max_num_coeff,
                                          c.total_zeros, c.levels.data(), c.runs.data());
        EXPECT_EQ(f.text(), c.bits) << c.name;
    }
}

// The level escapes: one level after three trailing ones at suffixLength 0 (TotalCoeff 4,
// nC 0, token 000011 and the signs 000), so the level's bits follow bit 13.
TEST(cavlc_writer, level_table_and_computed_paths_agree_on_their_edges) {
    const struct {
        int level;
        const char* bits;  // level_prefix and level_suffix
    } kCases[] = {
        // levelCode 124 at suffixLength 0: prefix 15, r = 94 in 12 bits (table path).
        {63,
         "0000000000000001"
         "000001011110"},
        {-64,
         "0000000000000001"
         "000001100001"},  // levelCode 127, r = 97
        {64,
         "0000000000000001"
         "000001100000"},  // computed: levelCode 126, r = 96
        {-65,
         "0000000000000001"
         "000001100011"},  // computed: levelCode 129, r = 99
        // r = 4096 exactly: levelCode 4126, level 2064: prefix 16 and thirteen zero bits.
        {2064,
         "00000000000000001"
         "0000000000000"},
        {2063,
         "0000000000000001"
         "111111111110"},  // r = 4094 still takes prefix 15
    };
    for (const auto& c : kCases) {
        cavlc_fixture f;
        const int16_t levels[4] = {1, 1, 1, static_cast<int16_t>(c.level)};
        const uint8_t runs[4] = {};
        f.syntax->WriteResidualBlockCavlc(4, 0, 16, 0, levels, runs);
        EXPECT_EQ(f.text(), std::string("000011000") + c.bits + "00011") << c.level;
    }
}

TEST(cavlc_writer, null_writer_and_bit_writer_checks) {
    std::vector<uint8_t> buffer(16, 0xAB);
    krvCEncBitstream bits;
    bits.Init(buffer.data(), 16);
    auto fake = krvCreateNullMbSyntax(0);
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->SetBitWriter(nullptr), kMbSyntaxNullBitWriter);
    EXPECT_EQ(fake->SetBitWriter(&bits), 0u);
    krvIEncMBSyntax& s = *fake;
    s.WriteMbType(3, 1), s.WriteQpDelta(7), s.WriteEndOfSlice(1);
    EXPECT_EQ(fake->WriteUe(12), 0u);
    EXPECT_EQ(bits.GetBitPos(), 0u);

    auto sc = krvCreateCavlcMbSyntax(0, 1);
    ASSERT_NE(dynamic_cast<krvScCAVLCEncMBSyntax*>(sc.get()), nullptr);
    EXPECT_EQ(sc->SetBitWriter(nullptr), kMbSyntaxNullBitWriter);
    EXPECT_EQ(sc->bit_writer(), nullptr);
    sc->SetBitWriter(&bits);
    sc->WriteScCopyFlag(1), sc->WriteFlag(1), sc->WriteBits(4, 0x1A), sc->WriteSignedValue(-1);
    sc->AlignZero();
    sc->WriteByte(0x5C);
    bits.FlushBits();
    // ue 010 | 1 | 1010 | se 011, zeros to the byte, then 0x5C.
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(buffer[1], 0x60);
    EXPECT_EQ(buffer[2], 0x5C);
    EXPECT_EQ(dynamic_cast<krvScCAVLCEncMBSyntax*>(krvCreateCavlcMbSyntax(0, 0).get()), nullptr);
}

}  // namespace
