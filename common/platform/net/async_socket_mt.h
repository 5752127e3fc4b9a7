// The marshalled asynchronous socket: the face of a network-thread socket for an owner
// thread that is not the network thread. Every call is accepted on the owner thread and
// carried to the network thread as a message through the owner's one-to-one channel; every
// event of the I/O object below comes back through the network thread's channel to the
// owner, so that the owner's sink is only ever called on the owner thread. A socket's last
// reference is dropped on its owner thread.
//
// Stream sends that follow one still queued for the network thread join it, so that what
// the owner sends while the network thread is busy leaves in gathered writes; a send with a
// hook travels on its own, and later sends go after it.
//
// Received data travel the same way in batches: data join the data message still queued for
// the owner, so that a drain of the socket, or all that arrived while the owner was busy,
// costs the owner one message; each chain still reaches the sink on its own, in order. While
// a reader on the network thread holds a delivery_batch_t open (one readiness event's reads),
// new data messages wait in it and leave when it closes, those of all its sockets that share
// an owner as one message, so that a batch of datagrams from many senders wakes the owner
// once; any other event of a socket lets the batch go first, so that order holds.
//
// The owner's answers to received data travel back in batches too: while the owner's sink
// handles one data message, the first stream send it makes is held back on the owner thread
// (later ones join it) and leaves when the data message is handled, or before anything else
// leaves for the network thread, so that an owner that answers each block as it comes sends
// a whole read on in one message instead of racing the network thread block by block. A send
// is held only while the channel to the network thread has room: the owner is its only
// writer, so the held send's post cannot be refused.
//
// Nothing is lost when a side falls behind. A full owner-to-network channel refuses the send
// (3) and tells the owner on_send(0) once it drained. Events for an owner whose channel is
// full wait in order on the network thread, and meanwhile the I/O object stops reading, so
// that the peer is held back by the transport instead of losing bytes; a stream also stops
// reading while more than kMaxUndeliveredBytes wait for its owner, so that a slow owner
// cannot make the process grow. A UDP socket drops datagrams beyond kMaxDatagramBacklog.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/connector.h"
#include "common/platform/net/io_adaptor.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/proxy_ctx.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_queue.h"
#include "common/platform/util/observer.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/timer.h"
#include "common/platform/util/uuid.h"

namespace tvn {

class async_socket_mt;

// The data messages of one readiness event on the network thread, posted when it closes.
// Opened by the readers (socket I/O, acceptors) around their reads; nested batches join the
// outer one. Only the thread that opened it sees it.
class delivery_batch_t {
public:
    delivery_batch_t();
    ~delivery_batch_t();
    delivery_batch_t(const delivery_batch_t&) = delete;
    delivery_batch_t& operator=(const delivery_batch_t&) = delete;

