// The SRP-6a engine: the RFC 5054 appendix B values, a full exchange between the two roles
// with fixed random numbers, the refusals, and the pair-setup cipher.
#include "server/srp.h"

#include "server/aes_gcm.h"

#include "support/hex.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <deque>
#include <string>

namespace srp_test {

using miravon::test::hex;
using miravon::test::unhex;

// The adjacent literals join into one text of 256 hex digits, which is a 1024-bit modulus of 128
// bytes. It is passed with the generator text "2" wherever selector 1 is used.
const char* kGroup1024 =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0E0D5D8E2"
    "50B98BE4"
    "8E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC02FD4CBF4"
    "976EAA9A"
    "FD5138FE8376435B9FC61D2FC0EB06E3";

// RFC 5054 appendix B (values checked against python3-srp with its RFC 5054 mode).
TEST(srp_math, reproduces_rfc5054_appendix_b) {
    // The appendix values belong to the 1024-bit group, so the test builds it through selector 1
    // instead of using the 2048-bit group of selector 0.
    const srp_group_ptr group = srp_group_create(1, kGroup1024, "2");
    ASSERT_TRUE(group);
    const std::vector<uint8_t> s = unhex("BEB25379D1A8581EB5A727673A2441EE");
    const std::vector<uint8_t> a = unhex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393");
    const std::vector<uint8_t> b = unhex("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20");
    const std::string pin = "password123";
    // The order of the calls follows the data: x gives v, then k, v and b give B, then A and B
    // give u. The two premasters come last because they need u. Asserting at every step keeps a
    // failed one from feeding an empty value to the next.
    srp_bytes k, x, v, A, B, u, S_client, S_server;
    ASSERT_TRUE(srp_math::multiplier(*group, hash_sha1, &k));
    ASSERT_TRUE(srp_math::private_key(hash_sha1, s, "alice", text_bytes(pin.data(), pin.size()), &x));
    ASSERT_TRUE(srp_math::verifier(*group, x, &v));
    ASSERT_TRUE(srp_math::client_public_value(*group, a, &A));
    ASSERT_TRUE(srp_math::server_public_value(*group, k, v, b, &B));
    ASSERT_TRUE(srp_math::scrambler(*group, hash_sha1, A, B, &u));
    // The two roles reach S by different routes: the client from the private key x and its secret
    // a, the server from the verifier v and its secret b.
    ASSERT_TRUE(srp_math::client_premaster(*group, k, B, x, a, u, &S_client));
    ASSERT_TRUE(srp_math::server_premaster(*group, A, v, u, b, &S_server));
    EXPECT_EQ(hex(k), "7556aa045aef2cdd07abaf0f665c3e818913186f");
    EXPECT_EQ(hex(x), "94b7555aabe9127cc58ccf4993db6cf84d16c124");
    EXPECT_EQ(hex(v),
              "7e273de8696ffc4f4e337d05b4b375beb0dde1569e8fa00a9886d8129bada1f1822223ca1a605b530e379ba4729fdc"
              "59f105b478"
              "7e5186f5c671085a1447b52a48cf1970b4fb6f8400bbf4cebfbb168152e08ab5ea53d15c1aff87b2b9da6e04e058ad"
              "51cc72bfc9"
              "033b564e26480d78e955a5e29e7ab245db2be315e2099afb");
    EXPECT_EQ(hex(A),
              "61d5e490f6f1b79547b0704c436f523dd0e560f0c64115bb72557ec44352e8903211c04692272d8b2d1a5358a2cf1b"
              "6e0bfcf99f"
              "921530ec8e39356179eae45e42ba92aeaced825171e1e8b9af6d9c03e1327f44be087ef06530e69f66615261eef540"
              "73ca11cf58"
              "58f0edfdfe15efeab349ef5d76988a3672fac47b0769447b");
    EXPECT_EQ(hex(B),
              "bd0c61512c692c0cb6d041fa01bb152d4916a1e77af46ae105393011baf38964dc46a0670dd125b95a981652236f99"
              "d9b681cbf8"
              "7837ec996c6da04453728610d0c6ddb58b318885d7d82c7f8deb75ce7bd4fbaa37089e6f9c6059f388838e7a00030b"
              "331eb76840"
              "910440b1b27aaeaeeb4012b7d7665238a8e3fb004b117b58");
    EXPECT_EQ(hex(u), "ce38b9593487da98554ed47d70a7ae5f462ef019");
    // Both premasters are compared with the published text and not just with one another, since
    // two roles sharing one mistake would still agree.
    const char* kPremaster =
        "b0dc82babcf30674ae450c0287745e7990a3381f63b387aaf271a10d233861e359b48220f7c4693c9ae12b0a6f67809f0876"
        "e2d01380"
        "0d6c41bb59b6d5979b5c00a172b4a2a5903a0bdcaf8a709585eb2afafa8f3499b200210dcc1f10eb33943cd67fc88a2f39a4"
        "be5bec4e"
        "c0a3212dc346d7e474b29ede8a469ffeca686e5a";
    EXPECT_EQ(hex(S_client), kPremaster);
    EXPECT_EQ(hex(S_server), kPremaster);
}

// K is H(S | counter 0) followed by H(S | counter 1), with S in its shortest form and the counter
// as four big-endian bytes. The length of K therefore follows the hash: 2 * 20 = 40 bytes for
// SHA-1 and 2 * 64 = 128 for SHA-512.
TEST(srp_math, session_key_is_two_digests_of_s_with_a_counter) {
    const std::vector<uint8_t> S = unhex("00c0ffee");  // its leading zero byte does not enter
    // Holds both hash inputs back to back, seven bytes each: c0 ff ee with 00 00 00 00, then c0 ff
    // ee with 00 00 00 01. Hashing the leading zero of S as well would make them eight bytes and
    // change K.
    const uint8_t plain[] = {0xc0, 0xff, 0xee, 0, 0, 0, 0, 0xc0, 0xff, 0xee, 0, 0, 0, 1};
    uint8_t h0[20], h1[20];
    SHA1(plain, 7, h0);
    SHA1(plain + 7, 7, h1);
    srp_bytes K;
    ASSERT_TRUE(srp_math::session_key(hash_sha1, S, &K));
    EXPECT_EQ(hex(K), hex(h0, 20) + hex(h1, 20));
    ASSERT_TRUE(srp_math::session_key(hash_sha512, S, &K));
    EXPECT_EQ(K.size(), 128u) << "two SHA-512 digests";
    EXPECT_FALSE(srp_math::session_key(5, S, &K)) << "no hash has selector 5";
}

// Selector 0 needs no texts and gives a 256-byte modulus. Selector 1 takes the modulus and
// generator as hex text and fails when they are absent or not hex. Selector 2 is refused even with
// texts that selector 1 accepts.
TEST(srp_group, selectors) {
    EXPECT_TRUE(srp_group_create(0));
    EXPECT_EQ(srp_group_create(0)->n_bytes(), 256u);
    EXPECT_TRUE(srp_group_create(1, kGroup1024, "2"));
    EXPECT_FALSE(srp_group_create(1)) << "selector 1 needs both texts";
    EXPECT_FALSE(srp_group_create(1, "xyz", "2"));
    EXPECT_FALSE(srp_group_create(2, kGroup1024, "2"));
}

// Hands out queued byte strings in order; then fails.
srp_random_source fixed_source(std::deque<std::vector<uint8_t>> values) {
    // The queue sits behind a shared pointer so that copies of the returned source draw from the
    // same sequence; a queue held by value would start over in every copy.
    auto queue = std::make_shared<std::deque<std::vector<uint8_t>>>(std::move(values));
    return [queue](uint8_t* out, size_t length) {
        // A request for another length than the front value fails and leaves the queue as it was.
        // This also checks the order of the draws: with a 16-byte salt queued before a 32-byte
        // secret, asking for the secret first fails.
        if (queue->empty() || queue->front().size() != length) return false;
        std::copy(queue->front().begin(), queue->front().end(), out);
        queue->pop_front();
        return true;
    };
}

const std::string kUser = "Pair-Setup";
const std::string kPin = "1234";
// The first byte is 00 so that the forced bit shows: the salt handed out begins with 80, and the
// other 15 bytes stay as they are here.
const std::vector<uint8_t> kSalt = unhex("000102030405060708090a0b0c0d0e0f");  // top bit forced on
const std::vector<uint8_t> kServerSecret =
    unhex("0011223344556677889900112233445566778899001122334455667788990011");
const std::vector<uint8_t> kClientSecret =
    unhex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");

// The result is a view, so the string must outlive its use. A temporary string would be gone at
// the end of the full expression that made it.
std::span<const uint8_t> pin_bytes(const std::string& pin) {
    return text_bytes(pin.data(), pin.size());
}

// Both roles of one exchange with the values passed between them. The spans own no bytes, so tests
// that need a value across further engine calls copy it into a vector first.
struct exchange {
    srp_server server;
    srp_client client;
    std::span<const uint8_t> salt, B, A, M1;
};

// Brings both roles to the point where the client has its proof M1 and the server has yet to check
// it. The server goes first because the client needs its salt and B. The server's queue holds the
// salt before the secret, in the order start draws them.
void run_start(exchange* e) {
    e->server.set_random_source(fixed_source({kSalt, kServerSecret}));
    e->client.set_random_source(fixed_source({kClientSecret}));
    ASSERT_TRUE(e->server.start(kUser, pin_bytes(kPin), &e->salt, &e->B));
    ASSERT_TRUE(e->client.process_challenge(kUser, pin_bytes(kPin), e->salt, e->B, &e->A, &e->M1));
}

// The whole exchange succeeds in both directions: the server accepts M1, the client accepts M2,
// and both hold the same K. With SHA-1, a proof has 20 bytes and K has 2 * 20 = 40.
TEST(srp_server, accepts_the_client_and_both_share_the_session_key) {
    exchange e;
    run_start(&e);
    EXPECT_EQ(e.salt.size(), 16u);
    EXPECT_EQ(e.salt[0] & 0x80, 0x80) << "a 128-bit salt has its top bit set";
    EXPECT_EQ(hex(e.salt.subspan(1)), hex(std::span(kSalt).subspan(1)));
    EXPECT_EQ(e.B.size(), 256u);
    EXPECT_EQ(e.A.size(), 256u);
    std::span<const uint8_t> M2;
    ASSERT_TRUE(e.server.verify(e.A, e.M1, &M2));
    EXPECT_TRUE(e.server.is_authenticated());
    EXPECT_EQ(M2.size(), 20u);
    EXPECT_TRUE(e.client.verify_server_proof(M2));
    EXPECT_EQ(e.server.session_key().size(), 40u);
    EXPECT_EQ(hex(e.server.session_key()), hex(e.client.session_key()));
    EXPECT_EQ(hex(e.server.client_proof()), hex(e.M1));
}

TEST(srp_server, refuses_bad_public_values_and_wrong_proofs) {
    const srp_group_ptr group = srp_group_create(0);
    // N fills 2048 bits, so 2N needs one bit more and takes 257 bytes. BN_bn2binpad writes exactly
    // the width it is given, which keeps both buffers fully defined.
    std::vector<uint8_t> n(256), two_n(257);
    BN_bn2binpad(group->N(), n.data(), 256);
    BIGNUM* doubled = BN_new();
    BN_lshift1(doubled, group->N());
    BN_bn2binpad(doubled, two_n.data(), 257);
    BN_free(doubled);

    exchange e;
    run_start(&e);
    const std::vector<uint8_t> good_a(e.A.begin(), e.A.end()), good_m1(e.M1.begin(), e.M1.end());
    std::vector<uint8_t> wrong_m1 = good_m1;
    // Changes one bit in the last of the 20 proof bytes, so a comparison that stopped early would
    // let it through.
    wrong_m1[19] ^= 1;

    struct refusal {
        const char* name;
        std::vector<uint8_t> A, M1;
    };
    // 0, N and 2N are all 0 modulo N. Such an A would make the server's S zero whatever the code
    // is, which is why SRP demands that these values be refused. An empty A also stands for zero.
    const refusal kCases[] = {
        {"A = 0", std::vector<uint8_t>(256, 0), good_m1},
        {"A = N", n, good_m1},
        {"A = 2N", two_n, good_m1},
        {"empty A", {}, good_m1},
        {"wrong proof (another code)", good_a, wrong_m1},
        {"proof one byte short", good_a, std::vector<uint8_t>(good_m1.begin(), good_m1.end() - 1)},
    };
    // All the cases run against one server on purpose: a refusal must not authenticate it, hand
    // out M2 or a session key, or disturb the values from start that the check after the loop
    // relies on.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::span<const uint8_t> M2;
        EXPECT_FALSE(e.server.verify(c.A, c.M1, &M2));
        EXPECT_FALSE(e.server.is_authenticated());
        EXPECT_TRUE(M2.empty()) << "nothing handed out";
        EXPECT_TRUE(e.server.session_key().empty());
    }
    // The start values stayed: the right proof still succeeds.
    std::span<const uint8_t> M2;
    EXPECT_TRUE(e.server.verify(good_a, good_m1, &M2));
    EXPECT_TRUE(e.client.verify_server_proof(M2));
}

