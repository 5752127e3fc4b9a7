/*
 * Lays a packet store over a block of memory from the caller and hands packets back by sequence
 * number. Insert first tries to rebuild missing predecessors from the new packet's redundancy; a
 * rebuilt copy goes back through Insert with fecCopy set, which keeps it from starting another
 * recovery. The reader calls GetNext to choose a slot, then TakePacket to copy it out. A slot is
 * occupied while its length_ is above 0, and held_ must match the number of such slots. Played and
 * late packets leave their sequence_ behind, which is how Insert refuses them if they arrive
 * again. Init must succeed before anything can be stored.
 */
#include "audio/playout_packet_buffer.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>

#include "audio/silk/silk_codec.h"

namespace {

constexpr int kLateWindow = 29999;  // sequence numbers behind the reference that count as late
constexpr int64_t kFrameMs = 20;    // the spacing assumed for rebuilt copies

void SpeechCodecLbrrSearch(const uint8_t* payload, int32_t length, int32_t level, uint8_t* out,
                           int16_t* nBytesOut) {
    silk_search_for_lbrr(payload, length, level, out, nBytesOut);
}

// Keeps payload starts at even offsets: 5 bytes take up 6, and 6 take up 6.
uint32_t RoundedToEven(uint32_t length) {
    return (length + 1) & ~uint32_t(1);
}

// Carves `count` objects of T from the front of [*at, end), aligned for T; null when they do
// not fit.
template <class T>
T* Carve(uint8_t** at, uint8_t* end, int count) {
    // Rounds up to T's alignment, a power of two: address 1002 becomes 1008 for an alignment of 8.
    const uintptr_t aligned =
        (reinterpret_cast<uintptr_t>(*at) + alignof(T) - 1) & ~uintptr_t(alignof(T) - 1);
    const size_t bytes = sizeof(T) * size_t(count);
    // The first test keeps the unsigned subtraction in the second from wrapping. On failure *at
    // stays where it was, so a later, smaller array may still fit; Init therefore has to check
    // every pointer.
    if (aligned > reinterpret_cast<uintptr_t>(end) || reinterpret_cast<uintptr_t>(end) - aligned < bytes)
        return nullptr;
    *at = reinterpret_cast<uint8_t*>(aligned) + bytes;
    return reinterpret_cast<T*>(aligned);
}

}  // namespace

PlayoutPacketBuffer::PlayoutPacketBuffer(SilkLbrrSearchFn search)
    : search_(search != nullptr ? search : &SpeechCodecLbrrSearch) {}

int PlayoutPacketBuffer::Init(int slots, int16_t* memory, int32_t words) {
    if (memory == nullptr || words < kMinWords || slots < kMinSlots || slots > kMaxSlots) return kInitFailed;
    uint8_t* at = reinterpret_cast<uint8_t*>(memory);
    uint8_t* const end = at + size_t(words) * 2;
    // The arrays run from the widest element to the narrowest, so only the first can need padding.
    // On a 64-bit build a slot takes 8 + 8 + 3 * 4 + 2 * 2 = 32 bytes: an aligned block of 300
    // bytes with 2 slots leaves 236 for payloads.
    auto* time = Carve<int64_t>(&at, end, slots);
    auto* payload = Carve<uint8_t*>(&at, end, slots);
    auto* sequence = Carve<int32_t>(&at, end, slots);
    auto* payload_type = Carve<int32_t>(&at, end, slots);
    auto* length = Carve<int32_t>(&at, end, slots);
    auto* fec_lag = Carve<uint16_t>(&at, end, slots);
    auto* extra = Carve<uint16_t>(&at, end, slots);
    // Also when an earlier array did not fit; the area behind starts at an even address.
    if (time == nullptr || payload == nullptr || sequence == nullptr || payload_type == nullptr ||
        length == nullptr || fec_lag == nullptr || extra == nullptr || end - at < 2)
        return kInitFailed;
    time_ = time;
    payload_ = payload;
    sequence_ = sequence;
    payload_type_ = payload_type;
    length_ = length;
    fec_lag_ = fec_lag;
    extra_ = extra;
    slots_ = slots;
    area_ = at;
    // With an even size, a packet that passes Insert's length check still fits after rounding,
    // such as 99 bytes in an area of 100.
    area_bytes_ = static_cast<uint32_t>(end - at) & ~uint32_t(1);
    held_ = 0;
    // Flush returns early while area_ is null, so the new layout is set first. The counters are
    // cleared afterwards because Flush adds to flushed_total_.
    Flush();
    flushed_total_ = 0;
    late_drops_ = 0;
    late_drops_short_ = 0;
    return 0;
}

