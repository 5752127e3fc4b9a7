// The whole mirroring road in the running program, beside a bare decode of the same clip.
//
// For a 1080p60 and a 720p30 libx264 clip (made here by ffmpeg, as a mirroring sender encodes:
// no B-frames, one slice per frame) the benchmark runs the stand-in meeting client, which
// starts the receiver in client mode with frames to shared memory, and the test sender
// (tools/airplay-sender), which mirrors the clip in real time over loopback, audio off. The
// receiver runs with frame timing on (source/frame_timing.h) and reports, per frame, the time
// from the last byte of the frame received to the picture written to shared memory and to the
// picture handed to its renderer; the benchmark prints p50 and p99 of both.
//
// CPU per frame: the receiver's user and system time (/proc/<pid>/stat) from just before the
// sender starts to just after its TEARDOWN, over the frames sent. It includes everything the
// process does meanwhile: the control connection, reassembly, decryption, decoding, the
// render node, the shared-memory copy and its notification to the meeting client, and the
// renderer's colour conversion and drawing (the X server's own work is not in it), and the
// little the receiver uses when idle (measured before the sender starts and printed beside).
// Beside it: `ffmpeg -threads 1 -i clip -f rawvideo -y /dev/null`, its user and system time
// less that of a run that decodes only the first frame (ffmpeg's start-up, which is large; the
// receiver's own start-up is not in its figure either), over the frames beyond the first, with
// the clip decoded four times over, the least of three runs each. Both decode on one thread.
//
// Goals: the receiver's CPU per frame at most 1.3 times the bare decode (printed by the shared
// main as throughput >= 0.77), and p99 added latency under two frame intervals, counted as not
// met when more than one frame in ten never reached shared memory.
//
// Everything runs in a network namespace of its own when the benchmark may make one (as
// root), so that other receivers on this machine's loopback do not meet this one; otherwise
// on the machine's loopback, with ports 7000 and 7100 free. Xvfb is started when there is no
// DISPLAY.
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
#include "tests/support/code_signing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using miravon::test::quoted;
using miravon::test::signing_kit;

constexpr const char* kPublisher = "Miravon Road Bench Publisher";
constexpr double kCostGoal = 1.3;  // the receiver's CPU per frame over the bare decode's

// Keys as the shared main forms them from the names below, with the run's settings.
[[maybe_unused]] const bool goal_1080 = bench_goal("road_1080p60", 1.0 / kCostGoal, "ffmpeg_threads1");
[[maybe_unused]] const bool goal_720 = bench_goal("road_720p30", 1.0 / kCostGoal, "ffmpeg_threads1");
// What a Linux user would run instead: the receiver at or below its CPU per frame.
[[maybe_unused]] const bool peer_1080 = bench_goal("road_1080p60", 1.0, "gstreamer");
[[maybe_unused]] const bool peer_720 = bench_goal("road_720p30", 1.0, "gstreamer");

struct clip_case {
    const char* name;
    int width, height, fps;
    int seconds;
};
const clip_case k1080p60{"road_1080p60", 1920, 1080, 60, 5};
const clip_case k720p30{"road_720p30", 1280, 720, 30, 5};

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

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User plus system time of a process or a thread (a /proc/.../stat file), in seconds.
std::optional<double> cpu_seconds(const std::string& stat_file, std::string* name = nullptr) {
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

private:
    struct thread {
        std::string name;
        double first = 0, last = 0;
    };
    pid_t pid_;
    bool first_sample_ = true;
    std::map<std::string, thread> threads_;
};

