// The process-wide proxy adaptor. Two jobs:
// - Credentials: when a proxy asks for them, a connector registers itself as an "AUTH_GET"
//   observer here and has the adaptor notify it on its own thread; the connector then calls
//   require_proxy_auth, which hands the question to the provider function the application
//   registered. The application's answer reaches the connector later as "AUTH_SET", after
//   the entry's credentials were set.
// - Worker threads: the connectors that run blocking proxy connects register their worker
//   threads, so that library shut-down can stop them all before the adaptor goes.
#pragma once

#include <cstdint>
#include <vector>

#include "common/platform/util/lazy_instance.h"
#include "common/platform/util/observer.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

// A connecting socket that waits for proxy credentials: set_auth hands it the text through
// its credentials option and tells it "AUTH_SET" on the thread it is bound to (its option
// 1, kBoundThread, which answers a thread_wrapper_t reference).
class proxy_auth_socket_it : public observer_it {
public:
    static constexpr int32_t kOptCredentials = 100;  // set: the text, "user:password" or "user"
    virtual int set_opt(int32_t option, void* value) = 0;
    virtual int get_opt(int32_t option, void* out) = 0;
};

class proxy_adaptor_t final : public observer_holder_t, public lazy_instance<proxy_adaptor_t> {
public:
    // result = provider(host, port, user or null, password or null, connector, flags, argument)
    using auth_provider_f = int (*)(const char* host, uint16_t port, const char* user, const char* password,
                                    void* connector, int64_t flags, void* argument);

    proxy_adaptor_t() = default;
    ~proxy_adaptor_t() override;

    // 0; 12 from a thread the library does not manage (the provider is called on the
    // connectors' threads and answers through set_auth there). A null function removes the
    // provider.
    int set_auth_provider(auth_provider_f provider, void* argument);
    // Asks the application for the credentials of the proxy at host:port: the provider's
    // result; 9 without a provider. The credentials text given splits at its first ":" into
    // user and password (an empty part is passed as null). Never logs credentials.
    int require_proxy_auth(const char* host, uint16_t port, const char* credentials, int64_t flags,
                           void* connector);

    // The application's answer for a waiting socket: its credentials option gets "user:password"
    // (only the user without a password; 511 characters at most), then it is registered as an
    // "AUTH_SET" observer for its bound thread and every observer is told. 0; 2 null socket;
    // 12 the socket names no bound thread; 999 the registration failed (also when the socket
    // is registered already). Credentials never reach the log.
    int set_auth(const char* user, const char* password, proxy_auth_socket_it* socket);

    // A worker is held while registered: 0; 2 null; 10 already registered.
    int add_connect_wrapper_thr(thread_wrapper_t* worker);
    int remove_connect_wrapper_thr(thread_wrapper_t* worker);  // 0; 5 not registered
    // Stops every registered worker and forgets it, outside the adaptor's lock (a stopping
    // worker may still call into the adaptor).
    void stop_connect_wrapper_thr();
    size_t worker_count();

private:
    auth_provider_f provider_ = nullptr;
    void* provider_argument_ = nullptr;
    std::vector<ref_auto_ptr<thread_wrapper_t>> workers_;
};

// The two application calls on the process-wide adaptor.
int set_auth_provider(proxy_adaptor_t::auth_provider_f provider, void* argument);
int set_auth(const char* user, const char* password, proxy_auth_socket_it* socket);

}  // namespace tvn
