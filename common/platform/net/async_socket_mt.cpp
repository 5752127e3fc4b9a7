/*
 * Carries socket calls from an owner thread to a network thread and events back again. connect,
 * listen, send_post and close check the state and post a message, whose process() runs the
 * matching _i method on the other side; events from the lower I/O object return the same way and
 * end in calls on the owner's sink. Sends and received data gather in messages that stay open
 * until taken. Chains the lower object refuses wait in send_cache_, events the owner's channel
 * refuses in waiting_events_. lower_lock_ guards the I/O object, connectors and acceptor.
 */
#include "common/platform/net/async_socket_mt.h"

#include "common/platform/net/tunnel_request.h"
#include "common/platform/net/async_socket_st.h"

#include <cstring>
#include <new>
#include <string>

#include "common/platform/net/dns_provider.h"
#include "common/platform/net/socket_io.h"
#include "common/platform/net/tunnel_request.h"
#include "common/platform/util/allocator.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {

constexpr uint32_t kChannelNodes = 8192;

std::string ctx_text(const socket_ctx_t* ctx) {
    return ctx ? ctx->to_stream() : std::string("NULL");
}

// Every message of a socket holds a reference to it, so that whichever side lets go last,
// the socket outlives the work in flight.
class socket_msg_t : public msg_it {
public:
    socket_msg_t(int32_t type, async_socket_mt* socket) : msg_it(type), socket_(socket) {}
    void on_expire() override {}

protected:
    ref_auto_ptr<async_socket_mt> socket_;
};

class async_listen_msg_t final : public socket_msg_t {
public:
    async_listen_msg_t(async_socket_mt* s, int32_t backlog)
        : socket_msg_t(sock_msg::listen, s), backlog_(backlog) {}
    void process() override { socket_->listen_i(backlog_); }

private:
    int32_t backlog_;
};

class async_connect_msg_t final : public socket_msg_t {
public:
    async_connect_msg_t(async_socket_mt* s, socket_ctx_t* remote, uint32_t time_wait, proxy_ctx_t* proxy)
        : socket_msg_t(sock_msg::connect, s), remote_(remote), time_wait_(time_wait), proxy_(proxy) {}
    void process() override { socket_->connect_i(remote_.get(), time_wait_, proxy_.get()); }

private:
    // Held by reference because the caller may let go of its contexts as soon as connect returns,
    // long before the network thread runs connect_i.
    ref_auto_ptr<socket_ctx_t> remote_;
    uint32_t time_wait_;
    ref_auto_ptr<proxy_ctx_t> proxy_;
};

class sock_close_msg_t final : public socket_msg_t {
public:
    sock_close_msg_t(async_socket_mt* s, int32_t reason)
        : socket_msg_t(sock_msg::close, s), reason_(reason) {}
    void process() override { socket_->close_i(reason_); }

private:
    int32_t reason_;
};

class on_connect_ex_msg_t final : public socket_msg_t {
public:
    on_connect_ex_msg_t(async_socket_mt* s, int32_t reason, thread_wrapper_t* thread, socket_ctx_t* ctx)
        : socket_msg_t(sock_msg::connected, s), reason_(reason), thread_(thread), ctx_(ctx) {}
    void process() override { socket_->on_connect_ex_i(reason_, thread_.get(), ctx_.get()); }

private:
    int32_t reason_;
    ref_auto_ptr<thread_wrapper_t> thread_;
    ref_auto_ptr<socket_ctx_t> ctx_;
};

// Carries no value: apply_read_pause works the pause out from the flags when the message runs, so
// a pause raised after this was posted still holds.
class resume_read_msg_t final : public socket_msg_t {
public:
    explicit resume_read_msg_t(async_socket_mt* s) : socket_msg_t(sock_msg::set_opt, s) {}
    void process() override { socket_->apply_read_pause(); }
};

class on_send_msg_t final : public socket_msg_t {
public:
    on_send_msg_t(async_socket_mt* s, int32_t result) : socket_msg_t(sock_msg::sent, s), result_(result) {}
    void process() override { socket_->on_send_i(result_); }

private:
    int32_t result_;
};

class on_close_msg_t final : public socket_msg_t {
public:
    on_close_msg_t(async_socket_mt* s, int32_t reason) : socket_msg_t(sock_msg::closed, s), reason_(reason) {}
    void process() override { socket_->on_close_i(reason_); }

private:
    int32_t reason_;
};

class on_error_msg_t final : public socket_msg_t {
public:
    on_error_msg_t(async_socket_mt* s, int32_t sys_err, int32_t user_err)
        : socket_msg_t(sock_msg::error, s), sys_err_(sys_err), user_err_(user_err) {}
    void process() override { socket_->on_error_i(sys_err_, user_err_); }

private:
    int32_t sys_err_;
    int32_t user_err_;
};

class on_monitor_msg_t final : public socket_msg_t {
public:
    // The text is copied because the event outlives the call that reported it. Copying by length
    // keeps zero bytes inside the text, and process() passes the same length on.
    on_monitor_msg_t(async_socket_mt* s, const char* text, uint32_t length)
        : socket_msg_t(sock_msg::monitor, s), text_(text, length) {}
    void process() override { socket_->on_monitor_i(text_.c_str(), static_cast<uint32_t>(text_.size())); }

private:
    std::string text_;
};

// An option's value travels inside the message: the caller's pointer is not used once the
// call has returned.
class set_opt_msg_t final : public socket_msg_t {
public:
    set_opt_msg_t(async_socket_mt* s, int32_t option) : socket_msg_t(sock_msg::set_opt, s), option_(option) {}
    void process() override { socket_->set_opt_i(option_, value()); }

    // Picks the carrier that set_opt filled: a held context, the argument itself, or the inline
    // bytes. It mirrors option_value_size, where -1 fills ctx_, 0 sets by_value_ and n copies n
    // bytes into bytes_. The largest n is 16, the size of that array, so an option with a longer
    // value needs a larger one.
    void* value() { return ctx_ ? static_cast<void*>(ctx_.get()) : by_value_ ? pointer_ : bytes_; }

    int32_t option_;
    bool by_value_ = false;
    void* pointer_ = nullptr;  // an option whose value is the argument itself
    ref_auto_ptr<socket_ctx_t> ctx_;
    alignas(8) uint8_t bytes_[16] = {};
};

}  // namespace

// A send on its way to the network thread. A stream send without a hook stays open for the
// sends that follow until the network thread takes it: they join its chain instead of
// taking a message each, so that what the owner sent meanwhile leaves in gathered writes.
class async_socket_mt::send_msg_t final : public socket_msg_t {
public:
    send_msg_t(async_socket_mt* s, msg_db_t* chain, postpone_it* hook)
        : socket_msg_t(sock_msg::send, s),
          chain_(chain),
          tail_(last_block(chain)),
          hook_(hook),
          bytes_(chain ? chain->length() : 0),
          blocks_(chain ? chain->count() : 0) {}
    // gathering_ is a plain pointer to this message, so sealing comes first; otherwise a later
    // send could join a destroyed message. The releases below only matter for a message that was
    // refused or never processed, because process() clears both pointers before it hands them on.
    ~send_msg_t() override {
        socket_->seal_send(this);
        if (chain_) chain_->release();
        if (hook_) hook_->release();
    }
    void process() override {
        // Once sealed, no owner send can join any more, so chain_ and bytes_ are final and can be
        // read without the gather lock.
        socket_->seal_send(this);
        msg_db_t* chain = chain_;
        postpone_it* hook = hook_;
        chain_ = nullptr;
        hook_ = nullptr;
        socket_->send_i(chain, hook, bytes_);
    }
    // A refused post leaves the hook with the caller.
    void give_back_hook() { hook_ = nullptr; }
    // Under the socket's send gather lock, while the message is open.
    void join(msg_db_t* chain) {
        // Appending at the remembered tail avoids walking the whole chain for each joined send.
        // tail_ is set because send_post builds the message from a non-null copy.
        tail_->append(chain);
        tail_ = last_block(chain);
        bytes_ += chain->length();
        blocks_ += chain->count();
    }
    // Room for more: a bounded number of blocks and bytes.
    bool open() const { return blocks_ < kGatherBlocks && bytes_ < kGatherBytes; }

private:
    static msg_db_t* last_block(msg_db_t* b) {
        while (b && b->next())
            b = b->next();
        return b;
    }

    msg_db_t* chain_;
    msg_db_t* tail_;
    postpone_it* hook_;
    uint32_t bytes_;
    uint32_t blocks_;
};

// Owner thread: the stream send held back while the owner's sink handles a data message.
// Opened around the handling of one data message; nested ones join the outer one. Holds one
// send at a time: holding another, or posting anything else to the network thread, lets the
// held one go first, so that everything leaves in the order the owner made it.
class async_socket_mt::send_hold_t {
public:
    send_hold_t() : outer_(current_) {
        if (!outer_) current_ = this;
    }
    // Only the outermost hold flushes, so a sink that is entered again while it handles data does
    // not push the held send out early.
    ~send_hold_t() {
        if (outer_) return;
        flush();
        current_ = nullptr;
    }
    send_hold_t(const send_hold_t&) = delete;
    send_hold_t& operator=(const send_hold_t&) = delete;

