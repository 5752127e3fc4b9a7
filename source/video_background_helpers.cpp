/*
 * Locates, converts, learns from and scales the pictures that background processing works on. The
 * free functions check that a frame can be read, find the first pixel of its rectangle and wrap a
 * result in a new locked frame. The learning helper brings a frame to turned planar RGB and has
 * the library estimate the backdrop from it; CPendingBackdrop holds a given colour, or the wish to
 * learn one, until the library has accepted it. The image helper keeps a picture as a frame, and
 * its FitImage scales a small one to the target's size, through ScalePacked or ScaleToI420
 * depending on the format.
 */
#include "source/video_background_helpers.h"

#include <cmath>
#include <cstring>
#include <new>

#include "source/bitmap_helpers.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/image_kernels.h"
#include "source/memory_block.h"
#include "source/memory_buffer.h"

namespace Corvane {

namespace {

// A range test: it relies on the 24-bit formats, top-down and bottom-up, having neighbouring
// values in the enumeration.
bool Is24Bit(uint32_t format) {
    return format >= VideoPixelFormat_BGR24 && format <= VideoPixelFormat_RGB24VFlip;
}
bool IsBottomUp(uint32_t format) {
    return format == VideoPixelFormat_BGR24VFlip || format == VideoPixelFormat_RGB24VFlip;
}
// Rows of 24-bit pixels are padded to a multiple of 4 bytes: a width of 5 has 15 bytes of pixels
// and a stride of 16, a width of 4 needs no padding and has 12.
int32_t Stride24(uint32_t width) {
    return static_cast<int32_t>((width * 3 + 3) & ~3u);
}

// A new locked frame of the picture in `buffer`.
CTvnPtr<IContainer> NewPictureFrame(IMemoryBuffer* buffer, uint32_t format, const uint32_t* flag, uint32_t width,
                                    uint32_t height) {
    // The container is filled first and locked last. A null `flag` leaves the format flag unset,
    // which the callers use for packed RGB pictures.
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> frame(made);
    SetVideoFrameBuffer(made, buffer);
    SetVideoFrameFormat(made, format);
    if (flag != nullptr) SetVideoFrameFormatFlag(made, *flag);
    SetVideoFrameSize(made, width, height);
    SetVideoFrameTimestamp(made, 0);
    made->Lock();
    return frame;
}

}  // namespace

// Adds to the general validation a length check for 24-bit pictures, whose padded rows can need
// more bytes than the buffer holds. Other formats pass on the validation alone.
bool IsReadableVideoFrame(IContainer* frame) {
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return false;
    const uint32_t format = GetVideoFrameFormat(frame);
    const TvnSize size = GetVideoFrameSize(frame);
    return !Is24Bit(format) || GetVideoFrameDataSize(frame) >= VideoFrameBytesRead(format, size.width, size.height);
}

// The flag is carried over only from a YUV source. An RGB source yields 0, whatever flag its frame
// had. The first comparison relies on the formats from I420 to UYVY being neighbours in the
// enumeration.
uint32_t ProcessedFormatFlag(uint32_t format, uint32_t flag) {
    const bool yuv = (format >= VideoPixelFormat_I420 && format <= VideoPixelFormat_UYVY) ||
                     format == VideoPixelFormat_NV12 || format == VideoPixelFormat_NV21;
    return yuv ? flag : 0;
}

// Builds the output frame from the input's items, so that what earlier nodes attached travels on.
// The order matters: the items are copied first and the new picture's buffer, format, size and
// rectangle then replace the copied ones.
CTvnPtr<IContainer> MakeProcessedFrame(IContainer* input, IMemoryBuffer* buffer, uint32_t format, uint32_t flag,
                                       TvnSize size, TvnSize rect) {
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> frame(made);
    if (input->CopyAllItems(made) != CORVANE_OK) return {};
    // The copy would otherwise carry the input's repeated mark over to a picture that has just
    // been made.
    made->DeleteItem(VFKEY_REPEATED);
    SetVideoFrameBuffer(made, buffer);
    SetVideoFrameFormat(made, format);
    SetVideoFrameFormatFlag(made, flag);
    SetVideoFrameSize(made, size.width, size.height);
    // The rectangle starts at 0,0 because the processed picture holds only the input's rectangle,
    // not what surrounded it; `rect` may be smaller than `size` when the output is padded.
    SetVideoFrameValidRect(made, TvnRect{0, 0, static_cast<int32_t>(rect.width), static_cast<int32_t>(rect.height)});
    made->Lock();
    return frame;
}

// Finds where the rectangle's first pixel lies and the strides to read on from there. Planar and
// semi-planar formats fill the plane pointers, packed ones `packed` and its stride. No bounds are
// checked: the rectangle must lie inside the picture, which callers make sure of by validating the
// frame first.
PictureSourceAt LocatePictureSource(const uint8_t* data, uint32_t format, TvnSize size, const TvnRect& rect) {
    PictureSourceAt s;
    const uint32_t w = size.width, h = size.height;
    const auto x = static_cast<uint32_t>(rect.x), y = static_cast<uint32_t>(rect.y);
    switch (format) {
        case VideoPixelFormat_I420:
        case VideoPixelFormat_YV12: {
            // I420PlanesAt takes a writable pointer, hence the cast; the planes are only stored
            // here, not written.
            const I420PlanesAt p(const_cast<uint8_t*>(data), w, h, x, y);
            const bool yv12 = format == VideoPixelFormat_YV12;
            s.y = p.y;
            // YV12 stores V before U, so the plane found in U's place is V. After the swap the
            // algorithms can treat both formats as I420.
            s.u = yv12 ? p.v : p.u;
            s.v = yv12 ? p.u : p.v;
            s.lumaStride = p.lumaStride;
            s.chromaStride = p.chromaStride;
            break;
        }
        case VideoPixelFormat_NV12:
        case VideoPixelFormat_NV21:
            s.y = data + size_t{y} * w + x;
            // The interleaved chroma follows the luma, with half as many rows of the same stride.
            // One U,V pair of two bytes serves two pixels, so the byte offset is x made even. At
            // 640x480 with x 11 and y 6 it is 307200 + 3 * 640 + 10 = 309130.
            s.u = data + size_t{w} * h + size_t{y / 2} * w + (x & ~1u);
            s.lumaStride = static_cast<int32_t>(w);
            break;
        case VideoPixelFormat_YUY2:
        case VideoPixelFormat_UYVY:
            s.packedStride = static_cast<int32_t>(w * 2);
            s.packed = data + size_t{y} * s.packedStride + size_t{x} * 2;
            break;
        case VideoPixelFormat_BGR24:
        case VideoPixelFormat_RGB24:
            s.packedStride = static_cast<int32_t>((w * 3 + 3) & ~3u);
            s.packed = data + size_t{y} * s.packedStride + size_t{x} * 3;
            break;
        case VideoPixelFormat_BGR24VFlip:
        case VideoPixelFormat_RGB24VFlip: {
            const auto stride = static_cast<int32_t>((w * 3 + 3) & ~3u);
            // The picture's top row is stored last, so row y is found at h - 1 - y: with a height
            // of 4, row 1 is the stored row 2. The negative stride then walks the rows from top to
            // bottom.
            s.packed = data + size_t{h - 1 - y} * stride + size_t{x} * 3;
            s.packedStride = -stride;
            break;
        }
        case VideoPixelFormat_BGRA32:
        case VideoPixelFormat_RGBA32:
            s.packedStride = static_cast<int32_t>(w * 4);
            s.packed = data + size_t{y} * s.packedStride + size_t{x} * 4;
            break;
        // An unknown format leaves the result as it was constructed; the caller has to refuse the
        // format itself.
        default:
            break;
    }
    return s;
}

// --- the backdrop-learning helper -----------------------------------------------------------

int32_t CVideoBackgroundExtractHelper::Create(IVideoBackgroundExtractHelper** out) {
    return CreateTvnInterface<CVideoBackgroundExtractHelper>(IID_IVideoBackgroundExtractHelper, out, TvnNoInit{});
}

int32_t CVideoBackgroundExtractHelper::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVideoBackgroundExtractHelper))
        return CopyOut(static_cast<IVideoBackgroundExtractHelper*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Converts the frame's valid rectangle to three planes of equal size, then turns them by the
// frame's rotation. `out` is written only at the end, so a failure leaves it untouched. The
// rectangle handed out marks the picture within the padded planes, in turned coordinates.
bool CVideoBackgroundExtractHelper::PreparePlanarRgb(IContainer* frame, PlanarRgbPicture* out) {
    if (frame == nullptr || !IsReadableVideoFrame(frame)) return false;
    const uint32_t format = GetVideoFrameFormat(frame);
    const uint32_t flag = GetVideoFrameFormatFlag(frame);
    const TvnSize size = GetVideoFrameSize(frame);
    const TvnRect r = GetVideoFrameValidRect(frame);
    const uint32_t rotation = GetVideoFrameRotation(frame);
    if (!IsValidRotation(rotation)) return false;
    uint8_t* data = GetVideoFrameData(frame);
    const uint32_t w = size.width, h = size.height;
    const uint32_t x = static_cast<uint32_t>(r.x), y = static_cast<uint32_t>(r.y);
    const uint32_t rw = static_cast<uint32_t>(r.width), rh = static_cast<uint32_t>(r.height);

    // Both sides are padded to a multiple of 16, so a 100x50 rectangle gets planes of 112x64, or
    // 7168 bytes each.
    uint32_t W = static_cast<uint32_t>(AlignUp(rw, 16)), H = static_cast<uint32_t>(AlignUp(rh, 16));
    const size_t plane = size_t{W} * H;
    // The trailing parentheses zero the block, so the padding right of and below the picture is
    // black rather than leftover memory. A failed allocation gives null instead of throwing.
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[plane * 3]());
    if (!block) return false;
    uint8_t* R = block.get();
    uint8_t* G = R + plane;
    uint8_t* B = G + plane;
    const int32_t stride = static_cast<int32_t>(W);
    const int option = flag == 0 ? 1 : 0;  // the conversions take the opposite sense of the flag

    bool converted = false;
    switch (format) {
        case VideoPixelFormat_I420:
        case VideoPixelFormat_YV12: {
            const I420PlanesAt p(data, w, h, x, y);
            const bool yv12 = format == VideoPixelFormat_YV12;
            // For YV12 the second and third plane change places, as V is stored first there.
            converted = ConvertI420ToRgbPlanar(option, p.y, yv12 ? p.v : p.u, yv12 ? p.u : p.v, p.lumaStride,
                                               p.chromaStride, R, G, B, stride, rw, rh);
            break;
        }
        case VideoPixelFormat_YUY2:
        case VideoPixelFormat_UYVY: {
            const uint8_t* src = data + size_t{y} * w * 2 + size_t{x} * 2;
            const int32_t s = static_cast<int32_t>(w * 2);
            converted = format == VideoPixelFormat_YUY2
                            ? ConvertYuy2ToRgbPlanar(option, src, s, R, G, B, stride, rw, rh)
                            : ConvertUyvyToRgbPlanar(option, src, s, R, G, B, stride, rw, rh);
            break;
        }
        case VideoPixelFormat_NV12:
        case VideoPixelFormat_NV21: {
            const uint8_t* srcY = data + size_t{y} * w + x;
            // The same chroma offset as in LocatePictureSource: half the rows down and x rounded
            // down to a whole U,V pair.
            const uint8_t* srcC = data + size_t{w} * h + size_t{y / 2} * w + (x & ~1u);
            const int32_t s = static_cast<int32_t>(w);
            converted = format == VideoPixelFormat_NV12
                            ? ConvertNv12ToRgbPlanar(option, srcY, srcC, s, R, G, B, stride, rw, rh)
                            : ConvertNv21ToRgbPlanar(option, srcY, srcC, s, R, G, B, stride, rw, rh);
            break;
        }
        case VideoPixelFormat_BGR24:
        case VideoPixelFormat_BGR24VFlip:
        case VideoPixelFormat_RGB24:
        case VideoPixelFormat_RGB24VFlip: {
            const int32_t s = Stride24(w);
            // A bottom-up picture is entered at the stored row that holds row y, counted from the
            // end, and read with a negative stride, so that the planes come out top-down.
            const uint8_t* src = IsBottomUp(format) ? data + size_t{h - 1 - y} * s + size_t{x} * 3
                                                    : data + size_t{y} * s + size_t{x} * 3;
            const int32_t signedStride = IsBottomUp(format) ? -s : s;
            const bool bgr = format == VideoPixelFormat_BGR24 || format == VideoPixelFormat_BGR24VFlip;
            converted = bgr ? ConvertBgr24ToRgbPlanar(src, signedStride, R, G, B, stride, rw, rh)
                            : ConvertRgb24ToRgbPlanar(src, signedStride, R, G, B, stride, rw, rh);
            break;
        }
        case VideoPixelFormat_BGRA32: {
            const uint8_t* src = data + size_t{y} * w * 4 + size_t{x} * 4;
            converted = ConvertBgra32ToRgbPlanar(src, static_cast<int32_t>(w * 4), R, G, B, stride, rw, rh);
            break;
        }
        default:
            return false;  // RGBA32, I420A and unknown formats are not prepared
    }
    if (!converted) return false;

    TvnRect rect{0, 0, static_cast<int32_t>(rw), static_cast<int32_t>(rh)};
    // RotateRect changes W and H in place, swapping them for a quarter turn. The turning below
    // still needs the sizes and the stride from before that.
    const uint32_t plainW = W, plainH = H;
    RotateRect(static_cast<int32_t>(rotation), &W, &H, &rect);
    if (rotation != 0) {
        // The turn needs a second block, as source and destination overlap in no usable way. The
        // same `plane` size serves it, because W times H does not change when the two are swapped.
        // This block is not left partly filled in `out` if the turn fails.
        std::unique_ptr<uint8_t[]> turned(new (std::nothrow) uint8_t[plane * 3]());
        if (!turned) return false;
        uint8_t* tR = turned.get();
        if (!RotateRgbPlanar(static_cast<int>(rotation), R, G, B, static_cast<int32_t>(plainW), plainW, plainH, tR,
                             tR + plane, tR + 2 * plane, static_cast<int32_t>(W), W, H))
            return false;
        block = std::move(turned);
    }
    out->block = std::move(block);
    out->width = W;
    out->height = H;
    out->rect = rect;
    return true;
}

