// The screen-share view under Xvfb, made with the share library's stand-in (which logs every
// call of its viewer, sessions and annotation objects): frames and cursor frames shown and
// checked, scrolling after the remote pointer, remote control fed by the window's keyboard
// and mouse only while it has the focus, touch gestures as mouse input (a scripted touch
// table: this system has none), device states from a render-context double and the
// re-creation of a lost window, snapshots against ImageMagick's read-back of the window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/module.h"
#include "os/ui/message_loop.h"
#include "os/ui/screen.h"
#include "source/content.h"
#include "source/dynamic_loaders.h"
#include "source/frame_attributes.h"
#include "source/global_context.h"
#include "source/windows/as_view.h"
#include "support/service_fixture.h"
#include "support/setup_skip.h"
#include "tests/source/fake_plugins.h"
#include "tests/source/windows/render_fakes.h"
#include "tests/source/windows/shown_window.h"

// Xlib last: its macros would break the test framework's headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

namespace Corvane {
namespace as_view_test {

using test::Frames;
using test::SolidAsFrame;
namespace wm = os::ui::wm;

std::unique_ptr<os::module> LoadPlugin(const char* fileName) {
    return os::module::load(std::string(MIRAVON_FAKE_PLUGINS) + "/" + fileName);
}

// The stand-in library's record, reached through a second load of the same file.
struct GmvProbe {
    // Declared before the three function pointers because their initialisers read it. When the
    // load fails they all stay null, which SetUp asserts before anything calls through them.
    std::unique_ptr<os::module> module = LoadPlugin("gmvshare.so");
    fake_gmv_snapshot_fn snapshot = module ? reinterpret_cast<fake_gmv_snapshot_fn>(module->symbol("fake_gmv_snapshot")) : nullptr;
    fake_gmv_reset_fn reset = module ? reinterpret_cast<fake_gmv_reset_fn>(module->symbol("fake_gmv_reset")) : nullptr;
    fake_gmv_results_fn results =
        module ? reinterpret_cast<fake_gmv_results_fn>(module->symbol("fake_gmv_results")) : nullptr;

    // Returns a copy taken at this moment. A state read earlier does not show later calls, so
    // tests read again after each action they want to check.
    std::unique_ptr<fake_gmv_state> Read() const {
        auto state = std::make_unique<fake_gmv_state>();
        snapshot(state.get());
        return state;
    }
    // Filters the log by object letter and, unless `slot` is negative, by slot. The order of the
    // log is kept, which the mouse test relies on to prove that one call came right before
    // another. The log reaches back to the last reset.
    std::vector<fake_gmv_call> Calls(char object, int slot = -1) const {
        const auto s = Read();
        std::vector<fake_gmv_call> out;
        for (int i = 0; i < s->calls; ++i)
            if (s->call[i].object == object && (slot < 0 || s->call[i].slot == slot)) out.push_back(s->call[i]);
        return out;
    }
    size_t Count(char object, int slot) const { return Calls(object, slot).size(); }
};

// What the application's callbacks heard.
struct Heard {
    // Taken by the callbacks when they write and by the tests when they read, since a callback may
    // run on a different thread from the test body. It is not recursive: code holding it must not
    // call into the view if that could raise a callback.
    std::mutex lock;
    std::vector<std::pair<CorvaneSize, CorvaneSize>> sizes;
    std::vector<std::pair<int32_t, int32_t>> sharing;
    // Replaced by each event, so it holds the last event's three values, while `sizes` and
    // `sharing` grow by one entry per event.
    std::vector<int32_t> remote;
};
Heard g_heard;
// The entries are positional and must follow the order of the table's declaration. Lambdas without
// captures convert to plain function pointers, so they can reach nothing but globals, which is why
// the record they fill is one.
const IASViewCallbackVtbl kViewCallbacks = {
    [](IASViewCallback*, const CorvaneSize* previous, const CorvaneSize* current) {
        std::lock_guard hold(g_heard.lock);
        g_heard.sizes.emplace_back(*previous, *current);
    },
    [](IASViewCallback*, int32_t a, int32_t b) {
        std::lock_guard hold(g_heard.lock);
        g_heard.sharing.emplace_back(a, b);
    }};
IASViewCallback g_viewCallback{&kViewCallbacks};
const IASRemoteControlCallbackVtbl kRemoteCallbacks = {[](IASRemoteControlCallback*, int32_t a, int32_t b, int32_t c) {
    std::lock_guard hold(g_heard.lock);
    g_heard.remote = {a, b, c};
}};
IASRemoteControlCallback g_remoteCallback{&kRemoteCallbacks};

// A render context whose device reports the state the test sets; it counts its draws and
// its recoveries.
class DeviceDouble final : public CTvnUnknown, public IRenderContext, public IRenderContextWin {
public:
    // Static because the view makes its own instance through the maker and the test holds no
    // pointer to it; a re-created window gets a new instance that reads the same state. The tests
    // use 0 for a working device, 1 for one that skips drawing, 2 for one that recovers in place
    // and 3 for one that needs a new window.
    static inline std::atomic<uint32_t> state{0};
    static inline std::atomic<int> made{0}, draws{0}, recoveries{0};
    TVN_DECLARE_UNKNOWN
    int32_t SetViewRect(const CorvaneRect&) override { return CORVANE_OK; }
    // The creators refuse and leave their out pointer unwritten. Control still expects Deliver to
    // succeed with this double, so a view must accept a frame even when its context cannot make
    // the object to draw it.
    int32_t CreateRenderFrame(IRenderFrame**) override { return CORVANE_E_FAIL; }
    int32_t CreateRenderFrame2(IRenderFrame2**) override { return CORVANE_E_FAIL; }
    int32_t CreateRenderAsFrame(IRenderAsFrame**) override { return CORVANE_E_FAIL; }
    int32_t CreateRenderPicture(IRenderPicture**) override { return CORVANE_E_FAIL; }
    int32_t CreateRenderColor(IRenderColor**) override { return CORVANE_E_FAIL; }
    int32_t FillRect(const CorvaneRect&, const uint8_t*) override { return CORVANE_OK; }
    int32_t SetClipRect(const CorvaneRect&) override { return CORVANE_OK; }
    int32_t BeginDraw() override { return CORVANE_OK; }
    int32_t EndDraw() override {
        ++draws;
        return CORVANE_OK;
    }
    // Puts the state back to 0, so the next CheckDevice reports a working device and a single loss
    // counts as a single recovery.
    int32_t RecoverDevice() override {
        ++recoveries;
        state = 0;
        return CORVANE_OK;
    }
    int32_t CheckDevice(uint32_t* s) override {
        *s = state;
        return CORVANE_OK;
    }
    int32_t OnDisplayChange() override { return CORVANE_OK; }
    int32_t ResetDrawContext(uint32_t) override { return CORVANE_OK; }
    int32_t IsHardwareDraw(uint32_t* hardware) override {
        *hardware = 0;
        return CORVANE_OK;
    }
};
// The class has several bases, each with its own address inside the object. The casts pick the
// matching one before it becomes a void pointer; handing out plain `this` would give the caller
// the wrong function table.
int32_t DeviceDouble::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IRenderContext)) return CopyOut(static_cast<IRenderContext*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IRenderContextWin)) return CopyOut(static_cast<IRenderContextWin*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}
// Passed to Make in place of the normal context maker. The caller receives one reference, and
// `made` goes up by one per context, which is how the device test counts re-created windows.
int32_t MakeDeviceDouble(os::ui::window_handle, const CorvaneRect&, bool, IRenderContext** out) {
    ++DeviceDouble::made;
    auto* d = new DeviceDouble;
    d->AddRef();
    *out = d;
    return CORVANE_OK;
}