TEST(srp_server, verify_before_start_fails) {
    srp_server server;
    std::span<const uint8_t> M2;
    // Both values have the sizes of a real exchange, 256 and 20 bytes, so their lengths give no
    // reason for the refusal.
    const std::vector<uint8_t> A(256, 7), M1(20, 1);
    EXPECT_FALSE(server.verify(A, M1, &M2));
}

// An A whose first byte is 0 enters u padded to 256 bytes but M1 and M2 in its minimal
// 255 bytes. A client that hashes its padded A into M1 (as fast-srp-hap does) computes
// another proof, and the receiver refuses it.
TEST(srp_server, a_with_a_leading_zero_byte_enters_the_proof_minimal) {
    // a = 2^255 + 4 gives g^a mod N of 255 bytes (found with python3-srp's arithmetic).
    const std::vector<uint8_t> a = unhex("8000000000000000000000000000000000000000000000000000000000000004");
    const srp_group_ptr group = srp_group_create(0);
    srp_bytes A_min;
    ASSERT_TRUE(srp_math::client_public_value(*group, a, &A_min));
    // The rest of the test means something only if A really is one byte short, so this is asserted
    // before anything is built on it.
    ASSERT_EQ(A_min.size(), 255u);
    std::vector<uint8_t> A_padded(1, 0);
    A_padded.insert(A_padded.end(), A_min.begin(), A_min.end());

    // The server keeps its salt and B from run_start, but the client's part is computed step by
    // step below. The client role cannot supply this A, as it draws another secret when A comes
    // out short.
    exchange e;
    run_start(&e);
    const std::vector<uint8_t> salt(e.salt.begin(), e.salt.end()), B(e.B.begin(), e.B.end());
    srp_bytes k, x, u, S, K, M1_min, M1_padded;
    ASSERT_TRUE(srp_math::multiplier(*group, hash_sha1, &k));
    ASSERT_TRUE(srp_math::private_key(hash_sha1, salt, kUser, pin_bytes(kPin), &x));
    ASSERT_TRUE(srp_math::scrambler(*group, hash_sha1, A_padded, B, &u));
    ASSERT_TRUE(srp_math::client_premaster(*group, k, B, x, a, u, &S));
    ASSERT_TRUE(srp_math::session_key(hash_sha1, S, &K));
    // Given the 256-byte A, client_proof still hashes its 255-byte form, because no number form is
    // asked for here.
    ASSERT_TRUE(srp_math::client_proof(*group, hash_sha1, kUser, salt, A_padded, B, K, &M1_min));
    // The padded form by hand: H(H(N) xor H(g) | H(I) | s | PAD(A) | B | K).
    {
        // The input built here is 20 bytes of H(N) xor H(g), 20 of H(I), 16 of salt, 256 of A, 256
        // of B and 40 of K, 608 in all. The generator is hashed as the single byte 2, not widened
        // to the size of N.
        uint8_t hn[20], hg[20], hi[20];
        std::vector<uint8_t> nbytes(256);
        BN_bn2bin(group->N(), nbytes.data());
        const uint8_t g = 2;
        SHA1(nbytes.data(), nbytes.size(), hn);
        SHA1(&g, 1, hg);
        SHA1(reinterpret_cast<const uint8_t*>(kUser.data()), kUser.size(), hi);
        std::vector<uint8_t> all;
        for (int i = 0; i < 20; ++i)
            all.push_back(hn[i] ^ hg[i]);
        all.insert(all.end(), hi, hi + 20);
        all.insert(all.end(), salt.begin(), salt.end());
        all.insert(all.end(), A_padded.begin(), A_padded.end());
        all.insert(all.end(), B.begin(), B.end());
        all.insert(all.end(), K.begin(), K.end());
        M1_padded.resize(20);
        SHA1(all.data(), all.size(), M1_padded.data());
    }
    // If the two proofs were equal, the checks below could not tell which form the server uses.
    ASSERT_NE(hex(M1_min), hex(M1_padded));
    std::span<const uint8_t> M2;
    EXPECT_FALSE(e.server.verify(A_padded, M1_padded, &M2)) << "padded A in M1 is not this engine's proof";
    EXPECT_TRUE(e.server.verify(A_padded, M1_min, &M2)) << "a 256-byte A with a leading zero verifies";
    srp_bytes M2_expected;
    ASSERT_TRUE(srp_math::server_proof(hash_sha1, A_min, M1_min, K, &M2_expected));
    EXPECT_EQ(hex(M2), hex(M2_expected));

    // Asked for the padded form, the server takes exactly the padded proof, and its M2 is
    // H(PAD(A) | M1 | K). (S has all 256 bytes here, so K is the same in both forms.)
    ASSERT_EQ(S.size(), 256u);
    // The same server is asked again after it has already accepted a proof, now in the other form,
    // so each form is seen to refuse the other's proof.
    EXPECT_FALSE(e.server.verify(A_padded, M1_min, &M2, srp_number_form::padded));
    ASSERT_TRUE(e.server.verify(A_padded, M1_padded, &M2, srp_number_form::padded));
    // M2 is hashed over 256 + 20 + 40 = 316 bytes here; in the minimal form A would contribute
    // 255.
    std::vector<uint8_t> m2_input = A_padded;
    m2_input.insert(m2_input.end(), M1_padded.begin(), M1_padded.end());
    m2_input.insert(m2_input.end(), K.begin(), K.end());
    uint8_t m2_padded[20];
    SHA1(m2_input.data(), m2_input.size(), m2_padded);
    EXPECT_EQ(hex(M2), hex({m2_padded, 20}));
}

