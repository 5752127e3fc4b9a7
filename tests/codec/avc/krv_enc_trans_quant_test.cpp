// Encoder lookup tables and the transform-and-quantisation owner: motion-vector costs from
// the Exp-Golomb code lengths, the level table against the standard's Table A-1, the flat and
// matrix quantisation tables, table selection, entropy modes, and the plain kernels' worked
// cases.
#include "codec/avc/krv_enc_trans_quant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <cstring>
#include <random>
#include <vector>

#include "codec/avc/krv_reconstruction.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace krv_enc_trans_quant_test {

using namespace ns_avc;
namespace qt = krv_quant_tables;

// ---- lookup tables

// Length of ue(v) written out bit by bit: leading zeros, the one, the suffix.
int exp_golomb_length(uint32_t code) {
    // zeros ends as the position of the highest set bit of code + 1, and the code holds that many
    // zeros, the one and as many suffix bits. Code 0 gives 1 bit, codes 1 and 2 give 3, and code 3
    // (code + 1 = 4, zeros = 2) gives 5.
    int zeros = 0;
    while ((code + 1) >> (zeros + 1))
        ++zeros;
    return 2 * zeros + 1;
}

// Owns one set of encoder tables for the length of a test. Members initialise in declaration
// order, so t is zeroed before krvInitEncTables fills it; swapping the two would wipe the result.
// The destructor frees whatever the return code was, and tests check rc before they read t.
struct tables_holder {
    krvEncTables t{};
    uint32_t rc = krvInitEncTables(&t, 0x1234);
    ~tables_holder() { krvFreeEncTables(&t); }
};

// Recomputes the whole cost table from the code length and compares entry by entry, then checks
// how the rows and the matrix tables are laid out in memory, since other code indexes them by
// those offsets.
TEST(enc_tables, motion_vector_costs_are_lambda_times_the_code_length) {
    tables_holder h;
    ASSERT_EQ(h.rc, 0u);
    const krvEncTables& t = h.t;
    EXPECT_EQ(t.range, 8344);
    for (int q = 0; q < 52; ++q) {
        SCOPED_TRACE(q);
        // A row has 16689 = 2 · 8344 + 1 entries, and its pointer aims at the middle one, so a
        // signed vector difference indexes it directly. Differences outside ±8344 would read a
        // neighbouring row or leave the table.
        ASSERT_EQ(t.mv_cost_row[q], t.mv_cost + q * 16689 + 8344);
        const int lambda = krvMvCostLambda(q);
        EXPECT_EQ(t.mv_cost_row[q][0], lambda);
        EXPECT_EQ(t.mv_cost_row[q][1], 3 * lambda);
        EXPECT_EQ(t.mv_cost_row[q][-1], 3 * lambda);
        EXPECT_EQ(t.mv_cost_row[q][2], 5 * lambda);
        for (int d = -8344; d <= 8344; ++d) {
            // The signed mapping of se(v): 1, -1, 2, -2 become codes 1, 2, 3, 4. The costs of d
            // and -d come out equal here because both codes of such a pair have the same length.
            const uint32_t code = d > 0 ? uint32_t(2 * d - 1) : uint32_t(-2 * d);
            ASSERT_EQ(t.mv_cost_row[q][d], lambda * exp_golomb_length(code)) << d;
        }
    }
    // The largest entry: d = 8344 is code 16687 and d = -8344 is code 16688. Both have 14 leading
    // zeros and so 29 bits, and with a lambda of 91 the cost is 91 · 29 = 2639.
    EXPECT_EQ(t.mv_cost_row[51][8344], 2639);
    EXPECT_EQ(t.mv_cost_row[51][-8344], 2639);
    // The rows for QP 0 to 15 share one lambda and must be byte for byte the same; QP 16 is the
    // first to differ. The row pointer is moved back by 8344 to compare from the row's first
    // entry, two bytes per entry.
    for (int q = 1; q < 16; ++q)
        EXPECT_EQ(std::memcmp(t.mv_cost_row[q] - 8344, t.mv_cost, 16689 * 2), 0) << q;
    EXPECT_NE(std::memcmp(t.mv_cost_row[16] - 8344, t.mv_cost, 16689 * 2), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.mv_cost) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.matrix_tables) % 32, 0u);
    // The four matrix tables sit in one block, and these are byte offsets. A 4x4 table takes 2
    // lists · 52 QPs · 16 values · 2 bytes = 3328, an 8x8 table 13312, so the starts are 0, 3328,
    // 6656 and 19968 and the end is 33280. Each start is a multiple of 32, so the alignment of the
    // block carries over to all four tables.
    const auto* block = reinterpret_cast<const uint8_t*>(t.matrix_tables);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(t.bias4x4), block);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(t.mf4x4), block + 3328);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(t.bias8x8), block + 6656);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(t.mf8x8), block + 19968);
    EXPECT_EQ(19968 + 2 * 52 * 64 * 2, 33280);
}

// Fails the first and then the second allocation. With the first one failing, matrix_tables is
// still obtained, so the initialiser does not stop at the first failure. The struct can therefore
// hold either pointer alone, and krvFreeEncTables has to cope with both cases and leave both
// pointers null.
TEST(enc_tables, a_failed_allocation_leaves_what_was_obtained_for_the_owner) {
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        krvEncTables t{};
        ns_util::krv_aligned_malloc_fail_nth(nth);
        EXPECT_EQ(krvInitEncTables(&t, 7), kEncTablesNoMemory);
        // The failure hook lives outside the test, so it is put back to 0 right after the call
        // under test and does not reach later allocations.
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(t.mv_cost == nullptr, nth == 1);
        EXPECT_EQ(t.matrix_tables == nullptr, nth == 2);
        krvFreeEncTables(&t);  // the leak check of the sanitized run sees the rest
        EXPECT_EQ(t.mv_cost, nullptr);
        EXPECT_EQ(t.matrix_tables, nullptr);
    }
}

// Table A-1 of the standard, typed from it: level_idc, MaxMBPS, MaxFS, MaxDpbMbs, MaxBR
// (1000 bit/s), vertical vector range in full samples (half of the range's extent).
TEST(enc_tables, level_rows_follow_the_standard) {
    struct row { const char* name; int idc, mbps, fs, dpb, br, vmv; };
    // The bound is kLevelCount, so a surplus row does not compile, and a missing one would be
    // zero-filled and fail the name check below.
    const row kA1[kLevelCount] = {
        {"1", 10, 1485, 99, 396, 64, 64},          {"1b", 9, 1485, 99, 396, 128, 64},
        {"1.1", 11, 3000, 396, 900, 192, 128},     {"1.2", 12, 6000, 396, 2376, 384, 128},
        {"1.3", 13, 11880, 396, 2376, 768, 128},   {"2", 20, 11880, 396, 2376, 2000, 128},
        {"2.1", 21, 19800, 792, 4752, 4000, 256},  {"2.2", 22, 20250, 1620, 8100, 4000, 256},
        {"3", 30, 40500, 1620, 8100, 10000, 256},  {"3.1", 31, 108000, 3600, 18000, 14000, 512},
        {"3.2", 32, 216000, 5120, 20480, 20000, 512}, {"4", 40, 245760, 8192, 32768, 20000, 512},
        {"4.1", 41, 245760, 8192, 32768, 50000, 512}, {"4.2", 42, 522240, 8704, 34816, 50000, 512},
        {"5", 50, 589824, 22080, 110400, 135000, 512}, {"5.1", 51, 983040, 36864, 184320, 240000, 512},
        {"5.2", 52, 2073600, 36864, 184320, 240000, 512}, {"6", 60, 4177920, 139264, 696320, 240000, 8192},
        {"6.1", 61, 8355840, 139264, 696320, 480000, 8192}, {"6.2", 62, 16711680, 139264, 696320, 800000, 8192},
    };
    // Rows are compared by index, so the order of the encoder's table is checked along with its
    // values, with 1b between 1 and 1.1.
    for (int i = 0; i < kLevelCount; ++i) {
        SCOPED_TRACE(kA1[i].name);
        const krvLevelLimits& l = kKrvLevelTable[i];
        EXPECT_STREQ(l.name, kA1[i].name);
        EXPECT_EQ(l.level_idc, kA1[i].idc);
        EXPECT_EQ(l.max_dpb_mbs, kA1[i].dpb);
        EXPECT_EQ(l.max_br, kA1[i].br);
        EXPECT_EQ(l.max_vmv_range, kA1[i].vmv);
        // Index 13 is the row of level 4.2. Its name, level_idc, DPB size, bit rate and vector
        // range have already been compared above; the two values that differ from the typed table
        // are the macroblock rate, 491520 against 522240, and the frame size, 8192 against 8704.
        if (i == 13) {
            // Level 4.2 keeps the encoder's own, smaller limits: the automatic choice moves
            // to level 5 a little early, which still conforms.
            EXPECT_EQ(l.max_mbps, 491520);
            EXPECT_EQ(l.max_fs, 8192);
            continue;
        }
        EXPECT_EQ(l.max_mbps, kA1[i].mbps);
        EXPECT_EQ(l.max_fs, kA1[i].fs);
    }
}

// ---- quantisation tables

