// A whole native share session through the running program, from the independent test share
// client (tools/share-client: Python, sharing no code with the receiver, written from the
// protocol alone) to the meeting client's shared memory. The stand-in meeting client starts the
// signed receiver in client mode with video to the mapping, an access code and a share key; the
// share client connects on loopback (package version 3, the authenticated cipher scheme, the
// data connection bound with its token, NACKs asked for up to 3 times) and streams a 1280x720
// x264 clip with FEC (8 + 2), then sends a "message" and "bye". The shared-memory reader
// (tests/tools/shm_reader.py) takes every picture the receiver writes, and the share client
// paces the clip by what it took: so every picture of the clip must arrive, in order, none
// twice, each equal bit for bit to what `ffmpeg -f framemd5` decodes from the same clip.
// The client also sends an ffmpeg-made Ogg Opus sound (band-limited noise, so that every
// stretch of it has one place in the source); the receiver plays it through its audio engine
// (start flags bit 1: the silent device, every block to the meeting client's audio ring), and
// what the reader took must hold ffmpeg's own decode of the file, judged by the AirPlay
// session's sound check.
// (Loss is left to the in-process checks of the receive channel: paced one picture at a time,
// a picture whose last packets are lost has no later packet to show the gap, and the client
// sends none until the picture is acknowledged.) The meeting client hears the session shown at
// the first picture, the "message" bytes, and the session's end after "bye"; the receiver's log,
// read with miravon-log while it still runs, shows the session's connections. A second session
// shares a cursor with a short clip: it reaches the meeting client drawn into the pictures.
// Two more run beside idle connections that the test share client holds (--idle): 300 of one
// address while a share streams, which the share listener cuts to 8, the share keeping every
// picture; and 300 to the share port, all kept, while a share completes, then 300 more to the
// AirPlay control port while an AirPlay session completes.
//
// The programs run in a network namespace of this test's own when it may make one, so that
// the receiver's fixed ports never meet another program's; else on the machine's loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/media_clips.h"
#include "tools/session_support.h"

// Xlib last: its macros (None, Bool, Status) would break the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace miravon::test;
using namespace miravon::test::session;

constexpr int kFrames = 120;
constexpr unsigned kCommandPort = 8888;
constexpr int kSoundSeconds = 4;
constexpr double kLeastCorrelation = 0.9;
constexpr size_t kLeastRetimedPercent = 88;
// Test values only, handed to both sides through files and the environment.
constexpr const char* kAccessCode = "quiet-harbour-7";
constexpr const char* kShareKey = "8f1e2d3c4b5a69780718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e";
constexpr const char* kMessage = "hello from the share client";

std::string hex_of(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Has the X server drop the connection that made the top-level windows of process `pid`, as
// a server that ends or starts itself over does; false when no window of it was found.
bool drop_display_of(int pid) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    bool found = false;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, children[i], net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                   &after, &data) == Success &&
                data != nullptr && format == 32 && items == 1 &&
                *reinterpret_cast<const unsigned long*>(data) == static_cast<unsigned long>(pid)) {
                XKillClient(d, children[i]);
                found = true;
            }
            if (data != nullptr) XFree(data);
        }
    }
    if (children != nullptr) XFree(children);
    XSync(d, False);
    XCloseDisplay(d);
    return found;
}

