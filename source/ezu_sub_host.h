// One sub-host of the effects agent (the maker's optional effects plug-in, loaded by
// CEzuWrapper), and the contract between the framework and the agent: the interfaces of its
// sub-hosts, effect objects and players, and the records exchanged with them. The framework
// keeps one sub-host per role in the global context, so that every effects adapter of a role
// shares it: type 1 for the filter, background-replace and face-detect roles, 2 for the
// media player, 3 without a user.
//
// The agent's interfaces are called by slot: each class lists its operations in slot order,
// with placeholders for the slots the framework never calls, and has no virtual destructor
// (which would take slots of its own). Every result is the agent's 16-bit status, 0 for
// success. Data handed to the agent is read only during the call, and buffers named in a
// GetParam are filled during it.
//
// The records stay inside the process, so they carry native pointers; every size handed to
// the agent is the record's own size. The table after each record pins its layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvane {

class CEzuWrapper;

// A sub-host as the agent hands it out.
class IEZUSubHost {
public:
    virtual void Reserved0() = 0;
    virtual void Reserved1() = 0;
    virtual void Reserved2() = 0;
    virtual uint16_t Init(uint32_t first, uint32_t second) = 0;
    virtual uint16_t Uninit() = 0;
    virtual void Reserved5() = 0;
    virtual void Reserved6() = 0;
    // An effect object of `kind` on a type-1 sub-host into *object (an IEZUProcessor).
    virtual uint16_t CreateObject(uint32_t kind, void** object) = 0;
    // Destroys *object; the framework ignores the result.
    virtual uint16_t DestroyObject(void** object) = 0;

protected:
    ~IEZUSubHost() = default;
};

struct EZUInputDesc;

// An effect object: background replacement (kind 1), face detection (2) or picture
// filters (5). GetParam also hands out results and output pictures.
class IEZUProcessor {
public:
    virtual void Reserved0() = 0;
    virtual uint16_t SetParam(uint32_t code, const void* data, uint32_t size) = 0;
    virtual uint16_t GetParam(uint32_t code, void* buffer, uint32_t size) = 0;
    // `config` may be null.
    virtual uint16_t Init(const void* config) = 0;
    virtual uint16_t Uninit() = 0;
    virtual uint16_t SetInputs(const EZUInputDesc* inputs, uint32_t count) = 0;
    virtual void Reserved6() = 0;
    // Always called with 0.
    virtual uint16_t Process(uint32_t flags) = 0;

protected:
    ~IEZUProcessor() = default;
};

// The callbacks a player calls on its own threads, each with the context it was registered
// with; RegisterCallback takes them as EZUPlayerCallback, cast back by kind.
struct EZUPlayerVideoFrame;
struct EZUPlayerAudioFrame;
struct EZUPlayerNotice;
struct EZUPlayerFormat;
enum EZUPlayerCallbackKind : uint32_t {
    EZUPlayerCallback_Frame = 1,   // EZUPlayerFrameFn: 0 taken, 12 refused
    EZUPlayerCallback_Event = 2,   // EZUPlayerEventFn: always 0
    EZUPlayerCallback_Notice = 3,  // EZUPlayerNoticeFn: always 0
    EZUPlayerCallback_Audio = 4,   // EZUPlayerAudioFn: 0 taken, 12 refused
    EZUPlayerCallback_Format = 5,  // EZUPlayerFormatFn: 0 answered, 32 not
};
using EZUPlayerCallback = void (*)();
using EZUPlayerFrameFn = int (*)(void* context, const EZUPlayerVideoFrame* frame);
using EZUPlayerEventFn = int (*)(void* context, uint32_t type, const void* data);
using EZUPlayerNoticeFn = int (*)(void* context, const EZUPlayerNotice* notice);
using EZUPlayerAudioFn = int (*)(void* context, const EZUPlayerAudioFrame* audio);
using EZUPlayerFormatFn = int (*)(void* context, const EZUPlayerFormat* query, EZUPlayerFormat* answer);

