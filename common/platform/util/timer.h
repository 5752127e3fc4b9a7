// Timers of managed threads. A timer is bound to the thread that first arms it and fires
// there, from that thread's pump, through its sink's on_timer. Intervals are milliseconds,
// counted in 10 ms ticks; a timer that is not exact and lasts 640 ms or more is rounded
// down to the 640 ms grid, where it fires together with its neighbours.
//
//   tvn::timer_elem_t keepalive(1, nullptr);
//   keepalive.schedule(this, 5120, 0, false);  // every 5120 ms until cancelled
//
// Timers, their queue and their sinks belong to one thread: arming a timer from another
// thread than the one it is bound to is not supported.
#pragma once

#include <cstdint>

#include "common/platform/util/lock.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/timer_queue.h"

namespace tvn {

class thread_wrapper_t;

class timer_sink_it : public queriable_it {
public:
    void* query(uint32_t id, uint32_t version) override { return nullptr; }
    virtual void on_timer(timer_it* timer) = 0;
    virtual ~timer_sink_it() = default;
};

// ms below 640 as it is; otherwise the multiple of 640 at or above ms (not exact) or at or
// below it (exact).
uint32_t timer_round_interval(uint32_t ms, bool exact);

class timer_it : no_copy {
public:
    // With a thread, the timer takes that thread's timer queue now; without one, the first
    // schedule binds it to the calling thread.
    timer_it(int32_t id, thread_wrapper_t* thread);
    // Cancels, then lets go of the queue.
    virtual ~timer_it();

    // Arms the timer: repeat 0 fires until cancelled, n fires n times. 0; 9 no managed
    // calling thread or no timer queue; 12 the thread runs without timers; 2 null sink;
    // 8 interval above kMaxTimerMs; 10 already armed. A failed schedule may still have
    // bound the timer to the calling thread.
    virtual int schedule(timer_sink_it* sink, uint32_t interval_ms, uint32_t repeat, bool exact);
    virtual int cancel();  // 0, or 9 when not armed
    virtual timer_pos_t& position() { return position_; }
    virtual bool is_self_deleting() const { return false; }
    virtual timer_sink_it* get_sink() = 0;
    // The wheel lets go of the timer (cancelled, or after its last firing).
    virtual void on_done() {}

    bool armed() const { return entry_ != nullptr; }
    int32_t id() const { return id_; }
    uint32_t remaining() const { return remaining_; }
    uint32_t interval_ticks() const { return interval_; }
    thread_wrapper_t* thread() const { return thread_; }

protected:
    // What a successful schedule or cancel does with the sink.
    virtual void keep_sink(timer_sink_it* sink) {}
    virtual void drop_sink() {}

private:
    friend class timer_queue_t;

    int32_t id_;
    uint32_t remaining_ = 0;
    uint32_t interval_ = 0;
    timer_entry_t* entry_ = nullptr;
    thread_wrapper_t* thread_ = nullptr;
    ref_auto_ptr<timer_queue_t> queue_;
    timer_pos_t position_;
    uint32_t pending_entries_ = 0;  // self-deleting timers: entries still in the wheel
};

// A timer with a plain (not counted) sink.
class timer_elem_t : public timer_it {
public:
    using timer_it::timer_it;
    timer_elem_t() : timer_it(0, nullptr) {}
    timer_sink_it* get_sink() override { return sink_; }

    // The start/stop form: start re-arms (cancelling first when armed) for one firing or,
    // repeating, until stopped.
    int start(timer_sink_it* sink, uint32_t interval_ms, bool repeating, bool exact = false);
    int stop() { return cancel(); }

protected:
    void keep_sink(timer_sink_it* sink) override { sink_ = sink; }
    void drop_sink() override { sink_ = nullptr; }

private:
    timer_sink_it* sink_ = nullptr;
};

// A timer that holds a reference to its sink (found through query) while armed.
class timer_elem_ref_sink_t : public timer_it {
public:
    using timer_it::timer_it;
    ~timer_elem_ref_sink_t() override;
    timer_sink_it* get_sink() override { return sink_; }

protected:
    void keep_sink(timer_sink_it* sink) override;
    void drop_sink() override;

private:
    timer_sink_it* sink_ = nullptr;
    ref_count_it* count_ = nullptr;
};

// Deposits: timers that own themselves. Made with create, armed once (a repeat of 0 is
// refused with 12: a deposit must end) and deleted by the wheel after their last firing or
// a cancel. One whose schedule failed is still the creator's to destroy().
template <class Base>
class timer_deposit_base_t : public Base {
public:
    static timer_deposit_base_t* create(int32_t id, thread_wrapper_t* thread) {
        return new timer_deposit_base_t(id, thread);  // owns itself once armed, else the creator's
    }
    int schedule(timer_sink_it* sink, uint32_t interval_ms, uint32_t repeat, bool exact) override {
        if (repeat == 0) return 12;
        return Base::schedule(sink, interval_ms, repeat, exact);
    }
    bool is_self_deleting() const override { return true; }
    void on_done() override { destroy(); }
    virtual void destroy() { delete this; }

protected:
    timer_deposit_base_t(int32_t id, thread_wrapper_t* thread) : Base(id, thread) {}
};

using timer_deposit_t = timer_deposit_base_t<timer_elem_t>;
using timer_deposit_ref_sink_t = timer_deposit_base_t<timer_elem_ref_sink_t>;

// Releases an object from the calling thread's timers, after delay_ms: the way to drop an
// object (a closed lower socket) that must not go away inside its own callback.
template <class T>
class deferred_timer_op_t final : public timer_elem_t, public timer_sink_it {
public:
    // 0 when the release is armed (the operation holds its own reference); otherwise the
    // schedule result and nothing was taken.
    static int release_later(T* object, uint32_t delay_ms = kTimerTickMs) {
        if (!object) return 2;
        auto* op = new deferred_timer_op_t(object);  // owns itself once armed
        const int r = op->schedule(op, delay_ms, 1, true);
        if (r != 0) delete op;
        return r;
    }
    bool is_self_deleting() const override { return true; }
    void on_timer(timer_it*) override { object_.release(); }
    void on_done() override { delete this; }

private:
    explicit deferred_timer_op_t(T* object) : timer_elem_t(0, nullptr), object_(object) {}
    ref_auto_ptr<T> object_;
};

}  // namespace tvn
