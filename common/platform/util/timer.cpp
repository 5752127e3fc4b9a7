/*
 * Arms and cancels timers for managed threads. Scheduling turns milliseconds into ticks, takes
 * hold of the sink and inserts an entry into the bound thread's timer queue, which later fires it
 * from its wheels. An armed timer and its queue share that entry, so cancelling only marks it and
 * leaves the freeing to the queue.
 */
#include "common/platform/util/timer.h"

#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

uint32_t timer_round_interval(uint32_t ms, bool exact) {
    constexpr uint32_t grid = kWheelSlots * kTimerTickMs;
    if (ms < grid) return ms;
    if (exact) return ms / grid * grid;
    // Widened to 64 bits because the sum can pass the 32-bit range; 1000 becomes 1639 / 640 * 640
    // = 1280.
    const uint64_t up = (uint64_t(ms) + grid - 1) / grid * grid;
    return up > 0xFFFFFFFFu ? ms / grid * grid : static_cast<uint32_t>(up);
}

timer_it::timer_it(int32_t id, thread_wrapper_t* thread) : id_(id), thread_(thread) {
    if (thread) queue_ = thread->timer_queue();
}

timer_it::~timer_it() {
    cancel();
    queue_.release();
}

int timer_it::schedule(timer_sink_it* sink, uint32_t interval_ms, uint32_t repeat, bool exact) {
    constexpr uint32_t grid = kWheelSlots * kTimerTickMs;
    if (!exact && interval_ms >= grid) interval_ms = interval_ms / grid * grid;
    if (!thread_) {
        thread_wrapper_t* t = current_thread();
        if (!t) return rc::not_started;
        thread_ = t;
        if (!t->needs_timer()) return rc::not_allowed;
        queue_ = t->timer_queue();
    }
    if (!queue_) return rc::not_started;
    if (!sink) return rc::bad_argument;
    if (interval_ms > kMaxTimerMs) return rc::out_of_range;
    if (entry_) return rc::already_done;
    remaining_ = repeat;
    // Whole ticks, at least one: 5 ms gives 1 and 25 ms gives 2.
    interval_ = (interval_ms < kTimerTickMs ? kTimerTickMs : interval_ms) / kTimerTickMs;
    position_.set(interval_);
    keep_sink(sink);
    const int r = queue_->insert(this, position_, exact);
    if (r != rc::ok) drop_sink();
    return r;
}

int timer_it::cancel() {
    if (!entry_) return rc::not_started;
    entry_->cancelled = true;
    entry_ = nullptr;
    drop_sink();
    return rc::ok;
}

int timer_elem_t::start(timer_sink_it* sink, uint32_t interval_ms, bool repeating, bool exact) {
    cancel();
    return schedule(sink, interval_ms, repeating ? 0 : 1, exact);
}

// Cancels here because the base destructor no longer reaches this class's drop_sink; the second
// call releases a sink still held after the last firing, when cancel finds no entry.
timer_elem_ref_sink_t::~timer_elem_ref_sink_t() {
    cancel();
    drop_sink();
}

void timer_elem_ref_sink_t::keep_sink(timer_sink_it* sink) {
    auto* count = static_cast<ref_count_it*>(sink->query(iid_ref_count, iid_ref_count_ver));
    // The new reference comes before the old one goes, so re-arming with the same sink cannot
    // destroy it.
    if (count) count->add_ref();
    drop_sink();
    sink_ = sink;
    count_ = count;
}

void timer_elem_ref_sink_t::drop_sink() {
    ref_count_it* count = count_;
    // Cleared before the release, which may destroy the sink and re-enter this timer.
    sink_ = nullptr;
    count_ = nullptr;
    if (count) count->release();
}

}  // namespace tvn
