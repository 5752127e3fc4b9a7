// The Direct3D 11 draw context on described machines: which machines it initialises on,
// how presents, occlusion, monitors of other adapters, removal and raising drivers move its
// device state, and which picture modes the settings and shaders give.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "draw_d3d11_support.h"
#include "source/corvane_trace.h"
#include "source/windows/render_context.h"

using namespace Corvane;
using namespace Corvane::test;

namespace draw_d3d11_test {

// Runs the Direct3D 11 context against injected machines and faults, checking the codes it
// returns. A test sets a topology, settings or a fault plan, makes a context over this small view,
// then drives BeginDraw and EndDraw and reads the device state between frames. In these tests
// EndDraw gives 0 for a frame shown, 1 for one skipped and CORVANE_E_FAIL once the context is
// lost. Order matters throughout: faults planned before creation test initialisation, while those
// planned afterwards hit a working context. The view lies at the origin, so it starts on the first
// adapter's monitor.
const CorvaneRect kView{0, 0, 64, 48};

// Collects trace lines for as long as it lives: the constructor registers it as the log observer
// and the destructor clears the registration. Declare it before the context being watched, because
// locals are destroyed in reverse order and the context then goes while the observer is still
// registered.
class TraceLines final : public ITraceLogObserver {
public:
    TraceLines() { SetLogObserver(1u << 4, this); }
    ~TraceLines() { SetLogObserver(0, nullptr); }
    void Log(uint32_t, uint32_t, uint32_t, const char* text) override {
        // The lock lets Log and Has run on different threads, and the text is copied into a
        // string, so the caller's buffer need not outlive the call.
        std::lock_guard hold(lock_);
        lines_.emplace_back(text);
    }
    bool Has(const std::string& line) {
        std::lock_guard hold(lock_);
        // Whole lines are compared, so an expected trace must match character for character,
        // including its bracketed parts.
        for (const std::string& l : lines_)
            if (l == line) return true;
        return false;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// The base fixture skips the test without OpenGL 4.5 core and otherwise installs the two-adapter
// machine. Its TearDown uninitialises the global context after the test body has ended, when
// contexts held by local variables are already released.
class draw_d3d11 : public D3d11Test {};

TEST_F(draw_d3d11, initialises_where_the_machine_allows_and_falls_back_as_designed) {
    struct row {
        const char* name;
        g::topology machine;
        g::fault_plan faults;
        bool flip;
        bool made;
        // Read only when a context is made, so rows that expect a refusal leave it as {}.
        g::swap_effect effect;
    };
    // Each plan changes a single field, so a row's outcome can be put down to one fault.
    g::fault_plan reject11_1, flipDiscardRefused, flipRefused, noDevice, tenOne, raisingShader;
    reject11_1.reject_feature_level_11_1 = true;
    flipDiscardRefused.refuse_flip_discard = true;
    flipRefused.refuse_flip_model = true;
    noDevice.device_creation_result = g::hr::dxgi_unsupported;
    // 0xa100 is feature level 10_1, below the 0xb000 (11_0) from which a compute shader is
    // expected further down.
    tenOne.max_feature_level = 0xa100;
    raisingShader.raise_in = "CreatePixelShader";
    const row rows[] = {
        {"a GPU", TwoAdapters(), {}, false, true, g::swap_effect::discard},
        {"11_1 refused as an argument, retried without", TwoAdapters(), reject11_1, false, true,
         g::swap_effect::discard},
        {"flip model", TwoAdapters(), {}, true, true, g::swap_effect::flip_discard},
        {"flip model without FLIP_DISCARD", TwoAdapters(), flipDiscardRefused, true, true,
         g::swap_effect::flip_sequential},
        {"no flip model at all", TwoAdapters(), flipRefused, true, false, {}},
        {"basic render adapter on the view's monitor", TwoAdapters(Basic(1)), {}, false, false, {}},
        {"basic render adapter elsewhere", TwoAdapters(Gpu(1), Basic(2)), {}, false, true, g::swap_effect::discard},
        {"device creation fails", TwoAdapters(), noDevice, false, false, {}},
        {"a 10_1 device (no compute)", TwoAdapters(), tenOne, false, true, g::swap_effect::discard},
        {"a shader raises", TwoAdapters(), raisingShader, false, false, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both the machine and the faults must be in place before Make, since initialisation is
        // what the row tests.
        g::set_topology(r.machine);
        g::set_faults(r.faults);
        Held<CDrawCtx_D3d11> c = Make(kView, r.flip);
        EXPECT_EQ(c != nullptr, r.made);
        // Both conditions are needed: a null context must not be dereferenced, and one made
        // against expectation has already failed the check above and has no meaningful effect to
        // compare.
        if (c && r.made) {
            EXPECT_EQ(c->SwapChain()->desc().effect, r.effect);
            int32_t high = 0;
            uint32_t low = 0;
            EXPECT_EQ(c->GetAdapterLuid(&high, &low), CORVANE_OK);
            // Adapter derives the id from the monitor number, so the two adapters differ and this
            // shows which one the context chose. The view is on monitor 1, hence adapters[0].
            EXPECT_EQ(low, r.machine.adapters[0].id.low);
            EXPECT_EQ(high, r.machine.adapters[0].id.high);
            EXPECT_EQ(c->ComputeShader() != nullptr, r.faults.max_feature_level >= 0xb000);
        }
        g::clear_faults();
    }
    IDrawContext* none = nullptr;
    EXPECT_EQ(CreateDrawCtxD3d11(0, kView, false, false, nullptr), CORVANE_E_INVALIDARG);
    g::fault_plan f;
    f.device_creation_result = g::hr::fail;
    g::set_faults(f);
    EXPECT_EQ(CreateDrawCtxD3d11(0, kView, false, false, &none), CORVANE_E_FAIL);
    // A failed creation must leave the caller's pointer null.
    EXPECT_EQ(none, nullptr);
}

TEST_F(draw_d3d11, occlusion_holds_until_a_test_present_succeeds) {
    Held<CDrawCtx_D3d11> c = Make(kView);
    ASSERT_NE(c, nullptr);
    // Preset to a value the state checks do not expect, so a call that leaves it unwritten is
    // noticed.
    uint32_t state = 9;
    ASSERT_EQ(c->BeginDraw(), 1);
    EXPECT_EQ(c->EndDraw(), 0);
    g::fault_plan f;
    f.present_result = g::hr::dxgi_status_occluded;
    // The real present and the test present are planned separately. With both occluded, the frame
    // is skipped and the state query that follows cannot clear the occlusion.
    f.test_present_result = g::hr::dxgi_status_occluded;
    g::set_faults(f);
    c->BeginDraw();
    EXPECT_EQ(c->EndDraw(), 1);
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_SkipFrame));
    EXPECT_EQ(state, uint32_t(DrawDeviceState_SkipFrame));
    // Only the real present recovers here; the test present still reports occlusion, so the next
    // frame must be skipped all the same.
    f.present_result = 0;
    g::set_faults(f);
    c->BeginDraw();
    EXPECT_EQ(c->EndDraw(), 1) << "still occluded: only a test present clears it";
    f.test_present_result = 0;
    g::set_faults(f);
    // This query is what ends the occlusion: once the test present succeeds it returns Ready, and
    // the next frame is shown.
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Ready));
    c->BeginDraw();
    EXPECT_EQ(c->EndDraw(), 0);
}

