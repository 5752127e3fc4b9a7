// The writer of H.264 syntax: bits most significant first into the caller's buffer through
// a 32-bit accumulator stored big-endian a word at a time, with the Exp-Golomb codes, and
// the bit positions where NAL units end. The packing functions then turn the written RBSP
// into an Annex B byte stream: 00 00 00 01 before each unit and emulation-prevention bytes
// where the standard wants them.
//
// The writer never stores outside its buffer: a store that would is dropped and sets the
// sticky overflow flag, while the position keeps counting, so the owner sees the size the
// data needed. Owners size the buffer for what they expect plus three bytes, which a final
// word store may touch beyond the last written byte, and fail the unit on an overflow.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/util/krv_bitstream.h"
#include "codec/util/krv_result.h"

namespace ns_avc {

using ns_util::krv_result;

// Code lengths of ue(v) for v = 0..255, and for v + 1 = 256 × h by its high byte h = 1..255.
struct krv_ue_lengths_t {
    uint8_t small[256];
    uint8_t high[256];
};
extern const krv_ue_lengths_t g_krvUeLengths;

class krvCEncBitstream {
public:
    struct Range {
        uint8_t* buffer;
        int32_t size;
    };

    krvCEncBitstream() = default;
    // *code is 0, or error 65 for a null buffer.
    krvCEncBitstream(uint8_t* buffer, int32_t size, krv_result* code);
    virtual ~krvCEncBitstream() = default;

    static std::unique_ptr<krvCEncBitstream> Create();
    static std::unique_ptr<krvCEncBitstream> Create(uint8_t* buffer, int32_t size);  // null for a null buffer

    // Starts over on a buffer; the NAL-end list keeps its storage but counts none. 0.
    krv_result Init(uint8_t* buffer, int32_t size);
    krv_result Init(const Range& range) { return Init(range.buffer, range.size); }
    void GetBuffer(Range* out) const { *out = {start_, size_}; }
    void Reset();
    void CopyOut(uint8_t* to, int32_t length) const;
    void CopyIn(const uint8_t* from, int32_t length);

    // n is 1..32, value below 2^n.
    void PutBits(int n, uint32_t value) {
        if (n < free_) {
            acc_ = (acc_ << n) | value;
            free_ -= n;
            return;
        }
        // The top `free_` bits of value complete the word; the rest stays in the accumulator
        // (its bits above them leave it with later shifts).
        const uint32_t word = static_cast<uint32_t>((static_cast<uint64_t>(acc_) << free_) | (value >> (n - free_)));
        if (Room(4)) [[likely]] {
            StoreWord(word);
        }
        word_ += 4;
        free_ = free_ - n + 32;
        acc_ = value;
    }
    void PutBit(uint32_t bit) { PutBits(1, bit); }
    void PutOne() { PutBits(1, 1); }
    // Byte-level writing for a byte-aligned writer with an empty accumulator.
    void PutByte(uint8_t value) {
        if (Room(1)) *word_ = value;
        ++word_;
    }
    void PutWord16(uint16_t value) {
        if (Room(2)) {
            word_[0] = static_cast<uint8_t>(value >> 8);
            word_[1] = static_cast<uint8_t>(value);
        }
        word_ += 2;
    }
    // Completes the last byte with zero bits and stores it: the stream goes on byte-aligned.
    void FlushBits();
    // The byte position of a flushed writer, for coders that write whole bytes themselves
    // (CABAC): what they write there counts as written.
    uint8_t** ByteCursor() { return &word_; }
    const uint8_t* BufferStart() const { return start_; }
    const uint8_t* BufferEnd() const { return start_ + size_; }
    // Set once a store did not fit (or an owner writing bytes itself found no room); kept
    // until Init.
    bool Overflowed() const { return overflow_; }
    void MarkOverflow() { overflow_ = true; }
    uint32_t GetBitPos() const { return static_cast<uint32_t>((word_ - start_) * 8 + 32 - free_); }
    // Continues at bit position b, dropping what was written after it.
    void RewindToBit(uint32_t b);

    void AlignWithOnes();
    void AlignWithZeros();
    void AlignWithStopBit();  // a one bit, then zeros to the boundary (always writes the one)

    void WriteUe(uint32_t v) { PutBits(UeLength(v), v + 1); }  // v 0..65,534
    void WriteUeLong(uint32_t v);                                // v up to 2^32 − 2
    void WriteSe(int32_t v) { WriteUe(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : static_cast<uint32_t>(-2 * v)); }
    void WriteTe(int range, uint32_t v) {
        if (range < 2) {
            PutBits(1, 1 - v);
        } else {
            WriteUe(v);
        }
    }
    static int UeLength(uint32_t v) {
        const uint32_t code = v + 1;
        return code < 256 ? g_krvUeLengths.small[v] : g_krvUeLengths.high[code >> 8];
    }
    static int SeLength(int32_t v) {
        return UeLength(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : static_cast<uint32_t>(-2 * v));
    }
    static int TeLength(int range, uint32_t v) { return range < 2 ? 1 : UeLength(v); }

    // The current position ends a NAL unit.
    void MarkNalEnd();
    // Forgets the first recorded end at `position`: 0, or 65 when none is recorded.
    krv_result RemoveNalEnd(uint32_t position);
    void ClearNalEnds() { nal_count_ = 0; }
    const uint32_t* NalEnds() const { return nal_ends_.data(); }
    int32_t NalCount() const { return nal_count_; }

private:
    // Whether n bytes fit at the position; sets the flag when they do not.
    bool Room(int n) {
        if (word_ - start_ <= size_ - n) [[likely]] {
            return true;
        }
        overflow_ = true;
        return false;
    }
    void StoreWord(uint32_t word) {
        word_[0] = static_cast<uint8_t>(word >> 24);
        word_[1] = static_cast<uint8_t>(word >> 16);
        word_[2] = static_cast<uint8_t>(word >> 8);
        word_[3] = static_cast<uint8_t>(word);
    }

    uint8_t* word_ = nullptr;  // where the next full accumulator word goes
    uint32_t acc_ = 0;         // pending bits in its low 32 − free_ bits
    int32_t free_ = 32;        // 1..32; 32 when empty
    std::vector<uint32_t> nal_ends_;
    uint8_t* start_ = nullptr;
    int32_t size_ = 0;
    int32_t nal_count_ = 0;
    bool overflow_ = false;
};

// The Annex B form of the units the writer recorded in `data`: each unit runs from the end
// of the one before to its end (all end on byte boundaries). With a NAL table (the entries,
// capacity and count of a kind-2 descriptor), each unit that produced bytes takes the next
// entry: its address after the start code and its size. 65 null data or destination; 67 no
// unit recorded, or the table is full.
krv_result krvPackNalUnits(const uint32_t* nal_ends, int32_t nal_count, uint8_t* dst, const uint8_t* data,
                           int32_t* out_length, ns_util::krvBitstreamDesc* table = nullptr);
// One unit: 65 null pointers; 67 length ≤ 0.
krv_result krvPackNalUnit(uint8_t* dst, const uint8_t* src, int32_t* out_length, int32_t length);
// The bytes krvPackNalUnit makes of `length` bytes (length ≥ 1), start code included.
int32_t krvPackedNalUnitSize(const uint8_t* src, int32_t length);

}  // namespace ns_avc
