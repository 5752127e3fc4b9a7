// Linked into the suites and benchmarks of the Direct3D-shaped back-ends: they draw through them on Mesa's
// software rasteriser here, where the program itself would draw through GDI, so they allow
// devices on it before any test runs. A test that checks the default clears the switch.
#include "os/gpu/gl_context.h"

namespace software_gpu {

const bool kSoftwareDevicesAllowed = [] {
    os::gpu::allow_software_devices(true);
    return true;
}();

}  // namespace
