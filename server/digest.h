// Message digests over several byte strings in a row, through OpenSSL's EVP interface. The
// pairing code hashes concatenations (a label and a key, R | A | message ...) without
// building them in a buffer first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

using byte_span = std::span<const uint8_t>;

// The hash selectors of the pairing engine.
enum hash_selector : int {
    hash_sha1 = 0,
    hash_sha224 = 1,
    hash_sha256 = 2,
    hash_sha384 = 3,
    hash_sha512 = 4
};

inline constexpr size_t kMaxDigestBytes = 64;

// Digest length in bytes, 0 for a selector that names no hash.
size_t digest_size(int selector);

// H(parts[0] | parts[1] | ...) into `out` (room for digest_size bytes); false for an unknown
// selector or a failure of the library.
bool digest(int selector, std::initializer_list<byte_span> parts, uint8_t* out);

// SHA-512 of the concatenated parts; false only when the library fails.
bool sha512(std::initializer_list<byte_span> parts, uint8_t out[64]);

// The first 16 bytes of the SHA-512 of the concatenated parts (the pairing steps' AES keys
// and IVs); false only when the library fails.
bool sha512_16(std::initializer_list<byte_span> parts, uint8_t out[16]);

// The bytes of a text, without terminator, for hashing.
inline byte_span text_bytes(const char* text, size_t length) {
    return {reinterpret_cast<const uint8_t*>(text), length};
}

// Appends the 32 hexadecimal characters of the MD5 digest (RFC 1321) of the bytes to `out`,
// two per byte in byte order, upper-case or lower-case. Nothing is appended when the library
// fails.
void md5_hex_append(std::string* out, const void* data, size_t length, bool upper);
