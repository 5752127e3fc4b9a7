// The video render node on a real window under Xvfb, drawing through the GDI back-end (and
// through scripted back-ends where device states matter): where frames are drawn in each
// mode, what the window and the snapshots show (ImageMagick reads the window as another
// client), pictures over and under the frame, sizes, refusals, and mode switches while the
// task worker draws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gdi_test_support.h"
#include "os/ui/window.h"
#include "render_fakes.h"
#include "source/bitmap_helpers.h"
#include "source/content.h"
#include "source/global_context.h"
#include "source/windows/video_renderer.h"
#include "support/service_fixture.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"
#include "support/ui_test_window.h"
#include "support/ui_thread.h"
#include "support/x_client.h"

namespace Corvane {
namespace video_renderer_test {

using test::Rgb;

constexpr int32_t kW = 96, kH = 48;

struct Yuv {
    uint8_t y, u, v;
    uint32_t rgb;  // what BT.601 limited range makes of it
};
constexpr Yuv kRed{81, 90, 240, 0xFF0000};
constexpr Yuv kGreen{145, 54, 34, 0x00FF00};
constexpr Yuv kBlue{41, 240, 110, 0x0000FF};
constexpr Yuv kWhite{235, 128, 128, 0xFFFFFF};

// Within the rounding of a YUV conversion, channel by channel.
bool Near(uint32_t a, uint32_t b) {
    for (int s = 0; s < 24; s += 8)
        if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > 8) return false;
    return true;
}

// A one-colour I420 frame.
IContainer* SolidFrame(test::Frames& frames, uint32_t width, uint32_t height, const Yuv& c, uint32_t rotation = 0) {
    const uint32_t luma = width * height;
    IMemoryBuffer* buffer = frames.Buffer(luma * 3 / 2, c.y);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memset(data + luma, c.u, luma / 4);
    std::memset(data + luma + luma / 4, c.v, luma / 4);
    test::VideoFrameShape shape;
    shape.width = width, shape.height = height;
    shape.valid = {0, 0, int32_t(width), int32_t(height)};
    shape.rotation = rotation;
    shape.buffer = buffer;
    return test::MakeVideoFrame(frames, shape);
}

// Every size change the renderer reports, as (w, h) → (w, h).
class SizeLog final : public IVideoSizeSink {
public:
    void OnVideoSizeChanged(const uint32_t* previous, const uint32_t* current) override {
        std::lock_guard hold(lock_);
        changes_.push_back({previous[0], previous[1], current[0], current[1]});
    }
    std::vector<std::vector<uint32_t>> changes() {
        std::lock_guard hold(lock_);
        return changes_;
    }

private:
    std::mutex lock_;
    std::vector<std::vector<uint32_t>> changes_;
};

// A task on the shared worker that holds it until opened, and one that says the worker
// reached it (so every task queued before has run).
class Gate final : public ITaskSink {
public:
    void Run() override { opened_.wait_for(std::chrono::seconds(20)); }
    void Cancel() override {}
    void Open() { open_.set_value(); }

private:
    std::promise<void> open_;
    std::shared_future<void> opened_ = open_.get_future().share();
};
class Marker final : public ITaskSink {
public:
    void Run() override { reached_.set_value(); }
    void Cancel() override {}
    bool Wait() { return future_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

private:
    std::promise<void> reached_;
    std::future<void> future_ = reached_.get_future();
};

using CTaskWorkerGuard =
    CSharedServiceGuard<ITaskWorker, &CGlobalContext::AcquireTaskWorker, &CGlobalContext::ReleaseTaskWorker>;

// The window the renderer draws into: its paint repaints the renderer, as the program's
// render window does.
class RenderWindow final : public miravon::test::recording<os::ui::window> {
public:
    std::atomic<IVideoRenderer*> renderer{nullptr};

protected:
    intptr_t on_message(uint32_t id, uintptr_t wp, intptr_t lp) override {
        if (id == os::ui::wm::paint)
            if (IVideoRenderer* r = renderer.load()) r->Repaint();
        return recording::on_message(id, wp, lp);
    }
};

class video_renderer : public ::testing::Test {
protected:
    void SetUp() override {
        MIRAVON_REQUIRE_SERVICE("xvfb");
        ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK);
        content_ = true;
        gdi_ = std::make_unique<test::GdiBackend>();
        ui = std::make_unique<miravon::test::ui_thread>();
        ASSERT_TRUE(ui->ok());
        ui->on_stop([this] { window.reset(); });
        handle = ui->call([&] {
            os::ui::create_params p;
            p.class_name = "MiravonVideoRendererTest";
            p.title = "video renderer";
            p.styles = os::ui::style::popup;
            p.bounds = {1400, 300, kW, kH};
            return window->create(p) ? window->handle() : os::ui::window_handle(0);
        });
        ASSERT_NE(handle, 0u);
        reader = std::make_unique<miravon::test::x_client>();
        reader->keep_off_screen(handle);
    }
    void TearDown() override {
        if (ui && ui->ok()) ui->call([&] { return window->renderer.exchange(nullptr) != nullptr; });
        renderer.Reset();
        if (ui) ui->stop();
        if (content_) GetContent(0)->Uninit();
        gdi_.reset();
    }

