#include "source/gpu_loaders.h"

#include "os/gpu/gl_context.h"

namespace Corvane {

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

}  // namespace Corvane
