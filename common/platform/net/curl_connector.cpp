/*
 * Opens a connection through a list of proxies with blocking libcurl calls on a worker thread,
 * then gives the connected socket to the network thread's loop. connect posts CURL_CONNECT to the
 * worker, where easy_perform walks the entries and leaves its outcome in m_proxy_return_code,
 * m_authen_type and m_curl. CURL_ONCONNECT then returns control to the network thread, which
 * adopts the descriptor, retries with credentials or reports failure. AUTH_GET and AUTH_SET carry
 * the exchange with the application when a proxy wants a login. The TLS variant reuses this path
 * and runs its handshake before the owner receives a socket.
 */
#include "common/platform/net/curl_connector.h"

#include <curl/curl.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "common/platform/net/ssl_io.h"
#include "common/platform/tp/proxy_adaptor.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/log.h"
#include "common/platform/util/result.h"

namespace tvn {

namespace {

// Upper bound on one idle wait of the worker loop; after each wait it pumps its messages and looks
// at stop_ again.
constexpr uint32_t kWorkerWaitMs = 30;
// Besides being the reason given to the sink, this is the value by which attach_curl_fd tells
// on_connect_result that no usable socket was found.
constexpr int kConnectFailed = 500;
constexpr int kLost = 502;

// libcurl's global set-up must run once before any handle is made on any thread.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// m_curl is kept as a plain void pointer, so each use of the libcurl API converts it here.
CURL* handle_of(void* p) {
    return static_cast<CURL*>(p);
}

// Log helper: only the low 32 bits are written, one digit per bit, so the text fits the 80-byte
// buffer.
std::string mask_bits(long mask) {
    char buf[80];
    text_stream_t text(buf, sizeof(buf));
    text.set_radix(text_stream_t::radix_bin) << static_cast<uint32_t>(mask);
    return text.buffer();
}

// The strongest of the offered methods: the highest set bit among bits 0 to 30.
long strongest(long mask) {
    for (int bit = 30; bit >= 0; --bit) {
        if (mask & (1L << bit)) return 1L << bit;
    }
    return 0;
}

}  // namespace

// ---- connect_curl_wrapper_t

connect_curl_wrapper_t::connect_curl_wrapper_t()
    : thread_wrapper_t(thread_flag::attached, kType, nullptr, false, "vexo.curl") {
    create_notifier(false);
}

connect_curl_wrapper_t::~connect_curl_wrapper_t() = default;

// Starts the thread once; a second call while it runs returns already_done. The flags are set
// before the thread exists because body tests stop_ at once, and running_ is taken back if the
// thread cannot be started.
int connect_curl_wrapper_t::start() {
    lock_guard_t<thread_mutex> guard(start_lock_);
    if (running_.load(std::memory_order_acquire)) return rc::already_done;
    running_.store(true, std::memory_order_release);
    stop_.store(false, std::memory_order_release);
    // The thread holds the wrapper while it runs.
    thread_wrapper_t::add_ref();
    // A result of 0 means here that no thread was started, so body will never run and the
    // reference taken for it has to be dropped on this path.
    if (os_thread_.start(&body, this) == 0) {
        running_.store(false, std::memory_order_release);
        thread_wrapper_t::release();
        return rc::system_failure;
    }
    if (proxy_adaptor_t* adaptor = proxy_adaptor_t::instance()) adaptor->add_connect_wrapper_thr(this);
    return rc::ok;
}

// The worker's main loop. stop_ is looked at only between pumps, so a message in progress, such as
// a blocking transfer, finishes before the thread ends. The last release pairs with the add_ref in
// start and may destroy the wrapper, so nothing may touch self after it.
void connect_curl_wrapper_t::body(void* arg) {
    auto* self = static_cast<connect_curl_wrapper_t*>(arg);
    self->attach();
    while (!self->stop_.load(std::memory_order_acquire)) {
        self->notifier()->wait(kWorkerWaitMs, false);
        self->pump();
    }
    // Stopped: what is still queued is released here, unprocessed.
    self->thread_wrapper_t::close(nullptr);
    self->thread_wrapper_t::release();
}

// Stops the worker, and waits for it unless the caller is the worker. The first call clears
// running_, so a later one returns not_started and does not join twice.
int connect_curl_wrapper_t::join() {
    // The ending thread drops its own reference in body, so this one keeps the wrapper alive until
    // the adaptor has been told.
    ref_auto_ptr<thread_wrapper_t> self(this);
    bool wait_for_end = false;
    {
        lock_guard_t<thread_mutex> guard(start_lock_);
        if (!running_.load(std::memory_order_acquire)) return rc::not_started;
        running_.store(false, std::memory_order_release);
        stop_.store(true, std::memory_order_release);
        notifier()->notify();
        // On the worker itself the loop ends once the current message is done.
        if (on_worker()) {
            // A thread cannot wait for its own end, so the join is given up here and the loop
            // leaves by itself on seeing stop_.
            os_thread_.clear_joinable();
        } else {
            wait_for_end = true;
        }
    }
    // Not under the lock: the message the worker is finishing may drop the last reference to
    // its connector, whose destructor calls join on the worker and takes the lock.
    if (wait_for_end) os_thread_.join();
    if (proxy_adaptor_t* adaptor = proxy_adaptor_t::instance()) adaptor->remove_connect_wrapper_thr(this);
    return rc::ok;
}

// ---- curl_connector_t

curl_connector_t* curl_connector_t::create(proxy_ctx_t* proxy) {
    // Must come before the constructor, because that starts the worker which will create libcurl
    // handles.
    global_init();
    auto* connector = new (std::nothrow) curl_connector_t(proxy);  // the caller holds it by its count
    return connector;
}

// Each connector has a worker of its own, so a proxy that blocks for the full time-out delays no
// other connector.
curl_connector_t::curl_connector_t(proxy_ctx_t* proxy) : m_proxy_ctx(proxy), delay_timer_(0, nullptr) {
    worker_ = make_ref<connect_curl_wrapper_t>();
    worker_->start();
}

// The order matters: pending notifications are withdrawn and the worker is ended before the handle
// is freed, since easy_perform uses m_curl on that thread. Freeing the handle can call
// close_socket_cb with this object, so it has to happen while adopted_fd_ still exists.
curl_connector_t::~curl_connector_t() {
    delay_timer_.cancel();
    if (worker_) {
        worker_->remove_observer(this);
        worker_->join();
    }
    cleanup_handle();
}

// A null entry counts as not HTTP, so callers need no check of their own.
bool curl_connector_t::is_http(const proxy_ctx_t* entry) const {
    return entry && (entry->get_type() == proxy_type::http || entry->get_type() == proxy_type::http_1_0);
}

// Freeing the handle makes libcurl close the connection it still holds, through close_socket_cb.
// Whether the descriptor survives therefore depends on adopted_fd_ having been set beforehand.
void curl_connector_t::cleanup_handle() {
    if (!m_curl) return;
    CURL* curl = handle_of(m_curl);
    curl_easy_cleanup(curl);
    m_curl = nullptr;
}

// Starts a walk and also resumes one: the authentication paths call it again with the stored
// arguments. It returns before anything is connected, and the outcome arrives later as
// CURL_ONCONNECT. kNoProxyWorked is only returned, not reported, so a caller inside this class has
// to tell the sink itself.
int curl_connector_t::connect(async_socket_sink_it* sink, async_socket_it* owner, io_repo_t* repo,
                              socket_ctx_t* remote, socket_ctx_t* local) {
    TVN_LOG(INFO, "curl_connector_t::connect  "
                      << ", remote_peer = " << (remote ? remote->to_stream() : std::string("NULL"))
                      << ", local_peer = " << (local ? local->to_stream() : std::string("NULL"))
                      << ", m_proxy_ctx.get() = " << static_cast<const void*>(m_proxy_ctx.get())
                      << ", m_current_proxy = " << static_cast<const void*>(m_current_proxy)
                      << ", m_status = " << status() << ", this = " << static_cast<const void*>(this));
    // Only the first call stores its arguments. On a retry m_sink is already set, and the socket
    // and peers of the first call stay in use.
    if (!m_sink) {
        if (!repo || !remote || !local) return rc::bad_argument;
        open(sink, owner, repo);
        local_ = local;
        remote_ = remote;
    }
    m_status.store(kConnecting, std::memory_order_release);
    cancelled_.store(false, std::memory_order_release);
    if (!m_proxy_ctx) return kNoProxyWorked;
    // With no current entry this is a fresh walk, so a list used up by an earlier one is opened
    // again. With a current entry the walk is being resumed, and an exhausted list ends it instead
    // of starting over endlessly.
    if (!m_current_proxy && m_proxy_ctx->all_exhausted()) m_proxy_ctx->reactivate_all();
    if (m_current_proxy && m_proxy_ctx->all_exhausted()) {
        TVN_LOG(INFO,
                "curl_connector_t::connect has no active proxy item and abort the proxy connecting, this = "
                    << static_cast<const void*>(this));
        return kNoProxyWorked;
    }
    // The connector observes itself: on_notify will run on the worker with this tag and enter
    // easy_perform there.
    worker_->add_observer(this, 0, "CURL_CONNECT", worker_.get());
    worker_->observer_holder_t::notify(true, false);
    return kStarted;
}

// cancelled_ is raised first so that a walk in progress stops before its next entry. A transfer
// already inside libcurl is not interrupted, which is why closing while connecting is postponed by
// kCloseDelayMs. Reason 509 takes the immediate path even then.
int curl_connector_t::close(int32_t reason) {
    cancelled_.store(true, std::memory_order_release);
    if (status() != kConnecting || reason == 509) {
        lock_guard_t<thread_mutex_recursive> guard(this);
        m_status.store(kClosed, std::memory_order_release);
        return async_connector_t::close(reason);
    }
    TVN_LOG(INFO, "curl_connector_t::close proxy request not finished, delay 60s to destory it, this = "
                      << static_cast<const void*>(this));
    // From now on on_notify drops every tag that arrives, so a walk that ends during the delay
    // reports nothing to the sink.
    m_status.store(kClosed, std::memory_order_release);
    // The connector keeps itself until the delayed close has run on this thread.
    delay_hold_ = this;
    delay_timer_.schedule(this, kCloseDelayMs, 1, true);
    return rc::ok;
}

// ---- the worker's walk

int curl_connector_t::easy_perform() {
    TVN_LOG(INFO, "curl_connector_t::easy_perform , m_status = " << status() << ", this = "
                                                                 << static_cast<const void*>(this));
    if (status() == kClosed) return kNoCredentials;
    // Only a fresh walk begins at the head. After an authentication request m_current_proxy still
    // names the asking proxy, so the retry goes to that same one.
    if (!m_current_proxy) m_current_proxy = m_proxy_ctx.get();
    while (m_current_proxy && !cancelled_.load(std::memory_order_acquire) && worker_->is_running()) {
        proxy_ctx_t* entry = m_current_proxy;
        if (entry->state() == proxy_state::used_up) {
            m_current_proxy = entry->next();
            continue;
        }
        TVN_LOG(INFO, "curl_connector_t::easy_perform init m_authen_type = "
                          << mask_bits(m_authen_type) << ", m_curl = " << m_curl
                          << ", this = " << static_cast<const void*>(this));
        // Every attempt gets a new handle, so proxy, credential and tunnel options of the entry
        // before cannot leak into this one.
        cleanup_handle();
        m_curl = curl_easy_init();
        if (!m_curl) {
            m_proxy_return_code = -1;
            TVN_LOG(ERROR, "curl_connector_t::easy_perform cURL init failed, this = "
                               << static_cast<const void*>(this));
            post_onconnect();
            return kInitFailed;
        }
        const CURLcode rv = static_cast<CURLcode>(perform_entry(entry));
        if (rv == CURLE_RECV_ERROR && is_http(entry)) {
            // The proxy answered the CONNECT but did not open the tunnel.
            CURL* curl = handle_of(m_curl);
            // Only the first refusal needs to ask which methods the proxy offers. For an offer of
            // Basic and NTLM (9) the type becomes 9 and then 8 through strongest; in later rounds
            // the single bit is kept and used in the request.
            if (m_authen_type == kAuthAny) {
                long avail = 0;
                curl_easy_getinfo(curl, CURLINFO_PROXYAUTH_AVAIL, &avail);
                m_authen_type = avail;
                TVN_LOG(INFO, "curl_connector_t::easy_perform m_authen_type = "
                                  << mask_bits(m_authen_type) << ", m_retry_cached_auth = "
                                  << m_retry_cached_auth << ", this = " << static_cast<const void*>(this));
            }
            m_authen_type = strongest(m_authen_type);
            long code = 0;
            curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &code);
            m_proxy_return_code = static_cast<int>(code);
            // libcurl gives 0 when no answer to CONNECT was received. Such an entry is marked used
            // up and the outcome becomes -1, so on_connect_result does not take it for a request
            // to log in.
            if (code < 200) {
                entry->set_state(proxy_state::used_up);
                m_proxy_return_code = -1;
            }
            TVN_LOG(ERROR, "curl_connector_t::easy_perform need authentication"
                               << ", m_status = " << status() << ", m_authen_type = "
                               << mask_bits(m_authen_type) << ", proxy = " << entry->to_string()
                               << ", this = " << static_cast<const void*>(this));
            post_onconnect();
            return rc::system_failure;
        }
        if (rv == CURLE_OK) {
            entry->set_state(proxy_state::worked);
            // An opened tunnel normally gives 200 here. If the code cannot be read the handle is
            // dropped and -1 is posted, even though the transfer itself succeeded.
            if (is_http(entry)) {
                long code = 0;
                const CURLcode got = curl_easy_getinfo(handle_of(m_curl), CURLINFO_HTTP_CONNECTCODE, &code);
                if (got != CURLE_OK) {
                    TVN_LOG(INFO, "curl_connector_t::easy_perform get http response code failed, "
                                      << curl_easy_strerror(got)
                                      << ", this = " << static_cast<const void*>(this));
                    cleanup_handle();
                    code = -1;
                }
                m_proxy_return_code = static_cast<int>(code);
            } else if (entry->get_type() == proxy_type::socks4 || entry->get_type() == proxy_type::socks5) {
                m_proxy_return_code = 0;
            } else if (entry->get_type() == proxy_type::direct) {
                TVN_LOG(INFO, "curl_connector_t::easy_perform try direct successfully, "
                                  << static_cast<uint16_t>(entry->get_type())
                                  << ", this = " << static_cast<const void*>(this));
                m_proxy_return_code = 0;
            } else {
                m_proxy_return_code = -1;
                TVN_LOG(ERROR, "curl_connector_t::easy_perform has no support such type proxy, this = "
                                   << static_cast<const void*>(this));
            }
            post_onconnect();
            return rc::ok;
        }
        TVN_LOG(ERROR, "curl_connector_t::easy_perform failed and try next one "
                           << entry->to_string() << ", " << curl_easy_strerror(rv)
                           << ", this = " << static_cast<const void*>(this));
        entry->set_state(proxy_state::used_up);
        // The single retry with stored credentials is counted per entry, so the next proxy gets
        // its own.
        m_retry_cached_auth = false;
        m_current_proxy = entry->next();
    }
    // Reached when the list is exhausted, but also when the walk was cancelled or the worker is
    // stopping. In the case of a close, on_notify discards the message because the status is
    // kClosed.
    m_proxy_return_code = -1;
    TVN_LOG(ERROR, "curl_connector_t::easy_perform try all proxy and failed, this = "
                       << static_cast<const void*>(this));
    post_onconnect();
    return kConnectFailed;
}

