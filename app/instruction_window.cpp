/*
 * Turns the texts and names of the content record into a list of measured panel_item and draws
 * them. create comes first, then prepare, which loads the layout and sets the panel size, then
 * measure, which may widen it. paint and layout both get their items from normal_layout or
 * room_layout, which work from a fresh snapshot, so no positions are kept between paints. The
 * panel size is the state they share: it centres the panel and limits how wide a room value may
 * get.
 */
#include "app/instruction_window.h"

#include <algorithm>

#include "app/dpi_scaler.h"
#include "app/system_probes.h"
#include "app/ui_resources.h"
#include "common/platform/util/wide_mb.h"
#include "os/ui/canvas.h"
#include "os/ui/screen.h"

namespace {

constexpr int kDefaultPanelWidth = 573;
constexpr int kDefaultPanelHeight = 400;
constexpr uint32_t kNormalTextColour = rgb(51, 35, 35);
constexpr uint32_t kFrameColour = rgb(244, 244, 244);
constexpr uint32_t kWhite = rgb(255, 255, 255);

// The network name as the panels show it: converted, and empty when longer than 31 characters.
std::u16string shown_network_name(const std::string& name) {
    // The limit counts UTF-16 units after conversion, not bytes: 31 units are shown, 32 give an
    // empty text rather than a cut one.
    std::u16string wide;
    tvn::utf8_to_utf16(name, wide);
    return wide.size() > 31 ? std::u16string() : wide;
}

// A text item measured in the font it is drawn with.
panel_item text_item(os::ui::canvas& c, std::u16string_view text, int size, bool bold, bool aa, int x, int y,
                     uint32_t colour) {
    // draw builds its font from the same size, bold and antialiased values, so the width measured
    // here is the width drawn. Values are placed by it, so the two must change together.
    panel_item item;
    item.kind = panel_item::text;
    item.utf8 = to_utf8(text);
    item.size = size;
    item.bold = bold;
    item.antialiased = aa;
    item.x = x;
    item.y = y;
    item.colour = colour;
    const auto f = make_ui_font(&c, -size, bold, aa);
    const auto extent = c.measure_text(*f, item.utf8);
    item.width = extent.width;
    item.height = extent.height;
    return item;
}

int text_width(os::ui::canvas& c, std::u16string_view text, int size, bool bold, bool aa) {
    const auto f = make_ui_font(&c, -size, bold, aa);
    return c.measure_text(*f, to_utf8(text)).width;
}

void draw(os::ui::canvas& c, const panel_item& item, const os::ui::image* icon) {
    if (item.kind == panel_item::icon) {
        if (icon == nullptr) return;
        if (item.width == icon->width() && item.height == icon->height())
            c.draw_image(*icon, item.x, item.y);
        else
            c.draw_image(*icon, item.x, item.y, item.width, item.height);
        return;
    }
    const auto f = make_ui_font(&c, -item.size, item.bold, item.antialiased);
    c.draw_text(*f, item.utf8, item.x, item.y, item.colour);
}

// Measuring text needs a canvas but no room on it, so one pixel is enough. Callers check for null.
std::unique_ptr<os::ui::image> scratch() {
    return os::ui::image::create(1, 1);
}

}  // namespace

// The dots are added after the last test and are not part of what `fits` sees, so the caller's
// limit has to leave room for them. If only "ab" of "abcdef" fits, the result is "ab..."; if
// nothing fits, it is "..." alone.
std::u16string cut_to_fit(std::u16string text, const std::function<bool(const std::u16string&)>& fits) {
    if (fits(text)) return text;
    while (!text.empty() && !fits(text)) {
        text.pop_back();
        // Removing the low half of a surrogate pair leaves its high half at the end, which is no
        // character by itself, so it goes in the same step.
        if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
    }
    return text + u"...";
}

instruction_window::instruction_window(instruction_content& content) : content_(&content) {}

