/*
 * Carries compressed packets through a framework video source and turns them into 4:2:0 pictures
 * on the source's delivery thread. push() queues a record that owns a copy of the packet; the
 * source hands the record's bytes back to decode_packet(), which decodes, frees the copy and lets
 * fill_output() append the picture to outputs_, from where take_output() gives it away.
 * end_stream() queues records without a packet, which decode_packet() routes to drain_decoder()
 * for the pictures still held back. open() must have made a source before anything can be pushed.
 * The decoder map and the source pointer have a lock each, since both are used from more than one
 * side.
 */
#include "liveplay/video_sink.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "source/corvane_types.h"
#include "source/memory_buffer.h"

namespace ns_liveplay {
namespace {

std::atomic<video_framework_it*> g_framework{nullptr};

// Quarter turns outside 1 to 3, negative ones included, count as no rotation.
uint32_t degrees_of(int32_t rotation) {
    switch (rotation) {
        case 1:
            return 90;
        case 2:
            return 180;
        case 3:
            return 270;
        default:
            return 0;
    }
}

// The record the source hands back, read out of its bytes (which need not be aligned for
// it); null for a missing record or one of another size.
bool read_record(const void* bytes, uint32_t size, liveplay_sink_packet* record) {
    if (bytes == nullptr || size != sizeof(liveplay_sink_packet)) return false;
    std::memcpy(record, bytes, sizeof *record);
    return true;
}

// Frees the packet copy a queued record owns and clears the record's pointer to it.
void free_record_packet(void* bytes, liveplay_sink_packet* record) {
    av_packet_free(&record->packet);
    // The record is a local copy, so the pointer in the queued bytes has to be cleared as well. If
    // the same bytes come to release_packet() later, it reads null and av_packet_free() does
    // nothing, instead of freeing the packet twice.
    std::memset(static_cast<uint8_t*>(bytes) + offsetof(liveplay_sink_packet, packet), 0, sizeof record->packet);
}

// The frame buffer the decoder made the picture in, when the planes lie in it exactly in
// the frame layout; null otherwise.
Corvane::IMemoryBuffer* frame_buffer_in_layout(const liveplay_frame& frame, const i420_layout& layout) {
    Corvane::IMemoryBuffer* buffer = frame.buffer;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (buffer == nullptr || buffer->GetData(&data) != Corvane::CORVANE_OK || data == nullptr ||
        buffer->GetLength(&length) != Corvane::CORVANE_OK || length != layout.bytes)
        return nullptr;
    const i420_planes expected = planes_in(layout, data);
    // One plane starting elsewhere or one differing stride is enough to refuse: the receiver gets
    // only the buffer and the layout's dimensions, so it could not find such planes. The picture
    // is then copied.
    for (int i = 0; i < 3; ++i)
        if (frame.planes[i] != expected.planes[i] || frame.strides[i] != expected.strides[i]) return nullptr;
    // No reference is added here; fill_output() takes its own.
    return buffer;
}

// A new buffer of `allocator` with the picture copied into it in the frame layout.
int32_t copy_to_new_buffer(const liveplay_frame& frame, const i420_layout& layout,
                           Corvane::IMemoryBufferAllocator* allocator, Corvane::IMemoryBuffer** out) {
    const uint32_t bytes = static_cast<uint32_t>(layout.bytes);
    Corvane::IMemoryBuffer* buffer = nullptr;
    // The buffer arrives with one reference, which passes to the caller through out; the failure
    // path below has to release it itself.
    if (allocator->Alloc(bytes, &buffer) != Corvane::CORVANE_OK || buffer == nullptr)
        return Corvane::CORVANE_E_OUTOFMEMORY;
    uint8_t* data = nullptr;
    if (buffer->GetData(&data) != Corvane::CORVANE_OK || data == nullptr ||
        buffer->SetLength(bytes) != Corvane::CORVANE_OK) {
        buffer->Release();
        return Corvane::CORVANE_E_OUTOFMEMORY;
    }

    // Rows as long as the even width, where the plane has them (an odd width's last column
    // is the decoder's padding).
    const auto copy_plane = [](uint8_t* target, uint32_t target_stride, const uint8_t* source, int32_t source_stride,
                               uint32_t row_bytes, uint32_t rows) {
        // Keeps a row from reading into the next one: with 6 bytes wanted and a stride of 5, 5 are
        // copied. A negative stride, meaning rows stored bottom-up, skips the check, and the
        // signed multiplication below then walks backwards through memory.
        if (source_stride >= 0 && static_cast<uint32_t>(source_stride) < row_bytes) row_bytes = source_stride;
        for (uint32_t y = 0; y < rows; ++y)
            std::memcpy(target + static_cast<size_t>(y) * target_stride,
                        source + static_cast<ptrdiff_t>(y) * source_stride, row_bytes);
    };
    const i420_planes target = planes_in(layout, data);
    // Luma takes the picture's real rows, chroma half the even height. With a height of 5 and an
    // even height of 6, that is 5 luma rows and 3 rows of each chroma plane.
    const uint32_t rows[3] = {static_cast<uint32_t>(frame.height), layout.even_height / 2, layout.even_height / 2};
    const uint32_t row_bytes[3] = {layout.even_width, layout.even_width / 2, layout.even_width / 2};
    for (int i = 0; i < 3; ++i)
        copy_plane(target.planes[i], static_cast<uint32_t>(target.strides[i]), frame.planes[i], frame.strides[i],
                   row_bytes[i], rows[i]);
    *out = buffer;
    return Corvane::CORVANE_OK;
}

}  // namespace

void set_video_framework(video_framework_it* framework) {
    // Release here pairs with the acquire in get_video_framework(): a thread that sees the pointer
    // also sees everything written to the framework before it was set.
    g_framework.store(framework, std::memory_order_release);
}

video_framework_it* get_video_framework() {
    return g_framework.load(std::memory_order_acquire);
}

video_sink_t::~video_sink_t() {
    // The source goes first, because its delivery thread is what fills outputs_; the pictures
    // still waiting are released after that.
    close();
    drop_output();
}

// ---- the session's side

int32_t video_sink_t::open(const liveplay_observer_list& observers) {
    // Opening again replaces the source. close() also empties attached_, without which control()
    // would take the observers for attached and never connect them to the new source.
    close();
    video_framework_it* framework = get_video_framework();
    video_source_it* source = nullptr;
    if (framework == nullptr || framework->create_source(this, this, &source) != 0 || source == nullptr)
        return liveplay_rc::cannot_create;
    {
        std::lock_guard hold(source_lock_);
        source_ = source;
    }
    source->start();
    liveplay_observer_list attach = observers;
    attach.add = 1;
    return control(attach);
}

int32_t video_sink_t::close() {
    video_source_it* source;
    {
        std::lock_guard hold(source_lock_);
        // Taken out under the lock but stopped outside it: has_source() and set_audio_clock() see
        // null at once and need not wait while the source stops.
        source = std::exchange(source_, nullptr);
    }
    if (source != nullptr) {
        source->stop();
        source->release();
    }
    attached_.clear();
    return 0;
}

int32_t video_sink_t::push(const liveplay_sink_packet* packet) {
    if (source_ == nullptr) return liveplay_rc::cannot_create;
    if (packet == nullptr || packet->packet == nullptr) return liveplay_rc::bad_argument;
    int64_t time = packet_time_ms(packet->packet->pts, packet->info);
    // A packet without a usable time takes that of the packet before it: after one at 1200 ms, a
    // result of 0 becomes 1200.
    if (time < 1) time = last_time_;

    AVPacket* copy = av_packet_alloc();
    if (copy == nullptr) return liveplay_rc::out_of_memory;
    // The copy holds its own reference to the data, so the caller may drop its packet as soon as
    // push() returns, while the record is still queued.
    if (const int result = av_packet_ref(copy, packet->packet); result < 0) {
        av_packet_free(&copy);
        return result;
    }
    liveplay_sink_packet record = *packet;
    record.packet = copy;
    // On success the queued record owns the copy. The time is cut to 32 bits, so it wraps after
    // 2^32 ms, about 49.7 days.
    const int32_t result =
        source_->push_data(&record, sizeof record, degrees_of(packet->rotation), static_cast<uint32_t>(time));
    last_time_ = time;
    // Remembered for end_stream(), which has no packet to take it from. Only the pointer is kept,
    // so the info must outlive the end records that carry it.
    if (packet->info != nullptr) stream_info_ = packet->info;
    // A record the source did not queue is nobody's: its copy goes now.
    if (result != Corvane::CORVANE_OK) {
        av_packet_free(&copy);
    } else {
        streaming_ = true;
    }
    return result;
}

int32_t video_sink_t::end_stream(uint32_t bound_ms) {
    if (source_ == nullptr) return liveplay_rc::cannot_create;
    // Nothing was queued since the last end, so there is nothing to drain or wait for.
    if (!streaming_) return 0;
    std::vector<int32_t> types;
    {
        // Types are gathered first and pushed after the lock is released, because find_decoder()
        // on the delivery thread needs the same lock.
        std::lock_guard hold(decoders_lock_);
        for (const auto& [type, decoder] : decoders_)
            types.push_back(type);
    }
    // A record without a packet is an end: push() never queues one.
    for (const int32_t type : types) {
        liveplay_sink_packet record;
        record.media_type = type;
        record.info_size = sizeof(liveplay_stream_info);
        record.info = stream_info_;
        record.length = sizeof(AVPacket);
        const int32_t result =
            source_->push_data(&record, sizeof record, 0, static_cast<uint32_t>(last_time_));
        // streaming_ stays true on this path, so a later call tries the end again. Once all ends
        // are queued it turns false, even if the wait below runs out.
        if (result != Corvane::CORVANE_OK) return result;
    }
    streaming_ = false;
    return source_->wait_idle(bound_ms) ? 0 : liveplay_rc::out_of_range;
}

int32_t video_sink_t::resume(int32_t mode) {
    if (source_ == nullptr) return liveplay_rc::bad_argument;
    if (mode != 2) source_->start();
    return 0;
}

int32_t video_sink_t::control(const liveplay_observer_list& observers) {
    if (observers.count < 1 || observers.count > liveplay_observer_list::kMaxObservers)
        return liveplay_rc::out_of_range;
    video_framework_it* framework = get_video_framework();
    for (int32_t i = 0; i < observers.count; ++i) {
        Corvane::IVideoInput* observer = observers.observers[i];
        if (observer == nullptr) continue;
        const auto found = std::find(attached_.begin(), attached_.end(), observer);
        if (found == attached_.end() && observers.add == 1) {
            // Recorded only after connecting succeeded. A refusal ends the loop: observers before
            // this one stay attached, those after it are not tried.
            if (source_ == nullptr || framework == nullptr || !framework->connect_video(source_, observer))
                return liveplay_rc::observer_refused;
            attached_.push_back(observer);
        } else if (found != attached_.end() && observers.add == 0) {
            if (source_ != nullptr && framework != nullptr) framework->disconnect_video(source_, observer);
            attached_.erase(found);
        }
    }
    return 0;
}

// Shared ownership lets a running decode finish with its decoder even if register_decoder()
// replaces the map entry meanwhile.
std::shared_ptr<decoder_base_t> video_sink_t::find_decoder(int32_t media_type) {
    std::lock_guard hold(decoders_lock_);
    const auto found = decoders_.find(media_type);
    return found == decoders_.end() ? nullptr : found->second;
}

void video_sink_t::register_decoder(std::shared_ptr<decoder_base_t> decoder) {
    if (!decoder) return;
    const int32_t type = decoder->get_media_type();
    std::lock_guard hold(decoders_lock_);
    decoders_[type] = std::move(decoder);
}

void video_sink_t::set_audio_clock(int32_t value) {
    // Held across the call: close() needs this lock to take the source out, so it cannot release
    // it in the middle.
    std::lock_guard hold(source_lock_);
    if (source_ != nullptr) source_->set_audio_clock(static_cast<uint32_t>(value));
}

bool video_sink_t::has_source() {
    std::lock_guard hold(source_lock_);
    return source_ != nullptr;
}

// ---- the source's delivery thread

int32_t video_sink_t::decode_packet(void* bytes, uint32_t size, uint32_t rotation, uint32_t time,
                                    Corvane::IMemoryBufferAllocator* allocator) {
    liveplay_sink_packet record;
    if (!read_record(bytes, size, &record)) return Corvane::CORVANE_E_INVALIDARG;
    if (record.packet == nullptr) return drain_decoder(record, allocator);
    const std::shared_ptr<decoder_base_t> decoder = find_decoder(record.media_type);
    if (!decoder) {
        // Nothing will decode it: its packet would otherwise never be freed.
        free_record_packet(bytes, &record);
        return Corvane::CORVANE_E_FAIL;
    }

    liveplay_frame frame;
    // Set before decoding, since the decoder may write the picture straight into a buffer of this
    // allocator.
    decoder->set_frame_allocator(allocator);
    const int32_t decoded = decoder->decode(&record, &frame);
    // Freed whatever decode() answered and ahead of the returns below, so no path leaves the copy
    // behind.
    free_record_packet(bytes, &record);
    const int32_t got = decoder->get_frame(&frame);
    // The OR is negative when either value is, as the sign bit survives. A decoder that used 1500
    // bytes but holds its picture back gives 1500 and -27, which ends here as a failure without
    // output.
    if ((decoded | got) < 0) return Corvane::CORVANE_E_FAIL;
    return fill_output(frame, *decoder, record.info, allocator);
}

int32_t video_sink_t::drain_decoder(const liveplay_sink_packet& record,
                                    Corvane::IMemoryBufferAllocator* allocator) {
    const std::shared_ptr<decoder_base_t> decoder = find_decoder(record.media_type);
    if (!decoder) return Corvane::CORVANE_E_FAIL;
    decoder->set_frame_allocator(allocator);
    bool any = false;
    // Each 0 from drain() stands for one more picture, so a single end record can add several
    // entries to outputs_.
    while (decoder->drain() == 0) {
        liveplay_frame frame;
        // A picture that cannot be handed on is passed over: the ones behind it still can.
        if (decoder->get_frame(&frame) == 0 && fill_output(frame, *decoder, record.info, allocator) == 0)
            any = true;
    }
    return any ? Corvane::CORVANE_OK : Corvane::CORVANE_E_FAIL;
}

int32_t video_sink_t::fill_output(const liveplay_frame& frame, decoder_base_t& decoder,
                                  const liveplay_stream_info* info, Corvane::IMemoryBufferAllocator* allocator) {
    if (frame.width <= 0 || frame.height <= 0 || allocator == nullptr) return Corvane::CORVANE_E_FAIL;
    const uint32_t width = static_cast<uint32_t>(frame.width);
    const uint32_t height = static_cast<uint32_t>(frame.height);
    const i420_layout layout = layout_of(width, height);
    // Buffer lengths are 32-bit, so a larger layout must be refused before copy_to_new_buffer()
    // narrows the size.
    if (layout.bytes > std::numeric_limits<uint32_t>::max()) return Corvane::CORVANE_E_OUTOFMEMORY;

    // Either way one reference ends up with the output_picture: the added one for a buffer decoded
    // in place, or the one Alloc gave for a copy.
    Corvane::IMemoryBuffer* buffer = frame_buffer_in_layout(frame, layout);
    if (buffer != nullptr) {
        buffer->AddRef();  // decoded in place: handed on as it is
    } else if (const int32_t copied = copy_to_new_buffer(frame, layout, allocator, &buffer);
               copied != Corvane::CORVANE_OK) {
        return copied;
    }

    int64_t pts = 0, duration = 0;
    decoder.get_timestamps(&pts, &duration);
    int64_t time = pts == AV_NOPTS_VALUE ? -1 : packet_time_ms(pts, info);
    // A picture never starts before the previous one ends. After one at 1000 ms lasting 40,
    // next_time_ is 1040: a picture without a timestamp, or stamped 1020, gets 1040, while one
    // stamped 1100 keeps its time.
    if (time < 0 || time < next_time_) time = next_time_;
    next_time_ = time + packet_time_ms(duration, info);

    output_picture picture;
    picture.buffer = buffer;
    picture.time = time;
    picture.kind = 1;
    picture.full_range = !decoder.is_limited_range();
    // Stride and rows describe the buffer, padding included; the region carries the visible width
    // and height.
    picture.stride = layout.stride;
    picture.rows = layout.rows;
    picture.region[2] = width;
    picture.region[3] = height;
    outputs_.push_back(picture);
    return Corvane::CORVANE_OK;
}

int32_t video_sink_t::take_output(Corvane::IMemoryBuffer** buffer, uint32_t* kind, uint32_t* full_range,
                                  uint32_t size[2], uint32_t region[4], uint32_t* time) {
    if (buffer != nullptr) *buffer = nullptr;
    // Also answers 0 when nothing waits, so the caller tells the cases apart by the buffer, which
    // was set to null above.
    if (outputs_.empty()) return 0;
    const output_picture picture = outputs_.front();
    outputs_.pop_front();
    // The queue's reference moves to the caller, who must release it; a caller that passes no
    // buffer discards the picture.
    if (buffer != nullptr) {
        *buffer = picture.buffer;
    } else {
        picture.buffer->Release();
    }
    if (kind) *kind = picture.kind;
    if (full_range) *full_range = picture.full_range ? 1 : 0;
    if (size) {
        size[0] = picture.stride;
        size[1] = picture.rows;
    }
    if (region) std::copy(picture.region, picture.region + 4, region);
    if (time) *time = static_cast<uint32_t>(picture.time);
    return 0;
}

// Frees a record's packet without decoding it.
int32_t video_sink_t::release_packet(void* bytes, uint32_t size) {
    liveplay_sink_packet record;
    if (!read_record(bytes, size, &record)) return Corvane::CORVANE_E_INVALIDARG;
    free_record_packet(bytes, &record);
    return 0;
}

int32_t video_sink_t::drop_output() {
    for (const output_picture& picture : outputs_)
        picture.buffer->Release();
    outputs_.clear();
    // Without this reset, pictures of a stream whose times start lower would be pushed up to the
    // old stream's end.
    next_time_ = 0;
    return 0;
}

}  // namespace ns_liveplay