    bool Show(bool visible) {
        return ui->call([&] { return window->show(visible); });
    }
    // A renderer on the window, made on the window's thread; the window repaints it.
    int32_t Make(bool flipMode = false) {
        IVideoRenderer* made = nullptr;
        const int32_t result = ui->call([&] { return CreateVideoRenderer(flipMode, handle, &sizes, &made); });
        renderer = CTvnPtr<IVideoRenderer>(made);
        window->renderer.store(made);
        return result;
    }
    template <class I>
    CTvnPtr<I> As(const TVNGUID& iid) {
        CTvnPtr<I> out;
        EXPECT_EQ(out.Query(renderer.get(), iid), CORVANE_OK);
        return out;
    }
    // Paints the window now if it waits for a paint (after every task queued for it); the
    // paints it has had.
    size_t SettlePaints() {
        return ui->call([&] {
            window->update();
            return window->count(os::ui::wm::paint);
        });
    }
    uint32_t Pixel(int x, int y) { return reader->pixel(handle, x, y); }
    IContainer* Current() {
        IContainer* frame = nullptr;
        EXPECT_EQ(As<IVideoSnapshot>(IID_IVideoSnapshot)->GetCurrentFrame(&frame), CORVANE_OK);
        if (frame) frame->Release();  // the test's frames keep it alive
        return frame;
    }

