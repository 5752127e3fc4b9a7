#include "server/curve25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) { s += d[p[i] >> 4]; s += d[p[i] & 15]; }
    return s;
}

TEST(x25519, smoke) {
    auto k = unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    auto u = unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    uint8_t out[32];
    x25519_scalar_mult(out, k.data(), u.data());
    EXPECT_EQ(hex(out, 32), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    uint8_t nine[32] = {9};
    uint8_t a[32], b[32];
    x25519_scalar_mult(a, k.data(), nine);
    x25519_scalar_base_mult(b, k.data());
    EXPECT_EQ(hex(a, 32), hex(b, 32));
}

TEST(ed25519, smoke) {
    auto seed = unhex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7");
    uint8_t pk[32];
    ed25519_derive_public_key(seed.data(), pk);
    EXPECT_EQ(hex(pk, 32), "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025");
    auto m = unhex("af82");
    uint8_t sig[64];
    ed25519_create_signature(m.data(), m.size(), seed.data(), pk, sig);
    EXPECT_EQ(hex(sig, 64), "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");
    EXPECT_EQ(ed25519_check_signature(m.data(), m.size(), pk, sig), 0);
    m[0] ^= 1;
    EXPECT_EQ(ed25519_check_signature(m.data(), m.size(), pk, sig), -1);
}

}  // namespace
