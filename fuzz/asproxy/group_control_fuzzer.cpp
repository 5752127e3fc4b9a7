// FEC protection groups of the share data connection on what the other end sends: data pdus
// with group extensions (or bytes as they come) counted per media source until their groups
// complete, the gaps an FEC packet of a complete group covers, sources forgotten as time goes;
// and the sender's side of the closed loop, whose retransmission cache answers NACKs and group
// acknowledgements of the input's.
//
// Each step is an operation byte and what it reads:
//   0  a data pdu of the harness' making: sequence, group first (2 bytes each), group count,
//      payload type (bit 7: FEC, PT 110 with a first payload byte of the next byte) and the
//      source (1 byte: one of four SSRCs)
//   1  a data pdu as it comes (a length byte and bytes), at a sequence (2 bytes)
//   2  whether a gap is recoverable: slot (2 bytes), sequence (2 bytes)
//   3  time passes (2 bytes, × 16 ms)
//   4  the sender stores a sent pdu (sequence 2 bytes, the pdu as in 0)
//   5  a NACK of up to 8 sequences (a count and 2 bytes each); 6 a group acknowledgement of up
//      to 8 groups (a count, first 2 bytes and source 1 byte each); 7 a retransmission asked
//      (sequence 2 bytes)
// What must hold: a pdu that completes a group is one of that group, and the group is
// acknowledged then, once; no other pdu adds an acknowledgement; no gap is recoverable
// without an FEC packet of a group.
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "asproxy/common/rtp_helpers.h"
#include "asproxy/group_control.h"
#include "common/platform/util/byte_order.h"

namespace {

using namespace tvn;

constexpr uint32_t kSources[] = {0x1234, 0x5678, 0x9abc, 0xdef0};

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
};

// Header, media offset 24, extension flags 0x02 with the group field, then an RTP packet.
std::vector<uint8_t> data_pdu(uint16_t sequence, uint16_t first, uint8_t count, uint8_t pt, uint8_t b0,
                              uint32_t ssrc) {
    std::vector<uint8_t> p(24, 0);
    p[0] = 9;
    p[1] = 1;
    p[6] = 24;
    p[20] = 0x02;
    store_be(p.data() + 21, first);
    p[23] = count;
    rtp_header_t h;
    h.marker_pt = static_cast<uint8_t>(pt << 1);
    h.sequence = sequence;
    h.ssrc = ssrc;
    const uint8_t payload[4] = {b0, 1, 2, 3};
    uint8_t rtp[64];
    size_t size = 0;
    if (!rtp_build(sizeof rtp, rtp, h, nullptr, 0, payload, sizeof payload, 0, &size)) std::abort();
    p.insert(p.end(), rtp, rtp + size);
    return p;
}

std::vector<uint8_t> made_pdu(reader& in, uint16_t* sequence) {
    *sequence = in.u16();
    const uint16_t first = in.u16();
    const uint8_t count = in.u8();
    const uint8_t type = in.u8();
    const uint8_t b0 = (type & 0x80) ? in.u8() : 0;
    const uint32_t ssrc = kSources[in.u8() % 4];
    return data_pdu(*sequence, first, count, (type & 0x80) ? 110 : (type & 0x7f), b0, ssrc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<group_ack_entry_t> pending;
    group_control_receiver_t groups(&pending);
    std::vector<std::vector<uint8_t>> resent;
    retransmit_cache_t cache(2, 0,
                             [&](uint8_t, uint32_t, const std::vector<uint8_t>& packet, uint32_t, uint32_t,
                                 uint32_t, uint8_t) { resent.push_back(packet); });
    uint32_t now = 1;
    bool fec_seen = false;
    reader in{data, size};
    for (int steps = 0; !in.done() && steps < 256; ++steps) {
        switch (in.u8() % 8) {
            case 0:
            case 1: {
                uint16_t sequence = 0;
                std::vector<uint8_t> pdu;
                if (data[in.at - 1] % 8 == 0) {
                    pdu = made_pdu(in, &sequence);
                } else {
                    sequence = in.u16();
                    const size_t n = std::min<size_t>(in.u8(), size - in.at);
                    pdu.assign(data + in.at, data + in.at + n);
                    in.at += n;
                }
                group_key_t key;
                uint8_t count = 0;
                uint32_t offset = 0;
                const bool grouped = read_group_info(pdu.data(), pdu.size(), &key, &count, &offset);
                fec_seen =
                    fec_seen || (grouped && pdu.size() > offset + 12 && (pdu[offset + 1] & 0x7f) == 110);
                const size_t acks = pending.size();
                const uint8_t completed = groups.feed(sequence, pdu.data(), pdu.size(), now);
                if (completed != 0) {
                    // The pdu's own group, just acknowledged once.
                    if (!grouped || pending.size() != acks + 1 || pending.back().first != key.first ||
                        pending.back().ssrc != key.ssrc)
                        std::abort();
                } else if (pending.size() != acks) {
                    std::abort();
                }
                break;
            }
            case 2: {
                const uint16_t slot = in.u16(), sequence = in.u16();
                if (groups.is_recoverable(slot, sequence) && !fec_seen) std::abort();
                break;
            }
            case 3:
                now += uint32_t{in.u16()} * 16;
                break;
            case 4: {
                uint16_t sequence = 0;
                const std::vector<uint8_t> pdu = made_pdu(in, &sequence);
                qos_packet_header_t header;
                header.sequence = sequence;
                cache.store(header, pdu.data(), pdu.size(), 1, 0, now);
                break;
            }
            case 5: {
                std::vector<uint16_t> sequences(in.u8() % 9);
                for (uint16_t& s : sequences)
                    s = in.u16();
                cache.on_nack(nack_t(2, sequences), now);
                break;
            }
            case 6: {
                std::vector<group_ack_entry_t> entries(in.u8() % 9);
                for (group_ack_entry_t& e : entries) {
                    e.first = in.u16();
                    e.ssrc = kSources[in.u8() % 4];
                }
                cache.on_group_ack(group_ack_t(2, entries), now);
                break;
            }
            default: {
                const uint16_t sequence = in.u16();
                cache.retransmit(sequence, now);
                cache.is_acknowledged(sequence);
                break;
            }
        }
    }
    return 0;
}
