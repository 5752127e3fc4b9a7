// os/net_change.h — tells that the machine's links or addresses changed. One rtnetlink socket
// subscribed to link, IPv4-address and IPv6-address reports serves both ways of watching: a
// blocking wait for a watcher thread of the caller, and a subscription whose own thread calls
// back after every batch of reports.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace os {

class net_change_watch {
public:
    // Null with errno set when the socket cannot be opened.
    static std::unique_ptr<net_change_watch> open();
    ~net_change_watch();
    net_change_watch(const net_change_watch&) = delete;
    net_change_watch& operator=(const net_change_watch&) = delete;

    // Waits up to ms (−1 without limit) → 1 a link or address changed (every queued report is
    // read, and a lost report counts as a change), 0 nothing within ms, −1 failure or
    // interrupt().
    int wait(int ms);
    // Makes the wait in progress, or the next one, answer −1. Any thread.
    void interrupt();

private:
    net_change_watch(int socket, int wake);
    int drain();

    int socket_;
    int wake_;
};

class net_change_subscription {
public:
    // A thread of its own calls on_change after every batch of reports. Null with errno set.
    static std::unique_ptr<net_change_subscription> start(std::function<void()> on_change);
    // Stops the thread and waits for it; on_change is not called afterwards. Never from
    // inside on_change.
    ~net_change_subscription();
    net_change_subscription(const net_change_subscription&) = delete;
    net_change_subscription& operator=(const net_change_subscription&) = delete;

private:
    net_change_subscription(std::unique_ptr<net_change_watch> watch, std::function<void()> on_change);
    void run();

    std::unique_ptr<net_change_watch> watch_;
    std::function<void()> on_change_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace os
