// Connectors: one outgoing connection for an asynchronous socket, made entirely on the
// network thread that owns the loop. A connector tries each remote peer of the context chain
// in turn with a fresh non-blocking socket; once connected it hands a socket I/O object to
// the owner socket (set_opt(0, io)) and reports on_connect_ex(0, io, thread, remote) to the
// sink. Failures report on_error first, then on_connect_ex(500) (connect failed, or an error
// read while connecting) or on_connect_ex(502) (the socket reported an exception). Reports
// never come from inside connect: a failure found at once is reported one timer tick later,
// and a UDP success from the thread's inbox.
//
// A connector arms no time-out for a pending connect; the owner ends it with close.
#pragma once

#include <cstdint>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/net/socket_base.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/io_loop.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/timer.h"

namespace tvn {

class async_connector_t : public ref_count_t<null_lock>, public io_t, public timer_sink_it {
public:
    static constexpr uint32_t kConnectMask = IO_READ | IO_WRITE | IO_CLOSE | IO_CONNECT;  // 23

    void* query(uint32_t id, uint32_t version) override { return ref_count_t<null_lock>::query(id, version); }

    // 0 under way (or its failure will be reported); 2 a missing repository or context; the
    // bind's result (9, 999) when a requested bind fails.
    virtual int connect(async_socket_sink_it* sink, async_socket_it* owner, io_repo_t* repo,
                        socket_ctx_t* remote, socket_ctx_t* local);
    // The owner gives up: unregisters and closes the socket, cancels the timer. 0.
    virtual int close(int32_t reason);
    // Whether a proxy waits for credentials (connectors through the HTTP library).
    virtual bool is_blocked_auth() { return false; }

    void on_timer(timer_it* timer) override { timer_work(timer); }
    virtual void timer_work(timer_it* timer) = 0;

    socket_base_t* socket_handle() const { return m_socket_handle.get(); }

protected:
    async_connector_t();
    ~async_connector_t() override;

    void open(async_socket_sink_it* sink, async_socket_it* owner, io_repo_t* repo);
    // Unregisters and closes the socket of an earlier attempt.
    void drop_socket();
    // A fresh non-blocking socket for one remote peer, marked by the local context.
    bool make_socket(socket_ctx_t* peer);
    void apply_tos();
    // Reads the bound address back into the local context; the system error, 0 on success.
    int read_local_address();
    // Arms the one-tick report of a failure (or, for UDP, of a success).
    void defer_report();
    // on_connect_ex(reason, socket, calling thread, remote) to the sink.
    void report(int32_t reason, async_socket_it* socket);

    timer_elem_t timer_;
    uint32_t m_tcp_handshake_tick;
    io_repo_t* repo_ = nullptr;
    queriable_ptr<async_socket_sink_it> m_sink;
    ref_auto_ptr<async_socket_it> owner_;
    ref_auto_ptr<socket_base_t> m_socket_handle;
    ref_auto_ptr<socket_ctx_t> local_;
    ref_auto_ptr<socket_ctx_t> remote_;
};

class tcp_connector_t : public async_connector_t {
public:
    static tcp_connector_t* create();  // no reference taken

    // Connected: the socket becomes a socket_io_tcp_t for the owner.
    int on_write(int fd) override;
    // Readable before writable: still connecting, connected after all, or failed (500).
    int on_read(int fd) override;
    // The socket reported an exception: failed (502) unless still connecting.
    int on_close(int fd, uint32_t mask) override;
    void timer_work(timer_it* timer) override;

protected:
    tcp_connector_t() = default;

private:
    int fail(int fd, int32_t reason, int error);
};

class udp_connector_t final : public async_connector_t, public counted_msg_t {
public:
    static constexpr int32_t kNoticeType = 1008;  // the connector's "connected" notice

    static udp_connector_t* create();  // no reference taken

    // As async_connector_t::connect, and -1 when every remote peer failed at once.
    int connect(async_socket_sink_it* sink, async_socket_it* owner, io_repo_t* repo, socket_ctx_t* remote,
                socket_ctx_t* local) override;
    void timer_work(timer_it* timer) override;
    void process() override;  // the notice, on the connecting thread
    void* query(uint32_t id, uint32_t version) override { return async_connector_t::query(id, version); }

private:
    udp_connector_t() : counted_msg_t(kNoticeType) {}
    void release_msg() override { ref_count_t<null_lock>::release(); }
    void deliver();
};

}  // namespace tvn
