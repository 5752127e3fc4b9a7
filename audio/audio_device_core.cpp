#include "audio/audio_device_core.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "audio/playout_feeder.h"
#include "common/platform/util/log.h"
#include "os/sync.h"

namespace {

constexpr int kRenderThreadPriority = 5;  // time critical
constexpr const char* kRenderThreadName = "webrtc_core_audio_render_thread";
constexpr const char* kNotAvailable = "<Device not available>";
constexpr int kDeviceError = 1;

}  // namespace

// What the render thread reads and writes besides its stream's record: shared with the
// device, and outliving it.
struct AudioDeviceWindowsCore::Meters {
    std::atomic<int32_t> outputDelayMs{0};
    std::atomic<int16_t> error{0};
};

// One prepared stream and what its render thread uses. The thread holds it as long as it
// runs, so nothing here is freed under it, whatever happens to the device.
struct AudioDeviceWindowsCore::Render {
    Render(std::shared_ptr<Meters> m, uint32_t waitMs) : meters(std::move(m)), samplesReadyWaitMs(waitMs) {}

    std::shared_ptr<Meters> meters;
    const uint32_t samplesReadyWaitMs;
    // The events first: the stream signals samples_ready as long as it exists.
    os::auto_event samplesReady{false};
    os::auto_event shutdown{false};
    os::auto_event started{false};  // set once the stream runs (running) or failed to start
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::unique_ptr<os::sound_stream> client;
    PlayoutFeeder* feeder = nullptr;
    std::shared_ptr<PlayoutFeeder> feederHold;  // when the feeder is shared-owned

    // The format opened.
    int rate = 0;
    int channels = 0;
    uint32_t frameBytes = 0;
    uint32_t framesPer10Ms = 0;

    // The render thread's own.
    uint32_t bufferFrames = 0;
    uint64_t framesWritten = 0;
};

AudioDeviceWindowsCore::AudioDeviceWindowsCore(int32_t id)
    : AudioDeviceWindowsCore(id, os::connect_sound_server(), Waits{}) {}

AudioDeviceWindowsCore::AudioDeviceWindowsCore(int32_t, std::shared_ptr<os::sound_endpoints> endpoints,
                                               Waits waits)
    : enumerator_(std::move(endpoints)), meters_(std::make_shared<Meters>()), waits_(waits) {}

AudioDeviceWindowsCore::~AudioDeviceWindowsCore() {
    {
        SysLockGuard g(lock_);
        // The render thread may use the feeder, which is not ours to keep alive: the device
        // goes only once the thread has ended, however long that takes.
        if (thread_ && !EndRenderThread()) {
            TVN_LOG(WARNING,
                    "AudioDeviceWindowsCore::~AudioDeviceWindowsCore the render thread did not end within "
                        << waits_.stopMs << " ms, waiting on, this = " << static_cast<void*>(this));
            while (!thread_->Join(waits_.stopMs)) {
            }
            thread_.reset();
        }
    }
    Terminate();
}

int32_t AudioDeviceWindowsCore::Init() {
    SysLockGuard g(lock_);
    if (!initialized_) {
        warning_.store(0);
        meters_->error.store(0);
        initialized_ = true;
    }
    return 0;
}

int32_t AudioDeviceWindowsCore::Terminate() {
    SysLockGuard g(lock_);
    if (!initialized_) return 0;
    initialized_ = false;
    speaker_open_.store(false);
    collection_.clear();
    endpoint_.reset();
    // The render thread ends first; one that runs on keeps its stream, and so does the device.
    if (thread_ && !EndRenderThread()) return -1;
    ReleaseClient();
    playing_.store(false);
    prepared_ = false;
    return 0;
}

bool AudioDeviceWindowsCore::Initialized() const {
    SysLockGuard g(lock_);
    return initialized_;
}

// --- endpoints ----------------------------------------------------------------------------

int16_t AudioDeviceWindowsCore::OutputDeviceCount() {
    SysLockGuard g(lock_);
    if (!Reenumerate()) return -1;
    return static_cast<int16_t>(std::min<size_t>(collection_.size(), INT16_MAX));
}

