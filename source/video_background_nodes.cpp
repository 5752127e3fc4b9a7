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
    TvnSize rectSize{};
};

SourceAt Locate(IContainer* frame) {
    SourceAt s;
    s.format = GetVideoFrameFormat(frame);
    s.flag = GetVideoFrameFormatFlag(frame);
    s.rotation = GetVideoFrameRotation(frame);
    const TvnRect r = GetVideoFrameValidRect(frame);
    s.rectSize = {static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
    static_cast<PictureSourceAt&>(s) =
        LocatePictureSource(GetVideoFrameData(frame), s.format, GetVideoFrameSize(frame), r);
    return s;
}

bool IsYuv(uint32_t format) {
    return (format >= VideoPixelFormat_I420 && format <= VideoPixelFormat_UYVY) ||
           format == VideoPixelFormat_NV12 || format == VideoPixelFormat_NV21;
}

// The output of a background step: an I420 picture of the rectangle's width rounded up to
// 32 and height to 16, from the node's frame allocator.
struct OutputPicture {
    CTvnPtr<IMemoryBuffer> buffer;
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    TvnSize size() const { return {width, height}; }
};

bool AllocOutput(IMemoryBufferAllocator* allocator, TvnSize rect, OutputPicture* out) {
    out->width = static_cast<uint32_t>(AlignUp(rect.width, 32));
    out->height = static_cast<uint32_t>(AlignUp(rect.height, 16));
    const uint64_t bytes = uint64_t{out->width} * out->height * 3 / 2;
    if (bytes == 0 || bytes > UINT32_MAX) return false;
    IMemoryBuffer* made = nullptr;
    if (allocator->Alloc(static_cast<uint32_t>(bytes), &made) != CORVANE_OK || made == nullptr) return false;
    out->buffer = CTvnPtr<IMemoryBuffer>(made);
    uint8_t* data = nullptr;
    if (made->GetData(&data) != CORVANE_OK || data == nullptr ||
        made->SetLength(static_cast<uint32_t>(bytes)) != CORVANE_OK)
        return false;
    const I420PlanesAt p(data, out->width, out->height);
    out->y = p.y;
    out->u = p.u;
    out->v = p.v;
    return true;
}

// A new locked frame with the input's items (but its re-sent mark) and the output picture.
CTvnPtr<IContainer> BuildOutputFrame(IContainer* input, const OutputPicture& picture, uint32_t flag,
                                     TvnSize rect) {
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> frame(made);
    if (input->CopyAllItems(made) != CORVANE_OK) return {};
    made->DeleteItem(VFKEY_REPEATED);
    SetVideoFrameBuffer(made, picture.buffer.get());
    SetVideoFrameFormat(made, VideoPixelFormat_I420);
    SetVideoFrameFormatFlag(made, flag);
    SetVideoFrameSize(made, picture.width, picture.height);
    SetVideoFrameValidRect(made, TvnRect{0, 0, static_cast<int32_t>(rect.width), static_cast<int32_t>(rect.height)});
    made->Lock();
    return frame;
}

// Hands the picture to the algorithm through the setter family of a node: the three packed
// forms and I420 (any other format is converted to I420 first, unturned).
template <class Setters>
void HandOverPicture(CVideoBackgroundImageHelper* helper, IContainer* picture, const Setters& set) {
    if (!IsReadableVideoFrame(picture)) return;
    const SourceAt s = Locate(picture);
    const uint32_t w = s.rectSize.width, h = s.rectSize.height;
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
    const CTvnPtr<IContainer> converted(made);
    const SourceAt c = Locate(made);
    set.i420(c.y, c.u, c.v, c.lumaStride, c.chromaStride, c.rectSize.width, c.rectSize.height);
}

// Takes the global context's frame allocator for the node's Init.
template <class Node, class I, class... Args>
int32_t CreateNode(const TVNGUID& iid, I** out, Args... args) {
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
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoBackgroundExtractor))
        return CopyOut(static_cast<IVideoBackgroundExtractor*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CVideoBackgroundExtractor::Init(FirstFrameSink* sink, IMemoryBufferAllocator* allocator) {
    if (allocator == nullptr) return false;
    allocator->AddRef();
    m_allocator = CTvnPtr<IMemoryBufferAllocator>(allocator);
    m_pSink = sink;
    return true;
}

int32_t CVideoBackgroundExtractor::LearnFromHeld(bool strict, BackdropColour* out) {
    CAutoLock hold(&m_lock);
    if (!m_held) return CORVANE_E_FAIL;
    IVideoBackgroundExtractHelper* made = nullptr;
    if (CVideoBackgroundExtractHelper::Create(&made) != CORVANE_OK) return CORVANE_E_FAIL;
    const CTvnPtr<IVideoBackgroundExtractHelper> helper(made);
    const int32_t result =
        strict ? helper->LearnBackdropStrict(m_held.get(), out) : helper->LearnBackdrop(m_held.get(), out);
    return result == CORVANE_OK ? CORVANE_OK : result == CORVANE_E_INVALIDARG ? result : CORVANE_E_FAIL;
}

int32_t CVideoBackgroundExtractor::LearnBackdrop(BackdropColour* out) {
    return LearnFromHeld(false, out);
}

int32_t CVideoBackgroundExtractor::LearnBackdropStrict(BackdropColour* out) {
    return LearnFromHeld(true, out);
}

int32_t CVideoBackgroundExtractor::SetBackdrop(const BackdropColour* backdrop) {
    CAutoLock hold(&m_lock);
    if (backdrop == nullptr) {
        m_backdrop.reset();
    } else {
        if (!m_backdrop) m_backdrop = std::make_unique<BackdropColour>();
        *m_backdrop = *backdrop;
    }
    m_bBackdropPending = true;
    m_bEnabled = true;
    return CORVANE_OK;
}

int32_t CVideoBackgroundExtractor::SetBackgroundImage(const os::gdi::bitmap* bitmap) {
    CAutoLock hold(&m_lock);
    if (!m_imageHelper.SetImage(bitmap)) return CORVANE_E_FAIL;
    m_bEnabled = true;
    return CORVANE_OK;
}

int32_t CVideoBackgroundExtractor::SetGpuRequest(uint8_t value) {
    CAutoLock hold(&m_lock);
    m_gpuRequest = value;
    m_bGpuRequestPending = true;
    return CORVANE_OK;
}

int32_t CVideoBackgroundExtractor::GetBackgroundInput(IVideoInput** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    m_innerInput.AddRef();
    *out = &m_innerInput;
    return CORVANE_OK;
}

int32_t CVideoBackgroundExtractor::OnInnerDeliver(IContainer* frame) {
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    m_imageHelper.SetImageFrame(frame);
    m_bEnabled = true;
    return CORVANE_OK;
}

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
        first = !m_held;
        frame->AddRef();
        m_held = CTvnPtr<IContainer>(frame);
        // A frame whose memory does not hold its picture is not read: it goes out as it is.
        if (m_bEnabled && IsReadableVideoFrame(frame) && ApplyGpuRequest() && ApplyBackdrop(frame)) {
            PushBackgroundPicture(frame);
            output = ExtractFrame(frame);
        }
    }
    if (first && m_pSink != nullptr) m_pSink->OnFirstFrame();
    CVideoOutput::Deliver(output ? output.get() : frame);
    return CORVANE_OK;
}

