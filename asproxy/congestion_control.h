// The sending side's rate controller of the QoS protocol: it digests batches of entries built
// from the receiver's reports, tracks round trip, delay growth, loss and received rate, and
// decides the rate to send at, when to decrease it and when to probe for more. Nothing in the
// receiver constructs it; the in-memory closed loop paces its sender with it.
//
// Rates are bit/s, times ms. The owner calls `update` for every batch of reports and sends at
// the handed-out target, or at the probe rate while the flag output is 4 (a probe or a loss
// measurement runs).
//
// Choices where the rules leave the owner free:
// - The owner's first and second rates are the rates the receiver reports, its fourth the
//   rate it sends at (a loss measurement then sends the share of it that got through).
// - A batch entry comes from one report record: the received rate is the record's bit rate,
//   expected and lost packets and the four transition counts are the record's, the delay value
//   is its delay trend, the second delay value its jitter, and the round trip is the time from
//   the record's last sender timestamp to the report's arrival, less the receiver's hold time
//   (`since_last`): see `entry_from_record`.
// - The probing clock starts with the first batch, so the first probe waits a quiet period of
//   the stream, not of the controller's construction.
// - A loss decrease asks the owner for confirmation at most once per 10 s; a confirmation
//   given on any later batch that still matches takes the decrease.
// - A successful probe step clears the count of failed probes, so the wait before the next
//   probe shrinks again; in mode 2, the penalty that `decrease` gives a running probe counts as
//   three failed probes.
// - The end of a rescue hands out state 7 and starts a fast probe from the rate it restored.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "asproxy/qos_pdus.h"
#include "asproxy/receiver_report.h"

namespace tvn {

struct cc_entry_t {
    uint32_t rate = 0;  // received, bit/s
    uint32_t expected = 0, lost = 0;
    uint32_t delay = 0, delay2 = 0;
    uint32_t rtt = 0;
    uint32_t rr = 0, rl = 0, lr = 0, ll = 0;  // transitions: received/lost then received/lost
};

struct cc_batch_t {
    uint32_t interval = 0;  // ms the batch covers
    std::vector<cc_entry_t> entries;
};

// A batch entry from a report record that arrived at `now` (see the header comment).
cc_entry_t entry_from_record(const qos_report_record_t& record, uint32_t now);

// The 10 s statistics: per-batch sums with minima and maxima, closed into averages and a score.
class cc_statistics_t {
public:
    struct closed_t {
        uint32_t batches = 0;
        uint32_t rtt = 0, min_rtt = 0, max_rtt = 0;
        uint32_t delay = 0, max_delay = 0, delay2 = 0;
        uint32_t window_loss = 0, max_window_loss = 0;
        uint32_t rate = 0, first_rate = 0;
        uint32_t loss_rate = 0;      // (received-lost + lost-lost) × 1000 / expected
        uint32_t weighted_loss = 0;  // per mille
        uint32_t burst_ratio = 0;    // lost-lost × 10 / received-lost
        uint32_t burst_patterns = 0;
        uint32_t score = 0;
    };

    void add(uint32_t rtt, uint32_t delay, uint32_t delay2, uint32_t window_loss, uint32_t expected, uint32_t rl,
             uint32_t ll, uint32_t rate, uint32_t first_rate, bool burst_pattern);
    // Averages the window scored at `target` and starts the next one.
    closed_t close(uint32_t target);
    uint32_t batches() const { return batches_; }

    static uint32_t rate_score(uint32_t target);
    static uint32_t rtt_score(uint32_t rtt);
    static uint32_t loss_score(uint32_t weighted_loss);

private:
    uint32_t batches_ = 0, burst_patterns_ = 0;
    uint64_t rtt_ = 0, delay_ = 0, delay2_ = 0, window_loss_ = 0, rate_ = 0, first_rate_ = 0;
    uint64_t expected_ = 0, rl_ = 0, ll_ = 0;
    uint32_t min_rtt_ = UINT32_MAX, max_rtt_ = 0, max_delay_ = 0, max_window_loss_ = 0;
};

class congestion_control_t {
public:
    static constexpr uint32_t kStart = 133120;
    static constexpr uint32_t kFloor = 133120;
    static constexpr uint32_t kRescueCap = 40960;
    static constexpr uint32_t kCeiling = 10485760;
    static constexpr uint32_t kHighMark = 3145728;
    static constexpr uint32_t kMinOutput = 163840;