TEST(enc_quant_tables, flat_multipliers_and_biases) {
    const int pos[3] = {0, 4, 5};  // classes: both even, one odd, both odd
    const uint16_t at0[3] = {26214, 16132, 10486}, at51[3] = {73, 46, 28};
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(qt::kMf4[0][pos[c]], at0[c]);
        EXPECT_EQ(qt::kMf4[51][pos[c]], at51[c]);
    }
    // The bias is A/64 of a step, A = 21 intra and 11 inter: at QP 0, (21·1024 + 13107) / 26214.
    EXPECT_EQ(qt::kBias4Intra[0][0], (21 * 1024 + 13107) / 26214);
    // 11 · 1024 is 11/64 of 65536, and adding 13107, half the divisor, rounds to nearest. The
    // inter bias is 24371 / 26214 = 0, while the intra one above is 34611 / 26214 = 1.
    EXPECT_EQ(qt::kBias4Inter[0][0], (11 * 1024 + 13107) / 26214);
    // The quantiser step doubles every six QPs: the multiplier halves.
    for (int qp = 6; qp < 52; ++qp)
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(2 * qt::kMf4[qp][i], qt::kMf4[qp - 6][i], 1) << qp << ' ' << i;
}

// A level is ((|x| + bias) · mf) >> 16, so bias · mf is the part of a level added before
// truncation. Up to 32768 it is at most half a level, which keeps a zero coefficient at zero and
// stops values below half a step from rounding up.
TEST(enc_quant_tables, a_bias_never_exceeds_half_a_step) {
    tables_holder h;
    ASSERT_EQ(h.rc, 0u);
    // A table pair seen as one run of n entries over all QPs. The flat tables have 52 rows, and
    // the matrix tables have twice that because they hold two lists.
    struct region { const char* name; const uint16_t* mf; const uint16_t* bias; int n; };
    std::vector<region> regions = {
        {"flat 4x4 intra", qt::kMf4[0].data(), qt::kBias4Intra[0].data(), 52 * 16},
        {"flat 4x4 inter", qt::kMf4[0].data(), qt::kBias4Inter[0].data(), 52 * 16},
        {"flat 8x8 intra", qt::kMf8[0].data(), qt::kBias8Intra[0].data(), 52 * 64},
        {"flat 8x8 inter", qt::kMf8[0].data(), qt::kBias8Inter[0].data(), 52 * 64},
        {"matrix 4x4", h.t.mf4x4, h.t.bias4x4, 2 * 52 * 16},
        {"matrix 8x8", h.t.mf8x8, h.t.bias8x8, 2 * 52 * 64},
    };
    // One factor is widened to uint32_t first. Two uint16_t values would be promoted to int, and a
    // large product could overflow it.
    for (const auto& r : regions)
        for (int i = 0; i < r.n; ++i)
            ASSERT_LE(uint32_t{r.mf[i]} * r.bias[i], 32768u) << r.name << ' ' << i;
}

// Ties the matrix tables to the flat ones: where the weight is 16, the multiplier and the bias
// must be identical, so switching between the tables does not change those coefficients.
TEST(enc_quant_tables, matrix_entries_of_weight_16_equal_the_flat_ones) {
    tables_holder h;
    ASSERT_EQ(h.rc, 0u);
    int seen = 0;
    for (int list = 0; list < 2; ++list)
        for (int qp = 0; qp < 52; ++qp) {
            // List 0 is intra and list 1 inter. The lists differ in bias, while both are compared
            // with the same flat multiplier table.
            const uint16_t* bias4 = list ? qt::kBias4Inter[qp].data() : qt::kBias4Intra[qp].data();
            const uint16_t* bias8 = list ? qt::kBias8Inter[qp].data() : qt::kBias8Intra[qp].data();
            for (int i = 0; i < 16; ++i) {
                // The matrix tables are indexed by list, then QP, then coefficient. List 1, QP 2,
                // coefficient 3 is entry (52 + 2) · 16 + 3 = 867.
                const int at = (list * 52 + qp) * 16 + i;
                if (qt::kWeight4[list][i] == 16) {
                    ++seen;
                    EXPECT_EQ(h.t.mf4x4[at], qt::kMf4[qp][i]);
                    EXPECT_EQ(h.t.bias4x4[at], bias4[i]);
                } else {
                    // A larger weight means a coarser step: a smaller multiplier.
                    EXPECT_LT(h.t.mf4x4[at], qt::kMf4[qp][i] + (qt::kWeight4[list][i] < 16));
                }
            }
            for (int i = 0; i < 64; ++i) {
                const int at = (list * 52 + qp) * 64 + i;
                if (qt::kWeight8[list][i] != 16) continue;
                ++seen;
                EXPECT_EQ(h.t.mf8x8[at], qt::kMf8[qp][i]);
                EXPECT_EQ(h.t.bias8x8[at], bias8[i]);
            }
        }
    // Guards against a test that passes without comparing anything: if the weight tables held
    // almost no 16s, the branches above would hardly run.
    EXPECT_GT(seen, 52 * 8);
}

// ---- the owner

struct enc_owner : ::testing::Test {
    // Room for 16 luma blocks and, in the second term, five more blocks for each of two planes.
    // The 17th luma record uses the first 16 values after the luma blocks.
    alignas(32) int16_t coefficients[16 * 16 + 2 * 5 * 16] = {};
    krvCoeffBlock luma[17] = {};
    krvCoeffBlock chroma[10] = {};
    krvEncCodedBlock luma_coded[17] = {};
    krvEncCodedBlock chroma_coded[10] = {};
    uint8_t nonzero[24] = {};
    uint8_t* nonzero_ptr = nonzero;
    alignas(32) int16_t scanned[17][16] = {};
    alignas(32) int16_t level_lists[17][16] = {};
    uint8_t run_lists[17][16] = {};

    // Points record k at its own 16 values in each array and creates an owner over them. The owner
    // works on the fixture's storage, so tests write into scanned and read level_lists and
    // run_lists directly. The caller takes over the returned pointer; the tests put it into a
    // unique_ptr.
    krvCEncTransQuant* make(uint32_t flags = 0) {
        for (int k = 0; k < 17; ++k) {
            luma[k].coefficients = coefficients + 16 * k;
            luma_coded[k] = {scanned[k], level_lists[k], run_lists[k], 0, 0};
        }
        return krvCreateEncTransQuant(0, 0, flags, luma, chroma, luma_coded, chroma_coded, &nonzero_ptr);
    }
};

// A new owner starts on the flat tables. SetMatrixTables supplies the matrix block, and
// SelectQuantTables then aims the row pointers, with 0 for the matrix tables and 1 for the flat
// ones.
TEST_F(enc_owner, table_selection_points_the_rows_at_flat_or_matrix_tables) {
    std::unique_ptr<krvCEncTransQuant> tq(make());
    ASSERT_TRUE(tq);
    EXPECT_EQ(tq->quant4x4_intra_[30].mf, qt::kMf4[30].data());
    EXPECT_EQ(tq->quant4x4_inter_[30].bias, qt::kBias4Inter[30].data());
    EXPECT_EQ(tq->quant8x8_intra_[30].bias, qt::kBias8Intra[30].data());
    EXPECT_EQ(tq->quant8x8_inter_[30].mf, qt::kMf8[30].data());

    // Without a matrix block the call reports an error, and the rows must stay usable, still on
    // the flat tables.
    krvMatrixTableSettings none{nullptr, 1};
    EXPECT_EQ(tq->SetMatrixTables(&none), kTransQuantNoMatrixTables);
    EXPECT_EQ(tq->quant4x4_intra_[30].mf, qt::kMf4[30].data());

    tables_holder h;
    ASSERT_EQ(h.rc, 0u);
    krvMatrixTableSettings settings{h.t.matrix_tables, 1};
    ASSERT_EQ(tq->SetMatrixTables(&settings), 0u);
    // The selection comes after SetMatrixTables because it needs the block supplied there. Intra
    // rows start at list 0 and inter rows 52 rows later, so the 8x8 inter row for QP 17 begins at
    // entry (52 + 17) · 64 = 4416.
    tq->SelectQuantTables(0);
    for (int q : {0, 17, 51}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(tq->quant4x4_intra_[q].mf, h.t.mf4x4 + q * 16);
        EXPECT_EQ(tq->quant4x4_intra_[q].bias, h.t.bias4x4 + q * 16);
        EXPECT_EQ(tq->quant4x4_inter_[q].mf, h.t.mf4x4 + 52 * 16 + q * 16);
        EXPECT_EQ(tq->quant8x8_inter_[q].bias, h.t.bias8x8 + 52 * 64 + q * 64);
        EXPECT_EQ(tq->quant8x8_intra_[q].mf, h.t.mf8x8 + q * 64);
    }
    tq->SelectQuantTables(1);
    EXPECT_EQ(tq->quant8x8_intra_[51].mf, qt::kMf8[51].data());
}

TEST_F(enc_owner, entropy_mode_selects_the_counting_set_and_decimation_form) {
    std::unique_ptr<krvCEncTransQuant> tq(make());
    ASSERT_TRUE(tq);
    // A reference, not a copy: SetEntropyMode rewrites entries in the owner's table, and the
    // checks must see those changes.
    const krvEncTransQuantKernels& k = tq->kernels_;
    // The order matters: CAVLC comes last and is still selected when the worked example after the
    // loop runs.
    for (int cabac : {1, 0}) {
        SCOPED_TRACE(cabac);
        tq->SetEntropyMode(cabac);
        const int form = cabac ? 0 : 1;
        EXPECT_EQ(k.CountChromaDc, k.CountChromaDcForms[form]);
        EXPECT_EQ(k.CountAc, k.CountAcForms[form]);
        EXPECT_EQ(k.Count4x4, k.Count4x4Forms[form]);
        EXPECT_EQ(k.Count8x8, k.Count8x8Forms[form]);
        EXPECT_EQ(k.DecimateScore, cabac ? k.DecimateScoreCabac : k.DecimateScoreCavlc);
    }
    // CAVLC wrapper: 5, 0, 0, −1 → last 3, count 2, levels −1, 5 (entry 2 still 2), runs 2, 0.
    const int16_t block[16] = {5, 0, 0, -1};
    // luma_coded[0] was wired to scanned[0], level_lists[0] and run_lists[0] by make, so the
    // kernel is fed and read through the fixture's arrays.
    std::memcpy(scanned[0], block, sizeof block);
    int32_t last = -1;
    EXPECT_EQ(k.Count4x4(&luma_coded[0], &last), 2);
    EXPECT_EQ(last, 3);
    EXPECT_EQ(level_lists[0][0], -1);
    EXPECT_EQ(level_lists[0][1], 5);
    // The level list started zeroed, so this 2 was written by the kernel behind the two real
    // levels.
    EXPECT_EQ(level_lists[0][2], 2);
    EXPECT_EQ(run_lists[0][0], 2);
    EXPECT_EQ(run_lists[0][1], 0);
    // The zeros below the last level: last + 1 - count = 3 + 1 - 2 = 2.
    EXPECT_EQ(luma_coded[0].total_zeros, 2);
    // The AC form starts at the second value: a block holding only its DC counts nothing.
    const int16_t dc_only[16] = {9};
    std::memcpy(scanned[1], dc_only, sizeof dc_only);
    tq->SetEntropyMode(1);
    EXPECT_EQ(k.CountAc(&luma_coded[1], &last), 0);
    // last was 3 from the CAVLC example, so the 0 shows that the kernel writes it even when it
    // finds no level.
    EXPECT_EQ(last, 0);
}

