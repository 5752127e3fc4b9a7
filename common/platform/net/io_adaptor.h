// The adaptors between an asynchronous socket and its I/O objects on the network thread.
// The connector adaptor picks and starts the connector for an outgoing connection; the
// acceptor adaptor creates the listening acceptor and turns each accepted connection into a
// new socket owned by the listener's owner thread. Both choose the classes from the kind
// bits of the socket's local context, so that the socket never knows what stacks under it.
//
// HTTP tunnels stack here too: a connect of the single-tunnel kind (HTTPT) goes out as a
// CONNECT through the remote's first peer to its second, one of the two-leg kind (HTTPDT) as a
// GET and a POST joined into one socket; a listener of the HTTP adaptor kind looks at the first
// bytes of each connection and takes tunnel requests, one of the tunnel kind always expects
// one. Package kinds (with the reliable datagram layer above a package socket when asked),
// packages inside HTTP tunnels, multi-sockets and DTLS need transport layers of their own.
// Where a layer is missing from the build, no I/O object can be made and the adaptor answers
// 9; the one place that decides this is transport_available().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/net/async_acceptor.h"
#include "common/platform/net/async_socket.h"
#include "common/platform/net/connector.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/timer.h"

namespace tvn {

class async_socket_mt;
class async_socket_st;

class thread_wrapper_t;

// The package transport lives above this library and registers its sockets here at start-up:
// a client for a connect to a package endpoint, a server for each connection accepted on one.
// The layer is an asynchronous socket (its socket side, held) and the sink of the inner
// connection below it (its sink side, the same object).
struct pkg_layer_t {
    ref_auto_ptr<async_socket_it> socket;
    async_socket_sink_it* sink = nullptr;
};

// What a package client asks of the connection that made it (the connector adaptor's side):
// whether its timers must hold still, and a new inner connection when the reliable layer
// above it reconnects the channel.
class pkg_owner_it : public ref_count_it {
public:
    // A proxy on the way waits for credentials.
    virtual bool auth_pending() = 0;
    // The client gave its inner connection up with code (509): the connector is done.
    virtual void on_given_up(int32_t code) = 0;
    // Starts a new inner connection to the same endpoint, reported to the client through its
    // on_connect_ex: 0 started, 9 the client is gone, else the connector's result.
    virtual int reconnect() = 0;
    // The client lets go of its owner: no further reports.
    virtual void detach() = 0;
};

// owner: set for a client, null for a server.
using pkg_layer_factory_t = pkg_layer_t (*)(bool server, int32_t mode, pkg_owner_it* owner);
void set_pkg_layer_factory(pkg_layer_factory_t factory);  // null takes it back

// Whether the transport stack for this kind (and a proxy, for outgoing connections) can be
// built: TCP, UDP, TLS over TCP, HTTP tunnels, streams through proxies, and packages over TCP
// or UDP once their layer is registered; the others once their layer exists.
bool transport_available(int32_t kind, bool proxied);

class io_adaptor_t {
public:
    io_adaptor_t(async_socket_it* socket, thread_wrapper_t* network, thread_wrapper_t* owner);
    virtual ~io_adaptor_t();

protected:
    ref_auto_ptr<async_socket_it> socket_;
    thread_wrapper_t* network_;
    thread_wrapper_t* owner_;
};

// Lives for one connect, on the stack of the network thread.
class connector_adaptor_t final : public io_adaptor_t {
public:
    using io_adaptor_t::io_adaptor_t;

    // Starts the connector for the socket's local kind: 0 started; 2 no local context or a
    // null remote; 9 no connector for that kind; else the connector's result. The connectors
    // come back through the out pointers (the second one only for two-leg tunnels).
    int connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t time_wait, proxy_ctx_t* proxy,
                ref_auto_ptr<async_connector_t>* connector1, ref_auto_ptr<async_connector_t>* connector2);
};

// Under admission limits (admission_limits_t, set on the listening socket before it listens)
// the adaptor keeps every connection it hands over until its owner takes it on or it closes:
// one beyond the limits is closed as it is accepted, and one kept longer than the time-out is
// closed from below, as if its peer had gone, so that its owner hears of it as of any lost
// connection. The time-out is looked at on a timer of the network thread.
class acceptor_adaptor_t final : public io_adaptor_t,
                                 public async_socket_sink_it,
                                 public timer_sink_it,
                                 public ref_count_t<null_lock> {
public:
    // The time-out is looked at this often (at most), on the network thread.
    static constexpr uint32_t kAdmissionTickMs = 500;

    // listener_sink: the listening socket's own sink side, which hears accept failures.
    acceptor_adaptor_t(async_socket_it* socket, thread_wrapper_t* network, thread_wrapper_t* owner,
                       async_socket_sink_it* listener_sink);
    ~acceptor_adaptor_t() override;

    // The acceptor for the socket's local kind, made the socket's I/O object, listening:
    // 2 no local context; 12 off the network thread; 9 no acceptor for that kind; else the
    // acceptor's listen result.
    int listen(async_socket_it* socket, int32_t backlog);
    void set_listener_sink(async_socket_sink_it* sink) { listener_sink_ = sink; }
    // Before listen, on the owner thread (the listening socket passes its option on).
    void set_admission(const admission_limits_t& limits) { admission_ = limits; }
    // Lets go of the socket and the listener sink, closes and drops the acceptor, and closes
    // the layered connections still in their handshake: a closed listener hands over no
    // more connections, and nothing else would end those. 0.
    int close(int32_t reason);

    void* query(uint32_t id, uint32_t version) override;

    // Sink side, called by the acceptor on the network thread.
    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    // An accepted connection becomes a new socket for the listener's owner; a failure goes
    // on to the listening socket (except 608, a failed TLS handshake of one connection).
    void on_connect_ex(int32_t result, async_socket_it* accepted, thread_wrapper_t* thread,
                       socket_ctx_t* peer) override;
    int on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) override;
    void on_send(int32_t, async_socket_it*) override {}
    void on_close(int32_t, async_socket_it*) override {}

    async_socket_it* acceptor() const { return acceptor_.get(); }

    // The admission time-out's look at the connections kept (network thread).
    void on_timer(timer_it* timer) override;

private:
    // A connection behind a package layer, or any connection of a listener under admission
    // limits: its socket for the owner, opened by the layer once the handshake is accepted
    // (at once without a layer). Exactly one of st and mt is set.
    struct pending_t {
        ref_auto_ptr<async_socket_it> socket;
        async_socket_st* st = nullptr;
        async_socket_mt* mt = nullptr;
        // Under admission limits: the connection below the layers, the peer's address, when it
        // was accepted, and whether the time-out already closed it.
        ref_auto_ptr<async_socket_it> below;
        std::string address;
        int64_t since = 0;
        bool ended = false;
        // Not yet handed over (under admission limits: not yet taken on), not closed.
        bool waiting(bool admitting) const;
    };
    void forget_settled();
    void keep_pending(pending_t pending, async_socket_it* socket, async_socket_it* below,
                      const std::string& address);
    bool admitting() const { return admission_.any(); }
    int64_t admission_now() const;
    // Whether a connection from this address would go beyond the limits.
    bool over_limits(const std::string& address) const;
    void expire_waiting();

    queriable_ptr<async_socket_sink_it> listener_sink_;
    ref_auto_ptr<async_socket_it> acceptor_;
    std::vector<pending_t> pending_;  // network thread only
    admission_limits_t admission_;
    timer_elem_t admission_timer_;
    uint64_t refused_ = 0;  // connections beyond the limits, counted for the log
};

}  // namespace tvn
