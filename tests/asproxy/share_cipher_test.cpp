/*
 * Exercises the encryption of a share connection from its parts up to the whole: a padded AES-256
 * block scheme and a running stream scheme, both called legacy, and an authenticated scheme whose
 * IV counts up. Above them sits the connection cipher, which holds a pair for each permitted
 * scheme until the first message it can decrypt settles the choice. Connections under one key can
 * share a replay guard, so a message taken on one is refused on another. Results often come back
 * as a pointer into the cipher's own buffer, which is why the tests copy them before the next
 * call. Expected values come from OpenSSL, fixed byte strings or a second cipher object.
 */
#include "asproxy/share_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/mem_log_file.h"
#include "support/hex.h"

namespace share_cipher_test {

using miravon::test::hex;
using miravon::test::unhex;
using bytes = std::vector<uint8_t>;
using kind = share_connection_cipher_t::connection;
using scheme = share_connection_cipher_t::scheme;
using received = share_connection_cipher_t::received;

// A 32-byte key and a 12-byte IV in ascending patterns that are easy to recognise, which the
// search through the log further down relies on.
const share_key_material_t kMaterial{
    unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
    unhex("a0a1a2a3a4a5a6a7a8a9aaab")};

// Returns the present content of the in-memory log, or an empty string when there is no sink. The
// text arrives in pieces through a callback that appends them to the string passed as its context.
std::string log_contents() {
    std::string text;
    if (auto* sink = tvn::mem_log_file::instance())
        sink->dump(&text,
                   [](void* c, const char* d, uint32_t n) { static_cast<std::string*>(c)->append(d, n); });
    return text;
}

// Raw AES-256-ECB of whole blocks, padding off: the reference the legacy block scheme pads for.
bytes ecb(bool encrypt, const uint8_t key[32], const bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One block more than the input, since OpenSSL may write up to a block beyond the input length
    // in an update.
    bytes out(in.size() + 16);
    int n = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt), 1);
    // With padding on, decryption would hold back the last block and encryption would add one at
    // the end. Off, the update returns each whole block at once, so no final call is needed and
    // the pad bytes stay visible.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(share_cipher, legacy_block_pads_every_message_and_checks_the_pad) {
    auto enc = share_legacy_block_cipher_t::create(true, kMaterial);
    auto dec = share_legacy_block_cipher_t::create(false, kMaterial);
    ASSERT_TRUE(enc && dec);
    const uint8_t* out = nullptr;
    size_t n = 0;

    // Exactly one block, the case where padding could be thought unnecessary. A full block of
    // sixteen 0x10 bytes has to follow, otherwise the receiver would read the last byte of the
    // text as a pad length.
    const bytes sixteen(16, 0x41);
    ASSERT_TRUE(enc->encrypt(sixteen.data(), sixteen.size(), &out, &n));
    ASSERT_EQ(n, 32u);
    // ECB blocks do not depend on each other, so the second can be decrypted alone to look at the
    // pad.
    const bytes second = ecb(false, kMaterial.key.data(), bytes(out + 16, out + 32));
    EXPECT_EQ(second, bytes(16, 0x10));
    const bytes sent(out, out + n);
    ASSERT_TRUE(dec->decrypt(sent.data(), sent.size(), &out, &n));
    EXPECT_EQ(bytes(out, out + n), sixteen);

    // A length that is no whole block.
    const bytes seventeen(17, 0);
    // 17 bytes cannot be a sequence of 16-byte blocks, and neither can a length of 0 hold the pad
    // that each message must have. Both are refused.
    EXPECT_FALSE(dec->decrypt(seventeen.data(), seventeen.size(), &out, &n));
    EXPECT_FALSE(dec->decrypt(seventeen.data(), 0, &out, &n));
}

