// The instruction window: a layered popup over the work area of its monitor that shows,
// centred, the panel telling the user how to connect a phone or tablet: the steps, the
// Wi-Fi network, the receiver name and, in the room layout, the pairing code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/instruction_content.h"
#include "os/ui/window.h"

// One thing the panel draws, in client coordinates.
struct panel_item {
    enum kind_t { text, icon } kind = text;
    std::string utf8;  // the text as drawn (cut and with "..." where it did not fit)
    int size = 0;      // font size in pixels
    bool bold = false;
    bool antialiased = false;
    int x = 0, y = 0;  // top-left corner
    int width = 0, height = 0;
    uint32_t colour = 0;
};

class instruction_window : public os::ui::window {
public:
    explicit instruction_window(instruction_content& content = instruction_content::instance());

    // A popup owned by `owner`, first at `initial`, then over its monitor's work area.
    bool create(os::ui::window_handle owner, const os::ui::rect& initial);
    // Loads layout `mode` (32 normal, 33 room), sizes the panel and centres the window.
    bool prepare(int mode);
    // Normal layout: widens the panel to hold the longest row and adds 20 to its height.
    void measure();

    os::ui::size panel_size() const { return {panel_width_, panel_height_}; }
    // What a paint draws now, in drawing order (empty without a layout).
    std::vector<panel_item> layout();

protected:
    intptr_t on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) override;

private:
    std::vector<panel_item> normal_layout(os::ui::canvas& measure, os::ui::size client);
    std::vector<panel_item> room_layout(os::ui::canvas& measure);
    void paint();

    // Dragging with the mouse: the cursor's offset from the window's corner.
    int drag_x_ = 0, drag_y_ = 0;
    bool dragging_ = false;
    int panel_width_ = 0, panel_height_ = 0;
    instruction_content* content_;
    std::unique_ptr<os::ui::image> mirroring_icon_;
    os::ui::window_handle owner_ = 0;
};

// The text with code points removed from its end until `fits` accepts it (or nothing is
// left), then "..." appended; unchanged when it fits as it is.
std::u16string cut_to_fit(std::u16string text, const std::function<bool(const std::u16string&)>& fits);
