/*
 * Turns the library's socket contexts into system calls on one descriptor. A constructor adopts a
 * descriptor or calls open; bind can then write the chosen port back into the local context, and
 * the transfer calls use the same fd_ until close resets it to -1. Setup calls answer with small
 * status numbers, while transfer calls return -1 and leave the reason in errno. Single and batched
 * datagram reads follow the same retry rule and the same test for cut datagrams. The peer context
 * is read again on each sendtov, so it must be set before the first one.
 */
#include "common/platform/net/socket_base.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/util/log.h"
#include "os/net_qos.h"

namespace tvn {

namespace {

// Returns setsockopt's own 0 or -1, not the status numbers of the methods, so callers translate
// it.
int set_int(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof(value));
}

// A pending port-unreachable report is consumed by the call it fails; a few tries get past
// the reports of several earlier datagrams.
constexpr int kRefusedRetries = 4;

}  // namespace

socket_base_t::socket_base_t(int fd, socket_ctx_t* local, socket_ctx_t* peer, bool hold)
    : local_(local), peer_(peer), fd_(fd), hold_(hold) {
    // Buffer sizes and Nagle matter only to streams, so a datagram descriptor goes straight to the
    // TTL. The results are not checked: a socket that keeps the system's buffer size still works.
    if (local_ && (local_->m_kind & kind::tcp) && fd_ >= 0) {
        set_int(fd_, SOL_SOCKET, SO_RCVBUF, accepted_buffer_size);
        set_int(fd_, SOL_SOCKET, SO_SNDBUF, accepted_buffer_size);
        set_nodelay();
    }
    if (local_) ensure_ttl();
}

// A constructor has no status to return. With a null context, or when the system gives no
// descriptor, fd_ stays -1, the options are skipped and is_open answers false.
socket_base_t::socket_base_t(socket_ctx_t* local, socket_ctx_t* peer) {
    if (!local) return;
    const int rv = open(local, peer);
    if ((rv == 0 || rv == 10) && fd_ >= 0) {
        if (local_->m_kind & kind::tcp) set_nodelay();
        ensure_ttl();
    }
}

// The session is tested as well, because forget can clear fd_ while a TLS session is still
// attached and has to be freed.
socket_base_t::~socket_base_t() {
    if (fd_ >= 0 || ssl_) close();
}

int socket_base_t::open(socket_ctx_t* local, socket_ctx_t* peer) {
    if (!local) return 2;
    // Both ends must use one address family, and the peer's version wins. A local context of
    // version 1 with a peer of version 2 becomes 2 and gets an AF_INET6 socket below.
    if (peer && peer->m_addr_ver != local->m_addr_ver) local->m_addr_ver = peer->m_addr_ver;
    if (fd_ >= 0) return 10;
    local_ = local;
    peer_ = peer;
    const bool stream = local->m_kind & kind::tcp;
    // SOCK_CLOEXEC belongs in this call: set later with fcntl, it would leave a gap in which
    // another thread could fork and exec, and the child would inherit the descriptor.
    fd_ = ::socket(local->m_addr_ver == 1 ? AF_INET : AF_INET6,
                   (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, stream ? IPPROTO_TCP : IPPROTO_UDP);
    if (fd_ < 0) return 999;
    // The option has to be set before the address is bound. It lets a local address be taken again
    // while old connections on it are still in TIME_WAIT. If it fails, the descriptor stays in fd_
    // and is released by close or the destructor.
    if ((local->m_flags & ctx_flag::bind) && local->m_family != 1) {
        if (set_int(fd_, SOL_SOCKET, SO_REUSEADDR, 1) != 0) return 999;
    }
    return 0;
}

int socket_base_t::bind() {
    if (fd_ < 0 || !local_ || !local_->m_resolved) return 9;
    sockaddr_storage address;
    const socklen_t length = to_system_addr(local_->m_addr, &address);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) return 999;
    // Port 0 asks the system for a free port. The real one is read back into the context's
    // address, and update_port copies it to m_port. If that read fails, bind still reports success
    // and the context keeps port 0.
    if (local_->m_port == 0) {
        sockaddr_storage bound;
        socklen_t bound_length = sizeof(bound);
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
            from_system_addr(reinterpret_cast<const sockaddr*>(&bound), bound_length, local_->m_addr);
            local_->update_port();
        }
    }
    return 0;
}

