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
// sender starts to just after its TEARDOWN. It includes everything the process does meanwhile:
// the control connection, reassembly, decryption, decoding, the render node, the shared-memory
// copy and its notification to the meeting client, and the renderer's colour conversion and
// drawing (the X server's own work is not in it), and the little the receiver uses when idle
// (measured before the sender starts and printed beside). As for the peers, a session's
// set-up (pairing, the stream's set-up, the decoder's start, the first pictures) is taken off:
// a session of the clip four times over less a session of the clip once, over the frames
// between them. The least of three sessions of each, as the peers take the least of three
// runs: the machine's other work only ever adds. Latency pools the frames of all six.
// Beside it: `ffmpeg -threads 1 -i clip -f rawvideo -y /dev/null`, its user and system time
// less that of a run that decodes only the first frame (ffmpeg's start-up, which is large),
// over the frames beyond the first, with the clip decoded four times over, the least of three
// runs each. Both decode on one thread.
//
// Goals: the receiver's CPU per frame at most 1.3 times the bare decode (printed by the shared
// main as throughput >= 0.77), and p99 added latency under two frame intervals, counted as not
// met when more than one frame in ten never reached shared memory.
//
// Everything runs in a network namespace of its own when the benchmark may make one (as
// root), so that other receivers on this machine's loopback do not meet this one; otherwise
// on the machine's loopback, with ports 7000 and 7100 free. Xvfb is started when there is no
// DISPLAY.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/bench_goal.h"
#include "support/road_support.h"

