/*
 * Runs a socket whose calls and events all stay on one thread: calls go directly to the I/O object
 * in io_, and its events go directly to the owner's sink, with no queue of its own in between.
 * connect and listen create connectors or an acceptor, whose outcome comes back through
 * on_connect_ex; success stores the I/O object and opens the socket, anything else ends in fail. A
 * name that needs a lookup makes connect run twice, the second time from on_notify. Sink calls may
 * drop the owner's last reference, so paths that still need the object afterwards hold one of
 * their own.
 */
#include "common/platform/net/async_socket_st.h"

#include "common/platform/net/dns_provider.h"
#include "common/platform/net/multi_socket.h"
#include "common/platform/net/tunnel_request.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {
constexpr int32_t kOptIgnored = 9;
constexpr int32_t kOptThread = 5;
constexpr int32_t kOptNull = 6;
constexpr int32_t kOptWaitsForCredentials = 18;
constexpr int32_t kTimedOut = 16;
constexpr int32_t kProxyWaitsForCredentials = 804;
// The sink hears 501 when listening fails, while listen's caller gets the acceptor's own code. 504
// stands for every failed lookup, whether refused at once or answered later with null.
constexpr int32_t kListenFailed = 501;
constexpr int32_t kNotResolved = 504;
}  // namespace

async_socket_st::async_socket_st(socket_ctx_t* local, thread_wrapper_t* thread, bool skip_tunnel,
                                 async_socket_sink_it* gate)
    : thread_(thread), local_(local), gate_(gate), skip_tunnel_(skip_tunnel) {
    kind_ = 2;  // the observer kind of the single-thread socket
}

async_socket_st::~async_socket_st() {
    connect_timer_.cancel();
    detach();
}

// ---- calls

int async_socket_st::connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t time_wait,
                             proxy_ctx_t* proxy) {
    if (!remote) return rc::bad_argument;
    // The tunnel rewrite happens once: skip_tunnel_ is set so that the second pass from on_notify
    // does not prepare the already prepared context again. It comes before the TLS and transport
    // checks because they must judge the prepared context's kind.
    if (!skip_tunnel_ && local_ && (local_->m_kind & kind::tunnel)) {
        ref_auto_ptr<socket_ctx_t> prepared;
        const int r = prepare_tunnel_context(local_.get(), remote, &prepared);
        if (r != 0) return r;
        skip_tunnel_ = true;
        local_ = prepared;
    }
    if (local_ && kind::has(local_->m_kind, kind::tls) && !tls_context_configured(false))
        return rc::not_started;
    if (local_ && !transport_available(local_->m_kind, proxy != nullptr)) return rc::not_started;
    if (local_ && !(local_->m_kind & kind::tcp) && io_) {
        // A datagram socket that is already open only changes its peer.
        remote_ = remote;
        return io_->set_opt(sock_opt::new_peer, remote);
    }
    // Only the first call sets the type, sink and timer; a call while pending, such as
    // on_notify's, skips to the connecting part. m_type stays kConnecting after a failure, so a
    // later connect on the same object gets already_done.
    if (m_status != kPending) {
        if (m_type != kUnused) return rc::already_done;
        if (!sink) return rc::bad_argument;
        if (m_status == kOpen) return rc::already_done;
        m_status = kPending;
        m_type = kConnecting;
        remote_ = remote;
        proxy_ = proxy;
        m_sink = sink;
        if (time_wait > 0) connect_timer_.schedule(this, time_wait, 0, true);
        reattach();
    }
    // With a proxy the lookup is skipped and the remote context goes to the connector as it is,
    // resolved or not.
    if (proxy) {
        remote_ = remote;
        proxy_ = proxy;
    } else if (!remote->m_resolved) {
        dns_provider_t* dns = dns_provider_t::instance();
        const int r = dns ? dns->async_resolve(remote, this) : kNotResolved;
        if (r == rc::pending) {
            ++pending_resolutions_;
        } else if (r != rc::ok) {
            // A name nobody can look up is not connected to as the empty address.
            m_status = kClosed;
            drop_connect_timer();
            return kNotResolved;
        }
    }
    // With one lookup under way the count is 1 and the caller gets pending; on_notify brings it to
    // 0 and calls connect again with the answer.
    if (pending_resolutions_ > 0) return rc::pending;
    remote_ = remote;
    // The adaptor lives only for this call; what must outlast it is stored in the two connector
    // members. A proxy waiting for credentials (804) counts as started, so the caller sees 0.
    connector_adaptor_t adaptor(this, thread_.get(), thread_.get());
    const int r = adaptor.connect(remote, this, time_wait, proxy, &connector_, &second_leg_connector_);
    if (r == 0 || r == kProxyWaitsForCredentials) return 0;
    // Refused at once: the caller has its answer, and no later report follows.
    m_status = kClosed;
    drop_connect_timer();
    drop_lower();
    return r;
}

