/*
 * Joins a POST leg and a GET leg into one two-way socket: what the layer above sends leaves
 * through the POST leg, and what arrives goes up through the dual's sink. A client dual starts
 * both legs through its connectors in connect(), under newly generated identifiers; a server dual
 * begins with one leg and gets the partner through attach_leg(). Both kinds meet in
 * on_connect_ex(), which reports success once m_post_done and m_get_done are both set. Until then
 * early data waits in a bounded cache and a timer limits the wait. A shared container, guarded by
 * one lock, finds a dual by its identifiers.
 */
#include "common/platform/net/socket_http_dual.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"

namespace tvn {

namespace {

// Process-wide defaults, starting from the initial values in limits_t. Each is atomic by itself,
// but the two are not updated as a pair: a reader running beside set_default_limits() can get one
// new and one old value.
std::atomic<uint32_t> g_max_early_bytes{socket_http_dual_t::limits_t{}.max_early_bytes};
std::atomic<uint32_t> g_lone_leg_ms{socket_http_dual_t::limits_t{}.lone_leg_ms};

// What a block costs while it is kept: its room, or its bytes when they lie elsewhere.
size_t held_bytes(const msg_db_t* block) {
    // A negative size counts as 0; cast directly to size_t it would become a huge number and break
    // the limit at once.
    const size_t room =
        block->data_block() ? static_cast<size_t>(std::max(block->data_block()->size(), 0)) : 0;
    // Counting room rather than payload bounds the memory really held: a block with 4096 bytes of
    // room and 10 bytes of data costs 4096, while 10 bytes without a data block cost 10.
    return std::max<size_t>(room, block->block_length());
}

}  // namespace

// ---- socket_http_dual_t

void socket_http_dual_t::set_default_limits(const limits_t& limits) {
    g_max_early_bytes.store(limits.max_early_bytes, std::memory_order_relaxed);
    g_lone_leg_ms.store(limits.lone_leg_ms, std::memory_order_relaxed);
}

socket_http_dual_t::limits_t socket_http_dual_t::default_limits() {
    limits_t limits;
    limits.max_early_bytes = g_max_early_bytes.load(std::memory_order_relaxed);
    limits.lone_leg_ms = g_lone_leg_ms.load(std::memory_order_relaxed);
    return limits;
}

// The legs get empty identifiers here, because connect() generates a new pair for every attempt
// and writes it into them. Nothing is registered or started yet.
socket_http_dual_t* socket_http_dual_t::create_client(async_connector_t* post_connector,
                                                      async_connector_t* get_connector, socket_ctx_t* local,
                                                      socket_ctx_t* remote) {
    auto* dual = new (std::nothrow) socket_http_dual_t();  // the caller holds it by its count
    if (!dual) return nullptr;
    dual->m_post_connector = post_connector;
    dual->m_get_connector = get_connector;
    dual->local_ = local;
    dual->remote_ = remote;
    auto* sink = static_cast<async_socket_sink_it*>(dual);
    dual->m_post_socket =
        make_ref<socket_http_t>(sink, local, remote, socket_http_t::kModePost, uuid_t{}, uuid_t{});
    dual->m_get_socket =
        make_ref<socket_http_t>(sink, local, remote, socket_http_t::kModeGet, uuid_t{}, uuid_t{});
    return dual;
}

// Puts the first leg in its place and registers the dual, so that the partner leg can find it by
// the same identifiers. The leg's done flag stays false until the leg itself reports through
// on_connect_ex().
socket_http_dual_t* socket_http_dual_t::create_server(async_socket_sink_it* sink, socket_http_t* leg,
                                                      bool as_post_leg, const uuid_t& tunnel_id,
                                                      const uuid_t& session_id) {
    auto* dual = new (std::nothrow) socket_http_dual_t();  // the caller holds it by its count
    if (!dual) return nullptr;
    dual->m_sink = sink;
    (as_post_leg ? dual->m_post_socket : dual->m_get_socket) = leg;
    dual->do_register(tunnel_id, session_id);
    return dual;
}

// Frees early data that was never handed up, and takes the entry out of the container so that no
// lookup meets a destroyed dual.
socket_http_dual_t::~socket_http_dual_t() {
    if (msg_db_t* cache = take_cache()) cache->release();
    unregister();
}

// The dual has several interface bases, so the cast fixes which of them answers for iid_queriable;
// other identifiers go to the connector base.
void* socket_http_dual_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == 0) return static_cast<async_socket_it*>(this);
    return async_connector_t::query(id, version);
}

