// The whole native share road in the running program, beside a bare decode of the same clip.
//
// A 1280x720 and a 1920x1080 x264 clip of 30 pictures per second (made here by ffmpeg as a
// share client encodes: baseline, one slice per picture, a key picture every 60) goes from the test share
// client (tools/share-client, Python, written from the protocol alone) over loopback to the
// receiver, which the stand-in meeting client started in client mode with video to shared
// memory, an access code and a share key: command connection, data connection, decryption,
// loss control, frame assembly, decoding, the converter and the render node with its renderer.
// The client sends in real time, without loss, FEC or audio.
//
// CPU per frame: the receiver's user and system time (/proc/<pid>/stat) from just before the
// share client starts to just after it said "bye". As for the mirroring road, a session's
// set-up (the command and data connections, the decoder's start, the first pictures) is taken
// off, as the peer's start-up is: a session of the clip four times over less a session of the
// clip once, over the frames between them, the least of three sessions of each. Beside it:
// `ffmpeg -threads 1` decoding the same clip four times over, less a run that decodes only the
// first frame, least of three runs. Goal: at most 1.3 times the bare decode (printed by the
// shared main as throughput >= 0.77).
//
// Added latency: the receiver runs with frame timing on (source/frame_timing.h) and reports,
// per frame, the time from the share receive channel completing the frame (its last packet in)
// to the picture written to shared memory and to the picture handed to its renderer; p50 and
// p99 of both. Goal: p99 under two frame intervals (not met when more than one frame in ten
// never reached shared memory with its times).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/bench_goal.h"
#include "support/road_support.h"

namespace {

using namespace miravon::road;

constexpr double kCostGoal = 1.3;  // the receiver's CPU per frame over the bare decode's
constexpr int kSessions = 3;       // share sessions of each length, the least CPU taken
constexpr unsigned kCommandPort = 8888;
// Benchmark values only, handed to both sides through files and the environment.
constexpr const char* kAccessCode = "bench-harbour-3";
constexpr const char* kShareKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";

[[maybe_unused]] const bool goal_720 = bench_goal("share_720p30", 1.0 / kCostGoal, "ffmpeg_threads1");
[[maybe_unused]] const bool goal_1080 = bench_goal("share_1080p30", 1.0 / kCostGoal, "ffmpeg_threads1");

constexpr const char* kShareX264 =
    "keyint=60:min-keyint=60:scenecut=0:bframes=0:cabac=0:8x8dct=0:weightp=0:slices=1:threads=1";
const clip_case k720p30{"share_720p30", 1280, 720, 30, 4, kShareX264};
const clip_case k1080p30{"share_1080p30", 1920, 1080, 30, 4, kShareX264};

// Whether a TCP socket of this network namespace listens on `port` (/proc's hex tables).
bool tcp_listening(unsigned port) {
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", port);
    for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, address, remote, state;
            fields >> slot >> address >> remote >> state;
            if (state == "0A" && address.ends_with(local)) return true;
        }
    }
    return false;
}

// The share server listens before its start is done: it still measures the processor's clock
// rate, spinning for 1/32 s, right after. The session's figure starts once the receiver has
// used no clock tick of CPU in 100 ms (or after 10 s), so that none of its start-up is in it.
void wait_until_idle(const std::string& stat) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto last = cpu_seconds(stat);
    while (last && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // CPU time has nothing to wait on
        const auto now = cpu_seconds(stat);
        if (!now || *now - *last < 0.001) return;
        last = now;
    }
}