    // State outputs.
    static constexpr uint8_t kGood = 0, kSteady = 1, kHold = 3, kDecrease = 4, kRescueEnd = 7;

    // What the owner supplies between batches; 0 until set.
    struct owner_t {
        bool confirmed = false;  // the receiver confirmed a loss; cleared after every batch
        uint32_t first_rate = 0, second_rate = 0, fourth_rate = 0;
        uint32_t source_rate = 0;
        uint8_t sub_mode = 0;  // 3 lengthens the probing wait and changes the decrease rule
        uint8_t fast_start = 0;
        uint32_t fast_probe_cap = 0;
        uint32_t override_rate = 0;  // replaces every result when set
        bool high_band = false;
    };

    struct result_t {
        uint32_t target = 0;  // the handed-out rate
        uint8_t state = kSteady;
        uint8_t flag = 1;  // 0 a decrease held at the floor, 4 while a probe or measurement runs
        uint32_t probe_rate = 0;
        bool statistics_closed = false;
        bool confirmation_request = false;
    };

    // A probe's outcome as the sender saw it.
    struct probe_result_t {
        uint32_t probe_rate = 0;
        uint32_t received = 0;  // the rate received over the probe, bit/s
        uint32_t expected = 0, lost = 0;
        uint32_t delay = 0;
        uint32_t echoed = 0, hold = 0, arrival = 0;  // echoed sender time, receiver's hold, arrival
    };
    enum class probe_code_t : uint8_t { success = 0, partial = 1, failure = 2 };

    // Mode 1 allows the fast delay decrease, 2 uses the gentler decrease, 0 allows the rescue.
    explicit congestion_control_t(uint8_t mode);

    result_t update(uint32_t now, bool limited, const cc_batch_t& batch);
    // The round-trip part alone: the quantised smoothed round trip, + 128 above the threshold.
    uint32_t update_rtt(uint32_t now, const cc_batch_t& batch);
    // Sets and answers the target the probe supports; `rtt_out` gets the probe's quantised round trip.
    uint32_t evaluate_probe(const probe_result_t& probe, probe_code_t* code, uint32_t* rtt_out = nullptr);
    // A decrease the owner asks for (at most every 5 s); answers the rate to hand out.
    uint32_t decrease(uint32_t now);
    void enter_rescue(uint32_t now, uint32_t* target);
    void stop_probe(uint32_t now);

    static uint32_t quantise(uint32_t v) { return v < 4064 ? (v + 31) / 32 : 127; }
    static uint32_t dequantise(uint32_t q) { return q * 32; }
    // The cap and probe cap after a loss measurement that found `loss` per mille.
    static std::pair<uint32_t, uint32_t> loss_caps(uint32_t loss);

    owner_t& owner() { return owner_; }
    uint32_t target() const { return target_; }
    uint32_t measured_rate() const { return measured_; }
    uint32_t rtt_baseline() const { return baseline_; }
    uint32_t smoothed_rtt() const { return srtt_; }
    uint32_t base_loss() const { return base_loss_; }
    uint32_t sustained_loss() const { return sustained_; }
    bool rescued() const { return rescued_; }
    // Why the last probe was given up: 1 delay or round trip, 2 loss; 0 before any.
    uint8_t last_abort() const { return last_abort_; }
    bool sustained_loss_seen() const { return sustained_seen_; }
    const cc_statistics_t::closed_t& last_statistics() const { return last_stats_; }
    const std::array<uint32_t, 10>& history() const { return history_; }

private:
    enum class probing_t : uint8_t { none, up, capped, fast, measuring };

    void measure(uint32_t now, uint32_t interval, const cc_batch_t& batch);
    bool limit_check(bool limited_in, uint32_t rate) const;
    void update_delay(uint32_t d);
    void loss_step(uint32_t now, uint32_t interval, uint32_t expected, uint32_t lost, uint32_t rate,
                   uint32_t rl, uint32_t ll);
    void decide(uint32_t now, result_t* r);
    bool loss_trigger(uint32_t now) const;
    void take_loss_decrease(uint32_t now, result_t* r);
    void run_measurement(uint32_t now, uint32_t expected, uint32_t lost);
    void run_probe(uint32_t now, result_t* r);
    void step_probe(uint32_t now);
    void abort_probe(uint32_t now, uint8_t code);
    void end_probe(uint32_t now);
    void start_probe(uint32_t now, probing_t kind);
    uint32_t next_probe_rate(uint32_t target, bool fast) const;
    uint32_t quiet_period() const;
    bool source_allows_probe() const;
    void rescue_step(uint32_t now, result_t* r);
    void start_rescue(uint32_t now, uint32_t baseline);
    uint32_t loss_cut(uint32_t target) const;
    void set_decreased(uint32_t now, uint32_t target);
    uint32_t hand_out(uint32_t now) const;
    uint32_t delay_threshold() const;
    void remember(uint32_t target);