// Sets up m_curl for one entry and blocks until it is connected or has failed. The returned number
// is a CURLcode.
int curl_connector_t::perform_entry(proxy_ctx_t* entry) {
    CURL* curl = handle_of(m_curl);
    curl_easy_setopt(curl, CURLOPT_URL, remote_->m_host.c_str());
    curl_easy_setopt(curl, CURLOPT_PORT, static_cast<long>(remote_->m_port));
    // The socket libcurl opens is taken over once connected: libcurl may close it only
    // before that.
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &close_socket_cb);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
    const int32_t type = entry->get_type();
    if (type != proxy_type::direct) {
        // libcurl copies string options, so the temporary string may end with this statement.
        curl_easy_setopt(curl, CURLOPT_PROXY, entry->to_string().c_str());
        // Stored credentials are held back when m_authen_type is 0, that is, when the proxy named
        // no method they could be used with.
        if (!entry->credentials().empty() && m_authen_type != 0) {
            TVN_LOG(INFO, "curl_connector_t::easy_perform"
                              << ", m_current_proxy->get_proxy_host() = " << entry->get_proxy_host()
                              << ", m_current_proxy->get_proxy_port() = " << entry->get_proxy_port()
                              << ", this = " << static_cast<const void*>(this));
            const CURLcode set = curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, entry->credentials().c_str());
            if (set != CURLE_OK) {
                TVN_LOG(ERROR, "curl_connector_t::easy_perform set credentials failed, "
                                   << entry->to_string() << ", " << curl_easy_strerror(set));
            }
        } else if (entry->credentials().empty()) {
            // A lone colon means an empty user and an empty password, so libcurl has a pair to
            // work with when the entry stores none.
            curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, ":");
        }
    } else {
        // A direct entry goes direct: no proxy from the environment either.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    }
    if (type == proxy_type::http || type == proxy_type::http_1_0) {
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        if (m_authen_type != 0) curl_easy_setopt(curl, CURLOPT_PROXYAUTH, m_authen_type);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "CONNECT");
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        // Makes libcurl ask the proxy for a tunnel to the remote host, so the socket afterwards
        // carries plain end-to-end bytes.
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    } else if (type == proxy_type::socks4) {
        // With this proxy type, as with the SOCKS5 one below, libcurl resolves the remote host
        // name itself and sends the proxy an address.
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS4));
    } else if (type == proxy_type::socks5) {
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
    } else {
        TVN_LOG(INFO, "curl_connector_t::easy_perform try next directly = "
                          << type << ", " << entry->get_proxy_host()
                          << ", this = " << static_cast<const void*>(this));
        curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    // libcurl must not use signals for its time-outs here, because signals act on the whole
    // process and this is a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Both limits are the same, so name lookup, connecting and proxy negotiation together hold the
    // worker for at most kTimeoutMs per entry.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/5.0");
    // libcurl stops once the connection, including any proxy negotiation, is ready, and sends no
    // request of its own. The open socket can then be fetched with CURLINFO_ACTIVESOCKET.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    return curl_easy_perform(curl);
}

