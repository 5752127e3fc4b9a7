/*
 * Supplies shareable GPU textures as reference-counted frames for Direct3D 11 and Direct3D 9Ex,
 * and copies pictures into them. An allocator looks for a matching frame in its pool and creates
 * one only when there is none; a frame that is given back passes through Recycle, which stamps it
 * and puts it in the pool. Each frame handed out by an allocator holds a reference on it, so the
 * allocator outlives its frames. The pool is guarded by one lock, and frames left idle too long
 * are deleted when others return. The hook at the end offers the Direct3D 11 path to the media
 * player.
 */
#include "source/windows/video_accel_frame.h"

#include <new>
#include <utility>

#include "source/ezu_media_player.h"
#include "source/gpu_loaders.h"
#include "source/os_helpers.h"

namespace Corvane {

namespace g = os::gpu;
namespace d9 = os::gpu::d3d9;

namespace {

constexpr const char* kSourcePath = "source/windows/videoaccelframe";
// The wrappers' lines, as the trace names them.
constexpr int kLineSafeRelease = 37;
constexpr int kLineSafeCreateTexture = 43;

// Destructors use this, so the raised flag is dropped: there is no result through which to report
// it.
template <class T>
void SafeRelease(std::shared_ptr<T>* object) {
    int32_t raised = 0;
    SafeCallIn(kSourcePath, "SafeRelease", kLineSafeRelease, &raised, [&] { object->reset(); });
}

// The outcome has two parts, the returned result and the raised flag, and a caller has to check
// both before using the texture.
g::hresult SafeCreateTexture(d9::device* device, uint32_t width, uint32_t height,
                             std::shared_ptr<d9::texture>* out, uint64_t* sharedHandle, int32_t* raised) {
    return SafeCallIn(kSourcePath, "SafeCreateTexture", kLineSafeCreateTexture, raised, [&] {
        return device->create_shared_texture(width, height, 1, d9::usage::render_target, d9::format::a8r8g8b8,
                                             d9::pool::default_pool, out, sharedHandle);
    });
}

// The frame's internal interface and graphics interface, or null.
IAccelFrameInternal* InternalOf(IVideoAccelFrame* frame, uint32_t api, void** texture) {
    if (frame == nullptr) return nullptr;
    void* found = nullptr;
    // An implementation of IVideoAccelFrame that lacks the internal interface ends here and is
    // treated as no frame at all.
    if (frame->QueryInterface(IID_IAccelFrameInternal, &found) != CORVANE_OK || found == nullptr)
        return nullptr;
    auto* internal = static_cast<IAccelFrameInternal*>(found);
    uint32_t kind = 0;
    internal->GetTexture(&kind, texture);
    // The pointer returned below is therefore uncounted and valid only while the caller keeps its
    // own reference to the frame.
    internal->Release();  // the caller holds the frame
    // The api value is what makes the callers' downcasts valid: a Direct3D 9Ex frame passed to a
    // Direct3D 11 copy gives null instead of a wrongly typed pointer.
    return kind == api && *texture != nullptr ? internal : nullptr;
}

// Null passes through the cast unchanged, so the copy functions need a single null test for a
// missing frame, a foreign one and one of the other API.
CVideoAccelFrame_D3d11* D3d11FrameOf(IVideoAccelFrame* frame) {
    void* texture = nullptr;
    return static_cast<CVideoAccelFrame_D3d11*>(InternalOf(frame, AccelFrameApi_D3d11, &texture));
}

CVideoAccelFrame_D3d9Ex* D3d9ExFrameOf(IVideoAccelFrame* frame) {
    void* texture = nullptr;
    return static_cast<CVideoAccelFrame_D3d9Ex*>(InternalOf(frame, AccelFrameApi_D3d9Ex, &texture));
}

// A new frame of its own recycler with one reference, or the creation's failure.
template <class Frame, class Init>
int32_t MakeStandAloneFrame(CRecycler* recycler, IVideoAccelFrame** out, Init&& init) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    auto* frame = new (std::nothrow) Frame(recycler);  // owned by its count; the caller ends with it
    if (frame == nullptr) return CORVANE_E_OUTOFMEMORY;
    if (!init(*frame)) {
        // No reference has been taken yet, so the frame is deleted directly and does not go
        // through its recycler.
        delete frame;
        return CORVANE_E_FAIL;
    }
    void* found = nullptr;
    // This query takes the frame's first reference, the one the caller receives.
    const int32_t result = frame->QueryInterface(IID_IVideoAccelFrame, &found);
    *out = static_cast<IVideoAccelFrame*>(found);
    return result;
}

}  // namespace

