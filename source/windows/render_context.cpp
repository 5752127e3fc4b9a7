/*
 * Picks a drawing backend for a window from machine and configuration facts, and implements the
 * render contexts that hold the resulting draw context and forward drawing to it. Selection runs
 * from GatherRenderFacts through SelectD3dApi to MakeDrawContext, which is served by an installed
 * maker or else by DefaultMaker. The window contexts list their render objects by kind, so that
 * device objects can be released before a device or draw context is replaced and restored
 * afterwards. CheckDevice just reports the device state; RecoverDevice acts on it, by recreating
 * or resetting the device or, in the smart context, by falling back to GDI.
 */
#include "source/windows/render_context.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "os/sysinfo.h"
#include "source/bitmap_helpers.h"
#include "source/config.h"
#include "source/global_context.h"
#include "source/systeminfo.h"
#include "source/windows/draw_d3d11.h"
#include "source/windows/draw_d3d9.h"
#include "source/windows/draw_gdi.h"
#include "source/windows/render_objects.h"

namespace Corvane {

// ---- facts and the maker seam --------------------------------------------------------------

namespace {

// Process-wide replacements for the facts source and the draw context maker. An empty function
// means that the built-in one is used; the lock guards both.
struct Seams {
    std::mutex lock;
    std::function<RenderFacts()> facts;
    DrawContextMaker maker;
};
// The local static is built on first use, so the setters also work during the static
// initialisation of other translation units.
Seams& GetSeams() {
    static Seams seams;
    return seams;
}

// Without a configuration object the three configured fields keep the defaults of RenderFacts. The
// processor name comes from the system info object if there is one, otherwise straight from the
// operating system.
RenderFacts SystemRenderFacts() {
    RenderFacts facts;
    facts.remoteSession = os::is_remote_session();
    CGlobalContext& global = CGlobalContext::Instance();
    if (const CConfig* config = global.GetConfig()) {
        facts.renderMethod = config->renderMethod;
        facts.d3dApi = config->d3dApi;
        facts.flipRender = config->flipRender;
    }
    const CSystemInfo* info = global.GetSystemInfo();
    facts.cpuBrand = info != nullptr ? info->GetCpuName() : os::cpu_brand_name();
    facts.windows10OrGreater = IsWindows10OrGreater();
    return facts;
}

// Maps a backend to its factory and reduces its result to a bool. A value outside the enumeration
// gives false and leaves *out untouched.
bool DefaultMaker(DrawBackend backend, const DrawContextArgs& args, IDrawContext** out) {
    switch (backend) {
        case DrawBackend_D3d11:
        case DrawBackend_D3d11Flip:
            return CreateDrawCtxD3d11(args.window, args.view, args.vsync != 0, backend == DrawBackend_D3d11Flip, out) ==
                   CORVANE_OK;
        case DrawBackend_Gdi: {
            // The GDI factory takes no vsync flag; pacing is chosen through the mode instead.
            const uint32_t mode = args.vsync != 0 ? DrawGdiMode_WindowPaced : DrawGdiMode_Window;
            return CreateDrawCtxGdi(args.window, args.view, mode, out) == CORVANE_OK;
        }
        case DrawBackend_D3d9Ex:
            return CreateDrawCtx_D3d9Ex(args.window, args.view, args.vsync != 0, out) == CORVANE_OK;
        case DrawBackend_D3d9:
            return CreateDrawCtx_D3d9(args.window, args.view, args.vsync != 0, out) == CORVANE_OK;
    }
    return false;
}

template <class I>
CTvnPtr<I> Ask(ITvnUnknown* object, const TVNGUID& iid) {
    // Stays empty for a null object, so callers can probe m_pDrawContext for an optional interface
    // without testing it first.
    CTvnPtr<I> answer;
    if (object != nullptr) answer.Query(object, iid);
    return answer;
}

template <class C, class Init>
int32_t CreateContext(const TVNGUID& iid, IRenderContext** out, Init&& init) {
    return CreateTvnInterface<C>(iid, out, std::forward<Init>(init));
}

}  // namespace

RenderFacts GatherRenderFacts() {
    std::function<RenderFacts()> source;
    {
        // The source is copied under the lock but called after it is dropped. A source that itself
        // calls SetRenderFactsSource would otherwise lock the same non-recursive mutex twice.
        Seams& seams = GetSeams();
        std::lock_guard hold(seams.lock);
        source = seams.facts;
    }
    return source ? source() : SystemRenderFacts();
}

// An empty function brings the system facts back. A gather already under way finishes with the
// copy it took.
void SetRenderFactsSource(std::function<RenderFacts()> source) {
    Seams& seams = GetSeams();
    std::lock_guard hold(seams.lock);
    seams.facts = std::move(source);
}

// An empty maker restores DefaultMaker. Draw contexts made earlier are not affected.
void SetDrawContextMaker(DrawContextMaker maker) {
    Seams& seams = GetSeams();
    std::lock_guard hold(seams.lock);
    seams.maker = std::move(maker);
}

// Gives true only together with a non-null *out, whose reference then belongs to the caller. On
// failure *out is null, so callers can try one backend after another with the same pointer.
bool MakeDrawContext(DrawBackend backend, const DrawContextArgs& args, IDrawContext** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    // Copied out and called without the lock, as in GatherRenderFacts, so a maker may use the
    // setters.
    DrawContextMaker maker;
    {
        Seams& seams = GetSeams();
        std::lock_guard hold(seams.lock);
        maker = seams.maker;
    }
    const bool made = maker ? maker(backend, args, out) : DefaultMaker(backend, args, out);
    if (made && *out != nullptr) return true;
    // A maker that reports failure may still have left a context behind; it is released here so
    // that it does not leak.
    if (*out != nullptr) (*out)->Release();
    *out = nullptr;
    return false;
}

// Goes past the installed maker, so a maker can hand a backend on to the default without calling
// itself again.
bool MakeDefaultDrawContext(DrawBackend backend, const DrawContextArgs& args, IDrawContext** out) {
    return DefaultMaker(backend, args, out);
}

// Returns 0 for no Direct3D, 1 for Direct3D 9 and 2 for Direct3D 11 with 9 as fallback. A remote
// session gives 0 whatever is configured, and a disabled render method overrides d3dApi. With
// d3dApi 0 the processor decides: a brand containing "Pentium(R) Dual-Core" gives 1, an unlisted
// one 2. A nonzero d3dApi skips the processor test.
uint32_t SelectD3dApi(const RenderFacts& facts) {
    if (facts.remoteSession) return 0;
    uint32_t choice = facts.d3dApi;
    if (choice == 0) {
        const bool olderCpu = facts.cpuBrand.find("Intel(R) Core(TM)2 Duo") != std::string::npos ||
                              facts.cpuBrand.find("Pentium(R) Dual-Core") != std::string::npos;
        choice = olderCpu ? 1 : 2;
    }
    // An absent "method" counts as "d3d".
    return facts.renderMethod == ConfigSwitch_Disable ? 0 : choice;
}

uint32_t SelectD3dApi() {
    return SelectD3dApi(GatherRenderFacts());
}

bool CreateD3dDrawContext(os::ui::window_handle window, const CorvaneRect& view, uint8_t vsync,
                          IDrawContext** out) {
    const uint32_t api = SelectD3dApi();
    // Returns here without writing *out, so the caller has to set its pointer beforehand.
    if (api == 0 || out == nullptr) return false;
    const DrawContextArgs args{window, view, vsync};
    // A failed Direct3D 11 attempt is not final: 9Ex and then plain 9 are tried, exactly as for
    // api 1.
    if (api == 2 && MakeDrawContext(DrawBackend_D3d11, args, out)) return true;
    return MakeDrawContext(DrawBackend_D3d9Ex, args, out) || MakeDrawContext(DrawBackend_D3d9, args, out);
}

// ---- CRenderContext ------------------------------------------------------------------------

int32_t CRenderContext::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // The cast picks the right base subobject: with several interface bases, their addresses
    // inside the object can differ, and a void pointer no longer carries the type to correct that.
    if (IsEqualTvnGuid(iid, IID_IRenderContext)) return CopyOut(static_cast<IRenderContext*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IRenderContextAccel))
        return CopyOut(static_cast<IRenderContextAccel*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Takes over the caller's reference rather than adding one, so the caller must not release the
// context afterwards. Null is allowed and leaves both pointers empty. The accelerated interface is
// dropped first because it belongs to the outgoing context.
void CRenderContext::AdoptDrawContext(IDrawContext* context) {
    m_pDrawContextAccel.Reset();
    m_pDrawContext = CTvnPtr<IDrawContext>(context);
    m_pDrawContextAccel = Ask<IDrawContextAccel>(context, IID_IDrawContextAccel);
}

// A context without a draw context (never initialised, or a failed rebuild) answers every
// drawing call with a failure instead of reaching through null.
int32_t CRenderContext::SetViewRect(const CorvaneRect& rect) {
    return m_pDrawContext ? m_pDrawContext->SetViewRect(rect) : CORVANE_E_FAIL;
}

int32_t CRenderContext::CreateRenderFrame(IRenderFrame** out) {
    // The new object is given this context. CRenderContextWin has its own versions of these five
    // methods, which create the Win classes behind the same interface ids.
    return CreateTvnInterface<CRenderFrame>(IID_IRenderFrame, out, TvnNoInit{}, this);
}
int32_t CRenderContext::CreateRenderFrame2(IRenderFrame2** out) {
    return CreateTvnInterface<CRenderFrame2>(IID_IRenderFrame2, out, TvnNoInit{}, this);
}
int32_t CRenderContext::CreateRenderAsFrame(IRenderAsFrame** out) {
    return CreateTvnInterface<CRenderAsFrame>(IID_IRenderAsFrame, out, TvnNoInit{}, this);
}
int32_t CRenderContext::CreateRenderPicture(IRenderPicture** out) {
    return CreateTvnInterface<CRenderPicture>(IID_IRenderPicture, out, TvnNoInit{}, this);
}
int32_t CRenderContext::CreateRenderColor(IRenderColor** out) {
    return CreateTvnInterface<CRenderColor>(IID_IRenderColor, out, TvnNoInit{}, this);
}

int32_t CRenderContext::FillRect(const CorvaneRect& rect, const uint8_t* rgb) {
    return m_pDrawContext ? m_pDrawContext->FillRect(rect, rgb) : CORVANE_E_FAIL;
}
int32_t CRenderContext::SetClipRect(const CorvaneRect& rect) {
    return m_pDrawContext ? m_pDrawContext->SetClipRect(rect) : CORVANE_E_FAIL;
}
int32_t CRenderContext::BeginDraw() {
    return m_pDrawContext ? m_pDrawContext->BeginDraw() : CORVANE_E_FAIL;
}
int32_t CRenderContext::EndDraw() {
    if (!m_pDrawContext) return CORVANE_E_FAIL;
    const int32_t result = m_pDrawContext->EndDraw();
    // Positive success codes of the backend are folded into CORVANE_OK; negative ones pass through
    // as failures.
    return result < 0 ? result : CORVANE_OK;
}

int32_t CRenderContext::IsAccelUnavailable() {
    // The sense is inverted and the result is no error code: 1 means there is no accelerated
    // interface, which includes having no draw context.
    return m_pDrawContextAccel ? 0 : 1;
}

int32_t CRenderContext::GetAdapterLuid(int32_t* highPart, uint32_t* lowPart) {
    // On this path the two output values are left unwritten.
    if (!m_pDrawContextAccel) return CORVANE_E_FAIL;
    const int32_t result = m_pDrawContextAccel->GetAdapterLuid(highPart, lowPart);
    return result < 0 ? result : CORVANE_OK;
}

uint32_t CRenderContext::GetPictureKind(uint32_t contentClass) {
    switch (contentClass) {
        case RenderContentClass_Video:
            return DrawPictureKind_Dcc;
        case RenderContentClass_Share:
            return DrawPictureKind_MipmapCubic;
        // The class one above Share has no enumerator here, yet it gets a kind of its own instead
        // of falling to Plain.
        case RenderContentClass_Share + 1:
            return DrawPictureKind_Mipmap;
        default:
            return DrawPictureKind_Plain;
    }
}

// ---- CRenderContextWin ---------------------------------------------------------------------

int32_t CRenderContextWin::CreateRenderFrame(IRenderFrame** out) {
    return CreateTvnInterface<CRenderFrameWin>(IID_IRenderFrame, out, TvnNoInit{}, this);
}
int32_t CRenderContextWin::CreateRenderFrame2(IRenderFrame2** out) {
    return CreateTvnInterface<CRenderFrame2Win>(IID_IRenderFrame2, out, TvnNoInit{}, this);
}
int32_t CRenderContextWin::CreateRenderAsFrame(IRenderAsFrame** out) {
    return CreateTvnInterface<CRenderAsFrameWin>(IID_IRenderAsFrame, out, TvnNoInit{}, this);
}
int32_t CRenderContextWin::CreateRenderPicture(IRenderPicture** out) {
    return CreateTvnInterface<CRenderPictureWin>(IID_IRenderPicture, out, TvnNoInit{}, this);
}
int32_t CRenderContextWin::CreateRenderColor(IRenderColor** out) {
    return CreateTvnInterface<CRenderColorWin>(IID_IRenderColor, out, TvnNoInit{}, this);
}

int32_t CRenderContextWin::EndDraw() {
    // Unlike the base version, this passes positive codes on unchanged, so a caller should test
    // for a negative result rather than compare with CORVANE_OK.
    return m_pDrawContext ? m_pDrawContext->EndDraw() : CORVANE_E_FAIL;
}

// Stores the bare pointer without taking a reference here, so an object has to unregister before
// it is destroyed. Registering it twice lists it twice, and Unregister removes one entry per call.
// The kind is checked because it indexes m_objects.
void CRenderContextWin::Register(uint32_t kind, IRenderObjWin* object) {
    if (kind > RenderObjKind_Color) return;
    CAutoLock hold(&m_lock);
    m_objects[kind].push_back(object);
}

void CRenderContextWin::Unregister(uint32_t kind, IRenderObjWin* object) {
    if (kind > RenderObjKind_Color) return;
    CAutoLock hold(&m_lock);
    auto& list = m_objects[kind];
    // An object that is not listed is ignored, so a repeated call does no harm to the list.
    const auto found = std::find(list.begin(), list.end(), object);
    if (found != list.end()) list.erase(found);
}

void CRenderContextWin::ReleaseAll(uint32_t kind) {
    if (kind > RenderObjKind_Color) return;
    // The lock is held throughout the callbacks, which keeps other threads from changing the list.
    // An object must not register or unregister from inside its callback, as that would alter the
    // list being walked.
    CAutoLock hold(&m_lock);
    for (IRenderObjWin* object : m_objects[kind])
        object->ReleaseDeviceObjects();
}

// Stops at the first object that cannot be restored: if the second of three fails, the third is
// not asked. The caller is not told.
void CRenderContextWin::RestoreAll(uint32_t kind) {
    if (kind > RenderObjKind_Color) return;
    CAutoLock hold(&m_lock);
    for (IRenderObjWin* object : m_objects[kind])
        if (!object->RestoreDeviceObjects()) break;
}

void CRenderContextWin::ReleaseAllKinds() {
    // The lock is taken anew for each kind, so the three lists are not frozen together.
    ReleaseAll(RenderObjKind_Frame);
    ReleaseAll(RenderObjKind_Picture);
    ReleaseAll(RenderObjKind_Color);
}

void CRenderContextWin::RestoreAllKinds() {
    // RestoreAll returns nothing, so a failure among the frames does not keep pictures and colours
    // from being restored.
    RestoreAll(RenderObjKind_Frame);
    RestoreAll(RenderObjKind_Picture);
    RestoreAll(RenderObjKind_Color);
}

// ---- CRenderContextWin_Smart ---------------------------------------------------------------

int32_t CRenderContextWin_Smart::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IRenderContextWin))
        return CopyOut(static_cast<IRenderContextWin*>(this), out);
    return CRenderContext::QueryInterface(iid, out);
}

