#include "common/platform/util/clock.h"

#include <time.h>

#include <mutex>
#include <new>
#include <type_traits>

#include "common/platform/util/singleton_life.h"

namespace tvn {

namespace {

// A jump of more than a week is taken for a broken counter reading.
constexpr uint64_t kMaxJumpMs = 604800000000ull;

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The system's own millisecond count since boot, used when no precise clock is left.
uint32_t system_tick_ms() {
    return static_cast<uint32_t>(monotonic_ns() / 1000000);
}

// Written only by the timer-driver thread; read by everyone without a lock.
std::atomic<bool> g_tick_published{false};
std::atomic<uint32_t> g_published_tick{0};
std::atomic<bool> g_wall_published{false};
std::atomic<uint64_t> g_published_wall_ms{0};
// Published values are being refreshed; cleared while the clocks rest.
std::atomic<bool> g_fresh{false};
std::atomic<bool> g_tick_read{false};
std::atomic<bool> g_resting{false};

std::mutex& waker_lock() {
    static std::mutex lock;
    return lock;
}
void (*g_waker)(void*) = nullptr;  // guarded by waker_lock()
void* g_waker_arg = nullptr;

// Raises the published tick to t unless it is already past it (ticks compare by wrapping
// difference); answers the published tick afterwards.
uint32_t raise_published_tick(uint32_t t) {
    uint32_t cur = g_published_tick.load(std::memory_order_relaxed);
    while (int32_t(t - cur) > 0) {
        if (g_published_tick.compare_exchange_weak(cur, t, std::memory_order_relaxed)) return t;
    }
    return cur;
}

void wake_resting_driver() {
    if (!g_resting.load(std::memory_order_relaxed) || !g_resting.exchange(false, std::memory_order_acq_rel))
        return;
    std::lock_guard<std::mutex> guard(waker_lock());
    if (g_waker) g_waker(g_waker_arg);
}

std::mutex& clock_lock() {
    static std::mutex lock;
    return lock;
}
// The process-wide clock lives in storage that is never given back: threads the program
// does not stop (the timer thread of a program that exits without shutting the library down)
// still read it while exit runs the static destructors, and a reader may hold the pointer
// while shut-down withdraws it. Shut-down only withdraws it.
static_assert(std::is_trivially_destructible_v<precise_clock_t>, "the clock's storage is never torn down");
alignas(precise_clock_t) unsigned char g_clock_storage[sizeof(precise_clock_t)];
precise_clock_t* g_clock_made = nullptr;  // guarded by clock_lock()
bool g_clock_destroyed = false;           // guarded by clock_lock()
std::atomic<precise_clock_t*> g_clock{nullptr};

void destroy_clock() {
    singleton_life_t::remove(&destroy_clock);
    std::lock_guard<std::mutex> guard(clock_lock());
    g_clock.store(nullptr, std::memory_order_release);
    g_clock_destroyed = true;
}

}  // namespace

precise_clock_t::precise_clock_t(int64_t frequency, counter_fn counter)
    : frequency_(frequency), counter_(counter), usable_(frequency > 0 && counter) {
    if (usable_) last_tick_.store(counter_ms(), std::memory_order_relaxed);
}

uint64_t precise_clock_t::counter_ms() const {
    // counter * 1000 / frequency, truncated, without overflowing or losing precision.
    const uint64_t c = static_cast<uint64_t>(counter_());
    const uint64_t f = static_cast<uint64_t>(frequency_);
    return c / f * 1000 + c % f * 1000 / f;
}

uint32_t precise_clock_t::read_ms() {
    const uint64_t current = counter_ms();
    const uint64_t last = last_tick_.load(std::memory_order_relaxed);
    if (current < last || current - last > kMaxJumpMs) return static_cast<uint32_t>(last);
    // Two threads racing here store two nearly equal readings; either is fine.
    last_tick_.store(current, std::memory_order_relaxed);
    return static_cast<uint32_t>(current);
}

precise_clock_t* precise_clock_t::get() {
    if (precise_clock_t* c = g_clock.load(std::memory_order_acquire)) return c;
    std::lock_guard<std::mutex> guard(clock_lock());
    if (g_clock_destroyed) return nullptr;
    if (!g_clock_made) {
        // In g_clock_storage; destroy_clock ends it.
        g_clock_made = new (g_clock_storage) precise_clock_t(1000000000, &monotonic_ns);
        g_clock.store(g_clock_made, std::memory_order_release);
        singleton_life_t::add(&destroy_clock);
    }
    return g_clock_made;
}

uint32_t precise_ms() {
    precise_clock_t* c = precise_clock_t::get();
    return c && c->usable() ? c->read_ms() : system_tick_ms();
}

uint32_t now_ms() {
    if (!g_tick_published.load(std::memory_order_relaxed)) return precise_ms();
    if (g_fresh.load(std::memory_order_relaxed)) {
        // Written only when it changes, so that busy readers do not share a dirty line.
        if (!g_tick_read.load(std::memory_order_relaxed)) g_tick_read.store(true, std::memory_order_relaxed);
        return g_published_tick.load(std::memory_order_relaxed);
    }
    // Resting: a tick read now must not be passed by the published one later, nor run
    // behind one another reader already took from it.
    const uint32_t tick = raise_published_tick(precise_ms());
    wake_resting_driver();
    return tick;
}

uint64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

uint64_t now_epoch_ms() {
    if (g_wall_published.load(std::memory_order_relaxed) && g_fresh.load(std::memory_order_relaxed))
        return g_published_wall_ms.load(std::memory_order_relaxed);
    return now_us() / 1000;
}

void publish_clocks() {
    raise_published_tick(precise_ms());
    g_published_wall_ms.store(now_us() / 1000, std::memory_order_relaxed);
    g_resting.store(false, std::memory_order_relaxed);
    g_fresh.store(true, std::memory_order_relaxed);
    g_tick_published.store(true, std::memory_order_relaxed);
    g_wall_published.store(true, std::memory_order_relaxed);
}

void rest_published_clocks() {
    g_fresh.store(false, std::memory_order_relaxed);
    g_resting.store(true, std::memory_order_release);
}

bool clocks_resting() {
    return g_resting.load(std::memory_order_acquire);
}

bool published_tick_read() {
    return g_tick_read.load(std::memory_order_relaxed) && g_tick_read.exchange(false, std::memory_order_relaxed);
}

void set_clock_waker(void (*wake)(void*), void* arg) {
    std::lock_guard<std::mutex> guard(waker_lock());
    g_waker = wake;
    g_waker_arg = arg;
}

bool clocks_published() {
    return g_tick_published.load(std::memory_order_relaxed);
}

void withdraw_published_clocks() {
    g_tick_published.store(false, std::memory_order_relaxed);
    g_wall_published.store(false, std::memory_order_relaxed);
    g_fresh.store(false, std::memory_order_relaxed);
    g_resting.store(false, std::memory_order_relaxed);
}

}  // namespace tvn
