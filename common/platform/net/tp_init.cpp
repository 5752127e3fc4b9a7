/*
 * Counts the users of the socket library and does the process-wide work at both ends of that
 * count: the call that raises it from 0 sets up, the call that brings it back to 0 takes down.
 * Start-up begins with the TLS layer and the base library, on which the later steps build.
 * Shut-down stops the worker threads before it resets the TLS contexts, and clears the TLS layer
 * last.
 */
#include "common/platform/net/tp_init.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/platform/net/dns_provider.h"
#include "common/platform/net/net_adaptors.h"
#include "common/platform/tp/proxy_adaptor.h"
#include "common/platform/tp/ssl_ctx.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_mgr.h"

namespace tvn {
namespace {

constexpr int32_t kFirstRefusedTlsType = 18;
// Thread types stopped at shut-down: the network thread and the library's other workers.
constexpr int32_t kLibraryThreadTypes[] = {thread_type::network, 5, 6, 12};

std::atomic<int32_t> g_init_count{0};
char g_banner[128];

}  // namespace

const char* tp_build_banner(char (*out)[128]) {
    char* buffer = out ? *out : g_banner;
    std::snprintf(buffer, 128, "%s has been built on: %s at %s", "TP", __DATE__, __TIME__);
    return buffer;
}

int tp_init(const tls_config_args& args) {
    tp_build_banner();
    // fetch_add hands back the count before the call, so a second host gets 0 at once and its args
    // go unread.
    if (g_init_count.fetch_add(1) != 0) return rc::ok;
    tls_layer_setup();
    util_init();
    tp_configure_tls(args);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    tp_take_adapters();
    return rc::ok;
}

int tp_configure_tls(const tls_config_args& args) {
    const bool server = tls_type_is_server(args.type);
    // has_instance is asked first, so that this check does not itself bring a context into being.
    // A context that exists but holds no OpenSSL context still counts as not configured.
    const bool configured = server ? ssl_svr_ctx_t::has_instance() && ssl_svr_ctx_t::instance()->ssl_ctx()
                                   : ssl_cli_ctx_t::has_instance() && ssl_cli_ctx_t::instance()->ssl_ctx();
    if (configured) return rc::already_done;
    if (args.type >= kFirstRefusedTlsType) return rc::bad_argument;
    ssl_ctx_t* ctx = server ? static_cast<ssl_ctx_t*>(ssl_svr_ctx_t::instance())
                            : static_cast<ssl_ctx_t*>(ssl_cli_ctx_t::instance());
    if (!ctx) return rc::not_started;
    // Unset, the client verifies the server and the server asks for no client certificate.
    const int32_t verify_mode = args.verify_mode.value_or(server ? 0 : ssl_verify::peer);
    return ctx->init(verify_mode, args.type, args.key_file, args.cert_file, args.cipher_list, args.sub_names,
                     args.signed_for_names, args.issuer_names, args.subject_names, args.options);
}

int tp_uninit() {
    // With a count of 3 the call returns 3 and leaves 2; the call that finds 1 goes on to the
    // shut-down.
    const int32_t before = g_init_count.fetch_sub(1);
    if (before != 1) return before;
    if (thread_mgr_t* mgr = thread_mgr_t::existing()) {
        if (dns_provider_t::has_instance()) dns_provider_t::reset_instance();  // stops it first
        for (const int32_t type : kLibraryThreadTypes)
            mgr->stop_threads_of_type(type);
    }
    ssl_cli_ctx_t::reset_instance();
    ssl_svr_ctx_t::reset_instance();
    if (proxy_adaptor_t::has_instance()) {
        proxy_adaptor_t::instance()->stop_connect_wrapper_thr();
        proxy_adaptor_t::reset_instance();
        curl_global_cleanup();
    }
    tls_global_reset_instance();
    tp_free_adapters();
    // Kept aside because the TLS layer is cleared after the base library, whose result the caller
    // gets.
    const int result = util_uninit();
    tls_layer_clear_setup();
    return result;
}

int tp_init_count() {
    return g_init_count.load();
}

int tp_load_verify_locations(const char* file, const char* path) {
    ssl_cli_ctx_t* ctx = ssl_cli_ctx_t::instance();
    return ctx ? ctx->load_verify_locations(file, path) : rc::system_failure;
}

int tp_get_wifi_name(char* buffer, uint32_t* length) {
    std::string ssid;
    const int result = net_adaptors_t::get_wifi_signal(&ssid);
    tp_copy_wifi_name(ssid.data(), static_cast<uint32_t>(ssid.size()), buffer, length);
    return result;
}

void tp_copy_wifi_name(const char* name, uint32_t name_length, char* buffer, uint32_t* length) {
    if (name_length == 0 || *length == 0) {
        *length = 0;
        return;
    }
    // An exact fit counts as too long. With *length 4, a name of 4 bytes gives 3 bytes and a NUL,
    // and *length 3; a name of 3 bytes is copied whole without a NUL, also with *length 3.
    if (name_length >= *length) {
        *length -= 1;
        std::memcpy(buffer, name, *length);
        buffer[*length] = 0;
        return;
    }
    std::memcpy(buffer, name, name_length);
    *length = name_length;
}

int tp_take_adapters() {
    return net_adaptors_t::init_cache();
}

int tp_free_adapters() {
    return net_adaptors_t::release_cache();
}

}  // namespace tvn
