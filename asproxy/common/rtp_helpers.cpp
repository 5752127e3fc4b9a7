/*
 * Reads, checks, edits and builds RTP and RTCP packets in plain byte buffers, with multi-byte
 * fields in network order. The getters trust their input, so received bytes must first pass
 * rtp_check or the matching rtcp_is_ function, which prove the lengths the getters rely on. The
 * builders validate their arguments, work out the size, answer a size query when the buffer is
 * null, and write once the capacity is known to suffice. RTCP builders share rtcp_writer for this:
 * begin, then the body, then finish. Conversions between NTP time and milliseconds close the file.
 */
#include "asproxy/common/rtp_helpers.h"

#include <cstring>

#include "common/platform/util/byte_order.h"

using tvn::load_be16;
using tvn::load_be32;
using tvn::store_be;

// ---------------------------------------------------------------------------------------------
// RTP

namespace {

// The low four bits of the first byte count the CSRCs, four bytes apiece: 0x82 means two of them,
// so 8 bytes.
constexpr size_t csrc_bytes(const uint8_t* packet) {
    return 4u * (packet[0] & 0x0f);
}

// Bytes the header takes before the extension block.
constexpr size_t base_header(const uint8_t* packet) {
    return kRtpFixedHeader + csrc_bytes(packet);
}

// The block starts with four bytes, the last two of which count the 32-bit words that follow: a
// count of 2 gives 4 * 2 + 4 = 12. The extension bit must be set and those four bytes present
// before this is called.
size_t extension_block_size(const uint8_t* packet) {
    return 4u * load_be16(packet + base_header(packet) + 2) + 4;
}

}  // namespace

// The length is tested in growing steps, each before the read that depends on it: the fixed
// header, the CSRC list, the extension's first four bytes, then its whole block.
bool rtp_check(const uint8_t* packet, size_t length) {
    if (packet == nullptr || length < kRtpFixedHeader || (packet[0] >> 6) != 2) return false;
    size_t header = base_header(packet);
    if (length < header) return false;
    if (rtp_has_extension(packet)) {
        if (length < header + 4) return false;
        header += extension_block_size(packet);
        if (length < header) return false;
    }
    // The last byte holds the padding count. It may use up everything after the header, leaving an
    // empty payload, but no more, which keeps the subtraction in rtp_get_payload_length from
    // wrapping below zero.
    if (rtp_has_padding(packet) && packet[length - 1] > length - header) return false;
    return true;
}

uint8_t rtp_get_payload_type(const uint8_t* packet) {
    return packet[1] & 0x7f;
}

bool rtp_get_marker(const uint8_t* packet) {
    return (packet[1] & 0x80) != 0;
}

uint16_t rtp_get_sequence(const uint8_t* packet) {
    return load_be16(packet + 2);
}

uint32_t rtp_get_timestamp(const uint8_t* packet) {
    return load_be32(packet + 4);
}

uint32_t rtp_get_ssrc(const uint8_t* packet) {
    return load_be32(packet + 8);
}

uint8_t rtp_get_csrc_count(const uint8_t* packet) {
    return packet[0] & 0x0f;
}

// `index` must be below rtp_get_csrc_count; a larger one reads into whatever follows the list.
uint32_t rtp_get_csrc(const uint8_t* packet, uint8_t index) {
    return load_be32(packet + kRtpFixedHeader + 4u * index);
}

bool rtp_has_extension(const uint8_t* packet) {
    return (packet[0] & 0x10) != 0;
}

bool rtp_has_padding(const uint8_t* packet) {
    return (packet[0] & 0x20) != 0;
}

// The block is a pointer into the packet, not a copy, and its size includes the four leading
// bytes. Either out argument may be null, and both are left alone when there is no extension.
bool rtp_get_extension(const uint8_t* packet, const uint8_t** block, size_t* block_size) {
    if (!rtp_has_extension(packet)) return false;
    if (block) *block = packet + base_header(packet);
    if (block_size) *block_size = extension_block_size(packet);
    return true;
}

size_t rtp_get_header_length(const uint8_t* packet) {
    size_t header = base_header(packet);
    if (rtp_has_extension(packet)) header += extension_block_size(packet);
    return header;
}

const uint8_t* rtp_get_payload(const uint8_t* packet) {
    return packet + rtp_get_header_length(packet);
}

// With 32 bytes, a 12-byte header and a last byte of 4 under the padding bit, the payload is 32 -
// 4 - 12 = 16 bytes.
size_t rtp_get_payload_length(const uint8_t* packet, size_t length) {
    const size_t padding = rtp_has_padding(packet) ? packet[length - 1] : 0;
    return length - padding - rtp_get_header_length(packet);
}

