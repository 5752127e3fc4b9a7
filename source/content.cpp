/*
 * Serves the framework's creation and helper calls through one process-wide object: it makes media
 * nodes, containers and allocators, works out encode levels and sizes, and links nodes through
 * their pins. Built-in nodes come straight from their creation functions once the common checks
 * have passed; renderers, views and sessions come from makers registered per slot, whose product
 * is then queried for the wanted interface. Creation is refused until a counted Init has
 * succeeded, whereas the layout, size and pin-chain calls forward without asking. The shared state
 * is the count of initialisations and the table of makers, each under its own lock. A maker must
 * be registered before a node of its slot is requested, and may be registered before Init.
 */
#include "source/content.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "source/as_coordinator.h"
#include "source/as_data2video_frame_converter.h"
#include "source/audio_grabbers.h"
#include "source/dummy_video_capturer.h"
#include "source/ezu_media_player.h"
#include "source/global_context.h"
#include "source/grabbers.h"
#include "source/layout_table.h"
#include "source/miravon_video_source.h"
#include "source/pin_chain.h"
#include "source/record_size.h"
#include "source/recyclable_memory_buffer.h"
#include "source/repeaters.h"
#include "source/still_image_source.h"
#include "source/video_algorithm_nodes.h"
#include "source/video_background_erasers.h"
#include "source/video_background_nodes.h"
#include "source/video_coordinator.h"
#include "source/video_mixer.h"
#include "source/video_on_video_mixer.h"
#include "source/video_reshaper.h"
#include "source/video_deliver_adaptor.h"
#include "source/video_face_detector.h"
#include "source/video_filter.h"
#include "source/video_tee.h"
#include "source/virtual_as_background.h"
#include "source/yrt_login_source.h"
#include "source/yrt_video_frame_adapter.h"

