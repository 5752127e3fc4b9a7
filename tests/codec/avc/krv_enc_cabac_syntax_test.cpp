// The CABAC macroblock writer against an arithmetic encoder written from the standard's
// clauses (cabac_test_encoder.h): every element's bins and contexts, the residual blocks,
// the engine's output with its held words, carries, flush and the restart after I_PCM.
#include "codec/avc/krv_enc_cabac_syntax.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "tests/codec/avc/cabac_test_encoder.h"

using namespace ns_avc;

namespace krv_enc_cabac_syntax_test {

constexpr int kBypass = -1;
constexpr int kTerminate = -2;
struct bin {
    int ctx;  // a context, kBypass or kTerminate
    int value;
};

// Records of a picture of 2 × 2 macroblocks, and a writer on one of them.
struct records {
    static constexpr int kMbs = 4;
    std::vector<uint8_t> type = std::vector<uint8_t>(kMbs, kMbI4x4);
    std::vector<uint32_t> cbp = std::vector<uint32_t>(kMbs), cbf = std::vector<uint32_t>(kMbs);
    std::vector<uint32_t> mvd = std::vector<uint32_t>(16 * kMbs);
    std::vector<int8_t> ref = std::vector<int8_t>(4 * kMbs);
    std::vector<uint8_t> chroma = std::vector<uint8_t>(kMbs);
    krvMbInfoArrays arrays() {
        krvMbInfoArrays a{};
        a.mb_type = type.data();
        a.cbp = cbp.data();
        a.cbf = cbf.data();
        a.mvd = reinterpret_cast<uint32_t(*)[16]>(mvd.data());
        a.ref = reinterpret_cast<int8_t(*)[4]>(ref.data());
        a.chroma_pred_mode = chroma.data();
        return a;
    }
};

// Exposes the coder's bins to drive it directly.
class raw_writer final : public krvCABACEncMBSyntax {
public:
    using krvCABACEncMBSyntax::Bypass;
    using krvCABACEncMBSyntax::Decision;
    using krvCABACEncMBSyntax::krvCABACEncMBSyntax;
    using krvCABACEncMBSyntax::Terminate;
};

struct writer_fixture {
    records rec;
    krvEncMbContext context{};
    krvEncMbInfoCursor cursor{};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
    krvCEncBitstream bits;
    raw_writer writer;
    std::vector<uint8_t> initial;

