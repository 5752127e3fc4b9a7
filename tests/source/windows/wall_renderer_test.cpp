// The wall renderer with a scripted device (under Xvfb for its message window): the command
// queue and its collapsing, the model answering at once, render modes and pacing, resizes,
// device recovery, display changes and teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "tests/source/windows/wall_test_support.h"

namespace Corvane::test {
namespace wall_renderer_test {

class wall_renderer : public ::testing::Test {
protected:
    void SetUp() override { MIRAVON_REQUIRE_SERVICE("xvfb"); }
};

InnerWndKey KeyOf(IWallSubRenderer* view) {
    return reinterpret_cast<InnerWndKey>(view);
}

TEST_F(wall_renderer, creation_checks_its_arguments_and_answers_its_interfaces) {
    WallRig rig;
    ASSERT_NE(rig.app.handle, 0u);
    IWallRenderer* none = nullptr;
    EXPECT_EQ(CreateWallRenderer(rig.app.handle, nullptr, 0, &none), CORVANE_E_NOTINITIALIZED)
        << "the framework is not initialised";
    EXPECT_EQ(rig.app.ui.call([&] {
        return CreateWallRendererStandalone({0, 0, 8, 8}, 0, false, &none);
    }),
              CORVANE_E_FAIL);
    EXPECT_EQ(none, nullptr);

    ASSERT_EQ(rig.Make({0, 0, 0, 0}), CORVANE_OK);  // a zero size counts as one pixel
    void* flip = nullptr;
    EXPECT_EQ(rig.wall->QueryInterface(IID_IWallRendererWin_FlipMode, &flip), CORVANE_E_NOINTERFACE);
    EXPECT_TRUE(As<IWallSnapshot>(rig.wall.get(), IID_IWallSnapshot));
    EXPECT_TRUE(As<IWallRendererWin>(rig.wall.get(), IID_IWallRendererWin));
    IWallSubRenderer* view = nullptr;
    EXPECT_EQ(rig.wall->CreateSubRenderer(2, &view), CORVANE_E_INVALIDARG);
    EXPECT_EQ(rig.wall->CreateSubRenderer(0, nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(rig.wall->SetRenderMode(2), CORVANE_E_INVALIDARG);
    EXPECT_EQ(rig.wall->SetBkColor(nullptr), CORVANE_E_INVALIDARG);
}

TEST_F(wall_renderer, the_content_factory_makes_walls_once_registered) {
    WallRig rig;
    ASSERT_NE(rig.app.handle, 0u);
    GContent& content = *GetContent(0);
    ASSERT_EQ(content.Init(), CORVANE_OK);
    const CorvaneRect rect{0, 0, 64, 48};
    IWallRenderer* wall = nullptr;
    const auto create = [&](const CorvaneRect* desc, int32_t kind) {
        return rig.app.ui.call([&] { return content.CreateWallRenderer(rig.app.handle, desc, kind, &wall); });
    };
    EXPECT_EQ(create(&rect, 0), CORVANE_E_FAIL) << "no maker yet";
    UseWallRenderer(true);
    EXPECT_EQ(create(&rect, 3), CORVANE_E_INVALIDARG);
    EXPECT_EQ(create(nullptr, 0), CORVANE_E_INVALIDARG);
    ASSERT_EQ(create(&rect, 1), CORVANE_OK);
    ASSERT_NE(wall, nullptr);
    void* flip = nullptr;
    EXPECT_EQ(wall->QueryInterface(IID_IWallRendererWin_FlipMode, &flip), CORVANE_E_NOINTERFACE);
    rig.app.ui.call([&] { return wall->Release(); });
    UseWallRenderer(false);
    EXPECT_EQ(content.Uninit(), CORVANE_OK);
}

// With the thread held, the queue shows what posting did: a second move of a view replaces
// the first at the position of the second, a burst of frames keeps only the newest, and the
// model answers at once.
TEST_F(wall_renderer, queued_changes_collapse_per_view_and_the_model_answers_before_the_thread_runs) {
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    rig.impl->PauseRenderThread();
    const auto a = rig.View(0);
    const auto b = rig.View(0);
    const auto va = As<IVideoWallSubRenderer>(a.get(), IID_IVideoWallSubRenderer);
    Frames f;
    ASSERT_EQ(a->SetRect({0, 0, 40, 30}), CORVANE_OK);
    ASSERT_EQ(b->Show(false), CORVANE_OK);
    ASSERT_EQ(a->SetRect({10, 10, 50, 40}), CORVANE_OK);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(va->Deliver(MakeVideoFrame(f, {.timestamp = i, .buffer = f.Buffer(64 * 32 * 3 / 2)})),
                  CORVANE_OK);

    const auto queue = rig.impl->QueuedCommands();
    std::vector<size_t> replacingOfA;
    size_t showOfB = queue.size();
    for (size_t i = 0; i < queue.size(); ++i) {
        if (queue[i].first == KeyOf(a.get()) && queue[i].second != nullptr) replacingOfA.push_back(i);
        if (queue[i].first == KeyOf(b.get()) && queue[i].second != nullptr) showOfB = i;
    }
    ASSERT_EQ(replacingOfA.size(), 2u) << "one move and one frame";
    EXPECT_LT(showOfB, replacingOfA[0]) << "the move sits where the second call put it";

    CorvaneRect rect;
    EXPECT_EQ(a->GetRect(&rect), CORVANE_OK);
    EXPECT_EQ(rect, (CorvaneRect{10, 10, 50, 40}));
    IWallSubRenderer* hit = nullptr;
    EXPECT_EQ(rig.wall->HitTest({20, 20}, &hit), CORVANE_OK);
    EXPECT_EQ(hit, a.get());
    if (hit) hit->Release();
    EXPECT_EQ(rig.wall->HitTest({100, 100}, &hit), CORVANE_OK);
    EXPECT_EQ(hit, nullptr) << "only the wall itself is there";
    IContainer* frame = nullptr;
    rig.impl->ReadModel([&](CInnerWndMgr& m) { return m.GetVideoWndFrame(KeyOf(a.get()), &frame); });
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(GetVideoFrameTimestamp(frame), 4u);
    frame->Release();

    rig.impl->ResumeRenderThread();
    EXPECT_TRUE(rig.impl->WaitForRenderThread());
    EXPECT_TRUE(rig.impl->QueuedCommands().empty());
}

// Mode 1 draws once after each batch of changes and each Redraw; the pacing never lets the
// thread draw again (the injected timer runs far ahead), so continuous drawing would show.
TEST_F(wall_renderer, render_mode_one_draws_only_after_changes_or_a_redraw) {
    std::atomic<uint32_t> tick{0};  // before the rig: its render thread reads it until it ends
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}, 0, {[&] { return tick += 100; }, [](uint32_t) {}}), CORVANE_OK);
    EXPECT_EQ(rig.wall->SetRenderMode(1), CORVANE_OK);
    uint32_t mode = 0;
    EXPECT_EQ(rig.wall->GetRenderMode(&mode), CORVANE_OK);
    EXPECT_EQ(mode, 1u);
    // Commands the set-up queued and the thread has not taken yet would still be drawn once
    // they run, which is a change: let them run before counting.
    ASSERT_TRUE(rig.impl->WaitForRenderThread());
    rig.impl->PauseRenderThread();
    const int before = rig.device().Ends();
    rig.impl->ResumeRenderThread();
    rig.impl->PauseRenderThread();
    EXPECT_EQ(rig.device().Ends(), before) << "nothing asked for a frame";
    rig.impl->ResumeRenderThread();

