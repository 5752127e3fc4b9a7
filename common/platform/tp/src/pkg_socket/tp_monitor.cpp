/*
 * Turns the counters of a session into rolling windows of samples and prints them as text. The
 * owner feeds in round trips, sequence numbers and byte counts; on_timer() passes the clock to
 * tick(), which returns early until its period is over and then stores a sample. A sample above
 * the threshold can copy the window to the snapshot and raise the threshold. The samplers take no
 * lock, so feeding, ticking and reading belong on one thread, while the report budget locks
 * itself. Unsigned time differences stay right when the millisecond tick wraps.
 */
#include "common/platform/tp/src/pkg_socket/tp_monitor.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/platform/net/async_socket.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/msg_queue.h"
#include "common/platform/util/sys_util.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {

template <class T>
void push_bounded(std::vector<T>& window, T sample, size_t limit) {
    window.push_back(std::move(sample));
    if (window.size() > limit) window.erase(window.begin());
}

// Serves formats with one number or two: printf evaluates a surplus argument and ignores it, so b
// may go unused.
std::string fmt(const char* format, unsigned long long a, unsigned long long b = 0) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// a is newer than b in 16-bit serial order.
bool newer16(uint16_t a, uint16_t b) {
    // The cast brings the difference back to 16 bits: 2 against 65535 gives 3 and is newer, a
    // repeat gives 0 and is not.
    const uint16_t d = static_cast<uint16_t>(a - b);
    return d != 0 && d < 0x8000;
}

}  // namespace

// Scales five ranges to the longest burst a. With a = 9, d is 3, c is 5 and e is 7, so bursts 1, 3
// and 9 print |1:1-3:1-5:0-7:0-9:1|. With a = 3 the inner bounds fall to 1, and lengths 2 and 3
// both land in the last range. Lengths must be at least 1, because b is an unsigned a - 1.
std::string burst_histogram(std::vector<uint32_t> bursts) {
    if (bursts.empty()) return std::string();
    std::sort(bursts.begin(), bursts.end());
    const uint32_t a = bursts.back();
    const uint32_t b = a - 1;
    const uint32_t c = b < 3 ? 1 : b / 2 + 1;
    const uint32_t d = b < 6 ? 1 : b / 4 + 1;
    const uint32_t e = a - c < 3 ? c : c + (a - c) / 2;
    uint32_t n1 = 0, nd = 0, nc = 0, ne = 0, na = 0;
    for (uint32_t len : bursts) {
        if (len <= 1) {
            ++n1;
        } else if (len <= d) {
            ++nd;
        } else if (len <= c) {
            ++nc;
        } else if (len > e) {
            ++na;
        } else {
            ++ne;
        }
    }
    char text[160];
    std::snprintf(text, sizeof text, "|%u:%u-%u:%u-%u:%u-%u:%u-%u:%u|", 1u, n1, d, nd, c, nc, e, ne, a, na);
    return text;
}

void tp_monitor_base_t::on_timer(timer_it*) {
    tick(now_ms());
}

// ---- round trip

rtt_t::rtt_t(uint32_t start) : tp_monitor_base_t(start), last_(start) {}

void rtt_t::tick(uint32_t now) {
    // The timer is armed at 10 ms, so this test sets the real sampling rate; ten samples cover
    // about 30 s.
    if (now - last_ < 3000) return;
    last_ = now;
    const uint32_t sample = m_rtt;
    push_bounded(window_, sample, 10);
    // Only a full window says something about the session, however bad its first samples.
    if (sample > threshold_ && window_.size() == 10) {
        snapshot_at_ = seconds(now);
        // The next snapshot needs a strictly longer round trip: after 700, another 700 changes
        // nothing.
        threshold_ = sample;
        snapshot_ = window_;
    }
}

std::string rtt_t::text() const {
    if (window_.empty()) return std::string();
    std::string s = "|";
    for (uint32_t v : window_)
        s += fmt("%llu|", v);
    return s;
}

std::string rtt_t::snapshot_text() const {
    if (snapshot_.empty()) return std::string();
    std::string s = fmt("|%llu|", snapshot_at_);
    for (uint32_t v : snapshot_)
        s += fmt("%llu|", v);
    return s;
}

// ---- loss

pkt_loss_t::pkt_loss_t(uint32_t start)
    : tp_monitor_base_t(start), last_compute_(start), last_sample_(start) {}

// Keeps only sequences that move forward, so kept_ stays in the serial order compute() relies on;
// duplicates and overtaken packets just raise late_. The first packet is taken whatever its
// number.
void pkt_loss_t::record(uint16_t sequence) {
    if (!first_ && !newer16(sequence, last_seq_)) {
        ++late_;  // counted, not kept
        return;
    }
    first_ = false;
    kept_.push_back(sequence);
    last_seq_ = sequence;
}

