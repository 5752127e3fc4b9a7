/*
 * Collects syntax bits into bytes and turns the finished units into a byte stream in a second
 * buffer. Init attaches a buffer, the inline writers fill the accumulator and store full words,
 * and MarkNalEnd records where each unit stops. Bits still in the accumulator are not in memory,
 * so FlushBits has to run before the data is copied out or packed. The packers see just the
 * recorded ends and the raw bytes, not the overflow flag, so the owner checks that first.
 */
#include "codec/avc/krv_enc_bitstream.h"

#include <bit>
#include <cstring>

#include "codec/avc/krv_dec_bitstream.h"

namespace ns_avc {

namespace {

// A code for v has 2 × floor(log2(v + 1)) + 1 bits: v = 4 gives code 5 and length 5. For larger
// codes the high byte is enough, since the low eight bits cannot move the top set bit: v = 999 has
// code 1000, high byte 3, length 19. Entry high[0] stays 0 and is not used by UeLength, which
// takes codes below 256 from the other table.
constexpr krv_ue_lengths_t make_ue_lengths() {
    krv_ue_lengths_t t{};
    for (uint32_t v = 0; v < 256; ++v)
        t.small[v] = static_cast<uint8_t>(2 * (31 - std::countl_zero(v + 1)) + 1);
    for (uint32_t h = 1; h < 256; ++h)
        t.high[h] = static_cast<uint8_t>(2 * (31 - std::countl_zero(256 * h)) + 1);
    return t;
}

}  // namespace

constinit const krv_ue_lengths_t g_krvUeLengths = make_ue_lengths();

// The result pointer is written unconditionally and must not be null. Without a buffer the size
// stays 0, so no store can fit.
krvCEncBitstream::krvCEncBitstream(uint8_t* buffer, int32_t size, krv_result* code) {
    *code = buffer ? 0 : KRV_ERROR(65);
    if (buffer) Init(buffer, size);
}

std::unique_ptr<krvCEncBitstream> krvCEncBitstream::Create() {
    return std::make_unique<krvCEncBitstream>();
}

std::unique_ptr<krvCEncBitstream> krvCEncBitstream::Create(uint8_t* buffer, int32_t size) {
    if (buffer == nullptr) return nullptr;
    auto writer = std::make_unique<krvCEncBitstream>();
    writer->Init(buffer, size);
    return writer;
}

krv_result krvCEncBitstream::Init(uint8_t* buffer, int32_t size) {
    start_ = word_ = buffer;
    size_ = size;
    acc_ = 0;
    free_ = 32;
    nal_count_ = 0;
    overflow_ = false;
    return 0;
}

// Detaches the buffer and leaves free_ at 0, outside the 1..32 that PutBits works with, so Init
// must come before the next write.
void krvCEncBitstream::Reset() {
    word_ = start_ = nullptr;
    acc_ = 0;
    free_ = 0;
    size_ = 0;
    nal_count_ = 0;
    overflow_ = false;
}

// The caller keeps the length within both buffers. The test also stops a negative length from
// becoming a huge size_t.
void krvCEncBitstream::CopyOut(uint8_t* to, int32_t length) const {
    if (length > 0) std::memcpy(to, start_, static_cast<size_t>(length));
}

// Replaces bytes from the start of the buffer but leaves the write position and the accumulator as
// they are.
void krvCEncBitstream::CopyIn(const uint8_t* from, int32_t length) {
    if (length > 0) std::memcpy(start_, from, static_cast<size_t>(length));
}

void krvCEncBitstream::FlushBits() {
    if (free_ < 32) {
        // Counts the bytes that hold pending bits, rounded up: 11 pending bits leave free_ at 21,
        // and 4 - 21 / 8 = 2.
        const int bytes = 4 - free_ / 8;
        // Tested by hand because Room(4) would raise the overflow flag even where the fewer bytes
        // really needed still fit. The whole-word store may put zeros after the last counted byte;
        // later writes cover them.
        if (word_ - start_ <= size_ - 4) {
            StoreWord(acc_ << free_);
        } else if (Room(bytes)) {
            const uint32_t word = acc_ << free_;
            for (int i = 0; i < bytes; ++i)
                word_[i] = static_cast<uint8_t>(word >> (24 - 8 * i));
        }
        word_ += bytes;
    }
    free_ = 32;
    acc_ = 0;
}

// The target must not lie beyond the current position. If its byte is already stored, the kept
// bits are read back from memory: b = 43 goes to byte 5, keeps 3 bits and sets free_ to 29. The
// size test avoids reading a byte that an overflow had dropped.
void krvCEncBitstream::RewindToBit(uint32_t b) {
    uint8_t* const at = start_ + b / 8;
    if (at < word_) {
        const int kept = static_cast<int>(b & 7);
        word_ = at;
        free_ = 32 - kept;
        acc_ = kept && at - start_ < size_ ? static_cast<uint32_t>(*at >> (8 - kept)) : 0;
        return;
    }
    // The target is still inside the accumulator, so its newest bits are shifted out. At most 31
    // bits are pending, which keeps the shift in range.
    const int dropped = static_cast<int>(GetBitPos() - b);
    acc_ >>= dropped;
    free_ += dropped;
}

void krvCEncBitstream::AlignWithOnes() {
    // Here pad is the number of bits already used in the last byte, so 3 used bits are followed by
    // five ones, value 31. An aligned writer gets nothing.
    if (const int pad = (32 - free_) & 7) PutBits(8 - pad, (1u << (8 - pad)) - 1);
}

void krvCEncBitstream::AlignWithZeros() {
    if (const int pad = (32 - free_) & 7) PutBits(8 - pad, 0);
}

void krvCEncBitstream::AlignWithStopBit() {
    // On an aligned writer this makes a whole byte 0x80; with 7 bits used, the one completes the
    // byte and no zeros follow.
    PutOne();
    AlignWithZeros();
}

void krvCEncBitstream::WriteUeLong(uint32_t v) {
    // Widened so that the logarithm is taken on 64 bits. The leading zeros come from the write
    // width: v = 65,534 needs 31 bits and one write, while v = 65,535 needs 33, sent as 16 zeros
    // and a 17-bit code.
    const uint64_t code = uint64_t{v} + 1;
    const int zeros = 63 - std::countl_zero(code);
    if (2 * zeros + 1 > 32) {  // prefix and code in two writes
        PutBits(zeros, 0);
        PutBits(zeros + 1, static_cast<uint32_t>(code));
    } else {
        PutBits(2 * zeros + 1, static_cast<uint32_t>(code));
    }
}

void krvCEncBitstream::MarkNalEnd() {
    const uint32_t position = GetBitPos();
    // The count, not the vector's size, says which entries are valid; slots left from an earlier
    // run are overwritten before the vector grows.
    if (static_cast<size_t>(nal_count_) < nal_ends_.size()) {
        nal_ends_[static_cast<size_t>(nal_count_)] = position;
    } else {
        nal_ends_.push_back(position);
    }
    ++nal_count_;
}

krv_result krvCEncBitstream::RemoveNalEnd(uint32_t position) {
    if (nal_count_ == 0) return KRV_ERROR(65);
    for (int32_t i = 0; i < nal_count_; ++i) {
        if (nal_ends_[static_cast<size_t>(i)] != position) continue;
        // Dropping an end joins its unit to the next one when packing: ends 80 and 160 without the
        // 80 leave one unit of 20 bytes. A position that is not found changes nothing and still
        // returns 0.
        nal_ends_.erase(nal_ends_.begin() + i);
        --nal_count_;
        break;
    }
    return 0;
}

// ---- packing

namespace {

// Copies a unit after its start code: the first two bytes as they are, then an 03 before
// each byte 00..03 that follows two written zeros. Returns the bytes written.
int32_t escape_unit(uint8_t* dst, const uint8_t* src, int32_t length) {
    int32_t out = 0;
    int zeros = 0;
    for (int32_t i = 0; i < length;) {
        // The fast copy is allowed only with no zero pending, because a zero already written could
        // form a run with the next byte that a search starting here would miss.
        if (zeros == 0 && i >= 2) {
            // Up to the next two zero bytes nothing needs an escape.
            const int32_t pair = krv_copy_to_zero_pair(src, i, length, dst + out);
            out += pair - i;
            i = pair;
            if (i >= length) break;
        }
        const uint8_t byte = src[i++];
        if (i > 2 && zeros >= 2 && byte <= 3) {
            // The count restarts before the byte itself is counted, so five zero bytes become 00
            // 00 03 00 00 03 00.
            dst[out++] = 3;
            zeros = 0;
        }
        dst[out++] = byte;
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

// The destination's size is not passed, so the caller provides for the worst case of one escape
// per two bytes: a 100-byte unit can take 4 + 100 + 49 = 153. The source and destination must not
// overlap.
krv_result krvPackNalUnits(const uint32_t* nal_ends, int32_t nal_count, uint8_t* dst, const uint8_t* data,
                           int32_t* out_length, ns_util::krvBitstreamDesc* table) {
    if (data == nullptr || dst == nullptr || out_length == nullptr) return KRV_ERROR(65);
    if (nal_ends == nullptr || nal_count <= 0) return KRV_ERROR(67);
    int32_t out = 0;
    uint32_t begin = 0;
    for (int32_t i = 0; i < nal_count; ++i) {
        // Ends are bit positions, so 80 and 240 give units of 10 and 20 bytes. An end at or before
        // the previous one yields a bare start code and no table entry.
        const uint32_t end = nal_ends[i] / 8;
        std::memcpy(dst + out, kStartCode, 4);
        out += 4;
        const int32_t written =
            end > begin ? escape_unit(dst + out, data + begin, static_cast<int32_t>(end - begin)) : 0;
        if (table != nullptr && written > 0) {
            // Entries are added after those already counted. This return leaves *out_length
            // untouched, although bytes and earlier entries have been written.
            if (table->count >= table->capacity) return KRV_ERROR(67);
            ns_util::krvNalEntry& entry = table->entries[table->count++];
            entry.data = dst + out;
            entry.length = entry.length2 = written;
        }
        out += written;
        begin = end > begin ? end : begin;
    }
    *out_length = out;
    return 0;
}

namespace {

// krvPackNalUnit's escaping, handing each output byte to `put`.
template <class Put>
void escape_one_unit(const uint8_t* src, int32_t length, Put put) {
    // Tests look at source bytes, not output. In 67 42 00 00 00 00 the fifth byte gets an 03, and
    // the sixth is then copied untested, since the two source zeros before it are separated in the
    // output.
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t byte = src[i];
        if (i >= 2 && byte <= 3 && src[i - 1] == 0 && src[i - 2] == 0) {
            put(3);
            put(byte);
            if (++i < length) put(src[i]);  // not tested: the escape broke the zero run
            continue;
        }
        put(byte);
    }
}

}  // namespace

krv_result krvPackNalUnit(uint8_t* dst, const uint8_t* src, int32_t* out_length, int32_t length) {
    if (dst == nullptr || src == nullptr || out_length == nullptr) return KRV_ERROR(65);
    if (length <= 0) return KRV_ERROR(67);
    std::memcpy(dst, kStartCode, 4);
    int32_t out = 4;
    escape_one_unit(src, length, [&](uint8_t b) { dst[out++] = b; });
    *out_length = out;
    return 0;
}

// Shares the escaping with krvPackNalUnit, so the size matches what that writes and can be used to
// allocate its destination. 67 00 00 01 gives 4 + 4 + 1 = 9.
int32_t krvPackedNalUnitSize(const uint8_t* src, int32_t length) {
    int32_t out = 4;
    escape_one_unit(src, length, [&](uint8_t) { ++out; });
    return out;
}

}  // namespace ns_avc
