// A source for the audio engine that records what the engine does with it: every Pull and
// every block handed to the output device, with the thread that made the call. Tests wait on
// it for calls of the play thread.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/data_sink.h"
#include "common/platform/util/thread_base.h"

namespace miravon::test {

struct played_block {
    int rate;
    int channels;
    int bits;
    std::vector<uint8_t> data;

    int16_t sample(size_t i) const {
        int16_t v;
        std::memcpy(&v, data.data() + 2 * i, sizeof v);
        return v;
    }
    size_t samples() const { return data.size() / 2; }
};

class recording_sink final : public IDataSink {
public:
    // Runs inside Pull (for instance to insert packets); Pull answers pull_result.
    std::function<void()> on_pull;
    int pull_result = -1;

    int Pull() override {
        if (on_pull) on_pull();
        std::lock_guard<std::mutex> hold(mutex_);
        ++pulls_;
        note_thread();
        changed_.notify_all();
        return pull_result;
    }
    void ReleaseItem(void*) override {}
    int OnDeviceError(int code) override {
        std::lock_guard<std::mutex> hold(mutex_);
        device_errors_.push_back(code);
        changed_.notify_all();
        return 0;
    }
    int OnPlayoutData(int rate, int channels, int bits, const void* data, int bytes) override {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto* p = static_cast<const uint8_t*>(data);
        blocks_.push_back({rate, channels, bits, std::vector<uint8_t>(p, p + bytes)});
        note_thread();
        changed_.notify_all();
        return 0;
    }

    // Waits (up to 10 s) until at least n blocks arrived.
    bool wait_blocks(size_t n) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return blocks_.size() >= n; });
    }

    // Waits (up to 10 s) until at least n device errors were reported.
    bool wait_device_errors(size_t n) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return device_errors_.size() >= n; });
    }

    std::vector<played_block> blocks() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return blocks_;
    }
    // The last block, or an empty one before any came.
    played_block last_block() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return blocks_.empty() ? played_block{} : blocks_.back();
    }
    size_t block_count() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return blocks_.size();
    }
    int pulls() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return pulls_;
    }
    std::vector<int> device_errors() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return device_errors_;
    }
    // The threads that called, by kernel id, and the name of the last one.
    std::vector<uint32_t> threads() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return threads_;
    }
    std::string thread_name() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return thread_name_;
    }

private:
    void note_thread() {
        const uint32_t id = tvn::calling_thread_id();
        if (threads_.empty() || threads_.back() != id) threads_.push_back(id);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name_ = name;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int pulls_ = 0;
    std::vector<played_block> blocks_;
    std::vector<int> device_errors_;
    std::vector<uint32_t> threads_;
    std::string thread_name_;
};

}  // namespace miravon::test
