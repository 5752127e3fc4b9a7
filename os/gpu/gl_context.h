// OpenGL 4.5 core contexts through EGL, all of one share group, so that a texture made on
// one device can be opened by name on another. The process uses one EGL display: the X
// server's when $DISPLAY opens (window swap chains need it), else Mesa's surfaceless
// platform. Every context is set up so that Direct3D's conventions hold unchanged: the
// clip-space origin is the upper left with depth 0..1, so memory row 0 of a texture or a
// render target is the top row, and viewports, scissors and texture rows map 1:1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
    // window surface a present bound). Cheap when it already is.
    bool make_current();
    // Shows a width × height texture of the share group on the window, its memory row 0 as
    // the window's top row. False when the window has no surface to show on.
    bool present_texture(unsigned long x_window, unsigned texture, int width, int height);

    // The X display the contexts live on, or null on the surfaceless platform.
    static void* x_display();
    // Renderer and version strings of the share group, empty when there is none.
    static std::string renderer();

private:
    explicit gl_context(void* context) : context_(context) {}
    void* window_surface(unsigned long x_window);
    bool make_current_on_window(unsigned long x_window);

    void* context_;
    unsigned long surface_window_ = 0;
    void* surface_ = nullptr;
};

// True when this process can create a 4.5 core context; the reason otherwise.
bool gl45_available(std::string* why = nullptr);

}  // namespace os::gpu
