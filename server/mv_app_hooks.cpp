/*
 * Keeps one process-wide set of application callbacks behind a lock and gives the servers calls
 * that fall back to an empty result when a callback is not installed.
 */
#include "server/mv_app_hooks.h"

#include <mutex>

#include "os/module.h"

namespace {

std::mutex& hooks_lock() {
    static std::mutex lock;
    return lock;
}

mv_app_hooks& installed() {
    static mv_app_hooks hooks;
    return hooks;
}

// Returns a copy, so the lock is released before a hook runs and a hook may itself install others
// without deadlock.
mv_app_hooks current() {
    std::lock_guard hold(hooks_lock());
    return installed();
}

}  // namespace

void mv_install_app_hooks(const mv_app_hooks& hooks) {
    std::lock_guard hold(hooks_lock());
    installed() = hooks;
}

int mv_hook_load_res_string(uint32_t id, char16_t* buffer, int capacity) {
    if (const auto load = current().load_res_string) return load(id, buffer, capacity);
    if (buffer && capacity > 0) buffer[0] = 0;
    return -1;
}

void mv_hook_primary_screen_size(int* width, int* height) {
    *width = 0;
    *height = 0;
    if (const auto get = current().get_primary_screen_size) get(width, height);
}

std::unique_ptr<os::module> mv_hook_load_signed_module(const char* file_name) {
    const auto load = current().load_signed_module;
    return load ? load(file_name) : nullptr;
}
