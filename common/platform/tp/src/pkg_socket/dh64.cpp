/*
 * Builds a Diffie-Hellman key exchange on 64-bit modular arithmetic. Group generation draws
 * candidates until the primality test accepts both q and 2q + 1, then goes on to key generation,
 * which checks the group again and derives the public value. Each side then combines its private
 * key with the peer's public value to reach the same secret.
 */
#include "common/platform/tp/src/pkg_socket/dh64.h"

#include <openssl/rand.h>

#include <charconv>

namespace tvn::dh64 {

uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t m) {
    // The product of two 64-bit values needs up to 128 bits, so it is widened before the
    // reduction. m must not be 0.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

uint64_t pow_mod(uint64_t base, uint64_t exponent, uint64_t m) {
    if (m == 1) return 0;
    uint64_t result = 1;
    base %= m;
    while (exponent) {
        if (exponent & 1) result = mul_mod(result, base, m);
        base = mul_mod(base, base, m);
        exponent >>= 1;
    }
    return result;
}

bool is_prime(uint64_t n) {
    if (n < 2) return false;
    static const uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    for (uint64_t p : kBases) {
        // Besides sorting out small factors, this returns early for the bases themselves, so below
        // no base is a multiple of n.
        if (n % p == 0) return n == p;
    }
    uint64_t d = n - 1;
    int s = 0;
    // Writes n − 1 as d · 2^s with d odd. For n = 41 that is 5 · 2^3; base 2 gives 2^5 = 32, and
    // its square is 40 mod 41, which is n − 1, so this base passes.
    while ((d & 1) == 0) {
        d >>= 1;
        ++s;
    }
    for (uint64_t a : kBases) {
        uint64_t x = pow_mod(a, d, n);
        if (x == 1 || x == n - 1) continue;
        bool composite = true;
        for (int r = 1; r < s && composite; ++r) {
            x = mul_mod(x, x, n);
            if (x == n - 1) composite = false;
        }
        if (composite) return false;
    }
    return true;
}

namespace {

bool random_u64(uint64_t* v) {
    return RAND_bytes(reinterpret_cast<unsigned char*>(v), sizeof *v) == 1;
}

bool is_safe_prime(uint64_t p) {
    return p > 5 && is_prime(p) && is_prime((p - 1) / 2);
}

}  // namespace

int generate_group(key_pair_t* pair) {
    for (;;) {
        uint64_t q = 0;
        if (!random_u64(&q)) return 999;
        // q of 63 bits with the top one set, so that p = 2q + 1 has exactly 64; q ≡ 5 (mod 6)
        // keeps both q and p clear of 2 and 3.
        q = (q >> 1) | (uint64_t{1} << 62);
        // Rounding can carry past 63 bits: 2^63 − 1 becomes 2^63 + 3. The next line then draws
        // again, since 2q + 1 would overflow.
        q = q - (q % 6) + 5;
        if (q >> 63) continue;
        const uint64_t p = 2 * q + 1;
        if (is_prime(q) && is_prime(p)) {
            pair->prime = p;
            pair->generator = 2;
            return generate_key(pair);
        }
    }
}

int generate_key(key_pair_t* pair) {
    if (!is_safe_prime(pair->prime) || pair->generator < 2 || pair->generator > pair->prime - 2) return 2;
    for (;;) {
        uint64_t x = 0;
        if (!random_u64(&x)) return 999;
        // The remainder is 0 … p − 4. For p = 23 a draw of 45 gives 5, then x = 7, and the public
        // key is 2^7 mod 23 = 13.
        x %= pair->prime - 3;
        x += 2;  // 2 … p − 2
        pair->private_key = x;
        pair->public_key = pow_mod(pair->generator, x, pair->prime);
        // An exponent can still give 1, as x = 11 does for p = 23 and generator 2; then another is
        // drawn.
        if (pair->public_key > 1) return 0;
    }
}

int shared_secret(const key_pair_t& pair, uint64_t peer_public, uint64_t* secret) {
    // The check on prime comes first because prime − 2 would wrap around for an unset prime of 0.
    // Peer values 0, 1 and prime − 1 would force the secret to 0, 1 or prime − 1.
    if (pair.prime < 5 || peer_public < 2 || peer_public > pair.prime - 2) return 2;
    *secret = pow_mod(peer_public, pair.private_key, pair.prime);
    return 0;
}

std::string to_text(uint64_t value) {
    return std::to_string(value);
}

bool from_text(const std::string& text, uint64_t* value) {
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 10);
    // Parsing stops at the first non-digit, so the end must be compared too: "12x" fails here,
    // although *value has already become 12.
    return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace tvn::dh64
