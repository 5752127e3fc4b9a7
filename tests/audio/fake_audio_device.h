// An output device that only records the engine's calls (as text, in order) and answers as
// told: its device names, and the results of the calls that can fail.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_device.h"

namespace miravon::test {

// Stands in for a real output device and plays nothing. Control calls such as starting, stopping
// or picking a device pass through note(), which appends their text to a list the test owns and
// yields 0 for success. Queries answer from fixed values, from the device list given at
// construction, or from the playing flag that StartOutput and StopOutput switch. Queries leave no
// trace in the list, so a test can compare it with the exact sequence of commands it expects.
class fake_audio_device : public AudioDeviceGeneric {
public:
    struct named {
        std::string name;
        std::string id;
    };

    explicit fake_audio_device(std::vector<named> devices, std::vector<std::string>* calls)
        : devices_(std::move(devices)), calls_(calls) {}

    int32_t Init() override { return note("Init"); }
    int32_t Terminate() override { return note("Terminate"); }
    bool Initialized() const override { return true; }
    int16_t OutputDeviceCount() override { return static_cast<int16_t>(devices_.size()); }
    // Valid indexes run from 0 to the count minus one: with two devices, index 2 returns -1 and
    // leaves both buffers untouched. The identifier buffer may be null, the name buffer may not.
    int32_t OutputDeviceName(int16_t index, char name[kNameBytes], char identifier[kNameBytes]) override {
        if (index < 0 || index >= OutputDeviceCount()) return -1;
        std::strncpy(name, devices_[index].name.c_str(), kNameBytes - 1);
        if (identifier != nullptr) std::strncpy(identifier, devices_[index].id.c_str(), kNameBytes - 1);
        return 0;
    }
    int32_t UseDefaultOutputDevice(int16_t role) override {
        return note("UseDefaultOutputDevice(" + std::to_string(role) + ")");
    }
    // The index is recorded without a check against the device list, so 7 succeeds even with one
    // device.
    int32_t UseOutputDevice(int16_t index) override {
        return note("UseOutputDevice(" + std::to_string(index) + ")");
    }
    // The comma operator stores the answer first, then makes 0 the return value; the getters below
    // use the same form.
    int32_t OutputAvailable(bool* available) override { return *available = true, 0; }
    int32_t PrepareOutput() override { return note("PrepareOutput"); }
    // Stays false even after PrepareOutput, so a caller that tests it first will prepare, and be
    // recorded, each time.
    bool OutputPrepared() const override { return false; }
    int32_t StartOutput() override {
        playing_ = true;
        return note("StartOutput");
    }
    int32_t StopOutput() override {
        playing_ = false;
        return note("StopOutput");
    }
    bool IsPlaying() const override { return playing_; }
    int32_t SpeakerAvailable(bool* available) override { return *available = true, 0; }
    int32_t OpenSpeaker() override { return note("OpenSpeaker"); }
    bool SpeakerOpen() const override { return true; }
    int32_t VolumeAvailable(bool* available) override { return *available = true, 0; }
    int32_t SetVolume(uint32_t volume) override { return note("SetVolume(" + std::to_string(volume) + ")"); }
    // Reports 40 whatever SetVolume was given; the volume set shows up only in the recorded text.
    int32_t GetVolume(uint32_t* volume) const override { return *volume = 40, 0; }
    int32_t GetMaxVolume(uint32_t* volume) const override { return *volume = max_volume, 0; }
    int32_t GetMinVolume(uint32_t* volume) const override { return *volume = 0, 0; }
    int32_t GetVolumeStep(uint16_t* step) const override { return *step = 1, 0; }
    int32_t MuteAvailable(bool* available) override { return *available = false, 0; }
    int32_t SetMute(bool) override { return 0; }
    int32_t GetMute(bool*) const override { return 0; }
    int32_t StereoAvailable(bool* available) override { return *available = true, 0; }
    int32_t SetStereo(bool) override { return 0; }
    int32_t GetStereo(bool* stereo) const override { return *stereo = true, 0; }
    int32_t SetBufferMode(int, uint16_t) override { return 0; }
    int32_t GetBufferMode(int*, uint16_t*) const override { return 0; }
    int32_t GetOutputDelay(uint16_t* delay) const override { return *delay = 0, 0; }
    int32_t ReservedQuery(void*) override { return 0; }
    int16_t GetWarning() const override { return 0; }
    int16_t GetError() const override { return 0; }
    void ClearWarning() override {}
    void ClearError() override {}
    void AttachDeviceBuffer(PlayoutFeeder*) override { note("AttachDeviceBuffer"); }

    // Read afresh by each GetMaxVolume call, so a test can change the range at any time.
    uint32_t max_volume = 255;

private:
    int32_t note(std::string call) {
        calls_->push_back(std::move(call));
        return 0;
    }

    std::vector<named> devices_;
    // Not owned: the list must outlive the device, and it is appended to without a lock.
    std::vector<std::string>* calls_;
    bool playing_ = false;
};

}  // namespace miravon::test
