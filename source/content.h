// The framework's single entry point: one process-wide object that initialises and shuts
// down the framework and makes its nodes. Programs reach it through GetContent(0), call Init
// once at start-up and Uninit at the end (the calls nest: the Uninit that brings the count
// back to 0 tears the framework down), and in between make nodes, connect them with the
// helper interface and let them go.
//
// Every Create operation refuses before Init (CORVANE_E_NOTINITIALIZED) and for a null out
// (CORVANE_E_INVALIDARG); otherwise it makes and initialises the node and hands out the
// interface it names with the only reference: CORVANE_E_OUTOFMEMORY when the node cannot
// be made, CORVANE_E_FAIL when its initialisation fails (the node goes again). Creations run
// on any thread and at once; the factory's lock guards only its count.
//
// Nodes whose classes come with the rendering subsystem (renderers, wall renderers) and the
// native share receiver (its data-share session) are made by makers those components
// register (SetNodeMaker); until then their Create operations answer CORVANE_E_FAIL, as for
// a node that cannot be set up. The effects nodes are the framework's own and come with
// their classes, as every other node; effects whose classes have not landed yet still
// answer through maker slots.
#pragma once

#include <cstdint>
#include <functional>

#include "os/ui/message_loop.h"
#include "source/container.h"
#include "source/memory_buffer.h"
#include "source/renderer_interfaces.h"

