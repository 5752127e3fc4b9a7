// The static Huffman code that cursor payloads may be compressed with, in both directions,
// for memory buffers and for files, and the big-endian byte stream the cursor messages are
// read with.
//
// Stream: N (code entries) and S (bytes before coding) as 32-bit big-endian values; N
// entries in ascending symbol order (symbol, code length n in bits, (n + 7) / 8 code bytes);
// then the codes of the S bytes one after another. Bit i of a code and the k-th bit of the
// coded data sit in byte i / 8 (k / 8) at bit i % 8 (k % 8) from the least significant:
// bit 0 of a code is the branch taken at the root.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Corvane {

// A decoder produces at most this many bytes: far above a 256 x 256 colour cursor with its
// mask, and far below what a peer could make a receiver allocate otherwise.
inline constexpr uint32_t kHuffMaxDecodedBytes = 1u << 20;

struct HuffCode {
    uint8_t length = 0;    // bits; a tree of one leaf gives it 0
    uint8_t bits[32] = {};  // bit i at byte i / 8, bit i % 8
};

// The codes of the byte values that occur, from their counts: leaves sorted by ascending
// count, the two smallest merged (the first as the zero branch) until one root remains.
// Values that do not occur keep length 0 and are not in the table; false for no values.
bool HuffBuildCodes(const uint32_t (&counts)[256], HuffCode (&codes)[256], bool (&present)[256]);

// 0, or 1 when the output cannot be grown.
int HuffEncodeBuffer(const uint8_t* input, uint32_t length, std::vector<uint8_t>* out);
// 0, or 1 for a truncated or inconsistent header or table (every read of them must end
// before the last input byte), S above kHuffMaxDecodedBytes, a code through a leaf, or data
// taking a missing branch; *out is then empty. Data that ends before S symbols gives the
// shorter output with 0.
int HuffDecodeBuffer(const uint8_t* input, uint32_t length, std::vector<uint8_t>* out);
// The same from one open file into another: 0, or 1 when the output cannot be written
// (encoder) or the header is bad (decoder). The decoder's table may end at the file's end.
int HuffEncodeFile(std::FILE* input, std::FILE* output);
int HuffDecodeFile(std::FILE* input, std::FILE* output);

// The bytes of n bits, and the n-th bit of a byte array (least significant first).
inline uint32_t HuffBytesForBits(uint32_t bits) {
    return (bits + 7) / 8;
}
inline bool HuffGetBit(const uint8_t* bytes, uint32_t n) {
    return ((bytes[n / 8] >> (n % 8)) & 1) != 0;
}
inline uint32_t HuffSwap32(uint32_t v) {
    return __builtin_bswap32(v);
}

// A cursor over a byte buffer. Multi-byte values travel big-endian unless the native-order
// flag is set; bytes and byte ranges are copied as they are; every access advances the
// position. It checks no bounds: readers check lengths before they read.
class ByteStream {
public:
    ByteStream(uint8_t* data, bool nativeOrder = false) : m_data(data), m_nativeOrder(nativeOrder) {}
    ByteStream(const uint8_t* data, bool nativeOrder = false)
        : m_data(const_cast<uint8_t*>(data)), m_nativeOrder(nativeOrder) {}

    uint32_t Position() const { return m_position; }
    // Moves to `position` and answers the old one.
    uint32_t SetPosition(uint32_t position) {
        const uint32_t old = m_position;
        m_position = position;
        return old;
    }

    uint8_t ReadUInt8() { return m_data[m_position++]; }
    void WriteUInt8(uint8_t v) { m_data[m_position++] = v; }
    void ReadBytes(void* out, uint32_t length) {
        std::memcpy(out, m_data + m_position, length);
        m_position += length;
    }
    void WriteBytes(const void* in, uint32_t length) {
        std::memcpy(m_data + m_position, in, length);
        m_position += length;
    }
    uint16_t ReadUInt16() { return Read<uint16_t>(); }
    uint32_t ReadUInt32() { return Read<uint32_t>(); }
    uint64_t ReadUInt64() { return Read<uint64_t>(); }
    float ReadFloat() { return Read<float>(); }
    double ReadDouble() { return Read<double>(); }
    void WriteUInt16(uint16_t v) { Write(v); }
    void WriteUInt32(uint32_t v) { Write(v); }
    void WriteUInt64(uint64_t v) { Write(v); }
    void WriteFloat(float v) { Write(v); }
    void WriteDouble(double v) { Write(v); }

private:
    template <class T>
    T Read() {
        uint8_t bytes[sizeof(T)];
        ReadBytes(bytes, sizeof bytes);
        if (!m_nativeOrder) Reverse(bytes);
        T v;
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }
    template <class T>
    void Write(T v) {
        uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof bytes);
        if (!m_nativeOrder) Reverse(bytes);
        WriteBytes(bytes, sizeof bytes);
    }
    template <size_t N>
    static void Reverse(uint8_t (&bytes)[N]) {
        for (size_t i = 0; i < N / 2; ++i) {
            const uint8_t t = bytes[i];
            bytes[i] = bytes[N - 1 - i];
            bytes[N - 1 - i] = t;
        }
    }

    uint8_t* m_data;
    uint32_t m_position = 0;
    bool m_nativeOrder;
};

}  // namespace Corvane