namespace {

using namespace miravon::road;

constexpr double kCostGoal = 1.3;  // the receiver's CPU per frame over the bare decode's
constexpr int kSessions = 3;       // mirroring sessions per clip, the least CPU taken

// Keys as the shared main forms them from the names below, with the run's settings.
[[maybe_unused]] const bool goal_1080 = bench_goal("road_1080p60", 1.0 / kCostGoal, "ffmpeg_threads1");
[[maybe_unused]] const bool goal_720 = bench_goal("road_720p30", 1.0 / kCostGoal, "ffmpeg_threads1");
// What a Linux user would run instead: the receiver at or below its CPU per frame.
[[maybe_unused]] const bool peer_1080 = bench_goal("road_1080p60", 1.0, "gstreamer");
[[maybe_unused]] const bool peer_720 = bench_goal("road_720p30", 1.0, "gstreamer");

const clip_case k1080p60{"road_1080p60", 1920, 1080, 60, 5};
const clip_case k720p30{"road_720p30", 1280, 720, 30, 5};

// --- the receiver's figures -----------------------------------------------------------------


struct road_figures {
    int frames_sent = 0;
    double cpu_seconds = 0;
    double xvfb_seconds = -1;
    double seconds = 0;          // from the sender's start to its end
    double idle_per_second = 0;  // the receiver's CPU while it serves nobody
    frame_times times;
    std::map<std::string, double> threads;  // CPU seconds by "name[id]"
};

// One mirroring session of the clip; an empty string, or what went wrong.
std::string run_session(workspace& w, const clip_case& c, const std::string& clip, int seconds,
                        road_figures* f) {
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
    // its start-up has settled (a second under 20 ms of CPU, at most five tried). Its threads'
    // run time, as a second holds too few of the clock ticks that /proc/<pid>/stat counts.
    for (int second = 0; second < 5; ++second) {
        const auto idle_before = run_seconds(receiver);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto idle_after = run_seconds(receiver);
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
    if (!sender_ran_through(sender, threads, start, std::chrono::seconds(seconds + 120)))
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
    int status = -1;
    if (!client.wait(60000, &status) || !client.line_starting("exited status=0", 0))
        return "the receiver did not end cleanly:\n" + client.tail();
    if (!read_frame_times(timing, &f->times)) return "the receiver wrote no frame timing";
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
        "  miravon: receiver CPU (user+system) per frame, from the sender's start to its\n"
        "    TEARDOWN: control connection, reassembly, AES-CTR, decode (one thread), render node,\n"
        "    shared-memory copy and its notification to the meeting client, renderer conversion\n"
        "    and drawing; the X server's work is not in it. A session of the clip four times\n"
        "    over less one of the clip once (the session's set-up), least of three sessions\n"
        "    each; latency over the frames of all six.\n"
        "  ffmpeg_threads1: `ffmpeg -threads 1 -i clip -f rawvideo -y /dev/null`, user+system per\n"
        "    frame beyond the first, the clip four times over: a run that decodes one frame (its\n"
        "    start-up) is taken off. Least of three runs each.\n"
        "  ffmpeg_paced: the same with -re, the clip once at its frame rate (no goal): what pacing\n"
        "    alone adds to a decode's CPU per frame, as the receiver decodes in real time.\n"
        "  gstreamer: `gst-launch-1.0 filesrc ! h264parse ! avdec_h264 ! videoconvert ! ximagesink\n"
        "    sync=false` on the same display, user+system per frame: the clip four times over less\n"
        "    the clip once. Least of three runs each.\n"
        "  Latency: from the last byte of a frame received to the picture written to shared\n"
        "    memory (shm) and handed to the renderer (render), p50/p99 in milliseconds; by stage:\n"
        "    queued before decoding, decoding, to the render node (the deliver adaptor's hand-over),\n"
        "    in the node up to shared memory, and on to the renderer.\n"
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
    const std::string longer = clip_four_times(w, c);
    if (longer.empty()) {
        state.SkipWithError("the clip four times over could not be made");
        return;
    }
    // The session of least CPU of each length; every session's frames for the latency.
    road_figures once, four;
    frame_times pooled;
    std::string each[2];  // every session's CPU per frame, in the order they ran, by length
    int frames_in_all = 0;
    for (auto _ : state) {
        for (int session = 0; session < 2 * kSessions; ++session) {
            const bool longest = session % 2 == 1;
            road_figures one;
            const std::string failure =
                run_session(w, c, longest ? longer : clip, longest ? 4 * c.seconds : c.seconds, &one);
            if (!failure.empty()) {
                std::fprintf(stderr, "%s: %s\n", c.name, failure.c_str());
                state.SkipWithError(failure.substr(0, failure.find('\n')).c_str());
                return;
            }
            if (one.frames_sent <= 0) {
                state.SkipWithError("the sender sent no frame");
                return;
            }
            char text[32];
            std::string& list = each[longest ? 1 : 0];
            std::snprintf(text, sizeof text, "%s%.2f", list.empty() ? "" : ", ",
                          1000 * one.cpu_seconds / one.frames_sent);
            list += text;
            add_frame_times(&pooled, one.times);
            frames_in_all += one.frames_sent;
            road_figures& least = longest ? four : once;
            if (session < 2 || one.cpu_seconds / one.frames_sent < least.cpu_seconds / least.frames_sent)
                least = std::move(one);
        }
    }
    if (four.frames_sent <= once.frames_sent || four.cpu_seconds <= once.cpu_seconds) {
        state.SkipWithError("the longer sessions sent no more frames or took no more CPU than the short ones");
        return;
    }
    const int further = four.frames_sent - once.frames_sent;
    const double per_frame = (four.cpu_seconds - once.cpu_seconds) / further;
    state.SetIterationTime(per_frame);
    state.counters["frames"] = further;
    const road_figures& f = four;  // the longer session shows the road's threads and state best

    std::printf(
        "%s: %d frames sent in %.1f s, %d completed by the stream, %d delivered by the video source, %d "
        "handed to the renderer (%d with their times)\n",
        c.name, f.frames_sent, f.seconds, f.times.received, f.times.delivered, f.times.handed_on, f.times.timed());
    if (f.times.delivered > f.times.handed_on)
        std::printf(
            "  %d pictures were replaced in the deliver adaptor by newer ones before the render node "
            "took them\n",
            f.times.delivered - f.times.handed_on);
    std::printf(
        "  receiver CPU %.3f s for %d frames, %.3f s for %d: %.2f ms per further frame (%.2f ms per frame "
        "with the set-up of a session of the clip once); idle it uses %.1f ms per second (%.2f ms per frame, "
        "included)",
        four.cpu_seconds, four.frames_sent, once.cpu_seconds, once.frames_sent, 1000 * per_frame,
        1000 * once.cpu_seconds / once.frames_sent, 1000 * f.idle_per_second,
        1000 * f.idle_per_second * f.seconds / f.frames_sent);
    if (f.xvfb_seconds >= 0)
        std::printf("; Xvfb beside it, not counted: %.2f ms per frame", 1000 * f.xvfb_seconds / f.frames_sent);
    std::printf("\n  the least of %d sessions of each; ms per frame in each: clip once %s; four times over %s\n",
                kSessions, each[0].c_str(), each[1].c_str());
    print_busiest_threads(f.threads, f.frames_sent);
    std::printf("  latency over the %d sessions' frames:\n", 2 * kSessions);
    report_latency(state, c.name, pooled, frames_in_all, c.fps);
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
        benchmark::RegisterBenchmark((std::string(c->name) + "/ffmpeg_paced").c_str(), road_ffmpeg_paced, *c)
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