    EXPECT_EQ(rig.wall->Redraw(), CORVANE_OK);
    ASSERT_TRUE(rig.device().WaitFor([&] { return rig.device().ends >= before + 1; }));
    const CorvaneColor grey{{90, 90, 90, 255}};
    EXPECT_EQ(rig.wall->SetBkColor(&grey), CORVANE_OK);
    ASSERT_TRUE(rig.device().WaitFor([&] { return rig.device().ends >= before + 2; }));
    rig.impl->PauseRenderThread();
    EXPECT_EQ(rig.device().Ends(), before + 2);
    rig.impl->ResumeRenderThread();

    EXPECT_EQ(rig.wall->SetRenderMode(0), CORVANE_OK);  // drawing goes on by itself again
    ASSERT_TRUE(rig.device().WaitFor([&] { return rig.device().ends >= before + 10; }));
}

// From the second frame on the thread sleeps for what is left of 33 ms.
TEST_F(wall_renderer, pacing_sleeps_the_rest_of_a_frame_from_the_second_frame_on) {
    WallRig rig;
    std::mutex lock;
    std::vector<uint32_t> sleeps;
    std::deque<uint32_t> ticks{1000, 1010, 1033};
    uint32_t last = 1033;
    WallPacing pacing{[&] {
                          std::lock_guard l(lock);
                          if (ticks.empty()) return last += 100;
                          const uint32_t t = ticks.front();
                          ticks.pop_front();
                          return t;
                      },
                      [&](uint32_t ms) {
                          std::lock_guard l(lock);
                          sleeps.push_back(ms);
                      }};
    ASSERT_EQ(rig.Make({0, 0, 160, 120}, 0, std::move(pacing)), CORVANE_OK);
    ASSERT_TRUE(rig.device().WaitFor([&] { return rig.device().ends >= 4; }));
    rig.impl->PauseRenderThread();
    std::lock_guard l(lock);
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{23}));
}

