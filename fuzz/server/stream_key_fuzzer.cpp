// Stream keys: the 72 bytes of key material a sender hands over, unwrapped by the test senders'
// envelope module, directly and inside the stream set-ups that carry it (a property-list SETUP's
// "ekey", the "param1" of POST "/stream", the SDP attribute of ANNOUNCE).
//
// The first 65 bytes: a mode byte, 16 bytes of session key, 16 of test key and 32 of pair-verify
// shared secret. Mode bit 0: the request carries the shared secret; bit 1: the material is the
// envelope of the session key under the key the module derives (else the next 72 bytes as they
// come); bit 2: the module is the one the setting text at the end of the input names, with the
// test key as its hexadecimal value (else the envelope module with the test key); bit 3: the
// envelope module has no test key; bits 4-5: the set-up that carries the material (none, SETUP
// of an audio stream, POST "/stream", ANNOUNCE); bit 6: the set-up names a mirroring stream and
// a stream connection instead. Then a count byte (modulo 9) and as many pairs of bytes, each
// flipping the material at a position; the rest is the setting text.
//
// What must hold: the envelope module gives back exactly the wrapped key for an intact envelope
// whose key-encryption key it has, and refuses every envelope whose magic or trailing zeros are
// changed; a set-up over an intact envelope stores that key as the session key; a module that
// cannot unwrap never stores one.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/server/air_channel.h"
#include "server/air_session.h"
#include "server/pl_node.h"
#include "server/stream_key.h"

namespace {

constexpr size_t kSetupBytes = 65;
using bytes = std::vector<uint8_t>;

// RFC 3394 wrap of the 16-byte key, by OpenSSL's own wrap cipher.
bytes wrap(const uint8_t kek[16], const uint8_t key[16]) {
    bytes out(24 + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    if (!ctx) std::abort();
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_EncryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, kek, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, key, 16) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) != 1 || n + tail != 24)
        std::abort();
    EVP_CIPHER_CTX_free(ctx);
    out.resize(24);
    return out;
}

// "TKW1", the wrapped key, 44 zero bytes.
bytes envelope(const uint8_t kek[16], const uint8_t key[16]) {
    bytes m = {'T', 'K', 'W', '1'};
    const bytes wrapped = wrap(kek, key);
    m.insert(m.end(), wrapped.begin(), wrapped.end());
    m.resize(kStreamKeyMaterialBytes, 0);
    return m;
}

std::string hex(const uint8_t* b, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

std::string base64(const bytes& b) {
    uint32_t length = static_cast<uint32_t>(b.size());
    char* text = pl_base64_encode(b.data(), &length);
    std::string out;
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] != '\r' && text[i] != '\n') out += text[i];  // one SDP line
    std::free(text);
    return out;
}

std::string binary_plist(pl_node dict) {
    uint8_t* out = nullptr;
    uint32_t length = 0;
    if (pl_to_binary(dict, &out, &length) != 0) std::abort();
    std::string text(reinterpret_cast<const char*>(out), length);
    std::free(out);
    pl_free(dict);
    return text;
}

pl_node data_node(const bytes& b) {
    return pl_new_data(b.data(), static_cast<uint32_t>(b.size()));
}