// Every owner kernel entry is filled at every level (plain where no member exists).
TEST_F(enc_owner, kernel_table_is_complete_for_every_flag_word) {
    for (uint32_t flags : {0x0u, 0x1u, 0x5u, 0x19u, 0x119u}) {
        SCOPED_TRACE(flags);
        std::unique_ptr<krvCEncTransQuant> tq(make(flags));
        ASSERT_TRUE(tq);
        // The mode is set before the table is inspected because it selects the counting entries
        // and DecimateScore.
        tq->SetEntropyMode(0);
        // The kernel table is read as an array of pointers, so an entry number is a member's
        // position in the struct. Adding, removing or moving a member shifts these numbers, and
        // the loop bound of 40 and the lists in the SIMD test below must follow.
        const auto* entries = reinterpret_cast<void* const*>(&tq->kernels_);
        for (int i = 0; i < 40; ++i)
            EXPECT_NE(entries[i], nullptr) << i;
    }
}

// Opens NoteCount to the test and inherits the constructors, so the flag logic can run without
// encoding a block.
struct flag_probe : krvCEncTransQuant {
    using krvCEncTransQuant::krvCEncTransQuant;
    using krvCEncTransQuant::NoteCount;
};

// A count of zero ORs 1 into the flag, and a non-zero count leaves it alone. The flag thus gathers
// the result over many blocks, and clearing it is left to the code that owns it.
TEST(enc_trans_quant, empty_block_flag_is_ored_never_cleared) {
    // Starts at 1 so that the zero checked below must have been written by the constructor.
    uint32_t error = 1;
    flag_probe tq(0, &error, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(error, 0u);
    tq.NoteCount(0);  // no flag address yet: nothing to write
    // A bit that NoteCount does not use: 4 must become 5, not 1, which tells an OR from an
    // assignment.
    int32_t flag = 4;
    tq.SetEmptyBlockFlag(&flag);
    tq.NoteCount(3);
    EXPECT_EQ(flag, 4);
    tq.NoteCount(0);
    EXPECT_EQ(flag, 5);
    tq.NoteCount(2);
    EXPECT_EQ(flag, 5);
}

// ---- plain kernels

krvEncTransQuantKernels plain() {
    // Flag word 0 selects the plain kernels whatever the CPU offers. The tests below use them as
    // the reference, so their expected numbers do not depend on the machine.
    krvEncTransQuantKernels k;
    krvFillEncTransQuantKernels(&k, 0);
    return k;
}

// Follows a flat residual through the two stages of Intra 16x16 luma: sixteen 4x4 transforms, then
// the Hadamard transform and quantisation of their DC values.
TEST(enc_kernels, flat_16x16_residual_of_one_gives_128_at_luma_dc) {
    const auto k = plain();
    uint8_t src[16 * 16], pred[16 * 16];
    std::fill(std::begin(src), std::end(src), 101);
    std::fill(std::begin(pred), std::end(pred), 100);
    alignas(16) int16_t blocks[16][16];
    alignas(16) int16_t dc[16];
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Block (x, y) starts 4 · y rows of 16 and 4 · x pixels in, the same for source and
            // prediction. A residual of 1 over 16 pixels sums to a DC of 16.
            k.SubDct4x4(blocks[4 * y + x], src + 4 * y * 16 + 4 * x, 16, pred + 4 * y * 16 + 4 * x, 16);
            dc[4 * y + x] = blocks[4 * y + x][0];
            for (int i = 1; i < 16; ++i)
                ASSERT_EQ(blocks[4 * y + x][i], 0);
        }
    for (int16_t v : dc)
        ASSERT_EQ(v, 16);
    // A multiplier of one half and no bias: the level is half the halved Hadamard output.
    EXPECT_EQ(k.QuantLumaDc(dc, 32768, 0), 64);
    // Sixteen DCs of 16 sum to 256, halved to 128, and 128 · 32768 >> 16 = 64. The call returned
    // 64 with a single level present, so its result is not a count; callers can rely on zero
    // against non-zero.
    EXPECT_EQ(dc[0], 64);
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(dc[i], 0) << i;
}

TEST(enc_kernels, transforms_of_extreme_and_empty_residuals) {
    const auto k = plain();
    uint8_t white[8 * 8], black[8 * 8];
    std::fill(std::begin(white), std::end(white), 255);
    std::fill(std::begin(black), std::end(black), 0);
    alignas(32) int16_t c4[64], c8[64];
    k.SubDct4x4(c4, white, 8, black, 8);
    k.SubDct8x8(c8, white, 8, black, 8);
    // The DC is the plain sum of the residual: 16 · 255 = 4080 for 4x4 and 64 · 255 = 16320 for
    // 8x8. Both extremes and their negatives fit into int16_t.
    EXPECT_EQ(c4[0], 4080);
    EXPECT_EQ(c8[0], 16320);
    k.SubDct4x4(c4, black, 8, white, 8);
    k.SubDct8x8(c8, black, 8, white, 8);
    EXPECT_EQ(c4[0], -4080);
    EXPECT_EQ(c8[0], -16320);
    for (int i = 1; i < 64; ++i)
        ASSERT_EQ(c8[i], 0) << i;

    k.SubDct8x8(c8, white, 8, white, 8);
    EXPECT_EQ(std::count(c8, c8 + 64, 0), 64);
    // Preset to 9 so that the zeros expected after the quad quantiser must have been written by
    // it.
    int32_t flags[4] = {9, 9, 9, 9};
    EXPECT_EQ(k.Quant8x8(c8, qt::kMf8[0].data(), qt::kBias8Intra[0].data()), 0);
    std::fill(c4, c4 + 64, 0);
    EXPECT_EQ(k.Quant4x4Quad(c4, flags, qt::kMf4[0].data(), qt::kBias4Intra[0].data()), 0);
    EXPECT_EQ(flags[0] | flags[1] | flags[2] | flags[3], 0);
    EXPECT_EQ(k.Quant4x4QuadOr(c4, flags, qt::kMf4[0].data(), qt::kBias4Intra[0].data()), 0);
    EXPECT_EQ(flags[0] | flags[1] | flags[2] | flags[3], 0);

    // The four-block order: (0, 0), (4, 0), (0, 4), (4, 4), each marked by its own DC.
    uint8_t marked[8 * 8];
    // Quadrants get the values 1, 2, 3 and 4 over a black prediction, so their DCs are 16, 32, 48
    // and 64. A kernel that swapped the second and third block would show at once.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            marked[8 * y + x] = static_cast<uint8_t>(1 + (x / 4) + 2 * (y / 4));
    k.SubDct4x4Quad(c4, marked, 8, black, 8);
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(c4[16 * b], 16 * (b + 1)) << b;
}

TEST(enc_kernels, quantisers_round_saturate_and_report) {
    const auto k = plain();
    // Luma DC halving rounds as (sum + 1) >> 1: a single DC of s gives s/2 rounded up at 0.
    struct halving { int16_t sum; int16_t level; };
    // A single input of s spreads to s in every Hadamard output. The halving is an arithmetic
    // shift, so it is not symmetric: -1 gives 0 >> 1 = 0, -3 gives -2 >> 1 = -1 and 3 gives 4 >> 1
    // = 2.
    for (const halving& c : {halving{-1, 0}, halving{-3, -1}, halving{3, 2}}) {
        int16_t dc[16] = {c.sum};
        k.QuantLumaDc(dc, 65535, 1);  // nearly identity: ((|x| + 1) · 65535) >> 16 = |x|
        EXPECT_EQ(dc[0], c.level) << c.sum;
    }
    // |x| + bias above 65535: the block quantisers hold 65535, the DC ones wrap.
    alignas(16) int16_t block[16] = {-32768, 32767};
    // Both magnitudes pass 65535 once the bias is added: 32768 + 40000 = 72768 and 32767 + 40000 =
    // 72767. Held at 65535, they give 6553500 >> 16 = 99, and the sign is put back afterwards.
    const uint16_t mf[16] = {100, 100}, bias[16] = {40000, 40000};
    k.Quant4x4(block, mf, bias);
    EXPECT_EQ(block[0], -(65535 * 100 >> 16));
    EXPECT_EQ(block[1], 65535 * 100 >> 16);
    int16_t chroma[4] = {32767, 0, 0, 0};
    k.QuantChromaDc(chroma, 100, 40000);
    // The sum 72767 wraps to 7231 in 16 bits, and 7231 · 100 >> 16 = 11. The two kinds of
    // quantiser differ on such input, and a SIMD replacement has to keep the same difference.
    EXPECT_EQ(chroma[0], (72767 - 65536) * 100 >> 16);
    // The threshold test counts magnitudes strictly above the threshold.
    const int16_t at[4] = {3, 0, 0, 0};  // every |F| is 3
    EXPECT_EQ(k.ChromaDcHasLevel(at, 3), 0);
    EXPECT_EQ(k.ChromaDcHasLevel(at, 2), 1);

    // Mask and OR flags agree on which blocks hold a level.
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        alignas(16) int16_t a[64], b[64];
        // About one value in seven is non-zero, which leaves roughly one block in twelve empty, so
        // both answers of the flags are exercised.
        for (int i = 0; i < 64; ++i)
            a[i] = static_cast<int16_t>(rng() % 7 == 0 ? int(rng() % 2001) - 1000 : 0);
        std::memcpy(b, a, sizeof a);
        int32_t mask_flags[4], or_flags[4];
        // Bit j of the mask stands for block j. The OR form returns just whether anything is left
        // and gives some non-zero value per block, hence the comparison with != 0 below.
        const int mask = k.Quant4x4Quad(a, mask_flags, qt::kMf4[20].data(), qt::kBias4Inter[20].data());
        const int any = k.Quant4x4QuadOr(b, or_flags, qt::kMf4[20].data(), qt::kBias4Inter[20].data());
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0);
        for (int j = 0; j < 4; ++j)
            ASSERT_EQ((mask >> j) & 1, or_flags[j] != 0);
        ASSERT_EQ(mask != 0, any != 0);
    }
}

