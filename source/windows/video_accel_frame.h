// GPU-surface frames and the allocators that pool them. A frame holds a picture that is
// already in video memory as a shareable texture; the draw back-ends open it by its shared
// handle. The media-player adapter keeps one Direct3D 11 allocator on its decoder's device,
// takes a frame for each decoded texture and copies the texture into it; the Direct3D 9Ex
// allocator converts NV12 surfaces into 32-bit render targets with StretchRect.
//
// Frames are pooled by format and size: the release that takes a frame's count to 0 hands
// it back to its allocator, which keeps it (texture and shared handle included) for the next
// request. Returns age the pool: at most once every 10000 ms, frames idle for longer than
// 10000 ms are destroyed. Every frame handed out holds one reference on its allocator, so
// the allocator outlives its outstanding frames. The pool has its own lock: frames may be
// released on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "os/gpu/d3d11.h"
#include "os/gpu/d3d9.h"
#include "source/buffer_pool.h"
#include "source/interface_ids.h"
#include "source/locks.h"
#include "source/tvn_unknown.h"
#include "source/video_accel_frame.h"

namespace Corvane {

// Which graphics interface a frame's texture belongs to.
enum AccelFrameApi : uint32_t {
    AccelFrameApi_D3d11 = 0,   // an os::gpu::texture2d
    AccelFrameApi_D3d9Ex = 1,  // an os::gpu::d3d9::texture
};

class IAccelFrameInternal : public ITvnUnknown {
public:
    // The frame's texture, without a reference: the caller keeps the frame while it uses it.
    virtual void GetTexture(uint32_t* api, void** texture) = 0;

protected:
    ~IAccelFrameInternal() = default;
};

class IVideoAccelFrameAllocator : public ITvnUnknown {
public:
    // `source` is the decoded picture: an os::gpu::texture2d for a Direct3D 11 allocator,
    // an os::gpu::d3d9::surface for a 9Ex one. A frame of its format and size with one
    // reference; CORVANE_E_FAIL when none could be produced (nothing is pooled then).
    virtual int32_t GetFrame(void* source, IVideoAccelFrame** out) = 0;

protected:
    ~IVideoAccelFrameAllocator() = default;
};

// The millisecond tick the pools age by; it wraps at 2^32.
using AccelTickSource = std::function<uint32_t()>;
AccelTickSource SystemAccelTick();

// ---- frames ----

class CVideoAccelFrameBase : public IVideoAccelFrame, public CRecyclable {
public:
    // Answers IVideoAccelFrame and ITvnUnknown.
    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return uint32_t(CRecyclable::AddRef()); }
    // At 0 the frame goes back to its recycler; 0xFFFFFFFF (-1), changing nothing, when the
    // count is already 0.
    uint32_t Release() override { return uint32_t(CRecyclable::Release()); }

    int32_t GetSharedHandle(void** out) override;

    uint64_t SharedHandle() const { return m_sharedHandle; }
    uint32_t ReturnTick() const { return m_returnTick; }
    void SetReturnTick(uint32_t tick) { m_returnTick = tick; }

protected:
    explicit CVideoAccelFrameBase(CRecycler* owner) : CRecyclable(owner) {}

    uint64_t m_sharedHandle = 0;
    uint32_t m_returnTick = 0;
};

// What both frames add: the internal interface over their texture.
class CVideoAccelFrameWithTexture : public CVideoAccelFrameBase, public IAccelFrameInternal {
public:
    // Answers IAccelFrameInternal, then as the base.
    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return CVideoAccelFrameBase::AddRef(); }
    uint32_t Release() override { return CVideoAccelFrameBase::Release(); }
    void GetTexture(uint32_t* api, void** texture) override;

protected:
    CVideoAccelFrameWithTexture(CRecycler* owner, AccelFrameApi api)
        : CVideoAccelFrameBase(owner), m_api(api) {}
    virtual void* TexturePointer() const = 0;

private:
    AccelFrameApi m_api;
};

class CVideoAccelFrame_D3d11 final : public CVideoAccelFrameWithTexture {
public:
    explicit CVideoAccelFrame_D3d11(CRecycler* owner)
        : CVideoAccelFrameWithTexture(owner, AccelFrameApi_D3d11) {}
    ~CVideoAccelFrame_D3d11() override;

    // A shareable default-usage texture of the format and size on `device`; false when it
    // cannot be made or has no shared handle.
    bool Init(os::gpu::device* device, os::gpu::format format, uint32_t width, uint32_t height);

    const std::shared_ptr<os::gpu::texture2d>& Texture() const { return m_texture; }
    bool Matches(os::gpu::format format, uint32_t width, uint32_t height) const {
        return m_format == format && m_width == width && m_height == height;
    }

private:
    void* TexturePointer() const override { return m_texture.get(); }

    std::shared_ptr<os::gpu::texture2d> m_texture;
    os::gpu::format m_format = os::gpu::format::unknown;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
};

class CVideoAccelFrame_D3d9Ex final : public CVideoAccelFrameWithTexture {
public:
    explicit CVideoAccelFrame_D3d9Ex(CRecycler* owner)
        : CVideoAccelFrameWithTexture(owner, AccelFrameApi_D3d9Ex) {}
    ~CVideoAccelFrame_D3d9Ex() override;

    // A shareable A8R8G8B8 render-target texture of the size and its level-0 surface; false
    // when either cannot be had or the creation raised.
    bool Init(os::gpu::d3d9::device* device, uint32_t width, uint32_t height);

