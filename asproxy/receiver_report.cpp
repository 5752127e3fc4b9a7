/*
 * Turns the packets of one stream or class into loss, jitter, bit rate and delay figures on two
 * time scales. account() feeds the running interval packet by packet, compute() closes it into the
 * record and adds it to the sums of the 5 s period, and restart() opens the next interval. That
 * restart wipes the record, so it has to be read first. The period methods then turn the sums into
 * averages, judge the loss and hand everything over as one block of big-endian fields. The delay
 * trend and the lifetime totals carry on across intervals.
 */
#include "asproxy/receiver_report.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/platform/util/byte_order.h"

namespace tvn {

namespace {

// a comes after b in 16-bit serial order.
bool seq_after(uint16_t a, uint16_t b) {
    // The subtraction wraps, so the order holds across 65535: a = 2 and b = 65534 give 4, which
    // counts as after. Equal numbers and distances of 0x8000 or more do not.
    const uint16_t d = static_cast<uint16_t>(a - b);
    return d != 0 && d < 0x8000;
}

constexpr int64_t kTrendRestartMs = 10000;

}  // namespace

receiver_report_t::receiver_report_t(uint8_t report_class, uint8_t stream, uint8_t kind,
                                     uint32_t stream_value)
    : class_(report_class), stream_(stream), stream_value_(stream_value) {
    record_.kind = kind;
    // A slot counts as missing until a packet clears it, so the maps start out filled with 1.
    for (auto& s : spaces_)
        s.missing.fill(1);
    block_[0] = 255;
    block_[1] = 255;
    block_[2] = 2;
}

bool receiver_report_t::account(uint32_t now, const qos_packet_header_t& header, uint32_t bytes,
                                uint16_t sequence) {
    bytes_ += bytes;
    // A retransmission adds to the bit rate only; its late arrival and old number would distort
    // jitter, delay trend and loss.
    if (header.retransmitted()) return false;

    // Jitter needs an earlier packet in either space. The smaller of the two wrapped differences
    // is the distance between the timestamps, whichever is later. Sent 40 ms apart, arrived 56 ms
    // apart, with a jitter of 8 so far: 16 / 8 + 7 = 9.
    if (!(spaces_[0].first && spaces_[1].first)) {
        const uint32_t forward = header.timestamp - last_timestamp_,
                       backward = last_timestamp_ - header.timestamp;
        const double sent = std::min(forward, backward);
        const double arrived = static_cast<double>(static_cast<int32_t>(now - last_arrival_));
        jitter_ = static_cast<float>(std::fabs(sent - arrived) * 0.125 + jitter_ * 7 * 0.125);
    } else {
        jitter_ = 0;
    }
    update_delay_trend(header.timestamp, now);

    space_t& s = spaces_[header.loss_controlled() ? 1 : 0];
    ++s.count;
    if (s.first) {
        s.first = false;
        s.lowest = s.highest = s.base = sequence;
    } else {
        if (track_lowest_ && seq_after(s.lowest, sequence)) s.lowest = sequence;
        if (seq_after(sequence, s.highest)) s.highest = sequence;
    }
    bool jump = false;
    // This wraps too, so a number before the base, such as 99 with base 100, gives 65535 and is a
    // jump. By then the packet has already changed the count and perhaps the highest number.
    const uint16_t offset = static_cast<uint16_t>(sequence - s.base);
    if (offset >= kMapSlots) {
        jump = true;
    } else {
        s.missing[offset] = 0;
        s.last_offset = offset;
    }
    last_arrival_ = now;
    last_timestamp_ = header.timestamp;
    return jump;
}

void receiver_report_t::update_delay_trend(uint32_t timestamp, uint32_t now) {
    if (trend_started_) {
        const int64_t elapsed = static_cast<int32_t>(now - trend_t_);
        // Positive when the packets arrived further apart than they were sent, which means that
        // delay is building up.
        const int64_t change = elapsed - static_cast<int32_t>(timestamp - trend_ts_);
        if (elapsed > kTrendRestartMs || change > kTrendRestartMs || change < -kTrendRestartMs) {
            // A gap or a clock step: the next packet starts the estimate afresh.
            trend_started_ = false;
            trend_acc_ = 0;
            trend_ = 0;
            return;
        }
        // Sent 20 ms and arrived 30 ms apart: the accumulator gains 10 * 1024 - 30 * 4 = 10120,
        // and the trend rises from 0 to about 1.24. The second term drains about 0.4 % of the
        // elapsed time, and the floor at 0 keeps early packets from building up credit.
        trend_acc_ = std::max<int64_t>(0, trend_acc_ + change * 1024 - elapsed * 4);
        trend_ = std::max(0.0, trend_ + (static_cast<double>(trend_acc_) / 1024 - trend_) / 8);
        max_trend_ = std::max(max_trend_, static_cast<uint32_t>(trend_));
    }
    trend_started_ = true;
    trend_ts_ = timestamp;
    trend_t_ = now;
}

void receiver_report_t::compute(uint32_t now) {
    active_ = false;
    qos_report_record_t& r = record_;
    uint32_t expected = 0;
    // Kind 1 takes its numbers as counted from 0 in the plain space alone, and its interval ends
    // with the last packet instead of now.
    if (r.kind == 1) {
        r.duration = last_arrival_ - interval_start_;
        expected = spaces_[0].count ? spaces_[0].highest + 1u : 0;
    } else {
        r.duration = now - interval_start_;
        // The 16-bit cast keeps the span right across a wrap: lowest 65534 and highest 1 give 4
        // expected packets.
        for (const auto& s : spaces_)
            if (s.count && !seq_after(s.lowest, s.highest))
                expected += static_cast<uint16_t>(s.highest - s.lowest) + 1u;
    }
    r.expected = expected;
    // Bytes over milliseconds: 37500 bytes in 300 ms are 1000000 bit/s.
    r.bit_rate = r.duration ? static_cast<uint32_t>(bytes_ * 8000 / r.duration) : 0;
    r.jitter = static_cast<uint32_t>(std::lround(jitter_));
    r.last_timestamp = last_timestamp_;
    r.since_last = static_cast<int32_t>(now - last_arrival_) > 0 ? now - last_arrival_ : 0;
    r.delay_trend = max_trend_;
    // Compares against r.expected and sets r.lost, so it has to run after the one and before the
    // sums.
    fill_loss_map();

    sum_expected_ += r.expected;
    sum_lost_ += r.lost;
    total_expected_ += r.expected;
    total_lost_ += r.lost;
    sum_jitter_ += r.jitter;
    sum_delay_ += r.delay_trend;
    sum_bit_rate_ += r.bit_rate;
    ++reports_;
    if (r.expected >= 1 && r.expected <= 65534) {
        window_loss_ = window_.add(r.expected, r.lost);
        max_window_loss_ = std::max(max_window_loss_, window_loss_);
    }
    max_ll_ = std::max(max_ll_, r.ll);
}

// One bit per slot of each space that has packets, plain first, each space's slots from its
// base to its last packet's offset, with the transitions between consecutive slots (a virtual
// received slot before the first).
void receiver_report_t::fill_loss_map() {
    qos_report_record_t& r = record_;
    r.rr = r.rl = r.lr = r.ll = 0;
    r.map_bits = r.map_bytes = 0;
    r.lost = 0;
    r.map.fill(0);
    const space_t& plain = spaces_[0];
    const space_t& controlled = spaces_[1];
    // Leaves the record with no loss and an empty map, either because no space got past its base
    // or because the offsets do not fit the expected count.
    if ((plain.last_offset == 0 && controlled.last_offset == 0) ||
        plain.last_offset + controlled.last_offset >= r.expected)
        return;

    uint32_t parts[2] = {plain.count ? plain.last_offset + 1 : 0,
                         controlled.count ? controlled.last_offset + 1 : 0};
    // Two full spaces would make 10000 bits, which no report may carry: the larger space's
    // oldest slot goes, so the report still leaves.
    uint32_t skip[2] = {0, 0};
    if (parts[0] + parts[1] > kQosMaxMapBits) {
        const int larger = parts[1] > parts[0] ? 1 : 0;
        skip[larger] = parts[0] + parts[1] - kQosMaxMapBits;
    }
    uint32_t bit = 0;
    for (int k = 0; k < 2; ++k) {
        const space_t& s = spaces_[k];
        uint8_t before = 0;  // received
        for (uint32_t i = 0; i < parts[k]; ++i) {
            const uint8_t now = s.missing[i];
            // Each missing slot is entered once, from a received or from a missing one, so rl + ll
            // is the loss. Received, missing, missing, received gives rr, rl, ll and lr of 1 each,
            // lost 2 and map byte 0x60. Counting comes before the skip, so slots cut from the map
            // still count.
            if (!before && !now) ++r.rr;
            if (!before && now) ++r.rl;
            if (before && !now) ++r.lr;
            if (before && now) ++r.ll;
            before = now;
            if (i < skip[k]) continue;
            if (now) r.map[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
            ++bit;
        }
    }
    r.map_bits = static_cast<uint16_t>(bit);
    r.map_bytes = bit ? static_cast<uint16_t>((bit - 1) / 8 + 1) : 0;
    r.lost = static_cast<uint32_t>(r.rl) + r.ll;
}

uint32_t loss_window_t::add(uint32_t expected, uint32_t lost) {
    pairs_.emplace_back(expected, lost);
    uint64_t sum_expected = 0, sum_lost = 0;
    for (const auto& [e, l] : pairs_) {
        sum_expected += e;
        sum_lost += l;
    }
    // With (30, 3), (30, 0) and (30, 6) the first pair goes, as 60 packets remain; the second
    // stays, as only 30 would. The rate is 6 * 1000 / 60 = 100.
    while (pairs_.size() > 1 && sum_expected - pairs_.front().first > kPackets) {
        sum_expected -= pairs_.front().first;
        sum_lost -= pairs_.front().second;
        pairs_.pop_front();
    }
    // Dividing by at least 50 damps small samples: one loss in 10 packets gives 20 per mille, not
    // 100.
    rate_ = static_cast<uint32_t>(std::min<uint64_t>(1000, sum_lost * 1000 / std::max<uint64_t>(sum_expected, 50)));
    if (pairs_.size() > kPackets) pairs_.clear();
    return rate_;
}

void receiver_report_t::restart(bool full, uint32_t now) {
    interval_start_ = now;
    active_ = true;
    bytes_ = 0;
    const uint8_t kind = record_.kind;
    record_ = qos_report_record_t();
    record_.kind = kind;
    max_trend_ = 0;
    for (auto& s : spaces_) {
        s.missing.fill(1);
        s.count = 0;
        s.last_offset = 0;
        // Starting right behind the highest number charges a loss at the border to the new
        // interval. For kind 0 with highest 10, a next packet 13 gives 3 expected and slots 0 and
        // 1 missing.
        s.lowest = static_cast<uint16_t>(s.highest + 1);
        s.base = kind == 0 ? static_cast<uint16_t>(s.highest + 1) : 0;
        // After a full restart the next packet sets lowest, highest and base anew, so the gap
        // before it is not counted as loss.
        s.first = full;
    }
    if (full) track_lowest_ = true;
}

void receiver_report_t::set_network_info(uint32_t first, uint32_t second, uint8_t level,
                                         uint8_t stream_level) {
    block_[1] = level;
    block_[2] = stream_level;
    store_be(block_.data() + 4, first);
    store_be(block_.data() + 20, second);
}

// A period without expected packets leaves both outputs untouched. Otherwise the smoothed loss
// moves a quarter of the way: 40 before and 200 now give (200 + 120) / 4 = 80.
void receiver_report_t::close_period(uint8_t* lowest_level, uint32_t* smoothed_loss) {
    if (reports_ == 0 || sum_expected_ == 0) return;
    avg_jitter_ = static_cast<uint32_t>(sum_jitter_ / reports_);
    avg_delay_ = static_cast<uint32_t>(sum_delay_ / reports_);
    avg_bit_rate_ = static_cast<uint32_t>(sum_bit_rate_ / reports_);
    loss_rate_ = static_cast<uint32_t>(sum_lost_ * 1000 / sum_expected_);
    // The level forced to 0 here stays in the block until set_network_info() writes it again.
    if (loss_rate_ > 500 || avg_delay_ > 5000) {
        block_[1] = 0;
        *lowest_level = 0;
    }
    *smoothed_loss = (loss_rate_ + 3 * *smoothed_loss) / 4;
}

void receiver_report_t::update_loss_trend() {
    if (stream_value_ != 0) return;
    if (loss_rate_ <= 300) {
        loss_trend_ = 0;
        loss_history_ = 0;
        return;
    }
    // The history collects the hundreds of each bad period as decimal digits: rates of 450 and
    // then 820 give a trend of 1 + 3 = 4 and a history of 48.
    loss_trend_ += loss_rate_ > 700 ? 3 : loss_rate_ > 500 ? 2 : 1;
    loss_history_ = loss_history_ * 10 + loss_rate_ / 100;
}

void receiver_report_t::hand_over_network_block(qos_receiver_sink_it* sink, uint8_t lowest_level) {
    uint8_t* b = block_.data();
    b[0] = lowest_level;
    b[3] = 0;
    store_be(b + 8, loss_rate_);
    store_be(b + 12, max_window_loss_);
    store_be(b + 16, max_ll_);
    store_be(b + 18, uint16_t{0});  // then the second value, kept from the network information
    store_be(b + 24, avg_jitter_);
    store_be(b + 28, avg_delay_);
    store_be(b + 32, avg_bit_rate_);
    std::fill(b + 36, b + 52, 0);
    store_be(b + 52, total_expected_);
    store_be(b + 56, total_lost_);
    if (sink) {
        qos_command_block_t command;
        command.command = kQosNetworkBlock;
        command.size = kNetworkBlock;
        // Points into the member block, which later calls overwrite.
        command.data = b;
        sink->on_command(stream_, command);
    }
    // Two periods above 700 per mille already reach 6 and start the trend over; the history is
    // kept. The period's values are cleared from here on, even without a sink, so the other two
    // period methods must have run before.
    if (loss_trend_ > 5) loss_trend_ = 0;
    sum_expected_ = sum_lost_ = sum_jitter_ = sum_delay_ = sum_bit_rate_ = 0;
    reports_ = 0;
    loss_rate_ = 0;
    max_window_loss_ = 0;
    max_ll_ = 0;
}

}  // namespace tvn
