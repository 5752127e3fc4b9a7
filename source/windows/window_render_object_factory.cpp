/*
 * Chooses the render object for a window. Both Direct3D factories share one selection and differ
 * only in the function that turns the configuration into options. The selection first rules out
 * machines where Direct3D is not wanted, then constructs and initialises candidates until one
 * succeeds. The GDI factories construct their object directly, without calling Init.
 */
#include "source/windows/window_render_object_factory.h"

#include "source/config.h"
#include "source/global_context.h"
#include "source/windows/render_context.h"
#include "source/windows/window_render_object_d3d11.h"
#include "source/windows/window_render_object_d3d9ex.h"
#include "source/windows/window_render_object_gdi.h"

namespace Corvane {

namespace {

constexpr uint32_t kRenderMethodGdi = 2;
constexpr uint32_t kD3dApi9 = 1;
constexpr uint32_t kD3dApi11 = 2;

// Everything starts switched off; each factory turns on only the options it offers.
struct D3dOptions {
    uint32_t mipmap = 0, customBlit = 0, dcc = 0;
};

uint32_t Enabled(uint32_t configSwitch) {
    return configSwitch == ConfigSwitch_Disable ? 0 : 1;
}

template <class Object>
std::unique_ptr<CRenderObject> TryObject(os::ui::window_handle window, IPixelConverter* converter,
                                         const D3dOptions& o) {
    auto object = std::make_unique<Object>(window, converter, o.mipmap, o.customBlit, o.dcc);
    // Returning destroys the failed object before the next candidate is constructed, so two never
    // compete for the window.
    if (object->Init() == 0) return nullptr;
    return object;
}

std::unique_ptr<CRenderObject> CreateD3dObject(os::ui::window_handle window, IPixelConverter* converter,
                                               D3dOptions (*options)(const CConfig&)) {
    const RenderFacts facts = GatherRenderFacts();
    if (facts.renderMethod == kRenderMethodGdi || facts.remoteSession) return nullptr;
    const CConfig* config = CGlobalContext::Instance().GetConfig();
    // Without a configuration a default one goes through the same function, so the rules for
    // options stay in one place.
    const D3dOptions o = options(config != nullptr ? *config : CConfig());
    // A failed Direct3D 11 object falls through to the 9 ones, even when the settings ask for 11.
    if (ShouldTryDirect3D11(facts.d3dApi, facts.cpuBrand))
        if (auto object = TryObject<CRenderObject_Direct3D11>(window, converter, o)) return object;
    if (auto object = TryObject<CRenderObject_Direct3D9Ex>(window, converter, o)) return object;
    return TryObject<CRenderObject_Direct3D9>(window, converter, o);
}

}  // namespace

std::unique_ptr<CRenderObject> CreateRenderObjectGdi(os::ui::window_handle window, IPixelConverter* converter) {
    return std::make_unique<CRenderObject_GDI>(window, converter);
}

std::unique_ptr<CRenderObject> CreateRenderObjectGdiAlt(os::ui::window_handle window, IPixelConverter* converter) {
    return std::make_unique<CRenderObject_GDI>(window, converter);
}

std::unique_ptr<CRenderObject> CreateRenderObjectD3d(os::ui::window_handle window, IPixelConverter* converter) {
    // Without captures the lambda converts to the plain function pointer that CreateD3dObject
    // takes.
    return CreateD3dObject(window, converter, [](const CConfig& c) {
        D3dOptions o;
        o.dcc = Enabled(c.dccUpsample);
        return o;
    });
}

std::unique_ptr<CRenderObject> CreateRenderObjectD3dEnhanced(os::ui::window_handle window,
                                                             IPixelConverter* converter) {
    return CreateD3dObject(window, converter, [](const CConfig& c) {
        D3dOptions o;
        o.mipmap = Enabled(c.mipmap);
        o.customBlit = Enabled(c.customBlt);
        return o;
    });
}

bool ShouldTryDirect3D11(uint32_t d3dApi, const std::string& cpuBrand) {
    // An explicit choice wins over the processor. Otherwise the brand is searched for a substring,
    // because it also carries model and clock: "Intel(R) Core(TM)2 Duo CPU E8400" gives false.
    if (d3dApi == kD3dApi11) return true;
    if (d3dApi == kD3dApi9) return false;
    return cpuBrand.find("Intel(R) Core(TM)2 Duo") == std::string::npos &&
           cpuBrand.find("Pentium(R) Dual-Core") == std::string::npos;
}

}  // namespace Corvane
