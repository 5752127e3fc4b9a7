/*
 * Reads and writes the attributes of video, screen-share, cursor and audio frames, which are keyed
 * items in an IContainer, and judges whether a container holds a usable frame. Setters store what
 * they are given without checking it against other items, and plain getters fold a null frame, a
 * missing item or a failed read into 0, null or the whole-frame rectangle. The validators read the
 * required items from the container themselves, so they can tell an absent item from a stored
 * zero. Call them once the items of a frame are written. Pictures live either in a referenced
 * buffer or GPU object, or, for screen-share frames, behind a bare pointer that
 * CopyASFrameOwningData can turn into a buffer.
 */
#include "source/frame_attributes.h"

#include <cstring>
#include <utility>

#include "source/recyclable_memory_buffer.h"
#include "source/video_accel_frame.h"

namespace Corvane {

namespace {

// Looser than the comparison with CORVANE_OK used elsewhere here: any non-negative result lets the
// caller have the value that was read.
bool Succeeded(int32_t result) {
    return result >= 0;
}

// Accepts a read that found nothing: the caller's default stands.
bool FoundOrAbsent(int32_t result) {
    // Any other result refuses the frame, because an item that is there but cannot be read is not
    // the same as one left out.
    return result == CORVANE_OK || result == CORVANE_E_KEYNOTFOUND;
}

// --- reading and writing one key ---------------------------------------------------------------

uint32_t ReadUInt32(IContainer* frame, const TVNGUID& key) {
    // The result 0 can mean a null frame, a failed read or a stored 0. Code that must tell these
    // apart calls GetUInt32 itself, as the validators do.
    uint32_t value = 0;
    return frame != nullptr && frame->GetUInt32(key, &value) == CORVANE_OK ? value : 0;
}

// A null frame is reported as a failed write, so setters can be chained with && without a check of
// their own.
bool WriteUInt32(IContainer* frame, const TVNGUID& key, uint32_t value) {
    return frame != nullptr && frame->SetUInt32(key, value) == CORVANE_OK;
}

bool WritePair(IContainer* frame, const TVNGUID& key, uint32_t first, uint32_t second) {
    return frame != nullptr && frame->SetPair(key, first, second) == CORVANE_OK;
}

// The object goes to the container as it is, null included; no reference is taken here.
bool WriteObject(IContainer* frame, const TVNGUID& key, ITvnUnknown* object) {
    return frame != nullptr && frame->SetUnknown(key, object) == CORVANE_OK;
}

TvnSize ReadSize(IContainer* frame, const TVNGUID& key) {
    // Read into a local pair, so a failed read gives 0 x 0 whatever the container left in the
    // array.
    uint32_t pair[2] = {0, 0};
    if (frame == nullptr || frame->GetPair(key, pair) != CORVANE_OK) return {};
    return {pair[0], pair[1]};
}

TvnPoint ReadSignedPair(IContainer* frame, const TVNGUID& key) {
    // Undoes the cast of SetSignedPairAttribute: -5 is stored as 4294967291 and comes back as -5.
    // A failed read gives 0, 0.
    const TvnSize pair = ReadSize(frame, key);
    return {static_cast<int32_t>(pair.width), static_cast<int32_t>(pair.height)};
}

bool WriteRect(IContainer* frame, const TVNGUID& key, const TvnRect& rect) {
    // The blob is 16 bytes in the order x, y, width, height, which ReadRectOver relies on. Going
    // through an array keeps the stored form independent of how TvnRect is laid out.
    const int32_t fields[4] = {rect.x, rect.y, rect.width, rect.height};
    return frame != nullptr && frame->SetBlob(key, fields, sizeof fields) == CORVANE_OK;
}

// The rectangle blob read over `rect`; the container's result.
int32_t ReadRectOver(IContainer* frame, const TVNGUID& key, TvnRect* rect) {
    // Starts from the caller's values, so a read that writes nothing leaves the default in place.
    // Unlike its neighbours this one needs a non-null frame.
    int32_t fields[4] = {rect->x, rect->y, rect->width, rect->height};
    const int32_t result = frame->GetBlob(key, fields, sizeof fields, nullptr);
    *rect = {fields[0], fields[1], fields[2], fields[3]};
    return result;
}

// The stored rectangle, or the whole frame of `sizeKey` when it has no width or height.
TvnRect ReadValidRect(IContainer* frame, const TVNGUID& rectKey, const TVNGUID& sizeKey) {
    TvnRect rect;
    if (frame != nullptr) ReadRectOver(frame, rectKey, &rect);
    // One zero side is enough to drop the stored rectangle: 10, 20, 0, 50 in a 640 x 480 frame
    // gives 0, 0, 640, 480. Whether a rectangle fits inside the frame is left to the validators.
    if (rect.width != 0 && rect.height != 0) return rect;
    const TvnSize size = ReadSize(frame, sizeKey);
    return {0, 0, static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)};
}

// The container's void pointer is cast straight to I, so `iid` must be the identifier of that same
// interface. The result is empty for a null frame or a failed lookup.
template <class I>
CTvnPtr<I> Fetch(IContainer* frame, const TVNGUID& key, const TVNGUID& iid) {
    void* object = nullptr;
    if (frame == nullptr || frame->GetUnknown(key, iid, &object) != CORVANE_OK) return {};
    return CTvnPtr<I>(static_cast<I*>(object));
}

CTvnPtr<IMemoryBuffer> FetchBuffer(IContainer* frame, const TVNGUID& key) {
    return Fetch<IMemoryBuffer>(frame, key, IID_IMemoryBuffer);
}

uint8_t* DataOf(const CTvnPtr<IMemoryBuffer>& buffer) {
    // The pointer carries no reference of its own, so the buffer has to stay alive while the bytes
    // are used.
    uint8_t* data = nullptr;
    return buffer && buffer->GetData(&data) == CORVANE_OK ? data : nullptr;
}

uint32_t LengthOf(const CTvnPtr<IMemoryBuffer>& buffer) {
    uint32_t length = 0;
    return buffer && buffer->GetLength(&length) == CORVANE_OK ? length : 0;
}

uint8_t* BufferData(IContainer* frame, const TVNGUID& key) {
    // The reference fetched here is gone on return. The bytes stay usable only while something
    // else, usually the frame, still holds the buffer, so do not replace the frame's buffer while
    // using them.
    return DataOf(FetchBuffer(frame, key));
}

uint32_t BufferLength(IContainer* frame, const TVNGUID& key) {
    return LengthOf(FetchBuffer(frame, key));
}

// Both reads of a buffer's memory, which must succeed.
bool ReadBufferMemory(IMemoryBuffer* buffer, uint8_t** data, uint32_t* length) {
    // A successful read may still give a null pointer, so callers test `data` themselves.
    return buffer->GetData(data) == CORVANE_OK && buffer->GetLength(length) == CORVANE_OK;
}

// A buffer from `allocator` holding a copy of `length` bytes (at least 1); null when none
// can be had.
CTvnPtr<IMemoryBuffer> CopyIntoNewBuffer(IMemoryBufferAllocator* allocator, const void* bytes,
                                         uint32_t length) {
    IMemoryBuffer* made = nullptr;
    // Success with a null pointer is treated like a failure, so the code below can use the buffer
    // without another test.
    if (allocator->Alloc(length, &made) != CORVANE_OK || made == nullptr) return {};
    CTvnPtr<IMemoryBuffer> buffer(made);
    uint8_t* data = nullptr;
    uint32_t valid = 0;
    // The buffer may be longer than was asked for. Its reported length must cover the copy, and
    // SetLength then makes it exact; otherwise LengthOf would count bytes that were not copied.
    // The copy itself waits until all of this has succeeded.
    if (!ReadBufferMemory(made, &data, &valid) || data == nullptr || valid < length ||
        made->SetLength(length) != CORVANE_OK)
        return {};
    std::memcpy(data, bytes, length);
    return buffer;
}

// --- size rules --------------------------------------------------------------------------------

// Bytes of a tightly packed picture in `format`, or false for a format without a rule or a
// count that does not fit in 32 bits. Each rule is pixels times a fraction.
bool PictureBytes(uint64_t pixels, uint32_t numerator, uint32_t denominator, uint32_t* bytes) {
    // Multiplies before it divides, so that a fraction is not lost early: 640 x 480 at 3/2 is
    // 307200 * 3 / 2 = 460800 bytes.
    const uint64_t total = pixels * numerator / denominator;
    if (total > 0xFFFFFFFFu) return false;
    *bytes = static_cast<uint32_t>(total);
    return true;
}

bool VideoFrameBytes(uint32_t format, TvnSize size, uint32_t* bytes) {
    // One factor is widened first. In 32 bits a 65536 x 65536 frame would multiply to 0 and appear
    // to need no memory.
    const uint64_t pixels = uint64_t(size.width) * size.height;
    switch (format) {
        case VideoPixelFormat_I420:
        case VideoPixelFormat_YV12:
        case VideoPixelFormat_NV12:
        case VideoPixelFormat_NV21:
            // One luma byte per pixel plus two chroma planes of a quarter each, whether separate
            // or interleaved: 1 + 1/4 + 1/4 = 3/2.
            return PictureBytes(pixels, 3, 2, bytes);
        case VideoPixelFormat_YUY2:
        case VideoPixelFormat_UYVY:
            // Two pixels share one U and one V, so four bytes cover two pixels.
            return PictureBytes(pixels, 2, 1, bytes);
        case VideoPixelFormat_BGR24:
        case VideoPixelFormat_BGR24VFlip:
        case VideoPixelFormat_RGB24:
        case VideoPixelFormat_RGB24VFlip:
            return PictureBytes(pixels, 3, 1, bytes);
        case VideoPixelFormat_RGBA32:
        case VideoPixelFormat_BGRA32:
            return PictureBytes(pixels, 4, 1, bytes);
        case VideoPixelFormat_I420A:
            // The 3/2 of I420 plus one more full plane of a byte per pixel: 1280 x 720 needs
            // 921600 * 5 / 2 = 2304000 bytes.
            return PictureBytes(pixels, 5, 2, bytes);
        default:
            // A format added to the enum without a rule here is refused by IsValidFrameBuffer,
            // because its size cannot be checked.
            return false;
    }
}

// The screen-share formats a valid frame may have, with their bytes.
bool ASFrameBytes(uint32_t format, TvnSize size, uint32_t* bytes) {
    // Screen-share formats are an enum of their own, so their codes must not be passed to
    // VideoFrameBytes, nor video codes to this function.
    const uint64_t pixels = uint64_t(size.width) * size.height;
    switch (format) {
        case ASPixelFormat_I420:
        case ASPixelFormat_NV12:
            return PictureBytes(pixels, 3, 2, bytes);
        case ASPixelFormat_BGRA:
        case ASPixelFormat_BGRAVFlip:
            return PictureBytes(pixels, 4, 1, bytes);
        case ASPixelFormat_I444:
            // Chroma is not reduced: three full planes of a byte per pixel.
            return PictureBytes(pixels, 3, 1, bytes);
        default:
            return false;
    }
}

bool IsFourTwoZero(uint32_t format) {
    // Formats whose chroma is halved in both directions. Their width, height and valid rectangle
    // must be even, or a chroma sample would be split. Add a new format of this kind here as well
    // as in VideoFrameBytes.
    return format == VideoPixelFormat_I420 || format == VideoPixelFormat_YV12 ||
           format == VideoPixelFormat_NV12 || format == VideoPixelFormat_NV21 ||
           format == VideoPixelFormat_I420A;
}

bool IsFourTwoTwo(uint32_t format) {
    // Chroma is halved across a row only, so the evenness rule covers x and width but not y and
    // height.
    return format == VideoPixelFormat_YUY2 || format == VideoPixelFormat_UYVY;
}

// A rectangle with width and height inside a frame, the sums formed without overflow.
bool IsRectInside(const TvnRect& rect, TvnSize size) {
    // A negative coordinate becomes a huge unsigned one. x = -1 turns into 4294967295, and with a
    // width of at least 1 the sum exceeds every 32-bit frame width.
    const uint32_t x = static_cast<uint32_t>(rect.x), y = static_cast<uint32_t>(rect.y);
    const uint32_t w = static_cast<uint32_t>(rect.width), h = static_cast<uint32_t>(rect.height);
    // Touching the far edge is allowed: in a frame 1920 wide, x = 1900 with width 20 ends at 1920
    // and passes, while width 21 fails.
    return w != 0 && h != 0 && uint64_t(x) + w <= size.width && uint64_t(y) + h <= size.height;
}

bool IsEven(int32_t v) {
    return (static_cast<uint32_t>(v) & 1) == 0;
}

// --- the picture of a video frame --------------------------------------------------------------

bool IsValidGpuPicture(IContainer* frame, uint32_t format, uint32_t flag, TvnSize size, const TvnRect& rect) {
    // A GPU picture has no byte length to compare, so it is judged by its geometry and by whether
    // a non-null shared handle can be had.
    const CTvnPtr<IVideoAccelFrame> accel =
        Fetch<IVideoAccelFrame>(frame, VFKEY_ACCEL_FRAME, IID_IVideoAccelFrame);
    void* surface = nullptr;
    return accel && accel->GetSharedHandle(&surface) == CORVANE_OK && surface != nullptr &&
           IsValidFrameGeometry(format, flag, size, rect);
}

bool IsValidMemoryPicture(IContainer* frame, uint32_t format, uint32_t flag, TvnSize size,
                          const TvnRect& rect) {
    // The memory is read before the geometry is judged, because IsValidFrameBuffer needs the
    // buffer's length to compare it with what the format and size require.
    const CTvnPtr<IMemoryBuffer> buffer = FetchBuffer(frame, VFKEY_BUFFER);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    return buffer && ReadBufferMemory(buffer.get(), &data, &length) && data != nullptr && length != 0 &&
           IsValidFrameBuffer(format, flag, size, rect, length);
}

// A 32 x 32 arrow: rows as 32-bit words, the leftmost pixel in the top bit. Where the mask is
// 0 the colour bit draws (0 black, 1 white); the tip is the top-left pixel.
constexpr uint32_t kDefaultCursorMask[32] = {
    0x3FFFFFFF, 0x1FFFFFFF, 0x0FFFFFFF, 0x07FFFFFF, 0x03FFFFFF, 0x01FFFFFF, 0x00FFFFFF, 0x007FFFFF,
    0x003FFFFF, 0x001FFFFF, 0x000FFFFF, 0x000FFFFF, 0x000FFFFF, 0x007FFFFF, 0x007FFFFF, 0x083FFFFF,
    0x183FFFFF, 0xFC3FFFFF, 0xFC3FFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
};
constexpr uint32_t kDefaultCursorColor[32] = {
    0,          0,          0x40000000, 0x60000000, 0x70000000, 0x78000000, 0x7C000000, 0x7E000000,
    0x7F000000, 0x7F800000, 0x7FC00000, 0x7FE00000, 0x7E000000, 0x76000000, 0x63000000, 0x43000000,
    0x01800000, 0x01800000, 0,          0,          0,          0,          0,          0,
    0,          0,          0,          0,          0,          0,          0,          0,
};

// A buffer of the rows, each written most significant byte first.
CTvnPtr<IMemoryBuffer> MakeCursorBitmap(IMemoryBufferAllocator* allocator, const uint32_t (&rows)[32]) {
    // Shifting the bytes out one by one fixes their order on any processor: 0x12345678 becomes 12
    // 34 56 78, which keeps the leftmost pixel in the top bit of the first byte. Copying the words
    // directly would reverse the bytes on a little-endian machine.
    uint8_t bytes[sizeof rows];
    for (size_t i = 0; i < 32; ++i) {
        bytes[i * 4 + 0] = static_cast<uint8_t>(rows[i] >> 24);
        bytes[i * 4 + 1] = static_cast<uint8_t>(rows[i] >> 16);
        bytes[i * 4 + 2] = static_cast<uint8_t>(rows[i] >> 8);
        bytes[i * 4 + 3] = static_cast<uint8_t>(rows[i]);
    }
    return CopyIntoNewBuffer(allocator, bytes, sizeof bytes);
}

}  // namespace