// The padding of a decrypted message: p bytes of value p, 1 to 16, with something before them.
TEST(share_cipher, legacy_block_refuses_padding_whose_bytes_do_not_all_hold_its_length) {
    auto dec = share_legacy_block_cipher_t::create(false, kMaterial);
    ASSERT_TRUE(dec);
    struct {
        const char* name;
        const char* plain_hex;  // the decrypted blocks, padding included
        int kept;               // bytes left, -1 when refused
    } const cases[] = {
        {"pad 1", "41414141414141414141414141414101", 15},
        {"pad 4", "41414141414141414141414104040404", 12},
        {"pad 16 after a block", "4141414141414141414141414141414110101010101010101010101010101010", 16},
        {"pad 4, one byte off", "41414141414141414141414103040404", -1},
        {"pad 4, first byte off", "41414141414141414141414105040404", -1},
        {"pad 16, one byte off", "4141414141414141414141414141414110101010101010101010101010100f10", -1},
        {"pad 0", "41414141414141414141414141414100", -1},
        {"pad 17", "41414141414141414141414141414111", -1},
        {"nothing left", "10101010101010101010101010101010", -1},
    };
    // The messages are sealed with the raw helper, because the scheme's own encryptor writes
    // correct padding and could not produce the bad cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes plain = unhex(c.plain_hex);
        const bytes sealed = ecb(true, kMaterial.key.data(), plain);
        const uint8_t* out = nullptr;
        size_t n = 0;
        const bool ok = dec->decrypt(sealed.data(), sealed.size(), &out, &n);
        // The last byte gives the pad length p, which must be 1 to 16, and the p bytes at the end
        // must all hold it. In "pad 4, one byte off" the end reads 03 04 04 04, so the fourth byte
        // from the end fails. A block made of padding alone is refused as well.
        ASSERT_EQ(ok, c.kept >= 0);
        if (ok) {
            EXPECT_EQ(bytes(out, out + n), bytes(plain.begin(), plain.begin() + c.kept));
        }
    }
}

// K is cut to 32 bytes or filled with zeros; the legacy block key is that, unhashed.
TEST(share_cipher, legacy_key_is_k_cut_or_zero_filled_to_32_bytes) {
    struct {
        const char* name;
        bytes key;
        bytes used;
    } const cases[] = {
        {"short key", unhex("0102030405"), unhex("0102030405")},
        {"long key", bytes(40, 0x5a), bytes(32, 0x5a)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A 5-byte key is followed by 27 zeros; the 40-byte one already appears cut to 32 in the
        // table, so resizing does not change it.
        bytes used = c.used;
        used.resize(32, 0);
        // The IV is left empty, as the block scheme has no use for one.
        auto enc = share_legacy_block_cipher_t::create(true, {c.key, {}});
        ASSERT_TRUE(enc);
        const uint8_t* out = nullptr;
        size_t n = 0;
        // An empty message still produces one block, sixteen bytes of value 16, so the ciphertext
        // depends on nothing but the key and can be compared with the reference directly.
        ASSERT_TRUE(enc->encrypt(nullptr, 0, &out, &n));
        EXPECT_EQ(bytes(out, out + n), ecb(true, used.data(), bytes(16, 16)));
    }
}

TEST(share_cipher, legacy_stream_runs_on_from_message_to_message) {
    auto enc = share_legacy_stream_cipher_t::create(true, kMaterial);
    auto dec = share_legacy_stream_cipher_t::create(false, kMaterial);
    // A third decryptor that never sees the first message, to show what happens when a receiver
    // joins late.
    auto late = share_legacy_stream_cipher_t::create(false, kMaterial);
    ASSERT_TRUE(enc && dec && late);
    const std::string m1 = "<asp cmd=\"negotiate\"/>", m2 = "<asp cmd=\"bye\"/>";
    const uint8_t* out = nullptr;
    ASSERT_TRUE(enc->process(reinterpret_cast<const uint8_t*>(m1.data()), m1.size(), &out));
    // The stream adds no bytes, so the output is as long as the input. It is copied because the
    // next call may write to the same buffer.
    const bytes c1(out, out + m1.size());
    ASSERT_TRUE(enc->process(reinterpret_cast<const uint8_t*>(m2.data()), m2.size(), &out));
    const bytes c2(out, out + m2.size());
    // Both texts begin with the same eight bytes, so a key stream that started afresh for each
    // message would make the first sixteen hex digits equal.
    EXPECT_NE(hex(c1).substr(0, 16), hex(c2).substr(0, 16));  // not the same key stream twice

    // The second message decrypts only after the first.
    ASSERT_TRUE(late->process(c2.data(), c2.size(), &out));
    // The late decryptor is still at the start of its key stream while these bytes were encrypted
    // further along. A lost or reordered message would upset a connection in the same way.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(out), m2.size()), m2);
    ASSERT_TRUE(dec->process(c1.data(), c1.size(), &out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), m1.size()), m1);
    // This works because the decryptor has just processed the first message and stands at the same
    // position as the encryptor did.
    ASSERT_TRUE(dec->process(c2.data(), c2.size(), &out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), m2.size()), m2);
}

