// Messages and notifiers that let the message tests see what happened.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/util/mem_log_file.h"

#include "common/platform/util/msg.h"
#include "common/platform/util/notifier.h"
#include "common/platform/util/ref_count.h"

namespace msg_test {

struct counters {
    std::atomic<int> processed{0};
    std::atomic<int> expired{0};
    std::atomic<int> released{0};
};

// Counts its life; runs an optional action when processed; records its tag in order.
class counted_msg final : public tvn::msg_it {
public:
    counted_msg(counters* c, std::function<void()> action = {}, uint32_t weight = 1)
        : msg_it(0), c_(c), action_(std::move(action)) {
        weight_ = weight;
    }
    void process() override {
        ++c_->processed;
        if (action_) action_();
    }
    void on_expire() override { ++c_->expired; }
    void release() override {
        ++c_->released;
        msg_it::release();
    }
    void set_created(uint32_t tick) { ticks_ = tick; }
    void set_timeout(uint32_t ms) { timeout_ = ms; }

private:
    counters* c_;
    std::function<void()> action_;
};

// Keeps a reference to an object until it is released, as a socket's messages keep the
// socket and, through it, the channels they travel on.
class keeping_msg final : public tvn::msg_it {
public:
    keeping_msg(counters* c, tvn::ref_count_it* kept) : msg_it(0), c_(c), kept_(kept) {}
    void process() override { ++c_->processed; }
    void release() override {
        ++c_->released;
        msg_it::release();
    }

private:
    counters* c_;
    tvn::ref_auto_ptr<tvn::ref_count_it> kept_;
};

// Counts wake-ups.
class counting_notifier final : public tvn::notifier_it {
public:
    int wait(int32_t, bool) override { return 0; }
    int notify() override {
        ++notified;
        return 0;
    }
    int signal(bool) override { return 0; }
    int reset() override { return 0; }
    int get_handle() override { return -1; }
    int open() override { return 999; }
    void close() override {}
    bool is_valid() override { return true; }
    std::atomic<int> notified{0};
};

// Posts through a queue-like call; on success the queue owns the message.
template <class Post>
int post_new(counters* c, Post post, std::function<void()> action = {}) {
    auto m = tvn::make_msg<counted_msg>(c, std::move(action));
    const int r = post(m.get());
    if (r == 0) m.release();
    return r;
}

// Everything the process log sink holds, oldest first.
inline std::string log_contents() {
    std::string text;
    if (auto* sink = tvn::mem_log_file::instance()) {
        sink->dump(&text,
                   [](void* c, const char* d, uint32_t n) { static_cast<std::string*>(c)->append(d, n); });
    }
    return text;
}

// What the log received while fn ran.
inline std::string logged_during(const std::function<void()>& fn) {
    const std::string before = log_contents();
    fn();
    const std::string after = log_contents();
    return after.size() >= before.size() ? after.substr(before.size()) : after;
}

// The rest of a line that starts with the local time as log lines write it
// ("month/day/year hour:minute:second:millisecond") followed by end; "no time prefix: " and
// the line when it does not.
inline std::string after_local_time(const std::string& line, char end) {
    size_t i = 0;
    for (char sep : {'/', '/', ' ', ':', ':', ':', end}) {
        const size_t start = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9')
            ++i;
        if (i == start || i >= line.size() || line[i] != sep) return "no time prefix: " + line;
        ++i;
    }
    return line.substr(i);
}

}  // namespace msg_test
