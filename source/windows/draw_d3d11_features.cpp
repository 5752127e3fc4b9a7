/*
 * Decides which costly picture modes a Direct3D 11 device may use, and turns a requested picture
 * kind into a mode number. An explicit configuration switch wins; otherwise the system version,
 * adapter, driver and processor decide. The three decisions of one load share an AdapterReading,
 * so the adapter is read only when a rule needs it. MapKindToMode then applies the permissions,
 * and ResolvePictureMode lowers its result to what the created shaders can draw.
 */
#include "source/windows/draw_d3d11_features.h"

#include "source/config.h"
#include "source/windows/draw_interfaces.h"

namespace Corvane {
namespace {

// One reading of the adapter per device creation: a success is kept, a failure is tried
// again by the next rule that needs it.
class AdapterReading {
public:
    explicit AdapterReading(const D3d11FeatureInputs& inputs) : m_inputs(inputs) {}
    const D3d11AdapterInfo* Get() {
        // An empty readAdapter counts as a failed reading, because calling an empty std::function
        // would throw.
        if (!m_read && m_inputs.readAdapter) m_read = m_inputs.readAdapter(&m_info);
        return m_read ? &m_info : nullptr;
    }

private:
    const D3d11FeatureInputs& m_inputs;
    D3d11AdapterInfo m_info;
    bool m_read = false;
};

bool IsDccUpsampleAllowed(const D3d11FeatureInputs& inputs, AdapterReading& adapter) {
    if (inputs.windows8OrLater) return true;
    const D3d11AdapterInfo* info = adapter.Get();
    // Without adapter information the list cannot be checked, so the mode is refused.
    if (info == nullptr) return false;
    const uint32_t* v = info->driver.parts;
    if ((info->name == "Intel(R) HD Graphics 4000" || info->name == "Intel(R) HD Graphics") && v[0] <= 8 &&
        v[1] <= 15 && v[2] <= 10)
        return false;
    if (inputs.cpuName.find("i3-4030U") != std::string::npos || inputs.cpuName.find("i3-4330") != std::string::npos)
        return false;
    return true;
}

bool IsScalingAllowed(const D3d11FeatureInputs& inputs, AdapterReading& adapter) {
    if (inputs.windows8OrLater) return true;
    const D3d11AdapterInfo* info = adapter.Get();
    if (info == nullptr) return false;
    const uint32_t* v = info->driver.parts;
    // For these adapters only the exact driver 8.15.10.1749 is refused; 8.15.10.1750 passes.
    return !(info->name.find("Intel(R)") != std::string::npos && v[0] == 8 && v[1] == 15 && v[2] == 10 &&
             v[3] == 1749);
}

bool Decide(uint32_t setting, const std::function<bool()>& automatic) {
    if (setting == ConfigSwitch_Enable) return true;
    if (setting == ConfigSwitch_Disable) return false;
    // Any value other than enable or disable ends here, the only path that can read the adapter.
    return automatic();
}

}  // namespace

D3d11FeaturePermissions LoadD3d11FeatureSettings(const D3d11FeatureInputs& inputs) {
    AdapterReading adapter(inputs);
    D3d11FeaturePermissions p;
    p.dccUpsample = Decide(inputs.dccUpsample, [&] { return IsDccUpsampleAllowed(inputs, adapter); });
    p.mipmap = Decide(inputs.mipmap, [&] { return IsScalingAllowed(inputs, adapter); });
    p.customScaler = Decide(inputs.customBlt, [&] { return IsScalingAllowed(inputs, adapter); });
    return p;
}

bool IsUsableAdapter(uint32_t vendorId, uint32_t deviceId) {
    if (vendorId == 0x1414 && deviceId == 0x8C) return false;  // the basic render adapter
    if (vendorId == 0x8086 && deviceId == 0x9A49) return false;
    return true;
}

uint32_t MapKindToMode(uint32_t kind, const D3d11FeaturePermissions& p) {
    switch (kind) {
        case DrawPictureKind_Dcc: return p.dccUpsample ? 1 : 0;
        case DrawPictureKind_Mipmap: return p.mipmap ? 2 : 0;
        case DrawPictureKind_Cubic: return p.customScaler ? 3 : 0;
        case DrawPictureKind_MipmapCubic:
            // With one permission missing, the kind keeps the half still allowed: 2 for mipmap, 3
            // for cubic.
            if (p.mipmap && p.customScaler) return 4;
            if (p.mipmap) return 2;
            return p.customScaler ? 3 : 0;
        default: return 0;
    }
}

uint32_t ResolvePictureMode(uint32_t mode, bool computeShader, bool dccPixelShaders, bool cubicShader) {
    if (mode == 1 && !computeShader && !dccPixelShaders) return 0;
    if (mode == 3 && !cubicShader) return 0;
    // MapKindToMode gives 4 only when mipmap is permitted, so 2 needs no new permission check.
    if (mode == 4 && !cubicShader) return 2;
    return mode;
}

}  // namespace Corvane
