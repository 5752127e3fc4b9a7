#include "liveplay/ff_videodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace ns_liveplay {
namespace {

AVCodecID codec_of(int32_t media_type) {
    switch (media_type) {
        case liveplay_media::aac_lc:
            return AV_CODEC_ID_AAC;
        case liveplay_media::h264:
        case liveplay_media::h264_other:
            return AV_CODEC_ID_H264;
        case liveplay_media::jpeg:
            return AV_CODEC_ID_MJPEG;
        default:
            return AV_CODEC_ID_NONE;
    }
}

bool planar_420(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// The layout swscale is asked to read, and whether its samples use the full range: the
// full-range ("J") layouts are named by their plain twins and their range.
std::pair<AVPixelFormat, bool> plain_layout(const AVFrame& frame) {
    const bool full = frame.color_range == AVCOL_RANGE_JPEG;
    switch (frame.format) {
        case AV_PIX_FMT_YUVJ422P:
            return {AV_PIX_FMT_YUV422P, true};
        case AV_PIX_FMT_YUVJ444P:
            return {AV_PIX_FMT_YUV444P, true};
        case AV_PIX_FMT_YUVJ440P:
            return {AV_PIX_FMT_YUV440P, true};
        case AV_PIX_FMT_YUVJ411P:
            return {AV_PIX_FMT_YUV411P, true};
        default:
            return {static_cast<AVPixelFormat>(frame.format), full};
    }
}

void release_frame_buffer(void* buffer, uint8_t*) {
    static_cast<Corvane::IMemoryBuffer*>(buffer)->Release();
}

// A buffer of `allocator` holding `frame` in the frame layout of the context's picture size,
// or false where that layout does not meet what the decoder needs of its buffers.
bool frame_buffer_for(AVCodecContext& context, AVFrame& frame, Corvane::IMemoryBufferAllocator& allocator) {
    if (context.width <= 0 || context.height <= 0 || frame.width <= 0 || frame.height <= 0) return false;
    const i420_layout layout = layout_of(static_cast<uint32_t>(context.width), static_cast<uint32_t>(context.height));
    // What the decoder writes: the coded picture, whole macroblocks.
    const int written_width = std::max(frame.width, context.coded_width);
    const int written_height = std::max(frame.height, context.coded_height);
    if (static_cast<uint32_t>(written_width) > layout.stride || static_cast<uint32_t>(written_height) > layout.rows)
        return false;
    // What it may read: rows up to the aligned height (past a plane's end they are the next
    // plane's, past the last plane's the tail below), and plane rows and starts at the
    // alignment its SIMD code loads with.
    int aligned_width = frame.width, aligned_height = frame.height;
    int linesize_align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(&context, &aligned_width, &aligned_height, linesize_align);
    const uint32_t alignment = static_cast<uint32_t>(av_cpu_max_align());
    uint32_t allocator_alignment = 0;
    if (static_cast<uint32_t>(aligned_width) > layout.stride || layout.stride % linesize_align[0] != 0 ||
        (layout.stride / 2) % linesize_align[1] != 0 || (layout.stride / 2) % linesize_align[2] != 0 ||
        allocator.GetAlignment(&allocator_alignment) != Corvane::CORVANE_OK || allocator_alignment < alignment)
        return false;
    const uint32_t rows_beyond = static_cast<uint32_t>(std::max(aligned_height, 0)) > layout.rows
                                     ? static_cast<uint32_t>(aligned_height) - layout.rows
                                     : 0;
    const uint64_t tail = static_cast<uint64_t>(layout.stride) * (rows_beyond + 2) + alignment;
    const uint64_t capacity = layout.bytes + tail;
    if (capacity > UINT32_MAX) return false;

    Corvane::IMemoryBuffer* buffer = nullptr;
    uint8_t* data = nullptr;
    if (allocator.Alloc(static_cast<uint32_t>(capacity), &buffer) != Corvane::CORVANE_OK || buffer == nullptr)
        return false;
    if (buffer->GetData(&data) != Corvane::CORVANE_OK || data == nullptr ||
        reinterpret_cast<uintptr_t>(data) % alignment != 0 ||
        buffer->SetLength(static_cast<uint32_t>(layout.bytes)) != Corvane::CORVANE_OK) {
        buffer->Release();
        return false;
    }
    frame.buf[0] = av_buffer_create(data, static_cast<size_t>(capacity), release_frame_buffer, buffer, 0);
    if (frame.buf[0] == nullptr) {
        buffer->Release();
        return false;
    }
    const i420_planes planes = planes_in(layout, data);
    for (int i = 0; i < 3; ++i) {
        frame.data[i] = planes.planes[i];
        frame.linesize[i] = planes.strides[i];
    }
    frame.extended_data = frame.data;
    // Marks the picture as ours: the buffer's own reference carries the same pointer.
    frame.opaque = buffer;
    return true;
}

}  // namespace

ff_videodec_t::ff_videodec_t() {
    media_type_ = liveplay_media::h264_other;
}

ff_videodec_t::~ff_videodec_t() {
    ff_videodec_t::release();
}

int32_t ff_videodec_t::init(int32_t media_type, void* lock) {
    if (initialised_) return 0;
    if (media_type < 1) return liveplay_rc::bad_argument;
    owns_context_ = true;
    media_type_ = media_type;
    const AVCodec* codec = avcodec_find_decoder(codec_of(media_type));
    if (codec == nullptr) return liveplay_rc::codec_no_decoder;
    context_ = avcodec_alloc_context3(codec);
    if (context_ == nullptr) return liveplay_rc::codec_no_context;
    // Guess at damaged streams rather than give up on them; these are set before opening,
    // where the decoder takes them.
    context_->workaround_bugs = FF_BUG_AUTODETECT;
    context_->error_concealment = FF_EC_GUESS_MVS | FF_EC_DEBLOCK;
    if (codec->type == AVMEDIA_TYPE_VIDEO && (codec->capabilities & AV_CODEC_CAP_DR1) != 0) {
        context_->opaque = this;
        context_->get_buffer2 = &ff_videodec_t::get_buffer;
        // Decoding runs on the caller's thread alone; slices would be the only threading
        // allowed, so that buffers are always asked for on that thread.
        context_->thread_type = FF_THREAD_SLICE;
    }
    int result;
    if (lock != nullptr) {
        std::lock_guard hold(*static_cast<std::mutex*>(lock));
        result = avcodec_open2(context_, codec, nullptr);
    } else {
        result = avcodec_open2(context_, codec, nullptr);
    }
    if (result < 0) return liveplay_rc::codec_open_error(result);
    initialised_ = true;
    return result;
}

int32_t ff_videodec_t::release() {
    if (owns_context_) avcodec_free_context(&context_);
    context_ = nullptr;
    owns_context_ = false;
    av_frame_free(&frame_);
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    scaler_format_ = -1;
    av_freep(&convert_buffer_);
    convert_size_ = 0;
    got_frame_ = 0;
    initialised_ = false;
    allocator_.Reset();
    return 0;
}

void ff_videodec_t::set_frame_allocator(Corvane::IMemoryBufferAllocator* allocator) {
    if (allocator == allocator_.get()) return;
    if (allocator != nullptr) allocator->AddRef();
    allocator_ = Corvane::CTvnPtr<Corvane::IMemoryBufferAllocator>(allocator);
}

int ff_videodec_t::get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
    const auto* self = static_cast<const ff_videodec_t*>(context->opaque);
    if (self != nullptr && self->allocator_ && planar_420(frame->format) &&
        frame_buffer_for(*context, *frame, *self->allocator_.get()))
        return 0;
    return avcodec_default_get_buffer2(context, frame, flags);
}

