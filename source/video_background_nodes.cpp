/*
 * Runs video frames through background extraction or replacement in three nodes: an extractor
 * working from a backdrop colour, a replacer for 4:2:0 frames and a replacer built on the effects
 * module. Setters and the inner input only store a picture, colour or mode under the node's lock.
 * Deliver then hands what is stored to the algorithm, processes the frame into an I420 picture
 * from the node's allocator and sends it on once the lock is released. A frame that cannot be
 * processed goes on unchanged. Init has to succeed before Deliver, because the allocator is used
 * without a test.
 */
#include "source/video_background_nodes.h"

#include <utility>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/global_context.h"
#include "source/image_kernels.h"
#include "source/memory_block.h"

namespace Corvane {

namespace {

// A frame's valid rectangle in its memory (video_background_helpers.h) and its description.
struct SourceAt : PictureSourceAt {
    uint32_t format = 0;
    uint32_t flag = 0;
    uint32_t rotation = 0;
    // The size of the valid rectangle, not of the whole stored picture. The inherited pointers
    // start at that rectangle's corner, so pointers and size belong together.
    TvnSize rectSize{};
};

// Checks nothing itself: the Deliver methods test IsReadableVideoFrame before their frame gets
// here, and HandOverPicture does the same for the fitted picture.
SourceAt Locate(IContainer* frame) {
    SourceAt s;
    s.format = GetVideoFrameFormat(frame);
    s.flag = GetVideoFrameFormatFlag(frame);
    s.rotation = GetVideoFrameRotation(frame);
    const TvnRect r = GetVideoFrameValidRect(frame);
    s.rectSize = {static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
    // The cast assigns the base part alone, so the format, flag, rotation and size read above keep
    // their values. For a format without a layout the pointers stay null.
    static_cast<PictureSourceAt&>(s) =
        LocatePictureSource(GetVideoFrameData(frame), s.format, GetVideoFrameSize(frame), r);
    return s;
}

// The output of a background step: an I420 picture from the node's frame allocator.
struct OutputPicture {
    // Owns the memory that y, u and v point into; the plane pointers are good as long as something
    // holds this buffer.
    CTvnPtr<IMemoryBuffer> buffer;
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    TvnSize size() const { return {width, height}; }
};

// On failure `out` may be half filled, with its size set and perhaps a buffer held. Callers drop
// it then, and its destructor releases the buffer.
bool AllocOutput(IMemoryBufferAllocator* allocator, TvnSize size, OutputPicture* out) {
    out->width = size.width;
    out->height = size.height;
    // A luma byte per pixel plus two quarter-size chroma planes: 640 x 368 needs 353280 bytes. The
    // sum is done in 64 bits because 65536 x 65536 would wrap to 0 in 32 bits, and the check below
    // could not tell. An empty rectangle gives 0 and is refused.
    const uint64_t bytes = uint64_t{out->width} * out->height * 3 / 2;
    if (bytes == 0 || bytes > UINT32_MAX) return false;
    IMemoryBuffer* made = nullptr;
    if (allocator->Alloc(static_cast<uint32_t>(bytes), &made) != CORVANE_OK || made == nullptr) return false;
    // Takes over the reference Alloc returned, before the calls that can still fail, so an early
    // return releases the buffer.
    out->buffer = CTvnPtr<IMemoryBuffer>(made);
    uint8_t* data = nullptr;
    if (made->GetData(&data) != CORVANE_OK || data == nullptr ||
        made->SetLength(static_cast<uint32_t>(bytes)) != CORVANE_OK)
        return false;
    // The planes lie back to back without padding, which is why callers pass the width as luma
    // stride and half the width as chroma stride.
    const I420PlanesAt p(data, out->width, out->height);
    out->y = p.y;
    out->u = p.u;
    out->v = p.v;
    return true;
}

// The method-14 and method-19 outputs: the rectangle's width rounded up to 32 and its height
// to 16.
TvnSize AlignedOutputSize(TvnSize rect) {
    // A 640 x 360 rectangle gets a 640 x 368 picture, a 100 x 50 one gets 128 x 64. The added
    // columns and rows stay outside the output's valid rectangle, which keeps the unrounded size.
    return {static_cast<uint32_t>(AlignUp(rect.width, 32)), static_cast<uint32_t>(AlignUp(rect.height, 16))};
}

// `rect` is the part that counts as picture, while the stored size comes from the buffer; the two
// differ when the size was rounded up.
CTvnPtr<IContainer> BuildOutputFrame(IContainer* input, const OutputPicture& picture, uint32_t flag, TvnSize rect) {
    return MakeProcessedFrame(input, picture.buffer.get(), VideoPixelFormat_I420, flag, picture.size(), rect);
}

// Hands the image helper's picture fitted to the frame (when it has one to hand out) to the
// algorithm through the setter family of a node: the three packed forms and I420 (any other
// format is converted to I420 first, unturned).
template <class Setters>
void HandOverPicture(CVideoBackgroundImageHelper* helper, IContainer* frame, const Setters& set) {
    IContainer* fitted = nullptr;
    // True with a null picture means there is nothing new to hand over. A picture larger than 16 x
    // 16 is given out once, so later frames end here and the setter is not called again for it.
    if (!helper->FitImage(frame, &fitted) || fitted == nullptr) return;
    // The setters receive raw pointers into this frame's memory, and the helper may already have
    // forgotten the picture. This reference keeps the memory alive until the function returns.
    const CTvnPtr<IContainer> held(fitted);
    IContainer* const picture = fitted;
    if (!IsReadableVideoFrame(picture)) return;
    const SourceAt s = Locate(picture);
    const uint32_t w = s.rectSize.width, h = s.rectSize.height;
    // The setters take the stride but no row order or channel order beyond their name. BGR24 and
    // the VFlip formats therefore have no case here and go through the conversion below.
    switch (s.format) {
        case VideoPixelFormat_RGB24:
            set.rgb24(s.packed, s.packedStride, w, h);
            return;
        case VideoPixelFormat_RGBA32:
            set.rgba32(s.packed, s.packedStride, w, h);
            return;
        case VideoPixelFormat_BGRA32:
            set.bgra32(s.packed, s.packedStride, w, h);
            return;
        default:
            break;
    }
    IContainer* made = nullptr;
    if (!helper->Convert(picture, s.flag, false, &made) || made == nullptr) return;
    // Convert's frame is a separate object with its own memory, so it needs its own holder until
    // the setter has returned.
    const CTvnPtr<IContainer> converted(made);
    const SourceAt c = Locate(made);
    set.i420(c.y, c.u, c.v, c.lumaStride, c.chromaStride, c.rectSize.width, c.rectSize.height);
}

// The answers of every background node: its pins and its own interface `Own`.
template <class Own, class Node>
int32_t QueryBackgroundNode(Node* node, const TVNGUID& own, const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // A node has several interface bases at different addresses. The cast picks the right one
    // before the pointer becomes a void*; passing the node itself would give the caller a pointer
    // to the wrong base.
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CTvnUnknown::CopyOut(static_cast<IVideoInput*>(node), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CTvnUnknown::CopyOut(static_cast<IVideoOutput*>(node), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard))
        return CTvnUnknown::CopyOut(static_cast<IVideoInputGuard*>(node), out);
    if (IsEqualTvnGuid(iid, own)) return CTvnUnknown::CopyOut(static_cast<Own*>(node), out);
    // The qualified name calls the base version directly. A plain call would dispatch to the
    // node's own override, which calls this function again, without end.
    return node->CTvnUnknown::QueryInterface(iid, out);
}

// The node's inner input with a reference (which counts on the node).
int32_t HandOutInnerInput(CVideoInnerInput* input, IVideoInput** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    // The inner input is a member of the node and not an object of its own, so a reference to it
    // has to keep the whole node alive. The caller releases it.
    input->AddRef();
    *out = input;
    return CORVANE_OK;
}

// Takes the global context's frame allocator for the node's Init.
template <class Node, class I, class... Args>
int32_t CreateNode(const TVNGUID& iid, I** out, Args... args) {
    // The guard lives until creation is finished. Init takes its own reference within that time,
    // so the node can keep the allocator after the guard is gone.
    const CFrameBufferAllocatorGuard allocator;
    return CreateTvnInterface<Node>(iid, out,
                                    [&](Node& node) { return node.Init(args..., allocator.Get()); });
}

}  // namespace

// --- the extractor --------------------------------------------------------------------------

int32_t CVideoBackgroundExtractor::Create(FirstFrameSink* sink, IVideoBackgroundExtractor** out) {
    return CreateNode<CVideoBackgroundExtractor>(IID_IVideoBackgroundExtractor, out, sink);
}

CVideoBackgroundExtractor::~CVideoBackgroundExtractor() {
    Uninit();
    m_imageHelper.Uninit();
}

int32_t CVideoBackgroundExtractor::QueryInterface(const TVNGUID& iid, void** out) {
    return QueryBackgroundNode<IVideoBackgroundExtractor>(this, IID_IVideoBackgroundExtractor, iid, out);
}

bool CVideoBackgroundExtractor::Init(FirstFrameSink* sink, IMemoryBufferAllocator* allocator) {
    // Refusing null here is what lets the frame methods use m_allocator without testing it.
    if (allocator == nullptr) return false;
    allocator->AddRef();
    m_allocator = CTvnPtr<IMemoryBufferAllocator>(allocator);
    // Stored without AddRef, so the sink has to outlive the node's deliveries. Null is accepted
    // and means that no first-frame call is made.
    m_pSink = sink;
    return true;
}

// Learns from the last frame Deliver received, and fails if none has come since the last start or
// stop. The lock is held throughout, so a delivery on another thread waits until learning is done.
int32_t CVideoBackgroundExtractor::LearnFromHeld(bool strict, BackdropColour* out) {
    CAutoLock hold(&m_lock);
    if (!m_held) return CORVANE_E_FAIL;
    IVideoBackgroundExtractHelper* made = nullptr;
    // A separate helper does the learning, so the node's own processing state is left as it is.
    if (CVideoBackgroundExtractHelper::Create(&made) != CORVANE_OK) return CORVANE_E_FAIL;
    const CTvnPtr<IVideoBackgroundExtractHelper> helper(made);
    const int32_t result =
        strict ? helper->LearnBackdropStrict(m_held.get(), out) : helper->LearnBackdrop(m_held.get(), out);
    // Keeps the invalid-argument answer, for instance for a null `out`, and turns every other
    // failure into CORVANE_E_FAIL.
    return result == CORVANE_OK ? CORVANE_OK : result == CORVANE_E_INVALIDARG ? result : CORVANE_E_FAIL;
}

// The colour is returned to the caller and not put to use here; to apply it, the caller passes it
// to SetBackdrop.
int32_t CVideoBackgroundExtractor::LearnBackdrop(BackdropColour* out) {
    return LearnFromHeld(false, out);
}

int32_t CVideoBackgroundExtractor::LearnBackdropStrict(BackdropColour* out) {
    return LearnFromHeld(true, out);
}

// Records the colour for the next Deliver, which has a frame at hand if one must be learned. It
// also switches processing on, even when no replacement picture was set.
int32_t CVideoBackgroundExtractor::SetBackdrop(const BackdropColour* backdrop) {
    CAutoLock hold(&m_lock);
    m_backdrop.Set(backdrop);
    m_bEnabled = true;
    return CORVANE_OK;
}

int32_t CVideoBackgroundExtractor::SetBackgroundImage(const os::gdi::bitmap* bitmap) {
    CAutoLock hold(&m_lock);
    // A bitmap that cannot be read leaves the enabled flag as it was, so a node that was passing
    // frames through goes on doing so.
    if (!m_imageHelper.SetImage(bitmap)) return CORVANE_E_FAIL;
    m_bEnabled = true;
    return CORVANE_OK;
}

// Does not switch processing on: the request waits until a backdrop or picture has done that and a
// frame arrives. Of several calls before that frame, the last value counts.
int32_t CVideoBackgroundExtractor::SetGpuRequest(uint8_t value) {
    CAutoLock hold(&m_lock);
    m_gpuRequest = value;
    m_bGpuRequestPending = true;
    return CORVANE_OK;
}

int32_t CVideoBackgroundExtractor::GetBackgroundInput(IVideoInput** out) {
    return HandOutInnerInput(&m_innerInput, out);
}

int32_t CVideoBackgroundExtractor::OnInnerDeliver(IContainer* frame) {
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    // The image helper has no lock of its own, so this relies on the node's lock to keep Deliver
    // from fitting a picture while it is being exchanged.
    m_imageHelper.SetImageFrame(frame);
    m_bEnabled = true;
    return CORVANE_OK;
}

// Forgets the held frame, so the next delivery counts as the first again and the sink is called
// again. The backdrop, the picture and the enabled flag stay.
int32_t CVideoBackgroundExtractor::OnStart() {
    CAutoLock hold(&m_lock);
    m_held.Reset();
    return CORVANE_OK;
}

int32_t CVideoBackgroundExtractor::OnStop() {
    return OnStart();
}

int32_t CVideoBackgroundExtractor::Deliver(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    CTvnPtr<IContainer> output;
    bool first = false;
    {
        CAutoLock hold(&m_lock);
        // Has to be read before m_held is replaced below, or no frame would ever look like the
        // first.
        first = !m_held;
        // CTvnPtr takes over a reference without adding one, hence the AddRef. The frame is held
        // even while processing is off, so a backdrop can be learned before anything is enabled.
        frame->AddRef();
        m_held = CTvnPtr<IContainer>(frame);
        // A frame whose memory does not hold its picture is not read: it goes out as it is.
        if (m_bEnabled && IsReadableVideoFrame(frame) && ApplyGpuRequest() && m_backdrop.Apply(*this, frame)) {
            // Comes before the extraction, so a new picture already shows behind this frame.
            PushBackgroundPicture(frame);
            output = ExtractFrame(frame);
        }
    }
    // Called after the lock is released, so the sink's work does not block the node's setters. The
    // frame is already held by now, so the sink can ask for a backdrop to be learned from it.
    if (first && m_pSink != nullptr) m_pSink->OnFirstFrame();
    CVideoOutput::Deliver(output ? output.get() : frame);
    return CORVANE_OK;
}

// True when nothing is pending or the mode was accepted. The flag is cleared after success alone,
// which makes a refused request come up again with the next frame.
bool CVideoBackgroundExtractor::ApplyGpuRequest() {
    if (!m_bGpuRequestPending) return true;
    if (!SetBackgroundExtractMode(m_gpuRequest)) return false;
    m_bGpuRequestPending = false;
    return true;
}

// Maps the four names HandOverPicture calls to this node's setters. Nothing is reported back:
// Deliver goes on to the extraction whether or not a picture was handed over.
void CVideoBackgroundExtractor::PushBackgroundPicture(IContainer* frame) {
    struct {
        CVideoBackgroundExtractor* node;
        void rgb24(const uint8_t* p, int32_t s, uint32_t w, uint32_t h) const {
            node->SetBackgroundImage_Rgb24(p, s, w, h);
        }
        void rgba32(const uint8_t* p, int32_t s, uint32_t w, uint32_t h) const {
            node->SetBackgroundImage_Rgba32(p, s, w, h);
        }
        void bgra32(const uint8_t* p, int32_t s, uint32_t w, uint32_t h) const {
            node->SetBackgroundImage_Bgra32(p, s, w, h);
        }
        void i420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t ls, int32_t cs, uint32_t w,
                  uint32_t h) const {
            node->SetBackgroundImage_I420(y, u, v, ls, cs, w, h);
        }
    } set{this};
    HandOverPicture(&m_imageHelper, frame, set);
}

// An empty result means the frame was not processed, and Deliver then sends the input instead.
CTvnPtr<IContainer> CVideoBackgroundExtractor::ExtractFrame(IContainer* frame) {
    static constexpr PictureFamily<CVideoProcess, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t, const TvnSize&>
        kExtract{.i420 = &CVideoProcess::ExtractBackgroundRotated_I420,
                 .yuy2 = &CVideoProcess::ExtractBackgroundRotated_Yuy2,
                 .uyvy = &CVideoProcess::ExtractBackgroundRotated_Uyvy,
                 .bgr24 = &CVideoProcess::ExtractBackgroundRotated_Bgr24,
                 .rgb24 = &CVideoProcess::ExtractBackgroundRotated_Rgb24,
                 .bgra32 = &CVideoProcess::ExtractBackgroundRotated_Bgra32,
                 .nv12 = &CVideoProcess::ExtractBackgroundRotated_Nv12,
                 .nv21 = &CVideoProcess::ExtractBackgroundRotated_Nv21};
    const SourceAt s = Locate(frame);
    if (!IsValidRotation(s.rotation)) return {};
    // The table has no member for these two formats, so they are turned away before a buffer is
    // allocated for them.
    if (s.format == VideoPixelFormat_RGBA32 || s.format == VideoPixelFormat_I420A) return {};
    OutputPicture o;
    // Width and height are not swapped for a quarter-turned frame: the output keeps the input's
    // orientation, and the rotation goes to the algorithm as an argument.
    if (!AllocOutput(m_allocator.get(), AlignedOutputSize(s.rectSize), &o)) return {};
    // The cast is needed for template deduction: the object and the table must both give
    // CVideoProcess as P, and *this alone would give the node's class.
    if (!RunForFormat(static_cast<CVideoProcess&>(*this), kExtract, s.format, static_cast<int>(s.rotation), s,
                      s.rectSize, o.y, o.u, o.v, static_cast<int32_t>(o.width), static_cast<int32_t>(o.width / 2),
                      o.size()))
        return {};
    return BuildOutputFrame(frame, o, ProcessedFormatFlag(s.format, s.flag), s.rectSize);
}

// --- the replacer ---------------------------------------------------------------------------

int32_t CVideoBackgroundReplacer::Create(IVideoBackgroundReplacer** out) {
    return CreateNode<CVideoBackgroundReplacer>(IID_IVideoBackgroundReplacer, out);
}

CVideoBackgroundReplacer::~CVideoBackgroundReplacer() {
    Uninit();
    m_imageHelper.Uninit();
}

int32_t CVideoBackgroundReplacer::QueryInterface(const TVNGUID& iid, void** out) {
    return QueryBackgroundNode<IVideoBackgroundReplacer>(this, IID_IVideoBackgroundReplacer, iid, out);
}

bool CVideoBackgroundReplacer::Init(IMemoryBufferAllocator* allocator) {
    if (allocator == nullptr) return false;
    allocator->AddRef();
    m_allocator = CTvnPtr<IMemoryBufferAllocator>(allocator);
    return true;
}

int32_t CVideoBackgroundReplacer::SetBackgroundImage(const os::gdi::bitmap* bitmap) {
    CAutoLock hold(&m_lock);
    if (!m_imageHelper.SetImage(bitmap)) return CORVANE_E_FAIL;
    m_bEnabled = true;
    return CORVANE_OK;
}

int32_t CVideoBackgroundReplacer::GetBackgroundInput(IVideoInput** out) {
    return HandOutInnerInput(&m_innerInput, out);
}

int32_t CVideoBackgroundReplacer::OnInnerDeliver(IContainer* frame) {
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    m_imageHelper.SetImageFrame(frame);
    m_bEnabled = true;
    return CORVANE_OK;
}

int32_t CVideoBackgroundReplacer::Deliver(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    // A dropped frame is answered with CORVANE_OK and not sent on at all, unlike one that cannot
    // be processed, which goes out unchanged. Testing first spares it the lock and the processing.
    if (m_limiter.ShouldDrop(GetVideoFrameTimestamp(frame))) return CORVANE_OK;
    CTvnPtr<IContainer> output;
    {
        CAutoLock hold(&m_lock);
        if (m_bEnabled && IsReadableVideoFrame(frame)) {
            PushBackgroundPicture(frame);
            output = ReplaceFrame(frame);
        }
    }
    CVideoOutput::Deliver(output ? output.get() : frame);
    return CORVANE_OK;
}

// The same adapter as the extractor's, but leading to the replacement setters of the base, which
// are a separate family from its background setters.
void CVideoBackgroundReplacer::PushBackgroundPicture(IContainer* frame) {
    struct {
        CVideoBackgroundReplacer* node;
        void rgb24(const uint8_t* p, int32_t s, uint32_t w, uint32_t h) const {
            node->SetReplaceImage_Rgb24(p, s, w, h);
        }
        void rgba32(const uint8_t* p, int32_t s, uint32_t w, uint32_t h) const {
            node->SetReplaceImage_Rgba32(p, s, w, h);
        }
        void bgra32(const uint8_t* p, int32_t s, uint32_t w, uint32_t h) const {
            node->SetReplaceImage_Bgra32(p, s, w, h);
        }
        void i420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t ls, int32_t cs, uint32_t w,
                  uint32_t h) const {
            node->SetReplaceImage_I420(y, u, v, ls, cs, w, h);
        }
    } set{this};
    HandOverPicture(&m_imageHelper, frame, set);
}

