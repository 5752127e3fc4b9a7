/*
 * Answers questions about the X screen by asking the server on each call; no monitor list or size
 * is kept between calls. The queries borrow a connection through scoped_display and answer false,
 * 0 or an empty list when it has none. The monitor lookups rest on list_monitors, which joins the
 * RandR monitors with the desktop's work area, and pick from its result by overlap or distance.
 * Pointer shapes take another path: they are made, set and freed on one connection that lives as
 * long as the process. The forced composition answer is the one setting that callers can change
 * here.
 */
#include "os/ui/screen.h"

#include <atomic>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os/ui/x_internal.h"

namespace os::ui {

namespace {

// The Xft.dpi value of the resource database on the root window, or 0.
double resource_dpi(Display* d) {
    const char* resources = XResourceManagerString(d);
    if (resources == nullptr) return 0;
    XrmInitialize();
    // The parsed database is a separate object that must be destroyed here; the resource string
    // belongs to Xlib and is not freed.
    XrmDatabase db = XrmGetStringDatabase(resources);
    if (db == nullptr) return 0;
    char* type = nullptr;
    XrmValue value;
    double dpi = 0;
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr)
        dpi = std::atof(value.addr);
    // value.addr points into the database, so the number is converted before this call and not
    // after it.
    XrmDestroyDatabase(db);
    // Text that is not a number reads as 0 and, like a value of 10000 or more, counts as no
    // setting, so screen_dpi falls back to the physical size.
    return dpi > 0 && dpi < 10000 ? dpi : 0;
}

// The root window's _NET_WORKAREA for the current desktop, when a desktop publishes one.
bool desktop_work_area(Display* d, rect* out) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Reads four 32-bit items: x, y, width and height. A missing property or one of another type
    // still returns Success, so the format and the count decide whether there is an answer.
    bool ok = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), 0, 4, False,
                                 XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
              data != nullptr && format == 32 && count >= 4;
    if (ok) {
        // Xlib hands out format 32 properties as an array of long, even where long has 64 bits, so
        // the data cannot be read as int32_t.
        const long* v = reinterpret_cast<const long*>(data);
        *out = {static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
                static_cast<int32_t>(v[3])};
    }
    // Freed outside the branch above, because a reply that fails the checks can still carry a
    // buffer.
    if (data) XFree(data);
    return ok;
}

rect intersect(const rect& a, const rect& b) {
    const int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int32_t x1 = std::min(a.right(), b.right()), y1 = std::min(a.bottom(), b.bottom());
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// Squared distance from a point to the nearest pixel of `r`, 0 inside it. The right and bottom
// edges are exclusive, hence the + 1: with x from 0 and width 1920, the point x = 1920 is one
// pixel away, not zero.
int64_t distance_sq(const rect& r, int32_t x, int32_t y) {
    const int64_t dx = x < r.x ? r.x - x : (x >= r.right() ? x - r.right() + 1 : 0);
    const int64_t dy = y < r.y ? r.y - y : (y >= r.bottom() ? y - r.bottom() + 1 : 0);
    return dx * dx + dy * dy;
}

// Takes the connection from its caller, so that a function which needs more from the same display
// does not open a second one.
std::vector<monitor> list_monitors(Display* d) {
    std::vector<monitor> out;
    int event_base, error_base;
    if (XRRQueryExtension(d, &event_base, &error_base)) {
        int count = 0;
        // True asks for active monitors only.
        XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
        for (int i = 0; info != nullptr && i < count; ++i) {
            monitor m;
            m.area = {info[i].x, info[i].y, info[i].width, info[i].height};
            m.primary = info[i].primary != 0;
            out.push_back(m);
        }
        if (info) XRRFreeMonitors(info);
    }
    // Covers a server without RandR as well as one that lists no monitor. The result is therefore
    // never empty, and an empty list from monitors() means that there is no display.
    if (out.empty()) {
        const int s = DefaultScreen(d);
        monitor m;
        m.area = {0, 0, DisplayWidth(d, s), DisplayHeight(d, s)};
        m.primary = true;
        out.push_back(m);
    }
    rect work;
    const bool has_work = desktop_work_area(d, &work);
    // The desktop publishes one rectangle for the whole screen, so it is cut to each monitor. With
    // two 1920x1080 monitors side by side and a work area of 3840x1040 at (0, 40), the second gets
    // 1920x1040 at (1920, 40). A monitor that the rectangle misses keeps its full area.
    for (auto& m : out) {
        m.work_area = m.area;
        if (has_work) {
            const rect w = intersect(m.area, work);
            if (w.width > 0) m.work_area = w;
        }
    }
    return out;
}

}  // namespace

