/*
 * Holds what the decoders share: packet times in milliseconds, the memory layout of decoded
 * pictures, the pass-through PCM decoder and the choice of decoder by media type. layout_of gives
 * the size of a frame buffer and planes_in places the planes in it, so a change to one must be
 * matched in the other.
 */
#include "liveplay/decoder_base.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "liveplay/audio_decoders.h"
#include "liveplay/ff_videodec.h"

namespace ns_liveplay {

int64_t packet_time_ms(int64_t time, const liveplay_stream_info* info) {
    if (info == nullptr || info->time_base_den <= 0) return time;
    // Adding half the divisor rounds to nearest: 45 ticks of 1/90000 s are 0.5 ms and give (90000
    // + 90000) / 180000 = 1. The 128-bit product cannot overflow for large times.
    const __int128 doubled = static_cast<__int128>(time) * 2 * info->time_base_num * 1000 + info->time_base_den;
    return static_cast<int64_t>(doubled / (2 * static_cast<__int128>(info->time_base_den)));
}

namespace {

uint32_t round_up(uint32_t value, uint32_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

// For 1366 x 768 the stride is 1376, the rows 768 and the size 1,585,152 bytes.
i420_layout layout_of(uint32_t width, uint32_t height) {
    i420_layout l;
    l.even_width = round_up(width, 2);
    l.even_height = round_up(height, 2);
    l.stride = round_up(l.even_width, 16);
    l.rows = round_up(l.even_height, 16);
    l.bytes = static_cast<uint64_t>(l.stride) * l.rows * 3 / 2;
    return l;
}

i420_planes planes_in(const i420_layout& layout, uint8_t* data) {
    const uint32_t chroma_stride = layout.stride / 2;
    i420_planes p;
    p.planes[0] = data;
    // In that 1366 x 768 picture the second plane starts at 1,056,768 and the third 688 x 384
    // bytes later, at 1,320,960.
    p.planes[1] = data + static_cast<size_t>(layout.stride) * layout.rows;
    p.planes[2] = p.planes[1] + static_cast<size_t>(chroma_stride) * (layout.rows / 2);
    p.strides[0] = static_cast<int32_t>(layout.stride);
    p.strides[1] = p.strides[2] = static_cast<int32_t>(chroma_stride);
    return p;
}

int32_t decoder_base_t::decode(const liveplay_sink_packet* packet, liveplay_frame* frame) {
    if (packet == nullptr || packet->packet == nullptr || frame == nullptr) return liveplay_rc::bad_argument;
    const AVPacket& p = *packet->packet;
    if (p.size > 0 && (frame->pcm == nullptr || p.data == nullptr)) return liveplay_rc::bad_argument;
    // Tested before the copy, so a packet that does not fit leaves the buffer untouched. An empty
    // packet succeeds with pcm_length 0, even without a buffer.
    if (p.size > frame->pcm_length) return liveplay_rc::out_of_range;
    if (p.size > 0) std::memcpy(frame->pcm, p.data, static_cast<size_t>(p.size));
    frame->pcm_length = p.size > 0 ? p.size : 0;
    frame->media_type = packet->media_type;
    frame->sample_bits = packet->sample_bits;
    return 0;
}

std::shared_ptr<decoder_base_t> create_decoder(int32_t media_type) {
    switch (media_type) {
        case liveplay_media::pcm:
            return std::make_shared<decoder_base_t>();
        case liveplay_media::alac:
        case liveplay_media::aac_eld:
        case liveplay_media::aac_lc:
            return create_audio_decoder(media_type);
        case liveplay_media::h264:
        case liveplay_media::h264_other:
        case liveplay_media::jpeg:
            return std::make_shared<ff_videodec_t>();
        default:
            return nullptr;
    }
}

}  // namespace ns_liveplay
