/*
 * Shows a memory picture in an X window over a display connection of its own. Opening checks the
 * window's pixel layout, back_buffer makes or reuses a picture together with an XImage over the
 * same pixels, and present sends a part of it to the server. The picture and the image must always
 * be replaced together, since the image only points at the pixels. Shared memory is tried first;
 * once the server or the system refuses it, this object stays with ordinary requests.
 */
#include "os/gdi/window_dc.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

#include "os/ui/x_internal.h"

namespace os::gdi {

struct window_dc::state {
    Display* display = nullptr;
    Window window = 0;
    Visual* visual = nullptr;
    int depth = 0;
    GC gc = nullptr;
    bool shm_allowed = false;

    std::unique_ptr<memory_dc> back;
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool shm_attached = false;

    // The back buffer goes first, because detaching its segment still needs the open connection.
    ~state() {
        drop_back();
        if (gc) XFreeGC(display, gc);
        if (display) XCloseDisplay(display);
    }

    void drop_back() {
        back.reset();
        if (image) {
            // XDestroyImage would otherwise free this pointer as well.
            image->data = nullptr;  // the pixels are ours (or the segment's), not Xlib's
            XDestroyImage(image);
            image = nullptr;
        }
        if (shm_attached) {
            XShmDetach(display, &shm);
            // Waits until the server has handled the detach before our own mapping goes.
            XSync(display, False);
            shmdt(shm.shmaddr);
            shm_attached = false;
        }
        // Errors from the teardown must not be taken for a failure of the next call that is
        // checked.
        ui::take_x_error();
    }

    // Works in three steps: an image without pixels to learn the row size, a segment of that size,
    // then the attachment on both sides. On false the caller runs drop_back, which clears up
    // whatever was already made.
    bool make_shared(int32_t width, int32_t height) {
        image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                                static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (image == nullptr) return false;
        // memory_dc holds four bytes per pixel with blue first, so another server layout cannot be
        // wrapped.
        if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst) return give_up_shared();
        const size_t bytes = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(height);
        shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm.shmid < 0) return give_up_shared();
        shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(shm.shmid, IPC_RMID, nullptr);
            return give_up_shared();
        }
        shm.readOnly = False;
        ui::take_x_error();
        // XShmAttach only queues a request; a refusal arrives as an X error, which shows up after
        // the round trip of XSync.
        const bool attached = XShmAttach(display, &shm) && (XSync(display, False), ui::take_x_error() == 0);
        // Marked for removal now: the segment goes once both sides have let go of it.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        if (!attached) {
            shmdt(shm.shmaddr);
            return give_up_shared();
        }
        shm_attached = true;
        image->data = shm.shmaddr;
        back = memory_dc::wrap(reinterpret_cast<uint8_t*>(shm.shmaddr), width, height, image->bytes_per_line);
        return back != nullptr;
    }

    // A server that cannot share memory with us (another host, another namespace) never will.
    bool give_up_shared() {
        if (image) {
            image->data = nullptr;
            XDestroyImage(image);
            image = nullptr;
        }
        shm_allowed = false;
        return false;
    }

    // Here memory_dc owns the pixels and the image borrows them, so drop_back has to clear the
    // image's pointer before destroying it.
    bool make_plain(int32_t width, int32_t height) {
        back = memory_dc::create(width, height);
        if (!back) return false;
        image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                             reinterpret_cast<char*>(back->pixels()), static_cast<unsigned>(width),
                             static_cast<unsigned>(height), 32, back->stride());
        if (image == nullptr || image->bits_per_pixel != 32 || image->byte_order != LSBFirst) {
            drop_back();
            return false;
        }
        return true;
    }
};

std::unique_ptr<window_dc> window_dc::open(os::ui::window_handle window, bool allow_shared_memory) {
    if (window == 0) return nullptr;
    auto s = std::make_unique<state>();
    s->display = ui::open_display(nullptr);
    if (s->display == nullptr) return nullptr;
    XWindowAttributes a;
    // Clears older errors, so the test after the call sees only its own.
    ui::take_x_error();
    if (!XGetWindowAttributes(s->display, window, &a) || ui::take_x_error() != 0) return nullptr;
    // The masks match 0x00RRGGBB, so back buffer pixels can go to the window without conversion.
    if (a.depth != 24 || a.visual->c_class != TrueColor || a.visual->red_mask != 0xFF0000 ||
        a.visual->green_mask != 0xFF00 || a.visual->blue_mask != 0xFF)
        return nullptr;
    s->window = window;
    s->visual = a.visual;
    s->depth = a.depth;
    s->gc = XCreateGC(s->display, window, 0, nullptr);
    if (s->gc == nullptr || ui::take_x_error() != 0) return nullptr;
    int major, minor;
    Bool pixmaps;
    s->shm_allowed = allow_shared_memory && XShmQueryVersion(s->display, &major, &minor, &pixmaps);
    // Private constructor; the caller owns it.
    return std::unique_ptr<window_dc>(new window_dc(std::move(s)));
}

window_dc::window_dc(std::unique_ptr<state> s) : s_(std::move(s)), window_(s_->window) {}

window_dc::~window_dc() = default;

os::ui::size window_dc::client_size() {
    Window root;
    int x, y;
    unsigned w, h, border, depth;
    const bool ok = XGetGeometry(s_->display, s_->window, &root, &x, &y, &w, &h, &border, &depth);
    if (ui::take_x_error() != 0 || !ok) return {};
    return {static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

memory_dc* window_dc::back_buffer(os::ui::size size) {
    if (size.width <= 0 || size.height <= 0 || size.width > memory_dc::kMaxSide ||
        size.height > memory_dc::kMaxSide)
        return nullptr;
    // An unchanged size keeps the buffer and what was drawn in it.
    if (s_->back && s_->back->width() == size.width && s_->back->height() == size.height)
        return s_->back.get();
    s_->drop_back();
    if (!(s_->shm_allowed && s_->make_shared(size.width, size.height))) {
        // A shared attempt that failed late can leave an image and an attached segment behind.
        s_->drop_back();
        if (!s_->make_plain(size.width, size.height)) return nullptr;
    }
    return s_->back.get();
}

bool window_dc::present(const os::ui::rect& area) {
    if (!s_->back || s_->image == nullptr) return false;
    // Clips the area to the buffer: x = -5 with width 20 on a 100-pixel-wide buffer sends columns
    // 0 to 14.
    const int32_t x0 = std::max(0, area.x), y0 = std::max(0, area.y);
    const int32_t x1 = std::min(s_->back->width(), area.right());
    const int32_t y1 = std::min(s_->back->height(), area.bottom());
    // Nothing left after clipping counts as success, without a request to the server.
    if (x1 <= x0 || y1 <= y0) return true;
    const auto w = static_cast<unsigned>(x1 - x0), h = static_cast<unsigned>(y1 - y0);
    if (s_->shm_attached)
        XShmPutImage(s_->display, s_->window, s_->gc, s_->image, x0, y0, x0, y0, w, h, False);
    else
        XPutImage(s_->display, s_->window, s_->gc, s_->image, x0, y0, x0, y0, w, h);
    // The server has read the pixels once the round trip returns, so the buffer may change.
    XSync(s_->display, False);
    return ui::take_x_error() == 0;
}

bool window_dc::shared_memory() const {
    return s_->shm_attached;
}

}  // namespace os::gdi
