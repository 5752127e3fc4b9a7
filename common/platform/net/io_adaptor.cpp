#include "common/platform/net/io_adaptor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "common/platform/net/async_socket_mt.h"
#include "common/platform/net/async_socket_st.h"
#include "common/platform/net/curl_connector.h"
#include "common/platform/net/socket_http.h"
#include "common/platform/net/socket_http_dual.h"
#include "common/platform/net/ssl_connector.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {

std::string ctx_text(const socket_ctx_t* ctx) {
    return ctx ? ctx->to_stream() : std::string("NULL");
}

socket_ctx_t* local_of(async_socket_it* socket) {
    socket_ctx_t* local = nullptr;
    if (!socket || socket->get_opt(sock_opt::local_ctx, &local) != 0) return nullptr;
    return local;
}

std::atomic<pkg_layer_factory_t>& pkg_factory() {
    static std::atomic<pkg_layer_factory_t> factory{nullptr};
    return factory;
}

// The package layer's mode for an endpoint: 2 with the reliable-datagram bits, plus 4 with
// the multi-path bits.
int32_t pkg_mode(int32_t kind_bits) {
    int32_t mode = kind::has(kind_bits, kind::rlb) ? 2 : 0;
    if (kind::has(kind_bits, kind::multi)) mode |= 4;
    return mode;
}

}  // namespace

void set_pkg_layer_factory(pkg_layer_factory_t factory) {
    pkg_factory().store(factory, std::memory_order_release);
}

bool transport_available(int32_t kind_bits, bool proxied) {
    const bool stream = kind_bits & kind::tcp;
    // Multi-sockets, DTLS and packages carried in HTTP tunnels need layers of their own, which
    // this build lacks; TCP, UDP, TLS, HTTP tunnels, connections through proxies and packages
    // (with the reliable datagram layer above them, once registered) are there.
    if ((kind_bits & kind::ssl) && !stream) return false;
    const bool http_layer = kind_bits & (kind::httpt_bit | kind::httpdt_bit | kind::http_adaptor_bit);
    if (http_layer && !stream) return false;
    if (kind_bits & kind::pkg) {
        if ((kind_bits & (kind::ssl | kind::multi_bit)) || proxied || http_layer) return false;
        return pkg_factory().load(std::memory_order_acquire) != nullptr;
    }
    return true;
}

// ---- io_adaptor_t

io_adaptor_t::io_adaptor_t(async_socket_it* socket, thread_wrapper_t* network, thread_wrapper_t* owner)
    : socket_(socket), network_(network), owner_(owner) {}

io_adaptor_t::~io_adaptor_t() = default;

// ---- connector_adaptor_t

namespace {

// The connector for the local kind (the proxied stream kinds already marked).
ref_auto_ptr<async_connector_t> make_connector(const socket_ctx_t* local, proxy_ctx_t* proxy) {
    if (kind::has(local->m_kind, kind::curl))
        return kind::has(local->m_kind, kind::tls) ? curl_ssl_connector_t::create(proxy)
                                                   : curl_connector_t::create(proxy);
    if (kind::has(local->m_kind, kind::tls)) return ssl_connector_t::create();
    if (local->m_kind & kind::tcp) return tcp_connector_t::create();
    return udp_connector_t::create();
}

// The owner of a package client: it keeps what the first connect was made with, so that the
// client can be connected again on a fresh inner socket. The client holds the owner; the
// owner points back at the client without a reference until the client detaches it.
class pkg_connection_owner_t final : public counted_interfaces_t<ref_count_t<null_lock>, pkg_owner_it> {
public:
    pkg_connection_owner_t(socket_ctx_t* local, socket_ctx_t* remote, io_repo_t* loop, proxy_ctx_t* proxy)
        : local_(local), remote_(remote), loop_(loop), proxy_(proxy) {}

    void attach(async_socket_it* socket, async_socket_sink_it* sink) {
        socket_ = socket;
        sink_ = sink;
    }
    bool auth_pending() override { return connector_ && connector_->is_blocked_auth(); }
    void on_given_up(int32_t) override { drop_connector(); }
    int reconnect() override {
        if (!socket_ || !sink_ || !local_ || !remote_) return rc::not_started;
        drop_connector();
        connector_ = make_connector(local_.get(), proxy_.get());
        if (!connector_) return rc::not_started;
        TVN_LOG(INFO, "connector_adaptor_t::reconnect, remote_ctx = " << ctx_text(remote_.get())
                                                                     << ", this = " << static_cast<const void*>(this));
        return connector_->connect(sink_, socket_, loop_, remote_.get(), local_.get());
    }
    void detach() override {
        socket_ = nullptr;
        sink_ = nullptr;
        drop_connector();
    }

private:
    ~pkg_connection_owner_t() override { drop_connector(); }
    void drop_connector() {
        ref_auto_ptr<async_connector_t> c = std::move(connector_);
        if (c) c->close(0);
    }