// Either output may be null. The resource gives one value for both directions, while the physical
// size can give two different ones.
bool screen_dpi(int* horizontal, int* vertical) {
    scoped_display d;
    if (d.get() == nullptr) return false;
    double dx = resource_dpi(d.get()), dy = dx;
    if (dx == 0) {
        const int s = DefaultScreen(d.get());
        const int mm_w = DisplayWidthMM(d.get(), s), mm_h = DisplayHeightMM(d.get(), s);
        // A screen may report no physical size; the division below needs both to be positive.
        if (mm_w <= 0 || mm_h <= 0) return false;
        // 25.4 millimetres make an inch: 1920 pixels over 508 mm give 1920 * 25.4 / 508 = 96.
        dx = DisplayWidth(d.get(), s) * 25.4 / mm_w;
        dy = DisplayHeight(d.get(), s) * 25.4 / mm_h;
    }
    if (horizontal) *horizontal = static_cast<int>(std::lround(dx));
    if (vertical) *vertical = static_cast<int>(std::lround(dy));
    return true;
}

std::vector<monitor> monitors() {
    scoped_display d;
    if (d.get() == nullptr) return {};
    return list_monitors(d.get());
}

bool monitor_from_point(int32_t x, int32_t y, monitor* out) {
    const auto all = monitors();
    if (all.empty()) return false;
    const monitor* best = &all[0];
    for (const auto& m : all) {
        // A strict comparison, so on a tie the monitor listed first wins, as with two mirrored
        // monitors that both contain the point.
        if (distance_sq(m.area, x, y) < distance_sq(best->area, x, y)) best = &m;
    }
    if (out) *out = *best;
    return true;
}

bool monitor_from_rect(const rect& r, monitor* out) {
    const auto all = monitors();
    if (all.empty()) return false;
    // The monitor with the largest overlap, else the one nearest to the centre.
    const monitor* best = nullptr;
    // Starting at 0 with a strict comparison means that an empty rectangle picks no monitor here
    // and goes on to the lookup by its centre.
    int64_t best_area = 0;
    for (const auto& m : all) {
        const rect i = intersect(m.area, r);
        // Widened before multiplying, so that the area of large rectangles does not overflow 32
        // bits.
        const int64_t a = int64_t(i.width) * i.height;
        if (a > best_area) {
            best_area = a;
            best = &m;
        }
    }
    if (best == nullptr) return monitor_from_point(r.x + r.width / 2, r.y + r.height / 2, out);
    if (out) *out = *best;
    return true;
}

std::vector<size> active_display_modes() {
    scoped_display d;
    std::vector<size> out;
    int event_base, error_base;
    if (d.get() == nullptr || !XRRQueryExtension(d.get(), &event_base, &error_base)) return out;
    // The "Current" call returns the configuration the server already knows, without making it
    // probe the outputs again, which can be slow.
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d.get(), DefaultRootWindow(d.get()));
    if (res == nullptr) return out;
    for (int i = 0; i < res->ncrtc; ++i) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(d.get(), res, res->crtcs[i]);
        if (crtc == nullptr) continue;
        // A CRTC that is switched off has no mode. Outputs that mirror each other from one CRTC
        // give a single entry.
        if (crtc->mode != None && crtc->noutput > 0)
            out.push_back({static_cast<int32_t>(crtc->width), static_cast<int32_t>(crtc->height)});
        XRRFreeCrtcInfo(crtc);
    }
    XRRFreeScreenResources(res);
    return out;
}

// `out` must not be null. RandR may list monitors with none marked primary; the size of the whole
// screen is the answer then.
bool primary_screen_size(size* out) {
    scoped_display d;
    if (d.get() == nullptr) return false;
    const auto all = list_monitors(d.get());
    for (const auto& m : all) {
        if (m.primary) {
            *out = {m.area.width, m.area.height};
            return true;
        }
    }
    const int s = DefaultScreen(d.get());
    *out = {DisplayWidth(d.get(), s), DisplayHeight(d.get(), s)};
    return true;
}

namespace {
// Starts at a value other than -1, 0 and 1, so the display is asked until a test forces something.
// Atomic because callers may be on different threads.
std::atomic<int> g_forced_composition{2};
}

void force_composition(int state) { g_forced_composition = state; }

bool has_composition_query() { return g_forced_composition != -1; }

bool is_composition_enabled() {
    // Read once, so that the tests below judge the same value even if another thread changes it
    // meanwhile. A removed query counts as no composition.
    const int forced = g_forced_composition;
    if (forced == -1 || forced == 0) return false;
    if (forced == 1) return true;
    scoped_display d;
    if (d.get() == nullptr) return false;
    // The selection is named per screen: screen 0 asks for _NET_WM_CM_S0.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d.get()));
    const Atom selection = XInternAtom(d.get(), name.c_str(), False);
    return selection != None && XGetSelectionOwner(d.get(), selection) != None;
}

