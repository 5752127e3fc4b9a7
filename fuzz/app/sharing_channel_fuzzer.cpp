// The shared-memory channel to the meeting client, whose audio ring header and slot states the
// client writes too: a script of audio items, of frames, and of the client's own writes into
// the ring, over mappings of the real sizes held in heap memory (so that every byte written
// outside them is caught).
//
// Each step is an operation byte and what it reads:
//   0  an audio item: rate (2 bytes), channels, bits (1 byte each), a 16-bit length and the
//      samples, cut short at the end of the input
//   1  the client writes 4 bytes at one of the header's 16 bytes (the next byte, modulo 16)
//   2  the client writes a slot's state: a slot number (2 bytes) and the state (2 bytes)
//   3  audio on or off (the next byte's low bit); 4 the audio mapping goes and comes back
//   5  an I420 frame: width and height (1 byte each), a valid rectangle (4 signed bytes, or
//      none where the first is -128), and the pixel bytes the buffer holds (a 16-bit length)
//   6  video on or off (the next byte's low bit); 7 the video mapping goes
// What must hold: nothing is written outside the mappings; every offset the channel leaves in
// the ring's header is a slot boundary inside the ring; a frame record never claims more
// pixels than the video mapping holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/mv_sharing_data_handler.h"
#include "fake_frame.h"
#include "os/byte_order.h"

namespace {

class quiet_client final : public mv_sharing_data_sink {
public:
    int32_t on_data(const uint8_t*, uint32_t) override { return 0; }
    int32_t on_notify(int32_t, int32_t, const uint8_t*, uint32_t) override { return 0; }
};

// The mappings' memory, made once: 64 MiB and 256 KiB.
std::vector<uint8_t>& video_memory() {
    static std::vector<uint8_t> v(kVideoMappingBytes);
    return v;
}
std::vector<uint8_t>& audio_memory() {
    static std::vector<uint8_t> a(kAudioMappingBytes);
    return a;
}

class heap_channel final : public mv_sharing_data_handler {
public:
    using mv_sharing_data_handler::mv_sharing_data_handler;

    bool create_video_mapping() override {
        std::lock_guard lock(video_lock_);
        video_view_ = video_memory().data();
        video_view_size_ = video_memory().size();
        pixels_written_ = pixels_known_ = 0;
        picture_ = region_ = {};
        sequence_ = 0;
        forget_frame();
        video_ready_ = true;
        return true;
    }
    void release_video_mapping() override {
        std::lock_guard lock(video_lock_);
        video_ready_ = false;
        video_view_ = nullptr;
        video_view_size_ = 0;
        forget_frame();
    }
    bool create_audio_mapping() override {
        std::lock_guard lock(audio_lock_);
        audio_ready_ = true;
        first_audio_item_ = true;
        return true;
    }
    void release_audio_mapping() override {
        std::lock_guard lock(audio_lock_);
        audio_ready_ = false;
    }
    uint8_t* audio_view() override { return audio_ready_ ? audio_memory().data() : nullptr; }
    size_t audio_view_size() override { return audio_ready_ ? audio_memory().size() : 0; }
    ~heap_channel() override { forget_frame(); }

    bool audio_ready() const { return audio_ready_; }
    bool first_item() const { return first_audio_item_; }
};

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at;
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
    std::vector<uint8_t> take(size_t n) {
        n = std::min(n, size - at);
        std::vector<uint8_t> out(data + at, data + at + n);
        at += n;
        return out;
    }
};

bool slot_boundary(uint32_t offset) {
    return offset >= kAudioRingStart && offset <= kAudioMappingBytes - kAudioSlotBytes &&
           (offset - kAudioRingStart) % kAudioSlotBytes == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quiet_client client;
    auto channel = std::make_unique<heap_channel>(&client);
    std::vector<std::unique_ptr<miravon::test::fake_frame>> frames;
    reader in{data, size, 0};
    uint8_t* ring = audio_memory().data();
    while (in.at < size && frames.size() < 32) {
        switch (in.u8() & 7) {
            case 0: {
                liveplay_audio_item item;
                item.rate = in.u16();
                item.channels = in.u8();
                item.bits = in.u8();
                const std::vector<uint8_t> samples = in.take(in.u16());
                item.data = samples.data();
                item.length = static_cast<int32_t>(samples.size());
                // A header the channel can trust (or the one it writes first) stays one.
                const bool trusted = channel->first_item() || (slot_boundary(os::load_le32(ring)) &&
                                                               slot_boundary(os::load_le32(ring + 4)) &&
                                                               slot_boundary(os::load_le32(ring + 12)));
                channel->audio_item(item);
                if (channel->audio_ready() && channel->audio_on() && trusted && !channel->first_item() &&
                    (!slot_boundary(os::load_le32(ring)) || !slot_boundary(os::load_le32(ring + 12))))
                    std::abort();
                break;
            }
            case 1: {
                const uint8_t at = in.u8() % 13;
                const std::vector<uint8_t> value = in.take(4);
                if (!value.empty()) std::memcpy(ring + at, value.data(), value.size());
                break;
            }
            case 2: {
                const size_t slot = in.u16() % ((kAudioMappingBytes - kAudioRingStart) / kAudioSlotBytes);
                const uint16_t state = in.u16();
                std::memcpy(ring + kAudioRingStart + slot * kAudioSlotBytes + 18, &state, 2);
                break;
            }
            case 3:
                channel->set_audio_on((in.u8() & 1) != 0);
                break;
            case 4:
                channel->release_audio_mapping();
                channel->create_audio_mapping();
                break;
            case 5: {
                auto frame = std::make_unique<miravon::test::fake_frame>();
                const uint32_t w = in.u8(), h = in.u8();
                frame->size = std::make_pair(w, h);
                const auto x = static_cast<int8_t>(in.u8());
                const auto y = static_cast<int8_t>(in.u8());
                const auto rw = static_cast<int8_t>(in.u8());
                const auto rh = static_cast<int8_t>(in.u8());
                if (x != -128) frame->set_valid_rect(x, y, rw, rh);
                frame->buffer.bytes = in.take(in.u16());
                channel->on_video_frame(frame.get());
                frames.push_back(std::move(frame));
                const uint32_t image = os::load_le32(video_memory().data() + 52);  // the record's image size
                if (uint64_t{image} + kFrameHeaderBytes > kVideoMappingBytes) std::abort();
                break;
            }
            case 6:
                channel->set_video_on((in.u8() & 1) != 0);
                break;
            default:
                channel->release_video_mapping();
                break;
        }
    }
    channel.reset();  // gives its frame back before the frames go
    return 0;
}