// Needs a non-empty kept_, which tick() checks. For 10, 11 and 15 it expects 6 and has 3, so loss_
// is 50, and the step of 4 gives one burst of 3.
void pkt_loss_t::compute() {
    const uint16_t first = kept_.front(), last = kept_.back();
    expected_ = static_cast<uint16_t>(last - first + 1);
    kept_count_ = static_cast<uint32_t>(kept_.size());
    // The comparison also guards the subtraction and the division: an expected_ of 0 never passes
    // it.
    loss_ = expected_ > kept_count_
                ? static_cast<uint32_t>(static_cast<double>(expected_ - kept_count_) / expected_ * 100)
                : 0;
    bursts_.clear();
    for (size_t i = 1; i < kept_.size(); ++i) {
        const uint16_t a = kept_[i - 1], b = kept_[i];
        const uint16_t gap = b < a ? static_cast<uint16_t>(b - a - 1) : static_cast<uint16_t>(b - a);
        if (gap > 1) bursts_.push_back(gap - 1u);
    }
    kept_.clear();
}

void pkt_loss_t::tick(uint32_t now) {
    // Runs before the sampling below, so the sample carries fresh figures. If nothing was
    // received, the sample repeats the last ones.
    if (now - last_compute_ >= 3000 && !kept_.empty()) {
        last_compute_ = now;
        compute();
    }
    if (now - last_sample_ >= 3000) {
        last_sample_ = now;
        push_bounded(window_, sample_t{loss_, bursts_}, 10);
        if (loss_ > threshold_ && window_.size() == 10) {
            snapshot_at_ = seconds(now);
            threshold_ = loss_;
            snapshot_ = window_;
        }
    }
}

namespace {

// Loss 50 with bursts 1 and 3 prints 50-3|, the longest burst only. The histogram at the end pools
// the bursts of the whole window.
std::string loss_samples(const std::vector<pkt_loss_t::sample_t>& w) {
    std::string s;
    std::vector<uint32_t> all;
    for (const auto& x : w) {
        const uint32_t longest = x.bursts.empty() ? 0 : *std::max_element(x.bursts.begin(), x.bursts.end());
        s += fmt("%llu-%llu|", x.loss, longest);
        all.insert(all.end(), x.bursts.begin(), x.bursts.end());
    }
    return s + burst_histogram(all);
}

}  // namespace

std::string pkt_loss_t::text() const {
    if (window_.empty()) return std::string();
    return "|" + loss_samples(window_);
}

std::string pkt_loss_t::snapshot_text() const {
    if (snapshot_.empty()) return std::string();
    return fmt("|%llu|", snapshot_at_) + loss_samples(snapshot_);
}

// ---- bandwidth

bandwidth_t::bandwidth_t(uint32_t start) : tp_monitor_base_t(start), last_(start) {}

void bandwidth_t::tick(uint32_t now) {
    if (now - last_ < 1000) return;
    last_ = now;
    // Any traffic shows as at least 1: 999 bytes give 1, 2500 give 2, and only silence gives 0.
    auto kilobytes = [](uint64_t bytes) {
        return static_cast<uint32_t>(bytes == 0 ? 0 : bytes < 1000 ? 1 : bytes / 1000);
    };
    push_bounded(in_, sample_t{kilobytes(in_bytes_), in_packets_}, 30);
    push_bounded(out_, sample_t{kilobytes(out_bytes_), out_packets_}, 30);
    in_bytes_ = out_bytes_ = 0;
    in_packets_ = out_packets_ = 0;
}

std::string bandwidth_t::text_of(const std::vector<sample_t>& w) {
    if (w.empty()) return std::string();
    std::string s = "|";
    for (const auto& x : w)
        s += fmt("%llu-%llu|", x.kilobytes, x.packets);
    return s;
}

std::string bandwidth_t::text_in() const {
    return text_of(in_);
}
std::string bandwidth_t::text_out() const {
    return text_of(out_);
}

// ---- queue counters

void thread_msgq_t::start(async_socket_it* owner) {
    if (!owner) return;
    // Held as a plain pointer, so the owner must outlive the timer that stop() cancels.
    owner_ = owner;
    threshold_ = 64;
    arm(500);
}

void thread_msgq_t::stop() {
    timer_.cancel();
    threshold_ = 64;
}

void thread_msgq_t::tick(uint32_t now) {
    if (!owner_ || now - last_ < 2000) return;
    // Moved on before the checks below, so a tick without a peer thread waits another full period.
    last_ = now;
    thread_wrapper_t* peer = nullptr;
    thread_wrapper_t* self = current_thread();
    if (owner_->get_opt(sock_opt::owner_thread, &peer) != 0 || !peer || !self || peer == self) return;
    // The count each queue answers is its reference count, as its interface has it.
    ref_auto_ptr<w_msg_queue_it> to = self->get_queue_to(peer);
    ref_auto_ptr<r_msg_queue_it> from = self->get_read_queue_from(peer);
    const sample_t s{to ? to->count() : 0, from ? from->count() : 0};
    // Trims before it pushes, so up to 16 samples stay, which span 30 s at two seconds apart.
    if (window_.size() > 30000 / 2000) window_.erase(window_.begin());
    window_.push_back(s);
    // The write count is tried only when the read count does not pass. Write 10 and read 70
    // against 64 make 70 the new threshold.
    const int32_t candidate = s.read > threshold_ ? s.read : s.write;
    if (candidate > threshold_) {
        snapshot_at_ = seconds(now);
        snapshot_ = window_;
        threshold_ = candidate;
    }
}

