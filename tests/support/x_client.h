// Another X client of the test display, as the meeting client would be: it reads what the
// server holds for a window (pixels, properties, geometry) and waits for the events the
// server reports about it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "os/ui/geometry.h"
#include "os/ui/message_loop.h"

// Xlib last: its macros (None, Bool, Status) would break the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/shape.h>
#include <poll.h>

namespace miravon::test {

struct x_client {
    Display* d = XOpenDisplay(nullptr);
    ~x_client() {
        if (d) XCloseDisplay(d);
    }
    Atom atom(const char* name) { return XInternAtom(d, name, False); }

    // Keeps the window's pixels off-screen, so that other windows on the display (other
    // tests run beside this one) cannot cover what we read back.
    void keep_off_screen(os::ui::window_handle w) {
        XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic);
        XSync(d, False);
    }
    uint32_t pixel(os::ui::window_handle w, int x, int y) {
        XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return 0xDEADBEEF;
        const auto p = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
        XDestroyImage(image);
        return p;
    }
    os::ui::rect geometry(os::ui::window_handle w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, w, &a)) return {};
        Window child;
        int x = 0, y = 0;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        return {x, y, a.width, a.height};
    }
    bool viewable(os::ui::window_handle w) {
        XWindowAttributes a;
        return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    }
    std::vector<long> longs(os::ui::window_handle w, const char* name) {
        Atom actual;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::vector<long> out;
        if (XGetWindowProperty(d, w, atom(name), 0, 1024, False, AnyPropertyType, &actual, &format, &count,
                               &after, &data) == Success &&
            data && format == 32) {
            const long* v = reinterpret_cast<const long*>(data);
            out.assign(v, v + count);
        }
        if (data) XFree(data);
        return out;
    }
    std::string title(os::ui::window_handle w) {
        Atom actual;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d, w, atom("_NET_WM_NAME"), 0, 4096, False, atom("UTF8_STRING"), &actual,
                               &format, &count, &after, &data) == Success &&
            data)
            out.assign(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        return out;
    }
    std::string wm_class(os::ui::window_handle w) {
        XClassHint hint{};
        if (!XGetClassHint(d, w, &hint)) return {};
        std::string out = hint.res_class ? hint.res_class : "";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }
    os::ui::window_handle transient_for(os::ui::window_handle w) {
        Window owner = 0;
        return XGetTransientForHint(d, w, &owner) ? owner : 0;
    }
    // Rectangles of the window's input shape.
    int input_rectangles(os::ui::window_handle w) {
        int count = 0, ordering = 0;
        XRectangle* r = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
        if (r) XFree(r);
        return count;
    }

    // What a desktop sends when the user closes a window.
    void close_like_a_desktop(os::ui::window_handle w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = atom("WM_PROTOCOLS");
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
        XSendEvent(d, w, False, NoEventMask, &e);
        XFlush(d);
    }

    // Every position and size the watched windows were given, in order (as the events carry
    // them: relative to the parent).
    std::vector<os::ui::rect> configures;

    // Reports structure and property changes of `w` from now on.
    void watch(os::ui::window_handle w) {
        XSelectInput(d, w, StructureNotifyMask | PropertyChangeMask);
        XSync(d, False);
    }
    // Takes in every event the server has sent so far.
    void drain() {
        XSync(d, False);
        take_events();
    }
    void take_events() {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == ConfigureNotify)
                configures.push_back(
                    {e.xconfigure.x, e.xconfigure.y, e.xconfigure.width, e.xconfigure.height});
        }
    }
    // Waits (at most 20 s) until `done` holds, re-checking it on every event the server
    // reports for the watched windows, and every 20 ms besides: what another client paints
    // raises no event here.
    bool wait_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            take_events();
            if (done()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20)));
        }
        return true;
    }
};

}  // namespace miravon::test