bool instruction_window::create(os::ui::window_handle owner, const os::ui::rect& initial) {
    os::ui::create_params p;
    p.class_name = "MiravonInstructionWindow";
    p.title = "instruction";
    p.styles = os::ui::style::popup | os::ui::style::layered | os::ui::style::double_clicks;
    p.bounds = initial;
    p.owner = owner;
    owner_ = owner;
    if (!window::create(p)) return false;
    os::ui::monitor m;
    // If no monitor is found the window stays at `initial`, and create still succeeds.
    if (os::ui::monitor_from_rect(window_rect(), &m)) move_resize(m.work_area);
    return true;
}

bool instruction_window::prepare(int mode) {
    content_->load(mode);
    const os::ui::image* panel = content_->panel_image.get();
    panel_width_ = panel ? panel->width() : kDefaultPanelWidth;
    panel_height_ = panel ? panel->height() : kDefaultPanelHeight;
    // Room sizes stay unscaled because room_layout uses fixed pixel positions. Each call sets both
    // sizes afresh and drops what measure added, so measure has to follow prepare.
    if (mode == kLayoutNormal) {
        panel_width_ = dpi_scale_x(panel_width_);
        panel_height_ = dpi_scale_y(panel_height_);
    }
    center(owner_);
    return true;
}

void instruction_window::measure() {
    auto image = scratch();
    if (!image) return;
    os::ui::canvas c(*image);
    const auto names = content_->snapshot();
    const std::u16string network = names.network_name.empty() ? std::u16string(content_->network_hint)
                                                              : shown_network_name(names.network_name);
    // The row ends below leave out the 12 pixels between label and value and the 10 that
    // normal_layout adds to each text; the margin takes them up.
    const int margin = dpi_scale_x(72) + 20;
    const int title_end = dpi_scale_x(130) + text_width(c, content_->title, dpi_scale_y(32), false, false);
    const int row1_end = dpi_scale_x(130) + text_width(c, content_->step1, dpi_scale_y(24), false, false) +
                         text_width(c, network, dpi_scale_y(29), true, true);
    const int row3_end = dpi_scale_x(130) + text_width(c, content_->step3, dpi_scale_y(24), false, false) +
                         text_width(c, names.receiver_name, dpi_scale_y(29), true, true);
    // The width only grows: with a margin of 92, a longest row ending at 520 widens a panel of 573
    // to 612, while one ending at 400 leaves it at 573.
    panel_width_ = std::max(panel_width_, margin + std::max({title_end, row1_end, row3_end}));
    // Every call adds another 20, so call measure once per prepare.
    panel_height_ += 20;
}

std::vector<panel_item> instruction_window::layout() {
    auto image = scratch();
    if (!image || !is_window()) return {};
    os::ui::canvas c(*image);
    if (content_->mode == kLayoutNormal) return normal_layout(c, client_size());
    if (content_->mode == kLayoutRoom) return room_layout(c);
    return {};
}

