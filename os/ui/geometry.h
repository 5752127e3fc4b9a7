// Rectangles and sizes of the window layer, in pixels.
#pragma once

#include <cstdint>

namespace os::ui {

struct size {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const size&) const = default;
};

struct rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t right() const { return x + width; }
    int32_t bottom() const { return y + height; }
    bool contains(int32_t px, int32_t py) const {
        return px >= x && py >= y && px < right() && py < bottom();
    }
    bool operator==(const rect&) const = default;
};

}  // namespace os::ui
