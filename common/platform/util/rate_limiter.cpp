/*
 * check finds or creates the entry of a key, adds what refill_for grants for the whole minutes
 * since its stamp, then takes one token. set computes the scale and the full-refill time for this
 * and drops the entries, so a known key starts again with a full bucket.
 */
#include "common/platform/util/rate_limiter.h"

#include <cmath>

#include "common/platform/util/clock.h"

namespace tvn {

rate_limiter::rate_limiter(clock_fn clock) : clock_(clock ? clock : now_epoch_ms) {
    set(20, 3);
}

void rate_limiter::set(int32_t max, int32_t quiet_minutes) {
    entries_.clear();
    max_ = max;
    if (max < 0 || quiet_minutes <= 0) {
        // Unlimited, or no quiet time: nothing to scale by.
        quiet_ = max < 0 ? 0 : quiet_minutes;
        factor_ = 0;
        full_refill_ = 0;
        return;
    }
    quiet_ = quiet_minutes;
    factor_ = 1.0 / (static_cast<double>(quiet_minutes) * quiet_minutes);
    // The largest r with r² not above max / factor.
    const auto target = static_cast<int64_t>(max / factor_);
    // With max 20 and quiet 3, target is 180 and r becomes 13, as 169 fits and 196 does not; the
    // loops correct a misrounded root.
    auto r = static_cast<int64_t>(std::sqrt(static_cast<double>(target)));
    while (r * r > target)
        --r;
    while ((r + 1) * (r + 1) <= target)
        ++r;
    full_refill_ = static_cast<int32_t>(r);
}

bool rate_limiter::check(uint32_t a, uint32_t b) {
    if (max_ < 0) return true;
    const uint32_t key = b + a * 65536u;
    const uint64_t now = clock_();
    int32_t refill = 0;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        it = entries_.emplace(key, entry{key, max_, now}).first;
    } else {
        // A clock that went back counts as no time passed.
        const uint64_t elapsed = now > it->second.stamp ? now - it->second.stamp : 0;
        refill = refill_for(static_cast<int64_t>(elapsed / 60000));
    }
    // The stamp moves only when tokens are granted; moving it at each check would keep a busy key
    // inside its quiet time.
    if (refill > 0) it->second.stamp = now;
    add(it->second, refill);
    return take(it->second, 1);
}

int32_t rate_limiter::refill_for(int64_t minutes) const {
    if (minutes <= quiet_) return 0;
    if (minutes >= full_refill_) return max_;
    // With the defaults, 10 minutes give 100 / 9, cut to 11.
    return static_cast<int32_t>(static_cast<double>(minutes) * static_cast<double>(minutes) * factor_);
}

void rate_limiter::add(entry& e, int32_t n) {
    if (n <= 0) return;
    e.tokens = e.tokens > max_ - n ? max_ : e.tokens + n;
}

bool rate_limiter::take(entry& e, int32_t n) {
    e.tokens -= n;
    // Back to 0, so refused records leave no debt for the next refill.
    if (e.tokens < 0) {
        e.tokens = 0;
        return false;
    }
    return true;
}

}  // namespace tvn