// The shared body of LearnBackdrop and LearnBackdropStrict, which differ only in the library
// operation that `kind` picks. The operation gets the whole padded planes, not the rectangle
// within them. The control value arrives as a signed integer and is stored unsigned;
// CPendingBackdrop::Apply casts it back.
int32_t CVideoBackgroundExtractHelper::Learn(Learning kind, IContainer* frame, BackdropColour* out) {
    if (frame == nullptr || out == nullptr) return CORVANE_E_INVALIDARG;
    PlanarRgbPicture p;
    if (!PreparePlanarRgb(frame, &p)) return CORVANE_E_FAIL;
    out->alpha = 255;
    int32_t value = 0;
    const int32_t s = static_cast<int32_t>(p.width);
    const bool ok = kind == Learning::kPlain
                        ? BackgroundExtractOp3(p.plane(0), p.plane(1), p.plane(2), s, p.width, p.height, &value,
                                               &out->red, &out->green, &out->blue)
                        : BackgroundExtractOp5(p.plane(0), p.plane(1), p.plane(2), s, p.width, p.height, &value,
                                               &out->red, &out->green, &out->blue);
    if (!ok) return CORVANE_E_FAIL;
    out->control = static_cast<uint32_t>(value);
    return CORVANE_OK;
}

int32_t CVideoBackgroundExtractHelper::LearnBackdrop(IContainer* frame, BackdropColour* out) {
    return Learn(Learning::kPlain, frame, out);
}

