// The effect nodes' cost on one frame through their Deliver:
// - the background extractor on a 1280 x 720 I420 frame (locking, the pending steps, the
//   output buffer and frame, the delivery) beside background extraction called directly on
//   the same frame into a buffer of the same size (goal: the node within 1.05 x the direct
//   call's time). Both use the same processing path.
// - the background eraser (background extraction with a mask plane) on the same frame beside
//   the erasing called directly into an I420 picture with its alpha plane (goal: within
//   1.05 x). Both rows stop with an error when the direct call refuses the frame: the node
//   would then only forward it.
// - the reshaper turning a 1920 x 1080 I420 frame into 1280 x 720 beside libyuv's I420Scale,
//   bilinear, into a buffer of that size (goal: at most 1.2 x its time). The library scales
//   on its worker threads and libyuv on the caller's, so both rows are timed by the CPU time
//   the whole process spends: the same work, not the same wall clock;
// - the effector drawing two 320 x 180 overlays with alpha on a 1280 x 720 frame (reported);
// - the face detector node on a 1280 x 720 I420 frame with a white square (the test model
//   that finds white squares) beside face detection called directly on the same frame, the
//   detector count handed over as the node does (goal: the node within 1.05 x). Detection
//   may run on the library's workers, so both rows are timed by process CPU time;
// - the screen-share background mixer's pairing step: a 640 x 360 person with its mask
//   painted into a 1920 x 1080 screen-share picture, into a new picture from the node's pool,
//   beside libyuv's I420Blend of the same rectangle (goal: at most 1.5 x its time). The
//   pairing also carries the rest of the picture into the new one, which the blend does not.
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/image_kernels.h"
#include "source/mask_record.h"
#include "source/recyclable_memory_buffer.h"
#include "source/video_background_erasers.h"
#include "source/video_background_nodes.h"
#include "source/video_face_detector.h"
#include "source/video_reshaper.h"
#include "source/virtual_as_background.h"
#include "support/bench_goal.h"
#include "tests/codec/vpp/fd_model_gen.h"

