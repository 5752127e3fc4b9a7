// The X server that a road benchmark starts for its receivers when there is no display.
//
// Xvfb takes the first display number free in the caller's network namespace (-displayfd), so
// :0 in a namespace of the benchmark's own; the receivers there reach it through its abstract
// socket. It never resets. By default an X server starts itself over whenever its last client
// leaves, as each session's receiver does when it ends, and on the way it makes its socket file
// /tmp/.X11-unix/X<n> again when that file is gone. A server of another network namespace on
// the same number (another run's, on :0 too) removes the file when it ends; Xvfb then makes a
// new listening socket, and the first client after that, the next session's receiver, is
// accepted but never answered: it waits in XOpenDisplay until the meeting client gives up on
// its start.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace miravon::road {

// Starts the server with its output dropped: its process and its display (":<n>"), or -1 when
// it did not start or named no display within 10 s.
inline pid_t start_x_server(std::string* display) {
    int number[2];
    if (pipe2(number, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, number[1], 3);
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, quiet, 0);
    posix_spawn_file_actions_adddup2(&actions, quiet, 1);
    posix_spawn_file_actions_adddup2(&actions, quiet, 2);
    const char* argv[] = {"Xvfb",     "-displayfd", "3", "-nolisten",    "tcp",
                          "-noreset", "-screen",    "0", "1920x1080x24", nullptr};
    pid_t server = -1;
    if (posix_spawnp(&server, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) server = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(quiet);
    ::close(number[1]);
    std::string digits;
    pollfd p{number[0], POLLIN, 0};
    char digit;
    while (server > 0 && ::poll(&p, 1, 10000) == 1 && ::read(number[0], &digit, 1) == 1 && digit != '\n')
        digits += digit;
    ::close(number[0]);
    if (server <= 0) return -1;
    if (digits.empty()) {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        return -1;
    }
    *display = ":" + digits;
    return server;
}

}  // namespace miravon::road
