// The AirPlay receiver's media session as the server-protocol registry drives it: opened
// for video on a render node, controlled by number, closed.
//
// Stand-in: the media session is not built into this program yet. It keeps what it is
// asked and decodes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/util/ref_count.h"
#include "liveplay/standin_calls.h"

namespace Corvane {
class IVideoInput;
}

class liveplay_it : public tvn::ref_count_t<tvn::null_lock> {
public:
    static constexpr int32_t kControlCacheFolder = 8;  // value: UTF-8 text
    static constexpr int32_t kControlValue = 11;       // value: a 32-bit integer

    // 0, or -28 without a render node.
    int32_t open_video(Corvane::IVideoInput* render);
    // 0, or -31 for a control the session does not know.
    int32_t control(int32_t type, const void* value);
    void close();

    bool is_open() const { return render_ != nullptr; }
    standin_calls calls;

private:
    Corvane::IVideoInput* render_ = nullptr;
};
