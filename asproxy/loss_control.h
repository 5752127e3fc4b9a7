// Per-stream loss recovery of the share data connection's QoS receiver: finds gaps in the 16-bit
// sequence numbers of loss-controlled packets, asks for them with NACK pdus (again every 50 ms
// tick until the retry limit), gives them up, leaves to FEC the gaps that a complete protection
// group will rebuild, acknowledges complete groups, learns how long a retransmission takes, and
// hands packets on strictly in sequence order.
//
// Everything runs on the thread that made the object, the timer included; the clock is
// injectable so that tests drive on_packet and tick with their own time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "asproxy/group_control.h"
#include "asproxy/qos_pdus.h"
#include "asproxy/share_assembly.h"
#include "common/platform/util/timer.h"

namespace tvn {

class loss_control_receiver_sink_it {
public:
    virtual int send_nack(const nack_t& pdu) = 0;
    virtual int send_group_ack(const group_ack_t& pdu) = 0;

protected:
    ~loss_control_receiver_sink_it() = default;
};

// A packet as loss control hands it on: the bytes stay valid until its next call. A packet
// that came in a lent buffer goes out in it: `buffer` is that buffer, whose reference loss
// control keeps until its next call (a taker keeps the buffer with a reference of its own).
struct qos_packet_view_t {
    const uint8_t* data = nullptr;
    size_t length = 0;
    Corvane::CSimpleBuffer* buffer = nullptr;
};

using qos_clock_fn = std::function<uint32_t()>;

// How long a retransmission takes, from the arrival of the packets around a gap to the
// arrival of its retransmission: a histogram over 5 s windows whose upper tail gives the
// estimate (more than half of fewer than 20 samples, or a fifth of 20 or more).
class retrans_delay_estimator_t {
public:
    void update(uint16_t sequence, uint32_t now, bool fresh) {
        // The fresh number after the last one, as most packets are: only its own mark.
        if (fresh && started_ && now - last_update_ <= 5000 &&
            sequence == static_cast<uint16_t>(last_fresh_ + 1)) {
            last_update_ = now;
            mark(sequence, now);
            last_fresh_ = sequence;
            return;
        }
        update_any(sequence, now, fresh);
    }
    uint32_t estimate() const { return estimate_; }
    uint32_t samples() const { return samples_; }

private:
    struct slot_t {
        bool used = false;
        uint16_t sequence = 0;
        uint32_t time = 0;
    };
    void update_any(uint16_t sequence, uint32_t now, bool fresh);
    void clear();
    void mark(uint16_t sequence, uint32_t now) {
        slot_t& s = slots_[sequence & 0x3ff];
        if (s.used && s.sequence == sequence) return;
        s = {true, sequence, now};
    }
    void add_sample(uint32_t sample, uint32_t now);

    std::array<slot_t, 1024> slots_{};
    bool started_ = false;
    uint16_t last_fresh_ = 0;
    uint32_t last_update_ = 0;
    uint32_t estimate_ = 100;
    std::array<uint32_t, 40> buckets_{};
    uint32_t min_ = 0, max_ = 0, samples_ = 0, window_start_ = 0;
};

class loss_control_receiver_t final : public timer_sink_it {
public:
    static constexpr uint32_t kWindow = 1024;
    static constexpr uint32_t kTickMs = 50;
    static constexpr uint32_t kSilenceMs = 5000;
    static constexpr uint32_t kMaxPendingAcks = 1020;  // six group-ack pdus

    // The counters of the monitor line, in its order.
    struct counters_t {
        uint32_t packets_in = 0, passed_on = 0, retransmissions_in = 0, duplicates = 0, given_up = 0,
                 fec_group_packets = 0, fec_groups = 0, abandon_hits = 0, header_only = 0, left_to_fec = 0,
                 nack_interval = 0;
    };

    // Arms the 50 ms timer on the calling thread when `arm_timer` is set (tests tick by hand).
    loss_control_receiver_t(loss_control_receiver_sink_it* sink, uint8_t stream, uint8_t retry_limit,
                            qos_clock_fn clock, bool arm_timer = true);
    ~loss_control_receiver_t() override;
    loss_control_receiver_t(const loss_control_receiver_t&) = delete;
    loss_control_receiver_t& operator=(const loss_control_receiver_t&) = delete;

    void set_repeat(uint8_t n) {
        if (n >= 1 && n <= 5) repeat_ = n;
    }
    void set_fec_option(uint8_t options) { fec_option_ = (options & 1) != 0; }
    void set_peer_fec(bool on) { peer_fec_ = on; }
    void set_retry_limit(uint8_t limit) { retry_limit_ = limit; }
    void set_interval_unit(uint8_t unit) { unit_ = unit; }

    // One loss-controlled packet (its data pdu, or none). True when taken, false when refused
    // as a duplicate. drop 0: hand this packet on now; 255: not. Then `count` earlier packets
    // from `packets`, in order. When the packet lies in a lent buffer (`lent`, its bytes
    // exactly `packet`), a packet held back keeps that buffer, taken from `lent`, instead of
    // a copy of its bytes.
    bool on_packet(uint16_t sequence, uint8_t flags, uint8_t* packet, size_t length, uint8_t* drop,
                   uint32_t* count, const qos_packet_view_t** packets, Corvane::PacketRef* lent = nullptr);
    // A packet's abandon extension: the sender will not send that number again.
    void take_abandon_ext(uint8_t* packet, size_t length);
    // The 50 ms tick.
    void on_timer(timer_it*) override { tick(); }
    void tick();

