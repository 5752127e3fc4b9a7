// One proxy an outgoing connection may pass, and the chain of proxies a connector walks in
// order until one of them works. The context a socket is given is the chain's first entry.
//
// An entry's state tells the connector whether to try it: 2 when created (still to try), 0
// used up or failed for the current attempt, 1 worked. When every entry is used up the
// connector re-activates the chain once and tries again.
//
// The chain is doubly linked: an entry holds a reference to the next one and only a plain
// pointer back, so that a chain is freed once nobody holds its head. An entry belongs to at
// most one chain. A chain is used by one connector at a time and has no lock. Credentials
// never reach the log.
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/util/ref_count.h"

namespace tvn {

// Proxy types.
namespace proxy_type {
inline constexpr int32_t http = 0;
inline constexpr int32_t http_1_0 = 1;
inline constexpr int32_t socks4 = 2;
inline constexpr int32_t socks5 = 3;
inline constexpr int32_t direct = 999;  // no proxy: a direct connection as a chain entry
}  // namespace proxy_type

// Entry states.
namespace proxy_state {
inline constexpr int32_t used_up = 0;
inline constexpr int32_t worked = 1;
inline constexpr int32_t to_try = 2;
}  // namespace proxy_state

class proxy_ctx_t final : public ref_count_t<null_lock> {
public:
    // A new entry (state 2) appended at the end of chain when one is given. credentials: the
    // user, ":" and the password, or only the user; null for none.
    static ref_auto_ptr<proxy_ctx_t> create(int32_t type, const char* host, uint16_t port,
                                            const char* credentials, proxy_ctx_t* chain);

    // Links other (with the entries after it) after the last entry: 0; 2 null; 10 already in
    // this chain, or other has a previous entry in another chain.
    int append(proxy_ctx_t* other);
    // Takes this entry out of its chain, joining its neighbours: the former next entry.
    ref_auto_ptr<proxy_ctx_t> unlink();
    // The chain's first entry (this one when it has no previous entry).
    proxy_ctx_t* head();
    bool in_same_chain(const proxy_ctx_t* other) const;
    // Entries of the whole chain, before and after this one.
    size_t chain_length() const;

    // host ":" port in decimal.
    std::string to_string() const;
    std::string get_proxy() const { return to_string(); }

    // True when this entry and every one after it is used up.
    bool all_exhausted() const;
    // Every used-up entry of the whole chain, from its head, becomes "to try" again; other
    // states stay.
    void reactivate_all();

    // user ":" password (only the user without a password), cut to 1023 characters.
    void set_authentication(const char* user, const char* password);
    void set_credentials(const std::string& text);

    proxy_ctx_t* next() const { return next_.get(); }
    proxy_ctx_t* previous() const { return prev_; }
    const std::string& get_proxy_host() const { return host_; }
    uint16_t get_proxy_port() const { return port_; }
    int32_t get_type() const { return type_; }
    const std::string& credentials() const { return credentials_; }
    int32_t state() const { return state_; }
    void set_state(int32_t state) { state_ = state; }
    // The value a socket reports for the entry that worked (its option 19).
    int32_t flags() const { return flags_; }
    void set_flags(int32_t flags) { flags_ = flags; }
    // The proxy-authentication methods last used with this entry (a libcurl mask).
    int64_t auth_type() const { return auth_type_; }
    void set_auth_type(int64_t mask) { auth_type_ = mask; }

private:
    proxy_ctx_t() = default;
    ~proxy_ctx_t() override;
    const proxy_ctx_t* first() const;

    ref_auto_ptr<proxy_ctx_t> next_;
    proxy_ctx_t* prev_ = nullptr;  // the previous entry holds this one, so it outlives the link
    std::string host_;
    uint16_t port_ = 0;
    int32_t type_ = proxy_type::http;
    std::string credentials_;
    int32_t state_ = proxy_state::to_try;
    int32_t flags_ = 0;
    int64_t auth_type_ = 0;
};

}  // namespace tvn
