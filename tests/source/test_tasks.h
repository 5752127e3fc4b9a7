// Task sinks for framework tests that log what ran, in order, and on which thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source/task_worker.h"

namespace miravon::test {

// What the sinks of a test did, in order, with the threads they ran on.
struct task_log {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;

    void add(const std::string& event) {
        std::lock_guard hold(lock);
        events.push_back(event);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool wait_for(size_t n) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(20), [&] { return events.size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard hold(lock);
        return events;
    }
};

class logged_task final : public Corvane::ITaskSink {
public:
    logged_task(std::string name, task_log* log) : name_(std::move(name)), log_(log) {}
    void Run() override { log_->add(name_); }
    void Cancel() override { log_->add("cancel " + name_); }

private:
    std::string name_;
    task_log* log_;
};

}  // namespace miravon::test
