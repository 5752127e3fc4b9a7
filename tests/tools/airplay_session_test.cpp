// A whole AirPlay session through the running program, from an independent sender to the
// meeting client's shared memory: the stand-in meeting client starts the signed receiver in
// client mode (the only mode with the shared-memory channel), the test sender
// (tools/airplay-sender, Python with python3-cryptography, sharing no code with the receiver)
// pairs, sets up and streams an ffmpeg-made clip and sound over loopback, and the
// shared-memory reader (tests/tools/shm_reader.py) takes every frame and audio item the
// receiver writes. Two sessions: ALAC with a code forwarded to the meeting client, and L16
// with no code in force (the sender then skips the code steps). What arrives is judged
// against ffmpeg:
// - pictures: each picture written to the mapping must be, bit for bit, one of the clip's own
//   pictures as `ffmpeg -f framemd5` decodes them, in the clip's order, none twice. The
//   framework's deliver adaptor keeps only the newest picture while the one before is still
//   on its way (a live view shows the latest), and pictures wait for the sound's clock, so the
//   burst when the sound starts may skip many, and a starved consumer more: at least a quarter
//   must arrive, the last among them (a loaded machine under the sanitizers passed a third);
// - sound: the receiver plays through its audio engine, whose device runs at 48 kHz, so the
//   items carry the source resampled; while its buffer is empty the engine writes silence, and
//   it may drop or add a little to keep its level. So the silence it wrote is taken out, and
//   every 10 ms of the source (band-limited noise, different in each channel, as ffmpeg
//   resamples it to the items' rate) is looked for near where the one before was found, to a
//   fraction of a sample: at least 95 % must be found, both channels within 30 dB (found ones
//   agree to about 80 dB; a wrong decoder, byte order, channel order or rate finds none);
// - the meeting client hears the session: the code forwarded to it (when a code is in force),
//   the session shown, and the last session ended;
// - with a code in force, connections that wait or trickle a request from other addresses,
//   and a sender that never had the code and pushes its own stream anyway (the test sender's
//   --skip-pairing), come first: the sender is refused at every step, none of its pictures
//   reaches the meeting client, and the real sender still pairs and mirrors.
//
// The programs run in a network namespace of this test's own when it may make one, so that
// the receiver's fixed ports never meet another program's; else on the machine's loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/private_runtime.h"
#include "support/code_signing.h"
#include "support/piped_process.h"
#include "support/service_fixture.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"

namespace {

using namespace miravon::test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using clock_type = std::chrono::steady_clock;

constexpr const char* kPublisher = "Miravon Test Publisher";
constexpr const char* kPython = "/usr/bin/python3";
// Each step's bound: set by the programs' own waits (a launch may take the launcher's 30 s)
// and the sanitizer build on a loaded machine, not by how fast the run usually is.
constexpr milliseconds kStepBound = seconds(45);
constexpr double kClipSeconds = 3.0;
constexpr double kLeastSnrDb = 30.0;
constexpr size_t kLeastFoundPercent = 95;
constexpr size_t kWindowFrames = 480;  // 10 ms at 48 kHz; scaled to the items' rate

std::string field(const std::string& line, const std::string& name) {
    const std::string key = " " + name + "=";
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return line.substr(from, line.find(' ', from) - from);
}

// The path of a program on PATH; empty when there is none.
std::string program_path(const std::string& name) {
    for (std::string folder;
         const char c : std::string(std::getenv("PATH") ? std::getenv("PATH") : "") + ":") {
        if (c != ':') {
            folder += c;
            continue;
        }
        const std::string path = folder + "/" + name;
        if (!folder.empty() && ::access(path.c_str(), X_OK) == 0) return path;
        folder.clear();
    }
    return {};
}

// All a program prints on standard output, and its exit status.
struct run_result {
    std::vector<uint8_t> output;
    int status = -1;
};

run_result run(const std::vector<std::string>& argv) {
    run_result r;
    piped_process p(argv);
    p.close_input();
    while (p.read_some(&r.output, kStepBound)) {
    }
    r.status = p.wait();
    return r;
}

std::vector<std::string> lines_of(const std::vector<uint8_t>& bytes) {
    std::vector<std::string> lines;
    std::string line;
    for (const uint8_t c : bytes) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The MD5s of the clip's pictures as ffmpeg decodes them.
std::vector<std::string> clip_picture_md5s(const std::string& ffmpeg, const std::string& clip) {
    const run_result r = run({ffmpeg, "-nostdin", "-v", "error", "-i", clip, "-f", "framemd5", "-"});
    EXPECT_EQ(r.status, 0) << "ffmpeg could not decode the clip";
    std::vector<std::string> md5s;
    for (const std::string& line : lines_of(r.output)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        std::string md5 = line.substr(comma + 1);
        md5.erase(0, md5.find_first_not_of(' '));
        md5s.push_back(md5);
    }
    return md5s;
}

// 16-bit stereo samples, left and right apart.
struct stereo {
    std::vector<int16_t> left, right;
    size_t frames() const { return left.size(); }
};

stereo stereo_of(const std::vector<uint8_t>& bytes) {
    stereo s;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        s.left.push_back(static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8));
        s.right.push_back(static_cast<int16_t>(bytes[at + 2] | bytes[at + 3] << 8));
    }
    return s;
}