CTvnPtr<IContainer> CVideoBackgroundReplacer::ReplaceFrame(IContainer* frame) {
    const SourceAt s = Locate(frame);
    if (!IsValidRotation(s.rotation)) return {};
    // This replacer handles the 4:2:0 formats alone; packed YUV and RGB frames give an empty
    // result and pass through unchanged.
    if (s.format != VideoPixelFormat_I420 && s.format != VideoPixelFormat_YV12 && s.format != VideoPixelFormat_NV12 &&
        s.format != VideoPixelFormat_NV21)
        return {};
    OutputPicture o;
    if (!AllocOutput(m_allocator.get(), AlignedOutputSize(s.rectSize), &o)) return {};
    const auto d = static_cast<int>(s.rotation);
    const auto ls = static_cast<int32_t>(o.width), cs = static_cast<int32_t>(o.width / 2);
    bool done = false;
    // YV12 can share the I420 call because Locate already returns its chroma planes in U, V order.
    if (s.format == VideoPixelFormat_I420 || s.format == VideoPixelFormat_YV12)
        done = ReplaceBackground_I420(d, s.y, s.u, s.v, s.lumaStride, s.chromaStride, s.rectSize, o.y, o.u, o.v, ls,
                                      cs, o.size());
    else if (s.format == VideoPixelFormat_NV12)
        done = ReplaceBackground_Nv12(d, s.y, s.u, s.lumaStride, s.rectSize, o.y, o.u, o.v, ls, cs, o.size());
    else
        done = ReplaceBackground_Nv21(d, s.y, s.u, s.lumaStride, s.rectSize, o.y, o.u, o.v, ls, cs, o.size());
    if (!done) return {};
    // The flag can be passed straight on: only YUV formats get this far, and ProcessedFormatFlag
    // would return the input's flag for them.
    return BuildOutputFrame(frame, o, s.flag, s.rectSize);
}