void socket_http_dual_t::do_register(const uuid_t& tunnel_id, const uuid_t& session_id) {
    container_ = http_dual_container::instance();
    tunnel_id_ = tunnel_id;
    // Only the upper half of the session identifier is the key. Sessions that share it land in the
    // same list, where the tunnel identifier tells the entries apart.
    key_ = session_id.hi;
    // When add() refuses a duplicate with 10, registered_ stays false, so a later unregister()
    // does not remove the entry of the dual that was there first.
    registered_ = container_ && container_->add(key_, tunnel_id_, this) == 0;
}

void socket_http_dual_t::unregister() {
    if (registered_ && container_) container_->remove(key_, tunnel_id_);
    registered_ = false;
}

// Puts a leg into its place with its done flag cleared, so the pair counts as connected only after
// this leg has reported. Attaching the leg that is already there closes nothing and just clears
// the flag.
void socket_http_dual_t::attach_leg(socket_http_t* leg, bool as_post_leg) {
    ref_auto_ptr<socket_http_t>& place = as_post_leg ? m_post_socket : m_get_socket;
    ref_auto_ptr<socket_http_t>& other = as_post_leg ? m_get_socket : m_post_socket;
    bool& place_done = as_post_leg ? m_post_done : m_get_done;
    bool& other_done = as_post_leg ? m_get_done : m_post_done;
    if (place && place.get() != leg) {
        place->close(0);
        // A second pair under the same identifiers: the old partner goes too.
        if (other) {
            other->close(0);
            other.release();
            // Without this, the flag of the departed partner would complete the pair as soon as
            // the new leg reports.
            other_done = false;
        }
    }
    place = leg;
    place_done = false;
}

int socket_http_dual_t::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
    if (!m_post_socket) {
        // The hook is consumed on this path too, since no leg is there to take it over.
        if (hook) hook->release();
        return 6;
    }
    return m_post_socket->send_post(data, hook, param);
}

// Offers the option to both legs even if the first refuses it, and returns the first nonzero
// result, the POST leg's before the GET leg's.
int socket_http_dual_t::set_opt(int32_t option, void* value) {
    if (!m_post_socket && !m_get_socket) return 6;
    int rv = 0;
    if (m_post_socket) rv = m_post_socket->set_opt(option, value);
    if (m_get_socket) {
        const int r = m_get_socket->set_opt(option, value);
        if (rv == 0) rv = r;
    }
    return rv;
}

// Asks a connected leg only, preferring POST; 6 when neither is up.
int socket_http_dual_t::get_opt(int32_t option, void* out) {
    if (m_post_socket && m_post_done) return m_post_socket->get_opt(option, out);
    if (m_get_socket && m_get_done) return m_get_socket->get_opt(option, out);
    return 6;
}

int socket_http_dual_t::close(int32_t reason) {
    // Releasing legs and connectors may drop the last outside count, so this reference keeps the
    // object alive to the end of the method.
    ref_auto_ptr<socket_http_dual_t> self(this);
    timer_.cancel();
    if (m_post_socket) m_post_socket->close(reason);
    if (m_get_socket) m_get_socket->close(reason);
    // With 509 the legs, connectors and registration stay, because a later connect() needs all
    // four parts and replaces the registration itself. Any other reason takes the dual apart,
    // after which connect() returns 6.
    if (reason == socket_http_t::kCloseForReuse) {
        if (m_post_connector) m_post_connector->close(reason);
        if (m_get_connector) m_get_connector->close(reason);
    } else {
        // Legs and connectors hold this dual as their sink: letting go of them ends that.
        m_post_socket.release();
        m_get_socket.release();
        unregister();
        if (m_post_connector) m_post_connector->close(reason);
        if (m_get_connector) m_get_connector->close(reason);
        m_post_connector.release();
        m_get_connector.release();
    }
    m_post_done = false;
    m_get_done = false;
    return 0;
}

