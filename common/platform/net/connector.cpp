/*
 * Makes outgoing TCP and UDP connections without blocking and hands each finished one to a socket
 * I/O object. connect walks the chain of remote addresses, making a new socket for each try. For
 * TCP, the repository's events then arrive in on_write, on_read or on_close, which hand the socket
 * over, go on waiting or fail; UDP has no handshake, so its success is posted to the thread's
 * inbox and delivered by process. The owner gets the I/O object through set_opt before the sink
 * hears on_connect_ex. m_socket_handle is set while the connector holds the socket; after a
 * hand-over or close it is empty.
 */
#include "common/platform/net/connector.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "common/platform/net/socket_io.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/log.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {

std::string ctx_text(const socket_ctx_t* ctx) {
    return ctx ? ctx->to_stream() : std::string("NULL");
}

// The connect's own outcome, as the system keeps it on the socket: 0 connected or still
// going, else the Windows number of the failure.
int pending_error(int fd) {
    int error = 0;
    socklen_t length = sizeof(error);
    // Reading SO_ERROR also clears it, so callers keep the value they get: a second read would
    // give 0 for the same failure.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return get_last_errno();
    return to_wsa_error(error);
}

// getpeername succeeds once the socket has a peer, which tells a finished connect from one still
// going; SO_ERROR is 0 in both cases.
bool is_connected(int fd) {
    sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace

// ---- common part ----

async_connector_t::async_connector_t() : timer_(0, nullptr), m_tcp_handshake_tick(now_ms()) {
    TVN_LOG(INFO, "async_connector_t::async_connector_t, this = " << static_cast<const void*>(this));
}

async_connector_t::~async_connector_t() {
    drop_socket();
}

void async_connector_t::open(async_socket_sink_it* sink, async_socket_it* owner, io_repo_t* repo) {
    TVN_LOG(INFO, "async_connector_t::open sink = " << static_cast<const void*>(sink)
                                                    << ", sock = " << static_cast<const void*>(owner)
                                                    << ", io_repo = " << static_cast<const void*>(repo)
                                                    << ", this = " << static_cast<const void*>(this));
    m_sink = sink;
    owner_ = owner;
    repo_ = repo;
}

// The descriptor leaves the repository before it is closed, because the system may give the same
// number to the next socket, which would then meet a stale registration. After a hand-over the
// handle is empty, so this does nothing to a connection that the I/O object has taken on.
void async_connector_t::drop_socket() {
    if (!m_socket_handle) return;
    if (repo_ && m_socket_handle->is_open()) repo_->remove(m_socket_handle->fd());
    m_socket_handle->close();
    m_socket_handle.release();
}

// Cancelling the timer withdraws a deferred report. A UDP notice already in the inbox cannot be
// recalled this way; process finds the handle empty and stays quiet.
int async_connector_t::close(int32_t reason) {
    drop_socket();
    timer_.cancel();
    return 0;
}

// Starts a fresh socket for one address of the chain, dropping the socket of the try before. The
// local context takes the peer's family first, since the new socket is made from both. On false
// the caller reads the system error.
bool async_connector_t::make_socket(socket_ctx_t* peer) {
    drop_socket();
    local_->m_family = peer->m_family;
    m_socket_handle = make_ref<socket_base_t>(local_.get(), peer);
    if (!m_socket_handle->is_open()) return false;
    socket_base_t::set_nonblocking(m_socket_handle->fd());
    return true;
}

// A m_tos of 0 leaves the socket as it is. Without m_tos_replace the bits are added to the present
// ones: 0x10 over a current 0x08 sets 0x18. If the current value cannot be read, m_tos is set
// alone.
void async_connector_t::apply_tos() {
    if (local_->m_tos == 0) return;
    int value = local_->m_tos;
    if (!local_->m_tos_replace) {
        int current = 0;
        socklen_t length = sizeof(current);
        if (m_socket_handle->get_opt(IPPROTO_IP, IP_TOS, &current, &length) == 0) value |= current;
    }
    m_socket_handle->set_opt(IPPROTO_IP, IP_TOS, &value, sizeof(value), false);
}

// Fills the local context with the address and port the system chose for the socket. It needs
// m_socket_handle, so it has to run before the hand-over; on failure the error is returned and the
// context's address stays unchanged.
int async_connector_t::read_local_address() {
    sockaddr_storage bound;
    socklen_t length = local_->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getsockname(m_socket_handle->fd(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return get_last_errno();
    }
    from_system_addr(reinterpret_cast<const sockaddr*>(&bound), length, local_->m_addr);
    local_->update_port();
    local_->m_resolved = true;
    return 0;
}

// A timer with no delay moves the report out of the caller's connect, so the owner is not called
// back before connect has returned. What is then reported is decided by timer_work: a failure for
// TCP, the finished socket for UDP.
void async_connector_t::defer_report() {
    const int rv = timer_.schedule(this, 0, 1, true);
    if (rv != 0) {
        TVN_LOG(ERROR, "async_connector_t::defer_report failed to arm the timer, rv = "
                           << rv << ", this = " << static_cast<const void*>(this));
    }
}

void async_connector_t::report(int32_t reason, async_socket_it* socket) {
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (sink) sink->on_connect_ex(reason, socket, current_thread(), remote_.get());
}

// Returns 2 for a null argument and bind's own error if the bind fails. Otherwise the result is 0,
// even when no address could be tried with success: that failure follows as on_connect_ex with
// 500. The walk moves on to the next address just for errors seen inside this call; one that
// arrives later through an event ends the connect.
int async_connector_t::connect(async_socket_sink_it* sink, async_socket_it* owner, io_repo_t* repo,
                               socket_ctx_t* remote, socket_ctx_t* local) {
    if (!repo || !remote || !local) return 2;
    open(sink, owner, repo);
    TVN_LOG(INFO, "async_connector_t::connect "
                      << ", m_sink = " << static_cast<const void*>(sink)
                      << ", remote_peer = " << remote->to_stream() << ", local_peer = " << local->to_stream()
                      << ", this = " << static_cast<const void*>(this));
    m_tcp_handshake_tick = now_ms();
    local_ = local;
    remote_ = remote;
    socket_ctx_t* peer = remote;
    int error = 0;
    for (;;) {
        if (make_socket(peer)) {
            apply_tos();
            if (local->m_flags & ctx_flag::bind) {
                // A loopback local address cannot reach another host: the bind is left out.
                const bool loopback_only = local->get_display_addr().find("127.0.0.1") != std::string::npos &&
                                           peer->get_display_addr().find("127.0.0.1") == std::string::npos;
                if (!loopback_only) {
                    const int rv = m_socket_handle->bind();
                    if (rv != 0) return rv;
                }
            }
            const int fd = m_socket_handle->fd();
            // Registered before ::connect, so the outcome cannot slip by between the two. A
            // connect that completes at once also returns 0 here and is reported from the event.
            repo_->add(fd, kConnectMask, this);
            sockaddr_storage to;
            const socklen_t length = to_system_addr(peer->m_addr, &to);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) == 0) return 0;
            error = get_last_errno();
            if (is_would_block(error)) return 0;
        } else {
            error = get_last_errno();
        }
        if (!peer->get_next()) break;
        TVN_LOG(INFO, "async_connector_t::connect failed but has another remote peer, try next"
                          << ", remote_peer->m_addr_ver = " << peer->m_addr_ver
                          << ", remote_peer->get_display_addr() = " << peer->get_display_addr()
                          << ", get_last_errno() = " << error
                          << ", this = " << static_cast<const void*>(this));
        // The failed socket needs no clean-up here: make_socket drops it, registration included,
        // on the next turn.
        peer = peer->get_next();
    }
    TVN_LOG(WARNING, "async_connector_t::connect failed "
                         << ", remote_peer->m_addr_ver = " << peer->m_addr_ver
                         << ", remote_peer->get_display_addr() = " << peer->get_display_addr()
                         << ", get_last_errno() = " << error
                         << ", this = " << static_cast<const void*>(this));
    queriable_ptr<async_socket_sink_it> keep(m_sink);
    // The sink hears the system error of the last try now, inside connect; the closing
    // on_connect_ex comes later from the timer.
    if (keep) keep->on_error(error, 0, nullptr);
    // An event on the failed socket would lead to a second report beside the timer's, so it is
    // unregistered. The last try may not have produced an open socket, hence the check.
    if (m_socket_handle && m_socket_handle->is_open()) repo_->remove(m_socket_handle->fd());
    defer_report();
    return 0;
}