TEST(srp_server, start_fails_when_b_is_shorter_than_256_bytes) {
    // With this salt, user, pin and b = 2^255 + 14, B has 255 bytes (found with python3-srp).
    const std::vector<uint8_t> salt = unhex("800102030405060708090a0b0c0d0e0f");
    const std::vector<uint8_t> b = unhex("800000000000000000000000000000000000000000000000000000000000000e");
    srp_server server;
    // The queued salt already begins with 80, so forcing its top bit changes nothing and B comes
    // out as computed beforehand. The queue holds one salt and one b, so a further draw would find
    // nothing.
    server.set_random_source(fixed_source({salt, b}));
    std::span<const uint8_t> s, B;
    EXPECT_FALSE(server.start(kUser, pin_bytes(kPin), &s, &B));
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(B.empty());
    EXPECT_TRUE(server.public_value().empty());
}

TEST(srp_client, draws_again_when_a_is_shorter_than_256_bytes) {
    // a = 2^255 + 4 gives an A of 255 bytes (python3's pow over the same group).
    const std::vector<uint8_t> short_a = unhex("8000000000000000000000000000000000000000000000000000000000000004");
    exchange e;
    e.server.set_random_source(fixed_source({kSalt, kServerSecret}));
    ASSERT_TRUE(e.server.start(kUser, pin_bytes(kPin), &e.salt, &e.B));
    // Both queued values give a short A, so the client uses them up and its next draw fails. That
    // failure has to end the call with false.
    e.client.set_random_source(fixed_source({short_a, short_a}));
    EXPECT_FALSE(e.client.process_challenge(kUser, pin_bytes(kPin), e.salt, e.B, &e.A, &e.M1))
        << "a source that runs out of values fails, it does not hand out a short A";
    // The client can answer the same challenge again, so the server is not restarted. The first
    // value is discarded as too short and the second gives the full 256 bytes.
    e.client.set_random_source(fixed_source({short_a, kClientSecret}));
    ASSERT_TRUE(e.client.process_challenge(kUser, pin_bytes(kPin), e.salt, e.B, &e.A, &e.M1));
    EXPECT_EQ(e.A.size(), 256u);
    std::span<const uint8_t> M2;
    EXPECT_TRUE(e.server.verify(e.A, e.M1, &M2)) << "the second value is the one used";
}