bool CRenderContextWin_Smart::Init(os::ui::window_handle window, const CorvaneRect& view, uint8_t vsync) {
    // Stored before building because BuildDrawContext reads them, and kept because later rebuilds
    // start from the same values.
    m_window = window;
    m_view = view;
    m_vsync = vsync;
    return BuildDrawContext(true);
}

bool CRenderContextWin_Smart::BuildDrawContext(bool allowDirect3d) {
    // Tries Direct3D when allowed and falls back to GDI when it is not allowed or fails. The
    // result is adopted even when null, which leaves a context that answers drawing calls with
    // failures.
    IDrawContext* made = nullptr;
    if (!(allowDirect3d && CreateD3dDrawContext(m_window, m_view, m_vsync, &made)))
        Corvane::MakeDrawContext(DrawBackend_Gdi, Args(), &made);
    AdoptDrawContext(made);
    return made != nullptr;
}

bool CRenderContextWin_Smart::Rebuild(bool allowDirect3d) {
    // This object's hold on the old draw context is dropped before the new one is made, while the
    // render objects have their device objects released. If nothing can be built, CheckDevice
    // reports Skip until OnDisplayChange or ResetDrawContext rebuilds successfully.
    return WithDeviceObjectsReleased([&] {
        AdoptDrawContext(nullptr);
        return BuildDrawContext(allowDirect3d);
    });
}