bool cursor_position(int32_t* x, int32_t* y) {
    scoped_display d;
    if (d.get() == nullptr) return false;
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    // Fails when the pointer is on another screen of the display; x and y then keep what the
    // caller had in them.
    if (!XQueryPointer(d.get(), DefaultRootWindow(d.get()), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return false;
    *x = rx;
    *y = ry;
    return true;
}

window_handle window_from_point(int32_t x, int32_t y) {
    scoped_display d;
    if (d.get() == nullptr) return 0;
    const Window root = DefaultRootWindow(d.get());
    // The walk below answers at least the root window, so points off the screen have to be turned
    // away first.
    if (x < 0 || y < 0 || x >= DisplayWidth(d.get(), DefaultScreen(d.get())) ||
        y >= DisplayHeight(d.get(), DefaultScreen(d.get())))
        return 0;
    Window current = root;
    // Each round asks which child of `current` holds the point and steps into it, until there is
    // no such child. The point stays in root coordinates throughout, so nothing adds up along the
    // way.
    for (;;) {
        int cx = 0, cy = 0;
        Window child = None;
        if (!XTranslateCoordinates(d.get(), root, current, x, y, &cx, &cy, &child) || child == None)
            return current;
        current = child;
    }
}

bool screen_to_client(window_handle window, int32_t* x, int32_t* y) {
    scoped_display d;
    if (d.get() == nullptr || window == 0) return false;
    int cx = 0, cy = 0;
    Window child = None;
    // Drops an error left by an earlier request, so that the check below speaks for this one. The
    // translation waits for the server's reply, so its own error has arrived by then.
    take_x_error();
    const bool ok = XTranslateCoordinates(d.get(), DefaultRootWindow(d.get()), window, *x, *y, &cx, &cy, &child) &&
                    take_x_error() == 0;
    if (!ok) return false;
    *x = cx;
    *y = cy;
    return true;
}

namespace {

// Pointer shapes are X resources of the connection that made them and go with it: one
// connection kept for the life of the process holds them all.
Display* pointer_display() {
    // Initialised once, by the first caller, even when several threads arrive together. A display
    // that cannot be opened at that moment stays null for the rest of the process.
    static Display* const display = [] {
        install_x_error_handler();
        return open_display(nullptr);
    }();
    return display;
}

}  // namespace

std::unique_ptr<pointer> pointer::from_image(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
                                             int32_t hot_x, int32_t hot_y) {
    // Rows may be padded but not shorter than the pixels they hold: a width of 32 needs a stride
    // of at least 128 bytes.
    if (pixels == nullptr || width <= 0 || height <= 0 || stride < width * 4) return nullptr;
    Display* d = pointer_display();
    if (d == nullptr) return nullptr;
    XcursorImage* image = XcursorImageCreate(width, height);
    if (image == nullptr) return nullptr;
    // A hotspot outside the image moves to its nearest edge: 40 in an image 32 wide becomes 31.
    image->xhot = static_cast<XcursorDim>(std::clamp(hot_x, 0, width - 1));
    image->yhot = static_cast<XcursorDim>(std::clamp(hot_y, 0, height - 1));
    // Xcursor takes premultiplied ARGB in native words.
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride);
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + x * 4;
            const uint32_t a = p[3];
            // Adding 127 rounds to the nearest value: c = 101 with a = 128 gives (12928 + 127) /
            // 255 = 51, where plain division would give 50.
            const auto premultiply = [a](uint32_t c) { return (c * a + 127) / 255; };
            image->pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                a << 24 | premultiply(p[2]) << 16 | premultiply(p[1]) << 8 | premultiply(p[0]);
        }
    }
    // The server keeps its own copy of the shape, so the client-side image is released whether or
    // not this worked.
    const Cursor cursor = XcursorImageLoadCursor(d, image);
    XcursorImageDestroy(image);
    XFlush(d);
    if (cursor == None) return nullptr;
    return std::unique_ptr<pointer>(new pointer(cursor));  // private constructor; the caller owns it
}

// A cursor is freed on the connection that made it. The flush sends the request now instead of
// leaving it buffered until the connection is next used.
pointer::~pointer() {
    if (Display* d = pointer_display()) {
        XFreeCursor(d, cursor_);
        XFlush(d);
    }
}

// The window usually belongs to another connection; ids hold across the whole display, but the
// server must already know the window, which window::create ensures with its XSync.
bool set_window_pointer(window_handle window, const pointer* shape) {
    Display* d = pointer_display();
    if (d == nullptr || window == 0) return false;
    take_x_error();
    if (shape != nullptr)
        XDefineCursor(d, window, shape->native());
    else
        XUndefineCursor(d, window);
    // Waits until the server has handled the request, so that an error about a missing window has
    // arrived before it is looked for.
    XSync(d, False);
    return take_x_error() == 0;
}

}  // namespace os::ui