// Called by libcurl in place of close. For the adopted descriptor it returns 0, which reads as
// success, and leaves it open; every other socket, such as one from a failed attempt, is really
// closed.
int curl_connector_t::close_socket_cb(void* self, int fd) {
    auto* connector = static_cast<curl_connector_t*>(self);
    if (connector->adopted_fd_.load(std::memory_order_acquire) == fd) return 0;
    return ::close(fd);
}

// Called on the worker to hand the outcome to the creator thread. If no such thread can be
// obtained, nothing is posted.
void curl_connector_t::post_onconnect() {
    ref_auto_ptr<thread_wrapper_t> network;
    if (get_thread(kCreatorThread, &network) != rc::ok) return;
    worker_->add_observer(this, 0, "CURL_ONCONNECT", network.get());
    worker_->observer_holder_t::notify(true, false);
}

// ---- back on the network thread

void curl_connector_t::on_notify(const char* name, intptr_t value) {
    TVN_LOG(INFO, "curl_connector_t::on_notify(" << (remote_ ? remote_->get_display_addr() : std::string())
                                                 << "), tags = " << (name ? name : "")
                                                 << ", xargs = " << value << ", m_status = " << status()
                                                 << ", this = " << static_cast<const void*>(this));
    if (!name || !m_sink) return;
    if (status() == kClosed) {
        TVN_LOG(INFO, "curl_connector_t::on_notify the connector already has been cancelled"
                          << ", m_proxy_return_code = " << m_proxy_return_code << ", m_status = " << status()
                          << ", this = " << static_cast<const void*>(this));
        return;
    }
    // The calls below can reach the sink, which may drop the last outside reference, so the
    // connector holds itself until the method returns.
    ref_auto_ptr<curl_connector_t> self(this);
    const std::string tag = name;
    if (tag == "CURL_CONNECT") {
        // Blocking libcurl work, on the worker; the connector's lock stays free meanwhile so
        // that the network thread is never held up by it.
        easy_perform();
        return;
    }
    // The lock is recursive because report can lead the sink to call close, which takes the same
    // lock on the same thread.
    lock_guard_t<thread_mutex_recursive> guard(this);
    if (tag == "AUTH_GET") {
        proxy_adaptor_t* adaptor = proxy_adaptor_t::instance();
        if (m_current_proxy && adaptor) {
            adaptor->require_proxy_auth(m_current_proxy->get_proxy_host().c_str(),
                                        m_current_proxy->get_proxy_port(),
                                        m_current_proxy->credentials().c_str(), m_authen_type, this);
        }
    } else if (tag == "AUTH_SET") {
        if (!m_current_proxy) return;
        // By now set_opt(kOptCredentials) is expected to have stored the login on the current
        // entry. If it did, the same proxy is tried again; if the credentials are still empty, the
        // attempt ends with kNoCredentials.
        if (!m_current_proxy->credentials().empty()) {
            if (connect(m_sink.get(), owner_.get(), repo_, remote_.get(), local_.get()) == kNoProxyWorked) {
                report(kNoProxyWorked, nullptr);
            }
        } else {
            TVN_LOG(INFO, "curl_connector_t::on_notify has been cancelled, m_sink.get() = "
                              << static_cast<const void*>(m_sink.get())
                              << ", this = " << static_cast<const void*>(this));
            m_blocked_auth = false;
            m_status.store(kDone, std::memory_order_release);
            report(kNoCredentials, nullptr);
        }
    } else if (tag == "CURL_ONCONNECT") {
        on_connect_result();
    } else {
        m_blocked_auth = false;
        TVN_LOG(ERROR, "curl_connector_t::on_notify error to find tags to support, this = "
                           << static_cast<const void*>(this));
        report(kNoProxyWorked, nullptr);
    }
}

