// An encoder platform for the hardware encoder's tests: the encoders it lists are named by
// the test, and each opens as an asynchronous transform over libx264 that announces input
// and output from a thread of its own, takes NV12 and gives Annex B access units, and honours
// the slice size, key-frame requests, bitrate and QP it is told. Every call is logged, and
// the test can make the transform refuse its input type, stay silent, ignore key-frame
// requests, hold the caller inside process_input or set_value (or throw from there), or hand
// out scripted access units.
#pragma once

extern "C" {
#include <x264.h>
}

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/hwcodec_encoder.h"

namespace miravon::test {

using namespace os::hwcodec;

// A transform keeps its own copy from the moment it is opened, so changes to the platform's
// behaviour reach only transforms opened later.
struct x264_behaviour {
    bool refuse_nv12 = false;
    int refuse_nv12_after = -1;  // input types accepted before the rest are refused (-1: all)
    bool silent = false;  // never announces output
    bool ignore_key_requests = false;
    // Runs before lock_ is taken, so a callback that blocks holds up its caller while the worker
    // thread goes on.
    std::function<void()> on_input;                // on the caller's thread, in process_input
    std::function<void()> on_setting;              // on the caller's thread, in set_value
    std::vector<std::vector<uint8_t>> scripted;  // handed out in turn instead of x264's output
};

// What one transform was told, for the test to read.
struct x264_record {
    // Guards every member below, which the caller's threads and the transform's worker both touch.
    // Calls() and Values() return copies, so a test can inspect them without holding it.
    std::mutex lock;
    std::vector<std::string> calls;  // "eos", "flush", "sos", "end", "in", "out", "type-out", "type-in"
    std::map<encoder_setting, std::vector<uint64_t>> settings;
    encoder_media_type output_type;
    encoder_media_type input_type;
    int pictures = 0;

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
    std::vector<uint64_t> Values(encoder_setting s) {
        std::lock_guard<std::mutex> hold(lock);
        // A setting that was never told gets an empty list inserted here and returned.
        return settings[s];
    }
};

// Pictures travel from process_input through jobs_ to the worker in Loop, which puts the finished
// units in ready_ for process_output. lock_ guards this state and record_->lock the log; where
// both are held, lock_ is taken first, and taking them the other way round could deadlock.
class x264_transform final : public encoder_transform {
public:
    x264_transform(std::string name, x264_behaviour behaviour, std::shared_ptr<x264_record> record)
        : name_(std::move(name)), b_(std::move(behaviour)), record_(std::move(record)) {
        // Started in the constructor body, when every member the worker reads has been
        // initialised.
        thread_ = std::thread([this] { Loop(); });
    }
    ~x264_transform() override {
        // The worker must be joined before the encoder is closed and the members it uses are
        // destroyed.
        shutdown();
        Close();
    }

