/*
 * Joins several asynchronous sockets into one, so that the sink above deals with a single
 * connection. A client makes an identity, puts it into its context as peer data and connects a
 * fixed number of sockets, all of which must be added first. A server is looked up by such an
 * identity in a process-wide container, and accepted sockets become its members. Sends take turns
 * over the members that are ready, while data and events from the members go up in the name of the
 * joined socket. Sending, closing and the event handlers share the member list and its states, and
 * take no lock here.
 */
#include "common/platform/net/multi_socket.h"

#include <cstring>

#include "common/platform/net/net_adaptors.h"
#include "common/platform/util/byte_order.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"
#include "common/platform/util/sys_util.h"

namespace tvn {

namespace {

// One of the machine's MAC values, picked at random among the first that have one; 0 when
// no adapter has a MAC address.
uint64_t machine_uid() {
    std::unique_ptr<net_adaptors_t> adapters = net_adaptors_t::enum_netadaptors();
    uint32_t n = 0;
    // Counting stops at kMaxValidMacs, which bounds the index drawn below. With two usable
    // addresses n is 2, and rand15() % n gives 0 or 1.
    for (const net_adaptors_t* a = adapters.get(); a && n < net_adaptors_t::kMaxValidMacs; a = a->next.get())
        if (a->mac_value() != 0) ++n;
    if (n == 0) return 0;
    return net_adaptors_t::get_valid_mac_value(adapters.get(), rand15() % n);
}

// Goes from the last byte down, so in[0] ends in the lowest eight bits whatever the machine's byte
// order: 01 02 followed by six zero bytes gives 0x0201.
uint64_t le64(const uint8_t* in) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | in[i];
    return v;
}

uuid_t new_app_id() {
    uint8_t bytes[16];
    random_id128(bytes);
    uuid_t id;
    id.hi = le64(bytes);
    id.lo = le64(bytes + 8);
    return id;
}

bool same_id(const uuid_t& a, const uuid_t& b) {
    return a.hi == b.hi && a.lo == b.lo;
}

}  // namespace

// ---- identity block ----

msg_db_t* multi_identity_t::write() const {
    // Layout, with numbers in big-endian order: uid in bytes 0 to 7, app_id.hi in 8 to 15,
    // app_id.lo in 16 to 23, count in byte 24. read() relies on the same offsets, so both must
    // change together.
    uint8_t bytes[kSize];
    store_be<uint64_t>(bytes, uid);
    store_be<uint64_t>(bytes + 8, app_id.hi);
    store_be<uint64_t>(bytes + 16, app_id.lo);
    bytes[24] = count;
    // The caller takes over the block and must release it or hand it on; null means that none
    // could be allocated.
    msg_db_t* block = msg_db_t::alloc(kSize);
    if (!block) return nullptr;
    uint32_t written = 0;
    block->write(bytes, kSize, &written);
    return block;
}

bool multi_identity_t::read(const msg_db_t* peer_data, multi_identity_t* out) {
    // A longer block is accepted and its extra bytes are ignored. On either failure *out keeps its
    // old contents.
    if (!peer_data || !out || peer_data->length() < kSize) return false;
    uint8_t bytes[kSize];
    if (peer_data->read_at(bytes, kSize, 0) != 0) return false;
    out->uid = load_be64(bytes);
    out->app_id.hi = load_be64(bytes + 8);
    out->app_id.lo = load_be64(bytes + 16);
    out->count = bytes[24];
    return true;
}

// ---- common part ----

multi_socket_t::multi_socket_t(const multi_identity_t& identity) : identity_(identity) {
    // The option starts as the app id in the machine's own byte order, unlike the identity block.
    // Setting option 21 later replaces these bytes but leaves identity_ alone.
    std::memcpy(option21_, &identity_.app_id.hi, 8);
    std::memcpy(option21_ + 8, &identity_.app_id.lo, 8);
}

void* multi_socket_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == 0) return static_cast<void*>(this);
    return ref_count_t<null_lock_checker>::query(id, version);
}

// The pointer goes into the vector, so it holds only until a member is added or removed. Handlers
// therefore set the state before they call the sink, or look the member up after that call.
multi_socket_t::member_t* multi_socket_t::find(async_socket_it* socket) {
    for (auto& m : sockets_)
        if (m.socket.get() == socket) return &m;
    return nullptr;
}

size_t multi_socket_t::count_in(int32_t state) const {
    size_t n = 0;
    for (const auto& m : sockets_)
        if (m.state == state) ++n;
    return n;
}