// Touch points handed out by the scripted touch table, per message handle.
std::vector<std::vector<OsTouchInput>> g_touches;
std::atomic<int> g_closedTouches{0};
// Starts from the system's table and replaces the touch entries alone, so a view made with it
// still uses the real functions for everything else.
OsApiTable TouchTable() {
    OsApiTable table = GetOsApiTable();
    table.touch.GetTouchInputInfo = [](uintptr_t handle, uint32_t count, OsTouchInput* points, int32_t size) {
        // The handle is an index into g_touches, the same number the test sends as the message's
        // lparam. A wrong point count or structure size gets 0 and no points, so a view that
        // passes on the wrong values produces no gesture and fails the test.
        if (handle >= g_touches.size() || count != g_touches[handle].size() || size != int32_t(sizeof(OsTouchInput)))
            return 0;
        std::copy(g_touches[handle].begin(), g_touches[handle].end(), points);
        return 1;
    };
    // Counted so that the touch test can check at its end that as many handles were closed as
    // messages were sent.
    table.touch.CloseTouchInputHandle = [](uintptr_t) {
        ++g_closedTouches;
        return 1;
    };
    table.touch.RegisterTouchWindow = [](uintptr_t, uint32_t) { return 1; };
    table.touch.UnregisterTouchWindow = [](uintptr_t) { return 1; };
    // Says that no window is registered for touch yet, while the digitizer entry below reports a
    // device that is ready. Together they let the view go on to register its window.
    table.touch.IsTouchWindow = [](uintptr_t, uint32_t*) { return 0; };
    table.touch.GetDigitizerState = []() -> uint32_t { return kDigitizerReady; };
    return table;
}

// Another X client: input to the view's window, and the pointer shown.
struct Client {
    // A connection of its own, so the test thread shares no Xlib display with the view. It is null
    // when no display can be opened, and the destructor checks for that because XCloseDisplay does
    // not accept null.
    Display* d = XOpenDisplay(nullptr);
    ~Client() {
        if (d) XCloseDisplay(d);
    }
    // XSendEvent hands the event straight to `w` whatever window has the keyboard focus, so a key
    // can reach an unfocused view, which is what the focus test needs. The flush pushes the
    // request out but does not wait for the server; Handled adds that wait.
    void Send(os::ui::window_handle w, XEvent e, long mask) {
        e.xany.window = w;
        XSendEvent(d, w, False, mask, &e);
        XFlush(d);
    }
    // The key symbol is turned into a key code with this connection's keyboard map. A press is
    // sent and no release.
    void Key(os::ui::window_handle w, KeySym sym) {
        XEvent e{};
        e.xkey.type = KeyPress;
        e.xkey.keycode = XKeysymToKeycode(d, sym);
        // A fixed value that the test finds again in the time of the last key the session
        // received.
        e.xkey.time = 777;
        Send(w, e, KeyPressMask);
    }
    // Button3 is the right button in X, so the session is expected to see right_button_down. The
    // position is relative to the window, and no release follows.
    void Press(os::ui::window_handle w, int x, int y) {
        XEvent e{};
        e.xbutton.type = ButtonPress;
        e.xbutton.button = Button3;
        e.xbutton.x = x;
        e.xbutton.y = y;
        Send(w, e, ButtonPressMask);
    }
};

// A view on a parent window of its own UI thread, made through the framework's factory or,
// with a touch table or a render-context double, directly.
class as_view : public testing::Test {
protected:
    // A part of the screen that no other test's windows cover.
    static constexpr os::ui::rect kParent{260, 730, 360, 300};

    // The service check comes first, since it may skip the test before any window exists. The
    // loader must be in place before Make, because the view gets its library through it, and the
    // probe loads its file through the same function.
    void SetUp() override {
        MIRAVON_REQUIRE_SERVICE("xvfb");
        parent = std::make_unique<test::ShownWindow>(kParent, "MiravonASViewTest");
        ASSERT_NE(parent->handle, 0u);
        SetTrustedModuleLoader(&LoadPlugin);
        ASSERT_TRUE(probe.snapshot && probe.reset && probe.results);
        probe.reset();
        // All zero means that every scripted call succeeds. A test that scripted a failure
        // therefore leaves nothing behind for the next one.
        probe.results(0, 0, 0, 0, 0);
        std::lock_guard hold(g_heard.lock);
        g_heard.sizes.clear();
        g_heard.sharing.clear();
        g_heard.remote.clear();
    }
    // Runs after a skipped or failed SetUp too, hence the null checks. The view goes first and on
    // the UI thread that made its window, while the library and the global context it uses are
    // still there. Putting the device state back to 0 keeps a test that stopped half-way from
    // passing a lost device on.
    void TearDown() override {
        if (view && parent) parent->ui.call([&] {
            view.Reset();
            return 0;
        });
        SetTrustedModuleLoader(nullptr);
        CGlobalContext::Instance().Uninit();
        DeviceDouble::state = 0;
    }