// Follows one context through two moves. The monitors cover x from 0 to 1919 and from 1920 to
// 3199, so x = 5000 is on neither and x = 2000 is on the second.
TEST_F(draw_d3d11, a_view_on_no_monitor_skips_and_another_adapters_monitor_recreates) {
    Held<CDrawCtx_D3d11> c = Make(kView);
    ASSERT_NE(c, nullptr);
    uint32_t state = 9;
    c->SetViewRect({5000, 5000, 64, 48});  // beyond every monitor
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_SkipFrame));
    c->BeginDraw();
    EXPECT_EQ(c->EndDraw(), 1);

    c->SetViewRect({2000, 100, 64, 48});  // on the second adapter's monitor
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Ready)) << "a resize clears occlusion";
    c->BeginDraw();
    // Moving alone leaves the state Ready; it takes this skipped frame for the context to ask for
    // Recreate, so the query must come after it.
    EXPECT_EQ(c->EndDraw(), 1);
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Recreate));
    EXPECT_EQ(c->RecreateDevice(), 1);
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Ready));
    int32_t high = 0;
    uint32_t low = 0;
    ASSERT_EQ(c->GetAdapterLuid(&high, &low), CORVANE_OK);
    EXPECT_EQ(low, Gpu(2).id.low) << "the device moved to the monitor's adapter";
    c->BeginDraw();
    EXPECT_EQ(c->EndDraw(), 0);
}

