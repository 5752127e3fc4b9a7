// The waitable timer: signalled from its expiry until a wait takes it; re-arming or stopping
// drops a pending expiry; it waits alongside events in one wait_any.
#include <poll.h>

#include <gtest/gtest.h>

#include "os/sync.h"
#include "os/waitable_timer.h"

namespace waitable_timer_test {

using os::wait_result;

// Waits until the timer has expired without taking the signal.
bool expired(const os::waitable_timer& timer) {
    pollfd p{timer.fd(), POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
}

TEST(waitable_timer, a_one_shot_expiry_stays_until_a_wait_takes_it) {
    os::waitable_timer timer;
    ASSERT_TRUE(timer.valid());
    EXPECT_EQ(os::wait_one(&timer, 0), wait_result::timed_out) << "not armed";
    ASSERT_TRUE(timer.start(1, false));
    ASSERT_TRUE(expired(timer));
    EXPECT_EQ(os::wait_one(&timer, 0), wait_result::signalled);
    EXPECT_EQ(os::wait_one(&timer, 20), wait_result::timed_out) << "taken, and no second expiry";
    EXPECT_FALSE(timer.start(0, false));
}

TEST(waitable_timer, rearming_or_stopping_drops_a_pending_expiry) {
    os::waitable_timer timer;
    ASSERT_TRUE(timer.start(1, true));
    ASSERT_TRUE(expired(timer));
    ASSERT_TRUE(timer.start(60000, true));
    EXPECT_EQ(os::wait_one(&timer, 0), wait_result::timed_out) << "re-armed";
    ASSERT_TRUE(timer.start(1, true));
    ASSERT_TRUE(expired(timer));
    ASSERT_TRUE(timer.stop());
    EXPECT_EQ(os::wait_one(&timer, 20), wait_result::timed_out) << "stopped";
}

TEST(waitable_timer, waits_alongside_events) {
    os::auto_event event(false);
    os::waitable_timer timer;
    os::waitable* const both[] = {&event, &timer};
    ASSERT_TRUE(timer.start(1, false));
    EXPECT_EQ(os::wait_any(both, 10000), 1);
    ASSERT_TRUE(event.set());
    EXPECT_EQ(os::wait_any(both, 10000), 0);
    EXPECT_EQ(os::wait_any(both, 0), os::kWaitTimedOut);
}

}  // namespace
