// Speaker volume and mute for the wave output device, through the system's mixers (os/wave_out).
// FindSpeakers looks on every mixer for the output line that feeds speakers or headphones and
// the volume and mute controls that govern it (the wave-out source's own controls stand in
// for those the line lacks); OpenForRole / OpenForDevice then open the mixer that the wave
// device in use belongs to. Every volume and mute call fails with -1 while no mixer is open.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "audio/sys_sync.h"
#include "os/wave_out.h"

class WaveOutMixer {
public:
    static constexpr int kMaxMixers = 40;
    static constexpr size_t kMaxLineControls = 20;  // examined per line

    WaveOutMixer(std::shared_ptr<os::mixers> mixers, std::shared_ptr<os::wave_out_devices> devices);
    ~WaveOutMixer();
    WaveOutMixer(const WaveOutMixer&) = delete;
    WaveOutMixer& operator=(const WaveOutMixer&) = delete;

    // 0 when at least one mixer has a speaker line; -1 otherwise, and at once for more than
    // kMaxMixers mixers.
    int32_t FindSpeakers();
    // Opens the mixer of the default device (role -1 or -2) or of wave device `index`.
    int32_t OpenForRole(int16_t role);
    int32_t OpenForDevice(int16_t index);
    int32_t Close();  // -1 when nothing was open
    void CloseAll();
    bool IsOpen() const;

    int32_t SetVolume(uint32_t volume);
    int32_t GetVolume(uint32_t* volume) const;
    int32_t GetMaxVolume(uint32_t* volume) const;
    int32_t GetMinVolume(uint32_t* volume) const;
    int32_t GetVolumeStep(uint16_t* steps) const;
    int32_t VolumeAvailable(bool* available) const;
    int32_t MuteAvailable(bool* available) const;
    int32_t SetMute(bool mute);
    // The line's mute; when that reads "not muted", the wave-out sources' mutes are read too
    // and the last one read is reported.
    int32_t GetMute(bool* mute) const;

private:
    struct Control {
        uint32_t id = 0;
        bool found = false;
    };
    // What FindSpeakers found on one mixer.
    struct SpeakerRecord {
        uint32_t lineId = 0;
        bool lineFound = false;
        Control volume, mute;  // of the line, or its wave-out source's
    };

    int32_t Open(int device);
    // The description of the open mixer's volume control (bounds, steps); null when no mixer
    // is open or its speaker line does not list the control. Called with lock_ held.
    const os::mixer_control* VolumeDescription() const;

    mutable SysLock lock_;
    std::shared_ptr<os::mixers> mixers_;
    std::shared_ptr<os::wave_out_devices> devices_;
    std::unique_ptr<os::mixer> open_;
    int open_id_ = 0;
    std::array<SpeakerRecord, kMaxMixers> records_{};
    os::mixer_line speaker_line_;  // of the open mixer
};
