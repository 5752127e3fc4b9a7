// Render contexts: the surface that inner windows and render objects draw on. A context owns
// one draw context and makes the render objects that hold draw pictures on it. A window
// context also chooses the drawing back-end (Direct3D 11, 9Ex, 9 or GDI), keeps the render
// objects that hold device resources, and takes the device through loss, display changes
// and a forced switch to GDI without its users having to know.
//
// Draw contexts are made through one seam (SetDrawContextMaker): by default Direct3D 11 and
// GDI; tests script fakes in their place. The facts
// the choice reads (remote session, the "render" settings, the processor brand, the system
// version) come from GatherRenderFacts, which a test may replace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "os/gdi/bitmap.h"
#include "os/ui/message_loop.h"
#include "source/locks.h"
#include "source/windows/draw_interfaces.h"

namespace Corvane {

class IRenderFrame;
class IRenderFrame2;
class IRenderAsFrame;
class IRenderPicture;
class IRenderColor;

class IRenderContext : public ITvnUnknown {
public:
    virtual int32_t SetViewRect(const CorvaneRect& rect) = 0;
    // A new render object bound to this context, the caller holding the only reference.
    virtual int32_t CreateRenderFrame(IRenderFrame** out) = 0;
    virtual int32_t CreateRenderFrame2(IRenderFrame2** out) = 0;
    virtual int32_t CreateRenderAsFrame(IRenderAsFrame** out) = 0;
    virtual int32_t CreateRenderPicture(IRenderPicture** out) = 0;
    virtual int32_t CreateRenderColor(IRenderColor** out) = 0;
    virtual int32_t FillRect(const CorvaneRect& rect, const uint8_t* rgb) = 0;
    virtual int32_t SetClipRect(const CorvaneRect& rect) = 0;
    virtual int32_t BeginDraw() = 0;
    // Window contexts: the draw context's result (1: presented but not visible); others a
    // failure unchanged and anything else as 0.
    virtual int32_t EndDraw() = 0;

protected:
    ~IRenderContext() = default;
};

class IRenderContextAccel : public ITvnUnknown {
public:
    virtual int32_t IsAccelUnavailable() = 0;  // 1 when the draw context has no accel interface
    // CORVANE_E_FAIL when unavailable; else the adapter's LUID, high part first.
    virtual int32_t GetAdapterLuid(int32_t* highPart, uint32_t* lowPart) = 0;

protected:
    ~IRenderContextAccel() = default;
};

// The device states CheckDevice reports.
enum RenderDeviceCheck : uint32_t {
    RenderDeviceCheck_Ready = 0,
    RenderDeviceCheck_Skip = 1,     // nothing can be shown now
    RenderDeviceCheck_Recover = 2,  // RecoverDevice must bring the device back
    RenderDeviceCheck_Lost = 3,     // flip mode: lost for good
};

class IRenderContextWin : public ITvnUnknown {
public:
    // 0: the context can draw now.
    virtual int32_t RecoverDevice() = 0;
    virtual int32_t CheckDevice(uint32_t* state) = 0;
    virtual int32_t OnDisplayChange() = 0;
    // 1 Direct3D allowed, 0 GDI only; anything else is refused (CORVANE_E_INVALIDARG).
    virtual int32_t ResetDrawContext(uint32_t useDirect3d) = 0;
    virtual int32_t IsHardwareDraw(uint32_t* hardware) = 0;

protected:
    ~IRenderContextWin() = default;
};

class IRenderContextMemory : public ITvnUnknown {
public:
    // A copy of what has been drawn, owned by the caller; *out unchanged when none can be made.
    virtual int32_t GetBitmap(os::gdi::bitmap** out) = 0;

protected:
    ~IRenderContextMemory() = default;
};

// What a window render object does when its context's device goes away and comes back.
// Not counted, no id.
class IRenderObjWin {
public:
    virtual void ReleaseDeviceObjects() = 0;  // drops its draw pictures, keeps its content
    virtual bool RestoreDeviceObjects() = 0;  // pictures come back with the next content

protected:
    ~IRenderObjWin() = default;
};

// The kinds window render objects register under, released and restored in the order
// frames, pictures, colours.
enum RenderObjKind : uint32_t {
    RenderObjKind_Picture = 0,
    RenderObjKind_Frame = 1,
    RenderObjKind_Color = 2,
};

// Kept by a window context for its render objects. Not counted, no id.
class IRenderCtxWin_ObjMgr {
public:
    virtual void Register(uint32_t kind, IRenderObjWin* object) = 0;    // other kinds ignored
    virtual void Unregister(uint32_t kind, IRenderObjWin* object) = 0;  // the first equal entry

protected:
    ~IRenderCtxWin_ObjMgr() = default;
};

// ---- the facts the back-end choice reads, and the seam draw contexts are made through -------

struct RenderFacts {
    bool remoteSession = false;
    uint32_t renderMethod = 0;  // "method": 1 "d3d", 2 "gdi", 0 not set
    uint32_t d3dApi = 0;        // "d3dapi": 1 Direct3D 9, 2 Direct3D 11, 0 not set
    uint32_t flipRender = 0;    // "fliprender": 1 enable, 2 disable, 0 not set
    std::string cpuBrand;
    bool windows10OrGreater = true;
};
// The facts of this process: os::is_remote_session, the framework's settings (none before
// the framework is initialised), its processor name (the system's when it has none yet) and
// IsWindows10OrGreater; or what the source set by SetRenderFactsSource gives.
RenderFacts GatherRenderFacts();
// Replaces GatherRenderFacts (tests); an empty function restores the system's facts.
void SetRenderFactsSource(std::function<RenderFacts()> source);

// 0 GDI, 1 Direct3D 9, 2 Direct3D 11.
uint32_t SelectD3dApi(const RenderFacts& facts);
uint32_t SelectD3dApi();

enum DrawBackend : uint32_t {
    DrawBackend_D3d11 = 0,
    DrawBackend_D3d11Flip = 1,  // Direct3D 11 with flip-model presentation
    DrawBackend_D3d9Ex = 2,
    DrawBackend_D3d9 = 3,
    DrawBackend_Gdi = 4,  // window GDI, paced when the vsync flag is set
};
struct DrawContextArgs {
    os::ui::window_handle window = 0;
    CorvaneRect view;
    uint8_t vsync = 0;
};
// Makes and initialises a draw context of one back-end; false (nothing handed out) when it
// cannot. The maker in place by default makes every back-end: Direct3D 11 (classic and
// flip model), 9Ex, 9 and GDI.
using DrawContextMaker =
    std::function<bool(DrawBackend backend, const DrawContextArgs& args, IDrawContext** out)>;
// Replaces the maker for every window context made afterwards, and for rebuilds; an empty
// function restores the default.
void SetDrawContextMaker(DrawContextMaker maker);
bool MakeDrawContext(DrawBackend backend, const DrawContextArgs& args, IDrawContext** out);
// What the default maker makes, for a replacement that changes only some back-ends.
bool MakeDefaultDrawContext(DrawBackend backend, const DrawContextArgs& args, IDrawContext** out);

// Direct3D 11, then 9Ex, then 9, as SelectD3dApi allows; false when it gives GDI, for a
// null out, or when none initialises.
bool CreateD3dDrawContext(os::ui::window_handle window, const CorvaneRect& view, uint8_t vsync,
                          IDrawContext** out);

// ---- the contexts --------------------------------------------------------------------------

class CRenderContext : public CTvnUnknown, public IRenderContext, public IRenderContextAccel {
public:
    CRenderContext() = default;

