// A private Direct3D 11 device on a chosen adapter, and the few operations that move GPU
// surfaces between devices by shared handle: open a shared texture, copy one (whole or a
// box of it) into a texture of another device, make a CPU-readable staging texture and map
// it. The media-player adapter keeps one on its decoder's adapter; the GDI draw context
// keeps one on the default adapter to read GPU-surface frames back into memory.
//
// No locks and no device-lost handling: a failed open, copy or map is only reported. The
// copies run on the immediate context of the destination's device, which callers must not
// use from another thread meanwhile.
#pragma once

#include <cstdint>
#include <memory>

#include "os/gpu/d3d11.h"
#include "source/gpu_loaders.h"
#include "source/interface_ids.h"
#include "source/tvn_unknown.h"

namespace Corvane {

class ID3d11SharedHandleHelper : public ITvnUnknown {
public:
    // The helper's device, shared with the caller.
    virtual void GetDevice(std::shared_ptr<os::gpu::device>* out) = 0;
    virtual void GetAdapterLuid(os::gpu::luid* out) = 0;
    // CORVANE_OK, or CORVANE_E_FAIL when the handle opens nothing on the helper's device.
    virtual int32_t OpenSharedTexture(uint64_t handle, std::shared_ptr<os::gpu::texture2d>* out) = 0;
    // A staging texture with CPU read access: NV12 for draw format 10, BGRA for any other.
    virtual int32_t CreateStagingTexture(uint32_t drawFormat, int32_t width, int32_t height,
                                         std::shared_ptr<os::gpu::texture2d>* out) = 0;
    virtual int32_t CopySharedTexture(uint64_t handle, const std::shared_ptr<os::gpu::texture2d>& destination) = 0;
    // `region` null: the whole subresource.
    virtual int32_t CopySharedTextureRegion(uint64_t handle, uint32_t subresource, const os::ui::rect* region,
                                            const std::shared_ptr<os::gpu::texture2d>& destination) = 0;
    virtual int32_t MapTexture(const std::shared_ptr<os::gpu::texture2d>& texture, const uint8_t** data,
                               uint32_t* rowPitch) = 0;
    virtual void UnmapTexture(const std::shared_ptr<os::gpu::texture2d>& texture) = 0;

protected:
    ~ID3d11SharedHandleHelper() = default;
};

class CD3d11SharedHandleHelper final : public CTvnUnknown, public ID3d11SharedHandleHelper {
public:
    CD3d11SharedHandleHelper() = default;
    // A device on the adapter with this LUID; false when no adapter has it.
    bool Init(const os::gpu::luid& adapter);
    // A device on the default adapter.
    bool InitDefault();

    TVN_DECLARE_UNKNOWN

    void GetDevice(std::shared_ptr<os::gpu::device>* out) override;
    void GetAdapterLuid(os::gpu::luid* out) override;
    int32_t OpenSharedTexture(uint64_t handle, std::shared_ptr<os::gpu::texture2d>* out) override;
    int32_t CreateStagingTexture(uint32_t drawFormat, int32_t width, int32_t height,
                                 std::shared_ptr<os::gpu::texture2d>* out) override;
    int32_t CopySharedTexture(uint64_t handle, const std::shared_ptr<os::gpu::texture2d>& destination) override;
    int32_t CopySharedTextureRegion(uint64_t handle, uint32_t subresource, const os::ui::rect* region,
                                    const std::shared_ptr<os::gpu::texture2d>& destination) override;
    int32_t MapTexture(const std::shared_ptr<os::gpu::texture2d>& texture, const uint8_t** data,
                       uint32_t* rowPitch) override;
    void UnmapTexture(const std::shared_ptr<os::gpu::texture2d>& texture) override;

private:
    ~CD3d11SharedHandleHelper() override;

    CDxgiLoader* m_dxgiLoader = nullptr;
    CD3d11Loader* m_d3d11Loader = nullptr;
    std::shared_ptr<os::gpu::device> m_device;
    os::gpu::device_context* m_immediate = nullptr;
    os::gpu::luid m_luid;
    int32_t m_exception = 0;
};

// CORVANE_E_INVALIDARG for a null out, CORVANE_E_FAIL when Init fails.
int32_t CreateD3d11SharedHandleHelper(const os::gpu::luid& adapter, ID3d11SharedHandleHelper** out);
int32_t CreateD3d11SharedHandleHelperDefault(ID3d11SharedHandleHelper** out);

// Opens `handle` on the destination's own device and copies it whole into the destination;
// CORVANE_OK, or CORVANE_E_FAIL when the handle does not open.
int32_t CopySharedTextureToTexture(uint64_t handle, const std::shared_ptr<os::gpu::texture2d>& destination);
// The same for the box `region` (the whole subresource when null) of `subresource`, copied
// to the destination's origin.
int32_t CopySharedTextureRegionToTexture(uint64_t handle, uint32_t subresource, const os::ui::rect* region,
                                         const std::shared_ptr<os::gpu::texture2d>& destination);

}  // namespace Corvane
