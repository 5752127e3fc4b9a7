// Loopback sockets and small helpers shared by the socket library's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/ref_count.h"

namespace net_test {

// A descriptor closed when the holder goes.
class fd_t {
public:
    explicit fd_t(int fd = -1) : fd_(fd) {}
    ~fd_t() {
        // 0 is a valid descriptor, so only negative values count as empty.
        if (fd_ >= 0) ::close(fd_);
    }
    fd_t(fd_t&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // Swapping hands the old descriptor to o, which closes it when it is destroyed, not at the
    // assignment.
    fd_t& operator=(fd_t&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }
    // Leaves the holder empty, so closing the descriptor becomes the caller's job.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Gives the port in host byte order for IPv4 and IPv6. If getsockname fails the zeroed address
// yields 0.
inline uint16_t local_port(int fd) {
    sockaddr_storage a{};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Takes the port in host byte order; 0 asks the system to pick one on bind.
inline sockaddr_in loopback4(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket bound to 127.0.0.1 on a port the system picks (listening for TCP).
inline fd_t bound_loopback(int type) {
    fd_t fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback4(0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (type == SOCK_STREAM) ::listen(fd.get(), 8);
    return fd;
}

// A TCP port that nobody listens on right now (the system's pick on 127.0.0.1).
inline uint16_t free_tcp_port() {
    const fd_t s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback4(0);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The socket closes on return, which frees the port; another process could take it before the
    // test uses it.
    return local_port(s.get());
}

// A connected pair of loopback TCP sockets: {client, accepted}.
inline std::pair<fd_t, fd_t> tcp_pair() {
    // One thread is enough: the kernel completes the connect through the listen backlog before
    // accept4 is called. The listener closes on return without affecting the pair.
    fd_t listener = bound_loopback(SOCK_STREAM);
    fd_t client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback4(local_port(listener.get()));
    ::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fd_t accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return {std::move(client), std::move(accepted)};
}

inline bool wait_readable(int fd, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up or socket error also makes poll return 1, so true means a read won't block, not
    // that data is there. Timeout and poll failure both give false.
    return ::poll(&p, 1, ms) == 1;
}

inline int get_int_opt(int fd, int level, int option) {
    // Remains the result when getsockopt fails.
    int v = -1;
    socklen_t n = sizeof(v);
    getsockopt(fd, level, option, &v, &n);
    return v;
}

inline tvn::ref_auto_ptr<tvn::socket_ctx_t> ctx(const std::string& url, int32_t flags = 0) {
    return tvn::ref_auto_ptr<tvn::socket_ctx_t>(tvn::socket_ctx_t::create(url.c_str(), flags, -1, nullptr));
}

inline size_t count_of(const std::string& text, const std::string& word) {
    size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

}  // namespace net_test