TEST_F(draw_d3d11, removal_and_raising_drivers_lose_the_context_for_good) {
    struct row {
        const char* name;
        g::fault_plan faults;
        bool sameSizeResize;  // the fault is met by SetViewRect, else by a present
        // The exact line expected in the log, or null where the row checks none.
        const char* trace;
    };
    g::fault_plan removed, d3dRemoved, failing, raisePresent, raiseResize;
    removed.present_result = g::hr::dxgi_device_removed;
    d3dRemoved.present_result = g::hr::d3d_device_removed;
    failing.present_result = g::hr::fail;
    raisePresent.raise_in = "Present";
    raiseResize.raise_in = "ResizeBuffers";
    const row rows[] = {
        {"device removed", removed, false, nullptr},
        {"0x88760870", d3dRemoved, false, nullptr},
        {"a failing present", failing, false, nullptr},
        {"a present that raises", raisePresent, false,
         "SafePresent() occur an exception! f[source/windows/draw_d3d11] l[88]"},
        {"a same-size resize that raises", raiseResize, true,
         "SafeResizeBuffers() occur an exception! f[source/windows/draw_d3d11] l[120]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Made anew for each row, so a line logged by an earlier row cannot satisfy this one.
        TraceLines trace;
        Held<CDrawCtx_D3d11> c = Make(kView);
        ASSERT_NE(c, nullptr);
        // Planned after Make, so the context is healthy at first and the fault strikes during the
        // resize or the frame.
        g::set_faults(r.faults);
        if (r.sameSizeResize) {
            c->SetViewRect(kView);  // the same size still resizes the buffers
            // The result is not checked, unlike in the other branch, because the resize has
            // already met the fault by now.
            c->BeginDraw();
        } else {
            ASSERT_EQ(c->BeginDraw(), 1);
        }
        EXPECT_EQ(c->EndDraw(), CORVANE_E_FAIL);
        // With the faults gone, the failures below can only come from the loss the context
        // remembers.
        g::clear_faults();
        uint32_t state = 9;
        EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_LostOrReset));
        EXPECT_EQ(c->EndDraw(), CORVANE_E_FAIL) << "lost stays lost";
        int32_t high = 0;
        uint32_t low = 0;
        EXPECT_EQ(c->GetAdapterLuid(&high, &low), CORVANE_E_FAIL);
        if (r.trace) {
            EXPECT_TRUE(trace.Has(r.trace));
        }
        // A lost context still hands out pictures, which upload nothing and report success.
        Held<IDrawPicture> p = Picture(c.get(), DrawPixelFormat_I420, 0, {16, 16}, {0, 0, 16, 16});
        ASSERT_NE(p, nullptr);
        // I420 takes one and a half bytes per pixel: 16 * 16 * 3 / 2 = 384.
        const std::vector<uint8_t> content(16 * 16 * 3 / 2);
        EXPECT_NE(p->UpdateContent(content.data()), 0);
    }
}

