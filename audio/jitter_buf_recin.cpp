// Packet reception: RTP parsing, the RTCP receive figures, RED splitting, timestamp scaling,
// late-packet discarding, cutting packets into frames and storing them in the packet buffer,
// which the playout decision empties again by lowest timestamp.
#include <algorithm>
#include <cstring>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_fec.h"
#include "audio/jitter_buf_inst.h"
#include "common/platform/util/byte_order.h"

namespace {

constexpr int32_t kRtpHeaderBytes = 12;
// Small enough for the int16_t payload length of JitterBufPacket.
constexpr int32_t kMaxRtpPayloadBytes = 15999;
constexpr int32_t kRedCodecType = 11;
constexpr int32_t kDtmfCodecType = 12;
constexpr int32_t kIlbcCodecType = 3;
constexpr int32_t kHalfClockCodecType = 10;
constexpr uint32_t kLeadLimit = 268435455;
constexpr int32_t kDiscardWindow = 299999;

// Checks the RTP header and fills the record; `out` is untouched on failure, and its payload
// points into the caller's packet.
int ParseRtp(const uint8_t* packet, int32_t length, JitterBufPacket* out) {
    if (length < kRtpHeaderBytes) return -jbrc::kRtpTooShortPacket;
    if ((packet[0] >> 6) != 2) return -jbrc::kRtpCorruptPacket;
    // The low four bits count the CSRC entries of 4 bytes. With a first byte of 0x92 (version 2,
    // extension, two entries) the offset is 20 here, and an extension of one word moves it to 28.
    int32_t offset = kRtpHeaderBytes + 4 * (packet[0] & 0x0F);
    if (packet[0] & 0x10) {
        // The extension's own length field has to lie inside the packet before it is read.
        if (offset + 4 > length) return -jbrc::kRtpCorruptPacket;
        offset += 4 + 4 * tvn::load_be16(packet + offset + 2);
    }
    // The last byte of a padded packet gives the padding's length, itself included.
    const int32_t padding = (packet[0] & 0x20) ? packet[length - 1] : 0;
    const int32_t payloadLength = length - padding - offset;
    if (offset > length || payloadLength < 1 || payloadLength > kMaxRtpPayloadBytes)
        return -jbrc::kRtpCorruptPacket;
    *out = JitterBufPacket{};
    out->payloadType = static_cast<int16_t>(packet[1] & 0x7F);
    out->sequenceNumber = tvn::load_be16(packet + 2);
    out->timestamp = tvn::load_be32(packet + 4);
    out->ssrc = tvn::load_be32(packet + 8);
    out->payload = packet + offset;
    out->payloadLength = static_cast<int16_t>(payloadLength);
    return 0;
}

// Must run after JitterBufRtcp_Init for a new stream, and takes the timestamp as received, before
// any scaling.
void UpdateRtcp(JitterBufRtcpState* rtcp, uint16_t sequence, uint32_t timestamp, uint32_t arrival) {
    ++rtcp->received;
    // The signed difference orders sequence numbers across the wrap: from 65534 to 1 it is 3, and
    // the smaller number then adds a cycle. A late packet counts as received but leaves the
    // highest number alone.
    if (static_cast<int16_t>(sequence - rtcp->highestSequence) >= 0) {
        if (sequence < rtcp->highestSequence) ++rtcp->cycles;
        rtcp->highestSequence = sequence;
    }
    const auto transit = static_cast<int32_t>(timestamp - arrival);
    // The first packet has no earlier transit time to compare with, so it only leaves its own.
    if (rtcp->received > 1) {
        const auto d = static_cast<int32_t>(uint32_t(transit) - uint32_t(rtcp->transit));
        const int64_t magnitude = d < 0 ? -int64_t(d) : int64_t(d);
        const int64_t jitter = rtcp->jitter;
        // Moves the jitter a sixteenth of the way towards the new difference, in sixteenths and
        // rounded. With jitter 160 (10 units) and a difference of 26, (416 - 160 + 8) >> 4 is 16,
        // giving 176, or 11 units.
        rtcp->jitter = static_cast<uint32_t>(jitter + ((16 * magnitude - jitter + 8) >> 4));
    }
    rtcp->transit = transit;
}

// Cuts an RFC 2198 payload into its primary block (first) and at most one redundant block.
int SplitRed(const JitterBufCodecDb& db, const JitterBufPacket& red, JitterBufPacket list[2], int* count) {
    const uint8_t* p = red.payload;
    const int32_t length = red.payloadLength;
    list[0] = red;
    // A clear top bit marks the primary's header, one byte long, so there is no redundant block.
    if ((p[0] & 0x80) == 0) {
        list[0].payloadType = static_cast<int16_t>(p[0] & 0x7F);
        list[0].payload = p + 1;
        list[0].payloadLength = static_cast<int16_t>(length - 1);
        *count = 1;
        return 0;
    }
    constexpr int32_t kHeaders = 5;  // one redundant block header and the primary's
    if (length < kHeaders) return -jbrc::kRedSplitError;
    // The four header bytes hold a 7-bit payload type, a 14-bit timestamp offset and a 10-bit
    // length. Bytes 5, 1 and 4 after the type give an offset of 5 x 64 + 0 = 320 and a length of
    // 256 + 4 = 260.
    const int32_t blockLength = ((p[2] & 0x03) << 8) | p[3];
    // A block length the packet cannot hold would point the redundant block past the packet.
    if (kHeaders + blockLength > length) return -jbrc::kRedSplitError;
    JitterBufPacket redundant = red;
    redundant.payloadType = static_cast<int16_t>(p[0] & 0x7F);
    redundant.timestamp = red.timestamp - ((uint32_t(p[1]) << 6) | (p[2] >> 2));
    redundant.payload = p + kHeaders;
    redundant.payloadLength = static_cast<int16_t>(blockLength);
    redundant.redundancyLevel = 1;
    list[0].payloadType = static_cast<int16_t>(p[4] & 0x7F);
    list[0].payload = p + kHeaders + blockLength;
    list[0].payloadLength = static_cast<int16_t>(length - kHeaders - blockLength);
    const int16_t dtmf = static_cast<int16_t>(JitterBufCodecDb_PayloadOfType(&db, kDtmfCodecType));
    // A redundant block of another speech codec is dropped: Receive would take it for a codec
    // change and flush the primary block it has just stored. Telephone events and comfort noise do
    // not switch the speech codec, so they may be mixed.
    const bool keep = redundant.payloadType == list[0].payloadType || redundant.payloadType == dtmf ||
                      list[0].payloadType == dtmf || JitterBufCodecDb_IsComfortNoise(&db, redundant.payloadType) ||
                      JitterBufCodecDb_IsComfortNoise(&db, list[0].payloadType);
    *count = 1;
    if (keep) {
        list[1] = redundant;
        *count = 2;
    }
    return 0;
}

// Stores one block; `flushed` learns whether the buffer had to be emptied.
int InsertBlock(JitterBufPacketBuffer* buffer, const JitterBufPacket& block, int failure, bool* flushed) {
    const int r = JitterBufPacketBuffer_Insert(buffer, block);
    if (r < 0) return -failure;
    if (r > 0) *flushed = true;
    return 0;
}

// Cuts a packet into blocks by the split rule and stores them.
int SplitAndInsert(JitterBufPacketBuffer* buffer, const JitterBufSplitRule& rule, JitterBufPacket packet,
                   bool* flushed) {
    packet.fecCopy = 0;
    if (rule.code == -1) return InsertBlock(buffer, packet, jbrc::kPbufferInsertWhole, flushed);
    int32_t remaining = packet.payloadLength;
    JitterBufPacket block = packet;
    // Codes below -10 mean sample-based coding, where a packet may be cut at any even byte count.
    // The block size is the packet's length halved until it is below the limit. With code -12 and
    // value 1 the limit is 160 x 2 = 320, so 640 bytes are halved twice, to 160.
    if (rule.code < -10) {
        int32_t f = remaining;
        const int32_t limit = (80 << rule.value) * (-rule.code - 10);
        while (f >= limit && f > 1)
            f >>= 1;
        if (f > 1) f &= ~1;
        // Stops while at least one full block is left, so the rest stored below is not an empty
        // sliver. The 640 bytes above give three blocks of 160 and a rest of 160.
        while (f > 0 && remaining >= 2 * f) {
            block.payloadLength = static_cast<int16_t>(f);
            if (const int r = InsertBlock(buffer, block, jbrc::kPbufferInsertSampleBlock, flushed); r != 0) return r;
            block.payload += f;
            // The shift turns bytes into timestamps: with value 1, 160 bytes advance it by 160,
            // with value 0 by 320.
            block.timestamp += static_cast<uint32_t>((2 * f) >> rule.value);
            remaining -= f;
        }
        block.payloadLength = static_cast<int16_t>(remaining);
        return InsertBlock(buffer, block, jbrc::kPbufferInsertSampleRest, flushed);
    }
    // Positive codes are the bytes of one frame and the value its timestamps. With 20 and 160, a
    // payload of 50 bytes becomes 20, 20 and 10 bytes at offsets 0, 160 and 320. Other codes skip
    // the loop, and the payload is stored whole below.
    while (rule.code > 0 && remaining >= rule.code) {
        block.payloadLength = rule.code;
        if (const int r = InsertBlock(buffer, block, jbrc::kPbufferInsertFrame, flushed); r != 0) return r;
        block.payload += rule.code;
        block.timestamp += static_cast<uint32_t>(rule.value);
        remaining -= rule.code;
    }
    if (remaining == 0) return 0;
    block.payloadLength = static_cast<int16_t>(remaining);
    return InsertBlock(buffer, block, jbrc::kPbufferInsertFrameRest, flushed);
}

// Replaces a timestamp of a codec whose RTP clock runs at half its rate by one on the rate's
// clock, keeping the scaling state for the way back.
uint32_t Scale(JitterBufScaling* s, int32_t codecType, uint32_t timestamp) {
    // Telephone events and comfort noise come in between speech packets of either kind, so they
    // leave the current scaling as it is.
    if (codecType == kHalfClockCodecType)
        s->active = 1;
    else if (codecType != kDtmfCodecType && codecType != kJitterBufCodecComfortNoise)
        s->active = 0;
    // The first scaled packet anchors both clocks at the same value.
    if (s->active && !s->started) {
        s->lastExternal = timestamp;
        s->lastInternal = timestamp;
        s->started = 1;
        return timestamp;
    }
    if (!s->started) return timestamp;
    const uint32_t factor = s->active ? 2 : 1;
    // Continues from the previous packet instead of multiplying the timestamp, so the internal
    // clock does not jump when scaling goes on or off. From 1000 on both clocks, 1160 becomes
    // 1320. A late packet steps back correctly through unsigned wraparound.
    const uint32_t internal = s->lastInternal + factor * (timestamp - s->lastExternal);
    s->lastExternal = timestamp;
    s->lastInternal = internal;
    return internal;
}

void NoteLead(JitterBufLeadStats* lead, uint32_t ahead, int32_t rate) {
    const int32_t perMs = rate / 1000;
    if (perMs <= 0) return;
    const auto ms = static_cast<uint16_t>(std::min<uint32_t>(ahead / uint32_t(perMs), 65535));
    if (lead->count == 0 || ms < lead->minimum) lead->minimum = ms;
    if (ms > lead->maximum) lead->maximum = ms;
    const uint64_t n = lead->count;
    // Running mean, rounded: with three packets at a mean of 40, a lead of 60 gives (120 + 60 + 1)
    // / 4 = 45.
    const uint64_t mean = (n * lead->mean + ms + n / 2) / (n + 1);
    lead->mean = static_cast<uint16_t>(std::min<uint64_t>(mean, 65535));
    // The count stops at 65534, from where the mean goes on as a moving one.
    if (lead->count < 65534) ++lead->count;
}

// Takes one parsed packet through the receive figures, the RED split, the per-block storage and
// the jitter measurement. An early error return keeps whatever the earlier steps have changed.
int Receive(JitterBufInst* inst, JitterBufPacket packet, uint32_t arrival) {
    JitterBufDecisionHalf& d = inst->decision;
    JitterBufPacketBuffer& buffer = d.packets;
    JitterBufEstimator& est = d.estimator;

    // A new source has unrelated sequence numbers and timestamps, so everything measured against
    // the old ones restarts here. The playout reference can take the unscaled timestamp, since
    // Scale returns the first one unchanged.
    if (packet.ssrc != d.ssrc || d.resetFlag) {
        JitterBufRtcp_Init(&d.rtcp, packet.sequenceNumber);
        d.resetFlag = 0;
        JitterBufPacketBuffer_Flush(&buffer);
        d.ssrc = packet.ssrc;
        d.currentPayloadType = packet.payloadType;
        d.playoutTimestamp = packet.timestamp;
        d.firstPacket = 1;
        d.scaling.started = 0;
    }
    UpdateRtcp(&d.rtcp, packet.sequenceNumber, packet.timestamp, arrival);

    JitterBufPacket list[2];
    int count = 1;
    list[0] = packet;
    const int redPayload = JitterBufCodecDb_PayloadOfType(&d.codecs, kRedCodecType);
    if (redPayload >= 0 && packet.payloadType == redPayload) {
        if (const int r = SplitRed(d.codecs, packet, list, &count); r != 0) return r;
    }

    bool skipped = false;
    bool behind = false;
    // Taken before the loop, so that the difference afterwards tells how many entries this packet
    // added.
    const int32_t primaryBefore = buffer.primaryPacketsHeld;
    for (int i = 0; i < count; ++i) {
        JitterBufPacket& p = list[i];
        // The iLBC frame size follows from the block's length, so the rule is looked up per block
        // and not just at a codec change.
        if (p.payloadType == JitterBufCodecDb_PayloadOfType(&d.codecs, kIlbcCodecType)) {
            if (const int r = JitterBufCodecDb_SplitRule(kIlbcCodecType, p.payloadLength, &d.splitRule); r != 0)
                return r;
        }
        const int type = JitterBufCodecDb_TypeOfPayload(&d.codecs, p.payloadType);
        if (type < 0) return -jbrc::kCodecDbNotExistType;
        // Written back into the list, because the bandwidth update and the jitter measurement
        // below need the scaled timestamp too.
        p.timestamp = Scale(&d.scaling, type, p.timestamp);
        bool flushed = false;

        // Events go to their own queue and not into the packet buffer; with event playout off they
        // are dropped without an error.
        if (type == kDtmfCodecType) {
            if (d.dtmfPlayout) {
                if (const int r = JitterBufDtmf_Insert(&d.dtmf, p.payload, p.payloadLength, p.timestamp); r != 0)
                    return r;
            }
            if (inst->role == 0) {
                skipped = true;
                est.skip = 1;
            }
        } else if (type == kJitterBufCodecComfortNoise) {
            const int32_t rate = JitterBufCodecDb_RateOfPayload(&d.codecs, p.payloadType);
            // Comfort noise at another rate above 8000 ends the current codec. Setting the type to
            // -1 makes the next speech packet select its codec and split rule afresh.
            if (rate != d.sampleRate && rate > 8000) {
                JitterBufPacketBuffer_Flush(&buffer);
                d.firstPacket = 1;
                d.currentCodecType = -1;
            }
            const int r = JitterBufPacketBuffer_Insert(&buffer, p);
            if (r < 0) return -jbrc::kRecinCngError;
            flushed = r > 0;
            skipped = true;
            est.skip = 1;
        } else {
            // Payloads of the old codec must not stay beside those of the new one, so the buffer
            // is emptied before the block is stored.
            if (type != d.currentCodecType) {
                d.currentPayloadType = p.payloadType;
                d.currentCodecType = static_cast<int16_t>(type);
                if (const int r = JitterBufCodecDb_SplitRule(type, p.payloadLength, &d.splitRule); r != 0) return r;
                JitterBufPacketBuffer_Flush(&buffer);
                d.firstPacket = 1;
            }
            const uint32_t ahead = p.timestamp - d.playoutTimestamp;
            // A packet behind the playout point wraps to a huge lead, for example 160 behind to
            // 4294967136, and the limit keeps it out of the statistics.
            if (!d.firstPacket && ahead < kLeadLimit) NoteLead(&d.lead, ahead, d.sampleRate);
            // Too late to be played, so counted and not stored. A playout timestamp of 0 stands
            // for no reference yet and lets everything in.
            if (static_cast<int32_t>(ahead) < 0 && d.playoutTimestamp != 0) {
                ++buffer.discardedInInterval;
                ++buffer.discardedTotal;
                if (i == 0) behind = true;
            } else if (const int r = SplitAndInsert(&buffer, d.splitRule, p, &flushed); r != 0) {
                return r;
            }
            // Marks the first speech after an event or comfort noise: the nonzero value makes the
            // measurement below restart instead of measuring across the pause.
            if (est.skip == 1) est.skip = -1;
        }
        // After a flush the packet starts the buffer anew, which also holds back the measurement
        // below.
        if (flushed) d.firstPacket = 1;
    }

    JitterBufCodecEntry entry{};
    const int firstType = JitterBufCodecDb_TypeOfPayload(&d.codecs, list[0].payloadType);
    // Runs for the first block even when it was discarded as late, since its arrival still tells
    // about the network.
    if (JitterBufCodecDb_Entry(&d.codecs, firstType, &entry) == 0 && entry.bandwidthUpdate != nullptr)
        entry.bandwidthUpdate(entry.state, list[0].payload, list[0].payloadLength, list[0].sequenceNumber,
                              list[0].timestamp, arrival);

    if (!skipped) {
        int32_t samples = buffer.packetSamples;
        const int32_t newPrimary = buffer.primaryPacketsHeld - primaryBefore;
        // The packet length is one decoded frame, so a RED packet that added two entries of 160
        // samples counts as 320. After a flush the difference may be zero or negative, and the
        // single length stays.
        if (count == 2 && newPrimary > 1) samples *= newPrimary;
        // A length of 0 is not passed on, and an unchanged one would needlessly set the estimator
        // again.
        if (samples > 0 && samples != est.packetLength) JitterBufEstimator_SetPacketLength(&est, samples, d.sampleRate);
        if (!d.firstPacket) {
            if (est.skip != 0)
                JitterBufEstimator_Restart(&est, list[0].sequenceNumber, list[0].timestamp,
                                           d.playoutMode != jbplayout::kStreaming && !behind);
            else
                JitterBufEstimator_Update(&est, buffer.slots, list[0].sequenceNumber, list[0].timestamp,
                                          d.sampleRate, d.playoutMode == jbplayout::kStreaming);
        }
    }
    return 0;
}

// An instance copied to another address fails the check, because its self pointers still name the
// old place.
bool Live(JitterBufInst* instance) {
    if (JitterBuf_Intact(instance)) return true;
    instance->lastError = -jbrc::kCorruptInstance;
    return false;
}

// Turns an internal negative code into the public -1 and keeps its positive value in lastError. A
// plain -1 carries no code of its own and is stored as an inner failure.
int Finish(JitterBufInst* instance, int result) {
    if (result == 0) return 0;
    instance->lastError = static_cast<int16_t>(result == -1 ? jbrc::kInnerFailure : -result);
    return -1;
}

// Reports a flush through the context and returns 0 for it, because the recovery stops at any
// nonzero result and a flush is no failure.
int InsertRecovered(JitterBufPacketBuffer* buffer, const JitterBufPacket& packet, void* flushed) {
    const int r = JitterBufPacketBuffer_Insert(buffer, packet);
    if (r > 0) *static_cast<bool*>(flushed) = true;
    return r < 0 ? r : 0;
}

}  // namespace

