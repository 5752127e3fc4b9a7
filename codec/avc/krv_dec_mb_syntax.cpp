#include "codec/avc/krv_dec_mb_syntax.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "codec/avc/krv_cavlc_tables.h"

namespace ns_avc {

namespace {

// ---- The standard's code tables (krv_cavlc_tables.h) as decoding tables.

struct code {
    uint8_t length;
    uint16_t bits;
};

using namespace krv_cavlc;

// A decoding table over the next `bits` bits: {length, value}; length 0 = no code.
struct vlc_entry {
    uint8_t length;
    uint8_t value;
};
// Each table is exactly as wide as its longest code, so the tables of short codes stay
// within a cache line or two; all of them live in one block.
struct vlc_table {
    int shift = 16;  // 16 − bits: the look-up index is the next 16 bits shifted right by it
    const vlc_entry* entries = nullptr;
};

// Even level codes are the positive levels, odd ones the negative: (code + 2) / 2, signed.
constexpr int level_of(int level_code) {
    const int magnitude = (level_code + 2) >> 1, negative = -(level_code & 1);
    return (magnitude ^ negative) - negative;
}

// suffixLength after a level: at least 1, one more when the level's magnitude is above
// 3 << (suffixLength - 1), up to 6.
constexpr int next_suffix_length(int suffix_length, int level) {
    constexpr int kRaise[7] = {0, 3, 6, 12, 24, 48, INT32_MAX};
    const int n = suffix_length == 0 ? 1 : suffix_length;
    return n + ((level < 0 ? -level : level) > kRaise[n]);
}

// A level whose prefix and suffix lie within the next 8 bits, by suffixLength and those
// bits: the level, the code's length (0: not in the table) and the suffixLength after it.
struct level_entry {
    int16_t level;
    uint8_t length;
    uint8_t next_suffix_length;
};
constexpr int kLevelTableBits = 8;

struct tables {
    // coeff_token: by class and leading zeros (0..15); the index starts at the 1 that ends
    // the zeros, so a group without codes has no entry of non-zero length.
    vlc_table token[3][16];
    vlc_table chroma_dc_token;
    vlc_table total_zeros[15];
    vlc_table dc_total_zeros[3];
    // run_before by min(zerosLeft, 7) - 1 and the next 3 bits, the longest code but for the
    // runs of 7 and more (a 1 after 3 to 10 zeros), which have no entry: one fixed-width
    // look-up in a table of 56 entries, with no shift or table address to load first.
    vlc_entry run[7][8] = {};
    level_entry level[7][1 << kLevelTableBits];