int32_t AudioDeviceWindowsCore::OutputDeviceName(int16_t index, char name[kNameBytes],
                                                 char identifier[kNameBytes]) {
    if (name == nullptr) return -1;
    SysLockGuard g(lock_);
    if (index != kDefaultCommunicationDevice && (index < 0 || index >= OutputDeviceCount())) return -1;
    const std::shared_ptr<os::sound_endpoint> e = index < 0 ? DefaultEndpoint() : collection_[size_t(index)];
    CopyDeviceText(e ? e->name() : kNotAvailable, name, kNameBytes);
    if (identifier != nullptr) CopyDeviceText(e ? e->id() : kNotAvailable, identifier, kNameBytes);
    return e ? 0 : -1;
}

int32_t AudioDeviceWindowsCore::UseDefaultOutputDevice(int16_t role) {
    SysLockGuard g(lock_);
    if (prepared_) return -1;
    Reenumerate();
    std::shared_ptr<os::sound_endpoint> e = DefaultEndpoint();
    if (!e) return -1;
    endpoint_ = std::move(e);
    by_index_ = false;
    role_ = role;
    return 0;
}

int32_t AudioDeviceWindowsCore::UseOutputDevice(int16_t index) {
    SysLockGuard g(lock_);
    if (prepared_ || index < 0 || index >= OutputDeviceCount()) return -1;
    endpoint_ = collection_[size_t(index)];
    by_index_ = true;
    index_ = index;
    return 0;
}

bool AudioDeviceWindowsCore::Reenumerate() {
    std::vector<std::shared_ptr<os::sound_endpoint>> fresh;
    if (!enumerator_ || !enumerator_->list(&fresh)) return false;
    collection_ = std::move(fresh);
    return true;
}

// The server has one default endpoint for every kind of use, so both roles ask for it.
std::shared_ptr<os::sound_endpoint> AudioDeviceWindowsCore::DefaultEndpoint() {
    return enumerator_ ? enumerator_->default_endpoint() : nullptr;
}

// --- speaker, volume, mute ------------------------------------------------------------------

int32_t AudioDeviceWindowsCore::SpeakerAvailable(bool* available) {
    SysLockGuard g(lock_);
    if (!endpoint_) return -1;
    if (available != nullptr) *available = true;
    return 0;
}

int32_t AudioDeviceWindowsCore::OpenSpeaker() {
    SysLockGuard g(lock_);
    if (playing_.load() || !endpoint_) return -1;
    if (by_index_ && index_ >= OutputDeviceCount()) return -1;
    // The endpoint again, as it is now: the default may have moved, the list changed.
    endpoint_.reset();
    if (by_index_) {
        if (!Reenumerate() || size_t(index_) >= collection_.size()) return -1;
        endpoint_ = collection_[size_t(index_)];
    } else {
        endpoint_ = DefaultEndpoint();
        if (!endpoint_) return -1;
    }
    std::shared_ptr<os::sound_session> session = endpoint_->session();
    if (!session) return -1;
    {
        SysLockGuard v(volume_lock_);
        session_volume_ = std::move(session);
    }
    speaker_open_.store(true);
    return 0;
}

bool AudioDeviceWindowsCore::SpeakerOpen() const {
    return speaker_open_.load();
}

int32_t AudioDeviceWindowsCore::VolumeAvailable(bool* available) {
    std::shared_ptr<os::sound_session> session;
    {
        SysLockGuard g(lock_);
        if (endpoint_) session = endpoint_->session();
    }
    double level = 0;
    if (available != nullptr) *available = session && session->volume(&level);
    return 0;
}

int32_t AudioDeviceWindowsCore::SetVolume(uint32_t volume) {
    if (!speaker_open_.load() || volume > kMaxVolume) return -1;
    SysLockGuard v(volume_lock_);
    if (!session_volume_) return -1;
    return session_volume_->set_volume(volume / double(kMaxVolume)) ? 0 : -1;
}

int32_t AudioDeviceWindowsCore::GetVolume(uint32_t* volume) const {
    if (volume == nullptr) return -1;
    SysLockGuard v(volume_lock_);
    double level = 0;
    if (!session_volume_ || !session_volume_->volume(&level)) return -1;
    *volume = static_cast<uint32_t>(std::clamp(level, 0.0, 1.0) * kMaxVolume);
    return 0;
}

