// A window that records the messages it handles, for the window-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "os/ui/window.h"

namespace miravon::test {

class recording_window : public os::ui::window {
public:
    struct entry {
        uint32_t id;
        uintptr_t wparam;
        intptr_t lparam;
        std::thread::id thread;
    };

    // Answers `result` for messages at or above wm::user.
    intptr_t user_result = 0;

    std::vector<entry> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Waits (at most 20 s) until a message `id` was handled; answers it.
    bool wait_for(uint32_t id, entry* out = nullptr) {
        std::unique_lock lock(mutex_);
        const bool ok = changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& e : seen_)
                if (e.id == id) return true;
            return false;
        });
        if (ok && out) {
            for (const auto& e : seen_)
                if (e.id == id) *out = e;
        }
        return ok;
    }
    size_t count(uint32_t id) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& e : seen_)
            n += e.id == id;
        return n;
    }

protected:
    intptr_t on_message(uint32_t id, uintptr_t wp, intptr_t lp) override {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back({id, wp, lp, std::this_thread::get_id()});
        }
        changed_.notify_all();
        if (id >= os::ui::wm::user) return user_result;
        return default_message(id, wp, lp);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<entry> seen_;
};

}  // namespace miravon::test
