/*
 * Turns the redundancy inside an arriving packet into stored copies of the packets before it.
 * JitterBufPacketBuffer_Insert calls the recovery before it picks a slot for the real packet. Look
 * takes one snapshot of which neighbours are held, CopyOf builds the earlier packet's record, and
 * the insert callback stores it, which may flush the buffer. For that reason the slot of a
 * superseded copy is checked again before it is released.
 */
#include "audio/jitter_buf_fec.h"

#include "audio/playout_packet_buffer.h"
#include "audio/silk/silk_codec.h"

namespace {

constexpr uint32_t kOpusFrameTimestamps = 960;

bool IsOpus(int16_t payloadType) {
    return payloadType == 113 || payloadType == 114;
}

bool IsSilk(int16_t payloadType) {
    return payloadType >= 110 && payloadType <= 112;
}

// Timestamps of one SILK frame at the payload type's rate.
uint32_t SilkFrameTimestamps(int16_t payloadType) {
    switch (payloadType) {
        case 111:
            return 160;
        case 112:
            return 640;
        default:
            return 320;
    }
}

// What the occupied slots tell about the packet's neighbours.
struct Neighbours {
    bool has[3] = {false, false, false};  // sequence number - 0, - 1, - 2 held
    int32_t sameSlot = -1;                // the slot holding the packet's own sequence number
};

Neighbours Look(const JitterBufPacketBuffer& buffer, uint16_t sequence) {
    Neighbours n;
    for (int32_t slot = 0; slot < buffer.slots; ++slot) {
        // Freeing a slot sets its sequence number to 0, which would otherwise pass for a neighbour
        // of packets 0 to 2.
        if (buffer.payloadTypes[slot] == -1) continue;
        // Modulo 65536: for packet 1 a slot holding 65535 gives 2, while a slot holding packet 2
        // gives 65535 and is passed over.
        const uint16_t back = static_cast<uint16_t>(sequence - buffer.sequenceNumbers[slot]);
        if (back > 2) continue;
        n.has[back] = true;
        if (back == 0) n.sameSlot = slot;
    }
    return n;
}

JitterBufPacket CopyOf(const JitterBufPacket& packet, int level, uint32_t frameTimestamps) {
    JitterBufPacket copy = packet;
    copy.sequenceNumber = static_cast<uint16_t>(packet.sequenceNumber - level);
    copy.timestamp = packet.timestamp - static_cast<uint32_t>(level) * frameTimestamps;
    copy.redundancyLevel = static_cast<int16_t>(level);
    // Keeps insertion from running the recovery again on its own product.
    copy.fecCopy = 1;
    return copy;
}

}  // namespace

int JitterBuf_RecoverFec(JitterBufPacketBuffer* buffer, const JitterBufPacket& packet,
                         JitterBufInsertFn insert, void* context) {
    const bool opus = IsOpus(packet.payloadType);
    if (!opus && !IsSilk(packet.payloadType)) return 0;
    if (packet.payload == nullptr || packet.payloadLength <= 0) return 0;  // insertion refuses it anyway
    const Neighbours seen = Look(*buffer, packet.sequenceNumber);
    const uint8_t* payload = packet.payload + (packet.startsByteLate ? 1 : 0);
    const int32_t length = packet.payloadLength;
    int result = 0;

    if (opus) {
        // The Opus copy keeps the whole payload; its redundancy level of 1 sets it apart from the
        // packet itself.
        if (!seen.has[1] && PlayoutPacketBuffer::OpusHasFec(payload, static_cast<uint32_t>(length)))
            result = insert(buffer, CopyOf(packet, 1, kOpusFrameTimestamps), context);
    } else {
        for (int level = 1; level <= 2 && result == 0; ++level) {
            if (seen.has[level]) continue;
            // These bytes last for one round of the loop, so the insert callback has to copy them
            // before it returns.
            uint8_t copy[kSilkMaxPayloadBytes];
            int16_t copyBytes = 0;
            silk_search_for_lbrr(payload, length, level, copy, &copyBytes);
            if (copyBytes <= 0) continue;
            JitterBufPacket redundant = CopyOf(packet, level, SilkFrameTimestamps(packet.payloadType));
            redundant.payload = copy;
            redundant.payloadLength = copyBytes;
            redundant.startsByteLate = 0;
            result = insert(buffer, redundant, context);
        }
    }

    // The real packet replaces a copy recovered for it earlier.
    // (unless an insertion flushed the buffer and the slot now holds another packet).
    if (seen.sameSlot >= 0 && buffer->payloadTypes[seen.sameSlot] != -1 &&
        buffer->sequenceNumbers[seen.sameSlot] == packet.sequenceNumber &&
        buffer->redundancyLevels[seen.sameSlot] == 1)
        JitterBufPacketBuffer_Release(buffer, seen.sameSlot);
    return result;
}