TEST(pair_setup_cipher, each_direction_has_its_own_iv) {
    exchange e;
    run_start(&e);
    std::span<const uint8_t> M2;
    // The cipher works from K. The client has it since process_challenge, as M1 is hashed over K;
    // the server's K becomes available with this successful verify.
    ASSERT_TRUE(e.server.verify(e.A, e.M1, &M2));
    uint8_t message[32], ct[32], tag[16], pt[32];
    for (int i = 0; i < 32; ++i)
        message[i] = static_cast<uint8_t>(i * 7);
    size_t pt_len = 0;

    // Receiver to sender: IV + 2 (the sender's decryption).
    ASSERT_TRUE(e.server.encrypt(message, 32, ct, tag));
    ASSERT_TRUE(e.client.decrypt(ct, tag, pt, &pt_len));
    EXPECT_EQ(pt_len, 32u);
    EXPECT_EQ(hex(pt, 32), hex(message, 32));
    EXPECT_FALSE(e.server.decrypt(ct, tag, pt, &pt_len)) << "IV + 1 does not open a message made with IV + 2";

    // Key and IV by hand: SHA-512 over the label and K, first 16 bytes; IV's last byte + 2.
    {
        const std::string key_label = "Pair-Setup-AES-Key", iv_label = "Pair-Setup-AES-IV";
        std::vector<uint8_t> in(key_label.begin(), key_label.end());
        // The hashed inputs are the label followed by the 40 bytes of K: 18 + 40 = 58 bytes for
        // the key and 17 + 40 = 57 for the IV.
        in.insert(in.end(), e.server.session_key().begin(), e.server.session_key().end());
        uint8_t key[64], iv[64];
        SHA512(in.data(), in.size(), key);
        in.assign(iv_label.begin(), iv_label.end());
        in.insert(in.end(), e.server.session_key().begin(), e.server.session_key().end());
        SHA512(in.data(), in.size(), iv);
        // The addition stays within the last of the 16 IV bytes: the cast would turn FF into 01
        // with no carry into the byte before it.
        iv[15] = static_cast<uint8_t>(iv[15] + 2);
        size_t n = 0;
        ASSERT_TRUE(aes_gcm_decrypt(ct, 32, tag, nullptr, 0, key, iv, 16, pt, &n));
        EXPECT_EQ(hex(pt, 32), hex(message, 32));
    }
    // The same ciphertext opened above with the untouched tag, so this one bit is the sole cause
    // of the refusal.
    tag[0] ^= 0x80;
    EXPECT_FALSE(e.client.decrypt(ct, tag, pt, &pt_len)) << "flipped tag bit";

    // Sender to receiver: IV + 1.
    ASSERT_TRUE(e.client.encrypt(message, 32, ct, tag));
    ASSERT_TRUE(e.server.decrypt(ct, tag, pt, &pt_len));
    EXPECT_EQ(hex(pt, 32), hex(message, 32));

    EXPECT_FALSE(e.server.encrypt(message, 31, ct, tag)) << "messages are 32 bytes";
    srp_server fresh;
    EXPECT_FALSE(fresh.encrypt(message, 32, ct, tag)) << "no session key yet";
}

}  // namespace