Corvane::IMemoryBuffer* ff_videodec_t::frame_buffer_of_picture() const {
    if (frame_->opaque == nullptr || frame_->buf[0] == nullptr || frame_->buf[1] != nullptr ||
        av_buffer_get_opaque(frame_->buf[0]) != frame_->opaque)
        return nullptr;
    return static_cast<Corvane::IMemoryBuffer*>(frame_->opaque);
}

int32_t ff_videodec_t::flush() {
    if (context_ != nullptr) avcodec_flush_buffers(context_);
    draining_ = false;
    return 0;
}

int32_t ff_videodec_t::drain() {
    got_frame_ = 0;
    if (context_ == nullptr) return liveplay_rc::no_frame;
    if (frame_ == nullptr && (frame_ = av_frame_alloc()) == nullptr) return liveplay_rc::bad_argument;
    // The end of the stream: from here the decoder gives up what it holds back, in order.
    if (!draining_) {
        draining_ = true;
        avcodec_send_packet(context_, nullptr);
    }
    if (avcodec_receive_frame(context_, frame_) == 0) {
        got_frame_ = 1;
        limited_range_ = context_->color_range == AVCOL_RANGE_MPEG;
        return 0;
    }
    // All given up: the decoder takes the next stream from its start.
    avcodec_flush_buffers(context_);
    draining_ = false;
    return liveplay_rc::no_frame;
}