int32_t AudioDeviceWindowsCore::GetMaxVolume(uint32_t* volume) const {
    if (!speaker_open_.load() || volume == nullptr) return -1;
    *volume = kMaxVolume;
    return 0;
}

int32_t AudioDeviceWindowsCore::GetMinVolume(uint32_t* volume) const {
    if (!speaker_open_.load() || volume == nullptr) return -1;
    *volume = 0;
    return 0;
}

int32_t AudioDeviceWindowsCore::GetVolumeStep(uint16_t* step) const {
    if (!speaker_open_.load() || step == nullptr) return -1;
    *step = 1;
    return 0;
}

int32_t AudioDeviceWindowsCore::MuteAvailable(bool* available) {
    SysLockGuard g(lock_);
    bool muted = false;
    if (available != nullptr) *available = endpoint_ && endpoint_->mute(&muted);
    return 0;
}

int32_t AudioDeviceWindowsCore::SetMute(bool mute) {
    SysLockGuard g(lock_);
    if (!speaker_open_.load() || !endpoint_) return -1;
    return endpoint_->set_mute(mute) ? 0 : -1;
}

int32_t AudioDeviceWindowsCore::GetMute(bool* mute) const {
    SysLockGuard g(lock_);
    bool muted = false;
    if (!speaker_open_.load() || !endpoint_ || mute == nullptr || !endpoint_->mute(&muted)) return -1;
    *mute = muted;
    return 0;
}

int32_t AudioDeviceWindowsCore::StereoAvailable(bool* available) {
    if (available != nullptr) *available = true;
    return 0;
}

int32_t AudioDeviceWindowsCore::SetStereo(bool stereo) {
    SysLockGuard g(lock_);
    const int s = stereo ? 1 : 0;
    channels_ = s + 1;
    candidates_[0] = s + 1;
    candidates_[1] = (s ^ 1) + 1;
    return 0;
}

int32_t AudioDeviceWindowsCore::GetStereo(bool* stereo) const {
    SysLockGuard g(lock_);
    if (stereo != nullptr) *stereo = channels_ == 2;
    return 0;
}

int32_t AudioDeviceWindowsCore::SetBufferMode(int mode, uint16_t sizeMs) {
    SysLockGuard g(lock_);
    buffer_mode_ = mode;
    if (mode == 0) fixed_buffer_ms_ = sizeMs;
    return 0;
}

int32_t AudioDeviceWindowsCore::GetBufferMode(int* mode, uint16_t* sizeMs) const {
    SysLockGuard g(lock_);
    if (mode != nullptr) *mode = buffer_mode_;
    if (sizeMs != nullptr) {
        if (buffer_mode_ == 1) {
            GetOutputDelay(sizeMs);
        } else if (buffer_mode_ == 0) {
            *sizeMs = fixed_buffer_ms_;
        }
    }
    return 0;
}

int32_t AudioDeviceWindowsCore::GetOutputDelay(uint16_t* delayMs) const {
    if (delayMs != nullptr)
        *delayMs = static_cast<uint16_t>(std::clamp(meters_->outputDelayMs.load(), 0, 0xFFFF));
    return 0;
}

int16_t AudioDeviceWindowsCore::GetWarning() const {
    return warning_.load();
}
int16_t AudioDeviceWindowsCore::GetError() const {
    return meters_->error.load();
}
void AudioDeviceWindowsCore::ClearWarning() {
    warning_.store(0);
}
void AudioDeviceWindowsCore::ClearError() {
    meters_->error.store(0);
}

void AudioDeviceWindowsCore::AttachDeviceBuffer(PlayoutFeeder* feeder) {
    {
        SysLockGuard g(lock_);
        feeder_ = feeder;
    }
    if (feeder == nullptr) return;
    feeder->SetOutputRate(0);
    feeder->SetOutputChannels(0);
}

// --- output ---------------------------------------------------------------------------------

