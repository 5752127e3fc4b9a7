// OpenGL 4.5 core contexts through EGL, all of one share group, so that a texture made on
// one device can be opened by name on another. The process uses one EGL display: the X
// server's when $DISPLAY opens (window swap chains need it), else Mesa's surfaceless
// platform. Every context is set up so that Direct3D's conventions hold unchanged: the
// clip-space origin is the upper left with depth 0..1, so memory row 0 of a texture or a
// render target is the top row, and viewports, scissors and texture rows map 1:1.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace os::gdi {
class window_dc;
}

namespace os::gpu {

class gl_context {
public:
    // A new context in the process's share group; null when EGL has no 4.5 core context
    // here (`why` then says what failed).
    static std::unique_ptr<gl_context> create(std::string* why = nullptr);
    ~gl_context();
    gl_context(const gl_context&) = delete;
    gl_context& operator=(const gl_context&) = delete;

    // Makes the context current on the calling thread (with no surface, or keeping the
    // window surface a present bound) and leaves it so. Cheap when it already is. Only for a
    // thread that keeps the context to itself: another thread cannot take it until released.
    bool make_current();

    // The context in use by the calling thread for the scope's life. A thread that asks while
    // another uses it waits; the outermost scope of a thread releases it, so devices whose
    // calls come from several threads (a window's thread, a delivering thread, a render
    // thread) each find it free.
    class scope {
    public:
        explicit operator bool() const { return ok_; }
        ~scope();
        scope(scope&& other) noexcept;
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;
        scope& operator=(scope&&) = delete;

    private:
        friend class gl_context;
        explicit scope(gl_context* context);
        gl_context* context_;
        std::unique_lock<std::recursive_mutex> hold_;
        bool made_ = false;  // made current by this scope, so released by it
        bool ok_ = false;
    };
    scope enter();
    // A scope that holds nothing and answers false, for a caller that may not draw.
    static scope none() { return scope(nullptr); }

    // Shows a width × height texture of the share group on the window, its memory row 0 as
    // the window's top row. False when the window has no surface to show on.
    bool present_texture(unsigned long x_window, unsigned texture, int width, int height);

    // The X display the contexts live on, or null on the surfaceless platform.
    static void* x_display();
    // Renderer and version strings of the share group, empty when there is none.
    static std::string renderer();
    // True when the share group draws on one of Mesa's software rasterisers.
    static bool software_renderer();
    // Tests: presents go through the window surface even on a software rasteriser, as they do
    // on a hardware driver, so that both ways stay covered here.
    static void force_window_surface_present(bool on);

private:
    explicit gl_context(void* context);
    void* window_surface(unsigned long x_window);
    bool make_current_on_window(unsigned long x_window);
    // A software rasteriser's present: the texture read into a back buffer in shared memory
    // and put on the window from there. False when the window cannot take it that way.
    bool present_through_memory(unsigned long x_window, unsigned texture, int width, int height);

    void release();

    void* context_;
    std::recursive_mutex use_;
    unsigned long surface_window_ = 0;
    void* surface_ = nullptr;
    std::unique_ptr<os::gdi::window_dc> memory_present_;  // the window present_through_memory puts on
};

// True when this process can create a 4.5 core context; the reason otherwise.
bool gl45_available(std::string* why = nullptr);

// Whether an OpenGL renderer string names a software rasteriser (Mesa's llvmpipe and
// softpipe, or lavapipe under zink), which draws with the processor.
bool is_software_renderer(std::string_view renderer);

// Whether the Direct3D-shaped devices may be made on a software rasteriser. A machine without
// a GPU has no hardware Direct3D device, and the back-end choice then falls to GDI, which
// costs the processor far less than drawing through a rasteriser: so by default they may not.
// MIRAVON_SOFTWARE_GPU=1 in the environment allows them, and so does a test's switch (which
// outranks the environment until cleared). A hardware driver is never refused.
constexpr const char* kSoftwareDevicesVariable = "MIRAVON_SOFTWARE_GPU";
bool software_devices_allowed();
void allow_software_devices(bool on);
void clear_software_devices_override();
// Whether a device may be made here: the share group exists, and is a hardware driver or a
// software rasteriser that is allowed.
bool device_allowed();

}  // namespace os::gpu
