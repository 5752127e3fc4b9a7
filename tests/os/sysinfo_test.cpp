// Machine facts: the processor's brand as other tools of the system report it, and the
// display adapters as the kernel lists them.
#include "os/sysinfo.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace sysinfo_test {

using miravon::test::temp_dir;
using miravon::test::write_file;

// What util-linux's lscpu calls the model name, or nullopt when it does not run here.
std::optional<std::string> lscpu_model_name() {
    FILE* pipe = popen("LC_ALL=C lscpu 2>/dev/null", "r");
    if (pipe == nullptr) return std::nullopt;
    std::optional<std::string> name;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text = line;
        if (text.rfind("Model name:", 0) != 0) continue;
        text = text.substr(text.find(':') + 1);
        text.erase(0, text.find_first_not_of(" \t"));
        text.erase(text.find_last_not_of(" \t\n") + 1);
        name = text;
        break;
    }
    pclose(pipe);
    return name;
}

TEST(sysinfo, processor_brand_is_what_lscpu_reports) {
    const auto expected = lscpu_model_name();
    if (!expected) GTEST_SKIP() << "lscpu reports no model name on this machine";
    EXPECT_EQ(os::cpu_brand_name(), *expected);
}

// The distinct (core, socket) pairs that lscpu lists, or nullopt when it does not run here.
std::optional<uint32_t> lscpu_core_count() {
    FILE* pipe = popen("LC_ALL=C lscpu -p=CORE,SOCKET 2>/dev/null", "r");
    if (pipe == nullptr) return std::nullopt;
    std::set<std::string> pairs;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr)
        if (line[0] != '#' && line[0] != '\n') pairs.insert(line);
    const int status = pclose(pipe);
    if (status != 0 || pairs.empty()) return std::nullopt;
    return static_cast<uint32_t>(pairs.size());
}

TEST(sysinfo, processor_cores_are_what_lscpu_counts) {
    const auto expected = lscpu_core_count();
    if (!expected) GTEST_SKIP() << "lscpu lists no cores on this machine";
    EXPECT_EQ(os::processor_core_count(), *expected);
}

// coreutils' nproc counts the processors of the affinity mask, as the codec's pool must.
TEST(sysinfo, usable_processors_follow_the_affinity_mask) {
    FILE* pipe = popen("nproc 2>/dev/null", "r");
    unsigned from_nproc = 0;
    const bool read = pipe != nullptr && std::fscanf(pipe, "%u", &from_nproc) == 1;
    if (pipe != nullptr) pclose(pipe);
    if (!read) GTEST_SKIP() << "nproc does not run here";
    EXPECT_EQ(os::usable_processor_count(), from_nproc);

    // The mask belongs to the thread: one bound to a single processor may use that one alone.
    uint32_t bound = 0;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu(), &set);
        if (sched_setaffinity(0, sizeof set, &set) == 0) bound = os::usable_processor_count();
    }).join();
    EXPECT_EQ(bound, 1u);
}

TEST(sysinfo, processor_cores_are_distinct_package_and_core_pairs) {
    temp_dir root;
    const auto cpu = [&](const std::string& name, const char* package, const char* core) {
        const std::string topology = root / ("devices/system/cpu/" + name + "/topology");
        std::filesystem::create_directories(topology);
        if (package) write_file(topology + "/physical_package_id", package);
        if (core) write_file(topology + "/core_id", core);
    };
    cpu("cpu0", "0\n", "0\n");
    cpu("cpu1", "0\n", "0\n");  // the first core's second thread
    cpu("cpu2", "1\n", "0\n");  // the same core id on another package is another core
    cpu("cpu3", "1\n", "1\n");
    cpu("cpu4", nullptr, nullptr);  // offline: no topology to read
    cpu("cpufreq", "0\n", "7\n");   // not a processor
    EXPECT_EQ(os::processor_core_count(root.path()), 3u);

    temp_dir empty;
    EXPECT_EQ(os::processor_core_count(empty.path()), 0u);
    EXPECT_EQ(os::processor_core_count(empty / "missing"), 0u);
}

