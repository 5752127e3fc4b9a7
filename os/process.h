// Other processes of this machine: the session they belong to, a handle that tells when one
// ends, and starting a program with chosen descriptors passed on to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os/sync.h"

namespace os {

// The session that process `pid` belongs to: its login session where the system keeps one
// (the audit session of the login it descends from), else the id of the user it runs as.
// The link's endpoint names carry it, and only callers of the own session are served. False
// when `pid` is 0 or negative or the process is gone.
bool process_session_id(pid_t pid, uint32_t* session);

// A process watched through a pidfd: the descriptor polls readable once the process has
// ended, whoever its parent is, and it keeps naming that process even when its id is
// reused later.
class process_handle final : public waitable {
public:
    enum class open_failure { none, gone, other };
    // Null when the process cannot be opened; `why` then says whether it no longer exists.
    static std::unique_ptr<process_handle> open(pid_t pid, open_failure* why = nullptr);

    ~process_handle();  // a child of ours that has ended is reaped
    process_handle(const process_handle&) = delete;
    process_handle& operator=(const process_handle&) = delete;

    pid_t pid() const { return pid_; }
    int fd() const override { return fd_; }
    bool acquire() override { return true; }  // an ended process stays ended
    bool ended() const;
    wait_result wait(int ms);
    // Sends `signal` to the process; false once it has ended.
    bool signal(int signal);
    // A child of this process that has ended: reaps it and gives its status as waitpid()
    // gives it. False while it runs or when it is not our child.
    bool exit_status(int* status);

private:
    process_handle(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

    pid_t pid_;
    int fd_;
    bool reaped_ = false;
};

// Starts the program `path` with `args` (argv[0] first) in the environment of this process.
// Of this process's descriptors the child gets standard input, output and error and those in
// `pass`, each under its own number; every other one is closed on exec as usual. Null when
// the program could not be started.
std::unique_ptr<process_handle> start_process(const std::string& path, const std::vector<std::string>& args,
                                              std::span<const int> pass = {});

// Names the calling thread, and so every thread it starts from then on, after the file that
// `argv0` names (its last part, cut to the system's 15 characters): what ps, top and pgrep
// list the process as. A program started through a descriptor (/proc/self/fd/N, so that what
// runs is the file that was checked) is otherwise listed under the descriptor's number. An
// empty name, or one ending in '/', changes nothing.
void name_process_after(const std::string& argv0);

}  // namespace os
