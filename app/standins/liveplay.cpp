/*
 * Holds a borrowed render pointer, whose being non-null means open, and records the requests it
 * accepts; refused ones return a negative code without an entry.
 */
#include "app/standins/liveplay.h"

#include <cstring>

int32_t liveplay_it::open_video(Corvane::IVideoInput* render) {
    if (!render) return -28;
    render_ = render;
    calls.add("open_video");
    return 0;
}

int32_t liveplay_it::control(int32_t type, const void* value) {
    if (type == kControlCacheFolder) {
        calls.add(std::string("control 8 ") + (value ? static_cast<const char*>(value) : ""));
        return 0;
    }
    // A null value falls through to -31, whereas the cache folder control takes null as empty
    // text.
    if (type == kControlValue && value) {
        int32_t v;
        std::memcpy(&v, value, sizeof v);
        calls.add("control 11 " + std::to_string(v));
        return 0;
    }
    return -31;
}

void liveplay_it::close() {
    render_ = nullptr;
    calls.add("close");
}
