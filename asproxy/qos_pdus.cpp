/*
 * Encodes and decodes the bodies of the individual QoS pdus and creates the right object for a
 * header that was already read. The base class qos_pdu_t drives these methods: within_limits runs
 * before any byte is written, encode_body and decode_body run between the header and the parameter
 * table. Each decode_body must read its fields in exactly the order encode_body writes them. Limit
 * checks during decoding are paired with good(), so that a short stream is reported with its own
 * code and not as a limit violation. List entries are kept only when they were read in full.
 */
#include "asproxy/qos_pdus.h"

#include <algorithm>

#include "common/platform/util/byte_order.h"

namespace tvn {

namespace {

// The byte bound matters most: encode_body writes map_bytes bytes straight out of the record's
// map.
bool record_within_limits(const qos_report_record_t& r) {
    return r.map_bits <= kQosMaxMapBits && r.map_bytes <= kQosMaxMapBytes;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Receiver reports

qos_recv_report_pdu_t::qos_recv_report_pdu_t(uint16_t type) : qos_pdu_t(type) {}

// The listed form adds a count byte, and one marker byte to each entry's 1450. Two entries give 1
// + 2 * 1451 = 2903; an empty list is still counted as one entry, 1452.
uint32_t qos_recv_report_pdu_t::body_length() const {
    // An upper bound, whatever the maps hold.
    if (type() == kQosReportOne) return 1450;
    return 1 + 1451 * static_cast<uint32_t>(std::max<size_t>(entries.size(), 1));
}

// The single form has no count on the wire, so it can only stand for exactly one entry. Checking
// everything here means a bad entry stops the pdu before its header is written.
bool qos_recv_report_pdu_t::within_limits() const {
    if (entries.size() > kMaxEntries || (type() == kQosReportOne && entries.size() != 1)) return false;
    for (const auto& e : entries)
        if (e.report_class > kQosMaxStream || e.stream > kQosMaxStream || !record_within_limits(e.record))
            return false;
    return true;
}

void qos_recv_report_pdu_t::encode_body(pdu_stream_t& s) const {
    const bool many = type() != kQosReportOne;
    if (many) s << static_cast<uint8_t>(entries.size());
    for (const auto& e : entries) {
        if (many) s << kMarker;
        const qos_report_record_t& r = e.record;
        // decode_entry reads these fields in the same order; a change here needs the same change
        // there. map_bits and map_bytes come last because the reader needs the size before the
        // map.
        s << e.report_class << e.stream << r.kind << r.duration << r.bit_rate << r.expected << r.lost
          << r.delay_trend << r.jitter << r.last_timestamp << r.since_last << r.rr << r.rl << r.lr << r.ll
          << r.map_bits << r.map_bytes;
        s.write(r.map.data(), r.map_bytes);
    }
}

// Reads one entry; many tells whether a marker byte precedes it. The marker is read to keep the
// position but is not compared with kMarker.
int qos_recv_report_pdu_t::decode_entry(pdu_stream_t& s, qos_report_entry_t* e, bool many) {
    if (many) {
        uint8_t marker = 0;
        s >> marker;
    }
    s >> e->report_class >> e->stream;
    if (s.good() && (e->report_class > kQosMaxStream || e->stream > kQosMaxStream)) return kPduLimit;
    qos_report_record_t& r = e->record;
    s >> r.kind >> r.duration >> r.bit_rate >> r.expected >> r.lost >> r.delay_trend >> r.jitter >>
        r.last_timestamp >> r.since_last >> r.rr >> r.rl >> r.lr >> r.ll >> r.map_bits >> r.map_bytes;
    // The sizes must have arrived before they are checked or used to read the map.
    if (!s.good()) return s.result();
    if (many && !record_within_limits(r)) return kPduLimit;
    // The single form skips the limit check above, so this condition is what keeps an oversized
    // map_bytes from being read into the map.
    if (r.map_bytes <= kQosMaxMapBytes) s.read(r.map.data(), r.map_bytes);
    return s.result();
}

// On a short stream the entries completed so far stay in the list and the broken one is left out.
// After a limit violation the list may likewise hold the entries before it, so callers must look
// at the result first.
int qos_recv_report_pdu_t::decode_body(pdu_stream_t& s) {
    entries.clear();
    const bool many = type() != kQosReportOne;
    // The single form carries no count byte, so the loop runs once without reading one.
    uint8_t count = 1;
    if (many) {
        s >> count;
        if (s.good() && count > kQosMaxStream) return kPduLimit;
    }
    for (uint8_t i = 0; i < count && s.good(); ++i) {
        qos_report_entry_t e;
        const int rc = decode_entry(s, &e, many);
        if (rc == kPduLimit) return kPduLimit;
        if (rc == 0) entries.push_back(e);
    }
    return s.result();
}

// ---------------------------------------------------------------------------------------------
// Negative and group acknowledgements

nack_t::nack_t(uint8_t stream, std::vector<uint16_t> sequences)
    : qos_pdu_t(kQosNack), stream(stream), sequences(std::move(sequences)) {}

// Three bytes for stream and count, two per sequence: ten sequences take 23. The cap is the same
// as in encode_body, so a list that is too long is cut in both and the lengths still agree.
uint32_t nack_t::body_length() const {
    return 3 + 2 * static_cast<uint32_t>(std::min<size_t>(sequences.size(), kMaxCount));
}

void nack_t::encode_body(pdu_stream_t& s) const {
    // One write for the whole body: a receiver sends a NACK for nearly every gap it sees.
    const auto count = static_cast<uint16_t>(std::min<size_t>(sequences.size(), kMaxCount));
    // Sized for the largest count, so the capped loop stays inside it and needs no allocation.
    // Only the used part is written: with three sequences that is 9 bytes, the last one at offset
    // 7.
    uint8_t body[3 + 2 * kMaxCount];
    body[0] = stream;
    store_be(body + 1, count);
    for (uint16_t i = 0; i < count; ++i)
        store_be(body + 3 + 2 * i, sequences[i]);
    s.write(body, 3 + 2u * count);
}

int nack_t::decode_body(pdu_stream_t& s) {
    uint16_t count = 0;
    s >> stream >> count;
    if (s.good() && stream > kQosMaxStream) return kPduLimit;
    // Unlike a bad stream number, a large count is no limit error; it is lowered to the most the
    // list may hold.
    count = std::min(count, kMaxCount);
    sequences.clear();
    for (uint16_t i = 0; i < count && s.good(); ++i) {
        uint16_t v = 0;
        s >> v;
        // A read that fails leaves v at no useful value, so it must not enter the list as a
        // sequence number.
        if (s.good()) sequences.push_back(v);
    }
    return s.result();
}

group_ack_t::group_ack_t(uint8_t stream, std::vector<group_ack_entry_t> entries)
    : qos_pdu_t(kQosGroupAck), stream(stream), entries(std::move(entries)) {}

// Each entry takes six bytes, first and ssrc together, so five entries take 3 + 30 = 33. Entries
// beyond kMaxCount are not counted, just as encode_body does not write them.
uint32_t group_ack_t::body_length() const {
    return 3 + 6 * static_cast<uint32_t>(std::min<size_t>(entries.size(), kMaxCount));
}

void group_ack_t::encode_body(pdu_stream_t& s) const {
    const auto count = static_cast<uint16_t>(std::min<size_t>(entries.size(), kMaxCount));
    s << stream << count;
    for (uint16_t i = 0; i < count; ++i)
        s << entries[i].first << entries[i].ssrc;
}

// Works like nack_t::decode_body: the stream number is checked, the count is capped, and an entry
// counts only when both of its fields arrived.
int group_ack_t::decode_body(pdu_stream_t& s) {
    uint16_t count = 0;
    s >> stream >> count;
    if (s.good() && stream > kQosMaxStream) return kPduLimit;
    count = std::min(count, kMaxCount);
    entries.clear();
    for (uint16_t i = 0; i < count && s.good(); ++i) {
        group_ack_entry_t e;
        s >> e.first >> e.ssrc;
        if (s.good()) entries.push_back(e);
    }
    return s.result();
}

// ---------------------------------------------------------------------------------------------
// Probes and monitor lines

void qos_probe_end_pdu_t::encode_body(pdu_stream_t& s) const {
    s << probe_class << value1 << value2;
}

// The class is checked before the two values are read, so after a limit violation they still hold
// what they held before.
int qos_probe_end_pdu_t::decode_body(pdu_stream_t& s) {
    s >> probe_class;
    if (s.good() && probe_class > kQosMaxStream) return kPduLimit;
    s >> value1 >> value2;
    return s.result();
}

// The filler has to follow the parameter table, so it cannot be part of encode_body: the base
// class first writes header, body and table, then the zeros are added. A failure there, limits
// included, returns before any filler.
int qos_probe_dummy_data_pdu_t::encode(pdu_stream_t& s, bool skip_header) const {
    const int rc = qos_pdu_t::encode(s, skip_header);
    if (rc != 0) return rc;
    static const uint8_t kZeros[64] = {};
    for (uint32_t left = filler; left > 0 && s.good();) {
        // The last block is cut to what is left: a filler of 150 goes out as 64, 64 and 22 zeros.
        const uint32_t n = std::min<uint32_t>(left, sizeof kZeros);
        s.write(kZeros, n);
        left -= n;
    }
    return s.result();
}

// The packet header fields go out in the order of qos_packet_header_t::write, followed by the size
// of the filler and not the filler itself.
void qos_probe_dummy_data_pdu_t::encode_body(pdu_stream_t& s) const {
    s << header.byte0 << header.byte1 << header.sequence << header.timestamp << header.flags << filler;
}

int qos_probe_dummy_data_pdu_t::decode_body(pdu_stream_t& s) {
    s >> header.byte0 >> header.byte1 >> header.sequence >> header.timestamp >> header.flags >> filler;
    if (s.good() && filler > kMaxFiller) return kPduLimit;
    return s.result();
}

void qos_monitor_pdu_t::encode_body(pdu_stream_t& s) const {
    s << kind << text;
}

int qos_monitor_pdu_t::decode_body(pdu_stream_t& s) {
    s >> kind >> text;
    return s.result();
}

// ---------------------------------------------------------------------------------------------
// Network information and the small stream pdus

uint8_t qos_network_info_pdu_t::bw_level(uint8_t stream) const {
    // Levels live in the parameter table, not in the entries, so a pdu of version 0 brings none.
    // Any other stream gives 255, the same answer as a missing key.
    switch (stream) {
        case 1:
            return table_u8("bw_level_audio");
        case 2:
            return table_u8("bw_level_ds");
        case 3:
            return table_u8("bw_level_video");
        default:
            return 255;
    }
}

// Also keeps the number of entries in step with the single count byte that encode_body writes.
bool qos_network_info_pdu_t::within_limits() const {
    if (entries.size() > kMaxEntries) return false;
    return std::all_of(entries.begin(), entries.end(),
                       [](const auto& e) { return e.stream <= kQosMaxStream; });
}

void qos_network_info_pdu_t::encode_body(pdu_stream_t& s) const {
    s << static_cast<uint8_t>(entries.size());
    for (const auto& e : entries)
        s << e.stream << e.value1 << e.value2 << e.level;
}

int qos_network_info_pdu_t::decode_body(pdu_stream_t& s) {
    uint8_t count = 0;
    s >> count;
    // The old entries are cleared only after this check, so a count above the limit leaves them
    // untouched.
    if (s.good() && count > kMaxEntries) return kPduLimit;
    entries.clear();
    for (uint8_t i = 0; i < count && s.good(); ++i) {
        qos_network_entry_t e;
        s >> e.stream;
        // Leaving here keeps the entries read before this one, but the pdu as a whole counts as
        // failed.
        if (s.good() && e.stream > kQosMaxStream) return kPduLimit;
        s >> e.value1 >> e.value2 >> e.level;
        if (s.good()) entries.push_back(e);
    }
    return s.result();
}

void qos_stream_byte_pdu_t::encode_body(pdu_stream_t& s) const {
    s << stream << value;
}

// The stream number is checked before the value is read, so a violation leaves the old value in
// place. qos_stream_word_pdu_t does the same.
int qos_stream_byte_pdu_t::decode_body(pdu_stream_t& s) {
    s >> stream;
    if (s.good() && stream > kQosMaxStream) return kPduLimit;
    s >> value;
    return s.result();
}

void qos_stream_word_pdu_t::encode_body(pdu_stream_t& s) const {
    s << stream << value;
}

int qos_stream_word_pdu_t::decode_body(pdu_stream_t& s) {
    s >> stream;
    if (s.good() && stream > kQosMaxStream) return kPduLimit;
    s >> value;
    return s.result();
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<qos_pdu_t> make_qos_pdu(const pdu_base_t& header) {
    // The object is built from the header's type and flags, so its decode must be told that the
    // header was already read, or it would take body bytes for a second header. The flags matter
    // too: a version of 0 makes decode skip the table.
    switch (header.type()) {
        // Both report types share one class, which asks type() to choose between the listed and
        // the single layout.
        case kQosReportMany:
        case kQosReportOne:
            return std::make_unique<qos_recv_report_pdu_t>(header);
        case kQosNack:
            return std::make_unique<nack_t>(header);
        case kQosGroupAck:
            return std::make_unique<group_ack_t>(header);
        case kQosProbeEnd:
            return std::make_unique<qos_probe_end_pdu_t>(header);
        case kQosProbeDummyData:
            return std::make_unique<qos_probe_dummy_data_pdu_t>(header);
        case kQosMonitor:
            return std::make_unique<qos_monitor_pdu_t>(header);
        case kQosNetworkInfo:
            return std::make_unique<qos_network_info_pdu_t>(header);
        case kQosSetRemoteBw:
            return std::make_unique<qos_set_remote_bw_pdu_t>(header);
        case kQosRetransInfo:
            return std::make_unique<qos_retrans_info_pdu_t>(header);
        case kQosReceiverCapability:
            return std::make_unique<qos_receiver_capability_pdu_t>(header);
        case kQosConfirmRequest:
            return std::make_unique<qos_loss_congestion_confirm_request_pdu_t>(header);
        case kQosConfirmNotification:
            return std::make_unique<qos_loss_congestion_confirm_notification_pdu_t>(header);
        default:
            // Callers have to handle null, the answer for every type not listed above.
            return nullptr;
    }
}

}  // namespace tvn