int32_t CRenderContextWin_Smart::SetViewRect(const CorvaneRect& rect) {
    // Saved even without a draw context, so that the next rebuild starts with the latest
    // rectangle.
    m_view = rect;
    if (!m_pDrawContext) return CORVANE_E_FAIL;
    const CTvnPtr<IDrawContextD3d9> d3d9 = Ask<IDrawContextD3d9>(m_pDrawContext.get(), IID_IDrawContextD3d9);
    // Starts at a nonzero kind, so a context without the Direct3D 9 interface takes the direct
    // path below; 0 stands for the plain device.
    uint32_t kind = 1;
    if (d3d9) d3d9->GetDeviceKind(&kind);
    // A plain Direct3D 9 device is reset to take a new back-buffer size: frame pictures in
    // its default pool must go first.
    if (kind != 0) return m_pDrawContext->SetViewRect(rect);
    ReleaseAll(RenderObjKind_Frame);
    // The result is kept until the frames are restored, so they are asked to come back even when
    // the resize failed.
    const int32_t result = m_pDrawContext->SetViewRect(rect);
    RestoreAll(RenderObjKind_Frame);
    return result;
}

int32_t CRenderContextWin_Smart::CheckDevice(uint32_t* state) {
    if (state == nullptr) return CORVANE_E_INVALIDARG;
    if (!m_pDrawContext) {  // a rebuild failed: nothing to draw on until the next one
        *state = RenderDeviceCheck_Skip;
        return CORVANE_OK;
    }
    // A GDI context answers neither interface and so stays Ready. States up to SkipFrame are
    // handed out by number, so the two enumerations must agree there; higher ones become Recover.
    uint32_t device = DrawDeviceState_Ready;
    if (const auto d3d11 = Ask<IDrawContextD3d11>(m_pDrawContext.get(), IID_IDrawContextD3d11))
        d3d11->GetDeviceState(&device);
    else if (const auto d3d9 = Ask<IDrawContextD3d9>(m_pDrawContext.get(), IID_IDrawContextD3d9))
        d3d9->GetDeviceState(&device);
    *state = device <= DrawDeviceState_SkipFrame ? device : uint32_t(RenderDeviceCheck_Recover);
    return CORVANE_OK;
}

