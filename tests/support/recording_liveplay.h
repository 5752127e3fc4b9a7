// A media session that decodes nothing and writes down what it is asked, one line per call
// ("open 2", "control 8 <folder>", "control 6 1 <node>", "push 256 <time>", "close"), for
// tests of the registry, the protocol objects and the application core. Items are refused
// with -31, as a session without engine refuses them.
#pragma once

#include <atomic>
#include <cstring>
#include <new>
#include <sstream>
#include <string>

#include "liveplay/liveplay.h"
#include "server/mv_server_protocol.h"
#include "support/standin_calls.h"

namespace miravon::test {

class recording_liveplay final : public liveplay_it {
public:
    // A factory for the registry.
    static int32_t create(liveplay_it** out) {
        *out = new (std::nothrow) recording_liveplay;
        return *out ? 0 : liveplay_rc::out_of_memory;
    }

    // 0 for a video open (media type 0 or 2) that names an observer, -28 otherwise.
    int32_t open(liveplay_config* config) override {
        if (!config) return liveplay_rc::bad_argument;
        calls.add("open " + std::to_string(config->media_type));
        const bool video = config->media_type == 0 || config->media_type == 2;
        if (!video || config->observers.count < 1 || !config->observers.observers[0])
            return liveplay_rc::bad_argument;
        config->observers.add = 1;
        open_.store(true);
        return 0;
    }
    int32_t push(const liveplay_item* item) override {
        std::string line = "push " + std::to_string(item ? item->media_type : 0);
        if (item && item->info) line += " " + std::to_string(item->info->timestamp);
        calls.add(line);
        return liveplay_rc::not_supported;
    }
    int32_t set_property(int32_t, const double*) override { return liveplay_rc::not_supported; }
    int32_t get_property(int32_t, double* out) override { return out ? 0 : liveplay_rc::bad_argument; }
    int32_t control(int32_t code, void* value) override {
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
    int32_t close() override {
        open_.store(false);
        calls.add("close");
        return 0;
    }

    bool is_open() const { return open_.load(); }
    standin_calls calls;

private:
    // "<count> <first> <second> ...", the observers as the addresses they are.
    static std::string observer_text(const liveplay_observer_list& list) {
        std::ostringstream text;
        text << list.count;
        const int32_t n =
            list.count > 0 && list.count <= liveplay_observer_list::kMaxObservers ? list.count : 0;
        for (int32_t i = 0; i < n; ++i)
            text << ' ' << static_cast<const void*>(list.observers[i]);
        return text.str();
    }

    std::atomic<bool> open_{false};
};

// The registry's media session seen as the double; null when there is none.
inline recording_liveplay* recorded_session() {
    return static_cast<recording_liveplay*>(mv_server_protocol::get_instance().liveplay());
}

// While it lives, the registry makes its media sessions as recording doubles; the registry
// starts and ends without a session.
class recording_liveplay_scope {
public:
    recording_liveplay_scope() {
        mv_server_protocol::get_instance().clear(true);
        mv_server_protocol::get_instance().set_liveplay_factory(&recording_liveplay::create);
    }
    ~recording_liveplay_scope() {
        mv_server_protocol::get_instance().clear(true);
        mv_server_protocol::get_instance().set_liveplay_factory(nullptr);
    }
    recording_liveplay_scope(const recording_liveplay_scope&) = delete;
    recording_liveplay_scope& operator=(const recording_liveplay_scope&) = delete;
};

}  // namespace miravon::test
