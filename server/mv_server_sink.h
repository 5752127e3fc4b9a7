// What the receiver's servers exchange with the application core: the events they report
// and the configuration record that each server's start copies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "liveplay/liveplay.h"

// What the receiver's servers (the AirPlay servers and the share server) tell the
// application core, by the codes the core and its tests know. Kind 0 and no data unless said.
enum class mv_server_event : int32_t {
    title_suffix = 100,      // data: UTF-16 text for the main window's title; length: its flag
    audio_started = 101,     // the first audio datagram of a session
    playback_started = 102,  // a playback request, once until playback_stopped
    mirror_started = 103,    // the first mirroring stream bytes, or a mirroring connection in stream mode
    share_started = 104,     // a share data connection's first video frame
    audio_ended = 105,       // the sender tore the audio stream down, or a new session replaced it
    mirror_ended = 106,      // the sender tore the mirroring stream down, or a new session replaced it
    share_ended = 107,       // a share pair ended; kind: the code that ended it, else 0
    mirror_closed = 108,     // the mirroring connection closed; kind: the reason of a close of all
    sessions_closed = 109,   // the control sessions closed (kind: the reason), or the last member went
    playback_ended = 110,    // a playback connection went (kind: the reason of a close of all), or
                             // media came again after a playback
    share_stopped = 111,     // the share server stopped
    receiver_stopped = 112,  // the core's own, at its stop
    share_bound = 113,       // a share data connection was bound (kind 3)
    now_playing = 115,       // data: three pointers to UTF-8 texts of the playing audio
    user_message = 116,      // kind 1 error, 2 warning; data: UTF-16 text, length: its buffer's units
    playback_stopped = 117,  // a playback stop request
    show_code = 118,         // data, length: the pairing code the sender asks to be shown
    ask_code_mode = 119,     // data: 4 bytes the core fills with its code mode (1: a fixed code)
    session_replaced = 120,  // a new session took the media; kind 1 (mirroring) or 2 (audio)
    activity = 121,          // kind: mv_activity
    client_message = 122,    // data, length: the bytes of a share client's "message"
    renew_code = 123,        // an address guessed at the code too often: the core renews it
};

// The kinds of mv_server_event::activity.
namespace mv_activity {
inline constexpr int32_t begin = 1;  // a session took the media: the idle check starts
inline constexpr int32_t seen = 2;   // the sender showed it is there
inline constexpr int32_t end = 3;    // the media server stopped: the idle check ends
}  // namespace mv_activity

// Receives the servers' events on the servers' threads (the application worker, and the
// media server's own thread for its stop). `data` may be null; `length` is the byte count of
// what it points at. 0.
class mv_server_sink {
public:
    virtual int32_t on_server_event(mv_server_event type, int32_t kind, void* data, int32_t length) = 0;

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