    // The batch open on the calling thread, or null.
    static delivery_batch_t* current();
    // Takes msg, a data message of socket, to post when the batch closes.
    void add(async_socket_mt* socket, msg_it* msg);
    // Posts what waits: per owner channel one message (the socket's own when it is alone).
    void flush();

private:
    struct entry_t {
        async_socket_mt* socket;  // held by its message
        msg_it* msg;
    };
    delivery_batch_t* outer_;
    std::vector<entry_t> entries_;
};

class async_socket_mt : public counted_interfaces_t<ref_count_t<null_lock>, async_socket_it,
                                                    async_socket_sink_it, timer_sink_it, observer_it>,
                        public msg_queue_sink_it {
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
    static constexpr int32_t kResolved = 4;
    // Timer tags.
    static constexpr int32_t kConnectTimer = 0;
    static constexpr int32_t kNetworkRetry = 1;
    static constexpr int32_t kOwnerRetry = 2;
    static constexpr uint32_t kRetryMs = 3000000;
    // Datagrams of one UDP socket that wait for a slow owner; later ones are dropped.
    static constexpr size_t kMaxDatagramBacklog = 8192;
    // Bytes of one stream that wait for a slow owner before the stream stops reading; it
    // reads again once the owner is down to half of them.
    static constexpr uint32_t kMaxUndeliveredBytes = 256u << 10;
    // A queued stream send gathers the sends after it up to this many bytes or blocks, so
    // that an owner echoing a whole read event sends it on in one message.
    static constexpr uint32_t kGatherBytes = 256u << 10;
    static constexpr uint32_t kGatherBlocks = 128;

    // owner: the thread whose sink hears the events (the calling managed thread when null).
    // gate: for an accepted connection, the listening socket's sink side, asked is_ready()
    // before the connection is reported.
    async_socket_mt(socket_ctx_t* local, thread_wrapper_t* network, thread_wrapper_t* owner, bool skip_tunnel,
                    async_socket_sink_it* gate);

    // ---- calls, on the owner thread
    int connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t time_wait,
                proxy_ctx_t* proxy) override;
    int listen(async_socket_sink_it* sink, int32_t backlog) override;
    int send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) override;
    int close(int32_t reason) override;
    int set_opt(int32_t option, void* value) override;
    int get_opt(int32_t option, void* out) override;
    void set_sink(async_socket_sink_it* sink) override;
    async_socket_sink_it* get_sink() override { return m_sink.get(); }
    // Asks the network thread to send what it still holds: 9 no threads; 2 not open; 6 off
    // the owner thread; 0 nothing held; else the post's result.
    int send_cache();

    // ---- events from below, on the network thread
    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* ctx) override;
    void on_connect_exx(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* ctx,
                        const uuid_t* id) override;
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* ctx) override;
    void on_send(int32_t result, async_socket_it* socket) override;
    void on_close(int32_t reason, async_socket_it* socket) override;
    void on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket) override;
    int on_monitor(const char* text, uint32_t length) override;
    bool is_ready() override { return sink_set_.load(std::memory_order_acquire); }

    // ---- the same events, processed on the owner thread
    virtual void on_close_i(int32_t reason);
    virtual void on_send_i(int32_t result);
    virtual void on_error_i(int32_t sys_err, int32_t user_err);
    virtual void on_monitor_i(const char* text, uint32_t length);
    virtual void on_data_indicate_i(msg_db_t* chain, socket_ctx_t* ctx);
    virtual void on_connect_ex_i(int32_t reason, thread_wrapper_t* thread, socket_ctx_t* ctx);

    // ---- work carried to the network thread
    void listen_i(int32_t backlog);
    void connect_i(socket_ctx_t* remote, uint32_t time_wait, proxy_ctx_t* proxy);
    int close_i(int32_t reason);
    // bytes: the chain's length, which its message kept count of.
    void send_i(msg_db_t* chain, postpone_it* postpone, uint32_t bytes);
    int flush_cache();
    void set_opt_i(int32_t option, void* value);
    // Holds reading back while the owner's channel is full or the owner is too far behind.
    void apply_read_pause();

    // The owner-to-network channel drained (owner thread).
    void on_message_push(int status) override;
    void on_timer(timer_it* timer) override;
    // The name lookup's answer (owner thread): the resolved context, or null.
    void on_notify(const char* name, intptr_t value) override;

    int32_t type() const { return m_type.load(); }
    int32_t status() const { return m_status.load(std::memory_order_acquire); }
    thread_wrapper_t* owner_thread() const { return owner_.get(); }
    thread_wrapper_t* network_thread() const { return network_.get(); }
    // Received bytes (datagrams on UDP) not yet handed to the owner's sink.
    int64_t undelivered() const { return undelivered_.load(std::memory_order_acquire); }
    bool held_for_owner() const { return held_for_owner_.load(std::memory_order_acquire); }
    // The owner took the accepted connection on (set_opt(admitted), from any thread).
    bool admitted() const { return admitted_.load(std::memory_order_acquire); }

protected:
    ~async_socket_mt() override;

