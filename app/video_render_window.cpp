/*
 * Turns window messages into calls on the render sink. create() settles the window's styles and
 * its parent or owner, then on_message() forwards size, paint and display changes for as long as a
 * sink is set. Messages it does not handle go to the default handler.
 */
#include "app/video_render_window.h"

#include "app/ui_resources.h"
#include "os/ui/image.h"

namespace {

constexpr int kBigIcon = 32;
constexpr int kSmallIcon = 16;

}  // namespace

bool video_render_window::create(os::ui::window_handle parent, const std::string& title,
                                 const os::ui::rect& r, uint32_t styles) {
    os::ui::create_params p;
    p.class_name = kClassName;
    p.title = title;
    p.bounds = r;
    const bool as_child = styles == 0;
    p.styles = (as_child ? os::ui::style::child : styles) | os::ui::style::click_through;
    if (as_child)
        p.parent = parent;
    else
        p.owner = parent;
    // Set before window::create(), because the create message reads it to decide whether the
    // window gets its own icons; a child has none.
    child_ = as_child;
    if (!window::create(p)) return false;
    if (as_child) show(true);
    return true;
}

intptr_t video_render_window::on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) {
    switch (id) {
        case os::ui::wm::create:
            if (!child_) {
                const auto big = load_program_icon(kBigIcon, kBigIcon);
                const auto small = load_program_icon(kSmallIcon, kSmallIcon);
                if (big || small) set_icons(big.get(), small.get());
            }
            return 0;
        case os::ui::wm::destroy:
            return 0;
        case os::ui::wm::size:
            // The mask keeps the low 16 bits of each half, so a width that arrives sign-extended
            // as -25536 reaches the sink as 40000.
            if (sink_) sink_->on_size(os::ui::lparam_x(lparam) & 0xFFFF, os::ui::lparam_y(lparam) & 0xFFFF);
            return 0;
        case os::ui::wm::paint:
            if (sink_) sink_->on_paint(handle());
            return 0;
        case os::ui::wm::display_change:
            if (sink_) sink_->on_display_change();
            return 0;
        default:
            return default_message(id, wparam, lparam);
    }
}
