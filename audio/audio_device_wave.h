// The wave output device: plays 48 kHz 16-bit PCM through the system's wave devices
// (os/wave_out; ALSA) in blocks of 10 ms, fed by a time-critical play thread
// ("webrtc_audio_module_thread") that a periodic 2 ms timer wakes from Init to Terminate.
//
// Before each block the thread measures how much audio the device still holds and steers a
// target level between a minimum and 150 ms: it writes while the device holds less than the
// target (+9 ms), grows the target after underruns (the device ran dry, or fell below the
// minimum), and lets it shrink by 1 ms every 11 blocks once playback has been steady for a
// while. A device whose clock runs slow against ours (its played position falls behind
// by a drift estimate) is given a larger minimum. The delay it reports (GetOutputDelay) is
// always 0: the engine's playout time is the feeder's clock alone.
//
// Volume and mute are the speaker line's on the device's mixer (WaveOutMixer).
//
// The play thread, its timer and everything it touches (the device lock, the open wave
// device, the feeder) live in a record that the thread holds for as long as it runs: a
// thread that does not stop in time is left to end on its own, detached, with nothing freed
// under it.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/audio_device.h"
#include "audio/sys_sync.h"
#include "audio/wave_out_mixer.h"
#include "os/wave_out.h"

class AudioDeviceWindowsWave final : public AudioDeviceGeneric {
public:
    static constexpr int kRate = 48000;
    static constexpr int kBlockFrames = 480;  // 10 ms
    static constexpr uint32_t kTimerMs = 2;
    static constexpr uint32_t kStartWaitMs = 10000;
    static constexpr int kMaxBufferMs = 150;

    // What the play thread's buffer control is doing, for tests and diagnostics.
    struct ControlState {
        int playPeriodMs;
        int adaptiveSizeMs, fixedSizeMs, minimumMs, floorMs;
        int underruns;
        bool steady;
        int steps;
        int lastDelayMs;  // the device delay the last play step measured
        int bufferTooSmall;
        int writeFailures;
        int tickGaps, timerRestarts;
        uint32_t samplesWritten;
        int drift;
    };

    // On ALSA's devices and mixers.
    explicit AudioDeviceWindowsWave(int32_t id);
    AudioDeviceWindowsWave(int32_t id, std::shared_ptr<os::wave_out_devices> devices,
                           std::shared_ptr<os::mixers> mixers);
    // Terminates (the play thread stops first) and closes the device.
    ~AudioDeviceWindowsWave() override;

    int32_t Init() override;
    int32_t Terminate() override;
    bool Initialized() const override;

    int16_t OutputDeviceCount() override;
    int32_t OutputDeviceName(int16_t index, char name[kNameBytes], char identifier[kNameBytes]) override;
    int32_t UseDefaultOutputDevice(int16_t role) override;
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

    int32_t VolumeAvailable(bool* available) override;
    int32_t SetVolume(uint32_t volume) override { return mixer_.SetVolume(volume); }
    int32_t GetVolume(uint32_t* volume) const override { return mixer_.GetVolume(volume); }
    int32_t GetMaxVolume(uint32_t* volume) const override { return mixer_.GetMaxVolume(volume); }
    int32_t GetMinVolume(uint32_t* volume) const override { return mixer_.GetMinVolume(volume); }
    int32_t GetVolumeStep(uint16_t* step) const override { return mixer_.GetVolumeStep(step); }
    int32_t MuteAvailable(bool* available) override;
    int32_t SetMute(bool mute) override { return mixer_.SetMute(mute); }
    int32_t GetMute(bool* mute) const override { return mixer_.GetMute(mute); }
    int32_t StereoAvailable(bool* available) override;
    int32_t SetStereo(bool stereo) override;
    int32_t GetStereo(bool* stereo) const override;

    int32_t SetBufferMode(int mode, uint16_t sizeMs) override;
    int32_t GetBufferMode(int* mode, uint16_t* sizeMs) const override;
    int32_t GetOutputDelay(uint16_t* delayMs) const override;
    int32_t ReservedQuery(void*) override { return 0; }

    int16_t GetWarning() const override;
    int16_t GetError() const override;
    void ClearWarning() override;
    void ClearError() override;

    // Sets the feeder to 48 kHz stereo; PrepareOutput tells it the channels opened.
    void AttachDeviceBuffer(PlayoutFeeder* feeder) override;

    // The wave device's own volume: wave devices here have none, so both answer -1.
    int32_t SetWaveOutVolume(uint16_t left, uint16_t right);
    int32_t GetWaveOutVolume(uint16_t* left, uint16_t* right) const;

    ControlState GetControlState() const;

private:
    struct Player;
    static bool PlayThreadFunc(void* player);
    // One of the mixer's queries, on the speaker mixer opened for it when it is not open.
    int32_t AskSpeaker(int32_t (WaveOutMixer::*ask)(bool*) const, bool* available);

    std::shared_ptr<Player> player_;  // the device lock and everything the play thread uses
    WaveOutMixer mixer_;
    std::unique_ptr<SysThread> thread_;
    uint32_t thread_id_ = 0;
};
