/*
 * Pairs one popup window with one render node and keeps their lifetimes in step. The popup is
 * created first, then open_render binds a node to its handle, and set_shown adds that node to the
 * media session's observers or takes it out. Paint and size events come back from the popup and
 * are passed to the node while there is one. On destruction the node is unbound before the popup
 * goes.
 */
#include "app/mv_video_window.h"

#include "server/mv_server_protocol.h"

mv_video_window_base::~mv_video_window_base() = default;

video_render* mv_video_window_base::open_render() {
    if (!render_) {
        render_ = std::make_unique<video_render>();
        render_->bind_window(popup_handle());
    }
    return render_.get();
}

bool mv_video_window_base::release_render() {
    if (render_) {
        render_->unbind_window();
        render_.reset();
    }
    return true;
}

bool mv_video_window_base::set_shown(bool show) {
    if (!render_) return false;
    // The window's render node joins or leaves the media session's video observers.
    liveplay_observer_list record;
    record.count = 1;
    // The node stays owned here and the list gets only its address, which is why the controller
    // calls set_shown(false) before release_render.
    record.observers[0] = render_.get();
    const bool taken = mv_server_protocol::get_instance().control_liveplay(
        show ? liveplay_control::attach_observers : liveplay_control::detach_observers, &record);
    shown_ = show;
    return taken;
}

mv_video_window::mv_video_window() = default;

mv_video_window::~mv_video_window() {
    // The node draws into the popup: it goes first.
    release_render();
    popup_.reset();
}

bool mv_video_window::create_popup(const mv_rect_record& r, bool topmost) {
    const os::ui::window_handle owner = os::ui::find_window(kOwnerClass, kOwnerTitle);
    auto popup = std::make_unique<video_render_window>(this);
    const uint32_t styles = os::ui::style::popup | (topmost ? os::ui::style::topmost : 0);
    if (!popup->create(owner, kTitle, {r.x, r.y, r.width, r.height}, styles)) return false;
    // Only a popup that was really created replaces popup_; after a failure the earlier one, if
    // there is one, stays.
    popup_ = std::move(popup);
    return true;
}

bool mv_video_window::move_popup(const mv_rect_record& r) {
    if (!popup_ || !popup_->is_window()) return false;
    const bool moved = popup_->move_resize({r.x, r.y, r.width, r.height});
    popup_->invalidate();
    return moved;
}

void mv_video_window::set_topmost(bool on) {
    const os::ui::window_handle h = popup_handle();
    // Reaches the popup on its own thread, without waiting for it.
    if (h != 0) os::ui::post_window_task(h, [on](os::ui::window& w) { w.set_topmost(on); });
}

bool mv_video_window::show_popup(bool show) {
    if (!popup_ || !popup_->is_window()) return false;
    // Has to be read before show() changes the visibility, since it is the result.
    const bool was_visible = popup_->is_visible();
    popup_->show(show);
    if (!show) return was_visible;
    if (was_visible) popup_->activate();
    return was_visible;
}

bool mv_video_window::destroy_popup() {
    if (!popup_ || !popup_->is_window()) return true;
    popup_->destroy();
    return true;
}

os::ui::window_handle mv_video_window::popup_handle() {
    return popup_ ? popup_->handle() : 0;
}

bool mv_video_window::on_paint(os::ui::window_handle window) {
    return render_ && render_->on_paint(window);
}

void mv_video_window::on_size(int32_t width, int32_t height) {
    if (render_) render_->on_size(width, height);
}
