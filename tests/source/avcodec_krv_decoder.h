// A decoder with the in-house codec's decoder interface over libavcodec, for tests of what
// sits above the codec (and for the codec-loader plug-in's H.263 decoder stand-in). It takes
// the same records: an access unit of one buffer (kind 1) or of NAL units without start
// codes (kind 2), and fills the picture and its side record (sample and display aspect,
// range byte).
//
// With a buffer callback the pictures are written straight into the caller's buffers, one
// contiguous I420 block each (luma stride = the picture width), with the codec's use counts:
// a buffer the callback gave has one use per libavcodec reference, and a picture handed out
// carries one more use that passes to the caller. Without one, the planes point into the
// decoder's own frame, valid until the next call.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "codec/avc/krv_decoder.h"

namespace miravon::test {

// The NAL units of an Annex-B access unit, without their start codes (and without the zero
// bytes before the next one).
inline std::vector<std::span<const uint8_t>> split_nal_units(const std::vector<uint8_t>& au) {
    std::vector<std::span<const uint8_t>> units;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 2 < au.size(); ++i) {
        if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
        if (start != std::string::npos) {
            size_t end = i;
            while (end > start && au[end - 1] == 0)
                --end;
            units.emplace_back(au.data() + start, end - start);
        }
        start = i + 3;
        i += 2;
    }
    if (start != std::string::npos) units.emplace_back(au.data() + start, au.size() - start);
    return units;
}

class avcodec_krv_decoder final : public ns_avc::krvIDecoder {
public:
    explicit avcodec_krv_decoder(AVCodecID id) : id_(id) {}
    ~avcodec_krv_decoder() override { avcodec_krv_decoder::Uninit(); }

    ns_avc::krv_result Init(const krvDecoderInitParam* param, int) override {
        Uninit();
        buffers_ = param ? param->buffer_callback : nullptr;
        const AVCodec* codec = avcodec_find_decoder(id_);
        if (codec == nullptr || (context_ = avcodec_alloc_context3(codec)) == nullptr) return -16;
        context_->thread_count = 1;
        context_->thread_type = 0;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (buffers_ != nullptr) {
            context_->opaque = this;
            context_->get_buffer2 = &get_buffer;
        }
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        return frame_ && packet_ && avcodec_open2(context_, codec, nullptr) == 0 ? 0 : -1;
    }

    ns_avc::krv_result Uninit() override {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
        return 0;
    }

    ns_avc::krv_result Decode(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) override {
        return DecodeFrame(input, output);
    }

