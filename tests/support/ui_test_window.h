// A window that records the messages it handles, for tests of windows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "os/ui/window.h"

namespace miravon::test {

// Records what `Base` handles and lets it handle it.
template <class Base>
class recording : public Base {
public:
    struct entry {
        uint32_t id;
        uintptr_t wparam;
        intptr_t lparam;
        std::thread::id thread;
    };

    using Base::Base;
    // A plain window answers this for messages at or above wm::user.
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
    // Waits (at most 20 s) until message `id` was handled `n` times.
    bool wait_for_count(uint32_t id, size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            size_t seen = 0;
            for (const auto& e : seen_)
                seen += e.id == id;
            return seen >= n;
        });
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
        if constexpr (std::is_same_v<Base, os::ui::window>) {
            if (id >= os::ui::wm::user) return user_result;
            return this->default_message(id, wp, lp);
        } else {
            return Base::on_message(id, wp, lp);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<entry> seen_;
};

using recording_window = recording<os::ui::window>;

}  // namespace miravon::test