TEST(enc_kernels, scans_follow_the_zigzag_and_the_cavlc_interleave) {
    const auto k = plain();
    alignas(32) int16_t own[64], out[64];
    // Each value is its own position, so the output of a scan reads as the list of positions it
    // visited.
    for (int i = 0; i < 64; ++i)
        own[i] = static_cast<int16_t>(i);
    // The 4x4 scan works without an order table, while the 8x8 scan is handed one.
    k.Scan4x4(out, own, nullptr);
    const int16_t z4[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
    EXPECT_EQ(std::memcmp(out, z4, sizeof z4), 0);
    k.Scan8x8(out, own, qt::kScan8x8.data());
    const int16_t head[16] = {0, 8, 1, 2, 9, 16, 24, 17, 10, 3, 4, 11, 18, 25, 32, 40};
    const int16_t tail[6] = {47, 54, 61, 62, 55, 63};
    EXPECT_EQ(std::memcmp(out, head, sizeof head), 0);
    // Entries 58 to 63 are the last six of the scan. Head and tail are compared; the stretch
    // between them is not.
    EXPECT_EQ(std::memcmp(out + 58, tail, sizeof tail), 0);
    int32_t flags[4] = {};
    k.Interleave8x8(out, own, flags, qt::kInterleave8x8.data());
    // List n takes scan positions n, n + 4, n + 8 and so on, which is how CAVLC splits an 8x8
    // block into four 4x4 lists. Here scan positions 0, 4, 8 and 12 hold 0, 9, 10 and 18, as the
    // head above shows.
    const int16_t list0[16] = {0, 9, 10, 18, 33, 5, 27, 56, 28, 15, 43, 51, 23, 52, 46, 61};
    EXPECT_EQ(std::memcmp(out, list0, sizeof list0), 0);
    // Flags end non-zero exactly for the lists holding a level.
    alignas(32) int16_t sparse[64] = {};
    // Scan position 4 · 5 + 2 = 22, which the interleave must bring to output 16 · 2 + 5 = 37. The
    // value is negative so that a flag computed as a maximum would miss it.
    sparse[qt::kScan8x8[4 * 5 + 2]] = -1;  // list 2, entry 5
    // Cleared again so that nothing left by the first call can pass for a result of the second.
    std::fill(flags, flags + 4, 0);
    k.Interleave8x8(out, sparse, flags, qt::kInterleave8x8.data());
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 0);
    EXPECT_NE(flags[2], 0);
    EXPECT_EQ(flags[3], 0);
    EXPECT_EQ(out[16 * 2 + 5], -1);
}