// The sample of `x` at the fractional index `at` (Catmull-Rom interpolation), for a signal
// well below the Nyquist frequency.
double sample_at(const std::vector<int16_t>& x, double at) {
    const auto i = static_cast<ptrdiff_t>(std::floor(at));
    const double t = at - static_cast<double>(i);
    auto v = [&](ptrdiff_t k) { return k < 0 || k >= ptrdiff_t(x.size()) ? 0.0 : double(x[size_t(k)]); };
    const double p0 = v(i - 1), p1 = v(i), p2 = v(i + 1), p3 = v(i + 2);
    return p1 + 0.5 * t * (p2 - p0 + t * (2 * p0 - 5 * p1 + 4 * p2 - p3 + t * (3 * (p1 - p2) + p3 - p0)));
}

// The squared difference of `window` samples of `got` from `at` with the source from `from`,
// the source read `shift` samples later (a fraction of a sample).
double difference(const std::vector<int16_t>& got, size_t at, const std::vector<int16_t>& want, size_t from,
                  size_t window, double shift, double* energy = nullptr) {
    double error = 0, signal = 0;
    for (size_t i = 0; i < window; ++i) {
        const double expected =
            shift == 0 ? double(want[from + i]) : sample_at(want, double(from + i) + shift);
        const double d = double(got[at + i]) - expected;
        error += d * d;
        signal += expected * expected;
    }
    if (energy) *energy = signal;
    return error;
}

// What the engine played, without the silence its device wrote while the buffer was empty: it
// writes whole blocks of zeros then, behind the resampler, so the sound runs on around them.
stereo without_inserted_silence(const stereo& s) {
    constexpr size_t kShortestGap = 16;  // the test sound never has this many zeros in a row
    stereo out;
    for (size_t at = 0; at < s.frames();) {
        size_t end = at;
        while (end < s.frames() && s.left[end] == 0 && s.right[end] == 0)
            ++end;
        if (end - at < kShortestGap) {
            out.left.insert(out.left.end(), s.left.begin() + ptrdiff_t(at), s.left.begin() + ptrdiff_t(end));
            out.right.insert(out.right.end(), s.right.begin() + ptrdiff_t(at),
                             s.right.begin() + ptrdiff_t(end));
        }
        if (end < s.frames()) {
            out.left.push_back(s.left[end]);
            out.right.push_back(s.right[end]);
        }
        at = end + 1;
    }
    return out;
}

// How much of the source arrived, in order, in `got`: each stretch of `window` samples of the
// source is looked for near where the one before was found (the engine may have dropped or
// added a little in between, and writes silence while its buffer is empty), to a fraction of
// a sample, in both channels.
struct sound_match {
    size_t stretches = 0, found = 0;
    std::string first_miss;
};

