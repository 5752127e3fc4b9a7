// GPU-surface frames through the render node on a real window under Xvfb: what the node
// tells its source about accelerated input on each back-end, and a test producer's NV12 and
// BGRA frames, carrying only the GPU-surface attribute, drawn through the Direct3D 11 Accel
// pictures without any CPU map, read back by another X client and compared with the same
// pixels delivered from memory; snapshots of a GPU frame read it back through GDI memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accel_frame_producer.h"
#include "gdi_test_support.h"
#include "os/gpu/gl_context.h"
#include "os/gpu/topology.h"
#include "render_fakes.h"
#include "shown_window.h"
#include "source/content.h"
#include "source/global_context.h"
#include "source/pins.h"
#include "source/windows/draw_d3d9.h"
#include "source/windows/render_context.h"
#include "source/windows/video_renderer.h"
#include "support/service_fixture.h"
#include "support/x_client.h"

namespace Corvane {
namespace video_renderer_accel_test {

namespace g = os::gpu;

// Delivers pictures to a render node and judges them by what reaches the window. MakeOn must run
// first, as it builds the node and ties it to one back-end; GpuFrame or MemoryFrame then wraps a
// picture for Deliver, ReadWindow fetches the pixels and WorstChannel gives the largest
// difference. Call logs opened around a delivery show which graphics calls it took, so where a log
// begins decides what its counts mean. The fixture owns the window, the node and the process-wide
// makers that TearDown puts back.
constexpr int32_t kW = 64, kH = 32;

// The seed moves luma by 40 and the chroma by 10, so pictures of different seeds are easy to tell
// apart. Luma stays within 16..235; with seeds 1 to 3 the chroma stays within 70..190, so nothing
// wraps in a byte.
std::vector<uint8_t> Nv12Picture(uint32_t seed) {
    // 2048 luma bytes, then 1024 of interleaved chroma: 16 rows of 32 pairs, each row as long as a
    // luma row.
    std::vector<uint8_t> p(size_t(kW) * kH * 3 / 2);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x)
            p[size_t(y) * kW + x] = uint8_t(16 + (x * 3 + y * 5 + seed * 40) % 220);
    // Chroma in gentle ramps, as in a picture: the GPU samples it between its sites, the
    // processor's conversion at the nearest one.
    uint8_t* uv = p.data() + size_t(kW) * kH;
    for (int32_t y = 0; y < kH / 2; ++y)
        for (int32_t x = 0; x < kW / 2; ++x) {
            uv[size_t(y) * kW + 2 * x] = uint8_t(60 + x + seed * 10);
            uv[size_t(y) * kW + 2 * x + 1] = uint8_t(200 - y - seed * 10);
        }
    return p;
}

// Seeds 1 and 2 differ by 57 modulo 256 in each colour byte, that is by 57 or 199, far above the
// limit of 8 used to tell pictures apart. Alpha stays opaque.
std::vector<uint8_t> BgraPicture(uint32_t seed) {
    std::vector<uint8_t> p(size_t(kW) * kH * 4);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = (i % 4 == 3) ? 255 : uint8_t((i * 11 + seed * 57) & 0xFF);
    return p;
}

// Works on the three low bytes of a pixel and ignores the top one. A size mismatch answers 256,
// more than two bytes can differ by, so it fails every upper limit.
int WorstChannel(const test::Rgb& a, const test::Rgb& b) {
    if (a.width != b.width || a.height != b.height) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.px.size(); ++i)
        for (int s = 0; s < 24; s += 8)
            worst = std::max(worst, std::abs(int((a.px[i] >> s) & 0xFF) - int((b.px[i] >> s) & 0xFF)));
    return worst;
}

