// The registry through which every lazily created singleton of the library arranges to be
// destroyed at library shut-down.
//
// A singleton is created on first use under its own lock and, in the same locked section,
// registers its clean-up function here. The clean-up function first removes itself, then
// deletes the singleton under that lock and records the shut-down, so that no later use
// creates it again.
#pragma once

#include <cstddef>
#include <vector>

#include "common/platform/util/lock.h"

namespace tvn {

class singleton_life_t : public safe_obj<singleton_life_t, thread_mutex_recursive> {
public:
    using cleanup_fn = void (*)();

    static void add(cleanup_fn fn);     // registered at most once
    static void remove(cleanup_fn fn);  // nothing when absent
    // Calls the newest function first, then the next, until none is left. A function may add
    // or remove functions while the run goes on.
    static void run_all();
    static size_t count();

private:
    static singleton_life_t& instance();
    std::vector<cleanup_fn> functions_;  // oldest first; run_all takes from the back
};

}  // namespace tvn
