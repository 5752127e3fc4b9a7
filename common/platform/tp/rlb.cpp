#include "common/platform/tp/rlb.h"

#include <algorithm>
#include <cstring>

#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/src/pkg_socket/channel_slots.h"
#include "common/platform/tp/src/pkg_socket/pkg_socket.h"
#include "common/platform/tp/src/pkg_socket/svr_socket_container.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/log.h"
#include "common/platform/util/monitor_log.h"
#include "common/platform/util/result.h"

namespace tvn {

namespace {

// a − b in 16-bit serial order.
int32_t serial_diff(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

// a − b in 32-bit serial order.
int32_t serial_diff32(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

std::string address_text(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

constexpr uint32_t kMaxPacket = 65535;  // one package pdu carries at most this much
// Type, timestamp, sequence and the largest ack part of a data packet (4 pairs, the two
// words and an empty extension).
constexpr uint32_t kMaxDataHeader = 1 + 2 + 2 + 1 + 16 + 4 + 1;
constexpr uint32_t kStreakResetMs = 30000;
constexpr uint32_t kSlowReportMs = 180000;

}  // namespace

// ---- buffers

void rlb_t::send_buffer_t::resize(uint32_t size) {
    slots.assign(size, send_slot_t{});
    mask = size - 1;
    head = tail = -1;
    in_flight = 0;
    blocked = false;
}

rlb_t::send_slot_t* rlb_t::send_buffer_t::find(uint16_t seq) {
    if (slots.empty()) return nullptr;
    send_slot_t& s = slots[seq & mask];
    return s.in_use && s.seq == seq ? &s : nullptr;
}

void rlb_t::send_buffer_t::link(int32_t index) {
    send_slot_t& s = slots[index];
    s.prev = tail;
    s.next = -1;
    if (tail >= 0) {
        slots[tail].next = index;
    } else {
        head = index;
    }
    tail = index;
    ++in_flight;
}

void rlb_t::send_buffer_t::unlink(int32_t index) {
    send_slot_t& s = slots[index];
    if (s.prev >= 0) {
        slots[s.prev].next = s.next;
    } else {
        head = s.next;
    }
    if (s.next >= 0) {
        slots[s.next].prev = s.prev;
    } else {
        tail = s.prev;
    }
    s.prev = s.next = -1;
    --in_flight;
}

void rlb_t::recv_buffer_t::resize(uint32_t size) {
    clear();
    slots.assign(size, recv_slot_t{});
    mask = size - 1;
    expected = latest;
}

void rlb_t::recv_buffer_t::clear() {
    for (recv_slot_t& s : slots) {
        msg_db_t::release_ptr(&s.msg);
        s = recv_slot_t{};
    }
    acks.clear();
}

// Into the ack list in ascending order; a number already there starts counting its lists
// again, so that a duplicate is acknowledged again.
void rlb_t::recv_buffer_t::note_ack(uint16_t seq) {
    // What fell out of the window behind m_latest no sender still waits for.
    while (!acks.empty() && serial_diff(acks.front().seq, latest) < -static_cast<int32_t>(size()))
        acks.pop_front();
    auto it = acks.end();
    while (it != acks.begin()) {
        auto before = std::prev(it);
        const int32_t d = serial_diff(before->seq, seq);
        if (d == 0) {
            before->lists = 0;
            return;
        }
        if (d < 0) break;
        it = before;
    }
    acks.insert(it, ack_entry_t{seq, 0});
}

// ---- construction

rlb_t::rlb_t(uint32_t channel_id, const uuid_t& uid, async_socket_sink_it* user, int32_t retries, bool client)
    : channel_id_(channel_id),
      uid_(uid),
      user_(user),
      retries_(retries),
      client_(client),
      clock_(&now_ms),
      ack_pdu_(make_ref<rlb_ack_t>(kTypeAck, 256)),
      data_pdu_(make_ref<rlb_data_t>()) {}

rlb_t::~rlb_t() {
    timer_.cancel();
    release_buffers();
}

uint32_t rlb_t::window_slots(uint32_t requested) {
    uint32_t size = 1;
    while (size * 2 <= requested && size < 4096)
        size *= 2;
    return std::clamp<uint32_t>(size, 16, 4096);
}

void* rlb_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == iid_queriable_ver) return static_cast<async_socket_it*>(this);
    return ref_count_t<null_lock>::query(id, version);
}

void rlb_t::set_extended(bool on) {
    extended_ = on;
    if (on) {
        // Held by ack_pdu_ and data_pdu_, which take the extended kinds through the base pointer.
        ack_pdu_ = new rlb_ack_ext_t;
        data_pdu_ = new rlb_data_ext_t;
        timestamps_ = true;
    } else {
        ack_pdu_ = make_ref<rlb_ack_t>(kTypeAck, 256);
        data_pdu_ = make_ref<rlb_data_t>();
        timestamps_ = retransmit_;
    }
}

uint32_t rlb_t::sends_of(uint16_t sequence) const {
    if (snd_.slots.empty()) return 0;
    const send_slot_t& s = snd_.slots[sequence & snd_.mask];
    return s.in_use && s.seq == sequence ? s.sends : 0;
}

void rlb_t::release_buffers() {
    for (send_slot_t& s : snd_.slots) {
        if (!s.in_use) continue;
        msg_db_t::release_ptr(&s.msg);
        msg_db_t::release_ptr(&s.inverted);
        if (s.note) s.note->release();
        s = send_slot_t{};
    }
    snd_.head = snd_.tail = -1;
    snd_.in_flight = 0;
    rcv_.clear();
    msg_db_t::release_ptr(&waiting_);
    resend_.clear();
}

// ---- sending

int rlb_t::send_post(msg_db_t* chain, postpone_it* note, async_socket_param_t* param) {
    auto refuse = [&](int r) {
        if (note) note->release();
        if (param) param->m_send_len = 0;
        return r;
    };
    if (!chain) return refuse(rlb_rc::null_message);
    if (!lower_) return refuse(rlb_rc::not_ready);
    if (retries_ == 0) return send_through(chain, note, param);
    if (!windows_ready_ || snd_.slots.empty()) return refuse(rlb_rc::not_ready);
    const uint32_t length = chain->length();
    // The packet must fit one package pdu.
    if (length > kMaxPacket - kMaxDataHeader) return refuse(rlb_rc::null_message);
    if (waiting_) return refuse(rlb_rc::waiting);
    const uint16_t seq = next_seq_;
    const int32_t index = static_cast<int32_t>(seq & snd_.mask);
    send_slot_t& slot = snd_.slots[index];
    if (slot.in_use) {
        snd_.blocked = true;
        snd_.blocked_seq = seq;
        return refuse(rlb_rc::window_full);
    }
    const uint32_t t = now();
    slot = send_slot_t{};
    slot.seq = seq;
    slot.msg = chain;
    slot.note = note;
    slot.first_send = slot.last_send = t;
    slot.sends = 1;
    slot.first_tx = slot.last_tx = ++tx_count_;
    slot.in_use = true;
    snd_.link(index);
    ++next_seq_;
    if (msg_db_t* packet = build_data(slot, false)) send_packet(packet);
    if (param) param->m_send_len = static_cast<int32_t>(length);
    return rlb_rc::accepted;
}

int rlb_t::send_through(msg_db_t* chain, postpone_it* note, async_socket_param_t* param) {
    ++counters_.built;
    if (note) note->run(chain);
    const int r = lower_->send_post(chain, nullptr, param);
    if (r == rc::ok) ++counters_.sent;
    if (note) note->release();
    return r;
}

msg_db_t* rlb_t::build_data(send_slot_t& slot, bool inverted) {
    if (slot.note) slot.note->run(slot.msg);
    rlb_data_t& d = *data_pdu_;
    d.reset();
    fill_ack_list(d.acks(), kDataAckLimit, false);
    const uint32_t head_size = d.header_size(timestamps_) + d.acks().list_size();
    msg_db_t* packet = msg_db_t::alloc(static_cast<int32_t>(head_size));
    if (!packet) return nullptr;
    pdu_stream_t out(packet);
    const uint8_t type = inverted ? kTypeInverted : kTypeData;
    if (d.encode_header(out, type, timestamps_, static_cast<uint16_t>(now()), slot.seq) != rc::ok) {
        packet->release();
        return nullptr;
    }
    msg_db_t* body = nullptr;
    if (inverted) {
        if (!slot.inverted) slot.inverted = slot.msg->clone_inverted();
        body = slot.inverted ? slot.inverted->duplicate() : nullptr;
    } else {
        body = slot.msg->duplicate();
    }
    if (!body) {
        packet->release();
        return nullptr;
    }
    packet->append(body);
    ++counters_.built;
    if (metrics_) bw_mon_->add_out(packet->length());
    return packet;
}

msg_db_t* rlb_t::build_ack(uint32_t limit) {
    rlb_ack_t& a = *ack_pdu_;
    fill_ack_list(a, limit, true);
    msg_db_t* packet = msg_db_t::alloc(static_cast<int32_t>(a.size()));
    if (!packet) return nullptr;
    pdu_stream_t out(packet);
    if (a.encode(out) != rc::ok) {
        packet->release();
        return nullptr;
    }
    ++counters_.built;
    if (metrics_) bw_mon_->add_out(packet->length());
    return packet;
}

int rlb_t::send_packet(msg_db_t* packet) {
    if (!lower_) {
        msg_db_t::release_ptr(&waiting_);
        waiting_ = packet;
        return rlb_rc::not_ready;
    }
    async_socket_param_t p;
    p.m_send_len = static_cast<int32_t>(packet->length());
    const int r = lower_->send_post(packet, nullptr, &p);
    if (r == rc::ok) {
        packet->release();
        ++counters_.sent;
        last_packet_sent_ = now();
        return rc::ok;
    }
    // Refused (the package socket is not established, or still has bytes pending): the
    // packet goes first when the lower socket can take it.
    msg_db_t::release_ptr(&waiting_);
    waiting_ = packet;
    return r;
}

bool rlb_t::send_waiting() {
    if (!waiting_) return true;
    msg_db_t* packet = waiting_;
    waiting_ = nullptr;
    return send_packet(packet) == rc::ok;
}

int rlb_t::fill_ack_list(rlb_ack_t& list, uint32_t limit, bool ack_packet) {
    list.reset();
    auto& acks = rcv_.acks;
    if (acks.empty()) return 0;
    if (!retransmit_) {
        // The stream loses nothing: one range covers everything received since the last ack.
        list.add_pair(acks.front().seq, acks.back().seq);
        acks.clear();
        return 1;
    }
    uint32_t pairs = 0;
    uint16_t last_first = 0;
    size_t i = 0;
    while (i < acks.size() && 2 * (pairs + 1) <= limit) {
        size_t j = i;
        while (j + 1 < acks.size() && acks[j + 1].seq == static_cast<uint16_t>(acks[j].seq + 1))
            ++j;
        if (list.add_pair(acks[i].seq, acks[j].seq) != rc::ok) break;
        ++pairs;
        last_first = acks[i].seq;
        // Each entry goes into a few lists, so that a lost ack does not cost a retransmission.
        size_t end = j + 1;
        for (size_t k = i; k < end;) {
            if (++acks[k].lists >= kAckListsPerEntry) {
                acks.erase(acks.begin() + static_cast<std::ptrdiff_t>(k));
                --end;
            } else {
                ++k;
            }
        }
        i = end;
    }
    const uint32_t want = ack_packet ? 3 : 1;
    while (pairs > 0 && pairs < want && 2 * (pairs + 1) <= limit && list.add_pair(last_first, last_first) == 0)
        ++pairs;
    return static_cast<int>(pairs);
}

// ---- receiving

int rlb_t::on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) {
    ref_auto_ptr<rlb_t> self(this);
    if (!chain) return rc::bad_argument;
    if (retries_ == 0) {
        queriable_ptr<async_socket_sink_it> user(user_);
        if (!user) {
            chain->release();
            return rc::ok;
        }
        return user->on_data_indicate(chain, this, context);
    }
    if (metrics_) bw_mon_->add_in(chain->length());
    pdu_stream_t in(chain);
    uint8_t type = 0;
    int r = (in >> type).result();
    if (r == rc::ok) {
        if (type == kTypeAck) {
            r = receive_ack(in, chain);
        } else if (type == kTypeData || type == kTypeInverted) {
            r = receive_data(type, in, chain);
        } else {
            r = rc::system_failure;
        }
    }
    if (r == rc::ok) return rc::ok;
    chain->release();
    return malformed();
}

int rlb_t::receive_ack(pdu_stream_t& in, msg_db_t* chain) {
    if (ack_pdu_->decode(in) != rc::ok) return rc::system_failure;
    ref_auto_ptr<rlb_ack_t> acks(ack_pdu_);
    apply_acks(*acks);
    msg_db_t::drop_empty(&chain);
    if (!chain) return rc::ok;
    // Whatever follows the list is the user's.
    queriable_ptr<async_socket_sink_it> user(user_);
    if (user) {
        user->on_data_indicate(chain, this, ctx_.get());
    } else {
        chain->release();
    }
    return rc::ok;
}

int rlb_t::receive_data(uint8_t type, pdu_stream_t& in, msg_db_t* chain) {
    ref_auto_ptr<rlb_data_t> d(data_pdu_);
    if (d->decode_header(in, timestamps_) != rc::ok) return rc::system_failure;
    apply_acks(d->acks());
    if (!windows_ready_ || rcv_.slots.empty()) {
        chain->release();
        return rc::ok;
    }
    ++counters_.received;
    ++data_since_ack_;
    msg_db_t::drop_empty(&chain);
    if (!chain) chain = msg_db_t::alloc(1);
    if (!chain) return rc::ok;
    if (type == kTypeInverted) chain->invert();
    const uint16_t seq = d->sequence();
    const int inserted = insert(seq, d->timestamp(), chain);
    if (metrics_) loss_mon_->record(seq);
    ack_on_arrival(seq, inserted);
    deliver();
    return rc::ok;
}

void rlb_t::ack_on_arrival(uint16_t seq, int inserted) {
    if (inserted == rlb_rc::outside) return;  // dropped: not acknowledged
    bool at_once = data_since_ack_ > 4;
    if (retransmit_) {
        // Ahead of the next number in order a hole has opened; behind it a hole is filled or a
        // copy came again, because the sender did not hear of the first. Either way the sender
        // should know now, not at the next tick.
        const int32_t ahead = serial_diff(seq, rcv_.expected);
        if (ahead >= 0) rcv_.expected = static_cast<uint16_t>(seq + 1);
        if (ahead != 0) at_once = true;
    }
    if (at_once) send_ack();
}

void rlb_t::send_ack() {
    // A refused packet waits for the timer: a list built now would spend its entries' turns
    // for nothing.
    if (!lower_ || waiting_) return;
    data_since_ack_ = 0;
    if (rcv_.acks.empty()) return;
    if (msg_db_t* packet = build_ack(kAckPacketLimit)) {
        ++counters_.acks_at_once;
        send_packet(packet);
    }
}

// A packet that cannot be read: a datagram transport may deliver garbage, which is dropped;
// on a stream the session is out of step and ends.
int rlb_t::malformed() {
    if (retransmit_) {
        ++counters_.dropped;
        return rc::ok;
    }
    TVN_LOG(WARNING, "rlb_t::on_data_indicate malformed packet, close the connection, this = "
                         << static_cast<const void*>(this));
    if (lower_) {
        lower_->close(rlb_rc::malformed);
        lower_dead_ = true;  // released from the timer, outside the lower socket's own call
    }
    queriable_ptr<async_socket_sink_it> user(user_);
    if (user) {
        user->on_error(0, rlb_rc::malformed, this);
        user->on_close(rlb_rc::malformed, this);
    }
    return rlb_rc::malformed;
}

int rlb_t::insert(uint16_t seq, uint16_t timestamp, msg_db_t* msg) {
    const int32_t size = static_cast<int32_t>(rcv_.size());
    const int32_t d = serial_diff(seq, rcv_.latest);
    if (d < -size || d > size - 1) {
        ++counters_.dropped;
        msg->release();
        return rlb_rc::outside;
    }
    recv_slot_t& slot = rcv_.slots[seq & rcv_.mask];
    // Everything before m_latest has been delivered: an earlier number is a duplicate even
    // when its slot already serves a later packet.
    if (d < 0 || slot.seq == seq) {
        rcv_.note_ack(seq);
        ++counters_.duplicates;
        msg->release();
        return rlb_rc::duplicate;
    }
    if (slot.seq >= 0 && !slot.delivered) {
        const bool newcomer_older = serial_diff(seq, static_cast<uint16_t>(slot.seq)) < 0;
        if (!retransmit_ || newcomer_older) {
            ++counters_.dropped;
            msg->release();
            return rlb_rc::outside;
        }
        msg_db_t::release_ptr(&slot.msg);
    }
    msg_db_t::release_ptr(&slot.msg);
    slot.seq = seq;
    slot.msg = msg;
    slot.timestamp = timestamp;
    slot.delivered = false;
    slot.arrival = now();
    rcv_.note_ack(seq);
    return rlb_rc::accepted;
}

void rlb_t::deliver() {
    while (!rcv_.slots.empty()) {
        recv_slot_t& slot = rcv_.slots[rcv_.latest & rcv_.mask];
        if (slot.seq != rcv_.latest || slot.delivered) break;
        slot.delivered = true;
        msg_db_t* msg = slot.msg;
        slot.msg = nullptr;
        ++rcv_.latest;
        ++counters_.delivered;
        queriable_ptr<async_socket_sink_it> user(user_);
        if (user && msg) {
            user->on_data_indicate(msg, this, ctx_.get());
        } else if (msg) {
            msg->release();
        }
    }
}

// ---- acknowledgements

void rlb_t::apply_acks(const rlb_ack_t& list) {
    if (snd_.slots.empty()) return;
    const bool was_blocked = snd_.blocked;
    const uint32_t acked_before = acked_tx_;
    const auto& e = list.entries();
    for (size_t i = 0; i + 1 < e.size() && !snd_.slots.empty(); i += 2)
        on_ack(e[i], e[i + 1]);
    const bool opened = was_blocked && !snd_.blocked;
    // Repairs go out before the user fills the opened window with new messages.
    if (retransmit_ && acked_tx_ != acked_before && !repair_lost()) return;
    if (opened) {
        queriable_ptr<async_socket_sink_it> user(user_);
        if (user) user->on_send(0, this);
    }
}

bool rlb_t::repair_lost() {
    const uint32_t t = now();
    for (int32_t i = snd_.head; i >= 0 && lower_ && !waiting_;) {
        send_slot_t& slot = snd_.slots[i];
        i = slot.next;
        // The list is in the order of first sends: from here on everything went out after the
        // acknowledged packet and may still be on its way.
        if (serial_diff32(slot.first_tx, acked_tx_) > 0) break;
        if (serial_diff32(slot.last_tx, acked_tx_) > 0) continue;  // a newer copy is on its way
        if (give_up_if_spent(slot)) continue;
        ++counters_.repaired;
        const resend_result r = resend(slot, t);
        if (r == resend_result::ended) return false;
        if (r == resend_result::refused) break;
    }
    return true;
}

void rlb_t::on_ack(uint16_t first, uint16_t last) {
    const uint32_t span = static_cast<uint16_t>(last - first) + 1u;
    if (span > snd_.slots.size()) {
        monitor_log_write(uid_, ",RLB-SENDBUF_ACK_INVALID," + std::to_string(first) + "," +
                                    std::to_string(static_cast<uint16_t>(last + 1)) + "," +
                                    std::to_string(span) + "," + context_text() + "," + address_text(this));
        if (!retransmit_) {
            fail_connection();
            return;
        }
    }
    if (!retransmit_) {
        // A stream delivers in order: everything up to last has arrived.
        while (snd_.head >= 0 && serial_diff(snd_.slots[snd_.head].seq, last) <= 0)
            acknowledge(snd_.slots[snd_.head]);
        return;
    }
    if (span <= snd_.in_flight) {
        for (uint32_t i = 0; i < span; ++i) {
            if (send_slot_t* s = snd_.find(static_cast<uint16_t>(first + i))) peer_acknowledged(*s);
        }
        return;
    }
    // A long range: only the packets in flight can be in it.
    for (int32_t i = snd_.head; i >= 0;) {
        send_slot_t& s = snd_.slots[i];
        i = s.next;
        if (static_cast<uint16_t>(s.seq - first) < span) peer_acknowledged(s);
    }
}

void rlb_t::peer_acknowledged(send_slot_t& slot) {
    if (!acked_any_ || serial_diff32(slot.last_tx, acked_tx_) > 0) acked_tx_ = slot.last_tx;
    acked_any_ = true;
    acknowledge(slot);
}

void rlb_t::acknowledge(send_slot_t& slot) {
    if (failure_seq_set_ && slot.seq == failure_seq_) {
        failures_ = 0;
        failure_seq_set_ = false;
    }
    const int32_t index = snd_.index_of(&slot);
    snd_.unlink(index);
    msg_db_t::release_ptr(&slot.msg);
    msg_db_t::release_ptr(&slot.inverted);
    postpone_it* note = slot.note;
    slot = send_slot_t{};
    snd_.last_ack = now();
    if (snd_.blocked && static_cast<int32_t>(snd_.blocked_seq & snd_.mask) == index) snd_.blocked = false;
    if (note) note->release();
}

// ---- the timer

void rlb_t::start_timer() {
    timer_on_ = retries_ != 0;
    if (!timer_on_) return;
    timer_.cancel();
    timer_.schedule(this, kTickMs, 0, true);  // off a managed thread the work is driven directly
}

void rlb_t::stop_timer() {
    timer_on_ = false;
    timer_.cancel();
}

void rlb_t::on_timer(timer_it*) {
    timer_work();
}

void rlb_t::timer_work() {
    ref_auto_ptr<rlb_t> self(this);
    if (lower_dead_) {
        lower_dead_ = false;
        ref_auto_ptr<async_socket_it> dead = std::move(lower_);
    }
    if (retries_ == 0) {
        stop_timer();
        return;
    }
    if (!timer_on_ || !lower_ || snd_.slots.empty()) return;
    if (!send_waiting()) return;
    if (retransmit_) {
        retransmit_tick();
    } else {
        resend_from_oldest();
        stall_check();
    }
    if (timer_on_ && lower_) ack_tick();
}

void rlb_t::retransmit_tick() {
    const uint32_t t = now();
    if (t - streak_cleared_ >= kStreakResetMs) {
        streaks_ = 0;
        streak_cleared_ = t;
    }
    uint32_t budget = budget_;
    for (int32_t i = snd_.head; i >= 0 && budget > 0 && timer_on_;) {
        send_slot_t& slot = snd_.slots[i];
        i = slot.next;
        if (give_up_if_spent(slot)) continue;
        const uint32_t timeout = std::min(rto_ceiling_, slot.sends * rtt_ + 100);
        if (t - slot.last_send < timeout) continue;
        const resend_result r = resend(slot, t);
        --budget;
        if (r != resend_result::sent) break;
    }
}

bool rlb_t::give_up_if_spent(send_slot_t& slot) {
    if (retries_ <= 0 || slot.sends < static_cast<uint32_t>(retries_)) return false;
    // Removed as if acknowledged.
    ++counters_.dropped;
    const bool was_blocked = snd_.blocked;
    acknowledge(slot);
    if (was_blocked && !snd_.blocked) {
        queriable_ptr<async_socket_sink_it> user(user_);
        if (user) user->on_send(0, this);
    }
    return true;
}

rlb_t::resend_result rlb_t::resend(send_slot_t& slot, uint32_t t) {
    if (slot.sends > 4 && (!slow_reported_once_ || t - slow_reported_ >= kSlowReportMs)) {
        slow_reported_once_ = true;
        slow_reported_ = t;
        report_metric(rlb_rc::slow_retransmission, false);
    }
    // Some paths drop a payload by its bytes; every other late attempt looks different.
    const bool inverted = timestamps_ && slot.sends > 10 && (slot.sends & 1);
    msg_db_t* packet = build_data(slot, inverted);
    const int r = packet ? send_packet(packet) : rc::system_failure;
    ++slot.sends;
    slot.last_send = t;
    slot.last_tx = ++tx_count_;
    ++counters_.retransmitted;
    if (slot.sends > highest_sends_) {
        highest_sends_ = slot.sends;
        if (highest_sends_ >= 11) {
            budget_ = 2;
        } else if (highest_sends_ >= 6) {
            budget_ = 4;
        }
    }
    if (slot.sends >= kFailureSends) {
        if (failures_ < kMaxFailures) {
            for (int32_t j = snd_.head; j >= 0; j = snd_.slots[j].next)
                snd_.slots[j].sends = std::min<uint32_t>(snd_.slots[j].sends, kFailureSends / 2);
            ++failures_;
            failure_seq_ = slot.seq;
            failure_seq_set_ = true;
            fail_connection();
        } else {
            on_close(rlb_rc::final_failure, nullptr);
        }
        return resend_result::ended;
    }
    return r == rc::ok ? resend_result::sent : resend_result::refused;
}

// A stream does not lose packets: an oldest packet unacknowledged for long means the
// connection below has stalled.
void rlb_t::stall_check() {
    if (snd_.head < 0) return;
    const send_slot_t& oldest = snd_.slots[snd_.head];
    if (now() - oldest.last_send < kStallMs) return;
    monitor_log_write(uid_, ",RLB-SENDBUF," + std::to_string(oldest.seq) + "," + address_text(this));
    fail_connection();
}

void rlb_t::ack_tick() {
    const uint32_t t = now();
    if (t - last_packet_sent_ < 50 && data_since_ack_ <= 4) return;
    data_since_ack_ = 0;
    if (rcv_.acks.empty()) return;
    if (msg_db_t* packet = build_ack(kAckPacketLimit)) send_packet(packet);
}

// After a reconnection on a stream: everything in flight again, oldest first, as far as the
// lower socket takes it.
void rlb_t::resend_from_oldest() {
    while (!resend_.empty() && !waiting_) {
        const uint16_t seq = resend_.front();
        resend_.pop_front();
        send_slot_t* slot = snd_.find(seq);
        if (!slot) continue;
        msg_db_t* packet = build_data(*slot, false);
        if (!packet) continue;
        ++slot->sends;
        slot->last_send = now();
        ++counters_.retransmitted;
        if (send_packet(packet) != rc::ok) break;
    }
}

// ---- events of the lower socket

void rlb_t::on_connect_ex(int32_t code, async_socket_it* socket, thread_wrapper_t* thread,
                          socket_ctx_t* context) {
    ref_auto_ptr<rlb_t> self(this);
    on_connect(code, socket, thread, context);
}

void rlb_t::on_connect(int32_t code, async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* context) {
    if (code != 0) {
        queriable_ptr<async_socket_sink_it> user(user_);
        if (user) user->on_connect_exx(code, this, thread, context, &uid_);
        return;
    }
    lower_ = socket;
    connected(socket, thread, context);
}

void rlb_t::on_connect_exx(int32_t code, async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* context,
                           const uuid_t* id) {
    if (id) uid_ = *id;
    on_connect_ex(code, socket, thread, context);
}

void rlb_t::take_lower(async_socket_it* socket) {
    uint8_t datagrams = 0;
    if (socket->get_opt(rlb_opt::retransmit, &datagrams) == rc::ok) retransmit_ = datagrams != 0;
    rtt_ = kFirstRtt;
    lower_ = socket;
    start_timer();
    uint32_t channel = 0;
    if (socket->get_opt(rlb_opt::channel, &channel) == rc::ok && channel) channel_id_ = channel;
}

void rlb_t::connected(async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* context) {
    lower_ = socket;
    ctx_ = context;
    uint32_t rcv = 64, snd = 64;
    if (context && context->m_version >= 3) {
        rcv = context->m_rlb_rcv_size;
        snd = context->m_rlb_snd_size;
        if (retransmit_) timestamps_ = true;
    }
    if (snd_.in_flight == 0) snd_.resize(window_slots(snd));
    if (rcv_.acks.empty()) rcv_.resize(window_slots(rcv));
    windows_ready_ = true;
    queriable_ptr<async_socket_sink_it> user(user_);
    if (user) user->on_connect_exx(0, this, thread, context, &uid_);
    if (!monitors_started_ && retries_ != 0 && retransmit_) start_monitors();
}

void rlb_t::fail_connection() {
    on_close(rlb_rc::failure, nullptr);
}

void rlb_t::on_send(int32_t code, async_socket_it*) {
    ref_auto_ptr<rlb_t> self(this);
    queriable_ptr<async_socket_sink_it> user(user_);
    if (code == rlb_rc::failure) {
        report_metric(code, false);
        if (user) user->on_send(code, this);
        stop_timer();
        return;
    }
    if (code == rlb_rc::passed) {
        if (user) user->on_send(code, this);
        return;
    }
    if (code == rlb_rc::reconnected) {
        report_metric(code, false);
        msg_db_t::release_ptr(&waiting_);
        rtt_ = kFirstRtt;
        start_timer();
        if (!retransmit_) {
            resend_.clear();
            for (int32_t i = snd_.head; i >= 0; i = snd_.slots[i].next)
                resend_.push_back(snd_.slots[i].seq);
        }
    }
    const bool clear = send_waiting();
    if (clear) resend_from_oldest();
    if (user) user->on_send(code, this);
    if (code != 0 && !waiting_ && user) user->on_send(0, this);
}

void rlb_t::on_close(int32_t code, async_socket_it*) {
    ref_auto_ptr<rlb_t> self(this);
    finish(code);
}

void rlb_t::finish(int32_t code) {
    stop_timer();
    if (code == rlb_rc::final_failure || code == pkg_rc::silent) report_metric(code, false);
    end_lower(code);
    queriable_ptr<async_socket_sink_it> user(user_);
    if (user) user->on_close(code, this);
}

void rlb_t::end_lower(int32_t code) {
    report_metric(rlb_rc::final_metric, true);
    stop_monitors();
    ref_auto_ptr<async_socket_it> lower = std::move(lower_);
    if (lower) {
        lower->close(code);
        lower->set_sink(nullptr);
    }
}

void rlb_t::on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket) {
    TVN_LOG(INFO, "rlb_t::on_error has error to notify"
                      << ", " << "sys_err" << " = " << sys_err << ", " << "user_err" << " = " << user_err << ", "
                      << "socket" << " = " << static_cast<const void*>(socket)
                      << ", this = " << static_cast<const void*>(this));
    queriable_ptr<async_socket_sink_it> user(user_);
    if (user) user->on_error(sys_err, user_err, this);
}

