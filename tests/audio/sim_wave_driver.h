// A simulated wave driver and mixers behind the os/wave_out interfaces, for what real
// hardware decides: the driver's millisecond clock (virtual: tests move it, or let every
// reading move it), its played position (set by the test, optionally wrapping as a narrow
// driver counter does), writes it refuses; and mixers of any layout and number.
//
// The wave device's play thread reads the clock once a tick, so after two readings that
// follow a move of the clock a whole tick has run on the new time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/wave_out.h"

namespace miravon::test {

class sim_wave_driver final : public os::wave_out_devices,
                              public std::enable_shared_from_this<sim_wave_driver> {
public:
    struct script_t {
        std::vector<std::pair<std::string, std::string>> devices{{"Speakers (simulated)", "sim:0"},
                                                                 {"Headphones (simulated)", "sim:1"}};
        uint32_t clock_ms = 1000;
        uint32_t clock_step = 0;  // added after every reading
        uint32_t played = 0;      // frames, as the driver counts them before any wrap
        uint32_t wrap = 0;        // the driver's counter wraps here (0: at 2^32)
        bool refuse_writes = false;
        int mixer_id = 0;  // of every device
    };
    struct write_t {
        std::vector<uint8_t> data;
        bool accepted;
    };
    struct record_t {
        std::vector<int> opened;  // devices, in order
        std::vector<os::wave_format> formats;
        std::vector<write_t> writes;
        uint32_t frames_written = 0;  // accepted ones
        int open_now = 0;
        int resets = 0;
        uint64_t clock_reads = 0;
    };

    static std::shared_ptr<sim_wave_driver> make() { return std::make_shared<sim_wave_driver>(); }

    // Runs f(script, record) under the driver's lock.
    template <typename F>
    auto with(F f) {
        std::lock_guard<std::mutex> hold(mutex_);
        return f(script_, record_);
    }
    record_t record() {
        std::lock_guard<std::mutex> hold(mutex_);
        return record_;
    }

    // The device holds `ms` of what it was given: the position trails the frames written.
    void hold_ms(int ms) {
        std::lock_guard<std::mutex> hold(mutex_);
        script_.played = record_.frames_written - uint32_t(ms * 48);
    }
    // Moves the clock and waits until a whole tick has run on the new time.
    bool advance(uint32_t ms) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            script_.clock_ms += ms;
        }
        return wait_reads(2);
    }
    // Waits (up to 10 s) for `n` more readings of the clock.
    bool wait_reads(uint64_t n) {
        std::unique_lock<std::mutex> hold(mutex_);
        const uint64_t goal = record_.clock_reads + n;
        return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return record_.clock_reads >= goal; });
    }
    // Waits (up to 10 s) until no device is open.
    bool wait_all_closed() {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return record_.open_now == 0; });
    }

    // --- os::wave_out_devices ---
    int count() override {
        std::lock_guard<std::mutex> hold(mutex_);
        return int(script_.devices.size());
    }
    bool describe(int device, std::string* name, std::string* id) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (device == kDefault) device = 0;
        if (device < 0 || size_t(device) >= script_.devices.size()) return false;
        if (name != nullptr) *name = script_.devices[size_t(device)].first;
        if (id != nullptr) *id = script_.devices[size_t(device)].second;
        return true;
    }
    std::unique_ptr<os::wave_out> open(int device, const os::wave_format& format) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (device != kDefault && (device < 0 || size_t(device) >= script_.devices.size())) return nullptr;
        record_.opened.push_back(device);
        record_.formats.push_back(format);
        ++record_.open_now;
        return std::make_unique<out>(shared_from_this(), uint32_t(format.block_align));
    }
    uint32_t now_ms() override {
        std::lock_guard<std::mutex> hold(mutex_);
        ++record_.clock_reads;
        const uint32_t now = script_.clock_ms;
        script_.clock_ms += script_.clock_step;
        changed_.notify_all();
        return now;
    }

private:
    class out final : public os::wave_out {
    public:
        out(std::shared_ptr<sim_wave_driver> d, uint32_t frame_bytes)
            : d_(std::move(d)), frame_bytes_(frame_bytes) {}
        ~out() override {
            std::lock_guard<std::mutex> hold(d_->mutex_);
            --d_->record_.open_now;
            d_->changed_.notify_all();
        }
        bool write(const uint8_t* data, uint32_t bytes) override {
            std::lock_guard<std::mutex> hold(d_->mutex_);
            const bool accepted = !d_->script_.refuse_writes;
            d_->record_.writes.push_back({std::vector<uint8_t>(data, data + bytes), accepted});
            if (accepted) d_->record_.frames_written += bytes / frame_bytes_;
            d_->changed_.notify_all();
            return accepted;
        }
        bool position(uint32_t* frames) override {
            std::lock_guard<std::mutex> hold(d_->mutex_);
            const uint32_t wrap = d_->script_.wrap;
            *frames = wrap != 0 ? d_->script_.played % wrap : d_->script_.played;
            return true;
        }
        int queued_blocks() override {
            std::lock_guard<std::mutex> hold(d_->mutex_);
            const int32_t queued = int32_t(d_->record_.frames_written - d_->script_.played);
            return queued > 0 ? (queued + 479) / 480 : 0;
        }
        bool reset() override {
            std::lock_guard<std::mutex> hold(d_->mutex_);
            ++d_->record_.resets;
            return true;
        }
        int mixer_id() override {
            std::lock_guard<std::mutex> hold(d_->mutex_);
            return d_->script_.mixer_id;
        }

    private:
        std::shared_ptr<sim_wave_driver> d_;
        uint32_t frame_bytes_;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    script_t script_;
    record_t record_;
};

// Mixers whose lines and controls the test lays out; the values of their controls live here.
class fake_mixers final : public os::mixers {
public:
    std::vector<std::vector<os::mixer_line>> layout;      // destination lines of each mixer
    int reported_count = -1;                              // what count() says, when not -1
    std::map<std::pair<int, uint32_t>, uint32_t> values;  // (mixer, control) → value

    int count() override { return reported_count >= 0 ? reported_count : int(layout.size()); }
    bool destinations(int mixer_id, std::vector<os::mixer_line>* lines) override {
        if (mixer_id < 0 || size_t(mixer_id) >= layout.size()) return false;
        *lines = layout[size_t(mixer_id)];
        return true;
    }
    std::unique_ptr<os::mixer> open(int mixer_id) override {
        if (mixer_id < 0 || size_t(mixer_id) >= layout.size()) return nullptr;
        return std::make_unique<open_mixer>(this, mixer_id);
    }

private:
    class open_mixer final : public os::mixer {
    public:
        open_mixer(fake_mixers* owner, int id) : owner_(owner), id_(id) {}
        bool set_value(uint32_t control, uint32_t value) override {
            owner_->values[{id_, control}] = value;
            return true;
        }
        bool value(uint32_t control, uint32_t* value) override {
            const auto v = owner_->values.find({id_, control});
            if (v == owner_->values.end()) return false;
            *value = v->second;
            return true;
        }

    private:
        fake_mixers* owner_;
        int id_;
    };
};

}  // namespace miravon::test
