// The media session's picture decoder on what a sender streams: H.264 access units of the
// mirroring stream and JPEG pictures, one packet a call, with or without a frame allocator
// (decoding straight into the receiver's frame buffers).
//
// The first byte: bit 0 JPEG (else H.264), bit 1 a frame allocator, bit 2 every packet is
// flushed after. Then packets, each a 16-bit big-endian length and that many bytes.
// What must hold: every picture handed out has a positive size and strides that hold its rows,
// and one that lies in a frame buffer lies inside it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "liveplay/decoder_base.h"
#include "liveplay/ff_videodec.h"
#include "source/frame_attributes.h"

namespace {

const bool kQuiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
}();

void check_picture(const ns_liveplay::liveplay_frame& f) {
    if (f.width <= 0 || f.height <= 0 || f.strides[0] < f.width || f.strides[1] < (f.width + 1) / 2 ||
        f.strides[2] < (f.width + 1) / 2 || !f.planes[0] || !f.planes[1] || !f.planes[2])
        std::abort();
    if (!f.buffer) return;
    // A picture in a frame buffer lies inside it; where the frame layout of its size does not
    // place its planes (a cropped picture starts inside its rows), its taker copies it.
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    if (f.buffer->GetBase(&data) != Corvane::CORVANE_OK ||
        f.buffer->GetCapacity(&capacity) != Corvane::CORVANE_OK)
        std::abort();
    const int32_t widths[3] = {f.width, (f.width + 1) / 2, (f.width + 1) / 2};
    const int32_t rows[3] = {f.height, (f.height + 1) / 2, (f.height + 1) / 2};
    for (int i = 0; i < 3; ++i) {
        const uint8_t* end = f.planes[i] + static_cast<ptrdiff_t>(f.strides[i]) * (rows[i] - 1) + widths[i];
        if (f.planes[i] < data || end > data + capacity) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !kQuiet) return 0;
    const uint8_t mode = data[0];
    const int32_t type = (mode & 1) ? liveplay_media::jpeg : liveplay_media::h264;
    ns_liveplay::ff_videodec_t decoder;
    if (decoder.init(type, nullptr) != 0) std::abort();
    Corvane::IMemoryBufferAllocator* allocator = nullptr;
    if ((mode & 2) && !Corvane::CreateRecyclableFrameAllocator("video decoder fuzzer", &allocator))
        std::abort();
    if (allocator) decoder.set_frame_allocator(allocator);

    static const ns_liveplay::liveplay_stream_info kInfo;
    AVPacket* packet = av_packet_alloc();
    std::vector<uint8_t> bytes;
    for (size_t at = 1; at + 2 <= size;) {
        const size_t length = std::min<size_t>(data[at] << 8 | data[at + 1], size - at - 2);
        // The decoder library reads up to its padding past a packet's end.
        bytes.assign(data + at + 2, data + at + 2 + length);
        bytes.resize(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        at += 2 + length;
        packet->data = bytes.data();
        packet->size = static_cast<int>(length);
        packet->pts = static_cast<int64_t>(at);
        ns_liveplay::liveplay_sink_packet record;
        record.media_type = type;
        record.info_size = sizeof kInfo;
        record.info = &kInfo;
        record.packet = packet;
        record.length = sizeof(AVPacket);
        ns_liveplay::liveplay_frame frame;
        if (decoder.decode(&record, &frame) >= 0 && decoder.get_frame(&frame) == 0) check_picture(frame);
        if (mode & 4) decoder.flush();
    }
    av_packet_free(&packet);
    decoder.release();
    if (allocator) allocator->Release();
    return 0;
}
