/*
 * Draws a modeless message box by hand and turns its clicks and keys into one command path. The
 * first show creates the window, fixes the layout in pixels and prepares three icons; while that
 * window exists, later calls swap the text and kind and show it again. The OK button, Enter,
 * Escape and the title bar's close button each send a command to the dialog itself, whose handler
 * hides it and, for an error, asks the owner to close.
 */
#include "app/message_dlg.h"

#include "app/dpi_scaler.h"
#include "common/platform/util/wide_mb.h"
#include "os/resources/resources.h"
#include "os/ui/canvas.h"
#include "os/ui/image.h"

namespace {

constexpr const char* kDialogFont = "Tahoma,DejaVu Sans,sans-serif";
constexpr int kDialogFontPoints = 9;
constexpr uint32_t kFace = 0xF0F0F0;
constexpr uint32_t kText = 0x000000;
constexpr uint32_t kButtonEdge = 0xADADAD;
constexpr uint32_t kButtonFace = 0xE1E1E1;
constexpr int kIconSize = 32;

// The dialog's layout in dialog units: 287 × 82, an icon, a text and the OK button.
constexpr os::ui::rect kDialogUnits{0, 0, 287, 82};
constexpr os::ui::rect kOkUnits{193, 60, 50, 14};
constexpr os::ui::rect kTextUnits{42, 15, 229, 32};
constexpr os::ui::rect kIconUnits{17, 17, 20, 20};

// A point is 1/72 inch, so 9 points at 96 dpi give 9 * 96 / 72 = 12 pixels.
int font_pixels() {
    return mul_div(kDialogFontPoints, dpi_scaler::instance().dpi_y(), 72);
}

// Dialog units from the font's average character width and line height.
struct base_units {
    // These defaults stand when no scratch image can be made for measuring. A horizontal unit is a
    // quarter of x and a vertical one an eighth of y, so with x = 6 the 50-unit OK button is 50 *
    // 6 / 4 = 75 pixels wide.
    int x = 6, y = 13;
    os::ui::rect map(const os::ui::rect& r) const {
        return {mul_div(r.x, x, 4), mul_div(r.y, y, 8), mul_div(r.width, x, 4), mul_div(r.height, y, 8)};
    }
};

base_units measure_units() {
    base_units u;
    // The one-pixel image only gives measure_text a canvas; nothing is drawn on it.
    auto scratch = os::ui::image::create(1, 1);
    if (!scratch) return u;
    os::ui::canvas c(*scratch);
    const os::ui::font f(kDialogFont, font_pixels(), false, true);
    const auto extent = c.measure_text(f, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The average width of the 52 letters, rounded to the nearest pixel: a 312-pixel extent gives
    // 312 / 26 = 12, then (12 + 1) / 2 = 6.
    u.x = (extent.width / 26 + 1) / 2;
    u.y = extent.height;
    return u;
}

std::unique_ptr<os::ui::image> draw_error_icon() {
    auto icon = os::ui::image::create(kIconSize, kIconSize);
    if (!icon) return nullptr;
    os::ui::canvas c(*icon);
    c.fill_circle(16, 16, 15, 0xE81123);
    // Each array holds x, y pairs of four corners; the two thin diagonal bars cross to form the X.
    const double a[] = {10, 12, 12, 10, 22, 20, 20, 22};
    const double b[] = {20, 10, 22, 12, 12, 22, 10, 20};
    c.fill_polygon(a, 4, 0xFFFFFF);
    c.fill_polygon(b, 4, 0xFFFFFF);
    return icon;
}

std::unique_ptr<os::ui::image> draw_warning_icon() {
    auto icon = os::ui::image::create(kIconSize, kIconSize);
    if (!icon) return nullptr;
    os::ui::canvas c(*icon);
    const double triangle[] = {16, 2, 31, 29, 1, 29};
    c.fill_polygon(triangle, 3, 0xFFB900);
    c.fill({15, 10, 3, 11}, 0x000000);
    c.fill({15, 23, 3, 3}, 0x000000);
    return icon;
}

}  // namespace

CMessageDlg::CMessageDlg() = default;

CMessageDlg::~CMessageDlg() {
    // Called here rather than left to the base class, because this class's on_message and icons
    // still exist at this point.
    destroy();
}

void CMessageDlg::show(std::u16string_view text, int kind, os::ui::window_handle owner) {
    // The owner matters only when a window has to be created; while one exists, the argument is
    // ignored and the stored owner stays.
    if (!is_window() && !create_dialog(owner)) return;
    kind_ = kind;
    if (kind == kIconError) icon_shown_ = kIconError;
    if (kind == kIconWarning) icon_shown_ = kIconWarning;
    tvn::utf16_to_utf8(text, text_);
    invalidate();
    window::show(true);
}

bool CMessageDlg::create_dialog(os::ui::window_handle owner) {
    const base_units units = measure_units();
    const os::ui::rect client = units.map(kDialogUnits);
    ok_ = units.map(kOkUnits);
    text_box_ = units.map(kTextUnits);
    icon_box_ = units.map(kIconUnits);
    os::ui::create_params p;
    p.class_name = "MiravonMessageDialog";
    p.title = "Share iPhone/iPad";
    p.styles = os::ui::style::caption;
    p.bounds = {0, 0, client.width, client.height};
    p.owner = owner;
    owner_ = owner;
    if (!window::create(p)) return false;
    // Runs after each successful creation, since wm::destroy frees the icons and a window created
    // again needs new ones.
    init_dialog();
    return true;
}

void CMessageDlg::init_dialog() {
    center(owner_);
    error_icon_ = draw_error_icon();
    warning_icon_ = draw_warning_icon();
    program_icon_ = os::ui::image::decode_png(os::resources::icon(128));
    set_title("Share iPad/iPhone");
}

void CMessageDlg::paint() {
    os::ui::canvas* c = paint_canvas();
    if (c == nullptr) return;
    c->fill({0, 0, c->width(), c->height()}, kFace);
    const os::ui::image* icon = icon_shown_ == kIconError     ? error_icon_.get()
                                : icon_shown_ == kIconWarning ? warning_icon_.get()
                                                              : program_icon_.get();
    // An icon that could not be made or decoded is null and leaves its place empty; the text and
    // button are still drawn.
    if (icon) c->draw_image(*icon, icon_box_.x, icon_box_.y, icon_box_.width, icon_box_.height);
    const os::ui::font f(kDialogFont, font_pixels(), false, true);
    c->draw_text_box(f, text_, text_box_, kText);
    c->fill(ok_, kButtonEdge);
    // Filling one pixel inside the edge colour leaves a one-pixel frame.
    c->fill({ok_.x + 1, ok_.y + 1, ok_.width - 2, ok_.height - 2}, kButtonFace);
    const int line = c->measure_text(f, "OK").height;
    c->draw_text_box(f, "OK", {ok_.x, ok_.y + (ok_.height - line) / 2, ok_.width, line}, kText, true);
}

intptr_t CMessageDlg::on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) {
    namespace wm = os::ui::wm;
    switch (id) {
        case wm::paint:
            paint();
            return 0;
        case wm::left_button_down:
            // Remembers where the press began: a click counts only if both press and release land
            // on OK, so dragging off the button cancels it.
            pressed_ok_ = ok_.contains(os::ui::lparam_x(lparam), os::ui::lparam_y(lparam));
            return 0;
        case wm::left_button_up: {
            const bool on_ok =
                pressed_ok_ && ok_.contains(os::ui::lparam_x(lparam), os::ui::lparam_y(lparam));
            pressed_ok_ = false;
            if (on_ok) send(wm::command, kIdOk, 0);
            return 0;
        }
        case wm::key_down:
            if (wparam == os::ui::vk_return) send(wm::command, kIdOk, 0);
            if (wparam == os::ui::vk_escape) send(wm::command, kIdCancel, 0);
            return 0;
        case wm::close:  // the title bar's close button, as Cancel
            send(wm::command, kIdCancel, 0);
            return 0;
        case wm::command: {
            const uint32_t control = wparam & 0xFFFF;
            if (control == kIdOk || control == kIdCancel) {
                window::show(false);
                // Cancel shares this path, so dismissing an error closes the owner whichever way
                // it is done. Posting instead of sending lets this handler return before the owner
                // acts on the close.
                if (kind_ == kIconError && owner_ != 0) os::ui::post_message(owner_, wm::close, 0, 0);
            }
            return 0;
        }
        case wm::destroy:
            error_icon_.reset();
            warning_icon_.reset();
            program_icon_.reset();
            return 0;
        default:
            return default_message(id, wparam, lparam);
    }
}
