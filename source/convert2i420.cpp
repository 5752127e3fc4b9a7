/*
 * Turns raw video pictures into planar I420 by two routes. ConvertFrameToI420 cuts a valid
 * rectangle out into a buffer of the caller's allocator, while CConvert2I420::Convert takes a
 * whole frame container and can also change its sample range and apply its rotation. Before
 * converting, both compare the buffer's length with VideoFrameBytesRead, so source rows are read
 * only once the buffer is known to be long enough. Convert then uses up to three pool buffers: a
 * temporary one for range adaption, the padded working picture and the turned result. Smart
 * pointers hold the references, so an early return releases what was acquired.
 */
#include "source/convert2i420.h"

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/geometry.h"
#include "source/image_kernels.h"
#include "source/recyclable_memory_buffer.h"

namespace Corvane {

namespace {

constexpr uint32_t kPoolAlignment = 64;

// Rows of 24-bit pixels are padded to a multiple of 4 bytes. For width 5 the sum is 120 + 31 = 151
// bits, which shifts to 18 and masks to 16: 15 pixel bytes and one of padding. The 64-bit
// arithmetic keeps width * 24 from wrapping.
uint64_t Stride24(uint32_t width) {
    return ((uint64_t{width} * 24 + 31) >> 3) & ~uint64_t{3};
}

// Divides instead of masking, so the multiple need not be a power of two, but it must not be 0.
// For 1080 and 16 it computes 1095 / 16 = 68 and returns 1088; a value already on the multiple
// comes back unchanged.
uint32_t RoundUp(uint32_t v, uint32_t multiple) {
    return (v + multiple - 1) / multiple * multiple;
}

// Relies on the RGB formats lying between BGR24 and BGRA32 in the enumeration. Later tests also
// compare format numbers by order to tell BGR from RGB and 24-bit from 32-bit, so renumbering the
// formats would break them together.
bool IsRgb(uint32_t format) {
    return format >= VideoPixelFormat_BGR24 && format <= VideoPixelFormat_BGRA32;
}

// No reference is taken here, so *data may be used only while the caller keeps the buffer alive.
bool Memory(IMemoryBuffer* buffer, uint8_t** data, uint32_t* length) {
    return buffer->GetData(data) == CORVANE_OK && buffer->GetLength(length) == CORVANE_OK && *data != nullptr;
}

// The length arrives in 64 bits so that a width * height * 3 / 2 product can be range-checked
// before it is narrowed. Once the smart pointer has adopted `made`, the later failure paths
// release it. The data pointer is tested here so that DataOf() need not report a failure.
CTvnPtr<IMemoryBuffer> AllocFrom(IMemoryBufferAllocator* allocator, uint64_t length) {
    IMemoryBuffer* made = nullptr;
    if (allocator == nullptr || length == 0 || length > UINT32_MAX ||
        allocator->Alloc(static_cast<uint32_t>(length), &made) != CORVANE_OK || made == nullptr)
        return {};
    CTvnPtr<IMemoryBuffer> buffer(made);
    uint8_t* data = nullptr;
    if (buffer->GetData(&data) != CORVANE_OK || data == nullptr ||
        buffer->SetLength(static_cast<uint32_t>(length)) != CORVANE_OK)
        return {};
    return buffer;
}

// Ignores the result of GetData, so it belongs on buffers that have been through AllocFrom() or
// Memory(), where a non-null pointer was already seen.
uint8_t* DataOf(IMemoryBuffer* buffer) {
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    return data;
}

}  // namespace

// Works in 64 bits so that large dimensions do not wrap before a caller compares the result with
// the buffer's length. Both converters treat 0 as a refusal, which covers unknown formats and
// empty pictures alike.
uint64_t VideoFrameBytesRead(uint32_t format, uint32_t width, uint32_t height) {
    const uint64_t pixels = uint64_t{width} * height;
    switch (format) {
        case VideoPixelFormat_I420:
        case VideoPixelFormat_YV12:
        case VideoPixelFormat_NV12:
        case VideoPixelFormat_NV21:
            return pixels * 3 / 2;
        case VideoPixelFormat_YUY2:
        case VideoPixelFormat_UYVY:
            return pixels * 2;
        case VideoPixelFormat_BGR24:
        case VideoPixelFormat_BGR24VFlip:
        case VideoPixelFormat_RGB24:
        case VideoPixelFormat_RGB24VFlip:
            // The test for 0 keeps height - 1 from wrapping. A 5 x 2 picture needs 16 * 1 + 15 =
            // 31 bytes; asking for 32 would refuse a buffer that ends with its last pixel.
            return height == 0 ? 0 : Stride24(width) * (height - 1) + uint64_t{width} * 3;
        case VideoPixelFormat_RGBA32:
        case VideoPixelFormat_BGRA32:
            return pixels * 4;
        // I420 plus a full-size alpha plane: 4 x 2 pixels take 8 + 2 + 2 + 8 = 20 bytes.
        case VideoPixelFormat_I420A:
            return pixels * 5 / 2;
        default:
            return 0;
    }
}

// --- the valid rectangle to I420 -------------------------------------------------------------------

bool CVideoProcess::ConvertFrameToI420(IMemoryBufferAllocator* allocator, IMemoryBuffer* source, uint32_t format,
                                       uint32_t flag, const TvnSize& size, const TvnRect& rect,
                                       IMemoryBuffer** outBuffer, uint32_t* outFormat, uint32_t* outFlag,
                                       TvnSize* outSize, TvnRect* outRect) {
    if (source == nullptr || outBuffer == nullptr || outFormat == nullptr || outFlag == nullptr ||
        outSize == nullptr || outRect == nullptr)
        return false;
    // Already planar 4:2:0, so the caller gets the source buffer itself with one more reference,
    // and the rectangle is passed on instead of being cropped. YV12 keeps its format number, so
    // the receiver must look at *outFormat for the order of the chroma planes.
    if (format == VideoPixelFormat_I420 || format == VideoPixelFormat_YV12) {
        source->AddRef();
        *outBuffer = source;
        *outFormat = format;
        *outFlag = flag;
        *outSize = size;
        *outRect = rect;
        return true;
    }

    const uint32_t w = size.width, h = size.height;
    // Negative values are ruled out before the casts to unsigned, and the sums are taken in 64
    // bits so they cannot wrap past the test. In a picture 640 wide, x = 600 with width 100 is
    // refused because 700 > 640.
    if (rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0 ||
        uint64_t(rect.x) + uint32_t(rect.width) > w || uint64_t(rect.y) + uint32_t(rect.height) > h)
        return false;
    // A 4:2:0 chroma sample covers 2 x 2 pixels, so an odd last column or row is dropped: 101 x 51
    // becomes 100 x 50. A rectangle one pixel wide or high becomes 0 and fails below.
    const uint32_t rw = uint32_t(rect.width) & ~1u, rh = uint32_t(rect.height) & ~1u;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    const uint64_t read = VideoFrameBytesRead(format, w, h);
    if (rw == 0 || rh == 0 || !Memory(source, &data, &length) || read == 0 || read > length) return false;

    const CTvnPtr<IMemoryBuffer> buffer = AllocFrom(allocator, uint64_t{rw} * rh * 3 / 2);
    if (!buffer) return false;
    const I420PlanesAt dst(DataOf(buffer.get()), rw, rh);
    const size_t x = uint32_t(rect.x), y = uint32_t(rect.y);
    // RGB sources become limited-range samples, which is what flag 0 says they are.
    constexpr int kLimited = 1;
    bool converted = false;
    // The cases move the source pointer to the rectangle's first pixel but keep the stride of the
    // full picture, so the kernels step over what lies outside the rectangle. A format without a
    // case leaves `converted` false.
    switch (format) {
        case VideoPixelFormat_YUY2:
        case VideoPixelFormat_UYVY: {
            const uint8_t* start = data + y * w * 2 + x * 2;
            const auto stride = static_cast<int32_t>(w * 2);
            converted = format == VideoPixelFormat_YUY2
                            ? ConvertYuy2ToI420(start, stride, dst.y, dst.u, dst.v, dst.lumaStride, dst.chromaStride,
                                                rw, rh)
                            : ConvertUyvyToI420(start, stride, dst.y, dst.u, dst.v, dst.lumaStride, dst.chromaStride,
                                                rw, rh);
            break;
        }
        case VideoPixelFormat_BGR24:
        case VideoPixelFormat_BGR24VFlip:
        case VideoPixelFormat_RGB24:
        case VideoPixelFormat_RGB24VFlip: {
            const uint64_t stride24 = Stride24(w);
            const bool bottomUp = format == VideoPixelFormat_BGR24VFlip || format == VideoPixelFormat_RGB24VFlip;
            // A bottom-up picture stores its top row last, so picture row y is memory row h - 1 -
            // y, and the negative stride walks from there towards the start of the buffer. With h
            // = 480 and y = 10, reading begins at memory row 469.
            const uint8_t* start = data + (bottomUp ? h - 1 - y : y) * stride24 + x * 3;
            const auto stride = static_cast<int32_t>(bottomUp ? -int64_t(stride24) : int64_t(stride24));
            converted = format <= VideoPixelFormat_BGR24VFlip
                            ? ConvertBgr24ToI420(start, stride, kLimited, dst.y, dst.u, dst.v, dst.lumaStride,
                                                 dst.chromaStride, rw, rh)
                            : ConvertRgb24ToI420(start, stride, kLimited, dst.y, dst.u, dst.v, dst.lumaStride,
                                                 dst.chromaStride, rw, rh);
            break;
        }
        case VideoPixelFormat_BGRA32:
            converted = ConvertBgra32ToI420(data + y * w * 4 + x * 4, static_cast<int32_t>(w * 4), kLimited, dst.y,
                                            dst.u, dst.v, dst.lumaStride, dst.chromaStride, rw, rh);
            break;
        case VideoPixelFormat_NV12:
        case VideoPixelFormat_NV21: {
            const uint8_t* luma = data + y * w + x;
            // The interleaved chroma plane follows the h luma rows. One chroma row serves two luma
            // rows, hence y / 2, but x is not halved because a two-byte chroma pair spans two
            // pixels. For x = 10, y = 20 this is byte 10 of chroma row 10.
            const uint8_t* chroma = data + size_t{w} * (h + y / 2) + x;
            const auto stride = static_cast<int32_t>(w);
            converted = format == VideoPixelFormat_NV12
                            ? ConvertNv12ToI420(luma, chroma, stride, dst.y, dst.u, dst.v, dst.lumaStride,
                                                dst.chromaStride, rw, rh)
                            : ConvertNv21ToI420(luma, chroma, stride, dst.y, dst.u, dst.v, dst.lumaStride,
                                                dst.chromaStride, rw, rh);
            break;
        }
        default:
            break;
    }
    if (!converted) return false;

    // The local pointer gives up its reference on return, so the caller needs one of its own. The
    // reported flag is 0 for RGB input, matching kLimited, while YUV input keeps its flag because
    // only its layout has changed.
    buffer->AddRef();
    *outBuffer = buffer.get();
    *outFormat = VideoPixelFormat_I420;
    *outFlag = IsRgb(format) ? 0 : flag;
    *outSize = {rw, rh};
    *outRect = {0, 0, int32_t(rw), int32_t(rh)};
    return true;
}

// --- whole frames ----------------------------------------------------------------------------------

CConvert2I420::CConvert2I420(std::string name) : m_name(std::move(name)) {}

// The base class is shut down while the pool is still held, and the pool is let go afterwards.
// Allocator references handed out by GetAllocator() are separate and must be released by their
// holders.
CConvert2I420::~CConvert2I420() {
    CVideoProcess::Uninit();
    m_pool.Reset();
}

bool CConvert2I420::GetAllocator(IMemoryBufferAllocator** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    // m_pool is assigned only after creation has succeeded, so a failure leaves it empty and the
    // next call tries again. The unguarded test and assignment are why the object must stay on one
    // thread.
    if (!m_pool) {
        IMemoryBufferAllocator* made = nullptr;
        if (CreateRecyclableMemoryBufferAllocator(kPoolAlignment, m_name.c_str(), &made) != CORVANE_OK ||
            made == nullptr)
            return false;
        m_pool = CTvnPtr<IMemoryBufferAllocator>(made);
    }
    // This reference belongs to the caller, in addition to the one m_pool keeps.
    m_pool->AddRef();
    *out = m_pool.get();
    return true;
}

bool CConvert2I420::AllocOutputBuffer(uint32_t length, IMemoryBuffer** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    IMemoryBufferAllocator* pool = nullptr;
    if (!GetAllocator(&pool)) return false;
    // Adopts the reference from GetAllocator() so that it is released on return; m_pool keeps the
    // pool itself alive. Unlike Alloc(), this method does not set the new buffer's length.
    const CTvnPtr<IMemoryBufferAllocator> held(pool);
    return pool->Alloc(length, out) == CORVANE_OK && *out != nullptr;
}

// The pool-backed form of AllocFrom() that Convert uses for its pictures. An empty pointer means
// that either the pool or the buffer could not be had.
CTvnPtr<IMemoryBuffer> CConvert2I420::Alloc(uint64_t length) {
    IMemoryBufferAllocator* pool = nullptr;
    if (!GetAllocator(&pool)) return {};
    const CTvnPtr<IMemoryBufferAllocator> held(pool);
    return AllocFrom(pool, length);
}

bool CConvert2I420::Convert(IContainer* frame, uint32_t targetFlag, bool rotate, IContainer** out) {
    if (frame == nullptr || out == nullptr) return false;
    *out = nullptr;
    void* object = nullptr;
    if (frame->GetUnknown(VFKEY_BUFFER, IID_IMemoryBuffer, &object) != CORVANE_OK || object == nullptr) return false;
    // Adopts the reference that GetUnknown returned, so the source pixels stay alive until Convert
    // returns.
    const CTvnPtr<IMemoryBuffer> source(static_cast<IMemoryBuffer*>(object));
    const uint32_t format = GetVideoFrameFormat(frame);
    const uint32_t flag = GetVideoFrameFormatFlag(frame);
    uint32_t rotation = GetVideoFrameRotation(frame);
    // An invalid rotation counts as none: the picture is not turned, and a newly built frame
    // carries 0 in its place.
    if (!IsValidRotation(rotation)) rotation = 0;

    const bool yuv420 = format == VideoPixelFormat_I420 || format == VideoPixelFormat_YV12;
    const bool convert = !yuv420 || flag != targetFlag;
    const bool turn = rotate && rotation != 0;
    // Returned before the size and length are looked at, since no pixel is touched. Past this
    // point at least one of `convert` and `turn` is true, which the choice of the working buffer
    // depends on.
    if (!convert && !turn) {
        frame->AddRef();
        *out = frame;
        return true;
    }

    const TvnSize size = GetVideoFrameSize(frame);
    const uint32_t w = size.width, h = size.height;
    TvnRect rect = GetVideoFrameValidRect(frame);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    const uint64_t read = VideoFrameBytesRead(format, w, h);
    if (w == 0 || h == 0 || !Memory(source.get(), &data, &length) || read == 0 || read > length) return false;
    // W x H is the size of the output buffer, not of the picture. Without turning, 101 x 50
    // becomes 102 x 50; with turning, 1918 x 1078 becomes 1920 x 1088. The valid rectangle still
    // tells which part is picture.
    uint32_t W = turn ? RoundUp(w, 16) : RoundUp(w, 2);
    uint32_t H = turn ? RoundUp(h, 16) : RoundUp(h, 2);
    const uint32_t ew = w & ~1u, eh = h & ~1u;  // the area converted
    const size_t plane = size_t{w} * h;
    const bool swapped = format == VideoPixelFormat_YV12;
    const uint8_t* srcY = data;
    // The chroma planes follow the luma plane, a quarter of its size each, and YV12 stores V
    // first. For 4 x 2 pixels the plane is 8 bytes, so I420 has U at 8 and V at 10, and YV12 the
    // reverse. Swapping the pointers here lets the code below treat both formats alike.
    const uint8_t* srcU = data + (swapped ? plane * 5 / 4 : plane);
    const uint8_t* srcV = data + (swapped ? plane : plane * 5 / 4);
    const auto srcLuma = static_cast<int32_t>(w), srcChroma = static_cast<int32_t>(w / 2);

    // The working picture: the frame's own buffer, or a W x H one from the pool.
    CTvnPtr<IMemoryBuffer> working;
    // Without conversion the frame must need turning, so this applies when its size is already a
    // multiple of 16. The source is then merely read: the rotation writes into a buffer of its
    // own, and the frame's pixels stay unchanged.
    if (!convert && W == w && H == h) {
        working = source;
    } else {
        working = Alloc(uint64_t{W} * H * 3 / 2);
        if (!working) return false;
        const I420PlanesAt dst(DataOf(working.get()), W, H);
        bool done = false;
        // The range is already right and the copy serves to gain the 16-aligned padding for the
        // rotation. A YV12 source leaves here in I420 plane order because srcU and srcV were
        // swapped above.
        if (!convert) {
            CopyI420(srcY, srcLuma, srcU, srcChroma, srcV, srcChroma, dst.y, dst.lumaStride, dst.u, dst.chromaStride,
                     dst.v, dst.chromaStride, ew, eh);
            done = true;
        } else if (yuv420) {
            done = targetFlag == 0   ? ColorAdaptI420Mode0(srcY, srcU, srcV, srcLuma, srcChroma, dst.y, dst.u, dst.v,
                                                           dst.lumaStride, dst.chromaStride, ew, eh)
                   : targetFlag == 1 ? ColorAdaptI420Mode1(srcY, srcU, srcV, srcLuma, srcChroma, dst.y, dst.u, dst.v,
                                                           dst.lumaStride, dst.chromaStride, ew, eh)
                                     : false;
        } else if (IsRgb(format)) {
            // Option 1 asks the kernels for limited range, as kLimited does above, and target flag
            // 0 selects it. RGB thus reaches the wanted range in one step, without a temporary
            // picture.
            const int option = targetFlag == 0 ? 1 : 0;
            const bool bottomUp = format == VideoPixelFormat_BGR24VFlip || format == VideoPixelFormat_RGB24VFlip;
            // 32-bit rows need no padding, 24-bit rows do. For the flipped formats `top` is the
            // last row in memory and `step` is negative, so the output comes out top row first.
            const int64_t stride = format >= VideoPixelFormat_RGBA32 ? int64_t{w} * 4 : int64_t(Stride24(w));
            const uint8_t* top = bottomUp ? data + size_t(stride) * (h - 1) : data;
            const auto step = static_cast<int32_t>(bottomUp ? -stride : stride);
            switch (format) {
                case VideoPixelFormat_BGR24:
                case VideoPixelFormat_BGR24VFlip:
                    done = ConvertBgr24ToI420(top, step, option, dst.y, dst.u, dst.v, dst.lumaStride, dst.chromaStride,
                                              ew, eh);
                    break;
                case VideoPixelFormat_RGB24:
                case VideoPixelFormat_RGB24VFlip:
                    done = ConvertRgb24ToI420(top, step, option, dst.y, dst.u, dst.v, dst.lumaStride, dst.chromaStride,
                                              ew, eh);
                    break;
                case VideoPixelFormat_RGBA32:
                    done = ConvertRgba32ToI420(top, step, option, dst.y, dst.u, dst.v, dst.lumaStride,
                                               dst.chromaStride, ew, eh);
                    break;
                default:
                    done = ConvertBgra32ToI420(top, step, option, dst.y, dst.u, dst.v, dst.lumaStride,
                                               dst.chromaStride, ew, eh);
                    break;
            }
        } else if (format == VideoPixelFormat_YUY2 || format == VideoPixelFormat_UYVY ||
                   format == VideoPixelFormat_NV12 || format == VideoPixelFormat_NV21) {
            // Straight in when the range stays; otherwise through a temporary I420 picture
            // whose colours are then adapted into the working one.
            const bool adapt = flag != targetFlag;
            // Refused before allocating, because there are adaptions for targets 0 and 1 alone.
            if (adapt && targetFlag > 1) return false;
            CTvnPtr<IMemoryBuffer> temporary;
            const uint32_t tw = RoundUp(w, 2), th = RoundUp(h, 2);
            if (adapt && !(temporary = Alloc(uint64_t{tw} * th * 3 / 2))) return false;
            // `into` is where the layout conversion writes: the temporary picture when colours
            // must still be adapted, otherwise the working picture directly. The adaption reads
            // back the same ew x eh area, so the temporary's padding need not be filled.
            const I420PlanesAt into = adapt ? I420PlanesAt(DataOf(temporary.get()), tw, th) : dst;
            const uint8_t* chroma = data + plane;
            switch (format) {
                case VideoPixelFormat_YUY2:
                    done = ConvertYuy2ToI420(data, int32_t(w * 2), into.y, into.u, into.v, into.lumaStride,
                                             into.chromaStride, ew, eh);
                    break;
                case VideoPixelFormat_UYVY:
                    done = ConvertUyvyToI420(data, int32_t(w * 2), into.y, into.u, into.v, into.lumaStride,
                                             into.chromaStride, ew, eh);
                    break;
                case VideoPixelFormat_NV12:
                    done = ConvertNv12ToI420(data, chroma, int32_t(w), into.y, into.u, into.v, into.lumaStride,
                                             into.chromaStride, ew, eh);
                    break;
                default:
                    done = ConvertNv21ToI420(data, chroma, int32_t(w), into.y, into.u, into.v, into.lumaStride,
                                             into.chromaStride, ew, eh);
                    break;
            }
            if (done && adapt) {
                done = targetFlag == 0 ? ColorAdaptI420Mode0(into.y, into.u, into.v, into.lumaStride, into.chromaStride,
                                                             dst.y, dst.u, dst.v, dst.lumaStride, dst.chromaStride, ew,
                                                             eh)
                                       : ColorAdaptI420Mode1(into.y, into.u, into.v, into.lumaStride, into.chromaStride,
                                                             dst.y, dst.u, dst.v, dst.lumaStride, dst.chromaStride, ew,
                                                             eh);
            }
        }
        // Also catches formats that have a known byte size but no branch above, such as I420A.
        if (!done) return false;
        // The kernels filled ew x eh, while the buffer is W x H and the rotation reads all of it.
        // For 1918 x 1078 with turning, this fills 2 columns and 10 rows.
        ExtendI420Edges(dst.y, dst.lumaStride, dst.u, dst.chromaStride, dst.v, dst.chromaStride, ew, eh, W, H);
    }

    CTvnPtr<IMemoryBuffer> result = working;
    // When the caller did not ask for turning, the frame's rotation is kept so that a later stage
    // can still apply it.
    uint32_t outRotation = rotation;
    if (turn) {
        uint32_t turnedW = W, turnedH = H;
        // Takes the padded size W x H, not w x h, because the padding turns with the picture and
        // may end up on another side, which shifts the valid rectangle. It must run before the
        // allocation, which uses the turned size.
        RotateRect(int32_t(rotation), &turnedW, &turnedH, &rect);
        result = Alloc(uint64_t{turnedW} * turnedH * 3 / 2);
        if (!result) return false;
        // The frame's own YV12 planes are read with U and V in I420 order.
        const bool own = working.get() == source.get();
        const I420PlanesAt src(DataOf(working.get()), W, H);
        const I420PlanesAt dst(DataOf(result.get()), turnedW, turnedH);
        if (!RotateI420(int(rotation), own ? srcY : src.y, own ? srcU : src.u, own ? srcV : src.v, src.lumaStride,
                        src.chromaStride, W, H, dst.y, dst.u, dst.v, dst.lumaStride, dst.chromaStride, turnedW,
                        turnedH))
            return false;
        W = turnedW;
        H = turnedH;
        // The rotation is now in the pixels; leaving the old value would have the picture turned
        // twice.
        outRotation = 0;
    }

    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return false;
    CTvnPtr<IContainer> copy(made);
    // Copying comes first so that the setters below replace the copied format, flag, size,
    // rectangle, rotation and buffer. The accelerated frame is deleted because it would still show
    // the unconverted picture.
    if (frame->CopyAllItems(copy.get()) != CORVANE_OK) return false;
    copy->DeleteItem(VFKEY_ACCEL_FRAME);
    if (!SetVideoFrameFormat(copy.get(), VideoPixelFormat_I420) || !SetVideoFrameFormatFlag(copy.get(), targetFlag) ||
        !SetVideoFrameSize(copy.get(), W, H) || !SetVideoFrameValidRect(copy.get(), rect) ||
        !SetVideoFrameRotation(copy.get(), outRotation) || !SetVideoFrameBuffer(copy.get(), result.get()))
        return false;
    // Locked once its last item is written. Detach then passes the reference to the caller without
    // releasing it.
    copy->Lock();
    *out = copy.Detach();
    return true;
}

}  // namespace Corvane
