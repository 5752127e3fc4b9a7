// The media session's video sink and the framework's receiver video source, as they meet.
//
// The sink makes a source, joins the render nodes to it and pushes one packet record per
// access unit or picture. The source queues the records and, on its own delivery thread,
// calls the sink back through the transcode plug-in: decode_packet turns a record into an
// I420 picture in a buffer taken from the source's allocator, take_output hands that
// picture over, release_packet frees a record the source discards undecoded. A record is a
// ns_liveplay::liveplay_sink_packet whose packet is the sink's own copy; its size is the
// size of that record.
//
// The plug-in interfaces belong to the framework's receiver video source and move beside it
// once it is built; until then the source is reached through video_framework_it, which the
// program installs at start-up (and tests replace with a double).
#pragma once

#include <cstdint>

namespace Corvane {

class IMemoryBuffer;
class IMemoryBufferAllocator;
class IVideoInput;

// Called by the source's delivery thread, in this slot order. Not a counted object: the
// sink outlives its source. Results are the framework's codes.
class IMiravonVideoSourceTranscodePlugin {
public:
    // 0 when the plug-in is usable; asked once when the source is made.
    virtual int32_t check() = 0;
    // Releases a decoded picture that was not taken and clears the output: 0.
    virtual int32_t drop_output() = 0;
    // Decodes one pushed record (`size` bytes, as pushed) into a buffer from `allocator` and
    // keeps it as the output; rotation and time are those given with the push. The record's
    // packet is freed in any case once a decoder is found. CORVANE_E_INVALIDARG for a null
    // record or a wrong size; CORVANE_E_FAIL when no decoder takes the record's media type,
    // decoding fails or no picture came out (yet); CORVANE_E_OUTOFMEMORY without a buffer.
    virtual int32_t decode_packet(void* record, uint32_t size, uint32_t rotation, uint32_t time,
                                  IMemoryBufferAllocator* allocator) = 0;
    // Hands over the decoded picture once: *buffer (one reference; null when none is
    // waiting), its pixel kind (1: I420), whether its samples use the full range, the
    // buffer's luma width and height {stride, rows}, the visible region {x, y, width,
    // height} and its presentation time in milliseconds. 0.
    virtual int32_t take_output(IMemoryBuffer** buffer, uint32_t* kind, uint32_t* full_range, uint32_t size[2],
                                uint32_t region[4], uint32_t* time) = 0;
    // Frees the packet of a record the source drops without decoding it. CORVANE_E_INVALIDARG
    // for a null record or a wrong size.
    virtual int32_t release_packet(void* record, uint32_t size) = 0;

protected:
    ~IMiravonVideoSourceTranscodePlugin() = default;
};

// Told the media-clock position (milliseconds) at each delivery while the source paces.
class IMiravonVideoSourceObserver_RealTime {
public:
    virtual int32_t on_media_position(uint32_t position) = 0;

protected:
    ~IMiravonVideoSourceObserver_RealTime() = default;
};

}  // namespace Corvane

namespace ns_liveplay {

// One receiver video source, held by one reference that release() gives back. Results are
// the framework's codes.
class video_source_it {
public:
    // Runs the delivery thread (0 when it already runs); stop ends it, keeping what is queued.
    virtual int32_t start() = 0;
    virtual int32_t stop() = 0;
    // Copies `length` bytes of the record and queues them with the rotation in degrees and
    // the time in milliseconds: 0; CORVANE_E_INVALIDARG for a null record or length 0,
    // CORVANE_E_OUTOFMEMORY when no buffer is free (nothing is queued then).
    virtual int32_t push_data(const void* record, uint32_t length, uint32_t rotation, uint32_t time) = 0;
    // The audio playout position in milliseconds, for the picture to follow the sound.
    virtual int32_t set_audio_clock(uint32_t value) = 0;
    virtual void release() = 0;

protected:
    ~video_source_it() = default;
};

// The video framework's services the sink uses: making a source around the sink's plug-in
// and observer, and joining or parting a render node's video input and a source.
class video_framework_it {
public:
    // 0 with a new source in *out, or a failure code.
    virtual int32_t create_source(Corvane::IMiravonVideoSourceTranscodePlugin* plugin,
                                  Corvane::IMiravonVideoSourceObserver_RealTime* observer,
                                  video_source_it** out) = 0;
    virtual bool connect_video(video_source_it* source, Corvane::IVideoInput* input) = 0;
    virtual void disconnect_video(video_source_it* source, Corvane::IVideoInput* input) = 0;

protected:
    ~video_framework_it() = default;
};

// The process-wide framework; null (the start) leaves every video sink without a source.
// The framework must outlive the sinks that use it.
void set_video_framework(video_framework_it* framework);
video_framework_it* get_video_framework();

}  // namespace ns_liveplay
