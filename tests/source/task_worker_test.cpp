// The task worker runs tasks in order on its own thread and takes removed tasks back; the
// simple dispatch runs them where its owner says.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source/task_worker.h"
#include "tests/source/test_tasks.h"

namespace task_worker_test {

using namespace Corvane;
using miravon::test::logged_task;
using miravon::test::task_log;

// A task whose Run stays inside until the test opens the gate.
class gate_task final : public ITaskSink {
public:
    void Run() override {
        std::unique_lock hold(lock_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(hold, std::chrono::seconds(20), [this] { return open_; });
        ended_ = true;
    }
    void Cancel() override {}
    bool wait_entered() {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [this] { return entered_; });
    }
    void open() {
        std::lock_guard hold(lock_);
        open_ = true;
        changed_.notify_all();
    }
    std::atomic<bool> ended_{false};

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

CTvnPtr<ITaskWorker> NewWorker() {
    ITaskWorker* worker = nullptr;
    EXPECT_EQ(CreateTaskWorker(&worker), CORVANE_OK);
    return CTvnPtr<ITaskWorker>(worker);
}

TEST(task_worker, runs_tasks_in_order_on_one_thread_of_its_own) {
    task_log log;
    logged_task a("a", &log), b("b", &log);
    const auto worker = NewWorker();
    EXPECT_EQ(worker->AddTask(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(worker->RemoveTask(nullptr), CORVANE_E_INVALIDARG);
    for (ITaskSink* t : {&a, &b, &a, &b, &b})
        ASSERT_EQ(worker->AddTask(t), CORVANE_OK);
    ASSERT_TRUE(log.wait_for(5));
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"a", "b", "a", "b", "b"}));
    for (const auto& id : log.threads) {
        EXPECT_EQ(id, log.threads[0]);
        EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_EQ(CreateTaskWorker(nullptr), CORVANE_E_INVALIDARG);
}

TEST(task_worker, removing_a_queued_task_cancels_each_of_its_entries) {
    task_log log;
    logged_task x("x", &log), y("y", &log);
    gate_task gate;
    const auto worker = NewWorker();
    ASSERT_EQ(worker->AddTask(&gate), CORVANE_OK);
    ASSERT_TRUE(gate.wait_entered());
    for (ITaskSink* t : {&x, &y, &x, &x})
        ASSERT_EQ(worker->AddTask(t), CORVANE_OK);
    EXPECT_EQ(worker->RemoveTask(&x), CORVANE_OK);
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>(3, "cancel x"))) << "cancelled once per entry";
    gate.open();
    ASSERT_TRUE(log.wait_for(4));
    EXPECT_EQ(log.snapshot().back(), "y") << "the other task still runs";
}

// RemoveTask cancels the running sink's second entry before it waits for the first; that
// Cancel opens the gate, so the remover is already inside RemoveTask when Run can end.
TEST(task_worker, removing_a_running_task_returns_after_its_run) {
    class running_task final : public ITaskSink {
    public:
        gate_task gate;
        void Run() override { gate.Run(); }
        void Cancel() override { gate.open(); }
    } task;
    const auto worker = NewWorker();
    ASSERT_EQ(worker->AddTask(&task), CORVANE_OK);
    ASSERT_TRUE(task.gate.wait_entered());
    ASSERT_EQ(worker->AddTask(&task), CORVANE_OK);
    std::atomic<bool> ended_before_return{false};
    std::thread remover([&] {
        worker->RemoveTask(&task);
        ended_before_return = task.gate.ended_.load();
    });
    remover.join();
    EXPECT_TRUE(ended_before_return);
}

TEST(task_worker, its_end_cancels_what_has_not_run) {
    task_log log;
    logged_task x("x", &log);
    gate_task gate;
    auto worker = NewWorker();
    ASSERT_EQ(worker->AddTask(&gate), CORVANE_OK);
    ASSERT_TRUE(gate.wait_entered());
    ASSERT_EQ(worker->AddTask(&x), CORVANE_OK);
    ASSERT_EQ(worker->AddTask(&x), CORVANE_OK);
    // The end waits for the running task; each queued entry then either ran before the
    // worker saw the end, or is cancelled: none is lost and none is done twice.
    std::thread end([&] { worker.Reset(); });
    gate.open();
    end.join();
    EXPECT_EQ(log.snapshot().size(), 2u);
}

TEST(simple_dispatch, pokes_its_owner_and_runs_tasks_where_dispatch_is_called) {
    task_log log;
    logged_task owner("owner", &log), a("a", &log), b("b", &log);
    ISimpleDispatch* made = nullptr;
    EXPECT_EQ(CreateSimpleDispatch(nullptr, &made), CORVANE_E_FAIL);
    EXPECT_EQ(CreateSimpleDispatch(&owner, nullptr), CORVANE_E_INVALIDARG);
    ASSERT_EQ(CreateSimpleDispatch(&owner, &made), CORVANE_OK);
    CTvnPtr<ISimpleDispatch> dispatch(made);

    EXPECT_EQ(dispatch->Post(nullptr), CORVANE_E_INVALIDARG);
    for (ITaskSink* t : {&a, &b, &a})
        ASSERT_EQ(dispatch->Post(t), CORVANE_OK);
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>(3, "owner"))) << "told of each post, nothing run";
    EXPECT_EQ(dispatch->Remove(&b), CORVANE_OK);
    EXPECT_EQ(dispatch->Dispatch(), CORVANE_OK);
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"owner", "owner", "owner", "cancel b", "a", "a"}));
    EXPECT_EQ(log.threads.back(), std::this_thread::get_id());

    ASSERT_EQ(dispatch->Post(&b), CORVANE_OK);
    dispatch.Reset();
    EXPECT_EQ(log.snapshot().back(), "cancel b") << "its end cancels what was not dispatched";
}

}  // namespace