    const std::shared_ptr<os::gpu::d3d9::surface>& Surface() const { return m_surface; }
    bool Matches(uint32_t width, uint32_t height) const { return m_width == width && m_height == height; }

private:
    void* TexturePointer() const override { return m_texture.get(); }

    std::shared_ptr<os::gpu::d3d9::texture> m_texture;
    std::shared_ptr<os::gpu::d3d9::surface> m_surface;
    os::gpu::d3d9::format m_format = os::gpu::d3d9::format::a8r8g8b8;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
};

// ---- allocators ----

class CVideoAccelFrameAllocatorBase : public CTvnUnknown, public CRecycler, public IVideoAccelFrameAllocator {
public:
    static constexpr uint32_t kMaxIdleMs = 10000;
    static constexpr uint32_t kAgeingIntervalMs = 10000;

    TVN_DECLARE_UNKNOWN

    // A frame whose count fell to 0: ages the pool, stamps the frame and pools it, then
    // drops the frame's reference on the allocator (which may destroy it, pool and all).
    void Recycle(CRecyclable* object) override;

    uint32_t PooledCount();

protected:
    CVideoAccelFrameAllocatorBase(std::string name, AccelTickSource tick);
    ~CVideoAccelFrameAllocatorBase() override;

    void StartAgeing() { m_lastAgeing = m_tick(); }
    // The first pooled frame that `matches`, else a new one that `init` makes (outside the
    // lock); handed out with one reference and holding one on the allocator.
    template <class Frame, class Match, class Init>
    int32_t ProduceFrame(IVideoAccelFrame** out, Match&& matches, Init&& init);
    // Destroys every pooled frame.
    void DropPool();

private:
    void Age(uint32_t now);
    // Unlinks the first pooled frame that `matches` and gives it one reference; null when
    // none does.
    template <class Frame, class Match>
    Frame* TakePooled(Match&& matches);

    CCriticalSection m_lock;
    AccelTickSource m_tick;
    uint32_t m_lastAgeing = 0;
};

class CVideoAccelFrameAllocator_D3d11 final : public CVideoAccelFrameAllocatorBase {
public:
    explicit CVideoAccelFrameAllocator_D3d11(AccelTickSource tick = SystemAccelTick());
    // Starts the ageing clock and keeps the device and its immediate context; always true.
    bool Init(const std::shared_ptr<os::gpu::device>& device);
    // `source`: an os::gpu::texture2d of format B8G8R8A8 or NV12.
    int32_t GetFrame(void* source, IVideoAccelFrame** out) override;

private:
    ~CVideoAccelFrameAllocator_D3d11() override;

    std::shared_ptr<os::gpu::device> m_device;
    os::gpu::device_context* m_immediate = nullptr;
};

class CVideoAccelFrameAllocator_D3d9Ex final : public CVideoAccelFrameAllocatorBase {
public:
    CVideoAccelFrameAllocator_D3d9Ex(std::string name, AccelTickSource tick = SystemAccelTick());
    bool Init(const std::shared_ptr<os::gpu::d3d9::device>& device);
    // `source`: an os::gpu::d3d9::surface of format A8R8G8B8 or NV12; the frame is 32-bit.
    int32_t GetFrame(void* source, IVideoAccelFrame** out) override;

private:
    ~CVideoAccelFrameAllocator_D3d9Ex() override;

    std::shared_ptr<os::gpu::d3d9::device> m_device;
};

// CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL when Init
// fails; otherwise the allocator with one reference.
int32_t CreateVideoAccelFrameAllocatorD3d11(const std::shared_ptr<os::gpu::device>& device,
                                            IVideoAccelFrameAllocator** out,
                                            AccelTickSource tick = SystemAccelTick());
int32_t CreateVideoAccelFrameAllocatorD3d9Ex(const std::string& name,
                                             const std::shared_ptr<os::gpu::d3d9::device>& device,
                                             IVideoAccelFrameAllocator** out,
                                             AccelTickSource tick = SystemAccelTick());

// A frame made outside any allocator, returned to `recycler` on its last release; the same
// results, CORVANE_E_FAIL when its texture cannot be made.
int32_t CreateVideoAccelFrameD3d11(os::gpu::device* device, os::gpu::format format, uint32_t width,
                                   uint32_t height, CRecycler* recycler, IVideoAccelFrame** out);
int32_t CreateVideoAccelFrameD3d9Ex(os::gpu::d3d9::device* device, uint32_t width, uint32_t height,
                                    CRecycler* recycler, IVideoAccelFrame** out);

// ---- copies into frames ----
// They run on the source device's immediate context without a lock: callers serialise them
// with every other use of that context.

// Subresource `index` of `source` into the Direct3D 11 frame's texture, at its origin.
void CopyTextureToAccelFrame(const std::shared_ptr<os::gpu::texture2d>& source, uint32_t index,
                             IVideoAccelFrame* frame);
void CopyWholeTextureToAccelFrame(const std::shared_ptr<os::gpu::texture2d>& source, IVideoAccelFrame* frame);
// The whole surface into the 9Ex frame's 32-bit surface (an NV12 source is converted on the
// GPU); true when StretchRect succeeded.
bool CopySurfaceToAccelFrame(const std::shared_ptr<os::gpu::d3d9::surface>& source, IVideoAccelFrame* frame);

// Lets the framework's media-player node hand GPU pictures on as GPU frames, through a
// Direct3D 11 allocator on its shared-handle device (on), or read them back always (off).
void RegisterAccelFrameAllocatorMaker(bool on);

}  // namespace Corvane
