/*
 * Turns readiness of a listening descriptor into connection objects and reports them to a sink.
 * The TCP and TLS side accepts one descriptor per connection, builds contexts for both ends and
 * leaves it to on_accepted when to report: at once, or after a handshake during which
 * handshake_sink_t holds the connection. The UDP side reads batches, looks up each datagram's
 * sender in key_filter_t and then in peers_, and makes a connection object for a new one. Filter
 * and map must change together, which is why single removals go through forget.
 */
#include "common/platform/net/async_acceptor.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/platform/net/async_socket_mt.h"
#include "common/platform/net/ssl_io.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {

// Accept failures that leave the listener in place: would block, a connection reset or
// aborted before it was taken, and the network errors the system passes on from the new
// connection instead of failing it later.
bool is_transient_accept_error(int error) {
    switch (error) {
        case wsa::ewouldblock:
        case wsa::econnreset:
        case wsa::econnaborted:
        case wsa::eintr:
        case wsa::enetdown:
        case wsa::enetunreach:
        case wsa::ehostdown:
        case wsa::ehostunreach:
        case wsa::enoprotoopt:
        case wsa::eopnotsupp:
            return true;
        default:
            return error == EPROTO || error == ENONET || error == 11;
    }
}

// SipHash-1-3 of three 64-bit words (24 bytes, little-endian) under the key k0, k1.
inline uint64_t rotl(uint64_t x, int b) {
    // b must lie between 1 and 63, as a shift by 64 is undefined; the rotations used here run from
    // 13 to 32.
    return (x << b) | (x >> (64 - b));
}

// The four working words of the hash. compress spends one round on each message word, which is the
// 1 in SipHash-1-3.
struct sip_state {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void compress(uint64_t m) {
        // The word enters v3 before the round and v0 after it; leaving out either step gives
        // different hashes.
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

uint64_t siphash13_3words(uint64_t k0, uint64_t k1, uint64_t m0, uint64_t m1, uint64_t m2) {
    // k0 goes into v0 and v2, k1 into v1 and v3. The constants belong to the algorithm and must
    // stay as they are.
    sip_state s{0x736f6d6570736575ull ^ k0, 0x646f72616e646f6dull ^ k1, 0x6c7967656e657261ull ^ k0,
                0x7465646279746573ull ^ k1};
    s.compress(m0);
    s.compress(m1);
    s.compress(m2);
    // 24 << 56 is 0x1800000000000000. As 24 is a multiple of 8, no leftover message bytes share
    // this block with the length.
    s.compress(uint64_t{24} << 56);  // the message length in the last block
    // Separates the message from the finish; the three rounds that follow are the 3 in
    // SipHash-1-3.
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Both start from the initial values in limits_t. An acceptor copies them when it is constructed,
// so a later change does not reach it.
std::atomic<uint32_t> g_max_peers{udp_acceptor_t::limits_t{}.max_peers};
std::atomic<uint32_t> g_idle_ms{udp_acceptor_t::limits_t{}.idle_ms};

}  // namespace

// ---- common part ----

async_acceptor_t::async_acceptor_t(socket_ctx_t* local, io_repo_t* loop, async_socket_sink_it* sink,
                                   thread_wrapper_t* thread)
    : loop_(loop), thread_(thread ? thread : current_thread()), local_(local), sink_(sink) {}

async_acceptor_t::~async_acceptor_t() {
    if (socket_ && socket_->is_open()) {
        // Leaves the loop before the close, since the system may give the same descriptor number
        // to another socket right afterwards.
        if (loop_) loop_->remove(socket_->fd());
        socket_->close();
    }
}

void* async_acceptor_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == iid_queriable_ver) return static_cast<void*>(this);
    return ref_count_t<null_lock>::query(id, version);
}

// Gives 2 without a local context, 999 when the descriptor did not open, and otherwise the result
// of the bind. Non-blocking mode is set here, before either listen adds the descriptor to the
// loop.
int async_acceptor_t::open_and_bind() {
    if (!local_) return 2;
    socket_ = make_ref<socket_base_t>(local_.get(), nullptr);
    if (!socket_->is_open()) return 999;
    socket_base_t::set_nonblocking(socket_->fd());
    return socket_->bind();
}