    // The hold open on the calling thread, or null.
    static send_hold_t* current() { return current_; }
    // Takes msg, a new gathering send of socket, after posting the one held before.
    void keep(async_socket_mt* socket, send_msg_t* msg) {
        flush();
        socket_ = socket;
        msg_ = msg;
    }
    void flush() {
        if (!msg_) return;
        send_msg_t* msg = msg_;
        // Cleared before posting because post_to_network flushes the current hold itself. With
        // msg_ still set, the two methods would call each other without end.
        msg_ = nullptr;
        const ref_auto_ptr<async_socket_mt> socket = std::move(socket_);
        // Held only while the channel had room and nothing else was posted since: a refusal
        // here means the network thread has gone, and the send with it.
        if (socket->post_to_network(msg, true) != rc::ok) {
            TVN_LOG(WARNING, "async_socket_mt::send_hold_t a held send was refused, this = "
                                 << static_cast<const void*>(socket.get()));
            // send_post has already answered ok for this send and given the message up to the
            // hold, so nobody else is left to release it and its chain.
            msg->release();
        }
    }

private:
    static thread_local send_hold_t* current_;
    send_hold_t* outer_;
    ref_auto_ptr<async_socket_mt> socket_;
    send_msg_t* msg_ = nullptr;
};

// One hold per thread: owner threads never see each other's held sends, and current_ needs no
// lock.
thread_local async_socket_mt::send_hold_t* async_socket_mt::send_hold_t::current_ = nullptr;

// Received data on its way to the owner. It stays open for what arrives after it until the
// owner takes it (or another event follows it), so that one message carries a whole drain,
// or all that arrived while the owner was busy; each chain still reaches the sink on its own.
class async_socket_mt::data_msg_t final : public socket_msg_t {
public:
    // Room for one read of a stream, or a few datagrams of one sender.
    data_msg_t(async_socket_mt* s, bool stream) : socket_msg_t(sock_msg::data, s) {
        items_.reserve(stream ? socket_io_tcp_t::kReadBatch : 4);
    }
    // Runs for delivered and undelivered messages alike. Either way the full units_ leave the
    // socket's undelivered total, so a stream that was held for its owner can resume even if its
    // data was thrown away. The total falls only after the sink has seen the last chain of the
    // message.
    ~data_msg_t() override {
        socket_->seal_data(this);
        for (item_t& item : items_) {
            if (item.chain) item.chain->release();  // never delivered
        }
        socket_->on_data_gone(units_);
    }
    void process() override {
        // Sealing first stops the network thread from adding to items_. A push_back during the
        // loop below could move the vector's storage and leave item dangling.
        socket_->seal_data(this);
        send_hold_t hold;  // what the sink sends in answer leaves as one message
        for (item_t& item : items_) {
            msg_db_t* chain = item.chain;
            // on_data_indicate_i releases the chain, so the item must forget it, or the destructor
            // would release it a second time.
            item.chain = nullptr;
            socket_->on_data_indicate_i(chain, item.ctx.get());
        }
    }
    // Network thread, under the socket's data gather lock while the message is open.
    void add(msg_db_t* chain, socket_ctx_t* ctx, int64_t units) {
        items_.push_back({chain, ctx});
        units_ += units;
    }

private:
    struct item_t {
        msg_db_t* chain;
        ref_auto_ptr<socket_ctx_t> ctx;
    };
    std::vector<item_t> items_;
    int64_t units_ = 0;  // what the items count in the socket's undelivered total
};

namespace {

thread_local delivery_batch_t* t_open_batch = nullptr;

// The data messages of several sockets with one owner, handed over as one and processed in
// the order they were added.
class data_bundle_msg_t final : public msg_it {
public:
    // The weight is the number of parts: it starts at 0 and add() raises it by one, so a bundle of
    // three data messages weighs 3.
    data_bundle_msg_t() : msg_it(sock_msg::data) { weight_ = 0; }
    ~data_bundle_msg_t() override {
        for (msg_it* part : parts_) {
            if (part) part->release();
        }
    }
    void process() override {
        for (msg_it*& slot : parts_) {
            msg_it* part = slot;
            // The slot is emptied before the part runs, so the destructor releases only parts that
            // were never processed.
            slot = nullptr;
            part->process();
            part->release();
        }
    }
    void add(msg_it* part) {
        parts_.push_back(part);
        ++weight_;
    }
    // The parts go back to the caller (a refused post).
    std::vector<msg_it*> take_parts() {
        std::vector<msg_it*> parts;
        parts.swap(parts_);
        return parts;
    }

private:
    std::vector<msg_it*> parts_;
};

class send_cache_msg_t final : public socket_msg_t {
public:
    explicit send_cache_msg_t(async_socket_mt* s) : socket_msg_t(sock_msg::send_cache, s) {}
    void process() override { socket_->flush_cache(); }
};

// How an option's value is carried to the network thread: 0 the argument itself, -1 a
// context (held), n > 0 that many bytes copied; -2 an option whose value cannot be copied.
int option_value_size(int32_t option) {
    switch (option) {
        case sock_opt::send_buffer:
        case sock_opt::recv_buffer:
        case sock_opt::pause_read:
        case sock_opt::pin_peer:
            // The pointer is the value and is never followed. A send_buffer of 65536 travels as a
            // pointer holding 65536, and for pause_read only null or non-null counts.
            return 0;
        case sock_opt::new_peer:
            return -1;
        case sock_opt::app_uid:
        case sock_opt::session_id:
        case sock_opt::tunnel_id:
            return 16;
        case sock_opt::keep_alive:
        case sock_opt::dscp:
            return 4;
        default:
            // An option that the owner thread is to send across needs a case above; without one
            // set_opt logs a warning and returns bad_argument.
            return -2;
    }
}

// Drops the first n bytes of a chain and its emptied blocks.
msg_db_t* drop_front(msg_db_t* chain, uint32_t n) {
    if (!chain) return nullptr;
    // With blocks of 100 and 50 bytes and n = 120, the first block is emptied and dropped and 30
    // bytes remain. With n = 150 nothing remains and the result is null, which callers must test
    // before they cache the chain.
    chain->rd_skip(n);
    msg_db_t::drop_empty(&chain);
    return chain;
}

// A name lookup that does not block the owner: 0 answered at once (remote filled in), 17
// the answer comes to the observer on this thread later, anything else refused.
int resolve_async(socket_ctx_t* remote, observer_it* observer) {
    dns_provider_t* dns = dns_provider_t::instance();
    return dns ? dns->async_resolve(remote, observer) : sock_rc::not_resolved;
}

}  // namespace

// ---- the delivery batch

delivery_batch_t::delivery_batch_t() : outer_(t_open_batch) {
    // Only the outermost batch on a thread becomes the open one. Nested scopes collect into it,
    // and everything goes out when the outer one closes.
    if (!outer_) t_open_batch = this;
}

delivery_batch_t::~delivery_batch_t() {
    if (outer_) return;
    flush();
    t_open_batch = nullptr;
}

delivery_batch_t* delivery_batch_t::current() {
    return t_open_batch;
}

void delivery_batch_t::add(async_socket_mt* socket, msg_it* msg) {
    // The plain socket pointer stays valid while the entry waits, because the message beside it
    // holds a reference to the same socket.
    entries_.push_back({socket, msg});
}

// Groups the waiting data messages by the channel to their owner, keeping the order within each
// channel. For entries whose channels are A, B, A, the first pass bundles entries 0 and 2 into one
// post on A and clears them, the second sends entry 1 alone through post_event, and the third
// finds its entry already taken.
void delivery_batch_t::flush() {
    // Taken out first: a post that fails parks its message with a socket, which may flush.
    std::vector<entry_t> entries;
    entries.swap(entries_);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].msg) continue;
        async_socket_mt* first = entries[i].socket;
        // post_data only batches messages of sockets that have a channel to their owner, so this
        // is not null when the bundle is posted.
        w_msg_queue_it* channel = first->to_owner_.get();
        size_t same = 0;
        for (size_t j = i + 1; j < entries.size(); ++j) {
            if (entries[j].msg && entries[j].socket->to_owner_.get() == channel) ++same;
        }
        if (same == 0) {
            first->post_event(entries[i].msg, true);
            continue;
        }
        // Keeps the sockets alive until their parts are back with them, should the post fail.
        std::vector<ref_auto_ptr<async_socket_mt>> sockets;
        auto bundle = make_msg<data_bundle_msg_t>();
        for (size_t j = i; j < entries.size(); ++j) {
            if (!entries[j].msg || entries[j].socket->to_owner_.get() != channel) continue;
            sockets.emplace_back(entries[j].socket);
            bundle->add(entries[j].msg);
            entries[j].msg = nullptr;
        }
        // Posted without a sink to wake. If the channel refuses, the parts are taken back and each
        // goes through post_event, which registers its own socket's event_sink_ or parks the part.
        // sockets[k] belongs to parts[k] because both lists were filled in the same loop.
        if (channel->post(bundle.get(), nullptr) == rc::ok) {
            bundle.release();
            continue;
        }
        // The channel is full: each socket parks its own part, in order behind its events.
        std::vector<msg_it*> parts = bundle->take_parts();
        for (size_t k = 0; k < parts.size(); ++k)
            sockets[k]->post_event(parts[k], true);
    }
}

