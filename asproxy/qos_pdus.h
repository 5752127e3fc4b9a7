// The QoS pdus of the share data connection, by type. The sender (the share client) sends its
// pdus on channel 7, this receiver its own on channel 8; each is header, body and parameter
// table (qos_pdu.h). Streams and classes are 0 to 6 everywhere: 7 fails encode and decode
// with -1. Stream 1 carries audio, 2 the shared screen, 3 video.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asproxy/qos_pdu.h"

namespace tvn {

enum qos_pdu_type : uint16_t {
    kQosReportMany = 0,
    kQosReportOne = 1,
    kQosNack = 2,
    kQosGroupAck = 3,
    kQosProbeEnd = 50,
    kQosProbeDummyData = 51,
    kQosMonitor = 52,
    kQosNetworkInfo = 53,
    kQosSetRemoteBw = 54,
    kQosRetransInfo = 55,
    kQosReceiverCapability = 56,
    kQosConfirmRequest = 57,
    kQosConfirmNotification = 58,
};

inline constexpr uint8_t kQosMaxStream = 6;
inline constexpr uint16_t kQosMaxMapBits = 9999;   // a map of 10000 bits or more is refused
inline constexpr uint16_t kQosMaxMapBytes = 1399;  // likewise 1400 bytes or more

// What a receiver report says about one stream or class over one interval.
struct qos_report_record_t {
    uint8_t kind = 0;  // 0 stream report, 1 class report
    uint32_t duration = 0;
    uint32_t bit_rate = 0;
    uint32_t expected = 0;
    uint32_t lost = 0;
    uint32_t delay_trend = 0;  // the largest seen, ms
    uint32_t jitter = 0;
    uint32_t last_timestamp = 0;
    uint32_t since_last = 0;                  // ms from the last arrival to the report
    uint16_t rr = 0, rl = 0, lr = 0, ll = 0;  // transitions: received/lost then received/lost
    uint16_t map_bits = 0;
    uint16_t map_bytes = 0;
    std::array<uint8_t, kQosMaxMapBytes + 1> map{};  // one bit per slot, most significant first, 1 = lost
};

struct qos_report_entry_t {
    uint8_t report_class = 0;
    uint8_t stream = 0;
    qos_report_record_t record;
};

// Types 0 (a count and up to 6 entries, each after the marker 0xAA) and 1 (one entry without
// count or marker). A type 1 report whose map is 1400 bytes or more is read without its map.
class qos_recv_report_pdu_t final : public qos_pdu_t {
public:
    static constexpr uint8_t kMarker = 0xAA;
    static constexpr size_t kMaxEntries = 7;  // held; 6 on the wire

    explicit qos_recv_report_pdu_t(uint16_t type);
    explicit qos_recv_report_pdu_t(const pdu_base_t& header) : qos_pdu_t(header) {}

    std::vector<qos_report_entry_t> entries;

protected:
    uint32_t body_length() const override;
    bool within_limits() const override;
    void encode_body(pdu_stream_t& s) const override;
    int decode_body(pdu_stream_t& s) override;

private:
    int decode_entry(pdu_stream_t& s, qos_report_entry_t* e, bool many);
};

// Type 2: sequence numbers the receiver asks for again, at most 512 (more are cut).
class nack_t final : public qos_pdu_t {
public:
    static constexpr uint16_t kMaxCount = 512;
    nack_t() : qos_pdu_t(kQosNack) {}
    nack_t(uint8_t stream, std::vector<uint16_t> sequences);
    explicit nack_t(const pdu_base_t& header) : qos_pdu_t(header) {}

    uint8_t stream = 0;
    std::vector<uint16_t> sequences;

protected:
    uint32_t body_length() const override;
    bool within_limits() const override { return stream <= kQosMaxStream; }
    void encode_body(pdu_stream_t& s) const override;
    int decode_body(pdu_stream_t& s) override;
};

// Type 3: protection groups received whole, at most 170 (more are cut).
struct group_ack_entry_t {
    uint16_t first = 0;  // first sequence number of the group
    uint32_t ssrc = 0;   // of the group's media packets
    bool operator==(const group_ack_entry_t&) const = default;
};

class group_ack_t final : public qos_pdu_t {
public:
    static constexpr uint16_t kMaxCount = 170;
    group_ack_t() : qos_pdu_t(kQosGroupAck) {}
    group_ack_t(uint8_t stream, std::vector<group_ack_entry_t> entries);
    explicit group_ack_t(const pdu_base_t& header) : qos_pdu_t(header) {}

