// 1280x720 P pictures through the encoder's slice objects at fixed QP 27 (CABAC, 8x8
// transform, no loop filter), at 1, 2, 4 and 8 threads:
//  - "mode0_4slices": thread mode 0, four slice objects, each range a job on the pool;
//  - "mode1": thread mode 1, one slice object whose rows are coded by threads - 1 row
//    workers and written by one writer task (two threads at least);
//  - "one_slice": one slice in thread mode 0 on one thread, the base of mode 1's speed-up;
//  - "x264": libx264 with sliced threads, the same pictures and QP.
// After the rows it prints frames per second, the speed-up over the same coder on one
// thread and the efficiency (speed-up / threads), then the goals: mode 1 at 4 threads at
// least 2.5 times one thread (judged where 4 cores exist), and mode 1's speed-up at 4
// threads at least 0.8 of x264's.
#include <benchmark/benchmark.h>

#include <x264.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"
#include "tests/codec/avc/enc_picture_harness.h"
#include "tests/codec/avc/enc_slice_rig.h"

namespace {

using enc_test::slice_options;
using enc_test::slice_rig;
using enc_test::yuv;

constexpr int kW = 80, kH = 45, kQp = 27;

// The reference picture and the picture coded from it: a texture, then the same texture
// moved by a few samples.
struct sources {
    yuv first{kW, kH}, second{kW, kH};
    sources() {
        const enc_test::texture tex(720);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p ? 8 : 16) * kH; ++y)
                for (int x = 0; x < (p ? 8 : 16) * kW; ++x) {
                    first.at(p, x, y) = tex.at(x + 300 * p, y);
                    second.at(p, x, y) = tex.at(x + 300 * p + 3, y + 1);
                }
    }
};

// Shared by every row; nobody writes them after they are made.
sources& pictures() {
    static sources s;
    return s;
}

// Seconds per picture, by coder and thread count, as the last run of each row measured.
std::map<std::string, std::map<int, double>>& seconds() {
    static std::map<std::string, std::map<int, double>> s;
    return s;
}

double per_picture(const benchmark::State& state, std::chrono::steady_clock::duration spent) {
    return std::chrono::duration<double>(spent).count() / double(std::max<int64_t>(state.iterations(), 1));
}

// mode 0: `threads` pool threads over four slices; mode 1: `threads` - 1 row workers; one
// slice: mode 0, one slice, no pool.
void code_ours(benchmark::State& state, const char* coder, int threads) {
    const bool rows = std::strcmp(coder, "mode1") == 0, four = std::strcmp(coder, "mode0_4slices") == 0;
    slice_options o;
    o.cabac = true;
    o.t8x8 = true;
    o.qp = kQp;
    o.md = 3;
    o.cpu_flags = ns_util::g_krvCpuFlags;
    o.threads = rows ? threads : 0;
    o.slices = four ? 4 : 1;
    o.pool_threads = four ? threads : 0;
    slice_rig rig(kW, kH, o);
    yuv &first = pictures().first, &second = pictures().second;
    if (!rig.slice || rig.code(first) != 0 || rig.code(second) != 0)
        return state.SkipWithError("the slices could not code the pictures");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (rig.recode(second) != 0) return state.SkipWithError("a picture failed");
    seconds()[coder][threads] = per_picture(state, std::chrono::steady_clock::now() - start);
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}

// libx264 at a fixed QP with sliced threads (a picture's slices coded at once): the first
// picture once, then the second as a P picture again and again.
class x264_coder {
public:
    explicit x264_coder(int threads) {
        x264_param_t p;
        if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0) return;
        p.i_width = 16 * kW;
        p.i_height = 16 * kH;
        p.i_csp = X264_CSP_I420;
        p.i_threads = threads;
        p.b_sliced_threads = 1;
        p.i_bframe = 0;
        p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        p.b_cabac = 1;
        p.analyse.b_transform_8x8 = 1;
        p.i_log_level = X264_LOG_NONE;
        p.rc.i_rc_method = X264_RC_CQP;
        p.rc.i_qp_constant = kQp;
        encoder_ = x264_encoder_open(&p);
        if (!encoder_) return;
        for (int i = 0; i < 2; ++i) {
            x264_picture_init(&pictures_[i]);
            yuv& src = i ? pictures().second : pictures().first;  // no margin: rows follow each other
            pictures_[i].img.i_csp = X264_CSP_I420;
            pictures_[i].img.i_plane = 3;
            for (int plane = 0; plane < 3; ++plane) {
                pictures_[i].img.plane[plane] = src.plane[plane].data();
                pictures_[i].img.i_stride[plane] = (plane ? 8 : 16) * kW;
            }
        }
        ready_ = Code(0) && Code(1);
    }
    ~x264_coder() {
        if (encoder_) x264_encoder_close(encoder_);
    }
    x264_coder(const x264_coder&) = delete;
    x264_coder& operator=(const x264_coder&) = delete;

    bool ready() const { return ready_; }
    bool Code(int i) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        pictures_[i].i_pts = pts_++;
        return x264_encoder_encode(encoder_, &nals, &count, &pictures_[i], &out) > 0;
    }

