/*
 * Tracks which FEC groups are complete, and answers NACKs from a cache of sent packets. On the
 * receiving side feed parses the group extension, notes the numbers an FEC packet covers and
 * counts the group's packets; is_recoverable then joins the coverage table with the group table
 * for one gap. On the sending side store fills the cache, on_nack resends from it and notes each
 * packet's group, and on_group_ack records the groups that is_acknowledged looks up. Ages come
 * from unsigned subtraction, which stays right when the 32-bit clock wraps.
 */
#include "asproxy/group_control.h"

#include "asproxy/common/rtp_helpers.h"
#include "common/platform/util/byte_order.h"

namespace tvn {

namespace {

constexpr uint8_t kFecPayloadType = 110;
constexpr uint32_t kRetransmitGapMs = 35;
constexpr uint32_t kGenerationMs = 1999;

}  // namespace

bool read_group_info(const uint8_t* pdu, size_t length, group_key_t* key, uint8_t* count,
                     uint32_t* media_offset) {
    uint8_t m = 0, flags = 0;
    if (read_media_offset(pdu, length, &m) != 0 || m <= 20 || !read_ext_flags(pdu, length, &flags))
        return false;
    uint16_t first = 0;
    if (!read_group_ext(pdu, length, flags, m, &first, count)) return false;
    // The SSRC takes media bytes 8 to 11, so this check keeps the read inside the pdu. key and
    // media_offset are written only past this point and keep their values on failure.
    if (length <= m + 12u) return false;
    key->first = first;
    key->ssrc = load_be32(pdu + m + 8);
    *media_offset = m;
    return true;
}

// ---------------------------------------------------------------------------------------------

void group_control_base_t::reset(uint32_t now) {
    sources_.clear();
    purge_started_ = true;
    last_purge_ = now;
}

void group_control_base_t::purge(uint32_t now) {
    if (!purge_started_) {
        purge_started_ = true;
        last_purge_ = now;
        return;
    }
    if (now - last_purge_ < kPurgeMs) return;
    for (auto it = sources_.begin(); it != sources_.end();)
        it = now - it->second->last_use >= kPurgeMs ? sources_.erase(it) : std::next(it);
    last_purge_ = now;
}

// Stamps last_use only on a new source; the callers renew it. They purge first, because a purge
// afterwards could delete the source behind the returned reference.
divide_into_groups_t& group_control_base_t::source(uint32_t ssrc, uint32_t now) {
    auto& s = sources_[ssrc];
    if (!s) {
        s = std::make_unique<divide_into_groups_t>();
        s->last_use = now;
    }
    return *s;
}

const divide_into_groups_t* group_control_base_t::find(uint32_t ssrc) const {
    const auto it = sources_.find(ssrc);
    return it == sources_.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------

uint8_t group_control_receiver_t::feed(uint16_t sequence, const uint8_t* pdu, size_t length, uint32_t now) {
    group_key_t key;
    uint8_t count = 0;
    uint32_t m = 0;
    if (!read_group_info(pdu, length, &key, &count, &m) || count == 0) return 0;
    purge(now);
    divide_into_groups_t& groups = source(key.ssrc, now);

    const uint8_t* media = pdu + m;
    const size_t media_length = length - m;
    bool fec = false;
    if (rtp_check(media, media_length) && rtp_get_payload_type(media) == kFecPayloadType &&
        rtp_get_payload_length(media, media_length) > 0) {
        const uint8_t g = rtp_get_payload(media)[0];
        if (g >= 1 && g <= 127) {
            fec = true;
            // The first payload byte gives the reach: sequence 100 with g = 3 covers 100 to 103.
            // The walk stops at a number already noted for this group, and takes over slots that
            // hold anything else.
            for (uint16_t k = 0; k <= g; ++k) {
                const auto s = static_cast<uint16_t>(sequence + k);
                coverage_t& c = coverage_[s & 0x3ff];
                if (c.used && c.sequence == s && c.key == key) break;
                c = {s, key, true};
            }
        }
    }

    // First numbers 512 apart share an entry; a newcomer wipes the old group's counts, so first
    // must be compared wherever an entry is read.
    auto& e = groups.entries[key.first & 0x1ff];
    if (e.first != key.first) e = {key.first, 0, 0, 0, 0};
    groups.last_use = now;
    // 255 counts the packet but leaves the expected number as it was.
    if (count != 255) e.expected = count;
    if (fec) ++e.fec_seen;
    ++e.received;
    // Equality makes completion a single moment: with 10 expected, the tenth packet queues the
    // acknowledgement and the eleventh returns 0.
    if (e.received != e.expected) return 0;
    if (pending_) pending_->push_back({key.first, key.ssrc});
    e.acknowledged = 1;
    return e.received;
}

bool group_control_receiver_t::is_recoverable(uint32_t slot, uint16_t sequence) const {
    if (slot >= coverage_.size()) return false;
    const coverage_t& c = coverage_[slot];
    if (!c.used || c.sequence != sequence) return false;
    const divide_into_groups_t* groups = find(c.key.ssrc);
    if (groups == nullptr) return false;
    const auto& e = groups->entries[c.key.first & 0x1ff];
    return e.first == c.key.first && e.acknowledged;
}

// ---------------------------------------------------------------------------------------------

void group_control_sender_t::record(const group_key_t& key, uint32_t now) {
    purge(now);
    divide_into_groups_t& groups = source(key.ssrc, now);
    auto& e = groups.entries[key.first & 0x1ff];
    if (e.first != key.first) e = {key.first, 0, 0, 0, 0};
    e.acknowledged = 1;
    groups.last_use = now;
}

bool group_control_sender_t::acknowledged(const group_key_t& key) const {
    const divide_into_groups_t* groups = find(key.ssrc);
    if (groups == nullptr) return false;
    const auto& e = groups->entries[key.first & 0x1ff];
    return e.first == key.first && e.acknowledged;
}

// ---------------------------------------------------------------------------------------------

retransmit_cache_t::retransmit_cache_t(uint8_t stream, uint32_t size, send_fn send)
    : stream_(stream),
      size_(size >= 1 && size <= 511 ? size : 512),
      newer_(size_),
      older_(size_),
      send_(std::move(send)) {}

void retransmit_cache_t::store(const qos_packet_header_t& header, const uint8_t* pdu, size_t length,
                               uint32_t value, uint32_t value2, uint32_t now) {
    if (pdu == nullptr || length == 0 || value == 0 || header.retransmitted()) return;
    const uint32_t index = header.sequence % size_;
    slot_t& slot = newer_[index];
    if (slot.used) {
        // A recent packet moves to the older generation; one above 1999 ms old is dropped together
        // with what that generation held at this index.
        if (now - slot.sent > kGenerationMs) {
            slot = slot_t();
            older_[index] = slot_t();
        } else {
            older_[index] = std::move(slot);
        }
    }
    // Clears the resend count and group state that a move leaves in the slot; they belong to the
    // previous packet.
    slot = slot_t();
    slot.used = true;
    slot.header = header;
    slot.packet.assign(pdu, pdu + length);
    slot.value = value;
    slot.value2 = value2;
    slot.sent = now;
    uint8_t flags = 0;
    if (read_ext_flags(pdu, length, &flags)) slot.ext_flags = flags;
    ++stored_;
}

retransmit_cache_t::slot_t* retransmit_cache_t::find(uint16_t sequence) {
    const uint32_t index = sequence % size_;
    for (auto* generation : {&newer_, &older_}) {
        slot_t& s = (*generation)[index];
        if (s.used && s.header.sequence == sequence) return &s;
    }
    return nullptr;
}

void retransmit_cache_t::send(slot_t& slot, uint32_t index, uint32_t now) {
    slot.last_retransmit = now;
    ++slot.count;
    ++retransmitted_;
    if (send_) send_(stream_, index, slot.packet, slot.value, slot.value2, now, slot.ext_flags);
}

void retransmit_cache_t::on_nack(const nack_t& nack, uint32_t now) {
    for (uint16_t n : nack.sequences) {
        slot_t* slot = find(n);
        if (slot == nullptr) continue;
        // The count test lets the first resend through, as last_retransmit is still 0 then. Resent
        // at 1000, a packet is skipped at 1034 and sent again at 1035.
        if (slot->count && now - slot->last_retransmit < kRetransmitGapMs) continue;
        if (slot->group_state == 0 && n != 0x8000) {
            group_key_t key;
            uint8_t count = 0;
            uint32_t m = 0;
            const bool grouped = read_group_info(slot->packet.data(), slot->packet.size(), &key, &count, &m);
            slot->group_state = grouped ? 2 : 1;
            slot->key = key;
        }
        send(*slot, n % size_, now);
    }
}

void retransmit_cache_t::on_group_ack(const group_ack_t& ack, uint32_t now) {
    for (const auto& e : ack.entries)
        groups_.record({e.first, e.ssrc}, now);
}

bool retransmit_cache_t::is_acknowledged(uint16_t sequence) {
    slot_t* slot = find(sequence);
    if (slot == nullptr) return false;
    // Bit 2 latches the answer, so it outlives the group's entry, which another group may take
    // over or a purge delete. State 0 or 1 gives false.
    if (slot->group_state & 4) return true;
    if ((slot->group_state & 3) == 2 && groups_.acknowledged(slot->key)) {
        slot->group_state |= 4;
        return true;
    }
    return false;
}

bool retransmit_cache_t::retransmit(uint16_t sequence, uint32_t now) {
    slot_t* slot = find(sequence);
    if (slot == nullptr) return false;
    // Ignores the 35 ms gap but restarts it, so a NACK right after this is skipped.
    send(*slot, sequence % size_, now);
    return true;
}

}  // namespace tvn