int rlb_t::on_monitor(const char* text, uint32_t length) {
    queriable_ptr<async_socket_sink_it> user(user_);
    return user ? user->on_monitor(text, length) : 0;
}

// ---- the user's calls

int rlb_t::close(int32_t code) {
    ref_auto_ptr<rlb_t> self(this);
    end_lower(code);
    stop_timer();
    release_buffers();
    windows_ready_ = false;
    user_.reset();
    return rc::ok;
}

int rlb_t::set_opt(int32_t option, void* value) {
    switch (option) {
        case rlb_opt::lower:
            lower_ = static_cast<async_socket_it*>(value);
            return rc::ok;
        case 7:
        case 20:
            return lower_ ? lower_->set_opt(option, value) : rc::system_failure;
        case rlb_opt::rtt_sample:
            if (!value) return rc::bad_argument;
            set_rtt_sample(*static_cast<const uint32_t*>(value));
            return rc::ok;
        case rlb_opt::set_send_window:
            if (!value) return rc::bad_argument;
            if (snd_.in_flight) return rlb_rc::busy;
            snd_.resize(window_slots(*static_cast<const uint32_t*>(value)));
            return rc::ok;
        case rlb_opt::set_recv_window: {
            if (!value) return rc::bad_argument;
            for (const recv_slot_t& s : rcv_.slots)
                if (s.msg) return rlb_rc::busy;
            if (!rcv_.acks.empty()) return rlb_rc::busy;
            rcv_.resize(window_slots(*static_cast<const uint32_t*>(value)));
            return rc::ok;
        }
        case rlb_opt::rto_ceiling:
            if (!value) return rc::bad_argument;
            rto_ceiling_ = std::clamp<uint32_t>(*static_cast<const uint32_t*>(value), 2000, 5000);
            return rc::ok;
        case sock_opt::app_uid:
            if (!value) return rc::bad_argument;
            std::memcpy(app_uid_, value, sizeof app_uid_);
            has_app_uid_ = true;
            return lower_ ? lower_->set_opt(option, value) : rc::ok;
        case sock_opt::pin_peer:
            pinned_ = true;
            return rc::ok;
        default:
            return lower_ ? lower_->set_opt(option, value) : rc::system_failure;
    }
}

