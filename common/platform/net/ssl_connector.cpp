/*
 * Drives a client TLS handshake over a connected TCP socket and hands the result on. Each read or
 * write event calls ssl_connect(), which asks the handshake object for one step; the first step
 * creates the OpenSSL connection, later ones resume it. Success passes connection and socket to a
 * new ssl_cli_t. Failure reaches the sink at once through on_error, and again from timer_work()
 * with the same code, so the handshake's failure state must outlive its connection. The special
 * names are process-wide, guarded by a mutex and read as copies.
 */
#include "common/platform/net/ssl_connector.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>
#include <new>

#include "common/platform/net/ssl_io.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/log.h"
#include "common/platform/util/result.h"
#include "common/platform/util/text_stream.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {

// Guards g_names, which is replaced whole and copied whole, so a reader can't see half of an
// update.
std::mutex g_names_lock;
ssl_connect_names_t g_names;

// Changes ASCII letters only, whatever the locale; enough for comparing with special_host, which
// is expected in lower case already.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// An empty part counts as absent. std::string::find would find it in any text, and with no names
// set finish() would then discard every certificate description.
bool contains(const std::string& text, const std::string& part) {
    return !part.empty() && text.find(part) != std::string::npos;
}

}  // namespace

void set_ssl_connect_names(const ssl_connect_names_t& names) {
    std::lock_guard<std::mutex> lock(g_names_lock);
    g_names = names;
}

// Returns a copy, so the caller can use the strings after the lock is gone.
ssl_connect_names_t ssl_connect_names() {
    std::lock_guard<std::mutex> lock(g_names_lock);
    return g_names;
}

// ---- the client handshake ----

ssl_client_handshake_t::~ssl_client_handshake_t() {
    reset();
}

// Leaves failed_ and param_ alone: the connector resets right after a failure, and timer_work()
// still needs failed() and failure_code() later.
void ssl_client_handshake_t::reset() {
    // After a failed handshake no close_notify is owed (OpenSSL refuses to send one then).
    if (m_ssl) SSL_free(m_ssl);
    m_ssl = nullptr;
}

// Clearing the pointer passes ownership to the caller; a later reset() or the destructor then has
// nothing to free.
ssl_st* ssl_client_handshake_t::take() {
    ssl_st* ssl = m_ssl;
    m_ssl = nullptr;
    return ssl;
}

void ssl_client_handshake_t::start_clock() {
    tick_ = now_ms();
}

ssl_ctx_t* ssl_client_handshake_t::context_for(socket_ctx_t* local) {
    if (local && local->m_ssl_ctx) return &local->m_ssl_ctx->ctx();
    return ssl_cli_ctx_t::instance();
}

// Can be called again after handshake_running and continues the same connection. The checks come
// first on each call, so a socket closed between two events gives not_started and OpenSSL is not
// touched.
int ssl_client_handshake_t::step(const char* who, socket_base_t* socket, socket_ctx_t* local,
                                 socket_ctx_t* remote, void* trace_arg) {
    ssl_ctx_t* ctx = context_for(local);
    if (!ctx || !ctx->ssl_ctx() || !socket || !socket->is_open()) return rc::not_started;
    if (!m_ssl) {
        const int rv = begin(who, ctx, socket, local, remote, trace_arg);
        if (rv != 0) return rv;
    }
    // SSL_get_error() also looks at this thread's error queue, so an entry left by another
    // connection could make a mere wait look like a failure.
    ERR_clear_error();
    const int rv = SSL_connect(m_ssl);
    const int err = SSL_get_error(m_ssl, rv);
    if (err == SSL_ERROR_NONE) {
        finish(who, local, remote);
        return 0;
    }
    // The normal outcome on a non-blocking socket: OpenSSL keeps its progress in m_ssl and the
    // next event carries on from there.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return ssl_rc::handshake_running;
    // Stays set for the life of this object; timer_work() uses it to tell a TLS failure from a TCP
    // one.
    failed_ = true;
    if (local) record_failure(local);
    TVN_LOG(ERROR, who << "::ssl_connect() failed"
                       << ", ssl_err = " << (param_.verify_error ? param_.verify_error : err)
                       << ", rt = " << rv << ", get_last_errno() = " << get_last_errno());
    return 999;
}