    // The writer at macroblock `mb` with the given neighbours, I-slice contexts at QP 26
    // (or model 0 of P slices), after a two-byte header.
    explicit writer_fixture(int mb = 0, uint8_t avail = 0, int model = 3, uint32_t cpu = 0)
        : writer(0, cpu, &context, &cursor) {
        EXPECT_EQ(writer.AllocTables(), 0u);
        context.width_mbs = 2;
        context.avail = avail;
        cursor.SetPosition(rec.arrays(), mb);
        writer.InitContexts(model, 26);
        initial.assign(writer.states(), writer.states() + 460);
        bits.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
        bits.PutBits(16, 0xA55A);
        EXPECT_EQ(writer.SetBitWriter(&bits), 0u);
    }
    // The slice data after the header, once the code is closed.
    std::vector<uint8_t> data() {
        writer.WriteEndOfSlice(1);
        return {buffer.begin() + 2, buffer.begin() + bits.GetBitPos() / 8};
    }
    std::vector<uint8_t> expected(const std::vector<bin>& bins) const {
        miravon::test::cabac_test_encoder ref(initial.data());
        for (const bin& b : bins) {
            if (b.ctx == kBypass) {
                ref.bypass(b.value);
            } else if (b.ctx == kTerminate) {
                ref.terminate(b.value);
            } else {
                ref.decision(b.ctx, b.value);
            }
        }
        ref.terminate(1);
        return ref.bytes();
    }
};

std::vector<bin> repeat(int ctx, int value, int n) {
    return std::vector<bin>(static_cast<size_t>(n), bin{ctx, value});
}
std::vector<bin> operator+(std::vector<bin> a, const std::vector<bin>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(cabac_writer, elements_code_their_bins_at_their_contexts) {
    const struct {
        const char* name;
        void (*write)(krvIEncMBSyntax&);
        std::vector<bin> bins;
        int model = 3;
    } kCases[] = {
        {"mb_qp_delta 0: one 0", [](krvIEncMBSyntax& w) { w.WriteQpDelta(0); }, {{60, 0}}},
        {"mb_qp_delta -1 is 2: 1 1 0",
         [](krvIEncMBSyntax& w) { w.WriteQpDelta(-1); },
         {{60, 1}, {62, 1}, {63, 0}}},
        {"mb_qp_delta 51 is written -1",
         [](krvIEncMBSyntax& w) { w.WriteQpDelta(51); },
         {{60, 1}, {62, 1}, {63, 0}}},
        {"mb_qp_delta after a non-zero one",
         [](krvIEncMBSyntax& w) { w.WriteQpDelta(1), w.WriteQpDelta(0); },
         {{60, 1}, {62, 0}, {61, 0}}},
        {"a zero pattern clears the delta flag",
         [](krvIEncMBSyntax& w) { w.WriteQpDelta(1), w.WriteCodedBlockPattern(0), w.WriteQpDelta(0); },
         {{60, 1}, {62, 0}, {73, 0}, {74, 0}, {75, 0}, {76, 0}, {77, 0}, {60, 0}}},
        {"I_NxN: one bin", [](krvIEncMBSyntax& w) { w.WriteMbType(0, 1); }, {{3, 0}}},
        {"I_16x16 mode 2, chroma 1, luma",
         [](krvIEncMBSyntax& w) { w.WriteMbType(19, 1); },
         {{3, 1}, {kTerminate, 0}, {6, 1}, {7, 1}, {8, 0}, {9, 1}, {10, 0}}},
        {"I_16x16 mode 3, no residual",
         [](krvIEncMBSyntax& w) { w.WriteMbType(4, 1); },
         {{3, 1}, {kTerminate, 0}, {6, 0}, {7, 0}, {9, 1}, {10, 1}}},
        {"P types 000 011 010 001",
         [](krvIEncMBSyntax& w) {
             w.WriteMbType(0, 0), w.WriteMbType(1, 0), w.WriteMbType(2, 0), w.WriteMbType(3, 0);
         },
         {{14, 0},
          {15, 0},
          {16, 0},
          {14, 0},
          {15, 1},
          {17, 1},
          {14, 0},
          {15, 1},
          {17, 0},
          {14, 0},
          {15, 0},
          {16, 1}},
         0},
        {"intra in P: I_NxN and I_16x16",
         [](krvIEncMBSyntax& w) { w.WriteMbType(5, 0), w.WriteMbType(6 + 4 + 2, 0); },
         {{14, 1}, {17, 0}, {14, 1}, {17, 1}, {kTerminate, 0}, {18, 0}, {19, 1}, {19, 0}, {20, 1}, {20, 0}},
         0},
        {"mb_skip_flag",
         [](krvIEncMBSyntax& w) { w.WriteSkipFlag(1), w.WriteSkipFlag(0); },
         {{11, 1}, {11, 0}},
         0},
        {"intra_chroma_pred_mode 0 and 3",
         [](krvIEncMBSyntax& w) { w.WriteChromaPredMode(0), w.WriteChromaPredMode(3); },
         {{64, 0}, {64, 1}, {67, 1}, {67, 1}}},
        {"prev flag and rem mode 6, least significant first",
         [](krvIEncMBSyntax& w) { w.WritePrevIntraPredFlag(0), w.WriteRemIntraPredMode(6); },
         {{68, 0}, {69, 0}, {69, 1}, {69, 1}}},
        {"sub_mb_types 1, 00, 011, 010",
         [](krvIEncMBSyntax& w) {
             const uint8_t t[4] = {0, 1, 2, 3};
             w.WriteSubMbTypes(t);
         },
         {{21, 1}, {21, 0}, {22, 0}, {21, 0}, {22, 1}, {23, 1}, {21, 0}, {22, 1}, {23, 0}},
         0},
        {"ref_idx 2", [](krvIEncMBSyntax& w) { w.WriteRefIdx(3, 2, 0); }, {{54, 1}, {58, 1}, {59, 0}}, 0},
        {"mvd (0, -10): prefix of 9, suffix 1 in EG3, sign",
         [](krvIEncMBSyntax& w) { w.WriteMvd(0, krvPackMvd(0, -10)); },
         std::vector<bin>{{40, 0}, {47, 1}, {50, 1}, {51, 1}, {52, 1}} + repeat(53, 1, 5) +
             std::vector<bin>{{kBypass, 0}, {kBypass, 0}, {kBypass, 0}, {kBypass, 1}, {kBypass, 1}},
         0},
        {"mvd (3, 0): prefix 1 1 1 0",
         [](krvIEncMBSyntax& w) { w.WriteMvd(0, krvPackMvd(3, 0)); },
         {{40, 1}, {43, 1}, {44, 1}, {45, 0}, {kBypass, 0}, {47, 0}},
         0},
        {"transform_size_8x8_flag", [](krvIEncMBSyntax& w) { w.WriteTransform8x8Flag(1); }, {{399, 1}}},
        {"coded_block_pattern 0x2f",
         [](krvIEncMBSyntax& w) { w.WriteCodedBlockPattern(0x2f); },
         {{73, 1}, {73, 1}, {73, 1}, {73, 1}, {77, 1}, {81, 1}}},
        {"coded_block_pattern 1: inner neighbours without residual",
         [](krvIEncMBSyntax& w) { w.WriteCodedBlockPattern(1); },
         {{73, 1}, {73, 0}, {73, 0}, {76, 0}, {77, 0}}},
        {"end_of_slice_flag 0", [](krvIEncMBSyntax& w) { w.WriteEndOfSlice(0); }, {{kTerminate, 0}}},
    };
    for (const auto& c : kCases) {
        writer_fixture f(0, 0, c.model);
        c.write(f.writer);
        EXPECT_EQ(f.data(), f.expected(c.bins)) << c.name;
    }
}

// I_PCM's mb_type ends the code (bin 1, terminate 1, the flush) on a byte boundary, in I and
// in P slices; the samples follow as they are and a new code starts after them. The slice's
// end_of_slice_flag 1 flushes to a byte boundary as well.
TEST(cabac_writer, i_pcm_and_the_end_of_a_slice_flush_to_a_byte_boundary) {
    for (const bool p_slice : {false, true}) {
        SCOPED_TRACE(p_slice ? "P slice" : "I slice");
        writer_fixture f(0, 0, p_slice ? 0 : 3);
        miravon::test::cabac_test_encoder ref(f.initial.data());
        f.writer.WriteMbType(p_slice ? 30 : 25, p_slice ? 0 : 1);
        if (p_slice) {
            ref.decision(14, 1);
            ref.decision(17, 1);
        } else {
            ref.decision(3, 1);
        }
        ref.terminate(1);
        EXPECT_EQ(f.bits.GetBitPos() % 8, 0u) << "the samples start on a byte";
        const std::vector<uint8_t> samples = {0x00, 0xFF, 0x80, 0x01, 0x5A};
        for (uint8_t v : samples)
            f.bits.PutByte(v);
        f.writer.RestartAfterPcm();
        ref.raw_bytes_after_flush(samples);
        f.writer.WriteQpDelta(0);
        ref.decision(60, 0);
        f.writer.WriteEndOfSlice(1);
        ref.terminate(1);
        EXPECT_EQ(f.bits.GetBitPos() % 8, 0u) << "the slice ends on a byte";
        EXPECT_EQ(std::vector<uint8_t>(f.buffer.begin() + 2, f.buffer.begin() + f.bits.GetBitPos() / 8), ref.bytes());
    }
}

TEST(cabac_writer, residual_blocks) {
    const int16_t lone16th[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1};
    const int16_t fifteen[16] = {15};
    const int16_t fourteen[16] = {14};
    // A lone 16th coefficient: fifteen 0 flags, no last flag, the level and its sign. The
    // intra block without neighbours takes condTermA and condTermB 1.
    {
        writer_fixture f;
        f.writer.WriteResidualBlockCabac(lone16th, 1, 2, 0, 1);
        EXPECT_EQ(f.data(), f.expected(std::vector<bin>{{96, 1}} +
                                       std::vector<bin>{{134, 0},
                                                        {135, 0},
                                                        {136, 0},
                                                        {137, 0},
                                                        {138, 0},
                                                        {139, 0},
                                                        {140, 0},
                                                        {141, 0},
                                                        {142, 0},
                                                        {143, 0},
                                                        {144, 0},
                                                        {145, 0},
                                                        {146, 0},
                                                        {147, 0},
                                                        {148, 0}} +
                                       std::vector<bin>{{248, 0}, {kBypass, 1}}));
        EXPECT_EQ(f.rec.cbf[0], 1u);
    }
    // Magnitude 15: 14 one-bins and the zero-order suffix 0; 14: thirteen and a 0.
    {
        writer_fixture f;
        f.writer.WriteResidualBlockCabac(fifteen, 1, 2, 5, 0);
        EXPECT_EQ(f.data(), f.expected(std::vector<bin>{{93, 1}, {134, 1}, {195, 1}, {248, 1}} +
                                       repeat(252, 1, 13) + std::vector<bin>{{kBypass, 0}, {kBypass, 0}}));
        EXPECT_EQ(f.rec.cbf[0], 1u << 5);
    }
    {
        writer_fixture f;
        f.writer.WriteResidualBlockCabac(fourteen, 1, 2, 0, 0);
        EXPECT_EQ(f.data(), f.expected(std::vector<bin>{{93, 1}, {134, 1}, {195, 1}, {248, 1}} +
                                       repeat(252, 1, 12) + std::vector<bin>{{252, 0}, {kBypass, 0}}));
    }
    // Two coefficients: the level contexts move from state 0 to state 1 after a 1.
    {
        const int16_t two[16] = {3, 0, -1};
        writer_fixture f;
        f.writer.WriteResidualBlockCabac(two, 2, 2, 0, 0);
        EXPECT_EQ(f.data(), f.expected({{93, 1},
                                        {134, 1},
                                        {195, 0},
                                        {135, 0},
                                        {136, 1},
                                        {197, 1},
                                        {248, 0},
                                        {kBypass, 1},
                                        {249, 1},
                                        {252, 1},
                                        {252, 0},
                                        {kBypass, 0}}));
    }
    // An empty chroma DC block: coded_block_flag 0, no bit set.
    {
        writer_fixture f;
        f.writer.WriteResidualBlockCabac(fifteen, 0, 3, 1, 0);
        EXPECT_EQ(f.data(), f.expected({{97, 0}}));
        EXPECT_EQ(f.rec.cbf[0], 0u);
    }
    // An 8x8 block: no coded_block_flag, the quadrant's four bits, contexts of the 8x8 tables.
    {
        const int16_t block[64] = {0, 0, 2};
        writer_fixture f;
        f.writer.WriteResidualBlock8x8Cabac(block, 1, 4, 1);
        EXPECT_EQ(f.data(),
                  f.expected({{402, 0}, {403, 0}, {404, 1}, {418, 1}, {427, 1}, {431, 0}, {kBypass, 0}}));
        EXPECT_EQ(f.rec.cbf[0], 0xccu);
    }
}

TEST(cabac_writer, neighbour_contexts) {
    // Macroblock 2 (left column, second row): only the top neighbour exists. An inter block
    // at the left edge takes condTermA 0, an intra one 1; the top's bit 12 gives condTermB.
    for (const int intra : {0, 1}) {
        for (const uint32_t top_bit : {0u, 1u}) {
            writer_fixture f(2, kAvailTop);
            f.rec.cbf[0] = top_bit << 12;
            const int16_t one[16] = {1};
            f.writer.WriteResidualBlockCabac(one, 1, 2, 0, intra);
            const int ctx = 93 + intra + 2 * static_cast<int>(top_bit);
            EXPECT_EQ(f.data(), f.expected({{ctx, 1}, {134, 1}, {195, 1}, {248, 0}, {kBypass, 0}}))
                << "intra " << intra << " top " << top_bit;
        }
    }
    // mb_skip_flag and the I mb_type count neighbours that are not skipped / not I_NxN.
    {
        writer_fixture f(3, kAvailTop | kAvailLeft, 0);
        f.rec.type[1] = kMbPSkip;
        f.rec.type[2] = kMbP16x16;
        f.writer.WriteSkipFlag(0);
        EXPECT_EQ(f.data(), f.expected({{12, 0}}));
    }
    {
        writer_fixture f(3, kAvailTop | kAvailLeft);
        f.rec.type[1] = kMbI16x16;
        f.rec.type[2] = kMbI4x4;
        f.writer.WriteMbType(0, 1);
        EXPECT_EQ(f.data(), f.expected({{4, 0}}));
    }
    // coded_block_pattern: a left neighbour with residual in its right 8x8 blocks gives 0,
    // a skipped top gives 1; chroma counts an I_PCM neighbour.
    {
        writer_fixture f(3, kAvailTop | kAvailLeft, 0);
        f.rec.type[2] = kMbP16x16;
        f.rec.cbp[2] = 0x02;  // left: top-right 8x8 coded, bottom-right not
        f.rec.type[1] = kMbPSkip;
        f.writer.WriteCodedBlockPattern(0);
        // b0: A = 0 (left's block 1 coded), B = 1 (skip) → 75; b1: A = 1 (b0 not coded), B = 1 → 76;
        // b2: A = 1 (left's block 3 not coded), B = 1 (b0) → 76; b3 → 76. Chroma: left has 0, top skip.
        EXPECT_EQ(f.data(), f.expected({{75, 0}, {76, 0}, {76, 0}, {76, 0}, {77, 0}}));
    }
    {
        writer_fixture f(3, kAvailTop | kAvailLeft);
        f.rec.type[2] = kMbIPcm;
        f.rec.cbp[2] = 63;
        f.rec.type[1] = kMbI4x4;
        f.rec.cbp[1] = 0x10;
        f.writer.WriteCodedBlockPattern(0x20);
        // Luma: A = 0 from I_PCM, B = 1 from the top's blocks without residual, 1 inside;
        // chroma bin 0: A = 1, B = 1 → 80; bin 1: A = 1, B = 0 (top's chroma is 1) → 82.
        EXPECT_EQ(f.data(), f.expected({{75, 0}, {76, 0}, {75, 0}, {76, 0}, {80, 1}, {82, 1}}));
    }
    // mvd: the sum of the neighbours' absolute differences picks the first context.
    {
        writer_fixture f(3, kAvailTop | kAvailLeft, 0);
        f.rec.mvd[16 * 2 + 3] = static_cast<uint32_t>(krvPackMvd(-20, 1));
        f.rec.mvd[16 * 1 + 12] = static_cast<uint32_t>(krvPackMvd(13, 1));
        f.writer.WriteMvd(0, krvPackMvd(0, 0));
        EXPECT_EQ(f.data(), f.expected({{42, 0}, {47, 0}}));
    }
    // ref_idx: a neighbour partition past reference 0 counts, inside the macroblock too.
    {
        writer_fixture f(3, kAvailTop | kAvailLeft, 0);
        f.rec.type[1] = kMbP16x16;
        f.rec.type[2] = kMbP16x16;
        f.rec.ref[4 * 1 + 3] = 1;  // top's bottom-right: above block 1
        f.rec.ref[4 * 3 + 0] = 2;  // this macroblock's block 0: left of block 1
        f.writer.WriteRefIdx(3, 0, 1);
        EXPECT_EQ(f.data(), f.expected({{57, 0}}));
    }
    // transform_size_8x8_flag reads bit 31 of the neighbours and sets its own.
    {
        writer_fixture f(3, kAvailTop | kAvailLeft);
        f.rec.cbf[2] = kCbfTransform8x8;
        f.writer.WriteTransform8x8Flag(1);
        EXPECT_EQ(f.data(), f.expected({{400, 1}}));
        EXPECT_EQ(f.rec.cbf[3], kCbfTransform8x8);
    }
}

TEST(cabac_writer, kernel_choice_and_creation) {
    krvEncMbContext context{};
    krvEncMbInfoCursor cursor{};
    krv_result rc = 1;
    auto plain = krvCreateCabacMbSyntax(0, 0, &rc, 0, &context, &cursor);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(plain->decision_kernel(), &EncodeDecision);
    auto fast = krvCreateCabacMbSyntax(0, ns_util::krv_cpu::sse2, &rc, 0, &context, &cursor);
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(fast->decision_kernel(), &krv_encode_decision_cmov);
    EXPECT_EQ(plain->SetBitWriter(nullptr), kCabacSyntaxNullBitWriter);
    // A bit writer without a buffer is taken but not started.
    krvCEncBitstream empty;
    EXPECT_EQ(plain->SetBitWriter(&empty), 0u);
    EXPECT_EQ(plain->bit_writer(), &empty);
}

// Random bins through both coders, with the held 0xffff words, carries into them, the
// flush's own carry, and I_PCM samples between two codes.
TEST(cabac_writer, engine_output_equals_the_standard_encoder) {
    bool flush_carry = false;
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        std::mt19937 rng(seed);
        for (const uint32_t cpu : {0u, ns_util::krv_cpu::sse2}) {
            writer_fixture f(0, 0, 3, cpu);
            miravon::test::cabac_test_encoder ref(f.initial.data());
            const int n = 50 + static_cast<int>(rng() % 400);
            // Skewed bins on few contexts drive low towards long runs of ones.
            const int skew = static_cast<int>(rng() % 3);
            for (int i = 0; i < n; ++i) {
                const uint32_t r = rng();
                const int kind = static_cast<int>(r % 16);
                const int value = skew == 0            ? static_cast<int>(r >> 8 & 1)
                                  : (r >> 8) % 64 < 62 ? skew - 1
                                                       : 2 - skew;
                if (kind == 0) {
                    f.writer.Bypass(static_cast<uint32_t>(value));
                    ref.bypass(value);
                } else if (kind == 1) {
                    f.writer.Terminate(0);
                    ref.terminate(0);
                } else if (kind == 2 && i % 97 == 0) {
                    // I_PCM: the code ends, samples follow, a new code starts after them.
                    f.writer.Terminate(1);
                    ref.terminate(1);
                    std::vector<uint8_t> samples(5 + r % 7);
                    for (uint8_t& s : samples)
                        s = static_cast<uint8_t>(rng());
                    for (uint8_t s : samples)
                        f.bits.PutByte(s);
                    f.writer.RestartAfterPcm();
                    ref.raw_bytes_after_flush(samples);
                } else {
                    const int ctx = static_cast<int>((r >> 16) % (skew ? 3 : 460));
                    f.writer.Decision(static_cast<uint32_t>(value), ctx);
                    ref.decision(ctx, value);
                }
            }
            const krvCabacEncState& e = f.writer.engine();
            flush_carry |= ((e.low + e.range - 2) >> e.bits) != 0;
            ref.terminate(1);
            ASSERT_EQ(f.data(), ref.bytes()) << "seed " << seed << " cpu " << cpu;
        }
    }
    EXPECT_TRUE(flush_carry) << "no sequence carried out of the flush";
}

// A slice too large for its buffer: the code never writes past it, with either decision
// kernel, through held words, residual blocks, I_PCM and the final flush.
TEST(cabac_writer, overflow_stays_inside_the_buffer) {
    for (const uint32_t cpu : {0u, ns_util::krv_cpu::sse2}) {
        for (const int size : {3, 40, 300, 2000}) {
            writer_fixture f(0, 0, 3, cpu);
            std::vector<uint8_t> buffer(size + 64, 0xEE);
            buffer[0] = 0x12, buffer[1] = 0x34;
            f.bits.Init(buffer.data(), size);
            f.bits.PutBits(16, 0x1234);
            ASSERT_EQ(f.writer.SetBitWriter(&f.bits), 0u);
            std::mt19937 rng(static_cast<uint32_t>(size));
            int16_t block[64];
            for (int mb = 0; mb < 30; ++mb) {
                f.writer.WriteMbType(mb % 7 == 3 ? 25 : 1 + mb % 24, 1);
                if (mb % 7 == 3) {
                    for (int i = 0; i < 384; ++i)
                        f.bits.PutByte(static_cast<uint8_t>(rng()));
                    f.writer.RestartAfterPcm();
                    continue;
                }
                f.writer.WriteQpDelta(static_cast<int>(rng() % 52) - 26);
                for (int16_t& c : block)
                    c = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
                f.writer.WriteResidualBlock8x8Cabac(block, 64, 4 * (mb & 3), 1);
                f.writer.WriteResidualBlockCabac(block, 16, 2, mb & 15, 1);
                f.writer.WriteMvd(mb & 15, krvPackMvd(static_cast<int>(rng() % 4000) - 2000, 0));
                f.writer.WriteEndOfSlice(mb == 29);
            }
            EXPECT_TRUE(f.bits.Overflowed()) << size;
            for (size_t i = static_cast<size_t>(size); i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], 0xEE) << "size " << size << " cpu " << cpu << " byte " << i;
        }
    }
}

