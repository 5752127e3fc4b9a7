// X25519 and Ed25519 against the RFC vectors and against OpenSSL's EVP implementation.
#include "server/curve25519.h"

#include "support/hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

namespace curve25519_test {

using miravon::test::hex;
using miravon::test::unhex;
using bytes = std::vector<uint8_t>;

// Owning wrappers for the raw OpenSSL handles. A unique_ptr skips its deleter when it holds null,
// so a constructor call that fails leaves nothing to free, and the early returns in the helpers
// below cannot leak.
struct pkey_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
struct pctx_free {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct mdctx_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL's X25519; false when it refuses (an all-zero shared secret).
bool openssl_x25519(const uint8_t scalar[32], const uint8_t u[32], uint8_t out[32]) {
    // The scalar goes in as it stands. OpenSSL clamps it during the derivation, so callers can
    // pass random bytes that were never masked.
    pkey_ptr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, 32));
    pkey_ptr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u, 32));
    std::unique_ptr<EVP_PKEY_CTX, pctx_free> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    size_t len = 32;
    // The && chain stops at the first step that fails, and its order is the one the API needs:
    // init, then peer, then derive. len enters as the capacity of out and comes back as the number
    // of bytes written. When the result is false, out must not be read, since it may never have
    // been filled.
    return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
           EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) == 1 &&
           EVP_PKEY_derive(ctx.get(), out, &len) == 1 && len == 32;
}

// The type decides how the 32 secret bytes are read: as a scalar for EVP_PKEY_X25519, or as a seed
// that is hashed first for EVP_PKEY_ED25519. The check is an EXPECT because gtest's ASSERT macros
// return void and cannot be used in a function with a result. After a failure the buffer is still
// returned and the caller's comparison runs on it.
bytes openssl_public(int type, const uint8_t secret[32]) {
    pkey_ptr k(EVP_PKEY_new_raw_private_key(type, nullptr, secret, 32));
    bytes out(32);
    size_t len = 32;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(k.get(), out.data(), &len), 1);
    return out;
}

// Ed25519 signatures are deterministic, with the nonce derived from the seed and the message. That
// is why the tests can compare this result byte for byte with their own signature instead of only
// verifying it.
bytes openssl_sign(const uint8_t seed[32], const bytes& msg) {
    pkey_ptr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    std::unique_ptr<EVP_MD_CTX, mdctx_free> ctx(EVP_MD_CTX_new());
    bytes sig(64);
    size_t len = 64;
    // The digest argument has to be null because Ed25519 does its own hashing and OpenSSL rejects
    // a separate digest. For the same reason the signature is made by one EVP_DigestSign call over
    // the whole message, not by update calls.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()), 1);
    return sig;
}

bool openssl_verify(const uint8_t pk[32], const bytes& msg, const uint8_t sig[64]) {
    pkey_ptr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32));
    if (!k) return false;
    std::unique_ptr<EVP_MD_CTX, mdctx_free> ctx(EVP_MD_CTX_new());
    // Only a return of exactly 1 means the signature holds. A mismatch gives 0 and other errors
    // can be negative, so testing for non-zero would count some errors as success.
    return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig, 64, msg.data(), msg.size()) == 1;
}