TEST_F(draw_d3d11, picture_modes_follow_settings_and_the_shaders_made) {
    struct row {
        const char* name;
        const char* ini;
        uint32_t maxLevel;
        // Indexed by the kind asked for, holding the mode given. A disabled feature sends its kind
        // to a simpler one: without mipmap, kind 2 becomes 0 and kind 4 becomes 3; without
        // customblt, kind 3 becomes 0 and kind 4 becomes 2.
        uint32_t modes[5];  // kinds 0 to 4
    } rows[] = {
        {"nothing set", "", 0xb100, {0, 1, 2, 3, 4}},
        {"dcc enabled", "dccupsample=enable\n", 0xb100, {0, 1, 2, 3, 4}},
        {"dcc disabled", "dccupsample=disable\n", 0xb100, {0, 0, 2, 3, 4}},
        {"mipmap disabled", "mipmap=disable\n", 0xb100, {0, 1, 0, 3, 3}},
        {"cubic disabled", "customblt=disable\n", 0xb100, {0, 1, 2, 0, 2}},
        {"a 10_1 device keeps DCC through its pixel shaders", "dccupsample=enable\n", 0xa100, {0, 1, 2, 3, 4}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Rewrites the settings file and initialises the global context again, so it must precede
        // Make for the new context to see this row's settings. The previous row's context was
        // released when its iteration ended.
        Configure(r.ini);
        g::fault_plan f;
        f.max_feature_level = r.maxLevel;
        g::set_faults(f);
        Held<CDrawCtx_D3d11> c = Make(kView);
        ASSERT_NE(c, nullptr);
        for (uint32_t kind = 0; kind < 5; ++kind)
            EXPECT_EQ(c->PictureMode(kind), r.modes[kind]) << "kind " << kind;
        g::clear_faults();
    }
}

// Each refused call spoils one argument: format, upload mode, kind, output pointer or source
// rectangle, and then a format that the accelerated or alpha mask factory does not take.
TEST_F(draw_d3d11, factories_refuse_what_the_contract_refuses) {
    Held<CDrawCtx_D3d11> c = Make(kView);
    ASSERT_NE(c, nullptr);
    IDrawPicture* p = nullptr;
    const CorvaneSize size{16, 16};
    const CorvaneRect all{0, 0, 16, 16};
    EXPECT_EQ(c->CreateDrawPicture(0, 0, size, all, 0, 0, &p), CORVANE_E_INVALIDARG);
    EXPECT_EQ(c->CreateDrawPicture(13, 0, size, all, 0, 0, &p), CORVANE_E_INVALIDARG);
    EXPECT_EQ(c->CreateDrawPicture(6, 0, size, all, 2, 0, &p), CORVANE_E_INVALIDARG);
    EXPECT_EQ(c->CreateDrawPicture(6, 0, size, all, 0, 5, &p), CORVANE_E_INVALIDARG);
    EXPECT_EQ(c->CreateDrawPicture(6, 0, size, all, 0, 0, nullptr), CORVANE_E_INVALIDARG);
    // Aligned, (15, 0, 1, 16) of a 4:2:0 picture starts at 14 and needs two columns: inside.
    // (16, 0, 1, 16) lies outside: refused before anything reads past the buffer.
    EXPECT_EQ(c->CreateDrawPicture(6, 0, size, {16, 0, 1, 16}, 0, 0, &p), CORVANE_E_INVALIDARG);
    // Rows 8 to 16 are asked for, but the picture ends at row 15: 8 + 9 = 17 is more than 16.
    EXPECT_EQ(c->CreateDrawPicture(1, 0, size, {0, 8, 16, 9}, 0, 0, &p), CORVANE_E_INVALIDARG);
    EXPECT_EQ(c->CreateAccelDrawPicture(6, 0, size, all, 0, &p), CORVANE_E_INVALIDARG);
    EXPECT_EQ(c->CreateAlphaMaskDrawPicture(7, 0, size, all, 0, &p), CORVANE_E_INVALIDARG);
    // Checked once for all the refusals above: none of them may have written a picture.
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(c->CreateDrawPicture(6, 0, size, {15, 0, 1, 16}, 0, 0, &p), CORVANE_OK);
    // This pointer is raw, not Held, so the reference must be given back by hand, before the
    // context goes.
    p->Release();
}

TEST_F(draw_d3d11, window_contexts_draw_through_direct3d11_by_default_and_fall_back_to_gdi_when_lost) {
    IRenderContext* made = nullptr;
    ASSERT_EQ(CreateRenderContextWinSmart(0, kView, 0, &made), CORVANE_OK);
    // Takes over the reference, which leaves made free to be reused for the flip-mode context
    // below.
    Held<IRenderContext> smart(made);
    CTvnPtr<IRenderContextWin> win;
    ASSERT_EQ(win.Query(smart.get(), IID_IRenderContextWin), CORVANE_OK);
    uint32_t hardware = 9, state = 9;
    win->IsHardwareDraw(&hardware);
    EXPECT_EQ(hardware, 1u);
    CTvnPtr<IRenderContextAccel> accel;
    ASSERT_EQ(accel.Query(smart.get(), IID_IRenderContextAccel), CORVANE_OK);
    EXPECT_EQ(accel->IsAccelUnavailable(), 0);

    g::fault_plan removed;
    removed.present_result = g::hr::dxgi_device_removed;
    g::set_faults(removed);
    smart->BeginDraw();
    EXPECT_EQ(smart->EndDraw(), CORVANE_E_FAIL);
    // Cleared before the check and the recovery, so the move to GDI follows from the recorded
    // loss, not from presents that still fail.
    g::clear_faults();
    win->CheckDevice(&state);
    EXPECT_EQ(state, uint32_t(RenderDeviceCheck_Recover));
    win->RecoverDevice();
    // Asked through the same interface pointer as before: recovery replaces the drawing device
    // inside the window context, and the caller keeps its object.
    win->IsHardwareDraw(&hardware);
    EXPECT_EQ(hardware, 0u) << "a device lost for good is replaced by GDI";

    ASSERT_EQ(CreateRenderContextWinFlipMode(0, kView, 0, &made), CORVANE_OK);
    Held<IRenderContext> flip(made);
    ASSERT_EQ(win.Query(flip.get(), IID_IRenderContextWin), CORVANE_OK);
    win->IsHardwareDraw(&hardware);
    EXPECT_EQ(hardware, 1u);
    win->CheckDevice(&state);
    EXPECT_EQ(state, uint32_t(RenderDeviceCheck_Ready));
}

}  // namespace
