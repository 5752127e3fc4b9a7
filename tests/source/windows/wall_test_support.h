// What the wall tests share: a scripted graphics device behind the draw-context seam (its
// present results and device states played from a script, its draws counted), an
// application window on a UI thread of its own, and a wall on that window.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "os/ui/window.h"
#include "source/frame_attributes.h"
#include "source/windows/render_fakes.h"
#include "source/windows/wall_renderer.h"
#include "source/windows/wall_sub_renderer.h"
#include "support/service_fixture.h"
#include "support/ui_thread.h"

namespace Corvane::test {

// The script and the observations of every draw context the seam makes.
struct FakeDevice {
    std::mutex m;
    std::condition_variable cv;
    int ends = 0;
    int stateReads = 0;
    int makes = 0;
    bool inDraw = false;
    std::deque<int32_t> endResults;  // EndDraw results in turn, then 0
    std::deque<uint32_t> states;     // device states in turn, the last repeating; none: ready
    std::function<void()> onViewRect;
    std::function<void()> onMake;
    PictureLog pictures;

    // Waits (at most 20 s) until `done` holds, with the lock held.
    template <class Pred>
    bool WaitFor(Pred done) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(20), done);
    }
    int Ends() {
        std::lock_guard l(m);
        return ends;
    }
};

