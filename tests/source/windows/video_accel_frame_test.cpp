// GPU-surface frames and their pools on the graphics layer: which sources an allocator
// takes, how frames come back and go out again, how returns age the pool on an injected tick
// (across its wrap too), how the allocator outlives its frames, the 9Ex allocator's NV12
// conversion beside libyuv, the guarded calls' trace, and returns from many threads.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accel_frame_producer.h"
#include "os/gpu/d3d9.h"
#include "os/gpu/gl_context.h"
#include "source/corvane_trace.h"
#include "source/windows/video_accel_frame.h"

namespace Corvane {
namespace video_accel_frame_test {

namespace g = os::gpu;
namespace d9 = os::gpu::d3d9;

class TraceLines final : public ITraceLogObserver {
public:
    TraceLines() { SetLogObserver(0xFFFFFFFF, this); }
    ~TraceLines() { SetLogObserver(0, nullptr); }
    void Log(uint32_t, uint32_t, uint32_t, const char* text) override {
        std::lock_guard hold(lock_);
        lines_.emplace_back(text);
    }
    std::vector<std::string> lines() {
        std::lock_guard hold(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// A decoder's picture: luma within 16..235 and chroma within 16..240, as video range has them.
std::vector<uint8_t> Nv12Pattern(uint32_t w, uint32_t h, uint32_t seed) {
    const size_t luma = size_t(w) * h;
    std::vector<uint8_t> p(luma * 3 / 2);
    for (size_t i = 0; i < p.size(); ++i) {
        const size_t v = i * 7 + seed * 31 + (i / w) * 3;
        p[i] = uint8_t(i < luma ? 16 + v % 220 : 16 + v % 225);
    }
    return p;
}

CVideoAccelFrameBase* Base(IVideoAccelFrame* frame) {
    return static_cast<CVideoAccelFrameBase*>(frame);
}

// Whether a shared handle still names a texture: a destroyed frame's does not.
bool HandleOpens(g::device* device, uint64_t handle) {
    std::shared_ptr<g::texture2d> opened;
    return !g::hr::failed(device->open_shared_resource(handle, &opened));
}

class video_accel_frame : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!g::gl45_available(&why)) GTEST_SKIP() << "no OpenGL 4.5 core here: " << why;
    }
};

TEST_F(video_accel_frame, the_pool_refuses_hands_out_reuses_ages_and_outlives_its_allocator) {
    // The same sequence from an ordinary tick and from one that wraps at 2^32 midway.
    for (uint32_t base : {5000u, 0xFFFFE000u}) {
        SCOPED_TRACE(base);
        uint32_t now = base;
        test::AccelFrameProducer producer([&] { return now; });
        ASSERT_TRUE(producer.ok());
        auto* pool = static_cast<CVideoAccelFrameAllocator_D3d11*>(producer.allocator());
        g::device* device = producer.device().get();
        const std::vector<uint8_t> bgra(64 * 32 * 4, 0x80), nv12 = Nv12Pattern(64, 32, 1);
        const auto source = producer.Decode(g::format::nv12, 64, 32, nv12.data());
        ASSERT_NE(source, nullptr);

        // An R8G8B8A8 source: refused through the interface, nothing made or pooled.
        const auto rgba = producer.Decode(g::format::r8g8b8a8, 64, 32, bgra.data());
        ASSERT_NE(rgba, nullptr);
        {
            g::call_log calls;
            IVideoAccelFrame* refused = reinterpret_cast<IVideoAccelFrame*>(1);
            EXPECT_EQ(pool->GetFrame(rgba.get(), &refused), int32_t(0x80000001));
            EXPECT_EQ(refused, nullptr);
            EXPECT_EQ(calls.count("CreateTexture2D"), 0u);
        }
        EXPECT_EQ(pool->PooledCount(), 0u);

        // Two requests of one size and format: two frames, each with its own shared texture.
        IVideoAccelFrame* a = producer.Hand(source);
        IVideoAccelFrame* b = producer.Hand(source);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b);
        EXPECT_NE(Base(a)->SharedHandle(), Base(b)->SharedHandle());
        EXPECT_EQ(Base(a)->GetRefCount(), 1);
        const uint64_t handleA = Base(a)->SharedHandle();

        // The first one back, then out again with a count of 1 and no new texture.
        EXPECT_EQ(a->Release(), 0u);
        EXPECT_EQ(pool->PooledCount(), 1u);
        // A release at count 0 answers -1 and changes nothing.
        EXPECT_EQ(int32_t(a->Release()), -1);
        EXPECT_EQ(pool->PooledCount(), 1u);
        {
            g::call_log calls;
            IVideoAccelFrame* again = producer.Hand(source);
            EXPECT_EQ(again, a);
            EXPECT_EQ(Base(again)->GetRefCount(), 1);
            EXPECT_EQ(calls.count("CreateTexture2D"), 0u);
        }
        // A frame of another format is a new one, though a frame of the size is pooled.
        const auto bgraSource = producer.Decode(g::format::b8g8r8a8, 64, 32, bgra.data());
        EXPECT_EQ(a->Release(), 0u);
        IVideoAccelFrame* c = producer.Hand(bgraSource);
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c, a);
        EXPECT_EQ(pool->PooledCount(), 1u);

