// CABAC syntax: crafted bin strings per syntax element, written by the standard's encoder
// (cabac_test_encoder.h) with the contexts the standard assigns, decoded with neighbours
// set up in the macroblock record. Every case checks the value and that the decoder's
// context states end where the encoder's did, so a bin read with the wrong context fails
// even when its value happens to come out right. The engine and random syntax against an
// independent encoder are in tests/peers/codec/avc/cabac_peer.py.
#include "codec/avc/krv_dec_cabac_syntax.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/cabac_test_encoder.h"
#include "codec/util/krv_memory.h"

namespace krv_dec_cabac_syntax_test {

using namespace ns_avc;
using miravon::test::cabac_test_encoder;

// 3 x 2 macroblocks; the current one is (1, 1), its left neighbour 3 and its top 1.
struct mb_record {
    static constexpr int kWidth = 3, kCount = 6, kCurrent = 4, kLeft = 3, kTop = 1;
    int32_t slice[kCount] = {};
    uint8_t type[kCount] = {};
    uint8_t modes[kCount][16] = {};
    uint8_t edge[kCount][8] = {};
    uint8_t qp[kCount] = {}, qp_chroma[kCount] = {};
    uint32_t mv[kCount][16] = {};
    int8_t ref[kCount][4] = {};
    uint8_t total[kCount][24] = {};
    uint32_t value[kCount] = {}, cbp[kCount] = {}, cbf[kCount] = {};
    uint32_t mvd[kCount][16] = {};
    uint8_t chroma_mode[kCount] = {}, i16_mode[kCount] = {};
    int8_t ref_pic[kCount][4] = {};
    krvMbInfoCursor cursor{};
    krvMbInfoCursor* cursor_ptr = &cursor;
    krvMbContext context{};

    mb_record() {
        const int n = kCurrent;
        cursor = {&slice[n], &type[n], &modes[n],   &edge[n],  &qp[n],          &qp_chroma[n], &mv[n],       &ref[n],
                  &total[n], &value[n], &cbp[n], &cbf[n], &mvd[n], &chroma_mode[n], &i16_mode[n],  &ref_pic[n]};
        context.width_mbs = kWidth;
        context.avail = kAvailLeft | kAvailTop;
    }
};

// One decoding run: the encoder starts from the states InitSlice(model, qp) gives, the
// writer fills it, the reader decodes and prints what it read.
struct cabac_run {
    mb_record rec;
    krvCDecBitstream reader;
    std::unique_ptr<krvCABACDecMBSyntax> syntax;
    std::vector<uint8_t> data;
    size_t bits_written = 0;
    std::vector<uint8_t> final_states;

    explicit cabac_run(int kind = 0, uint32_t cpu_flags = 0) {
        uint32_t rc = 1;
        syntax = krvCABACDecMBSyntax::Create(0, &rc, &rec.context, &rec.cursor_ptr, cpu_flags, kind);
        EXPECT_EQ(rc, 0u);
        syntax->bits = &reader;
    }

    cabac_test_encoder encoder(int model, int qp) {
        // The 460 states of the slice start, then the six screen-content contexts.
        uint8_t states[kCabacContexts + 6];
        std::memcpy(states, syntax->ContextTable() + (qp * kCabacModels + model) * kCabacContexts, kCabacContexts);
        std::memcpy(states + kCabacContexts, kScTextFlagStates, 3);
        std::memset(states + kCabacContexts + 3, kScFlagState, 3);
        return cabac_test_encoder(states, sizeof states);
    }

    void start(int model, int qp, const std::function<void(cabac_test_encoder&)>& write) {
        cabac_test_encoder enc = encoder(model, qp);
        write(enc);
        enc.terminate(1);  // end_of_slice_flag, so the data ends as a slice does
        data = enc.bytes();
        bits_written = enc.bit_count();
        final_states.assign(enc.states().begin(), enc.states().begin() + kCabacContexts);
        reader.Init(data.data(), static_cast<int32_t>(data.size()));
        syntax->InitSlice(model, qp);
    }

