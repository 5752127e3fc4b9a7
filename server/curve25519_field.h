// Arithmetic modulo p = 2^255 - 19 for the X25519 ladder and the Ed25519 group.
//
// An element is ten limbs in radix 2^25.5: limb i holds bits from offset ceil(25.5 i), 26 bits
// for even i and 25 bits for odd i. The ladder keeps its limbs in 64-bit signed integers, the
// Ed25519 code in 32-bit unsigned integers; both use this one template. Every operation
// leaves its result carried (each limb within a few units of its width, never negative), so
// any result may feed any other operation. Subtraction adds 4p first, which keeps limbs
// non-negative in both limb types. Nothing here branches on or indexes by element values.
// Everything is constexpr so that the Ed25519 tables can be computed at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace pairing_detail {

template <class Limb>
struct fe25519 {
    Limb v[10] = {};
};

template <class Limb>
struct fe_ops {
    using fe = fe25519<Limb>;
    // Products of two limbs and their sums need 64 bits; signedness follows the limb.
    using wide = std::conditional_t<std::is_signed_v<Limb>, int64_t, uint64_t>;

    static constexpr int width(int i) { return (i & 1) ? 25 : 26; }
    static constexpr int offset(int i) { return (51 * i + 1) / 2; }

    static constexpr fe zero() { return fe{}; }
    static constexpr fe one() {
        fe r;
        r.v[0] = 1;
        return r;
    }
    static constexpr fe from_int(uint32_t x) {
        fe r;
        r.v[0] = static_cast<Limb>(x & 0x3ffffff);
        r.v[1] = static_cast<Limb>(x >> 26);
        return r;
    }

    // Propagates the carries of wide limbs once around, folding 2^255 back as 19.
    static constexpr fe carry(wide h[10]) {
        for (int i = 0; i < 9; ++i) {
            const wide c = h[i] >> width(i);
            h[i] -= c << width(i);
            h[i + 1] += c;
        }
        const wide c9 = h[9] >> 25;
        h[9] -= c9 << 25;
        h[0] += 19 * c9;
        const wide c0 = h[0] >> 26;
        h[0] -= c0 << 26;
        h[1] += c0;
        fe r;
        for (int i = 0; i < 10; ++i)
            r.v[i] = static_cast<Limb>(h[i]);
        return r;
    }

    static constexpr fe add(const fe& a, const fe& b) {
        wide h[10] = {};
        for (int i = 0; i < 10; ++i)
            h[i] = wide(a.v[i]) + wide(b.v[i]);
        return carry(h);
    }

    static constexpr fe sub(const fe& a, const fe& b) {
        // 4p limb by limb: 4(2^26 - 19), then 4(2^25 - 1) and 4(2^26 - 1) alternately.
        wide h[10] = {};
        for (int i = 0; i < 10; ++i) {
            const wide four_p = i == 0 ? wide(0xfffffb4) : (i & 1) ? wide(0x7fffffc) : wide(0xffffffc);
            h[i] = wide(a.v[i]) + four_p - wide(b.v[i]);
        }
        return carry(h);
    }

    static constexpr fe neg(const fe& a) { return sub(zero(), a); }

    static constexpr fe mul(const fe& f, const fe& g) {
        // Terms that wrap past 2^255 come back multiplied by 19; two odd offsets each round up
        // by half a bit, so their product is doubled.
        wide g19[10] = {}, f2[10] = {}, h[10] = {};
        for (int j = 0; j < 10; ++j)
            g19[j] = 19 * wide(g.v[j]);
        for (int i = 0; i < 10; ++i)
            f2[i] = (i & 1) ? 2 * wide(f.v[i]) : wide(f.v[i]);
#pragma GCC unroll 10
        for (int i = 0; i < 10; ++i) {
#pragma GCC unroll 10
            for (int j = 0; j < 10; ++j) {
                const wide fi = (i & j & 1) ? f2[i] : wide(f.v[i]);
                const wide gj = (i + j >= 10) ? g19[j] : wide(g.v[j]);
                h[(i + j) % 10] += fi * gj;
            }
        }
        return carry(h);
    }

    // f^2 with each cross product computed once.
    static constexpr fe sq(const fe& f) {
        wide h[10] = {};
#pragma GCC unroll 10
        for (int i = 0; i < 10; ++i) {
#pragma GCC unroll 10
            for (int j = i; j < 10; ++j) {
                wide factor = (i == j) ? 1 : 2;
                if (i & j & 1) factor *= 2;
                if (i + j >= 10) factor *= 19;
                h[(i + j) % 10] += wide(f.v[i]) * wide(f.v[j]) * factor;
            }
        }
        return carry(h);
    }