// --- video frames ------------------------------------------------------------------------------

bool SetVideoFrameFormat(IContainer* frame, uint32_t format) {
    // Nothing is checked here or in the setters below beyond the write itself, so items may be set
    // in any order and judged together by IsValidVideoFrame.
    return WriteUInt32(frame, VFKEY_FORMAT, format);
}
bool SetVideoFrameFormatFlag(IContainer* frame, uint32_t flag) {
    return WriteUInt32(frame, VFKEY_FORMAT_FLAG, flag);
}
bool SetVideoFrameSize(IContainer* frame, uint32_t width, uint32_t height) {
    return WritePair(frame, VFKEY_SIZE, width, height);
}
bool SetVideoFrameValidRect(IContainer* frame, const TvnRect& rect) {
    return WriteRect(frame, VFKEY_VALID_RECT, rect);
}
bool SetVideoFrameRotation(IContainer* frame, uint32_t degrees) {
    // Any number is stored; IsValidVideoFrame later accepts 0, 90, 180 and 270 only.
    return WriteUInt32(frame, VFKEY_ROTATION, degrees);
}
bool SetVideoFrameTimestamp(IContainer* frame, uint32_t milliseconds) {
    return WriteUInt32(frame, VFKEY_TIMESTAMP, milliseconds);
}
bool SetVideoFrameBuffer(IContainer* frame, IMemoryBuffer* buffer) {
    return WriteObject(frame, VFKEY_BUFFER, buffer);
}
bool SetVideoFrameAccelFrame(IContainer* frame, ITvnUnknown* accelFrame) {
    // Any object is accepted, but the readers ask for IVideoAccelFrame, so one without that
    // interface reads as if no GPU frame were stored.
    return WriteObject(frame, VFKEY_ACCEL_FRAME, accelFrame);
}
uint8_t* GetVideoFrameData(IContainer* frame) {
    return BufferData(frame, VFKEY_BUFFER);
}
uint32_t GetVideoFrameDataSize(IContainer* frame) {
    return BufferLength(frame, VFKEY_BUFFER);
}
uint32_t GetVideoFrameFormat(IContainer* frame) {
    return ReadUInt32(frame, VFKEY_FORMAT);
}
uint32_t GetVideoFrameFormatFlag(IContainer* frame) {
    return ReadUInt32(frame, VFKEY_FORMAT_FLAG);
}
TvnSize GetVideoFrameSize(IContainer* frame) {
    return ReadSize(frame, VFKEY_SIZE);
}
TvnRect GetVideoFrameValidRect(IContainer* frame) {
    // More lenient than IsValidVideoFrame. A stored rectangle of zero width is read here as the
    // whole frame, whereas the validator refuses it; only an absent one defaults to the whole
    // frame there.
    return ReadValidRect(frame, VFKEY_VALID_RECT, VFKEY_SIZE);
}
uint32_t GetVideoFrameRotation(IContainer* frame) {
    return ReadUInt32(frame, VFKEY_ROTATION);
}
uint32_t GetVideoFrameTimestamp(IContainer* frame) {
    return ReadUInt32(frame, VFKEY_TIMESTAMP);
}
bool HasVideoFrameAccelFrame(IContainer* frame) {
    return static_cast<bool>(Fetch<IVideoAccelFrame>(frame, VFKEY_ACCEL_FRAME, IID_IVideoAccelFrame));
}