    // The states the decoder holds equal the encoder's after all of its bins.
    bool states_agree() const { return std::memcmp(syntax->States(), final_states.data(), kCabacContexts) == 0; }
};

std::string str(int64_t v) {
    return std::to_string(v);
}

struct syntax_case {
    const char* name;
    int model;  // 3: I slice
    std::function<void(mb_record&)> neighbours;
    std::function<void(cabac_test_encoder&)> write;
    std::function<std::string(krvCABACDecMBSyntax&, mb_record&)> read;
    std::string expect;
};

void run_cases(const std::vector<syntax_case>& cases, int kind) {
    for (uint32_t flags : {0u, 1u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (flags ? " (branch-free routine)" : ""));
            cabac_run run(kind, flags);
            if (c.neighbours) c.neighbours(run.rec);
            run.start(c.model, 37, c.write);
            EXPECT_EQ(c.read(*run.syntax, run.rec), c.expect);
            EXPECT_EQ(run.syntax->ReadEndOfSlice(), 1u);
            EXPECT_TRUE(run.states_agree());
            EXPECT_EQ(run.syntax->BitsConsumed(), static_cast<int64_t>(run.bits_written));
        }
    }
}

constexpr int kP = 0, kI = kCabacModelI;

void types(mb_record& r, uint8_t left, uint8_t top) {
    r.type[mb_record::kLeft] = left;
    r.type[mb_record::kTop] = top;
}

