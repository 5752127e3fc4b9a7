// A decoded stream re-encoded: a 720p libx264 clip (FFmpeg's test pattern, constant QP 26)
// is decoded once with the macroblock-record store on; then the encoder, given each decoded
// picture with its records as the direct-bitstream input (mode decision level 1, one
// thread), codes the pictures beside libx264 (ultrafast, zerolatency, CABAC, one reference,
// constant QP 26, one thread) coding the same decoded pictures. Each keeps one stream open
// across the iterations, which code the clip's pictures again and again: time per frame of
// a running stream, goal at most libx264's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec/avc/core_driver.h"
#include "codec/avc/encode_param_block.h"
#include "codec/avc/krv_enc_core_bench_x264.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_encoder.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "support/bench_goal.h"

namespace {

using namespace ns_avc;

constexpr int kWidth = 1280, kHeight = 720, kFrames = 30, kQp = 26;
constexpr int kMbs = (kWidth / 16) * (kHeight / 16);

const bool kGoal = bench_goal("enc_reencode_720p_level1", 1.0, "x264");

// One decoded picture with what the decoder learnt about it.
struct decoded_picture {
    std::vector<uint8_t> i420;
    krvTrcPictureRecord picture{};
    krvTrcRefRecord ref{};
    std::vector<krvTrcMbRecord> records;
};

std::vector<decoded_picture>& pictures() {
    static std::vector<decoded_picture> made = [] {
        std::vector<decoded_picture> out;
        char path[] = "/tmp/krv_reencode_bench_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return out;
        close(fd);
        const std::string command = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v " +
                                    std::to_string(kFrames) +
                                    " -c:v libx264 -pix_fmt yuv420p -x264-params aud=1:bframes=0:qp=" +
                                    std::to_string(kQp) + " -f h264 " + path;
        const bool made_clip = std::system(command.c_str()) == 0;
        const std::string bytes = miravon::test::read_file(path);
        std::remove(path);
        if (!made_clip || bytes.empty()) return out;
        miravon::test::core_driver decoder;
        int32_t on = 1;
        if (decoder->Control(0x800006, &on, nullptr) != 0) return out;
        decoder.on_picture = [&](const std::vector<uint8_t>& i420) {
            krvTrcDecoderSide* side = nullptr;
            if (decoder->Control(0x810007, nullptr, &side) != 0 || side == nullptr || side->capacity < kMbs) return;
            decoded_picture p;
            p.i420 = i420;
            p.picture = *side->picture;
            if (side->picture->ref) p.ref = *side->picture->ref;
            p.records.assign(side->records, side->records + kMbs);
            out.push_back(std::move(p));
        };
        if (decoder.DecodeStream(bytes) != 0 || int(out.size()) != kFrames) out.clear();
        return out;
    }();
    return made;
}

uint64_t g_now_us = 1000000;
uint64_t bench_clock() {
    return g_now_us;
}

// The encoder as a transcoding stream at fixed QP on one thread; null when it refuses.
std::unique_ptr<krvCEncoderWrapper> make_encoder() {
    ns_vpp::krv_vpp_install_loader();
    krvDecoderInitParam init{};
    auto e = std::make_unique<krvCEncoderWrapper>(0);
    if (e->Init(&init, krv_encoder_mode::kSoftware) != 0) return nullptr;
    e->Config()->SetClock(bench_clock);
    miravon::test::block b = miravon::test::valid(miravon::test::M0U0);
    b.usage(1, 0, 1);
    b.l0().nWidth = kWidth;
    b.l0().nHeight = kHeight;
    b.l0().nProfileIdx = 2;
    b.l0().nFixQp = kQp;
    b.l0().stReferenceFrameCtrl.nRefFrameNum = 3;
    b.l0().stSliceThreadInfoCtrl.nThreadNum = 1;
    if (e->SetOption(krv_enc_option::kParams, &b.p) != 0) return nullptr;
    return e;
}

// Re-encodes every picture with its records; the bytes written, 0 on a failure.
size_t reencode(krvCEncoderWrapper& e) {
    size_t bytes = 0;
    for (decoded_picture& d : pictures()) {
        // The records as the decoder left them: the encoder reads them in place (a stream
        // whose pictures keep their tags changes none of them).
        krvTrcPictureRecord picture = d.picture;
        krvTrcRefRecord ref = d.ref;
        picture.ref = &ref;
        krvTrcDecoderSide side{&picture, 0, kMbs, d.records.data(), kMbs};
        if (e.SetParam(krv_enc_param::kTranscodeInput, &side, nullptr) != 0) return 0;
        ns_util::krvPicture p{};
        p.width = p.region_width = kWidth;
        p.height = p.region_height = kHeight;
        p.format = ns_util::VIDEOFMT_I420;
        ns_util::krv_set_picture_planes(&p, const_cast<uint8_t*>(d.i420.data()));
        krvEncFrameSideInfo info{};
        info.color_range = 1;
        krvEncFrameInput in{kWidth, kHeight, 0, 0, kWidth, kHeight, ns_util::VIDEOFMT_I420, &info, &p};
        krvEncodeOutput out{};
        if (e.EncodeFrame(&in, &out) != 0 || !out.hasOutput) return 0;
        bytes += size_t(out.layers[0].length);
        g_now_us += 40000;
    }
    return bytes;
}

void run(benchmark::State& state, const std::function<size_t()>& code) {
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = code();
        if (bytes == 0) {
            state.SkipWithError("the pictures did not code");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
    state.counters["bytes_per_frame"] = double(bytes) / kFrames;
}

void reencode_ours(benchmark::State& state) {
    if (pictures().empty()) return state.SkipWithError("ffmpeg with libx264 is not installed, or no clip decoded");
    const std::unique_ptr<krvCEncoderWrapper> e = make_encoder();
    if (!e) return state.SkipWithError("the encoder refused the stream");
    run(state, [&] { return reencode(*e); });
}

void reencode_x264(benchmark::State& state) {
    if (pictures().empty()) return state.SkipWithError("ffmpeg with libx264 is not installed, or no clip decoded");
    std::vector<uint8_t> frames;
    for (const decoded_picture& d : pictures())
        frames.insert(frames.end(), d.i420.begin(), d.i420.end());
    krv_bench::x264_stream x264("ultrafast", kWidth, kHeight, 1, kQp);
    if (!x264.ok()) return state.SkipWithError("libx264 refused the stream");
    std::string stream;
    run(state, [&] {
        stream.clear();
        return x264.code(frames.data(), kFrames, &stream) ? stream.size() : size_t(0);
    });
}

BENCHMARK(reencode_ours)->Name("enc_reencode_720p_level1/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK(reencode_x264)->Name("enc_reencode_720p_level1/x264")->Unit(benchmark::kMillisecond);

}  // namespace
