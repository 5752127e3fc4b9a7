// A main window for checks of the application core: it answers like the real one (session
// counting, view state) and writes down every call as one line ("show_view 2 1").
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "common/platform/util/wide_mb.h"

namespace miravon::test {

// The call list is guarded by lock_, while sessions, visible and listener are atomics outside it,
// so a test thread can look at each of them while other threads call in. Plain queries such as
// is_visible or get_window_handle answer without adding a line.
class fake_main_window final : public if_main_window {
public:
    static constexpr os::ui::window_handle kHandle = 0x5a5a01;

    // Hands out a copy made under the lock, so the caller can walk it while other threads keep
    // adding lines.
    std::vector<std::string> calls() {
        std::lock_guard lock(lock_);
        return calls_;
    }
    // Empties the list only. sessions, visible and listener keep their values, so later answers
    // still depend on calls made before the clear.
    void clear() {
        std::lock_guard lock(lock_);
        calls_.clear();
    }

    Corvane::IVideoInput* get_render_node() override { return &render_; }
    void set_frame_listener(video_render_content_sink* l) override {
        // Stored before the line is added, so a test that finds the "on" line also finds the
        // pointer set. The listener is not owned here.
        listener = l;
        add(l ? "set_frame_listener on" : "set_frame_listener off");
    }
    // One count serves every kind; kind is only written down. Turning on answers true for the step
    // from 0 to 1, turning off for the step from 1 to 0: on, on, off, off gives true, false,
    // false, true. An off with no session open answers false and leaves the count at 0.
    bool set_session_state(bool on, int32_t kind) override {
        add("set_session_state " + std::to_string(on) + " " + std::to_string(kind));
        if (on) return ++sessions == 1;
        if (sessions.load() <= 0) return false;
        return --sessions == 0;
    }
    bool is_last_session(int32_t kind) override { return sessions.load() == 1; }
    os::ui::window_handle get_window_handle() override { return kHandle; }
    // The view is logged as its number and activate as 1 or 0. Only the picture view changes what
    // is_visible answers; the instruction view answers true without touching it, and other views
    // answer false.
    bool show_view(mv_view view, bool activate) override {
        add("show_view " + std::to_string(static_cast<int32_t>(view)) + " " + std::to_string(activate));
        if (view == mv_view::picture) visible = activate;
        return view == mv_view::instruction || view == mv_view::picture;
    }
    bool is_visible() override { return visible.load(); }
    bool is_window() override { return true; }
    bool destroy_video_window(int32_t id) override { return add_bool("destroy_video_window", id); }
    bool show_video_window(int32_t id, bool show) override {
        add("show_video_window " + std::to_string(id) + " " + std::to_string(show));
        // 7 is the id that create_video_window gives out, so any other id is an unknown window
        // here and in get_video_window_render.
        return id == 7;
    }
    bool show_video_windows(int32_t id, bool show) override {
        add("show_video_windows " + std::to_string(id) + " " + std::to_string(show));
        return true;
    }
    video_render* get_video_window_render(int32_t id) override { return id == 7 ? &extra_render_ : nullptr; }
    // Every successful call gives the same id: 640 by 480 gives 7, however often it is asked. A
    // width or height of 0 or less gives 0, but the line is still written.
    int32_t create_video_window(const mv_rect_record& r) override {
        add("create_video_window " + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
            std::to_string(r.width) + "," + std::to_string(r.height));
        return r.width > 0 && r.height > 0 ? 7 : 0;
    }
    bool move_video_window(int32_t id, const mv_rect_record& r) override {
        // Only the position goes into the line; a changed width or height does not show.
        add("move_video_window " + std::to_string(id) + " " + std::to_string(r.x) + "," +
            std::to_string(r.y));
        return true;
    }
    os::ui::window_handle create_window() override { return kHandle; }
    bool prepare_instruction() override { return add_bool("prepare_instruction", 0); }
    void set_code(const char* text, size_t length) override {
        // With a null text the length is forced to 0, since the given length would read past the
        // empty literal. The text needs no terminator.
        add("set_code " + std::string(text ? text : "", text ? length : 0));
    }
    bool show_code_window(bool flag) override { return add_bool("show_code_window", flag); }
    bool hide_code_window() override { return add_bool("hide_code_window", 0); }
    void set_receiver_name(const char16_t* text, size_t length) override {
        add("set_receiver_name " + utf8(std::u16string(text, length)));
    }
    void set_network_name(const char* utf8_text, size_t length) override {
        add("set_network_name " + std::string(utf8_text, length));
    }
    void set_title_suffix(const char16_t* text, int32_t flag) override {
        // A null suffix is written as "(null)", so a test can tell it from an empty one;
        // show_message writes both as nothing.
        add("set_title_suffix " + (text ? utf8(text) : std::string("(null)")) + " " + std::to_string(flag));
    }
    void set_media_info(const mv_media_info* info) override {
        add(std::string("set_media_info ") + (info && info->first ? info->first : ""));
    }
    void show_message(const char16_t* text, int32_t kind) override {
        add("show_message " + (text ? utf8(text) : std::string()) + " " + std::to_string(kind));
    }
    bool update_instruction_layout() override { return add_bool("update_instruction_layout", 0); }
    bool set_room_rect(const os::ui::rect* r) override {
        add("set_room_rect " + std::to_string(r->x) + "," + std::to_string(r->y) + "," +
            std::to_string(r->width) + "," + std::to_string(r->height));
        return true;
    }
    bool set_property(int32_t key, int32_t value) override {
        add("set_property " + std::to_string(key) + " " + std::to_string(value));
        return true;
    }
    int32_t reset_content_size() override {
        add("reset_content_size");
        return 0;
    }

    std::atomic<int32_t> sessions{0};
    std::atomic<bool> visible{false};
    std::atomic<video_render_content_sink*> listener{nullptr};
    video_render& extra_render() { return extra_render_; }

private:
    static std::string utf8(const std::u16string& s) {
        std::string out;
        tvn::utf16_to_utf8(s, out);
        return out;
    }
    // Takes lock_ itself, and std::mutex is not recursive, so it must not be called with the lock
    // held.
    void add(std::string line) {
        std::lock_guard lock(lock_);
        calls_.push_back(std::move(line));
    }
    // For calls that only need noting: a flag arrives as 0 or 1, so show_code_window(true) becomes
    // "show_code_window 1", and calls without an argument pass 0.
    bool add_bool(const char* what, int32_t value) {
        add(std::string(what) + " " + std::to_string(value));
        return true;
    }

    std::mutex lock_;
    std::vector<std::string> calls_;
    video_render render_;
    // Separate from render_, so that a test can tell window 7's render from the main one.
    video_render extra_render_;
};

}  // namespace miravon::test