int ssl_client_handshake_t::begin(const char* who, ssl_ctx_t* ctx, socket_base_t* socket, socket_ctx_t* local,
                                  socket_ctx_t* remote, void* trace_arg) {
    const std::string host = remote ? remote->m_host : std::string();
    // Starts from a fresh record, so a verify error from an earlier attempt can't become this
    // attempt's failure code.
    param_ = ssl_ctx_param_t{};
    param_.ssl_option = local ? local->m_ssl_option : 0;
    param_.host_name = host;
    param_.trusted_fingerprints = ctx->trusted_fingerprints();
    // The settings come from the first source present: the local context's own TLS context, then
    // the local context's own fields, then the shared client context. check_level keeps its
    // default in the last case.
    if (local && local->m_ssl_ctx) {
        param_.verify_mode = local->m_ssl_ctx->ctx().get_verify_mode();
        param_.check_level = local->m_ssl_ctx->ctx().check_level();
    } else if (local) {
        param_.verify_mode = local->m_ssl_verify_mode;
        param_.check_level = local->m_ssl_check_level;
    } else {
        param_.verify_mode = ctx->get_verify_mode();
    }
    m_ssl = SSL_new(ctx->ssl_ctx());
    if (!m_ssl) {
        ctx->log_last_error();
        failed_ = true;
        return 999;
    }
    // The verify callback finds its settings through this slot and leaves its verdict in the same
    // record. OpenSSL stores only the pointer, so param_ must stay in place while the handshake
    // runs.
    SSL_set_ex_data(m_ssl, 0, &param_);
    SSL_set_connect_state(m_ssl);
    ssl_attach_fd(m_ssl, socket->fd());
    // Verification needs a verify callback on the connection even when the context asks for
    // none (a socket context may ask for verification on its own).
    if (param_.verify_mode & ssl_verify::peer)
        SSL_set_verify(m_ssl, SSL_VERIFY_PEER, &ssl_ctx_t::cert_verify_callback);

    const std::string lowered = lower(host);
    TVN_LOG(INFO, who << "::ssl_connect() connect to " << host << ", verify mode:" << param_.verify_mode);
    if (remote) {
        // This copy must live until the server name is set, because name may refer to a string
        // inside it.
        const ssl_connect_names_t names = ssl_connect_names();
        const std::string& name = (!names.special_host.empty() && lowered == names.special_host)
                                      ? names.replacement_name
                                      : remote->m_host;
        // Failing to set the name is logged, and the handshake goes on without it.
        if (SSL_set_tlsext_host_name(m_ssl, name.c_str()) != 1) {
            TVN_LOG(WARNING, who << "::ssl_connect() set server name failed");
        }
    }
    SSL_set_msg_callback(m_ssl, &ssl_ctx_t::ssl_msg_callback);
    if (SSL_set_msg_callback_arg(m_ssl, trace_arg) != 1) {
        TVN_LOG(INFO, who << "::ssl_connect() failed to regist SSL callback args"
                          << ", m_ssl = " << static_cast<const void*>(m_ssl));
    }
    return 0;
}

void ssl_client_handshake_t::finish(const char* who, socket_ctx_t* local, socket_ctx_t* remote) {
    std::string subject;
    ssl_ctx_t::export_peer_certificate(m_ssl, &subject);
    // The elapsed time is cut to 32 bits, so it stays right when the tick counter wraps: a start
    // of 4294967290 and an end of 10 give 16 ms.
    TVN_LOG(INFO,
            who << "::on_connect_ex successful, cipher=" << SSL_CIPHER_get_name(SSL_get_current_cipher(m_ssl))
                << ", version = " << SSL_get_version(m_ssl) << ",SSL handshake used = "
                << static_cast<uint32_t>(now_ms() - tick_) << ", ssl_subject = " << subject
                << ", \"remote_ctx\" = " << (remote ? remote->to_stream() : std::string()));
    if (subject.empty() || !local) return;
    const ssl_connect_names_t names = ssl_connect_names();
    // Both names must occur in the description for it to be dropped; with either one unset the
    // test fails and the description is kept.
    if (contains(subject, names.wildcard_domain) && contains(subject, names.issuer_name)) return;
    local->m_peer_cert = subject;
}

void ssl_client_handshake_t::record_failure(socket_ctx_t* local) {
    // Only a verdict of the verify callback is recorded; a protocol or network failure leaves the
    // contexts as they were.
    if (!param_.verify_error) return;
    // The error goes to the object that supplied the verify settings in begin(), so a context with
    // its own TLS context has it there and not in its own fields.
    if (local->m_ssl_ctx) {
        local->m_ssl_ctx->ctx().set_last_error_text(param_.cert_info);
        local->m_ssl_ctx->ctx().export_ssl_error(static_cast<uint64_t>(param_.verify_error));
    } else {
        local->set_ssl_error_text(param_.cert_info);
        local->export_ssl_error(static_cast<uint64_t>(param_.verify_error));
    }
}

// ---- the connector ----

ssl_connector_t* ssl_connector_t::create() {
    return new (std::nothrow) ssl_connector_t();  // the caller holds it by its count
}

// Starts the clock at creation, so a duration is still defined when on_write() takes the branch
// that doesn't restart it.
ssl_connector_t::ssl_connector_t() {
    handshake_.start_clock();
}

