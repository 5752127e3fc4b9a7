/*
 * Hands out heap blocks on 32-byte boundaries by allocating extra room and keeping malloc's own
 * pointer in front of the returned address, where krv_aligned_free picks it up; that call needs
 * exactly the address handed out. The zero-filling variant goes through the plain one, so both
 * share one atomic failure countdown. The fill, copy and compare helpers do not depend on the
 * allocator.
 */
#include "codec/util/krv_memory.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "codec/util/krv_trace.h"

namespace ns_util {

namespace {

constexpr size_t kSlack = kKrvAlignment + 15;  // raw + 47, rounded down, is ≥ raw + 16

void** back_pointer(void* block) {
    return static_cast<void**>(block) - 1;
}

// The repeated byte of value, as a 64-bit pattern.
uint64_t byte_pattern(int value) {
    return 0x0101010101010101ull * static_cast<uint8_t>(value);
}

void invalid_parameter(const char* what) {
    errno = EINVAL;
    krv_trace(krv_trace_level::error, "krv_memcpy_checked: invalid parameter: %s", what);
}

std::atomic<int> g_fail_countdown{0};

// Takes one step off the countdown and is true for the call that brings it from 1 to 0: after a
// store of 3, two calls pass and the third fails. A failed exchange reloads left, so racing
// threads each take a different step.
bool injected_failure() {
    int left = g_fail_countdown.load(std::memory_order_relaxed);
    while (left > 0)
        if (g_fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return left == 1;
    return false;
}

}  // namespace

void krv_aligned_malloc_fail_nth(int n) {
    g_fail_countdown.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

void* krv_aligned_malloc(size_t size, uintptr_t owner, int tag) {
    // The size test keeps the sum below from wrapping; as it comes first, an oversized request
    // leaves the countdown untouched.
    if (size > SIZE_MAX - kSlack || injected_failure()) return nullptr;
    uint8_t* raw = static_cast<uint8_t*>(std::malloc(size + kSlack));
    if (raw == nullptr) return nullptr;
    // Raw 0x1010 plus 47 is 0x103F, rounded down to 0x1020, 16 bytes on. The shift is never more
    // than 47, so size bytes still fit behind it.
    void* block = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(raw) + kSlack) & ~(kKrvAlignment - 1));
    *back_pointer(block) = raw;
    if (owner != 0 || tag != 0) {
        const uint32_t words[2] = {static_cast<uint32_t>(owner), static_cast<uint32_t>(tag)};
        std::memcpy(raw, words, sizeof words);
    }
    return block;
}

void* krv_aligned_calloc(size_t size, uintptr_t owner, int tag) {
    void* block = krv_aligned_malloc(size, owner, tag);
    if (block != nullptr) std::memset(block, 0, size);
    return block;
}

void krv_aligned_free(void* block) {
    if (block != nullptr) std::free(*back_pointer(block));
}

void krv_memset(int value, void* destination, size_t length) {
    uint8_t* d = static_cast<uint8_t*>(destination);
    // A power of two above 8 is a multiple of 16, so the loop below ends exactly at length;
    // lengths such as 1 or 24 go to memset.
    if (length >= 2 && (length & (length - 1)) == 0) {
        // Powers of two as whole stores: one for 2, 4 and 8 bytes, 16-byte groups above.
        const uint64_t pattern = byte_pattern(value);
        if (length <= 8) {
            std::memcpy(d, &pattern, length);
            return;
        }
        for (size_t at = 0; at < length; at += 16) {
            std::memcpy(d + at, &pattern, 8);
            std::memcpy(d + at + 8, &pattern, 8);
        }
        return;
    }
    if (length > 0) std::memset(d, value, length);
}

void krv_memset(void* destination, int value, size_t length) {
    krv_memset(value, destination, length);
}

void krv_memset_plain(void* destination, int value, size_t length) {
    if (length == 0) return;
    std::memset(destination, value, length);
}

// A count of 20 writes 32 bytes; 0 writes none.
void krv_fill16(int value, void* destination, size_t count) {
    std::memset(destination, value, (count + 15) & ~size_t(15));
}

void krv_memcpy8(void* destination, const void* source, size_t count) {
    uint8_t* d = static_cast<uint8_t*>(destination);
    const uint8_t* s = static_cast<const uint8_t*>(source);
    size_t at = 0;
    for (; at + 8 <= count; at += 8)
        std::memcpy(d + at, s + at, 8);
    for (; at < count; ++at)
        d[at] = s[at];
}

void* krv_memcpy_checked(void* destination, const void* source, size_t length) {
    // Tested before the pointers, so a zero length succeeds even with null ones and leaves errno
    // alone.
    if (length == 0) return destination;
    if (destination == nullptr) {
        invalid_parameter("null destination");
        return nullptr;
    }
    if (source == nullptr) {
        std::memset(destination, 0, length);
        invalid_parameter("null source");
        return nullptr;
    }
    std::memcpy(destination, source, length);
    return destination;
}

int krv_memcmp(const void* first, const void* second, size_t count) {
    if (count == 0) return 0;
    // memcmp promises only the sign of its result, hence the reduction to -1, 0 or 1.
    const int c = std::memcmp(first, second, count);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace ns_util
