// System information: the processor name as the system reports it, and the adapter list,
// which callers wait for at most until 5 s after start, however many ask.
#include <gtest/gtest.h>

#include <atomic>

#include "os/sysinfo.h"
#include "source/locks.h"
#include "source/systeminfo.h"

namespace systeminfo_test {

using namespace Corvane;

// A clock the test moves by hand.
std::atomic<uint32_t> g_now{1000};
uint32_t TestTicks() {
    return g_now.load();
}

GpuAdapterInfo Adapter(const char* description, uint32_t vendor, const char* driver, uint32_t major) {
    GpuAdapterInfo a;
    a.description = description;
    a.vendorId = vendor;
    a.deviceId = 0x1234;
    a.driver.text = driver;
    a.driver.parts[0] = major;
    return a;
}

// Two alike (the first listed wins) and one that differs in case and vendor.
std::vector<GpuAdapterInfo> Adapters() {
    return {Adapter("amdgpu", 0x1002, "6.1.0", 6), Adapter("amdgpu", 0x1002, "7", 7),
            Adapter("AMDGPU", 0x10DE, "8", 8)};
}

TEST(system_info, gpu_info_waits_only_within_its_budget) {
    CEvent release;
    CSystemInfo info(
        [&] {
            release.Wait();  // a query that takes as long as the test wants
            return Adapters();
        },
        TestTicks);
    g_now = 1000;
    ASSERT_TRUE(info.Start());
    GpuDriverVersion driver;
    g_now = 1000 + 6000;
    EXPECT_FALSE(info.GetGpuInfo("amdgpu", 0x1002, 0x1234, 0, 0, &driver))
        << "asked 6 s after start: at once";
    g_now = 1000 + 4990;
    EXPECT_FALSE(info.GetGpuInfo("amdgpu", 0x1002, 0x1234, 0, 0, &driver)) << "waits out the last 10 ms";

    release.Set();
    info.Stop();  // the query has ended; the list would now be complete had it been kept
    g_now = 1000 + 60000;
    EXPECT_FALSE(info.GetGpuInfo("amdgpu", 0x1002, 0x1234, 0, 0, &driver)) << "stopped: no adapters";
}

TEST(system_info, first_adapter_matching_description_and_ids_gives_the_driver) {
    CSystemInfo info(Adapters, TestTicks);
    g_now = 5;
    ASSERT_TRUE(info.Start());
    // Asked right after start: waits for the list, within the 5 s.
    GpuDriverVersion driver;
    ASSERT_TRUE(info.GetGpuInfo("amdgpu", 0x1002, 0x1234, 0, 0, &driver));
    EXPECT_EQ(driver.text, "6.1.0") << "two alike: the first listed wins";
    ASSERT_TRUE(info.GetGpuInfo("AMDGPU", 0x10DE, 0x1234, 0, 0, &driver));
    EXPECT_EQ(driver.parts[0], 8u);
    g_now = 90000;  // done: no more waiting needed, whenever asked
    EXPECT_FALSE(info.GetGpuInfo("AMDGPU", 0x1002, 0x1234, 0, 0, &driver)) << "description compared exactly";
    EXPECT_FALSE(info.GetGpuInfo("amdgpu", 0x1002, 0x1234, 1, 0, &driver));
    EXPECT_TRUE(info.GetGpuInfo("amdgpu", 0x1002, 0x1234, 0, 0, &driver));
}

TEST(system_info, processor_name_and_adapters_of_this_machine) {
    CSystemInfo info;
    ASSERT_TRUE(info.Start());
    EXPECT_EQ(info.GetCpuName(), os::cpu_brand_name());
    // Each adapter found can be asked for by what it reports, with its driver's numbers.
    for (const GpuAdapterInfo& adapter : EnumerateGpuAdapters()) {
        GpuDriverVersion driver;
        EXPECT_TRUE(info.GetGpuInfo(adapter.description, adapter.vendorId, adapter.deviceId, adapter.subSysId,
                                    adapter.revisionId, &driver));
        EXPECT_EQ(driver.text, adapter.driver.text);
    }
}

}  // namespace
