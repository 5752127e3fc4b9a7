// Pair-verify, with the test sender of sender_test_util.h:
// both steps, the receiver's signature and the stored shared secret, the sender's proof in
// the accepted form and the refused ones, and the bodies and buffers that step 1 refuses
// without changing the record. tweetnacl checks the same exchange in the peer checks.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/air_handlers.h"
#include "server/air_session.h"
#include "server/curve25519.h"
#include "server/pairing_identity.h"
#include "support/hex.h"
#include "tests/server/protocol_test_util.h"
#include "tests/server/sender_test_util.h"
#include "tests/server/stream_test_util.h"

namespace air_pair_verify_test {

using miravon::test::cat;
using miravon::test::ctr_key_stream;
using miravon::test::derived;
using miravon::test::hex;
using miravon::test::unhex;
using bytes = std::vector<uint8_t>;

// Runs the receiver's side of pair-verify on a new record, with peer_ as the sender. Step 1 stores
// the key pair, the shared secret and the sender's identity key in record_, and step 2 checks the
// sender's proof against them, so step 2 makes sense only after a step 1 that succeeded.
class pair_verify : public ::testing::Test {
protected:
    void SetUp() override {
        // The identity is process-wide and other fixtures set another one, so it is set anew for
        // each test.
        bytes seed = unhex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
        uint8_t pk[32];
        ASSERT_TRUE(pairing_identity_init(seed.data(), pk, false));
        record_.reset(air_session_create());
        ASSERT_TRUE(record_);
    }

    // Step 1 with a 96-byte buffer; the reply, empty on failure.
    bytes step1(const bytes& body, uint32_t capacity = 96) {
        // Eight bytes more than the receiver is told about, all filled with 0xee, so a write
        // beyond the stated room leaves a trace.
        bytes out(capacity + 8, 0xee);
        // The length goes both ways: the room on the way in, the size of the reply on the way out.
        uint32_t n = capacity;
        if (pair_verify_step1(record_.get(), body.data(), static_cast<uint32_t>(body.size()), out.data(), &n) !=
            0) {
            EXPECT_EQ(n, capacity) << "a failed step writes no length";
            return {};
        }
        // The reply is a 32-byte public key and a 64-byte signature, whatever room was offered.
        EXPECT_EQ(n, 96u);
        // With room for 96 bytes this is the first byte past the buffer; with 200 it lies inside
        // it and must still be untouched.
        EXPECT_EQ(out[96], 0xee) << "nothing past the reply";
        out.resize(n);
        return out;
    }
    int step2(const bytes& body) {
        return pair_verify_step2(record_.get(), body.data(), static_cast<uint32_t>(body.size()));
    }

