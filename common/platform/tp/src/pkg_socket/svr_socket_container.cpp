/*
 * Keeps reliable server sessions findable by channel id, in either a lock-free registry per thread
 * or one process-wide registry behind a mutex. Both delegate to the same kind of map set, where
 * map_index picks the map for an id and an entry holds a reference to its session. The functions
 * at the end choose the registry by process_wide, so a session must be looked up and removed with
 * the flag it was added with, and without that flag also on the same thread.
 */
#include "common/platform/tp/src/pkg_socket/svr_socket_container.h"

#include "common/platform/util/result.h"
#include "common/platform/util/tls_ptr.h"

namespace tvn {

// ---- maps

int svr_socket_maps_t::add(uint32_t channel_id, rlb_svr_t* session) {
    // Refusing null here means that a null result from find stands for an unknown id.
    if (!session) return rc::bad_argument;
    auto& map = maps_[svr_socket_container_t::map_index(channel_id)];
    // try_emplace leaves an existing entry alone: a second add for the same id gets already_done
    // and the first session stays registered.
    return map.try_emplace(channel_id, session).second ? rc::ok : rc::already_done;
}

int svr_socket_maps_t::remove(uint32_t channel_id) {
    auto& map = maps_[svr_socket_container_t::map_index(channel_id)];
    auto it = map.find(channel_id);
    if (it == map.end()) return rc::not_found;
    ref_auto_ptr<rlb_svr_t> gone = std::move(it->second);  // released after the map is consistent
    map.erase(it);
    return rc::ok;
}

ref_auto_ptr<rlb_svr_t> svr_socket_maps_t::find(uint32_t channel_id) const {
    const auto& map = maps_[svr_socket_container_t::map_index(channel_id)];
    auto it = map.find(channel_id);
    // The caller gets its own reference, so the session outlives a later removal from the map.
    return it == map.end() ? ref_auto_ptr<rlb_svr_t>() : it->second;
}

void svr_socket_maps_t::clear() {
    for (auto& map : maps_)
        map.clear();
}

// ---- per thread

namespace {

void destroy_thread_registry(void* registry) {
    delete static_cast<svr_socket_container_st*>(registry);
}

tls_ptr_t& thread_slot() {
    // Lives as long as the process: threads may still exit after static destruction began.
    static tls_ptr_t* slot = new tls_ptr_t(&destroy_thread_registry);
    return *slot;
}

}  // namespace

svr_socket_container_st* svr_socket_container_st::instance() {
    auto* registry = current();
    if (!registry) {
        registry = new svr_socket_container_st;  // owned by the thread's slot, deleted at thread exit
        thread_slot().set(registry);
    }
    return registry;
}

svr_socket_container_st* svr_socket_container_st::current() {
    return static_cast<svr_socket_container_st*>(thread_slot().get());
}

void svr_socket_container_st::release_instance() {
    // The slot is emptied before the delete, so thread exit finds nothing left to destroy. With no
    // registry set this deletes null, which does nothing.
    delete static_cast<svr_socket_container_st*>(thread_slot().set(nullptr));
}

int svr_socket_container_st::add(uint32_t channel_id, rlb_svr_t* session) {
    const int r = maps_.add(channel_id, session);
    // Only a successful add counts: adding id 7 twice counts one, and a single remove brings it
    // back to zero.
    if (r == rc::ok) count_up();
    return r;
}

int svr_socket_container_st::remove(uint32_t channel_id) {
    const int r = maps_.remove(channel_id);
    if (r == rc::ok) count_down();
    return r;
}

void svr_socket_container_st::clear() {
    maps_.clear();
    count_ = 0;
}

// ---- process-wide

int svr_socket_container_mt::add(uint32_t channel_id, rlb_svr_t* session) {
    lock_guard_t<thread_mutex> guard(lock_);
    return maps_.add(channel_id, session);
}

int svr_socket_container_mt::remove(uint32_t channel_id) {
    // Declared before the guard and therefore destroyed after it, once lock_ is free. find takes
    // and drops lock_ itself, so it has to finish before the guard is taken.
    ref_auto_ptr<rlb_svr_t> gone = find(channel_id);  // a last release runs outside the lock
    lock_guard_t<thread_mutex> guard(lock_);
    return maps_.remove(channel_id);
}

ref_auto_ptr<rlb_svr_t> svr_socket_container_mt::find(uint32_t channel_id) {
    lock_guard_t<thread_mutex> guard(lock_);
    return maps_.find(channel_id);
}

void svr_socket_container_mt::clear() {
    lock_guard_t<thread_mutex> guard(lock_);
    maps_.clear();
}

size_t svr_socket_container_mt::map_size(uint32_t index) {
    lock_guard_t<thread_mutex> guard(lock_);
    return maps_.map_size(index);
}

// ---- sessions

int register_rlb_session(uint32_t channel_id, rlb_svr_t* session, bool process_wide) {
    if (process_wide) {
        auto* registry = svr_socket_container_mt::instance();
        return registry ? registry->add(channel_id, session) : rc::not_started;
    }
    // The first registration on a thread creates that thread's registry.
    return svr_socket_container_st::instance()->add(channel_id, session);
}

int unregister_rlb_session(uint32_t channel_id, bool process_wide) {
    if (process_wide) {
        auto* registry = svr_socket_container_mt::instance();
        return registry ? registry->remove(channel_id) : rc::not_started;
    }
    // current rather than instance, so that removing an unknown id does not create a registry.
    auto* registry = svr_socket_container_st::current();
    if (!registry) return rc::not_found;
    const int r = registry->remove(channel_id);
    // Removing the thread's last session also frees its registry, which must not be touched
    // afterwards; a later registration creates a new one.
    if (registry->is_empty()) svr_socket_container_st::release_instance();
    return r;
}

ref_auto_ptr<rlb_svr_t> rlb_svr_t::find_by_id(uint32_t channel_id, bool process_wide) {
    if (process_wide) {
        auto* registry = svr_socket_container_mt::instance();
        return registry ? registry->find(channel_id) : ref_auto_ptr<rlb_svr_t>();
    }
    // A lookup on a thread without a registry returns null and allocates nothing.
    auto* registry = svr_socket_container_st::current();
    return registry ? registry->find(channel_id) : ref_auto_ptr<rlb_svr_t>();
}

}  // namespace tvn
