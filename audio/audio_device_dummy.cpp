/*
 * Plays to nowhere: a thread asks the playout feeder for audio at the pace of a clock and drops
 * the result. PrepareOutput must come before StartOutput, which builds a Session with its own
 * lock, timer, clock and feeder, and hands it to a new thread running PlayThreadFunc. StopOutput
 * clears the session's playing flag, wakes the thread and waits for it. The device lock guards the
 * setup flags and the current session; where both locks are held, the device lock is taken first.
 */
#include "audio/audio_device_dummy.h"

#include <time.h>

#include <cstring>

#include "audio/playout_feeder.h"

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int kPlayThreadPriority = 5;  // time critical
constexpr uint32_t kWakeWaitMs = 1000;

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * kNanosecondsPerSecond + ts.tv_nsec;
}

}  // namespace

// One start's play state. A play thread that had to be left running (it would not stop in
// time) keeps its session, so it finds `playing` cleared and ends once it returns.
struct AudioDeviceDummy::Session {
    Session(tvn::precise_clock_t::counter_fn counter, int64_t frequency) : clock(frequency, counter) {}

    SysLock lock;  // playing, start_ms
    SysEvent timer;
    tvn::precise_clock_t clock;
    uint32_t start_ms = 0;  // advances by whole periods only
    bool playing = false;
    PlayoutFeeder* feeder = nullptr;
    // Keeps a shared-owned feeder alive for as long as the session lives, even if another one is
    // attached meanwhile.
    std::shared_ptr<PlayoutFeeder> feeder_hold;
};

AudioDeviceDummy::AudioDeviceDummy(int32_t id) : AudioDeviceDummy(id, &MonotonicNs, kNanosecondsPerSecond) {}

AudioDeviceDummy::AudioDeviceDummy(int32_t, tvn::precise_clock_t::counter_fn counter, int64_t frequency)
    : counter_(counter), frequency_(frequency) {}

AudioDeviceDummy::~AudioDeviceDummy() {
    StopOutput();
    Terminate();
}

int32_t AudioDeviceDummy::Init() {
    SysLockGuard g(lock_);
    initialized_ = true;
    return 0;
}

int32_t AudioDeviceDummy::Terminate() {
    SysLockGuard g(lock_);
    initialized_ = false;
    return 0;
}

bool AudioDeviceDummy::Initialized() const {
    SysLockGuard g(lock_);
    return initialized_;
}

int32_t AudioDeviceDummy::OutputDeviceName(int16_t index, char name[kNameBytes],
                                           char identifier[kNameBytes]) {
    if (index != 0 || name == nullptr) return -1;
    std::memset(name, 0, kNameBytes);
    if (identifier != nullptr) std::memset(identifier, 0, kNameBytes);
    return 0;
}

// Index 0 is the one device there is, and the choice is refused once output is prepared.
int32_t AudioDeviceDummy::UseOutputDevice(int16_t index) {
    SysLockGuard g(lock_);
    return index == 0 && !prepared_ ? 0 : -1;
}

int32_t AudioDeviceDummy::OutputAvailable(bool* available) {
    if (available != nullptr) *available = true;
    return 0;
}

int32_t AudioDeviceDummy::SpeakerAvailable(bool* available) {
    if (available != nullptr) *available = true;
    return 0;
}

int32_t AudioDeviceDummy::OpenSpeaker() {
    if (IsPlaying()) return -1;
    SysLockGuard g(lock_);
    speaker_open_ = true;
    return 0;
}

bool AudioDeviceDummy::SpeakerOpen() const {
    SysLockGuard g(lock_);
    return speaker_open_;
}

int32_t AudioDeviceDummy::PrepareOutput() {
    if (IsPlaying()) return -1;
    OpenSpeaker();
    SysLockGuard g(lock_);
    prepared_ = true;
    return 0;
}

bool AudioDeviceDummy::OutputPrepared() const {
    SysLockGuard g(lock_);
    return prepared_;
}

bool AudioDeviceDummy::IsPlaying() const {
    SysLockGuard g(lock_);
    if (!session_) return false;
    SysLockGuard s(session_->lock);
    return session_->playing;
}

