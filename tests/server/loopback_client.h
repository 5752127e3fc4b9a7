// A blocking loopback TCP client of the receiver's servers: requests out, replies in, each
// read bounded by net_test::kBound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/common/platform/net/net_loop_support.h"
#include "tests/common/platform/net/net_test_support.h"

namespace miravon::test {

class loopback_client {
public:
    // Connects to address:port, from the loopback address `from` when given; connected()
    // tells whether the kernel took it.
    loopback_client(const char* address, uint16_t port, const char* from = nullptr)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (from) {
            // The port is chosen at connect, for the whole address pair: one chosen at bind
            // may meet an earlier connection of the same pair that is still winding down.
            const int one = 1;
            ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            ::inet_pton(AF_INET, from, &a.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        }
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~loopback_client() { ::close(fd_); }
    loopback_client(const loopback_client&) = delete;
    loopback_client& operator=(const loopback_client&) = delete;

    bool connected() const { return connected_; }

    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One request, and the reply's header block (empty when none came).
    std::string ask(const std::string& request) {
        if (!send(request)) return {};
        const std::string whole = reply();
        return whole.substr(0, whole.find("\r\n\r\n") + 4);
    }
    // The next whole reply: its header block and the body its "Content-Length" names; empty
    // when the connection ends or nothing comes within the bound.
    std::string reply() {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!more()) return {};
        }
        size_t length = 0;
        if (const size_t at = buffer_.find("\r\nContent-Length: "); at != std::string::npos && at < end)
            length = std::stoul(buffer_.substr(at + 18, buffer_.find("\r\n", at + 18) - at - 18));
        while (buffer_.size() < end + 4 + length) {
            if (!more()) return {};
        }
        std::string out = buffer_.substr(0, end + 4 + length);
        buffer_.erase(0, out.size());
        return out;
    }
    // The server closed the connection (end of stream within the bound, nothing before it).
    bool closed_by_server() {
        char byte;
        return buffer_.empty() && read_some(&byte, 1) == 0;
    }

    // Nothing has arrived that was not read.
    bool nothing_arrived() {
        pollfd p{fd_, POLLIN, 0};
        return buffer_.empty() && ::poll(&p, 1, 0) == 0;
    }

private:
    bool more() {
        char chunk[4096];
        const ssize_t n = read_some(chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    ssize_t read_some(char* buffer, size_t size) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(net_test::kBound).count())) != 1)
            return -1;
        return ::recv(fd_, buffer, size, 0);
    }

    int fd_;
    bool connected_ = false;
    std::string buffer_;
};

}  // namespace miravon::test
