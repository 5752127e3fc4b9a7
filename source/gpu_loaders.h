// The Direct3D 11 and DXGI runtimes as the global context hands them out (slots 19 and 20):
// each loader holds the runtime's creation entry, through which every user makes its
// devices and factories, so that a test or a machine without the runtime simply has no
// loader. Here the runtime is the os/gpu layer over OpenGL 4.5; it exists when this process
// can make a 4.5 core context.
#pragma once

#include <memory>

#include "os/gpu/d3d11.h"
#include "source/global_context.h"

namespace Corvane {

class CD3d11Loader {
public:
    using CreateDeviceFn = os::gpu::hresult (*)(const std::shared_ptr<os::gpu::adapter>& adapter,
                                                os::gpu::driver_type type, const os::gpu::feature_level* levels,
                                                uint32_t levelCount, std::shared_ptr<os::gpu::device>* out,
                                                os::gpu::feature_level* level);
    CreateDeviceFn D3D11CreateDevice = nullptr;

    // The slot's maker: null when the runtime cannot make devices here.
    static SharedObject<CD3d11Loader> Make();
};

class CDxgiLoader {
public:
    using CreateFactoryFn = os::gpu::hresult (*)(std::shared_ptr<os::gpu::factory>* out);
    CreateFactoryFn CreateDXGIFactory = nullptr;

    static SharedObject<CDxgiLoader> Make();
};

}  // namespace Corvane