int rlb_t::get_opt(int32_t option, void* out) {
    if (!out) return rc::bad_argument;
    switch (option) {
        case rlb_opt::handshake_ack:
            *static_cast<msg_db_t**>(out) = build_ack(kHandshakeAckLimit);
            return *static_cast<msg_db_t**>(out) ? rc::ok : rc::system_failure;
        case rlb_opt::send_window:
            *static_cast<uint32_t*>(out) = static_cast<uint32_t>(snd_.slots.size());
            return rc::ok;
        case rlb_opt::recv_window:
            *static_cast<uint32_t*>(out) = rcv_.size();
            return rc::ok;
        case rlb_opt::uid:
            *static_cast<uuid_t*>(out) = uid_;
            return rc::ok;
        case sock_opt::bytes_block_copy: {
            queriable_ptr<async_socket_sink_it> user(user_);
            return user ? user->get_opt(option, out) : rc::not_started;
        }
        default:
            return lower_ ? lower_->get_opt(option, out) : rc::not_started;
    }
}

// ---- round trips

void rlb_t::set_rtt_sample(uint32_t sample) {
    if (rtt_mon_) rtt_mon_->m_rtt = sample;
    const uint32_t s = std::clamp<uint32_t>(sample, 30, 1000);
    if (s < rtt_) {
        rtt_ = (rtt_ + s) / 2;
        rise_ = std::max(rise_ - 1, 0);
        streak_ = 0;
    } else if (s > rtt_) {
        rtt_ = s;
        rise_ = std::min(rise_ + 1, 20);
        if (++streak_ == 3) ++streaks_;
    }
    queriable_ptr<async_socket_sink_it> user(user_);
    if (user) user->set_opt(rlb_opt::rtt_sample, &rtt_);
}

