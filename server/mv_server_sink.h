// What the receiver's servers exchange with the application core: the events they report
// and the configuration record that each server's start copies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "liveplay/liveplay.h"

// Receives the servers' events 100 to 122 on the servers' threads. `data` may be null;
// `length` is the byte count of what it points at. For event 119 the application writes
// its display mode (a 32-bit 1, 2 or 3) into the 4 bytes of data. 0.
class mv_server_sink {
public:
    virtual int32_t on_server_event(int32_t type, int32_t kind, void* data, int32_t length) = 0;

protected:
    ~mv_server_sink() = default;
};

// What the application core hands to each server's start; the server copies it whole.
struct mv_server_config {
    static constexpr size_t kCacheFolderUnits = 260;

    uint32_t flags = 0;  // bit 0: do not announce by DNS-SD; bit 1: decoded audio to media_target
    // The application's render node, the value it also opens the media session with; not
    // read by the servers, cleared at stop.
    Corvane::IVideoInput* app_value = nullptr;
    mv_audio_sink* data_handler = nullptr;          // not read by the servers
    liveplay_data_it* media_target = nullptr;       // each new protocol object's decoded-audio receiver
    mv_server_sink* sink = nullptr;                 // receiver of the server events; may be null
    char16_t cache_folder[kCacheFolderUnits] = {};  // NUL-terminated; not read by the servers
};
