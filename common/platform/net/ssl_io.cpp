/*
 * Carries data over an established TLS connection on a non-blocking socket and runs the server
 * side of the handshake. Reactor events enter through on_read() and on_write(); decrypted blocks,
 * send notices, errors and closes leave through the sink. Until ready_ is set, events go to
 * on_connect_ex(), which for the server is one SSL_accept step; a client object is ready from its
 * constructor on. m_ssl is the sign of an open connection: close() clears it, and send() and
 * close() then answer 9. Methods that call the sink hold a reference to themselves wherever they
 * may still touch members afterwards.
 */
#include "common/platform/net/ssl_io.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "common/platform/net/socket_io.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"
#include "common/platform/util/text_stream.h"

namespace tvn {

namespace {

// Read once in the server constructor, so a new value applies to connections accepted later and
// not to handshakes under way. Relaxed order is enough because no other data depends on it.
std::atomic<uint32_t> g_handshake_ms{ssl_svr_t::kDefaultHandshakeMs};

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE on a connection the peer
// has reset; this one sends with MSG_NOSIGNAL and is otherwise the socket BIO.
int nosignal_write(BIO* bio, const char* data, int length) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    BIO_clear_retry_flags(bio);
    // Cleared so that the retry test below sees the error of this send and not an older one.
    errno = 0;
    const ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    // The retry flag is what makes SSL_get_error() answer WANT_WRITE; without it a full send
    // buffer would look like a fatal system-call error.
    if (n < 0 && BIO_sock_should_retry(-1)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

// Built once, on first use, and kept for the life of the process, since live BIOs point to it. C++
// makes the initialisation of the static thread-safe. If the allocation fails the null is kept
// too, and ssl_attach_fd() answers 999 from then on.
const BIO_METHOD* nosignal_socket_method() {
    static BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (!m) return m;
        BIO_meth_set_write(m, nosignal_write);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

std::string binary_text(uint32_t value) {
    // Room for the 32 binary digits of the largest value and the terminator.
    char text[40];
    text_stream_t bits(text, sizeof(text));
    bits.set_radix(text_stream_t::radix_bin) << value;
    return text;
}

}  // namespace

int ssl_attach_fd(ssl_st* ssl, int fd) {
    const BIO_METHOD* method = nosignal_socket_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!ssl || !bio) {
        // BIO_free accepts null, so one path serves a missing connection and a missing BIO alike.
        BIO_free(bio);
        return 999;
    }
    // BIO_NOCLOSE means that freeing the connection leaves the descriptor open; closing it stays
    // the job of the socket object or of close().
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // The same BIO serves both directions, and the connection takes over the single reference, so
    // it must not be freed here.
    SSL_set_bio(ssl, bio, bio);
    return 0;
}

// ---- common part ----

ssl_io_t::ssl_io_t(ssl_st* ssl, socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo,
                   socket_ctx_t* local, socket_ctx_t* remote, ssl_ctx_t* ssl_ctx, bool fd_not_owned)
    : m_ssl(ssl),
      socket_(socket),
      hold_fd(socket ? socket->fd() : -1),
      sink_(sink),
      repo_(repo),
      local_(local),
      remote_(remote),
      m_ssl_ctx(ssl_ctx),
      fd_not_owned_(fd_not_owned) {
    if (!socket_) return;
    // Only raises a buffer below kMinBuffer; a larger system setting is left as it is.
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        int size = 0;
        socklen_t length = sizeof(size);
        if (socket_->get_opt(SOL_SOCKET, option, &size, &length) == 0 && size < kMinBuffer) {
            const int wanted = kMinBuffer;
            socket_->set_opt(SOL_SOCKET, option, &wanted, sizeof(wanted), true);
            length = sizeof(size);
            socket_->get_opt(SOL_SOCKET, option, &size, &length);
        }
    }
}

ssl_io_t::~ssl_io_t() {
    // Not virtual here: the derived part is gone, and only the connection is left to close.
    if (m_ssl) ssl_io_t::close(0);
}

void* ssl_io_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == 0) return static_cast<void*>(this);
    return ref_count_t<null_lock>::query(id, version);
}