int ssl_connector_t::on_write(int fd) {
    // Write interest is dropped because a connected socket is writable most of the time and would
    // keep raising events.
    if (repo_ && m_socket_handle) repo_->modify(fd, kConnectMask & ~IO_WRITE);
    // A socket bound to an explicit port already knows its local address, so the lookup below is
    // skipped.
    if (local_ && local_->m_port != 0 && (local_->m_flags & ctx_flag::bind)) return ssl_connect();
    if (local_ && local_->m_port == 0) {
        TVN_LOG(INFO,
                "ssl_connector_t::on_write fd = " << fd << ", TCP handshake used = "
                                                  << static_cast<uint32_t>(now_ms() - m_tcp_handshake_tick)
                                                  << ", this = " << static_cast<const void*>(this));
        // Restarted here so that the logged handshake time leaves out the TCP connect.
        handshake_.start_clock();
    }
    if (m_socket_handle && local_) {
        // Failing to read the address is only logged; the handshake doesn't depend on it.
        if (const int error = read_local_address()) {
            TVN_LOG(ERROR, "ssl_connector_t::on_write failed to retrive local address, errno = "
                               << error << ", this = " << static_cast<const void*>(this));
        }
    }
    return ssl_connect();
}

int ssl_connector_t::on_read(int fd) {
    return ssl_connect();
}

int ssl_connector_t::ssl_connect() {
    if (!m_socket_handle) return rc::not_started;
    // The sink callbacks below may drop the last outside reference to this connector; self keeps
    // it alive until the function returns.
    ref_auto_ptr<async_connector_t> self(this);
    const int rv =
        handshake_.step("ssl_connector_t", m_socket_handle.get(), local_.get(), remote_.get(), this);
    if (rv == ssl_rc::handshake_running || rv == rc::not_started) return rv;
    const int fd = m_socket_handle->fd();
    // Needed for both outcomes: after a failure no more events may arrive, and after success the
    // ssl_cli_t registers the descriptor under itself.
    if (repo_) repo_->remove(fd);
    if (rv != 0) {
        if (queriable_ptr<async_socket_sink_it> sink(m_sink); sink) {
            sink->on_error(get_last_errno(), handshake_.failure_code(), nullptr);
        }
        // Safe for the later report, since the code is kept in param_ and not in the freed
        // connection.
        handshake_.reset();
        defer_report();
        return 999;
    }
    // take() empties the handshake object, so closing the connector afterwards can't free the
    // connection now in use.
    auto cli = make_ref<ssl_cli_t>(handshake_.take(), m_socket_handle.get(), m_sink.get(), repo_,
                                   local_.get(), remote_.get(), false);
    // The owner learns of the new socket object before the sink does, so a sink that goes through
    // the owner inside on_connect_ex already reaches the TLS socket.
    if (owner_) owner_->set_opt(sock_opt::io_object, static_cast<async_socket_it*>(cli.get()));
    // The connection belongs to the TLS socket now.
    m_socket_handle.release();
    cli->on_connect_ex(0, nullptr, current_thread(), remote_.get());
    return 0;
}

int ssl_connector_t::on_close(int fd, uint32_t mask) {
    // A 32-bit mask needs at most 8 hex digits, so 16 bytes leave room for the terminator.
    char hex[16];
    text_stream_t text(hex, sizeof(hex));
    text.set_radix(text_stream_t::radix_hex_lower) << mask;
    TVN_LOG(ERROR, "ssl_connector_t::on_close handle = " << fd << ", mask = " << text.buffer()
                                                         << ", errno = " << get_last_errno()
                                                         << ", this = " << static_cast<const void*>(this));
    ref_auto_ptr<async_connector_t> self(this);
    // The socket goes before the report, so the sink is told of a connection that is already gone.
    // Without a sink the cleanup still happens and 6 is returned.
    drop_socket();
    if (!m_sink) return 6;
    report(502, nullptr);
    return 0;
}

void ssl_connector_t::timer_work(timer_it* timer) {
    // A connect that failed before any handshake is the TCP connector's failure.
    if (!handshake_.failed()) return tcp_connector_t::timer_work(timer);
    TVN_LOG(INFO, "ssl_connector_t::timer_work who_is = " << static_cast<const void*>(timer)
                                                          << ", this = " << static_cast<const void*>(this));
    ref_auto_ptr<async_connector_t> self(this);
    // Second half of the failure report begun in ssl_connect(), with the code on_error already
    // carried.
    report(handshake_.failure_code(), nullptr);
}

int ssl_connector_t::close(int32_t reason) {
    // Frees an unfinished handshake before the base class closes the rest; after a hand-over this
    // does nothing.
    handshake_.reset();
    return async_connector_t::close(reason);
}

}  // namespace tvn
