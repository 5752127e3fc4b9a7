/*
 * Unwraps a sender's key material into a session key through one of three interchangeable modules,
 * and keeps the module in force for the whole process. stream_key_from_setting builds the module,
 * stream_key_install publishes it under a lock, and stream_key_current hands out a share of it, so
 * a module replaced during a call lives until that caller lets go. Each unwrap zeroes the caller's
 * buffer first and writes a key there only on success, which is how a refusal leaves it zero.
 * Temporary copies of keys are wiped on the way out.
 */
#include "server/stream_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/platform/util/log.h"
#include "os/module.h"
#include "server/digest.h"
#include "server/evp_cipher.h"
#include "server/mv_app_hooks.h"

namespace {

constexpr size_t kKekBytes = 16;

// ---- "none"

class none_module final : public stream_key_unwrapper {
public:
    int unwrap(const stream_key_request&, uint8_t session_key[kStreamSessionKeyBytes]) override {
        std::memset(session_key, 0, kStreamSessionKeyBytes);
        return stream_key_rc::not_configured;
    }
    std::string_view announce_attribute() const override { return {}; }
    const char* kind() const override { return "none"; }
};

// ---- "test-envelope"

constexpr char kEnvelopeMagic[] = "TKW1";
constexpr size_t kMagicBytes = 4;
constexpr size_t kWrappedBytes = kStreamSessionKeyBytes + 8;  // RFC 3394 adds one 64-bit block
constexpr char kKekLabel[] = "TKW1-KEK";

// RFC 3394 key unwrap with AES-128 and the default initial value: false when the integrity
// check fails or the library refuses.
bool aes128_key_unwrap(const uint8_t kek[kKekBytes], const uint8_t wrapped[kWrappedBytes],
                       uint8_t out[kStreamSessionKeyBytes]) {
    const evp_cipher_ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    // OpenSSL requires this flag on the context before a wrap-mode cipher is initialised.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Scratch as large as the input; `out` is written only once the integrity check has passed.
    uint8_t plain[kWrappedBytes] = {};
    int n = 0, tail = 0;
    // The null IV selects the default initial value. The order of the tests matters: 24 bytes in
    // must give n = 16 before `plain + n` is used for the final call, which has nothing to add in
    // wrap mode.
    const bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_wrap(), nullptr, kek, nullptr) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), plain, &n, wrapped, static_cast<int>(kWrappedBytes)) == 1 &&
                    n == static_cast<int>(kStreamSessionKeyBytes) &&
                    EVP_DecryptFinal_ex(ctx.get(), plain + n, &tail) == 1 && tail == 0;
    if (ok) std::memcpy(out, plain, kStreamSessionKeyBytes);
    // Runs on failure too. Unlike a plain memset before return, OPENSSL_cleanse is not optimised
    // away.
    OPENSSL_cleanse(plain, sizeof plain);
    return ok;
}

class test_envelope_module final : public stream_key_unwrapper {
public:
    // Copies the key, so the caller may wipe its own buffer as soon as the module is made.
    explicit test_envelope_module(const uint8_t* test_kek) : has_test_kek_(test_kek != nullptr) {
        if (test_kek) std::memcpy(test_kek_, test_kek, kKekBytes);
    }
    ~test_envelope_module() override { OPENSSL_cleanse(test_kek_, sizeof test_kek_); }

    int unwrap(const stream_key_request& request, uint8_t session_key[kStreamSessionKeyBytes]) override {
        std::memset(session_key, 0, kStreamSessionKeyBytes);
        const uint8_t* m = request.material;
        // Layout by offset: 0-3 magic, 4-27 wrapped key, 28-71 zero (4 + 24 = 28, 72 - 28 = 44).
        // The magic is compared over four bytes, without the literal's NUL.
        if (!m || std::memcmp(m, kEnvelopeMagic, kMagicBytes) != 0 ||
            !std::all_of(m + kMagicBytes + kWrappedBytes, m + kStreamKeyMaterialBytes,
                         [](uint8_t b) { return b == 0; }))
            return stream_key_rc::refused;
        uint8_t kek[kKekBytes];
        // On false nothing has been written to `kek`, so this return has nothing to wipe.
        if (!key_encryption_key(request, kek)) return stream_key_rc::refused;
        const bool ok = aes128_key_unwrap(kek, m + kMagicBytes, session_key);
        OPENSSL_cleanse(kek, sizeof kek);
        return ok ? stream_key_rc::ok : stream_key_rc::refused;
    }
    std::string_view announce_attribute() const override { return "tkw1key"; }
    const char* kind() const override { return "test-envelope"; }

private:
    // A connection with a shared secret uses only the key derived from it: if the hash fails the
    // request is refused, with no fallback to the test key.
    bool key_encryption_key(const stream_key_request& request, uint8_t kek[kKekBytes]) const {
        if (!request.shared_secret) {
            if (!has_test_kek_) return false;
            std::memcpy(kek, test_kek_, kKekBytes);
            return true;
        }
        uint8_t hash[64];
        // The label goes in without its NUL, as 8 bytes directly followed by the secret; counting
        // the NUL would give a different key from the sender's.
        const bool ok = sha512({text_bytes(kKekLabel, sizeof kKekLabel - 1),
                                byte_span(request.shared_secret, request.shared_secret_length)},
                               hash);
        if (ok) std::memcpy(kek, hash, kKekBytes);
        OPENSSL_cleanse(hash, sizeof hash);
        return ok;
    }

    // Tells "no test key" apart from whatever bytes the array holds.
    bool has_test_kek_;
    uint8_t test_kek_[kKekBytes] = {};
};

