// The video framework's content factory, as far as the program uses it: initialised once
// at start-up and uninitialised at the end, it makes the renderers that draw received
// pictures into windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "os/ui/message_loop.h"
#include "source/renderer_interfaces.h"

namespace Corvane {

class CContent {
public:
    // Makes a renderer bound to a window; the default makes a CBlitVideoRenderer.
    using renderer_factory = std::function<int32_t(os::ui::window_handle window, IVideoRenderer** out)>;

    int32_t Init();
    int32_t Uninit();
    bool initialised() const { return initialised_.load(std::memory_order_acquire); }

    // A renderer in its default mode bound to `window`, handed out with one reference:
    // CORVANE_E_NOTINITIALIZED before Init, CORVANE_E_INVALIDARG for a null out,
    // CORVANE_E_FAIL when it cannot be set up on the window.
    int32_t CreateVideoRendererSimple(os::ui::window_handle window, IVideoRenderer** out);

    // Replaces how renderers are made (null: the default again); for tests that watch what
    // the program asks of its renderer.
    void SetRendererFactory(renderer_factory factory);

private:
    std::atomic<bool> initialised_{false};
    renderer_factory factory_;
};

// The process-wide content factory.
extern CContent GContent;
// &GContent for 0, null for anything else.
CContent* GetContent(int which);

}  // namespace Corvane
