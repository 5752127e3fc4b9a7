// A small transcode plug-in over libavcodec for tests of the receiver video source, with
// the calls the media session's video sink answers: packet records of 56 bytes that own a
// packet copy, H.264 decoded into I420 buffers from the source's allocator (width and height
// rounded up to even and then to 16, the visible picture at the top left), presentation
// times that never go back, and counts of what it was asked.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "source/frame_keys.h"
#include "source/miravon_video_source.h"

namespace miravon::test {

// What the source queues: the session's record of one access unit.
struct test_packet_record {
    AVPacket* packet;    // the record's own copy, freed by decode or dispose
    int32_t media_type;  // 256: an H.264 access unit
    int32_t rotation;    // quarter turns
    int64_t time;        // presentation time, milliseconds
    int64_t duration;    // milliseconds
    uint8_t reserved[24];
};
// With 8-byte pointers the fields add up to 8 + 4 + 4 + 8 + 8 + 24 = 56, and read_record accepts a
// record only at exactly this size.
static_assert(sizeof(test_packet_record) == 56);

inline constexpr int32_t kH264MediaType = 256;

// A record of a copy of `unit` at `time` milliseconds, lasting `duration`.
inline test_packet_record make_packet_record(const std::vector<uint8_t>& unit, int64_t time,
                                             int64_t duration = 33) {
    // The record is a plain struct without a destructor, so its packet lives until the bytes go
    // through decode_packet or release_packet.
    test_packet_record record{};
    record.packet = av_packet_alloc();
    if (record.packet != nullptr && av_new_packet(record.packet, static_cast<int>(unit.size())) == 0) {
        std::memcpy(record.packet->data, unit.data(), unit.size());
        record.packet->pts = time;
    }
    record.media_type = kH264MediaType;
    record.time = time;
    record.duration = duration;
    return record;
}

// decode_packet leaves at most one picture in output_, and take_output hands it on. The decoder,
// output_ and next_time_ have no lock, so calls that touch them must not overlap; only the
// positions are guarded and the counters atomic.
class h264_test_plugin final : public Corvane::IMiravonVideoSourceTranscodePlugin,
                               public Corvane::IMiravonVideoSourceObserver_RealTime {
public:
    h264_test_plugin() {
        if (const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264)) {
            context_ = avcodec_alloc_context3(codec);
            if (context_ != nullptr) {
                context_->thread_count = 1;  // a picture per access unit, no frame-thread delay
                // Packet times are in milliseconds, as make_packet_record writes them.
                context_->pkt_timebase = AVRational{1, 1000};
                // Freeing also nulls context_, so a failed open shows in usable().
                if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
            }
        }
        frame_ = av_frame_alloc();
    }
    ~h264_test_plugin() {
        drop_output();
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    // A copy would free the same decoder and release the same buffer a second time.
    h264_test_plugin(const h264_test_plugin&) = delete;
    h264_test_plugin& operator=(const h264_test_plugin&) = delete;

    bool usable() const { return context_ != nullptr && frame_ != nullptr; }

    int32_t check_result = Corvane::CORVANE_OK;
    // decodes counts refused calls too, while disposes counts only records of the right size. The
    // destructor itself adds one to drops.
    std::atomic<int> checks{0}, decodes{0}, disposes{0}, drops{0};

    int32_t check() override {
        ++checks;
        return check_result;
    }

    // Only the waiting picture is discarded; the decoder's state and next_time_ stay, so later
    // pictures still follow the earlier ones in time.
    int32_t drop_output() override {
        ++drops;
        clear_output();
        return Corvane::CORVANE_OK;
    }

    // The time comes from the record, and the rotation and time arguments are not used. A call
    // refused before the send leaves the packet in the record, so the caller still has to release
    // it.
    int32_t decode_packet(void* bytes, uint32_t size, uint32_t rotation, uint32_t time,
                          Corvane::IMemoryBufferAllocator* allocator) override {
        ++decodes;
        test_packet_record record;
        if (!read_record(bytes, size, &record)) return Corvane::CORVANE_E_INVALIDARG;
        if (record.media_type != kH264MediaType || !usable()) return Corvane::CORVANE_E_FAIL;
        const int sent = avcodec_send_packet(context_, record.packet);
        // The decoder holds its own reference to the data after the send, so the packet can go
        // now, whether or not the send succeeded.
        free_packet(bytes, &record);
        // An access unit that yields no picture yet counts as a failure too.
        if (sent < 0 || avcodec_receive_frame(context_, frame_) < 0) return Corvane::CORVANE_E_FAIL;
        const int32_t result = store_output(record, allocator);
        av_frame_unref(frame_);
        return result;
    }

    // With no picture waiting the call still succeeds: the buffer is null and the other results
    // are left untouched.
    int32_t take_output(Corvane::IMemoryBuffer** buffer, uint32_t* kind, uint32_t* full_range,
                        uint32_t size[2], uint32_t region[4], uint32_t* time) override {
        *buffer = nullptr;
        if (output_.buffer == nullptr) return Corvane::CORVANE_OK;
        *buffer = output_.buffer;
        *kind = Corvane::VideoPixelFormat_I420;
        *full_range = output_.full_range;
        // These are the padded dimensions, and region holds the visible part: a 1920x1080 picture
        // gives size 1920, 1088 and region 0, 0, 1920, 1080.
        size[0] = output_.stride;
        size[1] = output_.rows;
        std::copy(std::begin(output_.region), std::end(output_.region), region);
        *time = output_.time;
        // The reference now belongs to the caller, so clear_output must not find the pointer and
        // release it.
        output_.buffer = nullptr;
        return Corvane::CORVANE_OK;
    }

    // A record that was already decoded has a null packet; freeing it does nothing, but the call
    // still counts as a dispose.
    int32_t release_packet(void* bytes, uint32_t size) override {
        test_packet_record record;
        if (!read_record(bytes, size, &record)) return Corvane::CORVANE_E_INVALIDARG;
        ++disposes;
        free_packet(bytes, &record);
        return Corvane::CORVANE_OK;
    }

    int32_t on_media_position(uint32_t position) override {
        std::lock_guard hold(positions_lock_);
        positions_.push_back(position);
        return Corvane::CORVANE_OK;
    }
    std::vector<uint32_t> positions() {
        std::lock_guard hold(positions_lock_);
        return positions_;
    }

private:
    struct output_state {
        Corvane::IMemoryBuffer* buffer = nullptr;  // one reference while waiting
        uint32_t full_range = 0;
        uint32_t stride = 0, rows = 0;
        uint32_t region[4] = {};
        uint32_t time = 0;
    };

    static bool read_record(const void* bytes, uint32_t size, test_packet_record* record) {
        if (bytes == nullptr || size != sizeof(test_packet_record)) return false;
        // Copied out because the bytes need not be aligned for the struct. The copy shares its
        // packet pointer with the original.
        std::memcpy(record, bytes, sizeof *record);
        return true;
    }
    static void free_packet(void* bytes, test_packet_record* record) {
        av_packet_free(&record->packet);
        // The pointer in the caller's bytes is cleared as well, so a later release_packet on them
        // cannot free the packet twice.
        std::memset(static_cast<uint8_t*>(bytes) + offsetof(test_packet_record, packet), 0,
                    sizeof record->packet);
    }
    void clear_output() {
        if (output_.buffer != nullptr) output_.buffer->Release();
        output_ = {};
    }
    static uint32_t round_up(uint32_t value, uint32_t multiple) {
        // Integer division drops the remainder: 1080 to a multiple of 16 is 1095 / 16 = 68, times
        // 16 = 1088.
        return (value + multiple - 1) / multiple * multiple;
    }

    // The previous picture and next_time_ change only after the new buffer is obtained, so a
    // failure here leaves both as they were.
    int32_t store_output(const test_packet_record& record, Corvane::IMemoryBufferAllocator* allocator) {
        // Both formats share the 8-bit 4:2:0 layout; the second one implies full range.
        if (frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P)
            return Corvane::CORVANE_E_FAIL;
        const auto width = static_cast<uint32_t>(frame_->width),
                   height = static_cast<uint32_t>(frame_->height);
        const uint32_t even_width = round_up(width, 2), even_height = round_up(height, 2);
        const uint32_t stride = round_up(even_width, 16), rows = round_up(even_height, 16);
        // One luma plane and two quarter-size chroma planes: 1920 * 1088 * 3 / 2 = 3133440 bytes.
        const uint32_t bytes = stride * rows * 3 / 2;
        Corvane::IMemoryBuffer* buffer = nullptr;
        if (allocator == nullptr || allocator->Alloc(bytes, &buffer) != Corvane::CORVANE_OK ||
            buffer == nullptr)
            return Corvane::CORVANE_E_OUTOFMEMORY;
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        buffer->SetLength(bytes);
        // Padding to the right of and below the picture gets a fixed value instead of whatever the
        // buffer held.
        std::memset(data, 0, bytes);
        const auto copy = [&](int plane, uint8_t* to, uint32_t to_stride, uint32_t w, uint32_t h) {
            for (uint32_t y = 0; y < h; ++y)
                std::memcpy(to + static_cast<size_t>(y) * to_stride,
                            frame_->data[plane] + static_cast<ptrdiff_t>(y) * frame_->linesize[plane], w);
        };
        // For an odd height the extra luma row stays zero, while chroma is rounded up: a height of
        // 5 copies 5 luma rows and 3 chroma rows.
        copy(0, data, stride, even_width, height);
        copy(1, data + stride * rows, stride / 2, even_width / 2, even_height / 2);
        // For 1920x1088 the second plane starts at 2088960 and the third 960 * 544 = 522240 bytes
        // later, at 2611200.
        copy(2, data + stride * rows + (stride / 2) * (rows / 2), stride / 2, even_width / 2,
             even_height / 2);

        // A picture nobody took is released here, since there is room for only one.
        clear_output();
        output_.buffer = buffer;
        output_.full_range = frame_->format == AV_PIX_FMT_YUVJ420P || frame_->color_range == AVCOL_RANGE_JPEG;
        output_.stride = stride;
        output_.rows = rows;
        output_.region[2] = width;
        output_.region[3] = height;
        // Pictures never go back in time: a time before the end of the previous one is raised.
        const int64_t time = std::max(frame_->best_effort_timestamp, next_time_);
        output_.time = static_cast<uint32_t>(time);
        // After a picture at 0 lasting 33, one stamped 20 goes out at 33 and the next no earlier
        // than 66. A missing timestamp is a huge negative number, so it takes next_time_ as well.
        next_time_ = time + record.duration;
        return Corvane::CORVANE_OK;
    }

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    output_state output_;
    int64_t next_time_ = 0;
    std::mutex positions_lock_;
    std::vector<uint32_t> positions_;
};

}  // namespace miravon::test
