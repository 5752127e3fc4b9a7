// The bit-rate controller through the encoder core on the caller clock: ten seconds of a
// camera-like clip at a target rate, each coder, one slice and four slices on four workers.
// The rate ffprobe reads from the packets settles within 10 % of the target after the first
// three seconds, no one-second window takes more than half again the target, every
// macroblock QP that FFmpeg's decoder reports lies within the controller's bounds for its
// frame, and the stream decodes exactly. A cut to a much busier scene with frame skipping on
// makes the controller ask for drops, which the test makes as the session does.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "enc_core_checks.h"
#include "support/sanitizers.h"

using namespace ns_avc;
using enc_test::core_session;
using enc_test::layer_desc;
using namespace enc_test::checks;

namespace krv_enc_core_rate_test {

constexpr uint32_t kSkipFrames = 1, kCallerClock = 4;
constexpr bool kSanitized = miravon::test::kAddressSanitizer || miravon::test::kThreadSanitizer;

// Reads an FFmpeg source picture by picture: ten seconds of 720p are 400 MB.
class clip_reader {
public:
    clip_reader(const std::string& graph, int w, int h, int frames) : bytes_(size_t(w) * h * 3 / 2) {
        const std::string command = "ffmpeg -v error -nostdin -f lavfi -i '" + graph + "' -frames:v " +
                                    std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo - 2>/dev/null";
        pipe_ = ::popen(command.c_str(), "r");
    }
    ~clip_reader() {
        if (pipe_) ::pclose(pipe_);
    }
    clip_reader(const clip_reader&) = delete;
    clip_reader& operator=(const clip_reader&) = delete;
    // The next picture, or null at the end.
    const uint8_t* next() {
        frame_.resize(bytes_);
        return pipe_ && std::fread(frame_.data(), 1, bytes_, pipe_) == bytes_ ? frame_.data() : nullptr;
    }

private:
    size_t bytes_;
    std::vector<uint8_t> frame_;
    FILE* pipe_ = nullptr;
};

std::string source(const char* name, int w, int h, int fps, const char* filters) {
    return std::string(name) + "=size=" + std::to_string(w) + "x" + std::to_string(h) +
           ":rate=" + std::to_string(fps) + filters;
}

// The bytes of every packet, as ffprobe splits the stream into access units.
std::vector<int> packet_sizes(const std::string& path) {
    std::string text;
    if (!miravon::test::run_command("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" +
                                        path + "'",
                                    &text))
        return {};
    std::vector<int> sizes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) sizes.push_back(std::stoi(line));
    return sizes;
}

// The lowest and highest macroblock QP of every picture, as FFmpeg's decoder reports them
// (its QP debug output: one line of two-digit QPs per macroblock row); `mbs` counts them all.
// The stream probe decodes a few pictures with a decoder of its own first: the decoder that
// reports the most pictures is the one that decoded the stream.
struct qp_range {
    int low = 99, high = -1, mbs = 0;
};
std::vector<qp_range> decoded_qps(const std::string& path) {
    std::string text;
    miravon::test::run_command("{ ffmpeg -hide_banner -nostdin -nostats -threads 1 -loglevel debug -debug qp -i '" +
                                   path + "' -f null - 2>&1; }",
                               &text);
    static const std::regex line_of(R"(^\[h264 @ (0x[0-9a-f]+)\] (New frame, type: .|[0-9]+)$)");
    std::map<std::string, std::vector<qp_range>> by_decoder;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, line_of)) continue;
        std::vector<qp_range>& frames = by_decoder[m[1]];
        const std::string what = m[2];
        if (what[0] == 'N') {
            frames.emplace_back();
            continue;
        }
        if (frames.empty() || what.size() % 2 != 0) continue;
        for (size_t i = 0; i < what.size(); i += 2) {
            const int qp = std::stoi(what.substr(i, 2));
            frames.back().low = std::min(frames.back().low, qp);
            frames.back().high = std::max(frames.back().high, qp);
            ++frames.back().mbs;
        }
    }
    std::vector<qp_range> most;
    for (auto& [decoder, frames] : by_decoder)
        if (frames.size() > most.size()) most = std::move(frames);
    return most;
}

struct rate_run {
    std::vector<int> coded;            // source index of every coded picture
    std::vector<int> low, high;        // the controller's QP bounds of each
    std::vector<std::string> md5s;     // of each reconstruction as FFmpeg shows it
    std::string stream;
    int skipped = 0, skip_requests = 0;
    int first_skip_after = -1;  // the source picture after which the first skip was asked for
};

