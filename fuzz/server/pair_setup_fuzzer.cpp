// Pairing with the on-screen code over the control connection, against a real SRP-6a client:
// a script of steps, each one request of "/pair-setup-pin" (or of the requests around it) on
// one connection of a receiver whose code is "1234".
//
// The first 8 bytes seed the random numbers of both sides (so that every run of an input is
// the same). Then each step is an operation byte and what it reads:
//   low 3 bits  0 step 1 as a client sends it, the user name a length byte and that many bytes
//               1 step 2 from the client's answer to the last step 1: A and M1
//               2 step 3 from the client: its identity key sealed under the session key
//               3 a body of its own: a length byte and that many bytes
//               4 POST "/pair-pin-start"; 5 a SETUP; 6 the server takes the wrong tries it
//               counted (nothing else takes them); 7 the client is made anew, with the wrong
//               code when bit 3 is set
//   bit 4       one byte of the body, at the position of the next byte, is flipped by the one
//               after it (steps 0 to 2)
//   bit 5       the body loses its last key (steps 1 and 2)
// What must hold: while fewer than the limit of wrong tries wait, the server's step 2 accepts
// exactly the intact proofs of the right code, and its proof then satisfies the client; a
// wrong code is never accepted; step 3 of a client that shares the server's session key hands
// out the receiver's identity key under it, and the identity that paired is the one the client
// sealed; every other answer asks for the code; and pairing alone never lets the connection
// past the code (a SETUP still asks for it).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/server/air_channel.h"
#include "server/air_session.h"
#include "server/pairing_identity.h"
#include "server/pl_node.h"
#include "server/srp.h"

namespace {

constexpr char kCode[] = "1234";
constexpr char kWrongCode[] = "1243";
using bytes = std::vector<uint8_t>;

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    bytes take(size_t n) {
        n = std::min(n, size - std::min(at, size));
        bytes out(data + at, data + at + n);
        at += n;
        return out;
    }
};

using member = std::pair<std::string, bytes>;  // a data value; a name starting with '$' a string

std::string binary_plist(const std::vector<member>& members) {
    pl_node_ptr dict(pl_new_dict());
    for (const member& m : members) {
        pl_node value = m.first[0] == '$'
                            ? pl_new_string(std::string(m.second.begin(), m.second.end()).c_str())
                            : pl_new_data(m.second.data(), static_cast<uint32_t>(m.second.size()));
        const std::string key = m.first[0] == '$' ? m.first.substr(1) : m.first;
        if (value && pl_dict_set(dict.get(), key.c_str(), value) != 0) std::abort();
    }
    uint8_t* out = nullptr;
    uint32_t length = 0;
    if (pl_to_binary(dict.get(), &out, &length) != 0) std::abort();
    std::string text(reinterpret_cast<const char*>(out), length);
    std::free(out);
    return text;
}

// The data values of a reply body that is a dictionary.
bytes data_of(const std::string& body, const char* key) {
    pl_node tree = nullptr;
    if (pl_parse(body.data(), static_cast<uint32_t>(body.size()), &tree) != 0) return {};
    const pl_node_ptr owned(tree);
    uint8_t* b = nullptr;
    uint32_t n = 0;
    if (pl_get_data(pl_dict_find(tree, key), &b, &n) != 0) return {};
    bytes out(b, b + n);
    std::free(b);
    return out;
}

std::string string_of(const std::string& body, const char* key) {
    pl_node tree = nullptr;
    if (pl_parse(body.data(), static_cast<uint32_t>(body.size()), &tree) != 0) return {};
    const pl_node_ptr owned(tree);
    char* text = nullptr;
    if (pl_get_string(pl_dict_find(tree, key), &text) != 0) return {};
    std::string out(text);
    std::free(text);
    return out;
}

std::span<const uint8_t> code_bytes(const char* code) {
    return {reinterpret_cast<const uint8_t*>(code), std::strlen(code)};
}

srp_random_source seeded(std::mt19937_64* engine) {
    return [engine](uint8_t* out, size_t length) {
        for (size_t i = 0; i < length; ++i)
            out[i] = static_cast<uint8_t>((*engine)());
        return true;
    };
}