    // The view is built inside a call on the parent's thread, because a window belongs to the
    // thread that creates it and its messages are handled there. The result of Init is returned,
    // so a test can assert on it before using `view`.
    int32_t Make(const OsApiTable& os = GetOsApiTable(), ASViewContextMaker maker = {}) {
        table = os;
        return parent->ui.call([&] {
            void* out = nullptr;
            const int32_t result = CreateTvnObject<CASView>(
                IID_IASView, &out, [&](CASView& v) { return v.Init(parent->handle, &g_viewCallback); }, false,
                table, std::move(maker));
            view = CTvnPtr<IASView>(static_cast<IASView*>(out));
            // A plain pointer beside the counted one, for members such as WindowHandle that the
            // interface lacks. It owns nothing and is good for as long as `view` holds the object.
            impl = static_cast<CASView*>(view.get());
            return result;
        });
    }
    template <class I>
    CTvnPtr<I> As(const TVNGUID& iid) {
        CTvnPtr<I> out;
        // EXPECT and not ASSERT, because the fatal form works only in functions that return void.
        EXPECT_EQ(out.Query(view.get(), iid), CORVANE_OK);
        return out;
    }
    // Everything posted to the view's window so far has been handled.
    void Settle() {
        parent->ui.call([] { return 0; });
    }
    // Input `c` sent is in the view's queue once c's round trip returns; the view's thread
    // reads its queue in the pass after a call, so two calls let it handle that input before
    // the test moves the focus, which the view asks the server for when it handles input.
    void Handled(const Client& c) {
        XSync(c.d, False);
        Settle();
        Settle();
    }
    // Input another client sent arrives on the X connection, after what was posted: the
    // window's thread is asked until the stand-in library has seen `n` calls of `slot`.
    bool WaitForSession(int slot, size_t n) {
        // A limit that turns a missing call into a failed assertion and not a hang. Each pass
        // makes a round trip to the window's thread, so the loop gives that thread its turn. The
        // count runs from the last probe reset, and if `n` calls are already logged it returns at
        // once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (probe.Count('s', slot) < n)
            if (std::chrono::steady_clock::now() > deadline) return false;
            else Settle();
        return true;
    }
    // Remote control with the keyboard focus on the view and a frame of 64 x 48 showing a
    // 128 x 96 screen.
    void Control() {
        // The order matters: a view starts with its window disabled, and control mode 2 enables
        // it, so the mode is set before the focus is asked for. The last assertion confirms that
        // the focus really arrived, since the input tests would otherwise wait for calls that do
        // not come.
        ASSERT_EQ(view->SetWindowRect(0, 0, 200, 150), CORVANE_OK);
        ASSERT_EQ(view->Deliver(SolidAsFrame(frames, 64, 48, 0xFF336699, 128, 96)), CORVANE_OK);
        ASSERT_EQ(As<IASViewExtension>(IID_IASViewExtension)->SetControlMode(2), CORVANE_OK);
        ASSERT_EQ(As<IASViewWin>(IID_IASViewWin)->FocusWindow(), CORVANE_OK);
        ASSERT_EQ(os::ui::focused_window(), impl->WindowHandle());
    }

    // Declared first, so it is set up before any window and goes away after the parent window and
    // the view.
    test::GdiBackend gdi;
    std::unique_ptr<test::ShownWindow> parent;  // made once the display is known
    GmvProbe probe;
    Frames frames;
    // Kept in the fixture and declared before `view`, so the table outlives the view that was made
    // with it.
    OsApiTable table;
    CTvnPtr<IASView> view;
    CASView* impl = nullptr;
};