int32_t AudioDeviceDummy::StartOutput() {
    SysLockGuard g(lock_);
    if (!prepared_) return -1;
    if (session_) return 0;  // playing already
    auto session = std::make_shared<Session>(counter_, frequency_);
    if (!session->clock.usable()) return -1;
    session->feeder = feeder_;
    session->feeder_hold = feeder_hold_;
    // The thread gets the session twice: as the raw argument of PlayThreadFunc and as a shared
    // pointer that keeps that argument valid.
    auto thread = SysThread::Create(&AudioDeviceDummy::PlayThreadFunc, session.get(), kPlayThreadPriority,
                                    "webrtc_audio_module_play_thread", session);
    session->start_ms = session->clock.read_ms();
    session->playing = true;  // before the first tick can come
    if (!thread->Start(&thread_id_)) return -1;
    // The thread is already running here, so a timer that won't start means undoing that: clear
    // playing, then wake the thread so that it needn't sit out its wait of up to 1000 ms.
    if (!session->timer.StartTimer(true, kPeriodMs)) {
        {
            SysLockGuard s(session->lock);
            session->playing = false;
        }
        thread->SetNotAlive();
        session->timer.Set();
        if (!thread->Stop()) thread->Terminate();
        return -1;
    }
    // Stored only once thread and timer both run, so a failed start leaves IsPlaying false and
    // StartOutput free to try again.
    session_ = std::move(session);
    thread_ = std::move(thread);
    return 0;
}

int32_t AudioDeviceDummy::StopOutput() {
    // The play thread takes only its session's lock, so waiting for it under the device lock
    // cannot block it.
    SysLockGuard g(lock_);
    if (session_) {
        {
            SysLockGuard s(session_->lock);
            session_->playing = false;  // the step ends after the request it is in
        }
        if (thread_) {
            thread_->SetNotAlive();
            session_->timer.Set();
            // One that will not end is left running detached; it keeps its session.
            if (!thread_->Stop()) thread_->Terminate();
            thread_.reset();
        }
        // Stopped after the thread, because PlayThreadFunc restarts the timer when a wait fails.
        session_->timer.StopTimer();
        session_.reset();
    }
    // Cleared even if nothing was playing, so each new start needs PrepareOutput again.
    prepared_ = false;
    return 0;
}

// One wake-up of the play thread; returning false ends the thread, true brings the next wait.
bool AudioDeviceDummy::PlayThreadFunc(void* p) {
    Session& s = *static_cast<Session*>(p);
    switch (s.timer.Wait(kWakeWaitMs)) {
        case SysEvent::kFailed:
            s.timer.StopTimer();
            s.timer.StartTimer(true, kPeriodMs);
            return true;
        case SysEvent::kTimeout:
            return true;
        default:
            break;
    }
    SysLockGuard g(s.lock);
    const uint32_t now = s.clock.read_ms();
    // With start_ms 1000 and now 1037 this gives 3 periods and moves start_ms to 1030; the 7 ms
    // left count towards the next wake-up. The unsigned difference stays right when the
    // millisecond count wraps.
    const uint32_t periods = (now - s.start_ms) / kPeriodMs;
    s.start_ms += periods * kPeriodMs;
    for (uint32_t i = 0; i < periods && s.playing; ++i) {
        g.Leave();  // the feeder works without the device's lock
        if (s.feeder != nullptr) s.feeder->RequestPlayoutData(kSamplesPerPeriod);
        g.Enter();
        // StopOutput may have cleared playing while the lock was released, so the remaining
        // catch-up periods are dropped.
        if (!s.playing) return false;
    }
    return s.playing;
}

int32_t AudioDeviceDummy::VolumeAvailable(bool* available) {
    if (available != nullptr) *available = false;
    return 0;
}

int32_t AudioDeviceDummy::MuteAvailable(bool* available) {
    if (available != nullptr) *available = false;
    return 0;
}

int32_t AudioDeviceDummy::StereoAvailable(bool* available) {
    if (available != nullptr) *available = false;
    return 0;
}

int32_t AudioDeviceDummy::GetStereo(bool* stereo) const {
    if (stereo != nullptr) *stereo = false;
    return 0;
}

int32_t AudioDeviceDummy::GetBufferMode(int* mode, uint16_t* sizeMs) const {
    if (mode != nullptr) *mode = 1;
    if (sizeMs != nullptr) *sizeMs = 0;
    return 0;
}

// Blocks are discarded at once, so nothing is ever queued.
int32_t AudioDeviceDummy::GetOutputDelay(uint16_t* delayMs) const {
    if (delayMs != nullptr) *delayMs = 0;
    return 0;
}

// A running session keeps the feeder it started with; a new one is used from the next StartOutput.
// A feeder not owned by a shared_ptr leaves the hold empty, so its owner must keep it alive while
// the thread can use it.
void AudioDeviceDummy::AttachDeviceBuffer(PlayoutFeeder* feeder) {
    {
        SysLockGuard g(lock_);
        feeder_ = feeder;
        feeder_hold_ = feeder != nullptr ? feeder->weak_from_this().lock() : nullptr;
    }
    if (feeder == nullptr) return;
    feeder->SetOutputRate(kRate);
    feeder->SetOutputChannels(kChannels);
}
