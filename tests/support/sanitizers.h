// Whether this test build runs under a sanitizer, for tests that scale their work down where
// every memory access costs ten to a hundred times as much.
#pragma once

#if defined(__has_feature)
#define MIRAVON_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define MIRAVON_TEST_HAS_FEATURE(x) 0
#endif

namespace miravon::test {

#if defined(__SANITIZE_ADDRESS__) || MIRAVON_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || MIRAVON_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace miravon::test