// The marker shares its byte with the payload type, whose seven bits are kept and returned.
uint8_t rtp_set_marker(uint8_t* packet, bool marker) {
    packet[1] = static_cast<uint8_t>((packet[1] & 0x7f) | (marker ? 0x80 : 0));
    return rtp_get_payload_type(packet);
}

void rtp_set_payload_type(uint8_t* packet, uint8_t payload_type) {
    packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | (payload_type & 0x7f));
}

// Changes the flag alone and moves no bytes. The readers then expect an extension block after the
// CSRCs, so the flag and the packet's contents must be kept in step.
void rtp_set_extension_bit(uint8_t* packet, bool extension) {
    packet[0] = static_cast<uint8_t>((packet[0] & ~0x10) | (extension ? 0x10 : 0));
}

// Values above 15 lose their upper bits. The count shifts where the readers look for the extension
// and the payload, but no data is moved.
void rtp_set_csrc_count(uint8_t* packet, uint8_t count) {
    packet[0] = static_cast<uint8_t>((packet[0] & 0xf0) | (count & 0x0f));
}

void rtp_set_sequence(uint8_t* packet, uint16_t sequence) {
    store_be(packet + 2, sequence);
}

void rtp_set_timestamp(uint8_t* packet, uint32_t timestamp) {
    store_be(packet + 4, timestamp);
}

void rtp_set_ssrc(uint8_t* packet, uint32_t ssrc) {
    store_be(packet + 8, ssrc);
}

// The number of entries comes from the packet's own first byte, so rtp_set_csrc_count has to run
// before this, and `csrcs` must hold that many values.
void rtp_write_csrcs(uint8_t* packet, const uint32_t* csrcs) {
    const uint8_t count = rtp_get_csrc_count(packet);
    for (uint8_t i = 0; i < count; ++i)
        store_be(packet + kRtpFixedHeader + 4u * i, csrcs[i]);
}

bool rtp_write_csrcs(uint8_t* packet, const uint32_t* csrcs, uint8_t count) {
    // A differing count would run over the bytes after the list or leave stale entries in it, so
    // nothing is written.
    if (count != rtp_get_csrc_count(packet)) return false;
    rtp_write_csrcs(packet, csrcs);
    return true;
}

bool rtp_replace_extension(uint8_t* packet, size_t length, const uint8_t* block, size_t block_size) {
    if (block == nullptr || !rtp_check(packet, length) || !rtp_has_extension(packet)) return false;
    // Equal sizes let the new block go over the old one without moving the payload.
    if (block_size != extension_block_size(packet)) return false;
    std::memcpy(packet + base_header(packet), block, block_size);
    return true;
}

// The size is reported before the capacity is tested, so a caller whose buffer was too small still
// learns what to allocate. Bad arguments fail earlier and leave `size` untouched.
bool rtp_build(size_t capacity, uint8_t* buffer, const rtp_header_t& header, const uint8_t* extension,
               size_t extension_size, const uint8_t* payload, size_t payload_length, uint32_t alignment,
               size_t* size) {
    if (header.csrc_count > kRtpMaxCsrc) return false;
    // The extension's own word count must agree with its size, because readers use that count to
    // find the payload. The test for four bytes comes first so that the count can be read.
    if (extension != nullptr && (extension_size < 4 || extension_size != 4u * load_be16(extension + 2) + 4u))
        return false;
    if (payload == nullptr && payload_length != 0) return false;
    const size_t ext = extension != nullptr ? extension_size : 0;
    size_t total = kRtpFixedHeader + 4u * header.csrc_count + ext + payload_length;
    size_t padding = 0;
    // A total of 45 with an alignment of 4 leaves a remainder of 1, so 3 bytes of padding bring it
    // to 48. Alignments of 0 and 1 add none.
    if (alignment > 1 && total % alignment != 0) padding = alignment - total % alignment;
    // The padding count has a single byte on the wire.
    if (padding > 255) return false;
    total += padding;
    if (size) *size = total;
    if (buffer == nullptr) return true;
    if (capacity < total) return false;

    buffer[0] =
        static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) | header.csrc_count);
    // The record keeps the marker in bit 0 and the payload type above it, the reverse of the wire:
    // 0xC1, marker 1 and type 96, becomes 0xE0.
    buffer[1] = static_cast<uint8_t>((header.marker_pt & 1) << 7 | header.marker_pt >> 1);
    store_be(buffer + 2, header.sequence);
    store_be(buffer + 4, header.timestamp);
    store_be(buffer + 8, header.ssrc);
    uint8_t* at = buffer + kRtpFixedHeader;
    for (uint8_t i = 0; i < header.csrc_count; ++i, at += 4)
        store_be(at, header.csrc[i]);
    if (ext) std::memcpy(at, extension, ext);
    at += ext;
    if (payload_length) std::memcpy(at, payload, payload_length);
    at += payload_length;
    if (padding) {
        // The count includes its own byte, so padding of 1 clears nothing and writes just the
        // final 1.
        std::memset(at, 0, padding - 1);
        at[padding - 1] = static_cast<uint8_t>(padding);
    }
    return true;
}

