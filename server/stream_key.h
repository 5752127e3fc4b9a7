// The session key of a sender's streams, taken from the 72 bytes of key material the sender
// hands over at stream set-up (SETUP "ekey", the "param1" of "/stream", an SDP attribute of
// ANNOUNCE). How a sender wraps its key is the sender's own scheme, so the receiver holds no
// scheme of its own: a stream-key module chosen by the settings unwraps the material, and
// without one every stream set-up that needs a key fails.
//
// Modules, by the value of the setting:
//   "none" (also empty or unknown)  always refuses (kNotConfigured); the protocol object
//                                   tells the application once per connection
//   "test-envelope"                 the test senders' envelope: "TKW1", then the RFC 3394
//                                   AES-128 key wrap of the session key (24 bytes), then 44
//                                   zero bytes. The key-encryption key is the first 16 bytes
//                                   of SHA-512("TKW1-KEK" | the pair-verify shared secret);
//                                   without pair-verify it is the run's test key from the
//                                   settings, and there is none built in
//   "plugin:<file name>"            a shared library from the program's folder, loaded only
//                                   when the application's trusted loader accepts its
//                                   signature, exporting
//                                     int vexo_key_unwrap_v1(const uint8_t material[72],
//                                         const uint8_t* shared_secret, size_t secret_len,
//                                         uint8_t session_key[16]);   0 on success
//
// The installed module is process-wide; it is called on the application worker thread, one
// stream set-up at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace os {
class module;
}

inline constexpr size_t kStreamKeyMaterialBytes = 72;
inline constexpr size_t kStreamSessionKeyBytes = 16;

// Where in the stream set-up the key material came from.
enum class stream_key_origin : uint8_t {
    setup_ekey = 0,     // property-list SETUP, "ekey"
    stream_param1 = 1,  // POST "/stream" of the mirroring connection, "param1"
    announce = 2,       // ANNOUNCE, the module's SDP attribute
};

struct stream_key_request {
    stream_key_origin origin = stream_key_origin::setup_ekey;
    const uint8_t* material = nullptr;       // kStreamKeyMaterialBytes
    const uint8_t* shared_secret = nullptr;  // the connection's pair-verify secret; null without one
    size_t shared_secret_length = 0;
    std::string_view sender_model;  // SETUP "model"
    std::string_view sender_build;  // SETUP "osBuildVersion"
    bool legacy = false;            // the sender used ANNOUNCE or "/stream.xml"
};

namespace stream_key_rc {
inline constexpr int ok = 0;
inline constexpr int not_configured = 1;  // the "none" module
inline constexpr int refused = 2;         // the material does not unwrap
}  // namespace stream_key_rc

class stream_key_unwrapper {
public:
    virtual ~stream_key_unwrapper() = default;

    // The session key into `session_key`: stream_key_rc::ok, else it is left zero.
    virtual int unwrap(const stream_key_request& request, uint8_t session_key[kStreamSessionKeyBytes]) = 0;
    // The SDP attribute (without "a=" and ":") whose base64 value is the material in ANNOUNCE;
    // empty when the module reads none.
    virtual std::string_view announce_attribute() const = 0;
    // The module's kind, for logs: "none", "test-envelope" or "plugin".
    virtual const char* kind() const = 0;
};

// The module that refuses every request.
std::unique_ptr<stream_key_unwrapper> make_stream_key_none();
// The test senders' envelope; `test_kek` (16 bytes, or null) unwraps for connections without
// a pair-verify secret.
std::unique_ptr<stream_key_unwrapper> make_stream_key_test_envelope(const uint8_t* test_kek);
// The module around a loaded library; null when it lacks vexo_key_unwrap_v1.
std::unique_ptr<stream_key_unwrapper> make_stream_key_plugin(std::unique_ptr<os::module> library);

// The module a setting names: `module` as in the header comment, `test_kek_hex` the test key
// as 32 hexadecimal digits (empty: none). A plug-in that cannot be loaded, a test key that is
// malformed and an unknown value are logged (never the key), and fall back as named above.
std::unique_ptr<stream_key_unwrapper> stream_key_from_setting(std::string_view module,
                                                              std::string_view test_kek_hex);

// The process-wide module: "none" until one is installed; installing null installs "none".
void stream_key_install(std::unique_ptr<stream_key_unwrapper> module);
std::shared_ptr<stream_key_unwrapper> stream_key_current();