// The media player object of the type-2 sub-host.
class IEZUPlayer {
public:
    virtual void Reserved0() = 0;
    virtual uint16_t SetParam(uint32_t code, const void* data, uint32_t size) = 0;
    virtual uint16_t GetParam(uint32_t code, void* buffer, uint32_t size) = 0;
    virtual uint16_t Op3(uint32_t value, uint8_t flag) = 0;
    virtual uint16_t RegisterCallback(uint32_t kind, EZUPlayerCallback callback, void* context) = 0;
    virtual uint16_t Op5(uint8_t flag) = 0;
    // Always called with c = 1.
    virtual uint16_t Op6(uint32_t a, uint32_t b, uint32_t c) = 0;
    virtual uint16_t Op7() = 0;
    virtual uint16_t Op8() = 0;
    virtual uint16_t Op9() = 0;

protected:
    ~IEZUPlayer() = default;
};

// The type-2 sub-host: the slots of IEZUSubHost, with a player made by slot 7 and taken
// back, without Uninit, by slot 8.
class IEZUPlayerSubHost {
public:
    virtual void Reserved0() = 0;
    virtual void Reserved1() = 0;
    virtual void Reserved2() = 0;
    virtual uint16_t Init(uint32_t first, uint32_t second) = 0;
    virtual uint16_t Uninit() = 0;
    virtual void Reserved5() = 0;
    virtual void Reserved6() = 0;
    virtual uint16_t CreateObject(IEZUPlayer** player) = 0;
    virtual uint16_t DestroyObject(IEZUPlayer** player) = 0;

protected:
    ~IEZUPlayerSubHost() = default;
};

// A decoded picture as a player hands it to its frame callback.
enum EZUPlayerFrameFormat : uint32_t {
    EZUPlayerFrame_I420 = 1,
    EZUPlayerFrame_NV12 = 2,
    EZUPlayerFrame_SharedTexture = 17,
};
struct EZUPlayerVideoFrame {
    uint32_t reserved0[2];
    union {
        uint8_t* plane[3];  // I420: Y, U, V; NV12: Y, UV
        struct {
            uint64_t handle;  // of a texture shared across devices
            uint32_t subresource;
            uint32_t reserved;
            uint32_t adapterLow;  // the adapter's LUID
            uint32_t adapterHigh;
        } texture;
    };
    int32_t stride[3];
    uint32_t reserved1;
    uint32_t width;  // of the picture
    uint32_t height;
    uint32_t range;  // 2: full range
    uint32_t reserved2;
    uint32_t bufferWidth;  // of the planes (I420, NV12)
    uint32_t bufferHeight;
    uint32_t reserved3[3];
    uint32_t format;  // EZUPlayerFrameFormat
};
static_assert(offsetof(EZUPlayerVideoFrame, plane) == 8);
static_assert(offsetof(EZUPlayerVideoFrame, texture.subresource) == 16);
static_assert(offsetof(EZUPlayerVideoFrame, texture.adapterLow) == 24);
static_assert(offsetof(EZUPlayerVideoFrame, stride) == 32);
static_assert(offsetof(EZUPlayerVideoFrame, width) == 48);
static_assert(offsetof(EZUPlayerVideoFrame, range) == 56);
static_assert(offsetof(EZUPlayerVideoFrame, bufferWidth) == 64);
static_assert(offsetof(EZUPlayerVideoFrame, format) == 84);
static_assert(sizeof(EZUPlayerVideoFrame) == 88);