void* GetVideoFrameAccelSurface(IContainer* frame) {
    const CTvnPtr<IVideoAccelFrame> accel =
        Fetch<IVideoAccelFrame>(frame, VFKEY_ACCEL_FRAME, IID_IVideoAccelFrame);
    void* surface = nullptr;
    // The result is not needed: `surface` starts as null and stays so when the call writes
    // nothing.
    if (accel) accel->GetSharedHandle(&surface);
    return surface;
}
int32_t GetVideoFrameFormatRaw(IContainer* frame, uint32_t* out) {
    // Hands back the result code too, which lets a caller tell a missing format from a stored 0,
    // as GetVideoFrameFormat cannot.
    return ContainerGetUInt32(frame, VFKEY_FORMAT, out);
}
int32_t GetVideoFrameRotationRaw(IContainer* frame, uint32_t* out) {
    return ContainerGetUInt32(frame, VFKEY_ROTATION, out);
}

// --- screen-share frames -----------------------------------------------------------------------

bool SetASFrameId(IContainer* frame, uint32_t id) {
    return WriteUInt32(frame, ASKEY_FRAME_ID, id);
}
bool SetASFrameRawData(IContainer* frame, void* data) {
    // Only the address is stored. The caller must keep the memory alive for as long as anyone
    // reads the frame, or make an owning copy with CopyASFrameOwningData.
    return frame != nullptr && frame->SetPointer(ASKEY_RAW_DATA, data) == CORVANE_OK;
}
bool SetASFrameRawDataSize(IContainer* frame, uint32_t length) {
    // Goes with the raw pointer and must be set with it. It is ignored as soon as the frame also
    // has a buffer, whose own length counts instead.
    return WriteUInt32(frame, ASKEY_RAW_SIZE, length);
}
bool SetASFrameBuffer(IContainer* frame, IMemoryBuffer* buffer) {
    return WriteObject(frame, ASKEY_BUFFER, buffer);
}
bool SetASFrameFormat(IContainer* frame, uint32_t format) {
    return WriteUInt32(frame, ASKEY_FORMAT, format);
}
bool SetASFrameFormatFlag(IContainer* frame, uint32_t flag) {
    return WriteUInt32(frame, ASKEY_FORMAT_FLAG, flag);
}
bool SetASFrameSize(IContainer* frame, uint32_t width, uint32_t height) {
    return WritePair(frame, ASKEY_SIZE, width, height);
}
bool SetASFrameValidRect(IContainer* frame, const TvnRect& rect) {
    return WriteRect(frame, ASKEY_VALID_RECT, rect);
}
bool SetASFrameTimestamp(IContainer* frame, uint32_t milliseconds) {
    return WriteUInt32(frame, ASKEY_TIMESTAMP, milliseconds);
}
bool SetASFramePictureSize(IContainer* frame, uint32_t width, uint32_t height) {
    return WritePair(frame, ASKEY_PICTURE_SIZE, width, height);
}
bool SetASFrameSourceSize(IContainer* frame, uint32_t width, uint32_t height) {
    return WritePair(frame, ASKEY_SOURCE_SIZE, width, height);
}
uint32_t GetASFrameId(IContainer* frame) {
    return ReadUInt32(frame, ASKEY_FRAME_ID);
}
uint8_t* GetASFrameData(IContainer* frame) {
    // A stored buffer decides alone: if its data cannot be read the result is null, and the raw
    // pointer is not tried.
    if (const CTvnPtr<IMemoryBuffer> buffer = FetchBuffer(frame, ASKEY_BUFFER)) return DataOf(buffer);
    void* raw = nullptr;
    return frame != nullptr && frame->GetPointer(ASKEY_RAW_DATA, &raw) == CORVANE_OK
               ? static_cast<uint8_t*>(raw)
               : nullptr;
}
uint32_t GetASFrameDataSize(IContainer* frame) {
    // Prefers the buffer just as GetASFrameData does, so that address and size describe the same
    // memory. Change both together.
    if (const CTvnPtr<IMemoryBuffer> buffer = FetchBuffer(frame, ASKEY_BUFFER)) return LengthOf(buffer);
    return ReadUInt32(frame, ASKEY_RAW_SIZE);
}
uint32_t GetASFrameFormat(IContainer* frame) {
    return ReadUInt32(frame, ASKEY_FORMAT);
}
uint32_t GetASFrameFormatFlag(IContainer* frame) {
    return ReadUInt32(frame, ASKEY_FORMAT_FLAG);
}
TvnSize GetASFrameSize(IContainer* frame) {
    return ReadSize(frame, ASKEY_SIZE);
}
TvnRect GetASFrameValidRect(IContainer* frame) {
    return ReadValidRect(frame, ASKEY_VALID_RECT, ASKEY_SIZE);
}
uint32_t GetASFrameTimestamp(IContainer* frame) {
    return ReadUInt32(frame, ASKEY_TIMESTAMP);
}
TvnSize GetASFramePictureSize(IContainer* frame) {
    return ReadSize(frame, ASKEY_PICTURE_SIZE);
}
TvnSize GetASFrameSourceSize(IContainer* frame) {
    return ReadSize(frame, ASKEY_SOURCE_SIZE);
}
int32_t GetASFrameRawDataPointer(IContainer* frame, void** out) {
    void* raw = nullptr;
    // Needs a non-null frame and looks at the raw pointer only, even when a buffer is stored.
    // `out` may be null and is written only on success.
    const int32_t result = frame->GetPointer(ASKEY_RAW_DATA, &raw);
    if (Succeeded(result) && out != nullptr) *out = raw;
    return result;
}
int32_t GetASFrameFormatRaw(IContainer* frame, uint32_t* out) {
    return ContainerGetUInt32(frame, ASKEY_FORMAT, out);
}

