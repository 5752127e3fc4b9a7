// The shared-mode output device: plays through the system's sound server (os/audio), where
// other programs' sound is mixed with ours, in 16-bit PCM at the first rate and channel count
// the endpoint takes.
//
// A render thread of its own ("webrtc_core_audio_render_thread", real-time priority where the
// system grants it) waits for the stream's samples-ready event and fills every whole 10 ms
// of free buffer with one RequestPlayoutData / GetPlayoutData pair on the playout feeder. The
// buffer is pre-filled with silence at the start; at a stop the thread first lets what is
// queued play out. When the stream fails, when the feeder refuses a request, or when no
// samples-ready event comes for 5 s, the thread stops and resets the stream and tells the
// source through ReportDeviceError(1); the device stays "playing" until StopOutput.
//
// Volume is the session volume of this program's streams on the endpoint (0..255 for 0 to
// 100 %); mute is the endpoint's own.
//
// The render thread never takes the device lock: what it uses (the stream, its events, the
// feeder) lives in a record it shares, and nothing of it is freed before the thread ended. A
// thread that does not end within the stop wait stays held and asked to end; StopOutput and
// Terminate then answer -1 and leave the device playing, so that a later stop can finish the
// job, and the destructor waits for it to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_device.h"
#include "audio/sys_sync.h"
#include "os/audio.h"

class AudioDeviceWindowsCore final : public AudioDeviceGeneric {
public:
    // How long the render thread waits; tests shorten them.
    struct Waits {
        uint32_t samplesReadyMs = 5000;  // without a samples-ready event the stream is lost
        uint32_t startMs = 1000;         // for the render thread to have started the stream
        uint32_t stopMs = 2000;          // for the render thread to end
    };

    // On the system's sound server; a device without one lists no endpoints.
    explicit AudioDeviceWindowsCore(int32_t id);
    AudioDeviceWindowsCore(int32_t id, std::shared_ptr<os::sound_endpoints> endpoints, Waits waits);
    // Terminates, stopping a playing render thread first and waiting for it to end.
    ~AudioDeviceWindowsCore() override;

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
    int32_t SetVolume(uint32_t volume) override;
    int32_t GetVolume(uint32_t* volume) const override;
    int32_t GetMaxVolume(uint32_t* volume) const override;
    int32_t GetMinVolume(uint32_t* volume) const override;
    int32_t GetVolumeStep(uint16_t* step) const override;
    int32_t MuteAvailable(bool* available) override;
    int32_t SetMute(bool mute) override;
    int32_t GetMute(bool* mute) const override;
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

    // The feeder's format is set to nothing until PrepareOutput tells it the real one.
    void AttachDeviceBuffer(PlayoutFeeder* feeder) override;

    static constexpr int kMaxVolume = 255;
    static constexpr uint32_t kRates[] = {48000, 44100, 16000, 96000, 32000, 8000};
    static constexpr uint32_t kBuffer44kUs = 30000;  // the buffer asked for at 44.1 kHz

private:
    struct Render;
    struct Meters;
    static bool RenderThreadFunc(void* render);

    // The rest with lock_ held.
    bool Reenumerate();
    std::shared_ptr<os::sound_endpoint> DefaultEndpoint();
    // Finds the 16-bit format to open in → false when there is none.
    bool ChooseFormat(os::sound_stream& stream, os::sound_format* format);
    // Asks the render thread to end and waits for it → false when it runs on.
    bool EndRenderThread();
    void ReleaseClient();

    mutable SysLock lock_;         // the device lock; the render thread never takes it
    mutable SysLock volume_lock_;  // session volume calls, and the session pointer
    std::shared_ptr<os::sound_endpoints> enumerator_;
    std::vector<std::shared_ptr<os::sound_endpoint>> collection_;
    std::shared_ptr<os::sound_endpoint> endpoint_;
    std::shared_ptr<os::sound_session> session_volume_;  // under volume_lock_
    std::shared_ptr<Render> render_;                     // the stream and what its thread uses
    std::unique_ptr<SysThread> thread_;
    std::shared_ptr<Meters> meters_;  // shared with the render thread
    Waits waits_;
    PlayoutFeeder* feeder_ = nullptr;

    int channels_ = 2;
    int candidates_[2] = {2, 1};  // channel counts the format search tries, in order
    int buffer_mode_ = 1;
    uint16_t fixed_buffer_ms_ = 80;
    int16_t role_ = -1;
    int16_t index_ = 0;
    bool initialized_ = false;
    bool prepared_ = false;
    bool by_index_ = false;
    std::atomic<bool> playing_{false};
    std::atomic<bool> speaker_open_{false};
    std::atomic<int16_t> warning_{0};
};
