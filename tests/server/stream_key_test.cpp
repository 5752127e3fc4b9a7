// The stream-key modules: the test senders' envelope against the RFC 3394 section 4.1 vector
// and envelopes wrapped on the test side, the module that refuses, a plug-in library, and
// the module a setting names.
#include "server/stream_key.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "os/module.h"
#include "tests/server/stream_key_test_util.h"

namespace stream_key_test {

using namespace miravon::test;

// Two digits make one byte, in either case: "1FA6" gives 1F and A6. An empty text gives no bytes,
// an odd last digit is dropped, and std::stoi throws on a pair that does not start with a hex
// digit.
key_bytes unhex(const std::string& hex) {
    key_bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// RFC 3394, 4.1: 128 bits of key data wrapped with a 128-bit KEK.
const key_bytes kRfcKek = unhex("000102030405060708090A0B0C0D0E0F");
const key_bytes kRfcKeyData = unhex("00112233445566778899AABBCCDDEEFF");
// The wrapped form is one 8-byte block longer than the key data, 24 bytes for 16. The extra block
// carries the integrity check that lets unwrapping detect a wrong key or a changed byte.
const key_bytes kRfcCiphertext = unhex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5");

struct outcome {
    int result;
    key_bytes key;
};

// Runs one request through a module. Empty vectors become null pointers, which is how the cases
// express "no material" and "no secret". No length goes with the material, so callers pass full
// 72-byte envelopes.
outcome unwrap(stream_key_unwrapper& module, const key_bytes& material, const key_bytes& secret = {}) {
    stream_key_request request;
    request.material = material.empty() ? nullptr : material.data();
    request.shared_secret = secret.empty() ? nullptr : secret.data();
    request.shared_secret_length = secret.size();
    // The buffer starts as EE bytes, so a module that refuses without clearing its output is told
    // apart from one that writes zeros.
    key_bytes key(kStreamSessionKeyBytes, 0xEE);
    const int r = module.unwrap(request, key.data());
    return {r, key};
}

// Ties the test side's own wrap to a published result, so that agreement between it and the module
// cannot come from a mistake both share.
TEST(stream_key, the_test_side_wrap_reproduces_rfc3394_section_4_1) {
    EXPECT_EQ(rfc3394_wrap(kRfcKek.data(), kRfcKeyData), kRfcCiphertext);
}

TEST(stream_key, the_test_envelope_unwraps_with_the_test_key_or_the_pair_verify_secret) {
    const key_bytes secret = unhex("5c176efd2df5a0dfff8fc8f8a7b5e3a097f0666615bb68f436ea0c950397a6484");
    // The key-encryption key of a connection with pair-verify: SHA-512 of the label and the secret.
    std::string label = "TKW1-KEK" + as_text(secret);
    uint8_t hash[64];
    SHA512(reinterpret_cast<const uint8_t*>(label.data()), label.size(), hash);
    const key_bytes session_key = unhex("8899aabbccddeeff0011223344556677");

    const key_bytes rfc_envelope = envelope_around(kRfcCiphertext);
    const key_bytes with_secret = test_envelope(hash, session_key);
    // Three copies of an envelope that opens, each with one change: the last letter of the magic
    // (TKW1 becomes TKW2), the final byte of the zero tail, and one bit inside the wrapped key.
    key_bytes bad_magic = rfc_envelope, dirty_tail = rfc_envelope, flipped = rfc_envelope;
    bad_magic[3] = '2';
    dirty_tail[71] = 1;
    flipped[10] ^= 0x40;

    auto with_test_key = make_stream_key_test_envelope(kRfcKek.data());
    auto without_test_key = make_stream_key_test_envelope(nullptr);
    // The module pointer is borrowed from the owners declared above, which must outlive the table.
    struct unwrap_case {
        const char* name;
        stream_key_unwrapper* module;
        key_bytes material, secret;
        int result;
        key_bytes key;
    };
    // What a refusal must leave in the output: 16 zero bytes, neither the EE filling nor part of
    // an unwrapped key.
    const key_bytes zero(16, 0);
    const unwrap_case cases[] = {
        {"RFC vector under the test key",
         with_test_key.get(),
         rfc_envelope,
         {},
         stream_key_rc::ok,
         kRfcKeyData},
        {"pair-verify secret", without_test_key.get(), with_secret, secret, stream_key_rc::ok, session_key},
        {"the secret wins over the test key", with_test_key.get(), with_secret, secret, stream_key_rc::ok,
         session_key},
        {"another secret", with_test_key.get(), with_secret, unhex(std::string(64, '1')),
         stream_key_rc::refused, zero},
        {"no secret and no test key", without_test_key.get(), rfc_envelope, {}, stream_key_rc::refused, zero},
        {"not TKW1", with_test_key.get(), bad_magic, {}, stream_key_rc::refused, zero},
        {"tail not zero", with_test_key.get(), dirty_tail, {}, stream_key_rc::refused, zero},
        {"wrap tampered", with_test_key.get(), flipped, {}, stream_key_rc::refused, zero},
        {"no material", with_test_key.get(), {}, {}, stream_key_rc::refused, zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome o = unwrap(*c.module, c.material, c.secret);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.key, c.key);
    }
    EXPECT_EQ(with_test_key->announce_attribute(), "tkw1key");
}

// not_configured is a result of its own, distinct from refused, so a caller can tell an absent
// module from a bad envelope. Installing null still leaves a module object current, whose kind is
// "none".
TEST(stream_key, without_a_module_every_key_is_refused_as_not_configured) {
    auto none = make_stream_key_none();
    EXPECT_EQ(unwrap(*none, key_bytes(72, 1)).result, stream_key_rc::not_configured);
    EXPECT_EQ(none->announce_attribute(), "");
    stream_key_install(nullptr);
    EXPECT_STREQ(stream_key_current()->kind(), "none");
}

TEST(stream_key, a_plugin_library_unwraps_through_its_one_export) {
    auto plugin = make_stream_key_plugin(os::module::load(MIRAVON_TEST_KEY_PLUGIN));
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->kind(), "plugin");
    // The test plug-in: the session key is the material's first 16 bytes XOR the secret's
    // first 16 (none: 0x5A), and material starting with 0xFF is refused.
    key_bytes material(72, 0);
    // With material bytes 0 to 15, every position has its own expected value. Byte 1 becomes 01
    // xor 5A = 5B without a secret, and 01 xor 0F = 0E with the one below, so a swapped or skipped
    // byte shows.
    for (size_t i = 0; i < 16; ++i)
        material[i] = static_cast<uint8_t>(i);
    key_bytes expected(16);
    for (size_t i = 0; i < 16; ++i)
        expected[i] = static_cast<uint8_t>(i ^ 0x5A);
    EXPECT_EQ(unwrap(*plugin, material).key, expected);
    const key_bytes secret(32, 0x0F);
    for (size_t i = 0; i < 16; ++i)
        expected[i] = static_cast<uint8_t>(i ^ 0x0F);
    EXPECT_EQ(unwrap(*plugin, material, secret).key, expected);
    material[0] = 0xFF;
    EXPECT_EQ(unwrap(*plugin, material, secret).result, stream_key_rc::refused);

    // A library without the export is no module.
    const std::string libm = os::system_library_path("libm.so.6");
    // The check needs a real library that loads but lacks the export. Where no path for it is
    // found, this part is skipped and the test still passes.
    if (!libm.empty()) {
        EXPECT_EQ(make_stream_key_plugin(os::module::load(libm)), nullptr);
    }
    EXPECT_EQ(make_stream_key_plugin(nullptr), nullptr);
}

TEST(stream_key, a_setting_names_the_module_and_anything_else_means_none) {
    struct setting_case {
        const char* module;
        const char* test_key;
        const char* kind;
        bool unwraps_rfc_vector;
    };
    // Names must match exactly, including case. The short key has 15 bytes instead of 16: the
    // test-envelope module is still made, but it cannot open the RFC envelope, just as with no key
    // at all.
    const setting_case cases[] = {
        {"", "", "none", false},
        {"none", "000102030405060708090A0B0C0D0E0F", "none", false},
        {"test-envelope", "000102030405060708090a0b0c0d0e0f", "test-envelope", true},
        {"test-envelope", "000102030405060708090A0B0C0D0E", "test-envelope", false},  // too short
        {"test-envelope", "", "test-envelope", false},
        {"Test-Envelope", "", "none", false},
        // Without the application's trusted loader no library loads, nor does a path.
        {"plugin:libvexo_key.so", "", "none", false},
        {"plugin:/tmp/libvexo_key.so", "", "none", false},
    };
    const key_bytes rfc_envelope = envelope_around(kRfcCiphertext);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " / " + c.test_key);
        // The result must be a module even for a name that is unknown or cannot be loaded, so
        // callers can use it without a null check.
        auto module = stream_key_from_setting(c.module, c.test_key);
        ASSERT_NE(module, nullptr);
        EXPECT_STREQ(module->kind(), c.kind);
        // No secret is passed, so the envelope can be opened only with the test key from the
        // setting.
        EXPECT_EQ(unwrap(*module, rfc_envelope).result == stream_key_rc::ok, c.unwraps_rfc_vector);
    }
}

}  // namespace