// Turns the worker's outcome into the next step: adopt the socket, retry, ask for credentials, or
// report failure. m_blocked_auth stays set across a retry and is cleared only when the HTTP
// outcome is final.
void curl_connector_t::on_connect_result() {
    proxy_ctx_t* entry = m_current_proxy;
    if (m_proxy_return_code == -1 || !entry) {
        TVN_LOG(ERROR, "curl_connector_t::on_notify failed to try proxy, m_status = "
                           << status() << ", m_current_proxy = " << static_cast<const void*>(entry)
                           << ", this = " << static_cast<const void*>(this));
        // Forgetting the entry makes a later connect count as a fresh walk, which may reactivate
        // the whole list.
        m_current_proxy = nullptr;
        m_blocked_auth = false;
        m_status.store(kDone, std::memory_order_release);
        report(kNoProxyWorked, nullptr);
        return;
    }
    const std::string where = remote_ ? remote_->get_display_addr() : std::string();
    if (is_http(entry)) {
        const int code = m_proxy_return_code;
        if (code == 200) {
            TVN_LOG(INFO, "curl_connector_t::on_notify HTTP proxy successful("
                              << where << "), this = " << static_cast<const void*>(this));
            m_blocked_auth = false;
        } else if (code == 401 || code == 403 || code == 407) {
            if (m_curl) curl_easy_setopt(handle_of(m_curl), CURLOPT_TIMEOUT_MS, 100000000L);
            entry->set_auth_type(m_authen_type);
            // Allows one automatic retry per entry. Take a 407 offering Basic and Digest (3): the
            // type becomes 2, and with stored credentials the first refusal retries. A second 407
            // finds m_retry_cached_auth set and goes to the application. The NTLM methods may
            // retry even without stored credentials.
            const bool may_retry =
                m_authen_type != 0 && !m_retry_cached_auth &&
                (!entry->credentials().empty() || (m_authen_type & (CURLAUTH_NTLM | CURLAUTH_NTLM_WB)));
            if (may_retry) {
                m_retry_cached_auth = true;
                TVN_LOG(INFO, "curl_connector_t::on_notify retry the cached authentication "
                                  << code << ", " << entry->get_proxy() << ", " << entry->get_type()
                                  << ", auth_type = " << mask_bits(m_authen_type)
                                  << ", m_retry_cached_auth = " << m_retry_cached_auth
                                  << ", this = " << static_cast<const void*>(this));
                connect(m_sink.get(), owner_.get(), repo_, remote_.get(), local_.get());
            } else {
                ask_application();
            }
            return;
        } else {
            TVN_LOG(ERROR, "curl_connector_t::on_notify failed("
                               << where << "), " << entry->get_proxy() << ", " << entry->get_type()
                               << ", m_status = " << status()
                               << ", this = " << static_cast<const void*>(this));
            m_blocked_auth = false;
            m_status.store(kDone, std::memory_order_release);
            report(kNoProxyWorked, nullptr);
            return;
        }
    } else if (entry->get_type() == proxy_type::direct) {
        TVN_LOG(INFO, "curl_connector_t::on_notify direct connect successful "
                          << m_proxy_return_code << ", this = " << static_cast<const void*>(this));
    } else {
        TVN_LOG(INFO, "curl_connector_t::on_notify socks proxy successful , this = "
                          << static_cast<const void*>(this));
    }
    // Set before the socket is adopted, because for a direct entry attach_curl_fd runs on_write at
    // once. A sink that calls close from there must not find kConnecting, or the close would be
    // delayed.
    m_status.store(kDone, std::memory_order_release);
    // Only a missing socket comes back as kConnectFailed; later failures are reported by the event
    // handlers themselves.
    if (attach_curl_fd() == kConnectFailed) report(kConnectFailed, nullptr);
}