void ssl_io_t::set_interest(uint32_t mask) {
    // After close() hold_fd is -1, so a late call can't change the interest of a new connection
    // that was given the same descriptor number.
    if (repo_ && hold_fd >= 0) repo_->modify(hold_fd, mask);
}

// Turns an event on an unfinished connection into a handshake step. The return value tells the
// caller that no application data was handled, even if this very step completed the handshake.
int ssl_io_t::not_ready() {
    on_connect_ex(ssl_rc::not_established, nullptr, nullptr, remote_.get());
    return ssl_rc::not_established;
}

int ssl_io_t::on_read(int fd) {
    if (!ready_) return not_ready();
    ref_auto_ptr<ssl_io_t> self(this);
    uint32_t total = 0;
    // The conditions are checked again after each block because the sink may close the connection
    // inside its callback. The byte limit keeps one busy connection from holding up the others on
    // this thread; it is tested before a read, so the last block may go past it.
    while (m_ssl && sink_ && total < kMaxReadPerEvent) {
        msg_db_t* block = socket_io_t::alloc_read_block();
        if (!block) return 3;
        // An old entry in the thread's error queue would mislead SSL_get_error() below.
        ERR_clear_error();
        const int n = SSL_read(m_ssl, block->wr_ptr(), static_cast<int>(kReadBlock));
        const int err = SSL_get_error(m_ssl, n);
        if (err == SSL_ERROR_NONE || (err == SSL_ERROR_SSL && is_would_block(get_last_errno()))) {
            if (n <= 0) {
                socket_io_t::return_unused_read_block(block);
                return 0;
            }
            block->wr_advance(static_cast<uint32_t>(n));
            total += static_cast<uint32_t>(n);
            queriable_ptr<async_socket_sink_it> sink(sink_);
            // The block now belongs to the sink, which is why the next round allocates a new one.
            sink->on_data_indicate(block, this, nullptr);
            continue;
        }
        // Nothing was delivered, so the block is still ours and has to be released before any of
        // the returns below.
        block->release();
        if (err == SSL_ERROR_WANT_READ) return 0;
        if (err == SSL_ERROR_WANT_WRITE) {
            // A record this side must answer (a key update) waits for room to be written.
            set_interest(IO_READ | IO_WRITE);
            return 0;
        }
        // Taken before logging and callbacks, which may change errno.
        const int error = get_last_errno();
        if (err == SSL_ERROR_ZERO_RETURN) {
            TVN_LOG(WARNING, "ssl_io_t::on_read ssl clean shutdown"
                                 << ", ssl_err = " << err << ", get_last_errno() = " << error
                                 << ", this = " << static_cast<const void*>(this));
            // A close_notify from the peer is an orderly end: the sink gets on_close without a
            // preceding on_error, unlike the failure path below.
            on_close(ssl_rc::peer_closed, nullptr);
            return ssl_rc::peer_closed;
        }
        TVN_LOG(ERROR, "ssl_io_t::on_read ssl socket closed exception"
                           << ", ssl_err = " << err << ", m_ssl_ctx = " << static_cast<const void*>(m_ssl_ctx)
                           << ", get_last_errno() = " << error << ", read_bytes = " << n
                           << ", this = " << static_cast<const void*>(this));
        if (m_ssl_ctx) m_ssl_ctx->export_ssl_error(static_cast<uint64_t>(err));
        // Comes before on_close(), so the sink hears the cause while the connection still exists.
        if (queriable_ptr<async_socket_sink_it> sink(sink_); sink) sink->on_error(error, err, this);
        on_close(502, nullptr);
        return ssl_rc::read_failed;
    }
    return 0;
}

int ssl_io_t::on_write(int fd) {
    if (!ready_) return not_ready();
    if (!sink_) return 999;
    // Write interest must go before the sink is told: the sink may send again from on_send, and if
    // that send blocks, its request for write events would otherwise be wiped out.
    set_interest(IO_READ);
    queriable_ptr<async_socket_sink_it> sink(sink_);
    sink->on_send(0, this);
    return 0;
}