TEST(share_cipher, authenticated_messages_carry_a_counting_iv_and_a_tag) {
    uint8_t key[32];
    share_derive_key(kind::command, kMaterial, key);
    // The third little-endian word is at its top: the next IV carries into the second word.
    const bytes seed = unhex(
        "01000000"
        "feffffff"
        "ffffffff");
    // The encryptor counts before it seals, so the first message carries the seed plus one. Here
    // the third word goes from ffffffff to 0 and the second from fffffffe to ffffffff.
    auto enc = share_aead_encryptor_t::create(key, seed.data());
    auto dec = share_aead_decryptor_t::create(key);
    ASSERT_TRUE(enc && dec);
    const bytes text(100, 0x33);
    const uint8_t* out = nullptr;
    size_t n = 0;
    ASSERT_TRUE(enc->encrypt(text.data(), text.size(), &out, &n));
    // 100 bytes of text and 28 of overhead. The message is laid out as 12 bytes of IV, 16 of tag,
    // then the ciphertext from byte 28.
    ASSERT_EQ(n, 128u);
    const bytes a(out, out + n);
    ASSERT_TRUE(enc->encrypt(text.data(), text.size(), &out, &n));
    const bytes b(out, out + n);
    EXPECT_EQ(hex(a.data(), 12),
              "01000000"
              "ffffffff"
              "00000000");
    EXPECT_EQ(hex(b.data(), 12),
              "01000000"
              "ffffffff"
              "01000000");
    // The text was the same both times, so different tags and ciphertexts show that the new IV
    // really entered the encryption and was not merely written in front.
    EXPECT_NE(hex(a.data() + 12, 16), hex(b.data() + 12, 16));
    EXPECT_NE(hex(a.data() + 28, 100), hex(b.data() + 28, 100));

    // The decryptor was given no seed; it reads the IV from each message.
    for (const bytes* m : {&a, &b}) {
        ASSERT_TRUE(dec->decrypt(m->data(), m->size(), &out, &n));
        EXPECT_EQ(bytes(out, out + n), text);
    }
    bytes tampered = b;
    // Byte 60 lies in the ciphertext. Changing one bit there makes the tag check fail, and the
    // whole message is refused.
    tampered[60] ^= 1;
    EXPECT_FALSE(dec->decrypt(tampered.data(), tampered.size(), &out, &n));
    // 28 bytes are IV and tag with no text behind them, refused even though the head is complete.
    // 27 cannot even hold the head.
    EXPECT_FALSE(dec->decrypt(a.data(), 28, &out, &n));
    EXPECT_FALSE(dec->decrypt(a.data(), 27, &out, &n));
}

TEST(share_cipher, keys_are_hashed_once_for_commands_and_twice_for_data) {
    uint8_t once[32], twice[32], command[32], data[32];
    // The command key is SHA-256 of K and the data key is SHA-256 of that digest, so the two
    // connections of a session encrypt under different keys from the same material.
    SHA256(kMaterial.key.data(), kMaterial.key.size(), once);
    SHA256(once, 32, twice);
    share_derive_key(kind::command, kMaterial, command);
    share_derive_key(kind::data, kMaterial, data);
    EXPECT_EQ(hex(command, 32), hex(once, 32));
    EXPECT_EQ(hex(data, 32), hex(twice, 32));
}

