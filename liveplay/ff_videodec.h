// Decoding of H.264 access units and JPEG pictures with FFmpeg, to planar YUV 4:2:0.
//
// One packet in, at most one picture out per call: a decoder that holds pictures back (to
// reorder them) answers "no frame" until it gives the first, and gives up the ones it still
// holds when the stream ends (drain). Pictures already in planar
// 4:2:0 are handed out as the decoder made them; any other layout is converted with
// swscale into a buffer that is kept and reused, at the sample range the picture is
// flagged with.
//
// Given a frame allocator, the decoder decodes 4:2:0 pictures straight into its buffers, in
// the frame layout (layout_of), wherever that layout meets FFmpeg's own needs: planes aligned
// as its SIMD code expects, rows long enough for the coded width and enough rows beyond the
// picture for what its motion compensation reads past a plane. A buffer stays referenced by
// the decoder as long as it serves as a reference picture, and by whoever took the picture
// as long as they hold it. Other sizes decode into FFmpeg's buffers as before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "liveplay/decoder_base.h"
#include "source/memory_buffer.h"
#include "source/tvn_unknown.h"

struct AVCodecContext;
struct AVFrame;
struct SwsContext;

namespace ns_liveplay {

class ff_videodec_t : public decoder_base_t {
public:
    ff_videodec_t();  // media type 257 until init
    ~ff_videodec_t() override;

    // Opens FFmpeg's decoder for the media type (256 and 257 H.264, 4096 JPEG) while holding
    // `lock` (a std::mutex*, or null). 0 when initialised already; -28 for a type below 1,
    // -462 without such a decoder, -461 without a context, -463 - e when opening fails with e.
    int32_t init(int32_t media_type, void* lock) override;
    // Frees everything; the decoder is no longer initialised. 0.
    int32_t release() override;
    // Discards what the decoder holds, as within a stream.
    int32_t flush() override;
    int32_t drain() override;
    // Decodes one packet: the library's result (bytes used, or its negative code); -28
    // without packet, stream info or context.
    int32_t decode(const liveplay_sink_packet* packet, liveplay_frame* frame) override;
    // The picture of the last decode: 0, -27 when there is none, -14 or -15 when the
    // conversion cannot be set up, -464 when it fails.
    int32_t get_frame(liveplay_frame* out) override;
    int32_t get_timestamps(int64_t* pts, int64_t* duration) override;
    bool is_limited_range() override { return limited_range_; }
    // Holds a reference to the allocator until another is set or the decoder is released.
    void set_frame_allocator(Corvane::IMemoryBufferAllocator* allocator) override;

protected:
    AVCodecContext* context_ = nullptr;
    bool owns_context_ = false;
    AVFrame* frame_ = nullptr;
    int got_frame_ = 0;
    int64_t decoded_count_ = 0;
    int64_t pts_ = 0;
    int64_t duration_ = 0;
    bool limited_range_ = false;
    bool draining_ = false;  // the end of the stream was sent; pictures may still come out

private:
    int32_t convert(liveplay_frame* out);
    // FFmpeg's get_buffer2: a frame buffer where the layout allows, else FFmpeg's own.
    static int get_buffer(AVCodecContext* context, AVFrame* frame, int flags);
    // The frame buffer the last picture was decoded into, or null.
    Corvane::IMemoryBuffer* frame_buffer_of_picture() const;

    Corvane::CTvnPtr<Corvane::IMemoryBufferAllocator> allocator_;

    SwsContext* scaler_ = nullptr;
    int scaler_width_ = 0;
    int scaler_height_ = 0;
    int scaler_format_ = -1;
    bool scaler_full_range_ = false;
    uint8_t* convert_buffer_ = nullptr;
    size_t convert_size_ = 0;
};

}  // namespace ns_liveplay