// ---- construction

async_socket_mt::async_socket_mt(socket_ctx_t* local, thread_wrapper_t* network, thread_wrapper_t* owner,
                                 bool skip_tunnel, async_socket_sink_it* gate)
    : owner_(owner ? owner : current_thread()),
      network_(network),
      local_(local),
      skip_tunnel_(skip_tunnel),
      gate_(gate) {
    kind_ = 1;  // the observer kind of the multi-thread socket
    // Without both threads the two channels stay null: post_to_network then returns not_started
    // and post_event releases its message. The queues are looked up once, here, so the threads
    // must be connected before the socket is built.
    if (owner_ && network_) {
        to_network_ = owner_->get_queue_to(network_.get());
        to_owner_ = network_->get_queue_to(owner_.get());
    }
}

// The registrations on both channels come off first, so that neither channel can call into a
// socket that is being destroyed. Cached sends that never left are then released together with
// hooks that have not yet been passed down.
async_socket_mt::~async_socket_mt() {
    remove_blocked_sink();
    if (to_owner_) to_owner_->remove_sink(&event_sink_);
    for (auto& e : send_cache_) {
        if (e.hook) e.hook->release();
        if (e.chain) e.chain->release();
    }
    for (msg_it* m : waiting_events_)
        m->release();
    detach();
    connect_timer_.cancel();
}

bool async_socket_mt::is_multi_ctx() const {
    // A connecting socket is judged by its own local context. An accepted one is judged by the
    // peer context that on_connect_ex stored for it.
    const socket_ctx_t* ctx =
        m_type.load(std::memory_order_relaxed) == kConnecting ? local_.get() : remote_.get();
    return ctx && kind::has(ctx->m_kind, kind::multi);
}

bool async_socket_mt::is_tls_ctx() const {
    return local_ && kind::has(local_->m_kind, kind::tls);
}

// The way for owner calls to reach the network thread. It lets a held send go first, so that a
// close or an option cannot overtake data the owner sent before it. On any result but ok the
// caller still owns msg. With blocked_sink set the socket is passed along as the sink to notify,
// and on_message_push is where that notice arrives.
int async_socket_mt::post_to_network(msg_it* msg, bool blocked_sink) {
    if (send_hold_t* hold = send_hold_t::current()) hold->flush();
    if (!to_network_) return rc::not_started;
    return to_network_->post(msg, blocked_sink ? this : nullptr);
}

// Lets send_post answer ok for a send that is only held. The room seen now must still be there
// when the hold flushes, which is why the calling thread has to be the channel's writer and why
// post_to_network flushes the hold before it posts anything else.
bool async_socket_mt::network_channel_has_room() const {
    // Only a channel of which this thread is the writer: nobody else can fill it meanwhile.
    const auto* channel = dynamic_cast<const o2o_msg_queue_t*>(to_network_.get());
    return channel && owner_ && current_thread() == owner_.get() && !channel->is_closed() &&
           !channel->is_full();
}

void async_socket_mt::remove_blocked_sink() {
    if (!m_queue_blocked_sink) return;
    m_queue_blocked_sink = false;
    if (to_network_) to_network_->remove_sink(this);
}

// The tag comes back as timer->id() in on_timer and selects what is repeated there: the close
// message for kOwnerRetry, the deferred release for kNetworkRetry. A timer that could not be
// scheduled is destroyed here.
bool async_socket_mt::arm_retry(int32_t tag) {
    auto* timer = timer_deposit_ref_sink_t::create(tag, nullptr);
    if (timer->schedule(this, tag == kOwnerRetry && m_missed_onclose ? kTimerTickMs : kRetryMs, 1, true) == 0)
        return true;
    timer->destroy();
    return false;
}

// ---- calls on the owner thread

int async_socket_mt::connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t time_wait,
                             proxy_ctx_t* proxy) {
    if (!remote) return rc::bad_argument;
    if (!skip_tunnel_ && local_ && (local_->m_kind & kind::tunnel)) {
        // The remote's first peer is the tunnel's endpoint, its second where the tunnel goes.
        TVN_LOG(INFO, "async_socket_mt::connect tunnel as "
                          << ctx_text(remote->get_next()) << ", remote as " << ctx_text(remote)
                          << ", this = " << static_cast<const void*>(this));
        ref_auto_ptr<socket_ctx_t> prepared;
        if (const int r = prepare_tunnel_context(local_.get(), remote, &prepared); r != 0) return r;
        // local_ now holds the prepared context. The flag keeps the second pass through connect,
        // after a name lookup, from preparing the tunnel again on top of it.
        skip_tunnel_ = true;
        local_ = prepared;
    }
    m_missed_onclose = false;
    TVN_LOG(INFO, "async_socket_mt::connect remote_ctx "
                      << ctx_text(remote) << ", sink = " << static_cast<const void*>(sink)
                      << ", time_wait = " << time_wait << ", proxy_ctx = " << static_cast<const void*>(proxy)
                      << ", m_type = " << m_type.load() << ", m_pending_close = 0x0000000000000000"
                      << ", this = " << static_cast<const void*>(this));
    if (is_tls_ctx() && !tls_context_configured(false)) return rc::not_started;
    if (local_ && !transport_available(local_->m_kind, proxy != nullptr)) return rc::not_started;
    // The status tells what kind of call this is. kPending refuses a second connect, kOpen allows
    // a new connect only on a socket that itself connected, and kResolved is the call on_notify
    // makes after a lookup. Anything else starts afresh, and is refused with already_done on a
    // socket in use as a listener.
    const int32_t status = m_status.load(std::memory_order_acquire);
    bool restart = false;
    if (status == kPending) return rc::connect_running;
    if (status == kOpen) {
        if (m_type != kConnecting) return rc::not_allowed;
        if (!sink) return rc::bad_argument;
    } else if (status == kResolved) {
        restart = true;
    } else {
        if (m_type != kUnused && m_type != kConnecting) return rc::already_done;
        if (!sink) return rc::bad_argument;
        m_type = kConnecting;
    }
    // After a lookup the sink and the timer are already in place. on_notify passes a time_wait of
    // 0, so the timer armed by the first call keeps running: with 5000 ms and a lookup that took
    // 2000, 3000 are left for the connection.
    if (!restart) {
        set_sink(sink);
        if (!connect_timer_.armed() && time_wait > 0) connect_timer_.schedule(this, time_wait, 0, true);
        reattach();
    }
    m_status = kPending;
    int result = rc::pending;
    remote_ = remote;
    // With a proxy the remote name is not looked up here, and the context goes on as it is.
    if (proxy) {
        proxy_ = proxy;
    } else if (!remote->m_resolved) {
        const int r = resolve_async(remote, this);
        if (r == rc::pending) {
            ++pending_resolutions_;
        } else if (r != rc::ok) {
            // A name nobody can look up is not connected to as the empty address.
            m_status = kClosed;
            drop_connect_timer();
            return sock_rc::not_resolved;
        }
    }
    // While a lookup is open nothing is posted and the caller gets pending. on_notify calls
    // connect again with the answer, and that second call posts the message.
    if (pending_resolutions_ == 0) {
        auto m = make_msg<async_connect_msg_t>(this, remote, time_wait, proxy);
        result = post_to_network(m.get(), false);
        if (result != rc::ok) return rc::queue_full;
        m.release();
    }
    return result;
}

// Receives the answer of a name lookup, on the thread that asked: value is the resolved context,
// or 0 when there is none. A failed lookup goes through on_connect_ex_i, which tells the sink and
// closes the socket.
void async_socket_mt::on_notify(const char* name, intptr_t value) {
    auto* resolved = reinterpret_cast<socket_ctx_t*>(value);
    if (pending_resolutions_ > 0) --pending_resolutions_;
    if (pending_resolutions_ == 0 && resolved) {
        // connect would answer connect_running while the status is still kPending. kResolved lets
        // this one call through and marks it as a continuation.
        m_status = kResolved;
        connect(resolved, m_sink.get(), 0, proxy_.get());
        return;
    }
    if (!resolved) {
        on_connect_ex_i(sock_rc::not_resolved, owner_.get(), nullptr);
        detach();
    }
}

// An ok only says that the request was posted. The listening itself starts in listen_i, and a
// failure there reaches the sink later as listen_failed. Setting the type to kListener before the
// post refuses a second listen and any further change of the admission limits.
int async_socket_mt::listen(async_socket_sink_it* sink, int32_t backlog) {
    m_missed_onclose = false;
    if (is_tls_ctx() && !tls_context_configured(true)) return rc::not_started;
    if (local_ && !transport_available(local_->m_kind, false)) return rc::not_started;
    if (m_type != kUnused) return rc::already_done;
    if (!sink) return rc::bad_argument;
    if (m_status.load() == kOpen) return rc::already_done;
    if (!local_ || !network_ || !to_network_) return rc::not_started;
    m_type = kListener;
    reattach();
    local_->m_flags |= ctx_flag::bind;
    set_sink(sink);
    acceptor_ = make_ref<acceptor_adaptor_t>(this, network_.get(), owner_.get(),
                                             static_cast<async_socket_sink_it*>(this));
    // The limits have to be in the adaptor before the listen message is posted, since the network
    // thread may start accepting as soon as it takes that message.
    if (admission_) acceptor_->set_admission(*admission_);
    auto m = make_msg<async_listen_msg_t>(this, backlog);
    if (post_to_network(m.get(), false) != rc::ok) return rc::queue_full;
    m.release();
    return rc::ok;
}

