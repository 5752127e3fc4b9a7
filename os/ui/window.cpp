/*
 * Puts a window object on top of an X window: create makes it, describes it to the window manager
 * and enters it in the thread's loop, and destroy undoes this in reverse. A non-zero handle_ marks
 * a live window, and messages reach the handler through dispatch, which drops them once it is 0. A
 * handler may destroy its own window, so code that continues after a dispatch looks at handle_
 * again. Painting is deferred: invalidate marks the window dirty, and paint_now later lets the
 * wm::paint handler draw into a back image that is copied to the screen in one step. Layered
 * windows skip the handler and show a stored image. The window search at the end works on any
 * client's windows and uses none of this state.
 */
#include "os/ui/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "os/ui/canvas.h"
#include "os/ui/image.h"
#include "os/ui/screen.h"
#include "os/ui/x_internal.h"

namespace os::ui {

// The X resources, relations and images of one window. destroy replaces the whole struct, so a
// later create on the same object starts from these defaults.
struct window::paint_state {
    Visual* visual = nullptr;
    // Set for layered windows only, 0 otherwise; freed together with the window.
    Colormap colormap = 0;
    window_handle owner = 0;
    // 0 for a top-level window, which is how later code tells the two kinds apart.
    window_handle parent = 0;
    // True while wm::paint is being handled; paint_canvas gives out nothing at other times.
    bool in_paint = false;
    std::unique_ptr<image> back;  // what the current wm::paint draws into
    // Draws on `back` and is declared after it, so it is destroyed first.
    std::unique_ptr<canvas> back_canvas;
    std::unique_ptr<image> layered;  // content given by update_layered
};

namespace {

// False asks the server to create a name it does not know yet, so a new property name works as
// well as a standard one.
Atom atom(Display* d, const char* name) {
    return XInternAtom(d, name, False);
}

// Xlib expects format 32 data as an array of long-sized items. Atom is an unsigned long, so the
// vector can be passed as it is.
void set_atoms(Display* d, Window w, const char* property, const std::vector<Atom>& values) {
    XChangeProperty(d, w, atom(d, property), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

// With format 8 the length is in bytes, and no terminating zero is needed or stored.
void set_utf8(Display* d, Window w, const char* property, std::string_view text) {
    XChangeProperty(d, w, atom(d, property), atom(d, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

// Puts `picture` on the window with its pixels as they are (alpha included on a 32-bit window).
void blit(Display* d, Window w, Visual* visual, const image& picture) {
    cairo_surface_t* target = cairo_xlib_surface_create(d, w, visual, picture.width(), picture.height());
    cairo_t* cr = cairo_create(target);
    // SOURCE replaces what is on the window. The default operator would blend, and transparent
    // parts of the picture would let the previous content show through.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(picture.native()), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Completes cairo's drawing on the surface; the requests may still wait in Xlib's buffer until
    // the caller syncs.
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
}

// The window's title: _NET_WM_NAME in UTF-8, else WM_NAME.
std::string window_title(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    // The length is counted in four-byte units, so up to 16384 bytes of a title are read. A window
    // without this property answers with format 0 and falls through to WM_NAME.
    if (XGetWindowProperty(d, w, atom(d, "_NET_WM_NAME"), 0, 4096, False, atom(d, "UTF8_STRING"), &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && format == 8) {
        out.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
        return out;
    }
    if (data) XFree(data);
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) out = name;
    if (name) XFree(name);
    return out;
}

}  // namespace

window::window() : paint_(std::make_unique<paint_state>()) {}

// Has no effect on a window that was never created or is already gone, as destroy returns at once
// for a zero handle.
window::~window() {
    destroy();
}

// Makes the window on the calling thread's loop, hidden until show. False when the object already
// has a window, the thread has no loop, a child names no parent, the server refuses, or the
// wm::create handler answers -1.
bool window::create(const create_params& p) {
    if (handle_ != 0) return false;
    message_loop* loop = message_loop::current();
    if (loop == nullptr) return false;
    auto& s = loop_access::of(loop);
    Display* d = s.display;
    const int screen = DefaultScreen(d);
    const bool child = (p.styles & style::child) != 0;
    if (child && p.parent == 0) return false;
    const Window parent = child ? p.parent : RootWindow(d, screen);

    XSetWindowAttributes attrs{};
    unsigned long mask = CWEventMask | CWBorderPixel;
    attrs.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | KeyPressMask | KeyReleaseMask | FocusChangeMask;
    // A window whose depth differs from its parent's must name its own border pixel, and likewise
    // its own colormap; the inherited defaults would make the server reject the 32-bit case below.
    attrs.border_pixel = 0;
    int depth = CopyFromParent;
    Visual* visual = DefaultVisual(d, screen);
    if (p.styles & style::layered) {
        XVisualInfo info;
        // A layered window needs an alpha channel, so it takes a 32-bit visual; without one on
        // this screen, creation fails before anything was allocated.
        if (!XMatchVisualInfo(d, screen, 32, TrueColor, &info)) return false;
        visual = info.visual;
        depth = 32;
        paint_->colormap = XCreateColormap(d, RootWindow(d, screen), visual, AllocNone);
        attrs.colormap = paint_->colormap;
        attrs.background_pixel = 0;
        mask |= CWColormap | CWBackPixel;
    } else {
        // With no background the server leaves newly exposed areas alone, which avoids a flash of
        // a fill colour before wm::paint draws.
        attrs.background_pixmap = None;
        mask |= CWBackPixmap;
    }
    // X rejects windows with a zero side, so an empty or negative size becomes 1.
    const unsigned width = static_cast<unsigned>(std::max(1, p.bounds.width));
    const unsigned height = static_cast<unsigned>(std::max(1, p.bounds.height));
    // An error left from an earlier request of this thread is not this window's; the server
    // answers for this one only once it has seen it.
    take_x_error();
    const Window w = XCreateWindow(d, parent, p.bounds.x, p.bounds.y, width, height, 0, depth, InputOutput,
                                   visual, mask, &attrs);
    XSync(d, False);
    if (w == 0 || take_x_error() != 0) {
        // The colormap was made before the window and would outlive the failed attempt; clearing
        // the field lets create be tried again.
        if (paint_->colormap) XFreeColormap(d, paint_->colormap);
        paint_->colormap = 0;
        return false;
    }
    paint_->visual = visual;
    paint_->owner = p.owner;
    paint_->parent = child ? p.parent : 0;

    // These properties speak to the window manager, which handles top-level windows only. They are
    // set while the window is still unmapped, so they are in place when it is first shown.
    if (!child) {
        XClassHint class_hint;
        // XClassHint takes non-const pointers, hence the local copy. The same text serves as
        // instance and class name, and find_window accepts a match on either.
        std::string name = p.class_name;
        class_hint.res_name = name.data();
        class_hint.res_class = name.data();
        XSizeHints* hints = XAllocSizeHints();
        // Marks position and size as chosen by the user, which asks the window manager to keep
        // them instead of placing the window itself.
        hints->flags = USPosition | USSize;
        hints->x = p.bounds.x;
        hints->y = p.bounds.y;
        hints->width = static_cast<int>(width);
        hints->height = static_cast<int>(height);
        Xutf8SetWMProperties(d, w, p.title.c_str(), p.title.c_str(), nullptr, 0, hints, nullptr, &class_hint);
        XFree(hints);
        set_utf8(d, w, "_NET_WM_NAME", p.title);
        // Which process owns the window, as window managers and other clients look it up.
        const long pid = static_cast<long>(getpid());
        XChangeProperty(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        // With this protocol a close request from the window manager arrives as a client message.
        // A window without it may have its whole connection cut instead.
        Atom protocols[] = {s.wm_delete_window};
        XSetWMProtocols(d, w, protocols, 1);
        if (p.owner != 0) XSetTransientForHint(d, w, p.owner);
        if (p.styles & style::popup) {
            // Motif hints: flags = decorations, decorations = none.
            long motif[5] = {2, 0, 0, 0, 0};
            XChangeProperty(d, w, atom(d, "_MOTIF_WM_HINTS"), atom(d, "_MOTIF_WM_HINTS"), 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(motif), 5);
        }
        std::vector<Atom> states;
        if (p.styles & style::topmost) states.push_back(atom(d, "_NET_WM_STATE_ABOVE"));
        if (p.styles & style::tool) {
            states.push_back(atom(d, "_NET_WM_STATE_SKIP_TASKBAR"));
            set_atoms(d, w, "_NET_WM_WINDOW_TYPE", {atom(d, "_NET_WM_WINDOW_TYPE_UTILITY")});
        }
        // Writing the state directly works because the window is not mapped yet; once it is shown,
        // set_topmost has to ask the window manager.
        if (!states.empty()) set_atoms(d, w, "_NET_WM_STATE", states);
    }
    // Setting the input shape to zero rectangles leaves no spot that takes the pointer, so clicks
    // go to whatever lies below while the window still draws normally.
    if (p.styles & style::click_through)
        XShapeCombineRectangles(d, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);

    // The object is complete and registered before wm::create goes out: dispatch ignores a window
    // without a handle, and the handler may already call methods that need the loop or the handle.
    loop_ = loop;
    handle_ = w;
    styles_ = p.styles;
    geometry_ = {p.bounds.x, p.bounds.y, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    s.windows[w] = this;
    register_window(w, loop, {geometry_.width, geometry_.height});
    // -1 from the handler refuses the window. It was fully set up by then, so it goes through the
    // normal destroy, and the handler gets wm::destroy as well.
    if (dispatch(wm::create, 0, 0) == -1) {
        destroy();
        return false;
    }
    // The window exists on the server when this returns, for every client that looks next.
    XSync(d, False);
    return true;
}

// Ends the window and what depends on it. The handle stays valid until the handler has seen
// wm::destroy, so the handler can still read the title or properties. destroying_ stops a second
// entry, for example when that handler calls destroy itself.
void window::destroy() {
    if (handle_ == 0 || destroying_) return;
    destroying_ = true;
    auto& s = loop_access::of(loop_);
    // Owned and child windows go first, as their owner is about to.
    std::vector<window*> dependents;
    // Collected first and destroyed afterwards, because each destroy erases its entry from
    // s.windows, which must not happen while this loop walks it.
    for (auto& [h, w] : s.windows) {
        if (w != this && (w->paint_->owner == handle_ || w->paint_->parent == handle_))
            dependents.push_back(w);
    }
    for (window* w : dependents)
        w->destroy();

    dispatch(wm::destroy, 0, 0);
    const window_handle h = handle_;
    // The loop's timers and dirty list name windows by handle, so entries for this one go before
    // the handle ceases to exist.
    s.timers.erase(
        std::remove_if(s.timers.begin(), s.timers.end(), [&](const loop_timer& t) { return t.window == h; }),
        s.timers.end());
    s.dirty.erase(std::remove(s.dirty.begin(), s.dirty.end(), h), s.dirty.end());
    unregister_window(h);
    s.windows.erase(h);
    // The server removes subwindows along with their parent, another reason why the child objects
    // had to be destroyed earlier.
    XDestroyWindow(s.display, h);
    if (paint_->colormap) XFreeColormap(s.display, paint_->colormap);
    // Gone for every client that looks next.
    XSync(s.display, False);
    // Drops the layered image, any image of a running paint and the owner and parent links.
    // paint_now relies on this when its handler destroys the window.
    paint_ = std::make_unique<paint_state>();
    handle_ = 0;
    visible_ = false;
    destroying_ = false;
}

// The handler hears wm::show_window before anything changes on the server and may destroy the
// window in response, hence the tests of handle_ afterwards. Asking for the current state succeeds
// without a message.
bool window::show(bool visible) {
    if (handle_ == 0) return false;
    if (visible == visible_) return true;
    Display* d = loop_access::of(loop_).display;
    if (visible) {
        dispatch(wm::show_window, 1, 0);
        if (handle_ == 0) return false;
        visible_ = true;
        note_window_visible(handle_, true);
        XMapRaised(d, handle_);
        invalidate();
    } else {
        dispatch(wm::show_window, 0, 0);
        if (handle_ == 0) return false;
        visible_ = false;
        note_window_visible(handle_, false);
        // Withdrawing also notifies the root window, so that a window manager lets go of a
        // top-level window. A child has no window manager to tell and is simply unmapped.
        if (paint_->parent != 0)
            XUnmapWindow(d, handle_);
        else
            XWithdrawWindow(d, handle_, DefaultScreen(d));
    }
    // Shown or hidden when this returns, for every client that looks next. The server keeps
    // nothing of an unmapped window, so layered content goes up again at once.
    XSync(d, False);
    if (visible && paint_->layered) {
        blit(d, handle_, paint_->visual, *paint_->layered);
        XSync(d, False);
    }
    return true;
}

// Asks the server instead of using geometry_, which holds what was given to create or last
// reported to on_configure. Empty when the window is gone.
rect window::window_rect() const {
    if (handle_ == 0) return {};
    Display* d = loop_access::of(loop_).display;
    Window root, child;
    int x, y, rx, ry;
    unsigned w, h, border, depth;
    if (!XGetGeometry(d, handle_, &root, &x, &y, &w, &h, &border, &depth)) return {};
    // XGetGeometry measures from the parent, which may be a window manager's frame. A window at
    // (4, 24) inside a frame whose content origin is (100, 100) is really at (104, 124), and
    // translating its origin to the root yields that.
    if (!XTranslateCoordinates(d, handle_, root, 0, 0, &rx, &ry, &child)) return {};
    return {rx, ry, static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

size window::client_size() const {
    const rect r = window_rect();
    return {r.width, r.height};
}

// Only sends the request; geometry_ and wm::move follow when on_configure reports the new place.
bool window::move(int32_t x, int32_t y) {
    if (handle_ == 0) return false;
    XMoveWindow(loop_access::of(loop_).display, handle_, x, y);
    return true;
}

// Zero and negative sizes are refused here, since X accepts neither: a negative value would turn
// into a huge unsigned one.
bool window::resize(int32_t width, int32_t height) {
    if (handle_ == 0 || width <= 0 || height <= 0) return false;
    XResizeWindow(loop_access::of(loop_).display, handle_, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    invalidate();
    return true;
}

bool window::move_resize(const rect& r) {
    if (handle_ == 0 || r.width <= 0 || r.height <= 0) return false;
    XMoveResizeWindow(loop_access::of(loop_).display, handle_, r.x, r.y, static_cast<unsigned>(r.width),
                      static_cast<unsigned>(r.height));
    invalidate();
    return true;
}

// Centres over `owner` if that window belongs to the same loop and is visible, otherwise in the
// work area of the monitor this window is on. In both cases the result is held inside the
// monitor's work area.
bool window::center(window_handle owner) {
    if (handle_ == 0) return false;
    const rect self = window_rect();
    monitor m;
    rect area;
    bool on_owner = false;
    if (owner != 0) {
        auto& s = loop_access::of(loop_);
        // The loop knows its own windows only, so an owner from another thread or process is
        // treated like none.
        auto it = s.windows.find(owner);
        if (it != s.windows.end() && it->second->is_visible()) {
            area = it->second->window_rect();
            on_owner = true;
        }
    }
    if (!monitor_from_rect(on_owner ? area : self, &m)) return false;
    if (!on_owner) area = m.work_area;
    const rect& work = m.work_area;
    // Midpoint of the area minus half the window: over an owner of 800x600 at (100, 100), a
    // 400x300 window gets left = 1000 / 2 - 200 = 300 and top = 800 / 2 - 150 = 250.
    int32_t left = (area.x + area.right()) / 2 - self.width / 2;
    int32_t top = (area.y + area.bottom()) / 2 - self.height / 2;
    // The right and bottom limits come first and the left and top ones last, so a window larger
    // than the work area keeps its top left corner in view. A width of 2000 in 0..1920 gives left
    // = -80, then 0.
    if (left + self.width > work.right()) left = work.right() - self.width;
    if (left < work.x) left = work.x;
    if (top + self.height > work.bottom()) top = work.bottom() - self.height;
    if (top < work.y) top = work.y;
    return move(left, top);
}

void window::invalidate() {
    if (handle_ == 0) return;
    auto& s = loop_access::of(loop_);
    // The handle is listed once however often this is called, so several changes in a row lead to
    // a single wm::paint.
    if (std::find(s.dirty.begin(), s.dirty.end(), handle_) == s.dirty.end()) s.dirty.push_back(handle_);
}

// Paints now instead of when the loop gets to it, but only if something was invalidated.
void window::update() {
    if (handle_ == 0) return;
    auto& s = loop_access::of(loop_);
    const auto it = std::find(s.dirty.begin(), s.dirty.end(), handle_);
    if (it == s.dirty.end()) return;
    // Removed before painting, so that an invalidate from inside the handler queues a new paint
    // instead of being lost.
    s.dirty.erase(it);
    paint_now();
    if (handle_ != 0) XSync(s.display, False);
}

// The canvas for the current wm::paint, made on the first request and returned again on later
// ones. Null outside wm::paint or when the image cannot be made. The pointer ends with the
// message, so handlers must not keep it.
canvas* window::paint_canvas() {
    if (!paint_->in_paint) return nullptr;
    if (!paint_->back_canvas) {
        const size client = client_size();
        // client_size is 0 by 0 if the server cannot answer; the image still gets at least one
        // pixel each way.
        paint_->back = image::create(std::max(1, client.width), std::max(1, client.height));
        if (!paint_->back) return nullptr;
        paint_->back_canvas = std::make_unique<canvas>(*paint_->back);
    }
    return paint_->back_canvas.get();
}

void window::paint_now() {
    if (handle_ == 0) return;
    Display* d = loop_access::of(loop_).display;
    // Layered content is stored whole, so it is copied again and the handler gets no wm::paint.
    if (paint_->layered) {
        blit(d, handle_, paint_->visual, *paint_->layered);
        return;
    }
    paint_->in_paint = true;
    dispatch(wm::paint, 0, 0);
    // destroy has already replaced paint_, so there is no flag or image left to reset.
    if (handle_ == 0) return;
    paint_->in_paint = false;
    // Without a canvas the handler drew nothing through paint_canvas, and the window keeps its
    // present content.
    if (paint_->back_canvas) {
        // The canvas goes before the image it draws on is copied and released.
        paint_->back_canvas.reset();
        blit(d, handle_, paint_->visual, *paint_->back);
        paint_->back.reset();
    }
}

bool window::set_title(std::string_view utf8) {
    if (handle_ == 0) return false;
    Display* d = loop_access::of(loop_).display;
    // A string_view need not end in a zero, which the Xlib call requires.
    const std::string text(utf8);
    // The null arguments leave the size hints and class name set by create as they are.
    Xutf8SetWMProperties(d, handle_, text.c_str(), text.c_str(), nullptr, 0, nullptr, nullptr, nullptr);
    set_utf8(d, handle_, "_NET_WM_NAME", text);
    XFlush(d);
    return true;
}

std::string window::title() const {
    if (handle_ == 0) return {};
    return window_title(loop_access::of(loop_).display, handle_);
}

bool window::set_property(std::string_view name, uint32_t value) {
    if (handle_ == 0 || name.empty()) return false;
    Display* d = loop_access::of(loop_).display;
    // Format 32 data is passed as long, whatever its size on the platform; handing over the
    // address of a uint32_t would make Xlib read past it.
    const long v = value;
    XChangeProperty(d, handle_, atom(d, std::string(name).c_str()), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&v), 1);
    // A round trip, so that another client asking next sees the value.
    XSync(d, False);
    return take_x_error() == 0;
}

bool window::get_property(std::string_view name, uint32_t* value) const {
    if (handle_ == 0 || name.empty()) return false;
    Display* d = loop_access::of(loop_).display;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Reads a single item and accepts it only as one 32-bit cardinal, so a missing property or one
    // of another type answers false. `value` may be null to ask merely whether it exists.
    bool ok = XGetWindowProperty(d, handle_, atom(d, std::string(name).c_str()), 0, 1, False, XA_CARDINAL,
                                 &type, &format, &count, &after, &data) == Success &&
              data != nullptr && format == 32 && count == 1;
    if (ok && value) *value = static_cast<uint32_t>(*reinterpret_cast<const long*>(data));
    if (data) XFree(data);
    return ok;
}

bool window::remove_property(std::string_view name) {
    if (handle_ == 0 || name.empty()) return false;
    Display* d = loop_access::of(loop_).display;
    // Deleting a property that is not there is no error in X, so the answer is true in that case
    // too.
    XDeleteProperty(d, handle_, atom(d, std::string(name).c_str()));
    XSync(d, False);
    return true;
}

bool window::set_icons(const image* big, const image* small) {
    if (handle_ == 0) return false;
    // _NET_WM_ICON: width, height, then straight (not premultiplied) ARGB rows, per icon.
    std::vector<long> data;
    // Either icon may be null and is skipped; the others follow one another in a single property.
    for (const image* icon : {big, small}) {
        if (icon == nullptr) continue;
        data.push_back(icon->width());
        data.push_back(icon->height());
        for (int32_t y = 0; y < icon->height(); ++y) {
            for (int32_t x = 0; x < icon->width(); ++x) {
                const uint32_t p = icon->pixel(x, y);
                const uint32_t a = p >> 24;
                auto straight = [a](uint32_t c) {
                    // Undoes the premultiplication with rounding: c = 64 at a = 128 gives (16320 +
                    // 64) / 128 = 128. Full transparency has no colour to recover and would divide
                    // by zero, and the cap keeps a channel larger than its alpha within 8 bits.
                    return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a);
                };
                data.push_back(static_cast<long>((a << 24) | (straight((p >> 16) & 255) << 16) |
                                                 (straight((p >> 8) & 255) << 8) | straight(p & 255)));
            }
        }
    }
    // With both icons null the call fails and leaves the present icons untouched.
    if (data.empty()) return false;
    Display* d = loop_access::of(loop_).display;
    XChangeProperty(d, handle_, atom(d, "_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    XFlush(d);
    return true;
}

bool window::set_topmost(bool on) {
    if (handle_ == 0) return false;
    if (on)
        styles_ |= style::topmost;
    else
        styles_ &= ~style::topmost;
    // A child has no window manager state of its own, so for it just the style flag is recorded.
    if (paint_->parent != 0) return true;
    Display* d = loop_access::of(loop_).display;
    const Atom above = atom(d, "_NET_WM_STATE_ABOVE");
    // The property is what a desktop reads when it maps the window; a mapped window's
    // state changes through a request to the root window.
    std::vector<Atom> states;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The property is replaced as a whole below, so the other states are read first and carried
    // over. The "above" state is filtered out and added back on demand, so it appears at most
    // once.
    if (XGetWindowProperty(d, handle_, atom(d, "_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
        const Atom* v = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i)
            if (v[i] != above) states.push_back(v[i]);
    }
    if (data) XFree(data);
    if (on) states.push_back(above);
    set_atoms(d, handle_, "_NET_WM_STATE", states);
    if (visible_) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = handle_;
        e.xclient.message_type = atom(d, "_NET_WM_STATE");
        e.xclient.format = 32;
        e.xclient.data.l[0] = on ? 1 : 0;  // add or remove
        e.xclient.data.l[1] = static_cast<long>(above);
        e.xclient.data.l[3] = 1;  // asked by an application
        // Sent to the root window with these two masks, which is where a window manager listens
        // for such requests.
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        if (on) XRaiseWindow(d, handle_);
    }
    XSync(d, False);
    return take_x_error() == 0;
}

// Raises the window and, for a top-level one, asks the window manager to make it active. True
// means that the request went out; whether it is granted is up to the window manager.
bool window::activate() {
    if (handle_ == 0) return false;
    Display* d = loop_access::of(loop_).display;
    XRaiseWindow(d, handle_);
    if (paint_->parent == 0) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = handle_;
        e.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
        e.xclient.format = 32;
        e.xclient.data.l[0] = 1;  // asked by an application
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }
    XFlush(d);
    return true;
}

bool window::set_opacity(uint8_t alpha) {
    if (handle_ == 0) return false;
    Display* d = loop_access::of(loop_).display;
    // Full opacity is the same as having no property, so it is removed.
    if (alpha == 255) {
        XDeleteProperty(d, handle_, atom(d, "_NET_WM_WINDOW_OPACITY"));
    } else {
        // Spreads the 8-bit value over the 32-bit range of the property: 128 becomes 0x80808080.
        const long v = static_cast<long>(alpha) * 0x01010101L;
        XChangeProperty(d, handle_, atom(d, "_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&v), 1);
    }
    XFlush(d);
    return true;
}

// Shows `content` and keeps a copy, which show and paint_now put up again when needed. From then
// on the window gets no wm::paint until it is destroyed.
bool window::update_layered(const image& content) {
    if (handle_ == 0) return false;
    paint_->layered = content.copy();
    if (!paint_->layered) return false;
    Display* d = loop_access::of(loop_).display;
    const rect r = window_rect();
    // The window takes the size of the picture; without a difference no resize request is sent.
    if (r.width != content.width() || r.height != content.height())
        XResizeWindow(d, handle_, static_cast<unsigned>(content.width()),
                      static_cast<unsigned>(content.height()));
    blit(d, handle_, paint_->visual, *paint_->layered);
    XSync(d, False);
    return true;
}

bool window::capture_mouse(bool on) {
    if (handle_ == 0) return false;
    Display* d = loop_access::of(loop_).display;
    if (!on) {
        XUngrabPointer(d, CurrentTime);
        return true;
    }
    // False for owner_events reports the pointer relative to this window even when it is over
    // another one. The grab fails if another client holds the pointer or the window is not
    // viewable.
    return XGrabPointer(d, handle_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                        GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
}

bool window::set_timer(uint32_t id, uint32_t interval_ms) {
    return handle_ != 0 && loop_->set_timer(handle_, id, interval_ms);
}

bool window::kill_timer(uint32_t id) {
    return handle_ != 0 && loop_->kill_timer(handle_, id);
}

// Calls the handler directly on the calling thread, with no queue or wait, so it belongs on the
// window's own thread.
intptr_t window::send(uint32_t id, uintptr_t wparam, intptr_t lparam) {
    return dispatch(id, wparam, lparam);
}

intptr_t window::on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) {
    return default_message(id, wparam, lparam);
}

// wm::close destroys the window unless a handler deals with it first. Other messages answer 0,
// which for wm::create means that creation goes ahead.
intptr_t window::default_message(uint32_t id, uintptr_t, intptr_t) {
    if (id == wm::close) destroy();
    return 0;
}

intptr_t window::dispatch(uint32_t id, uintptr_t wparam, intptr_t lparam) {
    // Messages that come after the window is gone are dropped with 0, so callers need not test
    // before sending.
    if (handle_ == 0) return 0;
    return on_message(id, wparam, lparam);
}

// Takes a new position and size and turns the differences into messages; a report that changes
// nothing sends none. geometry_ is updated first, so handlers already see the new values.
void window::on_configure(int32_t x, int32_t y, int32_t width, int32_t height) {
    const rect old = geometry_;
    geometry_ = {x, y, width, height};
    if (old.width != width || old.height != height) note_window_client(handle_, {width, height});
    // The coordinates are packed into 16-bit halves: x = -5 is stored as 0xFFFB, and lparam_x
    // reads it back as -5.
    if (old.x != x || old.y != y) dispatch(wm::move, 0, make_lparam(x, y));
    // The wm::move handler may have destroyed the window. If it is still there, a new size also
    // means a repaint.
    if (handle_ != 0 && (old.width != width || old.height != height)) {
        dispatch(wm::size, 0, make_lparam(width, height));
        invalidate();
    }
}

namespace {

bool class_matches(Display* d, Window w, std::string_view class_name) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return false;
    const bool match =
        (hint.res_class && class_name == hint.res_class) || (hint.res_name && class_name == hint.res_name);
    // Xlib allocates both strings, so they are freed after the comparison, whatever its result.
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match;
}

// Top-level windows are the root's children, or their children under a desktop that
// frames its windows.
Window search(Display* d, Window parent, std::string_view class_name, std::string_view title, int depth) {
    Window root, up, *children = nullptr;
    unsigned count = 0;
    // A window that vanished since its parent was listed simply yields no match, and the search
    // goes on with its siblings.
    if (!XQueryTree(d, parent, &root, &up, &children, &count)) return 0;
    Window found = 0;
    // The whole level is checked before going deeper, so a direct child wins over a match inside
    // an earlier sibling. An empty title accepts any title.
    for (unsigned i = 0; i < count && found == 0; ++i) {
        if (class_matches(d, children[i], class_name) &&
            (title.empty() || window_title(d, children[i]) == title))
            found = children[i];
    }
    // `depth` counts the levels still to look at: the 2 passed by find_window covers the root's
    // children and their children.
    for (unsigned i = 0; i < count && found == 0 && depth > 1; ++i)
        found = search(d, children[i], class_name, title, depth - 1);
    if (children) XFree(children);
    return found;
}

}  // namespace

window_handle find_window(std::string_view class_name, std::string_view title) {
    if (class_name.empty()) return 0;
    scoped_display d;
    if (d.get() == nullptr) return 0;
    const Window found = search(d.get(), DefaultRootWindow(d.get()), class_name, title, 2);
    // Clears that error, so that a later check on this thread does not take it for its own.
    take_x_error();  // a window that went away during the walk
    return found;
}

}  // namespace os::ui
