// The signals by which a person or a service manager asks a program to stop: SIGTERM (kill,
// systemctl stop), SIGINT (Ctrl-C) and SIGHUP (the terminal went away).
//
// The first of them is turned into a descriptor that polls readable, so that the program's
// own loop can stop in its own order; the handler only writes one byte to a pipe. A second one
// while that stop is under way (a stop stuck past its waits, a user who presses Ctrl-C again)
// ends the process at once, by that signal's default action, so that whoever sent it sees
// the process killed by it.
//
// The crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) are not touched.
#pragma once

#include <signal.h>

#include <array>

#include "os/sync.h"

namespace os {

class stop_signals final : public waitable {
public:
    static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

    // Takes the three signals for the process, one watch at a time: invalid() when another is
    // installed or a handler cannot be set (nothing stays changed then). They are unblocked
    // in the calling thread, and so in every thread it starts later (a launcher may have
    // left them blocked). A signal that the process was started with ignored (nohup, a
    // background job of a script) stays ignored.
    stop_signals();
    // Gives the signals back to the handlers they had before.
    ~stop_signals();
    stop_signals(const stop_signals&) = delete;
    stop_signals& operator=(const stop_signals&) = delete;

    bool valid() const { return installed_; }
    // Readable once the first stop signal came, and from then on.
    int fd() const override;
    bool acquire() override { return true; }
    // The first stop signal's number; 0 while none came.
    int received() const;
    // Whether the process was started with `signal` ignored, and so keeps ignoring it.
    bool ignored(int signal) const;

private:
    bool installed_ = false;
};

// The signal's name as a person knows it ("SIGTERM"); "signal" for one of no name here.
const char* stop_signal_name(int signal);

}  // namespace os
