// Pair-setup with the on-screen code, driven by the engine's client role: the three steps
// with the right code, a wrong code and the retry, and every body that must be refused
// without a reply. The padded proof forms and the independent clients are in the peer
// checks (tests/peers/server).
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/air_handlers.h"
#include "server/air_session.h"
#include "server/pairing_identity.h"
#include "server/pl_node.h"
#include "support/hex.h"

namespace air_pair_setup_test {

using miravon::test::hex;
using miravon::test::unhex;
using bytes = std::vector<uint8_t>;

const std::string kCode = "0417";
// A fixed seed gives the same identity key in each run.
const bytes kSeed = unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");

// The view owns nothing, so the string must outlive its use; a temporary lasts to the end of the
// full expression, which is enough for an argument.
std::span<const uint8_t> text(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A request body: a dictionary of strings, data and integers as a binary list.
struct member {
    const char* key;
    // The node is handed to the dictionary in body_of, which releases the dictionary alone and not
    // the nodes one by one.
    pl_node value;
};
bytes body_of(std::initializer_list<member> members) {
    pl_node_ptr dict(pl_new_dict());
    for (const member& m : members)
        pl_dict_set(dict.get(), m.key, m.value);
    uint8_t* out = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(pl_to_binary(dict.get(), &out, &n), 0);
    // Takes over the buffer that pl_to_binary allocated. The returned vector is a copy made before
    // this owner frees it.
    const pl_buffer_ptr<uint8_t> owned(out);
    return bytes(out, out + n);
}
pl_node data_node(std::span<const uint8_t> b) {
    return pl_new_data(b.data(), static_cast<uint32_t>(b.size()));
}

// A reply parsed back: its data members by key.
struct reply {
    // Stays false for a refused step, which leaves the map empty as well.
    bool ok = false;
    std::map<std::string, bytes> data;
};

// Runs the receiver's side of pair-setup on a new record for each test. The exchange lives in
// record_ between calls, so the order of requests decides the outcome: start sends step 1 and lets
// the client answer it, prove sends step 2, and step 3 is any body with an authTag sent directly.
// All of them pass through send, which also checks that result, length and buffer agree.
class pair_setup_pin : public ::testing::Test {
protected:
    void SetUp() override {
        // The identity belongs to the process and not to the record, so it is set again before
        // each test; the copy keeps kSeed as it is.
        bytes seed = kSeed;
        uint8_t pk[32];
        ASSERT_TRUE(pairing_identity_init(seed.data(), pk, false));
        record_.reset(air_session_create());
        ASSERT_TRUE(record_);
    }

    reply send(const bytes& body, const char* code = kCode.c_str()) {
        uint8_t* out = nullptr;
        uint32_t n = 0;
        // An empty body is passed as a null pointer with length 0, whatever data() of an empty
        // vector would return.
        const int32_t result = pair_setup_pin_handle(record_.get(), body.empty() ? nullptr : body.data(),
                                                     static_cast<uint32_t>(body.size()), code, &out, &n);
        const pl_buffer_ptr<uint8_t> owned(out);
        reply r;
        // Result and length must tell the same story: -1 with no bytes, or 0 with a reply. Success
        // with an empty reply fails here.
        EXPECT_EQ(result, n == 0 ? -1 : 0);
        if (n == 0) {
            EXPECT_EQ(out, nullptr) << "a failed step hands out no buffer";
            return r;
        }
        pl_node tree = nullptr;
        EXPECT_EQ(pl_parse(out, n, &tree), 0);
        const pl_node_ptr parsed(tree);
        EXPECT_EQ(pl_node_type(tree), PL_TYPE_DICT);
        // A name that is absent or holds no data is left out of the map, so tests can count the
        // members. A reply member under a new name has to be added here before a test can see it.
        for (const char* key : {"pk", "salt", "proof", "epk", "authTag"}) {
            uint8_t* b = nullptr;
            uint32_t len = 0;
            if (pl_get_data(pl_dict_find(tree, key), &b, &len) == 0) {
                r.data[key] = bytes(b, b + len);
                // pl_get_data hands out an allocated copy, which the caller releases after taking
                // the bytes.
                std::free(b);
            }
        }
        r.ok = true;
        return r;
    }

    // Step 1, then the client's answer to it.
    reply start(srp_client* client, const std::string& code, std::span<const uint8_t>* A,
                std::span<const uint8_t>* M1) {
        // The "user" member is what marks the request as step 1; the client must be given the same
        // name, since it enters the SRP computation.
        reply r = send(body_of({{"user", pl_new_string("Pair-Setup")}}));
        EXPECT_TRUE(r.ok);
        // A and M1 come back as spans that own no bytes, so the client must stay alive while a
        // test uses them. A salt or pk missing from the reply reads as an empty vector here and
        // makes the client refuse.
        EXPECT_TRUE(client->process_challenge("Pair-Setup", text(code), r.data["salt"], r.data["pk"], A, M1));
        return r;
    }

    reply prove(std::span<const uint8_t> A, std::span<const uint8_t> M1) {
        return send(body_of({{"pk", data_node(A)}, {"proof", data_node(M1)}}));
    }

    std::unique_ptr<air_session, void (*)(air_session*)> record_{nullptr, air_session_destroy};
};

TEST_F(pair_setup_pin, the_right_code_hands_out_the_identity_key_under_the_session_key) {
    srp_client client;
    std::span<const uint8_t> A, M1;
    const reply r1 = start(&client, kCode, &A, &M1);
    EXPECT_EQ(r1.data.size(), 2u);
    // The public value has the full width of a 2048-bit group: 256 × 8 = 2048.
    EXPECT_EQ(r1.data.at("pk").size(), 256u);
    EXPECT_EQ(r1.data.at("salt").size(), 16u);

    const reply r2 = prove(A, M1);
    ASSERT_TRUE(r2.ok);
    ASSERT_EQ(r2.data.size(), 1u);
    // The proof works both ways: the client also learns that the receiver knew the code.
    EXPECT_TRUE(client.verify_server_proof(r2.data.at("proof")));

    // Filler bytes are enough here, and later tests send authTag alone: this key selects step 3,
    // and what the step requires is an authenticated exchange.
    const reply r3 = send(body_of({{"authTag", data_node(bytes(16, 1))}, {"epk", data_node(bytes(32, 2))}}));
    ASSERT_TRUE(r3.ok);
    const bytes& epk = r3.data.at("epk");
    const bytes& tag = r3.data.at("authTag");
    ASSERT_EQ(epk.size(), 32u);
    ASSERT_EQ(tag.size(), 16u);
    uint8_t key[32];
    size_t n = 0;
    ASSERT_TRUE(client.decrypt(epk.data(), tag.data(), key, &n)) << "IV with 2 added to its last byte";
    // Comparing n bytes with 32 checks the length along with the content, and the hex form makes a
    // mismatch readable.
    EXPECT_EQ(hex({key, n}), hex({current_identity().identity_public_key, 32}));
    // Both sides hold the same session key by now, so a failing tag can only come from the IV.
    // This pins down which of the two IVs protects the reply.
    EXPECT_FALSE(record_->srp.decrypt(epk.data(), tag.data(), key, &n)) << "IV with 1 added fails its tag";
}

TEST_F(pair_setup_pin, a_wrong_code_is_refused_and_the_right_one_then_succeeds) {
    srp_client wrong, right;
    std::span<const uint8_t> A, M1;
    // The same digits in another order. The client still accepts the challenge, because nothing in
    // step 1 shows that the code is wrong; the proof in step 2 does.
    const reply r1 = start(&wrong, "4170", &A, &M1);
    EXPECT_FALSE(prove(A, M1).ok);
    EXPECT_FALSE(send(body_of({{"authTag", data_node(bytes(16))}})).ok) << "no step 3 after a refused proof";

    // The same step-1 values serve the retry.
    ASSERT_TRUE(
        right.process_challenge("Pair-Setup", text(kCode), r1.data.at("salt"), r1.data.at("pk"), &A, &M1));
    // The salt and public value of the first step 1 are still in the record, so a sender can let
    // the user type the code again without starting over.
    const reply r2 = prove(A, M1);
    ASSERT_TRUE(r2.ok);
    EXPECT_TRUE(right.verify_server_proof(r2.data.at("proof")));
    EXPECT_TRUE(send(body_of({{"authTag", data_node(bytes(16))}})).ok);

    // A new step 1 drops the authentication.
    start(&wrong, kCode, &A, &M1);
    // The client used the right code this time, but no proof was sent. The success of the earlier
    // exchange must not carry over into the new one.
    EXPECT_FALSE(send(body_of({{"authTag", data_node(bytes(16))}})).ok);
}

TEST_F(pair_setup_pin, refuses_malformed_steps_without_touching_the_exchange) {
    srp_client client;
    std::span<const uint8_t> A, M1;
    start(&client, kCode, &A, &M1);
    // The exchange is completed first, so that a malformed body which disturbs it would be seen as
    // a lost authentication at the end.
    ASSERT_TRUE(prove(A, M1).ok);
    // Own copies of the right values, from which the cases below are cut or extended.
    const bytes a(A.begin(), A.end()), m1(M1.begin(), M1.end());
    // Shortens by dropping the last bytes or lengthens with 0x5a, so 255 and 257 are the right
    // 256-byte value with one byte missing or added.
    auto resized = [](const bytes& b, size_t n) {
        bytes out = b;
        out.resize(n, 0x5a);
        return out;
    };

    pl_node_ptr array(pl_new_array());
    // The list contains the word "user", so a handler that looked for the key without checking the
    // type of the root could be misled.
    pl_array_append(array.get(), pl_new_string("user"), 1);
    uint8_t* array_bytes = nullptr;
    uint32_t array_length = 0;
    ASSERT_EQ(pl_to_binary(array.get(), &array_bytes, &array_length), 0);
    const pl_buffer_ptr<uint8_t> owned(array_bytes);

    struct refusal {
        const char* name;
        bytes body;
    };
    // Where a case has a pk or proof of the wrong size or type, the other member is the right one,
    // so the refusal comes from the named defect. The second case begins with the proper
    // "bplist00" mark and fails further on.
    const refusal kCases[] = {
        {"empty body", {}},
        {"not a property list", bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3}},
        {"an array, not a dictionary", bytes(array_bytes, array_bytes + array_length)},
        {"no step key", body_of({{"epk", data_node(bytes(32))}})},
        {"user as an integer", body_of({{"user", pl_new_integer(7)}})},
        {"user as data", body_of({{"user", data_node(text("Pair-Setup"))}})},
        {"pk of 255 bytes", body_of({{"pk", data_node(resized(a, 255))}, {"proof", data_node(m1)}})},
        {"pk of 257 bytes", body_of({{"pk", data_node(resized(a, 257))}, {"proof", data_node(m1)}})},
        {"proof of 19 bytes", body_of({{"pk", data_node(a)}, {"proof", data_node(resized(m1, 19))}})},
        {"proof of 21 bytes", body_of({{"pk", data_node(a)}, {"proof", data_node(resized(m1, 21))}})},
        {"proof without pk", body_of({{"proof", data_node(m1)}})},
        {"pk as a string", body_of({{"pk", pl_new_string("A")}, {"proof", data_node(m1)}})},
    };
    for (const refusal& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(send(c.body).ok);
    }
    EXPECT_TRUE(record_->srp.is_authenticated()) << "size checks come before the verification";
    EXPECT_TRUE(send(body_of({{"authTag", data_node(bytes(16))}})).ok);

    uint8_t* out = nullptr;
    uint32_t n = 0;
    // The same body was accepted just above, so the two refusals below are due to the null code
    // and the null record alone.
    const bytes step3 = body_of({{"authTag", data_node(bytes(16))}});
    EXPECT_EQ(pair_setup_pin_handle(record_.get(), step3.data(), static_cast<uint32_t>(step3.size()), nullptr,
                                    &out, &n),
              -1);
    EXPECT_EQ(n, 0u) << "no password, no step";
    EXPECT_EQ(pair_setup_pin_handle(nullptr, step3.data(), static_cast<uint32_t>(step3.size()), "1234", &out, &n),
              -1);
    EXPECT_EQ(n, 0u) << "no record, no step";
}

TEST_F(pair_setup_pin, a_user_key_makes_any_request_a_first_step) {
    // Step 3 needs an authentication in the record, and a record just created has none.
    EXPECT_FALSE(send(body_of({{"authTag", data_node(bytes(16))}})).ok) << "a new record has no exchange";
    srp_client client;
    std::span<const uint8_t> A, M1;
    start(&client, kCode, &A, &M1);
    // The body would also do for step 2, with a right pk and proof, but "user" is looked at first.
    // The salt in the reply and the missing proof show which step answered.
    const reply r = send(
        body_of({{"user", pl_new_string("Pair-Setup")}, {"pk", data_node(A)}, {"proof", data_node(M1)}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data.count("salt"), 1u);
    EXPECT_EQ(r.data.count("proof"), 0u);
    EXPECT_FALSE(send(body_of({{"authTag", data_node(bytes(16))}})).ok) << "before step 2";
}

// About one SRP start in 172 draws a private value whose B is shorter than 256 bytes, which
// the engine refuses; step 1 draws again instead of answering a sender with the right code
// as if it had the wrong one.
TEST_F(pair_setup_pin, a_short_public_value_is_drawn_again) {
    const bytes salt = unhex("8f1e2d3c4b5a69788796a5b4c3d2e1f0");
    // Builds a random source that plays back the listed values in order. The queue is shared
    // through a pointer, so copies of the returned function continue in the same list instead of
    // starting again.
    const auto fixed = [](std::vector<bytes> values) {
        auto left = std::make_shared<std::deque<bytes>>(values.begin(), values.end());
        return [left](uint8_t* out, size_t length) {
            // A draw beyond the list or of another length fails, so the test also fixes the order
            // of draws: 16 bytes of salt, then the 32-byte private value.
            if (left->empty() || left->front().size() != length) return false;
            std::copy(left->front().begin(), left->front().end(), out);
            left->pop_front();
            return true;
        };
    };
    // A private value that gives a short B for this salt and code, found by the engine's own
    // refusal, and one that does not.
    bytes short_b, full_b;
    // At one in 172, 5000 tries are expected to meet about 29 short values, so the search ends
    // early in practice, and it takes the same course in each run.
    for (uint32_t i = 0; i < 5000 && (short_b.empty() || full_b.empty()); ++i) {
        bytes b(32);
        // The multiplication spreads the counter over four bytes, which repeat through the value;
        // j * 131 makes the repeats differ.
        for (size_t j = 0; j < b.size(); ++j)
            b[j] = static_cast<uint8_t>((i * 2654435761u >> (j % 4 * 8)) ^ (j * 131));
        // Keeps the first byte from being zero: for i = 0 it would be 0, and becomes 0x80.
        b[0] |= 0x80;
        srp_server probe;
        // The source holds one salt and one private value. A start that draws again finds the list
        // empty and fails, so a short B always ends in a refusal here and the value is filed under
        // short_b.
        probe.set_random_source(fixed({salt, b}));
        std::span<const uint8_t> s, B;
        (probe.start("Pair-Setup", text(kCode), &s, &B) ? full_b : short_b) = b;
    }
    ASSERT_FALSE(short_b.empty());
    ASSERT_FALSE(full_b.empty());

    // The first pair is refused and the second is used. The salt is listed twice because the new
    // attempt draws it again as well.
    record_->srp.set_random_source(fixed({salt, short_b, salt, full_b}));
    srp_client client;
    std::span<const uint8_t> A, M1;
    const reply r1 = start(&client, kCode, &A, &M1);
    ASSERT_TRUE(r1.ok);
    EXPECT_EQ(r1.data.at("pk").size(), 256u);
    // A complete exchange shows that the values sent in step 1 are the ones kept in the record,
    // with nothing left from the refused attempt.
    const reply r2 = prove(A, M1);
    ASSERT_TRUE(r2.ok);
    EXPECT_TRUE(client.verify_server_proof(r2.data.at("proof")));
}

}  // namespace
