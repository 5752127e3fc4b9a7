/*
 * Keeps the process's content object and hands out window renderers through it, made by a
 * replaceable factory or, when none is set, by CBlitVideoRenderer.
 */
#include "app/corvane_content.h"

#include <mutex>

#include "app/blit_video_renderer.h"

namespace Corvane {

namespace {

std::mutex& factory_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

CContent GContent;

CContent* GetContent(int which) {
    return which == 0 ? &GContent : nullptr;
}

int32_t CContent::Init() {
    initialised_.store(true, std::memory_order_release);
    return CORVANE_OK;
}

int32_t CContent::Uninit() {
    initialised_.store(false, std::memory_order_release);
    return CORVANE_OK;
}

int32_t CContent::CreateVideoRendererSimple(os::ui::window_handle window, IVideoRenderer** out) {
    if (!initialised()) return CORVANE_E_NOTINITIALIZED;
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    renderer_factory factory;
    {
        // The factory is copied under the lock and called after its release, so a factory that
        // itself calls SetRendererFactory does not deadlock on this non-recursive mutex.
        std::lock_guard hold(factory_lock());
        factory = factory_;
    }
    if (factory) return factory(window, out);
    return CBlitVideoRenderer::Create(window, out);
}

void CContent::SetRendererFactory(renderer_factory factory) {
    std::lock_guard hold(factory_lock());
    factory_ = std::move(factory);
}

}  // namespace Corvane