    counters_t take_counters();
    const counters_t& counters() const { return counters_; }
    uint32_t outstanding() const { return outstanding_; }
    uint32_t nack_interval() const { return counters_.nack_interval; }
    size_t pending_acks() const { return pending_acks_.size(); }
    const retrans_delay_estimator_t& estimator() const { return estimator_; }

private:
    struct slot_t {
        int32_t sequence = -1;  // -1: empty
        uint8_t nacks = 0;
        uint32_t time = 0;
    };
    // What a place of the reorder ring is: free, a packet held back, a lost packet's marker
    // (nothing goes out for it), or a packet handed out by the last call, which keeps its place
    // until the next call releases it.
    enum class place_t : uint8_t { free, packet, marker, out };
    // Every number after next_ has a place of its own (what waits is always less than half the
    // number space ahead of it), so a packet goes straight to its place and the run behind it
    // leaves in order, without a search or a move.
    static constexpr uint32_t kRing = 0x8000;
    enum class marker_mode { appending, sorted };

    void reset_after_silence(uint16_t sequence);
    void scan(uint16_t from, uint16_t to, uint32_t now, uint8_t* packet, size_t length, bool* fed);
    void feed_groups(uint16_t sequence, uint8_t* packet, size_t length);
    bool groups_on() const { return fec_option_ && peer_fec_; }
    // A gap in the window that has not been asked for yet.
    bool unasked_gap(uint16_t sequence) const {
        const slot_t& slot = window_[sequence & 0x3ff];
        return slot.sequence == sequence && slot.nacks == 0;
    }
    bool left_to_fec(uint16_t sequence);
    void append_nack(uint16_t sequence);
    void send_nacks();
    void send_group_acks();

    // The reorder queue. Places are indices into the ring, kFlushPlace being the one of a
    // flushed packet.
    void release_outputs();
    uint8_t enqueue(uint16_t sequence, const uint8_t* packet, size_t length, Corvane::PacketRef* lent);
    void release_run(bool forced);
    void flush(uint16_t sequence, const uint8_t* packet, size_t length, Corvane::PacketRef* lent);
    void put_marker(uint16_t sequence, marker_mode mode);
    static uint32_t place(uint16_t sequence) { return sequence & (kRing - 1); }
    void hold(uint16_t sequence, const uint8_t* packet, size_t length, Corvane::PacketRef* lent);
    void free_place(uint32_t place);
    template <class Each>
    void for_each_held(Each each);
    void clear_queue();
    // Hands the packet of a held place out (a marker gives nothing); the place leaves the queue.
    void emit(uint32_t place);
    // Takes the packet into a place: its lent buffer when there is one, else a copy of its bytes.
    void keep(uint32_t place, const uint8_t* packet, size_t length, Corvane::PacketRef* lent);
    // Empties a place: a lent buffer goes back to its pool, a copy's storage to the spares.
    void recycle(uint32_t place);
    // Adds the view of a place to the output.
    void put_out(uint32_t place);

    loss_control_receiver_sink_it* sink_;
    uint8_t stream_;
    qos_clock_fn clock_;
    timer_elem_t timer_;
    std::array<slot_t, kWindow> window_{};
    std::vector<uint16_t> gaps_;  // the slots of window_ set for gaps, in sequence order
    uint16_t highest_ = 65535;
    uint32_t last_packet_ = 0;
    bool seen_packet_ = false;
    std::vector<uint16_t> nack_list_;
    nack_t nack_pdu_;
    uint8_t unit_ = 100;
    uint32_t outstanding_ = 0;
    bool fresh_ = false;
    uint8_t retry_limit_;
    uint8_t repeat_ = 1;
    bool fec_option_ = false;
    bool peer_fec_ = false;
    std::vector<group_ack_entry_t> pending_acks_;
    group_control_receiver_t groups_{&pending_acks_};
    counters_t counters_;
    retrans_delay_estimator_t estimator_;

    uint16_t next_ = 0, end_ = 0;  // the first number waited for; the last held when any
    uint32_t queued_ = 0;          // places held (packets and markers)
    // A flush hands out, after the queue, a packet whose number may share a place with one
    // still held: it has a place of its own, past the ring.
    static constexpr uint32_t kFlushPlace = kRing;
    // What each place is, in a table of its own: the per-packet checks read these 32 KB, not
    // the places, which are written once when a packet is held and met again a ring later.
    std::vector<place_t> state_ = std::vector<place_t>(kRing + 1);
    // A held packet as it goes out: in the lent buffer it came in, whose reference the place
    // owns, else in a copy of its bytes in copies_.
    std::vector<qos_packet_view_t> held_ = std::vector<qos_packet_view_t>(kRing + 1);
    std::vector<std::vector<uint8_t>> copies_ = std::vector<std::vector<uint8_t>>(kRing + 1);
    std::vector<uint32_t> out_places_;  // the places handed out by the last call
    std::vector<std::vector<uint8_t>> spare_;
    std::vector<qos_packet_view_t> out_;
};

}  // namespace tvn
