// The notification and the UI timer run their owner's callback on the creating thread's
// message loop (under Xvfb): once per Notify, and once or every interval for the timer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "source/task_worker.h"
#include "support/service_fixture.h"
#include "support/ui_thread.h"
#include "tests/source/test_tasks.h"

namespace {

using namespace Corvane;
using miravon::test::logged_task;
using miravon::test::task_log;

class ui_callbacks : public ::testing::Test {
protected:
    void SetUp() override { MIRAVON_REQUIRE_SERVICE("xvfb"); }
};

TEST_F(ui_callbacks, a_notification_runs_its_owner_on_the_creating_thread_once_per_notify) {
    miravon::test::ui_thread ui;
    ASSERT_TRUE(ui.ok());
    task_log log;
    logged_task owner("run", &log);
    const std::thread::id ui_id = ui.call([] { return std::this_thread::get_id(); });

    IMainthreadNotification* made = nullptr;
    EXPECT_EQ(ui.call([&] { return CreateMainthreadNotification(nullptr, &made); }), CORVANE_E_FAIL);
    EXPECT_EQ(CreateMainthreadNotification(&owner, &made), CORVANE_E_FAIL) << "no message loop on this thread";
    ASSERT_EQ(ui.call([&] { return CreateMainthreadNotification(&owner, &made); }), CORVANE_OK);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(made->Notify(), CORVANE_OK);
    ASSERT_TRUE(log.wait_for(3));
    EXPECT_EQ(log.snapshot().size(), 3u);
    for (const auto& id : log.threads)
        EXPECT_EQ(id, ui_id);
    ui.call([&] { return made->Release(); });
}

TEST_F(ui_callbacks, a_ui_timer_fires_once_or_every_interval_until_killed) {
    std::atomic<uint64_t> now{1000};  // before the thread: its loop reads the clock until it ends
    miravon::test::ui_thread ui;
    ASSERT_TRUE(ui.ok());
    ui.call([&] {
        ui.loop()->set_clock([&] { return now.load(); });
        return 0;
    });
    task_log log;
    logged_task owner("tick", &log);
    IUITimer* timer = nullptr;
    ASSERT_EQ(ui.call([&] { return CreateUITimer(&owner, &timer); }), CORVANE_OK);
    // Moves the loop's clock on; the timers due by then have run when the call returns.
    const auto advance = [&](uint64_t ms) {
        now += ms;
        ui.loop()->wake();
        return ui.call([&] { return log.snapshot().size(); });
    };

    ASSERT_EQ(ui.call([&] { return timer->SetTimer(100, false); }), CORVANE_OK);
    EXPECT_EQ(advance(99), 0u);
    EXPECT_EQ(advance(1), 1u);
    EXPECT_EQ(advance(100), 1u) << "a one-shot timer fires once";

    ASSERT_EQ(ui.call([&] { return timer->SetTimer(50, true); }), CORVANE_OK);
    EXPECT_EQ(advance(50), 2u);
    EXPECT_EQ(advance(50), 3u);
    EXPECT_EQ(ui.call([&] { return timer->KillTimer(); }), CORVANE_OK);
    EXPECT_EQ(advance(200), 3u);
    ui.call([&] { return timer->Release(); });
}

}  // namespace
