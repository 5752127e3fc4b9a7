// Facts about the X screen: resolution, monitors and their work areas, display modes and
// the pointer. Each call uses the calling thread's loop connection when it has one, else
// opens a short connection to $DISPLAY; without a display the calls answer false or
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "os/ui/geometry.h"
#include "os/ui/message_loop.h"

namespace os::ui {

// Dots per inch horizontally and vertically: the Xft.dpi resource when the desktop sets
// one (the user's scaling), else the screen's pixel size over its size in millimetres,
// rounded. False without a display.
bool screen_dpi(int* horizontal, int* vertical);

struct monitor {
    rect area;       // the monitor in screen coordinates
    rect work_area;  // minus what the desktop reserves (_NET_WORKAREA), else the area
    bool primary = false;
};

// The monitors (RandR), or the whole screen as one monitor when RandR gives none.
std::vector<monitor> monitors();
// The monitor that contains the point, else the nearest one. False without a display.
bool monitor_from_point(int32_t x, int32_t y, monitor* out);
bool monitor_from_rect(const rect& r, monitor* out);

// The current mode of every active output, in the order RandR lists its CRTCs.
std::vector<size> active_display_modes();
// The primary monitor's size, else the screen's.
bool primary_screen_size(size* out);

// The pointer in screen coordinates.
bool cursor_position(int32_t* x, int32_t* y);
// The deepest window (of any client) at a screen point, 0 outside the screen.
window_handle window_from_point(int32_t x, int32_t y);
// A screen point in the client coordinates of `window`; false for a window that is gone.
bool screen_to_client(window_handle window, int32_t* x, int32_t* y);

// A pointer shape made from a 32-bit image (Xcursor). The shape lives on a connection of
// its own, so it may be made, set and freed from any thread and outlives the thread that
// made it.
class pointer {
public:
    // `pixels` are blue, green, red, alpha (straight alpha), rows `stride` bytes apart; the
    // hotspot is clamped into the image. Null for an empty image or without a display.
    static std::unique_ptr<pointer> from_image(const uint8_t* pixels, int32_t width, int32_t height,
                                               int32_t stride, int32_t hot_x, int32_t hot_y);
    ~pointer();
    pointer(const pointer&) = delete;
    pointer& operator=(const pointer&) = delete;
    unsigned long native() const { return cursor_; }  // the X Cursor

private:
    explicit pointer(unsigned long cursor) : cursor_(cursor) {}
    unsigned long cursor_;
};
// The shape shown while the pointer is over `window`; null gives back the parent's (the
// arrow on a top-level window). Any thread; the shape must outlive its use on the window.
bool set_window_pointer(window_handle window, const pointer* shape);

// Whether a compositing manager runs on the screen (an owner of the _NET_WM_CM_S<n>
// selection): the desktop composes windows from their own buffers. False without a display.
bool is_composition_enabled();
// Whether the question can be asked at all. Tests force the answer or remove the query:
// -1 removed, 0 or 1 that answer, anything else the display's own.
bool has_composition_query();
void force_composition(int state);

}  // namespace os::ui