// ---- monitors and metric lines

void rlb_t::start_monitors() {
    monitors_started_ = true;
    metrics_ = true;
    const uint32_t t = now();
    rtt_mon_ = std::make_unique<rtt_t>(t);
    loss_mon_ = std::make_unique<pkt_loss_t>(t);
    bw_mon_ = std::make_unique<bandwidth_t>(t);
    msgq_mon_ = std::make_unique<thread_msgq_t>(t);
    rtt_mon_->m_rtt = rtt_;
    rtt_mon_->start();
    loss_mon_->start();
    bw_mon_->start();
    msgq_mon_->start(dynamic_cast<async_socket_it*>(user_.get()));
    if (thread_cpu_t* cpu = thread_cpu_t::instance()) cpu->start();
}

void rlb_t::stop_monitors() {
    if (!metrics_) return;
    metrics_ = false;
    rtt_mon_->stop();
    loss_mon_->stop();
    bw_mon_->stop();
    msgq_mon_->stop();
    if (thread_cpu_t* cpu = thread_cpu_t::instance()) cpu->stop();
}

// One line of the session's figures for the user, rationed by the process-wide budget.
// Interval lines carry the live windows; a final line carries the worst windows seen (the
// snapshots) and no bandwidth.
void rlb_t::report_metric(int32_t code, bool final) {
    if (!metrics_) return;
    monitor_mgr* mgr = monitor_mgr::instance();
    if (!mgr || !mgr->take_token()) return;
    thread_cpu_t* cpu = thread_cpu_t::instance();
    const std::string fields[] = {
        final ? rtt_mon_->snapshot_text() : rtt_mon_->text(),
        final ? loss_mon_->snapshot_text() : loss_mon_->text(),
        final ? std::string() : bw_mon_->text_out(),
        final ? std::string() : bw_mon_->text_in(),
        std::string(),
        cpu ? (final ? cpu->snapshot_text() : cpu->text()) : std::string(),
        final ? msgq_mon_->snapshot_text() : msgq_mon_->text(),
    };
    bool any = false;
    for (const std::string& f : fields)
        any = any || !f.empty();
    if (!any) return;
    const uint32_t refused = mgr->take_refused();
    std::string line = client_ ? "TP_C_METRIC," : "TP_S_METRIC,";
    line += uid_.to_string() + "," + std::to_string(code) + "," + std::to_string(refused) + ",";
    for (const std::string& f : fields)
        line += f + ",";
    queriable_ptr<async_socket_sink_it> user(user_);
    if (user) user->on_monitor(line.data(), static_cast<uint32_t>(line.size()));
}

