// An engine that plays a 1.085 s 1 kHz test tone (136 AirPlay items) on the output device a
// factory makes: the source's generator stays a few items ahead of the device, as a sender
// sends them, and the test hears when the first silent block after the whole tone has gone
// to the device.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "airplay_queue.h"
#include "audio/sarvo_playback.h"

namespace miravon::test {

class tone_engine {
public:
    static constexpr int kAmplitude = 10000;
    static constexpr uint64_t kItems = 136;  // 136 × 352 frames at 44.1 kHz: 1.085 s
    static constexpr int kDeviceRate = 48000;  // of the blocks the feeder hands the device

    explicit tone_engine(CSarvoPlayback::DeviceFactory factory)
        : engine_(std::make_unique<CSarvoPlayback>(std::move(factory))) {
        source.generate(kAmplitude, 3);
        source.on_block = [this] {
            const size_t played = source.played.block_count();
            source.generate(kAmplitude, std::min<uint64_t>(kItems, 5 + played * 441 / 352));
            const auto last = source.played.last_block();
            const bool silent =
                std::all_of(last.data.begin(), last.data.end(), [](uint8_t b) { return b == 0; });
            std::lock_guard<std::mutex> hold(mutex_);
            if (!silent) started_ = true;
            if (silent && started_ && source.made() == kItems) done_ = true;
            changed_.notify_all();
        };
    }
    // The engine goes before the source that its play thread calls.
    ~tone_engine() { engine_.reset(); }

    // Init on the real device (not the dummy), the source's decoder, playing → 0.
    int start() {
        const PlayoutDecoderEntry decoder = airplay_decoder();
        if (engine_->Init(&source, false, true) != 0 || engine_->AddDecoder(&decoder) != 0) return -1;
        return engine_->StartPlayout();
    }
    // Waits (up to 20 s) for the first silent block after the tone.
    bool wait_done() {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return done_; });
    }
    CSarvoPlayback& engine() { return *engine_; }
    // The samples the feeder handed to the device, interleaved; empty (and a failure) when a
    // block is not the device's 48 kHz stereo.
    std::vector<int16_t> played() {
        std::vector<int16_t> samples;
        for (const auto& b : source.played.blocks()) {
            EXPECT_EQ(b.rate, kDeviceRate);
            EXPECT_EQ(b.channels, 2);
            if (b.rate != kDeviceRate || b.channels != 2) return {};
            for (size_t i = 0; i < b.samples(); ++i)
                samples.push_back(b.sample(i));
        }
        return samples;
    }

    airplay_queue source{[this](const queue_item& i) {
        return engine_->InsertPacketAt(i.sequence, i.time, i.payload_type, i.payload.data(),
                                       static_cast<int32_t>(i.payload.size()), 0);
    }};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool done_ = false;
    std::unique_ptr<CSarvoPlayback> engine_;
};

}  // namespace miravon::test
