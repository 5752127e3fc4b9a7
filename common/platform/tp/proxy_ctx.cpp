#include "common/platform/tp/proxy_ctx.h"

#include "common/platform/util/log.h"
#include "common/platform/util/result.h"

namespace tvn {

namespace {
constexpr size_t kMaxCredentials = 1023;
}

ref_auto_ptr<proxy_ctx_t> proxy_ctx_t::create(int32_t type, const char* host, uint16_t port,
                                              const char* credentials, proxy_ctx_t* chain) {
    ref_auto_ptr<proxy_ctx_t> entry(new proxy_ctx_t());  // private constructor; `entry` holds it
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

proxy_ctx_t::~proxy_ctx_t() {
    // Only the previous entry holds this one, so it is gone (or unlinked) already; the next
    // entry loses its back link before this one's reference to it is dropped.
    if (next_) next_->prev_ = nullptr;
}

const proxy_ctx_t* proxy_ctx_t::first() const {
    const proxy_ctx_t* e = this;
    while (e->prev_)
        e = e->prev_;
    return e;
}

proxy_ctx_t* proxy_ctx_t::head() {
    return const_cast<proxy_ctx_t*>(first());
}

bool proxy_ctx_t::in_same_chain(const proxy_ctx_t* other) const {
    return other && other->first() == first();
}

size_t proxy_ctx_t::chain_length() const {
    size_t n = 0;
    for (const proxy_ctx_t* e = first(); e; e = e->next())
        ++n;
    return n;
}

int proxy_ctx_t::append(proxy_ctx_t* other) {
    if (!other) return rc::bad_argument;
    // An entry with a previous one sits in a chain already (this one or another): linking it
    // here too would leave two entries pointing at it.
    if (other->prev_ || in_same_chain(other)) return rc::already_done;
    proxy_ctx_t* last = this;
    while (last->next())
        last = last->next();
    last->next_ = other;
    other->prev_ = last;
    return rc::ok;
}

ref_auto_ptr<proxy_ctx_t> proxy_ctx_t::unlink() {
    // The previous entry may hold the only reference to this one.
    ref_auto_ptr<proxy_ctx_t> self(this);
    ref_auto_ptr<proxy_ctx_t> next = std::move(next_);
    proxy_ctx_t* prev = prev_;
    prev_ = nullptr;
    if (next) next->prev_ = prev;
    if (prev) prev->next_ = next;
    return next;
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
    for (proxy_ctx_t* e = head(); e; e = e->next())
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
