// The socket for owners that run on the network thread itself: it follows the states of the
// marshalled socket but calls its lower objects and its owner's sink directly, with no
// message in between. The socket factory makes one when the calling thread is the network
// thread; the acceptor adaptor makes one for each connection such a listener accepts.
//
// An accepted MULTI connection joins the bundle of its identity block (multi_server_t) and
// the bundle reports to the owner; one without a usable identity block is closed with 507.
//
// Everything runs on the network thread; the count is the single-thread one.
#pragma once

#include <cstdint>
#include <memory>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/connector.h"
#include "common/platform/net/io_adaptor.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/proxy_ctx.h"
#include "common/platform/util/observer.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/timer.h"

namespace tvn {

class async_socket_st final : public counted_interfaces_t<ref_count_t<null_lock_checker>, async_socket_it,
                                                          async_socket_sink_it, timer_sink_it, observer_it> {
public:
    // m_type
    static constexpr int32_t kUnused = 0;
    static constexpr int32_t kConnecting = 1;
    static constexpr int32_t kListener = 2;
    // m_status
    static constexpr int32_t kIdle = 0;
    static constexpr int32_t kPending = 1;
    static constexpr int32_t kOpen = 2;
    static constexpr int32_t kClosed = 3;

    // gate: for an accepted connection, the listening socket's sink side, asked is_ready()
    // before the connection is reported.
    async_socket_st(socket_ctx_t* local, thread_wrapper_t* thread, bool skip_tunnel,
                    async_socket_sink_it* gate);

    // ---- calls
    // 0 started; 17 waiting for the name; 2, 9, 10 refused; else the connector's result.
    int connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t time_wait,
                proxy_ctx_t* proxy) override;
    int listen(async_socket_sink_it* sink, int32_t backlog) override;
    int send(msg_db_t* chain, async_socket_param_t* param) override;  // 9 unless open
    int send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) override;
    int close(int32_t reason) override;
    // Both the socket's options and its sink side's (one signature).
    int set_opt(int32_t option, void* value) override;
    int get_opt(int32_t option, void* out) override;
    void set_sink(async_socket_sink_it* sink) override { m_sink = sink; }
    async_socket_sink_it* get_sink() override { return m_sink.get(); }

    // ---- events from below
    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* context) override;
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) override;
    void on_send(int32_t result, async_socket_it* socket) override;
    void on_close(int32_t reason, async_socket_it* socket) override;
    void on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket) override;
    int on_monitor(const char*, uint32_t) override { return 0; }
    bool is_ready() override { return static_cast<bool>(m_sink); }

    void on_timer(timer_it* timer) override;                    // the connect time-out
    void on_notify(const char* name, intptr_t value) override;  // a DNS answer

    int32_t type() const { return m_type; }
    int32_t status() const { return m_status; }
    // The owner took the accepted connection on (set_opt(admitted)).
    bool admitted() const { return admitted_; }

private:
    ~async_socket_st() override;

    bool is_multi(const socket_ctx_t* ctx) const { return ctx && kind::has(ctx->m_kind, kind::multi); }
    void drop_lower();
    void drop_connect_timer();
    // A failed or timed-out connect, told once to the owner.
    void fail(int32_t reason, socket_ctx_t* context);
    void accept_multi(async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* context);

    int32_t m_type = kUnused;
    int32_t m_status = kIdle;
    ref_auto_ptr<thread_wrapper_t> thread_;
    ref_auto_ptr<socket_ctx_t> local_;
    ref_auto_ptr<socket_ctx_t> remote_;
    ref_auto_ptr<proxy_ctx_t> proxy_;
    queriable_ptr<async_socket_sink_it> m_sink;
    ref_auto_ptr<async_socket_it> io_;
    ref_auto_ptr<acceptor_adaptor_t> acceptor_;
    ref_auto_ptr<async_connector_t> connector_;
    ref_auto_ptr<async_connector_t> second_leg_connector_;
    queriable_ptr<async_socket_sink_it> gate_;
    timer_elem_t connect_timer_;
    int32_t pending_resolutions_ = 0;
    bool skip_tunnel_;
    bool admitted_ = false;
    std::unique_ptr<admission_limits_t> admission_;  // a listener's, set before listen
};

}  // namespace tvn
