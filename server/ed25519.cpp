// Ed25519 (RFC 8032, pure variant): key derivation, signing, single and batch checks.
#include "server/curve25519.h"

#include "server/digest.h"
#include "server/ed25519_group.h"
#include "server/ed25519_scalar.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

using namespace pairing_detail;

namespace {

// The secret scalar a (clamped first half of SHA-512(seed)) and the nonce prefix.
struct expanded_seed {
    uint8_t a[32];
    uint8_t prefix[32];
    ~expanded_seed() { OPENSSL_cleanse(this, sizeof(*this)); }
};

void expand(const uint8_t seed[32], expanded_seed* out) {
    uint8_t h[64];
    sha512({byte_span(seed, 32)}, h);
    std::memcpy(out->a, h, 32);
    std::memcpy(out->prefix, h + 32, 32);
    OPENSSL_cleanse(h, sizeof(h));
    out->a[0] &= 248;
    out->a[31] &= 127;
    out->a[31] |= 64;
}

void encode(uint8_t out[32], const ge_p3& p) {
    ge_to_bytes(out, p.X, p.Y, p.Z);
}

// h = SHA-512(R | A | M) mod L
scalar25519 challenge(const uint8_t r[32], const uint8_t public_key[32], const uint8_t* message,
                      size_t length) {
    uint8_t h[64];
    sha512({byte_span(r, 32), byte_span(public_key, 32), byte_span(message, length)}, h);
    return sc_reduce64(h);
}

// S must be below 2^253: the three top bits of its last byte are clear.
bool s_in_range(const uint8_t signature[64]) {
    return (signature[63] & 0xe0) == 0;
}

bool equal_32(const uint8_t* a, const uint8_t* b) {
    uint8_t diff = 0;
    for (int i = 0; i < 32; ++i)
        diff |= a[i] ^ b[i];
    return diff == 0;
}

}  // namespace

void ed25519_derive_public_key(const uint8_t seed[32], uint8_t public_key[32]) {
    expanded_seed e;
    expand(seed, &e);
    encode(public_key, scalar_mult_base(e.a));
}

void ed25519_create_signature(const uint8_t* message, size_t message_length, const uint8_t seed[32],
                              const uint8_t public_key[32], uint8_t signature[64]) {
    expanded_seed e;
    expand(seed, &e);
    uint8_t h[64];
    sha512({byte_span(e.prefix, 32), byte_span(message, message_length)}, h);
    const scalar25519 r = sc_reduce64(h);
    OPENSSL_cleanse(h, sizeof(h));
    uint8_t r_bytes[32];
    sc_to_bytes(r_bytes, r);
    encode(signature, scalar_mult_base(r_bytes));
    OPENSSL_cleanse(r_bytes, sizeof(r_bytes));
    const scalar25519 k = challenge(signature, public_key, message, message_length);
    const scalar25519 s = sc_muladd(k, sc_from_bytes(e.a), r);
    sc_to_bytes(signature + 32, s);
}

int ed25519_check_signature(const uint8_t* message, size_t message_length, const uint8_t public_key[32],
                            const uint8_t signature[64]) {
    if (!s_in_range(signature)) return -1;
    ge_p3 a;
    if (!ge_from_bytes(&a, public_key)) return -1;
    // R' = S B - h A = h (-A) + S B
    const ge_p3 minus_a = {F::neg(a.X), a.Y, a.Z, F::neg(a.T)};
    uint8_t h_bytes[32];
    sc_to_bytes(h_bytes, challenge(signature, public_key, message, message_length));
    uint8_t r_check[32];
    encode(r_check, double_scalar_mult_vartime(h_bytes, minus_a, signature + 32));
    return equal_32(r_check, signature) ? 0 : -1;
}

namespace {

constexpr size_t kBatchMax = 64;

// A 256-bit public scalar with its point, as the heap of the combined check holds them.
struct heap_item {
    uint64_t s[4];
    ge_p3 p;
};

bool less_scalar(const uint64_t* a, const uint64_t* b) {
    for (int i = 3; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

int bit_length(const uint64_t* s) {
    for (int i = 3; i >= 0; --i) {
        if (s[i]) return 64 * i + 64 - __builtin_clzll(s[i]);
    }
    return 0;
}

void load_scalar(uint64_t out[4], const scalar25519& sc) {
    uint8_t b[32];
    sc_to_bytes(b, sc);
    for (int i = 0; i < 4; ++i) {
        out[i] = 0;
        for (int k = 0; k < 8; ++k)
            out[i] |= uint64_t(b[8 * i + k]) << (8 * k);
    }
}

void store_scalar(uint8_t out[32], const uint64_t s[4]) {
    for (int i = 0; i < 32; ++i)
        out[i] = static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8)));
}

