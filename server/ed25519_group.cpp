/*
 * Multiplies curve points by scalars in two ways. For secret scalars, the bytes become 64 signed
 * digits that select() looks up among multiples of the base point, without branches or table
 * addresses that depend on them. For public scalars, to_wnaf() yields sparse digits and one chain
 * of doublings serves both products, skipping additions where digits are 0. Tables and constants
 * are built by the first caller and only read afterwards.
 */
#include "server/ed25519_group.h"

#include <algorithm>

namespace pairing_detail {
namespace {

const base_table_t& base_table() {
    static const base_table_t t = make_base_table();
    return t;
}

const odd_table_t& odd_base_table() {
    static const odd_table_t t = make_odd_base_table();
    return t;
}

// 1 when a == b, else 0, for a, b below 2^31; no branch.
uint32_t equal(uint32_t a, uint32_t b) {
    // Equal inputs give 0 - 1 = 0xffffffff, whose top bit is 1; otherwise the XOR is 1 to 2^31 - 1
    // and the top bit stays clear.
    return ((a ^ b) - 1) >> 31;
}

void cmov_niels(ge_niels* t, const ge_niels& u, uint32_t b) {
    F::cmov(&t->yplusx, u.yplusx, b);
    F::cmov(&t->yminusx, u.yminusx, b);
    F::cmov(&t->xy2d, u.xy2d, b);
}

// b * 256^pos * B for a digit b in [-8, 8], read by scanning the whole row with masks.
ge_niels select(int pos, int8_t b) {
    const uint32_t negative = static_cast<uint32_t>(static_cast<int32_t>(b)) >> 31;
    const int32_t bi = b;
    // Absolute value without a branch: b = -3 gives -3 - 2 * (-3) = 3, which matches
    // entry[pos][2]; b = 0 matches nothing and leaves the identity.
    const uint32_t babs = static_cast<uint32_t>(bi - 2 * (-static_cast<int32_t>(negative) & bi));
    ge_niels t = {F::one(), F::one(), F::zero()};
    for (uint32_t j = 0; j < 8; ++j)
        cmov_niels(&t, base_table().entry[pos][j], equal(babs, j + 1));
    const ge_niels minus_t = {t.yminusx, t.yplusx, F::neg(t.xy2d)};
    cmov_niels(&t, minus_t, negative);
    return t;
}

// Width-w non-adjacent form: digits odd in (-2^(w-1), 2^(w-1)) or 0, at most one non-zero
// digit in any w consecutive positions. Returns the number of digits.
int to_wnaf(int8_t naf[257], const uint8_t s[32], int w) {
    const int window = 1 << w;
    // The fifth word catches a carry out of bit 255: 2^256 - 1 becomes digit -1 at position 0 and
    // 1 at position 256.
    uint64_t k[5] = {};
    for (int i = 0; i < 32; ++i)
        k[i / 8] |= uint64_t(s[i]) << (8 * (i % 8));
    int len = 0;
    for (int i = 0; i < 257; ++i)
        naf[i] = 0;
    for (int i = 0; i < 257; ++i) {
        if ((k[0] | k[1] | k[2] | k[3] | k[4]) == 0) break;
        if (k[0] & 1) {
            // Taking d away leaves a multiple of 2^w, so the next w - 1 digits are 0. With w = 5,
            // 23 gives d = 23 - 32 = -9 and k = 32, then digit 1 at position 5.
            int d = static_cast<int>(k[0] & static_cast<uint64_t>(window - 1));
            if (d >= window / 2) d -= window;
            naf[i] = static_cast<int8_t>(d);
            if (d > 0) {
                uint64_t borrow = static_cast<uint64_t>(d);
                for (auto& w : k) {
                    const uint64_t prev = w;
                    w -= borrow;
                    borrow = prev < borrow ? 1 : 0;
                }
            } else {
                uint64_t carry = static_cast<uint64_t>(-d);
                for (auto& w : k) {
                    w += carry;
                    carry = w < carry ? 1 : 0;
                }
            }
        }
        for (int w = 0; w < 4; ++w)
            k[w] = (k[w] >> 1) | (k[w + 1] << 63);
        k[4] >>= 1;
        len = i + 1;
    }
    return len;
}

}  // namespace

const curve_constants& curve() {
    static const curve_constants c = make_constants();
    return c;
}

ge_p3 scalar_mult_base(const uint8_t a[32]) {
    // Signed radix-16 digits e[i] in [-8, 8): a = sum e[i] 16^i.
    int8_t e[64];
    for (int i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<int8_t>(a[i] & 15);
        e[2 * i + 1] = static_cast<int8_t>(a[i] >> 4);
    }
    int8_t carry = 0;
    for (int i = 0; i < 63; ++i) {
        e[i] = static_cast<int8_t>(e[i] + carry);
        carry = static_cast<int8_t>((e[i] + 8) >> 4);
        e[i] = static_cast<int8_t>(e[i] - carry * 16);
    }
    // Not recoded: for a below 2^255 the top nibble is at most 7, so with the carry it reaches at
    // most 8, the largest digit select() can find.
    e[63] = static_cast<int8_t>(e[63] + carry);

    ge_p3 h = ge_identity();
    // Table rows step by 256, so the odd digits are summed first and the four doublings below
    // supply their missing factor of 16.
    for (int i = 1; i < 64; i += 2)
        h = to_p3(add_niels(h, select(i / 2, e[i]), false));
    ge_p1p1 r = dbl(h);
    for (int k = 0; k < 3; ++k)
        r = dbl(to_p2(r));
    h = to_p3(r);
    for (int i = 0; i < 64; i += 2)
        h = to_p3(add_niels(h, select(i / 2, e[i]), false));
    return h;
}

ge_p3 double_scalar_mult_vartime(const uint8_t a[32], const ge_p3& p, const uint8_t b[32]) {
    int8_t naf_a[257], naf_b[257];
    const int len = std::max(to_wnaf(naf_a, a, 5), to_wnaf(naf_b, b, odd_table_t::kWidth));

    ge_cached odd_p[8];  // P, 3P, ..., 15P
    odd_p[0] = to_cached(p);
    const ge_p3 p2 = to_p3(dbl(p));
    // 2P + (2i - 1)P = (2i + 1)P, so an odd digit d finds its multiple at index d / 2: 7 / 2 = 3
    // holds 7P.
    for (int i = 1; i < 8; ++i)
        odd_p[i] = to_cached(to_p3(add_cached(p2, odd_p[i - 1], false)));

    const odd_table_t& odd_b = odd_base_table();
    // Between additions the running point stays projective: doubling needs no T.
    ge_p2 r = to_p2(ge_identity());
    for (int i = len - 1; i >= 0; --i) {
        ge_p1p1 t = dbl(r);
        if (naf_a[i] == 0 && naf_b[i] == 0) {
            r = to_p2(t);
            continue;
        }
        if (naf_a[i] > 0) t = add_cached(to_p3(t), odd_p[naf_a[i] / 2], false);
        if (naf_a[i] < 0) t = add_cached(to_p3(t), odd_p[-naf_a[i] / 2], true);
        if (naf_b[i] > 0) t = add_niels(to_p3(t), odd_b.entry[naf_b[i] / 2], false);
        if (naf_b[i] < 0) t = add_niels(to_p3(t), odd_b.entry[-naf_b[i] / 2], true);
        r = to_p2(t);
    }
    // (X : Y : Z) as extended coordinates (XZ : YZ : Z^2 : XY).
    return {F::mul(r.X, r.Z), F::mul(r.Y, r.Z), F::sq(r.Z), F::mul(r.X, r.Y)};
}

ge_p3 scalar_mult_vartime(const uint8_t a[32], const ge_p3& p) {
    static constexpr uint8_t kZero[32] = {};
    // Zero has no non-zero digits, so only the terms of a * P are added.
    return double_scalar_mult_vartime(a, p, kZero);
}

}  // namespace pairing_detail