// ---- TCP ----

tcp_connector_t* tcp_connector_t::create() {
    return new (std::nothrow) tcp_connector_t();  // the caller holds it by its count
}

// Turns the connected socket into a TCP I/O object and reports it with reason 0. The handle is
// emptied at the end, so a repeated call returns at the first check and does not report twice.
int tcp_connector_t::on_write(int fd) {
    if (!m_socket_handle || !repo_) return 999;
    // The owner may let go of the connector inside set_opt or on_connect_ex; this reference keeps
    // it alive to the end of the method.
    ref_auto_ptr<async_connector_t> self(this);
    repo_->remove(fd);
    auto io = make_ref<socket_io_tcp_t>(m_socket_handle.get(), m_sink.get(), repo_, local_.get(),
                                        remote_.get(), false);
    // Done before the report, so the owner already holds the I/O object when its on_connect_ex
    // runs and can send from there.
    if (owner_) owner_->set_opt(sock_opt::io_object, static_cast<async_socket_it*>(io.get()));
    int rcv = 0;
    int snd = 0;
    socklen_t length = sizeof(int);
    m_socket_handle->get_opt(SOL_SOCKET, SO_RCVBUF, &rcv, &length);
    length = sizeof(int);
    m_socket_handle->get_opt(SOL_SOCKET, SO_SNDBUF, &snd, &length);
    TVN_LOG(INFO, "tcp_connector_t::on_write fd = " << fd << ", TCP handshake used = "
                                                    << static_cast<uint32_t>(now_ms() - m_tcp_handshake_tick)
                                                    << ", rcv_buf_size = " << rcv << ", snd_buf_size = "
                                                    << snd << ", this = " << static_cast<const void*>(this));
    // A failure here is just logged; the connection itself stands and is still reported.
    if (const int error = read_local_address()) {
        TVN_LOG(INFO, "tcp_connector_t::on_write failed to retrive local address, errno = "
                          << error << ", this = " << static_cast<const void*>(this));
    }
    // The connection belongs to the socket I/O object now.
    m_socket_handle.release();
    report(0, io.get());
    return 0;
}