class video_renderer_accel : public ::testing::Test {
protected:
    void SetUp() override {
        MIRAVON_REQUIRE_SERVICE("xvfb");
        std::string why;
        if (!g::gl45_available(&why)) GTEST_SKIP() << "no OpenGL 4.5 core here: " << why;
        ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK);
        // TearDown also runs after a skip or a failed assertion in SetUp; this flag keeps it from
        // calling Uninit without a successful Init.
        content_ = true;
        win =
            std::make_unique<test::ShownWindow>(os::ui::rect{1500, 200, kW, kH}, "MiravonAccelRendererTest");
        // ShownWindow reports no error of its own: the handle stays 0 if its thread did not start
        // or the window was not created or shown.
        ASSERT_NE(win->handle, 0u);
        reader = std::make_unique<miravon::test::x_client>();  // on the fixture's display
        reader->keep_off_screen(win->handle);
    }
    // The node goes before the window it draws on. The context maker and slot makers are
    // process-wide, so they are restored here or the next test would inherit them.
    void TearDown() override {
        renderer.Reset();
        win.reset();
        SetDrawContextMaker({});
        CGlobalContext::Instance().SetExternalSlotMakers(CGlobalContext::BuiltInSlotMakers());
        if (content_) GetContent(0)->Uninit();
    }

    // The node on the window, drawing only through `backend`.
    void MakeOn(DrawBackend only) {
        renderer.Reset();
        // Refusing the other back-ends means the node cannot quietly fall back to one and pass the
        // test with it. `only` is captured by value because the maker stays installed after this
        // method returns.
        SetDrawContextMaker([only](DrawBackend backend, const DrawContextArgs& args, IDrawContext** out) {
            return backend == only && MakeDefaultDrawContext(backend, args, out);
        });
        IVideoRenderer* made = nullptr;
        // Created on the thread that owns the window.
        ASSERT_EQ(win->ui.call([&] { return CreateVideoRenderer(false, win->handle, nullptr, &made); }),
                  CORVANE_OK);
        renderer = CTvnPtr<IVideoRenderer>(made);
    }
    // Takes over the caller's reference to `accel`, so a test must not release it again. The shape
    // has no memory buffer: the pixels can come only from the GPU surface.
    IContainer* GpuFrame(IVideoAccelFrame* accel, uint32_t format) {
        test::VideoFrameShape shape;
        shape.format = format;
        shape.width = kW, shape.height = kH;
        shape.valid = {0, 0, kW, kH};
        shape.accel = accel;
        IContainer* frame = test::MakeVideoFrame(frames, shape);
        accel->Release();  // the frame holds it now
        return frame;
    }
    // Rows are copied as one packed block, so `pixels` must have exactly the format's size: 3072
    // bytes for NV12, 8192 for BGRA.
    IContainer* MemoryFrame(const std::vector<uint8_t>& pixels, uint32_t format) {
        test::VideoFrameShape shape;
        shape.format = format;
        shape.width = kW, shape.height = kH;
        shape.valid = {0, 0, kW, kH};
        shape.buffer = frames.Buffer(uint32_t(pixels.size()));
        uint8_t* data = nullptr;
        shape.buffer->GetData(&data);
        std::memcpy(data, pixels.data(), pixels.size());
        return test::MakeVideoFrame(frames, shape);
    }
    // The window as another client reads it, once two reads in a row agree (the server
    // shows a present once its swap has reached it).
    test::Rgb ReadWindow() {
        // Starts empty, so the first read can never match and at least two are made. After 50
        // reads without agreement the last one is returned, and the caller's comparison decides.
        test::Rgb previous;
        for (int attempt = 0; attempt < 50; ++attempt) {
            test::Rgb now{kW, kH, {}};
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 0; x < kW; ++x)
                    now.px.push_back(reader->pixel(win->handle, x, y));
            if (now.px == previous.px) return now;
            previous = std::move(now);
        }
        return previous;
    }

    test::Frames frames;
    std::unique_ptr<test::ShownWindow> win;
    std::unique_ptr<miravon::test::x_client> reader;
    CTvnPtr<IVideoRenderer> renderer;

private:
    bool content_ = false;
};

TEST_F(video_renderer_accel, only_a_direct3d_11_context_offers_accelerated_input_with_its_adapter) {
    test::AccelFrameProducer producer;
    ASSERT_TRUE(producer.ok());
    // The producer's adapter is the reference that the Direct3D 11 node's answer must match.
    const g::luid adapter = producer.device()->get_adapter()->desc().id;
    struct row {
        const char* name;
        DrawBackend backend;
        uint32_t kind;
    };
    const row rows[] = {
        {"Direct3D 11", DrawBackend_D3d11, 3},
        {"GDI", DrawBackend_Gdi, 0},
        {"Direct3D 9", DrawBackend_D3d9, 0},
        {"Direct3D 9Ex", DrawBackend_D3d9Ex, 0},
    };
    // The Direct3D 9 runtime's loader, which the program registers.
    ExternalSlotMakers makers = CGlobalContext::BuiltInSlotMakers();
    // Must be installed before MakeOn builds the Direct3D 9 nodes.
    makers.d3d9Loader = &CD3d9Loader::Make;
    CGlobalContext::Instance().SetExternalSlotMakers(makers);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        MakeOn(r.backend);
        ASSERT_TRUE(renderer);
        CTvnPtr<IVideoAccelInput> input;
        ASSERT_EQ(input.Query(renderer.get(), IID_IVideoAccelInput), CORVANE_OK);
        // Preset to values no row expects, so the zeros of the other back-ends must really have
        // been written.
        uint32_t kind = 9, luid[2] = {7, 7};
        ASSERT_EQ(input->QueryAccelSupport(&kind, luid), CORVANE_OK);
        EXPECT_EQ(kind, r.kind);
        if (r.kind == 3) {
            // The high part comes first here, the reverse of the field order in the Windows LUID
            // structure.
            EXPECT_EQ(int32_t(luid[0]), adapter.high);
            EXPECT_EQ(luid[1], adapter.low);
        } else {
            EXPECT_EQ(luid[0], 0u);
            EXPECT_EQ(luid[1], 0u);
        }
    }
}

