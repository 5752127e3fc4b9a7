// The objects of the maker's optional capture/share library (gmvshare.so) that the
// screen-share view and its annotation adaptor call, declared slot by slot as the library
// lays them out, and the packed records they exchange. Slots whose meaning belongs to the
// library alone are passed through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/ui/message_loop.h"

namespace Corvane {

// The library's base: 0 AddRef, 1 Release, 2 QueryInterface (id, out) -> 0 or -1.
class iunknown {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual int32_t QueryInterface(uint32_t id, void** out) = 0;

protected:
    ~iunknown() = default;
};

// What the library asks its sinks for: the sharing sink answers both of the first two ids.
inline constexpr uint32_t kGmvSinkBaseId = 0x10000;
inline constexpr uint32_t kGmvSharingSinkId = 0x10000003;
inline constexpr uint32_t kGmvRemoteControlSinkId = 0x10002002;
inline constexpr uint32_t kGmvAnnotationSinkId = 0x10001001;

// The viewer's sharing events.
class gmv_sharing_sink : public iunknown {
public:
    virtual int32_t OnSharingData(int32_t a, int32_t b, int32_t c, int32_t d) = 0;  // 3
    virtual int32_t OnSharingEvent(int32_t a, int32_t b) = 0;                       // 4

protected:
    ~gmv_sharing_sink() = default;
};

// The remote-control session's events.
class gmv_remote_control_sink : public iunknown {
public:
    virtual int32_t OnRemoteControlEvent(int32_t a, int32_t b, int32_t c) = 0;           // 3
    virtual int32_t OnRemoteControlData(int32_t a, int32_t b, int32_t c, int32_t d) = 0;  // 4

protected:
    ~gmv_remote_control_sink() = default;
};

// The annotation events the library raises on its own threads.
class gmv_annotation_sink : public iunknown {
public:
    virtual int32_t OnAnnotationEvent(int32_t a, int32_t b, int32_t c, int32_t unused) = 0;
    virtual int32_t OnAnnotationNotify(int32_t code, int32_t a, int32_t b, int32_t unused) = 0;

protected:
    ~gmv_annotation_sink() = default;
};

#pragma pack(push, 1)
// A colour: alpha 0.0-1.0, then red, green and blue 0-255 (10 bytes).
struct gmv_color {
    float alpha;
    uint16_t r, g, b;
};
struct gmv_shape_attributes {  // 22 bytes
    int32_t flag;
    uint32_t style;  // bits 0-3 line, 4-5 and 8-9 two further choices, each as value + 1
    int32_t value;
    gmv_color color;
};
struct gmv_second_attributes {  // 14 bytes
    int32_t flag;
    gmv_color color;
};
struct gmv_text_attributes {  // 536 bytes
    int32_t flag;
    uint32_t style;  // bits 0-7
    gmv_color color;
    uint8_t text[512];
    float size;  // 0 or 0.4
    uint16_t last;
};
#pragma pack(pop)
static_assert(sizeof(gmv_color) == 10 && sizeof(gmv_shape_attributes) == 22 && sizeof(gmv_second_attributes) == 14 &&
              sizeof(gmv_text_attributes) == 536);

// The record that starts an annotation (its size field tells its size).
struct gmv_annotation_start {
    uint16_t size = sizeof(gmv_annotation_start);
    uint16_t version = 0x0A00;
    int32_t reserved = 0;
    int32_t a1 = 0;
    const char16_t* text = nullptr;
    int32_t a2 = 0;
    gmv_annotation_sink* sink = nullptr;
    int32_t reserved2 = 0;
};

struct gmv_rect {
    int32_t x, y, width, height;
};

// The library's annotation object.
class gmv_annotation : public iunknown {
public:
    virtual int32_t Open() = 0;                                       // 3
    virtual int32_t Close() = 0;                                      // 4
    virtual int32_t Start(const gmv_annotation_start* start, int32_t a5) = 0;  // 5
    virtual int32_t Stop() = 0;                                       // 6
    virtual int32_t Slot7() = 0;
    virtual int32_t Slot8() = 0;
    virtual int32_t Slot9(int32_t a) = 0;
    virtual int32_t Slot10(int32_t a) = 0;
    virtual int32_t SetArea(os::ui::window_handle window, int32_t x, int32_t y, int32_t width, int32_t height,
                            float scale, int32_t offsetX, int32_t offsetY) = 0;  // 11
    virtual int32_t Slot12() = 0;
    virtual int32_t Slot13() = 0;
    virtual int32_t SetTool(int32_t tool) = 0;                        // 14
    virtual int32_t GetTool(int32_t* tool) = 0;                       // 15
    virtual int32_t GetToolVariant(int32_t tool, int32_t* variant) = 0;  // 16
    virtual int32_t SetToolAttributes(int32_t tool, const gmv_shape_attributes* shape,
                                      const gmv_second_attributes* second, const gmv_text_attributes* text,
                                      const gmv_rect* rect) = 0;      // 17
    virtual int32_t GetToolAttributes(int32_t tool, gmv_shape_attributes* shape, gmv_second_attributes* second,
                                      gmv_text_attributes* text, gmv_rect* rect) = 0;  // 18
    virtual int32_t SetColor(int32_t type, uint8_t r, uint8_t g, uint8_t b, uint8_t a) = 0;       // 19
    virtual int32_t GetColor(int32_t type, uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) = 0;   // 20
    virtual int32_t Slot21(int32_t a) = 0;
    virtual int32_t Slot22() = 0;
    virtual int32_t Slot23(int32_t a) = 0;
    virtual int32_t Slot24(int32_t a, int32_t b) = 0;
    virtual int32_t Slot25() = 0;
    virtual int32_t Slot26() = 0;
    virtual int32_t Slot27() = 0;
    virtual int32_t Slot28(int32_t a) = 0;
    virtual int32_t Slot29(int32_t a) = 0;
    virtual int32_t SetPalette(gmv_color first, gmv_color second, gmv_color third) = 0;     // 30
    virtual int32_t GetPalette(uint16_t* r, uint16_t* g, uint16_t* b, float* alpha) = 0;  // 31
    virtual int32_t Slot32(int32_t a) = 0;
    virtual int32_t Slot33(int32_t a) = 0;
    virtual int32_t Slot34() = 0;
    virtual int32_t Slot35() = 0;
    virtual int32_t Slot36() = 0;
    virtual int32_t Slot37() = 0;
    virtual int32_t Slot38() = 0;
    virtual int32_t Slot39() = 0;
    virtual int32_t Slot40() = 0;
    virtual int32_t Slot41() = 0;
    virtual int32_t Slot42() = 0;
    virtual int32_t Slot43() = 0;
    virtual int32_t Slot44() = 0;
    virtual int32_t Slot45() = 0;
    virtual int32_t Slot46() = 0;
    virtual int32_t Slot47(int32_t a) = 0;

protected:
    ~gmv_annotation() = default;
};

// The viewer's records: its sink and the values it is opened with (the record holds a
// pointer, so it is laid out naturally; its size field tells its size), and its options.
struct gmv_viewer_init {
    uint32_t size = sizeof(gmv_viewer_init);
    gmv_sharing_sink* sink = nullptr;
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 444;
};
struct gmv_viewer_options {
    uint32_t size = sizeof(gmv_viewer_options);
    uint32_t value = 1234;
};
static_assert(sizeof(gmv_viewer_options) == 8);

// A window message as the session takes it: the message, its time and the pointer position.
struct gmv_message {
    os::ui::window_handle window = 0;
    uint32_t message = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
    uint32_t time = 0;
    int32_t x = 0, y = 0;
};

// The remote-control session: the local user's keyboard and mouse on the shared screen.
class gmv_remote_control_session : public iunknown {
public:
    virtual int32_t Open(os::ui::window_handle window, gmv_remote_control_sink* sink, uint32_t option) = 0;  // 3
    virtual int32_t Close() = 0;                                                 // 4
    virtual int32_t Start() = 0;                                                 // 5
    virtual int32_t Stop() = 0;                                                  // 6
    virtual int32_t Slot7() = 0;
    virtual int32_t SetContentRects(const gmv_rect* source, const gmv_rect* destination) = 0;  // 8
    virtual int32_t SendMouse(const gmv_message* message) = 0;                   // 9
    virtual int32_t SendKey(const gmv_message* message) = 0;                     // 10
    virtual int32_t Slot11() = 0;
    virtual int32_t Slot12(int32_t a) = 0;
    virtual int32_t Slot13(int32_t a) = 0;
    virtual int32_t Slot14() = 0;
    virtual int32_t Command(int32_t code, int32_t a, int32_t b) = 0;             // 15
    virtual int32_t SetFlag(int32_t a, int32_t flag) = 0;                        // 16

protected:
    ~gmv_remote_control_session() = default;
};

// The library's viewer: opened with its sink, it makes annotation objects (slot 7) and
// remote-control sessions (slot 8), each with one reference.
class gmv_viewer : public iunknown {
public:
    virtual int32_t Init(const gmv_viewer_init* record) = 0;         // 3
    virtual int32_t Uninit() = 0;                                    // 4
    virtual int32_t Configure(const gmv_viewer_options* record) = 0;  // 5
    virtual int32_t Stop() = 0;                                      // 6
    virtual int32_t CreateAnnotation(gmv_annotation** out, uint32_t* unused) = 0;  // 7
    virtual int32_t CreateSession(gmv_remote_control_session** out) = 0;            // 8

protected:
    ~gmv_viewer() = default;
};

}  // namespace Corvane
