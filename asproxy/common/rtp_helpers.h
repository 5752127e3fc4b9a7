// Plain functions that read, check and write RTP packets (RFC 3550) and RTCP packets (sender
// and receiver reports, source descriptions, goodbye and application packets, RFC 4585
// feedback, the RFC 2032 full intra request), and the conversions between NTP 32.32 times and
// milliseconds. They work on caller buffers, keep no state and allocate nothing but the packet
// holder's copy.
//
// Wire fields are big-endian. Readers of a packet assume that the matching check
// (`rtp_check`, `rtcp_check` or a per-type check) has passed on the same bytes: the check is
// what makes every offset a reader touches lie inside the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// ---------------------------------------------------------------------------------------------
// RTP

inline constexpr size_t kRtpFixedHeader = 12;
inline constexpr uint8_t kRtpMaxCsrc = 15;

// What the builder writes into a fixed header.
struct rtp_header_t {
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint32_t csrc[kRtpMaxCsrc] = {};
    uint8_t csrc_count = 0;
    uint8_t marker_pt = 0;  // bit 0 the marker, bits 1-7 the payload type
    uint16_t sequence = 0;
};

// True when the bytes hold a whole RTP header: at least 12 bytes of version 2, the CSRC list,
// with X the 4-byte extension header and the block it announces, and with P a padding count
// that the packet still holds after the header.
bool rtp_check(const uint8_t* packet, size_t length);

// Readers of a checked packet.
uint8_t rtp_get_payload_type(const uint8_t* packet);  // byte 1 without the marker bit
bool rtp_get_marker(const uint8_t* packet);
uint16_t rtp_get_sequence(const uint8_t* packet);   // bytes 2-3, big-endian
uint32_t rtp_get_timestamp(const uint8_t* packet);  // bytes 4-7, big-endian
uint32_t rtp_get_ssrc(const uint8_t* packet);
uint8_t rtp_get_csrc_count(const uint8_t* packet);
uint32_t rtp_get_csrc(const uint8_t* packet, uint8_t index);  // index below the count
bool rtp_has_extension(const uint8_t* packet);
bool rtp_has_padding(const uint8_t* packet);
// The extension block (profile word, length word and 4 x length bytes), or false without X.
bool rtp_get_extension(const uint8_t* packet, const uint8_t** block, size_t* block_size);
size_t rtp_get_header_length(const uint8_t* packet);  // 12 + 4 CC (+ the extension block)
const uint8_t* rtp_get_payload(const uint8_t* packet);
size_t rtp_get_payload_length(const uint8_t* packet, size_t length);  // without padding

// Writers into a packet that holds the fields they touch.
uint8_t rtp_set_marker(uint8_t* packet, bool marker);  // answers the payload type
void rtp_set_payload_type(uint8_t* packet, uint8_t payload_type);
void rtp_set_extension_bit(uint8_t* packet, bool extension);
void rtp_set_csrc_count(uint8_t* packet, uint8_t count);
void rtp_set_sequence(uint8_t* packet, uint16_t sequence);
void rtp_set_timestamp(uint8_t* packet, uint32_t timestamp);
void rtp_set_ssrc(uint8_t* packet, uint32_t ssrc);
// Writes as many CSRC values as the header counts; the checked form first makes sure that the
// caller's count is the header's.
void rtp_write_csrcs(uint8_t* packet, const uint32_t* csrcs);
bool rtp_write_csrcs(uint8_t* packet, const uint32_t* csrcs, uint8_t count);
// Swaps the packet's extension block for one of exactly the same size.
bool rtp_replace_extension(uint8_t* packet, size_t length, const uint8_t* block, size_t block_size);

// Writes a packet: the header, the CSRC list, the extension block when one is given (which
// must be a whole block, 4 x its length word + 4 bytes), the payload and, with an alignment
// above 1, zero padding up to the next multiple of it with the count in the last byte. The
// size is reported in any case; a null buffer only asks for it. Fails with more than 15
// CSRCs, a capacity below the size, or padding that one count byte cannot hold.
bool rtp_build(size_t capacity, uint8_t* buffer, const rtp_header_t& header, const uint8_t* extension,
               size_t extension_size, const uint8_t* payload, size_t payload_length, uint32_t alignment,
               size_t* size);

// One RTP packet, borrowed or copied. Packets longer than 102400 bytes are refused and leave
// the holder empty; accessors of an empty holder or of bytes that fail `rtp_check` answer 0.
class rtp_packet_holder_t {
public:
    static constexpr size_t kMaxBytes = 102400;

    rtp_packet_holder_t() = default;
    rtp_packet_holder_t(const uint8_t* bytes, size_t length, bool copy);