int32_t CRenderContextWin_Smart::RecoverDevice() {
    // The result is 0 when drawing can go on and 1 when it cannot yet. Without a draw context
    // there is no device to work on, and no rebuild is tried here.
    if (!m_pDrawContext) return 1;
    if (const auto d3d11 = Ask<IDrawContextD3d11>(m_pDrawContext.get(), IID_IDrawContextD3d11))
        return RecoverD3d11(d3d11.get()) ? 0 : 1;
    if (const auto d3d9 = Ask<IDrawContextD3d9>(m_pDrawContext.get(), IID_IDrawContextD3d9))
        return RecoverD3d9(d3d9.get()) ? 0 : 1;
    // Neither Direct3D interface is present, as with GDI, so there is no device to bring back.
    return 0;
}

// `device` belongs to the current draw context; the caller keeps it referenced across the
// GDI fallback, which replaces that context.
bool CRenderContextWin_Smart::RecoverD3d11(IDrawContextD3d11* device) {
    uint32_t state = DrawDeviceState_Ready;
    device->GetDeviceState(&state);
    if (state == DrawDeviceState_Ready) return true;
    if (state == DrawDeviceState_SkipFrame) return false;
    // Falls back to GDI but leaves m_useDirect3d alone, so a later display change may try Direct3D
    // again.
    if (state == DrawDeviceState_LostOrReset) return Rebuild(false);
    if (state == DrawDeviceState_Recreate)
        WithDeviceObjectsReleased([&] { return device->RecreateDevice(); });
    // The state read afresh decides, not the result of RecreateDevice. A device still in Recreate
    // gives false and gets another attempt on the next call.
    device->GetDeviceState(&state);
    if (state == DrawDeviceState_Ready) return true;
    if (state == DrawDeviceState_LostOrReset) return Rebuild(false);
    return false;
}

