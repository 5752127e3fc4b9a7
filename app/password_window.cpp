/*
 * Shows a code and its label in a topmost popup on the monitor where a room rectangle starts, and
 * takes it down by timer. show() draws, sends the window a message to place itself, makes it
 * visible and starts the timer, whose message then hides it. The finished picture is handed over
 * whole through update_layered, so on_message has no painting of its own.
 */
#include "app/password_window.h"

#include "app/system_probes.h"
#include "app/ui_resources.h"
#include "os/ui/canvas.h"
#include "os/ui/screen.h"

namespace {

constexpr int kRoomMinimum = 200;
constexpr int kBelowWorkAreaTop = 60;

}  // namespace

password_window::password_window(instruction_content& content) : content_(&content) {}

bool password_window::create() {
    os::ui::create_params p;
    p.class_name = "MiravonPasswordWindow";
    p.title = "password";
    p.styles = os::ui::style::popup | os::ui::style::layered | os::ui::style::tool | os::ui::style::topmost;
    p.bounds = {0, 0, 200, 60};
    return window::create(p);
}

bool password_window::show(bool flag, const os::ui::rect& room) {
    // Both sides must exceed 200: 200 by 900 is refused, 201 by 201 passes. A visible window is
    // refused too, so its timer is not started again.
    if (room.width <= kRoomMinimum || room.height <= kRoomMinimum || !flag || !is_window() || is_visible())
        return false;
    // Comes before the placing, because the picture gives the window its size and the centring
    // reads that size.
    draw();
    send(kPlaceMessage, static_cast<uintptr_t>(room.x), room.y);
    window::show(true);
    wake_display();
    set_timer(kHideTimer, kHideAfterMs);
    return true;
}

bool password_window::hide() {
    if (is_window() && is_visible()) window::show(false);
    return true;
}

// The code on its background picture, which sets the window's size; without the picture
// nothing is drawn.
void password_window::draw() {
    auto picture = load_png_image(204);
    if (!picture) return;
    const auto names = content_->snapshot();
    {
        os::ui::canvas c(*picture);
        const auto label_font = make_ui_font(&c, -28, false, false);
        const std::string label = to_utf8(content_->password_label);
        const int w = c.measure_text(*label_font, label).width;
        c.draw_text(*label_font, label, 63, 66, content_->main_colour);
        const auto code_font = make_ui_font(&c, -100, false, false);
        // The code starts 30 to the right of the label's end: a label 120 wide gives x = 120 + 30
        // + 63 = 213.
        c.draw_text(*code_font, names.code.substr(0, 15), w + 30 + 63, 20, content_->value_colour);
    }
    update_layered(*picture);
}

intptr_t password_window::on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) {
    switch (id) {
        case os::ui::wm::timer:
            hide();
            // Stops the timer, so that one show leads to one timed hide.
            kill_timer(kHideTimer);
            return 0;
        case kPlaceMessage: {
            // Centred across the work area of the room's monitor, just below its top.
            os::ui::monitor m;
            const int x = static_cast<int32_t>(wparam), y = static_cast<int32_t>(lparam);
            if (!os::ui::monitor_from_point(x, y, &m)) return 0;
            const auto r = window_rect();
            // With a work area at x 0 and 1920 wide, a window 600 wide goes to x = (1920 - 600) /
            // 2 = 660.
            move(m.work_area.x + (m.work_area.width - r.width) / 2, m.work_area.y + kBelowWorkAreaTop);
            return 0;
        }
        case os::ui::wm::create:
        case os::ui::wm::destroy:
            return 0;
        default:
            return default_message(id, wparam, lparam);
    }
}
