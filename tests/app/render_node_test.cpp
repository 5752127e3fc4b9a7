// The render node: how it sizes frames and reports sizes, what it asks of its renderer,
// its interface answers, and the frame listener, which must outlive every delivery to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/video_render.h"
#include "common/platform/util/ref_count.h"
#include "fake_frame.h"
#include "liveplay/content_video_framework.h"
#include "liveplay/liveplay.h"
#include "source/content.h"
#include "source/frame_attributes.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"

using miravon::test::fake_frame;
using miravon::test::recording_renderer;

namespace render_node_test {

// Records the sizes it is told and may answer others.
struct size_recorder : video_render_sink {
    std::vector<std::pair<int32_t, int32_t>> reports;
    int32_t answer_width = 0;  // 0: leave the size as told
    void on_video_size(int32_t& w, int32_t& h) override {
        reports.emplace_back(w, h);
        if (answer_width != 0) {
            h = h * answer_width / w;
            w = answer_width;
        }
    }
};

// Events in the order they happened, shared by the listener and the test.
struct event_log {
    std::mutex lock;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard hold(lock);
        events.push_back(std::move(e));
    }
    std::vector<std::string> all() {
        std::lock_guard hold(lock);
        return events;
    }
};

class listener final : public video_render_content_sink, public tvn::ref_count_t<tvn::null_lock> {
public:
    explicit listener(event_log* log) : log_(log) {}
    ~listener() override { log_->add("destroyed"); }
    int32_t add_ref() override { return ref_count_t::add_ref(); }
    int32_t release() override { return ref_count_t::release(); }
    void on_render_start() override { log_->add("start"); }
    void on_render_stop() override { log_->add("stop"); }
    void on_window_changed() override { log_->add("window"); }
    void on_video_frame(Corvane::IContainer*) override {
        log_->add("frame");
        if (hold_frames) {
            std::unique_lock l(lock_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait_for(l, std::chrono::milliseconds(100), [this] { return released_; });
            log_->add("frame returns");
        }
    }
    // Deliveries stay inside on_video_frame for a short while: long enough for a setter that
    // does not wait for them to be seen returning first.
    bool hold_frames = false;
    void wait_entered() {
        std::unique_lock l(lock_);
        changed_.wait_for(l, std::chrono::seconds(20), [this] { return entered_; });
    }

private:
    event_log* log_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// A render node whose renderer is a recording one.
struct node_setup {
    recording_renderer renderer;
    size_recorder sizes;
    main_video_render node{&sizes};
    node_setup() {
        Corvane::GetContent(0)->Init();
        Corvane::SetNodeMaker(Corvane::ContentSlot_VideoRenderer,
                              [this](const Corvane::NodeRequest&, Corvane::ITvnUnknown** out) {
                                  renderer.AddRef();
                                  *out = static_cast<Corvane::IVideoRenderer*>(&renderer);
                                  return Corvane::CORVANE_OK;
                              });
    }
    ~node_setup() {
        node.unbind_window();
        node.stop_rendering();
        main_video_render::set_frame_listener(nullptr);
        Corvane::SetNodeMaker(Corvane::ContentSlot_VideoRenderer, nullptr);
        Corvane::GetContent(0)->Uninit();
    }
};

TEST(render_node, reports_the_picture_size_once_per_change_and_only_while_rendering) {
    struct step {
        const char* name;
        bool rendering;
        uint32_t w, h;                                      // the size pair
        int32_t rx, ry, rw, rh;                             // the valid rectangle; rw < 0: none
        std::vector<std::pair<int32_t, int32_t>> reported;  // reports so far
    };
    const step steps[] = {
        {"not rendering: nothing reported", false, 640, 480, 0, 0, -1, 0, {}},
        {"rendering starts: the size pair", true, 640, 480, 0, 0, -1, 0, {{640, 480}}},
        {"same size again: no report", true, 640, 480, 0, 0, -1, 0, {{640, 480}}},
        {"valid rectangle wins", true, 656, 496, 8, 8, 640, 360, {{640, 480}, {640, 360}}},
        {"zero width in the rectangle: the pair",
         true,
         1280,
         720,
         0,
         0,
         0,
         720,
         {{640, 480}, {640, 360}, {1280, 720}}},
        {"zero size: not reported", true, 0, 0, 0, 0, -1, 0, {{640, 480}, {640, 360}, {1280, 720}}},
        {"negative rectangle: not reported",
         true,
         10,
         10,
         0,
         0,
         -4,
         10,
         {{640, 480}, {640, 360}, {1280, 720}}},
        {"width beyond 31 bits: not reported",
         true,
         0x80000000u,
         10,
         0,
         0,
         -1,
         0,
         {{640, 480}, {640, 360}, {1280, 720}}},
    };
    node_setup t;  // the steps play in order on one node
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        if (st.rendering)
            t.node.start_rendering();
        else
            t.node.stop_rendering();
        fake_frame f;
        f.size = {{st.w, st.h}};
        if (st.rw != -1) f.set_valid_rect(st.rx, st.ry, st.rw, st.rh);
        t.node.ReceiveVideoFrame(&f);
        EXPECT_EQ(t.sizes.reports, st.reported);
    }
}

TEST(render_node, keeps_the_size_its_sink_answers_so_the_next_frame_reports_again) {
    node_setup s;
    s.sizes.answer_width = 1000;  // as the main window does while its media band shows
    s.node.start_rendering();
    fake_frame f;
    f.size = {{500, 250}};
    s.node.ReceiveVideoFrame(&f);
    EXPECT_EQ(s.node.known_width(), 1000);
    EXPECT_EQ(s.node.known_height(), 500);
    s.node.ReceiveVideoFrame(&f);
    EXPECT_EQ(s.sizes.reports.size(), 2u);
    s.node.reset_known_size();
    s.sizes.answer_width = 0;
    s.node.ReceiveVideoFrame(&f);
    ASSERT_EQ(s.sizes.reports.size(), 3u);
    EXPECT_EQ(s.sizes.reports.back(), std::make_pair(500, 250));
}

TEST(render_node, answers_its_interfaces_and_is_not_counted) {
    struct q {
        const char* name;
        Corvane::TVNGUID iid;
        int32_t result;
        int part;  // 0 none, 1 the node, 2 the query part
    };
    const q cases[] = {
        {"ITvnUnknown", Corvane::IID_ITvnUnknown, Corvane::CORVANE_OK, 1},
        {"IVideoInput", Corvane::IID_IVideoInput, Corvane::CORVANE_OK, 1},
        {"IVideoInputQuery", Corvane::IID_IVideoInputQuery, Corvane::CORVANE_OK, 2},
        {"IVideoRenderer", Corvane::IID_IVideoRenderer, Corvane::CORVANE_E_NOINTERFACE, 0},
        {"IMemoryBuffer", Corvane::IID_IMemoryBuffer, Corvane::CORVANE_E_NOINTERFACE, 0},
    };
    video_render node;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = &node;
        EXPECT_EQ(node.QueryInterface(c.iid, &out), c.result);
        void* expected = c.part == 1   ? static_cast<void*>(static_cast<Corvane::IVideoInput*>(&node))
                         : c.part == 2 ? static_cast<void*>(static_cast<Corvane::IVideoInputQuery*>(&node))
                                       : nullptr;
        EXPECT_EQ(out, expected);
    }
    EXPECT_EQ(node.AddRef(), 1u);
    EXPECT_EQ(node.Release(), 1u);
    EXPECT_EQ(node.Release(), 1u);
}