int tcp_connector_t::on_read(int fd) {
    // The system keeps the connect's outcome on the socket; nothing is read, so bytes the
    // peer sends at once stay for the connection.
    const int error = pending_error(fd);
    if (error == 0 || is_would_block(error)) {
        // No error is not yet a connection: the same value comes while the handshake is going on.
        // Without a peer the method returns 0 and leaves the socket registered for the next event.
        if (is_connected(fd)) return on_write(fd);
        TVN_LOG(INFO, "tcp_connector_t::on_read in progress fd = " << fd << ", this = "
                                                                   << static_cast<const void*>(this));
        return 0;
    }
    TVN_LOG(INFO, "tcp_connector_t::on_read fd = " << fd << " and something error here "
                                                   << ", errno = " << error
                                                   << ", this = " << static_cast<const void*>(this));
    if (!repo_) return 999;
    fail(fd, 500, error);
    return 999;
}

// Makes the same test as on_read, so a socket that did connect is handed over even when the event
// is a close. A real failure is reported with 502, where on_read gives 500.
int tcp_connector_t::on_close(int fd, uint32_t mask) {
    const int error = pending_error(fd);
    if (error == 0 || is_would_block(error)) {
        if (is_connected(fd)) return on_write(fd);
        return 0;
    }
    char hex[16];
    text_stream_t text(hex, sizeof(hex));
    text.set_radix(text_stream_t::radix_hex_lower) << mask;
    TVN_LOG(ERROR, "tcp_connector_t::on_close handle = " << fd << ", mask = " << text.buffer()
                                                         << ", errno = " << error
                                                         << ", this = " << static_cast<const void*>(this));
    return fail(fd, 502, error);
}

// Tells the sink twice, in a fixed order: first on_error with the system error, then, once the
// socket is dropped, on_connect_ex with the reason and no socket. A refused connect met in on_read
// gives on_error(10061, 0, null) and then reason 500.
int tcp_connector_t::fail(int fd, int32_t reason, int error) {
    ref_auto_ptr<async_connector_t> self(this);
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (sink) sink->on_error(error, 0, nullptr);
    drop_socket();
    report(reason, nullptr);
    return 0;
}

// Ends a connect whose addresses all failed inside the call; the system error has been told by
// then, so just the general 500 is left to report.
void tcp_connector_t::timer_work(timer_it* timer) {
    TVN_LOG(INFO, "tcp_connector_t::timer_work who_is = "
                      << static_cast<const void*>(timer) << ", m_tcp_handshake_tick.elapsed() = "
                      << static_cast<uint32_t>(now_ms() - m_tcp_handshake_tick)
                      << ", this = " << static_cast<const void*>(this));
    ref_auto_ptr<async_connector_t> self(this);
    report(500, nullptr);
}

// ---- UDP ----

udp_connector_t* udp_connector_t::create() {
    return new (std::nothrow) udp_connector_t();  // the caller holds it by its count
}

