/*
 * Filters trace lines, log lines and events by bit masks and hands them to three independently
 * installed observers. Each setter stores its masks before publishing the observer pointer with
 * release order, and the entry points load that pointer with acquire order, so whoever sees an
 * observer also sees the masks set with it. Filtering comes before formatting, so a disabled line
 * costs a few loads. Text is built on the caller's stack and is valid only during the observer's
 * call.
 */
#include "source/corvane_trace.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace Corvane {

namespace {

// Installed before the framework starts and removed after it stops, so no line is traced
// while they change; atomics only keep the compiler from assuming otherwise.
std::atomic<ITraceObserver*> g_traceObserver{nullptr};
std::atomic<uint32_t> g_traceModuleMask{0};
std::atomic<uint32_t> g_traceLevelMask{0};
std::atomic<ITraceLogObserver*> g_logObserver{nullptr};
std::atomic<uint32_t> g_logLevelMask{0};
std::atomic<ITraceEventObserver*> g_eventObserver{nullptr};
std::atomic<uint32_t> g_eventKindMask{0};

constexpr uint32_t kMaxText = kTraceBufferBytes - 1;

// Returns the observer only if module and level each share a bit with their mask. Both are tested
// as bits, not compared as numbers: level 4 passes a level mask of 6, level 1 does not.
ITraceObserver* TraceTarget(uint32_t module, uint32_t level) {
    ITraceObserver* observer = g_traceObserver.load(std::memory_order_acquire);
    if (observer == nullptr || (module & g_traceModuleMask.load(std::memory_order_relaxed)) == 0 ||
        (level & g_traceLevelMask.load(std::memory_order_relaxed)) == 0)
        return nullptr;
    return observer;
}

// Formats with truncation; the length of the text in the buffer.
uint32_t FormatInto(char* buffer, uint32_t size, const char* format, va_list args) {
    // vsnprintf returns the length the whole text would have had. A 3000-character line in a
    // 2048-byte buffer yields 3000, which is reported as 2047; a formatting error becomes an empty
    // string.
    const int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<uint32_t>(n) < size ? static_cast<uint32_t>(n) : size - 1;
}

}  // namespace

// Resets both masks, so a narrower choice through SetTraceMasks has to follow this call, not
// precede it.
void SetTraceObserver(ITraceObserver* observer) {
    SetTraceMasks(0xFFFFFFFF, 0xFFFFFFFF);
    g_traceObserver.store(observer, std::memory_order_release);
}

void SetTraceMasks(uint32_t moduleMask, uint32_t levelMask) {
    g_traceModuleMask.store(moduleMask, std::memory_order_relaxed);
    g_traceLevelMask.store(levelMask, std::memory_order_relaxed);
}

void SetLogObserver(uint32_t levelMask, ITraceLogObserver* observer) {
    g_logLevelMask.store(levelMask, std::memory_order_relaxed);
    g_logObserver.store(observer, std::memory_order_release);
}

void SetEventObserver(uint32_t kindMask, ITraceEventObserver* observer) {
    g_eventKindMask.store(kindMask, std::memory_order_relaxed);
    g_eventObserver.store(observer, std::memory_order_release);
}

void Trace(uint32_t level, const char* format, ...) {
    ITraceObserver* observer = TraceTarget(kTraceModuleFramework, level);
    if (observer == nullptr) return;
    char text[kTraceBufferBytes];
    va_list args;
    va_start(args, format);
    const uint32_t length = FormatInto(text, sizeof text, format, args);
    va_end(args);
    observer->Trace(kTraceModuleFramework, level, text, length + 1);
}

void TraceThis(uint32_t level, const void* object, const char* format, ...) {
    ITraceObserver* observer = TraceTarget(kTraceModuleFramework, level);
    if (observer == nullptr) return;
    char text[kTraceBufferBytes];
    va_list args;
    va_start(args, format);
    uint32_t length = FormatInto(text, sizeof text, format, args);
    va_end(args);
    // A text that already fills the buffer gets no suffix.
    if (length < kMaxText) {
        // The address as the platform's pointer format of the design wrote it: all digits,
        // upper case.
        length += static_cast<uint32_t>(
            std::snprintf(text + length, sizeof text - length, " this=0x%0*" PRIXPTR,
                          static_cast<int>(2 * sizeof(void*)), reinterpret_cast<uintptr_t>(object)));
        // snprintf also reports the untruncated length. With 2040 characters present and 64-bit
        // pointers, the 24-character suffix gives 2064, although just 7 of its characters fit;
        // without the clamp the observer would be told a length beyond the buffer.
        if (length > kMaxText) length = kMaxText;
    }
    observer->Trace(kTraceModuleFramework, level, text, length + 1);
}

// The length is passed on as given, so a caller that follows the observer's convention counts the
// terminating zero itself.
void TraceRaw(uint32_t module, uint32_t level, const char* text, uint32_t length) {
    if (ITraceObserver* observer = TraceTarget(module, level)) observer->Trace(module, level, text, length);
}

// Uses its own observer and level mask, so SetTraceMasks has no effect here. Log takes no length,
// and the formatted one is dropped; the observer relies on the terminating zero.
void TraceLog(uint32_t kind, uint32_t level, const char* format, ...) {
    ITraceLogObserver* observer = g_logObserver.load(std::memory_order_acquire);
    if (observer == nullptr || (level & g_logLevelMask.load(std::memory_order_relaxed)) == 0) return;
    char text[kTraceBufferBytes];
    va_list args;
    va_start(args, format);
    FormatInto(text, sizeof text, format, args);
    va_end(args);
    observer->Log(kTraceModuleGuardedCalls, kind, level, text);
}

// `record` is handed through without being read or copied, so what it points to stays the caller's
// business.
void TraceEvent(uint32_t kind, void* record, uint32_t value) {
    ITraceEventObserver* observer = g_eventObserver.load(std::memory_order_acquire);
    if (observer != nullptr && (kind & g_eventKindMask.load(std::memory_order_relaxed)) != 0)
        observer->OnEvent(kind, record, value);
}

}  // namespace Corvane
