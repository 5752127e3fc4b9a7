#include "os/pool_timer.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace os {

namespace {

using clock = std::chrono::steady_clock;

// The pool grows up to this many threads; expiries beyond that wait for a free one.
constexpr size_t kMaxWorkers = 32;

struct timer {
    uint64_t id;
    pool_timer_queue::callback cb;
    void* arg;
    clock::duration period;  // zero: once
    clock::time_point next;  // the key in the schedule while scheduled
    bool removed = false;
    int running = 0;  // callbacks of this timer running now
};

}  // namespace

struct pool_timer_queue::state {
    std::mutex lock;
    std::condition_variable wake_timer;   // the schedule changed, or the queue stops
    std::condition_variable wake_worker;  // an expiry waits, or the queue stops
    std::condition_variable done;         // a callback of a removed timer returned
    std::map<uint64_t, std::shared_ptr<timer>> timers;
    std::set<std::pair<clock::time_point, uint64_t>> schedule;
    // Expiries waiting for a pool thread; a removed timer's are skipped when taken.
    std::deque<std::shared_ptr<timer>> expired;
    std::vector<std::thread> workers;
    size_t idle = 0;
    uint64_t last_id = 0;
    bool stopping = false;
    std::thread timer_thread;

    void run_timers();
    void run_worker();
    void hand_to_pool(std::shared_ptr<timer> t);
};

std::unique_ptr<pool_timer_queue> pool_timer_queue::create() {
    auto s = std::make_unique<state>();
    try {
        s->timer_thread = std::thread([raw = s.get()] { raw->run_timers(); });
    } catch (...) {
        return nullptr;
    }
    // Private constructor; the caller owns it.
    return std::unique_ptr<pool_timer_queue>(new pool_timer_queue(std::move(s)));
}

pool_timer_queue::pool_timer_queue(std::unique_ptr<state> s) : state_(std::move(s)) {}

pool_timer_queue::~pool_timer_queue() {
    {
        std::lock_guard hold(state_->lock);
        state_->stopping = true;
        for (auto& [id, t] : state_->timers)
            t->removed = true;
        state_->timers.clear();
        state_->schedule.clear();
        state_->expired.clear();
    }
    state_->wake_timer.notify_all();
    state_->wake_worker.notify_all();
    state_->timer_thread.join();
    // Running callbacks finish first; then their threads see the queue stopping.
    for (auto& w : state_->workers)
        w.join();
}

uint64_t pool_timer_queue::add(uint32_t due_ms, uint32_t period_ms, callback cb, void* arg) {
    if (cb == nullptr) return 0;
    auto t = std::make_shared<timer>();
    t->cb = cb;
    t->arg = arg;
    t->period = std::chrono::milliseconds(period_ms);
    t->next = clock::now() + std::chrono::milliseconds(due_ms);
    {
        std::lock_guard hold(state_->lock);
        t->id = ++state_->last_id;
        state_->timers.emplace(t->id, t);
        state_->schedule.emplace(t->next, t->id);
    }
    state_->wake_timer.notify_one();
    return t->id;
}

bool pool_timer_queue::remove(uint64_t handle) {
    std::unique_lock hold(state_->lock);
    const auto found = state_->timers.find(handle);
    if (found == state_->timers.end()) return false;
    const std::shared_ptr<timer> t = std::move(found->second);
    state_->timers.erase(found);
    state_->schedule.erase({t->next, t->id});
    t->removed = true;
    state_->done.wait(hold, [&] { return t->running == 0; });
    return true;
}

void pool_timer_queue::state::run_timers() {
    pthread_setname_np(pthread_self(), "timer.queue");
    std::unique_lock hold(lock);
    while (!stopping) {
        if (schedule.empty()) {
            wake_timer.wait(hold);
            continue;
        }
        const auto [due, id] = *schedule.begin();
        const auto now = clock::now();
        if (due > now) {
            wake_timer.wait_until(hold, due);
            continue;
        }
        schedule.erase(schedule.begin());
        const auto found = timers.find(id);
        if (found == timers.end()) continue;  // removal takes the timer off the schedule too
        const std::shared_ptr<timer>& t = found->second;
        if (t->period != clock::duration::zero()) {
            // A queue that fell a whole period behind skips the missed expiries.
            t->next = due + t->period;
            if (t->next <= now) t->next = now + t->period;
            schedule.emplace(t->next, id);
        }
        hand_to_pool(t);
    }
}

// Called with the lock held.
void pool_timer_queue::state::hand_to_pool(std::shared_ptr<timer> t) {
    expired.push_back(std::move(t));
    if (expired.size() > idle && workers.size() < kMaxWorkers) {
        try {
            workers.emplace_back([this] { run_worker(); });
        } catch (...) {
            // No thread to be had now: the threads there are take the expiry in turn.
        }
    }
    wake_worker.notify_one();
}

void pool_timer_queue::state::run_worker() {
    pthread_setname_np(pthread_self(), "timer.pool");
    std::unique_lock hold(lock);
    for (;;) {
        while (expired.empty() && !stopping) {
            ++idle;
            wake_worker.wait(hold);
            --idle;
        }
        if (stopping) return;
        const std::shared_ptr<timer> t = std::move(expired.front());
        expired.pop_front();
        if (t->removed) continue;
        ++t->running;
        hold.unlock();
        t->cb(t->arg);
        hold.lock();
        if (--t->running == 0 && t->removed) done.notify_all();
    }
}

}  // namespace os