// --- the packet buffer -----------------------------------------------------------------

int JitterBufPacketBuffer_Insert(JitterBufPacketBuffer* buffer, const JitterBufPacket& packet) {
    if (buffer->payloadMemory == nullptr) return -1;
    const int32_t bytes = packet.payloadLength;
    // The message limit is (2880 - 64) x 2 = 5632 bytes, which is also what lets TakeOut copy into
    // a buffer of that size unchecked.
    if (bytes <= 0 || bytes > buffer->payloadWords * 2 || bytes > kJitterBufMaxPayloadBytes) return -1;
    bool flushed = false;
    // Comes before the slot search, since storing a copy takes a slot, moves the write position
    // and may flush. The result is ignored: a failed recovery must not cost the packet itself.
    if (!packet.fecCopy) JitterBuf_RecoverFec(buffer, packet, &InsertRecovered, &flushed);

    int32_t slot = 0;
    if (buffer->packetsHeld > 0) {
        slot = -1;
        // Searches from the slot after the last one written, round to that slot itself. If none is
        // free, the whole buffer is given up for the new packet.
        for (int32_t i = 1; i <= buffer->slots; ++i) {
            const int32_t at = (buffer->lastSlotWritten + i) % buffer->slots;
            if (buffer->payloadTypes[at] == -1) {
                slot = at;
                break;
            }
        }
        if (slot < 0) {
            JitterBufPacketBuffer_Flush(buffer);
            flushed = true;
            slot = 0;
        }
    }
    if (buffer->packetsHeld == 0) buffer->writePosition = buffer->payloadMemory;

    // Rounds up, so 33 bytes take 17 words and the next payload starts on a word boundary.
    const int32_t words = (bytes + 1) / 2;
    int16_t* const end = buffer->payloadMemory + buffer->payloadWords;
    // A payload is not split across the end of the memory. One that would just reach the end wraps
    // as well: with 1000 words, 100 words at position 900 go to the start.
    if ((buffer->writePosition - buffer->payloadMemory) + words >= buffer->payloadWords)
        buffer->writePosition = buffer->payloadMemory;
    const auto* write = reinterpret_cast<const uint8_t*>(buffer->writePosition);
    // Finds the first held payload at or after the write position; the space up to it, or up to
    // the end, is free.
    const uint8_t* nearest = reinterpret_cast<const uint8_t*>(end);
    for (int32_t i = 0; i < buffer->slots; ++i) {
        if (buffer->payloadTypes[i] == -1) continue;
        if (buffer->payloads[i] >= write && buffer->payloads[i] < nearest) nearest = buffer->payloads[i];
    }
    // With the next payload 300 bytes on, 160 words need 320 and would overwrite it. Flushing
    // drops the held packets, and slot 0 is then free to use.
    if (nearest - write < 2 * words) {
        JitterBufPacketBuffer_Flush(buffer);
        flushed = true;
        slot = 0;
    }

    // The bytes are copied, as the payload may lie in the caller's packet or in the recovery's
    // short-lived buffer.
    std::memcpy(buffer->writePosition, packet.payload + (packet.startsByteLate ? 1 : 0), static_cast<size_t>(bytes));
    buffer->payloads[slot] = reinterpret_cast<const uint8_t*>(buffer->writePosition);
    buffer->payloadLengths[slot] = static_cast<int16_t>(bytes);
    buffer->payloadTypes[slot] = packet.payloadType;
    buffer->sequenceNumbers[slot] = packet.sequenceNumber;
    buffer->timestamps[slot] = packet.timestamp;
    buffer->redundancyLevels[slot] = packet.redundancyLevel;
    ++buffer->packetsHeld;
    if (!packet.fecCopy) ++buffer->primaryPacketsHeld;
    buffer->lastSlotWritten = slot;
    buffer->writePosition += words;
    return flushed ? 1 : 0;
}

