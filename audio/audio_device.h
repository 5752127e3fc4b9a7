// The output device interface: every output device of the engine (the paced dummy device and
// the devices of the sound system) implements it, and the engine talks to its one device only
// through it. Each device pulls audio from the playout feeder that the engine attaches.
//
// Results are 0 on success and -1 on failure unless stated; bool* outputs are written on
// success. Names and identifiers are UTF-8 texts of at most 128 bytes with their terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class PlayoutFeeder;

class AudioDeviceGeneric {
public:
    static constexpr int kNameBytes = 128;
    static constexpr int16_t kDefaultCommunicationDevice = -1;  // roles of UseDefaultOutputDevice
    static constexpr int16_t kDefaultDevice = -2;

    virtual int32_t Init() = 0;
    virtual int32_t Terminate() = 0;
    virtual bool Initialized() const = 0;

    virtual int16_t OutputDeviceCount() = 0;  // -1 on failure
    // index -1 names the default device; identifier may be null.
    virtual int32_t OutputDeviceName(int16_t index, char name[kNameBytes], char identifier[kNameBytes]) = 0;
    virtual int32_t UseDefaultOutputDevice(int16_t role) = 0;
    virtual int32_t UseOutputDevice(int16_t index) = 0;
    virtual int32_t OutputAvailable(bool* available) = 0;  // → 0
    virtual int32_t PrepareOutput() = 0;
    virtual bool OutputPrepared() const = 0;
    virtual int32_t StartOutput() = 0;
    virtual int32_t StopOutput() = 0;
    virtual bool IsPlaying() const = 0;

    virtual int32_t SpeakerAvailable(bool* available) = 0;
    virtual int32_t OpenSpeaker() = 0;
    virtual bool SpeakerOpen() const = 0;

    virtual int32_t VolumeAvailable(bool* available) = 0;
    virtual int32_t SetVolume(uint32_t volume) = 0;  // on the device's own scale
    virtual int32_t GetVolume(uint32_t* volume) const = 0;
    virtual int32_t GetMaxVolume(uint32_t* volume) const = 0;
    virtual int32_t GetMinVolume(uint32_t* volume) const = 0;
    virtual int32_t GetVolumeStep(uint16_t* step) const = 0;
    virtual int32_t MuteAvailable(bool* available) = 0;
    virtual int32_t SetMute(bool mute) = 0;
    virtual int32_t GetMute(bool* mute) const = 0;
    virtual int32_t StereoAvailable(bool* available) = 0;  // → 0
    virtual int32_t SetStereo(bool stereo) = 0;
    virtual int32_t GetStereo(bool* stereo) const = 0;  // → 0

    // mode 0 fixed (sizeMs used), 1 adaptive → 0.
    virtual int32_t SetBufferMode(int mode, uint16_t sizeMs) = 0;
    virtual int32_t GetBufferMode(int* mode, uint16_t* sizeMs) const = 0;
    virtual int32_t GetOutputDelay(uint16_t* delayMs) const = 0;  // → 0
    virtual int32_t ReservedQuery(void* argument) = 0;            // → 0, writes nothing

    virtual int16_t GetWarning() const = 0;
    virtual int16_t GetError() const = 0;
    virtual void ClearWarning() = 0;
    virtual void ClearError() = 0;

    // Keeps the feeder and sets its output rate and channels to the device's.
    virtual void AttachDeviceBuffer(PlayoutFeeder* feeder) = 0;

    virtual ~AudioDeviceGeneric() = default;
};

// Whether the shared-mode sound system (the sound server) can serve an output device: false
// on systems older than the version that brought it (6.0), else whether the sound server
// answers within 500 ms. Leaves the calling thread as it found it.
bool CoreAudioAvailable();
// The same decision over a given version code (major × 10 + minor) and sound-server probe.
bool CoreAudioAvailable(int versionCode, bool (*soundServerAnswers)(int timeoutMs));

// Copies `text` as a terminated UTF-8 string of at most `bytes` bytes, cut at a character
// boundary: the devices' names and identifiers.
void CopyDeviceText(const std::string& text, char* out, size_t bytes);