// Sends a duplicate of the chain, so the caller keeps and releases its own. ok means that the
// duplicate was joined to a queued send, held, or posted, not that it was written. On any other
// result the hook still belongs to the caller; on ok it has passed to the message.
int async_socket_mt::send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) {
    if (!chain) return rc::bad_argument;
    const int32_t status = m_status.load(std::memory_order_acquire);
    if (status == kClosed) {
        TVN_LOG(INFO, "async_socket_mt::send_post socket already has been closed, this = "
                          << static_cast<const void*>(this));
        return rc::closed;
    }
    if (m_missed_onclose) {
        TVN_LOG(INFO, "async_socket_mt::send_post socket already has been closed but missed close event"
                          << ", m_status = " << status << ", m_missed_onclose = 1"
                          << ", this = " << static_cast<const void*>(this));
        m_status = kClosed;
        arm_retry(kOwnerRetry);
        return rc::closed;
    }
    if (local_ && (local_->m_kind & kind::pkg) && chain->length() > 65535) return rc::not_allowed;
    // While the network thread still has chains it could not write, new sends are refused with
    // nothing taken, which keeps the cache from growing without limit. The owner is told by
    // on_send with 0 once the cache has drained.
    if (send_cache_size_.load(std::memory_order_acquire) > 0) {
        if (param) param->m_send_len = 0;
        return rc::too_short;
    }
    msg_db_t* copy = chain->duplicate();
    if (!copy) return rc::queue_full;
    // Joining turns several sends into one chain. That would merge separate datagrams, and a hook
    // would run for bytes it was not given for, so only plain streams without a hook gather.
    const bool gather = !postpone && is_plain_stream();
    if (gather && join_queued_send(copy)) return rc::ok;
    auto m = make_msg<send_msg_t>(this, copy, postpone);
    send_hold_t* const hold = gather ? send_hold_t::current() : nullptr;
    if (hold) hold->flush();  // the full one before it leaves first
    {
        // A send with a hook closes the gathering: later sends must leave after it.
        std::lock_guard<std::mutex> guard(send_gather_lock_);
        gathering_ = gather ? m.get() : nullptr;
    }
    // A held send stays open, so what the sink sends next joins its chain and leaves with it.
    // Without visible room the message is posted at once instead, so that a refusal reaches the
    // caller as a result.
    if (hold && network_channel_has_room()) {
        hold->keep(this, m.release());
        return rc::ok;
    }
    const int r = post_to_network(m.get(), true);
    if (r != rc::ok) {
        // gathering_ must stop pointing at a message that is about to be destroyed. The hook goes
        // back to the caller, while the duplicate chain is released by the message's destructor.
        seal_send(m.get());
        m->give_back_hook();
        TVN_LOG(INFO,
                "async_socket_mt::send failed, rv = " << r << ", this = " << static_cast<const void*>(this));
        // Remembers that the channel was given this socket to notify, so that close or the
        // destructor takes the registration back if the notice has not come by then.
        if (r == rc::queue_full) m_queue_blocked_sink = true;
        return r;
    }
    m.release();
    return rc::ok;
}

bool async_socket_mt::is_plain_stream() const {
    if (!local_) return false;
    const int32_t k = local_->m_kind;
    // A context with tcp alone or tcp and ssl qualifies. One with tcp and pkg does not, because
    // pkg survives the mask, and neither does one without tcp.
    return (k & kind::tcp) && (k & ~(kind::tcp | kind::ssl)) == 0;
}

bool async_socket_mt::join_queued_send(msg_db_t* chain) {
    // The lock settles the race with the network thread taking the message: either the join lands
    // first and leaves with it, or seal_send has run and the send gets a message of its own.
    std::lock_guard<std::mutex> guard(send_gather_lock_);
    if (!gathering_) return false;
    // The limits are tested before a join and not after it, so a message one byte short of
    // kGatherBytes still takes a whole chain. The next send then finds it closed and starts a new
    // message.
    if (!gathering_->open()) {
        gathering_ = nullptr;
        return false;
    }
    gathering_->join(chain);
    return true;
}

void async_socket_mt::seal_send(const send_msg_t* msg) {
    std::lock_guard<std::mutex> guard(send_gather_lock_);
    // Only the named message is sealed. By the time an older one is processed or destroyed, a
    // newer one may be gathering, and that one has to stay open.
    if (gathering_ == msg) gathering_ = nullptr;
}

// Lets the owner ask for another try at the cached chains. It needs an open socket and the owner
// thread, and answers ok without posting when nothing is cached.
int async_socket_mt::send_cache() {
    if (!owner_ || !network_) return rc::not_started;
    if (m_status.load() != kOpen) return rc::bad_argument;
    if (current_thread() != owner_.get()) return rc::null_object;
    if (send_cache_size_.load(std::memory_order_acquire) == 0) return rc::ok;
    auto m = make_msg<send_cache_msg_t>(this);
    // This post goes through network_ directly and not through post_to_network, so the held send
    // has to be flushed here to keep its place.
    if (send_hold_t* hold = send_hold_t::current()) hold->flush();
    const int r = network_->post(m.get(), this);
    if (r != rc::ok) {
        if (r == rc::queue_full) m_queue_blocked_sink = true;
        return r;
    }
    m.release();
    return rc::ok;
}

// Takes effect for the owner at once: with the sink cleared and the status closed, events already
// queued are dropped by the _i methods when they run. The lower objects are closed later, in
// close_i on the network thread. If the message cannot be posted, a timer repeats it through
// on_timer.
int async_socket_mt::close(int32_t reason) {
    TVN_LOG(INFO, "async_socket_mt::close "
                      << ", reason = " << reason << ", m_status = " << m_status.load()
                      << ", m_sink = " << static_cast<const void*>(m_sink.get())
                      << ", m_queue_blocked_sink = " << m_queue_blocked_sink
                      << ", m_try_direct = 0x0000000000000000, this = " << static_cast<const void*>(this));
    m_status = kClosed;
    set_sink(nullptr);
    m_type = kUnused;
    drop_connect_timer();
    detach();
    remove_blocked_sink();
    // Ordinary reasons are folded to 0 before they travel: 502 goes down as 0, while 505 and 1200
    // arrive unchanged.
    auto m = make_msg<sock_close_msg_t>(this, close_reason_for_sink(reason));
    const int r = post_to_network(m.get(), false);
    if (r == rc::ok) {
        m.release();
        return rc::ok;
    }
    arm_retry(kOwnerRetry);
    TVN_LOG(ERROR,
            "async_socket_mt::close failed, rv = " << r << ", this = " << static_cast<const void*>(this));
    return r;
}

void async_socket_mt::set_sink(async_socket_sink_it* sink) {
    m_sink = sink;
    // Network-thread events test this flag rather than the sink pointer, which the owner thread
    // may be replacing at that moment.
    sink_set_.store(sink != nullptr, std::memory_order_release);
}

// Some options are answered here at once. The rest depend on the calling thread: on the network
// thread they are applied directly, on the owner thread they travel as a message, and on another
// thread they are refused with not_allowed.
int async_socket_mt::set_opt(int32_t option, void* value) {
    // pause_read's value is the switch itself: null lets reading go on; admitted has none.
    if (option == sock_opt::admitted) {
        admitted_.store(true, std::memory_order_release);
        return rc::ok;
    }
    if (!value && option != sock_opt::pause_read && option != sock_opt::pin_peer) return rc::bad_argument;
    switch (option) {
        case sock_opt::admission:
            // Kept for the listen to come: the acceptor adaptor applies it on the network thread.
            if (m_type.load() != kUnused) return rc::not_allowed;
            admission_ = std::make_unique<admission_limits_t>(*static_cast<const admission_limits_t*>(value));
            return rc::ok;
        case sock_opt::io_object: {
            std::lock_guard<std::recursive_mutex> guard(lower_lock_);
            io_ = static_cast<async_socket_it*>(value);
            return rc::ok;
        }
        case sock_opt::set_value9:
            owner_value_ = *static_cast<const int32_t*>(value);
            return rc::ok;
        case sock_opt::app_uid:
            std::memcpy(app_uid_, value, sizeof(app_uid_));
            // Goes on with the socket's own copy and then breaks out of the switch, because this
            // option is also passed to the I/O object below.
            value = app_uid_;
            break;
        case sock_opt::keep_alive: {
            std::lock_guard<std::recursive_mutex> guard(lower_lock_);
            // Unlike the options that travel, this one is applied on the calling thread under
            // lower_lock_, and it needs an I/O object to exist already.
            if (!io_) return rc::null_object;
            io_->set_opt(option, value);
            return rc::ok;
        }
        case sock_opt::no_thread_check:
            no_thread_check_ = true;
            return rc::ok;
        case sock_opt::bytes_block: {
            const auto* block = static_cast<const sock_bytes_t*>(value);
            if (block->length == 0 || !block->data) return rc::bad_argument;
            // The copy is made before the lock is taken, so a get_opt on another thread waits only
            // for the swap of the pointer and the length.
            auto copy = std::make_unique<uint8_t[]>(block->length);
            std::memcpy(copy.get(), block->data, block->length);
            std::lock_guard<std::mutex> guard(bytes_block_lock_);
            bytes_block_ = std::move(copy);
            bytes_block_length_ = block->length;
            return rc::ok;
        }
        default:
            break;
    }
    thread_wrapper_t* here = current_thread();
    if (here && here == network_.get()) {
        // Goes through set_opt_i so that the request is remembered in paused_by_owner_. Set
        // directly on the I/O object, it would be undone by the next apply_read_pause.
        if (option == sock_opt::pause_read) {
            set_opt_i(option, value);
            return rc::ok;
        }
        std::lock_guard<std::recursive_mutex> guard(lower_lock_);
        return io_ ? io_->set_opt(option, value) : rc::not_started;
    }
    if (!here || here != owner_.get()) return rc::not_allowed;
    {
        // Gives an early answer only. The I/O object may be gone by the time the message runs, so
        // set_opt_i tests it again.
        std::lock_guard<std::recursive_mutex> guard(lower_lock_);
        if (!io_) return rc::not_started;
    }
    const int size = option_value_size(option);
    if (size == -2) {
        TVN_LOG(WARNING, "async_socket_mt::set_opt option "
                             << option
                             << " has no value that can travel, this = " << static_cast<const void*>(this));
        return rc::bad_argument;
    }
    auto m = make_msg<set_opt_msg_t>(this, option);
    if (size == 0) {
        m->by_value_ = true;
        m->pointer_ = value;
    } else if (size == -1) {
        m->ctx_ = static_cast<socket_ctx_t*>(value);
    } else {
        std::memcpy(m->bytes_, value, static_cast<size_t>(size));
    }
    const int r = post_to_network(m.get(), false);
    if (r != rc::ok) return r;
    m.release();
    // pending tells the caller that the option is on its way. What the I/O object answers later in
    // set_opt_i is not reported back.
    return rc::pending;
}