// A null pointer or too great a length returns before any member is assigned. With `copy` the
// holder owns its bytes; without it the holder points at the caller's buffer, which must then
// outlive it.
rtp_packet_holder_t::rtp_packet_holder_t(const uint8_t* bytes, size_t length, bool copy) {
    if (bytes == nullptr || length > kMaxBytes) return;
    if (copy) {
        owned_ = std::make_unique<uint8_t[]>(length ? length : 1);
        if (length) std::memcpy(owned_.get(), bytes, length);
        bytes_ = owned_.get();
    } else {
        bytes_ = bytes;
    }
    length_ = length;
}

// The 0 for an invalid packet is also a genuine sequence number, so a caller who must tell them
// apart has to ask valid().
uint16_t rtp_packet_holder_t::sequence() const {
    return valid() ? rtp_get_sequence(bytes_) : 0;
}

uint32_t rtp_packet_holder_t::timestamp() const {
    return valid() ? rtp_get_timestamp(bytes_) : 0;
}

uint32_t rtp_packet_holder_t::ssrc() const {
    return valid() ? rtp_get_ssrc(bytes_) : 0;
}

const uint8_t* rtp_packet_holder_t::payload() const {
    return valid() ? rtp_get_payload(bytes_) : nullptr;
}

size_t rtp_packet_holder_t::payload_length() const {
    return valid() ? rtp_get_payload_length(bytes_, length_) : 0;
}

// ---------------------------------------------------------------------------------------------
// RTCP records

rtcp_sli_item_t rtcp_sli_item_t::from_wire(uint32_t word) {
    // The wire has 13 bits, 13 bits and 6 bits from the top down, while the record packs the same
    // fields from the bottom up. Fields 1, 2 and 3 arrive as 1 << 19 | 2 << 6 | 3 and are kept as
    // 1 | 2 << 13 | 3 << 26.
    const uint32_t first = word >> 19;
    const uint32_t number = (word >> 6) & 0x1fff;
    const uint32_t picture = word & 0x3f;
    return {first | number << 13 | picture << 26};
}

uint32_t rtcp_sli_item_t::to_wire() const {
    // The casts make the shifts unsigned: a 13-bit value moved up by 19 reaches bit 31, beyond
    // what a signed int can hold.
    return static_cast<uint32_t>(first()) << 19 | static_cast<uint32_t>(number()) << 6 | picture_id();
}

// Four 6-bit values fill three bytes from the top bit down: 1, 2, 3, 4 are stored as 0x04 0x20
// 0xC4.
uint8_t rtp_packed6_t::first() const {
    return bytes[0] >> 2;
}
uint8_t rtp_packed6_t::second() const {
    // This value straddles two bytes: its upper two bits end byte 0 and its lower four begin byte
    // 1.
    return static_cast<uint8_t>((bytes[0] & 0x03) << 4 | bytes[1] >> 4);
}
uint8_t rtp_packed6_t::third() const {
    return static_cast<uint8_t>((bytes[1] & 0x0f) << 2 | bytes[2] >> 6);
}
uint8_t rtp_packed6_t::fourth() const {
    return bytes[2] & 0x3f;
}
// The setters mask `v` to six bits and keep the neighbour's bits in a shared byte, so they can be
// called in whatever order suits.
void rtp_packed6_t::set_first(uint8_t v) {
    bytes[0] = static_cast<uint8_t>((bytes[0] & 0x03) | (v & 0x3f) << 2);
}
void rtp_packed6_t::set_second(uint8_t v) {
    bytes[0] = static_cast<uint8_t>((bytes[0] & 0xfc) | (v >> 4 & 0x03));
    bytes[1] = static_cast<uint8_t>((bytes[1] & 0x0f) | (v & 0x0f) << 4);
}
void rtp_packed6_t::set_third(uint8_t v) {
    // Four bits go to the end of byte 1 and two to the start of byte 2; the masks 0xf0 and 0x3f
    // save the second and fourth values.
    bytes[1] = static_cast<uint8_t>((bytes[1] & 0xf0) | (v >> 2 & 0x0f));
    bytes[2] = static_cast<uint8_t>((bytes[2] & 0x3f) | (v & 0x03) << 6);
}
void rtp_packed6_t::set_fourth(uint8_t v) {
    bytes[2] = static_cast<uint8_t>((bytes[2] & 0xc0) | (v & 0x3f));
}

