// Stream keys: the key-mode table (model and build to flags), the mixed key and the keys
// bound to the stream connection id, checked by deciphering with the test's own AES (single
// block encryptions in counter and CBC form). hashlib computes the same keys in the peer
// checks.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/check.h"
#include "server/air_session.h"
#include "support/hex.h"
#include "tests/server/stream_test_util.h"

namespace air_stream_keys_test {

using miravon::test::hex;
using miravon::test::unhex;
using bytes = std::vector<uint8_t>;

const bytes kSessionKey = unhex("000102030405060708090a0b0c0d0e0f");
const bytes kSecret = unhex("3ce8a0a5d4a1f9cf9f5a8e5d3c5f4b1a2e7d6c5b4a392817161514131211100f");
const bytes kSetupIv = unhex("f0e0d0c0b0a090807060504030201000");

// The first 16 bytes of SHA-512(a | b).
bytes first16(const std::string& a, const bytes& b) {
    bytes in(a.begin(), a.end());
    in.insert(in.end(), b.begin(), b.end());
    uint8_t h[64];
    SHA512(in.data(), in.size(), h);
    return bytes(h, h + 16);
}

struct record_deleter {
    void operator()(air_session* r) const { air_session_destroy(r); }
};
using record_ptr = std::unique_ptr<air_session, record_deleter>;

// A record as the stream set-up leaves it: session key, sender, id and mirroring IV.
record_ptr set_up(const std::string& model, const std::string& build, uint64_t id) {
    record_ptr r(air_session_create());
    r->session_key = std::make_unique<uint8_t[]>(16);
    std::memcpy(r->session_key.get(), kSessionKey.data(), 16);
    std::memcpy(r->verify_shared_secret, kSecret.data(), 32);
    r->sender_model = model;
    r->sender_build = build;
    r->stream_connection_id = id;
    std::memcpy(r->mirror_iv, kSetupIv.data(), 16);
    std::memcpy(r->mirror_iv_initial, kSetupIv.data(), 16);
    return r;
}

// The first 32 bytes of the record's mirroring key stream.
std::string mirror_key_stream(air_session& r) {
    uint8_t stream[32] = {};
    r.mirror->mirror_ctr_decrypt(stream, sizeof stream, stream);
    return hex(stream, sizeof stream);
}

std::string expected_key_stream(const bytes& key, const bytes& iv) {
    miravon::test::ctr_key_stream ctr(key.data(), iv.data());
    return hex(ctr.apply(bytes(32)));
}

// A record lives on the thread that made it and takes no lock: a debug build stops at an
// operation from another thread.
TEST(stream_keys, a_record_used_off_its_thread_stops_a_debug_build) {
    if (!TVN_DCHECK_IS_ON()) GTEST_SKIP() << "this build compiles the checks out";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const record_ptr r = set_up("iPhone10,1", "17A577", 1);
    ASSERT_EQ(r->derive_mirror_key(), 0);
    EXPECT_DEATH(std::thread([&] { r->derive_mirror_key(); }).join(), "TVN_DCHECK failed: worker_thread_");
    const uint8_t packet[12] = {0x80, 0x60};
    EXPECT_DEATH(std::thread([&] { r->feed_audio_rtp(packet, sizeof packet); }).join(),
                 "TVN_DCHECK failed: worker_thread_");
}

TEST(stream_keys, key_mode_follows_the_sender_model_and_build) {
    struct mode_case {
        const char* model;
        const char* build;
        uint8_t legacy, plain_before, derive_before;
        uint8_t derive, plain;
    };
    const mode_case kCases[] = {
        {"MacBookPro16,1", "15A5", 0, 0, 0, 1, 0},
        {"Macmini9,1", "14F6", 0, 0, 1, 0, 0},
        {"iMac21,1", "9", 0, 0, 0, 0, 0},      // one digit
        {"iPhone12,1", "13A", 0, 0, 0, 1, 0},
        {"iPad8,1", "12B", 0, 0, 1, 0, 0},
        {"iPod9,1", "11D", 0, 0, 0, 0, 0},
        {"iPhone9,3", "10A", 0, 0, 0, 0, 1},
        {"iPhone9,3", "", 0, 0, 0, 0, 1},      // no build reads as 0
        {"iPhone9,3", "A1", 0, 0, 0, 0, 1},    // nor does a build without a leading digit
        {"iPhone9,3", "1A3", 0, 0, 0, 0, 1},   // only leading digits count
        {"AppleTV6,2", "17K", 0, 0, 1, 1, 0},  // other models change nothing
        {"iphone", "15A", 0, 0, 0, 0, 0},      // names compare case-sensitively
        {"MacBookPro16,1", "15A5", 1, 0, 0, 0, 1},
        {"MacBookPro16,1", "15A5", 0, 1, 0, 1, 1},  // plain keys are never cleared here
    };
    for (const mode_case& c : kCases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.build);
        record_ptr r = set_up(c.model, c.build, 0);
        r->legacy_sender = c.legacy;
        r->plain_stream_keys = c.plain_before;
        r->derive_with_shared_secret = c.derive_before;
        r->apply_key_mode();
        EXPECT_EQ(r->derive_with_shared_secret, c.derive);
        EXPECT_EQ(r->plain_stream_keys, c.plain);
    }
}

