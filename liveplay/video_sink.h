// The media session's video sink: hands access units and pictures to the framework's
// receiver video source and decodes them when the source's delivery thread asks.
//
// push copies the packet once and queues a record of it at the source; the source's thread
// comes back through the transcode plug-in, and the sink decodes the record with the
// decoder registered for its media type into an I420 buffer from the source's allocator:
// luma and chroma planes one after the other, the luma width and height each rounded up to
// even and then to a multiple of 16, chroma rows half as long and half as many. The visible
// region is the picture's own size at the top left; presentation times never go back. When
// the stream ends, a record without a packet follows the last one, at which each decoder gives
// up the pictures it held back for reordering; they go out in order like the others.
//
// open, close, push, end_stream, control and register_decoder run under the media session's
// lock; decode_packet, take_output, release_packet and drop_output on the source's delivery
// thread; set_audio_clock on the playback engine's thread. The decoders are guarded by a
// lock of their own, the output state belongs to the delivery thread alone.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "liveplay/decoder_base.h"
#include "liveplay/liveplay.h"
#include "liveplay/video_source_plugin.h"

namespace Corvane {
class IMemoryBuffer;
}

namespace ns_liveplay {

// What the direct-play engine's sinks share.
class device_sink_t {
public:
    virtual ~device_sink_t() = default;
    // Whether the sink's queue ran empty at its last pull.
    virtual bool is_drained() = 0;
};

class video_sink_t final : public device_sink_t,
                           public Corvane::IMiravonVideoSourceTranscodePlugin,
                           public Corvane::IMiravonVideoSourceObserver_RealTime {
public:
    video_sink_t() = default;
    ~video_sink_t() override;  // closes

    bool is_drained() override { return false; }

    // Makes a new source with this sink as its plug-in and observer, starts it and attaches
    // the list's observers (as control with add 1). -5 without a source.
    int32_t open(const liveplay_observer_list& observers);
    // Stops and releases the source, which ends its observers' connections: 0.
    int32_t close();
    // Queues a copy of the packet at the source with the rotation in degrees and the time in
    // milliseconds (a time below 1 takes the previous push's): the source's result; -5
    // without a source, -28 without a packet, -14 when the copy cannot be made.
    int32_t push(const liveplay_sink_packet* packet);
    // Ends the stream: queues at the source, behind what was pushed so far, one record per
    // registered decoder at which the delivery thread has that decoder give up the pictures it
    // still holds back; they go out in order, as any other. Then waits, at most `bound_ms`,
    // until the source has handed everything on. 0 (also when nothing was pushed since the
    // stream last ended, which queues nothing); -5 without a source; the source's result
    // when it cannot queue a record; -26 when the bound ran out first.
    int32_t end_stream(uint32_t bound_ms);
    // Starts the source again unless the mode is 2: 0; -28 without a source.
    int32_t resume(int32_t mode);
    // Connects (add 1) or disconnects (add 0) each listed observer: 0; -26 for a count
    // outside 1..16; -399 when the framework refuses one (those before it stay connected).
    int32_t control(const liveplay_observer_list& observers);
    // The decoder registered for the media type, or null.
    std::shared_ptr<decoder_base_t> find_decoder(int32_t media_type);
    // Registers under the decoder's media type, replacing an earlier one of that type.
    void register_decoder(std::shared_ptr<decoder_base_t> decoder);
    void set_audio_clock(int32_t value);

    // The transcode plug-in.
    int32_t check() override { return 0; }
    int32_t drop_output() override;
    int32_t decode_packet(void* record, uint32_t size, uint32_t rotation, uint32_t time,
                          Corvane::IMemoryBufferAllocator* allocator) override;
    int32_t take_output(Corvane::IMemoryBuffer** buffer, uint32_t* kind, uint32_t* full_range, uint32_t size[2],
                        uint32_t region[4], uint32_t* time) override;
    int32_t release_packet(void* record, uint32_t size) override;
    // The real-time observer.
    int32_t on_media_position(uint32_t position) override { return 0; }

    // What the sink holds now, for the program's own checks.
    bool has_source();
    size_t attached_count() const { return attached_.size(); }

private:
    // A picture decode_packet made, waiting for take_output.
    struct output_picture {
        int64_t time = 0;
        Corvane::IMemoryBuffer* buffer = nullptr;  // one reference
        uint32_t kind = 1;
        bool full_range = false;
        uint32_t stride = 0;
        uint32_t rows = 0;
        uint32_t region[4] = {};
    };

    // On the delivery thread: the decoder of the record's media type gives up every picture
    // it holds back, each queued for take_output.
    int32_t drain_decoder(const liveplay_sink_packet& record, Corvane::IMemoryBufferAllocator* allocator);
    int32_t fill_output(const liveplay_frame& frame, decoder_base_t& decoder, const liveplay_stream_info* info,
                        Corvane::IMemoryBufferAllocator* allocator);

    std::mutex source_lock_;  // the source against set_audio_clock from the engine's thread
    video_source_it* source_ = nullptr;
    std::mutex decoders_lock_;
    std::map<int32_t, std::shared_ptr<decoder_base_t>> decoders_;
    std::vector<Corvane::IVideoInput*> attached_;
    int64_t last_time_ = 0;
    // The pushing side: the stream info the last push pointed at (the end records carry it
    // too: its owner keeps it for as long as records it pushed may be queued), and whether
    // anything was pushed since the stream last ended.
    const liveplay_stream_info* stream_info_ = nullptr;
    bool streaming_ = false;
    // The delivery thread's: pictures in the order they go out (one at most, but where a
    // stream ends) and the time the next one may have at the earliest.
    std::deque<output_picture> outputs_;
    int64_t next_time_ = 0;
};

}  // namespace ns_liveplay