    static constexpr fe sq_n(fe f, int n) {
        for (int i = 0; i < n; ++i)
            f = sq(f);
        return f;
    }

    static constexpr fe mul_small(const fe& f, uint32_t k) {
        wide h[10] = {};
        for (int i = 0; i < 10; ++i)
            h[i] = wide(f.v[i]) * wide(k);
        return carry(h);
    }

    // z^(2^250 - 1) and z^11, the common start of inversion and of the square-root power.
    static constexpr void pow_2_250_1(const fe& z, fe* z_2_250_1, fe* z11) {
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
    static constexpr fe invert(const fe& z) {
        fe t, z11;
        pow_2_250_1(z, &t, &z11);
        return mul(sq_n(t, 5), z11);
    }

    // z^((p - 5) / 8) = z^(2^252 - 3), the power behind square roots modulo p.
    static constexpr fe pow22523(const fe& z) {
        fe t, z11;
        pow_2_250_1(z, &t, &z11);
        return mul(sq_n(t, 2), z);
    }

    // Constant-time: f = g when b is 1, unchanged when b is 0.
    static constexpr void cmov(fe* f, const fe& g, uint32_t b) {
        const Limb mask = static_cast<Limb>(Limb(0) - static_cast<Limb>(b));
        for (int i = 0; i < 10; ++i)
            f->v[i] ^= mask & (f->v[i] ^ g.v[i]);
    }

    static constexpr void cswap(fe* f, fe* g, uint32_t b) {
        const Limb mask = static_cast<Limb>(Limb(0) - static_cast<Limb>(b));
        for (int i = 0; i < 10; ++i) {
            const Limb x = mask & (f->v[i] ^ g->v[i]);
            f->v[i] ^= x;
            g->v[i] ^= x;
        }
    }

    // The canonical 32-byte little-endian encoding (fully reduced below p).
    static constexpr void to_bytes(uint8_t out[32], const fe& f) {
        wide h[10] = {};
        for (int i = 0; i < 10; ++i)
            h[i] = wide(f.v[i]);
        fe c = carry(h);
        for (int i = 0; i < 10; ++i)
            h[i] = wide(c.v[i]);
        c = carry(h);  // now below 2^255 + 2^26: at most one p too many
        for (int i = 0; i < 10; ++i)
            h[i] = wide(c.v[i]);
        // q = floor((h + 19) / 2^255) is 1 exactly when h >= p.
        wide q = (h[0] + 19) >> 26;
        for (int i = 1; i < 10; ++i)
            q = (h[i] + q) >> width(i);
        h[0] += 19 * q;
        for (int i = 0; i < 9; ++i) {
            const wide k = h[i] >> width(i);
            h[i] -= k << width(i);
            h[i + 1] += k;
        }
        h[9] &= (wide(1) << 25) - 1;  // drops q * 2^255
        uint64_t acc = 0;
        int bits = 0, n = 0;
        for (int i = 0; i < 10; ++i) {
            acc |= static_cast<uint64_t>(h[i]) << bits;
            bits += width(i);
            while (bits >= 8) {
                out[n++] = static_cast<uint8_t>(acc);
                acc >>= 8;
                bits -= 8;
            }
        }
        if (n < 32) out[n] = static_cast<uint8_t>(acc);
    }

    // Reads 32 little-endian bytes; the top bit of the last byte is ignored.
    static constexpr fe from_bytes(const uint8_t in[32]) {
        fe r;
        for (int i = 0; i < 10; ++i) {
            const int off = offset(i);
            uint64_t w = 0;
            for (int k = 0; k < 5 && off / 8 + k < 32; ++k)
                w |= uint64_t(in[off / 8 + k]) << (8 * k);
            r.v[i] = static_cast<Limb>((w >> (off % 8)) & ((uint64_t(1) << width(i)) - 1));
        }
        return r;
    }

    static constexpr bool is_negative(const fe& f) {
        uint8_t s[32] = {};
        to_bytes(s, f);
        return s[0] & 1;
    }

    static constexpr bool is_zero(const fe& f) {
        uint8_t s[32] = {};
        to_bytes(s, f);
        uint8_t acc = 0;
        for (uint8_t b : s)
            acc |= b;
        return acc == 0;
    }
};

}  // namespace pairing_detail
