// The receiver's process-wide protocol registry, as far as the render windows use it: a
// window that is shown or hidden tells the registered protocol handler, so that video is
// delivered to its render node or no longer is. The receiver's servers register the
// handler; until they exist, nothing does, and every announcement reports false.
//
// It also holds the media session that the application core starts, restarts and resets
// (the stand-in of app/standins/liveplay.h until the receiver's own exists).
#pragma once

#include <cstdint>
#include <mutex>

#include "app/standins/liveplay.h"
#include "common/platform/util/ref_count.h"

class video_render;
namespace Corvane {
class IVideoInput;
}

// What a render window announces with events 6 (shown) and 7 (hidden): kind 1, then the
// window's render node.
struct mv_window_event_record {
    uint32_t kind = 1;
    uint32_t reserved = 0;
    video_render* render = nullptr;
};

class mv_protocol_handler {
public:
    // 0 when the event was taken.
    virtual int32_t on_event(int32_t event, void* record) = 0;

protected:
    ~mv_protocol_handler() = default;
};

class mv_server_protocol {
public:
    static constexpr int32_t kEventWindowShown = 6;
    static constexpr int32_t kEventWindowHidden = 7;

    static mv_server_protocol& get_instance();

    // The handler stays registered until replaced (null: none).
    void set_handler(mv_protocol_handler* handler);
    // Under the registry's lock: the handler's answer to the event is 0. False without one.
    bool notify_handler(int32_t event, void* record);

    // The media session. start_liveplay creates one when there is none and opens it;
    // open_liveplay hands it the cache folder (control 8, UTF-8) and opens it for video on
    // the render node; close_liveplay closes the one held (under the registry's lock).
    void start_liveplay(Corvane::IVideoInput* render, const char16_t* cache_folder);
    bool open_liveplay(Corvane::IVideoInput* render, const char16_t* cache_folder);
    // The session's control operation: true when it answers 0.
    bool control_liveplay(int32_t type, void* value);
    void close_liveplay();
    // Closes every connection entry and the media session; with create_new a new media
    // session object is made at once.
    void clear(bool create_new);

    // The media session held now (null: none), and how many were made.
    tvn::ref_auto_ptr<liveplay_it> liveplay();
    int32_t sessions_made();

private:
    mv_server_protocol() = default;
    std::recursive_mutex lock_;
    mv_protocol_handler* handler_ = nullptr;
    tvn::ref_auto_ptr<liveplay_it> liveplay_;
    int32_t sessions_made_ = 0;
};
