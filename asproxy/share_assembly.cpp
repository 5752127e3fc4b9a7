/*
 * Collects the RTP packets of H.264 frames and the packets of cursor messages into units, one per
 * time value, and joins complete units into single pool buffers. Both assemblers work alike:
 * AdmitPacket checks a packet, asks AssemblyList::Admit whether its time is still wanted, and Add
 * places it by number in the unit that FindOrCreate returns. TakeFrames and TakeMessages then run
 * AssemblyList::TakeOut with their Assemble and a function that fills the output record. Packets
 * are held by counted references and copied only when a unit is assembled.
 */
#include "asproxy/share_assembly.h"

#include <cstring>

#include "asproxy/common/rtp_helpers.h"
#include "asproxy/rtp_extensions.h"
#include "common/platform/util/byte_order.h"
#include "source/timing.h"

namespace Corvane {

namespace {

constexpr uint32_t kFrameResetTicks = 900000;  // 10 s at 90 kHz
constexpr uint32_t kCursorResetMs = 10000;
constexpr uint8_t kFuA = 28;

// These are the RTP forms of H.264 that Assemble cannot unpack: 24 to 27 aggregate NAL units, and
// 29 is the second fragment form. 28 is the one fragment form it handles.
bool IsAggregateOrReserved(uint8_t nal_type) {
    return (nal_type >= 24 && nal_type <= 27) || nal_type == 29;
}


// Without a source-size element, width and height stay at the 0 they start with.
void FillSourceSize(const uint8_t* packet, size_t length, ShareFrameInfo* info) {
    if (const uint8_t* size = FindPacketElement(packet, length, SourceSizeElement::kId, SourceSizeElement::kSize,
                                                SourceSizeElement::kHeader)) {
        info->source_width = SourceSizeElement::GetWidth(size);
        info->source_height = SourceSizeElement::GetHeight(size);
    }
}

void FillFrameInfo(const uint8_t* packet, size_t length, const uint8_t* e, ShareFrameInfo* info) {
    info->frameId = FrameInfoElement::GetFrameId(e);
    info->referenceId = FrameInfoElement::GetReferenceId(e);
    info->layer = FrameInfoElement::GetLayer(e);
    info->flags = FrameInfoElement::GetFlags(e);
    info->type = FrameInfoElement::GetType(e);
    info->transform = FrameInfoElement::GetTransform(e);
    if (const uint8_t* extra = FindPacketElement(packet, length, ExtraValueElement::kId, ExtraValueElement::kSize,
                                                 ExtraValueElement::kHeader))
        info->extra_value = ExtraValueElement::GetValue(extra);
    FillSourceSize(packet, length, info);
}

// The extended element carries three 16-bit values (the first two are the frame and reference
// ids), its layer in byte 2 bits 1-0 and its flags in bits 3-2; it has no extra value.
void FillFrameInfoEx(const uint8_t* packet, size_t length, const uint8_t* e, ShareFrameInfo* info) {
    // Ids, transform and type are read with the plain element's accessors, so these fields must
    // sit at the same offsets in both elements.
    info->frameId = FrameInfoElement::GetFrameId(e);
    info->referenceId = FrameInfoElement::GetReferenceId(e);
    info->value3 = FrameInfoExElement::GetValue3(e);
    info->layer = FrameInfoExElement::GetValueB(e);
    info->flags = FrameInfoExElement::GetValueA(e);
    info->transform = FrameInfoElement::GetTransform(e);
    info->type = FrameInfoElement::GetType(e);
    FillSourceSize(packet, length, info);
}

}  // namespace

// The 2 is frames_kept: when three frames are held and the newest is incomplete, TakeOut flushes
// the oldest.
const ShareFramePolicy kFrameInfoPolicy = {FrameInfoElement::kId, FrameInfoElement::kSize,
                                           FrameInfoElement::kHeader, 2, FillFrameInfo};
const ShareFramePolicy kFrameInfoExPolicy = {FrameInfoExElement::kId, FrameInfoExElement::kSize,
                                             FrameInfoExElement::kHeader, 1, FillFrameInfoEx};

// --- units and lists ----------------------------------------------------------------------

void AssemblyUnit::Add(Piece piece, uint32_t max_bytes) {
    if (Complete()) return;
    size_t at = pieces_.size();
    // Searches from the newest packet backwards, so one that arrives in order is placed at the
    // first step. Numbers must stay unique, because Complete compares the expected count with the
    // number of pieces.
    for (; at > 0; --at) {
        const uint16_t before = pieces_[at - 1].number;
        if (before == piece.number) return;
        if (IsSeqAfter(piece.number, before)) break;
    }
    const auto overflow = [this] {
        pieces_.erase(pieces_.begin() + 1, pieces_.end());  // the first keeps the unit's description
        overflow_ = true;
    };
    // Checked before the insert, so the 4097th packet is the one that overflows the unit. A first
    // packet that alone exceeds max_bytes is still stored, because the erase above and the
    // functions that describe the unit need a front piece.
    if (pieces_.size() >= kMaxAssemblyPackets || bytes_ + piece.bytes > max_bytes) {
        if (pieces_.empty()) pieces_.push_back(std::move(piece));
        return overflow();
    }
    bytes_ += piece.bytes;
    pieces_.insert(pieces_.begin() + static_cast<ptrdiff_t>(at), std::move(piece));
    if (count_ != 0) return;
    start_seen_ = pieces_.front().start;
    end_seen_ = pieces_.back().end;
    if (!start_seen_ || !end_seen_) return;
    // The cut to 16 bits carries the difference across the wrap: first 65534 and last 1 give 3, so
    // the unit has 4 packets. The sum is held in 32 bits because it can reach 65536, which in 16
    // bits would be 0, the value for unknown.
    const uint32_t count = static_cast<uint16_t>(pieces_.back().number - pieces_.front().number) + 1u;
    if (count > kMaxAssemblyPackets) return overflow();
    count_ = static_cast<uint16_t>(count);
}

bool AssemblyList::Admit(uint32_t time, uint32_t reset_after) {
    if (!has_last_) return true;
    if (time == last_) return false;
    // Unsigned distance back from the last time handed out. With last 1000000 and a reset distance
    // of 900000, time 950000 gives 50000 and is refused as late, while time 50000 gives 950000 and
    // restarts the list. A newer time such as 1003000 wraps to a value near 2^32 and is admitted.
    const uint32_t back = last_ - time;
    if (back < 0x7FFFFFFF) {  // not after the last one handed out
        if (back < reset_after) return false;
        Reset();
    }
    return true;
}

// Keeps the units sorted with the oldest in front, which TakeOut relies on when it takes from the
// front and asks the back whether the newest is complete. Use the returned reference at once: the
// next change to the list can invalidate it.
AssemblyUnit& AssemblyList::FindOrCreate(uint32_t time) {
    size_t at = units_.size();
    for (; at > 0; --at) {
        if (units_[at - 1].Time() == time) return units_[at - 1];
        if (IsTimestampAfter(time, units_[at - 1].Time())) break;
    }
    return *units_.emplace(units_.begin() + static_cast<ptrdiff_t>(at), time);
}

// Forgetting the last time makes Admit accept the next packet whatever its time. Clearing the
// units gives back their packet references.
void AssemblyList::Reset() {
    units_.clear();
    has_last_ = false;
    last_ = 0;
}

// --- frames -------------------------------------------------------------------------------

void ShareFrameAssembler::AdmitPacket(CSimpleBuffer* packet) {
    if (packet == nullptr) return;
    const uint8_t* data = packet->GetData();
    const size_t length = packet->GetLength();
    const uint8_t* element =
        FindPacketElement(data, length, policy_.element_id, policy_.element_size, policy_.element_header);
    // TakeFrames looks the element up again in a kept packet without a null check, so no packet
    // lacking it may enter a frame.
    if (element == nullptr) return;
    const size_t payload_length = rtp_get_payload_length(data, length);
    if (payload_length == 0) return;
    // The stream id is optional: a packet without one is taken, and one with a different id is
    // dropped.
    if (const uint8_t* stream = FindPacketElement(data, length, StreamIdElement::kId, StreamIdElement::kSize,
                                                  StreamIdElement::kHeader))
        if (StreamIdElement::GetStreamId(stream) != stream_id_) return;
    const uint8_t nal_type = rtp_get_payload(data)[0] & 0x1f;
    if (IsAggregateOrReserved(nal_type) || (nal_type == kFuA && payload_length < 2)) return;

    const uint32_t timestamp = rtp_get_timestamp(data);
    // This comes after the other checks because Admit may reset the list, and a packet that is
    // refused anyway must not discard the frames collected so far.
    if (!frames_.Admit(timestamp, kFrameResetTicks)) return;
    ShareFrame::Piece piece;
    piece.packet = PacketRef::Keep(packet);
    piece.number = rtp_get_sequence(data);
    piece.start = FrameInfoElement::GetFrameStart(element);
    piece.end = FrameInfoElement::GetFrameEnd(element);
    piece.tag = FrameInfoElement::GetFrameId(element);
    piece.bytes = static_cast<uint32_t>(payload_length);
    // The byte limit only keeps the total within 32 bits, so that Assemble can cast its size. The
    // packet count is the limit that bounds a frame.
    frames_.FindOrCreate(timestamp).Add(std::move(piece), UINT32_MAX);
}

void ShareFrameAssembler::TakeFrames(CSimpleBufferPoolBase* pool, std::vector<ShareFrameInfo>* out) {
    frames_.TakeOut(
        [&](const ShareFrame& frame, bool, PacketRef* payload) { return Assemble(frame, pool, payload); },
        [&](const ShareFrame& frame, AssemblyResult, PacketRef payload) {
            ShareFrameInfo info;
            info.timestamp = frame.Time();
            // This is the lowest-numbered packet held. In a frame flushed incomplete it need not
            // be the one with the start mark.
            const PacketRef& first = frame.Pieces().front().packet;
            const uint8_t* element = FindPacketElement(first.Data(), first.Length(), policy_.element_id,
                                                       policy_.element_size, policy_.element_header);
            policy_.fill(first.Data(), first.Length(), element, &info);
            info.has_payload = payload ? 1 : 0;
            // The data pointer leads into the payload buffer and must be taken before Release
            // empties the holder. It stays valid while the taker keeps the reference it receives.
            if (payload) {
                info.data = payload.Data();
                info.length = payload.Length();
            }
            info.payload = payload.Release();
            out->push_back(info);
        });
}

// One packet is the NAL unit itself. Fragments rebuild the NAL header from the first one's
// indicator and header bytes, then follow with every fragment's data in sequence order; a
// fragment of another kind, or of another NAL type or importance, leaves the frame without
// payload rather than a wrong size.
AssemblyResult ShareFrameAssembler::Assemble(const ShareFrame& frame, CSimpleBufferPoolBase* pool,
                                             PacketRef* payload) const {
    if (!frame.Complete()) return AssemblyResult::incomplete;
    // Complete is also true for an overflowed unit, so this test must come before the pieces are
    // used; otherwise the one packet left would pass for a whole frame.
    if (frame.Overflow()) return AssemblyResult::no_payload;
    const auto& pieces = frame.Pieces();
    const auto payload_of = [](const ShareFrame::Piece& p) { return rtp_get_payload(p.packet.Data()); };

    if (pieces.size() == 1) {
        CSimpleBuffer* buffer = pool->GetBuffer(pieces[0].bytes);
        // In an unforced take-out this result leaves the frame in the list for a later call; in a
        // forced one the frame is dropped without a record.
        if (buffer == nullptr) return AssemblyResult::no_buffer;
        std::memcpy(buffer->GetData(), payload_of(pieces[0]), pieces[0].bytes);
        buffer->SetLength(pieces[0].bytes);
        *payload = PacketRef::Adopt(buffer);
        return AssemblyResult::assembled;
    }

    for (const auto& p : pieces)
        if (p.tag != pieces[0].tag) return AssemblyResult::inconsistent;
    const uint8_t* first = payload_of(pieces.front());
    // The 1 is the rebuilt NAL header, and each fragment adds its bytes less two. Payloads of
    // 1002, 1002 and 502 bytes give 1 + 1000 + 1000 + 500 = 2501.
    uint64_t size = 1;
    for (const auto& p : pieces) {  // the first one first: its two bytes are checked before use
        const uint8_t* fu = payload_of(p);
        if (p.bytes < 2 || (fu[0] & 0x1f) != kFuA || (fu[0] & 0x60) != (first[0] & 0x60) ||
            (fu[1] & 0x1f) != (first[1] & 0x1f))
            return AssemblyResult::no_payload;
        size += p.bytes - 2;
    }
    // The first fragment must carry the start bit 0x80 of its own header and the last one the end
    // bit 0x40, in addition to the marks in the frame-info element.
    if (!(first[1] & 0x80) || !(payload_of(pieces.back())[1] & 0x40)) return AssemblyResult::no_payload;
    CSimpleBuffer* buffer = pool->GetBuffer(static_cast<uint32_t>(size));
    if (buffer == nullptr) return AssemblyResult::no_buffer;
    // The NAL header takes its top three bits from the indicator and its type from the fragment
    // header: 0x7C and 0x85 give 0x60 | 0x05 = 0x65.
    uint8_t* at = buffer->GetData();
    *at++ = static_cast<uint8_t>((first[0] & 0xe0) | (first[1] & 0x1f));
    for (const auto& p : pieces) {
        std::memcpy(at, payload_of(p) + 2, p.bytes - 2);
        at += p.bytes - 2;
    }
    buffer->SetLength(static_cast<uint32_t>(size));
    *payload = PacketRef::Adopt(buffer);
    return AssemblyResult::assembled;
}

// --- cursor messages ----------------------------------------------------------------------

void CursorMessageAssembler::AdmitPacket(CSimpleBuffer* packet) {
    if (packet == nullptr || packet->GetLength() <= kHeader) return;
    const uint8_t* data = packet->GetData();
    // The top two bits must be clear. Below them 0x20 marks the first packet and 0x10 the last, so
    // 0x30 is a message in a single packet.
    if (data[0] >= 64) return;
    const uint32_t time = tvn::load_be32(data + 4);
    if (!messages_.Admit(time, kCursorResetMs)) return;
    CursorMessage::Piece piece;
    piece.packet = PacketRef::Keep(packet);
    piece.number = tvn::load_be16(data + 2);
    piece.start = (data[0] & 0x20) != 0;
    piece.end = (data[0] & 0x10) != 0;
    piece.bytes = packet->GetLength() - kHeader;
    messages_.FindOrCreate(time).Add(std::move(piece), kMaxCursorBody);
}

void CursorMessageAssembler::TakeMessages(CSimpleBufferPoolBase* pool, std::vector<CursorMessageInfo>* out) {
    messages_.TakeOut(
        [&](const CursorMessage& message, bool, PacketRef* body) { return Assemble(message, pool, body); },
        [&](const CursorMessage& message, AssemblyResult result, PacketRef body) {
            out->push_back({message.Time(), body.Release(), result == AssemblyResult::assembled});
        });
}

AssemblyResult CursorMessageAssembler::Assemble(const CursorMessage& message, CSimpleBufferPoolBase* pool,
                                                PacketRef* body) const {
    if (!message.Complete()) return AssemblyResult::incomplete;
    if (message.Overflow()) return AssemblyResult::no_payload;
    // Add has held the sum to kMaxCursorBody, so 32 bits are enough. Bodies of 1200, 1200 and 100
    // bytes give 2500.
    uint32_t size = 0;
    for (const auto& p : message.Pieces())
        size += p.bytes;
    CSimpleBuffer* buffer = pool->GetBuffer(size);
    if (buffer == nullptr) return AssemblyResult::no_buffer;
    uint8_t* at = buffer->GetData();
    for (const auto& p : message.Pieces()) {
        std::memcpy(at, p.packet.Data() + kHeader, p.bytes);
        at += p.bytes;
    }
    buffer->SetLength(size);
    *body = PacketRef::Adopt(buffer);
    return AssemblyResult::assembled;
}

}  // namespace Corvane
