// What the benches that draw a window share: one mapped 1080p window on an X connection of
// its own (none without DISPLAY, e.g. outside Xvfb) and a 1080p I420 frame of random bytes.
// Include it after every other header: Xlib's macros (None, Bool, Status) break some.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <X11/Xlib.h>

namespace bench_window {

constexpr int32_t kW = 1920, kH = 1080;

struct Scene {
    Display* display = nullptr;
    Window window = 0;
    std::vector<uint8_t> i420 = std::vector<uint8_t>(size_t(kW) * kH * 3 / 2);
    explicit Scene(uint32_t seed) {
        std::mt19937 random(seed);
        for (auto& s : i420)
            s = uint8_t(random());
        if (std::getenv("DISPLAY") == nullptr || (display = XOpenDisplay(nullptr)) == nullptr) return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, kW, kH, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
    }
    ~Scene() {
        if (display != nullptr) XCloseDisplay(display);
    }
};

}  // namespace bench_window
