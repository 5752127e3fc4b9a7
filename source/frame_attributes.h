// Reading and writing the keys of the four frame kinds (video, screen-share, cursor, audio),
// the validators that nodes run on the frames they receive, and the copies a node makes of
// frames it keeps. Plain functions over a frame container: no state, no locks of their own.
//
// Setters return true exactly when the container stored the value. Getters return the
// stored value, or the key's absent value (0, an empty pair, null) when the key is missing
// or holds another type. Raw getters store through `out` only when the container's result
// is not a failure, and return that result unchanged.
#pragma once

#include <cstdint>

#include "source/container.h"
#include "source/frame_keys.h"
#include "source/memory_buffer.h"

namespace Corvane {

// A rectangle as frames store it: a 16-byte blob of x, y, width, height.
struct TvnRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// An unsigned pair (width, height): stored with the width in the upper 32 bits.
struct TvnSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// Signed pairs keep each element's bit pattern in its half, so a negative second element
// leaves the first alone.
struct TvnPoint {
    int32_t x = 0;
    int32_t y = 0;
};
struct TvnSignedSize {
    int32_t width = 0;
    int32_t height = 0;
};

// What IsValidVideoFrame accepts as the frame's picture.
enum VideoFrameCheck : uint32_t {
    VideoFrameCheck_Either = 0,  // a GPU frame when one is stored, else memory
    VideoFrameCheck_Memory = 1,
    VideoFrameCheck_Gpu = 2,
};

// --- video frames ---------------------------------------------------------------------------
bool SetVideoFrameFormat(IContainer* frame, uint32_t format);
bool SetVideoFrameFormatFlag(IContainer* frame, uint32_t flag);
bool SetVideoFrameSize(IContainer* frame, uint32_t width, uint32_t height);
bool SetVideoFrameValidRect(IContainer* frame, const TvnRect& rect);
bool SetVideoFrameRotation(IContainer* frame, uint32_t degrees);
bool SetVideoFrameTimestamp(IContainer* frame, uint32_t milliseconds);
bool SetVideoFrameBuffer(IContainer* frame, IMemoryBuffer* buffer);
bool SetVideoFrameAccelFrame(IContainer* frame, ITvnUnknown* accelFrame);
uint8_t* GetVideoFrameData(IContainer* frame);
uint32_t GetVideoFrameDataSize(IContainer* frame);
uint32_t GetVideoFrameFormat(IContainer* frame);
uint32_t GetVideoFrameFormatFlag(IContainer* frame);
TvnSize GetVideoFrameSize(IContainer* frame);
// The stored rectangle, or the whole frame when it is absent or has no width or height.
TvnRect GetVideoFrameValidRect(IContainer* frame);
uint32_t GetVideoFrameRotation(IContainer* frame);
uint32_t GetVideoFrameTimestamp(IContainer* frame);
// The GPU frame's shared surface, or null.
void* GetVideoFrameAccelSurface(IContainer* frame);
// True when the frame carries a GPU frame (whatever its surface).
bool HasVideoFrameAccelFrame(IContainer* frame);
int32_t GetVideoFrameFormatRaw(IContainer* frame, uint32_t* out);
int32_t GetVideoFrameRotationRaw(IContainer* frame, uint32_t* out);

// --- screen-share frames --------------------------------------------------------------------
// Pixel memory is an owned buffer, or borrowed memory (pointer and length) that is valid only
// during the delivery that carries the frame.
bool SetASFrameId(IContainer* frame, uint32_t id);
bool SetASFrameRawData(IContainer* frame, void* data);
bool SetASFrameRawDataSize(IContainer* frame, uint32_t length);
bool SetASFrameBuffer(IContainer* frame, IMemoryBuffer* buffer);
bool SetASFrameFormat(IContainer* frame, uint32_t format);
bool SetASFrameFormatFlag(IContainer* frame, uint32_t flag);
bool SetASFrameSize(IContainer* frame, uint32_t width, uint32_t height);
bool SetASFrameValidRect(IContainer* frame, const TvnRect& rect);
bool SetASFrameTimestamp(IContainer* frame, uint32_t milliseconds);
bool SetASFramePictureSize(IContainer* frame, uint32_t width, uint32_t height);
bool SetASFrameSourceSize(IContainer* frame, uint32_t width, uint32_t height);
uint32_t GetASFrameId(IContainer* frame);
// From the owned buffer when there is one, else the borrowed memory.
uint8_t* GetASFrameData(IContainer* frame);
uint32_t GetASFrameDataSize(IContainer* frame);
uint32_t GetASFrameFormat(IContainer* frame);
uint32_t GetASFrameFormatFlag(IContainer* frame);
TvnSize GetASFrameSize(IContainer* frame);
TvnRect GetASFrameValidRect(IContainer* frame);
uint32_t GetASFrameTimestamp(IContainer* frame);
TvnSize GetASFramePictureSize(IContainer* frame);
TvnSize GetASFrameSourceSize(IContainer* frame);
int32_t GetASFrameRawDataPointer(IContainer* frame, void** out);
int32_t GetASFrameFormatRaw(IContainer* frame, uint32_t* out);

// --- cursor frames --------------------------------------------------------------------------
bool SetCursorFrameId(IContainer* frame, uint32_t id);
bool SetCursorFrameHotspot(IContainer* frame, int32_t x, int32_t y);
bool SetCursorFrameSize(IContainer* frame, int32_t width, int32_t height);
bool SetCursorFrameStride(IContainer* frame, uint32_t stride);
bool SetCursorFrameVisible(IContainer* frame, uint32_t visible);   // low 8 bits stored
bool SetCursorFrameBitsPerPixel(IContainer* frame, uint32_t bpp);  // low 8 bits stored
bool SetCursorFrameMask(IContainer* frame, IMemoryBuffer* mask);
bool SetCursorFrameColor(IContainer* frame, IMemoryBuffer* color);
bool SetCursorFrameDisplaySize(IContainer* frame, uint32_t width, uint32_t height);
bool SetCursorFramePosition(IContainer* frame, int32_t x, int32_t y);
bool SetCursorFrameTimestamp(IContainer* frame, uint32_t milliseconds);
uint32_t GetCursorFrameId(IContainer* frame);
TvnPoint GetCursorFrameHotspot(IContainer* frame);
TvnSignedSize GetCursorFrameSize(IContainer* frame);
uint32_t GetCursorFrameStride(IContainer* frame);
uint8_t GetCursorFrameVisible(IContainer* frame);
uint8_t GetCursorFrameBitsPerPixel(IContainer* frame);
uint8_t* GetCursorFrameMaskData(IContainer* frame);
uint32_t GetCursorFrameMaskSize(IContainer* frame);
uint8_t* GetCursorFrameColorData(IContainer* frame);
uint32_t GetCursorFrameColorSize(IContainer* frame);
TvnSize GetCursorFrameDisplaySize(IContainer* frame);
TvnPoint GetCursorFramePosition(IContainer* frame);
uint32_t GetCursorFrameTimestamp(IContainer* frame);
int32_t GetCursorFrameStrideRaw(IContainer* frame, uint32_t* out);
// The low byte of a 32-bit value of any key; 0 when absent.
uint8_t GetUInt8Attribute(IContainer* frame, const TVNGUID& key);

// The arrow shown before any cursor shape has arrived: id 0xFFFFFFFF, 32 x 32 at 1 bit per
// pixel, hot spot at its tip in the top-left pixel, with mask and colour buffers of 128
// bytes from `allocator`. False when a buffer cannot be had or a key cannot be stored.
bool FillDefaultCursorFrame(IContainer* frame, IMemoryBufferAllocator* allocator);

// A cursor frame's items as readers use them. The pointers are valid while the buffers
// are held.
struct CursorFrameFields {
    uint32_t id = 0;
    uint32_t timestamp = 0;
    TvnPoint hotspot;
    TvnSignedSize size;
    uint32_t stride = 0;
    uint8_t visible = 0;
    uint8_t bitsPerPixel = 0;
    TvnSize displaySize;
    TvnPoint position;
    CTvnPtr<IMemoryBuffer> mask;
    CTvnPtr<IMemoryBuffer> color;
    uint8_t* maskData = nullptr;
    uint32_t maskLength = 0;
    uint8_t* colorData = nullptr;
    uint32_t colorLength = 0;
};
// Reads every item of a cursor frame; false (nothing stored) when one is missing or the
// frame fails IsValidCursorFrame.
bool ReadCursorFrame(IContainer* frame, CursorFrameFields* out);

// --- audio frames ---------------------------------------------------------------------------
bool SetAudioFrameBuffer(IContainer* frame, IMemoryBuffer* buffer);
bool SetAudioFrameParam1(IContainer* frame, uint32_t value);
bool SetAudioFrameParam2(IContainer* frame, uint32_t value);
bool SetAudioFrameBitsPerSample(IContainer* frame);  // always 16
bool SetAudioFrameParam3(IContainer* frame, uint32_t value);
bool SetAudioFrameTimestamp(IContainer* frame, uint32_t milliseconds);
uint8_t* GetAudioFrameData(IContainer* frame);
uint32_t GetAudioFrameDataSize(IContainer* frame);
uint32_t GetAudioFrameParam1(IContainer* frame);
uint32_t GetAudioFrameParam2(IContainer* frame);
uint32_t GetAudioFrameBitsPerSample(IContainer* frame);
uint32_t GetAudioFrameParam3(IContainer* frame);
uint32_t GetAudioFrameTimestamp(IContainer* frame);
int32_t GetAudioFrameParam3Raw(IContainer* frame, uint32_t* out);

// --- pairs of any key -----------------------------------------------------------------------
// The container's result; the elements are stored only on success.
int32_t GetPairAttribute(IContainer* frame, const TVNGUID& key, uint32_t* first, uint32_t* second);
bool SetPairAttribute(IContainer* frame, const TVNGUID& key, uint32_t first, uint32_t second);
bool SetSignedPairAttribute(IContainer* frame, const TVNGUID& key, int32_t first, int32_t second);

// A new empty frame with one reference; false (nothing handed out) for a null out.
bool CreateFrameContainer(IContainer** out);
// Frame memory allocators with one reference, both at the frames' alignment of 64 bytes:
// a plain one, and a pooled one named `name`. False (nothing handed out) for a null out
// or when the allocator cannot be made or initialised.
inline constexpr uint32_t kFrameAlignment = 64;
bool CreatePlainFrameAllocator(IMemoryBufferAllocator** out);
bool CreateRecyclableFrameAllocator(const char* name, IMemoryBufferAllocator** out);

// --- validators -----------------------------------------------------------------------------
// Sizes and rectangle fields compare unsigned; a byte count that does not fit in 32 bits
// makes a frame invalid.
//
// The format is a VideoPixelFormat, the size non-empty and even where the format's chroma
// needs it, the flag 0 or 1.
bool IsValidFormatSize(uint32_t format, uint32_t flag, TvnSize size);
// ...and the rectangle non-empty, inside the frame and on the format's chroma grid.
bool IsValidFrameGeometry(uint32_t format, uint32_t flag, TvnSize size, const TvnRect& rect);
// ...and `length` bytes hold a tightly packed picture of the format.
bool IsValidFrameBuffer(uint32_t format, uint32_t flag, TvnSize size, const TvnRect& rect, uint32_t length);
bool IsValidRotation(uint32_t degrees);  // 0, 90, 180 or 270
// Width, height and stride positive; the 1-bit mask rows ((width + 31) / 32 * 4 bytes) and
// the colour rows (the mask's row at 1 bpp, `stride` of at least width * 4 at 32 bpp) fit
// `height` times in their lengths; at 1 bpp, where CopyCursorImage reads both bitmaps' rows
// at the stride, the last of them ends inside both. The one rule for a cursor image: a frame
// made from a peer's bytes and every copy at the stride check it.
bool IsCursorImageSizeValid(TvnSignedSize size, int32_t stride, uint8_t bpp, uint32_t maskLength,
                            uint32_t colorLength);

// Timestamp, format and size present; flag, valid rectangle and rotation valid where
// present; the picture as `mode` (a VideoFrameCheck) asks: a GPU frame with a surface, or a
// buffer whose length holds the picture. Any other mode is invalid.
bool IsValidVideoFrame(IContainer* frame, uint32_t mode);
// Every required key present; pixel memory (owned or borrowed) whose length holds a picture
// of the frame's format and size; a valid rectangle inside the frame; a dirty-rectangle blob
// holding its count; format I420, BGRA (either row order), I444 or NV12.
bool IsValidASFrame(IContainer* frame);
// How many of `count` 16-byte dirty rectangles a list of `bytes` bytes holds.
uint32_t DirtyRectsHeld(uint32_t count, uint32_t bytes);
// Every cursor key present and IsCursorImageSizeValid.
bool IsValidCursorFrame(IContainer* frame);
bool IsValidAudioFrame(IContainer* frame);

// --- copies ---------------------------------------------------------------------------------
// A new buffer from `allocator` holding a copy of the source's data; false (nothing handed
// out) for a null argument, an empty source or a failed allocation.
bool CloneMemoryBuffer(IMemoryBufferAllocator* allocator, IMemoryBuffer* source, IMemoryBuffer** out);
// Copies every item of `source` into `destination`, then gives the copy pixel memory of its
// own (borrowed memory is copied into a buffer from `allocator`) and removes the borrowed
// pointer and length, so that the copy never refers to memory it does not own. False when
// the copy or the buffer failed; the destination then has no borrowed memory either.
bool CopyASFrameOwningData(IContainer* source, IMemoryBufferAllocator* allocator, IContainer* destination);

}  // namespace Corvane