// The pixel at (x, y) of a 32-bit snapshot, 0xRRGGBB.
uint32_t PixelOf(os::gdi::bitmap& b, int x, int y) {
    // A negative height means that rows run from the top down; a positive one means that the first
    // row in memory is the bottom one. In a bottom-up bitmap of 48 rows, y = 47 is row 0. The
    // bytes of a pixel lie blue, green, red, so 0x336699 is stored as 99 66 33, and any alpha is
    // dropped.
    const int row = b.height() < 0 ? y : b.rows() - 1 - y;
    const uint8_t* p = b.bits() + size_t(row) * size_t(b.stride()) + size_t(x) * (b.bits_per_pixel() / 8);
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Builds a cursor frame from sizes that are given separately, so a caller can make the stride or a
// buffer disagree with the width and height on purpose. The mask is all zero and the colour bytes
// are all 0xC0. The container is locked last, after its attributes are set.
IContainer* CursorFrame(Frames& f, uint32_t id, int32_t w, int32_t h, uint32_t bpp, uint32_t stride,
                        uint32_t maskBytes, uint32_t colorBytes, TvnPoint position = {10, 10}) {
    IContainer* cursor = f.Container();
    SetCursorFrameId(cursor, id);
    SetCursorFrameTimestamp(cursor, 1);
    SetCursorFrameHotspot(cursor, 0, 0);
    SetCursorFrameSize(cursor, w, h);
    SetCursorFrameStride(cursor, stride);
    SetCursorFrameVisible(cursor, 1);
    SetCursorFrameBitsPerPixel(cursor, uint8_t(bpp));
    SetCursorFrameMask(cursor, f.Buffer(maskBytes, 0));
    SetCursorFrameColor(cursor, f.Buffer(colorBytes, 0xC0));
    SetCursorFrameDisplaySize(cursor, uint32_t(w), uint32_t(h));
    SetCursorFramePosition(cursor, position.x, position.y);
    cursor->Lock();
    return cursor;
}

// Goes through the factory and not through Make, so registering the maker is part of what is
// tested. The refused mode 3 leaves nothing to release; modes 0 and 2 each make a view that is
// released on the UI thread before the next one.
TEST_F(as_view, the_factory_answers_once_registered_and_the_viewer_is_opened_with_its_records) {
    GContent* content = GetContent(0);
    ASSERT_EQ(content->Init(), CORVANE_OK);
    IASView* made = nullptr;
    EXPECT_EQ(parent->ui.call([&] { return content->CreateASViewSimple(parent->handle, nullptr, &made); }),
              CORVANE_E_FAIL)
        << "no maker registered";
    RegisterASViewMaker(true);
    EXPECT_EQ(content->CreateASView(parent->handle, 3, nullptr, &made), CORVANE_E_INVALIDARG);
    for (int32_t mode : {0, 2}) {
        EXPECT_EQ(parent->ui.call([&] { return content->CreateASView(parent->handle, mode, nullptr, &made); }),
                  CORVANE_OK);
        ASSERT_NE(made, nullptr);
        parent->ui.call([&] { return made->Release(); });
    }
    const auto s = probe.Read();
    EXPECT_EQ(s->viewer_init.c, 444);
    EXPECT_EQ(s->viewer_init.size, sizeof(gmv_viewer_init));
    EXPECT_EQ(s->viewer_options.size, 8u);
    EXPECT_EQ(s->viewer_options.value, 1234u);
    EXPECT_EQ(s->live_viewers, 0) << "each view stops and releases its viewer";

    // Without the library no view can be made.
    SetTrustedModuleLoader(nullptr);
    // The loader is cleared and the context is uninitialised as well, so that the library can come
    // neither from a new load nor from one the context already did.
    CGlobalContext::Instance().Uninit();
    EXPECT_EQ(parent->ui.call([&] { return content->CreateASViewSimple(parent->handle, nullptr, &made); }),
              CORVANE_E_FAIL);
    // The maker is process-wide. Left registered, it would break the first expectation of this
    // test in a repeated run.
    RegisterASViewMaker(false);
    content->Uninit();
}

TEST_F(as_view, a_delivered_frame_shows_and_a_bad_one_leaves_it) {
    ASSERT_EQ(Make(), CORVANE_OK);
    auto snapshots = As<IASSnapshot>(IID_IASSnapshot);
    // Starts as a non-null value so that the null check below proves the call cleared it.
    os::gdi::bitmap* none = reinterpret_cast<os::gdi::bitmap*>(1);
    EXPECT_EQ(snapshots->SnapshotFrame(true, &none), CORVANE_FALSE);
    EXPECT_EQ(none, nullptr);

    ASSERT_EQ(view->SetWindowRect(0, 0, 64, 48), CORVANE_OK);
    ASSERT_EQ(view->Deliver(SolidAsFrame(frames, 64, 48, 0xFF336699, 64, 48)), CORVANE_OK);
    // The buffer has the full 64 × 48 × 4 bytes, so the valid rectangle, one pixel too wide, is
    // the thing to refuse. Its white pixels would show in the snapshot if the frame had been taken
    // after all.
    IContainer* broken = test::MakeAsFrame(frames, {ASPixelFormat_BGRA, 64, 48, 2, frames.Buffer(64 * 48 * 4, 0xFF)});
    SetASFrameTimestamp(broken, 2);
    SetASFramePictureSize(broken, 64, 48);
    SetASFrameValidRect(broken, {0, 0, 65, 48});  // outside the frame
    EXPECT_EQ(view->Deliver(broken), CORVANE_E_INVALIDARG);

    os::gdi::bitmap* shot = nullptr;
    ASSERT_EQ(snapshots->SnapshotView(&shot), CORVANE_OK);
    // The snapshot belongs to the caller, so it is put in an owner at once, and `shot` is free for
    // the next one.
    std::unique_ptr<os::gdi::bitmap> held(shot);
    EXPECT_EQ(PixelOf(*held, 32, 24), 0x336699u) << "the first frame is still shown";
    uint32_t w = 0, h = 0;
    EXPECT_EQ(view->GetContentSize(&w, &h), CORVANE_OK);
    // Two numbers checked as one: 64 × 1000 + 48 = 64048.
    EXPECT_EQ(w * 1000 + h, 64048u);
    ASSERT_EQ(snapshots->SnapshotFrame(false, &shot), CORVANE_OK);
    std::unique_ptr<os::gdi::bitmap> frameShot(shot);
    EXPECT_EQ(frameShot->width() * 1000 + frameShot->rows(), 64048);
    EXPECT_EQ(PixelOf(*frameShot, 63, 47), 0x336699u);

    // A move that keeps the size moves the window and leaves the stored size alone.
    ASSERT_EQ(view->SetWindowRect(10, 20, 64, 48), CORVANE_OK);
    Settle();
    CorvaneSize windowSize;
    view->GetLayout(nullptr, nullptr, &windowSize, nullptr);
    EXPECT_EQ(windowSize, (CorvaneSize{64, 48}));
    // The window now starts at (10, 20) in its parent, so a point one pixel inside that corner
    // hits it. The point (5, 5), which it covered before the move, no longer does.
    EXPECT_EQ(os::ui::window_from_point(kParent.x + 10 + 1, kParent.y + 20 + 1), impl->WindowHandle());
    EXPECT_NE(os::ui::window_from_point(kParent.x + 5, kParent.y + 5), impl->WindowHandle());
    std::lock_guard hold(g_heard.lock);
    // One entry for two calls of SetWindowRect: the first went from 0 × 0 to 64 × 48, the second
    // changed the position alone and must not be reported as a new size.
    ASSERT_EQ(g_heard.sizes.size(), 1u);
    EXPECT_EQ(g_heard.sizes[0].first, (CorvaneSize{0, 0}));
    EXPECT_EQ(g_heard.sizes[0].second, (CorvaneSize{64, 48}));
}

TEST_F(as_view, cursor_frames_are_checked_before_they_are_kept) {
    ASSERT_EQ(Make(), CORVANE_OK);
    // One-bit rows are padded to whole 32-bit units: 33 pixels need 64 bits, or 8 bytes, and 4
    // rows make 32 bytes. For 32 bits, 8 pixels take 32 bytes a row and 128 in all, while the mask
    // stays at one bit per pixel, 4 bytes × 4 rows = 16. The 24-bit case has consistent sizes, so
    // it is refused for its depth.
    const struct {
        const char* what;
        int32_t w, h;
        uint32_t bpp, stride, mask, color;
        int32_t result;
    } cases[] = {
        {"1 bit, width 33: rows of 8 bytes", 33, 4, 1, 8, 32, 32, CORVANE_OK},
        {"1 bit, a mask one byte short", 33, 4, 1, 8, 31, 32, CORVANE_E_FAIL},
        {"1 bit, colour one byte short", 33, 4, 1, 8, 32, 31, CORVANE_E_FAIL},
        {"32 bits, stride 4 x width", 8, 4, 32, 32, 16, 128, CORVANE_OK},
        {"32 bits, stride below 4 x width", 8, 4, 32, 31, 16, 128, CORVANE_E_FAIL},
        {"24 bits", 8, 4, 24, 24, 16, 96, CORVANE_E_FAIL},
        {"zero width", 0, 4, 32, 32, 16, 128, CORVANE_E_FAIL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(view->DeliverCursor(CursorFrame(frames, 1, c.w, c.h, c.bpp, c.stride, c.mask, c.color)), c.result)
            << c.what;
}

TEST_F(as_view, follows_the_pointer_only_out_of_the_inner_box_and_never_past_the_content) {
    ASSERT_EQ(Make(), CORVANE_OK);
    EXPECT_EQ(view->SetScaleMode(4, 0), CORVANE_E_INVALIDARG);
    // Natural mode shows the content unscaled, so 2000 × 1200 in a window of 1000 × 600 leaves a
    // scroll range of 1000 by 600.
    ASSERT_EQ(view->SetScaleMode(ASPresentMode_Natural, ASPresentMode_Natural), CORVANE_OK);
    ASSERT_EQ(view->SetWindowRect(0, 0, 1000, 600), CORVANE_OK);
    ASSERT_EQ(view->Deliver(SolidAsFrame(frames, 2000, 1200, 0xFF102030, 2000, 1200)), CORVANE_OK);
    ASSERT_EQ(view->SetFollowCursor(1), CORVANE_OK);
    // Delivers a cursor at a position in the content and returns the scroll position that results.
    // The outputs start at -1, so a call that wrote nothing would not pass for a scroll of 0.
    const auto pointerAt = [&](int32_t x, int32_t y) {
        EXPECT_EQ(view->DeliverCursor(CursorFrame(frames, 1, 8, 8, 32, 32, 32, 256, {x, y})), CORVANE_OK);
        int32_t sx = -1, sy = -1;
        view->GetScrollPos(&sx, &sy);
        return CorvanePoint{sx, sy};
    };
    // Margins 150 and 90: the inner box is {150, 90, 700, 420}.
    EXPECT_EQ(pointerAt(849, 509), (CorvanePoint{0, 0})) << "inside the inner box";
    // The box ends at 150 + 700 = 850, so a pointer at 900 scrolls by 50, just enough to bring it
    // back to the edge. Next, y = 600 against an end of 90 + 420 = 510 scrolls by 90, and x is
    // already settled.
    EXPECT_EQ(pointerAt(900, 300), (CorvanePoint{50, 0}));
    EXPECT_EQ(pointerAt(900, 600), (CorvanePoint{50, 90}));
    ASSERT_EQ(view->SetScrollPos(0, 0), CORVANE_OK);
    EXPECT_EQ(pointerAt(900, 600), (CorvanePoint{0, 0})) << "a repeated position scrolls once";
    // Unclamped this would be 1999 - 850 = 1149 and 1199 - 510 = 689; the scroll range cuts both
    // to 1000 and 600.
    EXPECT_EQ(pointerAt(1999, 1199), (CorvanePoint{1000, 600})) << "not past the content";

    // A sender's zero picture size gives no cursor rectangle and no following.
    ASSERT_EQ(view->Deliver(SolidAsFrame(frames, 2000, 1200, 0xFF102030, 0, 0, 2)), CORVANE_OK);
    ASSERT_EQ(view->SetScrollPos(0, 0), CORVANE_OK);
    EXPECT_EQ(pointerAt(1500, 900), (CorvanePoint{0, 0}));
}

TEST_F(as_view, control_modes_start_and_stop_the_session_and_commands_reach_it) {
    ASSERT_EQ(Make(), CORVANE_OK);
    auto extension = As<IASViewExtension>(IID_IASViewExtension);
    auto control = As<IASControl>(IID_IASControl);
    EXPECT_EQ(extension->SetControlMode(3), CORVANE_E_INVALIDARG);
    EXPECT_EQ(control->SendRemoteControlCommand(1, 2), CORVANE_E_FAIL) << "no session";
    EXPECT_FALSE(os::ui::is_window_enabled(impl->WindowHandle())) << "a view starts disabled";

    // Scripts a failing open. The view must then report mode 0 and release the half-made session,
    // so that a later request starts afresh.
    probe.results(0, 5, 0, 0, 0);  // the session will not open
    EXPECT_EQ(extension->SetControlMode(2), CORVANE_E_FAIL);
    // Starts at a value that is no mode, so the 0 read back was written by the call.
    uint32_t mode = 9;
    extension->GetControlMode(&mode);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(probe.Read()->live_sessions, 0) << "the failed session is released";

    probe.results(0, 0, 0, 0, 0);
    ASSERT_EQ(control->SetRemoteControlCallback(&g_remoteCallback), CORVANE_OK);
    EXPECT_EQ(extension->SetControlMode(2), CORVANE_OK);
    EXPECT_EQ(extension->SetControlMode(2), CORVANE_OK);
    // One call belongs to the failed attempt above and one to the successful start. The repeated
    // request for mode 2 adds none.
    EXPECT_EQ(probe.Count('v', 8), 2u) << "the second request changes nothing";
    EXPECT_TRUE(os::ui::is_window_enabled(impl->WindowHandle()));
    auto s = probe.Read();
    EXPECT_EQ(s->session_window, impl->WindowHandle());
    EXPECT_EQ(probe.Count('s', 12) + probe.Count('s', 13), 2u);

    EXPECT_EQ(control->SendRemoteControlCommand(7, 9), CORVANE_OK);
    const auto commands = probe.Calls('s', 15);
    ASSERT_EQ(commands.size(), 1u);
    // Three arguments packed into one number: 48 × 10000 + 7 × 100 + 9 = 480709. The two given
    // values arrive as the second and third, behind the 48.
    EXPECT_EQ(commands[0].a * 10000 + commands[0].b * 100 + commands[0].c, 480709);
    EXPECT_EQ(control->SetRemoteControlFlag(2), CORVANE_E_INVALIDARG);

    // A new option restarts the session with it.
    EXPECT_EQ(control->SetRemoteControlOption(5), CORVANE_OK);
    // Read again because `s` is a copy from before the restart. One live session after three opens
    // shows that the old one was released and not left beside the new one.
    s = probe.Read();
    EXPECT_EQ(s->session_option, 5u);
    EXPECT_EQ(s->live_sessions, 1);
    EXPECT_EQ(probe.Count('s', 3), 3u) << "the failed open, the first and the restarted session";

    // The session's events reach the application unchanged, as do the viewer's.
    s->remote_sink->OnRemoteControlEvent(1, 2, 3);
    s->sharing_sink->OnSharingEvent(4, 5);
    void* part = nullptr;
    EXPECT_EQ(s->sharing_sink->QueryInterface(kGmvRemoteControlSinkId, &part), 0);
    EXPECT_EQ(part, static_cast<void*>(s->remote_sink));
    EXPECT_EQ(s->sharing_sink->QueryInterface(0x10002003, &part), -1);
    {
        // Held in a scope of its own, so it is free again before SetControlMode runs code that may
        // call back.
        std::lock_guard hold(g_heard.lock);
        EXPECT_EQ(g_heard.remote, (std::vector<int32_t>{1, 2, 3}));
        ASSERT_EQ(g_heard.sharing.size(), 1u);
        EXPECT_EQ(g_heard.sharing[0], std::make_pair(4, 5));
    }

    EXPECT_EQ(extension->SetControlMode(0), CORVANE_OK);
    EXPECT_EQ(probe.Read()->live_sessions, 0);
    EXPECT_FALSE(os::ui::is_window_enabled(impl->WindowHandle()));
}

TEST_F(as_view, keys_and_mouse_reach_the_session_only_while_the_view_has_the_focus) {
    ASSERT_EQ(Make(), CORVANE_OK);
    Control();
    Client c;
    ASSERT_NE(c.d, nullptr);
    const os::ui::window_handle w = impl->WindowHandle();
    c.Key(w, XK_a);
    c.Press(w, 20, 10);
    // The key was sent before the click on the same connection, so once the click has reached the
    // session the key has been handled too.
    ASSERT_TRUE(WaitForSession(9, 1));
    std::vector<fake_gmv_call> keys;
    // Slot 10 may log other messages besides key presses, so the presses are picked out before
    // they are counted.
    for (const auto& call : probe.Calls('s', 10))
        if (call.a == intptr_t(wm::key_down)) keys.push_back(call);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].a, intptr_t(wm::key_down));
    EXPECT_EQ(keys[0].b, intptr_t('A'));
    auto s = probe.Read();
    EXPECT_EQ(s->last_key.window, w);
    EXPECT_EQ(s->last_key.time, 777u);
    // The mouse: the content rectangles first, the source in the sender's screen pixels.
    const auto all = probe.Calls('s');
    // Positions count from 1, so 0 means not found. Both keep the last match in the log; a call of
    // slot 8 after the click would therefore break the comparison as well.
    size_t rects = 0, mouse = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].slot == 8) rects = i + 1;
        if (all[i].slot == 9 && all[i].a == intptr_t(wm::right_button_down)) mouse = i + 1;
    }
    ASSERT_NE(mouse, 0u);
    EXPECT_EQ(rects + 1, mouse) << "slot 8 right before slot 9";
    EXPECT_EQ(s->last_mouse.lparam, os::ui::make_lparam(20, 10));
    CorvaneRect source, dest;
    view->GetLayout(nullptr, &source, nullptr, &dest);
    // Control shows a 128 × 96 screen in a 64 × 48 frame, so lengths in the sender's pixels are
    // twice those in the frame.
    EXPECT_EQ(s->source.width, source.width * 2);
    EXPECT_EQ(s->source.height, source.height * 2);
    EXPECT_EQ(s->destination.width, dest.width);

    // Focus elsewhere: nothing reaches the session until the focus is back, when the next
    // click (sent after the others) does.
    ASSERT_TRUE(os::ui::set_focus_window(parent->handle));
    Settle();
    // Clears the click from the first half, so the count of slot 9 below starts from zero.
    probe.reset();
    c.Key(w, XK_b);
    c.Press(w, 30, 10);
    Handled(c);
    c.Press(w, 40, 10);  // still without the focus
    Handled(c);
    // Comes after Handled, since input still waiting in the queue would be handled with the focus
    // back and be passed on.
    ASSERT_TRUE(os::ui::set_focus_window(w));
    c.Press(w, 50, 10);
    ASSERT_TRUE(WaitForSession(9, 1));
    // A count of one, at x = 50, shows that the clicks at 30 and 40 were dropped and not merely
    // held back until the focus returned.
    EXPECT_EQ(probe.Count('s', 9), 1u);
    EXPECT_EQ(probe.Read()->last_mouse.lparam, os::ui::make_lparam(50, 10));
    for (const auto& call : probe.Calls('s', 10)) EXPECT_NE(call.a, intptr_t(wm::key_down));
}

