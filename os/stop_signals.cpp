#include "os/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace os {
namespace {

constexpr size_t kCount = stop_signals::kSignals.size();

// What the handler reads: plain lock-free atomics, set up before the handler is.
std::atomic<bool> g_installed{false};
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_first{0};
std::atomic<int> g_count{0};

// Written by the installing thread while no handler of ours is set.
struct sigaction g_previous[kCount];
bool g_ignored[kCount];

void on_stop_signal(int signal) {
    const int saved = errno;
    if (g_count.fetch_add(1) == 0) {
        g_first.store(signal);
        const char byte = 1;
        // A full pipe already polls readable; nothing else can fail that matters here.
        (void)!::write(g_write_fd.load(), &byte, 1);
    } else {
        // The stop is taking too long for whoever sent this one: end by the signal itself.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        sigaction(signal, &plain, nullptr);
        raise(signal);  // delivered as this handler returns, when it is the signal handled now
    }
    errno = saved;
}

int index_of(int signal) {
    for (size_t i = 0; i < kCount; ++i)
        if (stop_signals::kSignals[i] == signal) return static_cast<int>(i);
    return -1;
}

void restore(size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!g_ignored[i]) sigaction(stop_signals::kSignals[i], &g_previous[i], nullptr);
}

void close_pipe() {
    const int w = g_write_fd.exchange(-1);
    const int r = g_read_fd.exchange(-1);
    if (w >= 0) ::close(w);
    if (r >= 0) ::close(r);
}

}  // namespace

stop_signals::stop_signals() {
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_installed.store(false);
        return;
    }
    g_read_fd.store(fds[0]);
    g_write_fd.store(fds[1]);
    g_first.store(0);
    g_count.store(0);

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // The rest of the program's calls go on as if the signal had not come.
    action.sa_flags = SA_RESTART;
    sigset_t unblock;
    sigemptyset(&unblock);
    for (size_t i = 0; i < kCount; ++i) {
        const int signal = kSignals[i];
        bool set = sigaction(signal, nullptr, &g_previous[i]) == 0;
        g_ignored[i] = set && !(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN;
        if (set && !g_ignored[i]) set = sigaction(signal, &action, nullptr) == 0;
        if (!set) {
            restore(i);
            close_pipe();
            g_installed.store(false);
            return;
        }
        if (!g_ignored[i]) sigaddset(&unblock, signal);
    }
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    installed_ = true;
}

stop_signals::~stop_signals() {
    if (!installed_) return;
    restore(kCount);
    close_pipe();
    g_installed.store(false);
}

int stop_signals::fd() const {
    return installed_ ? g_read_fd.load() : -1;
}

int stop_signals::received() const {
    return installed_ ? g_first.load() : 0;
}

bool stop_signals::ignored(int signal) const {
    const int i = index_of(signal);
    return installed_ && i >= 0 && g_ignored[i];
}

const char* stop_signal_name(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal";
    }
}

}  // namespace os
