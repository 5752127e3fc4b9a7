// A recording sink of the receiver servers' events, for the server tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "server/mv_server_sink.h"
#include "tests/common/platform/net/net_loop_support.h"

namespace miravon::test {

// Events as lines "code/kind", the code the number the sink is handed (show_code with its
// text, now_playing with its three texts, user_message with its length); ask_code_mode is
// answered with display_mode.
class event_sink final : public mv_server_sink {
public:
    int32_t on_server_event(mv_server_event type, int32_t kind, void* data, int32_t length) override {
        std::string line = std::to_string(static_cast<int32_t>(type)) + "/" + std::to_string(kind);
        if (type == mv_server_event::show_code && data)
            line += " " + std::string(static_cast<const char*>(data), length);
        if (type == mv_server_event::now_playing && data) {
            const auto* texts = static_cast<const char* const*>(data);
            line += " [" + std::string(texts[0]) + "|" + std::string(texts[1]) + "|" + std::string(texts[2]) +
                    "]";
        }
        if (type == mv_server_event::user_message) line += " " + std::to_string(length);
        if (type == mv_server_event::ask_code_mode && data) {
            const int32_t mode = display_mode.load();
            std::memcpy(data, &mode, sizeof mode);
        }
        std::lock_guard hold(lock_);
        lines_.push_back(line);
        changed_.notify_all();
        return 0;
    }
    std::vector<std::string> lines() {
        std::lock_guard hold(lock_);
        return lines_;
    }
    void clear() {
        std::lock_guard hold(lock_);
        lines_.clear();
    }
    bool wait_for(const std::string& line) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, net_test::kBound, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }

    std::atomic<int32_t> display_mode{0};

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace miravon::test