int PlayoutPacketBuffer::Flush() {
    if (area_ == nullptr) return 0;
    flushed_total_ += static_cast<uint32_t>(held_);
    for (int i = 0; i < slots_; ++i) {
        payload_type_[i] = -1;
        length_[i] = 0;
        time_[i] = 0;
        payload_[i] = nullptr;
        sequence_[i] = kNoSequence;
        fec_lag_[i] = 0;
        extra_[i] = 0;
    }
    held_ = 0;
    write_ = 0;
    current_ = 0;
    return 0;
}

int PlayoutPacketBuffer::Insert(const PlayoutPacket& packet, int* flushed) {
    int ignored = 0;
    if (flushed == nullptr) flushed = &ignored;
    *flushed = 0;
    if (area_ == nullptr || packet.payload == nullptr || packet.length == 0 || packet.length > area_bytes_)
        return -1;
    // Recovery must come before the duplicate check below: DropCopyOf clears the number of a
    // waiting copy, which would otherwise get the received packet refused.
    if (packet.fecCopy == 0) {
        if (packet.payloadType >= 110 && packet.payloadType <= 112) RecoverSilk(packet, flushed);
        if (packet.payloadType == 113 || packet.payloadType == 114) RecoverOpus(packet, flushed);
    }
    for (int i = 0; i < slots_; ++i)
        if (sequence_[i] == packet.sequence) return -1;

    const uint32_t rounded = RoundedToEven(packet.length);
    if (held_ == 0) {
        write_ = 0;
        current_ = 0;
    } else {
        current_ = (current_ + 1) % slots_;
        int ahead = -1;  // the slot whose payload the new one must not run into
        // Slots and payloads are both filled in ring order, so the next occupied slot after
        // current_ holds the oldest payload, the first one that writing on could reach.
        if (write_ + rounded <= area_bytes_) {
            for (int k = 1; k <= slots_ && ahead < 0; ++k)
                if (Occupied((current_ + k) % slots_)) ahead = (current_ + k) % slots_;
        } else {
            // The payload does not fit behind write_, so it starts at the front: in an area of 100
            // with write_ at 90, a payload of 20 goes to 0 and the last 10 bytes stay unused. The
            // lowest stored payload is then the first in its way.
            write_ = 0;
            for (int i = 0; i < slots_; ++i)
                if (Occupied(i) && (ahead < 0 || payload_[i] < payload_[ahead])) ahead = i;
            if (ahead < 0) {
                FlushAll(flushed);
                return -1;
            }
        }
        if (ahead >= 0) {
            const uint8_t* start = area_ + write_;
            const uint8_t* other = payload_[ahead];
            if (start < other + RoundedToEven(uint32_t(length_[ahead])) && other < start + rounded)
                FlushAll(flushed);
        }
        // The slots can run out before the area does. After a flush held_ is 0, so this test is
        // skipped and the packet goes into slot 0.
        if (held_ > 0 && Occupied(current_)) FlushAll(flushed);
    }

    uint8_t* at = area_ + write_;
    std::memcpy(at, packet.payload, packet.length);
    payload_[current_] = at;
    length_[current_] = static_cast<int32_t>(packet.length);
    payload_type_[current_] = packet.payloadType;
    sequence_[current_] = packet.sequence;
    time_[current_] = packet.timeMs;
    fec_lag_[current_] = packet.fecLag;
    extra_[current_] = packet.extra;
    ++held_;
    write_ += rounded;
    return 0;
}

