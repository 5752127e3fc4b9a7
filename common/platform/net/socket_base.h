// Owns one system socket with the two contexts that describe it (local and peer). Creates or
// adopts the descriptor and gives it the library's standard options (TTL of at least 64, no
// Nagle delay unless the local context keeps it, 64 KiB buffers on adopted TCP sockets),
// binds, marks outgoing traffic with the local context's DSCP value, wraps the send and
// receive calls of the socket I/O layer, owns an attached TLS session, and closes all of it
// in order. After construction every call comes from the network thread; there is no lock.
//
// Datagram receives never hand over a cut datagram: one longer than the caller's room fails
// with 10040 (message too long), and a port-unreachable report from an earlier send is not
// a receive error.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/ref_count.h"

struct ssl_st;

namespace os {
class qos_flow;
}

namespace tvn {

class socket_base_t : public ref_count_t<null_lock> {
public:
    // Largest datagram payload one receive call hands over.
    static constexpr uint32_t max_datagram_read = 2047;
    static constexpr int default_ttl = 64;
    static constexpr int accepted_buffer_size = 65536;

    // Adopts fd: an accepted TCP socket gets 64 KiB receive and send buffers and TCP_NODELAY
    // (unless m_flags bit 0x2 keeps Nagle); every socket gets ensure_ttl. With hold the
    // descriptor belongs to another owner and close only forgets it.
    socket_base_t(int fd, socket_ctx_t* local, socket_ctx_t* peer, bool hold);
    // Creates a descriptor for the local context (open), then TCP_NODELAY and ensure_ttl.
    socket_base_t(socket_ctx_t* local, socket_ctx_t* peer);
    ~socket_base_t() override;

    // 0; 2 null local; 10 already open; 999 the system refused.
    int open(socket_ctx_t* local, socket_ctx_t* peer);
    // Binds to the local context's address → 0; 9 nothing to bind; 999. A port of 0 comes
    // back as the port the system chose, in the context.
    int bind();
    // 0; 9 no descriptor; 999 the close failed.
    int close();

    // IPPROTO_IP/IP_TOS marks the socket with the local context's m_tos (value is not used);
    // everything else is setsockopt → 0 or 999.
    int set_opt(int level, int option, const void* value, socklen_t length, bool is_connected);
    int get_opt(int level, int option, void* value, socklen_t* length);  // 0 or 999
    int set_peer(socket_ctx_t* peer);                                    // 0; 999 for null
    int attach_ssl(ssl_st* ssl);                                         // 0; 12 one is attached
    // Keep-alive probes after `seconds` idle, repeated every quarter of that (at least 1 s).
    void set_keep_alive(int32_t seconds);
    int ensure_ttl();  // 0; 9 no descriptor; 15 the TTL could not be read or set
    static int set_nonblocking(int fd);

    // Byte counts, 0 on an orderly close (recv), -1 on failure with errno set.
    int recv(void* buffer, uint32_t size);
    // A stream's scattering read into the buffers in order; counts as recv.
    int recvv(const iovec* buffers, uint32_t count);
    // At most 2047 bytes; the sender into address (the library's storage, *address_length
    // bytes of room: 16 for IPv4, 28 for IPv6; the length used comes back).
    int recvfrom(void* buffer, uint8_t* address, int32_t* address_length);
    // Several waiting datagrams in one call, each into its own buffer of max_datagram_read
    // bytes: the number taken (up to count, at most kMaxBatch), -1 on failure with errno set
    // (would block when none waits). A datagram longer than its buffer is taken and dropped:
    // its length is -1.
    struct datagram_t {
        void* buffer = nullptr;
        int32_t length = 0;
        uint8_t sender[addr_storage_size] = {};  // the library's storage
    };
    static constexpr uint32_t kMaxBatch = 64;
    int recvfrom_batch(datagram_t* datagrams, uint32_t count);
    int sendv(const iovec* buffers, uint32_t count);    // one gathering write
    int sendtov(const iovec* buffers, uint32_t count);  // one datagram to the peer context

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void forget() { fd_ = -1; }  // the descriptor now belongs to someone else
    bool hold() const { return hold_; }
    bool is_stream() const { return local_ && (local_->m_kind & kind::tcp); }
    socket_ctx_t* local_ctx() const { return local_.get(); }
    socket_ctx_t* peer_ctx() const { return peer_.get(); }
    ssl_st* ssl() const { return ssl_; }

private:
    void set_nodelay();
    void end_qos();
    int recv_datagram(void* buffer, uint32_t size, sockaddr_storage* from, socklen_t* from_length);

    ref_auto_ptr<socket_ctx_t> local_;
    ref_auto_ptr<socket_ctx_t> peer_;
    int fd_ = -1;
    bool hold_ = false;
    std::unique_ptr<os::qos_flow> qos_;
    ssl_st* ssl_ = nullptr;
};

}  // namespace tvn