// ---------------------------------------------------------------------------------------------
// RTCP readers and checks

bool rtcp_version_ok(const uint8_t* data, size_t length) {
    // Four bytes are asked for, though the version needs one, so that the type and the length
    // field can be read after this passes.
    return data != nullptr && length >= 4 && (data[0] >> 6) == 2;
}

// What the five bits mean depends on the type: a number of blocks, chunks or SSRCs, or else the
// subtype or feedback format.
uint8_t rtcp_get_count(const uint8_t* data) {
    return data[0] & 0x1f;
}

uint8_t rtcp_get_type(const uint8_t* data) {
    return data[1];
}

bool rtcp_has_padding(const uint8_t* data) {
    return (data[0] & 0x20) != 0;
}

size_t rtcp_packet_length(const uint8_t* data) {
    // The field holds the number of 32-bit words less one, so 0 means 4 bytes and 6 means 28.
    return (static_cast<size_t>(load_be16(data + 2)) + 1) * 4;
}

// `length` must be that of one packet exactly. A compound datagram has to be cut up first,
// stepping by rtcp_packet_length.
bool rtcp_check(const uint8_t* data, size_t length) {
    if (!rtcp_version_ok(data, length) || rtcp_packet_length(data) != length) return false;
    if (rtcp_has_padding(data)) {
        const uint8_t padding = data[length - 1];
        if (padding % 4 != 0 || padding > length) return false;
    }
    return true;
}

// The result leaves out the padding but counts the four-byte common header, so the fixed sizes in
// the checks below include that header too.
size_t rtcp_payload_length(const uint8_t* data) {
    const size_t length = rtcp_packet_length(data);
    return rtcp_has_padding(data) ? length - data[length - 1] : length;
}

namespace {

bool is_type(const uint8_t* data, size_t length, uint8_t type) {
    return rtcp_check(data, length) && rtcp_get_type(data) == type;
}

// Chunks of an SDES packet: each an SSRC, items until a 0 type byte, then zero bytes up to the
// next word from the chunk's start; every piece inside the payload.
bool sdes_chunks_fit(const uint8_t* data, size_t end) {
    // Offsets run from the start of the packet, so the first chunk begins after the common header.
    size_t at = 4;
    for (uint8_t chunk = 0; chunk < rtcp_get_count(data); ++chunk) {
        const size_t start = at;
        if (end < at + 4) return false;
        at += 4;
        for (;;) {
            if (at >= end) return false;
            if (data[at] == 0) break;
            // The first half proves that the length byte is there before the second half reads it.
            if (end < at + 2 || end < at + 2 + data[at + 1]) return false;
            at += 2 + data[at + 1];
        }
        // With a chunk at 4 and one item of 2 + 3 bytes after its SSRC, `at` is 13; (13 - 4) % 4
        // is 1, so 3 bytes are skipped and the next chunk starts at 16.
        at += 4 - (at - start) % 4;  // the closing 0 and the fill: 1 to 4 bytes
        if (at > end) return false;
    }
    return true;
}

}  // namespace

// The 28 bytes are the common header, the SSRC and 20 bytes of sender information. The size must
// match exactly, so a report with extra data after its blocks is refused.
bool rtcp_is_sr(const uint8_t* data, size_t length) {
    return is_type(data, length, kRtcpSr) &&
           rtcp_payload_length(data) == 28 + kRtcpReportBlockSize * rtcp_get_count(data);
}

bool rtcp_is_rr(const uint8_t* data, size_t length) {
    return is_type(data, length, kRtcpRr) &&
           rtcp_payload_length(data) == 8 + kRtcpReportBlockSize * rtcp_get_count(data);
}

bool rtcp_is_sdes(const uint8_t* data, size_t length) {
    return is_type(data, length, kRtcpSdes) && sdes_chunks_fit(data, rtcp_payload_length(data));
}

bool rtcp_is_bye(const uint8_t* data, size_t length) {
    if (!is_type(data, length, kRtcpBye)) return false;
    const size_t end = rtcp_payload_length(data);
    const size_t list_end = 4 + 4u * rtcp_get_count(data);
    if (end < list_end) return false;
    // The reason is optional. When bytes remain after the SSRC list, the first is the text's
    // length and the text must fit: one SSRC and a reason of 5 need at least 8 + 1 + 5 = 14 bytes.
    return end == list_end || end >= list_end + 1 + data[list_end];
}

