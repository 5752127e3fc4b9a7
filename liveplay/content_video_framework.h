// The video framework as the media session's video sinks reach it in the running program:
// sources made by the framework's content factory around the sink's plug-in, and render
// nodes joined to them with the factory's pin-chain helper. The program installs one at
// start-up, after the framework's Init, and takes it away before the last Uninit.
#pragma once

#include <cstdint>

#include "liveplay/video_source_plugin.h"

namespace ns_liveplay {

class content_video_framework final : public video_framework_it {
public:
    // A receiver video source from the content factory: 0, or the factory's failure (also
    // before the framework's Init). The source paces its pictures by the audio clock the
    // sink passes on.
    int32_t create_source(Corvane::IMiravonVideoSourceTranscodePlugin* plugin,
                          Corvane::IMiravonVideoSourceObserver_RealTime* observer,
                          video_source_it** out) override;
    // The input joined to the source's tee; false when the helper refuses it.
    bool connect_video(video_source_it* source, Corvane::IVideoInput* input) override;
    void disconnect_video(video_source_it* source, Corvane::IVideoInput* input) override;
};

}  // namespace ns_liveplay