// Every picture of the clip reached the meeting client before the share ended, in order, none
// twice, each as ffmpeg decodes it.
void expect_every_picture(const std::vector<std::string>& heard, const std::string& ffmpeg,
                          const std::string& clip, int frames) {
    const std::vector<std::string> md5s = clip_picture_md5s(ffmpeg, clip);
    ASSERT_EQ(md5s.size(), static_cast<size_t>(frames));
    std::vector<size_t> arrived;
    for (const auto& line : heard) {
        if (line.starts_with("notify cookie=1 code=776 ")) break;
        if (!line.starts_with("reader frame ")) continue;
        const std::string md5 = field(line, "md5");
        const auto at = std::find(md5s.begin(), md5s.end(), md5);
        ASSERT_NE(at, md5s.end()) << "a picture that is none of the clip's: " << line;
        arrived.push_back(static_cast<size_t>(at - md5s.begin()));
    }
    std::vector<size_t> all(md5s.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    EXPECT_EQ(arrived, all) << arrived.size() << " of " << md5s.size() << " pictures arrived";
}

// The test share client holding idle connections (--idle) on a port, from an address of its
// own, on a thread of the test's: what it said comes back line by line.
class idle_flood {
public:
    idle_flood(const std::string& share_client, unsigned port, int count, const char* from)
        : process_({kPython, share_client, "--host", "127.0.0.1", "--port", std::to_string(port), "--idle",
                    std::to_string(count), "--source", from}) {}
    // Whether the client says `line` within the bound (the lines before it are kept). Opening
    // the connections one by one takes a slow (sanitized) receiver a while.
    bool says(const std::string& line, std::chrono::milliseconds bound = 3 * kStepBound) {
        while (auto next = process_.next_line(bound)) {
            said_.push_back(*next);
            if (*next == line) return true;
        }
        return false;
    }
    // Ends it; its last line.
    std::string stop() {
        process_.close_input();
        std::string last;
        while (auto next = process_.next_line(kStepBound))
            said_.push_back(last = *next);
        process_.wait();
        return last;
    }
    const std::vector<std::string>& said() const { return said_; }

private:
    piped_process process_;
    std::vector<std::string> said_;
};

class share_session : public signed_programs_test {
protected:
    void SetUp() override {
        require_share_client();
        if (IsSkipped()) return;
        set_up_programs(MIRAVON_RECEIVER, MIRAVON_CLIENT);
        if (IsSkipped() || HasFatalFailure()) return;
        write_secret(code_file_, kAccessCode);
        write_secret(key_file_, kShareKey);
    }

    // Baseline, one slice per picture, a key picture every 60.
    void make_clip(int frames) {
        clip_frames_ = frames;
        ASSERT_TRUE(make_h264_file(clip_, "testsrc2=size=1280x720:rate=25", frames,
                                   "keyint=60:min-keyint=60:scenecut=0:bframes=0:cabac=0:8x8dct=0:weightp=0:"
                                   "slices=1:threads=1"))
            << "ffmpeg could not make the clip";
    }

    static void write_secret(const std::string& path, const std::string& text) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }

    // One session: the stand-in meeting client (through the reader, given `reader_args`)
    // starts the receiver; once it listens, the share client sends with `share_args`, paced by
    // the pictures the reader took. What both said comes back in `out`. With `lose_display_at`
    // the receiver's X connection is dropped once the reader took that many pictures; the
    // receiver then ends by itself and is not stopped.
    struct session_run {
        std::vector<std::string> heard;  // the reader's and the meeting client's lines
        std::vector<std::string> said;   // the share client's
        std::vector<std::string> log;  // the receiver's log once the session ended, as miravon-log prints it
        pid_t receiver = 0;
    };
    // What a test does beside the share: once the receiver listens, at each picture the reader
    // took (on the reader's thread), and before the receiver is stopped; the meeting client's
    // options added to the usual ones.
    struct session_hooks {
        std::function<void()> before_share;
        std::function<void(int taken)> on_picture;
        std::function<void()> after_share;
        std::vector<std::string> client_args;
    };
    void run_session(const std::vector<std::string>& reader_args, const std::vector<std::string>& share_args,
                     session_run* out, int lose_display_at = 0, const session_hooks& hooks = {}) {
        private_network network;
        ASSERT_TRUE(network.usable()) << "a network namespace without loopback";
        if (!network.entered())
            std::fprintf(stderr, "no network namespace here: the run uses the machine's loopback\n");

        ASSERT_EQ(::mkfifo(acks_.c_str(), 0600), 0);
        // Held open for reading too, so that writing never waits for the share client.
        const int acks = ::open(acks_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(acks, 0);

        std::vector<std::string> reader = {kPython, MIRAVON_SHM_READER};
        reader.insert(reader.end(), reader_args.begin(), reader_args.end());
        reader.insert(reader.end(), {"--", client_, "--video-shm", "--flags", "2", "--access-code-file", code_file_,
                                     "--share-key-file", key_file_});
        reader.insert(reader.end(), hooks.client_args.begin(), hooks.client_args.end());
        piped_process client(reader);
        ASSERT_TRUE(client.running());
        std::vector<std::string>& heard = out->heard;
        auto until = [&](const std::string& prefix) { return lines_until(client, &heard, prefix); };
        ASSERT_TRUE(until("start result=1")) << testing::PrintToString(heard);
        // The receiver answers the start before its server thread opened the share listener; a
        // client that came first would be refused.
        const auto listen_by = std::chrono::steady_clock::now() + kStepBound;
        while (!tcp_listening(kCommandPort) && std::chrono::steady_clock::now() < listen_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(tcp_listening(kCommandPort)) << "the receiver never listened for share clients";
        for (const char* key : {"55", "63"})
            EXPECT_NE(std::find(heard.begin(), heard.end(), std::string("set_params key=") + key + " result=1"),
                      heard.end())
                << "setting " << key << " taken: " << testing::PrintToString(heard);
        if (hooks.before_share) hooks.before_share();

        // The receiver hands a picture to the meeting client and then draws it on its own window;
        // only one picture may wait while it does (a live view keeps the newest). So a picture is
        // acknowledged to the share client once the reader took the one after it: the receiver
        // has then finished with it. No picture follows the last one, and the client says "bye"
        // only once every picture is acknowledged, so the last is acknowledged as it is taken.
        std::thread pump([&] {
            int taken = 0;
            while (auto line = client.next_line(kStepBound)) {
                heard.push_back(*line);
                if (line->starts_with("reader frame ") && lose_display_at != 0 && taken >= lose_display_at) {
                    // Nothing is acknowledged any more: the session ends from the receiver.
                } else if (line->starts_with("reader frame ")) {
                    ++taken;
                    if (hooks.on_picture) hooks.on_picture(taken);
                    if (taken == lose_display_at) {
                        const auto started = std::find_if(heard.begin(), heard.end(), [](const auto& l) {
                            return l.starts_with("started pid=");
                        });
                        EXPECT_TRUE(started != heard.end() &&
                                    drop_display_of(std::atoi(field(" " + *started, "pid").c_str())))
                            << "no window of the receiver found";
                        continue;
                    }
                    if (taken > 1) {
                        EXPECT_EQ(::write(acks, "\n", 1), 1);
                    }
                    if (taken == clip_frames_) {
                        EXPECT_EQ(::write(acks, "\n", 1), 1);
                    }
                }
                if (lose_display_at == 0 && line->starts_with("notify cookie=1 code=776 ")) return;
            }
        });
        setenv("SHARE_CLIENT_ACCESS_CODE", kAccessCode, 1);
        setenv("SHARE_CLIENT_KEY", kShareKey, 1);
        std::vector<std::string> share = {kPython, MIRAVON_SHARE_CLIENT, "--host", "127.0.0.1", "--wait-acks", acks_,
                                          "--ack-window", "2"};
        share.insert(share.end(), share_args.begin(), share_args.end());
        const run_result sent = run(share);
        unsetenv("SHARE_CLIENT_ACCESS_CODE");
        unsetenv("SHARE_CLIENT_KEY");
        pump.join();
        ::close(acks);
        out->said = lines_of(sent.output);
        if (lose_display_at != 0) {
            client.wait();
            return;
        }
        EXPECT_TRUE(WIFEXITED(sent.status) && WEXITSTATUS(sent.status) == 0)
            << "the share client failed: " << testing::PrintToString(out->said);
        if (hooks.after_share) hooks.after_share();

        const auto started = std::find_if(heard.begin(), heard.end(),
                                          [](const auto& l) { return l.starts_with("started pid="); });
        if (started != heard.end()) out->receiver = std::atoi(field(" " + *started, "pid").c_str());
        const run_result log = run({MIRAVON_LOG_TOOL, std::to_string(out->receiver)});
        EXPECT_EQ(log.status, 0);
        out->log = lines_of(log.output);

        client.send_line("");
        while (auto line = client.next_line(kStepBound))
            heard.push_back(*line);
        const int status = client.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    const std::string clip_ = work_ / "clip.264";
    const std::string code_file_ = work_ / "access-code";
    const std::string key_file_ = work_ / "share-key";
    const std::string acks_ = work_ / "acks";
    int clip_frames_ = 0;
    const std::string sound_ = work_ / "noise.opus";
    const std::string pcm_ = work_ / "played.pcm";
};

TEST_F(share_session, a_share_client_streams_through_to_the_meeting_client) {
    make_clip(kFrames);
    ASSERT_FALSE(HasFatalFailure());
    // Mono, as the engine decodes share audio; a little longer than the clip.
    const run_result made = run({ffmpeg_, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                 "anoisesrc=r=48000:a=0.4:d=" + std::to_string(kSoundSeconds) + ":seed=3", "-af",
                                 "lowpass=f=3000:poles=2,lowpass=f=3000:poles=2", "-ac", "1", "-c:a", "libopus",
                                 "-b:a", "96k", sound_});
    ASSERT_EQ(made.status, 0) << "ffmpeg could not make the Opus sound";
    session_run session;
    run_session({"--pcm-out", pcm_}, {"--video", clip_, "--fec", "8,2", "--retry", "3", "--audio", sound_, "--linger",
                                      "2", "--message", kMessage},
                &session);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string>& heard = session.heard;

    // Notifications, in order: shown at the first picture, the message, ended after "bye".
    auto index_of = [&](const std::string& prefix) {
        const auto at =
            std::find_if(heard.begin(), heard.end(), [&](const auto& l) { return l.starts_with(prefix); });
        return at == heard.end() ? -1 : static_cast<int>(at - heard.begin());
    };
    const int shown = index_of("notify cookie=1 code=775 value=1 ");
    const int message = index_of("notify cookie=1 code=779 ");
    const int ended = index_of("notify cookie=1 code=776 ");
    const int first_picture = index_of("reader frame ");
    EXPECT_GE(shown, 0) << "session shown: " << testing::PrintToString(notifications(heard));
    EXPECT_GT(message, shown);
    if (message >= 0) {
        EXPECT_EQ(field(heard[size_t(message)], "hex"), hex_of(kMessage)) << heard[size_t(message)];
    }
    EXPECT_GT(ended, message) << "the session ended after its message";
    EXPECT_GE(first_picture, 0);
    for (const auto& line : heard) {
        EXPECT_FALSE(line.starts_with("reader error") || line == "frame not acknowledged") << line;
        EXPECT_EQ(line.find(kAccessCode), std::string::npos) << "the access code was printed: " << line;
        EXPECT_EQ(line.find(kShareKey), std::string::npos) << "the share key was printed: " << line;
    }

    // The receiver's log, read from outside while it ran: its start-up first, then the
    // session's command and data connections coming and going, every line of its own.
    const std::vector<std::string>& log = session.log;
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().find("thread_mgr_t ::thread_mgr_t()"), std::string::npos) << log.front();
    const std::string own = "\t[" + std::to_string(session.receiver) + ":";
    size_t connected = 0, closed = 0;
    for (const auto& line : log) {
        EXPECT_NE(line.find(own), std::string::npos) << line;
        connected += line.find("async_socket_mt::on_connect_exx") != std::string::npos;
        closed += line.find("async_socket_mt::on_close ") != std::string::npos;
    }
    EXPECT_GE(connected, 2u) << "the command and the data connection";
    EXPECT_GE(closed, 2u) << "both ended with the session";

    // Pictures: every one of the clip, in order, each as ffmpeg decodes it.
    expect_every_picture(heard, ffmpeg_, clip_, kFrames);
    ASSERT_FALSE(HasFatalFailure());

    // Sound: what the reader took holds ffmpeg's decode of the Opus file.
    const auto audio_line = std::find_if(heard.rbegin(), heard.rend(),
                                         [](const auto& l) { return l.starts_with("reader audio "); });
    ASSERT_NE(audio_line, heard.rend()) << "the reader did not report the audio";
    EXPECT_EQ(field(*audio_line, "lost"), "0") << *audio_line;
    EXPECT_EQ(field(*audio_line, "bits"), "16") << *audio_line;
    EXPECT_EQ(field(*audio_line, "channels"), "2") << *audio_line;
    const int rate = std::atoi(field(*audio_line, "rate").c_str());
    ASSERT_GE(rate, 8000) << *audio_line;
    // The mono sound in both channels at its own level (ffmpeg's plain mono-to-stereo would mix
    // it down by 3 dB).
    const run_result source = run({ffmpeg_, "-nostdin", "-v", "error", "-i", sound_, "-ar", std::to_string(rate),
                                   "-af", "pan=stereo|c0=c0|c1=c0", "-f", "s16le", "-"});
    ASSERT_EQ(source.status, 0);
    std::ifstream in(pcm_, std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const stereo want = stereo_of(source.output);
    ASSERT_GE(want.frames(), static_cast<size_t>(rate * kSoundSeconds * 9 / 10));
    // The engine's jitter buffer follows the sender's reports and the packets' arrival by
    // stretching and shortening the sound, so it is judged by correlation, not sample for
    // sample: a stretch may move by up to 100 ms. Each report (one a second here) moves the
    // packets' presentation times by the whole milliseconds it is rounded to, and the buffer
    // smooths over the step: some 30-50 ms around each report do not count.
    const size_t window = kWindowFrames * static_cast<size_t>(rate) / 48000;
    const sound_match m = match_retimed_sound(without_inserted_silence(stereo_of(got)), want, window,
                                              10 * window, kLeastCorrelation);
    std::fprintf(stderr, "sound: %zu of %zu stretches found\n", m.found, m.stretches);
    EXPECT_GE(m.found * 100, m.stretches * kLeastRetimedPercent)
        << m.found << " of " << m.stretches << " stretches of the sound arrived; the first missing at "
        << m.first_miss;
}

// The cursor the client shares (one shape, another half way, moved at every picture) reaches
// the meeting client drawn into the pictures: every picture the reader took is one of the
// clip's except inside one cursor-sized rectangle, and most of them carry it. (Which places
// and shapes show is left open: the cursor runs on the clip's clock, the pictures on the
// acknowledgements, so on a slow receiver the cursor can be far ahead of the pictures.)
TEST_F(share_session, a_shared_cursor_reaches_the_meeting_client_drawn_into_the_pictures) {
    constexpr int kCursorFrames = 24;
    constexpr int kWidth = 1280, kHeight = 720;
    constexpr int kLargestCursor = 64;  // pixels, either way
    make_clip(kCursorFrames);
    ASSERT_FALSE(HasFatalFailure());
    const std::string frames = work_ / "frames";
    std::filesystem::create_directory(frames);
    session_run session;
    run_session({"--frames-out", frames}, {"--video", clip_, "--cursor", "plain"}, &session);
    ASSERT_FALSE(HasFatalFailure());

    const run_result decoded = run({ffmpeg_, "-nostdin", "-v", "error", "-i", clip_, "-f", "rawvideo", "-pix_fmt",
                                    "yuv420p", "-"});
    ASSERT_EQ(decoded.status, 0);
    const size_t luma = size_t(kWidth) * kHeight, picture = luma * 3 / 2;
    ASSERT_EQ(decoded.output.size(), picture * kCursorFrames);

    struct box {
        int left = kWidth, top = kHeight, right = -1, bottom = -1;  // inclusive; empty when right < 0
    };
    std::vector<box> boxes;
    size_t taken = 0;
    int last = 0;
    for (;; ++taken) {
        char name[16];
        std::snprintf(name, sizeof name, "%05zu.yuv", taken);
        std::ifstream in(frames + "/" + name, std::ios::binary);
        if (!in) break;
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(got.size(), picture) << name;
        // The clip's picture that it equals but for one cursor-sized rectangle of luma, looked
        // for from the last one found on, as pictures come in order.
        bool found = false;
        box best;
        for (int i = 0; i < kCursorFrames && !found; ++i) {
            const int c = (last + i) % kCursorFrames;
            const uint8_t* want = reinterpret_cast<const uint8_t*>(decoded.output.data()) + size_t(c) * picture;
            box b;
            bool small = true;
            for (int y = 0; y < kHeight && small; ++y)
                for (int x = 0; x < kWidth; ++x)
                    if (static_cast<uint8_t>(got[size_t(y) * kWidth + x]) != want[size_t(y) * kWidth + x]) {
                        b.left = std::min(b.left, x), b.right = std::max(b.right, x);
                        b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
                        if (b.right - b.left >= kLargestCursor || b.bottom - b.top >= kLargestCursor) {
                            small = false;
                            break;
                        }
                    }
            if (small) found = true, best = b, last = c;
        }
        EXPECT_TRUE(found) << name << " differs from every picture of the clip by more than a cursor";
        if (best.right >= 0) boxes.push_back(best);
    }
    ASSERT_GE(taken, size_t(kCursorFrames) / 2) << "pictures the reader took";
    EXPECT_GE(boxes.size() * 2, taken) << boxes.size() << " of " << taken << " pictures show the cursor";
}

// Idle connections from one address while a share runs: the share listener keeps 8 of them and
// closes the rest at once (its time-out, which the peer steps check on the server's own clock,
// is set long here, so that a slow run's flood is not timed out before it is all open); the
// share keeps every picture.
TEST_F(share_session, a_share_keeps_every_picture_while_idle_connections_of_one_address_are_cut_to_8) {
    constexpr int kFloodFrames = 48;
    std::ofstream(config_ / "Vexo/data/Vexoapp.ini") << "[AS]\nsharependingtimeout=600\n";
    make_clip(kFloodFrames);
    ASSERT_FALSE(HasFatalFailure());
    std::unique_ptr<idle_flood> flood;
    std::thread watcher;
    bool cut = false;
    session_hooks hooks;
    hooks.on_picture = [&](int taken) {
        if (taken != 4) return;
        watcher = std::thread([&] {
            flood = std::make_unique<idle_flood>(MIRAVON_SHARE_CLIENT, kCommandPort, 300, "127.0.0.2");
            cut = flood->says("share-client: idle held 8 closed 292");
            flood->stop();
        });
    };
    hooks.after_share = [&] {
        if (watcher.joinable()) watcher.join();
    };
    session_run session;
    run_session({}, {"--video", clip_}, &session, 0, hooks);
    if (watcher.joinable()) watcher.join();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(flood, nullptr) << "the share showed no pictures";
    EXPECT_TRUE(cut) << "300 idle connections cut to 8: " << testing::PrintToString(flood->said());
    expect_every_picture(session.heard, ffmpeg_, clip_, kFloodFrames);
}

// Far more sockets than a select set holds on the network thread, every one kept (the limits
// raised): a share client completes its session beside 300 idle connections to the share port,
// then the test AirPlay sender its own beside those and 300 more to the AirPlay control port.
// (A share that binds ends the AirPlay sessions, idle ones among them, so the AirPlay side's
// connections come once the share is over; and a package connection that stays silent for a
// minute is closed by its own layer, which a slow run may reach.)
TEST_F(share_session, both_receivers_serve_new_sessions_while_600_idle_connections_are_held) {
    constexpr int kIdle = 300;
    std::ofstream(config_ / "Vexo/data/Vexoapp.ini")
        << "[AS]\nstreamkeymodule=test-envelope\nsharependingperaddress=1000\nsharependingmax=1000\n"
           "sharependingtimeout=600\nmaxconnections=1000\nconnectionsperaddress=1000\nheadtimeout=600\n"
           "idletimeout=600\n";
    make_clip(24);
    ASSERT_FALSE(HasFatalFailure());
    const std::string held = "share-client: idle held " + std::to_string(kIdle) + " closed 0";
    std::unique_ptr<idle_flood> on_share;
    run_result airplay;
    session_hooks hooks;
    hooks.client_args = {"--code-mode", "0"};
    hooks.before_share = [&] {
        on_share = std::make_unique<idle_flood>(MIRAVON_SHARE_CLIENT, kCommandPort, kIdle, "127.0.0.2");
        EXPECT_TRUE(on_share->says(held)) << testing::PrintToString(on_share->said());
    };
    hooks.after_share = [&] {
        idle_flood on_airplay(MIRAVON_SHARE_CLIENT, 7000, kIdle, "127.0.0.3");
        EXPECT_TRUE(on_airplay.says(held)) << testing::PrintToString(on_airplay.said());
        airplay = run(
            {MIRAVON_SENDER, "--host", "127.0.0.1", "--audio", "none", "--seconds", "1", "--timeout", "20"});
        on_airplay.stop();
        if (on_share) on_share->stop();
    };
    session_run session;
    run_session({}, {"--video", clip_}, &session, 0, hooks);
    ASSERT_FALSE(HasFatalFailure());
    expect_every_picture(session.heard, ffmpeg_, clip_, 24);
    const std::vector<std::string> said = lines_of(airplay.output);
    EXPECT_TRUE(WIFEXITED(airplay.status) && WEXITSTATUS(airplay.status) == 0)
        << "the AirPlay sender failed: " << testing::PrintToString(said);
    EXPECT_NE(std::find(said.begin(), said.end(), "teardown ok"), said.end()) << testing::PrintToString(said);
}

// A receiver whose display goes away in the middle of a share (the X server ends, starts
// itself over or drops it) still stops in its order: the share is ended with a "bye", the
// meeting client's context is run down and every thread is joined before the process ends,
// which then exits normally. Ending the process from the thread that noticed the loss would
// leave the share's decode thread running under the process's teardown, and no "bye" would
// reach the client; a sanitizer finding in the receiver would end it by a signal.
TEST_F(share_session, a_receiver_that_loses_its_display_mid_share_still_stops_in_order) {
    make_clip(24);
    ASSERT_FALSE(HasFatalFailure());
    session_run session;
    run_session({}, {"--video", clip_}, &session, /*lose_display_at=*/4);
    ASSERT_FALSE(HasFatalFailure());
    const auto bye = std::find_if(session.said.begin(), session.said.end(), [](const auto& l) {
        return l.starts_with("<- ") && l.find("cmd=\"bye\"") != std::string::npos;
    });
    EXPECT_NE(bye, session.said.end()) << "the receiver ended the share: " << testing::PrintToString(session.said);
    const auto ended = std::find(session.heard.begin(), session.heard.end(), "receiver ended");
    ASSERT_NE(ended, session.heard.end()) << testing::PrintToString(notifications(session.heard));
    EXPECT_NE(std::find_if(ended, session.heard.end(), [](const auto& l) { return l.starts_with("exited status="); }),
              session.heard.end())
        << testing::PrintToString(std::vector<std::string>(ended, session.heard.end()));
}

}  // namespace