class WallDrawContext final : public CTvnUnknown,
                              public IDrawContext,
                              public IDrawContextD3d11,
                              public IDrawContextGDI {
public:
    WallDrawContext(FakeDevice* device, DrawBackend backend)
        : device_(device),
          d3d11_(backend == DrawBackend_D3d11 || backend == DrawBackend_D3d11Flip),
          gdi_(backend == DrawBackend_Gdi) {}

    int32_t QueryInterface(const TVNGUID& iid, void** out) override {
        if (out == nullptr) return CORVANE_E_POINTER;
        if (IsEqualTvnGuid(iid, IID_IDrawContext)) return CopyOut(static_cast<IDrawContext*>(this), out);
        if (d3d11_ && IsEqualTvnGuid(iid, IID_IDrawContextD3d11))
            return CopyOut(static_cast<IDrawContextD3d11*>(this), out);
        if (gdi_ && IsEqualTvnGuid(iid, IID_IDrawContextGDI))
            return CopyOut(static_cast<IDrawContextGDI*>(this), out);
        return CTvnUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    int32_t SetViewRect(const CorvaneRect&) override {
        std::function<void()> hook;
        {
            std::lock_guard l(device_->m);
            hook = device_->onViewRect;
        }
        if (hook) hook();
        return CORVANE_OK;
    }
    int32_t CreateDrawPicture(uint32_t format, uint32_t, const CorvaneSize& size, const CorvaneRect& source,
                              uint32_t uploadMode, uint32_t kind, IDrawPicture** out) override {
        if (format == 0 || format > kDrawPixelFormatLast || out == nullptr) return CORVANE_E_INVALIDARG;
        auto* picture = new FakePicture(format, size, source, uploadMode, kind, false);
        picture->AddRef();
        picture->AddRef();
        *out = picture;
        std::lock_guard l(device_->m);
        device_->pictures.pictures.emplace_back(picture);
        return CORVANE_OK;
    }
    int32_t FillRect(const CorvaneRect&, const uint8_t*) override { return CORVANE_OK; }
    int32_t SetClipRect(const CorvaneRect&) override { return CORVANE_OK; }
    int32_t BeginDraw() override {
        std::lock_guard l(device_->m);
        device_->inDraw = true;
        return CORVANE_OK;
    }
    int32_t EndDraw() override {
        std::lock_guard l(device_->m);
        device_->inDraw = false;
        ++device_->ends;
        int32_t result = CORVANE_OK;
        if (!device_->endResults.empty()) {
            result = device_->endResults.front();
            device_->endResults.pop_front();
        }
        device_->cv.notify_all();
        return result;
    }
    uint32_t GetDeviceState(uint32_t* state) override {
        std::lock_guard l(device_->m);
        ++device_->stateReads;
        *state = device_->states.empty() ? DrawDeviceState_Ready : device_->states.front();
        if (device_->states.size() > 1) device_->states.pop_front();
        device_->cv.notify_all();
        return CORVANE_OK;
    }
    int32_t RecreateDevice() override { return CORVANE_OK; }
    os::gdi::bitmap* GetBitmap(os::gdi::bitmap** out) override { return out ? *out = nullptr : nullptr; }

private:
    FakeDevice* device_;
    bool d3d11_;
    bool gdi_;
};

// Puts scripted contexts behind the seam for its scope: the Direct3D 11 back-ends make
// device-state-aware ones, the GDI back-end one that answers as GDI, the others plain ones.
struct FakeBackends {
    FakeDevice device;
    RenderFacts facts;

    FakeBackends() {
        SetRenderFactsSource([this] { return facts; });
        SetDrawContextMaker([this](DrawBackend backend, const DrawContextArgs&, IDrawContext** out) {
            std::function<void()> hook;
            {
                std::lock_guard l(device.m);
                ++device.makes;
                hook = device.onMake;
            }
            if (hook) hook();
            auto* context = new WallDrawContext(&device, backend);
            context->AddRef();
            *out = context;
            return true;
        });
    }
    ~FakeBackends() {
        SetDrawContextMaker({});
        SetRenderFactsSource({});
    }
    FakeBackends(const FakeBackends&) = delete;
    FakeBackends& operator=(const FakeBackends&) = delete;
};

// A shown top-level window on a UI thread of its own.
struct AppWindow {
    miravon::test::ui_thread ui;
    std::unique_ptr<os::ui::window> w = std::make_unique<os::ui::window>();
    os::ui::window_handle handle = 0;
    std::atomic<uint64_t> now{1000};  // the UI loop's clock

    explicit AppWindow(const os::ui::rect& r) {
        if (!ui.ok()) return;
        ui.on_stop([this] { w.reset(); });
        handle = ui.call([&] {
            ui.loop()->set_clock([this] { return now.load(); });
            os::ui::create_params p;
            p.class_name = "MiravonWallTest";
            p.title = "wall";
            p.styles = os::ui::style::popup;
            p.bounds = r;
            return w->create(p) && w->show(true) ? w->handle() : os::ui::window_handle(0);
        });
    }
    ~AppWindow() { ui.stop(); }

    // Moves the loop's clock on; the timers due by then have run when this returns.
    void Advance(uint64_t ms) {
        now += ms;
        ui.loop()->wake();
        ui.call([] { return 0; });
    }
};

// A wall on an application window, made and let go on the window's thread. Members are
// declared so that everything the wall's threads reach outlives it.
struct WallRig {
    std::unique_ptr<FakeBackends> backends;
    std::unique_ptr<test::GdiBackend> gdi;
    AppWindow app;
    CTvnPtr<IWallRenderer> wall;
    CWallRenderer* impl = nullptr;

    // `fake` puts scripted contexts behind the seam; otherwise the GDI back-end draws.
    explicit WallRig(bool fake = true, os::ui::rect window = {1500, 40, 160, 120})
        : backends(fake ? std::make_unique<FakeBackends>() : nullptr),
          gdi(fake ? nullptr : std::make_unique<test::GdiBackend>()),
          app(window) {}
    ~WallRig() { Release(); }

    int32_t Make(const CorvaneRect& rect, int32_t kind = 0, WallPacing pacing = {}) {
        IWallRenderer* made = nullptr;
        const int32_t result = app.ui.call([&] {
            return CreateWallRendererStandalone(rect, app.handle, kind == 2, &made, std::move(pacing));
        });
        wall = CTvnPtr<IWallRenderer>(made);
        impl = static_cast<CWallRenderer*>(made);
        return result;
    }
    void Release() {
        if (wall)
            app.ui.call([this] {
                wall.Reset();
                return 0;
            });
        impl = nullptr;
    }
    FakeDevice& device() { return backends->device; }

    CTvnPtr<IWallSubRenderer> View(uint32_t type, IWallSubRenderer* parent = nullptr) {
        IWallSubRenderer* made = nullptr;
        const int32_t result =
            parent ? parent->CreateSubRenderer(type, &made) : wall->CreateSubRenderer(type, &made);
        EXPECT_EQ(result, CORVANE_OK);
        return CTvnPtr<IWallSubRenderer>(made);
    }
};

template <class I>
CTvnPtr<I> As(ITvnUnknown* object, const TVNGUID& iid) {
    CTvnPtr<I> p;
    EXPECT_EQ(p.Query(object, iid), CORVANE_OK);
    return p;
}

}  // namespace Corvane::test
