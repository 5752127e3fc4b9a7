// What the receiver's servers and their media session exchange with the application: the
// events the servers report, the sinks of decoded audio, and the start record that each
// server's start operation copies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvane {
class IVideoInput;
}

// Receives the servers' events 100 to 122 on the application's worker thread. `data` may
// be null; `length` is the byte count of what it points at (for event 100 a flag). 0.
class mv_server_sink {
public:
    virtual int32_t on_server_event(int32_t type, int32_t kind, void* data, int32_t length) = 0;

protected:
    ~mv_server_sink() = default;
};

// Every block of audio the media session plays: the sample rate, the channel count and the
// bits per sample, then the samples.
class mv_audio_sink {
public:
    virtual int32_t audio(int32_t rate, int32_t channels, int32_t bits, const uint8_t* data,
                          int32_t length) = 0;

protected:
    ~mv_audio_sink() = default;
};

// One block of decoded audio as the media session hands it on.
struct liveplay_audio_item {
    int32_t rate = 0;
    int32_t channels = 0;  // the item's second format value
    int32_t bits = 0;      // the third
    int32_t length = 0;
    const uint8_t* data = nullptr;
};

// The media session's sink for decoded data.
class liveplay_data_it {
public:
    virtual ~liveplay_data_it() = default;
    virtual int32_t audio_item(const liveplay_audio_item& item) = 0;
};

// What the application core hands to each server's start: copied by the servers.
struct mv_server_start_record {
    static constexpr size_t kCacheFolderUnits = 260;

    uint32_t flags = 0;  // bit 0: do not announce by DNS-SD; bit 1: capture audio
    Corvane::IVideoInput* render = nullptr;
    mv_audio_sink* audio_sink = nullptr;
    liveplay_data_it* data_sink = nullptr;
    mv_server_sink* event_sink = nullptr;
    char16_t cache_folder[kCacheFolderUnits] = {};  // NUL-terminated
};