namespace Corvane {

class IASDataCallback;
class IASFrameCB_RealTime;
class IASRegionPolicy;
class IASRepeater;
class IAudioDataCB_RealTime;
class IAudioFrameCB_RealTime;
class IDSSession;
class IFrameFaceDetector;
class IMediaPlayer;
class IMiravonVideoSource;
class IMiravonVideoSourceObserver_RealTime;
class IMiravonVideoSourceTranscodePlugin;
class IRtpTransport;
class IVideoBackgroundEraser;
class IVideoBackgroundExtractHelper;
class IVideoBackgroundExtractor;
class FirstFrameSink;
class IVideoBackgroundReplacer;
class IVideoDataCallback;
class IVideoDataCallback2;
class IVideoEffector;
class IVideoFaceBeautifier;
class IVideoFilter;
class IVideoFrameCB_RealTime;
class IStillImageSource;
class IVideoCapturer;
class IYrtLoginSource;
class IVideoLightAdaption;
class IVideoMixer;
class IVideoOnVideoMixer;
class IVideoRepeater;
class IVideoReshaper;
class IVideoTemporalDenoise;
class IVirtualASBackgroundHandler;
class IWallRenderer;
class IASView;
struct CaptureFormatDesc;
struct EncodeControlConfig;
struct EraserAgentConfig;
struct EncodeFormatRecord;
struct EncodeLevelEntry;
struct H241Capability;
struct LayoutRecord;
struct StillImageDesc;
struct StillImageRect;
struct TvnSignedSize;

// The encode controllers' level table and control configuration (source/layout_table.h),
// then the pin-chain helpers (source/pin_chain.h) by family: 0 when the helper reports
// success, CORVANE_E_FAIL otherwise.
class GHelper {
public:
    virtual int32_t ComputeLayout(const LayoutRecord* layouts, uint32_t count, uint8_t variant, uint32_t* indices,
                                  EncodeLevelEntry* settings, uint32_t* settingCount, uint8_t fixedStep) = 0;
    virtual int32_t ComputeLayoutParams(uint32_t mode, uint8_t modeFlag, uint8_t hdFlag, uint32_t layerOptions,
                                        uint32_t extraOption, EncodeControlConfig* out) = 0;
    // The level-capped encode sizes (source/record_size.h), each CORVANE_OK; the unnamed words
    // are not read.
    virtual int32_t CalcVideoRecordParams(uint32_t profileWord, uint32_t levelWord, uint32_t, uint32_t customMaxMbps,
                                          uint32_t, uint32_t customMaxFs, uint32_t customMaxDpb, uint32_t,
                                          uint16_t value, const TvnSignedSize* candidates, uint32_t count, uint32_t,
                                          uint32_t flags, uint8_t allow1080, EncodeFormatRecord* out) = 0;
    virtual int32_t CalcShareRecordParams(uint32_t profileWord, uint32_t levelWord, uint32_t, uint32_t customMaxMbps,
                                          uint32_t, uint32_t customMaxFs, uint32_t customMaxDpb, uint32_t,
                                          uint16_t value, const TvnSignedSize* candidates, uint32_t count,
                                          uint8_t lowRate, uint32_t, uint8_t highRate, uint32_t flags,
                                          EncodeFormatRecord* out) = 0;
    virtual int32_t CalcVideoRecordSize(const H241Capability* capability, const TvnSignedSize* candidates,
                                        uint32_t count, uint32_t, uint32_t flags, uint8_t allow1080, uint32_t,
                                        uint32_t, uint32_t* levelWidth, uint32_t* levelHeight, uint32_t* encodeWidth,
                                        uint32_t* encodeHeight) = 0;
    virtual int32_t CalcShareRecordSize(const H241Capability* capability, const TvnSignedSize* candidates,
                                        uint32_t count, uint8_t lowRate, uint32_t flags, uint32_t, uint8_t fitToSource,
                                        uint8_t highRate, uint32_t sourceWidth, uint32_t sourceHeight,
                                        uint32_t* levelWidth, uint32_t* levelHeight, uint32_t* encodeWidth,
                                        uint32_t* encodeHeight) = 0;
    virtual int32_t ConnectVideo(ITvnUnknown* source, ITvnUnknown* sink) = 0;
    virtual int32_t DisconnectVideoAll(ITvnUnknown* source) = 0;
    virtual int32_t DisconnectVideo(ITvnUnknown* source, ITvnUnknown* sink) = 0;
    virtual int32_t IsVideoConnected(ITvnUnknown* source, ITvnUnknown* sink) = 0;
    virtual int32_t IsVideoOutputFree(ITvnUnknown* source) = 0;
    virtual int32_t InsertVideoAfter(ITvnUnknown* node, ITvnUnknown* newNode) = 0;
    virtual int32_t RemoveVideoFromChain(ITvnUnknown* head, ITvnUnknown* node) = 0;
    virtual int32_t RemoveVideoDownstream(ITvnUnknown* node) = 0;
    virtual int32_t GetVideoDownstream(ITvnUnknown* node, ITvnUnknown** out) = 0;
    virtual int32_t ConnectAS(ITvnUnknown* source, ITvnUnknown* sink) = 0;
    virtual int32_t DisconnectASAll(ITvnUnknown* source) = 0;
    virtual int32_t DisconnectAS(ITvnUnknown* source, ITvnUnknown* sink) = 0;
    virtual int32_t IsASConnected(ITvnUnknown* source, ITvnUnknown* sink) = 0;
    virtual int32_t IsASOutputFree(ITvnUnknown* source) = 0;
    virtual int32_t InsertASAfter(ITvnUnknown* node, ITvnUnknown* newNode) = 0;
    virtual int32_t RemoveASFromChain(ITvnUnknown* head, ITvnUnknown* node) = 0;
    virtual int32_t RemoveASDownstream(ITvnUnknown* node) = 0;
    virtual int32_t GetASDownstream(ITvnUnknown* node, ITvnUnknown** out) = 0;
    virtual int32_t ConnectAudio(ITvnUnknown* source, ITvnUnknown* sink) = 0;
    virtual int32_t DisconnectAudioAll(ITvnUnknown* source) = 0;
    virtual int32_t DisconnectAudio(ITvnUnknown* source, ITvnUnknown* sink) = 0;
    virtual int32_t IsAudioConnected(ITvnUnknown* source, ITvnUnknown* sink) = 0;
    virtual int32_t IsAudioOutputFree(ITvnUnknown* source) = 0;
    virtual int32_t InsertAudioAfter(ITvnUnknown* node, ITvnUnknown* newNode) = 0;
    virtual int32_t RemoveAudioFromChain(ITvnUnknown* head, ITvnUnknown* node) = 0;
    virtual int32_t RemoveAudioDownstream(ITvnUnknown* node) = 0;
    virtual int32_t GetAudioDownstream(ITvnUnknown* node, ITvnUnknown** out) = 0;

protected:
    ~GHelper() = default;
};

class GContent {
public:
    // The first Init seeds the pseudo-random generator and initialises the global context
    // (CORVANE_E_FAIL, with nothing left initialised, when that fails); later ones count.
    virtual int32_t Init() = 0;
    // CORVANE_E_NOTINITIALIZED without a matching Init.
    virtual int32_t Uninit() = 0;
    // Prepares the calling thread for the framework's system components; CORVANE_OK.
    virtual int32_t InitCom() = 0;
    virtual GHelper* GetHelper() = 0;

