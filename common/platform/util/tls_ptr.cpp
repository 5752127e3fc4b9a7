/*
 * Wraps one pthread key, whose number index_ holds; each operation first checks that the key was
 * created, so a slot without one reads as null and ignores stores.
 */
#include "common/platform/util/tls_ptr.h"

#include <pthread.h>

namespace tvn {

tls_ptr_t::tls_ptr_t() : tls_ptr_t(nullptr) {}

tls_ptr_t::tls_ptr_t(cleanup_fn at_thread_exit) {
    pthread_key_t key;
    if (pthread_key_create(&key, at_thread_exit) == 0) index_ = static_cast<long>(key);
}

tls_ptr_t::~tls_ptr_t() {
    if (!valid()) return;
    // pthread_key_delete runs no destructors, so the destroying thread's value has to be handed
    // over before the key goes.
    reset();
    pthread_key_delete(static_cast<pthread_key_t>(index_));
}

void* tls_ptr_t::get() const {
    return valid() ? pthread_getspecific(static_cast<pthread_key_t>(index_)) : nullptr;
}

void* tls_ptr_t::set(void* value) {
    if (!valid()) return nullptr;
    void* previous = get();
    pthread_setspecific(static_cast<pthread_key_t>(index_), value);
    if (cleanup_.load(std::memory_order_relaxed)) cleanup_.store(nullptr, std::memory_order_relaxed);
    return previous;
}

void tls_ptr_t::reset() {
    if (!valid()) return;
    if (cleanup_fn fn = cleanup_.exchange(nullptr, std::memory_order_acq_rel)) fn(get());
    pthread_setspecific(static_cast<pthread_key_t>(index_), nullptr);
}

}  // namespace tvn