    bool empty() const { return bytes_ == nullptr; }
    const uint8_t* bytes() const { return bytes_; }
    size_t length() const { return length_; }
    bool owns() const { return owned_ != nullptr; }

    uint16_t sequence() const;
    uint32_t timestamp() const;
    uint32_t ssrc() const;
    const uint8_t* payload() const;
    size_t payload_length() const;

private:
    bool valid() const { return bytes_ != nullptr && rtp_check(bytes_, length_); }

    std::unique_ptr<uint8_t[]> owned_;
    const uint8_t* bytes_ = nullptr;
    size_t length_ = 0;
};

// ---------------------------------------------------------------------------------------------
// RTCP

enum rtcp_packet_type : uint8_t {
    kRtcpFir = 192,
    kRtcpSr = 200,
    kRtcpRr = 201,
    kRtcpSdes = 202,
    kRtcpBye = 203,
    kRtcpApp = 204,
    kRtcpRtpfb = 205,
    kRtcpPsfb = 206,
};
inline constexpr uint8_t kRtcpMaxCount = 31;
inline constexpr size_t kRtcpReportBlockSize = 24;

struct rtcp_sender_info_t {
    uint64_t ntp = 0;  // 32.32; the first wire word is the upper half
    uint32_t rtp_timestamp = 0;
    uint32_t packet_count = 0;
    uint32_t octet_count = 0;
};

struct rtcp_report_block_t {
    uint32_t ssrc = 0;
    uint32_t lost = 0;  // bits 0-7 the fraction lost, bits 8-31 the cumulative count
    uint32_t highest_sequence = 0;
    uint32_t jitter = 0;
    uint32_t lsr = 0;
    uint32_t dlsr = 0;
};

struct rtcp_sdes_item_t {
    uint8_t type = 0;  // never 0 on the wire: 0 ends a chunk's items
    uint8_t length = 0;
    const char* text = nullptr;
};

struct rtcp_sdes_chunk_t {
    uint32_t ssrc = 0;
    const rtcp_sdes_item_t* items = nullptr;
    uint32_t item_count = 0;
};

struct rtcp_nack_item_t {
    uint16_t packet_id = 0;
    uint16_t lost_bitmask = 0;  // bit i: packet_id + i + 1 is lost too
};

// A slice-loss indication: on the wire first (13 bits), number (13) and picture id (6) from
// the top; held with first in bits 0-12, number in bits 13-25 and the picture id in 26-31.
struct rtcp_sli_item_t {
    uint32_t bits = 0;

    static rtcp_sli_item_t from_wire(uint32_t word);
    uint32_t to_wire() const;
    uint16_t first() const { return bits & 0x1fff; }
    uint16_t number() const { return (bits >> 13) & 0x1fff; }
    uint8_t picture_id() const { return static_cast<uint8_t>(bits >> 26); }
};

// Four 6-bit fields packed into three bytes in wire order: the first in bits 7-2 of byte 0,
// the second across bytes 0 and 1, the third across bytes 1 and 2, the fourth in bits 5-0 of
// byte 2. Each setter changes only its own bits.
struct rtp_packed6_t {
    uint8_t bytes[3] = {};

    uint8_t first() const;
    uint8_t second() const;
    uint8_t third() const;
    uint8_t fourth() const;
    void set_first(uint8_t v);
    void set_second(uint8_t v);
    void set_third(uint8_t v);
    void set_fourth(uint8_t v);
    uint8_t byte0() const { return bytes[0]; }
    uint8_t byte2() const { return bytes[2]; }
    void set_byte0(uint8_t v) { bytes[0] = v; }
    void set_byte1(uint8_t v) { bytes[1] = v; }
    void set_byte2(uint8_t v) { bytes[2] = v; }
    void clear() { bytes[0] = bytes[1] = bytes[2] = 0; }
};

// The common header; the readers need 4 bytes.
bool rtcp_version_ok(const uint8_t* data, size_t length);  // at least 4 bytes of version 2
uint8_t rtcp_get_count(const uint8_t* data);               // RC, the FMT of feedback packets
uint8_t rtcp_get_type(const uint8_t* data);
bool rtcp_has_padding(const uint8_t* data);
size_t rtcp_packet_length(const uint8_t* data);  // (length field + 1) x 4

// Version 2, exactly the announced length, and with P a padding count that is a multiple of 4
// and no more than the packet.
bool rtcp_check(const uint8_t* data, size_t length);
// The packet length less any padding; of a checked packet.
size_t rtcp_payload_length(const uint8_t* data);

