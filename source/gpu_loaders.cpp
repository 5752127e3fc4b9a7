/*
 * Fills each loader with a creation entry of the os/gpu layer and builds the device and adapter
 * helpers on those entries. An adapter from FindAdapterByLuid, or null, can go straight to
 * CreateD3d11Device, whose driver calls run inside SafeCall so that a raise comes back as a flag
 * and a failed result.
 */
#include "source/gpu_loaders.h"

#include "os/gpu/gl_context.h"
#include "source/corvane_trace.h"

namespace Corvane {

namespace g = os::gpu;

namespace {

constexpr int kLineCreateDevice = 82;

// Highest first, and 11_1 must stay in front: the second attempt in CreateD3d11Device skips it
// with kLevels + 1 and a count of 3.
constexpr g::feature_level kLevels[] = {g::feature_level::level_11_1, g::feature_level::level_11_0,
                                        g::feature_level::level_10_1, g::feature_level::level_10_0};

g::hresult SafeD3D11CreateDevice(CD3d11Loader* loader, const std::shared_ptr<g::adapter>& adapter,
                                 const g::feature_level* levels, uint32_t count, std::shared_ptr<g::device>* out,
                                 int32_t* flag) {
    // Direct3D 11 refuses an explicit adapter together with the hardware type, so a given adapter
    // needs unknown.
    const g::driver_type type = adapter ? g::driver_type::unknown : g::driver_type::hardware;
    return SafeCall("SafeD3D11CreateDevice", kLineCreateDevice, flag,
                    [&] { return loader->D3D11CreateDevice(adapter, type, levels, count, out, nullptr); });
}

}  // namespace

SharedObject<CD3d11Loader> CD3d11Loader::Make() {
    if (!os::gpu::gl45_available()) return SharedObject<CD3d11Loader>(nullptr, &DeleteSharedObject<CD3d11Loader>);
    auto loader = std::make_unique<CD3d11Loader>();
    loader->D3D11CreateDevice = &os::gpu::create_device;
    return SharedObject<CD3d11Loader>(loader.release(), &DeleteSharedObject<CD3d11Loader>);
}

SharedObject<CDxgiLoader> CDxgiLoader::Make() {
    auto loader = std::make_unique<CDxgiLoader>();
    loader->CreateDXGIFactory = &os::gpu::factory::create;
    return SharedObject<CDxgiLoader>(loader.release(), &DeleteSharedObject<CDxgiLoader>);
}

void TraceGuardedException(const char* name, const char* file, int line) {
    TraceLog(1, 1u << 4, "%s() occur an exception! f[%s] l[%d]", name, file, line);
}

bool CreateD3d11Device(CD3d11Loader* loader, const std::shared_ptr<g::adapter>& adapter,
                       std::shared_ptr<g::device>* device, int32_t* flag) {
    if (loader == nullptr || loader->D3D11CreateDevice == nullptr) return false;
    g::hresult r = SafeD3D11CreateDevice(loader, adapter, kLevels, 4, device, flag);
    // The flag is tested first so that a raise is not followed by a second attempt; this call
    // clears the flag again.
    if (*flag == 0 && r == g::hr::invalid_arg) r = SafeD3D11CreateDevice(loader, adapter, kLevels + 1, 3, device, flag);
    return *flag == 0 && !g::hr::failed(r) && *device != nullptr;
}

std::shared_ptr<g::adapter> FindAdapterByLuid(CDxgiLoader* loader, const g::luid& id) {
    std::shared_ptr<g::factory> factory;
    if (loader == nullptr || loader->CreateDXGIFactory == nullptr || g::hr::failed(loader->CreateDXGIFactory(&factory)))
        return nullptr;
    std::shared_ptr<g::adapter> adapter;
    // A failed enum_adapters is the normal end of the list, not an error.
    for (uint32_t i = 0; !g::hr::failed(factory->enum_adapters(i, &adapter)); ++i)
        if (adapter->desc().id == id) return adapter;
    return nullptr;
}

}  // namespace Corvane