bool write_secret(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

struct share_figures {
    int frames = 0;
    double cpu_seconds = 0;
    double seconds = 0;  // from the share client's start to its end
    std::map<std::string, double> threads, thread_names;
    frame_times times;
};

// One share session of the clip; an empty string, or what went wrong.
std::string run_session(workspace& w, const clip_case& c, const std::string& clip, int seconds,
                        share_figures* f) {
    static int run = 0;
    const std::string tag = std::string(c.name) + "-" + std::to_string(++run);
    const std::string code_file = w.path("access-code"), key_file = w.path("share-key");
    if (!write_secret(code_file, kAccessCode) || !write_secret(key_file, kShareKey))
        return "could not write the session's secrets";
    const std::string timing = w.path(tag + ".timing");
    ::setenv("MIRAVON_FRAME_TIMING", timing.c_str(), 1);
    child client({w.path("programs/meeting-client"), "--video-shm", "--flags", "2", "--access-code-file", code_file,
                  "--share-key-file", key_file},
                 w.path(tag + "-client.log"));
    ::unsetenv("MIRAVON_FRAME_TIMING");
    if (client.pid() <= 0) return "the meeting client did not start";
    const auto started = client.line_starting("started pid=", 60000);
    if (!started || !client.line_starting("start result=1", 30000))
        return "the receiver did not start:\n" + client.tail();
    const pid_t receiver = std::atoi(started->c_str() + 12);
    // The receiver answers the start before its server thread listens for share clients.
    const auto listen_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!tcp_listening(kCommandPort) && std::chrono::steady_clock::now() < listen_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a table has nothing to wait on
    if (!tcp_listening(kCommandPort)) return "the receiver never listened for share clients:\n" + client.tail();

    const std::string stat = "/proc/" + std::to_string(receiver) + "/stat";
    wait_until_idle(stat);
    thread_sampler threads(receiver);
    const auto before = cpu_seconds(stat);
    const auto start = std::chrono::steady_clock::now();
    ::setenv("SHARE_CLIENT_ACCESS_CODE", kAccessCode, 1);
    ::setenv("SHARE_CLIENT_KEY", kShareKey, 1);
    child sender({"/usr/bin/python3", std::string(MIRAVON_SOURCE_DIR) + "/tools/share-client/share-client", "--host",
                  "127.0.0.1", "--video", clip, "--fps", std::to_string(c.fps), "--linger", "0"},
                 w.path(tag + "-share-client.log"));
    ::unsetenv("SHARE_CLIENT_ACCESS_CODE");
    ::unsetenv("SHARE_CLIENT_KEY");
    if (!sender_ran_through(sender, threads, start, std::chrono::seconds(seconds + 120)))
        return "the share client failed:\n" + sender.tail() + "  receiver side:\n" + client.tail();
    const auto after = cpu_seconds(stat);
    f->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!before || !after) return "the receiver's CPU time is missing";
    f->cpu_seconds = *after - *before;
    f->threads = threads.by_thread();
    f->thread_names = threads.by_name();

    client.close_input();
    int status = -1;
    if (!client.wait(60000, &status) || !client.line_starting("exited status=0", 0))
        return "the receiver did not end cleanly:\n" + client.tail();
    if (!read_frame_times(timing, &f->times)) return "the receiver wrote no frame timing";
    return {};
}