// ---- "plugin:"

using unwrap_v1_fn = int (*)(const uint8_t material[72], const uint8_t* shared_secret, size_t secret_len,
                             uint8_t session_key[16]);
constexpr char kUnwrapSymbol[] = "vexo_key_unwrap_v1";
constexpr std::string_view kPluginPrefix = "plugin:";

// Adapts the library's C function to the module interface and owns the library along with it.
class plugin_module final : public stream_key_unwrapper {
public:
    plugin_module(std::unique_ptr<os::module> library, unwrap_v1_fn unwrap)
        : library_(std::move(library)), unwrap_(unwrap) {}

    int unwrap(const stream_key_request& request, uint8_t session_key[kStreamSessionKeyBytes]) override {
        std::memset(session_key, 0, kStreamSessionKeyBytes);
        if (!request.material) return stream_key_rc::refused;
        // The library writes into a local buffer, so bytes left by a call that then fails do not
        // reach the caller. Any nonzero result becomes `refused`.
        uint8_t key[kStreamSessionKeyBytes] = {};
        const int r = unwrap_(request.material, request.shared_secret,
                              request.shared_secret ? request.shared_secret_length : 0, key);
        if (r == 0) std::memcpy(session_key, key, sizeof key);
        OPENSSL_cleanse(key, sizeof key);
        return r == 0 ? stream_key_rc::ok : stream_key_rc::refused;
    }
    // The module's one export says nothing of ANNOUNCE.
    std::string_view announce_attribute() const override { return {}; }
    const char* kind() const override { return "plugin"; }

private:
    // `unwrap_` points into this library's code, so the library has to stay loaded as long as the
    // module can be called.
    std::unique_ptr<os::module> library_;
    unwrap_v1_fn unwrap_;
};

// Takes exactly 32 digits of either case, two to a byte: "3f" gives 3 << 4 | 15 = 63. A bad digit
// stops the loop with earlier bytes already written, so `out` counts only when the result is true.
bool parse_kek(std::string_view hex, uint8_t out[kKekBytes]) {
    if (hex.size() != 2 * kKekBytes) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < kKekBytes; ++i) {
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

struct installed_module {
    std::mutex lock;
    std::shared_ptr<stream_key_unwrapper> module;
};

installed_module& installed() {
    // Built on first use, with initialisation that C++ makes thread-safe, so it does not depend on
    // the order of static construction.
    static installed_module m;
    return m;
}

}  // namespace

std::unique_ptr<stream_key_unwrapper> make_stream_key_none() {
    return std::make_unique<none_module>();
}

std::unique_ptr<stream_key_unwrapper> make_stream_key_test_envelope(const uint8_t* test_kek) {
    return std::make_unique<test_envelope_module>(test_kek);
}

std::unique_ptr<stream_key_unwrapper> make_stream_key_plugin(std::unique_ptr<os::module> library) {
    if (!library) return nullptr;
    // The cast checks nothing: an export of this name with another signature would still be
    // accepted, so the type above must match the documented one exactly.
    const auto unwrap = reinterpret_cast<unwrap_v1_fn>(library->symbol(kUnwrapSymbol));
    if (!unwrap) return nullptr;
    return std::make_unique<plugin_module>(std::move(library), unwrap);
}

std::unique_ptr<stream_key_unwrapper> stream_key_from_setting(std::string_view module,
                                                              std::string_view test_kek_hex) {
    if (module.empty() || module == "none") return make_stream_key_none();
    if (module == "test-envelope") {
        uint8_t kek[kKekBytes];
        const bool have_kek = parse_kek(test_kek_hex, kek);
        // An empty setting fails to parse as well, but it is the normal way to have no test key
        // and is not logged.
        if (!have_kek && !test_kek_hex.empty())
            TVN_LOG(WARNING,
                    "stream_key_from_setting the test key is not 32 hexadecimal digits: only "
                    "connections with pair-verify unwrap");
        auto made = make_stream_key_test_envelope(have_kek ? kek : nullptr);
        // The module holds its own copy by now.
        OPENSSL_cleanse(kek, sizeof kek);
        return made;
    }
    // substr clamps the length, so a value shorter than the prefix simply compares unequal.
    if (module.substr(0, kPluginPrefix.size()) == kPluginPrefix) {
        const std::string file(module.substr(kPluginPrefix.size()));
        // The trusted loader takes plain file names from the program's folder only.
        if (auto made = make_stream_key_plugin(mv_hook_load_signed_module(file.c_str()))) return made;
        TVN_LOG(ERROR, "stream_key_from_setting the stream-key module cannot be loaded, file = "
                           << file << ": no stream-key module configured");
        return make_stream_key_none();
    }
    TVN_LOG(ERROR, "stream_key_from_setting unknown stream-key module, value = "
                       << std::string(module) << ": no stream-key module configured");
    return make_stream_key_none();
}

void stream_key_install(std::unique_ptr<stream_key_unwrapper> module) {
    // Null is replaced before the lock is taken, so the holder never receives an empty pointer
    // from here.
    std::shared_ptr<stream_key_unwrapper> next(module ? std::move(module) : make_stream_key_none());
    TVN_LOG(INFO, "stream_key_install module = " << next->kind());
    installed_module& m = installed();
    std::lock_guard hold(m.lock);
    m.module = std::move(next);
}

std::shared_ptr<stream_key_unwrapper> stream_key_current() {
    installed_module& m = installed();
    std::lock_guard hold(m.lock);
    // Filled in under the lock, so simultaneous first callers share one module.
    if (!m.module) m.module = make_stream_key_none();
    return m.module;
}