void async_acceptor_t::apply_tos() {
    if (local_->m_tos == 0) return;
    int value = local_->m_tos;
    // Without replace the bits are merged: 0x10 in force and 0x08 asked for give 0x18. If the
    // current value cannot be read, the asked one is set alone.
    if (!local_->m_tos_replace) {
        int current = 0;
        socklen_t length = sizeof(current);
        if (socket_->get_opt(IPPROTO_IP, IP_TOS, &current, &length) == 0) value |= current;
    }
    socket_->set_opt(IPPROTO_IP, IP_TOS, &value, sizeof(value), false);
}

void async_acceptor_t::report(int32_t result, async_socket_it* socket, socket_ctx_t* peer) {
    // A separate holder for the length of the call, so that a callback which changes sink_ does
    // not change the pointer in use here.
    queriable_ptr<async_socket_sink_it> sink(sink_);
    if (sink) sink->on_connect_ex(result, socket, thread_, peer);
}

// ---- TCP ----

int tcp_acceptor_t::listen(async_socket_sink_it* sink, int32_t backlog) {
    // A null sink keeps the one set earlier by the constructor or set_sink.
    if (sink) sink_ = sink;
    if (const int rv = open_and_bind()) {
        TVN_LOG(ERROR, "tcp_acceptor_t::listen bind failed, rv = "
                           << rv << ", get_last_errno() = " << get_last_errno() << ", local_ctx = "
                           << local_->to_stream() << ", this = " << static_cast<const void*>(this));
        return rv;
    }
    // Registered before the system is asked to listen, so the failure path below has to take it
    // out again.
    loop_->add(socket_->fd(), kTcpMask, this);
    if (::listen(socket_->fd(), backlog > 0 ? backlog : SOMAXCONN) != 0) {
        TVN_LOG(ERROR, "tcp_acceptor_t::listen failed, get_last_errno() = "
                           << get_last_errno() << ", this = " << static_cast<const void*>(this));
        loop_->remove(socket_->fd());
        return 999;
    }
    apply_tos();
    return 0;
}

int tcp_acceptor_t::on_read(int fd) {
    if (!socket_ || !local_) return 6;
    // Keeps the acceptor alive to the end of this method, even if the sink lets go of it during
    // report.
    ref_auto_ptr<tcp_acceptor_t> self(this);
    sockaddr_storage from;
    socklen_t from_length = sizeof(from);
    // On Linux the accepted descriptor does not inherit non-blocking mode from the listener, so
    // that is set separately further down.
    const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&from), &from_length, SOCK_CLOEXEC);
    if (accepted < 0) {
        const int error = get_last_errno();
        if (is_transient_accept_error(error)) return 503;
        TVN_LOG(ERROR, "tcp_acceptor_t::on_read accept failed, get_last_errno() = "
                           << error << ", this = " << static_cast<const void*>(this));
        loop_->remove(fd);
        report(503, nullptr, nullptr);
        return 999;
    }
    uint8_t stored[addr_storage_size];
    from_system_addr(reinterpret_cast<const sockaddr*>(&from), from_length, stored);
    ref_auto_ptr<socket_ctx_t> peer(
        socket_ctx_t::create(reinterpret_cast<const sockaddr*>(stored), local_->m_kind, local_->m_flags));
    // Each connection gets a local context of its own, because the address written into it below
    // is that connection's; local_ must keep the address listened on.
    ref_auto_ptr<socket_ctx_t> local(socket_ctx_t::create(
        local_->m_host.c_str(), local_->m_port, local_->m_kind, local_->m_flags, local_->m_retries, nullptr));
    // No object owns the accepted descriptor yet, so it has to be closed by hand on this path.
    if (!peer || !local) {
        ::close(accepted);
        return 999;
    }
    peer->update_port();
    if (local_->m_host == "0.0.0.0" || local_->m_host == "::") {
        // A listener on every address learns which one the peer reached.
        sockaddr_storage bound;
        socklen_t length = sizeof(bound);
        if (getsockname(accepted, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
            from_system_addr(reinterpret_cast<const sockaddr*>(&bound), length, local->m_addr);
            // The stored form begins with the family, low byte first: bytes 2 and 0 give 2. The
            // address version follows from it, 2 for IPv6 and 1 otherwise.
            local->m_family = local->m_addr[0] | (local->m_addr[1] << 8);
            local->m_addr_ver = local->m_family == family_inet6 ? 2 : 1;
            local->update_port();
            local->m_resolved = true;
        }
    }
    auto socket = make_ref<socket_base_t>(accepted, local.get(), peer.get(), false);
    socket_base_t::set_nonblocking(accepted);
    on_accepted(socket.get(), local.get(), peer.get());
    return 0;
}

