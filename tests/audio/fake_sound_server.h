// A scripted sound server behind the os/audio interfaces: one endpoint whose mix format, the
// formats it takes, its buffer, padding and clock the test sets, and which records every call
// the shared-mode device makes on its stream. It reaches what a real server never does: a
// float mix format, a device that takes only 44.1 kHz, none that takes any candidate, a
// stream that stops asking for data, refuses a write or hangs in a call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/audio.h"
#include "os/sync.h"

namespace miravon::test {

class fake_sound_server final : public os::sound_endpoints {
public:
    // --- the script (set before the device uses it, or under lock() while it plays) ---
    struct script_t {
        os::sound_format mix{os::sample_kind::float32, 48000, 2, 32, 8};
        std::function<bool(const os::sound_format&)> accepts = [](const os::sound_format& f) {
            return f.kind == os::sample_kind::pcm16;
        };
        uint32_t buffer_frames = 1440;
        int64_t stream_latency_us = 10000;
        int64_t period_us = 10000;
        uint32_t padding = 1440;  // frames still queued, as padding() reports them
        uint64_t position_us = 0;
        bool refuse_writes = false;
        bool hold_in_padding = false;  // padding() waits while this is set
    };

    // --- what the device did ---
    struct record_t {
        std::vector<os::sound_format> asked;  // format_supported, in order
        bool opened = false;
        os::sound_format format{};
        uint32_t buffer_us = 0;
        std::vector<std::string>
            calls;  // "silence N", "write N", "start", "stop", "reset", "padding", "position"
        int streams_alive = 0;
    };

    // Runs f(script, record) under the server's lock.
    template <typename F>
    auto with(F f) {
        std::lock_guard<std::mutex> hold(mutex_);
        return f(script_, record_);
    }
    record_t record() {
        std::lock_guard<std::mutex> hold(mutex_);
        return record_;
    }
    size_t count(const std::string& call) {
        std::lock_guard<std::mutex> hold(mutex_);
        return count_locked(call);
    }
    // Waits (up to 10 s) until `call` was made at least n times.
    bool wait_calls(const std::string& call, size_t n) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return count_locked(call) >= n; });
    }
    // The stream asks for data: its samples-ready event is set.
    void ask_for_data() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (samples_ready_ != nullptr) samples_ready_->set();
    }
    void release_padding() {
        std::lock_guard<std::mutex> hold(mutex_);
        script_.hold_in_padding = false;
        changed_.notify_all();
    }

    bool list(std::vector<std::shared_ptr<os::sound_endpoint>>* endpoints) override {
        endpoints->assign(1, std::make_shared<endpoint>(self()));
        return true;
    }
    std::shared_ptr<os::sound_endpoint> default_endpoint() override {
        return std::make_shared<endpoint>(self());
    }

    static std::shared_ptr<fake_sound_server> make() {
        auto s = std::shared_ptr<fake_sound_server>(new fake_sound_server);
        s->weak_ = s;
        return s;
    }

private:
    fake_sound_server() = default;
    std::shared_ptr<fake_sound_server> self() { return weak_.lock(); }

    size_t count_locked(const std::string& call) const {
        size_t n = 0;
        for (const auto& c : record_.calls)
            n += c == call ? 1 : 0;
        return n;
    }
    void note(std::string call) {  // with the lock held
        record_.calls.push_back(std::move(call));
        changed_.notify_all();
    }

    class stream final : public os::sound_stream {
    public:
        explicit stream(std::shared_ptr<fake_sound_server> s) : s_(std::move(s)) {
            std::lock_guard<std::mutex> hold(s_->mutex_);
            ++s_->record_.streams_alive;
        }
        ~stream() override {
            std::lock_guard<std::mutex> hold(s_->mutex_);
            --s_->record_.streams_alive;
            s_->samples_ready_ = nullptr;
        }
        bool mix_format(os::sound_format* f) override {
            std::lock_guard<std::mutex> hold(s_->mutex_);
            *f = s_->script_.mix;
            return true;
        }
        bool format_supported(const os::sound_format& f) override {
            std::lock_guard<std::mutex> hold(s_->mutex_);
            s_->record_.asked.push_back(f);
            return s_->script_.accepts(f);
        }
        bool initialize(const os::sound_format& f, uint32_t buffer_us, os::auto_event* ready) override {
            std::lock_guard<std::mutex> hold(s_->mutex_);
            s_->record_.opened = true;
            s_->record_.format = f;
            s_->record_.buffer_us = buffer_us;
            s_->samples_ready_ = ready;
            frame_bytes_ = uint32_t(f.block_align);
            return true;
        }
        bool buffer_frames(uint32_t* frames) override {
            std::lock_guard<std::mutex> hold(s_->mutex_);
            *frames = s_->script_.buffer_frames;
            return true;
        }
        bool latency(int64_t* stream_us, int64_t* period_us) override {
            std::lock_guard<std::mutex> hold(s_->mutex_);
            *stream_us = s_->script_.stream_latency_us;
            *period_us = s_->script_.period_us;
            return true;
        }
        bool padding(uint32_t* frames) override {
            std::unique_lock<std::mutex> hold(s_->mutex_);
            s_->note("padding");
            s_->changed_.wait(hold, [&] { return !s_->script_.hold_in_padding; });
            *frames = s_->script_.padding;
            return true;
        }
        uint8_t* begin_write(uint32_t frames) override {
            data_.assign(size_t(frames) * frame_bytes_, 0xAA);
            return data_.data();
        }
        bool write(uint32_t frames, bool silent) override {
            std::lock_guard<std::mutex> hold(s_->mutex_);
            if (s_->script_.refuse_writes) return false;
            s_->note((silent ? "silence " : "write ") + std::to_string(frames));
            return true;
        }
        bool start() override { return call("start"); }
        bool stop() override { return call("stop"); }
        bool reset() override { return call("reset"); }
        bool position(uint64_t* position, uint64_t* frequency) override {
            std::lock_guard<std::mutex> hold(s_->mutex_);
            *position = s_->script_.position_us;
            *frequency = kClockFrequency;
            s_->note("position");
            return true;
        }

    private:
        bool call(const char* name) {
            std::lock_guard<std::mutex> hold(s_->mutex_);
            s_->note(name);
            return true;
        }
        std::shared_ptr<fake_sound_server> s_;
        uint32_t frame_bytes_ = 0;
        std::vector<uint8_t> data_;
    };

    class session final : public os::sound_session {
    public:
        bool set_volume(double level) override {
            level_ = level;
            return true;
        }
        bool volume(double* level) override {
            *level = level_;
            return true;
        }

    private:
        double level_ = 1;
    };

    class endpoint final : public os::sound_endpoint {
    public:
        explicit endpoint(std::shared_ptr<fake_sound_server> s) : s_(std::move(s)) {}
        const std::string& name() const override { return name_; }
        const std::string& id() const override { return id_; }
        std::unique_ptr<os::sound_stream> open_stream() override { return std::make_unique<stream>(s_); }
        std::shared_ptr<os::sound_session> session() override { return s_->session_; }
        bool mute(bool* muted) override {
            *muted = false;
            return true;
        }
        bool set_mute(bool) override { return true; }

    private:
        std::shared_ptr<fake_sound_server> s_;
        std::string name_ = "Scripted Output";
        std::string id_ = "scripted";
    };

    std::weak_ptr<fake_sound_server> weak_;
    std::mutex mutex_;
    std::condition_variable changed_;
    script_t script_;
    record_t record_;
    os::auto_event* samples_ready_ = nullptr;
    std::shared_ptr<session> session_ = std::make_shared<session>();
};

}  // namespace miravon::test