int socket_http_dual_t::connect(async_socket_sink_it* sink, async_socket_it* owner, io_repo_t* repo,
                                socket_ctx_t* remote, socket_ctx_t* local) {
    TVN_LOG(INFO, "socket_http_dual_t::connect"
                      << ", m_post_connector.get() = " << static_cast<const void*>(m_post_connector.get())
                      << ", m_get_connector.get() = " << static_cast<const void*>(m_get_connector.get())
                      << ", this = " << static_cast<const void*>(this));
    if (!m_post_connector || !m_get_connector || !m_post_socket || !m_get_socket) return 6;
    if (sink) open(sink, owner, repo);
    if (repo) repo_ = repo;
    if (remote) remote_ = remote;
    if (local) local_ = local;
    // Must come before do_register(), which overwrites key_ and tunnel_id_: afterwards the old
    // entry could no longer be found. The timer, early data and done flags of the former attempt
    // are cleared for the same reason, that nothing of it may count for the new one.
    unregister();
    timer_.cancel();
    if (msg_db_t* cache = take_cache()) cache->release();
    m_post_done = false;
    m_get_done = false;
    uuid_t tunnel;
    uuid_t session;
    tunnel.generate();
    session.generate();
    uint8_t bytes[2][16];
    for (int i = 0; i < 2; ++i) {
        const uuid_t& id = i == 0 ? session : tunnel;
        for (int b = 0; b < 8; ++b) {
            // Lowest byte first, hi before lo: a hi of 0x0102030405060708 is written as 08 07 06
            // 05 04 03 02 01. Row 0 holds the session identifier, row 1 the tunnel identifier.
            bytes[i][b] = static_cast<uint8_t>(id.hi >> (8 * b));
            bytes[i][8 + b] = static_cast<uint8_t>(id.lo >> (8 * b));
        }
    }
    for (socket_http_t* leg : {m_post_socket.get(), m_get_socket.get()}) {
        leg->set_opt(sock_opt::session_id, bytes[0]);
        leg->set_opt(sock_opt::tunnel_id, bytes[1]);
    }
    // Registered before either connector starts, so the entry exists by the time a leg can report.
    do_register(tunnel, session);
    // Each leg serves its connector as both sink and owner; the leg then reports to this dual. The
    // GET leg is started even when the POST leg failed, and the POST code wins if both fail.
    const int rv1 = m_post_connector->connect(m_post_socket.get(), m_post_socket.get(), repo_, remote_.get(),
                                              local_.get());
    const int rv2 =
        m_get_connector->connect(m_get_socket.get(), m_get_socket.get(), repo_, remote_.get(), local_.get());
    if (rv1 != 0 || rv2 != 0) {
        TVN_LOG(WARNING, "socket_http_dual_t::connect failed, _rv1 = "
                             << rv1 << ", _rv2 = " << rv2 << ", this = " << static_cast<const void*>(this));
        return rv1 != 0 ? rv1 : rv2;
    }
    return 0;
}

// Passes ownership of the whole chain to the caller. The fields are reset first, so a nested call
// made while the caller uses the chain finds an empty cache.
msg_db_t* socket_http_dual_t::take_cache() {
    msg_db_t* cache = m_cache_db;
    m_cache_db = nullptr;
    cache_tail_ = nullptr;
    cache_bytes_ = 0;
    return cache;
}

void socket_http_dual_t::hand_up_cache() {
    msg_db_t* cache = take_cache();
    if (!cache) return;
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (sink) {
        // The sink takes the chain over; without a sink it is released here.
        sink->on_data_indicate(cache, this, nullptr);
    } else {
        cache->release();
    }
}

// A leg that is up is closed through its socket; one still on its way is closed through its
// connector, which runs the attempt. On the server there are no connectors, so a leg that has not
// reported is left alone here. Callers clear the done flags only afterwards, since the choice
// depends on them.
void socket_http_dual_t::close_parts(int32_t reason) {
    if (m_post_done) {
        if (m_post_socket) m_post_socket->close(reason);
    } else if (m_post_connector) {
        m_post_connector->close(reason);
    }
    if (m_get_done) {
        if (m_get_socket) m_get_socket->close(reason);
    } else if (m_get_connector) {
        m_get_connector->close(reason);
    }
}

