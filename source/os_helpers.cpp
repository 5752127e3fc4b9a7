/*
 * Wraps POSIX threads, sleeping and clocks for the framework, and fills the table of optional
 * system services. CThread passes itself to Run, which reads the name, routine and argument from
 * the object, so these are set before the thread is created. GetNtpTime turns the wall clock into
 * 1601-based units and leaves the NTP form to NtpTimeFromFileTime.
 */
#include "source/os_helpers.h"

#include <time.h>

#include <bit>
#include <cerrno>

#include "os/sysinfo.h"
#include "os/thread_priority.h"

namespace Corvane {

namespace {

// The version the program's branches test, as major and minor numbers (10.0 here).
int32_t GetSystemVersion(OsVersionInfo* info) {
    const int code = os::version_code();
    // The last decimal digit is the minor version: 61 would give 6.1.
    info->dwMajorVersion = static_cast<uint32_t>(code / 10);
    info->dwMinorVersion = static_cast<uint32_t>(code % 10);
    info->dwBuildNumber = 0;
    info->dwPlatformId = 2;  // the NT family
    return 0;
}

}  // namespace

const OsApiTable& GetOsApiTable() {
    static const OsApiTable table{.conditionVariables = true, .RtlGetVersion = &GetSystemVersion};
    return table;
}

// --- CThread ------------------------------------------------------------------------------

bool CThread::Start(Routine routine, void* arg, const char* name) {
    // pthread_create overwrites m_handle, so the previous thread must be joined while its handle
    // is still known.
    Join();
    m_routine = routine;
    m_arg = arg;
    // Only the pointer is kept, so the string must live until the new thread has read it.
    m_name = name;
    m_running = pthread_create(&m_handle, nullptr, &CThread::Run, this) == 0;
    if (!m_running) {
        m_routine = nullptr;
        m_arg = nullptr;
    }
    return m_running;
}

int32_t CThread::Join() {
    if (m_running) pthread_join(m_handle, nullptr);
    m_handle = {};
    m_running = false;
    m_routine = nullptr;
    m_arg = nullptr;
    return 0;
}

void* CThread::Run(void* self) {
    auto* thread = static_cast<CThread*>(self);
    if (thread->m_name != nullptr) os::set_thread_name(thread->m_name);
    thread->m_routine(thread->m_arg);
    return nullptr;
}

// --- small helpers ------------------------------------------------------------------------

void SleepMs(uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    // nanosleep writes the remaining time back into `left`, so an interrupted sleep continues
    // instead of starting over.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint32_t GetTickCountMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000);
}

uint64_t GetNtpTime() {
    // 100-nanosecond units from 1601 to 1970.
    constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return NtpTimeFromFileTime(kUnixEpochFileTime + uint64_t(now.tv_sec) * 10000000 +
                               uint64_t(now.tv_nsec) / 100);
}

uint64_t NtpTimeFromFileTime(uint64_t fileTime) {
    constexpr uint64_t kUnitsPerSecond = 10000000;
    constexpr uint64_t kSeconds1601To1900 = 9435484800ull;
    const uint64_t seconds = fileTime / kUnitsPerSecond - kSeconds1601To1900;
    // The remainder is below 2^24, so shifting it by 32 fits in 64 bits. Half a second, 5000000
    // units, gives 0x80000000.
    const uint64_t fraction = (fileTime % kUnitsPerSecond << 32) / kUnitsPerSecond;
    return (seconds & 0xFFFFFFFFull) << 32 | fraction;
}

uint32_t floor_log2(uint32_t v) {
    // Setting the lowest bit makes 0 behave like 1; 8 has bit width 4 and gives 3.
    return static_cast<uint32_t>(std::bit_width(v | 1u)) - 1;
}

}  // namespace Corvane