// --- cursor frames -----------------------------------------------------------------------------

bool SetCursorFrameId(IContainer* frame, uint32_t id) {
    return WriteUInt32(frame, CURKEY_ID, id);
}
bool SetCursorFrameHotspot(IContainer* frame, int32_t x, int32_t y) {
    // Hotspot, size and position are signed but share the unsigned pair form, so their getters
    // must go through ReadSignedPair.
    return SetSignedPairAttribute(frame, CURKEY_HOTSPOT, x, y);
}
bool SetCursorFrameSize(IContainer* frame, int32_t width, int32_t height) {
    return SetSignedPairAttribute(frame, CURKEY_SIZE, width, height);
}
bool SetCursorFrameStride(IContainer* frame, uint32_t stride) {
    return WriteUInt32(frame, CURKEY_STRIDE, stride);
}
bool SetCursorFrameVisible(IContainer* frame, uint32_t visible) {
    // Keeps the low byte only, matching the 8-bit getter: 256 is stored as 0.
    return WriteUInt32(frame, CURKEY_VISIBLE, visible & 0xFF);
}
bool SetCursorFrameBitsPerPixel(IContainer* frame, uint32_t bpp) {
    return WriteUInt32(frame, CURKEY_BPP, bpp & 0xFF);
}
bool SetCursorFrameMask(IContainer* frame, IMemoryBuffer* mask) {
    return WriteObject(frame, CURKEY_MASK, mask);
}
bool SetCursorFrameColor(IContainer* frame, IMemoryBuffer* color) {
    return WriteObject(frame, CURKEY_COLOR, color);
}
bool SetCursorFrameDisplaySize(IContainer* frame, uint32_t width, uint32_t height) {
    return WritePair(frame, CURKEY_DISPLAY_SIZE, width, height);
}
bool SetCursorFramePosition(IContainer* frame, int32_t x, int32_t y) {
    return SetSignedPairAttribute(frame, CURKEY_POSITION, x, y);
}
bool SetCursorFrameTimestamp(IContainer* frame, uint32_t milliseconds) {
    return WriteUInt32(frame, CURKEY_TIMESTAMP, milliseconds);
}
uint32_t GetCursorFrameId(IContainer* frame) {
    return ReadUInt32(frame, CURKEY_ID);
}
TvnPoint GetCursorFrameHotspot(IContainer* frame) {
    return ReadSignedPair(frame, CURKEY_HOTSPOT);
}
TvnSignedSize GetCursorFrameSize(IContainer* frame) {
    const TvnPoint pair = ReadSignedPair(frame, CURKEY_SIZE);
    return {pair.x, pair.y};
}
uint32_t GetCursorFrameStride(IContainer* frame) {
    return ReadUInt32(frame, CURKEY_STRIDE);
}
uint8_t GetCursorFrameVisible(IContainer* frame) {
    return GetUInt8Attribute(frame, CURKEY_VISIBLE);
}
uint8_t GetCursorFrameBitsPerPixel(IContainer* frame) {
    return GetUInt8Attribute(frame, CURKEY_BPP);
}
uint8_t* GetCursorFrameMaskData(IContainer* frame) {
    return BufferData(frame, CURKEY_MASK);
}
uint32_t GetCursorFrameMaskSize(IContainer* frame) {
    return BufferLength(frame, CURKEY_MASK);
}
uint8_t* GetCursorFrameColorData(IContainer* frame) {
    return BufferData(frame, CURKEY_COLOR);
}
uint32_t GetCursorFrameColorSize(IContainer* frame) {
    return BufferLength(frame, CURKEY_COLOR);
}
TvnSize GetCursorFrameDisplaySize(IContainer* frame) {
    return ReadSize(frame, CURKEY_DISPLAY_SIZE);
}
TvnPoint GetCursorFramePosition(IContainer* frame) {
    return ReadSignedPair(frame, CURKEY_POSITION);
}
uint32_t GetCursorFrameTimestamp(IContainer* frame) {
    return ReadUInt32(frame, CURKEY_TIMESTAMP);
}
int32_t GetCursorFrameStrideRaw(IContainer* frame, uint32_t* out) {
    return ContainerGetUInt32(frame, CURKEY_STRIDE, out);
}
uint8_t GetUInt8Attribute(IContainer* frame, const TVNGUID& key) {
    // Drops the upper bits of the stored value, so 0x101 reads as 1. A missing item reads as 0.
    return static_cast<uint8_t>(ReadUInt32(frame, key));
}