void socket_http_dual_t::on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                                       socket_ctx_t* remote) {
    TVN_LOG(INFO, "socket_http_dual_t::on_connect_ex"
                      << ", reason = " << reason << ", socket = " << static_cast<const void*>(socket)
                      << ", m_post_socket.get() = " << static_cast<const void*>(m_post_socket.get())
                      << ", m_get_socket.get() = " << static_cast<const void*>(m_get_socket.get())
                      << ", m_cache_db = " << static_cast<const void*>(m_cache_db)
                      << ", m_post_done = " << m_post_done << ", m_get_done = " << m_get_done
                      << ", this = " << static_cast<const void*>(this));
    ref_auto_ptr<socket_http_dual_t> self(this);
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (reason == 0) {
        // Compared as async_socket_it pointers, the type the leg passes in. A socket that is
        // neither leg sets no flag.
        if (socket && socket == static_cast<async_socket_it*>(m_post_socket.get())) m_post_done = true;
        if (socket && socket == static_cast<async_socket_it*>(m_get_socket.get())) m_get_done = true;
        if (m_post_done && m_get_done) {
            timer_.cancel();
            if (sink) sink->on_connect_ex(0, this, thread, remote);
            // Comes after the connect report, so the sink learns of the connection before it gets
            // data.
            hand_up_cache();
        } else if ((m_post_done || m_get_done) && !timer_.armed()) {
            timer_.schedule(this, limits_.lone_leg_ms, 1, true);
        }
        return;
    }
    timer_.cancel();
    if (msg_db_t* cache = take_cache()) cache->release();
    // Noted before the flags are cleared: a pair that was up ends with on_close(), one that was
    // never complete with a failed on_connect_ex().
    const bool both = m_post_done && m_get_done;
    close_parts(reason);
    m_post_done = false;
    m_get_done = false;
    if (!sink) return;
    if (both) {
        sink->on_close(reason, socket);
    } else {
        sink->on_connect_ex(reason, socket, thread, remote);
    }
}

int socket_http_dual_t::on_data_indicate(msg_db_t* block, async_socket_it* socket, socket_ctx_t* context) {
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (!sink) {
        if (block) block->release();
        return 6;
    }
    if (!block) return 0;
    if (m_post_done && m_get_done) {
        // Data can arrive while the sink is still inside its connect report, with the cache not
        // yet handed up. Emptying the cache first keeps the byte order, and the later
        // hand_up_cache() then finds nothing.
        hand_up_cache();
        return sink->on_data_indicate(block, this, context);
    }
    // One leg is up, the other not yet: keep the bytes in order for the connect report, as
    // far as the limit goes.
    size_t held = 0;
    msg_db_t* last = block;
    // The block may head a chain, so every link is counted and the last one remembered as the new
    // tail.
    for (msg_db_t* b = block; b; b = b->next()) {
        held += held_bytes(b);
        last = b;
    }
    // The whole chain is taken or refused. With a limit of 65536 and 60000 held, a chain costing
    // 5536 still fits, while one costing 5537 ends the attempt.
    if (cache_bytes_ + held > limits_.max_early_bytes) {
        // This chain is not in the cache yet, so give_up() would not free it.
        block->release();
        give_up(kTooMuchEarlyData, "more early data than its limit");
        return kTooMuchEarlyData;
    }
    if (cache_tail_) {
        cache_tail_->append(block);
    } else {
        m_cache_db = block;
    }
    cache_tail_ = last;
    cache_bytes_ += held;
    return 0;
}

void socket_http_dual_t::on_send(int32_t result, async_socket_it* socket) {
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (sink) sink->on_send(result, this);
}

void socket_http_dual_t::on_close(int32_t reason, async_socket_it* socket) {
    ref_auto_ptr<socket_http_dual_t> self(this);
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    timer_.cancel();
    if (m_post_done && m_get_done) {
        if (m_post_socket) m_post_socket->close(reason);
        if (m_get_socket) m_get_socket->close(reason);
        m_post_done = false;
        m_get_done = false;
        if (sink) sink->on_close(reason, this);
        return;
    }
    close_parts(reason);
    m_post_done = false;
    m_get_done = false;
    // A leg closed before the pair was complete means a failed connect. Reason 0 would read as
    // success there, so 505 takes its place.
    if (sink) sink->on_connect_ex(reason != 0 ? reason : socket_http_t::kClosedEarly, this, nullptr, nullptr);
}

