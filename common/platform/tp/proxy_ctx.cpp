#include "common/platform/tp/proxy_ctx.h"

#include "common/platform/util/log.h"
#include "common/platform/util/result.h"

namespace tvn {

namespace {
constexpr size_t kMaxCredentials = 1023;
}

ref_auto_ptr<proxy_ctx_t> proxy_ctx_t::create(int32_t type, const char* host, uint16_t port,
                                              const char* credentials, proxy_ctx_t* chain) {
    ref_auto_ptr<proxy_ctx_t> entry(new proxy_ctx_t());
    entry->type_ = type;
    entry->host_ = host ? host : "";
    entry->port_ = port;
    if (credentials) entry->set_credentials(credentials);
    TVN_LOG(INFO, "proxy_ctx_t::proxy_ctx_t() "
                      << (credentials ? "with authentication *********" : "without authentication")
                      << ", this = " << static_cast<const void*>(entry.get()));
    if (chain) chain->append(entry.get());
    return entry;
}

int proxy_ctx_t::append(proxy_ctx_t* other) {
    if (!other) return rc::bad_argument;
    // The same chain seen from either side: other's tail is reached from this one's head
    // only through this chain, so walking both forward finds a shared entry.
    for (const proxy_ctx_t* a = this; a; a = a->next())
        for (const proxy_ctx_t* b = other; b; b = b->next())
            if (a == b) return rc::already_done;
    proxy_ctx_t* last = this;
    while (last->next())
        last = last->next();
    last->next_ = other;
    return rc::ok;
}

std::string proxy_ctx_t::to_string() const {
    return host_ + ":" + std::to_string(port_);
}

bool proxy_ctx_t::all_exhausted() const {
    for (const proxy_ctx_t* e = this; e; e = e->next())
        if (e->state_ != proxy_state::used_up) return false;
    return true;
}

void proxy_ctx_t::reactivate_all() {
    for (proxy_ctx_t* e = this; e; e = e->next())
        if (e->state_ == proxy_state::used_up) e->state_ = proxy_state::to_try;
}

void proxy_ctx_t::set_authentication(const char* user, const char* password) {
    TVN_LOG(INFO, "proxy_ctx_t::set_authentication username **** password ****"
                      << ", this = " << static_cast<const void*>(this));
    std::string text = user ? user : "";
    if (password) text += std::string(":") + password;
    set_credentials(text);
}

void proxy_ctx_t::set_credentials(const std::string& text) {
    credentials_ = text.substr(0, kMaxCredentials);
}

}  // namespace tvn