TEST_F(video_renderer_accel, gpu_frames_draw_without_a_cpu_map_as_the_same_pixels_from_memory_do) {
    MakeOn(DrawBackend_D3d11);
    test::AccelFrameProducer producer;
    ASSERT_TRUE(producer.ok());
    struct row {
        const char* name;
        uint32_t videoFormat;
        g::format textureFormat;
        std::vector<uint8_t> (*picture)(uint32_t);
    };
    const row rows[] = {
        {"NV12", VideoPixelFormat_NV12, g::format::nv12, Nv12Picture},
        {"BGRA", VideoPixelFormat_BGRA32, g::format::b8g8r8a8, BgraPicture},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> picture = r.picture(1), other = r.picture(2);
        test::Rgb fromMemory;
        {
            // ReadWindow is inside the log's scope, so uploads made while drawing count too,
            // whichever of the two calls does them.
            g::call_log calls;
            ASSERT_EQ(renderer->Deliver(MemoryFrame(picture, r.videoFormat)), CORVANE_OK);
            fromMemory = ReadWindow();
            EXPECT_GT(calls.count("Map") + calls.count("UpdateSubresource"), 0u)
                << "memory frames are uploaded";
        }
        // Something else on screen, then the same picture from the GPU.
        ASSERT_EQ(renderer->Deliver(MemoryFrame(other, r.videoFormat)), CORVANE_OK);
        EXPECT_GT(WorstChannel(ReadWindow(), fromMemory), 8) << "the pictures must differ";
        test::Rgb fromGpu;
        {
            // Opened before Decode and Hand, so the ban on Map covers the producer's work as well
            // as the node's.
            g::call_log calls;
            const auto decoded = producer.Decode(r.textureFormat, kW, kH, picture.data());
            ASSERT_NE(decoded, nullptr);
            IVideoAccelFrame* accel = producer.Hand(decoded);
            ASSERT_NE(accel, nullptr);
            ASSERT_EQ(renderer->Deliver(GpuFrame(accel, r.videoFormat)), CORVANE_OK);
            fromGpu = ReadWindow();
            EXPECT_EQ(calls.count("Map"), 0u) << "no CPU copy of a GPU frame";
            EXPECT_GT(calls.count("CreateTexture2D"), 0u)
                << "a GPU frame after a memory frame makes a new picture";
            EXPECT_GT(calls.count("OpenSharedResource"), 0u);
        }
        EXPECT_LE(WorstChannel(fromGpu, fromMemory), 1);

        // The next GPU frame of the same shape reuses the picture.
        {
            g::call_log calls;
            const auto decoded = producer.Decode(r.textureFormat, kW, kH, other.data());
            IVideoAccelFrame* accel = producer.Hand(decoded);
            ASSERT_NE(accel, nullptr);
            // Taken after Decode and Hand, so only a texture made by Deliver itself could raise
            // the count.
            const size_t made = calls.count("CreateTexture2D");  // the decoded texture, maybe a new frame
            ASSERT_EQ(renderer->Deliver(GpuFrame(accel, r.videoFormat)), CORVANE_OK);
            EXPECT_EQ(calls.count("CreateTexture2D"), made);
            EXPECT_EQ(calls.count("Map"), 0u);
        }
        // A reused picture that kept its old content would still match `fromMemory`; a large
        // difference shows the new frame was copied in.
        EXPECT_GT(WorstChannel(ReadWindow(), fromMemory), 8);
    }
}

TEST_F(video_renderer_accel, a_snapshot_of_a_gpu_frame_reads_it_back_through_gdi_memory) {
    MakeOn(DrawBackend_D3d11);
    test::AccelFrameProducer producer;
    ASSERT_TRUE(producer.ok());
    const std::vector<uint8_t> picture = Nv12Picture(3);
    const auto decoded = producer.Decode(g::format::nv12, kW, kH, picture.data());
    IVideoAccelFrame* accel = producer.Hand(decoded);
    ASSERT_NE(accel, nullptr);
    ASSERT_EQ(renderer->Deliver(GpuFrame(accel, VideoPixelFormat_NV12)), CORVANE_OK);
    const test::Rgb window = ReadWindow();

    CTvnPtr<IVideoSnapshot> snapshot;
    ASSERT_EQ(snapshot.Query(renderer.get(), IID_IVideoSnapshot), CORVANE_OK);
    os::gdi::bitmap* shot = nullptr;
    // Starts after the frame was delivered and read from the window, so the Map counted below
    // belongs to the snapshot.
    g::call_log calls;
    ASSERT_EQ(snapshot->SnapshotFrame(&shot), CORVANE_OK);
    EXPECT_GT(calls.count("Map"), 0u) << "read back through a staging texture";
    const test::Rgb alone = test::RgbOfBitmap(shot);
    // One level looser than the window comparison, as the snapshot is converted by the processor,
    // which takes the nearest chroma site where the GPU interpolates.
    EXPECT_LE(WorstChannel(alone, window), 2);
}

}  // namespace
}  // namespace Corvane
