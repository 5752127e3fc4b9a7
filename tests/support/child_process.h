// A child process for tests that inspect another process.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace miravon::test {

// Starts a shell that says "ready" once it runs and then waits for a line, so the test
// reads its environment while it surely runs and before it ends.
struct child_process {
    explicit child_process(std::vector<std::string> env) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char sh[] = "/bin/sh", c[] = "-c", script[] = "echo ready; read line";
        char* argv[] = {sh, c, script, nullptr};
        if (posix_spawn(&pid, sh, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input = in[1];
        char line[6] = {};
        ready = pid > 0 && read(out[0], line, sizeof line) == sizeof line;
        close(out[0]);
    }
    ~child_process() {
        close(input);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    int input = -1;
    bool ready = false;
};

}  // namespace miravon::test