TEST(cabac_syntax, macroblock_header_binarisations_and_contexts) {
    const auto mb_type = [](int i_slice) {
        return [i_slice](krvCABACDecMBSyntax& s, mb_record&) {
            const uint32_t type = s.ReadMbType(i_slice);
            if (type == 25 || type == 30) {  // no samples: the engine restarts at once
                s.HandBackToReader();
                s.RestartEngine();
            }
            return str(type);
        };
    };
    const std::vector<syntax_case> cases = {
        // mb_type of I slices: the first context counts neighbours that are not I_NxN.
        {"I_NxN between I_NxN neighbours", kI, [](mb_record& r) { types(r, kMbI4x4, kMbI8x8); },
         [](cabac_test_encoder& e) { e.decision(3, 0); }, mb_type(1), "0"},
        {"I_16x16 mb_type 19, one neighbour not I_NxN", kI, [](mb_record& r) { types(r, kMbI16x16, kMbI4x4); },
         [](cabac_test_encoder& e) {
             e.decision(4, 1);
             e.terminate(0);
             e.decision(6, 1);   // luma pattern 15
             e.decision(7, 1);   // chroma pattern ...
             e.decision(8, 0);   // ... 1
             e.decision(9, 1);   // prediction mode 2
             e.decision(10, 0);
         },
         mb_type(1), "19"},
        {"I_16x16 mb_type 24, both neighbours count", kI, [](mb_record& r) { types(r, kMbIPcm, kMbI16x16); },
         [](cabac_test_encoder& e) {
             e.decision(5, 1);
             e.terminate(0);
             e.decisions(6, "1");
             e.decisions(7, "1");
             e.decisions(8, "1");
             e.decisions(9, "1");
             e.decisions(10, "1");
         },
         mb_type(1), "24"},
        {"I_PCM", kI, [](mb_record& r) { types(r, kMbI4x4, kMbI4x4); },
         [](cabac_test_encoder& e) {
             e.decision(3, 1);
             e.terminate(1);
             e.raw_bytes_after_flush({});
         },
         mb_type(1), "25"},
        // mb_type of P slices: bins 14 to 17, and the intra part with its own contexts.
        {"P_L0_16x16", kP, nullptr, [](cabac_test_encoder& e) { e.decisions(14, "0"), e.decisions(15, "0"), e.decisions(16, "0"); },
         mb_type(0), "0"},
        {"P_L0_L0_16x8", kP, nullptr, [](cabac_test_encoder& e) { e.decisions(14, "0"), e.decisions(15, "1"), e.decisions(17, "1"); },
         mb_type(0), "1"},
        {"P_L0_L0_8x16", kP, nullptr, [](cabac_test_encoder& e) { e.decisions(14, "0"), e.decisions(15, "1"), e.decisions(17, "0"); },
         mb_type(0), "2"},
        {"P_8x8", kP, nullptr, [](cabac_test_encoder& e) { e.decisions(14, "0"), e.decisions(15, "0"), e.decisions(16, "1"); },
         mb_type(0), "3"},
        {"intra 16x16 in a P slice is its I mb_type + 5", kP, nullptr,
         [](cabac_test_encoder& e) {
             e.decision(14, 1);
             e.decision(17, 1);
             e.terminate(0);
             e.decision(18, 0);  // luma 0
             e.decision(19, 1);  // chroma 1: the second chroma bin also uses 19
             e.decision(19, 0);
             e.decision(20, 1);  // prediction mode 3
             e.decision(20, 1);
         },
         mb_type(0), "13"},
        {"I_PCM in a P slice", kP, nullptr,
         [](cabac_test_encoder& e) {
             e.decision(14, 1);
             e.decision(17, 1);
             e.terminate(1);
             e.raw_bytes_after_flush({});
         },
         mb_type(0), "30"},
        {"sub_mb_type 1 / 0 0 / 0 1 1 / 0 1 0", kP, nullptr,
         [](cabac_test_encoder& e) {
             e.decisions(21, "1");
             e.decisions(21, "0"), e.decisions(22, "0");
             e.decisions(21, "0"), e.decisions(22, "1"), e.decisions(23, "1");
             e.decisions(21, "0"), e.decisions(22, "1"), e.decisions(23, "0");
         },
         [](krvCABACDecMBSyntax& s, mb_record&) {
             uint8_t four[4];
             s.ReadSubMbTypes(four);
             return str(four[0]) + str(four[1]) + str(four[2]) + str(four[3]);
         },
         "0123"},
        // mb_skip_flag counts neighbours that exist and are not skipped.
        {"mb_skip_flag beside a skipped and a coded neighbour", kP, [](mb_record& r) { types(r, kMbP16x16, kMbPSkip); },
         [](cabac_test_encoder& e) { e.decision(12, 1); },
         [](krvCABACDecMBSyntax& s, mb_record& r) {
             r.context.prev_qp_delta_nonzero = 1;
             const uint32_t skip = s.ReadMbSkipFlag();
             return str(skip) + " flag " + str(r.context.prev_qp_delta_nonzero);
         },
         "1 flag 0"},
        // intra_chroma_pred_mode: truncated unary at 3; I_PCM neighbours do not count.
        {"intra chroma mode 3 stops after three bins", kI,
         [](mb_record& r) {
             types(r, kMbI4x4, kMbIPcm);
             r.chroma_mode[mb_record::kLeft] = 2;
             r.chroma_mode[mb_record::kTop] = 1;
         },
         [](cabac_test_encoder& e) { e.decision(65, 1), e.decision(67, 1), e.decision(67, 1); },
         [](krvCABACDecMBSyntax& s, mb_record&) { return str(s.ReadIntraChromaPredMode()); }, "3"},
        {"prev_intra_pred_mode_flag and rem_intra_pred_mode, least significant bin first", kI, nullptr,
         [](cabac_test_encoder& e) { e.decision(68, 0), e.decisions(69, "011"); },
         [](krvCABACDecMBSyntax& s, mb_record&) {
             const uint32_t flag = s.ReadPrevIntraPredModeFlag();
             return str(flag) + " " + str(s.ReadRemIntraPredMode());
         },
         "0 6"},
        // coded_block_pattern: luma bins by the neighbours' and own 8x8 bits that are
        // clear; chroma by the neighbours' chroma, an I_PCM neighbour counting as 2.
        {"coded_block_pattern with an I_PCM neighbour", kI,
         [](mb_record& r) {
             types(r, kMbI4x4, kMbIPcm);
             r.cbp[mb_record::kLeft] = 0x2f;
             r.cbp[mb_record::kTop] = 63;
         },
         [](cabac_test_encoder& e) {
             e.decision(73, 0);  // 8x8 block 0: left's 1 and top's 2 are set
             e.decision(74, 1);  // 1: own block 0 clear, top's 3 set
             e.decision(75, 1);  // 2: left's 3 set, own block 0 clear
             e.decision(73, 0);  // 3: own blocks 2 and 1 set
             e.decision(80, 1);  // chroma: both neighbours non-zero
             e.decision(84, 0);  // both count as 2, the I_PCM one through its type
         },
         [](krvCABACDecMBSyntax& s, mb_record& r) {
             const uint32_t pattern = s.ReadCodedBlockPattern();
             return str(pattern) + " element " + str(r.cbp[mb_record::kCurrent]);
         },
         "22 element 22"},
        {"a zero coded_block_pattern clears the QP-delta flag", kP, [](mb_record& r) { r.context.avail = 0; },
         [](cabac_test_encoder& e) {
             e.decision(73, 0), e.decision(74, 0);  // own clear bits count from block 1 on
             e.decision(75, 0), e.decision(76, 0), e.decision(77, 0);
         },
         [](krvCABACDecMBSyntax& s, mb_record& r) {
             r.context.prev_qp_delta_nonzero = 1;
             const uint32_t pattern = s.ReadCodedBlockPattern();
             return str(pattern) + " flag " + str(r.context.prev_qp_delta_nonzero);
         },
         "0 flag 0"},
        // mb_qp_delta: (−1)^(k+1) · ⌈k/2⌉, first context 60 + the previous macroblock's flag.
        {"mb_qp_delta −2 after a non-zero delta", kP, nullptr,
         [](cabac_test_encoder& e) { e.decision(61, 1), e.decision(62, 1), e.decisions(63, "110"); },
         [](krvCABACDecMBSyntax& s, mb_record& r) {
             r.context.prev_qp_delta_nonzero = 1;
             const int32_t delta = s.ReadMbQpDelta();
             return str(delta) + " flag " + str(r.context.prev_qp_delta_nonzero);
         },
         "-2 flag 1"},
        {"mb_qp_delta 3", kP, nullptr, [](cabac_test_encoder& e) { e.decision(60, 1), e.decision(62, 1), e.decisions(63, "1110"); },
         [](krvCABACDecMBSyntax& s, mb_record&) { return str(s.ReadMbQpDelta()); }, "3"},
        {"mb_qp_delta after a P_Skip uses increment 0", kP, [](mb_record& r) { types(r, kMbPSkip, kMbPSkip); },
         [](cabac_test_encoder& e) {
             e.decision(11, 1);  // skipped
             e.decision(11, 0);  // the next macroblock ...
             e.decisions(14, "0"), e.decisions(15, "0"), e.decisions(16, "0");
             e.decision(60, 1), e.decision(62, 0);  // ... has a delta of 1
         },
         [](krvCABACDecMBSyntax& s, mb_record& r) {
             r.context.prev_qp_delta_nonzero = 1;
             std::string out = str(s.ReadMbSkipFlag());
             out += str(s.ReadMbSkipFlag());
             out += " " + str(s.ReadMbType(0));
             return out + " " + str(s.ReadMbQpDelta());
         },
         "10 0 1"},
        {"transform_size_8x8_flag from bit 31 of the neighbours' flags", kP,
         [](mb_record& r) { r.cbf[mb_record::kLeft] = 0x80000000u; },
         [](cabac_test_encoder& e) { e.decision(400, 1); },
         [](krvCABACDecMBSyntax& s, mb_record& r) {
             const uint32_t flag = s.ReadTransformSize8x8Flag();
             return str(flag) + " bit " + str(r.cbf[mb_record::kCurrent] >> 31);
         },
         "1 bit 1"},
    };
    run_cases(cases, 0);
}