bool FillDefaultCursorFrame(IContainer* frame, IMemoryBufferAllocator* allocator) {
    if (frame == nullptr || allocator == nullptr) return false;
    // Both bitmaps are made before the first write, so a failed allocation leaves the frame as it
    // was. A failed write, on the other hand, ends the chain with the earlier items already
    // stored.
    const CTvnPtr<IMemoryBuffer> mask = MakeCursorBitmap(allocator, kDefaultCursorMask);
    const CTvnPtr<IMemoryBuffer> color = MakeCursorBitmap(allocator, kDefaultCursorColor);
    // The stride of 4 is 32 one-bit pixels in bytes, which makes each bitmap 128 bytes. Timestamp
    // and position are not written here, and ReadCursorFrame requires both, so the caller has to
    // set them before the frame counts as valid.
    return mask && color && SetCursorFrameId(frame, 0xFFFFFFFF) && SetCursorFrameHotspot(frame, 0, 0) &&
           SetCursorFrameSize(frame, 32, 32) && SetCursorFrameStride(frame, 4) &&
           SetCursorFrameVisible(frame, 1) && SetCursorFrameBitsPerPixel(frame, 1) &&
           SetCursorFrameDisplaySize(frame, 32, 32) && SetCursorFrameMask(frame, mask.get()) &&
           SetCursorFrameColor(frame, color.get());
}

// --- audio frames ------------------------------------------------------------------------------

