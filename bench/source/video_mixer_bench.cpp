// The mixers beside libyuv doing the same pixel work:
// - one video-mixer composition of four 640 × 360 ports into the quarters of a 1280 × 720
//   background, beside libyuv copying the background and scaling (I420Scale, bilinear) the
//   four pictures into the same places (goal: at most 1.3 × its time);
// - one 1080p picture-in-picture frame with a 480 × 270 port drawn into a 384 × 216 box,
//   beside libyuv copying the main picture and scaling the port into the box (goal: at most
//   1.3 × its time). The mixer also makes the output frame and its buffer each time. The box
//   is smaller than the port so that both sides scale bilinearly: an enlargement goes to the
//   pre-processing library's 4-tap up-sampler, which libyuv has no match for.
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <cstdint>
#include <vector>

#include "source/clock.h"
#include "source/frame_attributes.h"
#include "source/recyclable_memory_buffer.h"
#include "source/time_schedule.h"
#include "source/video_mixer.h"
#include "source/video_on_video_mixer.h"
#include "support/bench_goal.h"

namespace {

using namespace Corvane;

// Sets two mixers against libyuv on identical generated pictures, since both sides call the same
// generator with the same sizes and seeds. The mixer benchmarks wrap the pictures in frame
// containers and deliver the port pictures once before timing; the loop then only composes, by a
// direct call for the four-port mixer and by delivering the main picture for picture-in-picture.
// The libyuv benchmarks copy the background or main picture into a canvas and scale the ports over
// it in each iteration. Goals are registered under the name each pair shares before the slash.
std::vector<uint8_t> Picture(uint32_t w, uint32_t h, uint32_t seed) {
    std::vector<uint8_t> bytes(size_t{w} * h * 3 / 2);
    // The remainder keeps bytes within 16 to 235. With w = 640 and seed 5, byte 640 is 3200 + 11 =
    // 3211, remainder 131, stored as 147; the row term shifts the pattern from line to line.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(16 + (i * seed + i / w * 11) % 220);
    return bytes;
}

CTvnPtr<IMemoryBufferAllocator> Allocator() {
    IMemoryBufferAllocator* made = nullptr;
    CreateRecyclableMemoryBufferAllocator(64, "bench", &made);
    return CTvnPtr<IMemoryBufferAllocator>(made);
}

// Copies packed I420 bytes into a buffer from the allocator and describes them in a new container.
// The bytes must be w x h x 3 / 2 long, because the size set on the frame is not checked against
// them.
CTvnPtr<IContainer> Frame(IMemoryBufferAllocator* allocator, const std::vector<uint8_t>& bytes, uint32_t w,
                          uint32_t h) {
    uint8_t* data = nullptr;
    const auto buffer = AllocateBufferOfLength(allocator, bytes.size(), &data);
    std::copy(bytes.begin(), bytes.end(), data);
    IContainer* made = nullptr;
    CreateFrameContainer(&made);
    SetVideoFrameFormat(made, VideoPixelFormat_I420);
    SetVideoFrameFormatFlag(made, 0);
    SetVideoFrameSize(made, w, h);
    SetVideoFrameValidRect(made, {0, 0, int32_t(w), int32_t(h)});
    SetVideoFrameTimestamp(made, 1);
    SetVideoFrameBuffer(made, buffer.get());
    // Locking comes last, after format, size, timestamp and buffer are set; a further attribute
    // belongs above it.
    made->Lock();
    return CTvnPtr<IContainer>(made);
}

// A view of packed I420 planes that owns nothing, so the buffer must outlive it. In the
// initialiser list w and h are the constructor's parameters, which is why the planes can be
// computed before the members w and h are set.
struct I420 {
    I420(uint8_t* base, int w, int h) : y(base), u(base + w * h), v(base + w * h * 5 / 4), w(w), h(h) {}
    uint8_t *y, *u, *v;
    int w, h;
    uint8_t* Y(int x, int r) const { return y + r * w + x; }
    // Row and column are halved before use, so an odd position falls to the chroma sample that
    // covers it. In a 1280-wide picture, (640, 360) gives 180 x 640 + 320 = 115520.
    uint8_t* U(int x, int r) const { return u + r / 2 * (w / 2) + x / 2; }
    uint8_t* V(int x, int r) const { return v + r / 2 * (w / 2) + x / 2; }
};

// Two ports across and two down fill the output exactly, so both sides draw the ports at their own
// size.
constexpr int kOut = 1280, kOutH = 720, kPort = 640, kPortH = 360;

void mixer_miravon(benchmark::State& state) {
    IClock* clock = nullptr;
    ITimeSchedule* schedule = nullptr;
    CreateClock(&clock);
    CreateTimeSchedule(&schedule);
    // Declared before the mixer, which is given the raw pointers, so the clock and schedule are
    // released after it.
    const CTvnPtr<IClock> heldClock(clock);
    const CTvnPtr<ITimeSchedule> heldSchedule(schedule);
    const auto allocator = Allocator();
    IVideoMixer* made = nullptr;
    if (CreateVideoMixer(clock, allocator.get(), schedule, &made) != CORVANE_OK) {
        state.SkipWithError("no mixer");
        return;
    }
    const CTvnPtr<IVideoMixer> mixer(made);
    const auto background = Picture(kOut, kOutH, 3);
    mixer->SetBackground(background.data(), kOut, kOutH);
    // Holds the ports through the timed loop; being declared after the mixer, they are let go
    // before it.
    std::vector<CTvnPtr<IVideoMixerInputPort>> ports;
    for (int i = 0; i < 4; ++i) {
        IVideoMixerInputPort* port = nullptr;
        mixer->CreateInputPort(&port);
        ports.emplace_back(port);
        // Port 3 gets x = 640 and y = 360, so its box runs to 1280 x 720, the bottom right
        // quarter.
        const int x = (i % 2) * kPort, y = (i / 2) * kPortH;
        const MixerPortLayout layout{1, x, y, x + kPort, y + kPortH};
        port->SetLayout(&layout);
        port->Deliver(Frame(allocator.get(), Picture(kPort, kPortH, 5 + i), kPort, kPortH).get());
    }
    // The cast is unchecked and holds only while CreateVideoMixer makes a CVideoMixer. It gives
    // access to Compose, so the benchmark decides when a picture is composed and how often.
    auto* mixing = static_cast<CVideoMixer*>(made);
    for (auto _ : state) {
        TvnSize size;
        benchmark::DoNotOptimize(mixing->Compose(&size));
    }
}

void mixer_libyuv(benchmark::State& state) {
    const auto background = Picture(kOut, kOutH, 3);
    std::vector<std::vector<uint8_t>> ports;
    for (int i = 0; i < 4; ++i)
        ports.push_back(Picture(kPort, kPortH, 5 + i));
    // A separate canvas keeps the background intact, so each iteration can start from a fresh copy
    // of it.
    std::vector<uint8_t> canvas(background.size());
    const I420 out(canvas.data(), kOut, kOutH);
    for (auto _ : state) {
        std::copy(background.begin(), background.end(), canvas.begin());
        for (int i = 0; i < 4; ++i) {
            const I420 in(ports[i].data(), kPort, kPortH);
            const int x = (i % 2) * kPort, y = (i / 2) * kPortH;
            libyuv::I420Scale(in.y, kPort, in.u, kPort / 2, in.v, kPort / 2, kPort, kPortH, out.Y(x, y), kOut,
                              out.U(x, y), kOut / 2, out.V(x, y), kOut / 2, kPort, kPortH, libyuv::kFilterBilinear);
        }
        benchmark::ClobberMemory();
    }
}

// The box ends in the bottom right corner: 1536 + 384 = 1920 and 864 + 216 = 1080. Both directions
// shrink by the same factor, 384 / 480 = 216 / 270 = 0.8.
constexpr int kMain = 1920, kMainH = 1080, kPip = 480, kPipH = 270, kBoxX = 1536, kBoxY = 864, kBox = 384,
              kBoxH = 216;

// Counts what it is given.
class Drain final : public CTvnUnknown, public IVideoInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer*) override {
        ++frames;
        return CORVANE_OK;
    }
    uint64_t frames = 0;
};
// The cast selects the IVideoInput part, whose address can differ from the object's because the
// class has two bases. Other interfaces are left to the base class.
int32_t Drain::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