bool CRenderContextWin_Smart::RecoverD3d9(IDrawContextD3d9* device) {
    uint32_t state = DrawDeviceState_Ready;
    device->GetDeviceState(&state);
    if (state == DrawDeviceState_Ready) return true;
    if (state == DrawDeviceState_SkipFrame) return false;
    // Here Lost is the state that leads to GDI. LostOrReset, which ends in GDI for Direct3D 11, is
    // first answered with a device reset below.
    if (state == DrawDeviceState_Lost) return Rebuild(false);
    if (state == DrawDeviceState_Recreate) {
        WithDeviceObjectsReleased([&] { return device->RecreateDevice(); });
    } else if (state == DrawDeviceState_LostOrReset) {
        // Kind 0 is reset with its frames released and kind 1 without releasing anything. Any
        // other kind is not reset, and the state read below decides.
        uint32_t kind = 1;
        device->GetDeviceKind(&kind);
        if (kind == 0) {  // a plain device's reset takes its default-pool frame pictures
            ReleaseAll(RenderObjKind_Frame);
            device->ResetDevice();
            RestoreAll(RenderObjKind_Frame);
        } else if (kind == 1) {
            device->ResetDevice();
        }
    }
    // A device still in LostOrReset after the reset gives false instead of a GDI fallback, so the
    // next call can reset it again.
    device->GetDeviceState(&state);
    if (state == DrawDeviceState_Ready) return true;
    if (state == DrawDeviceState_Lost) return Rebuild(false);
    return false;
}

