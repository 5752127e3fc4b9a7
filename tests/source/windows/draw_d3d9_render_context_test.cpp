// Window render contexts over the real Direct3D 9 back-ends: one table of settings, machine
// profiles and injected faults, each row driving video frames through a render frame object
// and asserting the back-end chosen and every step of its recovery.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "draw_d3d9_test_support.h"
#include "render_fakes.h"
#include "source/windows/draw_gdi.h"

using namespace d3d9_test;
using Corvane::test::Frames;
using Corvane::test::MakeVideoFrame;
using Corvane::test::Owned;
using Corvane::test::VideoFrameShape;

namespace draw_d3d9_render_context_test {

// Which back-end the context draws on now.
std::string Backend(CRenderContextWin_Smart& smart) {
    IDrawContext* draw = smart.DrawContext();
    if (draw == nullptr) return "none";
    CTvnPtr<IDrawContextD3d9> d3d9;
    // Both Direct3D 9 contexts answer this interface, so the query only separates them from GDI;
    // the device kind then tells them apart, 1 for 9Ex and 0 for plain 9.
    if (d3d9.Query(draw, IID_IDrawContextD3d9) == CORVANE_OK) {
        uint32_t kind = 9;
        d3d9->GetDeviceKind(&kind);
        return kind == 1 ? "9Ex" : "9";
    }
    CTvnPtr<IDrawContextGDI> gdi;
    return gdi.Query(draw, IID_IDrawContextGDI) == CORVANE_OK ? "GDI" : "other";
}

// The default back-ends, except that GDI draws into memory: there is no window to draw on.
struct MemoryGdi {
    MemoryGdi() {
        // The hook must cover contexts made later as well as the first one, since a row that
        // starts on Direct3D can fall back to GDI during recovery. Every other back-end goes to
        // the default maker unchanged.
        SetDrawContextMaker([](DrawBackend backend, const DrawContextArgs& args, IDrawContext** out) {
            // CreateDrawCtxGdi reports success as 0 while the maker answers with a bool, hence the
            // comparison.
            if (backend == DrawBackend_Gdi)
                return CreateDrawCtxGdi(0, args.view, DrawGdiMode_Memory, out) == 0;
            return MakeDefaultDrawContext(backend, args, out);
        });
    }
    ~MemoryGdi() { SetDrawContextMaker({}); }
};

// Each row writes its whole history into one string: the back-end at the start, then for both
// frames the EndDraw result and the check and recover results that follow, then the back-end at
// the end. A wrong choice, a missing recovery step or an extra one therefore shows up as a
// mismatch in the same comparison.
TEST_F(draw_d3d9, window_contexts_choose_and_recover_the_direct3d_9_back_ends) {
    struct row {
        const char* name;
        const char* ini;  // the render section; "d3dapi" also steers the choice
        g::topology topo;
        std::function<void(d9::machine_plan&)> plan;
        const char* fault;                                     // raised in the first frame only
        std::function<void(CRenderContextWin_Smart&)> before;  // between creation and the first frame
        // For example "9 | end 1 check 1 recover 0 check 0 | end 0 check 0 | 9" is a plain device
        // whose first EndDraw returns 1, which is recovered at the first attempt, draws the second
        // frame normally and keeps its back-end.
        const char* steps;
    } rows[] = {
        {"9Ex", "d3dapi=9\n", machine(gpu(1), gpu(2)), [](d9::machine_plan&) {}, "", nullptr,
         "9Ex | end 0 check 0 | end 0 check 0 | 9Ex"},
        {"no Direct3DCreate9Ex: plain 9", "d3dapi=9\n", machine(gpu(1), gpu(2)),
         [](d9::machine_plan& p) { p.has_create9ex = false; }, "", nullptr,
         "9 | end 0 check 0 | end 0 check 0 | 9"},
        {"the basic render adapter, asked for by d3dapi 9", "d3dapi=9\n", machine(basic(1), gpu(2)),
         [](d9::machine_plan&) {}, "", nullptr, "9Ex | end 0 check 0 | end 0 check 0 | 9Ex"},
        {"no L8 textures: GDI", "d3dapi=9\n", machine(gpu(1), gpu(2)),
         [](d9::machine_plan& p) { p.profile.l8 = false; }, "", nullptr,
         "GDI | end 0 check 0 | end 0 check 0 | GDI"},
        {"rendering disabled: GDI", "d3dapi=9\nmethod=gdi\n", machine(gpu(1), gpu(2)),
         [](d9::machine_plan&) {}, "", nullptr, "GDI | end 0 check 0 | end 0 check 0 | GDI"},
        {"plain 9 lost, then reset around its frames", "d3dapi=9\n", machine(gpu(1), gpu(2)),
         [](d9::machine_plan& p) {
             // Without the 9Ex entry the context starts on plain 9. The script holds a single
             // status, so only the first present is lost.
             p.has_create9ex = false;
             p.present_script = {d9::hr::device_lost};
         },
         "", nullptr, "9 | end 1 check 1 recover 0 check 0 | end 0 check 0 | 9"},
        {"plain 9 lost for two polls", "d3dapi=9\n", machine(gpu(1), gpu(2)),
         [](d9::machine_plan& p) {
             p.has_create9ex = false;
             p.present_script = {d9::hr::device_lost};
             // The device is still lost at the first recovery, which returns 1; the next check
             // then gives 2 instead of 1, and the second recovery succeeds with 0.
             p.lost_polls = 2;
         },
         "", nullptr, "9 | end 1 check 1 recover 1 check 2 recover 0 check 0 | end 0 check 0 | 9"},
        {"9Ex mode change: reset", "d3dapi=9\n", machine(gpu(1), gpu(2)),
         [](d9::machine_plan& p) {
             p.present_script = {d9::hr::present_mode_changed};
             p.device_state_script = {d9::hr::present_mode_changed, d9::hr::present_mode_changed};
         },
         "", nullptr, "9Ex | end 1 check 2 recover 0 check 0 | end 0 check 0 | 9Ex"},
        {"9Ex hung: recreated", "d3dapi=9\n", machine(gpu(1), gpu(2)),
         [](d9::machine_plan& p) { p.present_script = {d9::hr::device_hung}; }, "", nullptr,
         "9Ex | end 1 check 2 recover 0 check 0 | end 0 check 0 | 9Ex"},
        {"moved to the other adapter's monitor: recreated there", "d3dapi=9\n", machine(gpu(1), gpu(2)),
         [](d9::machine_plan&) {}, "",
         [](CRenderContextWin_Smart& s) {
             // An x of 2000 lies on the second adapter's monitor, while the device was already
             // created for the starting view on the first one.
             s.SetViewRect({2000, 100, 64, 48});
         },
         "9Ex | end 1 check 2 recover 0 check 0 | end 0 check 0 | 9Ex"},
        {"a failed draw: broken, then GDI", "d3dapi=9\n", machine(gpu(1), gpu(2)), [](d9::machine_plan&) {},
         "DrawPrimitive", nullptr, "9Ex | end -2147483647 check 2 recover 0 check 0 | end 0 check 0 | GDI"},
        {"a failed upload on plain 9: broken, then GDI", "d3dapi=9\n", machine(gpu(1), gpu(2)),
         [](d9::machine_plan& p) { p.has_create9ex = false; }, "LockRect", nullptr,
         "9 | end -2147483647 check 2 recover 0 check 0 | end 0 check 0 | GDI"},
    };
    // Pins the session kind so that the back-end chosen does not depend on how the tests are being
    // run.
    os::force_remote_session(false);
    MemoryGdi gdi;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Declared ahead of the context so that it is destroyed after it: the described machine
        // has to outlast the devices made on it.
        const auto scope = Describe(r.ini, r.plan, r.topo);

        IRenderContext* made = nullptr;
        ASSERT_EQ(CreateRenderContextWinSmart(0, kView, 0, &made), CORVANE_OK);
        Owned<IRenderContext> context(made);
        // A second, non-owning view of the same object, for the calls that IRenderContext is not
        // used for here; the owner above keeps it alive.
        auto& smart = *static_cast<CRenderContextWin_Smart*>(made);
        std::ostringstream steps;
        steps << Backend(smart);
        if (r.before) r.before(smart);

        Frames frames;
        Owned<IRenderFrame> object;
        ASSERT_EQ(context->CreateRenderFrame(object.out()), CORVANE_OK);
        VideoFrameShape shape;
        shape.buffer = frames.Buffer(64 * 32 * 3 / 2);
        for (int frame = 0; frame < 2; ++frame) {
            g::fault_plan f;
            f.raise_in = frame == 0 ? r.fault : "";
            // Set again for each frame: the second gets an empty name, which replaces the first
            // frame's fault.
            g::set_faults(f);
            shape.timestamp = uint32_t(frame + 1);
            shape.buffer = frames.Buffer(64 * 32 * 3 / 2, uint8_t(0x40 + frame));  // new pixels every frame
            object->SetFrame(MakeVideoFrame(frames, shape), 0, 0, 0, {0, 0, 64, 32}, {0, 0, 64, 48});
            context->BeginDraw();
            object->Draw();
            steps << " | end " << context->EndDraw();
            // Cleared before the checks, so recovery itself runs without the injected fault and
            // the steps show only the reaction to the failed frame.
            g::clear_faults();
            // What the renderer does before its next frame: ask, and recover while asked to.
            for (int tries = 0; tries < 4; ++tries) {
                // Starts at a value that no row expects, so a check that leaves it unwritten
                // cannot pass as ready.
                uint32_t state = 9;
                smart.CheckDevice(&state);
                steps << " check " << state;
                // Leaving before the recover call is what makes an undisturbed frame read just
                // "check 0". The limit of four tries stops a recovery that never finishes; the
                // longest row needs three checks.
                if (state == RenderDeviceCheck_Ready) break;
                steps << " recover " << smart.RecoverDevice();
            }
        }
        // Tells a device repaired in place or recreated from one replaced: a failed draw starts on
        // "9Ex" and ends on "GDI".
        steps << " | " << Backend(smart);
        EXPECT_EQ(steps.str(), r.steps);
    }
    os::clear_remote_session_override();
}

}  // namespace
