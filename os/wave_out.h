// The system's wave output devices and mixers as the audio engine's wave output device uses
// them: a list of playback devices that can each be opened in one 16-bit PCM format and fed
// block by block without waiting, whose played position and queued blocks the device reads
// to steer its own buffer level; the millisecond clock that its play thread runs on; and the
// mixers, each with an output line that feeds speakers or headphones, its volume and mute
// controls and the controls of the wave-out source that feeds it.
//
// The interfaces are abstract so that a simulated driver and mixer can stand in for what
// real hardware decides (positions, refused writes, clocks, odd mixer layouts);
// alsa_wave_devices() and alsa_mixers() give the real ones, over ALSA. Every call answers
// false, -1 or null when the system refused it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace os {

// Interleaved 16-bit PCM.
struct wave_format {
    int channels = 2;
    int rate = 48000;
    int bits = 16;
    int block_align = 4;            // bytes per frame
    int bytes_per_second = 192000;  // rate × block_align
};

// One open playback device. Closing (the destructor) drops what is still queued.
class wave_out {
public:
    virtual ~wave_out() = default;
    // Queues whole frames without waiting → false when the device refused them (no room for
    // all of them, or it failed); nothing of a refused block is queued.
    virtual bool write(const uint8_t* data, uint32_t bytes) = 0;
    // Frames played since opening, counted as the driver counts them (modulo 2^32).
    virtual bool position(uint32_t* frames) = 0;
    // Blocks of 10 ms written and not yet played, a part-played block counted whole.
    virtual int queued_blocks() = 0;
    // Drops what is queued; the device stays open.
    virtual bool reset() = 0;
    // The mixer this device belongs to, -1 when it belongs to none the system can name.
    virtual int mixer_id() = 0;
};

class wave_out_devices {
public:
    static constexpr int kDefault = -1;  // the device the system plays to by default

    virtual ~wave_out_devices() = default;
    virtual int count() = 0;
    // The device's name for people and the system's identifier of it (kDefault too).
    virtual bool describe(int device, std::string* name, std::string* id) = 0;
    // Opens `device` (an index, or kDefault) in `format`; null when it cannot.
    virtual std::unique_ptr<wave_out> open(int device, const wave_format& format) = 0;
    // Milliseconds of a steady clock, wrapping at 2^32: the time base of the play thread.
    virtual uint32_t now_ms() = 0;
};

enum class mixer_line_kind { speakers, headphones, wave_out, other };
enum class mixer_control_kind { volume, mute, other };

struct mixer_control {
    uint32_t id = 0;  // unique within its mixer, never 0
    mixer_control_kind kind = mixer_control_kind::other;
    uint32_t minimum = 0;  // a volume's bounds and its number of steps
    uint32_t maximum = 0;
    uint32_t steps = 0;
};

// A destination line of a mixer (where sound goes: speakers, headphones), with the source
// lines connected to it (what feeds it: the wave output, ...).
struct mixer_line {
    uint32_t id = 0;
    mixer_line_kind kind = mixer_line_kind::other;
    bool active = true;
    bool disconnected = false;
    std::vector<mixer_control> controls;
    std::vector<mixer_line> sources;
};

// One open mixer: reads and sets its controls by id. A mute control reads 1 when muted.
class mixer {
public:
    virtual ~mixer() = default;
    virtual bool set_value(uint32_t control, uint32_t value) = 0;
    virtual bool value(uint32_t control, uint32_t* value) = 0;
};

class mixers {
public:
    virtual ~mixers() = default;
    virtual int count() = 0;
    virtual bool destinations(int mixer_id, std::vector<mixer_line>* lines) = 0;
    virtual std::unique_ptr<mixer> open(int mixer_id) = 0;
};

// ALSA's playback PCMs as `aplay -L` lists them: the "default" PCM for kDefault, the n-th
// name hint of a PCM that plays for index n (its description as the name, its PCM name as
// the identifier). Blocks are 10 ms; the clock is the monotonic one.
std::shared_ptr<wave_out_devices> alsa_wave_devices();
// ALSA's simple mixer, one mixer per sound card with the card's number as its id (the id a
// card's device names). The speaker line is the first of the elements Master, Speaker,
// Headphone and PCM that has a playback volume: its volume range gives the bounds, its
// playback switch the mute. The wave output feeds it as its source, with the PCM element's
// controls when that is not the line itself.
std::shared_ptr<mixers> alsa_mixers();
// The same over the named control devices instead of the cards (a plug-in's, for instance).
std::shared_ptr<mixers> alsa_mixers(std::vector<std::string> control_devices);

}  // namespace os
