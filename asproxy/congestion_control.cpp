/*
 * Turns batches of receiver reports into a send rate. An update with expected packets measures
 * rate, round trip, delay growth and loss, then decides whether to hold, decrease or probe for
 * more, and hands out a rate derived from target_. Measuring must come first, since the decisions
 * read the clocks and counters it advances. One probe or loss measurement runs at a time, held in
 * probing_ and probe_rate_. Rescue replaces the normal decisions while it lasts; evaluate_probe
 * and decrease change the same target_ outside the batch cycle.
 */
#include "asproxy/congestion_control.h"

#include <algorithm>
#include <numeric>

namespace tvn {

namespace {

uint32_t scale(uint64_t v, uint64_t num, uint64_t den) { return static_cast<uint32_t>(v * num / den); }

// a - b, and 0 where b lies ahead: a clock read from the owner never runs a duration negative.
uint32_t since(uint32_t now, uint32_t then) { return now >= then ? now - then : 0; }

}  // namespace

cc_entry_t entry_from_record(const qos_report_record_t& record, uint32_t now) {
    cc_entry_t e;
    e.rate = record.bit_rate;
    e.expected = record.expected;
    e.lost = record.lost;
    e.delay = record.delay_trend;
    e.delay2 = record.jitter;
    // Signed 64-bit arithmetic can go negative without wrapping: now 5000, last_timestamp 4800 and
    // since_last 150 give 50, while since_last 250 gives -50, raised to 1.
    const int64_t rtt = static_cast<int64_t>(now) - record.last_timestamp - record.since_last;
    e.rtt = rtt < 1 ? 1 : static_cast<uint32_t>(rtt);
    e.rr = record.rr;
    e.rl = record.rl;
    e.lr = record.lr;
    e.ll = record.ll;
    return e;
}

// ---- 10 s statistics ----

void cc_statistics_t::add(uint32_t rtt, uint32_t delay, uint32_t delay2, uint32_t window_loss, uint32_t expected,
                          uint32_t rl, uint32_t ll, uint32_t rate, uint32_t first_rate, bool burst_pattern) {
    ++batches_;
    rtt_ += rtt;
    delay_ += delay;
    delay2_ += delay2;
    window_loss_ += window_loss;
    expected_ += expected;
    rl_ += rl;
    ll_ += ll;
    rate_ += rate;
    first_rate_ += first_rate;
    burst_patterns_ += burst_pattern ? 1 : 0;
    min_rtt_ = std::min(min_rtt_, rtt);
    max_rtt_ = std::max(max_rtt_, rtt);
    max_delay_ = std::max(max_delay_, delay);
    max_window_loss_ = std::max(max_window_loss_, window_loss);
}

// Ten points for each bound reached: 500000 reaches five and scores 50. Below 96000 the 0 also
// zeroes the product in close.
uint32_t cc_statistics_t::rate_score(uint32_t target) {
    static constexpr uint32_t kAtLeast[] = {96000, 160000, 192000, 256000, 384000, 512000,
                                            768000, 1024000, 1536000, 2048000};
    uint32_t score = 0;
    for (uint32_t bound : kAtLeast)
        if (target >= bound) score += 10;
    return score;
}

namespace {

// The score of the first row, from the highest bound down, that `v` reaches; 100 below them all.
template <size_t N>
uint32_t score_at_least(const std::pair<uint32_t, uint32_t> (&rows)[N], uint32_t v) {
    for (const auto& [bound, score] : rows)
        if (v >= bound) return score;
    return 100;
}

}  // namespace

uint32_t cc_statistics_t::rtt_score(uint32_t rtt) {
    static constexpr std::pair<uint32_t, uint32_t> kAtLeast[] = {{1000, 40}, {600, 50}, {350, 60}, {200, 70},
                                                                 {100, 80},  {50, 85},  {20, 90},  {10, 95}};
    return score_at_least(kAtLeast, rtt);
}

uint32_t cc_statistics_t::loss_score(uint32_t weighted_loss) {
    static constexpr std::pair<uint32_t, uint32_t> kAtLeast[] = {{400, 20}, {300, 30}, {200, 40}, {150, 50},
                                                                 {100, 60}, {70, 70},  {30, 80},  {10, 90}};
    return score_at_least(kAtLeast, weighted_loss);
}

// Averages the window, scores it against the target and resets the object for the next window.
// Without batches the averages keep the defaults of closed_t, which avoids a zero divisor.
cc_statistics_t::closed_t cc_statistics_t::close(uint32_t target) {
    closed_t c;
    c.batches = batches_;
    if (batches_ != 0) {
        c.rtt = static_cast<uint32_t>(rtt_ / batches_);
        c.min_rtt = min_rtt_;
        c.max_rtt = max_rtt_;
        c.delay = static_cast<uint32_t>(delay_ / batches_);
        c.max_delay = max_delay_;
        c.delay2 = static_cast<uint32_t>(delay2_ / batches_);
        c.window_loss = static_cast<uint32_t>(window_loss_ / batches_);
        c.max_window_loss = max_window_loss_;
        c.rate = static_cast<uint32_t>(rate_ / batches_);
        c.first_rate = static_cast<uint32_t>(first_rate_ / batches_);
    }
    // A window without loss, or whose losses never follow a received packet, has a zero
    // divisor: its weighted loss and burst ratio are 0 rather than a division fault.
    const uint64_t lost = rl_ + ll_;
    c.loss_rate = expected_ != 0 ? static_cast<uint32_t>(std::min<uint64_t>(lost * 1000 / expected_, 1000)) : 0;
    // Weights the worst window loss by 1 to 2 according to the share of ll_: a maximum of 100 with
    // rl_ 30 and ll_ 10 gives 100 x 50 / 40 = 125.
    c.weighted_loss = lost != 0 ? static_cast<uint32_t>(uint64_t{max_window_loss_} * (rl_ + 2 * ll_) / lost) : 0;
    c.burst_ratio = rl_ != 0 ? static_cast<uint32_t>(ll_ * 10 / rl_) : 0;
    c.burst_patterns = burst_patterns_;
    c.score = rate_score(target) * rtt_score(c.rtt) * loss_score(c.weighted_loss) / 10000;
    *this = cc_statistics_t();
    return c;
}

// ---- the controller ----

congestion_control_t::congestion_control_t(uint8_t mode) : mode_(mode) {}

// Maps a loss in thousandths to a cap for the target and one for a capped probe. The first bound
// above the loss wins: 650 gives 2097152 and 1048576.
std::pair<uint32_t, uint32_t> congestion_control_t::loss_caps(uint32_t loss) {
    static constexpr struct {
        uint32_t below, cap, probe_cap;
    } kCaps[] = {{561, 4194304, 4194304}, {601, 4194304, 2097152}, {641, 2097152, 2097152},
                 {681, 2097152, 1048576}, {711, 1048576, 1048576}, {751, 1048576, 524288}};
    for (const auto& c : kCaps)
        if (loss < c.below) return {c.cap, c.probe_cap};
    return {524288, 524288};
}

// The +50 margin rules up to a baseline of about 150, the 20 percent one above it, and the 400 cap
// from 317 on: 100 gives 150, 200 gives 260.
uint32_t congestion_control_t::delay_threshold() const {
    return std::min<uint32_t>(std::max(baseline_ * 6 / 5 + 20, baseline_ + 50), 400);
}

// Tells whether the target should not be probed higher: the caller says so, the ceiling is
// reached, or the source fills too little of the rate, under 70 percent from kHighMark on and
// under half from half that mark.
bool congestion_control_t::limit_check(bool limited_in, uint32_t rate) const {
    if (limited_in || rate >= kCeiling) return true;
    const uint64_t source = owner_.source_rate;
    if (owner_.high_band && rate >= kHighMark && uint64_t{rate} * 3 / 10 > source) return true;
    if (rate >= kHighMark && source * 10 < uint64_t{rate} * 7) return true;
    if (rate >= kHighMark / 2 && source * 2 < rate) return true;
    // For 60 s after a rescue, counted to the last batch, a rate above the pre-rescue target is
    // limited, but not one of 262144 or less.
    if (rescue_recent_ && since(last_batch_, rescue_end_) < 60000) {
        const uint32_t mark = rescue_remembered_ / 2 > 524289 ? rescue_remembered_ / 2 : 262144;
        if (rate > rescue_remembered_ && rate > mark) return true;
    }
    return false;
}

// Smooths the batch's average round trip with weight 1/4 for the new value (100 then 200 gives
// 125) and refreshes the baseline on which the delay and alarm thresholds rest.
uint32_t congestion_control_t::update_rtt(uint32_t now, const cc_batch_t& batch) {
    uint64_t sum = 0;
    for (const auto& e : batch.entries) sum += e.rtt;
    const uint32_t t = batch.entries.empty() ? 1 : std::max<uint32_t>(static_cast<uint32_t>(sum / batch.entries.size()), 1);
    srtt_ = rtt_seeded_ ? (3 * srtt_ + t) / 4 : t;
    rtt_seeded_ = true;
    min_rtt_ = std::min(min_rtt_, t);
    // A new low is taken at once, while a rise waits for the 120 s refresh. Restarting min_rtt_
    // each time lets a path that became longer raise the baseline, up to 400.
    if (t < baseline_ || since(now, baseline_reset_) >= 120000) {
        baseline_ = std::min({min_rtt_, srtt_, 400u});
        min_rtt_ = 65535;
        baseline_reset_ = now;
    }
    above_threshold_ = std::max(t, srtt_) >= delay_threshold();
    if (!above_threshold_)
        low_delay_time_ += std::min<uint32_t>(batch.interval, 500);
    else
        low_delay_time_ = 0;
    rtt_ = t;
    quantised_ = quantise(srtt_) + (above_threshold_ ? 128 : 0);
    return quantised_;
}

// Follows the delay with a base that climbs in limited steps, and counts the net upward steps in
// counter_, at most 32. With base and last_accepted_ 0, baseline 100 and a steady delay of 100,
// the base goes to 40, then 80; the next step needs more than 120, so counter_ settles at 2. A
// very small delay or a fall below a quarter of last_accepted_ clears the count. The arithmetic is
// signed because D - 40 is negative for a small base.
void congestion_control_t::update_delay(uint32_t d) {
    const uint32_t w = baseline_;
    const int64_t D = delay_base_;
    if (d < (w < 200 ? 25 : w / 8)) {
        delay_base_ = last_accepted_ = d;
        counter_ = 0;
    } else if (d < last_accepted_ / 4) {
        if (counter_ > 0) delay_base_ = counter_ = 0;
        last_accepted_ = d;
    } else if (d < std::min<int64_t>(D * 4 / 5, D - 40) && uint64_t{d} * 10 < uint64_t{previous_delay_} * 11) {
        if (counter_ == 0) {
            delay_base_ = d;
        } else {
            --counter_;
            delay_base_ = static_cast<uint32_t>(std::min<int64_t>(D * 4 / 5, D - 40));
        }
        last_accepted_ = d;
    } else if (d > std::max<int64_t>(D * 6 / 5, D + 40) && uint64_t{d} * 10 > uint64_t{last_accepted_} * 9) {
        counter_ = std::min<uint32_t>(counter_ + 1, 32);
        delay_base_ = static_cast<uint32_t>(std::max<int64_t>(D * 6 / 5, D + 40));
        last_accepted_ = std::max(last_accepted_, d);
    }
    previous_delay_ = d;
}

// Advances the state that the decisions read. The batch must not be empty, since averages divide
// by its size; update leaves early when no packets were expected.
void congestion_control_t::measure(uint32_t now, uint32_t interval, const cc_batch_t& batch) {
    // 1. Limit check; the rescue-recent flag lasts 60 s.
    if (rescue_recent_ && since(now, rescue_end_) >= 60000) rescue_recent_ = false;

    // 2. Sums and averages.
    uint64_t rate = 0, expected = 0, lost = 0, delay = 0, delay2 = 0, rl = 0, ll = 0;
    for (const auto& e : batch.entries) {
        rate += e.rate;
        expected += e.expected;
        lost += e.lost;
        delay += e.delay;
        delay2 += e.delay2;
        rl += e.rl;
        ll += e.ll;
    }
    const size_t n = batch.entries.size();
    // Both gaps must be read before last_batch_ moves to this batch. A late batch can abort a
    // probe; a stale one also drops the old rate samples.
    late_ = batches_ > 0 && since(now, last_batch_) > 1500;
    const bool stale = batches_ > 0 && since(now, last_batch_) > 3000;
    ++batches_;
    last_batch_ = now;
    batch_ll_ = static_cast<uint32_t>(ll);

    // 3. Measured rate over up to 6 recent batches, a long batch counting up to three times.
    if (stale) rates_.clear();
    // An interval of 800 gives two samples and 1200 or more gives three, so long batches weigh
    // more in the average.
    const uint32_t times = std::clamp<uint32_t>(interval / 400, 1, 3);
    const auto batch_rate = static_cast<uint32_t>(std::min<uint64_t>(rate, UINT32_MAX));
    for (uint32_t i = 0; i < times; ++i) {
        if (rates_.empty()) {
            // The first sample waits for enough batches: with srtt_ 600 the fourth is the first
            // admitted. srtt_ is still the previous batch's value, as update_rtt runs below.
            if (batches_ > srtt_ / 300 + 1) rates_.push_back(batch_rate);
        } else if (rates_.size() == 6) {
            rates_.erase(rates_.begin());
            rates_.push_back(batch_rate);
        } else {
            rates_.push_back(batch_rate);
        }
    }
    if (!rates_.empty())
        measured_ = static_cast<uint32_t>(std::accumulate(rates_.begin(), rates_.end(), uint64_t{0}) / rates_.size());

    // 4. Round trip.
    update_rtt(now, batch);
    const uint32_t w = baseline_;
    const uint32_t t = rtt_;

    // 5. Delay growth, quiet time and stability.
    const uint32_t d = std::max<uint32_t>(static_cast<uint32_t>(delay / n), 1);
    delay_ = d;
    delay2_ = static_cast<uint32_t>(delay2 / n);
    update_delay(d);
    // The gap between the thresholds prevents flicker: at baseline 160 a delay under 40 adds the
    // interval, one over 100 clears the clock, and those between leave it alone.
    if (d < (w < 100 ? 25 : w / 4))
        quiet_time_ += interval;
    else if (d > (w < 200 ? 100 : w / 2))
        quiet_time_ = 0;
    if (d > (w < 200 ? 50 : w / 4)) {
        stable_ = false;
        last_unstable_ = now;
    } else if (since(now, last_unstable_) >= 2000) {
        stable_ = true;
    }

    // 6. Heavy delay and the alarms.
    const uint32_t heavy_rtt = std::max(2 * w, w + 500);
    if (d >= 351 && t > heavy_rtt)
        ++heavy_delay_;
    else if (d < 100)
        heavy_delay_ = 0;
    // Expiry runs before the new test, so a repeated alarm restarts its 2 s. alarm_now_ covers
    // this batch alone; severe_ uses higher bounds and 800 ms.
    if (alarm_ && since(now, alarm_at_) >= 2000) alarm_ = false;
    alarm_now_ = d > std::max(500u, w) && t > heavy_rtt && counter_ > 3;
    if (alarm_now_) {
        alarm_ = true;
        alarm_at_ = now;
    }
    if (severe_ && since(now, severe_at_) >= 800) severe_ = false;
    if (d > std::max(1500u, w) && t > std::max(2 * w, w + 2000) && counter_ > 12) {
        severe_ = true;
        severe_at_ = now;
    }

    // 7-8. Loss.
    loss_step(now, interval, static_cast<uint32_t>(std::min<uint64_t>(expected, UINT32_MAX)),
              static_cast<uint32_t>(std::min<uint64_t>(lost, UINT32_MAX)), batch_rate,
              static_cast<uint32_t>(std::min<uint64_t>(rl, UINT32_MAX)), batch_ll_);
}

void congestion_control_t::loss_step(uint32_t now, uint32_t interval, uint32_t expected, uint32_t lost, uint32_t rate,
                                     uint32_t rl, uint32_t ll) {
    if (expected < 65535) window_rate_ = window_.add(expected, lost);
    const uint32_t I = window_rate_;
    half_ = (half_ + I) / 2;
    const uint32_t slow_before = slow_;
    slow_ = (31 * slow_ + I) / 32;
    // Loss falling through 100 after a failed measurement lets decide cut without the owner's
    // confirmation and keeps run_measurement from starting a capped probe.
    if (failed_measurements_ > 0 && slow_before >= 100 && slow_ < 100) slow_fell_after_failures_ = true;

    // The base loss is learnt only on a calm link.
    if (stable_ && !alarm_ && I < 120 && probing_ == probing_t::none &&
        (!ever_decreased_ || since(now, last_decrease_) > 2000)) {
        learn_expected_ += expected;
        learn_lost_ += lost;
        // Needs more than 500 packets and 60 s since the last learning; 2000 expected with 30 lost
        // give a base of 15. The cap of 100 keeps heavy loss from becoming the norm.
        if (learn_expected_ > 500 && since(now, last_learning_) >= 60000) {
            base_loss_ = static_cast<uint32_t>(std::min<uint64_t>(learn_lost_ * 1000 / learn_expected_, 100));
            learn_expected_ = learn_lost_ = 0;
            last_learning_ = now;
        }
    }

    const uint32_t B = base_loss_;
    burst_now_ = false;
    // Take a base loss of 10, half_ at most 30 and a batch with losses: a window loss of 10 adds
    // light time and clears the heavy clocks, 15 wears them down by 100, 50 changes nothing, and
    // 90 adds heavy time and clears light_time_.
    if (B >= I && B + 20 >= half_) {
        light_time_ += interval;
        heavy_loss_time_ = burst_time_ = 0;
    } else if (std::max(B, 20u) >= I || lost == 0) {
        heavy_loss_time_ = heavy_loss_time_ > 100 ? heavy_loss_time_ - 100 : 0;
        burst_time_ = burst_time_ > 100 ? burst_time_ - 100 : 0;
    } else if (I > std::max(2 * B, 80u)) {
        heavy_loss_time_ += interval;
        light_time_ = 0;
        heavy_expected_ += expected;
        heavy_lost_ += lost;
        // A burst needs 30 percent loss in both the window and this batch, so older losses in the
        // window alone do not count.
        if (I >= 300 && uint64_t{lost} * 1000 >= uint64_t{expected} * 300) {
            burst_time_ += interval;
            ++bursts_;
            burst_now_ = true;
        }
    }
    const bool burst_pattern = (I > 200 || burst_now_) && ll > std::max(8u, 5 * rl);

    // 9. The 10 s statistics.
    stats_.add(rtt_, delay_, delay2_, I, expected, rl, ll, rate, owner_.first_rate, burst_pattern);
}

// The wait before the next upward probe. It grows with probes_, which aborts raise and a
// successful step clears: a target of 1000000 with two gives 90 s before the overrides. These
// apply in order, so sub_mode 3 waits at least 180 s even just after a rescue.
uint32_t congestion_control_t::quiet_period() const {
    uint32_t period;
    if (target_ < 262145)
        period = 30000;
    else if (target_ < 1253377)
        period = std::min(30000 + 30000 * probes_, 120000u);
    else if (target_ < 2506753)
        period = std::min(60000 + 60000 * probes_, 240000u);
    else
        period = probes_ == 0 ? 60000 : probes_ >= 3 ? 600000 : 120000 * probes_;
    if (best_ > 524288 && target_ > best_ / 2) period = 120000;
    if (rescue_recent_) period = 10000;
    if (owner_.sub_mode == 3) period = std::max(period, 180000u);
    return period;
}

// Keeps probes to sources that come near filling the target. From kHighMark on or in mode 2 that
// means over 70 percent; otherwise over half is enough, and targets below 131072 pass regardless.
bool congestion_control_t::source_allows_probe() const {
    if (owner_.high_band || rescue_recent_) return true;
    const uint64_t source = owner_.source_rate;
    if (target_ >= kHighMark || mode_ == 2) return source * 10 > uint64_t{target_} * 7;
    return source * 2 > target_ || target_ < source + 32768 || target_ < 131072;
}

// A fast probe doubles small targets; otherwise the step is smaller when the target lies within 90
// to 130 percent of the one last probed from. For 100000 the results are 200000, 116384 when close
// and 124576 when not.
uint32_t congestion_control_t::next_probe_rate(uint32_t target, bool fast) const {
    uint64_t rate;
    if (fast && target < 512000)
        rate = uint64_t{target} * 2;
    else if (previous_probe_target_ != 0 && uint64_t{target} * 10 >= uint64_t{previous_probe_target_} * 9 &&
             uint64_t{target} * 10 <= uint64_t{previous_probe_target_} * 13)
        rate = std::max<uint64_t>(uint64_t{target} * 11 / 10, uint64_t{target} + 16384);
    else
        rate = std::max<uint64_t>(uint64_t{target} * 6 / 5, uint64_t{target} + 24576);
    return static_cast<uint32_t>(std::min<uint64_t>(rate, kCeiling));
}

void congestion_control_t::start_probe(uint32_t now, probing_t kind) {
    const bool fast = kind == probing_t::fast;
    probe_rate_ = next_probe_rate(target_, fast);
    // Set only after next_probe_rate has compared the target with the previous one.
    previous_probe_target_ = target_;
    probing_ = kind;
    probe_start_ = last_step_ = now;
    heavy_at_probe_start_ = heavy_loss_time_;
    bursts_at_probe_start_ = bursts_;
    if (fast) ++fast_probes_;
}

void congestion_control_t::end_probe(uint32_t now) {
    probing_ = probing_t::none;
    probe_rate_ = 0;
    // Makes quiet_period count from the end of the last probe, not from its start.
    probe_clock_ = now;
}

// Unlike abort_probe it leaves target_, probes_ and the decrease clock untouched.
void congestion_control_t::stop_probe(uint32_t now) { end_probe(now); }

// Ends a probe over delay or lateness (code 1) or loss (code 2). The first fast probe can lower
// the target; an upward or capped one keeps or raises it: target 400000, probe rate 480000 and
// measured 450000 give 450000.
void congestion_control_t::abort_probe(uint32_t now, uint8_t code) {
    last_abort_ = code;
    if (probing_ == probing_t::fast) {
        if (fast_probes_ == 1) {
            uint32_t t = std::min<uint32_t>(target_, scale(measured_, 95, 100));
            t = std::max(t, kFloor);
            if (mode_ == 0) t = std::max(t, target_ / 2);
            target_ = t;
        } else {
            target_ = std::min(std::max(scale(measured_, 95, 100), target_), probe_rate_);
        }
    } else {
        target_ = std::max(target_, std::min(probe_rate_, measured_));
    }
    ++probes_;
    if (probes_ == 3) best_ = target_;
    // An abort counts as a decrease for the spacing tests, so it also holds back the cuts in
    // decide.
    ever_decreased_ = true;
    last_decrease_ = now;
    end_probe(now);
}

void congestion_control_t::remember(uint32_t target) {
    // Rotating the reversed range brings the oldest entry to the front, where the new target
    // overwrites it.
    std::rotate(history_.rbegin(), history_.rbegin() + 1, history_.rend());
    history_[0] = target;
}

// One step of a probe that is still running: the target rises to what the receiver got at the
// probe rate, or the probe rate rises when the receiver did not get more than the target.
void congestion_control_t::step_probe(uint32_t now) {
    last_step_ = now;
    uint32_t reach;
    // Below 131072 or at the ceiling the probe rate is taken as reached without consulting the
    // owner's rates.
    if (probe_rate_ < 131072 || probe_rate_ == kCeiling)
        reach = probe_rate_;
    else
        reach = std::min({owner_.first_rate, owner_.second_rate, probe_rate_});
    if (rescue_recent_) reach = std::min(reach, measured_);
    if (reach < target_ || reach == 0) {
        probe_rate_ = static_cast<uint32_t>(std::min<uint64_t>(
            std::max<uint64_t>(probe_rate_ + probe_rate_ / 16, uint64_t{target_} * 11 / 10), kCeiling));
        return;
    }
    if (reach > target_) remember(reach);
    target_ = reach;
    probes_ = 0;
    if (probing_ == probing_t::capped && target_ >= cap_) {
        target_ = cap_;
        limited_ = true;
        end_probe(now);
        return;
    }
    limited_ = limit_check(false, target_);
    if (limited_) {
        end_probe(now);
        return;
    }
    const uint32_t next = next_probe_rate(target_, false);
    previous_probe_target_ = target_;
    probe_rate_ = probing_ == probing_t::capped ? std::min(next, cap_) : next;
}

// Tries the abort tests first, then a timed step. The tests depend on kind, mode and target, and
// in each chain the first matching branch hides the rest.
void congestion_control_t::run_probe(uint32_t now, result_t* r) {
    const uint32_t w = baseline_;
    // heavy_loss_time_ can shrink during the probe, so the difference is floored at 0.
    const uint32_t heavy_during = heavy_loss_time_ > heavy_at_probe_start_ ? heavy_loss_time_ - heavy_at_probe_start_ : 0;
    uint8_t abort = 0;
    if (probing_ == probing_t::up) {
        if (mode_ != 0) {
            if (srtt_ > w + 1000) abort = 1;
        } else if (target_ < 65536) {
            if (srtt_ > w + 2000 && delay_ >= 1501)
                abort = 1;
            else if (burst_time_ >= 501)
                abort = 2;
        } else if (target_ > 2506752) {
            if (srtt_ > std::min(w + 500, w * 3 / 2 + 300) || delay_ > 300)
                abort = 1;
            else if (heavy_loss_time_ >= 501)
                abort = 2;
        } else if (r->state == kHold) {
            abort = 1;
        } else if (bursts_ > bursts_at_probe_start_ || heavy_during > 1500 || heavy_loss_time_ > 1000) {
            abort = 2;
        } else if (probes_ < 2 && (rescue_recent_ || target_ <= 262144)) {
            // For early probes at small targets or after a rescue only lateness is tested here;
            // the delay and loss tests below are skipped.
            if (late_) abort = 1;
        } else if (heavy_loss_time_ > 350) {
            abort = counter_ <= 2 ? 2 : 1;
        } else if (counter_ > 2 || late_) {
            abort = 1;
        }
        if (abort) return abort_probe(now, abort);
        uint32_t every = 10000;
        if (r->state == kGood && probe_rate_ < 524288)
            every = 5000;
        else if (rescue_recent_)
            every = 3000;
        if (since(now, last_step_) >= every) step_probe(now);
        return;
    }
    if (probing_ == probing_t::capped) {
        const uint32_t O = measured_loss_;
        // Loss may exceed the measured one by a fifth, but by at most 80: 100 allows 120 and 600
        // allows 680.
        if (half_ > std::min(O + 80, O * 6 / 5))
            abort = 2;
        else if (r->state == kHold || late_ ||
                 (probes_ > 1 && counter_ > 2 && !rescue_recent_ && target_ > 262144) ||
                 srtt_ > std::min(w + 300, w * 3 / 2 + 200) || delay_ > 300)
            abort = 1;
        if (abort) return abort_probe(now, abort);
        if (since(now, last_step_) >= 4000) step_probe(now);
        return;
    }
    // Fast probe.
    const bool first = fast_probes_ == 1;
    if (mode_ == 2 && rtt_ > w + 1000)
        abort = 1;
    else if (mode_ == 1 && srtt_ > w + 1000)
        abort = 1;
    else if (mode_ == 0 && first && burst_time_ >= 501 && batches_ <= 3)
        abort = 2;
    else if (heavy_during > 1000)
        abort = 2;
    else if (counter_ > 2 && (rtt_ > w + 500 || delay_ > 500 || late_))
        abort = 1;
    if (abort) return abort_probe(now, abort);
    // Passes with all three calm clocks over 800 ms, a short path on the first fast probe, or 5 s
    // without an abort. The target then takes the whole probe rate, without a comparison with the
    // received rate.
    const bool good = (quiet_time_ > 800 && low_delay_time_ > 800 && light_time_ > 800) ||
                      (first && rtt_ < 150 && delay_ < 100) || since(now, probe_start_) >= 5000;
    if (!good) return;
    if (probe_rate_ > target_) remember(probe_rate_);
    target_ = probe_rate_;
    const uint32_t cap = owner_.fast_probe_cap ? std::min(owner_.fast_probe_cap, kCeiling) : kCeiling;
    if (target_ >= cap) {
        target_ = cap;
        return end_probe(now);
    }
    start_probe(now, probing_t::fast);
    // start_probe bounds the rate only by kCeiling, so the owner's cap is applied afterwards.
    probe_rate_ = std::min(probe_rate_, cap);
}

// Probing state 3: summing from baseline + 2.3 s after the decrease, deciding after + 7 s.
void congestion_control_t::run_measurement(uint32_t now, uint32_t expected, uint32_t lost) {
    const uint32_t elapsed = since(now, measure_start_);
    if (elapsed >= baseline_ + 2300) {
        measure_expected_ += expected;
        measure_lost_ += lost;
    }
    if (elapsed <= baseline_ + 7000) return;
    const uint32_t O =
        measure_expected_ ? static_cast<uint32_t>(std::min<uint64_t>(measure_lost_ * 1000 / measure_expected_, 1000)) : 0;
    measured_loss_ = O;
    const uint32_t S = sustained_;
    const uint32_t T = target_;
    // Saved first because end_probe clears probe_rate_.
    const uint32_t probe = probe_rate_;
    end_probe(now);
    // Above 512000 the lower rate helped if loss more than halved or fell by over 100; otherwise
    // loss must be at most 49. The target then comes down: T 1000000, S 300 and O 100 give a share
    // of 800000, which wins if the probe and measured rates are lower.
    if (((O * 2 < S || O + 100 < S) && T > 512000) || (T <= 512000 && O <= 49)) {
        // The test keeps the unsigned subtraction from wrapping: S 1000 with O 0 gives no share.
        const uint32_t share = O + 1000 > S ? scale(T, O + 1000 - S, 1000) : 0;
        uint32_t t = std::max({probe, measured_, share, loss_cut(T)});
        if (T > 512000 && O > 50) t = std::max(t, 512000u);
        target_ = std::max(std::min(t, T), kFloor);
        failed_measurements_ = 0;
        slow_fell_after_failures_ = false;
        return;
    }
    // Where sending less did not help, the target is kept unless it exceeds the cap for this loss:
    // loss 800 takes 2000000 to 1000000.
    const auto [cap, probe_cap] = loss_caps(O);
    ++failed_measurements_;
    if (T > cap) {
        target_ = std::max(T / 2, cap);
    } else if (uint64_t{probe_cap} * 85 > uint64_t{T} * 100 && quiet_time_ > 3000 && srtt_ < 300 && delay_ < 100 &&
               !slow_fell_after_failures_) {
        // Reached only with the target under 85 percent of the probe cap, so 524288 admits targets
        // up to 445644, and only on a quiet, short path.
        cap_ = probe_cap;
        start_probe(now, probing_t::capped);
        probe_rate_ = std::min(probe_rate_, cap_);
    }
}

// Takes a quarter off up to 524288 and half off above it: 400000 gives 300000, 800000 gives
// 400000.
uint32_t congestion_control_t::loss_cut(uint32_t target) const {
    return target <= 524288 ? target / 4 * 3 : target / 2;
}

// Tells whether loss justifies a cut. Heavy delay rules it out, and an earlier loss cut blocks a
// new one for 30 s plus 30 s per failed measurement, at most 180 s, so two failures mean 90 s.
bool congestion_control_t::loss_trigger(uint32_t now) const {
    if (owner_.sub_mode == 3 || heavy_delay_ > 4) return false;
    if (!sustained_seen_ && heavy_loss_time_ <= 4000) return false;
    if (probing_ == probing_t::measuring) return false;
    if (ever_loss_decreased_) {
        if (since(now, last_loss_decrease_) < 10000) return false;
        if (left_below_measured_ && slow_ <= measured_loss_ + 60 && since(now, last_loss_decrease_) <= 60000)
            return false;
        if (since(now, last_loss_decrease_) < std::min(30000 + 30000 * failed_measurements_, 180000u)) return false;
    }
    if (ever_decreased_ && since(now, last_decrease_) <= 5000) return false;
    return owner_.fourth_rate > target_ / 2 || owner_.second_rate > 655360;
}

// Does not raise the target except to kFloor, and ends a running probe or measurement, whose rate
// was chosen for the old target.
void congestion_control_t::set_decreased(uint32_t now, uint32_t target) {
    const uint32_t t = std::max(std::min(target, target_), kFloor);
    left_below_measured_ = t < measured_;
    target_ = t;
    ++decreases_;
    ever_decreased_ = true;
    last_decrease_ = now;
    end_probe(now);
}

// Leaves target_ unchanged: the lower rate goes into probe_rate_ for the measuring phase, and
// run_measurement settles the target later.
void congestion_control_t::take_loss_decrease(uint32_t now, result_t* r) {
    // Must run before the heavy sums are cleared; after 4 s or less of heavy loss the earlier
    // sustained_ is kept.
    if (heavy_loss_time_ > 4000 && heavy_expected_ != 0)
        sustained_ = static_cast<uint32_t>(std::min<uint64_t>(heavy_lost_ * 1000 / heavy_expected_, 1000));
    heavy_loss_time_ = burst_time_ = 0;
    heavy_expected_ = heavy_lost_ = 0;
    ever_loss_decreased_ = true;
    last_loss_decrease_ = now;
    ever_decreased_ = true;
    last_decrease_ = now;
    ++decreases_;
    const uint32_t received = measured_;
    if ((owner_.first_rate < 65536 && owner_.second_rate < 65536 && received < 65536) ||
        (target_ == best_ && owner_.first_rate < target_ / 4 && owner_.second_rate < target_ / 4)) {
        r->state = kSteady;
        return;
    }
    left_below_measured_ = target_ < measured_;
    const uint64_t F = owner_.fourth_rate;
    const uint64_t reduced = std::min<uint64_t>({uint64_t{target_} * 2 / 5, 524288, F * 4 / 5});
    // Keeps the share that got through, at least a fifth of fourth_rate. Target 1000000,
    // fourth_rate 900000 and sustained_ 300 give 400000 reduced and 630000 kept, and the larger is
    // used.
    const uint64_t kept = F * std::max<uint64_t>(200, 1000 - std::min(sustained_, 1000u)) / 1000;
    probing_ = probing_t::measuring;
    probe_rate_ = static_cast<uint32_t>(std::min<uint64_t>(std::max(reduced, kept), kCeiling));
    measure_start_ = now;
    measure_expected_ = measure_lost_ = 0;
    r->state = kDecrease;
}

// Picks at most one cause per batch, in the order (a) to (d), and none while the link is good.
// Probes are handled last, so a batch that decreases neither starts nor steps one.
void congestion_control_t::decide(uint32_t now, result_t* r) {
    const uint32_t T = target_;
    const bool good = light_time_ >= 3001 && (low_delay_time_ >= 3001 || (quiet_time_ >= 3001 && srtt_ < 600));
    if (good) {
        r->state = kGood;
    } else {
        const bool spaced = !ever_decreased_ || since(now, last_decrease_) > 5000;
        if (mode_ == 1 && alarm_ && counter_ > 12 && spaced) {
            // (a) fast delay decrease
            const bool first = decreases_ == 0 && uint64_t{owner_.first_rate} * 10 > uint64_t{T} * 7;
            // The first decrease on a well-used rate, or one in sub_mode 3, may go down to 95
            // percent of the measured rate; others stop at loss_cut. Target 400000 with measured
            // 200000 gives 190000 or 300000.
            const uint32_t m = scale(measured_, 95, 100);
            set_decreased(now, first || owner_.sub_mode == 3 ? m : std::max(m, loss_cut(T)));
            r->state = kDecrease;
        } else if (heavy_delay_ >= 16 && spaced && T > 131072) {
            // (b) delay that keeps growing
            set_decreased(now, std::min<uint32_t>(std::max<uint32_t>((T + 524288) / 2, 524288), T / 4 * 3));
            r->state = kDecrease;
        } else if (!rescued_ && (severe_ || heavy_delay_ >= 9) && batch_ll_ >= 41 &&
                   (!ever_c_event_ || since(now, last_c_event_) > 5000)) {
            // (c) delay with bursts of loss: only the second event within 30 s decreases
            const bool act = ever_c_event_ && since(now, last_c_event_) <= 30000 &&
                             (!ever_c_decrease_ || since(now, last_c_decrease_) > 60000);
            ever_c_event_ = true;
            last_c_event_ = now;
            if (act) {
                ever_c_decrease_ = true;
                last_c_decrease_ = now;
                const bool first = decreases_ == 0 && uint64_t{owner_.first_rate} * 10 > uint64_t{T} * 7;
                const uint32_t m = scale(measured_, 95, 100);
                set_decreased(now, first || owner_.sub_mode == 3 ? m : std::max(m, loss_cut(T)));
                r->state = kDecrease;
            }
        } else if (loss_trigger(now)) {
            // (d) sustained or heavy loss, confirmed by the owner
            if (owner_.confirmed || (failed_measurements_ > 0 && slow_fell_after_failures_)) {
                take_loss_decrease(now, r);
            } else if (!ever_requested_ || since(now, last_request_) >= 10000) {
                // Without confirmation nothing is cut; the result asks for it at most every 10 s.
                // A confirmation serves one update, which clears it.
                ever_requested_ = true;
                last_request_ = now;
                r->confirmation_request = true;
            }
        } else if (alarm_now_) {
            r->state = kHold;
        }
    }
    if (r->state == kDecrease && target_ == kFloor && T == kFloor) r->flag = 0;

    if (probing_ == probing_t::none && r->state != kDecrease) {
        if ((owner_.fast_start == 1 || owner_.fast_start == 2) && srtt_ < 1000 && batches_ == 1) {
            if (owner_.fast_start == 2) quiet_time_ = low_delay_time_ = light_time_ = 0;
            start_probe(now, probing_t::fast);
        } else {
            // Lets mode 0 probe from a very low target without the 3 s of calm that kGood needs,
            // if delay is modest and no heavy loss is on record.
            const bool low_start = mode_ == 0 && target_ < 65536 && srtt_ < baseline_ + 500 && delay_ < 300 &&
                                   counter_ < 2 && heavy_loss_time_ == 0;
            if ((r->state == kGood || low_start) && !limited_ && since(now, probe_clock_) > quiet_period() &&
                source_allows_probe())
                start_probe(now, probing_t::up);
        }
    } else if (probing_ != probing_t::none && probing_ != probing_t::measuring && r->state != kDecrease &&
               probe_start_ != now) {
        // A capped probe that run_measurement started in this same update waits for the next
        // batch, as probe_start_ equals now.
        run_probe(now, r);
    }
}

void congestion_control_t::start_rescue(uint32_t now, uint32_t baseline) {
    rescued_ = true;
    // Taken before the cap below, because rescue_step uses it as the upper bound for the return
    // rate.
    rescue_remembered_ = target_;
    rescue_baseline_ = baseline;
    target_ = std::min(target_, kRescueCap);
    end_probe(now);
}

// Works in mode 0 only. A given target replaces the current one and receives the capped value
// back; on refusal it is left untouched.
void congestion_control_t::enter_rescue(uint32_t now, uint32_t* target) {
    if (mode_ != 0 || rescued_) return;
    if (target) target_ = *target;
    start_rescue(now, std::max(kFloor, target_ / 2));
    if (target) *target = target_;
}

void congestion_control_t::rescue_step(uint32_t now, result_t* r) {
    if (!rescued_) return;
    if ((delay_ < 300 || srtt_ < 500) && !late_) {
        rescued_ = false;
        // Returns at 90 percent of the measured rate, held between the rescue baseline and the
        // remembered target: 500000 measured with 400000 and 800000 gives 450000.
        target_ = std::max(std::min(std::max(scale(measured_, 9, 10), rescue_baseline_), rescue_remembered_), kFloor);
        if (target_ < 1048576) {
            rescue_recent_ = true;
            rescue_end_ = now;
        }
        r->state = kRescueEnd;
        start_probe(now, probing_t::fast);
    }
}

// Keeps the output at 90 percent of the target, or 80 while delay grows, but not under kMinOutput.
// The order matters: an override replaces the computed rate, yet the floor for large targets and
// the rescue cap still bind it.
uint32_t congestion_control_t::hand_out(uint32_t now) const {
    uint64_t out = target_;
    if (target_ > kMinOutput) {
        const bool severe = heavy_delay_ > 5 || counter_ > 5;
        out = std::max<uint64_t>(uint64_t{target_} * (severe ? 8 : 9) / 10, kMinOutput);
    }
    if (mode_ == 2 && reduction_ && since(now, reduction_start_) < 3000) out = uint64_t{target_} * 45 / 100;
    out = std::min<uint64_t>(out, kCeiling);
    if (owner_.override_rate) out = owner_.override_rate;
    if (target_ > kRescueCap) out = std::max<uint64_t>(out, kFloor);
    if (rescued_) out = std::min<uint64_t>(out, kRescueCap);
    return static_cast<uint32_t>(out);
}

congestion_control_t::result_t congestion_control_t::update(uint32_t now, bool limited, const cc_batch_t& batch) {
    result_t r;
    uint64_t expected = 0;
    for (const auto& e : batch.entries) expected += e.expected;
    // With nothing to measure, clocks and averages stay as they are, the current rate is repeated
    // and a pending confirmation is dropped.
    if (expected == 0) {
        owner_.confirmed = false;
        r.target = hand_out(now);
        r.flag = probing_ != probing_t::none ? 4 : 1;
        r.probe_rate = probing_ != probing_t::none ? probe_rate_ : 0;
        return r;
    }
    if (batches_ == 0) {
        // The clocks start at the first batch; counted from 0 they could already look expired.
        probe_clock_ = stats_start_ = last_learning_ = last_unstable_ = now;
        baseline_reset_ = now;
    }
    limited_ = limit_check(limited, target_);
    measure(now, batch.interval, batch);

    const uint32_t d = delay_;
    const uint32_t w = baseline_;
    if (rescued_) {
        rescue_step(now, &r);
    } else if (mode_ == 0 && counter_ > 2 && rtt_ > w + 4000 && d > 2000) {
        start_rescue(now, std::max({std::min(scale(measured_, 9, 10), target_), kFloor, target_ / 2}));
    } else {
        if (counter_ > 2 && rtt_ > w + 2000 && d > 1500) {
            // Extreme delay cuts the target before decide runs: target 900000, measured 100000 and
            // second_rate 200000 give 300000 if kFloor is lower. Ending the probe also cancels a
            // measurement.
            target_ = std::min(target_, std::max({2 * measured_, owner_.second_rate / 2, target_ / 3, kFloor}));
            end_probe(now);
        }
        if (probing_ == probing_t::measuring) {
            uint64_t lost = 0;
            for (const auto& e : batch.entries) lost += e.lost;
            run_measurement(now, static_cast<uint32_t>(std::min<uint64_t>(expected, UINT32_MAX)),
                            static_cast<uint32_t>(std::min<uint64_t>(lost, UINT32_MAX)));
        }
        decide(now, &r);
    }

    if (since(now, stats_start_) >= 10000) {
        last_stats_ = stats_.close(target_);
        stats_start_ = now;
        r.statistics_closed = true;
        // The verdict holds until the next window closes and lets loss_trigger skip its test for 4
        // s of heavy loss.
        sustained_seen_ = last_stats_.batches >= 26 && last_stats_.burst_patterns >= 5 &&
                          last_stats_.loss_rate > std::max(80u, 2 * base_loss_);
    }

    owner_.confirmed = false;
    r.target = hand_out(now);
    if (probing_ != probing_t::none) {
        r.flag = 4;
        r.probe_rate = probe_rate_;
    }
    return r;
}

// Judges one finished probe by loss, delay and received rate, and moves the target up or down to a
// rate drawn from it. With no packets expected or all lost it returns first, leaving rtt_out
// unwritten.
uint32_t congestion_control_t::evaluate_probe(const probe_result_t& p, probe_code_t* code, uint32_t* rtt_out) {
    if (p.expected == 0 || p.lost >= p.expected) {
        *code = probe_code_t::partial;
        return target_;
    }
    const int64_t rtt = static_cast<int64_t>(p.arrival) - p.hold - p.echoed;
    const uint32_t t = rtt < 1 ? 1 : static_cast<uint32_t>(rtt);
    if (rtt_out) *rtt_out = quantise(t) + (t > delay_threshold() ? 128 : 0);
    const uint32_t r = static_cast<uint32_t>(uint64_t{p.lost} * 1000 / p.expected);
    const uint32_t B = base_loss_;
    // Adds back the path's usual loss: received 900000 with base 50 and probe loss 100 gives
    // 947368. r is below 1000 because lost < expected, so the divisor stays positive.
    const uint64_t corrected = uint64_t{p.received} * 1000 / (1000 - std::min(r, B));
    uint64_t t_new;
    // Success needs over 95 percent of the probe rate, little delay and no loss above the base. A
    // partial result tolerates a lower rate and more delay, but no extra loss.
    if (corrected * 100 > uint64_t{p.probe_rate} * 95 && p.delay < baseline_ / 8 + 20 && B >= r) {
        *code = probe_code_t::success;
        t_new = std::min<uint64_t>(corrected, p.probe_rate);
        if (t_new > target_) remember(static_cast<uint32_t>(t_new));
    } else if (B >= r && p.delay < baseline_ / 4 + 50) {
        *code = probe_code_t::partial;
        t_new = std::min<uint64_t>(corrected * 95 / 100, p.probe_rate);
    } else {
        *code = probe_code_t::failure;
        t_new = std::min<uint64_t>(p.probe_rate, corrected) * 7 / 8;
    }
    target_ = static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(t_new, kCeiling), kFloor));
    return target_;
}

