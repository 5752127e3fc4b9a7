// What the application core's checks share: a meeting client that writes down what it is
// told, and a way to run code on the core's worker thread and wait for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "app/miravon_client.h"
#include "common/platform/util/thread_wrapper.h"
#include "server/mv_msg.h"

namespace miravon::test {

inline constexpr auto kBound = std::chrono::seconds(60);  // for what a thread signals

struct client_call {
    int32_t code = 0;  // 0 for on_data
    int32_t value = 0;
    std::vector<uint8_t> data;
};

class recording_client final : public if_miravon_sink {
public:
    int32_t on_data(const uint8_t* data, uint32_t length) override {
        return record({0, 0, std::vector<uint8_t>(data, data + length)});
    }
    int32_t on_notify(int32_t code, int32_t value, const uint8_t* data, uint32_t length) override {
        return record(
            {code, value, data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>()});
    }
    std::vector<client_call> calls() {
        std::lock_guard lock(lock_);
        return calls_;
    }
    // Codes of the notifications so far, as "code/value" (data as "data").
    std::vector<std::string> summary() {
        std::vector<std::string> out;
        for (const auto& c : calls())
            out.push_back(c.code == 0 ? "data" : std::to_string(c.code) + "/" + std::to_string(c.value));
        return out;
    }
    void clear() {
        std::lock_guard lock(lock_);
        calls_.clear();
    }
    // What the client answers to a code (0 for data); 0 by default.
    void answer(int32_t code, int32_t result) {
        std::lock_guard lock(lock_);
        answers_[code] = result;
    }

private:
    int32_t record(client_call c) {
        std::lock_guard lock(lock_);
        const int32_t code = c.code;
        calls_.push_back(std::move(c));
        auto it = answers_.find(code);
        return it == answers_.end() ? 0 : it->second;
    }
    std::mutex lock_;
    std::vector<client_call> calls_;
    std::map<int32_t, int32_t> answers_;
};

// Runs fn on `thread` and waits until it has run; every message posted to the thread
// from this one before has been processed by then.
inline void run_on(tvn::thread_wrapper_t* thread, std::function<void()> fn) {
    struct sink final : mv_msg_sink {
        std::function<void()> fn;
        std::promise<void> done;
        void on_msg(const mv_msg_param&) override {
            fn();
            done.set_value();
        }
    } s;
    s.fn = std::move(fn);
    auto ran = s.done.get_future();
    ASSERT_EQ(mv_post_msg(thread, &s, 0, nullptr), 0);
    ASSERT_EQ(ran.wait_for(kBound), std::future_status::ready);
}

}  // namespace miravon::test