int32_t CVideoBackgroundExtractHelper::LearnBackdropStrict(IContainer* frame, BackdropColour* out) {
    return Learn(Learning::kStrict, frame, out);
}

int32_t CVideoBackgroundExtractHelper::LearnBackdropAtPoint(IContainer* frame, float x, float y,
                                                            BackdropColour* out) {
    // Written as a negated range test so that a NaN, for which every comparison is false, is
    // refused as well.
    if (!(x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f)) return CORVANE_E_INVALIDARG;
    if (frame == nullptr || out == nullptr) return CORVANE_E_INVALIDARG;
    PlanarRgbPicture p;
    if (!PreparePlanarRgb(frame, &p)) return CORVANE_E_FAIL;
    out->alpha = 255;
    // The point is given as fractions of the turned valid rectangle, not of the padded planes.
    // With a rectangle 640 wide starting at 0, an x of 0.25 becomes column 160; the cast cuts off
    // any fraction.
    const auto px = static_cast<int32_t>(static_cast<float>(p.rect.width) * x + static_cast<float>(p.rect.x));
    const auto py = static_cast<int32_t>(static_cast<float>(p.rect.height) * y + static_cast<float>(p.rect.y));
    int32_t value = 0;
    if (!BackgroundExtractOp2(px, py, p.plane(0), p.plane(1), p.plane(2), static_cast<int32_t>(p.width), p.width,
                              p.height, &value, &out->red, &out->green, &out->blue))
        return CORVANE_E_FAIL;
    out->control = static_cast<uint32_t>(value);
    return CORVANE_OK;
}