// Finishes its work inside the call and registers nothing with the repository. When no address
// works it returns -1 and no on_connect_ex follows, unlike the TCP connect, which returns 0 and
// reports later. A bind error is returned at once without trying further addresses.
int udp_connector_t::connect(async_socket_sink_it* sink, async_socket_it* owner, io_repo_t* repo,
                             socket_ctx_t* remote, socket_ctx_t* local) {
    if (!repo || !remote || !local) return 2;
    open(sink, owner, repo);
    TVN_LOG(INFO, "udp_connector_t::connect "
                      << ", m_sink = " << static_cast<const void*>(sink)
                      << ", remote_peer = " << ctx_text(remote) << ", local_peer = " << ctx_text(local)
                      << ", this = " << static_cast<const void*>(this));
    local_ = local;
    remote_ = remote;
    for (socket_ctx_t* peer = remote;; peer = peer->get_next()) {
        int error = 0;
        if (make_socket(peer)) {
            if (local->m_flags & ctx_flag::bind) {
                TVN_LOG(INFO, "udp_connector_t::connect bind case, local_ctx is"
                                  << local->to_stream() << ", this = " << static_cast<const void*>(this));
                const int rv = m_socket_handle->bind();
                if (rv != 0) return rv;
            }
            apply_tos();
            const int size = socket_base_t::accepted_buffer_size;
            m_socket_handle->set_opt(SOL_SOCKET, SO_SNDBUF, &size, sizeof(size), false);
            m_socket_handle->set_opt(SOL_SOCKET, SO_RCVBUF, &size, sizeof(size), false);
            // Datagrams with their senders, or a bound socket: it stays unconnected.
            if ((local->m_kind & kind::peer_addr) || (local->m_flags & ctx_flag::bind)) break;
            sockaddr_storage to;
            const socklen_t length = to_system_addr(peer->m_addr, &to);
            // Connecting a datagram socket sends nothing: it fixes the peer and lets the system
            // choose the local address, which is read next. Success therefore does not show that
            // the peer can be reached.
            if (::connect(m_socket_handle->fd(), reinterpret_cast<const sockaddr*>(&to), length) == 0 ||
                is_would_block(get_last_errno())) {
                if (const int failed = read_local_address()) {
                    TVN_LOG(ERROR, "udp_connector_t::connect failed to retrive local address, errno = "
                                       << failed << ", this = " << static_cast<const void*>(this));
                }
                break;
            }
        }
        error = get_last_errno();
        queriable_ptr<async_socket_sink_it> keep(m_sink);
        if (peer->get_next()) {
            TVN_LOG(INFO, "async_connector_t::connect failed but has next peer try it, errno = "
                              << error << ", remote_peer->m_addr_ver = " << peer->m_addr_ver
                              << ", remote_peer->get_display_addr() = " << peer->get_display_addr()
                              << ", this = " << static_cast<const void*>(this));
            // Unlike the TCP walk, which passes on just the last error, this one tells the sink of
            // each address that fails.
            if (keep) keep->on_error(error, 0, nullptr);
            continue;
        }
        if (keep) keep->on_error(error, 0, nullptr);
        TVN_LOG(INFO, "async_connector_t::connect failed,  "
                          << ", remote_peer->m_addr_ver = " << peer->m_addr_ver
                          << ", remote_peer->get_display_addr() = " << peer->get_display_addr()
                          << ", get_last_errno() = " << error
                          << ", this = " << static_cast<const void*>(this));
        return -1;
    }
    // The report comes from the thread's inbox, after connect has returned; the notice holds
    // a reference on the connector until it is released.
    thread_wrapper_t* thread = current_thread();
    ref_count_t<null_lock>::add_ref();
    if (!thread || thread->post_to_inbox(this) != 0) {
        // No notice went out, so its reference is taken back, and the timer brings the same
        // delivery through timer_work.
        ref_count_t<null_lock>::release();
        defer_report();
    }
    return 0;
}

void udp_connector_t::process() {
    TVN_LOG(INFO, "udp_connector_t::on_message "
                      << ", m_socket_handle.get() = " << static_cast<const void*>(m_socket_handle.get())
                      << ", m_sink = " << static_cast<const void*>(m_sink.get())
                      << ", this = " << static_cast<const void*>(this));
    // close can run between connect and this notice; the empty handle is what shows it.
    if (!m_sink || !m_socket_handle) {
        TVN_LOG(INFO, "udp_connector_t::on_message already has been canceled, this = "
                          << static_cast<const void*>(this));
        return;
    }
    deliver();
}

void udp_connector_t::timer_work(timer_it* timer) {
    TVN_LOG(INFO, "udp_connector_t::timer_work who_is = " << static_cast<const void*>(timer)
                                                          << ", this = " << static_cast<const void*>(this));
    if (!m_sink || !m_socket_handle) return;
    deliver();
}

// The UDP hand-over, reached from process or timer_work after both have checked sink and handle.
// Order matters as for TCP: the owner receives the I/O object, the handle is emptied, and the
// report comes last because the owner may drop the connector in it.
void udp_connector_t::deliver() {
    ref_auto_ptr<async_connector_t> self(this);
    auto io = make_ref<socket_io_udp_t>(m_socket_handle.get(), m_sink.get(), repo_, local_.get(),
                                        remote_.get(), false);
    if (owner_) owner_->set_opt(sock_opt::io_object, static_cast<async_socket_it*>(io.get()));
    m_socket_handle.release();  // the socket belongs to the socket I/O object now
    report(0, io.get());
}

}  // namespace tvn