TEST(cabac_syntax, motion_binarisations_and_contexts) {
    const auto mvd_at = [](int block) {
        return [block](krvCABACDecMBSyntax& s, mb_record&) {
            int16_t pair[2];
            s.ReadMvd(block, pair);
            return str(pair[0]) + " " + str(pair[1]);
        };
    };
    const std::vector<syntax_case> cases = {
        // Increments from the sums of the neighbours' absolute differences: below 3, up to
        // 32, above 32; prefix increments 3, 4, 5, 6, 6 ...; a third-order suffix from 9.
        {"mvd inside the macroblock, suffix and sign", kP,
         [](mb_record& r) {
             r.mvd[mb_record::kCurrent][4] = krvPackMv(2, -20);  // A of block 5
             r.mvd[mb_record::kCurrent][1] = krvPackMv(0, -13);  // B of block 5
         },
         [](cabac_test_encoder& e) {
             e.decision(40, 1);
             e.decision(43, 1), e.decision(44, 1), e.decision(45, 1);
             e.decisions(46, "11111");  // nine prefix bins: |mvd| ≥ 9
             e.bypass(0), e.bypass(1), e.bypass(0), e.bypass(1);  // suffix 5: EG3 "0" "101"
             e.bypass(1);                                        // negative
             e.decision(49, 1), e.decision(50, 1), e.decision(51, 1), e.decision(52, 0);  // 3
             e.bypass(0);
         },
         mvd_at(5), "-14 3"},
        {"mvd from the neighbouring macroblocks", kP,
         [](mb_record& r) {
             r.mvd[mb_record::kLeft][3] = krvPackMv(-1, 0);
             r.mvd[mb_record::kTop][12] = krvPackMv(2, 40);
         },
         [](cabac_test_encoder& e) {
             e.decision(41, 0);                    // x sum 3: increment 1
             e.decision(49, 1), e.decision(50, 0);  // y sum 40: increment 2
             e.bypass(1);
         },
         mvd_at(0), "0 -1"},
        {"mvd with missing neighbours", kP,
         [](mb_record& r) {
             r.context.avail = 0;
             r.mvd[mb_record::kLeft][3] = krvPackMv(100, 100);
         },
         [](cabac_test_encoder& e) { e.decision(40, 0), e.decision(47, 1), e.decision(50, 0), e.bypass(0); },
         mvd_at(0), "0 1"},
        // ref_idx: A counts 1 and B 2 when their index is above 0; skipped neighbours never.
        {"ref_idx 3 beside a skipped top neighbour", kP,
         [](mb_record& r) {
             types(r, kMbP8x8, kMbPSkip);
             r.ref[mb_record::kLeft][1] = 2;
             r.ref[mb_record::kTop][2] = 1;
         },
         [](cabac_test_encoder& e) { e.decision(55, 1), e.decision(58, 1), e.decisions(59, "10"); },
         [](krvCABACDecMBSyntax& s, mb_record&) { return str(s.ReadRefIdx(4, 0)); }, "3"},
        {"ref_idx of 8x8 block 3 from its own blocks 2 and 1", kP,
         [](mb_record& r) {
             r.ref[mb_record::kCurrent][2] = 1;
             r.ref[mb_record::kCurrent][1] = 2;
         },
         [](cabac_test_encoder& e) { e.decision(57, 1), e.decision(58, 0); },
         [](krvCABACDecMBSyntax& s, mb_record&) { return str(s.ReadRefIdx(4, 3)); }, "1"},
    };
    run_cases(cases, 0);
}