// Clock ticks of /proc/stat in 100 ns units: iowait counts as idle, and idle as kernel time.
TEST(sysinfo, system_times_map_proc_stat_into_idle_kernel_and_user) {
    temp_dir root;
    write_file(root / "stat", "cpu  10 2 30 400 5 6 7 8 0 0\ncpu0 1 1 1 1 1 1 1 0 0 0\nintr 1\n");
    os::system_times t;
    ASSERT_TRUE(os::read_system_times(&t, root.path()));
    const uint64_t tick = 10000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    EXPECT_EQ(t.idle, (400u + 5) * tick);
    EXPECT_EQ(t.kernel, (30u + 6 + 7 + 400 + 5) * tick);
    EXPECT_EQ(t.user, (10u + 2) * tick);

    write_file(root / "stat", "intr 1\n");
    EXPECT_FALSE(os::read_system_times(&t, root.path()));
    temp_dir empty;
    EXPECT_FALSE(os::read_system_times(&t, empty.path()));
    EXPECT_TRUE(os::read_system_times(&t));  // this machine's own
    EXPECT_GT(t.kernel, t.idle);
}

TEST(sysinfo, display_adapters_come_from_the_drm_cards_in_card_order) {
    temp_dir root;
    namespace fs = std::filesystem;
    const auto card = [&](const std::string& name, const std::string& driver) {
        const std::string device = root / ("devices/" + name);
        fs::create_directories(device);
        fs::create_directories(root / "class/drm/" + name);
        fs::create_directory_symlink(device, root / ("class/drm/" + name + "/device"));
        if (!driver.empty()) {
            fs::create_directories(root / ("bus/drivers/" + driver));
            fs::create_directory_symlink(root / ("bus/drivers/" + driver), device + "/driver");
        }
        return device;
    };
    // Listed after card2 on purpose: the order is the cards' numbers, not the folder's.
    const std::string c10 = card("card10", "nvidia");
    write_file(c10 + "/vendor", "0x10de\n");
    write_file(c10 + "/device", "0x2504\n");
    write_file(c10 + "/subsystem_vendor", "0x1462\n");
    write_file(c10 + "/subsystem_device", "0x397d\n");
    write_file(c10 + "/revision", "0xa1\n");
    fs::create_directories(root / "module/nvidia");
    write_file(root / "module/nvidia/version", "535.54.03\n");
    const std::string c2 = card("card2", "i915");
    write_file(c2 + "/vendor", "0x8086\n");
    write_file(c2 + "/device", "0x9a49\n");
    card("card3", "vkms");  // not on PCI
    card("card4", "");      // no driver bound
    fs::create_directories(root / "class/drm/card2-HDMI-A-1");
    fs::create_directories(root / "class/drm/renderD128");
    fs::create_directories(root / "class/drm/cardX");

    const auto adapters = os::gpu_adapters(root.path());
    ASSERT_EQ(adapters.size(), 4u);
    EXPECT_EQ(adapters[0].description, "i915");
    EXPECT_EQ(adapters[0].vendor_id, 0x8086u);
    EXPECT_EQ(adapters[0].device_id, 0x9a49u);
    EXPECT_EQ(adapters[0].subsystem_id, 0u);
    EXPECT_EQ(adapters[0].driver_version, os::kernel_release()) << "a driver of the kernel's tree";
    EXPECT_EQ(adapters[1].description, "vkms");
    EXPECT_EQ(adapters[1].vendor_id, 0u);
    EXPECT_EQ(adapters[2].description, "");
    EXPECT_EQ(adapters[3].description, "nvidia");
    EXPECT_EQ(adapters[3].subsystem_id, 0x397d1462u);
    EXPECT_EQ(adapters[3].revision_id, 0xa1u);
    EXPECT_EQ(adapters[3].driver_version, "535.54.03");

    EXPECT_TRUE(os::gpu_adapters(root / "nothing").empty()) << "a machine without DRM";
}

}  // namespace
