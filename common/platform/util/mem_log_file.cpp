/*
 * Keeps the process's log lines in one memory ring, on the heap or in a named section. instance()
 * creates the sink under the process log lock, write() appends at position_ and jumps back to
 * reserved_ at the ring's end, and dump() and keep_newest() use the same position_ and wrapped_ to
 * tell old bytes from new. For a section, both values are also saved in its header, from which
 * load_header() resumes.
 */
#include "common/platform/util/mem_log_file.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/platform/util/log.h"
#include "common/platform/util/result.h"

namespace tvn {
namespace {

// Statically initialised, never destroyed: usable by code that runs before main or during
// static destruction.
pthread_mutex_t g_log_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The process sink stays until the process ends (lines from static destructors still land);
// only shutdown() destroys it.
mem_log_file* g_sink = nullptr;
bool g_shut_down = false;

void destroy_sink() {
    std::unique_ptr<mem_log_file> gone(std::exchange(g_sink, nullptr));
}

}  // namespace

void log_lock() {
    pthread_mutex_lock(&g_log_lock);
}

void log_unlock() {
    pthread_mutex_unlock(&g_log_lock);
}

mem_log_file* mem_log_file::instance() {
    log_guard_t guard;
    if (g_shut_down) return nullptr;
    if (!g_sink) g_sink = std::make_unique<mem_log_file>().release();
    return g_sink;
}

// Name and length count only for the call that creates the sink; later calls get the existing one,
// whatever its flavour.
mem_log_file* mem_log_file::instance(const char* name, uint32_t length) {
    log_guard_t guard;
    if (g_shut_down) return nullptr;
    if (!g_sink) {
        g_sink = std::make_unique<mem_log_file>(name, length).release();
        // g_sink is already set here, so the warning's own log statement can fetch this sink, and
        // the recursive lock lets it in.
        if (g_sink->section_too_small()) {
            TVN_LOG(WARNING,
                    "mem_log_file::instance the existing section is smaller than the ring, logging "
                    "to the heap"
                        << ", name = " << name << ", length = " << g_sink->capacity());
        }
    }
    return g_sink;
}

void mem_log_file::shutdown() {
    log_guard_t guard;
    destroy_sink();
    g_shut_down = true;
}

void mem_log_file::restart(bool destroy) {
    if (destroy) shutdown();
    log_guard_t guard;
    g_shut_down = false;
}

int mem_log_file::keep_last(uint32_t n) {
    log_guard_t guard;
    return g_sink ? g_sink->keep_newest(n) : rc::not_started;
}

mem_log_file::mem_log_file(uint32_t capacity) {
    allocate_heap_ring(capacity);
    set_reserved();
}

mem_log_file::mem_log_file(const char* name, uint32_t length) {
    const uint32_t capacity = std::clamp(length, named_min, named_max);
    const int r = name ? section_.open(name, capacity, true) : rc::bad_argument;
    if (r == rc::ok) {
        shared_ = true;
        data_ = section_.data();
        capacity_ = capacity;
    }
    section_too_small_ = r == rc::buffer_too_small;
    if (!shared_) allocate_heap_ring(capacity);
    set_reserved();
    // Compares the stored position with reserved_, so it has to follow set_reserved().
    if (shared_) load_header();
}

mem_log_file::~mem_log_file() = default;

int mem_log_file::write(int32_t, int32_t, const char* data, uint32_t length) {
    log_guard_t guard;
    if (!data_) return rc::not_started;
    for (;;) {
        const uint32_t room = capacity_ - position_;
        // Strictly less, so position_ stays below capacity_. An 8388608-byte ring at position
        // 8388600 given 20 bytes stores 8, jumps to 2097152 and stores the other 12, ending at
        // 2097164. A record longer than the ring takes several laps, each overwriting the one
        // before.
        if (length < room) {
            if (length) std::memcpy(data_ + position_, data, length);
            position_ += length;
            save_header();
            return rc::ok;
        }
        // Fill the ring's end, then continue after the reserved head.
        wrapped_ = true;
        std::memcpy(data_ + position_, data, room);
        data += room;
        length -= room;
        position_ = reserved_;
        save_header();
    }
}

int mem_log_file::dump(void* context, dump_fn fn) {
    log_guard_t guard;
    if (!fn) return rc::bad_argument;
    if (!data_) return rc::not_started;
    const log_ring_view ring{data_, capacity_, reserved_, position_, wrapped_};
    for_each_in_order(ring, [&](const char* bytes, uint32_t length) { fn(context, bytes, length); });
    return rc::ok;
}

int mem_log_file::keep_newest(uint32_t n) {
    log_guard_t guard;
    if (!data_) return rc::not_started;
    if (n >= capacity_) return rc::bad_argument;
    // A wrapped 8 MiB ring has 6291456 bytes after its head, and that is the largest n it accepts.
    if (wrapped_ ? n > capacity_ - reserved_ : n >= position_) return rc::bad_argument;
    // Works from the old position and wrap flag, so both are reset only afterwards.
    ring_keep_newest(data_, capacity_, reserved_, position_, wrapped_, n);
    wrapped_ = false;
    position_ = n;
    save_header();
    return rc::ok;
}

void mem_log_file::allocate_heap_ring(uint32_t capacity) {
    // When the allocation fails data_ is null, and write(), dump() and keep_newest() answer
    // not_started.
    heap_ring_ = {static_cast<uint8_t*>(std::calloc(capacity, 1)), std::free};
    data_ = heap_ring_.get();
    capacity_ = capacity;
}

void mem_log_file::set_reserved() {
    reserved_ = reserved_for(capacity_);
}

void mem_log_file::save_header() {
    if (shared_) section_.save_header(wrapped_, position_);
}

// The section may hold anything another process (or an earlier run) left: positions outside
// the ring are not trusted.
void mem_log_file::load_header() {
    section_.load_header(&wrapped_, &position_);
    // The order matters: in a wrapped 1 MiB ring a stored position of 2000000 first becomes 0,
    // then 262144, the end of the reserved head.
    if (position_ >= capacity_) position_ = 0;
    if (wrapped_ && position_ < reserved_) position_ = reserved_;
    save_header();
}

}  // namespace tvn
