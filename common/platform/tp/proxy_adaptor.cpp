/*
 * Passes proxy credential questions to a registered provider, hands the answers to the waiting
 * sockets, and keeps the list of connect workers. A question leaves through require_proxy_auth and
 * its answer comes back separately through set_auth, with the socket itself as the link between
 * them. The provider pair and the worker list share the adaptor's lock, which is released before
 * the provider is called or a worker is stopped.
 */
#include "common/platform/tp/proxy_adaptor.h"

#include <algorithm>
#include <string>

#include "common/platform/util/log.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {
constexpr size_t kMaxAuthText = 511;
}

proxy_adaptor_t::~proxy_adaptor_t() {
    // Runs before the members are destroyed, so the list and the lock still exist while workers
    // stop.
    stop_connect_wrapper_thr();
}

int proxy_adaptor_t::set_auth_provider(auth_provider_f provider, void* argument) {
    if (!current_thread()) return rc::not_allowed;
    lock_guard_t<thread_mutex_recursive> guard(this);
    provider_ = provider;
    provider_argument_ = argument;
    return rc::ok;
}

int proxy_adaptor_t::require_proxy_auth(const char* host, uint16_t port, const char* credentials,
                                        int64_t flags, void* connector) {
    auth_provider_f provider;
    void* argument;
    {
        // Function and argument are copied together, so a concurrent set_auth_provider cannot pair
        // one registration's function with another's argument. The call below then runs without
        // this lock, however long the provider takes.
        lock_guard_t<thread_mutex_recursive> guard(this);
        provider = provider_;
        argument = provider_argument_;
    }
    TVN_LOG(INFO, "proxy_adaptor_t::require_proxy_auth"
                      << ", proxy = " << (host ? host : "") << ", wport = " << port << ", flags = " << flags
                      << ", args = " << connector << ", m_proxy_auth_provider_args = " << argument
                      << ", this = " << static_cast<const void*>(this));
    if (!provider) return rc::not_started;
    const std::string text = credentials ? credentials : "";
    // Only the first colon splits: "bob:a:b" gives user "bob" and password "a:b". Without a colon,
    // npos makes substr take the whole text as the user.
    const size_t colon = text.find(':');
    const std::string user = text.substr(0, colon);
    const std::string password = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    return provider(host, port, user.empty() ? nullptr : user.c_str(),
                    password.empty() ? nullptr : password.c_str(), connector, flags, argument);
}

int proxy_adaptor_t::set_auth(const char* user, const char* password, proxy_auth_socket_it* socket) {
    if (!socket) return rc::bad_argument;
    std::string text = user ? user : "";
    if (password) text += std::string(":") + password;
    // The limit covers the joined text: a user and a password of 300 characters each make 601, and
    // the cut leaves 210 of the password.
    if (text.size() > kMaxAuthText) text.resize(kMaxAuthText);
    // The credentials go in before the notification, so they are in place when "AUTH_SET" arrives.
    // They stay set even if a later step fails. The pointer is into a local string and ends with
    // this call.
    socket->set_opt(proxy_auth_socket_it::kOptCredentials, text.data());
    ref_auto_ptr<thread_wrapper_t> thread;
    if (socket->get_opt(observer_it::kBoundThread, &thread) != rc::ok || !thread) return rc::not_allowed;
    if (add_observer(socket, 0, "AUTH_SET", thread.get()) != rc::ok) return rc::system_failure;
    notify(true, false);
    return rc::ok;
}

int set_auth_provider(proxy_adaptor_t::auth_provider_f provider, void* argument) {
    return proxy_adaptor_t::instance()->set_auth_provider(provider, argument);
}

int set_auth(const char* user, const char* password, proxy_auth_socket_it* socket) {
    return proxy_adaptor_t::instance()->set_auth(user, password, socket);
}

int proxy_adaptor_t::add_connect_wrapper_thr(thread_wrapper_t* worker) {
    if (!worker) return rc::bad_argument;
    lock_guard_t<thread_mutex_recursive> guard(this);
    if (std::find(workers_.begin(), workers_.end(), worker) != workers_.end()) {
        TVN_LOG(WARNING, "proxy_adaptor_t::add_connect_wrapper_thr already available");
        return rc::already_done;
    }
    TVN_LOG(INFO, "proxy_adaptor_t::add_connect_wrapper_thr"
                      << ", thr = " << static_cast<const void*>(worker));
    workers_.emplace_back(worker);
    return rc::ok;
}

int proxy_adaptor_t::remove_connect_wrapper_thr(thread_wrapper_t* worker) {
    lock_guard_t<thread_mutex_recursive> guard(this);
    auto it = std::find(workers_.begin(), workers_.end(), worker);
    if (it == workers_.end()) {
        TVN_LOG(WARNING, "proxy_adaptor_t::remove_connect_wrapper_thr  has been not found");
        return rc::not_found;
    }
    TVN_LOG(INFO, "proxy_adaptor_t::remove_connect_wrapper_thr");
    // Drops the list's reference without calling stop(), which stays the caller's business.
    workers_.erase(it);
    return rc::ok;
}

void proxy_adaptor_t::stop_connect_wrapper_thr() {
    TVN_LOG(INFO, "proxy_adaptor_t::stop_connect_wrapper_thr");
    std::vector<ref_auto_ptr<thread_wrapper_t>> workers;
    {
        lock_guard_t<thread_mutex_recursive> guard(this);
        // Empties the list in one step, so a second call finds nothing to stop. The local vector
        // keeps the workers referenced until every stop() has returned; one registered after the
        // swap is left for the next call.
        workers.swap(workers_);
    }
    for (auto& w : workers)
        w->stop();
}

size_t proxy_adaptor_t::worker_count() {
    lock_guard_t<thread_mutex_recursive> guard(this);
    return workers_.size();
}

}  // namespace tvn