    SizeLog sizes;  // reached from the renderer: declared before it
    test::Frames frames;
    std::unique_ptr<miravon::test::ui_thread> ui;
    std::unique_ptr<RenderWindow> window = std::make_unique<RenderWindow>();
    os::ui::window_handle handle = 0;
    std::unique_ptr<miravon::test::x_client> reader;
    CTvnPtr<IVideoRenderer> renderer;

private:
    bool content_ = false;
    std::unique_ptr<test::GdiBackend> gdi_;  // what the window shows is drawn through GDI
};

TEST_F(video_renderer, mode_0_draws_at_once_letterboxed_over_the_background_and_lays_out_the_frame) {
    ASSERT_TRUE(Show(true));
    ASSERT_EQ(Make(), CORVANE_OK);
    const uint8_t blue[4] = {0, 0, 255, 255};
    ASSERT_EQ(renderer->SetBkColor(blue), CORVANE_OK);
    ASSERT_EQ(renderer->SetFitMode(1), CORVANE_OK);
    IContainer* frame = SolidFrame(frames, 48, 48, kRed);
    ASSERT_EQ(renderer->Deliver(frame), CORVANE_OK);
    EXPECT_PRED2(Near, Pixel(kW / 2, kH / 2), kRed.rgb);
    EXPECT_EQ(Pixel(5, kH / 2), 0x0000FFu);  // the bars
    EXPECT_EQ(Pixel(kW - 5, kH / 2), 0x0000FFu);

    EXPECT_EQ(Current(), frame);
    uint32_t count = 0;
    ASSERT_EQ(As<IVideoStatistics>(IID_IVideoStatistics)->GetFrameCount(&count), CORVANE_OK);
    EXPECT_EQ(count, 1u);
    CorvaneSize frameSize, windowSize;
    CorvaneRect source, dest;
    ASSERT_EQ(As<IVideoSnapshot>(IID_IVideoSnapshot)->GetLayout(&frameSize, &source, &windowSize, &dest), CORVANE_OK);
    EXPECT_EQ(frameSize, (CorvaneSize{48, 48}));
    EXPECT_EQ(windowSize, (CorvaneSize{kW, kH}));
    EXPECT_EQ(source, (CorvaneRect{0, 0, 48, 48}));
    EXPECT_EQ(dest, (CorvaneRect{24, 0, 48, 48}));
    uint8_t back[4] = {};
    ASSERT_EQ(renderer->GetBkColor(back), CORVANE_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(blue, blue + 4));

    // The application's colour: a 32-bit 0xFF000000 is opaque black.
    const uint32_t opaqueBlack = 0xFF000000;
    ASSERT_EQ(renderer->SetBkColor(reinterpret_cast<const uint8_t*>(&opaqueBlack)), CORVANE_OK);
    ASSERT_EQ(renderer->Repaint(), CORVANE_OK);
    EXPECT_EQ(Pixel(5, kH / 2), 0x000000u);
    EXPECT_PRED2(Near, Pixel(kW / 2, kH / 2), kRed.rgb);
}

// Reads the window as ImageMagick's import sees it and compares it with `expected` by
// ImageMagick's own count of differing pixels.
int64_t MagickDifferingPixels(os::ui::window_handle window, const Rgb& expected) {
    miravon::test::temp_dir dir;
    {
        std::FILE* f = std::fopen((dir / "snapshot.rgb").c_str(), "wb");
        if (f == nullptr) return -1;
        for (uint32_t v : expected.px) {
            const uint8_t rgb[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            std::fwrite(rgb, 1, 3, f);
        }
        std::fclose(f);
    }
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    const std::string size = std::to_string(expected.width) + "x" + std::to_string(expected.height);
    const std::string grab = "/usr/bin/import -silent -window " + std::string(id) + " " + (dir / "window.png") +
                             " 2>/dev/null";
    if (std::system(grab.c_str()) != 0) return -1;
    const std::string cmp = "/usr/bin/compare -metric AE -size " + size + " -depth 8 rgb:" + (dir / "snapshot.rgb") +
                            " " + (dir / "window.png") + " null: 2>&1";
    std::FILE* p = popen(cmp.c_str(), "r");
    if (p == nullptr) return -1;
    char out[128] = {};
    const size_t n = std::fread(out, 1, sizeof out - 1, p);
    pclose(p);
    out[n] = 0;
    char* end = nullptr;
    const double differing = std::strtod(out, &end);
    return end == out ? -1 : int64_t(differing);
}

TEST_F(video_renderer, snapshots_show_what_the_window_shows_and_the_frame_alone) {
    if (std::system("test -x /usr/bin/import && test -x /usr/bin/compare") != 0)
        MIRAVON_SKIP_NOT_INSTALLED("ImageMagick's import and compare");
    ASSERT_TRUE(Show(true));
    ASSERT_EQ(Make(), CORVANE_OK);
    const uint8_t grey[4] = {90, 90, 90, 255};
    renderer->SetBkColor(grey);
    renderer->SetFitMode(1);
    auto snapshot = As<IVideoSnapshot>(IID_IVideoSnapshot);
    os::gdi::bitmap* none = reinterpret_cast<os::gdi::bitmap*>(1);
    EXPECT_EQ(snapshot->SnapshotFrame(&none), CORVANE_FALSE);
    EXPECT_EQ(none, nullptr);

    // A frame of four quadrants, so that a misplaced or turned picture shows.
    constexpr uint32_t fw = 32, fh = 32;
    IContainer* frame = SolidFrame(frames, fw, fh, kWhite);
    uint8_t* data = GetVideoFrameData(frame);
    for (uint32_t y = 0; y < fh / 2; ++y)
        std::memset(data + y * fw, 41, fw / 2);  // a dark top-left quadrant
    ASSERT_EQ(renderer->Deliver(frame), CORVANE_OK);

    os::gdi::bitmap* shot = nullptr;
    ASSERT_EQ(snapshot->SnapshotWindow(&shot), CORVANE_OK);
    const Rgb window = test::RgbOfBitmap(shot);
    ASSERT_EQ(window.width, kW);
    ASSERT_EQ(window.height, kH);
    EXPECT_EQ(MagickDifferingPixels(handle, window), 0);

    // The frame alone at its own size, whatever the window does with it.
    ASSERT_EQ(snapshot->SnapshotFrame(&shot), CORVANE_OK);
    const Rgb alone = test::RgbOfBitmap(shot);
    ASSERT_EQ(alone.width, int32_t(fw));
    ASSERT_EQ(alone.height, int32_t(fh));
    EXPECT_PRED2(Near, alone.at(4, 4), 0x1D1D1Du);
    EXPECT_PRED2(Near, alone.at(fw - 4, 4), kWhite.rgb);
    EXPECT_PRED2(Near, alone.at(4, fh - 4), kWhite.rgb);
    EXPECT_PRED2(Near, window.at(kW / 2 - 20, 4), 0x1D1D1Du);
    EXPECT_PRED2(Near, window.at(kW / 2 + 20, 4), kWhite.rgb);
}

TEST_F(video_renderer, refuses_bad_arguments_and_frames_it_cannot_show) {
    ASSERT_EQ(Make(), CORVANE_OK);
    auto win = As<IVideoRendererWin>(IID_IVideoRendererWin);
    auto snapshot = As<IVideoSnapshot>(IID_IVideoSnapshot);
    RenderPicDesc desc;
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t expected;
    };
    const Case cases[] = {
        {"fit mode 3", [&] { return renderer->SetFitMode(3); }, CORVANE_E_INVALIDARG},
        {"mode 3", [&] { return win->SetMode(3); }, CORVANE_E_INVALIDARG},
        {"draw context 2", [&] { return win->ResetDrawContext(2); }, CORVANE_E_INVALIDARG},
        {"null colour", [&] { return renderer->SetBkColor(nullptr); }, CORVANE_E_INVALIDARG},
        {"null mode out", [&] { return win->GetMode(nullptr); }, CORVANE_E_INVALIDARG},
        {"current frame into null", [&] { return snapshot->GetCurrentFrame(nullptr); }, CORVANE_E_INVALIDARG},
        {"overlay without a bitmap", [&] { return renderer->SetOverlayPic(1, &desc); }, CORVANE_E_INVALIDARG},
        {"underlay without a placement", [&] { return renderer->SetUnderlayPic(1, nullptr); }, CORVANE_E_INVALIDARG},
        {"unknown overlay", [&] { return renderer->GetOverlayPic(9, &desc); }, CORVANE_FALSE},
        {"unknown underlay", [&] { return renderer->GetUnderlayPic(9, &desc); }, CORVANE_FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
    }

    // A container without a size is no frame, and is not counted.
    IContainer* sizeless = frames.Container();
    SetVideoFrameFormat(sizeless, VideoPixelFormat_I420);
    SetVideoFrameTimestamp(sizeless, 1);
    EXPECT_EQ(renderer->Deliver(sizeless), CORVANE_E_INVALIDARG);
    EXPECT_EQ(renderer->Deliver(nullptr), CORVANE_E_INVALIDARG);
    uint32_t count = 7;
    As<IVideoStatistics>(IID_IVideoStatistics)->GetFrameCount(&count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Current(), nullptr);

    // Only a flip-model renderer answers for its device-lost sink.
    void* flip = nullptr;
    EXPECT_EQ(renderer->QueryInterface(IID_IVideoRendererWin_FlipMode, &flip), CORVANE_E_NOINTERFACE);
    EXPECT_EQ(flip, nullptr);
    // GDI takes no GPU-surface frames.
    uint32_t kind = 9, adapter[2] = {9, 9};
    ASSERT_EQ(As<IVideoAccelInput>(IID_IVideoAccelInput)->QueryAccelSupport(&kind, adapter), CORVANE_OK);
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(adapter[0] | adapter[1], 0u);
    uint32_t hardware = 9;
    ASSERT_EQ(win->IsHardwareDraw(&hardware), CORVANE_OK);
    EXPECT_EQ(hardware, 0u);
}

TEST_F(video_renderer, a_client_area_without_width_or_height_is_a_view_of_one) {
    struct Case {
        os::ui::rect client;
        CorvaneRect view;
    };
    const Case cases[] = {
        {{0, 0, 0, 300}, {0, 0, 1, 300}},
        {{0, 0, 640, 0}, {0, 0, 640, 1}},
        {{3, 4, 0, 0}, {3, 4, 1, 1}},
        {{0, 0, 640, 480}, {0, 0, 640, 480}},
    };
    for (const Case& c : cases) EXPECT_EQ(ViewOfClientRect(c.client), c.view);
}

TEST_F(video_renderer,
       drawing_on_paint_keeps_the_latest_frame_for_the_next_paint_and_leaves_a_hidden_window_alone) {
    ASSERT_EQ(Make(), CORVANE_OK);
    auto win = As<IVideoRendererWin>(IID_IVideoRendererWin);
    ASSERT_EQ(win->SetMode(VideoRendererDrawMode_OnPaint), CORVANE_OK);
    const size_t paints = SettlePaints();
    IContainer* first = SolidFrame(frames, 32, 32, kGreen);
    IContainer* second = SolidFrame(frames, 32, 32, kRed);
    ASSERT_EQ(renderer->Deliver(first), CORVANE_OK);
    ASSERT_EQ(renderer->Deliver(second), CORVANE_OK);
    EXPECT_EQ(SettlePaints(), paints);  // hidden: not invalidated
    EXPECT_EQ(Current(), nullptr);

    ASSERT_TRUE(Show(true));
    ASSERT_EQ(win->SetMode(VideoRendererDrawMode_OnDelivery),
              CORVANE_OK);  // draws what was pending, the latest
    EXPECT_EQ(Current(), second);
    EXPECT_PRED2(Near, Pixel(kW / 2, kH / 2), kRed.rgb);

    // Shown: the frame waits for the paint it asks for, whose Repaint draws it.
    ASSERT_EQ(win->SetMode(VideoRendererDrawMode_OnPaint), CORVANE_OK);
    const size_t before = SettlePaints();
    ASSERT_EQ(renderer->Deliver(first), CORVANE_OK);
    EXPECT_GT(SettlePaints(), before);
    EXPECT_EQ(Current(), first);
    EXPECT_PRED2(Near, Pixel(kW / 2, kH / 2), kGreen.rgb);
}

TEST_F(video_renderer,
       drawing_on_the_task_worker_draws_only_the_latest_frame_and_a_task_left_behind_gives_up) {
    ASSERT_EQ(Make(), CORVANE_OK);
    // Only the worker draws here: the window's paints do not repaint (a repaint would take
    // the pending frame).
    ui->call([&] { return window->renderer.exchange(nullptr) != nullptr; });
    ASSERT_TRUE(Show(true));
    auto win = As<IVideoRendererWin>(IID_IVideoRendererWin);
    const CTaskWorkerGuard shared;
    ITaskWorker* worker = shared.Get();
    ASSERT_NE(worker, nullptr);
    ASSERT_EQ(win->SetMode(VideoRendererDrawMode_OnTaskWorker), CORVANE_OK);

    Gate gate;
    ASSERT_EQ(worker->AddTask(&gate), CORVANE_OK);
    IContainer* third = SolidFrame(frames, 40, 30, kBlue);
    ASSERT_EQ(renderer->Deliver(SolidFrame(frames, 20, 10, kRed)), CORVANE_OK);
    ASSERT_EQ(renderer->Deliver(SolidFrame(frames, 30, 20, kGreen)), CORVANE_OK);
    ASSERT_EQ(renderer->Deliver(third), CORVANE_OK);
    EXPECT_EQ(Current(), nullptr);
    Marker drawn;
    ASSERT_EQ(worker->AddTask(&drawn), CORVANE_OK);
    gate.Open();
    ASSERT_TRUE(drawn.Wait());
    // One draw pass with a frame: the size sink heard of the third alone.
    EXPECT_EQ(sizes.changes(), (std::vector<std::vector<uint32_t>>{{0, 0, 40, 30}}));
    EXPECT_EQ(Current(), third);
    EXPECT_PRED2(Near, Pixel(kW / 2, kH / 2), kBlue.rgb);
    uint32_t count = 0;
    As<IVideoStatistics>(IID_IVideoStatistics)->GetFrameCount(&count);
    EXPECT_EQ(count, 3u);

    // The mode changes while a task is queued: the task finds the paint mode and leaves the frame
    // to the paint.
    Gate second;
    ASSERT_EQ(worker->AddTask(&second), CORVANE_OK);
    IContainer* red = SolidFrame(frames, 40, 30, kRed);
    ASSERT_EQ(renderer->Deliver(red), CORVANE_OK);
    ASSERT_EQ(win->SetMode(VideoRendererDrawMode_OnPaint), CORVANE_OK);
    Marker passed;
    ASSERT_EQ(worker->AddTask(&passed), CORVANE_OK);
    second.Open();
    ASSERT_TRUE(passed.Wait());
    EXPECT_EQ(Current(), third);
    ASSERT_EQ(win->SetMode(VideoRendererDrawMode_OnDelivery), CORVANE_OK);
    EXPECT_EQ(Current(), red);
}

TEST_F(video_renderer, switching_modes_while_the_worker_draws_never_waits_for_the_worker_under_the_lock) {
    ASSERT_TRUE(Show(true));
    ASSERT_EQ(Make(), CORVANE_OK);
    auto win = As<IVideoRendererWin>(IID_IVideoRendererWin);
    IContainer* a = SolidFrame(frames, 32, 32, kRed);
    IContainer* b = SolidFrame(frames, 32, 32, kGreen);
    std::atomic<bool> stop{false};
    std::thread deliverer([&] {
        for (uint32_t i = 0; !stop.load(); ++i) renderer->Deliver(i % 2 ? a : b);
    });
    // The worker's task waits for the main lock while the mode leaves the worker under it, from a
    // plain SetMode and from inside a Lock bracket.
    auto switching = std::async(std::launch::async, [&] {
        for (int i = 0; i < 150; ++i) {
            win->SetMode(VideoRendererDrawMode_OnTaskWorker);
            renderer->Deliver(a);
            if (i % 2) {
                renderer->Lock();
                win->SetMode(i % 4 == 1 ? VideoRendererDrawMode_OnDelivery : VideoRendererDrawMode_OnPaint);
                renderer->Unlock();
            } else {
                win->SetMode(VideoRendererDrawMode_OnDelivery);
            }
        }
        return true;
    });
    const bool finished = switching.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    stop.store(true);
    if (!finished) {
        ADD_FAILURE() << "a mode switch waited for the worker's draw";
        std::terminate();
    }
    deliverer.join();
    EXPECT_TRUE(switching.get());
    // Whatever the worker still had queued is done before the renderer goes.
    Marker done;
    const CTaskWorkerGuard shared;
    ASSERT_EQ(shared.Get()->AddTask(&done), CORVANE_OK);
    EXPECT_TRUE(done.Wait());
}

TEST_F(video_renderer, a_turned_frame_reports_its_displayed_size) {
    ASSERT_EQ(Make(), CORVANE_OK);
    ASSERT_EQ(renderer->Deliver(SolidFrame(frames, 640, 360, kRed, 90)), CORVANE_OK);
    ASSERT_EQ(renderer->Deliver(SolidFrame(frames, 640, 360, kRed, 90)), CORVANE_OK);  // no change
    EXPECT_EQ(sizes.changes(), (std::vector<std::vector<uint32_t>>{{0, 0, 360, 640}}));
    CorvaneSize frameSize, windowSize;
    CorvaneRect source, dest;
    As<IVideoSnapshot>(IID_IVideoSnapshot)->GetLayout(&frameSize, &source, &windowSize, &dest);
    EXPECT_EQ(frameSize, (CorvaneSize{360, 640}));
    EXPECT_EQ(source, (CorvaneRect{0, 0, 360, 640}));
}

TEST_F(video_renderer, pictures_go_over_the_frame_and_under_it_and_can_be_taken_away) {
    ASSERT_TRUE(Show(true));
    ASSERT_EQ(Make(), CORVANE_OK);
    renderer->SetFitMode(1);
    const uint8_t black[4] = {0, 0, 0, 255};
    renderer->SetBkColor(black);
    // 8 x 8 pictures in BGRA: a green one and a white one.
    std::vector<uint8_t> green(8 * 8 * 4), white(8 * 8 * 4, 255);
    for (size_t i = 0; i < green.size(); i += 4) green[i + 1] = 255, green[i + 3] = 255;
    const auto greenBitmap = CreateDibFromPackedPixels(8, green.data(), 8);
    const auto whiteBitmap = CreateDibFromPackedPixels(8, white.data(), 8);
    ASSERT_TRUE(greenBitmap && whiteBitmap);

    RenderPicDesc over;  // the window's centre
    over.handle = greenBitmap.get();
    over.left = kW / 2 - 4, over.top = kH / 2 - 4, over.right = kW / 2 + 3, over.bottom = kH / 2 + 3;
    RenderPicDesc underBar = over;  // in the left bar
    underBar.handle = whiteBitmap.get();
    underBar.left = 2, underBar.right = 9;
    RenderPicDesc underFrame = underBar;  // under the frame, covered by it
    underFrame.left = kW / 2 + 8, underFrame.right = kW / 2 + 15;
    ASSERT_EQ(renderer->SetOverlayPic(1, &over), CORVANE_OK);
    ASSERT_EQ(renderer->SetUnderlayPic(1, &underBar), CORVANE_OK);
    ASSERT_EQ(renderer->SetUnderlayPic(2, &underFrame), CORVANE_OK);
    ASSERT_EQ(renderer->Deliver(SolidFrame(frames, 48, 48, kRed)), CORVANE_OK);
    EXPECT_PRED2(Near, Pixel(kW / 2, kH / 2), 0x00FF00u);
    EXPECT_EQ(Pixel(5, kH / 2), 0xFFFFFFu);
    EXPECT_PRED2(Near, Pixel(kW / 2 + 11, kH / 2), kRed.rgb);
    RenderPicDesc stored;
    ASSERT_EQ(renderer->GetOverlayPic(1, &stored), CORVANE_OK);
    EXPECT_EQ(stored.handle, greenBitmap.get());
    EXPECT_EQ(stored.left, over.left);

    ASSERT_EQ(renderer->RemoveOverlayPic(1), CORVANE_OK);
    ASSERT_EQ(renderer->RemoveUnderlayPic(1), CORVANE_OK);
    ASSERT_EQ(renderer->Repaint(), CORVANE_OK);
    EXPECT_PRED2(Near, Pixel(kW / 2, kH / 2), kRed.rgb);
    EXPECT_EQ(Pixel(5, kH / 2), 0x000000u);
    EXPECT_EQ(renderer->GetOverlayPic(1, &stored), CORVANE_FALSE);
}

TEST_F(video_renderer, the_factory_makes_it_and_a_flip_model_renderer_fails_where_only_gdi_draws) {
    RegisterVideoRendererMaker(true);
    ASSERT_TRUE(Show(true));
    IVideoRenderer* made = nullptr;
    EXPECT_EQ(ui->call([&] { return GetContent(0)->CreateVideoRenderer(handle, 2, &sizes, &made); }), CORVANE_E_FAIL);
    EXPECT_EQ(made, nullptr);
    ASSERT_EQ(ui->call([&] { return GetContent(0)->CreateVideoRendererSimple(handle, &made); }), CORVANE_OK);
    renderer = CTvnPtr<IVideoRenderer>(made);
    RegisterVideoRendererMaker(false);
    ASSERT_EQ(renderer->Deliver(SolidFrame(frames, 32, 32, kGreen)), CORVANE_OK);
    EXPECT_PRED2(Near, Pixel(kW / 2, kH / 2), kGreen.rgb);
    // Not on the window's thread: refused.
    IVideoRenderer* elsewhere = nullptr;
    EXPECT_EQ(CreateVideoRenderer(false, handle, nullptr, &elsewhere), CORVANE_E_FAIL);
    EXPECT_EQ(CreateVideoRenderer(false, handle, nullptr, nullptr), CORVANE_E_INVALIDARG);
}

TEST_F(video_renderer, device_states_decide_whether_and_where_a_frame_is_drawn) {
    test::ScriptedBackends backends;
    backends.facts.d3dApi = 2;
    // Recovery needed, then ready.
    backends.states = {2, 0};
    ASSERT_EQ(Make(), CORVANE_OK);
    // Paints do not repaint until the test says so (a repaint would play the script).
    ui->call([&] { return window->renderer.exchange(nullptr) != nullptr; });
    ASSERT_TRUE(Show(true));
    uint32_t kind = 0, adapter[2] = {};
    ASSERT_EQ(As<IVideoAccelInput>(IID_IVideoAccelInput)->QueryAccelSupport(&kind, adapter), CORVANE_OK);
    EXPECT_EQ(kind, 3u);
    EXPECT_EQ(adapter[0], 7u);
    EXPECT_EQ(adapter[1], 9u);
    uint32_t hardware = 0;
    As<IVideoRendererWin>(IID_IVideoRendererWin)->IsHardwareDraw(&hardware);
    EXPECT_EQ(hardware, 1u);

    const size_t paints = SettlePaints();
    backends.log.take();
    // From this thread the device is not brought back: the window is asked to paint, and
    // a repaint on the window's thread recovers and draws the frame that was kept.
    IContainer* frame = SolidFrame(frames, 32, 32, kGreen);
    ASSERT_EQ(renderer->Deliver(frame), CORVANE_OK);
    EXPECT_EQ(backends.log.take(), "state");
    EXPECT_EQ(backends.pictures.renders(), 0);
    EXPECT_EQ(Current(), frame);
    EXPECT_GT(SettlePaints(), paints);
    ASSERT_EQ(ui->call([&] { return renderer->Repaint(); }), CORVANE_OK);
    EXPECT_NE(backends.log.take().find("state"), std::string::npos);
    EXPECT_GT(backends.pictures.renders(), 0);
}

TEST_F(video_renderer, a_flip_model_renderer_tells_its_sink_once_when_its_device_is_lost_for_good) {
    test::ScriptedBackends backends;
    backends.facts.d3dApi = 2;
    backends.states = {3};  // lost for good
    struct LostSink final : IVideoDeviceLostSink {
        void OnDeviceLost() override { ++told; }
        std::atomic<int> told{0};
    } sink;
    ASSERT_EQ(Make(true), CORVANE_OK);
    auto flip = As<IVideoRendererWin_FlipMode>(IID_IVideoRendererWin_FlipMode);
    ASSERT_EQ(flip->SetDeviceLostSink(&sink), CORVANE_OK);
    ASSERT_EQ(renderer->Deliver(SolidFrame(frames, 32, 32, kGreen)), CORVANE_OK);
    ASSERT_EQ(renderer->Deliver(SolidFrame(frames, 32, 32, kGreen)), CORVANE_OK);
    ASSERT_EQ(renderer->Deliver(SolidFrame(frames, 32, 32, kGreen)), CORVANE_OK);
    EXPECT_EQ(sink.told.load(), 1);
    EXPECT_EQ(backends.pictures.renders(), 0);
    // Armed again by setting the sink.
    flip->SetDeviceLostSink(&sink);
    renderer->Repaint();
    EXPECT_EQ(sink.told.load(), 2);
    flip->SetDeviceLostSink(nullptr);
}

}  // namespace
}  // namespace Corvane