// --- the effects module's replacer ----------------------------------------------------------

int32_t CVideoBackgroundReplacer_EZU::Create(float rate, uint32_t mode, const void* config, uint32_t size,
                                             IVideoBackgroundReplacer** out) {
    return CreateTvnInterface<CVideoBackgroundReplacer_EZU>(
        IID_IVideoBackgroundReplacer, out,
        [&](CVideoBackgroundReplacer_EZU& node) {
            if (mode > 2) return false;  // before the allocator or the module is touched
            // Lives inside the lambda until Init has returned, by which time the node holds its
            // own reference to the allocator.
            const CFrameBufferAllocatorGuard allocator;
            return node.Init(mode, config, size, allocator.Get());
        },
        rate);
}

CVideoBackgroundReplacer_EZU::~CVideoBackgroundReplacer_EZU() {
    Close();
    m_imageHelper.Uninit();
}

int32_t CVideoBackgroundReplacer_EZU::QueryInterface(const TVNGUID& iid, void** out) {
    return QueryBackgroundNode<IVideoBackgroundReplacer>(this, IID_IVideoBackgroundReplacer, iid, out);
}

bool CVideoBackgroundReplacer_EZU::Init(uint32_t mode, const void* config, uint32_t size,
                                        IMemoryBufferAllocator* allocator) {
    if (mode > 2 || allocator == nullptr) return false;
    CAutoLock hold(&m_lock);
    // The allocator is stored after the mode and configuration are accepted, so a failed Init
    // leaves no reference behind.
    if (!SetMode(mode) || !SetConfig(config, size)) return false;
    allocator->AddRef();
    m_allocator = CTvnPtr<IMemoryBufferAllocator>(allocator);
    return true;
}

