#include "audio/audio_device_wave.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "audio/playout_feeder.h"

namespace {

constexpr int kPlayThreadPriority = 5;  // time critical
constexpr const char* kPlayThreadName = "webrtc_audio_module_thread";
constexpr uint32_t kWakeWaitMs = 1000;
constexpr int kDeviceError = 1;
constexpr int kFramesPerMs = AudioDeviceWindowsWave::kRate / 1000;
constexpr int kPrimingBlocks = 3;
constexpr int kMaxWriteFailures = 10;  // consecutive ones, before each further one is reported
constexpr int kTickGapMs = 8;          // a timer tick later than this is a gap
constexpr int kMaxTickGaps = 5;
constexpr int kMaxTimerRestarts = 2;
// Control constants, in ms unless said otherwise.
constexpr int kHeadroomMs = 9;  // around the target
constexpr int kSecondStepMs = 12;
constexpr int kUnderrunGraceSteps = 30;
constexpr int kShrinkAfterSteps = 2000;
constexpr int kStepsAfterShrink = 1990;  // so the next shrink comes 11 steps later
constexpr int kStepsAfterPrepare = 1700;
constexpr int kFloorMs = 65;
constexpr int kMinimumAfterPrepareMs = 25;
constexpr int kSizeAfterPrepareMs = 80;
// The drift estimate.
constexpr int kSettleAfterPriming = 20;
constexpr int kSettleAfterGap = 100;
constexpr int kSettleBelowMs = 20;
constexpr uint32_t kMeasureGapMs = 40;
constexpr int kDriftLimit = -200;
constexpr int kTooSmallMinimumMs[] = {80, 100};
// A driver position that falls by more than this has wrapped.
constexpr uint32_t kWrapFall = 64000;

// The feeder's block for any channel count it may be set to.
constexpr size_t kBlockCapacity = size_t(AudioDeviceWindowsWave::kBlockFrames) * 2 * 255;

}  // namespace

// The device lock and all the play thread uses. The thread holds this record as long as it
// runs, so a thread that would not stop finds it intact when it ends on its own.
struct AudioDeviceWindowsWave::Player {
    explicit Player(std::shared_ptr<os::wave_out_devices> d, bool s) : devices(std::move(d)), silent(s) {}

    // The rest with `lock` held; `g` guards it and is let go around calls out.
    bool Tick(SysLockGuard& g, uint32_t now);
    int Prime(SysLockGuard& g, uint32_t now);
    void CheckTick(uint32_t now);
    int PlayStep(SysLockGuard& g, uint32_t now);
    int DeviceDelay(uint32_t now);
    int Write(SysLockGuard& g);
    void ResetControl();

    SysLock lock;
    SysEvent timer;    // pulsed every 2 ms while initialised
    SysEvent started;  // set by the first tick that primed the device
    const std::shared_ptr<os::wave_out_devices> devices;
    std::unique_ptr<os::wave_out> out;
    os::wave_format format;
    PlayoutFeeder* feeder = nullptr;
    std::shared_ptr<PlayoutFeeder> feederHold;  // when the feeder is shared-owned
    std::vector<uint8_t> block = std::vector<uint8_t>(kBlockCapacity);
    const bool silent;

    // Device choice.
    bool byIndex = false;
    int16_t role = kDefaultDevice;
    int16_t index = 0;
    bool chosen = false;

    int channels = 2;
    int bufferMode = 1;
    bool initialized = false;
    bool playing = false;
    bool prepared = false;
    bool startRequested = false;
    uint32_t lastPlayMs = 0;
    uint32_t lastTickMs = 0;

    // Buffer control.
    int playPeriod = 10;
    int adaptiveSize = kSizeAfterPrepareMs;
    int fixedSize = kSizeAfterPrepareMs;
    int minimum = 20;
    int floor = kFloorMs;
    int underruns = 0;
    bool steady = false;
    int steps = 0;
    int lastDelay = 0;
    uint32_t samplesWritten = 0;

    // Device delay and drift.
    uint32_t previousPlayed = 0;
    int drift = 0;
    int32_t previousOffset = 0;
    bool haveOffset = false;
    int settle = 0;
    uint32_t previousMeasureMs = 0;

    int bufferTooSmall = 0;
    int writeFailures = 0;
    int tickGaps = 0;
    int timerRestarts = 0;
    int16_t warning = 0;
    int16_t error = 0;
};

AudioDeviceWindowsWave::AudioDeviceWindowsWave(int32_t id)
    : AudioDeviceWindowsWave(id, os::alsa_wave_devices(), os::alsa_mixers()) {}