int ssl_io_t::on_close(int fd, uint32_t mask) {
    TVN_LOG(WARNING, "ssl_io_t::on_close fd = " << fd << ", hold_fd = " << hold_fd << ", close_mask = "
                                                << binary_text(mask) << ", errno = " << get_last_errno()
                                                << ", this = " << static_cast<const void*>(this));
    ref_auto_ptr<ssl_io_t> self(this);
    // The object is already closed or was never registered, so there is nothing to tear down or
    // report.
    if (hold_fd < 0 || !repo_) return 9;
    repo_->remove(fd);
    // The nullptr selects the overload that closes and informs the sink, not this method again.
    on_close(502, nullptr);
    return 0;
}

// The postponed work runs on the chain before encryption, so changes it makes to the data are
// sent. It is released here whatever send() returns.
int ssl_io_t::send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) {
    if (postpone) {
        postpone->run(chain);
        postpone->release();
    }
    return send(chain, param);
}

// Returns 0 when all of it went out and 11 when some is left. The data is flattened first because
// SSL_write takes one contiguous buffer. An empty chain skips the loop and gives 0, so SSL_write
// is never called with length 0.
int ssl_io_t::send(msg_db_t* chain, async_socket_param_t* param) {
    if (!m_ssl) return 9;
    if (!chain) return 2;
    msg_db_t* flat = chain->flatten();
    if (!flat) return 3;
    ref_auto_ptr<ssl_io_t> self(this);
    const uint8_t* at = flat->rd_ptr();
    uint32_t left = flat->block_length();
    bool want_write = false;
    while (left > 0) {
        ERR_clear_error();
        const int n = SSL_write(m_ssl, at, static_cast<int>(left));
        const int err = SSL_get_error(m_ssl, n);
        if (err == SSL_ERROR_NONE) {
            if (n <= 0) break;
            at += n;
            left -= static_cast<uint32_t>(n);
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            // Only noted here; the interest is set after the accounting and the release of the
            // buffer.
            want_write = true;
            break;
        }
        flat->release();
        if (err == SSL_ERROR_ZERO_RETURN) return ssl_rc::peer_closed;
        // A system-call error returns write_failed without on_error and without closing; other
        // failures reported here do both.
        if (err != SSL_ERROR_SYSCALL) {
            if (queriable_ptr<async_socket_sink_it> sink(sink_); sink)
                sink->on_error(get_last_errno(), err, this);
            close(ssl_rc::write_failed);
        }
        if (m_ssl_ctx) m_ssl_ctx->log_last_error();
        return ssl_rc::write_failed;
    }
    // Takes off what was not sent: with 5000 bytes to send and 3000 written, left is 2000, so an
    // m_send_len of 5000 becomes 3000. A full send subtracts 0.
    if (param) param->m_send_len -= static_cast<int32_t>(left);
    flat->release();
    if (left == 0) return 0;
    // The next writable event reaches on_write(), which tells the sink through on_send that it can
    // continue.
    if (want_write) set_interest(IO_READ | IO_WRITE);
    return 11;
}

// The first call does the work; later ones find m_ssl null and return 9, so a sink may call
// close() from inside on_close.
int ssl_io_t::close(int32_t reason) {
    if (!m_ssl) return 9;
    int result = 0;
    if (socket_) {
        // The socket object shuts the session down and frees it with the descriptor.
        if (repo_ && socket_->is_open()) repo_->remove(socket_->fd());
        // The descriptor has to leave the reactor before this, because the system may hand its
        // number to a new connection straight away.
        socket_->close();
        socket_.release();
    } else {
        if (repo_ && hold_fd >= 0) repo_->remove(hold_fd);
        // With a borrowed descriptor the connection is only forgotten: neither the session nor the
        // descriptor is ended here.
        if (!fd_not_owned_) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
            if (hold_fd >= 0 && ::close(hold_fd) != 0) result = 999;
        }
    }
    hold_fd = -1;
    m_ssl = nullptr;
    return result;
}

