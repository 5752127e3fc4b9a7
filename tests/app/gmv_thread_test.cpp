/*
 * Runs gmv_thread with small runnables and checks starting, posting, joining, name entries and
 * ownership of the runnable. The runnables report through promises, so the tests wait for a signal
 * with a bound instead of sleeping. One runnable drains a message queue until kQuit; the other
 * stops at a gate, which lets a test hold a thread alive for as long as it needs.
 */
#include "app/gmv_thread.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <future>
#include <memory>
#include <vector>

namespace gmv_thread_test {

constexpr uint32_t kQuit = 0x0012;
constexpr int kBound = 60000;  // ms: generous bound for waits on what a thread signals

// Takes posted messages until kQuit and keeps what it got.
struct message_taker : gmv_runnable {
    void run() override {
        // The queue is opened before ready is set, so once the test has seen ready its posts find
        // a queue.
        gmv_thread::open_queue();
        ready.set_value();
        gmv_thread_msg m;
        while (gmv_thread::get_message(&m, -1) && m.message != kQuit)
            got.push_back(m);
    }
    std::promise<void> ready;
    std::vector<gmv_thread_msg> got;
};

// Waits until it is let go; what it owns is released by the test through keep-alive.
struct gate_runnable : gmv_runnable {
    void run() override {
        running.set_value();
        // Blocks here until the test sets go. The 42 that follows shows that the body ran to its
        // end.
        go.get_future().wait();
        done.set_value(42);
    }
    std::promise<void> running;
    std::promise<void> go;
    std::promise<int> done;
};

TEST(gmv_thread, runs_takes_posted_work_in_order_and_joins) {
    message_taker body;
    gmv_thread t(&body);
    EXPECT_FALSE(t.post(1, 0, 0)) << "not started: no queue";
    EXPECT_EQ(t.join(0), 1u) << "not started";
    ASSERT_TRUE(t.start("vexo.test.worker"));
    EXPECT_FALSE(t.start("again")) << "a thread starts once";
    EXPECT_TRUE(t.handle());
    ASSERT_NE(t.thread_id(), 0u);
    EXPECT_NE(t.thread_id(), static_cast<uint32_t>(gettid()));
    EXPECT_EQ(gmv_thread::registered_name(t.thread_id()), "vexo.test.worker");
    ASSERT_EQ(body.ready.get_future().wait_for(std::chrono::milliseconds(kBound)), std::future_status::ready);

    gmv_thread copy = t;  // copies share the thread
    EXPECT_TRUE(t.post(1000, 1, -1));
    EXPECT_TRUE(copy.post(1001, 2, -2));
    EXPECT_TRUE(t.post(kQuit, 0, 0));
    // got has no lock of its own; it may be read only after this join has answered 0.
    EXPECT_EQ(copy.join(kBound), 0u);
    ASSERT_EQ(body.got.size(), 2u);
    EXPECT_EQ(body.got[0].message, 1000u);
    EXPECT_EQ(body.got[0].wparam, 1u);
    EXPECT_EQ(body.got[0].lparam, -1);
    EXPECT_EQ(body.got[1].message, 1001u);
    EXPECT_FALSE(t.post(1, 0, 0)) << "an ended thread takes nothing";
    EXPECT_EQ(t.join(0), 0u) << "joining again answers the exit code";

    // Saved first, because the handle is empty after release and could no longer give the id.
    const uint32_t id = t.thread_id();
    t.release();
    EXPECT_EQ(gmv_thread::registered_name(id), "") << "release frees the name entry";
    EXPECT_FALSE(t.handle());
    EXPECT_TRUE(copy.handle()) << "the other handle still holds the record";
    copy.release();

    gmv_thread_msg m;
    EXPECT_FALSE(gmv_thread::get_message(&m, 0)) << "the test's own thread is no gmv_thread";
    EXPECT_EQ(gmv_thread::processor_count(), static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(gmv_thread, a_fifth_named_thread_runs_without_a_name_entry) {
    std::vector<std::unique_ptr<gate_runnable>> bodies;
    std::vector<gmv_thread> threads;
    for (int i = 0; i < 5; ++i) {
        // Each thread holds a raw pointer to its body. The unique_ptr keeps that address fixed
        // while the vector grows.
        bodies.push_back(std::make_unique<gate_runnable>());
        threads.emplace_back(bodies.back().get());
        ASSERT_TRUE(threads.back().start("named." + std::to_string(i)));
    }
    // All five threads are still held at their gates here, so the first four keep their name
    // entries and the fifth finds none left, yet runs.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bodies[i]->running.get_future().wait_for(std::chrono::milliseconds(kBound)),
                  std::future_status::ready)
            << "every thread runs";
        EXPECT_EQ(gmv_thread::registered_name(threads[i].thread_id()),
                  i < 4 ? "named." + std::to_string(i) : "");
    }
    for (int i = 0; i < 5; ++i) {
        // The gate must open before the join, or the join would wait out its whole bound.
        bodies[i]->go.set_value();
        EXPECT_EQ(threads[i].join(kBound), 0u);
        threads[i].release();
    }
}

TEST(gmv_thread, a_join_that_times_out_leaves_the_thread_running_with_what_it_uses) {
    auto body = std::make_shared<gate_runnable>();
    // Both futures are taken now because the test gives up body later; a future stays usable after
    // its promise is gone.
    std::future<int> done = body->done.get_future();
    std::future<void> running = body->running.get_future();
    // The second argument makes the thread a co-owner of the runnable, which body.reset() below
    // relies on.
    gmv_thread t(body.get(), body);
    ASSERT_TRUE(t.start("stubborn"));
    ASSERT_EQ(running.wait_for(std::chrono::milliseconds(kBound)), std::future_status::ready);
    const uint32_t id = t.thread_id();

    EXPECT_EQ(t.join(0), 1u) << "the thread ignores the stop";
    EXPECT_EQ(gmv_thread::last_forced_thread(), id);
    t.release();
    // Set while the test still holds body; after the reset it has no way to reach the gate.
    body->go.set_value();
    body.reset();  // only the thread keeps its runnable now
    ASSERT_EQ(done.wait_for(std::chrono::milliseconds(kBound)), std::future_status::ready);
    EXPECT_EQ(done.get(), 42) << "the thread was not killed: it finished its work";
}

}  // namespace
