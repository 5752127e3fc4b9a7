// TLS over one TCP connection on the network thread: the TLS counterpart of the plain socket
// I/O object. It reads and writes through OpenSSL when its loop reports the descriptor
// readable or writable and hands received bytes to its sink in blocks of at most 2047 bytes,
// reading at most 1 MiB per event before the loop gets its turn again.
//
// ssl_cli_t is the client side, made by a TLS connector once its handshake finished (ready
// from birth). ssl_svr_t is the server side, made for an accepted connection: it runs the
// server handshake on each read event and only then reports on_connect_ex(0) to its sink. A
// server handshake that does not finish within the handshake time (300 s unless set
// otherwise) is closed and reported as on_close(16), so that a stalled peer cannot hold the
// connection for ever.
//
// Closing: the peer's close_notify reaches the sink as on_close(613), other read failures as
// on_error then on_close(502); both close this object first.
//
// The object runs on the network thread only; it takes no lock.
#pragma once

#include <cstdint>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/net/socket_base.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/ssl_ctx.h"
#include "common/platform/util/io_loop.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/timer.h"

struct ssl_st;

namespace tvn {

// Gives the connection a socket BIO on fd whose writes never raise SIGPIPE (a peer that has
// gone must not end the process); the connection's I/O otherwise is OpenSSL's own. 0 or 999.
int ssl_attach_fd(ssl_st* ssl, int fd);

class ssl_io_t : public io_t,
                 public counted_interfaces_t<ref_count_t<null_lock>, async_socket_it, async_socket_sink_it> {
public:
    static constexpr uint32_t kReadBlock = 2047;
    static constexpr uint32_t kMaxReadPerEvent = 1048576;
    static constexpr int kMinBuffer = 65536;

    void* query(uint32_t id, uint32_t version) override;

    // Loop side.
    int on_read(int fd) override;  // 0; 3 no receive block; 609 not established; 611; 613
    int on_write(int fd) override;
    int on_close(int fd, uint32_t mask) override;

    // Socket side.
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int listen(async_socket_sink_it*, int32_t) override { return 999; }
    // 0 all written; 11 not all (param->m_send_len reduced by what is left; write events are
    // asked for when OpenSSL wants to write); 9 no connection; 612 write failure; 613 the
    // peer closed the session. The chain stays the caller's.
    int send(msg_db_t* chain, async_socket_param_t* param) override;
    int send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) override;
    int close(int32_t reason) override;
    int set_opt(int32_t option, void* value) override;  // io_object ignored (0); as set_descriptor_opt
    int get_opt(int32_t option, void* out) override;    // as get_descriptor_opt; other options 2
    void set_sink(async_socket_sink_it* sink) override { sink_ = sink; }
    async_socket_sink_it* get_sink() override { return sink_.get(); }

    // Inner sink side, driven by this object itself.
    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int32_t, async_socket_it*, thread_wrapper_t*, socket_ctx_t*) override {}
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) override;
    void on_send(int32_t result, async_socket_it* socket) override;
    // Closes this object, then tells the sink on_close(reason, this).
    void on_close(int32_t reason, async_socket_it* socket) override;
    void on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket) override;
    bool is_ready() override { return ready_; }

    ssl_st* ssl() const { return m_ssl; }
    socket_ctx_t* local_ctx() const { return local_.get(); }
    socket_ctx_t* remote_ctx() const { return remote_.get(); }

protected:
    ssl_io_t(ssl_st* ssl, socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo,
             socket_ctx_t* local, socket_ctx_t* remote, ssl_ctx_t* ssl_ctx, bool fd_not_owned);
    ~ssl_io_t() override;

    void set_interest(uint32_t mask);
    // "Not established yet": the accept step of the server, nothing for the client.
    int not_ready();

    ssl_st* m_ssl;
    ref_auto_ptr<socket_base_t> socket_;
    int hold_fd = -1;
    queriable_ptr<async_socket_sink_it> sink_;
    io_repo_t* repo_;
    ref_auto_ptr<socket_ctx_t> local_;
    ref_auto_ptr<socket_ctx_t> remote_;
    bool ready_ = false;
    ssl_ctx_t* m_ssl_ctx;
    bool fd_not_owned_;
    bool want_write_ = false;  // the last write stopped because OpenSSL wanted to write
};

class ssl_cli_t final : public ssl_io_t {
public:
    // Takes over a connection whose client handshake finished: the socket object owns ssl
    // from now on, and the descriptor is registered for read events with this object.
    ssl_cli_t(ssl_st* ssl, socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo,
              socket_ctx_t* local, socket_ctx_t* remote, bool fd_not_owned);
    // Reports on_connect_ex(0, this, thread, remote) to the sink.
    void on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* remote) override;
};

class ssl_svr_t final : public ssl_io_t, public timer_sink_it {
public:
    static constexpr uint32_t kDefaultHandshakeMs = 300000;

    // An accepted connection: the server handshake starts with the first read event.
    ssl_svr_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo, socket_ctx_t* local,
              socket_ctx_t* remote);
    ~ssl_svr_t() override;

    // The accept step: on success ready and on_connect_ex(0, this, none, remote); a failed
    // handshake or peer check reports on_error, then closes and reports on_close(502).
    void on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* remote) override;
    int close(int32_t reason) override;
    // The handshake time ran out before the handshake finished.
    void on_timer(timer_it* timer) override;
    void* query(uint32_t id, uint32_t version) override { return ssl_io_t::query(id, version); }

    // The time a server handshake may take, for connections accepted from now on.
    static void set_handshake_ms(uint32_t ms);
    static uint32_t handshake_ms();

private:
    void drop_timer();

    std::unique_ptr<timer_elem_t> handshake_timer_;
    ssl_ctx_param_t param_;  // this connection's settings record
};

}  // namespace tvn
