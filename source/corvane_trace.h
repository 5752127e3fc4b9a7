// The framework writes no log itself: its trace lines go to observers that the application
// installs (before it initialises the framework, removing them after the last Uninit). With
// no observer every entry point returns after one pointer test, formatting nothing.
//
// Lines are formatted on the caller's stack into 2048 bytes, cut to 2047 characters and a
// terminating zero; an observer that keeps a line copies it. Entry points may be called from
// any thread at once.
#pragma once

#include <cstdint>

namespace Corvane {

// Module numbers of the lines.
inline constexpr uint32_t kTraceModuleFramework = 1;
inline constexpr uint32_t kTraceModuleCodec = 4;
inline constexpr uint32_t kTraceModuleGuardedCalls = 13;
inline constexpr uint32_t kTraceModuleCodecLoader = 16;

inline constexpr uint32_t kTraceBufferBytes = 2048;

class ITraceObserver {
public:
    // `length` counts the terminating zero.
    virtual void Trace(uint32_t module, uint32_t level, const char* text, uint32_t length) = 0;

protected:
    ~ITraceObserver() = default;
};

class ITraceLogObserver {
public:
    virtual void Log(uint32_t module, uint32_t kind, uint32_t level, const char* text) = 0;

protected:
    ~ITraceLogObserver() = default;
};

class ITraceEventObserver {
public:
    virtual void OnEvent(uint32_t kind, void* record, uint32_t value) = 0;

protected:
    ~ITraceEventObserver() = default;
};

// Installs the trace observer (null removes it) and enables every module and level for it.
void SetTraceObserver(ITraceObserver* observer);
// Which modules and levels reach the trace observer (bit masks).
void SetTraceMasks(uint32_t moduleMask, uint32_t levelMask);
void SetLogObserver(uint32_t levelMask, ITraceLogObserver* observer);
void SetEventObserver(uint32_t kindMask, ITraceEventObserver* observer);

// To the trace observer as module 1, when module bit 0 and `level` are enabled.
void Trace(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with " this=0x" and the object's address appended while the text leaves room.
void TraceThis(uint32_t level, const void* object, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A line formatted elsewhere, passed unchanged when `module` and `level` are enabled.
void TraceRaw(uint32_t module, uint32_t level, const char* text, uint32_t length);
// To the log observer as module 13, when `level` is in its mask.
void TraceLog(uint32_t kind, uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// To the event observer, when `kind` is in its mask.
void TraceEvent(uint32_t kind, void* record, uint32_t value);

}  // namespace Corvane
