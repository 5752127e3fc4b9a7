// The extra render windows, addressed by random non-zero ids.
//
// mv_video_window_controller keeps the windows and acts on the caller's thread.
// mv_video_window_controller_win runs every window on a thread of its own, the "video window
// controller thread": the operations that create, change or destroy windows are posted to
// it as thread messages and return whether the post succeeded (open_window returns the new
// id before the window exists). The lookups run on the caller's thread.
//
// The map is guarded by the controller's lock for every walk and change, so lookups from
// other threads never see it half-changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "app/gmv_thread.h"
#include "app/mv_video_window.h"
#include "os/ui/message_loop.h"

class mv_video_window_controller {
public:
    using window_factory = std::function<std::unique_ptr<if_video_window>()>;

    // `make_window` makes the windows (null: mv_video_window).
    explicit mv_video_window_controller(window_factory make_window = {});
    virtual ~mv_video_window_controller();  // the windows left are not closed
    mv_video_window_controller(const mv_video_window_controller&) = delete;
    mv_video_window_controller& operator=(const mv_video_window_controller&) = delete;

    // id 0 closes every window. Closing announces the window hidden, releases its render
    // node and destroys its popup. False for an unknown id.
    virtual bool close_window(int32_t id);
    // id 0: with show, every window marked shown comes up; without, every window goes down
    // (marks kept). Otherwise the one window; false when unknown.
    virtual bool show_windows(int32_t id, bool show);
    // Marks and announces; false when unknown or not announced.
    virtual bool show_window(int32_t id, bool show);
    virtual video_render* get_window_render(int32_t id);
    // Every window now and every window made later.
    virtual void set_windows_topmost(bool on);
    virtual bool has_window(int32_t id);
    // Makes the window and registers it under `id`; false when the popup or its render node
    // cannot be made, or when the id is 0 or taken.
    virtual bool open_window_with_id(int32_t& id, const mv_rect_record& r);
    // The new window's id, 0 on failure.
    virtual int32_t open_window(const mv_rect_record& r);
    virtual bool move_window(int32_t id, const mv_rect_record& r);  // true, also for an unknown id
    virtual bool close_all_windows();

protected:
    // A fresh id, neither registered nor reserved; with `reserve` it stays reserved until
    // release_id.
    int32_t draw_id(bool reserve);
    void release_id(int32_t id);

private:
    void close_entry(if_video_window& w);

    struct entry {
        std::unique_ptr<if_video_window> window;
        mv_rect_record rect;
    };
    std::map<int32_t, entry> windows_;
    std::set<int32_t> reserved_;
    bool topmost_ = false;
    std::recursive_mutex lock_;
    std::mt19937 random_;
    window_factory make_window_;
};

class mv_video_window_controller_win final : public mv_video_window_controller {
public:
    static constexpr const char* kThreadName = "video window controller thread";
    // Thread messages of the controller thread.
    static constexpr uint32_t kQuit = 1072;
    static constexpr uint32_t kOpen = 1073;  // lParam: an open_record, freed by the thread
    static constexpr uint32_t kClose = 1074;
    static constexpr uint32_t kShowWindows = 1075;
    static constexpr uint32_t kCloseAll = 1076;
    static constexpr uint32_t kShowWindow = 1077;
    static constexpr uint32_t kMove = 1078;  // lParam: an open_record, freed by the thread

    // Starts the thread and waits until its message loop is ready (or could not open the
    // display, when every post fails).
    explicit mv_video_window_controller_win(window_factory make_window = {});
    // Closes the windows on the thread, ends it and waits for it.
    ~mv_video_window_controller_win() override;

    bool close_window(int32_t id) override;
    bool show_windows(int32_t id, bool show) override;
    bool show_window(int32_t id, bool show) override;
    int32_t open_window(const mv_rect_record& r) override;
    bool move_window(int32_t id, const mv_rect_record& r) override;
    bool close_all_windows() override;

    bool running() const { return loop_ != nullptr; }
    uint32_t thread_id() const { return thread_.thread_id(); }

    struct open_record {
        int32_t id = 0;
        mv_rect_record rect;
    };

private:
    class runner;
    bool post(uint32_t message, uintptr_t wparam, intptr_t lparam);
    bool on_thread_message(const os::ui::message& m);

    std::unique_ptr<runner> runner_;
    gmv_thread thread_;
    std::mutex post_lock_;
    os::ui::message_loop* loop_ = nullptr;  // while the thread's loop takes posts
};
