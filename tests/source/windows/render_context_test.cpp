// Window render contexts over scripted back-ends: the choice of back-end, the fallbacks,
// device recovery and the registration of render objects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "render_fakes.h"

namespace Corvane::test {
namespace render_context_test {

// Covers just the facts that choose a back-end. The flip tests set flipRender and
// windows10OrGreater on the scripted facts themselves.
RenderFacts Facts(uint32_t method, uint32_t api, const char* brand, bool remote = false) {
    RenderFacts f;
    f.renderMethod = method;
    f.d3dApi = api;
    f.cpuBrand = brand;
    f.remoteSession = remote;
    return f;
}

TEST(render_backend_choice, follows_session_settings_and_processor) {
    struct Case {
        const char* name;
        RenderFacts facts;
        uint32_t expect;
    };
    // The result is 0 for GDI, 1 for Direct3D 9 and 2 for Direct3D 11. The rows follow the order
    // of precedence: a remote session wins over the settings, method 2 over the d3dapi value, and
    // that value over the processor. The brand only counts when d3dapi is 0, so an old processor
    // still gets 11 when 2 asks for it.
    const Case cases[] = {
        {"remote session", Facts(1, 2, "AMD Ryzen 7", true), 0},
        {"method gdi", Facts(2, 2, "AMD Ryzen 7"), 0},
        {"d3dapi 9", Facts(1, 1, "AMD Ryzen 7"), 1},
        {"d3dapi 11 on an old processor", Facts(0, 2, "Intel(R) Core(TM)2 Duo CPU E8400"), 2},
        {"Core 2 Duo, no d3dapi", Facts(0, 0, "Intel(R) Core(TM)2 Duo CPU E8400"), 1},
        {"Pentium Dual-Core, no d3dapi", Facts(0, 0, "Pentium(R) Dual-Core CPU E5700"), 1},
        {"brand compared with case", Facts(0, 0, "intel(r) core(tm)2 duo"), 2},
        {"any other processor", Facts(0, 0, "Intel(R) Core(TM) i7-8700"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SelectD3dApi(c.facts), c.expect);
    }
}

TEST(render_backend_choice, reads_the_remote_session_fact_of_the_system) {
    struct Display {
        const char* value;
        bool remote;
    };
    // The part before the colon decides: nothing or "unix" means a local display, a host name or
    // address a remote one. "localhost:10.0" counts as remote too, since forwarded X11 displays of
    // an SSH session have that form.
    for (const Display& d : {Display{":0", false}, Display{":1.0", false}, Display{"unix:0", false},
                             Display{"localhost:10.0", true}, Display{"host.example:0", true},
                             Display{"[::1]:0", true}, Display{"", false}}) {
        SCOPED_TRACE(d.value);
        EXPECT_EQ(os::is_remote_display(d.value), d.remote);
    }
    // The override holds for the whole process, not for this test alone. Only EXPECT_ checks
    // follow, so a failed one does not skip the reset at the end.
    os::force_remote_session(false);
    EXPECT_FALSE(GatherRenderFacts().remoteSession);
    EXPECT_TRUE(GatherRenderFacts().windows10OrGreater);  // the version this platform reports
    os::force_remote_session(true);
    EXPECT_TRUE(GatherRenderFacts().remoteSession);
    // Without an argument the choice uses the gathered facts, and the forced remote session gives
    // GDI.
    EXPECT_EQ(SelectD3dApi(), 0u);
    // Tests that run later would otherwise still find a remote session.
    os::clear_remote_session_override();
}

struct Smart {
    Owned<CRenderContextWin_Smart> context{new CRenderContextWin_Smart};
    // The context was just made with new and needs the reference that Owned releases.
    Smart() { context->AddRef(); }
    bool Init(uint8_t vsync = 0) { return context->Init(0, {0, 0, 64, 48}, vsync); }
    uint32_t Hardware() {
        // 9 is neither of the two answers, so a call that leaves the output alone is noticed.
        // Check does the same with the device state.
        uint32_t hw = 9;
        context->IsHardwareDraw(&hw);
        return hw;
    }
    uint32_t Check() {
        uint32_t state = 9;
        context->CheckDevice(&state);
        return state;
    }
};

TEST(smart_render_context, falls_back_through_each_backend_to_gdi) {
    struct Case {
        const char* name;
        RenderFacts facts;
        // Back-ends whose creation fails in this row; the log then shows each one tried, in order.
        std::set<DrawBackend> failing;
        uint8_t vsync;
        const char* attempts;
        uint32_t hardware;
    };
    // The chain is Direct3D 11, 9Ex, plain 9 and last GDI. A choice of 9 enters it at 9Ex, and a
    // choice of GDI tries no Direct3D at all. The digit after Gdi is the vsync value, so the rows
    // with vsync 1 show that it survives the fallback.
    const Case cases[] = {
        {"Direct3D 11", Facts(0, 0, "AMD"), {}, 0, "D3d11", 1},
        {"11 fails", Facts(0, 0, "AMD"), {DrawBackend_D3d11}, 0, "D3d11 D3d9Ex", 1},
        {"11 and 9Ex fail",
         Facts(0, 0, "AMD"),
         {DrawBackend_D3d11, DrawBackend_D3d9Ex},
         0,
         "D3d11 D3d9Ex D3d9",
         1},
        {"all Direct3D fails, vsync",
         Facts(0, 0, "AMD"),
         {DrawBackend_D3d11, DrawBackend_D3d9Ex, DrawBackend_D3d9},
         1,
         "D3d11 D3d9Ex D3d9 Gdi1",
         0},
        {"d3dapi 9", Facts(1, 1, "AMD"), {}, 0, "D3d9Ex", 1},
        {"old processor", Facts(0, 0, "Pentium(R) Dual-Core"), {}, 0, "D3d9Ex", 1},
        {"method gdi", Facts(2, 0, "AMD"), {}, 0, "Gdi0", 0},
        {"remote session", Facts(0, 0, "AMD", true), {}, 1, "Gdi1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before Init, which asks these scripted back-ends for its device, and has to
        // outlive the context, so it is declared first.
        ScriptedBackends backends;
        backends.facts = c.facts;
        backends.failing = c.failing;
        Smart smart;
        ASSERT_TRUE(smart.Init(c.vsync));
        EXPECT_EQ(backends.log.take(), c.attempts);
        EXPECT_EQ(smart.Hardware(), c.hardware);
    }
}

TEST(smart_render_context, over_gdi_has_no_adapter) {
    ScriptedBackends backends;
    backends.facts = Facts(2, 0, "AMD");
    Smart smart;
    ASSERT_TRUE(smart.Init());
    EXPECT_EQ(smart.context->IsAccelUnavailable(), 1);
    int32_t high = 0;
    uint32_t low = 0;
    // GDI has no adapter to name, so the call fails and does not report success with a zero id.
    EXPECT_EQ(smart.context->GetAdapterLuid(&high, &low), CORVANE_E_FAIL);

    ScriptedBackends d3d;  // replaces the seam: Direct3D 11 answers the adapter
    d3d.facts = Facts(0, 0, "AMD");
    Smart hardware;
    ASSERT_TRUE(hardware.Init());
    EXPECT_EQ(hardware.context->IsAccelUnavailable(), 0);
    EXPECT_EQ(hardware.context->GetAdapterLuid(&high, &low), CORVANE_OK);
    EXPECT_EQ(high, 7);
    EXPECT_EQ(low, 9u);
}

// Without any draw context a context used to reach through null on its next call.
TEST(smart_render_context, without_any_backend_fails_init_and_stays_safe) {
    ScriptedBackends backends;
    backends.failing = {DrawBackend_D3d11, DrawBackend_D3d9Ex, DrawBackend_D3d9, DrawBackend_Gdi};
    Smart smart;
    EXPECT_FALSE(smart.Init());

    // The set is read at each attempt, so the same script can let one context start and later
    // refuse it.
    backends.failing.clear();
    Smart rebuilt;
    ASSERT_TRUE(rebuilt.Init());
    backends.failing = {DrawBackend_Gdi};
    // Flag 0 allows GDI alone, and GDI now fails. The former device is not kept, so the context is
    // left without any draw context, which the next calls probe.
    EXPECT_NE(rebuilt.context->ResetDrawContext(0), CORVANE_OK);
    // Without a device the state is Skip and recovery returns 1, the same answers as for a device
    // that is merely not ready. Neither call tries to build a new one.
    EXPECT_EQ(rebuilt.Check(), uint32_t(RenderDeviceCheck_Skip));
    EXPECT_EQ(rebuilt.context->RecoverDevice(), 1);
    EXPECT_EQ(rebuilt.Hardware(), 0u);
    EXPECT_NE(rebuilt.context->BeginDraw(), CORVANE_OK);
    EXPECT_NE(rebuilt.context->EndDraw(), CORVANE_OK);
    EXPECT_NE(rebuilt.context->SetViewRect({0, 0, 8, 8}), CORVANE_OK);
    EXPECT_EQ(rebuilt.context->OnDisplayChange(), CORVANE_E_FAIL);
    Owned<IRenderColor> color;
    // A render object can still be made. Setting it fails because no device can take the colour,
    // while drawing it succeeds with nothing to do.
    ASSERT_EQ(rebuilt.context->CreateRenderColor(color.out()), CORVANE_OK);
    const uint8_t red[4] = {255, 0, 0, 255};
    EXPECT_EQ(color->SetColor(red, 0, {0, 0, 4, 4}), CORVANE_E_FAIL);
    EXPECT_EQ(color->Draw(), CORVANE_OK);

    backends.failing.clear();  // the next display change brings a context back
    EXPECT_EQ(rebuilt.context->OnDisplayChange(), CORVANE_OK);
    EXPECT_EQ(rebuilt.Check(), uint32_t(RenderDeviceCheck_Ready));
}

TEST(smart_render_context, rebuilds_gdi_only_or_direct3d_first_and_refuses_other_flags) {
    ScriptedBackends backends;
    Smart smart;
    ASSERT_TRUE(smart.Init());
    // Drops the words that Init logged, so the next check sees the rebuild alone.
    backends.log.take();
    // Flag 0 goes straight to GDI and also turns use-Direct3D off, which later rebuilds follow.
    // Flag 1 turns it on again and starts from the preferred back-end.
    EXPECT_EQ(smart.context->ResetDrawContext(0), CORVANE_OK);
    EXPECT_EQ(backends.log.take(), "Gdi0");
    EXPECT_EQ(smart.context->UseDirect3d(), 0u);
    EXPECT_EQ(smart.context->ResetDrawContext(1), CORVANE_OK);
    EXPECT_EQ(backends.log.take(), "D3d11");
    // The flag is checked before anything is touched: no back-end is tried, and both use-Direct3D
    // and the hardware device stay as they were.
    EXPECT_EQ(smart.context->ResetDrawContext(2), CORVANE_E_INVALIDARG);
    EXPECT_EQ(backends.log.take(), "");
    EXPECT_EQ(smart.context->UseDirect3d(), 1u);
    EXPECT_EQ(smart.Hardware(), 1u);
}

TEST(smart_render_context, display_change_rebuilds_all_but_direct3d_11) {
    ScriptedBackends backends;
    backends.facts = Facts(1, 1, "AMD");  // Direct3D 9Ex
    Smart smart;
    ASSERT_TRUE(smart.Init());
    backends.log.take();
    // The rebuild begins with the back-end that the facts choose, so it is 9Ex again and not 11.
    EXPECT_EQ(smart.context->OnDisplayChange(), CORVANE_OK);
    EXPECT_EQ(backends.log.take(), "D3d9Ex");
    EXPECT_EQ(smart.context->ResetDrawContext(0), CORVANE_OK);
    backends.log.take();
    EXPECT_EQ(smart.context->OnDisplayChange(), CORVANE_OK);
    EXPECT_EQ(backends.log.take(), "Gdi0");  // use-Direct3D is 0 now

    // The facts are read anew at each rebuild, so flag 1 now leads to Direct3D 11.
    backends.facts = Facts(0, 0, "AMD");
    EXPECT_EQ(smart.context->ResetDrawContext(1), CORVANE_OK);
    backends.log.take();
    EXPECT_EQ(smart.context->OnDisplayChange(), CORVANE_OK);  // on Direct3D 11: nothing
    EXPECT_EQ(backends.log.take(), "");
}

// One scripted device per row: its back-end, its state sequence, the calls recovery makes
// (objects of kinds 0-2 log rel/res) and what the context reports after.
TEST(smart_render_context, recovers_devices_as_scripted) {
    struct Case {
        const char* name;
        RenderFacts facts;
        std::set<DrawBackend> failing;
        // Each state query takes the next entry, and the last one repeats: "11 skip" has a single
        // 1 that answers both Check and RecoverDevice. In {2, 2, 0} the first 2 goes to Check, the
        // second starts the recovery and 0 is the state after the recreate.
        std::deque<uint32_t> states;
        // What CheckDevice reports, which is not always the scripted state: 3, 4 and 5 are
        // reported as 2.
        uint32_t check;
        const char* log;
        // RecoverDevice returns 0 when the context can draw again and 1 when this round has to be
        // skipped.
        int32_t result;
        uint32_t hardwareAfter;
    };
    const RenderFacts d3d11 = Facts(0, 0, "AMD");
    const RenderFacts d3d9 = Facts(0, 1, "AMD");
    // d3dapi 9 starts at 9Ex, so making that one fail is the way to reach a plain Direct3D 9
    // device.
    const std::set<DrawBackend> plain9 = {DrawBackend_D3d9Ex};
    // Kinds are released and restored in the order 1, 0, 2, and the release comes before the
    // device is recreated or replaced. State 3 means lost on Direct3D 11 but a reset on 9, where 4
    // means lost. For that reset plain 9 gives up kind 1 alone and 9Ex nothing. If the state is 3
    // after a recreate on 11, a second round of releases ends in GDI. An unlisted state is asked
    // for once more and nothing is rebuilt.
    const Case cases[] = {
        {"11 ready", d3d11, {}, {0}, 0, "state", 0, 1},
        {"11 skip", d3d11, {}, {1}, 1, "state", 1, 1},
        {"11 recreate", d3d11, {}, {2, 2, 0}, 2, "state rel1 rel0 rel2 Recreate res1 res0 res2 state", 0, 1},
        {"11 recreate, still skipping",
         d3d11,
         {},
         {2, 2, 1},
         2,
         "state rel1 rel0 rel2 Recreate res1 res0 res2 state",
         1,
         1},
        {"11 lost for good", d3d11, {}, {3, 3}, 2, "state rel1 rel0 rel2 Gdi0 res1 res0 res2", 0, 0},
        {"11 recreate, then lost",
         d3d11,
         {},
         {2, 2, 3},
         2,
         "state rel1 rel0 rel2 Recreate res1 res0 res2 state rel1 rel0 rel2 Gdi0 res1 res0 res2",
         0,
         0},
        {"9 reset", d3d9, plain9, {3, 3, 0}, 2, "state rel1 Reset res1 state", 0, 1},
        {"9Ex reset", d3d9, {}, {3, 3, 0}, 2, "state Reset state", 0, 1},
        {"9 recreate", d3d9, {}, {2, 2, 0}, 2, "state rel1 rel0 rel2 Recreate res1 res0 res2 state", 0, 1},
        {"9 lost for good", d3d9, {}, {4, 4}, 2, "state rel1 rel0 rel2 Gdi0 res1 res0 res2", 0, 0},
        {"9 other state", d3d9, {}, {5, 5, 1}, 2, "state state", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackends backends;
        backends.facts = c.facts;
        backends.failing = c.failing;
        backends.states = c.states;
        Smart smart;
        ASSERT_TRUE(smart.Init());
        // Declared after the context and therefore destroyed before it. The context keeps plain
        // pointers to them, so each has to be unregistered before the row ends.
        LoggingRenderObj objects[3] = {{&backends.log, 0}, {&backends.log, 1}, {&backends.log, 2}};
        for (uint32_t kind = 0; kind < 3; ++kind)
            smart.context->Register(kind, &objects[kind]);
        // Uses up the first scripted state. Its words are taken from the log next, so the checked
        // text starts with the query that RecoverDevice makes itself.
        EXPECT_EQ(smart.Check(), c.check);
        backends.log.take();
        EXPECT_EQ(smart.context->RecoverDevice(), c.result);
        EXPECT_EQ(backends.log.take(), c.log);
        EXPECT_EQ(smart.Hardware(), c.hardwareAfter);
        for (uint32_t kind = 0; kind < 3; ++kind)
            smart.context->Unregister(kind, &objects[kind]);
    }
}

TEST(smart_render_context, after_gdi_fallback_a_display_change_tries_direct3d_again) {
    ScriptedBackends backends;
    // On Direct3D 11 state 3 means lost for good, so the recovery replaces the device with GDI.
    backends.states = {3};
    Smart smart;
    ASSERT_TRUE(smart.Init());
    EXPECT_EQ(smart.context->RecoverDevice(), 0);
    EXPECT_EQ(smart.Hardware(), 0u);
    // The script would still answer 3; over GDI the context reports ready without it.
    EXPECT_EQ(smart.Check(), 0u);
    // A fallback after a loss is not a choice of GDI. ResetDrawContext(0) would have turned this
    // to 0, and the display change below would then have rebuilt GDI only.
    EXPECT_EQ(smart.context->UseDirect3d(), 1u);
    backends.log.take();
    backends.states = {0};
    EXPECT_EQ(smart.context->OnDisplayChange(), CORVANE_OK);
    EXPECT_EQ(backends.log.take(), "D3d11");
    EXPECT_EQ(smart.Hardware(), 1u);
}

TEST(smart_render_context, view_change_on_plain_direct3d_9_releases_frames_only) {
    for (const bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain 9" : "9Ex");
        ScriptedBackends backends;
        // Both rounds ask for Direct3D 9; the failing 9Ex turns the first into a plain 9 device.
        backends.facts = Facts(0, 1, "AMD");
        if (plain) backends.failing = {DrawBackend_D3d9Ex};
        Smart smart;
        ASSERT_TRUE(smart.Init());
        LoggingRenderObj objects[3] = {{&backends.log, 0}, {&backends.log, 1}, {&backends.log, 2}};
        for (uint32_t kind = 0; kind < 3; ++kind)
            smart.context->Register(kind, &objects[kind]);
        backends.log.take();
        smart.context->SetViewRect({0, 0, 32, 32});
        // On plain Direct3D 9 a new view size needs a device reset, which cannot succeed while
        // default-pool resources are held. Kind 1 is therefore released before the change and
        // restored after it. 9Ex has no such rule, so nothing is released.
        EXPECT_EQ(backends.log.take(), plain ? "rel1 SetViewRect res1" : "SetViewRect");
        for (uint32_t kind = 0; kind < 3; ++kind)
            smart.context->Unregister(kind, &objects[kind]);
    }
}

TEST(flip_render_context, inits_only_on_direct3d_11_and_never_falls_back) {
    struct Case {
        const char* name;
        uint32_t flipRender;
        bool windows10;
        bool remote;
        bool d3d11Fails;
        bool expect;
        const char* attempts;
    };
    // An empty attempts text means that Init refused before it touched a device: the setting 2, an
    // older system or a remote session. In the last row Direct3D 11 is tried once and Init fails
    // without a second attempt on another back-end.
    const Case cases[] = {
        {"allowed", 0, true, false, false, true, "D3d11Flip"},
        {"fliprender enable", 1, true, false, false, true, "D3d11Flip"},
        {"fliprender disable", 2, true, false, false, false, ""},
        {"before Windows 10", 0, false, false, false, false, ""},
        {"remote session", 0, true, true, false, false, ""},
        {"Direct3D 11 fails", 0, true, false, true, false, "D3d11Flip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackends backends;
        backends.facts.flipRender = c.flipRender;
        backends.facts.windows10OrGreater = c.windows10;
        backends.facts.remoteSession = c.remote;
        if (c.d3d11Fails) backends.failing = {DrawBackend_D3d11Flip};
        Owned<CRenderContextWin_FlipMode> flip(new CRenderContextWin_FlipMode);
        flip->AddRef();
        EXPECT_EQ(flip->Init(0, {0, 0, 16, 16}, 0), c.expect);
        EXPECT_EQ(backends.log.take(), c.attempts);
    }
}

TEST(flip_render_context, reports_loss_for_good_and_recovers_a_recreatable_device) {
    struct Case {
        const char* name;
        std::deque<uint32_t> states;
        uint32_t check;
        int32_t result;
        const char* log;
    };
    // State 3 is reported as 3 here, where the smart context reports 2 and moves to GDI. Recovery
    // then fails without releasing the objects, and the owner has to change to another context.
    // When the device is lost right after a recreate, the objects were already restored and are
    // not released a second time.
    const Case cases[] = {
        {"ready", {0}, 0, 0, "state"},
        {"lost for good", {3}, 3, CORVANE_E_FAIL, "state"},
        {"recreate", {2, 2, 0}, 2, 0, "state rel1 rel0 rel2 Recreate res1 res0 res2 state"},
        {"recreate, lost",
         {2, 2, 3},
         2,
         CORVANE_E_FAIL,
         "state rel1 rel0 rel2 Recreate res1 res0 res2 state"},
        {"other state", {6, 6, 1}, 2, 1, "state state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackends backends;
        backends.states = c.states;
        Owned<CRenderContextWin_FlipMode> flip(new CRenderContextWin_FlipMode);
        flip->AddRef();
        ASSERT_TRUE(flip->Init(0, {0, 0, 16, 16}, 0));
        LoggingRenderObj objects[3] = {{&backends.log, 0}, {&backends.log, 1}, {&backends.log, 2}};
        for (uint32_t kind = 0; kind < 3; ++kind)
            flip->Register(kind, &objects[kind]);
        uint32_t state = 9;
        flip->CheckDevice(&state);
        EXPECT_EQ(state, c.check);
        backends.log.take();
        EXPECT_EQ(flip->RecoverDevice(), c.result);
        EXPECT_EQ(backends.log.take(), c.log);
        uint32_t hardware = 0;
        flip->IsHardwareDraw(&hardware);
        // Holds in each row, after a loss as well: without a GDI fallback the context stays a
        // hardware one.
        EXPECT_EQ(hardware, 1u);
        for (uint32_t kind = 0; kind < 3; ++kind)
            flip->Unregister(kind, &objects[kind]);
    }
}

TEST(render_context_registration, ignores_unknown_kinds_and_objects) {
    ScriptedBackends backends;
    Smart smart;
    ASSERT_TRUE(smart.Init());
    LoggingRenderObj a(&backends.log, 0), stranger(&backends.log, 9);
    // Kinds run from 0 to 2, so 3 is dropped; otherwise the release below would log rel9 too.
    smart.context->Register(3, &stranger);
    smart.context->Unregister(1, &stranger);
    smart.context->Register(0, &a);
    // Entries are not merged: two registrations need two Unregister calls. After the first one a
    // single entry is left, so the release logs rel0 once.
    smart.context->Register(0, &a);
    smart.context->Unregister(0, &a);  // the first of two entries
    backends.log.take();
    smart.context->ReleaseAllKinds();
    EXPECT_EQ(backends.log.take(), "rel0");
    smart.context->Unregister(0, &a);
    smart.context->ReleaseAllKinds();
    EXPECT_EQ(backends.log.take(), "");
}

TEST(render_context_registration, objects_come_and_go_on_threads_while_devices_are_released) {
    ScriptedBackends backends;
    Smart smart;
    ASSERT_TRUE(smart.Init());
    std::atomic<int> running{4};
    std::vector<std::thread> threads;
    // Each thread makes and drops 600 objects, which enter and leave the context's lists while the
    // main thread walks those lists.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                Owned<IRenderColor> color;
                Owned<IRenderFrame> frame;
                // ADD_FAILURE lets the thread go on. A fatal check would return from the lambda
                // before the counter drops, and the main loop would then wait for ever.
                if (smart.context->CreateRenderColor(color.out()) != CORVANE_OK ||
                    smart.context->CreateRenderFrame(frame.out()) != CORVANE_OK)
                    ADD_FAILURE() << "thread " << t;
            }
            running.fetch_sub(1);
        });
    int rounds = 0;
    // Runs at least ten rounds even when the threads finish early, and goes on for as long as one
    // of them is still working.
    while (running.load() > 0 || rounds < 10) {
        smart.context->ReleaseAllKinds();
        smart.context->RestoreAllKinds();
        ++rounds;
    }
    // The threads use the context through references, so they must have ended before the test
    // looks at the lists and before the context goes away.
    for (auto& thread : threads)
        thread.join();
    // Every object unregistered itself: a release now reaches none.
    LoggingRenderObj probe(&backends.log, 1);
    smart.context->Register(1, &probe);
    backends.log.take();
    smart.context->ReleaseAll(1);
    EXPECT_EQ(backends.log.take(), "rel1");
    smart.context->Unregister(1, &probe);
}

TEST(render_context_factories, report_null_outs_and_failed_inits) {
    ScriptedBackends backends;
    IRenderContext* out = nullptr;
    EXPECT_EQ(CreateRenderContext(&out), CORVANE_E_FAIL);
    // A null output is an argument error, told apart from the E_FAIL of a context that could not
    // start.
    EXPECT_EQ(CreateRenderContextWinSmart(0, {0, 0, 8, 8}, 0, nullptr), CORVANE_E_INVALIDARG);
    // The value 2 disables flip rendering, so Init refuses and the factory has to turn that into
    // an error.
    backends.facts.flipRender = 2;
    EXPECT_EQ(CreateRenderContextWinFlipMode(0, {0, 0, 8, 8}, 0, &out), CORVANE_E_FAIL);
    ASSERT_EQ(CreateRenderContextWinSmart(0, {0, 0, 8, 8}, 0, &out), CORVANE_OK);
    // Takes over the reference that came with the pointer, so no AddRef is needed here.
    Owned<IRenderContext> smart(out);
    Owned<IRenderContextWin> win;
    EXPECT_EQ(smart->QueryInterface(IID_IRenderContextWin, reinterpret_cast<void**>(win.out())), CORVANE_OK);
    // A window context does not offer the memory interface; asking for it has to fail rather than
    // hand out a pointer of the wrong type.
    Owned<IRenderContextMemory> memory;
    EXPECT_EQ(smart->QueryInterface(IID_IRenderContextMemory, reinterpret_cast<void**>(memory.out())),
              CORVANE_E_NOINTERFACE);
    Owned<IRenderFrame> frame;
    EXPECT_EQ(smart->CreateRenderFrame(nullptr), CORVANE_E_INVALIDARG);
}

}  // namespace
}  // namespace Corvane::test
