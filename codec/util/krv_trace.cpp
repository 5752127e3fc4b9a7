#include "codec/util/krv_trace.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace ns_util {

krvITraceCallBack* g_krvTraceSink = nullptr;
uint32_t g_krvTraceMask = 0;

namespace {

constexpr int kLast = kKrvTraceLineBytes - 1;

bool passes(int level) {
    return g_krvTraceSink != nullptr && (static_cast<uint32_t>(level) & g_krvTraceMask) != 0;
}

// Formats into the whole line buffer. The count is that of the full text (vsnprintf tells
// what it would have written), so any count that reaches the last byte means the text was
// cut: the line is then the first 2047 characters. Returns the characters kept.
int format_line(char* line, const char* format, va_list args) {
    const int n = std::vsnprintf(line, kKrvTraceLineBytes, format, args);
    if (n < 0 || n >= kLast) {
        if (n < 0) line[0] = '\0';
        line[kLast] = '\0';
        return kLast;
    }
    return n;
}

}  // namespace

void krv_set_trace(uint32_t mask, krvITraceCallBack* sink) {
    g_krvTraceSink = sink;
    g_krvTraceMask = mask;
}

void krv_trace(int level, const char* format, ...) {
    if (!passes(level)) return;
    char line[kKrvTraceLineBytes];
    va_list args;
    va_start(args, format);
    const int n = format_line(line, format, args);
    va_end(args);
    g_krvTraceSink->OnTrace(level, line, n + 1);
}

void krv_trace_obj(int level, const void* object, const char* format, ...) {
    if (!passes(level)) return;
    krvITraceCallBack* sink = g_krvTraceSink;
    char line[kKrvTraceLineBytes];
    va_list args;
    va_start(args, format);
    int n = format_line(line, format, args);
    va_end(args);
    if (n < kLast) {
        // Addresses as full-width hexadecimal, as the codec's other tools print them.
        const size_t room = static_cast<size_t>(kKrvTraceLineBytes - n);
        const int m = std::snprintf(line + n, room, " trace=0x%016" PRIXPTR ", this=0x%016" PRIXPTR,
                                    reinterpret_cast<uintptr_t>(sink), reinterpret_cast<uintptr_t>(object));
        if (m < 0 || static_cast<size_t>(m) >= room) {
            line[kLast] = '\0';
            n = kLast;
        } else {
            n += m;
        }
    }
    sink->OnTrace(level, line, n + 1);
}

krv_result krvCNativeTrace::OnTrace(int level, const char* text, int length) {
    if (text == nullptr || length == 0) return krv_rc::trace_no_text;
    const char* format;
    switch (level) {
        case krv_trace_level::debug:
            format = "[Krovan][DEBUG] %s\n";
            break;
        case krv_trace_level::warning:
            format = "[Krovan][WARNING] %s\n";
            break;
        case krv_trace_level::error:
            format = "[Krovan][ERROR] %s\n";
            break;
        case krv_trace_level::server:
            format = "[Krovan][SERVER] %s\n";
            break;
        default:
            format = "[Krovan][INFO] %s\n";
            break;
    }
    std::printf(format, text);
    return krv_rc::ok;
}

}  // namespace ns_util