// Everything held goes; the packet being inserted then starts the emptied buffer.
void PlayoutPacketBuffer::FlushAll(int* flushed) {
    Flush();
    *flushed = 1;
}

int PlayoutPacketBuffer::GetNext(int32_t reference, int64_t* time, int* slot, int* payloadType) {
    int64_t best_time = 0;
    int best = -1;
    int best_type = -1;
    if (area_ == nullptr) {
        if (time != nullptr) *time = 0;
        if (slot != nullptr) *slot = -1;
        if (payloadType != nullptr) *payloadType = -1;
        return kNoMemory;
    }
    int best_distance = 0;
    for (int i = 0; i < slots_ && held_ > 0; ++i) {
        if (!Occupied(i)) continue;
        // With reference 65536, packet 65530 is at -6 and late, while packets 0 and 1 are at
        // -65536 and -65535: outside the late window, and in the right order.
        const int distance = sequence_[i] - reference;
        if (distance >= -kLateWindow && distance <= -1) {
            // sequence_ stays, so a second arrival of the dropped packet is refused until the slot
            // is reused.
            payload_type_[i] = -1;
            length_[i] = 0;
            --held_;
            ++late_drops_short_;
            ++late_drops_;
            continue;
        }
        if (best < 0 || distance < best_distance ||
            (distance == best_distance && fec_lag_[i] < fec_lag_[best])) {
            best = i;
            best_distance = distance;
        }
    }
    if (best >= 0) {
        best_time = time_[best];
        best_type = payload_type_[best];
    }
    if (time != nullptr) *time = best_time;
    if (slot != nullptr) *slot = best;
    if (payloadType != nullptr) *payloadType = best_type;
    return 0;
}

int PlayoutPacketBuffer::TakePacket(int slot, PlayoutPacket* packet, uint8_t* area, uint32_t capacity) {
    if (area_ == nullptr) return kNoMemory;
    if (slot < 0 || slot >= slots_) return kBadSlot;
    if (!Occupied(slot)) {
        if (packet != nullptr) packet->length = 0;
        return kFreeSlot;
    }
    const uint32_t length = static_cast<uint32_t>(length_[slot]);
    // A packet that does not fit is still freed below; otherwise GetNext would offer the same slot
    // again for the same reference.
    const bool fits = packet != nullptr && area != nullptr && length <= capacity;
    if (fits) {
        std::memcpy(area, payload_[slot], length);
        packet->payload = area;
        packet->length = length;
        packet->payloadType = payload_type_[slot];
        packet->sequence = static_cast<uint16_t>(sequence_[slot]);
        packet->timeMs = time_[slot];
        packet->fecLag = fec_lag_[slot];
        packet->extra = extra_[slot];
    }
    FreeSlot(slot);
    return fits ? 0 : -1;
}

// The slot keeps its sequence number, so that the packet just played is not taken again.
void PlayoutPacketBuffer::FreeSlot(int slot) {
    payload_type_[slot] = -1;
    length_[slot] = 0;
    time_[slot] = 0;
    --held_;
}

int PlayoutPacketBuffer::FindStored(uint16_t sequence, int fecLag) const {
    // Freed slots do not count. Redundancy may thus be looked up for a frame already played, but
    // Insert then refuses the copy by its recorded number.
    for (int i = 0; i < slots_; ++i)
        if (Occupied(i) && sequence_[i] == sequence && (fecLag < 0 || fec_lag_[i] == fecLag)) return i;
    return -1;
}