// The bins of a 4x4 block's significance map and levels (levelListIdx → level), written
// in the standard's order for the context bases of a category.
void write_block(cabac_test_encoder& e, int sig, int last, int abs, int n, const std::vector<std::pair<int, int>>& levels) {
    int highest = levels.back().first;
    for (int i = 0, k = 0; i < n - 1; ++i) {
        const bool coded = k < static_cast<int>(levels.size()) && levels[k].first == i;
        e.decision(sig + i, coded);
        if (!coded) continue;
        ++k;
        e.decision(last + i, i == highest);
        if (i == highest) break;
    }
    int eq1 = 0, gt1 = 0;
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        const int v = std::abs(it->second) - 1;  // coeff_abs_level_minus1: TU prefix to 14, EG0 suffix
        e.decision(abs + (gt1 ? 0 : std::min(4, 1 + eq1)), v > 0);
        for (int j = 1; j < 14 && j <= v; ++j)
            e.decision(abs + 5 + std::min(4, gt1), j < v);
        if (v >= 14) {
            int rest = v - 14, k = 0;
            for (; rest >= (1 << k); rest -= 1 << k, ++k)
                e.bypass(1);
            e.bypass(0);
            while (k--)
                e.bypass((rest >> k) & 1);
        }
        e.bypass(it->second < 0);
        (v == 0 ? eq1 : gt1)++;
    }
}