// A move keeps the view; a new size holds the thread between frames while the context's
// view changes.
TEST_F(wall_renderer, a_new_size_pauses_drawing_while_the_view_changes_and_a_move_does_not) {
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    std::vector<std::pair<uint8_t, bool>> seen;  // (resize paused, inside a draw)
    {
        std::lock_guard l(rig.device().m);
        rig.device().onViewRect = [&] {
            const bool drawing = rig.device().inDraw;
            seen.emplace_back(rig.impl->PauseFlags() & 1, drawing);
        };
    }
    EXPECT_EQ(rig.wall->SetRect({20, 10, 160, 120}), CORVANE_OK);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(rig.wall->SetRect({20, 10, 100, 0}), CORVANE_OK);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 1) << "the thread was held";
    EXPECT_FALSE(seen[0].second);
    EXPECT_TRUE(rig.impl->WaitForRenderThread());
    EXPECT_EQ(rig.impl->PauseFlags(), 0u);
    {
        std::lock_guard l(rig.device().m);
        rig.device().onViewRect = nullptr;
    }
}

// A failed present stops drawing and asks the message window for recovery, which is
// retried every 100 ms of the loop's clock until the device is back; commands run meanwhile.
TEST_F(wall_renderer, a_failed_present_pauses_drawing_until_recovery_succeeds) {
    WallRig rig;
    {
        std::lock_guard l(rig.device().m);
        rig.device().endResults = {1};
        rig.device().states = {DrawDeviceState_SkipFrame, DrawDeviceState_SkipFrame, DrawDeviceState_Ready};
    }
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    ASSERT_EQ(rig.wall->SetRenderMode(1), CORVANE_OK);
    ASSERT_TRUE(rig.device().WaitFor([&] { return rig.device().stateReads >= 1; }));
    const os::ui::window_handle messages = rig.impl->MessageWindow();
    uint32_t interval = 0;
    EXPECT_TRUE(rig.app.ui.call([&] { return rig.app.ui.loop()->has_timer(messages, 1, &interval); }));
    EXPECT_EQ(interval, 100u);
    EXPECT_EQ(rig.impl->PauseFlags(), 2u) << "the device pause";

    const int drawn = rig.device().Ends();
    const auto view = rig.View(0);
    EXPECT_EQ(view->SetRect({0, 0, 20, 20}), CORVANE_OK);
    EXPECT_TRUE(rig.impl->WaitForRenderThread()) << "commands still run";
    EXPECT_EQ(rig.device().Ends(), drawn) << "but nothing is drawn";

    rig.app.Advance(100);  // still skipping
    EXPECT_EQ(rig.impl->PauseFlags(), 2u);
    rig.app.Advance(100);  // ready
    ASSERT_TRUE(rig.device().WaitFor([&] { return rig.device().ends > drawn; }));
    EXPECT_EQ(rig.impl->PauseFlags(), 0u);
    EXPECT_FALSE(rig.app.ui.call([&] { return rig.app.ui.loop()->has_timer(messages, 1); }));
}

struct CountingSink final : IWallDeviceLostSink {
    std::atomic<int> calls{0};
    void OnDeviceLost() override { ++calls; }
};

