// Memory for the codec's SIMD kernels: every block starts on a 32-byte boundary. A block is
// one malloc of size + 47 bytes; the raw pointer is kept in the pointer-sized word just
// before the returned address (which freeing reads), and the raw block's first two 32-bit
// words may carry an owner and a tag naming the allocation site (200 pooled picture
// buffers, 211 a picture record's buffer, 232 worker records) for a debugger to find. The
// returned address is at least 16 bytes past the raw start, so the two never overlap.
// Also a few small fill, copy and compare helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace ns_util {

inline constexpr size_t kKrvAlignment = 32;

// Null when memory is exhausted. Header words are written only when owner or tag is not
// 0; owner is stored as its low 32 bits.
void* krv_aligned_malloc(size_t size, uintptr_t owner, int tag);
void* krv_aligned_calloc(size_t size, uintptr_t owner, int tag);  // zero-filled
void krv_aligned_free(void* block);                               // null is allowed

// `count` elements of T in one block from krv_aligned_malloc without an owner.
template <class T>
T* krv_aligned_array(int64_t count, int tag) {
    return static_cast<T*>(krv_aligned_malloc(size_t(count) * sizeof(T), 0, tag));
}

// Test-only: the n-th krv_aligned_malloc or krv_aligned_calloc from now returns null, once;
// 0 cancels. Lets tests reach every owner's allocation-failure path.
void krv_aligned_malloc_fail_nth(int n);

// Base of codec objects that live in aligned codec memory: `new (std::nothrow)` gives null
// when krv_aligned_malloc does, and deleting through any base frees it the same way.
struct krv_aligned_object {
    static void* operator new(size_t size, const std::nothrow_t&) noexcept {
        return krv_aligned_malloc(size, 0, 0);
    }
    static void operator delete(void* block) noexcept { krv_aligned_free(block); }
    static void operator delete(void* block, const std::nothrow_t&) noexcept { krv_aligned_free(block); }
};

// Owned codec objects and arrays, as std::make_unique makes them but null when memory is
// exhausted: the codec answers that with its own result code, never with an exception. A
// krv_aligned_object lands in aligned codec memory, so a failing krv_aligned_malloc (the
// test hook above) reaches its owner's failure path too.
template <class T, class... Args>
std::unique_ptr<T> krv_make_unique(Args&&... args) {
    return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}
// `count` value-initialised elements (zeroes for numbers and plain records).
template <class T>
std::unique_ptr<T[]> krv_make_unique_array(size_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}
// `count` default-initialised elements, for storage written before it is read.
template <class T>
std::unique_ptr<T[]> krv_make_unique_for_overwrite(size_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

constexpr uint32_t krv_round_up_32(uint32_t n) {
    return (n + 31) & ~31u;
}
constexpr bool krv_is_power_of_two(uint32_t n) {
    return (n & (n - 1)) == 0;  // also for 0
}

// Fills length bytes with the low byte of value (two argument orders, the same work).
void krv_memset(int value, void* destination, size_t length);
void krv_memset(void* destination, int value, size_t length);
void krv_memset_plain(void* destination, int value, size_t length);
// Fills whole 16-byte groups with the low byte of value until at least count bytes are
// filled: the destination must hold count rounded up to 16.
void krv_fill16(int value, void* destination, size_t count);
void krv_memcpy8(void* destination, const void* source, size_t count);
// Copies and returns the destination. With a null source the destination is zero-filled
// instead; a null pointer sets errno to EINVAL, is traced as an error and returns null.
void* krv_memcpy_checked(void* destination, const void* source, size_t length);
int krv_memcmp(const void* first, const void* second, size_t count);  // -1, 0 or 1

}  // namespace ns_util
