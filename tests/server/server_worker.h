// The application worker thread "vexo.user" that the receiver's servers run on in a test,
// with the ways to wait for it and for the network thread its sockets talk to.
#pragma once

#include <gtest/gtest.h>

#include "common/platform/util/thread_mgr.h"
#include "tests/common/platform/net/net_loop_support.h"

namespace miravon::test {

// The base library for the length of a test: declared before everything that uses it.
struct util_library {
    util_library() { tvn::util_init(); }
    ~util_library() { tvn::util_uninit(); }
};

class server_worker {
public:
    server_worker()
        : thread_(tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::event | tvn::thread_flag::coalesce,
                                                       8192, tvn::thread_type::user, true, "vexo.user")) {}
    ~server_worker() {
        if (thread_) thread_->stop();
    }
    server_worker(const server_worker&) = delete;
    server_worker& operator=(const server_worker&) = delete;

    tvn::thread_wrapper_t* get() const { return thread_.get(); }

    // Returns once the worker has handled what this thread posted to it: a message sent the
    // same way as the servers' posts comes after them.
    void settle() {
        auto msg = tvn::make_msg<net_test::call_msg>([] {});
        ASSERT_EQ(thread_->send(msg.get()), 0);
        msg.release();
    }
    // Returns once the network thread has handled what the worker's sockets asked of it: a
    // message sent through the worker's own channel comes after their requests.
    void sync_network() {
        net_test::run_on(thread_.get(), [] {
            // None when no socket was ever made.
            auto network = tvn::thread_mgr_t::instance()->find_by_type(tvn::thread_type::network);
            if (!network) return;
            auto msg = tvn::make_msg<net_test::call_msg>([] {});
            ASSERT_EQ(network->send(msg.get()), 0);
            msg.release();
        });
    }
    // f's answer, run on the worker.
    template <class F>
    auto run(F f) {
        decltype(f()) out{};
        net_test::run_on(thread_.get(), [&] { out = f(); });
        return out;
    }

private:
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> thread_;
};

}  // namespace miravon::test
