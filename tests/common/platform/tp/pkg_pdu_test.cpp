// The package handshake pdus in their three versions, the identifier's memory order and the
// GCM helpers' failure answers. Digest and cipher values are checked against Python's
// hashlib and python3-cryptography in the peer checks.
#include "common/platform/tp/src/pkg_socket/pkg_pdu.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/common/platform/tp/chain_bytes.h"

namespace pkg_pdu_test {

using namespace tvn;
using tp_test::bytes;
using tp_test::chain;
using tp_test::from_hex;

// All sixteen bytes differ, so a swapped byte or swapped half shows up in the expected bytes.
const uuid_t kUid{0x0011223344556677ull, 0x8899AABBCCDDEEFFull};

TEST(pkg_uuid, memory_order_is_each_half_little_endian) {
    uint8_t memory[16];
    for (int i = 0; i < 16; ++i)
        memory[i] = static_cast<uint8_t>(i);
    // Memory bytes 00 to 07 read as a little-endian number give the high half 0x0706050403020100.
    // The stream writes numbers high byte first, so the wire starts with 07 and ends that half
    // with 00.
    const uuid_t uid = uuid_from_memory(memory);
    chain c;
    pdu_stream_t out(c.head);
    out << uid;
    EXPECT_EQ(c.read_all(), from_hex("0706050403020100"
                                     "0f0e0d0c0b0a0908"));
    EXPECT_EQ(uid.to_string(), "07060504-0302-0100-0F0E-0D0C0B0A0908");
    uint8_t back[16];
    uuid_to_memory(uid, back);
    EXPECT_EQ(0, std::memcmp(back, memory, 16));
}

struct encoded {
    bytes wire;
    int result;
};

template <class Req>
encoded encode_request(Req& req, const bytes& extra = {}) {
    chain c;
    chain x(extra, 16);
    encoded e;
    // Without extra data the encoder gets a null chain, not an empty one.
    e.result = req.encode(c.head, extra.empty() ? nullptr : x.head);
    e.wire = c.read_all();
    return e;
}

TEST(pkg_handshake, fixed_sizes_follow_the_digest_and_trailer) {
    // The constants add up from the fields. A version 1 request has version 2, identifier 16, and
    // five 4-byte fields (channel id, mode, nonce, created, digest length), which make 38; version
    // 2 adds 4 for the retries. A version 3 response adds two sizes and a trailer length, 2 bytes
    // each, to the 34 of version 1.
    pdu_with_length_t h;
    pdu_request_t v1(&h, 1);
    pdu_request_V2_t v2(&h);
    pdu_request_V3_t v3(&h);
    pdu_response_t r1(&h);
    pdu_response_V3_t r3(&h);
    for (pdu_request_t* r : {&v1, static_cast<pdu_request_t*>(&v2), static_cast<pdu_request_t*>(&v3)})
        r->set_digest(std::string(64, 'd'));
    const uint8_t trailer[10] = {};
    v3.set_trailer(trailer, 10);
    r3.set_trailer(trailer, 10);
    EXPECT_EQ(v1.size(), 64u + 38);
    EXPECT_EQ(v2.size(), 64u + 42);
    EXPECT_EQ(v3.size(), 64u + 56 + 10);
    EXPECT_EQ(r1.size(), 0u + 34);
    EXPECT_EQ(r3.size(), 0u + 40 + 10);
    for (pdu_request_t* r : {&v1, static_cast<pdu_request_t*>(&v2), static_cast<pdu_request_t*>(&v3)}) {
        const encoded e = encode_request(*r);
        ASSERT_EQ(e.result, 0);
        // The 3 bytes in front are the type byte and the 2-byte length, which size() leaves out.
        EXPECT_EQ(e.wire.size(), 3 + r->size()) << "version " << r->version();
    }
}

TEST(pkg_handshake, version_2_request_without_extra_data_ends_with_retries) {
    tp_pdu_base_t h;
    pdu_request_V2_t req(&h);
    req.set_uid(kUid);
    req.set_channel_id(0x0A0B0C0D);
    req.set_mode(kModeReliable);
    req.set_nonce(0x11111111);
    req.set_created(0x22222222);
    req.set_digest("xy");
    req.set_retries(3);
    const encoded e = encode_request(req);
    ASSERT_EQ(e.result, 0);
    // This header writes only the type byte and no length. The digest carries its own 4-byte
    // length, here 2 for "xy", and the retries follow it, so a reader must take the digest before
    // it can reach them.
    EXPECT_EQ(e.wire, from_hex("01"
                               "0002"
                               "0011223344556677"
                               "8899aabbccddeeff"
                               "0a0b0c0d"
                               "00000002"
                               "11111111"
                               "22222222"
                               "00000002"
                               "7879"
                               "00000003"));

    // The type byte is dropped because peek_request() expects the chain to start at the version,
    // as it does once decode_type() has run. What remains is 44 bytes, the fixed 42 plus the 2 of
    // the digest, and decode() must report just that.
    chain in(bytes(e.wire.begin() + 1, e.wire.end()), 7);
    auto back = peek_request(in.head, &h);
    ASSERT_TRUE(back);
    uint32_t consumed = 0;
    ASSERT_EQ(back->decode(in.head, &consumed), 0);
    EXPECT_EQ(consumed, e.wire.size() - 1);
    EXPECT_EQ(back->retries(), 3);
    EXPECT_TRUE(back->uid().equals(kUid));
    EXPECT_EQ(back->digest(), "xy");
    EXPECT_EQ(in.length(), 0u);
}

TEST(pkg_handshake, server_peek_builds_the_requests_version) {
    tp_pdu_base_t h;
    struct peek_case {
        // The last row has one byte, too short for the 2-byte version, and is ignored like the
        // unknown versions 0 and 4.
        const char* wire;
        int version;  // 0: ignored
    } cases[] = {{"0001", 1}, {"0002", 2}, {"0003", 3}, {"0004", 0}, {"0000", 0}, {"00", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        chain in(from_hex(c.wire), 1);
        auto req = peek_request(in.head, &h);
        EXPECT_EQ(in.length(), from_hex(c.wire).size()) << "peeking consumes nothing";
        if (!c.version) {
            EXPECT_FALSE(req);
            continue;
        }
        ASSERT_TRUE(req);
        EXPECT_EQ(req->version(), c.version);
        if (c.version == 3) {
            // Nothing has been decoded yet, so these are the values a new version 3 request starts
            // with.
            EXPECT_EQ(req->retries(), -1);
            EXPECT_EQ(req->receive_size(), 64);
            EXPECT_EQ(req->send_size(), 64);
            EXPECT_EQ(req->alive_time(), 30000u);
            EXPECT_EQ(req->trailer_length(), 64);
        } else {
            EXPECT_EQ(req->trailer_length(), 0);
            // Versions 1 and 2 have no trailer to hold options, so packing and unpacking both
            // answer 999.
            EXPECT_EQ(req->pack_options(), 999);
            EXPECT_EQ(req->unpack_options(), 999);
        }
    }
}

TEST(pkg_handshake, version_3_with_empty_trailer_decodes_but_has_no_options) {
    tp_pdu_base_t h;
    pdu_request_V3_t req(&h);
    req.set_uid(kUid);
    req.set_trailer(nullptr, 0);
    const encoded e = encode_request(req, {0xE1, 0xE2});
    ASSERT_EQ(e.result, 0);
    chain in(bytes(e.wire.begin() + 1, e.wire.end()), 5);
    auto back = peek_request(in.head, &h);
    ASSERT_TRUE(back);
    uint32_t consumed = 0;
    ASSERT_EQ(back->decode(in.head, &consumed), 0);
    EXPECT_EQ(back->trailer_length(), 0);
    EXPECT_EQ(back->unpack_options(), 999);
    // decode() stops at the end of the body, and the caller takes the extra data from the same
    // chain.
    EXPECT_EQ(in.read_all(), bytes({0xE1, 0xE2})) << "the extra data stays in the chain";

    // Five bytes are the two of extra data and three from the end of the body. The version at the
    // front is intact, so peeking still builds a request and it is decode() that fails.
    chain cut(bytes(e.wire.begin() + 1, e.wire.end() - 5), 5);  // trailer length cut off
    auto truncated = peek_request(cut.head, &h);
    EXPECT_EQ(truncated->decode(cut.head, &consumed), 11);
}

TEST(pkg_handshake, signed_version_3_request_carries_the_check_where_the_header_points) {
    tp_pdu_base_t h;  // datagram header
    h.push_flag(0x01);
    uint8_t zeros[kCheckLength] = {};
    ASSERT_EQ(h.push_option(kOptionDhPublic, reinterpret_cast<const uint8_t*>("12345"), 5), 0);
    // Zeros hold the place of the check, whose value can only be filled in once the pdu is on the
    // wire. It is pushed last, which the remainder test at the end relies on.
    ASSERT_EQ(h.push_option(kOptionCheck, zeros, kCheckLength), 0);
    pdu_request_V3_t req(&h);
    req.set_uid(kUid);
    // The digest is made from the nonce, the identifier and the mode, so a change to one of them
    // after sign() would no longer match it.
    req.sign();
    // Turns the header's options into the trailer, so it has to come after the pushes and before
    // encode().
    ASSERT_EQ(req.pack_options(), 0);

    // The pdu starts behind bytes already in the chain; the offset counts from its header.
    chain c;
    ASSERT_EQ(c.head->write("prefix", 6, nullptr), 0);
    ASSERT_EQ(req.encode(c.head, nullptr), 0);
    bytes wire = c.read_all();
    // Without the six prefix bytes, index 0 is the type byte, the point that check_offset() counts
    // from.
    wire.erase(wire.begin(), wire.begin() + 6);
    const uint32_t at = h.check_offset();
    ASSERT_GT(at, 0u);
    ASSERT_LE(at + kCheckLength, wire.size());
    EXPECT_EQ(bytes(wire.begin() + at, wire.begin() + at + kCheckLength), bytes(kCheckLength, 0));
    // An option is written as its number, its length and then its value, one byte each for the
    // first two, so the offset points at the value itself.
    EXPECT_EQ(wire[at - 2], kOptionCheck);
    EXPECT_EQ(wire[at - 1], kCheckLength);
    // Overwriting the zeros in the finished bytes shows that the offset is enough to fill in the
    // check without encoding again.
    for (uint32_t i = 0; i < kCheckLength; ++i)
        wire[at + i] = static_cast<uint8_t>(0xA0 + i);

    tp_pdu_base_t rh;
    chain in(wire, 9);
    // Reads the type byte first, which leaves the chain at the version for peek_request().
    ASSERT_EQ(rh.decode_type(in.head), 0);
    auto back = peek_request(in.head, &rh);
    ASSERT_TRUE(back);
    uint32_t consumed = 0;
    ASSERT_EQ(back->decode(in.head, &consumed), 0);
    // Puts the received options into rh, so find_option() can only be asked after this.
    ASSERT_EQ(back->unpack_options(), 0);
    tp_option_t check;
    ASSERT_TRUE(rh.find_option(kOptionCheck, &check));
    EXPECT_EQ(check.value[0], 0xA0);
    EXPECT_EQ(check.value[63], 0xA0 + 63);
    EXPECT_TRUE(back->has_check());
    EXPECT_EQ(back->check_remainder(), kCheckLength) << "the check is the trailer's last field";
    EXPECT_EQ(back->digest(), request_digest(req.nonce(), kUid, req.mode()));
}

TEST(pkg_handshake, responses_round_trip_in_versions_1_and_3) {
    pdu_with_length_t h;
    pdu_response_V3_t r3(&h);
    r3.set_uid(kUid);
    r3.set_channel_id(100001);
    r3.set_created(0xCAFE);
    r3.set_sizes(32, 128);
    const uint8_t trailer[] = {0x01, 0x00};
    r3.set_trailer(trailer, 2);
    chain c;
    ASSERT_EQ(r3.encode(c.head, 508, nullptr), 0);
    bytes wire = c.read_all();
    // The length 002a is 42: 40 fixed bytes and 2 of trailer, without the 3 bytes of type and
    // length. 100001 shows as 000186a1 and the result 508 as 000001fc.
    EXPECT_EQ(wire, from_hex("02"
                             "002a"
                             "0003"
                             "0011223344556677"
                             "8899aabbccddeeff"
                             "000186a1"
                             "0000cafe"
                             "000001fc"
                             "00000000"
                             "0020"
                             "0080"
                             "0002"
                             "0100"));

    pdu_with_length_t rh;
    pdu_response_V3_t back(&rh);
    // read_all() above only copied the bytes, so the same chain can be decoded here.
    ASSERT_EQ(back.decode_header(c.head), 0);
    EXPECT_EQ(rh.type(), pdu_type::response);
    uint32_t consumed = 0;
    ASSERT_EQ(back.decode(c.head, &consumed), 0);
    EXPECT_EQ(consumed, 42u);
    EXPECT_EQ(back.result(), 508u);
    EXPECT_EQ(back.channel_id(), 100001u);
    EXPECT_EQ(back.receive_size(), 32);
    EXPECT_EQ(back.send_size(), 128);
    EXPECT_EQ(back.unpack_options(), 0);
    EXPECT_EQ(back.first_flag(), 1);

    auto r1 = make_response(&h, 2);
    EXPECT_EQ(r1->version(), 1) << "a version 2 session gets a version 1 response";
    chain c1;
    ASSERT_EQ(r1->encode(c1.head, 0, nullptr), 0);
    EXPECT_EQ(c1.length(), 3u + 34);
    EXPECT_EQ(r1->pack_options(), 999);
}

TEST(pkg_handshake, a_body_beyond_the_stream_length_is_refused_unwritten) {
    pdu_with_length_t h;
    // With no digest the body has 38 fixed bytes; 65536 of extra data bring it to 65574, more than
    // the 65535 a 2-byte length can tell. The size is checked before the first write, so the chain
    // stays empty and no half pdu can go out.
    pdu_request_t req(&h);
    chain c(70000);
    chain extra(bytes(65536, 0x42), 65536);
    EXPECT_EQ(req.encode(c.head, extra.head), 2);
    EXPECT_EQ(c.length(), 0u);
}

TEST(pkg_crypto, gcm_round_trips_and_refuses_a_wrong_tag) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(i * 7);
    // The IV is the text form and not the 16 raw bytes, so its length of 36 has to be passed
    // along; GCM takes lengths other than the usual 12.
    const std::string iv = kUid.to_string();  // the identifier text, 36 bytes
    const std::string plain = "package payload";
    uint8_t cipher[64], tag[16], back[64];
    const auto* ivb = reinterpret_cast<const uint8_t*>(iv.data());
    const int n = aes_256_gcm_encrypt(reinterpret_cast<const uint8_t*>(plain.data()),
                                      static_cast<int>(plain.size()), key, ivb, 36, cipher, tag);
    // GCM adds no padding, so 15 bytes of text give 15 bytes of cipher and the tag travels apart
    // from them.
    ASSERT_EQ(n, static_cast<int>(plain.size()));
    ASSERT_EQ(aes_256_gcm_decrypt(cipher, n, tag, key, ivb, 36, back), n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), plain);
    // One flipped bit in the tag is enough for -1 although key, IV and cipher text are right, so a
    // caller must test the result before it uses the output.
    tag[3] ^= 1;
    EXPECT_EQ(aes_256_gcm_decrypt(cipher, n, tag, key, ivb, 36, back), -1);
    EXPECT_EQ(aes_256_gcm_encrypt(cipher, n, key, ivb, 0, back, tag), -1) << "no IV";
}

}  // namespace