sound_match match_sound(const stereo& got, const stereo& want, size_t window) {
    sound_match m;
    if (got.frames() < 8 * window || want.frames() < 4 * window) return m;
    size_t expected = 0;        // where the next stretch should start in `got`
    size_t reach = 4 * window;  // how far from there it may have moved, either way
    for (size_t from = window; from + 2 * window <= want.frames(); from += window) {
        ++m.stretches;
        if (expected + window + 2 >= got.frames()) {
            if (m.first_miss.empty())
                m.first_miss = "source sample " + std::to_string(from) + ": no more sound";
            continue;
        }
        const size_t low = expected > reach ? expected - reach : 0;
        const size_t high = std::min(expected + reach, got.frames() - window - 2);
        size_t at = low;
        double best = 1e300;
        for (size_t p = low; p <= high; ++p) {
            if (const double e = difference(got.left, p, want.left, from, window, 0); e < best)
                best = e, at = p;
        }
        // The minimum between samples, from the parabola through its neighbours.
        const double before = at > 0 ? difference(got.left, at - 1, want.left, from, window, 0) : best;
        const double after = difference(got.left, at + 1, want.left, from, window, 0);
        const double bend = before - 2 * best + after;
        const double shift = bend > 0 ? 0.5 * (after - before) / bend : 0.0;
        double snr = 1e300;
        for (const auto& [g, w] : {std::pair{&got.left, &want.left}, std::pair{&got.right, &want.right}}) {
            double energy = 0;
            const double error = difference(*g, at, *w, from, window, shift, &energy);
            snr = std::min(snr, 10 * std::log10(energy / std::max(error, 1.0)));
        }
        if (snr >= kLeastSnrDb) {
            ++m.found;
            expected = at + window;
            reach = 2 * window;
        } else {
            if (m.first_miss.empty())
                m.first_miss = "source sample " + std::to_string(from) + ": " + std::to_string(snr) + " dB";
            expected += window;
        }
    }
    return m;
}

// A network namespace of the calling thread's own with loopback up, left at the end of the
// scope; the programs it starts meanwhile live in it.
class private_network {
public:
    private_network() {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
        entered_ = true;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
        up_ = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
              (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
        if (s >= 0) ::close(s);
    }
    ~private_network() {
        if (entered_) (void)!::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
    }
    bool entered() const { return entered_; }
    bool usable() const { return !entered_ || up_; }

private:
    int home_ = -1;
    bool entered_ = false;
    bool up_ = false;
};

struct session_case {
    const char* name;
    const char* audio;  // the sender's codec
    int code_mode;      // the meeting client's: 2 forwards a new code per session, 0 none
    bool intruders;     // connections that wait or trickle, and a sender without the code, first
};

// A TCP connection to the receiver's control port from a loopback address of its own, held
// open for the scope; `head` is sent and never ended.
class held_connection {
public:
    held_connection(const char* from, const std::string& head = {})
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &a.sin_addr);
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        a.sin_port = htons(7000);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = connected_ && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (connected_ && !head.empty()) connected_ = ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    }
    ~held_connection() { ::close(fd_); }
    held_connection(const held_connection&) = delete;
    held_connection& operator=(const held_connection&) = delete;
    bool connected() const { return connected_; }

private:
    int fd_;
    bool connected_ = false;
};

class airplay_session : public ::testing::Test {
protected:
    void SetUp() override {
        MIRAVON_REQUIRE_SERVICE("xvfb");
        for (const char* tool : {"ffmpeg", "ffprobe"})
            if (program_path(tool).empty()) MIRAVON_SKIP_NOT_INSTALLED(tool);
        ffmpeg_ = program_path("ffmpeg");
        if (std::system((std::string(kPython) + " -c 'import cryptography' 2>/dev/null").c_str()) != 0)
            MIRAVON_SKIP_NOT_INSTALLED("python3-cryptography");
        private_runtime();
        ASSERT_TRUE(kit_.ok());
        ASSERT_TRUE(kit_.make_signer("publisher", std::string("/CN=") + kPublisher));
        receiver_ = install(MIRAVON_RECEIVER, "miravon");
        client_ = install(MIRAVON_CLIENT, "meeting-client");
        setenv("MIRAVON_TEST_TRUST_ANCHORS", kit_.anchors().c_str(), 1);
        setenv("MIRAVON_TEST_TRUST_PUBLISHER", kPublisher, 1);
        // The receiver's settings: the test senders' stream-key module.
        std::filesystem::create_directories(config_ / "Vexo/data");
        std::ofstream(config_ / "Vexo/data/Vexoapp.ini") << "[AS]\nstreamkeymodule=test-envelope\n";
        setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        // The sound: band-limited noise, different in each channel, so that every stretch of it
        // has one place in the source and a lost, repeated or swapped stretch shows.
        const std::string noise = "anoisesrc=r=44100:a=0.4:d=" + std::to_string(kClipSeconds) + ":seed=";
        const std::string band =
            ",lowpass=f=3000:poles=2,lowpass=f=3000:poles=2,aformat=channel_layouts=mono";
        const run_result made =
            run({ffmpeg_, "-nostdin", "-v", "error", "-filter_complex",
                 noise + "1" + band + "[l];" + noise + "2" + band + "[r];[l][r]amerge=inputs=2", "-c:a",
                 "pcm_s16le", sound_});
        ASSERT_EQ(made.status, 0) << "ffmpeg could not make the sound";
    }

