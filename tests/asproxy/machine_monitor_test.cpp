/*
 * Points a monitor at temporary directories and fake clock functions, so that core count, clock
 * rate and load can be checked against numbers worked by hand. The first test reads the machine
 * record from a filled tree, then from an empty one to see the fallback values. The second keeps
 * one monitor alive and rewrites the stat file between reads, because each load is measured
 * against the sample before it.
 */
#include "asproxy/machine_monitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace machine_monitor_test {

using miravon::test::temp_dir;
using miravon::test::write_file;

// A counter at 1 GHz and a time-stamp counter at 2.96 GHz, both moving each time the
// counter is read.
uint64_t g_counter = 0;
int64_t fake_frequency() {
    return 1000000000;
}
// Each read adds 1000 ticks, 1 microsecond at 1 GHz. fake_tsc() derives its value from the same
// counter without moving it, so the ratio holds: at 1000 it returns 1000 x 296 / 100 = 2960.
uint64_t fake_counter() {
    return g_counter += 1000;
}
uint64_t fake_tsc() {
    return g_counter * 296 / 100;
}
int64_t no_frequency() {
    return 0;
}

// Four cores of two threads each.
void write_topology(const temp_dir& root) {
    // Processors 0 and 4 both get package 0 and core 0, 1 and 5 get core 1, and so on: eight
    // processors, four different pairs.
    for (int cpu = 0; cpu < 8; ++cpu) {
        const std::string topology = root / ("devices/system/cpu/cpu" + std::to_string(cpu) + "/topology");
        std::filesystem::create_directories(topology);
        write_file(topology + "/physical_package_id", "0\n");
        write_file(topology + "/core_id", std::to_string(cpu % 4) + "\n");
    }
}

// A /proc/stat "cpu" line in clock ticks: user nice system idle iowait irq softirq.
void write_stat(const temp_dir& root, int user, int nice, int system, int idle, int iowait, int irq,
                int softirq) {
    write_file(root / "stat", "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " +
                                  std::to_string(system) + " " + std::to_string(idle) + " " +
                                  std::to_string(iowait) + " " + std::to_string(irq) + " " +
                                  std::to_string(softirq) + " 0 0 0\ncpu0 1 2 3\n");
}

TEST(machine_monitor, record_holds_physical_cores_and_the_rounded_clock) {
    temp_dir sys;
    write_topology(sys);
    machine_monitor_sources_t sources;
    sources.sysfs_root = sys.path();
    sources.clock = {&fake_frequency, &fake_counter, &fake_tsc};
    tvn_media_machine_monitor_director monitor(sources);
    EXPECT_EQ(monitor.cpu_count(), 4);
    EXPECT_FLOAT_EQ(monitor.cpu_ghz(), 3.0f);  // 2.96 to one decimal
    const auto& info = monitor.machine_info();
    EXPECT_EQ(info.fields[0], 4);
    // The record holds hundredths of a GHz: 3.0 becomes 300, and the 2.0 default below becomes
    // 200.
    EXPECT_EQ(info.fields[1], 300);
    for (int i = 2; i < tvn_media_machine_info_t::kFields; ++i)
        EXPECT_EQ(info.fields[i], 0) << i;

    // No topology: every processor counts; no counter: the 2.0 GHz default stays.
    temp_dir empty;
    sources.sysfs_root = empty.path();
    sources.clock = {&no_frequency, &fake_counter, &fake_tsc};
    tvn_media_machine_monitor_director fallback(sources);
    EXPECT_EQ(fallback.cpu_count(), static_cast<int32_t>(os::processor_count()));
    EXPECT_EQ(fallback.machine_info().fields[1], 200);
}

TEST(machine_monitor, load_is_the_busy_share_since_the_previous_read) {
    temp_dir proc;
    machine_monitor_sources_t sources;
    sources.proc_root = proc.path();
    sources.clock = {&no_frequency, &fake_counter, &fake_tsc};
    tvn_media_machine_monitor_director monitor(sources);
    EXPECT_EQ(monitor.cpu_load(), 0);  // nothing to read yet

    struct {
        const char* name;
        int user, nice, system, idle, iowait, irq, softirq;
        int32_t load;
    } const steps[] = {
        {"first read", 100, 0, 50, 1000, 0, 0, 0, 0},
        {"a quarter busy", 150, 0, 100, 1300, 0, 0, 0, 25},
        {"no time passed", 150, 0, 100, 1300, 0, 0, 0, 0},
        // user + nice 20, kernel 10 + 10 + 40 (idle counts as kernel time), idle 40: 40 of 80.
        {"nice, irq and softirq are busy", 160, 10, 100, 1340, 0, 10, 10, 50},
        {"iowait is idle", 160, 10, 100, 1370, 50, 10, 10, 0},
        {"all busy", 260, 10, 200, 1370, 50, 10, 10, 100},
        {"a third busy, truncated", 261, 10, 200, 1372, 50, 10, 10, 33},
    };
    // The figures are running totals, so the rows depend on their order. In the second row user
    // and system grow by 50 each and idle by 300: 100 busy of 400 ticks is 25. With no growth the
    // total is 0, and the load must be 0 rather than a division by it.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        write_stat(proc, s.user, s.nice, s.system, s.idle, s.iowait, s.irq, s.softirq);
        EXPECT_EQ(monitor.cpu_load(), s.load);
    }
}

}  // namespace
