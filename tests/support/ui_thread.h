// A UI thread for tests: a message loop on its own thread, and a way to run code there and
// wait for it. The X display comes from the environment (an Xvfb fixture).
#pragma once

#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "os/ui/message_loop.h"

namespace miravon::test {

class ui_thread {
public:
    ui_thread() {
        std::promise<bool> opened;
        auto ready = opened.get_future();
        thread_ = std::thread([this, &opened] {
            os::ui::message_loop loop;
            const bool ok = loop.open();
            if (!ok) {
                // Said at once: the test only sees that its window could not be made.
                const char* display = std::getenv("DISPLAY");
                std::fprintf(stderr, "ui_thread: no X display %s (%s)\n", display ? display : "(DISPLAY unset)",
                             std::strerror(errno));
            }
            loop_ = &loop;
            opened.set_value(ok);
            if (ok) exit_code_ = loop.run();
            // Whatever the test left on this thread goes while the loop still exists.
            if (cleanup_) cleanup_();
            std::lock_guard hold(loop_lock_);
            loop_ = nullptr;
        });
        ok_ = ready.get();
    }
    ~ui_thread() { stop(); }

    bool ok() const { return ok_; }
    os::ui::message_loop* loop() const { return loop_; }

    // Runs `fn` on the UI thread and waits (at most 20 s) for its result.
    template <class F>
    auto call(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (!ok_) {
            ADD_FAILURE() << "the UI thread has no X display";
            return R{};
        }
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto result = task->get_future();
        loop_->post_task([task] { (*task)(); });
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the UI thread did not answer within 20 s";
            std::terminate();
        }
        return result.get();
    }

    // Runs on the UI thread once the loop has ended (to destroy the test's windows there).
    void on_stop(std::function<void()> cleanup) { cleanup_ = std::move(cleanup); }

    // Ends the loop, unless it ended by itself, and waits for the thread.
    int stop() {
        if (thread_.joinable()) {
            {
                std::lock_guard hold(loop_lock_);
                if (ok_ && loop_) loop_->quit(0);
            }
            thread_.join();
        }
        return exit_code_;
    }

private:
    std::thread thread_;
    std::mutex loop_lock_;
    os::ui::message_loop* loop_ = nullptr;
    bool ok_ = false;
    int exit_code_ = -1;
    std::function<void()> cleanup_;
};

}  // namespace miravon::test
