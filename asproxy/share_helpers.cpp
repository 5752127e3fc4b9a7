/*
 * Conversions and small tests for the share receiver, where the byte-count text functions only
 * forward or rescale, leaving the buffer rules to the conversions they call.
 */
#include "asproxy/share_helpers.h"

#include <cmath>
#include <cstring>
#include <string>

#include "common/platform/util/thread_base.h"
#include "common/platform/util/wide_mb.h"

int32_t utf16_to_utf8(char* buffer, int32_t capacity, const char16_t* text) {
    if (text == nullptr) return 0;
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    std::string bytes;
    // Taking the terminator into the view makes it part of the count: "ab" gives 3 and an empty
    // text 1, while a null text gives 0.
    tvn::utf16_to_utf8(std::u16string_view(text, length + 1), bytes);  // with the NUL
    const auto count = static_cast<int32_t>(bytes.size());
    if (buffer == nullptr || capacity <= 0) return count;
    // A buffer that is too short stays untouched and yields 0, never a truncated text.
    if (capacity < count) return 0;
    std::memcpy(buffer, bytes.data(), bytes.size());
    return count;
}

int32_t utf16_to_utf8_bytes(char* buffer, int32_t capacity, const char16_t* text) {
    return utf16_to_utf8(buffer, capacity, text);
}

uint32_t utf8_to_utf16_bytes(char16_t* buffer, uint32_t capacity, const char* text) {
    const uint32_t units = capacity / 2;
    const int32_t count =
        utf8_to_utf16(buffer, units > INT32_MAX ? INT32_MAX : static_cast<int32_t>(units), text);
    return static_cast<uint32_t>(count) * 2;
}

void transform_point_affine(float* x, float* y, const affine_matrix_t& m) {
    // Both inputs are copied first because the new x is stored before y is computed from the old
    // one.
    const float x0 = *x, y0 = *y;
    *x = (x0 * m.m11 + y0 * m.m21) + m.dx;
    *y = (x0 * m.m12 + y0 * m.m22) + m.dy;
}

int is_owner_thread(const tvn::thread_checker& object) {
    return object.thread_id() == tvn::calling_thread_id() ? 1 : 0;
}

bool float_near(float a, float b) {
    const float difference = a - b;
    return std::fabs(static_cast<double>(difference)) < 0.01;
}