int32_t CVideoBackgroundReplacer_EZU::SetBackgroundImage(const os::gdi::bitmap* bitmap) {
    CAutoLock hold(&m_lock);
    if (!m_imageHelper.SetImage(bitmap)) return CORVANE_E_FAIL;
    // At most one of the two mode flags is set, and either one switches processing on. Before the
    // first setter call both are off and frames pass through as they are.
    m_bImageMode = true;
    m_bNoImageMode = false;
    return CORVANE_OK;
}

int32_t CVideoBackgroundReplacer_EZU::GetBackgroundInput(IVideoInput** out) {
    return HandOutInnerInput(&m_innerInput, out);
}

// Only records the choice; the module is told in Deliver. Setting a picture afterwards, by bitmap
// or through the inner input, switches back to image mode.
int32_t CVideoBackgroundReplacer_EZU::SetNoImageMode() {
    CAutoLock hold(&m_lock);
    m_bImageMode = false;
    m_bNoImageMode = true;
    return CORVANE_OK;
}

int32_t CVideoBackgroundReplacer_EZU::OnInnerDeliver(IContainer* frame) {
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    m_imageHelper.SetImageFrame(frame);
    m_bImageMode = true;
    m_bNoImageMode = false;
    return CORVANE_OK;
}

int32_t CVideoBackgroundReplacer_EZU::Deliver(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    if (m_limiter.ShouldDrop(GetVideoFrameTimestamp(frame))) return CORVANE_OK;
    CTvnPtr<IContainer> output;
    {
        CAutoLock hold(&m_lock);
        if ((m_bImageMode || m_bNoImageMode) && IsReadableVideoFrame(frame)) {
            bool ready = true;
            // In no-image mode the module is told again for each processed frame, and a refusal
            // lets the frame out unchanged. The qualified name below is needed because the node's
            // own SetNoImageMode hides the base's and would merely set the flags again.
            if (m_bNoImageMode)
                ready = CEzuProcess_BGR::SetNoImageMode();
            else
                PushBackgroundPicture(frame);
            if (ready) output = ReplaceFrame(frame);
        }
    }
    CVideoOutput::Deliver(output ? output.get() : frame);
    return CORVANE_OK;
}