std::string rlb_t::context_text() {
    return ctx_ ? ctx_->to_stream() : std::string("NULL");
}

// ---- the client session

rlb_cli_t::rlb_cli_t(uint32_t channel_id, const uuid_t& uid, async_socket_sink_it* user, int32_t retries)
    : rlb_t(channel_id, uid, user, retries, true) {}

void rlb_cli_t::on_connect(int32_t code, async_socket_it* socket, thread_wrapper_t* thread,
                           socket_ctx_t* context) {
    if (auto* pkg = dynamic_cast<pkg_cli_t*>(socket)) pkg_ = pkg;
    if (code == rlb_rc::failure) {
        if (pkg_) {
            reconnect();
            return;
        }
        queriable_ptr<async_socket_sink_it> user(user_);
        if (user) user->on_connect_ex(rlb_rc::connect_failed, this, thread, context);
        return;
    }
    if (code == rlb_rc::reconnected) {
        if (retries_ != 0 && !timer_running()) start_timer();
        return;
    }
    if (code != 0 || !socket) {
        rlb_t::on_connect(code ? code : rc::bad_argument, socket, thread, context);
        return;
    }
    take_lower(socket);
    socket_ctx_t* own = nullptr;
    if (socket->get_opt(sock_opt::local_ctx, &own) != rc::ok || !own) own = context;
    connected(socket, thread, own);
}