std::vector<panel_item> instruction_window::normal_layout(os::ui::canvas& c, os::ui::size client) {
    const auto names = content_->snapshot();
    // A client width of 1920 and a panel of 573 give px = 673. The panel size is already scaled,
    // so only offsets inside the panel go through sx and sy.
    const int px = (client.width - panel_width_) / 2;
    const int py = (client.height - panel_height_) / 2;
    auto sx = [](int n) { return dpi_scale_x(n); };
    auto sy = [](int n) { return dpi_scale_y(n); };
    // Texts are drawn 10 pixels right of and below the point the layout names.
    auto text = [&](std::u16string_view t, int x, int y, int size, bool bold, bool aa, uint32_t colour) {
        return text_item(c, t, sy(size), bold, aa, x + 10, y + 10, colour);
    };
    std::vector<panel_item> items;
    items.push_back(text(content_->title, px + sx(130), py + sy(50), 32, true, false, kNormalTextColour));
    items.push_back(text(content_->step1, px + sx(130), py + sy(154), 24, false, false, kNormalTextColour));
    // Read before the next push, while items.back() is still this label: the value's x depends on
    // its width.
    const int w1 = items.back().width;
    items.push_back(text(content_->step2, px + sx(130), py + sy(206), 24, false, false, kNormalTextColour));
    const int w2 = items.back().width;
    items.push_back(text(content_->step3, px + sx(130), py + sy(310), 24, false, false, kNormalTextColour));
    const int w3 = items.back().width;
    const std::u16string network = names.network_name.empty() ? std::u16string(content_->network_hint)
                                                              : shown_network_name(names.network_name);
    // Values start 5 higher than their label and are 5 larger, so both end at the same height: 149
    // + 29 and 154 + 24 are both 178.
    items.push_back(
        text(network, px + sx(130) + w1 + 12, py + sy(149), 29, true, true, content_->value_colour));

    const int icon_x = px + sx(132) + w2 + 12;
    // Without the icon its label keeps its place, as the offset of 30 does not depend on the
    // picture.
    if (mirroring_icon_) {
        panel_item icon;
        icon.kind = panel_item::icon;
        icon.x = icon_x;
        icon.y = py + sy(201) + sy(20);
        const bool one_to_one = dpi_scaler::instance().dpi_x() <= 96;
        icon.width = one_to_one ? mirroring_icon_->width() : sx(mirroring_icon_->width());
        icon.height = one_to_one ? mirroring_icon_->height() : sy(mirroring_icon_->height());
        items.push_back(icon);
    }
    items.push_back(text(content_->mirroring_label, icon_x + sx(30), py + sy(201), 29, true, true,
                         content_->value_colour));
    items.push_back(text(names.receiver_name, px + sx(130) + w3 + 12, py + sy(305), 29, true, true,
                         content_->value_colour));
    items.push_back(
        text(content_->finding_hint, px + sx(160), py + sy(246), 16, false, false, content_->hint_colour));
    items.push_back(text(content_->older_system_hint, px + sx(160), py + sy(270), 16, false, false,
                         content_->hint_colour));
    items.push_back(
        text(content_->restart_hint, px + sx(160), py + sy(350), 16, false, false, content_->hint_colour));
    return items;
}

// Room panel items in panel coordinates (the panel is drawn at its origin in the window).
std::vector<panel_item> instruction_window::room_layout(os::ui::canvas& c) {
    const auto names = content_->snapshot();
    std::vector<panel_item> items;
    items.push_back(text_item(c, content_->title, 40, false, false, 96, 66, content_->main_colour));
    struct row {
        int y;
        std::u16string label;
        std::u16string value;
        bool has_value;
        std::u16string extra;
    };
    std::u16string code;
    tvn::utf8_to_utf16(names.code, code);
    const bool no_network = names.network_name.empty();
    // Rows are 92 apart. Without a network name the hint takes the label's place in the first row
    // and no value follows.
    const row rows[] = {
        {222, no_network ? content_->network_hint : content_->step1, shown_network_name(names.network_name),
         !no_network, u""},
        {314, content_->step2, content_->mirroring_label, true, u""},
        {406, content_->step3, names.receiver_name, true, content_->restart_hint},
        {498, content_->step4, content_->short_mirroring_label, true, u""},
        {590, content_->password_label, code, true, u""},
    };
    constexpr int x = 176;
    for (const auto& r : rows) {
        items.push_back(text_item(c, r.label, 34, false, false, x, r.y, content_->main_colour));
        const int label_width = items.back().width;
        int extra_x = x + label_width + 2;
        if (r.has_value) {
            const int value_x = x + label_width + 15;
            // Tested in the bold font the value is drawn with. A label 200 wide puts value_x at
            // 391, so in a panel 1000 wide the value may take 569 before it is cut.
            const std::u16string value = cut_to_fit(r.value, [&](const std::u16string& v) {
                return value_x + text_width(c, v, 34, true, false) <= panel_width_ - 40;
            });
            items.push_back(text_item(c, value, 34, true, false, value_x, r.y, content_->value_colour));
            extra_x = value_x + items.back().width + 2;
        }
        if (!r.extra.empty()) {
            panel_item extra =
                text_item(c, r.extra, 20, false, false, extra_x, r.y + 11, content_->hint_colour);
            // An extra that would come within 20 pixels of the panel's right edge moves under its
            // label: for the row at 406 from y 417 to 451, still above the next row at 498.
            if (extra.x + extra.width > panel_width_ - 20) {
                extra.x = x;
                extra.y = r.y + 11 + 34;
            }
            items.push_back(extra);
        }
    }
    return items;
}