bool CVideoBackgroundExtractor::ApplyGpuRequest() {
    if (!m_bGpuRequestPending) return true;
    if (!SetBackgroundExtractMode(m_gpuRequest)) return false;
    m_bGpuRequestPending = false;
    return true;
}

bool CVideoBackgroundExtractor::ApplyBackdrop(IContainer* frame) {
    if (!m_bBackdropPending) return true;
    BackdropColour colour;
    if (m_backdrop) {
        colour = *m_backdrop;
    } else {
        IVideoBackgroundExtractHelper* made = nullptr;
        if (CVideoBackgroundExtractHelper::Create(&made) != CORVANE_OK) return false;
        const CTvnPtr<IVideoBackgroundExtractHelper> helper(made);
        if (helper->LearnBackdrop(frame, &colour) != CORVANE_OK) return false;
    }
    if (!SetBackgroundExtractParams(static_cast<int32_t>(colour.control), colour.red, colour.green, colour.blue))
        return false;
    m_bBackdropPending = false;
    return true;
}

void CVideoBackgroundExtractor::PushBackgroundPicture(IContainer* frame) {
    IContainer* made = nullptr;
    if (!m_imageHelper.FitImage(frame, &made) || made == nullptr) return;
    const CTvnPtr<IContainer> picture(made);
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
    HandOverPicture(&m_imageHelper, made, set);
}

