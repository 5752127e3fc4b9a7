// The native share road's picture work beside libyuv doing the same on the same 1080p input:
// - a 32-bit screen-share picture through the screen-share to video frame converter (24-bit
//   rows with a 32 x 32 cursor drawn in) beside ARGBToRGB24 and the same cursor blend
//   (goal: at most 1.3 x its time);
// - ConvertFrameToI420 of a 32-bit picture beside ARGBToI420 (goal: at most 1.5 x);
// - the screen-share deliver adaptor's hand-off of raw-pointer BGRx pictures beside a memcpy
//   into a malloc block handed to a thread through a mutex and condition variable slot (goal:
//   at most 1.3 x);
// - the screen-share coordinator's scale to 720p beside I420Scale, bilinear (goal: at most
//   1.5 x).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "source/as_coordinator.h"
#include "source/as_data2video_frame_converter.h"
#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/global_context.h"
#include "source/image_kernels.h"
#include "source/video_deliver_adaptor.h"
#include "source/video_process.h"
#include "support/bench_goal.h"

namespace {

using namespace Corvane;

constexpr uint32_t kWidth = 1920, kHeight = 1080, kCursor = 32;
// Bytes in a 24-bit row, rounded up to a multiple of four. For 1920 pixels: (46080 + 31) >> 3 =
// 5763, and clearing the low two bits gives 5760, so this width needs no padding.
constexpr uint32_t kStride24 = ((kWidth * 24 + 31) >> 3) & ~3u;

// Keeps the content object initialised for the length of one row. The rows declare it first, so it
// is destroyed last, after the nodes, allocators and buffers that are declared below it.
struct Framework {
    Framework() { GetContent(0)->Init(); }
    ~Framework() { GetContent(0)->Uninit(); }
};

// The i >> 12 term keeps the rows of a 1920-pixel, 32-bit picture from being identical: i * 7
// alone repeats every 256 bytes, and such a row is exactly 30 of those periods.
std::vector<uint8_t> Picture(size_t bytes) {
    std::vector<uint8_t> p(bytes);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    return p;
}

// Copies the bytes into a buffer from the allocator and sets its length to match. The returned
// pointer takes over the reference that Alloc handed out, so there is no extra AddRef.
CTvnPtr<IMemoryBuffer> Buffer(IMemoryBufferAllocator* allocator, const std::vector<uint8_t>& bytes) {
    IMemoryBuffer* made = nullptr;
    allocator->Alloc(uint32_t(bytes.size()), &made);
    uint8_t* data = nullptr;
    made->GetData(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    made->SetLength(uint32_t(bytes.size()));
    return CTvnPtr<IMemoryBuffer>(made);
}

// Lets every frame go.
class NullSink final : public CTvnUnknown, public IVideoInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer*) override { return CORVANE_OK; }
};
// The cast selects the IVideoInput part of the object before its address goes out as an untyped
// pointer. With two base classes that address can differ from the object's own.
int32_t NullSink::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// The setup order matters: the sink is connected and the cursor delivered before the first
// picture, so the loop times pictures that meet an already known cursor.
void converter_miravon(benchmark::State& state) {
    const Framework framework;
    const CMemoryBufferAllocatorGuard allocator;
    ITvnUnknown* made = nullptr;
    CreateASData2VideoFrameConverter(nullptr, &made);
    const CTvnPtr<ITvnUnknown> converter(made);
    CTvnPtr<IASInput> input;
    CTvnPtr<IVideoOutput> output;
    input.Query(made, IID_IASInput);
    output.Query(made, IID_IVideoOutput);
    auto* sink = new NullSink;
    // The explicit AddRef supplies the reference that the holder on the next line gives back at
    // the end of the row.
    sink->AddRef();
    const CTvnPtr<NullSink> held(sink);
    output->Connect(sink);

    const auto pixels = Buffer(allocator.Get(), Picture(size_t{kWidth} * kHeight * 4));
    // All four bytes of a cursor pixel are 200, alpha included, so the cursor is partly
    // transparent and has to be blended rather than copied.
    const auto color = Buffer(allocator.Get(), std::vector<uint8_t>(kCursor * kCursor * 4, 200));
    // 32 x 4 = 128 zero bytes, the size of one bit for each of the 32 x 32 pixels.
    const auto mask = Buffer(allocator.Get(), std::vector<uint8_t>(kCursor * 4, 0));
    IContainer* cursor = nullptr;
    CreateFrameContainer(&cursor);
    const CTvnPtr<IContainer> cursorHeld(cursor);
    SetCursorFrameId(cursor, 1);
    SetCursorFrameTimestamp(cursor, 1);
    SetCursorFrameHotspot(cursor, 0, 0);
    SetCursorFrameSize(cursor, kCursor, kCursor);
    SetCursorFrameStride(cursor, kCursor * 4);
    SetCursorFrameVisible(cursor, 1);
    SetCursorFrameBitsPerPixel(cursor, 32);
    SetCursorFrameMask(cursor, mask.get());
    SetCursorFrameColor(cursor, color.get());
    SetCursorFrameDisplaySize(cursor, kCursor, kCursor);
    SetCursorFramePosition(cursor, 500, 400);
    cursor->Lock();
    input->DeliverCursor(cursor);

    uint32_t id = 0;
    for (auto _ : state) {
        // A new container for each picture puts its creation and its attributes in the measured
        // time. The pixel buffer is shared by all of them, so filling it is not measured.
        IContainer* frame = nullptr;
        CreateFrameContainer(&frame);
        // Ids start at 1 and rise by one, and the timestamp follows the id, so no two pictures of
        // a run look the same to the converter.
        SetASFrameId(frame, ++id);
        SetASFrameTimestamp(frame, id);
        SetASFrameFormat(frame, ASPixelFormat_BGRA);
        SetASFrameSize(frame, kWidth, kHeight);
        SetASFramePictureSize(frame, kWidth, kHeight);
        SetASFrameSourceSize(frame, kWidth, kHeight);
        SetASFrameBuffer(frame, pixels.get());
        frame->Lock();
        input->Deliver(frame);
        frame->Release();
    }
    // The holder of the sink was declared after the output and is destroyed before it, so the link
    // is cut here while both still exist.
    output->Disconnect();
}