TEST_F(wall_renderer, a_flip_wall_tells_its_sink_once_per_sink_that_the_device_is_lost_for_good) {
    CountingSink sink;
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}, 2), CORVANE_OK);
    const auto flip = As<IWallRendererWin_FlipMode>(rig.wall.get(), IID_IWallRendererWin_FlipMode);
    ASSERT_TRUE(flip);
    ASSERT_EQ(rig.wall->SetRenderMode(1), CORVANE_OK);
    EXPECT_EQ(rig.app.ui.call([&] { return flip->SetDeviceLostSink(&sink); }), CORVANE_OK);
    {
        std::lock_guard l(rig.device().m);  // the present fails once the sink is in place
        rig.device().endResults = {1};
        rig.device().states = {DrawDeviceState_LostOrReset};
    }
    ASSERT_EQ(rig.wall->Redraw(), CORVANE_OK);
    ASSERT_TRUE(rig.device().WaitFor([&] { return rig.device().stateReads >= 1; }));
    rig.app.ui.call([] { return 0; });
    EXPECT_EQ(sink.calls, 1);
    rig.app.Advance(100);
    rig.app.Advance(100);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(rig.app.ui.call([&] { return flip->SetDeviceLostSink(&sink); }), CORVANE_OK);
    rig.app.Advance(100);
    EXPECT_EQ(sink.calls, 2);
    rig.Release();  // before the sink goes
}

// A display change holds drawing, rebuilds a context that is not Direct3D 11, and resumes.
TEST_F(wall_renderer, a_display_change_pauses_rebuilds_and_resumes) {
    WallRig rig;
    rig.backends->facts.d3dApi = 1;  // Direct3D 9: rebuilt on display changes
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    ASSERT_EQ(rig.wall->SetRenderMode(1), CORVANE_OK);
    std::vector<uint32_t> pausesAtRebuild;
    {
        std::lock_guard l(rig.device().m);
        rig.device().onMake = [&] { pausesAtRebuild.push_back(rig.impl->PauseFlags()); };
    }
    ASSERT_TRUE(os::ui::post_message(rig.impl->MessageWindow(), kWallDisplayChangeMessage, 0, 0));
    rig.app.ui.call([] { return 0; });
    {
        std::lock_guard l(rig.device().m);
        rig.device().onMake = nullptr;
    }
    ASSERT_FALSE(pausesAtRebuild.empty());
    EXPECT_EQ(pausesAtRebuild.front(), 8u) << "the display pause held the thread";
    EXPECT_TRUE(rig.impl->WaitForRenderThread());
    EXPECT_EQ(rig.impl->PauseFlags(), 0u);
    const int drawn = rig.device().Ends();
    EXPECT_EQ(rig.wall->Redraw(), CORVANE_OK);
    EXPECT_TRUE(rig.device().WaitFor([&] { return rig.device().ends > drawn; }));
}

// Switching between the graphics device and GDI holds drawing while the context is rebuilt.
TEST_F(wall_renderer, switching_to_gdi_and_back_rebuilds_with_drawing_held) {
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    const auto win = As<IWallRendererWin>(rig.wall.get(), IID_IWallRendererWin);
    std::vector<uint32_t> pausesAtRebuild;
    {
        std::lock_guard l(rig.device().m);
        rig.device().onMake = [&] { pausesAtRebuild.push_back(rig.impl->PauseFlags()); };
    }
    struct switch_case {
        uint32_t use;
        int32_t result;
        uint32_t hardware;
        size_t rebuilds;
    };
    const switch_case kCases[] = {
        {2, CORVANE_E_INVALIDARG, 1, 0},
        {1, CORVANE_OK, 1, 0},  // already so: nothing to do
        {0, CORVANE_OK, 0, 1},
        {1, CORVANE_OK, 1, 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.use);
        EXPECT_EQ(win->ResetDrawContext(c.use), c.result);
        uint32_t hardware = 9;
        EXPECT_EQ(win->IsHardwareDraw(&hardware), CORVANE_OK);
        EXPECT_EQ(hardware, c.hardware);
        EXPECT_GE(pausesAtRebuild.size(), c.rebuilds);
    }
    {
        std::lock_guard l(rig.device().m);
        rig.device().onMake = nullptr;
    }
    for (const uint32_t pauses : pausesAtRebuild)
        EXPECT_EQ(pauses & 4u, 4u) << "the draw-mode pause held the thread";
    EXPECT_TRUE(rig.impl->WaitForRenderThread());
    EXPECT_EQ(rig.impl->PauseFlags(), 0u);
    EXPECT_EQ(win->IsHardwareDraw(nullptr), CORVANE_E_INVALIDARG);
}