// Codes `frames` source pictures, the first an IDR; after a frame the controller asks to
// skip, that many source pictures are dropped, as the session drops them.
rate_run code_at_rate(const layer_desc& d, int frames, clip_reader& first, clip_reader* cut = nullptr,
                      int cut_at = -1) {
    rate_run run;
    core_session s(d);
    EXPECT_EQ(s.created, 0u);
    if (s.created != 0) return run;
    for (int i = 0; i < frames; ++i) {
        const uint8_t* picture = cut != nullptr && i >= cut_at ? cut->next() : first.next();
        if (picture == nullptr) {
            ADD_FAILURE() << "no source picture " << i;
            return run;
        }
        const size_t at = s.stream.size();
        const krv_result rc = s.code(picture, i == 0 ? kEncPicIdr : kEncPicP);
        if (rc != 0) {
            ADD_FAILURE() << "frame " << i << " failed: " << std::hex << rc;
            return run;
        }
        // What the slice jobs counted, on the workers too, is what the frame holds.
        const std::vector<int> units = unit_types(s.stream.substr(at));
        EXPECT_EQ(s.last_output.nal_count, int(units.size())) << "frame " << i;
        EXPECT_EQ(s.last_output.slice_count, int(std::count_if(units.begin(), units.end(), [](int t) {
                      return t == 1 || t == 5;
                  }))) << "frame " << i;
        run.coded.push_back(i);
        const uint8_t* limits = s.core().rate_ctrl()->GetQpLimits();
        run.low.push_back(limits[kQpLimitMin]);
        run.high.push_back(limits[kQpLimitMax]);
        run.md5s.push_back(miravon::test::md5_hex(shown(s.recons.back(), d.width, d.height)));
        s.recons.clear();
        // The request waits in the layer record, where the session takes it.
        EXPECT_EQ(s.core().layer()->frames_to_skip, s.core().frames_to_skip()) << "frame " << i;
        const int skip = std::min(s.core().frames_to_skip(), frames - 1 - i);
        if (s.core().frames_to_skip() > 0 && run.skip_requests++ == 0) run.first_skip_after = i;
        for (int k = 0; k < skip; ++k)
            (cut != nullptr && i + 1 + k >= cut_at ? cut : &first)->next();
        s.drop(skip);
        run.skipped += skip;
        i += skip;
    }
    run.stream = std::move(s.stream);
    return run;
}

struct checked_rates {
    double settled = 0;     // mean bit/s over seconds 3 to the end (0 for a shorter run)
    double worst = 0;       // the most bits of any run of one second of source pictures
    int worst_at = -1;      // the source picture that window starts at
};

// Per-second figures from ffprobe's packet sizes, picture n at the time of its source picture.
checked_rates rates_of(const rate_run& run, const std::vector<int>& packets, int fps, int frames) {
    checked_rates out;
    std::vector<int64_t> bits(size_t(frames), 0);
    for (size_t k = 0; k < run.coded.size() && k < packets.size(); ++k)
        bits[size_t(run.coded[k])] = int64_t(packets[k]) * 8;
    const int from = std::min(3 * fps, frames);
    if (from < frames)
        out.settled = double(std::accumulate(bits.begin() + from, bits.end(), int64_t{0})) * fps / (frames - from);
    for (int start = 0; start + fps <= frames; ++start) {
        const double window = double(std::accumulate(bits.begin() + start, bits.begin() + start + fps, int64_t{0}));
        if (window > out.worst) {
            out.worst = window;
            out.worst_at = start;
        }
    }
    return out;
}

// The bounds hold in every picture FFmpeg decodes, and the stream decodes exactly.
void expect_qps_within_bounds_and_exact(const rate_run& run) {
    miravon::test::temp_dir dir;
    const std::string path = write_temp(dir, run.stream);
    const std::vector<qp_range> qps = decoded_qps(path);
    ASSERT_EQ(qps.size(), run.coded.size()) << "pictures FFmpeg reported QPs of";
    for (size_t k = 0; k < qps.size(); ++k) {
        EXPECT_GT(qps[k].mbs, 0) << "picture " << k;
        EXPECT_GE(qps[k].low, std::max(run.low[k], 12)) << "picture " << k;
        EXPECT_LE(qps[k].high, std::min(run.high[k], 36)) << "picture " << k;
    }
    expect_ffmpeg_decodes_to(run.stream, run.md5s);
}

