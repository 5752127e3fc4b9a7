// Small system services of the framework: what the system offers beyond the basics, a
// thread object, sleeping, ticks and the wall clock in NTP form.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace Corvane {

// The system's version as the version queries fill it in.
struct OsVersionInfo {
    uint32_t dwOSVersionInfoSize;  // set by the caller to the record's size
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformId;
};

// What the system offers that not every system does, found once per process. The kernel's
// condition variables are always here; a table without them (tests make one) makes the
// condition variables built from it use their two-event substitute. The true version comes
// from os/sysinfo.
// One touch point of a touch message (40 bytes where the system has them): position in
// hundredths of a screen pixel, the TOUCHEVENTF_* flags and the time stamp in milliseconds.
struct OsTouchInput {
    int32_t x;
    int32_t y;
    void* source;
    uint32_t id;
    uint32_t flags;
    uint32_t mask;
    uint32_t time;
    uintptr_t extraInfo;
    uint32_t contactX;
    uint32_t contactY;
};
inline constexpr uint32_t kTouchEventMove = 0x1;
inline constexpr uint32_t kTouchEventDown = 0x2;
inline constexpr uint32_t kTouchEventUp = 0x4;
inline constexpr uint32_t kTouchEventPrimary = 0x10;
inline constexpr uint32_t kDigitizerReady = 0x80;  // NID_READY of the digitizer metric

// Touch input as a touch-capable system offers it; a table is either complete or all null.
struct OsTouchApi {
    // Fills `count` points of the message's handle; non-zero on success.
    int32_t (*GetTouchInputInfo)(uintptr_t handle, uint32_t count, OsTouchInput* points, int32_t size) = nullptr;
    int32_t (*CloseTouchInputHandle)(uintptr_t handle) = nullptr;
    int32_t (*RegisterTouchWindow)(uintptr_t window, uint32_t flags) = nullptr;
    int32_t (*UnregisterTouchWindow)(uintptr_t window) = nullptr;
    int32_t (*IsTouchWindow)(uintptr_t window, uint32_t* flags) = nullptr;
    uint32_t (*GetDigitizerState)() = nullptr;  // the digitizer metric's bits
    bool Present() const {
        return GetTouchInputInfo && CloseTouchInputHandle && RegisterTouchWindow && UnregisterTouchWindow &&
               IsTouchWindow && GetDigitizerState;
    }
};

struct OsApiTable {
    bool conditionVariables = false;
    // Fills the record with the system's true version; 0 on success. Null where the system
    // cannot tell.
    int32_t (*RtlGetVersion)(OsVersionInfo* info) = nullptr;
    // Null here: this system has no touch messages.
    OsTouchApi touch{};
};

const OsApiTable& GetOsApiTable();

// One thread at a time: Start waits for the previous one first. One owner starts and joins
// it; it is not itself thread-safe.
class CThread {
public:
    using Routine = void (*)(void* arg);

    CThread() = default;
    ~CThread() { Join(); }
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Joins a previous thread, then runs routine(arg) on a new one named `name` (what it
    // does, at most 15 bytes shown: tools such as top -H and perf tell the threads apart by
    // it; without one it keeps the starting thread's); true when it started.
    bool Start(Routine routine, void* arg, const char* name = nullptr);
    // Waits for the thread without a time limit and forgets it; 0.
    int32_t Join();
    bool IsRunning() const { return m_running; }

private:
    static void* Run(void* self);

    pthread_t m_handle{};
    bool m_running = false;
    Routine m_routine = nullptr;
    void* m_arg = nullptr;
    const char* m_name = nullptr;
};

void SleepMs(uint32_t milliseconds);
// Milliseconds of a monotonic clock, wrapping at 2^32.
uint32_t GetTickCountMs();
// Now (UTC) as NTP time: whole seconds since 1 January 1900 modulo 2^32 in the upper word,
// the binary fraction of the second in the lower.
uint64_t GetNtpTime();
// The same for a time given in 100-nanosecond units since 1 January 1601.
uint64_t NtpTimeFromFileTime(uint64_t fileTime);
// The number of right shifts that bring v down to 1 or below (0 for 0 and 1).
uint32_t floor_log2(uint32_t v);
// a - b of two 32-bit ticks, so that the difference survives a wrap.
inline int32_t TimeDiff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

}  // namespace Corvane
