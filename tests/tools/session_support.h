// What the end-to-end session tests share: running the programs and reading what they print,
// the clip's pictures as ffmpeg decodes them, the sound check, a network namespace of the
// test's own, and the signed receiver and meeting client installed in a folder of their own.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/private_runtime.h"
#include "support/code_signing.h"
#include "support/media_clips.h"
#include "support/piped_process.h"
#include "support/service_fixture.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"

namespace miravon::test::session {

using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr const char* kPublisher = "Miravon Test Publisher";
inline constexpr const char* kPython = "/usr/bin/python3";
// Each step's bound: set by the programs' own waits (a launch may take the launcher's 30 s)
// and the sanitizer build on a loaded machine, not by how fast the run usually is.
inline constexpr milliseconds kStepBound = seconds(45);
inline constexpr double kLeastSnrDb = 30.0;
// The sound checks compare stretches of this many frames (10 ms at 48 kHz; scaled to the
// rate played).
inline constexpr size_t kWindowFrames = 480;

inline std::string field(const std::string& line, const std::string& name) {
    const std::string key = " " + name + "=";
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return line.substr(from, line.find(' ', from) - from);
}

// The path of a program on PATH; empty when there is none.
inline std::string program_path(const std::string& name) {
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

inline run_result run(const std::vector<std::string>& argv) {
    run_result r;
    piped_process p(argv);
    p.close_input();
    while (p.read_some(&r.output, kStepBound)) {
    }
    r.status = p.wait();
    return r;
}

inline std::vector<std::string> lines_of(const std::vector<uint8_t>& bytes) {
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
inline std::vector<std::string> clip_picture_md5s(const std::string& ffmpeg, const std::string& clip) {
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

inline stereo stereo_of(const std::vector<uint8_t>& bytes) {
    stereo s;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        s.left.push_back(static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8));
        s.right.push_back(static_cast<int16_t>(bytes[at + 2] | bytes[at + 3] << 8));
    }
    return s;
}

// The sample of `x` at the fractional index `at` (Catmull-Rom interpolation), for a signal
// well below the Nyquist frequency.
inline double sample_at(const std::vector<int16_t>& x, double at) {
    const auto i = static_cast<ptrdiff_t>(std::floor(at));
    const double t = at - static_cast<double>(i);
    auto v = [&](ptrdiff_t k) { return k < 0 || k >= ptrdiff_t(x.size()) ? 0.0 : double(x[size_t(k)]); };
    const double p0 = v(i - 1), p1 = v(i), p2 = v(i + 1), p3 = v(i + 2);
    return p1 + 0.5 * t * (p2 - p0 + t * (2 * p0 - 5 * p1 + 4 * p2 - p3 + t * (3 * (p1 - p2) + p3 - p0)));
}

// The squared difference of `window` samples of `got` from `at` with the source from `from`,
// the source read `shift` samples later (a fraction of a sample).
inline double difference(const std::vector<int16_t>& got, size_t at, const std::vector<int16_t>& want, size_t from,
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
inline stereo without_inserted_silence(const stereo& s) {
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

inline sound_match match_sound(const stereo& got, const stereo& want, size_t window) {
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

// The same for sound that an adaptive jitter buffer re-timed on its way: it stretches and
// shortens the audio to follow the sender's clock and the arrival of the packets, so a
// stretch may move by up to `reach` frames from where the one before ended and need not be
// equal to the sample; it counts when its normalised correlation with the source is at least
// `least_correlation` and its level is within 2 dB of the source's. Left channel; the right
// one must carry the same.
inline sound_match match_retimed_sound(const stereo& got, const stereo& want, size_t window, size_t reach,
                                       double least_correlation) {
    sound_match m;
    if (got.frames() < 8 * window || want.frames() < 4 * window) return m;
    if (got.left != got.right) {
        m.first_miss = "the channels differ";
        return m;
    }
    size_t expected = 0;
    for (size_t from = window; from + 2 * window <= want.frames(); from += window) {
        ++m.stretches;
        double source = 0;
        for (size_t i = 0; i < window; ++i)
            source += double(want.left[from + i]) * want.left[from + i];
        double best = -1, best_energy = 0;
        size_t at = 0;
        // Near where it should be first; the whole reach only when it is not there.
        for (const size_t span : {2 * window, reach}) {
            const size_t low = expected > span ? expected - span : 0;
            const size_t high = std::min(expected + span, got.frames() - window);
            for (size_t p = low; p <= high; ++p) {
                double cross = 0, energy = 0;
                for (size_t i = 0; i < window; ++i) {
                    cross += double(got.left[p + i]) * want.left[from + i];
                    energy += double(got.left[p + i]) * got.left[p + i];
                }
                const double c = energy > 0 && source > 0 ? cross / std::sqrt(energy * source) : 0;
                if (c > best) best = c, at = p, best_energy = energy;
            }
            if (best >= least_correlation) break;
        }
        const double level_db = 10 * std::log10(std::max(best_energy, 1.0) / std::max(source, 1.0));
        if (best >= least_correlation && std::abs(level_db) <= 2.0) {
            ++m.found;
            expected = at + window;
        } else {
            if (m.first_miss.empty())
                m.first_miss = "source sample " + std::to_string(from) + ": correlation " + std::to_string(best) +
                               ", level " + std::to_string(level_db) + " dB";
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

// Whether a TCP socket of this thread's network namespace listens on `port`.
inline bool tcp_listening(unsigned port) {
    for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

// Reads `p`'s lines into *lines until one starts with `prefix`; false when none comes.
inline bool lines_until(piped_process& p, std::vector<std::string>* lines, const std::string& prefix) {
    while (auto line = p.next_line(kStepBound)) {
        lines->push_back(*line);
        if (line->starts_with(prefix)) return true;
    }
    return false;
}

// What the meeting client printed, without the frames.
inline std::vector<std::string> notifications(const std::vector<std::string>& heard) {
    std::vector<std::string> out;
    for (const auto& line : heard)
        if (!line.starts_with("data ") && !line.starts_with("reader frame ")) out.push_back(line);
    return out;
}

// The receiver and the meeting client, signed by a publisher the build trusts for the test,
// in a folder of their own; the receiver's settings in a configuration folder of the test's.
class signed_programs_test : public ::testing::Test {
protected:
    // Skips without what the test share client needs and ffmpeg with libx264.
    void require_share_client() {
        if (std::system((std::string(kPython) + " -c 'import cryptography, zfec' 2>/dev/null").c_str()) != 0)
            MIRAVON_SKIP_NOT_INSTALLED("python3-cryptography and python3-zfec");
        if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    }

    // Skips without Xvfb or ffmpeg; fails when the programs cannot be signed and installed.
    void set_up_programs(const std::string& receiver, const std::string& client) {
        MIRAVON_REQUIRE_SERVICE("xvfb");
        for (const char* tool : {"ffmpeg", "ffprobe"})
            if (program_path(tool).empty()) MIRAVON_SKIP_NOT_INSTALLED(tool);
        ffmpeg_ = program_path("ffmpeg");
        private_runtime();
        ASSERT_TRUE(kit_.ok());
        ASSERT_TRUE(kit_.make_signer("publisher", std::string("/CN=") + kPublisher));
        receiver_ = install(receiver, "miravon");
        client_ = install(client, "meeting-client");
        setenv("MIRAVON_TEST_TRUST_ANCHORS", kit_.anchors().c_str(), 1);
        setenv("MIRAVON_TEST_TRUST_PUBLISHER", kPublisher, 1);
        std::filesystem::create_directories(config_ / "Vexo/data");
        setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    }

    std::string install(const std::string& from, const std::string& name) {
        const std::string to = programs_ / name;
        std::filesystem::copy_file(from, to);
        std::filesystem::permissions(to, std::filesystem::perms::owner_all);
        EXPECT_TRUE(kit_.sign(to, "publisher"));
        return to;
    }

    temp_dir keys_, programs_, config_, work_;
    signing_kit kit_{keys_.path()};
    std::string receiver_, client_, ffmpeg_;
};

}  // namespace miravon::test::session
