// Pair-setup with the on-screen code: three property-list requests on the control
// connection. Step 1 ("user") starts an SRP-6a exchange with the code as password and hands
// out the salt and B; step 2 ("pk", "proof") checks the sender's proof and answers with the
// receiver's; step 3 ("authTag") hands out the receiver's long-term public key under the
// pair-setup cipher of the session key. Any failure hands out nothing.
//
// In step 3 the sender hands over its own long-term public key the same way ("epk" and
// "authTag" under the cipher's client-to-server IV). When it opens under the session key, it
// is kept as the identity that paired: a later pair-verify by that identity proves the code.
// A step 3 without it is still answered; its sender has then paired no identity.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <utility>

#include "server/air_handlers.h"
#include "server/air_session.h"
#include "server/pairing_identity.h"
#include "server/pl_node.h"

namespace {

constexpr uint32_t kPublicValueBytes = 256;  // A and B of the 2048-bit group
constexpr uint32_t kSaltBytes = 16;
constexpr uint32_t kProofBytes = 20;  // SHA-1
constexpr int kStartAttempts = 8;     // a short B eight times running: about 1 in 10^18

using reply_member = std::pair<const char*, std::span<const uint8_t>>;

// A dictionary of data values as a binary property list in a new buffer; false when it
// cannot be built.
bool make_reply(std::initializer_list<reply_member> members, uint8_t** reply, uint32_t* reply_length) {
    pl_node_ptr dict(pl_new_dict());
    if (!dict) return false;
    for (const reply_member& m : members) {
        if (pl_dict_set(dict.get(), m.first,
                        pl_new_data(m.second.data(), static_cast<uint32_t>(m.second.size()))) != 0) {
            return false;
        }
    }
    uint8_t* out = nullptr;
    uint32_t length = 0;
    if (pl_to_binary(dict.get(), &out, &length) != 0 || !out || length == 0) {
        std::free(out);
        return false;
    }
    *reply = out;
    *reply_length = length;
    return true;
}

// The data value under `key` when it is data of exactly `length` bytes.
pl_buffer_ptr<uint8_t> data_of(pl_node dict, const char* key, uint32_t length) {
    pl_node value = pl_dict_find(dict, key);
    if (pl_node_type(value) != PL_TYPE_DATA) return nullptr;
    uint8_t* bytes = nullptr;
    uint32_t n = 0;
    if (pl_get_data(value, &bytes, &n) != 0) return nullptr;
    pl_buffer_ptr<uint8_t> owned(bytes);
    return n == length ? std::move(owned) : nullptr;
}

// The sender's key of step 3, when it opens under the session key.
void keep_paired_identity(air_session* record, pl_node request) {
    const pl_buffer_ptr<uint8_t> sealed = data_of(request, "epk", kPairSetupMessageBytes);
    const pl_buffer_ptr<uint8_t> tag = data_of(request, "authTag", 16);
    uint8_t key[kPairSetupMessageBytes];
    size_t length = 0;
    if (!sealed || !tag || !record->srp.decrypt(sealed.get(), tag.get(), key, &length) ||
        length != sizeof key)
        return;
    std::memcpy(record->paired_identity_key, key, sizeof key);
    record->identity_paired = 1;
}

}  // namespace

int32_t pair_setup_pin_handle(air_session* record, const uint8_t* body, uint32_t body_length,
                              const char* password, uint8_t** reply, uint32_t* reply_length) {
    if (!record || !body || body_length == 0 || !password || !reply || !reply_length) return -1;
    pl_node request = nullptr;
    if (pl_parse(body, body_length, &request) != 0) return -1;
    const pl_node_ptr owned(request);
    if (pl_node_type(request) != PL_TYPE_DICT) return -1;
    srp_server& srp = record->srp;

    if (pl_node user = pl_dict_find(request, "user")) {
        char* text = nullptr;
        if (pl_node_type(user) != PL_TYPE_STRING || pl_get_string(user, &text) != 0) return -1;
        const pl_buffer_ptr<char> name(text);
        const std::span<const uint8_t> pin(reinterpret_cast<const uint8_t*>(password), std::strlen(password));
        // The engine refuses a B whose minimal form is shorter than 256 bytes (about one start
        // in 172). Another private value gives another B, so a sender with the right code is
        // not turned away, and its try not counted, for the receiver's draw.
        std::span<const uint8_t> salt, B;
        bool started = false;
        for (int attempt = 0; attempt < kStartAttempts && !started; ++attempt) {
            started = srp.start(name.get(), pin, &salt, &B) && salt.size() == kSaltBytes &&
                      B.size() == kPublicValueBytes;
        }
        if (!started) return -1;
        return make_reply({{"pk", B}, {"salt", salt}}, reply, reply_length) ? 0 : -1;
    }

    if (pl_dict_find(request, "proof")) {
        const pl_buffer_ptr<uint8_t> A = data_of(request, "pk", kPublicValueBytes);
        const pl_buffer_ptr<uint8_t> M1 = data_of(request, "proof", kProofBytes);
        if (!A || !M1) return -1;
        const std::span<const uint8_t> a(A.get(), kPublicValueBytes), m1(M1.get(), kProofBytes);
        // Senders hash A and S either in their minimal form or padded to 256 bytes; the two
        // differ when either has a leading zero byte. K and M2 follow the form that matched.
        std::span<const uint8_t> M2;
        if ((!srp.verify(a, m1, &M2) && !srp.verify(a, m1, &M2, srp_number_form::padded)) ||
            M2.size() != kProofBytes) {
            return -1;
        }
        return make_reply({{"proof", M2}}, reply, reply_length) ? 0 : -1;
    }

    if (pl_dict_find(request, "authTag")) {
        if (!srp.is_authenticated()) return -1;
        keep_paired_identity(record, request);
        uint8_t epk[kPairSetupMessageBytes], tag[16];
        if (!srp.encrypt(current_identity().identity_public_key, kPairSetupMessageBytes, epk, tag)) return -1;
        return make_reply({{"epk", epk}, {"authTag", tag}}, reply, reply_length) ? 0 : -1;
    }
    return -1;
}