// A null value means the lookup failed. An answer that leaves other lookups pending does nothing
// more; the last one continues the connect.
void async_socket_st::on_notify(const char* name, intptr_t value) {
    auto* resolved = reinterpret_cast<socket_ctx_t*>(value);
    if (pending_resolutions_ > 0) --pending_resolutions_;
    ref_auto_ptr<async_socket_st> self(this);
    if (resolved && pending_resolutions_ == 0) {
        // The time limit passed is 0 because the timer of the first connect is still running. No
        // caller waits for this result, so a refusal goes to the sink through fail; connect leaves
        // m_sink set for that.
        const int r = connect(resolved, m_sink.get(), 0, proxy_.get());
        if (r != 0 && r != rc::pending) fail(r, remote_.get());
        return;
    }
    if (!resolved) {
        on_connect_ex(kNotResolved, this, thread_.get(), remote_.get());
        detach();
    }
}

int async_socket_st::listen(async_socket_sink_it* sink, int32_t backlog) {
    if (local_ && kind::has(local_->m_kind, kind::tls) && !tls_context_configured(true))
        return rc::not_started;
    if (local_ && !transport_available(local_->m_kind, false)) return rc::not_started;
    if (m_type != kUnused) return rc::already_done;
    if (!sink) return rc::bad_argument;
    if (m_status == kOpen) return rc::already_done;
    if (!local_) return rc::not_started;
    reattach();
    m_type = kListener;
    local_->m_flags |= ctx_flag::bind;
    // A sink set before listen stays in place; the argument only fills an empty one.
    if (!m_sink) m_sink = sink;
    acceptor_ = make_ref<acceptor_adaptor_t>(this, thread_.get(), thread_.get(), this);
    if (admission_) acceptor_->set_admission(*admission_);
    const int r = acceptor_->listen(this, backlog);
    if (r != 0) {
        // Back to kUnused, so that listen may be tried again: on_connect_ex below ends in fail,
        // which leaves kClosed, and listen refuses only a used type or an open status.
        m_type = kUnused;
        m_status = kIdle;
        on_connect_ex(kListenFailed, this, thread_.get(), nullptr);
        return r;
    }
    return 0;
}

// A refused chain is neither sent nor released here.
int async_socket_st::send(msg_db_t* chain, async_socket_param_t* param) {
    if (m_status != kOpen || !io_) return rc::not_started;
    return io_->send(chain, param);
}

int async_socket_st::send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) {
    if (!io_) return rc::not_started;
    return io_->send_post(chain, postpone, param);
}

// The status changes first, so that send and error events raised while closing are dropped. io_ is
// emptied before the I/O object closes, so a nested close does not close it twice. m_sink goes
// last: an on_close raised from within io->close still reaches the owner.
int async_socket_st::close(int32_t reason) {
    ref_auto_ptr<async_socket_st> self(this);
    m_status = kClosed;
    drop_connect_timer();
    detach();
    ref_auto_ptr<async_socket_it> io = std::move(io_);
    if (io) io->close(reason);
    drop_lower();
    m_sink.reset();
    return 0;
}

void async_socket_st::drop_lower() {
    // Connectors and the acceptor still watch descriptors of the loop: they are closed, not
    // only let go of.
    ref_auto_ptr<async_connector_t> connector = std::move(connector_);
    ref_auto_ptr<async_connector_t> second_leg = std::move(second_leg_connector_);
    ref_auto_ptr<acceptor_adaptor_t> acceptor = std::move(acceptor_);
    if (connector) connector->close(0);
    if (second_leg) second_leg->close(0);
    if (acceptor) acceptor->close(0);
}

void async_socket_st::drop_connect_timer() {
    connect_timer_.cancel();
}

int async_socket_st::set_opt(int32_t option, void* value) {
    // This option and pin_peer are handled before the null check because they work without a
    // value.
    if (option == sock_opt::admitted) {
        admitted_ = true;
        return 0;
    }
    if (option == sock_opt::pin_peer) return io_ ? io_->set_opt(option, value) : rc::not_started;
    if (!value) return rc::bad_argument;
    if (option == sock_opt::admission) {
        // listen hands the limits to the acceptor when it creates it, so they are refused once the
        // type is set. The caller's struct is copied and need not outlive the call.
        if (m_type != kUnused) return rc::not_allowed;
        admission_ = std::make_unique<admission_limits_t>(*static_cast<const admission_limits_t*>(value));
        return 0;
    }
    if (option == sock_opt::io_object) {
        io_ = static_cast<async_socket_it*>(value);
        return 0;
    }
    if (option == kOptIgnored) return 0;
    if (!io_) return rc::not_started;
    return io_->set_opt(option, value);
}

int async_socket_st::get_opt(int32_t option, void* out) {
    if (!out) return rc::bad_argument;
    switch (option) {
        // The contexts and the thread are given out as plain pointers with no reference added
        // here.
        case sock_opt::local_ctx:
            *static_cast<socket_ctx_t**>(out) = local_.get();
            return 0;
        case sock_opt::peer_ctx:
            *static_cast<socket_ctx_t**>(out) = remote_.get();
            return 0;
        case kOptThread:
            *static_cast<thread_wrapper_t**>(out) = thread_.get();
            return 0;
        case kOptNull:
            *static_cast<void**>(out) = nullptr;
            return 0;
        case kOptWaitsForCredentials: {
            async_connector_t* c = connector_ ? connector_.get() : second_leg_connector_.get();
            *static_cast<uint8_t*>(out) = c && c->is_blocked_auth();
            return 0;
        }
        default:
            if (!io_) return rc::not_started;
            return io_->get_opt(option, out);
    }
}