// The request goes out as an AUTH_GET message to the network thread, so require_proxy_auth is not
// called from inside result handling. While m_blocked_auth is set, timer_work reports no failure.
void curl_connector_t::ask_application() {
    proxy_adaptor_t* adaptor = proxy_adaptor_t::instance();
    ref_auto_ptr<thread_wrapper_t> network;
    if (!adaptor || get_thread(kCreatorThread, &network) != rc::ok) return;
    m_blocked_auth = true;
    adaptor->add_observer(this, 0, "AUTH_GET", network.get());
    adaptor->notify(true, false);
}

// Moves the connected descriptor out of libcurl into a socket object watched by the loop. The
// handle must still exist when the descriptor is read and may be freed only after adopted_fd_ is
// set; freed earlier, it would close the connection.
int curl_connector_t::attach_curl_fd() {
    curl_socket_t fd = CURL_SOCKET_BAD;
    const CURLcode got = m_curl ? curl_easy_getinfo(handle_of(m_curl), CURLINFO_ACTIVESOCKET, &fd)
                                : CURLE_BAD_FUNCTION_ARGUMENT;
    if (got != CURLE_OK || fd == CURL_SOCKET_BAD) {
        TVN_LOG(ERROR, "curl_connector_t::attach_curl_fd get last socket failed,"
                           << curl_easy_strerror(got) << ", this = " << static_cast<const void*>(this));
        cleanup_handle();
        return kConnectFailed;
    }
    TVN_LOG(INFO, "curl_connector_t::attach_curl_fd() fd = " << fd << ", this = "
                                                             << static_cast<const void*>(this));
    // Removes the socket of an earlier attempt before m_socket_handle is overwritten below.
    drop_socket();
    // From here on the descriptor is ours; libcurl lets go of its handle without closing it.
    adopted_fd_.store(fd, std::memory_order_release);
    cleanup_handle();
    m_socket_handle = make_ref<socket_base_t>(fd, local_.get(), remote_.get(), false);
    socket_base_t::set_nonblocking(fd);
    apply_tos();
    const int32_t type = m_current_proxy ? m_current_proxy->get_type() : proxy_type::direct;
    if (type == proxy_type::direct || type == 4) {
        TVN_LOG(INFO, "curl_connector_t::attach_curl_fd as on_write directly, this = "
                          << static_cast<const void*>(this));
        // Registered before on_write is called, since the TLS version of on_write changes this
        // registration. The connection already stands, so there is no need to wait for a writable
        // event.
        repo_->add(fd, IO_READ | IO_WRITE | IO_CLOSE, this);
        on_write(fd);
    } else {
        TVN_LOG(INFO, "curl_connector_t::attach_curl_fd as before to check writeable status, this = "
                          << static_cast<const void*>(this));
        // Here on_write is left to the loop, which calls it once the descriptor is reported
        // writable.
        repo_->add(fd, kConnectMask, this);
    }
    return rc::ok;
}