    ns_avc::krv_result DecodeFrame(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) override {
        if (context_ == nullptr || input == nullptr || input->descriptorCount != 1 || output == nullptr) return -1;
        const ns_util::krvBitstreamDesc& unit = input->descriptors[0];
        // NAL units before the first slice wait for it: libavcodec takes no packet without
        // a picture, where the codec takes parameter sets on their own.
        bool picture = unit.kind == 1 && unit.length > 0;  // an empty unit completes nothing
        if (unit.kind == 1) {
            bytes_.assign(unit.data, unit.data + unit.length);
        } else if (unit.kind == 2) {
            const uint8_t kStart[4] = {0, 0, 0, 1};  // no static: a unique symbol would pin the plug-in
            for (int i = 0; i < unit.count; ++i) {
                const int type = unit.entries[i].length > 0 ? unit.entries[i].data[0] & 0x1f : 0;
                picture = picture || (type >= 1 && type <= 5);
                bytes_.insert(bytes_.end(), kStart, kStart + 4);
                bytes_.insert(bytes_.end(), unit.entries[i].data, unit.entries[i].data + unit.entries[i].length);
            }
        } else {
            return -1;
        }
        if (!picture) return 0;
        bytes_.resize(bytes_.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        av_packet_unref(packet_);
        packet_->data = bytes_.data();
        packet_->size = static_cast<int>(bytes_.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        const int sent = avcodec_send_packet(context_, packet_);
        bytes_.clear();
        if (sent < 0) return -1;
        av_frame_unref(frame_);
        const int got = avcodec_receive_frame(context_, frame_);
        if (got == AVERROR(EAGAIN)) return 0;  // no picture yet
        if (got < 0) return -1;
        Describe(output);
        if (buffers_ != nullptr) {
            // The picture's use for the caller; libavcodec's own go with its references.
            buffers_->AddRefBuffer(frame_->data[0]);
            av_frame_unref(frame_);
        }
        return 0;
    }

    ns_avc::krv_result SetOption(int, const void*) override { return 0; }
    ns_avc::krv_result GetOption(int, void*) override { return 0; }
    ns_avc::krv_result SetParam(int, void*, void**) override { return 0; }

private:
    struct block {
        avcodec_krv_decoder* owner;
        int32_t width, height;
    };

    void Describe(ns_util::krvPicture* output) {
        for (int i = 0; i < 3; ++i) {
            output->plane[i] = frame_->data[i];
            output->stride[i] = frame_->linesize[i];
        }
        output->width = frame_->width;
        output->height = frame_->height;
        if (buffers_ != nullptr) {
            const auto* b = reinterpret_cast<const block*>(av_buffer_get_opaque(frame_->buf[0]));
            output->width = b->width;
            output->height = b->height;
        }
        output->region_x = output->region_y = 0;
        output->region_width = frame_->width;
        output->region_height = frame_->height;
        if (output->side_info != nullptr && output->side_info_size == ns_avc::kKrvPictureExtSize) {
            auto* side = static_cast<ns_avc::krvPictureExt*>(output->side_info);
            side->sarWidth = frame_->sample_aspect_ratio.num;
            side->sarHeight = frame_->sample_aspect_ratio.den;
            side->darWidth = frame_->sample_aspect_ratio.num * frame_->width;
            side->darHeight = frame_->sample_aspect_ratio.den * frame_->height;
            side->videoRange = frame_->color_range == AVCOL_RANGE_JPEG ? 2 : 1;
        }
    }

    // One contiguous I420 block per picture from the caller's callback, laid out as the
    // codec's own pictures are: planes one after the other, chroma stride half the luma's.
    static int get_buffer(AVCodecContext* context, AVFrame* frame, int) {
        auto* self = static_cast<avcodec_krv_decoder*>(context->opaque);
        int width = frame->width, height = frame->height;
        int align[AV_NUM_DATA_POINTERS] = {};
        avcodec_align_dimensions2(context, &width, &height, align);
        // Chroma rows at a multiple of 64 bytes suit every SIMD routine libavcodec has.
        width = (width + 127) & ~127;
        height = (height + 1) & ~1;
        const int size = width * height * 3 / 2 + 256;
        void* data = nullptr;
        int unsplit = 0;
        if (self->buffers_->GetBuffer(&data, &unsplit, size, 64) != 0 || data == nullptr) return AVERROR(ENOMEM);
        auto* b = new block{self, width, height};
        frame->buf[0] = av_buffer_create(static_cast<uint8_t*>(data), size, &release, b, 0);
        if (frame->buf[0] == nullptr) {
            self->buffers_->ReleaseBuffer(data);
            delete b;
            return AVERROR(ENOMEM);
        }
        auto* base = static_cast<uint8_t*>(data);
        frame->data[0] = base;
        frame->data[1] = base + width * height;
        frame->data[2] = frame->data[1] + (width / 2) * (height / 2);
        frame->linesize[0] = width;
        frame->linesize[1] = frame->linesize[2] = width / 2;
        return 0;
    }

    static void release(void* opaque, uint8_t* data) {
        auto* b = static_cast<block*>(opaque);
        b->owner->buffers_->ReleaseBuffer(data);
        delete b;
    }

    AVCodecID id_;
    ns_util::krvIBufferCallBack* buffers_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<uint8_t> bytes_;
};

}  // namespace miravon::test
