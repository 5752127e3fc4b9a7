// In-process events. Every waitable object is a file descriptor, so that a loop can poll()
// several of them at once alongside sockets.
#pragma once

namespace os {

enum class wait_result { signalled, timed_out, failed };

// An auto-reset event: a successful wait consumes the signal, so exactly one waiter passes
// per set. Built on an eventfd.
class auto_event {
public:
    explicit auto_event(bool initially_set);
    ~auto_event();
    auto_event(const auto_event&) = delete;
    auto_event& operator=(const auto_event&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }  // readable while signalled
    bool set();
    bool reset();
    // ms < 0 waits without limit. Signals that other waiters consumed first are waited out.
    wait_result wait(int ms);

private:
    int fd_ = -1;
};

}  // namespace os
