// The two things every part of the video framework speaks: 16-byte identifiers (of
// interfaces and of frame keys) and 32-bit result codes.
#pragma once

#include <cstdint>
#include <cstring>

namespace Corvane {

// Result codes: negative (as signed numbers) are failures, 0 and 1 successes.
inline constexpr int32_t CORVANE_OK = 0;
inline constexpr int32_t CORVANE_FALSE = 1;  // success, nothing done
inline constexpr int32_t CORVANE_E_FAIL = static_cast<int32_t>(0x80000001);
inline constexpr int32_t CORVANE_E_OUTOFMEMORY = static_cast<int32_t>(0x80000002);
inline constexpr int32_t CORVANE_E_INVALIDARG = static_cast<int32_t>(0x80000003);
inline constexpr int32_t CORVANE_E_NOTIMPL = static_cast<int32_t>(0x80000004);
inline constexpr int32_t CORVANE_E_NOINTERFACE = static_cast<int32_t>(0x80000005);
inline constexpr int32_t CORVANE_E_POINTER = static_cast<int32_t>(0x80000006);
inline constexpr int32_t CORVANE_E_NOTINITIALIZED = static_cast<int32_t>(0x80000007);
inline constexpr int32_t CORVANE_E_ALREADY = static_cast<int32_t>(0x80000101);
inline constexpr int32_t CORVANE_E_KEYNOTFOUND = static_cast<int32_t>(0x80000201);
inline constexpr int32_t CORVANE_E_TYPEMISMATCH = static_cast<int32_t>(0x80000202);
inline constexpr int32_t CORVANE_E_BUFFERTOOSMALL = static_cast<int32_t>(0x80000203);

// An interface id or frame key with the layout of a GUID, written {d1-d2-d3-d4[0..1]-d4[2..7]}.
struct TVNGUID {
    uint32_t d1;
    uint16_t d2;
    uint16_t d3;
    uint8_t d4[8];
};
static_assert(sizeof(TVNGUID) == 16);

// Ids compare as four 32-bit words.
inline bool IsEqualTvnGuid(const TVNGUID& a, const TVNGUID& b) {
    uint32_t wa[4], wb[4];
    std::memcpy(wa, &a, sizeof wa);
    std::memcpy(wb, &b, sizeof wb);
    return wa[0] == wb[0] && wa[1] == wb[1] && wa[2] == wb[2] && wa[3] == wb[3];
}

}  // namespace Corvane
