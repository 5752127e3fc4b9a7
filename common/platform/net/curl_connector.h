// Outgoing TCP connections through proxies. curl_connector_t walks the chain of proxy entries
// it was given and lets libcurl open the connection, in connect-only mode, through the first
// entry that works: an HTTP proxy (CONNECT tunnel, with proxy authentication), a SOCKS4 or
// SOCKS5 proxy, or a direct connection. The socket libcurl opened is then taken over and
// finished like a TCP connection: the owner gets a socket_io_tcp_t and the sink
// on_connect_ex(0).
//
// libcurl blocks, so each connector has a worker thread (connect_curl_wrapper_t). The
// network thread posts "CURL_CONNECT" to it; the worker tries the entries and posts the
// outcome back as "CURL_ONCONNECT". A proxy that asks for credentials (401, 403, 407) is
// first tried again once with the credentials the entry already has and the strongest
// method it offered; after that the application is asked through the proxy adaptor
// ("AUTH_GET"), and its answer ("AUTH_SET") starts a new attempt. Credentials never reach
// the log.
//
// Reports besides those of every connector: 805 the application gave no credentials, 806 no
// entry worked.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/platform/net/connector.h"
#include "common/platform/net/ssl_connector.h"
#include "common/platform/tp/proxy_adaptor.h"
#include "common/platform/tp/proxy_ctx.h"
#include "common/platform/util/lock.h"
#include "common/platform/util/observer.h"
#include "common/platform/util/thread_base.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/timer.h"

namespace tvn {

// The worker of one connector: a managed thread whose loop waits at most 30 ms for a
// message and then pumps, and an observer holder through which notifications are posted.
class connect_curl_wrapper_t final : public observer_holder_t, public thread_wrapper_t {
public:
    static constexpr int32_t kType = 1024;

    connect_curl_wrapper_t();
    ~connect_curl_wrapper_t() override;

    void* query(uint32_t id, uint32_t version) override { return thread_wrapper_t::query(id, version); }

    // 0; 10 already running; 999 the thread could not start. Registers the worker with the
    // proxy adaptor, so that library shut-down can stop it.
    int start();
    // Stops the loop and waits for the thread (on the worker itself: only asks it to stop);
    // unregisters from the proxy adaptor. 9 when not running.
    int join();
    using thread_wrapper_t::join;  // the timed join stays the base's
    int stop() override { return join(); }
    bool is_running() const override { return running_.load(std::memory_order_acquire); }
    bool on_worker() const { return calling_thread_id() == os_thread_.get_thread_id(); }

private:
    static void body(void* self);

    thread_mutex start_lock_;
    thread_base_t os_thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
};

class curl_connector_t : public counted_interfaces_t<tcp_connector_t, proxy_auth_socket_it>,
                         public safe_obj<curl_connector_t, thread_mutex_recursive> {
public:
    // Results and reasons.
    static constexpr int kInitFailed = 803;
    static constexpr int kStarted = 804;
    static constexpr int kNoCredentials = 805;
    static constexpr int kNoProxyWorked = 806;
    // Options of set_opt and get_opt.
    static constexpr int32_t kOptCredentials = 100;  // set: text of the current entry
    static constexpr int32_t kOptReturnCode = 101;   // set: pointer to int
    static constexpr int32_t kOptHandle = 102;       // get: the libcurl handle
    static constexpr int32_t kOptType = 103;         // get: the current entry's type (999 none)
    // Status.
    static constexpr int32_t kNew = 0;
    static constexpr int32_t kConnecting = 1;
    static constexpr int32_t kDone = 2;
    static constexpr int32_t kClosed = 3;
    // Every method except the Internet-Explorer digest variant: what is offered is learned.
    static constexpr long kAuthAny = -17;
    static constexpr long kTimeoutMs = 10000;
    static constexpr uint32_t kCloseDelayMs = 60000;

    // A connector through proxy (the first entry of a chain); no reference taken. Starts its
    // worker. Made and used on the network thread.
    static curl_connector_t* create(proxy_ctx_t* proxy);

    // 804 an attempt started on the worker; 806 no usable entry; 2 missing arguments on the
    // first call.
    int connect(async_socket_sink_it* sink, async_socket_it* owner, io_repo_t* repo, socket_ctx_t* remote,
                socket_ctx_t* local) override;
    // Stops the walk. While an attempt still runs on the worker, the final close waits 60 s
    // (the worker may still use what it would free).
    int close(int32_t reason) override;
    bool is_blocked_auth() override { return m_blocked_auth; }

    int on_write(int fd) override;
    int on_read(int fd) override;
    int on_close(int fd, uint32_t mask) override;
    void timer_work(timer_it* timer) override;

    void on_notify(const char* name, intptr_t value) override;
    int set_opt(int32_t option, void* value) override;
    int get_opt(int32_t option, void* out) override;

    int32_t status() const { return m_status.load(std::memory_order_acquire); }
    long authen_type() const { return m_authen_type; }
    int proxy_return_code() const { return m_proxy_return_code; }

protected:
    explicit curl_connector_t(proxy_ctx_t* proxy);
    ~curl_connector_t() override;

    // The code a deferred failure report carries: a TLS verification code, else 0.
    virtual int32_t verify_code() const { return 0; }

private:
    static int close_socket_cb(void* self, int fd);

    // The worker's walk over the entries (the "CURL_CONNECT" notification).
    int easy_perform();
    // One entry: the handle set up for it and libcurl's result.
    int perform_entry(proxy_ctx_t* entry);
    void post_onconnect();
    // The outcome, back on the network thread.
    void on_connect_result();
    void ask_application();
    int attach_curl_fd();
    void cleanup_handle();
    void fail(int32_t reason);
    bool is_http(const proxy_ctx_t* entry) const;

    void* m_curl = nullptr;
    ref_auto_ptr<connect_curl_wrapper_t> worker_;
    ref_auto_ptr<proxy_ctx_t> m_proxy_ctx;
    proxy_ctx_t* m_current_proxy = nullptr;
    bool m_blocked_auth = false;
    long m_authen_type = kAuthAny;
    bool m_retry_cached_auth = false;
    int m_proxy_return_code = 0;
    std::atomic<int32_t> m_status{kNew};
    std::atomic<bool> cancelled_{false};
    // The socket the connection was taken over as: libcurl must not close it any more.
    std::atomic<int> adopted_fd_{-1};
    timer_elem_t delay_timer_;
    ref_auto_ptr<curl_connector_t> delay_hold_;
};

// The same through a proxy, then the client TLS handshake on the taken-over connection, as
// the TLS connector runs it. A failed handshake is reported with the verification code, or
// 502 without one.
class curl_ssl_connector_t final : public curl_connector_t {
public:
    static curl_ssl_connector_t* create(proxy_ctx_t* proxy);  // no reference taken

    int on_write(int fd) override;
    int on_read(int fd) override;  // a handshake step
    int close(int32_t reason) override;
    void timer_work(timer_it* timer) override;

    // 0 handed over; 607 under way; 999 failed (reported); 9 no TLS context or socket.
    int ssl_connect();

protected:
    int32_t verify_code() const override { return handshake_.param().verify_error; }

private:
    explicit curl_ssl_connector_t(proxy_ctx_t* proxy);

    ssl_client_handshake_t handshake_;
};

}  // namespace tvn