int JitterBufPacketBuffer_TakeOut(JitterBufPacketBuffer* buffer, int32_t slot, uint8_t* out, int16_t* length,
                                  int16_t* payloadType, uint16_t* sequence, uint32_t* timestamp,
                                  int16_t* redundancyLevel) {
    if (buffer->payloadMemory == nullptr) return -jbrc::kPbufferNotInitialized;
    if (slot < 0 || slot >= buffer->slots) return -1;
    // The length is cleared so that a caller does not go on with an old one; the other outputs
    // stay untouched.
    if (buffer->payloadTypes[slot] == -1) {
        *length = 0;
        return -jbrc::kPbufferNonexistingPacket;
    }
    const int16_t bytes = buffer->payloadLengths[slot];
    std::memcpy(out, buffer->payloads[slot], static_cast<size_t>(bytes));
    *length = bytes;
    *payloadType = buffer->payloadTypes[slot];
    *sequence = buffer->sequenceNumbers[slot];
    *timestamp = buffer->timestamps[slot];
    *redundancyLevel = buffer->redundancyLevels[slot];
    // Has to follow the copying above, because releasing clears the slot's fields.
    JitterBufPacketBuffer_Release(buffer, slot);
    return 0;
}

int JitterBufPacketBuffer_FindLowest(JitterBufPacketBuffer* buffer, uint32_t now, bool discardOld,
                                     uint32_t* timestamp, int32_t* slot, int16_t* payloadType) {
    if (buffer->payloadMemory == nullptr) return -jbrc::kPbufferNotInitialized;
    int32_t best = -1;
    int32_t bestDistance = 0;
    for (int32_t i = 0; i < buffer->slots && buffer->packetsHeld > 0; ++i) {
        if (buffer->payloadTypes[i] == -1) continue;
        // The signed difference keeps the order across the timestamp wrap: 0x10 against a `now` of
        // 0xFFFFFFF0 is 32 ahead.
        const auto distance = static_cast<int32_t>(buffer->timestamps[i] - now);
        // A packet 160 behind is dropped, but one 400,000 behind stays a candidate and wins as the
        // lowest. Dropped redundant copies are not counted as discarded.
        if (discardOld && distance >= -kDiscardWindow && distance <= -1) {
            if (buffer->redundancyLevels[i] == 0) {
                ++buffer->discardedInInterval;
                ++buffer->discardedTotal;
            }
            JitterBufPacketBuffer_Release(buffer, i);
            continue;
        }
        // At equal timestamps the lower redundancy level wins, so a primary packet is preferred to
        // a copy of it.
        if (best < 0 || distance < bestDistance ||
            (distance == bestDistance && buffer->redundancyLevels[i] < buffer->redundancyLevels[best])) {
            best = i;
            bestDistance = distance;
        }
    }
    *slot = best;
    *payloadType = -1;
    // The timestamp output is left as it was when nothing is found.
    if (best < 0) return 0;
    const auto jump = static_cast<uint16_t>(buffer->sequenceNumbers[best] - buffer->lastTakenSequence);
    // From 100 to 105 is a jump of 5 and counts. These figures move on each successful search and
    // not in TakeOut, so searching twice for the same redundant packet counts it twice.
    if (jump >= 4 && jump <= 29) ++buffer->sequenceJumps;
    if (buffer->redundancyLevels[best] != 0 && buffer->payloadTypes[best] >= 110 && buffer->payloadTypes[best] <= 114)
        ++buffer->fecCopiesTaken;
    buffer->lastTakenSequence = buffer->sequenceNumbers[best];
    *timestamp = buffer->timestamps[best];
    *payloadType = buffer->payloadTypes[best];
    return 0;
}