// sum s_i P_i by Bos and Coster: while two scalars are non-zero, s1 P1 + s2 P2 becomes
// (s1 - s2) P1 + s2 (P1 + P2) for the two largest. When the largest is much longer than the
// next, its term is multiplied out on its own so that the subtractions stay few.
ge_p3 multi_scalar_mult(heap_item* items, size_t n) {
    auto cmp = [](const heap_item& a, const heap_item& b) { return less_scalar(a.s, b.s); };
    std::make_heap(items, items + n, cmp);
    ge_p3 sum = ge_identity();
    size_t live = n;
    while (live > 0) {
        std::pop_heap(items, items + live, cmp);
        heap_item& top = items[live - 1];  // the largest, now outside the heap
        const int top_bits = bit_length(top.s);
        const int second_bits = live > 1 ? bit_length(items[0].s) : 0;
        if (second_bits == 0 || top_bits > second_bits + 4) {
            uint8_t s[32];
            store_scalar(s, top.s);
            sum = add(sum, scalar_mult_vartime(s, top.p));
            if (second_bits == 0) break;  // every other scalar is 0
            --live;
            continue;
        }
        heap_item& second = items[0];  // its scalar does not change: the heap stays valid
        uint64_t borrow = 0;
        for (int i = 0; i < 4; ++i) {
            const uint64_t a = top.s[i], b = second.s[i];
            top.s[i] = a - b - borrow;
            borrow = (a < b) || (a - b < borrow) ? 1 : 0;
        }
        second.p = add(second.p, top.p);
        std::push_heap(items, items + live, cmp);
    }
    return sum;
}

// One combined equation over `n` (4..64) signatures:
// sum z_i R_i + sum (z_i h_i) A_i - (sum z_i S_i) B = 0.
bool check_group(const uint8_t* const* messages, const size_t* lengths, const uint8_t* const* keys,
                 const uint8_t* const* sigs, size_t n, heap_item* items) {
    uint8_t z_bytes[kBatchMax][32] = {};
    if (RAND_bytes(&z_bytes[0][0], static_cast<int>(sizeof(z_bytes))) != 1) return false;
    scalar25519 b_coeff;
    for (size_t i = 0; i < n; ++i) {
        std::memset(z_bytes[i] + 16, 0, 16);  // 128-bit random scalars
        if (!s_in_range(sigs[i])) return false;
        heap_item& r = items[2 * i];
        heap_item& a = items[2 * i + 1];
        if (!ge_from_bytes(&r.p, sigs[i]) || !ge_from_bytes(&a.p, keys[i])) return false;
        const scalar25519 z = sc_from_bytes(z_bytes[i]);
        load_scalar(r.s, z);
        const scalar25519 zero{};
        load_scalar(a.s, sc_muladd(z, challenge(sigs[i], keys[i], messages[i], lengths[i]), zero));
        b_coeff = sc_muladd(z, sc_from_bytes(sigs[i] + 32), b_coeff);
    }
    heap_item& base = items[2 * n];
    base.p = make_base_point();
    load_scalar(base.s, sc_negate(b_coeff));
    return ge_is_identity(multi_scalar_mult(items, 2 * n + 1));
}

}  // namespace

int ed25519_check_batch(const uint8_t* const* messages, const size_t* message_lengths,
                        const uint8_t* const* public_keys, const uint8_t* const* signatures, size_t count,
                        int* valid) {
    int result = 0;
    heap_item items[2 * kBatchMax + 1];
    size_t i = 0;
    while (count - i > 3) {
        const size_t n = std::min(kBatchMax, count - i);
        if (check_group(messages + i, message_lengths + i, public_keys + i, signatures + i, n, items)) {
            for (size_t k = 0; k < n; ++k)
                valid[i + k] = 1;
        } else {
            result |= 2;
            for (size_t k = i; k < i + n; ++k) {
                valid[k] = ed25519_check_signature(messages[k], message_lengths[k], public_keys[k],
                                                   signatures[k]) == 0;
                if (!valid[k]) result |= 1;
            }
        }
        i += n;
    }
    for (; i < count; ++i) {
        valid[i] =
            ed25519_check_signature(messages[i], message_lengths[i], public_keys[i], signatures[i]) == 0;
        if (!valid[i]) result |= 1;
    }
    return result;
}