TEST(cabac_syntax, residual_blocks) {
    const auto block_read = [](int category, int index, int intra) {
        return [=](krvCABACDecMBSyntax& s, mb_record& r) {
            int16_t c[64] = {};
            krvCoeffBlock block{c, 0, 0};
            s.ReadResidualBlockCabac(&block, category, index, intra);
            std::string out = str(block.count) + " last " + str(block.count ? block.last : -1) + ":";
            for (int i = 0; i < 64; ++i)
                if (c[i]) out += " " + str(i) + "=" + str(c[i]);
            char flags[16];
            std::snprintf(flags, sizeof flags, " %08x", r.cbf[mb_record::kCurrent]);
            return out + flags;
        };
    };
    const std::vector<syntax_case> cases = {
        // coded_block_flag: increment condTermA + 2 · condTermB from element 11.
        {"luma block inside the macroblock, coded_block_flag 0", kP, [](mb_record& r) { r.cbf[mb_record::kCurrent] = 1u << 4; },
         [](cabac_test_encoder& e) { e.decision(85 + 8 + 1, 0); }, block_read(2, 5, 0), "0 last -1: 00000010"},
        {"luma block 0 from the left neighbour's block 3", kP, [](mb_record& r) { r.cbf[mb_record::kLeft] = 1u << 3; },
         [](cabac_test_encoder& e) {
             e.decision(94, 1);
             write_block(e, 134, 195, 247, 16, {{0, 1}});
         },
         block_read(2, 0, 0), "1 last 0: 0=1 00000001"},
        // A missing neighbour counts 1 for intra, 0 for inter macroblocks.
        {"intra AC block with the left neighbour missing", kI,
         [](mb_record& r) {
             r.context.avail = kAvailTop;
             r.cbf[mb_record::kTop] = 1u << 12;
         },
         [](cabac_test_encoder& e) {
             e.decision(85 + 4 + 3, 1);
             write_block(e, 120, 181, 237, 15, {{0, 2}, {2, -1}});  // scan 1 and 3
         },
         block_read(1, 0, 1), "2 last 2: 2=-1 4=2 00000001"},
        {"inter chroma AC of Cr with the left neighbour missing", kP,
         [](mb_record& r) {
             r.context.avail = kAvailTop;
             r.cbf[mb_record::kTop] = 1u << 22;
         },
         [](cabac_test_encoder& e) { e.decision(85 + 16 + 2, 0); }, block_read(4, 4, 0), "0 last -1: 00000000"},
        {"Intra16x16 DC from the neighbours' bit 24", kI, [](mb_record& r) { r.cbf[mb_record::kLeft] = 1u << 24; },
         [](cabac_test_encoder& e) {
             e.decision(86, 1);
             write_block(e, 105, 166, 227, 16, {{3, 20}});
         },
         block_read(0, 0, 1), "1 last 2: 2=20 01000000"},
        // The coefficient at the highest scan position needs no flag.
        {"chroma DC whose last coefficient is at scan 3", kI, [](mb_record& r) { r.context.avail = 0; },
         [](cabac_test_encoder& e) {
             e.decision(85 + 12 + 3, 1);  // Cr DC, both neighbours missing, intra
             e.decision(149, 1), e.decision(210, 0);
             e.decision(150, 0), e.decision(151, 0);
             // levels from scan 3 down: 1, then −3 (prefix context 5 + Gt1 capped at 3 here)
             e.decision(258, 0), e.bypass(0);
             e.decision(259, 1), e.decision(262, 1), e.decision(262, 0), e.bypass(1);
         },
         block_read(3, 1, 1), "2 last 3: 0=-3 3=1 04000000"},
        {"8x8 block: Table 9-43 contexts and four luma flags", kP, nullptr,
         [](cabac_test_encoder& e) {
             e.decision(402, 0), e.decision(403, 0), e.decision(404, 0);  // scan 0..2
             e.decision(405, 1), e.decision(418, 1);                     // scan 3 is the last
             e.decision(427, 0), e.bypass(0);
         },
         block_read(5, 3, 0), "1 last 2: 2=1 0000cc00"},
    };
    run_cases(cases, 0);
}

TEST(cabac_syntax, pcm_samples_follow_the_engine_window_and_the_engine_restarts) {
    for (uint32_t flags : {0u, 1u}) {
        cabac_run run(0, flags);
        types(run.rec, kMbI4x4, kMbI4x4);
        std::vector<uint8_t> samples(384);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<uint8_t>(i * 7 + 1);
        run.start(kI, 30, [&](cabac_test_encoder& e) {
            e.decision(3, 1);  // a few bins ahead make the window end mid-byte
            e.terminate(0);
            e.decisions(6, "0"), e.decisions(7, "0"), e.decisions(9, "1"), e.decisions(10, "0");
            e.decision(3, 1);
            e.terminate(1);
            e.raw_bytes_after_flush(samples);
            e.decision(3, 0);  // the next macroblock: I_NxN
        });
        krvCABACDecMBSyntax& s = *run.syntax;
        EXPECT_EQ(s.ReadMbType(1), 3u);
        EXPECT_EQ(s.ReadMbType(1), 25u);
        s.HandBackToReader();
        EXPECT_EQ(run.reader.BitsConsumed() % 8, 0);
        std::vector<uint8_t> got(384);
        for (auto& v : got)
            v = static_cast<uint8_t>(run.reader.ReadBits(8));
        EXPECT_EQ(got, samples);
        s.RestartEngine();
        EXPECT_EQ(s.engine().range, 510u);
        EXPECT_EQ(s.ReadMbType(1), 0u);
        EXPECT_EQ(s.ReadEndOfSlice(), 1u);
        EXPECT_EQ(s.BitsConsumed(), static_cast<int64_t>(run.bits_written));
        EXPECT_TRUE(run.states_agree());
    }
}