// The set-up request of `route` around the material.
std::string setup_request(int route, bool mirror, const bytes& material, const bytes& iv) {
    if (route == 1) {
        pl_node dict = pl_new_dict();
        pl_dict_set(dict, "ekey", data_node(material));
        pl_dict_set(dict, "eiv", data_node(iv));
        pl_dict_set(dict, "model", pl_new_string("iPhone10,1"));
        pl_dict_set(dict, "osBuildVersion", pl_new_string("17A5"));
        pl_node stream = pl_new_dict();
        pl_dict_set(stream, "type", pl_new_integer(mirror ? 110 : 96));
        if (mirror) {
            pl_dict_set(stream, "streamConnectionID", pl_new_integer(0x1122334455667788));
        } else {
            pl_dict_set(stream, "ct", pl_new_integer(2));
            pl_dict_set(stream, "spf", pl_new_integer(352));
        }
        pl_node streams = pl_new_array();
        pl_array_append(streams, stream, 1);
        pl_dict_set(dict, "streams", streams);
        return air_fuzz::with_body("SETUP rtsp://10.0.0.2/1 RTSP/1.0", 2, "application/x-apple-binary-plist",
                                   binary_plist(dict));
    }
    if (route == 2) {
        pl_node dict = pl_new_dict();
        pl_dict_set(dict, "param1", data_node(material));
        pl_dict_set(dict, "param2", data_node(iv));
        return air_fuzz::with_body("POST /stream HTTP/1.1", 2, "application/x-apple-binary-plist",
                                   binary_plist(dict));
    }
    const std::string sdp =
        "v=0\r\no=iTunes 1 0 IN IP4 10.0.0.2\r\ns=iTunes\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
        "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\na=tkw1key:" +
        base64(material) + "\r\na=aesiv:" + base64(iv) + "\r\n";
    return air_fuzz::with_body("ANNOUNCE rtsp://10.0.0.2/1 RTSP/1.0", 2, "application/sdp", sdp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kSetupBytes) return 0;
    const uint8_t mode = data[0];
    const uint8_t* session_key = data + 1;
    const uint8_t* test_kek = data + 17;
    const uint8_t* secret = data + 33;
    // A secret of zeros is none: the set-ups hand over no secret then.
    const bool with_secret =
        (mode & 1) != 0 && std::any_of(secret, secret + 32, [](uint8_t b) { return b != 0; });
    const bool from_setting = (mode & 4) != 0;
    const bool has_test_kek = (mode & 8) == 0;
    const int route = (mode >> 4) & 3;
    size_t at = kSetupBytes;

    // The key the envelope module derives for this request.
    uint8_t kek[16];
    if (with_secret) {
        uint8_t hash[64];
        const std::string label = "TKW1-KEK";
        bytes input(label.begin(), label.end());
        input.insert(input.end(), secret, secret + 32);
        SHA512(input.data(), input.size(), hash);
        std::memcpy(kek, hash, 16);
    } else {
        std::memcpy(kek, test_kek, 16);
    }
    bytes material;
    if (mode & 2) {
        material = envelope(kek, session_key);
    } else {
        const size_t n = std::min(kStreamKeyMaterialBytes, size - at);
        material.assign(data + at, data + at + n);
        material.resize(kStreamKeyMaterialBytes, 0);
        at += n;
    }
    const bytes sent = material;
    const size_t edits = at < size ? data[at++] % 9 : 0;
    for (size_t e = 0; e < edits && at + 1 < size; ++e, at += 2)
        material[data[at] % material.size()] ^= data[at + 1];
    const std::string setting =
        from_setting ? std::string(reinterpret_cast<const char*>(data + at), size - at) : "";
    const bool intact = material == sent && (mode & 2) != 0;
    const bool frame_broken =
        std::memcmp(material.data(), "TKW1", 4) != 0 ||
        std::any_of(material.begin() + 28, material.end(), [](uint8_t b) { return b != 0; });

    std::unique_ptr<stream_key_unwrapper> module =
        from_setting ? stream_key_from_setting(setting, has_test_kek ? hex(test_kek, 16) : std::string())
                     : make_stream_key_test_envelope(has_test_kek ? test_kek : nullptr);
    if (!module) std::abort();
    const bool envelope_module = std::string_view(module->kind()) == "test-envelope";
    const bool can_unwrap = envelope_module && (with_secret || has_test_kek);

    stream_key_request request;
    request.material = material.data();
    if (with_secret) {
        request.shared_secret = secret;
        request.shared_secret_length = 32;
    }
    uint8_t key[kStreamSessionKeyBytes];
    const int r = module->unwrap(request, key);
    if (intact && can_unwrap && (r != stream_key_rc::ok || std::memcmp(key, session_key, 16) != 0))
        std::abort();
    if (envelope_module && frame_broken && r == stream_key_rc::ok) std::abort();
    if (r != stream_key_rc::ok && std::any_of(key, key + 16, [](uint8_t b) { return b != 0; })) std::abort();
    if (!envelope_module && r == stream_key_rc::ok)
        std::abort();  // "none" refuses all, no plug-in loads here

    if (route == 0) return 0;
    stream_key_install(std::move(module));
    air_fuzz::quiet_media media;  // outlives the protocol object that holds it
    std::unique_ptr<air_negotiation, void (*)(air_negotiation*)> protocol(air_negotiation_create(),
                                                                          air_negotiation_destroy);
    protocol->open_media_session(nullptr, nullptr, 0, nullptr, 0, &media, nullptr);
    protocol->set_ports({7201, 7202, 7200, 7204, 7203});
    air_session* record = protocol->session();
    if (!record) std::abort();
    if (with_secret) std::memcpy(record->verify_shared_secret, secret, 32);
    const bool mirror = (mode & 64) != 0;
    {
        air_fuzz::channel connection(protocol.get());
        const bytes iv(data + 17, data + 33);
        connection.request(setup_request(route, mirror, material, iv));
    }
    const bool stored = record->session_key_ready != 0 && record->session_key;
    if (stored && !can_unwrap) std::abort();
    if (intact && can_unwrap && (!stored || std::memcmp(record->session_key.get(), session_key, 16) != 0))
        std::abort();
    stream_key_install(nullptr);
    return 0;
}
