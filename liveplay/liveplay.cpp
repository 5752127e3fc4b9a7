#include "liveplay/liveplay_t.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <sstream>
#include <string>

int32_t liveplay_create(liveplay_it** out) {
    if (!out) return liveplay_rc::bad_argument;
    *out = new (std::nothrow) ns_liveplay::liveplay_t;
    return *out ? 0 : liveplay_rc::out_of_memory;
}

int32_t liveplay_destroy(liveplay_it* session) {
    delete session;
    return 0;
}

namespace ns_liveplay {
namespace {

// "<count> <first> <second> ...", the observers as the addresses they are.
std::string observer_text(const liveplay_observer_list& list) {
    std::ostringstream text;
    text << list.count;
    const int32_t n = list.count > 0 && list.count <= liveplay_observer_list::kMaxObservers ? list.count : 0;
    for (int32_t i = 0; i < n; ++i)
        text << ' ' << static_cast<const void*>(list.observers[i]);
    return text.str();
}

}  // namespace

int32_t liveplay_t::open(liveplay_config* config) {
    if (!config) return liveplay_rc::bad_argument;
    calls.add("open " + std::to_string(config->media_type));
    const bool video = config->media_type == 0 || config->media_type == 2;
    if (!video || config->observers.count < 1 || !config->observers.observers[0])
        return liveplay_rc::bad_argument;
    config->observers.add = 1;
    open_.store(true);
    return 0;
}

int32_t liveplay_t::push(const liveplay_item* item) {
    std::string line = "push " + std::to_string(item ? item->media_type : 0);
    if (item && item->info) line += " " + std::to_string(item->info->timestamp);
    calls.add(line);
    return liveplay_rc::not_supported;
}

int32_t liveplay_t::set_property(int32_t, const double*) {
    return liveplay_rc::not_supported;
}

int32_t liveplay_t::get_property(int32_t, double* out) {
    return out ? 0 : liveplay_rc::bad_argument;
}

int32_t liveplay_t::control(int32_t code, void* value) {
    if (!value) return 0;
    switch (code) {
        case liveplay_control::cache_folder:
            calls.add(std::string("control 8 ") + static_cast<const char*>(value));
            break;
        case liveplay_control::audio_device: {
            int32_t index;
            std::memcpy(&index, value, sizeof index);
            calls.add("control 11 " + std::to_string(index));
            break;
        }
        case liveplay_control::attach_observers:
        case liveplay_control::detach_observers:
            calls.add("control " + std::to_string(code) + " " +
                      observer_text(*static_cast<const liveplay_observer_list*>(value)));
            break;
        default:
            break;
    }
    return 0;
}

int32_t liveplay_t::close() {
    open_.store(false);
    calls.add("close");
    return 0;
}

}  // namespace ns_liveplay
