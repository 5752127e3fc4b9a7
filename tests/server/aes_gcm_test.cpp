// AES-GCM with the IV as long as the key; expected values from python3-cryptography's AESGCM.
#include "server/aes_gcm.h"

#include "support/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace aes_gcm_test {

using miravon::test::hex;

// Checks encryption and decryption first against fixed answers and then for their refusals. The
// table holds the expected hexadecimal text for each key size; the first test rebuilds key, IV and
// plaintext by rule, compares the results and decrypts them back. The second test starts from one
// good encryption and spoils the tag, the added data or the key size in turn, looking also at what
// is left in the output buffers.
struct gcm_case {
    size_t key_size;
    const char* aad;
    const char* ciphertext;
    const char* tag;
};

// key = 00 01 02 ..., IV = 64 65 66 ... (as many bytes as the key), plaintext = 00 .. 1f.
const gcm_case kCases[] = {
    {16, nullptr, "22f718e2b0c093556f21e1013f9d00ce04d61fff727c05c08951f21aaacc02fe",
     "3ff328dcf2bb7b0ccaa4fe0f55549178"},
    {24, "pair-setup", "49cb9f6fec821f694f819f8e13a73489a0e06a29066fae9a9546d31b66ba5ef5",
     "854307f04e6db0784a972eea6f574693"},
    {32, "pair-setup", "ca40d1c44c1bf5724a724c7590dc509342d00afa2dd7dc30ee95967e25d8b161",
     "61f830c72831d6a14f72ad7c3977e9af"},
};

TEST(aes_gcm, matches_known_answers_and_round_trips) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key_size);
        std::vector<uint8_t> key(c.key_size), iv(c.key_size), pt(32);
        // For the 24-byte case the key runs from 0 to 23 and the IV from 100 to 123, which is 0x64
        // to 0x7b.
        for (size_t i = 0; i < c.key_size; ++i) {
            key[i] = static_cast<uint8_t>(i);
            iv[i] = static_cast<uint8_t>(100 + i);
        }
        for (size_t i = 0; i < 32; ++i)
            pt[i] = static_cast<uint8_t>(i);
        const std::string aad = c.aad ? c.aad : "";
        // A case without added data passes a null pointer with length 0, while "pair-setup" passes
        // 10 bytes.
        const uint8_t* aad_ptr = c.aad ? reinterpret_cast<const uint8_t*>(aad.data()) : nullptr;
        uint8_t ct[32], tag[16], back[32];
        size_t ct_len = 0, back_len = 0;
        ASSERT_TRUE(aes_gcm_encrypt(pt.data(), 32, aad_ptr, aad.size(), key.data(), iv.data(), c.key_size, ct,
                                    &ct_len, tag));
        EXPECT_EQ(ct_len, 32u);
        EXPECT_EQ(hex(ct, 32), c.ciphertext);
        EXPECT_EQ(hex(tag, 16), c.tag);
        ASSERT_TRUE(aes_gcm_decrypt(ct, 32, tag, aad_ptr, aad.size(), key.data(), iv.data(), c.key_size, back,
                                    &back_len));
        EXPECT_EQ(back_len, 32u);
        EXPECT_EQ(hex(back, 32), hex(pt));
    }
}

TEST(aes_gcm, refuses_bad_tags_and_key_sizes) {
    std::vector<uint8_t> key(32, 1), iv(32, 2), pt(32, 3);
    uint8_t ct[32], tag[16], out[32];
    size_t len = 0;
    // Only the first 16 bytes of the 32-byte key and IV are used here. The decryptions below must
    // pass the same size, so that the spoiled input is the sole reason for failure.
    ASSERT_TRUE(aes_gcm_encrypt(pt.data(), 32, nullptr, 0, key.data(), iv.data(), 16, ct, &len, tag));

    // The flipped bits are 0, 37, 74 and 111, in tag bytes 0, 4, 9 and 13. Bit 37, for example, is
    // 0x20 in byte 4.
    for (int bit = 0; bit < 128; bit += 37) {
        SCOPED_TRACE(bit);
        uint8_t bad[16];
        std::copy(tag, tag + 16, bad);
        bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        // The filler and the length 99 make sure that the zeros expected below were written by the
        // failing call.
        for (auto& b : out)
            b = 0xaa;
        len = 99;
        EXPECT_FALSE(aes_gcm_decrypt(ct, 32, bad, nullptr, 0, key.data(), iv.data(), 16, out, &len));
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(hex(out, 32), std::string(64, '0')) << "no unauthenticated plaintext is left behind";
    }
    // The tag was made without added data, so this single byte has to make a correct ciphertext
    // and tag fail.
    const uint8_t aad[] = {1};
    EXPECT_FALSE(aes_gcm_decrypt(ct, 32, tag, aad, 1, key.data(), iv.data(), 16, out, &len))
        << "added data counts";

    // None of these is a key size of AES. 33 is also one more than the key and IV vectors hold, so
    // the size must be refused before either is read.
    for (size_t size : {0u, 8u, 20u, 33u}) {
        SCOPED_TRACE(size);
        // This overwrites the good ciphertext, so the decryption checks have to come first.
        for (auto& b : ct)
            b = 0x55;
        len = 99;
        EXPECT_FALSE(aes_gcm_encrypt(pt.data(), 32, nullptr, 0, key.data(), iv.data(), size, ct, &len, tag));
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(hex(ct, 32), std::string(64, '5')) << "nothing written";
    }
}

}  // namespace