int32_t CRenderContextWin_Smart::OnDisplayChange() {
    // A Direct3D 11 context is kept across the change. Direct3D 9 and GDI contexts are rebuilt,
    // which is also how a window that fell back to GDI can get Direct3D again.
    if (Ask<IDrawContextD3d11>(m_pDrawContext.get(), IID_IDrawContextD3d11)) return CORVANE_OK;
    return Rebuild(m_useDirect3d == 1) ? CORVANE_OK : CORVANE_E_FAIL;
}

int32_t CRenderContextWin_Smart::ResetDrawContext(uint32_t useDirect3d) {
    if (useDirect3d > 1) return CORVANE_E_INVALIDARG;
    // Remembered before the rebuild, so later display changes follow the new choice even if this
    // rebuild fails.
    m_useDirect3d = useDirect3d;
    // CORVANE_OK with useDirect3d 1 does not prove that Direct3D is in use, since the rebuild may
    // have ended in GDI; IsHardwareDraw tells the two apart.
    return Rebuild(useDirect3d == 1) ? CORVANE_OK : CORVANE_E_FAIL;
}

int32_t CRenderContextWin_Smart::IsHardwareDraw(uint32_t* hardware) {
    if (hardware == nullptr) return CORVANE_E_INVALIDARG;
    *hardware = m_pDrawContext && !Ask<IDrawContextGDI>(m_pDrawContext.get(), IID_IDrawContextGDI) ? 1 : 0;
    return CORVANE_OK;
}

