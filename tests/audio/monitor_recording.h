// What a test of an output device measures on the PulseAudio fixture's null sink: shell
// commands of the server's own tools and their output, the sink's monitor recorded by parec,
// and the level and tone of a recording.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/piped_process.h"

namespace miravon::test {

inline constexpr const char* kSink = "miravon_null";
inline constexpr int kRate = 48000;  // of the recording

// The lines a shell command prints (standard output and error), in the C locale.
inline std::vector<std::string> run(const std::string& command) {
    piped_process p({"/bin/sh", "-c", "LC_ALL=C " + command + " 2>&1"});
    std::vector<std::string> lines;
    while (auto line = p.next_line(std::chrono::seconds(30)))
        lines.push_back(*line);
    p.wait();
    return lines;
}

inline bool installed(const char* program) {
    return !run(std::string("command -v ") + program).empty();
}

// The text after "<key>: " on the lines that carry it, in order.
inline std::vector<std::string> values(const std::vector<std::string>& lines, const std::string& key) {
    std::vector<std::string> found;
    const std::string prefix = key + ": ";
    for (const auto& line : lines) {
        const auto at = line.find_first_not_of(" \t");
        if (at != std::string::npos && line.compare(at, prefix.size(), prefix) == 0)
            found.push_back(line.substr(at + prefix.size()));
    }
    return found;
}

// The percentages pactl shows on a volume line ("front-left: 32897 /  50% / ...").
inline std::vector<int> percents(const std::string& volume) {
    std::vector<int> found;
    for (size_t at = volume.find('%'); at != std::string::npos; at = volume.find('%', at + 1)) {
        size_t digits = at;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(volume[digits - 1])))
            --digits;
        if (digits < at) found.push_back(std::stoi(volume.substr(digits, at - digits)));
    }
    return found;
}

// The sink's monitor recorded by parec as 48 kHz stereo 16-bit, from construction until
// stop(); its bytes arrive on a reader thread.
class monitor_recording {
public:
    explicit monitor_recording(const std::string& source)
        : parec_({"/usr/bin/parec", "-d", source, "--raw", "--format=s16le",
                  "--rate=" + std::to_string(kRate), "--channels=2", "--latency-msec=20"}),
          reader_([this] { read_all(); }) {}
    ~monitor_recording() { stop(); }

    // Waits (up to 20 s) until pred(samples so far) holds.
    template <typename Pred>
    bool wait(Pred pred) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return pred(samples_); });
    }
    void stop() {
        if (parec_.running()) kill(parec_.pid(), SIGTERM);
        parec_.wait();
        if (reader_.joinable()) reader_.join();
    }
    std::vector<int16_t> samples() {
        std::lock_guard<std::mutex> hold(mutex_);
        return samples_;
    }

private:
    void read_all() {
        std::vector<uint8_t> bytes;
        while (parec_.read_some(&bytes, std::chrono::seconds(30))) {
            const size_t whole = bytes.size() / 2;
            std::lock_guard<std::mutex> hold(mutex_);
            for (size_t i = 0; i < whole; ++i)
                samples_.push_back(int16_t(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8)));
            bytes.erase(bytes.begin(), bytes.begin() + ptrdiff_t(2 * whole));
            changed_.notify_all();
        }
    }

    piped_process parec_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int16_t> samples_;  // interleaved stereo
    std::thread reader_;            // last: it uses the members above
};

// Where a tone is loud: the first and one past the last frame of interleaved stereo
// `samples` whose left sample exceeds `threshold`; {0, 0} when none does.
inline std::pair<size_t, size_t> loud_span(const std::vector<int16_t>& samples, int threshold) {
    size_t first = 0, last = 0;
    bool any = false;
    for (size_t f = 0; f < samples.size() / 2; ++f) {
        if (std::abs(int(samples[2 * f])) > threshold) {
            if (!any) first = f;
            any = true;
            last = f + 1;
        }
    }
    return any ? std::pair{first, last} : std::pair<size_t, size_t>{0, 0};
}

inline double rms(const std::vector<int16_t>& samples, size_t from, size_t to) {
    double sum = 0;
    for (size_t f = from; f < to; ++f)
        sum += double(samples[2 * f]) * samples[2 * f];
    return std::sqrt(sum / double(to - from));
}

// The share of the left channel's power that lies at `hz` (Goertzel), 1 for a pure tone.
inline double tone_share(const std::vector<int16_t>& samples, size_t from, size_t to, double hz) {
    const double w = 2 * std::numbers::pi * hz / kRate;
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t f = from; f < to; ++f) {
        const double x = samples[2 * f];
        const double s0 = x + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += x * x;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * power / (double(to - from) * energy);
}

inline double db(double a, double b) {
    return 20 * std::log10(a / b);
}

}  // namespace miravon::test