int socket_base_t::close() {
    // The session goes first, because SSL_shutdown sends its closing notice over a connection that
    // must still be open. It is called once, so the peer's own notice is not awaited.
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ < 0) return 9;
    // The flow ends without unmarking: the last packets of the connection (its FIN) keep the
    // mark, and a held descriptor keeps it for its owner.
    if (qos_) qos_->forget_socket();
    qos_.reset();
    if (hold_) {
        fd_ = -1;
        return 0;
    }
    // The field is cleared even when the call fails: Linux has normally released the number by
    // then, and a second close could hit a descriptor that another thread has just received.
    const int rv = ::close(fd_);
    fd_ = -1;
    return rv == 0 ? 0 : 999;
}

void socket_base_t::end_qos() {
    qos_.reset();
}

int socket_base_t::set_opt(int level, int option, const void* value, socklen_t length, bool is_connected) {
    if (level != IPPROTO_IP || option != IP_TOS) {
        if (fd_ < 0) return 999;
        return setsockopt(fd_, level, option, value, length) == 0 ? 0 : 999;
    }
    // The marking follows the local context; an earlier flow is left first.
    end_qos();
    // The earlier flow has already ended here, so a call refused with 12 or 2 leaves the socket
    // without a flow.
    if (!peer_) return 12;
    if (fd_ < 0) return 2;
    // An m_tos of 40 or 56 has a traffic type of its own and 0 needs no further value, so these
    // finish once the flow is added. Another value, say 46, enters as best_effort and then gets
    // its number through set_outgoing_dscp.
    const int32_t tos = local_ ? local_->m_tos : 0;
    const os::traffic_type type = tos == 40   ? os::traffic_type::audio_video
                                  : tos == 56 ? os::traffic_type::voice
                                              : os::traffic_type::best_effort;
    qos_ = os::qos_flow::add_socket(fd_, type);
    if (!qos_) {
        TVN_LOG(ERROR, "socket_base_t::set_opt QOSAddSocketToFlow failed to"
                           << ", is_connected = " << is_connected << peer_->to_stream()
                           << ", (uint32_t)m_fd = " << static_cast<uint32_t>(fd_) << ", _type = "
                           << static_cast<int32_t>(type) << ", get_last_errno() = " << get_last_errno()
                           << ", this = " << static_cast<const void*>(this));
        return 999;
    }
    if (type != os::traffic_type::best_effort || tos == 0) return 0;
    if (qos_->set_outgoing_dscp(static_cast<uint32_t>(tos))) {
        TVN_LOG(INFO, "socket_base_t::set_opt QOSSetFlow successful to"
                          << ", is_connected = " << is_connected << peer_->to_stream()
                          << ", (uint32_t)m_fd = " << static_cast<uint32_t>(fd_) << ", _qos_value = " << tos
                          << ", this = " << static_cast<const void*>(this));
        return 0;
    }
    TVN_LOG(ERROR, "socket_base_t::set_opt QOSSetFlow failed to"
                       << ", is_connected = " << is_connected << peer_->to_stream()
                       << ", (uint32_t)m_fd = " << static_cast<uint32_t>(fd_) << ", _qos_value = " << tos
                       << ", get_last_errno() = " << get_last_errno()
                       << ", this = " << static_cast<const void*>(this));
    return 999;
}

int socket_base_t::get_opt(int level, int option, void* value, socklen_t* length) {
    if (fd_ < 0) return 999;
    return getsockopt(fd_, level, option, value, length) == 0 ? 0 : 999;
}