// The connection's cipher: which pairs exist, the choice by the first message, the warning.
TEST(share_cipher, first_message_picks_the_scheme_and_drops_the_other_pair) {
    // The log may already hold lines from other tests. Its length at this point marks where the
    // lines of this test begin.
    const std::string before = log_contents();
    const std::string text = "<asp cmd=\"authenticate\"/>";
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* out = nullptr;
    size_t n = 0;

    // Without key material there is nothing to decide: the cipher starts out as plain and holds no
    // pair of either kind.
    share_connection_cipher_t plain(kind::command, {}, true);
    EXPECT_EQ(plain.current(), scheme::plain);
    EXPECT_FALSE(plain.has_authenticated_pair() || plain.has_legacy_pair());
    ASSERT_TRUE(plain.encrypt(p, text.size(), &out, &n));
    // Plain messages are not copied; the output is the caller's own pointer and is valid just as
    // long as that buffer.
    EXPECT_EQ(out, p);

    struct {
        const char* name;
        kind connection;
        bool client_legacy;
        bool allow_legacy;
        scheme expect;
    } const cases[] = {
        {"command, authenticated client", kind::command, false, true, scheme::authenticated},
        {"command, legacy client", kind::command, true, true, scheme::legacy},
        {"data, authenticated client", kind::data, false, true, scheme::authenticated},
        {"data, legacy client", kind::data, true, true, scheme::legacy},
        {"data, legacy client, legacy off", kind::data, true, false, scheme::undecided},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        share_connection_cipher_t server(c.connection, kMaterial, c.allow_legacy);
        EXPECT_TRUE(server.has_authenticated_pair());
        EXPECT_EQ(server.has_legacy_pair(), c.allow_legacy);
        EXPECT_EQ(server.current(), scheme::undecided);
        // The client: the same schemes, from the same key material.
        share_connection_cipher_t client(c.connection, kMaterial, true);
        // The legacy client is played by the separate cipher objects, because the connection
        // cipher itself opens with the authenticated scheme while undecided.
        auto stream_enc = share_legacy_stream_cipher_t::create(true, kMaterial);
        auto block_enc = share_legacy_block_cipher_t::create(true, kMaterial);
        bytes sent;
        if (c.client_legacy) {
            // Which legacy scheme applies depends on the connection: the running stream for
            // commands, the padded blocks for data.
            if (c.connection == kind::command) {
                ASSERT_TRUE(stream_enc->process(p, text.size(), &out));
                n = text.size();
            } else {
                ASSERT_TRUE(block_enc->encrypt(p, text.size(), &out, &n));
            }
        } else {
            ASSERT_TRUE(client.encrypt(p, text.size(), &out, &n));
        }
        sent.assign(out, out + n);
        const bool ok = server.decrypt(sent.data(), sent.size(), &out, &n) == received::ok;
        // With legacy switched off no remaining pair can decrypt the message. It is refused and
        // the scheme stays open, so a failed first message settles nothing.
        EXPECT_EQ(server.current(), c.expect);
        if (c.expect == scheme::undecided) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), text);
        // Once the choice is made the other pair is gone, so the peer cannot change the scheme in
        // the middle of a connection.
        EXPECT_EQ(server.has_legacy_pair(), c.expect == scheme::legacy);
        EXPECT_EQ(server.has_authenticated_pair(), c.expect == scheme::authenticated);
        // The answer goes out in the chosen scheme, which the client's own decryptor takes.
        ASSERT_TRUE(server.encrypt(p, text.size(), &out, &n));
        // The text has 25 bytes, so the answer is 53 bytes when authenticated, 32 when padded to
        // two blocks, and 25 on the legacy stream.
        EXPECT_EQ(n, c.expect == scheme::authenticated ? text.size() + kShareAeadOverhead
                                                       : (c.connection == kind::data ? 32u : text.size()));
    }

    // Each connection that fell to a legacy scheme said so once; the key material never shows.
    const std::string added = log_contents().substr(before.size());
    size_t warnings = 0;
    for (size_t at = 0; (at = added.find("speaks a legacy cipher", at)) != std::string::npos; ++at)
        ++warnings;
    // The table has two cases that settle on a legacy scheme, one for each connection kind. The
    // case with legacy off must not add a warning, since nothing was accepted there.
    EXPECT_EQ(warnings, 2u);
    for (const bytes* secret : {&kMaterial.key, &kMaterial.iv}) {
        // The first eight bytes of each secret are looked for both as hex digits and as raw bytes,
        // so a partial dump of the key or IV would be noticed too.
        const std::string h = hex(*secret);
        EXPECT_EQ(added.find(h.substr(0, 16)), std::string::npos);
        EXPECT_EQ(added.find(std::string(secret->begin(), secret->begin() + 8)), std::string::npos);
    }
}

// ---- replayed messages

