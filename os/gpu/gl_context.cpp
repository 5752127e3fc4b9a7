#include "os/gpu/gl_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "os/gdi/memory_dc.h"
#include "os/gdi/window_dc.h"
#include "os/gpu/gl_api.h"
#include "os/ui/x_internal.h"

namespace os::gpu {
namespace {

// The process's display and the root context every other context shares with. Made once
// and kept for the process's life: contexts of the group may be destroyed in any order.
struct share_group {
    Display* x = nullptr;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext root = EGL_NO_CONTEXT;
    EGLConfig window_config = nullptr;
    std::string failure;
    std::string renderer;
    // Mesa's software rasterisers draw in this process's memory. Their window surfaces reach
    // the X server through a plain image put of every frame plus a blit and a wait, some 50 ms
    // at 1080p; a read-back into shared memory and a shared-memory put take a few.
    bool software = false;
};

std::atomic<bool> g_window_surface_present{false};  // force_window_surface_present

EGLContext create_core_context(EGLDisplay display, EGLContext share) {
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 4,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};
    return eglCreateContext(display, EGL_NO_CONFIG_KHR, share, attributes);
}

share_group* open_share_group() {
    auto* group = new share_group;  // never deleted: the process keeps its one group
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display == nullptr) {
        group->failure = "EGL has no platform displays";
        return group;
    }
    const char* name = std::getenv("DISPLAY");
    if (name != nullptr && *name != '\0') group->x = os::ui::open_display(name);
    if (group->x != nullptr) group->display = get_platform_display(EGL_PLATFORM_X11_KHR, group->x, nullptr);
    if (group->display == EGL_NO_DISPLAY || !eglInitialize(group->display, nullptr, nullptr)) {
        if (group->x != nullptr) XCloseDisplay(group->x);
        group->x = nullptr;
        group->display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (group->display == EGL_NO_DISPLAY || !eglInitialize(group->display, nullptr, nullptr)) {
            group->failure = "no EGL display (neither X11 nor surfaceless)";
            group->display = EGL_NO_DISPLAY;
            return group;
        }
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        group->failure = "EGL cannot bind desktop OpenGL";
        return group;
    }
    group->root = create_core_context(group->display, EGL_NO_CONTEXT);
    if (group->root == EGL_NO_CONTEXT) {
        group->failure = "EGL gives no OpenGL 4.5 core context";
        return group;
    }
    if (group->x != nullptr) {
        const EGLint wanted[] = {EGL_SURFACE_TYPE,
                                 EGL_WINDOW_BIT,
                                 EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_BIT,
                                 EGL_RED_SIZE,
                                 8,
                                 EGL_GREEN_SIZE,
                                 8,
                                 EGL_BLUE_SIZE,
                                 8,
                                 EGL_NONE};
        EGLint count = 0;
        if (!eglChooseConfig(group->display, wanted, &group->window_config, 1, &count) || count < 1)
            group->window_config = nullptr;
    }
    EGLContext previous = eglGetCurrentContext();
    EGLSurface draw = eglGetCurrentSurface(EGL_DRAW), read = eglGetCurrentSurface(EGL_READ);
    if (eglMakeCurrent(group->display, EGL_NO_SURFACE, EGL_NO_SURFACE, group->root)) {
        const char* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        const char* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        group->renderer = std::string(r ? r : "") + " | " + (v ? v : "");
        group->software = is_software_renderer(r ? r : "");
        eglMakeCurrent(group->display, draw, read, previous);
    }
    return group;
}

share_group& group() {
    static share_group* g = open_share_group();
    return *g;
}

// The client API is chosen per thread, and a new thread starts with OpenGL ES: every
// thread that makes or uses a context of the group binds desktop OpenGL first.
void bind_desktop_gl() {
    thread_local bool bound = false;
    if (!bound) bound = eglBindAPI(EGL_OPENGL_API) == EGL_TRUE;
}

std::mutex& group_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

std::unique_ptr<gl_context> gl_context::create(std::string* why) {
    std::lock_guard<std::mutex> hold(group_lock());
    share_group& g = group();
    if (g.root == EGL_NO_CONTEXT) {
        if (why != nullptr) *why = g.failure;
        return nullptr;
    }
    bind_desktop_gl();
    EGLContext context = create_core_context(g.display, g.root);
    if (context == EGL_NO_CONTEXT) {
        if (why != nullptr) *why = "EGL refused another context of the share group";
        return nullptr;
    }
    return std::unique_ptr<gl_context>(new gl_context(context));  // private constructor; the caller owns it
}

gl_context::gl_context(void* context) : context_(context) {}