// ---- events from below

void async_socket_st::on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                                    socket_ctx_t* context) {
    if (m_status == kOpen) return;
    // A late report, after a timeout or close has ended the attempt, is ignored. An accepted
    // connection has type kUnused and passes while still idle.
    if (m_type == kConnecting && m_status != kPending) return;
    ref_auto_ptr<async_socket_st> self(this);
    drop_connect_timer();
    if (reason != 0) return fail(reason, context);
    // io_ and kOpen are both set before the sink is told, so that it can send from inside
    // on_accept. An outgoing connection keeps the remote context it was given; an accepted one
    // takes the peer's.
    io_ = socket;
    if (m_type != kConnecting && context) remote_ = context;
    m_status = kOpen;
    if (!m_sink) return;
    if (m_type != kConnecting && context && is_multi(context)) return accept_multi(socket, thread, context);
    // on_accept with 0 reports outgoing and accepted connections alike. If the gate is not ready,
    // the connection is closed without that report.
    if (!gate_ || gate_->is_ready()) {
        queriable_ptr<async_socket_sink_it> sink(m_sink);
        sink->on_accept(0, this, thread);
    } else {
        close(0);
    }
}

// Callers hold a reference to this object. The sink is copied out and everything torn down before
// it is called, so it finds the socket closed, and a second fail finds no sink and reports
// nothing.
void async_socket_st::fail(int32_t reason, socket_ctx_t* context) {
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    drop_connect_timer();
    io_.release();
    drop_lower();
    m_sink.reset();
    m_status = kClosed;
    if (!sink) return;
    if (is_multi(local_.get())) {
        sink->on_connect_ex(reason, this, thread_.get(), context);
    } else {
        sink->on_accept(reason, this, thread_.get());
    }
}

void async_socket_st::accept_multi(async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* context) {
    multi_identity_t identity;
    if (!multi_identity_t::read(context->m_peer_data, &identity)) {
        TVN_LOG(WARNING, "async_socket_st::on_connect_ex multi connection without identity, remote_ctx = "
                             << context->to_stream() << ", this = " << static_cast<const void*>(this));
        // The owner was never told of this connection, so its sink is dropped first and hears no
        // close either.
        m_sink.reset();
        close(multi_rc::identity_missing);
        return;
    }
    ref_auto_ptr<multi_server_t> server = multi_server_t::join_point(identity, m_sink.get());
    // From here on data, send and close events of this connection go to the joined server object
    // instead of the owner's sink.
    m_sink = static_cast<async_socket_sink_it*>(server.get());
    if (!gate_ || gate_->is_ready()) {
        server->on_connect_ex(0, this, thread, context);
    } else {
        close(0);
    }
}

// Takes over the chain and releases it on both paths, so the caller must not release it even when
// not_started is returned. No member is touched after the sink call.
int async_socket_st::on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) {
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (!sink) {
        if (chain) chain->release();
        return rc::not_started;
    }
    // The owner's sink does not keep the chain; what it keeps, it duplicates.
    sink->on_data_indicate(chain, this, context);
    if (chain) chain->release();
    return 0;
}

void async_socket_st::on_send(int32_t result, async_socket_it* socket) {
    if (m_status == kIdle || m_status == kClosed) return;
    if (queriable_ptr<async_socket_sink_it> sink(m_sink); sink) sink->on_send(result, this);
}

void async_socket_st::on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket) {
    if (m_status == kIdle || m_status == kClosed) return;
    if (queriable_ptr<async_socket_sink_it> sink(m_sink); sink) sink->on_error(sys_err, user_err, this);
}

void async_socket_st::on_close(int32_t reason, async_socket_it* socket) {
    ref_auto_ptr<async_socket_st> self(this);
    // An accepted connection that ended before it was handed over is done with.
    if (gate_ && m_status == kIdle) m_status = kClosed;
    // The I/O object is let go before the sink hears of the close, so a send from inside on_close
    // gets not_started. Dropping m_sink afterwards keeps a repeated close from being reported
    // again.
    io_.release();
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (sink) sink->on_close(reason, this);
    drop_lower();
    m_sink.reset();
}

void async_socket_st::on_timer(timer_it* timer) {
    ref_auto_ptr<async_socket_st> self(this);
    if (io_) io_->close(kTimedOut);
    // Checked after the close above, which may have run the sink and ended the attempt already.
    if (m_status != kPending) return;
    // A proxy that waits for the user's credentials: the time stands still.
    if ((connector_ && connector_->is_blocked_auth()) ||
        (second_leg_connector_ && second_leg_connector_->is_blocked_auth()))
        return;
    fail(kTimedOut, remote_.get());
    detach();
}

}  // namespace tvn
