// What machine the renderer runs on: the processor's brand name, read at start-up, and the
// display adapters with their PCI ids and driver versions, gathered once on a thread of
// their own so that start-up never waits for them. The renderer picks its drawing back-end
// by the processor name and switches features off on known drivers by the adapter's
// driver version.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "source/locks.h"
#include "source/os_helpers.h"

namespace Corvane {

struct GpuDriverVersion {
    std::string text;                  // as the system reports it, for example four dotted numbers
    uint32_t parts[4] = {0, 0, 0, 0};  // the numbers of the text that scan, the rest 0
};

struct GpuAdapterInfo {
    std::string description;
    uint32_t vendorId = 0;  // 0 when unknown
    uint32_t deviceId = 0;
    uint32_t subSysId = 0;
    uint32_t revisionId = 0;
    GpuDriverVersion driver;
};

class CSystemInfo {
public:
    using AdapterSource = std::function<std::vector<GpuAdapterInfo>()>;
    using TickSource = uint32_t (*)();

    // The machine's adapters and the monotonic millisecond tick.
    CSystemInfo();
    // Adapters and ticks from elsewhere (tests).
    CSystemInfo(AdapterSource adapters, TickSource ticks);
    ~CSystemInfo();
    CSystemInfo(const CSystemInfo&) = delete;
    CSystemInfo& operator=(const CSystemInfo&) = delete;

    // Reads the processor name (left empty when it cannot be read), notes the start time
    // and starts gathering the adapters; whether the thread started.
    bool Start();
    // Waits for the gathering without a time limit, then forgets the adapters.
    void Stop();

    std::string GetCpuName() const { return m_cpuName; }

    // The driver of the first adapter whose description (byte for byte) and four ids all
    // match. Waits for the gathering at most until 5 s after Start, over all callers: a
    // caller later than that, or one whose wait runs out, gets false at once.
    bool GetGpuInfo(const std::string& description, uint32_t vendorId, uint32_t deviceId, uint32_t subSysId,
                    uint32_t revisionId, GpuDriverVersion* driver);

private:
    static void QueryThread(void* self);

    CThread m_queryThread;
    uint32_t m_startTick = 0;
    CEvent m_done;
    std::vector<GpuAdapterInfo> m_adapters;  // written once, before m_done is set
    std::string m_cpuName;
    AdapterSource m_source;
    TickSource m_ticks;
};

// The display adapters the kernel drives, with their driver versions scanned as
// "%u.%u.%u.%u".
std::vector<GpuAdapterInfo> EnumerateGpuAdapters();

// The processor's brand name into `name`; true on success. A failure inside sets
// `*exceptionFlag` to 1, writes a trace line and leaves `name` as it was.
bool SafeGetCPUName(std::string* name, int* exceptionFlag);

}  // namespace Corvane