        // Ageing, the last pass having been when the allocator started (base): `b` comes
        // back at base + 5000, `c` 10001 ms after the pass, which runs: `a`, idle 10001 ms,
        // is destroyed; `b` (idle 5001 ms) and `c` itself are kept.
        now = base + 5000;
        EXPECT_EQ(b->Release(), 0u);
        now = base + 10001;
        EXPECT_EQ(c->Release(), 0u);
        EXPECT_EQ(pool->PooledCount(), 2u);
        EXPECT_FALSE(HandleOpens(device, handleA));
        EXPECT_TRUE(HandleOpens(device, Base(b)->SharedHandle()));
        EXPECT_TRUE(HandleOpens(device, Base(c)->SharedHandle()));
        // Within 10 s of that pass none runs, though `b` has idled 15000 ms by then; at
        // 10 s one does: `b` goes, `c`, idle exactly 10000 ms, stays.
        const std::vector<uint8_t> square(32 * 32 * 4, 0x20);
        const auto otherSource = producer.Decode(g::format::b8g8r8a8, 32, 32, square.data());
        IVideoAccelFrame* o = producer.Hand(otherSource);
        ASSERT_NE(o, nullptr);
        now = base + 20000;
        EXPECT_EQ(o->Release(), 0u);
        EXPECT_EQ(pool->PooledCount(), 3u);
        EXPECT_TRUE(HandleOpens(device, Base(b)->SharedHandle()));
        const uint64_t handleB = Base(b)->SharedHandle();
        EXPECT_EQ(producer.Hand(otherSource), o);
        now = base + 20001;
        EXPECT_EQ(o->Release(), 0u);
        EXPECT_EQ(pool->PooledCount(), 2u);
        EXPECT_FALSE(HandleOpens(device, handleB));
        EXPECT_TRUE(HandleOpens(device, Base(c)->SharedHandle()));

        // The allocator given up while frames are out lives until the last is back.
        IVideoAccelFrame* first = producer.Hand(source);
        IVideoAccelFrame* second = producer.Hand(source);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        const uint64_t pooledHandle = Base(c)->SharedHandle();
        const int32_t live = GetLiveObjectCount();
        producer.DropAllocator();
        EXPECT_EQ(first->Release(), 0u);
        EXPECT_EQ(GetLiveObjectCount(), live) << "a frame still out holds the allocator";
        EXPECT_TRUE(HandleOpens(device, pooledHandle));
        EXPECT_EQ(second->Release(), 0u);
        EXPECT_EQ(GetLiveObjectCount(), live - 1) << "the last return destroyed it";
        EXPECT_FALSE(HandleOpens(device, pooledHandle)) << "and its pool";
    }
}

