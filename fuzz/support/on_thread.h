// Runs a function on a base-library thread and waits for it, for the fuzz targets whose code
// must run where the program runs it (its timers and messages belong to that thread).
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

#include "common/platform/util/msg.h"
#include "common/platform/util/thread_wrapper.h"

namespace fuzz_support {

class call_msg final : public tvn::msg_it {
public:
    explicit call_msg(std::function<void()> fn) : msg_it(0), fn_(std::move(fn)) {}
    void process() override { fn_(); }

private:
    std::function<void()> fn_;
};

// fn on `thread`, waited for; what was posted to the thread before has run by then.
inline void run_on(tvn::thread_wrapper_t* thread, const std::function<void()>& fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto msg = tvn::make_msg<call_msg>([&] {
        fn();
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    if (thread->post_to_inbox(msg.get()) != 0) std::abort();
    msg.release();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

}  // namespace fuzz_support
