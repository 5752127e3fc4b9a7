// A per-key token bucket that refills by the minute: a key may pass `max` records at once,
// regains nothing for `quiet` minutes after its last refill, then more and more (minutes² /
// quiet²) until, after the full-refill time, the whole bucket again. It has no lock: its
// users call it under their own.
#pragma once

#include <cstdint>
#include <map>

#include "common/platform/util/lock.h"

namespace tvn {

class rate_limiter : no_copy {
public:
    using clock_fn = uint64_t (*)();  // milliseconds since 1970

    struct entry {
        uint32_t key;
        int32_t tokens;
        uint64_t stamp;  // the last refill (or creation), from the clock
    };

    // 20 records, 3 quiet minutes. The clock is the wall clock unless one is given.
    explicit rate_limiter(clock_fn clock = nullptr);
    virtual ~rate_limiter() = default;

    // True when a record of the key (a, b) may pass.
    virtual bool check(uint32_t a, uint32_t b);
    // max −1: unlimited. Forgets every key.
    virtual void set(int32_t max, int32_t quiet_minutes);
    virtual int32_t refill_for(int64_t minutes) const;
    virtual void add(entry& e, int32_t n);
    virtual bool take(entry& e, int32_t n);

    int32_t max_tokens() const { return max_; }
    int32_t full_refill_minutes() const { return full_refill_; }

private:
    clock_fn clock_;
    int32_t max_ = 0;
    int32_t quiet_ = 0;
    double factor_ = 0;
    int32_t full_refill_ = 0;
    std::map<uint32_t, entry> entries_;
};

}  // namespace tvn
