// The Direct3D 9 window render object on the 9Ex interfaces, tried before the plain one:
// device state comes from CheckDeviceState, a reset keeps the picture's DEFAULT-pool
// textures, presentation reports occlusion and mode changes as statuses, and images reach
// the device through SYSTEMMEM textures (there is no managed pool), made over the caller's
// pixels when the image is already a texture's size.
#pragma once

#include "source/windows/window_render_object_d3d9.h"

namespace Corvane {

class CRenderObject_Direct3D9Ex : public CRenderObject_Direct3D9 {
public:
    using CRenderObject_Direct3D9::CRenderObject_Direct3D9;

    int32_t CheckDevice(std::shared_ptr<os::gpu::d3d9::surface>* backBuffer) override;
    int32_t Present() override;
    bool NeedsCheck() const { return m_needsCheck; }

protected:
    void ReleaseDevice() override;
    int32_t AcquireDirect3D() override;
    void ReleaseDirect3D() override;
    bool CreateImageTexture(int32_t width, int32_t height, RowCopy copy, const uint8_t* pixels, int32_t stride,
                            bool alpha, std::shared_ptr<os::gpu::d3d9::texture>* out,
                            os::gpu::d3d9::surface_desc* desc) override;
    os::gpu::hresult GetDisplayMode(uint32_t adapter, os::gpu::d3d9::display_mode* mode) override;
    os::gpu::hresult MakeDevice(uint32_t adapter, uint32_t behaviour) override;
    os::gpu::hresult ResetBackBuffer() override;

private:
    std::shared_ptr<os::gpu::d3d9::direct3d> m_d3dEx;
    std::shared_ptr<os::gpu::d3d9::device> m_deviceEx;
    bool m_needsCheck = false;  // a present reported a lost, hung, occluded or changed device
};

}  // namespace Corvane