TEST(render_node, binds_a_black_aspect_fitting_renderer_and_hands_it_every_frame) {
    node_setup s;
    EXPECT_FALSE(s.node.bind_window(0));
    EXPECT_TRUE(s.node.bind_window(42));
    EXPECT_EQ(s.renderer.background, 0xFF000000u);
    EXPECT_EQ(s.renderer.fit_mode, 1u);

    fake_frame f;
    f.size = {{64, 32}};
    s.renderer.deliver_result = Corvane::CORVANE_E_INVALIDARG;
    EXPECT_EQ(s.node.ReceiveVideoFrame(&f), Corvane::CORVANE_E_INVALIDARG);  // the renderer's answer
    s.renderer.deliver_result = Corvane::CORVANE_OK;
    EXPECT_EQ(s.node.ReceiveVideoFrame(nullptr), Corvane::CORVANE_OK);

    // Painting draws only while rendering; size and display changes go to the renderer.
    EXPECT_FALSE(s.node.on_paint(42));
    s.node.start_rendering();
    EXPECT_TRUE(s.node.on_paint(42));
    s.node.on_size(10, 10);
    s.node.on_display_change();
    s.node.clear_picture();
    const std::vector<std::string> expected = {"SetBkColor", "SetFitMode",      "Deliver",    "Deliver", "Repaint",
                                               "OnSize",     "OnDisplayChange", "ClearFrame", "Repaint"};
    EXPECT_EQ(s.renderer.calls(), expected);

    // Unbound: frames still reach the size sink, the answer is 0, nothing is painted.
    s.node.unbind_window();
    EXPECT_EQ(s.renderer.refs.refs(), 0);  // every reference went back
    s.renderer.deliver_result = Corvane::CORVANE_E_FAIL;
    f.size = {{128, 64}};
    EXPECT_EQ(s.node.ReceiveVideoFrame(&f), Corvane::CORVANE_OK);
    EXPECT_EQ(s.sizes.reports.back(), std::make_pair(128, 64));
    EXPECT_FALSE(s.node.on_paint(42));
}

