/*
 * Combines camera frames with screen-share pictures in three nodes. The handler keeps the last
 * screen-share picture, cuts each camera frame out against a region of it on the camera's thread,
 * and sends the result on with a mask record attached. The mixer and the winder share a base whose
 * worker thread takes the newest picture and camera frame at a steady pace, pairs them and sends
 * the outcome as a screen-share frame. The nodes meet in two frame items: the mask record and the
 * picture's id tag, both written by the handler and read by ReadPair.
 */
#include "source/virtual_as_background.h"

#include <cstring>
#include <utility>

#include "codec/vpp/krv_vpp_side.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/image_kernels.h"
#include "source/mask_record.h"
#include "source/memory_block.h"

namespace Corvane {

namespace {

// A buffer of `bytes` from the pool with its length set, and its first byte.
CTvnPtr<IMemoryBuffer> AllocBlock(IMemoryBufferAllocator* allocator, uint64_t bytes, uint8_t** data) {
    // The allocator takes a 32-bit size, so a larger one is refused before the cast; 4294967296
    // would otherwise turn into 0.
    if (allocator == nullptr || bytes == 0 || bytes > UINT32_MAX) return {};
    IMemoryBuffer* made = nullptr;
    if (allocator->Alloc(static_cast<uint32_t>(bytes), &made) != CORVANE_OK || made == nullptr) return {};
    // The smart pointer takes over the reference, so the early return below gives the buffer back
    // to its pool.
    CTvnPtr<IMemoryBuffer> buffer(made);
    if (made->GetData(data) != CORVANE_OK || *data == nullptr ||
        made->SetLength(static_cast<uint32_t>(bytes)) != CORVANE_OK)
        return {};
    return buffer;
}

// A failed creation leaves the pool null, so the next call tries again; AllocBlock refuses the
// null meanwhile. There is no lock in here: the handler calls it with m_lock held, the pairers
// from their worker thread.
IMemoryBufferAllocator* PoolOnFirstUse(CTvnPtr<IMemoryBufferAllocator>* pool, const char* name) {
    if (!*pool) {
        IMemoryBufferAllocator* made = nullptr;
        if (CreateRecyclableFrameAllocator(name, &made)) *pool = CTvnPtr<IMemoryBufferAllocator>(made);
    }
    return pool->get();
}

// The valid rectangle of an I420 screen-share picture: Y at (x, y) with the picture's width
// as its stride, U and V behind it at half the stride.
struct SharePlanes {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int32_t lumaStride = 0;
    int32_t chromaStride = 0;
    TvnSize rect{};
};

// The memory is passed apart from the picture so that the mixer can lay out a fresh block by an
// existing picture's size and rectangle. On failure *out is left as it was.
bool LocateShare(uint8_t* data, IContainer* picture, SharePlanes* out) {
    const TvnSize size = GetASFrameSize(picture);
    const TvnRect r = GetASFrameValidRect(picture);
    // Widened before the multiplication, so that 65536 x 65536 does not wrap to 0. A 640 x 360
    // picture needs 640 * 360 * 3 / 2 = 345600 bytes.
    const uint64_t bytes = uint64_t{size.width} * size.height * 3 / 2;
    // Even sides are needed because the chroma planes have half the width and height. The signs
    // are checked before the casts to unsigned, and the sums are made in 64 bits, so a rectangle
    // reaching past the picture cannot pass by wrapping.
    if (data == nullptr || GetASFrameFormat(picture) != ASPixelFormat_I420 || size.width % 2 != 0 ||
        size.height % 2 != 0 || bytes == 0 || GetASFrameDataSize(picture) < bytes || r.x < 0 || r.y < 0 ||
        r.width <= 0 || r.height <= 0 || uint64_t(r.x) + uint32_t(r.width) > size.width ||
        uint64_t(r.y) + uint32_t(r.height) > size.height)
        return false;
    const I420PlanesAt at(data, size.width, size.height, uint32_t(r.x), uint32_t(r.y));
    *out = {at.y, at.u, at.v, at.lumaStride, at.chromaStride, {uint32_t(r.width), uint32_t(r.height)}};
    return true;
}

TvnSize RectSize(const TvnRect& r) {
    // Expects sides that are not negative; a negative one would become a very large unsigned
    // number.
    return {static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
}

// A camera frame as the library's members take it: its valid rectangle in its memory.
struct CameraSource {
    uint32_t format = 0;
    int degrees = 0;
    PictureSourceAt at;
    TvnSize size{};
};

bool LocateCamera(IContainer* frame, CameraSource* out) {
    // Checked ahead of the rest, because the plane addresses below are worked out from the frame's
    // memory. They point into that memory, so the frame has to outlive *out.
    if (!IsReadableVideoFrame(frame)) return false;
    const uint32_t rotation = GetVideoFrameRotation(frame);
    if (!IsValidRotation(rotation)) return false;
    const TvnRect r = GetVideoFrameValidRect(frame);
    out->format = GetVideoFrameFormat(frame);
    out->degrees = static_cast<int>(rotation);
    out->size = RectSize(r);
    out->at = LocatePictureSource(GetVideoFrameData(frame), out->format, GetVideoFrameSize(frame), r);
    return true;
}

// A new frame with every item of `source`; null when it cannot be made.
CTvnPtr<IContainer> CopyOfFrame(IContainer* source) {
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> frame(made);
    // Callers change items on the copy only, so others who hold the source frame do not see their
    // changes.
    if (source->CopyAllItems(made) != CORVANE_OK) return {};
    return frame;
}

// The camera frame's mask record, of either header form. The record is used only when its
// bytes hold the header and a mask of the frame's valid rectangle: a shorter one (such as
// the mask of a smaller frame) would be read past its end.
struct CameraMask {
    CTvnPtr<IMemoryBuffer> buffer;
    const uint8_t* data = nullptr;
    bool longHeader = false;
};

// Looks for the long-header record first and falls back to the short one. longHeader is set here
// but not cleared, so *out has to be newly made.
bool FindMask(IContainer* camera, TvnSize rect, CameraMask* out) {
    void* found = nullptr;
    if (camera->GetUnknown(VFKEY_BACKGROUND_MASK, IID_IMemoryBuffer, &found) == CORVANE_OK &&
        found != nullptr) {
        out->longHeader = true;
    } else if (camera->GetUnknown(VFKEY_BACKGROUND_MASK_SHORT, IID_IMemoryBuffer, &found) != CORVANE_OK ||
               found == nullptr) {
        return false;
    }
    // Holding the buffer in *out keeps `data` readable after this function returns.
    out->buffer = CTvnPtr<IMemoryBuffer>(static_cast<IMemoryBuffer*>(found));
    const uint32_t header = out->longHeader ? ns_vpp::kKrvRecordHeaderLongTag : ns_vpp::kKrvRecordHeaderTag;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (out->buffer->GetData(&data) != CORVANE_OK || data == nullptr ||
        out->buffer->GetLength(&length) != CORVANE_OK)
        return false;
    uint32_t needed = 0;
    // The size from MaskRecordSize includes kMaskRecordHeaderBytes of header; that part is swapped
    // for the header this record has. A record with 1000 mask bytes after a 72-byte header must be
    // at least 1072 bytes long.
    if (!MaskRecordSize(rect, &needed) || uint64_t{needed} - kMaskRecordHeaderBytes + header > length)
        return false;
    out->data = data;
    return true;
}

// The members of one family of a processing class, one for each camera format, which differ
// only in how they take the camera picture: three planes and two strides, two planes and one
// stride, or one packed plane and its stride, then its size. `Head` are the arguments before
// the picture, `Tail` those after its size.
template <class... T>
struct Types {};
// Wrapping each list in Types lets one template take two parameter packs and tell where the first
// ends.
template <class Owner, class Head, class Tail>
struct FormatFamily;
template <class Owner, class... Head, class... Tail>
struct FormatFamily<Owner, Types<Head...>, Types<Tail...>> {
    using Planar = bool (Owner::*)(Head..., const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t,
                                   const TvnSize&, Tail...);
    using Semi = bool (Owner::*)(Head..., const uint8_t*, const uint8_t*, int32_t, const TvnSize&, Tail...);
    using Packed = bool (Owner::*)(Head..., const uint8_t*, int32_t, const TvnSize&, Tail...);
    Planar i420;
    Semi nv12, nv21;
    Packed yuy2, uyvy, bgr24, rgb24, bgra32;

    // The member for the format (I420 serves YV12 too, whose planes the source gives in U, V
    // order; the 24-bit members serve either row order); false for a format without one.
    bool Call(Owner* o, uint32_t format, const PictureSourceAt& a, const TvnSize& size, Head... head,
              Tail... tail) const {
        switch (format) {
            case VideoPixelFormat_I420:
            case VideoPixelFormat_YV12:
                return (o->*i420)(head..., a.y, a.u, a.v, a.lumaStride, a.chromaStride, size, tail...);
            // The semi-planar members get the interleaved chroma plane through a.u, and the luma
            // stride serves both planes.
            case VideoPixelFormat_NV12:
                return (o->*nv12)(head..., a.y, a.u, a.lumaStride, size, tail...);
            case VideoPixelFormat_NV21:
                return (o->*nv21)(head..., a.y, a.u, a.lumaStride, size, tail...);
            case VideoPixelFormat_YUY2:
                return (o->*yuy2)(head..., a.packed, a.packedStride, size, tail...);
            case VideoPixelFormat_UYVY:
                return (o->*uyvy)(head..., a.packed, a.packedStride, size, tail...);
            case VideoPixelFormat_BGR24:
            case VideoPixelFormat_BGR24VFlip:
                return (o->*bgr24)(head..., a.packed, a.packedStride, size, tail...);
            case VideoPixelFormat_RGB24:
            case VideoPixelFormat_RGB24VFlip:
                return (o->*rgb24)(head..., a.packed, a.packedStride, size, tail...);
            case VideoPixelFormat_BGRA32:
                return (o->*bgra32)(head..., a.packed, a.packedStride, size, tail...);
            // The callers treat this like a failed library call, so a frame in such a format is
            // simply not processed.
            default:
                return false;
        }
    }
};

// The order must be that of the fields of FormatFamily. Swapping two members with the same
// signature, such as Yuy2 and Uyvy, would still compile and would read the picture in the wrong
// byte order.
#define MV_FORMAT_FAMILY(owner, name)                                                              \
    {                                                                                              \
        &owner::name##_I420, &owner::name##_Nv12, &owner::name##_Nv21, &owner::name##_Yuy2,        \
            &owner::name##_Uyvy, &owner::name##_Bgr24, &owner::name##_Rgb24, &owner::name##_Bgra32 \
    }

using ShareHead = Types<const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, const TvnSize&,
                        bool, int32_t, int>;
// Head is the rotation in degrees. Tail is the region, the background's id and size, the output
// planes with their two strides, the output size and the mask record to fill.
constexpr FormatFamily<CVideoProcess, Types<int>,
                       Types<const TvnRect&, int32_t, const TvnSize&, uint8_t*, uint8_t*, uint8_t*, int32_t,
                             int32_t, const TvnSize&, uint8_t*>>
    kHandle MV_FORMAT_FAMILY(CVideoProcess, HandleASBackground);
// As kHandle, but with an unsigned id and without an output size, since the output has the size of
// the source.
constexpr FormatFamily<
    CEzuProcess_BGR, Types<int>,
    Types<const TvnRect&, uint32_t, const TvnSize&, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t, uint8_t*>>
    kReplaceAndExtract MV_FORMAT_FAMILY(CEzuProcess_BGR, ReplaceAndExtractMask);
using MixFamily = FormatFamily<CVideoProcess, ShareHead,
                               Types<const uint8_t*, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t>>;
// The mask after a 68-byte header, and after a 72-byte one.
constexpr MixFamily kMixShort MV_FORMAT_FAMILY(CVideoProcess, MixASBackground);
constexpr MixFamily kMixLong MV_FORMAT_FAMILY(CVideoProcess, MixASBackgroundAlt);
// Takes the same share and camera arguments as the mixing members, but writes a mask record in
// place of picture planes.
constexpr FormatFamily<CVideoProcess, ShareHead, Types<const uint8_t*, uint8_t*>> kWind
    MV_FORMAT_FAMILY(CVideoProcess, WindASBackground);
#undef MV_FORMAT_FAMILY

}  // namespace

// --- the cut-outs ---------------------------------------------------------------------------

bool CASCutOut::SetBackgroundFromAS(IContainer* picture) {
    const uint32_t id = GetASFrameId(picture);
    // Camera frames that arrive between two screen-share pictures find the id unchanged and skip
    // the hand-over. The flag is needed as well, because the first picture's id may equal the
    // initial value of m_backgroundId.
    if (m_bBackgroundSet && id == m_backgroundId) return true;
    SharePlanes share;
    if (!LocateShare(GetASFrameData(picture), picture, &share)) return false;
    if (!SetBackgroundPicture(share.y, share.u, share.v, share.lumaStride, share.chromaStride, share.rect))
        return false;
    // Recorded only after the library took the picture, so a failed hand-over is tried again with
    // the next camera frame. CutOut passes this id and size on.
    m_backgroundId = id;
    m_backgroundSize = share.rect;
    m_bBackgroundSet = true;
    return true;
}

// The derived class decides how much of the camera picture is used (SourceSize) and how large the
// planes are (OutputSize, which may be larger). Every failure gives null, and DeliverVideo then
// sends the camera frame on as it came.
CTvnPtr<IContainer> CASCutOut::HandleFrame(IContainer* frame, const ASCutOutTarget& target) {
    CameraSource camera;
    if (!LocateCamera(frame, &camera)) return {};
    const TvnSize source = SourceSize(camera.size);
    const TvnSize output = OutputSize(camera.size);
    // Rounding down to even sides can leave nothing: a width of 1 becomes 0.
    if (source.width == 0 || source.height == 0) return {};
    uint8_t* pixels = nullptr;
    const CTvnPtr<IMemoryBuffer> picture =
        AllocBlock(target.pictures, uint64_t{output.width} * output.height * 3 / 2, &pixels);
    uint32_t maskBytes = 0;
    uint8_t* mask = nullptr;
    // The mask is sized by the source, not by the padded output, because FindMask later measures
    // the record against the frame's valid rectangle.
    if (!picture || !MaskRecordSize(source, &maskBytes)) return {};
    const CTvnPtr<IMemoryBuffer> maskBuffer = AllocBlock(target.masks, maskBytes, &mask);
    if (!maskBuffer) return {};
    const I420PlanesAt planes(pixels, output.width, output.height);
    const Job job{camera.degrees, camera.at, source, target.region, planes.y,
                  planes.u,       planes.v,  output, mask};
    // The frame is built only after the library succeeded, and it holds references to both buffers
    // beyond this call.
    if (!CutOut(camera.format, job)) return {};

    // The copy carries over the camera frame's other items, such as those this code does not know;
    // the ones describing the picture are replaced below.
    CTvnPtr<IContainer> made = CopyOfFrame(frame);
    if (!made) return {};
    SetVideoFrameBuffer(made.get(), picture.get());
    SetVideoFrameFormat(made.get(), VideoPixelFormat_I420);
    SetVideoFrameFormatFlag(made.get(), GetVideoFrameFormatFlag(frame));
    SetVideoFrameSize(made.get(), output.width, output.height);
    // Tells readers where the picture ends inside the padded planes. For a 1270 x 710 camera
    // picture in 1280 x 720 planes the rectangle is 1270 x 710 at the origin.
    SetVideoFrameValidRect(
        made.get(), TvnRect{0, 0, static_cast<int32_t>(source.width), static_cast<int32_t>(source.height)});
    // This is the key that FindMask tries first and takes as the long-header form, so the mixer
    // will use its kMixLong members for this frame.
    made->SetUnknown(VFKEY_BACKGROUND_MASK, maskBuffer.get());
    // Lock comes last, after every item has been set.
    made->Lock();
    return made;
}

CBackgroundExtractApi::~CBackgroundExtractApi() {
    Uninit();
}

// A given colour is applied as it is; null has the helper learn one from this frame. After success
// m_backdrop tells the two apart: it holds the given colour, or is empty for a learned one.
bool CBackgroundExtractApi::ApplyBackdrop(IContainer* frame, const BackdropColour* backdrop) {
    // A repeat of the same request ends here, so a learned colour is worked out once and then
    // kept, not learned again with every camera frame.
    if (m_bBackdropApplied) {
        if (backdrop != nullptr && m_backdrop &&
            std::memcmp(backdrop, m_backdrop.get(), sizeof *backdrop) == 0)
            return true;
        if (backdrop == nullptr && !m_backdrop) return true;
    }
    BackdropColour colour;
    if (backdrop != nullptr) {
        colour = *backdrop;
    } else {
        IVideoBackgroundExtractHelper* made = nullptr;
        if (CVideoBackgroundExtractHelper::Create(&made) != CORVANE_OK) return false;
        const CTvnPtr<IVideoBackgroundExtractHelper> helper(made);
        if (helper->LearnBackdrop(frame, &colour) != CORVANE_OK) return false;
    }
    if (!SetBackgroundExtractParams(static_cast<int32_t>(colour.control), colour.red, colour.green,
                                    colour.blue))
        return false;
    // Stored only after the parameters were accepted. A failure in learning or setting them leaves
    // the old record, and the next frame tries again.
    if (backdrop != nullptr) {
        if (!m_backdrop) m_backdrop = std::make_unique<BackdropColour>();
        *m_backdrop = *backdrop;
    } else {
        m_backdrop.reset();
    }
    m_bBackdropApplied = true;
    return true;
}

TvnSize CBackgroundExtractApi::SourceSize(TvnSize rect) const {
    // Odd sides are kept, as only the output planes are padded.
    return rect;
}

TvnSize CBackgroundExtractApi::OutputSize(TvnSize rect) const {
    // Rounds up to multiples of 32 and 16: 1270 x 710 becomes 1280 x 720, while 1280 x 720 stays
    // the same.
    return {static_cast<uint32_t>(AlignUp(rect.width, 32)), static_cast<uint32_t>(AlignUp(rect.height, 16))};
}

bool CBackgroundExtractApi::SetBackgroundPicture(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                 int32_t lumaStride, int32_t chromaStride, TvnSize size) {
    return SetBackgroundImage_I420(y, u, v, lumaStride, chromaStride, size.width, size.height);
}

bool CBackgroundExtractApi::CutOut(uint32_t format, const Job& j) {
    // The planes have no gap between rows, so the width is the stride. It is a multiple of 32
    // here, which makes the chroma stride exactly half.
    const auto ls = static_cast<int32_t>(j.outputSize.width);
    // The background id and size are those left by SetBackgroundFromAS, which therefore has to
    // succeed before this call.
    return kHandle.Call(this, format, j.source, j.sourceSize, j.degrees, j.region,
                        static_cast<int32_t>(m_backgroundId), m_backgroundSize, j.y, j.u, j.v, ls, ls / 2,
                        j.outputSize, j.mask);
}

bool CBackgroundReplace_EZU_Api::Init(uint32_t option) {
    // The mode is set first, and a refused option leaves the module unopened.
    return SetMode(option) && EnsureOpen();
}

TvnSize CBackgroundReplace_EZU_Api::SourceSize(TvnSize rect) const {
    // Clearing the lowest bit drops the last column or row of an odd side: 641 x 361 becomes 640 x
    // 360.
    return {rect.width & ~1u, rect.height & ~1u};
}

TvnSize CBackgroundReplace_EZU_Api::OutputSize(TvnSize rect) const {
    // The library call takes a single size for source and output, so the two have to be equal.
    return SourceSize(rect);
}

bool CBackgroundReplace_EZU_Api::SetBackgroundPicture(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                      int32_t lumaStride, int32_t chromaStride,
                                                      TvnSize size) {
    return SetBackgroundImage_I420(y, u, v, lumaStride, chromaStride, size);
}

bool CBackgroundReplace_EZU_Api::CutOut(uint32_t format, const Job& j) {
    const auto ls = static_cast<int32_t>(j.outputSize.width);
    return kReplaceAndExtract.Call(this, format, j.source, j.sourceSize, j.degrees, j.region, m_backgroundId,
                                   m_backgroundSize, j.y, j.u, j.v, ls, ls / 2, j.mask);
}

// --- the handler ----------------------------------------------------------------------------

int32_t CVirtualASBackgroundHandler::Create(uint32_t type, uint32_t option,
                                            IVirtualASBackgroundHandler** out) {
    return CreateTvnInterface<CVirtualASBackgroundHandler>(
        IID_IVirtualASBackgroundHandler, out,
        [&](CVirtualASBackgroundHandler& node) { return node.Init(type, option); });
}

CVirtualASBackgroundHandler::~CVirtualASBackgroundHandler() {
    m_bRegionKnown = false;
    Uninit();
    m_cutOut.reset();
    m_type = 0;
    m_pictureAllocator.Reset();
    m_maskAllocator.Reset();
    m_backdrop.reset();
    m_asFrameHelper.Close();
    m_lastPicture.Reset();
}

int32_t CVirtualASBackgroundHandler::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVirtualASBackgroundHandler))
        return CopyOut(static_cast<IVirtualASBackgroundHandler*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputGuard)) return CopyOut(static_cast<IASInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASOutput)) return CopyOut(static_cast<IASOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CVirtualASBackgroundHandler::Init(uint32_t type, uint32_t option) {
    // The type selects the cut-out class and the option is handed to its Init; both are checked
    // before anything is made.
    if (type > 1 || option > 2) return false;
    m_type = type;
    return MakeCutOutOfType(type, option);
}

std::unique_ptr<CASCutOut> CVirtualASBackgroundHandler::MakeCutOut(uint32_t type) {
    // Every type other than 0 leads to the replacing class, so callers first limit the type to 0
    // and 1.
    if (type == 0) return std::make_unique<CBackgroundExtractApi>();
    return std::make_unique<CBackgroundReplace_EZU_Api>();
}

bool CVirtualASBackgroundHandler::MakeCutOutOfType(uint32_t type, uint32_t option) {
    // The new object knows neither background nor backdrop, so the first camera frame after a
    // change of type hands both over again.
    m_cutOut = MakeCutOut(type);
    // A module object that fails to open stays, and every later use fails at once.
    return m_cutOut && m_cutOut->Init(option);
}

int32_t CVirtualASBackgroundHandler::SetRegion(const TvnRect* rect) {
    if (rect == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    // The region is fitted to the size of the last screen-share picture, so the call fails before
    // the first picture has come and again after OnASStop.
    if (!m_lastPicture) return CORVANE_E_FAIL;
    TvnRect fitted{};
    // When no region can be fitted, the one set earlier stays in force.
    if (!QueryRegion(RectSize(GetASFrameValidRect(m_lastPicture.get())), *rect, &fitted))
        return CORVANE_E_FAIL;
    m_region = fitted;
    m_bRegionKnown = true;
    return CORVANE_OK;
}

int32_t CVirtualASBackgroundHandler::GetRegion(TvnRect* out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    // Having no region yet is not an error: the caller gets an empty rectangle and CORVANE_FALSE.
    if (!m_bRegionKnown) {
        *out = {};
        return CORVANE_FALSE;
    }
    *out = m_region;
    return CORVANE_OK;
}

int32_t CVirtualASBackgroundHandler::SetType(uint32_t type, uint32_t option) {
    if (type > 1) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    // Asking for the current type keeps the working object together with its loaded background.
    if (option > 2 || type == m_type) return CORVANE_OK;
    // The old object is destroyed before its successor is made, so the two do not exist side by
    // side.
    m_cutOut.reset();
    m_type = type;
    return MakeCutOutOfType(type, option) ? CORVANE_OK : CORVANE_E_FAIL;
}

// Only stores the request; CutOut applies it with the next camera frame, and just for type 0.
int32_t CVirtualASBackgroundHandler::SetBackdrop(const BackdropColour* backdrop) {
    CAutoLock hold(&m_lock);
    if (backdrop != nullptr) {
        if (!m_backdrop) m_backdrop = std::make_unique<BackdropColour>();
        *m_backdrop = *backdrop;
    } else {
        m_backdrop.reset();
    }
    // Tells a caller who passed null, which asks for a learned colour, from one who has not called
    // at all.
    m_bBackdropGiven = true;
    return CORVANE_OK;
}

int32_t CVirtualASBackgroundHandler::DeliverCursor(IContainer* cursor) {
    CASOutput::DeliverCursor(cursor);
    return CORVANE_OK;
}

int32_t CVirtualASBackgroundHandler::DeliverAS(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    IContainer* converted = nullptr;
    // When the conversion fails, the previous picture stays as the background and the frame is
    // still sent on below.
    if (m_asFrameHelper.ConvertToVideoFrame(frame, &converted) && converted != nullptr) {
        CTvnPtr<IContainer> picture(converted);
        // The lock covers only the exchange of the pointer; the conversion is finished by then.
        CAutoLock hold(&m_lock);
        m_lastPicture = std::move(picture);
    }
    const CTvnPtr<IContainer> tagged = CopyOfFrame(frame);
    if (!tagged) return CORVANE_OK;
    // Emit gives its output frames new ids, so the original id travels in an item of its own,
    // which ReadShareId looks up.
    tagged->SetUInt32(ASKEY_BACKGROUND_FRAME_ID, GetASFrameId(frame));
    tagged->Lock();
    CASOutput::Deliver(tagged.get());
    return CORVANE_OK;
}

int32_t CVirtualASBackgroundHandler::OnASStop() {
    CAutoLock hold(&m_lock);
    // With the picture gone CutOut gives null and camera frames pass unchanged. The region is kept
    // and applies again once a new picture arrives.
    m_lastPicture.Reset();
    return CORVANE_OK;
}

int32_t CVirtualASBackgroundHandler::DeliverVideo(IContainer* frame) {
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return CORVANE_E_INVALIDARG;
    CTvnPtr<IContainer> output;
    {
        // The lock ends with this block, so the receivers called by Deliver do not run under it.
        CAutoLock hold(&m_lock);
        output = CutOut(frame);
    }
    CVideoOutput::Deliver(output ? output.get() : frame);
    return CORVANE_OK;
}

CTvnPtr<IContainer> CVirtualASBackgroundHandler::CutOut(IContainer* frame) {
    // Each missing piece means the camera frame goes on uncut: no region set, no screen-share
    // picture, or no cut-out object.
    if (!m_bRegionKnown || !m_lastPicture || !m_cutOut) return {};
    if (m_type == 0) {
        // Type 0 waits for a first SetBackdrop call, even one with null; type 1 has no use for a
        // backdrop.
        if (!m_bBackdropGiven) return {};
        if (!m_cutOut->ApplyBackdrop(frame, m_backdrop.get())) return {};
    }
    // Comes before HandleFrame, whose library call refers to the background by the id and size
    // recorded here.
    if (!m_cutOut->SetBackgroundFromAS(m_lastPicture.get())) return {};
    const ASCutOutTarget target{
        PoolOnFirstUse(&m_pictureAllocator, "CVirtualASBackgroundHandler::m_pAllocator"),
        PoolOnFirstUse(&m_maskAllocator, "CVirtualASBackgroundHandler::m_pAllocatorAlpha"), m_region};
    return m_cutOut->HandleFrame(frame, target);
}

// --- the mixer and the winder ---------------------------------------------------------------

CVirtualASBackgroundPairer::CVirtualASBackgroundPairer(const char* helperName, const char* allocatorName,
                                                       const char* threadName)
    : m_asFrameHelper(helperName, CAsFrameHelper::Mode_ConvertToI420),
      m_allocatorName(allocatorName),
      m_threadName(threadName) {}

CVirtualASBackgroundPairer::~CVirtualASBackgroundPairer() {
    // The worker thread uses the clock, the allocator and the converted picture, so it has to end
    // before they are released.
    StopThread();
    m_clock.Reset();
    m_latestCamera.Reset();
    Uninit();
    m_asFrameHelper.Close();
    m_latestPicture.Reset();
    m_allocator.Reset();
}

int32_t CVirtualASBackgroundPairer::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputGuard)) return CopyOut(static_cast<IASInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASOutput)) return CopyOut(static_cast<IASOutput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CVirtualASBackgroundPairer::Init(IClock* clock) {
    if (clock == nullptr) return false;
    // The smart pointer below takes over a reference without adding one, so one is added here for
    // it.
    clock->AddRef();
    m_clock = CTvnPtr<IClock>(clock);
    {
        CAutoLock hold(&m_lock);
        // Cleared before the thread starts, because Run ends at once when it finds the flag set.
        m_bStop = false;
    }
    return m_thread.Start(&CVirtualASBackgroundPairer::ThreadMain, this, m_threadName);
}

IMemoryBufferAllocator* CVirtualASBackgroundPairer::Allocator() {
    return PoolOnFirstUse(&m_allocator, m_allocatorName);
}

int32_t CVirtualASBackgroundPairer::DeliverCursor(IContainer* cursor) {
    CASOutput::DeliverCursor(cursor);
    return CORVANE_OK;
}

int32_t CVirtualASBackgroundPairer::DeliverAS(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    IContainer* converted = nullptr;
    // A picture that cannot be converted is skipped without an error, and the pairing goes on with
    // the previous one.
    if (!m_asFrameHelper.ConvertToVideoFrame(frame, &converted) || converted == nullptr) return CORVANE_OK;
    CTvnPtr<IContainer> picture(converted);
    CAutoLock hold(&m_lock);
    // Only the newest picture is kept, and one the thread has not taken yet is replaced. Nothing
    // is woken here: the thread finds it on its next timed pass.
    m_latestPicture = std::move(picture);
    return CORVANE_OK;
}

int32_t CVirtualASBackgroundPairer::DeliverVideo(IContainer* frame) {
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return CORVANE_E_INVALIDARG;
    frame->AddRef();
    CTvnPtr<IContainer> camera(frame);
    CAutoLock hold(&m_lock);
    // Holds a reference to the producer's own frame, not a copy. As with pictures, a newer frame
    // replaces one not yet taken.
    m_latestCamera = std::move(camera);
    return CORVANE_OK;
}

int32_t CVirtualASBackgroundPairer::OnVideoStop() {
    CAutoLock hold(&m_lock);
    m_latestCamera.Reset();
    return CORVANE_OK;
}

void CVirtualASBackgroundPairer::OnFinalRelease() {
    // Run calls the virtual Pair, which belongs to the derived class. By the time the base
    // destructor runs that part is gone, so the thread is stopped while the object is still whole.
    StopThread();
}

void CVirtualASBackgroundPairer::StopThread() {
    {
        CAutoLock hold(&m_lock);
        // Set under the lock, so the thread cannot test the flag, miss the change and then sleep
        // through the wake-up.
        m_bStop = true;
        m_wake.WakeAll();
    }
    // Joined after the lock is let go: the thread needs that lock to return from its sleep and see
    // the flag, and would otherwise never end.
    m_thread.Join();
}

void CVirtualASBackgroundPairer::ThreadMain(void* self) {
    static_cast<CVirtualASBackgroundPairer*>(self)->Run();
}

// Each pass sleeps, takes over what has arrived and emits. The lock is held at the top of every
// pass and given up during the sleep and during Emit, so producers do not wait for the library's
// work.
void CVirtualASBackgroundPairer::Run() {
    CTvnPtr<IContainer> camera;
    CTvnPtr<IContainer> picture;
    m_lock.Lock();
    for (;;) {
        // The flag is tested before the sleep, so a stop requested during Emit does not cost a
        // further wait. It is tested again after it, because the sleep gives up the lock and a
        // stop can come in meanwhile.
        if (!m_bStop) m_wake.SleepCS(m_lock, kPassMilliseconds);
        if (m_bStop) break;
        // Moving the frames out leaves the shared members empty, which is how the next pass can
        // tell whether something new has come.
        CTvnPtr<IContainer> newCamera = std::move(m_latestCamera);
        CTvnPtr<IContainer> newPicture = std::move(m_latestPicture);
        m_lock.Unlock();
        // The last frame of each kind is kept when nothing new arrived, so a still screen share is
        // sent again on each pass with the newest camera picture.
        if (newCamera) camera = std::move(newCamera);
        if (newPicture) picture = std::move(newPicture);
        // Nothing goes out until a first picture has come. A missing camera frame is allowed, and
        // the picture then goes out alone.
        if (picture) Emit(picture.get(), camera.get());
        m_lock.Lock();
    }
    m_lock.Unlock();
}

void CVirtualASBackgroundPairer::Emit(IContainer* picture, IContainer* camera) {
    CTvnPtr<IContainer> output = Pair(picture, camera);
    // When pairing is not possible the screen share goes on without the camera. It has to be a
    // copy, since the timestamp and id are written to it and the same picture may be used on the
    // next pass.
    if (!output) output = CopyOfFrame(picture);
    if (!output) return;
    // One picture can go out many times, so each output gets the current time and an id of its
    // own.
    SetASFrameTimestamp(output.get(), m_clock->Now());
    SetASFrameId(output.get(), ++m_frameCounter);
    output->Lock();
    CASOutput::Deliver(output.get());
}

namespace {

// The screen-share picture's id tag as the library takes it.
struct ShareId {
    // Tells a missing tag from a real id of 0, as `value` is 0 in both cases.
    bool found = false;
    int32_t value = 0;
};

ShareId ReadShareId(IContainer* picture) {
    uint32_t id = 0;
    const bool found = picture->GetUInt32(ASKEY_BACKGROUND_FRAME_ID, &id) == CORVANE_OK;
    return {found, found ? static_cast<int32_t>(id) : 0};
}

// What both pairing steps read first: the picture's tag, the camera picture and its mask.
struct PairInputs {
    ShareId id;
    CameraSource camera;
    CameraMask mask;
};

bool ReadPair(IContainer* picture, IContainer* camera, PairInputs* out) {
    // False makes Pair return null, and Emit falls back to the plain picture.
    if (camera == nullptr) return false;
    out->id = ReadShareId(picture);
    // The order matters: FindMask measures the record against the size that LocateCamera has just
    // filled in.
    return LocateCamera(camera, &out->camera) && FindMask(camera, out->camera.size, &out->mask);
}

template <class Node>
int32_t CreatePairer(IClock* clock, ITvnUnknown** out) {
    return CreateTvnInterface<Node>(IID_ITvnUnknown, out, [clock](Node& node) { return node.Init(clock); });
}

}  // namespace

// The base keeps these pointers and uses the names later, at the first allocation and at the start
// of the thread, so they have to be literals or live as long as the object.
CVirtualASBackgroundMixer::CVirtualASBackgroundMixer()
    : CVirtualASBackgroundPairer("CVirtualASBackgroundMixer::m_asFrameHelper",
                                 "CVirtualASBackgroundMixer::m_pAllocatorAs", "vx.asbg.mix") {}

int32_t CVirtualASBackgroundMixer::Create(IClock* clock, ITvnUnknown** out) {
    return CreatePairer<CVirtualASBackgroundMixer>(clock, out);
}

CTvnPtr<IContainer> CVirtualASBackgroundMixer::Pair(IContainer* picture, IContainer* camera) {
    PairInputs in;
    if (!ReadPair(picture, camera, &in)) return {};
    const ShareId& id = in.id;
    const CameraSource& c = in.camera;
    const CameraMask& mask = in.mask;
    SharePlanes share;
    if (!LocateShare(GetASFrameData(picture), picture, &share)) return {};
    uint8_t* block = nullptr;
    // The block is as large as the whole picture's data, so planes at the same offsets as in the
    // picture fit into it.
    const CTvnPtr<IMemoryBuffer> buffer = AllocBlock(Allocator(), GetASFrameDataSize(picture), &block);
    if (!buffer) return {};
    SharePlanes o;
    // The result needs no check: the same picture passed above and the block is not null.
    LocateShare(block, picture, &o);  // the output is laid out as the picture is

    // mask.data points at the start of the record, header included, so the chosen members must be
    // those that expect this header's length.
    const MixFamily& f = mask.longHeader ? kMixLong : kMixShort;
    if (!f.Call(this, c.format, c.at, c.size, share.y, share.u, share.v, share.lumaStride, share.chromaStride,
                share.rect, id.found, id.value, c.degrees, mask.data, o.y, o.u, o.v, o.lumaStride,
                o.chromaStride))
        return {};

    // Starts from an empty container, so only the items describing the layout are taken from the
    // picture. Its id tag is not among them, as it has already been handed to the library.
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> frame(made);
    const TvnSize size = GetASFrameSize(picture);
    const TvnSize pictureSize = GetASFramePictureSize(picture);
    const TvnSize sourceSize = GetASFrameSourceSize(picture);
    SetASFrameBuffer(made, buffer.get());
    SetASFrameFormat(made, GetASFrameFormat(picture));
    SetASFrameFormatFlag(made, GetASFrameFormatFlag(picture));
    SetASFrameSize(made, size.width, size.height);
    SetASFrameValidRect(made, GetASFrameValidRect(picture));
    SetASFramePictureSize(made, pictureSize.width, pictureSize.height);
    SetASFrameSourceSize(made, sourceSize.width, sourceSize.height);
    // Returned without a lock, because Emit still has to write the timestamp and the id.
    return frame;
}

CVirtualASBackgroundWinder::CVirtualASBackgroundWinder()
    : CVirtualASBackgroundPairer("CVirtualASBackgroundWinder::m_asFrameHelper",
                                 "CVirtualASBackgroundWinder::m_pAllocatorAlpha", "vx.asbg.wind") {}

int32_t CVirtualASBackgroundWinder::Create(IClock* clock, ITvnUnknown** out) {
    return CreatePairer<CVirtualASBackgroundWinder>(clock, out);
}

CTvnPtr<IContainer> CVirtualASBackgroundWinder::Pair(IContainer* picture, IContainer* camera) {
    PairInputs in;
    if (!ReadPair(picture, camera, &in)) return {};
    const ShareId& id = in.id;
    const CameraSource& c = in.camera;
    const CameraMask& mask = in.mask;
    CTvnPtr<IContainer> person;
    // A camera frame with a long-header record is attached as it is. For a short one the library
    // writes a new record, which goes onto a copy of the camera frame.
    if (mask.longHeader) {
        camera->AddRef();
        person = CTvnPtr<IContainer>(camera);
    } else {
        SharePlanes share;
        uint32_t bytes = 0;
        uint8_t* record = nullptr;
        if (!LocateShare(GetASFrameData(picture), picture, &share) || !MaskRecordSize(c.size, &bytes))
            return {};
        // Sized by the camera's valid rectangle, which is what FindMask would measure this record
        // against.
        const CTvnPtr<IMemoryBuffer> made = AllocBlock(Allocator(), bytes, &record);
        if (!made) return {};
        if (!kWind.Call(this, c.format, c.at, c.size, share.y, share.u, share.v, share.lumaStride,
                        share.chromaStride, share.rect, id.found, id.value, c.degrees, mask.data, record))
            return {};
        // The camera frame itself stays unchanged, since Run may pair it again on the next pass.
        person = CopyOfFrame(camera);
        if (!person) return {};
        // FindMask looks under this key first, so the short record that came along with the copied
        // items is passed over.
        person->SetUnknown(VFKEY_BACKGROUND_MASK, made.get());
        person->Lock();
    }
    // The picture's pixels are not touched here. The person travels beside them as an item of a
    // copy, and the picture that Run keeps stays as it was.
    CTvnPtr<IContainer> output = CopyOfFrame(picture);
    if (!output) return {};
    output->SetUnknown(ASKEY_PERSON_FRAME, person.get());
    return output;
}

}  // namespace Corvane