namespace {

using namespace Corvane;

constexpr uint32_t kW = 1280, kH = 720;

CTvnPtr<IMemoryBufferAllocator> Allocator() {
    IMemoryBufferAllocator* made = nullptr;
    CreateRecyclableMemoryBufferAllocator(64, "bench", &made);
    return CTvnPtr<IMemoryBufferAllocator>(made);
}

// A green backdrop with a grey block in the middle.
CTvnPtr<IContainer> Frame(IMemoryBufferAllocator* allocator, uint32_t w = kW, uint32_t h = kH) {
    IMemoryBuffer* buffer = nullptr;
    allocator->Alloc(w * h * 3 / 2, &buffer);
    const CTvnPtr<IMemoryBuffer> held(buffer);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    buffer->SetLength(w * h * 3 / 2);
    const I420PlanesAt p(data, w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            p.y[y * w + x] = (x > w * 3 / 8 && x < w * 5 / 8 && y > h * 5 / 18) ? 128 : 145;
    std::memset(p.u, 54, w * h / 4);
    std::memset(p.v, 34, w * h / 4);
    IContainer* frame = nullptr;
    CreateFrameContainer(&frame);
    SetVideoFrameBuffer(frame, buffer);
    SetVideoFrameFormat(frame, VideoPixelFormat_I420);
    SetVideoFrameSize(frame, w, h);
    SetVideoFrameTimestamp(frame, 1);
    frame->Lock();
    return CTvnPtr<IContainer>(frame);
}

const BackdropColour kGreen{0x00203040, 0, 200, 0, 255};

void extractor_node(benchmark::State& state) {
    const auto allocator = Allocator();
    // Enabled with a given backdrop, feeding nothing.
    auto* node = new CVideoBackgroundExtractor;
    node->AddRef();
    const CTvnPtr<CVideoBackgroundExtractor> hold(node);
    node->Init(nullptr, allocator.get());
    node->SetBackdrop(&kGreen);
    const auto frame = Frame(allocator.get());
    for (auto _ : state) node->Deliver(frame.get());
}

// Runs `call` (planes of the source, the output buffer) once per iteration on a fresh output
// buffer of `bytes`, as a node takes one for every frame. A first call that fails stops the
// row: timing a refusal would compare nothing.
template <class Call>
void DirectCalls(benchmark::State& state, uint32_t bytes, Call&& call) {
    const auto allocator = Allocator();
    const auto frame = Frame(allocator.get());
    const I420PlanesAt src(GetVideoFrameData(frame.get()), kW, kH);
    const auto once = [&] {
        IMemoryBuffer* out = nullptr;
        allocator->Alloc(bytes, &out);
        const CTvnPtr<IMemoryBuffer> held(out);
        uint8_t* data = nullptr;
        out->GetData(&data);
        return call(src, data);
    };
    if (!once()) {
        state.SkipWithError("background extraction refused the frame");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(once());
}

void extractor_direct(benchmark::State& state) {
    CVideoRhqProcess process;
    process.SetBackgroundExtractParams(static_cast<int32_t>(kGreen.control), kGreen.red, kGreen.green, kGreen.blue);
    DirectCalls(state, kW * kH * 3 / 2, [&](const I420PlanesAt& src, uint8_t* data) {
        const I420PlanesAt dst(data, kW, kH);
        return process.ExtractBackgroundRotated_I420(0, src.y, src.u, src.v, src.lumaStride, src.chromaStride,
                                                     TvnSize{kW, kH}, dst.y, dst.u, dst.v, dst.lumaStride,
                                                     dst.chromaStride, TvnSize{kW, kH});
    });
}

void eraser_node(benchmark::State& state) {
    auto* node = new CVideoBackgroundEraser;
    node->AddRef();
    const CTvnPtr<CVideoBackgroundEraser> hold(node);
    node->Init(&kGreen);
    const auto allocator = Allocator();
    const auto frame = Frame(allocator.get());
    for (auto _ : state) node->Deliver(frame.get());
}

void eraser_direct(benchmark::State& state) {
    CVideoProcess process;
    process.SetBackgroundExtractParams(static_cast<int32_t>(kGreen.control), kGreen.red, kGreen.green, kGreen.blue);
    DirectCalls(state, kW * kH * 5 / 2, [&](const I420PlanesAt& src, uint8_t* data) {
        const I420PlanesAt dst(data, kW, kH);
        return process.EraseBackground_I420(0, src.y, src.u, src.v, src.lumaStride, src.chromaStride,
                                            TvnSize{kW, kH}, dst.y, dst.u, dst.v, data + kW * kH * 3 / 2,
                                            dst.lumaStride, dst.chromaStride, TvnSize{kW, kH});
    });
}

constexpr uint32_t kBigW = 1920, kBigH = 1080;

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs `work` once per iteration and reports the process CPU time it took (all threads).
template <typename Work>
void TimeByProcessCpu(benchmark::State& state, Work&& work) {
    for (auto _ : state) {
        const double start = ProcessCpuSeconds();
        work();
        state.SetIterationTime(ProcessCpuSeconds() - start);
    }
}


void reshaper_node(benchmark::State& state) {
    const auto allocator = Allocator();
    auto* node = new CVideoReshaper;
    node->AddRef();
    const CTvnPtr<CVideoReshaper> hold(node);
    node->Init(allocator.get());
    node->SetSizeLimits(kW, kH, 0, 0);
    const auto frame = Frame(allocator.get(), kBigW, kBigH);
    TimeByProcessCpu(state, [&] { node->Deliver(frame.get()); });
}

void reshaper_libyuv(benchmark::State& state) {
    const auto allocator = Allocator();
    const auto frame = Frame(allocator.get(), kBigW, kBigH);
    const I420PlanesAt src(GetVideoFrameData(frame.get()), kBigW, kBigH);
    std::vector<uint8_t> out(kW * kH * 3 / 2);
    const I420PlanesAt dst(out.data(), kW, kH);
    TimeByProcessCpu(state, [&] {
        libyuv::I420Scale(src.y, src.lumaStride, src.u, src.chromaStride, src.v, src.chromaStride, kBigW, kBigH, dst.y,
                          dst.lumaStride, dst.u, dst.chromaStride, dst.v, dst.chromaStride, kW, kH,
                          libyuv::kFilterBilinear);
        benchmark::ClobberMemory();
    });
}

// Two 320 x 180 overlays, half transparent, stretched over two corners of the picture.
void effector_node(benchmark::State& state) {
    constexpr uint32_t ow = 320, oh = 180;
    std::vector<uint8_t> overlay(ow * oh * 5 / 2, 128);
    std::memset(overlay.data(), 160, ow * oh);
    const auto allocator = Allocator();
    auto* node = new CVideoEffector;
    node->AddRef();
    const CTvnPtr<CVideoEffector> hold(node);
    node->Init(allocator.get());
    const VideoEffect first{overlay.data(), ow, oh, 0.05f, 0.05f, 0.3f, 0.3f};
    const VideoEffect second{overlay.data(), ow, oh, 0.7f, 0.7f, 0.95f, 0.95f};
    node->SetVideoEffect(1, &first);
    node->SetVideoEffect(2, &second);
    const auto frame = Frame(allocator.get());
    for (auto _ : state) node->Deliver(frame.get());
}

// The test model and a black frame with a white 160-pixel square: one face to find.
struct face_scene {
    fd_model_gen::scoped_model_file model{fd_model_gen::BrightSquare()};
    CTvnPtr<IMemoryBufferAllocator> allocator = Allocator();
    CTvnPtr<IContainer> frame = Frame(allocator.get());
    face_scene() {
        const I420PlanesAt p(GetVideoFrameData(frame.get()), kW, kH);
        std::memset(p.y, 16, kW * kH);
        std::memset(p.u, 128, kW * kH / 4);
        std::memset(p.v, 128, kW * kH / 4);
        for (uint32_t y = 160; y < 320; ++y) std::memset(p.y + y * kW + 320, 235, 160);
    }
};

void face_detector_node(benchmark::State& state) {
    face_scene scene;
    auto* node = new CVideoFaceDetector;
    node->AddRef();
    const CTvnPtr<CVideoFaceDetector> hold(node);
    node->Init(scene.allocator.get());
    TimeByProcessCpu(state, [&] { node->Deliver(scene.frame.get()); });
}

void face_detector_direct(benchmark::State& state) {
    face_scene scene;
    CVideoProcess process;
    const I420PlanesAt src(GetVideoFrameData(scene.frame.get()), kW, kH);
    FaceRecord record;
    TimeByProcessCpu(state, [&] {
        if (process.EnsureInit()) process.SetFaceDetectParam(1);
        benchmark::DoNotOptimize(process.DetectFaces_I420(0, src.y, src.u, src.v, src.lumaStride, src.chromaStride,
                                                          TvnSize{kW, kH}, &record));
        benchmark::ClobberMemory();
    });
}

// The pairing step itself, without the node's thread.
struct paired_mixer final : CVirtualASBackgroundMixer {
    using CVirtualASBackgroundMixer::Pair;
};

constexpr uint32_t kPersonW = 640, kPersonH = 360, kPersonX = 1200, kPersonY = 600;

// An I420 screen-share picture of 1920 x 1080 and a person frame with its 72-byte mask record.
struct share_scene {
    CTvnPtr<IMemoryBufferAllocator> allocator = Allocator();
    CTvnPtr<IContainer> picture;
    CTvnPtr<IContainer> person = Frame(allocator.get(), kPersonW, kPersonH);
    std::vector<uint8_t> mask = std::vector<uint8_t>(size_t{kPersonW} * kPersonH);
    share_scene() {
        const auto screen = Frame(allocator.get(), kBigW, kBigH);
        IContainer* made = nullptr;
        CreateFrameContainer(&made);
        picture = CTvnPtr<IContainer>(made);
        void* buffer = nullptr;
        screen->GetUnknown(VFKEY_BUFFER, IID_IMemoryBuffer, &buffer);
        SetASFrameBuffer(made, static_cast<IMemoryBuffer*>(buffer));
        static_cast<IMemoryBuffer*>(buffer)->Release();
        SetASFrameFormat(made, ASPixelFormat_I420);
        SetASFrameSize(made, kBigW, kBigH);
        SetASFrameValidRect(made, TvnRect{0, 0, int32_t(kBigW), int32_t(kBigH)});
        SetASFrameId(made, 1);
        made->Lock();
        // A person in the middle of the camera picture: opaque inside an ellipse, clear outside.
        for (uint32_t y = 0; y < kPersonH; ++y)
            for (uint32_t x = 0; x < kPersonW; ++x) {
                const double dx = (double(x) - kPersonW / 2.0) / (kPersonW / 4.0);
                const double dy = (double(y) - kPersonH / 2.0) / (kPersonH / 2.5);
                mask[size_t{y} * kPersonW + x] = dx * dx + dy * dy < 1.0 ? 255 : 0;
            }
        IMemoryBuffer* record = nullptr;
        allocator->Alloc(uint32_t(mask.size() + kMaskRecordHeaderBytes), &record);
        uint8_t* data = nullptr;
        record->GetData(&data);
        record->SetLength(uint32_t(mask.size() + kMaskRecordHeaderBytes));
        const uint32_t words[18] = {kPersonX, kPersonY, kPersonW, kPersonH, kPersonW, kPersonH,
                                    kPersonW, 0,        0,        0,        0,        0,
                                    1,        kBigW,    kBigH,    0,        0,        0};
        std::memcpy(data, words, sizeof words);
        std::memcpy(data + kMaskRecordHeaderBytes, mask.data(), mask.size());
        made = nullptr;
        CreateFrameContainer(&made);
        person->CopyAllItems(made);
        made->SetUnknown(VFKEY_BACKGROUND_MASK, record);
        record->Release();
        made->Lock();
        person = CTvnPtr<IContainer>(made);
    }
};

void screen_share_mixer_pairing(benchmark::State& state) {
    share_scene scene;
    auto* node = new paired_mixer;
    node->AddRef();
    const CTvnPtr<paired_mixer> hold(node);
    if (!node->Pair(scene.picture.get(), scene.person.get())) {
        state.SkipWithError("the pairing step refused the scene");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(node->Pair(scene.picture.get(), scene.person.get()));
}

void screen_share_mixer_libyuv(benchmark::State& state) {
    share_scene scene;
    const I420PlanesAt screen(GetASFrameData(scene.picture.get()), kBigW, kBigH, kPersonX, kPersonY);
    const I420PlanesAt person(GetVideoFrameData(scene.person.get()), kPersonW, kPersonH);
    std::vector<uint8_t> out(size_t{kBigW} * kBigH * 3 / 2);
    const I420PlanesAt dst(out.data(), kBigW, kBigH, kPersonX, kPersonY);
    for (auto _ : state) {
        libyuv::I420Blend(person.y, person.lumaStride, person.u, person.chromaStride, person.v,
                          person.chromaStride, screen.y, screen.lumaStride, screen.u, screen.chromaStride,
                          screen.v, screen.chromaStride, scene.mask.data(), int(kPersonW), dst.y,
                          dst.lumaStride, dst.u, dst.chromaStride, dst.v, dst.chromaStride, int(kPersonW),
                          int(kPersonH));
        benchmark::ClobberMemory();
    }
}

const bool kGoals = [] {
    bench_goal("background_extractor_720p", 1.0 / 1.05);
    bench_goal("background_eraser_720p", 1.0 / 1.05);
    bench_goal("reshaper_1080p_to_720p", 1.0 / 1.2, "libyuv");
    bench_goal("face_detector_720p", 1.0 / 1.05);
    bench_goal("screen_share_mixer_1080p", 1.0 / 1.5, "libyuv");
    return true;
}();

}  // namespace

BENCHMARK(extractor_node)->Name("background_extractor_720p/miravon");
BENCHMARK(extractor_direct)->Name("background_extractor_720p/method14");
BENCHMARK(eraser_node)->Name("background_eraser_720p/miravon");
BENCHMARK(eraser_direct)->Name("background_eraser_720p/method14");
BENCHMARK(reshaper_node)->Name("reshaper_1080p_to_720p/miravon")->UseManualTime();
BENCHMARK(reshaper_libyuv)->Name("reshaper_1080p_to_720p/libyuv")->UseManualTime();
BENCHMARK(effector_node)->Name("effector_two_320x180_on_720p/miravon");
BENCHMARK(face_detector_node)->Name("face_detector_720p/miravon")->UseManualTime();
BENCHMARK(face_detector_direct)->Name("face_detector_720p/method23")->UseManualTime();
BENCHMARK(screen_share_mixer_pairing)->Name("screen_share_mixer_1080p/miravon");
BENCHMARK(screen_share_mixer_libyuv)->Name("screen_share_mixer_1080p/libyuv");
