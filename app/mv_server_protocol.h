// The receiver's process-wide protocol registry, as far as the render windows use it: a
// window that is shown or hidden tells the registered protocol handler, so that video is
// delivered to its render node or no longer is. The receiver's servers register the
// handler; until they exist, nothing does, and every announcement reports false.
#pragma once

#include <cstdint>
#include <mutex>

class video_render;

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

private:
    mv_server_protocol() = default;
    std::recursive_mutex lock_;
    mv_protocol_handler* handler_ = nullptr;
};