// An estimate that gives each primary entry the length of the decoder's last frame.
int32_t JitterBufPacketBuffer_Samples(const JitterBufPacketBuffer* buffer) {
    if (buffer->payloadMemory == nullptr) return 0;
    int32_t primary = 0;
    for (int32_t i = 0; i < buffer->slots; ++i)
        if (buffer->payloadTypes[i] != -1 && buffer->redundancyLevels[i] == 0) ++primary;
    return std::max(0, primary * buffer->packetSamples);
}

// --- RTCP ------------------------------------------------------------------------------

void JitterBufRtcp_Init(JitterBufRtcpState* rtcp, uint16_t sequence) {
    *rtcp = JitterBufRtcpState{};
    // With base and highest equal, one packet is expected at first, which matches the one about to
    // be counted.
    rtcp->baseSequence = sequence;
    rtcp->highestSequence = sequence;
}

namespace {

int RtcpFigures(JitterBufInst* instance, JitterBufRtcpStats* stats, bool newInterval) {
    if (instance == nullptr || stats == nullptr) return -1;
    JitterBufRtcpState& r = instance->decision.rtcp;
    // Extends the sequence number by its wraps. One cycle, highest 10 and base 65530 give 65546
    // and 17 packets expected.
    const uint32_t extended = uint32_t(r.cycles) * 65536u + r.highestSequence;
    const uint32_t expected = extended - r.baseSequence + 1;
    uint32_t lost = 0;
    // Duplicates can raise the received count above the expected one, and the loss is then 0. The
    // cap is the largest 24-bit value.
    if (r.received != 0 && r.received < expected) lost = std::min<uint32_t>(expected - r.received, 16777215);
    const uint32_t expectedInterval = expected - r.expectedAtReport;
    const uint32_t receivedInterval = r.received - r.receivedAtReport;
    uint32_t fraction = 0;
    // Loss since the last report in 256ths: 100 expected and 90 received give 10 x 256 / 100 = 25.
    // An interval without any packet reports 0.
    if (expectedInterval != 0 && receivedInterval != 0 && expectedInterval > receivedInterval)
        fraction = std::min<uint32_t>(uint32_t(uint64_t(expectedInterval - receivedInterval) * 256 / expectedInterval),
                                      255);
    // Moves the interval's start after the figures are computed; the variant without reset leaves
    // it for a later report.
    if (newInterval) {
        r.expectedAtReport = expected;
        r.receivedAtReport = r.received;
    }
    stats->fractionLost = static_cast<uint16_t>(fraction);
    stats->cumulativeLost = lost;
    stats->extendedHighest = extended;
    stats->jitter = r.jitter >> 4;
    return 0;
}

}  // namespace

