#include "common/platform/util/singleton_life.h"

#include <algorithm>

namespace tvn {

// Never destroyed: a thread still running at exit may create a singleton and register it.
singleton_life_t& singleton_life_t::instance() {
    static singleton_life_t& registry = *new singleton_life_t;
    return registry;
}

void singleton_life_t::add(cleanup_fn fn) {
    if (!fn) return;
    auto& r = instance();
    lock_guard_t<singleton_life_t> guard(r);
    if (std::find(r.functions_.begin(), r.functions_.end(), fn) == r.functions_.end()) {
        r.functions_.push_back(fn);
    }
}

void singleton_life_t::remove(cleanup_fn fn) {
    auto& r = instance();
    lock_guard_t<singleton_life_t> guard(r);
    const auto it = std::find(r.functions_.begin(), r.functions_.end(), fn);
    if (it != r.functions_.end()) r.functions_.erase(it);
}

void singleton_life_t::run_all() {
    auto& r = instance();
    for (;;) {
        cleanup_fn fn = nullptr;
        {
            lock_guard_t<singleton_life_t> guard(r);
            if (r.functions_.empty()) return;
            fn = r.functions_.back();
            r.functions_.pop_back();
        }
        // Called without the registry's lock: a clean-up takes its singleton's lock, which a
        // thread making that singleton holds while it registers here.
        fn();
    }
}

size_t singleton_life_t::count() {
    auto& r = instance();
    lock_guard_t<singleton_life_t> guard(r);
    return r.functions_.size();
}

}  // namespace tvn
