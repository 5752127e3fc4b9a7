// The playout packet buffer holds the compressed frames of the feeder's packet mode in one
// memory block that the caller provides: a fixed number of slots, each a row of seven
// arrays laid out at the front of the block, and a circular payload area behind them.
// Frames leave in sequence order (GetNext, then TakePacket); a frame that arrives behind the
// one asked for is dropped as late. SILK and Opus frames can carry a coarse copy of the frame
// before them: when that frame is missing, the copy is stored in its place, and the real
// frame replaces the copy should it still arrive.
//
// Not thread-safe: the feeder calls it under its input lock.
#pragma once

#include <cstddef>
#include <cstdint>

// One packet on its way into the feeder, or out of the packet buffer.
struct PlayoutPacket {
    int32_t payloadType = 0;
    uint16_t sequence = 0;
    int64_t timeMs = 0;
    uint32_t ssrc = 0;
    const uint8_t* payload = nullptr;
    uint32_t length = 0;   // the whole length: each path checks it against its own limit
    uint16_t fecLag = 0;   // 0 received, 1 or 2 rebuilt from redundancy
    uint16_t extra = 0;    // 0 from the engine's callers
    uint16_t fecCopy = 0;  // 1 for a rebuilt copy
};

// Finds the redundant copy of the SILK packet `level` places back (1 or 2) in a payload;
// writes up to 1,024 bytes to `out` and their count, 0 for none.
using SilkLbrrSearchFn = void (*)(const uint8_t* payload, int32_t length, int32_t level, uint8_t* out,
                                  int16_t* nBytesOut);

class PlayoutPacketBuffer {
public:
    static constexpr int kInitFailed = -4001;
    static constexpr int kFreeSlot = -4008;
    static constexpr int kNoMemory = -4009;
    static constexpr int kBadSlot = -1000;
    static constexpr int32_t kMinWords = 150;
    static constexpr int kMinSlots = 2;
    static constexpr int kMaxSlots = 6000;
    // The slot arrays' bytes per slot, at this build's native sizes.
    static constexpr size_t kSlotBytes = sizeof(int64_t) + sizeof(uint8_t*) + sizeof(int32_t) +
                                         sizeof(int32_t) + sizeof(int32_t) + 2 * sizeof(uint16_t);

    // `search` finds SILK redundancy; null means the speech codec's own search.
    explicit PlayoutPacketBuffer(SilkLbrrSearchFn search = nullptr);

    // Lays the slot arrays and the payload area over `memory` (`words` 16-bit words, kept
    // by the caller while the buffer uses it) and empties them → 0; kInitFailed (nothing
    // changed) when the block is null, below 150 words or too small for the slot arrays, or
    // `slots` is outside 2..6000.
    int Init(int slots, int16_t* memory, int32_t words);
    // Frees every slot and empties the payload area → 0.
    int Flush();
    // Stores a copy of the packet → 0; -1 when there is no memory, the length is 0 or larger
    // than the payload area, or a slot still records the packet's sequence number (a packet
    // already played counts until its slot is reused). *flushed (may be null) is set to 1 when
    // the payload area or the slots were full and everything held had to go first.
    int Insert(const PlayoutPacket& packet, int* flushed);
    // The packet to play after `reference` - 1 (reference may be 65536 after 65535): the
    // smallest sequence number from `reference` on, a copy only where no received packet
    // has that number. Packets up to 29,999 behind `reference` are dropped as late; those
    // further behind count as having wrapped and come first. → 0 with the slot (-1 for none),
    // its time and payload type (0 and -1 for none); kNoMemory before Init.
    int GetNext(int32_t reference, int64_t* time, int* slot, int* payloadType);
    // Copies the slot's packet out (its payload to `area`, `capacity` bytes, which
    // packet->payload then names) and frees the slot → 0; kNoMemory before Init, kBadSlot
    // for a slot outside the buffer, kFreeSlot for a free slot (length 0), -1 for a payload
    // larger than `capacity` (the slot is freed).
    int TakePacket(int slot, PlayoutPacket* packet, uint8_t* area, uint32_t capacity);

    int PacketsHeld() const { return held_; }
    int Slots() const { return slots_; }
    uint32_t PayloadAreaBytes() const { return area_bytes_; }
    uint32_t LateDrops() const { return late_drops_; }
    uint32_t FlushedPackets() const { return flushed_total_; }

    // Whether an Opus packet carries in-band FEC for the frame before it.
    static bool OpusHasFec(const uint8_t* payload, uint32_t length);

private:
    static constexpr int32_t kNoSequence = -1;  // a slot unused since Init or Flush

    bool Occupied(int slot) const { return length_[slot] > 0; }
    int FindStored(uint16_t sequence, int fecLag) const;  // -1 when none; fecLag -1: any
    void FreeSlot(int slot);
    void RecoverSilk(const PlayoutPacket& packet, int* flushed);
    void RecoverOpus(const PlayoutPacket& packet, int* flushed);
    void InsertCopy(const PlayoutPacket& packet, const uint8_t* payload, uint32_t length, int lag,
                    int* flushed);
    // A received packet replaces the copy rebuilt for it.
    void DropCopyOf(uint16_t sequence);
    void FlushAll(int* flushed);

    SilkLbrrSearchFn search_;
    uint8_t* area_ = nullptr;  // null until Init
    uint32_t area_bytes_ = 0;
    uint32_t write_ = 0;  // offset of the next payload in the area
    int held_ = 0;
    int current_ = 0;  // the slot of the last insertion
    int slots_ = 0;
    // The slot arrays, laid over the caller's block.
    int64_t* time_ = nullptr;
    uint8_t** payload_ = nullptr;
    int32_t* sequence_ = nullptr;
    int32_t* payload_type_ = nullptr;  // -1 free
    int32_t* length_ = nullptr;        // 0 free
    uint16_t* fec_lag_ = nullptr;
    uint16_t* extra_ = nullptr;
    uint16_t late_drops_short_ = 0;
    uint32_t late_drops_ = 0;
    uint32_t flushed_total_ = 0;
};