std::string thread_msgq_t::text() const {
    if (window_.empty()) return std::string();
    std::string s = "|";
    for (const auto& x : window_)
        s += std::to_string(x.write) + "-" + std::to_string(x.read) + "|";
    return s;
}

std::string thread_msgq_t::snapshot_text() const {
    if (snapshot_.empty()) return std::string();
    std::string s = "|" + std::to_string(snapshot_at_) + "|";
    for (const auto& x : snapshot_)
        s += std::to_string(x.write) + "-" + std::to_string(x.read) + "|";
    return s;
}

// ---- CPU

thread_cpu_t::thread_cpu_t() : tp_monitor_base_t(now_ms()), last_(start_) {
    thread_wrapper_t* self = current_thread();
    tid_ = self ? self->get_thread_id() : 0;
}

void thread_cpu_t::start() {
    consecutive_ = 0;
    threshold_ = 80;
    // Starts are counted, so one session's stop() does not end the sampling for the others. Each
    // start or stop still resets the run and the threshold.
    if (starts_++ == 0) arm(500);
}

void thread_cpu_t::stop() {
    if (starts_ > 0 && --starts_ == 0) timer_.cancel();
    consecutive_ = 0;
    threshold_ = 80;
}

void thread_cpu_t::tick(uint32_t now) {
    if (now - last_ < 2000) return;
    last_ = now;
    sample(now, get_thread_cpu_usage(tid_));
}

void thread_cpu_t::sample(uint32_t now, int32_t percent) {
    if (window_.size() > 30000 / 2000) window_.erase(window_.begin());
    // A negative reading is dropped here and, being below 80, ends the run.
    if (percent >= 0) window_.push_back(percent);
    // Five samples in a row above both 80 and the worst so far make a snapshot.
    if (percent < 80 || percent <= threshold_) {
        consecutive_ = 0;
        return;
    }
    if (++consecutive_ == 5) {
        snapshot_at_ = seconds(now);
        snapshot_ = window_;
        // Takes the fifth sample, not the highest: 85, 90, 95, 82, 88 sets it to 88, and the next
        // run needs 89 or more.
        threshold_ = percent;
        consecutive_ = 0;
    }
}

std::string thread_cpu_t::text() const {
    if (window_.empty()) return std::string();
    std::string s = "|";
    for (int32_t v : window_)
        s += std::to_string(v) + "|";
    return s;
}

std::string thread_cpu_t::snapshot_text() const {
    if (snapshot_.empty()) return std::string();
    std::string s = "|" + std::to_string(snapshot_at_) + "|";
    for (int32_t v : snapshot_)
        s += std::to_string(v) + "|";
    return s;
}

// ---- report budget

monitor_mgr::monitor_mgr() : monitor_mgr(now_ms()) {
    timer_.schedule(this, 1000, 0, true);  // off a managed thread the budget only refills by tick
}

monitor_mgr::monitor_mgr(uint32_t now) : refilled_(now), budget_reset_(now) {}

bool monitor_mgr::take_token() {
    lock_guard_t<thread_mutex_recursive> guard(this);
    if (tokens_ > 0) {
        --tokens_;
        return true;
    }
    // Refusals add up until take_refused() reads and zeroes them in one step under the lock.
    ++refused_;
    return false;
}

uint32_t monitor_mgr::take_refused() {
    lock_guard_t<thread_mutex_recursive> guard(this);
    return std::exchange(refused_, 0u);
}

void monitor_mgr::tick(uint32_t now) {
    lock_guard_t<thread_mutex_recursive> guard(this);
    if (now - refilled_ > 1799999) {
        // Fills up to two tokens as far as the budget reaches. If both are spent every time,
        // twelve refills use 24, the thirteenth gets the last one, and later ones get nothing
        // until the reset.
        const uint32_t take = std::min(2 - std::min(tokens_, 2u), budget_);
        tokens_ += take;
        budget_ -= take;
        refilled_ = now;
    }
    // Comes after the refill, so when both fall due in one tick the refill still draws on the old
    // budget.
    if (now - budget_reset_ > 43199999) {
        budget_ = 25;
        budget_reset_ = now;
    }
}

void monitor_mgr::on_timer(timer_it*) {
    tick(now_ms());
}

}  // namespace tvn
