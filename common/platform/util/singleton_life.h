// The registry through which every lazily created singleton of the library arranges to be
// destroyed at library shut-down.
//
// A singleton is created on first use under its own lock and, in the same locked section,
// registers its clean-up function here. The clean-up function first removes itself, then
// deletes the singleton under that lock and records the shut-down, so that no later use
// creates it again.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/platform/util/lock.h"

namespace tvn {

class singleton_life_t : public safe_obj<singleton_life_t, thread_mutex_recursive> {
public:
    using cleanup_fn = void (*)();

    static void add(cleanup_fn fn);     // registered at most once
    static void remove(cleanup_fn fn);  // nothing when absent
    // Calls the newest function first, then the next, until none is left, each without the
    // registry's lock. A function may add or remove functions while the run goes on.
    static void run_all();
    static size_t count();

private:
    static singleton_life_t& instance();
    std::vector<cleanup_fn> functions_;  // oldest first; run_all takes from the back
};

// The owner of a process-wide object that only library shut-down destroys. Unlike a
// unique_ptr it does nothing when the process exits: threads the program never stopped (the
// timer thread, the socket thread of a program that exits without shutting the library
// down) go on using the object while exit runs the static destructors, so the object must
// still be there. Shut-down, which stops those threads first, still destroys it.
template <class T>
class shutdown_owned : no_copy {
public:
    constexpr shutdown_owned() = default;

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    shutdown_owned& operator=(std::unique_ptr<T> object) {
        reset(object.release());
        return *this;
    }
    void reset(T* object = nullptr) { delete std::exchange(object_, object); }
    // Hands the object over, so that it can be deleted outside the owner's lock.
    std::unique_ptr<T> take() { return std::unique_ptr<T>(std::exchange(object_, nullptr)); }

private:
    T* object_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<shutdown_owned<int>>, "exit must leave the object alone");

}  // namespace tvn
