// What a stand-in was asked, one line per call in the order of the calls ("stop",
// "close_sessions 4"), for the program's own checks. Calls may come from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class standin_calls {
public:
    void add(std::string line) {
        std::lock_guard lock(lock_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(lock_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(lock_);
        lines_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};
