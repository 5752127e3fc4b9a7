/*
 * Reads the processor name on the caller's thread and gathers the display adapters on a second
 * one. Start launches QueryThread, which fills m_adapters and then sets m_done; GetGpuInfo waits
 * for that event before it searches the list. The event is what orders the writing and the
 * reading, as the list has no lock.
 */
#include "source/systeminfo.h"

#include <cstdio>
#include <exception>

#include "os/sysinfo.h"
#include "source/corvane_trace.h"

namespace Corvane {

namespace {

constexpr uint32_t kGpuInfoBudgetMs = 5000;

// Scanning stops at the first part that does not fit, so "31.0.15-beta" gives 31, 0, 15 and 0,
// while `text` keeps the whole string.
GpuDriverVersion ScanDriverVersion(const std::string& text) {
    GpuDriverVersion version;
    version.text = text;
    unsigned parts[4] = {0, 0, 0, 0};
    std::sscanf(text.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    for (int i = 0; i < 4; ++i)
        version.parts[i] = parts[i];
    return version;
}

}  // namespace

CSystemInfo::CSystemInfo() : CSystemInfo(EnumerateGpuAdapters, GetTickCountMs) {}

CSystemInfo::CSystemInfo(AdapterSource adapters, TickSource ticks)
    : m_source(std::move(adapters)), m_ticks(ticks) {}

CSystemInfo::~CSystemInfo() {
    Stop();
}

bool CSystemInfo::Start() {
    std::string name;
    int exceptionFlag = 0;
    if (SafeGetCPUName(&name, &exceptionFlag) && exceptionFlag == 0) m_cpuName = std::move(name);
    m_startTick = m_ticks();
    return m_queryThread.Start(&CSystemInfo::QueryThread, this, "system.info");
}

void CSystemInfo::Stop() {
    // The thread writes m_adapters, so the list may be cleared only after the join.
    m_queryThread.Join();
    m_adapters.clear();
}

bool CSystemInfo::GetGpuInfo(const std::string& description, uint32_t vendorId, uint32_t deviceId,
                             uint32_t subSysId, uint32_t revisionId, GpuDriverVersion* driver) {
    if (!m_done.Wait(0)) {
        // Reached only while the gathering is unfinished; a finished one answers however late the
        // call is. A call 1200 ms after Start waits at most 3800 ms. Testing `elapsed` first keeps
        // the unsigned subtraction from wrapping into a huge wait.
        const uint32_t elapsed = m_ticks() - m_startTick;
        if (elapsed > kGpuInfoBudgetMs || !m_done.Wait(kGpuInfoBudgetMs - elapsed)) return false;
    }
    for (const GpuAdapterInfo& adapter : m_adapters) {
        if (adapter.description == description && adapter.vendorId == vendorId &&
            adapter.deviceId == deviceId && adapter.subSysId == subSysId &&
            adapter.revisionId == revisionId) {
            if (driver != nullptr) *driver = adapter.driver;
            return true;
        }
    }
    return false;
}

void CSystemInfo::QueryThread(void* self) {
    auto* info = static_cast<CSystemInfo*>(self);
    try {
        std::vector<GpuAdapterInfo> adapters = info->m_source();
        info->m_adapters.insert(info->m_adapters.end(), adapters.begin(), adapters.end());
    } catch (const std::exception&) {
        // Out of memory: no adapters, and readers are not kept waiting.
    }
    // Must stay last: once this is set, GetGpuInfo reads the list from other threads.
    info->m_done.Set();
}

std::vector<GpuAdapterInfo> EnumerateGpuAdapters() {
    std::vector<GpuAdapterInfo> adapters;
    for (const os::gpu_adapter& found : os::gpu_adapters()) {
        GpuAdapterInfo adapter;
        adapter.description = found.description;
        adapter.vendorId = found.vendor_id;
        adapter.deviceId = found.device_id;
        adapter.subSysId = found.subsystem_id;
        adapter.revisionId = found.revision_id;
        adapter.driver = ScanDriverVersion(found.driver_version);
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

bool SafeGetCPUName(std::string* name, int* exceptionFlag) {
    *exceptionFlag = 0;
    try {
        std::string brand = os::cpu_brand_name();
        // An unknown name returns false with the flag still 0, which tells it apart from an
        // exception.
        if (brand.empty()) return false;
        *name = std::move(brand);
        return true;
    } catch (const std::exception&) {
        *exceptionFlag = 1;
        TraceLog(1, 4, "%s() occur an exception! f[%s] l[%d]", "Corvane::SafeGetCPUName", "systeminfo", 181);
        return false;
    }
}

}  // namespace Corvane