bool rtcp_is_app(const uint8_t* data, size_t length) {
    // Twelve bytes cover the header, SSRC and name, so the subtraction in rtcp_get_app_data cannot
    // wrap.
    return is_type(data, length, kRtcpApp) && rtcp_payload_length(data) > 11;
}

bool rtcp_is_fir(const uint8_t* data, size_t length) {
    return is_type(data, length, kRtcpFir) && rtcp_payload_length(data) == 8;
}

// The minimum of 12 bytes covers both SSRCs, and the item readers subtract the same 12 to find the
// size of what follows.
bool rtcp_is_feedback(const uint8_t* data, size_t length) {
    return rtcp_check(data, length) &&
           (rtcp_get_type(data) == kRtcpRtpfb || rtcp_get_type(data) == kRtcpPsfb) &&
           rtcp_payload_length(data) > 11;
}

bool rtcp_is_rtpfb(const uint8_t* data, size_t length) {
    return rtcp_is_feedback(data, length) && rtcp_get_type(data) == kRtcpRtpfb;
}

bool rtcp_is_psfb(const uint8_t* data, size_t length) {
    return rtcp_is_feedback(data, length) && rtcp_get_type(data) == kRtcpPsfb;
}

bool rtcp_has_fci(const uint8_t* data, size_t length) {
    if (!rtcp_is_feedback(data, length)) return false;
    const size_t fci = rtcp_payload_length(data) - 12;
    return fci != 0 && fci % 4 == 0;
}

// ---------------------------------------------------------------------------------------------
// RTCP parsers

namespace {

// On the wire the fraction lost is the first byte of the loss word and the cumulative count
// the 24 bits after it; the record keeps the fraction in its low byte.
uint32_t loss_from_wire(uint32_t word) {
    // The wire word 0x40000005, fraction 0x40 and count 5, becomes 0x00000540.
    return word >> 24 | (word & 0xffffff) << 8;
}

// Undoes loss_from_wire: 0x00000540 goes back to 0x40000005.
uint32_t loss_to_wire(uint32_t lost) {
    return (lost & 0xff) << 24 | lost >> 8;
}

rtcp_report_block_t read_block(const uint8_t* at) {
    return {load_be32(at),      loss_from_wire(load_be32(at + 4)),
            load_be32(at + 8),  load_be32(at + 12),
            load_be32(at + 16), load_be32(at + 20)};
}

// A null `blocks` asks for the count alone, so a caller can size its array first and call again.
uint8_t read_blocks(const uint8_t* first, uint8_t count, rtcp_report_block_t* blocks) {
    if (blocks)
        for (uint8_t i = 0; i < count; ++i)
            blocks[i] = read_block(first + kRtcpReportBlockSize * i);
    return count;
}

}  // namespace

uint32_t rtcp_get_sender_ssrc(const uint8_t* data) {
    return load_be32(data + 4);
}

uint32_t rtcp_get_media_ssrc(const uint8_t* data) {
    return load_be32(data + 8);
}

// Needs a packet that passed rtcp_is_sr; a receiver report has its first block, or nothing, at
// these offsets.
void rtcp_get_sender_info(const uint8_t* data, rtcp_sender_info_t* info) {
    info->ntp = tvn::load_be64(data + 8);
    info->rtp_timestamp = load_be32(data + 16);
    info->packet_count = load_be32(data + 20);
    info->octet_count = load_be32(data + 24);
}

uint8_t rtcp_get_sr_blocks(const uint8_t* data, rtcp_report_block_t* blocks) {
    return read_blocks(data + 28, rtcp_get_count(data), blocks);
}

uint8_t rtcp_get_rr_blocks(const uint8_t* data, rtcp_report_block_t* blocks) {
    return read_blocks(data + 8, rtcp_get_count(data), blocks);
}

uint8_t rtcp_get_bye_ssrcs(const uint8_t* data, uint32_t* ssrcs) {
    const uint8_t count = rtcp_get_count(data);
    if (ssrcs)
        for (uint8_t i = 0; i < count; ++i)
            ssrcs[i] = load_be32(data + 4 + 4u * i);
    return count;
}