    std::string friendly_name() override { return name_; }
    bool set_low_latency() override { return true; }
    // The sink is called on the worker thread. It has to be set before the start-of-stream
    // message, as an event that finds no sink is dropped.
    bool begin_events(std::function<void(encoder_event)> sink) override {
        std::lock_guard<std::mutex> hold(lock_);
        sink_ = std::move(sink);
        return true;
    }
    bool set_value(encoder_setting s, uint64_t v) override {
        // Called before the value is recorded or stored, so if it throws, the setting leaves no
        // trace.
        if (b_.on_setting) b_.on_setting();
        {
            std::lock_guard<std::mutex> hold(record_->lock);
            record_->settings[s].push_back(v);
        }
        std::lock_guard<std::mutex> hold(lock_);
        values_[s] = v;
        // Stays set until the next picture is encoded, so several requests before that picture
        // give one key frame.
        if (s == encoder_setting::force_key_frame && v == 1 && !b_.ignore_key_requests) force_key_ = true;
        // Only a bitrate or QP change reconfigures a running encoder. Other settings are just
        // stored until Params is next called.
        if (encoder_ && (s == encoder_setting::mean_bitrate || s == encoder_setting::encode_qp)) {
            Params(&param_);
            x264_encoder_reconfig(encoder_, &param_);
        }
        return true;
    }
    // Knows only what set_value stored; for any other setting it returns false and leaves *v
    // alone.
    bool get_value(encoder_setting s, uint64_t* v) override {
        std::lock_guard<std::mutex> hold(lock_);
        const auto at = values_.find(s);
        if (at == values_.end()) return false;
        *v = at->second;
        return true;
    }
    bool set_output_type(const encoder_media_type& t) override {
        Log("type-out");
        std::lock_guard<std::mutex> hold(record_->lock);
        // Recorded before the answer is decided, so a test also sees an output type that was
        // turned down.
        record_->output_type = t;
        return t.h264;
    }
    bool set_input_type(const encoder_media_type& t) override {
        Log("type-in");
        // A refusal returns before the record is written, leaving the last input type in place,
        // and sets the status that last_status() reports.
        if (b_.refuse_nv12 || input_types_++ == b_.refuse_nv12_after) return status(false);
        std::lock_guard<std::mutex> hold(record_->lock);
        record_->input_type = t;
        return !t.h264;
    }
    bool message(encoder_message m) override {
        // Indexed by the message's numeric value, so the order must match the enumerators of
        // encoder_message.
        static const char* names[] = {"flush", "sos", "eos", "end"};
        Log(names[static_cast<int>(m)]);
        std::unique_lock<std::mutex> hold(lock_);
        if (m == encoder_message::end_of_stream || m == encoder_message::end_streaming) {
            // Close takes lock_ itself and the mutex is not recursive, so it has to be released
            // first.
            hold.unlock();
            Close();
            return true;
        }
        if (m == encoder_message::flush) {
            // Drops finished units only; pictures still waiting in jobs_ are encoded afterwards.
            ready_.clear();
            return true;
        }
        // Start of stream: a new encoder with the types and settings in force.
        hold.unlock();
        Close();
        hold.lock();
        encoder_media_type in;
        {
            std::lock_guard<std::mutex> r(record_->lock);
            in = record_->input_type;
        }
        // Kept for the whole stream: process_input checks picture sizes against these, and Loop
        // finds the chroma plane with them.
        width_ = in.width;
        height_ = in.height;
        Params(&param_);
        encoder_ = x264_encoder_open(&param_);
        if (!encoder_) return status(false);
        // The first request for input goes through the worker, so the sink is not called from
        // inside message().
        Queue({job::announce_input, {}});
        return true;
    }
    transfer_status process_input(const uint8_t* picture, size_t size) override {
        Log("in");
        if (b_.on_input) b_.on_input();
        std::lock_guard<std::mutex> hold(lock_);
        // NV12 takes one and a half bytes per pixel, so 1280 x 720 must come as exactly 1,382,400
        // bytes. Input before the start of a stream or after its end fails too.
        if (!encoder_ || size != static_cast<size_t>(width_) * height_ * 3 / 2) {
            last_ = -1;
            return transfer_status::failed;
        }
        // The picture is copied, so the caller may reuse its buffer as soon as this returns.
        Queue({job::encode, std::vector<uint8_t>(picture, picture + size)});
        return transfer_status::ok;
    }
    transfer_status process_output(std::vector<uint8_t>* out) override {
        Log("out");
        std::lock_guard<std::mutex> hold(lock_);
        // Does not wait: without a finished unit the call fails at once, so callers should follow
        // the have_output event.
        if (ready_.empty()) return transfer_status::failed;
        *out = std::move(ready_.front());
        ready_.pop_front();
        return transfer_status::ok;
    }
    // Pictures still queued are discarded. The first call does the work and later ones return
    // early, which lets the destructor follow an explicit shutdown. It must not be called from the
    // sink, where the worker would be joining itself.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (ended_) return;
            ended_ = true;
        }
        wake_.notify_all();
        // Joined with lock_ released, because the worker needs that lock to see ended_ and leave.
        if (thread_.joinable()) thread_.join();
    }
    int64_t last_status() const override { return last_; }