int32_t ff_videodec_t::decode(const liveplay_sink_packet* packet, liveplay_frame* frame) {
    if (packet == nullptr || packet->packet == nullptr || packet->info == nullptr) return liveplay_rc::bad_argument;
    if (context_ == nullptr) return liveplay_rc::bad_argument;
    if (frame_ == nullptr && (frame_ = av_frame_alloc()) == nullptr) return liveplay_rc::bad_argument;
    got_frame_ = 0;
    ++decoded_count_;
    // A drain left unfinished ends its stream here: the packet begins a new one.
    if (draining_) ff_videodec_t::flush();

    int result = avcodec_send_packet(context_, packet->packet);
    if (result == AVERROR(EAGAIN)) {
        // A picture is still waiting in the decoder: it is this call's, and the packet
        // goes in behind it.
        result = avcodec_receive_frame(context_, frame_);
        if (result == 0) got_frame_ = 1;
        result = avcodec_send_packet(context_, packet->packet);
    } else if (result >= 0) {
        const int received = avcodec_receive_frame(context_, frame_);
        if (received == 0) {
            got_frame_ = 1;
        } else if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
            result = received;
        }
    }
    limited_range_ = context_->color_range == AVCOL_RANGE_MPEG;
    if (result < 0) {
        got_frame_ = 0;
        return result;
    }
    return packet->packet->size;
}

int32_t ff_videodec_t::get_frame(liveplay_frame* out) {
    if (!got_frame_ || frame_ == nullptr || out == nullptr) return liveplay_rc::no_frame;
    out->buffer = nullptr;
    if (planar_420(frame_->format)) {
        for (int i = 0; i < 3; ++i) {
            out->planes[i] = frame_->data[i];
            out->strides[i] = frame_->linesize[i];
        }
        out->buffer = frame_buffer_of_picture();
    } else if (const int32_t result = convert(out); result < 0) {
        return result;
    }
    out->media_type = liveplay_media::i420;
    out->width = frame_->width;
    out->height = frame_->height;
    pts_ = frame_->best_effort_timestamp;
    duration_ = frame_->pkt_duration;
    return 0;
}

// Any other layout becomes planar 4:2:0. The samples keep the range the picture is flagged
// with (is_limited_range), so a full-range JPEG in 4:4:4 does not come out squeezed into the
// limited range while still flagged full.
int32_t ff_videodec_t::convert(liveplay_frame* out) {
    const int width = frame_->width;
    const int height = frame_->height;
    const bool full_range = !limited_range_;
    if (scaler_ == nullptr || width != scaler_width_ || height != scaler_height_ || frame_->format != scaler_format_ ||
        full_range != scaler_full_range_) {
        sws_freeContext(scaler_);
        const auto [layout, source_full] = plain_layout(*frame_);
        scaler_ = sws_getContext(width, height, layout, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                 nullptr, nullptr);
        scaler_format_ = -1;
        if (scaler_ == nullptr) return liveplay_rc::out_of_memory;
        const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
        sws_setColorspaceDetails(scaler_, coefficients, source_full ? 1 : 0, coefficients, full_range ? 1 : 0, 0,
                                 1 << 16, 1 << 16);
        scaler_width_ = width;
        scaler_height_ = height;
        scaler_format_ = frame_->format;
        scaler_full_range_ = full_range;
    }

    const int luma_stride = frame_->linesize[0];
    const int chroma_stride = luma_stride / 2;
    const int chroma_rows = (height + 1) / 2;
    const size_t needed = static_cast<size_t>(luma_stride) * static_cast<size_t>(height) +
                          2 * static_cast<size_t>(chroma_stride) * static_cast<size_t>(chroma_rows);
    if (needed > convert_size_) {
        av_freep(&convert_buffer_);
        convert_size_ = 0;
        convert_buffer_ = static_cast<uint8_t*>(av_malloc(needed));
        if (convert_buffer_ == nullptr) return liveplay_rc::no_buffer;
        convert_size_ = needed;
    }
    uint8_t* planes[4] = {convert_buffer_, nullptr, nullptr, nullptr};
    planes[1] = planes[0] + static_cast<size_t>(luma_stride) * static_cast<size_t>(height);
    planes[2] = planes[1] + static_cast<size_t>(chroma_stride) * static_cast<size_t>(chroma_rows);
    const int strides[4] = {luma_stride, chroma_stride, chroma_stride, 0};
    if (sws_scale(scaler_, frame_->data, frame_->linesize, 0, height, planes, strides) < 1)
        return liveplay_rc::codec_scale_failed;
    for (int i = 0; i < 3; ++i) {
        out->planes[i] = planes[i];
        out->strides[i] = strides[i];
    }
    return 0;
}

int32_t ff_videodec_t::get_timestamps(int64_t* pts, int64_t* duration) {
    if (pts) *pts = pts_;
    if (duration) *duration = duration_;
    return 0;
}

}  // namespace ns_liveplay