// A size of 0 means none was asked for, and the socket keeps what it has. The number itself
// travels in the pointer argument.
void multi_socket_t::apply_buffers(async_socket_it* socket) {
    if (recv_buffer_) socket->set_opt(sock_opt::recv_buffer, reinterpret_cast<void*>(intptr_t{recv_buffer_}));
    if (send_buffer_) socket->set_opt(sock_opt::send_buffer, reinterpret_cast<void*>(intptr_t{send_buffer_}));
}

int multi_socket_t::send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) {
    const int32_t n = static_cast<int32_t>(sockets_.size());
    if (n == 0) return rc::null_object;
    for (int32_t step = 1; step <= n; ++step) {
        // The search starts after the member that sent last and tries that one last. With n = 3
        // and next_index_ = 1 the order is 2, 0, 1; with next_index_ = -1 it starts at 0, since
        // adding n keeps the sum from going negative.
        const int32_t i = (next_index_ + step + n) % n;
        if (sockets_[i].state != ready) continue;
        // A socket consumes the hook whatever its answer, so only the first try gets it.
        const int rv = sockets_[i].socket->send_post(chain, postpone, param);
        postpone = nullptr;
        if (rv == 0) {
            next_index_ = i;
            return 0;
        }
    }
    // Reached when no member is ready or each ready one refused; the members' own error codes are
    // not passed on.
    return rc::null_object;
}

int multi_socket_t::close(int32_t reason) {
    // Closing the members may drop the last outside reference, so this one keeps the object alive
    // to the end of the method.
    ref_auto_ptr<multi_socket_t> self(this);
    std::vector<member_t> sockets;
    // The list is emptied before any member is closed: a member that calls back during its close
    // finds no entry here, and the loop runs over a private copy.
    sockets.swap(sockets_);
    for (auto& m : sockets)
        if (m.state != down) m.socket->close(reason);
    m_sink.reset();
    next_index_ = -1;
    return 0;
}

int multi_socket_t::set_opt(int32_t option, void* value) {
    // Both buffer sizes are remembered as well as forwarded, because a socket that joins or
    // connects later gets them through apply_buffers().
    if (option == sock_opt::send_buffer)
        send_buffer_ = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
    if (option == sock_opt::recv_buffer)
        recv_buffer_ = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
    // Copies the full size of option21_, so the caller's buffer must be at least that long.
    if (option == 21 && value) std::memcpy(option21_, value, sizeof option21_);
    for (auto& m : sockets_)
        m.socket->set_opt(option, value);
    return 0;
}

int multi_socket_t::get_opt(int32_t option, void* out) {
    // The answer comes from the first ready member and stands for the whole; no members and no
    // ready member give different errors.
    if (sockets_.empty()) return rc::bad_argument;
    for (auto& m : sockets_)
        if (m.state == ready) return m.socket->get_opt(option, out);
    return rc::null_object;
}

int multi_socket_t::on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) {
    // The socket below keeps the chain and releases it after this call.
    if (queriable_ptr<async_socket_sink_it> sink(m_sink); sink) sink->on_data_indicate(chain, this, context);
    return 0;
}

void multi_socket_t::on_send(int32_t result, async_socket_it* socket) {
    // The sink may close this object from within the call, which empties the list; the member is
    // looked up only afterwards for that reason.
    if (queriable_ptr<async_socket_sink_it> sink(m_sink); sink) sink->on_send(result, this);
    member_t* m = find(socket);
    if (!m) return;
    if (result == multi_rc::ready_again) apply_buffers(socket);
    if (result == 0 || result == multi_rc::ready_again) m->state = ready;
    // send_post() passes over a busy member until a result of 0 or ready_again makes it ready.
    if (result == multi_rc::busy) m->state = busy;
}

// ---- client ----

ref_auto_ptr<multi_client_t> multi_client_t::create(socket_ctx_t* context) {
    if (!context) return {};
    multi_identity_t identity;
    // The identity block has one byte for the count, so only the low eight bits are kept: 258
    // becomes 2.
    identity.count = static_cast<uint8_t>(context->m_multi_count & 0xff);
    identity.uid = machine_uid();
    if (identity.uid == 0) {
        // No machine address: the uid is taken from a new identifier (its bytes 4 to 11).
        uint8_t bytes[16];
        random_id128(bytes);
        uuid_t id;
        id.hi = le64(bytes);
        id.lo = le64(bytes + 8);
        identity.uid = le64(bytes + 4);
        TVN_LOG(INFO, "multi_client_t::multi_client_t MAC address is empty, generate one "
                          << ", _uid = " << id.to_string());
    }
    identity.app_id = new_app_id();
    return ref_auto_ptr<multi_client_t>(new multi_client_t(context, identity));  // private constructor
}