    // A renderer on the window: mode 0 or 1 of its first kind, 2 of its flip-presentation
    // kind (another mode: CORVANE_E_INVALIDARG); `sizeSink` goes to its initialisation.
    virtual int32_t CreateVideoRenderer(os::ui::window_handle window, int32_t mode, void* sizeSink,
                                        IVideoRenderer** out) = 0;
    virtual int32_t CreateVideoRendererSimple(os::ui::window_handle window, IVideoRenderer** out) = 0;
    // A video tee (source/video_tee.h).
    virtual int32_t CreateVideoTee(ITvnUnknown** out) = 0;
    virtual int32_t CreateContainer(IContainer** out) = 0;
    // A pooled allocator named "N/A" when the low byte of `recyclable` is set, else a plain
    // one, both of the alignment.
    virtual int32_t CreateMemoryBufferAllocator(uint32_t recyclable, uint32_t alignment,
                                                IMemoryBufferAllocator** out) = 0;
    // A video coordinator holding the shared frame allocator (source/video_coordinator.h).
    virtual int32_t CreateVideoCoordinator(ITvnUnknown** out) = 0;
    // A still-image source over a copy of the picture (source/still_image_source.h) with the
    // framework clock, the shared frame allocator and the time schedule; CORVANE_E_FAIL when
    // the picture, its rectangle, the rate or a service is refused.
    virtual int32_t CreateStillImageSource(const void* pixels, const StillImageDesc* desc, const StillImageRect* rect,
                                           float frameRate, uint8_t value, IStillImageSource** out) = 0;
    // A login source (source/yrt_login_source.h) with the framework clock, the shared frame
    // allocator, the time schedule and the login artwork; CORVANE_E_FAIL when a service or
    // the artwork is missing.
    virtual int32_t CreateYrtLoginSource(IYrtLoginSource** out) = 0;
    // A receiver video source over the plug-in (source/miravon_video_source.h), with the
    // framework clock, the shared frame allocator and the time schedule; CORVANE_E_FAIL for a
    // null plug-in, one that refuses, or a missing service.
    virtual int32_t CreateMiravonVideoSource(IMiravonVideoSourceTranscodePlugin* plugin,
                                             IMiravonVideoSourceObserver_RealTime* observer,
                                             IMiravonVideoSource** out) = 0;
    // A capturer fed by the application (source/dummy_video_capturer.h) with the framework
    // clock and the shared frame allocator; CORVANE_E_FAIL for a missing or invalid
    // description or a missing service.
    virtual int32_t CreateDummyVideoCapturer(const CaptureFormatDesc* desc, float frameRate, IVideoCapturer** out) = 0;
    // A running video repeater (source/repeaters.h).
    virtual int32_t CreateVideoRepeater(IVideoRepeater** out) = 0;
    // The reshaper and the effector (source/video_reshaper.h) on the shared frame allocator;
    // CORVANE_E_FAIL when its alignment is not a multiple of 16.
    virtual int32_t CreateVideoReshaper(IVideoReshaper** out) = 0;
    virtual int32_t CreateVideoEffector(IVideoEffector** out) = 0;
    // A video mixer on the framework clock, the shared frame allocator and the time schedule
    // (source/video_mixer.h).
    virtual int32_t CreateVideoMixer(IVideoMixer** out) = 0;
    // Grabbers (source/grabbers.h): CORVANE_E_FAIL for a null callback.
    virtual int32_t CreateVideoFrameGrabber(IVideoFrameCB_RealTime* callback, ITvnUnknown** out) = 0;
    virtual int32_t CreateVideoDataGrabber(IVideoDataCallback* callback, ITvnUnknown** out) = 0;
    virtual int32_t CreateVideoDataGrabber2(IVideoDataCallback2* callback, ITvnUnknown** out) = 0;
    // The background nodes (source/video_background_nodes.h) on the shared frame allocator,
    // and the backdrop-learning helper (source/video_background_helpers.h). `sink` (not
    // owned, may be null) hears of the extractor's first frames.
    virtual int32_t CreateVideoBackgroundExtractHelper(IVideoBackgroundExtractHelper** out) = 0;
    virtual int32_t CreateVideoBackgroundExtractor(FirstFrameSink* sink, IVideoBackgroundExtractor** out) = 0;
    virtual int32_t CreateVideoBackgroundReplacer(IVideoBackgroundReplacer** out) = 0;
    // The effects module's replacer (source/video_background_nodes.h): its object opened in
    // `mode` with the configuration bytes, at most `rate` frames a second.
    virtual int32_t CreateVideoBackgroundReplacer_EZU(IVideoBackgroundReplacer** out, uint32_t mode,
                                                      const void* config, uint32_t size, float rate) = 0;
    virtual int32_t CreateFrameFaceDetector_EZU(IFrameFaceDetector** out) = 0;
    virtual int32_t CreateEzuMediaPlayer(void* callback, IMediaPlayer** out) = 0;
    // A video deliver adaptor with its thread running (source/video_deliver_adaptor.h).
    virtual int32_t CreateVideoDeliverAdaptor(ITvnUnknown** out) = 0;
    // The single-algorithm nodes (source/video_algorithm_nodes.h) on the shared frame
    // allocator; the converter is handed out as its ITvnUnknown.
    virtual int32_t CreateVideoDirectionalCubicConverter(ITvnUnknown** out) = 0;
    virtual int32_t CreateVideoFaceBeautifier(IVideoFaceBeautifier** out) = 0;
    virtual int32_t CreateVideoTemporalDenoise(IVideoTemporalDenoise** out) = 0;
    virtual int32_t CreateVideoFilter(IVideoFilter** out) = 0;
    virtual int32_t CreateVideoFilter_EZU(IVideoFilter** out) = 0;
    virtual int32_t CreateVideoLightAdaption(IVideoLightAdaption** out) = 0;
    virtual int32_t CreateVideoFaceDetector(ITvnUnknown** out) = 0;
    // The screen-share background nodes (source/virtual_as_background.h): the handler with
    // its cut-out of `type` and `option`, the mixer and the winder running on the framework
    // clock.
    virtual int32_t CreateVirtualASBackgroundHandler(uint32_t type, uint32_t option,
                                                     IVirtualASBackgroundHandler** out) = 0;
    virtual int32_t CreateVirtualASBackgroundMixer(ITvnUnknown** out) = 0;
    virtual int32_t CreateVirtualASBackgroundWinder(ITvnUnknown** out) = 0;
    // An eraser agent (source/video_background_erasers.h) with the configuration's eraser;
    // CORVANE_E_INVALIDARG for a null configuration.
    virtual int32_t CreateVideoBackgroundEraserAgent(const EraserAgentConfig* config,
                                                     IVideoBackgroundEraser** out) = 0;
    // A running frame adapter on the framework clock and the time schedule, as its
    // ITvnUnknown (source/yrt_video_frame_adapter.h).
    virtual int32_t CreateYrtVideoFrameAdapter(ITvnUnknown** out) = 0;
    // A picture-in-picture mixer with the shared frame allocator (source/video_on_video_mixer.h).
    virtual int32_t CreateVideoOnVideoMixer(IVideoOnVideoMixer** out) = 0;
    // A screen-share view, a child of `parent` (source/windows/as_view.h); `callback` is its
    // IASViewCallback. Mode as for the video renderer.
    virtual int32_t CreateASView(os::ui::window_handle parent, int32_t mode, void* callback, IASView** out) = 0;
    virtual int32_t CreateASViewSimple(os::ui::window_handle parent, void* callback, IASView** out) = 0;
    // The screen-share routing nodes: tee and coordinator (source/video_tee.h,
    // source/as_coordinator.h).
    virtual int32_t CreateASTee(ITvnUnknown** out) = 0;
    virtual int32_t CreateASCoordinator(ITvnUnknown** out) = 0;
    // A screen-share to video frame converter (source/as_data2video_frame_converter.h)
    // choosing its shown region with `policy` (not owned; null on the share road).
    virtual int32_t CreateASData2VideoFrameConverter(IASRegionPolicy* policy, ITvnUnknown** out) = 0;
    // A running screen-share repeater (source/repeaters.h).
    virtual int32_t CreateASRepeater(IASRepeater** out) = 0;
    // A screen-share deliver adaptor with its thread running (source/video_deliver_adaptor.h).
    virtual int32_t CreateASDeliverAdaptor(ITvnUnknown** out) = 0;
    virtual int32_t CreateASFrameGrabber(IASFrameCB_RealTime* callback, ITvnUnknown** out) = 0;
    virtual int32_t CreateASDataGrabber(IASDataCallback* callback, ITvnUnknown** out) = 0;
    virtual int32_t CreateDSSession(IRtpTransport* transport, IDSSession** out) = 0;
    // Mode as for the video renderer.
    virtual int32_t CreateWallRenderer(os::ui::window_handle window, const void* desc, int32_t mode,
                                       IWallRenderer** out) = 0;
    virtual int32_t CreateWallRendererSimple(os::ui::window_handle window, const void* desc,
                                             IWallRenderer** out) = 0;
    // Audio grabbers (source/audio_grabbers.h): the frame grabber answers CORVANE_E_FAIL for a
    // null callback before CORVANE_E_POINTER for a null out.
    virtual int32_t CreateAudioFrameGrabber(IAudioFrameCB_RealTime* callback, ITvnUnknown** out) = 0;
    virtual int32_t CreateAudioDataGrabber(IAudioDataCB_RealTime* callback, ITvnUnknown** out) = 0;

protected:
    virtual ~GContent() = default;
};

// The process's content factory for 0, null for anything else.
GContent* GetContent(uint32_t reserved);

// The factory operations whose nodes registered makers make, by the operation's number in
// the factory's table (a simple form asks as its full form: 13 as 12, 73 as 72).
enum ContentNodeSlot : uint32_t {
    ContentSlot_VideoRenderer = 12,
    ContentSlot_ASView = 59,  // and its simple form, 60
    ContentSlot_DSSession = 69,
    ContentSlot_WallRenderer = 72,
};

// What a maker is asked for: the operation and its arguments as the caller gave them (the
// ones it does not take are zero).
struct NodeRequest {
    ContentNodeSlot slot;
    os::ui::window_handle window = 0;  // renderers
    int32_t mode = 0;                  // renderers' kind
    void* sizeSink = nullptr;          // video renderer
    const void* desc = nullptr;        // wall renderer's description
    void* object = nullptr;            // session's transport
};

// Makes the node and runs its initialisation with the request, handing out its ITvnUnknown
// with one reference; CORVANE_E_OUTOFMEMORY or CORVANE_E_FAIL when it cannot. The factory
// asks the node for the operation's interface.
using NodeMaker = std::function<int32_t(const NodeRequest& request, ITvnUnknown** out)>;

// Registers the maker of a slot's nodes (an empty one takes it away); any thread. False for
// a number that is not one of the slots above.
bool SetNodeMaker(ContentNodeSlot slot, NodeMaker maker);

class CContent final : public GContent, public GHelper {
public:
    CContent() = default;
    ~CContent() override = default;
    CContent(const CContent&) = delete;
    CContent& operator=(const CContent&) = delete;