TEST(cabac_syntax, mb_qp_delta_after_pcm_uses_increment_0) {
    cabac_run run;
    run.start(kP, 30, [](cabac_test_encoder& e) {
        e.decision(14, 1), e.decision(17, 1), e.terminate(1);
        e.raw_bytes_after_flush({1, 2, 3});
        e.decisions(14, "0"), e.decisions(15, "0"), e.decisions(16, "0");
        e.decision(60, 1), e.decision(62, 1), e.decision(63, 0);  // −1
    });
    krvCABACDecMBSyntax& s = *run.syntax;
    run.rec.context.prev_qp_delta_nonzero = 1;  // the delta before the I_PCM was not 0
    EXPECT_EQ(s.ReadMbType(0), 30u);
    s.HandBackToReader();
    run.reader.SkipBits(24);
    s.RestartEngine();
    EXPECT_EQ(s.ReadMbType(0), 0u);
    EXPECT_EQ(s.ReadMbQpDelta(), -1);
    EXPECT_EQ(s.ReadEndOfSlice(), 1u);
    EXPECT_TRUE(run.states_agree());
}

TEST(cabac_syntax, screen_content_flags_types_and_raw_reads) {
    const std::vector<syntax_case> cases = {
        // The text flag's context by the number of text neighbours.
        {"I slice, two text neighbours: text macroblock", kI, [](mb_record& r) { types(r, kMbText, kMbText); },
         [](cabac_test_encoder& e) { e.decision(462, 1); },
         [](krvCABACDecMBSyntax& s, mb_record&) { return str(s.ReadMbType(1)); }, "26"},
        {"I slice, one text neighbour, then I_NxN", kI, [](mb_record& r) { types(r, kMbText, kMbI4x4); },
         [](cabac_test_encoder& e) { e.decision(461, 0), e.decision(4, 0); },
         [](krvCABACDecMBSyntax& s, mb_record&) { return str(s.ReadMbType(1)); }, "0"},
        {"P slice text macroblock is 31", kP, nullptr, [](cabac_test_encoder& e) { e.decision(14, 1), e.decision(460, 1); },
         [](krvCABACDecMBSyntax& s, mb_record&) { return str(s.ReadMbType(0)); }, "31"},
        {"P slice I_PCM is 30", kP, nullptr,
         [](cabac_test_encoder& e) {
             e.decision(14, 1), e.decision(460, 0), e.decision(17, 1), e.terminate(1);
             e.raw_bytes_after_flush({});
         },
         [](krvCABACDecMBSyntax& s, mb_record&) {
             const uint32_t type = s.ReadMbType(0);
             s.HandBackToReader();
             s.RestartEngine();
             return str(type);
         },
         "30"},
        {"the three flags", kP, nullptr,
         [](cabac_test_encoder& e) { e.decision(463, 1), e.decision(464, 0), e.decision(465, 1), e.decision(463, 1); },
         [](krvCABACDecMBSyntax& s, mb_record&) {
             std::string out = str(s.ReadTextResidualFlag());
             out += str(s.ReadIntraCopyFlag());
             out += str(s.ReadNeighbourVectorFlag());
             return out + str(s.ReadTextResidualFlag());
         },
         "1011"},
        {"raw bits and signed Exp-Golomb", kP, nullptr,
         [](cabac_test_encoder& e) {
             for (int b : {1, 0, 1, 1, 0})
                 e.bypass(b);  // 22 in five bits
             for (int b : {1, 1, 0, 1, 0})
                 e.bypass(b);  // codeNum 5 → +3
             for (int b : {1, 0, 1})
                 e.bypass(b);  // codeNum 2 → −1
             e.bypass(1);
         },
         [](krvCABACDecMBSyntax& s, mb_record&) {
             auto& sc = static_cast<krvScCABACDecMBSyntax&>(s);
             std::string out = str(sc.ReadRawBits(0)) + " " + str(sc.ReadRawBits(5));
             out += " " + str(sc.ReadRawSe());
             out += " " + str(sc.ReadRawSe());
             return out + " " + str(sc.ReadRawBin());
         },
         "0 22 3 -1 1"},
        {"text chroma block with only its DC", kP, [](mb_record& r) { r.context.avail = 0; },
         [](cabac_test_encoder& e) {
             e.decision(101, 1), e.decision(151, 1), e.decision(212, 1);
             e.decision(267, 0), e.bypass(1);
         },
         [](krvCABACDecMBSyntax& s, mb_record& r) {
             int16_t c[16] = {};
             krvCoeffBlock block{c, 0, 0};
             s.ReadScResidualBlockCabac(&block, 1, 2);
             return str(block.count) + " " + str(c[0]) + " " + str(r.cbf[mb_record::kCurrent] >> 16);
         },
         "1 -1 4"},
    };
    run_cases(cases, 1);
    // Not one of these with the level at 0: the text flag is not read.
    cabac_run run(1);
    static_cast<krvScCABACDecMBSyntax&>(*run.syntax).SetScMode(0);
    run.start(kI, 30, [](cabac_test_encoder& e) { e.decision(5, 0); });
    EXPECT_EQ(run.syntax->ReadMbType(1), 0u);
    EXPECT_TRUE(run.states_agree());
    // The plain class answers 0 without reading.
    cabac_run plain(0);
    plain.start(kP, 30, [](cabac_test_encoder&) {});
    EXPECT_EQ(plain.syntax->ReadTextResidualFlag() + plain.syntax->ReadRawBits(8) + plain.syntax->ReadRawBin(), 0u);
    EXPECT_EQ(plain.syntax->ReadEndOfSlice(), 1u);
}

