// The sender's side of pairing, for the checks of the receiver: pair-verify's two bodies with
// an AES-CTR built from single block encryptions, and pair-setup with the on-screen code
// through the SRP engine's client role, the sender's identity key sealed in the last step as
// senders hand it over. `exchange` is how a request reaches the receiver: the protocol object
// directly, or a loopback connection.
#pragma once

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/curve25519.h"
#include "server/pl_node.h"
#include "server/srp.h"
#include "tests/server/loopback_client.h"
#include "tests/server/stream_test_util.h"

namespace miravon::test {

using byte_string = std::vector<uint8_t>;

inline byte_string cat(std::initializer_list<std::span<const uint8_t>> parts) {
    byte_string out;
    for (auto p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The first 16 bytes of SHA-512(label | secret).
inline byte_string derived(const std::string& label, std::span<const uint8_t> secret) {
    const byte_string in = cat({{reinterpret_cast<const uint8_t*>(label.data()), label.size()}, secret});
    uint8_t h[64];
    SHA512(in.data(), in.size(), h);
    return byte_string(h, h + 16);
}

// A status and a body, as the receiver answered a request.
struct exchange_reply {
    int status = 0;
    std::string body;
};
// Sends POST `target` with `body` (and its CSeq) and returns the answer.
using exchange = std::function<exchange_reply(const std::string& target, const std::string& body)>;

// A reply's status and body: "<version> <status> ...", the body behind the empty line.
inline exchange_reply split_reply(const std::string& reply) {
    exchange_reply r;
    const size_t space = reply.find(' ');
    if (space != std::string::npos) r.status = std::atoi(reply.c_str() + space + 1);
    const size_t end = reply.find("\r\n\r\n");
    if (end != std::string::npos) r.body = reply.substr(end + 4);
    return r;
}

// Requests POSTed on a loopback control connection, one CSeq after the other, each with the
// header lines `extra` (each ended by CR LF).
inline exchange over(loopback_client* c, int* cseq, const std::string& extra = {}) {
    return [c, cseq, extra](const std::string& target, const std::string& body) {
        const std::string request = "POST " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(++*cseq) +
                                    "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body;
        if (!c->send(request)) return exchange_reply{};
        return split_reply(c->reply());
    };
}

// One sender: its X25519 key for pair-verify and its long-term Ed25519 identity, both made
// from `seed`.
struct test_sender {
    byte_string curve_private, identity_seed;
    uint8_t curve_public[32], identity_public[32];

    explicit test_sender(uint8_t seed = 1)
        : curve_private(32, seed), identity_seed(32, uint8_t(seed + 0x40)) {
        curve_private[0] = 0x77;
        x25519_scalar_base_mult(curve_public, curve_private.data());
        ed25519_derive_public_key(identity_seed.data(), identity_public);
    }
    byte_string step1_body(uint8_t header = 1) const {
        return cat({byte_string{header, 0, 0, 0}, curve_public, identity_public});
    }
    byte_string shared_with(std::span<const uint8_t> receiver_public) const {
        uint8_t s[32];
        x25519_scalar_mult(s, curve_private.data(), receiver_public.data());
        return byte_string(s, s + 32);
    }
    // A step-2 body: a signature by `seed` over `message`, enciphered from `offset` bytes into
    // the key stream of the shared secret.
    byte_string step2_body(std::span<const uint8_t> shared, std::span<const uint8_t> message, size_t offset,
                           const byte_string& seed) const {
        uint8_t pub[32], sig[64];
        ed25519_derive_public_key(seed.data(), pub);
        ed25519_create_signature(message.data(), message.size(), seed.data(), pub, sig);
        ctr_key_stream ctr(derived("Pair-Verify-AES-Key", shared).data(),
                           derived("Pair-Verify-AES-IV", shared).data());
        ctr.apply(byte_string(offset));
        return cat({byte_string{0, 0, 0, 0}, ctr.apply(byte_string(sig, sig + 64))});
    }
    // The proof senders give for a step-1 reply: their own key first, the key stream running
    // on after the receiver's 64 bytes.
    byte_string proof_for(std::span<const uint8_t> step1_reply) const {
        const std::span<const uint8_t> receiver_public = step1_reply.first(32);
        return step2_body(shared_with(receiver_public), cat({curve_public, receiver_public}), 64,
                          identity_seed);
    }

    // Both pair-verify steps: the status of the second (0 when the first failed); the secret
    // agreed into `shared` when given.
    int verify(const exchange& post, byte_string* shared = nullptr) const {
        const byte_string body = step1_body();
        const exchange_reply first = post("/pair-verify", std::string(body.begin(), body.end()));
        if (first.status != 200 || first.body.size() != 96) return 0;
        const std::span<const uint8_t> reply(reinterpret_cast<const uint8_t*>(first.body.data()), 96);
        if (shared) *shared = shared_with(reply.first(32));
        const byte_string proof = proof_for(reply);
        return post("/pair-verify", std::string(proof.begin(), proof.end())).status;
    }

    // The three pair-setup steps with `code`: true when each was answered 200. The SRP client
    // refuses a public value A shorter than 256 bytes, which the receiver could not take: the
    // exchange then starts again with another, as senders do.
    bool pair(const exchange& post, const std::string& code) const {
        for (int attempt = 0; attempt < 8; ++attempt) {
            srp_client srp;
            const exchange_reply first =
                post("/pair-setup-pin", plist({{"user", pl_new_string("Pair-Setup")}}));
            if (first.status != 200) return false;
            std::span<const uint8_t> A, M1;
            if (!srp.process_challenge("Pair-Setup",
                                       {reinterpret_cast<const uint8_t*>(code.data()), code.size()},
                                       data_of(first.body, "salt"), data_of(first.body, "pk"), &A, &M1))
                continue;
            if (post("/pair-setup-pin", plist({{"pk", data(A)}, {"proof", data(M1)}})).status != 200)
                return false;
            uint8_t sealed[32], tag[16];
            if (!srp.encrypt(identity_public, sizeof identity_public, sealed, tag)) return false;
            return post("/pair-setup-pin", plist({{"epk", data(sealed)}, {"authTag", data(tag)}})).status ==
                   200;
        }
        return false;
    }

private:
    static pl_node data(std::span<const uint8_t> b) {
        return pl_new_data(b.data(), static_cast<uint32_t>(b.size()));
    }
    static std::string plist(std::initializer_list<std::pair<const char*, pl_node>> members) {
        pl_node_ptr dict(pl_new_dict());
        for (const auto& [key, value] : members)
            pl_dict_set(dict.get(), key, value);
        uint8_t* out = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(pl_to_binary(dict.get(), &out, &n), 0);
        const pl_buffer_ptr<uint8_t> owned(out);
        return std::string(reinterpret_cast<const char*>(out), n);
    }
    // The data member `key` of a binary property list.
    static byte_string data_of(const std::string& list, const char* key) {
        pl_node root = nullptr;
        if (pl_parse(reinterpret_cast<const uint8_t*>(list.data()), static_cast<uint32_t>(list.size()),
                     &root) != 0)
            return {};
        const pl_node_ptr owned(root);
        uint8_t* bytes = nullptr;
        uint32_t n = 0;
        if (pl_get_data(pl_dict_find(root, key), &bytes, &n) != 0) return {};
        const pl_buffer_ptr<uint8_t> kept(bytes);
        return byte_string(bytes, bytes + n);
    }
};

}  // namespace miravon::test