void rlb_cli_t::reconnect() {
    ref_auto_ptr<rlb_t> self(this);
    on_send(rlb_rc::failure, nullptr);
    const int r = pkg_ ? pkg_->reconnect() : pkg_rc::no_inner;
    // Without an owner the package client cannot connect again; any other failure is
    // retried by the package client's give-up timer.
    if (r == pkg_rc::no_inner) finish(rlb_rc::failure);
}

void rlb_cli_t::on_send(int32_t code, async_socket_it* socket) {
    ref_auto_ptr<rlb_t> self(this);
    rlb_t::on_send(code, socket);
    if (code != rlb_rc::reconnected || retransmit_) return;
    // A stream that keeps breaking: the user hears of it once per burst of reconnections.
    const uint32_t t = now();
    if (reconnects_ == 0 || t - first_reconnect_ > kReconnectWindowMs) {
        reconnects_ = 1;
        first_reconnect_ = t;
        return;
    }
    if (++reconnects_ >= 4) {
        reconnects_ = 0;
        queriable_ptr<async_socket_sink_it> user(user_);
        if (user) user->on_send(rlb_rc::too_many_reconnects, this);
    }
}

void rlb_cli_t::on_close(int32_t code, async_socket_it* socket) {
    ref_auto_ptr<rlb_t> self(this);
    if (pkg_ && (code == pkg_rc::peer_closed || code == rlb_rc::connect_failed || code == rlb_rc::failure)) {
        reconnect();
        return;
    }
    rlb_t::on_close(code, socket);
}