// Reports the connection at once. The local reference keeps it alive through report, so a count of
// 1 afterwards means that the sink took no reference.
void tcp_acceptor_t::on_accepted(socket_base_t* socket, socket_ctx_t* local, socket_ctx_t* peer) {
    auto io = make_ref<socket_io_tcp_t>(socket, sink_.get(), loop_, local, peer, false);
    report(0, static_cast<async_socket_it*>(io.get()), peer);
    // Nobody took the connection: it leaves the loop before it goes.
    if (io->count() == 1) io->close(0);
}

int tcp_acceptor_t::on_close(int fd, uint32_t mask) {
    // Ends the registration only; the descriptor stays open until the acceptor is destroyed.
    loop_->remove(fd);
    return 999;
}

// ---- TLS ----

namespace {

// Holds a TLS connection while its server handshake runs and passes it on to the acceptor's
// sink once finished; the connection's own close (a failed or stalled handshake) lets go.
class handshake_sink_t final : public async_socket_sink_it, public ref_count_t<null_lock> {
public:
    explicit handshake_sink_t(async_socket_sink_it* next) : next_(next) {}
    void* query(uint32_t id, uint32_t version) override { return ref_count_t<null_lock>::query(id, version); }
    // This reference outlasts on_accepted and keeps the connection alive during the handshake;
    // on_connect_ex and on_close both give it up.
    void hold(ssl_svr_t* connection) { connection_ = connection; }

    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int32_t result, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* peer) override {
        ref_auto_ptr<handshake_sink_t> self(this);
        // Moved out first, so that connection_ is already empty if on_close arrives while the next
        // sink runs. The local reference keeps the connection valid until its count is checked.
        ref_auto_ptr<ssl_svr_t> connection = std::move(connection_);
        queriable_ptr<async_socket_sink_it> next(next_);
        if (next) next->on_connect_ex(result, socket, thread, peer);
        if (connection && connection->count() == 1) connection->close(0);  // nobody took it
    }
    int on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) override {
        // Data arriving before the connection is passed on has no taker, so the chain is released
        // here.
        if (chain) chain->release();
        return 999;
    }
    void on_send(int32_t, async_socket_it*) override {}
    void on_close(int32_t, async_socket_it*) override {
        // Dropping the connection may drop the last reference to this sink too; self puts that off
        // until the method ends.
        ref_auto_ptr<handshake_sink_t> self(this);
        connection_ = nullptr;
    }
    void on_error(int32_t, int32_t, async_socket_it*) override {}

private:
    queriable_ptr<async_socket_sink_it> next_;
    ref_auto_ptr<ssl_svr_t> connection_;
};

}  // namespace

void ssl_acceptor_t::on_accepted(socket_base_t* socket, socket_ctx_t* local, socket_ctx_t* peer) {
    auto waiting = make_ref<handshake_sink_t>(sink_.get());
    auto connection = make_ref<ssl_svr_t>(socket, waiting.get(), loop_, local, peer);
    // Must come before the first handshake step, which may already call back into the waiting
    // sink.
    waiting->hold(connection.get());
    // The first step of the server handshake; later ones follow the connection's reads.
    connection->on_connect_ex(0, nullptr, thread_, peer);
}

