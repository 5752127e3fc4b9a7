// The media session behind liveplay_create.
//
// Stand-in: the decoders and sinks are not built into this program yet. The session keeps
// what it is asked, one line per call ("open 2", "control 8 <folder>", "control 6 1 <node>",
// "push 256 <time>", "close"), and decodes nothing: items are refused with -31.
#pragma once

#include <atomic>

#include "liveplay/liveplay.h"
#include "liveplay/standin_calls.h"

namespace ns_liveplay {

class liveplay_t final : public liveplay_it {
public:
    // 0 for a video open (media type 0 or 2) that names an observer, -28 otherwise.
    int32_t open(liveplay_config* config) override;
    int32_t push(const liveplay_item* item) override;
    int32_t set_property(int32_t id, const double* value) override;
    int32_t get_property(int32_t id, double* out) override;
    int32_t control(int32_t code, void* value) override;
    int32_t close() override;

    bool is_open() const { return open_.load(); }
    standin_calls calls;

private:
    std::atomic<bool> open_{false};
};

}  // namespace ns_liveplay
