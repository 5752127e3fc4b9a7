// The window a render node draws into: the main window's picture ("air render", a child)
// and the extra render popups ("aux air render"). It passes size and paint to its sink and
// takes no mouse input: clicks fall through to whatever lies beneath (the main window under
// its picture, the desktop under a popup).
#pragma once

#include <cstdint>
#include <string>

#include "os/ui/window.h"

class video_render_window_sink {
public:
    // The window waits for paint; true when something was drawn.
    virtual bool on_paint(os::ui::window_handle window) = 0;
    virtual void on_size(int32_t width, int32_t height) = 0;
    virtual void on_display_change() = 0;

protected:
    ~video_render_window_sink() = default;
};

class video_render_window : public os::ui::window {
public:
    static constexpr const char* kClassName = "MiravonRenderWindow";

    explicit video_render_window(video_render_window_sink* sink) : sink_(sink) {}

    // Styles 0 make a shown child of `parent`; otherwise the styles given, with `parent` as
    // the owner of a top-level window (0 for none). Every render window lets clicks through.
    bool create(os::ui::window_handle parent, const std::string& title, const os::ui::rect& r,
                uint32_t styles);

protected:
    intptr_t on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) override;

private:
    video_render_window_sink* sink_;
    bool child_ = false;
};
