// A source shaped like the AirPlay session's audio queue: items of 352 frames of 44.1 kHz
// stereo PCM under payload type 10, decoded by copying. Pull moves one item per call into
// the engine (skipping items refused as duplicates) and answers 0, -26 when the queue is
// empty, or -431 minus the engine's result when the engine refuses an item otherwise. Items
// are queued by the test, or made on demand by a generator up to a budget the test sets.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <numbers>
#include <vector>

#include "audio/data_sink.h"
#include "audio/playout_feeder.h"
#include "recording_sink.h"

namespace miravon::test {

constexpr int32_t kAirplayPayloadType = 10;
constexpr int kAirplayFrames = 352;
constexpr int kAirplayRate = 44100;

// The session's decode function for PCM: the payload's 16-bit samples as they are.
inline int copy_decode(void*, const uint8_t* payload, int length, int16_t* out, int capacity) {
    const int samples = std::min(length / 2, capacity);
    std::memcpy(out, payload, sizeof(int16_t) * size_t(samples));
    return samples;
}

inline PlayoutDecoderEntry airplay_decoder() {
    PlayoutDecoderEntry e{};
    e.directDecode = &copy_decode;
    e.sampleRate = kAirplayRate;
    e.channels = 2;
    e.payloadType = kAirplayPayloadType;
    return e;
}

struct queue_item {
    uint16_t sequence;
    int64_t time;
    int32_t payload_type;
    std::vector<uint8_t> payload;
};

class airplay_queue final : public IDataSink {
public:
    using insert_fn = std::function<int(const queue_item&)>;
    explicit airplay_queue(insert_fn insert) : insert_(std::move(insert)) {}

    // Queues one item of a 1 kHz sine (amplitude 0 for silence), continuing the last one.
    void queue_sine(int amplitude, int32_t payloadType = kAirplayPayloadType) {
        std::lock_guard<std::mutex> hold(mutex_);
        queue_.push_back(next_sine(amplitude, payloadType));
    }
    void queue(queue_item item) {
        std::lock_guard<std::mutex> hold(mutex_);
        queue_.push_back(std::move(item));
    }
    // While the queue is empty, Pull makes sine items of `amplitude` until `budget` items
    // were made in all.
    void generate(int amplitude, uint64_t budget) {
        std::lock_guard<std::mutex> hold(mutex_);
        amplitude_ = amplitude;
        budget_ = budget;
    }
    uint64_t made() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return made_;
    }
    size_t queued() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return queue_.size();
    }
    // Blocks handed back by the engine; each one is also counted for the generator.
    recording_sink played;
    std::function<void()> on_block;

    int Pull() override {
        for (;;) {
            queue_item item;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (queue_.empty() && made_ < budget_)
                    queue_.push_back(next_sine(amplitude_, kAirplayPayloadType));
                if (queue_.empty()) return -26;
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            const int r = insert_(item);
            if (r == 0) return 0;
            if (r != -3) return -431 - r;
        }
    }
    void ReleaseItem(void*) override {}
    int OnDeviceError(int code) override { return played.OnDeviceError(code); }
    int OnPlayoutData(int rate, int channels, int bits, const void* data, int bytes) override {
        played.OnPlayoutData(rate, channels, bits, data, bytes);
        if (on_block) on_block();
        return 0;
    }

private:
    queue_item next_sine(int amplitude, int32_t payloadType) {
        queue_item item{sequence_++, time_ms(), payloadType, std::vector<uint8_t>(kAirplayFrames * 4)};
        for (int i = 0; i < kAirplayFrames; ++i, ++frame_) {
            const double t = double(frame_) / kAirplayRate;
            const auto v =
                static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * 1000 * t)));
            std::memcpy(&item.payload[size_t(i) * 4], &v, 2);
            std::memcpy(&item.payload[size_t(i) * 4 + 2], &v, 2);
        }
        ++made_;
        return item;
    }
    int64_t time_ms() const { return 5000 + int64_t(frame_) * 1000 / kAirplayRate; }

    insert_fn insert_;
    mutable std::mutex mutex_;
    std::deque<queue_item> queue_;
    uint16_t sequence_ = 1000;
    uint64_t frame_ = 0;
    int amplitude_ = 0;
    uint64_t budget_ = 0;
    uint64_t made_ = 0;
};

}  // namespace miravon::test