int32_t AudioDeviceWindowsCore::OutputAvailable(bool* available) {
    // A playing device is available as it is; trying it would stop it.
    if (playing_.load()) {
        if (available != nullptr) *available = true;
        return 0;
    }
    const bool prepared = PrepareOutput() == 0;
    StopOutput();
    if (available != nullptr) *available = prepared;
    return 0;
}

int32_t AudioDeviceWindowsCore::PrepareOutput() {
    SysLockGuard g(lock_);
    if (playing_.load()) return -1;
    if (prepared_) return 0;
    if (!endpoint_) return -1;
    OpenSpeaker();
    ReleaseClient();
    if (!endpoint_) return -1;

    auto render = std::make_shared<Render>(meters_, waits_.samplesReadyMs);
    render->client = endpoint_->open_stream();
    os::sound_format format;
    if (!render->client || !ChooseFormat(*render->client, &format)) return -1;
    const uint32_t bufferUs = format.rate == 44100 ? kBuffer44kUs : 0;  // 0: the stream's default
    uint32_t bufferFrames = 0;
    if (!render->client->initialize(format, bufferUs, &render->samplesReady) ||
        !render->client->buffer_frames(&bufferFrames))
        return -1;
    render->rate = format.rate;
    render->channels = format.channels;
    render->frameBytes = static_cast<uint32_t>(format.block_align);
    render->framesPer10Ms = static_cast<uint32_t>(format.rate / 100);
    channels_ = format.channels;
    if (feeder_ != nullptr) {
        feeder_->SetOutputRate(format.rate);
        feeder_->SetOutputChannels(format.channels);
    }
    render_ = std::move(render);
    prepared_ = true;
    return 0;
}

// The first rate, then channel count, that the endpoint takes as 16-bit PCM; else its own
// format when that is float (made 16-bit) or 16-bit already.
bool AudioDeviceWindowsCore::ChooseFormat(os::sound_stream& stream, os::sound_format* format) {
    os::sound_format mix;
    if (!stream.mix_format(&mix)) return false;
    for (const uint32_t rate : kRates) {
        for (const int channels : candidates_) {
            const os::sound_format f{os::sample_kind::pcm16, int(rate), channels, 16, 2 * channels};
            if (stream.format_supported(f)) {
                *format = f;
                return true;
            }
        }
    }
    if (mix.rate < 100 || mix.channels < 1) return false;
    if (mix.kind == os::sample_kind::float32) {
        mix.kind = os::sample_kind::pcm16;
        mix.bits = 16;
        mix.block_align = 2 * mix.channels;
    }
    if (mix.kind != os::sample_kind::pcm16 || mix.bits != 16 || mix.block_align != 2 * mix.channels)
        return false;
    *format = mix;
    return true;
}

bool AudioDeviceWindowsCore::OutputPrepared() const {
    SysLockGuard g(lock_);
    return prepared_;
}

bool AudioDeviceWindowsCore::IsPlaying() const {
    return playing_.load();
}

int32_t AudioDeviceWindowsCore::StartOutput() {
    SysLockGuard g(lock_);
    if (!prepared_ || !render_) return -1;
    if (playing_.load()) return 0;
    if (thread_) return -1;  // one that failed to start will not end
    render_->started.reset();
    render_->running.store(false);
    render_->shutdown.reset();
    render_->stopping.store(false);
    render_->feeder = feeder_;
    render_->feederHold = feeder_ != nullptr ? feeder_->weak_from_this().lock() : nullptr;
    auto thread = SysThread::Create(&AudioDeviceWindowsCore::RenderThreadFunc, render_.get(),
                                    kRenderThreadPriority, kRenderThreadName, render_);
    if (!thread->Start(nullptr)) return -1;
    thread_ = std::move(thread);
    // The render thread never takes the device lock, so it can be waited for under it.
    if (render_->started.wait(int(waits_.startMs)) == os::wait_result::signalled && render_->running.load()) {
        playing_.store(true);
        return 0;
    }
    EndRenderThread();  // it failed to start the stream, or is late: it is told to end
    return -1;
}

