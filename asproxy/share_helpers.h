// Small helpers of the share receiver: UTF-16 to UTF-8 text and the byte-count forms of both
// conversions, an affine transform of a point, the owner-thread test and a near-equality of
// floats. They keep no state.
#pragma once

#include <cstdint>

#include "asproxy/common/text_helpers.h"
#include "common/platform/util/ref_count.h"

// A NUL-terminated UTF-16 text as UTF-8 bytes, the NUL included; the same rules as
// utf8_to_utf16 (a lone surrogate becomes U+FFFD). The second entry point behaves the same.
int32_t utf16_to_utf8(char* buffer, int32_t capacity, const char16_t* text);
int32_t utf16_to_utf8_bytes(char* buffer, int32_t capacity, const char16_t* text);

// utf8_to_utf16 with the capacity and the answer in bytes: the capacity is halved (an odd
// last byte is never written), so below 2 bytes it is a size query.
uint32_t utf8_to_utf16_bytes(char16_t* buffer, uint32_t capacity, const char* text);

// Six floats m11, m12, m21, m22, dx, dy: (x, y) becomes (x m11 + y m21 + dx, x m12 + y m22 + dy).
struct affine_matrix_t {
    float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
};
void transform_point_affine(float* x, float* y, const affine_matrix_t& m);

// 1 when the calling thread is the one that made the object, else 0.
int is_owner_thread(const tvn::thread_checker& object);

// |a - b| < 0.01, the difference taken in single precision; false with a NaN.
bool float_near(float a, float b);