// Uses the variant of the plain operation that also reports a flag. `flag` is written only on
// success, as 0 or 1.
int32_t CVideoBackgroundExtractHelper::LearnBackdropEx(IContainer* frame, uint8_t* flag, BackdropColour* out) {
    if (frame == nullptr || flag == nullptr || out == nullptr) return CORVANE_E_INVALIDARG;
    PlanarRgbPicture p;
    if (!PreparePlanarRgb(frame, &p)) return CORVANE_E_FAIL;
    int32_t value = 0;
    bool alphaFlag = false;
    if (!BackgroundExtractOp3Alpha(p.plane(0), p.plane(1), p.plane(2), static_cast<int32_t>(p.width), p.width,
                                   p.height, &value, &out->red, &out->green, &out->blue, &alphaFlag))
        return CORVANE_E_FAIL;
    out->control = static_cast<uint32_t>(value);
    *flag = alphaFlag ? 1 : 0;
    return CORVANE_OK;
}

// --- the image helper -----------------------------------------------------------------------

void CPendingBackdrop::Set(const BackdropColour* colour) {
    // Null drops a colour given earlier. The request is marked pending in both cases, because null
    // is itself a request: to learn the colour from the next frame.
    if (colour == nullptr) {
        m_colour.reset();
    } else {
        // An existing object is reused, so that only the first colour after a null allocates.
        if (!m_colour) m_colour = std::make_unique<BackdropColour>();
        *m_colour = *colour;
    }
    m_bPending = true;
}