void pip_miravon(benchmark::State& state) {
    const auto allocator = Allocator();
    IVideoOnVideoMixer* made = nullptr;
    if (CreateVideoOnVideoMixer(allocator.get(), &made) != CORVANE_OK) {
        state.SkipWithError("no mixer");
        return;
    }
    const CTvnPtr<IVideoOnVideoMixer> mixer(made);
    IVideoOnVideoMixerInputPort* port = nullptr;
    mixer->CreateInputPort(&port);
    const CTvnPtr<IVideoOnVideoMixerInputPort> heldPort(port);
    const PipPortLayout layout{1, 0.8f, 0.8f, 1.0f, 1.0f};  // x 1536, y 864: 384 x 216
    port->SetLayout(&layout);
    // The port has its picture before the first main picture arrives, so no iteration composes
    // without it.
    port->Deliver(Frame(allocator.get(), Picture(kPip, kPipH, 7), kPip, kPipH).get());
    auto* drain = new Drain;
    drain->AddRef();
    // Holds the drain until the function ends, which keeps the plain pointer valid for reading the
    // count after the loop.
    const CTvnPtr<Drain> sink(drain);
    CTvnPtr<IVideoOutput> output;
    CTvnPtr<IVideoInput> input;
    // Two faces of one mixer: main pictures enter through the input and compositions leave through
    // the output to the drain.
    output.Query(made, IID_IVideoOutput);
    input.Query(made, IID_IVideoInput);
    output->Connect(drain);
    const auto main = Frame(allocator.get(), Picture(kMain, kMainH, 3), kMain, kMainH);
    for (auto _ : state)
        input->Deliver(main.get());
    // Each main picture must have produced exactly one output; otherwise the timing covers work
    // that wasn't done, and the result is thrown out.
    if (drain->frames != uint64_t(state.iterations())) state.SkipWithError("a composition failed");
    output->Disconnect();
}

