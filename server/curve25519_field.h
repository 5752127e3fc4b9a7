// Arithmetic modulo p = 2^255 - 19 for the X25519 ladder and the Ed25519 group.
//
// An element is five 64-bit limbs in radix 2^51: value = v[0] + v[1] 2^51 + ... + v[4] 2^204.
// Products of limbs are summed in unsigned __int128 columns, and the terms that pass 2^255
// come back multiplied by 19. Every operation leaves its result carried: each limb below
// 2^51 + 2^18 (only limb 0 or 1 can exceed 2^51, by a little), so any result may feed any
// other operation. Subtraction adds 2p first, which keeps limbs non-negative. The two
// uncarried forms of addition and subtraction leave limbs below 2^53, which only mul, sq and
// mul_small take. Nothing here branches on or indexes by element values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pairing_detail {

struct fe {
    uint64_t v[5] = {};
};

struct F {
    using u128 = unsigned __int128;
    static constexpr uint64_t kMask = (uint64_t(1) << 51) - 1;
    // 2p limb by limb is 2(2^51 - 19), then 2(2^51 - 1) four times: above any carried limb.
    static constexpr uint64_t k2p0 = 0xfffffffffffdaULL, k2p = 0xffffffffffffeULL;

    static fe zero() { return fe{}; }
    static fe one() { return fe{{1, 0, 0, 0, 0}}; }
    static fe from_int(uint32_t x) { return fe{{x, 0, 0, 0, 0}}; }

    // Limbs of up to 64 bits carried once around: limbs 1..4 end below 2^51, limb 0 below
    // 2^51 + 19 * 2^13.
    static fe carry(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t h3, uint64_t h4) {
        h1 += h0 >> 51;
        h0 &= kMask;
        h2 += h1 >> 51;
        h1 &= kMask;
        h3 += h2 >> 51;
        h2 &= kMask;
        h4 += h3 >> 51;
        h3 &= kMask;
        h0 += 19 * (h4 >> 51);
        h4 &= kMask;
        return fe{{h0, h1, h2, h3, h4}};
    }

    // Product columns carried down to limbs: limb 1 ends below 2^51 + 2^13, the others below
    // 2^51. For factors below 2^53 the columns stay below 2^113.
    static fe carry_wide(u128 h0, u128 h1, u128 h2, u128 h3, u128 h4) {
        h1 += static_cast<uint64_t>(h0 >> 51);
        h2 += static_cast<uint64_t>(h1 >> 51);
        h3 += static_cast<uint64_t>(h2 >> 51);
        h4 += static_cast<uint64_t>(h3 >> 51);
        // h4 >> 51 is below 2^62 / 19 for factors below 2^53.
        uint64_t r0 = (static_cast<uint64_t>(h0) & kMask) + 19 * static_cast<uint64_t>(h4 >> 51);
        uint64_t r1 = (static_cast<uint64_t>(h1) & kMask) + (r0 >> 51);
        r0 &= kMask;
        return fe{{r0, r1, static_cast<uint64_t>(h2) & kMask, static_cast<uint64_t>(h3) & kMask,
                   static_cast<uint64_t>(h4) & kMask}};
    }