void async_socket_mt::set_opt_i(int32_t option, void* value) {
    if (option == sock_opt::pause_read) {
        // The owner's own hold counts beside the flow control's, which must not lift it.
        paused_by_owner_ = value != nullptr;
        apply_read_pause();
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(lower_lock_);
    if (io_) io_->set_opt(option, value);
}

int async_socket_mt::get_opt(int32_t option, void* out) {
    if (!out) return rc::bad_argument;
    switch (option) {
        // Contexts and threads are handed out as plain pointers without a reference, so a caller
        // that keeps one beyond the socket's own hold on it must take its own.
        case sock_opt::local_ctx:
            *static_cast<socket_ctx_t**>(out) = local_.get();
            return rc::ok;
        case sock_opt::peer_ctx:
            *static_cast<socket_ctx_t**>(out) = remote_.get();
            return rc::ok;
        case sock_opt::owner_thread:
            *static_cast<thread_wrapper_t**>(out) = owner_.get();
            return rc::ok;
        case sock_opt::network_thread:
            *static_cast<thread_wrapper_t**>(out) = network_.get();
            return rc::ok;
        case sock_opt::value9:
            *static_cast<int32_t*>(out) = owner_value_;
            return rc::ok;
        case sock_opt::uid:
            *static_cast<uuid_t*>(out) = m_uid;
            return rc::ok;
        case sock_opt::blocked_auth: {
            std::lock_guard<std::recursive_mutex> guard(lower_lock_);
            // The second leg's connector is asked only when there is no first one. The plain
            // pointer is valid because lower_lock_ is held until the answer is written.
            async_connector_t* c = connector_ ? connector_.get() : second_leg_connector_.get();
            *static_cast<uint8_t*>(out) = c && c->is_blocked_auth() ? 1 : 0;
            return rc::ok;
        }
        case sock_opt::proxy_value: {
            // The value of the proxy entry that worked; 0 when none has (or no proxy).
            int32_t value = 0;
            for (proxy_ctx_t* p = proxy_.get(); p; p = p->next()) {
                if (p->state() == proxy_state::worked) {
                    value = p->flags();
                    break;
                }
            }
            *static_cast<int32_t*>(out) = value;
            return rc::ok;
        }
        case sock_opt::bytes_block_copy: {
            auto* copy = static_cast<sock_bytes_copy_t*>(out);
            std::lock_guard<std::mutex> guard(bytes_block_lock_);
            if (!bytes_block_) return rc::not_started;
            copy->length = bytes_block_length_;
            copy->data = std::make_unique<uint8_t[]>(bytes_block_length_);
            std::memcpy(copy->data.get(), bytes_block_.get(), bytes_block_length_);
            return rc::ok;
        }
        default: {
            std::lock_guard<std::recursive_mutex> guard(lower_lock_);
            return io_ ? io_->get_opt(option, out) : rc::not_started;
        }
    }
}

// ---- work on the network thread

void async_socket_mt::listen_i(int32_t backlog) {
    // A local reference, taken under the lock and used outside it, keeps the adaptor alive during
    // listen even if acceptor_ is dropped meanwhile.
    ref_auto_ptr<acceptor_adaptor_t> adaptor;
    {
        std::lock_guard<std::recursive_mutex> guard(lower_lock_);
        adaptor = acceptor_;
    }
    const int r = adaptor ? adaptor->listen(this, backlog) : rc::not_started;
    if (r == rc::ok) return;
    TVN_LOG(ERROR,
            "async_socket_mt::listen_i failed, rv = " << r << ", local_ctx = " << ctx_text(local_.get())
                                                      << ", this = " << static_cast<const void*>(this));
    // Put back to unused and idle before the failure is reported, so that the socket no longer
    // counts as a listener when the owner hears of it.
    m_type = kUnused;
    m_status = kIdle;
    on_connect_ex(sock_rc::listen_failed, nullptr, network_.get(), nullptr);
}

void async_socket_mt::connect_i(socket_ctx_t* remote, uint32_t time_wait, proxy_ctx_t* proxy) {
    TVN_LOG(INFO, "async_socket_mt::connect_i remote_ctx = "
                      << static_cast<const void*>(remote) << ", timewait = " << time_wait
                      << ", proxy_ctx = " << static_cast<const void*>(proxy) << ", m_type = " << m_type.load()
                      << ", this = " << static_cast<const void*>(this));
    ref_auto_ptr<async_socket_it> io;
    {
        std::lock_guard<std::recursive_mutex> guard(lower_lock_);
        io = io_;
    }
    const bool stream = local_ && (local_->m_kind & kind::tcp);
    // A stream gets a new connector for each connect, even when an earlier I/O object is still
    // there. A datagram socket needs one only the first time.
    if (!io || stream) {
        connector_adaptor_t adaptor(this, network_.get(), owner_.get());
        ref_auto_ptr<async_connector_t> connector;
        ref_auto_ptr<async_connector_t> second_leg;
        const int r = adaptor.connect(remote, static_cast<async_socket_sink_it*>(this), time_wait, proxy,
                                      &connector, &second_leg);
        {
            std::lock_guard<std::recursive_mutex> guard(lower_lock_);
            connector_ = connector;
            second_leg_connector_ = second_leg;
        }
        if (r == rc::ok) return;
        // r is not 0 here, since ok has already returned, so this matches 804 and its multiples
        // such as 1608. The connector stays stored and nothing is reported: the attempt is waiting
        // for proxy credentials, and on_timer leaves it alone meanwhile.
        if (r % 804 == 0) {
            TVN_LOG(INFO, "async_socket_mt::connect_i proxy need pending on authentication, this = "
                              << static_cast<const void*>(this));
            return;
        }
        // Read before the logging and the callbacks, which may make system calls that overwrite
        // it.
        const int error = get_last_errno();
        TVN_LOG(ERROR, "async_socket_mt::connect_i failed,"
                           << ", rv = " << r << ", get_last_errno() = " << error
                           << ", remote_ctx->to_stream() = " << ctx_text(remote));
        on_error(error, r, this);
        on_connect_ex(r, nullptr, network_.get(), remote);
        return;
    }
    // A datagram socket that already has its I/O object only changes its peer.
    const int r = io->set_opt(sock_opt::new_peer, remote);
    on_connect_ex(r, io.get(), network_.get(), remote);
}

void async_socket_mt::drop_lower(int32_t reason) {
    // The order of declarations matters: guard is destroyed before these four references, so lower
    // objects whose last reference is here are destroyed after the lock is free.
    ref_auto_ptr<async_socket_it> io;
    ref_auto_ptr<async_connector_t> connector;
    ref_auto_ptr<async_connector_t> second_leg;
    ref_auto_ptr<acceptor_adaptor_t> adaptor;
    std::lock_guard<std::recursive_mutex> guard(lower_lock_);
    // The members are emptied before any close runs. If a close reports back into on_close on this
    // thread, the recursive lock lets it in and it finds nothing left to close a second time.
    io = std::move(io_);
    connector = std::move(connector_);
    second_leg = std::move(second_leg_connector_);
    adaptor = std::move(acceptor_);
    if (io) io->close(reason);
    if (connector) connector->close(reason);
    if (second_leg) second_leg->close(reason);
    if (adaptor) adaptor->close(reason);
}

int async_socket_mt::close_i(int32_t reason) {
    for (auto& e : send_cache_) {
        if (e.hook) e.hook->release();
        if (e.chain) e.chain->release();
    }
    send_cache_.clear();
    send_cache_size_ = 0;
    drop_lower(reason);
    // Sends a reference back to the owner thread, so that the socket's end comes there and not on
    // the network thread. If the channel is full, the timer tries again in on_timer.
    const int r = post_deferred_release(this, owner_.get(), to_owner_.get(), false);
    if (r == rc::queue_full) {
        arm_retry(kNetworkRetry);
        TVN_LOG(ERROR, "async_socket_mt::close_i failed to rollback reference, this = "
                           << static_cast<const void*>(this));
        return r;
    }
    return rc::ok;
}

// Owns both chain and hook from here on, so each way out either releases them, passes them down or
// caches them. bytes is the length of the whole gathered chain.
void async_socket_mt::send_i(msg_db_t* chain, postpone_it* hook, uint32_t bytes) {
    ref_auto_ptr<async_socket_it> io;
    {
        std::lock_guard<std::recursive_mutex> guard(lower_lock_);
        io = io_;
    }
    if (!io) {
        if (hook) hook->release();
        if (chain) chain->release();
        return;
    }
    if (clone_before_send_) {
        msg_db_t* copy = chain->clone();
        chain->release();
        chain = copy;
        if (!chain) {
            if (hook) hook->release();
            return;
        }
    }
    // While older chains wait, a new one lines up behind them; sent directly it would overtake
    // them. It keeps its hook because the hook has not been passed down yet.
    if (!send_cache_.empty()) {
        send_cache_.push_back({hook, chain});
        send_cache_size_.store(static_cast<int32_t>(send_cache_.size()), std::memory_order_release);
        return;
    }
    // Goes in as the number of bytes offered and, after too_short, comes back as the number taken.
    send_scratch_.m_send_len = static_cast<int32_t>(bytes);
    const int r = io->send_post(chain, hook, &send_scratch_);
    switch (r) {
        case rc::ok:
            chain->release();
            break;
        case rc::too_short:
            // Only the rest is cached: if 300 of 1000 bytes were taken, 700 remain to be sent. The
            // hook is stored as null because it went down with this first attempt and must not be
            // passed again.
            chain = drop_front(chain, static_cast<uint32_t>(send_scratch_.m_send_len));
            if (chain) send_cache_.push_back({nullptr, chain});
            break;
        case rc::pending:
            send_cache_.push_back({nullptr, chain});
            break;
        // After this result the chain is neither cached nor released here, and flush_cache treats
        // it the same way.
        case 19:
            break;
        default:
            chain->release();
            break;
    }
    send_cache_size_.store(static_cast<int32_t>(send_cache_.size()), std::memory_order_release);
}

// Writes the cached chains in order until the lower object stops taking them. With three cached
// and the second refused whole, the first is removed, two stay, send_cache_size_ becomes 2 and the
// result is too_short.
int async_socket_mt::flush_cache() {
    ref_auto_ptr<async_socket_it> io;
    {
        std::lock_guard<std::recursive_mutex> guard(lower_lock_);
        io = io_;
    }
    if (!io) return rc::null_object;
    int result = rc::ok;
    while (!send_cache_.empty()) {
        cached_send_t& e = send_cache_.front();
        send_scratch_.m_send_len = static_cast<int32_t>(e.chain->length());
        postpone_it* hook = e.hook;
        // The hook goes down with this attempt, so the entry forgets it. A retry after a partial
        // write would otherwise hand over a hook that is already gone.
        e.hook = nullptr;
        const int r = io->send_post(e.chain, hook, &send_scratch_);
        if (r == rc::too_short) {
            // When nothing was taken the chain stays whole at the front, and the next flush offers
            // it again.
            if (send_scratch_.m_send_len > 0) {
                e.chain = drop_front(e.chain, static_cast<uint32_t>(send_scratch_.m_send_len));
                if (!e.chain) send_cache_.pop_front();
            }
            result = rc::too_short;
            break;
        }
        if (r == rc::pending) {
            result = rc::too_short;
            break;
        }
        if (r != 19) e.chain->release();
        send_cache_.pop_front();
    }
    send_cache_size_.store(static_cast<int32_t>(send_cache_.size()), std::memory_order_release);
    // A partial write can still empty the last chain, when all of its bytes were reported as
    // taken. result is too_short then, but with nothing left the answer is ok.
    return send_cache_.empty() ? rc::ok : result;
}

// ---- events from below, on the network thread

void async_socket_mt::on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                                    socket_ctx_t* ctx) {
    TVN_LOG(INFO, "async_socket_mt::on_connect_ex"
                      << ", reason = " << reason << ", socket = " << static_cast<const void*>(socket)
                      << ", from_thr = " << static_cast<const void*>(thread) << ", m_sink = "
                      << static_cast<const void*>(m_sink.get()) << ", m_status = " << m_status.load()
                      << ", remote_ctx = " << static_cast<const void*>(ctx)
                      << ", this = " << static_cast<const void*>(this));
    if (reason != 0 && socket) {
        socket->close(reason);
        socket = nullptr;
    }
    // An accepted socket learns its contexts from the connection itself: the I/O object's local
    // context replaces the one it was built with, and the peer's becomes the remote one. A
    // connecting socket had its remote set by connect.
    if (reason == 0 && m_type != kConnecting && socket) {
        socket_ctx_t* local = nullptr;
        if (socket->get_opt(sock_opt::local_ctx, &local) == 0 && local) local_ = local;
        remote_ = ctx;
        uint8_t clone = 0;
        if (socket->get_opt(sock_opt::clone_before_send, &clone) == 0) clone_before_send_ = clone != 0;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(lower_lock_);
        io_ = socket;
    }
    // io_ is stored before this test, so a close message still on its way finds the new I/O object
    // and closes it, although no event is posted.
    if (!sink_set_.load(std::memory_order_acquire)) {
        TVN_LOG(INFO,
                "async_socket_mt::on_connect_ex the socket already has been closed by upper layer, this = "
                    << static_cast<const void*>(this));
        return;
    }
    post_event(make_msg<on_connect_ex_msg_t>(this, reason, network_.get(), ctx).release(), false);
}

