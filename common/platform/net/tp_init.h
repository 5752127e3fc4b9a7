// Start-up and shut-down of the socket library and its process-wide state. Everything the
// library keeps (the network thread, the DNS provider, the TLS contexts, the proxy adaptor, the adapter
// snapshot) also appears on first use; the counted tp_init / tp_uninit pair is for hosts that
// want to configure TLS and to release all of it at a known point.
#pragma once

#include <cstdint>
#include <optional>

namespace tvn {

// The TLS configuration tp_init passes on to the chosen context (ssl_ctx_t::init).
struct tls_config_args {
    int32_t type = 0;  // 6 … 20; 8, 11, 14 and 17 configure the server context
    // Unset: the client context verifies the server (1), the server context asks for no
    // client certificate (0). Not verifying a server is a choice made here, never a default.
    std::optional<int32_t> verify_mode;
    const char* key_file = nullptr;
    const char* cert_file = nullptr;
    const char* cipher_list = nullptr;
    const char* const* sub_names = nullptr;  // null-ended name lists, each may be null
    const char* const* signed_for_names = nullptr;
    const char* const* issuer_names = nullptr;
    const char* const* subject_names = nullptr;
    uint64_t options = 0;
};

// "TP has been built on: <date> at <time>", at most 127 characters; the buffer's address.
const char* tp_build_banner(char (*out)[128] = nullptr);

// TLS types whose contexts accept connections.
constexpr bool tls_type_is_server(int32_t type) {
    return type == 8 || type == 11 || type == 14 || type == 17;
}

// Counted start-up: the first call sets up the TLS layer and the base library, configures a
// TLS context from args, initialises libcurl and takes the adapter snapshot. Always 0 (the
// configuration's own result is tp_configure_tls's).
int tp_init(const tls_config_args& args);
// The configuration step alone: 10 when the chosen context already holds an OpenSSL
// context; 2 for a type of 18 or more; else ssl_ctx_t::init's result.
int tp_configure_tls(const tls_config_args& args);
// The base library's shut-down result when this call ended the last start-up; otherwise the
// count before the call.
int tp_uninit();
int tp_init_count();

// The client TLS context's trust locations: 0; 999 when OpenSSL refuses or it is not there.
int tp_load_verify_locations(const char* file, const char* path);

// The connected Wi-Fi network's name into buffer (see tp_copy_wifi_name); the lookup's result
// (the signal quality, −1 when nothing is connected).
int tp_get_wifi_name(char* buffer, uint32_t* length);
// Empty name: *length = 0. A name that does not fit: its first *length − 1 bytes and a NUL,
// *length decreased by 1. Otherwise the bytes without terminator and *length = their count.
// Never writes beyond *length bytes.
void tp_copy_wifi_name(const char* name, uint32_t name_length, char* buffer, uint32_t* length);

// The process-wide adapter snapshot: 0 taken; 10 one exists. Freed: 0; 9 none.
int tp_take_adapters();
int tp_free_adapters();

}  // namespace tvn