    const uint8_t mode_;
    owner_t owner_;
    uint32_t target_ = kStart;
    bool limited_ = false;

    // Batches.
    uint32_t batches_ = 0;
    uint32_t last_batch_ = 0;
    bool late_ = false;
    uint32_t rtt_ = 0, delay_ = 0, delay2_ = 0;  // the last batch's averages
    uint32_t batch_ll_ = 0;

    // Measured rate.
    std::vector<uint32_t> rates_;
    uint32_t measured_ = 0;

    // Round trip.
    bool rtt_seeded_ = false;
    uint32_t srtt_ = 0, quantised_ = 0, min_rtt_ = 65535, baseline_ = 65535, baseline_reset_ = 0;
    bool above_threshold_ = false;

    // Delay.
    uint32_t delay_base_ = 0, last_accepted_ = 0, previous_delay_ = 0, counter_ = 0;
    bool stable_ = false;
    uint32_t last_unstable_ = 0;
    uint32_t heavy_delay_ = 0;
    bool alarm_ = false, alarm_now_ = false, severe_ = false;
    uint32_t alarm_at_ = 0, severe_at_ = 0;

    // Time sums.
    uint32_t low_delay_time_ = 0, quiet_time_ = 0, light_time_ = 0, heavy_loss_time_ = 0, burst_time_ = 0;

    // Loss.
    loss_window_t window_;
    uint32_t window_rate_ = 0, half_ = 0, slow_ = 0;
    uint32_t base_loss_ = 0;
    uint64_t learn_expected_ = 0, learn_lost_ = 0;
    uint32_t last_learning_ = 0;
    uint64_t heavy_expected_ = 0, heavy_lost_ = 0;
    uint32_t bursts_ = 0;
    bool burst_now_ = false;
    uint32_t sustained_ = 0;
    bool sustained_seen_ = false;
    uint32_t measured_loss_ = 0;  // O of the last measurement
    uint32_t failed_measurements_ = 0;
    bool slow_fell_after_failures_ = false;

    // Decreases.
    uint32_t decreases_ = 0;
    bool ever_decreased_ = false, ever_loss_decreased_ = false, ever_c_event_ = false, ever_c_decrease_ = false;
    uint32_t last_decrease_ = 0, last_loss_decrease_ = 0, last_request_ = 0, last_c_event_ = 0,
             last_c_decrease_ = 0;
    bool ever_requested_ = false;
    bool left_below_measured_ = false;
    uint32_t reduction_start_ = 0;
    bool reduction_ = false;

    // Probing.
    probing_t probing_ = probing_t::none;
    uint32_t probe_rate_ = 0, probe_start_ = 0, last_step_ = 0, probe_clock_ = 0;
    uint32_t previous_probe_target_ = 0;
    uint32_t probes_ = 0;  // failed in a row
    uint32_t best_ = 0;
    uint32_t cap_ = 0;  // the probe cap a probe towards a cap stops at
    uint32_t heavy_at_probe_start_ = 0, bursts_at_probe_start_ = 0;
    uint32_t fast_probes_ = 0;
    uint8_t last_abort_ = 0;

    // Measurement (probing state 3).
    uint32_t measure_start_ = 0;
    uint64_t measure_expected_ = 0, measure_lost_ = 0;

    // Rescue.
    bool rescued_ = false, rescue_recent_ = false;
    uint32_t rescue_remembered_ = 0, rescue_baseline_ = 0, rescue_end_ = 0;

    std::array<uint32_t, 10> history_{};
    cc_statistics_t stats_;
    uint32_t stats_start_ = 0;
    cc_statistics_t::closed_t last_stats_;
};

}  // namespace tvn
