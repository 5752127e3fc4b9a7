// Timers whose callbacks run on a pool of threads, for code that wants its periodic work done
// off its own threads. One thread keeps the timers in order of their next expiry and hands
// each expiry to the pool, which grows on demand, so callbacks of different timers run at
// once and a periodic callback that outlasts its period overlaps with its next run.
#pragma once

#include <cstdint>
#include <memory>

namespace os {

class pool_timer_queue {
public:
    using callback = void (*)(void* arg);

    // Null when the timer thread cannot be started.
    static std::unique_ptr<pool_timer_queue> create();

    // Deletes every timer and waits until no callback runs any more. Must not be called
    // from one of the queue's callbacks.
    ~pool_timer_queue();
    pool_timer_queue(const pool_timer_queue&) = delete;
    pool_timer_queue& operator=(const pool_timer_queue&) = delete;

    // Calls cb(arg) on a pool thread `due_ms` from now and then every `period_ms`, or just
    // once for period 0 (the timer then stays until removed). A handle, never 0; 0 when the
    // timer cannot be made.
    uint64_t add(uint32_t due_ms, uint32_t period_ms, callback cb, void* arg);

    // Deletes the timer and waits until no callback of it runs; it is not called again.
    // Must not be called from that timer's own callback. False for an unknown handle.
    bool remove(uint64_t handle);

private:
    struct state;
    explicit pool_timer_queue(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
};

}  // namespace os
