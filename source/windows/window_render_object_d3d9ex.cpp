/*
 * Carries out on the 9Ex interfaces the steps where the base render object meets the runtime:
 * getting the interface, making, checking, resetting and presenting the device, and uploading
 * images. The interface and the device are held here and also stored in the base's members, so
 * base code works on the same objects and both references have to go before either is freed.
 * Present and CheckDevice are linked by m_needsCheck: a present that reports trouble sets it, and
 * the next check asks the device for its state and recreates or resets it. In CheckDevice 0 means
 * usable, 1 means do not draw now and 2 means failure.
 */
#include "source/windows/window_render_object_d3d9ex.h"

#include "source/global_context.h"

namespace Corvane {

namespace d9 = os::gpu::d3d9;
using os::gpu::hresult;

int32_t CRenderObject_Direct3D9Ex::AcquireDirect3D() {
    m_loader = CGlobalContext::Instance().AcquireD3d9Loader();
    if (m_loader == nullptr || m_loader->Direct3DCreate9Ex == nullptr) return 0;
    hresult r = d9::hr::fail;
    try {
        r = m_loader->Direct3DCreate9Ex(d9::kSdkVersion, &m_d3dEx);
    } catch (const os::gpu::injected_fault&) {
        return 0;
    }
    // A success code with a null interface counts as a failure too, so m_d3d is set only to an
    // interface that exists.
    if (d9::hr::failed(r) || m_d3dEx == nullptr) {
        m_d3dEx.reset();
        return 0;
    }
    m_d3d = m_d3dEx;
    return 1;
}

void CRenderObject_Direct3D9Ex::ReleaseDirect3D() {
    m_d3dEx.reset();
    CRenderObject_Direct3D9::ReleaseDirect3D();
}

hresult CRenderObject_Direct3D9Ex::GetDisplayMode(uint32_t adapter, d9::display_mode* mode) {
    return m_d3dEx->get_adapter_display_mode_ex(adapter, mode);
}

// The base keeps its own reference to the 9Ex device.
hresult CRenderObject_Direct3D9Ex::MakeDevice(uint32_t adapter, uint32_t behaviour) {
    const hresult r = m_d3dEx->create_device_ex(adapter, behaviour, &m_pp, &m_deviceEx);
    if (d9::hr::failed(r)) {
        m_deviceEx.reset();
        return r;
    }
    m_device = m_deviceEx;
    m_needsCheck = false;
    return r;
}

hresult CRenderObject_Direct3D9Ex::ResetBackBuffer() {
    return m_deviceEx->reset_ex(&m_pp);
}

void CRenderObject_Direct3D9Ex::ReleaseDevice() {
    // The base goes first while m_deviceEx still holds a reference, so the device outlives
    // whatever the base releases.
    CRenderObject_Direct3D9::ReleaseDevice();
    m_deviceEx.reset();
    m_needsCheck = false;
}

int32_t CRenderObject_Direct3D9Ex::CheckDevice(std::shared_ptr<d9::surface>* backBuffer) {
    const os::gpu::monitor_handle monitor = ViewMonitor();
    if (monitor == 0 || m_d3dEx == nullptr) return 1;
    enum class Due { Nothing, Creation, Reset } due = Due::Nothing;
    // A device belongs to one adapter, so a window that moved to another monitor needs a new one.
    if (m_deviceEx == nullptr || m_deviceMonitor != monitor) {
        due = Due::Creation;
    } else {
        if (m_needsCheck) {
            const hresult r = m_deviceEx->check_device_state(m_window);
            // Lost and hung are failure codes and must be picked out before the general failure
            // test; occluded and mode changed are success codes and are found after it. An
            // occluded window leaves m_needsCheck set, so the next call asks again.
            if (r == d9::hr::device_lost || r == d9::hr::device_hung)
                due = Due::Creation;
            else if (d9::hr::failed(r))
                return 2;
            else if (r == d9::hr::present_occluded)
                return 1;
            else if (r == d9::hr::present_mode_changed)
                due = Due::Reset;
            else if (r == d9::hr::ok)
                m_needsCheck = false;
        }
        // The back buffer follows the view: going from 640 × 480 to 800 × 480 calls for a reset.
        // The test is skipped when work is already due, because creation and reset both take the
        // current size.
        if (due == Due::Nothing && (m_pp.back_buffer_width != uint32_t(m_view.width) ||
                                    m_pp.back_buffer_height != uint32_t(m_view.height)))
            due = Due::Reset;
    }
    if (due != Due::Nothing) {
        // Another thread leaves the work to the owner thread and asks for a repaint only if it
        // came to draw. Nothing is changed here, so the owner finds the same work due.
        if (IsOwnerThread() == 0) {
            if (backBuffer != nullptr) RequestRepaint();
            return 1;
        }
        if (due == Due::Creation) ReleaseAll();
        const hresult r = due == Due::Creation
                              ? CreateDevice(monitor, uint32_t(m_view.width), uint32_t(m_view.height))
                              : ResetDevice(uint32_t(m_view.width), uint32_t(m_view.height));
        if (d9::hr::failed(r)) return 2;
        m_needsCheck = false;
    }
    if (backBuffer == nullptr) return 0;
    return m_deviceEx->get_back_buffer(backBuffer) == d9::hr::ok ? 0 : 2;
}

int32_t CRenderObject_Direct3D9Ex::Present() {
    const d9::rect source{m_view.x, m_view.y, m_view.x + m_view.width, m_view.y + m_view.height};
    const hresult r = D3d9Guarded([&] { return m_deviceEx->present_ex(&source, nullptr, 0); });
    // Occlusion and a mode change are success codes, so a test for failure alone would miss them.
    if (r == d9::hr::device_lost || r == d9::hr::device_hung || r == d9::hr::present_mode_changed ||
        r == d9::hr::present_occluded) {
        m_needsCheck = true;
        return IsOwnerThread() ? 1 : 0;
    }
    return d9::hr::failed(r) ? 2 : 0;
}

bool CRenderObject_Direct3D9Ex::CreateImageTexture(int32_t width, int32_t height, RowCopy copy, const uint8_t* pixels,
                                                   int32_t stride, bool alpha, std::shared_ptr<d9::texture>* out,
                                                   d9::surface_desc* desc) {
    if (m_deviceEx == nullptr) return false;
    const CorvaneSize t = D3d9RenderTextureSize(m_caps, uint32_t(width), uint32_t(height), false);
    const d9::format f = alpha ? d9::format::a8r8g8b8 : d9::format::x8r8g8b8;
    const uint32_t w = uint32_t(t.width), h = uint32_t(t.height);
    std::shared_ptr<d9::texture> texture, staging;
    if (D3d9Guarded([&] { return m_deviceEx->create_texture(w, h, 1, 0, f, d9::pool::default_pool, &texture); }) !=
        d9::hr::ok)
        return false;
    // An image that already has a texture's size is handed over where it lies.
    const bool inPlace = t.width == width && t.height == height && stride > 0 && stride == width * 4;
    if (D3d9Guarded([&] {
            return m_deviceEx->create_texture(w, h, 1, 0, f, d9::pool::systemmem, &staging, inPlace ? pixels : nullptr);
        }) != d9::hr::ok)
        return false;
    if (!inPlace) {
        d9::locked_rect locked;
        if (D3d9Guarded([&] { return staging->lock_rect(0, &locked, nullptr, 0); }) != d9::hr::ok) return false;
        bool fault = false;
        copy(pixels, stride, locked.bits, locked.pitch, width, height, &fault);
        // The unlock comes before the test of the fault, so a failed copy does not leave the
        // staging texture locked.
        if (D3d9Guarded([&] { return staging->unlock_rect(0); }) != d9::hr::ok || fault) return false;
    }
    // When staging lies over the caller's pixels, this is where they are read, so they must stay
    // valid until here. The outputs are written only after the upload succeeds.
    if (D3d9Guarded([&] { return m_deviceEx->update_texture(staging, texture); }) != d9::hr::ok) return false;
    *desc = {};
    texture->get_level_desc(0, desc);
    *out = std::move(texture);
    return true;
}

}  // namespace Corvane
