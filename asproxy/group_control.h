// FEC protection groups of the share data connection, from both ends.
//
// A sender that protects its packets with FEC marks each data pdu with a group extension: the
// first sequence number of its group and the number of packets the group needs. The receiving
// side counts the packets of each group per media source (SSRC); a complete group is
// acknowledged (group-ack pdu) and the gaps its FEC packets cover are no longer asked for, since
// the FEC layer rebuilds them. The sending side and its retransmission cache are the sender's
// counterpart, used by the in-memory closed loop and the controller; nothing in the receiver
// calls them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "asproxy/qos_pdu.h"
#include "asproxy/qos_pdus.h"

namespace tvn {

struct group_key_t {
    uint16_t first = 0;  // first sequence number of the group
    uint32_t ssrc = 0;   // of the group's media packets
    bool operator==(const group_key_t&) const = default;
};

// The group extension of a data pdu: media offset above 20, extension flag bit 1, the group
// field, more than 12 media bytes, the SSRC at media offset + 8. False when any is missing.
bool read_group_info(const uint8_t* pdu, size_t length, group_key_t* key, uint8_t* count,
                     uint32_t* media_offset);

// The groups of one media source: 512 entries by first sequence number and 0x1ff.
struct divide_into_groups_t {
    struct entry_t {
        uint16_t first = 0;
        uint8_t received = 0;
        uint8_t expected = 0;
        uint8_t acknowledged = 0;
        uint8_t fec_seen = 0;
    };
    std::array<entry_t, 512> entries{};
    uint32_t last_use = 0;
};

class group_control_base_t {
public:
    static constexpr uint32_t kPurgeMs = 300000;

    virtual ~group_control_base_t() = default;

    size_t source_count() const { return sources_.size(); }
    void reset(uint32_t now);

protected:
    // Deletes every source idle for 300 s, at most once per 300 s (the first use starts the clock).
    void purge(uint32_t now);
    divide_into_groups_t& source(uint32_t ssrc, uint32_t now);
    const divide_into_groups_t* find(uint32_t ssrc) const;

    std::map<uint32_t, std::unique_ptr<divide_into_groups_t>> sources_;
    bool purge_started_ = false;
    uint32_t last_purge_ = 0;
};

class group_control_receiver_t final : public group_control_base_t {
public:
    // `pending` receives an acknowledgement for every group that completes.
    explicit group_control_receiver_t(std::vector<group_ack_entry_t>* pending) : pending_(pending) {}

    // A received data pdu: the group's packet count when it completes the group, else 0.
    uint8_t feed(uint16_t sequence, const uint8_t* pdu, size_t length, uint32_t now);
    // True when an FEC packet of an acknowledged group covers this gap.
    bool is_recoverable(uint32_t slot, uint16_t sequence) const;

private:
    struct coverage_t {
        uint16_t sequence = 0;
        group_key_t key;
        bool used = false;
    };
    std::array<coverage_t, 1024> coverage_{};
    std::vector<group_ack_entry_t>* pending_;
};

class group_control_sender_t final : public group_control_base_t {
public:
    void record(const group_key_t& key, uint32_t now);
    bool acknowledged(const group_key_t& key) const;
};

// The sender's cache of sent packets, in two generations of slots by sequence number, for
// answering NACKs. A packet asked for twice within 35 ms is sent once.
class retransmit_cache_t {
public:
    // stream, slot, packet, value, value2, now, extension flags
    using send_fn = std::function<void(uint8_t, uint32_t, const std::vector<uint8_t>&, uint32_t, uint32_t,
                                       uint32_t, uint8_t)>;

    retransmit_cache_t(uint8_t stream, uint32_t size, send_fn send);

    // Keeps a copy of a sent data pdu (not of a retransmission, nor without value).
    void store(const qos_packet_header_t& header, const uint8_t* pdu, size_t length, uint32_t value,
               uint32_t value2, uint32_t now);
    void on_nack(const nack_t& nack, uint32_t now);
    void on_group_ack(const group_ack_t& ack, uint32_t now);
    bool is_acknowledged(uint16_t sequence);
    bool retransmit(uint16_t sequence, uint32_t now);

    uint32_t stored() const { return stored_; }
    uint32_t retransmitted() const { return retransmitted_; }

private:
    struct slot_t {
        bool used = false;
        qos_packet_header_t header;
        std::vector<uint8_t> packet;
        uint32_t value = 0, value2 = 0;
        uint32_t sent = 0;
        uint32_t count = 0;
        uint32_t last_retransmit = 0;
        uint8_t group_state = 0;  // 0 unknown, 1 none, 2 grouped; bit 2 acknowledged
        group_key_t key;
        uint8_t ext_flags = 0;
    };
    slot_t* find(uint16_t sequence);
    void send(slot_t& slot, uint32_t index, uint32_t now);

    uint8_t stream_;
    uint32_t size_;
    std::vector<slot_t> newer_, older_;
    send_fn send_;
    uint32_t stored_ = 0, retransmitted_ = 0;
    group_control_sender_t groups_;
};

}  // namespace tvn
