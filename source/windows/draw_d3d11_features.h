// Which enhanced picture modes the Direct3D 11 draw context may use, and on which adapters
// it may run at all. The configuration ("render": "dccupsample", "mipmap", "customblt")
// enables or disables a mode outright; left unset, a small list of slow adapters, drivers
// and processors refuses the costly modes on systems older than Windows 8. The requested
// picture kind then becomes a mode that the permissions and the created shaders allow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "source/systeminfo.h"

namespace Corvane {

// What GetD3d11AdapterInfo reads about the device's adapter.
struct D3d11AdapterInfo {
    std::string name;  // the adapter description
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    uint32_t subSysId = 0;
    uint32_t revisionId = 0;
    GpuDriverVersion driver;
};

struct D3d11FeatureInputs {
    bool windows8OrLater = true;
    // Reads the adapter information; false when it is unavailable. Called at most until
    // one reading succeeds.
    std::function<bool(D3d11AdapterInfo*)> readAdapter;
    std::string cpuName;
    uint32_t dccUpsample = 0;  // ConfigSwitch: 0 not set, 1 enable, 2 disable
    uint32_t mipmap = 0;
    uint32_t customBlt = 0;
};

struct D3d11FeaturePermissions {
    bool dccUpsample = false;
    bool mipmap = false;
    bool customScaler = false;
};

// The three permissions of one device creation.
D3d11FeaturePermissions LoadD3d11FeatureSettings(const D3d11FeatureInputs& inputs);

// False for the basic render adapter (vendor 0x1414, device 0x8C) and for vendor 0x8086
// device 0x9A49.
bool IsUsableAdapter(uint32_t vendorId, uint32_t deviceId);

// Picture modes: 0 plain, 1 DCC, 2 mipmap, 3 cubic, 4 mipmap and cubic.
uint32_t MapKindToMode(uint32_t kind, const D3d11FeaturePermissions& permissions);
// The mode the created shaders allow: DCC needs the compute shader or all three DCC pixel
// shaders; cubic needs the cubic shader (mode 4 without it keeps the mipmap).
uint32_t ResolvePictureMode(uint32_t mode, bool computeShader, bool dccPixelShaders, bool cubicShader);

}  // namespace Corvane