// Decoded 16-bit samples.
struct EZUPlayerAudioFrame {
    uint32_t reserved0[2];
    const int16_t* samples;  // count x valueB of them
    uint32_t reserved1[12];
    uint32_t valueA;
    uint32_t valueB;
    uint32_t count;
    uint32_t format;  // the audio format code: 2, or 3 for the second layout
    uint64_t time;    // in units
    int32_t unitsPerSecond;
    uint32_t reserved2;
};
static_assert(offsetof(EZUPlayerAudioFrame, samples) == 8);
static_assert(offsetof(EZUPlayerAudioFrame, valueA) == 64);
static_assert(offsetof(EZUPlayerAudioFrame, format) == 76);
static_assert(offsetof(EZUPlayerAudioFrame, time) == 80);
static_assert(offsetof(EZUPlayerAudioFrame, unitsPerSecond) == 88);
static_assert(sizeof(EZUPlayerAudioFrame) == 96);

struct EZUPlayerNotice {
    uint32_t reserved[2];
    uint32_t a;
    uint32_t b;
};
static_assert(offsetof(EZUPlayerNotice, a) == 8);

// A format the player offers (kind 1 video, 2 audio) and the answer written back.
struct EZUPlayerFormat {
    uint32_t kind;
    uint32_t reserved0;
    uint32_t format;
    uint32_t value[2];  // of the offered video, copied into the answer
    uint32_t reserved1;
    uint32_t channels;      // audio answer
    uint32_t rate;          // audio answer
    uint32_t frameSamples;  // audio answer: frame duration x rate / 1000
};
static_assert(offsetof(EZUPlayerFormat, format) == 8);
static_assert(offsetof(EZUPlayerFormat, value) == 12);
static_assert(offsetof(EZUPlayerFormat, channels) == 24);
static_assert(sizeof(EZUPlayerFormat) == 36);

// The data of a video-size event (type 2).
struct EZUPlayerVideoSize {
    uint32_t reserved0[6];
    uint32_t rotation;  // 2, 3, 4: 90, 180, 270 degrees
    uint32_t reserved1[5];
    uint32_t width;
    uint32_t height;
};
static_assert(offsetof(EZUPlayerVideoSize, rotation) == 24);
static_assert(offsetof(EZUPlayerVideoSize, width) == 48);
static_assert(sizeof(EZUPlayerVideoSize) == 56);

// The agent's picture formats.
enum EZUPixelFormat : uint32_t {
    EZUPixelFormat_I420 = 1,  // three planes; a luma stride, the chroma stride twice
    EZUPixelFormat_NV12 = 2,  // luma and interleaved U, V; one stride three times
    EZUPixelFormat_NV21 = 3,  // as NV12 with V before U
    EZUPixelFormat_UYVY = 4,  // packed formats: plane 0 and its stride three times
    EZUPixelFormat_YUY2 = 5,
    EZUPixelFormat_RGB24 = 6,  // a bottom-up picture starts at its last row, strides negative
    EZUPixelFormat_BGR24 = 7,
    EZUPixelFormat_RGBA32 = 8,
    EZUPixelFormat_BGRA32 = 9,
    EZUPixelFormat_Mask = 15,  // one 8-bit plane, named three times with its stride
};

// A picture handed to or asked of the agent. Zero it whole before filling it.
struct EZUPicture {
    uint32_t reserved0;
    uint32_t version;  // 1
    uint8_t* plane[3];
    uint32_t reserved1;
    int32_t stride[3];
    uint32_t reserved2;
    uint32_t width;
    uint32_t height;
    uint32_t reserved3[7];
    uint32_t format;  // EZUPixelFormat
    uint32_t reserved4[11];
};
static_assert(offsetof(EZUPicture, version) == 4);
static_assert(offsetof(EZUPicture, plane) == 8);
static_assert(offsetof(EZUPicture, reserved1) == 32);
static_assert(offsetof(EZUPicture, stride) == 36);
static_assert(offsetof(EZUPicture, reserved2) == 48);
static_assert(offsetof(EZUPicture, width) == 52);
static_assert(offsetof(EZUPicture, height) == 56);
static_assert(offsetof(EZUPicture, reserved3) == 60);
static_assert(offsetof(EZUPicture, format) == 88);
static_assert(offsetof(EZUPicture, reserved4) == 92);
static_assert(sizeof(EZUPicture) == 136, "no padding: a zeroed block has no undefined bytes");