    TVN_DECLARE_UNKNOWN

    int32_t SetViewRect(const CorvaneRect& rect) override;
    int32_t CreateRenderFrame(IRenderFrame** out) override;
    int32_t CreateRenderFrame2(IRenderFrame2** out) override;
    int32_t CreateRenderAsFrame(IRenderAsFrame** out) override;
    int32_t CreateRenderPicture(IRenderPicture** out) override;
    int32_t CreateRenderColor(IRenderColor** out) override;
    int32_t FillRect(const CorvaneRect& rect, const uint8_t* rgb) override;
    int32_t SetClipRect(const CorvaneRect& rect) override;
    int32_t BeginDraw() override;
    int32_t EndDraw() override;

    int32_t IsAccelUnavailable() override;
    int32_t GetAdapterLuid(int32_t* highPart, uint32_t* lowPart) override;

    // The picture kind a render object asks for the class of content it shows: 0 video
    // frames, 1 and 2 screen-share frames of quality selectors 0 and 1, 3 pictures and
    // cursors, 4 colours, anything else screen-share frames of another selector.
    virtual uint32_t GetPictureKind(uint32_t contentClass);

    // The draw context, not referenced; null before initialisation.
    IDrawContext* DrawContext() const { return m_pDrawContext.get(); }
    IDrawContextAccel* DrawContextAccel() const { return m_pDrawContextAccel.get(); }

protected:
    ~CRenderContext() override = default;
    // Takes over the reference the caller holds (null drops the current one) and asks it for
    // its accel interface.
    void AdoptDrawContext(IDrawContext* context);

    CTvnPtr<IDrawContext> m_pDrawContext;
    CTvnPtr<IDrawContextAccel> m_pDrawContextAccel;
};

// A context on a window: its render objects register so that their draw pictures can be
// dropped before the device goes and made again after.
class CRenderContextWin : public CRenderContext, public IRenderCtxWin_ObjMgr {
public:
    CRenderContextWin() = default;