TEST(stream_keys, mixed_key_bound_to_the_stream_connection_id) {
    struct id_case {
        const char* model;
        uint64_t id;
        const char* digits;
        bool mixed;
    };
    const id_case kCases[] = {
        {"MacBookPro16,1", 1234, "1234", true},
        {"MacBookPro16,1", UINT64_MAX, "18446744073709551615", true},  // unsigned, twenty digits
        {"iPhone12,1", 9223372036854775808ull, "9223372036854775808", true},
        {"iPad8,1", 7, "7", false},  // build 12: the session key alone, still bound to the id
    };
    for (const id_case& c : kCases) {
        SCOPED_TRACE(c.digits);
        record_ptr r = set_up(c.model, c.mixed ? "15A5" : "12B", c.id);
        bytes mixed_secret(kSessionKey);
        mixed_secret.insert(mixed_secret.end(), kSecret.begin(), kSecret.end());
        const bytes mixed = c.mixed ? first16("", mixed_secret) : kSessionKey;
        const bytes key = first16(std::string("AirPlayStreamKey") + c.digits, mixed);
        const bytes iv = first16(std::string("AirPlayStreamIV") + c.digits, mixed);

        ASSERT_EQ(r->derive_mirror_key(), 0);
        EXPECT_EQ(hex({r->mirror_iv, 16}), hex(iv));
        EXPECT_EQ(hex({r->mirror_iv_initial, 16}), hex(iv));
        EXPECT_EQ(mirror_key_stream(*r), expected_key_stream(key, iv));

        ASSERT_EQ(r->derive_audio_key(), 0);
        EXPECT_EQ(hex({r->audio_key, 16}), hex(mixed));
    }
}

TEST(stream_keys, without_an_id_or_in_plain_mode_the_session_key_is_the_mirroring_key) {
    struct plain_case {
        const char* name;
        const char* model;
        const char* build;
        uint64_t id;
        uint8_t legacy;
    };
    const plain_case kCases[] = {
        {"id 0, shared secret mixed", "MacBookPro16,1", "15A5", 0, 0},
        {"legacy sender", "MacBookPro16,1", "15A5", 99, 1},
        {"old phone", "iPhone5,1", "9B", 99, 0},
    };
    for (const plain_case& c : kCases) {
        SCOPED_TRACE(c.name);
        record_ptr r = set_up(c.model, c.build, c.id);
        r->legacy_sender = c.legacy;
        ASSERT_EQ(r->derive_mirror_key(), 0);
        EXPECT_EQ(hex({r->mirror_iv, 16}), hex(kSetupIv)) << "the set-up IV stays";
        EXPECT_EQ(hex({r->mirror_iv_initial, 16}), hex(kSetupIv));
        EXPECT_EQ(mirror_key_stream(*r), expected_key_stream(kSessionKey, kSetupIv));
    }
}

TEST(stream_keys, the_audio_stream_deciphers_with_the_derived_key) {
    // In plain mode too: the session key, not an empty key.
    for (const char* build : {"15A5", "9B"}) {
        SCOPED_TRACE(build);
        record_ptr r = set_up("iPhone12,1", build, 0);
        ASSERT_EQ(r->derive_audio_key(), 0);
        bytes mixed_secret(kSessionKey);
        mixed_secret.insert(mixed_secret.end(), kSecret.begin(), kSecret.end());
        const bytes key = r->plain_stream_keys ? kSessionKey : first16("", mixed_secret);
        EXPECT_EQ(hex({r->audio_key, 16}), hex(key));

        // One CBC block, enciphered here: AES(key, plaintext xor IV).
        const bytes iv = unhex("0f0e0d0c0b0a09080706050403020100");
        const bytes plain = unhex("00112233445566778899aabbccddeeff");
        uint8_t block[16], cipher[16];
        for (int i = 0; i < 16; ++i)
            block[i] = plain[i] ^ iv[i];
        miravon::test::aes128_block(key.data(), block, cipher);
        r->audio.set_iv(iv.data());
        miravon::test::recording_sink sink;
        audio_packet packet;
        packet.payload = cipher;
        packet.length = sizeof cipher;
        ASSERT_EQ(r->audio.decrypt_and_push(packet, &sink), 0);
        ASSERT_EQ(sink.items.size(), 1u);
        EXPECT_EQ(hex(sink.items[0].data), hex(plain));
    }
}

TEST(stream_keys, rederiving_gives_the_same_keys_and_starts_a_new_packet) {
    record_ptr r = set_up("MacBookPro16,1", "15A5", 42);
    ASSERT_EQ(r->derive_mirror_key(), 0);
    const std::string first = mirror_key_stream(*r);
    // A partial packet waits in the reassembly; deriving again drops it.
    ASSERT_EQ(r->mirror_feed(bytes(100, 1).data(), 100), 0);
    ASSERT_EQ(r->derive_mirror_key(), 0);
    EXPECT_EQ(mirror_key_stream(*r), first) << "the key stream starts over";
    // A whole heartbeat packet (type 2, no payload) now starts a packet: had the 100 bytes
    // stayed, they would begin a header announcing an oversized payload (malformed, 1).
    bytes heartbeat(128, 0);
    heartbeat[4] = 2;
    EXPECT_EQ(r->mirror_feed(heartbeat.data(), 128), 0);
}

TEST(stream_keys, without_a_session_key_nothing_is_keyed) {
    record_ptr r = set_up("MacBookPro16,1", "15A5", 1);
    r->session_key.reset();
    EXPECT_EQ(r->derive_audio_key(), 10);
    EXPECT_EQ(r->derive_mirror_key(), -1);
    EXPECT_FALSE(r->audio.key_ready());
    EXPECT_TRUE(!r->mirror || !r->mirror->key_ready());
}

}  // namespace