void converter_libyuv(benchmark::State& state) {
    const std::vector<uint8_t> src = Picture(size_t{kWidth} * kHeight * 4);
    const std::vector<uint8_t> cursor(kCursor * kCursor * 4, 200);
    // The second vector takes its size from the first, so their order in this declaration matters.
    // Each holds 5760 x 1080 = 6,220,800 bytes.
    std::vector<uint8_t> kept(size_t{kStride24} * kHeight), out(kept.size());
    for (auto _ : state) {
        // The picture kept once and copied into each frame's buffer, the cursor blended in:
        // the same work as the converter's.
        libyuv::ARGBToRGB24(src.data(), kWidth * 4, kept.data(), kStride24, kWidth, kHeight);
        std::memcpy(out.data(), kept.data(), kept.size());
        // Draws the whole cursor at (500, 400), the position and pixel values that the converter
        // row gives its cursor.
        BlendRgbaOverRgb24(cursor.data(), kCursor, kCursor, 0, 0, kCursor, kCursor, out.data(), kWidth, kHeight, 500,
                           400);
        benchmark::ClobberMemory();
    }
}

void to_i420_miravon(benchmark::State& state) {
    const Framework framework;
    const CMemoryBufferAllocatorGuard allocator;
    const auto source = Buffer(allocator.Get(), Picture(size_t{kWidth} * kHeight * 4));
    CVideoProcess process;
    for (auto _ : state) {
        IMemoryBuffer* out = nullptr;
        uint32_t format = 0, flag = 0;
        TvnSize size;
        TvnRect rect;
        process.ConvertFrameToI420(allocator.Get(), source.get(), VideoPixelFormat_BGRA32, 0, {kWidth, kHeight},
                                   {0, 0, int32_t(kWidth), int32_t(kHeight)}, &out, &format, &flag, &size, &rect);
        // The pointer starts as null in each iteration, so a call that yields no buffer leaves
        // nothing to release. Releasing inside the loop counts the buffer's whole life in the
        // time.
        if (out != nullptr) out->Release();
    }
}

void to_i420_libyuv(benchmark::State& state) {
    const std::vector<uint8_t> src = Picture(size_t{kWidth} * kHeight * 4);
    std::vector<uint8_t> dst(size_t{kWidth} * kHeight * 3 / 2);
    for (auto _ : state) {
        std::vector<uint8_t> fresh(dst.size());  // a new buffer per frame, as an allocator gives
        uint8_t* y = fresh.data();
        // The planes lie one after another: Y takes 1920 x 1080 = 2,073,600 bytes, U starts there,
        // and V starts a quarter of that later, at 2,592,000. The buffer ends at 3,110,400.
        libyuv::ARGBToI420(src.data(), kWidth * 4, y, kWidth, y + kWidth * kHeight, kWidth / 2,
                           y + kWidth * kHeight * 5 / 4, kWidth / 2, kWidth, kHeight);
        benchmark::DoNotOptimize(fresh.data());
    }
}

