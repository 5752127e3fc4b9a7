/*
 * Pins down an event whose signal is used up by one successful wait, where wait answers 0 when
 * signalled and 16 when the time runs out first.
 */
#include "common/platform/util/event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace event_test {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(event, auto_reset_semantics) {
    tvn::event_t e(false);
    ASSERT_GE(e.handle(), 0);
    EXPECT_EQ(e.wait(0), 16) << "unsignalled";
    EXPECT_EQ(e.set(), 0);
    EXPECT_EQ(e.set(), 0);
    EXPECT_TRUE(readable(e.handle())) << "a set event can be polled";
    EXPECT_EQ(e.wait(0), 0);
    EXPECT_EQ(e.wait(0), 16) << "one wait consumed the signal, however often it was set";
    EXPECT_FALSE(readable(e.handle()));
    tvn::event_t initially(true);
    EXPECT_EQ(initially.reset(), 0);
    EXPECT_EQ(initially.wait(0), 16);
}

TEST(event, set_from_another_thread_wakes_a_waiter) {
    tvn::event_t request(false), reply(false);
    std::thread t([&] {
        // It does not matter which thread is faster: a set made before this wait begins stays
        // until the wait takes it.
        if (request.wait(tvn::event_t::kInfinite) == 0) reply.set();
    });
    request.set();
    EXPECT_EQ(reply.wait(10000), 0);
    t.join();
}

TEST(event, pulse_without_waiters_leaves_it_clear) {
    // Starting signalled shows that a pulse also clears a signal that was already there.
    tvn::event_t e(true);
    EXPECT_EQ(e.pulse(), 0);
    EXPECT_EQ(e.wait(0), 16);
}

}  // namespace