bool run_quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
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
                         std::to_string(c.fps) + " -f h264 " + quoted(file)))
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
        int number[2];
        if (pipe2(number, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, number[1], 3);
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        posix_spawn_file_actions_adddup2(&actions, quiet, 1);
        posix_spawn_file_actions_adddup2(&actions, quiet, 2);
        const char* argv[] = {"Xvfb", "-displayfd",   "3",    "-nolisten", "tcp", "-screen",
                              "0",    "1920x1080x24", nullptr};
        if (posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            xvfb_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(quiet);
        ::close(number[1]);
        std::string display;
        pollfd p{number[0], POLLIN, 0};
        char digit;
        while (xvfb_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(number[0], &digit, 1) == 1 && digit != '\n')
            display += digit;
        ::close(number[0]);
        if (display.empty()) {
            failure_ = "no DISPLAY, and Xvfb did not start (run scripts/setup)";
            return false;
        }
        ::setenv("DISPLAY", (":" + display).c_str(), 1);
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
        for (const auto& [from, to] : {std::pair{MIRAVON_ROAD_RECEIVER, "miravon"},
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

// --- the receiver's figures -----------------------------------------------------------------

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

struct road_figures {
    int frames_sent = 0;
    int frames_timed = 0;                            // frames with both times
    int received = 0, delivered = 0, handed_on = 0;  // the log's counts
    double cpu_seconds = 0;
    double xvfb_seconds = -1;
    double seconds = 0;          // from the sender's start to its end
    double idle_per_second = 0;  // the receiver's CPU while it serves nobody
    std::vector<double> to_shm_ms, to_renderer_ms;
    std::map<std::string, double> threads;  // CPU seconds by "name[id]"
};

// One mirroring session of the clip; an empty string, or what went wrong.
std::string run_session(workspace& w, const clip_case& c, const std::string& clip, road_figures* f) {
    static int run = 0;
    const std::string tag = std::string(c.name) + "-" + std::to_string(++run);
    const std::string timing = w.path(tag + ".timing");
    ::setenv("MIRAVON_FRAME_TIMING", timing.c_str(), 1);
    child client({w.path("programs/meeting-client"), "--video-shm", "--flags", "1"},
                 w.path(tag + "-client.log"));
    ::unsetenv("MIRAVON_FRAME_TIMING");
    if (client.pid() <= 0) return "the meeting client did not start";
    const auto started = client.line_starting("started pid=", 60000);
    if (!started || !client.line_starting("start result=1", 30000))
        return "the receiver did not start:\n" + client.tail();
    const pid_t receiver = std::atoi(started->c_str() + 12);
    const std::string stat = "/proc/" + std::to_string(receiver) + "/stat";

    // What the receiver uses while it serves nobody, for comparison: a second once the end of
    // its start-up has settled (a second under 20 ms of CPU, at most five tried).
    for (int second = 0; second < 5; ++second) {
        const auto idle_before = cpu_seconds(stat);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto idle_after = cpu_seconds(stat);
        if (!idle_before || !idle_after) break;
        f->idle_per_second = *idle_after - *idle_before;
        if (f->idle_per_second < 0.02) break;
    }

    thread_sampler threads(receiver);
    const auto before = cpu_seconds(stat);
    const auto xvfb_before =
        w.xvfb() > 0 ? cpu_seconds("/proc/" + std::to_string(w.xvfb()) + "/stat") : std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    child sender(
        {"/usr/bin/python3", std::string(MIRAVON_SOURCE_DIR) + "/tools/airplay-sender/airplay-sender",
         "--host", "127.0.0.1", "--video", clip, "--fps", std::to_string(c.fps), "--audio", "none", "--pin",
         "no"},
        w.path(tag + "-sender.log"));
    int status = -1;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(c.seconds + 120)) {
        ended = sender.wait(250, &status);
        threads.sample();
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the sender failed:\n" + sender.tail() + "  receiver side:\n" + client.tail();
    const auto after = cpu_seconds(stat);
    const auto xvfb_after =
        w.xvfb() > 0 ? cpu_seconds("/proc/" + std::to_string(w.xvfb()) + "/stat") : std::nullopt;
    f->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto done = sender.line_starting("video done frames=", 0);
    if (!before || !after || !done) return "the receiver's CPU time or the sender's frame count is missing";
    f->frames_sent = std::atoi(done->c_str() + 18);
    f->cpu_seconds = *after - *before;
    if (xvfb_before && xvfb_after) f->xvfb_seconds = *xvfb_after - *xvfb_before;
    f->threads = threads.by_thread();

    // Enter's end: the meeting client stops the receiver, which writes the end of its log.
    client.close_input();
    if (!client.wait(60000, &status) || !client.line_starting("exited status=0", 0))
        return "the receiver did not end cleanly:\n" + client.tail();
    std::ifstream in(timing);
    if (!in) return "the receiver wrote no frame timing";
    for (std::string line; std::getline(in, line);) {
        unsigned long long shm = 0, renderer = 0;
        if (std::sscanf(line.c_str(), "frame %llu %llu", &shm, &renderer) == 2) {
            f->to_shm_ms.push_back(static_cast<double>(shm) / 1e6);
            f->to_renderer_ms.push_back(static_cast<double>(renderer) / 1e6);
        } else {
            std::sscanf(line.c_str(), "received %d delivered %d handed_on %d", &f->received, &f->delivered,
                        &f->handed_on);
        }
    }
    f->frames_timed = static_cast<int>(f->to_shm_ms.size());
    return {};
}

void print_explanation() {
    static bool printed = false;
    if (printed) return;
    printed = true;
    const workspace& w = workspace::get();
    std::printf(
        "The mirroring road: test sender -> receiver (client mode, started by the meeting client)\n"
        "  over %s, audio off, frames to shared memory, real-time pace.\n"
        "  miravon: receiver CPU (user+system) per frame sent, from the sender's start to its\n"
        "    TEARDOWN: control connection, reassembly, AES-CTR, decode (one thread), render node,\n"
        "    shared-memory copy and its notification to the meeting client, renderer conversion\n"
        "    and drawing; the X server's work is not in it.\n"
        "  ffmpeg_threads1: `ffmpeg -threads 1 -i clip -f rawvideo -y /dev/null`, user+system per\n"
        "    frame beyond the first, the clip four times over: a run that decodes one frame (its\n"
        "    start-up) is taken off. Least of three runs each.\n"
        "  gstreamer: `gst-launch-1.0 filesrc ! h264parse ! avdec_h264 ! videoconvert ! ximagesink\n"
        "    sync=false` on the same display, user+system per frame: the clip four times over less\n"
        "    the clip once. Least of three runs each.\n"
        "  Latency: from the last byte of a frame received to the picture written to shared\n"
        "    memory (shm) and handed to the renderer (render), p50/p99 in milliseconds.\n"
        "  Goals: receiver CPU per frame <= %.1fx the bare decode; p99 latency < 2 frame intervals.\n\n",
        w.own_namespace() ? "loopback in a network namespace of its own" : "the machine's loopback",
        kCostGoal);
    std::fflush(stdout);
}

void road_miravon(benchmark::State& state, const clip_case& c) {
    workspace& w = workspace::get();
    if (!w.failure().empty()) {
        state.SkipWithError(w.failure().c_str());
        return;
    }
    print_explanation();
    const std::string clip = w.clip(c);
    if (clip.empty()) {
        state.SkipWithError("ffmpeg could not make the clip (libx264 missing?)");
        return;
    }
    road_figures f;
    for (auto _ : state) {
        if (const std::string failure = run_session(w, c, clip, &f); !failure.empty()) {
            std::fprintf(stderr, "%s: %s\n", c.name, failure.c_str());
            state.SkipWithError(failure.substr(0, failure.find('\n')).c_str());
            return;
        }
        state.SetIterationTime(f.frames_sent > 0 ? f.cpu_seconds / f.frames_sent : 0);
    }
    const double interval_ms = 1000.0 / c.fps;
    const double shm50 = percentile(f.to_shm_ms, 0.5), shm99 = percentile(f.to_shm_ms, 0.99);
    const double ren50 = percentile(f.to_renderer_ms, 0.5), ren99 = percentile(f.to_renderer_ms, 0.99);
    state.counters["frames"] = f.frames_sent;
    state.counters["timed"] = f.frames_timed;
    state.counters["shm_p50_ms"] = shm50;
    state.counters["shm_p99_ms"] = shm99;
    state.counters["render_p50_ms"] = ren50;
    state.counters["render_p99_ms"] = ren99;

    std::printf(
        "%s: %d frames sent in %.1f s, %d completed by the stream, %d delivered by the video source, %d "
        "handed to the renderer (%d with their times)\n",
        c.name, f.frames_sent, f.seconds, f.received, f.delivered, f.handed_on, f.frames_timed);
    if (f.delivered > f.handed_on)
        std::printf(
            "  %d pictures were replaced in the deliver adaptor by newer ones before the render node "
            "took them\n",
            f.delivered - f.handed_on);
    std::printf(
        "  receiver CPU %.3f s = %.2f ms per frame; idle it uses %.1f ms per second (%.2f ms per frame "
        "of this run, included)",
        f.cpu_seconds, 1000 * f.cpu_seconds / f.frames_sent, 1000 * f.idle_per_second,
        1000 * f.idle_per_second * f.seconds / f.frames_sent);
    if (f.xvfb_seconds >= 0)
        std::printf("; Xvfb beside it, not counted: %.2f ms per frame",
                    1000 * f.xvfb_seconds / f.frames_sent);
    std::printf("\n  busiest threads (name[id]) per frame:");
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [name, seconds] : f.threads)
        if (seconds > 0) busiest.emplace_back(seconds, name);
    std::sort(busiest.rbegin(), busiest.rend());
    if (busiest.size() > 6) busiest.resize(6);
    for (const auto& [seconds, name] : busiest)
        std::printf(" %s %.2f ms;", name.c_str(), 1000 * seconds / f.frames_sent);
    std::printf("\n  latency ms: shm p50 %.2f p99 %.2f, render p50 %.2f p99 %.2f (frame interval %.1f)\n",
                shm50, shm99, ren50, ren99, interval_ms);
    const bool timed_enough = f.frames_timed >= f.frames_sent * 9 / 10;
    for (const auto& [point, p99] : {std::pair{"shm", shm99}, std::pair{"render", ren99}}) {
        std::printf("goal %-40s p99 latency %.2f ms (goal < %.2f ms): %s\n",
                    (std::string(c.name) + " " + point).c_str(), p99, 2 * interval_ms,
                    timed_enough && p99 < 2 * interval_ms ? "met" : "NOT met");
    }
    if (!timed_enough)
        std::printf(
            "  fewer than 9 in 10 frames sent reached shared memory with their times: the latency goals "
            "count as not met\n");
    std::fflush(stdout);
}

// User and system seconds of a child running `argv` to its end, the least of three runs (the
// machine's other work only ever adds); nothing when a run fails.
std::optional<double> least_cpu_seconds(workspace& w, const std::vector<std::string>& argv, const std::string& log) {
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

// One ffmpeg decode of `clip` to raw frames, all of them or only the first.
std::optional<double> ffmpeg_decode_seconds(workspace& w, const std::string& clip, bool first_frame_only) {
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-i", clip};
    if (first_frame_only) argv.insert(argv.end(), {"-frames:v", "1"});
    argv.insert(argv.end(), {"-f", "rawvideo", "-y", "/dev/null"});
    return least_cpu_seconds(w, argv, "ffmpeg.log");
}

// The clip four times over, one Annex-B stream after the other, made once for the peer rows:
// a peer's start-up then weighs less against the frames, and so does the noise of measuring it.
// Empty when the clip could not be made.
std::string clip_four_times(workspace& w, const clip_case& c) {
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

void road_ffmpeg(benchmark::State& state, const clip_case& c) {
    workspace& w = workspace::get();
    if (!w.failure().empty()) {
        state.SkipWithError(w.failure().c_str());
        return;
    }
    const std::string longer = clip_four_times(w, c);
    const int frames = longer.empty() ? 0 : w.frames_of(longer);
    if (frames <= 1) {
        state.SkipWithError("ffmpeg could not make or count the clip");
        return;
    }
    for (auto _ : state) {
        const auto all = ffmpeg_decode_seconds(w, longer, false);
        const auto first = ffmpeg_decode_seconds(w, longer, true);
        if (!all || !first) {
            state.SkipWithError("ffmpeg failed to decode the clip");
            return;
        }
        // Its start-up (a run that decodes one frame) is taken off, as the receiver's own
        // start-up is not in the receiver's figure either.
        const double per_frame = (*all - *first) / (frames - 1);
        std::printf(
            "%s: ffmpeg -threads 1, the clip four times over, %d frames: %.3f s in all, %.3f s for its "
            "start-up and the first frame; %.2f ms per further frame\n",
            c.name, frames, *all, *first, 1000 * per_frame);
        std::fflush(stdout);
        state.SetIterationTime(per_frame);
    }
    state.counters["frames"] = frames;
}

// GStreamer showing `clip` in a window of the display, as a Linux user would watch it.
std::optional<double> gstreamer_show_seconds(workspace& w, const std::string& clip) {
    return least_cpu_seconds(w,
                             {"gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "h264parse", "!",
                              "avdec_h264", "!", "videoconvert", "!", "ximagesink", "sync=false"},
                             "gstreamer.log");
}

void road_gstreamer(benchmark::State& state, const clip_case& c) {
    workspace& w = workspace::get();
    if (!w.failure().empty()) {
        state.SkipWithError(w.failure().c_str());
        return;
    }
    // The clip once and four times over: the difference is the frames alone, without
    // GStreamer's start-up.
    const std::string clip = w.clip(c);
    const std::string longer = clip_four_times(w, c);
    const int frames = clip.empty() ? 0 : w.frames_of(clip);
    const int more = longer.empty() ? 0 : w.frames_of(longer);
    if (frames <= 0 || more <= frames) {
        state.SkipWithError("the clips could not be made or counted");
        return;
    }
    for (auto _ : state) {
        const auto once = gstreamer_show_seconds(w, clip);
        const auto four = once ? gstreamer_show_seconds(w, longer) : std::nullopt;
        if (!once || !four) {
            state.SkipWithError("gst-launch-1.0 failed (run scripts/setup)");
            return;
        }
        const double per_frame = (*four - *once) / (more - frames);
        std::printf("%s: gst-launch-1.0 ... avdec_h264 ! videoconvert ! ximagesink, %d and %d frames: %.3f s and "
                    "%.3f s; %.2f ms per further frame\n",
                    c.name, frames, more, *once, *four, 1000 * per_frame);
        std::fflush(stdout);
        state.SetIterationTime(per_frame);
    }
    state.counters["frames"] = more - frames;
}

void register_cases() {
    for (const clip_case* c : {&k720p30, &k1080p60}) {
        benchmark::RegisterBenchmark((std::string(c->name) + "/miravon").c_str(), road_miravon, *c)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(c->name) + "/ffmpeg_threads1").c_str(), road_ffmpeg, *c)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(c->name) + "/gstreamer").c_str(), road_gstreamer, *c)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

[[maybe_unused]] const bool registered = (register_cases(), true);

}  // namespace
