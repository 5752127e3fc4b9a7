// Drawing a window from a thread that does not own it: a connection of its own to the X
// display, a back buffer in memory and a present that puts part of it on the window. The
// back buffer lives in memory shared with the X server (MIT-SHM) when the server offers
// that and accepts our segment; otherwise the pixels travel in the request (XPutImage).
//
// One thread at a time uses a window_dc. A window that goes away meanwhile makes present
// fail; nothing else happens.
#pragma once

#include <memory>

#include "os/gdi/memory_dc.h"
#include "os/ui/geometry.h"
#include "os/ui/message_loop.h"

namespace os::gdi {

class window_dc {
public:
    // Null without a display, for a window that does not exist, or for one whose pixels are
    // not 24-bit true colour with 8 bits per channel (what the back buffer holds).
    static std::unique_ptr<window_dc> open(os::ui::window_handle window, bool allow_shared_memory = true);
    ~window_dc();
    window_dc(const window_dc&) = delete;
    window_dc& operator=(const window_dc&) = delete;

    os::ui::window_handle window() const { return window_; }
    // The window's size as the server has it now; 0 × 0 once it is gone.
    os::ui::size client_size();
    // The back buffer at exactly `size`, made anew (black) when the size changed; null for a
    // size that is not positive or too large.
    memory_dc* back_buffer(os::ui::size size);
    // Puts `area` of the back buffer at the same place on the window and returns once the
    // server has done it.
    bool present(const os::ui::rect& area);
    bool shared_memory() const;

    struct state;

private:
    explicit window_dc(std::unique_ptr<state> s);
    std::unique_ptr<state> s_;
    os::ui::window_handle window_;
};

}  // namespace os::gdi