// Takes one generator step per byte and keeps its low 8 bits. The output sequence of std::mt19937
// is fixed by the C++ standard, so a constant seed replays the same inputs on each run and a
// reported case number is enough to find a failure again.
bytes random_bytes(std::mt19937& rng, size_t n) {
    bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// All values are hex of 32 little-endian bytes, so the first pair of digits is the least
// significant byte and the last pair holds the top bit.
struct x25519_case {
    const char* name;
    const char* scalar;
    const char* u;
    const char* out;
};

// RFC 7748 section 5.2; the second u has its top bit set, which must be ignored.
const x25519_case kX25519Cases[] = {
    {"rfc7748 5.2 first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"rfc7748 5.2 second, top bit of u set",
     "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
};

TEST(x25519, reproduces_the_rfc7748_vectors) {
    for (const auto& c : kX25519Cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[32];
        // The vectors returned by unhex are temporaries that live until the end of the full
        // expression, so their data() pointers stay valid during the call. Storing those pointers
        // in variables first would leave them dangling.
        EXPECT_EQ(x25519_scalar_mult(out, unhex(c.scalar).data(), unhex(c.u).data()), 0);
        EXPECT_EQ(hex(out, 32), c.out);
    }
}

TEST(x25519, iterated_vector_after_1_and_1000_rounds) {
    // {9} sets the first byte and zeroes the rest, which is the number 9 in little-endian order,
    // the u-coordinate of the base point. The result has its own buffer, so neither input changes
    // during the multiplication.
    uint8_t k[32] = {9}, u[32] = {9}, r[32];
    for (int i = 1; i <= 1000; ++i) {
        x25519_scalar_mult(r, k, u);
        // The old scalar must move into u before k is overwritten with the result. With the two
        // copies swapped, u would receive the new result and each later round would leave the
        // published sequence.
        std::copy(k, k + 32, u);
        std::copy(r, r + 32, k);
        if (i == 1) {
            EXPECT_EQ(hex(k, 32), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(hex(k, 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(x25519, diffie_hellman_example_of_rfc7748_section_6_1) {
    const bytes alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const bytes bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const uint8_t nine[32] = {9};
    uint8_t alice_pub[32], bob_pub[32], alice_pub_table[32], s1[32], s2[32];
    // Alice's public key is computed twice, by the general multiplication with u = 9 and by the
    // dedicated base-point function, and both must give the same bytes. Bob's uses only the
    // base-point function. The two shared secrets then have to match each other as well as the
    // published value.
    x25519_scalar_mult(alice_pub, alice.data(), nine);
    x25519_scalar_base_mult(alice_pub_table, alice.data());
    x25519_scalar_base_mult(bob_pub, bob.data());
    EXPECT_EQ(hex(alice_pub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(alice_pub_table, 32), hex(alice_pub, 32));
    EXPECT_EQ(hex(bob_pub, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    x25519_scalar_mult(s1, alice.data(), bob_pub);
    x25519_scalar_mult(s2, bob.data(), alice_pub);
    EXPECT_EQ(hex(s1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(hex(s2, 32), hex(s1, 32));
}

TEST(x25519, agrees_with_openssl_on_1000_random_cases) {
    std::mt19937 rng(7748);
    for (int i = 0; i < 1000; ++i) {
        // The scalar is drawn before u, since declarators are evaluated in order. Neither is
        // masked, so agreement also covers the clamping of the scalar and the dropped top bit of
        // u.
        const bytes scalar = random_bytes(rng, 32), u = random_bytes(rng, 32);
        uint8_t ours[32], theirs[32], base[32];
        x25519_scalar_mult(ours, scalar.data(), u.data());
        // Where OpenSSL gives no secret there is nothing to compare, so our result is held to 32
        // zero bytes instead, written as 64 hex digits.
        if (openssl_x25519(scalar.data(), u.data(), theirs)) {
            ASSERT_EQ(hex(ours, 32), hex(theirs, 32)) << "case " << i << " scalar " << hex(scalar);
        } else {
            ASSERT_EQ(hex(ours, 32), std::string(64, '0')) << "OpenSSL refuses only a zero result";
        }
        x25519_scalar_base_mult(base, scalar.data());
        ASSERT_EQ(hex(base, 32), hex(openssl_public(EVP_PKEY_X25519, scalar.data()))) << "case " << i;
    }
}

// u-coordinates at the edges of reduction modulo p = 2^255 - 19: values at and above p (which
// must act as their remainder), limbs at their widest, and the top bit that must be ignored.
TEST(x25519, agrees_with_openssl_on_u_at_the_edges_of_reduction) {
    struct edge {
        const char* name;
        const char* u;
    };
    // The strings are little-endian: 2^51 - 1 is six ff bytes (48 bits) and then 07 for the last
    // three. The low byte of p is ed, because 256 - 19 = 237, so p + 9 starts with f6 (246). The
    // value 2^255 - 1 equals p + 18 and acts as 18, and so does the row with all bits set once its
    // top bit is dropped. New rows belong at the end, because the base-point check below picks one
    // by index.
    const edge kEdges[] = {
        {"0", "0000000000000000000000000000000000000000000000000000000000000000"},
        {"1", "0100000000000000000000000000000000000000000000000000000000000000"},
        {"2^51 - 1", "ffffffffffff0700000000000000000000000000000000000000000000000000"},
        {"p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"p, acts as 0", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"p + 1, acts as 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"p + 9, acts as the base point", "f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"all bits set, the top one ignored", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    };
    // The second scalar has each bit set, so clamping must clear the low three bits and the top
    // one: its first byte acts as f8 and its last as 7f.
    const char* kScalars[] = {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                              "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
    for (const char* scalar_hex : kScalars) {
        const bytes scalar = unhex(scalar_hex);
        for (const auto& e : kEdges) {
            SCOPED_TRACE(std::string(e.name) + ", scalar " + scalar_hex);
            uint8_t ours[32], theirs[32];
            EXPECT_EQ(x25519_scalar_mult(ours, scalar.data(), unhex(e.u).data()), 0);
            // A clamped scalar is a multiple of 8, so u values of small order, such as 0, 1 and p
            // - 1, give an all-zero result. OpenSSL refuses those, while x25519_scalar_mult is
            // expected to return 0 and write the zeros.
            if (openssl_x25519(scalar.data(), unhex(e.u).data(), theirs)) {
                EXPECT_EQ(hex(ours, 32), hex(theirs, 32));
            } else {
                EXPECT_EQ(hex(ours, 32), std::string(64, '0')) << "OpenSSL refuses only a zero result";
            }
        }
        uint8_t base[32], p_plus_9[32];
        x25519_scalar_base_mult(base, scalar.data());
        // Index 6 is the p + 9 row. Its remainder is 9, so the general multiplication must
        // reproduce the base-point function's output. Inserting a row before it would make this
        // line test another value.
        x25519_scalar_mult(p_plus_9, scalar.data(), unhex(kEdges[6].u).data());
        EXPECT_EQ(hex(p_plus_9, 32), hex(base, 32));
    }
}

// The seed and public key are 32 bytes in hex and the signature is 64, R followed by S. Long
// signatures are split into adjacent string literals, which the language joins into one.
struct ed25519_case {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1.
const ed25519_case kEd25519Cases[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595b"
     "be24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb430"
     "2aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716e"
     "d28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643ce8"
     "0e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179"
     "c138a"
     "c17ad9bef1177331a704"},
};

TEST(ed25519, reproduces_the_rfc8032_vectors) {
    for (const auto& c : kEd25519Cases) {
        SCOPED_TRACE(c.name);
        const bytes seed = unhex(c.seed), msg = unhex(c.message);
        uint8_t pk[32], sig[64];
        // The public key must be derived first, because signing takes it as an input and hashes it
        // together with R and the message. In TEST 1 the message is empty, so the signer and the
        // checker also run with a length of 0.
        ed25519_derive_public_key(seed.data(), pk);
        EXPECT_EQ(hex(pk, 32), c.public_key);
        ed25519_create_signature(msg.data(), msg.size(), seed.data(), pk, sig);
        EXPECT_EQ(hex(sig, 64), c.signature);
        EXPECT_EQ(ed25519_check_signature(msg.data(), msg.size(), pk, sig), 0);
    }
}

TEST(ed25519, agrees_with_openssl_on_1000_random_cases) {
    std::mt19937 rng(8032);
    for (int i = 0; i < 1000; ++i) {
        const bytes seed = random_bytes(rng, 32);
        // The length is drawn before the bytes and lies between 0 and 199, so empty messages can
        // occur.
        const bytes msg = random_bytes(rng, rng() % 200);
        uint8_t pk[32], sig[64];
        ed25519_derive_public_key(seed.data(), pk);
        ASSERT_EQ(hex(pk, 32), hex(openssl_public(EVP_PKEY_ED25519, seed.data()))) << "case " << i;
        ed25519_create_signature(msg.data(), msg.size(), seed.data(), pk, sig);
        ASSERT_EQ(hex(sig, 64), hex(openssl_sign(seed.data(), msg))) << "case " << i;
        ASSERT_EQ(ed25519_check_signature(msg.data(), msg.size(), pk, sig), 0) << "case " << i;
        // One flipped bit of the message, the signature or the key: both refuse (or, for a
        // key bit, both agree on whatever the changed key says).
        bytes m = msg;
        uint8_t s[64], k[32];
        std::copy(sig, sig + 64, s);
        std::copy(pk, pk + 32, k);
        // Picks the target: 0 the message, 1 the signature, 2 the key. An empty message has no bit
        // to flip, so that case falls through to the signature, and each round changes exactly one
        // bit.
        const unsigned which = rng() % 3;
        if (which == 0 && !m.empty()) m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        if (which == 1 || (which == 0 && m.empty())) s[rng() % 64] ^= static_cast<uint8_t>(1u << (rng() % 8));
        if (which == 2) k[rng() % 32] ^= static_cast<uint8_t>(1u << (rng() % 8));
        const bool ours = ed25519_check_signature(m.data(), m.size(), k, s) == 0;
        ASSERT_EQ(ours, openssl_verify(k, m, s)) << "case " << i << " tampered " << which;
        // This asks for more than agreement with OpenSSL: each altered case must be refused, those
        // with a changed key included. The fixed seed keeps the outcome the same from run to run.
        ASSERT_FALSE(ours) << "case " << i;
    }
}

// L, the group order, little-endian.
const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

TEST(ed25519, check_tests_only_the_top_three_bits_of_s) {
    const ed25519_case& c = kEd25519Cases[1];
    const bytes seed = unhex(c.seed), msg = unhex(c.message);
    uint8_t pk[32], sig[64];
    ed25519_derive_public_key(seed.data(), pk);
    ed25519_create_signature(msg.data(), msg.size(), seed.data(), pk, sig);

    // The expect field also selects the change applied in the loop: 0 adds L to S, and any other
    // value sets a high bit. A new row with a third kind of change would need its own selector.
    struct mutation {
        const char* name;
        int expect;
        bool openssl_accepts;
    };
    const mutation kCases[] = {
        {"S + L stays below 2^253: the same point equation holds", 0, false},
        {"last byte 0x20 or above: refused without further work", -1, false},
    };
    for (const auto& m : kCases) {
        SCOPED_TRACE(m.name);
        uint8_t s[64];
        std::copy(sig, sig + 64, s);
        if (m.expect == 0) {
            // Adds L to S, the second half of the signature, byte by byte from the least
            // significant end. For example, ff + ed = 1ec stores ec and carries 1. The base point
            // has order L, so S + L multiplies it to the same point as S.
            unsigned carry = 0;
            for (int i = 0; i < 32; ++i) {
                const unsigned t = s[32 + i] + kOrder[i] + carry;
                s[32 + i] = static_cast<uint8_t>(t);
                carry = t >> 8;
            }
            // Guards the premise of the row: the sum has to stay below 2^253, or the top-bit test
            // would refuse it and the case would no longer exercise the point equation.
            ASSERT_LT(s[63], 0x20);
        } else {
            // Bit 5 of the last byte is bit 31 * 8 + 5 = 253 of S, the lowest of the three top
            // bits.
            s[63] |= 0x20;
        }
        EXPECT_EQ(ed25519_check_signature(msg.data(), msg.size(), pk, s), m.expect);
        EXPECT_EQ(openssl_verify(pk, msg, s), m.openssl_accepts) << "OpenSSL also requires S < L";
    }
}

TEST(ed25519, batch_check_matches_single_checks) {
    struct batch_case {
        const char* name;
        size_t count;
        std::vector<size_t> corrupt;
        int expect;
    };
    // The results follow from where the bad signature sits: 0 when all are valid, 1 when the bad
    // one is among those checked singly, 3 when a group contains one. The corrupt entries are
    // zero-based, so in the batch of 65 index 64 is the one left over after the group of 64.
    const batch_case kCases[] = {
        {"one valid", 1, {}, 0},
        {"three, one bad: single checks only", 3, {1}, 1},
        {"four valid: one group", 4, {}, 0},
        {"64 valid", 64, {}, 0},
        {"64, one bad: the group falls back", 64, {17}, 3},
        {"65, bad one in the group of 64", 65, {0}, 3},
        {"65, the bad one checked on its own", 65, {64}, 1},
        {"70, bad ones in both parts", 70, {3, 66}, 3},
    };
    std::mt19937 rng(65);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<bytes> msgs, keys, sigs;
        for (size_t i = 0; i < c.count; ++i) {
            const bytes seed = random_bytes(rng, 32);
            // The length is 1 to 64, never 0, because the corruption step below flips a bit in the
            // first byte of the message.
            msgs.push_back(random_bytes(rng, 1 + rng() % 64));
            keys.emplace_back(32);
            sigs.emplace_back(64);
            ed25519_derive_public_key(seed.data(), keys.back().data());
            ed25519_create_signature(msgs.back().data(), msgs.back().size(), seed.data(), keys.back().data(),
                                     sigs.back().data());
        }
        // Runs after signing, so the signature still belongs to the old message and no longer fits
        // the changed one.
        for (size_t i : c.corrupt)
            msgs[i][0] ^= 1;
        // The batch call takes parallel arrays of pointers. These borrow from msgs, keys and sigs,
        // so they are collected once those vectors have stopped growing, and the vectors must
        // outlive the call.
        std::vector<const uint8_t*> m, k, s;
        std::vector<size_t> lengths;
        for (size_t i = 0; i < c.count; ++i) {
            m.push_back(msgs[i].data());
            lengths.push_back(msgs[i].size());
            k.push_back(keys[i].data());
            s.push_back(sigs[i].data());
        }
        // Starts at -1, which is neither verdict, so an entry that the batch check fails to write
        // shows up as a mismatch below.
        std::vector<int> valid(c.count, -1);
        EXPECT_EQ(ed25519_check_batch(m.data(), lengths.data(), k.data(), s.data(), c.count, valid.data()),
                  c.expect);
        for (size_t i = 0; i < c.count; ++i) {
            // The two functions use opposite conventions: a single check returns 0 for a good
            // signature, while the batch marks it with 1.
            const int single = ed25519_check_signature(m[i], lengths[i], k[i], s[i]) == 0 ? 1 : 0;
            EXPECT_EQ(valid[i], single) << "signature " << i;
        }
    }
}

}  // namespace