void socket_http_dual_t::timer_work(timer_it*) {
    // The partner may have arrived just before the timer fired; a complete pair is left running.
    if (m_post_done && m_get_done) return;
    give_up(kNoPartnerInTime, "its other leg did not come in time");
}

// Ends an attempt with one leg missing, for want of time or for too much early data, and reports
// it as a failed connect. The log line comes first because the steps below reset the values it
// prints.
void socket_http_dual_t::give_up(int32_t reason, const char* why) {
    TVN_LOG(WARNING, "socket_http_dual_t gives up a lone leg: "
                         << why << ", reason = " << reason << ", early bytes = " << cache_bytes_
                         << ", max_early_bytes = " << limits_.max_early_bytes
                         << ", lone_leg_ms = " << limits_.lone_leg_ms << ", m_post_done = " << m_post_done
                         << ", m_get_done = " << m_get_done << ", this = " << static_cast<const void*>(this));
    ref_auto_ptr<socket_http_dual_t> self(this);
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    timer_.cancel();
    if (msg_db_t* cache = take_cache()) cache->release();
    close_parts(reason);
    m_post_done = false;
    m_get_done = false;
    // Without connectors this is a server dual, which cannot connect again, so it drops its legs
    // and its entry. A client dual keeps its legs, which connect() requires for another attempt.
    if (!m_post_connector && !m_get_connector) {
        m_post_socket.release();
        m_get_socket.release();
        unregister();
    }
    if (sink) sink->on_connect_ex(reason, this, nullptr, nullptr);
}

// ---- http_dual_container

namespace {

// Made on first use, so it is ready whenever the first caller comes. It lives outside the
// container because it also guards creating and replacing it.
thread_mutex_recursive& container_lock() {
    static thread_mutex_recursive lock;
    return lock;
}

http_dual_container* g_container = nullptr;  // guarded by container_lock()

}  // namespace

ref_auto_ptr<http_dual_container> http_dual_container::instance() {
    lock_guard_t<thread_mutex_recursive> guard(container_lock());
    // A container whose last holder is just letting go is not taken up again: a new one
    // replaces it, and the old one's destructor leaves the pointer alone.
    // Held by the references handed out below; g_container only points at it.
    if (!g_container || g_container->count() == 0) g_container = new (std::nothrow) http_dual_container();
    // Counted while the lock is still held, so another thread cannot see a new container at count
    // 0 and replace it. Empty if the allocation failed, which do_register() checks.
    return ref_auto_ptr<http_dual_container>(g_container);
}

http_dual_container::~http_dual_container() {
    lock_guard_t<thread_mutex_recursive> guard(container_lock());
    if (g_container == this) g_container = nullptr;
}

// Returns 0, or 10 when the tunnel identifier is already listed under this key; the earlier entry
// then stays as it was.
int http_dual_container::add(uint64_t key, const uuid_t& tunnel_id, socket_http_dual_t* dual) {
    lock_guard_t<thread_mutex_recursive> guard(container_lock());
    auto& list = map_[key];
    for (const auto& entry : list) {
        if (entry.first.equals(tunnel_id)) return 10;
    }
    list.emplace_back(tunnel_id, dual);
    return 0;
}

int http_dual_container::remove(uint64_t key, const uuid_t& tunnel_id) {
    lock_guard_t<thread_mutex_recursive> guard(container_lock());
    const auto it = map_.find(key);
    if (it == map_.end()) return 5;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
        if (e->first.equals(tunnel_id)) {
            list.erase(e);
            // Drops the key with its last entry, so finished sessions do not pile up in the map.
            // The list is gone after this, hence the immediate return.
            if (list.empty()) map_.erase(it);
            return 0;
        }
    }
    return 5;
}

bool http_dual_container::find(uint64_t key, const uuid_t& tunnel_id, ref_auto_ptr<socket_http_dual_t>* out) {
    lock_guard_t<thread_mutex_recursive> guard(container_lock());
    const auto it = map_.find(key);
    if (it == map_.end()) return false;
    for (const auto& entry : it->second) {
        if (entry.first.equals(tunnel_id)) {
            // The counted reference is taken under the lock, before another thread can remove the
            // entry. With a null out the call only tells whether the dual is there.
            if (out) *out = entry.second;
            return true;
        }
    }
    return false;
}

}  // namespace tvn
