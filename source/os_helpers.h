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
struct OsApiTable {
    bool conditionVariables = false;
    // Fills the record with the system's true version; 0 on success. Null where the system
    // cannot tell.
    int32_t (*RtlGetVersion)(OsVersionInfo* info) = nullptr;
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

    // Joins a previous thread, then runs routine(arg) on a new one; true when it started.
    bool Start(Routine routine, void* arg);
    // Waits for the thread without a time limit and forgets it; 0.
    int32_t Join();
    bool IsRunning() const { return m_running; }

private:
    static void* Run(void* self);

    pthread_t m_handle{};
    bool m_running = false;
    Routine m_routine = nullptr;
    void* m_arg = nullptr;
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