multi_client_t::multi_client_t(socket_ctx_t* context, const multi_identity_t& identity)
    : multi_socket_t(identity), context_(context) {
    sockets_.reserve(identity.count);
    // The context takes over the new block, and the block it held is released first. If allocation
    // fails, the old peer data stays in place.
    if (msg_db_t* block = identity.write()) {
        if (context->m_peer_data) context->m_peer_data->release();
        context->m_peer_data = block;
    }
}

int multi_client_t::add(async_socket_it* socket) {
    if (!socket || sockets_.size() >= identity_.count) return rc::bad_argument;
    sockets_.push_back({socket, down});
    return 0;
}

int multi_client_t::connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t time_wait,
                            proxy_ctx_t* proxy) {
    // Fewer sockets than the identity's count are refused, because that count is what the other
    // side is told to expect.
    if (!sink || sockets_.size() < identity_.count) return rc::bad_argument;
    m_sink = sink;
    for (auto& m : sockets_) {
        // Here busy means that the connect has no answer yet; on_connect_ex() takes the absence of
        // busy members as the sign that the last one has reported.
        m.state = busy;
        m.socket->connect(remote, this, time_wait, proxy);
    }
    return 0;
}

void multi_client_t::on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                                   socket_ctx_t* context) {
    TVN_LOG(INFO, "multi_client_t::on_connect_ex"
                      << ", reason = " << reason << ", socket = " << static_cast<const void*>(socket)
                      << ", remote_ctx = " << static_cast<const void*>(context) << ", from_thr = "
                      << static_cast<const void*>(thread) << ", m_first_successful = " << m_first_successful
                      << ", this = " << static_cast<const void*>(this));
    ref_auto_ptr<multi_client_t> self(this);
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    member_t* m = find(socket);
    if (!m) return;
    if (reason != 0) {
        m->state = down;
    } else {
        // Set before the sink is told, so that it can already send over this member from inside
        // on_accept().
        m->state = ready;
        if (!sink) {
            TVN_LOG(WARNING, "multi_client_t::on_connect_ex has no sink to notify"
                                 << ", m_app_id = " << identity_.app_id.to_string()
                                 << ", this = " << static_cast<const void*>(this));
        } else if (!m_first_successful) {
            m_first_successful = true;
            sink->on_accept(0, this, thread);
        } else {
            sink->on_send(multi_rc::joined, this);
        }
        apply_buffers(socket);
    }
    // With three members that succeed, fail and succeed, the sink gets on_accept(0), then
    // failed_after_first, then joined followed by all_done. A failure that comes last after a
    // success is reported as all_done alone.
    if (count_in(busy) == 0) {
        if (count_in(ready) == 0) {
            TVN_LOG(WARNING, "multi_client_t::on_connect_ex all failed"
                                 << ", m_app_id = " << identity_.app_id.to_string()
                                 << ", this = " << static_cast<const void*>(this));
            // The sink has heard of no success, so the connect as a whole fails with the reason of
            // the last member to report.
            if (sink) sink->on_accept(reason, this, thread);
        } else {
            TVN_LOG(INFO, "multi_client_t::on_connect_ex all done "
                              << ", _done = " << true << ", _failed = " << false
                              << ", m_app_id = " << identity_.app_id.to_string());
            if (sink) sink->on_send(multi_rc::all_done, this);
        }
    } else if (reason != 0 && m_first_successful && sink) {
        sink->on_send(multi_rc::failed_after_first, this);
    }
}

void multi_client_t::on_close(int32_t reason, async_socket_it* socket) {
    ref_auto_ptr<multi_client_t> self(this);
    member_t* m = find(socket);
    if (m) m->state = down;
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (!sink) return;
    // Closed members stay in the list as down, and those that never connected count too. Of two
    // open members, the first to close gives closed_others_remain and the second gives on_close().
    if (count_in(down) == sockets_.size()) {
        sink->on_close(reason, this);
    } else {
        sink->on_send(multi_rc::closed_others_remain, this);
    }
}

// ---- server ----