TEST_F(video_accel_frame, frames_answer_their_interfaces_and_textures) {
    test::AccelFrameProducer producer;
    ASSERT_TRUE(producer.ok());
    const std::vector<uint8_t> px(32 * 16 * 4, 0x40);
    const auto source = producer.Decode(g::format::b8g8r8a8, 32, 16, px.data());
    IVideoAccelFrame* frame = producer.Hand(source);
    ASSERT_NE(frame, nullptr);
    void* handle = nullptr;
    EXPECT_EQ(frame->GetSharedHandle(&handle), CORVANE_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), Base(frame)->SharedHandle());
    EXPECT_NE(handle, nullptr);

    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(frame->QueryInterface(IID_IVideoAccelFrameAllocator, &out), CORVANE_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(frame->QueryInterface(IID_IVideoAccelFrame, nullptr), CORVANE_E_POINTER);
    ASSERT_EQ(frame->QueryInterface(IID_IAccelFrameInternal, &out), CORVANE_OK);
    auto* internal = static_cast<IAccelFrameInternal*>(out);
    uint32_t api = 9;
    void* texture = nullptr;
    internal->GetTexture(&api, &texture);
    EXPECT_EQ(api, uint32_t(AccelFrameApi_D3d11));
    ASSERT_NE(texture, nullptr);
    auto* t = static_cast<g::texture2d*>(texture);
    EXPECT_EQ(t->shared_handle(), Base(frame)->SharedHandle());
    EXPECT_EQ(t->desc().fmt, g::format::b8g8r8a8);
    EXPECT_EQ(t->desc().misc_flags & g::misc::shared, g::misc::shared);
    internal->Release();

    // The copy put the decoded picture into the frame: read back through its shared handle.
    std::shared_ptr<g::texture2d> opened;
    ASSERT_EQ(producer.device()->open_shared_resource(Base(frame)->SharedHandle(), &opened), g::hr::ok);
    std::vector<uint8_t> back(px.size());
    ASSERT_TRUE(g::read_texture(*producer.device(), opened, 0, back.data(), 32 * 4));
    EXPECT_EQ(back, px);
    // The whole-resource copy replaces it.
    const std::vector<uint8_t> next(px.size(), 0xC3);
    CopyWholeTextureToAccelFrame(producer.Decode(g::format::b8g8r8a8, 32, 16, next.data()), frame);
    ASSERT_TRUE(g::read_texture(*producer.device(), opened, 0, back.data(), 32 * 4));
    EXPECT_EQ(back, next);
    frame->Release();

    // The factories: a null out, then a frame returned to the recycler its creator named.
    EXPECT_EQ(CreateVideoAccelFrameAllocatorD3d11(producer.device(), nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(CreateVideoAccelFrameD3d11(producer.device().get(), g::format::nv12, 16, 16, nullptr, nullptr),
              CORVANE_E_INVALIDARG);
    CRecycler named("stand-alone");
    IVideoAccelFrame* alone = nullptr;
    ASSERT_EQ(CreateVideoAccelFrameD3d11(producer.device().get(), g::format::nv12, 16, 16, &named, &alone),
              CORVANE_OK);
    EXPECT_EQ(alone->Release(), 0u);
    EXPECT_EQ(named.GetFreeCount(), 1u);
    EXPECT_EQ(CreateVideoAccelFrameD3d11(producer.device().get(), g::format::nv12, 15, 16, &named, &alone),
              CORVANE_E_FAIL)
        << "an NV12 texture of odd width cannot be made";
}

// ---- Direct3D 9Ex ----

std::shared_ptr<d9::device> MakeDevice9Ex() {
    std::shared_ptr<d9::direct3d> d3d;
    if (d9::hr::failed(d9::direct3d_create9ex(d9::kSdkVersion, &d3d)) || d3d == nullptr) return nullptr;
    d9::present_parameters pp;
    pp.back_buffer_width = 64;
    pp.back_buffer_height = 64;
    std::shared_ptr<d9::device> d;
    if (d9::hr::failed(d3d->create_device_ex(0, d9::create::hardware_vertexprocessing, &pp, &d)))
        return nullptr;
    return d;
}

class video_accel_frame_9ex : public video_accel_frame {
protected:
    void SetUp() override {
        video_accel_frame::SetUp();
        if (IsSkipped()) return;
        d9::machine_plan plan;
        plan.profile.fourcc_surfaces = {d9::fourcc("NV12")};
        machine_ = std::make_unique<d9::machine_scope>(plan);
        device_ = MakeDevice9Ex();
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override {
        device_.reset();
        machine_.reset();
    }
    std::shared_ptr<d9::surface> Nv12Surface(uint32_t w, uint32_t h, const std::vector<uint8_t>& nv12) {
        std::shared_ptr<d9::surface> s;
        EXPECT_EQ(device_->create_offscreen_plain_surface(w, h, d9::fourcc_format("NV12"),
                                                          d9::pool::default_pool, &s),
                  d9::hr::ok);
        if (s == nullptr) return nullptr;
        d9::locked_rect lr;
        EXPECT_EQ(s->lock_rect(&lr, nullptr, 0), d9::hr::ok);
        for (uint32_t y = 0; y < h * 3 / 2; ++y)
            std::memcpy(lr.bits + size_t(y) * lr.pitch, &nv12[size_t(y) * w], w);
        s->unlock_rect();
        return s;
    }

    std::unique_ptr<d9::machine_scope> machine_;
    std::shared_ptr<d9::device> device_;
};

TEST_F(video_accel_frame_9ex, an_nv12_surface_becomes_a_32_bit_frame_converted_as_libyuv_does) {
    constexpr uint32_t w = 48, h = 32;
    const std::vector<uint8_t> nv12 = Nv12Pattern(w, h, 3);
    const auto source = Nv12Surface(w, h, nv12);
    ASSERT_NE(source, nullptr);
    IVideoAccelFrameAllocator* allocator = nullptr;
    ASSERT_EQ(CreateVideoAccelFrameAllocatorD3d9Ex("test 9Ex pool", device_, &allocator), CORVANE_OK);
    EXPECT_EQ(static_cast<CVideoAccelFrameAllocator_D3d9Ex*>(allocator)->GetName(), "test 9Ex pool");

    IVideoAccelFrame* frame = nullptr;
    ASSERT_EQ(allocator->GetFrame(source.get(), &frame), CORVANE_OK);
    auto* ex = static_cast<CVideoAccelFrame_D3d9Ex*>(static_cast<CVideoAccelFrameBase*>(frame));
    const d9::surface_desc desc = ex->Surface()->desc();
    EXPECT_EQ(desc.fmt, d9::format::a8r8g8b8);
    EXPECT_EQ(desc.usage & d9::usage::render_target, d9::usage::render_target);
    EXPECT_EQ(desc.width, w);
    EXPECT_EQ(desc.height, h);
    EXPECT_NE(ex->SharedHandle(), 0u);
    void* out = nullptr;
    ASSERT_EQ(frame->QueryInterface(IID_IAccelFrameInternal, &out), CORVANE_OK);
    uint32_t api = 9;
    void* texture = nullptr;
    static_cast<IAccelFrameInternal*>(out)->GetTexture(&api, &texture);
    static_cast<IAccelFrameInternal*>(out)->Release();
    EXPECT_EQ(api, uint32_t(AccelFrameApi_D3d9Ex));
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(static_cast<d9::texture*>(texture)->level_count(), 1u);

    ASSERT_TRUE(CopySurfaceToAccelFrame(source, frame));
    std::vector<uint8_t> got(size_t(w) * h * 4), want(size_t(w) * h * 4);
    ASSERT_TRUE(d9::read_surface(*device_, ex->Surface(), got.data(), w * 4));
    libyuv::NV12ToARGB(nv12.data(), int(w), nv12.data() + size_t(w) * h, int(w), want.data(), int(w) * 4,
                       int(w), int(h));
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (i % 4 != 3) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
    EXPECT_LE(worst, 2);

    // A 32-bit source of the size takes the same (32-bit) frame back from the pool; other
    // formats are refused.
    frame->Release();
    std::shared_ptr<d9::surface> argb, x8;
    ASSERT_EQ(
        device_->create_offscreen_plain_surface(w, h, d9::format::a8r8g8b8, d9::pool::default_pool, &argb),
        d9::hr::ok);
    ASSERT_EQ(
        device_->create_offscreen_plain_surface(w, h, d9::format::x8r8g8b8, d9::pool::default_pool, &x8),
        d9::hr::ok);
    IVideoAccelFrame* again = nullptr;
    ASSERT_EQ(allocator->GetFrame(argb.get(), &again), CORVANE_OK);
    EXPECT_EQ(again, frame);
    IVideoAccelFrame* refused = nullptr;
    EXPECT_EQ(allocator->GetFrame(x8.get(), &refused), CORVANE_E_FAIL);
    again->Release();
    allocator->Release();
    EXPECT_FALSE(CopySurfaceToAccelFrame(source, nullptr));
}

TEST_F(video_accel_frame_9ex, a_raising_driver_call_is_traced_and_counts_as_a_failure) {
    const auto source = Nv12Surface(16, 16, Nv12Pattern(16, 16, 0));
    IVideoAccelFrameAllocator* allocator = nullptr;
    ASSERT_EQ(CreateVideoAccelFrameAllocatorD3d9Ex("raising", device_, &allocator), CORVANE_OK);
    TraceLines trace;
    g::fault_plan raise;
    raise.raise_in = "CreateTexture";
    g::set_faults(raise);
    IVideoAccelFrame* frame = nullptr;
    EXPECT_EQ(allocator->GetFrame(source.get(), &frame), CORVANE_E_FAIL);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(CreateVideoAccelFrameD3d9Ex(device_.get(), 16, 16, nullptr, &frame), CORVANE_E_FAIL);
    g::clear_faults();
    EXPECT_EQ(static_cast<CVideoAccelFrameAllocator_D3d9Ex*>(allocator)->PooledCount(), 0u);
    const std::vector<std::string> lines = trace.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "SafeCreateTexture() occur an exception! f[source/windows/videoaccelframe] l[43]");
    // Once the driver behaves, the same request succeeds.
    ASSERT_EQ(allocator->GetFrame(source.get(), &frame), CORVANE_OK);
    frame->Release();
    allocator->Release();
}

// ---- threads ----

TEST_F(video_accel_frame, frames_come_back_on_many_threads_while_the_pool_ages) {
    std::atomic<uint32_t> now{0xFFFF0000u};
    test::AccelFrameProducer producer([&] { return now.fetch_add(997) + 997; });
    ASSERT_TRUE(producer.ok());
    const auto nv12 = Nv12Pattern(32, 16, 2);
    const std::vector<uint8_t> bgra(32 * 16 * 4, 9);
    const std::shared_ptr<g::texture2d> sources[2] = {
        producer.Decode(g::format::nv12, 32, 16, nv12.data()),
        producer.Decode(g::format::b8g8r8a8, 32, 16, bgra.data())};
    std::mutex outLock;
    std::set<IVideoAccelFrame*> out;  // a frame handed out twice at once is a pool fault
    std::atomic<int> doubled{0}, failed{0};
    const int live = GetLiveObjectCount();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 150; ++i) {
                    IVideoAccelFrame* frame = nullptr;
                    if (producer.allocator()->GetFrame(sources[(t + i) % 2].get(), &frame) != CORVANE_OK) {
                        ++failed;
                        continue;
                    }
                    {
                        std::lock_guard hold(outLock);
                        if (!out.insert(frame).second) ++doubled;
                    }
                    {
                        std::lock_guard hold(outLock);
                        out.erase(frame);
                    }
                    frame->Release();  // on this thread, not the one that made the allocator
                }
            });
        }
        for (auto& t : threads)
            t.join();
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(doubled.load(), 0);
    const uint32_t pooled =
        static_cast<CVideoAccelFrameAllocator_D3d11*>(producer.allocator())->PooledCount();
    EXPECT_GE(pooled, 1u);
    EXPECT_LE(pooled, 8u) << "at most one frame per thread in flight, of each format";
    producer.DropAllocator();
    EXPECT_EQ(GetLiveObjectCount(), live - 1);
}

}  // namespace
}  // namespace Corvane
