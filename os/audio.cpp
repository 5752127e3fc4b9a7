#include "os/audio.h"

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/rtclock.h>

#include <cstdint>

namespace os {

bool sound_server_answers(int timeout_ms) {
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "miravon");
    bool ready = false;
    if (context != nullptr && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
        // A private loop, run only here, until the connection settles or the time is up.
        const int64_t deadline = int64_t(pa_rtclock_now()) + int64_t(timeout_ms > 0 ? timeout_ms : 0) * 1000;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            const int64_t left = deadline - int64_t(pa_rtclock_now());
            if (left <= 0) break;
            const int wait_us = left < INT32_MAX ? static_cast<int>(left) : INT32_MAX;
            if (pa_mainloop_prepare(loop, wait_us) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0)
                break;
        }
        pa_context_disconnect(context);
    }
    if (context != nullptr) pa_context_unref(context);
    pa_mainloop_free(loop);
    return ready;
}

}  // namespace os