AccelTickSource SystemAccelTick() {
    return [] { return GetTickCountMs(); };
}

// ---- frames ----

int32_t CVideoAccelFrameBase::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVideoAccelFrame) || IsEqualTvnGuid(iid, IID_ITvnUnknown)) {
        *out = static_cast<IVideoAccelFrame*>(this);
        // The reference is added on behalf of the caller, who must release it.
        AddRef();
        return CORVANE_OK;
    }
    *out = nullptr;
    return CORVANE_E_NOINTERFACE;
}

int32_t CVideoAccelFrameBase::GetSharedHandle(void** out) {
    // The handle is stored as a 64-bit integer and narrowed to pointer width here. The frame keeps
    // it, and a null argument is accepted and still answers OK.
    if (out != nullptr) *out = reinterpret_cast<void*>(static_cast<uintptr_t>(m_sharedHandle));
    return CORVANE_OK;
}

int32_t CVideoAccelFrameWithTexture::QueryInterface(const TVNGUID& iid, void** out) {
    // Only the internal interface is answered here. Everything else, a null out pointer included,
    // goes on to the base, which supplies the matching error.
    if (out != nullptr && IsEqualTvnGuid(iid, IID_IAccelFrameInternal)) {
        *out = static_cast<IAccelFrameInternal*>(this);
        AddRef();
        return CORVANE_OK;
    }
    return CVideoAccelFrameBase::QueryInterface(iid, out);
}

void CVideoAccelFrameWithTexture::GetTexture(uint32_t* api, void** texture) {
    // Either argument may be null when the caller wants just the other value. The texture pointer
    // is handed out without a reference.
    if (api != nullptr) *api = m_api;
    if (texture != nullptr) *texture = TexturePointer();
}

CVideoAccelFrame_D3d11::~CVideoAccelFrame_D3d11() {
    SafeRelease(&m_texture);
    m_sharedHandle = 0;
}

bool CVideoAccelFrame_D3d11::Init(g::device* device, g::format format, uint32_t width, uint32_t height) {
    if (device == nullptr) return false;
    g::texture2d_desc desc;
    desc.width = width;
    desc.height = height;
    desc.mip_levels = 1;
    desc.fmt = format;
    desc.use = g::usage::default_usage;
    // The shared flag is what lets the texture have a handle that other devices can open; without
    // a handle the initialisation below fails.
    desc.misc_flags = g::misc::shared;
    if (g::hr::failed(device->create_texture2d(desc, nullptr, 0, &m_texture)) || m_texture == nullptr)
        return false;
    m_sharedHandle = m_texture->shared_handle();
    if (m_sharedHandle == 0) return false;
    // Format and size are recorded last, after everything that can fail. Pool matching relies on
    // them to describe the texture really held.
    m_format = format;
    m_width = width;
    m_height = height;
    return true;
}

CVideoAccelFrame_D3d9Ex::~CVideoAccelFrame_D3d9Ex() {
    SafeRelease(&m_texture);
    SafeRelease(&m_surface);
    m_sharedHandle = 0;
}

bool CVideoAccelFrame_D3d9Ex::Init(d9::device* device, uint32_t width, uint32_t height) {
    if (device == nullptr) return false;
    int32_t raised = 0;
    const g::hresult r = SafeCreateTexture(device, width, height, &m_texture, &m_sharedHandle, &raised);
    // All three are tested because a raised call may leave the result meaningless, and a
    // successful one must still have delivered a texture.
    if (raised || d9::hr::failed(r) || m_texture == nullptr) return false;
    // Level 0 is the only level created. Its surface is kept because stretch_rect draws to
    // surfaces, not textures.
    if (d9::hr::failed(m_texture->get_surface_level(0, &m_surface))) return false;
    m_width = width;
    m_height = height;
    m_format = d9::format::a8r8g8b8;
    return true;
}

// ---- the allocator base ----

CVideoAccelFrameAllocatorBase::CVideoAccelFrameAllocatorBase(std::string name, AccelTickSource tick)
    : CRecycler(std::move(name)), m_tick(tick ? std::move(tick) : SystemAccelTick()) {}

CVideoAccelFrameAllocatorBase::~CVideoAccelFrameAllocatorBase() {
    // The derived destructors have already emptied the pool by now, so for them this second call
    // finds nothing.
    DropPool();
}