struct rate_case {
    int w, h, bitrate;
};

// Ten seconds of camera-like pictures at 30 frames a second, 640x360 at 1 Mbit/s and 1280x720
// at 4 Mbit/s: the clip's temporal noise takes 0.63 to 0.70 and 2.0 to 2.3 Mbit/s at QP 36, the
// top of the default range, so that lower targets would only leave the controller pinned
// there. Under the sanitizers, where a 720p picture costs seconds, the same ten seconds run at
// 10 frames a second on 320x180 pictures at 250 kbit/s (QP 36 takes about 120 kbit/s there).
TEST(enc_core_rate, camera_clips_settle_at_their_target) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const int fps = kSanitized ? 10 : 30, seconds = 10, frames = fps * seconds;
    const std::vector<rate_case> cases =
        kSanitized ? std::vector<rate_case>{{320, 180, 250000}} : std::vector<rate_case>{{640, 360, 1000000}, {1280, 720, 4000000}};
    for (const rate_case& r : cases)
        for (bool cabac : {false, true})
            for (int slices : {1, 4}) {
                SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " at " + std::to_string(r.bitrate) +
                             (cabac ? " CABAC, " : " CAVLC, ") + std::to_string(slices) + " slices");
                layer_desc d;
                d.width = r.w;
                d.height = r.h;
                d.cabac = cabac;
                d.t8x8 = cabac;
                d.slices = d.threads = slices;
                d.bitrate = r.bitrate;
                d.fps = fps;
                d.rc_flags = kCallerClock;
                clip_reader clip(source("testsrc2", r.w, r.h, fps, ",noise=alls=8:allf=t"), r.w, r.h, frames);
                const rate_run run = code_at_rate(d, frames, clip);
                ASSERT_EQ(run.coded.size(), size_t(frames)) << "no skipping asked for, none made";
                miravon::test::temp_dir dir;
                const std::vector<int> packets = packet_sizes(write_temp(dir, run.stream));
                ASSERT_EQ(packets.size(), run.coded.size());
                const checked_rates rates = rates_of(run, packets, fps, frames);
                EXPECT_NEAR(rates.settled, r.bitrate, 0.1 * r.bitrate);
                EXPECT_LE(rates.worst, 1.5 * r.bitrate) << "the second from picture " << rates.worst_at;
                expect_qps_within_bounds_and_exact(run);
            }
}

// Three seconds of the camera-like clip at 1 Mbit/s (within reach, as above), then mandelbrot
// at once: far more detail than QP 36 can bring to the rate, so the controller asks to skip,
// after the cut only; the skipped pictures are not coded and their time passes, no second
// takes more than half again the rate, and what is coded decodes exactly. Under the
// sanitizers: one second, then the cut, at 320x180 and 250 kbit/s, where the camera-like
// pictures take a little more than the target at QP 36 and the first picture of the cut
// nearly three times it.
TEST(enc_core_rate, a_cut_to_a_busy_scene_with_frame_skipping_drops_frames) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const int fps = 30, frames = fps * (kSanitized ? 2 : 8), cut_at = fps * (kSanitized ? 1 : 3);
    const int w = kSanitized ? 320 : 640, h = kSanitized ? 180 : 360;
    const int bitrate = kSanitized ? 250000 : 1000000;
    layer_desc d;
    d.width = w;
    d.height = h;
    d.bitrate = bitrate;
    d.fps = fps;
    d.rc_flags = kCallerClock | kSkipFrames;
    clip_reader camera(source("testsrc2", w, h, fps, ",noise=alls=8:allf=t"), w, h, cut_at);
    clip_reader busy(source("mandelbrot", w, h, fps, ""), w, h, frames - cut_at);
    const rate_run run = code_at_rate(d, frames, camera, &busy, cut_at);
    EXPECT_GT(run.skip_requests, 0);
    EXPECT_GT(run.skipped, 0);
    EXPECT_GE(run.first_skip_after, cut_at) << "skips asked for before the cut";
    EXPECT_EQ(run.coded.size() + size_t(run.skipped), size_t(frames));
    miravon::test::temp_dir dir;
    const std::vector<int> packets = packet_sizes(write_temp(dir, run.stream));
    ASSERT_EQ(packets.size(), run.coded.size());
    const checked_rates rates = rates_of(run, packets, fps, frames);
    EXPECT_LE(rates.worst, 1.5 * bitrate) << "the second from picture " << rates.worst_at;
    expect_qps_within_bounds_and_exact(run);
}

}  // namespace
