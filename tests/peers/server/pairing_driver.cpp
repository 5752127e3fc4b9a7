// Runs the pairing primitives, and the handlers of one connection's media-session record,
// for the peer scripts: one command per line on standard input, one answer line on standard
// output; byte strings in hexadecimal, "-" for an empty one.
//
//   x25519 SCALAR U                    -> OUT
//   x25519-base SCALAR                 -> OUT
//   ed25519-public SEED                -> PUBLIC
//   ed25519-sign SEED PUBLIC MESSAGE   -> SIGNATURE
//   ed25519-check PUBLIC MESSAGE SIG   -> 0 | -1
//   srp-start USER PIN SALT16 B32      -> SALT B       (the server keeps its state)
//   srp-verify A M1                    -> M2 K | fail
//   srp-encrypt PLAINTEXT32            -> CIPHERTEXT TAG | fail
//   gcm-encrypt KEY IV AAD PLAINTEXT   -> CIPHERTEXT TAG | fail
//   gcm-decrypt KEY IV AAD CIPHER TAG  -> PLAINTEXT | fail
//
// The record's handlers (one record for the whole run):
//   identity SEED                      -> PUBLIC       (the process-wide identity)
//   txt KEY VALUE                      -> ok           (one TXT pair of the record)
//   txt-raw AIRPLAY RAOP               -> ok           (the raw TXT records)
//   info MODEL MW MH OW OH             -> PLIST | fail (sizes for phones and tablets, for others)
//   server-info MAC                    -> BODY
//   stream-xml WIDTH HEIGHT            -> BODY
//   pin-random SALT16 B32              -> ok           (the record's next SRP start draws these)
//   pin-setup CODE BODY                -> REPLY | fail (one "/pair-setup-pin" step)
//   verify1 BODY                       -> REPLY | fail
//   verify2 BODY                       -> 0 | -1
//   shared-secret                      -> SECRET
//   stream-keys SESSION SECRET MODEL BUILD ID LEGACY IV
//     -> DERIVE PLAIN AUDIO_KEY MIRROR_IV MIRROR_IV_INITIAL KEY_STREAM32 | fail
//        (a fresh record: both derivations, then 32 bytes of the mirroring key stream)
#include "server/aes_gcm.h"
#include "server/air_handlers.h"
#include "server/air_session.h"
#include "server/curve25519.h"
#include "server/pairing_identity.h"
#include "server/srp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bool unhex(const std::string& s, bytes* out) {
    out->clear();
    if (s == "-") return true;
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string hex(const uint8_t* p, size_t n) {
    if (n == 0) return "-";
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
std::string hex(std::span<const uint8_t> b) {
    return hex(b.data(), b.size());
}

// Reads the expected number of hex arguments; false on any malformed one.
bool args(std::istringstream& in, std::vector<bytes>* out, size_t count) {
    out->assign(count, {});
    for (size_t i = 0; i < count; ++i) {
        std::string word;
        if (!(in >> word) || !unhex(word, &(*out)[i])) return false;
    }
    return true;
}

// Random numbers drawn from a queue of fixed values, each of the length asked for.
srp_random_source fixed_values(std::deque<bytes> values) {
    auto queue = std::make_shared<std::deque<bytes>>(std::move(values));
    return [queue](uint8_t* out, size_t length) {
        if (queue->empty() || queue->front().size() != length) return false;
        std::copy(queue->front().begin(), queue->front().end(), out);
        queue->pop_front();
        return true;
    };
}

using record_ptr = std::unique_ptr<air_session, void (*)(air_session*)>;

struct driver_state {
    std::unique_ptr<srp_server> server;
    record_ptr record{air_session_create(), air_session_destroy};
};

std::string text_of(const bytes& b) {
    return std::string(b.begin(), b.end());
}

// The record's device information.
std::string run_info(const std::string& cmd, std::istringstream& in, driver_state& st) {
    std::vector<bytes> a;
    air_session& r = *st.record;
    if (cmd == "txt" && args(in, &a, 2)) {
        r.txt_info[text_of(a[0])] = text_of(a[1]);
        return "ok";
    }
    if (cmd == "txt-raw" && args(in, &a, 2)) {
        r.airplay_txt = a[0];
        r.raop_txt = a[1];
        return "ok";
    }
    if (cmd == "info" && args(in, &a, 1) &&
        (in >> r.display_sizes[0] >> r.display_sizes[1] >> r.display_sizes[2] >> r.display_sizes[3])) {
        r.sender_model = text_of(a[0]);
        uint8_t* plist = nullptr;
        uint32_t n = 0;
        if (r.build_info_reply(&plist, &n) != 0) return "fail";
        const std::string out = hex(plist, n);
        std::free(plist);
        return out;
    }
    if (cmd == "server-info" && args(in, &a, 1)) {
        const std::string body = build_server_info_body(text_of(a[0]));
        return hex(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    }
    int32_t width = 0, height = 0;
    if (cmd == "stream-xml" && (in >> width >> height)) {
        const std::string body = build_stream_xml_body(width, height);
        return hex(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    }
    return "";
}

// The record's pair-setup with the on-screen code.
std::string run_pair_setup(const std::string& cmd, std::istringstream& in, driver_state& st) {
    std::vector<bytes> a;
    air_session& r = *st.record;
    if (cmd == "pin-random" && args(in, &a, 2) && a[0].size() == 16 && a[1].size() == 32) {
        r.srp.set_random_source(fixed_values({a[0], a[1]}));
        return "ok";
    }
    if (cmd == "pin-setup" && args(in, &a, 2)) {
        uint8_t* reply = nullptr;
        uint32_t n = 0;
        pair_setup_pin_handle(&r, a[1].data(), static_cast<uint32_t>(a[1].size()), text_of(a[0]).c_str(), &reply,
                              &n);
        const std::string out = n ? hex(reply, n) : "fail";
        std::free(reply);
        return out;
    }
    return "";
}

// The record's pair-verify.
std::string run_pair_verify(const std::string& cmd, std::istringstream& in, driver_state& st) {
    std::vector<bytes> a;
    air_session& r = *st.record;
    if (cmd == "verify1" && args(in, &a, 1)) {
        uint8_t reply[96];
        uint32_t n = sizeof reply;
        if (pair_verify_step1(&r, a[0].data(), static_cast<uint32_t>(a[0].size()), reply, &n) != 0)
            return "fail";
        return hex(reply, n);
    }
    if (cmd == "verify2" && args(in, &a, 1))
        return std::to_string(pair_verify_step2(&r, a[0].data(), static_cast<uint32_t>(a[0].size())));
    if (cmd == "shared-secret") return hex(r.verify_shared_secret, 32);
    return "";
}

// Both stream keys of a fresh record with the given session key, shared secret, sender,
// stream connection id and legacy mark, its mirroring IV set up as given.
std::string run_stream_keys(std::istringstream& in) {
    std::vector<bytes> a;
    uint64_t id = 0;
    int legacy = 0;
    bytes iv;
    std::string iv_text;
    if (!args(in, &a, 4) || !(in >> id >> legacy >> iv_text) || !unhex(iv_text, &iv) || a[0].size() != 16 ||
        a[1].size() != 32 || iv.size() != 16)
        return "fail";
    const record_ptr record(air_session_create(), air_session_destroy);
    air_session& r = *record;
    r.session_key = std::make_unique<uint8_t[]>(air_session::kSessionKeyBytes);
    std::copy(a[0].begin(), a[0].end(), r.session_key.get());
    std::copy(a[1].begin(), a[1].end(), r.verify_shared_secret);
    r.sender_model = text_of(a[2]);
    r.sender_build = text_of(a[3]);
    r.stream_connection_id = id;
    r.legacy_sender = static_cast<uint8_t>(legacy);
    std::copy(iv.begin(), iv.end(), r.mirror_iv);
    std::copy(iv.begin(), iv.end(), r.mirror_iv_initial);
    if (r.derive_audio_key() != 0 || r.derive_mirror_key() != 0) return "fail";
    uint8_t key_stream[32] = {};
    r.mirror->mirror_ctr_decrypt(key_stream, sizeof key_stream, key_stream);
    return std::to_string(r.derive_with_shared_secret) + " " + std::to_string(r.plain_stream_keys) + " " +
           hex(r.audio_key, 16) + " " + hex(r.mirror_iv, 16) + " " + hex(r.mirror_iv_initial, 16) + " " +
           hex(key_stream, sizeof key_stream);
}

// The record's commands: the answer, or empty for another command.
std::string run_record(const std::string& cmd, std::istringstream& in, driver_state& st) {
    std::vector<bytes> a;
    if (cmd == "identity" && args(in, &a, 1) && a[0].size() == 32) {
        uint8_t pk[32];
        return pairing_identity_init(a[0].data(), pk, false) ? hex(pk, 32) : "fail";
    }
    std::string answer = run_info(cmd, in, st);
    if (answer.empty()) answer = run_pair_setup(cmd, in, st);
    if (answer.empty()) answer = run_pair_verify(cmd, in, st);
    if (answer.empty() && cmd == "stream-keys") answer = run_stream_keys(in);
    return answer;
}

std::string run(const std::string& line, driver_state& st) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (std::string answer = run_record(cmd, in, st); !answer.empty()) return answer;
    std::unique_ptr<srp_server>& server = st.server;
    std::vector<bytes> a;
    if (cmd == "x25519" && args(in, &a, 2) && a[0].size() == 32 && a[1].size() == 32) {
        uint8_t out[32];
        x25519_scalar_mult(out, a[0].data(), a[1].data());
        return hex(out, 32);
    }
    if (cmd == "x25519-base" && args(in, &a, 1) && a[0].size() == 32) {
        uint8_t out[32];
        x25519_scalar_base_mult(out, a[0].data());
        return hex(out, 32);
    }
    if (cmd == "ed25519-public" && args(in, &a, 1) && a[0].size() == 32) {
        uint8_t pk[32];
        ed25519_derive_public_key(a[0].data(), pk);
        return hex(pk, 32);
    }
    if (cmd == "ed25519-sign" && args(in, &a, 3) && a[0].size() == 32 && a[1].size() == 32) {
        uint8_t sig[64];
        ed25519_create_signature(a[2].data(), a[2].size(), a[0].data(), a[1].data(), sig);
        return hex(sig, 64);
    }
    if (cmd == "ed25519-check" && args(in, &a, 3) && a[0].size() == 32 && a[2].size() == 64) {
        return std::to_string(ed25519_check_signature(a[1].data(), a[1].size(), a[0].data(), a[2].data()));
    }
    if (cmd == "srp-start" && args(in, &a, 4) && a[2].size() == 16 && a[3].size() == 32) {
        server = std::make_unique<srp_server>();
        server->set_random_source(fixed_values({a[2], a[3]}));
        const std::string user(a[0].begin(), a[0].end());
        std::span<const uint8_t> salt, B;
        if (!server->start(user, a[1], &salt, &B)) return "fail";
        return hex(salt) + " " + hex(B);
    }
    if (cmd == "srp-verify" && server && args(in, &a, 2)) {
        std::span<const uint8_t> M2;
        if (!server->verify(a[0], a[1], &M2)) return "fail";
        return hex(M2) + " " + hex(server->session_key());
    }
    if (cmd == "srp-encrypt" && server && args(in, &a, 1)) {
        uint8_t ct[32], tag[16];
        if (!server->encrypt(a[0].data(), a[0].size(), ct, tag)) return "fail";
        return hex(ct, 32) + " " + hex(tag, 16);
    }
    if (cmd == "gcm-encrypt" && args(in, &a, 4)) {
        bytes ct(a[3].size() + 1);
        uint8_t tag[16];
        size_t n = 0;
        if (a[1].size() != a[0].size() ||
            !aes_gcm_encrypt(a[3].data(), a[3].size(), a[2].empty() ? nullptr : a[2].data(), a[2].size(),
                             a[0].data(), a[1].data(), a[0].size(), ct.data(), &n, tag)) {
            return "fail";
        }
        return hex(ct.data(), n) + " " + hex(tag, 16);
    }
    if (cmd == "gcm-decrypt" && args(in, &a, 5) && a[4].size() == 16) {
        bytes pt(a[3].size() + 1);
        size_t n = 0;
        if (a[1].size() != a[0].size() ||
            !aes_gcm_decrypt(a[3].data(), a[3].size(), a[4].data(), a[2].empty() ? nullptr : a[2].data(),
                             a[2].size(), a[0].data(), a[1].data(), a[0].size(), pt.data(), &n)) {
            return "fail";
        }
        return hex(pt.data(), n);
    }
    return "error";
}

}  // namespace

int main() {
    driver_state state;
    std::string line;
    while (std::getline(std::cin, line))
        std::cout << run(line, state) << std::endl;
    return 0;
}