namespace Corvane {

namespace {

// Handed to each recyclable allocator made below, so the name cannot tell two of them apart.
constexpr const char* kRecyclableAllocatorName = "N/A";

// The content lock guards only the count of initialisations.
CCriticalSection& ContentLock() {
    // Local to the function so that it is constructed on the first call, whatever order the static
    // objects of other source files are built in.
    static CCriticalSection lock{0};
    return lock;
}
// Read and changed only with ContentLock held. Non-zero means that the global context has been set
// up and not yet torn down.
int32_t g_initCount = 0;

// The registered makers, read under their own lock and called outside it.
class CNodeMakers {
public:
    // Stores or replaces the maker of a slot; an empty maker removes the entry, so a later Get
    // answers exactly as if the slot had never been set.
    void Set(ContentNodeSlot slot, NodeMaker maker) {
        std::lock_guard hold(m_lock);
        if (maker) {
            m_makers[slot] = std::move(maker);
        } else {
            m_makers.erase(slot);
        }
    }
    // Returns a copy made under the lock. The caller can therefore run it after the lock is gone:
    // a Set on another thread in the meantime affects later Gets, not the copy in use, and a maker
    // that itself calls SetNodeMaker does not meet a mutex its own thread still holds.
    NodeMaker Get(ContentNodeSlot slot) {
        std::lock_guard hold(m_lock);
        const auto found = m_makers.find(slot);
        return found != m_makers.end() ? found->second : NodeMaker{};
    }

private:
    std::mutex m_lock;
    std::map<uint32_t, NodeMaker> m_makers;
};

// Built on first use, which lets SetNodeMaker work at any time, even before Init.
CNodeMakers& Makers() {
    static CNodeMakers makers;
    return makers;
}

// The slots that accept a maker. A new kind of registered node needs its case here as well, or
// SetNodeMaker turns its maker down and requests for it end in CORVANE_E_FAIL.
bool IsMakerSlot(uint32_t slot) {
    switch (slot) {
        case ContentSlot_VideoRenderer:
        case ContentSlot_ASView:
        case ContentSlot_DSSession:
        case ContentSlot_WallRenderer:
            return true;
        default:
            return false;
    }
}

// The mode is signed, so both ends are tested: 0, 1 and 2 pass, -1 and 3 do not.
bool IsValidRendererMode(int32_t mode) {
    return mode >= 0 && mode <= 2;
}

// Folds a yes or no into a result code. The reason for a false is lost: a helper that failed and a
// question answered with no both come out as CORVANE_E_FAIL.
int32_t Result(bool ok) {
    return ok ? CORVANE_OK : CORVANE_E_FAIL;
}

// Sets the slot alone. The caller fills in the fields its kind of node uses, and the others keep
// what NodeRequest's default construction gives them.
NodeRequest Request(ContentNodeSlot slot) {
    NodeRequest request;
    request.slot = slot;
    return request;
}

}  // namespace

// Hands out the same static object on each call, without needing Init first. Any argument other
// than 0 yields null, so a caller that passes one must test the pointer.
GContent* GetContent(uint32_t reserved) {
    static CContent content;
    return reserved == 0 ? &content : nullptr;
}

// False means that the slot takes no maker and nothing was changed. An empty maker for a valid
// slot unregisters the current one and still returns true.
bool SetNodeMaker(ContentNodeSlot slot, NodeMaker maker) {
    if (!IsMakerSlot(slot)) return false;
    Makers().Set(slot, std::move(maker));
    return true;
}

// --- lifecycle ------------------------------------------------------------------------------

int32_t CContent::Init() {
    // Held through the whole set-up, not just the count, so a second thread calling Init waits and
    // cannot be told CORVANE_OK while the context is still half built. Each CORVANE_OK returned
    // here is to be matched by one Uninit: after three Inits the count is 3, and the third Uninit
    // brings it to 0 and takes the context down.
    CAutoLock hold(&ContentLock());
    if (g_initCount != 0) {
        ++g_initCount;
        return CORVANE_OK;
    }
    // Seeds std::rand from the tick count, so that runs do not all draw the same sequence. It
    // happens whenever the count is 0, hence again after a full Uninit or a failed attempt.
    std::srand(GetTickCountMs());
    // A failure leaves the count at 0: the caller owes no Uninit, and the next Init tries the
    // whole set-up again.
    if (!CGlobalContext::Instance().Init()) return CORVANE_E_FAIL;
    g_initCount = 1;
    return CORVANE_OK;
}

int32_t CContent::Uninit() {
    CAutoLock hold(&ContentLock());
    // Stops a surplus call before the decrement, so the count cannot drop below 0 and make
    // CheckInitialised report a framework that is not there.
    if (g_initCount == 0) return CORVANE_E_NOTINITIALIZED;
    // The context goes down with the last user only; with a count of 2 this call just lowers it to
    // 1.
    if (--g_initCount == 0) CGlobalContext::Instance().Uninit();
    return CORVANE_OK;
}

int32_t CContent::InitCom() {
    // The system components the framework calls need nothing of the calling thread here.
    return CORVANE_OK;
}

// The helper interface is another view of the content object itself; no second object is made.
GHelper* CContent::GetHelper() {
    return this;
}

// The answer describes the moment of the call, because the lock is released on return. A caller
// keeps it true during a creation by holding an Init of its own until the creation is over.
int32_t CContent::CheckInitialised() {
    CAutoLock hold(&ContentLock());
    return g_initCount != 0 ? CORVANE_OK : CORVANE_E_NOTINITIALIZED;
}

// Makes a node through the maker registered for the request's slot. `iid` must be the id of the
// interface `I`, since the queried pointer travels as void* and is cast to `I` without a check. A
// missing Init is reported before a null `out`, and neither of these two failures writes anything;
// after them *out is null until the query has answered.
template <class I>
int32_t CContent::MakeRegisteredNode(const NodeRequest& request, const TVNGUID& iid, I** out) {
    if (const int32_t ready = CheckInitialised(); ready != CORVANE_OK) return ready;
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    // A copy of the maker, so no lock is held while it builds the node. An empty one means that
    // nothing is registered for the slot.
    const NodeMaker make = Makers().Get(request.slot);
    if (!make) return CORVANE_E_FAIL;
    ITvnUnknown* made = nullptr;
    const int32_t result = make(request, &made);
    // Wrapped before the result is looked at, so that the early return below and the normal one
    // both leave the cleanup to the pointer's destructor, even when a maker delivers a node
    // together with a failure.
    const CTvnPtr<ITvnUnknown> node(made);
    // A negative result is passed on as it is. Anything else that did not bring a node with
    // CORVANE_OK becomes CORVANE_E_FAIL, so a maker that returns CORVANE_OK but leaves the pointer
    // null cannot look like a success.
    if (result != CORVANE_OK || made == nullptr) return result < 0 ? result : CORVANE_E_FAIL;
    // Starts as null, so *out stays null if the node refuses the interface without writing to it;
    // the refusal itself is returned unchanged.
    void* answer = nullptr;
    const int32_t queried = made->QueryInterface(iid, &answer);
    *out = static_cast<I*>(answer);
    return queried;
}

// The common gate of the built-in nodes: a missing Init is reported first, then a null `out`, and
// only then does `create` run. *out is not cleared here, so after either check fails it keeps its
// old value. `create` runs before this call returns, which is why the lambdas below may capture
// parameters by reference.
template <class I, class Create>
int32_t CContent::MakeOwnNode(I** out, Create create) {
    if (const int32_t ready = CheckInitialised(); ready != CORVANE_OK) return ready;
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    return create(out);
}

// --- the framework's own nodes --------------------------------------------------------------

int32_t CContent::CreateVideoTee(ITvnUnknown** out) {
    // The namespace must be spelled out: inside a member function the plain name finds the member
    // of the same name first and hides the free function. The same holds for the other calls
    // written with Corvane:: below.
    return MakeOwnNode(out, [](ITvnUnknown** o) { return Corvane::CreateVideoTee(o); });
}

int32_t CContent::CreateContainer(IContainer** out) {
    return MakeOwnNode(out, [](IContainer** o) { return Corvane::CreateContainer(o); });
}

int32_t CContent::CreateMemoryBufferAllocator(uint32_t recyclable, uint32_t alignment, IMemoryBufferAllocator** out) {
    return MakeOwnNode(out, [&](IMemoryBufferAllocator** o) {
        // Only the low byte decides, as if the argument were a one-byte flag: 0x101 selects the
        // recyclable allocator, while 0x100 has a low byte of 0 and selects the plain one.
        if ((recyclable & 0xFF) != 0) return CreateRecyclableMemoryBufferAllocator(alignment, kRecyclableAllocatorName, o);
        return Corvane::CreateMemoryBufferAllocator(alignment, o);
    });
}

int32_t CContent::CreateMiravonVideoSource(IMiravonVideoSourceTranscodePlugin* plugin,
                                           IMiravonVideoSourceObserver_RealTime* observer, IMiravonVideoSource** out) {
    return MakeOwnNode(out, [&](IMiravonVideoSource** o) {
        // Held for the creation only: the source takes references of its own.
        const CClockGuard clock;
        const CFrameBufferAllocatorGuard allocator;
        const CTimeScheduleGuard schedule;
        // Gathers the pointers held by the three guards. Being declared after them, it is
        // destroyed first, and the guards stay in place until the creation has returned.
        const MiravonVideoSourceServices services{clock.Get(), allocator.Get(), schedule.Get()};
        return Corvane::CreateMiravonVideoSource(plugin, observer, services, o);
    });
}

int32_t CContent::CreateVideoDeliverAdaptor(ITvnUnknown** out) {
    return MakeOwnNode(out, [](ITvnUnknown** o) { return Corvane::CreateVideoDeliverAdaptor(o); });
}

int32_t CContent::CreateVideoRepeater(IVideoRepeater** out) {
    return MakeOwnNode(out, [](IVideoRepeater** o) { return Corvane::CreateVideoRepeater(o); });
}

int32_t CContent::CreateVideoFrameGrabber(IVideoFrameCB_RealTime* callback, ITvnUnknown** out) {
    // The callback goes on unchecked, here and in the other grabber calls, so a null one is for
    // the grabber's own creation to judge.
    return MakeOwnNode(out, [callback](ITvnUnknown** o) { return Corvane::CreateVideoFrameGrabber(callback, o); });
}

int32_t CContent::CreateVideoDataGrabber(IVideoDataCallback* callback, ITvnUnknown** out) {
    return MakeOwnNode(out, [callback](ITvnUnknown** o) { return Corvane::CreateVideoDataGrabber(callback, o); });
}

int32_t CContent::CreateVideoDataGrabber2(IVideoDataCallback2* callback, ITvnUnknown** out) {
    return MakeOwnNode(out, [callback](ITvnUnknown** o) { return Corvane::CreateVideoDataGrabber2(callback, o); });
}

int32_t CContent::CreateASTee(ITvnUnknown** out) {
    return MakeOwnNode(out, [](ITvnUnknown** o) { return Corvane::CreateASTee(o); });
}

int32_t CContent::CreateVideoCoordinator(ITvnUnknown** out) {
    return MakeOwnNode(out, [](ITvnUnknown** o) { return Corvane::CreateVideoCoordinator(o); });
}

int32_t CContent::CreateStillImageSource(const void* pixels, const StillImageDesc* desc, const StillImageRect* rect,
                                         float frameRate, uint8_t value, IStillImageSource** out) {
    return MakeOwnNode(out, [&](IStillImageSource** o) {
        // The guards are constructed inside the lambda, hence only after the Init and out-pointer
        // checks have passed; a refused call never reaches them. They last until the creation
        // returns.
        const CClockGuard clock;
        const CFrameBufferAllocatorGuard allocator;
        const CTimeScheduleGuard schedule;
        return Corvane::CreateStillImageSource(pixels, desc, rect, frameRate, value, clock.Get(), allocator.Get(),
                                               schedule.Get(), o);
    });
}

int32_t CContent::CreateYrtLoginSource(IYrtLoginSource** out) {
    return MakeOwnNode(out, [](IYrtLoginSource** o) {
        const CClockGuard clock;
        const CFrameBufferAllocatorGuard allocator;
        const CTimeScheduleGuard schedule;
        return Corvane::CreateYrtLoginSource(clock.Get(), allocator.Get(), schedule.Get(), o);
    });
}

int32_t CContent::CreateDummyVideoCapturer(const CaptureFormatDesc* desc, float frameRate, IVideoCapturer** out) {
    return MakeOwnNode(out, [&](IVideoCapturer** o) {
        // This node is given a clock and an allocator but no time schedule. The creation calls
        // differ in the services they hand over, so take the set from the function called, not
        // from a neighbour.
        const CClockGuard clock;
        const CFrameBufferAllocatorGuard allocator;
        return Corvane::CreateDummyVideoCapturer(desc, frameRate, clock.Get(), allocator.Get(), o);
    });
}

int32_t CContent::CreateVideoMixer(IVideoMixer** out) {
    return MakeOwnNode(out, [](IVideoMixer** o) {
        // Held for the creation only: the mixer takes references of its own.
        const CClockGuard clock;
        const CFrameBufferAllocatorGuard allocator;
        const CTimeScheduleGuard schedule;
        return Corvane::CreateVideoMixer(clock.Get(), allocator.Get(), schedule.Get(), o);
    });
}

int32_t CContent::CreateYrtVideoFrameAdapter(ITvnUnknown** out) {
    return MakeOwnNode(out, [](ITvnUnknown** o) {
        const CClockGuard clock;
        const CTimeScheduleGuard schedule;
        return Corvane::CreateYrtVideoFrameAdapter(clock.Get(), schedule.Get(), o);
    });
}

int32_t CContent::CreateVideoOnVideoMixer(IVideoOnVideoMixer** out) {
    return MakeOwnNode(out, [](IVideoOnVideoMixer** o) {
        const CFrameBufferAllocatorGuard allocator;
        return Corvane::CreateVideoOnVideoMixer(allocator.Get(), o);
    });
}

int32_t CContent::CreateASCoordinator(ITvnUnknown** out) {
    return MakeOwnNode(out, [](ITvnUnknown** o) { return Corvane::CreateASCoordinator(o); });
}

int32_t CContent::CreateASData2VideoFrameConverter(IASRegionPolicy* policy, ITvnUnknown** out) {
    return MakeOwnNode(out, [policy](ITvnUnknown** o) { return Corvane::CreateASData2VideoFrameConverter(policy, o); });
}

int32_t CContent::CreateASRepeater(IASRepeater** out) {
    return MakeOwnNode(out, [](IASRepeater** o) { return Corvane::CreateASRepeater(o); });
}

int32_t CContent::CreateASDeliverAdaptor(ITvnUnknown** out) {
    return MakeOwnNode(out, [](ITvnUnknown** o) { return Corvane::CreateASDeliverAdaptor(o); });
}

int32_t CContent::CreateASFrameGrabber(IASFrameCB_RealTime* callback, ITvnUnknown** out) {
    return MakeOwnNode(out, [callback](ITvnUnknown** o) { return Corvane::CreateASFrameGrabber(callback, o); });
}

int32_t CContent::CreateASDataGrabber(IASDataCallback* callback, ITvnUnknown** out) {
    return MakeOwnNode(out, [callback](ITvnUnknown** o) { return Corvane::CreateASDataGrabber(callback, o); });
}

int32_t CContent::CreateAudioFrameGrabber(IAudioFrameCB_RealTime* callback, ITvnUnknown** out) {
    // The grabber's own creation judges the out-pointer, after the callback.
    if (const int32_t ready = CheckInitialised(); ready != CORVANE_OK) return ready;
    return CAudioFrameGrabber::Create(callback, out);
}

int32_t CContent::CreateAudioDataGrabber(IAudioDataCB_RealTime* callback, ITvnUnknown** out) {
    return MakeOwnNode(out, [callback](ITvnUnknown** o) { return CAudioDataGrabber::Create(callback, o); });
}

// --- nodes of registered makers -------------------------------------------------------------

int32_t CContent::CreateVideoRenderer(os::ui::window_handle window, int32_t mode, void* sizeSink,
                                      IVideoRenderer** out) {
    // MakeRegisteredNode checks this again; it is asked here first so that a missing Init is
    // reported ahead of a bad mode. With Init done, a mode of 3 returns CORVANE_E_INVALIDARG
    // before `out` is tested or cleared, so *out keeps its old value.
    if (const int32_t ready = CheckInitialised(); ready != CORVANE_OK) return ready;
    if (!IsValidRendererMode(mode)) return CORVANE_E_INVALIDARG;
    NodeRequest request = Request(ContentSlot_VideoRenderer);
    request.window = window;
    request.mode = mode;
    request.sizeSink = sizeSink;
    return MakeRegisteredNode(request, IID_IVideoRenderer, out);
}

// Mode 0 lies in the accepted range, so a failure here comes from a missing Init, a null `out`,
// the maker or the interface query.
int32_t CContent::CreateVideoRendererSimple(os::ui::window_handle window, IVideoRenderer** out) {
    return CreateVideoRenderer(window, 0, nullptr, out);
}

int32_t CContent::CreateWallRenderer(os::ui::window_handle window, const void* desc, int32_t mode,
                                     IWallRenderer** out) {
    if (const int32_t ready = CheckInitialised(); ready != CORVANE_OK) return ready;
    if (!IsValidRendererMode(mode)) return CORVANE_E_INVALIDARG;
    NodeRequest request = Request(ContentSlot_WallRenderer);
    request.window = window;
    // Passed on as the bare pointer: nothing is copied or checked here, so the description must be
    // valid at least while the maker runs.
    request.desc = desc;
    request.mode = mode;
    return MakeRegisteredNode(request, IID_IWallRenderer, out);
}

int32_t CContent::CreateASView(os::ui::window_handle parent, int32_t mode, void* callback, IASView** out) {
    if (const int32_t ready = CheckInitialised(); ready != CORVANE_OK) return ready;
    if (!IsValidRendererMode(mode)) return CORVANE_E_INVALIDARG;
    NodeRequest request = Request(ContentSlot_ASView);
    // The request has no fields of its own for this kind of node: the maker of this slot finds the
    // parent in `window` and the callback in `object`.
    request.window = parent;
    request.mode = mode;
    request.object = callback;
    return MakeRegisteredNode(request, IID_IASView, out);
}

int32_t CContent::CreateASViewSimple(os::ui::window_handle parent, void* callback, IASView** out) {
    return CreateASView(parent, 0, callback, out);
}

int32_t CContent::CreateWallRendererSimple(os::ui::window_handle window, const void* desc, IWallRenderer** out) {
    return CreateWallRenderer(window, desc, 0, out);
}

// Having no mode to test, it leaves the Init check to MakeRegisteredNode. The transport loses its
// type in `object`, so the maker of this slot has to cast it back to exactly IRtpTransport*.
int32_t CContent::CreateDSSession(IRtpTransport* transport, IDSSession** out) {
    NodeRequest request = Request(ContentSlot_DSSession);
    request.object = transport;
    return MakeRegisteredNode(request, IID_IDSSession, out);
}

int32_t CContent::CreateVideoReshaper(IVideoReshaper** out) {
    return MakeOwnNode(out, [](IVideoReshaper** o) { return CVideoReshaper::Create(o); });
}

int32_t CContent::CreateVideoEffector(IVideoEffector** out) {
    return MakeOwnNode(out, [](IVideoEffector** o) { return CVideoEffector::Create(o); });
}

int32_t CContent::CreateVideoBackgroundExtractHelper(IVideoBackgroundExtractHelper** out) {
    return MakeOwnNode(out, [](IVideoBackgroundExtractHelper** o) { return CVideoBackgroundExtractHelper::Create(o); });
}

int32_t CContent::CreateVideoBackgroundExtractor(FirstFrameSink* sink, IVideoBackgroundExtractor** out) {
    return MakeOwnNode(out, [sink](IVideoBackgroundExtractor** o) { return CVideoBackgroundExtractor::Create(sink, o); });
}

int32_t CContent::CreateVideoBackgroundReplacer(IVideoBackgroundReplacer** out) {
    return MakeOwnNode(out, [](IVideoBackgroundReplacer** o) { return CVideoBackgroundReplacer::Create(o); });
}

int32_t CContent::CreateVideoBackgroundReplacer_EZU(IVideoBackgroundReplacer** out, uint32_t mode,
                                                    const void* config, uint32_t size, float rate) {
    return MakeOwnNode(out, [&](IVideoBackgroundReplacer** o) {
        // The order changes on the way: `rate` comes last in this call but first in Create. `mode`
        // and `size` have the same type, so swapping them would compile without an error.
        return CVideoBackgroundReplacer_EZU::Create(rate, mode, config, size, o);
    });
}

int32_t CContent::CreateFrameFaceDetector_EZU(IFrameFaceDetector** out) {
    return MakeOwnNode(out, [](IFrameFaceDetector** o) { return CFrameFaceDetector_EZU::Create(o); });
}

int32_t CContent::CreateEzuMediaPlayer(void* callback, IMediaPlayer** out) {
    return MakeOwnNode(out, [callback](IMediaPlayer** o) {
        // The cast from void* adjusts no address. The caller must have converted a pointer of
        // exactly type IMediaPlayerListener*; one to a derived class with several bases could
        // point at a different part of the object.
        return CEzuMediaPlayer_EZU::Create(static_cast<IMediaPlayerListener*>(callback), o);
    });
}

int32_t CContent::CreateVideoDirectionalCubicConverter(ITvnUnknown** out) {
    return MakeOwnNode(out, [](ITvnUnknown** o) { return CVideoDirectionalCubicConverter::Create(o); });
}

int32_t CContent::CreateVideoFaceBeautifier(IVideoFaceBeautifier** out) {
    return MakeOwnNode(out, [](IVideoFaceBeautifier** o) { return CVideoFaceBeautifier::Create(o); });
}

int32_t CContent::CreateVideoTemporalDenoise(IVideoTemporalDenoise** out) {
    return MakeOwnNode(out, [](IVideoTemporalDenoise** o) { return CVideoTemporalDenoise::Create(o); });
}

int32_t CContent::CreateVideoFilter(IVideoFilter** out) {
    return MakeOwnNode(out, [](IVideoFilter** o) { return CVideoFilter::Create(o); });
}

int32_t CContent::CreateVideoFilter_EZU(IVideoFilter** out) {
    return MakeOwnNode(out, [](IVideoFilter** o) { return CVideoFilter_EZU::Create(o); });
}

int32_t CContent::CreateVideoLightAdaption(IVideoLightAdaption** out) {
    return MakeOwnNode(out, [](IVideoLightAdaption** o) { return CVideoLightAdaption::Create(o); });
}

int32_t CContent::CreateVideoFaceDetector(ITvnUnknown** out) {
    return MakeOwnNode(out, [](ITvnUnknown** o) { return CVideoFaceDetector::Create(o); });
}

int32_t CContent::CreateVirtualASBackgroundHandler(uint32_t type, uint32_t option,
                                                   IVirtualASBackgroundHandler** out) {
    return MakeOwnNode(out, [=](IVirtualASBackgroundHandler** o) {
        return CVirtualASBackgroundHandler::Create(type, option, o);
    });
}

int32_t CContent::CreateVirtualASBackgroundMixer(ITvnUnknown** out) {
    return MakeOwnNode(out, [](ITvnUnknown** o) {
        const CClockGuard clock;  // the mixer takes a reference of its own
        return CVirtualASBackgroundMixer::Create(clock.Get(), o);
    });
}

int32_t CContent::CreateVirtualASBackgroundWinder(ITvnUnknown** out) {
    return MakeOwnNode(out, [](ITvnUnknown** o) {
        const CClockGuard clock;
        return CVirtualASBackgroundWinder::Create(clock.Get(), o);
    });
}

int32_t CContent::CreateVideoBackgroundEraserAgent(const EraserAgentConfig* config, IVideoBackgroundEraser** out) {
    return MakeOwnNode(out, [config](IVideoBackgroundEraser** o) {
        return CVideoBackgroundEraserAgent::Create(config, o);
    });
}

// --- the level table ------------------------------------------------------------------------

int32_t CContent::ComputeLayout(const LayoutRecord* layouts, uint32_t count, uint8_t variant, uint32_t* indices,
                                EncodeLevelEntry* settings, uint32_t* settingCount, uint8_t fixedStep) {
    // Needs no Init. Any non-zero byte counts as true for `variant` and `fixedStep`, and a false
    // from the computation becomes CORVANE_E_FAIL.
    return Result(Corvane::ComputeLayout(layouts, count, variant != 0, indices, settings, settingCount, fixedStep != 0));
}

int32_t CContent::ComputeLayoutParams(uint32_t mode, uint8_t modeFlag, uint8_t hdFlag, uint32_t layerOptions,
                                      uint32_t extraOption, EncodeControlConfig* out) {
    // Unlike the flags of ComputeLayout, `modeFlag` and `hdFlag` are passed on as the bytes they
    // are, so a value of 2 arrives as 2 and not as true.
    return Result(Corvane::ComputeLayoutParams(mode, modeFlag, hdFlag, layerOptions, extraOption, out));
}

// --- the level-capped encode sizes ----------------------------------------------------------

namespace {

// Each out-pointer is optional: a null one is skipped and the others are still written.
void WriteSizes(const RecordSizes& sizes, uint32_t* levelWidth, uint32_t* levelHeight, uint32_t* encodeWidth,
                uint32_t* encodeHeight) {
    if (levelWidth != nullptr) *levelWidth = sizes.level.width;
    if (levelHeight != nullptr) *levelHeight = sizes.level.height;
    if (encodeWidth != nullptr) *encodeWidth = sizes.encode.width;
    if (encodeHeight != nullptr) *encodeHeight = sizes.encode.height;
}

}  // namespace

// The unnamed parameters, the 3rd, 5th, 8th and 12th, are accepted and ignored. Many neighbours
// share one type, so an argument put in the wrong place compiles silently. The result is always
// CORVANE_OK; what was computed is found in *out alone.
int32_t CContent::CalcVideoRecordParams(uint32_t profileWord, uint32_t levelWord, uint32_t, uint32_t customMaxMbps,
                                        uint32_t, uint32_t customMaxFs, uint32_t customMaxDpb, uint32_t,
                                        uint16_t value, const TvnSignedSize* candidates, uint32_t count, uint32_t,
                                        uint32_t flags, uint8_t allow1080, EncodeFormatRecord* out) {
    Corvane::CalcVideoRecordParams(profileWord, levelWord, customMaxMbps, customMaxFs, customMaxDpb, value,
                                   candidates, count, flags, allow1080 != 0, out);
    return CORVANE_OK;
}

// Here the ignored parameters are the 3rd, 5th, 8th and 13th, and `flags` follows the two rate
// bytes, so an argument list written for CalcVideoRecordParams does not fit.
int32_t CContent::CalcShareRecordParams(uint32_t profileWord, uint32_t levelWord, uint32_t, uint32_t customMaxMbps,
                                        uint32_t, uint32_t customMaxFs, uint32_t customMaxDpb, uint32_t,
                                        uint16_t value, const TvnSignedSize* candidates, uint32_t count,
                                        uint8_t lowRate, uint32_t, uint8_t highRate, uint32_t flags,
                                        EncodeFormatRecord* out) {
    Corvane::CalcShareRecordParams(profileWord, levelWord, customMaxMbps, customMaxFs, customMaxDpb, value,
                                   candidates, count, lowRate != 0, highRate != 0, flags, out);
    return CORVANE_OK;
}

int32_t CContent::CalcVideoRecordSize(const H241Capability* capability, const TvnSignedSize* candidates,
                                      uint32_t count, uint32_t, uint32_t flags, uint8_t allow1080, uint32_t, uint32_t,
                                      uint32_t* levelWidth, uint32_t* levelHeight, uint32_t* encodeWidth,
                                      uint32_t* encodeHeight) {
    // A null capability leaves the four outputs untouched while the result is still CORVANE_OK, so
    // a caller that may pass null gives them values beforehand.
    if (capability != nullptr)
        WriteSizes(Corvane::CalcVideoRecordSize(*capability, candidates, count, flags, allow1080 != 0), levelWidth,
                   levelHeight, encodeWidth, encodeHeight);
    return CORVANE_OK;
}

int32_t CContent::CalcShareRecordSize(const H241Capability* capability, const TvnSignedSize* candidates,
                                      uint32_t count, uint8_t lowRate, uint32_t flags, uint32_t, uint8_t fitToSource,
                                      uint8_t highRate, uint32_t sourceWidth, uint32_t sourceHeight,
                                      uint32_t* levelWidth, uint32_t* levelHeight, uint32_t* encodeWidth,
                                      uint32_t* encodeHeight) {
    // As in CalcVideoRecordSize, null means that nothing is computed or written. The source size
    // is paired up from its two arguments, and any non-zero byte switches its option on.
    if (capability != nullptr)
        WriteSizes(Corvane::CalcShareRecordSize(*capability, candidates, count, lowRate != 0, flags,
                                                fitToSource != 0, highRate != 0, {sourceWidth, sourceHeight}),
                   levelWidth, levelHeight, encodeWidth, encodeHeight);
    return CORVANE_OK;
}

// --- the pin-chain helpers ------------------------------------------------------------------

int32_t CContent::ConnectVideo(ITvnUnknown* source, ITvnUnknown* sink) {
    // The calls from here on come in three parallel families, video, AS and audio, which differ
    // only in the chain class they forward to. None of them checks for Init.
    return Result(VideoPinChain::Connect(source, sink));
}
int32_t CContent::DisconnectVideoAll(ITvnUnknown* source) {
    return Result(VideoPinChain::DisconnectAll(source));
}
int32_t CContent::DisconnectVideo(ITvnUnknown* source, ITvnUnknown* sink) {
    return Result(VideoPinChain::Disconnect(source, sink));
}
// A question, yet its no is a failure code: CORVANE_OK means connected, and CORVANE_E_FAIL covers
// everything else. IsVideoOutputFree and the AS and audio counterparts answer in the same way.
int32_t CContent::IsVideoConnected(ITvnUnknown* source, ITvnUnknown* sink) {
    return Result(VideoPinChain::IsConnected(source, sink));
}
int32_t CContent::IsVideoOutputFree(ITvnUnknown* source) {
    return Result(VideoPinChain::IsOutputFree(source));
}
int32_t CContent::InsertVideoAfter(ITvnUnknown* node, ITvnUnknown* newNode) {
    return Result(VideoPinChain::InsertAfter(node, newNode));
}
int32_t CContent::RemoveVideoFromChain(ITvnUnknown* head, ITvnUnknown* node) {
    return Result(VideoPinChain::RemoveFromChain(head, node));
}
int32_t CContent::RemoveVideoDownstream(ITvnUnknown* node) {
    return Result(VideoPinChain::RemoveDownstream(node));
}
// `out` is neither tested nor cleared here, so what it holds after CORVANE_E_FAIL is up to the
// chain class; use it only after CORVANE_OK.
int32_t CContent::GetVideoDownstream(ITvnUnknown* node, ITvnUnknown** out) {
    return Result(VideoPinChain::GetDownstream(node, out));
}

// A change to one of the video wrappers above usually belongs in its AS and audio twins too, as
// the three sets are written out separately.
int32_t CContent::ConnectAS(ITvnUnknown* source, ITvnUnknown* sink) {
    return Result(ASPinChain::Connect(source, sink));
}
int32_t CContent::DisconnectASAll(ITvnUnknown* source) {
    return Result(ASPinChain::DisconnectAll(source));
}
int32_t CContent::DisconnectAS(ITvnUnknown* source, ITvnUnknown* sink) {
    return Result(ASPinChain::Disconnect(source, sink));
}
int32_t CContent::IsASConnected(ITvnUnknown* source, ITvnUnknown* sink) {
    return Result(ASPinChain::IsConnected(source, sink));
}
int32_t CContent::IsASOutputFree(ITvnUnknown* source) {
    return Result(ASPinChain::IsOutputFree(source));
}
int32_t CContent::InsertASAfter(ITvnUnknown* node, ITvnUnknown* newNode) {
    return Result(ASPinChain::InsertAfter(node, newNode));
}
int32_t CContent::RemoveASFromChain(ITvnUnknown* head, ITvnUnknown* node) {
    return Result(ASPinChain::RemoveFromChain(head, node));
}
int32_t CContent::RemoveASDownstream(ITvnUnknown* node) {
    return Result(ASPinChain::RemoveDownstream(node));
}
int32_t CContent::GetASDownstream(ITvnUnknown* node, ITvnUnknown** out) {
    return Result(ASPinChain::GetDownstream(node, out));
}

int32_t CContent::ConnectAudio(ITvnUnknown* source, ITvnUnknown* sink) {
    return Result(AudioPinChain::Connect(source, sink));
}
int32_t CContent::DisconnectAudioAll(ITvnUnknown* source) {
    return Result(AudioPinChain::DisconnectAll(source));
}
int32_t CContent::DisconnectAudio(ITvnUnknown* source, ITvnUnknown* sink) {
    return Result(AudioPinChain::Disconnect(source, sink));
}
int32_t CContent::IsAudioConnected(ITvnUnknown* source, ITvnUnknown* sink) {
    return Result(AudioPinChain::IsConnected(source, sink));
}
int32_t CContent::IsAudioOutputFree(ITvnUnknown* source) {
    return Result(AudioPinChain::IsOutputFree(source));
}
int32_t CContent::InsertAudioAfter(ITvnUnknown* node, ITvnUnknown* newNode) {
    return Result(AudioPinChain::InsertAfter(node, newNode));
}
int32_t CContent::RemoveAudioFromChain(ITvnUnknown* head, ITvnUnknown* node) {
    return Result(AudioPinChain::RemoveFromChain(head, node));
}
int32_t CContent::RemoveAudioDownstream(ITvnUnknown* node) {
    return Result(AudioPinChain::RemoveDownstream(node));
}
int32_t CContent::GetAudioDownstream(ITvnUnknown* node, ITvnUnknown** out) {
    return Result(AudioPinChain::GetDownstream(node, out));
}

}  // namespace Corvane