constexpr uint8_t kScInitial[6] = {0x44, 0x09, 0x59, 0x7d, 0x7d, 0x7d};

TEST(cabac_syntax, slice_start_copies_the_row_of_its_qp_and_model) {
    cabac_run run(1);
    const uint8_t* table = run.syntax->ContextTable();
    const struct {
        int model, qp, row_qp;
    } kCases[] = {{3, 0, 0}, {0, 51, 51}, {2, 26, 26}, {1, -4, 0}, {3, 70, 51}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.qp);
        run.start(c.model, 30, [](cabac_test_encoder& e) { e.decision(460, 1); });
        run.syntax->ReadMbType(1);  // moves a screen-content state
        run.rec.context.prev_qp_delta_nonzero = 1;
        run.syntax->InitSlice(c.model, c.qp);
        EXPECT_EQ(std::memcmp(run.syntax->States(), table + (c.row_qp * 4 + c.model) * kCabacContexts, kCabacContexts), 0);
        EXPECT_EQ(run.rec.context.prev_qp_delta_nonzero, 0);
    }
    // The screen-content states are back at their fixed values whatever the QP.
    for (int qp : {0, 51}) {
        cabac_run again(1);
        again.start(kI, qp, [](cabac_test_encoder& e) { e.decision(460, 1), e.decision(463, 0); });
        auto& sc = static_cast<krvScCABACDecMBSyntax&>(*again.syntax);
        sc.ReadMbType(1);
        sc.ReadTextResidualFlag();
        EXPECT_NE(std::memcmp(sc.sc_states(), kScInitial, 6), 0);
        sc.InitSlice(kI, qp);
        EXPECT_EQ(std::memcmp(sc.sc_states(), kScInitial, 6), 0) << qp;
    }
}

// Long runs of ones stop at the largest value each element allows.
TEST(cabac_syntax, unary_and_exp_golomb_loops_stop_at_the_elements_ranges) {
    cabac_run run;
    run.start(kP, 30, [](cabac_test_encoder& e) {
        e.decision(60, 1), e.decision(62, 1), e.decisions(63, std::string(51, '1').c_str());
        e.decision(54, 1), e.decision(58, 1), e.decisions(59, std::string(40, '1').c_str());
    });
    run.rec.context.avail = 0;
    EXPECT_EQ(run.syntax->ReadMbQpDelta(), 27);    // codeNum 53: refused by the macroblock decoder
    EXPECT_EQ(run.syntax->ReadRefIdx(3, 0), 32u);  // ten of its ones are left unread
    // Zero bits past the data: every read ends, however many there are.
    for (int i = 0; i < 2000; ++i) {
        int16_t pair[2];
        run.syntax->ReadMvd(0, pair);
        int16_t c[64] = {};
        krvCoeffBlock block{c, 0, 0};
        run.syntax->ReadResidualBlockCabac(&block, i % 6, 0, 1);
    }
    EXPECT_GT(run.syntax->BitsConsumed(), static_cast<int64_t>(run.data.size()) * 8);
}

// The decision routines against each other are in the conformance run (its cabac table).

TEST(cabac_syntax, creation_fails_cleanly_without_memory) {
    mb_record rec;
    // The object, then its working states; the initial-state table is the process's own.
    for (int n : {1, 2}) {
        ns_util::krv_aligned_malloc_fail_nth(n);
        uint32_t rc = 0;
        auto syntax = krvCABACDecMBSyntax::Create(0, &rc, &rec.context, &rec.cursor_ptr, 0, n & 1);
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(syntax, nullptr) << n;
        EXPECT_EQ(rc, n == 1 ? kCabacSyntaxCreateFailed : kCabacSyntaxNoMemory) << n;
    }
}

}  // namespace