// The answer tells whether a reason is present, even when no buffer is given to receive it. When
// false, `reason` is not touched.
bool rtcp_get_bye_reason(const uint8_t* data, char* reason, size_t capacity) {
    const size_t at = 4 + 4u * rtcp_get_count(data);
    if (rtcp_payload_length(data) <= at) return false;
    const size_t n = data[at];
    if (reason && capacity) {
        // One byte is held back for the terminator: a 5-byte reason in a buffer of 4 is cut to 3
        // characters and the zero.
        const size_t copied = n < capacity ? n : capacity - 1;
        std::memcpy(reason, data + at + 1, copied);
        reason[copied] = '\0';
    }
    return true;
}

const uint8_t* rtcp_get_app_name(const uint8_t* data) {
    return data + 8;
}

// The pointer leads into the packet and is returned even when the data is empty, in which case
// `length` becomes 0.
const uint8_t* rtcp_get_app_data(const uint8_t* data, size_t* length) {
    if (length) *length = rtcp_payload_length(data) - 12;
    return data + 12;
}

// The packet must have passed rtcp_is_rtpfb, or the subtraction of 12 could wrap. Each item is two
// 16-bit halves, hence the offsets 12 and 14.
size_t rtcp_get_nack_items(const uint8_t* data, rtcp_nack_item_t* items) {
    const size_t count = (rtcp_payload_length(data) - 12) / 4;
    if (items)
        for (size_t i = 0; i < count; ++i)
            items[i] = {load_be16(data + 12 + 4 * i), load_be16(data + 14 + 4 * i)};
    return count;
}

size_t rtcp_get_sli_items(const uint8_t* data, rtcp_sli_item_t* items) {
    const size_t count = (rtcp_payload_length(data) - 12) / 4;
    if (items)
        for (size_t i = 0; i < count; ++i)
            items[i] = rtcp_sli_item_t::from_wire(load_be32(data + 12 + 4 * i));
    return count;
}

// ---------------------------------------------------------------------------------------------
// RTCP builders

namespace {

// The shared first and last steps of every builder: the size with padding, the size-only
// answer, and the common header with the padding count.
class rtcp_writer {
public:
    rtcp_writer(size_t capacity, uint8_t* buffer, size_t* size)
        : capacity_(capacity), buffer_(buffer), size_(size) {}

    // Fixes the size; answers false when the build cannot go on (and `ok()` then tells whether
    // that was a size query or a failure).
    bool begin(size_t unpadded, uint32_t alignment) {
        // The length field counts whole words, so a packet can be aligned to multiples of 4 alone;
        // 0 and 1 ask for no padding.
        if (alignment > 1 && alignment % 4 != 0) return fail();
        // For 28 bytes and an alignment of 16 the remainder is 12, so 4 bytes of padding make 32.
        padding_ = alignment > 1 && unpadded % alignment ? alignment - unpadded % alignment : 0;
        // The padding count has one byte, and a 16-bit length field of words less one reaches
        // 65536 words at most.
        if (padding_ > 255 || unpadded + padding_ > 4u * 65536) return fail();
        total_ = unpadded + padding_;
        if (size_) *size_ = total_;
        // A size query stops here with `ok_` still true, so the builder's `return w.ok()` reports
        // success without writing.
        if (buffer_ == nullptr) return false;
        if (capacity_ < total_) return fail();
        return true;
    }

    uint8_t* data() { return buffer_; }
    bool ok() const { return ok_; }

    // May run only after begin returned true, since it writes through the buffer without testing
    // it. The body size given to begin must be a multiple of 4, or the division for the length
    // field would drop bytes; 28 bytes give 6.
    bool finish(uint8_t count, uint8_t type) {
        buffer_[0] = static_cast<uint8_t>(0x80 | (padding_ ? 0x20 : 0) | (count & 0x1f));
        buffer_[1] = type;
        store_be(buffer_ + 2, static_cast<uint16_t>(total_ / 4 - 1));
        if (padding_) {
            std::memset(buffer_ + total_ - padding_, 0, padding_ - 1);
            buffer_[total_ - 1] = static_cast<uint8_t>(padding_);
        }
        return true;
    }

private:
    bool fail() {
        ok_ = false;
        return false;
    }

    size_t capacity_;
    uint8_t* buffer_;
    size_t* size_;
    size_t total_ = 0;
    size_t padding_ = 0;
    bool ok_ = true;
};

void write_block(uint8_t* at, const rtcp_report_block_t& b) {
    store_be(at, b.ssrc);
    store_be(at + 4, loss_to_wire(b.lost));
    store_be(at + 8, b.highest_sequence);
    store_be(at + 12, b.jitter);
    store_be(at + 16, b.lsr);
    store_be(at + 20, b.dlsr);
}

// The last term adds 1 to 4 bytes, so there is room for the closing 0 even when the items end on a
// word: 5 item bytes give 4 + 5 + 3 = 12, and 8 give 4 + 8 + 4 = 16.
size_t sdes_chunk_size(const rtcp_sdes_chunk_t& chunk) {
    size_t s = 0;
    for (uint32_t i = 0; i < chunk.item_count; ++i)
        s += 2 + chunk.items[i].length;
    return 4 + s + (4 - s % 4);
}

}  // namespace