TEST(enc_kernels, counting_and_run_level_lists) {
    const auto k = plain();
    alignas(32) int16_t v[64] = {};
    int32_t last = -1;
    EXPECT_EQ(k.CountLevels4x4(&last, v), 0);
    // An empty block reports last as 0, the same as a block with one level at position 0. The two
    // can be told apart by the count alone.
    EXPECT_EQ(last, 0);
    v[9] = 4;
    EXPECT_EQ(k.CountLevels8x8(&last, v), 1);
    EXPECT_EQ(last, 9);
    v[40] = -1;
    EXPECT_EQ(k.CountLevels8x8(&last, v), 2);
    EXPECT_EQ(last, 40);

    // One run-level case. levels may list more entries than count: the array passed in is not
    // initialised, so a 2 expected behind the last level must be written by the kernel.
    struct case_t {
        const char* name;
        int n;
        std::vector<std::pair<int, int16_t>> values;  // position, level
        int last, count;
        std::vector<int16_t> levels;
        std::vector<uint8_t> runs;  // runs[0 .. count − 2]
    };
    // Lists run from the last level down. For 3 at 1, -1 at 4 and 1 at 5 the levels are 1, -1, 3,
    // and the runs are the zeros between neighbours: 0 between 5 and 4, and 2 between 4 and 1. The
    // zero below position 1 is not listed; it follows from the total, 5 + 1 - 3 = 3, less the
    // listed 2.
    const case_t cases[] = {
        {"three levels", 16, {{1, 3}, {4, -1}, {5, 1}}, 5, 3, {1, -1, 3}, {0, 2}},
        {"one level", 16, {{6, -7}}, 6, 1, {-7, 2, 2}, {}},
        {"two levels, 64", 64, {{20, 7}, {3, -2}}, 20, 2, {7, -2, 2}, {16}},
        {"chroma DC", 4, {{0, 1}, {3, 1}}, 3, 2, {1, 1, 2}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alignas(32) int16_t block[64] = {};
        for (auto [p, l] : c.values)
            block[p] = l;
        int16_t levels[64];
        uint8_t runs[64];
        const auto fn = c.n == 4 ? k.RunLevelChromaDc : c.n == 16 ? k.RunLevel4x4 : k.RunLevel8x8;
        EXPECT_EQ(fn(levels, runs, &last, block), c.count);
        EXPECT_EQ(last, c.last);
        for (size_t i = 0; i < c.levels.size(); ++i)
            EXPECT_EQ(levels[i], c.levels[i]) << i;
        for (size_t i = 0; i < c.runs.size(); ++i)
            EXPECT_EQ(runs[i], c.runs[i]) << i;
    }
}

TEST(enc_kernels, decimation_scores_and_the_within_one_test) {
    const auto k = plain();
    struct case_t { const char* name; std::vector<std::pair<int, int16_t>> values; int score; };
    // A score adds up one value per level, taken from the number of zeros before it. For 1 0 0 1
    // the upper level has a run of 2 and scores 2, the lower has a run of 0 and scores 3, in total
    // 5. A level behind seven zeros scores nothing.
    const case_t cases[] = {
        {"1 0 0 1", {{0, 1}, {3, 1}}, 5},
        {"lone 1 at 7", {{7, 1}}, 0},
        {"lone -1 first", {{0, -1}}, 3},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alignas(32) int16_t block[16] = {};
        for (auto [p, l] : c.values)
            block[p] = l;
        EXPECT_EQ(k.DecimateScore4x4(block), c.score);
        // The AC form sees the same values one position later: the run before the first
        // level shrinks by one.
        alignas(32) int16_t ac[16] = {};
        for (auto [p, l] : c.values)
            if (p + 1 < 16) ac[p + 1] = l;
        // The pointer passed is already past the DC, so the kernel sees the same values as the 4x4
        // form did and must reach the same score.
        EXPECT_EQ(k.DecimateScoreAc(ac + 1), c.score);
    }
    struct one_case { const char* name; int at; int16_t level; int expect; };
    // -32768 is the awkward input: its 16-bit absolute value is still negative, so a signed
    // comparison with 1 would let it through. An all-zero block also gives 0, so a 0 does not mean
    // that a large level is present.
    for (const auto& c : {one_case{"single -1", 5, -1, 1}, one_case{"a 2", 5, 2, 0},
                          one_case{"-32768", 0, -32768, 0}, one_case{"all zero", 0, 0, 0}}) {
        SCOPED_TRACE(c.name);
        alignas(32) int16_t b16[16] = {}, b64[64] = {};
        b16[c.at] = c.level;
        // Offset by 48 into the last quarter, so a kernel that stops early in the 64 values fails.
        b64[c.at + 48] = c.level;
        EXPECT_EQ(k.IsLevelOne4x4(b16), c.expect);
        EXPECT_EQ(k.IsLevelOne8x8(b64), c.expect);
    }
}

// The two DecimateScore forms walk different inputs (scanned levels from the last index down,
// or the CAVLC run list and total_zeros) and must agree; 8x8 runs reach 62, past the table.
TEST(enc_kernels, both_decimation_forms_agree_on_random_blocks) {
    const auto k = plain();
    std::mt19937 rng(142);
    for (int trial = 0; trial < 10000; ++trial) {
        const int n = trial % 2 ? 64 : 16;
        alignas(32) int16_t block[64] = {};
        // The chance of a level varies from one in 2 to one in 21, giving short and long runs.
        const int density = 2 + int(rng() % 20);
        for (int i = 0; i < n; ++i)
            if (rng() % density == 0) block[i] = rng() % 2 ? 1 : -1;
        // At least one level is forced. An empty block reports last 0 and count 0, and the
        // total_zeros computed below would then be 1 for a block with no level to attach it to.
        if (std::count(block, block + n, 0) == n) block[rng() % n] = 1;
        int16_t levels[64];
        uint8_t runs[64];
        int32_t last;
        const int count = n == 64 ? k.RunLevel8x8(levels, runs, &last, block) : k.RunLevel4x4(levels, runs, &last, block);
        const int total_zeros = last + 1 - count;
        // Both forms take the same arguments, so one pointer type can hold either, and each reads
        // the part it needs.
        const int cabac = k.DecimateScoreCabac(runs, count, total_zeros, qt::kDecimateRuns, block, last);
        const int cavlc = k.DecimateScoreCavlc(runs, count, total_zeros, qt::kDecimateRuns, block, last);
        ASSERT_EQ(cabac, cavlc) << trial;
        if (n == 16) {
            ASSERT_EQ(cabac, k.DecimateScore4x4(block)) << trial;
        }
    }
    // A lone level far down an 8x8 block: its run of 40 zeros scores 0 and reads nothing
    // past the run table (the sanitized run checks the reads).
    alignas(32) int16_t lone[64] = {};
    lone[40] = -1;
    int16_t levels[64];
    uint8_t runs[64];
    int32_t last;
    const int count = k.RunLevel8x8(levels, runs, &last, lone);
    EXPECT_EQ(k.DecimateScoreCabac(runs, count, last + 1 - count, qt::kDecimateRuns, lone, last), 0);
    EXPECT_EQ(k.DecimateScoreCavlc(runs, count, last + 1 - count, qt::kDecimateRuns, lone, last), 0);
}

// ---- SIMD members

// Entries that differ between the tables of two flag words.
std::vector<int> changed(uint32_t from, uint32_t to) {
    krvEncTransQuantKernels a, b;
    krvFillEncTransQuantKernels(&a, from);
    krvFillEncTransQuantKernels(&b, to);
    // As in the completeness test, the tables are compared as arrays of 40 pointers, and the
    // numbers returned are positions in the struct.
    const auto* pa = reinterpret_cast<void* const*>(&a);
    const auto* pb = reinterpret_cast<void* const*>(&b);
    std::vector<int> out;
    for (int i = 0; i < 40; ++i)
        if (pa[i] != pb[i]) out.push_back(i);
    return out;
}

TEST(enc_kernels, each_level_overrides_the_entries_it_has_members_for) {
    // Entry numbers: ChromaDcHasLevel 0, QuantLumaDc 1, QuantChromaDc 2, SubDct4x4 3,
    // SubDct4x4Quad 4, SubDct8x8 5, Quant4x4 6, Quant4x4Quad 7, Quant4x4QuadOr 8, Quant8x8 9,
    // Scan4x4 10, Scan8x8 11, Interleave8x8 12, the counting wrappers {CABAC, CAVLC} of
    // ChromaDc 13-14, Ac 15-16, 4x4 17-18, 8x8 19-20 (they follow the kernels they wrap),
    // CountLevels* 25-28, RunLevel* 29-32 (ChromaDc, Ac, 4x4, 8x8), DecimateScore4x4 33,
    // DecimateScoreAc 34, IsLevelOne4x4 38, IsLevelOne8x8 39.
    EXPECT_EQ(changed(0x0, 0x1), (std::vector<int>{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 15,
                                                   16, 17, 18, 19, 25, 26, 27, 28, 30, 31, 33, 34, 38, 39}));
    EXPECT_EQ(changed(0x1, 0x5), (std::vector<int>{9, 10, 11, 38, 39}));
    EXPECT_EQ(changed(0x1, 0x9), (std::vector<int>{10}));
    // Replacing the run-level kernels 29 to 32 changes the CAVLC wrappers 14, 16, 18 and 20 with
    // them, since a wrapper is tied to the kernel it calls. A new member for a wrapped kernel
    // therefore adds two numbers to a list like this one.
    EXPECT_EQ(changed(0x1, 0x11), (std::vector<int>{14, 16, 18, 20, 29, 30, 31, 32}));
    // SSE4.1's zig-zag replaces SSSE3's.
    EXPECT_EQ(changed(0x5, 0x1d), (std::vector<int>{10, 14, 16, 18, 20, 29, 30, 31, 32}));
    EXPECT_EQ(changed(0x1d, 0x11d), (std::vector<int>{4, 5, 6, 7, 8, 9, 38, 39}));
    // AVX alone picks nothing; a level's members do not depend on the levels below it.
    EXPECT_EQ(changed(0x119, 0x159), (std::vector<int>{}));
    EXPECT_EQ(changed(0x101, 0x119), changed(0x1, 0x19));
}

// A 4x4 residual whose absolute sum is at most the quiet sum quantises to zeros with the flat
// inter rows at every QP: the worst residual of each coefficient (its whole sum on the
// samples where both basis vectors are largest, signed to add up) and random ones.
TEST(enc_kernels, residuals_within_the_quiet_sum_quantise_to_zeros) {
    // The point is a cheap test: when the sum of absolute differences is within the bound from
    // krvQuietSad4x4, transform and quantisation can be left out, as no level would result. A
    // bound that is too high would drop real levels.
    const auto k = plain();
    constexpr int kBasis[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    std::mt19937 rng(27);
    // Runs a residual through the plain transform and quantiser and tells whether nothing was
    // left. The prediction is 128, so residuals from -127 to 127 keep the source within 1 to 255.
    const auto zeros = [&](const int (&r)[16], int qp) {
        uint8_t src[16], pred[16];
        for (int i = 0; i < 16; ++i) {
            pred[i] = 128;
            src[i] = static_cast<uint8_t>(128 + r[i]);
        }
        alignas(32) int16_t c[16];
        k.SubDct4x4(c, src, 4, pred, 4);
        return k.Quant4x4(c, qt::kMf4[qp].data(), qt::kBias4Inter[qp].data()) == 0;
    };
    for (int qp = 0; qp < 52; ++qp) {
        SCOPED_TRACE(qp);
        const int quiet = krvQuietSad4x4(qt::kMf4[qp].data(), qt::kBias4Inter[qp].data());
        ASSERT_GE(quiet, qp / 3);  // the shortcut is not switched off by a broken bound
        for (int u = 0; u < 4; ++u)
            for (int v = 0; v < 4; ++v) {
                // The budget of absolute differences to hand out, capped at what 16 pixels of at
                // most 127 can hold.
                int r[16] = {}, left = std::min(quiet, 127 * 16);
                for (int y = 0; y < 4 && left > 0; ++y)
                    for (int x = 0; x < 4 && left > 0; ++x) {
                        const int w = kBasis[u][y] * kBasis[v][x];
                        // Keeps just the samples where the basis product has its largest size. An
                        // odd vector peaks at 2 and an even one at 1, so u = 1, v = 0 uses rows 0
                        // and 3 with weight 2, and u = v = 1 uses the four corners with weight 4.
                        if (std::abs(w) < (u & 1 ? 2 : 1) * (v & 1 ? 2 : 1)) continue;
                        const int m = std::min(left, 127);
                        // Giving the residual the sign of the weight makes all contributions add,
                        // so coefficient (u, v) gets as large as this budget allows.
                        r[4 * y + x] = w > 0 ? m : -m;
                        left -= m;
                    }
                ASSERT_TRUE(zeros(r, qp)) << u << "," << v;
            }
        for (int trial = 0; trial < 50; ++trial) {
            int r[16], sum = 0;
            for (int& v : r) {
                v = int(rng() % 255) - 127;
                sum += std::abs(v);
            }
            // Scales the block down to the budget. Division truncates towards zero, so the new sum
            // cannot exceed quiet: with a sum of 1000 and a budget of 17, -127 becomes -2159 /
            // 1000 = -2. The divisor is above quiet here and so not zero.
            for (int& v : r)
                v = sum > quiet ? v * quiet / sum : v;
            ASSERT_TRUE(zeros(r, qp)) << trial;
        }
    }
}

// ---- one macroblock's residual

constexpr int kQp = 26;
// Maps a block's number in quadrant order to its raster position in the macroblock. Block 6 is
// raster 6, at x 8 and y 4, while block 4, the first of the top right quadrant, is raster 2.
constexpr uint8_t kRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// Small residual shapes and the levels they quantise to at kQp with the inter tables:
// `rows` varies down the block (vertical frequencies), else across it.
struct shape {
    // The residual is c + e on the first half of the block and c - e on the second. c sets the DC,
    // 16 · c in all, and e adds frequencies in one direction.
    int c, e;
    bool rows;
    int at(int x, int y) const { return c + ((rows ? y : x) < 2 ? e : -e); }
};

// The first shape whose 4x4 block scans to `want` (the other levels zero).
shape find4x4(std::vector<std::pair<int, int16_t>> want) {
    const auto k = plain();
    // Smallest magnitudes first, so a shape without a DC level has no DC at all.
    const auto signed_of = [](int i) { return (i % 2 ? 1 : -1) * ((i + 1) / 2); };
    for (int rows = 0; rows < 2; ++rows)
        for (int ci = 0; ci <= 80; ++ci)
            for (int ei = 0; ei <= 80; ++ei) {
                const shape s{signed_of(ci), signed_of(ei), rows != 0};
                uint8_t src[16], pred[16];
                for (int i = 0; i < 16; ++i) {
                    pred[i] = 128;
                    src[i] = static_cast<uint8_t>(128 + s.at(i % 4, i / 4));
                }
                alignas(32) int16_t coef[16], scanned[16], expect[16] = {};
                k.SubDct4x4(coef, src, 4, pred, 4);
                k.Quant4x4(coef, qt::kMf4[kQp].data(), qt::kBias4Inter[kQp].data());
                k.Scan4x4(scanned, coef, nullptr);
                for (auto [p, v] : want)
                    expect[p] = v;
                // All 16 scanned values must match, so the shape found has no stray level that
                // would change a score or a count in the tests below.
                if (std::equal(scanned, scanned + 16, expect)) return s;
            }
    // ADD_FAILURE is used because a fatal assertion needs a function returning void. The test is
    // marked as failed and goes on with a zero residual.
    ADD_FAILURE() << "no shape gives the levels";
    return {};
}

// The flat 8x8 residual whose DC level is `level` (nothing else).
int find8x8_flat(int level) {
    const auto k = plain();
    for (int c = 1; c < 60; ++c) {
        uint8_t src[64], pred[64];
        std::fill(pred, pred + 64, 128);
        std::fill(src, src + 64, static_cast<uint8_t>(128 + c));
        alignas(32) int16_t coef[64];
        k.SubDct8x8(coef, src, 8, pred, 8);
        k.Quant8x8(coef, qt::kMf8[kQp].data(), qt::kBias8Inter[kQp].data());
        // Demands 63 zeros besides the DC, so the quadrant's decimation result depends on that one
        // level.
        if (coef[0] == level && std::count(coef, coef + 64, 0) == 63) return c;
    }
    ADD_FAILURE() << "no flat residual gives " << level;
    return 0;
}

// One macroblock with its owner. Records 0 to 15 are the luma blocks and 16 the Intra 16x16 DC
// block; each chroma plane has four blocks and then its DC block at 5 · p + 4. The scanned, level
// and run arrays hold all 27 in a row, luma first. Tests set the mode, shape the source, encode,
// and read the records and the map.
struct mb_residual : ::testing::Test {
    alignas(32) int16_t luma_coef[17 * 16] = {};
    alignas(32) int16_t chroma_coef[2][5 * 16] = {};
    alignas(32) int16_t scanned[27][16] = {};
    alignas(32) int16_t levels[27][16] = {};
    alignas(16) uint8_t runs[27][16] = {};
    krvCoeffBlock luma[17] = {}, chroma[10] = {};
    krvEncCodedBlock luma_coded[17] = {}, chroma_coded[10] = {};
    uint8_t map[24] = {};
    uint8_t* map_ptr = map;
    int32_t empty = 0;
    // Gives SetMatrixTables the non-null pointer it insists on. setup selects the flat tables
    // right afterwards, so the rows used for quantising do not come from here.
    uint16_t matrix_block[1] = {};
    std::unique_ptr<krvCEncTransQuant> tq;
    // The macroblock: source 128 + residual (stride 16), flat prediction.
    uint8_t src[256], pred[256];
    uint8_t chroma_src[64], chroma_pred[64];

    void SetUp() override {
        for (int k = 0; k < 17; ++k) {
            luma[k].coefficients = luma_coef + 16 * k;
            luma_coded[k] = {scanned[k], levels[k], runs[k], 0, 0};
        }
        for (int k = 0; k < 10; ++k) {
            chroma[k].coefficients = chroma_coef[k / 5] + 16 * (k % 5);
            chroma_coded[k] = {scanned[17 + k], levels[17 + k], runs[17 + k], 0, 0};
        }
        // Uses the flags of the running CPU, whereas the shapes were found with the plain kernels.
        // The expected levels therefore also depend on both sets giving the same results.
        tq.reset(krvCreateEncTransQuant(0, 0, ns_util::g_krvCpuFlags, luma, chroma, luma_coded, chroma_coded, &map_ptr));
        tq->SetEmptyBlockFlag(&empty);
        std::fill(src, src + 256, 128);
        std::fill(pred, pred + 256, 128);
        std::fill(chroma_src, chroma_src + 64, 128);
        std::fill(chroma_pred, chroma_pred + 64, 128);
    }
    // SetMatrixTables is called for the decimation switch it carries; SelectQuantTables(1) then
    // puts the rows on the flat tables for which the shapes were searched.
    void setup(int decimate, int cabac) {
        const krvMatrixTableSettings settings{matrix_block, decimate};
        ASSERT_EQ(tq->SetMatrixTables(&settings), 0u);
        tq->SelectQuantTables(1);
        tq->SetEntropyMode(cabac);
    }
    // Block b (quadrant order) of the luma source takes the shape.
    void put(int b, const shape& s) {
        const int x0 = 4 * (kRaster[b] % 4), y0 = 4 * (kRaster[b] / 4);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                src[(y0 + y) * 16 + x0 + x] = static_cast<uint8_t>(128 + s.at(x, y));
    }
    void put8x8(int q, int c) {
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                src[(8 * (q >> 1) + y) * 16 + 8 * (q & 1) + x] = static_cast<uint8_t>(128 + c);
    }
    uint8_t inter(int t8, int cabac) {
        // One prediction pointer and stride per quadrant: 8 pixels right, 8 rows of 16 = 128 down,
        // and both.
        const uint8_t* p[4] = {pred, pred + 8, pred + 128, pred + 136};
        const int32_t strides[4] = {16, 16, 16, 16};
        // A chroma bit is set beforehand, so the expected patterns show that luma encoding changes
        // the low four bits and keeps the rest.
        uint8_t cbp = 0x20;
        tq->TransQuantLumaInter(&cbp, src, p, strides, kQp, t8, cabac);
        return cbp;
    }
};

TEST_F(mb_residual, inter_luma_decimates_cheap_quadrants_and_macroblocks) {
    const shape one = find4x4({{0, 1}}), two = find4x4({{0, 2}}), five = find4x4({{0, 1}, {2, 1}});
    const int flat_one = find8x8_flat(1), flat_two = find8x8_flat(2);
    struct placed { int block; shape s; };
    struct case_t {
        const char* name;
        int decimate, t8;
        std::vector<placed> blocks;  // 4x4 shapes (t8 == 0)
        std::vector<std::pair<int, int>> flats;  // quadrant, residual (t8 == 1)
        uint8_t cbp;
        std::vector<std::pair<int, int>> map;  // raster byte, count; the others 0
        // With the 8x8 transform and CABAC, all four map bytes of a quadrant carry the count; with
        // CAVLC, a DC level belongs to list 0 and marks the first byte alone. Quadrant 2 covers
        // raster bytes 8, 9, 12 and 13.
        std::vector<std::pair<int, int>> map_cabac;  // when CABAC differs
    };
    // Two limits are at work. A quadrant scoring 4 or less is dropped, and then the macroblock is
    // dropped if the rest totals 5 or less. A lone 1 scores 3 and falls to the first; a quadrant
    // of 5 passes it and falls to the second; two 1s in neighbouring blocks score 6 and stay. A
    // level of 2 exempts its quadrant, which the case names count as 9.
    const case_t cases[] = {
        {"all zero", 1, 0, {}, {}, 0x20, {}, {}},
        {"all zero, no decimation", 0, 0, {}, {}, 0x20, {}, {}},
        {"lone 1 scores 3, coded empty", 1, 0, {{5, one}}, {}, 0x20, {}, {}},
        {"lone 1 without decimation", 0, 0, {{5, one}}, {}, 0x22, {{3, 1}}, {}},
        {"a 2 makes the quadrant ineligible", 1, 0, {{5, two}}, {}, 0x22, {{3, 1}}, {}},
        {"a lone quadrant of 5 falls to the total", 1, 0, {{0, five}}, {}, 0x20, {}, {}},
        {"5 beside 9 both stay", 1, 0, {{0, five}, {12, two}}, {}, 0x29, {{0, 2}, {10, 1}}, {}},
        {"3 dropped beside 9", 1, 0, {{0, one}, {4, two}}, {}, 0x22, {{2, 1}}, {}},
        {"two 3s make a quadrant of 6", 1, 0, {{0, one}, {1, one}}, {}, 0x21, {{0, 1}, {1, 1}}, {}},
        {"8x8: a lone 1 is dropped", 1, 1, {}, {{2, flat_one}}, 0x20, {}, {}},
        {"8x8: a 2 stays, the DC in list 0", 1, 1, {}, {{2, flat_two}}, 0x24, {{8, 1}},
         {{8, 1}, {9, 1}, {12, 1}, {13, 1}}},
        {"8x8: a lone 1 without decimation", 0, 1, {}, {{1, flat_one}}, 0x22, {{2, 1}},
         {{2, 1}, {3, 1}, {6, 1}, {7, 1}}},
    };
    for (const auto& c : cases)
        for (int cabac = 0; cabac < 2; ++cabac) {
            SCOPED_TRACE(std::string(c.name) + (cabac ? " CABAC" : " CAVLC"));
            std::fill(src, src + 256, 128);
            for (const auto& [b, s] : c.blocks)
                put(b, s);
            for (const auto& [q, v] : c.flats)
                put8x8(q, v);
            setup(c.decimate, cabac);
            // Filled with a value no block count reaches, so a zero expected below must have been
            // written; a dropped quadrant has to clear its bytes.
            std::fill(map, map + 24, 0xee);
            EXPECT_EQ(inter(c.t8, cabac), c.cbp);
            uint8_t expect[16] = {};
            for (const auto& [at, n] : cabac && !c.map_cabac.empty() ? c.map_cabac : c.map)
                expect[at] = static_cast<uint8_t>(n);
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(map[i], expect[i]) << i;
            // Every coded block's record and descriptor agree with its map byte.
            if (!(c.t8 && cabac)) {
                // Left out for the 8x8 transform with CABAC, where a quadrant is coded as one
                // block of 64 levels and not as four lists with counts of their own.
                for (int b = 0; b < 16; ++b)
                    EXPECT_EQ(luma_coded[b].count, map[kRaster[b]]) << b;
            }
        }
}

TEST_F(mb_residual, chroma_planes_and_the_skip_checks) {
    const shape ac_one = find4x4({{1, 1}}), ac_two = find4x4({{1, 2}});
    // A chroma block's shape in block 0 of the 8x8 plane.
    const auto plane = [&](const shape* s, int flat) {
        // The flat part covers the whole plane and reaches the DC of all four blocks; the shape
        // adds AC levels to block 0 alone.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                chroma_src[8 * y + x] = static_cast<uint8_t>(128 + flat + (s && x < 4 && y < 4 ? s->at(x, y) : 0));
    };
    struct case_t { const char* name; int decimate; const shape* s; int flat; int out; int skip; };
    // The result is 0 for nothing, 1 for DC levels alone and 2 when AC levels remain. The level at
    // scan position 1 comes first in the AC scan, so it scores 3 and is dropped, while a 2 is
    // kept. In the last case the AC goes but the DC stays, which gives 1.
    const case_t cases[] = {
        {"empty", 1, nullptr, 0, 0, 1},
        {"DC only", 1, nullptr, 20, 1, 0},
        {"AC scoring 3 is dropped", 1, &ac_one, 0, 0, 1},
        {"AC scoring 3 kept without decimation", 0, &ac_one, 0, 2, 0},
        {"AC of 2 stays", 1, &ac_two, 0, 2, 0},
        {"a DC level decides the skip whatever the AC", 1, &ac_one, 20, 1, 0},
    };
    for (const auto& c : cases)
        for (int p = 0; p < 2; ++p) {
            SCOPED_TRACE(std::string(c.name) + (p ? " V" : " U"));
            setup(c.decimate, 0);
            plane(c.s, c.flat);
            std::fill(map, map + 24, 0xee);
            uint8_t out = 0xee;
            tq->TransQuantChromaPlane(&out, chroma_src, chroma_pred, 8, kQp, 0, p);
            EXPECT_EQ(out, c.out);
            EXPECT_EQ(chroma[5 * p + 4].count != 0, c.flat != 0);
            // Bytes 16 to 19 of the map belong to plane 0 and 20 to 23 to plane 1. Block 0 has its
            // count there only if the AC levels were kept; otherwise its byte must be 0.
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(map[16 + 4 * p + k], out == 2 && k == 0 ? 1 : 0) << k;
            EXPECT_EQ(map[16 + 4 * (1 - p)], 0xee) << "the other plane's bytes are left alone";
            // The check works from source and prediction, and in these cases it agrees with the
            // encoding above: it returns 1 exactly where out is 0.
            EXPECT_EQ(tq->CheckChromaSkip(chroma_src, chroma_pred, 8, kQp), c.skip);
        }

    // The luma skip check: empty blocks and quadrants of lone ±1s pass, a 2 or a quadrant
    // worth keeping does not, and without decimation any level does not.
    const shape one = find4x4({{0, 1}}), two = find4x4({{0, 2}}), five = find4x4({{0, 1}, {2, 1}});
    struct luma_case { const char* name; int decimate; std::vector<std::pair<int, shape>> blocks; int skip; };
    // Quadrants are dropped before the total is taken. Four quadrants of 3 thus add up to 0 and
    // not 12, and the macroblock can be skipped, whereas one quadrant of 6 is enough to prevent
    // it.
    const luma_case luma_cases[] = {
        {"empty", 1, {}, 1},
        {"lone 1", 1, {{6, one}}, 1},
        {"lone 1 without decimation", 0, {{6, one}}, 0},
        {"a 2", 1, {{6, two}}, 0},
        {"quadrants of 3 do not count", 1, {{0, one}, {4, one}, {8, one}, {12, one}}, 1},
        {"a quadrant of 5 is within the total", 1, {{0, five}}, 1},
        {"a quadrant of 6 is kept", 1, {{0, one}, {1, one}}, 0},
    };
    for (const auto& c : luma_cases) {
        SCOPED_TRACE(c.name);
        setup(c.decimate, 1);
        std::fill(src, src + 256, 128);
        for (const auto& [b, s] : c.blocks)
            put(b, s);
        EXPECT_EQ(tq->CheckLumaSkip(src, pred, 16, kQp), c.skip);
    }
}

TEST_F(mb_residual, snapshot_restores_the_luma_entropy_inputs_and_the_map) {
    // Decimation is off so that small levels survive, and CAVLC is on so that level and run lists
    // are filled as well as the scanned values.
    setup(0, 0);
    std::mt19937 rng(143);
    for (int i = 0; i < 256; ++i)
        src[i] = static_cast<uint8_t>(128 + int(rng() % 41) - 20);
    inter(0, 0);
    tq->SaveMbState();
    // The test keeps its own copy of what the entropy coder reads: scanned values, levels, runs,
    // counts with total_zeros, and the map.
    int16_t s0[17][16], l0[17][16];
    uint8_t r0[17][16], m0[24], counts[17][2];
    std::memcpy(s0, scanned, sizeof s0);
    std::memcpy(l0, levels, sizeof l0);
    std::memcpy(r0, runs, sizeof r0);
    std::memcpy(m0, map, sizeof m0);
    for (int k = 0; k < 17; ++k) {
        counts[k][0] = luma_coded[k].count;
        counts[k][1] = luma_coded[k].total_zeros;
    }
    for (int i = 0; i < 256; ++i)
        src[i] = static_cast<uint8_t>(128 + int(rng() % 61) - 30);
    // A different residual and the 8x8 transform overwrite the same arrays. The assertion after it
    // makes sure that there is something to restore, as otherwise a RestoreMbState that did
    // nothing would pass.
    inter(1, 0);
    ASSERT_NE(std::memcmp(s0, scanned, sizeof s0), 0) << "the second encoding changes the inputs";
    tq->RestoreMbState();
    EXPECT_EQ(std::memcmp(s0, scanned, sizeof s0), 0);
    EXPECT_EQ(std::memcmp(l0, levels, sizeof l0), 0);
    EXPECT_EQ(std::memcmp(r0, runs, sizeof r0), 0);
    EXPECT_EQ(std::memcmp(m0, map, sizeof m0), 0);
    for (int k = 0; k < 17; ++k) {
        EXPECT_EQ(luma_coded[k].count, counts[k][0]) << k;
        EXPECT_EQ(luma_coded[k].total_zeros, counts[k][1]) << k;
    }
}

TEST_F(mb_residual, intra_blocks_land_at_their_raster_bytes) {
    setup(0, 0);
    uint8_t block_src[4 * 16], block_pred[16];
    std::fill(block_pred, block_pred + 16, 100);
    std::fill(block_src, block_src + 64, 160);
    for (int b = 0; b < 16; ++b) {
        SCOPED_TRACE(b);
        // Cleared for each block, so the sum of 1 below proves that no byte but the block's own
        // was touched.
        std::fill(map, map + 24, 0);
        tq->EncodeIntra4x4(block_src, block_pred, b, kQp);
        EXPECT_EQ(map[kRaster[b]], 1);
        EXPECT_EQ(std::accumulate(map, map + 24, 0), 1);
        // A flat residual of 160 - 100 = 60 has a DC of 16 · 60 = 960 and nothing else, hence one
        // level at position 0.
        EXPECT_EQ(luma[b].count, 1);
        EXPECT_EQ(luma[b].last, 0);
    }
    // Intra 8x8 with CAVLC: a flat quadrant's DC lands in list 0, its first 4x4 block.
    uint8_t quad_src[8 * 16], quad_pred[64];
    std::fill(quad_src, quad_src + 128, 160);
    std::fill(quad_pred, quad_pred + 64, 100);
    std::fill(map, map + 24, 0xee);
    uint8_t cbp = 0;
    tq->EncodeIntra8x8(&cbp, quad_src, quad_pred, 3, kQp, 0);
    // Quadrant 3 is bit 3 of the pattern. Its raster bytes are 10, 11, 14 and 15, and the last
    // three must be set to 0 since the map was filled with 0xee.
    EXPECT_EQ(cbp, 8);
    EXPECT_EQ(map[10], 1);
    EXPECT_EQ(map[11] + map[14] + map[15], 0);
    // Intra 16x16 of a flat residual: only the DC block codes, the pattern keeps its luma bits clear.
    std::fill(src, src + 256, 160);
    cbp = 0;
    std::fill(map, map + 24, 0xee);
    tq->TransQuantLuma16x16(&cbp, src, pred, 16, kQp);
    EXPECT_EQ(cbp, 0);
    EXPECT_EQ(luma[16].count, 1);
    EXPECT_EQ(luma_coded[16].scanned[0], luma_coef[16 * 16]);
    // The DC level is recorded in luma[16] alone. The 16 block bytes are still written as zero, as
    // they count AC levels.
    EXPECT_EQ(std::count(map, map + 16, 0), 16);
}

// ---- the transform-free screen residual

TEST(enc_screen, step_rows) {
    struct case_t { int qp; uint16_t mf, bias; };
    // A multiplier of 0 in a row means that it is not compared, and the biases here are checked
    // for QP 0 and from 48 up; the loop below covers the biases up to 47.
    for (const auto& c : {case_t{0, 20164, 1}, case_t{1, 18724, 0}, case_t{3, 14564, 0}, case_t{4, 13107, 0},
                          case_t{48, 0, 176}, case_t{49, 0, 198}, case_t{50, 0, 220}, case_t{51, 57, 242}}) {
        SCOPED_TRACE(c.qp);
        if (c.mf) {
            EXPECT_EQ(qt::kScMf[c.qp][0], c.mf);
        }
        if (c.qp == 0 || c.qp >= 48) {
            EXPECT_EQ(qt::kScBias[c.qp][0], c.bias);
        }
    }
    // The screen bias is the inter bias of four QPs further on. The loop ends at 47 because 47 + 4
    // = 51 is the last row of the inter table.
    for (int qp = 0; qp <= 47; ++qp)
        EXPECT_EQ(qt::kScBias[qp][0], qt::kBias4Inter[qp + 4][0]) << qp;
    // Without a transform all 16 positions are pixels of equal standing, so a row repeats one
    // multiplier and one bias.
    for (int qp = 0; qp < 52; ++qp) {
        EXPECT_EQ(std::count(qt::kScMf[qp].begin(), qt::kScMf[qp].end(), qt::kScMf[qp][0]), 16) << qp;
        EXPECT_EQ(std::count(qt::kScBias[qp].begin(), qt::kScBias[qp].end(), qt::kScBias[qp][0]), 16) << qp;
    }
}

TEST(enc_screen, the_residual_kernel_follows_the_flag_word) {
    EXPECT_NE(krvChooseScResidual4x4(0), krvChooseScResidual4x4(1));
    EXPECT_EQ(krvChooseScResidual4x4(0x11d), krvChooseScResidual4x4(1));
    for (const uint32_t flags : {0u, 1u}) {
        // Kind 1 creates the screen owner, which the static_cast below relies on. The records may
        // be null because nothing is encoded here.
        std::unique_ptr<krvCEncTransQuant> owner(krvCreateEncTransQuant(1, 0, flags, nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(static_cast<krvCScEncTransQuant*>(owner.get())->ScResidual4x4, krvChooseScResidual4x4(flags));
    }
}

// Adds a screen owner over the same records, arrays and map as the base fixture's tq. The tests
// encode through sc, so it needs the settings of its own that set applies.
struct screen_residual : mb_residual {
    std::unique_ptr<krvCEncTransQuant> sc;
    void SetUp() override {
        // Must come first: it wires the records and fills the source and prediction buffers that
        // the second owner shares.
        mb_residual::SetUp();
        sc.reset(krvCreateEncTransQuant(1, 0, ns_util::g_krvCpuFlags, luma, chroma, luma_coded, chroma_coded, &map_ptr));
        ASSERT_NE(dynamic_cast<krvCScEncTransQuant*>(sc.get()), nullptr);
        sc->SetEmptyBlockFlag(&empty);
    }
    void set(int decimate, int cabac) {
        const krvMatrixTableSettings settings{matrix_block, decimate};
        ASSERT_EQ(sc->SetMatrixTables(&settings), 0u);
        sc->SelectQuantTables(1);
        sc->SetEntropyMode(cabac);
    }
    uint8_t luma_pass(int qp) {
        const uint8_t* p[4] = {pred, pred + 8, pred + 128, pred + 136};
        const int32_t strides[4] = {16, 16, 16, 16};
        uint8_t cbp = 0;
        sc->ScEncodeLuma(&cbp, src, 16, p, strides, qp);
        return cbp;
    }
};

// The levels of a residual as the screen quantiser defines them, and the pixels the screen
// reconstruction makes of them.
int screen_level(int residual, int qp) {
    // The residual is scaled by 4 in place of a transform. At QP 0 a difference of 1 gives (4 + 1)
    // · 20164 >> 16 = 1. The sign is set aside and put back, so rounding is symmetric.
    const int a = 4 * std::abs(residual);
    const int q = ((a + qt::kScBias[qp][0]) * qt::kScMf[qp][0]) >> 16;
    return residual < 0 ? -q : q;
}
int screen_pixel(int pred, int level, int qp) {
    constexpr int kBase[6] = {13, 14, 16, 18, 20, 22};
    // The step is kBase[qp % 6] doubled every six QPs, in sixteenths of a pixel, and + 8 rounds.
    // Level 1 at QP 0 gives (13 + 8) >> 4 = 1; at QP 51 it gives (18 · 256 + 8) >> 4 = 288, so the
    // clamp is needed.
    return std::clamp(pred + ((level * (kBase[qp % 6] << (qp / 6)) + 8) >> 4), 0, 255);
}

TEST_F(screen_residual, levels_and_pixels_follow_the_screen_steps) {
    std::mt19937 rng(112);
    for (int trial = 0; trial < 24; ++trial) {
        // The first four trials pin QP 0 and QP 51. The entropy mode alternates by trial, so both
        // ends are run with CABAC and with CAVLC.
        const int qp = trial < 2 ? 0 : trial < 4 ? 51 : int(rng() % 52);
        SCOPED_TRACE(qp);
        set(0, trial % 2);
        for (int i = 0; i < 256; ++i) {
            pred[i] = static_cast<uint8_t>(rng());
            // One pixel in eight gets a difference of up to ±255 and the others at most ±4, which
            // mixes clamped pixels, large levels and zeros.
            const int r = rng() % 8 == 0 ? int(rng() % 511) - 255 : int(rng() % 9) - 4;
            src[i] = static_cast<uint8_t>(std::clamp(pred[i] + r, 0, 255));
        }
        const uint8_t cbp = luma_pass(qp);
        int expect[256];
        for (int b = 0; b < 16; ++b) {
            const int x0 = 4 * (kRaster[b] % 4), y0 = 4 * (kRaster[b] / 4);
            int count = 0;
            for (int i = 0; i < 16; ++i) {
                const int at = (y0 + i / 4) * 16 + x0 + i % 4;
                // Taken from the stored pixels, since the clamp above may have shortened the
                // difference that was drawn.
                const int level = screen_level(src[at] - pred[at], qp);
                ASSERT_EQ(luma[b].coefficients[i], level) << b << ' ' << i;
                count += level != 0;
                expect[at] = screen_pixel(pred[at], level, qp);
            }
            ASSERT_EQ(luma[b].count, count) << b;
            // With decimation off, a quadrant's bit is set exactly if one of its four records has
            // a level.
            ASSERT_EQ((cbp >> (b / 4) & 1) != 0, std::any_of(luma + 4 * (b / 4), luma + 4 * (b / 4) + 4,
                                                         [](const krvCoeffBlock& r) { return r.count != 0; }));
        }
        std::unique_ptr<krvCReconstruction> recon(
            krvCreateReconstruction(0, 1, ns_util::g_krvCpuFlags, 0, luma, chroma));
        uint8_t dst[256];
        // The reconstruction reads the same records the encoder filled. Quadrants with a clear bit
        // must still come out as the prediction, which is what level 0 gives in expect.
        recon->ScReconstructLuma(dst, 16, pred, 16, qp, cbp & 15);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(dst[i], expect[i]) << i;
    }
    // +1 at the pixel below the first: 4, level 1 at QP 0 in scan position 1, pixel + 1.
    set(0, 0);
    std::fill(src, src + 256, 100);
    std::fill(pred, pred + 256, 100);
    src[16] = 101;
    EXPECT_EQ(luma_pass(0), 1);
    EXPECT_EQ(luma[0].coefficients[4], 1);
    EXPECT_EQ(scanned[0][1], 1);
    EXPECT_EQ(luma[0].count, 1);
    // QP 51: a difference of 227 is the smallest to make a level.
    std::fill(src, src + 256, 0);
    std::fill(pred, pred + 256, 0);
    // (4 · 226 + 242) · 57 = 65322 stays below 65536 and gives level 0; 227 gives 1150 · 57 =
    // 65550 and so level 1.
    src[16] = 226;
    EXPECT_EQ(luma_pass(51), 0);
    src[16] = 227;
    EXPECT_EQ(luma_pass(51), 1);
}

TEST_F(screen_residual, decimation_and_the_chroma_pattern) {
    struct case_t { const char* name; int decimate; std::vector<std::pair<int, int>> diffs; uint8_t luma, chroma; };
    // Differences at raster pixels of the luma macroblock (and of the chroma plane's first
    // 8x8 pixels, at x % 8, y % 8) against a flat prediction, at QP 0 where 1 gives level 1.
    const case_t cases[] = {
        {"nothing", 1, {}, 0, 0},
        {"a lone 1 is dropped", 1, {{17, 1}}, 0, 0},
        {"a lone 1 without decimation", 0, {{17, 1}}, 1, 0x20},
        {"a 3 stays", 1, {{17, 3}}, 1, 0x20},
        {"a quadrant of two leading 1s", 1, {{0, 1}, {4, 1}}, 1, 0x20},
        // Scan positions 1 and 4 score 2 + 2: a luma quadrant needs more than 4, a plane 4.
        {"a block of 4: luma drops it, chroma keeps it", 1, {{16, 1}, {17, 1}}, 0, 0x20},
    };
    // plane also serves as the entropy mode given to set, so each case runs once with CAVLC on the
    // first plane and once with CABAC on the second.
    for (const auto& c : cases)
        for (int plane = 0; plane < 2; ++plane) {
            SCOPED_TRACE(c.name);
            set(c.decimate, plane);
            std::fill(src, src + 256, 100);
            std::fill(pred, pred + 256, 100);
            std::fill(chroma_src, chroma_src + 64, 100);
            for (auto [at, d] : c.diffs) {
                src[at] = static_cast<uint8_t>(100 + d);
                // Row at / 16 and column at % 16 carry over to the chroma plane with its stride of
                // 8, so pixel 17 becomes 9, again x 1, y 1.
                chroma_src[(at / 16) * 8 + at % 16 % 8] = static_cast<uint8_t>(100 + d);
            }
            std::fill(map, map + 24, 0xee);
            EXPECT_EQ(luma_pass(0), c.luma);
            uint8_t cbp = 0;
            // The luma prediction is flat at 100 and serves as the chroma prediction too, with its
            // stride of 16. There is no separate DC here, so the pattern goes from 0 straight to
            // 0x20.
            sc->ScEncodeChroma(&cbp, chroma_src, 8, pred, 16, 0, plane);
            EXPECT_EQ(cbp, c.chroma);
            EXPECT_EQ(map[16 + 4 * plane] != 0, c.chroma != 0);
        }
}

}  // namespace