void async_socket_mt::on_connect_exx(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                                     socket_ctx_t* ctx, const uuid_t* id) {
    TVN_LOG(INFO, "async_socket_mt::on_connect_exx"
                      << ", reason = " << reason << ", socket = " << static_cast<const void*>(socket)
                      << ", id = " << (id ? id->to_string() : std::string("NULL"))
                      << ", this = " << static_cast<const void*>(this));
    // Stored before the event is posted, so that the owner can already read the id with get_opt
    // when its sink is called.
    if (id) m_uid = *id;
    on_connect_ex(reason, socket, thread, ctx);
}

// Takes over the chain in every case but null. With no owner listening the caller gets a failure;
// a datagram dropped because the owner is behind still returns ok, since losing it is not an error
// of the connection.
int async_socket_mt::on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* ctx) {
    if (!chain) return rc::bad_argument;
    if (!sink_set_.load(std::memory_order_acquire) || m_status.load(std::memory_order_acquire) == kClosed) {
        ++dropped_data_;
        chain->release();
        return rc::system_failure;
    }
    const bool datagram = !is_stream();
    if (datagram &&
        undelivered_.load(std::memory_order_acquire) >= static_cast<int64_t>(kMaxDatagramBacklog)) {
        if (dropped_datagrams_++ == 0) {
            TVN_LOG(WARNING, "async_socket_mt::on_data_indicate owner is behind, drop datagrams, this = "
                                 << static_cast<const void*>(this));
        }
        chain->release();
        return rc::ok;
    }
    // A datagram counts as one whatever its size, a stream chain by its bytes, so a chain of 1500
    // bytes adds 1 or 1500. This matches the two limits, kMaxDatagramBacklog and
    // kMaxUndeliveredBytes.
    const int64_t units = datagram ? 1 : static_cast<int64_t>(chain->length());
    // Counted before the owner can see the chain. Added later, the owner might already have
    // processed it, and on_data_gone would subtract units that were not yet there.
    const int64_t total = undelivered_.fetch_add(units) + units;
    {
        std::lock_guard<std::mutex> guard(data_gather_lock_);
        if (gathering_data_) {
            gathering_data_->add(chain, ctx, units);
            chain = nullptr;
        }
    }
    if (chain) {
        auto m = make_msg<data_msg_t>(this, !datagram);
        m->add(chain, ctx, units);
        {
            std::lock_guard<std::mutex> guard(data_gather_lock_);
            // Set before the message is posted. Once posted, the owner may process and destroy it
            // at any moment, and storing the pointer after that would leave it dangling with
            // nobody to clear it.
            gathering_data_ = m.get();
        }
        post_data(m.release());
    }
    if (!datagram && total > static_cast<int64_t>(kMaxUndeliveredBytes)) hold_reading();
    return rc::ok;
}

