// The reliable datagram layer: numbers the messages of a package connection, keeps each sent
// message until the peer acknowledges it, acknowledges what arrives and hands received
// messages to its user in sequence order. It is an asynchronous socket to its user and the
// sink of a package socket in mode 2 below it.
//
//   user sink ◀──▶ rlb_cli_t / rlb_svr_t ◀──▶ pkg_cli_t / pkg_svr_t ◀──▶ TCP or UDP socket
//
// Three ways of running:
// - retry limit 0: every message passes straight through, unnumbered, and no timer runs;
// - retransmit mode (a datagram transport below): loss is repaired as soon as it shows. The
//   receiver acknowledges at once a packet that arrives out of order (a hole opened or filled)
//   or again, and every fifth packet; the sender sends again, at once and without a budget,
//   every packet whose last copy went out before a packet the peer has acknowledged since.
//   A 10 ms timer remains the fallback for what nothing later shows lost (the tail of a
//   burst, a lost ack list): it sends what has waited its timeout again, within a per-tick
//   budget, and gives up on a packet after the retry limit;
// - stream mode: nothing is sent again by the timer (the stream does not lose packets); what
//   is unacknowledged goes out again after the package socket reconnected, and a connection
//   whose oldest packet stays unacknowledged for 30 s has failed.
//
// The client session reconnects its package client on a failure; the server session waits
// for its client to come back and registers itself under its channel id, so that the package
// server can hand it the new connection.
//
// Everything runs on the thread that owns the sockets; no locks. The clock is injectable and
// the timer's work is a plain call, so that retransmission, stalls and acknowledgement pacing
// are tested without waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/tp/src/pkg_socket/tp_monitor.h"
#include "common/platform/tp/src/pkg_socket/tp_pdu.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/pdu_stream.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/timer.h"
#include "common/platform/util/uuid.h"