    ref_auto_ptr<socket_ctx_t> local_, remote_;
    io_repo_t* loop_;
    ref_auto_ptr<proxy_ctx_t> proxy_;
    ref_auto_ptr<async_connector_t> connector_;
    async_socket_it* socket_ = nullptr;
    async_socket_sink_it* sink_ = nullptr;
};

}  // namespace

int connector_adaptor_t::connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t,
                                 proxy_ctx_t* proxy, ref_auto_ptr<async_connector_t>* connector1,
                                 ref_auto_ptr<async_connector_t>* connector2) {
    socket_ctx_t* local = local_of(socket_.get());
    if (!local || !remote) return rc::bad_argument;
    TVN_LOG(INFO, "connector_adaptor_t::connect "
                      << ", local_ctx = " << ctx_text(local) << ", remote_ctx = " << ctx_text(remote)
                      << ", this = " << static_cast<const void*>(this));
    if (connector1) *connector1 = nullptr;
    if (connector2) *connector2 = nullptr;
    // Every proxied stream goes through the HTTP library.
    if (proxy && (local->m_kind & kind::tcp)) local->m_kind |= kind::curl;
    if (!transport_available(local->m_kind, proxy != nullptr)) return rc::not_started;
    ref_auto_ptr<async_connector_t> connector = make_connector(local, proxy);
    if (!connector) return rc::not_started;
    io_repo_t* loop = network_ ? network_->get_select() : nullptr;
    if (kind::has(local->m_kind, kind::httpdt)) {
        // A two-leg tunnel: a long POST and a long GET, each on a connector of its own,
        // joined into one socket that reports once both legs are up.
        ref_auto_ptr<async_connector_t> second = make_connector(local, proxy);
        if (!second) return rc::system_failure;
        ref_auto_ptr<socket_http_dual_t> dual(
            socket_http_dual_t::create_client(connector.get(), second.get(), local, remote));
        if (!dual) return rc::not_started;
        socket_->set_opt(sock_opt::io_object, static_cast<async_socket_it*>(dual.get()));
        if (connector1) *connector1 = static_cast<async_connector_t*>(dual.get());
        return dual->connect(sink, socket_.get(), loop, remote, local);
    }
    if (kind::has(local->m_kind, kind::httpt)) {
        // A single tunnel: CONNECT to the remote's second peer through its first.
        uuid_t id;
        id.generate();
        auto tunnel = make_ref<socket_http_t>(sink, local, remote, socket_http_t::kModeConnect, id, uuid_t{});
        socket_->set_opt(sock_opt::io_object, static_cast<async_socket_it*>(tunnel.get()));
        const int r = connector->connect(tunnel.get(), tunnel.get(), loop, remote, local);
        if (connector1) *connector1 = connector;
        return r;
    }
    async_socket_it* owner = socket_.get();
    if (local->m_kind & kind::pkg) {
        // The package client sits between the socket and the connection: the socket holds it
        // as its lower object, it takes the connection's events and reports to the socket.
        const pkg_layer_factory_t factory = pkg_factory().load(std::memory_order_acquire);
        const auto pkg_owner = make_ref<pkg_connection_owner_t>(local, remote, loop, proxy);
        pkg_layer_t layer = factory ? factory(false, pkg_mode(local->m_kind), pkg_owner.get()) : pkg_layer_t{};
        if (!layer.socket) return rc::not_started;
        pkg_owner->attach(layer.socket.get(), layer.sink);
        layer.socket->set_sink(sink);
        socket_->set_opt(sock_opt::io_object, layer.socket.get());
        sink = layer.sink;
        owner = layer.socket.get();
    }
    const int r = connector->connect(sink, owner, loop, remote, local);
    if (connector1) *connector1 = connector;
    return r;
}

// ---- acceptor_adaptor_t

acceptor_adaptor_t::acceptor_adaptor_t(async_socket_it* socket, thread_wrapper_t* network,
                                       thread_wrapper_t* owner, async_socket_sink_it* listener_sink)
    : io_adaptor_t(socket, network, owner), listener_sink_(listener_sink) {}

acceptor_adaptor_t::~acceptor_adaptor_t() {
    admission_timer_.stop();
}