uint32_t congestion_control_t::decrease(uint32_t now) {
    if (ever_decreased_ && since(now, last_decrease_) < 5000) return hand_out(now);
    const bool stale = batches_ == 0 || since(now, last_batch_) > 2000;
    if (mode_ != 2) {
        // Without a batch in the last 2 s the measured rate is outdated and half the target serves
        // instead: 1000000 goes to 475000.
        const uint32_t m = stale ? target_ / 2 : measured_;
        target_ = std::min(target_, scale(m, 95, 100));
    } else if (probing_ == probing_t::up) {
        // During an upward probe in mode 2 target_ is not cut; the output drops for 3 s instead,
        // and the higher probes_ can lengthen the wait for the next probe.
        probes_ += 3;
        reduction_ = true;
        reduction_start_ = now;
    } else {
        uint32_t t = target_ / 3 * 2;
        if (probing_ == probing_t::fast) {
            // A zero measured_ would drive the target to the floor, so a third of the target is
            // used instead.
            const uint32_t m = measured_ ? measured_ : target_ / 3;
            t = std::min(t, scale(m, 95, 100));
        }
        target_ = t;
    }
    target_ = std::max(target_, kFloor);
    ++decreases_;
    ever_decreased_ = true;
    last_decrease_ = now;
    end_probe(now);
    const bool window = mode_ == 2 && reduction_ && since(now, reduction_start_) < 3000;
    return scale(target_, window ? 6 : 9, 10);
}

}  // namespace tvn