bool SetAudioFrameBuffer(IContainer* frame, IMemoryBuffer* buffer) {
    return WriteObject(frame, AFKEY_BUFFER, buffer);
}
bool SetAudioFrameParam1(IContainer* frame, uint32_t value) {
    return WriteUInt32(frame, AFKEY_PARAM1, value);
}
bool SetAudioFrameParam2(IContainer* frame, uint32_t value) {
    return WriteUInt32(frame, AFKEY_PARAM2, value);
}
bool SetAudioFrameBitsPerSample(IContainer* frame) {
    // The sample width is fixed at 16 bits, which is why this setter takes no value.
    return WriteUInt32(frame, AFKEY_BITS_PER_SAMPLE, 16);
}
bool SetAudioFrameParam3(IContainer* frame, uint32_t value) {
    // This item is optional: IsValidAudioFrame does not ask for it.
    return WriteUInt32(frame, AFKEY_PARAM3, value);
}
bool SetAudioFrameTimestamp(IContainer* frame, uint32_t milliseconds) {
    return WriteUInt32(frame, AFKEY_TIMESTAMP, milliseconds);
}
uint8_t* GetAudioFrameData(IContainer* frame) {
    return BufferData(frame, AFKEY_BUFFER);
}
uint32_t GetAudioFrameDataSize(IContainer* frame) {
    return BufferLength(frame, AFKEY_BUFFER);
}
uint32_t GetAudioFrameParam1(IContainer* frame) {
    return ReadUInt32(frame, AFKEY_PARAM1);
}
uint32_t GetAudioFrameParam2(IContainer* frame) {
    return ReadUInt32(frame, AFKEY_PARAM2);
}
uint32_t GetAudioFrameBitsPerSample(IContainer* frame) {
    return ReadUInt32(frame, AFKEY_BITS_PER_SAMPLE);
}
uint32_t GetAudioFrameParam3(IContainer* frame) {
    return ReadUInt32(frame, AFKEY_PARAM3);
}
uint32_t GetAudioFrameTimestamp(IContainer* frame) {
    return ReadUInt32(frame, AFKEY_TIMESTAMP);
}
int32_t GetAudioFrameParam3Raw(IContainer* frame, uint32_t* out) {
    return ContainerGetUInt32(frame, AFKEY_PARAM3, out);
}

// --- pairs -------------------------------------------------------------------------------------

int32_t GetPairAttribute(IContainer* frame, const TVNGUID& key, uint32_t* first, uint32_t* second) {
    // Needs a non-null frame. Either output may be null when only one half is wanted, and both are
    // left untouched when the read fails.
    uint32_t pair[2] = {0, 0};
    const int32_t result = frame->GetPair(key, pair);
    if (Succeeded(result)) {
        if (first != nullptr) *first = pair[0];
        if (second != nullptr) *second = pair[1];
    }
    return result;
}

bool SetPairAttribute(IContainer* frame, const TVNGUID& key, uint32_t first, uint32_t second) {
    return WritePair(frame, key, first, second);
}

bool SetSignedPairAttribute(IContainer* frame, const TVNGUID& key, int32_t first, int32_t second) {
    // The bits are kept as they are, so negative numbers survive the trip: -5 is stored as
    // 4294967291, and ReadSignedPair turns it back.
    return WritePair(frame, key, static_cast<uint32_t>(first), static_cast<uint32_t>(second));
}

bool CreateFrameContainer(IContainer** out) {
    return out != nullptr && CreateContainer(out) == CORVANE_OK;
}

bool CreatePlainFrameAllocator(IMemoryBufferAllocator** out) {
    // Uses the same alignment as the recyclable allocator below, so memory from either one starts
    // on the same kind of boundary.
    return out != nullptr && CreateMemoryBufferAllocator(kFrameAlignment, out) == CORVANE_OK;
}

bool CreateRecyclableFrameAllocator(const char* name, IMemoryBufferAllocator** out) {
    return out != nullptr && CreateRecyclableMemoryBufferAllocator(kFrameAlignment, name, out) == CORVANE_OK;
}

// --- validators --------------------------------------------------------------------------------

bool IsValidFormatSize(uint32_t format, uint32_t flag, TvnSize size) {
    if (size.width == 0 || size.height == 0) return false;
    // A range test, so it depends on the format codes running from I420 to I420A. A code inside
    // the range may still lack a size rule, and then only the memory check refuses it.
    if (format < VideoPixelFormat_I420 || format > VideoPixelFormat_I420A) return false;
    // The low bit of the OR is set when either side is odd: 640 x 481 fails because of its height
    // alone.
    if (IsFourTwoZero(format) && ((size.width | size.height) & 1) != 0) return false;
    if (IsFourTwoTwo(format) && (size.width & 1) != 0) return false;
    return flag <= 1;
}

bool IsValidFrameGeometry(uint32_t format, uint32_t flag, TvnSize size, const TvnRect& rect) {
    if (!IsValidFormatSize(format, flag, size) || !IsRectInside(rect, size)) return false;
    // The corner must be even as well as the size: a rectangle starting at x = 3 would begin at
    // chroma column 1.5.
    if (IsFourTwoZero(format))
        return IsEven(rect.x) && IsEven(rect.y) && IsEven(rect.width) && IsEven(rect.height);
    // Every row carries its own chroma here, so a rectangle may start on any row and have any
    // height.
    if (IsFourTwoTwo(format)) return IsEven(rect.x) && IsEven(rect.width);
    return true;
}

bool IsValidFrameBuffer(uint32_t format, uint32_t flag, TvnSize size, const TvnRect& rect, uint32_t length) {
    uint32_t needed = 0;
    // The memory must hold the whole frame, not just the valid rectangle, and may be longer. The
    // geometry test comes first, so an empty frame or odd 4:2:0 size is refused before bytes are
    // counted.
    return IsValidFrameGeometry(format, flag, size, rect) && VideoFrameBytes(format, size, &needed) &&
           length >= needed;
}

bool IsValidRotation(uint32_t degrees) {
    return degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270;
}

bool IsCursorImageSizeValid(TvnSignedSize size, int32_t stride, uint8_t bpp, uint32_t maskLength,
                            uint32_t colorLength) {
    // Signed sizes are refused here when zero or negative, which makes the division by the height
    // and the unsigned casts below sound.
    if (size.width <= 0 || size.height <= 0 || stride <= 0) return false;
    // Mask rows are one bit per pixel, rounded up to whole 32-bit words: width 32 gives 4 bytes,
    // width 33 gives (33 + 31) / 32 * 4 = 8. The 64-bit sum keeps widths near the top of the range
    // from overflowing.
    const int64_t maskRow = (int64_t(size.width) + 31) / 32 * 4;
    int64_t colorRow = 0;
    if (bpp == 1) {
        colorRow = maskRow;
    } else if (bpp == 32) {
        // Colour rows at 32 bits may be padded, so the stride may exceed four bytes per pixel but
        // not fall below it. The mask stays one bit per pixel, and its row size does not depend on
        // this stride.
        if (stride < int64_t(size.width) * 4) return false;
        colorRow = stride;
    } else {
        return false;
    }
    // Dividing the length by the height asks the same as length >= row * height without a product
    // that could overflow. For 32 rows of 4 bytes, 128 passes, and 127 / 32 = 3 fails.
    const uint32_t height = static_cast<uint32_t>(size.height);
    if (maskLength < height || colorLength < height || maskLength / height < maskRow ||
        colorLength / height < colorRow)
        return false;
    // 1-bit rows of both bitmaps start at multiples of the stride, which the row sizes above do
    // not bound: the last row must end inside both too.
    if (bpp == 1) {
        // A 32 x 32 cursor with stride 8 shows the need: 128 bytes pass the row test, but the last
        // row would end at 31 * 8 + 4 = 252, so the frame is refused.
        const uint64_t end = uint64_t(height - 1) * uint64_t(stride) + uint64_t(maskRow);
        if (end > maskLength || end > colorLength) return false;
    }
    return true;
}