// Called ahead of each frame, and costs nothing once the library has taken the backdrop. A failure
// to learn or to set leaves the request pending, so that the next frame tries again; false tells
// the caller to skip its processing for this frame.
bool CPendingBackdrop::Apply(CVideoProcess& process, IContainer* frame) {
    if (!m_bPending) return true;
    BackdropColour colour;
    if (m_colour) {
        colour = *m_colour;
    } else {
        // A learned colour stays local and is not put into m_colour, so that a retry learns again
        // from the newer frame.
        IVideoBackgroundExtractHelper* made = nullptr;
        if (CVideoBackgroundExtractHelper::Create(&made) != CORVANE_OK) return false;
        const CTvnPtr<IVideoBackgroundExtractHelper> helper(made);
        if (helper->LearnBackdrop(frame, &colour) != CORVANE_OK) return false;
    }
    if (!process.SetBackgroundExtractParams(static_cast<int32_t>(colour.control), colour.red, colour.green,
                                            colour.blue))
        return false;
    // Cleared only here, after the library has accepted the values.
    m_bPending = false;
    return true;
}

CVideoBackgroundImageHelper::~CVideoBackgroundImageHelper() {
    Uninit();
}

void CVideoBackgroundImageHelper::Uninit() {
    m_picture.Reset();
    CVideoProcess::Uninit();
}

