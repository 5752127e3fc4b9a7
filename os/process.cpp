#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace os {

namespace {

// Through syscall(): this C library's header for them lacks C++ linkage.
int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_send_signal(int fd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

constexpr uint32_t kNoLoginSession = 0xFFFFFFFF;  // the kernel's "unset"

bool read_login_session(pid_t pid, uint32_t* session) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/sessionid");
    unsigned long long value = 0;
    if (!(in >> value) || value >= kNoLoginSession) return false;
    *session = static_cast<uint32_t>(value);
    return true;
}

// The effective user id from the "Uid:" line (real, effective, saved, file system).
bool read_effective_uid(pid_t pid, uint32_t* uid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        unsigned long real = 0, effective = 0;
        if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) {
            *uid = static_cast<uint32_t>(effective);
            return true;
        }
    }
    return false;
}

}  // namespace

bool process_session_id(pid_t pid, uint32_t* session) {
    if (pid <= 0 || session == nullptr) return false;
    uint32_t value = 0;
    if (!read_login_session(pid, &value) && !read_effective_uid(pid, &value)) return false;
    // The files were read from a process that still exists with this id.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    *session = value;
    return true;
}

// --- process_handle ---------------------------------------------------------------------

std::unique_ptr<process_handle> process_handle::open(pid_t pid, open_failure* why) {
    if (why != nullptr) *why = open_failure::other;
    if (pid <= 0) return nullptr;
    const int fd = pidfd_open(pid);
    if (fd < 0) {
        if (why != nullptr && errno == ESRCH) *why = open_failure::gone;
        return nullptr;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (why != nullptr) *why = open_failure::none;
    // Private constructor; the caller owns it.
    return std::unique_ptr<process_handle>(new process_handle(pid, fd));
}

process_handle::~process_handle() {
    int status;
    exit_status(&status);
    ::close(fd_);
}

bool process_handle::ended() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

wait_result process_handle::wait(int ms) {
    return wait_one(this, ms);
}

bool process_handle::signal(int signal) {
    return pidfd_send_signal(fd_, signal) == 0;
}

bool process_handle::exit_status(int* status) {
    if (reaped_) return false;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid == 0)
        return false;
    reaped_ = true;
    // Back into the form waitpid() gives.
    if (info.si_code == CLD_EXITED) {
        *status = (info.si_status & 0xff) << 8;
    } else {
        *status = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    }
    return true;
}

// --- start_process ----------------------------------------------------------------------

std::unique_ptr<process_handle> start_process(const std::string& path, const std::vector<std::string>& args,
                                              std::span<const int> pass) {
    if (path.empty() || args.empty()) return nullptr;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return nullptr;
    // Duplicating a descriptor onto itself clears its close-on-exec flag in the child only.
    for (const int fd : pass)
        posix_spawn_file_actions_adddup2(&actions, fd, fd);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return nullptr;
    // The child cannot be reaped by anyone but us, so its id names it until we wait for it.
    auto handle = process_handle::open(pid);
    if (handle == nullptr) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return handle;
}

void name_process_after(const std::string& argv0) {
    const std::string name = argv0.substr(argv0.find_last_of('/') + 1).substr(0, 15);
    if (!name.empty()) ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

}  // namespace os