int JitterBuf_GetRtcpStatistics(JitterBufInst* instance, JitterBufRtcpStats* stats) {
    return RtcpFigures(instance, stats, true);
}

int JitterBuf_GetRtcpStatisticsNoReset(JitterBufInst* instance, JitterBufRtcpStats* stats) {
    return RtcpFigures(instance, stats, false);
}

// --- DTMF events -----------------------------------------------------------------------

int JitterBufDtmf_Reset(JitterBufDtmfQueue* queue, int32_t rate, int16_t tolerance) {
    if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -jbrc::kDtmfParameterError;
    // The timestamps of 10 ms, 80 at 8000 Hz.
    queue->frameLength = static_cast<int16_t>(rate / 100);
    queue->tolerance = tolerance;
    queue->lastEndDeviation = 0;
    queue->count = 0;
    for (JitterBufDtmfEntry& e : queue->entries)
        e = JitterBufDtmfEntry{-1, 0, 0, 0, 0};
    return 0;
}

int JitterBufDtmf_Insert(JitterBufDtmfQueue* queue, const uint8_t* payload, int32_t length, uint32_t timestamp) {
    if (length != 4) return -jbrc::kDtmfInsertError;
    const int16_t event = payload[0];
    const bool end = (payload[1] & 0x80) != 0;
    const int16_t volume = payload[1] & 0x3F;
    const uint16_t duration = tvn::load_be16(payload + 2);
    // Events and volumes out of range are ignored, which is not an error for the packet.
    if (event > 15 || volume > 36) return 0;
    for (int i = 0; i < queue->count; ++i) {
        JitterBufDtmfEntry& e = queue->entries[i];
        // Later packets of a running event update its entry. Once it has ended, just repeated end
        // packets still match, so the same key pressed again gets a new entry.
        if (e.event != event || (e.ended && !end)) continue;
        e.volume = volume;
        const uint32_t reach = e.start + duration;
        // The end moves forward only, so a reordered packet with a shorter duration cannot cut the
        // tone.
        if (static_cast<int32_t>(reach - e.end) > 0) e.end = reach;
        if (end) e.ended = 1;
        return 0;
    }
    // With four events queued the newest one is overwritten, and the older ones keep their turn.
    const int at = queue->count < 4 ? queue->count++ : 3;
    queue->entries[at] = JitterBufDtmfEntry{event, volume, static_cast<int16_t>(end ? 1 : 0), timestamp,
                                            timestamp + duration};
    return 0;
}

