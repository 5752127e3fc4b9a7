// An in-process responder on loopback alone, run on a thread of its own for the length of a
// test, and a record of what a published service is told.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os/mdns_responder.h"

namespace miravon::test {

class loopback_responder {
public:
    loopback_responder()
        : responder_({"lo"}), run_(std::async(std::launch::async, [this] { return responder_.start(); })) {
        runs_ = responder_.started().wait(10000) == os::wait_result::signalled &&
                responder_.current_state() == os::mdns_responder::state::running;
    }
    ~loopback_responder() { stop(); }

    // False (with the test to skip) when Avahi's core cannot run here.
    bool runs() const { return runs_; }
    // Stops it and waits until start() has returned.
    void stop() {
        responder_.stop();
        if (run_.valid()) run_.wait_for(std::chrono::seconds(10));
    }

private:
    os::mdns_responder responder_;
    std::future<int> run_;
    bool runs_ = false;
};

// A name no other test process publishes at the same time.
inline std::string unique_service_name(const char* what) {
    return std::string("Miravon ") + what + " " + std::to_string(::getpid());
}

// What a service was told: (error, name) in order.
class state_log {
public:
    os::mdns_service_state sink() {
        return [this](int error, const std::string& name) {
            std::lock_guard hold(lock_);
            told_.emplace_back(error, name);
            changed_.notify_all();
        };
    }
    // The first `count` entries, once there are that many (within 10 s), else what there is.
    std::vector<std::pair<int, std::string>> wait(size_t count) {
        std::unique_lock hold(lock_);
        changed_.wait_for(hold, std::chrono::seconds(10), [&] { return told_.size() >= count; });
        return told_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<int, std::string>> told_;
};

}  // namespace miravon::test
