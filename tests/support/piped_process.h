// A program run as a second process with its standard input and output on pipes, for tests
// that talk to it line by line. Reads wait on the pipe with a generous bound, never a sleep.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace miravon::test {

class piped_process {
public:
    explicit piped_process(std::vector<std::string> argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~piped_process() {
        close_input();
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }
    piped_process(const piped_process&) = delete;
    piped_process& operator=(const piped_process&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line it prints, without its newline; nothing once it closed its output or
    // after `bound`.
    std::optional<std::string> next_line(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[512];
            const ssize_t n = read(output_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Appends what it prints next, as it comes, to *out → false once it closed its output or
    // printed nothing for `bound`. For output that is not text.
    bool read_some(std::vector<uint8_t>* out, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        if (!buffer_.empty()) {
            out->insert(out->end(), buffer_.begin(), buffer_.end());
            buffer_.clear();
            return true;
        }
        pollfd p{output_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
        uint8_t chunk[8192];
        const ssize_t n = read(output_, chunk, sizeof chunk);
        if (n <= 0) return false;
        out->insert(out->end(), chunk, chunk + n);
        return true;
    }

    // Reads lines until one equals `line`; false when it never comes. Lines read on the way are
    // kept in skipped().
    bool wait_for_line(const std::string& line, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        while (auto next = next_line(bound)) {
            if (*next == line) return true;
            skipped_.push_back(*next);
        }
        return false;
    }
    const std::vector<std::string>& skipped() const { return skipped_; }

    void send_line(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = write(input_, text.data(), text.size());
    }
    void close_input() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }
    void kill_now() {
        if (pid_ > 0 && !exited_) kill(pid_, SIGKILL);
    }
    // Its exit status as waitpid gives it.
    int wait() {
        int status = -1;
        if (pid_ > 0 && !exited_ && waitpid(pid_, &status, 0) == pid_) exited_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool exited_ = false;
    std::string buffer_;
    std::vector<std::string> skipped_;
};

}  // namespace miravon::test