bool JitterBufDtmf_Next(JitterBufDtmfQueue* queue, uint32_t at, int16_t* event, int16_t* volume) {
    if (queue->count == 0) return false;
    JitterBufDtmfEntry& first = queue->entries[0];
    // The oldest event has not begun yet, and the ones behind it have to wait for it.
    if (static_cast<int32_t>(at - first.start) < 0) return false;
    *event = first.event;
    *volume = first.volume;
    // Tests whether this frame reaches the event's end: with a frame of 80 and an end at 1080, the
    // call at 1000 is the last one.
    const auto pastEnd = static_cast<int32_t>(at + uint32_t(queue->frameLength) - first.end);
    if (pastEnd >= 0) {
        // An event whose end packet has not come may play on within the tolerance, unless another
        // event is waiting. A removed event is still returned by this call.
        const bool keep = !first.ended && queue->count == 1 &&
                          static_cast<int32_t>(at - first.end) <= queue->tolerance;
        if (!keep) {
            for (int i = 0; i + 1 < queue->count; ++i)
                queue->entries[i] = queue->entries[i + 1];
            --queue->count;
            queue->entries[queue->count] = JitterBufDtmfEntry{-1, 0, 0, 0, 0};
        }
    }
    return true;
}

// --- entry points ----------------------------------------------------------------------

