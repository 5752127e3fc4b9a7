/*
 * Hands out slot numbers from one process-wide allocator and keeps each thread's values in a table
 * of its own, reached through a tls_ptr_t. The numbers are shared state under the object's lock; a
 * table is touched by its owning thread, so storing or reading a value does not take that lock and
 * only checks the number against next_. The free functions at the end go through instance(), which
 * creates the allocator on first use and answers null after destroy_instance until clear_shutdown
 * is called.
 */
#include "common/platform/util/tls_slots.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "common/platform/util/result.h"
#include "common/platform/util/singleton_life.h"

namespace tvn {

// Pages are held by pointer, so an entry keeps its address when the page list grows. The 16
// reserved places cover slots 0 to 4095 before the list reallocates.
struct tls_slots_allocator_t::table_t {
    using page_t = std::array<entry_t, kPageEntries>;
    std::vector<std::unique_ptr<page_t>> pages;
    table_t() { pages.reserve(16); }
};

namespace {

std::mutex& instance_lock() {
    static std::mutex lock;
    return lock;
}
shutdown_owned<tls_slots_allocator_t> g_owner;  // guarded by instance_lock()
std::atomic<tls_slots_allocator_t*> g_instance{nullptr};
bool g_shut_down = false;  // guarded by instance_lock()

// The allocator is unpublished under the lock, but the clean-ups run after the lock is released:
// one that calls back into set_slot or get_slot reaches instance(), which takes the same
// non-recursive mutex and then answers null because g_shut_down is set.
void destroy_instance() {
    singleton_life_t::remove(&destroy_instance);
    std::unique_ptr<tls_slots_allocator_t> gone;
    {
        std::lock_guard<std::mutex> guard(instance_lock());
        g_instance.store(nullptr, std::memory_order_release);
        gone = g_owner.take();
        g_shut_down = true;
    }
    if (gone) gone->release_thread_slots();
}

}  // namespace

tls_slots_allocator_t* tls_slots_allocator_t::instance() {
    if (tls_slots_allocator_t* a = g_instance.load(std::memory_order_acquire)) return a;
    std::lock_guard<std::mutex> guard(instance_lock());
    if (!g_owner && !g_shut_down) {
        g_owner = std::make_unique<tls_slots_allocator_t>();
        g_instance.store(g_owner.get(), std::memory_order_release);
        singleton_life_t::add(&destroy_instance);
    }
    return g_owner.get();
}

void tls_slots_allocator_t::clear_shutdown() {
    std::lock_guard<std::mutex> guard(instance_lock());
    g_shut_down = false;
}

bool tls_slots_allocator_t::exists() {
    return g_instance.load(std::memory_order_acquire) != nullptr;
}

tls_slots_allocator_t::tls_slots_allocator_t() : tls_(&release_table) {}

tls_slots_allocator_t::~tls_slots_allocator_t() = default;

// A thread that exits without releasing its slots: the same clean-ups, from its exit.
void tls_slots_allocator_t::release_table(void* p) {
    std::unique_ptr<table_t> table(static_cast<table_t*>(p));
    for (auto& page : table->pages) {
        for (auto& e : *page) {
            if (e.cleanup && e.value) e.cleanup(e.value);
        }
    }
}

int tls_slots_allocator_t::alloc_slot(uint32_t* slot) {
    if (!slot) return rc::bad_argument;
    lock_guard_t<tls_slots_allocator_t> guard(this);
    if (!free_.empty()) {
        *slot = free_.front();
        free_.pop_front();
        return rc::ok;
    }
    // Relaxed suffices because next_ is written under this lock; the release store below pairs
    // with the checks in set_slot and get_slot, which do not take it. 0xFFFFFFFF is never handed
    // out, since n + 1 would wrap next_ to 0.
    const uint32_t n = next_.load(std::memory_order_relaxed);
    if (n == 0xFFFFFFFFu) return rc::out_of_range;
    *slot = n;
    next_.store(n + 1, std::memory_order_release);
    return rc::ok;
}

void tls_slots_allocator_t::free_slot(uint32_t slot) {
    {
        lock_guard_t<tls_slots_allocator_t> guard(this);
        free_.push_back(slot);
    }
    // The entry is reset without calling its clean-up function; the value stays with the caller.
    auto* table = static_cast<table_t*>(tls_.get());
    if (table && slot / kPageEntries < table->pages.size())
        (*table->pages[slot / kPageEntries])[slot % kPageEntries] = {};
}

int tls_slots_allocator_t::set_slot(uint32_t slot, void* value, cleanup_fn cleanup) {
    if (slot > next_.load(std::memory_order_acquire)) return rc::out_of_range;
    auto* table = static_cast<table_t*>(tls_.get());
    if (!table) {
        auto made = std::make_unique<table_t>();
        table = made.get();
        tls_.set(made.release());  // the slot owns it now: release_table frees it
    }
    // Adds pages up to the one needed, with null entries that release_table skips: slot 600 is
    // entry 88 of page 2, so a new table gets pages 0 to 2.
    while (table->pages.size() <= slot / kPageEntries)
        table->pages.push_back(std::make_unique<table_t::page_t>());
    entry_t& e = (*table->pages[slot / kPageEntries])[slot % kPageEntries];
    if (e.cleanup && e.value) e.cleanup(e.value);
    e = {cleanup, value};
    return rc::ok;
}

int tls_slots_allocator_t::get_slot(uint32_t slot, void** value) {
    if (!value) return rc::bad_argument;
    if (slot > next_.load(std::memory_order_acquire)) return rc::out_of_range;
    auto* table = static_cast<table_t*>(tls_.get());
    if (!table) return rc::not_started;
    if (slot / kPageEntries >= table->pages.size()) return rc::out_of_range;
    *value = (*table->pages[slot / kPageEntries])[slot % kPageEntries].value;
    return *value ? rc::ok : rc::not_found;
}

// The table is the calling thread's own: it is released here directly rather than through
// the slot's clean-up function, which is one for all threads and which another thread's
// first store clears.
void tls_slots_allocator_t::release_thread_slots() {
    if (void* table = tls_.get()) {
        // Emptied first, so that a clean-up that stores a slot value starts a new table instead of
        // changing the one being walked, and the thread-exit hook does not free this one again.
        tls_.set(nullptr);
        release_table(table);
    }
}

int alloc_slot(uint32_t* slot) {
    tls_slots_allocator_t* a = tls_slots_allocator_t::instance();
    return a ? a->alloc_slot(slot) : rc::not_started;
}

void free_slot(uint32_t slot) {
    if (tls_slots_allocator_t* a = tls_slots_allocator_t::instance()) a->free_slot(slot);
}

int set_slot(uint32_t slot, void* value, tls_slots_allocator_t::cleanup_fn cleanup) {
    tls_slots_allocator_t* a = tls_slots_allocator_t::instance();
    return a ? a->set_slot(slot, value, cleanup) : rc::not_started;
}

int get_slot(uint32_t slot, void** value) {
    tls_slots_allocator_t* a = tls_slots_allocator_t::instance();
    return a ? a->get_slot(slot, value) : rc::not_started;
}

void release_thread_slots() {
    // exists() is asked first so that a thread ending without slots does not create the allocator.
    if (tls_slots_allocator_t::exists()) tls_slots_allocator_t::instance()->release_thread_slots();
}

}  // namespace tvn
