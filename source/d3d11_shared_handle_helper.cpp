/*
 * Opens a shared texture by its handle on the device that is to use it, then copies it or makes
 * its pixels readable by the CPU. Copies run on the device that owns the destination, so the
 * helper's copy methods only forward to the two free functions and leave its own device alone.
 * Opening, staging textures and mapping use the helper's own device, which one of the two Init
 * methods creates first. To read a shared surface, create a staging texture, copy into it, map it,
 * read the rows and unmap it.
 */
#include "source/d3d11_shared_handle_helper.h"

#include "source/global_context.h"

namespace Corvane {

namespace g = os::gpu;

namespace {

constexpr uint32_t kDrawFormatNv12 = 10;

// The opened texture on the destination's device, or null.
std::shared_ptr<g::texture2d> OpenOnOwner(uint64_t handle, const std::shared_ptr<g::texture2d>& destination) {
    // Direct3D 11 copies only between textures of one device, so the handle is opened on the
    // device that owns the destination. A destination that is null or has no owner fails here,
    // before the callers use it.
    if (destination == nullptr || destination->owner() == nullptr) return nullptr;
    std::shared_ptr<g::texture2d> opened;
    try {
        if (g::hr::failed(destination->owner()->open_shared_resource(handle, &opened))) return nullptr;
    } catch (const g::injected_fault&) {
        // The exception becomes the same null as a failed result, so callers have one failure to
        // test.
        return nullptr;
    }
    return opened;
}

}  // namespace

int32_t CopySharedTextureToTexture(uint64_t handle, const std::shared_ptr<g::texture2d>& destination) {
    const std::shared_ptr<g::texture2d> opened = OpenOnOwner(handle, destination);
    if (opened == nullptr) return CORVANE_E_FAIL;
    destination->owner()->immediate_context()->copy_resource(destination, opened);
    // The copy call gives no result to test, so success means that the handle opened and the copy
    // was issued.
    return CORVANE_OK;
}

int32_t CopySharedTextureRegionToTexture(uint64_t handle, uint32_t subresource, const os::ui::rect* region,
                                         const std::shared_ptr<g::texture2d>& destination) {
    const std::shared_ptr<g::texture2d> opened = OpenOnOwner(handle, destination);
    if (opened == nullptr) return CORVANE_E_FAIL;
    // A box is left, top, front, right, bottom, back, with the last three exclusive; depth 0 to 1
    // is the single slice of a 2D texture. A region at (10, 20) with right 110 and bottom 70
    // becomes {10, 20, 0, 110, 70, 1}.
    g::box box;
    if (region != nullptr)
        box = {uint32_t(region->x), uint32_t(region->y), 0, uint32_t(region->right()), uint32_t(region->bottom()), 1};
    destination->owner()->immediate_context()->copy_subresource_region(destination, 0, 0, 0, opened, subresource,
                                                                       region != nullptr ? &box : nullptr);
    return CORVANE_OK;
}

// ---- the helper ----

CD3d11SharedHandleHelper::~CD3d11SharedHandleHelper() {
    // The context pointer comes from the device and the device from the loader, so they go in that
    // order before the loaders are given back. A loader is null when Init stopped early, and the
    // DXGI one also after InitDefault.
    m_immediate = nullptr;
    m_device.reset();
    CGlobalContext& global = CGlobalContext::Instance();
    if (m_d3d11Loader != nullptr) global.ReleaseD3d11Loader(m_d3d11Loader);
    if (m_dxgiLoader != nullptr) global.ReleaseDxgiLoader(m_dxgiLoader);
}

int32_t CD3d11SharedHandleHelper::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // The class has two bases, so the cast picks the pointer that belongs to the requested
    // interface; other identifiers go to the base class.
    if (IsEqualTvnGuid(iid, IID_ID3d11SharedHandleHelper))
        return CopyOut(static_cast<ID3d11SharedHandleHelper*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Loaders acquired before a failing step stay in the members, and the destructor gives them back.
bool CD3d11SharedHandleHelper::Init(const g::luid& id) {
    CGlobalContext& global = CGlobalContext::Instance();
    m_dxgiLoader = global.AcquireDxgiLoader();
    if (m_dxgiLoader == nullptr) return false;
    m_d3d11Loader = global.AcquireD3d11Loader();
    if (m_d3d11Loader == nullptr) return false;
    const std::shared_ptr<g::adapter> adapter = FindAdapterByLuid(m_dxgiLoader, id);
    // The null test must come before the device is created: a null adapter asks CreateD3d11Device
    // for the default one, as InitDefault does, so an unknown LUID would otherwise yield a device
    // on the wrong GPU.
    if (adapter == nullptr || !CreateD3d11Device(m_d3d11Loader, adapter, &m_device, &m_exception)) return false;
    m_immediate = m_device->immediate_context();
    m_luid = adapter->desc().id;
    return true;
}

bool CD3d11SharedHandleHelper::InitDefault() {
    m_d3d11Loader = CGlobalContext::Instance().AcquireD3d11Loader();
    if (m_d3d11Loader == nullptr || !CreateD3d11Device(m_d3d11Loader, nullptr, &m_device, &m_exception)) return false;
    // No adapter was chosen here, so the LUID is found afterwards by asking the new device which
    // adapter it landed on. This path needs no DXGI loader.
    const std::shared_ptr<g::adapter> adapter = m_device->get_adapter();
    if (adapter == nullptr) return false;
    m_immediate = m_device->immediate_context();
    m_luid = adapter->desc().id;
    return true;
}

void CD3d11SharedHandleHelper::GetDevice(std::shared_ptr<g::device>* out) {
    if (out != nullptr) *out = m_device;
}

void CD3d11SharedHandleHelper::GetAdapterLuid(g::luid* out) {
    if (out != nullptr) *out = m_luid;
}

// Opens on the helper's own device, unlike the copy methods, so the result belongs with that
// device and its context.
int32_t CD3d11SharedHandleHelper::OpenSharedTexture(uint64_t handle, std::shared_ptr<g::texture2d>* out) {
    if (out == nullptr || m_device == nullptr) return CORVANE_E_FAIL;
    try {
        return g::hr::failed(m_device->open_shared_resource(handle, out)) ? CORVANE_E_FAIL : CORVANE_OK;
    } catch (const g::injected_fault&) {
        return CORVANE_E_FAIL;
    }
}

int32_t CD3d11SharedHandleHelper::CreateStagingTexture(uint32_t drawFormat, int32_t width, int32_t height,
                                                       std::shared_ptr<g::texture2d>* out) {
    // Sizes are signed on entry; zero and negative ones are refused before the casts, which would
    // turn -1 into 4294967295.
    if (out == nullptr || m_device == nullptr || width <= 0 || height <= 0) return CORVANE_E_FAIL;
    g::texture2d_desc desc;
    desc.width = uint32_t(width);
    desc.height = uint32_t(height);
    desc.fmt = drawFormat == kDrawFormatNv12 ? g::format::nv12 : g::format::b8g8r8a8;
    // Direct3D 11 lets the CPU read a texture only if it was created with read access, which is
    // why a shared surface is first copied into a staging texture.
    desc.use = g::usage::staging;
    desc.cpu_access_flags = g::cpu_access::read;
    return g::hr::failed(m_device->create_texture2d(desc, nullptr, 0, out)) ? CORVANE_E_FAIL : CORVANE_OK;
}

int32_t CD3d11SharedHandleHelper::CopySharedTexture(uint64_t handle, const std::shared_ptr<g::texture2d>& destination) {
    return CopySharedTextureToTexture(handle, destination);
}

int32_t CD3d11SharedHandleHelper::CopySharedTextureRegion(uint64_t handle, uint32_t subresource,
                                                          const os::ui::rect* region,
                                                          const std::shared_ptr<g::texture2d>& destination) {
    return CopySharedTextureRegionToTexture(handle, subresource, region, destination);
}

// On success the data pointer holds until UnmapTexture. Rows lie rowPitch bytes apart, which may
// be more than the visible width needs, so readers must step by it. On failure neither out value
// is written.
int32_t CD3d11SharedHandleHelper::MapTexture(const std::shared_ptr<g::texture2d>& texture, const uint8_t** data,
                                             uint32_t* rowPitch) {
    if (m_immediate == nullptr || data == nullptr || rowPitch == nullptr) return CORVANE_E_FAIL;
    g::mapped_subresource m;
    try {
        if (g::hr::failed(m_immediate->map(texture, 0, g::map_type::read, &m))) return CORVANE_E_FAIL;
    } catch (const g::injected_fault&) {
        return CORVANE_E_FAIL;
    }
    *data = m.data;
    *rowPitch = m.row_pitch;
    return CORVANE_OK;
}

// Releases subresource 0, the one MapTexture maps. Each successful map needs this call before the
// texture is copied into again.
void CD3d11SharedHandleHelper::UnmapTexture(const std::shared_ptr<g::texture2d>& texture) {
    if (m_immediate != nullptr) m_immediate->unmap(texture, 0);
}

// The lambda runs Init on the new object; a false result becomes the creation's failure code.
int32_t CreateD3d11SharedHandleHelper(const g::luid& adapter, ID3d11SharedHandleHelper** out) {
    return CreateTvnInterface<CD3d11SharedHandleHelper>(
        IID_ID3d11SharedHandleHelper, out, [&](CD3d11SharedHandleHelper& h) { return h.Init(adapter); });
}

int32_t CreateD3d11SharedHandleHelperDefault(ID3d11SharedHandleHelper** out) {
    return CreateTvnInterface<CD3d11SharedHandleHelper>(IID_ID3d11SharedHandleHelper, out,
                                                       [](CD3d11SharedHandleHelper& h) { return h.InitDefault(); });
}

}  // namespace Corvane