void* acceptor_adaptor_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == iid_queriable_ver) return static_cast<void*>(this);
    return ref_count_t<null_lock>::query(id, version);
}

int acceptor_adaptor_t::listen(async_socket_it* socket, int32_t backlog) {
    socket_ctx_t* local = local_of(socket);
    if (!local) return rc::bad_argument;
    if (!network_ || current_thread() != network_) return rc::not_allowed;
    if (!transport_available(local->m_kind, false)) return rc::not_started;
    io_repo_t* loop = network_->get_select();
    ref_auto_ptr<async_acceptor_t> acceptor;
    if (kind::has(local->m_kind, kind::tls)) {
        acceptor =
            make_ref<ssl_acceptor_t>(local, loop, static_cast<async_socket_sink_it*>(this), network_).get();
    } else if (local->m_kind & kind::tcp) {
        acceptor =
            make_ref<tcp_acceptor_t>(local, loop, static_cast<async_socket_sink_it*>(this), network_).get();
    } else {
        acceptor =
            make_ref<udp_acceptor_t>(local, loop, static_cast<async_socket_sink_it*>(this), network_).get();
    }
    acceptor_ = static_cast<async_socket_it*>(acceptor.get());
    socket->set_opt(sock_opt::io_object, static_cast<async_socket_it*>(acceptor.get()));
    return acceptor->listen(static_cast<async_socket_sink_it*>(this), backlog);
}

int acceptor_adaptor_t::close(int32_t reason) {
    ref_auto_ptr<acceptor_adaptor_t> self(this);
    admission_timer_.stop();
    socket_.release();
    listener_sink_.reset();
    ref_auto_ptr<async_socket_it> acceptor = std::move(acceptor_);
    if (acceptor) acceptor->close(reason);
    // A connection still in its handshake holds its layer, the layer holds it, and both hold
    // the listener's sink: nobody but this listener knows of it, so it ends here.
    std::vector<pending_t> pending = std::move(pending_);
    pending_.clear();
    for (pending_t& p : pending) {
        // Only those not handed over: the owner closes its own.
        if (p.waiting(false)) p.socket->close(reason);
    }
    return rc::ok;
}

bool acceptor_adaptor_t::pending_t::waiting(bool admitting) const {
    const int32_t status = st ? st->status() : mt->status();
    if (status == async_socket_mt::kClosed) return false;
    if (admitting) return !(st ? st->admitted() : mt->admitted());
    return status != async_socket_mt::kOpen;
}

void acceptor_adaptor_t::forget_settled() {
    const bool admitting = this->admitting();
    std::erase_if(pending_, [admitting](const pending_t& p) { return !p.waiting(admitting); });
}

void acceptor_adaptor_t::keep_pending(pending_t pending, async_socket_it* socket, async_socket_it* below,
                                      const std::string& address) {
    pending.socket = socket;
    if (admitting()) {
        pending.below = below;
        pending.address = address;
        pending.since = admission_now();
        if (admission_.timeout_ms != 0 && !admission_timer_.armed())
            admission_timer_.start(this, std::min(kAdmissionTickMs, admission_.timeout_ms), true);
    }
    pending_.push_back(std::move(pending));
}

int64_t acceptor_adaptor_t::admission_now() const {
    if (admission_.clock) return admission_.clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool acceptor_adaptor_t::over_limits(const std::string& address) const {
    uint32_t all = 0, from_address = 0;
    for (const pending_t& p : pending_) {
        if (!p.waiting(true)) continue;
        ++all;
        if (p.address == address) ++from_address;
    }
    return (admission_.total != 0 && all >= admission_.total) ||
           (admission_.per_address != 0 && from_address >= admission_.per_address);
}

void acceptor_adaptor_t::on_timer(timer_it*) {
    ref_auto_ptr<acceptor_adaptor_t> self(this);
    expire_waiting();
}

// A connection its owner has not taken on in time is closed below its layers, as if its peer
// had gone: each layer and the owner's socket end as they do for a lost connection.
void acceptor_adaptor_t::expire_waiting() {
    forget_settled();
    if (pending_.empty()) {
        admission_timer_.stop();
        return;
    }
    if (admission_.timeout_ms == 0) return;
    const int64_t now = admission_now();
    std::vector<ref_auto_ptr<async_socket_it>> ending;
    for (pending_t& p : pending_) {
        if (p.ended || now - p.since < static_cast<int64_t>(admission_.timeout_ms)) continue;
        p.ended = true;
        if (p.below) ending.push_back(std::move(p.below));
    }
    if (ending.empty()) return;
    TVN_LOG(WARNING, "acceptor_adaptor_t: " << static_cast<uint64_t>(ending.size())
                                            << " connections not taken on within " << admission_.timeout_ms
                                            << " ms are closed, this = " << static_cast<const void*>(this));
    for (auto& below : ending) {
        // Whoever still listens to the connection (its layer, or the owner's socket) hears it
        // close; a layer that already let go of it is done.
        queriable_ptr<async_socket_sink_it> sink(below->get_sink());
        below->close(0);
        if (sink) sink->on_close(0, below.get());
    }
}

int acceptor_adaptor_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) {
    if (chain) chain->release();
    return rc::system_failure;
}