void share_miravon(benchmark::State& state, const clip_case& c) {
    workspace& w = workspace::get();
    if (!w.failure().empty()) {
        state.SkipWithError(w.failure().c_str());
        return;
    }
    const std::string clip = w.clip(c);
    const std::string longer = clip.empty() ? std::string() : clip_four_times(w, c);
    const int frames_once = clip.empty() ? 0 : w.frames_of(clip);
    const int frames_four = longer.empty() ? 0 : w.frames_of(longer);
    if (frames_once <= 0 || frames_four <= frames_once) {
        state.SkipWithError("ffmpeg could not make or count the clips (libx264 missing?)");
        return;
    }
    std::printf(
        "The share road: test share client -> receiver (client mode, started by the meeting client)\n"
        "  over %s, real time, no loss, no audio, frames to shared memory and the renderer.\n"
        "  miravon: receiver CPU (user+system) per frame, from the client's start to its \"bye\":\n"
        "    a session of the clip four times over less one of the clip once (the session's set-up),\n"
        "    least of %d sessions each; latency over the frames of all of them.\n"
        "  ffmpeg_threads1: `ffmpeg -threads 1` decoding the clip four times over, less its start-up;\n"
        "    least of three runs.\n"
        "  Latency: from the frame's last packet in to the picture written to shared memory (shm)\n"
        "    and handed to the renderer (render), p50/p99 in milliseconds.\n"
        "  Goals: receiver CPU per frame <= %.1fx the bare decode; p99 latency < 2 frame intervals.\n\n",
        w.own_namespace() ? "loopback in a network namespace of its own" : "the machine's loopback",
        kSessions, kCostGoal);
    // The session of least CPU per frame of each length; every session's frames for the latency.
    share_figures once, four;
    frame_times pooled;
    std::string each[2];  // every session's CPU per frame, in the order they ran, by length
    int frames_in_all = 0;
    for (auto _ : state) {
        for (int session = 0; session < 2 * kSessions; ++session) {
            const bool longest = session % 2 == 1;
            share_figures one;
            one.frames = longest ? frames_four : frames_once;
            const std::string failure =
                run_session(w, c, longest ? longer : clip, longest ? 4 * c.seconds : c.seconds, &one);
            if (!failure.empty()) {
                std::fprintf(stderr, "%s: %s\n", c.name, failure.c_str());
                state.SkipWithError(failure.substr(0, failure.find('\n')).c_str());
                return;
            }
            char text[32];
            std::string& list = each[longest ? 1 : 0];
            std::snprintf(text, sizeof text, "%s%.2f", list.empty() ? "" : ", ",
                          1000 * one.cpu_seconds / one.frames);
            list += text;
            add_frame_times(&pooled, one.times);
            frames_in_all += one.frames;
            share_figures& least = longest ? four : once;
            if (session < 2 || one.cpu_seconds / one.frames < least.cpu_seconds / least.frames)
                least = std::move(one);
        }
    }
    if (four.cpu_seconds <= once.cpu_seconds) {
        state.SkipWithError("the longer sessions took no more CPU than the short ones");
        return;
    }
    const int further = four.frames - once.frames;
    const double per_frame = (four.cpu_seconds - once.cpu_seconds) / further;
    state.SetIterationTime(per_frame);
    state.counters["frames"] = further;
    const share_figures& f = four;  // the longer session shows the road's threads and state best
    std::printf(
        "%s: %d frames sent in %.1f s, %d decoded and passed on by the receive channel, %d composed by the "
        "converter, %d "
        "handed to the renderer (%d with their times)\n",
        c.name, f.frames, f.seconds, f.times.received, f.times.delivered, f.times.handed_on, f.times.timed());
    std::printf(
        "  receiver CPU %.3f s for %d frames, %.3f s for %d: %.2f ms per further frame (%.2f ms per frame "
        "with the "
        "set-up of a session of the clip once)\n",
        four.cpu_seconds, four.frames, once.cpu_seconds, once.frames, 1000 * per_frame,
        1000 * once.cpu_seconds / once.frames);
    std::printf(
        "  the least of %d sessions of each; ms per frame in each: clip once %s; four times over %s\n",
        kSessions, each[0].c_str(), each[1].c_str());
    print_busiest_threads(f.threads, f.frames);
    print_threads_per_further_frame(four.thread_names, once.thread_names, further);
    std::printf("  latency over the %d sessions' frames:\n", 2 * kSessions);
    report_latency(state, c.name, pooled, frames_in_all, c.fps);
}

void register_cases() {
    for (const clip_case* c : {&k720p30, &k1080p30}) {
        benchmark::RegisterBenchmark((std::string(c->name) + "/miravon").c_str(), share_miravon, *c)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(c->name) + "/ffmpeg_threads1").c_str(), road_ffmpeg, *c)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

[[maybe_unused]] const bool registered = (register_cases(), true);

}  // namespace