void pip_libyuv(benchmark::State& state) {
    const auto main = Picture(kMain, kMainH, 3);
    const auto pip = Picture(kPip, kPipH, 7);
    std::vector<uint8_t> canvas(main.size());
    const I420 out(canvas.data(), kMain, kMainH);
    // The view takes a writable pointer, but the scaler only reads its source, so the const
    // picture isn't changed.
    const I420 in(const_cast<uint8_t*>(pip.data()), kPip, kPipH);
    for (auto _ : state) {
        std::copy(main.begin(), main.end(), canvas.begin());
        libyuv::I420Scale(in.y, kPip, in.u, kPip / 2, in.v, kPip / 2, kPip, kPipH, out.Y(kBoxX, kBoxY), kMain,
                          out.U(kBoxX, kBoxY), kMain / 2, out.V(kBoxX, kBoxY), kMain / 2, kBox, kBoxH,
                          libyuv::kFilterBilinear);
        benchmark::ClobberMemory();
    }
}

// A limit of 1.3 x the time is a speed ratio of 1 / 1.3, about 0.77.
const bool kGoals = [] {
    bench_goal("video_mixer_4x360p_into_720p", 1.0 / 1.3);
    bench_goal("pip_1080p_one_270p_port", 1.0 / 1.3);
    return true;
}();

}  // namespace

BENCHMARK(mixer_miravon)->Name("video_mixer_4x360p_into_720p/miravon");
BENCHMARK(mixer_libyuv)->Name("video_mixer_4x360p_into_720p/libyuv");
BENCHMARK(pip_miravon)->Name("pip_1080p_one_270p_port/miravon");
BENCHMARK(pip_libyuv)->Name("pip_1080p_one_270p_port/libyuv");
