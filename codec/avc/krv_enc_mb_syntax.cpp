#include "codec/avc/krv_enc_mb_syntax.h"

#include <cstdlib>
#include <new>

#include "codec/avc/krv_cavlc_tables.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// level_prefix and level_suffix of one levelCode as (length, bits) when they fit one write
// of at most 28 bits; otherwise the prefix p ≥ 16 and the suffix of p − 3 bits.
struct level_code_bits {
    int length;
    uint32_t bits;
    int prefix;  // 0 unless the code needs the long escape
    uint32_t suffix;
};

constexpr level_code_bits code_level(uint32_t code, int suffix_length) {
    if (suffix_length == 0 && code < 14) return {static_cast<int>(code) + 1, 1, 0, 0};
    if (suffix_length == 0 && code < 30) return {19, 16 | (code - 14), 0, 0};
    if (suffix_length > 0 && (code >> suffix_length) < 15) {
        const uint32_t prefix = code >> suffix_length;
        return {static_cast<int>(prefix) + 1 + suffix_length,
                1u << suffix_length | (code & ((1u << suffix_length) - 1)), 0, 0};
    }
    const uint32_t r = code - (15u << suffix_length) - (suffix_length == 0 ? 15 : 0);
    if (r < 4096) return {28, 1u << 12 | r, 0, 0};
    // Beyond 15 each prefix step doubles the suffix range, starting where 15's ended.
    int p = 16;
    while (r - ((1u << (p - 3)) - 4096) >= (1u << (p - 3)))
        ++p;
    return {0, 0, p, r - ((1u << (p - 3)) - 4096)};
}

constexpr uint32_t level_code(int level) {
    return level > 0 ? 2 * static_cast<uint32_t>(level) - 2 : 2 * static_cast<uint32_t>(-level) - 1;
}

constexpr int next_suffix_length(int suffix_length, int level) {
    if (suffix_length == 0) suffix_length = 1;
    const int magnitude = level < 0 ? -level : level;
    if (magnitude > (3 << (suffix_length - 1)) && suffix_length < 6) ++suffix_length;
    return suffix_length;
}

constexpr int kTableLevels = 64;  // levels −64..63 come from the table

struct cavlc_write_tables {
    uint16_t token[5][17][4];             // code << 8 | length
    uint32_t level[7][2 * kTableLevels];  // code << 16 | length << 8 | next suffixLength
    uint8_t total_zeros[16][16];          // code << 4 | length, by TotalCoeff and total_zeros
    uint8_t dc_total_zeros[4][4];
    uint8_t run[8][16];  // code << 4 | length, by min(zerosLeft, 7) and run
};

constexpr cavlc_write_tables make_tables() {
    using namespace krv_cavlc;
    cavlc_write_tables t{};
    for (int tc = 0; tc <= 16; ++tc)
        for (int t1 = 0; t1 < 4; ++t1) {
            for (int cls = 0; cls < 3; ++cls)
                t.token[cls][tc][t1] =
                    static_cast<uint16_t>(kTokenBits[cls][tc][t1] << 8 | kTokenLength[cls][tc][t1]);
            // nC ≥ 8: six bits, TotalCoeff − 1 and TrailingOnes; 000011 for an empty block.
            t.token[3][tc][t1] = static_cast<uint16_t>((tc == 0 ? 3 : (tc - 1) << 2 | t1) << 8 | 6);
            if (tc <= 4)
                t.token[4][tc][t1] =
                    static_cast<uint16_t>(kChromaDcTokenBits[tc][t1] << 8 | kChromaDcTokenLength[tc][t1]);
        }
    for (int sl = 0; sl < 7; ++sl)
        for (int level = -kTableLevels; level < kTableLevels; ++level) {
            if (level == 0) continue;
            const level_code_bits c = code_level(level_code(level), sl);
            t.level[sl][level + kTableLevels] = c.bits << 16 | static_cast<uint32_t>(c.length) << 8 |
                                                static_cast<uint32_t>(next_suffix_length(sl, level));
        }
    for (int tc = 1; tc <= 15; ++tc)
        for (int z = 0; z <= 16 - tc; ++z)
            t.total_zeros[tc][z] =
                static_cast<uint8_t>(kTotalZerosBits[tc - 1][z] << 4 | kTotalZerosLength[tc - 1][z]);
    for (int tc = 1; tc <= 3; ++tc)
        for (int z = 0; z <= 4 - tc; ++z)
            t.dc_total_zeros[tc][z] =
                static_cast<uint8_t>(kDcTotalZerosBits[tc - 1][z] << 4 | kDcTotalZerosLength[tc - 1][z]);
    for (int zl = 1; zl <= 7; ++zl)
        for (int r = 0; r <= (zl < 7 ? zl : 14); ++r)
            t.run[zl][r] = static_cast<uint8_t>(kRunBits[zl - 1][r] << 4 | kRunLength[zl - 1][r]);
    return t;
}

constinit const cavlc_write_tables g_tables = make_tables();

constexpr uint8_t kTokenTable[18] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4};

}  // namespace

krv_result krvCommonEncMBSyntax::SetBitWriter(krvCEncBitstream* bits) {
    if (bits == nullptr) return kMbSyntaxNullBitWriter;
    bits_ = bits;
    return 0;
}

