// Decodes arbitrary packets with one of the audio decoders into a buffer of an arbitrary
// room: a decoder never writes past the room it was given (the buffer is exactly that large),
// reports no more bytes than it wrote, and reports none when it fails.
//
// Input: the decoder (1 byte: 0 ALAC of the AirPlay stream, 1 AAC-ELD, 2 AAC-LC, 3 PCM), the
// room in bytes (2 bytes, little-endian), then packets, each a 2-byte little-endian length
// and that many bytes (the last one takes what is left).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "liveplay/audio_decoders.h"

namespace {

std::shared_ptr<ns_liveplay::decoder_base_t> make_decoder(uint8_t kind) {
    static int32_t format[ns_liveplay::kAudioFormatFields] = {2, 352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
    static const int32_t kTypes[] = {liveplay_media::alac, liveplay_media::aac_eld, liveplay_media::aac_lc,
                                     liveplay_media::pcm};
    const int32_t type = kTypes[kind % 4];
    auto decoder = ns_liveplay::create_decoder(type);
    if (!decoder || decoder->init(type, format) != 0) std::abort();
    return decoder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    av_log_set_level(AV_LOG_QUIET);
    auto decoder = make_decoder(data[0]);
    const auto room = static_cast<int32_t>(data[1] | data[2] << 8);
    const bool failing_means_empty = data[0] % 4 < 2;  // ALAC and AAC-ELD report 0 bytes on failure
    AVPacket* packet = av_packet_alloc();
    size_t at = 3;
    while (at < size) {
        size_t length = size - at;
        if (length >= 2) {
            const size_t declared = data[at] | data[at + 1] << 8;
            at += 2;
            length = declared < size - at ? declared : size - at;
        } else {
            at = size - length;
        }
        std::vector<uint8_t> payload(data + at, data + at + length);  // exactly its size
        at += length;
        packet->data = payload.empty() ? nullptr : payload.data();
        packet->size = static_cast<int>(payload.size());
        ns_liveplay::liveplay_sink_packet record;
        record.media_type = decoder->get_media_type();
        record.packet = packet;
        std::vector<uint8_t> pcm(static_cast<size_t>(room));
        ns_liveplay::liveplay_frame frame;
        frame.pcm = pcm.data();
        frame.pcm_length = room;
        const int32_t result = decoder->decode(&record, &frame);
        if (frame.pcm_length < 0 || frame.pcm_length > room) std::abort();
        if (result != 0 && failing_means_empty && frame.pcm_length != 0) std::abort();
    }
    av_packet_free(&packet);
    return 0;
}
