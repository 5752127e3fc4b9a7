// What the direct-play engine hands its sinks and what their decoders make of it.
//
// Every item becomes a sink packet: the item's media type and rotation, a decoder-library
// packet over the item's bytes, and for video and pictures the stream info that says the
// packet times are milliseconds. A decoder turns one sink packet into a frame record: PCM
// into the caller's buffer, or a picture whose planes stay the decoder's until its next
// call. Decoders are made by create_decoder for the media type that arrives and are shared
// between the engine and the sink whose thread decodes with them, so that a replaced
// decoder lives on until that thread no longer holds it.
#pragma once

#include <cstdint>
#include <memory>

#include "liveplay/liveplay.h"

struct AVPacket;

namespace Corvane {
class IMemoryBuffer;
class IMemoryBufferAllocator;
}  // namespace Corvane

namespace ns_liveplay {

// The time base of video and picture packets: 1/1000 second from a start of 0.
struct liveplay_stream_info {
    int32_t reserved[2] = {};
    int64_t start_time = 0;
    int32_t time_base_num = 1;
    int32_t time_base_den = 1000;
};

// One item as a sink receives it. The packet lives only for the call; a sink that queues
// the packet keeps a copy of its own (and of this record).
struct liveplay_sink_packet {
    int32_t media_type = 0;
    int32_t sample_bits = 0;
    int32_t rotation = 0;  // video: quarter turns as the item gave them; 0 otherwise
    int32_t info_size = 0;
    const liveplay_stream_info* info = nullptr;  // video and pictures; null for audio
    int32_t reserved = 0;
    AVPacket* packet = nullptr;
    int32_t length = 0;  // the size of the packet structure
    double start_position = 0;
    uint8_t reserved2[16] = {};
};

// A packet time in milliseconds, rounded half up; `info` null means the time already is.
int64_t packet_time_ms(int64_t time, const liveplay_stream_info* info);

// The layout of a decoded picture of width x height in its frame buffer: luma and chroma
// planes one after the other, the luma width and height each rounded up to even and then to
// a multiple of 16, chroma rows half as long and half as many.
struct i420_layout {
    uint32_t even_width = 0;
    uint32_t even_height = 0;
    uint32_t stride = 0;  // luma bytes per row
    uint32_t rows = 0;    // luma rows
    uint64_t bytes = 0;   // stride x rows x 3 / 2
};
i420_layout layout_of(uint32_t width, uint32_t height);

// Where the planes of `layout` lie in a frame buffer starting at `data`.
struct i420_planes {
    uint8_t* planes[3] = {};
    int32_t strides[3] = {};
};
i420_planes planes_in(const i420_layout& layout, uint8_t* data);

// What a decoder produced. Audio: `pcm` is the caller's buffer with `pcm_length` bytes of
// room, and on return the bytes written. Pictures (media type 258): three planes of planar
// YUV 4:2:0 with their strides, valid until the decoder's next call. `buffer`, when set, is
// the frame buffer the planes were decoded into (the decoder's reference, valid as long as
// the planes): a caller that takes a reference of its own may hand the picture on without
// copying it, once it has checked the planes lie in the buffer in the layout of width x
// height.
struct liveplay_frame {
    int32_t media_type = 0;
    int32_t sample_bits = 0;
    uint8_t reserved[16] = {};
    uint8_t* pcm = nullptr;
    int32_t pcm_length = 0;
    const uint8_t* planes[3] = {};
    int32_t width = 0;
    int32_t height = 0;
    int32_t strides[3] = {};
    Corvane::IMemoryBuffer* buffer = nullptr;
};

// The decoder interface, and itself the decoder of 16-bit PCM, which passes the bytes on.
// Operations in slot order; results are 0 or the session's negative codes.
class decoder_base_t {
public:
    virtual ~decoder_base_t() = default;

    virtual int32_t get_media_type() { return media_type_; }
    // Prepares decoding; `context` depends on the decoder (the engine's codec lock for
    // video, its audio format for audio).
    virtual int32_t init(int32_t media_type, void* context) { return 0; }
    virtual int32_t release() { return 0; }
    // Discards what the decoder holds (within a stream: a seek, a discontinuity).
    virtual int32_t flush() { return 0; }
    // Ends the stream: each call gives up one more of the pictures the decoder still holds
    // back, in presentation order (0, read with get_frame and get_timestamps), and -27 once none
    // is left, after which the decoder takes a new stream from its start. A decoder that holds
    // nothing back answers -27 at once.
    virtual int32_t drain() { return liveplay_rc::no_frame; }
    // PCM: copies the packet's bytes unchanged into `pcm`; -26 when they do not fit, -28
    // without a packet or buffer.
    virtual int32_t decode(const liveplay_sink_packet* packet, liveplay_frame* frame);
    virtual int32_t get_frame(liveplay_frame* out) { return 0; }
    // The presentation time and duration of the last frame, in the packet's time base.
    virtual int32_t get_timestamps(int64_t* pts, int64_t* duration) { return 0; }
    virtual bool is_limited_range() { return false; }
    // Where the decoder may take the buffers it decodes pictures into, so that they can be
    // handed on as frames without a copy; null for its own. Called before decode on the
    // decoding thread; a decoder that cannot use it ignores it.
    virtual void set_frame_allocator(Corvane::IMemoryBufferAllocator* allocator) {}

protected:
    bool initialised_ = false;
    int32_t media_type_ = liveplay_media::pcm;
};

// A decoder for the media type, not yet initialised: video and pictures decode with the
// decoder library; null for a type no decoder serves.
std::shared_ptr<decoder_base_t> create_decoder(int32_t media_type);

}  // namespace ns_liveplay
