// The output device for callers that want no sound: it takes 10 ms of audio (480 samples at
// 48000 Hz, stereo) from the playout feeder for every 10 ms that pass and discards it, so
// that everything upstream (decoding, the playout clock, the source's OnPlayoutData) runs
// exactly as with a real device.
//
// Its play thread ("webrtc_audio_module_play_thread", time critical) wakes on a periodic 10 ms
// timer and paces itself on a precise clock, not on the timer: a late wake-up catches up
// every whole 10 ms period that passed, and fractions carry over, so the long-run pace is
// exactly 48000 samples a second whatever the timer's jitter.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/audio_device.h"
#include "audio/sys_sync.h"
#include "common/platform/util/clock.h"

class AudioDeviceDummy final : public AudioDeviceGeneric {
public:
    static constexpr int kRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr uint32_t kPeriodMs = 10;
    static constexpr int kSamplesPerPeriod = 480;

    explicit AudioDeviceDummy(int32_t id);
    // Paced by `counter`, which counts `frequency` ticks a second, instead of the monotonic
    // clock.
    AudioDeviceDummy(int32_t id, tvn::precise_clock_t::counter_fn counter, int64_t frequency);
    // Stops a playing thread first.
    ~AudioDeviceDummy() override;

    int32_t Init() override;
    int32_t Terminate() override;
    bool Initialized() const override;

    int16_t OutputDeviceCount() override { return 1; }
    int32_t OutputDeviceName(int16_t index, char name[kNameBytes], char identifier[kNameBytes]) override;
    int32_t UseDefaultOutputDevice(int16_t role) override { return UseOutputDevice(0); }
    int32_t UseOutputDevice(int16_t index) override;
    int32_t OutputAvailable(bool* available) override;
    int32_t PrepareOutput() override;
    bool OutputPrepared() const override;
    int32_t StartOutput() override;
    int32_t StopOutput() override;
    bool IsPlaying() const override;

    int32_t SpeakerAvailable(bool* available) override;
    int32_t OpenSpeaker() override;
    bool SpeakerOpen() const override;

    // No volume, mute or stereo control: the queries answer false, the rest 0 without effect.
    int32_t VolumeAvailable(bool* available) override;
    int32_t SetVolume(uint32_t) override { return 0; }
    int32_t GetVolume(uint32_t*) const override { return 0; }
    int32_t GetMaxVolume(uint32_t*) const override { return 0; }
    int32_t GetMinVolume(uint32_t*) const override { return 0; }
    int32_t GetVolumeStep(uint16_t*) const override { return 0; }
    int32_t MuteAvailable(bool* available) override;
    int32_t SetMute(bool) override { return 0; }
    int32_t GetMute(bool*) const override { return 0; }
    int32_t StereoAvailable(bool* available) override;
    int32_t SetStereo(bool stereo) override { return stereo ? -1 : 0; }
    int32_t GetStereo(bool* stereo) const override;

    int32_t SetBufferMode(int, uint16_t) override { return 0; }
    int32_t GetBufferMode(int* mode, uint16_t* sizeMs) const override;
    int32_t GetOutputDelay(uint16_t* delayMs) const override;
    int32_t ReservedQuery(void*) override { return 0; }

    int16_t GetWarning() const override { return 0; }
    int16_t GetError() const override { return 0; }
    void ClearWarning() override {}
    void ClearError() override {}

    void AttachDeviceBuffer(PlayoutFeeder* feeder) override;

private:
    struct Session;
    static bool PlayThreadFunc(void* session);

    mutable SysLock lock_;
    tvn::precise_clock_t::counter_fn counter_;
    int64_t frequency_;
    PlayoutFeeder* feeder_ = nullptr;
    std::shared_ptr<PlayoutFeeder> feeder_hold_;  // when the feeder is shared-owned
    // What the play thread of the current start uses; the thread holds it too.
    std::shared_ptr<Session> session_;
    std::unique_ptr<SysThread> thread_;
    uint32_t thread_id_ = 0;
    bool initialized_ = false;
    bool prepared_ = false;
    bool speaker_open_ = false;
};