int ssl_io_t::set_opt(int32_t option, void* value) {
    // Accepted and ignored, because this object is itself the I/O object that the option would
    // install.
    if (option == sock_opt::io_object) return rc::ok;
    return set_descriptor_opt(socket_.get(), &remote_, false, option, value);
}

int ssl_io_t::get_opt(int32_t option, void* out) {
    return get_descriptor_opt(local_.get(), remote_.get(), option, out, rc::bad_argument);
}

int ssl_io_t::on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) {
    queriable_ptr<async_socket_sink_it> sink(sink_);
    if (!sink) {
        // Whoever receives a chain has to release it, and without a sink nobody else will.
        if (chain) chain->release();
        return 999;
    }
    // Passes itself on in place of the inner socket, so the sink deals with the TLS object; the
    // other forwarding methods do the same.
    return sink->on_data_indicate(chain, this, context);
}

void ssl_io_t::on_send(int32_t result, async_socket_it* socket) {
    if (queriable_ptr<async_socket_sink_it> sink(sink_); sink) sink->on_send(result, this);
}

void ssl_io_t::on_close(int32_t reason, async_socket_it* socket) {
    ref_auto_ptr<ssl_io_t> self(this);
    // Closes before telling the sink, so on_close always describes a finished connection. The self
    // reference covers a sink that gives up its last one in the callback.
    close(0);
    if (queriable_ptr<async_socket_sink_it> sink(sink_); sink) sink->on_close(reason, this);
}

void ssl_io_t::on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket) {
    if (queriable_ptr<async_socket_sink_it> sink(sink_); sink) sink->on_error(sys_err, user_err, this);
}

// ---- client ----

ssl_cli_t::ssl_cli_t(ssl_st* ssl, socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo,
                     socket_ctx_t* local, socket_ctx_t* remote, bool fd_not_owned)
    : ssl_io_t(ssl, socket, sink, repo, local, remote, ssl_cli_ctx_t::instance(), fd_not_owned) {
    if (hold_fd >= 0) socket_base_t::set_nonblocking(hold_fd);
    // Gives the socket object the connection, so that its own close() can end the session and free
    // it, as ssl_io_t::close() expects.
    if (socket_) socket_->attach_ssl(ssl);
    if (repo_ && hold_fd >= 0) {
        // The descriptor may still be registered for the handler that made the connection;
        // removing it first makes this object the receiver of its events.
        repo_->remove(hold_fd);
        repo_->add(hold_fd, IO_READ, this);
    }
    // The handshake was finished before this object was built, so reads and writes go straight to
    // the data path.
    ready_ = true;
}

void ssl_cli_t::on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                              socket_ctx_t* remote) {
    if (queriable_ptr<async_socket_sink_it> sink(sink_); sink) sink->on_connect_ex(0, this, thread, remote);
}

// ---- server ----

void ssl_svr_t::set_handshake_ms(uint32_t ms) {
    g_handshake_ms.store(ms, std::memory_order_relaxed);
}

uint32_t ssl_svr_t::handshake_ms() {
    return g_handshake_ms.load(std::memory_order_relaxed);
}

ssl_svr_t::ssl_svr_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo, socket_ctx_t* local,
                     socket_ctx_t* remote)
    : ssl_io_t(nullptr, socket, sink, repo, local, remote, ssl_svr_ctx_t::instance(), false) {
    if (hold_fd < 0) return;
    socket_base_t::set_nonblocking(hold_fd);
    // The first bytes from the client raise a read event, and that starts the handshake through
    // not_ready().
    if (repo_) repo_->add(hold_fd, IO_READ, this);
    if (!m_ssl_ctx || !m_ssl_ctx->ssl_ctx()) return;  // not configured: every operation answers 9
    m_ssl = SSL_new(m_ssl_ctx->ssl_ctx());
    if (!m_ssl) return;
    socket_->attach_ssl(m_ssl);
    // A private copy: the connection keeps a pointer to it, and each peer's verification works on
    // its own record.
    param_ = m_ssl_ctx->get_param();
    SSL_set_ex_data(m_ssl, 0, &param_);
    ssl_attach_fd(m_ssl, hold_fd);
    SSL_set_accept_state(m_ssl);
    handshake_timer_ = std::make_unique<timer_elem_t>();
    // The deadline guards against a peer that connects and then stays silent, which would raise no
    // event to end the handshake.
    handshake_timer_->schedule(this, handshake_ms(), 1, true);
}