// Per-type checks; each includes `rtcp_check`.
bool rtcp_is_sr(const uint8_t* data, size_t length);
bool rtcp_is_rr(const uint8_t* data, size_t length);
bool rtcp_is_sdes(const uint8_t* data, size_t length);
bool rtcp_is_bye(const uint8_t* data, size_t length);
bool rtcp_is_app(const uint8_t* data, size_t length);
bool rtcp_is_fir(const uint8_t* data, size_t length);
bool rtcp_is_feedback(const uint8_t* data, size_t length);
bool rtcp_is_rtpfb(const uint8_t* data, size_t length);
bool rtcp_is_psfb(const uint8_t* data, size_t length);
bool rtcp_has_fci(const uint8_t* data, size_t length);  // a non-empty whole number of words

// Parsers of a packet that passed its type's check. Those that fill arrays take room for the
// packet's count (at most 31) and answer it; a null destination only asks for the count.
uint32_t rtcp_get_sender_ssrc(const uint8_t* data);  // bytes 4-7
uint32_t rtcp_get_media_ssrc(const uint8_t* data);   // bytes 8-11
void rtcp_get_sender_info(const uint8_t* data, rtcp_sender_info_t* info);
uint8_t rtcp_get_sr_blocks(const uint8_t* data, rtcp_report_block_t* blocks);
uint8_t rtcp_get_rr_blocks(const uint8_t* data, rtcp_report_block_t* blocks);
uint8_t rtcp_get_bye_ssrcs(const uint8_t* data, uint32_t* ssrcs);
// Copies the reason with a closing NUL into reason (256 bytes hold any); false without one.
bool rtcp_get_bye_reason(const uint8_t* data, char* reason, size_t capacity);
const uint8_t* rtcp_get_app_name(const uint8_t* data);  // 4 bytes
const uint8_t* rtcp_get_app_data(const uint8_t* data, size_t* length);
// Feedback items from byte 12 on: (payload length - 12) / 4 of them.
size_t rtcp_get_nack_items(const uint8_t* data, rtcp_nack_item_t* items);
size_t rtcp_get_sli_items(const uint8_t* data, rtcp_sli_item_t* items);

// Builders: each reports its size (a null buffer only asks for it) and fails with a count
// above 31, a null array of a non-zero count, an alignment above 1 that is not a multiple of
// 4, or a capacity below the size. With an alignment above 1 the packet is padded to a
// multiple of it, P set and the count in the last byte.
bool rtcp_build_sr(size_t capacity, uint8_t* buffer, uint32_t ssrc, const rtcp_sender_info_t& info,
                   const rtcp_report_block_t* blocks, uint8_t count, uint32_t alignment, size_t* size);
bool rtcp_build_rr(size_t capacity, uint8_t* buffer, uint32_t ssrc, const rtcp_report_block_t* blocks,
                   uint8_t count, uint32_t alignment, size_t* size);
bool rtcp_build_sdes(size_t capacity, uint8_t* buffer, const rtcp_sdes_chunk_t* chunks, uint8_t count,
                     uint32_t alignment, size_t* size);
bool rtcp_build_bye(size_t capacity, uint8_t* buffer, const uint32_t* ssrcs, uint8_t count,
                    const char* reason, size_t reason_length, uint32_t alignment, size_t* size);
// The data must be a whole number of 32-bit words.
bool rtcp_build_app(size_t capacity, uint8_t* buffer, uint8_t subtype, uint32_t ssrc, const uint8_t name[4],
                    const uint8_t* data, size_t data_length, uint32_t alignment, size_t* size);
bool rtcp_build_feedback(size_t capacity, uint8_t* buffer, uint8_t type, uint8_t format, uint32_t sender_ssrc,
                         uint32_t media_ssrc, const uint8_t* fci, size_t fci_length, uint32_t alignment,
                         size_t* size);
bool rtcp_build_rtpfb(size_t capacity, uint8_t* buffer, uint8_t format, uint32_t sender_ssrc,
                      uint32_t media_ssrc, const uint8_t* fci, size_t fci_length, uint32_t alignment,
                      size_t* size);
bool rtcp_build_pli(size_t capacity, uint8_t* buffer, uint32_t sender_ssrc, uint32_t media_ssrc,
                    uint32_t alignment, size_t* size);

// ---------------------------------------------------------------------------------------------
// NTP times

// Milliseconds of a 32.32 NTP time as (t >> 22) - (t >> 28) - (t >> 29): t * 1000 / 2^32
// with each of the three terms truncated on its own, so the result may differ from the exact
// quotient by up to 2 ms (0xffffffff, just under one second, gives 1001). Times pass between
// the share objects as two words, the fraction (low) first.
int64_t ntp64_to_ms(uint64_t t);
int64_t ntp64_to_ms(uint32_t low, uint32_t high);
// The inverse: ms x 4294967 + floor(ms x 0.296), 1500 ms giving 1.5 x 2^32 exactly.
uint64_t ms_to_ntp64(uint64_t ms);
