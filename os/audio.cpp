/*
 * Plays 16-bit PCM through a PulseAudio server and reports on its sinks, with each asynchronous
 * request of the client library turned into a blocking call. A connected server object hands out
 * endpoints; an endpoint opens streams and shares one volume session per sink with them. A stream
 * must be initialized before it can be written, started or queried, and audio goes through
 * begin_write, then write. Streams, sessions and endpoints share ownership of the connection, so
 * it closes only after the last of them is gone. The main loop's lock guards the shared state, and
 * waiting for a reply lets go of it so that the callbacks can run.
 */
#include "os/audio.h"

#include <pulse/pulseaudio.h>
#include <pulse/thread-mainloop.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

#include "os/sync.h"
#include "os/thread_priority.h"

namespace os {

// Probes for a running server by connecting once and dropping the connection again. No thread is
// started: the caller's own thread drives the loop, so the call blocks until the outcome is known
// or the time is up. A timeout of zero or less leaves no time to wait, so the result is then false
// unless the context is ready at the first look.
bool sound_server_answers(int timeout_ms) {
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "miravon");
    bool ready = false;
    // Autospawn is off, so that asking whether a server runs does not itself start one.
    if (context != nullptr && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
        // A private loop, run only here, until the connection settles or the time is up.
        const int64_t deadline = int64_t(pa_rtclock_now()) + int64_t(timeout_ms > 0 ? timeout_ms : 0) * 1000;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            // Ready is tested first because PA_CONTEXT_IS_GOOD also holds for it; past this point
            // a good state means still connecting.
            if (state == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            const int64_t left = deadline - int64_t(pa_rtclock_now());
            if (left <= 0) break;
            // The library takes the wait as an int of microseconds. A timeout of 3,000,000 ms
            // leaves 3,000,000,000 us, which would not fit: it is cut to 2,147,483,647, and the
            // loop comes round again for the rest.
            const int wait_us = left < INT32_MAX ? static_cast<int>(left) : INT32_MAX;
            if (pa_mainloop_prepare(loop, wait_us) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0)
                break;
        }
        pa_context_disconnect(context);
    }
    // The context uses the loop's API, so it has to go before the loop is freed.
    if (context != nullptr) pa_context_unref(context);
    pa_mainloop_free(loop);
    return ready;
}

