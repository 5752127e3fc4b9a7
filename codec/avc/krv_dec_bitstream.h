// The reader of H.264 syntax: bits most significant first from the RBSP of one NAL unit
// (emulation-prevention bytes already removed), with the Exp-Golomb codes ue(v), se(v),
// te(v) and the k-th order codes. Every parser of the codec reads through it, the
// macroblock parsers millions of times per picture, so the common reads are inline, take
// no branch but the refill and check nothing.
//
// The reader never reads outside [data, data + length): a refill past the end delivers zero
// bits, and the position still advances as though the bytes were there. A caller that may
// have overrun compares BitsConsumed() with 8 × length.
//
// The two conversions turn the bytes of a NAL unit as an Annex B byte stream carries them
// into the RBSP the reader expects.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>

#include "codec/util/krv_result.h"

namespace ns_avc {

using ns_util::krv_result;

// The codes of at most 9 bits (at most 4 leading zeros), indexed by the next 9 bits of the
// stream: their length, ue(v) and se(v) values.
struct krv_short_golomb_t {
    uint8_t length[512];
    uint8_t ue[512];
    int8_t se[512];
};
extern const krv_short_golomb_t g_krvShortGolomb;

class krvCDecBitstream {
public:
    struct Range {
        const uint8_t* data;
        int32_t length;
    };

    // An empty reader (every field 0), to be initialised later.
    krvCDecBitstream() = default;
    // Initialised over the data; *code is 0, or error 65 when data is null.
    krvCDecBitstream(const uint8_t* data, int32_t length, krv_result* code);
    virtual ~krvCDecBitstream() = default;

    // A new reader over the data; null when data is null.
    static std::unique_ptr<krvCDecBitstream> Create(const uint8_t* data, int32_t length);

    // Starts over on new data: the first read sees the most significant bit of its first
    // byte. A length below 0 counts as 0. Returns 0.
    krv_result Init(const uint8_t* data, int32_t length);
    krv_result Init(const Range& range) { return Init(range.data, range.length); }
    void GetRange(Range* out) const { *out = {data_, length_}; }
    void Clear() { *this = krvCDecBitstream(); }

    // n is 1..16.
    uint32_t ShowBits(int n) const { return cache_ >> (32 - n); }
    uint32_t ReadBits(int n) {
        const uint32_t value = cache_ >> (32 - n);
        Consume(n);
        return value;
    }
    void SkipBits(int n) { Consume(n); }
    uint32_t ReadBit() { return ReadBits(1); }
    uint32_t Read32();

    // Zero bits at the top of the cache: 0..32, and 0..16 for the top half.
    int LeadingZeros() const { return cache_ == 0 ? 32 : std::countl_zero(cache_); }
    int LeadingZeros16() const {
        const uint32_t top = cache_ >> 16;
        return top == 0 ? 16 : std::countl_zero(top) - 16;
    }

    // ue(v) and se(v). Codes of up to 30 leading zero bits (values up to 2^31 − 2) are read
    // exactly; a longer code, which no valid stream holds, gives kBadUe / kBadSe, values
    // every range check refuses.
    uint32_t ReadUe() {
        if (cache_ >= 0x08000000u) {  // at most 4 leading zeros: one table look-up
            const uint32_t top = cache_ >> 23;
            Consume(g_krvShortGolomb.length[top]);
            return g_krvShortGolomb.ue[top];
        }
        return ReadUeLong();
    }
    int32_t ReadSe() {
        if (cache_ >= 0x08000000u) {
            const uint32_t top = cache_ >> 23;
            Consume(g_krvShortGolomb.length[top]);
            return g_krvShortGolomb.se[top];
        }
        return ReadSeLong();
    }
    uint32_t ReadUeLong();
    int32_t ReadSeLong();
    // te(v) of a syntax element whose largest value is `range`.
    uint32_t ReadTe(int range) { return range < 2 ? 1 - ReadBit() : ReadUe(); }
    // The k-th order Exp-Golomb value; *bits receives the length of the code. The suffix
    // (k + leading zeros bits) is read exactly up to 31 bits; a longer code reports
    // kBadCodeBits, a length no bit budget admits.
    uint32_t ReadExpGolombK(int k, int* bits);

