// The reception statistics of one stream (stream report) or one packet class (class report) of
// a share data connection: the report record the QoS receiver sends back every report cycle,
// and the 5 s aggregates it passes on as a network block.
//
// Packets fall into two sequence spaces, plain and loss-controlled (flags bit 1), each with
// its own lowest, highest and base number and a 5000-slot map of missing slots by offset from
// the base. An offset of 5000 or more is a jump, which the receiver answers with a restart.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <utility>

#include "asproxy/qos_pdu.h"
#include "asproxy/qos_pdus.h"
#include "asproxy/qos_receiver_sink.h"

namespace tvn {

// The loss over the last reports that cover about 50 packets: (expected, lost) pairs, the
// oldest dropped while the others still cover more than 50 packets. A window that has grown to
// more than 50 pairs is emptied and starts again.
class loss_window_t {
public:
    static constexpr uint32_t kPackets = 50;

    // Adds one report's counts; answers the window's loss rate, per mille, at most 1000.
    uint32_t add(uint32_t expected, uint32_t lost);
    uint32_t rate() const { return rate_; }

private:
    std::deque<std::pair<uint32_t, uint32_t>> pairs_;  // (expected, lost)
    uint32_t rate_ = 0;
};

class receiver_report_t {
public:
    static constexpr uint32_t kMapSlots = 5000;
    static constexpr size_t kNetworkBlock = 60;

    receiver_report_t(uint8_t report_class, uint8_t stream, uint8_t kind, uint32_t stream_value);
    virtual ~receiver_report_t() = default;

    // Accounts one packet; true when its offset from the base reached 5000 (a jump).
    bool account(uint32_t now, const qos_packet_header_t& header, uint32_t bytes, uint16_t sequence);
    // Fills the record and the loss statistics of the interval.
    void compute(uint32_t now);
    // A new interval; a full restart also forgets the first packets and tracks the lowest again.
    void restart(bool full, uint32_t now);
    void set_network_info(uint32_t first, uint32_t second, uint8_t level, uint8_t stream_level);

    // The 5 s cycle, in this order.
    void close_period(uint8_t* lowest_level, uint32_t* smoothed_loss);
    void update_loss_trend();
    void hand_over_network_block(qos_receiver_sink_it* sink, uint8_t lowest_level);

    const qos_report_record_t& record() const { return record_; }
    uint8_t report_class() const { return class_; }
    uint8_t stream() const { return stream_; }
    bool active() const { return active_; }
    uint32_t loss_rate() const { return loss_rate_; }  // of the closed period, per mille
    uint32_t window_loss_rate() const { return window_loss_; }
    uint32_t max_window_loss_rate() const { return max_window_loss_; }
    uint32_t loss_trend() const { return loss_trend_; }
    uint32_t loss_history() const { return loss_history_; }
    void reset_loss_trend() { loss_trend_ = loss_history_ = 0; }
    uint32_t delay_trend() const { return static_cast<uint32_t>(trend_); }
    const std::array<uint8_t, kNetworkBlock>& network_block() const { return block_; }

private:
    struct space_t {
        uint32_t count = 0;
        uint16_t lowest = 0, highest = 0, base = 0;
        uint32_t last_offset = 0;
        bool first = true;
        std::array<uint8_t, kMapSlots> missing;
    };

    void update_delay_trend(uint32_t timestamp, uint32_t now);
    void fill_loss_map();

    uint8_t class_, stream_;
    uint32_t stream_value_;
    qos_report_record_t record_;
    bool active_ = false;
    uint32_t interval_start_ = 0;
    uint32_t last_arrival_ = 0;
    uint32_t last_timestamp_ = 0;
    uint64_t bytes_ = 0;
    float jitter_ = 0;
    space_t spaces_[2];
    bool track_lowest_ = true;

    // Delay trend: accumulator in 1/1024 ms, the trend moving an eighth of the way toward it.
    bool trend_started_ = false;
    uint32_t trend_ts_ = 0, trend_t_ = 0;
    int64_t trend_acc_ = 0;
    double trend_ = 0;
    uint32_t max_trend_ = 0;

    // The 5 s period.
    uint64_t sum_expected_ = 0, sum_lost_ = 0, sum_jitter_ = 0, sum_delay_ = 0, sum_bit_rate_ = 0;
    uint32_t reports_ = 0;
    uint32_t total_expected_ = 0, total_lost_ = 0;
    uint32_t loss_rate_ = 0;
    uint32_t avg_jitter_ = 0, avg_delay_ = 0, avg_bit_rate_ = 0;
    loss_window_t window_;
    uint32_t window_loss_ = 0, max_window_loss_ = 0;
    uint16_t max_ll_ = 0;
    uint32_t loss_trend_ = 0, loss_history_ = 0;
    std::array<uint8_t, kNetworkBlock> block_{};
};

}  // namespace tvn
