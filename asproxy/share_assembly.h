// Assembly of the share stream's coded frames and cursor messages from their packets.
//
// A frame is one H.264 NAL unit under one RTP timestamp, sent whole in one packet or in
// fragmentation units of type A; its first and last packets are marked in the frame-info
// header extension element. A cursor message is split the same way into packets with an
// 8-byte header of their own (flags, index, message time). Both assemblers keep what they
// collect in time order, place packets by their 16-bit number, ignore duplicates and late
// packets of what was already handed out, start again when the sender's clock jumps back, and
// hand out what is complete. What cannot complete is flushed without payload, so that the
// caller can report the loss: everything once the newest is complete, and the oldest while
// more than a few are held.
//
// A frame holds at most 4096 packets and a cursor message at most 4096 packets and 1 MiB of
// body: beyond that it goes out without payload, so that a sender cannot make us hold buffers
// without bound.
//
// Not thread-safe; packet buffers are shared by their counted references.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "asproxy/share_frame.h"
#include "source/buffer_pool.h"

namespace Corvane {

// One counted reference to a pooled buffer, given back when the holder goes.
class PacketRef {
public:
    PacketRef() = default;
    static PacketRef Keep(CSimpleBuffer* buffer) {  // takes a reference of its own
        buffer->AddRef();
        return PacketRef(buffer);
    }
    static PacketRef Adopt(CSimpleBuffer* buffer) { return PacketRef(buffer); }  // takes over one
    PacketRef(PacketRef&& other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
    PacketRef& operator=(PacketRef&& other) noexcept {
        if (this != &other) {
            Reset();
            buffer_ = std::exchange(other.buffer_, nullptr);
        }
        return *this;
    }
    ~PacketRef() { Reset(); }

    CSimpleBuffer* Get() const { return buffer_; }
    const uint8_t* Data() const { return buffer_->GetData(); }
    uint32_t Length() const { return buffer_->GetLength(); }
    CSimpleBuffer* Release() { return std::exchange(buffer_, nullptr); }  // the reference goes along
    void Reset() {
        if (buffer_ != nullptr) std::exchange(buffer_, nullptr)->Release();
    }
    explicit operator bool() const { return buffer_ != nullptr; }

private:
    explicit PacketRef(CSimpleBuffer* buffer) : buffer_(buffer) {}
    CSimpleBuffer* buffer_ = nullptr;
};

inline constexpr uint32_t kMaxAssemblyPackets = 4096;
inline constexpr uint32_t kMaxCursorBody = 1 << 20;

// The results of assembling one frame or message.
enum class AssemblyResult : int { assembled = 0, no_payload = 1, incomplete = 2, no_buffer = 3, inconsistent = 4 };

// One frame or cursor message being collected: its packets by 16-bit number, oldest first.
class AssemblyUnit {
public:
    struct Piece {
        PacketRef packet;
        uint16_t number = 0;
        bool start = false;  // the start mark, as the first packet would carry it
        bool end = false;
        uint16_t tag = 0;  // the frame id of frame packets
        uint32_t bytes = 0;  // what the packet adds to the payload
    };

    explicit AssemblyUnit(uint32_t time) : time_(time) {}
    AssemblyUnit(AssemblyUnit&&) = default;
    AssemblyUnit& operator=(AssemblyUnit&&) = default;

    uint32_t Time() const { return time_; }
    bool Complete() const { return overflow_ || (count_ != 0 && count_ == pieces_.size()); }
    bool Overflow() const { return overflow_; }
    uint16_t Count() const { return count_; }
    const std::vector<Piece>& Pieces() const { return pieces_; }

    // Places a packet by its number: ignored when complete or a duplicate. Past the packet or
    // byte limit only the first packet is kept and the unit counts as complete, overflowed.
    void Add(Piece piece, uint32_t max_bytes);

private:
    uint32_t time_;
    bool start_seen_ = false;
    bool end_seen_ = false;
    uint16_t count_ = 0;  // 0 while unknown
    bool overflow_ = false;
    uint64_t bytes_ = 0;
    std::vector<Piece> pieces_;
};

// The units in time order with what was last handed out, and the three take-out rules.
class AssemblyList {
public:
    explicit AssemblyList(size_t kept) : kept_(kept) {}

    // The has-last check of a packet at `time`: true to admit it (after a reset when `time` is
    // more than `reset_after` before the last handed out).
    bool Admit(uint32_t time, uint32_t reset_after);
    AssemblyUnit& FindOrCreate(uint32_t time);
    void Reset();

    size_t Size() const { return units_.size(); }
    bool HasLast() const { return has_last_; }
    uint32_t Last() const { return last_; }