// Lets every screen-share frame go.
class NullASSink final : public CTvnUnknown, public IASInput, public IASInputQuery {
public:
    TVN_DECLARE_UNKNOWN
    int32_t DeliverCursor(IContainer*) override { return CORVANE_OK; }
    int32_t Deliver(IContainer*) override { return CORVANE_OK; }
    // The coordinator row names 1280 x 720 nowhere else: the target size reaches the node through
    // this answer. Changing it changes what that row measures, and the libyuv row's fixed size
    // must then follow.
    int32_t QueryInputHint(uint32_t hint[2]) override {
        hint[0] = 1280;
        hint[1] = 720;
        return CORVANE_OK;
    }
};
int32_t NullASSink::QueryInterface(const TVNGUID& iid, void** out) {
    // Each interface is a separate base class, so each needs its own cast to hand out the matching
    // address.
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputQuery)) return CopyOut(static_cast<IASInputQuery*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// A screen-share node of the factory whose output feeds a NullASSink.
struct ASNode {
    // Accepts any callable that stores a new node through the pointer it is given, which lets one
    // type wrap both the deliver adaptor and the coordinator. The input and output interfaces are
    // then queried from that one object.
    template <class Create>
    explicit ASNode(Create create) {
        ITvnUnknown* made = nullptr;
        create(&made);
        node = CTvnPtr<ITvnUnknown>(made);
        input.Query(made, IID_IASInput);
        output.Query(made, IID_IASOutput);
        auto* s = new NullASSink;
        s->AddRef();
        sink = CTvnPtr<NullASSink>(s);
        output->Connect(s);
    }
    // The body runs before the members are destroyed, so the output lets go of the sink while the
    // sink is still held.
    ~ASNode() { output->Disconnect(); }
    CTvnPtr<ITvnUnknown> node;
    CTvnPtr<IASInput> input;
    CTvnPtr<IASOutput> output;
    CTvnPtr<NullASSink> sink;
};

// The picture comes from one of two sources. With a buffer, raw and bytes are ignored; without
// one, the frame gets the bare address and byte count, and the memory still belongs to the caller.
// The attributes are all set before Lock.
CTvnPtr<IContainer> ASFrame(uint32_t id, uint32_t format, uint32_t w, uint32_t h, void* raw, IMemoryBuffer* buffer,
                            uint32_t bytes) {
    IContainer* frame = nullptr;
    CreateFrameContainer(&frame);
    SetASFrameId(frame, id);
    SetASFrameTimestamp(frame, id);
    SetASFrameFormat(frame, format);
    SetASFrameSize(frame, w, h);
    SetASFramePictureSize(frame, w, h);
    SetASFrameSourceSize(frame, w, h);
    if (buffer != nullptr) {
        SetASFrameBuffer(frame, buffer);
    } else {
        SetASFrameRawData(frame, raw);
        SetASFrameRawDataSize(frame, bytes);
    }
    frame->Lock();
    return CTvnPtr<IContainer>(frame);
}

void handoff_miravon(benchmark::State& state) {
    const Framework framework;
    const ASNode adaptor([](ITvnUnknown** o) { return CreateASDeliverAdaptor(o); });
    std::vector<uint8_t> pixels = Picture(size_t{kWidth} * kHeight * 4);
    uint32_t id = 0;
    for (auto _ : state) {
        const auto frame =
            ASFrame(++id, ASPixelFormat_BGRA, kWidth, kHeight, pixels.data(), nullptr, uint32_t(pixels.size()));
        // Times building the frame and the Deliver call; the loop does not wait for the picture to
        // reach the sink.
        adaptor.input->Deliver(frame.get());
    }
}

// The same hand-off written plainly: a copy into a new block, a slot that keeps the newest,
// a thread that takes it.
void handoff_plain(benchmark::State& state) {
    std::vector<uint8_t> pixels = Picture(size_t{kWidth} * kHeight * 4);
    std::mutex lock;
    std::condition_variable wake;
    void* slot = nullptr;
    bool stop = false;
    std::thread consumer([&] {
        std::unique_lock hold(lock);
        for (;;) {
            // The condition is tested under the lock before sleeping, so a notification sent
            // before the wait began is not lost and a spurious wake-up goes back to sleep.
            wake.wait(hold, [&] { return stop || slot != nullptr; });
            if (stop) return;
            // Emptying the slot under the lock makes this thread the block's one owner, so the
            // producer cannot free it too. The free then runs unlocked and does not hold the
            // producer up.
            void* taken = std::exchange(slot, nullptr);
            hold.unlock();
            std::free(taken);
            hold.lock();
        }
    });
    for (auto _ : state) {
        void* copy = std::malloc(pixels.size());
        std::memcpy(copy, pixels.data(), pixels.size());
        {
            std::lock_guard hold(lock);
            // Frees the block that the consumer has not taken yet; an empty slot gives null, which
            // free ignores. If two pictures arrive before the consumer wakes, the first ends here
            // and the second is handed over.
            std::free(std::exchange(slot, copy));
        }
        wake.notify_one();
    }
    {
        // Setting stop under the lock keeps the consumer from missing it between its test and its
        // sleep. The slot is emptied here because the consumer returns on stop without looking at
        // it.
        std::lock_guard hold(lock);
        stop = true;
        std::free(std::exchange(slot, nullptr));
    }
    wake.notify_one();
    // The consumer uses this function's locals by reference, and destroying a thread that was not
    // joined ends the program.
    consumer.join();
}

void coordinator_miravon(benchmark::State& state) {
    const Framework framework;
    const CMemoryBufferAllocatorGuard allocator;
    const ASNode coordinator([](ITvnUnknown** o) { return CreateASCoordinator(o); });
    const auto pixels = Buffer(allocator.Get(), Picture(size_t{kWidth} * kHeight * 3 / 2));
    // The buffer is given, so the raw pointer and the byte count of 0 go unused. One locked frame
    // serves all iterations, which leaves only Deliver in the loop.
    const auto frame = ASFrame(1, ASPixelFormat_I420, kWidth, kHeight, nullptr, pixels.get(), 0);
    for (auto _ : state)
        coordinator.input->Deliver(frame.get());
}

void coordinator_libyuv(benchmark::State& state) {
    const std::vector<uint8_t> src = Picture(size_t{kWidth} * kHeight * 3 / 2);
    std::vector<uint8_t> dst(1280 * 720 * 3 / 2);
    const uint8_t* y = src.data();
    for (auto _ : state) {
        // Output planes: Y takes 1280 x 720 = 921,600 bytes, U starts there and V at 1,152,000,
        // both with rows of 640 bytes.
        libyuv::I420Scale(y, kWidth, y + kWidth * kHeight, kWidth / 2, y + kWidth * kHeight * 5 / 4, kWidth / 2,
                          kWidth, kHeight, dst.data(), 1280, dst.data() + 1280 * 720, 640,
                          dst.data() + 1280 * 720 * 5 / 4, 640, 1280, 720, libyuv::kFilterBilinear);
        benchmark::ClobberMemory();
    }
}

const bool kGoals = [] {
    // UseRealTime makes the benchmark library add /real_time to the row names, so this goal's name
    // carries that ending and the other three do not. The limit 1 / 1.3 is about 0.77 of the
    // reference's speed.
    bench_goal("share_adaptor_handoff_bgrx_1080p/real_time", 1.0 / 1.3);
    bench_goal("share_coordinator_scale_1080p_to_720p", 1.0 / 1.5);
    bench_goal("share_converter_bgrx_cursor_1080p", 1.0 / 1.3);
    bench_goal("convert_frame_to_i420_bgra_1080p", 1.0 / 1.5);
    return true;
}();

}  // namespace

BENCHMARK(converter_miravon)->Name("share_converter_bgrx_cursor_1080p/miravon");
BENCHMARK(converter_libyuv)->Name("share_converter_bgrx_cursor_1080p/libyuv");
BENCHMARK(to_i420_miravon)->Name("convert_frame_to_i420_bgra_1080p/miravon");
BENCHMARK(to_i420_libyuv)->Name("convert_frame_to_i420_bgra_1080p/libyuv");
// Both hand-off rows use wall-clock time, because the calling thread's CPU time would leave out
// what it spends waiting for a lock.
BENCHMARK(handoff_miravon)->Name("share_adaptor_handoff_bgrx_1080p/miravon")->UseRealTime();
BENCHMARK(handoff_plain)->Name("share_adaptor_handoff_bgrx_1080p/plain")->UseRealTime();
BENCHMARK(coordinator_miravon)->Name("share_coordinator_scale_1080p_to_720p/miravon");
BENCHMARK(coordinator_libyuv)->Name("share_coordinator_scale_1080p_to_720p/libyuv");