TEST(cabac_writer, screen_content_elements) {
    krvEncMbContext context{};
    context.width_mbs = 2;
    records rec;
    krvEncMbInfoCursor cursor{};
    cursor.SetPosition(rec.arrays(), 0);
    krv_result rc = 1;
    auto w = krvCreateCabacMbSyntax(0, 0, &rc, 1, &context, &cursor);
    ASSERT_NE(dynamic_cast<krvScCABACEncMBSyntax*>(w.get()), nullptr);
    w->InitContexts(3, 30);
    EXPECT_EQ(w->states()[460], 0x44);  // pStateIdx 34, MPS 0
    EXPECT_EQ(w->states()[465], 0x7D);  // pStateIdx 62, MPS 1
    const std::vector<uint8_t> initial(w->states(), w->states() + 466);
    std::vector<uint8_t> buffer(4096);
    krvCEncBitstream bits;
    bits.Init(buffer.data(), 4096);
    bits.PutBits(16, 0x0001);
    w->SetBitWriter(&bits);

    const int16_t lone16th[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    w->WriteMbType(26, 1);  // text: its own bin only
    w->WriteMbType(0, 1);   // I_NxN after a 0 text bin
    w->SetTextMode(0);
    w->WriteMbType(0, 1);  // no text bin
    w->WriteScResidualFlag(1), w->WriteScCopyFlag(0), w->WriteScNoDisplacementFlag(1);
    w->WriteFlag(1), w->WriteBits(3, 5), w->WriteSignedValue(-2);
    w->WriteScResidualBlock(lone16th, 1, 1, 0);
    w->WriteEndOfSlice(1);

    miravon::test::cabac_test_encoder ref(initial.data(), initial.size());
    ref.decision(460, 1);
    ref.decision(460, 0), ref.decision(3, 0);
    ref.decision(3, 0);
    ref.decision(463, 1), ref.decision(464, 0), ref.decision(465, 1);
    for (const int b : {1, 1, 0, 1, 1, 1, 0, 0, 1})  // the flag, 101, then 4 in EG0: 110 01
        ref.bypass(b);
    ref.decision(101, 1);
    for (int i = 0; i < 15; ++i)
        ref.decision(151 + i, 0);
    ref.decision(267, 1), ref.decision(271, 0), ref.bypass(0);
    ref.terminate(1);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 2, buffer.begin() + bits.GetBitPos() / 8), ref.bytes());
    EXPECT_EQ(rec.cbf[0], 1u << 16);
}

}  // namespace