bool rtcp_build_sr(size_t capacity, uint8_t* buffer, uint32_t ssrc, const rtcp_sender_info_t& info,
                   const rtcp_report_block_t* blocks, uint8_t count, uint32_t alignment, size_t* size) {
    // The count must fit the five bits of the header, because finish would cut a larger one and
    // the packet would then disagree with its size.
    if (count > kRtcpMaxCount || (blocks == nullptr && count != 0)) return false;
    rtcp_writer w(capacity, buffer, size);
    if (!w.begin(28 + kRtcpReportBlockSize * count, alignment)) return w.ok();
    uint8_t* out = w.data();
    store_be(out + 4, ssrc);
    store_be(out + 8, info.ntp);
    store_be(out + 16, info.rtp_timestamp);
    store_be(out + 20, info.packet_count);
    store_be(out + 24, info.octet_count);
    for (uint8_t i = 0; i < count; ++i)
        write_block(out + 28 + kRtcpReportBlockSize * i, blocks[i]);
    return w.finish(count, kRtcpSr);
}

bool rtcp_build_rr(size_t capacity, uint8_t* buffer, uint32_t ssrc, const rtcp_report_block_t* blocks,
                   uint8_t count, uint32_t alignment, size_t* size) {
    if (count > kRtcpMaxCount || (blocks == nullptr && count != 0)) return false;
    rtcp_writer w(capacity, buffer, size);
    if (!w.begin(8 + kRtcpReportBlockSize * count, alignment)) return w.ok();
    uint8_t* out = w.data();
    store_be(out + 4, ssrc);
    for (uint8_t i = 0; i < count; ++i)
        write_block(out + 8 + kRtcpReportBlockSize * i, blocks[i]);
    return w.finish(count, kRtcpRr);
}

bool rtcp_build_sdes(size_t capacity, uint8_t* buffer, const rtcp_sdes_chunk_t* chunks, uint8_t count,
                     uint32_t alignment, size_t* size) {
    if (count > kRtcpMaxCount || (chunks == nullptr && count != 0)) return false;
    // The first pass checks and measures the chunks, so a bad item is refused before the buffer or
    // `size` is touched.
    size_t total = 4;
    for (uint8_t c = 0; c < count; ++c) {
        const rtcp_sdes_chunk_t& chunk = chunks[c];
        if (chunk.items == nullptr && chunk.item_count != 0) return false;
        // Type 0 is refused because readers take it as the end of the chunk; items behind it would
        // be lost.
        for (uint32_t i = 0; i < chunk.item_count; ++i)
            if (chunk.items[i].type == 0 || (chunk.items[i].text == nullptr && chunk.items[i].length != 0))
                return false;
        total += sdes_chunk_size(chunk);
    }
    rtcp_writer w(capacity, buffer, size);
    if (!w.begin(total, alignment)) return w.ok();
    uint8_t* at = w.data() + 4;
    for (uint8_t c = 0; c < count; ++c) {
        const rtcp_sdes_chunk_t& chunk = chunks[c];
        uint8_t* start = at;
        store_be(at, chunk.ssrc);
        at += 4;
        for (uint32_t i = 0; i < chunk.item_count; ++i) {
            *at++ = chunk.items[i].type;
            *at++ = chunk.items[i].length;
            if (chunk.items[i].length) std::memcpy(at, chunk.items[i].text, chunk.items[i].length);
            at += chunk.items[i].length;
        }
        // What is left of the measured size is at least one byte, and its first zero closes the
        // item list.
        const size_t fill = sdes_chunk_size(chunk) - static_cast<size_t>(at - start);
        std::memset(at, 0, fill);
        at += fill;
    }
    return w.finish(count, kRtcpSdes);
}

