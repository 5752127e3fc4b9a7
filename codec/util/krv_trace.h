// The codec's trace: one process-wide sink chosen by the library's user, and a level mask
// that says which lines reach it. Lines are formatted on the caller's stack, at most 2047
// characters, and handed over NUL-terminated with their length (terminator included).
#pragma once

#include <cstdint>

#include "codec/util/krv_result.h"

// What the library's user implements to receive trace lines. Called from every codec
// thread, possibly at once.
class krvITraceCallBack {
public:
    virtual ~krvITraceCallBack() = default;
    // level: one bit of the mask; length: bytes of text including its terminator.
    virtual ns_util::krv_result OnTrace(int level, const char* text, int length) = 0;
};

namespace ns_util {

// Trace levels, the bits of the mask.
namespace krv_trace_level {
inline constexpr int debug = 1;
inline constexpr int info = 2;
inline constexpr int warning = 4;
inline constexpr int error = 8;
inline constexpr int server = 16;
}  // namespace krv_trace_level

// Set before tracing starts and read without a lock.
extern krvITraceCallBack* g_krvTraceSink;
extern uint32_t g_krvTraceMask;

inline constexpr int kKrvTraceLineBytes = 2048;

void krv_set_trace(uint32_t mask, krvITraceCallBack* sink);
// Nothing happens without a sink or when the level is masked out. A longer line is cut to
// 2047 characters.
void krv_trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same, followed by " trace=0x…, this=0x…" (the sink's and the object's addresses) as
// far as it fits.
void krv_trace_obj(int level, const void* object, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The library's own sink: prints each line to standard output behind a level prefix
// ("[Krovan][ERROR] …").
class krvCNativeTrace : public krvITraceCallBack {
public:
    krv_result OnTrace(int level, const char* text, int length) override;  // 0 or trace_no_text
};

}  // namespace ns_util