TEST(render_node, binding_needs_the_framework_and_the_window_interface) {
    node_setup s;
    s.renderer.answers_win = false;
    EXPECT_FALSE(s.node.bind_window(42));  // bound all the same, without window events
    EXPECT_TRUE(s.node.bound());
    Corvane::GetContent(0)->Uninit();
    video_render other;
    EXPECT_FALSE(other.bind_window(42));
    EXPECT_FALSE(other.bound());
    Corvane::GetContent(0)->Init();
}

TEST(render_node, passes_on_the_renderer_s_input_hint_with_zero_as_no_preference) {
    struct hint_case {
        const char* name;
        bool bound, answers;
        uint32_t theirs[2];
        uint32_t expected[2];
    };
    const hint_case cases[] = {
        {"unbound", false, false, {5, 6}, {0xFFFFFFFF, 0xFFFFFFFF}},
        {"renderer without a hint", true, false, {5, 6}, {0xFFFFFFFF, 0xFFFFFFFF}},
        {"renderer's hint", true, true, {1280, 720}, {1280, 720}},
        {"zero words", true, true, {0, 720}, {0xFFFFFFFF, 720}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node_setup s;
        s.renderer.answers_query = c.answers;
        s.renderer.hint[0] = c.theirs[0];
        s.renderer.hint[1] = c.theirs[1];
        if (c.bound) s.node.bind_window(42);
        uint32_t hint[2] = {1, 2};
        EXPECT_EQ(s.node.QueryInputHint(hint), Corvane::CORVANE_OK);
        EXPECT_EQ(hint[0], c.expected[0]);
        EXPECT_EQ(hint[1], c.expected[1]);
    }
}

TEST(render_node, tells_the_frame_listener_of_frames_and_rendering) {
    node_setup s;
    event_log log;
    {
        auto l = tvn::make_ref<listener>(&log);
        main_video_render::set_frame_listener(l.get());
    }  // the node's reference keeps it
    s.node.start_rendering();
    fake_frame f;
    f.size = {{16, 16}};
    s.node.ReceiveVideoFrame(&f);
    s.node.window_changed();
    s.node.stop_rendering();
    main_video_render::set_frame_listener(nullptr);
    s.node.ReceiveVideoFrame(&f);
    const std::vector<std::string> expected = {"start", "frame", "window", "stop", "destroyed"};
    EXPECT_EQ(log.all(), expected);
}

// Taking the listener away while a frame is being delivered to it waits for the delivery,
// and the listener is destroyed only after it returned.
TEST(render_node, a_listener_taken_away_mid_delivery_lives_until_the_delivery_returns) {
    node_setup s;
    event_log log;
    auto l = tvn::make_ref<listener>(&log);
    l->hold_frames = true;
    main_video_render::set_frame_listener(l.get());
    listener* raw = l.get();
    l.release();  // the node holds the only reference now

    fake_frame f;
    f.size = {{16, 16}};
    auto delivery = std::async(std::launch::async, [&] { s.node.ReceiveVideoFrame(&f); });
    raw->wait_entered();
    main_video_render::set_frame_listener(nullptr);
    log.add("set returned");
    delivery.get();
    const std::vector<std::string> expected = {"frame", "frame returns", "destroyed", "set returned"};
    EXPECT_EQ(log.all(), expected);
}

// Keeps the MD5 of the visible picture of every frame it hears of.
class picture_listener final : public video_render_content_sink, public tvn::ref_count_t<tvn::null_lock> {
public:
    int32_t add_ref() override { return ref_count_t::add_ref(); }
    int32_t release() override { return ref_count_t::release(); }
    void on_render_start() override {}
    void on_render_stop() override {}
    void on_window_changed() override {}
    void on_video_frame(Corvane::IContainer* frame) override {
        const Corvane::TvnSize size = Corvane::GetVideoFrameSize(frame);
        const Corvane::TvnRect rect = Corvane::GetVideoFrameValidRect(frame);
        std::string md5 = miravon::test::md5_hex(miravon::test::visible_planes(
            Corvane::GetVideoFrameData(frame), size.width, size.height, rect.width, rect.height));
        std::lock_guard hold(lock_);
        md5s_.push_back(std::move(md5));
        changed_.notify_all();
    }
    std::vector<std::string> wait_for(size_t n) {
        std::unique_lock hold(lock_);
        changed_.wait_for(hold, std::chrono::seconds(20), [&] { return md5s_.size() >= n; });
        return md5s_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> md5s_;
};

// The mirroring road's end inside the program: with the framework installed as the program
// installs it, the media session's video sink decodes each access unit through a receiver
// video source, and the main window's node it attached hands every picture to its renderer
// and to the frame listener (the shared-memory writer), reporting the visible size once.
TEST(render_node, shows_the_pictures_the_media_session_decodes) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    miravon::test::temp_dir dir;
    std::vector<std::string> md5s;
    const auto units = miravon::test::make_h264_clip(dir, "clip.h264", 200, 118, 6, "bframes=0", &md5s);
    ASSERT_FALSE(units.empty());
    ASSERT_EQ(units.size(), md5s.size());

    // The session's threads reach the node, the listener and the framework: they go after it.
    node_setup s;
    ns_liveplay::content_video_framework framework;
    ns_liveplay::set_video_framework(&framework);
    struct framework_removal {
        ~framework_removal() { ns_liveplay::set_video_framework(nullptr); }
    } removal;
    auto listener = tvn::make_ref<picture_listener>();
    main_video_render::set_frame_listener(listener.get());
    ASSERT_TRUE(s.node.bind_window(42));
    s.node.start_rendering();

    liveplay_it* made = nullptr;
    ASSERT_EQ(liveplay_create(&made), 0);
    const std::unique_ptr<liveplay_it, int32_t (*)(liveplay_it*)> session(made, &liveplay_destroy);
    liveplay_config config;
    config.media_type = 2;
    config.observers.count = 1;
    config.observers.observers[0] = &s.node;
    ASSERT_EQ(session->open(&config), 0);
    // One at a time: the source's deliver adaptor hands a busy consumer only the newest.
    std::vector<std::string> seen;
    for (size_t i = 0; i < units.size(); ++i) {
        liveplay_item_info info;
        info.timestamp = 40 * static_cast<int64_t>(i + 1);
        liveplay_item item;
        item.media_type = 256;
        item.info = &info;
        item.data = units[i].data();
        item.length = static_cast<int32_t>(units[i].size());
        ASSERT_EQ(session->push(&item), 0);
        seen = listener->wait_for(i + 1);
    }
    EXPECT_EQ(session->close(), 0);

    EXPECT_EQ(seen, md5s);
    const auto calls = s.renderer.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Deliver"), static_cast<ptrdiff_t>(units.size()));
    const std::vector<std::pair<int32_t, int32_t>> sizes = {{200, 118}};
    EXPECT_EQ(s.sizes.reports, sizes) << "the visible size, reported once";
}

}  // namespace