// ---- UDP ----

void udp_acceptor_t::set_default_limits(const limits_t& limits) {
    // Relaxed order is enough, as the two numbers publish no other data.
    g_max_peers.store(limits.max_peers, std::memory_order_relaxed);
    g_idle_ms.store(limits.idle_ms, std::memory_order_relaxed);
}

udp_acceptor_t::limits_t udp_acceptor_t::default_limits() {
    limits_t limits;
    limits.max_peers = g_max_peers.load(std::memory_order_relaxed);
    limits.idle_ms = g_idle_ms.load(std::memory_order_relaxed);
    return limits;
}

udp_acceptor_t::udp_acceptor_t(socket_ctx_t* local, io_repo_t* loop, async_socket_sink_it* sink,
                               thread_wrapper_t* thread)
    : async_acceptor_t(local, loop, sink, thread), limits_(default_limits()), clock_(&now_ms) {
    // Sized in advance so that the filter need not grow while datagrams arrive: 8192 peers give
    // 16384 slots.
    filter_.reserve(std::min<size_t>(limits_.max_peers, kFilterPresize));
}

udp_acceptor_t::~udp_acceptor_t() {
    // The connections only borrow the descriptor: whatever still holds them must not use it.
    for (auto& [key, peer] : peers_)
        peer.io->close(0);
    peers_.clear();
}

int udp_acceptor_t::listen(async_socket_sink_it* sink, int32_t) {
    if (sink) sink_ = sink;
    if (const int rv = open_and_bind()) {
        TVN_LOG(ERROR, "udp_acceptor_t::listen bind failed, rv = "
                           << rv << ", get_last_errno() = " << get_last_errno() << ", local_ctx = "
                           << local_->to_stream() << ", this = " << static_cast<const void*>(this));
        return rv;
    }
    apply_tos();
    // The state is set before the descriptor joins the loop, so that the first datagram finds it
    // ready. The time to the first sweep counts from here.
    closed_ = false;
    last_sweep_ = clock_();
    loop_->add(socket_->fd(), kUdpMask, this);
    return 0;
}

int udp_acceptor_t::close(int32_t) {
    // The descriptor stays in the loop, because known senders are still read through it.
    closed_ = true;
    return 0;
}

int udp_acceptor_t::set_opt(int32_t option, void* value) {
    // Writing and reading use different options: 33 stores the value, 34 returns it through
    // get_opt, and each method answers 999 to the other's.
    if (option != sock_opt::dscp) return 999;
    if (!value) return 2;
    current_dscp_ = *static_cast<const int32_t*>(value);
    return 0;
}

int udp_acceptor_t::get_opt(int32_t option, void* out) {
    if (option != sock_opt::current_dscp) return 999;
    if (!out) return 2;
    *static_cast<int32_t*>(out) = current_dscp_;
    return 0;
}

const udp_acceptor_t::hash_secret_t& udp_acceptor_t::process_secret() {
    // The initializer of a static local runs once even when several threads arrive together, so
    // every table hashes under the same words.
    static const hash_secret_t secret = [] {
        uint64_t words[2] = {};
        auto* bytes = reinterpret_cast<uint8_t*>(words);
        size_t got = 0;
        // getrandom may be interrupted or return less than asked, so each try asks for the rest
        // only: after 10 of 16 bytes, for 6. Eight tries bound the loop.
        for (int tries = 0; got < sizeof words && tries < 8; ++tries) {
            const ssize_t n = getrandom(bytes + got, sizeof words - got, 0);
            if (n > 0) got += static_cast<size_t>(n);
        }
        if (got < sizeof words) {
            // No system randomness: still a value no other host can read off the wire.
            TVN_LOG(WARNING, "udp_acceptor_t::process_secret getrandom failed, errno = " << errno);
            words[0] ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            words[1] ^= reinterpret_cast<uintptr_t>(&got) * 0x9e3779b97f4a7c15ull;
        }
        return hash_secret_t{words[0], words[1]};
    }();
    return secret;
}