namespace tvn {

class channel_slots_t;
class pkg_cli_t;
class socket_ctx_t;

// Results of the layer's calls, and the events it reports to its user.
namespace rlb_rc {
inline constexpr int ok = 0;
inline constexpr int null_message = 2;
inline constexpr int duplicate = 4;  // receive: acknowledged again, not delivered
inline constexpr int not_ready = 9;  // no lower socket, or the windows are not set up
inline constexpr int window_full = 11;
inline constexpr int busy = 12;     // a window resize while packets are buffered
inline constexpr int waiting = 17;  // a packet the lower socket refused still waits
inline constexpr int accepted = 19;  // send: kept in the send buffer; receive: stored
inline constexpr int outside = 20;   // receive: outside the window, dropped unacknowledged

inline constexpr int connect_failed = 502;
inline constexpr int final_metric = 505;
inline constexpr int failure = 509;
inline constexpr int reconnected = 510;
inline constexpr int passed = 514;
inline constexpr int final_failure = 517;
inline constexpr int too_many_reconnects = 519;
inline constexpr int malformed = 524;
inline constexpr int slow_retransmission = 525;
}  // namespace rlb_rc

// Options of the layer (set_opt, get_opt), beyond the socket library's.
namespace rlb_opt {
inline constexpr int lower = 0;           // set: the package socket below
inline constexpr int rtt_sample = 9;      // set: a round-trip sample in ms (uint32)
inline constexpr int retransmit = 11;     // get, of the package socket: one byte
inline constexpr int handshake_ack = 12;  // get: an ack packet for a handshake's extra data
inline constexpr int send_window = 13;    // get (uint32)
inline constexpr int set_send_window = 14;
inline constexpr int recv_window = 15;  // get (uint32)
inline constexpr int set_recv_window = 16;
inline constexpr int rto_ceiling = 17;  // set: ms, clamped to 2000..5000
inline constexpr int channel = 10;      // get, of the package socket: the channel id (uint32)
inline constexpr int uid = 35;          // get: the 16-byte session id
}  // namespace rlb_opt

class rlb_t : public counted_interfaces_t<ref_count_t<null_lock>, async_socket_it, async_socket_sink_it,
                                          timer_sink_it> {
public:
    using clock_fn = uint32_t (*)();

    static constexpr uint8_t kTypeAck = 10;
    static constexpr uint8_t kTypeData = 13;
    static constexpr uint8_t kTypeInverted = 82;  // a data packet whose payload is bit-inverted
    static constexpr uint32_t kTickMs = 10;
    static constexpr uint32_t kFirstRtt = 50;
    static constexpr uint32_t kStallMs = 30000;
    static constexpr uint32_t kFailureSends = 60;
    static constexpr uint32_t kMaxFailures = 3;
    static constexpr uint32_t kAckListsPerEntry = 9;
    // Ack entries per packet kind.
    static constexpr uint32_t kDataAckLimit = 8;
    static constexpr uint32_t kHandshakeAckLimit = 16;
    static constexpr uint32_t kAckPacketLimit = 128;

    // ---- packets

    // The type byte every packet starts with.
    class rlb_pkg_t : public ref_count_t<null_lock> {
    public:
        explicit rlb_pkg_t(uint8_t type) : type_(type) {}
        uint8_t type() const { return type_; }

    protected:
        ~rlb_pkg_t() override = default;
        uint8_t type_;
    };

    // An ack list: a count byte and that many 16-bit entries, pairs (first, last). As a
    // packet of its own it is type 10 and whatever follows it belongs to the user.
    class rlb_ack_t : public rlb_pkg_t {
    public:
        rlb_ack_t(uint8_t type, uint32_t capacity);

        // The type byte and the list.
        virtual int encode(pdu_stream_t& out) const;
        // The list, behind a type byte the caller has read: 999 for an odd count or one not
        // below the capacity, 11 when the bytes end early.
        virtual int decode(pdu_stream_t& in);
        virtual void reset();
        // 0, or 3 when the list is full.
        int add_pair(uint16_t first, uint16_t last);

        uint32_t capacity() const { return capacity_; }
        uint8_t entry_count() const { return count_; }
        const std::vector<uint16_t>& entries() const { return entries_; }
        uint32_t size() const { return 1 + list_size(); }
        virtual uint32_t list_size() const { return 1 + 2u * count_; }

    protected:
        ~rlb_ack_t() override = default;
        int encode_list(pdu_stream_t& out) const;
        int decode_list(pdu_stream_t& in);

        uint32_t capacity_;
        uint8_t count_ = 0;
        std::vector<uint16_t> entries_;
    };

    // The extended ack list: two reserved words behind a non-empty list, then a transport
    // extension.
    class rlb_ack_ext_t final : public rlb_ack_t {
    public:
        rlb_ack_ext_t();
        int encode(pdu_stream_t& out) const override;
        int decode(pdu_stream_t& in) override;
        void reset() override;
        uint32_t list_size() const override;
        tp_pdu_extension_t* extension() const { return extension_.get(); }

        // The ack part of an extended data packet uses the same form.
        int encode_ext_list(pdu_stream_t& out) const;
        int decode_ext_list(pdu_stream_t& in);

    private:
        ~rlb_ack_ext_t() override = default;
        uint16_t words_[2] = {};
        ref_auto_ptr<tp_pdu_extension_t> extension_{make_ref<tp_pdu_extension_t>()};
    };

    // A data packet: type, a 16-bit timestamp when the session uses them, the sequence
    // number, its ack part, then the user's message.
    class rlb_data_t : public rlb_ack_t {
    public:
        rlb_data_t() : rlb_ack_t(kTypeData, 32) {}
        // Type, timestamp and sequence, then the ack part.
        int encode_header(pdu_stream_t& out, uint8_t type, bool timestamps, uint16_t timestamp,
                          uint16_t sequence) const;
        // Timestamp and sequence behind the type byte, then the ack part.
        int decode_header(pdu_stream_t& in, bool timestamps);
        virtual rlb_ack_t& acks() { return *this; }
        uint16_t timestamp() const { return timestamp_; }
        uint16_t sequence() const { return sequence_; }
        uint32_t header_size(bool timestamps) const;

    protected:
        ~rlb_data_t() override = default;
        virtual int encode_acks(pdu_stream_t& out) const { return encode_list(out); }
        virtual int decode_acks(pdu_stream_t& in) { return decode_list(in); }

        uint16_t timestamp_ = 0;
        uint16_t sequence_ = 0;
    };

    class rlb_data_ext_t final : public rlb_data_t {
    public:
        rlb_data_ext_t() : ack_(make_ref<rlb_ack_ext_t>()) {}
        rlb_ack_t& acks() override { return *ack_; }
        void reset() override { ack_->reset(); }

    private:
        ~rlb_data_ext_t() override = default;
        int encode_acks(pdu_stream_t& out) const override { return ack_->encode_ext_list(out); }
        int decode_acks(pdu_stream_t& in) override { return ack_->decode_ext_list(in); }

        ref_auto_ptr<rlb_ack_ext_t> ack_;
    };

    // ---- the layer

    // retries: 0 passes messages through; a negative limit never drops a packet.
    rlb_t(uint32_t channel_id, const uuid_t& uid, async_socket_sink_it* user, int32_t retries, bool client);

    // The requested size as the largest power of two not above it, within 16 … 4096.
    static uint32_t window_slots(uint32_t requested);

    void* query(uint32_t id, uint32_t version) override;

    // ---- as the user's socket
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int listen(async_socket_sink_it*, int32_t) override { return 999; }
    // 19 and the length: the chain is the layer's now, kept until acknowledged (the hook's
    // run is called each time its packet is built, its release once it is acknowledged);
    // 11 and length 0 while the window is full (on_send(0) follows when it opens); 17 while
    // a refused packet waits; 2 null or too long; 9 not connected. With a retry limit of 0
    // the lower socket's result, the chain staying the caller's.
    int send_post(msg_db_t* chain, postpone_it* note, async_socket_param_t* param) override;
    int close(int32_t code) override;
    int set_opt(int32_t option, void* value) override;
    int get_opt(int32_t option, void* out) override;
    void set_sink(async_socket_sink_it* sink) override { user_ = sink; }
    async_socket_sink_it* get_sink() override { return user_.get(); }

    // ---- as the package socket's sink
    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int32_t code, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* context) override;
    // The sessions take the package socket's uid as theirs, then go on as on_connect_ex.
    void on_connect_exx(int32_t code, async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* context,
                        const uuid_t* id) override;
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) override;
    void on_send(int32_t code, async_socket_it* socket) override;
    void on_close(int32_t code, async_socket_it* socket) override;
    void on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket) override;
    int on_monitor(const char* text, uint32_t length) override;

    // ---- the 10 ms timer
    void on_timer(timer_it* timer) override;
    void timer_work();

    // The session's extended-pdu setting, from the package handshake.
    void set_extended(bool on);
    bool extended() const { return extended_; }
    // Its owner pinned it to its peer (sock_opt::pin_peer): not resumed from another address or
    // port. The peer is that of the lower socket it runs on.
    bool pinned() const { return pinned_; }
    socket_ctx_t* peer() const { return ctx_.get(); }

    void set_clock(clock_fn clock) { clock_ = clock; }
    uint32_t channel_id() const { return channel_id_; }
    const uuid_t& uid() const { return uid_; }
    bool retransmit_mode() const { return retransmit_; }
    bool timestamps() const { return timestamps_; }
    uint32_t rtt() const { return rtt_; }
    uint32_t budget() const { return budget_; }
    uint32_t failures() const { return failures_; }
    uint16_t next_sequence() const { return next_seq_; }
    uint16_t latest() const { return rcv_.latest; }
    uint32_t send_window_size() const { return snd_.slots.size(); }
    uint32_t recv_window_size() const { return rcv_.size(); }
    uint32_t in_flight() const { return snd_.in_flight; }
    // The sends of the in-flight packet with this sequence number, 0 when none.
    uint32_t sends_of(uint16_t sequence) const;
    bool timer_running() const { return timer_on_; }
    bool metrics_running() const { return metrics_; }
    bool has_lower() const { return lower_ != nullptr; }

    struct counters_t {
        uint64_t built = 0, sent = 0, retransmitted = 0, received = 0, dropped = 0, delivered = 0,
                 duplicates = 0;
        uint64_t repaired = 0;  // of the retransmissions, those sent at once on a gap
        uint64_t acks_at_once = 0;  // ack packets sent on an arrival rather than from the timer
    };
    const counters_t& counters() const { return counters_; }