krv_result krvCAVLCEncMBSyntax::WriteMvd(int32_t, int32_t mvd) {
    bits_->WriteSe(static_cast<int16_t>(mvd & 0xffff));
    bits_->WriteSe(static_cast<int16_t>(static_cast<uint32_t>(mvd) >> 16));
    return 0;
}

krv_result krvCAVLCEncMBSyntax::WriteSubMbTypes(const uint8_t* types) {
    for (int i = 0; i < 4; ++i)
        bits_->WriteUe(types[i]);
    return 0;
}

namespace {

// A block's codes gathered in a register and handed to the writer about once per 32 bits:
// the writer's accumulator lives in memory, which every store of a word may alias.
class pending_bits {
public:
    explicit pending_bits(krvCEncBitstream& out) : out_(out) {}
    ~pending_bits() { out_.PutBits(length_, static_cast<uint32_t>(bits_)); }
    pending_bits(const pending_bits&) = delete;
    pending_bits& operator=(const pending_bits&) = delete;

    // `value` has no bits at or above `n`; n ≤ 32.
    void Put(int n, uint32_t value) {
        if (length_ + n > 32) {
            out_.PutBits(length_, static_cast<uint32_t>(bits_));
            bits_ = value;
            length_ = n;
            return;
        }
        bits_ = bits_ << n | value;
        length_ += n;
    }

private:
    krvCEncBitstream& out_;
    uint64_t bits_ = 0;
    int length_ = 0;
};

}  // namespace

krv_result krvCAVLCEncMBSyntax::WriteResidualBlockCavlc(uint8_t total_coeff, int32_t nc,
                                                        int32_t max_num_coeff, int32_t total_zeros,
                                                        const int16_t* levels, const uint8_t* runs) {
    const int tc = total_coeff;
    const int table = kTokenTable[nc];
    if (tc == 0) {
        const uint16_t e = g_tables.token[table][0][0];
        bits_->PutBits(e & 0xff, e >> 8);
        return 0;
    }
    pending_bits b(*bits_);
    // Trailing ones: the leading run of ±1 among the first three levels of the block.
    int t1 = 0;
    uint32_t signs = 0;
    while (t1 < 3 && t1 < tc && (levels[t1] == 1 || levels[t1] == -1)) {
        signs = signs << 1 | (levels[t1] < 0 ? 1u : 0u);
        ++t1;
    }
    const uint16_t token = g_tables.token[table][tc][t1];
    b.Put((token & 0xff) + t1, static_cast<uint32_t>(token >> 8) << t1 | signs);

    int sl = tc > 10 && t1 < 3 ? 1 : 0;
    for (int i = t1; i < tc; ++i) {
        const int level = levels[i];
        // The first level after fewer than three trailing ones cannot be ±1, so it is coded
        // one smaller in magnitude; the next suffixLength still follows the level itself.
        const bool reduced = i == t1 && t1 < 3;
        if (level >= -kTableLevels && level < kTableLevels) {
            const int coded = reduced ? (level > 0 ? level - 1 : level + 1) : level;
            const uint32_t e = g_tables.level[sl][coded + kTableLevels];
            b.Put(static_cast<int>(e >> 8 & 0xff), e >> 16);
            sl = static_cast<int>(g_tables.level[sl][level + kTableLevels] & 0xff);
            continue;
        }
        const level_code_bits c = code_level(level_code(level) - (reduced ? 2 : 0), sl);
        if (c.prefix == 0) {
            b.Put(c.length, c.bits);
        } else {
            b.Put(c.prefix + 1, 1);
            b.Put(c.prefix - 3, c.suffix);
        }
        sl = next_suffix_length(sl, level);
    }

    if (tc < max_num_coeff) {
        const uint8_t e = nc == kNcChromaDc ? g_tables.dc_total_zeros[tc][total_zeros]
                                            : g_tables.total_zeros[tc][total_zeros];
        b.Put(e & 15, e >> 4);
    }
    int zeros_left = total_zeros;
    for (int i = 0; i < tc - 1 && zeros_left > 0; ++i) {
        const int run = runs[i];
        const uint8_t e = g_tables.run[zeros_left < 7 ? zeros_left : 7][run];
        b.Put(e & 15, e >> 4);
        zeros_left -= run;
    }
    return 0;
}

krv_result krvScCAVLCEncMBSyntax::WriteBits(int32_t count, uint32_t value) {
    if (count > 0) bits_->PutBits(count, count < 32 ? value & ((1u << count) - 1) : value);
    return 0;
}

std::unique_ptr<krvCAVLCEncMBSyntax> krvCreateCavlcMbSyntax(uintptr_t owner, int kind) {
    if (kind == 1) return ns_util::krv_make_unique<krvScCAVLCEncMBSyntax>(owner);
    return ns_util::krv_make_unique<krvCAVLCEncMBSyntax>(owner);
}

std::unique_ptr<krvEncMBSyntaxFake> krvCreateNullMbSyntax(uintptr_t owner) {
    return ns_util::krv_make_unique<krvEncMBSyntaxFake>(owner);
}

}  // namespace ns_avc