constexpr share_replay_guard_t::counter kBaseForReflection = 0x4242;
using counter = share_replay_guard_t::counter;

bytes iv_of(counter c) {
    // Splits a counter into the 12 bytes of an IV: three words with the highest first, each
    // written lowest byte first. The counter 2^64 + 2 gives 01000000 00000000 02000000.
    bytes iv(12);
    for (int word = 0; word < 3; ++word)
        for (int i = 0; i < 4; ++i)
            iv[4 * word + i] = static_cast<uint8_t>(c >> (32 * (2 - word) + 8 * i));
    return iv;
}

// A client's authenticated message under the connection's key whose IV is the counter `at`.
bytes sealed_at(kind k, counter at, const std::string& text = "<asp cmd=\"negotiate\"/>") {
    uint8_t key[32];
    share_derive_key(k, kMaterial, key);
    // One below the wanted counter, since the encryptor adds one before it seals its first
    // message.
    const bytes seed = iv_of(at - 1);
    auto enc = share_aead_encryptor_t::create(key, seed.data());
    const uint8_t* out = nullptr;
    size_t n = 0;
    EXPECT_TRUE(enc && enc->encrypt(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &out, &n));
    return bytes(out, out + n);
}

// Once the scheme is fixed, a placement gets the bytes after the head wherever it names, in
// every scheme of a data connection; the first message stays whole, as does one whose rest the
// placement declines; a message that fails leaves nothing in the placed bytes.
TEST(share_cipher, a_placement_puts_the_rest_of_a_message_where_it_names) {
    // Takes everything after a 3-byte head into its own array and notes each head it was shown.
    // With decline set it answers null, which asks the cipher to keep the message whole.
    class placement_t final : public share_clear_placement_it {
    public:
        size_t head_length() const override { return 3; }
        uint8_t* place_rest(const uint8_t* head, size_t head_length, size_t clear_length) override {
            heads.emplace_back(reinterpret_cast<const char*>(head), head_length);
            rest_length = clear_length - head_length;
            return decline ? nullptr : rest.data();
        }
        std::vector<std::string> heads;
        // 64 bytes hold the 25 that follow the head in this test. place_rest does not compare the
        // length, so a longer text needs a larger array.
        std::array<uint8_t, 64> rest{};
        size_t rest_length = 0;
        bool decline = false;
    };
    const std::string text = "\x01HDthe packet after the head";
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    for (const bool legacy : {false, true}) {
        for (const bool keyed : {true, false}) {
            // Without a key there is no legacy scheme, which leaves three combinations:
            // authenticated, legacy block and plain.
            if (legacy && !keyed) continue;
            SCOPED_TRACE(!keyed ? "plain" : legacy ? "legacy block" : "authenticated");
            share_connection_cipher_t server(kind::data, keyed ? kMaterial : share_key_material_t{}, true);
            share_connection_cipher_t client(kind::data, keyed ? kMaterial : share_key_material_t{}, true);
            auto block_enc = share_legacy_block_cipher_t::create(true, kMaterial);
            const auto seal = [&] {
                const uint8_t* out = nullptr;
                size_t n = 0;
                EXPECT_TRUE(legacy ? block_enc->encrypt(p, text.size(), &out, &n)
                                   : client.encrypt(p, text.size(), &out, &n));
                return bytes(out, out + n);
            };
            placement_t placement;
            const uint8_t* out = nullptr;
            size_t n = 0;
            const bytes first = seal();
            // A keyed connection is still undecided here and so ignores the placement. A plain one
            // has its scheme from the start and would use it at once, which is why it gets none
            // for this message.
            ASSERT_EQ(server.decrypt(first.data(), first.size(), &out, &n, keyed ? &placement : nullptr),
                      received::ok);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), text) << "the first message whole";
            const bytes second = seal();
            ASSERT_EQ(server.decrypt(second.data(), second.size(), &out, &n, &placement), received::ok);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), text.substr(0, 3));
            // Exactly one head has been recorded, so the first message did not reach the placement
            // although it was offered.
            ASSERT_EQ(placement.heads, std::vector<std::string>{text.substr(0, 3)});
            EXPECT_EQ(
                std::string(reinterpret_cast<const char*>(placement.rest.data()), placement.rest_length),
                text.substr(3));
            placement.decline = true;
            const bytes third = seal();
            ASSERT_EQ(server.decrypt(third.data(), third.size(), &out, &n, &placement), received::ok);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), text)
                << "declined: whole in the cipher's buffer";
            // The tampering step is limited to the authenticated scheme, as the other two carry no
            // tag that could reveal the change.
            if (keyed && !legacy) {
                placement.decline = false;
                // The array still holds the text of the second message. It is cleared so that any
                // byte left behind by the failed decryption stands out.
                placement.rest.fill(0);
                bytes tampered = seal();
                tampered.back() ^= 1;
                EXPECT_EQ(server.decrypt(tampered.data(), tampered.size(), &out, &n, &placement),
                          received::refused);
                // The plaintext may already have been written here by the time the tag turns out
                // wrong, so a refusal has to leave zeros in its place.
                EXPECT_EQ(placement.rest, (std::array<uint8_t, 64>{}))
                    << "nothing unauthenticated left behind";
            }
        }
    }
}