AudioDeviceWindowsWave::AudioDeviceWindowsWave(int32_t id, std::shared_ptr<os::wave_out_devices> devices,
                                               std::shared_ptr<os::mixers> mixers)
    : player_(std::make_shared<Player>(devices, id != 0)), mixer_(std::move(mixers), devices) {}

AudioDeviceWindowsWave::~AudioDeviceWindowsWave() {
    // The thread first; one that will not stop keeps the record, and finds the device closed.
    Terminate();
    StopOutput();
}

int32_t AudioDeviceWindowsWave::Init() {
    Player& p = *player_;
    {
        SysLockGuard g(p.lock);
        if (p.initialized) return 0;
        p.lastPlayMs = p.lastTickMs = p.devices->now_ms();
        p.warning = 0;
    }
    auto thread = SysThread::Create(&AudioDeviceWindowsWave::PlayThreadFunc, player_.get(),
                                    kPlayThreadPriority, kPlayThreadName, player_);
    if (!thread->Start(&thread_id_)) return -1;
    if (!p.timer.StartTimer(true, kTimerMs)) {
        thread->SetNotAlive();
        p.timer.Set();
        thread->Stop();  // one that would not stop runs on detached, holding the record
        return -1;
    }
    SysLockGuard g(p.lock);
    thread_ = std::move(thread);
    p.initialized = true;
    return 0;
}

int32_t AudioDeviceWindowsWave::Terminate() {
    Player& p = *player_;
    std::unique_ptr<SysThread> thread;
    {
        SysLockGuard g(p.lock);
        if (!p.initialized) return 0;
        mixer_.CloseAll();
        thread = std::move(thread_);
    }
    if (thread) {
        thread->SetNotAlive();
        p.timer.Set();
        if (!thread->Stop()) return -1;  // it runs on detached, and ends after its step
    }
    p.timer.StopTimer();
    SysLockGuard g(p.lock);
    p.initialized = false;
    p.chosen = false;
    return 0;
}

bool AudioDeviceWindowsWave::Initialized() const {
    SysLockGuard g(player_->lock);
    return player_->initialized;
}

// --- devices --------------------------------------------------------------------------------

int16_t AudioDeviceWindowsWave::OutputDeviceCount() {
    return int16_t(std::clamp(player_->devices->count(), -1, int(INT16_MAX)));
}

int32_t AudioDeviceWindowsWave::OutputDeviceName(int16_t index, char name[kNameBytes],
                                                 char identifier[kNameBytes]) {
    if (name == nullptr || index < kDefaultCommunicationDevice || index >= OutputDeviceCount()) return -1;
    std::string text, id;
    const int device = index < 0 ? os::wave_out_devices::kDefault : index;
    if (!player_->devices->describe(device, &text, &id)) return -1;
    CopyDeviceText(text, name, kNameBytes);
    // A device without an identifier of its own is known by its name.
    if (identifier != nullptr) CopyDeviceText(id.empty() ? text : id, identifier, kNameBytes);
    return 0;
}

int32_t AudioDeviceWindowsWave::UseDefaultOutputDevice(int16_t role) {
    Player& p = *player_;
    SysLockGuard g(p.lock);
    if (p.prepared) return -1;
    p.role = role;
    p.byIndex = false;
    p.chosen = true;
    return 0;
}

int32_t AudioDeviceWindowsWave::UseOutputDevice(int16_t index) {
    Player& p = *player_;
    SysLockGuard g(p.lock);
    if (p.prepared || index < 0 || index >= OutputDeviceCount() ||
        !p.devices->describe(index, nullptr, nullptr))
        return -1;
    p.index = index;
    p.byIndex = true;
    p.chosen = true;
    return 0;
}

// --- speaker, volume, mute ------------------------------------------------------------------

int32_t AudioDeviceWindowsWave::OpenSpeaker() {
    Player& p = *player_;
    SysLockGuard g(p.lock);
    if (p.playing || !p.chosen) return -1;
    if (mixer_.FindSpeakers() != 0) return -1;
    return p.byIndex ? mixer_.OpenForDevice(p.index) : mixer_.OpenForRole(p.role);
}

bool AudioDeviceWindowsWave::SpeakerOpen() const {
    return mixer_.IsOpen();
}

int32_t AudioDeviceWindowsWave::SpeakerAvailable(bool* available) {
    // An open mixer stays open; one opened only to ask is closed again.
    const bool wasOpen = mixer_.IsOpen();
    const bool opened = wasOpen || OpenSpeaker() == 0;
    if (opened && !wasOpen) mixer_.Close();
    if (available != nullptr) *available = opened;
    return 0;
}

