/*
 * Holds one socket descriptor and makes the caller wait in poll before each transfer. A descriptor
 * comes in through create, which connect and open call, or through adopt; both close the one held
 * before, and a negative fd_ means there is none. Sends loop until the whole buffer is out, while
 * a receive makes a single read and returns what that gave.
 */
#include "base/dns_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool wait_for(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms < 0 ? -1 : ms);
    } while (r < 0 && errno == EINTR);
    // Hang-up and error count as ready, so that the send or receive that follows meets the
    // condition and reports it. A timeout leaves r at 0 and gives false.
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

void dns_socket_t::adopt(int fd) {
    close();
    fd_ = fd;
}

dns_socket_t::~dns_socket_t() {
    close();
}

bool dns_socket_t::create(int family, int type) {
    close();
    // Close-on-exec keeps the descriptor out of programs this process starts, which would
    // otherwise hold the socket open after close().
    fd_ = ::socket(family, type | SOCK_CLOEXEC, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    if (fd_ < 0) return false;
    mode_ = 1;
    type_ = type;
    return true;
}

bool dns_socket_t::connect(const sockaddr* address, socklen_t length) {
    if (!address) return false;
    // The address decides between IPv4 and IPv6 for a socket made here; one that is already open
    // must be of a matching family.
    if (fd_ < 0 && !create(address->sa_family, SOCK_STREAM)) return false;
    const int flags = ::fcntl(fd_, F_GETFL);
    // Only O_NONBLOCK is cleared, the other status flags stay. On a non-blocking socket ::connect
    // would return EINPROGRESS, which the code below takes for failure.
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    mode_ = 1;
    int r;
    do {
        r = ::connect(fd_, address, length);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool dns_socket_t::open(const char* host, uint16_t port, int families, int type, sockaddr_storage* address,
                        socklen_t* length) {
    if (!host) return false;
    const std::string service = std::to_string(port);
    const int order[2] = {AF_INET, AF_INET6};
    for (int family : order) {
        // With 0 both families are tried in turn; any value other than 0, AF_INET or AF_INET6
        // matches neither and open returns false.
        if (families != 0 && families != family) continue;
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = type;
        addrinfo* list = nullptr;
        // A host without addresses in this family is no final failure: with families 0, a name
        // that has only IPv6 addresses fails here once and succeeds on the next round.
        if (::getaddrinfo(host, service.c_str(), &hints, &list) != 0) continue;
        for (const addrinfo* a = list; a; a = a->ai_next) {
            if (!create(a->ai_family, type)) continue;
            const bool done = type == SOCK_STREAM ? connect(a->ai_addr, a->ai_addrlen)
                                                  : ::bind(fd_, a->ai_addr, a->ai_addrlen) == 0;
            if (!done) {
                // Leaves no half-opened socket behind, so when every address fails the object
                // holds none.
                close();
                continue;
            }
            // Copied before the list is freed, as a->ai_addr points into it. The output is written
            // only on success.
            if (address) std::memcpy(address, a->ai_addr, a->ai_addrlen);
            if (length) *length = a->ai_addrlen;
            ::freeaddrinfo(list);
            return true;
        }
        ::freeaddrinfo(list);
    }
    return false;
}

bool dns_socket_t::wait_readable(int ms) {
    return fd_ >= 0 && wait_for(fd_, POLLIN, ms);
}

bool dns_socket_t::wait_writable() {
    return wait_for(fd_, POLLOUT, -1);
}

void dns_socket_t::close() {
    if (fd_ < 0) return;
    // A lingering close would block here until unsent bytes drained.
    linger l{};
    socklen_t n = sizeof l;
    if (::getsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, &n) == 0 && l.l_onoff) {
        l.l_onoff = 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing; otherwise
    // it could close an unrelated descriptor that was given the same number.
    fd_ = -1;
    type_ = -1;
}

bool dns_socket_t::send_all(const void* data, size_t length) {
    return send_all_to(data, length, nullptr, 0);
}

bool dns_socket_t::send_all_to(const void* data, size_t length, const sockaddr* address,
                               socklen_t address_length) {
    // Null data is accepted with length 0; the loop then never runs and the result is true without
    // anything being sent.
    if (fd_ < 0 || (!data && length > 0)) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < length) {
        if (!wait_writable()) return false;
        // A stream may take only part: of 1000 bytes with 600 accepted, the next round sends 400
        // from offset 600. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead
        // of a SIGPIPE that would end the process.
        const ssize_t n = address ? ::sendto(fd_, bytes + sent, length - sent, MSG_NOSIGNAL, address,
                                             address_length)
                                  : ::send(fd_, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
        } else if (would_block()) {
            // The socket can still refuse the bytes after poll reported it writable; the pause
            // keeps this loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(kBlockedPauseMs));
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

long dns_socket_t::receive(void* buffer, size_t size) {
    if (fd_ < 0 || !wait_readable(-1)) return -1;
    return static_cast<long>(::recv(fd_, buffer, size, 0));
}

long dns_socket_t::receive_from(void* buffer, size_t size, sockaddr_storage* address, socklen_t* address_length) {
    if (fd_ < 0 || !wait_readable(-1)) return -1;
    // recvfrom reads this as the room available and overwrites it with the sender's real address
    // length.
    socklen_t n = sizeof(sockaddr_storage);
    const ssize_t r = ::recvfrom(fd_, buffer, size, 0, reinterpret_cast<sockaddr*>(address), address ? &n : nullptr);
    if (address_length) *address_length = n;
    return static_cast<long>(r);
}