// Does not connect the socket; it only replaces the context that sendtov takes its destination
// from.
int socket_base_t::set_peer(socket_ctx_t* peer) {
    if (!peer) return 999;
    peer_ = peer;
    return 0;
}

void socket_base_t::set_keep_alive(int32_t seconds) {
    // Probes start after the idle time and repeat every quarter of it.
    const int on = 1;
    // For 60 seconds the idle time is 60 and the interval 15. For 3 the quarter rounds down to 0
    // and is raised to 1, since the system refuses 0. Zero or negative input gives 1 and 1.
    const int idle = seconds > 0 ? seconds : 1;
    const int interval = idle / 4 > 0 ? idle / 4 : 1;
    set_opt(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on), true);
    set_opt(IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle), true);
    set_opt(IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval), true);
}

// On 0 this object owns the session, and close frees it. On 12 the session stays with the caller.
int socket_base_t::attach_ssl(ssl_st* ssl) {
    if (ssl_) return 12;
    ssl_ = ssl;
    return 0;
}

// Raises a low value and leaves a higher one alone: 32 becomes 64, 128 stays. The family is asked
// of the descriptor itself, since an adopted one need not match the context; if that query fails,
// IPv4 is assumed.
int socket_base_t::ensure_ttl() {
    if (fd_ < 0) return 9;
    int domain = AF_INET;
    socklen_t length = sizeof(domain);
    getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &domain, &length);
    // IPv6 calls the TTL the unicast hop limit.
    const int level = domain == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int option = domain == AF_INET6 ? IPV6_UNICAST_HOPS : IP_TTL;
    int ttl = 0;
    length = sizeof(ttl);
    if (getsockopt(fd_, level, option, &ttl, &length) != 0) return 15;
    if (ttl < default_ttl && set_int(fd_, level, option, default_ttl) != 0) return 15;
    return 0;
}

