// What the benchmarks of a whole road in the running program share: the programs they start
// and the CPU those use (/proc and wait4), the scratch place with the signed receiver and
// stand-in meeting client, Xvfb and a network namespace of its own, the clips ffmpeg makes,
// and the bare `ffmpeg -threads 1` decode that is their peer row.
//
// The including benchmark defines MIRAVON_ROAD_RECEIVER and MIRAVON_ROAD_CLIENT (the programs
// to sign and start) and MIRAVON_SOURCE_DIR; MIRAVON_ROAD_RECEIVER_FILE in the environment
// puts another receiver program in the first one's place.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_goal.h"
#include "support/x_server.h"
#include "tests/support/code_signing.h"

extern char** environ;

namespace miravon::road {

namespace fs = std::filesystem;
using miravon::test::quoted;
using miravon::test::signing_kit;

inline constexpr const char* kPublisher = "Miravon Road Bench Publisher";

// A clip ffmpeg makes from its test source with libx264; `x264` adds encoder options.
struct clip_case {
    const char* name;
    int width, height, fps;
    int seconds;
    const char* x264 = "";
};

// --- processes ------------------------------------------------------------------------------

// A program with its standard input on a pipe and its output (and errors) in a log file.
class child {
public:
    child(const std::vector<std::string>& argv, const std::string& log) : log_(log) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (out >= 0) {
            posix_spawn_file_actions_adddup2(&actions, out, 1);
            posix_spawn_file_actions_adddup2(&actions, out, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (out >= 0) ::close(out);
        input_ = in[1];
    }
    ~child() {
        close_input();
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    pid_t pid() const { return pid_; }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // Waits at most `bound_ms` for it to end: its status and resource use, or false.
    bool wait(int bound_ms, int* status, rusage* usage = nullptr) {
        if (pid_ <= 0 || reaped_) return false;
        const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (watch < 0) return false;
        pollfd p{watch, POLLIN, 0};
        const bool ended = ::poll(&p, 1, bound_ms) == 1;
        ::close(watch);
        rusage ignored{};
        if (!ended || ::wait4(pid_, status, 0, usage != nullptr ? usage : &ignored) != pid_) return false;
        reaped_ = true;
        return true;
    }
    // The first line of its output that starts with `prefix`, waiting at most `bound_ms`.
    std::optional<std::string> line_starting(const std::string& prefix, int bound_ms) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        for (;;) {
            std::ifstream in(log_);
            for (std::string line; std::getline(in, line);)
                if (line.starts_with(prefix)) return line;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a file has nothing to wait on
        }
    }
    std::string tail(size_t lines = 8) const {
        std::ifstream in(log_);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        std::string out;
        for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
            out += "    " + all[i] + "\n";
        return out;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    int input_ = -1;
    bool reaped_ = false;
};

inline double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User plus system time of a process or a thread (a /proc/.../stat file), in seconds.
inline std::optional<double> cpu_seconds(const std::string& stat_file, std::string* name = nullptr) {
    std::ifstream in(stat_file);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The name is in parentheses and may hold spaces; the fields follow the last ')'.
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    if (name != nullptr) *name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    return std::nullopt;
}

// The time the threads of process `pid` have run, to the nanosecond (/proc/<pid>/task/*/schedstat),
// for short spans where the clock ticks of /proc/<pid>/stat are too coarse; nothing when the
// process is gone. Threads that ended before the call are not in it.
inline std::optional<double> run_seconds(pid_t pid) {
    std::error_code error;
    double seconds = 0;
    bool any = false;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        unsigned long long ns = 0;
        if (std::ifstream(task.path() / "schedstat") >> ns) {
            seconds += static_cast<double>(ns) / 1e9;
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return seconds;
}

// CPU seconds of the threads of a process by thread id, sampled while it runs: a thread that
// ends keeps the time of its last sample.
class thread_sampler {
public:
    explicit thread_sampler(pid_t pid) : pid_(pid) { sample(); }
    void sample() {
        std::error_code error;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
            std::string name;
            const auto cpu = cpu_seconds(task.path().string() + "/stat", &name);
            if (!cpu) continue;
            auto& t = threads_[task.path().filename().string()];
            if (t.name.empty()) {
                t.name = name;
                t.first = first_sample_ ? *cpu : 0;
            }
            t.last = *cpu;
        }
        first_sample_ = false;
    }
    // Seconds used since the first sample, by "name[id]".
    std::map<std::string, double> by_thread() const {
        std::map<std::string, double> out;
        for (const auto& [id, t] : threads_)
            out[t.name + "[" + id + "]"] = t.last - t.first;
        return out;
    }
    // Seconds used since the first sample, by thread name, the threads of one name summed
    // (a session's threads have new ids each time; their names say what they do).
    std::map<std::string, double> by_name() const {
        std::map<std::string, double> out;
        for (const auto& [id, t] : threads_)
            out[t.name] += t.last - t.first;
        return out;
    }

private:
    struct thread {
        std::string name;
        double first = 0, last = 0;
    };
    pid_t pid_;
    bool first_sample_ = true;
    std::map<std::string, thread> threads_;
};

// Waits until the sender ends, at most `bound` after `start`, sampling the receiver's threads
// meanwhile; true when it ended by itself with status 0.
inline bool sender_ran_through(child& sender, thread_sampler& threads,
                               std::chrono::steady_clock::time_point start, std::chrono::seconds bound) {
    int status = -1;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - start < bound) {
        ended = sender.wait(250, &status);
        threads.sample();
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool run_quietly(const std::string& command) {
    return std::system(("exec </dev/null; " + command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(("exec </dev/null; " + command + " 2>/dev/null").c_str(), "r")) {
        char chunk[256];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            text.append(chunk, n);
        ::pclose(pipe);
    }
    return text;
}

// --- the place the runs share ---------------------------------------------------------------

// A scratch folder with the signing kit, the signed programs, the receiver's settings and the
// clips; Xvfb when there was no display; a network namespace when one can be had. Made once.
class workspace {
public:
    static workspace& get() {
        static workspace w;
        return w;
    }
    ~workspace() {
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            ::waitpid(xvfb_, nullptr, 0);
        }
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    const std::string& failure() const { return failure_; }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    bool own_namespace() const { return own_namespace_; }
    pid_t xvfb() const { return xvfb_; }

    // The clip of the case, made at first use; empty when ffmpeg cannot make it.
    std::string clip(const clip_case& c) {
        const std::string file = path(std::string(c.name) + ".h264");
        if (fs::exists(file)) return file;
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        if (!run_quietly("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=" + size +
                         ":rate=" + std::to_string(c.fps) + " -t " + std::to_string(c.seconds) +
                         " -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -g " +
                         std::to_string(c.fps) + (*c.x264 != 0 ? std::string(" -x264-params ") + c.x264 : "") +
                         " -f h264 " + quoted(file)))
            return {};
        return file;
    }
    int frames_of(const std::string& clip) const {
        const std::string n = output_of(
            "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
            "stream=nb_read_frames -of csv=p=0 " +
            quoted(clip));
        return std::atoi(n.c_str());
    }

private:
    workspace() {
        std::string pattern = (fs::temp_directory_path() / "miravon-road-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            failure_ = "no scratch folder";
            return;
        }
        dir_ = pattern;
        for (const char* tool : {"ffmpeg", "ffprobe", "openssl", "/usr/bin/python3"}) {
            if (!run_quietly(std::string("command -v ") + tool)) {
                failure_ = std::string(tool) + " is not installed (run scripts/setup)";
                return;
            }
        }
        if (!run_quietly("/usr/bin/python3 -c 'import cryptography'")) {
            failure_ = "python3-cryptography is not installed (run scripts/setup)";
            return;
        }
        enter_namespace();
        if (std::getenv("DISPLAY") == nullptr && !start_xvfb()) return;
        if (!install_programs()) return;
        // The receiver's settings and folders, apart from the user's.
        fs::create_directories(path("config/Vexo/data"));
        std::ofstream(path("config/Vexo/data/Vexoapp.ini")) << "[AS]\nstreamkeymodule=test-envelope\n";
        ::setenv("XDG_CONFIG_HOME", path("config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", path("cache").c_str(), 1);
        if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
            fs::create_directories(path("runtime"));
            fs::permissions(path("runtime"), fs::perms::owner_all);
            ::setenv("XDG_RUNTIME_DIR", path("runtime").c_str(), 1);
        }
        ::setenv("MIRAVON_MDNS_INTERFACES", "lo", 1);
    }

    // A network namespace of our own with its loopback up; the programs started from here
    // inherit it. Without the right to make one, the machine's loopback serves.
    void enter_namespace() {
        if (::unshare(CLONE_NEWNET) != 0) return;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        own_namespace_ = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                         (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
        if (s >= 0) ::close(s);
    }

    bool start_xvfb() {
        std::string display;
        xvfb_ = start_x_server(&display);
        if (xvfb_ <= 0) {
            failure_ = "no DISPLAY, and Xvfb did not start (run scripts/setup)";
            return false;
        }
        ::setenv("DISPLAY", display.c_str(), 1);
        return true;
    }

    // Signed copies of the benchmark's receiver ("miravon") and meeting client side by side,
    // and the trust the two give each other.
    bool install_programs() {
        fs::create_directories(path("keys"));
        fs::create_directories(path("programs"));
        kit_ = std::make_unique<signing_kit>(path("keys"));
        if (!kit_->ok() || !kit_->make_signer("publisher", std::string("/CN=") + kPublisher)) {
            failure_ = "the openssl signing kit could not be made";
            return false;
        }
        // MIRAVON_ROAD_RECEIVER_FILE names another receiver to run in place of the one built
        // beside the benchmark: a copy kept from before a change, to compare the two in turn.
        const char* other = std::getenv("MIRAVON_ROAD_RECEIVER_FILE");
        const char* receiver = other != nullptr && *other != 0 ? other : MIRAVON_ROAD_RECEIVER;
        for (const auto& [from, to] : {std::pair{receiver, "miravon"},
                                       std::pair{MIRAVON_ROAD_CLIENT, "meeting-client"}}) {
            const std::string target = path("programs/") + to;
            std::error_code error;
            fs::copy_file(from, target, error);
            if (error || !kit_->sign(target, "publisher")) {
                failure_ = std::string("could not install and sign ") + to;
                return false;
            }
        }
        ::setenv("MIRAVON_TEST_TRUST_ANCHORS", kit_->anchors().c_str(), 1);
        ::setenv("MIRAVON_TEST_TRUST_PUBLISHER", kPublisher, 1);
        return true;
    }

    std::string dir_;
    std::string failure_;
    bool own_namespace_ = false;
    pid_t xvfb_ = -1;
    std::unique_ptr<signing_kit> kit_;
};


inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

// What the receiver's frame timing log (MIRAVON_FRAME_TIMING) said.
struct frame_times {
    int received = 0, delivered = 0, handed_on = 0;  // the log's counts
    std::vector<double> to_shm_ms, to_renderer_ms;   // frames with both times
    // Where the log has them: per frame, the milliseconds spent queued before decoding, in
    // decoding (and pacing), on the way to the render node, in the render node up to shared
    // memory, and from there to the renderer.
    struct stages {
        double queued, decoding, to_node, to_shm, to_renderer;
        double total() const { return queued + decoding + to_node + to_shm; }
    };
    std::vector<stages> staged;
    int timed() const { return static_cast<int>(to_shm_ms.size()); }
};

// `more`'s frames and counts added to `all`'s.
inline void add_frame_times(frame_times* all, const frame_times& more) {
    all->received += more.received;
    all->delivered += more.delivered;
    all->handed_on += more.handed_on;
    all->to_shm_ms.insert(all->to_shm_ms.end(), more.to_shm_ms.begin(), more.to_shm_ms.end());
    all->to_renderer_ms.insert(all->to_renderer_ms.end(), more.to_renderer_ms.begin(), more.to_renderer_ms.end());
    all->staged.insert(all->staged.end(), more.staged.begin(), more.staged.end());
}

// False when the receiver wrote no log.
inline bool read_frame_times(const std::string& path, frame_times* t) {
    std::ifstream in(path);
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
        unsigned long long shm = 0, renderer = 0, decode_start = 0, delivered = 0, node = 0;
        const int fields = std::sscanf(line.c_str(), "frame %llu %llu %llu %llu %llu", &shm, &renderer,
                                       &decode_start, &delivered, &node);
        if (fields >= 2) {
            t->to_shm_ms.push_back(static_cast<double>(shm) / 1e6);
            t->to_renderer_ms.push_back(static_cast<double>(renderer) / 1e6);
            if (fields == 5) {
                const auto ms = [](unsigned long long from, unsigned long long to) {
                    return to >= from ? static_cast<double>(to - from) / 1e6 : 0.0;
                };
                t->staged.push_back({ms(0, decode_start), ms(decode_start, delivered), ms(delivered, node),
                                     ms(node, shm), ms(shm, renderer)});
            }
        } else {
            std::sscanf(line.c_str(), "received %d delivered %d handed_on %d", &t->received, &t->delivered,
                        &t->handed_on);
        }
    }
    return true;
}

// The busiest threads of a run, CPU per frame.
inline void print_busiest_threads(const std::map<std::string, double>& threads, int frames) {
    std::printf("  busiest threads (name[id]) per frame:");
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [name, seconds] : threads)
        if (seconds > 0) busiest.emplace_back(seconds, name);
    std::sort(busiest.rbegin(), busiest.rend());
    if (busiest.size() > 6) busiest.resize(6);
    for (const auto& [seconds, name] : busiest)
        std::printf(" %s %.2f ms;", name.c_str(), 1000 * seconds / frames);
    std::printf("\n");
}

// CPU per further frame by thread name: what a longer run's threads of each name took beyond
// a shorter run's, over the frames between them, so that neither run's set-up is in it; the
// busiest first, with the names' total.
inline void print_threads_per_further_frame(const std::map<std::string, double>& longer,
                                            const std::map<std::string, double>& shorter, int further) {
    std::vector<std::pair<double, std::string>> rows;
    double total = 0;
    for (const auto& [name, seconds] : longer) {
        const auto other = shorter.find(name);
        const double extra = seconds - (other == shorter.end() ? 0.0 : other->second);
        total += extra;
        if (std::abs(extra) * 1000 / further >= 0.005) rows.emplace_back(extra, name);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::printf("  receiver CPU per further frame by thread (ms), the set-up left out:");
    for (const auto& [seconds, name] : rows)
        std::printf(" %s %.2f;", name.c_str(), 1000 * seconds / further);
    std::printf(" all %.2f\n", 1000 * total / further);
}

// Where the time to shared memory goes, stage by stage: p50 and p99 of each, and the mean of
// each over the slowest hundredth of the frames, which is what makes the p99.
inline void print_stages(const frame_times& t) {
    if (t.staged.empty()) return;
    using stages = frame_times::stages;
    struct column {
        const char* name;
        double stages::*field;
    };
    const column columns[] = {{"queued", &stages::queued},
                              {"decoding", &stages::decoding},
                              {"to node", &stages::to_node},
                              {"node to shm", &stages::to_shm},
                              {"shm to render", &stages::to_renderer}};
    std::vector<stages> slowest = t.staged;
    std::sort(slowest.begin(), slowest.end(), [](const stages& a, const stages& b) { return a.total() > b.total(); });
    slowest.resize(std::max<size_t>(1, slowest.size() / 100));
    std::printf("  stages ms (p50 / p99 / mean of the slowest %zu of %zu frames):", slowest.size(), t.staged.size());
    for (const column& c : columns) {
        std::vector<double> values;
        double slow_sum = 0;
        for (const stages& s : t.staged)
            values.push_back(s.*c.field);
        for (const stages& s : slowest)
            slow_sum += s.*c.field;
        std::printf(" %s %.2f / %.2f / %.2f;", c.name, percentile(values, 0.5), percentile(values, 0.99),
                    slow_sum / static_cast<double>(slowest.size()));
    }
    std::printf("\n");
}

// p50 and p99 of the added latency to shared memory and to the renderer, as counters and
// printed, with whether p99 stays under two frame intervals: not met when more than one frame
// in ten sent never reached shared memory with its times.
inline void report_latency(benchmark::State& state, const char* name, const frame_times& t, int frames_sent,
                           int fps) {
    const double interval_ms = 1000.0 / fps;
    const double shm50 = percentile(t.to_shm_ms, 0.5), shm99 = percentile(t.to_shm_ms, 0.99);
    const double ren50 = percentile(t.to_renderer_ms, 0.5), ren99 = percentile(t.to_renderer_ms, 0.99);
    state.counters["timed"] = t.timed();
    state.counters["shm_p50_ms"] = shm50;
    state.counters["shm_p99_ms"] = shm99;
    state.counters["render_p50_ms"] = ren50;
    state.counters["render_p99_ms"] = ren99;
    std::printf("  latency ms: shm p50 %.2f p99 %.2f, render p50 %.2f p99 %.2f (frame interval %.1f)\n", shm50,
                shm99, ren50, ren99, interval_ms);
    print_stages(t);
    const bool timed_enough = t.timed() >= frames_sent * 9 / 10;
    for (const auto& [point, p99] : {std::pair{"shm", shm99}, std::pair{"render", ren99}}) {
        bench_finding f(std::string(name) + "/p99_latency_" + point, "", p99 / 1000);
        char goal[48];
        std::snprintf(goal, sizeof goal, "< %.2f ms", 2 * interval_ms);
        f.goal = goal;
        f.met = timed_enough && p99 < 2 * interval_ms ? 1 : 0;
        std::printf("goal %-40s p99 latency %.2f ms (goal %s): %s\n",
                    (std::string(name) + " " + point).c_str(), p99, goal, bench_verdict(f.met));
        bench_record(f);
    }
    if (!timed_enough)
        std::printf(
            "  fewer than 9 in 10 frames sent reached shared memory with their times: the latency goals "
            "count as not met\n");
    std::fflush(stdout);
}

// User and system seconds of a child running `argv` to its end, the least of three runs (the
// machine's other work only ever adds); nothing when a run fails.
inline std::optional<double> least_cpu_seconds(workspace& w, const std::vector<std::string>& argv, const std::string& log) {
    std::optional<double> least;
    for (int run = 0; run < 3; ++run) {
        child c(argv, w.path(log));
        int status = -1;
        rusage usage{};
        if (!c.wait(120000, &status, &usage) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::nullopt;
        const double seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
        least = least ? std::min(*least, seconds) : seconds;
    }
    return least;
}

// One ffmpeg decode of `clip` to raw frames, all of them or only the first; paced, it reads
// the clip at its frame rate (`-re`), as a receiver gets a mirrored stream.
inline std::optional<double> ffmpeg_decode_seconds(workspace& w, const std::string& clip, bool first_frame_only,
                                                   bool paced = false) {
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin", "-threads", "1"};
    if (paced) argv.push_back("-re");
    argv.insert(argv.end(), {"-i", clip});
    if (first_frame_only) argv.insert(argv.end(), {"-frames:v", "1"});
    argv.insert(argv.end(), {"-f", "rawvideo", "-y", "/dev/null"});
    return least_cpu_seconds(w, argv, "ffmpeg.log");
}

// The clip four times over, one Annex-B stream after the other, made once for the peer rows:
// a peer's start-up then weighs less against the frames, and so does the noise of measuring it.
// Empty when the clip could not be made.
inline std::string clip_four_times(workspace& w, const clip_case& c) {
    const std::string clip = w.clip(c);
    if (clip.empty()) return {};
    const std::string longer = w.path(std::string(c.name) + "-x4.h264");
    if (!fs::exists(longer)) {
        std::ofstream out(longer, std::ios::binary);
        for (int i = 0; i < 4; ++i)
            out << std::ifstream(clip, std::ios::binary).rdbuf();
    }
    return longer;
}

// `ffmpeg -threads 1` per frame beyond the first: flat out on the clip four times over, or
// paced at the clip's frame rate on the clip once (real time), which shows what sleeping
// between frames alone costs the decoder (its caches and clock go cold).
inline void road_ffmpeg_decode(benchmark::State& state, const clip_case& c, bool paced) {
    workspace& w = workspace::get();
    if (!w.failure().empty()) {
        state.SkipWithError(w.failure().c_str());
        return;
    }
    const std::string clip = paced ? w.clip(c) : clip_four_times(w, c);
    const int frames = clip.empty() ? 0 : w.frames_of(clip);
    if (frames <= 1) {
        state.SkipWithError("ffmpeg could not make or count the clip");
        return;
    }
    for (auto _ : state) {
        const auto all = ffmpeg_decode_seconds(w, clip, false, paced);
        const auto first = ffmpeg_decode_seconds(w, clip, true);
        if (!all || !first) {
            state.SkipWithError("ffmpeg failed to decode the clip");
            return;
        }
        // Its start-up (a run that decodes one frame) is taken off, as the receiver's own
        // start-up is not in the receiver's figure either.
        const double per_frame = (*all - *first) / (frames - 1);
        std::printf(
            "%s: ffmpeg%s -threads 1, %s, %d frames: %.3f s in all, %.3f s for its start-up and the first "
            "frame; %.2f ms per further frame\n",
            c.name, paced ? " -re" : "", paced ? "the clip once at its frame rate" : "the clip four times over",
            frames, *all, *first, 1000 * per_frame);
        std::fflush(stdout);
        state.SetIterationTime(per_frame);
    }
    state.counters["frames"] = frames;
}

inline void road_ffmpeg(benchmark::State& state, const clip_case& c) {
    road_ffmpeg_decode(state, c, false);
}

// The paced decode, without a goal.
inline void road_ffmpeg_paced(benchmark::State& state, const clip_case& c) {
    road_ffmpeg_decode(state, c, true);
}

}  // namespace miravon::road