struct client_state {
    std::unique_ptr<srp_client> srp = std::make_unique<srp_client>();
    bool right_code = true;
    std::string user = "Pair-Setup";
    bytes salt, B;  // of the server's exchange, when the client's step 1 began it
    std::array<uint8_t, 32> identity{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t seed = 0;
    std::memcpy(&seed, data, 8);
    std::mt19937_64 engine(seed);
    reader in{data, size, 8};

    std::unique_ptr<air_negotiation, void (*)(air_negotiation*)> protocol(air_negotiation_create(),
                                                                          air_negotiation_destroy);
    protocol->open_media_session(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr);
    protocol->set_password(kCode);
    protocol->set_trust_check([](const air_identity&) { return false; });
    protocol->set_port_source([](air_media_ports* ports) {
        *ports = {7301, 7302, 7300, 7304, 7303};
        return true;
    });
    air_session* record = protocol->session();
    if (!record) std::abort();
    record->srp.set_random_source(seeded(&engine));

    air_fuzz::channel connection(protocol.get(), false);
    client_state client;
    client.srp->set_random_source(seeded(&engine));
    uint32_t waiting_failures = 0;  // the wrong tries the server counted and nobody took
    int cseq = 0;

    for (int steps = 0; !in.done() && steps < 16; ++steps) {
        const uint8_t op = in.byte();
        const int action = op & 7;
        std::vector<member> members;
        std::string body, user;
        switch (action) {
            case 0: {
                const bytes name = in.take(in.byte() % 32);
                user.assign(name.begin(), std::find(name.begin(), name.end(), 0));
                if (!user.empty()) members = {{"$user", bytes(user.begin(), user.end())}};
                break;
            }
            case 1: {
                if (client.salt.empty()) continue;
                std::span<const uint8_t> A, M1;
                if (!client.srp->process_challenge(client.user,
                                                   code_bytes(client.right_code ? kCode : kWrongCode),
                                                   client.salt, client.B, &A, &M1))
                    std::abort();  // the client draws again where A comes out short
                members = {{"pk", bytes(A.begin(), A.end())}, {"proof", bytes(M1.begin(), M1.end())}};
                break;
            }
            case 2: {
                if (!client.srp->is_authenticated()) continue;
                for (uint8_t& b : client.identity)
                    b = static_cast<uint8_t>(engine());
                uint8_t epk[32], tag[16];
                if (!client.srp->encrypt(client.identity.data(), sizeof epk, epk, tag)) std::abort();
                members = {{"epk", bytes(epk, epk + 32)}, {"authTag", bytes(tag, tag + 16)}};
                break;
            }
            case 3: {
                const bytes raw = in.take(in.byte());
                body.assign(raw.begin(), raw.end());
                break;
            }
            case 4:
                connection.request("POST /pair-pin-start RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) +
                                   "\r\n\r\n");
                continue;
            case 5:
                if (connection
                        .request("SETUP rtsp://10.0.0.2/1 RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) +
                                 "\r\n\r\n")
                        .result != air_rc::code_needed)
                    std::abort();
                continue;
            case 6:
                protocol->take_code_failures();
                waiting_failures = 0;
                continue;
            default:
                client = client_state();
                client.right_code = (op & 8) == 0;
                client.srp->set_random_source(seeded(&engine));
                continue;
        }

        bool intact = action <= 2;
        if (action <= 2) {
            if ((op & 32) && action != 0 && !members.empty()) {
                members.pop_back();
                intact = false;
            }
            body = binary_plist(members);
            if (op & 16) {
                const size_t at = in.byte() % body.size();
                const uint8_t flip = in.byte();
                body[at] = static_cast<char>(body[at] ^ flip);
                intact = intact && flip == 0;
            }
        }
        // What the server holds before the request: whether its exchange is the client's and
        // proved, and whether it checks tries at all.
        const bool checked = waiting_failures < air_negotiation::kMaxPendingCodeFailures;
        const bool shared_key = record->srp.is_authenticated() && client.srp->is_authenticated() &&
                                std::ranges::equal(record->srp.session_key(), client.srp->session_key());
        const bool same_exchange = !client.salt.empty() &&
                                   std::ranges::equal(record->srp.salt(), client.salt) &&
                                   std::ranges::equal(record->srp.public_value(), client.B);

        const air_fuzz::answer a = connection.request(air_fuzz::with_body(
            "POST /pair-setup-pin RTSP/1.0", ++cseq, "application/x-apple-binary-plist", body));
        const bool ok = a.result == air_rc::answered;
        if (!ok && a.result != air_rc::code_needed) std::abort();
        if (!ok && waiting_failures < air_negotiation::kMaxPendingCodeFailures) ++waiting_failures;
        if (ok && !checked) std::abort();  // past the limit nothing is checked

        if (ok && !data_of(a.body, "salt").empty()) {
            // A step 1 began a new exchange: the client's only when it sent that step itself.
            client.salt.clear();
            client.B.clear();
            if (action == 0 && intact) {
                // The name as the property list carries it (text that is not UTF-8 is not
                // carried byte for byte), which is what both sides hash.
                client.user = string_of(body, "user");
                client.salt = data_of(a.body, "salt");
                client.B = data_of(a.body, "pk");
                if (client.salt.size() != 16 || client.B.size() != 256) std::abort();
            }
        }
        if (action == 1) {
            if (ok && !client.right_code) std::abort();  // a wrong code is never accepted
            if (intact && same_exchange && checked && ok != client.right_code) std::abort();
            if (ok && !client.srp->verify_server_proof(data_of(a.body, "proof"))) std::abort();
        }
        if (action == 2 && intact && shared_key && checked) {
            const bytes epk = data_of(a.body, "epk"), tag = data_of(a.body, "authTag");
            uint8_t key[32];
            size_t n = 0;
            if (!ok || epk.size() != 32 || tag.size() != 16 ||
                !client.srp->decrypt(epk.data(), tag.data(), key, &n) || n != 32 ||
                std::memcmp(key, current_identity().identity_public_key, 32) != 0)
                std::abort();
            if (!record->identity_paired ||
                std::memcmp(record->paired_identity_key, client.identity.data(), 32) != 0)
                std::abort();
        }
    }
    return 0;
}
