/*
 * Finds gaps in a stream of numbered packets, asks for them with NACKs and hands the packets on in
 * order. on_packet notes the gaps a packet reveals, has scan ask for those three numbers back,
 * then passes the packet through the reorder queue; tick asks again and gives up on what stays
 * missing. window_ holds the missing numbers, not the received ones, while the queue keeps packets
 * and markers, which let the run go on past numbers no longer awaited. Gaps that FEC can rebuild
 * are left out of the NACKs. Numbers wrap at 16 bits, so differences decide their order.
 */
#include "asproxy/loss_control.h"

#include <algorithm>

namespace tvn {

namespace {

constexpr uint32_t kFlushGap = 50;
constexpr uint32_t kMaxNacks = 512;
constexpr uint32_t kTimerListRoom = 1022;
constexpr uint8_t kGiveUpCount = 14;
constexpr uint32_t kOutputMax = 1024;

// Order on the wrapping number circle: after(2, 65535) holds with d = 3, and numbers 0x8000 apart
// are after each other in neither direction.
bool after(uint16_t a, uint16_t b) {
    const uint16_t d = static_cast<uint16_t>(a - b);
    return d != 0 && d < 0x8000;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Retransmission delay

void retrans_delay_estimator_t::clear() {
    // estimate_ is left alone, so the last published delay stays in use while new samples gather.
    for (auto& s : slots_)
        s.used = false;
    buckets_.fill(0);
    min_ = max_ = samples_ = 0;
}

void retrans_delay_estimator_t::update_any(uint16_t sequence, uint32_t now, bool fresh) {
    if (!started_ || now - last_update_ > 5000) {
        clear();
        last_fresh_ = sequence;
    }
    started_ = true;
    last_update_ = now;
    if (fresh) {
        const auto n = static_cast<int16_t>(sequence - last_fresh_);
        // Numbers skipped by a fresh packet are marked with the present time, from which a later
        // retransmission is measured. With last_fresh_ 100, sequence 103 marks 101 and 102. A step
        // of 1 skips nothing; a step back or above 50 drops the history.
        if (n >= 2 && n <= 50) {
            for (int16_t k = 1; k < n; ++k)
                mark(static_cast<uint16_t>(last_fresh_ + k), now);
        } else if (n <= 0 || n > 50) {
            clear();
        }
        mark(sequence, now);
        last_fresh_ = sequence;
        return;
    }
    if (static_cast<uint16_t>(last_fresh_ - sequence) <= 50) {
        const slot_t& s = slots_[sequence & 0x3ff];
        if (s.used && s.sequence == sequence && now - s.time <= 5000) add_sample(now - s.time, now);
        return;
    }
    clear();
    last_fresh_ = sequence;
}

void retrans_delay_estimator_t::add_sample(uint32_t sample, uint32_t now) {
    sample = std::min<uint32_t>(sample, 1999);
    if (samples_ == 0) {
        window_start_ = now;
        min_ = max_ = sample;
    }
    min_ = std::min(min_, sample);
    max_ = std::max(max_, sample);
    ++buckets_[sample / 50];
    ++samples_;
    if (now - window_start_ <= 5000) return;
    // The upper tail: from the largest sample's bucket down, until the share passes the rule.
    const uint32_t rule = samples_ < 20 ? 500 : 200;
    // Take 20 samples, 4 of them at 150 to 199 ms and 16 at 100 to 149: bucket 3 gives 200 per
    // mille, not above the rule, bucket 2 brings it to 1000, and the estimate is 150, the upper
    // edge of bucket 2. The smallest sample's bucket ends the walk at the latest.
    uint32_t sum = 0;
    for (uint32_t b = max_ / 50;; --b) {
        sum += buckets_[b];
        if (sum * 1000 / samples_ > rule || b == min_ / 50) {
            estimate_ = b * 50 + 50;
            break;
        }
    }
    buckets_.fill(0);
    samples_ = 0;
    window_start_ = now;
}

// ---------------------------------------------------------------------------------------------

loss_control_receiver_t::loss_control_receiver_t(loss_control_receiver_sink_it* sink, uint8_t stream,
                                                 uint8_t retry_limit, qos_clock_fn clock, bool arm_timer)
    : sink_(sink), stream_(stream), clock_(std::move(clock)), timer_(0, nullptr), retry_limit_(retry_limit) {
    out_.reserve(kOutputMax);
    out_places_.reserve(kOutputMax);
    if (arm_timer) timer_.schedule(this, kTickMs, 0, true);
}

loss_control_receiver_t::~loss_control_receiver_t() {
    timer_.cancel();
    for (uint32_t p = 0; p < state_.size(); ++p)
        recycle(p);
}

loss_control_receiver_t::counters_t loss_control_receiver_t::take_counters() {
    counters_t c = counters_;
    const uint32_t interval = counters_.nack_interval;
    counters_ = counters_t();
    counters_.nack_interval = interval;
    return c;
}

void loss_control_receiver_t::reset_after_silence(uint16_t s) {
    for (auto& slot : window_)
        slot = slot_t();
    gaps_.clear();
    outstanding_ = 0;
    // s becomes the number expected next, so the silence leaves no gap. The queue is cleared
    // before next_ moves because the walk over held places starts at next_.
    highest_ = static_cast<uint16_t>(s - 1);
    clear_queue();
    next_ = end_ = s;
    pending_acks_.clear();
    groups_.reset(clock_());
}

// Returns false for a packet nobody waits for. Otherwise *drop is 0 when the packet itself goes on
// now, ahead of the *count packets in *packets that it released; 255 means it was held, is in the
// list itself or goes no further.
bool loss_control_receiver_t::on_packet(uint16_t s, uint8_t flags, uint8_t* packet, size_t length,
                                        uint8_t* drop, uint32_t* count, const qos_packet_view_t** packets,
                                        Corvane::PacketRef* lent) {
    const uint32_t now = clock_();
    const bool retransmitted = (flags & 1) != 0;
    // Gives back what the previous call handed out, so the caller must be done with those views
    // before calling again.
    release_outputs();
    *drop = 255;
    *count = 0;
    *packets = nullptr;
    if (!retransmitted) fresh_ = true;
    if (seen_packet_ && now - last_packet_ > kSilenceMs) reset_after_silence(s);
    seen_packet_ = true;
    last_packet_ = now;

    bool fed = false;
    bool feed_estimator = !retransmitted;
    const uint16_t expected = static_cast<uint16_t>(highest_ + 1);
    const auto ahead = static_cast<uint16_t>(s - expected);
    if (ahead < 0x8000) {
        if (ahead > kFlushGap) {
            // Far ahead: whatever waits goes out with it, and the window starts again.
            flush(s, packet, length, lent);
            for (auto& slot : window_)
                slot = slot_t();
            gaps_.clear();
            outstanding_ = 0;
            highest_ = s;
            *drop = 255;
            *count = static_cast<uint32_t>(out_.size());
            *packets = out_.data();
            return true;
        }
        for (uint16_t k = expected; k != s; ++k) {
            window_[k & 0x3ff] = {k, 0, now};
            gaps_.push_back(k);
        }
        // A packet in order leaves one number to look at, three back.
        const auto from = static_cast<uint16_t>(highest_ - 2), to = static_cast<uint16_t>(s - 3);
        // Numbers are looked at once they lie three back. With highest_ 100, packet 104 scans 98
        // to 101, so 101 can be asked for now; 102 and 103 wait for packets 105 and 106.
        if (from != to || unasked_gap(from)) scan(from, to, now, packet, length, &fed);
        highest_ = s;
    } else {
        slot_t& slot = window_[s & 0x3ff];
        if (slot.sequence != s) {
            ++counters_.duplicates;
            ++counters_.packets_in;
            if (retransmitted) ++counters_.retransmissions_in;
            return false;
        }
        const uint8_t asked = slot.nacks;
        slot = slot_t();
        if (retransmitted && outstanding_ > 0) --outstanding_;
        // A packet asked for once can be matched to its request; after several requests the delay
        // could belong to any of them, so it gives no sample.
        if (asked == 1) feed_estimator = true;
    }
    if (feed_estimator) estimator_.update(s, now, !retransmitted);
    // scan may have fed the packet already, and a second feed would count it twice in its group.
    if (!fed && groups_on()) feed_groups(s, packet, length);

    // Without its bytes the packet only uses up its number: the queue steps past it, but nothing
    // is passed on.
    if (fec_option_ && peer_fec_ && packet != nullptr && is_header_only(packet, length)) packet = nullptr;
    *drop = enqueue(s, packet, length, lent);
    *count = static_cast<uint32_t>(out_.size());
    *packets = out_.data();

    ++counters_.packets_in;
    if (retransmitted) ++counters_.retransmissions_in;
    counters_.passed_on += *count + (*drop == 0 ? 1 : 0);
    return true;
}

// Gaps revealed at least three numbers back are asked for now (the nearer ones may just be
// reordered).
void loss_control_receiver_t::scan(uint16_t from, uint16_t to, uint32_t now, uint8_t* packet, size_t length,
                                   bool* fed) {
    nack_list_.clear();
    const auto span = static_cast<uint16_t>(to - from);
    if (span < 0x8000) {
        for (uint16_t i = 0, k = from; i <= span; ++i, ++k) {
            if (!unasked_gap(k)) continue;
            slot_t& slot = window_[k & 0x3ff];
            // The groups learn of the packet before a gap is judged, so that an FEC packet can
            // cover the gap it reveals. to lies three behind the packet, hence to + 3.
            if (!*fed) {
                *fed = true;
                feed_groups(static_cast<uint16_t>(to + 3), packet, length);
            }
            // Counted before the FEC test because left_to_fec takes the gap off again.
            ++outstanding_;
            if (left_to_fec(k)) continue;
            slot.nacks = 1;
            slot.time = now;
            append_nack(k);
        }
    }
    if (!nack_list_.empty()) send_nacks();
}

void loss_control_receiver_t::feed_groups(uint16_t sequence, uint8_t* packet, size_t length) {
    if (!fec_option_ || !peer_fec_ || packet == nullptr) return;
    if (is_header_only(packet, length)) {
        ++counters_.header_only;
        return;
    }
    const uint8_t completed = groups_.feed(sequence, packet, length, clock_());
    if (completed) {
        counters_.fec_group_packets += completed;
        ++counters_.fec_groups;
    }
    // Acknowledgements leave only with a NACK list: on a loss-free stream they would pile up
    // for the whole session. Keep the newest six pdus' worth.
    if (pending_acks_.size() > kMaxPendingAcks)
        pending_acks_.erase(pending_acks_.begin(), pending_acks_.end() - kMaxPendingAcks);
}

// More than a test: on true it closes the gap and lets the queue step past the number, so that
// later packets need not wait for it and no NACK is sent.
bool loss_control_receiver_t::left_to_fec(uint16_t sequence) {
    if (!fec_option_ || !peer_fec_ || !groups_.is_recoverable(sequence & 0x3ff, sequence)) return false;
    ++counters_.left_to_fec;
    put_marker(sequence, marker_mode::appending);
    window_[sequence & 0x3ff] = slot_t();
    if (outstanding_ > 0) --outstanding_;
    return true;
}

void loss_control_receiver_t::append_nack(uint16_t sequence) {
    nack_list_.push_back(sequence);
    if (nack_list_.size() >= kMaxNacks) send_nacks();
}

void loss_control_receiver_t::send_nacks() {
    send_group_acks();
    if (sink_ && !nack_list_.empty()) {
        // One pdu serves every list: the list lends it its numbers for the sends and takes
        // them back, so that a NACK costs no allocation of its own.
        nack_pdu_.stream = stream_;
        nack_pdu_.sequences.swap(nack_list_);
        for (uint8_t i = 0; i < repeat_; ++i)
            sink_->send_nack(nack_pdu_);
        nack_pdu_.sequences.swap(nack_list_);
    }
    nack_list_.clear();
}

void loss_control_receiver_t::send_group_acks() {
    if (sink_ == nullptr || pending_acks_.empty()) return;
    const size_t n = std::min<size_t>(pending_acks_.size(), group_ack_t::kMaxCount);
    const group_ack_t pdu(stream_,
                          std::vector<group_ack_entry_t>(pending_acks_.begin(), pending_acks_.begin() + n));
    pending_acks_.erase(pending_acks_.begin(), pending_acks_.begin() + n);
    for (uint8_t i = 0; i < repeat_; ++i)
        sink_->send_group_ack(pdu);
}

void loss_control_receiver_t::take_abandon_ext(uint8_t* packet, size_t length) {
    if (!fec_option_ || !peer_fec_ || packet == nullptr) return;
    uint8_t m = 0, flags = 0;
    if (read_media_offset(packet, length, &m) != 0 || m <= 20 || !read_ext_flags(packet, length, &flags))
        return;
    uint16_t value = 0;
    if (!tvn::take_abandon_ext(packet, length, flags, m, &value) || value == 0x8000) return;
    slot_t& slot = window_[value & 0x3ff];
    // Only a number still waited for is closed; the packets held behind it go out with a later
    // packet, as put_marker releases none.
    if (slot.sequence != value) return;
    if (outstanding_ > 0) --outstanding_;
    slot = slot_t();
    put_marker(value, marker_mode::sorted);
    ++counters_.abandon_hits;
}

void loss_control_receiver_t::tick() {
    if (outstanding_ == 0) return;
    const uint32_t now = clock_();
    const uint32_t u = unit_ & 0x7f;
    // A unit of 0 gives 30, 1 gives 48, 3 gives 120; an estimate of 150 then raises 120 to 150.
    // Asking again sooner than a retransmission takes to arrive could only bring duplicates.
    uint32_t interval = u == 0 ? 30 : (u <= 1 ? 48 * u : 40 * u);
    interval = std::max(interval, estimator_.estimate());
    counters_.nack_interval = interval;
    nack_list_.clear();

    uint32_t given_up = 0;
    const uint32_t span = std::min<uint32_t>(static_cast<uint16_t>(end_ - next_), kWindow);
    // Only the gaps are visited, in sequence order: the list drops the ones that were filled,
    // given up or left behind by a forced release, and keeps the ones still waiting.
    size_t kept = 0;
    for (size_t g = 0; g < gaps_.size(); ++g) {
        const uint16_t k = gaps_[g];
        slot_t& slot = window_[k & 0x3ff];
        if (slot.sequence != k) continue;
        const uint32_t i = static_cast<uint16_t>(k - next_);
        if (i >= 0x8000) continue;  // behind the queue's start: no longer waited for
        gaps_[kept++] = k;
        if (i > span || i >= kWindow || now - slot.time <= interval) continue;
        if (slot.nacks < retry_limit_) {
            if (slot.nacks == 0) continue;  // on_packet asks for it first
            if (nack_list_.size() < kTimerListRoom && !left_to_fec(k)) {
                append_nack(k);
                ++slot.nacks;
                slot.time = now;
            }
            continue;
        }
        // At the limit a gap is dropped once fresh packets show the stream is alive. Without them
        // it gets more ticks: from a limit of 5, ten ticks raise nacks to 15 and the eleventh
        // gives up.
        if (fresh_ || slot.nacks > kGiveUpCount) {
            ++counters_.given_up;
            ++given_up;
            slot = slot_t();
            put_marker(k, marker_mode::sorted);
            --kept;
        } else {
            ++slot.nacks;
        }
    }
    gaps_.resize(kept);
    outstanding_ = outstanding_ > given_up ? outstanding_ - given_up : 0;
    if (!nack_list_.empty()) send_nacks();
    fresh_ = false;
}

// ---------------------------------------------------------------------------------------------
// The reorder queue

void loss_control_receiver_t::release_outputs() {
    out_.clear();
    for (const uint32_t p : out_places_)
        recycle(p);
    out_places_.clear();
}

// A null packet leaves a marker. A lent buffer is taken over and released in recycle; otherwise
// the bytes are copied into the place's own vector, which takes memory from spare_ when it has
// none. The view points into that storage until recycle.
void loss_control_receiver_t::keep(uint32_t p, const uint8_t* packet, size_t length,
                                   Corvane::PacketRef* lent) {
    if (packet == nullptr) {
        state_[p] = place_t::marker;
        return;
    }
    state_[p] = place_t::packet;
    if (lent != nullptr && *lent) {
        Corvane::CSimpleBuffer* buffer = lent->Release();
        held_[p] = {buffer->GetData(), length, buffer};
        return;
    }
    std::vector<uint8_t>& copy = copies_[p];
    if (copy.capacity() == 0 && !spare_.empty()) {
        copy = std::move(spare_.back());
        spare_.pop_back();
    }
    copy.assign(packet, packet + length);
    held_[p] = {copy.data(), length, nullptr};
}

void loss_control_receiver_t::recycle(uint32_t p) {
    const place_t was = std::exchange(state_[p], place_t::free);
    if (was != place_t::packet && was != place_t::out) return;
    qos_packet_view_t& held = held_[p];
    if (held.buffer != nullptr) {
        std::exchange(held.buffer, nullptr)->Release();
        return;
    }
    std::vector<uint8_t>& copy = copies_[p];
    if (copy.capacity() != 0 && spare_.size() < kWindow) spare_.push_back(std::move(copy));
    copy.clear();
}

void loss_control_receiver_t::emit(uint32_t p) {
    // queued_ counts held places, not those handed out. A marker ends here; a packet's place stays
    // taken as out until release_outputs, because the caller still reads its bytes.
    --queued_;
    if (state_[p] == place_t::marker || out_.size() >= kOutputMax) {
        recycle(p);
        return;
    }
    state_[p] = place_t::out;
    put_out(p);
}

void loss_control_receiver_t::hold(uint16_t s, const uint8_t* packet, size_t length,
                                   Corvane::PacketRef* lent) {
    const uint32_t p = place(s);
    if (state_[p] != place_t::free) free_place(p);
    ++queued_;
    keep(p, packet, length, lent);
}

// What is still in the place (not handed on) is recycled.
void loss_control_receiver_t::free_place(uint32_t p) {
    recycle(p);
    --queued_;
}

void loss_control_receiver_t::put_out(uint32_t p) {
    out_.push_back(held_[p]);
    out_places_.push_back(p);
}

// Every held place from next_ on, in order, until none is left (nothing is held before next_).
template <class Each>
void loss_control_receiver_t::for_each_held(Each each) {
    // Ends only because each lowers queued_, as free_place and emit do; a callback that left it
    // alone would loop forever.
    for (uint16_t k = next_; queued_ > 0; ++k)
        if (const uint32_t p = place(k); state_[p] != place_t::free) each(p);
}

void loss_control_receiver_t::clear_queue() {
    for_each_held([this](uint32_t p) { free_place(p); });
}

uint8_t loss_control_receiver_t::enqueue(uint16_t s, const uint8_t* packet, size_t length,
                                         Corvane::PacketRef* lent) {
    uint8_t drop = 255;
    // The packet in turn is not stored: 0 tells the caller to pass it on itself, and the held run
    // behind it follows. With next_ 10 and 11 and 12 held, packet 10 releases both and next_
    // becomes 13.
    if (s == next_) {
        if (packet) drop = 0;
        const bool end_followed = end_ == next_;
        ++next_;
        if (end_followed) end_ = next_;
        release_run(false);
    } else if (after(s, next_)) {
        hold(s, packet, length, lent);
        if (after(s, end_)) end_ = s;
        release_run(queued_ > kWindow);
    }
    return drop;
}

void loss_control_receiver_t::release_run(bool forced) {
    // A forced run skips the missing numbers up to the first held one; tick drops those gaps
    // later, as they lie behind next_. The search ends because queued_ is above 0.
    if (forced && queued_ > 0)
        while (state_[place(next_)] == place_t::free)
            ++next_;
    while (queued_ > 0 && out_.size() < kOutputMax) {
        const uint32_t p = place(next_);
        if (state_[p] == place_t::free) break;
        emit(p);
        ++next_;
    }
    if (queued_ == 0) end_ = next_;
}

void loss_control_receiver_t::flush(uint16_t s, const uint8_t* packet, size_t length,
                                    Corvane::PacketRef* lent) {
    release_outputs();
    for_each_held([this](uint32_t p) { emit(p); });
    // The packet comes last, behind the older ones, in a place of its own: its regular place may
    // still be taken by one just emitted.
    if (packet != nullptr && out_.size() < kOutputMax) {
        keep(kFlushPlace, packet, length, lent);
        state_[kFlushPlace] = place_t::out;
        put_out(kFlushPlace);
    }
    next_ = static_cast<uint16_t>(s + 1);
    end_ = next_;
}

// Appending: the marker of a loss found as packets arrive, normally beyond everything held.
// Sorted: one found later (given up, abandoned), which matters only when something held is
// beyond it; a place already used keeps what it holds.
void loss_control_receiver_t::put_marker(uint16_t s, marker_mode mode) {
    if (s == next_) {
        // The number at the head needs no marker; next_ just steps over it, and the held packets
        // after it wait for the next release_run.
        ++next_;
        if (queued_ == 0) end_ = next_;
        return;
    }
    if (!after(s, next_)) return;
    const bool beyond_all = queued_ == 0 || !after(end_, s);
    if (beyond_all && mode == marker_mode::sorted) return;
    if (state_[place(s)] != place_t::free) return;
    hold(s, nullptr, 0, nullptr);
    if (after(s, end_)) end_ = s;
}

}  // namespace tvn
