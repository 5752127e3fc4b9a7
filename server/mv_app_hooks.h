// What the receiver's servers use of the application beneath their own subsystem: the
// localized texts of their messages, the primary screen's size and the loading of signed
// modules. The application sits above the servers in the building order, so its core
// installs these hooks at start-up; until then each call answers as the application would
// without the facility.
#pragma once

#include <cstdint>
#include <memory>

#include "os/module.h"

struct mv_app_hooks {
    // Text `id` into `buffer` (UTF-16, terminated, at most capacity − 1 units): units copied.
    int (*load_res_string)(uint32_t id, char16_t* buffer, int capacity) = nullptr;
    void (*get_primary_screen_size)(int* width, int* height) = nullptr;
    // The library `file_name` from the program's folder when its signature is trusted.
    std::unique_ptr<os::module> (*load_signed_module)(const char* file_name) = nullptr;
};

// Replaces the installed hooks (from the application's start-up, before the servers start).
void mv_install_app_hooks(const mv_app_hooks& hooks);

// The servers' calls: -1 without a hook (and an empty buffer); 0 × 0 without one; null
// without one.
int mv_hook_load_res_string(uint32_t id, char16_t* buffer, int capacity);
void mv_hook_primary_screen_size(int* width, int* height);
std::unique_ptr<os::module> mv_hook_load_signed_module(const char* file_name);
