#include "common/platform/util/observer.h"

namespace tvn {

observer_holder_t::~observer_holder_t() {
    lock_guard_t<thread_mutex_recursive> guard(*this);
    for (auto& e : observers_) {
        if (e.ref) e.ref->release();
    }
    observers_.clear();
}

}  // namespace tvn
