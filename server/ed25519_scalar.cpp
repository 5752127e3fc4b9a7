/*
 * Does arithmetic modulo L on 30-bit limbs. Products, sums, negations and 64-byte digests are
 * widened to 18 limbs and sent through barrett(), which returns a value below L. sc_from_bytes()
 * skips that step, so its result may exceed L; sc_muladd() and sc_to_bytes() accept such a value,
 * sc_negate() does not. Loop counts depend on sizes, not on scalar values.
 */
#include "server/ed25519_scalar.h"

#include <cstddef>

namespace pairing_detail {
namespace {

constexpr uint32_t kMask = (1u << 30) - 1;

// L and mu = floor(2^540 / L) in 30-bit limbs, least significant first.
constexpr uint32_t kL[10] = {0x1cf5d3ed, 0x20498c69, 0x2f79cd65, 0x37be77a8, 0x14, 0, 0, 0, 0x1000, 0};
constexpr uint32_t kMu[10] = {0x3399411b, 0x028b04c6, 0x2d9ce5a3, 0x218ca69f, 0x106215d0,
                              0x3ffffac8, 0x3fffffff, 0x3fffffff, 0x3fffffff, 0x0003ffff};

// Reads `bytes` little-endian bytes into `count` limbs of 30 bits.
void load_limbs(uint32_t* limbs, size_t count, const uint8_t* in, size_t bytes) {
    for (size_t i = 0; i < count; ++i) {
        uint64_t w = 0;
        const size_t bit = 30 * i;
        for (size_t k = 0; k < 5; ++k) {
            // Five bytes cover a limb's 30 bits plus a shift of up to 6. Limb 17 of a digest
            // starts at bit 510, in byte 63; bytes past the end count as 0.
            if (bit / 8 + k < bytes) w |= uint64_t(in[bit / 8 + k]) << (8 * k);
        }
        limbs[i] = static_cast<uint32_t>(w >> (bit % 8)) & kMask;
    }
}

// Schoolbook product of n-limb a and m-limb b; columns beyond `out_count` are dropped.
void mul_limbs(uint32_t* out, size_t out_count, const uint32_t* a, size_t n, const uint32_t* b, size_t m) {
    // Ten products below 2^60 plus the carry fit in 64 bits. The output must not overlap a or b,
    // which later columns still read.
    uint64_t carry = 0;
    for (size_t k = 0; k < out_count; ++k) {
        uint64_t col = carry;
        for (size_t i = 0; i < n && i <= k; ++i) {
            if (k - i < m) col += uint64_t(a[i]) * b[k - i];
        }
        out[k] = static_cast<uint32_t>(col) & kMask;
        carry = col >> 30;
    }
}

// r - L when r >= L, else r; r has 10 limbs. Constant time.
void subtract_l_if_above(uint32_t r[10]) {
    uint32_t t[10];
    int64_t borrow = 0;
    for (int i = 0; i < 10; ++i) {
        const int64_t d = int64_t(r[i]) - kL[i] + borrow;
        t[i] = static_cast<uint32_t>(d) & kMask;
        borrow = d >> 30;  // 0 or -1
    }
    const uint32_t keep_r = static_cast<uint32_t>(-(borrow & 1));  // all ones when r < L
    for (int i = 0; i < 10; ++i)
        r[i] = (r[i] & keep_r) | (t[i] & ~keep_r);
}

// x mod L for x below 2^540 given in 18 limbs (HAC algorithm 14.42 with b = 2^30, k = 9).
scalar25519 barrett(const uint32_t x[18]) {
    uint32_t q2[20];
    // q3 = floor(floor(x / 2^240) * mu / 2^300) estimates x / L and is at most 2 too small, so x -
    // q3 * L is below 3L. That fits in 300 bits, so ten limbs suffice and two conditional
    // subtractions finish the job.
    mul_limbs(q2, 20, x + 8, 10, kMu, 10);
    const uint32_t* q3 = q2 + 10;
    uint32_t r2[10];
    mul_limbs(r2, 10, q3, 10, kL, 10);
    uint32_t r[10];
    int64_t borrow = 0;
    for (int i = 0; i < 10; ++i) {
        const int64_t d = int64_t(x[i]) - r2[i] + borrow;
        r[i] = static_cast<uint32_t>(d) & kMask;
        borrow = d >> 30;
    }
    subtract_l_if_above(r);
    subtract_l_if_above(r);
    scalar25519 s;
    for (int i = 0; i < 9; ++i)
        s.v[i] = r[i];
    return s;
}

}  // namespace

scalar25519 sc_reduce64(const uint8_t in[64]) {
    uint32_t x[18];
    load_limbs(x, 18, in, 64);
    return barrett(x);
}

scalar25519 sc_from_bytes(const uint8_t in[32]) {
    scalar25519 s;
    load_limbs(s.v, 9, in, 32);
    return s;
}

scalar25519 sc_muladd(const scalar25519& a, const scalar25519& b, const scalar25519& c) {
    uint32_t x[18];
    mul_limbs(x, 18, a.v, 9, b.v, 9);
    uint32_t carry = 0;
    for (int i = 0; i < 18; ++i) {
        // At most 2 * (2^30 - 1) + 1 = 2^31 - 1, so the 32-bit sum cannot overflow and the carry
        // is 0 or 1.
        const uint32_t t = x[i] + (i < 9 ? c.v[i] : 0) + carry;
        x[i] = t & kMask;
        carry = t >> 30;
    }
    return barrett(x);
}

scalar25519 sc_add(const scalar25519& a, const scalar25519& b) {
    uint32_t x[18] = {};
    uint32_t carry = 0;
    for (int i = 0; i < 9; ++i) {
        const uint32_t t = a.v[i] + b.v[i] + carry;
        x[i] = t & kMask;
        carry = t >> 30;
    }
    x[9] = carry;
    return barrett(x);
}

scalar25519 sc_negate(const scalar25519& a) {
    uint32_t x[18] = {};
    int64_t borrow = 0;
    for (int i = 0; i < 9; ++i) {
        // The last borrow is dropped, so a must not exceed L; otherwise the result would be off by
        // 2^270.
        const int64_t d = int64_t(kL[i]) - a.v[i] + borrow;
        x[i] = static_cast<uint32_t>(d) & kMask;
        borrow = d >> 30;
    }
    return barrett(x);  // maps L itself (a = 0) to 0
}

void sc_to_bytes(uint8_t out[32], const scalar25519& s) {
    uint64_t acc = 0;
    int bits = 0, n = 0;
    for (int i = 0; i < 9 && n < 32; ++i) {
        acc |= uint64_t(s.v[i]) << bits;
        bits += 30;
        // Up to 7 bits wait in acc for the next limb. Eight limbs fill 30 bytes and the ninth
        // gives the last two; its bits above 2^256 are dropped.
        while (bits >= 8 && n < 32) {
            out[n++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

}  // namespace pairing_detail