private:
    struct job {
        enum kind { announce_input, encode } what;
        std::vector<uint8_t> picture;
    };

    bool status(bool ok) {
        if (!ok) last_ = static_cast<int64_t>(0xC00D36B4);  // the type was refused
        return ok;
    }
    void Log(const char* what) {
        std::lock_guard<std::mutex> hold(record_->lock);
        record_->calls.push_back(what);
    }
    // Reads values_ without locking; Params, its caller, runs with lock_ held.
    uint64_t Value(encoder_setting s, uint64_t otherwise) {
        const auto at = values_.find(s);
        return at == values_.end() ? otherwise : at->second;
    }
    // Needs lock_ held and record_->lock free, since it takes the latter itself. It rebuilds the
    // parameters from the stored settings each time, so nothing carries over from an earlier call.
    void Params(x264_param_t* p) {
        encoder_media_type out;
        {
            std::lock_guard<std::mutex> r(record_->lock);
            out = record_->output_type;
        }
        // Must come first, as it resets the whole structure. The zerolatency tuning turns off
        // lookahead and B-frames, so a picture's unit comes out of the same call that took it in,
        // as Loop expects.
        x264_param_default_preset(p, "ultrafast", "zerolatency");
        p->i_log_level = X264_LOG_NONE;
        p->i_threads = 1;
        p->i_width = width_;
        p->i_height = height_;
        p->i_csp = X264_CSP_NV12;
        p->i_fps_num = static_cast<uint32_t>(out.frame_rate_num);
        p->i_fps_den = static_cast<uint32_t>(out.frame_rate_den);
        p->b_annexb = 1;
        p->b_repeat_headers = 1;
        const uint64_t gop = Value(encoder_setting::gop_size, 0);
        // Unset, 0 and all ones mean no periodic key frames; other values are the longest interval
        // in pictures.
        p->i_keyint_max = gop == 0xFFFFFFFFu || gop == 0 ? X264_KEYINT_MAX_INFINITE : static_cast<int>(gop);
        const uint64_t rows = Value(encoder_setting::slice_control_size, 0);
        // Turns macroblock rows per slice into a slice count, rounded up: 720 lines are 45 rows,
        // and with 10 rows per slice (45 + 9) / 10 gives 5 slices.
        if (Value(encoder_setting::slice_control_mode, 0) == 2 && rows > 0)
            p->i_slice_count = static_cast<int>((static_cast<uint64_t>((height_ + 15) / 16) + rows - 1) / rows);
        p->b_cabac = Value(encoder_setting::cabac_enable, 1) != 0;
        p->rc.i_qp_min = static_cast<int>(Value(encoder_setting::min_qp, 0));
        p->rc.i_qp_max = static_cast<int>(Value(encoder_setting::max_qp, 51));
        if (Value(encoder_setting::rate_control_mode, 0) == 3) {
            p->rc.i_rc_method = X264_RC_CQP;
            p->rc.i_qp_constant = static_cast<int>(Value(encoder_setting::encode_qp, 26));
        } else {
            p->rc.i_rc_method = X264_RC_ABR;
            // The setting is in bits per second and x264 takes kilobits, so the default becomes
            // 2000.
            p->rc.i_bitrate = static_cast<int>(Value(encoder_setting::mean_bitrate, 2000000) / 1000);
        }
        // Applied last because it restricts what was chosen above: baseline, for example, switches
        // CABAC off even if the setting asks for it.
        x264_param_apply_profile(p, out.profile == 66 ? "baseline" : out.profile == 77 ? "main" : "high");
    }
    // Does nothing when no encoder is open, so repeated end messages and the destructor can all
    // call it.
    void Close() {
        std::lock_guard<std::mutex> hold(lock_);
        if (encoder_) x264_encoder_close(encoder_);
        encoder_ = nullptr;
    }
    void Queue(job j) {  // lock_ held
        jobs_.push_back(std::move(j));
        wake_.notify_all();
    }
    // The worker holds lock_ except while it waits or calls the sink. Encoding under the lock
    // means Close and set_value cannot touch the encoder in the middle of a picture.
    void Loop() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return ended_ || !jobs_.empty(); });
            // Checked before the queue, so shutdown does not wait for the remaining jobs.
            if (ended_) return;
            job j = std::move(jobs_.front());
            jobs_.pop_front();
            std::function<void(encoder_event)> sink = sink_;
            if (j.what == job::announce_input) {
                // The sink runs without the lock so that it can call straight back into
                // process_input or process_output.
                hold.unlock();
                if (sink) sink(encoder_event::need_input);
                hold.lock();
                continue;
            }
            std::vector<uint8_t> unit;
            // The stream may have ended after the picture was queued. The unit then stays empty
            // but is still counted, queued and announced.
            if (encoder_) {
                x264_picture_t in, out;
                x264_picture_init(&in);
                in.img.i_csp = X264_CSP_NV12;
                in.img.i_plane = 2;
                in.img.plane[0] = j.picture.data();
                // The interleaved chroma plane follows the luma directly and has the same stride,
                // so rows must be packed without padding.
                in.img.plane[1] = j.picture.data() + static_cast<size_t>(width_) * height_;
                in.img.i_stride[0] = in.img.i_stride[1] = width_;
                in.i_pts = pts_++;
                in.i_type = force_key_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
                force_key_ = false;
                x264_nal_t* nals = nullptr;
                int count = 0;
                const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
                // x264 lays the payloads of one call end to end, so size bytes from the first one
                // cover the whole access unit.
                if (size > 0) unit.assign(nals[0].p_payload, nals[0].p_payload + size);
            }
            int index = 0;
            {
                std::lock_guard<std::mutex> r(record_->lock);
                index = record_->pictures++;
            }
            // Scripted units replace the encoder's output after it has run and repeat in turn:
            // with three of them, picture 4 (counting from 0) gets unit 1.
            if (!b_.scripted.empty()) unit = b_.scripted[static_cast<size_t>(index) % b_.scripted.size()];
            // Queued before the event is raised, so a sink that fetches output at once finds it.
            ready_.push_back(std::move(unit));
            hold.unlock();
            if (sink && !b_.silent) sink(encoder_event::have_output);
            // Sent for a silent transform too, so input keeps flowing while finished units pile up
            // in ready_.
            if (sink) sink(encoder_event::need_input);
            hold.lock();
        }
    }

    std::string name_;
    x264_behaviour b_;
    std::shared_ptr<x264_record> record_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<job> jobs_;
    std::deque<std::vector<uint8_t>> ready_;
    std::function<void(encoder_event)> sink_;
    std::map<encoder_setting, uint64_t> values_;
    x264_param_t param_{};
    x264_t* encoder_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int64_t pts_ = 0;
    int input_types_ = 0;
    bool force_key_ = false;
    bool ended_ = false;
    int64_t last_ = 0;
    std::thread thread_;
};