TEST(share_cipher, iv_counts_as_its_three_words_with_the_first_the_highest) {
    // The words are 1, 2 and fffffffe. Adding 2 takes the last one to 0 and carries into the
    // second, which becomes 3.
    EXPECT_EQ(hex(iv_of(share_replay_guard_t::count_of(unhex("0100000002000000feffffff").data()) + 2)),
              "010000000300000000000000");
    EXPECT_EQ(share_replay_guard_t::count_of(unhex("000000000000000001000000").data()), counter{1});
    EXPECT_EQ(share_replay_guard_t::count_of(unhex("010000000000000000000000").data()), counter{1} << 64);
}

// Messages of client streams into connections that share one guard, as the server's
// connections under one key do. `at` is the IV's distance from the client's seed; a step
// with kEnds ends the connection.
TEST(share_cipher, an_authenticated_message_is_taken_once_under_its_key_on_any_connection) {
    constexpr int64_t kEnds = -1;
    constexpr int64_t kLeap = share_connection_cipher_t::kMaxAhead;
    // The lowest word begins 16 below its overflow, so the steps up to 15 stay within it and those
    // from 16 on carry into the next word. Comparing single words in place of the whole counter
    // would fail on the later steps.
    constexpr counter kBase = (counter{0x12345678} << 64) | 0xfffffff0u;  // carries on the way
    constexpr counter kOther = counter{0x9abcdef0} << 64;                  // another client
    const auto ok = received::ok, refused = received::refused, replayed = received::replayed;
    // A step names the connection it goes to, the distance from the client's seed and the expected
    // answer. A different base stands for a different client stream under the same key.
    struct step {
        int connection;
        int64_t at;
        received expect = received::ok;
        counter base = kBase;
    };
    // Commands must count upwards, and anything else is a replay. Data may arrive out of order
    // within a window: with 100 as the newest, 37 is 63 behind and taken, 36 is 64 behind and
    // refused. A leap of kMaxAhead is allowed and one more is not; on a data connection the
    // refused leap leaves the window where it was, so message 2 is still taken. A message already
    // used on another connection is a replay for both kinds.
    struct {
        const char* name;
        kind connection;
        std::vector<step> steps;
    } const cases[] = {
        {"command: counting up", kind::command, {{0, 1, ok}, {0, 2, ok}, {0, 40, ok}}},
        {"command: the same message again", kind::command, {{0, 1, ok}, {0, 2, ok}, {0, 2, replayed}}},
        {"command: an older one after a newer", kind::command, {{0, 1, ok}, {0, 3, ok}, {0, 2, replayed}}},
        {"command: a recorded connection on a new one", kind::command, {{0, 1, ok}, {0, 2, ok}, {1, 1, replayed}}},
        {"command: its later message first", kind::command, {{0, 1, ok}, {0, 2, ok}, {0, 3, ok}, {1, 2, replayed}}},
        {"command: after the recorded one ended", kind::command, {{0, 1, ok}, {0, 2, ok}, {0, kEnds}, {1, 1, replayed}}},
        {"command: another client beside it", kind::command, {{0, 1, ok}, {1, 1, ok, kOther}, {0, 2, ok}, {1, 2, ok, kOther}}},
        {"command: another client's message into it", kind::command, {{0, 1, ok}, {1, 1, ok, kOther}, {0, 2, replayed, kOther}}},
        {"command: a leap ahead", kind::command, {{0, 1, ok}, {0, kLeap + 1, ok}, {0, 2 * kLeap + 2, replayed}}},
        {"data: out of order inside the window", kind::data, {{0, 1, ok}, {0, 3, ok}, {0, 2, ok}, {0, 4, ok}}},
        {"data: a duplicate is dropped, not replayed", kind::data, {{0, 1, ok}, {0, 2, ok}, {0, 2, refused}, {0, 3, ok}}},
        {"data: 63 behind taken, 64 behind dropped", kind::data, {{0, 1, ok}, {0, 100, ok}, {0, 37, ok}, {0, 36, refused}}},
        {"data: a jump past the window", kind::data, {{0, 1, ok}, {0, 1000, ok}, {0, 999, ok}, {0, 1, refused}}},
        {"data: a leap ahead is dropped", kind::data, {{0, 1, ok}, {0, kLeap + 2, refused}, {0, 2, ok}}},
        {"data: a recorded connection on a new one", kind::data, {{0, 1, ok}, {0, 2, ok}, {1, 2, replayed}}},
        {"data: one that came before the first", kind::data, {{0, 5, ok}, {0, 3, ok}, {0, kEnds}, {1, 3, replayed}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One guard for each case, shared by its connections, so streams of one case cannot
        // influence the next.
        const auto guard = std::make_shared<share_replay_guard_t>();
        std::vector<std::unique_ptr<share_connection_cipher_t>> connections;
        for (const step& s : c.steps) {
            while (connections.size() <= static_cast<size_t>(s.connection))
                connections.push_back(std::make_unique<share_connection_cipher_t>(c.connection, kMaterial, true, guard));
            // Destroying the connection ends its stream, but the guard lives on and must still
            // recognise the messages that stream has used.
            if (s.at == kEnds) {
                connections[s.connection].reset();
                continue;
            }
            SCOPED_TRACE(testing::Message() << "connection " << s.connection << ", IV + " << s.at);
            // The text contains the step's distance, so the comparison below also proves that this
            // message was decrypted and not an earlier result left in the buffer.
            const std::string text = "<asp n=\"" + std::to_string(s.at) + "\"/>";
            const bytes m = sealed_at(c.connection, s.base + s.at, text);
            const uint8_t* out = nullptr;
            size_t n = 0;
            ASSERT_NE(connections[s.connection], nullptr);
            const received r = connections[s.connection]->decrypt(m.data(), m.size(), &out, &n);
            EXPECT_EQ(static_cast<int>(r), static_cast<int>(s.expect));
            if (r == received::ok) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), text);
            }
        }
    }
}