// ---- CRenderContextWin_FlipMode ------------------------------------------------------------

int32_t CRenderContextWin_FlipMode::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IRenderContextWin))
        return CopyOut(static_cast<IRenderContextWin*>(this), out);
    return CRenderContext::QueryInterface(iid, out);
}

bool CRenderContextWin_FlipMode::Init(os::ui::window_handle window, const CorvaneRect& view, uint8_t vsync) {
    // Gathered once, so the flip switch, the Windows version and the API choice are judged on the
    // same snapshot.
    const RenderFacts facts = GatherRenderFacts();
    if (facts.flipRender == ConfigSwitch_Disable) return false;
    // An API choice of 1 refuses flip mode: a listed older processor with d3dApi 0 fails here, but
    // passes with d3dApi set to 2. There is no fallback inside; the caller gets false.
    if (!facts.windows10OrGreater || SelectD3dApi(facts) != 2) return false;
    IDrawContext* made = nullptr;
    if (!MakeDrawContext(DrawBackend_D3d11Flip, {window, view, vsync}, &made)) return false;
    CTvnPtr<IDrawContextD3d11> device = Ask<IDrawContextD3d11>(made, IID_IDrawContextD3d11);
    if (!device) {  // the maker must give a Direct3D 11 context here
        // The context has not been adopted yet, so its reference must be given back by hand.
        made->Release();
        return false;
    }
    AdoptDrawContext(made);
    // Kept beside the draw context so that state checks and recovery need no interface query.
    m_pDevice = std::move(device);
    return true;
}

int32_t CRenderContextWin_FlipMode::CheckDevice(uint32_t* state) {
    if (state == nullptr) return CORVANE_E_INVALIDARG;
    if (!m_pDevice) {
        *state = RenderDeviceCheck_Skip;
        return CORVANE_OK;
    }
    // LostOrReset is passed on as it is, where the smart context would report Recover, because
    // this context has no GDI fallback of its own.
    uint32_t device = DrawDeviceState_Ready;
    m_pDevice->GetDeviceState(&device);
    *state = device <= DrawDeviceState_SkipFrame || device == DrawDeviceState_LostOrReset
                 ? device
                 : uint32_t(RenderDeviceCheck_Recover);
    return CORVANE_OK;
}