// A stream whose owner is behind by more than kMaxUndeliveredBytes stops reading; the owner
// lets it go on once it has caught up to half of that. Both sides test the other's count
// after their own step, so that a catch-up that crosses the pause is not missed.
void async_socket_mt::hold_reading() {
    if (held_for_owner_.exchange(true)) return;
    apply_read_pause();
    // The owner may have caught up between the count above the limit and the flag being set;
    // on_data_gone then saw no hold and posts nothing. This second look lifts the pause itself,
    // and exchange lets just one of the two sides do so.
    if (undelivered_.load() <= static_cast<int64_t>(kMaxUndeliveredBytes / 2) &&
        held_for_owner_.exchange(false))
        apply_read_pause();
}

// Called when a data message is destroyed, on whichever thread that happens. With a limit of 1000
// bytes, reading would stop above 1000 and go on at 500 or less; the gap keeps the pause from
// switching with each small message.
void async_socket_mt::on_data_gone(int64_t units) {
    const int64_t left = undelivered_.fetch_sub(units) - units;
    if (left > static_cast<int64_t>(kMaxUndeliveredBytes / 2) || !held_for_owner_.load()) return;
    if (!held_for_owner_.exchange(false) || m_status.load(std::memory_order_acquire) == kClosed) return;
    // The network thread applies the change (the message is also the way back when the
    // channel to it is full: a thread's inbox takes posts from anywhere).
    auto m = make_msg<resume_read_msg_t>(this);
    if (network_ && network_->post_to_inbox(m.get()) == rc::ok) {
        m.release();
        return;
    }
    TVN_LOG(WARNING,
            "async_socket_mt::on_data_gone cannot resume reading, this = " << static_cast<const void*>(this));
}

void async_socket_mt::seal_data(const data_msg_t* msg) {
    std::lock_guard<std::mutex> guard(data_gather_lock_);
    // null seals whatever is open; a message seals only itself, because a newer one may have taken
    // its place since.
    if (!msg || gathering_data_ == msg) gathering_data_ = nullptr;
}

// For close_for_reuse the cache is left alone, since the test below stops at its first part. For
// other results the cache is flushed first: a 0 with chains still waiting is then kept back, while
// a 517 is posted in any case.
void async_socket_mt::on_send(int32_t result, async_socket_it* socket) {
    if (!sink_set_.load(std::memory_order_acquire)) {
        TVN_LOG(INFO,
                "async_socket_mt::on_send , m_sink.get() = 0x0000000000000000 already has been left, this = "
                    << static_cast<const void*>(this));
        return;
    }
    // 0 says the socket takes data again, which only counts once the cache has drained; any
    // other result is an event (a failure, a reconnection, the reliable layer's 517 and 519)
    // that the owner must hear even while data waits in the cache.
    if (result == sock_rc::close_for_reuse || flush_cache() == rc::ok || result != 0) {
        post_event(make_msg<on_send_msg_t>(this, result).release(), false);
    }
}

void async_socket_mt::on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket) {
    if (!sink_set_.load(std::memory_order_acquire)) {
        TVN_LOG(INFO,
                "async_socket_mt::on_error , m_sink.get() = 0x0000000000000000 already has been left, this = "
                    << static_cast<const void*>(this));
        return;
    }
    post_event(make_msg<on_error_msg_t>(this, sys_err, user_err).release(), false);
}

int async_socket_mt::on_monitor(const char* text, uint32_t length) {
    if (!sink_set_.load(std::memory_order_acquire)) {
        TVN_LOG(
            INFO,
            "async_socket_mt::on_monitor , m_sink.get() = 0x0000000000000000 already has been left, this = "
                << static_cast<const void*>(this));
        return sock_rc::no_sink;
    }
    // A null text becomes an empty one of length 0, because the message builds a std::string from
    // it and that must not start from a null pointer.
    post_event(make_msg<on_monitor_msg_t>(this, text ? text : "", text ? length : 0).release(), false);
    return rc::ok;
}

void async_socket_mt::on_close(int32_t reason, async_socket_it* socket) {
    TVN_LOG(INFO, "async_socket_mt::on_close reason = "
                      << reason << ", socket = " << static_cast<const void*>(socket) << ", m_sink = "
                      << static_cast<const void*>(m_sink.get()) << ", m_status = " << m_status.load()
                      << ", m_uid = " << m_uid.to_string() << ", this = " << static_cast<const void*>(this));
    // The lower objects may hold the last other references to this socket, and drop_lower lets
    // them go, so a local one is needed until the event is posted.
    ref_auto_ptr<async_socket_mt> self(this);
    drop_lower(reason);
    post_event(make_msg<on_close_msg_t>(this, reason).release(), false);
}

// Events reach the owner in the order they happened. When the owner's channel is full they
// wait here, and a stream stops reading until the owner has caught up.
void async_socket_mt::post_event(msg_it* msg, bool is_data) {
    if (!is_data) {
        // Data that arrives after another event must not join the data before it, and the
        // data still waiting in a delivery batch go first.
        seal_data(nullptr);
        if (delivery_batch_t* batch = delivery_batch_t::current()) batch->flush();
    }
    // Once one event is parked, later ones have to park behind it even if the channel has room
    // again, or they would reach the owner first. msg belongs to this method: it is posted, parked
    // or released.
    if (waiting_events_.empty()) {
        if (to_owner_ && to_owner_->post(msg, &event_sink_) == rc::ok) return;
        if (!to_owner_) {
            msg->release();
            return;
        }
    }
    waiting_events_.push_back(msg);
    // Only streams are paused. A datagram socket keeps reading, and on_data_indicate drops what
    // goes beyond its backlog limit.
    if (is_stream() && !waiting_for_channel_) {
        waiting_for_channel_ = true;
        apply_read_pause();
    }
}

void async_socket_mt::post_data(msg_it* msg) {
    delivery_batch_t* batch = delivery_batch_t::current();
    // Batched only while nothing is parked, because a batch is posted on the channel directly and
    // would overtake the waiting events.
    if (batch && to_owner_ && waiting_events_.empty()) {
        batch->add(this, msg);
        return;
    }
    post_event(msg, true);
}

void async_socket_mt::flush_events() {
    // Each parked event holds a reference to this socket, and the owner may process and drop it as
    // soon as it is posted, so the loop needs one of its own.
    ref_auto_ptr<async_socket_mt> self(this);
    while (!waiting_events_.empty()) {
        // The refused event stays at the front, so the order holds and the next call starts with
        // it. Reading goes on only after the queue has emptied.
        if (to_owner_->post(waiting_events_.front(), &event_sink_) != rc::ok) return;
        waiting_events_.pop_front();
    }
    if (waiting_for_channel_) {
        waiting_for_channel_ = false;
        apply_read_pause();
    }
}

void async_socket_mt::apply_read_pause() {
    // Three independent reasons can hold reading: the owner's request, a full channel, and too
    // much undelivered data. It goes on only when none is left, so clearing one does not undo
    // another.
    const bool pause = paused_by_owner_ || waiting_for_channel_ || held_for_owner_.load();
    std::lock_guard<std::recursive_mutex> guard(lower_lock_);
    // this serves merely as a non-null value, which is what the option reads as a pause.
    if (io_) io_->set_opt(sock_opt::pause_read, pause ? static_cast<void*>(this) : nullptr);
}

// ---- events on the owner thread

void async_socket_mt::report_failure(int32_t reason, thread_wrapper_t* thread, socket_ctx_t* ctx) {
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (!sink) return;
    // A multi context gets the call that carries the peer context; others get the plain notice, as
    // they do for a successful connection.
    if (is_multi_ctx()) {
        sink->on_connect_ex(reason, this, thread, ctx);
    } else {
        sink->on_accept(reason, this, thread);
    }
}

void async_socket_mt::on_connect_ex_i(int32_t reason, thread_wrapper_t* thread, socket_ctx_t* ctx) {
    TVN_LOG(INFO, "async_socket_mt::on_connect_ex_i, reason = " << reason << ", this = "
                                                                << static_cast<const void*>(this));
    const int32_t status = m_status.load(std::memory_order_acquire);
    // Late outcomes end here: the owner has closed, the socket is open already, or the connect has
    // ended in the meantime, for example because on_timer gave it up and set the status to closed.
    if (!m_sink || status == kOpen || (m_type == kConnecting && status != kPending)) return;
    drop_connect_timer();
    ref_auto_ptr<async_socket_mt> self(this);
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (reason != 0) {
        m_status = kClosed;
        // Reported before close, which clears the sink. The status is already closed at this
        // point, so a send made from inside the callback is refused.
        report_failure(reason, thread ? thread : network_.get(), ctx);
        close(reason);
        return;
    }
    m_status = kOpen;
    // An accepted connection may come with a gate. If that is not ready, the socket is closed and
    // its owner never hears of it.
    const bool ready = !gate_ || gate_->is_ready();
    if (m_type == kConnecting) {
        if (!ready) {
            close(0);
        } else if (local_ && kind::has(local_->m_kind, kind::multi)) {
            sink->on_connect_ex(0, this, network_.get(), ctx);
        } else {
            sink->on_accept(0, this, network_.get());
        }
        return;
    }
    if (remote_ && kind::has(remote_->m_kind, kind::multi)) {
        // Multi-socket groups are joined by the multi-socket layer, which this build lacks.
        close(507);
        return;
    }
    if (ready) {
        sink->on_accept(0, this, network_.get());
    } else {
        close(0);
    }
}

