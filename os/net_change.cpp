/*
 * Turns the kernel's route-netlink reports into a plain changed-or-not answer. A watch holds two
 * descriptors, the netlink socket and an eventfd, and wait polls both: the eventfd ends the wait,
 * while the socket leads to drain, which empties the queue and folds its reports into one result.
 * A subscription owns a watch and a thread that loops on wait and runs the callback itself. Its
 * destructor sets the stop flag first, then wakes the wait, then joins.
 */
#include "os/net_change.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace os {

std::unique_ptr<net_change_watch> net_change_watch::open() {
    const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return nullptr;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // The close calls may overwrite errno, and callers are promised the value of the step that
        // failed.
        const int e = errno;
        if (wake >= 0) ::close(wake);
        ::close(s);
        errno = e;
        return nullptr;
    }
    // Private constructor; the caller owns it.
    return std::unique_ptr<net_change_watch>(new net_change_watch(s, wake));
}

net_change_watch::net_change_watch(int socket, int wake) : socket_(socket), wake_(wake) {}

net_change_watch::~net_change_watch() {
    ::close(socket_);
    ::close(wake_);
}

int net_change_watch::wait(int ms) {
    pollfd p[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n;
    do {
        n = ::poll(p, 2, ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    // Checked before the timeout and the socket, so an interrupt wins even when reports are queued
    // too. The read sets the eventfd counter back to zero: several interrupts before one wait give
    // a single −1.
    if (p[1].revents) {
        uint64_t value;
        (void)!::read(wake_, &value, sizeof value);
        return -1;
    }
    if (n == 0) return 0;
    return drain();
}

// Reads every queued report; 1 when one of them is about a link or an address.
int net_change_watch::drain() {
    alignas(nlmsghdr) char buffer[16384];
    bool changed = false;
    for (;;) {
        const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {  // the kernel dropped reports: something changed
                changed = true;
                continue;
            }
            // The socket is non-blocking, so this is the normal way out: the queue is empty.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return -1;
        }
        uint32_t left = static_cast<uint32_t>(got);
        for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            switch (h->nlmsg_type) {
                case RTM_NEWLINK:
                case RTM_DELLINK:
                case RTM_NEWADDR:
                case RTM_DELADDR:
                    changed = true;
                    break;
                default:
                    break;
            }
        }
    }
    return changed ? 1 : 0;
}

void net_change_watch::interrupt() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

std::unique_ptr<net_change_subscription> net_change_subscription::start(std::function<void()> on_change) {
    auto watch = net_change_watch::open();
    if (!watch) return nullptr;
    return std::unique_ptr<net_change_subscription>(
        // Private constructor; the caller owns it.
        new net_change_subscription(std::move(watch), std::move(on_change)));
}

// The thread starts in the initialiser list and uses watch_, on_change_ and stop_ at once, so
// thread_ must stay the last member declared.
net_change_subscription::net_change_subscription(std::unique_ptr<net_change_watch> watch,
                                                 std::function<void()> on_change)
    : watch_(std::move(watch)), on_change_(std::move(on_change)), thread_([this] { run(); }) {}

net_change_subscription::~net_change_subscription() {
    stop_.store(true);
    watch_->interrupt();
    thread_.join();
}

void net_change_subscription::run() {
    while (!stop_.load()) {
        const int r = watch_->wait(-1);
        if (r < 0) break;  // stopped, or the socket failed for good
        // stop_ is read again, since it may have been set while wait was draining; the change is
        // then dropped.
        if (r > 0 && !stop_.load()) on_change_();
    }
}

}  // namespace os