void PlayoutPacketBuffer::RecoverSilk(const PlayoutPacket& packet, int* flushed) {
    // Both answers are settled before the first copy goes in, since storing it can flush the
    // buffer and make the older frame look missing. The casts wrap: before packet 0 comes 65535.
    const bool wanted[2] = {FindStored(uint16_t(packet.sequence - 1), -1) < 0,
                            FindStored(uint16_t(packet.sequence - 2), -1) < 0};
    for (int lag = 1; lag <= 2; ++lag) {
        if (!wanted[lag - 1]) continue;
        uint8_t copy[kSilkMaxPayloadBytes];
        int16_t bytes = 0;
        search_(packet.payload, static_cast<int32_t>(std::min<uint32_t>(packet.length, INT32_MAX)), lag, copy,
                &bytes);
        if (bytes > 0 && bytes <= kSilkMaxPayloadBytes)
            InsertCopy(packet, copy, uint32_t(bytes), lag, flushed);
    }
    DropCopyOf(packet.sequence);
}

void PlayoutPacketBuffer::RecoverOpus(const PlayoutPacket& packet, int* flushed) {
    // The copy is the whole packet under the previous number: when 8 arrives without 7, the same
    // bytes are stored as 7 with fecLag 1 and then as 8.
    if (FindStored(uint16_t(packet.sequence - 1), -1) < 0 && OpusHasFec(packet.payload, packet.length))
        InsertCopy(packet, packet.payload, packet.length, 1, flushed);
    DropCopyOf(packet.sequence);
}

void PlayoutPacketBuffer::InsertCopy(const PlayoutPacket& packet, const uint8_t* payload, uint32_t length,
                                     int lag, int* flushed) {
    PlayoutPacket copy = packet;
    copy.payload = payload;
    copy.length = length;
    copy.sequence = static_cast<uint16_t>(packet.sequence - lag);
    // A packet at 100 ms gives 60 for lag 2; one at 30 ms gives 0 instead of -10.
    copy.timeMs = packet.timeMs > kFrameMs * lag ? packet.timeMs - kFrameMs * lag : 0;
    copy.fecLag = static_cast<uint16_t>(lag);
    copy.fecCopy = 1;
    // Insert clears the flag it is given, so the copy gets its own; sharing the caller's would
    // erase a flush caused by an earlier copy.
    int copy_flushed = 0;
    Insert(copy, &copy_flushed);
    if (copy_flushed) *flushed = 1;
}

void PlayoutPacketBuffer::DropCopyOf(uint16_t sequence) {
    // A copy already played is not found, so its number stays and the received packet is refused
    // instead of playing the frame twice.
    const int slot = FindStored(sequence, 1);
    if (slot < 0) return;
    FreeSlot(slot);
    sequence_[slot] = kNoSequence;  // the received packet takes its place
}

bool PlayoutPacketBuffer::OpusHasFec(const uint8_t* payload, uint32_t length) {
    if (payload == nullptr || length == 0 || length > INT32_MAX) return false;
    if (payload[0] & 0x80) return false;  // CELT only: no SILK layer
    // At 48 kHz a millisecond is 48 samples, so 960 samples give 20 ms and one SILK frame, and
    // 2880 give 60 ms and three.
    const int ms = opus_packet_get_samples_per_frame(payload, 48000) / 48;
    int silk_frames = 0;  // per Opus frame
    if (ms <= 10 || ms == 20)
        silk_frames = 1;
    else if (ms == 40)
        silk_frames = 2;
    else if (ms == 60)
        silk_frames = 3;
    else
        return false;
    unsigned char toc = 0;
    const unsigned char* frames[48] = {};
    opus_int16 sizes[48] = {};
    if (opus_packet_parse(payload, static_cast<opus_int32>(length), &toc, frames, sizes, nullptr) < 1)
        return false;
    if (sizes[0] <= 1) return false;
    // The channel count decides which bits of the first byte are tested: 0x40 for mono at 20 ms,
    // 0x40 and 0x10 for stereo at 20 ms, 0x10 and 0x01 for stereo at 60 ms.
    const int channels = (payload[0] & 0x04) ? 2 : 1;
    // Each channel's header bits: a voice-activity flag per SILK frame, then the redundancy flag.
    for (int c = 0; c < channels; ++c)
        if (frames[0][0] & (0x80 >> (c * (silk_frames + 1) + silk_frames))) return true;
    return false;
}
