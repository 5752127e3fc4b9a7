// Runs one composition of a mixer over flat-coloured pictures given on the command line and
// writes the composed picture's I420 bytes to stdout.
//   mixer <W> <H> <bgY> <bgU> <bgV> {port <visible> <x0> <y0> <x1> <y1> <pw> <ph> <Y> <U> <V>}
//         {overlay <key> <x0> <y0> <x1> <y1> <ow> <oh> <Y> <U> <V>}
//     the video mixer; a port with pw 0 holds no frame; overlays are opaque
//   pip <W> <H> <Y> <U> <V> {port <visible> <x0> <y0> <x1> <y1> <format> <pw> <ph> <c0> <c1> <c2> <c3>}
//     the picture-in-picture mixer; format 1 is Y, U, V in c0-c2, format 10 is B, G, R, A
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "source/clock.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/memory_buffer.h"
#include "source/time_schedule.h"
#include "source/video_mixer.h"
#include "source/video_on_video_mixer.h"

namespace {

using namespace Corvane;

// Returns the exit status for every failure, so callers can write "return Fail(...)". The text
// goes to stderr and leaves stdout to the picture.
int Fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    return 2;
}

// Keeps the first frame delivered to it.
class Catcher final : public CTvnUnknown, public IVideoInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer* frame) override {
        // In the mixer mode RunMixer waits on came while the mixer delivers, so first changes only
        // under this lock. Once set it is not replaced, which is why both modes can read it
        // without the lock at the end.
        std::lock_guard hold(lock);
        if (!first) {
            frame->AddRef();
            first = CTvnPtr<IContainer>(frame);
            came.notify_all();
        }
        return CORVANE_OK;
    }
    std::mutex lock;
    std::condition_variable came;
    CTvnPtr<IContainer> first;
};
// Hands out the IVideoInput base by an explicit cast, since with two bases its address can differ
// from the object's. CTvnUnknown answers the other ids.
int32_t Catcher::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

CTvnPtr<IMemoryBufferAllocator> Allocator() {
    IMemoryBufferAllocator* made = nullptr;
    CreateMemoryBufferAllocator(16, &made);
    return CTvnPtr<IMemoryBufferAllocator>(made);
}

// A locked frame of one colour: I420 from three values, BGRA from four.
CTvnPtr<IContainer> FlatFrame(IMemoryBufferAllocator* allocator, uint32_t format, uint32_t w, uint32_t h,
                              const uint8_t c[4]) {
    // Only BGRA32 gets four bytes a pixel; every other format value is sized and filled as I420.
    const bool bgra = format == VideoPixelFormat_BGRA32;
    uint8_t* data = nullptr;
    // The sizes are computed in 64 bits so that large dimensions do not wrap. A 4x4 picture takes
    // 64 bytes as BGRA and 24 as I420.
    const auto buffer = AllocateBufferOfLength(allocator, bgra ? uint64_t{w} * h * 4 : uint64_t{w} * h * 3 / 2, &data);
    if (!buffer) return {};
    if (bgra) {
        for (size_t i = 0; i < size_t{w} * h; ++i)
            std::memcpy(data + i * 4, c, 4);
    } else {
        // The three planes lie one after another without row padding. For 4x4, Y fills bytes 0 to
        // 15, U 16 to 19 and V 20 to 23, as 16 * 5 / 4 is 20.
        std::memset(data, c[0], size_t{w} * h);
        std::memset(data + size_t{w} * h, c[1], size_t{w} * h / 4);
        std::memset(data + size_t{w} * h * 5 / 4, c[2], size_t{w} * h / 4);
    }
    IContainer* made = nullptr;
    CreateFrameContainer(&made);
    CTvnPtr<IContainer> frame(made);
    SetVideoFrameFormat(made, format);
    SetVideoFrameFormatFlag(made, 0);
    SetVideoFrameSize(made, w, h);
    SetVideoFrameValidRect(made, {0, 0, int32_t(w), int32_t(h)});
    SetVideoFrameTimestamp(made, 1);
    SetVideoFrameBuffer(made, buffer.get());
    // Locking comes last, after the format, size, timestamp and buffer have been set.
    made->Lock();
    return frame;
}

