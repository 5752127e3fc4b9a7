// A plain socket of the DNS-SD module, which its callers may open to a host (stream:
// connected; datagram: bound) to talk DNS themselves.
//
// Every send and receive first waits until the socket is ready; send_all and send_all_to go on
// until every byte is out, pausing kBlockedPauseMs whenever the socket would block.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

class dns_socket_t {
public:
    static constexpr int kBlockedPauseMs = 100;

    dns_socket_t() = default;
    // An open socket is closed with the object.
    ~dns_socket_t();
    dns_socket_t(const dns_socket_t&) = delete;
    dns_socket_t& operator=(const dns_socket_t&) = delete;

    // A new socket of the family and type (UDP unless a stream); an open one is closed first.
    bool create(int family, int type);
    // Connects (a stream socket is made when there is none), in blocking mode.
    bool connect(const sockaddr* address, socklen_t length);
    // Resolves `host` with the port for the families asked (0: IPv4, then IPv6) and connects
    // (stream) or binds (datagram) the first address that works; that address and its length
    // come back when asked.
    bool open(const char* host, uint16_t port, int families, int type, sockaddr_storage* address = nullptr,
              socklen_t* length = nullptr);
    // Waits until there is something to read: true ready; -1 ms waits without limit.
    bool wait_readable(int ms);
    void close();
    // All `length` bytes: true when every byte went out.
    bool send_all(const void* data, size_t length);
    bool send_all_to(const void* data, size_t length, const sockaddr* address, socklen_t address_length);
    // At most `size` bytes: their number, 0 at the end of a stream, -1 on failure.
    long receive(void* buffer, size_t size);
    long receive_from(void* buffer, size_t size, sockaddr_storage* address, socklen_t* address_length);

    int fd() const { return fd_; }
    // Holds a socket that belongs to someone else (a DNS-SD reference's): an open one of its
    // own is closed first. forget() lets go of it without closing it.
    void adopt(int fd);
    void forget() { fd_ = -1; }

private:
    bool wait_writable();

    int fd_ = -1;
    uint8_t mode_ = 0;  // 1 after creation and after connect made it blocking
    int type_ = -1;
};