// The same adapter for the effects module, whose setters take width and height as one size value.
void CVideoBackgroundReplacer_EZU::PushBackgroundPicture(IContainer* frame) {
    struct {
        CVideoBackgroundReplacer_EZU* node;
        void rgb24(const uint8_t* p, int32_t s, uint32_t w, uint32_t h) const {
            node->SetBackgroundImage_Rgb24(p, s, {w, h});
        }
        void rgba32(const uint8_t* p, int32_t s, uint32_t w, uint32_t h) const {
            node->SetBackgroundImage_Rgba32(p, s, {w, h});
        }
        void bgra32(const uint8_t* p, int32_t s, uint32_t w, uint32_t h) const {
            node->SetBackgroundImage_Bgra32(p, s, {w, h});
        }
        void i420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t ls, int32_t cs, uint32_t w,
                  uint32_t h) const {
            node->SetBackgroundImage_I420(y, u, v, ls, cs, {w, h});
        }
    } set{this};
    HandOverPicture(&m_imageHelper, frame, set);
}

CTvnPtr<IContainer> CVideoBackgroundReplacer_EZU::ReplaceFrame(IContainer* frame) {
    static constexpr PictureFamily<CEzuProcess_BGR, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t, const TvnSize&>
        kReplace{.i420 = &CEzuProcess_BGR::Replace_I420,
                 .yuy2 = &CEzuProcess_BGR::Replace_Yuy2,
                 .uyvy = &CEzuProcess_BGR::Replace_Uyvy,
                 .bgr24 = &CEzuProcess_BGR::Replace_Bgr24,
                 .rgb24 = &CEzuProcess_BGR::Replace_Rgb24,
                 .bgra32 = &CEzuProcess_BGR::Replace_Bgra32,
                 .nv12 = &CEzuProcess_BGR::Replace_Nv12,
                 .nv21 = &CEzuProcess_BGR::Replace_Nv21};
    const SourceAt s = Locate(frame);
    if (!IsValidRotation(s.rotation)) return {};
    // The module takes even sizes: the rectangle's odd last column and row are left out.
    const TvnSize size{s.rectSize.width & ~1u, s.rectSize.height & ~1u};
    OutputPicture o;
    // A 641 x 361 rectangle becomes 640 x 360 with no rounding up, so the output has no padding
    // around its valid rectangle. A rectangle one pixel wide or high becomes 0, which AllocOutput
    // refuses.
    if (!AllocOutput(m_allocator.get(), size, &o)) return {};
    // The source pointers still start at the rectangle's corner, so the smaller size cuts at the
    // right and bottom. RGBA32 and I420A have no member in the table and fail here.
    if (!RunForFormat(static_cast<CEzuProcess_BGR&>(*this), kReplace, s.format, static_cast<int>(s.rotation), s,
                      size, o.y, o.u, o.v, static_cast<int32_t>(o.width), static_cast<int32_t>(o.width / 2),
                      o.size()))
        return {};
    return BuildOutputFrame(frame, o, ProcessedFormatFlag(s.format, s.flag), size);
}

}  // namespace Corvane