// The server's own messages, sent back to it, are refused as replays.
TEST(share_cipher, the_servers_own_messages_sent_back_are_replays) {
    for (kind k : {kind::command, kind::data}) {
        SCOPED_TRACE(k == kind::command ? "command" : "data");
        const auto guard = std::make_shared<share_replay_guard_t>();
        share_connection_cipher_t server(k, kMaterial, true, guard);
        // Plays the client's first message. It fixes the server's scheme, after which the server
        // answers under the same derived key.
        const bytes first = sealed_at(k, kBaseForReflection);
        const uint8_t* out = nullptr;
        size_t n = 0;
        ASSERT_EQ(server.decrypt(first.data(), first.size(), &out, &n), received::ok);
        const std::string text = "<protocol cmd=\"negotiate\"/>";
        std::vector<bytes> sent;
        for (int i = 0; i < 3; ++i) {
            // Both directions use one key, so a reflected message would decrypt correctly. What
            // stops it is that the counters the server sends under are known to the guard.
            ASSERT_TRUE(server.encrypt(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &out, &n));
            sent.emplace_back(out, out + n);
        }
        // The first and the last of the three are tried, so the guard has to know the whole range
        // sent and not just its beginning. The refused message also leaves the new connection
        // undecided.
        for (const bytes& m : {sent[0], sent[2]}) {
            share_connection_cipher_t other(k, kMaterial, true, guard);
            EXPECT_EQ(other.decrypt(m.data(), m.size(), &out, &n), received::replayed);
            EXPECT_EQ(other.current(), scheme::undecided);
        }
        // Into the connection that sent them, past its first message.
        EXPECT_EQ(server.decrypt(sent[1].data(), sent[1].size(), &out, &n),
                  k == kind::command ? received::replayed : received::refused);
        // Without the guard a connection knows only its own messages.
        share_connection_cipher_t alone(k, kMaterial, true);
        // The same bytes are accepted by a connection with no shared guard, which shows that the
        // refusals above came from the guard and not from the key or the content.
        EXPECT_EQ(alone.decrypt(sent[1].data(), sent[1].size(), &out, &n), received::ok);
    }
}

