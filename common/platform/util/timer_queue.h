// The timing wheel of a managed thread: a tick of 10 ms, four wheels of 64 slots and a
// one-slot due-now list. A timer of T ticks goes onto the wheel of its highest non-zero
// base-64 digit; when that wheel's index reaches the slot, the timer either fires or, when
// lower digits remain, cascades down to a finer wheel. The thread's pump advances the
// wheel from the elapsed time (thread_wrapper_t::process_timer) and the wheel calls the
// sinks from there, so every timer fires on the thread that armed it.
//
// Arming and cancelling are constant time: an arming appends one entry (from the process
// allocator's per-thread cache) to one slot; cancelling marks the entry, which the wheel
// frees when it reaches it.
//
// Each wheel keeps a bit per occupied slot, so the queue can tell how many ticks pass before
// the wheel reaches anything (ticks_to_next): the thread sleeps that long, and the ticks in
// between are crossed in one move, as nothing is in them.
#pragma once

#include <cstdint>

#include "common/platform/util/msg.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

class timer_it;
class thread_wrapper_t;

inline constexpr uint32_t kTimerTickMs = 10;
inline constexpr uint32_t kWheelSlots = 64;
inline constexpr uint32_t kMaxTimerTicks = 165150710;  // positions are capped here
inline constexpr uint32_t kMaxTimerMs = 165150709;     // longest interval schedule accepts

// A tick count as four base-64 digits, d0 lowest, and the carries of the last addition.
struct timer_pos_t {
    uint32_t total = 0;  // the tick count last set
    uint32_t d[5] = {};  // d[4] stays 0
    uint32_t carry = 0;  // bit k: the last add reached digit k

    void set(uint32_t ticks);
    // n = 0 only clears the carries. Never changes total.
    void add(uint32_t n);
    // The highest non-zero digit's index, or -1 for zero.
    int top() const;
};

// What the queue needs from its thread.
class timer_queue_sink_it {
public:
    // The first timer ever was armed: restart the tick clock at now.
    virtual void on_timer_start() = 0;
    // The step changed (once, from the coarse start-up step to 10 ms): (10, 10, 0).
    virtual void on_step_change(uint32_t old_ms, uint32_t new_ms, uint32_t residual_ms) = 0;
    virtual ~timer_queue_sink_it() = default;
};

// One arming of a timer in one slot.
struct timer_entry_t {
    timer_entry_t* next;
    bool cancelled;
    bool self_deleting;  // copied from the timer when the entry is made
    timer_it* timer;     // not touched once cancelled, unless self_deleting
};

class timer_queue_t final : public ref_count_t<null_lock_checker> {
public:
    explicit timer_queue_t(timer_queue_sink_it* sink);
    ~timer_queue_t() override;

    // Places the timer by its position (aligned first, see the source): 0; 6 for a null
    // timer; 9 once the queue is closed.
    int insert(timer_it* timer, timer_pos_t& position, bool exact);
    // Runs the due-now list, then moves the wheels on by n ticks and processes the slot each
    // wheel stands on afterwards. n = 0 runs the due-now list only. A move of more than one
    // tick passes over the slots in between: keep it within ticks_to_next().
    void advance(uint32_t n);
    // Ticks until the wheels reach an occupied slot (cancelled entries count: the wheel frees
    // them there); 0 while the due-now list holds entries; kNothingArmed when no entry waits.
    static constexpr uint32_t kNothingArmed = 0xFFFFFFFFu;
    uint32_t ticks_to_next() const;
    // The thread is ending: no timer fires any more. Armed timers become idle; deposits are
    // deleted. Further inserts answer 9.
    void close();

    uint32_t step_ticks() const { return step_ticks_; }
    uint32_t step_ms() const { return step_ms_; }
    uint32_t index(int wheel) const { return wheels_[wheel].index; }
    const timer_pos_t& position() const { return position_; }
    bool closed() const { return closed_; }
    // Entries (armed and cancelled) waiting in the wheels.
    uint32_t entries() const { return entries_; }

private:
    struct slot_t {
        timer_entry_t* head = nullptr;
        timer_entry_t* tail = nullptr;
        void append(timer_entry_t* e);
        timer_entry_t* take();  // the whole list; the slot becomes empty
    };
    struct wheel_t {
        uint32_t index = 0;
        uint64_t occupied = 0;  // bit s: slots[s] holds entries
        slot_t slots[kWheelSlots];
        void append(uint32_t s, timer_entry_t* e) {
            slots[s].append(e);
            occupied |= uint64_t(1) << s;
        }
        timer_entry_t* take(uint32_t s) {
            occupied &= ~(uint64_t(1) << s);
            return slots[s].take();
        }
    };

    void process_slot(int wheel, uint32_t slot);
    void process_due_now();
    timer_entry_t* new_entry(timer_it* timer);
    void free_entry(timer_entry_t* e);
    void drop_entry(timer_entry_t* e);

    timer_queue_sink_it* sink_;
    timer_pos_t position_;
    wheel_t wheels_[4];
    slot_t due_now_;
    uint32_t step_ticks_ = 64;
    uint32_t step_ms_ = 640;
    bool started_ = false;
    bool fine_ = false;
    bool closed_ = false;
    uint32_t entries_ = 0;
};

// Drives a thread's timers from a message (type 6). The library itself never sends one.
class timer_driver_msg_t final : public msg_it {
public:
    explicit timer_driver_msg_t(thread_wrapper_t* thread);
    ~timer_driver_msg_t() override;
    void process() override;

private:
    thread_wrapper_t* thread_;  // counted
};

}  // namespace tvn