int32_t AudioDeviceWindowsCore::StopOutput() {
    SysLockGuard g(lock_);
    if (!prepared_) return 0;
    // One that will not end keeps everything it uses, and the device stays playing.
    if (thread_ && !EndRenderThread()) return -1;
    ReleaseClient();
    playing_.store(false);
    prepared_ = false;
    meters_->outputDelayMs.store(0);
    return 0;
}

bool AudioDeviceWindowsCore::EndRenderThread() {
    if (render_) {  // the thread's own record: it is never replaced while a thread is held
        render_->stopping.store(true);
        render_->shutdown.set();
    }
    if (!thread_->Join(waits_.stopMs)) return false;
    thread_.reset();
    return true;
}

void AudioDeviceWindowsCore::ReleaseClient() {
    render_.reset();
}

// --- the render thread ----------------------------------------------------------------------

namespace {

// Fills every whole 10 ms block of free buffer from the feeder, then reads the delay off the
// stream's clock → false when a stream call failed or the feeder refused.
template <typename RenderT>
bool RenderBlocks(RenderT& r) {
    os::sound_stream& client = *r.client;
    uint32_t padding = 0;
    if (!client.padding(&padding)) return false;
    const uint32_t room = r.bufferFrames > padding ? r.bufferFrames - padding : 0;
    if (room < r.framesPer10Ms) return true;  // not one whole block yet: wait again
    for (uint32_t blocks = room / r.framesPer10Ms; blocks > 0; --blocks) {
        uint8_t* data = client.begin_write(r.framesPer10Ms);
        if (data == nullptr) return false;
        if (r.feeder != nullptr) {
            if (r.feeder->RequestPlayoutData(int(r.framesPer10Ms)) == -1) return false;
            r.feeder->GetPlayoutData(data);
        } else {
            std::memset(data, 0, size_t(r.framesPer10Ms) * r.frameBytes);
        }
        if (!client.write(r.framesPer10Ms, false)) return false;
        r.framesWritten += r.framesPer10Ms;
    }
    uint64_t position = 0;
    uint64_t frequency = 0;
    if (!client.position(&position, &frequency) || frequency == 0) return false;
    const double aheadS = double(r.framesWritten) / r.rate - double(position) / double(frequency);
    r.meters->outputDelayMs.store(static_cast<int32_t>(std::lround(aheadS * 1000)));
    return true;
}

}  // namespace

bool AudioDeviceWindowsCore::RenderThreadFunc(void* p) {
    Render& r = *static_cast<Render*>(p);
    os::sound_stream& client = *r.client;
    bool failed = true;
    // The start: the whole buffer silent, then the stream running.
    int64_t latencyUs = 0;
    int64_t periodUs = 0;
    if (r.framesPer10Ms > 0 && client.buffer_frames(&r.bufferFrames) &&
        client.latency(&latencyUs, &periodUs) && client.begin_write(r.bufferFrames) != nullptr &&
        client.write(r.bufferFrames, true) && client.start()) {
        r.framesWritten = r.bufferFrames;
        r.meters->outputDelayMs.store(static_cast<int32_t>((latencyUs + periodUs) / 1000 +
                                                           int64_t(r.bufferFrames / r.framesPer10Ms) * 10));
        failed = false;
        r.running.store(true);
    }
    r.started.set();
    while (!failed) {
        os::waitable* const events[] = {&r.shutdown, &r.samplesReady};
        const int woken = os::wait_any(events, int(r.samplesReadyWaitMs));
        if (woken == 0 || r.stopping.load()) {
            // Let what is queued play out before the stream stops.
            const auto bufferMs = int64_t(double(r.bufferFrames) / r.framesPer10Ms * 10 + 0.5);
            std::this_thread::sleep_for(std::chrono::milliseconds(bufferMs));
            client.stop();
            break;
        }
        // No samples-ready event within the wait: the stream is lost.
        if (woken != 1 || !RenderBlocks(r)) failed = true;
    }
    if (failed) {
        client.stop();
        client.reset();
        r.meters->error.store(kDeviceError);
        if (r.feeder != nullptr) r.feeder->ReportDeviceError(kDeviceError);
        r.meters->error.store(0);
    }
    return false;  // one pass: the thread ends
}