int32_t AudioDeviceWindowsWave::AskSpeaker(int32_t (WaveOutMixer::*ask)(bool*) const, bool* available) {
    // Like SpeakerAvailable: a mixer opened only to ask is closed again.
    const bool wasOpen = mixer_.IsOpen();
    if (!wasOpen && OpenSpeaker() != 0) return -1;
    const int32_t r = (mixer_.*ask)(available);
    if (!wasOpen) mixer_.Close();
    return r;
}

int32_t AudioDeviceWindowsWave::VolumeAvailable(bool* available) {
    return AskSpeaker(&WaveOutMixer::VolumeAvailable, available);
}

int32_t AudioDeviceWindowsWave::MuteAvailable(bool* available) {
    return AskSpeaker(&WaveOutMixer::MuteAvailable, available);
}

int32_t AudioDeviceWindowsWave::StereoAvailable(bool* available) {
    if (available != nullptr) *available = true;
    return 0;
}

int32_t AudioDeviceWindowsWave::SetStereo(bool stereo) {
    SysLockGuard g(player_->lock);
    player_->channels = stereo ? 2 : 1;
    return 0;
}

int32_t AudioDeviceWindowsWave::GetStereo(bool* stereo) const {
    SysLockGuard g(player_->lock);
    if (stereo != nullptr) *stereo = player_->channels == 2;
    return 0;
}

int32_t AudioDeviceWindowsWave::SetWaveOutVolume(uint16_t, uint16_t) {
    return -1;
}

int32_t AudioDeviceWindowsWave::GetWaveOutVolume(uint16_t*, uint16_t*) const {
    return -1;
}

// --- buffer, delay, flags -------------------------------------------------------------------

int32_t AudioDeviceWindowsWave::SetBufferMode(int mode, uint16_t sizeMs) {
    SysLockGuard g(player_->lock);
    player_->bufferMode = mode;
    if (mode == 0) player_->fixedSize = sizeMs;
    return 0;
}

int32_t AudioDeviceWindowsWave::GetBufferMode(int* mode, uint16_t* sizeMs) const {
    const Player& p = *player_;
    SysLockGuard g(player_->lock);
    if (mode != nullptr) *mode = p.bufferMode;
    if (sizeMs != nullptr) {
        if (p.bufferMode == 1) *sizeMs = uint16_t(p.adaptiveSize);
        if (p.bufferMode == 0) *sizeMs = uint16_t(p.fixedSize);
    }
    return 0;
}

int32_t AudioDeviceWindowsWave::GetOutputDelay(uint16_t* delayMs) const {
    if (delayMs != nullptr) *delayMs = 0;
    return 0;
}

int16_t AudioDeviceWindowsWave::GetWarning() const {
    SysLockGuard g(player_->lock);
    return player_->warning;
}

int16_t AudioDeviceWindowsWave::GetError() const {
    SysLockGuard g(player_->lock);
    return player_->error;
}

void AudioDeviceWindowsWave::ClearWarning() {
    SysLockGuard g(player_->lock);
    player_->warning = 0;
}

void AudioDeviceWindowsWave::ClearError() {
    SysLockGuard g(player_->lock);
    player_->error = 0;
}

void AudioDeviceWindowsWave::AttachDeviceBuffer(PlayoutFeeder* feeder) {
    {
        SysLockGuard g(player_->lock);
        player_->feeder = feeder;
        player_->feederHold = feeder != nullptr ? feeder->weak_from_this().lock() : nullptr;
    }
    if (feeder == nullptr) return;
    feeder->SetOutputRate(kRate);
    feeder->SetOutputChannels(2);
}

AudioDeviceWindowsWave::ControlState AudioDeviceWindowsWave::GetControlState() const {
    const Player& p = *player_;
    SysLockGuard g(player_->lock);
    return {p.playPeriod,    p.adaptiveSize, p.fixedSize,     p.minimum,        p.floor,
            p.underruns,     p.steady,       p.steps,         p.lastDelay,      p.bufferTooSmall,
            p.writeFailures, p.tickGaps,     p.timerRestarts, p.samplesWritten, p.drift};
}

// --- output ---------------------------------------------------------------------------------

int32_t AudioDeviceWindowsWave::OutputAvailable(bool* available) {
    // A playing device is available as it is; trying it would stop it.
    if (IsPlaying()) {
        if (available != nullptr) *available = true;
        return 0;
    }
    const bool prepared = PrepareOutput() == 0;
    StopOutput();
    if (available != nullptr) *available = prepared;
    return 0;
}