bool IsValidVideoFrame(IContainer* frame, uint32_t mode) {
    if (frame == nullptr) return false;
    uint32_t timestamp = 0, format = 0, pair[2] = {0, 0};
    // These three items are required. The timestamp only has to exist; its value is not judged.
    if (frame->GetUInt32(VFKEY_TIMESTAMP, &timestamp) != CORVANE_OK ||
        frame->GetUInt32(VFKEY_FORMAT, &format) != CORVANE_OK ||
        frame->GetPair(VFKEY_SIZE, pair) != CORVANE_OK)
        return false;
    const TvnSize size{pair[0], pair[1]};
    uint32_t flag = 0;
    if (!FoundOrAbsent(frame->GetUInt32(VFKEY_FORMAT_FLAG, &flag))) return false;
    // The default is the whole frame, so a missing rectangle passes the containment test. A stored
    // one replaces it and must pass by itself.
    TvnRect rect{0, 0, static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)};
    if (!FoundOrAbsent(ReadRectOver(frame, VFKEY_VALID_RECT, &rect))) return false;
    // A missing rotation counts as 0 degrees, which IsValidRotation accepts.
    uint32_t rotation = 0;
    if (!FoundOrAbsent(frame->GetUInt32(VFKEY_ROTATION, &rotation)) || !IsValidRotation(rotation))
        return false;

    // The mode names the storage the caller is going to read. A GPU check ignores any buffer, and
    // a memory check ignores any GPU frame.
    switch (mode) {
        case VideoFrameCheck_Gpu:
            return IsValidGpuPicture(frame, format, flag, size, rect);
        case VideoFrameCheck_Memory:
            return IsValidMemoryPicture(frame, format, flag, size, rect);
        case VideoFrameCheck_Either:
            // A stored GPU frame decides alone, even when a good buffer is there too.
            if (Fetch<IVideoAccelFrame>(frame, VFKEY_ACCEL_FRAME, IID_IVideoAccelFrame))
                return IsValidGpuPicture(frame, format, flag, size, rect);
            return IsValidMemoryPicture(frame, format, flag, size, rect);
        default:
            return false;
    }
}

bool IsValidASFrame(IContainer* frame) {
    if (frame == nullptr) return false;
    uint32_t id = 0, timestamp = 0, format = 0, pair[2] = {0, 0}, picture[2] = {0, 0}, source[2] = {0, 0};
    // All six items must be present, but the id, timestamp, picture size and source size are not
    // judged further. Their values may be anything, including 0.
    if (frame->GetUInt32(ASKEY_FRAME_ID, &id) != CORVANE_OK ||
        frame->GetUInt32(ASKEY_TIMESTAMP, &timestamp) != CORVANE_OK ||
        frame->GetUInt32(ASKEY_FORMAT, &format) != CORVANE_OK ||
        frame->GetPair(ASKEY_SIZE, pair) != CORVANE_OK ||
        frame->GetPair(ASKEY_PICTURE_SIZE, picture) != CORVANE_OK ||
        frame->GetPair(ASKEY_SOURCE_SIZE, source) != CORVANE_OK)
        return false;
    const TvnSize size{pair[0], pair[1]};
    uint32_t flag = 0;
    if (!FoundOrAbsent(frame->GetUInt32(ASKEY_FORMAT_FLAG, &flag))) return false;
    TvnRect rect{0, 0, static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)};
    if (!FoundOrAbsent(ReadRectOver(frame, ASKEY_VALID_RECT, &rect))) return false;

    uint32_t dirtyCount = 0, dirtyBytes = 0;
    // A frame without a count has no dirty rectangles and needs no blob. Once a count is stored,
    // even 0, the rectangle blob must exist too.
    const int32_t counted = frame->GetUInt32(ASKEY_DIRTY_COUNT, &dirtyCount);
    if (counted == CORVANE_OK) {
        if (frame->GetBlobSize(ASKEY_DIRTY_RECTS, &dirtyBytes) != CORVANE_OK) return false;
    } else if (counted == CORVANE_E_KEYNOTFOUND) {
        dirtyCount = 0;
    } else {
        return false;
    }

    uint8_t* data = nullptr;
    uint32_t length = 0;
    // The same preference as in GetASFrameData: a stored buffer that cannot be read refuses the
    // frame instead of falling back to the raw pointer. Without a buffer, both raw items are
    // required.
    if (const CTvnPtr<IMemoryBuffer> buffer = FetchBuffer(frame, ASKEY_BUFFER)) {
        if (!ReadBufferMemory(buffer.get(), &data, &length)) return false;
    } else {
        void* raw = nullptr;
        if (frame->GetPointer(ASKEY_RAW_DATA, &raw) != CORVANE_OK ||
            frame->GetUInt32(ASKEY_RAW_SIZE, &length) != CORVANE_OK)
            return false;
        data = static_cast<uint8_t*>(raw);
    }

    if (data == nullptr || length == 0 || size.width == 0 || size.height == 0) return false;
    // The blob must hold as many rectangles as the count says. A count of 3 needs 48 bytes; with
    // 40 only 2 fit, so the frame is refused.
    if (!IsRectInside(rect, size) || DirtyRectsHeld(dirtyCount, dirtyBytes) < dirtyCount) return false;
    // Only the frame size has to be even here. Unlike in the video check, the valid rectangle may
    // start or end at an odd position.
    if ((format == ASPixelFormat_I420 || format == ASPixelFormat_NV12) &&
        ((size.width | size.height) & 1) != 0)
        return false;
    // Readers walk the whole picture: the memory must hold it.
    uint32_t needed = 0;
    if (!ASFrameBytes(format, size, &needed) || length < needed) return false;
    return flag <= 1;
}

uint32_t DirtyRectsHeld(uint32_t count, uint32_t bytes) {
    // The smaller of the count and the whole rectangles in the blob, at 16 bytes each; a partial
    // one at the end is not counted. Dividing the bytes avoids count * 16, which for 0x10000001
    // would wrap to 16 in 32 bits.
    return count < bytes / 16 ? count : bytes / 16;
}