protected:
    ~rlb_t() override;

    // The session connected (code 0) or could not: how each side takes its package socket.
    virtual void on_connect(int32_t code, async_socket_it* socket, thread_wrapper_t* thread,
                            socket_ctx_t* context);
    // The connection failed: the client reconnects, the server waits for its client.
    virtual void fail_connection();
    // The package socket below: its retransmit flag and channel id, RTT back to its first
    // value, the timer running.
    void take_lower(async_socket_it* socket);
    // The shared part of on_connect once the side has taken its socket: windows, the user's
    // on_connect_exx, the monitors.
    void connected(async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* context);
    // The lower socket closed with code and dropped, the timer and monitors stopped, the user
    // told: the end of the session.
    void finish(int32_t code);
    // The final metric line, the monitors stopped, the lower socket closed with code and dropped.
    void end_lower(int32_t code);
    void start_timer();
    void stop_timer();
    void report_metric(int32_t code, bool final);
    uint32_t now() const { return clock_(); }

    uint32_t channel_id_;
    uuid_t uid_;
    uint8_t app_uid_[16] = {};
    bool has_app_uid_ = false;
    queriable_ptr<async_socket_sink_it> user_;
    ref_auto_ptr<async_socket_it> lower_;
    ref_auto_ptr<socket_ctx_t> ctx_;
    int32_t retries_;
    bool client_;
    bool retransmit_ = false;
    bool timestamps_ = false;
    bool extended_ = false;
    bool pinned_ = false;
    uint32_t rtt_ = kFirstRtt;
    uint32_t rto_ceiling_ = 2000;
    uint32_t budget_ = 8;
    uint32_t failures_ = 0;
    uint16_t failure_seq_ = 0;
    bool failure_seq_set_ = false;
    clock_fn clock_;