    int32_t Init() override;
    int32_t Uninit() override;
    int32_t InitCom() override;
    GHelper* GetHelper() override;

    int32_t CreateVideoRenderer(os::ui::window_handle window, int32_t mode, void* sizeSink,
                                IVideoRenderer** out) override;
    int32_t CreateVideoRendererSimple(os::ui::window_handle window, IVideoRenderer** out) override;
    int32_t CreateVideoTee(ITvnUnknown** out) override;
    int32_t CreateContainer(IContainer** out) override;
    int32_t CreateMemoryBufferAllocator(uint32_t recyclable, uint32_t alignment, IMemoryBufferAllocator** out) override;
    int32_t CreateVideoCoordinator(ITvnUnknown** out) override;
    int32_t CreateStillImageSource(const void* pixels, const StillImageDesc* desc, const StillImageRect* rect,
                                   float frameRate, uint8_t value, IStillImageSource** out) override;
    int32_t CreateYrtLoginSource(IYrtLoginSource** out) override;
    int32_t CreateMiravonVideoSource(IMiravonVideoSourceTranscodePlugin* plugin,
                                     IMiravonVideoSourceObserver_RealTime* observer, IMiravonVideoSource** out) override;
    int32_t CreateDummyVideoCapturer(const CaptureFormatDesc* desc, float frameRate, IVideoCapturer** out) override;
    int32_t CreateVideoRepeater(IVideoRepeater** out) override;
    int32_t CreateVideoReshaper(IVideoReshaper** out) override;
    int32_t CreateVideoEffector(IVideoEffector** out) override;
    int32_t CreateVideoMixer(IVideoMixer** out) override;
    int32_t CreateVideoFrameGrabber(IVideoFrameCB_RealTime* callback, ITvnUnknown** out) override;
    int32_t CreateVideoDataGrabber(IVideoDataCallback* callback, ITvnUnknown** out) override;
    int32_t CreateVideoDataGrabber2(IVideoDataCallback2* callback, ITvnUnknown** out) override;
    int32_t CreateVideoBackgroundExtractHelper(IVideoBackgroundExtractHelper** out) override;
    int32_t CreateVideoBackgroundExtractor(FirstFrameSink* sink, IVideoBackgroundExtractor** out) override;
    int32_t CreateVideoBackgroundReplacer(IVideoBackgroundReplacer** out) override;
    int32_t CreateVideoBackgroundReplacer_EZU(IVideoBackgroundReplacer** out, uint32_t mode, const void* config,
                                              uint32_t size, float rate) override;
    int32_t CreateFrameFaceDetector_EZU(IFrameFaceDetector** out) override;
    int32_t CreateEzuMediaPlayer(void* callback, IMediaPlayer** out) override;
    int32_t CreateVideoDeliverAdaptor(ITvnUnknown** out) override;
    int32_t CreateVideoDirectionalCubicConverter(ITvnUnknown** out) override;
    int32_t CreateVideoFaceBeautifier(IVideoFaceBeautifier** out) override;
    int32_t CreateVideoTemporalDenoise(IVideoTemporalDenoise** out) override;
    int32_t CreateVideoFilter(IVideoFilter** out) override;
    int32_t CreateVideoFilter_EZU(IVideoFilter** out) override;
    int32_t CreateVideoLightAdaption(IVideoLightAdaption** out) override;
    int32_t CreateVideoFaceDetector(ITvnUnknown** out) override;
    int32_t CreateVirtualASBackgroundHandler(uint32_t type, uint32_t option,
                                             IVirtualASBackgroundHandler** out) override;
    int32_t CreateVirtualASBackgroundMixer(ITvnUnknown** out) override;
    int32_t CreateVirtualASBackgroundWinder(ITvnUnknown** out) override;
    int32_t CreateVideoBackgroundEraserAgent(const EraserAgentConfig* config, IVideoBackgroundEraser** out) override;
    int32_t CreateYrtVideoFrameAdapter(ITvnUnknown** out) override;
    int32_t CreateVideoOnVideoMixer(IVideoOnVideoMixer** out) override;
    int32_t CreateASView(os::ui::window_handle parent, int32_t mode, void* callback, IASView** out) override;
    int32_t CreateASViewSimple(os::ui::window_handle parent, void* callback, IASView** out) override;
    int32_t CreateASTee(ITvnUnknown** out) override;
    int32_t CreateASCoordinator(ITvnUnknown** out) override;
    int32_t CreateASData2VideoFrameConverter(IASRegionPolicy* policy, ITvnUnknown** out) override;
    int32_t CreateASRepeater(IASRepeater** out) override;
    int32_t CreateASDeliverAdaptor(ITvnUnknown** out) override;
    int32_t CreateASFrameGrabber(IASFrameCB_RealTime* callback, ITvnUnknown** out) override;
    int32_t CreateASDataGrabber(IASDataCallback* callback, ITvnUnknown** out) override;
    int32_t CreateDSSession(IRtpTransport* transport, IDSSession** out) override;
    int32_t CreateWallRenderer(os::ui::window_handle window, const void* desc, int32_t mode,
                               IWallRenderer** out) override;
    int32_t CreateWallRendererSimple(os::ui::window_handle window, const void* desc, IWallRenderer** out) override;
    int32_t CreateAudioFrameGrabber(IAudioFrameCB_RealTime* callback, ITvnUnknown** out) override;
    int32_t CreateAudioDataGrabber(IAudioDataCB_RealTime* callback, ITvnUnknown** out) override;