namespace {

constexpr const char* kClientName = "miravon";
constexpr const char* kStreamName = "Playback";
// The stream asks for data whenever 10 ms of room are free: the device writes 10 ms blocks.
constexpr uint32_t kPeriodUs = 10000;
// The buffer a stream gets when the caller leaves the choice to it: long enough to ride out
// a late wake-up of the writer on a busy machine without a gap, short enough to keep the
// delay small.
constexpr uint32_t kDefaultBufferUs = 60000;

// A sink as the server describes it, in strings of our own: the library's info structures are
// valid only during the callback that receives them.
struct sink_facts {
    std::string name;
    std::string description;
    pa_sample_spec spec{};
};

// What an operation's callback reports to the thread that waits for it.
struct op_outcome {
    // Starts as false, so an operation that is cancelled before its callback runs counts as
    // failed.
    bool success = false;
};

void on_context_success(pa_context*, int success, void* outcome) {
    static_cast<op_outcome*>(outcome)->success = success != 0;
}

void on_stream_success(pa_stream*, int success, void* outcome) {
    static_cast<op_outcome*>(outcome)->success = success != 0;
}

// Wakes every thread waiting on the loop, not one in particular, which is why each wait here sits
// in a loop that checks its own condition again. The 0 means that the loop's thread does not wait
// for the woken one to respond.
void signal_loop(void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

pa_volume_t to_volume(double level) {
    // Rounded up, so that a level read back is never below the one set.
    const double v = std::ceil(level * PA_VOLUME_NORM);
    // Negated so that NaN ends up muted as well; converting it to an integer would be undefined.
    if (!(v > 0)) return PA_VOLUME_MUTED;
    return v >= PA_VOLUME_MAX ? PA_VOLUME_MAX : static_cast<pa_volume_t>(v);
}

class pulse_session;

// The connection: one context on a threaded main loop. Every call into the client library
// holds the loop's lock; the loop's thread runs the callbacks, which only record results,
// set events and wake the waiting caller.
class pulse_server final : public sound_endpoints, public std::enable_shared_from_this<pulse_server> {
public:
    // Holds the loop's lock for a scope. It must not be taken on the loop's own thread, that is,
    // from a callback: the library forbids locking there. It cannot be copied, since a second
    // owner would unlock twice.
    class locked {
    public:
        explicit locked(const pulse_server& server) : loop_(server.loop_) {
            pa_threaded_mainloop_lock(loop_);
        }
        ~locked() { pa_threaded_mainloop_unlock(loop_); }
        locked(const locked&) = delete;
        locked& operator=(const locked&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // Returns null unless the connection became ready within the timeout.
    static std::shared_ptr<pulse_server> connect(int timeout_ms);
    ~pulse_server() override;

    bool list(std::vector<std::shared_ptr<sound_endpoint>>* endpoints) override;
    std::shared_ptr<sound_endpoint> default_endpoint() override;

    // The rest is called with the lock held.
    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool good() const { return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY; }
    // Waits for `op` to end (also when the connection fails meanwhile) → whether it ran to
    // its end. Takes over the reference.
    bool finish(pa_operation* op);
    bool sink(const std::string& name, sink_facts* facts);
    // The one session of this connection on `sink`.
    std::shared_ptr<pulse_session> session(const std::string& sink);

private:
    pulse_server() = default;
    std::shared_ptr<sound_endpoint> make_endpoint(sink_facts facts);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    // Weak, because a session owns the server: a strong reference here would form a cycle, and
    // neither would be destroyed.
    std::map<std::string, std::weak_ptr<pulse_session>> sessions_;
};

// The volume of this connection's streams on one sink: the level asked for, applied to the
// sink inputs of the streams that play there now and given to those that connect later.
// Its state is guarded by the server's lock.
class pulse_session final : public sound_session {
public:
    pulse_session(std::shared_ptr<pulse_server> server, std::string sink)
        : server_(std::move(server)), sink_(std::move(sink)) {}

    bool set_volume(double level) override {
        // Written as a negation so that NaN is refused along with levels outside 0 to 1.
        if (!(level >= 0 && level <= 1)) return false;
        pulse_server::locked hold(*server_);
        // Remembered before any stream is touched, so streams that connect later get the level
        // even when changing a current one fails.
        level_ = level;
        level_set_ = true;
        bool ok = true;
        for (const auto& [index, channels] : inputs_) {
            pa_cvolume volume;
            pa_cvolume_set(&volume, static_cast<unsigned>(channels), to_volume(level));
            op_outcome outcome;
            // The request stands first in the condition and the earlier result last, so that one
            // failure does not keep the remaining streams from being changed.
            ok = server_->finish(pa_context_set_sink_input_volume(server_->context(), index, &volume,
                                                                  &on_context_success, &outcome)) &&
                 outcome.success && ok;
        }
        return ok;
    }

    bool volume(double* level) override {
        if (level == nullptr) return false;
        pulse_server::locked hold(*server_);
        if (inputs_.empty()) {
            // Nothing plays: the level the next stream will get.
            *level = level_;
            return server_->good();
        }
        // A stream plays: its volume as the server has it now, whoever set it.
        struct reading {
            bool found = false;
            pa_volume_t volume = PA_VOLUME_NORM;
        } r;
        auto on_info = [](pa_context*, const pa_sink_input_info* info, int eol, void* p) {
            if (eol == 0 && info != nullptr) {
                static_cast<reading*>(p)->found = true;
                static_cast<reading*>(p)->volume = pa_cvolume_avg(&info->volume);
            }
        };
        // One stream stands for all: the one with the lowest sink input index, its channels
        // averaged. The result may exceed 1.0 when another program has raised the volume above the
        // norm.
        if (!server_->finish(
                pa_context_get_sink_input_info(server_->context(), inputs_.begin()->first, on_info, &r)) ||
            !r.found)
            return false;
        *level = double(r.volume) / PA_VOLUME_NORM;
        return true;
    }

    // With the server's lock held, by the streams.
    bool initial_volume(int channels, pa_cvolume* volume) const {
        // False until someone has set a level. The stream then connects without a volume of its
        // own and the server chooses it, instead of being forced to the default 1.0.
        if (!level_set_) return false;
        pa_cvolume_set(volume, static_cast<unsigned>(channels), to_volume(level_));
        return true;
    }
    void attach(uint32_t index, int channels) { inputs_[index] = channels; }
    void detach(uint32_t index) { inputs_.erase(index); }

private:
    std::shared_ptr<pulse_server> server_;
    std::string sink_;
    double level_ = 1.0;
    // Tells a level of 1.0 that was asked for from the initial value of level_.
    bool level_set_ = false;
    std::map<uint32_t, int> inputs_;  // sink input → its channel count
};

// One playback stream, fed by a writer that waits on the event given to initialize. The library's
// callbacks only set that event or wake a waiting caller; the audio itself is written from the
// caller's thread.
class pulse_stream final : public sound_stream {
public:
    pulse_stream(std::shared_ptr<pulse_server> server, std::string sink,
                 std::shared_ptr<pulse_session> session)
        : server_(std::move(server)), sink_(std::move(sink)), session_(std::move(session)) {}

    ~pulse_stream() override {
        // The lock is let go at the end of this body, before the members are destroyed. That order
        // matters when this stream is the connection's last owner: the server's destructor stops
        // the loop's thread, which must not be done with the lock held.
        pulse_server::locked hold(*server_);
        release();
    }

    // Reports the sink's own format, and needs no initialize first. A stereo float sink gives 32
    // bits and a block of 8 bytes. Samples that are neither 16-bit nor float in native byte order
    // are reported as other, with their size still filled in.
    bool mix_format(sound_format* format) override {
        if (format == nullptr) return false;
        sink_facts facts;
        {
            pulse_server::locked hold(*server_);
            if (!server_->sink(sink_, &facts)) return false;
        }
        format->rate = static_cast<int>(facts.spec.rate);
        format->channels = facts.spec.channels;
        format->block_align = static_cast<int>(pa_frame_size(&facts.spec));
        format->bits = static_cast<int>(pa_sample_size(&facts.spec) * 8);
        switch (facts.spec.format) {
            case PA_SAMPLE_S16NE:
                format->kind = sample_kind::pcm16;
                break;
            case PA_SAMPLE_FLOAT32NE:
                format->kind = sample_kind::float32;
                break;
            default:
                format->kind = sample_kind::other;
                break;
        }
        return true;
    }

    // The server converts to its endpoint itself, so any valid 16-bit layout will do.
    bool format_supported(const sound_format& f) override {
        return f.kind == sample_kind::pcm16 && f.bits == 16 && f.channels >= 1 &&
               f.channels <= int(PA_CHANNELS_MAX) && f.block_align == 2 * f.channels && f.rate > 0 &&
               uint32_t(f.rate) <= PA_RATE_MAX;
    }

    // Connects the stream and blocks until the server has accepted it, leaving it corked until
    // start(). It works once per stream; after a failure past the creation of the stream, fail()
    // has released it, so another attempt may follow. The event is kept as a bare pointer and has
    // to outlive the stream's callbacks.
    bool initialize(const sound_format& format, uint32_t buffer_us, auto_event* samples_ready) override {
        if (!format_supported(format) || samples_ready == nullptr) return false;
        pulse_server::locked hold(*server_);
        if (stream_ != nullptr || !server_->good()) return false;
        spec_ = {PA_SAMPLE_S16NE, static_cast<uint32_t>(format.rate), static_cast<uint8_t>(format.channels)};
        pa_channel_map map;
        // There is no standard layout for every channel count; where it is missing, the extended
        // form fills up with auxiliary channels, so that the stream can still be created.
        if (pa_channel_map_init_auto(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr)
            pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(server_->context(), kStreamName, &spec_, &map);
        if (stream_ == nullptr) return false;
        // Set before the callbacks are installed, since both of them use it without a check.
        samples_ready_ = samples_ready;
        pa_stream_set_state_callback(stream_, &pulse_stream::on_state, this);
        pa_stream_set_write_callback(stream_, &pulse_stream::on_write, this);

        // UINT32_MAX leaves a value to the server. For 48000 Hz stereo a frame has 4 bytes, so the
        // default 60 ms make a target of 11520 bytes and the 10 ms period a request size of 1920.
        pa_buffer_attr attr;
        attr.maxlength = UINT32_MAX;
        attr.tlength =
            static_cast<uint32_t>(pa_usec_to_bytes(buffer_us != 0 ? buffer_us : kDefaultBufferUs, &spec_));
        attr.prebuf = UINT32_MAX;  // after a gap, play again only once the buffer is full
        attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(kPeriodUs, &spec_));
        attr.fragsize = UINT32_MAX;
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        pa_cvolume volume;
        const pa_cvolume* initial = session_->initial_volume(format.channels, &volume) ? &volume : nullptr;
        if (pa_stream_connect_playback(stream_, sink_.c_str(), &attr, flags, initial, nullptr) < 0)
            return fail();
        // The wait gives up the lock, on_state signals at each change of state, and the state is
        // read again. A stream that fails or is terminated leaves through fail() rather than
        // waiting forever.
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return fail();
            pa_threaded_mainloop_wait(server_->loop());
        }
        // What the server granted, which may differ from what was asked for.
        const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
        frame_bytes_ = static_cast<uint32_t>(pa_frame_size(&spec_));
        if (granted == nullptr || granted->tlength < frame_bytes_) return fail();
        // Cut down to whole frames, so that the frame counts derived from it are exact: with
        // 4-byte frames, 11522 bytes granted count as 11520, or 2880 frames. The check above keeps
        // it from becoming zero.
        buffer_bytes_ = granted->tlength / frame_bytes_ * frame_bytes_;
        period_bytes_ = granted->minreq;
        sink_input_ = pa_stream_get_index(stream_);
        // The server assigns the index while connecting, so the session can learn of it only now.
        // From here on set_volume reaches this stream.
        session_->attach(sink_input_, format.channels);
        // The clock is read from timing facts; have the first ones before anyone asks.
        op_outcome outcome;
        if (!server_->finish(pa_stream_update_timing_info(stream_, &on_stream_success, &outcome)) ||
            !outcome.success)
            return fail();
        return true;
    }

    bool buffer_frames(uint32_t* frames) override {
        pulse_server::locked hold(*server_);
        if (!ready() || frames == nullptr) return false;
        *frames = buffer_bytes_ / frame_bytes_;
        return true;
    }

    // The first figure is the delay beyond the stream's own buffer: the sink's latency plus the
    // transit time to the server. What is still queued in the stream is not part of it; padding()
    // tells that. The period is the granted request size as time, so 1920 bytes at 48000 Hz stereo
    // give 10000 us.
    bool latency(int64_t* stream_us, int64_t* period_us) override {
        pulse_server::locked hold(*server_);
        if (!ready() || stream_us == nullptr || period_us == nullptr) return false;
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        if (timing == nullptr) return false;
        *stream_us = int64_t(timing->sink_usec) + int64_t(timing->transport_usec);
        *period_us = int64_t(pa_bytes_to_usec(period_bytes_, &spec_));
        return true;
    }

    // Frames queued and not yet taken, worked out from the free room: with a buffer of 11520
    // bytes, 4-byte frames and 1920 bytes free, 9600 bytes or 2400 frames are queued. After an
    // underrun the server may ask for more than the buffer holds; that counts as 0, where the
    // subtraction would wrap.
    bool padding(uint32_t* frames) override {
        pulse_server::locked hold(*server_);
        size_t room = 0;
        if (!ready() || frames == nullptr || !writable(&room)) return false;
        *frames = room >= buffer_bytes_ ? 0 : static_cast<uint32_t>(buffer_bytes_ - room) / frame_bytes_;
        return true;
    }

    // Lends out a staging buffer for up to `frames` frames, or null when they do not fit in the
    // free room. The pointer holds until the next begin_write or the end of the stream, and
    // nothing reaches the server before write.
    uint8_t* begin_write(uint32_t frames) override {
        pulse_server::locked hold(*server_);
        size_t room = 0;
        if (!ready() || frames == 0 || !writable(&room) || uint64_t(frames) * frame_bytes_ > room)
            return nullptr;
        staging_.resize(size_t(frames) * frame_bytes_);
        pending_frames_ = frames;
        return staging_.data();
    }

    // Sends the first `frames` frames of the staging buffer, which may be fewer than begin_write
    // was asked for but not more. Each begin_write allows one write: the pending count is cleared
    // even if the library then refuses the data.
    bool write(uint32_t frames, bool silent) override {
        pulse_server::locked hold(*server_);
        if (!ready() || frames == 0 || frames > pending_frames_) return false;
        pending_frames_ = 0;
        const size_t bytes = size_t(frames) * frame_bytes_;
        if (silent) std::memset(staging_.data(), 0, bytes);
        // Without a free callback the library copies the data, so the staging buffer can be reused
        // at once.
        return pa_stream_write(stream_, staging_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) == 0;
    }

    bool start() override { return cork(false); }
    bool stop() override { return cork(true); }

    // Drops what is queued but not played; whether the stream is corked stays as it was.
    bool reset() override {
        pulse_server::locked hold(*server_);
        if (!ready()) return false;
        op_outcome outcome;
        return server_->finish(pa_stream_flush(stream_, &on_stream_success, &outcome)) && outcome.success;
    }

    // The playback clock, which the library keeps in microseconds and interpolates between timing
    // updates, so that asking needs no round trip to the server.
    bool position(uint64_t* position, uint64_t* frequency) override {
        pulse_server::locked hold(*server_);
        pa_usec_t played = 0;
        if (!ready() || position == nullptr || frequency == nullptr ||
            pa_stream_get_time(stream_, &played) < 0)
            return false;
        *position = played;
        *frequency = kClockFrequency;
        return true;
    }

private:
    static void on_state(pa_stream* s, void* self) {
        auto* me = static_cast<pulse_stream*>(self);
        // A stream that has failed will ask for no more data. Setting the event wakes a writer
        // that would otherwise sleep on; its next call then returns failure.
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) me->samples_ready_->set();
        pa_threaded_mainloop_signal(me->server_->loop(), 0);
    }
    static void on_write(pa_stream*, size_t, void* self) {
        static_cast<pulse_stream*>(self)->samples_ready_->set();
    }

    // The rest with the lock held.
    bool ready() const { return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY; }

    // The library reports an error as the largest size_t, which would otherwise pass for unlimited
    // room.
    bool writable(size_t* room) const {
        *room = pa_stream_writable_size(stream_);
        return *room != size_t(-1);
    }

    bool cork(bool paused) {
        pulse_server::locked hold(*server_);
        if (!ready()) return false;
        op_outcome outcome;
        return server_->finish(pa_stream_cork(stream_, paused ? 1 : 0, &on_stream_success, &outcome)) &&
               outcome.success;
    }

    bool fail() {
        release();
        return false;
    }

    // Undoes initialize as far as it got, and does nothing when there is no stream, so fail() and
    // the destructor can both call it.
    void release() {
        if (stream_ == nullptr) return;
        if (sink_input_ != PA_INVALID_INDEX) session_->detach(sink_input_);
        sink_input_ = PA_INVALID_INDEX;
        // The callbacks point at this object, and disconnecting changes the state. They are
        // removed first, so that nothing calls back into a stream that is being taken down.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    std::shared_ptr<pulse_server> server_;
    std::string sink_;
    std::shared_ptr<pulse_session> session_;
    pa_stream* stream_ = nullptr;
    pa_sample_spec spec_{};
    auto_event* samples_ready_ = nullptr;
    uint32_t frame_bytes_ = 0;
    uint32_t buffer_bytes_ = 0;
    uint32_t period_bytes_ = 0;
    uint32_t sink_input_ = PA_INVALID_INDEX;
    std::vector<uint8_t> staging_;
    uint32_t pending_frames_ = 0;
};

// One sink. Its server-side name serves as the id, by which each request looks it up anew, so an
// endpoint whose sink has gone stays valid but its requests fail; the description is the name
// shown to people.
class pulse_endpoint final : public sound_endpoint {
public:
    pulse_endpoint(std::shared_ptr<pulse_server> server, sink_facts facts)
        : server_(std::move(server)), id_(std::move(facts.name)), name_(std::move(facts.description)) {}

    const std::string& name() const override { return name_; }
    const std::string& id() const override { return id_; }

    std::unique_ptr<sound_stream> open_stream() override {
        // The stream gets the same session that session() returns, so a volume set there applies
        // to it. It does not connect until initialize.
        return std::make_unique<pulse_stream>(server_, id_, session_locked());
    }

    std::shared_ptr<sound_session> session() override { return session_locked(); }

    bool mute(bool* muted) override {
        if (muted == nullptr) return false;
        pulse_server::locked hold(*server_);
        sink_facts facts;
        struct reading {
            bool found = false;
            bool mute = false;
        } r;
        auto on_info = [](pa_context*, const pa_sink_info* info, int eol, void* p) {
            if (eol == 0 && info != nullptr) *static_cast<reading*>(p) = {true, info->mute != 0};
        };
        if (!server_->finish(
                pa_context_get_sink_info_by_name(server_->context(), id_.c_str(), on_info, &r)) ||
            !r.found)
            return false;
        *muted = r.mute;
        return true;
    }

    // Mutes the sink itself, and so everything that plays on it, other programs included; the
    // session's volume touches only this connection's streams.
    bool set_mute(bool muted) override {
        pulse_server::locked hold(*server_);
        op_outcome outcome;
        return server_->finish(pa_context_set_sink_mute_by_name(
                   server_->context(), id_.c_str(), muted ? 1 : 0, &on_context_success, &outcome)) &&
               outcome.success;
    }

private:
    std::shared_ptr<pulse_session> session_locked() {
        pulse_server::locked hold(*server_);
        return server_->session(id_);
    }

    std::shared_ptr<pulse_server> server_;
    std::string id_;
    std::string name_;
};

std::shared_ptr<pulse_server> pulse_server::connect(int timeout_ms) {
    // Private constructor; `server` and its copies own it.
    std::shared_ptr<pulse_server> server(new pulse_server);
    server->loop_ = pa_threaded_mainloop_new();
    if (server->loop_ == nullptr) return nullptr;
    server->context_ = pa_context_new(pa_threaded_mainloop_get_api(server->loop_), kClientName);
    if (server->context_ == nullptr) return nullptr;
    // Installed before connecting, so that no change of state is missed. It is given the loop
    // rather than the server, as signalling is all it does.
    pa_context_set_state_callback(
        server->context_, [](pa_context*, void* loop) { signal_loop(loop); }, server->loop_);
    if (pa_context_connect(server->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(server->loop_) < 0)
        return nullptr;
    // The loop's thread carries the server's requests for data to the render thread: it runs
    // at the render thread's priority where the system grants it, or a busy machine would
    // starve the stream though the render thread itself is on time.
    // Queueing the callback adds an event to the running loop and then sets its destructor,
    // so it needs the lock like any other call: without it, the loop thread may already have
    // run and freed the event in between, and the library aborts.
    locked hold(*server);
    pa_threaded_mainloop_once_unlocked(
        server->loop_,
        [](pa_threaded_mainloop*, void*) {
            set_thread_priority(static_cast<uint32_t>(gettid()), thread_priority::time_critical);
        },
        nullptr);

    // Lives on this stack and is written by the timer's callback on the loop's thread, so the
    // timer must be freed before the function returns.
    struct deadline {
        pa_threaded_mainloop* loop;
        bool passed = false;
    } d{server->loop_};
    pa_time_event* timer = pa_context_rttime_new(
        server->context_, pa_rtclock_now() + pa_usec_t(timeout_ms > 0 ? timeout_ms : 0) * 1000,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
            auto* d = static_cast<deadline*>(p);
            d->passed = true;
            signal_loop(d->loop);
        },
        &d);
    // Ends when the context is ready, when it fails or when the timer fires. Without a timer
    // nothing would bound the wait, so it is then skipped.
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(server->context_)) && !server->good() && !d.passed &&
           timer != nullptr)
        pa_threaded_mainloop_wait(server->loop_);
    if (timer != nullptr) pa_threaded_mainloop_get_api(server->loop_)->time_free(timer);
    return server->good() ? server : nullptr;
}

// Also runs for a connection that got only part of the way, hence the null checks. It must not run
// on the loop's thread, which cannot stop itself.
pulse_server::~pulse_server() {
    if (loop_ == nullptr) return;
    {
        // The block lets go of the lock before the loop is stopped: stopping waits for the loop's
        // thread to end, and that thread needs the lock to get there.
        locked hold(*this);
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

// Turns an asynchronous request into a blocking one. A null operation, which the library returns
// when it could not send the request, gives false, so callers can pass the request's result
// straight in. True means only that the server answered: a refused volume change also ends as
// done, so callers check what their callback recorded too.
bool pulse_server::finish(pa_operation* op) {
    if (op == nullptr) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* loop) { signal_loop(loop); }, loop_);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (!good()) {
            // After cancelling, the operation's callback no longer runs. The result it would write
            // to is on the caller's stack and is about to go away.
            pa_operation_cancel(op);
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

// Looks a sink up by name, with the lock held; `facts` is left untouched unless the sink was
// found.
bool pulse_server::sink(const std::string& name, sink_facts* facts) {
    struct reading {
        bool found = false;
        sink_facts facts;
    } r;
    auto on_info = [](pa_context*, const pa_sink_info* info, int eol, void* p) {
        // The library calls once per entry with eol at 0, then once more with a positive eol at
        // the end or a negative one on an error, neither of which carries an entry.
        if (eol != 0 || info == nullptr) return;
        auto* r = static_cast<reading*>(p);
        r->found = true;
        r->facts = {info->name != nullptr ? info->name : "",
                    info->description != nullptr ? info->description : "", info->sample_spec};
    };
    if (!finish(pa_context_get_sink_info_by_name(context_, name.c_str(), on_info, &r)) || !r.found)
        return false;
    *facts = std::move(r.facts);
    return true;
}

// Finds the sink's living session or makes one. A session lives only as long as a stream or a
// caller holds it; once all have let go, the level set on it is forgotten and the next one starts
// afresh at 1.0, not set.
std::shared_ptr<pulse_session> pulse_server::session(const std::string& sink) {
    std::weak_ptr<pulse_session>& slot = sessions_[sink];
    std::shared_ptr<pulse_session> s = slot.lock();
    if (!s) {
        s = std::make_shared<pulse_session>(shared_from_this(), sink);
        slot = s;
    }
    return s;
}

std::shared_ptr<sound_endpoint> pulse_server::make_endpoint(sink_facts facts) {
    return std::make_shared<pulse_endpoint>(shared_from_this(), std::move(facts));
}

bool pulse_server::list(std::vector<std::shared_ptr<sound_endpoint>>* endpoints) {
    if (endpoints == nullptr) return false;
    struct listing {
        bool failed = false;
        std::vector<sink_facts> sinks;
    } l;
    auto on_info = [](pa_context*, const pa_sink_info* info, int eol, void* p) {
        auto* l = static_cast<listing*>(p);
        // A negative eol marks a failed listing even though the operation itself ends as done;
        // without this, an error would look like a machine with no sinks or only some of them.
        if (eol < 0) l->failed = true;
        if (eol != 0 || info == nullptr) return;
        l->sinks.push_back({info->name != nullptr ? info->name : "",
                            info->description != nullptr ? info->description : "", info->sample_spec});
    };
    {
        locked hold(*this);
        if (!finish(pa_context_get_sink_info_list(context_, on_info, &l)) || l.failed) return false;
    }
    // Reached only after a complete listing, so the caller's vector keeps its old content on
    // failure.
    endpoints->clear();
    for (sink_facts& facts : l.sinks)
        endpoints->push_back(make_endpoint(std::move(facts)));
    return true;
}

// Two requests in turn: the server's default sink name, then that sink's facts. The lock is given
// up during each wait, so the sink may disappear in between; the second lookup then finds nothing
// and the result is null.
std::shared_ptr<sound_endpoint> pulse_server::default_endpoint() {
    sink_facts facts;
    {
        locked hold(*this);
        struct reading {
            bool found = false;
            std::string sink;
        } r;
        auto on_info = [](pa_context*, const pa_server_info* info, void* p) {
            if (info == nullptr || info->default_sink_name == nullptr) return;
            *static_cast<reading*>(p) = {true, info->default_sink_name};
        };
        if (!finish(pa_context_get_server_info(context_, on_info, &r)) || !r.found || !sink(r.sink, &facts))
            return nullptr;
    }
    return make_endpoint(std::move(facts));
}

}  // namespace

std::shared_ptr<sound_endpoints> connect_sound_server(int timeout_ms) {
    return pulse_server::connect(timeout_ms);
}

}  // namespace os