int rlb_cli_t::close(int32_t code) {
    ref_auto_ptr<rlb_t> self(this);
    const int r = rlb_t::close(code);
    pkg_.release();
    return r;
}

// ---- the server session

rlb_svr_t::rlb_svr_t(uint32_t channel_id, const uuid_t& uid, async_socket_sink_it* user, int32_t retries,
                     channel_slots_t* slots)
    : rlb_t(channel_id, uid, user, retries, false), slots_(slots) {}

rlb_svr_t::~rlb_svr_t() {
    if (holds_id_ && slots_ && channel_id_) slots_->release(channel_id_);
}

void rlb_svr_t::on_connect(int32_t code, async_socket_it* socket, thread_wrapper_t* thread,
                           socket_ctx_t* context) {
    if (code == rlb_rc::reconnected) {
        // The client came back on a new package socket.
        if (!socket) return;
        ref_auto_ptr<async_socket_it> old = std::move(lower_);
        lower_ = socket;
        if (context) ctx_ = context;  // what speaks for the channel now
        if (old && old.get() != socket) {
            old->set_sink(nullptr);
            old->close(rlb_rc::reconnected);
        }
        socket->set_sink(this);
        if (has_app_uid_) socket->set_opt(sock_opt::app_uid, app_uid_);
        on_send(rlb_rc::reconnected, socket);
        return;
    }
    if (code != 0 || !socket) {
        rlb_t::on_connect(code ? code : rc::bad_argument, socket, thread, context);
        return;
    }
    uint8_t process_wide = 0;
    process_wide_ = socket->get_opt(sock_opt::clone_before_send, &process_wide) == rc::ok && process_wide != 0;
    take_lower(socket);
    if (!registered_ && channel_id_) registered_ = register_rlb_session(channel_id_, this, process_wide_) == rc::ok;
    socket_ctx_t* peer = nullptr;
    if (socket->get_opt(sock_opt::peer_ctx, &peer) != rc::ok || !peer) peer = context;
    connected(socket, thread, peer);
}

void rlb_svr_t::fail_connection() {
    // The client reconnects; the session waits for it.
    if (lower_) lower_->close(rlb_rc::failure);
    on_send(rlb_rc::failure, nullptr);
}

void rlb_svr_t::unregister() {
    if (registered_) {
        registered_ = false;
        unregister_rlb_session(channel_id_, process_wide_);
    }
    if (holds_id_ && slots_ && channel_id_) slots_->release(channel_id_);
    holds_id_ = false;
}

int rlb_svr_t::close(int32_t code) {
    ref_auto_ptr<rlb_t> self(this);
    unregister();
    return rlb_t::close(code);
}

void rlb_svr_t::on_close(int32_t code, async_socket_it* socket) {
    ref_auto_ptr<rlb_t> self(this);
    unregister();
    rlb_t::on_close(code, socket);
}

}  // namespace tvn
