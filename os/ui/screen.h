// Facts about the X screen: resolution, monitors and their work areas, display modes and
// the pointer. Each call uses the calling thread's loop connection when it has one, else
// opens a short connection to $DISPLAY; without a display the calls answer false or
// nothing.
#pragma once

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

// Whether a compositing manager runs on the screen (an owner of the _NET_WM_CM_S<n>
// selection): the desktop composes windows from their own buffers. False without a display.
bool is_composition_enabled();
// Whether the question can be asked at all. Tests force the answer or remove the query:
// -1 removed, 0 or 1 that answer, anything else the display's own.
bool has_composition_query();
void force_composition(int state);

}  // namespace os::ui