// Copies the bitmap into a frame of the helper's own, so the bitmap is not needed afterwards. The
// current picture is replaced only in the last step; any failure before that keeps it.
bool CVideoBackgroundImageHelper::SetImage(const os::gdi::bitmap* bitmap) {
    IMemoryBufferAllocator* pool = nullptr;
    if (!GetAllocator(&pool)) return false;
    // Only the success of GetAllocator matters here, so the reference it gave is returned at once.
    pool->Release();
    int32_t width = 0, height = 0;
    if (!GetBitmapSize(bitmap, &width, &height) || width <= 0 || height <= 0) return false;
    const RgbaBuffer pixels = BitmapToRgba(bitmap);
    if (!pixels) return false;
    // Calculated in 64 bits because the buffer length is a 32-bit value: 40000x30000 pixels need
    // 4800000000 bytes, which would wrap, and are refused by the next line.
    const uint64_t bytes = uint64_t{static_cast<uint32_t>(width)} * 4 * static_cast<uint32_t>(height);
    if (bytes > UINT32_MAX) return false;
    IMemoryBuffer* made = nullptr;
    if (!AllocOutputBuffer(static_cast<uint32_t>(bytes), &made)) return false;
    const CTvnPtr<IMemoryBuffer> buffer(made);
    uint8_t* data = nullptr;
    if (buffer->GetData(&data) != CORVANE_OK || data == nullptr ||
        buffer->SetLength(static_cast<uint32_t>(bytes)) != CORVANE_OK)
        return false;
    CopyRows32(pixels.get(), width * 4, data, width * 4, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    const CTvnPtr<IContainer> frame =
        NewPictureFrame(buffer.get(), VideoPixelFormat_BGRA32, nullptr, static_cast<uint32_t>(width),
                        static_cast<uint32_t>(height));
    if (!frame) return false;
    SetImageFrame(frame.get());
    return true;
}

void CVideoBackgroundImageHelper::SetImageFrame(IContainer* frame) {
    // The smart pointer takes over a reference without adding one, so one is added for it. Doing
    // so before the assignment also keeps the frame alive when the same one is set again.
    if (frame != nullptr) frame->AddRef();
    m_picture = CTvnPtr<IContainer>(frame);
    // FitImage refuses an empty target, so 0x0 never matches one and the next call scales the new
    // picture.
    m_fittedWidth = 0;
    m_fittedHeight = 0;
}

// True with a null `out` means there is nothing new to use: no picture is held, or it was already
// fitted to this target size. A frame in `out` belongs to the caller. False means that the fitting
// failed, and the next call tries it again.
bool CVideoBackgroundImageHelper::FitImage(IContainer* target, IContainer** out) {
    *out = nullptr;
    if (!m_picture) return true;
    IContainer* picture = m_picture.get();
    TvnSize size = GetVideoFrameSize(picture);
    TvnRect rect = GetVideoFrameValidRect(picture);
    const auto rotation = static_cast<int32_t>(GetVideoFrameRotation(picture));
    // Sizes are compared as they appear after rotation, here and for the target below.
    RotateRect(rotation, &size.width, &size.height, &rect);
    // A picture over 16 pixels both ways is handed over with the helper's own reference. The
    // helper then holds none, so later calls return true with a null `out` until another picture
    // is set.
    if (rect.width > 16 && rect.height > 16) {
        *out = m_picture.Detach();  // the algorithm fits a large picture itself
        return true;
    }

    TvnSize targetSize = GetVideoFrameSize(target);
    TvnRect targetRect = GetVideoFrameValidRect(target);
    RotateRect(static_cast<int32_t>(GetVideoFrameRotation(target)), &targetSize.width, &targetSize.height,
               &targetRect);
    const auto tw = static_cast<uint32_t>(targetRect.width), th = static_cast<uint32_t>(targetRect.height);
    if (tw == 0 || th == 0) return false;
    // The caller already received a frame for this size, so it is not scaled again for each
    // target.
    if (tw == m_fittedWidth && th == m_fittedHeight) return true;

    const uint32_t format = GetVideoFrameFormat(picture);
    const bool ok = format >= VideoPixelFormat_BGR24 && format <= VideoPixelFormat_BGRA32
                        ? ScalePacked(picture, rect, tw, th, out)
                        : ScaleToI420(picture, target, tw, th, out);
    if (!ok) return false;
    // Stores the size that was asked for, not the one made: for a target 15 wide ScaleToI420
    // produces 14, and storing 14 would scale again on every call.
    m_fittedWidth = tw;
    m_fittedHeight = th;
    return true;
}

// Scales a packed picture in its own format, turning it first where needed. `rect` is expected in
// turned coordinates, as FitImage passes it, since the crop is taken after the turn.
bool CVideoBackgroundImageHelper::ScalePacked(IContainer* picture, const TvnRect& rect, uint32_t tw, uint32_t th,
                                              IContainer** out) {
    if (!IsReadableVideoFrame(picture)) return false;
    const uint32_t format = GetVideoFrameFormat(picture);
    const bool wide = format == VideoPixelFormat_RGBA32 || format == VideoPixelFormat_BGRA32;
    const uint32_t bpp = wide ? 4 : 3;
    const TvnSize size = GetVideoFrameSize(picture);
    const auto rotation = static_cast<int32_t>(GetVideoFrameRotation(picture));
    const int32_t srcStride = wide ? static_cast<int32_t>(size.width * 4) : Stride24(size.width);
    const uint8_t* src = GetVideoFrameData(picture);
    int32_t readStride = srcStride;
    // Starts at the last stored row, which is the top of the picture, and steps backwards from
    // there.
    if (IsBottomUp(format)) {
        src += size_t{size.height - 1} * srcStride;
        readStride = -srcStride;
    }

    // A turned picture is turned into a buffer of its own first.
    CTvnPtr<IMemoryBuffer> turned;
    if (rotation != 0) {
        uint32_t turnedW = size.width, turnedH = size.height;
        // RotateRect wants a rectangle too, but the caller has already turned the real one; only
        // the sizes are used here.
        TvnRect unused{};
        RotateRect(rotation, &turnedW, &turnedH, &unused);
        const int32_t turnedStride = wide ? static_cast<int32_t>(turnedW * 4) : Stride24(turnedW);
        IMemoryBuffer* made = nullptr;
        if (!AllocOutputBuffer(static_cast<uint32_t>(turnedStride) * turnedH, &made)) return false;
        turned = CTvnPtr<IMemoryBuffer>(made);
        uint8_t* data = nullptr;
        if (turned->GetData(&data) != CORVANE_OK || data == nullptr) return false;
        if (wide)
            RotateCopy32(rotation, src, readStride, size.width, size.height, data, turnedStride, turnedW, turnedH);
        else
            RotateCopy24(rotation, src, readStride, size.width, size.height, data, turnedStride, turnedW, turnedH);
        // The turned copy is stored top-down, so from here on the stride is positive even for a
        // bottom-up source.
        src = data;
        readStride = turnedStride;
    }

    TvnRect crop{};
    // The crop is the part of the source that gets stretched over the whole output of tw by th.
    AspectFitRect(TvnSize{tw, th}, rect, &crop);
    // The row offset is calculated signed, because readStride is negative for a bottom-up picture;
    // an unsigned product would wrap.
    const uint8_t* cropStart = src + static_cast<ptrdiff_t>(crop.y) * readStride + size_t(crop.x) * bpp;
    // The 24-bit case gives the same padding as Stride24: for a width of 5, (120 + 31) / 8 is 18,
    // and clearing the low two bits leaves 16.
    const int32_t outStride = wide ? static_cast<int32_t>(tw * 4) : static_cast<int32_t>(((tw * 24 + 31) / 8) & ~3u);
    IMemoryBuffer* made = nullptr;
    if (!AllocOutputBuffer(static_cast<uint32_t>(outStride) * th, &made)) return false;
    const CTvnPtr<IMemoryBuffer> buffer(made);
    uint8_t* data = nullptr;
    if (buffer->GetData(&data) != CORVANE_OK || data == nullptr ||
        buffer->SetLength(static_cast<uint32_t>(outStride) * th) != CORVANE_OK)
        return false;
    uint8_t* dst = data;
    int32_t dstStride = outStride;
    if (IsBottomUp(format)) {  // the result keeps the picture's row order
        dst += size_t{th - 1} * outStride;
        dstStride = -outStride;
    }
    const auto cw = static_cast<uint32_t>(crop.width), ch = static_cast<uint32_t>(crop.height);
    if (wide)
        ScaleBilinear32(cropStart, readStride, cw, ch, dst, dstStride, tw, th);
    else
        ScaleBilinear24(cropStart, readStride, cw, ch, dst, dstStride, tw, th);
    CTvnPtr<IContainer> frame = NewPictureFrame(buffer.get(), format, nullptr, tw, th);
    if (!frame) return false;
    *out = frame.Detach();
    return true;
}

// Converts the picture to planar YUV under the target's format flag, crops it and scales it into
// an I420 frame that carries the same flag.
bool CVideoBackgroundImageHelper::ScaleToI420(IContainer* picture, IContainer* target, uint32_t tw, uint32_t th,
                                              IContainer** out) {
    const uint32_t flag = GetVideoFrameFormatFlag(target);
    IContainer* made = nullptr;
    if (!Convert(picture, flag, true, &made) || made == nullptr) return false;
    const CTvnPtr<IContainer> converted(made);
    const TvnSize size = GetVideoFrameSize(made);
    const TvnRect rect = GetVideoFrameValidRect(made);
    TvnRect crop{};
    AspectFitRect(TvnSize{tw, th}, rect, &crop);
    // A chroma sample covers two pixels each way, so the crop has to start on an even column and
    // row for luma and chroma to stay aligned; its size and the output's are made even for the
    // same reason. A crop at 3 with a width of 15 becomes one at 2 with a width of 14.
    crop.x &= ~1;
    crop.y &= ~1;
    const uint32_t cw = static_cast<uint32_t>(crop.width) & ~1u, ch = static_cast<uint32_t>(crop.height) & ~1u;
    const uint32_t ow = tw & ~1u, oh = th & ~1u;
    // A side of one pixel has been rounded down to 0 and cannot be scaled.
    if (cw == 0 || ch == 0 || ow == 0 || oh == 0) return false;
    // The converted frame may have either plane order, while the output is always I420; the swap
    // in the ScaleI420 call evens that out.
    const bool yv12 = GetVideoFrameFormat(made) == VideoPixelFormat_YV12;
    const I420PlanesAt src(GetVideoFrameData(made), size.width, size.height, static_cast<uint32_t>(crop.x),
                           static_cast<uint32_t>(crop.y));
    IMemoryBuffer* allocated = nullptr;
    if (!AllocOutputBuffer(ow * oh * 3 / 2, &allocated)) return false;
    const CTvnPtr<IMemoryBuffer> buffer(allocated);
    uint8_t* data = nullptr;
    if (buffer->GetData(&data) != CORVANE_OK || data == nullptr || buffer->SetLength(ow * oh * 3 / 2) != CORVANE_OK)
        return false;
    const I420PlanesAt dst(data, ow, oh);
    if (!ScaleI420(src.y, yv12 ? src.v : src.u, yv12 ? src.u : src.v, src.lumaStride, src.chromaStride, cw, ch, dst.y,
                   dst.u, dst.v, dst.lumaStride, dst.chromaStride, ow, oh))
        return false;
    CTvnPtr<IContainer> frame = NewPictureFrame(buffer.get(), VideoPixelFormat_I420, &flag, ow, oh);
    if (!frame) return false;
    *out = frame.Detach();
    return true;
}

}  // namespace Corvane