int curl_connector_t::on_write(int fd) {
    TVN_LOG(INFO, "curl_connector_t::on_write fd = " << fd << ", this = " << static_cast<const void*>(this));
    // The taken-over connection is finished like any TCP connection.
    return tcp_connector_t::on_write(fd);
}

// Unlike the base version, this does not judge the connection by an early readable event. Nothing
// is consumed, so bytes the peer sent first stay in the socket.
int curl_connector_t::on_read(int fd) {
    TVN_LOG(INFO, "curl_connector_t::on_read " << static_cast<uint32_t>(fd)
                                               << ", this = " << static_cast<const void*>(this));
    return 0;
}

int curl_connector_t::on_close(int fd, uint32_t mask) {
    char hex[16];
    text_stream_t text(hex, sizeof(hex));
    text.set_radix(text_stream_t::radix_hex_lower) << mask;
    TVN_LOG(ERROR, "curl_connector_t::on_close handle = " << fd << ", mask = " << text.buffer()
                                                          << ", errno = " << get_last_errno()
                                                          << ", this = " << static_cast<const void*>(this));
    fail(kLost);
    return 0;
}

// The socket is unregistered and closed before the sink hears of it, so no further event can
// follow the report. The connector holds itself because the sink may release it.
void curl_connector_t::fail(int32_t reason) {
    ref_auto_ptr<curl_connector_t> self(this);
    drop_socket();
    report(reason, nullptr);
}