    uint8_t stream = 0;
    std::vector<group_ack_entry_t> entries;

protected:
    uint32_t body_length() const override;
    bool within_limits() const override { return stream <= kQosMaxStream; }
    void encode_body(pdu_stream_t& s) const override;
    int decode_body(pdu_stream_t& s) override;
};

// Type 50: a bandwidth probe ended; the class whose report answers it.
class qos_probe_end_pdu_t final : public qos_pdu_t {
public:
    qos_probe_end_pdu_t() : qos_pdu_t(kQosProbeEnd) {}
    explicit qos_probe_end_pdu_t(const pdu_base_t& header) : qos_pdu_t(header) {}

    uint8_t probe_class = 0;
    uint16_t value1 = 0, value2 = 0;  // not interpreted here

protected:
    uint32_t body_length() const override { return 5; }
    bool within_limits() const override { return probe_class <= kQosMaxStream; }
    void encode_body(pdu_stream_t& s) const override;
    int decode_body(pdu_stream_t& s) override;
};

// Type 51: probe filler: a packet header, the filler length (at most 1600), the table, then
// the filler, which the receiver leaves unread.
class qos_probe_dummy_data_pdu_t final : public qos_pdu_t {
public:
    static constexpr uint32_t kMaxFiller = 1600;
    qos_probe_dummy_data_pdu_t() : qos_pdu_t(kQosProbeDummyData) {}
    explicit qos_probe_dummy_data_pdu_t(const pdu_base_t& header) : qos_pdu_t(header) {}

    qos_packet_header_t header;
    uint32_t filler = 0;

    uint64_t length(bool skip_header) const override { return qos_pdu_t::length(skip_header) + filler; }
    int encode(pdu_stream_t& s, bool skip_header) const override;

protected:
    uint32_t body_length() const override { return 13; }
    bool within_limits() const override { return filler <= kMaxFiller; }
    void encode_body(pdu_stream_t& s) const override;
    int decode_body(pdu_stream_t& s) override;
};

// Type 52: a monitor line (kind 20 when this receiver sends it).
class qos_monitor_pdu_t final : public qos_pdu_t {
public:
    static constexpr uint8_t kReceiverKind = 20;
    qos_monitor_pdu_t() : qos_pdu_t(kQosMonitor) {}
    explicit qos_monitor_pdu_t(std::string text)
        : qos_pdu_t(kQosMonitor), kind(kReceiverKind), text(std::move(text)) {}
    explicit qos_monitor_pdu_t(const pdu_base_t& header) : qos_pdu_t(header) {}

    uint8_t kind = 0;
    std::string text;

protected:
    uint32_t body_length() const override { return 5 + static_cast<uint32_t>(text.size()); }
    void encode_body(pdu_stream_t& s) const override;
    int decode_body(pdu_stream_t& s) override;
};

// Type 53: the sender's view of the network, up to 6 entries of 10 bytes; its table holds the
// bandwidth levels of audio, screen and video.
struct qos_network_entry_t {
    uint8_t stream = 0;
    uint32_t value1 = 0, value2 = 0;
    uint8_t level = 0;
    bool operator==(const qos_network_entry_t&) const = default;
};

class qos_network_info_pdu_t final : public qos_pdu_t {
public:
    static constexpr size_t kMaxEntries = 6;
    qos_network_info_pdu_t() : qos_pdu_t(kQosNetworkInfo) {}
    explicit qos_network_info_pdu_t(const pdu_base_t& header) : qos_pdu_t(header) {}

    std::vector<qos_network_entry_t> entries;