    int32_t ComputeLayout(const LayoutRecord* layouts, uint32_t count, uint8_t variant, uint32_t* indices,
                          EncodeLevelEntry* settings, uint32_t* settingCount, uint8_t fixedStep) override;
    int32_t ComputeLayoutParams(uint32_t mode, uint8_t modeFlag, uint8_t hdFlag, uint32_t layerOptions,
                                uint32_t extraOption, EncodeControlConfig* out) override;
    int32_t CalcVideoRecordParams(uint32_t profileWord, uint32_t levelWord, uint32_t, uint32_t customMaxMbps, uint32_t,
                                  uint32_t customMaxFs, uint32_t customMaxDpb, uint32_t, uint16_t value,
                                  const TvnSignedSize* candidates, uint32_t count, uint32_t, uint32_t flags,
                                  uint8_t allow1080, EncodeFormatRecord* out) override;
    int32_t CalcShareRecordParams(uint32_t profileWord, uint32_t levelWord, uint32_t, uint32_t customMaxMbps, uint32_t,
                                  uint32_t customMaxFs, uint32_t customMaxDpb, uint32_t, uint16_t value,
                                  const TvnSignedSize* candidates, uint32_t count, uint8_t lowRate, uint32_t,
                                  uint8_t highRate, uint32_t flags, EncodeFormatRecord* out) override;
    int32_t CalcVideoRecordSize(const H241Capability* capability, const TvnSignedSize* candidates, uint32_t count,
                                uint32_t, uint32_t flags, uint8_t allow1080, uint32_t, uint32_t, uint32_t* levelWidth,
                                uint32_t* levelHeight, uint32_t* encodeWidth, uint32_t* encodeHeight) override;
    int32_t CalcShareRecordSize(const H241Capability* capability, const TvnSignedSize* candidates, uint32_t count,
                                uint8_t lowRate, uint32_t flags, uint32_t, uint8_t fitToSource, uint8_t highRate,
                                uint32_t sourceWidth, uint32_t sourceHeight, uint32_t* levelWidth,
                                uint32_t* levelHeight, uint32_t* encodeWidth, uint32_t* encodeHeight) override;
    int32_t ConnectVideo(ITvnUnknown* source, ITvnUnknown* sink) override;
    int32_t DisconnectVideoAll(ITvnUnknown* source) override;
    int32_t DisconnectVideo(ITvnUnknown* source, ITvnUnknown* sink) override;
    int32_t IsVideoConnected(ITvnUnknown* source, ITvnUnknown* sink) override;
    int32_t IsVideoOutputFree(ITvnUnknown* source) override;
    int32_t InsertVideoAfter(ITvnUnknown* node, ITvnUnknown* newNode) override;
    int32_t RemoveVideoFromChain(ITvnUnknown* head, ITvnUnknown* node) override;
    int32_t RemoveVideoDownstream(ITvnUnknown* node) override;
    int32_t GetVideoDownstream(ITvnUnknown* node, ITvnUnknown** out) override;
    int32_t ConnectAS(ITvnUnknown* source, ITvnUnknown* sink) override;
    int32_t DisconnectASAll(ITvnUnknown* source) override;
    int32_t DisconnectAS(ITvnUnknown* source, ITvnUnknown* sink) override;
    int32_t IsASConnected(ITvnUnknown* source, ITvnUnknown* sink) override;
    int32_t IsASOutputFree(ITvnUnknown* source) override;
    int32_t InsertASAfter(ITvnUnknown* node, ITvnUnknown* newNode) override;
    int32_t RemoveASFromChain(ITvnUnknown* head, ITvnUnknown* node) override;
    int32_t RemoveASDownstream(ITvnUnknown* node) override;
    int32_t GetASDownstream(ITvnUnknown* node, ITvnUnknown** out) override;
    int32_t ConnectAudio(ITvnUnknown* source, ITvnUnknown* sink) override;
    int32_t DisconnectAudioAll(ITvnUnknown* source) override;
    int32_t DisconnectAudio(ITvnUnknown* source, ITvnUnknown* sink) override;
    int32_t IsAudioConnected(ITvnUnknown* source, ITvnUnknown* sink) override;
    int32_t IsAudioOutputFree(ITvnUnknown* source) override;
    int32_t InsertAudioAfter(ITvnUnknown* node, ITvnUnknown* newNode) override;
    int32_t RemoveAudioFromChain(ITvnUnknown* head, ITvnUnknown* node) override;
    int32_t RemoveAudioDownstream(ITvnUnknown* node) override;
    int32_t GetAudioDownstream(ITvnUnknown* node, ITvnUnknown** out) override;

private:
    // CORVANE_OK when initialised, else CORVANE_E_NOTINITIALIZED; the count is read under
    // the lock, which is then left.
    static int32_t CheckInitialised();
    // The common steps for a node of a registered maker: the checks, the maker, the query.
    template <class I>
    static int32_t MakeRegisteredNode(const NodeRequest& request, const TVNGUID& iid, I** out);
    // The checks and the query around one of the framework's own creation functions.
    template <class I, class Create>
    static int32_t MakeOwnNode(I** out, Create create);
};

}  // namespace Corvane