// A display change that waits for the render thread when the last reference goes on
// another thread: the thread ends, what it left queued releases the waiter, and the wall
// goes without waiting for ever.
TEST_F(wall_renderer, teardown_releases_a_display_change_waiting_for_the_thread) {
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    rig.impl->PauseRenderThread();
    ASSERT_TRUE(os::ui::post_message(rig.impl->MessageWindow(), kWallDisplayChangeMessage, 0, 0));
    // The handler is inside its wait once its command sits in the queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rig.impl->QueuedCommands().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_FALSE(rig.impl->QueuedCommands().empty());
    rig.wall.Reset();  // the last reference, off the window's thread
    rig.impl = nullptr;
    rig.app.ui.call([] { return 0; });  // the window's thread is free again
}

// A view whose last reference is going is not handed out again by a hit test or as a
// parent, even while its window is still in the model.
TEST_F(wall_renderer, a_view_in_its_final_release_is_not_handed_out) {
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    auto parent = rig.View(0);
    const auto child = rig.View(0, parent.get());
    ASSERT_EQ(parent->SetRect({0, 0, 80, 60}), CORVANE_OK);
    ASSERT_TRUE(rig.impl->WaitForRenderThread());
    rig.impl->PauseRenderThread();
    const InnerWndKey parentKey = KeyOf(parent.get());

    std::thread releaser;
    IWallSubRenderer* hit = reinterpret_cast<IWallSubRenderer*>(1);
    IWallSubRenderer* up = reinterpret_cast<IWallSubRenderer*>(1);
    int32_t upResult = -1;
    rig.impl->ReadModel([&](CInnerWndMgr&) {
        // Under the model lock: the release posts its destruction, then waits for this lock.
        releaser = std::thread([&] { parent.Reset(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const auto queue = rig.impl->QueuedCommands();
            if (std::any_of(queue.begin(), queue.end(), [&](const auto& c) { return c.first == parentKey; }))
                break;
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::yield();
        }
        hit = rig.impl->HitTestView(rig.impl->RootKey(), {10, 10});
        upResult = child->GetParent(&up);
        return true;
    });
    releaser.join();
    EXPECT_EQ(hit, nullptr);
    EXPECT_EQ(upResult, CORVANE_OK);
    EXPECT_EQ(up, nullptr);
    rig.impl->ResumeRenderThread();
    EXPECT_EQ(child->GetParent(&up), CORVANE_E_FAIL) << "its window went with its parent";
}

TEST_F(wall_renderer, pictures_are_read_from_the_bitmap_and_kept_in_the_model) {
    WallRig rig;
    ASSERT_EQ(rig.Make({0, 0, 160, 120}), CORVANE_OK);
    auto bitmap = os::gdi::bitmap::create_dib_section(4, 3, 32);
    RenderPicDesc desc;
    desc.handle = bitmap.get();
    desc.right = 3;
    desc.bottom = 2;
    RenderPicDesc none;
    struct pic_case {
        const char* name;
        uint32_t place;
        const RenderPicDesc* desc;
        int32_t result;
    };
    const pic_case kCases[] = {
        {"under the content", InnerPicPlace_UnderContent, &desc, CORVANE_OK},
        {"over the children", InnerPicPlace_OverChildren, &desc, CORVANE_OK},
        {"no such place", 3, &desc, CORVANE_E_INVALIDARG},
        {"no record", 0, nullptr, CORVANE_E_INVALIDARG},
        {"no bitmap", 0, &none, CORVANE_E_INVALIDARG},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.wall->AddPic(c.place, 7, c.desc), c.result);
    }
    RenderPicDesc got;
    EXPECT_EQ(rig.wall->GetPic(0, 7, &got), CORVANE_OK);
    EXPECT_EQ(got.handle, bitmap.get());
    EXPECT_EQ(got.right, 3);
    desc.left = 1;
    EXPECT_EQ(rig.wall->SetPic(0, 7, &desc), CORVANE_OK);
    EXPECT_EQ(rig.wall->SetPic(1, 7, &desc), CORVANE_E_FAIL) << "no picture there";
    EXPECT_EQ(rig.wall->GetPic(0, 7, &got), CORVANE_OK);
    EXPECT_EQ(got.left, 1);
    EXPECT_EQ(rig.wall->DelPic(0, 7), CORVANE_OK);
    EXPECT_EQ(rig.wall->GetPic(0, 7, &got), CORVANE_E_FAIL);
    EXPECT_EQ(rig.wall->GetPic(2, 7, nullptr), CORVANE_E_INVALIDARG);
    EXPECT_TRUE(rig.impl->WaitForRenderThread());
}

}  // namespace
}  // namespace Corvane::test