    tables() {
        for (int sl = 0; sl <= 6; ++sl)
            for (int next = 0; next < (1 << kLevelTableBits); ++next) {
                const int zeros = std::countl_zero(static_cast<uint8_t>(next));
                const int length = zeros + 1 + sl;
                if (zeros >= kLevelTableBits || length > kLevelTableBits) {
                    level[sl][next] = {};
                    continue;
                }
                const int suffix = (next >> (kLevelTableBits - length)) & ((1 << sl) - 1);
                const int value = level_of(zeros << sl | suffix);
                level[sl][next] = {static_cast<int16_t>(value), static_cast<uint8_t>(length),
                                   static_cast<uint8_t>(next_suffix_length(sl, value))};
            }
        std::vector<std::pair<vlc_table*, size_t>> offsets;
        for (int cls = 0; cls < 3; ++cls) {
            std::vector<std::pair<code, uint8_t>> by_zeros[16];
            for (int tc = 0; tc <= 16; ++tc)
                for (int t1 = 0; t1 <= std::min(tc, 3); ++t1) {
                    const code c{kTokenLength[cls][tc][t1], kTokenBits[cls][tc][t1]};
                    const int zeros = c.length - std::bit_width(unsigned{c.bits});  // bits is never 0 here
                    // The code without its leading zeros: its 1 and the rest.
                    const int rest = c.length - zeros;
                    by_zeros[zeros].push_back(
                        {code{static_cast<uint8_t>(rest), static_cast<uint16_t>(c.bits & ((1u << rest) - 1))},
                         static_cast<uint8_t>(tc << 2 | t1)});
                }
            for (int z = 0; z < 16; ++z)
                add(&token[cls][z], by_zeros[z], &offsets);
        }
        std::vector<std::pair<code, uint8_t>> dc;
        for (int tc = 0; tc <= 4; ++tc)
            for (int t1 = 0; t1 <= std::min(tc, 3); ++t1)
                dc.push_back({code{kChromaDcTokenLength[tc][t1], kChromaDcTokenBits[tc][t1]},
                              static_cast<uint8_t>(tc << 2 | t1)});
        add(&chroma_dc_token, dc, &offsets);
        for (int tc = 1; tc <= 15; ++tc) {
            std::vector<std::pair<code, uint8_t>> tz;
            for (int z = 0; z <= 16 - tc; ++z)
                tz.push_back({code{kTotalZerosLength[tc - 1][z], kTotalZerosBits[tc - 1][z]},
                              static_cast<uint8_t>(z)});
            add(&total_zeros[tc - 1], tz, &offsets);
        }
        for (int tc = 1; tc <= 3; ++tc) {
            std::vector<std::pair<code, uint8_t>> tz;
            for (int z = 0; z <= 4 - tc; ++z)
                tz.push_back({code{kDcTotalZerosLength[tc - 1][z], kDcTotalZerosBits[tc - 1][z]},
                              static_cast<uint8_t>(z)});
            add(&dc_total_zeros[tc - 1], tz, &offsets);
        }
        for (int zl = 1; zl <= 7; ++zl)
            for (int r = 0; r <= (zl < 7 ? zl : 14); ++r) {
                const int length = kRunLength[zl - 1][r];
                if (length > 3) continue;
                const int first = kRunBits[zl - 1][r] << (3 - length);
                for (int i = 0; i < (1 << (3 - length)); ++i)
                    run[zl - 1][first + i] = {static_cast<uint8_t>(length), static_cast<uint8_t>(r)};
            }
        for (const auto& [table, offset] : offsets)
            table->entries = pool_.data() + offset;
    }

private:
    // Appends the table of the codes to the block; its entries are pointed at once the
    // block no longer grows.
    void add(vlc_table* t, const std::vector<std::pair<code, uint8_t>>& codes,
             std::vector<std::pair<vlc_table*, size_t>>* offsets) {
        int bits = 0;
        for (const auto& c : codes)
            bits = std::max<int>(bits, c.first.length);
        t->shift = 16 - bits;
        offsets->push_back({t, pool_.size()});
        const size_t base = pool_.size();
        pool_.resize(base + (size_t{1} << bits));
        for (const auto& [c, value] : codes) {
            const int free = bits - c.length;
            const size_t first = base + (size_t{c.bits} << free);
            for (size_t i = 0; i < (size_t{1} << free); ++i)
                pool_[first + i] = {c.length, value};
        }
    }

