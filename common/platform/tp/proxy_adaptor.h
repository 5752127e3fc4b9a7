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

class proxy_adaptor_t final : public observer_holder_t, public lazy_instance<proxy_adaptor_t> {
public:
    // result = provider(host, port, user or null, password or null, connector, flags, argument)
    using auth_provider_f = int (*)(const char* host, uint16_t port, const char* user, const char* password,
                                    void* connector, int64_t flags, void* argument);

    proxy_adaptor_t() = default;
    ~proxy_adaptor_t() override;

    // 0; a null function removes the provider.
    int set_auth_provider(auth_provider_f provider, void* argument);
    // Asks the application for the credentials of the proxy at host:port: the provider's
    // result; 9 without a provider. The credentials text given splits at its first ":" into
    // user and password (an empty part is passed as null). Never logs credentials.
    int require_proxy_auth(const char* host, uint16_t port, const char* credentials, int64_t flags,
                           void* connector);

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

}  // namespace tvn