void acceptor_adaptor_t::on_connect_ex(int32_t result, async_socket_it* accepted, thread_wrapper_t* thread,
                                       socket_ctx_t* peer) {
    if (!socket_) return;
    ref_auto_ptr<acceptor_adaptor_t> self(this);
    if (!accepted) {
        queriable_ptr<async_socket_sink_it> listener(listener_sink_);
        if (listener && result != 608) listener->on_connect_ex(result, nullptr, thread, peer);
        return;
    }
    ref_auto_ptr<async_socket_it> keep(accepted);
    std::string address;
    if (admitting()) {
        forget_settled();
        address = peer ? peer->get_display_addr() : std::string();
        if (over_limits(address)) {
            // Closed before anything is built for it; the connections kept are not touched.
            if (refused_++ % 1000 == 0) {
                TVN_LOG(WARNING, "acceptor_adaptor_t: a connection beyond the admission limits is refused"
                                     << ", peer = " << address << ", per_address = " << admission_.per_address
                                     << ", total = " << admission_.total << ", refused = " << refused_
                                     << ", this = " << static_cast<const void*>(this));
            }
            accepted->close(0);
            return;
        }
    }
    socket_ctx_t* local = local_of(socket_.get());
    const pkg_layer_factory_t factory = pkg_factory().load(std::memory_order_acquire);
    pkg_layer_t layer;
    if (local && (local->m_kind & kind::pkg)) {
        layer = factory ? factory(true, pkg_mode(local->m_kind), nullptr) : pkg_layer_t{};
        if (!layer.socket) {
            accepted->close(0);
            return;
        }
    }
    async_socket_sink_it* upper = socket_->get_sink();
    if (!upper) {
        // The listening socket was closed meanwhile: nobody takes the connection.
        accepted->close(0);
        return;
    }
    // An owner on the network thread itself gets a socket without marshalling.
    ref_auto_ptr<async_socket_it> socket;
    async_socket_sink_it* next = nullptr;
    pending_t pending;
    if (owner_ == network_) {
        auto st = make_ref<async_socket_st>(local, network_, true, listener_sink_.get());
        socket = st.get();
        next = st.get();
        pending.st = st.get();
    } else {
        auto mt = make_ref<async_socket_mt>(local, network_, owner_, true, listener_sink_.get());
        socket = mt.get();
        next = mt.get();
        pending.mt = mt.get();
    }
    socket->set_sink(upper);
    if (layer.socket) {
        // The package server stands between the new socket and the connection; the socket
        // hears of the connection once the package handshake is accepted.
        socket->set_opt(sock_opt::io_object, layer.socket.get());
        layer.socket->set_sink(next);
        accepted->set_sink(layer.sink);
        forget_settled();
        keep_pending(std::move(pending), socket.get(), accepted, address);
        layer.sink->on_connect_ex(0, accepted, network_, peer);
        return;
    }
    socket->set_opt(sock_opt::io_object, accepted);
    // Listeners of the HTTP kinds take tunnels: the adaptor looks at the first bytes and puts
    // a tunnel endpoint in between only when they start a tunnel request; a tunnel listener
    // always has one.
    ref_auto_ptr<socket_http_adaptor_t> http_adaptor;
    ref_auto_ptr<socket_http_t> tunnel;
    if (local && kind::has(local->m_kind, kind::http_adaptor)) {
        http_adaptor = make_ref<socket_http_adaptor_t>(next, local);
        next = http_adaptor.get();
    } else if (local && kind::has(local->m_kind, kind::httpt)) {
        tunnel = make_ref<socket_http_t>(next, local, peer, socket_http_t::kModeServer, uuid_t{}, uuid_t{});
        next = tunnel.get();
    }
    accepted->set_sink(next);
    if (admitting()) keep_pending(std::move(pending), socket.get(), accepted, address);
    next->on_connect_ex(0, accepted, network_, peer);
}

}  // namespace tvn
