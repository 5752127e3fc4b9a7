// The system's sound service as the audio engine's shared-mode output device uses it: the
// output endpoints (the sound server's sinks), one playback stream per endpoint with its
// buffer, its "room to write" event and its clock, the volume of this program's streams on
// an endpoint, and the endpoint's mute.
//
// The interfaces are abstract so that a scripted endpoint can stand in for the server in
// tests; connect_sound_server() gives the real one (PulseAudio, or a server that speaks its
// protocol, such as PipeWire's). Every call is safe from any thread and answers false (or
// null) when the server refused it or is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace os {

class auto_event;

// True when the sound server (PulseAudio, or a server speaking its protocol such as
// PipeWire's) accepts a client within `timeout_ms`. Asks the server that PULSE_SERVER names,
// else the user's default one; never starts a server. Safe on any thread.
bool sound_server_answers(int timeout_ms = 500);

enum class sample_kind { pcm16, float32, other };

// Interleaved frames of `channels` samples.
struct sound_format {
    sample_kind kind = sample_kind::pcm16;
    int rate = 0;
    int channels = 0;
    int bits = 16;        // per sample
    int block_align = 0;  // bytes per frame
};

// One playback stream of this program on one endpoint. It is made unconnected; initialize()
// connects it in one format, stopped, with its buffer. The device then keeps the buffer
// filled: padding() says how much of it is still queued, begin_write() and write() add
// frames, and position() reads how far the endpoint has played.
class sound_stream {
public:
    static constexpr uint64_t kClockFrequency = 1000000;  // position() counts microseconds

    virtual ~sound_stream() = default;

    // The format the endpoint itself runs in.
    virtual bool mix_format(sound_format* format) = 0;
    // Whether initialize() would take `format` as it stands.
    virtual bool format_supported(const sound_format& format) = 0;
    // Connects in `format` (16-bit PCM) with a buffer of `buffer_us` microseconds, 0 for the
    // stream's default. `samples_ready` is set whenever room in the buffer frees up, and once
    // when the stream fails, so that a waiter notices at once; it must outlive the stream.
    virtual bool initialize(const sound_format& format, uint32_t buffer_us, auto_event* samples_ready) = 0;
    virtual bool buffer_frames(uint32_t* frames) = 0;
    // The endpoint's own latency behind the buffer, and the period at which it asks for data.
    virtual bool latency(int64_t* stream_us, int64_t* period_us) = 0;
    // Frames written and not yet taken by the endpoint: the buffer size minus the room left.
    virtual bool padding(uint32_t* frames) = 0;
    // Memory for `frames` frames that write() then hands over; null when they do not fit in
    // the room left. The memory is the stream's own, so a server that fails meanwhile cannot
    // take it away.
    virtual uint8_t* begin_write(uint32_t frames) = 0;
    // Hands over `frames` frames of the memory begin_write() gave (silence when `silent`).
    virtual bool write(uint32_t frames, bool silent) = 0;
    virtual bool start() = 0;
    virtual bool stop() = 0;   // stops playing; what is queued stays
    virtual bool reset() = 0;  // drops what is queued
    // The endpoint's play position in ticks of *frequency a second.
    virtual bool position(uint64_t* position, uint64_t* frequency) = 0;
};

// The volume this program's streams on one endpoint play at, from 0 to 1 (the server's own
// scale, on which 1 is 100 %). It holds for streams that come later as well.
class sound_session {
public:
    virtual ~sound_session() = default;
    virtual bool set_volume(double level) = 0;
    virtual bool volume(double* level) = 0;
};

// One output endpoint as it was when listed.
class sound_endpoint {
public:
    virtual ~sound_endpoint() = default;
    virtual const std::string& name() const = 0;  // the friendly name
    virtual const std::string& id() const = 0;    // the server's identifier
    virtual std::unique_ptr<sound_stream> open_stream() = 0;
    virtual std::shared_ptr<sound_session> session() = 0;
    // The endpoint's own mute, for every program.
    virtual bool mute(bool* muted) = 0;
    virtual bool set_mute(bool muted) = 0;
};

class sound_endpoints {
public:
    virtual ~sound_endpoints() = default;
    // The output endpoints in the server's order.
    virtual bool list(std::vector<std::shared_ptr<sound_endpoint>>* endpoints) = 0;
    // The one the server plays to by default (for every kind of use).
    virtual std::shared_ptr<sound_endpoint> default_endpoint() = 0;
};

// A connection to the sound server that sound_server_answers() would ask; null when it does
// not answer within `timeout_ms`. Streams and endpoints keep the connection alive.
std::shared_ptr<sound_endpoints> connect_sound_server(int timeout_ms = 500);

}  // namespace os