TEST_F(as_view, system_cursor_mode_shows_the_cursor_frames_pixels_as_the_pointer) {
    ASSERT_EQ(Make(), CORVANE_OK);
    Control();
    Client c;
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(c.d, &event_base, &error_base)) GTEST_SKIP() << "no XFixes to read the pointer back";
    // The server shows the cursor of the window under the pointer, so the pointer is moved over
    // the view before its cursor is read. The sync makes sure the move has been carried out.
    XWarpPointer(c.d, None, DefaultRootWindow(c.d), 0, 0, 0, 0, kParent.x + 40, kParent.y + 30);
    XSync(c.d, False);
    // A 32-bit cursor of 8 x 4, every byte 0xC0.
    ASSERT_EQ(view->DeliverCursor(CursorFrame(frames, 42, 8, 4, 32, 32, 16, 128)), CORVANE_OK);
    Settle();
    XFixesCursorImage* shown = XFixesGetCursorImage(c.d);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->width, 8);
    EXPECT_EQ(shown->height, 4);
    // Alpha 0xC0 over colour 0xC0: premultiplied, 0xC0 * 0xC0 / 0xFF rounds to 0x91.
    EXPECT_EQ(uint32_t(shown->pixels[5]), 0xC0919191u) << std::hex << shown->pixels[5];
    XFree(shown);
}