int32_t AudioDeviceWindowsWave::PrepareOutput() {
    Player& p = *player_;
    SysLockGuard g(p.lock);
    if (p.playing || !p.chosen) return -1;
    if (p.prepared) return 0;
    OpenSpeaker();
    p.out.reset();
    const int blockAlign = 2 * p.channels;
    p.format = {p.channels, kRate, 16, blockAlign, kRate * blockAlign};
    // Both roles play to the system's default device.
    p.out = p.devices->open(p.byIndex ? int(p.index) : os::wave_out_devices::kDefault, p.format);
    if (!p.out) return -1;
    std::fill(p.block.begin(), p.block.end(), 0);
    p.ResetControl();
    // The feeder makes blocks of the channels opened, so that a mono device plays a mono block.
    if (p.feeder != nullptr) p.feeder->SetOutputChannels(p.channels);
    p.prepared = true;
    return 0;
}

void AudioDeviceWindowsWave::Player::ResetControl() {
    playPeriod = 10;
    adaptiveSize = kSizeAfterPrepareMs;
    minimum = kMinimumAfterPrepareMs;
    floor = kFloorMs;
    steady = true;
    steps = kStepsAfterPrepare;
    underruns = 0;
    bufferTooSmall = 0;
    samplesWritten = 0;
    previousPlayed = 0;
    lastDelay = 0;
    writeFailures = 0;
}

bool AudioDeviceWindowsWave::OutputPrepared() const {
    SysLockGuard g(player_->lock);
    return player_->prepared;
}

bool AudioDeviceWindowsWave::IsPlaying() const {
    SysLockGuard g(player_->lock);
    return player_->playing;
}

int32_t AudioDeviceWindowsWave::StartOutput() {
    Player& p = *player_;
    {
        SysLockGuard g(p.lock);
        if (!p.prepared) return -1;
        if (p.playing) return 0;
        p.started.Reset();
        p.startRequested = true;  // the next tick primes the device and starts playing
    }
    const bool started = p.started.Wait(kStartWaitMs) == SysEvent::kSignaled;
    {
        SysLockGuard g(p.lock);
        if (started) return p.playing ? 0 : -1;
        p.startRequested = false;
    }
    StopOutput();
    return -1;
}

int32_t AudioDeviceWindowsWave::StopOutput() {
    Player& p = *player_;
    SysLockGuard g(p.lock);
    if (!p.prepared) return 0;
    if (!p.out) return -1;
    p.playing = false;
    p.prepared = false;
    p.startRequested = false;
    p.out->reset();
    p.out.reset();
    return 0;
}

// --- the play thread ------------------------------------------------------------------------

bool AudioDeviceWindowsWave::PlayThreadFunc(void* player) {
    Player& p = *static_cast<Player*>(player);
    switch (p.timer.Wait(kWakeWaitMs)) {
        case SysEvent::kFailed:
            p.timer.StopTimer();
            p.timer.StartTimer(true, kTimerMs);
            return true;
        case SysEvent::kTimeout:
            return true;
        default:
            break;
    }
    const uint32_t now = p.devices->now_ms();  // once a tick: every step of it works with this time
    SysLockGuard g(p.lock);
    return p.Tick(g, now);
}

bool AudioDeviceWindowsWave::Player::Tick(SysLockGuard& g, uint32_t now) {
    if (startRequested && Prime(g, now) == 0) {
        lastPlayMs = lastTickMs = now;
        startRequested = false;
        playing = true;
        started.Set();
    }
    if (!playing) return true;
    const uint32_t elapsed = now - lastPlayMs;
    CheckTick(now);
    if (playing && elapsed > uint32_t(playPeriod - 1)) {
        PlayStep(g, now);
        lastPlayMs = now;
    }
    if (playing && elapsed > kSecondStepMs) {  // late: one block more to catch up
        PlayStep(g, now);
        lastPlayMs = now;
    }
    return true;
}

// Three blocks of silence ahead, and the drift estimate starts over.
int AudioDeviceWindowsWave::Player::Prime(SysLockGuard& g, uint32_t now) {
    if (!out) return -1;
    std::fill(block.begin(), block.end(), 0);
    for (int i = 0; i < kPrimingBlocks; ++i)
        Write(g);
    drift = 0;
    haveOffset = false;
    settle = kSettleAfterPriming;
    previousMeasureMs = now;
    warning = 0;
    return 0;
}

// A timer whose ticks keep coming late is restarted, twice at most until they are regular.
void AudioDeviceWindowsWave::Player::CheckTick(uint32_t now) {
    const uint32_t gap = now - lastTickMs;
    lastTickMs = now;
    if (gap < uint32_t(kTickGapMs)) {
        tickGaps = 0;
        timerRestarts = 0;
        return;
    }
    if (++tickGaps > kMaxTickGaps && timerRestarts < kMaxTimerRestarts) {
        timer.StopTimer();
        timer.StartTimer(true, kTimerMs);
        ++timerRestarts;
        tickGaps = -20;
    }
}