CTvnPtr<IContainer> CVideoBackgroundExtractor::ExtractFrame(IContainer* frame) {
    const SourceAt s = Locate(frame);
    if (!IsValidRotation(s.rotation)) return {};
    if (s.format == VideoPixelFormat_RGBA32 || s.format == VideoPixelFormat_I420A) return {};
    OutputPicture o;
    if (!AllocOutput(m_allocator.get(), s.rectSize, &o)) return {};
    const auto d = static_cast<int>(s.rotation);
    const auto ls = static_cast<int32_t>(o.width), cs = static_cast<int32_t>(o.width / 2);
    bool done = false;
    switch (s.format) {
        case VideoPixelFormat_I420:
        case VideoPixelFormat_YV12:
            done = ExtractBackgroundRotated_I420(d, s.y, s.u, s.v, s.lumaStride, s.chromaStride, s.rectSize, o.y, o.u,
                                                 o.v, ls, cs, o.size());
            break;
        case VideoPixelFormat_YUY2:
            done = ExtractBackgroundRotated_Yuy2(d, s.packed, s.packedStride, s.rectSize, o.y, o.u, o.v, ls, cs,
                                                 o.size());
            break;
        case VideoPixelFormat_UYVY:
            done = ExtractBackgroundRotated_Uyvy(d, s.packed, s.packedStride, s.rectSize, o.y, o.u, o.v, ls, cs,
                                                 o.size());
            break;
        case VideoPixelFormat_BGR24:
        case VideoPixelFormat_BGR24VFlip:
            done = ExtractBackgroundRotated_Bgr24(d, s.packed, s.packedStride, s.rectSize, o.y, o.u, o.v, ls, cs,
                                                  o.size());
            break;
        case VideoPixelFormat_RGB24:
        case VideoPixelFormat_RGB24VFlip:
            done = ExtractBackgroundRotated_Rgb24(d, s.packed, s.packedStride, s.rectSize, o.y, o.u, o.v, ls, cs,
                                                  o.size());
            break;
        case VideoPixelFormat_BGRA32:
            done = ExtractBackgroundRotated_Bgra32(d, s.packed, s.packedStride, s.rectSize, o.y, o.u, o.v, ls, cs,
                                                   o.size());
            break;
        case VideoPixelFormat_NV12:
            done = ExtractBackgroundRotated_Nv12(d, s.y, s.u, s.lumaStride, s.rectSize, o.y, o.u, o.v, ls, cs,
                                                 o.size());
            break;
        case VideoPixelFormat_NV21:
            done = ExtractBackgroundRotated_Nv21(d, s.y, s.u, s.lumaStride, s.rectSize, o.y, o.u, o.v, ls, cs,
                                                 o.size());
            break;
        default:
            break;
    }
    if (!done) return {};
    return BuildOutputFrame(frame, o, IsYuv(s.format) ? s.flag : 0, s.rectSize);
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
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoBackgroundReplacer))
        return CopyOut(static_cast<IVideoBackgroundReplacer*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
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
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    m_innerInput.AddRef();
    *out = &m_innerInput;
    return CORVANE_OK;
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

void CVideoBackgroundReplacer::PushBackgroundPicture(IContainer* frame) {
    IContainer* made = nullptr;
    if (!m_imageHelper.FitImage(frame, &made) || made == nullptr) return;
    const CTvnPtr<IContainer> picture(made);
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
    HandOverPicture(&m_imageHelper, made, set);
}

CTvnPtr<IContainer> CVideoBackgroundReplacer::ReplaceFrame(IContainer* frame) {
    const SourceAt s = Locate(frame);
    if (!IsValidRotation(s.rotation)) return {};
    if (s.format != VideoPixelFormat_I420 && s.format != VideoPixelFormat_YV12 && s.format != VideoPixelFormat_NV12 &&
        s.format != VideoPixelFormat_NV21)
        return {};
    OutputPicture o;
    if (!AllocOutput(m_allocator.get(), s.rectSize, &o)) return {};
    const auto d = static_cast<int>(s.rotation);
    const auto ls = static_cast<int32_t>(o.width), cs = static_cast<int32_t>(o.width / 2);
    bool done = false;
    if (s.format == VideoPixelFormat_I420 || s.format == VideoPixelFormat_YV12)
        done = ReplaceBackground_I420(d, s.y, s.u, s.v, s.lumaStride, s.chromaStride, s.rectSize, o.y, o.u, o.v, ls,
                                      cs, o.size());
    else if (s.format == VideoPixelFormat_NV12)
        done = ReplaceBackground_Nv12(d, s.y, s.u, s.lumaStride, s.rectSize, o.y, o.u, o.v, ls, cs, o.size());
    else
        done = ReplaceBackground_Nv21(d, s.y, s.u, s.lumaStride, s.rectSize, o.y, o.u, o.v, ls, cs, o.size());
    if (!done) return {};
    return BuildOutputFrame(frame, o, s.flag, s.rectSize);
}

}  // namespace Corvane