size_t udp_acceptor_t::key_hash::operator()(const key_t& k) const noexcept {
    return static_cast<size_t>(siphash13_3words(secret.k0, secret.k1, k.a, k.b, k.c));
}

// Packs the address so that equal senders give equal words. IPv4 with family 2, a port read as
// 0x1234 and an address read as 0x0100007f gives a = 0x0100007f12340002, with b and c left 0. The
// caller must supply at least 8 readable bytes for IPv4 and 24 for IPv6.
udp_acceptor_t::key_t udp_acceptor_t::key_of(const uint8_t* stored) {
    key_t k;
    uint16_t family = 0;
    uint16_t port = 0;
    std::memcpy(&family, stored, 2);
    std::memcpy(&port, stored + 2, 2);
    k.a = family | (static_cast<uint64_t>(port) << 16);
    if (family == family_inet6) {
        std::memcpy(&k.b, stored + 8, 8);
        std::memcpy(&k.c, stored + 16, 8);
    } else {
        uint32_t v4 = 0;
        std::memcpy(&v4, stored + 4, 4);
        k.a |= static_cast<uint64_t>(v4) << 32;
    }
    return k;
}

bool udp_acceptor_t::same_sender(const socket_ctx_t* a, const socket_ctx_t* b) {
    // Null matches nothing, not even another null.
    return a && b && key_of(a->m_addr) == key_of(b->m_addr);
}

int udp_acceptor_t::remove_peer(socket_ctx_t* peer) {
    if (!peer) return 2;
    auto it = peers_.find(key_of(peer->m_addr));
    if (it == peers_.end()) return 5;
    // Does not close the connection, which lives on with whoever else holds it; the sender's next
    // datagram makes a new one.
    forget(it);
    return 0;
}

void udp_acceptor_t::set_limits(const limits_t& limits) {
    // A lower max_peers evicts nobody at once: new senders are refused until removals or expiry
    // bring the table below it.
    limits_ = limits;
    filter_.reserve(std::min<size_t>(limits_.max_peers, kFilterPresize));
}

void udp_acceptor_t::forget(std::unordered_map<key_t, peer_t, key_hash>::iterator& it) {
    // The filter goes first, because the hash is computed from the key that the map's erase
    // destroys.
    filter_.erase(peers_.hash_function()(it->first));
    it = peers_.erase(it);
}

// ---- the key filter

void udp_acceptor_t::key_filter_t::reserve(size_t keys) {
    // A power of two lets mask_ stand in for a division, and twice the keys leaves half the slots
    // free: 9 keys give 32 slots, 65536 give 131072.
    size_t slots = 16;
    while (slots < 2 * keys)
        slots <<= 1;
    if (slots <= slots_.size()) return;
    std::vector<uint32_t> old;
    old.swap(slots_);
    slots_.assign(slots, 0);
    mask_ = slots - 1;
    count_ = 0;
    for (uint32_t t : old) {
        // A stored tag can be inserted like a hash, because the tag of a tag is itself. Growing
        // therefore needs no access to the map's keys.
        if (t != 0) insert(t);
    }
}

// False is certain; true is only likely, since different hashes can share a tag. The probe ends
// because insert keeps at least half the slots free.
bool udp_acceptor_t::key_filter_t::may_hold(uint64_t hash) const {
    if (slots_.empty()) return false;
    const uint32_t h = tag(hash);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
        if (slots_[i] == h) return true;
        if (slots_[i] == 0) return false;
    }
}

// Equal tags are stored once per key and not merged, so that erasing one of two keys with the same
// tag leaves the other findable.
void udp_acceptor_t::key_filter_t::insert(uint64_t hash) {
    // With 16 slots the eighth key still fits; the ninth gives 18 > 16 and the array grows to 32.
    // An empty filter gets its first 16 slots here.
    if (2 * (count_ + 1) > slots_.size()) reserve(count_ + 1);
    const uint32_t h = tag(hash);
    size_t i = h & mask_;
    while (slots_[i] != 0)
        i = (i + 1) & mask_;
    slots_[i] = h;
    ++count_;
}

