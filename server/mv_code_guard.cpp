/*
 * Keeps two tallies of wrong proofs behind one mutex: an entry per address, which leads to a timed
 * refusal, and a single row over all addresses, which stretches the wait before the next proof.
 * add_failures feeds both; refused reads the first, proof_due_ms the second. All times come from
 * the same replaceable clock.
 */
#include "server/mv_code_guard.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

mv_code_guard& mv_code_guard::instance() {
    static mv_code_guard guard;
    return guard;
}

mv_code_guard::mv_code_guard() : clock_(steady_ms) {}

mv_code_guard::verdict mv_code_guard::add_failures(const std::string& address, uint32_t count) {
    std::lock_guard hold(lock_);
    const int64_t now = now_locked();
    failures_in_row_ += count;
    last_failure_ = now;
    if (address.empty()) return verdict::allowed;
    forget_stale(now);
    // Looked up after the sweep, which could otherwise erase the entry and leave this reference
    // dangling.
    sender& s = senders_[address];
    // Read before refused_until moves, so a back-off reports limit_reached only as it begins. Five
    // failures at 1000 refuse the address until 31000; five more at 2000 extend that to 32000 but
    // return refused.
    const bool was_refused = now < s.refused_until;
    s.failures += count;
    s.last_failure = now;
    if (s.failures < kMaxFailures) return was_refused ? verdict::refused : verdict::allowed;
    s.failures = 0;
    s.refused_until = now + kBackoffMs;
    return was_refused ? verdict::refused : verdict::limit_reached;
}

bool mv_code_guard::refused(const std::string& address) {
    std::lock_guard hold(lock_);
    const auto it = senders_.find(address);
    return it != senders_.end() && now_locked() < it->second.refused_until;
}

void mv_code_guard::note_right_proof() {
    std::lock_guard hold(lock_);
    failures_in_row_ = 0;
}

int64_t mv_code_guard::delay_after(uint32_t failures) {
    if (failures < kFreeProofs) return 0;
    // Five failures give 1000 ms, eight give 1000 << 3 = 8000, ten 32000, and eleven the cap. The
    // cut at 6 also keeps the shift small however long the row grows.
    const uint32_t doublings = failures - kFreeProofs;
    // 2^6 s already passes the cap.
    return doublings >= 6 ? kMaxDelayMs : std::min(kMaxDelayMs, kFirstDelayMs << doublings);
}

int64_t mv_code_guard::proof_due_ms() {
    std::lock_guard hold(lock_);
    return last_failure_ + delay_after(failures_in_row_);
}

uint32_t mv_code_guard::failures_in_row() {
    std::lock_guard hold(lock_);
    return failures_in_row_;
}

int64_t mv_code_guard::now() {
    std::lock_guard hold(lock_);
    return now_locked();
}

void mv_code_guard::set_clock(clock_fn clock) {
    std::lock_guard hold(lock_);
    clock_ = clock ? std::move(clock) : clock_fn(steady_ms);
}

void mv_code_guard::reset() {
    std::lock_guard hold(lock_);
    clock_ = steady_ms;
    senders_.clear();
    failures_in_row_ = 0;
    last_failure_ = 0;
}

// Runs the clock with lock_ held; the mutex is not recursive, so a clock must not call back into
// the guard.
int64_t mv_code_guard::now_locked() const {
    return clock_();
}

void mv_code_guard::forget_stale(int64_t now) {
    for (auto it = senders_.begin(); it != senders_.end();) {
        const bool stale = now >= it->second.refused_until && now - it->second.last_failure >= kForgetMs;
        it = stale ? senders_.erase(it) : std::next(it);
    }
}