// Serves two timers: the delayed close, and the one-tick report armed by defer_report.
void curl_connector_t::timer_work(timer_it* timer) {
    TVN_LOG(INFO, "curl_connector_t::timer_work who_is = " << static_cast<const void*>(timer)
                                                           << ", m_blocked_auth = " << m_blocked_auth
                                                           << ", this = " << static_cast<const void*>(this));
    if (timer == &delay_timer_) {
        // Moving the hold into a local ends the self-reference when this block is left, after the
        // close has run. That may destroy the connector, so no member may be used afterwards.
        ref_auto_ptr<curl_connector_t> self(std::move(delay_hold_));
        async_connector_t::close(16);
        return;
    }
    if (m_blocked_auth) return;
    ref_auto_ptr<curl_connector_t> self(this);
    // A nonzero verify_code takes precedence as the reason; otherwise the failure is reported as
    // 502.
    report(verify_code() != 0 ? verify_code() : kLost, nullptr);
}

// Values are untyped, so the caller must pass what the option expects: a zero-terminated string
// for credentials, a pointer to int for the return code, a thread object for the thread options.
// Null is refused for all of them.
int curl_connector_t::set_opt(int32_t option, void* value) {
    if (!value) return rc::bad_argument;
    switch (option) {
        case kOptCredentials:
            // Credentials belong to the entry now being tried, so there is nowhere to put them
            // before a walk has begun or after it has failed.
            if (!m_current_proxy) {
                TVN_LOG(INFO, "curl_connector_t::set_opt has no current proxy need to authenticate, this = "
                                  << static_cast<const void*>(this));
                return rc::not_allowed;
            }
            m_current_proxy->set_credentials(static_cast<const char*>(value));
            return rc::ok;
        case kOptReturnCode:
            m_proxy_return_code = *static_cast<const int*>(value);
            TVN_LOG(INFO, "curl_connector_t::set_opt proxy_return codes " << m_proxy_return_code);
            return rc::ok;
        case kBindThread:
        case kSetCreator:
            return set_thread(option, static_cast<thread_wrapper_t*>(value));
        default:
            return rc::bad_argument;
    }
}

