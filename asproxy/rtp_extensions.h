// The one-byte-header RTP extension (RFC 8285) that every media packet of a native share
// stream carries: a block 0xBE 0xDE, a 16-bit length in words, then elements of one header
// byte (ID << 4 | size - 2) and size - 1 data bytes, zero bytes allowed between them.
//
// Seven element kinds tell the receiver where a picture starts and ends, its frame and
// reference ids, layer and key-frame type, its FEC grouping, the shared source's size and the
// stream id. Each kind has a builder, a check and field accessors in a namespace of its name.
// Sizes count the header byte; multi-byte fields are big-endian.
//
// Builders check their fields' ranges first (false when one is out of range), then report the
// size; a null buffer stops there with true (a size query), a capacity below the size gives
// false, otherwise the element is written. Flags are written as 1 when non-zero. Accessors
// take an element that passed its kind's check; each setter changes only its own bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvane {

inline constexpr uint8_t kExtensionProfile0 = 0xBE;
inline constexpr uint8_t kExtensionProfile1 = 0xDE;
inline constexpr uint8_t kMaxExtensionElements = 14;

// Writes the block from up to 14 elements (each ID at most once) in the order given, then zero
// bytes up to the next word. The block size is reported even when the build fails for room.
bool BuildExtensionBlock(size_t capacity, uint8_t* out, size_t count, const uint8_t* const* elements,
                         size_t* block_size);

// Non-null, at least 4 bytes, exactly 4 x its length word + 4 bytes, profile 0xBE 0xDE.
bool IsExtensionBlock(const uint8_t* block, size_t length);

// The header byte of the first element with this ID, or null (size 0). The block must lie
// inside the caller's buffer: 4 x its length word + 4 bytes of it are read. An element whose
// data would run past the block's end is not returned.
const uint8_t* FindExtensionElement(const uint8_t* block, uint8_t id, size_t* size);

// The element `id` of an RTP packet that passes `rtp_check`, carries X and holds a block that
// passes `IsExtensionBlock`, when the element has exactly this size and header byte; else null.
const uint8_t* FindPacketElement(const uint8_t* packet, size_t length, uint8_t id, size_t size, uint8_t header);

// The RTP packet carries X, its block passes `IsExtensionBlock` inside the packet, and the
// block holds a frame-info element of the right size and header byte; the twin asks for the
// extended frame-info element.
bool IsFrameInfoPacket(const uint8_t* packet, size_t length);
bool IsFrameInfoExPacket(const uint8_t* packet, size_t length);

// Element 1: a list of 0 to 15 values of 0 to 15. Data byte 1 is (n << 4) | value 0; further
// bytes hold two values each, high nibble first.
namespace NibbleListElement {
inline constexpr uint8_t kId = 1;
inline constexpr size_t size_for(size_t n) {
    return n / 2 + 2;
}
bool Build(size_t capacity, uint8_t* out, const uint8_t* values, size_t n, size_t* size);
bool Check(const uint8_t* element, size_t size);
uint8_t Count(const uint8_t* element);
uint8_t Value(const uint8_t* element, uint8_t index);  // index below the count
}  // namespace NibbleListElement

// Element 2: one value of 0 to 15 in the high nibble of its data byte.
namespace NibbleElement {
inline constexpr uint8_t kId = 2, kHeader = 0x20;
inline constexpr size_t kSize = 2;
bool Build(size_t capacity, uint8_t* out, uint8_t value, size_t* size);
bool Check(const uint8_t* element, size_t size);
uint8_t GetValue(const uint8_t* element);
void SetValue(uint8_t* element, uint8_t value);
}  // namespace NibbleElement