void udp_acceptor_t::key_filter_t::erase(uint64_t hash) {
    if (slots_.empty()) return;
    const uint32_t h = tag(hash);
    size_t i = h & mask_;
    while (slots_[i] != h) {
        if (slots_[i] == 0) return;
        i = (i + 1) & mask_;
    }
    // Later entries of the run move back into the hole when their home slot allows it, so
    // that no probe stops early at a freed slot.
    for (size_t j = (i + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
        const size_t home = slots_[j] & mask_;
        // Distances run round the ring. With the hole at 4, an entry at 5 with home 5 stays (0 <
        // 1), while one at 6 with home 4 moves (2 >= 2) and leaves the hole at 6.
        if (((j - home) & mask_) >= ((j - i) & mask_)) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = 0;
    --count_;
}

int udp_acceptor_t::on_read(int fd) {
    if (!socket_) return 6;
    ref_auto_ptr<udp_acceptor_t> self(this);
    delivery_batch_t batch;  // the datagrams of all senders reach their owner as one message
    for (uint32_t taken = 0; taken < kBatch;) {
        // Keeps the whole event within kBatch: after 1 datagram taken, at most 63 blocks are
        // offered.
        const uint32_t offer = std::min(read_blocks_, kBatch - taken);
        const int r = receive_batch(fd, offer);
        if (r < 0) return 999;
        // The blocks offered follow what came: all of them after a full batch, else room for
        // twice what came, so that a trickle of datagrams costs one call per event. (An
        // empty block costs far less than a system call.)
        read_blocks_ = static_cast<uint32_t>(r) == offer
                           ? kBatch
                           : std::clamp<uint32_t>(2 * static_cast<uint32_t>(std::max(r, 0)), 1, kBatch);
        if (static_cast<uint32_t>(r) < offer) break;
        taken += static_cast<uint32_t>(r);
    }
    return 0;
}

// count must not exceed kBatch, the size of both arrays. Each block leaves in one way: returned as
// unused, released when dropped, or handed to deliver.
int udp_acceptor_t::receive_batch(int fd, uint32_t count) {
    msg_db_t* blocks[kBatch];
    socket_base_t::datagram_t datagrams[kBatch];
    uint32_t offered = 0;
    for (; offered < count; ++offered) {
        blocks[offered] = socket_io_t::alloc_read_block();
        // If blocks run out midway, the receive goes on with those in hand; it fails only when
        // there are none.
        if (!blocks[offered]) break;
        datagrams[offered].buffer = blocks[offered]->wr_ptr();
    }
    if (offered == 0) return -1;
    const int n = socket_->recvfrom_batch(datagrams, offered);
    const uint32_t taken = n > 0 ? static_cast<uint32_t>(n) : 0;
    for (uint32_t i = taken; i < offered; ++i)
        socket_io_t::return_unused_read_block(blocks[i]);
    if (n < 0) {
        const int error = get_last_errno();
        if (is_would_block(error)) return 0;
        // A reset reported for an earlier send costs nothing but this call.
        if (error == wsa::econnreset || error == wsa::enetreset) return 1;
        TVN_LOG(WARNING, "udp_acceptor_t::on_read recvfrom failed, fd = "
                             << fd << ", get_last_errno() = " << error
                             << ", this = " << static_cast<const void*>(this));
        return -1;
    }
    for (uint32_t i = 0; i < taken; ++i) {
        if (datagrams[i].length < 0) {
            blocks[i]->release();  // longer than a block: dropped
            continue;
        }
        // The system wrote straight into the buffer, so the block's write position has to be moved
        // past the data before it is passed on.
        blocks[i]->wr_advance(static_cast<uint32_t>(datagrams[i].length));
        deliver(blocks[i], datagrams[i].sender);
    }
    return n;
}

// Takes over the block: each path either releases it or hands it to a connection.
void udp_acceptor_t::deliver(msg_db_t* block, const uint8_t* sender) {
    const key_t key = key_of(sender);
    const uint64_t hash = peers_.hash_function()(key);
    const uint32_t now = clock_();
    auto it = filter_.may_hold(hash) ? peers_.find(key) : peers_.end();
    if (it != peers_.end() && !it->second.io->socket()->is_open()) {
        // Its connection was closed above us: the sender counts as new again.
        forget(it);
        it = peers_.end();
    }
    if (it != peers_.end()) {
        it->second.last_seen = now;
        socket_io_udp_t* io = it->second.io.get();
        io->on_data_indicate(block, io, nullptr);
        return;
    }
    if (closed_) {
        ++dropped_;
        block->release();
        return;
    }
    // A full table is swept at most once a second, one with room once per idle time: a flood
    // of new senders against a full table costs a lookup per datagram, not a walk.
    const bool full = peers_.size() >= limits_.max_peers;
    const uint32_t interval = full ? kSweepIntervalMs : std::max(kSweepIntervalMs, limits_.idle_ms);
    // Unsigned subtraction survives the clock's wrap: now 500 and a last sweep at 4294967000 are
    // 796 ms apart, so no sweep yet.
    if (now - last_sweep_ >= interval) expire(now);
    // Measured again instead of reusing full, since the sweep may have made room.
    if (peers_.size() >= limits_.max_peers) {
        block->release();
        // Logs the 1st, 1001st and 2001st refusal and so on, so that a flood does not fill the
        // log.
        if (refused_++ % 1000 == 0) {
            TVN_LOG(WARNING, "udp_acceptor_t::on_read too many senders, drop a new one"
                                 << ", max_peers = " << limits_.max_peers << ", refused = " << refused_
                                 << ", this = " << static_cast<const void*>(this));
        }
        return;
    }
    ref_auto_ptr<socket_ctx_t> peer(
        socket_ctx_t::create(reinterpret_cast<const sockaddr*>(sender), local_->m_kind, local_->m_addr_ver));
    if (!peer) {
        block->release();
        return;
    }
    auto shared = make_ref<socket_base_t>(socket_->fd(), local_.get(), peer.get(), true);
    auto io = make_ref<socket_io_udp_t>(shared.get(), sink_.get(), loop_, local_.get(), peer.get(), true);
    // Reported before it is entered in the table, so a sender refused during this call never takes
    // a slot. A closed socket afterwards is the sign of refusal.
    report(0, static_cast<async_socket_it*>(io.get()), peer.get());
    if (!io->socket()->is_open()) {
        // The listener refused the sender (its admission limits): nothing is kept for it.
        block->release();
        return;
    }
    // Entered before the first datagram is delivered, so that remove_peer called from that
    // delivery finds it.
    peers_.emplace(key, peer_t{io, now});
    filter_.insert(hash);
    io->on_data_indicate(block, io.get(), peer.get());
}

void udp_acceptor_t::expire(uint32_t now) {
    last_sweep_ = now;
    ++sweeps_;
    // Callbacks wait until the walk is over, because on_close may lead back here and change peers_
    // under the iterator. These references keep the connections alive after forget.
    std::vector<ref_auto_ptr<socket_io_udp_t>> silent;
    for (auto it = peers_.begin(); it != peers_.end();) {
        peer_t& p = it->second;
        if (!p.io->socket()->is_open()) {
            // Already closed, so it gets no on_close. forget moves the iterator on, and the loop
            // must not advance it again.
            forget(it);
        } else if (now - p.last_seen >= limits_.idle_ms) {
            silent.push_back(p.io);
            forget(it);
        } else {
            ++it;
        }
    }
    // A sender that fell silent is gone for its owner as for a connection that closed.
    for (auto& io : silent) {
        // Checked once more, as an earlier on_close in this loop may have closed this one too.
        if (io->socket()->is_open()) io->on_close(io->socket()->fd(), 0u);
    }
}

}  // namespace tvn