    miravon::test::test_sender peer_;
    std::unique_ptr<air_session, void (*)(air_session*)> record_{nullptr, air_session_destroy};
};

TEST_F(pair_verify, agrees_on_a_secret_and_each_side_proves_its_identity) {
    const bytes reply = step1(peer_.step1_body());
    ASSERT_EQ(reply.size(), 96u);
    const std::span<const uint8_t> receiver_public(reply.data(), 32);
    uint8_t expected_public[32];
    // The base point of Curve25519 is the number 9 in 32 little-endian bytes. Multiplying it by
    // the stored private key gives the public key that the reply must carry.
    bytes nine(32, 0);
    nine[0] = 9;
    x25519_scalar_mult(expected_public, record_->verify_private_key, nine.data());
    EXPECT_EQ(hex(receiver_public), hex({expected_public, 32}));

    // The sender computes the secret from its own private key and the receiver's public one;
    // equality with the record shows that both ends agree.
    const bytes shared = peer_.shared_with(receiver_public);
    EXPECT_EQ(hex({record_->verify_shared_secret, 32}), hex(shared)) << "kept for the stream keys";
    // Step 2 needs this key, since it carries a signature but has to be checked against the
    // identity named in step 1.
    EXPECT_EQ(hex({record_->peer_identity_key, 32}), hex({peer_.identity_public, 32}));

    // The receiver signs (its key | the sender's key) under the key stream from its start.
    ctr_key_stream ctr(derived("Pair-Verify-AES-Key", shared).data(),
                       derived("Pair-Verify-AES-IV", shared).data());
    // The first 32 bytes travel in the clear, because the sender needs them to derive the key
    // stream; 96 - 32 leaves the 64 bytes of signature. Applying the stream again deciphers them.
    const bytes signature = ctr.apply(bytes(reply.begin() + 32, reply.end()));
    const bytes signed_keys = cat({receiver_public, peer_.curve_public});
    EXPECT_EQ(ed25519_check_signature(signed_keys.data(), signed_keys.size(),
                                      current_identity().identity_public_key, signature.data()),
              0);

    // The sender's signature covers the keys in the opposite order, its own first. It is
    // enciphered from position 64 of the key stream, since the receiver's signature used bytes 0
    // to 63.
    EXPECT_EQ(
        step2(peer_.step2_body(shared, cat({peer_.curve_public, receiver_public}), 64, peer_.identity_seed)),
        0);
}

TEST_F(pair_verify, refuses_a_proof_in_any_other_form) {
    const bytes reply = step1(peer_.step1_body());
    ASSERT_FALSE(reply.empty());
    const std::span<const uint8_t> receiver_public(reply.data(), 32);
    const bytes shared = peer_.shared_with(receiver_public);
    const bytes sender_first = cat({peer_.curve_public, receiver_public});
    const bytes good = peer_.step2_body(shared, sender_first, 64, peer_.identity_seed);
    // The good body has 68 bytes, 64 of them signature; this makes it one byte shorter, or longer
    // by a zero.
    auto resized = [&](size_t n) {
        bytes b = good;
        b.resize(n, 0);
        return b;
    };
    struct refusal {
        const char* name;
        bytes body;
    };
    // Each body differs from the good one in a single respect: key order, key-stream position,
    // signing identity or length. The other signer's signature is well formed, but step 1
    // announced a different key.
    const refusal kCases[] = {
        {"receiver's key first",
         peer_.step2_body(shared, cat({receiver_public, peer_.curve_public}), 64, peer_.identity_seed)},
        {"key stream from its start", peer_.step2_body(shared, sender_first, 0, peer_.identity_seed)},
        {"another signer", peer_.step2_body(shared, sender_first, 64, bytes(32, 7))},
        {"67 bytes", resized(67)},
        {"69 bytes", resized(69)},
    };
    for (const refusal& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(step2(c.body), -1);
    }
    EXPECT_EQ(step2(good), 0) << "the refusals changed nothing";
}

TEST_F(pair_verify, a_refused_first_step_leaves_the_agreement_in_place) {
    const bytes first = step1(peer_.step1_body());
    ASSERT_FALSE(first.empty());
    // Copies are needed, because the record's arrays would otherwise be compared with themselves.
    const bytes secret(record_->verify_shared_secret, record_->verify_shared_secret + 32);
    const bytes own(record_->verify_public_key, record_->verify_public_key + 32);

    bytes body = peer_.step1_body();
    bytes short_body(body.begin(), body.end() - 1), long_body = body;
    long_body.push_back(0);
    bytes other = body;
    // A changed sender key gives a different secret. If step 1 did the agreement before checking
    // the room, the stored secret would change and the comparison below would fail.
    other[10] ^= 0x40;  // another sender key
    EXPECT_TRUE(step1(short_body).empty()) << "67 bytes";
    EXPECT_TRUE(step1(long_body).empty()) << "69 bytes";
    EXPECT_TRUE(step1(other, 95).empty()) << "room for 95 bytes";
    uint32_t n = 96;
    // One argument is null in each of the three calls while the others are valid. The temporary
    // 96-byte buffer lives until the call has ended.
    EXPECT_EQ(pair_verify_step1(record_.get(), nullptr, 68, bytes(96).data(), &n), -1);
    EXPECT_EQ(pair_verify_step1(record_.get(), body.data(), 68, nullptr, &n), -1);
    EXPECT_EQ(pair_verify_step1(record_.get(), body.data(), 68, bytes(96).data(), nullptr), -1);
    EXPECT_EQ(hex(secret), hex({record_->verify_shared_secret, 32}));
    EXPECT_EQ(hex(own), hex({record_->verify_public_key, 32}));

    // The header is not read, room beyond 96 bytes is fine, and every step 1 draws a new key.
    const bytes again = step1(peer_.step1_body(0), 200);
    ASSERT_EQ(again.size(), 96u);
    // The sender's key is the same as in the first step 1, so the new public key and the new
    // secret can only come from a new private key of the receiver.
    EXPECT_NE(hex({again.data(), 32}), hex({first.data(), 32}));
    EXPECT_NE(hex(secret), hex({record_->verify_shared_secret, 32}));
}

// Through the protocol object: both steps answered, the session id of the second kept, and
// the media listeners asked for once pair-verify is complete.
TEST_F(pair_verify, the_protocol_object_frames_both_steps) {
    miravon::test::negotiation_ptr p = miravon::test::make_protocol();
    const bytes body = peer_.step1_body();
    const auto first = miravon::test::ask(p.get(), "POST /pair-verify RTSP/1.0", {{"CSeq", "3"}},
                                          std::string(body.begin(), body.end()));
    const std::string head = std::string("RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n") +
                             "Content-Length: 96\r\n" + miravon::test::kServer + "CSeq: 3\r\n\r\n";
    // The size is asserted first, because the code below cuts the reply at head.size() and takes
    // 96 bytes after it.
    ASSERT_EQ(first.reply.size(), head.size() + 96);
    EXPECT_EQ(first.reply.substr(0, head.size()), head);
    EXPECT_EQ(first.result, 0);
    // The body is binary and may contain any byte, so it is found by the length of the known head
    // and not by searching for a separator.
    const bytes reply(first.reply.begin() + static_cast<std::ptrdiff_t>(head.size()), first.reply.end());
    const std::span<const uint8_t> receiver_public(reply.data(), 32);
    const bytes shared = peer_.shared_with(receiver_public);
    // The protocol object keeps the agreement in its session record, where later requests on the
    // connection find it.
    EXPECT_EQ(hex({p->session()->verify_shared_secret, 32}), hex(shared));

    const bytes proof =
        peer_.step2_body(shared, cat({peer_.curve_public, receiver_public}), 64, peer_.identity_seed);
    const auto second =
        miravon::test::ask(p.get(), "POST /pair-verify RTSP/1.0", {{"CSeq", "4"}, {"X-Apple-Session-ID", "s-17"}},
                           std::string(proof.begin(), proof.end()));
    EXPECT_EQ(second.reply, std::string("RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n") +
                                "Content-Length: 0\r\n" + miravon::test::kServer + "CSeq: 4\r\n\r\n");
    // Both steps are answered with 200 OK; the result, 0 after the first and 19 after the second,
    // is what tells the caller that pair-verify is complete.
    EXPECT_EQ(second.result, 19);
    std::string id;
    p->get_session_id_a(&id);
    // The first request had no session id header, so the value can only come from the second.
    EXPECT_EQ(id, "s-17");
    // The step counter is back at its starting value, so a later pair-verify on this connection
    // begins with step 1.
    EXPECT_EQ(p->verify_step(), 0);
}

// While a code is asked, pair-verify proves it only for the identity that paired on the
// connection or one trusted for having proved it before: any sender can make a key and sign.
TEST_F(pair_verify, with_a_code_asked_only_the_identity_that_paired_or_a_trusted_one_proves_it) {
    using miravon::test::test_sender;
    // Different arguments give three senders with different identities.
    const test_sender paired(1), stranger(2), trusted(3);
    struct verify_case {
        const char* name;
        const test_sender* pairs;     // pairs with the code first; null for none
        const test_sender* verifies;  // then runs pair-verify
        int status;
    };
    // The third case separates the connection from the identity: a pairing counts for the key that
    // made it, not for whoever verifies next on the same connection.
    const verify_case kCases[] = {
        {"a fresh key that never paired", nullptr, &stranger, 470},
        {"the identity that paired", &paired, &paired, 200},
        {"another identity than the one that paired", &paired, &stranger, 470},
        {"a trusted identity without pairing", nullptr, &trusted, 200},
    };
    for (const verify_case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new protocol object for each case, so that a pairing or a proof from one cannot help
        // the next.
        miravon::test::negotiation_ptr p = miravon::test::make_protocol();
        p->set_password("0417");
        // The check knows a single identity. It refers to the sender above by reference, which is
        // sound because that object outlives the protocol object.
        p->set_trust_check([&](const air_identity& id) {
            return std::equal(id.begin(), id.end(), std::begin(trusted.identity_public));
        });
        int cseq = 0;
        // Gives the test sender a way to post requests without knowing the protocol object. The
        // counter is shared by pairing and verifying, so CSeq rises through the whole connection.
        const miravon::test::exchange post = [&](const std::string& target, const std::string& body) {
            const auto a = miravon::test::ask(p.get(), "POST " + target + " RTSP/1.0",
                                              {{"CSeq", std::to_string(++cseq)}}, body);
            return miravon::test::split_reply(a.reply);
        };
        if (c.pairs) {
            ASSERT_TRUE(c.pairs->pair(post, "0417"));
        }
        EXPECT_EQ(c.verifies->verify(post), c.status);
        // The state must match the answer: after a 470 the connection is neither authorised nor
        // counted as having proved the code.
        EXPECT_EQ(p->authorised(), c.status == 200);
        EXPECT_EQ(p->code_proved(), c.status == 200);
        // A refused verify leaves the exchange to start over.
        EXPECT_EQ(p->verify_step(), 0);
    }
}

}  // namespace
