// The reader of H.264 syntax: bits most significant first from the RBSP of one NAL unit
// (emulation-prevention bytes already removed), with the Exp-Golomb codes ue(v), se(v),
// te(v) and the k-th order codes. Every parser of the codec reads through it, the
// macroblock parsers millions of times per picture, so the common reads are inline, take
// no branch but the refill and check nothing. A 64-bit cache is refilled by one unaligned
// load, about once per 32 bits read; only the last eight bytes of the data take the slow,
// byte-by-byte load.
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
#include <cstring>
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

    // A new reader over the data; null when data is null.
    static std::unique_ptr<krvCDecBitstream> Create(const uint8_t* data, int32_t length);

    // Starts over on new data: the first read sees the most significant bit of its first
    // byte. A length below 0 counts as 0. Returns 0.
    krv_result Init(const uint8_t* data, int32_t length);
    krv_result Init(const Range& range) { return Init(range.data, range.length); }
    void GetRange(Range* out) const { *out = {data_, length_}; }
    void Clear() { *this = krvCDecBitstream(); }

    // n is 1..16.
    uint32_t ShowBits(int n) const { return static_cast<uint32_t>(cache_ >> (64 - n)); }
    uint32_t ReadBits(int n) {
        const uint32_t value = ShowBits(n);
        Consume(n);
        return value;
    }
    void SkipBits(int n) { Consume(n); }
    uint32_t ReadBit() { return ReadBits(1); }
    uint32_t Read32() {
        const auto value = static_cast<uint32_t>(cache_ >> 32);
        Consume(32);
        return value;
    }

    // Zero bits at the top of the cache: 0..32, and 0..16 for the top half.
    int LeadingZeros() const { return Capped(32); }
    int LeadingZeros16() const { return Capped(16); }

    // ue(v) and se(v). Codes of up to 30 leading zero bits (values up to 2^31 − 2) are read
    // exactly; a longer code, which no valid stream holds, gives kBadUe / kBadSe, values
    // every range check refuses.
    uint32_t ReadUe() {
        if (cache_ >= kShortCodes) {  // at most 4 leading zeros: one table look-up
            const uint32_t top = ShowBits(9);
            Consume(g_krvShortGolomb.length[top]);
            return g_krvShortGolomb.ue[top];
        }
        return ReadUeLong();
    }
    int32_t ReadSe() {
        if (cache_ >= kShortCodes) {
            const uint32_t top = ShowBits(9);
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

    // Replaces the cache by the low n bits (1..32) of value and refills from the bytes not yet
    // loaded: restores a position that the caller saved with the cache and the bytes loaded.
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
    static constexpr uint64_t kShortCodes = uint64_t{1} << 59;  // a cache from here up starts with ≤ 4 zeros

    // Every read of at most 32 bits finds them in the cache: after each operation it holds at
    // least 32 valid bits.
    void Consume(int n) {
        cache_ <<= n;
        count_ -= n;
        if (count_ < 32) Refill();
    }
    // As many whole bytes as fit below the valid bits, from one eight-byte load: the bits
    // below the new count are the start of the next byte, which the next refill loads again.
    void Refill() {
        const uint64_t word = next_ <= length_ - 8 ? LoadFast(next_) : LoadWord(next_);
        cache_ |= word >> count_;
        next_ += (63 - count_) >> 3;
        count_ |= 56;
    }
    uint64_t LoadFast(int32_t at) const {
        uint64_t word;
        std::memcpy(&word, data_ + at, sizeof word);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        return word;
    }
    int Capped(int limit) const {
        const int zeros = std::countl_zero(cache_);
        return zeros < limit ? zeros : limit;
    }
    uint64_t LoadWord(int32_t at) const;  // eight bytes big-endian, zeros outside the data
    int CountLongPrefix(int limit);       // consumes the zero bits of a code's prefix, at most limit
    uint32_t ReadLongBits(int n);         // n up to 32

    const uint8_t* data_ = nullptr;
    int32_t length_ = 0;
    int32_t next_ = 0;    // offset of the first byte not yet loaded
    uint64_t cache_ = 0;  // the next bits, most significant first; below the valid ones the next
                          // byte's first bits or zeros
    int32_t count_ = 0;   // valid bits in the cache, 32..64 between operations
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
