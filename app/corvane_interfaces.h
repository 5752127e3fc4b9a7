// What the program uses of the video framework: the object model's base interface, the
// frame record and its pixel memory, frame inputs and the window renderer, with their
// interface ids, the frame keys and the result codes.
//
// Until the framework itself is built, these are its interfaces as the render node and the
// renderer stand-in (blit_video_renderer.h) need them; the framework's own objects will
// implement the same interfaces under the same ids.
#pragma once

#include <cstdint>
#include <cstring>

namespace Corvane {

// Result codes.
inline constexpr int32_t CORVANE_OK = 0;
inline constexpr int32_t CORVANE_FALSE = 1;
inline constexpr int32_t CORVANE_E_FAIL = static_cast<int32_t>(0x80000001);
inline constexpr int32_t CORVANE_E_OUTOFMEMORY = static_cast<int32_t>(0x80000002);
inline constexpr int32_t CORVANE_E_INVALIDARG = static_cast<int32_t>(0x80000003);
inline constexpr int32_t CORVANE_E_NOINTERFACE = static_cast<int32_t>(0x80000005);
inline constexpr int32_t CORVANE_E_POINTER = static_cast<int32_t>(0x80000006);
inline constexpr int32_t CORVANE_E_NOTINITIALIZED = static_cast<int32_t>(0x80000007);
inline constexpr int32_t CORVANE_E_KEYNOTFOUND = static_cast<int32_t>(0x80000201);
inline constexpr int32_t CORVANE_E_TYPEMISMATCH = static_cast<int32_t>(0x80000202);
inline constexpr int32_t CORVANE_E_BUFFERTOOSMALL = static_cast<int32_t>(0x80000203);

// A 16-byte interface id or frame key, written as {d1-d2-d3-d4[0..1]-d4[2..7]}.
struct TVNGUID {
    uint32_t d1;
    uint16_t d2;
    uint16_t d3;
    uint8_t d4[8];
};

// Ids compare as four 32-bit words.
inline bool IsEqualTvnGuid(const TVNGUID& a, const TVNGUID& b) {
    uint32_t wa[4], wb[4];
    static_assert(sizeof(TVNGUID) == sizeof wa);
    std::memcpy(wa, &a, sizeof wa);
    std::memcpy(wb, &b, sizeof wb);
    return wa[0] == wb[0] && wa[1] == wb[1] && wa[2] == wb[2] && wa[3] == wb[3];
}

// Interface ids.
inline constexpr TVNGUID IID_ITvnUnknown = {
    0x00000000, 0x2510, 0x7819, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
inline constexpr TVNGUID IID_IVideoInput = {
    0x54292D69, 0x97E6, 0x4AC5, {0xBF, 0x91, 0xB1, 0x62, 0xFB, 0x4C, 0x9E, 0x97}};
inline constexpr TVNGUID IID_IVideoInputQuery = {
    0xFB66D7F8, 0x32CA, 0x4160, {0xBB, 0x2C, 0x08, 0xB9, 0x7C, 0x33, 0x3E, 0x10}};
inline constexpr TVNGUID IID_IMemoryBuffer = {
    0x114D347C, 0xE890, 0x418D, {0x81, 0xC8, 0x28, 0x41, 0x41, 0xBE, 0x2E, 0x97}};
inline constexpr TVNGUID IID_IVideoRenderer = {
    0x8EA12AAC, 0xACD6, 0x4792, {0x8F, 0xEA, 0xE0, 0x46, 0x93, 0xE6, 0x63, 0xFC}};
inline constexpr TVNGUID IID_IVideoRendererWin = {
    0x6BDA86C0, 0xAB9C, 0x48CB, {0x84, 0xA7, 0xE1, 0x8A, 0x40, 0x6C, 0xB4, 0x42}};

// Keys of a video frame.
// uint32: the pixel format (VideoPixelFormat; 1 is I420).
inline constexpr TVNGUID VFKEY_FORMAT = {
    0x2CB90F9A, 0x6DCB, 0x4213, {0x8C, 0xD1, 0x22, 0x90, 0xC5, 0xFA, 0x11, 0x9C}};
// pair: the picture's width and height in pixels, as its memory holds it.
inline constexpr TVNGUID VFKEY_SIZE = {
    0x0B969D46, 0xBE6A, 0x4F94, {0x92, 0xA4, 0x23, 0xC5, 0xF4, 0x94, 0xCC, 0xCB}};
// 16-byte blob: x, y, width, height (32-bit each) of the part that carries content.
inline constexpr TVNGUID VFKEY_VALID_RECT = {
    0x688C1827, 0x8345, 0x40F7, {0x9A, 0x5C, 0xC3, 0x3C, 0xC4, 0x38, 0xB8, 0x40}};
// object answering IMemoryBuffer: the pixels.
inline constexpr TVNGUID VFKEY_BUFFER = {
    0xBD799430, 0xFE7B, 0x40E2, {0xB9, 0xE5, 0x72, 0x39, 0xDC, 0x18, 0x60, 0x21}};

inline constexpr uint32_t VideoPixelFormat_I420 = 1;

// Every framework object: interface queries and a reference count.
class ITvnUnknown {
public:
    // 0 with *out set and a reference added; CORVANE_E_NOINTERFACE with *out null for an
    // id the object does not answer; CORVANE_E_POINTER for a null out.
    virtual int32_t QueryInterface(const TVNGUID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~ITvnUnknown() = default;
};

// A block of pixel memory with a window of valid data.
class IMemoryBuffer : public ITvnUnknown {
public:
    virtual int32_t GetData(uint8_t** out) = 0;
    virtual int32_t GetLength(uint32_t* out) = 0;

protected:
    ~IMemoryBuffer() = default;
};

// The frame record: typed values by key. A getter answers CORVANE_E_KEYNOTFOUND for a
// missing key and CORVANE_E_TYPEMISMATCH for a value of another type, and then stores
// nothing.
class IContainer : public ITvnUnknown {
public:
    virtual int32_t GetUInt32(const TVNGUID& key, uint32_t* out) = 0;
    virtual int32_t GetPair(const TVNGUID& key, uint32_t out[2]) = 0;  // first, second
    // CORVANE_E_BUFFERTOOSMALL when the blob is longer than `size`.
    virtual int32_t GetBlob(const TVNGUID& key, void* buffer, uint32_t size, uint32_t* out_size) = 0;
    // The stored object's QueryInterface for `iid`.
    virtual int32_t GetUnknown(const TVNGUID& key, const TVNGUID& iid, void** out) = 0;

protected:
    ~IContainer() = default;
};

// Takes frames from the node before it.
class IVideoInput : public ITvnUnknown {
public:
    virtual int32_t Deliver(IContainer* frame) = 0;

protected:
    ~IVideoInput() = default;
};

// What a frame input would like to receive; 0xFFFFFFFF in a word means no preference.
class IVideoInputQuery : public ITvnUnknown {
public:
    virtual int32_t QueryInputHint(uint32_t hint[2]) = 0;

protected:
    ~IVideoInputQuery() = default;
};

// Draws frames into the window it was created on.
class IVideoRenderer : public ITvnUnknown {
public:
    // CORVANE_E_INVALIDARG for a frame that is not a usable video frame; otherwise draws it
    // (or keeps it for the next paint).
    virtual int32_t DeliverFrame(IContainer* frame) = 0;
    virtual int32_t ClearFrame() = 0;  // drops the held picture and clears the view
    virtual int32_t Repaint() = 0;     // draws the held picture again
    virtual int32_t SetBkColor(const uint32_t* argb) = 0;
    virtual int32_t SetFitMode(uint32_t mode) = 0;  // 1 aspect fit, 2 aspect fill, 0 stretch

protected:
    ~IVideoRenderer() = default;
};

// The renderer's window events.
class IVideoRendererWin : public ITvnUnknown {
public:
    virtual int32_t OnDisplayChange() = 0;
    virtual int32_t OnSize() = 0;  // the window's client area becomes the view

protected:
    ~IVideoRendererWin() = default;
};

}  // namespace Corvane