// Element 3: where a picture's packets belong. Byte 1 describes the FEC group, byte 2 the
// frame; then the 16-bit frame id and reference id. A frame of type 1 whose frame id equals its
// reference id is a key frame; flags 1 keeps a frame decodable under backlog.
namespace FrameInfoElement {
inline constexpr uint8_t kId = 3, kHeader = 0x35;
inline constexpr size_t kSize = 7;

struct Fields {
    bool fec_protected = false;  // the packet belongs to an FEC group
    uint8_t reserved3 = 0;       // 3-bit value the receiver does not read
    bool group_start = false;    // first media packet of its FEC group
    bool group_end = false;      // last media packet of its FEC group
    uint8_t transform = 0;       // 0 plain payload, otherwise transformed (2 bits)
    bool frame_start = false;
    bool frame_end = false;
    bool type = false;
    bool flags = false;
    bool reserved1 = false;  // 1-bit value the receiver does not read
    uint8_t layer = 0;       // 3 bits
    uint16_t frame_id = 0;
    uint16_t reference_id = 0;
};

bool Build(size_t capacity, uint8_t* out, const Fields& fields, size_t* size);
bool Check(const uint8_t* element, size_t size);

// Byte 1 (also element 4's byte 1).
bool GetFecProtected(const uint8_t* e);
void SetFecProtected(uint8_t* e, bool v);
uint8_t GetReserved3(const uint8_t* e);
void SetReserved3(uint8_t* e, uint8_t v);
bool GetGroupStart(const uint8_t* e);
void SetGroupStart(uint8_t* e, bool v);
bool GetGroupEnd(const uint8_t* e);
void SetGroupEnd(uint8_t* e, bool v);
uint8_t GetTransform(const uint8_t* e);
void SetTransform(uint8_t* e, uint8_t v);
// Byte 2 (element 4 shares bits 7-4).
bool GetFrameStart(const uint8_t* e);
void SetFrameStart(uint8_t* e, bool v);
bool GetFrameEnd(const uint8_t* e);
void SetFrameEnd(uint8_t* e, bool v);
bool GetType(const uint8_t* e);
void SetType(uint8_t* e, bool v);
bool GetFlags(const uint8_t* e);
void SetFlags(uint8_t* e, bool v);
bool GetReserved1(const uint8_t* e);
void SetReserved1(uint8_t* e, bool v);
uint8_t GetLayer(const uint8_t* e);
void SetLayer(uint8_t* e, uint8_t v);
// Bytes 3-6 (element 4 holds its first two 16-bit values there).
uint16_t GetFrameId(const uint8_t* e);
void SetFrameId(uint8_t* e, uint16_t v);
uint16_t GetReferenceId(const uint8_t* e);
void SetReferenceId(uint8_t* e, uint16_t v);
}  // namespace FrameInfoElement

// Element 4: the frame-info element of another sender, 9 bytes. Byte 1 as element 3's; byte
// 2 frame start, frame end, type and a flag in bits 7-4, then two 2-bit values; then three
// 16-bit values. Fields it shares with element 3 are read with element 3's accessors.
namespace FrameInfoExElement {
inline constexpr uint8_t kId = 4, kHeader = 0x47;
inline constexpr size_t kSize = 9;

struct Fields {
    bool fec_protected = false;
    uint8_t reserved3 = 0;  // 3 bits
    bool group_start = false;
    bool group_end = false;
    uint8_t transform = 0;  // 2 bits
    bool frame_start = false;
    bool frame_end = false;
    bool type = false;
    bool flag = false;
    uint8_t value_a = 0;  // bits 3-2 of byte 2
    uint8_t value_b = 0;  // bits 1-0 of byte 2
    uint16_t value1 = 0;
    uint16_t value2 = 0;
    uint16_t value3 = 0;
};

bool Build(size_t capacity, uint8_t* out, const Fields& fields, size_t* size);
bool Check(const uint8_t* element, size_t size);
uint8_t GetValueA(const uint8_t* e);
void SetValueA(uint8_t* e, uint8_t v);
uint8_t GetValueB(const uint8_t* e);
void SetValueB(uint8_t* e, uint8_t v);
uint16_t GetValue3(const uint8_t* e);
void SetValue3(uint8_t* e, uint16_t v);
}  // namespace FrameInfoExElement

// Element 5: a value of 0 to 3 in the top two bits of its data byte.
namespace ExtraValueElement {
inline constexpr uint8_t kId = 5, kHeader = 0x50;
inline constexpr size_t kSize = 2;
bool Build(size_t capacity, uint8_t* out, uint8_t value, size_t* size);
bool Check(const uint8_t* element, size_t size);
uint8_t GetValue(const uint8_t* element);
void SetValue(uint8_t* element, uint8_t value);
}  // namespace ExtraValueElement

// Element 6: the shared source's width and height.
namespace SourceSizeElement {
inline constexpr uint8_t kId = 6, kHeader = 0x63;
inline constexpr size_t kSize = 5;
bool Build(size_t capacity, uint8_t* out, uint16_t width, uint16_t height, size_t* size);
bool Check(const uint8_t* element, size_t size);
uint16_t GetWidth(const uint8_t* element);
void SetWidth(uint8_t* element, uint16_t width);
uint16_t GetHeight(const uint8_t* element);
}  // namespace SourceSizeElement

// Element 7: the stream id.
namespace StreamIdElement {
inline constexpr uint8_t kId = 7, kHeader = 0x70;
inline constexpr size_t kSize = 2;
bool Build(size_t capacity, uint8_t* out, uint8_t stream_id, size_t* size);
bool Check(const uint8_t* element, size_t size);
uint8_t GetStreamId(const uint8_t* element);
}  // namespace StreamIdElement

}  // namespace Corvane
