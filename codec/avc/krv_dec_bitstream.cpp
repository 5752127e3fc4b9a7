#include "codec/avc/krv_dec_bitstream.h"

#include <emmintrin.h>

#include <bit>
#include <cstring>

namespace ns_avc {

namespace {

constexpr krv_short_golomb_t make_short_golomb() {
    krv_short_golomb_t t{};
    for (uint32_t top = 0; top < 512; ++top) {
        const int zeros = std::countl_zero(top << 23);
        if (zeros > 4) continue;  // longer codes take the long path
        const uint32_t code = (top >> (8 - 2 * zeros)) - 1;
        t.length[top] = static_cast<uint8_t>(2 * zeros + 1);
        t.ue[top] = static_cast<uint8_t>(code);
        t.se[top] = static_cast<int8_t>(code & 1 ? static_cast<int>((code + 1) / 2) : -static_cast<int>(code / 2));
    }
    return t;
}

}  // namespace

constinit const krv_short_golomb_t g_krvShortGolomb = make_short_golomb();

// ---- reader

krvCDecBitstream::krvCDecBitstream(const uint8_t* data, int32_t length, krv_result* code) {
    *code = data ? 0 : KRV_ERROR(65);
    Init(data, data ? length : 0);
}

std::unique_ptr<krvCDecBitstream> krvCDecBitstream::Create(const uint8_t* data, int32_t length) {
    if (data == nullptr) return nullptr;
    auto reader = std::make_unique<krvCDecBitstream>();
    reader->Init(data, length);
    return reader;
}

krv_result krvCDecBitstream::Init(const uint8_t* data, int32_t length) {
    data_ = data;
    length_ = data && length > 0 ? length : 0;
    cache_ = LoadWord(0);
    count_ = 64;
    next_ = 8;
    return 0;
}

uint64_t krvCDecBitstream::LoadWord(int32_t at) const {
    if (at >= 0 && at <= length_ - 8) return LoadFast(at);
    uint64_t word = 0;
    for (int32_t i = 0; i < 8; ++i) {
        word <<= 8;
        if (at + i >= 0 && at + i < length_) word |= data_[at + i];
    }
    return word;
}

int krvCDecBitstream::CountLongPrefix(int limit) {
    int zeros = 0;
    while (zeros < limit) {
        const int top = LeadingZeros16();
        const int take = top < limit - zeros ? top : limit - zeros;
        if (take == 0) break;
        SkipBits(take);
        zeros += take;
        if (top < 16) break;  // the one bit is next
    }
    return zeros;
}

uint32_t krvCDecBitstream::ReadLongBits(int n) {
    if (n == 0) return 0;
    if (n <= 16) return ReadBits(n);
    const uint32_t high = ReadBits(n - 16);
    return high << 16 | ReadBits(16);
}

uint32_t krvCDecBitstream::ReadUeLong() {
    if (cache_ >= kShortCodes) return ReadUe();
    const int zeros = CountLongPrefix(31);
    if (zeros > 30) return kBadUe;
    SkipBits(1);
    return (1u << zeros) + ReadLongBits(zeros) - 1;
}

int32_t krvCDecBitstream::ReadSeLong() {
    const uint32_t code = ReadUeLong();
    if (code == kBadUe) return kBadSe;
    return code & 1 ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
}

uint32_t krvCDecBitstream::ReadExpGolombK(int k, int* bits) {
    const int zeros = CountLongPrefix(32);
    const int n = k + zeros;
    if (zeros > 31 || n > 31) {
        *bits = kBadCodeBits;
        return kBadUe;
    }
    SkipBits(1);
    const uint32_t suffix = ReadLongBits(n);
    *bits = zeros + n + 1;
    return (1u << n) - (1u << k) + suffix;
}

int krvCDecBitstream::MoreRbspData() const {
    const int64_t left = BitsLeft();
    if (left <= 0) return 0;
    if (left > 8) return 1;
    const int n = static_cast<int>(left);
    return ShowBits(n) == 1u << (n - 1) ? 0 : 1;
}

void krvCDecBitstream::SetCache(uint32_t value, int n) {
    if (n <= 0) {
        cache_ = 0;
        count_ = 0;
    } else {
        count_ = n >= 32 ? 32 : n;
        cache_ = static_cast<uint64_t>(value) << (64 - count_);
    }
    if (count_ < 32) Refill();
}

void krvCDecBitstream::SeekBits(int64_t position) {
    // Positions past the data keep reading zeros; the bound only keeps the offsets in range.
    const int64_t limit = (static_cast<int64_t>(length_) + 64) * 8;
    if (position < 0) position = 0;
    if (position > limit) position = limit;
    const int32_t byte = static_cast<int32_t>(position >> 3);
    cache_ = LoadWord(byte);
    count_ = 64;
    next_ = byte + 8;
    Consume(static_cast<int>(position & 7));
}

// ---- conversions

// Sixteen positions at a time, copying as it looks: a position starts a pair where both it
// and the next byte are zero (SSE2 is part of x86-64, so there is no other form to choose).
// A block is stored whole even when a pair starts inside it; the caller's destination has
// room for it, since the bytes after the pair follow anyway.
int32_t krv_copy_to_zero_pair(const uint8_t* src, int32_t at, int32_t length, uint8_t* dst) {
    const __m128i zero = _mm_setzero_si128();
    const int32_t start = at;
    while (at + 65 <= length) {  // four blocks a round: one branch for 64 bytes
        __m128i any = zero;
        for (int k = 0; k < 64; k += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + k));
            const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + k + 1));
            any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(x, zero), _mm_cmpeq_epi8(x1, zero)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (at - start) + k), x);
        }
        if (_mm_movemask_epi8(any) != 0) break;  // found by the loop below
        at += 64;
    }
    while (at + 17 <= length) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 1));
        const int pairs = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, zero), _mm_cmpeq_epi8(next, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (at - start)), here);
        if (pairs != 0) return at + std::countr_zero(static_cast<uint32_t>(pairs));
        at += 16;
    }
    for (; at < length; ++at) {
        if (src[at] == 0 && at + 1 < length && src[at + 1] == 0) return at;
        dst[at - start] = src[at];
    }
    return length;
}