private:
    x264_t* encoder_ = nullptr;
    x264_picture_t pictures_[2];
    int64_t pts_ = 0;
    bool ready_ = false;
};

void code_x264(benchmark::State& state, int threads) {
    x264_coder coder(threads);
    if (!coder.ready()) return state.SkipWithError("libx264 could not be set up");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!coder.Code(1)) return state.SkipWithError("libx264 failed");
    seconds()["x264"][threads] = per_picture(state, std::chrono::steady_clock::now() - start);
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}

// Printed once every row ran, with the goals' verdicts.
void print_summary() {
    const auto& s = seconds();
    if (s.empty()) return;
    const auto base_of = [&](const std::string& coder) -> double {
        const std::string base = coder == "mode1" ? "one_slice" : coder;
        const auto b = s.find(base);
        if (b == s.end()) return 0;
        const auto one = b->second.find(1);
        return one == b->second.end() ? 0 : one->second;
    };
    std::printf(
        "\nenc_slice_720p: frames per second, speed-up over one thread, efficiency (speed-up / threads)\n");
    for (const auto& [coder, by_threads] : s)
        for (const auto& [threads, t] : by_threads) {
            const double base = base_of(coder), speed_up = base > 0 && t > 0 ? base / t : 0;
            std::printf("  %-14s %d threads  %7.1f fps  speed-up %5.2f  efficiency %4.2f\n", coder.c_str(),
                        threads, t > 0 ? 1 / t : 0, speed_up, speed_up / threads);
        }
    const auto speed_up_at_4 = [&](const std::string& coder) -> double {
        const auto c = s.find(coder);
        if (c == s.end() || !c->second.count(4) || c->second.at(4) <= 0) return 0;
        return base_of(coder) / c->second.at(4);
    };
    const double ours = speed_up_at_4("mode1"), theirs = speed_up_at_4("x264");
    const unsigned cores = std::thread::hardware_concurrency();
    if (ours > 0) {
        bench_finding f("enc_slice_720p/mode1_speed_up_t4", "one_slice_t1", ours);
        f.unit = "x";
        f.ratio = ours;
        f.goal = "speed-up >= 2.50";
        f.met = cores < 4 ? -1 : ours >= 2.5 ? 1 : 0;
        std::printf("goal enc_slice_720p mode 1 at 4 threads: speed-up %.2f (goal >= 2.50): %s\n", ours,
                    bench_verdict(f.met, "not judged, fewer than 4 cores"));
        bench_record(f);
    }
    if (ours > 0 && theirs > 0) {
        bench_finding f("enc_slice_720p/mode1_speed_up_t4", "x264", ours, theirs);
        f.unit = "x";
        f.ratio = ours / theirs;
        f.goal = "speed-up ratio >= 0.80";
        f.met = f.ratio >= 0.8 ? 1 : 0;
        std::printf(
            "goal enc_slice_720p mode 1 speed-up / x264 sliced-threads speed-up at 4 threads: %.2f "
            "(goal >= 0.80): %s\n",
            f.ratio, bench_verdict(f.met));
        bench_record(f);
    }
}
// Run by the shared main, while the table of seconds is still there.
const bool kSummary = bench_at_end(print_summary);

void options(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK_CAPTURE(code_ours, one_slice_t1, "one_slice", 1)->Name("enc_slice_720p/one_slice/t1")->Apply(options);
BENCHMARK_CAPTURE(code_ours, mode0_t1, "mode0_4slices", 1)->Name("enc_slice_720p/mode0_4slices/t1")->Apply(options);
BENCHMARK_CAPTURE(code_ours, mode0_t2, "mode0_4slices", 2)->Name("enc_slice_720p/mode0_4slices/t2")->Apply(options);
BENCHMARK_CAPTURE(code_ours, mode0_t4, "mode0_4slices", 4)->Name("enc_slice_720p/mode0_4slices/t4")->Apply(options);
BENCHMARK_CAPTURE(code_ours, mode0_t8, "mode0_4slices", 8)->Name("enc_slice_720p/mode0_4slices/t8")->Apply(options);
BENCHMARK_CAPTURE(code_ours, mode1_t2, "mode1", 2)->Name("enc_slice_720p/mode1/t2")->Apply(options);
BENCHMARK_CAPTURE(code_ours, mode1_t4, "mode1", 4)->Name("enc_slice_720p/mode1/t4")->Apply(options);
BENCHMARK_CAPTURE(code_ours, mode1_t8, "mode1", 8)->Name("enc_slice_720p/mode1/t8")->Apply(options);
BENCHMARK_CAPTURE(code_x264, t1, 1)->Name("enc_slice_720p/x264/t1")->Apply(options);
BENCHMARK_CAPTURE(code_x264, t2, 2)->Name("enc_slice_720p/x264/t2")->Apply(options);
BENCHMARK_CAPTURE(code_x264, t4, 4)->Name("enc_slice_720p/x264/t4")->Apply(options);
BENCHMARK_CAPTURE(code_x264, t8, 8)->Name("enc_slice_720p/x264/t8")->Apply(options);