private:
    struct send_slot_t {
        uint16_t seq = 0;
        msg_db_t* msg = nullptr;
        msg_db_t* inverted = nullptr;  // made on demand
        postpone_it* note = nullptr;
        uint32_t first_send = 0, sends = 0, last_send = 0;
        // Transmission order of the first and of the last copy sent: a packet the peer has
        // acknowledged that went out after this one's last copy shows that copy lost.
        uint32_t first_tx = 0, last_tx = 0;
        bool in_use = false;
        int32_t prev = -1, next = -1;
    };
    // Slots by sequence number AND mask; the in-flight list links the used ones, oldest first.
    struct send_buffer_t {
        std::vector<send_slot_t> slots;
        uint32_t mask = 0;
        int32_t head = -1, tail = -1;
        uint32_t in_flight = 0;
        uint32_t last_ack = 0;
        bool blocked = false;
        uint16_t blocked_seq = 0;

        void resize(uint32_t size);
        send_slot_t* find(uint16_t seq);
        void link(int32_t index);
        void unlink(int32_t index);
        int32_t index_of(const send_slot_t* slot) const { return static_cast<int32_t>(slot - slots.data()); }
    };
    struct recv_slot_t {
        int32_t seq = -1;  // -1 free
        msg_db_t* msg = nullptr;
        uint16_t timestamp = 0;
        bool delivered = false;
        uint32_t arrival = 0;
    };
    struct ack_entry_t {
        uint16_t seq;
        uint32_t lists;  // ack lists this entry went into
    };
    // Slots by sequence number AND mask; m_latest is the next number the user gets. The ack
    // list holds received numbers still to acknowledge, ascending.
    struct recv_buffer_t {
        std::vector<recv_slot_t> slots;
        uint32_t mask = 0;
        uint16_t latest = 0;
        uint16_t expected = 0;  // one past the highest number received: the next in order
        std::deque<ack_entry_t> acks;

        uint32_t size() const { return static_cast<uint32_t>(slots.size()); }
        void resize(uint32_t size);
        void clear();
        void note_ack(uint16_t seq);
    };

    int send_through(msg_db_t* chain, postpone_it* note, async_socket_param_t* param);
    // Builds the data packet of a slot (type 13, or 82 inverted) with fresh acks.
    msg_db_t* build_data(send_slot_t& slot, bool inverted);
    msg_db_t* build_ack(uint32_t limit);
    // Hands a built packet to the lower socket: 0 sent; otherwise it waits.
    int send_packet(msg_db_t* packet);
    bool send_waiting();
    int fill_ack_list(rlb_ack_t& list, uint32_t limit, bool ack_packet);

    int receive_ack(pdu_stream_t& in, msg_db_t* chain);
    int receive_data(uint8_t type, pdu_stream_t& in, msg_db_t* chain);
    int malformed();
    void apply_acks(const rlb_ack_t& list);
    void on_ack(uint16_t first, uint16_t last);
    void acknowledge(send_slot_t& slot);
    // The peer acknowledged the slot: its last copy is the latest known to have arrived.
    void peer_acknowledged(send_slot_t& slot);
    int insert(uint16_t seq, uint16_t timestamp, msg_db_t* msg);
    void deliver();

    // What a data packet's arrival asks for at once: an ack when it came out of order or
    // again (so that the sender learns of the hole now), or when more than four arrived
    // since the last one.
    void ack_on_arrival(uint16_t seq, int inserted);
    void send_ack();
    // Sends every packet in flight whose last copy went out before the latest one the peer
    // acknowledged, oldest first, as far as the lower socket takes them: false when a packet
    // reached its failure count and the connection failed.
    bool repair_lost();
    enum class resend_result { sent, refused, ended };
    // One more copy of a slot, by the rules the timer keeps (inversion, the slow-retransmission
    // line, the budget's fall, the failure at 60 sends).
    resend_result resend(send_slot_t& slot, uint32_t t);
    // A slot sent as often as the retry limit allows is given up: true when it was.
    bool give_up_if_spent(send_slot_t& slot);
    void retransmit_tick();
    void stall_check();
    void ack_tick();
    void drop_in_flight();
    void resend_from_oldest();
    void set_rtt_sample(uint32_t sample);
    void start_monitors();
    void stop_monitors();
    void release_buffers();
    std::string context_text();

    send_buffer_t snd_;
    recv_buffer_t rcv_;
    ref_auto_ptr<rlb_ack_t> ack_pdu_;
    ref_auto_ptr<rlb_data_t> data_pdu_;
    timer_elem_t timer_;
    bool timer_on_ = false;
    bool windows_ready_ = false;
    uint16_t next_seq_ = 0;
    msg_db_t* waiting_ = nullptr;
    // Packets still to send again after a reconnection (stream mode), oldest first.
    std::deque<uint16_t> resend_;
    uint32_t last_packet_sent_ = 0;
    uint32_t tx_count_ = 0;       // data packets sent, first copies and again
    uint32_t acked_tx_ = 0;       // the latest transmission the peer acknowledged
    bool acked_any_ = false;
    uint32_t data_since_ack_ = 0;
    uint32_t highest_sends_ = 0;
    uint32_t streak_cleared_ = 0;
    uint32_t slow_reported_ = 0;
    bool slow_reported_once_ = false;
    int32_t rise_ = 0;
    uint32_t streak_ = 0;
    uint32_t streaks_ = 0;
    bool lower_dead_ = false;  // closed on a malformed packet, released from the timer
    counters_t counters_;

    // Monitors, fed while metrics run in retransmit mode.
    bool metrics_ = false;
    bool monitors_started_ = false;
    std::unique_ptr<rtt_t> rtt_mon_;
    std::unique_ptr<pkt_loss_t> loss_mon_;
    std::unique_ptr<bandwidth_t> bw_mon_;
    std::unique_ptr<thread_msgq_t> msgq_mon_;
};