    static fe add(const fe& a, const fe& b) {
        return carry(a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]);
    }

    static fe sub(const fe& a, const fe& b) {
        return carry(a.v[0] + k2p0 - b.v[0], a.v[1] + k2p - b.v[1], a.v[2] + k2p - b.v[2],
                     a.v[3] + k2p - b.v[3], a.v[4] + k2p - b.v[4]);
    }

    static fe neg(const fe& a) { return sub(zero(), a); }

    // a + b and a - b for carried a and b, left uncarried: only for mul, sq and mul_small.
    static fe add_uncarried(const fe& a, const fe& b) {
        return fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
    }
    static fe sub_uncarried(const fe& a, const fe& b) {
        return fe{{a.v[0] + k2p0 - b.v[0], a.v[1] + k2p - b.v[1], a.v[2] + k2p - b.v[2], a.v[3] + k2p - b.v[3],
                   a.v[4] + k2p - b.v[4]}};
    }

    static fe mul(const fe& f, const fe& g) {
        const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
        const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
        const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
        const u128 h0 = u128(f0) * g0 + u128(f1) * g4_19 + u128(f2) * g3_19 + u128(f3) * g2_19 + u128(f4) * g1_19;
        const u128 h1 = u128(f0) * g1 + u128(f1) * g0 + u128(f2) * g4_19 + u128(f3) * g3_19 + u128(f4) * g2_19;
        const u128 h2 = u128(f0) * g2 + u128(f1) * g1 + u128(f2) * g0 + u128(f3) * g4_19 + u128(f4) * g3_19;
        const u128 h3 = u128(f0) * g3 + u128(f1) * g2 + u128(f2) * g1 + u128(f3) * g0 + u128(f4) * g4_19;
        const u128 h4 = u128(f0) * g4 + u128(f1) * g3 + u128(f2) * g2 + u128(f3) * g1 + u128(f4) * g0;
        return carry_wide(h0, h1, h2, h3, h4);
    }

    // f^2 with each cross product computed once.
    static fe sq(const fe& f) {
        const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
        const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1;
        const uint64_t f1_38 = 38 * f1, f2_38 = 38 * f2, f3_38 = 38 * f3;
        const uint64_t f3_19 = 19 * f3, f4_19 = 19 * f4;
        const u128 h0 = u128(f0) * f0 + u128(f1_38) * f4 + u128(f2_38) * f3;
        const u128 h1 = u128(f0_2) * f1 + u128(f2_38) * f4 + u128(f3_19) * f3;
        const u128 h2 = u128(f0_2) * f2 + u128(f1) * f1 + u128(f3_38) * f4;
        const u128 h3 = u128(f0_2) * f3 + u128(f1_2) * f2 + u128(f4_19) * f4;
        const u128 h4 = u128(f0_2) * f4 + u128(f1_2) * f3 + u128(f2) * f2;
        return carry_wide(h0, h1, h2, h3, h4);
    }

    static fe sq_n(fe f, int n) {
        for (int i = 0; i < n; ++i)
            f = sq(f);
        return f;
    }

    static fe mul_small(const fe& f, uint32_t k) {
        return carry_wide(u128(f.v[0]) * k, u128(f.v[1]) * k, u128(f.v[2]) * k, u128(f.v[3]) * k,
                          u128(f.v[4]) * k);
    }

    // z^(2^250 - 1) and z^11, the common start of inversion and of the square-root power.
    static void pow_2_250_1(const fe& z, fe* z_2_250_1, fe* z11) {
        const fe z2 = sq(z);
        const fe z9 = mul(sq_n(z2, 2), z);
        *z11 = mul(z9, z2);
        const fe z_5 = mul(sq(*z11), z9);               // 2^5 - 1
        const fe z_10 = mul(sq_n(z_5, 5), z_5);         // 2^10 - 1
        const fe z_20 = mul(sq_n(z_10, 10), z_10);      // 2^20 - 1
        const fe z_40 = mul(sq_n(z_20, 20), z_20);      // 2^40 - 1
        const fe z_50 = mul(sq_n(z_40, 10), z_10);      // 2^50 - 1
        const fe z_100 = mul(sq_n(z_50, 50), z_50);     // 2^100 - 1
        const fe z_200 = mul(sq_n(z_100, 100), z_100);  // 2^200 - 1
        *z_2_250_1 = mul(sq_n(z_200, 50), z_50);        // 2^250 - 1
    }

    // z^(p - 2) = z^-1 (0 for 0).
    static fe invert(const fe& z) {
        fe t, z11;
        pow_2_250_1(z, &t, &z11);
        return mul(sq_n(t, 5), z11);
    }

    // z^((p - 5) / 8) = z^(2^252 - 3), the power behind square roots modulo p.
    static fe pow22523(const fe& z) {
        fe t, z11;
        pow_2_250_1(z, &t, &z11);
        return mul(sq_n(t, 2), z);
    }

    // Constant-time: f = g when b is 1, unchanged when b is 0.
    static void cmov(fe* f, const fe& g, uint64_t b) {
        const uint64_t mask = 0 - b;
        for (int i = 0; i < 5; ++i)
            f->v[i] ^= mask & (f->v[i] ^ g.v[i]);
    }

    static void cswap(fe* f, fe* g, uint64_t b) {
        const uint64_t mask = 0 - b;
        for (int i = 0; i < 5; ++i) {
            const uint64_t x = mask & (f->v[i] ^ g->v[i]);
            f->v[i] ^= x;
            g->v[i] ^= x;
        }
    }

    // The canonical 32-byte little-endian encoding (fully reduced below p).
    static void to_bytes(uint8_t out[32], const fe& f) {
        fe c = carry(f.v[0], f.v[1], f.v[2], f.v[3], f.v[4]);
        c = carry(c.v[0], c.v[1], c.v[2], c.v[3], c.v[4]);  // below 2^255 + 2^19: at most one p too many
        uint64_t h[5] = {c.v[0], c.v[1], c.v[2], c.v[3], c.v[4]};
        // q = floor((h + 19) / 2^255) is 1 exactly when h >= p.
        uint64_t q = (h[0] + 19) >> 51;
        for (int i = 1; i < 5; ++i)
            q = (h[i] + q) >> 51;
        h[0] += 19 * q;
        for (int i = 0; i < 4; ++i) {
            h[i + 1] += h[i] >> 51;
            h[i] &= kMask;
        }
        h[4] &= kMask;  // drops q * 2^255
        const uint64_t w[4] = {h[0] | h[1] << 51, h[1] >> 13 | h[2] << 38, h[2] >> 26 | h[3] << 25,
                               h[3] >> 39 | h[4] << 12};
        for (int i = 0; i < 32; ++i)
            out[i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
    }

    // Reads 32 little-endian bytes; the top bit of the last byte is ignored.
    static fe from_bytes(const uint8_t in[32]) {
        uint64_t w[4] = {};
        for (int i = 0; i < 32; ++i)
            w[i / 8] |= uint64_t(in[i]) << (8 * (i % 8));
        return fe{{w[0] & kMask, (w[0] >> 51 | w[1] << 13) & kMask, (w[1] >> 38 | w[2] << 26) & kMask,
                   (w[2] >> 25 | w[3] << 39) & kMask, (w[3] >> 12) & kMask}};
    }

    static bool is_negative(const fe& f) {
        uint8_t s[32] = {};
        to_bytes(s, f);
        return s[0] & 1;
    }

    static bool is_zero(const fe& f) {
        uint8_t s[32] = {};
        to_bytes(s, f);
        uint8_t acc = 0;
        for (uint8_t b : s)
            acc |= b;
        return acc == 0;
    }
};

}  // namespace pairing_detail