// A null frame means that nothing reached the catcher. RunPip relies on this test, because it does
// not wait for a picture.
int Write(IContainer* frame) {
    if (frame == nullptr) return Fail("no frame");
    std::fwrite(GetVideoFrameData(frame), 1, GetVideoFrameDataSize(frame), stdout);
    return 0;
}

// Sets up the background, ports and overlays before the mixer starts, so that its first
// composition, the one the catcher keeps, already has them all. a[0] is the mode word, so the
// numbers begin at a[1].
int RunMixer(const std::vector<std::string>& a) {
    // A missing argument makes at() throw and a non-numeric one makes stoul throw; main turns both
    // into "bad arguments". Negative coordinates work too: stoul wraps "-5", and the later cast to
    // int32_t gives -5 again.
    auto n = [&](size_t i) { return uint32_t(std::stoul(a.at(i))); };
    const uint32_t w = n(1), h = n(2);
    std::vector<uint8_t> background(size_t{w} * h * 3 / 2);
    std::memset(background.data(), int(n(3)), size_t{w} * h);
    std::memset(background.data() + size_t{w} * h, int(n(4)), size_t{w} * h / 4);
    std::memset(background.data() + size_t{w} * h * 5 / 4, int(n(5)), size_t{w} * h / 4);

    IClock* clock = nullptr;
    ITimeSchedule* schedule = nullptr;
    if (CreateClock(&clock) != CORVANE_OK || CreateTimeSchedule(&schedule) != CORVANE_OK) return Fail("no services");
    const CTvnPtr<IClock> heldClock(clock);
    const CTvnPtr<ITimeSchedule> heldSchedule(schedule);
    const auto allocator = Allocator();
    IVideoMixer* made = nullptr;
    if (CreateVideoMixer(clock, allocator.get(), schedule, &made) != CORVANE_OK) return Fail("no mixer");
    const CTvnPtr<IVideoMixer> mixer(made);
    mixer->SetBackground(background.data(), w, h);
    std::vector<CTvnPtr<IVideoMixerInputPort>> ports;
    std::vector<std::vector<uint8_t>> overlays;
    // A port and an overlay record each take 11 words, the keyword and ten values, so one stride
    // serves both and they can be mixed in any order.
    for (size_t i = 6; i < a.size(); i += 11) {
        if (a[i] == "port") {
            IVideoMixerInputPort* port = nullptr;
            mixer->CreateInputPort(&port);
            ports.emplace_back(port);
            const MixerPortLayout layout{int32_t(n(i + 1)), int32_t(n(i + 2)), int32_t(n(i + 3)), int32_t(n(i + 4)),
                                         int32_t(n(i + 5))};
            if (port->SetLayout(&layout) != CORVANE_OK) return Fail("layout refused");
            const uint8_t c[4] = {uint8_t(n(i + 8)), uint8_t(n(i + 9)), uint8_t(n(i + 10)), 255};
            if (n(i + 6) != 0 &&
                port->Deliver(FlatFrame(allocator.get(), VideoPixelFormat_I420, n(i + 6), n(i + 7), c).get()) !=
                    CORVANE_OK)
                return Fail("port frame refused");
        } else if (a[i] == "overlay") {
            const uint32_t ow = n(i + 6), oh = n(i + 7);
            // Alpha plane, luma plane, U, V.
            std::vector<uint8_t> picture(size_t{ow} * oh * 2 + size_t{ow} * oh / 2, 255);
            // The fill with 255 above leaves the alpha plane opaque, and the other planes are then
            // overwritten. For 4x4, alpha is bytes 0 to 15, luma 16 to 31, U 32 to 35 and V 36 to
            // 39.
            std::memset(picture.data() + size_t{ow} * oh, int(n(i + 8)), size_t{ow} * oh);
            std::memset(picture.data() + size_t{ow} * oh * 2, int(n(i + 9)), size_t{ow} * oh / 4);
            std::memset(picture.data() + size_t{ow} * oh * 9 / 4, int(n(i + 10)), size_t{ow} * oh / 4);
            // The descriptor below points into this picture. Keeping it in overlays holds the
            // bytes until the function returns, and growth of the outer vector moves the inner
            // ones without moving their data.
            overlays.push_back(std::move(picture));
            const MixerOverlayDesc desc{overlays.back().data(), ow, oh, int32_t(n(i + 2)), int32_t(n(i + 3)),
                                        int32_t(n(i + 4)), int32_t(n(i + 5))};
            // The key is parsed as signed, so it may be negative. Plain indexing is in range here
            // because n(i + 10) has already been checked by at().
            if (mixer->SetOverlay(int32_t(std::stol(a[i + 1])), &desc) != CORVANE_OK) return Fail("overlay refused");
        } else {
            return Fail("port or overlay expected");
        }
    }
    auto* catcher = new Catcher;
    catcher->AddRef();
    const CTvnPtr<Catcher> sink(catcher);
    CTvnPtr<IVideoOutput> output;
    if (output.Query(made, IID_IVideoOutput) != CORVANE_OK || output->Connect(catcher) != CORVANE_OK)
        return Fail("no output");
    if (mixer->Start() != CORVANE_OK) return Fail("no thread");
    {
        std::unique_lock hold(catcher->lock);
        // A picture that came before this line satisfies the predicate at once. There is no time
        // limit on the wait.
        catcher->came.wait(hold, [&] { return bool(catcher->first); });
    }
    // Stop runs outside the lock, so a Deliver call in progress can still take it and return.
    mixer->Stop();
    output->Disconnect();
    return Write(catcher->first.get());
}