int32_t CVideoAccelFrameAllocatorBase::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVideoAccelFrameAllocator))
        return CopyOut(static_cast<IVideoAccelFrameAllocator*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Takes back a frame whose last reference is gone. Ageing comes first, while this frame is not yet
// in the free list, and the same tick then serves as its return time. The lock sits in an inner
// scope because it is a member: it must be unlocked before Release, which can destroy the
// allocator along with it.
void CVideoAccelFrameAllocatorBase::Recycle(CRecyclable* object) {
    const uint32_t now = m_tick();
    Age(now);
    if (auto* frame = dynamic_cast<CVideoAccelFrameBase*>(object)) frame->SetReturnTick(now);
    {
        CAutoLock hold(&m_lock);
        CRecycler::Recycle(object);
    }
    Release();  // the returned frame's reference; may destroy the allocator and its pool
}

uint32_t CVideoAccelFrameAllocatorBase::PooledCount() {
    CAutoLock hold(&m_lock);
    return GetFreeCount();
}

void CVideoAccelFrameAllocatorBase::Age(uint32_t now) {
    CAutoLock hold(&m_lock);
    // The unsigned difference stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 it is 32
    // ms. Returns that follow each other closely skip the walk through the pool.
    if (uint32_t(now - m_lastAgeing) < kAgeingIntervalMs) return;
    m_lastAgeing = now;
    CRecyclable* next = nullptr;
    for (CRecyclable* object = FirstFree(); object != nullptr; object = next) {
        // Read before the removal, since the object and its link are gone after the delete.
        next = NextFree(object);
        auto* frame = dynamic_cast<CVideoAccelFrameBase*>(object);
        // A frame idle for exactly the limit stays; it has to exceed it.
        if (frame == nullptr || uint32_t(now - frame->ReturnTick()) <= kMaxIdleMs) continue;
        Remove(object);
        delete object;
    }
}

// Search and removal happen under one lock, so two threads cannot be given the same frame. The
// first match in list order wins, and null means that the caller has to make a new frame.
template <class Frame, class Match>
Frame* CVideoAccelFrameAllocatorBase::TakePooled(Match&& matches) {
    CAutoLock hold(&m_lock);
    for (CRecyclable* object = FirstFree(); object != nullptr; object = NextFree(object)) {
        auto* frame = dynamic_cast<Frame*>(object);
        if (frame == nullptr || !matches(*frame)) continue;
        Remove(object);
        MarkTaken(object);
        return frame;
    }
    return nullptr;
}

// Returns a frame with one reference for the caller, pooled or new. The predicate sees only frames
// of the requested class, and init runs only for new ones, so a reused frame still holds whatever
// was last drawn into it.
template <class Frame, class Match, class Init>
int32_t CVideoAccelFrameAllocatorBase::ProduceFrame(IVideoAccelFrame** out, Match&& matches, Init&& init) {
    Frame* frame = TakePooled<Frame>(matches);
    if (frame == nullptr) {
        // Made outside the lock: the device is free-threaded.
        frame = new (std::nothrow) Frame(this);  // owned by its count; comes back to the pool
        if (frame == nullptr) return CORVANE_E_FAIL;
        if (!init(*frame)) {
            // Deleted directly, so that a half-initialised frame never reaches the pool. The
            // allocator has not been referenced for it yet either, and nothing needs to be undone.
            delete frame;
            return CORVANE_E_FAIL;
        }
        // Only a new frame needs this; one from the pool went through MarkTaken instead.
        frame->CVideoAccelFrameBase::AddRef();
    }
    // Balanced by the Release at the end of Recycle. Without it the allocator could be destroyed
    // while a frame still points to it as its recycler.
    AddRef();  // for the frame, until it comes back
    *out = frame;
    return CORVANE_OK;
}

void CVideoAccelFrameAllocatorBase::DropPool() {
    CAutoLock hold(&m_lock);
    Clear();
}

// ---- Direct3D 11 ----

CVideoAccelFrameAllocator_D3d11::CVideoAccelFrameAllocator_D3d11(AccelTickSource tick)
    : CVideoAccelFrameAllocatorBase("CEzuMediaPlayer_EZU::m_pVAFAllocator", std::move(tick)) {}

CVideoAccelFrameAllocator_D3d11::~CVideoAccelFrameAllocator_D3d11() {
    // The pooled textures go first, then the context, then the device that made them. Leaving this
    // to the base destructor would drop the device before its textures.
    DropPool();
    m_immediate = nullptr;
    SafeRelease(&m_device);
}

bool CVideoAccelFrameAllocator_D3d11::Init(const std::shared_ptr<g::device>& device) {
    StartAgeing();
    m_device = device;
    // A null device is accepted here and shows up later, when GetFrame cannot initialise a new
    // frame and returns CORVANE_E_FAIL.
    m_immediate = device != nullptr ? device->immediate_context() : nullptr;
    return true;
}

// The source, a texture2d passed as an untyped pointer, serves only as a template for format and
// size; its pixels are not copied. BGRA and NV12 are accepted. Reuse needs an exact match, so
// after a change of resolution the old frames stay in the pool until they age out.
int32_t CVideoAccelFrameAllocator_D3d11::GetFrame(void* source, IVideoAccelFrame** out) {
    if (source == nullptr || out == nullptr) return CORVANE_E_FAIL;
    *out = nullptr;
    const g::texture2d_desc& desc = static_cast<g::texture2d*>(source)->desc();
    if (desc.fmt != g::format::b8g8r8a8 && desc.fmt != g::format::nv12) return CORVANE_E_FAIL;
    return ProduceFrame<CVideoAccelFrame_D3d11>(
        out, [&](const CVideoAccelFrame_D3d11& f) { return f.Matches(desc.fmt, desc.width, desc.height); },
        [&](CVideoAccelFrame_D3d11& f) { return f.Init(m_device.get(), desc.fmt, desc.width, desc.height); });
}

// ---- Direct3D 9Ex ----

CVideoAccelFrameAllocator_D3d9Ex::CVideoAccelFrameAllocator_D3d9Ex(std::string name, AccelTickSource tick)
    : CVideoAccelFrameAllocatorBase(std::move(name), std::move(tick)) {}

CVideoAccelFrameAllocator_D3d9Ex::~CVideoAccelFrameAllocator_D3d9Ex() {
    // As with Direct3D 11, the pool is emptied before the device is released.
    DropPool();
    SafeRelease(&m_device);
}

bool CVideoAccelFrameAllocator_D3d9Ex::Init(const std::shared_ptr<d9::device>& device) {
    StartAgeing();
    m_device = device;
    return true;
}

// Here the untyped source must be a Direct3D 9 surface, not a texture. The match compares sizes
// alone, because all frames of this class share one format.
int32_t CVideoAccelFrameAllocator_D3d9Ex::GetFrame(void* source, IVideoAccelFrame** out) {
    if (source == nullptr || out == nullptr) return CORVANE_E_FAIL;
    *out = nullptr;
    const d9::surface_desc& desc = static_cast<d9::surface*>(source)->desc();
    if (desc.fmt != d9::format::a8r8g8b8 && desc.fmt != d9::fourcc_format("NV12")) return CORVANE_E_FAIL;
    // Every frame is 32-bit: an NV12 source reuses (and makes) A8R8G8B8 frames.
    return ProduceFrame<CVideoAccelFrame_D3d9Ex>(
        out, [&](const CVideoAccelFrame_D3d9Ex& f) { return f.Matches(desc.width, desc.height); },
        [&](CVideoAccelFrame_D3d9Ex& f) { return f.Init(m_device.get(), desc.width, desc.height); });
}

// ---- creation ----

int32_t CreateVideoAccelFrameAllocatorD3d11(const std::shared_ptr<g::device>& device,
                                            IVideoAccelFrameAllocator** out, AccelTickSource tick) {
    // The tick source goes to the allocator's constructor, and the device to Init once the object
    // exists.
    return CreateTvnInterface<CVideoAccelFrameAllocator_D3d11>(
        IID_IVideoAccelFrameAllocator, out,
        [&](CVideoAccelFrameAllocator_D3d11& a) { return a.Init(device); }, std::move(tick));
}

int32_t CreateVideoAccelFrameAllocatorD3d9Ex(const std::string& name,
                                             const std::shared_ptr<d9::device>& device,
                                             IVideoAccelFrameAllocator** out, AccelTickSource tick) {
    // The trailing arguments follow the order of the constructor, name before tick.
    return CreateTvnInterface<CVideoAccelFrameAllocator_D3d9Ex>(
        IID_IVideoAccelFrameAllocator, out,
        [&](CVideoAccelFrameAllocator_D3d9Ex& a) { return a.Init(device); }, name, std::move(tick));
}

int32_t CreateVideoAccelFrameD3d11(g::device* device, g::format format, uint32_t width, uint32_t height,
                                   CRecycler* recycler, IVideoAccelFrame** out) {
    // Unlike ProduceFrame, this adds no reference to the recycler and looks in no pool: each call
    // creates a texture.
    return MakeStandAloneFrame<CVideoAccelFrame_D3d11>(
        recycler, out, [&](CVideoAccelFrame_D3d11& f) { return f.Init(device, format, width, height); });
}

int32_t CreateVideoAccelFrameD3d9Ex(d9::device* device, uint32_t width, uint32_t height, CRecycler* recycler,
                                    IVideoAccelFrame** out) {
    // The format is not a parameter, since frames of this class are A8R8G8B8.
    return MakeStandAloneFrame<CVideoAccelFrame_D3d9Ex>(
        recycler, out, [&](CVideoAccelFrame_D3d9Ex& f) { return f.Init(device, width, height); });
}

// ---- copies ----

void CopyTextureToAccelFrame(const std::shared_ptr<g::texture2d>& source, uint32_t index,
                             IVideoAccelFrame* frame) {
    // Copies one subresource, such as a slice of a decoder's texture array, to the top left of the
    // frame. The null box means the whole subresource. The context comes from the source's own
    // device, and an unsuitable source or frame leaves the call without effect.
    CVideoAccelFrame_D3d11* target = D3d11FrameOf(frame);
    if (source == nullptr || source->owner() == nullptr || target == nullptr) return;
    source->owner()->immediate_context()->copy_subresource_region(target->Texture(), 0, 0, 0, source, index,
                                                                  nullptr);
}

void CopyWholeTextureToAccelFrame(const std::shared_ptr<g::texture2d>& source, IVideoAccelFrame* frame) {
    CVideoAccelFrame_D3d11* target = D3d11FrameOf(frame);
    if (source == nullptr || source->owner() == nullptr || target == nullptr) return;
    // copy_resource takes no index or box: Direct3D 11 requires both textures to have the same
    // dimensions and compatible formats, which a frame allocated from this source has.
    source->owner()->immediate_context()->copy_resource(target->Texture(), source);
}

bool CopySurfaceToAccelFrame(const std::shared_ptr<d9::surface>& source, IVideoAccelFrame* frame) {
    CVideoAccelFrame_D3d9Ex* target = D3d9ExFrameOf(frame);
    std::shared_ptr<d9::device> device;
    // The device is taken from the source surface, so the frame has to belong to that same device.
    if (source == nullptr || target == nullptr || d9::hr::failed(source->get_device(&device))) return false;
    // Null rects cover both surfaces in full. stretch_rect can also convert colour formats where
    // the driver supports it, which is how an NV12 source ends up in a 32-bit frame; at equal
    // sizes the point filter changes nothing.
    return !d9::hr::failed(
        device->stretch_rect(source, nullptr, target->Surface(), nullptr, d9::texf::point));
}

void RegisterAccelFrameAllocatorMaker(bool on) {
    // When switched off, the hook is registered with its callbacks left empty.
    AccelFrameAllocatorHook hook;
    if (on) {
        hook.create = [](const std::shared_ptr<os::gpu::device>& device) -> ITvnUnknown* {
            IVideoAccelFrameAllocator* allocator = nullptr;
            // The new allocator is returned with its reference, which passes to whoever called the
            // hook.
            if (CreateVideoAccelFrameAllocatorD3d11(device, &allocator) != CORVANE_OK) return nullptr;
            return allocator;
        };
        hook.allocate = [](ITvnUnknown* allocator, const std::shared_ptr<os::gpu::texture2d>& texture) -> ITvnUnknown* {
            // Only the maker above makes the allocators handed back here.
            IVideoAccelFrame* frame = nullptr;
            // The downcast from ITvnUnknown is unchecked and holds only for allocators from the
            // create callback. The frame comes back with the caller's reference on it.
            if (static_cast<IVideoAccelFrameAllocator*>(allocator)->GetFrame(texture.get(), &frame) < 0) return nullptr;
            return frame;
        };
        hook.copy = [](const std::shared_ptr<os::gpu::texture2d>& texture, uint32_t subresource,
                       ITvnUnknown* frame) {
            CopyTextureToAccelFrame(texture, subresource, static_cast<IVideoAccelFrame*>(frame));
            return true;
        };
    }
    RegisterAccelFrameAllocatorHook(hook);
}

}  // namespace Corvane
