// Stream keys: the session key of the sender's stream set-up turned into the audio stream's
// AES-CBC key and the mirroring stream's AES-CTR key and counter block. Which senders mix the
// pair-verify shared secret into the key, and which use the session key as it stands, is
// decided by their model and system build.
#include <openssl/crypto.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "common/platform/util/check.h"
#include "server/air_handlers.h"
#include "server/air_session.h"
#include "server/digest.h"

namespace {

constexpr size_t kKeyBytes = air_session::kSessionKeyBytes;

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// The major system version: the leading digits among the first two characters of the
// build ("15A5" → 15, "9B2" → 9), 0 when the build does not start with a digit.
int major_version(const std::string& build) {
    int v = 0;
    for (size_t i = 0; i < build.size() && i < 2 && build[i] >= '0' && build[i] <= '9'; ++i)
        v = v * 10 + (build[i] - '0');
    return v;
}

// The first 16 bytes of SHA-512(label | decimal id | key), the id printed unsigned.
bool bound_to_stream(std::string_view label, uint64_t id, const uint8_t key[16], uint8_t out[16]) {
    char text[48];
    std::memcpy(text, label.data(), label.size());
    const auto end = std::to_chars(text + label.size(), text + sizeof text, id).ptr;
    return sha512_16({text_bytes(text, static_cast<size_t>(end - text)), byte_span(key, kKeyBytes)}, out);
}

}  // namespace

void air_session::apply_key_mode() {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    if (legacy_sender) {
        plain_stream_keys = 1;
    } else if (contains(sender_model, "Mac")) {
        derive_with_shared_secret = major_version(sender_build) >= 15 ? 1 : 0;
    } else if (contains(sender_model, "iPad") || contains(sender_model, "iPhone") || contains(sender_model, "iPod")) {
        const int v = major_version(sender_build);
        if (v >= 13)
            derive_with_shared_secret = 1;
        else if (v >= 11)
            derive_with_shared_secret = 0;
        else
            plain_stream_keys = 1;
    }
}

bool air_session::mixed_key(uint8_t out[16]) const {
    if (!session_key) return false;
    if (!derive_with_shared_secret) {
        std::memcpy(out, session_key.get(), kKeyBytes);
        return true;
    }
    return sha512_16({byte_span(session_key.get(), kKeyBytes), byte_span(verify_shared_secret)}, out);
}

int32_t air_session::derive_audio_key() {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    apply_key_mode();
    if (!session_key) return air_rc::failed;
    // Plain mode keys the stream with the session key itself.
    if (plain_stream_keys) {
        std::memcpy(audio_key, session_key.get(), kKeyBytes);
    } else if (!mixed_key(audio_key)) {
        return air_rc::failed;
    }
    return audio.set_key(audio_key, sizeof audio_key) == 0 ? 0 : air_rc::failed;
}

int32_t air_session::derive_mirror_key() {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    apply_key_mode();
    if (!session_key || !open_mirror_stream()) return -1;
    if (plain_stream_keys || stream_connection_id == 0) return mirror->start(session_key.get(), mirror_iv);

    uint8_t mixed[kKeyBytes], key[kKeyBytes], iv[16];
    const bool ok = mixed_key(mixed) && bound_to_stream("AirPlayStreamKey", stream_connection_id, mixed, key) &&
                    bound_to_stream("AirPlayStreamIV", stream_connection_id, mixed, iv);
    int32_t result = -1;
    if (ok) {
        std::memcpy(mirror_iv, iv, sizeof iv);
        std::memcpy(mirror_iv_initial, iv, sizeof iv);
        result = mirror->start(key, mirror_iv);
    }
    OPENSSL_cleanse(mixed, sizeof mixed);
    OPENSSL_cleanse(key, sizeof key);
    return result;
}