    std::vector<vlc_entry> pool_;
};

// Made at first use and never destroyed: a decoder thread may still be parsing while another
// thread ends the process, and the exit must not free the tables under it.
const tables& vlc() {
    static const tables* const t = new tables;  // owned by the process, as said above
    return *t;
}

// The readers of a block's syntax elements below are always inlined into the block readers,
// which run them on a local copy of the slice's reader: a reader whose address reaches no call
// stays in registers.
#define KRV_BLOCK_READ [[gnu::always_inline]] inline

// Looks up the next code of a table; a missing code gives length 0 and consumes nothing.
KRV_BLOCK_READ vlc_entry look_up(krvCDecBitstream& bits, const vlc_table& t) {
    const vlc_entry e = t.entries[bits.ShowBits(16) >> t.shift];
    bits.SkipBits(e.length);
    return e;
}

constexpr uint8_t kBadToken = 0xff;

// coeff_token of a 4x4 block: TrailingOnes in bits 0-1, TotalCoeff in bits 2-6; kBadToken
// for a code the standard does not define.
KRV_BLOCK_READ uint8_t read_coeff_token(krvCDecBitstream& bits, int nc, const tables& t) {
    if (nc >= 8) {
        const uint32_t v = bits.ReadBits(6);
        if (v == 3) return 0;
        const int tc = (v >> 2) + 1, t1 = v & 3;
        return t1 > tc ? kBadToken : static_cast<uint8_t>(tc << 2 | t1);
    }
    const int cls = nc < 2 ? 0 : nc < 4 ? 1 : 2;
    const int zeros = bits.LeadingZeros16();
    if (zeros >= 16) return kBadToken;
    // The code's rest follows the zeros, and the whole code is at most 16 bits: the bits after
    // the zeros within the next 16 index its table, and one skip takes zeros and rest.
    const vlc_table& table = t.token[cls][zeros];
    const vlc_entry e = table.entries[((bits.ShowBits(16) << zeros) & 0xffff) >> table.shift];
    bits.SkipBits(zeros + e.length);
    return e.length ? e.value : kBadToken;
}

// level_prefix: leading zeros before a 1, in runs of 16 at a time; capped because no valid
// level needs more than 28 and zeros past the data would otherwise never end.
constexpr int kMaxLevelPrefix = 28;

KRV_BLOCK_READ int read_level_prefix(krvCDecBitstream& bits) {
    int prefix = 0;
    while (bits.ShowBits(16) == 0) {
        prefix += 16;
        bits.SkipBits(16);
        if (prefix > kMaxLevelPrefix) return -1;
    }
    const int z = bits.LeadingZeros16();
    prefix += z;
    if (prefix > kMaxLevelPrefix) return -1;
    bits.SkipBits(z + 1);
    return prefix;
}

KRV_BLOCK_READ uint32_t read_long_bits(krvCDecBitstream& bits, int n) {
    if (n <= 16) return n ? bits.ReadBits(n) : 0;
    const uint32_t high = bits.ReadBits(n - 16);
    return high << 16 | bits.ReadBits(16);
}

// One level_code of the general form (clause 9.2.2.1): false when its prefix is longer than
// any valid level's.
KRV_BLOCK_READ bool read_level_code(krvCDecBitstream& bits, int suffix_length, int* level_code) {
    // Most levels are a short prefix and its suffix within the next 16 bits: one read.
    const uint32_t next = bits.ShowBits(16);
    const int zeros = next ? std::countl_zero(next) - 16 : 16;
    if (zeros < 14 && zeros + 1 + suffix_length <= 16) {
        const int length = zeros + 1 + suffix_length;
        *level_code = zeros << suffix_length | static_cast<int>((next >> (16 - length)) & ((1u << suffix_length) - 1));
        bits.SkipBits(length);
        return true;
    }
    const int prefix = read_level_prefix(bits);
    if (prefix < 0) return false;
    int code = std::min(15, prefix) << suffix_length;
    if (suffix_length > 0 || prefix >= 14) {
        const int size = prefix == 14 && suffix_length == 0 ? 4
                         : prefix >= 15                     ? prefix - 3
                                                            : suffix_length;
        code += static_cast<int>(read_long_bits(bits, size));
    }
    if (prefix >= 15 && suffix_length == 0) code += 15;
    if (prefix >= 16) code += (1 << (prefix - 3)) - 4096;
    *level_code = code;
    return true;
}

// The levels of a block, highest scan position first (clause 9.2.2).
KRV_BLOCK_READ bool read_levels(krvCDecBitstream& bits, int total, int trailing, int16_t* levels,
                                const tables& t) {
    if (trailing) {
        const uint32_t signs = bits.ReadBits(trailing);
        for (int i = 0; i < trailing; ++i)
            levels[i] = (signs >> (trailing - 1 - i)) & 1 ? -1 : 1;
    }
    int suffix_length = total > 10 && trailing < 3 ? 1 : 0;
    int i = trailing;
    if (i < total && trailing < 3) {
        // After fewer than three trailing ones the first level cannot be ±1: its code leaves
        // those two out.
        int level_code;
        if (!read_level_code(bits, suffix_length, &level_code)) return false;
        const int level = level_of(level_code + 2);
        levels[i++] = static_cast<int16_t>(level);
        suffix_length = next_suffix_length(suffix_length, level);
    }
    for (; i < total; ++i) {
        // Short codes, nearly all of them, in one look-up.
        const level_entry e = t.level[suffix_length][bits.ShowBits(kLevelTableBits)];
        if (e.length) {
            bits.SkipBits(e.length);
            levels[i] = e.level;
            suffix_length = e.next_suffix_length;
            continue;
        }
        int level_code;
        if (!read_level_code(bits, suffix_length, &level_code)) return false;
        const int level = level_of(level_code);
        levels[i] = static_cast<int16_t>(level);
        suffix_length = next_suffix_length(suffix_length, level);
    }
    return true;
}

KRV_BLOCK_READ int read_run_before(krvCDecBitstream& bits, int zeros_left, const tables& t) {
    const vlc_entry e = t.run[std::min(zeros_left, 7) - 1][bits.ShowBits(3)];
    if (e.length) [[likely]] {
        bits.SkipBits(e.length);
        return e.value;
    }
    // After 7 or more zeros left, '0001' is a run of 7 and each further 0 one more, up to 14.
    const int zeros = bits.LeadingZeros16();
    if (zeros > 10) return -1;
    bits.SkipBits(zeros + 1);
    return zeros + 4;
}

// One 4x4 (or 15-coefficient) block; levels is room for 16.
KRV_BLOCK_READ uint32_t read_block(krvCDecBitstream& b, krvCoeffBlock* block, int nc, int max_num_coeff,
                                   int16_t* levels, const tables& t) {
    const uint8_t token = read_coeff_token(b, nc, t);
    if (token == kBadToken) return kCavlcBadCoeffToken;
    const int total = token >> 2, trailing = token & 3;
    block->count = 0;
    if (total == 0) return 0;
    if (total > max_num_coeff) return kCavlcTooManyCoeffs;
    if (!read_levels(b, total, trailing, levels, t)) return kCavlcLevelPrefixTooLong;

    int zeros = 0;
    if (total < max_num_coeff) {
        const vlc_entry e = look_up(b, t.total_zeros[total - 1]);
        if (!e.length) return kCavlcTooManyCoeffs;
        zeros = e.value;
    }
    const int start = max_num_coeff == 15 ? 1 : 0;
    int pos = start + total + zeros - 1;
    if (pos > 15) return kCavlcTooManyCoeffs;
    block->last = kZigzag4x4[pos];
    block->coefficients[kZigzag4x4[pos]] = levels[0];
    // A run takes its zeros from zerosLeft and moves the position down by itself and one, so
    // the position stays start + (levels left) + zerosLeft ≥ start while zerosLeft does not go
    // below 0: that is the one check the runs need. Once no zeros are left, the remaining
    // levels lie at the positions just below.
    int i = 1;
    for (; i < total && zeros > 0; ++i) {
        const int run = read_run_before(b, zeros, t);
        if (run < 0) return kCavlcNegativeZeros;
        zeros -= run;
        if (zeros < 0) return kCavlcNegativeZeros;
        pos -= 1 + run;
        block->coefficients[kZigzag4x4[pos]] = levels[i];
    }
    for (; i < total; ++i)
        block->coefficients[kZigzag4x4[--pos]] = levels[i];
    block->count = static_cast<uint8_t>(total);
    return 0;
}

// The 2x2 chroma DC block.
KRV_BLOCK_READ uint32_t read_chroma_dc(krvCDecBitstream& b, krvCoeffBlock* block, const tables& t) {
    int16_t levels[4];
    const vlc_entry token = look_up(b, t.chroma_dc_token);
    if (!token.length) return kCavlcBadCoeffToken;
    const int total = token.value >> 2, trailing = token.value & 3;
    block->count = 0;
    if (total == 0) return 0;
    if (!read_levels(b, total, trailing, levels, t)) return kCavlcLevelPrefixTooLong;
    int zeros = 0;
    if (total < 4) {
        const vlc_entry e = look_up(b, t.dc_total_zeros[total - 1]);
        if (!e.length) return kCavlcDcTooManyCoeffs;
        zeros = e.value;
    }
    int pos = total + zeros - 1;
    if (pos > 3) return kCavlcDcTooManyCoeffs;
    block->last = static_cast<uint8_t>(pos);
    block->coefficients[pos] = levels[0];
    // As for the 4x4 blocks: the position stays (levels left) + zerosLeft ≥ 0.
    int i = 1;
    for (; i < total && zeros > 0; ++i) {
        const int run = read_run_before(b, zeros, t);
        if (run < 0) return kCavlcDcRunTooLong;
        zeros -= run;
        if (zeros < 0) return kCavlcDcNegativeZeros;
        pos -= 1 + run;
        block->coefficients[pos] = levels[i];
    }
    for (; i < total; ++i)
        block->coefficients[--pos] = levels[i];
    block->count = static_cast<uint8_t>(total);
    return 0;
}

#undef KRV_BLOCK_READ

}  // namespace

std::unique_ptr<krvCAVLCDecMBSyntax> krvCAVLCDecMBSyntax::Create(int kind) {
    if (kind == 1) return std::make_unique<krvScCAVLCDecMBSyntax>();
    return std::make_unique<krvCAVLCDecMBSyntax>();
}

uint32_t krvCAVLCDecMBSyntax::ReadMvd(int, int16_t* out) {
    out[0] = static_cast<int16_t>(bits->ReadSe());
    out[1] = static_cast<int16_t>(bits->ReadSe());
    return 0;
}

uint32_t krvCAVLCDecMBSyntax::ReadSubMbTypes(uint8_t* out) {
    for (int i = 0; i < 4; ++i) {
        const uint32_t v = bits->ReadUe();
        out[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
    return 0;
}

uint32_t krvCAVLCDecMBSyntax::ReadResidualBlockCavlc(krvCoeffBlock* block, int nc, int max_num_coeff) {
    krvCDecBitstream b = *bits;
    int16_t levels[16];
    const uint32_t rc = read_block(b, block, nc, max_num_coeff, levels, vlc());
    *bits = b;
    return rc;
}

uint32_t krvCAVLCDecMBSyntax::ReadCavlcBlocks(const krvCavlcBlockRun& run) {
    // Read through the pointer, the reader's fields were loaded and stored around every store
    // of a level, a coefficient or a count, which the compiler must assume may change them; a
    // local copy whose address reaches no call stays in registers for the whole run.
    krvCDecBitstream b = *bits;
    int16_t levels[16];
    const tables& t = vlc();
    const int max_num_coeff = run.max_num_coeff;
    const uint32_t rc = krv_read_cavlc_run(run, [&](krvCoeffBlock* block, int nc) {
        return read_block(b, block, nc, max_num_coeff, levels, t);
    });
    *bits = b;
    return rc;
}

uint32_t krvCAVLCDecMBSyntax::ReadChromaDcCavlc(krvCoeffBlock* block) {
    krvCDecBitstream b = *bits;
    const uint32_t rc = read_chroma_dc(b, block, vlc());
    *bits = b;
    return rc;
}

}  // namespace ns_avc