    int32_t CreateRenderFrame(IRenderFrame** out) override;
    int32_t CreateRenderFrame2(IRenderFrame2** out) override;
    int32_t CreateRenderAsFrame(IRenderAsFrame** out) override;
    int32_t CreateRenderPicture(IRenderPicture** out) override;
    int32_t CreateRenderColor(IRenderColor** out) override;
    int32_t EndDraw() override;

    void Register(uint32_t kind, IRenderObjWin* object) override;
    void Unregister(uint32_t kind, IRenderObjWin* object) override;

    // Under the registration lock: ReleaseDeviceObjects of every object of `kind` in
    // registration order; RestoreDeviceObjects the same, up to the first that fails.
    void ReleaseAll(uint32_t kind);
    void RestoreAll(uint32_t kind);
    // All kinds, frames first, then pictures, then colours.
    void ReleaseAllKinds();
    void RestoreAllKinds();
    // `step` (a device recreation, a new draw context) between ReleaseAllKinds and
    // RestoreAllKinds; its result.
    template <class Step>
    auto WithDeviceObjectsReleased(Step&& step) {
        ReleaseAllKinds();
        auto result = step();
        RestoreAllKinds();
        return result;
    }

protected:
    ~CRenderContextWin() override = default;

    CCriticalSection m_lock{0};
    std::vector<IRenderObjWin*> m_objects[3];
};

// Direct3D 11, else 9Ex, else 9, else GDI, on a window; falls back to GDI when the device
// is lost for good and tries Direct3D again on the next display change.
class CRenderContextWin_Smart final : public CRenderContextWin, public IRenderContextWin {
public:
    CRenderContextWin_Smart() = default;

    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    // False only when not even the GDI back-end can be made.
    bool Init(os::ui::window_handle window, const CorvaneRect& view, uint8_t vsync);

    int32_t SetViewRect(const CorvaneRect& rect) override;
    int32_t RecoverDevice() override;
    int32_t CheckDevice(uint32_t* state) override;
    int32_t OnDisplayChange() override;
    int32_t ResetDrawContext(uint32_t useDirect3d) override;
    int32_t IsHardwareDraw(uint32_t* hardware) override;

    uint32_t UseDirect3d() const { return m_useDirect3d; }

private:
    ~CRenderContextWin_Smart() override = default;
    DrawContextArgs Args() const { return {m_window, m_view, m_vsync}; }
    // Direct3D (when allowed) else GDI; false, with no draw context, when neither is made.
    bool BuildDrawContext(bool allowDirect3d);
    // Drops every device object and the draw context, makes a new one, restores; false when
    // no draw context could be made.
    bool Rebuild(bool allowDirect3d);
    bool RecoverD3d11(IDrawContextD3d11* device);
    bool RecoverD3d9(IDrawContextD3d9* device);

    os::ui::window_handle m_window = 0;
    CorvaneRect m_view;
    uint8_t m_vsync = 0;
    uint32_t m_useDirect3d = 1;
};

// Direct3D 11 with flip-model presentation only; never falls back.
class CRenderContextWin_FlipMode final : public CRenderContextWin, public IRenderContextWin {
public:
    CRenderContextWin_FlipMode() = default;

    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    bool Init(os::ui::window_handle window, const CorvaneRect& view, uint8_t vsync);

    int32_t RecoverDevice() override;
    int32_t CheckDevice(uint32_t* state) override;
    int32_t OnDisplayChange() override { return CORVANE_OK; }
    int32_t ResetDrawContext(uint32_t) override { return CORVANE_OK; }
    int32_t IsHardwareDraw(uint32_t* hardware) override;

private:
    ~CRenderContextWin_FlipMode() override = default;
    CTvnPtr<IDrawContextD3d11> m_pDevice;
};

// GDI into a bitmap: snapshots.
class CRenderContextWin_Memory final : public CRenderContext, public IRenderContextMemory {
public:
    CRenderContextWin_Memory() = default;

    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    bool Init(const CorvaneRect& rect);
    int32_t GetBitmap(os::gdi::bitmap** out) override;

private:
    ~CRenderContextWin_Memory() override = default;
};

// Factories: CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL when
// Init fails (always for the bare context, which has no draw context).
int32_t CreateRenderContext(IRenderContext** out);
int32_t CreateRenderContextWinSmart(os::ui::window_handle window, const CorvaneRect& view, uint8_t vsync,
                                    IRenderContext** out);
int32_t CreateRenderContextWinFlipMode(os::ui::window_handle window, const CorvaneRect& view, uint8_t vsync,
                                       IRenderContext** out);
int32_t CreateRenderContextWinMemory(const CorvaneRect& rect, IRenderContext** out);

}  // namespace Corvane