// The client side: reconnects through its package client on failure.
class rlb_cli_t final : public rlb_t {
public:
    static constexpr uint32_t kReconnectWindowMs = 10000;

    rlb_cli_t(uint32_t channel_id, const uuid_t& uid, async_socket_sink_it* user, int32_t retries);

    void on_send(int32_t code, async_socket_it* socket) override;
    void on_close(int32_t code, async_socket_it* socket) override;
    int close(int32_t code) override;

protected:
    void on_connect(int32_t code, async_socket_it* socket, thread_wrapper_t* thread,
                    socket_ctx_t* context) override;

private:
    ~rlb_cli_t() override = default;
    // Asks the package client for a new connection, after telling the user 509.
    void reconnect();

    ref_auto_ptr<pkg_cli_t> pkg_;
    uint32_t reconnects_ = 0;
    uint32_t first_reconnect_ = 0;
};

// The server side: registered under its channel id while it runs, so that a client coming
// back on a new package socket finds it.
class rlb_svr_t final : public rlb_t {
public:
    rlb_svr_t(uint32_t channel_id, const uuid_t& uid, async_socket_sink_it* user, int32_t retries,
              channel_slots_t* slots);

    // The session registered under channel_id in the registry that the socket's
    // clone-before-send byte selects: non-zero the process-wide one, zero the calling
    // thread's. Null when there is none.
    static ref_auto_ptr<rlb_svr_t> find_by_id(uint32_t channel_id, bool process_wide);

    int close(int32_t code) override;
    void on_close(int32_t code, async_socket_it* socket) override;

protected:
    void on_connect(int32_t code, async_socket_it* socket, thread_wrapper_t* thread,
                    socket_ctx_t* context) override;
    void fail_connection() override;

private:
    ~rlb_svr_t() override;
    // Leaves the registry and gives the channel id back.
    void unregister();

    channel_slots_t* slots_;
    bool registered_ = false;
    bool process_wide_ = false;
    bool holds_id_ = true;
};

}  // namespace tvn