ref_auto_ptr<multi_server_t> multi_server_t::join_point(const multi_identity_t& identity,
                                                        async_socket_sink_it* sink) {
    multi_socket_container* container = multi_socket_container::instance();
    // Only the uid and app id are compared. For a server that already exists the sink passed in is
    // not used, and the count stays that of the identity it was created with.
    if (multi_server_t* server = container->find(identity.uid, identity.app_id)) return server;
    // Private constructor; `server` holds it.
    ref_auto_ptr<multi_server_t> server(new multi_server_t(container, sink, identity));
    container->add(identity.uid, identity.app_id, server.get());
    return server;
}

multi_server_t::multi_server_t(multi_socket_container* container, async_socket_sink_it* sink,
                               const multi_identity_t& identity)
    : multi_socket_t(identity), container_(container) {
    // This is capacity, not a limit: a count of 3 reserves six entries, and the list can grow
    // beyond them.
    sockets_.reserve(2u * identity.count);
    m_sink = sink;
}

multi_server_t::~multi_server_t() {
    // The entry goes together with the object, so that find() does not hand out a server that no
    // longer exists.
    if (container_) container_->remove(identity_.uid, identity_.app_id);
}

void multi_server_t::on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                                   socket_ctx_t* context) {
    // A failed connection never becomes a member, so there is nothing to undo or report.
    if (reason != 0 || !socket) return;
    ref_auto_ptr<multi_server_t> self(this);
    sockets_.push_back({socket, ready});
    apply_buffers(socket);
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (!sink) {
        TVN_LOG(WARNING, "multi_server_t::on_connect_ex already has been unbind with upper, do nothing"
                             << ", m_app_id = " << identity_.app_id.to_string()
                             << ", this = " << static_cast<const void*>(this));
        return;
    }
    // The present size decides, not the history. With a count of 3 the sink gets on_accept(0),
    // joined and all_done in turn; with a count of 1 it gets on_accept(0) alone.
    if (sockets_.size() == 1) {
        sink->on_accept(0, this, thread);
    } else {
        sink->on_send(sockets_.size() == identity_.count ? multi_rc::all_done : multi_rc::joined, this);
    }
}

void multi_server_t::on_close(int32_t reason, async_socket_it* socket) {
    ref_auto_ptr<multi_server_t> self(this);
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
        if (it->socket.get() != socket) continue;
        // Holds the socket past the erase, so that it can be closed once it is off the list. The
        // loop must end here, as erasing invalidates its iterator.
        ref_auto_ptr<async_socket_it> gone = it->socket;
        sockets_.erase(it);
        gone->close(reason);
        break;
    }
    // If the last sender's index now lies past the end, the turn starts over: at index 2 with two
    // members left, the next send begins at member 0.
    if (next_index_ >= static_cast<int32_t>(sockets_.size())) next_index_ = -1;
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (!sink) {
        TVN_LOG(WARNING, "multi_server_t::on_close already has been unbind with upper, do nothing"
                             << ", m_app_id = " << identity_.app_id.to_string()
                             << ", this = " << static_cast<const void*>(this));
        return;
    }
    if (sockets_.empty()) {
        sink->on_close(reason, this);
    } else {
        sink->on_send(multi_rc::closed_others_remain, this);
    }
}

// ---- container ----

multi_socket_container* multi_socket_container::instance() {
    static const auto container = make_ref<multi_socket_container>();
    return container.get();
}

int multi_socket_container::add(uint64_t uid, const uuid_t& app_id, multi_server_t* server) {
    auto& list = servers_[uid];
    // An identity already present keeps its server; the new one is refused, not swapped in.
    for (const auto& e : list)
        if (same_id(e.app_id, app_id)) return rc::already_done;
    list.push_back({app_id, server});
    return 0;
}

multi_server_t* multi_socket_container::find(uint64_t uid, const uuid_t& app_id) const {
    const auto it = servers_.find(uid);
    if (it == servers_.end()) return nullptr;
    for (const auto& e : it->second)
        if (same_id(e.app_id, app_id)) return e.server;
    return nullptr;
}

int multi_socket_container::remove(uint64_t uid, const uuid_t& app_id) {
    const auto it = servers_.find(uid);
    if (it == servers_.end()) return rc::not_found;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
        if (!same_id(e->app_id, app_id)) continue;
        list.erase(e);
        // Drops the uid with its last server so that no empty lists pile up. This ends the life of
        // the list reference, hence the return right after it.
        if (list.empty()) servers_.erase(it);
        return 0;
    }
    return rc::not_found;
}

}  // namespace tvn