    // Drops the bits up to the next byte boundary of the stream.
    void ByteAlign() { Consume(count_ & 7); }
    // 1 while syntax data remains before the stop bit and its alignment zeros, else 0.
    // Trailing zero bytes after the stop bit count as data.
    int MoreRbspData() const;

    // Replaces the cache by the low n bits (1..32) of value and refills when n is below 16:
    // restores a position that the caller saved with the cache and the bytes loaded.
    void SetCache(uint32_t value, int n);
    // Continues at bit `position` of the data (0 = its first bit): an arithmetic decoder that
    // read the bytes itself hands the position back this way.
    void SeekBits(int64_t position);

    // The bits read so far; above 8 × length once a read went past the end.
    int64_t BitsConsumed() const { return static_cast<int64_t>(next_) * 8 - count_; }
    int64_t BitsLeft() const { return static_cast<int64_t>(length_) * 8 - BitsConsumed(); }

    static constexpr uint32_t kBadUe = 0xffffffffu;
    static constexpr int32_t kBadSe = INT32_MIN;
    static constexpr int kBadCodeBits = 0x7fffffff;

private:
    void Consume(int n) {
        cache_ <<= n;
        count_ -= n;
        if (count_ < 16) Refill();
    }
    // Two more bytes below the valid bits.
    void Refill() {
        uint32_t pair;
        if (next_ + 2 <= length_) {
            pair = static_cast<uint32_t>(data_[next_]) << 8 | data_[next_ + 1];
        } else {
            pair = TailPair();
        }
        cache_ |= pair << (16 - count_);
        count_ += 16;
        next_ += 2;
    }
    // The last byte or two of the data, zeros past its end. Inline, like every read, so that a
    // reader copied into a local stays in registers.
    uint32_t TailPair() const {
        const uint32_t high = next_ < length_ ? data_[next_] : 0;
        const uint32_t low = next_ + 1 < length_ ? data_[next_ + 1] : 0;
        return high << 8 | low;
    }
    uint32_t LoadWord(int32_t at) const;  // four bytes big-endian, zeros past the end
    int CountLongPrefix(int limit);       // consumes the zero bits of a code's prefix, at most limit
    uint32_t ReadLongBits(int n);         // n up to 32

    const uint8_t* data_ = nullptr;
    int32_t length_ = 0;
    int32_t next_ = 0;    // offset of the first byte not yet loaded
    uint32_t cache_ = 0;  // the next bits, most significant first; bits below the valid ones are 0
    int32_t count_ = 0;   // valid bits in the cache, 16..32 between operations
};

// Copies src[at..] to dst up to the first two zero bytes and returns where they start, or
// `length`. Coded data holds them rarely, so this runs at nearly the speed of a copy. dst
// must have room for the rest of the source: up to 15 bytes past the pair may be written.
int32_t krv_copy_to_zero_pair(const uint8_t* src, int32_t at, int32_t length, uint8_t* dst);

// Copies one NAL unit from src into dst (at least src_length bytes), dropping each 0x03
// that follows exactly two zero bytes (the count of zeros restarts after a dropped byte).
// Mode 2 also drops trailing zero bytes. Errors 65 (null pointer) and 67 (src_length ≤ 0)
// write nothing.
krv_result krvEbspToRbsp(uint8_t* dst, const uint8_t* src, int32_t* out_length, int32_t src_length, int mode);

// The same for the first NAL unit of Annex B data: a leading start code (two or more zeros
// and 0x01) is skipped, the next one ends the unit. *consumed receives the offset of the
// byte after that start code (the next unit's header), or src_length. After three or more
// zeros an 0x03 is kept.
krv_result krvExtractNalRbsp(const uint8_t* src, uint8_t* dst, int32_t* out_length, int32_t* consumed,
                             int32_t src_length, int mode);

}  // namespace ns_avc