int32_t CRenderContextWin_FlipMode::RecoverDevice() {
    // Three outcomes: 0 when ready, 1 when a later call may succeed, and CORVANE_E_FAIL when the
    // device is in LostOrReset, which this method does not try to repair.
    if (!m_pDevice) return 1;
    uint32_t state = DrawDeviceState_Ready;
    m_pDevice->GetDeviceState(&state);
    if (state == DrawDeviceState_Ready) return 0;
    if (state == DrawDeviceState_SkipFrame) return 1;
    if (state == DrawDeviceState_LostOrReset) return CORVANE_E_FAIL;
    if (state == DrawDeviceState_Recreate)
        WithDeviceObjectsReleased([&] { return m_pDevice->RecreateDevice(); });
    m_pDevice->GetDeviceState(&state);
    if (state == DrawDeviceState_Ready) return 0;
    return state == DrawDeviceState_LostOrReset ? CORVANE_E_FAIL : 1;
}

int32_t CRenderContextWin_FlipMode::IsHardwareDraw(uint32_t* hardware) {
    // The answer is constant because Init accepts nothing but a Direct3D 11 draw context.
    if (hardware == nullptr) return CORVANE_E_INVALIDARG;
    *hardware = 1;
    return CORVANE_OK;
}

// ---- CRenderContextWin_Memory --------------------------------------------------------------

int32_t CRenderContextWin_Memory::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IRenderContextMemory))
        return CopyOut(static_cast<IRenderContextMemory*>(this), out);
    return CRenderContext::QueryInterface(iid, out);
}

bool CRenderContextWin_Memory::Init(const CorvaneRect& rect) {
    IDrawContext* made = nullptr;
    // Memory mode is created with window 0. The factory is called directly, so an installed draw
    // context maker is not consulted.
    if (CreateDrawCtxGdi(0, rect, DrawGdiMode_Memory, &made) != CORVANE_OK) return false;
    AdoptDrawContext(made);
    return true;
}

int32_t CRenderContextWin_Memory::GetBitmap(os::gdi::bitmap** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    // The bitmap is reachable through the GDI interface alone; without it the call fails and *out
    // keeps its value.
    const auto gdi = Ask<IDrawContextGDI>(m_pDrawContext.get(), IID_IDrawContextGDI);
    if (!gdi) return CORVANE_E_FAIL;
    gdi->GetBitmap(out);
    return CORVANE_OK;
}

// ---- factories -----------------------------------------------------------------------------

int32_t CreateRenderContext(IRenderContext** out) {
    // The base class sets up no draw context, and its initialiser reports that as false.
    return CreateContext<CRenderContext>(IID_IRenderContext, out, [](CRenderContext&) { return false; });
}

int32_t CreateRenderContextWinSmart(os::ui::window_handle window, const CorvaneRect& view, uint8_t vsync,
                                    IRenderContext** out) {
    // The lambda captures the arguments by reference, so it has to run before this function
    // returns. Init fails only when the GDI fallback could not be made either.
    return CreateContext<CRenderContextWin_Smart>(
        IID_IRenderContext, out, [&](CRenderContextWin_Smart& c) { return c.Init(window, view, vsync); });
}

int32_t CreateRenderContextWinFlipMode(os::ui::window_handle window, const CorvaneRect& view, uint8_t vsync,
                                       IRenderContext** out) {
    // Failure is an ordinary outcome here, for instance when flip rendering is disabled or Windows
    // is older than 10, so callers need another kind of context ready.
    return CreateContext<CRenderContextWin_FlipMode>(
        IID_IRenderContext, out, [&](CRenderContextWin_FlipMode& c) { return c.Init(window, view, vsync); });
}

int32_t CreateRenderContextWinMemory(const CorvaneRect& rect, IRenderContext** out) {
    return CreateContext<CRenderContextWin_Memory>(IID_IRenderContext, out,
                                                   [&](CRenderContextWin_Memory& c) { return c.Init(rect); });
}

}  // namespace Corvane
