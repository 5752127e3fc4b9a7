/*
 * Routes each log record through a table of modules and levels to its destinations, and manages
 * the one process-wide table. Creation and destruction run under the class lock; operations on the
 * table take its own recursive lock, so query() can call apply_defaults() while holding it. Apart
 * from registration, calls for one module start from row(), which finds registered modules only.
 * The process defaults live outside the table and outlast it.
 */
#include "common/platform/util/log_control.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "common/platform/util/result.h"
#include "common/platform/util/singleton_life.h"

namespace tvn {
namespace {

using table_guard = lock_guard_t<thread_mutex_recursive>;

std::atomic<log_control_t*> g_table{nullptr};
bool g_destroyed = false;  // guarded by the class lock

// Process defaults for apply_defaults and register_log_module.
std::atomic<log_it*> g_default_destination{nullptr};
std::atomic<uint8_t> g_default_flags{1};

}  // namespace

log_control_t* log_control_t::instance() {
    if (log_control_t* t = g_table.load(std::memory_order_acquire)) return t;
    table_guard guard(class_lock());
    // Tested again under the lock, since another thread may have created the table after the first
    // load. Relaxed order suffices because g_table is only stored under this lock.
    if (!g_table.load(std::memory_order_relaxed) && !g_destroyed) {
        g_table.store(std::make_unique<log_control_t>().release(), std::memory_order_release);
        singleton_life_t::add(&destroy_instance);  // library shut-down destroys it
    }
    return g_table.load(std::memory_order_relaxed);
}

void log_control_t::destroy_instance() {
    singleton_life_t::remove(&destroy_instance);
    table_guard guard(class_lock());
    // Set even when no table was ever created, so a first instance() call after shut-down also
    // gets null.
    g_destroyed = true;
    // Declared after the guard, so the table is deleted before the class lock is released.
    std::unique_ptr<log_control_t> gone(g_table.exchange(nullptr, std::memory_order_acq_rel));
}

void log_control_t::allow_instance() {
    table_guard guard(class_lock());
    g_destroyed = false;
}

log_control_t::log_control_t() : modules_(kModules) {
    static const char* const kNames[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "FUNC"};
    for (uint32_t i = 0; i < kLevels; ++i) {
        level_names_[i] = {static_cast<int32_t>(i), i < std::size(kNames) ? kNames[i] : "N/A"};
    }
}

int log_control_t::register_module(uint32_t module, const char* name, uint32_t max_level,
                                   log_it* destination) {
    table_guard guard(*this);
    if (module >= kModules) return rc::bad_argument;
    module_row_t& r = modules_[module];
    r.id = static_cast<int32_t>(module);
    if (name) r.name = name;
    r.max_level = static_cast<int32_t>(std::min(max_level, kLevels - 1));
    for (int32_t level = 0; level < static_cast<int32_t>(kLevels); ++level) {
        // All 32 cells get flags 3, but only levels up to the max get the destination. With
        // max_level 3, cells 4 to 31 keep their old primary, which write() does not reach.
        r.cells[level].flags = kPrimary | kSecondary;
        if (level <= r.max_level) r.cells[level].primary = destination;
    }
    return rc::ok;
}

int log_control_t::write(uint32_t module, uint32_t level, const char* data, uint32_t length, log_it* file) {
    table_guard guard(*this);
    if (level >= kLevels) return rc::bad_argument;
    int result = rc::ok;
    module_row_t* r = row(module, &result);
    if (!r) return result;
    if (static_cast<int32_t>(level) > r->max_level) return rc::ok;
    if (file) return file->write(module, level, data, length);
    const cell_t& c = r->cells[level];
    if (c.primary && (c.flags & kPrimary)) c.primary->write(module, level, data, length);
    // A destination sitting in both slots gets the record at most once. What the table's
    // destinations return is dropped, so the answer is ok regardless.
    if (c.secondary && c.secondary != c.primary && (c.flags & kSecondary)) {
        c.secondary->write(module, level, data, length);
    }
    return rc::ok;
}

int log_control_t::set_primary(uint32_t module, uint32_t level, log_it* destination) {
    table_guard guard(*this);
    if (level >= kLevels) return rc::bad_argument;
    int result = rc::ok;
    module_row_t* r = row(module, &result);
    if (r) r->cells[level].primary = destination;
    return result;
}

void log_control_t::set_all(log_it* destination, int32_t flags) {
    table_guard guard(*this);
    for (auto& r : modules_) {
        for (auto& c : r.cells) {
            // Flags 3 change only the primary slot, because the second test is an else. The cells'
            // own flags stay, and unregistered rows are changed too.
            if (flags & kPrimary) {
                c.primary = destination;
            } else if (flags & kSecondary) {
                c.secondary = destination;
            }
        }
    }
}

int log_control_t::set_module_flags(uint32_t module, int32_t flags) {
    table_guard guard(*this);
    int result = rc::ok;
    module_row_t* r = row(module, &result);
    if (!r) return result;
    for (auto& c : r->cells)
        c.flags = flags;
    return rc::ok;
}

int log_control_t::reset_module(uint32_t module) {
    table_guard guard(*this);
    int result = rc::ok;
    module_row_t* r = row(module, &result);
    if (!r) return result;
    // Id 0 does not match the index of a row above 0, so row() reports such a module as not found
    // until it is registered again.
    r->id = 0;
    r->name = "NN/AA";
    r->max_level = 4;
    r->cells.fill(cell_t{0, nullptr, nullptr});
    return rc::ok;
}

int log_control_t::apply_defaults() {
    table_guard guard(*this);
    if (defaults_applied_) return rc::already_done;
    defaults_applied_ = true;
    const uint8_t flags = g_default_flags.load(std::memory_order_acquire);
    log_it* const destination =
        (flags & kPrimary) ? g_default_destination.load(std::memory_order_acquire) : nullptr;
    // Overwrites what earlier registrations and set_primary() left in the cells. Default flags 2
    // give each cell the default destination; flags 1 leave both slots null.
    for (auto& r : modules_) {
        r.cells.fill(cell_t{flags, destination, nullptr});
    }
    return rc::ok;
}

bool log_control_t::query(uint32_t module, uint32_t level, std::string* module_name,
                          std::string* level_name) {
    table_guard guard(*this);
    // max_level_ starts at 32 and can be set higher, so the separate kLevels test is what keeps
    // the level_names_ index in range.
    if (disabled_ || level > max_level_ || level >= kLevels) return false;
    int result = rc::ok;
    module_row_t* r = row(module, &result);
    if (!r || static_cast<int32_t>(level) > r->max_level) return false;
    if (!defaults_applied_) apply_defaults();
    if (module_name) *module_name = r->name;
    if (level_name) *level_name = level_names_[level].name;
    return true;
}

const char* log_control_t::level_name(uint32_t level) {
    table_guard guard(*this);
    return level < kLevels ? level_names_[level].name.c_str() : nullptr;
}

int log_control_t::set_level_name(uint32_t level, const char* name) {
    table_guard guard(*this);
    if (level >= kLevels) return rc::out_of_range;
    // Assigning may move the string's storage, which invalidates a pointer level_name() gave out
    // earlier.
    level_names_[level].name = name ? name : "N/A";
    return rc::ok;
}

void log_control_t::set_max_level(uint8_t level) {
    table_guard guard(*this);
    disabled_ = level == kDisabled;
    max_level_ = level;
}

uint8_t log_control_t::max_level() {
    table_guard guard(*this);
    return disabled_ ? kDisabled : max_level_;
}

log_control_t::module_row_t* log_control_t::row(uint32_t module, int* result) {
    if (module >= kModules) {
        *result = rc::bad_argument;
        return nullptr;
    }
    module_row_t& r = modules_[module];
    // Ids start at -1, so a row matches only once register_module() has stored its index. Callers
    // hold the table's lock while they use the returned row.
    if (r.id != static_cast<int32_t>(module)) {
        *result = rc::not_found;
        return nullptr;
    }
    return &r;
}

void register_log_module(uint32_t id, const char* name) {
    if (log_control_t* t = log_control_t::instance()) {
        t->register_module(id, name, log_control_t::kLevels - 1,
                           g_default_destination.load(std::memory_order_acquire));
    }
}

void set_log_destination(log_it* destination, uint8_t flags) {
    // Stored before the table is touched, so the defaults are kept even when instance() answers
    // null after shut-down.
    g_default_destination.store(destination, std::memory_order_release);
    g_default_flags.store(flags, std::memory_order_release);
    if (log_control_t* t = log_control_t::instance()) t->set_all(destination, flags);
}

}  // namespace tvn