    std::string install(const std::string& from, const std::string& name) {
        const std::string to = programs_ / name;
        std::filesystem::copy_file(from, to);
        std::filesystem::permissions(to, std::filesystem::perms::owner_all);
        EXPECT_TRUE(kit_.sign(to, "publisher"));
        return to;
    }

    void run_session(const session_case& c);

    temp_dir keys_, programs_, config_, work_;
    signing_kit kit_{keys_.path()};
    std::string receiver_, client_, ffmpeg_;
    const std::string sound_ = work_ / "noise.wav";
};

// What the meeting client printed, without the frames.
std::vector<std::string> notifications(const std::vector<std::string>& heard) {
    std::vector<std::string> out;
    for (const auto& line : heard)
        if (!line.starts_with("data ") && !line.starts_with("reader frame ")) out.push_back(line);
    return out;
}

void airplay_session::run_session(const session_case& c) {
    const std::string media = work_ / c.audio, codes = work_ / (std::string(c.audio) + ".codes"),
                      pcm = work_ / (std::string(c.audio) + ".pcm");
    std::vector<std::string> client_args{
        kPython,       MIRAVON_SHM_READER,          "--pcm-out",   pcm,       "--", client_,
        "--code-mode", std::to_string(c.code_mode), "--video-shm", "--flags", "2"};
    if (c.code_mode == 2) client_args.insert(client_args.end(), {"--forward-code", "--code-to", codes});
    piped_process client(client_args);
    ASSERT_TRUE(client.running());
    std::vector<std::string> heard;  // what the meeting client and the reader printed
    auto until = [&](const std::string& prefix) {
        while (auto line = client.next_line(kStepBound)) {
            heard.push_back(*line);
            if (line->starts_with(prefix)) return true;
        }
        return false;
    };
    ASSERT_TRUE(until("start result=1")) << testing::PrintToString(heard);

    // Connections that take places and never send a whole request, from two addresses, and a
    // sender that never had the code: it runs pair-verify with a key of its own and sends its
    // stream request and stream anyway, and is refused throughout. Its clip is of another size,
    // so that any picture of it reaching the meeting client would show below.
    std::vector<std::unique_ptr<held_connection>> held;
    if (c.intruders) {
        for (int i = 0; i < 8; ++i)
            held.push_back(std::make_unique<held_connection>("127.0.0.2"));
        held.push_back(std::make_unique<held_connection>("127.0.0.3", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n"));
        for (const auto& h : held)
            ASSERT_TRUE(h->connected());
        const run_result intruder =
            run({MIRAVON_SENDER, "--host", "127.0.0.1", "--skip-pairing", "--mirror-path", "stream",
                 "--audio", "none", "--size", "160x120", "--seconds", "3", "--timeout", "5"});
        const std::vector<std::string> refusals = lines_of(intruder.output);
        EXPECT_TRUE(WIFEXITED(intruder.status) && WEXITSTATUS(intruder.status) == 5)
            << "the sender without the code is refused: " << testing::PrintToString(refusals);
        for (const char* line : {"refused what=pair-verify_step_2 status=470",
                                 "refused what=SETUP_of_the_mirroring_stream status=401",
                                 "refused what=POST_/stream status=401"})
            EXPECT_NE(std::find(refusals.begin(), refusals.end(), line), refusals.end())
                << line << " in " << testing::PrintToString(refusals);
    }

    std::vector<std::string> sender_args{MIRAVON_SENDER,
                                         "--host",
                                         "127.0.0.1",
                                         "--audio",
                                         c.audio,
                                         "--seconds",
                                         std::to_string(kClipSeconds),
                                         "--sound",
                                         sound_,
                                         "--keep-media",
                                         media,
                                         "--hold",
                                         "1"};
    if (c.code_mode == 2) sender_args.insert(sender_args.end(), {"--code-from", codes});
    const run_result sent = run(sender_args);
    const std::vector<std::string> said = lines_of(sent.output);
    ASSERT_TRUE(WIFEXITED(sent.status) && WEXITSTATUS(sent.status) == 0)
        << "the sender failed: " << testing::PrintToString(said);
    const char* pairing = c.code_mode == 2 ? "pairing ok" : "pairing skipped (no code in force)";
    EXPECT_NE(std::find(said.begin(), said.end(), pairing), said.end()) << testing::PrintToString(said);

    // The session's end reaches the meeting client; then it stops the receiver.
    EXPECT_TRUE(until("notify cookie=1 code=776 "))
        << "last session ended; heard: " << testing::PrintToString(notifications(heard));
    client.send_line("");
    while (auto line = client.next_line(kStepBound))
        heard.push_back(*line);
    const int status = client.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The notifications, in order.
    auto index_of = [&](const std::string& prefix) {
        const auto at =
            std::find_if(heard.begin(), heard.end(), [&](const auto& l) { return l.starts_with(prefix); });
        return at == heard.end() ? -1 : static_cast<int>(at - heard.begin());
    };
    const int forwarded = index_of("notify cookie=1 code=777 value=0 len=5 code written");
    const int shown = index_of("notify cookie=1 code=775 "), ended = index_of("notify cookie=1 code=776 ");
    EXPECT_GE(shown, 0) << "session shown";
    EXPECT_GT(ended, shown) << "last session ended, after it was shown";
    if (c.code_mode == 2) {
        EXPECT_GE(forwarded, 0) << "the code was forwarded to the meeting client";
        EXPECT_LT(forwarded, shown);
    } else {
        EXPECT_EQ(index_of("notify cookie=1 code=777 "), -1) << "no code in force, none forwarded";
    }
    for (const auto& line : heard)
        EXPECT_FALSE(line.starts_with("reader error") || line == "frame not acknowledged") << line;

    // Pictures.
    const std::vector<std::string> clip = clip_picture_md5s(ffmpeg_, media + "/clip.h264");
    ASSERT_GE(clip.size(), 30u);
    std::vector<size_t> arrived;
    for (const auto& line : heard) {
        if (!line.starts_with("reader frame ")) continue;
        const std::string md5 = field(line, "md5");
        const auto at = std::find(clip.begin(), clip.end(), md5);
        ASSERT_NE(at, clip.end()) << "a picture that is none of the clip's: " << line;
        arrived.push_back(static_cast<size_t>(at - clip.begin()));
    }
    ASSERT_FALSE(arrived.empty()) << "no picture reached the meeting client";
    EXPECT_TRUE(std::adjacent_find(arrived.begin(), arrived.end(), std::greater_equal<>()) == arrived.end())
        << "pictures out of order or repeated: " << testing::PrintToString(arrived);
    EXPECT_EQ(arrived.back(), clip.size() - 1) << "the last picture stays on screen";
    // The adaptor drops what a slow consumer cannot take: a quarter is the least that shows
    // the pictures flowing on a loaded machine under the sanitizers.
    EXPECT_GE(arrived.size() * 4, clip.size())
        << arrived.size() << " of " << clip.size() << " pictures: " << testing::PrintToString(arrived);

    // Sound.
    const auto audio_line = std::find_if(heard.rbegin(), heard.rend(),
                                         [](const auto& l) { return l.starts_with("reader audio "); });
    ASSERT_NE(audio_line, heard.rend()) << "the reader did not report the audio";
    EXPECT_EQ(field(*audio_line, "lost"), "0") << *audio_line;
    EXPECT_EQ(field(*audio_line, "channels"), "2") << *audio_line;
    EXPECT_EQ(field(*audio_line, "bits"), "16") << *audio_line;
    const int rate = std::atoi(field(*audio_line, "rate").c_str());
    ASSERT_GE(rate, 8000) << *audio_line;
    const run_result source = run({ffmpeg_, "-nostdin", "-v", "error", "-i", sound_, "-ar",
                                   std::to_string(rate), "-ac", "2", "-f", "s16le", "-"});
    ASSERT_EQ(source.status, 0);
    std::ifstream in(pcm, std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const stereo want = stereo_of(source.output);
    ASSERT_GE(want.frames(), static_cast<size_t>(rate * kClipSeconds * 0.9));
    const sound_match m = match_sound(without_inserted_silence(stereo_of(got)), want,
                                      kWindowFrames * static_cast<size_t>(rate) / 48000);
    EXPECT_GE(m.found * 100, m.stretches * kLeastFoundPercent)
        << m.found << " of " << m.stretches << " stretches of the sound arrived; the first missing at "
        << m.first_miss;
}

TEST_F(airplay_session, a_sender_mirrors_and_plays_through_to_the_meeting_client) {
    private_network network;
    ASSERT_TRUE(network.usable()) << "a network namespace without loopback";
    if (!network.entered())
        std::fprintf(stderr, "no network namespace here: the run uses the machine's loopback\n");
    const session_case cases[] = {
        {"ALAC, a code forwarded to the meeting client, after intruders were refused", "alac", 2, true},
        {"L16, no code in force", "l16", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_session(c);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