// Each gesture is a list of touch messages with made-up times, so the limits of time and distance
// are tested exactly and without waiting.
TEST_F(as_view, touch_gestures_become_clicks_double_clicks_and_wheels) {
    ASSERT_EQ(Make(TouchTable()), CORVANE_OK);
    Control();
    const os::ui::window_handle w = impl->WindowHandle();
    const auto point = [](int32_t x, int32_t y, uint32_t flags, uint32_t time) {
        OsTouchInput p{};
        // Touch input gives screen positions in hundredths of a pixel. The parent's origin is
        // added so that the test can write positions in the view: x = 20 becomes (260 + 20) × 100
        // = 28000.
        p.x = (kParent.x + x) * 100;
        p.y = (kParent.y + y) * 100;
        p.flags = flags | kTouchEventPrimary;
        p.time = time;
        return p;
    };
    const auto touch = [&](std::vector<OsTouchInput> points) {
        // The list is only extended, so the index sent as the handle stays good. The message is
        // sent and not posted, so the view reads the points while this thread waits.
        g_touches.push_back(std::move(points));
        os::ui::send_message(w, wm::touch, g_touches.back().size(), intptr_t(g_touches.size() - 1));
        Settle();
    };
    // Empties the log as it reads it, so the next check sees the next gesture alone.
    const auto mouse = [&] {
        std::vector<uint32_t> ids;
        for (const auto& call : probe.Calls('s', 9)) ids.push_back(uint32_t(call.a));
        probe.reset();
        return ids;
    };
    const uint32_t down = kTouchEventDown, up = kTouchEventUp, move = kTouchEventMove;
    // Gestures start seconds apart, well beyond the 500 ms of a double click, so two separate taps
    // are not taken for a pair.
    const uint32_t t0 = 100000;
    touch({point(20, 20, down, t0)});
    touch({point(20, 20, up, t0 + 499)});
    EXPECT_EQ(mouse(), (std::vector<uint32_t>{wm::left_button_down, wm::left_button_up})) << "499 ms: a click";

    touch({point(40, 20, down, t0 + 5000)});
    touch({point(40, 20, up, t0 + 5500)});
    EXPECT_EQ(mouse(), (std::vector<uint32_t>{wm::right_button_down, wm::right_button_up})) << "500 ms: right";

    touch({point(60, 20, down, t0 + 9000)});
    // One pixel of travel sends nothing and the step to five pixels sends the single move expected
    // below. Lifting the finger then adds no click.
    touch({point(61, 20, move, t0 + 9010)});
    touch({point(65, 20, move, t0 + 9020)});
    touch({point(65, 20, up, t0 + 9030)});
    EXPECT_EQ(mouse(), (std::vector<uint32_t>{wm::mouse_move})) << "moved 5 px: no tap";

    touch({point(20, 20, down, t0 + 20000)});
    touch({point(20, 20, up, t0 + 20100)});
    touch({point(39, 20, down, t0 + 20200)});
    touch({point(39, 20, up, t0 + 20300)});
    // Taken before mouse() resets the log. The later check on the last position needs this copy.
    auto s = probe.Read();
    EXPECT_EQ(mouse(), (std::vector<uint32_t>{wm::left_button_down, wm::left_button_up, wm::left_button_double_click,
                                              wm::left_button_up}))
        << "19 px away within 500 ms: a double click";
    EXPECT_EQ(s->last_mouse.lparam, os::ui::make_lparam(20, 20)) << "at the first tap's point";

    // A second finger that rests at (100, 100). `point` marks every touch as primary, so the flag
    // is taken off again here.
    OsTouchInput second = point(100, 100, move, t0 + 30000);
    second.flags &= ~kTouchEventPrimary;
    touch({point(20, 20, down, t0 + 29990), second});
    touch({point(20, 22, move, t0 + 30000), second});
    // The step from 20 to 22 makes no wheel message and the move on to 30 makes one. The wheel
    // amount is in the high word, hence 120 << 16 for one notch.
    touch({point(20, 30, move, t0 + 30010), second});
    const auto wheel = probe.Calls('s', 9);
    ASSERT_EQ(wheel.size(), 1u);
    EXPECT_EQ(wheel[0].a, intptr_t(wm::mouse_wheel));
    EXPECT_EQ(uint32_t(wheel[0].b), 120u << 16);
    EXPECT_EQ(g_closedTouches.load(), int(g_touches.size()));
}