namespace {

// Copies the bytes before the next two zero bytes, where neither an emulation-prevention
// byte nor a start code can be: false when that took the rest of the source.
bool copy_up_to_zero_pair(const uint8_t* src, int32_t length, int32_t* in, uint8_t* dst, int32_t* out) {
    const int32_t pair = krv_copy_to_zero_pair(src, *in, length, dst + *out);
    *out += pair - *in;
    *in = pair;
    return pair < length;
}

int32_t strip_trailing_zeros(const uint8_t* dst, int32_t length) {
    while (length > 0 && dst[length - 1] == 0)
        --length;
    return length;
}

}  // namespace

krv_result krvEbspToRbsp(uint8_t* dst, const uint8_t* src, int32_t* out_length, int32_t src_length, int mode) {
    if (dst == nullptr || src == nullptr || out_length == nullptr) return KRV_ERROR(65);
    if (src_length <= 0) return KRV_ERROR(67);
    int32_t in = 0;
    int32_t out = 0;
    int zeros = 0;
    while (in < src_length) {
        if (zeros == 0 && !copy_up_to_zero_pair(src, src_length, &in, dst, &out)) break;
        const uint8_t byte = src[in++];
        if (zeros == 2 && byte == 0x03) {
            zeros = 0;
            continue;
        }
        dst[out++] = byte;
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    *out_length = mode == 2 ? strip_trailing_zeros(dst, out) : out;
    return 0;
}

krv_result krvExtractNalRbsp(const uint8_t* src, uint8_t* dst, int32_t* out_length, int32_t* consumed,
                             int32_t src_length, int mode) {
    if (src == nullptr || dst == nullptr || out_length == nullptr || consumed == nullptr) return KRV_ERROR(65);
    if (src_length <= 0) return KRV_ERROR(67);
    int32_t in = 0;
    int32_t out = 0;
    int zeros = 0;
    int32_t zeros_from = 0;  // where the current run of zero bytes began
    *consumed = src_length;
    while (in < src_length) {
        if (zeros == 0 && !copy_up_to_zero_pair(src, src_length, &in, dst, &out)) break;
        const uint8_t byte = src[in++];
        if (zeros >= 2 && byte == 0x01) {
            out -= zeros;  // the start code's zeros are not part of any unit
            if (zeros_from != 0) {
                *consumed = in;
                break;
            }
            zeros = 0;
            continue;
        }
        if (zeros == 2 && byte == 0x03) {
            zeros = 0;
            continue;
        }
        dst[out++] = byte;
        if (byte != 0) {
            zeros = 0;
        } else if (zeros++ == 0) {
            zeros_from = in - 1;
        }
    }
    *out_length = mode == 2 ? strip_trailing_zeros(dst, out) : out;
    return 0;
}

}  // namespace ns_avc
