// Multi-byte fields of records that cross a process, a file or the wire, read and written
// byte by byte in the order the record defines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvn {

template <class T>
inline void store_be(uint8_t* out, T v) {
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(v);
        v = static_cast<T>(v >> 8);
    }
}

template <class T>
inline T load_be(const uint8_t* in) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<T>((v << 8) | in[i]);
    return v;
}

inline uint16_t load_be16(const uint8_t* in) {
    return load_be<uint16_t>(in);
}
inline uint32_t load_be32(const uint8_t* in) {
    return load_be<uint32_t>(in);
}
inline uint64_t load_be64(const uint8_t* in) {
    return load_be<uint64_t>(in);
}

template <class T>
inline T load_le(const uint8_t* in) {
    T v = 0;
    for (size_t i = sizeof(T); i-- > 0;)
        v = static_cast<T>((v << 8) | in[i]);
    return v;
}

// The eight bytes of value in reverse order: a 64-bit field between network and host order.
constexpr uint64_t bswap64(uint64_t value) {
    return __builtin_bswap64(value);
}

}  // namespace tvn