void async_socket_mt::on_data_indicate_i(msg_db_t* chain, socket_ctx_t* ctx) {
    // Read again for each chain. If the sink closes the socket while it handles the first of three
    // chains in a message, the other two are released below without reaching it, and at most the
    // first drop is logged.
    const int32_t status = m_status.load(std::memory_order_acquire);
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if ((status == kPending || status == kOpen) && sink) {
        sink->on_data_indicate(chain, this, ctx);
        chain->release();
        return;
    }
    if (dropped_data_++ == 0) {
        TVN_LOG(INFO, "async_socket_mt::on_data_indicate_i, socket already has been closed, drop the data"
                          << ", m_status = " << status
                          << ", m_sink = " << static_cast<const void*>(sink.get())
                          << ", this = " << static_cast<const void*>(this));
    }
    chain->release();
}

void async_socket_mt::on_send_i(int32_t result) {
    const int32_t status = m_status.load(std::memory_order_acquire);
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    // close_for_reuse also gets through while a connect is pending. Other results need an open
    // socket.
    if (status != kIdle && status != kClosed && sink &&
        (result == sock_rc::close_for_reuse || status == kOpen)) {
        sink->on_send(result, this);
    }
}

void async_socket_mt::on_error_i(int32_t sys_err, int32_t user_err) {
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (sink) sink->on_error(sys_err, user_err, this);
}

void async_socket_mt::on_monitor_i(const char* text, uint32_t length) {
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (sink) sink->on_monitor(text, length);
}

// What the owner hears depends on how far the socket got. An open one gets on_close, before
// close(0) clears the sink; a pending one gets a failed connect; a closed one gets nothing,
// because its end was already reported or the owner asked for it.
void async_socket_mt::on_close_i(int32_t reason) {
    drop_connect_timer();
    ref_auto_ptr<async_socket_mt> self(this);
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    const int32_t status = m_status.load(std::memory_order_acquire);
    if (status == kOpen) {
        if (sink) sink->on_close(close_reason_for_sink(reason), this);
        close(0);
    } else if (status == kPending) {
        report_failure(reason, owner_.get(), nullptr);
    } else if (status == kIdle && gate_) {
        // An accepted connection that ended before it was handed over: nobody will close it
        // but itself, here on its owner thread.
        close(0);
    }
}

// The channel to the network thread has room again after a refused send. The owner is told with
// the same on_send of 0 that follows a drained cache, so one handler can resume sending in both
// cases.
void async_socket_mt::on_message_push(int status) {
    TVN_LOG(INFO, "async_socket_mt::on_message_push, status = "
                      << status << ", m_queue_blocked_sink = " << m_queue_blocked_sink
                      << ", this = " << static_cast<const void*>(this));
    m_queue_blocked_sink = false;
    if (m_status.load() == kOpen && m_sink) on_send_i(0);
}

void async_socket_mt::on_timer(timer_it* timer) {
    std::lock_guard<std::recursive_mutex> guard(lower_lock_);
    ref_auto_ptr<async_socket_mt> self(this);
    const int32_t tag = timer->id();
    // Repeats a close message that could not be posted. Once it gets through, a sink that is still
    // set shows that the owner never closed the socket, and close ends it from this side.
    if (tag == kOwnerRetry) {
        auto m = make_msg<sock_close_msg_t>(this, 16);
        if (post_to_network(m.get(), false) != rc::ok) {
            add_ref();  // stays alive: its close never reached the network thread
            if (m_missed_onclose && m_sink) {
                m_missed_onclose = false;
                queriable_ptr<async_socket_sink_it> sink(m_sink);
                sink->on_close(sock_rc::close_missed, this);
            }
            return;
        }
        m.release();
        if (m_missed_onclose) {
            m_missed_onclose = false;
            queriable_ptr<async_socket_sink_it> sink(m_sink);
            if (sink) sink->on_close(sock_rc::close_missed, this);
        }
        if (m_sink) close(sock_rc::close_missed);
        return;
    }
    if (tag == kNetworkRetry) {
        // If the release cannot be posted this time either, the extra reference keeps the socket
        // from being destroyed here on the wrong thread.
        if (post_deferred_release(this, owner_.get(), to_owner_.get(), false) != rc::ok) add_ref();
        return;
    }
    // Other tags belong to the connect timer, which matters only while the connect is still
    // running.
    if (m_status.load() != kPending) return;
    if (!m_sink) {
        drop_connect_timer();
        close(16);
        return;
    }
    // An attempt that waits for proxy credentials is not timed out; the timer is left as it is.
    if ((connector_ && connector_->is_blocked_auth()) ||
        (second_leg_connector_ && second_leg_connector_->is_blocked_auth()))
        return;
    drop_connect_timer();
    // Closed before the sink is told, so that a connect outcome still in the queue is ignored by
    // on_connect_ex_i and the owner hears of one result only.
    m_status = kClosed;
    report_failure(16, network_.get(), nullptr);
    close(16);
}

// ---- the socket factory

namespace {

std::mutex g_network_lock;

ref_auto_ptr<thread_wrapper_t> network_thread_for(thread_wrapper_t* given) {
    if (given) {
        if (given->is_stopping() || given->is_stopped()) return nullptr;
        return given;
    }
    thread_mgr_t* mgr = thread_mgr_t::instance();
    if (!mgr) return nullptr;
    // Searching and starting form one step under this lock. Without it, two threads creating their
    // first sockets at the same time could each start a network thread.
    std::lock_guard<std::mutex> guard(g_network_lock);
    ref_auto_ptr<thread_wrapper_t> network = mgr->find_by_type(thread_type::network);
    if (network) return network;
    return mgr->spawn(thread_flag::io | thread_flag::coalesce, kChannelNodes, thread_type::network, true,
                      "vexo.network", spawn_connect::caller);
}

}  // namespace

async_socket_it* create_async_socket(socket_ctx_t* local_ctx, thread_wrapper_t* thread) {
    if (!local_ctx) return nullptr;
    ref_auto_ptr<thread_wrapper_t> network = network_thread_for(thread);
    if (!network) return nullptr;
    thread_wrapper_t* owner = current_thread();
    if (!owner) return nullptr;
    if (kind::has(local_ctx->m_kind, kind::multi)) {
        TVN_LOG(WARNING, "create_async_socket no multi-socket layer, local_ctx = " << local_ctx->to_stream());
        return nullptr;
    }
    // On the network thread itself there is nothing to marshal, so the caller gets a socket that
    // works without messages between threads.
    if (owner == network.get()) {
        auto socket = make_ref<async_socket_st>(local_ctx, network.get(), false, nullptr);
        if (post_deferred_release(socket.get(), owner, nullptr, false) != rc::ok) return nullptr;
        return socket.get();
    }
    // The connection must exist before the socket is built, because its constructor fetches both
    // channels once. already_done is fine here, since the channels are then in place.
    if (!owner->is_connected(network.get())) {
        const int r = owner->connect(network.get(), kChannelNodes, kChannelNodes);
        if (r != rc::ok && r != rc::already_done) return nullptr;
    }
    // The caller takes its own reference: the factory's is dropped on the calling thread's
    // next pass, so that work posted meanwhile cannot take the socket's last one with it.
    auto socket = make_ref<async_socket_mt>(local_ctx, network.get(), owner, false, nullptr);
    if (post_deferred_release(socket.get(), owner, nullptr, false) != rc::ok) return nullptr;
    // The plain pointer stays valid after the local reference goes, because the message posted
    // above holds one until this thread's next pass.
    return socket.get();
}

async_socket_it* create_listen_socket(const char* url, async_socket_sink_it* sink, int32_t backlog,
                                      thread_wrapper_t* thread) {
    ref_auto_ptr<socket_ctx_t> local(socket_ctx_t::create(url, 0, -1, nullptr));
    if (!local) return nullptr;
    ref_auto_ptr<async_socket_it> socket(create_async_socket(local.get(), thread));
    if (!socket) return nullptr;
    // After a refused listen the local reference goes, and the one from creation follows with its
    // message, so nothing is left for the caller to clean up.
    if (socket->listen(sink, backlog) != rc::ok) return nullptr;
    return socket.get();
}

async_socket_it* create_connect_socket(const char* remote_url, async_socket_sink_it* sink, uint32_t time_wait,
                                       proxy_ctx_t* proxy, const char* local_url, thread_wrapper_t* thread) {
    if (!remote_url) return nullptr;
    ref_auto_ptr<socket_ctx_t> remote(socket_ctx_t::create(remote_url, 0, -1, nullptr));
    ref_auto_ptr<socket_ctx_t> local;
    if (local_url) {
        local = socket_ctx_t::create(local_url, ctx_flag::bind, -1, nullptr);
    } else {
        std::string text(remote_url);
        const size_t at = text.find("://");
        if (at != std::string::npos) text = text.substr(0, at + 3) + "0.0.0.0:0";
        local = socket_ctx_t::create(text.c_str(), 0, -1, nullptr);
    }
    if (!remote || !local) return nullptr;
    ref_auto_ptr<async_socket_it> socket(create_async_socket(local.get(), thread));
    if (!socket) return nullptr;
    const int r = socket->connect(remote.get(), sink, time_wait, proxy);
    // pending counts as started: the name is still being looked up, and the outcome reaches the
    // sink later.
    if (r != rc::ok && r != rc::pending) return nullptr;
    return socket.get();
}

}  // namespace tvn
