// Locks of the base library, the objects that carry their own lock (safe_obj) or share
// one per class (safe_class), and the scoped guard.
#pragma once

#include <mutex>

namespace tvn {

class no_copy {
public:
    no_copy(const no_copy&) = delete;
    no_copy& operator=(const no_copy&) = delete;

protected:
    no_copy() = default;
    ~no_copy() = default;
};

// A mutex the owning thread may lock again (the kernel mutex the design names behaves so).
// try_lock answers 0 when acquired and 16 when another thread holds it.
class thread_mutex : no_copy {
public:
    thread_mutex() = default;
    virtual ~thread_mutex() = default;
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    int try_lock() { return m_.try_lock() ? 0 : 16; }

private:
    std::recursive_mutex m_;
};

// The critical section: recursive; objects guarded by it may call out while holding it.
class thread_mutex_recursive : no_copy {
public:
    thread_mutex_recursive() = default;
    ~thread_mutex_recursive() = default;
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    int try_lock() { return m_.try_lock() ? 0 : 16; }

private:
    std::recursive_mutex m_;
};

// Gives each object of T its own lock M. Being a base, the lock exists before T's members
// are built and after they are destroyed.
template <class T, class M = thread_mutex_recursive>
class safe_obj : public M {
public:
    virtual ~safe_obj() = default;
};

// One lock M shared by every object of T and by T's static operations. Created on first
// use (thread-safe static initialisation), so it exists before the first call into T.
template <class T, class M = thread_mutex_recursive>
class safe_class {
public:
    virtual ~safe_class() = default;
    static M& class_lock() {
        static M lock;
        return lock;
    }
};

// Locks at construction, unlocks at destruction.
template <class M>
class lock_guard_t : no_copy {
public:
    explicit lock_guard_t(M& m) : m_(&m) { m_->lock(); }
    explicit lock_guard_t(M* m) : m_(m) { m_->lock(); }
    ~lock_guard_t() { m_->unlock(); }

private:
    M* m_;
};

}  // namespace tvn