// Unlike RunMixer, this starts no thread and waits for nothing: the main picture is delivered
// last, and the result is expected in the catcher when that call returns.
int RunPip(const std::vector<std::string>& a) {
    auto n = [&](size_t i) { return uint32_t(std::stoul(a.at(i))); };
    const auto allocator = Allocator();
    IVideoOnVideoMixer* made = nullptr;
    if (CreateVideoOnVideoMixer(allocator.get(), &made) != CORVANE_OK) return Fail("no mixer");
    const CTvnPtr<IVideoOnVideoMixer> mixer(made);
    std::vector<CTvnPtr<IVideoOnVideoMixerInputPort>> ports;
    // Each record is 13 words, "port" and twelve values. All four colour values must be present
    // even for I420, which ignores the last, because n(i + 12) is read either way.
    for (size_t i = 6; i < a.size(); i += 13) {
        if (a[i] != "port") return Fail("port expected");
        IVideoOnVideoMixerInputPort* port = nullptr;
        mixer->CreateInputPort(&port);
        ports.emplace_back(port);
        // The rectangle is given as floats here, while the mixer mode takes whole numbers.
        const PipPortLayout layout{int32_t(n(i + 1)), std::stof(a.at(i + 2)), std::stof(a.at(i + 3)),
                                   std::stof(a.at(i + 4)), std::stof(a.at(i + 5))};
        if (port->SetLayout(&layout) != CORVANE_OK) return Fail("layout refused");
        const uint8_t c[4] = {uint8_t(n(i + 9)), uint8_t(n(i + 10)), uint8_t(n(i + 11)), uint8_t(n(i + 12))};
        if (port->Deliver(FlatFrame(allocator.get(), n(i + 6), n(i + 7), n(i + 8), c).get()) != CORVANE_OK)
            return Fail("port frame refused");
    }
    auto* catcher = new Catcher;
    catcher->AddRef();
    const CTvnPtr<Catcher> sink(catcher);
    CTvnPtr<IVideoOutput> output;
    CTvnPtr<IVideoInput> input;
    if (output.Query(made, IID_IVideoOutput) != CORVANE_OK || input.Query(made, IID_IVideoInput) != CORVANE_OK ||
        output->Connect(catcher) != CORVANE_OK)
        return Fail("no pins");
    // The main picture's size is in a[1] and a[2] and its Y, U and V in a[3] to a[5]; the fourth
    // byte is not used for I420.
    const uint8_t c[4] = {uint8_t(n(3)), uint8_t(n(4)), uint8_t(n(5)), 0};
    input->Deliver(FlatFrame(allocator.get(), VideoPixelFormat_I420, n(1), n(2), c).get());
    output->Disconnect();
    return Write(catcher->first.get());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The parsing helpers report bad input by throwing. Both modes write to stdout only as their
    // last step, so a failure caught here leaves no partial picture behind.
    try {
        if (!args.empty() && args[0] == "mixer") return RunMixer(args);
        if (!args.empty() && args[0] == "pip") return RunPip(args);
    } catch (const std::exception&) {
        return Fail("bad arguments");
    }
    return Fail("usage: mixer_tool mixer|pip ...");
}
