// The media session behind liveplay_create.
//
// It serialises every call under its recursive lock and keeps, across close and open, what
// the application gave it: the picture cache folder, the video observers (packed at the
// front of a list of 16) and the audio output device. The media go to the direct-play
// engine, made by the first open and destroyed by close. The first item after creation or
// close attaches every observer to the video path; a notice item shows the built-in
// content-not-supported picture instead of anything the sender sent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "liveplay/directplay.h"
#include "liveplay/liveplay.h"

namespace ns_liveplay {

class liveplay_t final : public liveplay_it {
public:
    static constexpr int32_t kNoAudioDevice = -999;

    liveplay_t();
    ~liveplay_t() override;  // closes

    // The engine's open, after the video observers were merged and the cache folder passed
    // on; -14 when the engine cannot be made.
    int32_t open(liveplay_config* config) override;
    // The engine's result; -31 before open or after close.
    int32_t push(const liveplay_item* item) override;
    int32_t set_property(int32_t id, const double* value) override;  // -31
    int32_t get_property(int32_t id, double* out) override;          // 0, -28 for null
    int32_t control(int32_t code, void* value) override;             // 0
    int32_t close() override;                                        // 0

    // What the session keeps, for the program's own checks.
    liveplay_observer_list observers();
    std::string cache_folder();
    directplay_t* engine();

private:
    void merge_observers(const liveplay_observer_list& request);
    bool prepare_notice();

    std::recursive_mutex lock_;
    std::unique_ptr<directplay_t> directplay_;
    std::string cache_folder_;
    liveplay_observer_list observer_list_;
    liveplay_item notice_item_;
    liveplay_item_info notice_info_;
    int32_t first_type_ = 0;
    int32_t audio_device_ = kNoAudioDevice;
};

}  // namespace ns_liveplay