int AudioDeviceWindowsWave::Player::PlayStep(SysLockGuard& g, uint32_t now) {
    ++steps;
    const int d = DeviceDelay(now);
    lastDelay = d;
    const int target = bufferMode == 0 ? fixedSize : adaptiveSize;

    if (d < target + kHeadroomMs) {
        playPeriod = 5;
        if (d > 0) {
            if (d >= minimum) {
                underruns = 0;
                if (d >= target - kHeadroomMs) playPeriod = 10;
            } else if (steps > kUnderrunGraceSteps) {
                adaptiveSize += 10;
                if (!steady) steps = 0;
            }
        } else if (steps > kUnderrunGraceSteps) {  // ran dry
            switch (++underruns) {
                case 1:
                    minimum += 10;
                    adaptiveSize += 15;
                    steps = 50;
                    break;
                case 2:
                    adaptiveSize += 15;
                    minimum += 20;
                    steps = 50;
                    break;
                default:  // the next one counts as a first again
                    adaptiveSize += 30;
                    minimum += 25;
                    steps = 0;
                    underruns = 0;
                    break;
            }
        }

        // One block from the feeder, which works without the device's lock.
        PlayoutFeeder* const source = silent ? nullptr : feeder;
        if (source != nullptr) {
            g.Leave();
            source->RequestPlayoutData(kBlockFrames);
            g.Enter();
        }
        if (!out) return -1;  // closed meanwhile
        if (source != nullptr) source->GetPlayoutData(block.data());
        Write(g);
    }
    if (d > target + kHeadroomMs) {
        underruns = 0;
        playPeriod = 2;
    }
    if (steps > kShrinkAfterSteps) {
        steady = false;
        adaptiveSize -= 1;
        steps = kStepsAfterShrink;
    }
    adaptiveSize = std::min(std::max(adaptiveSize, minimum), kMaxBufferMs);
    if (floor < minimum && bufferTooSmall == 0) minimum = floor;
    return 0;
}

// How much the device still holds, in ms, as the buffer control sees it.
int AudioDeviceWindowsWave::Player::DeviceDelay(uint32_t now) {
    if (!playing || !out) return 0;
    uint32_t played = previousPlayed;
    out->position(&played);
    int d = int32_t(samplesWritten - played) / kFramesPerMs;
    if (played < previousPlayed && previousPlayed - played > kWrapFall && previousPlayed <= 0x80000000u) {
        // The driver's counter wrapped at the power of two above the previous reading: count
        // what was written the same way.
        int n = 30;
        while (n > 15 && previousPlayed <= (1u << n))
            --n;
        samplesWritten -= 1u << (n + 1);
        d = int32_t(samplesWritten - played) / kFramesPerMs;
    }
    previousPlayed = played;

    // Drift: how the device's clock moves against ours, once the delay has settled.
    if (d < kSettleBelowMs || now - previousMeasureMs > kMeasureGapMs) settle = kSettleAfterGap;
    if (played != 0) {
        const int32_t offset = int32_t(played / kFramesPerMs - now);
        if (haveOffset && settle == 0) drift = (offset - previousOffset) * 10 + drift * 990 / 1000;
        previousOffset = offset;
        haveOffset = true;
    }
    if (settle > 0) --settle;
    previousMeasureMs = now;
    if (drift < kDriftLimit) {
        // The device plays slower than it should: it needs a larger buffer.
        drift = 0;
        minimum = kTooSmallMinimumMs[bufferTooSmall > 0 ? 1 : 0];
        ++bufferTooSmall;
        warning = 1;
    }

    const int queued = out->queued_blocks() * 10;
    if (bufferTooSmall > 0) return queued;
    return queued >= d ? d : std::max(queued - 6, 0);
}

int AudioDeviceWindowsWave::Player::Write(SysLockGuard& g) {
    if (!out) return -1;
    if (!prepared) return 0;
    if (out->write(block.data(), uint32_t(format.block_align * kBlockFrames))) {
        samplesWritten += kBlockFrames;
        writeFailures = 0;
        return 0;
    }
    if (++writeFailures > kMaxWriteFailures && feeder != nullptr) {
        error = kDeviceError;
        PlayoutFeeder* const f = feeder;
        g.Leave();  // the source may call back into the engine
        f->ReportDeviceError(kDeviceError);
        g.Enter();
        error = 0;
    }
    return -1;
}