int JitterBuf_RecIn(JitterBufInst* instance, const uint8_t* packet, int32_t length, uint32_t arrival) {
    if (instance == nullptr || packet == nullptr) return -1;
    if (!Live(instance)) return -1;
    JitterBufPacket record;
    if (const int r = ParseRtp(packet, length, &record); r != 0) return Finish(instance, r);
    return Finish(instance, Receive(instance, record, arrival));
}

int JitterBuf_RecInHeader(JitterBufInst* instance, const JitterBufRtpHeader* header, const uint8_t* payload,
                          int32_t length, uint32_t arrival) {
    if (instance == nullptr || header == nullptr || payload == nullptr) return -1;
    if (!Live(instance)) return -1;
    // ParseRtp does not run on this path, so its length limits are applied here, before the length
    // is narrowed to 16 bits.
    if (length < 1 || length > kMaxRtpPayloadBytes) return Finish(instance, -jbrc::kRtpCorruptPacket);
    JitterBufPacket record{};
    record.payloadType = header->payloadType;
    record.sequenceNumber = header->sequenceNumber;
    record.timestamp = header->timestamp;
    record.ssrc = header->ssrc;
    record.payload = payload;
    record.payloadLength = static_cast<int16_t>(length);
    return Finish(instance, Receive(instance, record, arrival));
}

int JitterBuf_GetSpeechTimeStamp(JitterBufInst* instance, uint32_t* timestamp) {
    if (instance == nullptr || timestamp == nullptr) return -1;
    const JitterBufDecisionHalf& d = instance->decision;
    // Nothing is being played during the streaming pre-fill, so there is no timestamp to give.
    if (d.playoutMode == jbplayout::kStreaming && d.waiting) {
        *timestamp = 0;
        return -1;
    }
    const JitterBufScaling& s = d.scaling;
    // The signal half's play point: what is heard now, not what the decision took out last.
    const uint32_t played = instance->signal.playoutTimestamp;
    // The distance from the latest received packet to the play point, negative while packets wait.
    // With both clocks at 5000 and 10000 and the play point at 9360, it is -640, halved to -320,
    // which gives 4680 on the sender's clock.
    const auto since = static_cast<int32_t>(played - s.lastInternal);
    *timestamp = s.started ? s.lastExternal + static_cast<uint32_t>(s.active ? since >> 1 : since) : played;
    return 0;
}
