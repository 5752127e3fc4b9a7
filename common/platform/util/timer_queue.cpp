#include "common/platform/util/timer_queue.h"

#include <bit>
#include <memory>

#include "common/platform/util/allocator.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/timer.h"

namespace tvn {

// ---- positions

void timer_pos_t::set(uint32_t ticks) {
    if (ticks > kMaxTimerTicks) ticks = kMaxTimerTicks;
    total = ticks;
    d[0] = ticks & 63;
    d[1] = (ticks >> 6) & 63;
    d[2] = (ticks >> 12) & 63;
    d[3] = (ticks >> 18) & 63;
    d[4] = 0;
}

void timer_pos_t::add(uint32_t n) {
    if (n == 0) {
        carry = 0;
        return;
    }
    carry = 1;
    d[0] += n;
    if (d[0] >= 64) {
        carry = 3;
        d[1] += d[0] / 64;
        d[0] &= 63;
    }
    if (d[1] >= 64) {
        carry = 7;
        d[2] += d[1] / 64;
        d[1] &= 63;
    }
    if (d[2] >= 64) {
        carry = 15;
        d[3] += d[2] / 64;
        d[2] &= 63;
    }
    if (d[3] > 63) d[3] &= 63;
}

int timer_pos_t::top() const {
    for (int k = 3; k >= 0; --k) {
        if (d[k] != 0) return k;
    }
    return -1;
}

// ---- slots

void timer_queue_t::slot_t::append(timer_entry_t* e) {
    e->next = nullptr;
    if (tail) {
        tail->next = e;
    } else {
        head = e;
    }
    tail = e;
}

timer_entry_t* timer_queue_t::slot_t::take() {
    timer_entry_t* list = head;
    head = tail = nullptr;
    return list;
}

// ---- the queue

timer_queue_t::timer_queue_t(timer_queue_sink_it* sink) : sink_(sink) {}

timer_queue_t::~timer_queue_t() {
    close();
}

timer_entry_t* timer_queue_t::new_entry(timer_it* timer) {
    void* memory = nullptr;
    if (tvn_allocator_t* a = tvn_allocator_t::instance()) {
        memory = a->alloc(sizeof(timer_entry_t));
    } else {
        memory = new_i8_allocator_t::instance().alloc(sizeof(timer_entry_t));
    }
    if (!memory) return nullptr;
    ++entries_;
    return std::construct_at(static_cast<timer_entry_t*>(memory),
                             timer_entry_t{nullptr, false, timer->is_self_deleting(), timer});
}

// Frees an entry the wheel is done with. A self-deleting timer is told it is done once its
// last entry is gone and it is idle: a deposit that was cancelled and armed again stays
// alive for its new arming.
void timer_queue_t::free_entry(timer_entry_t* e) {
    timer_it* self_deleting = e->self_deleting ? e->timer : nullptr;
    --entries_;
    if (tvn_allocator_t* a = tvn_allocator_t::existing()) {
        a->free(e, sizeof(timer_entry_t));
    } else {
        new_i8_allocator_t::instance().free(e, sizeof(timer_entry_t));
    }
    if (self_deleting && --self_deleting->pending_entries_ == 0 && !self_deleting->entry_)
        self_deleting->on_done();
}

// An entry of a queue that closed, or one already cancelled: its timer (when it is still
// armed by it) becomes idle.
void timer_queue_t::drop_entry(timer_entry_t* e) {
    if (!e->cancelled && e->timer->entry_ == e) e->timer->entry_ = nullptr;
    free_entry(e);
}

int timer_queue_t::insert(timer_it* timer, timer_pos_t& pos, bool exact) {
    if (!timer) return rc::null_object;
    if (closed_) return rc::not_started;
    if (!started_) {
        started_ = true;
        if (sink_) sink_->on_timer_start();
    }
    const uint32_t i0 = wheels_[0].index, i1 = wheels_[1].index, i2 = wheels_[2].index;
    int top = pos.top();
    if (exact) {
        // Count from where the lower wheels stand now, so that the cascades land on the
        // timer's own tick.
        if (pos.d[3] != 0) {
            pos.add(i2 * 4096 + i1 * 64 + i0);
        } else if (pos.d[2] != 0) {
            pos.add(i1 * 64 + i0);
        } else if (pos.d[1] != 0) {
            pos.add(i0);
        }
    } else if (pos.d[1] != 0) {
        // To the nearer boundary of the coarser wheel (a tie goes to the later one).
        if (i0 >= 32) pos.add(64);
    } else if (pos.d[2] != 0) {
        if (i1 >= 32) {
            pos.add(4096);
        } else if (i0 >= 32) {
            pos.add(64);
        }
    } else if (pos.d[3] != 0) {
        if (i2 >= 32) pos.add(262144);
    }
    // A carry may have lifted the timer onto a coarser wheel: it then counts from where
    // the wheels between stand as well, or it would fire at that wheel's next boundary.
    for (int lifted = pos.top(); top >= 0 && lifted > top; top = lifted, lifted = pos.top()) {
        uint32_t between = 0;
        for (int j = top; j < lifted; ++j)
            between += wheels_[j].index << (6 * j);
        pos.add(between);
    }
    if (!fine_) {
        fine_ = true;
        step_ticks_ = 1;
        step_ms_ = kTimerTickMs;
        if (sink_) sink_->on_step_change(kTimerTickMs, kTimerTickMs, 0);
    }
    timer_entry_t* e = new_entry(timer);
    if (!e) return rc::system_failure;
    if (e->self_deleting) ++timer->pending_entries_;
    timer->entry_ = e;
    const int k = pos.top();
    if (k < 0) {
        due_now_.append(e);
    } else {
        wheel_t& w = wheels_[k];
        w.append((w.index + pos.d[k]) & 63, e);
    }
    return rc::ok;
}

void timer_queue_t::advance(uint32_t n) {
    // A callback may drop the last other reference (its timer and the thread's).
    ref_auto_ptr<timer_queue_t> keep(this);
    process_due_now();
    position_.add(n);
    for (int k = 0; k < 4 && (position_.carry & (1u << k)); ++k) {
        wheels_[k].index = position_.d[k];
        process_slot(k, wheels_[k].index);
    }
}

// Wheel k's digit moves on when the lower digits roll over: first after 64^k minus what the
// lower digits count now, then every 64^k ticks, one slot each time. Wheel 0 moves every tick.
uint32_t timer_queue_t::ticks_to_next() const {
    if (due_now_.head) return 0;
    uint32_t best = kNothingArmed;
    uint32_t lower = 0;  // what digits below k count
    for (int k = 0; k < 4; ++k) {
        const wheel_t& w = wheels_[k];
        if (w.occupied != 0) {
            const uint32_t from = (w.index + 1) & 63;  // the slot the next move of this digit reaches
            const uint32_t moves = static_cast<uint32_t>(std::countr_zero(std::rotr(w.occupied, int(from))));
            const uint32_t span = 1u << (6 * k);
            const uint32_t n = (span - lower) + moves * span;
            if (n < best) best = n;
        }
        lower += position_.d[k] << (6 * k);
    }
    return best;
}

void timer_queue_t::process_slot(int k, uint32_t index) {
    // The list is taken whole: callbacks may arm timers into other slots meanwhile.
    for (timer_entry_t* e = wheels_[k].take(index); e;) {
        timer_entry_t* const next = e->next;
        timer_it* const t = e->timer;
        if (e->cancelled || closed_) {
            drop_entry(e);
            e = next;
            continue;
        }
        timer_sink_it* const sink = t->get_sink();
        if (!sink) {
            t->entry_ = nullptr;
            free_entry(e);
            e = next;
            continue;
        }
        timer_pos_t& pos = t->position();
        bool lower = false;
        for (int j = 0; j < k; ++j)
            lower |= pos.d[j] != 0;
        if (lower) {
            pos.d[k] = 0;
            t->entry_ = nullptr;
            insert(t, pos, true);
            free_entry(e);
            e = next;
            continue;
        }
        if (t->remaining_ == 1) {
            e->cancelled = true;
            t->entry_ = nullptr;
        }
        sink->on_timer(t);
        if (e->cancelled || closed_) {
            drop_entry(e);
            e = next;
            continue;
        }
        if (t->remaining_ != 0) --t->remaining_;
        if (k == 0 && t->interval_ == 63) {
            // Stays in its slot: it comes round again one revolution (64 ticks) later.
            wheels_[0].append(index, e);
        } else {
            pos.set(t->interval_);
            t->entry_ = nullptr;
            insert(t, pos, true);
            free_entry(e);
        }
        e = next;
    }
}

void timer_queue_t::process_due_now() {
    for (timer_entry_t* e = due_now_.take(); e;) {
        timer_entry_t* const next = e->next;
        timer_it* const t = e->timer;
        if (!e->cancelled && !closed_) {
            e->cancelled = true;
            if (t->entry_ == e) t->entry_ = nullptr;
            if (timer_sink_it* sink = t->get_sink()) sink->on_timer(t);
        }
        free_entry(e);
        e = next;
    }
}

void timer_queue_t::close() {
    if (closed_) return;
    closed_ = true;
    auto drop = [this](slot_t& slot) {
        for (timer_entry_t* e = slot.take(); e;) {
            timer_entry_t* const next = e->next;
            drop_entry(e);
            e = next;
        }
    };
    drop(due_now_);
    for (auto& w : wheels_) {
        for (auto& s : w.slots)
            drop(s);
        w.occupied = 0;
    }
}

// ---- the driver message

timer_driver_msg_t::timer_driver_msg_t(thread_wrapper_t* thread)
    : msg_it(msg_type::timer_driver), thread_(thread) {
    if (thread_) thread_->add_ref();
}

timer_driver_msg_t::~timer_driver_msg_t() {
    if (thread_) thread_->release();
}

void timer_driver_msg_t::process() {
    if (thread_) thread_->process_timer();
}

}  // namespace tvn
