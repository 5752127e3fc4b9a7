/*
 * Builds, finds and edits the small elements carried in an RTP header extension block. Each
 * element starts with a byte holding its id in the upper half and its size less 2 in the lower.
 * The Build functions each write one element, and BuildExtensionBlock() joins finished elements
 * into a padded block. On the way in, FindPacketElement() goes from packet to block to element and
 * checks each step. The getters and setters check nothing, so an element has to pass its Check or
 * that search first.
 */
#include "asproxy/rtp_extensions.h"

#include <cstring>

#include "asproxy/common/rtp_helpers.h"
#include "common/platform/util/byte_order.h"

namespace Corvane {

namespace {

// Header 0x10 means 2 bytes and 0x1f means 17, the largest element possible.
constexpr size_t element_size(uint8_t header) {
    return (header & 0x0f) + 2u;
}

// The size step every builder shares: the size is always reported; a null buffer is a size
// query; too little room fails.
bool reserve(size_t capacity, const uint8_t* out, size_t need, size_t* size) {
    // The size is stored even when the room is too small, so a caller can retry with a buffer that
    // fits.
    if (size) *size = need;
    return out == nullptr || capacity >= need;
}

// Reserves the element, then (unless this is a size query) writes its header byte and lets
// `fill` write the rest.
template <class Fill>
bool build_element(size_t capacity, uint8_t* out, size_t need, uint8_t header, size_t* size, Fill fill) {
    // A size query passes reserve() too, so the null test below has to come before the first
    // write. `fill` must set each byte behind the header, as nothing clears the buffer.
    if (!reserve(capacity, out, need, size)) return false;
    if (out == nullptr) return true;
    out[0] = header;
    fill(out);
    return true;
}

// Byte 1 of both frame-info elements: the FEC group and the payload transform.
uint8_t fec_byte(bool fec_protected, uint8_t reserved3, bool group_start, bool group_end, uint8_t transform) {
    // Nothing is masked here, so a reserved3 above 7 or a transform above 3 would spill into
    // neighbouring bits; both callers refuse such values first. Protected, group start and
    // transform 2 give 0x80 + 0x08 + 0x02 = 0x8a.
    return static_cast<uint8_t>(fec_protected << 7 | reserved3 << 4 | group_start << 3 | group_end << 2 |
                                transform);
}

bool fixed_check(const uint8_t* element, size_t size, size_t expect, uint8_t header) {
    // The header byte covers id and coded size at once, and the size is compared before the byte
    // is read.
    return element != nullptr && size == expect && element[0] == header;
}

// Replaces one field and keeps the other bits of the byte. A value too large is cut to the field,
// where the builders would refuse it: with mask 0x07, 9 is stored as 1.
void put_bits(uint8_t* byte, uint8_t mask, unsigned shift, unsigned value) {
    *byte = static_cast<uint8_t>((*byte & ~mask) | ((value << shift) & mask));
}

constexpr unsigned bits(uint8_t byte, uint8_t mask, unsigned shift) {
    return (byte & mask) >> shift;
}

}  // namespace

// The result points into the packet and lives as long as it does. Only the first element with the
// id is looked at; if its size or header differs, the answer is null even when a later one would
// match.
const uint8_t* FindPacketElement(const uint8_t* packet, size_t length, uint8_t id, size_t expect, uint8_t header) {
    if (!rtp_check(packet, length) || !rtp_has_extension(packet)) return nullptr;
    const uint8_t* block = nullptr;
    size_t block_size = 0;
    rtp_get_extension(packet, &block, &block_size);
    // Must come before the search, which takes the block's length field at its word.
    if (!IsExtensionBlock(block, block_size)) return nullptr;
    size_t size = 0;
    const uint8_t* element = FindExtensionElement(block, id, &size);
    return element != nullptr && size == expect && element[0] == header ? element : nullptr;
}

bool BuildExtensionBlock(size_t capacity, uint8_t* out, size_t count, const uint8_t* const* elements,
                         size_t* block_size) {
    // A null list is accepted with a count of 0, which gives a bare 4-byte block.
    if (count > kMaxExtensionElements || (elements == nullptr && count != 0)) return false;
    size_t sum = 0;
    uint16_t seen = 0;
    for (size_t i = 0; i < count; ++i) {
        if (elements[i] == nullptr) return false;
        // One bit for each of the 16 possible ids. A repeated id is refused, because
        // FindExtensionElement() would never reach the second element.
        const uint16_t id_bit = static_cast<uint16_t>(1u << (elements[i][0] >> 4));
        if (seen & id_bit) return false;
        seen |= id_bit;
        // The size comes from the element's own header byte, so each buffer must really hold that
        // many bytes.
        sum += element_size(elements[i][0]);
    }
    // Rounds up to whole 32-bit words: elements of 7 and 2 bytes make 9, so 3 words and a block of
    // 16 bytes, the last 3 of them padding.
    const size_t words = (sum + 3) / 4;
    const size_t total = 4 * words + 4;
    if (block_size) *block_size = total;
    if (out == nullptr) return true;
    if (capacity < total) return false;

    out[0] = kExtensionProfile0;
    out[1] = kExtensionProfile1;
    // The length field counts the words behind the 4-byte block header, without the header itself.
    tvn::store_be(out + 2, static_cast<uint16_t>(words));
    uint8_t* at = out + 4;
    for (size_t i = 0; i < count; ++i) {
        const size_t s = element_size(elements[i][0]);
        std::memcpy(at, elements[i], s);
        at += s;
    }
    // The padding has to be zero, since the search skips zero bytes and would read others as
    // element headers.
    std::memset(at, 0, static_cast<size_t>(out + total - at));
    return true;
}

bool IsExtensionBlock(const uint8_t* block, size_t length) {
    // The length must match the field exactly; a longer buffer fails as well. The test for 4 bytes
    // comes first, so that the field can be read.
    return block != nullptr && length >= 4 && length == 4u * tvn::load_be16(block + 2) + 4 &&
           block[0] == kExtensionProfile0 && block[1] == kExtensionProfile1;
}

// Takes no length, so the block must have passed IsExtensionBlock(). The size is set to 0 first
// and stays so when nothing is found.
const uint8_t* FindExtensionElement(const uint8_t* block, uint8_t id, size_t* size) {
    if (size) *size = 0;
    if (block == nullptr) return nullptr;
    const uint8_t* elements = block + 4;
    const size_t end = 4u * tvn::load_be16(block + 2);
    size_t at = 0;
    while (at < end) {
        const uint8_t header = elements[at];
        // Zero bytes are padding and may stand between elements as well as at the end.
        if (header == 0) {
            ++at;
            continue;
        }
        const size_t s = element_size(header);
        if ((header >> 4) == id) {
            // An element cut off by the block's end is no element: its fields would be read from
            // past the block (and maybe past the packet).
            if (at + s > end) return nullptr;
            if (size) *size = s;
            return elements + at;
        }
        // An element of another id that runs past the end just ends the loop.
        at += s;
    }
    return nullptr;
}

bool IsFrameInfoPacket(const uint8_t* packet, size_t length) {
    return FindPacketElement(packet, length, FrameInfoElement::kId, FrameInfoElement::kSize,
                             FrameInfoElement::kHeader) != nullptr;
}

bool IsFrameInfoExPacket(const uint8_t* packet, size_t length) {
    return FindPacketElement(packet, length, FrameInfoExElement::kId, FrameInfoExElement::kSize,
                             FrameInfoExElement::kHeader) != nullptr;
}

// ---------------------------------------------------------------------------------------------

namespace NibbleListElement {

// Packs up to 15 values of 4 bits: the count and the first value share byte 1, the rest go two to
// a byte. The values 1, 2, 3, 4 become 0x12, 0x41, 0x23, 0x40.
bool Build(size_t capacity, uint8_t* out, const uint8_t* values, size_t n, size_t* size) {
    if (n > 15 || (values == nullptr && n != 0)) return false;
    for (size_t i = 0; i < n; ++i)
        if (values[i] > 15) return false;
    const size_t need = size_for(n);
    if (!reserve(capacity, out, need, size)) return false;
    if (out == nullptr) return true;
    // n / 2 is the size less 2: 4 and 5 values both need 4 bytes. An empty list still takes 2.
    out[0] = static_cast<uint8_t>(0x10 | n / 2);
    out[1] = static_cast<uint8_t>(n << 4 | (n ? values[0] : 0));
    for (size_t i = 1; i < n; i += 2) {
        // An even count leaves the last lower half without a value, and it is filled with 0.
        const uint8_t low = i + 1 < n ? values[i + 1] : 0;
        out[2 + (i - 1) / 2] = static_cast<uint8_t>(values[i] << 4 | low);
    }
    return true;
}

bool Check(const uint8_t* element, size_t size) {
    // The size has to agree with both the header and the count, so that Value() stays inside the
    // element for each index below Count().
    return element != nullptr && size >= 2 && (element[0] >> 4) == kId && size == element_size(element[0]) &&
           size == size_for(element[1] >> 4);
}

uint8_t Count(const uint8_t* element) {
    return element[1] >> 4;
}

// The index is not checked and must be below Count(). Indexes 3 and 4 both lie in byte 3, the odd
// one in the upper half.
uint8_t Value(const uint8_t* element, uint8_t index) {
    if (index == 0) return element[1] & 0x0f;
    const uint8_t byte = element[2 + (index - 1) / 2];
    return (index % 2) ? byte >> 4 : byte & 0x0f;
}

}  // namespace NibbleListElement

namespace NibbleElement {

bool Build(size_t capacity, uint8_t* out, uint8_t value, size_t* size) {
    if (value > 15) return false;
    // The lower half of the byte is written as 0; SetValue() later leaves it as it is.
    return build_element(capacity, out, kSize, kHeader, size,
                         [&](uint8_t* e) { e[1] = static_cast<uint8_t>(value << 4); });
}

bool Check(const uint8_t* element, size_t size) {
    return fixed_check(element, size, kSize, kHeader);
}

uint8_t GetValue(const uint8_t* element) {
    return element[1] >> 4;
}

void SetValue(uint8_t* element, uint8_t value) {
    put_bits(element + 1, 0xf0, 4, value);
}

}  // namespace NibbleElement

namespace FrameInfoElement {

bool Build(size_t capacity, uint8_t* out, const Fields& f, size_t* size) {
    // These fields share bytes with others and are not masked below, so the range check has to
    // come first. On a refusal the size is not reported either.
    if (f.reserved3 > 7 || f.transform > 3 || f.layer > 7) return false;
    return build_element(capacity, out, kSize, kHeader, size, [&](uint8_t* e) {
        e[1] = fec_byte(f.fec_protected, f.reserved3, f.group_start, f.group_end, f.transform);
        // Start and end of a frame in one packet with layer 2 give 0x80 + 0x40 + 0x02 = 0xc2.
        e[2] = static_cast<uint8_t>(f.frame_start << 7 | f.frame_end << 6 | f.type << 5 | f.flags << 4 |
                                    f.reserved1 << 3 | f.layer);
        tvn::store_be(e + 3, f.frame_id);
        tvn::store_be(e + 5, f.reference_id);
    });
}

bool Check(const uint8_t* element, size_t size) {
    return fixed_check(element, size, kSize, kHeader);
}

// The accessors from here on mirror the shifts in Build(): byte 1 holds the group fields, byte 2
// the frame bits and the layer, bytes 3 to 6 the two 16-bit ids in big-endian order.
bool GetFecProtected(const uint8_t* e) {
    return bits(e[1], 0x80, 7);
}
void SetFecProtected(uint8_t* e, bool v) {
    put_bits(e + 1, 0x80, 7, v);
}
uint8_t GetReserved3(const uint8_t* e) {
    return static_cast<uint8_t>(bits(e[1], 0x70, 4));
}
void SetReserved3(uint8_t* e, uint8_t v) {
    put_bits(e + 1, 0x70, 4, v);
}
bool GetGroupStart(const uint8_t* e) {
    return bits(e[1], 0x08, 3);
}
void SetGroupStart(uint8_t* e, bool v) {
    put_bits(e + 1, 0x08, 3, v);
}
bool GetGroupEnd(const uint8_t* e) {
    return bits(e[1], 0x04, 2);
}
void SetGroupEnd(uint8_t* e, bool v) {
    put_bits(e + 1, 0x04, 2, v);
}
uint8_t GetTransform(const uint8_t* e) {
    return static_cast<uint8_t>(bits(e[1], 0x03, 0));
}
void SetTransform(uint8_t* e, uint8_t v) {
    put_bits(e + 1, 0x03, 0, v);
}
bool GetFrameStart(const uint8_t* e) {
    return bits(e[2], 0x80, 7);
}
void SetFrameStart(uint8_t* e, bool v) {
    put_bits(e + 2, 0x80, 7, v);
}
bool GetFrameEnd(const uint8_t* e) {
    return bits(e[2], 0x40, 6);
}
void SetFrameEnd(uint8_t* e, bool v) {
    put_bits(e + 2, 0x40, 6, v);
}
bool GetType(const uint8_t* e) {
    return bits(e[2], 0x20, 5);
}
void SetType(uint8_t* e, bool v) {
    put_bits(e + 2, 0x20, 5, v);
}
bool GetFlags(const uint8_t* e) {
    return bits(e[2], 0x10, 4);
}
void SetFlags(uint8_t* e, bool v) {
    put_bits(e + 2, 0x10, 4, v);
}
bool GetReserved1(const uint8_t* e) {
    return bits(e[2], 0x08, 3);
}
void SetReserved1(uint8_t* e, bool v) {
    put_bits(e + 2, 0x08, 3, v);
}
uint8_t GetLayer(const uint8_t* e) {
    return static_cast<uint8_t>(bits(e[2], 0x07, 0));
}
void SetLayer(uint8_t* e, uint8_t v) {
    put_bits(e + 2, 0x07, 0, v);
}
uint16_t GetFrameId(const uint8_t* e) {
    return tvn::load_be16(e + 3);
}
void SetFrameId(uint8_t* e, uint16_t v) {
    tvn::store_be(e + 3, v);
}
uint16_t GetReferenceId(const uint8_t* e) {
    return tvn::load_be16(e + 5);
}
void SetReferenceId(uint8_t* e, uint16_t v) {
    tvn::store_be(e + 5, v);
}

}  // namespace FrameInfoElement

namespace FrameInfoExElement {

// Byte 1, the upper half of byte 2 and the two 16-bit fields at 3 and 5 are laid out as in
// FrameInfoElement. The lower half of byte 2 holds two 2-bit values instead, and a third 16-bit
// field follows at 7.
bool Build(size_t capacity, uint8_t* out, const Fields& f, size_t* size) {
    if (f.reserved3 > 7 || f.transform > 3 || f.value_a > 3 || f.value_b > 3) return false;
    return build_element(capacity, out, kSize, kHeader, size, [&](uint8_t* e) {
        e[1] = fec_byte(f.fec_protected, f.reserved3, f.group_start, f.group_end, f.transform);
        // value_a 2 and value_b 1 give a lower half of 2 * 4 + 1 = 9.
        e[2] = static_cast<uint8_t>(f.frame_start << 7 | f.frame_end << 6 | f.type << 5 | f.flag << 4 |
                                    f.value_a << 2 | f.value_b);
        tvn::store_be(e + 3, f.value1);
        tvn::store_be(e + 5, f.value2);
        tvn::store_be(e + 7, f.value3);
    });
}

bool Check(const uint8_t* element, size_t size) {
    return fixed_check(element, size, kSize, kHeader);
}

uint8_t GetValueA(const uint8_t* e) {
    return static_cast<uint8_t>(bits(e[2], 0x0c, 2));
}
void SetValueA(uint8_t* e, uint8_t v) {
    put_bits(e + 2, 0x0c, 2, v);
}
uint8_t GetValueB(const uint8_t* e) {
    return static_cast<uint8_t>(bits(e[2], 0x03, 0));
}
void SetValueB(uint8_t* e, uint8_t v) {
    put_bits(e + 2, 0x03, 0, v);
}
uint16_t GetValue3(const uint8_t* e) {
    return tvn::load_be16(e + 7);
}
void SetValue3(uint8_t* e, uint16_t v) {
    tvn::store_be(e + 7, v);
}

}  // namespace FrameInfoExElement

namespace ExtraValueElement {

bool Build(size_t capacity, uint8_t* out, uint8_t value, size_t* size) {
    // The value sits in the top two bits, so 3 is stored as 0xc0 and 4 would lose its only set
    // bit.
    if (value > 3) return false;
    return build_element(capacity, out, kSize, kHeader, size,
                         [&](uint8_t* e) { e[1] = static_cast<uint8_t>(value << 6); });
}

bool Check(const uint8_t* element, size_t size) {
    return fixed_check(element, size, kSize, kHeader);
}

uint8_t GetValue(const uint8_t* element) {
    return element[1] >> 6;
}

void SetValue(uint8_t* element, uint8_t value) {
    // Cuts instead of refusing: 5 is stored as 1. The lower six bits keep what they held.
    put_bits(element + 1, 0xc0, 6, value);
}

}  // namespace ExtraValueElement

namespace SourceSizeElement {

// Any 16-bit size is accepted, zero included, so only a lack of room makes it fail. 1920 by 1080
// is written as 07 80 04 38.
bool Build(size_t capacity, uint8_t* out, uint16_t width, uint16_t height, size_t* size) {
    return build_element(capacity, out, kSize, kHeader, size, [&](uint8_t* e) {
        tvn::store_be(e + 1, width);
        tvn::store_be(e + 3, height);
    });
}

bool Check(const uint8_t* element, size_t size) {
    return fixed_check(element, size, kSize, kHeader);
}

uint16_t GetWidth(const uint8_t* element) {
    return tvn::load_be16(element + 1);
}

void SetWidth(uint8_t* element, uint16_t width) {
    tvn::store_be(element + 1, width);
}

uint16_t GetHeight(const uint8_t* element) {
    return tvn::load_be16(element + 3);
}

}  // namespace SourceSizeElement

namespace StreamIdElement {

bool Build(size_t capacity, uint8_t* out, uint8_t stream_id, size_t* size) {
    // The id fills a whole byte, so there is no range to check.
    return build_element(capacity, out, kSize, kHeader, size, [&](uint8_t* e) { e[1] = stream_id; });
}

bool Check(const uint8_t* element, size_t size) {
    return fixed_check(element, size, kSize, kHeader);
}

uint8_t GetStreamId(const uint8_t* element) {
    return element[1];
}

}  // namespace StreamIdElement

}  // namespace Corvane