gl_context::~gl_context() {
    share_group& g = group();
    if (eglGetCurrentContext() == context_)
        eglMakeCurrent(g.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (surface_ != nullptr) eglDestroySurface(g.display, surface_);
    eglDestroyContext(g.display, context_);
}

bool gl_context::make_current() {
    // Drawing goes to framebuffer objects, so a window surface left bound by a present
    // does no harm and saves rebinding it every frame.
    bind_desktop_gl();
    if (eglGetCurrentContext() == context_) return true;
    return eglMakeCurrent(group().display, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

gl_context::scope::scope(gl_context* context) : context_(context) {
    if (context == nullptr) return;
    hold_ = std::unique_lock<std::recursive_mutex>(context->use_);
    if (eglGetCurrentContext() == context->context_) {
        ok_ = true;
        return;
    }
    bind_desktop_gl();
    ok_ = made_ =
        eglMakeCurrent(group().display, EGL_NO_SURFACE, EGL_NO_SURFACE, context->context_) == EGL_TRUE;
}

gl_context::scope::scope(scope&& other) noexcept
    : context_(other.context_), hold_(std::move(other.hold_)), made_(other.made_), ok_(other.ok_) {
    other.made_ = false;
    other.ok_ = false;
}

gl_context::scope::~scope() {
    if (made_) context_->release();
}

gl_context::scope gl_context::enter() {
    return scope(this);
}

void gl_context::release() {
    if (eglGetCurrentContext() == context_)
        eglMakeCurrent(group().display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

void* gl_context::window_surface(unsigned long x_window) {
    share_group& g = group();
    if (g.x == nullptr || g.window_config == nullptr || x_window == 0) return nullptr;
    if (surface_ != nullptr && surface_window_ == x_window) return surface_;
    if (surface_ != nullptr) {
        if (eglGetCurrentContext() == context_)
            eglMakeCurrent(g.display, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
        eglDestroySurface(g.display, surface_);
        surface_ = nullptr;
    }
    Window native = x_window;
    surface_ = eglCreatePlatformWindowSurface(g.display, g.window_config, &native, nullptr);
    if (surface_ == EGL_NO_SURFACE) {
        surface_ = nullptr;
        return nullptr;
    }
    surface_window_ = x_window;
    return surface_;
}

bool gl_context::make_current_on_window(unsigned long x_window) {
    void* surface = window_surface(x_window);
    if (surface == nullptr) return false;
    if (eglGetCurrentContext() == context_ && eglGetCurrentSurface(EGL_DRAW) == surface) return true;
    if (eglMakeCurrent(group().display, surface, surface, context_) != EGL_TRUE) return false;
    // A context first made current without a surface keeps NONE as the window's draw
    // buffer; the back buffer is where swaps come from.
    glNamedFramebufferDrawBuffer(0, GL_BACK);
    return true;
}

bool gl_context::present_texture(unsigned long x_window, unsigned texture, int width, int height) {
    // In use for the present only, unless the calling thread already held the context.
    std::lock_guard<std::recursive_mutex> hold(use_);
    const bool held = eglGetCurrentContext() == context_;
    struct release_after {
        gl_context* context;
        bool held;
        ~release_after() {
            if (!held) context->release();
        }
    } after{this, held};
    if (group().software && !g_window_surface_present.load(std::memory_order_relaxed) &&
        present_through_memory(x_window, texture, width, height))
        return true;
    if (!make_current_on_window(x_window)) return false;
    GLuint read = 0;
    glCreateFramebuffers(1, &read);
    glNamedFramebufferTexture(read, GL_COLOR_ATTACHMENT0, texture, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    // The window's rows run bottom-up.
    glBlitNamedFramebuffer(read, 0, 0, 0, width, height, 0, height, width, 0, GL_COLOR_BUFFER_BIT,
                           GL_NEAREST);
    glDeleteFramebuffers(1, &read);
    const bool swapped = eglSwapBuffers(group().display, surface_) == EGL_TRUE;
    // The picture reaches the server on the display's connection; other clients look next.
    XSync(group().x, False);
    return swapped;
}

void gl_context::force_window_surface_present(bool on) {
    g_window_surface_present.store(on, std::memory_order_relaxed);
}

bool gl_context::present_through_memory(unsigned long x_window, unsigned texture, int width, int height) {
    if (width <= 0 || height <= 0 || !make_current()) return false;
    if (!memory_present_ || memory_present_->window() != x_window)
        memory_present_ = os::gdi::window_dc::open(x_window);
    if (!memory_present_) return false;
    os::gdi::memory_dc* back = memory_present_->back_buffer({width, height});
    if (back == nullptr || back->stride() <= 0 || back->stride() % 4 != 0) return false;
    // Memory row 0 of the texture is the window's top row, as the back buffer's first row is.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, back->stride() / 4);
    glGetTextureSubImage(texture, 0, 0, 0, 0, width, height, 1, GL_BGRA, GL_UNSIGNED_BYTE,
                         back->stride() * height, back->pixels());
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    if (glGetError() != GL_NO_ERROR) return false;
    return memory_present_->present({0, 0, width, height});
}

void* gl_context::x_display() {
    std::lock_guard<std::mutex> hold(group_lock());
    return group().x;
}

std::string gl_context::renderer() {
    std::lock_guard<std::mutex> hold(group_lock());
    return group().renderer;
}

bool gl_context::software_renderer() {
    std::lock_guard<std::mutex> hold(group_lock());
    return group().software;
}

bool is_software_renderer(std::string_view renderer) {
    for (const std::string_view name : {"llvmpipe", "softpipe", "lavapipe"})
        if (renderer.find(name) != std::string_view::npos) return true;
    return false;
}

namespace {
// -1: the environment decides; 0 or 1: a test's switch.
std::atomic<int> g_software_devices{-1};
}  // namespace

bool software_devices_allowed() {
    const int forced = g_software_devices.load(std::memory_order_relaxed);
    if (forced >= 0) return forced == 1;
    const char* value = std::getenv(kSoftwareDevicesVariable);
    return value != nullptr && std::string_view(value) == "1";
}

void allow_software_devices(bool on) {
    g_software_devices.store(on ? 1 : 0, std::memory_order_relaxed);
}

void clear_software_devices_override() {
    g_software_devices.store(-1, std::memory_order_relaxed);
}

bool device_allowed() {
    if (!gl45_available()) return false;
    return !gl_context::software_renderer() || software_devices_allowed();
}

bool gl45_available(std::string* why) {
    std::lock_guard<std::mutex> hold(group_lock());
    const share_group& g = group();
    if (why != nullptr) *why = g.failure;
    return g.root != EGL_NO_CONTEXT;
}

}  // namespace os::gpu