void instruction_window::paint() {
    os::ui::canvas* c = paint_canvas();
    if (c == nullptr) return;
    const os::ui::size client{c->width(), c->height()};
    if (content_->mode == kLayoutNormal) {
        c->fill({0, 0, client.width, client.height}, kWhite);
        for (const auto& item : normal_layout(*c, client))
            draw(*c, item, mirroring_icon_.get());
        c->stroke_rect(5, 5, client.width - 5, client.height - 5, 10, kFrameColour);
    } else if (content_->mode == kLayoutRoom && content_->room_background) {
        // The room texts go onto a copy of the background, which then goes to the panel's place.
        auto panel = content_->room_background->copy();
        // Drawn straight onto room_background, the texts of successive paints would pile up, as
        // the picture is kept until free().
        if (!panel) return;
        {
            // The inner block ends this canvas before the finished picture is drawn to the window.
            os::ui::canvas pc(*panel);
            for (const auto& item : room_layout(pc))
                draw(pc, item, nullptr);
        }
        c->draw_image(*panel, (client.width - panel_width_) / 2, (client.height - panel_height_) / 2);
    }
}

intptr_t instruction_window::on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) {
    namespace wm = os::ui::wm;
    switch (id) {
        case wm::create: {
            const auto big = load_program_icon(32, 32);
            const auto small = load_program_icon(16, 16);
            if (big || small) set_icons(big.get(), small.get());
            set_title("Share iPhone/iPad Screen");
            set_property("Miravon", 1);
            mirroring_icon_ = load_png_bitmap(206);
            set_opacity(250);
            return 0;
        }
        case wm::destroy:
            // This empties the content record and sets its mode to 0, so a window created later
            // needs prepare again before it shows anything.
            content_->free();
            mirroring_icon_.reset();
            remove_property("Miravon");
            return 0;
        case wm::close:
            // The window does not close itself: the owner gets the request and decides. Without an
            // owner the message has no effect.
            if (owner_ != 0) os::ui::post_message(owner_, wm::close, 0, 0);
            return 0;
        case wm::show_window:
            set_display_required(wparam != 0);
            return 0;
        case wm::left_button_down: {
            // With the mouse captured, moves and the button's release arrive even when the cursor
            // leaves the window; otherwise dragging_ could stay set.
            capture_mouse(true);
            dragging_ = true;
            drag_x_ = os::ui::lparam_x(lparam);
            drag_y_ = os::ui::lparam_y(lparam);
            return 0;
        }
        case wm::mouse_move:
            if (dragging_) {
                const auto r = window_rect();
                // The cursor position is relative to the window, which moves along, so the grab
                // offset stays fixed. Grabbed at 30 with the window at 100, a cursor at 42 moves
                // it to 112, where the cursor is at 30 again.
                move(r.x + os::ui::lparam_x(lparam) - drag_x_, r.y + os::ui::lparam_y(lparam) - drag_y_);
            }
            return 0;
        case wm::left_button_up:
            dragging_ = false;
            capture_mouse(false);
            return 0;
        case wm::paint:
            paint();
            return 0;
        default:
            return default_message(id, wparam, lparam);
    }
}
