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
// The plug-in interfaces belong to the framework's receiver video source. The sink reaches
// the source through video_framework_it: the program installs the framework's own
// (content_video_framework.h) at start-up, tests replace it with a double.
#pragma once

#include <cstdint>

#include "source/miravon_video_source.h"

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
    // Waits, at most `bound_ms`, until the delivery thread has decoded everything queued and
    // handed every picture on to the connected inputs: true when it has (false at once when
    // the thread does not run).
    virtual bool wait_idle(uint32_t bound_ms) = 0;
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