// One input of SetInputs: a picture, or a rectangle of four u32 x, y, width, height.
enum EZUInputKind : uint32_t {
    EZUInputKind_Picture = 2,
    EZUInputKind_Rect = 4,
};
struct EZUInputDesc {
    uint32_t kind;  // EZUInputKind
    uint32_t reserved0;
    const void* data;
    uint32_t size;  // of the data
    uint32_t reserved1;
};
static_assert(offsetof(EZUInputDesc, data) == 8);
static_assert(offsetof(EZUInputDesc, size) == 16);
static_assert(sizeof(EZUInputDesc) == 24);

// The person mask the background replacement hands out.
struct EZUMaskResult {
    uint32_t flags;  // bit 0: a mask is present
    uint32_t reserved0;
    const EZUPicture* picture;  // plane 0 holds the mask, one byte per pixel
    uint32_t value;             // passed on unread
    uint32_t reserved1;
};
static_assert(offsetof(EZUMaskResult, picture) == 8);
static_assert(offsetof(EZUMaskResult, value) == 16);
static_assert(sizeof(EZUMaskResult) == 24);

// A filter effect's data block, which the agent reads through the pointer.
struct EZUEffectData {
    uint32_t effect;
    uint32_t id;
    const void* data;
    uint32_t length;
    uint32_t reserved0;
};
static_assert(offsetof(EZUEffectData, id) == 4);
static_assert(offsetof(EZUEffectData, data) == 8);
static_assert(offsetof(EZUEffectData, length) == 16);
static_assert(sizeof(EZUEffectData) == 24);

// One property of a filter effect.
enum EZUEffectPropertyKind : uint32_t {
    EZUEffectProperty_OnOff = 0,   // value 1 or 0
    EZUEffectProperty_Colour = 1,  // 0xRRGGBB
    EZUEffectProperty_Level = 2,   // 0 to 100
};
struct EZUEffectProperty {
    uint32_t effect;
    uint32_t id;
    uint32_t property;  // EZUEffectPropertyKind
    uint32_t value;
    uint32_t reserved[3];
};
static_assert(offsetof(EZUEffectProperty, property) == 8);
static_assert(offsetof(EZUEffectProperty, value) == 12);
static_assert(sizeof(EZUEffectProperty) == 28);

class CEzuSubHost {
public:
    CEzuSubHost() = default;
    ~CEzuSubHost() { Close(); }
    CEzuSubHost(const CEzuSubHost&) = delete;
    CEzuSubHost& operator=(const CEzuSubHost&) = delete;

    // Takes the agent from the global context, has it create a sub-host of the type and
    // starts it (Init(0, 0)); false when any step fails. A sub-host that does not start is
    // destroyed again; the agent stays taken until Close.
    bool OpenVideoHost() { return Open(1); }
    bool OpenPlayerHost() { return Open(2); }
    bool OpenType3Host() { return Open(3); }
    // Stops and destroys the sub-host and gives the agent back; safe on a closed or
    // half-open object.
    void Close();

    // The type-1 or type-3 sub-host, null for the player's.
    IEZUSubHost* GetHost() const { return m_type != 2 ? static_cast<IEZUSubHost*>(m_pHost) : nullptr; }
    // The type-2 sub-host, null for the other types.
    IEZUPlayerSubHost* GetPlayerHost() const {
        return m_type == 2 ? static_cast<IEZUPlayerSubHost*>(m_pHost) : nullptr;
    }
    CEzuWrapper* GetLoader() const { return m_pLoader; }

private:
    bool Open(uint32_t type);
    // Init and Uninit through the interface of the host's type.
    uint16_t StartHost();
    void StopHost();

    CEzuWrapper* m_pLoader = nullptr;
    void* m_pHost = nullptr;  // IEZUSubHost for type 1 and 3, IEZUPlayerSubHost for 2
    uint32_t m_type = 0;
};

}  // namespace Corvane