int curl_connector_t::get_opt(int32_t option, void* out) {
    if (!out) return rc::bad_argument;
    switch (option) {
        // Lends out the raw handle, which may be null. The connector still owns it and frees it on
        // the next attempt or when the socket is adopted.
        case kOptHandle:
            *static_cast<void**>(out) = m_curl;
            return rc::ok;
        // Without a current entry the connection counts as direct.
        case kOptType:
            *static_cast<int32_t*>(out) = m_current_proxy ? m_current_proxy->get_type() : proxy_type::direct;
            return rc::ok;
        case kBoundThread:
        case kCreatorThread:
            return get_thread(option, static_cast<ref_auto_ptr<thread_wrapper_t>*>(out));
        default:
            return rc::bad_argument;
    }
}

// ---- curl_ssl_connector_t

curl_ssl_connector_t* curl_ssl_connector_t::create(proxy_ctx_t* proxy) {
    global_init();
    return new (std::nothrow) curl_ssl_connector_t(proxy);  // the caller holds it by its count
}

curl_ssl_connector_t::curl_ssl_connector_t(proxy_ctx_t* proxy) : curl_connector_t(proxy) {
    handshake_.start_clock();
}

// The TCP or proxy connection is ready, and the TLS handshake starts here instead of the owner
// being told. It needs the descriptor to be registered already, because it changes the event mask.
int curl_ssl_connector_t::on_write(int fd) {
    // Writable for good once connected: only reads move the handshake on from here.
    if (repo_ && m_socket_handle) repo_->modify(fd, kConnectMask & ~IO_WRITE);
    // A local address bound to a fixed port is already known, so it need not be read back.
    if (local_ && local_->m_port != 0 && (local_->m_flags & ctx_flag::bind)) return ssl_connect();
    if (local_ && local_->m_port == 0) {
        TVN_LOG(INFO, "curl_ssl_connector_t::on_write fd = "
                          << fd << ", TCP handshake used = "
                          << static_cast<uint32_t>(now_ms() - m_tcp_handshake_tick)
                          << ", this = " << static_cast<const void*>(this));
        // Restarts the clock so that the handshake is timed without the connection set-up before
        // it.
        handshake_.start_clock();
    }
    if (m_socket_handle && local_) {
        // Failing to learn the local address is only logged; the handshake goes ahead regardless.
        if (const int error = read_local_address()) {
            TVN_LOG(ERROR, "curl_ssl_connector_t::on_write failed to retrive local address, errno = "
                               << error << ", this = " << static_cast<const void*>(this));
        }
    }
    return ssl_connect();
}

int curl_ssl_connector_t::on_read(int fd) {
    return ssl_connect();
}

// Advances the handshake by one step and is called again for each readable event until it succeeds
// or fails. Without a socket, as after a failure that dropped it, it returns not_started and does
// nothing.
int curl_ssl_connector_t::ssl_connect() {
    if (!m_socket_handle) return rc::not_started;
    // The owner and sink calls below may release the connector, so it holds itself until the end.
    ref_auto_ptr<async_connector_t> self(this);
    const int rv =
        handshake_.step("curl_ssl_connector_t", m_socket_handle.get(), local_.get(), remote_.get(), this);
    if (rv == ssl_rc::handshake_running || rv == rc::not_started) return rv;
    // The handshake is over either way, so the connector stops receiving events before the
    // descriptor is closed or passed on.
    if (repo_) repo_->remove(m_socket_handle->fd());
    if (rv != 0) {
        // The error goes to the sink now, while the failed connect is reported one tick later
        // through timer_work, once this call has unwound. The sink may already be gone, so it is
        // checked first.
        if (queriable_ptr<async_socket_sink_it> sink(m_sink); sink) {
            sink->on_error(get_last_errno(), handshake_.failure_code(), nullptr);
        }
        handshake_.reset();
        drop_socket();
        defer_report();
        return rc::system_failure;
    }
    // The descriptor was taken over from libcurl: the TLS socket owns it like any other.
    auto cli = make_ref<ssl_cli_t>(handshake_.take(), m_socket_handle.get(), m_sink.get(), repo_,
                                   local_.get(), remote_.get(), false);
    // The owner gets its I/O object before the sink hears of the connection, so the sink can use
    // the socket from within on_connect_ex.
    if (owner_) owner_->set_opt(sock_opt::io_object, static_cast<async_socket_it*>(cli.get()));
    m_socket_handle.release();
    cli->on_connect_ex(0, nullptr, current_thread(), remote_.get());
    return rc::ok;
}

int curl_ssl_connector_t::close(int32_t reason) {
    // The handshake is dropped first, while the socket still exists, and at once even if the rest
    // of the close is delayed.
    handshake_.reset();
    return curl_connector_t::close(reason);
}

void curl_ssl_connector_t::timer_work(timer_it* timer) {
    TVN_LOG(INFO, "curl_ssl_connector_t::timer_work who_is = "
                      << static_cast<const void*>(timer) << ", this = " << static_cast<const void*>(this));
    curl_connector_t::timer_work(timer);
}

}  // namespace tvn