TEST_F(as_view, device_states_skip_invalidate_or_recreate_the_window_once) {
    ASSERT_EQ(Make(GetOsApiTable(), &MakeDeviceDouble), CORVANE_OK);
    Control();
    const os::ui::window_handle first = impl->WindowHandle();
    // The counters are static and may already have counted, so the checks below compare with these
    // values.
    const int made = DeviceDouble::made, draws = DeviceDouble::draws;

    DeviceDouble::state = 1;
    EXPECT_EQ(view->Redraw(), CORVANE_OK);
    EXPECT_EQ(DeviceDouble::draws.load(), draws) << "state 1: nothing is drawn";

    // State 2 off the window's thread: the window is invalidated and recovers in its paint.
    DeviceDouble::state = 2;
    EXPECT_EQ(view->Redraw(), CORVANE_OK);
    // Stops at the first recovery and gives up after 100 round trips, in which case the next check
    // fails.
    for (int i = 0; i < 100 && DeviceDouble::recoveries == 0; ++i)
        Settle();  // the paint comes once the window's queue is empty
    EXPECT_EQ(DeviceDouble::recoveries.load(), 1);

    // State 3 twice before the window's thread runs: one re-creation.
    std::promise<void> release;
    // A shared future can be copied, so the posted task can own a copy. The task blocks the
    // window's thread until the promise is set, which keeps both redraw requests waiting behind
    // it.
    std::shared_future<void> released = release.get_future().share();
    os::ui::post_window_task(first, [released](os::ui::window&) { released.wait(); });
    DeviceDouble::state = 3;
    EXPECT_EQ(view->Redraw(), CORVANE_OK);
    EXPECT_EQ(view->Redraw(), CORVANE_OK);
    // Reset before the thread is let go, so the new window starts with a working device and the
    // re-creation can come from the waiting requests alone.
    DeviceDouble::state = 0;
    release.set_value();
    Settle();
    Settle();
    EXPECT_EQ(DeviceDouble::made.load(), made + 1);
    const os::ui::window_handle second = impl->WindowHandle();
    EXPECT_NE(second, first);
    EXPECT_FALSE(os::ui::window_alive(first));
    EXPECT_TRUE(os::ui::is_window_enabled(second));
    EXPECT_EQ(os::ui::focused_window(), second);
    os::ui::rect client;
    ASSERT_TRUE(os::ui::window_client_rect(second, &client));
    // The new window keeps the size that Control set: 200 × 1000 + 150 = 200150.
    EXPECT_EQ(client.width * 1000 + client.height, 200150);
    EXPECT_EQ(probe.Read()->session_window, second) << "the session was restarted on the new window";
    EXPECT_EQ(probe.Read()->live_sessions, 1);

    // The request is cleared once the new window exists: a later loss recovers too. The
    // window's thread is held while the device reads lost, so that no paint of its own sees
    // the loss as well.
    std::promise<void> release_again;
    std::shared_future<void> released_again = release_again.get_future().share();
    os::ui::post_window_task(second, [released_again](os::ui::window&) { released_again.wait(); });
    DeviceDouble::state = 3;
    EXPECT_EQ(view->Redraw(), CORVANE_OK);
    DeviceDouble::state = 0;
    release_again.set_value();
    Settle();
    Settle();
    EXPECT_EQ(DeviceDouble::made.load(), made + 2);
}