bool rtcp_build_bye(size_t capacity, uint8_t* buffer, const uint32_t* ssrcs, uint8_t count,
                    const char* reason, size_t reason_length, uint32_t alignment, size_t* size) {
    if (count > kRtcpMaxCount || (ssrcs == nullptr && count != 0)) return false;
    if (reason_length > 255 || (reason == nullptr && reason_length != 0)) return false;
    const size_t list_end = 4 + 4u * count;
    // One length byte and the text, rounded up to whole words: 3 characters take 4 bytes, 4 or 5
    // take 8. An empty reason takes no bytes, not even a length.
    const size_t reason_area = reason_length ? reason_length / 4 * 4 + 4 : 0;
    rtcp_writer w(capacity, buffer, size);
    if (!w.begin(list_end + reason_area, alignment)) return w.ok();
    uint8_t* out = w.data();
    for (uint8_t i = 0; i < count; ++i)
        store_be(out + 4 + 4u * i, ssrcs[i]);
    if (reason_area) {
        // Clearing the area first leaves zeros after the text.
        std::memset(out + list_end, 0, reason_area);
        out[list_end] = static_cast<uint8_t>(reason_length);
        std::memcpy(out + list_end + 1, reason, reason_length);
    }
    return w.finish(count, kRtcpBye);
}

// The subtype travels in the header's count field. `name` is four bytes with no terminator, and
// the data must be whole words.
bool rtcp_build_app(size_t capacity, uint8_t* buffer, uint8_t subtype, uint32_t ssrc, const uint8_t name[4],
                    const uint8_t* data, size_t data_length, uint32_t alignment, size_t* size) {
    if (subtype > kRtcpMaxCount || name == nullptr || data_length % 4 != 0) return false;
    if (data == nullptr && data_length != 0) return false;
    rtcp_writer w(capacity, buffer, size);
    if (!w.begin(12 + data_length, alignment)) return w.ok();
    uint8_t* out = w.data();
    store_be(out + 4, ssrc);
    std::memcpy(out + 8, name, 4);
    if (data_length) std::memcpy(out + 12, data, data_length);
    return w.finish(subtype, kRtcpApp);
}

// The format takes the place of the count. `fci` is copied as it stands, so its fields must
// already be in network order.
bool rtcp_build_feedback(size_t capacity, uint8_t* buffer, uint8_t type, uint8_t format, uint32_t sender_ssrc,
                         uint32_t media_ssrc, const uint8_t* fci, size_t fci_length, uint32_t alignment,
                         size_t* size) {
    if ((type != kRtcpRtpfb && type != kRtcpPsfb) || format > kRtcpMaxCount) return false;
    if ((fci == nullptr && fci_length != 0) || fci_length % 4 != 0) return false;
    rtcp_writer w(capacity, buffer, size);
    if (!w.begin(12 + fci_length, alignment)) return w.ok();
    uint8_t* out = w.data();
    store_be(out + 4, sender_ssrc);
    store_be(out + 8, media_ssrc);
    if (fci_length) std::memcpy(out + 12, fci, fci_length);
    return w.finish(format, type);
}

bool rtcp_build_rtpfb(size_t capacity, uint8_t* buffer, uint8_t format, uint32_t sender_ssrc,
                      uint32_t media_ssrc, const uint8_t* fci, size_t fci_length, uint32_t alignment,
                      size_t* size) {
    return rtcp_build_feedback(capacity, buffer, kRtcpRtpfb, format, sender_ssrc, media_ssrc, fci, fci_length,
                               alignment, size);
}

bool rtcp_build_pli(size_t capacity, uint8_t* buffer, uint32_t sender_ssrc, uint32_t media_ssrc,
                    uint32_t alignment, size_t* size) {
    // Picture loss indication is payload-specific format 1 and has no control information, so it
    // takes 12 bytes before padding.
    return rtcp_build_feedback(capacity, buffer, kRtcpPsfb, 1, sender_ssrc, media_ssrc, nullptr, 0, alignment,
                               size);
}

// ---------------------------------------------------------------------------------------------
// NTP times

int64_t ntp64_to_ms(uint64_t t) {
    // One second is 2^32 units, so milliseconds are t * 1000 / 2^32. The shifts stand for 1024, 16
    // and 8 parts of 2^32, and 1024 - 16 - 8 = 1000, which avoids a product that could overflow 64
    // bits.
    return static_cast<int64_t>((t >> 22) - (t >> 28) - (t >> 29));
}

int64_t ntp64_to_ms(uint32_t low, uint32_t high) {
    return ntp64_to_ms(static_cast<uint64_t>(high) << 32 | low);
}

// A millisecond is 2^32 / 1000 = 4294967.296 units, split into its whole and fractional parts. For
// 1000 ms the sum is 4294967000 + 296 = 4294967296, exactly one second.
uint64_t ms_to_ntp64(uint64_t ms) {
    // floor(ms x 0.296) in integers: the fraction 0.296 is 296 / 1000 exactly.
    return ms * 4294967u + ms * 296u / 1000u;
}
