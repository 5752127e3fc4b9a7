// The process-wide objects of the libraries (the DNS provider, the TLS contexts, the proxy
// adaptor, the TLS layer's guard …) all live the same way: created on first use under a lock
// of their own, registered in the same locked section with the clean-up registry, destroyed
// by library shut-down. Once destroyed, instance() answers null until re-creation is allowed
// again, so that nothing brings a global back to life while the library is being taken down.
//
//   class proxy_adaptor_t : public lazy_instance<proxy_adaptor_t> { ... };
//   proxy_adaptor_t::instance();          // created here the first time
//   proxy_adaptor_t::reset_instance();    // destroyed, and may be created again
//
// instance() reads the pointer without the lock once it is set; everything else happens
// under the lock. Shut-down is the only place that destroys.
#pragma once

#include <atomic>
#include <memory>

#include "common/platform/util/lock.h"
#include "common/platform/util/singleton_life.h"

namespace tvn {

template <class T>
class lazy_instance {
public:
    static T* instance() {
        if (T* p = object_.load(std::memory_order_acquire)) return p;
        lock_guard_t<thread_mutex_recursive> guard(lock());
        if (!owned_ && !destroyed_) {
            owned_.reset(new T());  // owned_ owns it; T may let only this class construct it
            object_.store(owned_.get(), std::memory_order_release);
            singleton_life_t::add(&destroy_instance);
        }
        return owned_.get();
    }
    static void destroy_instance() {
        if (!object_.load(std::memory_order_acquire)) return;
        singleton_life_t::remove(&destroy_instance);
        std::unique_ptr<T> gone;
        {
            lock_guard_t<thread_mutex_recursive> guard(lock());
            object_.store(nullptr, std::memory_order_release);
            gone = owned_.take();
            destroyed_ = true;
        }
        // Deleted outside the lock: a destructor may stop threads that still ask for us.
    }
    static void allow_instance() {
        lock_guard_t<thread_mutex_recursive> guard(lock());
        destroyed_ = false;
    }
    static bool has_instance() { return object_.load(std::memory_order_acquire) != nullptr; }
    static void reset_instance() {
        destroy_instance();
        allow_instance();
    }

protected:
    lazy_instance() = default;
    ~lazy_instance() = default;

private:
    static thread_mutex_recursive& lock() {
        static thread_mutex_recursive m;
        return m;
    }

    static inline std::atomic<T*> object_{nullptr};
    static inline shutdown_owned<T> owned_;  // guarded by lock()
    static inline bool destroyed_ = false;    // guarded by lock()
};

}  // namespace tvn