ssl_svr_t::~ssl_svr_t() {
    // Must happen here: the base destructor calls ssl_io_t::close() directly and so passes by the
    // override that cancels the timer, which holds a pointer to this object.
    drop_timer();
}

// Can be called repeatedly; success, close() and the destructor all come through here.
void ssl_svr_t::drop_timer() {
    if (!handshake_timer_) return;
    handshake_timer_->cancel();
    handshake_timer_.reset();
}

// Called once for each event until the handshake ends, each time resuming SSL_accept where it
// stopped. The arguments are not used, so the reason passed by not_ready() has no effect.
void ssl_svr_t::on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                              socket_ctx_t* remote) {
    if (!m_ssl) return;
    ref_auto_ptr<ssl_io_t> self(this);
    ERR_clear_error();
    const int rv = SSL_accept(m_ssl);
    if (rv != 1) {
        const int err = SSL_get_error(m_ssl, rv);
        // The handshake needs more from the network; ready_ stays false, so the next event leads
        // back here, and the deadline timer keeps running.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
        // The handshake failed for good (OpenSSL does not resume it): report it and close,
        // rather than retrying on every read event of a dead connection.
        const int error = errno;
        TVN_LOG(ERROR, "ssl_svr_t::on_connect_ex ssl accept failed, ssl_err = "
                           << err << ", rv = " << rv << ", this = " << static_cast<const void*>(this));
        if (m_ssl_ctx) m_ssl_ctx->log_last_error();
        if (queriable_ptr<async_socket_sink_it> sink(sink_); sink) sink->on_error(error, err, this);
        ssl_io_t::on_close(502, nullptr);
        return;
    }
    // The peer is judged after the handshake but before ready_ is set, so none of its data reaches
    // the sink if it is refused.
    const int check = m_ssl_ctx ? m_ssl_ctx->call_verify_callback(m_ssl) : 0;
    if (check != 0) {
        if (queriable_ptr<async_socket_sink_it> sink(sink_); sink) sink->on_error(errno, check, this);
        if (m_ssl_ctx) m_ssl_ctx->log_last_error();
        // A refused peer is not asked again on each of its records.
        ssl_io_t::on_close(502, nullptr);
        return;
    }
    // Set before the sink is called, so that events and sends that follow from its callback take
    // the data path.
    ready_ = true;
    set_interest(IO_READ);
    // Cancelled before the sink hears of the connection, so the handshake deadline can't fall on
    // an established one.
    drop_timer();
    if (queriable_ptr<async_socket_sink_it> sink(sink_); sink)
        sink->on_connect_ex(0, this, nullptr, remote_.get());
}

int ssl_svr_t::close(int32_t reason) {
    // A connection closed during the handshake must not be reached by its deadline later.
    drop_timer();
    return ssl_io_t::close(reason);
}

void ssl_svr_t::on_timer(timer_it* timer) {
    ref_auto_ptr<ssl_io_t> self(this);
    // The handshake finished or the connection was closed before the timer ran, so there is
    // nothing to end.
    if (ready_ || !m_ssl) return;
    TVN_LOG(WARNING, "ssl_svr_t::on_timer the handshake did not finish in time, hold_fd = "
                         << hold_fd << ", this = " << static_cast<const void*>(this));
    // Closes through the virtual close(), which also drops the timer, and gives the sink reason 16
    // instead of the 502 of a failed handshake.
    ssl_io_t::on_close(16, nullptr);
}

}  // namespace tvn