TEST(share_cipher, ended_streams_are_remembered_up_to_the_bound_and_open_ones_always) {
    constexpr size_t kBound = 3;
    const auto guard = std::make_shared<share_replay_guard_t>(kBound);
    const uint8_t* out = nullptr;
    size_t n = 0;
    // The clients' counters lie 2^70 apart, so their messages cannot be taken for one continuing
    // stream. Adding 1 to the client number keeps the first one away from zero.
    const auto first_of = [](int client) { return sealed_at(kind::command, (static_cast<counter>(client + 1) << 70) + 1); };
    share_connection_cipher_t open(kind::command, kMaterial, true, guard);
    const bytes kept = first_of(0);
    ASSERT_EQ(open.decrypt(kept.data(), kept.size(), &out, &n), received::ok);
    for (int client = 1; client <= 6; ++client) {
        // This connection ends with each turn of the loop, so its stream joins the ended ones,
        // while the connection named open lasts until the test is over.
        share_connection_cipher_t ended(kind::command, kMaterial, true, guard);
        const bytes m = first_of(client);
        ASSERT_EQ(ended.decrypt(m.data(), m.size(), &out, &n), received::ok);
    }
    // Seven streams have been seen. The three newest ended ones, of clients 4, 5 and 6, and the
    // open one remain, which makes four.
    EXPECT_EQ(guard->streams(), kBound + 1);
    // Offers a client's first message again on a new connection, which ends as soon as the answer
    // is returned.
    const auto again = [&](int client) {
        share_connection_cipher_t c(kind::command, kMaterial, true, guard);
        const bytes m = first_of(client);
        return c.decrypt(m.data(), m.size(), &out, &n);
    };
    EXPECT_EQ(again(0), received::replayed);  // open: kept however old
    EXPECT_EQ(again(6), received::replayed);  // among the newest three
    EXPECT_EQ(again(4), received::replayed);
    // Kept as the last of the four, because an accepted message is remembered as a new stream and
    // may push out an older one that the checks above depend on.
    EXPECT_EQ(again(3), received::ok);        // pushed out
    EXPECT_LE(guard->streams(), kBound + 1);
}

TEST(share_cipher, base64_has_no_line_breaks_and_refuses_what_does_not_decode) {
    struct {
        const char* plain_hex;
        const char* text;
    } const cases[] = {
        {"", ""}, {"66", "Zg=="}, {"666f", "Zm8="}, {"666f6f", "Zm9v"}, {"00ff10", "AP8Q"},
    };
    for (const auto& c : cases) {
        const bytes plain = unhex(c.plain_hex);
        EXPECT_EQ(share_base64_encode(plain.data(), plain.size()), c.text);
        EXPECT_EQ(share_base64_decode(c.text), plain) << c.text;
    }
    const bytes long_input(100, 0xab);
    const std::string encoded = share_base64_encode(long_input.data(), long_input.size());
    // 100 bytes make 34 groups of three, the last one padded, and each gives four characters: 136
    // in all. That is longer than the usual line widths of wrapped base64, so the search for a
    // line break means something.
    EXPECT_EQ(encoded.size(), 4u * 34);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(share_base64_decode(encoded), long_input);
    // Covers a foreign character, a lone character that cannot hold a byte, padding inside the
    // text, padding alone and text after the padding. Failure is reported as an empty result,
    // which looks the same as decoding an empty string, so a caller that must tell them apart has
    // to look at its input.
    for (const char* bad : {"Zm9v!", "Z", "Zm9=v", "====", "Zg==Zg"})
        EXPECT_TRUE(share_base64_decode(bad).empty()) << bad;
}

}  // namespace