    // Takes out what is due: all when the newest is complete, the oldest while more than
    // `kept` are held (both handing out incomplete ones without payload), then from the oldest
    // as long as they assemble. `assemble` (unit, forced) gives the result and the payload;
    // `emit` (unit, result, payload) is called for what is handed out.
    template <class Assemble, class Emit>
    void TakeOut(Assemble assemble, Emit emit);

private:
    template <class Assemble, class Emit>
    void TakeOldest(bool forced, Assemble& assemble, Emit& emit, bool* stop);

    size_t kept_;
    std::deque<AssemblyUnit> units_;
    bool has_last_ = false;
    uint32_t last_ = 0;
};

// What the frame assembler hands out for one frame: the decoder's record of it (its bytes, when
// it has a payload, are the payload's), and what the receive channel needs beside. All but the
// payload come from the header extension of the frame's first packet.
struct ShareFrameInfo : DSFrameDesc {
    uint32_t timestamp = 0;
    CSimpleBuffer* payload = nullptr;  // one reference for the taker, or null
    uint8_t has_payload = 0;
    uint8_t extra_value = 0;
    uint8_t transform = 0;
    uint16_t source_width = 0;
    uint16_t source_height = 0;
    uint16_t value3 = 0;  // the extended element's third value; 0 for the plain element
};

// How a frame assembler reads its stream: which frame-info element, how its fields map to
// ShareFrameInfo, and how many incomplete frames it keeps before flushing the oldest.
struct ShareFramePolicy {
    uint8_t element_id;
    size_t element_size;
    uint8_t element_header;
    size_t frames_kept;
    void (*fill)(const uint8_t* packet, size_t length, const uint8_t* element, ShareFrameInfo* info);
};
extern const ShareFramePolicy kFrameInfoPolicy;    // element 3: the stream the channel receives
extern const ShareFramePolicy kFrameInfoExPolicy;  // element 4: another sender's form

using ShareFrame = AssemblyUnit;

class ShareFrameAssembler {
public:
    explicit ShareFrameAssembler(const ShareFramePolicy& policy = kFrameInfoPolicy)
        : policy_(policy), frames_(policy.frames_kept) {}

    // Adds the packet to its frame or ignores it; the assembler takes its own reference.
    void AdmitPacket(CSimpleBuffer* packet);
    // Appends what is due to `out`, with payloads from `pool`.
    void TakeFrames(CSimpleBufferPoolBase* pool, std::vector<ShareFrameInfo>* out);
    void Reset() { frames_.Reset(); }

    size_t FrameCount() const { return frames_.Size(); }
    bool HasLast() const { return frames_.HasLast(); }
    uint32_t LastTimestamp() const { return frames_.Last(); }

private:
    AssemblyResult Assemble(const ShareFrame& frame, CSimpleBufferPoolBase* pool, PacketRef* payload) const;

    const ShareFramePolicy& policy_;
    AssemblyList frames_;
    uint8_t stream_id_ = 0;
};

struct CursorMessageInfo {
    uint32_t time = 0;
    CSimpleBuffer* body = nullptr;  // one reference for the taker, or null
    bool assembled = false;
};

using CursorMessage = AssemblyUnit;

class CursorMessageAssembler {
public:
    static constexpr uint32_t kHeader = 8;

    CursorMessageAssembler() : messages_(2) {}

    void AdmitPacket(CSimpleBuffer* packet);
    void TakeMessages(CSimpleBufferPoolBase* pool, std::vector<CursorMessageInfo>* out);
    void Reset() { messages_.Reset(); }

    size_t MessageCount() const { return messages_.Size(); }

private:
    AssemblyResult Assemble(const CursorMessage& message, CSimpleBufferPoolBase* pool, PacketRef* body) const;

    AssemblyList messages_;
};

// --- template definitions -----------------------------------------------------------------

template <class Assemble, class Emit>
void AssemblyList::TakeOldest(bool forced, Assemble& assemble, Emit& emit, bool* stop) {
    PacketRef payload;
    AssemblyResult result = assemble(units_.front(), forced, &payload);
    if (forced && result == AssemblyResult::incomplete) result = AssemblyResult::no_payload;
    switch (result) {
        case AssemblyResult::assembled:
        case AssemblyResult::no_payload:
            has_last_ = true;
            last_ = units_.front().Time();
            emit(units_.front(), result, std::move(payload));
            break;
        case AssemblyResult::inconsistent:
            break;
        case AssemblyResult::incomplete:
        case AssemblyResult::no_buffer:
            if (!forced) {
                *stop = true;
                return;
            }
            break;
    }
    units_.pop_front();
}

template <class Assemble, class Emit>
void AssemblyList::TakeOut(Assemble assemble, Emit emit) {
    bool stop = false;
    if (!units_.empty() && units_.back().Complete())
        while (!units_.empty())
            TakeOldest(true, assemble, emit, &stop);
    while (units_.size() > kept_)
        TakeOldest(true, assemble, emit, &stop);
    while (!units_.empty() && !stop)
        TakeOldest(false, assemble, emit, &stop);
}

}  // namespace Corvane