bool ReadCursorFrame(IContainer* frame, CursorFrameFields* out) {
    if (frame == nullptr || out == nullptr) return false;
    // Filled locally and moved to `out` only at the end, so a refused frame leaves the caller's
    // record unchanged.
    CursorFrameFields f;
    uint32_t hotspot[2] = {0, 0}, size[2] = {0, 0}, display[2] = {0, 0}, position[2] = {0, 0};
    uint32_t visible = 0, bpp = 0;
    // Every item is required, so a missing one is not mistaken for a zero, as it would be through
    // the plain getters.
    if (frame->GetUInt32(CURKEY_ID, &f.id) != CORVANE_OK ||
        frame->GetUInt32(CURKEY_TIMESTAMP, &f.timestamp) != CORVANE_OK ||
        frame->GetPair(CURKEY_HOTSPOT, hotspot) != CORVANE_OK ||
        frame->GetPair(CURKEY_SIZE, size) != CORVANE_OK ||
        frame->GetUInt32(CURKEY_STRIDE, &f.stride) != CORVANE_OK ||
        frame->GetUInt32(CURKEY_VISIBLE, &visible) != CORVANE_OK ||
        frame->GetUInt32(CURKEY_BPP, &bpp) != CORVANE_OK ||
        frame->GetPair(CURKEY_DISPLAY_SIZE, display) != CORVANE_OK ||
        frame->GetPair(CURKEY_POSITION, position) != CORVANE_OK)
        return false;
    // The record keeps references to both buffers next to the pointers into them, so maskData and
    // colorData remain usable for as long as the caller holds the record.
    f.mask = FetchBuffer(frame, CURKEY_MASK);
    f.color = FetchBuffer(frame, CURKEY_COLOR);
    if (!f.mask || !f.color || !ReadBufferMemory(f.mask.get(), &f.maskData, &f.maskLength) ||
        !ReadBufferMemory(f.color.get(), &f.colorData, &f.colorLength) || f.maskData == nullptr ||
        f.colorData == nullptr)
        return false;
    f.hotspot = {static_cast<int32_t>(hotspot[0]), static_cast<int32_t>(hotspot[1])};
    f.size = {static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1])};
    // Narrowed before the check, so the bit depth that is judged is the same byte the caller
    // receives.
    f.visible = static_cast<uint8_t>(visible);
    f.bitsPerPixel = static_cast<uint8_t>(bpp);
    f.displaySize = {display[0], display[1]};
    f.position = {static_cast<int32_t>(position[0]), static_cast<int32_t>(position[1])};
    // A stride of 2^31 or more turns negative in this cast and is refused there as not positive.
    if (!IsCursorImageSizeValid(f.size, static_cast<int32_t>(f.stride), f.bitsPerPixel, f.maskLength,
                                f.colorLength))
        return false;
    *out = std::move(f);
    return true;
}

bool IsValidCursorFrame(IContainer* frame) {
    // The record lives only for this call, so the buffer references taken for the check are
    // dropped again on return.
    CursorFrameFields fields;
    return ReadCursorFrame(frame, &fields);
}

bool IsValidAudioFrame(IContainer* frame) {
    if (frame == nullptr) return false;
    uint32_t timestamp = 0, param1 = 0, param2 = 0, bits = 0;
    // Only the presence of these items is checked. Neither the bit depth nor the buffer length is
    // compared with the other parameters, so a reader must do that itself.
    if (frame->GetUInt32(AFKEY_TIMESTAMP, &timestamp) != CORVANE_OK ||
        frame->GetUInt32(AFKEY_PARAM1, &param1) != CORVANE_OK ||
        frame->GetUInt32(AFKEY_PARAM2, &param2) != CORVANE_OK ||
        frame->GetUInt32(AFKEY_BITS_PER_SAMPLE, &bits) != CORVANE_OK)
        return false;
    const CTvnPtr<IMemoryBuffer> buffer = FetchBuffer(frame, AFKEY_BUFFER);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    return buffer && ReadBufferMemory(buffer.get(), &data, &length) && data != nullptr && length != 0;
}

// --- copies ------------------------------------------------------------------------------------

bool CloneMemoryBuffer(IMemoryBufferAllocator* allocator, IMemoryBuffer* source, IMemoryBuffer** out) {
    if (allocator == nullptr || source == nullptr || out == nullptr) return false;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // An empty source is refused, since CopyIntoNewBuffer needs at least one byte. `out` is
    // written only when the copy has succeeded; Detach then passes the reference on, so the caller
    // must release it.
    if (!ReadBufferMemory(source, &data, &length) || data == nullptr || length == 0) return false;
    CTvnPtr<IMemoryBuffer> copy = CopyIntoNewBuffer(allocator, data, length);
    if (!copy) return false;
    *out = copy.Detach();
    return true;
}

bool CopyASFrameOwningData(IContainer* source, IMemoryBufferAllocator* allocator, IContainer* destination) {
    if (source == nullptr || allocator == nullptr || destination == nullptr) return false;
    // Start with the items as they are. A frame that already has a buffer is finished at this
    // point: its picture bytes are not duplicated, so source and copy may refer to the same
    // buffer.
    bool owned = source->CopyAllItems(destination) == CORVANE_OK;
    if (owned && !FetchBuffer(destination, ASKEY_BUFFER)) {
        void* raw = nullptr;
        uint32_t length = 0;
        // The pointer and length are taken from the copied items, so they must be read before the
        // deletions below. A null pointer or zero length makes the copy fail.
        owned = destination->GetPointer(ASKEY_RAW_DATA, &raw) == CORVANE_OK && raw != nullptr &&
                destination->GetUInt32(ASKEY_RAW_SIZE, &length) == CORVANE_OK && length != 0;
        const CTvnPtr<IMemoryBuffer> buffer =
            owned ? CopyIntoNewBuffer(allocator, raw, length) : CTvnPtr<IMemoryBuffer>();
        // From here on the getters find the new buffer first, which is why the raw items can go.
        owned = buffer && SetASFrameBuffer(destination, buffer.get());
    }
    // Done on failure too: the destination must not keep an address whose memory belongs to
    // someone else and may go away. Other copied items stay in it, so after a false result the
    // caller should discard the container.
    destination->DeleteItem(ASKEY_RAW_DATA);
    destination->DeleteItem(ASKEY_RAW_SIZE);
    return owned;
}

}  // namespace Corvane
