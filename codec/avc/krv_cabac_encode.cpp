#include "codec/avc/krv_cabac_encode.h"

#include "codec/avc/krv_cabac_engine.h"
#include "codec/util/krv_cpu.h"

namespace ns_avc {

namespace {

inline void put_word(uint8_t* p, uint32_t word) {
    p[0] = static_cast<uint8_t>(word >> 8);
    p[1] = static_cast<uint8_t>(word);
}

// Keeps the renormalised `low` and `bits`, taking a word out of them once 16 bits are
// complete. `Spare`: the held words are stored by a loop that tests after its store, so one
// more word lands at the new output position (the next output overwrites it).
template <bool Spare>
inline void take_word(krvCabacEncState* st, uint8_t** out, uint32_t low, int bits) {
    if (bits < 26) {
        st->low = low;
        st->bits = bits;
        return;
    }
    bits -= 16;
    const uint32_t word = low >> bits;
    st->low = low & ((1u << bits) - 1);
    st->bits = bits;
    if (word == 0xffff) {
        ++st->outstanding;
        return;
    }
    const uint32_t carry = word >> 16;
    const uint32_t fill = carry - 1;  // 0 after a carry, else 0xffff (in the low 16 bits)
    uint8_t* p = *out;
    put_word(p, st->pending + carry);
    p += 2;
    if constexpr (Spare) {
        int left = st->outstanding;
        for (;; p += 2) {
            put_word(p, fill);
            if (left-- == 0) break;
        }
    } else {
        for (int i = 0; i < st->outstanding; ++i, p += 2)
            put_word(p, fill);
    }
    *out = p;
    st->outstanding = 0;
    st->pending = static_cast<uint16_t>(word);
}

// rangeTabLPS with the renormalisation shift of an LPS range in the high byte, by
// 4 · pStateIdx + ((range >> 6) & 3): the LPS side needs one load instead of two chained
// ones. The MPS range is at least 128, so its shift is 0 or 1 and needs no table.
struct lps_with_shift {
    uint16_t entry[256];
    lps_with_shift() {
        for (int i = 0; i < 256; ++i) {
            const uint32_t lps = g_krvCabacTables.lps_by_range[i];
            entry[i] = static_cast<uint16_t>(lps | g_krvCabacTables.renorm_shift[lps >> 3] << 8);
        }
    }
};
const lps_with_shift kLpsWithShift;

}  // namespace

void EncodeDecision(uint32_t bin, krvCabacEncState* st, uint8_t** out, uint8_t* context) {
    const uint32_t s = *context;
    *context = g_krvCabacTables.transition[2 * s + bin];
    const uint32_t lps = g_krvCabacTables.lps_by_range[4 * (s >> 1) + ((st->range >> 6) & 3)];
    uint32_t range = st->range - lps;
    uint32_t low = st->low;
    if (bin != (s & 1)) {
        low += range;
        range = lps;
    }
    const int shift = g_krvCabacTables.renorm_shift[range >> 3];
    st->range = range << shift;
    take_word<false>(st, out, low << shift, st->bits + shift);
}

void krv_encode_decision_cmov(uint32_t bin, krvCabacEncState* st, uint8_t** out, uint8_t* context) {
    const uint32_t s = *context;
    *context = g_krvCabacTables.transition[2 * s + bin];
    const uint32_t entry = kLpsWithShift.entry[4 * (s >> 1) + ((st->range >> 6) & 3)];
    const uint32_t lps = entry & 0xff, lps_shift = entry >> 8;
    const uint32_t mps_range = st->range - lps;
    const uint32_t mps_shift = (mps_range >> 8) ^ 1;
    // Selections by mask, not branches: an LPS among likely symbols is not predictable.
    const uint32_t lps_mask = 0u - ((bin ^ s) & 1);
    const uint32_t range = mps_range ^ ((mps_range ^ lps) & lps_mask);
    const uint32_t shift = mps_shift ^ ((mps_shift ^ lps_shift) & lps_mask);
    const uint32_t low = st->low + (mps_range & lps_mask);
    st->range = range << shift;
    take_word<true>(st, out, low << shift, st->bits + static_cast<int>(shift));
}

void EncodeBypass(uint32_t bin, krvCabacEncState* st, uint8_t** out) {
    take_word<false>(st, out, 2 * st->low + (bin ? st->range : 0), st->bits + 1);
}

void EncodeTerminate(uint32_t bin, krvCabacEncState* st, uint8_t** out) {
    st->range -= 2;
    if (!bin) {
        if (st->range >= 256) return;
        st->range <<= 1;
        take_word<false>(st, out, st->low << 1, st->bits + 1);
        return;
    }
    // The standard's flush writes the ten bits of low but its last, then a 1: with the
    // `bits` − 10 held bits that makes `bits` bits, below the carry into the pending word.
    const uint32_t low = st->low + st->range;
    const int bits = st->bits;
    const uint32_t carry = low >> bits;
    uint8_t* p = *out;
    put_word(p, st->pending + carry);
    p += 2;
    for (int i = 0; i < st->outstanding; ++i, p += 2)
        put_word(p, carry - 1);
    const uint32_t tail = ((low | 1) & ((1u << bits) - 1)) << (32 - bits);
    for (int i = 0; i < (bits + 7) / 8; ++i)
        *p++ = static_cast<uint8_t>(tail >> (24 - 8 * i));
    *out = p;
    st->outstanding = 0;
    st->range = 2;
}

void krvCabacStart(krvCabacEncState* st, uint8_t** out) {
    st->range = 510;
    st->low = 0;
    st->bits = 9;
    st->outstanding = 0;
    *out -= 2;
    st->pending = static_cast<uint16_t>((*out)[0] << 8 | (*out)[1]);
}

krv_encode_decision_fn krvChooseEncodeDecision(uint32_t flags) {
    return flags & ns_util::krv_cpu::sse2 ? krv_encode_decision_cmov : EncodeDecision;
}

}  // namespace ns_avc