private:
    friend class delivery_batch_t;
    class event_sink_t final : public msg_queue_sink_it {
    public:
        explicit event_sink_t(async_socket_mt* socket) : socket_(socket) {}
        void on_message_push(int) override { socket_->flush_events(); }

    private:
        async_socket_mt* socket_;
    };
    struct cached_send_t {
        postpone_it* hook;
        msg_db_t* chain;
    };

    class send_msg_t;
    class data_msg_t;
    class send_hold_t;

    bool is_multi_ctx() const;
    // A byte stream without framing of ours (plain TCP or TLS): sends may be gathered.
    bool is_plain_stream() const;
    // Owner thread: chain joins the send still queued for the network thread (false: none).
    bool join_queued_send(msg_db_t* chain);
    // No later send joins msg (it was taken, refused or dropped).
    void seal_send(const send_msg_t* msg);
    // No later data joins msg (any open one for null).
    void seal_data(const data_msg_t* msg);
    bool is_stream() const { return local_ && (local_->m_kind & kind::tcp); }
    void hold_reading();               // network thread
    void on_data_gone(int64_t units);  // a data message was delivered or dropped
    bool is_tls_ctx() const;
    // Hands an event message to the owner, in order behind any that wait (network thread).
    void post_event(msg_it* msg, bool is_data);
    // A new data message: into the open delivery batch, or posted at once.
    void post_data(msg_it* msg);
    void flush_events();
    // Closes and drops the I/O object, connectors and acceptor adaptor (under lower_lock_).
    void drop_lower(int32_t reason);
    void drop_connect_timer() { connect_timer_.cancel(); }
    void remove_blocked_sink();
    bool arm_retry(int32_t tag);
    void report_failure(int32_t reason, thread_wrapper_t* thread, socket_ctx_t* ctx);
    // Owner thread: posts msg to the network thread, after the send held back on this thread.
    int post_to_network(msg_it* msg, bool blocked_sink);
    // Owner thread: whether a post to the network thread now is sure to find room.
    bool network_channel_has_room() const;

    // Fields the logs name keep the names they are logged under (m_type, m_status, m_sink,
    // m_uid, m_missed_onclose, m_queue_blocked_sink).
    std::atomic<int32_t> m_type{kUnused};
    std::atomic<int32_t> m_status{kIdle};
    ref_auto_ptr<thread_wrapper_t> owner_;
    ref_auto_ptr<thread_wrapper_t> network_;
    ref_auto_ptr<socket_ctx_t> local_;
    ref_auto_ptr<socket_ctx_t> remote_;
    ref_auto_ptr<proxy_ctx_t> proxy_;
    queriable_ptr<async_socket_sink_it> m_sink;
    std::atomic<bool> sink_set_{false};  // whether m_sink is set, for the network side
    ref_auto_ptr<async_socket_it> io_;   // the lower object on the network thread
    ref_auto_ptr<w_msg_queue_it> to_owner_;
    ref_auto_ptr<w_msg_queue_it> to_network_;
    ref_auto_ptr<acceptor_adaptor_t> acceptor_;
    ref_auto_ptr<async_connector_t> connector_;
    ref_auto_ptr<async_connector_t> second_leg_connector_;  // only for two-leg HTTP tunnels
    async_socket_param_t send_scratch_;
    // The owner joins sends under one lock while the network thread joins data under the
    // other, block by block: each side's lock and fields on cache lines of their own.
    alignas(64) std::mutex send_gather_lock_;
    send_msg_t* gathering_ = nullptr;  // the queued send that later sends join (send_gather_lock_)
    alignas(64) std::mutex data_gather_lock_;
    data_msg_t* gathering_data_ = nullptr;  // the queued data message later data join (data_gather_lock_)
    std::atomic<int64_t> undelivered_{0};
    alignas(64) std::atomic<bool> held_for_owner_{false};  // reading stopped for an owner that is behind
    std::deque<cached_send_t> send_cache_;                 // network thread
    std::atomic<int32_t> send_cache_size_{0};              // entries in send_cache_, read by the owner
    timer_elem_t connect_timer_{kConnectTimer, nullptr};
    int32_t pending_resolutions_ = 0;
    // An int32 the owner keeps on the socket (set_opt(set_value9), get_opt(value9)); the
    // socket itself never reads it.
    int32_t owner_value_ = 100;
    std::atomic<bool> m_missed_onclose{false};
    bool m_queue_blocked_sink = false;
    bool no_thread_check_ = false;
    uuid_t m_uid;
    // The socket's own copy of set_opt(app_uid)'s 16 bytes: the copy, not the caller's
    // buffer, travels on to the I/O object.
    uint8_t app_uid_[16] = {};
    // Data events dropped after close, on the network thread and the owner's; only the first is logged.
    std::atomic<int32_t> dropped_data_{0};
    bool clone_before_send_ = false;
    bool skip_tunnel_;
    // Guards io_, acceptor_ and both connectors while they change or close, and on_timer.
    std::recursive_mutex lower_lock_;
    queriable_ptr<async_socket_sink_it> gate_;
    std::atomic<bool> admitted_{false};
    std::unique_ptr<admission_limits_t> admission_;  // a listener's, set before listen
    // The byte block of set_opt(bytes_block), copied out by get_opt(bytes_block_copy).
    std::mutex bytes_block_lock_;
    std::unique_ptr<uint8_t[]> bytes_block_;
    uint16_t bytes_block_length_ = 0;
    // Events that wait for room in the channel to the owner (network thread).
    std::deque<msg_it*> waiting_events_;
    int64_t dropped_datagrams_ = 0;
    bool waiting_for_channel_ = false;  // reading stopped while events wait
    bool paused_by_owner_ = false;      // set_opt(pause_read) of the owner (network thread)
    event_sink_t event_sink_{this};
};

}  // namespace tvn