TEST_F(as_view, annotations_run_on_the_viewer_with_utf16_text_and_follow_the_content) {
    ASSERT_EQ(Make(), CORVANE_OK);
    ASSERT_EQ(view->SetWindowRect(0, 0, 200, 150), CORVANE_OK);
    ASSERT_EQ(view->Deliver(SolidAsFrame(frames, 64, 48, 0xFF336699, 128, 96)), CORVANE_OK);
    auto annoter = As<IASAnnoter>(IID_IASAnnoter);
    // Static so that the lambda, which must capture nothing to become a function pointer, can
    // still write to it.
    static std::atomic<int32_t> notified{-1};
    static const IASAnnotationCallbackVtbl callbacks = {
        [](IASAnnotationCallback*, int32_t, int32_t, int32_t, int32_t) {},
        [](IASAnnotationCallback*, int32_t code, int32_t, int32_t) { notified = code; }};
    IASAnnotationCallback callback{&callbacks};
    // The literal is split because a hex escape takes in every hex digit that follows; without the
    // break the letter e would become part of \x9F.
    ASSERT_EQ(annoter->StartAnnotation(1, 2, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93", 0, 5, &callback), CORVANE_OK);
    auto s = probe.Read();
    EXPECT_EQ(std::u16string(s->start_text), u"Grüße ✓");
    ASSERT_NE(s->annotation_sink, nullptr);
    s->annotation_sink->OnAnnotationNotify(9, 0, 0, 0);
    // The library's code 9 reaches the application as 10: the view adds one on the way.
    EXPECT_EQ(notified.load(), 10);
    // The area is where the content lands, at its scale against the source size.
    CorvaneRect source, dest;
    view->GetLayout(nullptr, &source, nullptr, &dest);
    const auto areas = probe.Calls('a', 11);
    ASSERT_FALSE(areas.empty());
    EXPECT_EQ(areas.back().a, intptr_t(impl->WindowHandle()));
    // The scale is logged in thousandths with the fraction cut off. A destination 64 wide against
    // a sender width of 128, for example, gives 500.
    EXPECT_EQ(areas.back().b, intptr_t(float(dest.width) / float(source.width * 2) * 1000.0f));
    EXPECT_EQ(s->source.width, dest.width);

    // A sender's zero source size leaves the area where it was: there is no scale to give.
    const size_t laid = probe.Count('a', 11);
    // Neither this frame nor the new scale may lay out the area again, since the scale would be a
    // division by the zero width.
    ASSERT_EQ(view->Deliver(SolidAsFrame(frames, 64, 48, 0xFF336699, 0, 0, 2)), CORVANE_OK);
    ASSERT_EQ(view->SetScale(1.5f), CORVANE_OK);
    EXPECT_EQ(probe.Count('a', 11), laid);
}

// ImageMagick reads the view's window from the X server; the snapshot must agree with it
// pixel for pixel.
TEST_F(as_view, peer_imagemagick_reads_back_what_the_snapshot_shows) {
    if (std::system("command -v import >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick's import is not installed";
    ASSERT_EQ(Make(), CORVANE_OK);
    ASSERT_EQ(view->SetWindowRect(0, 0, 120, 90), CORVANE_OK);
    // The colour is given as red, green, blue: 40, 50, 60 is 0x28, 0x32, 0x3C, the background
    // value checked at the end.
    const CorvaneColor grey{{40, 50, 60, 255}};
    ASSERT_EQ(view->SetBkColor(&grey), CORVANE_OK);
    ASSERT_EQ(view->Deliver(SolidAsFrame(frames, 64, 48, 0xFF336699, 64, 48)), CORVANE_OK);
    Settle();
    ASSERT_EQ(view->Redraw(), CORVANE_OK);
    os::gdi::bitmap* shot = nullptr;
    ASSERT_EQ(As<IASSnapshot>(IID_IASSnapshot)->SnapshotView(&shot), CORVANE_OK);
    std::unique_ptr<os::gdi::bitmap> held(shot);
    ASSERT_EQ(held->width(), 120);
    ASSERT_EQ(held->rows(), 90);

    const std::string path = testing::TempDir() + "as_view_import.rgb";
    char command[256];
    std::snprintf(command, sizeof command, "import -window 0x%lx -depth 8 rgb:%s", impl->WindowHandle(), path.c_str());
    ASSERT_EQ(std::system(command), 0) << command;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Raw output without a header: three bytes for each of 120 × 90 pixels. A window of another
    // size would fail here and not be compared out of step.
    ASSERT_EQ(rgb.size(), size_t(120 * 90 * 3));
    size_t differ = 0;
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x) {
            const uint8_t* p = &rgb[size_t(y * 120 + x) * 3];
            differ += (uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]) != PixelOf(*held, x, y);
        }
    EXPECT_EQ(differ, 0u) << "AE";
    // Two images that are both blank would agree as well, so one point inside the share and one in
    // the background are checked against known colours.
    EXPECT_EQ(PixelOf(*held, 60, 45), 0x336699u);
    EXPECT_EQ(PixelOf(*held, 2, 2), 0x28323Cu) << "the background around the share";
    std::remove(path.c_str());
}

}  // namespace

}  // namespace Corvane