class x264_platform final : public encoder_platform {
public:
    // An entry without a value is listed as an encoder that has no name, and open_encoder refuses
    // it.
    std::vector<std::optional<std::string>> names;
    bool list_fails = false;
    std::vector<video_controller> controllers;
    bool controllers_fail = false;
    x264_behaviour behaviour;
    // One record per transform opened, in order, with the index it was opened at.
    std::vector<std::pair<int, std::shared_ptr<x264_record>>> opened;
    int starts = 0;
    int stops = 0;

    bool start() override {
        ++starts;
        started_ = true;
        return true;
    }
    void stop() override {
        ++stops;
        started_ = false;
    }
    bool started() const override { return started_; }
    bool list_encoders(std::vector<std::optional<std::string>>* out) override {
        *out = names;
        // The list is handed over even when failure is reported, so a test can check that the
        // caller goes by the result.
        return !list_fails;
    }
    std::unique_ptr<encoder_transform> open_encoder(int index) override {
        if (index < 0 || index >= static_cast<int>(names.size()) || !names[static_cast<size_t>(index)]) return nullptr;
        auto record = std::make_shared<x264_record>();
        // The record is shared with the transform, so a test can still read it after the transform
        // has been destroyed.
        opened.emplace_back(index, record);
        return std::make_unique<x264_transform>(*names[static_cast<size_t>(index)], behaviour, record);
    }
    bool video_controllers(std::vector<video_controller>* out) override {
        *out = controllers;
        return !controllers_fail;
    }

private:
    bool started_ = false;
};

}  // namespace miravon::test