    // "bw_level_audio", "bw_level_ds" and "bw_level_video" for streams 1, 2 and 3: 255 when the
    // key is missing (and for other streams), 0 when it holds another type.
    uint8_t bw_level(uint8_t stream) const;

protected:
    uint32_t body_length() const override { return 1 + 10 * static_cast<uint32_t>(entries.size()); }
    bool within_limits() const override;
    void encode_body(pdu_stream_t& s) const override;
    int decode_body(pdu_stream_t& s) override;
};

// Types 55 and 56: a stream and one byte.
class qos_stream_byte_pdu_t : public qos_pdu_t {
public:
    using qos_pdu_t::qos_pdu_t;
    uint8_t stream = 0;
    uint8_t value = 0;

protected:
    uint32_t body_length() const override { return 2; }
    bool within_limits() const override { return stream <= kQosMaxStream; }
    void encode_body(pdu_stream_t& s) const override;
    int decode_body(pdu_stream_t& s) override;
};

// Type 55: the sender's retry limit for a stream (the receiver takes 0 to 10), and in its table
// how often each NACK is to be sent ("qos_mx_ack_num", 1 to 5) and whether it groups packets
// for FEC ("peer_qos_fec_gr"). Both read 255 when missing, 0 when of another type.
class qos_retrans_info_pdu_t final : public qos_stream_byte_pdu_t {
public:
    qos_retrans_info_pdu_t() : qos_stream_byte_pdu_t(kQosRetransInfo) {}
    explicit qos_retrans_info_pdu_t(const pdu_base_t& header) : qos_stream_byte_pdu_t(header) {}
    uint8_t retry_limit() const { return value; }
    uint8_t mx_ack_num() const { return table_u8("qos_mx_ack_num"); }
    uint8_t peer_qos_fec_gr() const { return table_u8("peer_qos_fec_gr"); }
};

// Type 56: what this receiver can do (always stream 1, capability 1).
class qos_receiver_capability_pdu_t final : public qos_stream_byte_pdu_t {
public:
    explicit qos_receiver_capability_pdu_t(uint8_t stream = 1)
        : qos_stream_byte_pdu_t(kQosReceiverCapability) {
        this->stream = stream;
        value = 1;
    }
    explicit qos_receiver_capability_pdu_t(const pdu_base_t& header) : qos_stream_byte_pdu_t(header) {}
};

// Types 54, 57 and 58: a stream and a 32-bit value.
class qos_stream_word_pdu_t : public qos_pdu_t {
public:
    using qos_pdu_t::qos_pdu_t;
    uint8_t stream = 0;
    uint32_t value = 0;

protected:
    uint32_t body_length() const override { return 5; }
    bool within_limits() const override { return stream <= kQosMaxStream; }
    void encode_body(pdu_stream_t& s) const override;
    int decode_body(pdu_stream_t& s) override;
};

class qos_set_remote_bw_pdu_t final : public qos_stream_word_pdu_t {
public:
    qos_set_remote_bw_pdu_t(uint8_t stream = 0, uint32_t bandwidth = 0)
        : qos_stream_word_pdu_t(kQosSetRemoteBw) {
        this->stream = stream;
        value = bandwidth;
    }
    explicit qos_set_remote_bw_pdu_t(const pdu_base_t& header) : qos_stream_word_pdu_t(header) {}
};

class qos_loss_congestion_confirm_request_pdu_t final : public qos_stream_word_pdu_t {
public:
    qos_loss_congestion_confirm_request_pdu_t() : qos_stream_word_pdu_t(kQosConfirmRequest) {}
    explicit qos_loss_congestion_confirm_request_pdu_t(const pdu_base_t& header)
        : qos_stream_word_pdu_t(header) {}
};

class qos_loss_congestion_confirm_notification_pdu_t final : public qos_stream_word_pdu_t {
public:
    explicit qos_loss_congestion_confirm_notification_pdu_t(uint8_t stream = 0)
        : qos_stream_word_pdu_t(kQosConfirmNotification) {
        this->stream = stream;
    }
    explicit qos_loss_congestion_confirm_notification_pdu_t(const pdu_base_t& header)
        : qos_stream_word_pdu_t(header) {}
};

// An empty pdu of the header's type, ready to decode its body; null for an unknown type.
std::unique_ptr<qos_pdu_t> make_qos_pdu(const pdu_base_t& header);

}  // namespace tvn
