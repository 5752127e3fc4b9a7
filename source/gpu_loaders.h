// The Direct3D 11 and DXGI runtimes as the global context hands them out (slots 19 and 20):
// each loader holds the runtime's creation entry, through which every user makes its
// devices and factories, so that a test or a machine without the runtime simply has no
// loader. Here the runtime is the os/gpu layer over OpenGL 4.5; it exists when this process
// can make a 4.5 core context. Beside them, what every Direct3D 11 user shares: guarded
// driver calls, device creation and the search for an adapter by LUID.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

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

// ---- guarded calls ----

// Traces "<name>() occur an exception! f[<file>] l[<line>]": each source file of the
// back-ends names itself in its guarded calls' traces.
void TraceGuardedException(const char* name, const char* file, int line);

// Clears `*flag`, runs `call`, and on a raise (the layer's stand-in for a structured
// exception in the driver) sets the flag and traces; the result preset to E_FAIL stands then.
template <class Call>
auto SafeCallIn(const char* file, const char* name, int line, int32_t* flag, Call&& call) {
    *flag = 0;
    using Result = decltype(call());
    try {
        if constexpr (std::is_void_v<Result>) {
            call();
            return;
        } else {
            return call();
        }
    } catch (const os::gpu::injected_fault&) {
        *flag = 1;
        TraceGuardedException(name, file, line);
        if constexpr (!std::is_void_v<Result>) return Result(os::gpu::hr::fail);
    }
}

// The Direct3D 11 draw context's guarded calls.
template <class Call>
auto SafeCall(const char* name, int line, int32_t* flag, Call&& call) {
    return SafeCallIn("source/windows/draw_d3d11", name, line, flag, std::forward<Call>(call));
}

// D3D11CreateDevice through the loader on `adapter` (null: the default adapter, hardware
// driver type), levels 11_1 down to 10_0, again without 11_1 when that is refused as an
// invalid argument. False on failure or a raise (which sets `*exceptionFlag`).
bool CreateD3d11Device(CD3d11Loader* loader, const std::shared_ptr<os::gpu::adapter>& adapter,
                       std::shared_ptr<os::gpu::device>* device, int32_t* exceptionFlag);
// The first adapter, in enumeration order (stopping at the first failure), with the LUID;
// null when none has it.
std::shared_ptr<os::gpu::adapter> FindAdapterByLuid(CDxgiLoader* loader, const os::gpu::luid& id);

}  // namespace Corvane