int socket_base_t::set_nonblocking(int fd) {
    // The current flags are read first, because F_SETFL replaces the whole set and would drop the
    // others.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

void socket_base_t::set_nodelay() {
    const bool keep_nagle = local_ && (local_->m_flags & 0x2);
    set_int(fd_, IPPROTO_TCP, TCP_NODELAY, keep_nagle ? 0 : 1);
}

int socket_base_t::recv_datagram(void* buffer, uint32_t size, sockaddr_storage* from,
                                 socklen_t* from_length) {
    for (int attempt = 0;; ++attempt) {
        // The length is both input and output, so it is set again before each attempt.
        if (from_length) *from_length = sizeof(*from);
        // MSG_TRUNC makes the call return the datagram's real length even when the buffer is
        // smaller. With room for 2047 bytes, a datagram of 3000 returns 3000, which the test below
        // turns into a failure.
        const ssize_t n =
            ::recvfrom(fd_, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(from), from_length);
        if (n < 0 && errno == ECONNREFUSED && attempt < kRefusedRetries) continue;
        if (n > static_cast<ssize_t>(size)) {
            errno = EMSGSIZE;  // the rest of the datagram is gone: never hand over a cut one
            return -1;
        }
        return static_cast<int>(n);
    }
}

int socket_base_t::recv(void* buffer, uint32_t size) {
    if (fd_ < 0 || !buffer) {
        errno = fd_ < 0 ? EBADF : EFAULT;
        return -1;
    }
    // A datagram socket goes through the retry and the length test. A stream, or a socket without
    // a local context, is read directly.
    if (!is_stream() && local_) return recv_datagram(buffer, size, nullptr, nullptr);
    return static_cast<int>(::recv(fd_, buffer, size, 0));
}

int socket_base_t::recvv(const iovec* buffers, uint32_t count) {
    if (fd_ < 0 || !buffers) {
        errno = fd_ < 0 ? EBADF : EFAULT;
        return -1;
    }
    msghdr message{};
    // The cast only satisfies the msghdr field type; recvmsg writes into the buffers, not into the
    // array that describes them.
    message.msg_iov = const_cast<iovec*>(buffers);
    message.msg_iovlen = count;
    return static_cast<int>(::recvmsg(fd_, &message, 0));
}

// The buffer's size is not passed in, so it must have room for max_datagram_read bytes.
int socket_base_t::recvfrom(void* buffer, uint8_t* address, int32_t* address_length) {
    if (fd_ < 0 || !buffer) {
        errno = fd_ < 0 ? EBADF : EFAULT;
        return -1;
    }
    sockaddr_storage from;
    socklen_t from_length = sizeof(from);
    const int n = recv_datagram(buffer, max_datagram_read, &from, &from_length);
    if (n >= 0 && address && address_length) {
        uint8_t stored[addr_storage_size];
        const uint32_t used = from_system_addr(reinterpret_cast<const sockaddr*>(&from), from_length, stored);
        // The copy is limited to the caller's room, but the full length is reported. With 16 bytes
        // of room and an IPv6 sender, 16 bytes are copied and 28 comes back, which tells the
        // caller that the address was cut.
        const uint32_t room = *address_length > 0 ? static_cast<uint32_t>(*address_length) : 0;
        std::memcpy(address, stored, used < room ? used : room);
        *address_length = static_cast<int32_t>(used);
    }
    return n;
}

int socket_base_t::recvfrom_batch(datagram_t* datagrams, uint32_t count) {
    if (fd_ < 0 || !datagrams) {
        errno = fd_ < 0 ? EBADF : EFAULT;
        return -1;
    }
    // The limit matches the fixed arrays on the stack below. Each message header points into them,
    // so they have to outlive the receive call.
    count = count < kMaxBatch ? count : kMaxBatch;
    iovec buffers[kMaxBatch];
    mmsghdr messages[kMaxBatch];
    sockaddr_storage from[kMaxBatch];
    for (uint32_t i = 0; i < count; ++i) {
        buffers[i] = {datagrams[i].buffer, max_datagram_read};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &buffers[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof(from[i]);
    }
    int n = -1;
    for (int attempt = 0;; ++attempt) {
        // With MSG_TRUNC, msg_len is the real length of each datagram, so the loop below can
        // recognise one that did not fit.
        n = ::recvmmsg(fd_, messages, count, MSG_TRUNC, nullptr);
        if (n < 0 && errno == ECONNREFUSED && attempt < kRefusedRetries) continue;
        break;
    }
    for (int i = 0; i < n; ++i) {
        datagram_t& d = datagrams[i];
        // The rest of a longer datagram is gone: a cut one is never handed over.
        const bool cut = messages[i].msg_len > max_datagram_read || (messages[i].msg_hdr.msg_flags & MSG_TRUNC);
        d.length = cut ? -1 : static_cast<int32_t>(messages[i].msg_len);
        // The sender is stored for a cut datagram too. When n is -1 the loop does not run, and
        // errno is still that of the receive call.
        from_system_addr(reinterpret_cast<const sockaddr*>(&from[i]), messages[i].msg_hdr.msg_namelen, d.sender);
    }
    return n;
}

int socket_base_t::sendv(const iovec* buffers, uint32_t count) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(buffers);
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a connection closed by the peer into EPIPE instead of a
    // SIGPIPE that would end the process. A stream may take fewer bytes than offered, so the
    // caller must compare the count.
    return static_cast<int>(::sendmsg(fd_, &message, MSG_NOSIGNAL));
}

int socket_base_t::sendtov(const iovec* buffers, uint32_t count) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (!peer_) {
        errno = EDESTADDRREQ;
        return -1;
    }
    sockaddr_storage to;
    // The destination is converted on each call, so a changed address or port in the peer context
    // takes effect with the next datagram.
    const socklen_t length = to_system_addr(peer_->m_addr, &to);
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = length;
    message.msg_iov = const_cast<iovec*>(buffers);
    message.msg_iovlen = count;
    return static_cast<int>(::sendmsg(fd_, &message, MSG_NOSIGNAL));
}

}  // namespace tvn
