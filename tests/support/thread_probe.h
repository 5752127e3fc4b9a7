// Whether a thread of this process has ended, and what it is doing, seen from /proc.
#pragma once

#include <cstdint>
#include <string>

#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace miravon::test {

inline bool thread_listed(uint32_t tid) {
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// The kernel wakes a joiner when the exiting thread clears its id, a moment before it reaps
// the thread and drops it from /proc; so a thread just joined may still be listed. Give the
// reaping a bounded while instead of reading the listing once.
inline bool thread_ended(uint32_t tid, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (thread_listed(tid)) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// How many threads this process has, as the kernel counts them; -1 when it cannot be read.
inline int process_threads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// The process's thread count once it has fallen to `limit`, or what it still is when the
// reaping of just-joined threads (see above) takes longer than `patience`.
inline int process_threads_down_to(int limit, std::chrono::milliseconds patience = std::chrono::seconds(1)) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    int threads = process_threads();
    while (threads > limit && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        threads = process_threads();
    }
    return threads;
}

// The scheduler's state letter of a thread of this process: 'R' running or runnable, 'S'
// asleep, '?' when it cannot be read.
inline char thread_state(uint32_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');  // the name may hold anything, even ')'
    return name_end == std::string::npos || name_end + 2 >= line.size() ? '?' : line[name_end + 2];
}

}  // namespace miravon::test
